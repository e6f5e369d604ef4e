// The per-frame layer store of the in-process compositors: layer_begin copies
// the frame record, each layer call appends one slot, layer_commit reads them.
// Swapchain pointers are held without references: the swapchains outlive the
// frame's commit. Not locked: it belongs to the thread that runs layer_begin
// .. layer_commit.
#pragma once

#include "kvb_compositor.h"

KVB_EXTERN_C_BEGIN

// Swapchain pointers of one slot: 8 colour and 8 depth for a projection.
#define COMP_LAYER_MAX_SWAPCHAINS 16

struct comp_layer
{
	kvb_swapchain *sc_array[COMP_LAYER_MAX_SWAPCHAINS];
	kvb_layer_data data;
};

struct comp_layer_accum
{
	kvb_layer_frame_data data;
	struct comp_layer layers[KVB_MAX_LAYERS];
	uint32_t layer_count;
};

// Every layer call refuses the layer with KVB_ERROR_ALLOCATION, leaving the
// store as it was, when the store already holds KVB_MAX_LAYERS layers or the
// layer has more than KVB_MAX_VIEWS views.

kvb_result
comp_layer_accum_begin(struct comp_layer_accum *la, const kvb_layer_frame_data *data);

// Window-space, local-2D, quad, cube, cylinder and equirect layers.
kvb_result
comp_layer_accum_single(struct comp_layer_accum *la, kvb_swapchain *xsc, const kvb_layer_data *data);

// Projection and zone-3D layers: data->view_count swapchains from xsc.
kvb_result
comp_layer_accum_projection(struct comp_layer_accum *la, kvb_swapchain *const xsc[], const kvb_layer_data *data);

// As projection, then the depth swapchains after the colour ones.
kvb_result
comp_layer_accum_projection_depth(struct comp_layer_accum *la,
                                  kvb_swapchain *const xsc[],
                                  kvb_swapchain *const d_xsc[],
                                  const kvb_layer_data *data);

KVB_EXTERN_C_END

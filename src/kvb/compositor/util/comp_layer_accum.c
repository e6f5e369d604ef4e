// The per-frame layer store.
#include "comp_layer_accum.h"

#include <assert.h>
#include <string.h>

kvb_result
comp_layer_accum_begin(struct comp_layer_accum *la, const kvb_layer_frame_data *data)
{
	la->data = *data;
	la->layer_count = 0;
	return KVB_SUCCESS;
}

// The next slot, with all its swapchain pointers cleared. The OpenXR layer
// refuses frames with more layers than the slots, so a full store is a
// programming error.
static struct comp_layer *
next_slot(struct comp_layer_accum *la)
{
	assert(la->layer_count < KVB_MAX_LAYERS);
	struct comp_layer *layer = &la->layers[la->layer_count];
	memset(layer->sc_array, 0, sizeof(layer->sc_array));
	return layer;
}

kvb_result
comp_layer_accum_single(struct comp_layer_accum *la, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	struct comp_layer *layer = next_slot(la);
	layer->sc_array[0] = xsc;
	layer->data = *data;
	la->layer_count++;
	return KVB_SUCCESS;
}

kvb_result
comp_layer_accum_projection(struct comp_layer_accum *la, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	struct comp_layer *layer = next_slot(la);
	assert(data->view_count <= KVB_MAX_VIEWS);
	for (uint32_t i = 0; i < data->view_count; i++) {
		layer->sc_array[i] = xsc[i];
	}
	layer->data = *data;
	la->layer_count++;
	return KVB_SUCCESS;
}

kvb_result
comp_layer_accum_projection_depth(struct comp_layer_accum *la,
                                  kvb_swapchain *const xsc[],
                                  kvb_swapchain *const d_xsc[],
                                  const kvb_layer_data *data)
{
	struct comp_layer *layer = next_slot(la);
	const uint32_t n = data->view_count;
	assert(n <= KVB_MAX_VIEWS);
	for (uint32_t i = 0; i < n; i++) {
		layer->sc_array[i] = xsc[i];
		layer->sc_array[n + i] = d_xsc[i];
	}
	layer->data = *data;
	la->layer_count++;
	return KVB_SUCCESS;
}

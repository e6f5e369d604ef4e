// The per-frame layer store.
#include "comp_layer_accum.h"

#include "u_logging.h"

#include <string.h>

kvb_result
comp_layer_accum_begin(struct comp_layer_accum *la, const kvb_layer_frame_data *data)
{
	la->data = *data;
	la->layer_count = 0;
	return KVB_SUCCESS;
}

// The next slot, with all its swapchain pointers cleared; null when the
// store is full. The OpenXR layer refuses frames with more layers than the
// slots, but a compositor that gathers the layers of several clients into
// one frame can still pass the limit: the extra layers are refused, never
// written past the store.
static struct comp_layer *
next_slot(struct comp_layer_accum *la, uint32_t view_count)
{
	if (la->layer_count >= KVB_MAX_LAYERS) {
		U_LOG_E("Layer store full: layer #%u of frame %lld refused (at most %u layers per frame)",
		        la->layer_count + 1, (long long)la->data.frame_id, (unsigned)KVB_MAX_LAYERS);
		return NULL;
	}
	if (view_count > KVB_MAX_VIEWS) {
		U_LOG_E("Layer #%u refused: %u views, at most %u", la->layer_count + 1, view_count, (unsigned)KVB_MAX_VIEWS);
		return NULL;
	}
	struct comp_layer *layer = &la->layers[la->layer_count];
	memset(layer->sc_array, 0, sizeof(layer->sc_array));
	return layer;
}

kvb_result
comp_layer_accum_single(struct comp_layer_accum *la, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	struct comp_layer *layer = next_slot(la, 0);
	if (layer == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	layer->sc_array[0] = xsc;
	layer->data = *data;
	la->layer_count++;
	return KVB_SUCCESS;
}

kvb_result
comp_layer_accum_projection(struct comp_layer_accum *la, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	struct comp_layer *layer = next_slot(la, data->view_count);
	if (layer == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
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
	struct comp_layer *layer = next_slot(la, data->view_count);
	if (layer == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	const uint32_t n = data->view_count;
	for (uint32_t i = 0; i < n; i++) {
		layer->sc_array[i] = xsc[i];
		layer->sc_array[n + i] = d_xsc[i];
	}
	layer->data = *data;
	la->layer_count++;
	return KVB_SUCCESS;
}

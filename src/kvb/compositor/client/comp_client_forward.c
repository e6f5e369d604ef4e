// Forwarding of the client compositors (comp_client_forward.h).
#include "comp_client_forward.h"

#include "comp_d3d_transparent_presenter.h"
#include "ipc_client_compositor.h"

#include "u_logging.h"

#include <stddef.h>

static kvb_compositor *
native(kvb_compositor *xc)
{
	// Returns the base interface of the native compositor that this forwarder wraps; every call
	// below is passed on to it.
	return &comp_client_fwd_of(xc)->xcn->base;
}

kvb_layer_data
comp_client_fwd_layer_data(const struct comp_client_fwd *f, const kvb_layer_data *data, bool window_space)
{
	// Works on a copy, so the application's layer data is never changed. When invert_flip_y is
	// set, flip_y is inverted for every layer except window-space ones: a false flag reaches the
	// native as true, while a window-space layer keeps false.
	kvb_layer_data copy = *data;
	if (f->invert_flip_y && !window_space) {
		copy.flip_y = !copy.flip_y;
	}
	return copy;
}

static kvb_result
fwd_create_passthrough(kvb_compositor *xc, const struct kvb_passthrough_create_info *info)
{
	kvb_compositor *n = native(xc);
	// The three passthrough entries are optional on the native. A missing slot returns
	// KVB_ERROR_NOT_IMPLEMENTED instead of being called.
	return n->create_passthrough != NULL ? n->create_passthrough(n, info) : KVB_ERROR_NOT_IMPLEMENTED;
}

static kvb_result
fwd_create_passthrough_layer(kvb_compositor *xc, const struct kvb_passthrough_layer_create_info *info)
{
	kvb_compositor *n = native(xc);
	return n->create_passthrough_layer != NULL ? n->create_passthrough_layer(n, info) : KVB_ERROR_NOT_IMPLEMENTED;
}

static kvb_result
fwd_destroy_passthrough(kvb_compositor *xc)
{
	kvb_compositor *n = native(xc);
	return n->destroy_passthrough != NULL ? n->destroy_passthrough(n) : KVB_ERROR_NOT_IMPLEMENTED;
}

static kvb_result
fwd_begin_session(kvb_compositor *xc, const kvb_begin_session_info *info)
{
	kvb_compositor *n = native(xc);
	// Session and frame calls are passed on directly, with no null check, so the native must
	// provide these slots.
	return n->begin_session(n, info);
}

static kvb_result
fwd_end_session(kvb_compositor *xc)
{
	kvb_compositor *n = native(xc);
	return n->end_session(n);
}

static kvb_result
fwd_wait_frame(kvb_compositor *xc, int64_t *out_frame_id, int64_t *out_display_ns, int64_t *out_period_ns)
{
	kvb_compositor *n = native(xc);
	return n->wait_frame(n, out_frame_id, out_display_ns, out_period_ns);
}

static kvb_result
fwd_begin_frame(kvb_compositor *xc, int64_t frame_id)
{
	kvb_compositor *n = native(xc);
	return n->begin_frame(n, frame_id);
}

static kvb_result
fwd_discard_frame(kvb_compositor *xc, int64_t frame_id)
{
	kvb_compositor *n = native(xc);
	return n->discard_frame(n, frame_id);
}

static kvb_result
fwd_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	kvb_compositor *n = native(xc);
	return n->layer_begin(n, data);
}

static kvb_swapchain *
native_sc(const struct comp_client_fwd *f, kvb_swapchain *xsc)
{
	// A null client swapchain stays null. Any other swapchain is mapped through the forwarder's
	// native_of callback.
	return xsc != NULL ? f->native_of(xsc) : NULL;
}

static void
natives_of(const struct comp_client_fwd *f, kvb_swapchain *const xsc[], const kvb_layer_data *data,
           kvb_swapchain *out[8])
{
	// At most 8 views are converted. A view_count of 2 fills out[0] and out[1]; the remaining
	// entries keep the nulls the callers initialise them to, and any count above 8 is cut to 8.
	const uint32_t count = data->view_count < 8 ? data->view_count : 8;
	for (uint32_t i = 0; i < count; i++) {
		out[i] = native_sc(f, xsc[i]);
	}
}

static kvb_result
fwd_layer_projection(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	struct comp_client_fwd *f = comp_client_fwd_of(xc);
	kvb_compositor *n = native(xc);
	kvb_swapchain *views[8] = {0};
	natives_of(f, xsc, data, views);
	// The projection layer is never window space, so the flip rule of comp_client_fwd_layer_data
	// applies.
	kvb_layer_data d = comp_client_fwd_layer_data(f, data, false);
	return n->layer_projection(n, xdev, views, &d);
}

static kvb_result
fwd_layer_projection_depth(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[],
                           kvb_swapchain *const d_xsc[], const kvb_layer_data *data)
{
	struct comp_client_fwd *f = comp_client_fwd_of(xc);
	kvb_compositor *n = native(xc);
	kvb_swapchain *views[8] = {0};
	kvb_swapchain *depths[8] = {0};
	natives_of(f, xsc, data, views);
	// Depth swapchains are mapped with the same view count as the colour ones, index for index.
	natives_of(f, d_xsc, data, depths);
	kvb_layer_data d = comp_client_fwd_layer_data(f, data, false);
	return n->layer_projection_depth(n, xdev, views, depths, &d);
}

static kvb_result
fwd_layer_zone_3d(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	struct comp_client_fwd *f = comp_client_fwd_of(xc);
	kvb_compositor *n = native(xc);
	// A native without zone-3D support makes this layer a silent success, unlike passthrough
	// layers, which report KVB_ERROR_NOT_IMPLEMENTED.
	if (n->layer_zone_3d == NULL) {
		return KVB_SUCCESS;
	}
	kvb_swapchain *views[8] = {0};
	natives_of(f, xsc, data, views);
	kvb_layer_data d = comp_client_fwd_layer_data(f, data, false);
	return n->layer_zone_3d(n, xdev, views, &d);
}

static kvb_result
fwd_layer_passthrough(kvb_compositor *xc, kvb_device *xdev, const kvb_layer_data *data)
{
	struct comp_client_fwd *f = comp_client_fwd_of(xc);
	kvb_compositor *n = native(xc);
	if (n->layer_passthrough == NULL) {
		return KVB_ERROR_NOT_IMPLEMENTED;
	}
	kvb_layer_data d = comp_client_fwd_layer_data(f, data, false);
	return n->layer_passthrough(n, xdev, &d);
}

// Generates forwarders for layers with one swapchain. optional decides whether a missing native
// slot returns KVB_ERROR_NOT_IMPLEMENTED or is called directly, and window_space is passed to the
// flip rule.
#define FORWARD_ONE(slot, optional, window_space)                                                                      \
	static kvb_result fwd_##slot(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc,                         \
	                             const kvb_layer_data *data)                                                       \
	{                                                                                                              \
		struct comp_client_fwd *f = comp_client_fwd_of(xc);                                                    \
		kvb_compositor *n = native(xc);                                                                        \
		if ((optional) && n->slot == NULL) {                                                                   \
			return KVB_ERROR_NOT_IMPLEMENTED;                                                              \
		}                                                                                                      \
		kvb_layer_data d = comp_client_fwd_layer_data(f, data, (window_space));                                \
		return n->slot(n, xdev, native_sc(f, xsc), &d);                                                        \
	}

// Quad, window-space and local-2D layers are required on the native, while cube, cylinder and both
// equirect layers are optional. Only the window-space layer is left out of the flip inversion.
FORWARD_ONE(layer_quad, false, false)
FORWARD_ONE(layer_window_space, false, true)
FORWARD_ONE(layer_local_2d, false, false)
FORWARD_ONE(layer_cube, true, false)
FORWARD_ONE(layer_cylinder, true, false)
FORWARD_ONE(layer_equirect1, true, false)
FORWARD_ONE(layer_equirect2, true, false)

void
comp_client_fwd_fill(kvb_compositor *b)
{
	// Only the session, frame, passthrough and layer slots of b are overwritten with forwarders;
	// slots not set here keep whatever b already held.
	b->create_passthrough = fwd_create_passthrough;
	b->create_passthrough_layer = fwd_create_passthrough_layer;
	b->destroy_passthrough = fwd_destroy_passthrough;
	b->begin_session = fwd_begin_session;
	b->end_session = fwd_end_session;
	b->wait_frame = fwd_wait_frame;
	b->begin_frame = fwd_begin_frame;
	b->discard_frame = fwd_discard_frame;
	b->layer_begin = fwd_layer_begin;
	b->layer_projection = fwd_layer_projection;
	b->layer_projection_depth = fwd_layer_projection_depth;
	b->layer_quad = fwd_layer_quad;
	b->layer_cube = fwd_layer_cube;
	b->layer_cylinder = fwd_layer_cylinder;
	b->layer_equirect1 = fwd_layer_equirect1;
	b->layer_equirect2 = fwd_layer_equirect2;
	b->layer_passthrough = fwd_layer_passthrough;
	b->layer_window_space = fwd_layer_window_space;
	b->layer_local_2d = fwd_layer_local_2d;
	b->layer_zone_3d = fwd_layer_zone_3d;
}

struct comp_d3d_transparent_presenter *
comp_client_transparent_presenter(kvb_compositor *xcn, const char *api)
{
	bool present = false;
	uint32_t w = 0, h = 0;
	uint64_t window = 0;
	void *texture = NULL;
	// Asks the service, through the IPC client compositor, for a transparent output: its size,
	// window and shared texture handle.
	kvb_result ret = comp_ipc_client_compositor_get_transparent_output(xcn, &present, &w, &h, &window, &texture);
	if (ret != KVB_SUCCESS || !present || texture == NULL || window == 0) {
		// A texture handle may have been returned even when the query failed or no window came
		// back, so it is closed before returning NULL.
		comp_d3d_close_handle(&texture);
		return NULL;
	}
	bool fence_present = false;
	void *fence = NULL;
	// The fence query's result is not checked. fence stays NULL unless it is filled, and the
	// presenter is created with whatever came back.
	comp_ipc_client_compositor_get_transparent_output_fence(xcn, &fence_present, &fence);
	const bool has_fence = fence_present && fence != NULL;
	// The window arrives as a 64-bit value and is turned back into a pointer through uintptr_t.
	struct comp_d3d_transparent_presenter *p =
	    comp_d3d_transparent_presenter_create(NULL, (void *)(uintptr_t)window, w, h, texture, fence);
	// Setup is logged at warning level whether it succeeded or failed, with the size, the window
	// value in hex and whether a fence was present.
	U_LOG_W("[ADR-029] %s client transparent present %s (%ux%u hwnd=0x%llx fence=%d)", api,
	        p != NULL ? "ACTIVE" : "setup FAILED \xe2\x80\x94 window stays as the app left it", w, h,
	        (unsigned long long)window, has_fence ? 1 : 0);
	return p;
}

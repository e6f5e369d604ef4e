// The D3D12 compositor's entry points for the OpenXR state tracker and the
// direct-operations table they fill (see comp_d3d12.h).
#include "comp_d3d12_compositor_record.h"

#include "comp_split.h"

#include "util/u_logging.h"

#include <cstring>

namespace {

// The native compositor pointer is taken to be the comp_d3d12_compositor record itself; every
// entry below begins with this cast.
comp_d3d12_compositor *
from(kvb_compositor_native *xcn)
{
	return reinterpret_cast<comp_d3d12_compositor *>(xcn);
}

HWND
window_of(const comp_d3d12_compositor *c)
{
	// The application's window wins; the tracking window is the fallback.
	return c->app_hwnd != nullptr ? c->app_hwnd : c->tracking_hwnd;
}

bool
get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr) {
		return false;
	}
	// When the session is rerouted the split arm's output device answers; otherwise the
	// compositor's own dp does.
	if (c->split.reroute_active) {
		return comp_vk_split_dp_get_display_dimensions(c->split.arm, out_width_m, out_height_m);
	}
	return kvb_dp_d3d12_get_display_dimensions(c->dp, out_width_m, out_height_m);
}

bool
get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr || out_eyes == nullptr) {
		return false;
	}
	// The dp is asked first and its answer counts only if marked valid; the split arm is tried
	// only when rerouted.
	if (kvb_dp_d3d12_get_predicted_eye_positions(c->dp, out_eyes) && out_eyes->valid) {
		return true;
	}
	return c->split.reroute_active && comp_vk_split_dp_get_eye_positions(c->split.arm, out_eyes) && out_eyes->valid;
}

bool
get_rear_budget_state(kvb_compositor_native *xcn, comp_rear_budget_state *out_state)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr || out_state == nullptr) {
		return false;
	}
	// Only budget and state are copied; count is always reported as 0.
	u_rear_budget_output out = {};
	if (!comp_rear_budget_get_budget(&c->rear_budget, &out)) {
		return false;
	}
	out_state->budget = out.budget;
	out_state->state = (int32_t)out.state;
	out_state->count = 0;
	return true;
}

bool
get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr || out_width == nullptr || out_height == nullptr) {
		return false;
	}
	uint32_t w = 0, h = 0;
	// The renderer is read under the compositor mutex; a size of 0 in either direction is reported
	// as no view size.
	os_mutex_lock(&c->mutex);
	if (c->renderer != nullptr) {
		comp_d3d12_renderer_get_view_size(c->renderer, &w, &h);
	}
	os_mutex_unlock(&c->mutex);
	if (w == 0 || h == 0) {
		return false;
	}
	*out_width = w;
	*out_height = h;
	return true;
}

bool
get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr) {
		// Even with no compositor, a given output is marked invalid so the caller does not use
		// stale metrics.
		if (out_metrics != nullptr) {
			out_metrics->valid = false;
		}
		return false;
	}
	if (out_metrics == nullptr) {
		return false;
	}
	// The dp's own metrics win; the rest builds metrics from panel data and the window's client
	// rectangle.
	if (kvb_dp_d3d12_get_window_metrics(c->dp, out_metrics)) {
		return true;
	}
	std::memset(out_metrics, 0, sizeof(*out_metrics));
	HWND hwnd = window_of(c);
	// The split arm answers only when there is no dp and the session is rerouted.
	const bool arm = c->dp == nullptr && c->split.reroute_active;
	// Neither a dp nor the arm can answer, or there is no window to measure.
	if ((c->dp == nullptr && !arm) || hwnd == nullptr) {
		return false;
	}
	comp_native_panel panel = {};
	const bool answered =
	    arm ? comp_vk_split_dp_get_display_pixels(c->split.arm, &panel.pixel_width, &panel.pixel_height,
	                                              &panel.origin_x, &panel.origin_y) &&
	              comp_vk_split_dp_get_display_dimensions(c->split.arm, &panel.width_m, &panel.height_m)
	        : kvb_dp_d3d12_get_display_pixel_info(c->dp, &panel.pixel_width, &panel.pixel_height, &panel.origin_x,
	                                              &panel.origin_y) &&
	              kvb_dp_d3d12_get_display_dimensions(c->dp, &panel.width_m, &panel.height_m);
	if (!answered) {
		return false;
	}
	RECT rc;
	// An empty or inverted client rectangle gives no metrics. Example: client rect 0,0,1920,1080
	// passes a 1920 x 1080 window size on.
	if (!GetClientRect(hwnd, &rc) || rc.right <= rc.left || rc.bottom <= rc.top) {
		return false;
	}
	POINT origin = {0, 0};
	// Converts the client area's top-left corner to screen coordinates for the window origin.
	ClientToScreen(hwnd, &origin);
	return comp_native_window_metrics(&panel, (uint32_t)(rc.right - rc.left), (uint32_t)(rc.bottom - rc.top),
	                                  origin.x, origin.y, out_metrics);
}

bool
request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr) {
		return false;
	}
	// The application's GPU work is drained before the mode changes, except when the device is
	// lost and waiting could not finish.
	if (c->fence != nullptr && !c->device_lost) {
		comp_d3d12_timeline t = {"app", c->device, c->queue, c->fence, &c->fence_value, c->fence_event};
		os_mutex_lock(&c->mutex); // the fence value is the frame loop's
		comp_d3d12_gpu_wait_idle_on(c, &t);
		os_mutex_unlock(&c->mutex);
	}
	if (c->split.reroute_active) {
		// Rerouted sessions switch the mode through the split arm, others through the dp.
		return comp_vk_split_dp_request_display_mode(c->split.arm, enable_3d);
	}
	return kvb_dp_d3d12_request_display_mode(c->dp, enable_3d);
}

void
set_content_bounds(kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c != nullptr) {
		comp_rear_budget_set_content_bounds(&c->rear_budget, x0, y0, x1, y1, time_ns);
	}
}

void
set_content_mask(kvb_compositor_native *xcn,
                 const uint8_t *cells,
                 uint32_t width,
                 uint32_t height,
                 uint32_t stride,
                 float margin,
                 uint64_t time_ns)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c != nullptr) {
		comp_rear_budget_set_content_mask(&c->rear_budget, cells, width, height, stride, margin, time_ns);
	}
}

void
set_legacy_view_scale(kvb_compositor_native *xcn,
                      bool legacy,
                      float scale_x,
                      float scale_y,
                      uint32_t view_width,
                      uint32_t view_height)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr) {
		return;
	}
	// The scales and flag are stored before the renderer is told, and the renderer is resized only
	// for legacy mode with a nonzero view size.
	c->legacy_scale_x = scale_x;
	c->legacy_scale_y = scale_y;
	c->legacy = legacy;
	comp_d3d12_renderer_set_legacy(c->renderer, legacy);
	if (legacy && view_width != 0 && view_height != 0 && c->renderer != nullptr) {
		comp_d3d12_renderer_resize(c->renderer, view_width, view_height);
	}
}

void
set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	// info is dereferenced without a check and must not be NULL; its compromise fields map one to
	// one onto the legacy parameters.
	set_legacy_view_scale(xcn, info->legacy_compromise, info->compromise_view_scale_x, info->compromise_view_scale_y,
	                      info->compromise_view0_width, info->compromise_view0_height);
}

void
arm_rear_budget(kvb_compositor_native *xcn, bool requested)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr) {
		return;
	}
	// The request is stored before arming, so arm sees the new request together with the
	// compositor's transparency flag.
	comp_rear_budget_set_requested(&c->rear_budget, requested);
	comp_rear_budget_arm(&c->rear_budget, c->transparent);
}

void
set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr) {
		return;
	}
	c->xsysd = xsysd;
	// The compositor's own window, when it has one, gets the same devices.
	if (c->own_window != nullptr) {
		comp_d3d11_window_set_system_devices(c->own_window, xsysd);
	}
}

void
set_zone_frame(kvb_compositor_native *xcn, void *mask)
{
	comp_d3d12_compositor_set_zone_frame(xcn, static_cast<comp_d3d12_zone_mask *>(mask));
}

void
request_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c != nullptr) {
		kvb_dp_d3d12_request_eye_tracking_mode(c->dp, mode);
	}
}

// The local 3D zone masks through the table: the compositor's mask type
// behind the table's void pointer.
kvb_result
zone_mask_create(kvb_compositor_native *xcn, uint32_t width, uint32_t height, void **out_mask)
{
	// out_mask is written even when creation fails and must not be NULL.
	comp_d3d12_zone_mask *mask = nullptr;
	kvb_result ret = comp_d3d12_compositor_zone_mask_create(xcn, width, height, &mask);
	*out_mask = mask;
	return ret;
}

void
zone_mask_destroy(kvb_compositor_native *xcn, void *mask)
{
	comp_d3d12_compositor_zone_mask_destroy(xcn, static_cast<comp_d3d12_zone_mask *>(mask));
}

kvb_result
zone_mask_set_whole_window(kvb_compositor_native *xcn, void *mask, bool is_3d)
{
	return comp_d3d12_compositor_zone_mask_set_whole_window(xcn, static_cast<comp_d3d12_zone_mask *>(mask), is_3d);
}

kvb_result
zone_mask_set_rects(kvb_compositor_native *xcn, void *mask, uint32_t count, const kvb_rect *rects)
{
	return comp_d3d12_compositor_zone_mask_set_rects(xcn, static_cast<comp_d3d12_zone_mask *>(mask), count, rects);
}

kvb_result
zone_mask_submit(kvb_compositor_native *xcn, void *mask)
{
	return comp_d3d12_compositor_zone_mask_submit(xcn, static_cast<comp_d3d12_zone_mask *>(mask));
}

kvb_result
zone_mask_acquire_render_target(kvb_compositor_native *xcn, void *mask, kvb_zone_render_target *out_target)
{
	ID3D12Resource *texture = nullptr;
	uint32_t w = 0, h = 0;
	// The width and height come back with the texture and are copied into the target only on
	// success.
	kvb_result ret = comp_d3d12_compositor_zone_mask_acquire_render_target(
	    xcn, static_cast<comp_d3d12_zone_mask *>(mask), &texture, &w, &h);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	*out_target = kvb_zone_render_target{};
	// For this table the render target object is the ID3D12Resource pointer carried as an integer.
	out_target->object = reinterpret_cast<uintptr_t>(texture);
	out_target->width = w;
	out_target->height = h;
	return KVB_SUCCESS;
}

// Built at compile time; every member of the table not set here stays zero or NULL.
constexpr kvb_compositor_direct
make_direct()
{
	kvb_compositor_direct d = {};
	d.name = "d3d12";
	d.native = true;
	d.set_system_devices = set_system_devices;
	d.arm_rear_budget = arm_rear_budget;
	d.set_sys_info = set_sys_info;
	d.get_eye_positions = get_eye_positions;
	d.get_display_dimensions = get_display_dimensions;
	d.get_panel_info = get_panel_info;
	d.get_rear_budget_state = get_rear_budget_state;
	d.set_zone_frame = set_zone_frame;
	d.set_content_bounds = set_content_bounds;
	d.set_content_mask = set_content_mask;
	d.get_view_size = get_view_size;
	d.request_display_mode = request_display_mode;
	d.request_eye_tracking_mode = request_eye_tracking_mode;
	d.zone_mask_create = zone_mask_create;
	d.zone_mask_destroy = zone_mask_destroy;
	d.zone_mask_set_whole_window = zone_mask_set_whole_window;
	d.zone_mask_set_rects = zone_mask_set_rects;
	d.zone_mask_acquire_render_target = zone_mask_acquire_render_target;
	d.zone_mask_submit = zone_mask_submit;
	// The render target type value and its name are reported together; a target of this type
	// carries an ID3D12Resource pointer in object.
	d.zone_render_target_type = 1004999163;
	d.zone_render_target_type_name = "XR_TYPE_LOCAL_3D_ZONE_RENDER_TARGET_D3D12_HVN";
	return d;
}

} // namespace

// C linkage lets C code reference the table by its plain name; it is a constant filled once by
// make_direct.
extern "C" const kvb_compositor_direct comp_d3d12_direct = make_direct();

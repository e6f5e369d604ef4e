// What the OpenXR state tracker asks of the D3D11 native compositor beyond
// the compositor interface: panel and window metrics, predicted eyes, the
// display mode, the legacy view setup, the rear-depth budget inputs and the
// system devices. Display-processor slots are called only when the
// processor's table covers them (the kvb_dp_d3d11_* wrappers check).
#include "comp_d3d11_compositor_record.h"

#include "comp_d3d11.h"
#include "comp_d3d11_direct.h"
#include "comp_d3d11_renderer.h"
#include "comp_d3d11_window.h"

#include "os/os_time.h"
#include "util/u_logging.h"

#include <windows.h>
#include <d3d11.h>

#include <cstring>

namespace {

struct comp_d3d11_compositor *
from(kvb_compositor_native *xcn)
{
	return (struct comp_d3d11_compositor *)xcn;
}

} // namespace

extern "C" {

bool
comp_d3d11_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m)
{
	// A null interface gives a null record here, so every entry point below checks c before
	// touching a field.
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr) {
		return false;
	}
	// Without a display processor the fallback sizes are still written but false is returned, so a
	// caller gets usable numbers and still learns they are not the panel's. With a null compositor
	// the outputs are left untouched.
	if (c->dp == nullptr) {
		*out_width_m = COMP_NATIVE_FALLBACK_DISPLAY_WIDTH_M;
		*out_height_m = COMP_NATIVE_FALLBACK_DISPLAY_HEIGHT_M;
		return false;
	}
	return kvb_dp_d3d11_get_display_dimensions(c->dp, out_width_m, out_height_m);
}

bool
comp_d3d11_compositor_get_eye_positions(kvb_compositor_native *xcn,
                                        kvb_eye_positions *out_eyes,
                                        void *reserved,
                                        uint32_t reserved_size)
{
	(void)reserved;
	(void)reserved_size;
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr || out_eyes == nullptr) {
		return false;
	}
	// Both must hold: a call that succeeds but marks the eyes invalid still returns false, with
	// out_eyes holding whatever the processor wrote.
	return kvb_dp_d3d11_get_predicted_eye_positions(c->dp, out_eyes) && out_eyes->valid;
}

bool
comp_d3d11_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state)
{
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr || out_state == nullptr) {
		return false;
	}
	// Zeroed so that only what the budget fills is copied. On failure out_state is not written.
	struct u_rear_budget_output out = {};
	if (!comp_rear_budget_get_budget(&c->rear_budget, &out)) {
		return false;
	}
	out_state->budget = out.budget;
	out_state->state = (int32_t)out.state;
	// The count is always reported as 0 here; only the budget and its state come from the rear
	// budget.
	out_state->count = 0;
	return true;
}

bool
comp_d3d11_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	struct comp_d3d11_compositor *c = from(xcn);
	// With no compositor the caller's metrics are only marked invalid; with no metrics there is
	// nothing to write.
	if (c == nullptr) {
		if (out_metrics != nullptr) {
			out_metrics->valid = false;
		}
		return false;
	}
	if (out_metrics == nullptr) {
		return false;
	}
	// Cleared before any further check, so every later false return leaves an all-zero record
	// behind.
	memset(out_metrics, 0, sizeof(*out_metrics));
	// The window the compositor presents into comes first; the position window is used only when
	// there is none.
	HWND hwnd = c->hwnd != nullptr ? c->hwnd : c->position_hwnd;
	if (c->dp == nullptr || hwnd == nullptr) {
		return false;
	}
	struct comp_native_panel panel = {};
	// A processor that succeeds but reports a zero pixel width or height is treated as having no
	// panel information.
	if (!kvb_dp_d3d11_get_display_pixel_info(c->dp, &panel.pixel_width, &panel.pixel_height, &panel.origin_x,
	                                         &panel.origin_y) ||
	    panel.pixel_width == 0 || panel.pixel_height == 0) {
		return false;
	}
	if (!kvb_dp_d3d11_get_display_dimensions(c->dp, &panel.width_m, &panel.height_m)) {
		return false;
	}
	RECT rc;
	// An empty or inverted client area fails. For example, a client rect of 0,0 to 1920,1080 gives
	// a 1920 x 1080 window.
	if (!GetClientRect(hwnd, &rc) || rc.right <= rc.left || rc.bottom <= rc.top) {
		return false;
	}
	POINT origin = {0, 0};
	// Maps the client area's top-left corner to screen coordinates. Its result is not checked, so
	// on failure the origin stays at 0,0.
	ClientToScreen(hwnd, &origin);
	return comp_native_window_metrics(&panel, (uint32_t)(rc.right - rc.left), (uint32_t)(rc.bottom - rc.top),
	                                  origin.x, origin.y, out_metrics);
}

bool
comp_d3d11_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	struct comp_d3d11_compositor *c = from(xcn);
	return c != nullptr && kvb_dp_d3d11_request_display_mode(c->dp, enable_3d);
}

void
comp_d3d11_compositor_set_legacy_view_scale(kvb_compositor_native *xcn,
                                            bool compromise_provisioned,
                                            float scale_x,
                                            float scale_y,
                                            uint32_t view0_width,
                                            uint32_t view0_height)
{
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr) {
		return;
	}
	// Flag and scales are stored even when not provisioned, so turning the setup off also
	// overwrites the scales.
	c->legacy = compromise_provisioned ? 1 : 0;
	c->legacy_scale_x = scale_x;
	c->legacy_scale_y = scale_y;
	comp_d3d11_renderer_set_legacy(c->renderer, compromise_provisioned);
	// The renderer is resized only for a provisioned setup with a renderer and a nonzero first
	// view. The last height is view0_height with a display processor, else the output height. For
	// example, view0 960 x 1080 with no processor and an output height of 1440 gives resize(960,
	// 1080, 1440).
	if (compromise_provisioned && c->renderer != nullptr && view0_width != 0 && view0_height != 0) {
		comp_d3d11_renderer_resize(c->renderer, view0_width, view0_height,
		                           c->dp != nullptr ? view0_height : c->output_height);
	}
}

void
comp_d3d11_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr) {
		return;
	}
	// The requested flag is set before arming, so the arm sees this call's choice together with
	// the transparent-background setting.
	comp_rear_budget_set_requested(&c->rear_budget, depth_budget_enabled);
	comp_rear_budget_arm(&c->rear_budget, c->transparent_background != 0);
}

void
comp_d3d11_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr) {
		return;
	}
	// Stored even when null, which clears the devices. Only a non-null set is logged.
	c->xsysd = xsysd;
	if (xsysd != nullptr) {
		U_LOG_I("D3D11 compositor: system devices set for qwerty support");
	}
	// Only a window the compositor made itself is given the devices.
	if (c->own_window != nullptr) {
		comp_d3d11_window_set_system_devices(c->own_window, xsysd);
	}
}

void
comp_d3d11_compositor_request_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr) {
		return;
	}
	kvb_dp_d3d11_request_eye_tracking_mode(c->dp, mode);
}

bool
comp_d3d11_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height)
{
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr || out_width == nullptr || out_height == nullptr) {
		return false;
	}
	uint32_t w = 0;
	uint32_t h = 0;
	// The renderer's view size is read under the compositor mutex, so it is not read in the middle
	// of work done under that lock.
	os_mutex_lock(&c->mutex);
	if (c->renderer != nullptr) {
		comp_d3d11_renderer_get_view_size(c->renderer, &w, &h);
	}
	os_mutex_unlock(&c->mutex);
	// A zero size, from no renderer or an unsized one, returns false and leaves the outputs
	// untouched.
	if (w == 0 || h == 0) {
		return false;
	}
	*out_width = w;
	*out_height = h;
	return true;
}

void
comp_d3d11_compositor_set_content_bounds(
    kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns)
{
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr) {
		return;
	}
	// Forwarded as given; time_ns stamps the bounds for the rear budget.
	comp_rear_budget_set_content_bounds(&c->rear_budget, x0, y0, x1, y1, time_ns);
}

void
comp_d3d11_compositor_set_content_mask(kvb_compositor_native *xcn,
                                       const uint8_t *cells,
                                       uint32_t width,
                                       uint32_t height,
                                       uint32_t stride,
                                       float margin,
                                       uint64_t time_ns)
{
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr) {
		return;
	}
	comp_rear_budget_set_content_mask(&c->rear_budget, cells, width, height, stride, margin, time_ns);
}

} // extern "C"

/*
 *
 * The table of every D3D11 native compositor.
 *
 */

namespace {

bool
direct_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	// The table's slot has no reserved arguments, so none are passed.
	return comp_d3d11_compositor_get_eye_positions(xcn, out_eyes, nullptr, 0);
}

// The D3D11 compositor takes only the compromise view setup of the system
// information.
void
direct_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	// Every other field of the system information is ignored.
	comp_d3d11_compositor_set_legacy_view_scale(xcn, info->legacy_compromise, info->compromise_view_scale_x,
	                                            info->compromise_view_scale_y, info->compromise_view0_width,
	                                            info->compromise_view0_height);
}

// The local 3D zone masks through the table: the compositor's mask type
// behind the table's void pointer.
kvb_result
zone_mask_create(kvb_compositor_native *xcn, uint32_t width, uint32_t height, void **out_mask)
{
	// Starts null so that the table's pointer receives null unless create fills in a mask. It is
	// written whatever the result.
	comp_d3d11_zone_mask *mask = nullptr;
	kvb_result ret = comp_d3d11_compositor_zone_mask_create(xcn, width, height, &mask);
	*out_mask = mask;
	return ret;
}

void
zone_mask_destroy(kvb_compositor_native *xcn, void *mask)
{
	comp_d3d11_compositor_zone_mask_destroy(xcn, static_cast<comp_d3d11_zone_mask *>(mask));
}

kvb_result
zone_mask_set_whole_window(kvb_compositor_native *xcn, void *mask, bool is_3d)
{
	return comp_d3d11_compositor_zone_mask_set_whole_window(xcn, static_cast<comp_d3d11_zone_mask *>(mask), is_3d);
}

kvb_result
zone_mask_set_rects(kvb_compositor_native *xcn, void *mask, uint32_t count, const kvb_rect *rects)
{
	return comp_d3d11_compositor_zone_mask_set_rects(xcn, static_cast<comp_d3d11_zone_mask *>(mask), count, rects);
}

// The application gets the texture behind the render target view.
kvb_result
zone_mask_acquire_render_target(kvb_compositor_native *xcn, void *mask, kvb_zone_render_target *out_target)
{
	ID3D11RenderTargetView *rtv = nullptr;
	uint32_t w = 0, h = 0;
	kvb_result ret = comp_d3d11_compositor_zone_mask_acquire_render_target(
	    xcn, static_cast<comp_d3d11_zone_mask *>(mask), &rtv, &w, &h);
	// On failure the caller's target is left untouched.
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// GetResource adds a reference that is dropped at once. The pointer handed out stays valid
	// only as long as the mask does.
	ID3D11Resource *texture = nullptr;
	if (rtv != nullptr) {
		rtv->GetResource(&texture);
		if (texture != nullptr) {
			texture->Release(); // the mask keeps it alive
		}
	}
	*out_target = kvb_zone_render_target{};
	// The texture pointer as an integer, or 0 when the mask had no view; success is returned
	// either way.
	out_target->object = reinterpret_cast<uintptr_t>(texture);
	out_target->width = w;
	out_target->height = h;
	return KVB_SUCCESS;
}

kvb_result
zone_mask_submit(kvb_compositor_native *xcn, void *mask)
{
	return comp_d3d11_compositor_zone_mask_submit(xcn, static_cast<comp_d3d11_zone_mask *>(mask));
}


constexpr kvb_compositor_direct
make_direct()
{
	// Built at compile time. Every slot not assigned below stays zeroed.
	kvb_compositor_direct d = {};
	d.name = "d3d11";
	d.native = true;
	d.set_system_devices = comp_d3d11_compositor_set_system_devices;
	d.arm_rear_budget = comp_d3d11_compositor_arm_rear_budget;
	d.set_sys_info = direct_sys_info;
	d.get_eye_positions = direct_eye_positions;
	d.get_display_dimensions = comp_d3d11_compositor_get_display_dimensions;
	d.get_panel_info = comp_d3d11_compositor_get_panel_info;
	d.get_rear_budget_state = comp_d3d11_compositor_get_rear_budget_state;
	d.set_zone_frame = comp_d3d11_compositor_set_zone_frame;
	d.set_content_bounds = comp_d3d11_compositor_set_content_bounds;
	d.set_content_mask = comp_d3d11_compositor_set_content_mask;
	d.get_view_size = comp_d3d11_compositor_get_view_size;
	d.request_display_mode = comp_d3d11_compositor_request_display_mode;
	d.request_eye_tracking_mode = comp_d3d11_compositor_request_eye_tracking_mode;
	d.get_zone_capabilities = comp_d3d11_compositor_get_zone_capabilities;
	d.zone_mask_create = zone_mask_create;
	d.zone_mask_destroy = zone_mask_destroy;
	d.zone_mask_set_whole_window = zone_mask_set_whole_window;
	d.zone_mask_set_rects = zone_mask_set_rects;
	d.zone_mask_acquire_render_target = zone_mask_acquire_render_target;
	d.zone_mask_submit = zone_mask_submit;
	d.zone_render_target_type = 1004999162;
	d.zone_render_target_type_name = "XR_TYPE_LOCAL_3D_ZONE_RENDER_TARGET_D3D11_HVN";
	return d;
}

} // namespace

// One constant table with C linkage, shared by every D3D11 native compositor. Each entry receives
// its compositor through the interface pointer.
extern "C" const kvb_compositor_direct comp_d3d11_direct = make_direct();

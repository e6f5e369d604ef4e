// What the OpenXR layer asks of the Vulkan native compositor beyond the
// compositor table: system devices and information, the display processor's
// eye positions, display size, panel and window metrics, the view size, the
// display and eye-tracking modes, and the rear depth budget's inputs and
// state. Zone masks are in comp_vk_native_zones.c.
//
// The queries answer from the display processor, or while the output-device
// split is active from the split's scanout display processor, and take no
// compositor lock: a weave parked in the display processor must not stall
// the application's view location.
#include "comp_vk_native_internal.h"

#include "comp_d3d11_window.h"
#include "comp_split.h"
#include "os/os_time.h"
#include "util/u_logging.h"

#include <windows.h>

#include <string.h>

// Answers the OpenXR layer's direct queries and requests, and is the table that routes them to the
// compositor. Each display query goes to the split's scanout display processor while c->split is
// set, else to c->dp, with fallbacks to the system information or fixed defaults. Only the system
// information update takes c->mutex, and then only while the weave is not wedged. The rear depth
// budget gets the application's request, content bounds and masks from here, and
// vk_rear_budget_tick feeds it the display processor's background preview once per presented
// frame. The zone mask wrappers turn the table's void pointers back into the compositor's mask
// type.
static struct comp_vk_native_compositor *
from_native(kvb_compositor_native *xcn)
{
	return (struct comp_vk_native_compositor *)xcn;
}

/*
 *
 * System devices and information.
 *
 */

void
comp_vk_native_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	c->xsysd = xsysd;
	U_LOG_I("VK native compositor: system devices set");
	// Only a compositor that made its own window passes the devices on; otherwise storing them in
	// c->xsysd is all that happens.
	if (c->own_window != NULL) {
		comp_d3d11_window_set_system_devices(c->own_window, xsysd);
	}
}

void
comp_vk_native_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	// A null info leaves the previous copy and sys_info_valid as they were.
	if (info == NULL) {
		return;
	}
	// The weave reads the copy (the panel origin); a wedged weave holds the
	// mutex forever, and then nothing here may change.
	if (!vk_lock_unless_wedged(c, VKN_WEDGE_LOCK_BOUND_NS)) {
		U_LOG_W("the weave is wedged \xe2\x80\x94 the system compositor information is not updated");
		return;
	}
	// Under the lock the copy becomes authoritative, the arm flag drops and the Local2D backdrop
	// is forgotten, so the next frame rebuilds from the new information.
	c->sys_info = *info;
	c->sys_info_valid = true;
	c->legacy_compromise = info->legacy_compromise;
	c->remembered_3d_mode = 1;
	c->armed = false;
	vk_local2d_forget_backdrop(c);
	const uint32_t vw = info->compromise_view0_width;
	const uint32_t vh = info->compromise_view0_height;
	// Only a legacy compromise with a renderer and a non-zero view size asks for a new atlas.
	// Without a rendering mode that names its tile columns the atlas is 2 x 1 views, and a zero
	// tile_rows counts as 1: a 960 x 1080 view in a 2 x 1 mode gives a 1920 x 1080 atlas.
	if (c->legacy_compromise && c->renderer != NULL && vw != 0 && vh != 0) {
		uint32_t cols = 2;
		uint32_t rows = 1;
		const kvb_device *xdev = c->xdev;
		if (xdev != NULL && xdev->hmd != NULL &&
		    xdev->hmd->current_rendering_mode < xdev->rendering_mode_count) {
			const kvb_rendering_mode *mode = &xdev->rendering_modes[xdev->hmd->current_rendering_mode];
			if (mode->tile_columns != 0) {
				cols = mode->tile_columns;
				rows = mode->tile_rows == 0 ? 1 : mode->tile_rows;
			}
		}
		// Made by the next commit: a weave may be reading the atlas now.
		c->compromise_resize.view_width = vw;
		c->compromise_resize.view_height = vh;
		c->compromise_resize.atlas_width = vw * cols;
		c->compromise_resize.atlas_height = vh * rows;
		c->compromise_resize.pending = true;
	}
	// Every path that took the lock reaches this single unlock; the early return above is taken
	// only when the lock was not taken.
	os_mutex_unlock(&c->mutex);
}

/*
 *
 * Queries.
 *
 */

// The display processor's answers: the split's scanout one when there is a
// split, else the compositor's own.
static bool
dp_display_dimensions(struct comp_vk_native_compositor *c, float *out_w, float *out_h)
{
	if (c->split != NULL) {
		return comp_vk_split_dp_get_display_dimensions(c->split, out_w, out_h);
	}
	// With neither a split nor a display processor the answer is false and the outputs are
	// untouched.
	return c->dp != NULL && kvb_dp_vk_get_display_dimensions(c->dp, out_w, out_h);
}

static bool
dp_display_pixels(struct comp_vk_native_compositor *c, uint32_t *out_w, uint32_t *out_h, int32_t *out_x, int32_t *out_y)
{
	if (c->split != NULL) {
		return comp_vk_split_dp_get_display_pixels(c->split, out_w, out_h, out_x, out_y);
	}
	// This path hands c->dp to the display processor even when it is null, so callers check for a
	// display processor or a split first, as vk_fill_panel_info does.
	return kvb_dp_vk_get_display_pixel_info(c->dp, out_w, out_h, out_x, out_y);
}

bool
vk_eye_positions(struct comp_vk_native_compositor *c, kvb_eye_positions *out_eyes)
{
	*out_eyes = (kvb_eye_positions){0};
	const bool answered = c->split != NULL ? comp_vk_split_dp_get_eye_positions(c->split, out_eyes)
	                                       : kvb_dp_vk_get_predicted_eye_positions(c->dp, out_eyes);
	// A display processor that answers but marks the positions invalid still counts as no answer.
	return answered && out_eyes->valid;
}

bool
comp_vk_native_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	return vk_eye_positions(from_native(xcn), out_eyes);
}

bool
comp_vk_native_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	float w = 0.0f, h = 0.0f;
	// The display processor wins over the system information, which counts only when both of its
	// sizes are positive; the last fallback is a fixed 0.3 x 0.2 m with false.
	if (dp_display_dimensions(c, &w, &h)) {
		*out_width_m = w;
		*out_height_m = h;
		return true;
	}
	if (c->sys_info_valid && c->sys_info.display_width_m > 0.0f && c->sys_info.display_height_m > 0.0f) {
		*out_width_m = c->sys_info.display_width_m;
		*out_height_m = c->sys_info.display_height_m;
		return true;
	}
	*out_width_m = 0.3f;
	*out_height_m = 0.2f;
	return false;
}

void
vkn_window_metrics_compute(uint32_t panel_width_px,
                           uint32_t panel_height_px,
                           int32_t panel_left,
                           int32_t panel_top,
                           float display_width_m,
                           float display_height_m,
                           uint32_t client_width,
                           uint32_t client_height,
                           int32_t client_left,
                           int32_t client_top,
                           kvb_dp_window_metrics *out)
{
	// Converts a client rectangle to metres using the panel's metres per pixel, with the window
	// centre given as an offset from the panel centre, x to the right and y up. Panel width and
	// height must be non-zero, since they divide.
	memset(out, 0, sizeof(*out));
	const float mx = display_width_m / (float)panel_width_px;  // metres per pixel
	const float my = display_height_m / (float)panel_height_px;
	out->display_width_m = display_width_m;
	out->display_height_m = display_height_m;
	out->display_pixel_width = panel_width_px;
	out->display_pixel_height = panel_height_px;
	out->display_screen_left = panel_left;
	out->display_screen_top = panel_top;
	out->window_pixel_width = client_width;
	out->window_pixel_height = client_height;
	out->window_screen_left = client_left;
	out->window_screen_top = client_top;
	out->window_width_m = (float)client_width * mx;
	out->window_height_m = (float)client_height * my;
	// Offset of the client centre from the panel centre in pixels: with a 3840 x 2160 panel at (0,
	// 0) and a 1920 x 1080 client at (0, 0), cx = 0 + 960 - 1920 = -960 and cy = 0 + 540 - 1080 =
	// -540.
	const double cx = (double)(client_left - panel_left) + client_width / 2.0 - panel_width_px / 2.0;
	const double cy = (double)(client_top - panel_top) + client_height / 2.0 - panel_height_px / 2.0;
	out->window_center_offset_x_m = (float)cx * mx;
	// Screen y grows downwards, so the sign flips: with 0.0002 m per pixel the example above gives
	// x = -0.192 m and y = +0.108 m, left of and above the panel centre.
	out->window_center_offset_y_m = -(float)cy * my;
	out->valid = 1;
}

bool
vk_fill_panel_info(struct comp_vk_native_compositor *c, kvb_dp_window_metrics *out)
{
	memset(out, 0, sizeof(*out));
	// Needs a display answer source and a window; the panel must report a non-zero pixel size
	// before the division in vkn_window_metrics_compute.
	if ((c->dp == NULL && c->split == NULL) || c->hwnd == NULL) {
		return false;
	}
	uint32_t pw = 0, ph = 0;
	int32_t px = 0, py = 0;
	float wm = 0.0f, hm = 0.0f;
	if (!dp_display_pixels(c, &pw, &ph, &px, &py) || pw == 0 || ph == 0 || !dp_display_dimensions(c, &wm, &hm)) {
		return false;
	}
	RECT rc;
	POINT tl = {0, 0};
	// An empty or unreadable client rectangle, or a failed conversion of its origin to screen
	// coordinates, gives false with the zeroed metrics.
	if (!GetClientRect((HWND)c->hwnd, &rc) || rc.right - rc.left <= 0 || rc.bottom - rc.top <= 0 ||
	    !ClientToScreen((HWND)c->hwnd, &tl)) {
		return false;
	}
	vkn_window_metrics_compute(pw, ph, px, py, wm, hm, (uint32_t)(rc.right - rc.left), (uint32_t)(rc.bottom - rc.top),
	                           tl.x, tl.y, out);
	return true;
}

bool
comp_vk_native_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	// A null compositor still marks the metrics invalid, so callers can read valid without
	// checking the return.
	if (xcn == NULL) {
		out_metrics->valid = 0;
		return false;
	}
	return vk_fill_panel_info(from_native(xcn), out_metrics);
}

bool
comp_vk_native_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	// The renderer's view size only; no renderer, or a zero width or height, gives false and
	// leaves the outputs untouched.
	if (c->renderer == NULL || c->renderer->view_width == 0 || c->renderer->view_height == 0) {
		return false;
	}
	*out_width = c->renderer->view_width;
	*out_height = c->renderer->view_height;
	return true;
}

/*
 *
 * Modes.
 *
 */

bool
vk_dp_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	kvb_display_processor *dp = c->dp;
	U_LOG_W("HW3D_DBG vk_native request enable_3d=%d dp=%p has_slot=%d slot=%p", enable_3d ? 1 : 0, (void *)dp,
	        dp != NULL ? (KVB_DP_VK_HAS(dp, request_display_mode) ? 1 : 0) : 255,
	        dp != NULL && KVB_DP_VK_HAS(dp, request_display_mode) ? (void *)(uintptr_t)dp->request_display_mode
	                                                              : NULL);
	// The first handler to exist takes the request: the display processor, then the split, then a
	// deferral when a display processor factory was given and the display processor is not made
	// yet.
	if (dp != NULL) {
		return kvb_dp_vk_request_display_mode(dp, enable_3d);
	}
	if (c->split != NULL) {
		return comp_vk_split_dp_request_display_mode(c->split, enable_3d);
	}
	// The request is kept in c->deferred_mode and reported as taken; a later request overwrites an
	// earlier one, so only the last one is kept.
	if (c->dp_factory_given) {
		U_LOG_W("HW3D_DBG vk_native: no display processor yet \xe2\x80\x94 deferring enable_3d=%d", enable_3d ? 1 : 0);
		c->deferred_mode.pending = true;
		c->deferred_mode.enable_3d = enable_3d;
		return true;
	}
	U_LOG_W("HW3D_DBG vk_native: no display processor and no factory \xe2\x80\x94 not ours");
	return false;
}

void
comp_vk_native_compositor_request_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	// The display processor and, while there is one, the split are both asked, so the mode holds
	// if the split is later retired.
	kvb_dp_vk_request_eye_tracking_mode(c->dp, mode);
	if (c->split != NULL) {
		comp_vk_split_dp_request_eye_tracking_mode(c->split, mode);
	}
}

/*
 *
 * Rear depth budget.
 *
 */

void
comp_vk_native_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	// The requested state is stored before arming, and arming is given the window's transparency.
	comp_rear_budget_set_requested(&c->rear_budget, depth_budget_enabled);
	comp_rear_budget_arm(&c->rear_budget, c->transparent);
}

bool
comp_vk_native_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state)
{
	// Only the budget and its state come across; count is always reported as 0.
	if (xcn == NULL || out_state == NULL) {
		return false;
	}
	struct u_rear_budget_output out = {0};
	if (!comp_rear_budget_get_budget(&from_native(xcn)->rear_budget, &out)) {
		return false;
	}
	out_state->budget = out.budget;
	out_state->state = (int32_t)out.state;
	out_state->count = 0;
	return true;
}

void
comp_vk_native_compositor_set_content_bounds(
    kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns)
{
	comp_rear_budget_set_content_bounds(&from_native(xcn)->rear_budget, x0, y0, x1, y1, time_ns);
}

void
comp_vk_native_compositor_set_content_mask(kvb_compositor_native *xcn,
                                           const uint8_t *cells,
                                           uint32_t width,
                                           uint32_t height,
                                           uint32_t stride,
                                           float margin,
                                           uint64_t time_ns)
{
	comp_rear_budget_set_content_mask(&from_native(xcn)->rear_budget, cells, width, height, stride, margin, time_ns);
}

void
vk_rear_budget_tick(struct comp_vk_native_compositor *c)
{
	// Runs only when the budget is armed and due, so the preview is fetched at most once per due
	// tick.
	if (!comp_rear_budget_is_armed(&c->rear_budget)) {
		return;
	}
	const uint64_t now = (uint64_t)os_monotonic_get_ns();
	const bool due = comp_rear_budget_due(&c->rear_budget, now);
	if (!due) {
		return;
	}
	// The size field tells the display processor which layout of the preview structure the caller
	// knows.
	kvb_dp_background_preview preview = {.size = sizeof(preview)};
	struct comp_rear_budget_preview p = {0};
	const bool have = c->split != NULL ? comp_vk_split_dp_get_background_preview(c->split, &preview)
	                                   : kvb_dp_vk_get_background_preview(c->dp, &preview);
	if (have) {
		p.bgra = preview.pixels;
		p.width = preview.width;
		p.height = preview.height;
		p.row_pitch = preview.row_pitch;
		p.flags = preview.flags;
		p.generation = preview.capture_generation;
		p.canvas = (struct comp_rear_budget_rectf){preview.canvas_x0, preview.canvas_y0, preview.canvas_x1,
		                                           preview.canvas_y1};
	}
	// Without a preview the tick still runs with null, so the budget can advance its state on time
	// alone.
	comp_rear_budget_tick(&c->rear_budget, have ? &p : NULL, due, c->transparent, now);
}

// The local 3D zone masks through the table: the compositor's mask type
// behind the table's void pointer.
static kvb_result
zone_mask_create(kvb_compositor_native *xcn, uint32_t width, uint32_t height, void **out_mask)
{
	struct comp_vk_native_zone_mask *mask = NULL;
	// The mask pointer is written out even when creation fails, so *out_mask holds whatever the
	// create call left, normally null.
	kvb_result ret = comp_vk_native_compositor_zone_mask_create(xcn, width, height, &mask);
	*out_mask = mask;
	return ret;
}

static void
zone_mask_destroy(kvb_compositor_native *xcn, void *mask)
{
	comp_vk_native_compositor_zone_mask_destroy(xcn, (struct comp_vk_native_zone_mask *)mask);
}

static kvb_result
zone_mask_set_whole_window(kvb_compositor_native *xcn, void *mask, bool is_3d)
{
	return comp_vk_native_compositor_zone_mask_set_whole_window(xcn, (struct comp_vk_native_zone_mask *)mask, is_3d);
}

static kvb_result
zone_mask_set_rects(kvb_compositor_native *xcn, void *mask, uint32_t count, const kvb_rect *rects)
{
	return comp_vk_native_compositor_zone_mask_set_rects(xcn, (struct comp_vk_native_zone_mask *)mask, count, rects);
}

static kvb_result
zone_mask_submit(kvb_compositor_native *xcn, void *mask)
{
	return comp_vk_native_compositor_zone_mask_submit(xcn, (struct comp_vk_native_zone_mask *)mask);
}

static kvb_result
zone_mask_acquire_render_target(kvb_compositor_native *xcn, void *mask, struct kvb_zone_render_target *out_target)
{
	VkImage image = VK_NULL_HANDLE;
	VkImageView view = VK_NULL_HANDLE;
	uint32_t w = 0, h = 0;
	kvb_result ret = comp_vk_native_compositor_zone_mask_acquire_render_target(
	    xcn, (struct comp_vk_native_zone_mask *)mask, &image, &view, &w, &h);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	*out_target = (struct kvb_zone_render_target){(uint64_t)image, (uint64_t)view, w, h, true};
	return KVB_SUCCESS;
}

/*
 *
 * The table of every Vulkan native compositor.
 *
 */

const struct kvb_compositor_direct comp_vk_native_direct = {
    .name = "vk",
    .native = true,
    .set_system_devices = comp_vk_native_compositor_set_system_devices,
    .arm_rear_budget = comp_vk_native_compositor_arm_rear_budget,
    .set_sys_info = comp_vk_native_compositor_set_sys_info,
    .get_eye_positions = comp_vk_native_compositor_get_eye_positions,
    .get_display_dimensions = comp_vk_native_compositor_get_display_dimensions,
    .get_panel_info = comp_vk_native_compositor_get_panel_info,
    .get_rear_budget_state = comp_vk_native_compositor_get_rear_budget_state,
    .set_zone_frame = comp_vk_native_compositor_set_zone_frame,
    .set_content_bounds = comp_vk_native_compositor_set_content_bounds,
    .set_content_mask = comp_vk_native_compositor_set_content_mask,
    .get_view_size = comp_vk_native_compositor_get_view_size,
    .request_display_mode = vk_dp_request_display_mode,
    .request_eye_tracking_mode = comp_vk_native_compositor_request_eye_tracking_mode,
    .zone_mask_create = zone_mask_create,
    .zone_mask_destroy = zone_mask_destroy,
    .zone_mask_set_whole_window = zone_mask_set_whole_window,
    .zone_mask_set_rects = zone_mask_set_rects,
    .zone_mask_acquire_render_target = zone_mask_acquire_render_target,
    .zone_mask_submit = zone_mask_submit,
    .zone_render_target_type = 1004999164,
    .zone_render_target_type_name = "XR_TYPE_LOCAL_3D_ZONE_RENDER_TARGET_VULKAN_HVN",
};

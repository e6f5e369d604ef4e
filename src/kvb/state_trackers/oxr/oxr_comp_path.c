// The compositor paths: one table per kind of compositor a session can talk
// to. This file and the graphics-binding file (oxr_session_gfx.c) are the
// only places in the state tracker that name the compositors' functions.
#include "oxr_comp_path.h"

#include "comp_d3d11.h"
#include "comp_d3d12.h"
#include "comp_gl.h"
#include "comp_multi.h"
#include "comp_rear_budget.h"
#include "comp_vk_native.h"
#include "kvb_display_processor.h"
#include "ipc_client_compositor.h"

#include <stddef.h>
#include <string.h>

/*
 *
 * D3D11.
 *
 */

static bool
d3d11_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	return comp_d3d11_compositor_get_eye_positions(xcn, out_eyes, NULL, 0);
}

static bool
d3d11_display_mode(kvb_compositor_native *xcn, kvb_system_compositor *xsysc, bool enable_3d)
{
	return comp_d3d11_compositor_request_display_mode(xcn, enable_3d);
}

static void
d3d11_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	kvb_dp_d3d11_request_eye_tracking_mode(comp_d3d11_compositor_get_display_processor(xcn), mode);
}

const struct oxr_comp_path oxr_comp_path_d3d11 = {
    .name = "d3d11",
    .native = true,
    .eye_positions = d3d11_eye_positions,
    .window_metrics = comp_d3d11_compositor_get_panel_info,
    .display_size = comp_d3d11_compositor_get_display_dimensions,
    .rear_budget = comp_d3d11_compositor_get_rear_budget_state,
    .zone_frame = comp_d3d11_compositor_set_zone_frame,
    .content_bounds = comp_d3d11_compositor_set_content_bounds,
    .content_mask = comp_d3d11_compositor_set_content_mask,
    .view_size = comp_d3d11_compositor_get_view_size,
    .display_mode = d3d11_display_mode,
    .eye_tracking_mode = d3d11_eye_tracking_mode,
};

/*
 *
 * D3D12.
 *
 */

static bool
d3d12_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	return comp_d3d12_compositor_get_eye_positions(xcn, out_eyes, NULL, 0);
}

static bool
d3d12_display_mode(kvb_compositor_native *xcn, kvb_system_compositor *xsysc, bool enable_3d)
{
	return comp_d3d12_compositor_request_display_mode(xcn, enable_3d);
}

static void
d3d12_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	void *dp = comp_d3d12_compositor_get_display_processor(xcn);
	if (dp != NULL) {
		kvb_dp_d3d12_request_eye_tracking_mode(dp, mode);
	} else {
		// The split's scanout processor is a D3D11 one.
		kvb_dp_d3d11_request_eye_tracking_mode(comp_d3d12_compositor_get_split_scanout_display_processor(xcn), mode);
	}
}

const struct oxr_comp_path oxr_comp_path_d3d12 = {
    .name = "d3d12",
    .native = true,
    .eye_positions = d3d12_eye_positions,
    .window_metrics = comp_d3d12_compositor_get_panel_info,
    .display_size = comp_d3d12_compositor_get_display_dimensions,
    .rear_budget = comp_d3d12_compositor_get_rear_budget_state,
    .zone_frame = comp_d3d12_compositor_set_zone_frame,
    .content_bounds = comp_d3d12_compositor_set_content_bounds,
    .content_mask = comp_d3d12_compositor_set_content_mask,
    .view_size = comp_d3d12_compositor_get_view_size,
    .display_mode = d3d12_display_mode,
    .eye_tracking_mode = d3d12_eye_tracking_mode,
};

/*
 *
 * OpenGL.
 *
 */

static bool
gl_display_mode(kvb_compositor_native *xcn, kvb_system_compositor *xsysc, bool enable_3d)
{
	return comp_gl_compositor_request_display_mode(xcn, enable_3d);
}

static void
gl_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	kvb_dp_gl_request_eye_tracking_mode(comp_gl_compositor_get_display_processor(xcn), mode);
}

const struct oxr_comp_path oxr_comp_path_gl = {
    .name = "gl",
    .native = true,
    .eye_positions = comp_gl_compositor_get_eye_positions,
    .window_metrics = comp_gl_compositor_get_panel_info,
    .zone_frame = comp_gl_compositor_set_zone_frame,
    .view_size = comp_gl_compositor_get_view_size,
    .display_mode = gl_display_mode,
    .eye_tracking_mode = gl_eye_tracking_mode,
};

/*
 *
 * Vulkan.
 *
 */

// Only a size with both sides known counts.
static bool
vk_display_size(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m)
{
	return comp_vk_native_compositor_get_display_dimensions(xcn, out_width_m, out_height_m) && *out_width_m > 0.0f &&
	       *out_height_m > 0.0f;
}

// Through the compositor's display processor; when that does not switch, every
// client of a multi-compositor control.
static bool
vk_display_mode(kvb_compositor_native *xcn, kvb_system_compositor *xsysc, bool enable_3d)
{
	if (vk_dp_request_display_mode(xcn, enable_3d)) {
		return true;
	}
	return xsysc != NULL && xsysc->xmcc != NULL && multi_system_request_display_mode_any(xsysc, enable_3d);
}

const struct oxr_comp_path oxr_comp_path_vk = {
    .name = "vk",
    .native = true,
    .eye_positions = comp_vk_native_compositor_get_eye_positions,
    .window_metrics = comp_vk_native_compositor_get_panel_info,
    .display_size = vk_display_size,
    .rear_budget = comp_vk_native_compositor_get_rear_budget_state,
    .zone_frame = comp_vk_native_compositor_set_zone_frame,
    .content_bounds = comp_vk_native_compositor_set_content_bounds,
    .content_mask = comp_vk_native_compositor_set_content_mask,
    .view_size = comp_vk_native_compositor_get_view_size,
    .display_mode = vk_display_mode,
    .eye_tracking_mode = comp_vk_native_compositor_request_eye_tracking_mode,
};

/*
 *
 * The in-process multi compositor.
 *
 */

static bool
multi_display_mode(kvb_compositor_native *xcn, kvb_system_compositor *xsysc, bool enable_3d)
{
	return comp_multi_compositor_request_display_mode(xcn, enable_3d);
}

const struct oxr_comp_path oxr_comp_path_multi = {
    .name = "multi",
    .native = false,
    .eye_positions = multi_compositor_get_predicted_eye_positions,
    .window_metrics = multi_compositor_get_window_metrics,
    .display_mode = multi_display_mode,
    .eye_tracking_mode = multi_compositor_set_eye_tracking_mode,
    .system_devices = multi_compositor_set_system_devices,
};

/*
 *
 * The service's client compositor.
 *
 */

static bool
service_window_metrics(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	return comp_ipc_client_compositor_get_window_metrics(&xcn->base, out_metrics);
}

// The service answers with a hardware-state event later.
static bool
service_display_mode(kvb_compositor_native *xcn, kvb_system_compositor *xsysc, bool enable_3d)
{
	comp_ipc_client_compositor_request_display_mode(xcn, enable_3d);
	return false;
}

const struct oxr_comp_path oxr_comp_path_service = {
    .name = "service",
    .native = false,
    .window_metrics = service_window_metrics,
    .display_mode = service_display_mode,
    .eye_tracking_mode = comp_ipc_client_compositor_set_eye_tracking_mode,
    .rendering_mode = comp_ipc_client_compositor_request_rendering_mode,
};

const struct oxr_comp_path oxr_comp_path_none = {
    .name = "none",
    .native = false,
};

/*
 *
 * Choice.
 *
 */

const struct oxr_comp_path *
oxr_comp_path_for_system(const kvb_system_compositor *xsysc, bool bridge)
{
	if (xsysc != NULL && xsysc->xmcc != NULL) {
		return &oxr_comp_path_multi;
	}
	return bridge ? &oxr_comp_path_none : &oxr_comp_path_service;
}

bool
oxr_comp_path_service_eye_positions(kvb_compositor_native *xcn,
                                    kvb_system_compositor *xsysc,
                                    kvb_eye_positions *out_eyes)
{
	if (xcn != NULL) {
		return comp_ipc_client_compositor_get_predicted_eye_positions(&xcn->base, out_eyes);
	}
	return ipc_syscomp_get_predicted_eye_positions(xsysc, out_eyes);
}

// The direct operations of a native compositor that is not built yet (the
// D3D12 and OpenGL compositors): its stand-in fills its table with
// COMP_DIRECT_NOT_BUILT. Every slot logs "kvb_compositor_direct.<slot> is not
// built into this runtime" once and answers nothing. Linked only into the
// runtime library, like every stand-in; the change that builds the last of
// those compositors deletes it.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor_direct.h"

KVB_EXTERN_C_BEGIN

struct comp_rear_budget_state;

void
comp_direct_not_built_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

void
comp_direct_not_built_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled);

void
comp_direct_not_built_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info);

bool
comp_direct_not_built_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes);

bool
comp_direct_not_built_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m);

bool
comp_direct_not_built_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

bool
comp_direct_not_built_get_rear_budget_state(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state);

void
comp_direct_not_built_set_zone_frame(kvb_compositor_native *xcn, void *mask);

void
comp_direct_not_built_set_content_bounds(
    kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);

void
comp_direct_not_built_set_content_mask(kvb_compositor_native *xcn,
                                      const uint8_t *cells,
                                      uint32_t width,
                                      uint32_t height,
                                      uint32_t stride,
                                      float margin,
                                      uint64_t time_ns);

bool
comp_direct_not_built_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);

bool
comp_direct_not_built_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

void
comp_direct_not_built_request_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode);

// The table of a native compositor of the given name that is not built yet.
#define COMP_DIRECT_NOT_BUILT(kind_name) \
	{ \
	    .name = (kind_name), \
	    .native = true, \
	    .set_system_devices = comp_direct_not_built_set_system_devices, \
	    .arm_rear_budget = comp_direct_not_built_arm_rear_budget, \
	    .set_sys_info = comp_direct_not_built_set_sys_info, \
	    .get_eye_positions = comp_direct_not_built_get_eye_positions, \
	    .get_display_dimensions = comp_direct_not_built_get_display_dimensions, \
	    .get_panel_info = comp_direct_not_built_get_panel_info, \
	    .get_rear_budget_state = comp_direct_not_built_get_rear_budget_state, \
	    .set_zone_frame = comp_direct_not_built_set_zone_frame, \
	    .set_content_bounds = comp_direct_not_built_set_content_bounds, \
	    .set_content_mask = comp_direct_not_built_set_content_mask, \
	    .get_view_size = comp_direct_not_built_get_view_size, \
	    .request_display_mode = comp_direct_not_built_request_display_mode, \
	    .request_eye_tracking_mode = comp_direct_not_built_request_eye_tracking_mode, \
	}

KVB_EXTERN_C_END

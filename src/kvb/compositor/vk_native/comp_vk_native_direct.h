// The Vulkan native compositor's direct operations, which the OpenXR state
// tracker reaches through the compositor's table (comp_vk_native_direct,
// comp_vk_native.h). Its own files and tests call them by name.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_compositor_direct.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

struct comp_rear_budget_state;

void
comp_vk_native_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

void
comp_vk_native_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled);

void
comp_vk_native_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info);

// True only with positions marked valid.
bool
comp_vk_native_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes);

// Metres: the display processor's, else the system information's; 0.3 x 0.2
// m and false when neither knows.
bool
comp_vk_native_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m);

bool
comp_vk_native_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

bool
comp_vk_native_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state);

// This frame's zone mask (a comp_vk_native_zone_mask, or null).
void
comp_vk_native_compositor_set_zone_frame(kvb_compositor_native *xcn, void *mask);

void
comp_vk_native_compositor_set_content_bounds(
    kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);

void
comp_vk_native_compositor_set_content_mask(kvb_compositor_native *xcn,
                                           const uint8_t *cells,
                                           uint32_t width,
                                           uint32_t height,
                                           uint32_t stride,
                                           float margin,
                                           uint64_t time_ns);

bool
comp_vk_native_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);

// 2D/3D switch through the compositor's display processor; true when it took
// the request.
bool
vk_dp_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

void
comp_vk_native_compositor_request_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode);

KVB_EXTERN_C_END

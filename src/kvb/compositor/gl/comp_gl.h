// The OpenGL native compositor: creation, and what the OpenXR state tracker
// asks of it beyond the compositor interface.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

// Returns 0 with the compositor written out, any other value with nothing
// created.
kvb_result
comp_gl_compositor_create(kvb_device *xdev,
                          void *window_handle,
                          void *rendering_context,
                          void *device_context,
                          kvb_dp_factory dp_factory_gl,
                          void *shared_texture_handle,
                          bool exclude_from_capture,
                          int32_t panel_origin_x,
                          int32_t panel_origin_y,
                          kvb_compositor_native **out_xcn);

void
comp_gl_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info);

void
comp_gl_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

// True only with positions marked valid.
bool
comp_gl_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes);

bool
comp_gl_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

void
comp_gl_compositor_set_zone_frame(kvb_compositor_native *xcn, void *mask);

bool
comp_gl_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);

// 2D/3D switch; true when the display processor took the request.
bool
comp_gl_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

// The display-processor table (starts with its u32 size), or null when the
// compositor has none.
void *
comp_gl_compositor_get_display_processor(kvb_compositor_native *xcn);

KVB_EXTERN_C_END

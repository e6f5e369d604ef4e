// The OpenGL native compositor: creation, its direct-operations table (what
// the OpenXR state tracker asks of it beyond the compositor interface;
// kvb_compositor_direct.h) and the zone-mask functions of the local 3D zone
// extension.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_compositor_direct.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

// Composes an OpenGL session on a WGL context of its own that shares objects
// with rendering_context (the application's HGLRC; device_context is its
// HDC). window_handle is the application's window, or null for a window of
// the compositor's own (the panel's size, 2560 x 1440 when the head gives
// none). dp_factory_gl makes the display processor (null: the atlas is shown
// unwoven, side by side). exclude_from_capture carries the window binding's
// transparent-background request. Returns 0 with the compositor written
// out; KVB_ERROR_OPENGL (-4) with nothing created.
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

// What the state tracker asks of every OpenGL native compositor.
extern const struct kvb_compositor_direct comp_gl_direct;

bool
comp_gl_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes);
bool
comp_gl_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);
bool
comp_gl_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);
bool
comp_gl_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);
void
comp_gl_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info);
void
comp_gl_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

/*
 *
 * Zone masks: R8 textures of the window's client size, 1 woven 3D, 0 flat
 * 2D. Called on the application's thread; each takes the compositor mutex
 * and issues its GL calls on the compositor's context.
 *
 */

struct gl_zone_mask;

// A mask of width x height (0 x 0: the client size, else the atlas content
// size), all 3D. KVB_ERROR_ALLOCATION (-7) when no size is known, out_mask
// is null or memory runs out.
kvb_result
comp_gl_compositor_zone_mask_create(kvb_compositor_native *xcn,
                                    uint32_t width,
                                    uint32_t height,
                                    struct gl_zone_mask **out_mask);

// 3D inside the rectangles (window pixels, top-left origin), 2D elsewhere.
kvb_result
comp_gl_compositor_zone_mask_set_rects(kvb_compositor_native *xcn,
                                       struct gl_zone_mask *mask,
                                       uint32_t count,
                                       const kvb_rect *rects);

// The whole mask 3D or 2D.
kvb_result
comp_gl_compositor_zone_mask_set_whole_window(kvb_compositor_native *xcn, struct gl_zone_mask *mask, bool enable_3d);

// Makes the mask the active application mask.
kvb_result
comp_gl_compositor_zone_mask_submit(kvb_compositor_native *xcn, struct gl_zone_mask *mask);

// Forgets the mask wherever the compositor refers to it and frees it; null
// is ignored.
void
comp_gl_compositor_zone_mask_destroy(kvb_compositor_native *xcn, struct gl_zone_mask *mask);

// The mask chained to this frame's zones (its wish mask), or null.
void
comp_gl_compositor_set_zone_frame(kvb_compositor_native *xcn, struct gl_zone_mask *mask);

KVB_EXTERN_C_END

// The D3D11 native compositor: creation, and what the OpenXR state tracker
// asks of it beyond the compositor interface.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct comp_rear_budget_state;

// Returns 0 with the compositor written out, any other value with nothing
// created.
kvb_result
comp_d3d11_compositor_create(kvb_device *xdev,
                             void *window_handle,
                             struct ID3D11Device *device,
                             kvb_dp_factory dp_factory_d3d11,
                             void *shared_texture_handle,
                             bool exclude_from_capture,
                             int32_t panel_origin_x,
                             int32_t panel_origin_y,
                             kvb_compositor_native **out_xcn);

void
comp_d3d11_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

void
comp_d3d11_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled);

void
comp_d3d11_compositor_set_legacy_view_scale(kvb_compositor_native *xcn,
                                            bool compromise_provisioned,
                                            float scale_x,
                                            float scale_y,
                                            uint32_t view0_width,
                                            uint32_t view0_height);

// True only with positions marked valid.
bool
comp_d3d11_compositor_get_eye_positions(kvb_compositor_native *xcn,
                                        kvb_eye_positions *out_eyes,
                                        void *reserved,
                                        uint32_t reserved_size);

// Metres; 0.3 x 0.2 m when there is no display processor.
bool
comp_d3d11_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m);

bool
comp_d3d11_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

bool
comp_d3d11_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state);

// The explicit wish mask (a comp_d3d11_zone_mask, or null) the state
// tracker took from a frame's display-zone information; used from the next
// layer commit until the next call replaces it.
void
comp_d3d11_compositor_set_zone_frame(kvb_compositor_native *xcn, void *mask);

/*
 * Zone masks: R8 over the window's client area, 1 woven 3D, 0 flat 2D. A new
 * mask is all 3D; authoring changes nothing the display processor sees until
 * the mask is submitted. Each call takes the compositor mutex.
 */

struct comp_d3d11_zone_mask;
struct ID3D11RenderTargetView;

// False with zeroed outputs when the display processor has no local zones;
// else true with its zone grid.
bool
comp_d3d11_compositor_get_zone_capabilities(kvb_compositor_native *xcn, uint32_t *out_columns, uint32_t *out_rows);

// A size of 0 takes the window's client size. KVB_ERROR_ALLOCATION when no
// size can be found or the textures cannot be made.
kvb_result
comp_d3d11_compositor_zone_mask_create(kvb_compositor_native *xcn,
                                       uint32_t width,
                                       uint32_t height,
                                       struct comp_d3d11_zone_mask **out_mask);

// Tier 3: the render target the application draws its mask into (not
// referenced; valid until the mask is destroyed).
kvb_result
comp_d3d11_compositor_zone_mask_acquire_render_target(kvb_compositor_native *xcn,
                                                      struct comp_d3d11_zone_mask *mask,
                                                      struct ID3D11RenderTargetView **out_rtv,
                                                      uint32_t *out_width,
                                                      uint32_t *out_height);

// Tier 1: the whole window 3D (on) or 2D.
kvb_result
comp_d3d11_compositor_zone_mask_set_whole_window(kvb_compositor_native *xcn,
                                                 struct comp_d3d11_zone_mask *mask,
                                                 bool on);

// Tier 2: 3D inside the rectangles (mask pixels), 2D elsewhere; a count of 0
// gives an all-2D mask. KVB_ERROR_D3D when the mask texture is missing.
kvb_result
comp_d3d11_compositor_zone_mask_set_rects(kvb_compositor_native *xcn,
                                          struct comp_d3d11_zone_mask *mask,
                                          uint32_t count,
                                          const kvb_rect *rects);

// Makes the mask the active one; the next layer commit publishes it.
kvb_result
comp_d3d11_compositor_zone_mask_submit(kvb_compositor_native *xcn, struct comp_d3d11_zone_mask *mask);

// Forgets the mask wherever it is used (the display processor withdraws an
// active one) and frees it.
void
comp_d3d11_compositor_zone_mask_destroy(kvb_compositor_native *xcn, struct comp_d3d11_zone_mask *mask);

void
comp_d3d11_compositor_set_content_bounds(
    kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);

void
comp_d3d11_compositor_set_content_mask(kvb_compositor_native *xcn,
                                       const uint8_t *cells,
                                       uint32_t width,
                                       uint32_t height,
                                       uint32_t stride,
                                       float margin,
                                       uint64_t time_ns);

bool
comp_d3d11_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);

// 2D/3D switch; true when the display processor took the request.
bool
comp_d3d11_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

// The display-processor table (starts with its u32 size), or null when the
// compositor has none.
void *
comp_d3d11_compositor_get_display_processor(kvb_compositor_native *xcn);

KVB_EXTERN_C_END

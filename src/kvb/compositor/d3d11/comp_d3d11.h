// The D3D11 native compositor: creation, its direct-operations table (what
// the OpenXR state tracker asks of it beyond the compositor interface;
// kvb_compositor_direct.h, the functions behind it in comp_d3d11_direct.h)
// and the application's zone masks.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_compositor_direct.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

struct ID3D11Device;

// What the state tracker asks of every D3D11 native compositor.
extern const struct kvb_compositor_direct comp_d3d11_direct;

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

KVB_EXTERN_C_END

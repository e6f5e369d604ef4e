// The D3D12 native compositor: creation and its direct-operations table
// (what the OpenXR state tracker asks of it beyond the compositor interface;
// kvb_compositor_direct.h). Its eye-tracking slot goes to
// its own display processor, or, when it has none because the output is
// split, to the split's scanout (D3D11) display processor.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_compositor_direct.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

struct ID3D12Device;
struct ID3D12CommandQueue;

// Returns 0 with the compositor written out, any other value with nothing
// created.
kvb_result
comp_d3d12_compositor_create(kvb_device *xdev,
                             void *window_handle,
                             void *shared_texture_handle,
                             struct ID3D12Device *device,
                             struct ID3D12CommandQueue *queue,
                             kvb_dp_factory dp_factory_d3d12,
                             kvb_dp_factory dp_factory_d3d11,
                             bool exclude_from_capture,
                             int32_t panel_origin_x,
                             int32_t panel_origin_y,
                             kvb_compositor_native **out_xcn);

/*
 * Zone masks: R8 over the window's client area, 1 woven 3D, 0 flat 2D. A new
 * mask is all 3D; authoring changes nothing the display processor sees until
 * the mask is submitted. Each call takes the compositor mutex and waits for
 * the GPU work it records.
 */

struct comp_d3d12_zone_mask;
struct ID3D12Resource;

// A size of 0 takes the window's client size (else the shared texture's,
// else the output's). KVB_ERROR_ALLOCATION when no size can be found, the
// out pointer is null or the textures cannot be made.
kvb_result
comp_d3d12_compositor_zone_mask_create(kvb_compositor_native *xcn,
                                       uint32_t width,
                                       uint32_t height,
                                       struct comp_d3d12_zone_mask **out_mask);

// Forgets the mask wherever it is used (the display processor withdraws a
// published explicit mask at once) and frees it. Null does nothing.
void
comp_d3d12_compositor_zone_mask_destroy(kvb_compositor_native *xcn, struct comp_d3d12_zone_mask *mask);

// Tier 1: the whole window 3D (on) or 2D.
kvb_result
comp_d3d12_compositor_zone_mask_set_whole_window(kvb_compositor_native *xcn,
                                                 struct comp_d3d12_zone_mask *mask,
                                                 bool on);

// Tier 2: 3D inside the rectangles (mask pixels, clipped), 2D elsewhere; a
// count of 0 gives an all-2D mask.
kvb_result
comp_d3d12_compositor_zone_mask_set_rects(kvb_compositor_native *xcn,
                                          struct comp_d3d12_zone_mask *mask,
                                          uint32_t count,
                                          const kvb_rect *rects);

// Tier 3: the render target the application draws its mask into (not
// referenced; it rests in RENDER_TARGET; valid until the mask is destroyed).
kvb_result
comp_d3d12_compositor_zone_mask_acquire_render_target(kvb_compositor_native *xcn,
                                                      struct comp_d3d12_zone_mask *mask,
                                                      struct ID3D12Resource **out_texture,
                                                      uint32_t *out_width,
                                                      uint32_t *out_height);

// Makes the mask the explicit one; the next layer commit publishes it.
kvb_result
comp_d3d12_compositor_zone_mask_submit(kvb_compositor_native *xcn, struct comp_d3d12_zone_mask *mask);

// The wish mask the state tracker names for the current frame's zones (null:
// none), taken by the next layer commit.
void
comp_d3d12_compositor_set_zone_frame(kvb_compositor_native *xcn, struct comp_d3d12_zone_mask *mask);

// What the state tracker asks of every D3D12 native compositor.
extern const struct kvb_compositor_direct comp_d3d12_direct;

KVB_EXTERN_C_END

// What display zones, content hints and view-size tracking use of the
// neighbouring subsystems that are reached by function: the local-3D-zone
// masks and the native compositors' direct functions. The definitions live
// with their owners; stand_ins/oxr_frame_stand_ins.c holds the forms used until those
// land.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "oxr_frame_structs.h"

// The declarations below are the only link from frame end to the native compositors and the zone
// masks; a change to any signature here must be matched by every definition.
KVB_EXTERN_C_BEGIN

struct kvb_compositor_native;

// The native mask object behind a local-3D-zone mask handle.
void *
oxr_local_3d_zone_mask_native(XrLocal3DZoneMaskHVN mask);

/*
 *
 * Native compositors' direct functions.
 *
 */

void
comp_d3d11_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask);
// The D3D12, Vulkan and GL zone-frame entries share the D3D11 form: mask is the untyped object
// that oxr_local_3d_zone_mask_native returns.
void
comp_d3d12_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask);
void
comp_vk_native_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask);
void
comp_gl_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask);

// x0, y0, x1, y1 are the rectangle that oxr_content_bounds_compute produces: corners in [0, 1], or
// all 0 to clear the bounds. GL has no content-bounds entry.
void
comp_d3d11_compositor_set_content_bounds(
    struct kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);
void
comp_vk_native_compositor_set_content_bounds(
    struct kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);
void
comp_d3d12_compositor_set_content_bounds(
    struct kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);

// cells holds one byte per cell, non-zero marking content, with stride bytes from one row to the
// next. The buffer is the one oxr_content_mask_pack returns, or null to clear. GL has no
// content-mask entry.
void
comp_d3d11_compositor_set_content_mask(struct kvb_compositor_native *xcn,
                                       const uint8_t *cells,
                                       uint32_t width,
                                       uint32_t height,
                                       uint32_t stride,
                                       float margin,
                                       uint64_t time_ns);
void
comp_vk_native_compositor_set_content_mask(struct kvb_compositor_native *xcn,
                                           const uint8_t *cells,
                                           uint32_t width,
                                           uint32_t height,
                                           uint32_t stride,
                                           float margin,
                                           uint64_t time_ns);
void
comp_d3d12_compositor_set_content_mask(struct kvb_compositor_native *xcn,
                                       const uint8_t *cells,
                                       uint32_t width,
                                       uint32_t height,
                                       uint32_t stride,
                                       float margin,
                                       uint64_t time_ns);

// Writes the per-view size through the out pointers and returns true when it has one. Callers must
// not read the outputs after a false return.
bool
comp_d3d11_compositor_get_view_size(struct kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);
bool
comp_d3d12_compositor_get_view_size(struct kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);
bool
comp_vk_native_compositor_get_view_size(struct kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);
// GL takes part in zone frames and view sizes only.
bool
comp_gl_compositor_get_view_size(struct kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);

KVB_EXTERN_C_END

// The D3D12 compositor's renderer: the view atlas (one texture on the
// application's device holding every view as a tile of a grid), its private
// sRGB compose target, the pipelines built once at creation from HLSL
// compiled at run time, and the passes that record a frame's layers into
// the atlas on the caller's command list (the caller submits it).
//
// Threads: no lock of its own; every call comes under the compositor's lock.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_display_processor.h"

#include "comp_native_logic.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D12Device;
struct ID3D12Resource;
struct ID3D12GraphicsCommandList;
struct comp_layer_accum;
struct comp_d3d12_renderer;

// What the renderer needs of its owner.
struct comp_d3d12_renderer_owner
{
	kvb_device *head;             // its active rendering mode gives the tile grid; may be null
	struct ID3D12Device *device;  // the application's device (one reference taken)
};

// Builds the renderer: heaps, the atlas for the grid of the head's active
// mode (2 x 1 when it has none) and every pipeline. KVB_SUCCESS, or
// KVB_ERROR_D3D with everything made released.
kvb_result
comp_d3d12_renderer_create(const struct comp_d3d12_renderer_owner *owner,
                           uint32_t view_width,
                           uint32_t view_height,
                           struct comp_d3d12_renderer **out_renderer);

// Releases everything (the atlas only when owned), clears the pointer. Null
// does nothing.
void
comp_d3d12_renderer_destroy(struct comp_d3d12_renderer **holder);

// New per-view size: sides raised to 64; the atlas is reallocated only when
// it no longer covers the grid (it never shrinks; an external atlas is never
// reallocated). KVB_ERROR_DEVICE_CREATION_FAILED for null, KVB_ERROR_D3D
// when the new atlas cannot be made (the renderer is then without one).
kvb_result
comp_d3d12_renderer_resize(struct comp_d3d12_renderer *r, uint32_t view_width, uint32_t view_height);

// New tile grid; the view size is rescaled so the atlas keeps its size,
// unless the view size is locked (legacy session).
void
comp_d3d12_renderer_set_tile_layout(struct comp_d3d12_renderer *r, uint32_t columns, uint32_t rows);

void
comp_d3d12_renderer_get_tile_layout(const struct comp_d3d12_renderer *r, uint32_t *out_columns, uint32_t *out_rows);

void
comp_d3d12_renderer_get_view_size(const struct comp_d3d12_renderer *r, uint32_t *out_width, uint32_t *out_height);

// Allocated atlas size (the atlas only grows).
void
comp_d3d12_renderer_get_atlas_size(const struct comp_d3d12_renderer *r, uint32_t *out_width, uint32_t *out_height);

// Locks the view size (legacy sessions). Null does nothing.
void
comp_d3d12_renderer_set_legacy(struct comp_d3d12_renderer *r, bool legacy);

// The frame's layout from the accumulated layers.
void
comp_d3d12_renderer_get_layout(const struct comp_d3d12_renderer *r,
                               const struct comp_layer_accum *layers,
                               struct comp_native_layout *out_layout);

// Makes a borrowed resource the atlas (no reference taken; it rests in
// COMMON between frames). KVB_ERROR_D3D12 for a null renderer or resource
// or a zero size.
kvb_result
comp_d3d12_renderer_set_external_atlas(struct comp_d3d12_renderer *r,
                                       struct ID3D12Resource *resource,
                                       uint32_t width,
                                       uint32_t height);

// The atlas resource; it rests in PIXEL_SHADER_RESOURCE (COMMON when
// external) between frames. (It is the record's leading member, which
// comp_d3d12_renderer_get_atlas of comp_native_stubs.h reads.)
struct ID3D12Resource *
comp_d3d12_renderer_atlas(const struct comp_d3d12_renderer *r);

// Logs the device-removed breadcrumbs and the page-fault address; every line
// starts with label. Never fails: each missing piece logs why.
void
comp_d3d12_log_dred_state(struct ID3D12Device *device, const char *label);

// Records the projection pass: clears the atlas (or the compose target) and
// composes the projection, zone-3D, quad and equirect2 layers view by view.
// The atlas stays a render target for the window-space pass.
// KVB_ERROR_IPC_FAILURE for a null list or frame.
kvb_result
comp_d3d12_renderer_draw_projection_pass(struct comp_d3d12_renderer *r,
                                         struct ID3D12GraphicsCommandList *list,
                                         const struct comp_layer_accum *layers,
                                         const kvb_eye_positions *eyes,
                                         uint32_t target_width,
                                         uint32_t target_height,
                                         const kvb_dp_window_metrics *metrics,
                                         const struct comp_native_layout *layout);

// Records the window-space layers of every view and returns the atlas to its
// resting state. KVB_ERROR_IPC_FAILURE for a null list or frame.
kvb_result
comp_d3d12_renderer_draw_window_space_pass(struct comp_d3d12_renderer *r,
                                           struct ID3D12GraphicsCommandList *list,
                                           const struct comp_layer_accum *layers,
                                           uint32_t target_width,
                                           uint32_t target_height,
                                           const struct comp_native_layout *layout);

/*
 * Local-2D content: recorded on the caller's list with the renderer's own
 * small descriptor heap, which every recording reuses from its start (the
 * caller waits for one recording before the next).
 */

struct comp_layer;

// Starts a Local-2D recording on list.
void
comp_d3d12_renderer_local2d_begin(struct comp_d3d12_renderer *r, struct ID3D12GraphicsCommandList *list);

// Draws a Local-2D layer's image into the R8G8B8A8_UNORM render target
// behind rtv (width x height, resting in RENDER_TARGET): its window
// rectangle clipped to the target, the source rectangle reduced in
// proportion, flipped vertically for flip_y layers, blended premultiplied
// (straight for unpremultiplied-alpha layers). KVB_ERROR_D3D12 when the
// layer has no image or the heap is full; nothing drawn for a rectangle
// wholly outside.
kvb_result
comp_d3d12_renderer_flatten_local_2d(struct comp_d3d12_renderer *r,
                                     struct ID3D12GraphicsCommandList *list,
                                     uint64_t rtv,
                                     const struct comp_layer *layer,
                                     uint32_t width,
                                     uint32_t height);

// The Local-2D composite into the target behind rtv (format 28 or 87,
// resting in RENDER_TARGET) over region: the Local-2D content, mask and
// woven copy (canvas-sized, resting in PIXEL_SHADER_RESOURCE) combined by
// mode (0 explicit mask, 1 implicit, 2 zones) and opaque. 0 on success;
// -1 for a missing argument, an empty region or another format.
int
comp_d3d12_renderer_composite(struct comp_d3d12_renderer *r,
                              struct ID3D12GraphicsCommandList *list,
                              uint64_t rtv,
                              uint32_t target_format,
                              struct ID3D12Resource *local2d,
                              struct ID3D12Resource *mask,
                              struct ID3D12Resource *woven,
                              uint32_t canvas_width,
                              uint32_t canvas_height,
                              const kvb_rect *region,
                              uint32_t mode,
                              bool opaque);

KVB_EXTERN_C_END

// The D3D11 compositor's layer renderer: the view atlas (one tile per view)
// with its depth buffer, the private compose target whose view is _SRGB, the
// shaders compiled once at creation, and the passes that draw a frame's
// layers into the atlas for the display processor to weave.
//
// Not locked: the compositor serialises every call that draws into, reads
// or reallocates the atlas, on the compositor's immediate context.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_display_processor.h"

#include "comp_native_logic.h"

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11ShaderResourceView;
struct ID3D11RenderTargetView;
struct ID3D11Texture2D;
struct comp_layer_accum;
struct comp_d3d11_renderer;

// How the renderer reads a layer's swapchain images. Every operation takes a
// swapchain the compositor created; the renderer never keeps the views.
struct comp_d3d11_image_ops
{
	// The plain (UNORM-viewed) image view; null when the index is not below
	// the image count or the view could not be made.
	struct ID3D11ShaderResourceView *(*get_srv)(kvb_swapchain *xsc, uint32_t index);
	// The format-honest view (_SRGB for sRGB swapchains), else the plain one.
	struct ID3D11ShaderResourceView *(*get_sample_srv)(kvb_swapchain *xsc, uint32_t index);
	// True for _SRGB swapchain formats.
	bool (*is_srgb)(kvb_swapchain *xsc);
	// Array size, 1 for plain 2D images.
	uint32_t (*get_array_size)(kvb_swapchain *xsc);
};

// What the renderer uses of its compositor, fixed for the compositor's life.
struct comp_d3d11_renderer_owner
{
	kvb_device *head;                     // the active rendering mode gives the tile grid; may be null
	struct ID3D11Device *device;          // the compositor's device (one reference taken)
	struct ID3D11DeviceContext *context;  // its immediate context, multithread-protected by the owner
	const struct comp_d3d11_image_ops *images; // the swapchains' accessors; not null
	bool transparent_background;          // frames clear the atlas with alpha 0
};

/*
 *
 * Resources, atlas and shaders.
 *
 */

// Compiles every shader and creates the atlas (view_width x columns wide,
// max(view_height x rows, target_height) high), its depth buffer and the
// fixed states. With shared set the atlas is NT-shareable and carries a
// handle when the platform gives one. KVB_SUCCESS, or the failing step's
// result with nothing left behind.
kvb_result
comp_d3d11_renderer_create(const struct comp_d3d11_renderer_owner *owner,
                           uint32_t view_width,
                           uint32_t view_height,
                           uint32_t target_height,
                           bool shared,
                           struct comp_d3d11_renderer **out_renderer);

// Releases everything, closes the NT handle and clears *holder; a null
// holder or renderer does nothing.
void
comp_d3d11_renderer_destroy(struct comp_d3d11_renderer **holder);

// A new view size (each at least 64) and target height. Reallocates only when
// the atlas no longer fits; the atlas never shrinks, and every reallocation
// raises the generation and replaces the NT handle.
// KVB_ERROR_DEVICE_CREATION_FAILED for a null renderer, KVB_ERROR_D3D when a
// reallocation step fails (the next resize then reallocates everything).
kvb_result
comp_d3d11_renderer_resize(struct comp_d3d11_renderer *r,
                           uint32_t view_width,
                           uint32_t view_height,
                           uint32_t target_height);

// A new tile grid. Without the legacy flag the view size changes so that the
// tile area keeps its size; the owner follows with a resize.
void
comp_d3d11_renderer_set_tile_layout(struct comp_d3d11_renderer *r, uint32_t columns, uint32_t rows);

// Legacy sessions keep their view size when the tile grid changes. A null
// renderer is ignored.
void
comp_d3d11_renderer_set_legacy(struct comp_d3d11_renderer *r, bool legacy);

void
comp_d3d11_renderer_get_view_size(const struct comp_d3d11_renderer *r, uint32_t *out_width, uint32_t *out_height);

// The tile grid in use.
void
comp_d3d11_renderer_get_tiles(const struct comp_d3d11_renderer *r, uint32_t *out_columns, uint32_t *out_rows);

// The allocated atlas texture size (at least the area in use).
void
comp_d3d11_renderer_get_atlas_size(const struct comp_d3d11_renderer *r, uint32_t *out_width, uint32_t *out_height);

// Height of the atlas area in use: max(view height x rows, target height).
uint32_t
comp_d3d11_renderer_get_texture_height(const struct comp_d3d11_renderer *r);

// The atlas texture (R8G8B8A8_UNORM) and its shader-resource view, which the
// display processor weaves from. Owned by the renderer.
struct ID3D11Texture2D *
comp_d3d11_renderer_get_atlas(const struct comp_d3d11_renderer *r);

struct ID3D11ShaderResourceView *
comp_d3d11_renderer_get_atlas_srv(const struct comp_d3d11_renderer *r);

// Raised by every (re)allocation and share-handle refresh; 0 for null.
uint64_t
comp_d3d11_renderer_get_atlas_generation(const struct comp_d3d11_renderer *r);

// The atlas's NT handle, or null (no shared flag, or the platform refused).
// A new generation means a new handle. The renderer keeps ownership.
void *
comp_d3d11_renderer_get_atlas_shared_handle(const struct comp_d3d11_renderer *r);

// The frame's view layout: the tile count, lowered to the view count of the
// first projection or zone-3D layer, at most 8.
void
comp_d3d11_renderer_get_layout(const struct comp_d3d11_renderer *r,
                               const struct comp_layer_accum *layers,
                               struct comp_native_layout *out_layout);

// Sets the viewport of tile view_index on the immediate context (the mono
// layout: the whole used area, clipped to the target).
void
comp_d3d11_renderer_set_view_viewport(struct comp_d3d11_renderer *r,
                                      uint32_t view_index,
                                      const struct comp_native_layout *layout,
                                      uint32_t target_width,
                                      uint32_t target_height);

/*
 *
 * Drawing into the atlas.
 *
 */

// Clears the atlas and draws the projection, quad, equirect2 and zone-3D
// layers of the frame tile by tile (composing in the private _SRGB target and
// copying it into the atlas unless the frame is one sRGB projection layer).
// eyes and metrics may be null. Missing swapchains or views skip their layer.
// Always KVB_SUCCESS.
kvb_result
comp_d3d11_renderer_draw_projection_pass(struct comp_d3d11_renderer *r,
                                         const struct comp_layer_accum *layers,
                                         const kvb_eye_positions *eyes,
                                         uint32_t target_width,
                                         uint32_t target_height,
                                         const kvb_dp_window_metrics *metrics,
                                         const struct comp_native_layout *layout);

// Draws the window-space layers into every tile; run directly after the
// projection pass, whose states it keeps. Always KVB_SUCCESS.
kvb_result
comp_d3d11_renderer_draw_window_space_pass(struct comp_d3d11_renderer *r,
                                           const struct comp_layer_accum *layers,
                                           uint32_t target_width,
                                           uint32_t target_height,
                                           const struct comp_native_layout *layout);

// Draws src_rect (normalised; a negative height flips) of source into the
// pixel rectangle (x, y, width, height) of dest, straight-alpha or
// premultiplied blended. dest stays bound; the blend state is not restored.
// KVB_ERROR_DEVICE_CREATION_FAILED for a null argument or an empty size,
// KVB_ERROR_D3D when the constant buffer cannot be mapped.
kvb_result
comp_d3d11_renderer_flatten_local_2d(struct comp_d3d11_renderer *r,
                                     struct ID3D11RenderTargetView *dest,
                                     struct ID3D11ShaderResourceView *source,
                                     int32_t x,
                                     int32_t y,
                                     uint32_t width,
                                     uint32_t height,
                                     float src_x,
                                     float src_y,
                                     float src_width,
                                     float src_height,
                                     bool straight_alpha);

KVB_EXTERN_C_END

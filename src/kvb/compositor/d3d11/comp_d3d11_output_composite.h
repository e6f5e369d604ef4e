// The D3D11 output composite: combines the woven image with the
// application's flat 2D plane into the presentation target, choosing per
// pixel by a mask texture (3D zones), by a canvas rectangle, or by the 2D
// plane's premultiplied alpha. It also keeps a grow-only scratch texture into
// which a region-sized source is copied.
//
// Threads: the thread that owns the device context, under the caller's lock.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;
struct ID3D11ShaderResourceView;
struct comp_d3d11_outcomp;

enum comp_d3d11_outcomp_mode
{
	//! M x weave + (1 - M) x 2D.
	COMP_D3D11_OUTCOMP_MASK_LERP = 0,
	//! 2D + (1 - 2D alpha) x weave.
	COMP_D3D11_OUTCOMP_PREMUL_OVER = 1,
	//! 2D + (1 - 2D alpha) x (M x weave).
	COMP_D3D11_OUTCOMP_ZONES = 2,
};

// The device and context are not referenced. KVB_ERROR_DEVICE_CREATION_FAILED
// for a missing argument, KVB_ERROR_ALLOCATION, or KVB_ERROR_D3D; nothing is
// left on failure.
kvb_result
comp_d3d11_outcomp_create(struct ID3D11Device *device,
                          struct ID3D11DeviceContext *context,
                          struct comp_d3d11_outcomp **out_unit);

// Releases everything and clears *unit_ptr; null is fine.
void
comp_d3d11_outcomp_destroy(struct comp_d3d11_outcomp **unit_ptr);

// Draws into target (a render-target-capable texture of dst_width x
// dst_height). Without a mask the canvas rectangle keeps what the target
// holds and the 2D plane covers the rest; with a mask, weave is required and
// opaque keeps alpha at 1. -22 for missing arguments, KVB_ERROR_D3D.
kvb_result
comp_d3d11_outcomp_composite_2d_masked(struct comp_d3d11_outcomp *u,
                                       struct ID3D11Texture2D *target,
                                       struct ID3D11ShaderResourceView *twod,
                                       struct ID3D11ShaderResourceView *mask,
                                       struct ID3D11ShaderResourceView *weave,
                                       uint32_t dst_width,
                                       uint32_t dst_height,
                                       int32_t canvas_x,
                                       int32_t canvas_y,
                                       uint32_t canvas_width,
                                       uint32_t canvas_height,
                                       uint32_t mode,
                                       bool opaque);

// True when the scratch holds at least width x height in format (a DXGI
// format), growing it (never shrinking) when needed.
bool
comp_d3d11_outcomp_ensure_scratch(struct comp_d3d11_outcomp *u, uint32_t width, uint32_t height, uint32_t format);

// Copies the top-left width x height of source (clamped to the source and
// the scratch) into the scratch; its view, null when there is no scratch or
// the region is empty.
struct ID3D11ShaderResourceView *
comp_d3d11_outcomp_stage_source(struct comp_d3d11_outcomp *u,
                                struct ID3D11Texture2D *source,
                                uint32_t width,
                                uint32_t height);

// The scratch's size and how many times it grew (tests, diagnostics).
void
comp_d3d11_outcomp_get_scratch(struct comp_d3d11_outcomp *u,
                               uint32_t *out_width,
                               uint32_t *out_height,
                               uint32_t *out_format,
                               uint64_t *out_growths);

KVB_EXTERN_C_END

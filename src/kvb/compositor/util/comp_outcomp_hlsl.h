// The output composite's HLSL, one text for the D3D11 and D3D12 units: a
// full-screen triangle ("VSMain") and the pixel shader ("PSMain") that picks,
// per pixel, between the woven image and the 2D plane (mask lerp, premultiplied
// over, zones) or keeps a canvas rectangle of what the target holds.
//
// CompositeParams (b0, 64 bytes): dst_dims, canvas_origin, canvas_size
// (float2), use_rect_mask, composite_mode, opaque_present, _pad0 (uint),
// twod_uv_scale, weave_uv_scale (float2). t0 the 2D plane, t1 the mask, t2
// the weave, s0 a point sampler. The 2D plane and the weave are sampled at
// uv x their scale (their content sits in the top-left corner); the mask at
// uv.
#pragma once

#include "kvb_compiler.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

extern const char comp_outcomp_hlsl[];

// CompositeParams as the constant buffer (or 16 root constants) holds it.
struct comp_outcomp_params
{
	float dst_dims[2];
	float canvas_origin[2];
	float canvas_size[2];
	uint32_t use_rect_mask;
	uint32_t composite_mode;
	uint32_t opaque_present;
	uint32_t pad0;
	float twod_uv_scale[2];
	float weave_uv_scale[2];
	float pad1[2];
};
#ifdef __cplusplus
static_assert(sizeof(comp_outcomp_params) == 64, "CompositeParams is 64 bytes");
#else
_Static_assert(sizeof(struct comp_outcomp_params) == 64, "CompositeParams is 64 bytes");
#endif

KVB_EXTERN_C_END

// The D3D11 renderer's shaders: HLSL text held in the program, compiled once
// when the renderer is created.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <d3dcommon.h>

// The HLSL texts. Every layer shader reads LayerCB in b0, a texture in t0 and
// the sampler in s0, and draws four vertices as a strip numbered by the
// vertex id (no vertex buffer).
extern const char comp_d3d11_hlsl_projection_vs[];
extern const char comp_d3d11_hlsl_projection_ps[]; // also the quad pixel shader
extern const char comp_d3d11_hlsl_projection_array_ps[];
extern const char comp_d3d11_hlsl_quad_vs[];
extern const char comp_d3d11_hlsl_equirect2_vs[];
extern const char comp_d3d11_hlsl_equirect2_ps[]; // HVN_LAYERED "1": the array variant
extern const char comp_d3d11_hlsl_flatten_vs[];
extern const char comp_d3d11_hlsl_flatten_ps[];

// Compiles text (entry point, target such as "ps_5_0", optional macro list
// ending in a null entry) into *out_blob. On failure logs the compiler's
// message when it gave one and returns KVB_ERROR_D3D.
kvb_result
comp_d3d11_compile_shader(const char *text,
                          const char *entry,
                          const char *target,
                          ID3DBlob **out_blob,
                          const D3D_SHADER_MACRO *macros);

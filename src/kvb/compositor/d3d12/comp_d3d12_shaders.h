// The D3D12 renderer's shaders: HLSL text held in the program, compiled once
// when the renderer is created. The layer shaders that read LayerCB are the
// D3D11 renderer's (comp_d3d11_shaders.h): the constants arrive as root
// constants in the same b0 layout.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <d3dcommon.h>

// Blit of a source rectangle over the viewport: BlitCB (b0, src_rect), the
// texture in t0, the sampler in s0; four vertices as a strip.
extern const char comp_d3d12_hlsl_blit_vs[];
extern const char comp_d3d12_hlsl_blit_ps[];
// The window-space quad: LayerCB's mvp places the unit square, texture top
// row at the top. Entry "main".
extern const char comp_d3d12_hlsl_quad_vs[];

// The Local-2D composite over the woven image: LocalCB (b0: canvas size,
// mode, opaque), the Local-2D content in t0, the mask in t1, the woven copy
// in t2 (all sampled at the target pixel over the canvas size). Entries
// "VSMain" and "PSMain"; three vertices cover the viewport.
extern const char comp_d3d12_hlsl_local2d_composite[];

// Compiles text (entry point, target such as "ps_5_0", optional macro list
// ending in a null entry) into *out_blob. On failure logs the compiler's
// message when it gave one and returns KVB_ERROR_D3D.
kvb_result
comp_d3d12_compile_shader(const char *text,
                          const char *entry,
                          const char *target,
                          ID3DBlob **out_blob,
                          const D3D_SHADER_MACRO *macros);

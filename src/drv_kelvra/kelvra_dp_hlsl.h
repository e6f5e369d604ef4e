// The HLSL of the Direct3D display processors' passes (flat blit, chroma
// key, compose under the desktop, alpha gate) and their constant layouts,
// shared by the D3D11 and D3D12 processors: one text, compiled at run time
// by each. C++ only, inside the plug-in.
#pragma once

#include <cstdint>

namespace kelvra_hlsl {

/*
 *
 * Shaders. All passes draw the blit vertex shader: four vertices of a
 * triangle strip covering the viewport with uv 0..1.
 *
 */

inline constexpr char k_blit_vs[] = R"(
struct vs_out { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
vs_out main(uint id : SV_VertexID)
{
	vs_out o;
	float2 uv = float2((float)(id & 1u), (float)(id >> 1u));
	o.uv = uv;
	o.pos = float4(uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
	return o;
}
)";

inline constexpr char k_blit_ps[] = R"(
cbuffer blit_params : register(b0) { float u_scale; float v_scale; float pad0; float pad1; };
Texture2D atlas : register(t0);
SamplerState samp : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
	return atlas.Sample(samp, float2(uv.x * u_scale, uv.y * v_scale));
}
)";

inline constexpr char k_ck_fill_ps[] = R"(
cbuffer key_params : register(b0) { float3 chroma_rgb; float pad0; };
Texture2D src : register(t0);
SamplerState samp : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
	float4 c = src.Sample(samp, uv);
	return float4(lerp(chroma_rgb, c.rgb, c.a), 1.0);
}
)";

inline constexpr char k_ck_strip_ps[] = R"(
cbuffer key_params : register(b0) { float3 chroma_rgb; float pad0; };
Texture2D src : register(t0);
SamplerState samp : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
	float3 c = src.Sample(samp, uv).rgb;
	float3 d = abs(c - chroma_rgb);
	float m = max(d.x, max(d.y, d.z));
	float a = 1.0 - (float)(m < (1.0 / 512.0));
	return float4(c * a, a);
}
)";

inline constexpr char k_compose_ps[] = R"(
cbuffer compose_params : register(b0)
{
	float2 bg_uv_origin;
	float2 bg_uv_extent;
	uint2 tile_count;
	uint has_backdrop;
	uint pad0;
	float3 chroma_rgb;
	float pad1;
};
Texture2D atlas : register(t0);
Texture2D desktop : register(t1);
Texture2D backdrop : register(t2);
SamplerState samp : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
	float4 a = atlas.Sample(samp, uv);
	float2 tile_local = frac(uv * float2(tile_count));
	float3 b = desktop.SampleLevel(samp, bg_uv_origin + tile_local * bg_uv_extent, 0).rgb;
	if (has_backdrop != 0u) {
		float4 bd = backdrop.Sample(samp, tile_local);
		b = bd.rgb + (1.0 - bd.a) * b;
	}
	return float4(lerp(b, a.rgb, a.a), 1.0);
}
)";

// A bilinear sample at a texel centre can pick up 1/256 of the neighbour:
// when the tiles have exactly the canvas size the atlas is read by integer
// texel, so a transparent column beside an opaque one stays transparent.
inline constexpr char k_gate_ps[] = R"(
cbuffer gate_params : register(b0)
{
	uint2 tile_count;
	uint has_backdrop;
	uint flatten;
	float2 canvas_uv_origin;
	float2 canvas_uv_extent;
	float2 bg_uv_origin;
	float2 bg_uv_extent;
	float2 canvas_px;
	float2 pad0;
};
Texture2D backbuffer : register(t0);
Texture2D atlas : register(t1);
Texture2D backdrop : register(t2);
Texture2D desktop : register(t3);
SamplerState samp : register(s0);
float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target
{
	uint aw, ah;
	atlas.GetDimensions(aw, ah);
	float2 tiles = float2(tile_count);
	float2 tile_px = float2((float)aw, (float)ah) / tiles;
	float2 diff = abs(tile_px - canvas_px);
	bool exact = diff.x < 0.5 && diff.y < 0.5;
	float alpha_sum = 0.0;
	for (uint ty = 0u; ty < tile_count.y; ty++) {
		for (uint tx = 0u; tx < tile_count.x; tx++) {
			float2 cell = float2((float)tx, (float)ty);
			float alpha;
			if (exact) {
				int2 p = int2(cell * tile_px + uv * canvas_px);
				alpha = atlas.Load(int3(p, 0)).a;
			} else {
				alpha = atlas.SampleLevel(samp, (cell + uv) / tiles, 0).a;
			}
			alpha_sum += alpha;
		}
	}
	float2 bb_uv = canvas_uv_origin + uv * canvas_uv_extent;
	if (alpha_sum > 0.0) {
		return float4(backbuffer.SampleLevel(samp, bb_uv, 0).rgb, 1.0);
	}
	float3 desk = desktop.SampleLevel(samp, bg_uv_origin + bb_uv * bg_uv_extent, 0).rgb;
	if (has_backdrop != 0u) {
		float4 bd = backdrop.Sample(samp, bb_uv);
		if (flatten != 0u) {
			return float4(bd.rgb + (1.0 - bd.a) * desk, 1.0);
		}
		return bd;
	}
	if (flatten != 0u) {
		return float4(desk, 1.0);
	}
	return float4(0.0, 0.0, 0.0, 0.0);
}
)";

struct blit_constants
{
	float u_scale, v_scale, pad0, pad1;
};
static_assert(sizeof(blit_constants) == 16, "blit constants");

struct key_constants
{
	float r, g, b, pad;
};
static_assert(sizeof(key_constants) == 16, "chroma-key constants");

struct compose_constants
{
	float bg_uv_origin[2];
	float bg_uv_extent[2];
	uint32_t tile_count[2];
	uint32_t has_backdrop;
	uint32_t pad0;
	float chroma_rgb[3];
	float pad1;
};
static_assert(sizeof(compose_constants) == 48, "compose constants");

struct gate_constants
{
	uint32_t tile_count[2];
	uint32_t has_backdrop;
	uint32_t flatten;
	float canvas_uv_origin[2];
	float canvas_uv_extent[2];
	float bg_uv_origin[2];
	float bg_uv_extent[2];
	float canvas_px[2];
	float pad[2];
};
static_assert(sizeof(gate_constants) == 64, "gate constants");

} // namespace kelvra_hlsl

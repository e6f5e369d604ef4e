// The D3D12 renderer's own HLSL (see comp_d3d12_shaders.h). Kept within what
// the test platform's compiler takes; every compile is checked.
#include "comp_d3d12_shaders.h"

#include "d3d_hlsl.h"

// Vertex v of the strip: uv = (v & 1, v >> 1); the top row of the source
// rectangle lands at the top of the viewport.
const char comp_d3d12_hlsl_blit_vs[] = R"(
cbuffer BlitCB : register(b0)
{
	float4 src_rect;
};
struct VSOut
{
	float4 pos : SV_Position;
	float2 uv : TEXCOORD0;
};
VSOut main(uint id : SV_VertexID)
{
	float2 uv = float2((float)(id & 1), (float)(id >> 1));
	VSOut o;
	o.pos = float4(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0);
	o.uv = uv * src_rect.zw + src_rect.xy;
	return o;
}
)";

const char comp_d3d12_hlsl_blit_ps[] = R"(
Texture2D tex : register(t0);
SamplerState samp : register(s0);
struct VSOut
{
	float4 pos : SV_Position;
	float2 uv : TEXCOORD0;
};
float4 main(VSOut i) : SV_Target
{
	return tex.Sample(samp, i.uv);
}
)";

const char comp_d3d12_hlsl_quad_vs[] = R"(
cbuffer LayerCB : register(b0)
{
	float4x4 mvp;
	float4 post_transform;
	float4 color_scale;
	float4 color_bias;
	float4 array_params;
};
struct VSOut
{
	float4 pos : SV_Position;
	float2 uv : TEXCOORD0;
};
VSOut main(uint id : SV_VertexID)
{
	uint k = id % 4;
	float2 in_uv = float2((float)(k >> 1), (float)(k & 1));
	VSOut o;
	o.pos = mul(mvp, float4(in_uv - 0.5, 0.0, 1.0));
	o.uv = in_uv * post_transform.zw + post_transform.xy;
	return o;
}
)";

kvb_result
comp_d3d12_compile_shader(
    const char *text, const char *entry, const char *target, ID3DBlob **out_blob, const D3D_SHADER_MACRO *macros)
{
	const d3d_hlsl_source src = {text, 0, nullptr, macros, entry, target};
	const HRESULT hr = d3d_hlsl_compile(&src, "D3D12 renderer: shader compile error: ", D3D_HLSL_LOG_ON_FAILURE, out_blob);
	return SUCCEEDED(hr) ? KVB_SUCCESS : KVB_ERROR_D3D;
}

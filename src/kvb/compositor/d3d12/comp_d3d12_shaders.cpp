// The D3D12 renderer's own HLSL (see comp_d3d12_shaders.h). Kept within what
// the test platform's compiler takes; every compile is checked.
#include "comp_d3d12_shaders.h"

#include "d3d_hlsl.h"

// Vertex v of the strip: uv = (v & 1, v >> 1); the top row of the source
// rectangle lands at the top of the viewport (a negative height samples it
// upside down). The pixel is sample x color_scale + color_bias.
const char comp_d3d12_hlsl_blit_vs[] = R"(
cbuffer BlitCB : register(b0)
{
	float4 src_rect;
	float4 color_scale;
	float4 color_bias;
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
cbuffer BlitCB : register(b0)
{
	float4 src_rect;
	float4 color_scale;
	float4 color_bias;
};
Texture2D tex : register(t0);
SamplerState samp : register(s0);
struct VSOut
{
	float4 pos : SV_Position;
	float2 uv : TEXCOORD0;
};
float4 main(VSOut i) : SV_Target
{
	return tex.Sample(samp, i.uv) * color_scale + color_bias;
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

// Modes: 0 the mask chooses between weave (1) and 2D (0); 1 the 2D content
// lies premultiplied over the weave; 2 as 1 over the weave masked to its
// zones. Opaque presents keep alpha at 1 and lay the 2D over the weave.
const char comp_d3d12_hlsl_local2d_composite[] = R"(
cbuffer LocalCB : register(b0)
{
	float2 canvas_dims;
	uint composite_mode;
	uint opaque_present;
};
Texture2D twod_tex : register(t0);
Texture2D mask_tex : register(t1);
Texture2D weave_tex : register(t2);
SamplerState samp : register(s0);
struct VSOut
{
	float4 pos : SV_Position;
};
VSOut VSMain(uint id : SV_VertexID)
{
	float2 uv = float2((float)((id << 1) & 2), (float)(id & 2));
	VSOut o;
	o.pos = float4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, 0.0, 1.0);
	return o;
}
float4 PSMain(VSOut i) : SV_Target
{
	float2 uv = i.pos.xy / canvas_dims;
	float4 twod = twod_tex.Sample(samp, uv);
	float4 weave = weave_tex.Sample(samp, uv);
	float m = saturate(mask_tex.Sample(samp, uv).r);
	if (opaque_present != 0) {
		float3 over = twod.rgb + (1.0 - twod.a) * weave.rgb;
		if (composite_mode == 0) {
			return float4(m * weave.rgb + (1.0 - m) * over, 1.0);
		}
		return float4(over, 1.0);
	}
	if (composite_mode == 1) {
		return twod + (1.0 - twod.a) * weave;
	}
	if (composite_mode == 2) {
		return twod + (1.0 - twod.a) * (m * weave);
	}
	return m * weave + (1.0 - m) * twod;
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

// The renderer's HLSL. Kept within what the test platform's compiler takes
// (no bit intrinsics, no structured buffers); every compile is checked.
#include "comp_d3d11_shaders.h"

#include "d3d_hlsl.h"
#include "util/u_logging.h"

// The projection, quad and window-space constant buffer (128 bytes).
#define LAYER_CB_HLSL                                                                                                  \
	"cbuffer LayerCB : register(b0)\n"                                                                                 \
	"{\n"                                                                                                              \
	"	float4x4 mvp;\n"                                                                                                \
	"	float4 post_transform;\n"                                                                                       \
	"	float4 color_scale;\n"                                                                                          \
	"	float4 color_bias;\n"                                                                                           \
	"	float4 array_params;\n"                                                                                         \
	"};\n"

// The equirect2 constant buffer (160 bytes).
#define EQUIRECT_CB_HLSL                                                                                               \
	"cbuffer LayerCB : register(b0)\n"                                                                                 \
	"{\n"                                                                                                              \
	"	float4x4 mv_inverse;\n"                                                                                         \
	"	float4 post_transform;\n"                                                                                       \
	"	float4 color_scale;\n"                                                                                          \
	"	float4 color_bias;\n"                                                                                           \
	"	float4 to_tangent;\n"                                                                                           \
	"	float radius;\n"                                                                                                \
	"	float central_horizontal_angle;\n"                                                                              \
	"	float upper_vertical_angle;\n"                                                                                  \
	"	float lower_vertical_angle;\n"                                                                                  \
	"	float4 array_params;\n"                                                                                         \
	"};\n"

// Shared by the projection, quad and flatten shaders: each vertex shader writes this struct and
// the pixel shader paired with it reads it as its input. The members and semantics must therefore
// stay the same on both sides. pos is the clip-space position and uv the texture coordinate
// interpolated across the strip. The equirect2 pair uses its own struct instead.
#define VS_OUT_HLSL                                                                                                    \
	"struct VSOut\n"                                                                                                   \
	"{\n"                                                                                                              \
	"	float4 pos : SV_Position;\n"                                                                                    \
	"	float2 uv : TEXCOORD0;\n"                                                                                       \
	"};\n"

// Vertices 0..3 at (-1,-1), (-1,1), (1,-1), (1,1); texture top row at the top.
const char comp_d3d11_hlsl_projection_vs[] = LAYER_CB_HLSL VS_OUT_HLSL
    "VSOut VSMain(uint id : SV_VertexID)\n"
    "{\n"
    "	float2 c = float2((float)((id >> 1) & 1), (float)(id & 1));\n"
    "	VSOut o;\n"
    "	o.pos = mul(mvp, float4(c.x * 2.0 - 1.0, c.y * 2.0 - 1.0, 0.0, 1.0));\n"
    "	o.uv = float2(c.x, 1.0 - c.y) * post_transform.zw + post_transform.xy;\n"
    "	return o;\n"
    "}\n";

// Samples the texture at the interpolated uv, then applies color_scale and color_bias per channel.
// A scale of (1,1,1,1) with a zero bias passes the texel through unchanged. The shader repeats the
// LayerCB declaration so it reads color_scale and color_bias at the same offsets as the vertex
// shader bound with it.
const char comp_d3d11_hlsl_projection_ps[] = LAYER_CB_HLSL VS_OUT_HLSL
    "Texture2D tex : register(t0);\n"
    "SamplerState samp : register(s0);\n"
    "float4 PSMain(VSOut i) : SV_Target\n"
    "{\n"
    "	return tex.Sample(samp, i.uv) * color_scale + color_bias;\n"
    "}\n";

// Works like the plain pixel shader, except that the third sample coordinate picks the array slice
// from array_params.x. Direct3D rounds that value to the nearest slice and clamps it to the array,
// so 1.0 reads slice 1 and a value past the last slice reads the last one.
const char comp_d3d11_hlsl_projection_array_ps[] = LAYER_CB_HLSL VS_OUT_HLSL
    "Texture2DArray tex : register(t0);\n"
    "SamplerState samp : register(s0);\n"
    "float4 PSMain(VSOut i) : SV_Target\n"
    "{\n"
    "	return tex.Sample(samp, float3(i.uv, array_params.x)) * color_scale + color_bias;\n"
    "}\n";

// The unit quad centred on the origin, texture top row at +y, placed by mvp.
const char comp_d3d11_hlsl_quad_vs[] = LAYER_CB_HLSL VS_OUT_HLSL
    "VSOut VSMain(uint id : SV_VertexID)\n"
    "{\n"
    "	uint k = id % 4;\n"
    "	float2 c = float2((float)((k >> 1) & 1), (float)(k & 1));\n"
    "	VSOut o;\n"
    "	o.pos = mul(mvp, float4(c.x - 0.5, 0.5 - c.y, 0.0, 1.0));\n"
    "	o.uv = c * post_transform.zw + post_transform.xy;\n"
    "	return o;\n"
    "}\n";

// The whole tile; each corner carries the camera position and its ray in the
// layer's space. to_tangent holds (tan left, tan up, tan right - tan left,
// tan down - tan up), so the top row looks along the upper edge of the view.
const char comp_d3d11_hlsl_equirect2_vs[] = EQUIRECT_CB_HLSL
    "struct EqOut\n"
    "{\n"
    "	float4 pos : SV_Position;\n"
    "	float3 camera : TEXCOORD0;\n"
    "	float3 ray : TEXCOORD1;\n"
    "};\n"
    "EqOut VSMain(uint id : SV_VertexID)\n"
    "{\n"
    "	uint k = id % 4;\n"
    "	float2 c = float2((float)((k >> 1) & 1), (float)(k & 1));\n"
    "	float2 t = c * to_tangent.zw + to_tangent.xy;\n"
    "	EqOut o;\n"
    "	o.pos = float4(2.0 * c.x - 1.0, 1.0 - 2.0 * c.y, 0.0, 1.0);\n"
    "	o.camera = mul(mv_inverse, float4(0.0, 0.0, 0.0, 1.0)).xyz;\n"
    "	o.ray = mul((float3x3)mv_inverse, float3(t.x, t.y, -1.0));\n"
    "	return o;\n"
    "}\n";

// Longitude 0.5 looks along -z; latitude 0 is straight up. The image's top
// row lies at the upper vertical angle. Outside the layer's angular window
// nothing is written.
const char comp_d3d11_hlsl_equirect2_ps[] = EQUIRECT_CB_HLSL
    "#if HVN_LAYERED\n"
    "Texture2DArray tex : register(t0);\n"
    "#else\n"
    "Texture2D tex : register(t0);\n"
    "#endif\n"
    "SamplerState samp : register(s0);\n"
    "struct EqOut\n"
    "{\n"
    "	float4 pos : SV_Position;\n"
    "	float3 camera : TEXCOORD0;\n"
    "	float3 ray : TEXCOORD1;\n"
    "};\n"
    "float4 PSMain(EqOut i) : SV_Target\n"
    "{\n"
    "	const float PI = 3.14159265359;\n"
    "	float3 d = normalize(i.ray);\n"
    "	if (radius != 0.0) {\n"
    "		float b = dot(i.camera, d);\n"
    "		float q = dot(i.camera, i.camera) - radius * radius;\n"
    "		float disc = b * b - q;\n"
    "		if (disc < 0.0) {\n"
    "			discard;\n"
    "		}\n"
    "		float s = -b + sqrt(disc);\n"
    "		if (s < 0.0) {\n"
    "			discard;\n"
    "		}\n"
    "		d = normalize(i.camera + s * d);\n"
    "	}\n"
    "	float lon = atan2(d.x, -d.z) / (2.0 * PI) + 0.5;\n"
    "	float lat = acos(clamp(d.y, -1.0, 1.0)) / PI;\n"
    "	float half_lon = central_horizontal_angle / (2.0 * PI) * 0.5;\n"
    "	float2 lo = float2(0.5 - half_lon, 0.5 - upper_vertical_angle / PI);\n"
    "	float2 hi = float2(0.5 + half_lon, 0.5 - lower_vertical_angle / PI);\n"
    "	if (!(lon > lo.x && lon < hi.x && lat > lo.y && lat < hi.y)) {\n"
    "		discard;\n"
    "	}\n"
    "	float2 p = (float2(lon, lat) - lo) / (hi - lo);\n"
    "	float2 uv = p * post_transform.zw + post_transform.xy;\n"
    "#if HVN_LAYERED\n"
    "	float4 texel = tex.Sample(samp, float3(uv, array_params.x));\n"
    "#else\n"
    "	float4 texel = tex.Sample(samp, uv);\n"
    "#endif\n"
    "	return texel * color_scale + color_bias;\n"
    "}\n";

// One triangle over the viewport, coordinates from the top left.
const char comp_d3d11_hlsl_flatten_vs[] = VS_OUT_HLSL
    "VSOut VSMain(uint id : SV_VertexID)\n"
    "{\n"
    "	float2 uv = float2((float)((id >> 1) & 1) * 2.0, (float)(id & 1) * 2.0);\n"
    "	VSOut o;\n"
    "	o.pos = float4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, 0.0, 1.0);\n"
    "	o.uv = uv;\n"
    "	return o;\n"
    "}\n";

// src_rect is the source rectangle in texture coordinates, with its origin in xy and its size in
// zw. The flatten vertex shader's uv runs from 0 to 1 across the visible viewport, because the
// triangle's corners at uv 2 lie off screen, so the viewport maps onto that rectangle. For
// example, (0.5, 0, 0.5, 1) fills the viewport with the right half of the texture. The buffer in
// b0 is FlattenParams, not LayerCB, so only one float4 needs to be bound there.
const char comp_d3d11_hlsl_flatten_ps[] = VS_OUT_HLSL
    "cbuffer FlattenParams : register(b0)\n"
    "{\n"
    "	float4 src_rect;\n"
    "};\n"
    "Texture2D tex : register(t0);\n"
    "SamplerState samp : register(s0);\n"
    "float4 PSMain(VSOut i) : SV_Target\n"
    "{\n"
    "	return tex.Sample(samp, src_rect.xy + i.uv * src_rect.zw);\n"
    "}\n";

// Compiles one shader stage from the HLSL texts above and turns the helper's HRESULT into a
// kvb_result. Any failure becomes KVB_ERROR_D3D, so the caller never sees the particular HRESULT.
kvb_result
comp_d3d11_compile_shader(
    const char *text, const char *entry, const char *target, ID3DBlob **out_blob, const D3D_SHADER_MACRO *macros)
{
	// text, macros, entry and target pass through unchanged; the two members between text and
	// macros are left as zero and null.
	const d3d_hlsl_source src = {text, 0, nullptr, macros, entry, target};
	// The prefix starts the logged compiler message, and D3D_HLSL_LOG_ON_FAILURE asks for that
	// message only when compiling fails. Only FAILED decides the result, so any non-failing
	// HRESULT counts as success.
	if (FAILED(d3d_hlsl_compile(&src, "Shader compile error: ", D3D_HLSL_LOG_ON_FAILURE, out_blob))) {
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

// The service's layer and blit pipeline (comp_d3d11_service_shaders.h). The
// HLSL stays within what Wine 10's compiler accepts: every compile is checked
// and its message logged.
#include "comp_d3d11_service_shaders.h"

#include "d3d_hlsl.h"
#include "u_logging.h"

#include <atomic>
#include <string.h>

namespace {

// Every LayerCB opens with these 112 bytes: a 64-byte matrix and three float4s. The fields
// specific to each kind start at offset 112. The same svc_layer_cb bytes are uploaded for every
// kind, so those bytes are read as array_params by the quad, radius by the cylinder, and
// to_tangent by cube and equirect2. post_transform maps a 0..1 coordinate to uv as c * zw + xy,
// and each pixel shader returns sample * color_scale + color_bias.
#define LAYER_CB_COMMON                                                                                                \
	"  row_major float4x4 m;\n"                                                                                    \
	"  float4 post_transform;\n"                                                                                   \
	"  float4 color_scale;\n"                                                                                      \
	"  float4 color_bias;\n"

// The ids map as 0→(0,0), 1→(0,1), 2→(1,0) and 3→(1,1). Drawn as a four-vertex triangle strip,
// these make two triangles covering the unit square with no vertex buffer.
#define FULLSCREEN_CORNER                                                                                              \
	"float2 corner_of(uint id) { return float2((id >> 1) & 1, id & 1); }\n"

// Centres the unit square on the origin, spanning -0.5..0.5. The y axis is flipped so that c.y =
// 0, the top row of the texture, lands at +0.5. The layer's size and pose must therefore all come
// from m, which takes the point straight to clip space.
const char kQuadVs[] = "cbuffer LayerCB : register(b0) {\n" LAYER_CB_COMMON
                       "  float4 array_params;\n"
                       "};\n" FULLSCREEN_CORNER
                       "struct VSOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
                       "VSOut VSMain(uint id : SV_VertexID) {\n"
                       "  float2 c = corner_of(id);\n"
                       "  VSOut o;\n"
                       "  o.pos = mul(m, float4(c.x - 0.5, -(c.y - 0.5), 0.0, 1.0));\n"
                       "  o.uv = c * post_transform.zw + post_transform.xy;\n"
                       "  return o;\n"
                       "}\n";

const char kQuadPs[] = "cbuffer LayerCB : register(b0) {\n" LAYER_CB_COMMON
                       "  float4 array_params;\n"
                       "};\n"
                       "Texture2D tex : register(t0);\n"
                       "SamplerState smp : register(s0);\n"
                       "struct VSOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
                       "float4 PSMain(VSOut i) : SV_Target {\n"
                       "  return tex.Sample(smp, i.uv) * color_scale + color_bias;\n"
                       "}\n";

// Same as the plain quad shader, but it samples the slice whose index sits in array_params.x.
const char kQuadArrayPs[] = "cbuffer LayerCB : register(b0) {\n" LAYER_CB_COMMON
                            "  float4 array_params;\n"
                            "};\n"
                            "Texture2DArray tex : register(t0);\n"
                            "SamplerState smp : register(s0);\n"
                            "struct VSOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
                            "float4 PSMain(VSOut i) : SV_Target {\n"
                            "  return tex.Sample(smp, float3(i.uv, array_params.x)) * color_scale + color_bias;\n"
                            "}\n";

// After the 112 common bytes, radius, central_angle, aspect_ratio and pad0 fill one 16-byte
// register. This puts array_params at offset 128.
#define CYLINDER_CB                                                                                                    \
	"cbuffer LayerCB : register(b0) {\n" LAYER_CB_COMMON "  float radius;\n"                                       \
	"  float central_angle;\n"                                                                                     \
	"  float aspect_ratio;\n"                                                                                      \
	"  float pad0;\n"                                                                                              \
	"  float4 array_params;\n"                                                                                     \
	"};\n"

// Column id / 2 runs from 0 to 65 across the 132 vertices that svc_draw_layer_in issues, so u goes
// from 0 to 1 in 65 steps and v alternates between the bottom and top edges. Width is the arc
// length central_angle * radius, and height is width / aspect_ratio. For example, angle π/2 with
// radius 2 gives a width of π; at aspect 2 the height is π/2. The arc is centred on -z.
const char kCylinderVs[] = CYLINDER_CB "struct VSOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
                                       "VSOut VSMain(uint id : SV_VertexID) {\n"
                                       "  float u = (float)(id / 2) / 65.0;\n"
                                       "  float v = (float)(id % 2);\n"
                                       "  float angle = (u - 0.5) * central_angle;\n"
                                       "  float height = central_angle * radius / aspect_ratio;\n"
                                       "  float4 p = float4(sin(angle) * radius, height * (0.5 - v), "
                                       "-cos(angle) * radius, 1.0);\n"
                                       "  VSOut o;\n"
                                       "  o.pos = mul(m, p);\n"
                                       "  o.uv = float2(u, v) * post_transform.zw + post_transform.xy;\n"
                                       "  return o;\n"
                                       "}\n";

const char kCylinderPs[] = CYLINDER_CB "Texture2D tex : register(t0);\n"
                                       "SamplerState smp : register(s0);\n"
                                       "struct VSOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
                                       "float4 PSMain(VSOut i) : SV_Target {\n"
                                       "  return tex.Sample(smp, i.uv) * color_scale + color_bias;\n"
                                       "}\n";

// Array variant of the cylinder shader; the slice index comes from array_params.x.
const char kCylinderArrayPs[] = CYLINDER_CB "Texture2DArray tex : register(t0);\n"
                                            "SamplerState smp : register(s0);\n"
                                            "struct VSOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
                                            "float4 PSMain(VSOut i) : SV_Target {\n"
                                            "  return tex.Sample(smp, float3(i.uv, array_params.x)) * color_scale + "
                                            "color_bias;\n"
                                            "}\n";

// Cube and equirect2 draw a full-screen quad whose corners carry the view
// ray; the screen's y runs down as the ray's tangent y does.
#define RAY_VS                                                                                                         \
	FULLSCREEN_CORNER                                                                                              \
	"struct VSOut { float4 pos : SV_Position; float3 ray : TEXCOORD0; float3 cam : TEXCOORD1; };\n"                \
	"VSOut VSMain(uint id : SV_VertexID) {\n"                                                                      \
	"  float2 c = corner_of(id);\n"                                                                                \
	"  float2 t = c * to_tangent.zw + to_tangent.xy;\n"                                                            \
	"  VSOut o;\n"                                                                                                 \
	"  o.pos = float4(c.x * 2.0 - 1.0, 1.0 - 2.0 * c.y, 0.0, 1.0);\n"                                              \
	"  o.ray = mul((float3x3)m, float3(t.x, -t.y, -1.0));\n"                                                       \
	"  o.cam = mul(m, float4(0.0, 0.0, 0.0, 1.0)).xyz;\n"                                                          \
	"  return o;\n"                                                                                                \
	"}\n"

// to_tangent maps the unit corner to tangent-space coordinates as c * zw + xy. For example, xy =
// (-1,-1) and zw = (2,2) give t from -1 to 1, a 90° field of view.
#define CUBE_CB "cbuffer LayerCB : register(b0) {\n" LAYER_CB_COMMON "  float4 to_tangent;\n};\n"

// The screen position ignores m. c = (0,0) becomes NDC (-1,1), the top-left corner. The view ray
// (t.x, -t.y, -1) is rotated by the upper 3x3 of m. cam is m applied to the origin, which is m's
// fourth column.
const char kCubeVs[] = CUBE_CB RAY_VS;

// Only the ray direction matters here, so cam is passed along but unused.
const char kCubePs[] = CUBE_CB "TextureCube tex : register(t0);\n"
                               "SamplerState smp : register(s0);\n"
                               "struct VSOut { float4 pos : SV_Position; float3 ray : TEXCOORD0; float3 cam : "
                               "TEXCOORD1; };\n"
                               "float4 PSMain(VSOut i) : SV_Target {\n"
                               "  return tex.Sample(smp, normalize(i.ray)) * color_scale + color_bias;\n"
                               "}\n";

#define EQUIRECT_CB                                                                                                    \
	"cbuffer LayerCB : register(b0) {\n" LAYER_CB_COMMON "  float4 to_tangent;\n"                                 \
	"  float radius;\n"                                                                                            \
	"  float central_horizontal_angle;\n"                                                                          \
	"  float upper_vertical_angle;\n"                                                                              \
	"  float lower_vertical_angle;\n"                                                                              \
	"  float4 array_params;\n"                                                                                     \
	"};\n"

// Shares RAY_VS with the cube, so the pixel shader receives both the eye position and the ray.
const char kEquirectVs[] = EQUIRECT_CB RAY_VS;

// Discarding outside the band, never writing transparent black, keeps an
// opaque layer from erasing what lies beneath it there.
const char kEquirectPs[] =
    EQUIRECT_CB "#ifdef HVN_LAYERED\n"
                "Texture2DArray tex : register(t0);\n"
                "#else\n"
                "Texture2D tex : register(t0);\n"
                "#endif\n"
                "SamplerState smp : register(s0);\n"
                "struct VSOut { float4 pos : SV_Position; float3 ray : TEXCOORD0; float3 cam : TEXCOORD1; };\n"
                "float4 PSMain(VSOut i) : SV_Target {\n"
                "  const float PI = 3.14159265359;\n"
                "  float3 dir = normalize(i.ray);\n"
                "  if (radius != 0.0) {\n"
                "    float b = dot(i.cam, dir);\n"
                "    float c = dot(i.cam, i.cam) - radius * radius;\n"
                "    float disc = b * b - c;\n"
                "    if (disc < 0.0) discard;\n"
                "    float t = -b + sqrt(disc);\n"
                "    if (t < 0.0) discard;\n"
                "    dir = normalize(i.cam + t * dir);\n"
                "  }\n"
                "  float lon = atan2(dir.x, -dir.z) / (2.0 * PI) + 0.5;\n"
                "  float lat = acos(clamp(dir.y, -1.0, 1.0)) / PI;\n"
                "  float h = central_horizontal_angle / (2.0 * PI);\n"
                "  float2 lo = float2(0.5 - h * 0.5, lower_vertical_angle / PI + 0.5);\n"
                "  float2 hi = float2(0.5 + h * 0.5, upper_vertical_angle / PI + 0.5);\n"
                "  if (!(lon > lo.x && lon < hi.x && lat > lo.y && lat < hi.y)) discard;\n"
                "  float2 st = (float2(lon, lat) - lo) / (hi - lo);\n"
                "  st = st * post_transform.zw + post_transform.xy;\n"
                "#ifdef HVN_LAYERED\n"
                "  float4 s = tex.Sample(smp, float3(st, array_params.x));\n"
                "#else\n"
                "  float4 s = tex.Sample(smp, st);\n"
                "#endif\n"
                "  return s * color_scale + color_bias;\n"
                "}\n";

// In the blit pixel shader, convert_srgb selects a mode: above 3.5 is the rim glow, above 2.5 the
// halo, above 1.5 a solid colour taken from src_rect.rgb, and anything else samples the texture.
// edge is the distance to the nearest side measured in units of the quad's height. For a 200x100
// extent, aspect is 2 and q = (0.1, 0.5) gives edge min(0.2, 0.5) = 0.2. fade is 1 -
// chrome_alpha.x. The blur reuses glow_falloff and glow_extent as its radius.
#define BLIT_CB                                                                                                        \
	"cbuffer BlitCB : register(b0) {\n"                                                                            \
	"  float4 src_rect; float2 dst_offset; float2 src_size;\n"                                                     \
	"  float2 dst_size; float convert_srgb; float quad_mode;\n"                                                    \
	"  float2 dst_rect_wh; float corner_radius; float corner_aspect;\n"                                            \
	"  float4 quad_corners_01; float4 quad_corners_23; float4 quad_w;\n"                                           \
	"  float edge_feather; float glow_intensity; float glow_extent; float glow_falloff;\n"                         \
	"  float4 glow_color; float4 corner_depth_ndc; float4 chrome_alpha;\n"                                         \
	"  float4 hud_dst_rect; float4 hud_src_rect; float4 hud_flags;\n"                                              \
	"};\n"                                                                                                         \
	"cbuffer ColorCB : register(b1) { float g_linearize_output; float3 color_pad; };\n"                            \
	"struct BOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; float2 q : TEXCOORD1; };\n"

// Without quad mode, the quad covers dst_offset plus extent in pixels, with extent being
// dst_rect_wh when both sides are positive and src_rect.zw otherwise. In quad mode, corners[id]
// are pixel positions ordered like corner_of: 0 is q(0,0), 1 is q(0,1), 2 is q(1,0), 3 is q(1,1).
// The output is multiplied by w, clamped to at least 1e-4, so the divide gives the same NDC with
// perspective-correct interpolation. For dst_size 1920x1080, pixel (960,540) becomes NDC (0,0). q
// passes through so edges, corners and the HUD rectangle are measured on the unit square.
const char kBlitVs[] = BLIT_CB FULLSCREEN_CORNER
    "BOut VSMain(uint id : SV_VertexID) {\n"
    "  float2 c = corner_of(id);\n"
    "  float2 corners[4] = { quad_corners_01.xy, quad_corners_01.zw, quad_corners_23.xy, quad_corners_23.zw };\n"
    "  float ws[4] = { quad_w.x, quad_w.y, quad_w.z, quad_w.w };\n"
    "  float ds[4] = { corner_depth_ndc.x, corner_depth_ndc.y, corner_depth_ndc.z, corner_depth_ndc.w };\n"
    "  float2 extent = (dst_rect_wh.x > 0.0 && dst_rect_wh.y > 0.0) ? dst_rect_wh : src_rect.zw;\n"
    "  float2 p = dst_offset + c * extent;\n"
    "  float w = 1.0;\n"
    "  if (quad_mode > 0.5) { p = corners[id & 3]; w = max(ws[id & 3], 1e-4); }\n"
    "  float2 ndc = float2(p.x / dst_size.x * 2.0 - 1.0, 1.0 - p.y / dst_size.y * 2.0);\n"
    "  BOut o;\n"
    "  o.pos = float4(ndc * w, saturate(ds[id & 3]) * w, w);\n"
    "  o.uv = (src_rect.xy + c * src_rect.zw) / src_size;\n"
    "  o.q = c;\n"
    "  return o;\n"
    "}\n";

// The blit's pixel shader: rim glow, halo, solid colour, or the clamped
// sample with HUD composite and tints; rounded and feathered edges; fade.
const char kBlitPs[] =
    BLIT_CB "#ifdef HVN_BLIT_LAYERED\n"
            "Texture2DArray tex : register(t0);\n"
            "#else\n"
            "Texture2D tex : register(t0);\n"
            "#endif\n"
            "Texture2D hud : register(t1);\n"
            "SamplerState smp : register(s0);\n"
            "float3 to_linear(float3 c) {\n"
            "  float3 lo = c / 12.92;\n"
            "  float3 hi = pow(max((c + 0.055) / 1.055, 0.0), 2.4);\n"
            "  return lerp(lo, hi, step(0.04045, c));\n"
            "}\n"
            "float4 finish(float4 c) {\n"
            "#ifndef HVN_COMPOSE_PASSTHROUGH\n"
            "  if (g_linearize_output > 0.5) c.rgb = to_linear(c.rgb);\n"
            "#endif\n"
            "  return c;\n"
            "}\n"
            "float4 PSMain(BOut i) : SV_Target {\n"
            "  float2 q = i.q;\n"
            "  float2 ext = (dst_rect_wh.x > 0.0 && dst_rect_wh.y > 0.0) ? dst_rect_wh : src_rect.zw;\n"
            "  float aspect = ext.x / max(ext.y, 1.0);\n"
            "  float edge = min(min(q.x, 1.0 - q.x) * aspect, min(q.y, 1.0 - q.y));\n"
            "  float fade = 1.0 - saturate(chrome_alpha.x);\n"
            "  if (convert_srgb > 3.5) {\n"
            "    float g = glow_intensity * pow(saturate(1.0 - edge / max(glow_extent, 1e-4)), max(glow_falloff, "
            "1e-3));\n"
            "    return finish(float4(glow_color.rgb * g, g) * fade);\n"
            "  }\n"
            "  if (convert_srgb > 2.5) {\n"
            "    float g = glow_intensity * saturate(1.0 - edge / max(glow_extent, 1e-4));\n"
            "    return finish(float4(glow_color.rgb, 1.0) * g * fade);\n"
            "  }\n"
            "  float coverage = 1.0;\n"
            "  if (corner_radius != 0.0) {\n"
            "    float r = abs(corner_radius);\n"
            "    float2 p = float2(q.x * aspect, q.y);\n"
            "    bool top = corner_radius > 0.0;\n"
            "    bool tr_only = corner_aspect < 0.0;\n"
            "    float2 cc = float2(clamp(p.x, r, aspect - r), clamp(p.y, r, 1.0 - r));\n"
            "    bool in_corner = (top ? p.y < r : p.y > 1.0 - r) && (p.x < r || p.x > aspect - r);\n"
            "    if (tr_only) in_corner = p.y < r && p.x > aspect - r;\n"
            "    float feather = edge_feather > 0.0 ? edge_feather / r : 0.02;\n"
            "    if (in_corner) coverage = saturate((r - length(p - cc)) / max(feather * r, 1e-4));\n"
            "  }\n"
            "  if (edge_feather > 0.0) coverage *= saturate(edge / edge_feather);\n"
            "  if (convert_srgb > 1.5) return finish(float4(src_rect.rgb, coverage * fade));\n"
            "  float2 half_texel = 0.5 / src_size;\n"
            "  float2 a = src_rect.xy / src_size;\n"
            "  float2 b = (src_rect.xy + src_rect.zw) / src_size;\n"
            "  float2 lo = min(a, b) + half_texel;\n"
            "  float2 hi = max(a, b) - half_texel;\n"
            "  float2 uv = clamp(i.uv, lo, hi);\n"
            "#ifdef HVN_BLIT_LAYERED\n"
            "  float4 s = tex.Sample(smp, float3(uv, hud_flags.z));\n"
            "#else\n"
            "  float4 s = tex.Sample(smp, uv);\n"
            "#endif\n"
            "  if (hud_flags.x > 0.5 && q.x >= hud_dst_rect.x && q.y >= hud_dst_rect.y &&\n"
            "      q.x < hud_dst_rect.x + hud_dst_rect.z && q.y < hud_dst_rect.y + hud_dst_rect.w) {\n"
            "    float2 hq = (q - hud_dst_rect.xy) / hud_dst_rect.zw;\n"
            "    float4 h = hud.Sample(smp, hud_src_rect.xy + hq * hud_src_rect.zw);\n"
            "    s.rgb = hud_flags.y > 0.5 ? h.rgb + s.rgb * (1.0 - h.a) : lerp(s.rgb, h.rgb, h.a);\n"
            "  }\n"
            "  if (chrome_alpha.y > 0.5) {\n"
            "    s.rgb = glow_color.rgb;\n"
            "  } else if (edge_feather > 0.0 && glow_intensity > 0.0) {\n"
            "    s.rgb = lerp(glow_color.rgb, s.rgb, saturate(edge / edge_feather));\n"
            "  } else if (glow_intensity > 0.0) {\n"
            "    s.rgb *= lerp(float3(1.0, 1.0, 1.0), glow_color.rgb, saturate(glow_intensity));\n"
            "  }\n"
            "  return finish(float4(s.rgb, s.a * coverage * fade));\n"
            "}\n";

// Takes a 9x9 grid of samples with offsets from -radius to +radius in quarter steps, where radius
// = (glow_falloff, glow_extent) in uv units. Samples are clamped to the source rectangle. They are
// summed premultiplied and divided by 81, then rgb is divided by alpha again so transparent texels
// do not darken the result. A zero radius takes a single sample instead.
const char kBlurPs[] =
    BLIT_CB "Texture2D tex : register(t0);\n"
            "SamplerState smp : register(s0);\n"
            "float3 to_linear(float3 c) {\n"
            "  return lerp(c / 12.92, pow(max((c + 0.055) / 1.055, 0.0), 2.4), step(0.04045, c));\n"
            "}\n"
            "float4 PSMain(BOut i) : SV_Target {\n"
            "  float2 lo = src_rect.xy / src_size;\n"
            "  float2 hi = (src_rect.xy + src_rect.zw) / src_size;\n"
            "  float2 radius = float2(glow_falloff, glow_extent);\n"
            "  float4 acc = float4(0.0, 0.0, 0.0, 0.0);\n"
            "  if (radius.x == 0.0 && radius.y == 0.0) {\n"
            "    acc = tex.Sample(smp, i.uv);\n"
            "  } else {\n"
            "    for (int dy = -4; dy <= 4; dy++) {\n"
            "      for (int dx = -4; dx <= 4; dx++) {\n"
            "        float4 s = tex.Sample(smp, clamp(i.uv + float2(dx, dy) / 4.0 * radius, lo, hi));\n"
            "        acc += float4(s.rgb * s.a, s.a);\n"
            "      }\n"
            "    }\n"
            "    acc /= 81.0;\n"
            "    if (acc.a > 0.0) acc.rgb /= acc.a;\n"
            "  }\n"
            "  if (g_linearize_output > 0.5) acc.rgb = to_linear(acc.rgb);\n"
            "  return acc;\n"
            "}\n";

// Holds a replacement source for the layered blit pixel shader only. It stores the pointer, not
// the text, so the string must stay valid until svc_create_layer_shaders loads it.
std::atomic<const char *> g_layered_blit_override{nullptr};

// Each macro list ends with a null pair, as D3D compilation requires. HVN_LAYERED turns the
// equirect2 texture into a Texture2DArray.
const D3D_SHADER_MACRO kLayered[] = {{"HVN_LAYERED", "1"}, {nullptr, nullptr}};
const D3D_SHADER_MACRO kBlitLayered[] = {{"HVN_BLIT_LAYERED", "1"}, {nullptr, nullptr}};
// HVN_COMPOSE_PASSTHROUGH compiles out the linearize step in finish, so compose blits return the
// shaded colour as it is.
const D3D_SHADER_MACRO kCompose[] = {{"HVN_COMPOSE_PASSTHROUGH", "1"}, {nullptr, nullptr}};
// Both defines together give the array-sourced compose variant.
const D3D_SHADER_MACRO kLayeredCompose[] = {{"HVN_BLIT_LAYERED", "1"}, {"HVN_COMPOSE_PASSTHROUGH", "1"},
                                            {nullptr, nullptr}};

// Returns an empty reference on any failure, so callers only need a null check. The error text is
// logged under the given prefix.
com_ref<ID3DBlob>
compile(const char *text, const char *entry, const char *target, const D3D_SHADER_MACRO *macros)
{
	d3d_hlsl_source src = {};
	src.text = text;
	src.name = "comp_d3d11_service";
	src.macros = macros;
	src.entry = entry;
	src.target = target;
	com_ref<ID3DBlob> code;
	if (FAILED(d3d_hlsl_compile(&src, "Shader compile error: ", D3D_HLSL_LOG_ON_FAILURE, code.put()))) {
		code.reset();
	}
	return code;
}

// One vertex or pixel shader; required ones log at warning and fail, the
// optional ones log their own line at info and leave the slot empty.
template <typename T>
bool
make(ID3D11Device *device,
     const char *text,
     const D3D_SHADER_MACRO *macros,
     com_ref<T> &out,
     const char *name,
     bool required,
     const char *optional_compile_line = nullptr,
     const char *optional_create_line = nullptr)
{
	// Chooses the entry point and the shader model 5.0 profile from T at compile time, so one
	// template builds both stage types.
	constexpr bool vs = std::is_same<T, ID3D11VertexShader>::value;
	com_ref<ID3DBlob> code = compile(text, vs ? "VSMain" : "PSMain", vs ? "vs_5_0" : "ps_5_0", macros);
	if (!code) {
		if (required) {
			U_LOG_W("Failed to compile %s", name);
		} else {
			U_LOG_I("%s", optional_compile_line);
		}
		// A failed optional shader returns true, so it does not break the && chain in
		// svc_create_layer_shaders; its slot stays empty and the draw paths check for that.
		return !required;
	}
	HRESULT hr;
	if constexpr (vs) {
		hr = device->CreateVertexShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, out.put());
	} else {
		hr = device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, out.put());
	}
	if (FAILED(hr)) {
		out.reset();
		if (required) {
			U_LOG_W("Failed to create %s: 0x%08lx", name, (unsigned long)hr);
		} else {
			// optional_create_line is used as the format string, so it must hold exactly one
			// %lx-style conversion for hr.
			U_LOG_I(optional_create_line, (unsigned long)hr);
		}
		return !required;
	}
	return true;
}

// A dynamic buffer with CPU write access, so it can be mapped with WRITE_DISCARD before each draw.
// D3D11 requires size to be a multiple of 16. The result is returned even on failure; callers
// check *hr.
com_ref<ID3D11Buffer>
dynamic_cb(ID3D11Device *device, UINT size, HRESULT *hr)
{
	D3D11_BUFFER_DESC d = {};
	d.ByteWidth = size;
	d.Usage = D3D11_USAGE_DYNAMIC;
	d.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
	d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
	com_ref<ID3D11Buffer> b;
	*hr = device->CreateBuffer(&d, nullptr, b.put());
	return b;
}

// WRITE_DISCARD hands back fresh memory, so earlier draws still reading the old contents are not
// stalled. size must not exceed the buffer's ByteWidth.
bool
upload(ID3D11DeviceContext *ctx, ID3D11Buffer *buffer, const void *data, size_t size)
{
	D3D11_MAPPED_SUBRESOURCE map;
	const HRESULT hr = ctx->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &map);
	if (FAILED(hr)) {
		U_LOG_W("Failed to map blit constant buffer: 0x%08lx", (unsigned long)hr);
		return false;
	}
	memcpy(map.pData, data, size);
	ctx->Unmap(buffer, 0);
	return true;
}

// Sets the viewport and the scissor to the same pixel rectangle. With the rasterizer's
// ScissorEnable, nothing is written outside area, even when the layer matrix places geometry
// beyond it.
void
bind_target_rect(ID3D11DeviceContext *ctx, svc_layer_pipeline *p, ID3D11RenderTargetView *rtv, const svc_rect_px &area,
                 svc_blend blend)
{
	D3D11_VIEWPORT vp = {static_cast<float>(area.x), static_cast<float>(area.y), static_cast<float>(area.w),
	                     static_cast<float>(area.h), 0.0f, 1.0f};
	D3D11_RECT scissor = {static_cast<LONG>(area.x), static_cast<LONG>(area.y), static_cast<LONG>(area.x + area.w),
	                      static_cast<LONG>(area.y + area.h)};
	ctx->OMSetRenderTargets(1, &rtv, nullptr);
	ctx->RSSetViewports(1, &vp);
	ctx->RSSetScissorRects(1, &scissor);
	ctx->RSSetState(p->rasterizer.get());
	// The blend factor is ignored, because none of the three blend states created here uses
	// BLEND_FACTOR.
	const float factor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	ctx->OMSetBlendState(p->blend[blend].get(), factor, 0xFFFFFFFFu);
	ctx->OMSetDepthStencilState(p->depth_off.get(), 0);
	// No input layout or vertex buffers are bound; every vertex shader here builds its vertices
	// from SV_VertexID.
	ctx->IASetInputLayout(nullptr);
	ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
}

// Whole-target form, with the rectangle (0,0) to (w,h).
void
bind_target(ID3D11DeviceContext *ctx, svc_layer_pipeline *p, ID3D11RenderTargetView *rtv, uint32_t w, uint32_t h,
            svc_blend blend)
{
	bind_target_rect(ctx, p, rtv, svc_rect_px{0, 0, w, h}, blend);
}

// Clears SRV slot 0 and the render target, so the next pass can bind either resource the other way
// round without a read/write conflict in D3D11.
void
unbind(ID3D11DeviceContext *ctx)
{
	ID3D11ShaderResourceView *none = nullptr;
	ctx->PSSetShaderResources(0, 1, &none);
	ctx->OMSetRenderTargets(0, nullptr, nullptr);
}

} // namespace

// Creates the states in a fixed order and stops at the first failure. resources_ok is then left
// unset, which makes both draw functions refuse to run, though objects created earlier stay in p.
bool
svc_create_layer_resources(ID3D11Device *device, ID3D11DeviceContext *context, svc_layer_pipeline *p)
{
	HRESULT hr = S_OK;
	p->layer_cb = dynamic_cb(device, sizeof(svc_layer_cb), &hr);
	if (FAILED(hr)) {
		U_LOG_W("Failed to create layer constant buffer: 0x%08lx", (unsigned long)hr);
		return false;
	}
	p->blit_cb = dynamic_cb(device, sizeof(svc_blit_cb), &hr);
	if (FAILED(hr)) {
		U_LOG_W("Failed to create blit constant buffer: 0x%08lx", (unsigned long)hr);
		return false;
	}
	// ColorCB holds one float plus a float3 pad, 16 bytes, the smallest constant buffer D3D11
	// allows.
	p->color_cb = dynamic_cb(device, 16, &hr);
	if (FAILED(hr)) {
		U_LOG_W("Failed to create color linearize constant buffer: 0x%08lx", (unsigned long)hr);
		return false;
	}
	D3D11_SAMPLER_DESC s = {};
	// Clamp addressing, so sampling at the edges of a layer never wraps to the opposite side.
	s.AddressU = s.AddressV = s.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
	s.MaxLOD = D3D11_FLOAT32_MAX;
	s.ComparisonFunc = D3D11_COMPARISON_NEVER;
	s.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
	if (FAILED(hr = device->CreateSamplerState(&s, p->linear.put()))) {
		U_LOG_W("Failed to create linear sampler: 0x%08lx", (unsigned long)hr);
		return false;
	}
	s.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
	if (FAILED(hr = device->CreateSamplerState(&s, p->point.put()))) {
		U_LOG_W("Failed to create point sampler: 0x%08lx", (unsigned long)hr);
		return false;
	}
	D3D11_BLEND_DESC b = {};
	auto &rt = b.RenderTarget[0];
	rt.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
	// Straight alpha: colour = src·a + dst·(1-a); alpha = src + dst·(1-src.a). The premultiplied
	// and opaque states below are built by editing this same description, so the order of edits
	// matters.
	rt.BlendEnable = TRUE;
	rt.SrcBlend = D3D11_BLEND_SRC_ALPHA;
	rt.DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
	rt.BlendOp = D3D11_BLEND_OP_ADD;
	rt.SrcBlendAlpha = D3D11_BLEND_ONE;
	rt.DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
	rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
	if (FAILED(hr = device->CreateBlendState(&b, p->blend[SVC_BLEND_ALPHA].put()))) {
		U_LOG_W("Failed to create alpha blend state: 0x%08lx", (unsigned long)hr);
		return false;
	}
	// Premultiplied: only the source colour factor changes to ONE; the other settings carry over.
	rt.SrcBlend = D3D11_BLEND_ONE;
	if (FAILED(hr = device->CreateBlendState(&b, p->blend[SVC_BLEND_PREMULTIPLIED].put()))) {
		U_LOG_W("Failed to create premul blend state: 0x%08lx", (unsigned long)hr);
		return false;
	}
	// Opaque: blending off, all four channels written.
	rt.BlendEnable = FALSE;
	if (FAILED(hr = device->CreateBlendState(&b, p->blend[SVC_BLEND_OPAQUE].put()))) {
		U_LOG_W("Failed to create opaque blend state: 0x%08lx", (unsigned long)hr);
		return false;
	}
	D3D11_RASTERIZER_DESC r = {};
	r.FillMode = D3D11_FILL_SOLID;
	// No culling, so mirrored matrices and the inside of a cylinder still draw.
	r.CullMode = D3D11_CULL_NONE;
	r.DepthClipEnable = TRUE;
	r.ScissorEnable = TRUE;
	if (FAILED(hr = device->CreateRasterizerState(&r, p->rasterizer.put()))) {
		U_LOG_W("Failed to create rasterizer state: 0x%08lx", (unsigned long)hr);
		return false;
	}
	// With ScissorEnable set, a context whose scissor rect was never set clips every pixel. 16384
	// is the D3D11 maximum texture dimension, so this rectangle covers any target.
	if (context != nullptr) {
		const D3D11_RECT all = {0, 0, 16384, 16384};
		context->RSSetScissorRects(1, &all);
	}
	D3D11_DEPTH_STENCIL_DESC d = {};
	// depth_off and depth_test differ only in DepthEnable; depth_test uses LESS_EQUAL and writes
	// depth.
	d.DepthEnable = FALSE;
	d.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
	d.DepthFunc = D3D11_COMPARISON_LESS_EQUAL;
	if (FAILED(hr = device->CreateDepthStencilState(&d, p->depth_off.put()))) {
		U_LOG_W("Failed to create depth stencil state: 0x%08lx", (unsigned long)hr);
		return false;
	}
	d.DepthEnable = TRUE;
	if (FAILED(hr = device->CreateDepthStencilState(&d, p->depth_test.put()))) {
		U_LOG_W("Failed to create depth-test depth stencil state: 0x%08lx", (unsigned long)hr);
		return false;
	}
	U_LOG_D("Created all layer rendering resources");
	// Set only after every object above exists.
	p->resources_ok = true;
	return true;
}

// The required shaders are chained with &&, so the first required failure stops all later compiles
// and leaves shaders_ok unset. The cube has no array variant. The four blit variants after the
// chain are optional and their results are ignored.
bool
svc_create_layer_shaders(ID3D11Device *device, svc_layer_pipeline *p)
{
	bool ok = make(device, kQuadVs, nullptr, p->layer_vs[SVC_LAYER_QUAD], "quad vertex shader", true) &&
	          make(device, kQuadPs, nullptr, p->layer_ps[SVC_LAYER_QUAD], "quad pixel shader", true) &&
	          make(device, kQuadArrayPs, nullptr, p->layer_array_ps[SVC_LAYER_QUAD], "", false,
	               "Array quad pixel shader unavailable — quads sample slice 0",
	               "Array quad pixel shader unavailable (0x%08lx) — quads sample slice 0") &&
	          make(device, kCylinderVs, nullptr, p->layer_vs[SVC_LAYER_CYLINDER], "cylinder vertex shader", true) &&
	          make(device, kCylinderPs, nullptr, p->layer_ps[SVC_LAYER_CYLINDER], "cylinder pixel shader", true) &&
	          make(device, kCylinderArrayPs, nullptr, p->layer_array_ps[SVC_LAYER_CYLINDER], "", false,
	               "Array cylinder pixel shader unavailable — cylinders sample slice 0",
	               "Array cylinder pixel shader unavailable (0x%08lx) — sampling slice 0") &&
	          make(device, kEquirectVs, nullptr, p->layer_vs[SVC_LAYER_EQUIRECT2], "equirect2 vertex shader", true) &&
	          make(device, kEquirectPs, nullptr, p->layer_ps[SVC_LAYER_EQUIRECT2], "equirect2 pixel shader", true) &&
	          make(device, kEquirectPs, kLayered, p->layer_array_ps[SVC_LAYER_EQUIRECT2], "", false,
	               "Array equirect2 pixel shader unavailable — sampling slice 0",
	               "Array equirect2 pixel shader unavailable (0x%08lx) — sampling slice 0") &&
	          make(device, kCubeVs, nullptr, p->layer_vs[SVC_LAYER_CUBE], "cube vertex shader", true) &&
	          make(device, kCubePs, nullptr, p->layer_ps[SVC_LAYER_CUBE], "cube pixel shader", true) &&
	          make(device, kBlitVs, nullptr, p->blit_vs, "blit vertex shader", true) &&
	          make(device, kBlitPs, nullptr, p->blit_ps, "blit pixel shader", true);
	if (!ok) {
		return false;
	}
	// Read once per call, so an override stored later takes effect only at the next shader
	// creation.
	const char *layered = g_layered_blit_override.load();
	make(device, layered != nullptr ? layered : kBlitPs, kBlitLayered, p->blit_layered_ps, "", false,
	     "Failed to compile layered blit pixel shader (layered clients degrade)",
	     "Failed to create layered blit pixel shader: 0x%08lx (layered clients degrade)");
	// kBlitPs compiled again with the passthrough define. svc_draw_blit fails rather than drawing
	// when this slot is empty and the compose variant is asked for.
	make(device, kBlitPs, kCompose, p->blit_compose_ps, "", false,
	     "Failed to compile compose blit pixel shader (clients stay on the pre-#1610 path)",
	     "Failed to create compose blit pixel shader: 0x%08lx (clients stay on the pre-#1610 path)");
	make(device, kBlitPs, kLayeredCompose, p->blit_layered_compose_ps, "", false,
	     "Failed to compile layered compose blit pixel shader", "Failed to create layered compose blit pixel shader: 0x%08lx");
	// The blur shader fills a slot that no draw function here binds.
	make(device, kBlurPs, nullptr, p->blit_blur_ps, "", false,
	     "Failed to compile blit blur pixel shader (splash blur disabled)",
	     "Failed to create blit blur pixel shader: 0x%08lx (splash blur disabled)");
	U_LOG_D("Created all layer shaders (including blit)");
	// Set only when every required shader exists.
	p->shaders_ok = true;
	return true;
}

// Replaces or, with nullptr, clears the layered blit source used at the next shader creation.
void
svc_shaders_override_layered_blit_source(const char *source)
{
	g_layered_blit_override.store(source);
}

// Draws over the whole target, (0,0) to (width,height).
bool
svc_draw_layer(ID3D11DeviceContext *ctx,
               svc_layer_pipeline *p,
               svc_layer_kind kind,
               bool array_source,
               ID3D11RenderTargetView *rtv,
               uint32_t width,
               uint32_t height,
               ID3D11ShaderResourceView *srv,
               const svc_layer_cb &cb,
               svc_blend blend)
{
	return svc_draw_layer_in(ctx, p, kind, array_source, rtv, svc_rect_px{0, 0, width, height}, srv, cb, blend);
}

// Uploads cb, picks the shaders for kind, draws, and then unbinds the SRV and render target.
bool
svc_draw_layer_in(ID3D11DeviceContext *ctx,
                  svc_layer_pipeline *p,
                  svc_layer_kind kind,
                  bool array_source,
                  ID3D11RenderTargetView *rtv,
                  const svc_rect_px &area,
                  ID3D11ShaderResourceView *srv,
                  const svc_layer_cb &cb,
                  svc_blend blend)
{
	// Refuses to draw until both creation steps have succeeded, and when no render target is
	// given.
	if (p == nullptr || !p->resources_ok || !p->shaders_ok || rtv == nullptr) {
		return false;
	}
	D3D11_MAPPED_SUBRESOURCE map;
	// A failed map returns false before any state is bound.
	if (FAILED(ctx->Map(p->layer_cb.get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &map))) {
		return false;
	}
	memcpy(map.pData, &cb, sizeof(cb));
	ctx->Unmap(p->layer_cb.get(), 0);
	// An array source uses the array shader only when one exists for kind; otherwise, and for the
	// cube always, it falls back to the plain Texture2D shader.
	ID3D11PixelShader *ps = array_source && p->layer_array_ps[kind] ? p->layer_array_ps[kind].get()
	                                                                 : p->layer_ps[kind].get();
	bind_target_rect(ctx, p, rtv, area, blend);
	ID3D11Buffer *b = p->layer_cb.get();
	ID3D11SamplerState *s = p->linear.get();
	ctx->VSSetShader(p->layer_vs[kind].get(), nullptr, 0);
	ctx->VSSetConstantBuffers(0, 1, &b);
	ctx->PSSetShader(ps, nullptr, 0);
	ctx->PSSetConstantBuffers(0, 1, &b);
	ctx->PSSetShaderResources(0, 1, &srv);
	ctx->PSSetSamplers(0, 1, &s);
	// The cylinder is a 66-column strip of 132 vertices; every other kind is a four-vertex quad.
	ctx->Draw(kind == SVC_LAYER_CYLINDER ? 132 : 4, 0);
	unbind(ctx);
	return true;
}

namespace {

// Per variant: its pixel shader for a plain and for an array source.
struct blit_shader_pair
{
	// Pointers to members, so one table can pick fields of any svc_layer_pipeline.
	com_ref<ID3D11PixelShader> svc_layer_pipeline::*plain;
	com_ref<ID3D11PixelShader> svc_layer_pipeline::*layered;
};

// Indexed directly by svc_blit_variant, so the row order must follow the enum values: plain first,
// then compose.
constexpr blit_shader_pair k_blit_shaders[] = {
    {&svc_layer_pipeline::blit_ps, &svc_layer_pipeline::blit_layered_ps},                 // SVC_BLIT_PLAIN
    {&svc_layer_pipeline::blit_compose_ps, &svc_layer_pipeline::blit_layered_compose_ps}, // SVC_BLIT_COMPOSE
};

} // namespace

// Draws one blit quad over the whole target. The variant chooses the shader pair, and layered
// chooses the array member of that pair when it exists.
bool
svc_draw_blit(ID3D11DeviceContext *ctx,
              svc_layer_pipeline *p,
              ID3D11RenderTargetView *rtv,
              uint32_t width,
              uint32_t height,
              ID3D11ShaderResourceView *srv,
              const svc_blit_cb &cb,
              bool layered,
              svc_blend blend,
              svc_blit_variant variant)
{
	if (p == nullptr || !p->resources_ok || !p->shaders_ok || rtv == nullptr) {
		return false;
	}
	const blit_shader_pair &pair = k_blit_shaders[variant];
	const com_ref<ID3D11PixelShader> &plain = p->*pair.plain;
	const com_ref<ID3D11PixelShader> &array = p->*pair.layered;
	// A missing plain shader for the variant, such as an absent compose shader, or a failed upload
	// returns false before anything is bound.
	if (!plain || !upload(ctx, p->blit_cb.get(), &cb, sizeof(cb))) {
		return false;
	}
	// Falls back to the plain shader when the layered one was not created.
	ID3D11PixelShader *ps = layered && array ? array.get() : plain.get();
	// ColorCB gets all zeros, so g_linearize_output is 0 and finish leaves colours unchanged on
	// this path. This upload's result is not checked.
	const float color[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	upload(ctx, p->color_cb.get(), color, sizeof(color));
	bind_target(ctx, p, rtv, width, height, blend);
	ID3D11Buffer *bufs[2] = {p->blit_cb.get(), p->color_cb.get()};
	ID3D11SamplerState *s = p->linear.get();
	ctx->VSSetShader(p->blit_vs.get(), nullptr, 0);
	// The vertex shader reads only BlitCB at b0; the pixel shader also reads ColorCB at b1.
	ctx->VSSetConstantBuffers(0, 1, bufs);
	ctx->PSSetShader(ps, nullptr, 0);
	ctx->PSSetConstantBuffers(0, 2, bufs);
	ctx->PSSetShaderResources(0, 1, &srv);
	ctx->PSSetSamplers(0, 1, &s);
	// Four vertices form one quad strip in both the rectangle and the four-corner mode.
	ctx->Draw(4, 0);
	unbind(ctx);
	return true;
}

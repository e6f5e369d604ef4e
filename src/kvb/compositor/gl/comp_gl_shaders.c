// The OpenGL compositor's GLSL, compiled once at creation on its context.
// Every program draws without vertex buffers: positions come from
// gl_VertexID.
#include "comp_gl_internal.h"

#include "util/u_logging.h"

#include <string.h>

// Opens every vertex source and every first fragment part. k_equirect2_body has no version line
// because it only ever follows k_equirect2_fs_2d or k_equirect2_fs_array, and both of those
// already start with one.
#define GLSL_VERSION "#version 330 core\n"

// One triangle over the viewport; v_uv (0, 0) is the bottom left, flipped
// upright with u_flip_y.
static const char k_blit_vs[] = GLSL_VERSION
    "uniform float u_flip_y;\n"
    "out vec2 v_uv;\n"
    "void main() {\n"
    "  float x = float((gl_VertexID & 1) << 2);\n"
    "  float y = float((gl_VertexID & 2) << 1);\n"
    "  v_uv = vec2(x * 0.5, mix(y * 0.5, 1.0 - y * 0.5, u_flip_y));\n"
    "  gl_Position = vec4(x - 1.0, y - 1.0, 0.0, 1.0);\n"
    "}\n";

// This stage is paired with k_blit_vs, which uses no buffers. Vertex 0 sits at (-1,-1) with v_uv
// (0,0), vertex 1 at (3,-1) with v_uv (2,0), and vertex 2 at (-1,3) with v_uv (0,2), so clipping
// leaves v_uv in 0..1 across the viewport. u_src_rect then picks the region: xy is its offset and
// zw its size, so the default (0, 0, 1, 1) reads the whole texture and (0.5, 0, 0.5, 1) reads its
// right half.
static const char k_blit2d_fs[] = GLSL_VERSION
    "uniform sampler2D u_texture;\n"
    "uniform vec4 u_src_rect;\n"
    "uniform vec4 u_color_scale;\n"
    "uniform vec4 u_color_bias;\n"
    "in vec2 v_uv;\n"
    "out vec4 o_color;\n"
    "void main() {\n"
    "  o_color = texture(u_texture, u_src_rect.xy + v_uv * u_src_rect.zw) * u_color_scale + u_color_bias;\n"
    "}\n";

// Works like k_blit2d_fs for one layer of an array texture; GLSL rounds the float u_layer to the
// nearest layer and clamps it to the array's range.
static const char k_blit_array_fs[] = GLSL_VERSION
    "uniform sampler2DArray u_texture;\n"
    "uniform vec4 u_src_rect;\n"
    "uniform vec4 u_color_scale;\n"
    "uniform vec4 u_color_bias;\n"
    "uniform float u_layer;\n"
    "in vec2 v_uv;\n"
    "out vec4 o_color;\n"
    "void main() {\n"
    "  o_color = texture(u_texture, vec3(u_src_rect.xy + v_uv * u_src_rect.zw, u_layer)) * u_color_scale"
    " + u_color_bias;\n"
    "}\n";

// A rectangle of the viewport (u_rect in normalised device coordinates:
// x, y of its bottom-left corner, width, height), drawn as a 4-vertex strip.
static const char k_rect_vs[] = GLSL_VERSION
    "uniform vec4 u_rect;\n"
    "out vec2 v_uv;\n"
    "void main() {\n"
    "  float x = float(((gl_VertexID & 1) << 1) - 1);\n"
    "  float y = float((gl_VertexID & 2) - 1);\n"
    "  v_uv = vec2((x + 1.0) * 0.5, (1.0 - y) * 0.5);\n"
    "  gl_Position = vec4(u_rect.x + (x * 0.5 + 0.5) * u_rect.z, u_rect.y + (y * 0.5 + 0.5) * u_rect.w, 0.0, 1.0);\n"
    "}\n";

// With k_rect_vs, vertices 0..3 are the strip corners (-1,-1), (1,-1), (-1,1) and (1,1). v = (1 -
// y) * 0.5 puts v_uv.y = 1 on the bottom edge, the reverse of the blit with u_flip_y 0. For
// example, u_rect (-1, -1, 1, 1) covers the bottom-left quarter of the viewport.
static const char k_rect_fs[] = GLSL_VERSION
    "uniform sampler2D u_texture;\n"
    "uniform vec4 u_src_rect;\n"
    "in vec2 v_uv;\n"
    "out vec4 o_color;\n"
    "void main() {\n"
    "  o_color = texture(u_texture, u_src_rect.xy + v_uv * u_src_rect.zw);\n"
    "}\n";

// 2D over the weave: 1 without a mask, 2 the weave only where the mask
// allows it, 0 the mask chooses between weave and 2D.
static const char k_composite_fs[] = GLSL_VERSION
    "uniform sampler2D u_twod;\n"
    "uniform sampler2D u_mask;\n"
    "uniform sampler2D u_weave;\n"
    "uniform int u_composite_mode;\n"
    "in vec2 v_uv;\n"
    "out vec4 o_color;\n"
    "void main() {\n"
    "  vec4 twod = texture(u_twod, v_uv);\n"
    "  vec4 weave = texture(u_weave, v_uv);\n"
    "  float m = clamp(texture(u_mask, v_uv).r, 0.0, 1.0);\n"
    "  if (u_composite_mode == 1) {\n"
    "    o_color = twod + (1.0 - twod.a) * weave;\n"
    "  } else if (u_composite_mode == 2) {\n"
    "    o_color = twod + (1.0 - twod.a) * (m * weave);\n"
    "  } else {\n"
    "    o_color = m * weave + (1.0 - m) * twod;\n"
    "  }\n"
    "}\n";

// A unit quad centred on the origin placed by u_mvp.
static const char k_quad_vs[] = GLSL_VERSION
    "uniform mat4 u_mvp;\n"
    "uniform vec4 u_post_transform;\n"
    "out vec2 v_uv;\n"
    "void main() {\n"
    "  int i = gl_VertexID % 4;\n"
    "  vec2 corner = vec2(float(i >> 1), float(i & 1));\n"
    "  v_uv = corner * u_post_transform.zw + u_post_transform.xy;\n"
    "  gl_Position = u_mvp * vec4(corner - 0.5, 0.0, 1.0);\n"
    "}\n";

// With k_quad_vs, gl_VertexID % 4 yields the corners (0,0), (0,1), (1,0) and (1,1) in strip order.
// corner - 0.5 spans -0.5..0.5 for u_mvp to place, and u_post_transform maps the corner to the
// image region, with (0, 0, 1, 1) covering all of it.
static const char k_quad_fs[] = GLSL_VERSION
    "uniform sampler2D u_texture;\n"
    "uniform vec4 u_color_scale;\n"
    "uniform vec4 u_color_bias;\n"
    "in vec2 v_uv;\n"
    "out vec4 o_color;\n"
    "void main() { o_color = texture(u_texture, v_uv) * u_color_scale + u_color_bias; }\n";

// The array variant of k_quad_fs, with the same corners and region, sampled from layer u_layer.
static const char k_quad_array_fs[] = GLSL_VERSION
    "uniform sampler2DArray u_texture;\n"
    "uniform vec4 u_color_scale;\n"
    "uniform vec4 u_color_bias;\n"
    "uniform float u_layer;\n"
    "in vec2 v_uv;\n"
    "out vec4 o_color;\n"
    "void main() { o_color = texture(u_texture, vec3(v_uv, u_layer)) * u_color_scale + u_color_bias; }\n";

// Equirect2: the view ray per corner; the fragment stage finds the sphere
// direction and maps longitude and latitude into the image.
static const char k_equirect2_vs[] = GLSL_VERSION
    "uniform mat4 u_mv_inverse;\n"
    "uniform vec4 u_to_tangent;\n"
    "out vec2 v_uv;\n"
    "out vec3 v_camera;\n"
    "out vec3 v_ray;\n"
    "void main() {\n"
    "  int i = gl_VertexID % 4;\n"
    "  vec2 uv = vec2(float(i >> 1), float(i & 1));\n"
    "  v_uv = uv;\n"
    "  v_camera = (u_mv_inverse * vec4(0.0, 0.0, 0.0, 1.0)).xyz;\n"
    "  vec2 t = uv * u_to_tangent.zw + u_to_tangent.xy;\n"
    "  v_ray = mat3(u_mv_inverse) * vec3(t.x, -t.y, -1.0);\n"
    "  gl_Position = vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, 0.0, 1.0);\n"
    "}\n";

// The two equirect2 heads differ only in the sampler behind sample_image, so one body serves both.
// When u_radius is nonzero, the body intersects the ray with a sphere of that radius using the
// larger root, t = -b + sqrt(b*b - c). It discards the fragment on a miss (disc < 0) or when the
// hit is behind the camera (t < 0). When u_radius is 0, the ray itself is the direction.
static const char k_equirect2_fs_2d[] = GLSL_VERSION
    "uniform sampler2D u_texture;\n"
    "vec4 sample_image(vec2 uv) { return texture(u_texture, uv); }\n";

// In the body, lon is 0.5 straight down -z, and lat runs from 0 at y = 1 to 1 at y = -1. Only
// fragments strictly inside (h0, h1) x (v0, v1) survive. For u_central_horizontal_angle pi/2,
// half_h is 0.125, giving h0 = 0.375 and h1 = 0.625, so a direction along -z lands at point.x =
// 0.5.
static const char k_equirect2_fs_array[] = GLSL_VERSION
    "uniform sampler2DArray u_texture;\n"
    "uniform float u_layer;\n"
    "vec4 sample_image(vec2 uv) { return texture(u_texture, vec3(uv, u_layer)); }\n";

// The body both equirect2 programs share (a second source part).
static const char k_equirect2_body[] =
    "uniform float u_radius;\n"
    "uniform float u_central_horizontal_angle;\n"
    "uniform float u_upper_vertical_angle;\n"
    "uniform float u_lower_vertical_angle;\n"
    "uniform vec4 u_post_transform;\n"
    "uniform vec4 u_color_scale;\n"
    "uniform vec4 u_color_bias;\n"
    "in vec2 v_uv;\n"
    "in vec3 v_camera;\n"
    "in vec3 v_ray;\n"
    "out vec4 o_color;\n"
    "const float PI = 3.14159265359;\n"
    "void main() {\n"
    "  vec3 ray = normalize(v_ray);\n"
    "  vec3 dir = ray;\n"
    "  if (u_radius != 0.0) {\n"
    "    float b = dot(v_camera, ray);\n"
    "    float c = dot(v_camera, v_camera) - u_radius * u_radius;\n"
    "    float disc = b * b - c;\n"
    "    if (disc < 0.0) { discard; }\n"
    "    float t = -b + sqrt(disc);\n"
    "    if (t < 0.0) { discard; }\n"
    "    dir = normalize(v_camera + t * ray);\n"
    "  }\n"
    "  float lon = atan(dir.x, -dir.z) / (2.0 * PI) + 0.5;\n"
    "  float lat = acos(clamp(dir.y, -1.0, 1.0)) / PI;\n"
    "  float half_h = (u_central_horizontal_angle / (2.0 * PI)) * 0.5;\n"
    "  float h0 = 0.5 - half_h;\n"
    "  float h1 = 0.5 + half_h;\n"
    "  float v0 = u_lower_vertical_angle / PI + 0.5;\n"
    "  float v1 = u_upper_vertical_angle / PI + 0.5;\n"
    "  if (!(lon > h0 && lon < h1 && lat > v0 && lat < v1)) { discard; }\n"
    "  vec2 point = vec2((lon - h0) / (h1 - h0), (lat - v0) / (v1 - v0));\n"
    "  point.y = 1.0 - point.y;\n"
    "  vec2 uv = point * u_post_transform.zw + u_post_transform.xy;\n"
    "  o_color = sample_image(uv) * u_color_scale + u_color_bias;\n"
    "}\n";

// fs_source2 is NULL for every program except the equirect2 pair. On failure this logs the
// 512-byte log buffer as a link or compile error and returns 0.
static uint32_t
create_program_parts(const char *vs_source, const char *fs_source, const char *fs_source2)
{
	char log[512];
	bool link_failed = false;
	GLuint program = ogl_build_program(vs_source, fs_source, fs_source2, log, sizeof(log), &link_failed);
	if (program == 0) {
		U_LOG_E("%s error: %s", link_failed ? "Program link" : "Shader compile", log);
	}
	return program;
}

// Queries every name on every program. A name the program does not use gets location -1, and GL
// ignores glUniform calls at -1, so callers may set any uniform on any program.
static void
locate(struct gl_program *p)
{
	const GLuint n = p->name;
	p->u_texture = ogl.GetUniformLocation(n, "u_texture");
	p->u_src_rect = ogl.GetUniformLocation(n, "u_src_rect");
	p->u_flip_y = ogl.GetUniformLocation(n, "u_flip_y");
	p->u_layer = ogl.GetUniformLocation(n, "u_layer");
	p->u_color_scale = ogl.GetUniformLocation(n, "u_color_scale");
	p->u_color_bias = ogl.GetUniformLocation(n, "u_color_bias");
	p->u_rect = ogl.GetUniformLocation(n, "u_rect");
	p->u_mvp = ogl.GetUniformLocation(n, "u_mvp");
	p->u_post_transform = ogl.GetUniformLocation(n, "u_post_transform");
	p->u_twod = ogl.GetUniformLocation(n, "u_twod");
	p->u_mask = ogl.GetUniformLocation(n, "u_mask");
	p->u_weave = ogl.GetUniformLocation(n, "u_weave");
	p->u_composite_mode = ogl.GetUniformLocation(n, "u_composite_mode");
	p->u_mv_inverse = ogl.GetUniformLocation(n, "u_mv_inverse");
	p->u_to_tangent = ogl.GetUniformLocation(n, "u_to_tangent");
	p->u_radius = ogl.GetUniformLocation(n, "u_radius");
	p->u_central_horizontal_angle = ogl.GetUniformLocation(n, "u_central_horizontal_angle");
	p->u_upper_vertical_angle = ogl.GetUniformLocation(n, "u_upper_vertical_angle");
	p->u_lower_vertical_angle = ogl.GetUniformLocation(n, "u_lower_vertical_angle");
}

// The shader computes texel * scale + bias. With opaque, alpha becomes a * 0 + 1 = 1 whatever the
// texel holds; otherwise the texel passes through unchanged. p must be the program in use.
void
gl_program_set_color(const struct gl_program *p, bool opaque)
{
	ogl.Uniform4f(p->u_color_scale, 1.0f, 1.0f, 1.0f, opaque ? 0.0f : 1.0f);
	ogl.Uniform4f(p->u_color_bias, 0.0f, 0.0f, 0.0f, opaque ? 1.0f : 0.0f);
}

// Without the layer's bias flag this does the same as gl_program_set_color. With the flag, the
// layer's scale and bias apply to RGB while opaque still forces alpha to 1: for example, scale
// (0.5, 0.5, 0.5, 0.8) with opaque halves RGB and ignores the 0.8.
void
gl_program_set_layer_color(const struct gl_program *p, const kvb_layer_data *d, bool opaque)
{
	if ((d->flags & KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT) == 0) {
		gl_program_set_color(p, opaque);
		return;
	}
	const float *sc = d->color_scale;
	const float *bi = d->color_bias;
	ogl.Uniform4f(p->u_color_scale, sc[0], sc[1], sc[2], opaque ? 0.0f : sc[3]);
	ogl.Uniform4f(p->u_color_bias, bi[0], bi[1], bi[2], opaque ? 1.0f : bi[3]);
}

// Needs the compositor's context current. It stops at the first failure and leaves the earlier
// programs built; gl_delete_programs copes with this because it skips names of 0.
bool
gl_build_programs(struct comp_gl_compositor *c)
{
	static const struct
	{
		const char *vs;
		const char *fs;
		const char *fs2;
	} sources[GL_PROG_COUNT] = {
	    [GL_PROG_BLIT2D] = {k_blit_vs, k_blit2d_fs},
	    [GL_PROG_BLIT_ARRAY] = {k_blit_vs, k_blit_array_fs},
	    [GL_PROG_RECT] = {k_rect_vs, k_rect_fs},
	    [GL_PROG_COMPOSITE] = {k_blit_vs, k_composite_fs},
	    [GL_PROG_QUAD] = {k_quad_vs, k_quad_fs},
	    [GL_PROG_QUAD_ARRAY] = {k_quad_vs, k_quad_array_fs},
	    [GL_PROG_EQUIRECT2] = {k_equirect2_vs, k_equirect2_fs_2d, k_equirect2_body},
	    [GL_PROG_EQUIRECT2_ARRAY] = {k_equirect2_vs, k_equirect2_fs_array, k_equirect2_body},
	};
	for (int i = 0; i < GL_PROG_COUNT; i++) {
		c->prog[i].name = create_program_parts(sources[i].vs, sources[i].fs, sources[i].fs2);
		if (c->prog[i].name == 0) {
			U_LOG_E("Failed to compile GL compositor shaders");
			return false;
		}
		locate(&c->prog[i]);
	}
	// Texture units and defaults, set once.
	for (int i = 0; i < GL_PROG_COUNT; i++) {
		// Uniform calls act on the program in use, so each program is bound before its defaults
		// are set.
		ogl.UseProgram(c->prog[i].name);
		// Texture units are u_texture and u_twod on 0, u_mask on 1 and u_weave on 2, so draw code
		// must bind its textures to these units.
		ogl.Uniform1i(c->prog[i].u_texture, 0);
		ogl.Uniform1i(c->prog[i].u_twod, 0);
		ogl.Uniform1i(c->prog[i].u_mask, 1);
		ogl.Uniform1i(c->prog[i].u_weave, 2);
		// mix(y * 0.5, 1 - y * 0.5, 0) keeps v_uv.y unchanged, so there is no flip by default.
		ogl.Uniform1f(c->prog[i].u_flip_y, 0.0f);
		ogl.Uniform4f(c->prog[i].u_src_rect, 0.0f, 0.0f, 1.0f, 1.0f);
		gl_program_set_color(&c->prog[i], false);
	}
	ogl.UseProgram(0);
	return true;
}

// Needs a context of the share group current. Zeroing each entry makes a repeat call, or a call
// after a partial build, delete nothing twice.
void
gl_delete_programs(struct comp_gl_compositor *c)
{
	for (int i = 0; i < GL_PROG_COUNT; i++) {
		if (c->prog[i].name != 0) {
			ogl.DeleteProgram(c->prog[i].name);
		}
		memset(&c->prog[i], 0, sizeof(c->prog[i]));
	}
}

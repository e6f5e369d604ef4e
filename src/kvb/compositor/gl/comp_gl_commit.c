// The OpenGL compositor's layer commit: the accumulated layers become the
// frame's view atlas (or the application's image is the atlas, zero copy),
// which is then woven and presented, and the zone mask and captures follow.
//
// OpenGL counts framebuffer rows from the bottom: view tile i of a grid of
// columns x rows lies at x = (i mod columns) x view width and
// y = (rows - 1 - i div columns) x view height, so view 0 is the top-left
// tile of the picture as it is shown, as on the other graphics APIs.
#include "comp_gl_internal.h"

#include "comp_layer_view_camera.h"
#include "comp_native_qwerty.h"

#include "math/m_api.h"
#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <math.h>
#include <string.h>

// Read once and off by default. When on, every frame that is composed rather than zero copy is
// presented a second time, with the last argument of gl_window_present true, right after the
// ordinary present.
DEBUG_GET_ONCE_SWITCH(gl_repaint_appthread, "HVN_WEAVE_REPAINT_APPTHREAD", U_SWITCH_ON_IF_1, false)

#ifndef GL_TEXTURE_SRGB_DECODE_EXT
#define GL_TEXTURE_SRGB_DECODE_EXT 0x8A48
#define GL_DECODE_EXT 0x8A49
#define GL_SKIP_DECODE_EXT 0x8A4A
#endif

static bool
gl_has_srgb_decode_ext(void)
{
	// The answer is cached in a static, so the extension string is queried only on the first call.
	// Every later call, on any context, reuses that answer.
	static int s_state; // 0 unknown, 1 no, 2 yes
	if (s_state == 0) {
		s_state = ogl_has_extension("GL_EXT_texture_sRGB_decode") ? 2 : 1;
	}
	return s_state == 2;
}

// Binds the texture and, when the sRGB-decode extension is present, sets the texture's decode mode
// on every call. With decode on, sRGB images are read as linear values, which suits the sRGB
// compose target. With decode off, their encoded bytes pass unchanged into the RGBA8 atlas.
// Without the extension the parameter is left as it was. The setting is texture state and stays
// after unbinding, so every draw in this file binds through this helper.
static void
gl_bind_texture_srgb_decode(uint32_t target, uint32_t texture, bool decode)
{
	glBindTexture(target, texture);
	if (gl_has_srgb_decode_ext()) {
		glTexParameteri(target, GL_TEXTURE_SRGB_DECODE_EXT, decode ? GL_DECODE_EXT : GL_SKIP_DECODE_EXT);
	}
}

// 0 and 3 opaque, 1 premultiplied, 2 straight alpha.
static void
gl_set_blend_mode(uint32_t mode)
{
	// Colour factors are (1, 1-a) for premultiplied and (a, 1-a) for straight alpha. Alpha always
	// uses (1, 1-a), so destination alpha builds up as premultiplied coverage in both modes.
	switch (mode) {
	case 1:
		glEnable(GL_BLEND);
		ogl.BlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
		break;
	case 2:
		glEnable(GL_BLEND);
		ogl.BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
		break;
	default: glDisable(GL_BLEND); break;
	}
}

// True only when compose_tex exists at the atlas's size and forms a complete framebuffer. On false
// the frame is drawn straight into the atlas. The texture is remade only when the atlas size
// changes. Example: an atlas of 3840x2160 reuses a 3840x2160 compose texture; after the atlas
// changes to 2560x1440, the old texture is deleted and a new one is made.
static bool
gl_ensure_compose_target(struct comp_gl_compositor *c)
{
	if (c->atlas_tex == 0 || c->atlas_width == 0 || c->atlas_height == 0) {
		return false;
	}
	// Without glCopyImageSubData the composed result could not be moved into the atlas. The
	// warning is logged once per process, but false is returned on every frame.
	if (ogl.CopyImageSubData == NULL) {
		static bool logged;
		if (!logged) {
			logged = true;
			U_LOG_W("Color (#1610) [gl]: glCopyImageSubData did not resolve (GL 4.3 / ARB_copy_image; Apple's GL "
			        "caps at 4.1) \xe2\x80\x94 composing in encoded space, as before #1610");
		}
		return false;
	}
	if (c->compose_tex != 0 && c->compose_width == c->atlas_width && c->compose_height == c->atlas_height) {
		return true;
	}
	if (c->compose_tex != 0) {
		glDeleteTextures(1, &c->compose_tex);
		c->compose_tex = 0;
	}
	glGenTextures(1, &c->compose_tex);
	glBindTexture(GL_TEXTURE_2D, c->compose_tex);
	// GL_SRGB8_ALPHA8 and the atlas's RGBA8 share a 32-bit size class, which glCopyImageSubData
	// needs to copy raw texels between them. The atlas therefore ends up holding sRGB-encoded
	// bytes.
	glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, (GLsizei)c->atlas_width, (GLsizei)c->atlas_height, 0, GL_RGBA,
	             GL_UNSIGNED_BYTE, NULL);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
	glBindTexture(GL_TEXTURE_2D, 0);

	// Completeness is tested on atlas_fbo, and the caller's draw-framebuffer binding is put back
	// afterwards. compose_tex stays attached to atlas_fbo, and the compose pass attaches its own
	// choice again each frame.
	GLint prev = 0;
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &prev);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, c->atlas_fbo);
	ogl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, c->compose_tex, 0);
	GLenum status = ogl.CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)prev);
	// With compose_tex back at 0, creation is tried again, and the warning logged again, on every
	// frame that wants a compose target.
	if (status != GL_FRAMEBUFFER_COMPLETE) {
		U_LOG_W("Color (#1610) [gl]: compose target %ux%u is not framebuffer-complete (0x%x) \xe2\x80\x94 composing "
		        "in encoded space, as before #1610",
		        c->atlas_width, c->atlas_height, status);
		glDeleteTextures(1, &c->compose_tex);
		c->compose_tex = 0;
		return false;
	}
	// These are the sizes that the reuse test above compares against the atlas.
	c->compose_width = c->atlas_width;
	c->compose_height = c->atlas_height;
	U_LOG_I("Color (#1610) [gl]: compose target %ux%u storage=GL_SRGB8_ALPHA8 -> atlas=GL_RGBA8 (same 32-bit RGBA "
	        "class, published by glCopyImageSubData)",
	        c->compose_width, c->compose_height);
	return true;
}

static void
gl_copy_compose_to_atlas(struct comp_gl_compositor *c)
{
	// Copies the whole of level 0 byte for byte, with no decode or encode. compose_in_use is true
	// only after gl_ensure_compose_target has succeeded this frame, so both textures have the same
	// size here.
	ogl.CopyImageSubData(c->compose_tex, GL_TEXTURE_2D, 0, 0, 0, 0, c->atlas_tex, GL_TEXTURE_2D, 0, 0, 0, 0,
	                     (GLsizei)c->compose_width, (GLsizei)c->compose_height, 1);
}

// Callback for the zero-copy check. An image with no texture is reported as all zero, so exists is
// false. srgb is true only for GL_SRGB8_ALPHA8 storage.
static void
describe_image(void *ctx, kvb_swapchain *xsc, uint32_t image_index, struct comp_native_zc_image *out)
{
	(void)ctx;
	struct comp_gl_swapchain *sc = (struct comp_gl_swapchain *)xsc;
	memset(out, 0, sizeof(*out));
	if (gl_swapchain_texture(xsc, image_index) == 0) {
		return;
	}
	out->exists = true;
	out->width = sc->info.width;
	out->height = sc->info.height;
	out->srgb = sc->internal_format == GL_SRGB8_ALPHA8;
}

static bool
layer_draws_into_atlas(uint32_t type)
{
	// Cube, cylinder and equirect1 layers are absent from this list. They do not count toward the
	// compose-target decision.
	return type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH || type == KVB_LAYER_ZONE_3D ||
	       type == KVB_LAYER_QUAD || type == KVB_LAYER_EQUIRECT2 || type == KVB_LAYER_WINDOW_SPACE;
}

static const kvb_layer_projection_view_data *
projection_view(const kvb_layer_data *d, uint32_t v)
{
	// Any type other than depth or zone reads the proj member.
	switch (d->type) {
	case KVB_LAYER_PROJECTION_DEPTH: return &d->depth.v[v];
	case KVB_LAYER_ZONE_3D: return &d->zone_3d.v[v];
	default: return &d->proj.v[v];
	}
}

// Whether the frame composes into the private sRGB target: not in the
// legacy colour mode, and not when one projection layer of sRGB images
// alone can be sampled without decoding.
static bool
wants_compose_target(struct comp_gl_compositor *c)
{
	if (c->color_legacy) {
		return false;
	}
	const struct comp_layer_accum *la = &c->frame_layers;
	// drawing counts the layers that draw into the atlas, and first is the first such layer.
	// all_srgb looks at every swapchain slot of those layers.
	uint32_t drawing = 0;
	bool all_srgb = true;
	const struct comp_layer *first = NULL;
	for (uint32_t i = 0; i < la->layer_count; i++) {
		const struct comp_layer *l = &la->layers[i];
		if (!layer_draws_into_atlas(l->data.type)) {
			continue;
		}
		if (drawing++ == 0) {
			first = l;
		}
		for (uint32_t s = 0; s < COMP_LAYER_MAX_SWAPCHAINS; s++) {
			const struct comp_gl_swapchain *sc = (const struct comp_gl_swapchain *)l->sc_array[s];
			if (sc != NULL && sc->internal_format != GL_SRGB8_ALPHA8) {
				all_srgb = false;
			}
		}
	}
	// Example: one projection layer with two GL_SRGB8_ALPHA8 swapchains, and the extension
	// present, gives false. Its views are blitted with decode skipped, so the bytes reach the
	// atlas unchanged. Adding a quad layer makes drawing 2 and gives true. Blending then happens
	// on the sRGB compose target, which GL blends in linear space.
	const bool single_srgb_projection = drawing == 1 && first != NULL &&
	                                    (first->data.type == KVB_LAYER_PROJECTION ||
	                                     first->data.type == KVB_LAYER_PROJECTION_DEPTH) &&
	                                    all_srgb && gl_has_srgb_decode_ext();
	return !single_srgb_projection;
}

static void
tile_rect(const struct comp_gl_compositor *c, uint32_t v, struct comp_native_frect *out)
{
	int32_t x = 0, y = 0;
	// Rows count from the bottom. Example: 2 columns x 2 rows of 1920x1080 gives view 0 at (0,
	// 1080) and view 2 at (0, 0).
	comp_native_tile_origin(&c->layout, v, COMP_NATIVE_ROWS_BOTTOM_UP, &x, &y);
	out->x = (float)x;
	out->y = (float)y;
	out->w = (float)c->layout.view_width;
	out->h = (float)c->layout.view_height;
}

static void
set_viewport(const struct comp_native_frect *r)
{
	glViewport((GLint)r->x, (GLint)r->y, (GLsizei)r->w, (GLsizei)r->h);
}

static void
gl_blit_projection_layer(struct comp_gl_compositor *c,
                         const struct comp_layer *l,
                         bool tile_drawn[COMP_NATIVE_MAX_VIEWS],
                         uint32_t window_width,
                         uint32_t window_height)
{
	const kvb_layer_data *d = &l->data;
	// Only the views both the layer and the layout have are drawn, clamped to
	// 1..COMP_NATIVE_MAX_VIEWS. Example: a 2-view layer on a 4-view layout fills tiles 0 and 1.
	uint32_t views = d->view_count < c->layout.view_count ? d->view_count : c->layout.view_count;
	if (views < 1) {
		views = 1;
	}
	if (views > COMP_NATIVE_MAX_VIEWS) {
		views = COMP_NATIVE_MAX_VIEWS;
	}
	for (uint32_t v = 0; v < views; v++) {
		uint32_t mode;
		// Zone layers always blend, premultiplied unless flagged unpremultiplied. The first layer
		// to reach an empty tile writes opaquely over the clear colour. Later layers on that tile
		// blend as their flags ask.
		if (d->type == KVB_LAYER_ZONE_3D) {
			mode = (d->flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0 ? 2 : 1;
		} else if (!tile_drawn[v]) {
			mode = 0;
		} else {
			mode = comp_layer_blend_mode_from_flags(d->flags);
		}
		kvb_swapchain *xsc = l->sc_array[v];
		const kvb_layer_projection_view_data *pv = projection_view(d, v);
		const uint32_t tex = gl_swapchain_texture(xsc, pv->sub.image_index);
		// A view with no image leaves its tile unmarked, so the next layer there still draws
		// opaquely.
		if (tex == 0) {
			continue;
		}
		struct comp_native_frect rect;
		tile_rect(c, v, &rect);
		if (d->type == KVB_LAYER_ZONE_3D) {
			struct comp_native_frect zone;
			// A zone layer is cut to its window rectangle inside the tile, and the view is skipped
			// when nothing of it falls in the tile.
			if (!comp_native_zone_rect_in_tile(&d->zone_3d.zone_rect, &rect, window_width, window_height,
			                                   COMP_NATIVE_ROWS_BOTTOM_UP, &zone)) {
				continue;
			}
			rect = zone;
		}
		set_viewport(&rect);
		gl_set_blend_mode(mode);

		const struct comp_gl_swapchain *sc = (const struct comp_gl_swapchain *)xsc;
		const bool array = sc->target == GL_TEXTURE_2D_ARRAY;
		const struct gl_program *p = &c->prog[array ? GL_PROG_BLIT_ARRAY : GL_PROG_BLIT2D];
		ogl.UseProgram(p->name);
		gl_program_set_color(p, mode == 3);
		if (array) {
			ogl.Uniform1f(p->u_layer, (float)pv->sub.array_index);
		}
		ogl.Uniform1f(p->u_flip_y, 0.0f);
		ogl.ActiveTexture(GL_TEXTURE0);
		gl_bind_texture_srgb_decode(sc->target, tex, c->compose_in_use);
		const kvb_normalized_rect *nr = &pv->sub.norm_rect;
		// An empty sub-image rectangle means the whole image is sampled.
		if (nr->w > 0.0f && nr->h > 0.0f) {
			ogl.Uniform4f(p->u_src_rect, nr->x, nr->y, nr->w, nr->h);
		} else {
			ogl.Uniform4f(p->u_src_rect, 0.0f, 0.0f, 1.0f, 1.0f);
		}
		static uint32_t s_logged;
		// Only the first four blitted views of the process are logged.
		if (s_logged < 4) {
			s_logged++;
			U_LOG_I("GL BLIT eye=%u tex=%u img=%u nr=(%.3f,%.3f,%.3f,%.3f) vp=(%u,%u,%u,%u) view_count=%u hw3d=%d", v,
			        tex, pv->sub.image_index, (double)nr->x, (double)nr->y, (double)nr->w, (double)nr->h,
			        (unsigned)rect.x, (unsigned)rect.y, (unsigned)rect.w, (unsigned)rect.h, c->layout.view_count,
			        c->hardware_3d);
		}
		glDrawArrays(GL_TRIANGLES, 0, 3);
		glBindTexture(sc->target, 0);
		// A zone layer covers only part of its tile, so it never marks the tile as drawn.
		if (d->type != KVB_LAYER_ZONE_3D) {
			tile_drawn[v] = true;
		}
	}
	glDisable(GL_BLEND);
}

static void
gl_render_quad_layer(struct comp_gl_compositor *c,
                     const struct comp_layer *l,
                     const struct comp_layer_view_camera cams[COMP_NATIVE_MAX_VIEWS])
{
	const kvb_layer_data *d = &l->data;
	// The quad is drawn once per layout view, using swapchain slot 0 for every view.
	const uint32_t n = c->layout.view_count;
	kvb_swapchain *xsc = l->sc_array[0];
	const uint32_t tex = gl_swapchain_texture(xsc, d->quad.sub.image_index);
	if (tex == 0) {
		return;
	}
	const struct comp_gl_swapchain *sc = (const struct comp_gl_swapchain *)xsc;
	const bool array = sc->target == GL_TEXTURE_2D_ARRAY;
	const struct gl_program *p = &c->prog[array ? GL_PROG_QUAD_ARRAY : GL_PROG_QUAD];
	const uint32_t mode = comp_layer_blend_mode_from_flags(d->flags);
	const kvb_normalized_rect *nr = &d->quad.sub.norm_rect;
	bool any = false;
	for (uint32_t v = 0; v < n; v++) {
		// A view is skipped when the layer is hidden from it, or when that view's eye is not in
		// front of the quad.
		if (!comp_layer_view_visible(d, v, n) || !comp_layer_eye_in_front(&d->quad.pose, &cams[v].pose.position)) {
			continue;
		}
		// Program, texture and blend state are set only once, at the first view that sees the
		// quad. When no view sees it, nothing is bound and nothing is cleaned up.
		if (!any) {
			any = true;
			glDisable(GL_DEPTH_TEST);
			ogl.UseProgram(p->name);
			float post[4] = {0.0f, 0.0f, 1.0f, 1.0f};
			if (nr->w > 0.0f && nr->h > 0.0f) {
				post[0] = nr->x;
				post[1] = nr->y;
				post[2] = nr->w;
				post[3] = nr->h;
			}
			// flip_y moves the origin to the sub-rectangle's far edge and negates its height.
			// Example: (0, 0.25, 1, 0.5) becomes (0, 0.75, 1, -0.5).
			if (d->flip_y) {
				post[1] += post[3];
				post[3] = -post[3];
			}
			ogl.Uniform4f(p->u_post_transform, post[0], post[1], post[2], post[3]);
			if (array) {
				ogl.Uniform1f(p->u_layer, (float)d->quad.sub.array_index);
			}
			ogl.ActiveTexture(GL_TEXTURE0);
			gl_bind_texture_srgb_decode(sc->target, tex, c->compose_in_use);
			gl_program_set_layer_color(p, d, mode == 3);
			gl_set_blend_mode(mode);
			glEnable(GL_SCISSOR_TEST);
		}
		kvb_matrix_4x4 model, view_m, proj, view_model, mvp;
		const kvb_vec3 scale = {d->quad.size.x, d->quad.size.y, 1.0f};
		// The model matrix scales by the quad's size, with 1 for depth. mvp is proj x view x
		// model, with a near plane at 0.1.
		math_mat4_from_pose_scale(&d->quad.pose, &scale, &model);
		math_mat4_view_from_pose(&cams[v].pose, &view_m);
		math_mat4_projection_from_fov(&cams[v].fov, 0.1f, &proj);
		math_mat4_multiply(&view_m, &model, &view_model);
		math_mat4_multiply(&proj, &view_model, &mvp);
		ogl.UniformMatrix4fv(p->u_mvp, 1, GL_FALSE, mvp.v);
		struct comp_native_frect rect;
		tile_rect(c, v, &rect);
		set_viewport(&rect);
		glScissor((GLint)rect.x, (GLint)rect.y, (GLsizei)rect.w, (GLsizei)rect.h);
		glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
		static bool s_first;
		if (!s_first) {
			s_first = true;
			U_LOG_I("#1581: GL drew its first quad layer");
		}
	}
	if (any) {
		glDisable(GL_SCISSOR_TEST);
		glDisable(GL_BLEND);
		glBindTexture(sc->target, 0);
	}
}

static void
gl_render_equirect2_layer(struct comp_gl_compositor *c,
                          const struct comp_layer *l,
                          const struct comp_layer_view_camera cams[COMP_NATIVE_MAX_VIEWS])
{
	const kvb_layer_data *d = &l->data;
	const kvb_layer_equirect2_data *e = &d->equirect2;
	const uint32_t n = c->layout.view_count;
	kvb_swapchain *xsc = l->sc_array[0];
	const uint32_t tex = gl_swapchain_texture(xsc, e->sub.image_index);
	if (tex == 0) {
		return;
	}
	const struct comp_gl_swapchain *sc = (const struct comp_gl_swapchain *)xsc;
	const bool array = sc->target == GL_TEXTURE_2D_ARRAY;
	const struct gl_program *p = &c->prog[array ? GL_PROG_EQUIRECT2_ARRAY : GL_PROG_EQUIRECT2];
	const uint32_t mode = comp_layer_blend_mode_from_flags(d->flags);
	bool any = false;
	// Like the quad path, program state is set at the first visible view, and every view shares
	// swapchain slot 0.
	for (uint32_t v = 0; v < n; v++) {
		if (!comp_layer_view_visible(d, v, n)) {
			continue;
		}
		if (!any) {
			any = true;
			ogl.UseProgram(p->name);
			ogl.Uniform1f(p->u_radius, isinf(e->radius) ? 0.0f : e->radius);
			ogl.Uniform1f(p->u_central_horizontal_angle, e->central_horizontal_angle);
			ogl.Uniform1f(p->u_upper_vertical_angle, e->upper_vertical_angle);
			ogl.Uniform1f(p->u_lower_vertical_angle, e->lower_vertical_angle);
			const kvb_normalized_rect *nr = &e->sub.norm_rect;
			float post[4] = {0.0f, 0.0f, 1.0f, 1.0f};
			if (nr->w > 0.0f && nr->h > 0.0f) {
				post[0] = nr->x;
				post[1] = nr->y;
				post[2] = nr->w;
				post[3] = nr->h;
			}
			if (d->flip_y) {
				post[1] += post[3];
				post[3] = -post[3];
			}
			ogl.Uniform4f(p->u_post_transform, post[0], post[1], post[2], post[3]);
			if (array) {
				ogl.Uniform1f(p->u_layer, (float)e->sub.array_index);
			}
			ogl.ActiveTexture(GL_TEXTURE0);
			gl_bind_texture_srgb_decode(sc->target, tex, c->compose_in_use);
			gl_program_set_layer_color(p, d, mode == 3);
			gl_set_blend_mode(mode);
			glEnable(GL_SCISSOR_TEST);
		}
		kvb_matrix_4x4 model, view_m, view_model, inverse;
		const kvb_vec3 one = {1.0f, 1.0f, 1.0f};
		math_mat4_from_pose_scale(&e->pose, &one, &model);
		math_mat4_view_from_pose(&cams[v].pose, &view_m);
		math_mat4_multiply(&view_m, &model, &view_model);
		// The inverse of view x model takes this view's eye space into the sphere's own space.
		math_mat4_invert(&view_model, &inverse);
		ogl.UniformMatrix4fv(p->u_mv_inverse, 1, GL_FALSE, inverse.v);
		const kvb_fov *fov = &cams[v].fov;
		const float tl = tanf(fov->angle_left), tr = tanf(fov->angle_right);
		const float tu = tanf(fov->angle_up), td = tanf(fov->angle_down);
		// The FOV is sent as the lower-left tangent and the tangent extent. Example: symmetric
		// 45-degree angles give (-1, -1, 2, 2).
		ogl.Uniform4f(p->u_to_tangent, tl, td, tr - tl, tu - td);
		struct comp_native_frect rect;
		tile_rect(c, v, &rect);
		set_viewport(&rect);
		glScissor((GLint)rect.x, (GLint)rect.y, (GLsizei)rect.w, (GLsizei)rect.h);
		glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
		static bool s_first;
		if (!s_first) {
			s_first = true;
			U_LOG_I("#1602: GL drew its first equirect2 layer");
		}
	}
	if (any) {
		glDisable(GL_SCISSOR_TEST);
		glDisable(GL_BLEND);
		glBindTexture(sc->target, 0);
	}
}

static bool
gl_draw_window_space_layers(struct comp_gl_compositor *c)
{
	const struct comp_layer_accum *la = &c->frame_layers;
	bool drew = false;
	const uint32_t n = c->layout.view_count;
	const struct gl_program *p = &c->prog[GL_PROG_RECT];
	for (uint32_t i = 0; i < la->layer_count; i++) {
		const struct comp_layer *l = &la->layers[i];
		if (l->data.type != KVB_LAYER_WINDOW_SPACE) {
			continue;
		}
		const kvb_layer_window_space_data *ws = &l->data.window_space;
		const uint32_t tex = gl_swapchain_texture(l->sc_array[0], ws->sub.image_index);
		if (tex == 0) {
			continue;
		}
		// Window-space layers blend with straight alpha in both colour and alpha. This differs
		// from mode 2, which adds source alpha unweighted.
		ogl.UseProgram(p->name);
		glEnable(GL_BLEND);
		ogl.BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
		const kvb_normalized_rect *nr = &ws->sub.norm_rect;
		if (nr->w > 0.0f && nr->h > 0.0f) {
			ogl.Uniform4f(p->u_src_rect, nr->x, nr->y, nr->w, nr->h);
		} else {
			ogl.Uniform4f(p->u_src_rect, 0.0f, 0.0f, 1.0f, 1.0f);
		}
		const struct comp_gl_swapchain *sc = (const struct comp_gl_swapchain *)l->sc_array[0];
		ogl.ActiveTexture(GL_TEXTURE0);
		gl_bind_texture_srgb_decode(GL_TEXTURE_2D, tex, c->compose_in_use);
		for (uint32_t v = 0; v < n; v++) {
			// Offsets spread linearly from -disparity/2 for view 0 to +disparity/2 for the last
			// view. Example: 4 views and disparity 0.02 give -0.01, -0.0033, 0.0033 and 0.01. A
			// single view gets 0.
			float s = n > 1 ? ((float)v / (float)(n - 1)) * ws->disparity - ws->disparity * 0.5f : 0.0f;
			struct comp_native_frect rect;
			tile_rect(c, v, &rect);
			set_viewport(&rect);
			// Converts a top-left fraction of the tile into a clip-space origin and size. Example:
			// x 0.25, y 0.1, width 0.5, height 0.2 with s 0 give (-0.5, 0.4, 1.0, 0.4).
			ogl.Uniform4f(p->u_rect, 2.0f * (ws->x + s) - 1.0f, 1.0f - 2.0f * (ws->y + ws->height),
			              2.0f * ws->width, 2.0f * ws->height);
			glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
		}
		(void)sc;
		glBindTexture(GL_TEXTURE_2D, 0);
		glDisable(GL_BLEND);
		drew = true;
	}
	// True tells the caller that the compose target changed after its first copy to the atlas.
	return drew;
}

static void
gl_poll_capture(struct comp_gl_compositor *c)
{
	// Only one capture is in flight at a time. While one is pending, no new order is polled.
	if (c->capture.pending) {
		return;
	}
	struct u_atlas_capture_order order;
	memset(&order, 0, sizeof(order));
	// The mailbox is offered only once it is ready.
	u_atlas_capture_poll(&order, c->mailbox_ready ? &c->mailbox : NULL);
	if (!order.requested) {
		return;
	}
	c->capture.pending = true;
	c->capture.mode = (uint32_t)order.projection;
	memcpy(c->capture.path, order.path, sizeof(c->capture.path));
	c->capture.from_mailbox = order.from_request != 0;
	c->capture.sequence = order.request_sequence;
}

// The mode's tile grid and view size for this frame.
static void
gl_apply_mode_layout(struct comp_gl_compositor *c, const kvb_rendering_mode *mode)
{
	// With no mode, the layout fields keep their previous values.
	if (mode == NULL) {
		return;
	}
	c->hardware_3d = mode->hardware_display_3d;
	// A zero tile count in the mode keeps the previous count.
	if (mode->tile_columns != 0) {
		c->tile_columns = mode->tile_columns;
	}
	if (mode->tile_rows != 0) {
		c->tile_rows = mode->tile_rows;
	}
	// A legacy session keeps its previous view size.
	if (c->legacy_session) {
		return;
	}
	uint32_t cw = 0, ch = 0;
	gl_client_size(c, &cw, &ch);
	// The client size is used when the window is not the compositor's own or the frame has zones,
	// and only when that size is known.
	const bool use_region = (!c->owns_window || c->has_zone3d) && cw != 0 && ch != 0;
	uint32_t vw = 0, vh = 0;
	// If no size can be derived, the previous view size stays.
	if (comp_native_view_size_from_mode(mode, use_region, cw, ch, false, 0, 0, &vw, &vh)) {
		c->view_width = vw;
		c->view_height = vh;
	}
}

// The application renders into the images on its own context; the fence
// each release put after that rendering is waited on by the GPU, on the
// compositor's context, before any image of the frame is sampled.
static void
gl_wait_released_images(const struct comp_layer_accum *la)
{
	// Every swapchain slot of every layer is waited on. This includes layers that are never drawn
	// and the image used as the zero-copy atlas.
	for (uint32_t i = 0; i < la->layer_count; i++) {
		for (uint32_t s = 0; s < COMP_LAYER_MAX_SWAPCHAINS; s++) {
			kvb_swapchain *xsc = la->layers[i].sc_array[s];
			if (xsc != NULL) {
				gl_swapchain_wait_released(xsc);
			}
		}
	}
}

void
gl_compositor_compose_locked(struct comp_gl_compositor *c)
{
	// Called with the mutex held. The capture order is polled, and the clock read, before the
	// empty-frame return, so both happen even on frames without layers.
	gl_poll_capture(c);

	const int64_t now = (int64_t)os_monotonic_get_ns();
	// Seconds since the previous compose. Example: 11 ms apart gives 0.011. The first frame
	// assumes 0.016.
	const float dt = c->last_commit_ns != 0 ? (float)((double)(now - c->last_commit_ns) / 1e9) : 0.016f;
	c->last_commit_ns = now;

	struct comp_layer_accum *la = &c->frame_layers;
	if (la->layer_count == 0) {
		return;
	}
	// Sets the local-2D and zone flags for this frame, which the clear colour and zone fallback
	// below read.
	comp_native_layer_kinds(la, &c->has_local2d, &c->has_zone3d);

	struct gl_saved_context saved;
	// Nothing has been changed yet, so the failure return leaves no state to undo.
	if (!gl_make_current(c, &saved)) {
		U_LOG_W("layer_commit: the compositor's context could not be made current (err=%lu)",
		        (unsigned long)GetLastError());
		return;
	}
	gl_wait_released_images(la);
	comp_frame_phases_mark(&c->commit_phases, GL_PHASE_RELEASE_WAIT, (int64_t)os_monotonic_get_ns());
	// These four capabilities are recorded here and re-enabled at the end if they were on.
	const bool was_depth = glIsEnabled(GL_DEPTH_TEST);
	const bool was_blend = glIsEnabled(GL_BLEND);
	const bool was_cull = glIsEnabled(GL_CULL_FACE);
	const bool was_scissor = glIsEnabled(GL_SCISSOR_TEST);
	glDisable(GL_DEPTH_TEST);
	glDisable(GL_BLEND);
	glDisable(GL_CULL_FACE);
	glDisable(GL_SCISSOR_TEST);
	glDisable(GL_FRAMEBUFFER_SRGB);

	// The keyboard's display-mode and rendering-mode keys; the frame takes
	// the mode after them.
	bool enable_3d = false;
	if (comp_native_keyboard_switches(c->xdev, c->xsysd, comp_native_active_mode(c->xdev), c->legacy_session,
	                                  &c->saved_3d_mode, &enable_3d) &&
	    c->dp != NULL && KVB_DP_GL_HAS(c->dp, request_display_mode)) {
		kvb_dp_gl_request_display_mode(c->dp, enable_3d);
	}

	// A zone frame on a display processor without local zones: the whole
	// panel goes 3D, asked once per run of zone frames.
	if (c->has_zone3d) {
		// Example: three zone frames in a row send one request. A frame without zones resets the
		// flag, so the next zone frame asks again.
		if (!gl_zone_dp_supported(c) && !c->zone_fallback_requested && c->dp != NULL) {
			kvb_dp_gl_request_display_mode(c->dp, true);
			c->zone_fallback_requested = true;
		}
	} else {
		c->zone_fallback_requested = false;
	}

	c->published.texture = 0;
	const kvb_rendering_mode *mode = comp_native_active_mode(c->xdev);
	gl_apply_mode_layout(c, mode);
	// The layout is built after the mode's grid and view size are applied, so this frame already
	// uses them.
	comp_native_frame_layout(la, c->tile_columns, c->tile_rows, c->view_width, c->view_height, &c->layout);

	// Zero copy: one projection layer already laid out as the atlas.
	c->frame_zero_copy = false;
	if (mode != NULL) {
		enum comp_native_zc_verdict zc = comp_native_zero_copy_check(
		    la, mode, false, c->color_legacy, COMP_NATIVE_ROWS_BOTTOM_UP, describe_image, c);
		// The application's image for view 0 becomes the frame's atlas. No framebuffer is bound
		// and nothing is drawn, so no projection capture is dispatched for this frame.
		if (zc == COMP_NATIVE_ZC_OK) {
			const struct comp_layer *l = &la->layers[0];
			const struct comp_gl_swapchain *sc = (const struct comp_gl_swapchain *)l->sc_array[0];
			c->frame_zero_copy = true;
			c->frame_atlas_tex = gl_swapchain_texture(l->sc_array[0], projection_view(&l->data, 0)->sub.image_index);
			c->frame_atlas_width = sc->info.width;
			c->frame_atlas_height = sc->info.height;
		} else if (zc == COMP_NATIVE_ZC_COLOR_NEEDS_ENCODE) {
			static bool s_logged;
			// Logged once per process; the frame is then composed instead.
			if (!s_logged) {
				s_logged = true;
				U_LOG_W("[ZC] refused: reason=color_needs_encode \xe2\x80\x94 a UNORM swapchain is scene-linear and "
				        "owes the sRGB encode, which only the compose path can apply (#1589)");
			}
		}
	}

	if (!c->frame_zero_copy) {
		c->frame_atlas_tex = c->atlas_tex;
		c->frame_atlas_width = c->atlas_width;
		c->frame_atlas_height = c->atlas_height;

		// gl_ensure_compose_target runs only when the frame wants the compose target. Whichever
		// texture is chosen is attached to atlas_fbo again on every frame.
		c->compose_in_use = wants_compose_target(c) && gl_ensure_compose_target(c);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, c->atlas_fbo);
		ogl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
		                         c->compose_in_use ? c->compose_tex : c->atlas_tex, 0);
		// With an sRGB attachment, this makes GL encode and blend in linear space on write.
		if (c->compose_in_use) {
			glEnable(GL_FRAMEBUFFER_SRGB);
		}
		// The viewport covers the whole grid. Example: 2 columns x 1 row of 1920x1080 gives
		// 3840x1080.
		glViewport(0, 0, (GLsizei)(c->layout.tile_columns * c->layout.view_width),
		           (GLsizei)(c->layout.tile_rows * c->layout.view_height));
		// Transparent windows and zone frames clear to alpha 0; all other frames clear to opaque
		// black.
		if (c->transparent || c->has_zone3d) {
			glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
		} else {
			glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
		}
		glClear(GL_COLOR_BUFFER_BIT);

		uint32_t ww = 0, wh = 0;
		// Only zone layers read ww and wh. When the client size is unknown, they fall back to the
		// grid's size.
		if (c->has_zone3d && !gl_client_size(c, &ww, &wh)) {
			ww = c->layout.tile_columns * c->layout.view_width;
			wh = c->layout.tile_rows * c->layout.view_height;
		}
		ogl.BindVertexArray(c->vao);

		bool any_quad = false;
		for (uint32_t i = 0; i < la->layer_count; i++) {
			const uint32_t type = la->layers[i].data.type;
			any_quad = any_quad || type == KVB_LAYER_QUAD || type == KVB_LAYER_EQUIRECT2;
		}
		struct comp_layer_view_camera cams[COMP_NATIVE_MAX_VIEWS];
		memset(cams, 0, sizeof(cams));
		// Cameras are chosen only when a quad or equirect2 layer needs them. They use the cached
		// eye positions when those are valid.
		if (any_quad) {
			for (uint32_t v = 0; v < c->layout.view_count; v++) {
				comp_layer_view_camera_select_from_eyes(la, v, c->eyes_valid ? &c->eyes : NULL,
				                                        c->layout.view_count, NULL, 0.0f, 0.0f, &cams[v]);
			}
		}

		bool tile_drawn[COMP_NATIVE_MAX_VIEWS] = {false};
		// Layers are drawn in submission order, so each one lands over those before it.
		for (uint32_t i = 0; i < la->layer_count; i++) {
			const struct comp_layer *l = &la->layers[i];
			switch (l->data.type) {
			case KVB_LAYER_QUAD: gl_render_quad_layer(c, l, cams); break;
			case KVB_LAYER_EQUIRECT2: gl_render_equirect2_layer(c, l, cams); break;
			case KVB_LAYER_PROJECTION:
			case KVB_LAYER_PROJECTION_DEPTH:
			case KVB_LAYER_ZONE_3D: gl_blit_projection_layer(c, l, tile_drawn, ww, wh); break;
			default: break; // cube, cylinder and equirect1 layers are not drawn
			}
		}
		glDisable(GL_BLEND);
		if (c->compose_in_use) {
			// The atlas must hold the composed bytes before the projection capture reads it.
			gl_copy_compose_to_atlas(c);
		}
		gl_compositor_dispatch_capture(c, U_ATLAS_CAPTURE_PROJECTION);
		// Window-space layers are drawn after the projection capture, so only the atlas capture at
		// the end shows them. On the compose target they need a second copy to reach the atlas.
		if (gl_draw_window_space_layers(c) && c->compose_in_use) {
			gl_copy_compose_to_atlas(c);
		}
		glDisable(GL_FRAMEBUFFER_SRGB);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	}

	ogl.BindVertexArray(c->vao);
	const uint32_t atlas = c->frame_atlas_tex;
	comp_frame_phases_mark(&c->commit_phases, GL_PHASE_COMPOSE, (int64_t)os_monotonic_get_ns());
	if (c->shared_output) {
		gl_shared_texture_present(c, atlas);
	} else {
		c->last_atlas_tex = atlas;
		c->last_dt = dt;
		// armed is 0 when the atlas is the application's image, and 1 when the compositor drew it.
		c->armed = c->frame_zero_copy ? 0 : 1;
		gl_window_present(c, atlas, dt, false);
		if (debug_get_switch_gl_repaint_appthread() && !c->frame_zero_copy) {
			// A probe of the repaint road on the application's thread.
			gl_window_present(c, atlas, dt, true);
		}
		const uint64_t done = os_monotonic_get_ns();
		c->last_app_present_ns = done;
		u_repaint_gate_note_app_frame(&c->gate, done);
	}

	// Predicted eyes are read after the present and feed the next frame's cameras. A failed or
	// invalid answer keeps the previous eyes, and eyes_valid never returns to false here.
	if (c->dp != NULL && KVB_DP_GL_HAS(c->dp, get_predicted_eye_positions)) {
		kvb_eye_positions eyes;
		memset(&eyes, 0, sizeof(eyes));
		bool ok = kvb_dp_gl_get_predicted_eye_positions(c->dp, &eyes);
		static int s_logged;
		// Only the first five reads of the process are logged.
		if (s_logged < 5) {
			U_LOG_I("EYE-CACHE[%d]: ok=%d valid=%d count=%d e0=(%.4f,%.4f,%.4f) e1=(%.4f,%.4f,%.4f)", s_logged,
			        ok, eyes.valid, (int)eyes.count, (double)eyes.eyes[0].x, (double)eyes.eyes[0].y,
			        (double)eyes.eyes[0].z, (double)eyes.eyes[1].x, (double)eyes.eyes[1].y,
			        (double)eyes.eyes[1].z);
			s_logged++;
		}
		if (ok && eyes.valid) {
			c->eyes = eyes;
			c->eyes_valid = true;
		}
	}

	ogl.BindVertexArray(0);
	ogl.UseProgram(0);
	glBindTexture(GL_TEXTURE_2D, 0);
	if (was_depth) {
		glEnable(GL_DEPTH_TEST);
	}
	if (was_blend) {
		glEnable(GL_BLEND);
	}
	if (was_cull) {
		glEnable(GL_CULL_FACE);
	}
	if (was_scissor) {
		glEnable(GL_SCISSOR_TEST);
	}
	// The zone mask is published and the atlas captured after GL state is restored, while the
	// compositor's context is still current.
	gl_publish_zone_mask(c);
	gl_compositor_dispatch_capture(c, U_ATLAS_CAPTURE_ATLAS);
	gl_restore_current(&saved);
}

kvb_result
gl_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	(void)sync_handle;
	struct comp_gl_compositor *c = comp_gl_compositor_from_xc(xc);
	// Handed to the output thread: nothing here waits for the compose or
	// the present.
	if (gl_output_queue_frame(c)) {
		c->in_frame = 0;
		return KVB_SUCCESS;
	}
	comp_frame_phases_begin(&c->commit_phases, (int64_t)os_monotonic_get_ns());
	os_mutex_lock(&c->mutex);
	comp_frame_phases_mark(&c->commit_phases, GL_PHASE_LOCK, (int64_t)os_monotonic_get_ns());
	struct gl_saved_context saved;
	// If the context cannot be made current, the accumulated layers are neither referenced nor
	// composed. The frame is dropped, yet success is still returned. sync_handle is ignored;
	// images are waited on through their release fences instead.
	if (gl_make_current(c, &saved)) {
		// The frame takes references to the accumulated layers before composing, because
		// compose_locked reads only frame_layers.
		gl_layers_reference(&c->frame_layers, &c->layer_accum);
		gl_compositor_compose_locked(c);
		gl_restore_current(&saved);
	}
	c->in_frame = 0;
	comp_frame_phases_mark(&c->commit_phases, GL_PHASE_AFTER, (int64_t)os_monotonic_get_ns());
	os_mutex_unlock(&c->mutex);
	comp_frame_phases_end_and_log(&c->commit_phases, (int64_t)os_monotonic_get_ns());
	return KVB_SUCCESS;
}

// From a finished atlas to pixels: the display processor weaves the atlas
// (cropped to its content), Local-2D content is composited over the woven
// image through a mask, and the result is presented to the window. Without
// a display processor the tiles are shown side by side, unwoven. The same
// road serves application frames and the repaint thread.
#include "comp_gl_internal.h"

#include "comp_d3d11_window.h"

#include "util/u_debug.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <dwmapi.h>

#include <string.h>

DEBUG_GET_ONCE_SWITCH(gl_late_weave, "HVN_LATE_WEAVE", U_SWITCH_OFF_IF_0, true)

bool
gl_ensure_target_texture(uint32_t *tex, uint32_t *fbo, uint32_t width, uint32_t height, uint32_t *io_width, uint32_t *io_height)
{
	if (*tex != 0 && *io_width == width && *io_height == height) {
		return true;
	}
	if (*tex != 0) {
		glDeleteTextures(1, tex);
		*tex = 0;
	}
	if (*fbo == 0) {
		ogl.GenFramebuffers(1, fbo);
	}
	glGenTextures(1, tex);
	glBindTexture(GL_TEXTURE_2D, *tex);
	glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)width, (GLsizei)height, 0, GL_RGBA, GL_UNSIGNED_BYTE, NULL);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
	glBindTexture(GL_TEXTURE_2D, 0);
	GLint prev = 0;
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &prev);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, *fbo);
	ogl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *tex, 0);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)prev);
	*io_width = width;
	*io_height = height;
	return true;
}

static void
content_size(const struct comp_gl_compositor *c, uint32_t *out_w, uint32_t *out_h)
{
	const uint32_t cols = c->layout.tile_columns != 0 ? c->layout.tile_columns : c->tile_columns;
	const uint32_t rows = c->layout.tile_rows != 0 ? c->layout.tile_rows : c->tile_rows;
	const uint32_t vw = c->layout.view_width != 0 ? c->layout.view_width : c->view_width;
	const uint32_t vh = c->layout.view_height != 0 ? c->layout.view_height : c->view_height;
	*out_w = cols * vw;
	*out_h = rows * vh;
}

// The display processor's input: the atlas itself when its content fills
// it, else the content region copied into the crop texture.
static uint32_t
gl_crop_input(struct comp_gl_compositor *c, uint32_t atlas)
{
	uint32_t cw = 0, ch = 0;
	content_size(c, &cw, &ch);
	const uint32_t aw = atlas == c->atlas_tex ? c->atlas_width : c->frame_atlas_width;
	const uint32_t ah = atlas == c->atlas_tex ? c->atlas_height : c->frame_atlas_height;
	if ((cw == aw && ch == ah) || cw == 0 || ch == 0) {
		return atlas;
	}
	if (c->crop_tex == 0 || c->crop_width != cw || c->crop_height != ch) {
		if (c->crop_tex != 0) {
			glDeleteTextures(1, &c->crop_tex);
		}
		glGenTextures(1, &c->crop_tex);
		glBindTexture(GL_TEXTURE_2D, c->crop_tex);
		glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)cw, (GLsizei)ch, 0, GL_RGBA, GL_UNSIGNED_BYTE, NULL);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
		glBindTexture(GL_TEXTURE_2D, 0);
		c->crop_width = cw;
		c->crop_height = ch;
		U_LOG_I("GL crop: created DP input texture %ux%u (atlas %ux%u)", cw, ch, aw, ah);
	}
	// The read side takes the atlas (the compositor's or the application's
	// image) through a temporary attachment of the atlas framebuffer.
	GLint prev_draw = 0, prev_read = 0;
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &prev_draw);
	glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &prev_read);
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, c->atlas_fbo);
	ogl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, atlas, 0);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, c->second_fbo);
	ogl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, c->crop_tex, 0);
	ogl.BlitFramebuffer(0, 0, (GLint)cw, (GLint)ch, 0, 0, (GLint)cw, (GLint)ch, GL_COLOR_BUFFER_BIT, GL_NEAREST);
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)prev_read);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)prev_draw);
	return c->crop_tex;
}

static void
gl_process_atlas(struct comp_gl_compositor *c, uint32_t input, uint32_t w, uint32_t h)
{
	glViewport(0, 0, (GLsizei)w, (GLsizei)h);
	const uint32_t cols = c->layout.tile_columns != 0 ? c->layout.tile_columns : c->tile_columns;
	const uint32_t rows = c->layout.tile_rows != 0 ? c->layout.tile_rows : c->tile_rows;
	const uint32_t vw = c->layout.view_width != 0 ? c->layout.view_width : c->view_width;
	const uint32_t vh = c->layout.view_height != 0 ? c->layout.view_height : c->view_height;
	kvb_dp_gl_process_atlas(c->dp, input, vw, vh, cols, rows, GL_RGBA8, w, h, 0, 0, 0, 0);
}

// Plain weave into the bound draw framebuffer.
static void
gl_crop_and_process_dp(struct comp_gl_compositor *c, uint32_t atlas, uint32_t w, uint32_t h)
{
	const uint32_t input = gl_crop_input(c, atlas);
	if (debug_get_switch_gl_late_weave()) {
		DwmFlush();
	}
	gl_process_atlas(c, input, w, h);
}

static void
gl_dp_weave_to_fbo(struct comp_gl_compositor *c, uint32_t atlas, uint32_t fbo, uint32_t w, uint32_t h)
{
	const uint32_t input = gl_crop_input(c, atlas);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
	gl_process_atlas(c, input, w, h);
}

static void
gl_draw_local2d_layer(struct comp_gl_compositor *c, const struct comp_layer *l, uint32_t W, uint32_t H)
{
	const kvb_layer_local_2d_data *d = &l->data.local_2d;
	const uint32_t tex = gl_swapchain_texture(l->sc_array[0], d->sub.image_index);
	if (tex == 0 || d->rect.w <= 0 || d->rect.h <= 0) {
		return;
	}
	const struct gl_program *p = &c->prog[GL_PROG_RECT];
	glEnable(GL_BLEND);
	const bool unpremultiplied = (l->data.flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0;
	ogl.BlendFuncSeparate(unpremultiplied ? GL_SRC_ALPHA : GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE,
	                      GL_ONE_MINUS_SRC_ALPHA);
	ogl.ActiveTexture(GL_TEXTURE0);
	glBindTexture(GL_TEXTURE_2D, tex);
	const float x = (float)d->rect.x, y = (float)d->rect.y, w = (float)d->rect.w, h = (float)d->rect.h;
	ogl.Uniform4f(p->u_rect, x / (float)W * 2.0f - 1.0f, ((float)H - (y + h)) / (float)H * 2.0f - 1.0f,
	              w / (float)W * 2.0f, h / (float)H * 2.0f);
	const kvb_normalized_rect *nr = &d->sub.norm_rect;
	float sx = 0.0f, sy = 0.0f, sw = 1.0f, sh = 1.0f;
	if (nr->w > 0.0f && nr->h > 0.0f) {
		sx = nr->x;
		sy = nr->y;
		sw = nr->w;
		sh = nr->h;
	}
	// The rectangle program's v runs downwards: an image stored bottom-up
	// (the layer's y-flip) is sampled as it is, any other one upside down.
	if (l->data.flip_y) {
		ogl.Uniform4f(p->u_src_rect, sx, sy, sw, sh);
	} else {
		ogl.Uniform4f(p->u_src_rect, sx, sy + sh, sw, -sh);
	}
	glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
	glBindTexture(GL_TEXTURE_2D, 0);
}

// Weave plus Local-2D composite into target; false when the frame has
// nothing to composite (the caller weaves plainly).
static bool
gl_composite_local_2d(struct comp_gl_compositor *c, uint32_t atlas, uint32_t target, uint32_t w, uint32_t h, bool repaint)
{
	const struct comp_layer_accum *la = &c->layer_accum;
	const bool zone = c->has_zone3d;
	const bool explicit_mask = !zone && c->active_mask != NULL && c->active_mask->submitted && c->active_mask->texture != 0;
	if ((!zone && !explicit_mask && !c->has_local2d) || c->prog[GL_PROG_COMPOSITE].name == 0 || w == 0 || h == 0) {
		return false;
	}
	const int32_t first_projection = comp_native_first_projection_index(la);
	gl_ensure_target_texture(&c->weave_tex, &c->weave_fbo, w, h, &c->target_width, &c->target_height);
	gl_ensure_target_texture(&c->twod_tex, &c->twod_fbo, w, h, &c->twod_width, &c->twod_height);

	uint32_t mask = 0;
	int composite_mode = 1;
	kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
	if (zone) {
		float feathers[COMP_NATIVE_MAX_MASK_RECTS];
		uint32_t n = comp_native_zone_rects(la, rects, feathers, COMP_NATIVE_MAX_MASK_RECTS);
		uint32_t wish = gl_update_zone_wish_mask(c, rects, n, w, h);
		if (c->frame_wish_mask != NULL && c->frame_wish_mask->texture != 0) {
			if (c->published.source != c->frame_wish_mask) {
				c->published.generation++;
			}
			c->published.source = c->frame_wish_mask;
			c->published.texture = c->frame_wish_mask->texture;
			c->published.width = c->frame_wish_mask->width;
			c->published.height = c->frame_wish_mask->height;
		} else if (wish != 0) {
			if (c->published.source != NULL ||
			    comp_native_mask_key_compare(&c->published_key, rects, NULL, n, w, h, NULL) != COMP_NATIVE_MASK_SAME) {
				c->published.generation++;
				comp_native_mask_key_store(&c->published_key, rects, NULL, n, w, h);
			}
			c->published.source = NULL;
			c->published.texture = wish;
			c->published.width = w;
			c->published.height = h;
		}
		bool feathered = false;
		for (uint32_t i = 0; i < n; i++) {
			feathered = feathered || feathers[i] > 0.0f;
		}
		mask = wish;
		if (feathered) {
			uint32_t f = gl_update_zone_feather_mask(c, rects, feathers, n, w, h);
			if (f != 0) {
				mask = f;
			}
		}
		composite_mode = 2;
	} else if (explicit_mask) {
		mask = c->active_mask->texture;
		composite_mode = 0;
	} else {
		uint32_t n = comp_native_local2d_rects(la, first_projection, true, rects, COMP_NATIVE_MAX_MASK_RECTS);
		mask = gl_update_implicit_mask(c, rects, n, w, h);
		composite_mode = 1;
	}
	if (mask == 0) {
		return false;
	}

	// 2D content: a repaint reuses the last application frame's.
	if (!repaint) {
		ogl.BindFramebuffer(GL_FRAMEBUFFER, c->twod_fbo);
		glViewport(0, 0, (GLsizei)w, (GLsizei)h);
		glDisable(GL_SCISSOR_TEST);
		glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
		glClear(GL_COLOR_BUFFER_BIT);
		ogl.UseProgram(c->prog[GL_PROG_RECT].name);
		ogl.BindVertexArray(c->vao);
		for (uint32_t i = 0; i < la->layer_count; i++) {
			const struct comp_layer *l = &la->layers[i];
			if (l->data.type != KVB_LAYER_LOCAL_2D) {
				continue;
			}
			if (!zone && first_projection >= 0 && (int32_t)i < first_projection) {
				continue; // under the projection: the backdrop, not drawn over the weave
			}
			gl_draw_local2d_layer(c, l, w, h);
		}
		glDisable(GL_BLEND);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	}

	gl_dp_weave_to_fbo(c, atlas, c->weave_fbo, w, h);

	ogl.BindFramebuffer(GL_FRAMEBUFFER, target);
	glViewport(0, 0, (GLsizei)w, (GLsizei)h);
	glDisable(GL_BLEND);
	glDisable(GL_SCISSOR_TEST);
	const struct gl_program *p = &c->prog[GL_PROG_COMPOSITE];
	ogl.UseProgram(p->name);
	ogl.BindVertexArray(c->vao);
	ogl.Uniform1i(p->u_composite_mode, composite_mode);
	ogl.ActiveTexture(GL_TEXTURE0);
	glBindTexture(GL_TEXTURE_2D, c->twod_tex);
	ogl.ActiveTexture(GL_TEXTURE1);
	glBindTexture(GL_TEXTURE_2D, mask);
	ogl.ActiveTexture(GL_TEXTURE2);
	glBindTexture(GL_TEXTURE_2D, c->weave_tex);
	glDrawArrays(GL_TRIANGLES, 0, 3);
	glBindTexture(GL_TEXTURE_2D, 0);
	ogl.ActiveTexture(GL_TEXTURE1);
	glBindTexture(GL_TEXTURE_2D, 0);
	ogl.ActiveTexture(GL_TEXTURE0);
	glBindTexture(GL_TEXTURE_2D, 0);
	static bool s_logged;
	if (!s_logged) {
		s_logged = true;
		U_LOG_I("GL Local2D composite: %ux%u region, %s mask, twod=%s (mode=%d)", w, h,
		        zone ? "zone" : explicit_mask ? "explicit" : "implicit", c->has_local2d ? "local2d layers" : "(empty)",
		        composite_mode);
	}
	return true;
}

void
gl_render_output(struct comp_gl_compositor *c, uint32_t atlas, uint32_t target, uint32_t w, uint32_t h, bool repaint)
{
	ogl.BindFramebuffer(GL_FRAMEBUFFER, target);
	ogl.BindVertexArray(c->vao);

	if (c->dp != NULL) {
		static uint64_t s_counts[4]; // app ok, app declined, repaint ok, repaint declined
		bool ok = gl_composite_local_2d(c, atlas, target, w, h, repaint);
		s_counts[(repaint ? 2 : 0) + (ok ? 0 : 1)]++;
		const uint64_t total = s_counts[0] + s_counts[1] + s_counts[2] + s_counts[3];
		if (total % 240 == 0) {
			U_LOG_I("#868 gl composite: app ok=%llu declined=%llu | repaint ok=%llu declined=%llu",
			        (unsigned long long)s_counts[0], (unsigned long long)s_counts[1],
			        (unsigned long long)s_counts[2], (unsigned long long)s_counts[3]);
		}
		if (!ok) {
			ogl.BindFramebuffer(GL_FRAMEBUFFER, target);
			gl_crop_and_process_dp(c, atlas, w, h);
		}
		ogl.BindFramebuffer(GL_FRAMEBUFFER, target);
		return;
	}

	// Built-in path: the tiles side by side, unwoven.
	uint32_t tw = 0, th = 0;
	content_size(c, &tw, &th);
	const uint32_t aw = atlas == c->atlas_tex ? c->atlas_width : c->frame_atlas_width;
	const uint32_t ah = atlas == c->atlas_tex ? c->atlas_height : c->frame_atlas_height;
	const struct gl_program *p = &c->prog[GL_PROG_BLIT2D];
	glViewport(0, 0, (GLsizei)w, (GLsizei)h);
	ogl.UseProgram(p->name);
	gl_program_set_color(p, false);
	ogl.Uniform1f(p->u_flip_y, 0.0f);
	ogl.Uniform4f(p->u_src_rect, 0.0f, 0.0f, aw != 0 ? (float)tw / (float)aw : 1.0f,
	              ah != 0 ? (float)th / (float)ah : 1.0f);
	ogl.ActiveTexture(GL_TEXTURE0);
	glBindTexture(GL_TEXTURE_2D, atlas);
	glDrawArrays(GL_TRIANGLES, 0, 3);
	glBindTexture(GL_TEXTURE_2D, 0);
}

void
gl_window_present(struct comp_gl_compositor *c, uint32_t atlas, float dt, bool repaint)
{
	(void)dt;
	uint32_t w = 0, h = 0;
	content_size(c, &w, &h);
	uint32_t cw = 0, ch = 0;
	if (gl_client_size(c, &cw, &ch)) {
		w = cw;
		h = ch;
	}
	gl_render_output(c, atlas, 0, w, h, repaint);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	SwapBuffers(c->hdc);
	if (c->own_window != NULL) {
		comp_d3d11_window_signal_frame_presented(c->own_window);
	}
}

/*
 *
 * Transparent present.
 *
 */

void
comp_gl_transparent_setup(struct comp_gl_compositor *c)
{
	// Per-pixel transparency needs DirectComposition and a D3D11 composition
	// swap chain fed either through WGL_NV_DX_interop2 or a CPU readback.
	// What this driver lacks is found once here; the session then stays
	// opaque and is never retried.
	const bool forced = u_switch_get("HALVORN_GL_FORCE_READBACK", U_SWITCH_OFF_IF_EMPTY_OR_0, false);
	const bool interop = ogl_get_proc_address("wglDXOpenDeviceNV", NULL) != NULL &&
	                     ogl_get_proc_address("wglDXCloseDeviceNV", NULL) != NULL &&
	                     ogl_get_proc_address("wglDXRegisterObjectNV", NULL) != NULL &&
	                     ogl_get_proc_address("wglDXUnregisterObjectNV", NULL) != NULL &&
	                     ogl_get_proc_address("wglDXLockObjectsNV", NULL) != NULL &&
	                     ogl_get_proc_address("wglDXUnlockObjectsNV", NULL) != NULL;
	if (forced) {
		U_LOG_W("Transparent GL: HALVORN_GL_FORCE_READBACK set \xe2\x80\x94 using no-interop readback path");
	} else if (!interop) {
		U_LOG_W("Transparent GL: WGL_NV_DX_interop2 unavailable on this GPU/driver \xe2\x80\x94 using no-interop "
		        "readback present path");
	}
	HMODULE dcomp = LoadLibraryA("dcomp.dll");
	FARPROC create = dcomp != NULL ? GetProcAddress(dcomp, "DCompositionCreateDevice2") : NULL;
	if (dcomp != NULL) {
		FreeLibrary(dcomp);
	}
	if (create == NULL) {
		U_LOG_W("Transparent GL: DirectComposition bind failed: 0x%08x \xe2\x80\x94 DirectComposition is not "
		        "available; the window stays opaque",
		        (unsigned)HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
		return;
	}
	U_LOG_W("Transparent GL: the composition present bridge is not part of this build \xe2\x80\x94 the window stays "
	        "opaque");
}

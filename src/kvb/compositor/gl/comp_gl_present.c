// From a finished atlas to pixels: the display processor weaves the atlas
// (cropped to its content), Local-2D content is composited over the woven
// image through a mask, and the result is presented to the window. Without
// a display processor the tiles are shown side by side, unwoven. The same
// road serves application frames and the repaint thread.
#include "comp_gl_internal.h"

#include "comp_d3d11_window.h"
#include "comp_gl_dcomp.h"
#include "comp_multi.h"
#include "comp_native_qwerty.h"

#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_hud.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <dwmapi.h>
#include <stb_image_write.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The late-weave switch is on unless set to 0, and it makes the plain weave call DwmFlush first;
// the repaint-diagnostic and reflatten switches are off unless set to 1. Diagnostics adds crop
// sampling, composite logging and PNG dumps; reflatten makes repaints redraw the 2D content
// instead of reusing the last application frame's.
DEBUG_GET_ONCE_SWITCH(gl_late_weave, "HVN_LATE_WEAVE", U_SWITCH_OFF_IF_0, true)
DEBUG_GET_ONCE_SWITCH(gl_repaint_diag, "HVN_WEAVE_REPAINT_DIAG", U_SWITCH_ON_IF_1, false)
DEBUG_GET_ONCE_SWITCH(gl_repaint_reflatten, "HVN_WEAVE_REPAINT_REFLATTEN", U_SWITCH_ON_IF_1, false)

/*
 *
 * Diagnostics.
 *
 */

bool
gl_dump_texture_png(uint32_t tex, uint32_t w, uint32_t h, const char *path)
{
	// Writes an RGBA8 texture of w x h to a PNG at path. Returns false for a zero texture or size,
	// when either buffer cannot be allocated, or when the PNG write fails.
	if (tex == 0 || w == 0 || h == 0) {
		return false;
	}
	// Four bytes per pixel: w = 1920 gives a 7680-byte row, and with pack alignment 1 the rows are
	// tightly packed at exactly that stride.
	const size_t row = (size_t)w * 4;
	uint8_t *pixels = malloc(row * h);
	uint8_t *upright = malloc(row * h);
	bool ok = pixels != NULL && upright != NULL;
	if (ok) {
		GLuint fbo = 0;
		// The caller's read framebuffer binding is saved here and rebound once the pixels are
		// read.
		GLint prev = 0;
		glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &prev);
		ogl.GenFramebuffers(1, &fbo);
		ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
		ogl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
		glReadBuffer(GL_COLOR_ATTACHMENT0);
		glPixelStorei(GL_PACK_ALIGNMENT, 1);
		glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
		ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)prev);
		ogl.DeleteFramebuffers(1, &fbo);
		// GL rows count from the bottom; the picture is written upright and
		// opaque.
		for (uint32_t y = 0; y < h; y++) {
			uint8_t *dst = upright + (size_t)y * row;
			// Destination row y takes GL row h-1-y, so output row 0 is the top of the image.
			memcpy(dst, pixels + (size_t)(h - 1 - y) * row, row);
			for (uint32_t x = 0; x < w; x++) {
				// Alpha is forced to 255 so transparent regions still show their colour in the
				// PNG.
				dst[x * 4 + 3] = 255;
			}
		}
		ok = stbi_write_png(path, (int)w, (int)h, 4, upright, (int)row) != 0;
	}
	// Both buffers are freed on every path; a failed allocation leaves NULL, which free accepts.
	free(pixels);
	free(upright);
	return ok;
}

// The composite's inputs, once for a repaint and after that once for an
// application frame, as PNG files in TEMP.
static void
gl_diag_dump_composite(struct comp_gl_compositor *c, bool repaint, uint32_t mask, uint32_t atlas, uint32_t w, uint32_t h)
{
	static bool s_repaint_done, s_app_done;
	// Repaint inputs are dumped once. Application inputs are dumped once, and only after the
	// repaint dump has happened, so an application frame that comes before any repaint is skipped.
	if (repaint ? s_repaint_done : (!s_repaint_done || s_app_done)) {
		return;
	}
	// Without TEMP nothing is marked done, so later frames try again.
	const char *temp = getenv("TEMP");
	if (temp == NULL) {
		return;
	}
	*(repaint ? &s_repaint_done : &s_app_done) = true;
	const char *kind = repaint ? "repaint" : "app";
	// Atlas sizes follow the texture passed in: the compositor's own atlas uses
	// atlas_width/height, and any other texture uses the application frame atlas sizes.
	const uint32_t aw = atlas == c->atlas_tex ? c->atlas_width : c->frame_atlas_width;
	const uint32_t ah = atlas == c->atlas_tex ? c->atlas_height : c->frame_atlas_height;
	const struct
	{
		const char *name;
		uint32_t tex, w, h;
	} dumps[] = {
	    {"weave", c->weave_tex, w, h},
	    {"twod", c->twod_tex, w, h},
	    {"mask", mask, w, h},
	    {"atlas", atlas, aw, ah},
	};
	// Writes one file per input, named by frame kind and input, such as
	// hvn_gl_diag_repaint_mask.png.
	for (size_t i = 0; i < sizeof(dumps) / sizeof(dumps[0]); i++) {
		char path[MAX_PATH];
		snprintf(path, sizeof(path), "%s/hvn_gl_diag_%s_%s.png", temp, kind, dumps[i].name);
		gl_dump_texture_png(dumps[i].tex, dumps[i].w, dumps[i].h, path);
	}
	U_LOG_W("#885 diag: dumped %s composite inputs to %%TEMP%%\\hvn_gl_diag_%s_*.png", kind, kind);
}

// The composite's inputs in one line, for the first frames of each kind.
static void
gl_diag_log_composite(struct comp_gl_compositor *c, bool repaint, uint32_t mask)
{
	static int s_counts[2];
	// Each kind (application at index 0, repaint at 1) logs its first six calls; the counter keeps
	// rising after that.
	if (s_counts[repaint ? 1 : 0]++ >= 6) {
		return;
	}
	const struct comp_layer_accum *la = &c->frame_layers;
	char tail[217] = {0};
	size_t used = 0;
	uint32_t zones = 0;
	// Appends each zone-3D rect as z[...] and each Local-2D rect as l[...]; other layer types add
	// nothing.
	for (uint32_t i = 0; i < la->layer_count && used < sizeof(tail); i++) {
		const kvb_layer_data *d = &la->layers[i].data;
		int n = 0;
		if (d->type == KVB_LAYER_ZONE_3D) {
			zones++;
			const kvb_rect *r = &d->zone_3d.zone_rect;
			n = snprintf(tail + used, sizeof(tail) - used, " z[%d,%d %dx%d]", r->x, r->y, r->w, r->h);
		} else if (d->type == KVB_LAYER_LOCAL_2D) {
			const kvb_rect *r = &d->local_2d.rect;
			n = snprintf(tail + used, sizeof(tail) - used, " l[%d,%d %dx%d]", r->x, r->y, r->w, r->h);
		}
		// A negative or truncated snprintf result stops the loop, so used never passes the buffer
		// size.
		if (n < 0 || (size_t)n >= sizeof(tail) - used) {
			break;
		}
		used += (size_t)n;
	}
	tail[sizeof(tail) - 1] = 0;
	// The mask counts as explicit when an active mask object exists and has been submitted.
	const bool explicit_mask = c->active_mask != NULL && c->active_mask->submitted;
	U_LOG_W("#885 diag %s: layers=%u zone3d=%u zones_frame=%d explicit=%d local2d=%d mask_tex=%u in_frame=%d%s",
	        repaint ? "REPAINT" : "app", la->layer_count, zones, c->has_zone3d ? 1 : 0, explicit_mask ? 1 : 0,
	        c->has_local2d ? 1 : 0, mask, c->in_frame ? 1 : 0, tail);
}

bool
gl_ensure_target_texture(uint32_t *tex, uint32_t *fbo, uint32_t width, uint32_t height, uint32_t *io_width, uint32_t *io_height)
{
	// Reuses the texture when it already exists at the requested size; otherwise it is replaced,
	// while the framebuffer is created only once and reattached. Returns true on every path.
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
	// Storage is RGBA8 with no initial data, sampled linearly and clamped at the edges.
	glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)width, (GLsizei)height, 0, GL_RGBA, GL_UNSIGNED_BYTE, NULL);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
	glBindTexture(GL_TEXTURE_2D, 0);
	// The caller's draw framebuffer binding is restored after the attachment, so the caller's
	// target stays bound.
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
	// Each layout field overrides the compositor's own value only when it is non-zero. For
	// example, 2 x 1 tiles of 1920x1080 give a content size of 3840x1080.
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
	// No copy is made when the content exactly fills the atlas, or when the content size is
	// unknown (zero). A 3840x1080 content in a 3840x2160 atlas is copied.
	if ((cw == aw && ch == ah) || cw == 0 || ch == 0) {
		return atlas;
	}
	// The crop texture is rebuilt only when the content size changes.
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
	// The atlas is attached as the read source of atlas_fbo, and the crop texture as the draw
	// target of second_fbo.
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, c->atlas_fbo);
	ogl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, atlas, 0);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, c->second_fbo);
	ogl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, c->crop_tex, 0);
	// A same-size NEAREST blit gives a 1:1 copy of the cw x ch region that starts at the texture
	// origin.
	ogl.BlitFramebuffer(0, 0, (GLint)cw, (GLint)ch, 0, 0, (GLint)cw, (GLint)ch, GL_COLOR_BUFFER_BIT, GL_NEAREST);
	// Both of the caller's bindings are restored, so the caller's target is still bound when the
	// weave runs.
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)prev_read);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)prev_draw);
	return c->crop_tex;
}

static void
gl_process_atlas(struct comp_gl_compositor *c, uint32_t input, uint32_t w, uint32_t h)
{
	// The viewport covers the whole output. Tile geometry uses the same layout-over-compositor
	// precedence as content_size, so it agrees with the crop size.
	glViewport(0, 0, (GLsizei)w, (GLsizei)h);
	const uint32_t cols = c->layout.tile_columns != 0 ? c->layout.tile_columns : c->tile_columns;
	const uint32_t rows = c->layout.tile_rows != 0 ? c->layout.tile_rows : c->tile_rows;
	const uint32_t vw = c->layout.view_width != 0 ? c->layout.view_width : c->view_width;
	const uint32_t vh = c->layout.view_height != 0 ? c->layout.view_height : c->view_height;
	kvb_dp_gl_process_atlas(c->dp, input, vw, vh, cols, rows, GL_RGBA8, w, h, 0, 0, 0, 0);
}

// Declared ahead so the plain weave path can flatten the backdrop before the function is defined.
static uint32_t
gl_flatten_backdrop_2d(struct comp_gl_compositor *c, uint32_t w, uint32_t h, uint32_t *out_w, uint32_t *out_h);

// The stored 2D-under backdrop to the display processor.
static void
gl_hand_backdrop(struct comp_gl_compositor *c)
{
	// Does nothing when the display processor lacks set_background_2d; a zero texture with zero
	// size means there is no backdrop.
	if (KVB_DP_GL_HAS(c->dp, set_background_2d)) {
		kvb_dp_gl_set_background_2d(c->dp, c->backdrop_out_tex, c->backdrop_out_width, c->backdrop_out_height);
	}
}

// Plain weave into the bound draw framebuffer.
static void
gl_crop_and_process_dp(struct comp_gl_compositor *c, uint32_t atlas, uint32_t w, uint32_t h)
{
	GLint target = 0;
	// Flattening the backdrop binds its own framebuffer and then binds 0, so the target is read
	// here and rebound before weaving.
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
	c->backdrop_out_tex = gl_flatten_backdrop_2d(c, w, h, &c->backdrop_out_width, &c->backdrop_out_height);
	gl_hand_backdrop(c);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)target);
	const uint32_t input = gl_crop_input(c, atlas);
	// Blocks until the desktop compositor's next composition pass before weaving; this is on by
	// default.
	if (debug_get_switch_gl_late_weave()) {
		DwmFlush();
	}
	gl_process_atlas(c, input, w, h);
}

// One pixel of tex at (x, y) through a temporary read framebuffer.
static void
gl_read_pixel(uint32_t tex, int32_t x, int32_t y, uint8_t out[4], GLenum *out_status)
{
	// A fresh framebuffer is made for each read, and framebuffer 0 is left bound for reading
	// afterwards.
	GLuint fbo = 0;
	ogl.GenFramebuffers(1, &fbo);
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
	ogl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
	*out_status = ogl.CheckFramebufferStatus(GL_READ_FRAMEBUFFER);
	glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out);
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
	ogl.DeleteFramebuffers(1, &fbo);
}

// The crop's sample pixel beside the atlas's, at most every 2 s for each of
// the first two threads that weave.
static void
gl_diag_crop(struct comp_gl_compositor *c, uint32_t atlas, uint32_t input)
{
	static DWORD s_tids[2];
	static int64_t s_last_ns[2];
	const DWORD tid = GetCurrentThreadId();
	int slot = -1;
	// The first two distinct thread IDs claim the two slots; threads that find no slot log
	// nothing.
	for (int i = 0; i < 2 && slot < 0; i++) {
		if (s_tids[i] == tid || s_tids[i] == 0) {
			s_tids[i] = tid;
			slot = i;
		}
	}
	const int64_t now = os_monotonic_get_ns();
	// A zero timestamp means the slot has never logged. After that, each slot logs at most once
	// per 2e9 ns.
	if (slot < 0 || (s_last_ns[slot] != 0 && now - s_last_ns[slot] < 2000000000LL)) {
		return;
	}
	s_last_ns[slot] = now;
	// Fetches whatever GL error is pending, which includes one raised by the crop blit just
	// before.
	const GLenum blit_err = glGetError();
	// Samples inside the first tile: a 1920x1080 view gives (480, 540).
	const int32_t x = (int32_t)(c->layout.view_width / 4), y = (int32_t)(c->layout.view_height / 2);
	uint8_t a[4] = {0}, d[4] = {0};
	GLenum status = 0, ignored = 0;
	// Only the atlas read's framebuffer status is logged; the status of the crop read is
	// discarded.
	gl_read_pixel(atlas, x, y, a, &status);
	gl_read_pixel(input, x, y, d, &ignored);
	U_LOG_W("#885 crop diag tid=%lu atlas_tex=%u dp_input=%u rd_status=0x%x blit_err=0x%x src(%d,%d)=(%u,%u,%u,%u) "
	        "dst=(%u,%u,%u,%u)",
	        (unsigned long)tid, atlas, input, (unsigned)status, (unsigned)blit_err, x, y, a[0], a[1], a[2], a[3],
	        d[0], d[1], d[2], d[3]);
}

static void
gl_dp_weave_to_fbo(struct comp_gl_compositor *c, uint32_t atlas, uint32_t fbo, uint32_t w, uint32_t h)
{
	// The crop comes first, because its blit restores the previous bindings; only then is fbo
	// bound as the weave target.
	const uint32_t input = gl_crop_input(c, atlas);
	if (debug_get_switch_gl_repaint_diag()) {
		gl_diag_crop(c, atlas, input);
	}
	ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
	gl_process_atlas(c, input, w, h);
}

static void
gl_draw_local2d_layer(struct comp_gl_compositor *c, const struct comp_layer *l, uint32_t W, uint32_t H)
{
	const kvb_layer_local_2d_data *d = &l->data.local_2d;
	const uint32_t tex = gl_swapchain_texture(l->sc_array[0], d->sub.image_index);
	// A layer with no texture, or with zero or negative width or height, draws nothing.
	if (tex == 0 || d->rect.w <= 0 || d->rect.h <= 0) {
		return;
	}
	const struct gl_program *p = &c->prog[GL_PROG_RECT];
	glEnable(GL_BLEND);
	// Straight-alpha layers weight colour by source alpha, and premultiplied ones add colour as it
	// is. Destination alpha is accumulated the same way in both cases.
	const bool unpremultiplied = (l->data.flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0;
	ogl.BlendFuncSeparate(unpremultiplied ? GL_SRC_ALPHA : GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE,
	                      GL_ONE_MINUS_SRC_ALPHA);
	ogl.ActiveTexture(GL_TEXTURE0);
	glBindTexture(GL_TEXTURE_2D, tex);
	const float x = (float)d->rect.x, y = (float)d->rect.y, w = (float)d->rect.w, h = (float)d->rect.h;
	// Converts the pixel rect, with y measured from the top, to normalised device x, y, width and
	// height. With W=1920 and H=1080, the rect (0,0,960,540) becomes (-1, 0, 1, 1), the upper-left
	// quadrant.
	ogl.Uniform4f(p->u_rect, x / (float)W * 2.0f - 1.0f, ((float)H - (y + h)) / (float)H * 2.0f - 1.0f,
	              w / (float)W * 2.0f, h / (float)H * 2.0f);
	const kvb_normalized_rect *nr = &d->sub.norm_rect;
	float sx = 0.0f, sy = 0.0f, sw = 1.0f, sh = 1.0f;
	// The sub-image rect is used only when both of its extents are positive; otherwise the whole
	// image is sampled.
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
	// Blending is left enabled here; each caller disables it after its loop of layers.
	glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
	glBindTexture(GL_TEXTURE_2D, 0);
}

// The Local-2D layers submitted before the first projection layer, drawn
// into the backdrop target at w x h: what lies under the 3D content. 0
// when the frame has none.
static uint32_t
gl_flatten_backdrop_2d(struct comp_gl_compositor *c, uint32_t w, uint32_t h, uint32_t *out_w, uint32_t *out_h)
{
	*out_w = 0;
	*out_h = 0;
	const struct comp_layer_accum *la = &c->frame_layers;
	// Sizes are reported as zero whenever no texture is returned.
	if (!c->has_local2d || w == 0 || h == 0) {
		return 0;
	}
	// Only layers before the first projection layer count as the backdrop, and a negative index
	// runs no iterations.
	const int32_t first_projection = comp_native_first_projection_index(la);
	bool any_under = false;
	for (int32_t i = 0; i < first_projection; i++) {
		any_under = any_under || la->layers[i].data.type == KVB_LAYER_LOCAL_2D;
	}
	if (!any_under) {
		return 0;
	}
	// The backdrop target is resized to the output, which keeps layer rects in the same pixel
	// space as the window.
	gl_ensure_target_texture(&c->backdrop_tex, &c->backdrop_fbo, w, h, &c->backdrop_width, &c->backdrop_height);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, c->backdrop_fbo);
	glViewport(0, 0, (GLsizei)w, (GLsizei)h);
	glDisable(GL_SCISSOR_TEST);
	// The clear is transparent, so areas no layer covers keep alpha 0.
	glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
	glClear(GL_COLOR_BUFFER_BIT);
	ogl.UseProgram(c->prog[GL_PROG_RECT].name);
	ogl.BindVertexArray(c->vao);
	// Layers are drawn in submission order, so later layers blend over earlier ones.
	for (int32_t i = 0; i < first_projection; i++) {
		if (la->layers[i].data.type == KVB_LAYER_LOCAL_2D) {
			gl_draw_local2d_layer(c, &la->layers[i], w, h);
		}
	}
	glDisable(GL_BLEND);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	static bool s_logged;
	if (!s_logged) {
		s_logged = true;
		U_LOG_W("GL #491 part3: flattened 2D-under backdrop %ux%u (handed to DP set_background_2d; GL DP is "
		        "chroma-key-only \xe2\x86\x92 visual no-op until GL compose lands)",
		        w, h);
	}
	*out_w = w;
	*out_h = h;
	// The compositor keeps the texture, and the next frame reuses it unless the size changes.
	return c->backdrop_tex;
}

// Weave plus Local-2D composite into target; false when the frame has
// nothing to composite (the caller weaves plainly).
static bool
gl_composite_local_2d(struct comp_gl_compositor *c, uint32_t atlas, uint32_t target, uint32_t w, uint32_t h, bool repaint)
{
	const struct comp_layer_accum *la = &c->frame_layers;
	const bool zone = c->has_zone3d;
	// An explicit mask is considered only when the frame has no zone-3D layer and the mask has a
	// texture.
	const bool explicit_mask = !zone && c->active_mask != NULL && c->active_mask->submitted && c->active_mask->texture != 0;
	// Declines when there is no zone, no explicit mask and no Local-2D content, when the composite
	// program failed to build, or when the output size is zero.
	if ((!zone && !explicit_mask && !c->has_local2d) || c->prog[GL_PROG_COMPOSITE].name == 0 || w == 0 || h == 0) {
		return false;
	}
	const int32_t first_projection = comp_native_first_projection_index(la);
	// The weave and 2D targets are both sized to the output, because the composite samples all of
	// its inputs at the same coordinates.
	gl_ensure_target_texture(&c->weave_tex, &c->weave_fbo, w, h, &c->target_width, &c->target_height);
	gl_ensure_target_texture(&c->twod_tex, &c->twod_fbo, w, h, &c->twod_width, &c->twod_height);

	uint32_t mask = 0;
	// The mode tells the composite shader how the mask came about: 0 explicit, 1 implicit from
	// Local-2D rects, 2 zone.
	int composite_mode = 1;
	kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
	if (zone) {
		float feathers[COMP_NATIVE_MAX_MASK_RECTS];
		uint32_t n = comp_native_zone_rects(la, rects, feathers, COMP_NATIVE_MAX_MASK_RECTS);
		uint32_t wish = gl_update_zone_wish_mask(c, rects, n, w, h);
		// When the frame brings a wish-mask object with a texture, that object is published, and
		// the generation rises only when the object changes.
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
		// A feather mask replaces the composite mask only when some rect has positive feather and
		// the mask is built; the published mask stays the unfeathered one.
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
		// The implicit mask comes from the Local-2D rects that comp_native_local2d_rects selects,
		// given the first projection index.
		uint32_t n = comp_native_local2d_rects(la, first_projection, true, rects, COMP_NATIVE_MAX_MASK_RECTS);
		mask = gl_update_implicit_mask(c, rects, n, w, h);
		composite_mode = 1;
	}
	// Without a mask the caller falls back to a plain weave. The targets created above stay for
	// later frames.
	if (mask == 0) {
		return false;
	}

	if (debug_get_switch_gl_repaint_diag()) {
		gl_diag_log_composite(c, repaint, mask);
	}

	// 2D content: a repaint reuses the last application frame's.
	if (!repaint || debug_get_switch_gl_repaint_reflatten()) {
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
			// Without zones, Local-2D layers below the first projection belong to the backdrop; in
			// zone mode every Local-2D layer is drawn over the weave.
			if (!zone && first_projection >= 0 && (int32_t)i < first_projection) {
				continue; // under the projection: the backdrop, not drawn over the weave
			}
			gl_draw_local2d_layer(c, l, w, h);
		}
		glDisable(GL_BLEND);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
		// The backdrop is rebuilt together with the 2D content, so a repaint hands over the
		// backdrop texture from the last application frame.
		c->backdrop_out_tex = gl_flatten_backdrop_2d(c, w, h, &c->backdrop_out_width, &c->backdrop_out_height);
	}
	// The backdrop is handed over on every composite, repaints included, so the display processor
	// always has the stored one.
	gl_hand_backdrop(c);

	// Weaves into the private weave target, not the output, because the composite pass below
	// writes the output.
	gl_dp_weave_to_fbo(c, atlas, c->weave_fbo, w, h);
	if (debug_get_switch_gl_repaint_diag()) {
		gl_diag_dump_composite(c, repaint, mask, atlas, w, h);
	}

	ogl.BindFramebuffer(GL_FRAMEBUFFER, target);
	glViewport(0, 0, (GLsizei)w, (GLsizei)h);
	glDisable(GL_BLEND);
	glDisable(GL_SCISSOR_TEST);
	const struct gl_program *p = &c->prog[GL_PROG_COMPOSITE];
	ogl.UseProgram(p->name);
	ogl.BindVertexArray(c->vao);
	// Units 0, 1 and 2 carry the 2D content, the mask and the woven image, and the composite pass
	// writes every output pixel without blending.
	ogl.Uniform1i(p->u_composite_mode, composite_mode);
	ogl.ActiveTexture(GL_TEXTURE0);
	glBindTexture(GL_TEXTURE_2D, c->twod_tex);
	ogl.ActiveTexture(GL_TEXTURE1);
	glBindTexture(GL_TEXTURE_2D, mask);
	ogl.ActiveTexture(GL_TEXTURE2);
	glBindTexture(GL_TEXTURE_2D, c->weave_tex);
	glDrawArrays(GL_TRIANGLES, 0, 3);
	// Units are unbound in the order 2, 1, 0, which leaves unit 0 active for the next pass.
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

	// With a display processor the composite is tried first, and the plain weave is used when it
	// declines.
	if (c->dp != NULL) {
		static uint64_t s_counts[4]; // app ok, app declined, repaint ok, repaint declined
		bool ok = gl_composite_local_2d(c, atlas, target, w, h, repaint);
		s_counts[(repaint ? 2 : 0) + (ok ? 0 : 1)]++;
		const uint64_t total = s_counts[0] + s_counts[1] + s_counts[2] + s_counts[3];
		// Logs once every 240 calls summed over all four counters, such as after 200 application
		// frames and 40 repaints.
		if (total % 240 == 0) {
			U_LOG_I("#868 gl composite: app ok=%llu declined=%llu | repaint ok=%llu declined=%llu",
			        (unsigned long long)s_counts[0], (unsigned long long)s_counts[1],
			        (unsigned long long)s_counts[2], (unsigned long long)s_counts[3]);
		}
		if (!ok) {
			// The target is rebound because the mask helpers may already have run when the
			// composite declines.
			ogl.BindFramebuffer(GL_FRAMEBUFFER, target);
			gl_crop_and_process_dp(c, atlas, w, h);
		}
		// The target is left bound on return for the HUD and any readback.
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
	// The source rect shrinks to the content's share of the atlas. A 3840x1080 content in a
	// 3840x2160 atlas samples (0, 0, 1, 0.5); a zero atlas size samples the whole texture.
	ogl.Uniform4f(p->u_src_rect, 0.0f, 0.0f, aw != 0 ? (float)tw / (float)aw : 1.0f,
	              ah != 0 ? (float)th / (float)ah : 1.0f);
	ogl.ActiveTexture(GL_TEXTURE0);
	glBindTexture(GL_TEXTURE_2D, atlas);
	glDrawArrays(GL_TRIANGLES, 0, 3);
	glBindTexture(GL_TEXTURE_2D, 0);
}

void
gl_compositor_render_hud(struct comp_gl_compositor *c, float dt, uint32_t w, uint32_t h)
{
	// Nothing is drawn without a HUD object or while the HUD is hidden.
	if (c->hud == NULL || !u_hud_is_visible()) {
		return;
	}
	if (dt > 0.0f) {
		// Exponential average with 10% weight on the new frame: a previous 16.0 ms and dt = 0.020
		// s give 16.4 ms. Non-positive dt leaves it unchanged.
		c->hud_frame_ms = 0.1 * (double)dt * 1000.0 + 0.9 * c->hud_frame_ms;
	}
	// Without system info the panel size is zero and the nominal viewer sits at y = 0 and z = 0.6
	// m.
	float panel_w_m = 0.0f, panel_h_m = 0.0f, viewer_y = 0.0f, viewer_z = 0.6f;
	if (c->sys_info_present) {
		panel_w_m = c->sys_info.display_width_m;
		panel_h_m = c->sys_info.display_height_m;
		viewer_y = c->sys_info.nominal_viewer_y_m;
		viewer_z = c->sys_info.nominal_viewer_z_m;
	}
	kvb_eye_positions eyes;
	memset(&eyes, 0, sizeof(eyes));
	// Tracked eyes are used only when the display processor exists, exposes the query, the call
	// succeeds and it marks the result valid.
	bool have = c->dp != NULL && KVB_DP_GL_HAS(c->dp, get_predicted_eye_positions) &&
	            kvb_dp_gl_get_predicted_eye_positions(c->dp, &eyes) && eyes.valid;
	static int s_logged;
	if (s_logged < 5) {
		U_LOG_I("EYE-HUD[%d]: have=%d e0=(%.4f,%.4f,%.4f) e1=(%.4f,%.4f,%.4f)", s_logged, have ? 1 : 0,
		        (double)eyes.eyes[0].x, (double)eyes.eyes[0].y, (double)eyes.eyes[0].z, (double)eyes.eyes[1].x,
		        (double)eyes.eyes[1].y, (double)eyes.eyes[1].z);
		s_logged++;
	}
	// The fallback is two eyes 0.064 m apart, centred on x = 0 at the nominal viewer height and
	// distance.
	if (!have) {
		memset(&eyes, 0, sizeof(eyes));
		eyes.count = 2;
		eyes.eyes[0].x = -0.032f;
		eyes.eyes[1].x = 0.032f;
		eyes.eyes[0].y = eyes.eyes[1].y = viewer_y;
		eyes.eyes[0].z = eyes.eyes[1].z = viewer_z;
		eyes.valid = 1;
	}
	struct u_hud_data data;
	comp_native_hud_fill(c->xdev, comp_native_active_mode(c->xdev), c->hardware_3d, c->hud_frame_ms, panel_w_m,
	                     panel_h_m, &eyes, c->xsysd, &data);
	data.render_width = c->view_width;
	data.render_height = c->view_height;
	if (c->xdev != NULL) {
		// With a device, the swapchain size shown is the largest atlas across its rendering modes.
		comp_rendering_modes_max_atlas_size(c->xdev->rendering_modes, c->xdev->rendering_mode_count,
		                                    &data.swapchain_width, &data.swapchain_height);
	}
	data.window_width = w;
	data.window_height = h;
	const bool redrew = u_hud_update(c->hud, &data);
	const uint32_t hw = u_hud_get_width(c->hud), hh = u_hud_get_height(c->hud);
	// The texture is rebuilt when absent or when the HUD size changes, and its pixels are uploaded
	// when the HUD redrew or the texture is new.
	const bool fresh = c->hud_tex == 0 || c->hud_tex_width != hw || c->hud_tex_height != hh;
	if (fresh) {
		if (c->hud_tex != 0) {
			glDeleteTextures(1, &c->hud_tex);
		}
		glGenTextures(1, &c->hud_tex);
		glBindTexture(GL_TEXTURE_2D, c->hud_tex);
		glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)hw, (GLsizei)hh, 0, GL_RGBA, GL_UNSIGNED_BYTE, NULL);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
		c->hud_tex_width = hw;
		c->hud_tex_height = hh;
	}
	glBindTexture(GL_TEXTURE_2D, c->hud_tex);
	if (redrew || fresh) {
		glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
		glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)hw, (GLsizei)hh, GL_RGBA, GL_UNSIGNED_BYTE,
		                u_hud_get_pixels(c->hud));
	}
	// A HUD wider than half the window is shrunk to half its width: w = 1920 and hw = 1200 give a
	// scale of 0.8.
	const float scale = (float)hw > (float)w / 2.0f && hw != 0 ? ((float)w / 2.0f) / (float)hw : 1.0f;
	const struct gl_program *p = &c->prog[GL_PROG_BLIT2D];
	glEnable(GL_BLEND);
	ogl.BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
	ogl.UseProgram(p->name);
	ogl.BindVertexArray(c->vao);
	gl_program_set_color(p, false);
	ogl.Uniform4f(p->u_src_rect, 0.0f, 0.0f, 1.0f, 1.0f);
	ogl.Uniform1f(p->u_flip_y, 1.0f);
	ogl.ActiveTexture(GL_TEXTURE0);
	// The HUD is drawn 10 pixels in from the framebuffer origin, blended over the presented image.
	glViewport(10, 10, (GLsizei)((float)hw * scale), (GLsizei)((float)hh * scale));
	glDrawArrays(GL_TRIANGLES, 0, 3);
	glDisable(GL_BLEND);
	glBindTexture(GL_TEXTURE_2D, 0);
}

void
gl_window_present(struct comp_gl_compositor *c, uint32_t atlas, float dt, bool repaint)
{
	uint32_t w = 0, h = 0;
	// Starts from the content size, which the window's client size replaces when it can be read;
	// DirectComposition may then replace the target and size again.
	content_size(c, &w, &h);
	uint32_t cw = 0, ch = 0;
	if (gl_client_size(c, &cw, &ch)) {
		w = cw;
		h = ch;
	}
	uint32_t target = 0;
	const bool transparent = gl_dcomp_begin_frame(c, cw, ch, &target, &w, &h);
	gl_render_output(c, atlas, target, w, h, repaint);
	// The HUD is drawn only when the compositor owns its window.
	if (c->own_window != NULL) {
		gl_compositor_render_hud(c, dt, w, h);
	}
	// Frame phase timestamps are recorded only for application frames, never for repaints.
	if (!repaint) {
		comp_frame_phases_mark(&c->commit_phases, GL_PHASE_WEAVE, (int64_t)os_monotonic_get_ns());
	}
	// In transparent mode the frame is finished through DirectComposition and SwapBuffers is not
	// called.
	if (transparent) {
		gl_dcomp_end_frame(c);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
		return;
	}
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	SwapBuffers(c->hdc);
	if (!repaint) {
		comp_frame_phases_mark(&c->commit_phases, GL_PHASE_PRESENT, (int64_t)os_monotonic_get_ns());
	}
	// An owned window is told about each swapped frame, repaints included.
	if (c->own_window != NULL) {
		comp_d3d11_window_signal_frame_presented(c->own_window);
	}
}

void
gl_shared_texture_present(struct comp_gl_compositor *c, uint32_t atlas)
{
	uint32_t w = 0, h = 0;
	// A zero framebuffer means there is no shared texture, and nothing is drawn.
	const uint32_t fbo = gl_shared_texture_fbo(c, &w, &h);
	if (fbo == 0) {
		return;
	}
	ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
	glDisable(GL_SCISSOR_TEST);
	glViewport(0, 0, (GLsizei)w, (GLsizei)h);
	glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
	// The whole shared texture is cleared to transparent, because the output may not cover all of
	// it.
	glClear(GL_COLOR_BUFFER_BIT);
	uint32_t ow = w, oh = h;
	uint32_t cw = 0, ch = 0;
	// The window's client size replaces the texture size only with a display processor, zone-3D
	// content and a readable client size.
	if (c->dp != NULL && c->has_zone3d && gl_client_size(c, &cw, &ch)) {
		ow = cw;
		oh = ch;
	}
	gl_render_output(c, atlas, fbo, ow, oh, false);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
	// The target is rebound before readback, then framebuffer 0 is bound.
	gl_shared_texture_readback(c, ow, oh);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

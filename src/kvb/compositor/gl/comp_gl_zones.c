// Zone masks: the application's masks (whole window, rectangles or its own
// texture), the automatic masks a frame's zone-3D and Local-2D layers imply,
// and the mask published to a display processor with local zones.
//
// The entry points take the compositor mutex and issue their GL calls on the
// compositor's context: the repaint thread samples the same textures, and a
// mask deleted while a repaint composites with it would be read after free.
#include "comp_gl_internal.h"

#include "util/u_logging.h"

#include <stdlib.h>
#include <string.h>

static struct comp_gl_compositor *
from(kvb_compositor_native *xcn)
{
	// The cast passes NULL through as NULL, which is what the callers' checks rely on.
	return (struct comp_gl_compositor *)xcn;
}

// One scissored clear of an R8 mask; rects come with rows from the top.
struct mask_fill_ctx
{
	// Lets comp_native_rect_flip_rows turn rows counted from the top into GL's rows counted from
	// the bottom.
	uint32_t height;
};

// Writes value into the rect only, then turns the scissor off so later clears cover the whole
// target. An R8 mask keeps only the red channel of the clear colour.
static void
mask_fill(void *ctx, const kvb_rect *rect, float value)
{
	const struct mask_fill_ctx *m = (const struct mask_fill_ctx *)ctx;
	const kvb_rect r = comp_native_rect_flip_rows(rect, m->height);
	glEnable(GL_SCISSOR_TEST);
	glScissor(r.x, r.y, r.w, r.h);
	glClearColor(value, value, value, value);
	glClear(GL_COLOR_BUFFER_BIT);
	glDisable(GL_SCISSOR_TEST);
}

// The scissor goes off first because glClear honours the scissor test, and a leftover scissor
// would clear only part of the mask.
static void
clear_whole(float value)
{
	glDisable(GL_SCISSOR_TEST);
	glClearColor(value, value, value, value);
	glClear(GL_COLOR_BUFFER_BIT);
}

// Replaces the texture but reuses an existing framebuffer; the new texels are undefined until
// cleared. Returns framebuffer completeness and leaves both bindings at 0.
static bool
make_r8_target(uint32_t *tex, uint32_t *fbo, uint32_t width, uint32_t height)
{
	if (*tex != 0) {
		glDeleteTextures(1, tex);
		*tex = 0;
	}
	if (*fbo == 0) {
		ogl.GenFramebuffers(1, fbo);
	}
	glGenTextures(1, tex);
	glBindTexture(GL_TEXTURE_2D, *tex);
	glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, (GLsizei)width, (GLsizei)height, 0, GL_RED, GL_UNSIGNED_BYTE, NULL);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
	glBindTexture(GL_TEXTURE_2D, 0);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, *fbo);
	ogl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *tex, 0);
	bool ok = ogl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	return ok;
}

// Binds a mask's framebuffer for drawing, its viewport the whole mask.
static void
bind_mask(uint32_t fbo, uint32_t width, uint32_t height)
{
	ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
	glViewport(0, 0, (GLsizei)width, (GLsizei)height);
}

/*
 *
 * Application masks.
 *
 */

kvb_result
comp_gl_compositor_zone_mask_create(kvb_compositor_native *xcn,
                                    uint32_t width,
                                    uint32_t height,
                                    struct gl_zone_mask **out_mask)
{
	struct comp_gl_compositor *c = from(xcn);
	if (c == NULL || out_mask == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	*out_mask = NULL;
	os_mutex_lock(&c->mutex);
	// A zero dimension falls back to the client size, then to the tile grid: 2 x 1 tiles of
	// 1920x1080 give 3840x1080. If the size is still 0, m stays NULL and the call fails.
	if (width == 0 || height == 0) {
		if (!gl_client_size(c, &width, &height)) {
			width = c->tile_columns * c->view_width;
			height = c->tile_rows * c->view_height;
		}
	}
	struct gl_zone_mask *m = width != 0 && height != 0 ? calloc(1, sizeof(*m)) : NULL;
	struct gl_saved_context saved;
	if (m == NULL || !gl_make_current(c, &saved)) {
		os_mutex_unlock(&c->mutex);
		free(m);
		return KVB_ERROR_ALLOCATION;
	}
	m->width = width;
	m->height = height;
	make_r8_target(&m->texture, &m->framebuffer, width, height);
	bind_mask(m->framebuffer, width, height);
	// A new mask starts at 1 everywhere, so the whole window allows 3D until rects are set.
	clear_whole(1.0f);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	// Submits the clear before the context switches away, so other contexts of the share group can
	// sample the result.
	glFlush();
	gl_restore_current(&saved);
	os_mutex_unlock(&c->mutex);
	U_LOG_I("GL zone_mask_create: %ux%u (client-window px)", width, height);
	*out_mask = m;
	return KVB_SUCCESS;
}

kvb_result
comp_gl_compositor_zone_mask_set_rects(kvb_compositor_native *xcn,
                                       struct gl_zone_mask *mask,
                                       uint32_t count,
                                       const kvb_rect *rects)
{
	struct comp_gl_compositor *c = from(xcn);
	// count 0 may come with NULL rects.
	if (c == NULL || mask == NULL || mask->framebuffer == 0 || (count > 0 && rects == NULL)) {
		return KVB_ERROR_ALLOCATION;
	}
	os_mutex_lock(&c->mutex);
	struct gl_saved_context saved;
	if (!gl_make_current(c, &saved)) {
		os_mutex_unlock(&c->mutex);
		return KVB_ERROR_ALLOCATION;
	}
	struct mask_fill_ctx ctx = {mask->height};
	bind_mask(mask->framebuffer, mask->width, mask->height);
	comp_native_wish_mask_fills(rects, count, mask->width, mask->height, mask_fill, &ctx);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	glFlush();
	gl_restore_current(&saved);
	os_mutex_unlock(&c->mutex);
	return KVB_SUCCESS;
}

kvb_result
comp_gl_compositor_zone_mask_set_whole_window(kvb_compositor_native *xcn, struct gl_zone_mask *mask, bool enable_3d)
{
	struct comp_gl_compositor *c = from(xcn);
	if (c == NULL || mask == NULL || mask->framebuffer == 0) {
		return KVB_ERROR_ALLOCATION;
	}
	os_mutex_lock(&c->mutex);
	struct gl_saved_context saved;
	if (!gl_make_current(c, &saved)) {
		os_mutex_unlock(&c->mutex);
		return KVB_ERROR_ALLOCATION;
	}
	bind_mask(mask->framebuffer, mask->width, mask->height);
	clear_whole(enable_3d ? 1.0f : 0.0f);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	glFlush();
	gl_restore_current(&saved);
	os_mutex_unlock(&c->mutex);
	return KVB_SUCCESS;
}

// Touches no GL. Each submit bumps published.generation, which gl_publish_zone_mask passes to the
// display processor.
kvb_result
comp_gl_compositor_zone_mask_submit(kvb_compositor_native *xcn, struct gl_zone_mask *mask)
{
	struct comp_gl_compositor *c = from(xcn);
	if (c == NULL || mask == NULL || mask->texture == 0) {
		return KVB_ERROR_ALLOCATION;
	}
	os_mutex_lock(&c->mutex);
	mask->submitted = 1;
	c->published.generation++;
	c->active_mask = mask;
	os_mutex_unlock(&c->mutex);
	return KVB_SUCCESS;
}

// With no compositor, only the struct is freed. Otherwise every compositor reference is cleared
// under the mutex before deletion. If the context switch fails, the GL names stay but the memory
// is freed.
void
comp_gl_compositor_zone_mask_destroy(kvb_compositor_native *xcn, struct gl_zone_mask *mask)
{
	struct comp_gl_compositor *c = from(xcn);
	if (mask == NULL) {
		return;
	}
	if (c == NULL) {
		free(mask);
		return;
	}
	os_mutex_lock(&c->mutex);
	if (c->active_mask == mask) {
		c->active_mask = NULL;
	}
	if (c->frame_wish_mask == mask) {
		c->frame_wish_mask = NULL;
	}
	if (c->published.source == mask) {
		c->published.source = NULL;
	}
	// Checked separately from published.source, so this mask's texture name is dropped whatever
	// source is recorded.
	if (c->published.texture == mask->texture) {
		c->published.texture = 0;
	}
	struct gl_saved_context saved;
	if (gl_make_current(c, &saved)) {
		if (mask->framebuffer != 0) {
			ogl.DeleteFramebuffers(1, &mask->framebuffer);
		}
		if (mask->texture != 0) {
			glDeleteTextures(1, &mask->texture);
		}
		gl_restore_current(&saved);
	}
	os_mutex_unlock(&c->mutex);
	free(mask);
}

// Stores the pointer only, NULL included; zone_mask_destroy clears it if the mask goes away.
void
comp_gl_compositor_set_zone_frame(kvb_compositor_native *xcn, struct gl_zone_mask *mask)
{
	struct comp_gl_compositor *c = from(xcn);
	if (c == NULL) {
		return;
	}
	os_mutex_lock(&c->mutex);
	c->frame_wish_mask = mask;
	os_mutex_unlock(&c->mutex);
}

/*
 *
 * Masks a frame implies (inside the commit or a present: context current,
 * mutex held).
 *
 */

uint32_t
gl_update_implicit_mask(struct comp_gl_compositor *c, const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height)
{
	// An empty size or rect list returns 0, meaning no implicit mask.
	if (width == 0 || height == 0 || count == 0) {
		return 0;
	}
	// Caches by a key of rects and size: a same-size call with identical rects returns the texture
	// without any GL work, while a resize always redraws.
	const bool resized = c->auto_mask_tex == 0 || c->auto_mask_width != width || c->auto_mask_height != height;
	if (!resized && c->implicit_key_valid &&
	    comp_native_mask_key_compare(&c->implicit_key, rects, NULL, count, width, height, NULL) ==
	        COMP_NATIVE_MASK_SAME) {
		return c->auto_mask_tex;
	}
	if (resized) {
		make_r8_target(&c->auto_mask_tex, &c->auto_mask_fbo, width, height);
		c->auto_mask_width = width;
		c->auto_mask_height = height;
	}
	// The caller's draw framebuffer is saved and rebound, because this runs inside a commit or
	// present with its own target bound.
	GLint prev = 0;
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &prev);
	struct mask_fill_ctx ctx = {height};
	bind_mask(c->auto_mask_fbo, width, height);
	comp_native_implicit_mask_fills(rects, count, width, height, mask_fill, &ctx);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, (GLuint)prev);
	// The key is stored only after the fill, so a cache hit means the texture holds these rects.
	comp_native_mask_key_store(&c->implicit_key, rects, NULL, count, width, height);
	c->implicit_key_valid = true;
	U_LOG_I("implicit zone mask: %ux%u, %u Local2D rect(s)", width, height, count);
	return c->auto_mask_tex;
}

uint32_t
gl_update_zone_wish_mask(struct comp_gl_compositor *c, const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height)
{
	if (width == 0 || height == 0 || count == 0) {
		return 0;
	}
	if (c->auto_mask_tex == 0 || c->auto_mask_width != width || c->auto_mask_height != height) {
		make_r8_target(&c->auto_mask_tex, &c->auto_mask_fbo, width, height);
		c->auto_mask_width = width;
		c->auto_mask_height = height;
	}
	// The wish fills overwrite the auto_mask_tex shared with gl_update_implicit_mask, so the next
	// implicit call must redraw.
	c->implicit_key_valid = false;
	GLint prev = 0;
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &prev);
	struct mask_fill_ctx ctx = {height};
	bind_mask(c->auto_mask_fbo, width, height);
	comp_native_wish_mask_fills(rects, count, width, height, mask_fill, &ctx);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, (GLuint)prev);
	static bool s_logged;
	if (!s_logged) {
		s_logged = true;
		U_LOG_I("GL zone wish mask (auto): %ux%u, %u zone rect(s), binary", width, height, count);
	}
	return c->auto_mask_tex;
}

// Uses its own texture, so it never disturbs the shared auto mask or its key; it redraws on every
// call.
uint32_t
gl_update_zone_feather_mask(struct comp_gl_compositor *c,
                            const kvb_rect *rects,
                            const float *feathers,
                            uint32_t count,
                            uint32_t width,
                            uint32_t height)
{
	if (width == 0 || height == 0 || count == 0) {
		return 0;
	}
	if (c->feather_tex == 0 || c->feather_width != width || c->feather_height != height) {
		make_r8_target(&c->feather_tex, &c->feather_fbo, width, height);
		c->feather_width = width;
		c->feather_height = height;
	}
	GLint prev = 0;
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &prev);
	struct mask_fill_ctx ctx = {height};
	bind_mask(c->feather_fbo, width, height);
	comp_native_feather_mask_fills(rects, feathers, count, width, height, mask_fill, &ctx);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, (GLuint)prev);
	static bool s_logged;
	if (!s_logged) {
		s_logged = true;
		U_LOG_I("GL zone feather mask: %ux%u, %u zone rect(s) (composite-only, wish stays binary)", width, height,
		        count);
	}
	return c->feather_tex;
}

// zone_support is 0 when not yet asked, 1 when supported and -1 when not. The display processor is
// asked once and either answer sticks; with no display processor the result is false and nothing
// is cached.
bool
gl_zone_dp_supported(struct comp_gl_compositor *c)
{
	if (c->dp == NULL) {
		return false;
	}
	if (c->zone_support == 0) {
		kvb_dp_zone_caps caps;
		memset(&caps, 0, sizeof(caps));
		caps.size = sizeof(caps);
		if (KVB_DP_GL_HAS(c->dp, get_zone_caps) && kvb_dp_gl_get_zone_caps(c->dp, &caps) && caps.supported != 0) {
			c->zone_support = 1;
			c->zone_caps = caps;
			U_LOG_I("GL zone DP: local zones supported, grid %ux%u max_mask %ux%u max_hz %u wish_fractional=%u "
			        "granularity=%u",
			        caps.grid_columns, caps.grid_rows, caps.max_mask_width, caps.max_mask_height, caps.max_mask_rate_hz,
			        caps.wish_fractional, caps.granularity);
		} else {
			c->zone_support = -1;
		}
	}
	return c->zone_support == 1;
}

void
gl_publish_zone_mask(struct comp_gl_compositor *c)
{
	if (!gl_zone_dp_supported(c)) {
		return;
	}
	uint32_t tex = 0, w = 0, h = 0;
	// Zone-3D frames publish the compositor's own mask; otherwise only a submitted active mask
	// with a texture is published.
	if (c->has_zone3d) {
		tex = c->published.texture;
		w = c->published.width;
		h = c->published.height;
	} else if (c->active_mask != NULL && c->active_mask->submitted && c->active_mask->texture != 0) {
		tex = c->active_mask->texture;
		w = c->active_mask->width;
		h = c->active_mask->height;
	}
	if (tex == 0) {
		// The display processor's mask is cleared once, and only if one was published before.
		if (c->mask_published) {
			kvb_dp_gl_clear_local_zone_mask(c->dp);
			c->mask_published = false;
		}
		return;
	}
	uint32_t cw = 0, ch = 0;
	// Without a client size, nothing changes, including mask_published.
	if (!gl_client_size(c, &cw, &ch)) {
		return;
	}
	// The client area's screen origin and size tell the display processor where the mask lies.
	POINT origin = {0, 0};
	ClientToScreen(c->hwnd, &origin);
	if (kvb_dp_gl_publish_local_zone_mask(c->dp, tex, w, h, origin.x, origin.y, cw, ch, c->published.generation)) {
		// Set only on success; a failed publish leaves the previous flag as it was.
		c->mask_published = true;
	}
}

// Needs a context of the share group current. Zeroed names make a repeat call harmless and let
// make_r8_target start fresh.
void
gl_release_zone_state(struct comp_gl_compositor *c)
{
	uint32_t *textures[] = {&c->weave_tex, &c->twod_tex, &c->auto_mask_tex, &c->feather_tex};
	uint32_t *fbos[] = {&c->weave_fbo, &c->twod_fbo, &c->auto_mask_fbo, &c->feather_fbo};
	for (size_t i = 0; i < sizeof(textures) / sizeof(textures[0]); i++) {
		if (*textures[i] != 0) {
			glDeleteTextures(1, textures[i]);
			*textures[i] = 0;
		}
		if (*fbos[i] != 0) {
			ogl.DeleteFramebuffers(1, fbos[i]);
			*fbos[i] = 0;
		}
	}
}

// GL swapchains (textures on the compositor's context that the application
// renders into through object sharing) and the atlas captures.
#include "comp_gl_internal.h"

#include "util/u_debug.h"
#include "util/u_logging.h"

#include <stb_image_write.h>

#include <stdlib.h>
#include <string.h>

// Read once from the environment. When true, API captures keep the atlas alpha.
DEBUG_GET_ONCE_BOOL_OPTION(gl_raw_alpha, "HVN_ATLAS_CAPTURE_RAW_ALPHA", false)

static struct comp_gl_swapchain *
gl_swapchain(kvb_swapchain *xsc)
{
	// Valid only for handles made by gl_compositor_create_swapchain, which hands out &sc->base.
	return (struct comp_gl_swapchain *)xsc;
}

// Deletes on whatever context the caller has current; with no context current, only the struct is
// freed. Unused fence slots are NULL from calloc.
static void
gl_swapchain_destroy(kvb_swapchain *xsc)
{
	struct comp_gl_swapchain *sc = gl_swapchain(xsc);
	// On the caller's current context: the textures and fences are shared,
	// so any context of the share group may delete them.
	if (wglGetCurrentContext() != NULL) {
		for (uint32_t i = 0; i < COMP_GL_MAX_IMAGES; i++) {
			if (sc->released[i] != NULL && ogl.DeleteSync != NULL) {
				ogl.DeleteSync(sc->released[i]);
			}
		}
		glDeleteTextures((GLsizei)sc->base.image_count, sc->textures);
	}
	free(sc);
}

// Acquires round-robin from next_acquire. With 3 images, next_acquire 2 and image 2 still
// acquired, k = 0 skips image 2 and k = 1 takes image 0, leaving next_acquire at 1. With
// image_count 0 the loop never runs and the call fails.
static kvb_result
gl_swapchain_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	struct comp_gl_swapchain *sc = gl_swapchain(xsc);
	const uint32_t n = sc->base.image_count;
	for (uint32_t k = 0; k < n; k++) {
		uint32_t i = (sc->next_acquire + k) % n;
		if (sc->state[i] == COMP_GL_IMAGE_FREE) {
			sc->state[i] = COMP_GL_IMAGE_ACQUIRED;
			sc->next_acquire = (i + 1) % n;
			*out_index = i;
			return KVB_SUCCESS;
		}
	}
	U_LOG_E("No free GL swapchain image: all %u are already acquired", n);
	return KVB_ERROR_NO_IMAGE_AVAILABLE;
}

// The image goes back to the application once the output thread has
// composed the last frame that reads it (bounded by the caller's time-out,
// and at most 2 s).
static kvb_result
gl_swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	struct comp_gl_swapchain *sc = gl_swapchain(xsc);
	// Only an ACQUIRED image may be waited on. If the read wait fails, the image stays ACQUIRED,
	// so the caller may wait again.
	if (index >= sc->base.image_count || sc->state[index] != COMP_GL_IMAGE_ACQUIRED) {
		U_LOG_E("Wait on non-acquired GL swapchain image index %u (image_count=%u)", index, sc->base.image_count);
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	const kvb_result reads = gl_output_wait_reads(sc, index, timeout_ns);
	if (reads != KVB_SUCCESS) {
		return reads;
	}
	sc->state[index] = COMP_GL_IMAGE_WAITED;
	return KVB_SUCCESS;
}

// Moves an image from WAITED back to FREE; any other state is rejected and nothing changes.
static kvb_result
gl_swapchain_release_image(kvb_swapchain *xsc, uint32_t index)
{
	struct comp_gl_swapchain *sc = gl_swapchain(xsc);
	if (index >= sc->base.image_count || sc->state[index] != COMP_GL_IMAGE_WAITED) {
		U_LOG_E("Release of non-waited GL swapchain image index %u (image_count=%u)", index,
		        sc->base.image_count);
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	sc->state[index] = COMP_GL_IMAGE_FREE;
	// Uses release ordering, so a reader that loads true with acquire ordering also sees the
	// writes made before it.
	__atomic_store_n(&sc->released_unread[index], true, __ATOMIC_RELEASE);
	// The application's context is current here, its rendering into the
	// image queued on it: a fence after that rendering, flushed so that the
	// compositor's context can wait on it before it samples the image.
	if (ogl.FenceSync != NULL && ogl.DeleteSync != NULL && wglGetCurrentContext() != NULL) {
		GLsync fence = ogl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
		glFlush();
		// The exchange swaps atomically, so a concurrent gl_swapchain_wait_released takes either
		// the old fence or the new one, never both.
		GLsync older = __atomic_exchange_n(&sc->released[index], fence, __ATOMIC_ACQ_REL);
		if (older != NULL) {
			ogl.DeleteSync(older); // never waited on: a later release supersedes it
		}
	}
	return KVB_SUCCESS;
}

void
gl_swapchain_wait_released(kvb_swapchain *xsc)
{
	struct comp_gl_swapchain *sc = gl_swapchain(xsc);
	if (ogl.WaitSync == NULL || ogl.DeleteSync == NULL) {
		return;
	}
	for (uint32_t i = 0; i < sc->base.image_count && i < COMP_GL_MAX_IMAGES; i++) {
		// Swapping in NULL claims the fence, so each fence is waited on and deleted exactly once,
		// even if a release stores a newer one meanwhile.
		GLsync fence = __atomic_exchange_n(&sc->released[i], NULL, __ATOMIC_ACQ_REL);
		if (fence == NULL) {
			continue;
		}
		// The GPU orders the compositor's reads after the application's
		// rendering; nothing here waits for it. The fence goes once the
		// wait no longer needs it.
		ogl.WaitSync(fence, 0, GL_TIMEOUT_IGNORED);
		ogl.DeleteSync(fence);
	}
}

// Use counts are not tracked; both calls succeed without effect.
static kvb_result
gl_swapchain_noop(kvb_swapchain *xsc, uint32_t index)
{
	(void)xsc;
	(void)index;
	return KVB_SUCCESS;
}

// Does nothing and succeeds for any direction and index.
static kvb_result
gl_swapchain_barrier(kvb_swapchain *xsc, uint32_t direction, uint32_t index)
{
	(void)xsc;
	(void)direction;
	(void)index;
	return KVB_SUCCESS;
}

// Returns 0, GL's name for no texture, for a NULL handle or for an index at or past image_count or
// COMP_GL_MAX_IMAGES.
uint32_t
gl_swapchain_texture(kvb_swapchain *xsc, uint32_t index)
{
	if (xsc == NULL || index >= xsc->image_count || index >= COMP_GL_MAX_IMAGES) {
		return 0;
	}
	return gl_swapchain(xsc)->textures[index];
}

// Creates the textures under the compositor mutex on its context, and restores the caller's
// context on every exit after the switch succeeds.
kvb_result
gl_compositor_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	struct comp_gl_compositor *c = comp_gl_compositor_from_xc(xc);
	os_mutex_lock(&c->mutex);
	struct gl_saved_context saved;
	if (!gl_make_current(c, &saved)) {
		os_mutex_unlock(&c->mutex);
		U_LOG_W("create_swapchain: wglMakeCurrent(compositor ctx) FAILED (err=%lu) \xe2\x80\x94 refusing to create "
		        "swapchain textures on the wrong context",
		        (unsigned long)GetLastError());
		return KVB_ERROR_ALLOCATION;
	}

	struct comp_gl_swapchain *sc = calloc(1, sizeof(*sc));
	if (sc == NULL) {
		gl_restore_current(&saved);
		os_mutex_unlock(&c->mutex);
		return KVB_ERROR_ALLOCATION;
	}
	// A static image gets one texture; any other swapchain gets three.
	const uint32_t count = (info->create & KVB_SWAPCHAIN_CREATE_STATIC_IMAGE) != 0 ? 1 : 3;
	// Three float or sRGB formats are kept; every other value becomes GL_RGBA8.
	switch (info->format) {
	case GL_RGBA32F:
	case GL_RGBA16F:
	case GL_SRGB8_ALPHA8: sc->internal_format = info->format; break;
	default: sc->internal_format = GL_RGBA8; break;
	}
	// array_size 0 or 1 gives a 2D texture; 2 or more gives a 2D array with that many layers.
	sc->target = info->array_size > 1 ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D;
	sc->info = *info;

	glGenTextures((GLsizei)count, sc->textures);
	for (uint32_t i = 0; i < count; i++) {
		glBindTexture(sc->target, sc->textures[i]);
		if (sc->target == GL_TEXTURE_2D_ARRAY) {
			// NULL data only allocates storage. GL_RGBA and GL_UNSIGNED_BYTE describe absent
			// pixels, so they need not match a float internal format.
			ogl.TexImage3D(GL_TEXTURE_2D_ARRAY, 0, (GLint)sc->internal_format, (GLsizei)info->width,
			               (GLsizei)info->height, (GLsizei)info->array_size, 0, GL_RGBA, GL_UNSIGNED_BYTE, NULL);
		} else {
			glTexImage2D(GL_TEXTURE_2D, 0, (GLint)sc->internal_format, (GLsizei)info->width,
			             (GLsizei)info->height, 0, GL_RGBA, GL_UNSIGNED_BYTE, NULL);
		}
		// GL's default minifying filter uses mipmaps, and these single-level textures would be
		// incomplete under it.
		glTexParameteri(sc->target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
		glTexParameteri(sc->target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
		glTexParameteri(sc->target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
		glTexParameteri(sc->target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
		sc->images[i] = sc->textures[i];
	}
	glBindTexture(sc->target, 0);
	// The application's context samples and renders into these names: make
	// them complete before it does.
	glFlush();

	sc->owner = c;
	sc->base.reference = 1;
	sc->base.image_count = count;
	sc->base.destroy = gl_swapchain_destroy;
	sc->base.acquire_image = gl_swapchain_acquire_image;
	sc->base.inc_image_use = gl_swapchain_noop;
	sc->base.dec_image_use = gl_swapchain_noop;
	sc->base.wait_image = gl_swapchain_wait_image;
	sc->base.barrier_image = gl_swapchain_barrier;
	sc->base.release_image = gl_swapchain_release_image;
	*out_xsc = &sc->base;

	U_LOG_I("Created GL swapchain: %ux%u, %u images, format 0x%x \xe2\x80\x94 %s", info->width, info->height, count,
	        sc->internal_format,
	        sc->internal_format == GL_SRGB8_ALPHA8
	            ? "sRGB: the runtime reads these bytes as ENCODED and decodes them on sample. An app RENDERING into "
	              "this swapchain must glEnable(GL_FRAMEBUFFER_SRGB) (GL does not encode otherwise) or it stores "
	              "scene-linear values the runtime will read as display-referred"
	            : "linear: the runtime reads these bytes as scene-linear and encodes them on the way to the atlas");

	gl_restore_current(&saved);
	os_mutex_unlock(&c->mutex);
	return KVB_SUCCESS;
}

/*
 *
 * Captures.
 *
 */

bool
gl_capture_texture_png(struct comp_gl_compositor *c, const char *path, bool api_capture)
{
	// The frame atlas wins when present, and the width and height follow the same choice so they
	// always describe tex.
	uint32_t tex = c->frame_atlas_tex != 0 ? c->frame_atlas_tex : c->atlas_tex;
	uint32_t tw = c->frame_atlas_tex != 0 ? c->frame_atlas_width : c->atlas_width;
	uint32_t th = c->frame_atlas_tex != 0 ? c->frame_atlas_height : c->atlas_height;
	if (tex == 0 || path == NULL) {
		return false;
	}
	struct comp_native_layout layout;
	// Any failure to derive the content size returns false before anything is read.
	if (!comp_native_capture_layout(&c->layout, c->view_width, c->view_height, c->tile_columns, c->tile_rows,
	                                &layout)) {
		return false;
	}
	uint32_t cw = 0, ch = 0;
	if (!comp_native_content_size(&layout, &cw, &ch)) {
		return false;
	}
	// Reads the smaller of content and texture on each axis: 3840x2160 content in a 4096x2048
	// texture reads 3840x2048.
	const uint32_t w = cw < tw ? cw : tw;
	const uint32_t h = ch < th ? ch : th;
	if (w == 0 || h == 0) {
		return false;
	}
	const size_t row = (size_t)w * 4;
	uint8_t *pixels = malloc(row * h);
	uint8_t *upright = malloc(row * h);
	if (pixels == NULL || upright == NULL) {
		free(pixels);
		free(upright);
		return false;
	}
	// The caller's read framebuffer is saved and rebound afterwards. The attachment assumes tex is
	// a GL_TEXTURE_2D.
	GLint prev_read = 0;
	glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &prev_read);
	GLuint fbo = 0;
	ogl.GenFramebuffers(1, &fbo);
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
	ogl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
	glPixelStorei(GL_PACK_ALIGNMENT, 1);
	glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
	glFinish();
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)prev_read);
	ogl.DeleteFramebuffers(1, &fbo);

	// GL's bottom row becomes the picture's last row.
	for (uint32_t y = 0; y < h; y++) {
		memcpy(upright + (size_t)y * row, pixels + (size_t)(h - 1 - y) * row, row);
	}
	// Only API captures are made opaque, and not when the raw-alpha option is set.
	if (api_capture && !debug_get_bool_option_gl_raw_alpha()) {
		comp_native_rgba8_make_opaque(upright, (size_t)w * h);
	}
	bool ok = stbi_write_png(path, (int)w, (int)h, 4, upright, (int)row) != 0;
	free(pixels);
	free(upright);
	return ok;
}

// Acts only on a pending request whose mode matches. The request is cleared even on failure, so a
// failed capture is not retried.
void
gl_compositor_dispatch_capture(struct comp_gl_compositor *c, uint32_t mode)
{
	struct gl_atlas_capture_request *r = &c->capture;
	if (!r->pending || r->mode != mode) {
		return;
	}
	bool ok = gl_capture_texture_png(c, r->path, true);
	if (ok) {
		U_LOG_I("Atlas captured (mode=%u) to %s", mode, r->path);
	} else {
		U_LOG_W("Atlas capture failed (mode=%u path=%s)", mode, r->path);
	}
	if (r->from_mailbox && c->mailbox_ready) {
		// The mailbox is told the outcome as 1 or 0 under the request's sequence.
		mcp_capture_mailbox_complete(&c->mailbox, r->sequence, ok ? 1 : 0);
	}
	memset(r, 0, sizeof(*r));
}

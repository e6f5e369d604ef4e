// The OpenGL client compositors (comp_gl_client.h): the format tables, the
// base's slots, the Win32 compositor's creation, context bracketing, the
// memory-object and host-memory imports and the frame end.
#include "comp_gl_client.h"

#include "comp_base.h"
#include "comp_client.h"
#include "comp_d3d_formats.h"
#include "comp_d3d_transparent_presenter.h"
#include "ipc_client_compositor.h"
#include "ogl_import.h"

#include "os_time.h"
#include "u_logging.h"

#include <stdlib.h>
#include <string.h>

// Upper bound of the read-back fence wait in host_read: one second in nanoseconds.
#define SYNC_WAIT_NS 1000000000ull

/*
 *
 * Formats.
 *
 */

static const struct
{
	int64_t vk;
	uint32_t gl;
} k_formats[] = {
    {23, 0x8051},  // R8G8B8_UNORM, GL_RGB8
    {29, 0x8C41},  // R8G8B8_SRGB, GL_SRGB8
    {37, 0x8058},  // R8G8B8A8_UNORM, GL_RGBA8
    {43, 0x8C43},  // R8G8B8A8_SRGB, GL_SRGB8_ALPHA8
    {64, 0x8059},  // A2B10G10R10_UNORM_PACK32, GL_RGB10_A2
    {84, 0x8054},  // R16G16B16_UNORM, GL_RGB16
    {90, 0x881B},  // R16G16B16_SFLOAT, GL_RGB16F
    {91, 0x805B},  // R16G16B16A16_UNORM, GL_RGBA16
    {97, 0x881A},  // R16G16B16A16_SFLOAT, GL_RGBA16F
    {124, 0x81A5}, // D16_UNORM, GL_DEPTH_COMPONENT16
    {126, 0x8CAC}, // D32_SFLOAT, GL_DEPTH_COMPONENT32F
    {129, 0x88F0}, // D24_UNORM_S8_UINT, GL_DEPTH24_STENCIL8
    {130, 0x8CAD}, // D32_SFLOAT_S8_UINT, GL_DEPTH32F_STENCIL8
};

// A linear search where the first match wins. Each Vulkan value appears once, so each maps to
// exactly one GL value; 0 means none.
uint32_t
client_gl_vk_format_to_gl(int64_t vk_format)
{
	for (size_t i = 0; i < sizeof(k_formats) / sizeof(k_formats[0]); i++) {
		if (k_formats[i].vk == vk_format) {
			return k_formats[i].gl;
		}
	}
	return 0;
}

// The reverse lookup warns on a miss. Callers that pass an application's format therefore log
// invalid formats once per lookup.
int64_t
client_gl_gl_format_to_vk(uint32_t gl_format)
{
	for (size_t i = 0; i < sizeof(k_formats) / sizeof(k_formats[0]); i++) {
		if (k_formats[i].gl == gl_format) {
			return k_formats[i].vk;
		}
	}
	U_LOG_W("Cannot convert GL format %llu to VK format!", (unsigned long long)gl_format);
	return 0;
}

// Vulkan formats a service list may carry that have no GL value in the table and are dropped
// without a warning. Any other format the table lacks gets one warning in
// client_gl_format_list_from_vk.
bool
client_gl_vk_format_skipped_silently(int64_t vk_format)
{
	switch (vk_format) {
	case 4:   // B5G6R5_UNORM_PACK16
	case 30:  // B8G8R8_UNORM
	case 44:  // B8G8R8A8_UNORM
	case 50:  // B8G8R8A8_SRGB
	case 100: // R32_SFLOAT
	case 125: // X8_D24_UNORM_PACK32
	case 127: // S8_UINT
		return true;
	default: return false;
	}
}

// Keeps the service's order and drops what cannot convert, so out_gl needs room for count entries.
// Example: {37, 44, 999} yields {GL_RGBA8} and n = 1; 44 is dropped silently and 999 with a
// warning.
uint32_t
client_gl_format_list_from_vk(const int64_t *vk, uint32_t count, int64_t *out_gl)
{
	uint32_t n = 0;
	for (uint32_t i = 0; i < count; i++) {
		const uint32_t gl = client_gl_vk_format_to_gl(vk[i]);
		if (gl != 0) {
			out_gl[n++] = gl;
		} else if (!client_gl_vk_format_skipped_silently(vk[i])) {
			U_LOG_W("Cannot convert VK format %llu to GL format!", (unsigned long long)vk[i]);
		}
	}
	return n;
}

// Precedence is host-memory transport, then interop2, then memory objects. Example: host memory
// with both extensions present still gives HOST_MEMORY.
enum client_gl_import
client_gl_choose_import(enum ipc_transport_kind transport, bool interop2, bool memory_object)
{
	if (transport == IPC_TRANSPORT_HOST_MEMORY) {
		return CLIENT_GL_IMPORT_HOST_MEMORY;
	}
	if (interop2) {
		return CLIENT_GL_IMPORT_INTEROP2;
	}
	if (memory_object) {
		return CLIENT_GL_IMPORT_MEMORY_OBJECT;
	}
	return CLIENT_GL_IMPORT_NONE;
}

// Only an "OpenGL ES 2." context with more than one layer is refused. A NULL version string, or
// array_size 0 or 1, passes.
kvb_result
client_gl_check_array_layers(const char *gl_version, uint32_t array_size)
{
	if (array_size > 1 && gl_version != NULL && strncmp(gl_version, "OpenGL ES 2.", 12) == 0) {
		U_LOG_E("Only one array layer is supported with OpenGL ES 2");
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	return KVB_SUCCESS;
}

// How to upload (nothing) into and read back from a texture of a GL
// internal format; bytes per pixel 0 for formats no ring carries.
static void
gl_pixel_transfer(uint32_t internal, uint32_t *out_format, uint32_t *out_type, uint32_t *out_bpp)
{
	*out_bpp = 0;
	// Only RGBA8, SRGB8_ALPHA8 and RGB10_A2 (4 bytes) and RGBA16F (8 bytes) get a pixel size. The
	// others still get a format and type for creating textures, but their bpp of 0 makes host
	// swapchain creation pass DXGI format 0 to the ring.
	switch (internal) {
	case GL_RGBA8:
	case GL_SRGB8_ALPHA8: *out_format = GL_RGBA, *out_type = GL_UNSIGNED_BYTE, *out_bpp = 4; return;
	case GL_RGB10_A2: *out_format = GL_RGBA, *out_type = GL_UNSIGNED_INT_2_10_10_10_REV, *out_bpp = 4; return;
	case GL_RGBA16F: *out_format = GL_RGBA, *out_type = GL_HALF_FLOAT, *out_bpp = 8; return;
	case GL_RGBA16: *out_format = GL_RGBA, *out_type = GL_UNSIGNED_SHORT; return;
	case GL_RGB16F: *out_format = GL_RGB, *out_type = GL_HALF_FLOAT; return;
	case GL_RGB16: *out_format = GL_RGB, *out_type = GL_UNSIGNED_SHORT; return;
	case GL_DEPTH_COMPONENT16:
	case GL_DEPTH_COMPONENT32F: *out_format = GL_DEPTH_COMPONENT, *out_type = GL_FLOAT; return;
	case GL_DEPTH24_STENCIL8: *out_format = GL_DEPTH_STENCIL, *out_type = GL_UNSIGNED_INT_24_8; return;
	case GL_DEPTH32F_STENCIL8: *out_format = GL_DEPTH_STENCIL, *out_type = GL_FLOAT_32_UNSIGNED_INT_24_8_REV; return;
	// Unlisted formats get RGB bytes as their upload format and type.
	default: *out_format = GL_RGB, *out_type = GL_UNSIGNED_BYTE; return;
	}
}

/*
 *
 * Context bracketing.
 *
 */

static inline struct client_gl_win32_compositor *
win32_of(struct client_gl_compositor *c)
{
	// The cast assumes c was made by client_gl_win32_compositor_create_with_transport, where it
	// sits as the base of a client_gl_win32_compositor.
	return (struct client_gl_win32_compositor *)c;
}

static inline struct client_gl_compositor *
client_of(kvb_compositor *xc)
{
	return (struct client_gl_compositor *)xc;
}

static inline kvb_compositor *
xcn_of(struct client_gl_compositor *c)
{
	return &c->fwd.xcn->base;
}

static kvb_swapchain *
native_of(kvb_swapchain *xsc)
{
	return ((struct client_gl_swapchain *)xsc)->xscn;
}

// Saves the thread's current DC and context, then switches only if they differ from the
// application's. context_end switches back using the saved pair, so begin and end must pair up
// under context_mutex on one thread.
kvb_result
client_gl_context_begin_locked(struct client_gl_compositor *cb)
{
	struct client_gl_win32_compositor *c = win32_of(cb);
	c->current_dc = wglGetCurrentDC();
	c->current_context = wglGetCurrentContext();
	const bool need = c->current_dc != c->hDC || c->current_context != c->hGLRC;
	U_LOG_T("GL Context begin: need makeCurrent: %d (current %p -> app %p)", need, (void *)c->current_context,
	        (void *)c->hGLRC);
	if (need && !wglMakeCurrent(c->hDC, c->hGLRC)) {
		U_LOG_E("Failed to make WGL context current");
		return KVB_ERROR_OPENGL;
	}
	return KVB_SUCCESS;
}

void
client_gl_context_end_locked(struct client_gl_compositor *cb)
{
	struct client_gl_win32_compositor *c = win32_of(cb);
	const bool need = c->current_dc != c->hDC || c->current_context != c->hGLRC;
	U_LOG_T("GL Context end: need makeCurrent: %d (app %p -> current %p)", need, (void *)c->hGLRC,
	        (void *)c->current_context);
	// If begin did not switch, end does nothing either. The saved pair is restored only when it
	// differed.
	if (need && !wglMakeCurrent(c->current_dc, c->current_context)) {
		U_LOG_E("Failed to make old WGL context current!");
	}
}

void *
client_gl_win32_get_proc_address(HMODULE module, const char *name)
{
	return ogl_get_proc_address(name, module);
}

/*
 *
 * Swapchains.
 *
 */

static void
delete_textures(struct client_gl_swapchain *sc)
{
	// Zero names are skipped and each deleted name is zeroed, so a second call does nothing. A
	// current context is required.
	for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		if (sc->images[i] != 0) {
			glDeleteTextures(1, &sc->images[i]);
			sc->images[i] = 0;
		}
	}
}

static void
client_gl_swapchain_destroy(kvb_swapchain *xsc)
{
	struct client_gl_swapchain *sc = (struct client_gl_swapchain *)xsc;
	struct client_gl_compositor *c = sc->c;
	struct client_gl_win32_compositor *w = win32_of(c);
	os_mutex_lock(&c->context_mutex);
	// GL objects are deleted only if the application's context could be made current. Otherwise
	// they are left, and only the ring, the native swapchain and the struct are released.
	const bool current = c->context_begin(c) == KVB_SUCCESS;
	if (sc->interop != NULL) {
		client_gl_d3d11_interop_destroy(sc, current);
	}
	if (current) {
		if (sc->pbo != 0 && w->gl.DeleteBuffers != NULL) {
			w->gl.DeleteBuffers(1, &sc->pbo);
			sc->pbo = 0;
		}
		delete_textures(sc);
		for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
			// Deleted only when the extension function was loaded; a nonzero memory name implies
			// the memory-object import made it.
			if (sc->memory[i] != 0 && w->gl.DeleteMemoryObjectsEXT != NULL) {
				w->gl.DeleteMemoryObjectsEXT(1, &sc->memory[i]);
			}
		}
		c->context_end(c);
	}
	os_mutex_unlock(&c->context_mutex);
	// Closing the ring and dropping the native swapchain need no GL context, so they happen after
	// the lock is released.
	comp_client_host_ring_close(&sc->ring);
	kvb_swapchain_reference(&sc->xscn, NULL);
	free(sc);
}

// OpenGL swapchains need no barrier, so every barrier call succeeds.
static kvb_result
barrier_success(kvb_swapchain *xsc, uint32_t direction, uint32_t index)
{
	(void)xsc;
	(void)direction;
	(void)index;
	return KVB_SUCCESS;
}

// Each native_* slot forwards to the service's swapchain found through native_of.
static kvb_result
native_acquire(kvb_swapchain *xsc, uint32_t *out_index)
{
	return kvb_swapchain_acquire_image(native_of(xsc), out_index);
}

static kvb_result
native_wait(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	return kvb_swapchain_wait_image(native_of(xsc), timeout_ns, index);
}

static kvb_result
native_release(kvb_swapchain *xsc, uint32_t index)
{
	return kvb_swapchain_release_image(native_of(xsc), index);
}

// Host memory: glGetTexImage into the pixel-pack buffer, a fence with a
// bounded wait, then the rows (still bottom-up) into a claimed slot.
static kvb_result
host_read(struct client_gl_swapchain *sc, uint32_t index)
{
	struct client_gl_win32_compositor *w = win32_of(sc->c);
	const struct client_gl_functions *gl = &w->gl;
	// Bytes for all layers. Example: a pitch of 5120 (1280 x 4), 720 rows and 2 layers gives
	// 7372800 bytes.
	const size_t bytes = (size_t)sc->ring.ring.stamp.row_pitch * sc->height * sc->layers;
	GLint bound = 0;
	// The application's texture binding is saved here and restored after the read, so its GL state
	// is left as it was.
	glGetIntegerv(sc->target == GL_TEXTURE_2D ? GL_TEXTURE_BINDING_2D : GL_TEXTURE_BINDING_2D_ARRAY, &bound);
	gl->BindBuffer(GL_PIXEL_PACK_BUFFER, sc->pbo);
	// Pack alignment 4 matches the ring pitch checked when the swapchain was made.
	glPixelStorei(GL_PACK_ALIGNMENT, 4);
	glBindTexture(sc->target, sc->images[index]);
	// With a pixel-pack buffer bound, the NULL pointer is offset 0 into that buffer, so the pixels
	// land there rather than in client memory.
	glGetTexImage(sc->target, 0, sc->read_format, sc->read_type, NULL);
	glBindTexture(sc->target, (GLuint)bound);
	// The flush bit makes sure the fence is submitted before the wait. A sync that could not be
	// made counts as a failed wait.
	GLsync sync = gl->FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
	const GLenum waited = sync != NULL ? gl->ClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, SYNC_WAIT_NS)
	                                   : GL_WAIT_FAILED;
	if (sync != NULL) {
		gl->DeleteSync(sync);
	}
	kvb_result ret = KVB_SUCCESS;
	// A timeout or failed wait drops the frame: no slot is claimed, the warning is rate-limited,
	// and KVB_TIMEOUT is returned.
	if (waited != GL_ALREADY_SIGNALED && waited != GL_CONDITION_SATISFIED) {
		if (comp_client_rate_limit(&sc->ring.last_warning_ns, os_monotonic_get_ns())) {
			U_LOG_W("Host-memory ring (OpenGL): the read-back %s; the frame is dropped",
			        waited == GL_TIMEOUT_EXPIRED ? "did not finish within 1 s" : "could not be fenced");
		}
		ret = KVB_TIMEOUT;
	} else {
		uint32_t slot = 0;
		// If no slot can be claimed, neither branch below runs and the frame is dropped with
		// KVB_SUCCESS.
		uint8_t *dst = comp_client_host_ring_claim(&sc->ring, &slot);
		const void *src = dst != NULL ? gl->MapBufferRange(GL_PIXEL_PACK_BUFFER, 0, (GLsizeiptr)bytes, GL_MAP_READ_BIT)
		                              : NULL;
		// A claimed slot that cannot be filled is abandoned so it goes back to the ring.
		if (dst != NULL && src == NULL) {
			comp_client_host_ring_abandon(&sc->ring, slot);
			U_LOG_E("Host-memory ring (OpenGL): the pixel-pack buffer could not be mapped");
			ret = KVB_ERROR_OPENGL;
		} else if (dst != NULL) {
			memcpy(dst, src, bytes);
			gl->UnmapBuffer(GL_PIXEL_PACK_BUFFER);
			// Frame ids come from one compositor-wide counter and start at 1.
			// handle_fencing_or_finish sends the latest one as the workspace sync value.
			comp_client_host_ring_publish(&sc->ring, slot, ++w->host_frame_id);
		}
	}
	gl->BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
	return ret;
}

static kvb_result
host_release(kvb_swapchain *xsc, uint32_t index)
{
	struct client_gl_swapchain *sc = (struct client_gl_swapchain *)xsc;
	struct client_gl_compositor *c = sc->c;
	kvb_result copied = KVB_SUCCESS;
	// Swapchains without an active ring, or an index past image_count, skip the read and only
	// release.
	if (sc->ring.active && index < sc->base.image_count) {
		os_mutex_lock(&c->context_mutex);
		copied = c->context_begin(c);
		if (copied == KVB_SUCCESS) {
			copied = host_read(sc, index);
			c->context_end(c);
		}
		os_mutex_unlock(&c->context_mutex);
	}
	kvb_result ret = kvb_swapchain_release_image(sc->xscn, index);
	// A release error takes precedence over a read-back error in the result.
	return ret != KVB_SUCCESS ? ret : copied;
}

// Starts with reference 1 and its destroy slot set. Slots the import leaves NULL are filled with
// defaults by client_gl_swapchain_create.
static struct client_gl_swapchain *
new_swapchain(struct client_gl_compositor *c, kvb_swapchain_native *native, uint32_t target)
{
	struct client_gl_swapchain *sc = calloc(1, sizeof(*sc));
	if (sc == NULL) {
		return NULL;
	}
	sc->base.reference = 1;
	sc->base.image_count = native->base.image_count;
	sc->base.destroy = client_gl_swapchain_destroy;
	sc->target = target;
	sc->c = c;
	return sc;
}

// The host-memory import: textures of the application's context and the
// ring with its pixel-pack buffer.
static struct client_gl_swapchain *
client_gl_host_swapchain_create(struct client_gl_compositor *c,
                                const kvb_swapchain_create_info *info,
                                kvb_swapchain_native *native,
                                struct client_gl_swapchain **out_sc)
{
	struct client_gl_win32_compositor *w = win32_of(c);
	uint32_t target = 0, binding = 0;
	ogl_texture_target_for_swapchain_info(info, &target, &binding);
	if (target != GL_TEXTURE_2D && target != GL_TEXTURE_2D_ARRAY) {
		U_LOG_E("Host-memory swapchains (OpenGL) take 2D and 2D-array textures only");
		return NULL;
	}
	struct client_gl_swapchain *sc = new_swapchain(c, native, target);
	if (sc == NULL) {
		return NULL;
	}
	// At least one image, so at least one texture exists even when the native swapchain reports
	// none.
	sc->base.image_count = native->base.image_count == 0 ? 1 : native->base.image_count;
	sc->base.release_image = host_release;
	sc->width = info->width;
	sc->height = info->height;
	sc->layers = info->array_size == 0 ? 1 : info->array_size;
	uint32_t bpp = 0;
	gl_pixel_transfer(info->format, &sc->read_format, &sc->read_type, &bpp);
	glGenTextures((GLsizei)sc->base.image_count, sc->images);
	for (uint32_t i = 0; i < sc->base.image_count; i++) {
		glBindTexture(target, sc->images[i]);
		// Max level 0 makes the single level complete for sampling without mipmaps.
		glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, 0);
		glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
		glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
		if (target == GL_TEXTURE_2D) {
			glTexImage2D(target, 0, (GLint)info->format, (GLsizei)info->width, (GLsizei)info->height, 0,
			             sc->read_format, sc->read_type, NULL);
		} else {
			w->gl.TexImage3D(target, 0, (GLint)info->format, (GLsizei)info->width, (GLsizei)info->height,
			                 (GLsizei)sc->layers, 0, sc->read_format, sc->read_type, NULL);
		}
	}
	const GLenum err = glGetError();
	if (err != GL_NO_ERROR) {
		U_LOG_E("Host-memory swapchain (OpenGL): the textures could not be made (GL error 0x%04x)", err);
		goto fail;
	}
	// Converts GL to Vulkan to DXGI. Example: GL_RGBA8 becomes 37, which becomes 28. Formats
	// without a pixel size pass 0.
	const uint32_t dxgi = bpp != 0 ? d3d_vk_format_to_dxgi(client_gl_gl_format_to_vk(info->format)) : 0;
	switch (comp_client_host_ring_open(&sc->ring, native, info->width, info->height, sc->layers, dxgi)) {
	// Without a ring the swapchain is still returned; the application renders into it but the
	// service receives none of its frames.
	case COMP_CLIENT_HOST_RING_NONE:
		U_LOG_I("Host-memory swapchain of GL format 0x%x: no ring, the service gets no frames of it", info->format);
		*out_sc = sc;
		return sc;
	case COMP_CLIENT_HOST_RING_REFUSED: goto fail;
	case COMP_CLIENT_HOST_RING_OPENED: break;
	}
	// Example: width 1280 at 4 bytes per pixel needs a ring pitch of exactly 5120.
	if (sc->ring.ring.stamp.row_pitch != sc->width * bpp) {
		// glGetTexImage packs rows at 4-byte alignment: the ring must too.
		U_LOG_E("Host-memory ring (OpenGL): row pitch %u of the ring is not the packed %u",
		        sc->ring.ring.stamp.row_pitch, sc->width * bpp);
		comp_client_host_ring_close(&sc->ring);
		goto fail;
	}
	w->gl.GenBuffers(1, &sc->pbo);
	w->gl.BindBuffer(GL_PIXEL_PACK_BUFFER, sc->pbo);
	// The buffer is sized width * bpp * height * layers, which the pitch check makes equal to the
	// bytes host_read maps.
	w->gl.BufferData(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)((size_t)sc->width * bpp * sc->height * sc->layers), NULL,
	                 GL_STREAM_READ);
	w->gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
	if (glGetError() != GL_NO_ERROR) {
		U_LOG_E("Host-memory ring (OpenGL): no pixel-pack buffer");
		w->gl.DeleteBuffers(1, &sc->pbo);
		sc->pbo = 0;
		comp_client_host_ring_close(&sc->ring);
		goto fail;
	}
	*out_sc = sc;
	return sc;

// fail frees only the textures and the struct. Branches that opened the ring close it before
// jumping here.
fail:
	delete_textures(sc);
	free(sc);
	return NULL;
}

// Import through memory objects.
static struct client_gl_swapchain *
client_gl_memobj_swapchain_create(struct client_gl_compositor *c,
                                  const kvb_swapchain_create_info *info,
                                  kvb_swapchain_native *native,
                                  struct client_gl_swapchain **out_sc)
{
	struct client_gl_win32_compositor *w = win32_of(c);
	const struct client_gl_functions *gl = &w->gl;
	uint32_t target = 0, binding = 0;
	ogl_texture_target_for_swapchain_info(info, &target, &binding);
	struct client_gl_swapchain *sc = new_swapchain(c, native, target);
	if (sc == NULL) {
		return NULL;
	}
	const uint32_t count = native->base.image_count;
	glGenTextures((GLsizei)count, sc->images);
	gl->CreateMemoryObjectsEXT((GLsizei)count, sc->memory);
	for (uint32_t i = 0; i < count; i++) {
		glBindTexture(target, sc->images[i]);
		GLint dedicated = native->images[i].use_dedicated_allocation ? GL_TRUE : GL_FALSE;
		gl->MemoryObjectParameterivEXT(sc->memory[i], GL_DEDICATED_MEMORY_OBJECT_EXT, &dedicated);
		gl->ImportMemoryWin32HandleEXT(sc->memory[i], native->images[i].size, GL_HANDLE_TYPE_OPAQUE_WIN32_EXT,
		                               native->images[i].handle);
		// The handle field is cleared right after the import, so nothing later in the swapchain
		// reads it again.
		native->images[i].handle = NULL;
		// array_size 0 or 1 gets 2D storage; larger sizes get 3D storage with one layer per array
		// entry.
		if (info->array_size <= 1) {
			gl->TexStorageMem2DEXT(target, (GLsizei)info->mip_count, info->format, (GLsizei)info->width,
			                       (GLsizei)info->height, sc->memory[i], 0);
		} else {
			gl->TexStorageMem3DEXT(target, (GLsizei)info->mip_count, info->format, (GLsizei)info->width,
			                       (GLsizei)info->height, (GLsizei)info->array_size, sc->memory[i], 0);
		}
	}
	*out_sc = sc;
	return sc;
}

static kvb_result
client_gl_compositor_get_swapchain_create_properties(kvb_compositor *xc,
                                                     const kvb_swapchain_create_info *info,
                                                     kvb_swapchain_create_properties *out_props)
{
	// The application's GL format must convert to Vulkan before the service is asked. The
	// properties come back unchanged from the service.
	const int64_t vk = client_gl_gl_format_to_vk(info->format);
	if (vk == 0) {
		U_LOG_E("Invalid format!");
		return KVB_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
	}
	kvb_swapchain_create_info vk_info = *info;
	vk_info.format = vk;
	kvb_compositor *n = xcn_of(client_of(xc));
	return n->get_swapchain_create_properties(n, &vk_info, out_props);
}

static kvb_result
client_gl_swapchain_create(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	struct client_gl_compositor *c = client_of(xc);
	kvb_swapchain_create_properties props = {0};
	kvb_result ret = client_gl_compositor_get_swapchain_create_properties(xc, info, &props);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to get create properties: %u", (unsigned)ret);
		return ret;
	}
	os_mutex_lock(&c->context_mutex);
	ret = c->context_begin(c);
	if (ret != KVB_SUCCESS) {
		os_mutex_unlock(&c->context_mutex);
		return ret;
	}
	// glGetString needs a current context, so the layer check runs after context_begin.
	ret = client_gl_check_array_layers((const char *)glGetString(GL_VERSION), info->array_size);
	if (ret != KVB_SUCCESS) {
		c->context_end(c);
		os_mutex_unlock(&c->context_mutex);
		return ret;
	}
	kvb_swapchain_create_info vk_info = *info;
	vk_info.format = client_gl_gl_format_to_vk(info->format);
	// Extra bits from the service go to both the service's swapchain and the GL import, so both
	// sides are created with the same flags.
	vk_info.bits |= props.extra_bits;
	kvb_swapchain *xscn = NULL;
	ret = kvb_comp_create_swapchain(xcn_of(c), &vk_info, &xscn);
	if (ret != KVB_SUCCESS) {
		c->context_end(c);
		os_mutex_unlock(&c->context_mutex);
		return ret;
	}
	uint32_t target = 0, binding = 0;
	ogl_texture_target_for_swapchain_info(info, &target, &binding);
	GLint prev = 0;
	// The binding is read before the import changes it, and put back after a successful import.
	glGetIntegerv(binding, &prev);

	kvb_swapchain_create_info gl_info = *info;
	gl_info.bits |= props.extra_bits;
	struct client_gl_swapchain *sc = NULL;
	// The import function was chosen once at compositor creation: host memory, interop2 or memory
	// objects.
	struct client_gl_swapchain *made =
	    c->swapchain_create_import(c, &gl_info, (kvb_swapchain_native *)xscn, &sc);
	if (made == NULL || sc == NULL) {
		if (made != NULL) {
			U_LOG_E("Could not create OpenGL swapchain.");
		}
		// Dropping the service's swapchain on failure undoes kvb_comp_create_swapchain.
		kvb_swapchain_reference(&xscn, NULL);
		c->context_end(c);
		os_mutex_unlock(&c->context_mutex);
		return KVB_ERROR_OPENGL;
	}
	// Imports that set their own slots keep them. The host import sets only release_image, so
	// acquire, wait and barrier fall back to the defaults.
	if (sc->base.acquire_image == NULL) {
		sc->base.acquire_image = native_acquire;
	}
	if (sc->base.wait_image == NULL) {
		sc->base.wait_image = native_wait;
	}
	if (sc->base.release_image == NULL) {
		sc->base.release_image = native_release;
	}
	if (sc->base.barrier_image == NULL) {
		sc->base.barrier_image = barrier_success;
	}
	if (sc->base.image_count == 0) {
		sc->base.image_count = xscn->image_count;
	}
	sc->xscn = xscn;
	glBindTexture(target, (GLuint)prev);
	c->context_end(c);
	os_mutex_unlock(&c->context_mutex);
	// The new swapchain is stored first, then whatever *out_xsc held before is released.
	kvb_swapchain *old = *out_xsc;
	*out_xsc = &sc->base;
	if (old != NULL) {
		kvb_swapchain_reference(&old, NULL);
	}
	return KVB_SUCCESS;
}

/*
 *
 * Frame end.
 *
 */

static kvb_result
handle_fencing_or_finish(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	(void)sync_handle;
	struct client_gl_compositor *c = client_of(xc);
	struct client_gl_win32_compositor *w = win32_of(c);
	kvb_compositor *n = xcn_of(c);
	kvb_native_handle handle = NULL;
	os_mutex_lock(&c->context_mutex);
	// If the context cannot be made current, no finish runs and the commit still goes to the
	// service.
	if (c->context_begin(c) == KVB_SUCCESS) {
		if (c->insert_fence != NULL) {
			if (c->insert_fence(c, &handle) != KVB_SUCCESS) {
				U_LOG_E("Failed to insert a fence");
			}
			if (handle == NULL) {
				glFinish();
			}
		} else {
			glFinish();
		}
		c->context_end(c);
	}
	os_mutex_unlock(&c->context_mutex);
	// On host memory the latest ring frame id is sent before the commit, naming which frame the
	// commit belongs to.
	if (w->transport == IPC_TRANSPORT_HOST_MEMORY) {
		comp_ipc_client_compositor_set_workspace_sync_value(n, w->host_frame_id);
	}
	return n->layer_commit(n, handle);
}

static kvb_result
client_gl_win32_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	struct client_gl_win32_compositor *w = (struct client_gl_win32_compositor *)xc;
	// The transparent presenter runs only after the service accepted the commit.
	kvb_result ret = w->base_layer_commit(xc, sync_handle);
	if (ret == KVB_SUCCESS) {
		comp_d3d_transparent_presenter_present(w->transparent_presenter);
	}
	return ret;
}

/*
 *
 * Creation and destruction.
 *
 */

static void
client_gl_win32_compositor_destroy(kvb_compositor *xc)
{
	// Works on a partly made compositor: the presenter destroy accepts NULL, the mutex is
	// destroyed only if it was initialised, and the library is freed only if it was loaded.
	struct client_gl_win32_compositor *w = (struct client_gl_win32_compositor *)xc;
	comp_d3d_transparent_presenter_destroy(&w->transparent_presenter);
	if (w->base.mutex_ready) {
		os_mutex_destroy(&w->base.context_mutex);
	}
	if (w->opengl != NULL) {
		FreeLibrary(w->opengl);
	}
	free(w);
}

static bool
load_functions(struct client_gl_win32_compositor *w)
{
	struct client_gl_functions *gl = &w->gl;
#define LOAD(field, name) gl->field = (void *)client_gl_win32_get_proc_address(w->opengl, name)
	LOAD(GenBuffers, "glGenBuffers");
	LOAD(DeleteBuffers, "glDeleteBuffers");
	LOAD(BindBuffer, "glBindBuffer");
	LOAD(BufferData, "glBufferData");
	LOAD(MapBufferRange, "glMapBufferRange");
	LOAD(UnmapBuffer, "glUnmapBuffer");
	LOAD(FenceSync, "glFenceSync");
	LOAD(ClientWaitSync, "glClientWaitSync");
	LOAD(DeleteSync, "glDeleteSync");
	LOAD(TexImage3D, "glTexImage3D");
	LOAD(CreateMemoryObjectsEXT, "glCreateMemoryObjectsEXT");
	LOAD(DeleteMemoryObjectsEXT, "glDeleteMemoryObjectsEXT");
	LOAD(ImportMemoryWin32HandleEXT, "glImportMemoryWin32HandleEXT");
	LOAD(MemoryObjectParameterivEXT, "glMemoryObjectParameterivEXT");
	LOAD(TexStorageMem2DEXT, "glTexStorageMem2DEXT");
	LOAD(TexStorageMem3DEXT, "glTexStorageMem3DEXT");
#undef LOAD
	// The required set leaves out the memory-object functions; those only decide whether that
	// import is offered.
	return gl->GenBuffers != NULL && gl->BindBuffer != NULL && gl->BufferData != NULL &&
	       gl->MapBufferRange != NULL && gl->UnmapBuffer != NULL && gl->FenceSync != NULL &&
	       gl->ClientWaitSync != NULL && gl->DeleteSync != NULL && gl->DeleteBuffers != NULL &&
	       gl->TexImage3D != NULL;
}

struct client_gl_win32_compositor *
client_gl_win32_compositor_create(kvb_compositor_native *xcn, HDC hDC, HGLRC hGLRC)
{
	// The client follows the way the service chose; it never probes.
	const enum ipc_transport_kind transport =
	    xcn != NULL ? ipc_client_compositor_transport(&xcn->base) : IPC_TRANSPORT_NONE;
	return client_gl_win32_compositor_create_with_transport(xcn, transport, hDC, hGLRC);
}

struct client_gl_win32_compositor *
client_gl_win32_compositor_create_with_transport(kvb_compositor_native *xcn,
                                                 enum ipc_transport_kind transport,
                                                 HDC hDC,
                                                 HGLRC hGLRC)
{
	if (xcn == NULL || hDC == NULL || hGLRC == NULL) {
		return NULL;
	}
	HDC prev_dc = wglGetCurrentDC();
	HGLRC prev_ctx = wglGetCurrentContext();
	// The application's context is made current only if it is not already. Every path from here
	// restores the previous pair before returning.
	const bool switched = prev_dc != hDC || prev_ctx != hGLRC;
	if (switched && !wglMakeCurrent(hDC, hGLRC)) {
		U_LOG_E("Failed to make WGL context current");
		return NULL;
	}
	struct client_gl_win32_compositor *w = calloc(1, sizeof(*w));
	if (w == NULL) {
		if (switched) {
			wglMakeCurrent(prev_dc, prev_ctx);
		}
		return NULL;
	}
	w->opengl = LoadLibraryW(L"opengl32.dll");
	const bool loaded = w->opengl != NULL && load_functions(w);
	// These queries and GL_MAX_TEXTURE_SIZE below need the application's context, which is current
	// at this point.
	const char *version = (const char *)glGetString(GL_VERSION);
	const char *renderer = (const char *)glGetString(GL_RENDERER);
	const char *vendor = (const char *)glGetString(GL_VENDOR);
	if (version != NULL) {
		U_LOG_D("OpenGL context:\n\tGL_VERSION: %s\n\tGL_RENDERER: %s\n\tGL_VENDOR: %s", version,
		        renderer != NULL ? renderer : "", vendor != NULL ? vendor : "");
		// The function-level static makes the warning once per process, whatever the number of
		// compositors.
		static bool said = false;
		if (!said) {
			said = true;
			U_LOG_W("OpenGL context: GL_RENDERER: %s (GL_VERSION: %s, GL_VENDOR: %s)", renderer != NULL ? renderer : "",
			        version, vendor != NULL ? vendor : "");
		}
	}
	// The memory-object import needs these three functions; TexStorageMem3DEXT is not checked, so
	// array swapchains rely on it being loaded.
	const bool memory_object = w->gl.CreateMemoryObjectsEXT != NULL && w->gl.ImportMemoryWin32HandleEXT != NULL &&
	                           w->gl.TexStorageMem2DEXT != NULL;
	GLint max_size = 0;
	glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
	// The interop functions are looked up with the application's context
	// current (the first call decides for the process).
	const bool interop2 = transport != IPC_TRANSPORT_HOST_MEMORY && load_wgl_dx_interop_functions();
	if (switched && !wglMakeCurrent(prev_dc, prev_ctx)) {
		U_LOG_E("Failed to make old WGL context current!");
	}
	if (!loaded) {
		U_LOG_E("Failed to load GLAD functions gladLoadWGL: 0x%08x, gladLoadGL: 0x%08x", w->opengl != NULL ? 1 : 0,
		        loaded ? 1 : 0);
		client_gl_win32_compositor_destroy(&w->base.base.base);
		return NULL;
	}
	struct client_gl_compositor *c = &w->base;
	// A failing load returned above. Here the choice only picks the import function, or ends
	// creation when neither extension is usable on a non-host transport.
	switch (client_gl_choose_import(transport, interop2, memory_object)) {
	case CLIENT_GL_IMPORT_HOST_MEMORY:
		U_LOG_W("Using host memory for swapchain import (frames travel by %s: glGetTexImage into a pixel-pack "
		        "buffer at release)",
		        ipc_transport_kind_name(transport));
		U_LOG_W("Phase 2: server reported no workspace_sync_fence (host memory); the ring's frame id names each "
		        "commit.");
		c->swapchain_create_import = client_gl_host_swapchain_create;
		break;
	case CLIENT_GL_IMPORT_INTEROP2:
		U_LOG_W("Using WGL_NV_DX_interop2 for swapchain import");
		c->swapchain_create_import = client_gl_d3d11_swapchain_create;
		break;
	case CLIENT_GL_IMPORT_MEMORY_OBJECT:
		U_LOG_W("Using GL_EXT_memory_object for swapchain import");
		c->swapchain_create_import = client_gl_memobj_swapchain_create;
		break;
	case CLIENT_GL_IMPORT_NONE:
	default:
		U_LOG_E("Neither WGL_NV_DX_interop2 nor GL_EXT_memory_object available");
		client_gl_win32_compositor_destroy(&w->base.base.base);
		return NULL;
	}
	w->hDC = hDC;
	w->hGLRC = hGLRC;
	w->transport = transport;
	w->service_luid_valid = comp_ipc_client_compositor_get_client_d3d_luid(&xcn->base, w->service_luid);

	kvb_compositor *b = &c->base.base;
	c->fwd.xcn = xcn;
	c->fwd.native_of = native_of;
	// OpenGL images are bottom-up, so the forwarding layer is asked to invert the y flip on layers
	// it passes on.
	c->fwd.invert_flip_y = true;
	// The fill comes first; the assignments after it replace the forwarded slots for creation,
	// commit and destruction.
	comp_client_fwd_fill(b);
	b->get_swapchain_create_properties = client_gl_compositor_get_swapchain_create_properties;
	b->create_swapchain = client_gl_swapchain_create;
	b->layer_commit = handle_fencing_or_finish;
	b->destroy = client_gl_win32_compositor_destroy;
	c->context_begin = client_gl_context_begin_locked;
	c->context_end = client_gl_context_end_locked;
	c->insert_fence = NULL;
	const kvb_compositor_info *in = &xcn->base.info;
	// Caps the service's list at KVB_MAX_SWAPCHAIN_FORMATS_INFO; entries past the cap are never
	// converted.
	const uint32_t count = in->format_count < KVB_MAX_SWAPCHAIN_FORMATS_INFO ? in->format_count
	                                                                        : KVB_MAX_SWAPCHAIN_FORMATS_INFO;
	b->info.format_count = client_gl_format_list_from_vk(in->formats, count, b->info.formats);
	b->info.initial_visible = in->initial_visible;
	b->info.initial_focused = in->initial_focused;
	// GL's own maximum wins when positive; otherwise the service's value is kept.
	b->info.max_texture_size = max_size > 0 ? (uint32_t)max_size : in->max_texture_size;
	if (os_mutex_init(&c->context_mutex) != 0) {
		client_gl_win32_compositor_destroy(b);
		return NULL;
	}
	// From here on destroy also tears down the mutex.
	c->mutex_ready = true;

	// The presenter is only tried off host memory. When one is made, its present is chained after
	// the base commit by swapping the layer_commit slot.
	if (transport != IPC_TRANSPORT_HOST_MEMORY) {
		w->transparent_presenter = comp_client_transparent_presenter(xcn_of(c), "GL");
		if (w->transparent_presenter != NULL) {
			w->base_layer_commit = b->layer_commit;
			b->layer_commit = client_gl_win32_compositor_layer_commit;
		}
	}
	return w;
}

kvb_compositor *
client_gl_win32_compositor_glue_create(kvb_compositor_native *xcn, void *device_context, void *rendering_context)
{
	struct client_gl_win32_compositor *w =
	    client_gl_win32_compositor_create(xcn, (HDC)device_context, (HGLRC)rendering_context);
	return w != NULL ? &w->base.base.base : NULL;
}

// OpenGL of the debug GUI: function loading, the view texture of sink
// windows and the import of native images.
#include "gui_ogl.h"

#include "gui_logic.h"
#include "gui_native_d3d11.h"
#include "ogl_import.h"
#include "ogl_loader.h"

#include "u_logging.h"

#include <stdlib.h>
#include <string.h>

// The one table used by every GL call in this document; gui_gl_load fills it for the context
// current on the GUI thread.
struct gui_gl gui_gl;

// The result of get_proc is stored through a void ** cast, since C has no direct conversion from a
// data pointer to a function pointer; a missing required entry makes the enclosing function return
// false at once.
#define GUI_GL_LOAD(field, name, required)                                                                             \
	do {                                                                                                           \
		*(void **)&gui_gl.field = get_proc(name);                                                              \
		if ((required) && gui_gl.field == NULL) {                                                              \
			U_LOG_E("OpenGL function %s is missing", name);                                                \
			return false;                                                                                  \
		}                                                                                                      \
	} while (0)

// Walks the indexed extension list with glGetStringi and compares each name exactly; with no
// extensions reported the loop never runs and the result is false.
static bool
gui_gl_has_extension(const char *name)
{
	int32_t count = 0;
	gui_gl.GetIntegerv(GUI_GL_NUM_EXTENSIONS, &count);
	for (int32_t i = 0; i < count; i++) {
		const char *ext = (const char *)gui_gl.GetStringi(GUI_GL_EXTENSIONS, (uint32_t)i);
		if (ext != NULL && strcmp(ext, name) == 0) {
			return true;
		}
	}
	return false;
}

bool
gui_gl_load(gui_gl_get_proc get_proc)
{
	// Zeroing first means that after an early false return the remaining entries are null and
	// has_memory_object_win32 is false.
	memset(&gui_gl, 0, sizeof(gui_gl));
	GUI_GL_LOAD(GenTextures, "glGenTextures", true);
	GUI_GL_LOAD(DeleteTextures, "glDeleteTextures", true);
	GUI_GL_LOAD(BindTexture, "glBindTexture", true);
	GUI_GL_LOAD(TexImage2D, "glTexImage2D", true);
	GUI_GL_LOAD(TexParameteri, "glTexParameteri", true);
	GUI_GL_LOAD(TexParameteriv, "glTexParameteriv", true);
	GUI_GL_LOAD(PixelStorei, "glPixelStorei", true);
	GUI_GL_LOAD(GetError, "glGetError", true);
	GUI_GL_LOAD(GetIntegerv, "glGetIntegerv", true);
	GUI_GL_LOAD(GetStringi, "glGetStringi", true);
	GUI_GL_LOAD(Viewport, "glViewport", true);
	GUI_GL_LOAD(ClearColor, "glClearColor", true);
	GUI_GL_LOAD(Clear, "glClear", true);
	GUI_GL_LOAD(ReadBuffer, "glReadBuffer", true);
	GUI_GL_LOAD(ReadPixels, "glReadPixels", true);

	// The import of native images is the OpenGL helpers' (ogl_import.h),
	// on this module's table: loaded here unless this module's compositor
	// loaded it before. SDL has loaded opengl32.dll for the GUI's context;
	// the helpers use that copy.
	if (ogl.version == 0) {
		// A result of zero or less counts as failure; missing names the absent function when the
		// loader set it, else "?" is logged.
		const char *missing = NULL;
		if (ogl_load_functions(ogl_loaded_opengl32(), &missing) <= 0) {
			U_LOG_W("The debug GUI's OpenGL import functions did not load (%s missing)",
			        missing != NULL ? missing : "?");
		}
	}

	// A function pointer alone proves nothing: drivers hand out entry points
	// of extensions that they do not offer for this context.
	gui_gl.has_memory_object_win32 = ogl.version != 0 && gui_gl_has_extension("GL_EXT_memory_object_win32") &&
	                                 ogl.CreateTextures != NULL && ogl.CreateMemoryObjectsEXT != NULL &&
	                                 ogl.DeleteMemoryObjectsEXT != NULL && ogl.MemoryObjectParameterivEXT != NULL &&
	                                 ogl.ImportMemoryWin32HandleEXT != NULL && ogl.TextureStorageMem2DEXT != NULL &&
	                                 ogl.TextureStorageMem3DEXT != NULL;
	// Logged once per load, so the log shows which of the two native-image paths gui_native_import
	// will take.
	U_LOG_I("Native images reach the debug GUI %s",
	        gui_gl.has_memory_object_win32 ? "through GL_EXT_memory_object_win32"
	                                       : "through a CPU copy (no GL_EXT_memory_object_win32)");
	return true;
}

bool
gui_gl_upload_frame(uint32_t texture, const kvb_frame *xf)
{
	struct gui_upload up;
	// Unsupported formats fail without a log line; only an oversized stride is reported.
	switch (gui_upload_for_format(xf->format, xf->stride, &up)) {
	case GUI_UPLOAD_OK: break;
	case GUI_UPLOAD_STRIDE_TOO_LARGE: U_LOG_E("Stride unreasonably large!"); return false;
	default: return false;
	}

	gui_gl.BindTexture(GUI_GL_TEXTURE_2D, texture);
	// Byte alignment plus a row length taken from the stride let padded rows be read; e.g. an
	// R8G8B8 frame 100 pixels wide with a stride of 304 bytes gets a row length of 304 / 3 = 101
	// pixels.
	gui_gl.PixelStorei(GUI_GL_UNPACK_ALIGNMENT, 1);
	gui_gl.PixelStorei(GUI_GL_UNPACK_ROW_LENGTH, (int32_t)up.row_length);
	gui_gl.TexImage2D(GUI_GL_TEXTURE_2D, 0, (int32_t)up.gl_internal_format, (int32_t)xf->width,
	                  (int32_t)xf->height, 0, up.gl_format, GUI_GL_UNSIGNED_BYTE, xf->data);
	if (up.luminance) {
		// The swizzle is set on every upload, so a texture that showed an L8 frame returns to
		// normal colours with the next RGB or RGBA frame.
		const int32_t swizzle[4] = {0x1903 /* RED */, 0x1903, 0x1903, 1 /* ONE */};
		gui_gl.TexParameteriv(GUI_GL_TEXTURE_2D, GUI_GL_TEXTURE_SWIZZLE_RGBA, swizzle);
	} else {
		const int32_t identity[4] = {0x1903, 0x1904, 0x1905, 0x1906}; // RED GREEN BLUE ALPHA
		gui_gl.TexParameteriv(GUI_GL_TEXTURE_2D, GUI_GL_TEXTURE_SWIZZLE_RGBA, identity);
	}
	// Puts the unpack state back to the GL defaults (row length 0, alignment 4) so that other
	// uploads in the same context are not affected.
	gui_gl.PixelStorei(GUI_GL_UNPACK_ROW_LENGTH, 0);
	gui_gl.PixelStorei(GUI_GL_UNPACK_ALIGNMENT, 4);
	gui_gl.BindTexture(GUI_GL_TEXTURE_2D, 0);
	return true;
}


/*
 *
 * The view texture.
 *
 */

static void
gui_ogl_sink_push(kvb_frame_sink *xfs, kvb_frame *xf)
{
	// Runs on the producer's thread: under the mutex the new frame replaces any held one (the old
	// reference is dropped), so frames the GUI thread has not yet uploaded are skipped, not
	// queued.
	struct gui_ogl_sink *s = (struct gui_ogl_sink *)xfs;
	os_mutex_lock(&s->mutex);
	if (s->running) {
		kvb_frame_reference(&s->frame, xf);
	}
	os_mutex_unlock(&s->mutex);
}

static void
gui_ogl_sink_break_apart(kvb_frame_node *node)
{
	// Recovers the sink from its embedded node by subtracting the member's offset.
	struct gui_ogl_sink *s = (struct gui_ogl_sink *)((char *)node - offsetof(struct gui_ogl_sink, node));
	os_mutex_lock(&s->mutex);
	// With running false later pushes are ignored, and the held frame is released now rather than
	// at destroy.
	s->running = false;
	kvb_frame_reference(&s->frame, NULL);
	os_mutex_unlock(&s->mutex);
}

static void
gui_ogl_sink_destroy(kvb_frame_node *node)
{
	struct gui_ogl_sink *s = (struct gui_ogl_sink *)((char *)node - offsetof(struct gui_ogl_sink, node));
	// tex is 0 only when GenTextures gave none; deleting it is a GL call and needs the GUI's
	// context current.
	if (s->tex != 0) {
		gui_gl.DeleteTextures(1, &s->tex);
	}
	os_mutex_destroy(&s->mutex);
	free(s);
}

void
gui_ogl_sink_create(const char *name, kvb_frame_context *xfctx, struct gui_ogl_sink **out_sink)
{
	// calloc leaves frame null and last_sequence and tex at 0 until they are set below.
	struct gui_ogl_sink *s = calloc(1, sizeof(*s));
	if (s == NULL || os_mutex_init(&s->mutex) != 0) {
		U_LOG_E("Could not make the view texture sink '%s'", name);
		free(s);
		*out_sink = NULL;
		return;
	}
	s->base.push_frame = gui_ogl_sink_push;
	s->node.break_apart = gui_ogl_sink_break_apart;
	s->node.destroy = gui_ogl_sink_destroy;
	// A placeholder size, kept until gui_ogl_sink_update uploads a frame.
	s->width = 256;
	s->height = 256;
	s->running = true;

	// The texture shows a single magenta pixel until the first frame is uploaded into it.
	static const uint8_t magenta[3] = {255, 0, 255};
	gui_gl.GenTextures(1, &s->tex);
	gui_gl.BindTexture(GUI_GL_TEXTURE_2D, s->tex);
	gui_gl.PixelStorei(GUI_GL_UNPACK_ALIGNMENT, 1);
	gui_gl.TexImage2D(GUI_GL_TEXTURE_2D, 0, GUI_GL_RGBA, 1, 1, 0, GUI_GL_RGB, GUI_GL_UNSIGNED_BYTE, magenta);
	gui_gl.PixelStorei(GUI_GL_UNPACK_ALIGNMENT, 4);
	gui_gl.TexParameteri(GUI_GL_TEXTURE_2D, GUI_GL_TEXTURE_MIN_FILTER, GUI_GL_LINEAR);
	gui_gl.TexParameteri(GUI_GL_TEXTURE_2D, GUI_GL_TEXTURE_MAG_FILTER, GUI_GL_LINEAR);
	gui_gl.BindTexture(GUI_GL_TEXTURE_2D, 0);

	// The node is handed to xfctx only after the callbacks, state and texture are all set up.
	kvb_frame_context_add(xfctx, &s->node);
	*out_sink = s;
}

void
gui_ogl_sink_update(struct gui_ogl_sink *s)
{
	kvb_frame *xf = NULL;
	os_mutex_lock(&s->mutex);
	// Taking the frame out under the lock keeps the GL upload outside the mutex, so the producer's
	// push never waits on GL.
	xf = s->frame; // the sink's reference moves to us
	s->frame = NULL;
	os_mutex_unlock(&s->mutex);
	if (xf == NULL) {
		return;
	}

	// A refused frame leaves the width, height and last_sequence of the previous upload in place.
	if (gui_gl_upload_frame(s->tex, xf)) {
		s->width = xf->width;
		s->height = xf->height;
		s->last_sequence = xf->source_sequence;
	}
	// Drops the reference that was moved out of the sink, whether the upload worked or not.
	kvb_frame_reference(&xf, NULL);
}


/*
 *
 * Native images.
 *
 */

static bool
gui_native_import_memory(const kvb_image_native *images, uint32_t count, const kvb_swapchain_create_info *info,
                         struct gui_native_import *out)
{
	// On failure the whole record is zeroed, count included, so it holds nothing for
	// gui_native_release to delete.
	struct ogl_import_result result;
	if (!ogl_import_from_native(images, count, info, &result)) {
		memset(out, 0, sizeof(*out));
		return false;
	}
	// Only the first count entries are copied; the rest stay zero from the caller's memset.
	memcpy(out->textures, result.textures, sizeof(out->textures[0]) * count);
	memcpy(out->memory_objects, result.memory, sizeof(out->memory_objects[0]) * count);
	return true;
}

bool
gui_native_import(const kvb_image_native *images, uint32_t count, const kvb_swapchain_create_info *info,
                  struct gui_native_import *out, bool *out_cpu_copy)
{
	// Cleared first so that every false return leaves a record that gui_native_release treats as
	// empty.
	memset(out, 0, sizeof(*out));
	*out_cpu_copy = false;
	if (images == NULL || info == NULL || count == 0) {
		return false;
	}
	// Images past GUI_NATIVE_IMAGES_MAX are ignored without a log line; e.g. 10 images import as
	// 8.
	if (count > GUI_NATIVE_IMAGES_MAX) {
		count = GUI_NATIVE_IMAGES_MAX;
	}
	out->count = count;
	out->width = info->width;
	out->height = info->height;

	// The extension path returns its own result; the CPU path below is taken only when the
	// extension was not detected at load.
	if (gui_gl.has_memory_object_win32) {
		return gui_native_import_memory(images, count, info, out);
	}

	// The CPU path: plain textures, filled from the images' D3D11 copies.
	gui_gl.GenTextures((int32_t)count, out->textures);
	for (uint32_t i = 0; i < count; i++) {
		gui_gl.BindTexture(GUI_GL_TEXTURE_2D, out->textures[i]);
		gui_gl.TexParameteri(GUI_GL_TEXTURE_2D, GUI_GL_TEXTURE_MIN_FILTER, GUI_GL_LINEAR);
		gui_gl.TexParameteri(GUI_GL_TEXTURE_2D, GUI_GL_TEXTURE_MAG_FILTER, GUI_GL_LINEAR);
	}
	gui_gl.BindTexture(GUI_GL_TEXTURE_2D, 0);
	for (uint32_t i = 0; i < count; i++) {
		// A single image that cannot be read or uploaded fails the whole import;
		// gui_native_release then deletes every texture and clears the record.
		if (!gui_native_refresh_cpu(images, count, info, out, i)) {
			gui_native_release(out);
			return false;
		}
	}
	*out_cpu_copy = true;
	return true;
}

bool
gui_native_refresh_cpu(const kvb_image_native *images, uint32_t count, const kvb_swapchain_create_info *info,
                       const struct gui_native_import *imp, uint32_t index)
{
	// The index is checked against both the caller's image count and the record's count, which is
	// the clamped one.
	if (index >= count || index >= imp->count) {
		return false;
	}
	kvb_frame *xf = NULL;
	if (!gui_native_d3d11_read(&images[index], &xf)) {
		return false;
	}
	// The frame is released on both outcomes; only the texture keeps the pixels.
	bool ok = gui_gl_upload_frame(imp->textures[index], xf);
	kvb_frame_reference(&xf, NULL);
	return ok;
}

void
gui_native_release(struct gui_native_import *imp)
{
	// An empty record deletes nothing but is still cleared below.
	if (imp->count > 0) {
		gui_gl.DeleteTextures((int32_t)imp->count, imp->textures);
		// Memory objects exist only from the extension path; records from the CPU path hold zeros
		// and skip the delete call.
		bool any_memory = false;
		for (uint32_t i = 0; i < imp->count; i++) {
			any_memory = any_memory || imp->memory_objects[i] != 0;
		}
		if (any_memory && ogl.DeleteMemoryObjectsEXT != NULL) {
			ogl.DeleteMemoryObjectsEXT((GLsizei)imp->count, imp->memory_objects);
		}
	}
	memset(imp, 0, sizeof(*imp));
}

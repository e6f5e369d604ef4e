// OpenGL for the debug GUI: the functions it calls, loaded through SDL's GL
// procedure lookup for the GUI's context, the view texture that frame sinks
// upload into, and the import of native images.
#pragma once

#include "kvb_compiler.h"
#include "kvb_frame.h"
#include "kvb_swapchain.h"
#include "os_threading.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define GUI_GL_TEXTURE_2D 0x0DE1
#define GUI_GL_UNSIGNED_BYTE 0x1401
#define GUI_GL_RGBA 0x1908
#define GUI_GL_RGB 0x1907
#define GUI_GL_NEAREST 0x2600
#define GUI_GL_LINEAR 0x2601
#define GUI_GL_TEXTURE_MAG_FILTER 0x2800
#define GUI_GL_TEXTURE_MIN_FILTER 0x2801
#define GUI_GL_UNPACK_ROW_LENGTH 0x0CF2
#define GUI_GL_UNPACK_ALIGNMENT 0x0CF5
#define GUI_GL_PACK_ALIGNMENT 0x0D05
#define GUI_GL_TEXTURE_SWIZZLE_RGBA 0x8E46
#define GUI_GL_COLOR_BUFFER_BIT 0x00004000
#define GUI_GL_EXTENSIONS 0x1F03
#define GUI_GL_NUM_EXTENSIONS 0x821D
#define GUI_GL_BACK 0x0405
#define GUI_GL_READ_BUFFER 0x0C02

#define GUI_APIENTRY __stdcall

// The functions the GUI calls; all present after gui_gl_load succeeded.
struct gui_gl
{
	void(GUI_APIENTRY *GenTextures)(int32_t n, uint32_t *textures);
	void(GUI_APIENTRY *DeleteTextures)(int32_t n, const uint32_t *textures);
	void(GUI_APIENTRY *BindTexture)(uint32_t target, uint32_t texture);
	void(GUI_APIENTRY *TexImage2D)(uint32_t target, int32_t level, int32_t internal_format, int32_t w, int32_t h,
	                               int32_t border, uint32_t format, uint32_t type, const void *pixels);
	void(GUI_APIENTRY *TexParameteri)(uint32_t target, uint32_t pname, int32_t param);
	void(GUI_APIENTRY *TexParameteriv)(uint32_t target, uint32_t pname, const int32_t *params);
	void(GUI_APIENTRY *PixelStorei)(uint32_t pname, int32_t param);
	uint32_t(GUI_APIENTRY *GetError)(void);
	void(GUI_APIENTRY *GetIntegerv)(uint32_t pname, int32_t *data);
	const uint8_t *(GUI_APIENTRY *GetStringi)(uint32_t name, uint32_t index);
	void(GUI_APIENTRY *Viewport)(int32_t x, int32_t y, int32_t w, int32_t h);
	void(GUI_APIENTRY *ClearColor)(float r, float g, float b, float a);
	void(GUI_APIENTRY *Clear)(uint32_t mask);
	void(GUI_APIENTRY *ReadBuffer)(uint32_t mode);
	void(GUI_APIENTRY *ReadPixels)(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t format, uint32_t type,
	                               void *pixels);

	// Native images are imported through GL_EXT_memory_object_win32 with
	// the OpenGL helpers (ogl_import.h); false where the driver lacks it.
	bool has_memory_object_win32;
};

// The GUI thread's functions, loaded for its current context.
extern struct gui_gl gui_gl;

typedef void *(*gui_gl_get_proc)(const char *name);

// Loads every function through get_proc; false (naming the first missing one
// in the log) when a required one is missing. Detects the native-image
// import extension.
bool
gui_gl_load(gui_gl_get_proc get_proc);

// Uploads a CPU frame into a texture (bound and parameterised here); false
// when its format or stride is refused (logged once per call).
bool
gui_gl_upload_frame(uint32_t texture, const kvb_frame *xf);

/*
 * The view texture that a sink window's chain ends in.
 */

struct gui_ogl_sink
{
	kvb_frame_sink base;
	kvb_frame_node node;

	uint64_t last_sequence; // of the last upload
	uint32_t width, height; // 256 x 256 until a frame arrives
	uint32_t tex;           // 1 x 1 magenta until then

	struct os_mutex mutex;
	kvb_frame *frame; // held until the GUI thread uploads it
	bool running;
};

// Makes the texture (GUI thread, GL current) and the sink into xfctx.
void
gui_ogl_sink_create(const char *name, kvb_frame_context *xfctx, struct gui_ogl_sink **out_sink);

// GUI thread: uploads the newest held frame, if any.
void
gui_ogl_sink_update(struct gui_ogl_sink *s);

/*
 * Native images.
 */

#define GUI_NATIVE_IMAGES_MAX 8

struct gui_native_import
{
	uint32_t textures[GUI_NATIVE_IMAGES_MAX];
	uint32_t memory_objects[GUI_NATIVE_IMAGES_MAX]; // 0 for textures filled by CPU
	uint32_t count;
	uint32_t width, height;
};

// Imports up to GUI_NATIVE_IMAGES_MAX native images as textures.
//
// With GL_EXT_memory_object_win32 each image's memory is imported by
// ogl_import_from_native and aliased by its texture; a GL error in any step
// fails the import with nothing left made. Without it (as under
// Wine) the images are opened with D3D11 and copied through the CPU into
// plain textures: `cpu_copy` is then set and gui_native_refresh_cpu copies
// the shown image again each frame. False, with nothing made, when neither
// path can take the images.
bool
gui_native_import(const kvb_image_native *images, uint32_t count, const kvb_swapchain_create_info *info,
                  struct gui_native_import *out, bool *out_cpu_copy);

// Copies image `index` again into its texture (CPU path only).
bool
gui_native_refresh_cpu(const kvb_image_native *images, uint32_t count, const kvb_swapchain_create_info *info,
                       const struct gui_native_import *imp, uint32_t index);

// Deletes the textures and memory objects and clears the record.
void
gui_native_release(struct gui_native_import *imp);

KVB_EXTERN_C_END

// Importing swapchain images that another graphics API allocated and shared
// by NT handle into the current OpenGL context (GL_EXT_memory_object and
// GL_EXT_memory_object_win32), and the texture target a swapchain's images
// take. Needs a current context whose functions this module loaded
// (ogl_loader.h).
#pragma once

#include "kvb_compiler.h"
#include "kvb_swapchain.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define OGL_IMPORT_MAX_IMAGES 8

// What an import made: one texture and one memory object per image.
struct ogl_import_result
{
	uint32_t textures[OGL_IMPORT_MAX_IMAGES];
	uint32_t memory[OGL_IMPORT_MAX_IMAGES];
	uint32_t image_count;
	uint32_t width;
	uint32_t height;
};

// The sized OpenGL internal format of a VkFormat value, 0 when there is none
// (a warning names formats that are not known at all).
uint32_t
ogl_vk_format_to_gl(uint64_t vk_format);

// Cube map (6 faces) or 2D, plain or array (array size 2 or more), with the
// query that reads the target's binding.
void
ogl_texture_target_for_swapchain_info(const kvb_swapchain_create_info *info,
                                      uint32_t *out_target,
                                      uint32_t *out_binding);

// Imports count images (at most 8) as textures of the swapchain's size,
// format and target. Returns false, with nothing left created, when the
// context lacks the memory-object extensions, the arguments are missing, a
// handle cannot be duplicated or a step raises a GL error (logged with its
// source line). Each image's NT handle is duplicated for the import and the
// duplicate closed again; the caller keeps its own handles. A legacy (KMT)
// share handle is imported as it is.
bool
ogl_import_from_native(const kvb_image_native *images,
                       uint32_t count,
                       const kvb_swapchain_create_info *info,
                       struct ogl_import_result *out_result);

KVB_EXTERN_C_END

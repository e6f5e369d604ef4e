// Imports of shared swapchain memory into OpenGL textures.
#include "ogl_import.h"

#include "ogl_loader.h"

#include "util/u_handles.h"
#include "util/u_logging.h"

#include <string.h>

uint32_t
ogl_vk_format_to_gl(uint64_t vk_format)
{
	switch (vk_format) {
	case 23: return 0x8051; // R8G8B8_UNORM -> GL_RGB8
	case 29: return 0x8C41; // R8G8B8_SRGB -> GL_SRGB8
	case 37: return 0x8058; // R8G8B8A8_UNORM -> GL_RGBA8
	case 43: return 0x8C43; // R8G8B8A8_SRGB -> GL_SRGB8_ALPHA8
	case 64: return 0x8059; // A2B10G10R10_UNORM_PACK32 -> GL_RGB10_A2
	case 84: return 0x8054; // R16G16B16_UNORM -> GL_RGB16
	case 90: return 0x881B; // R16G16B16_SFLOAT -> GL_RGB16F
	case 91: return 0x805B; // R16G16B16A16_UNORM -> GL_RGBA16
	case 97: return 0x881A; // R16G16B16A16_SFLOAT -> GL_RGBA16F
	case 124: return 0x81A5; // D16_UNORM -> GL_DEPTH_COMPONENT16
	case 126: return 0x8CAC; // D32_SFLOAT -> GL_DEPTH_COMPONENT32F
	case 129: return 0x88F0; // D24_UNORM_S8_UINT -> GL_DEPTH24_STENCIL8
	case 130: return 0x8CAD; // D32_SFLOAT_S8_UINT -> GL_DEPTH32F_STENCIL8
	// Known formats OpenGL has no sized equivalent for: no warning.
	case 4:
	case 30:
	case 44:
	case 50:
	case 100:
	case 125:
	case 127: return 0;
	default: U_LOG_W("Cannot convert VK format %llu to GL format!", (unsigned long long)vk_format); return 0;
	}
}

void
ogl_texture_target_for_swapchain_info(const kvb_swapchain_create_info *info,
                                      uint32_t *out_target,
                                      uint32_t *out_binding)
{
	const bool cube = info->face_count == 6;
	const bool array = info->array_size >= 2;
	if (cube) {
		*out_target = array ? GL_TEXTURE_CUBE_MAP_ARRAY : GL_TEXTURE_CUBE_MAP;
		*out_binding = array ? GL_TEXTURE_BINDING_CUBE_MAP_ARRAY : GL_TEXTURE_BINDING_CUBE_MAP;
	} else {
		*out_target = array ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D;
		*out_binding = array ? GL_TEXTURE_BINDING_2D_ARRAY : GL_TEXTURE_BINDING_2D;
	}
}

// Reads the pending GL error of the step at line; a non-zero one is logged
// with the line and ends the import.
static bool
gl_step_ok(unsigned line)
{
	GLenum err = ogl.GetError();
	if (err != GL_NO_ERROR) {
		U_LOG_RAW("%s:%u: error: 0x%04x", "ogl_import_from_native", line, (unsigned)err);
		return false;
	}
	return true;
}

// Hands a duplicate of the image's handle to the memory object and closes
// the duplicate again: importing an NT handle gives OpenGL its own reference
// to the memory, never the handle itself. A duplicate that cannot be made is
// a failed step. A legacy (KMT) share handle is a name, not a handle of the
// process: it goes to OpenGL as it is.
static bool
import_memory(uint32_t memory, const kvb_image_native *image)
{
	if (image->is_kmt_handle) {
		ogl.ImportMemoryWin32HandleEXT(memory, image->size, GL_HANDLE_TYPE_D3D11_IMAGE_KMT_EXT, image->handle);
		return gl_step_ok(__LINE__);
	}
	kvb_graphics_buffer_handle dup = u_graphics_buffer_ref((kvb_graphics_buffer_handle)image->handle);
	if (dup == NULL) {
		U_LOG_E("ogl_import_from_native: an image's handle %p cannot be duplicated", image->handle);
		return false;
	}
	ogl.ImportMemoryWin32HandleEXT(memory, image->size, GL_HANDLE_TYPE_OPAQUE_WIN32_EXT, (void *)dup);
	const bool ok = gl_step_ok(__LINE__);
	u_graphics_buffer_unref(&dup);
	return ok;
}

static bool
import_image(const kvb_image_native *image,
             const kvb_swapchain_create_info *info,
             uint32_t format,
             uint32_t texture,
             uint32_t memory)
{
	GLint dedicated = image->use_dedicated_allocation ? GL_TRUE : GL_FALSE;
	ogl.MemoryObjectParameterivEXT(memory, GL_DEDICATED_MEMORY_OBJECT_EXT, &dedicated);
	if (!gl_step_ok(__LINE__) || !import_memory(memory, image)) {
		return false;
	}
	if (info->array_size == 1) {
		ogl.TextureStorageMem2DEXT(texture, (GLsizei)info->mip_count, format, (GLsizei)info->width,
		                           (GLsizei)info->height, memory, 0);
	} else {
		ogl.TextureStorageMem3DEXT(texture, (GLsizei)info->mip_count, format, (GLsizei)info->width,
		                           (GLsizei)info->height, (GLsizei)info->array_size, memory, 0);
	}
	return gl_step_ok(__LINE__);
}

// Deletes what a failed import made and leaves an empty result.
static void
undo_import(struct ogl_import_result *r, uint32_t count)
{
	ogl.DeleteTextures((GLsizei)count, r->textures);
	if (ogl.DeleteMemoryObjectsEXT != NULL) {
		ogl.DeleteMemoryObjectsEXT((GLsizei)count, r->memory);
	}
	while (ogl.GetError() != GL_NO_ERROR) {
	}
	memset(r, 0, sizeof(*r));
}

bool
ogl_import_from_native(const kvb_image_native *images,
                       uint32_t count,
                       const kvb_swapchain_create_info *info,
                       struct ogl_import_result *out_result)
{
	if (out_result != NULL) {
		memset(out_result, 0, sizeof(*out_result));
	}
	if (images == NULL || info == NULL || out_result == NULL || count == 0 || count > OGL_IMPORT_MAX_IMAGES) {
		U_LOG_E("ogl_import_from_native: missing images, description or result, or %u images (1..8)", count);
		return false;
	}
	if (ogl.version == 0 || ogl.CreateTextures == NULL || ogl.CreateMemoryObjectsEXT == NULL || ogl.MemoryObjectParameterivEXT == NULL ||
	    ogl.ImportMemoryWin32HandleEXT == NULL || ogl.TextureStorageMem2DEXT == NULL ||
	    ogl.TextureStorageMem3DEXT == NULL) {
		U_LOG_E("ogl_import_from_native: this OpenGL driver has no GL_EXT_memory_object_win32 (or no "
		        "glCreateTextures): shared swapchain images cannot be imported");
		return false;
	}
	// An error left by the caller's own work is not this import's.
	while (ogl.GetError() != GL_NO_ERROR) {
	}

	out_result->image_count = count;
	out_result->width = info->width;
	out_result->height = info->height;
	const uint32_t format = ogl_vk_format_to_gl(info->format);
	uint32_t target = 0;
	uint32_t binding = 0;
	ogl_texture_target_for_swapchain_info(info, &target, &binding);

	ogl.CreateTextures(target, (GLsizei)count, out_result->textures);
	bool ok = gl_step_ok(__LINE__);
	if (ok) {
		ogl.CreateMemoryObjectsEXT((GLsizei)count, out_result->memory);
		ok = gl_step_ok(__LINE__);
	}
	for (uint32_t i = 0; ok && i < count; i++) {
		ok = import_image(&images[i], info, format, out_result->textures[i], out_result->memory[i]);
	}
	if (!ok) {
		undo_import(out_result, count);
	}
	return ok;
}

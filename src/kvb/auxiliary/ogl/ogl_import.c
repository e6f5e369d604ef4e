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

// Logs a pending GL error with the line of the step that raised it; the
// import goes on either way.
static void
check_gl(unsigned line)
{
	GLenum err = glGetError();
	if (err != GL_NO_ERROR) {
		U_LOG_RAW("%s:%u: error: 0x%04x", "ogl_import_from_native", line, (unsigned)err);
	}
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
	if (ogl.CreateTextures == NULL || ogl.CreateMemoryObjectsEXT == NULL || ogl.MemoryObjectParameterivEXT == NULL ||
	    ogl.ImportMemoryWin32HandleEXT == NULL || ogl.TextureStorageMem2DEXT == NULL ||
	    ogl.TextureStorageMem3DEXT == NULL) {
		U_LOG_E("ogl_import_from_native: this OpenGL driver has no GL_EXT_memory_object_win32 (or no "
		        "glCreateTextures): shared swapchain images cannot be imported");
		return false;
	}

	out_result->image_count = count;
	out_result->width = info->width;
	out_result->height = info->height;
	const uint32_t format = ogl_vk_format_to_gl(info->format);
	uint32_t target = 0;
	uint32_t binding = 0;
	ogl_texture_target_for_swapchain_info(info, &target, &binding);

	ogl.CreateTextures(target, (GLsizei)count, out_result->textures);
	check_gl(__LINE__);
	ogl.CreateMemoryObjectsEXT((GLsizei)count, out_result->memory);
	check_gl(__LINE__);

	for (uint32_t i = 0; i < count; i++) {
		GLint dedicated = images[i].use_dedicated_allocation ? GL_TRUE : GL_FALSE;
		ogl.MemoryObjectParameterivEXT(out_result->memory[i], GL_DEDICATED_MEMORY_OBJECT_EXT, &dedicated);
		check_gl(__LINE__);
		kvb_graphics_buffer_handle dup = u_graphics_buffer_ref((kvb_graphics_buffer_handle)images[i].handle);
		ogl.ImportMemoryWin32HandleEXT(out_result->memory[i], images[i].size, GL_HANDLE_TYPE_OPAQUE_WIN32_EXT,
		                               (void *)dup);
		check_gl(__LINE__);
		if (info->array_size == 1) {
			ogl.TextureStorageMem2DEXT(out_result->textures[i], (GLsizei)info->mip_count, format,
			                           (GLsizei)info->width, (GLsizei)info->height, out_result->memory[i], 0);
		} else {
			ogl.TextureStorageMem3DEXT(out_result->textures[i], (GLsizei)info->mip_count, format,
			                           (GLsizei)info->width, (GLsizei)info->height, (GLsizei)info->array_size,
			                           out_result->memory[i], 0);
		}
		check_gl(__LINE__);
	}
	return true;
}

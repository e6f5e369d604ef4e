// Small operations the native compositors share.
#include "comp_native_stubs.h"

#include <stddef.h>

kvb_result
comp_native_import_fence_unsupported(kvb_compositor *xc,
                                     kvb_native_handle handle,
                                     struct kvb_compositor_fence **out_xcf)
{
	(void)xc;
	(void)handle;
	if (out_xcf != NULL) {
		*out_xcf = NULL;
	}
	return KVB_ERROR_FENCE_CREATE_FAILED;
}

kvb_result
comp_native_create_semaphore_unsupported(kvb_compositor *xc,
                                         kvb_native_handle *out_handle,
                                         struct kvb_compositor_semaphore **out_xcsem)
{
	(void)xc;
	if (out_handle != NULL) {
		*out_handle = NULL;
	}
	if (out_xcsem != NULL) {
		*out_xcsem = NULL;
	}
	return KVB_ERROR_FENCE_CREATE_FAILED;
}

kvb_result
comp_native_import_swapchain_unsupported(kvb_compositor *xc,
                                         const kvb_swapchain_create_info *info,
                                         kvb_image_native *native_images,
                                         uint32_t image_count,
                                         kvb_swapchain **out_xsc)
{
	(void)xc;
	(void)info;
	(void)native_images;
	(void)image_count;
	if (out_xsc != NULL) {
		*out_xsc = NULL;
	}
	return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
}

kvb_result
comp_d3d12_get_swapchain_create_properties(kvb_compositor *xc,
                                           const kvb_swapchain_create_info *info,
                                           kvb_swapchain_create_properties *out_props)
{
	(void)xc;
	(void)info;
	out_props->image_count = 3;
	out_props->extra_bits = 0;
	return KVB_SUCCESS;
}

kvb_result
comp_vk_native_get_swapchain_create_properties(kvb_compositor *xc,
                                               const kvb_swapchain_create_info *info,
                                               kvb_swapchain_create_properties *out_props)
{
	(void)xc;
	const bool is_static = (info->create & KVB_SWAPCHAIN_CREATE_STATIC_IMAGE) != 0;
	out_props->image_count = is_static ? 1 : 3;
	out_props->extra_bits = 0;
	return KVB_SUCCESS;
}

uint32_t
dxgi_format_to_typeless(uint32_t format)
{
	switch (format) {
	case 10: // R16G16B16A16_FLOAT
	case 11: // R16G16B16A16_UNORM
		return 9;
	case 20: // D32_FLOAT_S8X24_UINT
		return 19;
	case 24: // R10G10B10A2_UNORM
		return 23;
	case 28: // R8G8B8A8_UNORM
	case 29: // R8G8B8A8_UNORM_SRGB
		return 27;
	case 40: // D32_FLOAT
	case 41: // R32_FLOAT
		return 39;
	case 45: // D24_UNORM_S8_UINT
		return 44;
	case 55: // D16_UNORM
		return 53;
	case 87: // B8G8R8A8_UNORM
	case 91: // B8G8R8A8_UNORM_SRGB
		return 90;
	default: return format;
	}
}

void *
comp_d3d12_renderer_get_atlas(const struct comp_renderer_head *renderer)
{
	return renderer != NULL ? renderer->atlas : NULL;
}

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
	// The output pointer is cleared when given, so a caller that ignores the error still sees null
	// rather than an old value.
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
	// Both optional outputs are cleared independently; either may be null.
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
	// Output is cleared and the swapchain flag is reported as valid but unsupported, whatever info
	// and images are passed.
	return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
}

kvb_result
comp_d3d12_get_swapchain_create_properties(kvb_compositor *xc,
                                           const kvb_swapchain_create_info *info,
                                           kvb_swapchain_create_properties *out_props)
{
	(void)xc;
	(void)info;
	// The count is fixed at three whatever info asks for; info is not read.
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
	// A swapchain created with the static-image flag gets one image, and every other swapchain
	// gets three.
	const bool is_static = (info->create & KVB_SWAPCHAIN_CREATE_STATIC_IMAGE) != 0;
	out_props->image_count = is_static ? 1 : 3;
	out_props->extra_bits = 0;
	return KVB_SUCCESS;
}

void *
comp_d3d12_renderer_get_atlas(const struct comp_renderer_head *renderer)
{
	// A null renderer yields null instead of being dereferenced.
	return renderer != NULL ? renderer->atlas : NULL;
}

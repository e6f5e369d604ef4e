// Small operations the native compositors share: fixed answers for the
// compositor slots they do not support, the swapchain creation properties
// and the renderer's atlas accessor.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

// import_fence slot: always KVB_ERROR_FENCE_CREATE_FAILED.
kvb_result
comp_native_import_fence_unsupported(kvb_compositor *xc,
                                     kvb_native_handle handle,
                                     struct kvb_compositor_fence **out_xcf);

// create_semaphore slot: always KVB_ERROR_FENCE_CREATE_FAILED.
kvb_result
comp_native_create_semaphore_unsupported(kvb_compositor *xc,
                                         kvb_native_handle *out_handle,
                                         struct kvb_compositor_semaphore **out_xcsem);

// import_swapchain slot: always KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED.
kvb_result
comp_native_import_swapchain_unsupported(kvb_compositor *xc,
                                         const kvb_swapchain_create_info *info,
                                         kvb_image_native *native_images,
                                         uint32_t image_count,
                                         kvb_swapchain **out_xsc);

// get_swapchain_create_properties of the D3D12 and D3D11 native
// compositors: three images, no extra usage bits.
kvb_result
comp_d3d12_get_swapchain_create_properties(kvb_compositor *xc,
                                           const kvb_swapchain_create_info *info,
                                           kvb_swapchain_create_properties *out_props);

// get_swapchain_create_properties of the Vulkan and OpenGL native
// compositors: one image for a static-image swapchain, else three; no extra
// usage bits.
kvb_result
comp_vk_native_get_swapchain_create_properties(kvb_compositor *xc,
                                               const kvb_swapchain_create_info *info,
                                               kvb_swapchain_create_properties *out_props);

// The leading member of every native compositor's renderer: the D3D12 and
// D3D11 renderers keep their atlas object here, the Vulkan renderer its
// command pool (which the weave and the captures allocate from).
struct comp_renderer_head
{
	void *atlas;
};

// The renderer's atlas object (see comp_renderer_head); null for null.
void *
comp_d3d12_renderer_get_atlas(const struct comp_renderer_head *renderer);

KVB_EXTERN_C_END

// The client compositors: each wraps a native compositor (in service mode the
// service's, over IPC) for one graphics API.
#pragma once

#include <vulkan/vulkan.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct ID3D12Device;
struct ID3D12CommandQueue;

// Each creator returns null on failure.
kvb_compositor *
client_gl_win32_compositor_glue_create(kvb_compositor_native *xcn, void *device_context, void *rendering_context);

kvb_compositor *
client_d3d11_compositor_glue_create(kvb_compositor_native *xcn, struct ID3D11Device *device);

kvb_compositor *
client_d3d12_compositor_glue_create(kvb_compositor_native *xcn,
                                    struct ID3D12Device *device,
                                    struct ID3D12CommandQueue *queue);

kvb_compositor *
client_vk_compositor_glue_create(kvb_compositor_native *xcn,
                                 VkInstance instance,
                                 PFN_vkGetInstanceProcAddr get_instance_proc_addr,
                                 VkPhysicalDevice physical_device,
                                 VkDevice device,
                                 bool external_fence_fd_enabled,
                                 bool external_semaphore_fd_enabled,
                                 bool timeline_semaphore_enabled,
                                 bool image_format_list_enabled,
                                 bool debug_utils_enabled,
                                 bool renderdoc_enabled,
                                 uint32_t queue_family_index,
                                 uint32_t queue_index);

// Minimum and maximum Vulkan versions, as OpenXR versions.
struct client_vk_requirements
{
	uint64_t min_api_version_supported;
	uint64_t max_api_version_supported;
};

// What the Vulkan client compositor accepts.
void
client_vk_get_graphics_requirements(struct client_vk_requirements *out_requirements);

KVB_EXTERN_C_END

// Stands in for the client compositors of D3D12, OpenGL and Vulkan until
// they are built: every creator fails.
#include "comp_client.h"

#include "u_not_built.h"

// Every argument is ignored: u_not_built is given this function's name, and the caller receives
// NULL in place of a compositor.
kvb_compositor *
client_gl_win32_compositor_glue_create(kvb_compositor_native *xcn, void *device_context, void *rendering_context)
{
	u_not_built(__func__);
	return NULL;
}

// The D3D12 creator behaves the same: the device and queue are never touched, and NULL means no
// compositor was made.
kvb_compositor *
client_d3d12_compositor_glue_create(kvb_compositor_native *xcn,
                                    struct ID3D12Device *device,
                                    struct ID3D12CommandQueue *queue)
{
	u_not_built(__func__);
	return NULL;
}

// The Vulkan creator ignores its instance, device, feature flags and queue choice, and fails the
// same way.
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
                                 uint32_t queue_index)
{
	u_not_built(__func__);
	return NULL;
}

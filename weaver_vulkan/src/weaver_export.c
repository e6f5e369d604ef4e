// The library's only export, PQ::CreateVulkanWeaver under its
// Microsoft-decorated name (which GNU as cannot spell): built by clang for
// the mingw target and linked into the library.
#include "pq_sdk.h"

pq_weaver_error_code
weaver_create_vulkan_weaver(pq_context *context, struct VkDevice_T *device, struct VkPhysicalDevice_T *physical_device,
                            struct VkQueue_T *queue, struct VkCommandPool_T *command_pool, struct HWND__ *window,
                            pq_vulkan_weaver **weaver);

__declspec(dllexport) pq_weaver_error_code
create_vulkan_weaver(pq_context *context, struct VkDevice_T *device, struct VkPhysicalDevice_T *physical_device,
                     struct VkQueue_T *queue, struct VkCommandPool_T *command_pool, struct HWND__ *window,
                     pq_vulkan_weaver **weaver) __asm__(PQ_SDK_CREATE_VULKAN_WEAVER);

pq_weaver_error_code
create_vulkan_weaver(pq_context *context, struct VkDevice_T *device, struct VkPhysicalDevice_T *physical_device,
                     struct VkQueue_T *queue, struct VkCommandPool_T *command_pool, struct HWND__ *window,
                     pq_vulkan_weaver **weaver)
{
	return weaver_create_vulkan_weaver(context, device, physical_device, queue, command_pool, window, weaver);
}

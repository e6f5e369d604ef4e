// Vulkan interop of the system: what the runtime tells and asks of the
// application's Vulkan instance and device.
#pragma once

#include "oxr_api_funcs.h"

#include <stddef.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_system;

// The instance-extension answer: the names the application's VkInstance
// needs, separated by spaces.
const char *
oxr_vk_instance_extensions(void);

// Picks the physical device whose UUID the compositor asked for (device 0
// when none matches) and records it for session creation.
XrResult
oxr_vk_get_physical_device(struct oxr_logger *log,
                           struct oxr_instance *inst,
                           struct oxr_system *sys,
                           VkInstance vkInstance,
                           PFN_vkGetInstanceProcAddr getProc,
                           VkPhysicalDevice *vkPhysicalDevice);

// Room for the device-extension answer.
#define OXR_VK_DEVICE_ANSWER_SIZE 1024

// The device-extension answer without the Win32 external extensions that the
// suggested device lacks.
void
oxr_vk_filter_device_extensions(struct oxr_system *sys, char *out, size_t out_size);

// Creates the application's VkInstance with the runtime's extensions and
// the queue-lock layer; Vulkan's outcome goes to *vulkanResult.
XrResult
oxr_vk_create_vulkan_instance(struct oxr_logger *log,
                              struct oxr_system *sys,
                              const XrVulkanInstanceCreateInfoKHR *createInfo,
                              VkInstance *vulkanInstance,
                              VkResult *vulkanResult);

// Creates the application's VkDevice with the runtime's extensions, features
// and, when the graphics family has room, one runtime-owned queue.
XrResult
oxr_vk_create_vulkan_device(struct oxr_logger *log,
                            struct oxr_system *sys,
                            const XrVulkanDeviceCreateInfoKHR *createInfo,
                            VkDevice *vulkanDevice,
                            VkResult *vulkanResult);

KVB_EXTERN_C_END

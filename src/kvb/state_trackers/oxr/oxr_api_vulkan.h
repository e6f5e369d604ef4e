// Vulkan interop entry points (oxr_api_vulkan.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// The instance-extension, device-extension and graphics-device queries belong to
// XR_KHR_vulkan_enable and take a system id directly. The 2KHR query and the two create functions
// belong to XR_KHR_vulkan_enable2 and take their system id inside a typed record.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrGetVulkanInstanceExtensionsKHR(
    XrInstance instance, XrSystemId systemId, uint32_t namesCapacityInput, uint32_t *namesCountOutput, char *namesString);

// Extension names come back as one space-separated string in the two-call idiom, with the count
// including the terminating NUL.
XrResult XRAPI_CALL
oxr_xrGetVulkanDeviceExtensionsKHR(
    XrInstance instance, XrSystemId systemId, uint32_t namesCapacityInput, uint32_t *namesCountOutput, char *namesString);

XrResult XRAPI_CALL
oxr_xrGetVulkanGraphicsDeviceKHR(XrInstance instance,
                                 XrSystemId systemId,
                                 VkInstance vkInstance,
                                 VkPhysicalDevice *vkPhysicalDevice);

XrResult XRAPI_CALL
oxr_xrGetVulkanGraphicsDevice2KHR(XrInstance instance,
                                  const XrVulkanGraphicsDeviceGetInfoKHR *getInfo,
                                  VkPhysicalDevice *vkPhysicalDevice);

XrResult XRAPI_CALL
oxr_xrCreateVulkanInstanceKHR(XrInstance instance,
                              const XrVulkanInstanceCreateInfoKHR *createInfo,
                              VkInstance *vulkanInstance,
                              VkResult *vulkanResult);

// vulkanPhysicalDevice must be the device the system suggested earlier.
XrResult XRAPI_CALL
oxr_xrCreateVulkanDeviceKHR(XrInstance instance,
                            const XrVulkanDeviceCreateInfoKHR *createInfo,
                            VkDevice *vulkanDevice,
                            VkResult *vulkanResult);

KVB_EXTERN_C_END

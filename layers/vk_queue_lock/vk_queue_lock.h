// VK_LAYER_HVN_queue_lock: the loader-facing entry points of the layer. The
// loader finds them by name; nothing else is exported.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <windows.h>
#include <vulkan/vulkan.h>
#include <vulkan/vk_layer.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Name the runtime enables and the manifest declares.
#define HVN_QUEUE_LOCK_LAYER_NAME "VK_LAYER_HVN_queue_lock"
// Device-level name whose non-NULL answer tells a client that every queue
// call of that device is serialised per queue; the function returns 1.
#define HVN_QUEUE_LOCK_MARKER_NAME "vkGetQueueLockMarkerHVN"
typedef uint32_t(VKAPI_PTR *PFN_vkGetQueueLockMarkerHVN)(void);

// Accepts loader interface 2 and above and answers with 2; -3 for a NULL or
// foreign record or an older loader.
VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface *record);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char *name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char *name);

#ifdef __cplusplus
}
#endif

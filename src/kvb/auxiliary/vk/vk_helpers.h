// The Vulkan bundle and the helpers every Vulkan user of the runtime shares:
// the bundle itself (instance, device, two locked queues, capability flags,
// the function table), command pools and one-shot submissions, Windows-handle
// fences and semaphores, images, views, samplers and image collections, device
// selection and creation, descriptions and name tables.
//
// Every helper returns a VkResult (or a value) and logs its own failure with
// the result's name. Every submission and every queue- or device-idle wait on
// a bundle queue holds that queue's mutex: use vk_queue_submit_locked and
// vk_queue_wait_idle_locked / vk_device_wait_idle_locked, never the raw
// commands.
//
// Display-processor plug-ins receive the bundle by pointer, so its byte layout
// is part of the plug-in interface (2112 bytes, function table at byte 720).
#pragma once

#ifndef VK_USE_PLATFORM_WIN32_KHR
#define VK_USE_PLATFORM_WIN32_KHR
#endif
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include "kvb_compiler.h"
#include "vk_loader.h"
#include "kvb_layout.h"
#include "kvb_plugin.h"
#include "kvb_swapchain.h"
#include "os/os_threading.h"
#include "util/u_logging.h"

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

KVB_EXTERN_C_BEGIN

struct u_string_list;

#define VK_BUNDLE_FUNCTION_COUNT 172
#define VK_BUNDLE_MAX_QUEUES 2
// A queue entry that holds no queue has these as family and index.
#define VK_BUNDLE_QUEUE_UNSET UINT32_MAX

/*
 *
 * The bundle.
 *
 */

// One queue of the bundle with its lock (24 bytes).
struct vk_bundle_queue
{
	VkQueue queue;         // null when the entry is free
	uint32_t family_index; // VK_BUNDLE_QUEUE_UNSET when free
	uint32_t index;        // VK_BUNDLE_QUEUE_UNSET when free
	struct os_mutex mutex; // held around every submit and idle wait on queue
};

// What the device can import and export as Windows handles.
struct vk_bundle_external
{
	bool color_image_import_opaque_win32;
	bool color_image_export_opaque_win32;
	bool depth_image_import_opaque_win32;
	bool depth_image_export_opaque_win32;
	bool color_image_import_d3d11;
	bool color_image_export_d3d11;
	bool depth_image_import_d3d11;
	bool depth_image_export_d3d11;
	bool fence_opaque_win32;              // import and export
	bool binary_semaphore_d3d12_fence;    // import and export
	bool binary_semaphore_opaque_win32;   // import and export
	bool timeline_semaphore_d3d12_fence;  // import and export
	bool timeline_semaphore_opaque_win32; // import and export
};

struct vk_bundle
{
	int32_t log_level; // enum u_logging_level
	VkInstance instance;
	uint32_t version; // instance API version
	VkPhysicalDevice physical_device;
	int32_t physical_device_index;
	VkDevice device;

	struct vk_bundle_queue queues[VK_BUNDLE_MAX_QUEUES];
	struct vk_bundle_queue *main_queue;   // an entry of queues, or null
	struct vk_bundle_queue *encode_queue; // an entry of queues, or null

	struct vk_bundle_external external;

	// Instance extensions that are on.
	bool has_KHR_external_memory_capabilities;
	bool has_KHR_portability_enumeration;
	bool has_EXT_display_surface_counter;
	bool has_EXT_swapchain_colorspace;
	bool has_EXT_debug_utils;

	// Device extensions that are on.
	bool has_KHR_8bit_storage;
	bool has_KHR_external_fence_fd;
	bool has_KHR_external_memory;
	bool has_KHR_external_semaphore_fd;
	bool has_KHR_format_feature_flags2;
	bool has_KHR_global_priority;
	bool has_KHR_image_format_list;
	bool has_KHR_maintenance1;
	bool has_KHR_maintenance2;
	bool has_KHR_maintenance3;
	bool has_KHR_maintenance4;
	bool has_KHR_present_wait;
	bool has_KHR_synchronization2;
	bool has_KHR_timeline_semaphore;
	bool has_KHR_video_maintenance1;
	bool has_EXT_calibrated_timestamps;
	bool has_EXT_display_control;
	bool has_EXT_external_memory_dma_buf;
	bool has_EXT_external_memory_host;
	bool has_EXT_global_priority;
	bool has_EXT_image_drm_format_modifier;
	bool has_EXT_robustness2;
	uint8_t reserved_ext;
	bool has_GOOGLE_display_timing;
	uint8_t reserved_ext2[2];

	bool timestamp_compute_and_graphics;
	float timestamp_period;
	uint32_t timestamp_valid_bits; // of the main queue family

	bool timeline_semaphore; // feature on
	uint32_t max_per_stage_descriptor_sampled_images;
	uint32_t max_per_stage_descriptor_storage_images;

	bool synchronization_2;   // feature on
	bool present_wait;        // feature on
	bool video_maintenance_1; // feature on
	uint8_t reserved_features;

	bool is_tegra;
	uint8_t reserved_props[15];

	VkPhysicalDeviceMemoryProperties device_memory_props;

	// The function table, expanded from vk_function_list.h.
#define VK_FN_GIVEN(name) PFN_##name name;
#define VK_FN_LOADER(name) PFN_##name name;
#define VK_FN_INSTANCE(name) PFN_##name name;
#define VK_FN_DEVICE(name) PFN_##name name;
#define VK_FN_RESERVED(tag, count) void (*reserved_##tag[count])(void);
#include "vk_function_list.h"

	uint64_t scanout_adapter_luid; // 0 = unknown
	uint64_t render_adapter_luid;  // 0 = unknown
};

// The bundle's layout, as plug-ins are checked against it.
KVB_CHECK_SIZE(struct os_mutex, 8);
KVB_CHECK_SIZE(VkPhysicalDeviceMemoryProperties, 520);
KVB_CHECK_SIZE(VkMemoryType, 8);
KVB_CHECK_SIZE(VkMemoryHeap, 16);
KVB_CHECK_SIZE(VkQueue, 8);
KVB_CHECK_SIZE(PFN_vkVoidFunction, 8);
KVB_CHECK_SIZE(struct vk_bundle_queue, 24);
KVB_CHECK_SIZE(struct vk_bundle_external, 13);
KVB_CHECK_SIZE(struct vk_bundle, KVB_PLUGIN_VK_BUNDLE_ABI_SIZE);
KVB_CHECK_SIZE(struct vk_bundle, 2112);
KVB_CHECK_OFFSET(struct vk_bundle, log_level, 0);
KVB_CHECK_OFFSET(struct vk_bundle, instance, 8);
KVB_CHECK_OFFSET(struct vk_bundle, version, 16);
KVB_CHECK_OFFSET(struct vk_bundle, physical_device, 24);
KVB_CHECK_OFFSET(struct vk_bundle, physical_device_index, 32);
KVB_CHECK_OFFSET(struct vk_bundle, device, 40);
KVB_CHECK_OFFSET(struct vk_bundle, queues, 48);
KVB_CHECK_OFFSET(struct vk_bundle, queues[1].mutex, 88);
KVB_CHECK_OFFSET(struct vk_bundle, main_queue, 96);
KVB_CHECK_OFFSET(struct vk_bundle, encode_queue, 104);
KVB_CHECK_OFFSET(struct vk_bundle, external, 112);
KVB_CHECK_OFFSET(struct vk_bundle, external.fence_opaque_win32, 120);
KVB_CHECK_OFFSET(struct vk_bundle, external.timeline_semaphore_opaque_win32, 124);
KVB_CHECK_OFFSET(struct vk_bundle, has_KHR_external_memory_capabilities, 125);
KVB_CHECK_OFFSET(struct vk_bundle, has_EXT_debug_utils, 129);
KVB_CHECK_OFFSET(struct vk_bundle, has_KHR_8bit_storage, 130);
KVB_CHECK_OFFSET(struct vk_bundle, has_KHR_timeline_semaphore, 143);
KVB_CHECK_OFFSET(struct vk_bundle, has_EXT_robustness2, 151);
KVB_CHECK_OFFSET(struct vk_bundle, reserved_ext, 152);
KVB_CHECK_OFFSET(struct vk_bundle, has_GOOGLE_display_timing, 153);
KVB_CHECK_OFFSET(struct vk_bundle, timestamp_compute_and_graphics, 156);
KVB_CHECK_OFFSET(struct vk_bundle, timestamp_period, 160);
KVB_CHECK_OFFSET(struct vk_bundle, timestamp_valid_bits, 164);
KVB_CHECK_OFFSET(struct vk_bundle, timeline_semaphore, 168);
KVB_CHECK_OFFSET(struct vk_bundle, max_per_stage_descriptor_sampled_images, 172);
KVB_CHECK_OFFSET(struct vk_bundle, max_per_stage_descriptor_storage_images, 176);
KVB_CHECK_OFFSET(struct vk_bundle, synchronization_2, 180);
KVB_CHECK_OFFSET(struct vk_bundle, present_wait, 181);
KVB_CHECK_OFFSET(struct vk_bundle, video_maintenance_1, 182);
KVB_CHECK_OFFSET(struct vk_bundle, is_tegra, 184);
KVB_CHECK_OFFSET(struct vk_bundle, device_memory_props, 200);
KVB_CHECK_OFFSET(struct vk_bundle, vkGetInstanceProcAddr, KVB_PLUGIN_VK_BUNDLE_FN_TABLE_OFFSET);
KVB_CHECK_OFFSET(struct vk_bundle, vkGetInstanceProcAddr, 720);
KVB_CHECK_OFFSET(struct vk_bundle, vkDestroyInstance, 744);
KVB_CHECK_OFFSET(struct vk_bundle, vkCreateWin32SurfaceKHR, 744 + 8 * 38);
KVB_CHECK_OFFSET(struct vk_bundle, vkDestroyDebugUtilsMessengerEXT, 1088);
KVB_CHECK_OFFSET(struct vk_bundle, vkDestroyDevice, 1096);
KVB_CHECK_OFFSET(struct vk_bundle, vkGetMemoryHostPointerPropertiesEXT, 1096 + 8 * 107);
KVB_CHECK_OFFSET(struct vk_bundle, vkCmdClearAttachments, 2088);
KVB_CHECK_OFFSET(struct vk_bundle, scanout_adapter_luid, 720 + 8 * VK_BUNDLE_FUNCTION_COUNT);
KVB_CHECK_OFFSET(struct vk_bundle, scanout_adapter_luid, 2096);
KVB_CHECK_OFFSET(struct vk_bundle, render_adapter_luid, 2104);

// 2112 and 720: what plug-ins must declare.
uint32_t
vk_bundle_get_abi_size(void);
uint32_t
vk_bundle_get_abi_functions_offset(void);

// One slot of the function table, in order, for descriptions and tests.
struct vk_bundle_function_slot
{
	const char *name; // null for reserved slots
	uint32_t offset;  // byte offset in the bundle
};
// The VK_BUNDLE_FUNCTION_COUNT slots.
const struct vk_bundle_function_slot *
vk_bundle_function_slots(void);

/*
 *
 * Logging.
 *
 */

#define VK_TRACE(vk, ...) U_LOG_IFL_T((enum u_logging_level)(vk)->log_level, __VA_ARGS__)
#define VK_DEBUG(vk, ...) U_LOG_IFL_D((enum u_logging_level)(vk)->log_level, __VA_ARGS__)
#define VK_INFO(vk, ...) U_LOG_IFL_I((enum u_logging_level)(vk)->log_level, __VA_ARGS__)
#define VK_WARN(vk, ...) U_LOG_IFL_W((enum u_logging_level)(vk)->log_level, __VA_ARGS__)
#define VK_ERROR(vk, ...) U_LOG_IFL_E((enum u_logging_level)(vk)->log_level, __VA_ARGS__)

// Logs "<fn> failed: <result> [file:line]" at error level (or "<fn>: ..." at
// info level on success) under the calling function's name.
void
vk_print_result(struct vk_bundle *vk, const char *file, int line, const char *calling_func, VkResult ret,
                const char *called_func);
#define VK_CHK_AND_RET(ret, fn)                                                                                        \
	do {                                                                                                           \
		VkResult _ret = (ret);                                                                                 \
		if (_ret != VK_SUCCESS) {                                                                              \
			vk_print_result(vk, __FILE__, __LINE__, __func__, _ret, (fn));                                 \
			return _ret;                                                                                   \
		}                                                                                                      \
	} while (false)

/*
 *
 * Names.
 *
 */

// The Vulkan header's enumerant name, or "UNKNOWN RESULT".
const char *
vk_result_string(VkResult code);
// The Vulkan header's enumerant name, or "UNKNOWN FORMAT".
const char *
vk_format_string(VkFormat code);
const char *
vk_physical_device_type_string(VkPhysicalDeviceType device_type);
const char *
vk_format_feature_flag_string(VkFormatFeatureFlags bits, bool null_on_unknown);
const char *
kvb_swapchain_usage_flag_string(enum kvb_swapchain_usage_bits bits, bool null_on_unknown);
// "QUEUE_GLOBAL_PRIORITY_REALTIME" and its siblings, "UNKNOWN PRIORITY" else.
const char *
vk_global_priority_string(VkQueueGlobalPriorityKHR priority);

/*
 *
 * Bundle set-up (the runtime's own device: vk_create_device below).
 *
 */

VkResult
vk_get_loader_functions(struct vk_bundle *vk, PFN_vkGetInstanceProcAddr g);
VkResult
vk_get_instance_functions(struct vk_bundle *vk);
VkResult
vk_get_device_functions(struct vk_bundle *vk);

// Wraps a device someone else made (an application's); never destroys it.
VkResult
vk_init_from_given(struct vk_bundle *vk,
                   PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr,
                   VkInstance instance,
                   VkPhysicalDevice physical_device,
                   VkDevice device,
                   uint32_t queue_family_index,
                   uint32_t queue_index,
                   bool external_fence_fd_enabled,
                   bool external_semaphore_fd_enabled,
                   bool timeline_semaphore_enabled,
                   bool image_format_list_enabled,
                   bool debug_utils_enabled,
                   bool display_timing_enabled,
                   enum u_logging_level log_level);

VkResult
vk_init_mutex(struct vk_bundle *vk);
VkResult
vk_deinit_mutex(struct vk_bundle *vk);

// The entry for (family, index), taking a free one when new; null when both
// entries are taken by other queues.
struct vk_bundle_queue *
vk_insert_get_queue(struct vk_bundle *vk, uint32_t family_index, uint32_t index);

void
vk_fill_in_physical_device_properties(struct vk_bundle *vk, uint32_t family_index);
void
vk_fill_in_external_object_properties(struct vk_bundle *vk);
bool
vk_can_import_and_export_timeline_semaphore(struct vk_bundle *vk);

// Whether the Win32 handle commands are loaded: how the helpers tell that the
// *_win32 external memory, fence and semaphore extensions are on (they are
// not under Wine).
static inline bool
vk_has_external_memory_win32(const struct vk_bundle *vk)
{
	return vk->vkGetMemoryWin32HandleKHR != NULL;
}
static inline bool
vk_has_external_fence_win32(const struct vk_bundle *vk)
{
	return vk->vkGetFenceWin32HandleKHR != NULL && vk->vkImportFenceWin32HandleKHR != NULL;
}
static inline bool
vk_has_external_semaphore_win32(const struct vk_bundle *vk)
{
	return vk->vkGetSemaphoreWin32HandleKHR != NULL && vk->vkImportSemaphoreWin32HandleKHR != NULL;
}

/*
 *
 * Queue access: the one place that submits and idles.
 *
 */

// vkQueueSubmit under the queue entry's mutex; logs "vkQueueSubmit: %s".
VkResult
vk_queue_submit_locked(struct vk_bundle *vk,
                       struct vk_bundle_queue *queue,
                       uint32_t count,
                       const VkSubmitInfo *infos,
                       VkFence fence);
// vkQueueWaitIdle under the queue entry's mutex.
VkResult
vk_queue_wait_idle_locked(struct vk_bundle *vk, struct vk_bundle_queue *queue);
// vkDeviceWaitIdle under the mutex of every queue entry in use (in order).
VkResult
vk_device_wait_idle_locked(struct vk_bundle *vk);

/*
 *
 * Command pools and buffers.
 *
 */

struct vk_cmd_pool
{
	VkCommandPool pool;
	struct vk_bundle_queue *queue;
	struct os_mutex mutex; // callers of the _locked operations hold it
};

VkResult
vk_cmd_pool_init_for_queue(struct vk_bundle *vk,
                           struct vk_cmd_pool *pool,
                           VkCommandPoolCreateFlags flags,
                           struct vk_bundle_queue *queue);
static inline VkResult
vk_cmd_pool_init(struct vk_bundle *vk, struct vk_cmd_pool *pool, VkCommandPoolCreateFlags flags)
{
	return vk_cmd_pool_init_for_queue(vk, pool, flags, vk->main_queue);
}
void
vk_cmd_pool_destroy(struct vk_bundle *vk, struct vk_cmd_pool *pool);

static inline void
vk_cmd_pool_lock(struct vk_cmd_pool *pool)
{
	os_mutex_lock(&pool->mutex);
}
static inline void
vk_cmd_pool_unlock(struct vk_cmd_pool *pool)
{
	os_mutex_unlock(&pool->mutex);
}

VkResult
vk_cmd_pool_create_cmd_buffer_locked(struct vk_bundle *vk, struct vk_cmd_pool *pool, VkCommandBuffer *out_cmd);
VkResult
vk_cmd_pool_create_and_begin_cmd_buffer_locked(struct vk_bundle *vk,
                                               struct vk_cmd_pool *pool,
                                               VkCommandBufferUsageFlags flags,
                                               VkCommandBuffer *out_cmd);
// Takes the pool's mutex itself.
VkResult
vk_cmd_pool_create_begin_insert_label_and_end_cmd_buffer_locked(struct vk_bundle *vk,
                                                                struct vk_cmd_pool *pool,
                                                                const char *label,
                                                                VkCommandBuffer *out_cmd);
VkResult
vk_cmd_pool_submit_cmd_buffer_locked(struct vk_bundle *vk, struct vk_cmd_pool *pool, VkCommandBuffer cmd);

static inline VkResult
vk_cmd_submit_locked(struct vk_bundle *vk,
                     struct vk_bundle_queue *queue,
                     uint32_t count,
                     const VkSubmitInfo *infos,
                     VkFence fence)
{
	return vk_queue_submit_locked(vk, queue, count, infos, fence);
}

// Rounds of the one-shot fence wait, and the length of one round.
#define VK_ONE_SHOT_WAIT_ROUNDS 10
#define VK_ONE_SHOT_WAIT_ROUND_NS 1000000000ull

// Ends cmd, submits it with a new fence, waits for it (ten one-second
// rounds), then frees the fence and the command buffer. When the wait fails
// the GPU may still run the buffer: both are then left alone (leaked, one
// error line) and the failure returned. The caller holds the pool's mutex.
VkResult
vk_cmd_end_submit_wait_and_free_cmd_buffer_locked(struct vk_bundle *vk,
                                                  struct vk_bundle_queue *queue,
                                                  VkCommandPool pool,
                                                  VkCommandBuffer cmd);

// As above; *out_left_running (may be null) tells whether the buffer was
// left to the GPU undrained. Then everything the buffer uses (images,
// memory, views) must stay alive as well: the caller leaks it with the
// buffer instead of freeing it.
VkResult
vk_cmd_end_submit_wait_free_tracked_locked(struct vk_bundle *vk,
                                           struct vk_bundle_queue *queue,
                                           VkCommandPool pool,
                                           VkCommandBuffer cmd,
                                           bool *out_left_running);

void
vk_cmd_image_barrier(struct vk_bundle *vk,
                     VkCommandBuffer cmd,
                     VkImage image,
                     VkAccessFlags src_access,
                     VkAccessFlags dst_access,
                     VkImageLayout old_layout,
                     VkImageLayout new_layout,
                     VkPipelineStageFlags src_stage,
                     VkPipelineStageFlags dst_stage,
                     VkImageSubresourceRange range);
void
vk_cmd_image_barrier_gpu(struct vk_bundle *vk,
                         VkCommandBuffer cmd,
                         VkImage image,
                         VkAccessFlags src_access,
                         VkAccessFlags dst_access,
                         VkImageLayout old_layout,
                         VkImageLayout new_layout,
                         VkImageSubresourceRange range);
void
vk_cmd_insert_label(struct vk_bundle *vk, VkCommandBuffer cmd, const char *name);

/*
 *
 * Windows-handle semaphores and fences.
 *
 */

VkResult
create_semaphore_and_native(struct vk_bundle *vk,
                            VkExternalSemaphoreHandleTypeFlagBits handle_type,
                            const void *next,
                            VkSemaphore *out_sem,
                            HANDLE *out_handle);
VkResult
create_semaphore_from_native(struct vk_bundle *vk,
                             VkExternalSemaphoreHandleTypeFlagBits handle_type,
                             const void *next,
                             HANDLE handle,
                             VkSemaphore *out_sem);
VkResult
vk_create_timeline_semaphore_and_native(struct vk_bundle *vk, VkSemaphore *out_sem, HANDLE *out_handle);
VkResult
vk_create_timeline_semaphore_from_native(struct vk_bundle *vk, HANDLE handle, VkSemaphore *out_sem);
// The caller owns *out_handle.
VkResult
vk_create_and_submit_fence_native(struct vk_bundle *vk, HANDLE *out_handle);
// A fence whose payload is the one behind handle (permanent import). The
// fence is created unsignalled, so it is signalled only by that payload.
VkResult
vk_create_fence_sync_from_native(struct vk_bundle *vk, HANDLE handle, VkFence *out_fence);

/*
 *
 * Debug names.
 *
 */

VkResult
vk_name_object(struct vk_bundle *vk, VkObjectType type, uint64_t object, const char *name);
#define VK_NAME_OBJ(vk, TYPE, obj, name) vk_name_object((vk), VK_OBJECT_TYPE_##TYPE, (uint64_t)(uintptr_t)(obj), (name))

/*
 *
 * Descriptions and enumerations.
 *
 */

void
vk_print_device_info(struct vk_bundle *vk,
                     enum u_logging_level level,
                     const VkPhysicalDeviceProperties *pdp,
                     uint32_t gpu_index,
                     const char *title);
void
vk_print_opened_device_info(struct vk_bundle *vk, enum u_logging_level level);
void
vk_print_features_info(struct vk_bundle *vk, enum u_logging_level level);
void
vk_print_external_handles_info(struct vk_bundle *vk, enum u_logging_level level);
void
vk_print_queues_info(struct vk_bundle *vk, enum u_logging_level level);

// The caller frees *out_props / *out_devices (null when the count is 0).
VkResult
vk_enumerate_instance_extensions_properties(struct vk_bundle *vk,
                                            const char *layer_name,
                                            uint32_t *out_count,
                                            VkExtensionProperties **out_props);
VkResult
vk_enumerate_physical_device_extension_properties(struct vk_bundle *vk,
                                                  VkPhysicalDevice physical_device,
                                                  const char *layer_name,
                                                  uint32_t *out_count,
                                                  VkExtensionProperties **out_props);
VkResult
vk_enumerate_physical_devices(struct vk_bundle *vk, uint32_t *out_count, VkPhysicalDevice **out_devices);

/*
 *
 * Formats, usage, images, memory, views and samplers.
 *
 */

VkImageUsageFlags
vk_csci_get_image_usage_flags(struct vk_bundle *vk, VkFormat format, enum kvb_swapchain_usage_bits bits);
VkAccessFlags
vk_csci_get_barrier_access_mask(enum kvb_swapchain_usage_bits bits);
VkImageAspectFlags
vk_csci_get_barrier_aspect_mask(VkFormat format);
VkImageLayout
vk_csci_get_barrier_optimal_layout(VkFormat format);
VkImageAspectFlags
vk_csci_get_image_view_aspect(VkFormat format, enum kvb_swapchain_usage_bits bits);
void
vk_csci_get_image_external_support(struct vk_bundle *vk,
                                   VkFormat format,
                                   enum kvb_swapchain_usage_bits bits,
                                   VkExternalMemoryHandleTypeFlagBits handle_type,
                                   bool *out_importable,
                                   bool *out_exportable);
bool
vk_csci_is_format_supported(struct vk_bundle *vk, VkFormat format, enum kvb_swapchain_usage_bits bits);

bool
vk_get_memory_type(struct vk_bundle *vk, uint32_t type_bits, VkMemoryPropertyFlags memory_props, uint32_t *out_type_id);
VkResult
vk_alloc_and_bind_image_memory(struct vk_bundle *vk,
                               VkImage image,
                               const VkMemoryRequirements *requirements,
                               const void *pNext_for_allocate,
                               const char *caller_name,
                               VkDeviceMemory *out_mem);
VkResult
create_image_simple(struct vk_bundle *vk,
                    VkExtent2D extent,
                    VkFormat format,
                    VkImageCreateFlags flags,
                    VkImageUsageFlags usage,
                    const void *pNext,
                    VkDeviceMemory *out_mem,
                    VkImage *out_image);
VkResult
vk_create_image_simple(struct vk_bundle *vk,
                       VkExtent2D extent,
                       VkFormat format,
                       VkImageUsageFlags usage,
                       VkDeviceMemory *out_mem,
                       VkImage *out_image);
VkResult
vk_create_image_from_native(struct vk_bundle *vk,
                            const kvb_swapchain_create_info *info,
                            const kvb_image_native *image_native,
                            VkImage *out_image,
                            VkDeviceMemory *out_mem);
VkResult
vk_get_native_handle_from_device_memory(struct vk_bundle *vk, VkDeviceMemory device_memory, HANDLE *out_handle);
VkResult
vk_create_view(struct vk_bundle *vk,
               VkImage image,
               VkImageViewType type,
               VkFormat format,
               VkImageSubresourceRange subresource_range,
               VkImageView *out_view);
VkResult
vk_create_view_swizzle(struct vk_bundle *vk,
                       VkImage image,
                       VkImageViewType type,
                       VkFormat format,
                       VkImageSubresourceRange subresource_range,
                       VkComponentMapping components,
                       VkImageView *out_view);
VkResult
vk_create_sampler(struct vk_bundle *vk, VkSamplerAddressMode clamp_mode, VkSampler *out_sampler);

/*
 *
 * Image collection: the images behind a Vulkan swapchain.
 *
 */

struct vk_image
{
	VkImage handle;
	VkDeviceMemory memory;
	VkDeviceSize size;
	bool use_dedicated_allocation;
};

struct vk_image_collection
{
	kvb_swapchain_create_info info;
	struct vk_image images[KVB_MAX_SWAPCHAIN_IMAGES];
	uint32_t image_count;
};

VkResult
vk_ic_allocate(struct vk_bundle *vk,
               const kvb_swapchain_create_info *info,
               uint32_t image_count,
               struct vk_image_collection *out_vkic);
VkResult
vk_ic_from_natives(struct vk_bundle *vk,
                   const kvb_swapchain_create_info *info,
                   kvb_image_native *native_images,
                   uint32_t image_count,
                   struct vk_image_collection *out_vkic);
VkResult
vk_ic_get_handles(struct vk_bundle *vk, struct vk_image_collection *vkic, uint32_t max_handles, HANDLE *out_handles);
void
vk_ic_destroy(struct vk_bundle *vk, struct vk_image_collection *vkic);

/*
 *
 * State creators.
 *
 */

struct vk_descriptor_pool_info
{
	uint32_t uniform_per_descriptor_count;
	uint32_t sampler_per_descriptor_count;
	uint32_t storage_image_per_descriptor_count;
	uint32_t storage_buffer_per_descriptor_count;
	uint32_t descriptor_count; // max sets
	bool freeable;
};

VkResult
vk_create_descriptor_pool(struct vk_bundle *vk, const struct vk_descriptor_pool_info *info, VkDescriptorPool *out);
VkResult
vk_create_descriptor_set(struct vk_bundle *vk, VkDescriptorPool pool, VkDescriptorSetLayout layout, VkDescriptorSet *out);
VkResult
vk_create_pipeline_cache(struct vk_bundle *vk, VkPipelineCache *out);
VkResult
vk_create_pipeline_layout(struct vk_bundle *vk, VkDescriptorSetLayout set_layout, VkPipelineLayout *out);

/*
 *
 * Device selection and creation (the runtime's own device).
 *
 */

struct vk_device_features
{
	bool shader_image_gather_extended;
	bool shader_storage_image_write_without_format;
	bool null_descriptor;
	bool timeline_semaphore;
	bool synchronization_2;
	bool ext_fmt_resolve;
	bool storage_buffer_8bit_access;
	bool present_wait;
	bool video_maintenance_1;
};

struct u_string_list *
vk_build_instance_extensions(struct vk_bundle *vk,
                             struct u_string_list *required_instance_ext_list,
                             struct u_string_list *optional_instance_ext_list);
VkResult
vk_check_required_instance_extensions(struct vk_bundle *vk, struct u_string_list *required_instance_ext_list);
void
vk_fill_in_has_instance_extensions(struct vk_bundle *vk, struct u_string_list *ext_list);

VkResult
vk_create_device(struct vk_bundle *vk,
                 int forced_index,
                 bool only_compute,
                 VkQueueGlobalPriorityKHR global_priority,
                 struct u_string_list *required_device_ext_list,
                 struct u_string_list *optional_device_ext_list,
                 const struct vk_device_features *optional_device_features);

// What selection knows of one physical device: a pure description, so that
// the choice can be made (and tested) over any list.
struct vk_physical_device_summary
{
	VkPhysicalDeviceType type;
	const char *name;
	uint64_t luid; // 0 when not valid
};

// Rank of a device type: discrete 4, integrated 3, virtual 2, CPU 1, other 0.
int
vk_physical_device_type_rank(VkPhysicalDeviceType type);
// The first device of the highest rank; -1 for an empty list.
int
vk_rank_physical_devices(const struct vk_physical_device_summary *devices, uint32_t count);
// The automatic choice: the ranked pick, unless the bundle's render adapter
// LUID names another device of the list.
int
vk_pick_physical_device(struct vk_bundle *vk, const struct vk_physical_device_summary *devices, uint32_t count);
// The HVN_VK_FORCE_GPU decision for value over the list (value null or empty:
// -1). has_properties2 tells whether LUIDs could be read.
int
vk_forced_gpu_index_from_value(struct vk_bundle *vk,
                               const char *value,
                               const struct vk_physical_device_summary *devices,
                               uint32_t count,
                               bool has_properties2);
// Reads HVN_VK_FORCE_GPU (environment, then the settings store).
int
env_forced_gpu_index(struct vk_bundle *vk, VkPhysicalDevice *devices, uint32_t count);
VkResult
select_physical_device(struct vk_bundle *vk, int forced_index);

KVB_EXTERN_C_END

// The Vulkan bundle: its function table, queues and locks, and the
// properties and capability flags read once a device exists.
#include "vk_helpers.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

// Reports the byte size of struct vk_bundle, so a caller can compare it with its own view of the
// layout.
uint32_t
vk_bundle_get_abi_size(void)
{
	return (uint32_t)sizeof(struct vk_bundle);
}

// Byte offset of the vkGetInstanceProcAddr member inside struct vk_bundle.
uint32_t
vk_bundle_get_abi_functions_offset(void)
{
	return (uint32_t)offsetof(struct vk_bundle, vkGetInstanceProcAddr);
}

/*
 *
 * Function table.
 *
 */

static const struct vk_bundle_function_slot function_slots[] = {
#define VK_FN_GIVEN(name) {#name, (uint32_t)offsetof(struct vk_bundle, name)},
#define VK_FN_LOADER(name) {#name, (uint32_t)offsetof(struct vk_bundle, name)},
#define VK_FN_INSTANCE(name) {#name, (uint32_t)offsetof(struct vk_bundle, name)},
#define VK_FN_DEVICE(name) {#name, (uint32_t)offsetof(struct vk_bundle, name)},
#define VK_FN_RESERVED(tag, count) VK_RESERVED_##count(tag)
#define VK_RESERVED_1(tag) {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag)},
#define VK_RESERVED_7(tag)                                                                                             \
	{NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[0])},                                               \
	    {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[1])},                                       \
	    {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[2])},                                       \
	    {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[3])},                                       \
	    {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[4])},                                       \
	    {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[5])},                                       \
	    {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[6])},
#define VK_RESERVED_13(tag)                                                                                            \
	VK_RESERVED_7(tag){NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[7])},                             \
	    {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[8])},                                       \
	    {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[9])},                                       \
	    {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[10])},                                      \
	    {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[11])},                                      \
	    {NULL, (uint32_t)offsetof(struct vk_bundle, reserved_##tag[12])},
#include "vk_function_list.h"
#undef VK_RESERVED_1
#undef VK_RESERVED_7
#undef VK_RESERVED_13
};

// The X-macro expansion emits one slot per function and one per reserved entry, with NULL names
// for the reserved ones. A list edit that changes the slot count stops the build here.
KVB_STATIC_ASSERT(sizeof(function_slots) / sizeof(function_slots[0]) == VK_BUNDLE_FUNCTION_COUNT,
                  "the function list has 172 slots");

// Each slot pairs a command name with its member's byte offset; reserved slots have a NULL name.
const struct vk_bundle_function_slot *
vk_bundle_function_slots(void)
{
	return function_slots;
}

// Promoted commands may be offered under their core name only: a name ending
// in "KHR" that gives nothing is looked up again without the suffix.
static bool
core_name(const char *name, char *out, size_t out_size)
{
	size_t len = strlen(name);
	// Refuses names of three characters or fewer, names too long to fit out with room for the
	// terminator, and names that do not end in "KHR". For example,
	// "vkGetPhysicalDeviceProperties2KHR" becomes "vkGetPhysicalDeviceProperties2".
	if (len <= 3 || len >= out_size || strcmp(name + len - 3, "KHR") != 0) {
		return false;
	}
	memcpy(out, name, len - 3);
	out[len - 3] = '\0';
	return true;
}

// Looks up a name through vkGetInstanceProcAddr. Only if that yields NULL and the name ends in
// "KHR" does it retry with the core name, so the suffixed entry point is preferred when both
// exist.
static PFN_vkVoidFunction
instance_lookup(PFN_vkGetInstanceProcAddr g, VkInstance instance, const char *name)
{
	PFN_vkVoidFunction f = g(instance, name);
	char core[128];
	if (f == NULL && core_name(name, core, sizeof(core))) {
		f = g(instance, core);
	}
	return f;
}

// Same lookup order as instance_lookup, through vkGetDeviceProcAddr for the bundle's device.
static PFN_vkVoidFunction
device_lookup(PFN_vkGetDeviceProcAddr g, VkDevice device, const char *name)
{
	PFN_vkVoidFunction f = g(device, name);
	char core[128];
	if (f == NULL && core_name(name, core, sizeof(core))) {
		f = g(device, core);
	}
	return f;
}

// Loads the commands the list marks VK_FN_LOADER with a NULL instance, which Vulkan allows for
// global commands. It always returns success, and a command that is not found is left NULL.
VkResult
vk_get_loader_functions(struct vk_bundle *vk, PFN_vkGetInstanceProcAddr g)
{
	vk->vkGetInstanceProcAddr = g;
#define VK_FN_LOADER(name) vk->name = (PFN_##name)g(NULL, #name);
#include "vk_function_list.h"
	return VK_SUCCESS;
}

// Must follow vk_get_loader_functions and the setting of vk->instance, because it reads both from
// the bundle. It always returns success, and a command that is not found is left NULL for the
// caller to check.
VkResult
vk_get_instance_functions(struct vk_bundle *vk)
{
	PFN_vkGetInstanceProcAddr g = vk->vkGetInstanceProcAddr;
#define VK_FN_INSTANCE(name) vk->name = (PFN_##name)instance_lookup(g, vk->instance, #name);
#include "vk_function_list.h"
	return VK_SUCCESS;
}

VkResult
vk_get_device_functions(struct vk_bundle *vk)
{
	// vkGetDeviceProcAddr comes from the instance step; without it the device table is silently
	// left unfilled.
	if (vk->vkGetDeviceProcAddr == NULL) {
		return VK_SUCCESS;
	}
	PFN_vkGetDeviceProcAddr g = vk->vkGetDeviceProcAddr;
#define VK_FN_DEVICE(name) vk->name = (PFN_##name)device_lookup(g, vk->device, #name);
// Unlike device_lookup, these members carry the core name but try the "KHR" name first, falling
// back to the core name.
#define VK_FN_DEVICE_KHR(name)                                                                                         \
	vk->name = (PFN_##name)g(vk->device, #name "KHR");                                                             \
	if (vk->name == NULL) {                                                                                        \
		vk->name = (PFN_##name)g(vk->device, #name);                                                           \
	}
#include "vk_function_list.h"
	return VK_SUCCESS;
}

/*
 *
 * Queues.
 *
 */

static void
reset_queues(struct vk_bundle *vk)
{
	// An entry counts as free while its queue handle is null; its family and index are set to
	// VK_BUNDLE_QUEUE_UNSET.
	for (uint32_t i = 0; i < VK_BUNDLE_MAX_QUEUES; i++) {
		vk->queues[i].queue = VK_NULL_HANDLE;
		vk->queues[i].family_index = VK_BUNDLE_QUEUE_UNSET;
		vk->queues[i].index = VK_BUNDLE_QUEUE_UNSET;
	}
	vk->main_queue = NULL;
	vk->encode_queue = NULL;
}

// A repeated family and index get the same entry back, so every user of a queue shares one mutex.
// Otherwise the first free entry is claimed and its handle fetched with vkGetDeviceQueue. It
// returns NULL when all VK_BUNDLE_MAX_QUEUES entries are taken.
struct vk_bundle_queue *
vk_insert_get_queue(struct vk_bundle *vk, uint32_t family_index, uint32_t index)
{
	for (uint32_t i = 0; i < VK_BUNDLE_MAX_QUEUES; i++) {
		struct vk_bundle_queue *q = &vk->queues[i];
		if (q->queue != VK_NULL_HANDLE && q->family_index == family_index && q->index == index) {
			return q;
		}
	}
	for (uint32_t i = 0; i < VK_BUNDLE_MAX_QUEUES; i++) {
		struct vk_bundle_queue *q = &vk->queues[i];
		if (q->queue == VK_NULL_HANDLE) {
			q->family_index = family_index;
			q->index = index;
			vk->vkGetDeviceQueue(vk->device, family_index, index, &q->queue);
			return q;
		}
	}
	VK_ERROR(vk, "failed to find a free queue, max queues reached");
	return NULL;
}

// Initializes the mutex of every entry, used or not, in order, and stops at the first failure.
VkResult
vk_init_mutex(struct vk_bundle *vk)
{
	for (uint32_t i = 0; i < VK_BUNDLE_MAX_QUEUES; i++) {
		if (os_mutex_init(&vk->queues[i].mutex) != 0) {
			VK_ERROR(vk, "failed to initialize queue mutex");
			return VK_ERROR_INITIALIZATION_FAILED;
		}
	}
	return VK_SUCCESS;
}

VkResult
vk_deinit_mutex(struct vk_bundle *vk)
{
	for (uint32_t i = 0; i < VK_BUNDLE_MAX_QUEUES; i++) {
		os_mutex_destroy(&vk->queues[i].mutex);
	}
	return VK_SUCCESS;
}

// Vulkan requires host access to a queue to be externally synchronized, so the submit runs under
// the entry's mutex. The failure is logged only after the unlock.
VkResult
vk_queue_submit_locked(struct vk_bundle *vk,
                       struct vk_bundle_queue *queue,
                       uint32_t count,
                       const VkSubmitInfo *infos,
                       VkFence fence)
{
	os_mutex_lock(&queue->mutex);
	VkResult ret = vk->vkQueueSubmit(queue->queue, count, infos, fence);
	os_mutex_unlock(&queue->mutex);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkQueueSubmit: %s", vk_result_string(ret));
	}
	return ret;
}

// Waits for one queue to go idle while holding that entry's mutex.
VkResult
vk_queue_wait_idle_locked(struct vk_bundle *vk, struct vk_bundle_queue *queue)
{
	os_mutex_lock(&queue->mutex);
	VkResult ret = vk->vkQueueWaitIdle(queue->queue);
	os_mutex_unlock(&queue->mutex);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkQueueWaitIdle: %s", vk_result_string(ret));
	}
	return ret;
}

VkResult
vk_device_wait_idle_locked(struct vk_bundle *vk)
{
	// Every queue entry in use, always in entry order so that two idlers
	// cannot deadlock each other.
	bool held[VK_BUNDLE_MAX_QUEUES] = {0};
	// vkDeviceWaitIdle needs every queue of the device externally synchronized, so every entry
	// with a queue handle is locked first. held records which mutexes were taken, so that exactly
	// those are released.
	for (uint32_t i = 0; i < VK_BUNDLE_MAX_QUEUES; i++) {
		if (vk->queues[i].queue != VK_NULL_HANDLE) {
			os_mutex_lock(&vk->queues[i].mutex);
			held[i] = true;
		}
	}
	VkResult ret = vk->vkDeviceWaitIdle(vk->device);
	// `i-- > 0` runs from VK_BUNDLE_MAX_QUEUES - 1 down to 0, releasing in the reverse order of
	// locking.
	for (uint32_t i = VK_BUNDLE_MAX_QUEUES; i-- > 0;) {
		if (held[i]) {
			os_mutex_unlock(&vk->queues[i].mutex);
		}
	}
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkDeviceWaitIdle: %s", vk_result_string(ret));
	}
	return ret;
}

/*
 *
 * Properties.
 *
 */

void
vk_fill_in_physical_device_properties(struct vk_bundle *vk, uint32_t family_index)
{
	VkPhysicalDeviceProperties pdp;
	// Zeroed first, so a field the driver leaves untouched reads as zero.
	memset(&pdp, 0, sizeof(pdp));
	vk->vkGetPhysicalDeviceProperties(vk->physical_device, &pdp);
	vk->timestamp_compute_and_graphics = pdp.limits.timestampComputeAndGraphics != VK_FALSE;
	vk->timestamp_period = pdp.limits.timestampPeriod;
	vk->max_per_stage_descriptor_sampled_images = pdp.limits.maxPerStageDescriptorSampledImages;
	vk->max_per_stage_descriptor_storage_images = pdp.limits.maxPerStageDescriptorStorageImages;

	// Cleared before any early return, so a bad family index or a failed allocation leaves zero
	// valid timestamp bits.
	vk->timestamp_valid_bits = 0;
	uint32_t count = 0;
	vk->vkGetPhysicalDeviceQueueFamilyProperties(vk->physical_device, &count, NULL);
	// Uses the count-then-fill pattern. A family index at or beyond the reported count gives up
	// before anything is allocated.
	if (count == 0 || family_index >= count) {
		return;
	}
	VkQueueFamilyProperties *props = calloc(count, sizeof(*props));
	if (props == NULL) {
		return;
	}
	vk->vkGetPhysicalDeviceQueueFamilyProperties(vk->physical_device, &count, props);
	// Checked again because the second call may report fewer families than the first.
	if (family_index < count) {
		vk->timestamp_valid_bits = props[family_index].timestampValidBits;
	}
	free(props);
}

// Chains a timeline type struct through pNext only when a timeline semaphore is asked about. The
// output is true only when both export and import are supported, so a handle type that can only be
// exported gives false.
static void
query_semaphore(struct vk_bundle *vk,
                VkExternalSemaphoreHandleTypeFlagBits handle_type,
                bool timeline,
                bool *out_import_export)
{
	VkSemaphoreTypeCreateInfo type_info = {
	    .sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
	    .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE,
	    .initialValue = 0,
	};
	VkPhysicalDeviceExternalSemaphoreInfo info = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO,
	    .pNext = timeline ? &type_info : NULL,
	    .handleType = handle_type,
	};
	VkExternalSemaphoreProperties props = {.sType = VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES};
	vk->vkGetPhysicalDeviceExternalSemaphorePropertiesKHR(vk->physical_device, &info, &props);
	const VkExternalSemaphoreFeatureFlags both =
	    VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT | VK_EXTERNAL_SEMAPHORE_FEATURE_IMPORTABLE_BIT;
	*out_import_export = (props.externalSemaphoreFeatures & both) == both;
}

void
vk_fill_in_external_object_properties(struct vk_bundle *vk)
{
	// Cleared first, so every early return leaves all external capabilities false.
	memset(&vk->external, 0, sizeof(vk->external));

	if (vk->vkGetPhysicalDeviceExternalFencePropertiesKHR == NULL) {
		VK_WARN(vk, "vkGetPhysicalDeviceExternalFencePropertiesKHR not supported, should always be.");
		return;
	}
	if (vk->vkGetPhysicalDeviceExternalSemaphorePropertiesKHR == NULL) {
		VK_WARN(vk, "vkGetPhysicalDeviceExternalSemaphorePropertiesKHR not supported, should always be.");
		return;
	}
	if (vk->vkGetPhysicalDeviceImageFormatProperties2KHR == NULL) {
		VK_WARN(vk, "vkGetPhysicalDeviceImageFormatProperties2 not supported, should always be.");
		return;
	}

	// The colour and depth probes use one fixed format each, with sampled usage added.
	const enum kvb_swapchain_usage_bits color_bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	const enum kvb_swapchain_usage_bits depth_bits =
	    KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL | KVB_SWAPCHAIN_USAGE_SAMPLED;
	struct vk_bundle_external *e = &vk->external;
	vk_csci_get_image_external_support(vk, VK_FORMAT_R16G16B16A16_UNORM, color_bits,
	                                   VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT,
	                                   &e->color_image_import_opaque_win32, &e->color_image_export_opaque_win32);
	vk_csci_get_image_external_support(vk, VK_FORMAT_D16_UNORM, depth_bits,
	                                   VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT,
	                                   &e->depth_image_import_opaque_win32, &e->depth_image_export_opaque_win32);
	vk_csci_get_image_external_support(vk, VK_FORMAT_R16G16B16A16_UNORM, color_bits,
	                                   VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_BIT,
	                                   &e->color_image_import_d3d11, &e->color_image_export_d3d11);
	vk_csci_get_image_external_support(vk, VK_FORMAT_D16_UNORM, depth_bits,
	                                   VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_BIT,
	                                   &e->depth_image_import_d3d11, &e->depth_image_export_d3d11);

	VkPhysicalDeviceExternalFenceInfo fence_info = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_FENCE_INFO,
	    .handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_WIN32_BIT,
	};
	VkExternalFenceProperties fence_props = {.sType = VK_STRUCTURE_TYPE_EXTERNAL_FENCE_PROPERTIES};
	vk->vkGetPhysicalDeviceExternalFencePropertiesKHR(vk->physical_device, &fence_info, &fence_props);
	const VkExternalFenceFeatureFlags both_fence =
	    VK_EXTERNAL_FENCE_FEATURE_EXPORTABLE_BIT | VK_EXTERNAL_FENCE_FEATURE_IMPORTABLE_BIT;
	// Like the semaphores, the fence counts only if it can be both exported and imported.
	e->fence_opaque_win32 = (fence_props.externalFenceFeatures & both_fence) == both_fence;

	query_semaphore(vk, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_D3D12_FENCE_BIT, false, &e->binary_semaphore_d3d12_fence);
	query_semaphore(vk, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT, false,
	                &e->binary_semaphore_opaque_win32);
	// Without timeline semaphores, the two timeline flags stay false from the memset.
	if (vk->timeline_semaphore) {
		query_semaphore(vk, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_D3D12_FENCE_BIT, true,
		                &e->timeline_semaphore_d3d12_fence);
		query_semaphore(vk, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT, true,
		                &e->timeline_semaphore_opaque_win32);
	}
}

// True only when timelines are enabled, the Win32 semaphore commands are present, and at least one
// of the two handle types can be both imported and exported.
bool
vk_can_import_and_export_timeline_semaphore(struct vk_bundle *vk)
{
	return vk->timeline_semaphore && vk_has_external_semaphore_win32(vk) &&
	       (vk->external.timeline_semaphore_d3d12_fence || vk->external.timeline_semaphore_opaque_win32);
}

/*
 *
 * A given device.
 *
 */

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
                   enum u_logging_level log_level)
{
	// Every field starts at zero; reset_queues then marks every queue entry free.
	memset(vk, 0, sizeof(*vk));
	vk->log_level = (int32_t)log_level;
	reset_queues(vk);

	vk_get_loader_functions(vk, vkGetInstanceProcAddr);
	vk->device = device;
	vk->instance = instance;
	vk->physical_device = physical_device;
	// This path takes a device the caller already has and never enumerates one, so it has no
	// device index.
	vk->physical_device_index = -1;
	vk_get_instance_functions(vk);
	// These three commands are needed next: memory properties right away, physical-device
	// properties in vk_fill_in_physical_device_properties, and vkGetDeviceProcAddr for the device
	// table. On failure the bundle is zeroed again.
	if (vk->vkGetPhysicalDeviceMemoryProperties == NULL || vk->vkGetPhysicalDeviceProperties == NULL ||
	    vk->vkGetDeviceProcAddr == NULL) {
		VK_ERROR(vk, "vk_init_from_given: the instance does not provide its core commands");
		memset(vk, 0, sizeof(*vk));
		return VK_ERROR_INITIALIZATION_FAILED;
	}
	vk->vkGetPhysicalDeviceMemoryProperties(physical_device, &vk->device_memory_props);

	vk->has_KHR_external_fence_fd = external_fence_fd_enabled;
	vk->has_KHR_external_semaphore_fd = external_semaphore_fd_enabled;
	vk->has_KHR_image_format_list = image_format_list_enabled;
	vk->has_GOOGLE_display_timing = display_timing_enabled;
	vk->has_KHR_timeline_semaphore = timeline_semaphore_enabled;
	// Must be set before vk_fill_in_external_object_properties, which skips the timeline probes
	// when this is false.
	vk->timeline_semaphore = timeline_semaphore_enabled;

	vk_fill_in_physical_device_properties(vk, queue_family_index);
	vk_fill_in_external_object_properties(vk);
	// vk_insert_get_queue below calls vkGetDeviceQueue through the table, so the table is filled
	// before any queue is inserted.
	vk_get_device_functions(vk);

	// A main queue is fetched only when both the family and the index are given; otherwise
	// main_queue stays NULL.
	if (queue_family_index != VK_BUNDLE_QUEUE_UNSET && queue_index != VK_BUNDLE_QUEUE_UNSET) {
		vk->main_queue = vk_insert_get_queue(vk, queue_family_index, queue_index);
		if (vk->main_queue == NULL) {
			memset(vk, 0, sizeof(*vk));
			return VK_ERROR_INITIALIZATION_FAILED;
		}
	}

	if (debug_utils_enabled) {
		// has_EXT_debug_utils gates vk_name_object and vk_cmd_insert_label, so it is only set when
		// the naming command was actually loaded.
		if (vk->vkSetDebugUtilsObjectNameEXT != NULL) {
			vk->has_EXT_debug_utils = true;
		} else {
			VK_WARN(vk, "EXT_debug_utils requested but extension is not loaded");
		}
	}
	return VK_SUCCESS;
}

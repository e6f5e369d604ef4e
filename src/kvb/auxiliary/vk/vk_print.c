// Result lines, name tables, device descriptions, enumerations and the
// Vulkan loader's entry point.
#include "vk_helpers.h"

#include <stdlib.h>
#include <string.h>

void
vk_print_result(struct vk_bundle *vk, const char *file, int line, const char *calling_func, VkResult ret,
                const char *called_func)
{
	// A successful call is logged at info and a failed one at error. The message is printed only
	// when the bundle's log_level is not above that level, so a bundle set to the error level
	// prints failures but no successes.
	enum u_logging_level level = ret == VK_SUCCESS ? U_LOGGING_INFO : U_LOGGING_ERROR;
	if ((enum u_logging_level)vk->log_level > level) {
		return;
	}
	if (ret == VK_SUCCESS) {
		u_log(file, line, calling_func, level, "%s: %s [%s:%i]", called_func, vk_result_string(ret), file, line);
	} else {
		u_log(file, line, calling_func, level, "%s failed: %s [%s:%i]", called_func, vk_result_string(ret), file,
		      line);
	}
}

const char *
vk_physical_device_type_string(VkPhysicalDeviceType device_type)
{
	switch (device_type) {
	case VK_PHYSICAL_DEVICE_TYPE_OTHER: return "VK_PHYSICAL_DEVICE_TYPE_OTHER";
	case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return "VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU";
	case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return "VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU";
	case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return "VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU";
	case VK_PHYSICAL_DEVICE_TYPE_CPU: return "VK_PHYSICAL_DEVICE_TYPE_CPU";
	default: return "UNKNOWN PHYSICAL DEVICE TYPE";
	}
}

static bool
single_bit(uint32_t bits)
{
	// bits & (bits - 1) clears the lowest set bit. 0x8 & 0x7 is 0, one bit; 0x6 & 0x5 is 0x4, more
	// than one bit. Zero is excluded first, because 0 & 0xffffffff is also 0.
	return bits != 0 && (bits & (bits - 1)) == 0;
}

const char *
vk_format_feature_flag_string(VkFormatFeatureFlags bits, bool null_on_unknown)
{
	// Zero gets its own text. The switch matches only exact single-bit values, so a mask such as
	// SAMPLED|TRANSFER_SRC falls through to the multiple-bits check. An unrecognised single bit
	// gives NULL when null_on_unknown is set, which lets a caller leave it out of a list.
	if (bits == 0) {
		return "FORMAT FEATURE: NO BITS SET";
	}
	switch (bits) {
	case VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT: return "VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT";
	case VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT: return "VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT";
	case VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT: return "VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT";
	case VK_FORMAT_FEATURE_TRANSFER_SRC_BIT: return "VK_FORMAT_FEATURE_TRANSFER_SRC_BIT";
	case VK_FORMAT_FEATURE_TRANSFER_DST_BIT: return "VK_FORMAT_FEATURE_TRANSFER_DST_BIT";
	default: break;
	}
	if (!single_bit(bits)) {
		return "FORMAT FEATURE: MULTIPLE BITS SET";
	}
	return null_on_unknown ? NULL : "FORMAT FEATURE: UNKNOWN BIT";
}

const char *
kvb_swapchain_usage_flag_string(enum kvb_swapchain_usage_bits bits, bool null_on_unknown)
{
	if (bits == 0) {
		return "KVB SWAPCHAIN USAGE: NO BITS SET";
	}
	// The switch is on the integer value because combined masks are not enum members. Zero,
	// combined bits and an unrecognised bit are handled as in vk_format_feature_flag_string.
	switch ((uint32_t)bits) {
	case KVB_SWAPCHAIN_USAGE_COLOR: return "KVB_SWAPCHAIN_USAGE_COLOR";
	case KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL: return "KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL";
	case KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS: return "KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS";
	case KVB_SWAPCHAIN_USAGE_TRANSFER_SRC: return "KVB_SWAPCHAIN_USAGE_TRANSFER_SRC";
	case KVB_SWAPCHAIN_USAGE_TRANSFER_DST: return "KVB_SWAPCHAIN_USAGE_TRANSFER_DST";
	case KVB_SWAPCHAIN_USAGE_SAMPLED: return "KVB_SWAPCHAIN_USAGE_SAMPLED";
	case KVB_SWAPCHAIN_USAGE_MUTABLE_FORMAT: return "KVB_SWAPCHAIN_USAGE_MUTABLE_FORMAT";
	case KVB_SWAPCHAIN_USAGE_INPUT_ATTACHMENT: return "KVB_SWAPCHAIN_USAGE_INPUT_ATTACHMENT";
	default: break;
	}
	if (!single_bit((uint32_t)bits)) {
		return "KVB SWAPCHAIN USAGE: MULTIPLE BITS SET";
	}
	return null_on_unknown ? NULL : "KVB SWAPCHAIN USAGE: UNKNOWN BIT";
}

const char *
vk_global_priority_string(VkQueueGlobalPriorityKHR priority)
{
	switch (priority) {
	case VK_QUEUE_GLOBAL_PRIORITY_LOW_KHR: return "QUEUE_GLOBAL_PRIORITY_LOW";
	case VK_QUEUE_GLOBAL_PRIORITY_MEDIUM_KHR: return "QUEUE_GLOBAL_PRIORITY_MEDIUM";
	case VK_QUEUE_GLOBAL_PRIORITY_HIGH_KHR: return "QUEUE_GLOBAL_PRIORITY_HIGH";
	case VK_QUEUE_GLOBAL_PRIORITY_REALTIME_KHR: return "QUEUE_GLOBAL_PRIORITY_REALTIME";
	default: return "UNKNOWN PRIORITY";
	}
}

/*
 *
 * Descriptions.
 *
 */

void
vk_print_device_info(struct vk_bundle *vk,
                     enum u_logging_level level,
                     const VkPhysicalDeviceProperties *pdp,
                     uint32_t gpu_index,
                     const char *title)
{
	(void)gpu_index;
	// The API version is split into fields with shifts of 22 and 12 and 10- and 12-bit masks.
	// 4206842 prints as 1.3.250: 4206842 >> 22 = 1, (4206842 >> 12) & 0x3ff = 3, and 4206842 &
	// 0xfff = 250. The vendor and product IDs are printed as four hex digits, and the driver
	// version as eight raw hex digits.
	U_LOG_IFL(level, (enum u_logging_level)vk->log_level,
	          "%s\tname: %s\n\tvendor: 0x%04x\n\tproduct: 0x%04x\n\tdeviceType: %s\n\tapiVersion: "
	          "%u.%u.%u\n\tdriverVersion: 0x%08x",
	          title, pdp->deviceName, pdp->vendorID, pdp->deviceID,
	          vk_physical_device_type_string(pdp->deviceType), pdp->apiVersion >> 22,
	          (pdp->apiVersion >> 12) & 0x3ff, pdp->apiVersion & 0xfff, pdp->driverVersion);
}

void
vk_print_opened_device_info(struct vk_bundle *vk, enum u_logging_level level)
{
	VkPhysicalDeviceProperties pdp;
	// The properties are zeroed first and then filled by the query for the bundle's chosen
	// physical device. 0 is passed as the GPU index.
	memset(&pdp, 0, sizeof(pdp));
	vk->vkGetPhysicalDeviceProperties(vk->physical_device, &pdp);
	vk_print_device_info(vk, level, &pdp, 0, "Device info:\n");
}

static const char *
tf(bool b)
{
	return b ? "true" : "false";
}

void
vk_print_features_info(struct vk_bundle *vk, enum u_logging_level level)
{
	U_LOG_IFL(level, (enum u_logging_level)vk->log_level,
	          "Features:\n\ttimestamp_compute_and_graphics: %s\n\ttimestamp_period: %f\n\ttimestamp_valid_bits: "
	          "%u\n\ttimeline_semaphore: %s",
	          tf(vk->timestamp_compute_and_graphics), (double)vk->timestamp_period, vk->timestamp_valid_bits,
	          tf(vk->timeline_semaphore));
}

void
vk_print_external_handles_info(struct vk_bundle *vk, enum u_logging_level level)
{
	const struct vk_bundle_external *e = &vk->external;
	const enum u_logging_level cond = (enum u_logging_level)vk->log_level;
	// The three groups are logged separately, each under the same level check, so a group can be
	// found in the log on its own. Each handle type shows its import and export support as true or
	// false.
	U_LOG_IFL(level, cond,
	          "Supported images:\n\t%s:\n\t\tcolor import=%s export=%s\n\t\tdepth import=%s export=%s\n\t%s:\n\t\tcolor "
	          "import=%s export=%s\n\t\tdepth import=%s export=%s",
	          "VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT", tf(e->color_image_import_opaque_win32),
	          tf(e->color_image_export_opaque_win32), tf(e->depth_image_import_opaque_win32),
	          tf(e->depth_image_export_opaque_win32), "VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_BIT",
	          tf(e->color_image_import_d3d11), tf(e->color_image_export_d3d11), tf(e->depth_image_import_d3d11),
	          tf(e->depth_image_export_d3d11));
	U_LOG_IFL(level, cond, "Supported fences:\n\t%s: %s", "VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_WIN32_BIT",
	          tf(e->fence_opaque_win32));
	U_LOG_IFL(level, cond, "Supported semaphores:\n\t%s: %s\n\t%s: %s\n\t%s: %s\n\t%s: %s",
	          "VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_D3D12_FENCE_BIT(binary)", tf(e->binary_semaphore_d3d12_fence),
	          "VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT(binary)", tf(e->binary_semaphore_opaque_win32),
	          "VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_D3D12_FENCE_BIT(timeline)", tf(e->timeline_semaphore_d3d12_fence),
	          "VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT(timeline)",
	          tf(e->timeline_semaphore_opaque_win32));
}

void
vk_print_queues_info(struct vk_bundle *vk, enum u_logging_level level)
{
	char text[512];
	// The header plus two rows are built into one 512-byte buffer, so the queues appear as a
	// single log entry.
	int off = snprintf(text, sizeof(text), "Selected Queues/Families:");
	struct
	{
		const char *prefix;
		const struct vk_bundle_queue *q;
	} rows[2] = {{"main_", vk->main_queue}, {"encode_", vk->encode_queue}};
	// The loop goes on only while snprintf succeeded (off > 0) and the buffer is not full. Once a
	// row is truncated, off reaches or passes 512 and the next row is skipped, so text + off never
	// points outside the buffer.
	for (int i = 0; i < 2 && off > 0 && (size_t)off < sizeof(text); i++) {
		const struct vk_bundle_queue *q = rows[i].q;
		// A missing queue is printed as a null pointer with index and family index of -1, rather
		// than being dereferenced.
		off += snprintf(text + off, sizeof(text) - (size_t)off,
		                "\n\t%squeue.queue: %p\n\t%squeue.index: %d\n\t%squeue.family_index: %d", rows[i].prefix,
		                q != NULL ? (void *)q->queue : NULL, rows[i].prefix, q != NULL ? (int)q->index : -1,
		                rows[i].prefix, q != NULL ? (int)q->family_index : -1);
	}
	U_LOG_IFL(level, (enum u_logging_level)vk->log_level, "%s", text);
}

/*
 *
 * Enumerations.
 *
 */

VkResult
vk_enumerate_instance_extensions_properties(struct vk_bundle *vk,
                                            const char *layer_name,
                                            uint32_t *out_count,
                                            VkExtensionProperties **out_props)
{
	uint32_t count = 0;
	// This is the count-then-fill pattern: the first call asks only for the number of extensions.
	// Any failure is logged and returned, and the outputs are left as they were.
	VkResult ret = vk->vkEnumerateInstanceExtensionProperties(layer_name, &count, NULL);
	if (ret != VK_SUCCESS) {
		vk_print_result(vk, __FILE__, __LINE__, __func__, ret, "vkEnumerateInstanceExtensionProperties");
		return ret;
	}
	// When there are no extensions, the function returns success with a count of 0 and a NULL
	// array, and allocates nothing.
	if (count == 0) {
		*out_count = 0;
		*out_props = NULL;
		return VK_SUCCESS;
	}
	// The array is heap-allocated. The caller owns it and must release it with free(). An
	// allocation failure returns VK_ERROR_OUT_OF_HOST_MEMORY without logging.
	VkExtensionProperties *props = calloc(count, sizeof(*props));
	if (props == NULL) {
		return VK_ERROR_OUT_OF_HOST_MEMORY;
	}
	// The second call writes at most count entries and may lower count. The stored count is taken
	// from this call, not the first one. Any result other than success, VK_INCOMPLETE included,
	// frees the array and is returned.
	ret = vk->vkEnumerateInstanceExtensionProperties(layer_name, &count, props);
	if (ret != VK_SUCCESS) {
		vk_print_result(vk, __FILE__, __LINE__, __func__, ret, "vkEnumerateInstanceExtensionProperties");
		free(props);
		return ret;
	}
	*out_count = count;
	*out_props = props;
	return VK_SUCCESS;
}

VkResult
vk_enumerate_physical_device_extension_properties(struct vk_bundle *vk,
                                                  VkPhysicalDevice physical_device,
                                                  const char *layer_name,
                                                  uint32_t *out_count,
                                                  VkExtensionProperties **out_props)
{
	uint32_t count = 0;
	// This follows the same count-then-fill pattern, ownership rules and empty case as the
	// instance version, but for one physical device and an optional layer.
	VkResult ret = vk->vkEnumerateDeviceExtensionProperties(physical_device, layer_name, &count, NULL);
	if (ret != VK_SUCCESS) {
		vk_print_result(vk, __FILE__, __LINE__, __func__, ret, "vkEnumerateDeviceExtensionProperties");
		return ret;
	}
	if (count == 0) {
		*out_count = 0;
		*out_props = NULL;
		return VK_SUCCESS;
	}
	VkExtensionProperties *props = calloc(count, sizeof(*props));
	if (props == NULL) {
		return VK_ERROR_OUT_OF_HOST_MEMORY;
	}
	ret = vk->vkEnumerateDeviceExtensionProperties(physical_device, layer_name, &count, props);
	if (ret != VK_SUCCESS) {
		vk_print_result(vk, __FILE__, __LINE__, __func__, ret, "vkEnumerateDeviceExtensionProperties");
		free(props);
		return ret;
	}
	*out_count = count;
	*out_props = props;
	return VK_SUCCESS;
}

VkResult
vk_enumerate_physical_devices(struct vk_bundle *vk, uint32_t *out_count, VkPhysicalDevice **out_devices)
{
	uint32_t count = 0;
	VkResult ret = vk->vkEnumeratePhysicalDevices(vk->instance, &count, NULL);
	if (ret != VK_SUCCESS) {
		vk_print_result(vk, __FILE__, __LINE__, __func__, ret, "vkEnumeratePhysicalDevices");
		return ret;
	}
	if (count == 0) {
		*out_count = 0;
		*out_devices = NULL;
		return VK_SUCCESS;
	}
	VkPhysicalDevice *devices = calloc(count, sizeof(*devices));
	if (devices == NULL) {
		return VK_ERROR_OUT_OF_HOST_MEMORY;
	}
	// Unlike the extension queries, VK_INCOMPLETE is accepted here: the devices that fit are
	// returned with success, and count holds the number actually written.
	ret = vk->vkEnumeratePhysicalDevices(vk->instance, &count, devices);
	if (ret != VK_SUCCESS && ret != VK_INCOMPLETE) {
		vk_print_result(vk, __FILE__, __LINE__, __func__, ret, "vkEnumeratePhysicalDevices");
		free(devices);
		return ret;
	}
	*out_count = count;
	*out_devices = devices;
	return VK_SUCCESS;
}

/*
 *
 * Loader.
 *
 */

PFN_vkGetInstanceProcAddr
vk_loader_get_instance_proc_addr(void)
{
	static PFN_vkGetInstanceProcAddr cached;
	static int tried;
	// The lookup runs once per process, and its result, NULL included, is cached. A failed load is
	// reported once and is not retried on later calls.
	if (__atomic_load_n(&tried, __ATOMIC_ACQUIRE)) {
		return cached;
	}
	PFN_vkGetInstanceProcAddr found = NULL;
	// The loader module is never freed, so the returned pointer stays valid for the life of the
	// process.
	HMODULE vulkan = LoadLibraryA("vulkan-1.dll");
	if (vulkan == NULL) {
		U_LOG_E("The Vulkan loader (vulkan-1.dll) could not be loaded");
	} else {
		found = (PFN_vkGetInstanceProcAddr)(void *)GetProcAddress(vulkan, "vkGetInstanceProcAddr");
		if (found == NULL) {
			U_LOG_E("vulkan-1.dll has no vkGetInstanceProcAddr");
		}
	}
	// cached is written before tried is set with release order. A thread that sees tried with
	// acquire order therefore also sees the pointer.
	cached = found;
	__atomic_store_n(&tried, 1, __ATOMIC_RELEASE);
	return cached;
}

// Vulkan interop: the extension answers, the physical device the runtime
// suggests, and the creation of the application's VkInstance (with the
// queue-lock layer) and VkDevice (with a runtime-owned queue).
#include "oxr_vulkan.h"
#include "vk_loader.h"
#include "oxr_api_funcs.h"
#include "oxr_instance.h"
#include "oxr_objects.h"
#include "oxr_system.h"
#include "oxr_verify.h"

#include "u_debug.h"
#include "u_logging.h"
#include "u_string_list.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Read once from the environment: when true, oxr_vk_filter_device_extensions returns the full
// answer unfiltered, and oxr_vk_create_vulkan_device adds the three Win32 external extensions to
// the required list. The compositor log level below only decides whether the physical-device
// search traces every GPU's UUID and LUID.
DEBUG_GET_ONCE_BOOL_OPTION(require_win32_external, "HVN_VK_REQUIRE_WIN32_EXTERNAL", false)
DEBUG_GET_ONCE_LOG_OPTION(compositor_log, "KVB_COMPOSITOR_LOG", U_LOGGING_WARN)

#define QUEUE_LOCK_LAYER "VK_LAYER_HVN_queue_lock"

static const char *const instance_extensions[] = {
    "VK_KHR_external_fence_capabilities", "VK_KHR_external_memory_capabilities",
    "VK_KHR_external_semaphore_capabilities", "VK_KHR_get_physical_device_properties2",
    "VK_KHR_surface", "VK_KHR_win32_surface",
};

// Always put in the device's extension list, whether or not the physical device reports them; when
// one is missing, vkCreateDevice's own error reaches the application through *vulkanResult.
static const char *const required_device_extensions[] = {
    "VK_KHR_dedicated_allocation", "VK_KHR_external_fence", "VK_KHR_external_memory",
    "VK_KHR_external_semaphore",   "VK_KHR_get_memory_requirements2", "VK_KHR_swapchain",
};

// The three names oxr_vk_filter_device_extensions may drop from the device answer, and the ones
// the HVN_VK_REQUIRE_WIN32_EXTERNAL option turns into required extensions.
static const char *const win32_external_device_extensions[] = {
    "VK_KHR_external_memory_win32",
    "VK_KHR_external_semaphore_win32",
    "VK_KHR_external_fence_win32",
};

// Each one is enabled only when the device's extension enumeration lists it. The Win32 names are
// here as well, so they are enabled whenever present even without the option; append_unique keeps
// them from being listed twice when the option already forced them.
static const char *const optional_device_extensions[] = {
    "VK_KHR_external_memory_win32", "VK_KHR_external_semaphore_win32", "VK_KHR_external_fence_win32",
    "VK_KHR_image_format_list",     "VK_KHR_timeline_semaphore",       "VK_KHR_present_id",
    "VK_KHR_present_wait",          "VK_GOOGLE_display_timing",        "VK_KHR_win32_keyed_mutex",
    // Service mode without shared handles: the client compositor imports
    // the host-memory ring's slots with it (a staging copy otherwise).
    "VK_EXT_external_memory_host",
};

// The same six names as instance_extensions, joined by single spaces; the two must be kept in
// step, since the application enables this answer while the runtime enables the array.
static const char instance_extensions_answer[] =
    "VK_KHR_external_fence_capabilities VK_KHR_external_memory_capabilities VK_KHR_external_semaphore_capabilities "
    "VK_KHR_get_physical_device_properties2 VK_KHR_surface VK_KHR_win32_surface";

// Parsed word by word by oxr_vk_filter_device_extensions, which splits on spaces.
// VK_EXT_external_memory_host is not in it; the filter appends that name separately when the
// device has it.
static const char device_extensions_answer[] =
    "VK_KHR_dedicated_allocation VK_KHR_external_fence VK_KHR_external_memory VK_KHR_external_semaphore "
    "VK_KHR_get_memory_requirements2 VK_KHR_image_format_list VK_KHR_external_memory_win32 VK_KHR_swapchain "
    "VK_KHR_external_semaphore_win32 VK_KHR_external_fence_win32 VK_KHR_timeline_semaphore";


const char *
oxr_vk_instance_extensions(void)
{
	// A static string: the caller must neither free nor modify it.
	return instance_extensions_answer;
}

// Turns a VkResult into its name for log lines; every code not listed, positive ones included,
// prints as "VK_ERROR_UNKNOWN".
static const char *
vk_result_name(VkResult result)
{
	switch (result) {
	case VK_SUCCESS: return "VK_SUCCESS";
	case VK_NOT_READY: return "VK_NOT_READY";
	case VK_TIMEOUT: return "VK_TIMEOUT";
	case VK_INCOMPLETE: return "VK_INCOMPLETE";
	case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
	case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
	case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
	case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
	case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
	case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
	case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
	case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
	case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
	default: return "VK_ERROR_UNKNOWN";
	}
}

// Writes count bytes as "xx " hex groups. The loop stops once fewer than five bytes of room
// remain, so long input is cut short instead of overrunning. Example: a 16-byte UUID takes 48
// characters plus the NUL and fits the 64-byte buffers used below; an 8-byte LUID takes 24.
static void
format_bytes(char *out, size_t out_size, const uint8_t *bytes, size_t count)
{
	size_t pos = 0;
	out[0] = '\0';
	for (size_t i = 0; i < count && pos + 4 < out_size; i++) {
		pos += (size_t)snprintf(out + pos, out_size - pos, "%02x ", bytes[i]);
	}
}

/*
 *
 * Physical device.
 *
 */

XrResult
oxr_vk_get_physical_device(struct oxr_logger *log,
                           struct oxr_instance *inst,
                           struct oxr_system *sys,
                           VkInstance vkInstance,
                           PFN_vkGetInstanceProcAddr getProc,
                           VkPhysicalDevice *vkPhysicalDevice)
{
	// The compositor's info supplies the UUID to search for, so there is nothing to match without
	// it.
	if (sys->xsysc == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, " sys->xsysc == NULL");
	}
	if (getProc == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "The Vulkan loader is not available");
	}
	PFN_vkEnumeratePhysicalDevices enumerate =
	    (PFN_vkEnumeratePhysicalDevices)getProc(vkInstance, "vkEnumeratePhysicalDevices");
	// Tries the KHR entry point first, then the core one; when neither resolves, the search loop
	// below never runs and device 0 is chosen.
	PFN_vkGetPhysicalDeviceProperties2 props2 =
	    (PFN_vkGetPhysicalDeviceProperties2)getProc(vkInstance, "vkGetPhysicalDeviceProperties2KHR");
	if (props2 == NULL) {
		props2 = (PFN_vkGetPhysicalDeviceProperties2)getProc(vkInstance, "vkGetPhysicalDeviceProperties2");
	}
	// A missing vkEnumeratePhysicalDevices is reported with VK_ERROR_INITIALIZATION_FAILED's code,
	// as if the call had returned it.
	if (enumerate == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to vkEnumeratePhysicalDevices returned %u",
		                     (unsigned)VK_ERROR_INITIALIZATION_FAILED);
	}
	uint32_t count = 0;
	VkResult vret = enumerate(vkInstance, &count, NULL);
	if (vret != VK_SUCCESS) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to vkEnumeratePhysicalDevices returned %u",
		                     (unsigned)vret);
	}
	// Guarantees at least one device, which the fallback to index 0 relies on.
	if (count == 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
		                     "Call to vkEnumeratePhysicalDevices returned zero VkPhysicalDevices");
	}
	VkPhysicalDevice *devices = (VkPhysicalDevice *)calloc(count, sizeof(*devices));
	if (devices == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Out of memory");
	}
	// VK_INCOMPLETE is accepted; count then holds the number of handles actually written, so the
	// loop reads only filled entries.
	vret = enumerate(vkInstance, &count, devices);
	if (vret != VK_SUCCESS && vret != VK_INCOMPLETE) {
		free(devices);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to vkEnumeratePhysicalDevices returned %u",
		                     (unsigned)vret);
	}

	const bool trace = debug_get_log_option_compositor_log() <= U_LOGGING_DEBUG;
	const uint8_t *wanted = sys->xsysc->info.client_vk_device_uuid;
	char text[64];
	int chosen = -1;
	// After a match the loop keeps going only to trace the remaining GPUs. The chosen < 0 test
	// keeps the first match when two devices share the wanted UUID.
	for (uint32_t i = 0; i < count && props2 != NULL; i++) {
		VkPhysicalDeviceIDProperties id = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
		VkPhysicalDeviceProperties2 p = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, .pNext = &id};
		props2(devices[i], &p);
		if (trace) {
			format_bytes(text, sizeof(text), id.deviceUUID, VK_UUID_SIZE);
			U_LOG_D("GPU: #%d, uuid: %s", (int)i, text);
			if (id.deviceLUIDValid) {
				format_bytes(text, sizeof(text), id.deviceLUID, VK_LUID_SIZE);
				U_LOG_D("  LUID: %s", text);
			}
		}
		// Compares all VK_UUID_SIZE bytes of the device UUID with the one the compositor reported
		// for the client.
		if (chosen < 0 && memcmp(id.deviceUUID, wanted, VK_UUID_SIZE) == 0) {
			chosen = (int)i;
			format_bytes(text, sizeof(text), id.deviceUUID, VK_UUID_SIZE);
			U_LOG_D("Using GPU #%d with uuid %s suggested by runtime", chosen, text);
		}
	}
	// Device 0 exists because count is at least one.
	if (chosen < 0) {
		format_bytes(text, sizeof(text), wanted, VK_UUID_SIZE);
		oxr_log_warn(log, "Did not find runtime suggested GPU, fall back to GPU 0\n\tuuid: %s", text);
		chosen = 0;
	}

	// The handle is copied out before the array is freed. Physical-device handles belong to the
	// VkInstance, not to this array.
	VkPhysicalDevice device = devices[chosen];
	free(devices);
	// oxr_vk_create_vulkan_device resolves its Vulkan entry points with this instance, so it is
	// recorded here only under XR_KHR_vulkan_enable2.
	if (inst->extensions.KHR_vulkan_enable2) {
		sys->vulkan_enable2_instance = vkInstance;
	}
	// Device, instance and proc-address function are kept so that device_extensions() can query
	// this device later. Because of this, oxr_vk_filter_device_extensions can filter only after
	// this call has run.
	sys->suggested_vulkan_physical_device = device;
	sys->vk_query_instance = vkInstance;
	sys->vk_get_instance_proc_addr = getProc;
	U_LOG_D("Suggesting vulkan physical device %p", (void *)device);
	*vkPhysicalDevice = device;
	return XR_SUCCESS;
}

/*
 *
 * Extension answers.
 *
 */

static bool
list_has(const VkExtensionProperties *props, uint32_t count, const char *name)
{
	// A linear scan with an exact, case-sensitive name match.
	for (uint32_t i = 0; i < count; i++) {
		if (strcmp(props[i].extensionName, name) == 0) {
			return true;
		}
	}
	return false;
}

// The word is a length-bounded slice of the answer and is not NUL-terminated. Comparing lengths
// first stops a prefix from matching: "VK_KHR_external_memory" does not count as
// "VK_KHR_external_memory_win32".
static bool
is_win32_external(const char *word, size_t len)
{
	for (size_t i = 0; i < KVB_ARRAY_SIZE(win32_external_device_extensions); i++) {
		const char *name = win32_external_device_extensions[i];
		if (strlen(name) == len && strncmp(name, word, len) == 0) {
			return true;
		}
	}
	return false;
}

// The device's extensions, or null (count 0) when they cannot be read.
static VkExtensionProperties *
device_extensions(struct oxr_system *sys, uint32_t *out_count)
{
	*out_count = 0;
	// Stays null until oxr_vk_get_physical_device has recorded the loader's proc-address function.
	if (sys->vk_get_instance_proc_addr == NULL) {
		return NULL;
	}
	PFN_vkEnumerateDeviceExtensionProperties enumerate = (PFN_vkEnumerateDeviceExtensionProperties)
	    sys->vk_get_instance_proc_addr(sys->vk_query_instance, "vkEnumerateDeviceExtensionProperties");
	if (enumerate == NULL) {
		return NULL;
	}
	uint32_t count = 0;
	// A count of zero also returns null, so the caller treats a device with no extensions the same
	// as one that cannot be read, and keeps the unfiltered answer.
	if (enumerate(sys->suggested_vulkan_physical_device, NULL, &count, NULL) != VK_SUCCESS || count == 0) {
		return NULL;
	}
	VkExtensionProperties *props = (VkExtensionProperties *)calloc(count, sizeof(*props));
	if (props == NULL) {
		return NULL;
	}
	// VK_INCOMPLETE keeps the entries written so far, and count then holds their number.
	VkResult vret = enumerate(sys->suggested_vulkan_physical_device, NULL, &count, props);
	if (vret != VK_SUCCESS && vret != VK_INCOMPLETE) {
		free(props);
		return NULL;
	}
	*out_count = count;
	return props;
}

void
oxr_vk_filter_device_extensions(struct oxr_system *sys, char *out, size_t out_size)
{
	// The full answer is written first, so every early return below leaves it unfiltered.
	snprintf(out, out_size, "%s", device_extensions_answer);
	// The option makes the Win32 extensions required at device creation, so none of them may leave
	// the answer.
	if (debug_get_bool_option_require_win32_external()) {
		return;
	}
	if (sys->suggested_vulkan_physical_device == VK_NULL_HANDLE) {
		U_LOG_W("xrGetVulkanDeviceExtensionsKHR called before xrGetVulkanGraphicsDeviceKHR - cannot filter the "
		        "optional Win32 external memory/semaphore/fence extensions (#1539/#1576)");
		return;
	}
	uint32_t count = 0;
	VkExtensionProperties *props = device_extensions(sys, &count);
	if (props == NULL) {
		return;
	}

	// Rebuilds the answer in place from device_extensions_answer, which stays intact as the
	// source.
	size_t pos = 0;
	bool dropped = false;
	out[0] = '\0';
	const char *p = device_extensions_answer;
	while (*p != '\0') {
		// The last word has no trailing space, so its length comes from strlen.
		const char *end = strchr(p, ' ');
		size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
		// A NUL-terminated copy of the word, which list_has needs for strcmp; extension names fit
		// in VK_MAX_EXTENSION_NAME_SIZE.
		char word[VK_MAX_EXTENSION_NAME_SIZE];
		snprintf(word, sizeof(word), "%.*s", (int)len, p);
		// Only the three Win32 names can be dropped. Every other word stays in the answer even
		// when the device lacks it.
		if (is_win32_external(p, len) && !list_has(props, count, word)) {
			dropped = true;
		} else if (pos + len + 2 < out_size) {
			pos += (size_t)snprintf(out + pos, out_size - pos, "%s%s", pos == 0 ? "" : " ", word);
		}
		// Skips the word and any run of spaces after it, so doubled spaces in the source do not
		// produce empty words.
		p += len;
		while (*p == ' ') {
			p++;
		}
	}
	// Offered beside the answer's list when the device has it: the client
	// compositor's host-memory frames import their ring slots with it.
	if (list_has(props, count, "VK_EXT_external_memory_host") && pos + 29 < out_size) {
		// 29 covers the 27-character name plus its separating space and the NUL.
		pos += (size_t)snprintf(out + pos, out_size - pos, "%sVK_EXT_external_memory_host", pos == 0 ? "" : " ");
	}
	free(props);
	// The warning carries the final answer, so the log shows exactly what the application
	// received.
	if (dropped) {
		U_LOG_W("Win32 external memory/semaphore/fence not reported by the suggested physical device - dropped from "
		        "xrGetVulkanDeviceExtensionsKHR (#1539/#1576). Answer: %s",
		        out);
	}
}

/*
 *
 * VkInstance creation.
 *
 */

static bool
queue_mode_stops_layer(void)
{
	// "off" or "queue" in HVN_VK_QUEUE_MODE stops the queue-lock layer from being added; an unset
	// variable or any other value lets it be added.
	const char *mode = getenv("HVN_VK_QUEUE_MODE");
	return mode != NULL && (strcmp(mode, "off") == 0 || strcmp(mode, "queue") == 0);
}

XrResult
oxr_vk_create_vulkan_instance(struct oxr_logger *log,
                              struct oxr_system *sys,
                              const XrVulkanInstanceCreateInfoKHR *createInfo,
                              VkInstance *vulkanInstance,
                              VkResult *vulkanResult)
{
	// vkCreateInstance comes from the application's loader, so the instance belongs to the
	// application's Vulkan.
	PFN_vkGetInstanceProcAddr app_gipa = createInfo->pfnGetInstanceProcAddr;
	// When it does not resolve, the XR call still succeeds and the failure goes only to
	// *vulkanResult; *vulkanInstance is left untouched.
	PFN_vkCreateInstance create = (PFN_vkCreateInstance)app_gipa(VK_NULL_HANDLE, "vkCreateInstance");
	if (create == NULL) {
		*vulkanResult = VK_ERROR_INITIALIZATION_FAILED;
		return XR_SUCCESS;
	}

	// Instance extensions are counted through the runtime's own loader, not the application's.
	PFN_vkGetInstanceProcAddr own_gipa = vk_loader_get_instance_proc_addr();
	PFN_vkEnumerateInstanceExtensionProperties enumerate =
	    own_gipa != NULL
	        ? (PFN_vkEnumerateInstanceExtensionProperties)own_gipa(VK_NULL_HANDLE,
	                                                               "vkEnumerateInstanceExtensionProperties")
	        : NULL;
	if (enumerate == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to get EnumerateInstanceExtensionProperties fp");
	}
	uint32_t count = 0;
	// VK_INCOMPLETE counts as a failure here, unlike in the device enumerations.
	VkResult vret = enumerate(NULL, &count, NULL);
	if (vret != VK_SUCCESS) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to enumerate instance extension properties count (%d)",
		                     (int)vret);
	}
	// Allocates at least one element so that a zero count never reaches calloc.
	VkExtensionProperties *props = (VkExtensionProperties *)calloc(count > 0 ? count : 1, sizeof(*props));
	if (props == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Out of memory");
	}
	vret = enumerate(NULL, &count, props);
	if (vret != VK_SUCCESS) {
		free(props);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to enumerate instance extension properties (%d)",
		                     (int)vret);
	}
	// VK_EXT_debug_utils is added only when the loader reports it; otherwise it could fail
	// instance creation.
	bool loader_has_debug_utils = list_has(props, count, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
	free(props);

	const VkInstanceCreateInfo *app_info = createInfo->vulkanCreateInfo;
	// Runtime names come first, then debug utils, then the application's names. Duplicates are
	// dropped, so the application can also ask for the same extensions.
	struct u_string_list *extensions =
	    u_string_list_create_from_array(instance_extensions, (uint32_t)KVB_ARRAY_SIZE(instance_extensions));
	if (extensions == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Out of memory");
	}
	if (loader_has_debug_utils) {
		u_string_list_append_unique(extensions, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
	}
	for (uint32_t i = 0; i < app_info->enabledExtensionCount; i++) {
		u_string_list_append_unique(extensions, app_info->ppEnabledExtensionNames[i]);
	}

	// A shallow copy keeps the application's pNext chain and application info. The string list's
	// data has to outlive every create call below, so the list is destroyed only at the end.
	VkInstanceCreateInfo info = *app_info;
	info.enabledExtensionCount = u_string_list_get_size(extensions);
	info.ppEnabledExtensionNames = u_string_list_get_data(extensions);

	// When the application already enables the layer, it is not added a second time.
	bool app_has_layer = false;
	for (uint32_t i = 0; i < app_info->enabledLayerCount; i++) {
		if (strcmp(app_info->ppEnabledLayerNames[i], QUEUE_LOCK_LAYER) == 0) {
			app_has_layer = true;
		}
	}

	if (queue_mode_stops_layer() || app_has_layer) {
		vret = create(&info, createInfo->vulkanAllocator, vulkanInstance);
	} else {
		// The application's layers keep their order, and the queue-lock layer goes last.
		uint32_t layer_count = app_info->enabledLayerCount + 1;
		const char **layers = (const char **)calloc(layer_count, sizeof(*layers));
		if (layers == NULL) {
			u_string_list_destroy(&extensions);
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Out of memory");
		}
		for (uint32_t i = 0; i < app_info->enabledLayerCount; i++) {
			layers[i] = app_info->ppEnabledLayerNames[i];
		}
		layers[app_info->enabledLayerCount] = QUEUE_LOCK_LAYER;
		info.enabledLayerCount = layer_count;
		info.ppEnabledLayerNames = layers;
		VkResult first = create(&info, createInfo->vulkanAllocator, vulkanInstance);
		// vkCreateInstance reads the layer names only during the call, so the array can be freed
		// straight after.
		free(layers);
		vret = first;
		if (first != VK_SUCCESS) {
			if (first == VK_ERROR_LAYER_NOT_PRESENT) {
				U_LOG_W("#902: VK_LAYER_HVN_queue_lock not found by the Vulkan loader \xe2\x80\x94 retrying without it "
				        "(shared-queue late-weave repaint unavailable; check the layer manifest / VK_LAYER_PATH)");
			} else {
				U_LOG_W("#902: vkCreateInstance failed with %s while VK_LAYER_HVN_queue_lock was injected \xe2\x80\x94 "
				        "retrying without it (the layer is an optimization, never a break; shared-queue late-weave "
				        "repaint unavailable)",
				        vk_result_name(first));
			}
			*vulkanInstance = VK_NULL_HANDLE;
			// The retry restores only the application's layers; the runtime's extensions stay
			// enabled.
			info.enabledLayerCount = app_info->enabledLayerCount;
			info.ppEnabledLayerNames = app_info->ppEnabledLayerNames;
			vret = create(&info, createInfo->vulkanAllocator, vulkanInstance);
			if (vret != VK_SUCCESS) {
				U_LOG_W("#902: the retry without VK_LAYER_HVN_queue_lock also failed (%s; the first, injected attempt "
				        "returned %s) \xe2\x80\x94 reporting the retry's result to the app",
				        vk_result_name(vret), vk_result_name(first));
			}
		}
	}
	*vulkanResult = vret;

	struct oxr_sink_logger slog = {0};
	oxr_sink_log_append(&slog, "Creation of VkInstance:");
	oxr_sink_log_append(&slog, "\n\tresult: %s", vk_result_name(vret));
	oxr_sink_log_append(&slog, "\n\tvulkanInstance: 0x%llx", (unsigned long long)(uintptr_t)*vulkanInstance);
	oxr_sink_log_append(&slog, "\n\textensions:");
	for (uint32_t i = 0; i < info.enabledExtensionCount; i++) {
		oxr_sink_log_append(&slog, "\n\t\t%s", info.ppEnabledExtensionNames[i]);
	}
	oxr_log_sink(log, &slog);

	// vk_debug_utils_enabled is written only when an instance was created; a failed attempt leaves
	// it as it was.
	if (vret == VK_SUCCESS) {
		sys->vk_debug_utils_enabled = loader_has_debug_utils;
	}
	u_string_list_destroy(&extensions);
	// Once vkCreateInstance has been reached, the XR result is always success, and Vulkan's
	// outcome is only in *vulkanResult.
	return XR_SUCCESS;
}

/*
 *
 * VkDevice creation.
 *
 */

static const void *
find_in_vk_chain(const void *next, VkStructureType type)
{
	// Walks the pNext chain and returns the first structure of the given type; a null chain gives
	// null.
	for (const VkBaseInStructure *s = (const VkBaseInStructure *)next; s != NULL; s = s->pNext) {
		if (s->sType == type) {
			return s;
		}
	}
	return NULL;
}

XrResult
oxr_vk_create_vulkan_device(struct oxr_logger *log,
                            struct oxr_system *sys,
                            const XrVulkanDeviceCreateInfoKHR *createInfo,
                            VkDevice *vulkanDevice,
                            VkResult *vulkanResult)
{
	PFN_vkGetInstanceProcAddr gipa = createInfo->pfnGetInstanceProcAddr;
	// This is the instance oxr_vk_get_physical_device recorded under XR_KHR_vulkan_enable2, and
	// every entry point below is resolved through it.
	VkInstance vk_instance = sys->vulkan_enable2_instance;
	VkPhysicalDevice physical = createInfo->vulkanPhysicalDevice;
	const VkDeviceCreateInfo *app_info = createInfo->vulkanCreateInfo;

	// As with the instance, an unresolved vkCreateDevice is reported only through *vulkanResult,
	// while the XR call succeeds.
	PFN_vkCreateDevice create = (PFN_vkCreateDevice)gipa(vk_instance, "vkCreateDevice");
	if (create == NULL) {
		*vulkanResult = VK_ERROR_INITIALIZATION_FAILED;
		return XR_SUCCESS;
	}

	// The list is built from required names, then names forced by the option, then the
	// application's names, with duplicates removed.
	struct u_string_list *extensions = u_string_list_create_from_array(
	    required_device_extensions, (uint32_t)KVB_ARRAY_SIZE(required_device_extensions));
	if (extensions == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Out of memory");
	}
	if (debug_get_bool_option_require_win32_external()) {
		for (size_t i = 0; i < KVB_ARRAY_SIZE(win32_external_device_extensions); i++) {
			u_string_list_append_unique(extensions, win32_external_device_extensions[i]);
		}
		U_LOG_I("HVN_VK_REQUIRE_WIN32_EXTERNAL=1: Win32 external memory/semaphore/fence forced REQUIRED");
	}
	for (uint32_t i = 0; i < app_info->enabledExtensionCount; i++) {
		u_string_list_append_unique(extensions, app_info->ppEnabledExtensionNames[i]);
	}

	// Every buffer starts out null so that the out label can free all of them on any path,
	// including early failures.
	XrResult ret = XR_SUCCESS;
	VkExtensionProperties *props = NULL;
	VkQueueFamilyProperties *families = NULL;
	VkDeviceQueueCreateInfo *queues = NULL;
	float *priorities = NULL;

	PFN_vkEnumerateDeviceExtensionProperties enumerate =
	    (PFN_vkEnumerateDeviceExtensionProperties)gipa(vk_instance, "vkEnumerateDeviceExtensionProperties");
	if (enumerate == NULL) {
		ret = oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to get vkEnumerateDeviceExtensionProperties fp");
		goto out;
	}
	uint32_t ext_count = 0;
	VkResult vret = enumerate(physical, NULL, &ext_count, NULL);
	if (vret != VK_SUCCESS) {
		ret = oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to enumerate device extension properties count (%d)",
		                    (int)vret);
		goto out;
	}
	props = (VkExtensionProperties *)calloc(ext_count > 0 ? ext_count : 1, sizeof(*props));
	if (props == NULL) {
		ret = oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Out of memory");
		goto out;
	}
	vret = enumerate(physical, NULL, &ext_count, props);
	if (vret != VK_SUCCESS) {
		ret = oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to enumerate device extension properties (%d)",
		                    (int)vret);
		goto out;
	}
	// The device's extension listing decides which optional names get enabled.
	for (size_t i = 0; i < KVB_ARRAY_SIZE(optional_device_extensions); i++) {
		if (list_has(props, ext_count, optional_device_extensions[i])) {
			u_string_list_append_unique(extensions, optional_device_extensions[i]);
		}
	}
	// These flags are copied into sys only after the device has been created.
	const bool has_image_format_list = list_has(props, ext_count, "VK_KHR_image_format_list");
	const bool has_keyed_mutex = list_has(props, ext_count, "VK_KHR_win32_keyed_mutex");
	const bool has_present_id = list_has(props, ext_count, "VK_KHR_present_id");
	const bool has_present_wait = list_has(props, ext_count, "VK_KHR_present_wait");
	// Checked against the final list, so it is true whether the timeline extension came from the
	// device listing or from the application.
	const bool timeline_listed = u_string_list_contains(extensions, "VK_KHR_timeline_semaphore");

	PFN_vkGetPhysicalDeviceFeatures2 features2 =
	    (PFN_vkGetPhysicalDeviceFeatures2)gipa(vk_instance, "vkGetPhysicalDeviceFeatures2KHR");
	if (features2 == NULL) {
		features2 = (PFN_vkGetPhysicalDeviceFeatures2)gipa(vk_instance, "vkGetPhysicalDeviceFeatures2");
	}
	if (features2 == NULL) {
		ret = oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to get vkGetPhysicalDeviceFeatures2 fp");
		goto out;
	}
	// The query chain is built by putting each structure in front of the last. Present id and
	// present wait are queried only when the device has both extensions.
	VkPhysicalDeviceTimelineSemaphoreFeatures timeline_query = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES};
	VkPhysicalDevicePresentIdFeaturesKHR present_id_query = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR};
	VkPhysicalDevicePresentWaitFeaturesKHR present_wait_query = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR};
	VkPhysicalDeviceFeatures2 query = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
	if (timeline_listed) {
		timeline_query.pNext = query.pNext;
		query.pNext = &timeline_query;
	}
	if (has_present_id && has_present_wait) {
		present_id_query.pNext = query.pNext;
		query.pNext = &present_id_query;
		present_wait_query.pNext = query.pNext;
		query.pNext = &present_wait_query;
	}
	// Fills the feature flags of every structure linked into the chain.
	features2(physical, &query);

	// The runtime-owned queue: one more queue in the first graphics family
	// the application asks for, when that family has room.
	sys->vk_runtime_queue_family = -1;
	// -1 means no runtime-owned queue; both values are reset before each attempt.
	sys->vk_runtime_queue_index = -1;
	VkDeviceCreateInfo info = *app_info;
	if (app_info->queueCreateInfoCount > 0) {
		PFN_vkGetPhysicalDeviceQueueFamilyProperties family_props =
		    (PFN_vkGetPhysicalDeviceQueueFamilyProperties)gipa(vk_instance,
		                                                       "vkGetPhysicalDeviceQueueFamilyProperties");
		// family_count stays 0 when the entry point is missing or allocation fails; the bounds
		// test below then skips every request, and no runtime queue is requested.
		uint32_t family_count = 0;
		if (family_props != NULL) {
			family_props(physical, &family_count, NULL);
			families = (VkQueueFamilyProperties *)calloc(family_count > 0 ? family_count : 1, sizeof(*families));
			if (families != NULL) {
				family_props(physical, &family_count, families);
			} else {
				family_count = 0;
			}
		}
		// Only the first graphics request counts. The loop breaks after a success and also after a
		// full family, so later requests are never tried.
		for (uint32_t r = 0; r < app_info->queueCreateInfoCount; r++) {
			const VkDeviceQueueCreateInfo *request = &app_info->pQueueCreateInfos[r];
			uint32_t family = request->queueFamilyIndex;
			// The bounds test runs before families is indexed.
			if (family >= family_count || (families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) {
				continue;
			}
			// Example: a family with 2 queues and an application request for 1 gives 1 + 1 ≤ 2, so
			// the extra queue is added; a request for 2 needs 3 and hits the full-family branch.
			uint32_t available = families[family].queueCount;
			if (available < request->queueCount + 1) {
				U_LOG_W("#868: graphics family %u is saturated (%u/%u) \xe2\x80\x94 no runtime-owned queue, VK repaint "
				        "stays disabled",
				        family, request->queueCount, available);
				break;
			}
			// All of the application's queue create infos are copied so that only entry r changes;
			// the application's own array is never written.
			queues = (VkDeviceQueueCreateInfo *)calloc(app_info->queueCreateInfoCount, sizeof(*queues));
			priorities = (float *)calloc(request->queueCount + 1, sizeof(*priorities));
			if (queues == NULL || priorities == NULL) {
				ret = oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Out of memory");
				goto out;
			}
			memcpy(queues, app_info->pQueueCreateInfos, sizeof(*queues) * app_info->queueCreateInfoCount);
			for (uint32_t q = 0; q < request->queueCount; q++) {
				// When the application gives no priorities, each of its queues gets 1.0.
				priorities[q] = request->pQueuePriorities != NULL ? request->pQueuePriorities[q] : 1.0f;
			}
			// The runtime queue sits just past the application's queues, with priority 0.5.
			priorities[request->queueCount] = 0.5f;
			queues[r].queueCount = request->queueCount + 1;
			queues[r].pQueuePriorities = priorities;
			info.pQueueCreateInfos = queues;
			sys->vk_runtime_queue_family = (int32_t)family;
			// Example: when the application asks for 1 queue, the runtime queue is index 1 of that
			// family.
			sys->vk_runtime_queue_index = (int32_t)request->queueCount;
			U_LOG_I("#868: requesting a runtime-owned queue (family %u index %u) so the weave can run off the app's "
			        "frame thread",
			        family, request->queueCount);
			break;
		}
	}

	// Timeline semaphores and present id / wait, as far as the application's
	// own chain leaves them open.
	VkPhysicalDeviceTimelineSemaphoreFeatures timeline_enable = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES, .timelineSemaphore = VK_TRUE};
	VkPhysicalDevicePresentIdFeaturesKHR present_id_enable = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR, .presentId = VK_TRUE};
	VkPhysicalDevicePresentWaitFeaturesKHR present_wait_enable = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR, .presentWait = VK_TRUE};
	bool timeline = false;
	// Enabled only when the extension is in the list and the device reports the feature.
	if (timeline_listed && timeline_query.timelineSemaphore) {
		const VkPhysicalDeviceTimelineSemaphoreFeatures *app_timeline =
		    find_in_vk_chain(app_info->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES);
		// An application structure that turns the feature off is respected, so timeline stays
		// false.
		if (app_timeline != NULL && !app_timeline->timelineSemaphore) {
			U_LOG_W("Timeline semaphores are explicitly disabled by application");
		} else if (app_timeline != NULL) {
			timeline = true;
		} else {
			// Put in front of the chain, which starts as the application's own, so the
			// application's structures remain reachable.
			timeline_enable.pNext = (void *)info.pNext;
			info.pNext = &timeline_enable;
			timeline = true;
		}
	}
	bool present_pacing = has_present_id && has_present_wait && present_id_query.presentId &&
	                      present_wait_query.presentWait;
	if (present_pacing) {
		// Each structure is added only when the application's chain lacks it; if the application
		// supplied it, the application's own value stands.
		if (find_in_vk_chain(app_info->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR) == NULL) {
			present_id_enable.pNext = (void *)info.pNext;
			info.pNext = &present_id_enable;
		}
		if (find_in_vk_chain(app_info->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR) == NULL) {
			present_wait_enable.pNext = (void *)info.pNext;
			info.pNext = &present_wait_enable;
		}
	}

	// The list's data has to stay alive until vkCreateDevice returns, and it is destroyed only at
	// out.
	info.enabledExtensionCount = u_string_list_get_size(extensions);
	info.ppEnabledExtensionNames = u_string_list_get_data(extensions);
	vret = create(physical, &info, createInfo->vulkanAllocator, vulkanDevice);
	*vulkanResult = vret;
	// Clears the runtime-queue indices when no device was created, so no queue is looked up on a
	// device that does not exist.
	if (vret != VK_SUCCESS) {
		sys->vk_runtime_queue_family = -1;
		sys->vk_runtime_queue_index = -1;
	}

	struct oxr_sink_logger slog = {0};
	oxr_sink_log_append(&slog, "Creation of VkDevice:");
	oxr_sink_log_append(&slog, "\n\tresult: %s", vk_result_name(vret));
	oxr_sink_log_append(&slog, "\n\tvulkanDevice: 0x%llx", (unsigned long long)(uintptr_t)*vulkanDevice);
	oxr_sink_log_append(&slog, "\n\tvulkanInstance: 0x%llx", (unsigned long long)(uintptr_t)vk_instance);
	oxr_sink_log_append(&slog, "\n\ttimelineSemaphore: %s", timeline ? "true" : "false");
	oxr_sink_log_append(&slog, "\n\tpresentId/presentWait: %s (late-weave pacing)", present_pacing ? "true" : "false");
	oxr_sink_log_append(&slog, "\n\textensions:");
	for (uint32_t i = 0; i < info.enabledExtensionCount; i++) {
		oxr_sink_log_append(&slog, "\n\t\t%s", info.ppEnabledExtensionNames[i]);
	}
	oxr_log_sink(log, &slog);

	// The sys feature flags are updated only on success; a failed creation leaves the earlier
	// values.
	if (vret == VK_SUCCESS) {
		sys->vk_timeline_semaphore_enabled = timeline;
		U_LOG_D("timeline semaphores enabled: %d", (int)timeline);
		sys->vk_image_format_list_enabled = has_image_format_list;
		sys->vk_keyed_mutex_enabled = has_keyed_mutex;
	}

// Reached on both success and error. ret is still XR_SUCCESS unless an error path set it, and the
// frees cover whatever was allocated before any goto.
out:
	free(props);
	free(families);
	free(queues);
	free(priorities);
	u_string_list_destroy(&extensions);
	return ret;
}

// The runtime's own Vulkan device: instance extensions, physical-device
// choice, device extensions, feature filtering and device creation.
#include "vk_helpers.h"

#include "u_debug.h"
#include "u_string_list.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

/*
 *
 * Instance extensions.
 *
 */

static bool
props_contain(const VkExtensionProperties *props, uint32_t count, const char *name)
{
	// Linear scan comparing each name exactly; a count of zero always yields false.
	for (uint32_t i = 0; i < count; i++) {
		if (strcmp(props[i].extensionName, name) == 0) {
			return true;
		}
	}
	return false;
}

// Lists may be null: no extensions.
static struct u_string_list *
copy_or_empty(const struct u_string_list *list)
{
	// Callers treat a NULL result from either branch as allocation failure.
	return list != NULL ? u_string_list_copy(list) : u_string_list_create();
}

// Starts from a copy of the required list, then appends each optional extension that the loader
// reports as supported. The result is owned by the caller. NULL is returned if enumeration or the
// copy fails, and the property array is freed on every path.
struct u_string_list *
vk_build_instance_extensions(struct vk_bundle *vk,
                             struct u_string_list *required_instance_ext_list,
                             struct u_string_list *optional_instance_ext_list)
{
	uint32_t count = 0;
	VkExtensionProperties *props = NULL;
	// The enumeration helper allocates the property array, and this function must free it before
	// returning.
	if (vk_enumerate_instance_extensions_properties(vk, NULL, &count, &props) != VK_SUCCESS) {
		return NULL;
	}
	struct u_string_list *list = copy_or_empty(required_instance_ext_list);
	if (list == NULL) {
		free(props);
		return NULL;
	}
	const uint32_t optional_count = u_string_list_get_size(optional_instance_ext_list);
	const char *const *optional = u_string_list_get_data(optional_instance_ext_list);
	for (uint32_t i = 0; i < optional_count; i++) {
		const char *ext = optional[i];
		// The display surface counter extension is only requested when the required list enables
		// KHR display, since it builds on that extension. With a NULL required list it is always
		// skipped.
		if (strcmp(ext, VK_EXT_DISPLAY_SURFACE_COUNTER_EXTENSION_NAME) == 0) {
			if (required_instance_ext_list == NULL ||
			    !u_string_list_contains(required_instance_ext_list, VK_KHR_DISPLAY_EXTENSION_NAME)) {
				VK_DEBUG(vk, "Skipping optional instance extension %s because %s is not enabled", ext,
				         VK_KHR_DISPLAY_EXTENSION_NAME);
				continue;
			}
			VK_DEBUG(vk, "Not skipping optional instance extension %s because %s is enabled", ext,
			         VK_KHR_DISPLAY_EXTENSION_NAME);
		}
		// An optional extension that the loader does not expose is dropped silently, apart from
		// the debug log, rather than failing instance creation.
		if (!props_contain(props, count, ext)) {
			VK_DEBUG(vk, "Optional instance extension %s not enabled, unsupported", ext);
			continue;
		}
		// append_unique returns 1 only for a newly added name. Any other result means the name was
		// already present, for example an optional extension also listed as required, so it is not
		// enabled twice.
		if (u_string_list_append_unique(list, ext) == 1) {
			VK_DEBUG(vk, "Using optional instance ext %s", ext);
		} else {
			VK_WARN(vk, "Duplicate instance extension %s not added twice", ext);
		}
	}
	free(props);
	return list;
}

// Checks every required instance extension against the loader's list rather than stopping at the
// first gap, so a single error can name them all. It returns VK_ERROR_EXTENSION_NOT_PRESENT if any
// is missing.
VkResult
vk_check_required_instance_extensions(struct vk_bundle *vk, struct u_string_list *required_instance_ext_list)
{
	uint32_t count = 0;
	VkExtensionProperties *props = NULL;
	VkResult ret = vk_enumerate_instance_extensions_properties(vk, NULL, &count, &props);
	if (ret != VK_SUCCESS) {
		return ret;
	}
	// Fixed buffer that collects the missing names for the error message; it starts as an empty
	// string so the log is well formed even if no name fits.
	char missing[1024] = "";
	size_t used = 0;
	bool any_missing = false;
	const uint32_t n = u_string_list_get_size(required_instance_ext_list);
	const char *const *names = u_string_list_get_data(required_instance_ext_list);
	for (uint32_t i = 0; i < n; i++) {
		if (props_contain(props, count, names[i])) {
			continue;
		}
		any_missing = true;
		// Each missing name is written as a newline and tab plus the name. Two missing names A and
		// B give "\n\tA\n\tB", which logs one name per line.
		int w = snprintf(missing + used, sizeof(missing) - used, "\n\t%s", names[i]);
		// The offset only advances when the whole entry fit. Names past the 1024-byte buffer can
		// drop out of the message, but any_missing still makes the call fail.
		if (w > 0 && used + (size_t)w < sizeof(missing)) {
			used += (size_t)w;
		}
	}
	free(props);
	if (any_missing) {
		VK_ERROR(vk, "Missing required instance extensions:%s", missing);
		return VK_ERROR_EXTENSION_NOT_PRESENT;
	}
	return VK_SUCCESS;
}

// The flags mirror the list passed in, which should be the enabled list and not merely the
// supported one. Later steps such as the display-control check in build_device_extensions read
// these flags.
void
vk_fill_in_has_instance_extensions(struct vk_bundle *vk, struct u_string_list *ext_list)
{
	vk->has_KHR_external_memory_capabilities =
	    u_string_list_contains(ext_list, "VK_KHR_external_memory_capabilities");
	vk->has_KHR_portability_enumeration = u_string_list_contains(ext_list, "VK_KHR_portability_enumeration");
	vk->has_EXT_display_surface_counter = u_string_list_contains(ext_list, "VK_EXT_display_surface_counter");
	vk->has_EXT_swapchain_colorspace = u_string_list_contains(ext_list, "VK_EXT_swapchain_colorspace");
	vk->has_EXT_debug_utils = u_string_list_contains(ext_list, "VK_EXT_debug_utils");
}

/*
 *
 * Physical device choice.
 *
 */

int
vk_physical_device_type_rank(VkPhysicalDeviceType type)
{
	// A higher rank is preferred: discrete 4, integrated 3, virtual 2, CPU 1, and any other type
	// 0.
	switch (type) {
	case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
	case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
	case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
	case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
	default: return 0;
	}
}

// Returns the index of the highest-ranked device, or -1 for count zero. The strict comparison
// keeps the earliest device on ties. For example, types [integrated, discrete, discrete] give
// ranks 3, 4, 4, so index 1 is chosen.
int
vk_rank_physical_devices(const struct vk_physical_device_summary *devices, uint32_t count)
{
	int best = -1;
	int best_rank = -1;
	for (uint32_t i = 0; i < count; i++) {
		int rank = vk_physical_device_type_rank(devices[i].type);
		if (rank > best_rank) {
			best_rank = rank;
			best = (int)i;
		}
	}
	return best;
}

int
vk_pick_physical_device(struct vk_bundle *vk, const struct vk_physical_device_summary *devices, uint32_t count)
{
	// The type-priority pick is computed first so it can serve as the fallback and be reported in
	// the warnings.
	int index = vk_rank_physical_devices(devices, count);
	// A render adapter LUID of zero means none was resolved, so plain type ranking decides.
	if (vk->render_adapter_luid == 0) {
		return index;
	}
	int match = -1;
	for (uint32_t i = 0; i < count; i++) {
		// A device LUID of zero means its LUID was unreadable or invalid, so such a device never
		// matches.
		if (devices[i].luid != 0 && devices[i].luid == vk->render_adapter_luid) {
			match = (int)i;
			break;
		}
	}
	// A match overrides the ranking. When the match is already the ranked pick, it is returned
	// silently through the final return.
	if (match >= 0 && match != index) {
		VK_WARN(vk, "ADR-037 render adapter: selecting device %d (%s) over the device-type-priority pick %u", match,
		        devices[match].name, (unsigned)index);
		return match;
	}
	// No device sits on the requested adapter, so the ranked pick is kept and a warning is logged.
	if (match < 0) {
		VK_WARN(vk, "ADR-037 render adapter: no Vulkan device on the resolved render adapter — keeping the "
		            "device-type-priority pick %u",
		        (unsigned)index);
	}
	return index;
}

// Returns the first device of the given type in enumeration order, or -1 if none has it.
static int
first_of_type(const struct vk_physical_device_summary *devices, uint32_t count, VkPhysicalDeviceType type)
{
	for (uint32_t i = 0; i < count; i++) {
		if (devices[i].type == type) {
			return (int)i;
		}
	}
	return -1;
}

// Turns the HVN_VK_FORCE_GPU value into a device index, where -1 means no override and normal
// selection applies. It accepts "scanout", the type words igpu/integrated and dgpu/discrete, or a
// decimal index. Every failure logs a warning and falls back to -1 rather than erroring.
int
vk_forced_gpu_index_from_value(struct vk_bundle *vk,
                               const char *value,
                               const struct vk_physical_device_summary *devices,
                               uint32_t count,
                               bool has_properties2)
{
	if (value == NULL || value[0] == '\0') {
		return -1;
	}
	// "scanout" matches on the scanout adapter LUID. A zero LUID means no scanout adapter is
	// known, so it is ignored without a warning.
	if (strcmp(value, "scanout") == 0) {
		if (vk->scanout_adapter_luid == 0) {
			return -1;
		}
		// LUIDs are only read through properties2, so without that function every summary LUID is
		// zero and no match is possible.
		if (!has_properties2) {
			VK_WARN(vk, "HVN_VK_FORCE_GPU=scanout: no vkGetPhysicalDeviceProperties2 — ignoring");
			return -1;
		}
		for (uint32_t i = 0; i < count; i++) {
			if (devices[i].luid != 0 && devices[i].luid == vk->scanout_adapter_luid) {
				VK_WARN(vk, "HVN_VK_FORCE_GPU=scanout: selecting device %d (%s), the panel's scanout adapter",
				        (int)i, devices[i].name);
				return (int)i;
			}
		}
		VK_WARN(vk, "HVN_VK_FORCE_GPU=scanout: no Vulkan device on the panel's scanout adapter — using normal "
		            "selection");
		return -1;
	}
	// MAX_ENUM serves as the "no type word recognised" sentinel, since no real device reports it.
	VkPhysicalDeviceType wanted = VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM;
	if (strcmp(value, "igpu") == 0 || strcmp(value, "integrated") == 0) {
		wanted = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
	} else if (strcmp(value, "dgpu") == 0 || strcmp(value, "discrete") == 0) {
		wanted = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
	}
	if (wanted != VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM) {
		int index = first_of_type(devices, count, wanted);
		if (index < 0) {
			VK_WARN(vk, "HVN_VK_FORCE_GPU=%s: no such device type present — using normal selection", value);
			return -1;
		}
		VK_WARN(vk, "HVN_VK_FORCE_GPU=%s: selecting device %u (%s)", value, (unsigned)index, devices[index].name);
		return index;
	}
	// strtol reads the leading digits only, so "1x" forces index 1. A value starting with '-'
	// fails isdigit and falls through to the unrecognized case.
	if (isdigit((unsigned char)value[0])) {
		long index = strtol(value, NULL, 10);
		// Out-of-range indices are ignored with a warning. For example, "3" with three devices
		// present is rejected, because the valid indices are 0 to 2.
		if (index >= 0 && index < (long)count) {
			VK_WARN(vk, "HVN_VK_FORCE_GPU=%s: forcing device index %d", value, (int)index);
			return (int)index;
		}
		VK_WARN(vk, "HVN_VK_FORCE_GPU=%s: only %u devices present — ignoring", value, count);
		return -1;
	}
	VK_WARN(vk, "HVN_VK_FORCE_GPU=%s: unrecognized value — ignoring", value);
	return -1;
}

// Queries the ID properties by chaining them onto a properties2 call. It returns false when that
// entry point is not loaded, leaving out_id untouched. The core properties are copied out only
// when out_props is non-NULL.
static bool
get_id_properties(struct vk_bundle *vk, VkPhysicalDevice pd, VkPhysicalDeviceIDProperties *out_id,
                  VkPhysicalDeviceProperties *out_props)
{
	if (vk->vkGetPhysicalDeviceProperties2KHR == NULL) {
		return false;
	}
	// Zeroing first keeps deviceLUIDValid false unless the driver sets it; only sType is needed
	// for the chain.
	memset(out_id, 0, sizeof(*out_id));
	out_id->sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
	VkPhysicalDeviceProperties2 props = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, .pNext = out_id};
	vk->vkGetPhysicalDeviceProperties2KHR(pd, &props);
	if (out_props != NULL) {
		*out_props = props.properties;
	}
	return true;
}

static uint64_t
luid_of(const VkPhysicalDeviceIDProperties *id)
{
	// An invalid LUID maps to 0, which the selection code treats as "no LUID". Otherwise the 8
	// LUID bytes are copied raw into a uint64_t in host byte order, so comparisons are only
	// meaningful against values built the same way.
	if (!id->deviceLUIDValid) {
		return 0;
	}
	uint64_t luid = 0;
	memcpy(&luid, id->deviceLUID, sizeof(luid));
	return luid;
}

// Names and types of the devices, and their LUIDs where readable.
static void
summarise(struct vk_bundle *vk,
          VkPhysicalDevice *devices,
          uint32_t count,
          VkPhysicalDeviceProperties *props,
          struct vk_physical_device_summary *out)
{
	// Each summary name points into props[i].deviceName, so props must stay allocated as long as
	// the summary is used.
	for (uint32_t i = 0; i < count; i++) {
		VkPhysicalDeviceIDProperties id;
		memset(&props[i], 0, sizeof(props[i]));
		vk->vkGetPhysicalDeviceProperties(devices[i], &props[i]);
		out[i].type = props[i].deviceType;
		out[i].name = props[i].deviceName;
		// When get_id_properties fails, id is never read and the LUID becomes 0.
		out[i].luid = get_id_properties(vk, devices[i], &id, NULL) ? luid_of(&id) : 0;
	}
}

// Reads HVN_VK_FORCE_GPU and resolves it against freshly gathered device summaries. It returns -1
// when the option is unset or empty, when allocation fails, or when the value does not resolve.
int
env_forced_gpu_index(struct vk_bundle *vk, VkPhysicalDevice *devices, uint32_t count)
{
	char buf[64];
	const char *value = u_debug_option_lookup("HVN_VK_FORCE_GPU", buf, sizeof(buf), NULL);
	if (value == NULL || value[0] == '\0') {
		return -1;
	}
	// At least one element is allocated, so a count of zero does not produce a zero-size calloc
	// whose NULL result would look like a failure.
	VkPhysicalDeviceProperties *props = calloc(count > 0 ? count : 1, sizeof(*props));
	struct vk_physical_device_summary *summary = calloc(count > 0 ? count : 1, sizeof(*summary));
	int index = -1;
	if (props != NULL && summary != NULL) {
		summarise(vk, devices, count, props, summary);
		// The properties2 entry point is passed as a bool so the parser can explain why a scanout
		// request cannot work.
		index = vk_forced_gpu_index_from_value(vk, value, summary, count, vk->vkGetPhysicalDeviceProperties2KHR != NULL);
	}
	free(props);
	free(summary);
	return index;
}

// Chooses vk->physical_device in priority order: an explicit forced_index first, then the
// environment option, then the render-adapter and device-type ranking. It also caches the chosen
// device's memory properties. The device, property and summary arrays are freed on every path.
VkResult
select_physical_device(struct vk_bundle *vk, int forced_index)
{
	uint32_t count = 0;
	VkPhysicalDevice *devices = NULL;
	VkResult ret = vk_enumerate_physical_devices(vk, &count, &devices);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vk_enumerate_physical_devices: %s", vk_result_string(ret));
		return ret;
	}
	// Zero devices is reported as VK_ERROR_DEVICE_LOST, and the later code relies on count being
	// at least one.
	if (count == 0) {
		VK_ERROR(vk, "No physical device found!");
		return VK_ERROR_DEVICE_LOST;
	}
	VK_DEBUG(vk, "Choosing Vulkan device index");

	VkPhysicalDeviceProperties *props = calloc(count, sizeof(*props));
	struct vk_physical_device_summary *summary = calloc(count, sizeof(*summary));
	if (props == NULL || summary == NULL) {
		free(props);
		free(summary);
		free(devices);
		return VK_ERROR_OUT_OF_HOST_MEMORY;
	}
	summarise(vk, devices, count, props, summary);

	int index = -1;
	// An explicit out-of-range index is a hard error, unlike the environment option, which only
	// warns and falls back.
	if (forced_index >= 0) {
		if ((uint32_t)forced_index < count) {
			VK_DEBUG(vk, "Forced use of Vulkan device index %u.", (unsigned)forced_index);
			index = forced_index;
		} else {
			VK_ERROR(vk, "Attempted to force GPU index %u, but only %u GPUs are available", (unsigned)forced_index,
			         count);
			free(props);
			free(summary);
			free(devices);
			return VK_ERROR_DEVICE_LOST;
		}
	}
	// The environment option is consulted only when no explicit index was given.
	if (index < 0) {
		index = env_forced_gpu_index(vk, devices, count);
	}
	// All devices are logged before ranking so the debug log shows what the pick was made from.
	if (index < 0) {
		VK_DEBUG(vk, "Available GPUs");
		for (uint32_t i = 0; i < count; i++) {
			char title[32];
			snprintf(title, sizeof(title), "GPU index %u\n", i);
			vk_print_device_info(vk, U_LOGGING_DEBUG, &props[i], i, title);
		}
		index = vk_pick_physical_device(vk, summary, count);
	}

	// Every path above yields an index in [0, count): forced and environment indices are
	// range-checked, and with count >= 1 ranking always returns at least 0 because rank 0 beats
	// -1.
	vk->physical_device = devices[index];
	vk->physical_device_index = index;
	char title[32];
	snprintf(title, sizeof(title), "Selected GPU: %u\n", (unsigned)index);
	vk_print_device_info(vk, U_LOGGING_DEBUG, &props[index], (uint32_t)index, title);

	// The static flag is claimed with an atomic exchange, so only the first selection in the
	// process prints this warning, even when several threads select at once.
	static int announced;
	if (u_log_get_global_level() <= U_LOGGING_WARN && !__atomic_exchange_n(&announced, 1, __ATOMIC_ACQ_REL)) {
		U_LOG_W("Vulkan selected GPU %u: %s (%s, driver 0x%08x)", (unsigned)index, props[index].deviceName,
		        vk_physical_device_type_string(props[index].deviceType), props[index].driverVersion);
	}
	if (strstr(props[index].deviceName, "Tegra") != NULL) {
		VK_DEBUG(vk, "Detected Tegra, using Tegra specific workarounds!");
		vk->is_tegra = true;
	}
	// Memory properties are cached on the bundle for later memory-type lookups on the chosen
	// device.
	vk->vkGetPhysicalDeviceMemoryProperties(vk->physical_device, &vk->device_memory_props);

	free(props);
	free(summary);
	free(devices);
	return VK_SUCCESS;
}

/*
 *
 * Device extensions and features.
 *
 */

static VkResult
build_device_extensions(struct vk_bundle *vk,
                        struct u_string_list *required,
                        struct u_string_list *optional,
                        struct u_string_list **out_list)
{
	// Validates the required device extensions, then appends the supported optional ones plus the
	// portability subset when it is exposed. It sets the has_ flags from the final list and hands
	// that list to the caller through out_list. On failure out_list is left unset and nothing
	// needs freeing.
	uint32_t count = 0;
	VkExtensionProperties *props = NULL;
	VkResult ret = vk_enumerate_physical_device_extension_properties(vk, vk->physical_device, NULL, &count, &props);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vk_enumerate_physical_device_extension_properties: %s", vk_result_string(ret));
		return VK_ERROR_EXTENSION_NOT_PRESENT;
	}
	const uint32_t required_count = u_string_list_get_size(required);
	const char *const *required_names = u_string_list_get_data(required);
	// Required extensions are all-or-nothing: the first unsupported one fails the call before any
	// list is allocated.
	for (uint32_t i = 0; i < required_count; i++) {
		if (!props_contain(props, count, required_names[i])) {
			VK_ERROR(vk, "VkPhysicalDevice does not support required extension %s", required_names[i]);
			free(props);
			return VK_ERROR_EXTENSION_NOT_PRESENT;
		}
		VK_DEBUG(vk, "Using required device ext %s", required_names[i]);
	}
	// The required names are copied as they are, after the check above, so the list begins with
	// exactly the required set.
	struct u_string_list *list = copy_or_empty(required);
	if (list == NULL) {
		free(props);
		return VK_ERROR_OUT_OF_HOST_MEMORY;
	}
	const uint32_t optional_count = u_string_list_get_size(optional);
	const char *const *optional_names = u_string_list_get_data(optional);
	for (uint32_t i = 0; i < optional_count; i++) {
		const char *ext = optional_names[i];
		// Display control is only enabled when the instance enabled the display surface counter.
		// That flag comes from vk_fill_in_has_instance_extensions, which must therefore have run
		// on the instance list.
		if (strcmp(ext, VK_EXT_DISPLAY_CONTROL_EXTENSION_NAME) == 0) {
			if (!vk->has_EXT_display_surface_counter) {
				VK_DEBUG(vk, "Skipping optional device ext %s because %s is not enabled", ext,
				         VK_EXT_DISPLAY_SURFACE_COUNTER_EXTENSION_NAME);
				continue;
			}
			VK_DEBUG(vk, "Not skipping optional device ext %s because %s is enabled", ext,
			         VK_EXT_DISPLAY_SURFACE_COUNTER_EXTENSION_NAME);
		}
		if (!props_contain(props, count, ext)) {
			VK_DEBUG(vk, "NOT using optional device ext %s", ext);
			continue;
		}
		if (u_string_list_append_unique(list, ext) == 1) {
			VK_DEBUG(vk, "Using optional device ext %s", ext);
		} else {
			VK_WARN(vk, "Duplicate device extension %s not added twice", ext);
		}
	}
	// When the device exposes the portability subset extension it is added automatically even if
	// no caller asked for it; a name already in the list is not added again.
	if (props_contain(props, count, "VK_KHR_portability_subset") &&
	    u_string_list_append_unique(list, "VK_KHR_portability_subset") == 1) {
		VK_DEBUG(vk, "Auto-enabling required device ext %s", "VK_KHR_portability_subset");
	}
	free(props);

	// The flags follow the final list, by exact name.
	struct
	{
		const char *name;
		bool *flag;
	} flags[] = {
	    {"VK_KHR_8bit_storage", &vk->has_KHR_8bit_storage},
	    {"VK_KHR_external_fence_fd", &vk->has_KHR_external_fence_fd},
	    {"VK_KHR_external_memory", &vk->has_KHR_external_memory},
	    {"VK_KHR_external_semaphore_fd", &vk->has_KHR_external_semaphore_fd},
	    {"VK_KHR_format_feature_flags2", &vk->has_KHR_format_feature_flags2},
	    {"VK_KHR_global_priority", &vk->has_KHR_global_priority},
	    {"VK_KHR_image_format_list", &vk->has_KHR_image_format_list},
	    {"VK_KHR_maintenance1", &vk->has_KHR_maintenance1},
	    {"VK_KHR_maintenance2", &vk->has_KHR_maintenance2},
	    {"VK_KHR_maintenance3", &vk->has_KHR_maintenance3},
	    {"VK_KHR_maintenance4", &vk->has_KHR_maintenance4},
	    {"VK_KHR_present_wait", &vk->has_KHR_present_wait},
	    {"VK_KHR_synchronization2", &vk->has_KHR_synchronization2},
	    {"VK_KHR_timeline_semaphore", &vk->has_KHR_timeline_semaphore},
	    {"VK_KHR_video_maintenance1", &vk->has_KHR_video_maintenance1},
	    {"VK_EXT_calibrated_timestamps", &vk->has_EXT_calibrated_timestamps},
	    {"VK_EXT_display_control", &vk->has_EXT_display_control},
	    {"VK_EXT_external_memory_dma_buf", &vk->has_EXT_external_memory_dma_buf},
	    {"VK_EXT_external_memory_host", &vk->has_EXT_external_memory_host},
	    {"VK_EXT_global_priority", &vk->has_EXT_global_priority},
	    {"VK_EXT_image_drm_format_modifier", &vk->has_EXT_image_drm_format_modifier},
	    {"VK_EXT_robustness2", &vk->has_EXT_robustness2},
	    {"VK_GOOGLE_display_timing", &vk->has_GOOGLE_display_timing},
	};
	// Every flag is rewritten, so a flag left set by an earlier device is cleared when its
	// extension is absent from this list.
	for (size_t i = 0; i < KVB_ARRAY_SIZE(flags); i++) {
		*flags[i].flag = u_string_list_contains(list, flags[i].name);
	}
	*out_list = list;
	// The caller owns the list and must destroy it with u_string_list_destroy.
	return VK_SUCCESS;
}

// Reports which wanted features the selected device actually supports, as the AND of each wanted
// flag and the queried support. Only the structs whose extension flag is set are chained, so
// features from unenabled extensions come out false. It must run after build_device_extensions has
// set those flags.
static void
filter_device_features(struct vk_bundle *vk,
                       const struct vk_device_features *wanted,
                       struct vk_device_features *out)
{
	// Clearing out first means any feature not assigned below reads as false.
	memset(out, 0, sizeof(*out));
	VkPhysicalDeviceRobustness2FeaturesEXT robust = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
	VkPhysicalDevice8BitStorageFeatures storage8 = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_8BIT_STORAGE_FEATURES};
	VkPhysicalDeviceTimelineSemaphoreFeatures timeline = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES};
	VkPhysicalDevicePresentIdFeaturesKHR present_id = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR};
	VkPhysicalDevicePresentWaitFeaturesKHR present_wait = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR};
	VkPhysicalDeviceSynchronization2Features sync2 = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES};
	VkPhysicalDeviceVideoMaintenance1FeaturesKHR video1 = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_MAINTENANCE_1_FEATURES_KHR};
	VkPhysicalDeviceFeatures2 features = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};

	// tail always points at the last pNext in the chain; each CHAIN appends a struct and moves
	// tail to that struct's pNext.
	void **tail = &features.pNext;
#define CHAIN(cond, s)                                                                                                 \
	if (cond) {                                                                                                    \
		*tail = &(s);                                                                                          \
		tail = &(s).pNext;                                                                                     \
	}
	CHAIN(vk->has_EXT_robustness2, robust);
	CHAIN(vk->has_KHR_8bit_storage, storage8);
	CHAIN(vk->has_KHR_timeline_semaphore, timeline);
	CHAIN(vk->has_KHR_present_wait, present_id);
	// Present id and present wait are both chained under the present-wait flag, because the
	// present_wait result below needs both features.
	CHAIN(vk->has_KHR_present_wait, present_wait);
	CHAIN(vk->has_KHR_synchronization2, sync2);
	CHAIN(vk->has_KHR_video_maintenance1, video1);
#undef CHAIN
	// Without the features2 entry point nothing is queried, so the zeroed structs make every
	// feature below come out false.
	if (vk->vkGetPhysicalDeviceFeatures2KHR != NULL) {
		vk->vkGetPhysicalDeviceFeatures2KHR(vk->physical_device, &features);
	}

	out->null_descriptor = wanted->null_descriptor && robust.nullDescriptor;
	out->storage_buffer_8bit_access = wanted->storage_buffer_8bit_access && storage8.storageBuffer8BitAccess;
	out->timeline_semaphore = wanted->timeline_semaphore && timeline.timelineSemaphore;
	// present_wait is reported only when both presentId and presentWait are supported, since
	// vk_create_device enables the two together from this one flag.
	out->present_wait = wanted->present_wait && present_id.presentId && present_wait.presentWait;
	out->synchronization_2 = wanted->synchronization_2 && sync2.synchronization2;
	out->video_maintenance_1 = wanted->video_maintenance_1 && video1.videoMaintenance1;
	out->shader_image_gather_extended =
	    wanted->shader_image_gather_extended && features.features.shaderImageGatherExtended;
	out->shader_storage_image_write_without_format =
	    wanted->shader_storage_image_write_without_format && features.features.shaderStorageImageWriteWithoutFormat;
	// ext_fmt_resolve is always reported as false here, whatever the caller wanted.
	out->ext_fmt_resolve = false;

	VK_DEBUG(vk,
	         "Features:\n\text_fmt_resolve: %i\n\tnull_descriptor: %i\n\tshader_image_gather_extended: "
	         "%i\n\tshader_storage_image_write_without_format: %i\n\tstorage_buffer_8bit_access: "
	         "%i\n\tsynchronization_2: %i\n\ttimeline_semaphore: %i\n\tvideo_maintenance_1: %i",
	         out->ext_fmt_resolve, out->null_descriptor, out->shader_image_gather_extended,
	         out->shader_storage_image_write_without_format, out->storage_buffer_8bit_access,
	         out->synchronization_2, out->timeline_semaphore, out->video_maintenance_1);
}

// Finds a queue family whose flags include all bits in required and writes it to out_family. It
// returns VK_ERROR_INITIALIZATION_FAILED when no family qualifies or the device reports no
// families.
static VkResult
find_queue_family(struct vk_bundle *vk, VkQueueFlags required, uint32_t *out_family)
{
	uint32_t count = 0;
	// Standard two-call pattern: the first call fetches only the count, and the second fills the
	// allocated array.
	vk->vkGetPhysicalDeviceQueueFamilyProperties(vk->physical_device, &count, NULL);
	if (count == 0) {
		VK_DEBUG(vk, "Failed to get queue properties");
		return VK_ERROR_INITIALIZATION_FAILED;
	}
	VkQueueFamilyProperties *props = calloc(count, sizeof(*props));
	if (props == NULL) {
		return VK_ERROR_OUT_OF_HOST_MEMORY;
	}
	vk->vkGetPhysicalDeviceQueueFamilyProperties(vk->physical_device, &count, props);
	VkResult ret = VK_ERROR_INITIALIZATION_FAILED;
	// A family that has the bit and no graphics first, then any that has it.
	for (int pass = 0; pass < 2 && ret != VK_SUCCESS; pass++) {
		// Example with required compute: if family 0 has graphics and compute and family 1 has
		// compute only, pass 0 skips family 0 and picks 1. If only family 0 existed, pass 0 finds
		// nothing and pass 1 picks 0.
		for (uint32_t i = 0; i < count; i++) {
			const VkQueueFlags flags = props[i].queueFlags;
			if ((flags & required) != required) {
				continue;
			}
			// The graphics exclusion is skipped when graphics itself is required, otherwise no
			// family could ever match on pass 0.
			if (pass == 0 && required != VK_QUEUE_GRAPHICS_BIT && (flags & VK_QUEUE_GRAPHICS_BIT)) {
				continue;
			}
			*out_family = i;
			ret = VK_SUCCESS;
			break;
		}
	}
	if (ret != VK_SUCCESS) {
		if (required == VK_QUEUE_GRAPHICS_BIT) {
			VK_DEBUG(vk, "No graphics queue found");
		} else {
			VK_DEBUG(vk, "No compatible queue family found (flags: 0x%xd)", (unsigned)required);
		}
	}
	free(props);
	return ret;
}

// Selects the physical device, builds the extension list, filters features, then creates the
// logical device with a main queue and, when possible, a video encode queue. Steps run in this
// order because each one reads bundle state set by the previous one. On failure the extension list
// is destroyed and vk->device ends up VK_NULL_HANDLE once device creation has been attempted.
VkResult
vk_create_device(struct vk_bundle *vk,
                 int forced_index,
                 bool only_compute,
                 VkQueueGlobalPriorityKHR global_priority,
                 struct u_string_list *required_device_ext_list,
                 struct u_string_list *optional_device_ext_list,
                 const struct vk_device_features *optional_device_features)
{
	VkResult ret = select_physical_device(vk, forced_index);
	if (ret != VK_SUCCESS) {
		return ret;
	}
	struct u_string_list *exts = NULL;
	// This sets the has_ extension flags that feature filtering, the priority check and the chains
	// below all read.
	ret = build_device_extensions(vk, required_device_ext_list, optional_device_ext_list, &exts);
	if (ret != VK_SUCCESS) {
		return ret;
	}
	struct vk_device_features features;
	// The filtered results, not the caller's wishes, are what get stored on the bundle and enabled
	// at creation.
	filter_device_features(vk, optional_device_features, &features);
	vk->timeline_semaphore = features.timeline_semaphore;
	vk->synchronization_2 = features.synchronization_2;
	vk->present_wait = features.present_wait;
	vk->video_maintenance_1 = features.video_maintenance_1;

	const bool has_priority = vk->has_EXT_global_priority || vk->has_KHR_global_priority;
	// Without a global priority extension only the medium priority is accepted. Any other request
	// fails with VK_ERROR_NOT_PERMITTED_KHR before a device is created.
	if (!has_priority && global_priority != VK_QUEUE_GLOBAL_PRIORITY_MEDIUM_KHR) {
		u_string_list_destroy(&exts);
		return VK_ERROR_NOT_PERMITTED_KHR;
	}

	// All queue slots are reset to unset, so stale handles from an earlier device cannot survive a
	// failed creation.
	for (uint32_t i = 0; i < VK_BUNDLE_MAX_QUEUES; i++) {
		vk->queues[i].queue = VK_NULL_HANDLE;
		vk->queues[i].family_index = VK_BUNDLE_QUEUE_UNSET;
		vk->queues[i].index = VK_BUNDLE_QUEUE_UNSET;
	}
	vk->main_queue = NULL;
	vk->encode_queue = NULL;

	uint32_t family = 0;
	// A compute-only device needs just a compute family, which find_queue_family prefers to be one
	// without graphics; otherwise a graphics family is required.
	ret = find_queue_family(vk, only_compute ? VK_QUEUE_COMPUTE_BIT : VK_QUEUE_GRAPHICS_BIT, &family);
	if (ret != VK_SUCCESS) {
		u_string_list_destroy(&exts);
		return VK_ERROR_INITIALIZATION_FAILED;
	}

	// A single priority value of 0.0 serves both queue create infos, each of which asks for one
	// queue.
	const float priority = 0.0f;
	VkDeviceQueueGlobalPriorityCreateInfoKHR priority_info = {
	    .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_GLOBAL_PRIORITY_CREATE_INFO_KHR,
	    .globalPriority = global_priority,
	};
	// Only the main queue carries the global priority struct. The second entry stays zeroed and
	// unused unless a separate encode family is found.
	VkDeviceQueueCreateInfo queue_infos[2] = {
	    {
	        .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
	        .pNext = has_priority ? &priority_info : NULL,
	        .queueFamilyIndex = family,
	        .queueCount = 1,
	        .pQueuePriorities = &priority,
	    },
	};
	uint32_t queue_info_count = 1;
	uint32_t encode_family = VK_BUNDLE_QUEUE_UNSET;
	// An encode queue is set up only when the video encode queue extension made it into the final
	// list and some family has the encode bit.
	if (u_string_list_contains(exts, "VK_KHR_video_encode_queue") &&
	    find_queue_family(vk, VK_QUEUE_VIDEO_ENCODE_BIT_KHR, &encode_family) == VK_SUCCESS) {
		VK_DEBUG(vk, "Creating video encode queue, family index %d", (int)encode_family);
		// When encode shares the main family, no second create info is added; encode_family is
		// still set, so index 0 of that family is also requested as the encode queue below.
		if (encode_family != family) {
			queue_infos[1] = (VkDeviceQueueCreateInfo){
			    .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
			    .queueFamilyIndex = encode_family,
			    .queueCount = 1,
			    .pQueuePriorities = &priority,
			};
			queue_info_count = 2;
		}
	}

	// Core features go through pEnabledFeatures; the filtered values keep unsupported ones off.
	VkPhysicalDeviceFeatures core = {
	    .shaderImageGatherExtended = features.shader_image_gather_extended,
	    .shaderStorageImageWriteWithoutFormat = features.shader_storage_image_write_without_format,
	};
	VkPhysicalDeviceRobustness2FeaturesEXT robust = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT,
	    .nullDescriptor = features.null_descriptor,
	};
	VkPhysicalDevice8BitStorageFeatures storage8 = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_8BIT_STORAGE_FEATURES,
	    .storageBuffer8BitAccess = features.storage_buffer_8bit_access,
	};
	VkPhysicalDevicePresentIdFeaturesKHR present_id = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR,
	    .presentId = features.present_wait,
	};
	VkPhysicalDevicePresentWaitFeaturesKHR present_wait = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR,
	    .presentWait = features.present_wait,
	};
	VkPhysicalDeviceTimelineSemaphoreFeatures timeline = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES,
	    .timelineSemaphore = features.timeline_semaphore,
	};
	VkPhysicalDeviceSynchronization2Features sync2 = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES,
	    .synchronization2 = features.synchronization_2,
	};
	VkPhysicalDeviceVideoMaintenance1FeaturesKHR video1 = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_MAINTENANCE_1_FEATURES_KHR,
	    .videoMaintenance1 = features.video_maintenance_1,
	};
	VkDeviceCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
	    .queueCreateInfoCount = queue_info_count,
	    .pQueueCreateInfos = queue_infos,
	    .enabledExtensionCount = u_string_list_get_size(exts),
	    .ppEnabledExtensionNames = u_string_list_get_data(exts),
	    .pEnabledFeatures = &core,
	};
	// The chain mirrors filter_device_features and uses the same has_ flags, so a feature struct
	// is only passed when its extension is in the enabled list.
	const void **tail = &info.pNext;
#define CHAIN(cond, s)                                                                                                 \
	if (cond) {                                                                                                    \
		*tail = &(s);                                                                                          \
		tail = (const void **)&(s).pNext;                                                                      \
	}
	CHAIN(vk->has_EXT_robustness2, robust);
	CHAIN(vk->has_KHR_8bit_storage, storage8);
	CHAIN(vk->has_KHR_present_wait, present_id);
	CHAIN(vk->has_KHR_present_wait, present_wait);
	CHAIN(vk->has_KHR_timeline_semaphore, timeline);
	CHAIN(vk->has_KHR_synchronization2, sync2);
	CHAIN(vk->has_KHR_video_maintenance1, video1);
#undef CHAIN

	// The create info points at the names held in exts, so the list is destroyed only after
	// vkCreateDevice returns.
	ret = vk->vkCreateDevice(vk->physical_device, &info, NULL, &vk->device);
	u_string_list_destroy(&exts);
	if (ret != VK_SUCCESS) {
		VK_DEBUG(vk, "vkCreateDevice: %s (%d)", vk_result_string(ret), (int)ret);
		// This result usually comes from requesting a raised global priority without the process
		// capability that allows it, hence the hint.
		if (ret == VK_ERROR_NOT_PERMITTED_KHR) {
			VK_DEBUG(vk, "Is CAP_SYS_NICE set? Try: sudo setcap cap_sys_nice+ep halvorn-service");
		}
		vk->device = VK_NULL_HANDLE;
		return ret;
	}

	// The main family is passed so the property fill-in can record details for the queue family
	// actually used.
	vk_fill_in_physical_device_properties(vk, family);
	vk_fill_in_external_object_properties(vk);
	ret = vk_get_device_functions(vk);
	// Without vkDestroyDevice or vkGetDeviceQueue the device cannot be used or released properly,
	// so it is destroyed when possible and the call fails.
	if (ret != VK_SUCCESS || vk->vkDestroyDevice == NULL || vk->vkGetDeviceQueue == NULL) {
		if (vk->vkDestroyDevice != NULL) {
			vk->vkDestroyDevice(vk->device, NULL);
		}
		vk->device = VK_NULL_HANDLE;
		return ret != VK_SUCCESS ? ret : VK_ERROR_INITIALIZATION_FAILED;
	}

	// Queue index 0 of each family is requested, matching the queueCount of 1 given at creation.
	vk->main_queue = vk_insert_get_queue(vk, family, 0);
	if (encode_family != VK_BUNDLE_QUEUE_UNSET) {
		vk->encode_queue = vk_insert_get_queue(vk, encode_family, 0);
	}
	VK_NAME_OBJ(vk, DEVICE, vk->device, "vk_bundle device");
	return VK_SUCCESS;
}

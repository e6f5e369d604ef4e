// The compositor's own Vulkan start-up, the format probe and the 2D
// background teardown.
#include "comp_vulkan.h"

#include "u_debug.h"
#include "u_string_list.h"

#include <stdlib.h>
#include <string.h>

/*
 *
 * Start-up.
 *
 */

static bool
create_instance(struct vk_bundle *vk, const struct comp_vulkan_arguments *vk_args)
{
	// A missing required instance extension returns false here without logging; any other failure
	// is logged before giving up.
	VkResult ret = vk_check_required_instance_extensions(vk, vk_args->required_instance_extensions);
	if (ret == VK_ERROR_EXTENSION_NOT_PRESENT) {
		return false;
	}
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vk_check_required_instance_extensions: %s\n\tFailed to check required extension(s)",
		         vk_result_string(ret));
		return false;
	}
	// The list merges the required extensions with whichever optional ones are available; it stays
	// alive until after vkCreateInstance and the has-extension fill-in, and is destroyed on both
	// paths.
	struct u_string_list *exts = vk_build_instance_extensions(vk, vk_args->required_instance_extensions,
	                                                          vk_args->optional_instance_extensions);
	if (exts == NULL) {
		VK_ERROR(vk, "vk_build_instance_extensions: Failed to be list");
		return false;
	}
	VkApplicationInfo app = {
	    .sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
	    .pApplicationName = "Halvorn Compositor",
	    .applicationVersion = 0,
	    .pEngineName = "Halvorn",
	    .engineVersion = 0,
	    .apiVersion = vk_args->required_instance_version,
	};
	// The portability enumeration flag is set only when that extension made it into the list, so
	// the flag never appears without its extension.
	VkInstanceCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
	    .flags = u_string_list_contains(exts, "VK_KHR_portability_enumeration")
	                 ? VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR
	                 : 0,
	    .pApplicationInfo = &app,
	    .enabledExtensionCount = u_string_list_get_size(exts),
	    .ppEnabledExtensionNames = u_string_list_get_data(exts),
	};
	ret = vk->vkCreateInstance(&info, NULL, &vk->instance);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateInstance: %s\n\tFailed to create Vulkan instance", vk_result_string(ret));
		u_string_list_destroy(&exts);
		return false;
	}
	// The version is recorded only after the instance exists, and the extension flags are filled
	// from the same list passed to vkCreateInstance.
	vk->version = vk_args->required_instance_version;
	vk_fill_in_has_instance_extensions(vk, exts);
	u_string_list_destroy(&exts);
	ret = vk_get_instance_functions(vk);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vk_get_instance_functions: %s\n\tFailed to get Vulkan instance functions.",
		         vk_result_string(ret));
		return false;
	}
	return true;
}

// Global queue priorities tried in order, from highest to lowest; create_device stops at the first
// one the driver permits.
static const VkQueueGlobalPriorityKHR priorities[] = {
    VK_QUEUE_GLOBAL_PRIORITY_REALTIME_KHR,
    VK_QUEUE_GLOBAL_PRIORITY_HIGH_KHR,
    VK_QUEUE_GLOBAL_PRIORITY_MEDIUM_KHR,
};

static bool
create_device(struct vk_bundle *vk, const struct comp_vulkan_arguments *vk_args)
{
	VkResult ret = vk_init_mutex(vk);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vk_init_mutex: %s\n\tFailed to init mutex.", vk_result_string(ret));
		return false;
	}
	// The null descriptor feature is requested only for a compute-only queue, and the timeline
	// semaphore feature only when the caller asks for it.
	const struct vk_device_features wanted = {
	    .shader_image_gather_extended = true,
	    .shader_storage_image_write_without_format = true,
	    .null_descriptor = vk_args->only_compute_queue,
	    .timeline_semaphore = vk_args->timeline_semaphore,
	    .synchronization_2 = true,
	    .ext_fmt_resolve = false,
	    .storage_buffer_8bit_access = true,
	    .present_wait = true,
	    .video_maintenance_1 = true,
	};
	// VK_ERROR_NOT_PERMITTED_KHR means this priority is refused, so the next lower one is tried;
	// any other error ends the loop at once. If all three are refused, ret still holds that error
	// for the message below.
	for (size_t i = 0; i < KVB_ARRAY_SIZE(priorities); i++) {
		ret = vk_create_device(vk, vk_args->selected_gpu_index, vk_args->only_compute_queue, priorities[i],
		                       vk_args->required_device_extensions, vk_args->optional_device_extensions, &wanted);
		if (ret == VK_ERROR_NOT_PERMITTED_KHR) {
			continue;
		}
		if (ret != VK_SUCCESS) {
			break;
		}
		VK_INFO(vk, "Created device and %s queue with %s.", vk_args->only_compute_queue ? "COMPUTE" : "GRAPHICS",
		        vk_global_priority_string(priorities[i]));
		vk_print_opened_device_info(vk, U_LOGGING_INFO);
		vk_print_queues_info(vk, U_LOGGING_INFO);
		vk_print_features_info(vk, U_LOGGING_INFO);
		vk_print_external_handles_info(vk, U_LOGGING_INFO);
		return true;
	}
	VK_ERROR(vk, "vk_create_device: %s\n\tFailed to create Vulkan device.", vk_result_string(ret));
	return false;
}

// Writes each byte as two hex digits and a space. A 16-byte UUID takes 48 characters plus the
// terminator, fitting the 64-byte buffers used below; the off + 4 check stops before a write could
// be cut short. The trailing space is why a format string may run straight into the next word.
static void
hex_string(const uint8_t *bytes, size_t count, char *out, size_t out_size)
{
	size_t off = 0;
	out[0] = '\0';
	for (size_t i = 0; i < count && off + 4 < out_size; i++) {
		off += (size_t)snprintf(out + off, out_size - off, "%02x ", bytes[i]);
	}
}

// ID properties of device index over a fresh enumeration.
static bool
get_device_id_props(struct vk_bundle *vk, int index, VkPhysicalDeviceIDProperties *out_id)
{
	// Enumerates again rather than reusing the bundle's device, so the index is matched against
	// the loader's current order.
	uint32_t count = 0;
	VkPhysicalDevice *devices = NULL;
	VkResult ret = vk_enumerate_physical_devices(vk, &count, &devices);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vk_enumerate_physical_devices: %s\n\tFailed to enumerate physical devices.",
		         vk_result_string(ret));
		return false;
	}
	if (count == 0) {
		VK_ERROR(vk, "vk_enumerate_physical_devices: Returned zero physical devices!");
		return false;
	}
	bool ok = false;
	// Out-of-range indices, and a missing vkGetPhysicalDeviceProperties2KHR, leave out_id
	// untouched and return false; the device list is freed either way.
	if (index >= 0 && (uint32_t)index < count && vk->vkGetPhysicalDeviceProperties2KHR != NULL) {
		memset(out_id, 0, sizeof(*out_id));
		out_id->sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
		VkPhysicalDeviceProperties2 props = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
		                                     .pNext = out_id};
		vk->vkGetPhysicalDeviceProperties2KHR(devices[index], &props);
		ok = true;
	}
	free(devices);
	return ok;
}

static void
fill_in_results(struct vk_bundle *vk, const struct comp_vulkan_arguments *vk_args, struct comp_vulkan_results *vk_res)
{
	// The selected index comes from the device actually opened, not from the argument.
	vk_res->selected_gpu_index = vk->physical_device_index;
	vk_res->client_gpu_index = vk_args->client_gpu_index;
	VkPhysicalDeviceIDProperties id;
	char text[64];

	// A negative selected index skips the UUID lookup; the caller zeroed vk_res, so the UUID then
	// stays all zero.
	if (vk_res->selected_gpu_index >= 0) {
		if (get_device_id_props(vk, vk_res->selected_gpu_index, &id)) {
			memcpy(vk_res->selected_gpu_deviceUUID, id.deviceUUID, VK_UUID_SIZE);
			hex_string(id.deviceUUID, VK_UUID_SIZE, text, sizeof(text));
			VK_DEBUG(vk, "Selected %d with uuid: %s", vk_res->selected_gpu_index, text);
		} else {
			VK_ERROR(vk, "Failed to get device %d uuid", vk_res->selected_gpu_index);
		}
	}
	// With no client GPU given, clients are pointed at the compositor's own GPU; if that is also
	// negative, nothing more is filled.
	if (vk_res->client_gpu_index < 0) {
		vk_res->client_gpu_index = vk_res->selected_gpu_index;
	}
	if (vk_res->client_gpu_index < 0) {
		return;
	}
	if (!get_device_id_props(vk, vk_res->client_gpu_index, &id)) {
		VK_ERROR(vk, "Failed to get device %d uuid", vk_res->client_gpu_index);
		VK_ERROR(vk, "get_device_id_props: false");
		return;
	}
	memcpy(vk_res->client_gpu_deviceUUID, id.deviceUUID, VK_UUID_SIZE);
	hex_string(id.deviceUUID, VK_UUID_SIZE, text, sizeof(text));
	VK_DEBUG(vk, "Suggest %d with uuid: %sto clients", vk_res->client_gpu_index, text);
	// The LUID is copied and flagged valid only when the driver reports it valid; otherwise the
	// valid flag keeps the false set by the caller's memset.
	if (id.deviceLUIDValid) {
		memcpy(vk_res->client_gpu_deviceLUID, id.deviceLUID, VK_LUID_SIZE);
		vk_res->client_gpu_deviceLUID_valid = true;
		hex_string(id.deviceLUID, VK_LUID_SIZE, text, sizeof(text));
		VK_DEBUG(vk, "\tDevice LUID: %s", text);
	}
}

bool
comp_vulkan_init_bundle(struct vk_bundle *vk,
                        const struct comp_vulkan_arguments *vk_args,
                        struct comp_vulkan_results *vk_res)
{
	// Logging level is set first so every later step reports at the requested level.
	vk->log_level = (int32_t)vk_args->log_level;
	if (vk_args->get_instance_proc_address == NULL) {
		VK_ERROR(vk, "vk_get_loader_functions: %s\n\tFailed to get VkInstance get process address.",
		         vk_result_string(VK_ERROR_INITIALIZATION_FAILED));
		return false;
	}
	VkResult ret = vk_get_loader_functions(vk, vk_args->get_instance_proc_address);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vk_get_loader_functions: %s\n\tFailed to get VkInstance get process address.",
		         vk_result_string(ret));
		return false;
	}
	if (!create_instance(vk, vk_args)) {
		return false;
	}
	// The adapter LUIDs are stored on the bundle before create_device runs.
	vk->scanout_adapter_luid = vk_args->scanout_adapter_luid;
	vk->render_adapter_luid = vk_args->render_adapter_luid;
	if (!create_device(vk, vk_args)) {
		return false;
	}
	// Results are cleared only after the device exists, so fields fill_in_results cannot fetch
	// stay zero or false.
	memset(vk_res, 0, sizeof(*vk_res));
	fill_in_results(vk, vk_args, vk_res);
	return true;
}

/*
 *
 * Formats.
 *
 */

void
comp_vulkan_formats_check(struct vk_bundle *vk, struct comp_vulkan_formats *formats)
{
// Each color entry of the format list is probed for color usage, each depth entry for
// depth-stencil usage, setting the matching has_ flag.
#define CHECK_COLOR(name)                                                                                              \
	formats->has_##name = vk_csci_is_format_supported(vk, VK_FORMAT_##name, KVB_SWAPCHAIN_USAGE_COLOR);
#define CHECK_DEPTH(name)                                                                                              \
	formats->has_##name = vk_csci_is_format_supported(vk, VK_FORMAT_##name, KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL);
	COMP_VULKAN_FORMATS(CHECK_COLOR, CHECK_DEPTH)
#undef CHECK_COLOR
#undef CHECK_DEPTH
}

void
comp_vulkan_formats_copy_to_info(const struct comp_vulkan_formats *formats, kvb_compositor_info *info)
{
	// Supported formats are appended in list order, color and depth alike; once
	// KVB_MAX_SWAPCHAIN_FORMATS_INFO entries are written, the rest are dropped silently.
	uint32_t count = 0;
#define COPY(name)                                                                                                     \
	if (formats->has_##name && count < KVB_MAX_SWAPCHAIN_FORMATS_INFO) {                                           \
		info->formats[count++] = VK_FORMAT_##name;                                                             \
	}
	COMP_VULKAN_FORMATS(COPY, COPY)
#undef COPY
	info->format_count = count;
}

void
comp_vulkan_formats_log(enum u_logging_level log_level, const struct comp_vulkan_formats *formats)
{
	char text[1024];
	// snprintf returns the length it wanted to write, so off can pass the buffer size; the guard
	// in LINE then skips every later line instead of passing a wrapped size.
	size_t off = (size_t)snprintf(text, sizeof(text), "Supported formats:");
#define LINE(name)                                                                                                     \
	if (off < sizeof(text)) {                                                                                      \
		off += (size_t)snprintf(text + off, sizeof(text) - off, "\n\tVK_FORMAT_" #name ": %s",               \
		                        formats->has_##name ? "true" : "false");                                       \
	}
	COMP_VULKAN_FORMATS(LINE, LINE)
#undef LINE
	U_LOG_IFL_I(log_level, "%s", text);
}

/*
 *
 * 2D background.
 *
 */

static bool
read_bg2d_sync(void)
{
	char buf[64];
	// An unset or empty HVN_BG2D_SYNC keeps sync on; a value parsing to nonzero also keeps it on.
	const char *value = u_debug_option_lookup("HVN_BG2D_SYNC", buf, sizeof(buf), NULL);
	if (value == NULL || value[0] == '\0') {
		return true;
	}
	if (strtol(value, NULL, 10) != 0) {
		return true;
	}
	// Only an explicit zero, or text strtol reads as zero, turns sync off, and that case alone
	// logs a warning.
	U_LOG_W("bg2d(#1120): slot-16 sync DISABLED by request — the backdrop image may be destroyed/overwritten under "
	        "an in-flight DP compose. A/B only.");
	return false;
}

bool
bg2d_sync_enabled(void)
{
	// 0 unread, 1 reading, 2 off, 3 on.
	static int state;
	// States 2 and 3 are final, so once the option is read, every call is a single acquire load.
	int s = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
	if (s >= 2) {
		return s == 3;
	}
	int expected = 0;
	// Only the thread that moves the state from 0 to 1 reads the environment; the release store
	// then publishes the answer to the waiters.
	if (__atomic_compare_exchange_n(&state, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		bool on = read_bg2d_sync();
		__atomic_store_n(&state, on ? 3 : 2, __ATOMIC_RELEASE);
		return on;
	}
	// Another thread is reading: wait for its answer.
	while ((s = __atomic_load_n(&state, __ATOMIC_ACQUIRE)) < 2) {
		// Yields the time slice while another thread finishes the read; the wait ends once the
		// state reaches 2 or 3.
		Sleep(0);
	}
	return s == 3;
}

// Counts teardowns of a live image over the whole process, shared by all backgrounds.
static uint32_t live_teardowns;

uint32_t
comp_bg2d_live_teardown_count(void)
{
	return __atomic_load_n(&live_teardowns, __ATOMIC_ACQUIRE);
}

void
comp_bg2d_teardown(struct comp_bg2d *bg2d, struct vk_bundle *vk)
{
	if (bg2d == NULL) {
		return;
	}
	// A teardown counts as live only when an image exists and is marked live.
	const bool live_image = bg2d->image != VK_NULL_HANDLE && bg2d->live;
	if (live_image) {
		uint32_t n = __atomic_add_fetch(&live_teardowns, 1, __ATOMIC_ACQ_REL);
		// The warning fires on every hundredth live teardown: at 100, 200 and so on, not at 1.
		if (n % 100 == 0) {
			U_LOG_W("bg2d(#1120): %u live-image teardowns so far (each one destroys an image the DP may still be "
			        "sampling; sync=%d)",
			        n, bg2d_sync_enabled());
		}
	}
	// With sync on, the main queue is drained before a live image is destroyed so no submitted
	// work still uses it; a null bundle, or a missing queue or queue handle, skips the wait.
	if (vk != NULL && live_image && vk->main_queue != NULL && vk->main_queue->queue != VK_NULL_HANDLE &&
	    bg2d_sync_enabled()) {
		vk_queue_wait_idle_locked(vk, vk->main_queue);
	}

	// The CPU pixel copy is freed even when vk is null, so teardown without a device still
	// releases host memory.
	free(bg2d->pixels);
	bg2d->pixels = NULL;
	bg2d->pixels_size = 0;
	bg2d->pixels_dirty = false;

	// The view goes before the image it refers to, and each image or buffer before the memory
	// bound to it.
	if (vk != NULL) {
		if (bg2d->view != VK_NULL_HANDLE) {
			vk->vkDestroyImageView(vk->device, bg2d->view, NULL);
		}
		if (bg2d->image != VK_NULL_HANDLE) {
			vk->vkDestroyImage(vk->device, bg2d->image, NULL);
		}
		if (bg2d->memory != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, bg2d->memory, NULL);
		}
		if (bg2d->staging_buffer != VK_NULL_HANDLE) {
			vk->vkDestroyBuffer(vk->device, bg2d->staging_buffer, NULL);
		}
		if (bg2d->staging_memory != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, bg2d->staging_memory, NULL);
		}
	}
	// Handles and state are reset whether or not vk was given, so a repeated teardown finds only
	// null handles and does nothing more.
	bg2d->image = VK_NULL_HANDLE;
	bg2d->memory = VK_NULL_HANDLE;
	bg2d->view = VK_NULL_HANDLE;
	bg2d->staging_buffer = VK_NULL_HANDLE;
	bg2d->staging_memory = VK_NULL_HANDLE;
	bg2d->generation = 0;
	bg2d->valid = false;
	bg2d->live = false;
	bg2d->width = 0;
	bg2d->upload_pending = false;
}

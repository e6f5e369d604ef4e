// The null compositor: fixed pacing, the system compositor information and
// an optional Vulkan device for the swapchains of sessions that go through
// the multi-client compositor; every committed frame is discarded.
#include "comp_null.h"

#include "comp_base.h"
#include "comp_multi.h"
#include "comp_vulkan.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"
#include "u_pacing.h"
#include "u_string_list.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Log level read once from KVB_COMPOSITOR_LOG, defaulting to info; each compositor copies it into
// log_level at creation.
DEBUG_GET_ONCE_LOG_OPTION(compositor_log, "KVB_COMPOSITOR_LOG", U_LOGGING_INFO)

#define NULL_FALLBACK_INTERVAL_NS 50000000ull
#define NULL_FALLBACK_VIEW_WIDTH 320u
#define NULL_FALLBACK_VIEW_HEIGHT 240u

// The per-session render-target operations the multi-client compositor may
// ask for; this compositor offers none.
struct null_target_service
{
	// calloc leaves all four entries NULL, and the struct is passed as is to the multi-client
	// compositor, so no operation is offered.
	void *operations[4];
};

// Allocated with calloc at creation and freed in null_compositor_destroy; after a successful
// creation the multi-client wrapper owns it.
struct null_compositor
{
	// The compositor interface handed out is c->base.base.base, so the casts in null_compositor()
	// depend on base staying first.
	struct comp_base base;
	// Head device used for the view poses at each commit and for the view sizes and blend modes;
	// destroy does not release it.
	kvb_device *xdev;
	// Fixed-period pacer made at creation; predict_frame reads it and mark_frame and layer_commit
	// feed it.
	struct u_pacing_compositor *upc;
	enum u_logging_level log_level;
	// Drives both the pacer period and the single refresh rate written into sys_info, so the two
	// always agree.
	uint64_t frame_interval_ns;
	// Either LUID may be 0 for none; both are only forwarded to the Vulkan device selection.
	uint64_t scanout_adapter_luid;
	uint64_t render_adapter_luid;
	// Filled by compositor_init_vulkan (device UUIDs, client LUID) and compositor_init_sys_info,
	// then passed to the multi-client compositor.
	kvb_system_compositor_info sys_info;
	// Chooses whether destroy tears down the shared swapchain state and the bundle, and whether
	// the swapchain, fence and semaphore operations are replaced by refusals.
	bool vulkan_ok;
	HMODULE vulkan_loader; // held while the bundle lives
	struct null_target_service target_service;
};

KVB_CHECK_OFFSET(struct null_compositor, base, 0);

static inline struct null_compositor *
null_compositor(kvb_compositor *xc)
{
	return (struct null_compositor *)xc;
}

uint64_t
null_compositor_frame_interval_ns(float refresh_rate_hz)
{
	// The negated comparison sends NaN as well as 0 and negative rates to the fallback.
	if (!(refresh_rate_hz > 0.0f)) {
		return NULL_FALLBACK_INTERVAL_NS;
	}
	// Double division, then truncation: 90 Hz gives 11,111,111.1, stored as 11,111,111 ns; 0 Hz
	// takes the fallback of 50,000,000 ns.
	return (uint64_t)(1000000000.0 / (double)refresh_rate_hz);
}

/*
 *
 * Vulkan.
 *
 */

static const char *const required_instance_extensions[] = {
    "VK_KHR_external_fence_capabilities", "VK_KHR_external_memory_capabilities",
    "VK_KHR_external_semaphore_capabilities", "VK_KHR_get_physical_device_properties2",
    "VK_KHR_surface", "VK_KHR_win32_surface",
};

static const char *const optional_instance_extensions[] = {
    "VK_KHR_portability_enumeration",
    "VK_EXT_display_surface_counter",
};

static const char *const required_device_extensions[] = {
    "VK_KHR_dedicated_allocation",   "VK_KHR_external_fence",
    "VK_KHR_external_memory",        "VK_KHR_external_semaphore",
    "VK_KHR_get_memory_requirements2", "VK_KHR_swapchain",
    "VK_KHR_external_memory_win32",  "VK_KHR_external_semaphore_win32",
    "VK_KHR_external_fence_win32",
};

static const char *const optional_device_extensions[] = {
    "VK_GOOGLE_display_timing", "VK_EXT_global_priority",     "VK_KHR_global_priority",
    "VK_KHR_image_format_list", "VK_KHR_maintenance1",        "VK_KHR_maintenance2",
    "VK_KHR_timeline_semaphore", "VK_EXT_calibrated_timestamps", "VK_EXT_robustness2",
};

// VK_LOADER_LAYERS_DISABLE as it was before the set-up, restored after it.
struct saved_env
{
	bool was_set;
	char *value;
};

static void
env_save_and_disable_layers(struct saved_env *saved)
{
	// getenv points into the CRT environment, which the _putenv_s below may change, so the value
	// is duplicated before the variable is overwritten.
	const char *value = getenv("VK_LOADER_LAYERS_DISABLE");
	saved->was_set = value != NULL;
	saved->value = value != NULL ? _strdup(value) : NULL;
	_putenv_s("VK_LOADER_LAYERS_DISABLE", "*");
	// The CRT environment and the Win32 process environment are separate copies; both are set so
	// either way of reading sees the same value.
	SetEnvironmentVariableA("VK_LOADER_LAYERS_DISABLE", "*");
}

static void
env_restore(struct saved_env *saved)
{
	// was_set with a NULL value only happens when _strdup failed; the variable is then removed
	// rather than restored.
	if (saved->was_set && saved->value != NULL) {
		_putenv_s("VK_LOADER_LAYERS_DISABLE", saved->value);
		SetEnvironmentVariableA("VK_LOADER_LAYERS_DISABLE", saved->value);
	} else {
		// An empty value removes the variable.
		_putenv_s("VK_LOADER_LAYERS_DISABLE", "");
		// A NULL value deletes the variable from the Win32 environment block.
		SetEnvironmentVariableA("VK_LOADER_LAYERS_DISABLE", NULL);
	}
	free(saved->value);
	saved->value = NULL;
}

static void
bundle_teardown(struct vk_bundle *vk, bool have_mutex)
{
	// The function pointer is checked because a bundle that failed early may have handles but no
	// loaded entry points.
	if (vk->device != VK_NULL_HANDLE && vk->vkDestroyDevice != NULL) {
		vk->vkDestroyDevice(vk->device, NULL);
	}
	vk->device = VK_NULL_HANDLE;
	// The queue mutexes exist only once bundle setup reached them, so callers say whether to
	// deinit them.
	if (have_mutex) {
		vk_deinit_mutex(vk);
	}
	if (vk->instance != VK_NULL_HANDLE && vk->vkDestroyInstance != NULL) {
		vk->vkDestroyInstance(vk->instance, NULL);
	}
	vk->instance = VK_NULL_HANDLE;
}

static bool
compositor_init_vulkan(struct null_compositor *c)
{
	struct saved_env saved;
	env_save_and_disable_layers(&saved);

	// On failure the environment is restored before returning, so the layer setting never outlives
	// this call.
	HMODULE probe = LoadLibraryA("vulkan-1.dll");
	if (probe == NULL) {
		U_LOG_W("vulkan-1.dll not found \xe2\x80\x94 Vulkan is not available on this system");
		env_restore(&saved);
		return false;
	}
	FreeLibrary(probe);

	// This handle is the one kept; it is released in destroy after the bundle. If loading fails
	// here, gipa is NULL.
	c->vulkan_loader = LoadLibraryA("vulkan-1.dll");
	PFN_vkGetInstanceProcAddr gipa =
	    c->vulkan_loader != NULL
	        ? (PFN_vkGetInstanceProcAddr)(void *)GetProcAddress(c->vulkan_loader, "vkGetInstanceProcAddr")
	        : NULL;

	struct u_string_list *req_inst =
	    u_string_list_create_from_array(required_instance_extensions, KVB_ARRAY_SIZE(required_instance_extensions));
	struct u_string_list *opt_inst =
	    u_string_list_create_from_array(optional_instance_extensions, KVB_ARRAY_SIZE(optional_instance_extensions));
	struct u_string_list *req_dev =
	    u_string_list_create_from_array(required_device_extensions, KVB_ARRAY_SIZE(required_device_extensions));
	struct u_string_list *opt_dev =
	    u_string_list_create_from_array(optional_device_extensions, KVB_ARRAY_SIZE(optional_device_extensions));

	struct comp_vulkan_arguments args = {
	    .required_instance_version = VK_MAKE_VERSION(1, 0, 0),
	    .get_instance_proc_address = gipa,
	    .required_instance_extensions = req_inst,
	    .optional_instance_extensions = opt_inst,
	    .required_device_extensions = req_dev,
	    .optional_device_extensions = opt_dev,
	    .log_level = c->log_level,
	    .only_compute_queue = false,
	    .timeline_semaphore = true,
	    .selected_gpu_index = -1,
	    .client_gpu_index = -1,
	    .scanout_adapter_luid = c->scanout_adapter_luid,
	    .render_adapter_luid = c->render_adapter_luid,
	};
	struct comp_vulkan_results results;
	memset(&results, 0, sizeof(results));
	struct vk_bundle *vk = &c->base.vk;
	// Short-circuit: comp_vulkan_init_bundle is not called when any extension list failed to
	// allocate.
	bool ok = req_inst != NULL && opt_inst != NULL && req_dev != NULL && opt_dev != NULL &&
	          comp_vulkan_init_bundle(vk, &args, &results);

	// The environment is restored and the lists destroyed on both outcomes, once the bundle setup
	// has returned.
	env_restore(&saved);
	u_string_list_destroy(&req_inst);
	u_string_list_destroy(&opt_inst);
	u_string_list_destroy(&req_dev);
	u_string_list_destroy(&opt_dev);

	if (!ok) {
		// The instance may exist without a device; its queue mutexes were
		// made just before the device.
		bundle_teardown(vk, vk->instance != VK_NULL_HANDLE);
		// Zeroing leaves an empty bundle behind, so later teardown or comp_base_fini finds no live
		// handles.
		memset(vk, 0, sizeof(*vk));
		return false;
	}

	// These identities reach clients only through sys_info, which the multi-client compositor
	// receives at creation.
	memcpy(c->sys_info.compositor_vk_device_uuid, results.selected_gpu_deviceUUID, VK_UUID_SIZE);
	memcpy(c->sys_info.client_vk_device_uuid, results.client_gpu_deviceUUID, VK_UUID_SIZE);
	memcpy(c->sys_info.client_d3d_device_luid, results.client_gpu_deviceLUID, VK_LUID_SIZE);
	c->sys_info.client_d3d_device_luid_valid = results.client_gpu_deviceLUID_valid;

	// Shared swapchain state needs the device; if it fails, the device, mutexes and instance
	// already made are torn down.
	if (comp_swapchain_shared_init(&c->base.cscs, vk) != KVB_SUCCESS) {
		bundle_teardown(vk, true);
		memset(vk, 0, sizeof(*vk));
		return false;
	}
	return true;
}

/*
 *
 * Operations.
 *
 */

static kvb_result
null_compositor_begin_session(kvb_compositor *xc, const kvb_begin_session_info *info)
{
	// Sessions need no per-session state here; begin and end only log.
	U_LOG_IFL_D(null_compositor(xc)->log_level, "BEGIN_SESSION");
	return KVB_SUCCESS;
}

static kvb_result
null_compositor_end_session(kvb_compositor *xc)
{
	U_LOG_IFL_D(null_compositor(xc)->log_level, "END_SESSION");
	return KVB_SUCCESS;
}

static kvb_result
null_compositor_predict_frame(kvb_compositor *xc,
                              int64_t *out_frame_id,
                              int64_t *out_wake_up_time_ns,
                              int64_t *out_predicted_gpu_time_ns,
                              int64_t *out_predicted_display_time_ns,
                              int64_t *out_predicted_display_period_ns)
{
	struct null_compositor *c = null_compositor(xc);
	U_LOG_IFL_T(c->log_level, "PREDICT_FRAME");
	// Outputs that the interface does not expose are received into locals and dropped.
	int64_t desired_present_time_ns = 0;
	int64_t present_slop_ns = 0;
	int64_t min_display_period_ns = 0;
	u_pc_predict(c->upc, os_monotonic_get_ns(), out_frame_id, out_wake_up_time_ns, &desired_present_time_ns,
	             &present_slop_ns, out_predicted_display_time_ns, out_predicted_display_period_ns,
	             &min_display_period_ns);
	return KVB_SUCCESS;
}

static kvb_result
null_compositor_mark_frame(kvb_compositor *xc, int64_t frame_id, uint32_t point, int64_t when_ns)
{
	struct null_compositor *c = null_compositor(xc);
	U_LOG_IFL_T(c->log_level, "MARK_FRAME %i", (int)point);
	// Only wake-up is forwarded; other points are ignored because layer_commit marks begin and
	// submit itself.
	if (point == U_TIMING_POINT_WAKE_UP) {
		u_pc_mark_point(c->upc, U_TIMING_POINT_WAKE_UP, frame_id, when_ns);
	}
	return KVB_SUCCESS;
}

static kvb_result
null_compositor_begin_frame(kvb_compositor *xc, int64_t frame_id)
{
	U_LOG_IFL_T(null_compositor(xc)->log_level, "BEGIN_FRAME");
	return KVB_SUCCESS;
}

static kvb_result
null_compositor_discard_frame(kvb_compositor *xc, int64_t frame_id)
{
	U_LOG_IFL_T(null_compositor(xc)->log_level, "DISCARD_FRAME");
	return KVB_SUCCESS;
}

static kvb_result
null_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	struct null_compositor *c = null_compositor(xc);
	U_LOG_IFL_T(c->log_level, "LAYER_COMMIT");
	// Frame id and display time come from the layers accumulated by the base since begin_frame.
	const int64_t frame_id = c->base.layer_accum.data.frame_id;
	const int64_t display_time_ns = c->base.layer_accum.data.display_time_ns;

	// Two views are queried with an eye separation of 0.063 along x.
	const kvb_vec3 eye_relation = {0.063f, 0.0f, 0.0f};
	kvb_space_relation head_relation;
	kvb_fov fovs[2];
	kvb_pose poses[2];
	memset(&head_relation, 0, sizeof(head_relation));
	kvb_result ret =
	    kvb_device_get_view_poses(c->xdev, &eye_relation, display_time_ns, 2, &head_relation, fovs, poses);
	// A pose failure is returned before the sync handle is closed or any timing point is marked.
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// The handle is taken over and closed unread; both 0 and INVALID_HANDLE_VALUE count as no
	// handle.
	if (sync_handle != 0 && (HANDLE)sync_handle != INVALID_HANDLE_VALUE) {
		CloseHandle((HANDLE)sync_handle);
	}
	// Nothing is rendered, so begin, submit-begin and submit-end are marked back to back to keep
	// the pacer's frame timeline complete.
	u_pc_mark_point(c->upc, U_TIMING_POINT_BEGIN, frame_id, os_monotonic_get_ns());
	u_pc_mark_point(c->upc, U_TIMING_POINT_SUBMIT_BEGIN, frame_id, os_monotonic_get_ns());
	u_pc_mark_point(c->upc, U_TIMING_POINT_SUBMIT_END, frame_id, os_monotonic_get_ns());
	// Releases swapchains the base has queued for destruction, once per committed frame.
	comp_swapchain_shared_garbage_collect(&c->base.cscs);
	return KVB_SUCCESS;
}

static kvb_result
null_compositor_get_display_refresh_rate(kvb_compositor *xc, float *out_display_refresh_rate_hz)
{
	*out_display_refresh_rate_hz = null_compositor(xc)->sys_info.refresh_rates_hz[0];
	return KVB_SUCCESS;
}

static kvb_result
null_compositor_request_display_refresh_rate(kvb_compositor *xc, float display_refresh_rate_hz)
{
	// The rate is fixed by the pacer, so requests are accepted and ignored.
	return KVB_SUCCESS;
}

// Without a Vulkan device the base has nothing to make swapchains, fences or
// semaphores on: refuse them instead of calling into an empty bundle.
static kvb_result
no_vulkan(const char *what)
{
	// Logged at error level on every refused call.
	U_LOG_E("%s: the null compositor has no Vulkan device", what);
	return KVB_ERROR_VULKAN;
}

static kvb_result
no_vulkan_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	return no_vulkan("create_swapchain");
}

static kvb_result
no_vulkan_import_swapchain(kvb_compositor *xc,
                           const kvb_swapchain_create_info *info,
                           kvb_image_native *native_images,
                           uint32_t image_count,
                           kvb_swapchain **out_xsc)
{
	return no_vulkan("import_swapchain");
}

static kvb_result
no_vulkan_import_fence(kvb_compositor *xc, kvb_native_handle handle, struct kvb_compositor_fence **out_xcf)
{
	return no_vulkan("import_fence");
}

static kvb_result
no_vulkan_create_semaphore(kvb_compositor *xc,
                           kvb_native_handle *out_handle,
                           struct kvb_compositor_semaphore **out_xcsem)
{
	return no_vulkan("create_semaphore");
}

// Also used on creation failure, where calloc has left vulkan_ok false and vulkan_loader NULL, so
// only the base and pacer are finalised.
static void
null_compositor_destroy(kvb_compositor *xc)
{
	struct null_compositor *c = null_compositor(xc);
	U_LOG_IFL_D(c->log_level, "NULL_COMP_DESTROY");
	struct vk_bundle *vk = &c->base.vk;
	if (c->vulkan_ok) {
		// Swapchains go before the device they were made on; FreeLibrary follows bundle_teardown
		// because the bundle's function pointers come from that DLL.
		comp_swapchain_shared_garbage_collect(&c->base.cscs);
		comp_swapchain_shared_destroy(&c->base.cscs, vk);
		bundle_teardown(vk, true);
	}
	if (c->vulkan_loader != NULL) {
		FreeLibrary(c->vulkan_loader);
	}
	comp_base_fini(&c->base);
	u_pc_destroy(&c->upc);
	free(c);
}

/*
 *
 * Creation.
 *
 */

static void
compositor_init_sys_info(struct null_compositor *c)
{
	kvb_system_compositor_info *info = &c->sys_info;
	kvb_device *xdev = c->xdev;
	// A NULL device or NULL hmd yields zero views, so no view entries are written.
	const kvb_hmd_parts *hmd = xdev != NULL ? xdev->hmd : NULL;
	uint32_t view_count = hmd != NULL ? (uint32_t)hmd->view_count : 0;
	if (view_count > KVB_MAX_VIEWS) {
		view_count = KVB_MAX_VIEWS;
	}
	const uint32_t panel_w = hmd != NULL ? hmd->screens[0].width_pixels : 0;
	const uint32_t panel_h = hmd != NULL ? hmd->screens[0].height_pixels : 0;
	// A 2880x1600 panel with 2 views gives 1440x1600 per view; a zero panel width gives 320, while
	// the height falls back to 240 only when the panel height itself is 0.
	const uint32_t w = (panel_w == 0 || view_count == 0) ? NULL_FALLBACK_VIEW_WIDTH : panel_w / view_count;
	const uint32_t h = panel_h == 0 ? NULL_FALLBACK_VIEW_HEIGHT : panel_h;

	// Recommended and max sizes are the same, with one sample, so clients get exactly the
	// panel-derived size.
	info->max_layers = KVB_MAX_LAYERS;
	for (uint32_t i = 0; i < view_count; i++) {
		info->views[i].recommended.width_pixels = w;
		info->views[i].recommended.height_pixels = h;
		info->views[i].recommended.sample_count = 1;
		info->views[i].max.width_pixels = w;
		info->views[i].max.height_pixels = h;
		info->views[i].max.sample_count = 1;
	}
	U_LOG_IFL_I(c->log_level, "Null compositor view: %lux%lu per eye (native: %lux%lu)", (unsigned long)w,
	            (unsigned long)h, (unsigned long)panel_w, (unsigned long)panel_h);

	uint64_t blend_count = hmd != NULL ? hmd->blend_mode_count : 0;
	// KVB_ARRAY_SIZE is sizeof-based and unevaluated, so it does not dereference hmd even when hmd
	// is NULL.
	if (blend_count > KVB_ARRAY_SIZE(hmd->blend_modes)) {
		blend_count = KVB_ARRAY_SIZE(hmd->blend_modes);
	}
	for (uint64_t i = 0; i < blend_count; i++) {
		info->supported_blend_modes[i] = hmd->blend_modes[i];
	}
	// The clamp above keeps the count within the array before the narrowing cast.
	info->supported_blend_mode_count = (uint8_t)blend_count;

	info->refresh_rate_count = 1;
	// Derived back from the truncated interval: 11,111,111 ns gives 90.0000009, stored as 90.0f;
	// the 50,000,000 ns fallback gives 20 Hz.
	info->refresh_rates_hz[0] = (float)(1.0 / ((double)c->frame_interval_ns / 1000000000.0));
}

// Once per process: a machine without the Vulkan Win32 interop (Wine among
// them) says so once, not at every system creation.
static void
log_no_vulkan_once(void)
{
	static int32_t logged;
	// The exchange returns 0 only to the first caller in the process, so the warning prints once
	// even with concurrent creations.
	if (__atomic_exchange_n(&logged, 1, __ATOMIC_ACQ_REL) == 0) {
		U_LOG_W("Vulkan init failed, continuing without Vulkan (D3D11 native compositor will be used at session "
		        "level)");
	}
}

kvb_result
null_compositor_create_system_with_dims(kvb_device *xdev,
                                        float refresh_rate_hz,
                                        uint64_t scanout_adapter_luid,
                                        uint64_t render_adapter_luid,
                                        kvb_system_compositor **out_xsysc)
{
	// calloc zeroes every field, which the failure paths rely on: NULL pacer, NULL loader,
	// vulkan_ok false, empty target operations.
	struct null_compositor *c = (struct null_compositor *)calloc(1, sizeof(*c));
	if (c == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	kvb_compositor *xc = &c->base.base.base;
	c->log_level = debug_get_log_option_compositor_log();
	c->scanout_adapter_luid = scanout_adapter_luid;
	c->render_adapter_luid = render_adapter_luid;

	c->frame_interval_ns = null_compositor_frame_interval_ns(refresh_rate_hz);
	// Only a real rate is logged; the fallback interval is used silently.
	if (refresh_rate_hz > 0.0f) {
		U_LOG_IFL_I(c->log_level, "Using display refresh rate: %.0f Hz (interval: %llu ns)", (double)refresh_rate_hz,
		            (unsigned long long)c->frame_interval_ns);
	}

	c->xdev = xdev;
	U_LOG_IFL_D(c->log_level, "Doing init %p", (void *)c);
	U_LOG_IFL_I(c->log_level,
	            "Null compositor: acting as the system compositor (carries the adapter LUIDs and the panel refresh "
	            "rate). The per-API native compositor is created at xrCreateSession \xe2\x80\x94 this line is EXPECTED "
	            "and does not indicate a misconfigured build.");

	// Nothing else is set up yet, so a plain free is enough here.
	kvb_result ret = comp_base_init(&c->base);
	if (ret != KVB_SUCCESS) {
		free(c);
		return ret;
	}
	// create_swapchain, import_swapchain, import_fence and create_semaphore are not set here; they
	// stay as comp_base_init left them unless Vulkan fails below.
	xc->begin_session = null_compositor_begin_session;
	xc->end_session = null_compositor_end_session;
	xc->predict_frame = null_compositor_predict_frame;
	xc->mark_frame = null_compositor_mark_frame;
	xc->begin_frame = null_compositor_begin_frame;
	xc->discard_frame = null_compositor_discard_frame;
	xc->layer_commit = null_compositor_layer_commit;
	xc->get_display_refresh_rate = null_compositor_get_display_refresh_rate;
	xc->request_display_refresh_rate = null_compositor_request_display_refresh_rate;
	xc->destroy = null_compositor_destroy;

	// The pacer starts at the current monotonic time with the fixed interval; its failure is
	// reported as KVB_ERROR_VULKAN.
	if (u_pc_fake_create((int64_t)c->frame_interval_ns, os_monotonic_get_ns(), &c->upc) != KVB_SUCCESS ||
	    c->upc == NULL) {
		U_LOG_E("Failed to create fake pacing helper!");
		U_LOG_IFL_D(c->log_level, "Failed to init pacing %p", (void *)c);
		// The operations are already installed, so the full destroy path can be used.
		null_compositor_destroy(xc);
		return KVB_ERROR_VULKAN;
	}

	// A failed Vulkan set-up does not fail creation; only the four Vulkan-backed operations are
	// refused.
	c->vulkan_ok = compositor_init_vulkan(c);
	if (!c->vulkan_ok) {
		log_no_vulkan_once();
		xc->create_swapchain = no_vulkan_create_swapchain;
		xc->import_swapchain = no_vulkan_import_swapchain;
		xc->import_fence = no_vulkan_import_fence;
		xc->create_semaphore = no_vulkan_create_semaphore;
	}

	compositor_init_sys_info(c);

	// Swapchain formats can only be queried with a device, so without Vulkan xc->info keeps no
	// formats.
	if (c->vulkan_ok) {
		struct comp_vulkan_formats formats;
		memset(&formats, 0, sizeof(formats));
		comp_vulkan_formats_check(&c->base.vk, &formats);
		comp_vulkan_formats_copy_to_info(&formats, &xc->info);
		comp_vulkan_formats_log(c->log_level, &formats);
		xc->info.client_sync_disabled = 1;
	}

	U_LOG_IFL_D(c->log_level, "Done %p", (void *)c);

	struct u_pacing_app_factory *upaf = NULL;
	// The application pacing factory is handed to the multi-client compositor with the rest.
	ret = u_pa_factory_create(&upaf);
	if (ret != KVB_SUCCESS) {
		null_compositor_destroy(xc);
		return ret;
	}
	// From here the multi-client compositor owns c; its creation result is returned unchanged.
	return comp_multi_create_system_compositor(&c->base.base, upaf, &c->sys_info, false, &c->target_service,
	                                           out_xsysc);
}

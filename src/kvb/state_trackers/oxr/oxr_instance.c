// The instance: extension list, creation against the runtime instance,
// destruction with a parked record, properties, event polling and the
// performance-counter conversions.
#include "oxr_instance.h"
#include "oxr_visibility_mask.h"
#include "oxr_api_funcs.h"
#include "oxr_event.h"
#include "oxr_generated.h"
#include "oxr_handle.h"
#include "oxr_interaction_profiles.h"
#include "oxr_mcp_hooks.h"
#include "oxr_objects.h"
#include "oxr_path.h"
#include "oxr_system.h"
#include "oxr_verify.h"

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_instance.h"
#include "kvb_space.h"
#include "kvb_system.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_hashset.h"
#include "u_logging.h"
#include "u_sandbox.h"
#include "u_var.h"

#include <mmsystem.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// Every extension flag is one byte, so the struct size equals the extension count. A flag of any
// other size breaks the build.
_Static_assert(sizeof(struct oxr_instance_extensions) == OXR_EXTENSION_COUNT, "one byte per extension");

// Each environment option is read once and cached. OXR_PARALLEL_VIEWS is tristate, and only an
// explicit ON enables the quirk.
DEBUG_GET_ONCE_BOOL_OPTION(lifecycle_verbose, "OXR_LIFECYCLE_VERBOSE", false)
DEBUG_GET_ONCE_BOOL_OPTION(debug_views, "OXR_DEBUG_VIEWS", false)
DEBUG_GET_ONCE_BOOL_OPTION(debug_spaces, "OXR_DEBUG_SPACES", false)
DEBUG_GET_ONCE_BOOL_OPTION(debug_bindings, "OXR_DEBUG_BINDINGS", false)
DEBUG_GET_ONCE_BOOL_OPTION(recenter_stage, "OXR_RECENTER_STAGE", false)
DEBUG_GET_ONCE_TRISTATE_OPTION(parallel_views, "OXR_PARALLEL_VIEWS")

#define XR_RESULT_SERVICE_VERSION_SKEW XR_ERROR_SERVICE_VERSION_SKEW_HVN

/*
 *
 * Process-wide state.
 *
 */

static struct oxr_instance *current_instance;
// The most recently destroyed instance record, kept allocated so a stale handle still points at
// readable memory. It is freed when the next instance is destroyed.
static struct oxr_instance *parked_instance;

#define PARKED_STUB_COUNT 512

// The only function in the stub table. Every slot returns XR_EVENT_UNAVAILABLE whatever index a
// caller uses.
static XrResult XRAPI_CALL
oxr_parked_instance_stub(void)
{
	return XR_EVENT_UNAVAILABLE;
}

typedef XrResult(XRAPI_PTR *parked_stub_fn)(void);
static parked_stub_fn parked_stub_table[PARKED_STUB_COUNT];

// Plain process-wide pointer, read and written without a lock.
struct oxr_instance *
oxr_instance_get_current(void)
{
	return current_instance;
}

void
oxr_instance_set_current(struct oxr_instance *inst)
{
	current_instance = inst;
}

/*
 *
 * Creation.
 *
 */

static void
log_runtime_identity(void)
{
	// Finds the module that contains oxr_instance_create, that is, the module running this code,
	// without raising its reference count. A result of MAX_PATH or more from GetModuleFileNameW
	// means the path was truncated, so it is treated as unknown.
	wchar_t module_path[MAX_PATH] = {0};
	bool have_path = false;
	HMODULE self = NULL;
	if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
	                       (LPCWSTR)(void *)oxr_instance_create, &self)) {
		DWORD len = GetModuleFileNameW(self, module_path, MAX_PATH);
		have_path = len > 0 && len < MAX_PATH;
	}

	wchar_t runtime_json[MAX_PATH] = {0};
	// When the buffer is too small, GetEnvironmentVariableW returns the needed size. A long value
	// therefore counts as unset, as does a missing variable (0).
	DWORD json_len = GetEnvironmentVariableW(L"XR_RUNTIME_JSON", runtime_json, MAX_PATH);
	bool have_json = json_len > 0 && json_len < MAX_PATH;

	// Logged at warn level, so the identity line appears whenever warnings are enabled.
	if (u_log_get_global_level() <= U_LOGGING_WARN) {
		U_LOG(U_LOGGING_WARN, "Halvorn runtime v%u.%u.%u '%s' loaded from: %ls (XR_RUNTIME_JSON=%ls)",
		      OXR_RUNTIME_VERSION_MAJOR, OXR_RUNTIME_VERSION_MINOR, OXR_RUNTIME_VERSION_PATCH,
		      OXR_RUNTIME_VERSION_STRING, have_path ? module_path : L"<unknown>",
		      have_json ? runtime_json : L"<unset>");
	}

	if (!have_path) {
		return;
	}
	// A vulkan-1.dll beside the runtime shadows the system loader.
	wchar_t *slash = wcsrchr(module_path, L'\\');
	// Both separators are accepted, and the one nearer the end marks the directory.
	wchar_t *fslash = wcsrchr(module_path, L'/');
	if (fslash != NULL && (slash == NULL || fslash > slash)) {
		slash = fslash;
	}
	if (slash == NULL) {
		return;
	}
	// dir_len keeps the trailing separator. For example, "C:\rt\x.dll" has its last backslash at
	// index 5, so dir_len is 6 and the copy starts "C:\rt\".
	size_t dir_len = (size_t)(slash - module_path) + 1;
	const wchar_t *name = L"vulkan-1.dll";
	// The +1 leaves room for the terminator.
	if (dir_len + wcslen(name) + 1 > MAX_PATH) {
		return;
	}
	wchar_t stray[MAX_PATH];
	wmemcpy(stray, module_path, dir_len);
	wcscpy(stray + dir_len, name);
	// Any readable attributes mean a file of that name exists beside the runtime.
	if (GetFileAttributesW(stray) != INVALID_FILE_ATTRIBUTES) {
		U_LOG_W("#1229: STRAY vulkan-1.dll found beside the runtime: %ls \xe2\x80\x94 it SHADOWS the system loader "
		        "in C:\\Windows\\System32 and is a known cause of access violations inside the GPU vendor's ICD "
		        "(which the event log misattributes to the driver). DELETE IT; the runtime uses the system loader.",
		        stray);
	}
}

// The first matching rule wins. An instance with the workspace extension is a controller even if
// it also enables headless and display info. Headless alone, without display info, falls through.
static enum ipc_client_class
requested_client_class(const struct oxr_instance_extensions *ext)
{
	if (ext->HVN_spatial_workspace) {
		return IPC_CLIENT_CLASS_CONTROLLER;
	}
	if (ext->PLX_headless && ext->HVN_display_info) {
		return IPC_CLIENT_CLASS_RELAY;
	}
	if (ext->HVN_weave) {
		return IPC_CLIENT_CLASS_PRESENT_OWNER;
	}
	return IPC_CLIENT_CLASS_APP;
}

static void
fill_instance_info(const XrInstanceCreateInfo *createInfo,
                   const struct oxr_instance_extensions *ext,
                   kvb_instance_info *info)
{
	// Zeroing first leaves every field not set below at zero.
	memset(info, 0, sizeof(*info));
	// The application name is cut to 127 characters whatever the buffer holds.
	snprintf(info->application_name, sizeof(info->application_name), "%.127s",
	         createInfo->applicationInfo.applicationName);
	info->ext_hand_tracking_enabled = ext->EXT_hand_tracking;
	info->ext_hand_tracking_data_source_enabled = ext->EXT_hand_tracking_data_source;
	info->ext_eye_gaze_interaction_enabled = ext->EXT_eye_gaze_interaction;
	info->ext_hand_interaction_enabled = ext->EXT_hand_interaction;
	info->ext_win32_appcontainer_compatible_enabled = ext->EXT_win32_appcontainer_compatible;
	info->is_workspace_controller = ext->HVN_spatial_workspace;
	info->ext_weave_enabled = ext->HVN_weave;
	info->client_class = (uint32_t)requested_client_class(ext);
	info->is_workspace_session = u_sandbox_is_workspace_session() ? 1 : 0;
	info->ext_win32_window_binding_enabled = ext->HVN_win32_window_binding;
}

// Runs the handle's destroy path, which frees whatever creation has set up so far, and passes the
// result through.
static XrResult
fail_destroyed(struct oxr_logger *log, struct oxr_instance *inst, XrResult result)
{
	oxr_handle_destroy(log, &inst->handle);
	return result;
}

static const char *
device_name(kvb_device *xdev)
{
	return xdev != NULL ? xdev->str : "<none>";
}

static const char *
role_name(kvb_system_devices *xsysd, int32_t index)
{
	// Role indices are -1 when there is no device. An index is used only when it is below both the
	// device count and the array size.
	if (index < 0 || (uint64_t)index >= xsysd->xdev_count || index >= KVB_SYSTEM_MAX_DEVICES) {
		return "<none>";
	}
	return device_name(xsysd->xdevs[index]);
}

static void
oxr_instance_print_selected_devices(struct oxr_logger *log, struct oxr_instance *inst)
{
	kvb_system_devices *xsysd = inst->xsysd;
	kvb_system_roles roles;
	memset(&roles, 0, sizeof(roles));
	roles.left = roles.right = roles.gamepad = -1;
	roles.hand_tracking.unobstructed.left = roles.hand_tracking.unobstructed.right = -1;
	roles.hand_tracking.conforming.left = roles.hand_tracking.conforming.right = -1;
	roles.rig = -1;
	if (xsysd->get_roles != NULL) {
		kvb_system_devices_get_roles(xsysd, &roles);
	}

	oxr_log(log,
	        "Selected devices\n\tHead: '%s'\n\tEyes: '%s'\n\tLeft: '%s'\n\tRight: '%s'\n\tGamepad: '%s'\n\t"
	        "Hand-Tracking Left (unobstructed): '%s'\n\tHand-Tracking Right (unobstructed): '%s'\n\t"
	        "Hand-Tracking Left (conforming): '%s'\n\tHand-Tracking Right (conforming): '%s'",
	        device_name(xsysd->static_roles.head), device_name(xsysd->static_roles.eyes),
	        role_name(xsysd, roles.left), role_name(xsysd, roles.right), role_name(xsysd, roles.gamepad),
	        device_name(xsysd->static_roles.hand_tracking.unobstructed.left),
	        device_name(xsysd->static_roles.hand_tracking.unobstructed.right),
	        device_name(xsysd->static_roles.hand_tracking.conforming.left),
	        device_name(xsysd->static_roles.hand_tracking.conforming.right));
}

static void
detect_engine(struct oxr_instance *inst, const XrInstanceCreateInfo *createInfo)
{
	const char *engine = createInfo->applicationInfo.engineName;
	uint32_t version = createInfo->applicationInfo.engineVersion;
	uint32_t major = 0;
	// Only these two engine names are recognised. For any other name, appinfo_detected is left as
	// it was, and skip_end_session comes out false.
	if (strcmp(engine, "UnrealEngine4") == 0) {
		major = 4;
	} else if (strcmp(engine, "UnrealEngine5") == 0) {
		major = 5;
	}
	if (major != 0) {
		inst->appinfo_detected.engine.name = "UnrealEngine";
		inst->appinfo_detected.engine.major = major;
		// The engine version packs minor in the high 16 bits and patch in the low 16. For example,
		// 0x001B0003 gives minor 27 and patch 3, which with major 4 turns skip_end_session on.
		inst->appinfo_detected.engine.minor = (version >> 16) & 0xffff;
		inst->appinfo_detected.engine.patch = version & 0xffff;
	}

	inst->quirks.disable_vulkan_format_depth_stencil = false;
	inst->quirks.skip_end_session = major == 4 && inst->appinfo_detected.engine.minor <= 27;
	inst->quirks.no_validation_error_in_create_ref_space = true;
	inst->quirks.parallel_views = debug_get_tristate_option_parallel_views() == DEBUG_TRISTATE_ON;
	inst->recenter_stage = debug_get_bool_option_recenter_stage();
}

static void
attach_renderdoc(struct oxr_instance *inst)
{
	// RenderDoc is used only if its DLL is already in the process. GetModuleHandleA never loads
	// it.
	HMODULE renderdoc = GetModuleHandleA("renderdoc.dll");
	if (renderdoc == NULL) {
		return;
	}
	typedef int (*get_api_fn)(int version, void **out_api);
	get_api_fn get_api = (get_api_fn)(void *)GetProcAddress(renderdoc, "RENDERDOC_GetAPI");
	if (get_api == NULL) {
		return;
	}
	void *api = NULL;
	// The API pointer is kept only when the query returns 1. Otherwise renderdoc_api keeps its
	// earlier value.
	if (get_api(10500, &api) == 1) {
		inst->renderdoc_api = api;
	}
}

static const char *
bool_text(bool value)
{
	return value ? "true" : "false";
}

// Creation order matters. Locks, paths and name stores come first, then the service instance and
// its system. A head device is required. Then come the system fill, time state, quirks and
// logging. Failures after the handle is allocated go through oxr_handle_destroy, so destroy must
// cope with a half-built instance.
XrResult
oxr_instance_create(struct oxr_logger *log,
                    const XrInstanceCreateInfo *createInfo,
                    XrVersion version,
                    const struct oxr_instance_extensions *extensions,
                    struct oxr_instance **out_inst)
{
	struct oxr_instance *inst = NULL;
	XrResult ret = OXR_ALLOCATE_HANDLE(log, inst, OXR_XR_DEBUG_INSTANCE, oxr_instance_destroy, NULL);
	if (ret != XR_SUCCESS) {
		return ret;
	}

	log_runtime_identity();

	// Raises the system timer resolution to 1 ms. The flag makes destroy call timeEndPeriod
	// exactly once, and only if this ran.
	timeBeginPeriod(1);
	inst->timer_period_raised = true;

	inst->extensions = *extensions;
	inst->openxr_version = version;
	inst->lifecycle_verbose = debug_get_bool_option_lifecycle_verbose();
	inst->debug_spaces = debug_get_bool_option_debug_spaces();
	inst->debug_views = debug_get_bool_option_debug_views();
	inst->debug_bindings = debug_get_bool_option_debug_bindings();
	inst->system.inst = inst;

	if (os_mutex_init(&inst->event_mutex) != 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init mutex");
	}
	// Each ready flag is set right after its init succeeds, so destroy tears down only the mutexes
	// that exist.
	inst->event_mutex_ready = true;
	if (os_mutex_init(&inst->session_list_mutex) != 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init sessions mutex");
	}
	inst->session_list_mutex_ready = true;
	if (os_mutex_init(&inst->sync_action_mutex) != 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init sync action mutex");
	}
	inst->sync_action_mutex_ready = true;
	if (os_mutex_init(&inst->system.views_change.mutex) != 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init views change mutex");
	}
	inst->system.views_change.mutex_ready = true;
	if (os_mutex_init(&inst->system.dynamic_roles.mutex) != 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init dynamic roles mutex");
	}
	inst->system.dynamic_roles.mutex_ready = true;
	// Generation 0: nothing seen yet.
	inst->system.dynamic_roles.cache.left = -1;
	inst->system.dynamic_roles.cache.right = -1;
	inst->system.dynamic_roles.cache.gamepad = -1;
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	// Recursive, so a thread that already holds the action-set name lock may take it again.
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	int mret = pthread_mutex_init(&inst->action_set_name_mutex, &attr);
	pthread_mutexattr_destroy(&attr);
	if (mret != 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init action set name mutex");
	}
	inst->action_set_name_mutex_ready = true;

	ret = oxr_path_init(log, inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}

	// Both the return code and the stored pointer are checked before the store is used.
	if (u_hashset_create(&inst->action_set_name_store) != 0 || inst->action_set_name_store == NULL) {
		oxr_handle_destroy(log, &inst->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to create name_store hashset");
	}
	if (u_hashset_create(&inst->action_set_loc_store) != 0 || inst->action_set_loc_store == NULL) {
		oxr_handle_destroy(log, &inst->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to create loc_store hashset");
	}

	// Results not checked: a failed intern leaves the id XR_NULL_PATH.
	oxr_path_intern(log, inst, "/user/hand/left", 15, &inst->path_cache.left);
	// Lengths are passed explicitly and must match the literals: "/user/hand/right" is 16
	// characters. The interned ids are cached for top-level path comparisons.
	oxr_path_intern(log, inst, "/user/hand/right", 16, &inst->path_cache.right);
	oxr_path_intern(log, inst, "/user/head", 10, &inst->path_cache.head);
	oxr_path_intern(log, inst, "/user/gamepad", 13, &inst->path_cache.gamepad);
	oxr_path_intern(log, inst, "/user/eyes_ext", 14, &inst->path_cache.eyes);
	oxr_path_intern(log, inst, "/user", 5, &inst->path_cache.user);
	for (size_t i = 0; i < OXR_INTERACTION_PROFILE_TEMPLATE_COUNT; i++) {
		struct oxr_interaction_profile_template *tmpl = &oxr_interaction_profile_templates[i];
		// Each template's path id is written into the shared template table in place.
		oxr_path_intern(log, inst, tmpl->path_string, strlen(tmpl->path_string), &tmpl->path);
	}

	kvb_instance_info info;
	fill_instance_info(createInfo, extensions, &info);

	// Quota and version-skew refusals map to their own XrResults. Any other failure is a generic
	// runtime failure.
	kvb_result xret = kvb_instance_create(&info, &inst->kvb_inst);
	if (xret == KVB_ERROR_CLIENT_QUOTA_REACHED) {
		oxr_handle_destroy(log, &inst->handle);
		return oxr_log_error(log, XR_ERROR_LIMIT_REACHED,
		                     "The Halvorn service refused the connection: client quota reached (class %u)",
		                     info.client_class);
	}
	if (xret == KVB_ERROR_IPC_VERSION_SKEW) {
		oxr_handle_destroy(log, &inst->handle);
		return oxr_log_error(log, XR_RESULT_SERVICE_VERSION_SKEW,
		                     "The Halvorn client library and the running service are different builds (version "
		                     "skew) - relaunch the application");
	}
	if (xret != KVB_SUCCESS) {
		oxr_handle_destroy(log, &inst->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to create instance '%i'", (int)xret);
	}

	xret = kvb_instance_create_system(inst->kvb_inst, &inst->xsys, &inst->xsysd, &inst->xso, &inst->xsysc);
	if (xret != KVB_SUCCESS) {
		oxr_handle_destroy(log, &inst->handle);
		return oxr_log_error(log, XR_ERROR_INITIALIZATION_FAILED, "Failed to create the system '%i'", (int)xret);
	}
	if (inst->xsysd == NULL) {
		oxr_handle_destroy(log, &inst->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Huh?! Field sys->xsysd was NULL?");
	}
	if (inst->xsysc == NULL) {
		oxr_handle_destroy(log, &inst->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Huh?! Field sys->xsysc was NULL?");
	}
	// The instance needs a head device. Left, right and the other roles may be absent.
	kvb_device *head = inst->xsysd->static_roles.head;
	if (head == NULL) {
		oxr_handle_destroy(log, &inst->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to find any HMD device");
	}

	// A head without an hmd part reports zero views. The system is filled in as system id 1.
	uint32_t view_count = head->hmd != NULL ? (uint32_t)head->hmd->view_count : 0;
	ret = oxr_system_fill_in(log, inst, 1, view_count, &inst->system);
	if (ret != XR_SUCCESS) {
		return fail_destroyed(log, inst, ret);
	}

	// Runtime time is anchored to the service instance's startup timestamp, so it must follow
	// kvb_instance_create.
	inst->timekeeping = time_state_create(inst->kvb_inst->startup_timestamp);
	if (inst->timekeeping == NULL) {
		oxr_handle_destroy(log, &inst->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to create the time state");
	}

	// The quirks depend on the application info, so they are set only after the system exists and
	// just before they are logged.
	detect_engine(inst, createInfo);

	u_var_add_root(inst, "XrInstance", false);

	// From here on, log messages carry this instance.
	oxr_logger_set_instance(log, inst);
	XrVersion api = createInfo->applicationInfo.apiVersion;
	oxr_log(log,
	        "Instance created\n"
	        "\tcreateInfo->applicationInfo.applicationName: %s\n"
	        "\tcreateInfo->applicationInfo.applicationVersion: %i\n"
	        "\tcreateInfo->applicationInfo.engineName: %s\n"
	        "\tcreateInfo->applicationInfo.engineVersion: %i\n"
	        "\tcreateInfo->applicationInfo.apiVersion: %d.%d.%d\n"
	        "\tappinfo.detected.engine.name: %s\n"
	        "\tappinfo.detected.engine.version: %i.%i.%i\n"
	        "\tquirks.disable_vulkan_format_depth_stencil: %s\n"
	        "\tquirks.no_validation_error_in_create_ref_space: %s\n"
	        "\tquirks.skip_end_session: %s\n"
	        "\tquirks.parallel_views: %s\n",
	        createInfo->applicationInfo.applicationName, (int)createInfo->applicationInfo.applicationVersion,
	        createInfo->applicationInfo.engineName, (int)createInfo->applicationInfo.engineVersion,
	        (int)XR_VERSION_MAJOR(api), (int)XR_VERSION_MINOR(api), (int)XR_VERSION_PATCH(api),
	        inst->appinfo_detected.engine.name != NULL ? inst->appinfo_detected.engine.name : "",
	        (int)inst->appinfo_detected.engine.major, (int)inst->appinfo_detected.engine.minor,
	        (int)inst->appinfo_detected.engine.patch, bool_text(inst->quirks.disable_vulkan_format_depth_stencil),
	        bool_text(inst->quirks.no_validation_error_in_create_ref_space),
	        bool_text(inst->quirks.skip_end_session), bool_text(inst->quirks.parallel_views));

	oxr_instance_print_selected_devices(log, inst);

	attach_renderdoc(inst);

	*out_inst = inst;

	// The server starts only when mcp_server_env_enabled accepts the registry flag. Its result
	// does not affect the success already decided.
	oxr_mcp_init();
	if (mcp_server_env_enabled(oxr_mcp_registry_enabled())) {
		mcp_server_start();
	}
	return XR_SUCCESS;
}

/*
 *
 * Destruction.
 *
 */

static void
free_path_free_item(struct u_hashset_item *item, void *priv)
{
	// Each hashset item was allocated on its own, so clearing frees them one by one before the set
	// is destroyed.
	free(item);
}

// Teardown runs the components roughly in reverse order of creation, with NULL checks and ready
// flags so a partly created instance can pass through. The record is then parked instead of freed.
XrResult
oxr_instance_destroy(struct oxr_logger *log, struct oxr_handle_base *hb)
{
	struct oxr_instance *inst = (struct oxr_instance *)hb;

	mcp_server_stop();

	kvb_syscomp_destroy(&inst->xsysc);

	u_var_remove_root(inst);

	oxr_instance_binding_profiles_free(log, inst);

	oxr_path_destroy(log, inst);
	if (inst->action_set_name_store != NULL) {
		u_hashset_clear_with_callback(inst->action_set_name_store, free_path_free_item, NULL);
		u_hashset_destroy(&inst->action_set_name_store);
	}
	if (inst->action_set_loc_store != NULL) {
		u_hashset_clear_with_callback(inst->action_set_loc_store, free_path_free_item, NULL);
		u_hashset_destroy(&inst->action_set_loc_store);
	}
	if (inst->action_set_name_mutex_ready) {
		pthread_mutex_destroy(&inst->action_set_name_mutex);
		inst->action_set_name_mutex_ready = false;
	}

	kvb_space_overseer_destroy(&inst->xso);
	if (inst->sync_action_mutex_ready) {
		os_mutex_destroy(&inst->sync_action_mutex);
		inst->sync_action_mutex_ready = false;
	}
	oxr_system_fini(&inst->system);
	oxr_system_free_visibility_masks(&inst->system);
	if (inst->system.views_change.mutex_ready) {
		os_mutex_destroy(&inst->system.views_change.mutex);
		inst->system.views_change.mutex_ready = false;
	}
	if (inst->system.dynamic_roles.mutex_ready) {
		os_mutex_destroy(&inst->system.dynamic_roles.mutex);
		inst->system.dynamic_roles.mutex_ready = false;
	}

	kvb_system_devices_destroy(&inst->xsysd);
	kvb_system_destroy(&inst->xsys);
	kvb_instance_destroy(&inst->kvb_inst);
	time_state_destroy(&inst->timekeeping);

	oxr_event_queue_clear(inst);
	inst->sessions = NULL;
	if (inst->session_list_mutex_ready) {
		os_mutex_destroy(&inst->session_list_mutex);
		inst->session_list_mutex_ready = false;
	}
	if (inst->event_mutex_ready) {
		os_mutex_destroy(&inst->event_mutex);
		inst->event_mutex_ready = false;
	}
	if (inst->timer_period_raised) {
		timeEndPeriod(1);
		inst->timer_period_raised = false;
	}

	// Park the record: a stale handle stays readable, fails every tag check,
	// and a caller that treats its first word as a function table gets
	// XR_EVENT_UNAVAILABLE.
	free(parked_instance);
	// Refilled on every destroy, so the table is valid before any parked record points at it.
	for (size_t i = 0; i < PARKED_STUB_COUNT; i++) {
		parked_stub_table[i] = oxr_parked_instance_stub;
	}
	// Writes the stub table's address over the handle's debug word, the word its type tag check
	// reads.
	uint64_t table_address = (uint64_t)(uintptr_t)parked_stub_table;
	memcpy(&inst->handle.debug, &table_address, sizeof(table_address));
	parked_instance = inst;
	return XR_SUCCESS;
}

/*
 *
 * Handle check and properties.
 *
 */

XrResult
oxr_instance_verify(struct oxr_logger *log, XrInstance instance, struct oxr_instance **out_inst)
{
	// The address is computed first but used only after the tag check passes, so a bad handle
	// never reaches the logger or *out_inst.
	struct oxr_instance *inst = (struct oxr_instance *)oxr_handle_address((uint64_t)instance);
	XrResult ret = oxr_handle_verify(log, (uint64_t)instance, OXR_XR_DEBUG_INSTANCE, "instance");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	oxr_logger_set_instance(log, inst);
	*out_inst = inst;
	return XR_SUCCESS;
}

XrResult
oxr_instance_get_properties(struct oxr_logger *log, struct oxr_instance *inst, XrInstanceProperties *properties)
{
	properties->runtimeVersion =
	    XR_MAKE_VERSION(OXR_RUNTIME_VERSION_MAJOR, OXR_RUNTIME_VERSION_MINOR, OXR_RUNTIME_VERSION_PATCH);
	// Writing at most 127 characters leaves room for the terminator in the 128-byte runtimeName.
	snprintf(properties->runtimeName, 127, "%s '%s'", OXR_RUNTIME_NAME, OXR_RUNTIME_VERSION_STRING);
	return XR_SUCCESS;
}

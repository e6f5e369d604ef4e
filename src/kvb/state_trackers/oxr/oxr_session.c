// The session record, its creation and destruction, the OpenXR session state
// machine, begin, end, exit and the polling of the runtime session's events.
#include "oxr_session.h"
#include "oxr_camera_profile.h"
#include "oxr_comp_path.h"
#include "oxr_display_controls.h"
#include "oxr_event.h"
#include "oxr_handle.h"
#include "oxr_extension_structs.h"
#include "oxr_input.h"
#include "oxr_instance.h"
#include "oxr_mcp_hooks.h"
#include "oxr_workspace_modal_win32.h"
#include "qwerty.h"
#include "oxr_frame_end.h"
#include "oxr_objects.h"
#include "oxr_system.h"
#include "oxr_verify.h"

#include "ipc_client_compositor.h"
#include "ipc_transport_d3d11.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_session.h"
#include "kvb_system.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_hashmap.h"
#include "u_logging.h"
#include "u_sandbox.h"

#include <stdlib.h>
#include <string.h>

// Each option comes from its environment variable through the debug-option macros, with the
// default shown used when it is unset; the IPD default of 63 mm becomes 0.063 metres in
// oxr_session_allocate.
DEBUG_GET_ONCE_NUM_OPTION(ipd_mm, "OXR_DEBUG_IPD_MM", 63)
DEBUG_GET_ONCE_BOOL_OPTION(frame_timing_spew, "OXR_FRAME_TIMING_SPEW", false)
DEBUG_GET_ONCE_NUM_OPTION(wait_frame_extra_sleep_ms, "OXR_DEBUG_WAIT_FRAME_EXTRA_SLEEP_MS", 0)
DEBUG_GET_ONCE_BOOL_OPTION(mode_floor, "HVN_MODE_FLOOR", true)

bool
oxr_mode_floor_enabled(void)
{
	// The mode floor is on unless HVN_MODE_FLOOR turns it off; apply_begin_rendering_mode and
	// handle_rendering_mode_change only apply or warn about the floor when this returns true.
	return debug_get_bool_option_mode_floor();
}

// parse_create_chain compares each chain entry's type against this raw value to recognise the
// overlay create info, since the value is given here as a number and not through a header
// constant.
#define XR_TYPE_SESSION_CREATE_INFO_OVERLAY ((XrStructureType)1000033000)

/*
 *
 * Helpers.
 *
 */

static const char *
session_state_name(XrSessionState state)
{
	// Maps a state to its enum name for log lines; values outside the listed ones give an empty
	// string rather than NULL, so the result can go straight into a %s.
	switch (state) {
	case XR_SESSION_STATE_UNKNOWN: return "XR_SESSION_STATE_UNKNOWN";
	case XR_SESSION_STATE_IDLE: return "XR_SESSION_STATE_IDLE";
	case XR_SESSION_STATE_READY: return "XR_SESSION_STATE_READY";
	case XR_SESSION_STATE_SYNCHRONIZED: return "XR_SESSION_STATE_SYNCHRONIZED";
	case XR_SESSION_STATE_VISIBLE: return "XR_SESSION_STATE_VISIBLE";
	case XR_SESSION_STATE_FOCUSED: return "XR_SESSION_STATE_FOCUSED";
	case XR_SESSION_STATE_STOPPING: return "XR_SESSION_STATE_STOPPING";
	case XR_SESSION_STATE_LOSS_PENDING: return "XR_SESSION_STATE_LOSS_PENDING";
	case XR_SESSION_STATE_EXITING: return "XR_SESSION_STATE_EXITING";
	case XR_SESSION_STATE_MAX_ENUM: return "XR_SESSION_STATE_MAX_ENUM";
	default: return "";
	}
}

// The head device, or NULL when the system has no device set; every caller checks for NULL before
// using the result.
static kvb_device *
session_head(struct oxr_session *sess)
{
	return sess->sys->xsysd != NULL ? sess->sys->xsysd->static_roles.head : NULL;
}

// The current monotonic clock converted to XrTime through the instance's timekeeping;
// oxr_session_change_state uses it when it is given a time of 0.
static XrTime
session_now(struct oxr_session *sess)
{
	return time_state_monotonic_to_ts_ns(sess->sys->inst->timekeeping, os_monotonic_get_ns());
}

// Checks the index against both the device's mode count and the fixed array size, so
// rendering_modes[index] is within both; with 3 modes, index 2 passes and index 3 fails, and a
// NULL head always fails.
static bool
mode_index_valid(kvb_device *head, uint32_t index)
{
	return head != NULL && index < head->rendering_mode_count && index < KVB_MAX_RENDERING_MODES;
}

// Does nothing when there is no head or the device has no set_property hook, so callers need no
// checks of their own.
static void
device_set_property(kvb_device *head, uint32_t prop, int32_t value)
{
	if (head != NULL && head->set_property != NULL) {
		kvb_device_set_property(head, prop, value);
	}
}

// The display mode request of a session, through the display controls'
// choice of compositor path.
static void
request_display_mode(struct oxr_logger *log, struct oxr_session *sess, bool enable_3d)
{
	// A thin wrapper; true asks the display for 3D and false for 2D. Begin asks according to the
	// chosen mode and end always asks for 2D.
	oxr_session_request_display_mode(log, sess, enable_3d);
}

// While the session is in LOSS_PENDING, every call that would have succeeded returns
// XR_SESSION_LOSS_PENDING instead. The state is read under the state lock.
XrResult
oxr_session_success_result(struct oxr_session *sess)
{
	return oxr_session_get_state(sess) == XR_SESSION_STATE_LOSS_PENDING ? XR_SESSION_LOSS_PENDING : XR_SUCCESS;
}

// Only an IPC failure marks the session lost and maps to XR_ERROR_INSTANCE_LOST; after that,
// oxr_session_verify_live rejects the session. Any other compositor error becomes
// XR_ERROR_RUNTIME_FAILURE and leaves the session usable.
XrResult
oxr_session_compositor_failure(struct oxr_logger *log, struct oxr_session *sess, kvb_result ret, const char *name)
{
	if (ret == KVB_ERROR_IPC_FAILURE) {
		sess->lost = true;
		return oxr_log_error(log, XR_ERROR_INSTANCE_LOST, "Call to %s failed", name);
	}
	return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to %s failed", name);
}

void
oxr_session_state_lock(struct oxr_session *sess)
{
	// Records built without oxr_session_allocate (only in tests) have no
	// lock and run on one thread.
	if (sess->state_lock_ready) {
		// The mutex is recursive (see oxr_session_allocate). This lets begin, end and exit hold it
		// while oxr_session_change_state locks it again.
		pthread_mutex_lock(&sess->state_lock);
	}
}

void
oxr_session_state_unlock(struct oxr_session *sess)
{
	if (sess->state_lock_ready) {
		pthread_mutex_unlock(&sess->state_lock);
	}
}

XrSessionState
oxr_session_get_state(struct oxr_session *sess)
{
	// A plain read under the lock, so the caller never sees the state in the middle of a change
	// made by another thread.
	oxr_session_state_lock(sess);
	XrSessionState state = sess->state;
	oxr_session_state_unlock(sess);
	return state;
}

void
oxr_session_change_state(struct oxr_logger *log, struct oxr_session *sess, XrSessionState state, XrTime time)
{
	// The check, the event push and the store all run under one lock, so two threads can't both
	// queue the same transition.
	oxr_session_state_lock(sess);
	// A request for the state the session is already in queues no event and only logs a warning.
	// This lets callers such as visibility_steps ask for a transition without checking the state
	// first.
	if (sess->state == state) {
		oxr_session_state_unlock(sess);
		U_LOG_W("Session state changed to the same state (%s), not sending XrEventDataSessionStateChanged",
		        session_state_name(state));
		return;
	}
	// A time of 0 means "now": for example, begin and end pass 0, while a loss-pending event
	// passes its converted loss time.
	if (time == 0) {
		time = session_now(sess);
	}
	// The event is queued before the state is stored, and both happen under the lock, so readers
	// see the new state only once its event exists.
	oxr_event_push_XrEventDataSessionStateChanged(log, sess, state, time);
	sess->state = state;
	oxr_session_state_unlock(sess);
}

bool
oxr_session_workspace_active(struct oxr_session *sess)
{
	// True when the session set its own workspace flag, or when a service-mode system compositor
	// reports an active workspace; a non-service compositor's flag is ignored.
	struct kvb_system_compositor *xsysc = sess->sys->xsysc;
	if (sess->workspace_active) {
		return true;
	}
	return xsysc != NULL && xsysc->info.is_service && xsysc->info.workspace_active;
}

XrResult
oxr_session_verify(struct oxr_logger *log, XrSession session, struct oxr_session **out_sess)
{
	struct oxr_session *sess = (struct oxr_session *)oxr_handle_address((uint64_t)session);
	// The handle value is turned into an address above, but the record is only read after this
	// check confirms that the handle carries the session debug tag.
	XrResult ret = oxr_handle_verify(log, (uint64_t)session, OXR_XR_DEBUG_SESSION, "session");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Points the logger at the session's instance, so later errors in this call are reported
	// against it.
	oxr_logger_set_instance(log, sess->sys->inst);
	*out_sess = sess;
	return XR_SUCCESS;
}

XrResult
oxr_session_verify_live(struct oxr_logger *log, XrSession session, struct oxr_session **out_sess)
{
	struct oxr_session *sess = NULL;
	// Adds the lost check to plain verification. Entry points that must not run on a lost session
	// use this one; destruction can still use oxr_session_verify.
	XrResult ret = oxr_session_verify(log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (sess->lost) {
		return oxr_log_error(log, XR_ERROR_SESSION_LOST, "Session is lost");
	}
	*out_sess = sess;
	return XR_SUCCESS;
}

/*
 *
 * Session list.
 *
 */

void
oxr_session_list_add(struct oxr_instance *inst, struct oxr_session *sess)
{
	// Appends at the tail under the instance's session-list mutex, so the list keeps sessions in
	// creation order.
	os_mutex_lock(&inst->session_list_mutex);
	struct oxr_session **link = &inst->sessions;
	while (*link != NULL) {
		link = &(*link)->next;
	}
	// The new record's next link is cleared first, so the list always ends at this record.
	sess->next = NULL;
	*link = sess;
	os_mutex_unlock(&inst->session_list_mutex);
}

void
oxr_session_list_remove(struct oxr_instance *inst, struct oxr_session *sess)
{
	os_mutex_lock(&inst->session_list_mutex);
	// Walks the links by address, so removing the head and removing an inner record are one case;
	// a session that isn't in the list leaves the list unchanged.
	struct oxr_session **link = &inst->sessions;
	while (*link != NULL) {
		if (*link == sess) {
			*link = sess->next;
			break;
		}
		link = &(*link)->next;
	}
	os_mutex_unlock(&inst->session_list_mutex);
	// Cleared after the unlock; the record is no longer reachable from the list at that point.
	sess->next = NULL;
}

/*
 *
 * Allocation and destruction.
 *
 */

XrResult
oxr_session_destroy(struct oxr_logger *log, struct oxr_handle_base *hb)
{
	// Teardown order: MCP hooks, workspace modal, actions, queued events, list removal, hash maps,
	// compositors, runtime session, timer, frame sync, mutexes, then the record. Each step checks
	// its own pointer or ready flag, so records left half built by a failed oxr_session_allocate
	// go through this same path.
	struct oxr_session *sess = (struct oxr_session *)hb;
	struct oxr_instance *inst = sess->sys->inst;

	oxr_mcp_snapshot_clear_session(sess);
	oxr_mcp_session_destroyed(sess);
	oxr_workspace_modal_win32_fini(sess);
	oxr_session_actions_destroy(log, sess);

	// The result of removing the session's queued events becomes the return value, but teardown
	// goes on whatever it is.
	XrResult ret = oxr_event_remove_session_events(log, sess);
	oxr_session_list_remove(inst, sess);

	// The maps may be missing when allocation failed before or while creating them.
	if (sess->act_sets_attachments_by_key != NULL) {
		u_hashmap_u64_destroy(&sess->act_sets_attachments_by_key);
	}
	if (sess->act_attachments_by_key != NULL) {
		u_hashmap_u64_destroy(&sess->act_attachments_by_key);
	}

	// When xc is the native compositor's embedded base, one destroy covers both, and xcn is only
	// cleared, so the native compositor isn't destroyed twice.
	if (sess->xc != NULL && sess->xcn != NULL && sess->xc == &sess->xcn->base) {
		kvb_comp_destroy(&sess->xc);
		sess->xcn = NULL;
	} else {
		kvb_comp_destroy(&sess->xc);
		// kvb_comp_destroy takes the address of a kvb_compositor pointer, so the native
		// compositor's embedded base goes through a local pointer; a NULL xcn gives a NULL local
		// here.
		kvb_compositor *xcn = sess->xcn != NULL ? &sess->xcn->base : NULL;
		kvb_comp_destroy(&xcn);
		sess->xcn = NULL;
	}
	// The runtime session is destroyed only after both of its compositors.
	kvb_session_destroy(&sess->xs);

	// The timer is only closed when its creation in oxr_session_allocate returned a handle.
	if (sess->wait_timer != NULL) {
		CloseHandle(sess->wait_timer);
		sess->wait_timer = NULL;
	}
	oxr_frame_sync_fini(&sess->frame_sync);
	// The ready flags record which mutexes oxr_session_allocate actually initialised, so a failure
	// partway through destroys only those.
	if (sess->active_wait_frames_lock_ready) {
		os_mutex_destroy(&sess->active_wait_frames_lock);
	}
	if (sess->located_view_centre.mutex_ready) {
		os_mutex_destroy(&sess->located_view_centre.mutex);
	}
	oxr_session_frame_end_fini(sess);
	// The state lock is destroyed just before the record is freed, after every other step that
	// might still touch session state.
	if (sess->state_lock_ready) {
		pthread_mutex_destroy(&sess->state_lock);
	}
	free(sess);
	return ret;
}

static bool
instance_has_d3d11_native_session(struct oxr_instance *inst)
{
	// Scans the instance's sessions under the list mutex and stops at the first D3D11-native one;
	// oxr_session_create_impl uses this to refuse a second such session.
	bool found = false;
	os_mutex_lock(&inst->session_list_mutex);
	for (struct oxr_session *it = inst->sessions; it != NULL && !found; it = it->next) {
		found = oxr_comp_path_is_d3d11_native(it);
	}
	os_mutex_unlock(&inst->session_list_mutex);
	return found;
}

XrResult
oxr_session_allocate(struct oxr_logger *log, struct oxr_system *sys, int gfx_kind, struct oxr_session **out_session)
{
	struct oxr_session *sess = NULL;
	// The handle is registered under the instance with oxr_session_destroy as its destroy
	// callback, so each failure below can call oxr_handle_destroy and rely on the ready flags for
	// cleanup.
	XrResult ret = OXR_ALLOCATE_HANDLE(log, sess, OXR_XR_DEBUG_SESSION, oxr_session_destroy, &sys->inst->handle);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	sess->sys = sys;
	sess->gfx_kind = (enum oxr_session_graphics_kind)gfx_kind;
	// The first compositor path is picked with the bridge flag false; oxr_session_create picks
	// again for non-native paths once the bridge flag is known.
	sess->comp_path = oxr_comp_path_for_system(sys->xsysc, false);
	// -1 means no frame has been waited or begun; discard_open_frames treats only values of 0 or
	// more as open frames.
	sess->frames_waited = -1;
	sess->frames_begun = -1;

	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	// Recursive, so the begin, end and exit paths can hold the lock while oxr_session_change_state
	// takes it again.
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	int mret = pthread_mutex_init(&sess->state_lock, &attr);
	pthread_mutexattr_destroy(&attr);
	if (mret != 0) {
		oxr_handle_destroy(log, &sess->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init session state mutex");
	}
	// The flag is set only after a successful init; oxr_session_state_lock, unlock and destroy all
	// check it.
	sess->state_lock_ready = true;

	if (oxr_frame_sync_init(&sess->frame_sync) != 0) {
		oxr_handle_destroy(log, &sess->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init frame sync object");
	}
	// A manual-reset waitable timer; oxr_session_destroy closes it when the handle is non-NULL.
	sess->wait_timer = CreateWaitableTimerW(NULL, TRUE, NULL);

	if (os_mutex_init(&sess->active_wait_frames_lock) != 0) {
		oxr_handle_destroy(log, &sess->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init active wait frames mutex");
	}
	sess->active_wait_frames_lock_ready = true;
	sess->active_wait_frames = 0;

	if (os_mutex_init(&sess->located_view_centre.mutex) != 0) {
		oxr_handle_destroy(log, &sess->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init located view mutex");
	}
	sess->located_view_centre.mutex_ready = true;
	// Sets w to 1 so the located view centre starts as the identity orientation rather than an
	// all-zero quaternion.
	sess->located_view_centre.pose.orientation.w = 1.0f;

	// Millimetres to metres: the default 63 gives 0.063.
	sess->ipd_meters = (float)debug_get_num_option_ipd_mm() / 1000.0f;
	sess->frame_timing_spew = debug_get_bool_option_frame_timing_spew();
	sess->extra_wait_sleep_ms = (uint32_t)debug_get_num_option_wait_frame_extra_sleep_ms();

	if (sys->xsysc != NULL) {
		// Without a system compositor, the eye-tracking mode keeps its zeroed value.
		sess->eye_tracking_mode = sys->xsysc->info.default_eye_tracking_mode;
	}
	sess->last_eye_tracking_state = -1;

	// If the first map fails, the second is never created. oxr_session_destroy destroys whichever
	// map is non-NULL.
	if (u_hashmap_u64_create(&sess->act_sets_attachments_by_key) != 0 ||
	    u_hashmap_u64_create(&sess->act_attachments_by_key) != 0) {
		oxr_handle_destroy(log, &sess->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to create the action hash maps");
	}

	*out_session = sess;
	return XR_SUCCESS;
}

/*
 *
 * Creation.
 *
 */

static XrResult
create_session_alone(struct oxr_logger *log, struct oxr_session *sess, const kvb_session_info *xsi)
{
	// Creates only the runtime session, with no native compositor requested; used where a
	// graphics-specific native compositor is populated afterwards, and for headless sessions.
	kvb_result xret = kvb_system_create_session(sess->sys->xsys, xsi, &sess->xs, NULL);
	// The runtime's refusal of a second session per instance is reported as XR_ERROR_LIMIT_REACHED
	// rather than a runtime failure.
	if (xret == KVB_ERROR_MULTI_SESSION_NOT_IMPLEMENTED) {
		return oxr_log_error(log, XR_ERROR_LIMIT_REACHED, "Per instance multi-session not supported.");
	}
	if (xret != KVB_SUCCESS) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to create kvb_session! '%i'", (int)xret);
	}
	return XR_SUCCESS;
}

static XrResult
create_session_and_native(struct oxr_logger *log,
                          struct oxr_session *sess,
                          const kvb_session_info *xsi,
                          const char *failure_text)
{
	// Needs a system compositor, because the session and its native compositor are created
	// together through the system.
	struct kvb_system_compositor *xsysc = sess->sys->xsysc;
	if (xsysc == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
		                     "The system compositor wasn't created, can't create native compositor!");
	}
	kvb_result xret = kvb_system_create_session(sess->sys->xsys, xsi, &sess->xs, &sess->xcn);
	if (xret == KVB_ERROR_MULTI_SESSION_NOT_IMPLEMENTED) {
		return oxr_log_error(log, XR_ERROR_LIMIT_REACHED, "Per instance multi-session not supported.");
	}
	if (xret != KVB_SUCCESS) {
		// failure_text is a format string with one %i, which receives the kvb result.
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, failure_text, (int)xret);
	}
	// With a multi-client compositor, the new client is set with both state flags true, placed at
	// z-order 0, and the system devices are handed to the compositor path.
	if (xsysc->xmcc != NULL && sess->xcn != NULL) {
		kvb_syscomp_set_state(xsysc, &sess->xcn->base, true, true);
		kvb_syscomp_set_z_order(xsysc, &sess->xcn->base, 0);
		oxr_comp_path_system_devices(sess, sess->sys->xsysd);
	}
	return XR_SUCCESS;
}

static XrResult
check_binding_common(struct oxr_logger *log, struct oxr_system *sys, const char *requirements_call)
{
	// The checks run in a fixed order: a system compositor must exist, and only then is the
	// requirements query checked, so a headless system always gets the first error.
	if (sys->xsysc == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     " Can not use graphics bindings when have asked to not create graphics");
	}
	if (!sys->gotten_requirements) {
		return oxr_log_error(log, XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING, "Has not called %s",
		                     requirements_call);
	}
	return XR_SUCCESS;
}

static XrResult
check_vulkan_binding(struct oxr_logger *log, struct oxr_system *sys, const XrGraphicsBindingVulkanKHR *vk)
{
	struct oxr_instance *inst = sys->inst;
	// Instance and physical device handles must be non-null (validation failure); a null VkDevice
	// gets XR_ERROR_GRAPHICS_DEVICE_INVALID instead.
	if (vk->instance == VK_NULL_HANDLE) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(vulkan->instance == 0) must be non-zero");
	}
	if (vk->physicalDevice == VK_NULL_HANDLE) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(vulkan->physicalDevice == 0) must be non-zero");
	}
	if (vk->device == VK_NULL_HANDLE) {
		return oxr_log_error(log, XR_ERROR_GRAPHICS_DEVICE_INVALID, "VkDevice must not be VK_NULL_HANDLE");
	}
	// The query named in the messages follows the enabled Vulkan extension: the original one when
	// KHR_vulkan_enable is on, the "2" variant otherwise.
	const char *query = inst->extensions.KHR_vulkan_enable ? "xrGetVulkanGraphicsDeviceKHR"
	                                                        : "xrGetVulkanGraphicsDevice2KHR";
	// The physical device must have been queried from the runtime first, and the binding must then
	// name exactly that device.
	if (sys->suggested_vulkan_physical_device == VK_NULL_HANDLE) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "Has not called %s", query);
	}
	if (sys->suggested_vulkan_physical_device != vk->physicalDevice) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "XrGraphicsBindingVulkanKHR::physicalDevice %p must match device %p specified by %s",
		                     (void *)vk->physicalDevice, (void *)sys->suggested_vulkan_physical_device, query);
	}
	return XR_SUCCESS;
}

XrResult
oxr_session_create_impl(struct oxr_logger *log,
                        struct oxr_system *sys,
                        const XrSessionCreateInfo *createInfo,
                        const kvb_session_info *xsi,
                        struct oxr_session **out_session)
{
	struct oxr_instance *inst = sys->inst;
	struct oxr_session *sess = NULL;
	XrResult ret;

	// Bindings are taken in a fixed priority: OpenGL, Vulkan, D3D11, D3D12, then headless, then
	// workspace controller. When a chain holds several bindings, only the first in that order is
	// used.
	const XrGraphicsBindingOpenGLWin32KHR *gl =
	    oxr_find_in_chain(createInfo->next, XR_TYPE_GRAPHICS_BINDING_OPENGL_WIN32_KHR);
	const XrGraphicsBindingVulkanKHR *vk = oxr_find_in_chain(createInfo->next, XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR);
	const XrGraphicsBindingD3D11KHR *d3d11 = oxr_find_in_chain(createInfo->next, XR_TYPE_GRAPHICS_BINDING_D3D11_KHR);
	const XrGraphicsBindingD3D12KHR *d3d12 = oxr_find_in_chain(createInfo->next, XR_TYPE_GRAPHICS_BINDING_D3D12_KHR);

	// These come from parse_create_chain and are forwarded to the native populate functions.
	void *window = xsi->external_window_handle;
	void *shared = xsi->shared_texture_handle;
	bool exclude = xsi->exclude_from_capture;

	if (gl != NULL) {
		ret = check_binding_common(log, sys, "xrGetOpenGLGraphicsRequirementsKHR");
		if (ret != XR_SUCCESS) {
			return ret;
		}
		// Right after allocation, the record is published through out_session. On any later
		// failure, oxr_session_create destroys it through that pointer.
		ret = oxr_session_allocate(log, sys, OXR_SESSION_GFX_OPENGL, &sess);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		*out_session = sess;
		// On the native path, the runtime session is created alone and the OpenGL native
		// compositor is populated from the app's contexts. Otherwise the session and a native
		// compositor are created together, and the Win32 OpenGL client compositor is populated on
		// top.
		if (oxr_gl_native_compositor_supported(sys)) {
			ret = create_session_alone(log, sess, xsi);
			if (ret != XR_SUCCESS) {
				return ret;
			}
			return oxr_session_populate_gl_native(log, sys, window, gl->hGLRC, gl->hDC, shared, exclude, sess);
		}
		ret = create_session_and_native(log, sess, xsi, "Failed to create kvb_session and kvb_compositor_native! '%i'");
		if (ret != XR_SUCCESS) {
			return ret;
		}
		return oxr_session_populate_gl_win32(log, gl, sess);
	}

	if (vk != NULL) {
		ret = check_binding_common(log, sys, "xrGetVulkanGraphicsRequirementsKHR");
		if (ret != XR_SUCCESS) {
			return ret;
		}
		ret = check_vulkan_binding(log, sys, vk);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		ret = oxr_session_allocate(log, sys, OXR_SESSION_GFX_VULKAN, &sess);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		*out_session = sess;
		// Whether the Vulkan native compositor can be used also depends on the app-supplied
		// window, which may be NULL for hosted sessions.
		if (oxr_vk_native_compositor_supported(sys, window)) {
			ret = create_session_alone(log, sess, xsi);
			if (ret != XR_SUCCESS) {
				return ret;
			}
			return oxr_session_populate_vk_native(log, sys, vk, window, false, shared, exclude, sess);
		}
		ret = create_session_and_native(log, sess, xsi, "Failed to create kvb_session and kvb_compositor_native! '%i'");
		if (ret != XR_SUCCESS) {
			return ret;
		}
		return oxr_session_populate_vk(log, sys, vk, sess);
	}

	if (d3d11 != NULL) {
		ret = check_binding_common(log, sys, "xrGetD3D11GraphicsRequirementsKHR");
		if (ret != XR_SUCCESS) {
			return ret;
		}
		ret = oxr_d3d11_check_device(log, sys, d3d11->device);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		// The choice is made before allocation, so a refused second D3D11-native session leaves no
		// record behind to clean up.
		const bool d3d11_native = oxr_d3d11_native_compositor_supported(sys, window);
		if (d3d11_native && instance_has_d3d11_native_session(sys->inst)) {
			// The D3D11 compositor's presentation pacing (late-weave
			// governor, frame-latency tokens, present watchdog) is one per
			// process: a second output beside the first would share and
			// corrupt it, so a second session is refused, as OpenXR allows.
			return oxr_log_error(log, XR_ERROR_LIMIT_REACHED,
			                     "this instance already has a D3D11 session; destroy it before creating another");
		}
		ret = oxr_session_allocate(log, sys, OXR_SESSION_GFX_D3D11, &sess);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		*out_session = sess;
		U_LOG_I("D3D11 session creation - checking compositor options...");
		if (d3d11_native) {
			ret = create_session_alone(log, sess, xsi);
			if (ret != XR_SUCCESS) {
				return ret;
			}
			return oxr_session_populate_d3d11_native(log, sys, d3d11, window, shared, exclude, sess);
		}
		U_LOG_I("Using IPC D3D11 client compositor (server-side rendering)");
		// Only in service mode are the transports the app's D3D11 device can accept probed and
		// given to the system compositor before the session is created.
		if (sys->xsysc != NULL && sys->xsysc->info.is_service) {
			// The ways the application's device can take its frames from
			// the service.
			ipc_syscomp_set_transport_accept(sys->xsysc, ipc_transport_probe_d3d11(d3d11->device));
		}
		ret = create_session_and_native(log, sess, xsi, "Failed to create kvb_session and kvb_compositor_native! '%i'");
		if (ret != XR_SUCCESS) {
			return ret;
		}
		return oxr_session_populate_d3d11(log, d3d11, sess);
	}

	if (d3d12 != NULL) {
		ret = check_binding_common(log, sys, "xrGetD3D12GraphicsRequirementsKHR");
		if (ret != XR_SUCCESS) {
			return ret;
		}
		ret = oxr_d3d12_check_device(log, sys, d3d12->device);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		ret = oxr_session_allocate(log, sys, OXR_SESSION_GFX_D3D12, &sess);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		*out_session = sess;
		U_LOG_I("D3D12 session creation - checking compositor options...");
		// The same split as the other APIs: native compositor when supported, IPC client
		// compositor otherwise.
		if (oxr_d3d12_native_compositor_supported(sys, window)) {
			ret = create_session_alone(log, sess, xsi);
			if (ret != XR_SUCCESS) {
				return ret;
			}
			return oxr_session_populate_d3d12_native(log, sys, d3d12, window, shared, exclude, sess);
		}
		U_LOG_I("Using IPC D3D12 client compositor (server-side rendering)");
		ret = create_session_and_native(log, sess, xsi, "Failed to create kvb_session and kvb_compositor_native! '%i'");
		if (ret != XR_SUCCESS) {
			return ret;
		}
		return oxr_session_populate_d3d12(log, d3d12, sess);
	}

	// A headless session has no graphics binding and gets no native compositor; only the runtime
	// session is created.
	if (inst->extensions.PLX_headless) {
		ret = oxr_session_allocate(log, sys, OXR_SESSION_GFX_NONE, &sess);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		*out_session = sess;
		return create_session_alone(log, sess, xsi);
	}

	// Without the spatial-workspace extension, a chain with no binding is a validation error. With
	// it, the session becomes a workspace controller that still needs a system compositor.
	if (!inst->extensions.HVN_spatial_workspace) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(createInfo->next->type) doesn't contain a valid graphics binding structs");
	}
	if (sys->xsysc == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     " Can not use graphics bindings when have asked to not create graphics");
	}
	ret = oxr_session_allocate(log, sys, OXR_SESSION_GFX_WORKSPACE_CONTROLLER, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*out_session = sess;
	// The controller flag is set on a local copy, so the caller's session info is left unchanged.
	kvb_session_info controller_xsi = *xsi;
	controller_xsi.workspace_controller = true;
	ret = create_session_and_native(log, sess, &controller_xsi, "Failed to create workspace-controller session! '%i'");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	U_LOG_I("Created workspace-controller session (no graphics binding, no client window)");
	return XR_SUCCESS;
}

static void
parse_create_chain(const XrSessionCreateInfo *createInfo, kvb_session_info *xsi)
{
	// Walks the whole chain. Overlay entries set the overlay fields, and a later overlay entry
	// overwrites an earlier one. Only the first window binding is used.
	bool have_binding = false;
	for (const XrBaseInStructure *s = (const XrBaseInStructure *)createInfo->next; s != NULL; s = s->next) {
		if (s->type == XR_TYPE_SESSION_CREATE_INFO_OVERLAY) {
			const XrSessionCreateInfoOverlayEXTX *overlay = (const XrSessionCreateInfoOverlayEXTX *)s;
			xsi->is_overlay = true;
			xsi->flags = overlay->createFlags;
			xsi->z_order = overlay->sessionLayersPlacement;
		} else if (s->type == XR_TYPE_WIN32_WINDOW_BINDING_CREATE_INFO_HVN && !have_binding) {
			const XrWin32WindowBindingCreateInfoHVN *wb = (const XrWin32WindowBindingCreateInfoHVN *)s;
			have_binding = true;
			// Null fields in the binding leave the zeroed defaults from oxr_session_create in
			// place.
			if (wb->windowHandle != NULL) {
				xsi->external_window_handle = wb->windowHandle;
			}
			if (wb->readbackCallback != NULL) {
				xsi->readback_callback = wb->readbackCallback;
			}
			if (wb->readbackUserdata != NULL) {
				xsi->readback_userdata = wb->readbackUserdata;
			}
			if (wb->sharedTextureHandle != NULL) {
				xsi->shared_texture_handle = wb->sharedTextureHandle;
			}
			// When capture exclusion is requested, the flag is kept even if setting the window's
			// display affinity fails; that failure is only logged.
			if (wb->excludeFromCapture) {
				xsi->exclude_from_capture = true;
				if (wb->windowHandle != NULL &&
				    !SetWindowDisplayAffinity((HWND)wb->windowHandle, WDA_EXCLUDEFROMCAPTURE)) {
					U_LOG_W("xrCreateSession: SetWindowDisplayAffinity(WDA_EXCLUDEFROMCAPTURE) failed (err=%lu) "
					        "\xe2\x80\x94 DP compose-under-bg disabled for this window",
					        (unsigned long)GetLastError());
				}
			}
		}
	}
	// The session still gets created without a window binding; only the warning marks it as
	// hosted.
	if (!have_binding) {
		U_LOG_W("xrCreateSession: no XR_HVN_win32_window_binding \xe2\x80\x94 hosted session, runtime-created window. "
		        "Transparent background is UNAVAILABLE here (compose-under-bg needs an app-supplied HWND); "
		        "HALVORN_TRANSPARENT_BG / ALPHA_BLEND will have no effect.");
	}
}

XrResult
oxr_session_create(struct oxr_logger *log,
                   struct oxr_system *sys,
                   const XrSessionCreateInfo *createInfo,
                   struct oxr_session **out_session)
{
	struct oxr_instance *inst = sys->inst;
	kvb_session_info xsi;
	// Zeroed first, so every field that parse_create_chain doesn't set reads as NULL, false or 0.
	memset(&xsi, 0, sizeof(xsi));
	parse_create_chain(createInfo, &xsi);
	U_LOG_W("xsi after parsing: external_window=%p, readback=%p, shared_tex=%p", xsi.external_window_handle,
	        xsi.readback_callback, xsi.shared_texture_handle);

	// In a workspace session with an active workspace, the app's window is hidden before the
	// session is created, and the workspace modal is attached to it later.
	const bool workspace_session = u_sandbox_is_workspace_session();
	if (workspace_session && xsi.external_window_handle != NULL && sys->xsysc != NULL &&
	    sys->xsysc->info.workspace_active) {
		ShowWindow((HWND)xsi.external_window_handle, SW_HIDE);
		U_LOG_W("Workspace session: HWND %p hidden (decorations preserved)", xsi.external_window_handle);
	}

	xsi.depth_budget_enabled = inst->extensions.HVN_depth_budget;
	// Bridge mode needs both extensions: display info together with headless.
	xsi.bridge = inst->extensions.HVN_display_info && inst->extensions.PLX_headless;
	xsi.workspace_controller = inst->extensions.HVN_spatial_workspace;

	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_create_impl(log, sys, createInfo, &xsi, &sess);
	if (ret != XR_SUCCESS) {
		// sess can be non-NULL after a failure, because oxr_session_create_impl publishes the
		// record right after allocation.
		if (sess != NULL) {
			oxr_handle_destroy(log, &sess->handle);
		}
		return ret;
	}

	// Any one of window, readback callback or shared texture counts as an app-provided output.
	sess->has_external_window = xsi.external_window_handle != NULL || xsi.readback_callback != NULL ||
	                            xsi.shared_texture_handle != NULL;
	U_LOG_W("Session class: %s (has_external_window=%d; xsi.external_window=%p, readback=%p, shared_tex=%p)",
	        sess->has_external_window ? "APP-PROVIDED window/surface/texture" : "HOSTED - the runtime owns the window",
	        (int)sess->has_external_window, xsi.external_window_handle, xsi.readback_callback,
	        xsi.shared_texture_handle);
	sess->bridge = xsi.bridge;
	// A native path chosen during creation is kept. Only a non-native path is picked again, now
	// with the real bridge flag.
	if (!sess->comp_path->native) {
		sess->comp_path = oxr_comp_path_for_system(sys->xsysc, sess->bridge);
	}
	sess->exclude_from_capture = xsi.exclude_from_capture;

	kvb_device *head = session_head(sess);
	struct kvb_system_compositor *xsysc = sys->xsysc;
	// Legacy apps (no display-info extension) on a system that reports a compromise view scale
	// only get warnings here; a mode switch for them happens at begin.
	if (!inst->extensions.HVN_display_info && xsysc != NULL && xsysc->info.legacy_compromise) {
		U_LOG_W("LEGACY session: app did not enable XR_HVN_display_info - compromise view scale %.2fx%.2f (%ux%u per "
		        "view) is in effect",
		        xsysc->info.compromise_view_scale_x, xsysc->info.compromise_view_scale_y,
		        xsysc->info.compromise_view0_width, xsysc->info.compromise_view0_height);
		if (sys->provisioned_mode_multiview) {
			// With no HMD, mode 0 is logged, and mode_index_valid decides whether the name and
			// view count can be read.
			uint32_t current = head != NULL && head->hmd != NULL ? head->hmd->current_rendering_mode : 0;
			bool valid = mode_index_valid(head, current);
			U_LOG_W("LEGACY session in an UNFILLABLE rendering mode (#1510): mode %u ('%s') has %u views, this "
			        "session can submit 2 - the remaining tiles stay at the clear colour. The mode floor could not "
			        "move the display (device pins its mode, or the panel lease owns it in service mode)",
			        current, valid ? head->rendering_modes[current].mode_name : "?",
			        valid ? head->rendering_modes[current].view_count : 0);
		}
	}

	if (workspace_session && xsi.external_window_handle != NULL && xsysc != NULL && xsysc->info.workspace_active) {
		oxr_workspace_modal_win32_init(sess, xsi.external_window_handle);
	}

	// An app-provided output tells the head device through its property and turns off keyboard
	// processing on the system's devices.
	if (sess->has_external_window) {
		device_set_property(head, KVB_DEVICE_PROPERTY_EXTERNAL_WINDOW, 1);
		qwerty_set_process_keys(sys->xsysd->xdevs, (size_t)sys->xsysd->xdev_count, false);
	}

	sess->appcontainer_compatible = inst->extensions.EXT_win32_appcontainer_compatible;
	// The client compositor is preferred; without one, the native compositor's base is used for
	// the initial visibility and focus flags.
	kvb_compositor *xc = sess->xc != NULL ? sess->xc : (sess->xcn != NULL ? &sess->xcn->base : NULL);
	if (xc != NULL) {
		sess->compositor_visible = xc->info.initial_visible != 0;
		sess->compositor_focused = xc->info.initial_focused != 0;
	}

	// The begin mode index and the hardware-3D flag start from the display's current mode; for an
	// out-of-range index, sess_hw3d is false.
	if (head != NULL && head->hmd != NULL && head->rendering_mode_count > 0) {
		sess->begin_mode_index = head->hmd->current_rendering_mode;
		sess->sess_hw3d = mode_index_valid(head, sess->begin_mode_index) &&
		                  head->rendering_modes[sess->begin_mode_index].hardware_display_3d;
	}

	seed_legacy_camera_profile(sess, sess->has_external_window);

	// Two transitions queue two events, IDLE then READY, and the session is left ready for
	// xrBeginSession.
	oxr_session_change_state(log, sess, XR_SESSION_STATE_IDLE, 0);
	oxr_session_change_state(log, sess, XR_SESSION_STATE_READY, 0);
	oxr_mcp_snapshot_set_session(sess);

	*out_session = sess;
	return XR_SUCCESS;
}

/*
 *
 * Begin, end and exit.
 *
 */

static void
apply_begin_rendering_mode(struct oxr_logger *log, struct oxr_session *sess)
{
	struct oxr_system *sys = sess->sys;
	struct oxr_instance *inst = sys->inst;
	kvb_device *head = session_head(sess);
	// Without rendering modes, begin just asks for 3D and makes no mode changes.
	if (head == NULL || head->hmd == NULL || head->rendering_mode_count == 0) {
		request_display_mode(log, sess, true);
		return;
	}

	// oxr_session_end puts the display in mode 0 and saves the content mode. Here that mode is
	// restored only while the display is still in mode 0. For example, end saves 2; begin restores
	// 2 when the device reports at least 3 modes.
	if (sys->mode_restore_pending) {
		sys->mode_restore_pending = false;
		if (head->hmd->current_rendering_mode == 0 && sys->saved_mode_index < head->rendering_mode_count) {
			head->hmd->current_rendering_mode = sys->saved_mode_index;
			U_LOG_W("oxr: xrBeginSession restoring content mode %u after an end->begin cycle (#1041)",
			        sys->saved_mode_index);
		}
	}

	const bool service_mode = sys->xsysc != NULL && sys->xsysc->info.is_service;
	uint32_t current = head->hmd->current_rendering_mode;
	// Apps with the display-info extension get the mode floor. Legacy apps on a compromise system
	// are moved to the provisioned mode instead.
	if (inst->extensions.HVN_display_info) {
		if (oxr_mode_floor_enabled() && mode_index_valid(head, current)) {
			// d is the number of views the session can submit; when begin set no view count, 2 is
			// assumed.
			uint32_t d = sess->view_count != 0 ? sess->view_count : 2;
			uint32_t chosen = oxr_rendering_mode_floor(head, service_mode, current, d);
			if (chosen != current) {
				const kvb_rendering_mode *from = &head->rendering_modes[current];
				const kvb_rendering_mode *to = &head->rendering_modes[chosen];
				U_LOG_W("oxr: MODE FLOOR (#1499) - rendering mode %u ('%s', %u views) cannot be filled by a %u-view "
				        "session (view config 0x%08x); switching to mode %u ('%s', %u views)",
				        current, from->mode_name, from->view_count, d, (unsigned)sess->view_config_type, chosen,
				        to->mode_name, to->view_count);
				head->hmd->current_rendering_mode = chosen;
				// The app is told of the move with the old and new indices, and the rest of begin
				// works with the new mode.
				oxr_event_push_XrEventDataRenderingModeChanged(log, sess, current, chosen);
				current = chosen;
			}
			// Even after the floor, the mode may still need more views than d; this only warns and
			// keeps the mode.
			if (head->rendering_modes[current].view_count > d) {
				U_LOG_W("oxr: session in an UNFILLABLE rendering mode (#1499): mode %u ('%s') has %u views, this "
				        "session can submit %u - the remaining tiles stay at the clear colour (device pins its "
				        "mode, or the panel lease owns it in service mode)",
				        current, head->rendering_modes[current].mode_name, head->rendering_modes[current].view_count,
				        d);
			}
		}
	} else if (sys->xsysc != NULL && sys->xsysc->info.legacy_compromise &&
	           mode_index_valid(head, sys->provisioned_mode_index) && sys->provisioned_mode_index != current) {
		const kvb_rendering_mode *to = &head->rendering_modes[sys->provisioned_mode_index];
		bool valid = mode_index_valid(head, current);
		U_LOG_W("oxr: LEGACY mode floor (#1510) - rendering mode %u ('%s', %u views) cannot be filled by a 2-view "
		        "legacy submission; switching to mode %u ('%s', %u views)",
		        current, valid ? head->rendering_modes[current].mode_name : "?",
		        valid ? head->rendering_modes[current].view_count : 0, sys->provisioned_mode_index, to->mode_name,
		        to->view_count);
		head->hmd->current_rendering_mode = sys->provisioned_mode_index;
		current = sys->provisioned_mode_index;
	}

	// Recorded for handle_rendering_mode_change, which only warns about a display-initiated move
	// to a different mode.
	sess->begin_mode_index = current;
	if (mode_index_valid(head, current)) {
		// The display is asked for 2D or 3D according to the mode's hardware flag; the device and
		// compositor path are then given the mode index.
		request_display_mode(log, sess, head->rendering_modes[current].hardware_display_3d);
		device_set_property(head, KVB_DEVICE_PROPERTY_RENDERING_MODE, (int32_t)current);
		oxr_comp_path_rendering_mode(sess, current);
	} else {
		request_display_mode(log, sess, true);
	}
}

static XrResult
session_begin_locked(struct oxr_logger *log, struct oxr_session *sess, const XrSessionBeginInfo *beginInfo);

XrResult
oxr_session_begin(struct oxr_logger *log, struct oxr_session *sess, const XrSessionBeginInfo *beginInfo)
{
	// The whole begin runs under the state lock; its nested state changes take the recursive lock
	// again.
	oxr_session_state_lock(sess);
	XrResult ret = session_begin_locked(log, sess, beginInfo);
	oxr_session_state_unlock(sess);
	return ret;
}

static XrResult
session_begin_locked(struct oxr_logger *log, struct oxr_session *sess, const XrSessionBeginInfo *beginInfo)
{
	struct oxr_system *sys = sess->sys;
	struct oxr_instance *inst = sys->inst;

	// Begin is only accepted in READY, so a second begin on a running session fails here before
	// touching the compositor.
	if (sess->state != XR_SESSION_STATE_READY) {
		return oxr_log_error(log, XR_ERROR_SESSION_NOT_READY, "Session is not ready to begin");
	}

	uint32_t count = 0;
	// A supported view configuration sets the session's type and view count. An unsupported one is
	// an error only when a client compositor exists. Without one, the type is ignored and the view
	// count keeps its previous value.
	if (oxr_system_view_config_count(sys, beginInfo->primaryViewConfigurationType, &count)) {
		sess->view_config_type = beginInfo->primaryViewConfigurationType;
		sess->view_count = count;
	} else if (sess->xc != NULL) {
		return oxr_log_error(log, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED,
		                     "(beginInfo->primaryViewConfigurationType == 0x%08x) view configuration type not "
		                     "supported",
		                     (unsigned)beginInfo->primaryViewConfigurationType);
	}

	if (sess->xc != NULL) {
		kvb_begin_session_info info;
		memset(&info, 0, sizeof(info));
		// Only the mono configuration maps to mono; every other type, multiview included, begins
		// the compositor as stereo.
		info.view_type = beginInfo->primaryViewConfigurationType == XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO
		                     ? KVB_VIEW_TYPE_MONO
		                     : KVB_VIEW_TYPE_STEREO;
		info.ext_hand_tracking_enabled = inst->extensions.EXT_hand_tracking;
		info.ext_hand_tracking_data_source_enabled = inst->extensions.EXT_hand_tracking_data_source;
		info.ext_eye_gaze_interaction_enabled = inst->extensions.EXT_eye_gaze_interaction;
		info.ext_hand_interaction_enabled = inst->extensions.EXT_hand_interaction;
		kvb_result xret = kvb_comp_begin_session(sess->xc, &info);
		if (xret != KVB_SUCCESS) {
			return oxr_session_compositor_failure(log, sess, xret, "kvb_comp_begin_session");
		}

		kvb_device *head = session_head(sess);
		// When user presence is enabled and supported, begin queues the current presence as an
		// event; a device without the hook is treated as a failure.
		if (inst->extensions.EXT_user_presence && head != NULL && head->supported.user_presence) {
			if (head->get_presence == NULL) {
				return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to kvb_device_get_presence failed");
			}
			bool presence = false;
			if (kvb_device_get_presence(head, &presence) != KVB_SUCCESS) {
				return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to kvb_device_get_presence failed");
			}
			oxr_event_push_XrEventDataUserPresenceChangedEXT(log, sess, presence);
		}
		// AppContainer-compatible sessions are forced visible and focused and go to SYNCHRONIZED
		// now. oxr_session_first_frame_end_step then takes them to VISIBLE and FOCUSED.
		if (sess->appcontainer_compatible) {
			if (!(sess->compositor_visible && sess->compositor_focused)) {
				sess->compositor_visible = true;
				sess->compositor_focused = true;
			}
			oxr_session_change_state(log, sess, XR_SESSION_STATE_SYNCHRONIZED, 0);
		}
	} else {
		// Without a client compositor, the session goes straight through SYNCHRONIZED, VISIBLE and
		// FOCUSED, queuing three events in that order.
		sess->compositor_visible = true;
		sess->compositor_focused = true;
		oxr_session_change_state(log, sess, XR_SESSION_STATE_SYNCHRONIZED, 0);
		oxr_session_change_state(log, sess, XR_SESSION_STATE_VISIBLE, 0);
		oxr_session_change_state(log, sess, XR_SESSION_STATE_FOCUSED, 0);
	}

	// A nonzero result from the frame-sync object is passed to the app directly as an XrResult.
	int fret = oxr_frame_sync_begin_session(&sess->frame_sync);
	if (fret != 0) {
		return oxr_log_error(log, (XrResult)fret,
		                     "Frame sync object refused to let us begin session, probably already running");
	}

	// The rendering mode is applied last, after the compositor and frame sync have accepted the
	// begin.
	apply_begin_rendering_mode(log, sess);
	return oxr_session_success_result(sess);
}

static XrResult
session_end_locked(struct oxr_logger *log, struct oxr_session *sess);

XrResult
oxr_session_end(struct oxr_logger *log, struct oxr_session *sess)
{
	oxr_session_state_lock(sess);
	XrResult ret = session_end_locked(log, sess);
	oxr_session_state_unlock(sess);
	return ret;
}

// Discards whatever frame is open in the compositor (waited or begun, frame
// 0 included) and resets the frame counters, so that the session can run
// frames again after it returns to READY.
static XrResult
discard_open_frames(struct oxr_logger *log, struct oxr_session *sess)
{
	// The frame ids are read and reset together under the wait-frames lock, so each open frame is
	// discarded at most once, even if another thread is in xrWaitFrame.
	os_mutex_lock(&sess->active_wait_frames_lock);
	int64_t waited = sess->frames_waited;
	int64_t begun = sess->frames_begun;
	sess->frames_waited = -1;
	sess->frames_begun = -1;
	sess->active_wait_frames = 0;
	os_mutex_unlock(&sess->active_wait_frames_lock);
	sess->frame_started = false;
	// Without a client compositor, only the counters are reset.
	if (sess->xc == NULL) {
		return XR_SUCCESS;
	}
	XrResult ret = XR_SUCCESS;
	// If waited and begun are both 5, frame 5 is discarded once. If waited is 6 and begun is 5,
	// both are discarded. The first failure becomes the result, but the second discard still runs.
	if (waited >= 0) {
		kvb_result xret = kvb_comp_discard_frame(sess->xc, waited);
		if (xret != KVB_SUCCESS) {
			ret = oxr_session_compositor_failure(log, sess, xret, "kvb_comp_discard_frame");
		}
	}
	if (begun >= 0 && begun != waited) {
		kvb_result xret = kvb_comp_discard_frame(sess->xc, begun);
		if (xret != KVB_SUCCESS && ret == XR_SUCCESS) {
			ret = oxr_session_compositor_failure(log, sess, xret, "kvb_comp_discard_frame");
		}
	}
	return ret;
}

static XrResult
session_end_locked(struct oxr_logger *log, struct oxr_session *sess)
{
	struct oxr_system *sys = sess->sys;
	// Under this quirk, end reports success without any state change, discard or mode reset.
	if (sys->inst->quirks.skip_end_session) {
		return XR_SUCCESS;
	}
	// Checks run in a fixed order: a session that is not running fails first, and only a running
	// one is then required to be STOPPING.
	if (!oxr_frame_sync_is_running(&sess->frame_sync)) {
		return oxr_log_error(log, XR_ERROR_SESSION_NOT_RUNNING, "Session is not running");
	}
	if (sess->state != XR_SESSION_STATE_STOPPING) {
		return oxr_log_error(log, XR_ERROR_SESSION_NOT_STOPPING, "Session is not stopping");
	}

	kvb_device *head = session_head(sess);
	// When mode 0 is not a hardware-3D mode, the display goes back to mode 0 at end. A nonzero
	// current mode is saved first, so the next begin can restore it.
	if (head != NULL && head->hmd != NULL && head->rendering_mode_count > 0 &&
	    !head->rendering_modes[0].hardware_display_3d) {
		uint32_t current = head->hmd->current_rendering_mode;
		if (current != 0) {
			sys->saved_mode_index = current;
			sys->mode_restore_pending = true;
		}
		device_set_property(head, KVB_DEVICE_PROPERTY_RENDERING_MODE, 0);
		head->hmd->current_rendering_mode = 0;
	}

	// The display is always asked for 2D at end, after the mode reset.
	request_display_mode(log, sess, false);

	// Open frames are discarded before the compositor ends the session; a failure here returns
	// before any state change.
	XrResult dret = discard_open_frames(log, sess);
	if (dret != XR_SUCCESS) {
		return dret;
	}
	if (sess->xc != NULL) {
		kvb_result xret = kvb_comp_end_session(sess->xc);
		if (xret != KVB_SUCCESS) {
			return oxr_session_compositor_failure(log, sess, xret, "kvb_comp_end_session");
		}
	} else {
		sess->compositor_visible = false;
		sess->compositor_focused = false;
	}

	oxr_session_change_state(log, sess, XR_SESSION_STATE_IDLE, 0);
	// A session whose exit was requested ends in EXITING; any other returns to READY and may begin
	// again.
	oxr_session_change_state(log, sess, sess->exiting ? XR_SESSION_STATE_EXITING : XR_SESSION_STATE_READY, 0);

	int fret = oxr_frame_sync_end_session(&sess->frame_sync);
	if (fret != 0) {
		return oxr_log_error(log, (XrResult)fret,
		                     "Frame sync object refused to let us end session, probably not running");
	}
	// Cleared so that the first frame end after the next begin moves the session to SYNCHRONIZED
	// again.
	sess->has_ended_once = false;
	return oxr_session_success_result(sess);
}

static void
exit_transitions(struct oxr_logger *log, struct oxr_session *sess)
{
	// The caller holds the state lock. The steps go down one at a time, FOCUSED to VISIBLE to
	// SYNCHRONIZED, so every intermediate transition is queued as its own event.
	if (sess->state == XR_SESSION_STATE_FOCUSED) {
		oxr_session_change_state(log, sess, XR_SESSION_STATE_VISIBLE, 0);
	}
	if (sess->state == XR_SESSION_STATE_VISIBLE) {
		oxr_session_change_state(log, sess, XR_SESSION_STATE_SYNCHRONIZED, 0);
	}
	// A session that never reached SYNCHRONIZED through a frame end goes there first. For example,
	// a READY session that was never begun queues SYNCHRONIZED and then STOPPING.
	if (!sess->has_ended_once && sess->state != XR_SESSION_STATE_SYNCHRONIZED) {
		oxr_session_change_state(log, sess, XR_SESSION_STATE_SYNCHRONIZED, 0);
		sess->has_ended_once = true;
	}
	oxr_session_change_state(log, sess, XR_SESSION_STATE_STOPPING, 0);
}

XrResult
oxr_session_request_exit(struct oxr_logger *log, struct oxr_session *sess)
{
	oxr_session_state_lock(sess);
	exit_transitions(log, sess);
	// exiting is set after the transitions; session_end_locked reads it to choose EXITING over
	// READY.
	sess->exiting = true;
	oxr_session_state_unlock(sess);
	return oxr_session_success_result(sess);
}

// The runtime's own exit (closed window, exit-request event): once.
static void
runtime_exit(struct oxr_logger *log, struct oxr_session *sess)
{
	oxr_session_state_lock(sess);
	// The exiting flag gates the runtime's exit, so a closed window polled every frame, or a
	// repeated exit-request event, runs the transitions only once.
	if (!sess->exiting) {
		sess->exiting = true;
		exit_transitions(log, sess);
	}
	oxr_session_state_unlock(sess);
}

void
oxr_session_first_frame_end_step(struct oxr_logger *log, struct oxr_session *sess)
{
	oxr_session_state_lock(sess);
	// Relies on the OpenXR enum order (READY < SYNCHRONIZED < VISIBLE): the first frame end from
	// READY moves the session to SYNCHRONIZED, and a session already visible or focused is left
	// alone.
	if (!sess->has_ended_once && sess->state < XR_SESSION_STATE_VISIBLE) {
		oxr_session_change_state(log, sess, XR_SESSION_STATE_SYNCHRONIZED, 0);
		sess->has_ended_once = true;
	}
	// AppContainer-compatible sessions go straight to VISIBLE and FOCUSED here once the compositor
	// flags allow it, instead of waiting for polling.
	if (sess->appcontainer_compatible && sess->state == XR_SESSION_STATE_SYNCHRONIZED && sess->compositor_visible &&
	    sess->compositor_focused) {
		oxr_session_change_state(log, sess, XR_SESSION_STATE_VISIBLE, 0);
		oxr_session_change_state(log, sess, XR_SESSION_STATE_FOCUSED, 0);
	}
	oxr_session_state_unlock(sess);
}

/*
 *
 * Polling the runtime session.
 *
 */

static void
visibility_steps(struct oxr_logger *log, struct oxr_session *sess)
{
	oxr_session_state_lock(sess);
	// Runs when the event queue is empty. In AppContainer mode, the first such poll in
	// SYNCHRONIZED is skipped, and promotion waits for the next one.
	if (!sess->appcontainer_compatible) {
		if (sess->state == XR_SESSION_STATE_SYNCHRONIZED && sess->compositor_visible) {
			oxr_session_change_state(log, sess, XR_SESSION_STATE_VISIBLE, 0);
		}
	} else if (sess->state == XR_SESSION_STATE_SYNCHRONIZED) {
		if (!sess->first_idle_poll_seen) {
			sess->first_idle_poll_seen = true;
		} else if (sess->compositor_visible) {
			oxr_session_change_state(log, sess, XR_SESSION_STATE_VISIBLE, 0);
		}
	}
	// These checks run in sequence, so one call can move the session up two steps (SYNCHRONIZED,
	// visible and focused, ends FOCUSED) or down two steps (FOCUSED with neither flag ends
	// SYNCHRONIZED).
	if (sess->state == XR_SESSION_STATE_VISIBLE && sess->compositor_focused) {
		oxr_session_change_state(log, sess, XR_SESSION_STATE_FOCUSED, 0);
	}
	if (sess->state == XR_SESSION_STATE_FOCUSED && !sess->compositor_focused) {
		oxr_session_change_state(log, sess, XR_SESSION_STATE_VISIBLE, 0);
	}
	if (sess->state == XR_SESSION_STATE_VISIBLE && !sess->compositor_visible) {
		oxr_session_change_state(log, sess, XR_SESSION_STATE_SYNCHRONIZED, 0);
	}
	oxr_session_state_unlock(sess);
}

static void
handle_reference_space_change(struct oxr_logger *log, struct oxr_session *sess, const kvb_session_event *xse)
{
	struct oxr_instance *inst = sess->sys->inst;
	const struct kvb_session_event_reference_space_change *rc = &xse->ref_change;
	// The event timestamp is converted from the monotonic clock to XrTime before any event is
	// queued.
	XrTime time = time_state_monotonic_to_ts_ns(inst->timekeeping, rc->timestamp_ns);
	XrPosef pose;
	// Copied bytewise from the runtime's pose into an XrPosef.
	memcpy(&pose, &rc->pose_in_previous_space, sizeof(pose));
	XrBool32 valid = rc->pose_valid ? XR_TRUE : XR_FALSE;

	XrReferenceSpaceType type;
	switch (rc->ref_type) {
	case KVB_SPACE_REFERENCE_TYPE_VIEW: type = XR_REFERENCE_SPACE_TYPE_VIEW; break;
	case KVB_SPACE_REFERENCE_TYPE_LOCAL: type = XR_REFERENCE_SPACE_TYPE_LOCAL; break;
	case KVB_SPACE_REFERENCE_TYPE_LOCAL_FLOOR:
		// When recenter_stage is set, a local-floor change also queues a STAGE change. The
		// local-floor event itself is only queued when EXT_local_floor is enabled.
		if (inst->recenter_stage) {
			oxr_event_push_XrEventDataReferenceSpaceChangePending(log, sess, XR_REFERENCE_SPACE_TYPE_STAGE, time,
			                                                      valid, &pose);
		}
		if (!inst->extensions.EXT_local_floor) {
			return;
		}
		type = XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT;
		break;
	case KVB_SPACE_REFERENCE_TYPE_STAGE:
		// When recenter_stage is set, the runtime's own stage changes are dropped; stage events
		// then come only from the local-floor case above.
		if (inst->recenter_stage) {
			return;
		}
		type = XR_REFERENCE_SPACE_TYPE_STAGE;
		break;
	case KVB_SPACE_REFERENCE_TYPE_UNBOUNDED:
		// Unbounded-space changes are only reported when the unbounded reference space extension
		// is enabled; unknown types are logged and dropped.
		if (!inst->extensions.MSFT_unbounded_reference_space) {
			return;
		}
		type = XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT;
		break;
	default: U_LOG_E("invalid reference space type"); return;
	}
	oxr_event_push_XrEventDataReferenceSpaceChangePending(log, sess, type, time, valid, &pose);
}

static void
handle_rendering_mode_change(struct oxr_logger *log, struct oxr_session *sess, const kvb_session_event *xse)
{
	kvb_device *head = session_head(sess);
	uint32_t previous = xse->rendering_mode_change.previous_mode_index;
	uint32_t index = xse->rendering_mode_change.current_mode_index;
	// Only an index that is valid for the head updates the hardware-3D flag and the HMD's current
	// mode. A running session whose view count is lower than the new mode's, in a mode other than
	// its begin mode, only gets a warning.
	if (head != NULL && head->hmd != NULL && head->rendering_mode_count > 0 && mode_index_valid(head, index)) {
		const kvb_rendering_mode *mode = &head->rendering_modes[index];
		sess->sess_hw3d = mode->hardware_display_3d;
		head->hmd->current_rendering_mode = index;
		if (oxr_mode_floor_enabled() && oxr_frame_sync_is_running(&sess->frame_sync) &&
		    sess->view_count != 0 && index != sess->begin_mode_index && sess->view_count < mode->view_count) {
			U_LOG_W("oxr: the display moved into an UNFILLABLE rendering mode (#1499): mode %u ('%s') has %u views, "
			        "this session can submit %u - the remaining tiles stay at the clear colour. The mode is "
			        "display-global and this session does not own it (panel lease / pinned device); begin on "
			        "PRIMARY_MULTIVIEW_HVN to fill it",
			        index, mode->mode_name, mode->view_count, sess->view_count);
		}
	}
	// The begin index and the app event follow the reported index even when it isn't valid for the
	// head.
	sess->begin_mode_index = index;
	oxr_event_push_XrEventDataRenderingModeChanged(log, sess, previous, index);
}

XrResult
oxr_session_poll(struct oxr_logger *log, struct oxr_session *sess)
{
	if (sess->xs == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "kvb_session is null");
	}
	// A closed window starts the runtime's exit before the queue is drained; runtime_exit makes
	// this a one-time transition.
	if (sess->window_closed) {
		runtime_exit(log, sess);
	}

	// Drains the runtime's events until NONE. Only NONE runs visibility_steps and returns, so
	// state moves from compositor flags happen once per poll, after all flag updates.
	while (true) {
		kvb_session_event xse;
		// Zeroed each time, so a short event never leaves fields from the previous one.
		memset(&xse, 0, sizeof(xse));
		kvb_result xret = kvb_session_poll_events(sess->xs, &xse);
		if (xret != KVB_SUCCESS) {
			// An IPC failure marks the session lost and reports instance loss; any other failure
			// leaves the session usable.
			if (xret == KVB_ERROR_IPC_FAILURE) {
				sess->lost = true;
				return oxr_log_error(log, XR_ERROR_INSTANCE_LOST, "Call to \"kvb_session_poll_events\" failed");
			}
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to \"kvb_session_poll_events\" failed");
		}

		switch (xse.type) {
		case KVB_SESSION_EVENT_NONE: visibility_steps(log, sess); return XR_SUCCESS;
		// Only the compositor flags are stored here; visibility_steps turns them into state
		// changes when the queue is empty.
		case KVB_SESSION_EVENT_STATE_CHANGE:
			oxr_session_state_lock(sess);
			sess->compositor_visible = xse.state.visible;
			sess->compositor_focused = xse.state.focused;
			oxr_session_state_unlock(sess);
			break;
		case KVB_SESSION_EVENT_OVERLAY_CHANGE:
			oxr_event_push_XrEventDataMainSessionVisibilityChangedEXTX(log, sess, xse.overlay.visible);
			break;
		case KVB_SESSION_EVENT_LOSS_PENDING: {
			// A loss time of 0 is passed on as 0, which makes oxr_session_change_state stamp the
			// transition with the current time.
			XrTime time = xse.loss_pending.loss_time_ns != 0
			                  ? time_state_monotonic_to_ts_ns(sess->sys->inst->timekeeping,
			                                                  xse.loss_pending.loss_time_ns)
			                  : 0;
			oxr_session_change_state(log, sess, XR_SESSION_STATE_LOSS_PENDING, time);
			break;
		}
		// Only the flag is set; later calls through oxr_session_verify_live then fail with
		// XR_ERROR_SESSION_LOST.
		case KVB_SESSION_EVENT_LOST: sess->lost = true; break;
		case KVB_SESSION_EVENT_DISPLAY_REFRESH_RATE_CHANGE:
			oxr_event_push_XrEventDataDisplayRefreshRateChangedFB(log, sess, xse.display.from_display_refresh_rate_hz,
			                                                      xse.display.to_display_refresh_rate_hz);
			break;
		case KVB_SESSION_EVENT_REFERENCE_SPACE_CHANGE: handle_reference_space_change(log, sess, &xse); break;
		case KVB_SESSION_EVENT_VISIBILITY_MASK_CHANGE:
			// The mask event carries the view configuration recorded at begin along with the
			// changed view index.
			oxr_event_push_XrEventDataVisibilityMaskChangedKHR(log, sess, sess->view_config_type,
			                                                   xse.mask_change.view_index);
			break;
		case KVB_SESSION_EVENT_USER_PRESENCE_CHANGE:
			oxr_event_push_XrEventDataUserPresenceChangedEXT(log, sess, xse.presence_change.is_user_present);
			break;
		case KVB_SESSION_EVENT_EXIT_REQUEST: runtime_exit(log, sess); break;
		case KVB_SESSION_EVENT_RENDERING_MODE_CHANGE: handle_rendering_mode_change(log, sess, &xse); break;
		case KVB_SESSION_EVENT_HARDWARE_DISPLAY_STATE_CHANGE:
			sess->sess_hw3d = xse.hardware_display_state.hardware_display_3d;
			oxr_event_push_XrEventDataHardwareDisplayStateChanged(log, sess,
			                                                      xse.hardware_display_state.hardware_display_3d);
			break;
		case KVB_SESSION_EVENT_FILE_PICKER_COMPLETE: {
			// Copied into a local buffer with its last byte forced to a terminator, so the path
			// handed on is always a terminated string, even when the event's buffer is full.
			char path[sizeof(xse.file_picker.path)];
			memcpy(path, xse.file_picker.path, sizeof(path));
			path[sizeof(path) - 1] = '\0';
			oxr_event_push_XrEventDataFilePickerComplete(log, sess, xse.file_picker.request_id,
			                                             (int32_t)xse.file_picker.result, path);
			break;
		}
		case KVB_SESSION_EVENT_DISPLAY_MODE_REQUEST_DENIED:
			oxr_event_push_XrEventDataDisplayModeRequestDenied(
			    log, sess, xse.display_mode_denied.requested_mode,
			    (int32_t)xse.display_mode_denied.hardware_3d_state, xse.display_mode_denied.reason);
			break;
		// These two event types are consumed without any action or warning.
		case 7:
		case 8: break;
		default: U_LOG_W("unhandled event type! %d", (int)xse.type); break;
		}
	}
}

/*
 *
 * Swapchain formats.
 *
 */

XrResult
oxr_session_enumerate_formats(struct oxr_logger *log,
                              struct oxr_session *sess,
                              uint32_t formatCapacityInput,
                              uint32_t *formatCountOutput,
                              int64_t *formats)
{
	// Two-call idiom: the count is always written; a capacity of 0 returns the count only; a
	// non-zero capacity below the count fails with the count still set.
	if (formatCountOutput == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(formatCountOutput == NULL) cannot be null");
	}
	// Without a client compositor, the session reports zero formats and succeeds.
	if (sess->xc == NULL) {
		*formatCountOutput = 0;
		return oxr_session_success_result(sess);
	}
	const kvb_compositor_info *info = &sess->xc->info;
	uint32_t count = 0;
	int64_t list[KVB_MAX_SWAPCHAIN_FORMATS_INFO];
	// The list is capped at KVB_MAX_SWAPCHAIN_FORMATS_INFO even when the compositor reports more,
	// and the quirk drops one format. For example, 5 formats with one filtered give a count of 4,
	// and a capacity of 3 then fails.
	for (uint32_t i = 0; i < info->format_count && i < KVB_MAX_SWAPCHAIN_FORMATS_INFO; i++) {
		// VK_FORMAT_D32_SFLOAT_S8_UINT
		if (sess->sys->inst->quirks.disable_vulkan_format_depth_stencil && info->formats[i] == 130) {
			continue;
		}
		list[count++] = info->formats[i];
	}
	*formatCountOutput = count;
	if (formatCapacityInput == 0) {
		return oxr_session_success_result(sess);
	}
	if (formatCapacityInput < count) {
		return oxr_log_error(log, XR_ERROR_SIZE_INSUFFICIENT, "formatCapacityInput");
	}
	// Formats are copied out only after the capacity check has passed, so the app's array is
	// untouched on failure.
	for (uint32_t i = 0; i < count; i++) {
		formats[i] = list[i];
	}
	return oxr_session_success_result(sess);
}

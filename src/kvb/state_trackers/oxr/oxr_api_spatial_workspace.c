// XR_HVN_spatial_workspace: each entry point runs the common check sequence,
// its own argument checks, the route test, then one service call.
#include "oxr_api_spatial_workspace.h"
#include "oxr_ext_calls.h"
#include "oxr_handle.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_swapchain.h"

#include "comp_d3d11_client.h"
#include "ipc_client_compositor.h"
#include "ipc_client_workspace.h"

#include "kvb_results.h"
#include "u_logging.h"

#include <math.h>
#include <string.h>

// Used only in the destroy entry point's error message, where no WS_BEGIN runs to make the
// extension check.
#define EXTENSION "XR_HVN_spatial_workspace"

// The extension's entry points on a session; each begins with WS_BEGIN(its
// value) and finds its names in ws_entries.
enum ws_entry
{
	WS_ACTIVATE_SPATIAL_WORKSPACE,
	WS_DEACTIVATE_SPATIAL_WORKSPACE,
	WS_GET_SPATIAL_WORKSPACE_STATE,
	WS_ADD_WORKSPACE_CAPTURE_CLIENT,
	WS_REMOVE_WORKSPACE_CAPTURE_CLIENT,
	WS_ACQUIRE_WORKSPACE_WAKEUP_EVENT,
	WS_CAPTURE_WORKSPACE_FRAME,
	WS_GET_WORKSPACE_CLIENT_INFO,
	WS_ENUMERATE_WORKSPACE_CLIENTS,
	WS_ENUMERATE_WORKSPACE_INPUT_EVENTS,
	WS_GET_WORKSPACE_CLIENT_WINDOW_POSE,
	WS_SET_WORKSPACE_CLIENT_WINDOW_POSE,
	WS_SET_WORKSPACE_CLIENT_VISIBILITY,
	WS_GET_WORKSPACE_FOCUSED_CLIENT,
	WS_SET_WORKSPACE_FOCUSED_CLIENT,
	WS_SET_WORKSPACE_INPUT_GRAB,
	WS_ENABLE_WORKSPACE_POINTER_CAPTURE,
	WS_DISABLE_WORKSPACE_POINTER_CAPTURE,
	WS_REQUEST_WORKSPACE_CLIENT_EXIT,
	WS_REQUEST_WORKSPACE_CLIENT_FULLSCREEN,
	WS_SET_WORKSPACE_CLIENT_FRAME_RATE_CAP,
	WS_SET_WORKSPACE_CLIENT_STYLE,
	WS_SET_WORKSPACE_CLIENT_CHROME_LAYOUT,
	WS_UPDATE_WORKSPACE_CLIENT_CHROME_LAYER_POSE,
	WS_CREATE_WORKSPACE_CLIENT_CHROME_SWAPCHAIN,
	WS_CREATE_WORKSPACE_CURSOR_SWAPCHAIN,
	WS_CREATE_WORKSPACE_OVERLAY_SWAPCHAIN,
	WS_SET_WORKSPACE_CURSOR,
	WS_SET_WORKSPACE_CURSOR_DEPTH,
	WS_SET_WORKSPACE_OVERLAY,
	WS_SET_WORKSPACE_RESERVED_KEYS,
	// Sets the size of ws_entries. A value added before this one without its own designated row
	// there would get NULL for both fn and op.
	WS_ENTRY_COUNT,
};

// Every session entry point of the extension: its name (its logger's and its
// messages') and the operation its service call names in failure messages
// (none for the swapchain creators, which make no service call).
static const struct
{
	// WS_BEGIN passes this to oxr_logger_init, and it begins each validation message below.
	const char *fn;
	// SERVICE_RESULT hands this to oxr_ext_service_result. It is NULL only in the two rows whose
	// entry points never expand SERVICE_RESULT.
	const char *op;
} ws_entries[WS_ENTRY_COUNT] = {
    [WS_ACTIVATE_SPATIAL_WORKSPACE] = {"xrActivateSpatialWorkspaceHVN", "workspace_activate"},
    [WS_DEACTIVATE_SPATIAL_WORKSPACE] = {"xrDeactivateSpatialWorkspaceHVN", "workspace_deactivate"},
    [WS_GET_SPATIAL_WORKSPACE_STATE] = {"xrGetSpatialWorkspaceStateHVN", "workspace_get_state"},
    [WS_ADD_WORKSPACE_CAPTURE_CLIENT] = {"xrAddWorkspaceCaptureClientHVN", "workspace_add_capture_client"},
    [WS_REMOVE_WORKSPACE_CAPTURE_CLIENT] = {"xrRemoveWorkspaceCaptureClientHVN", "workspace_remove_capture_client"},
    [WS_ACQUIRE_WORKSPACE_WAKEUP_EVENT] = {"xrAcquireWorkspaceWakeupEventHVN", "workspace_acquire_wakeup_event"},
    [WS_CAPTURE_WORKSPACE_FRAME] = {"xrCaptureWorkspaceFrameHVN", "workspace_capture_frame"},
    [WS_GET_WORKSPACE_CLIENT_INFO] = {"xrGetWorkspaceClientInfoHVN", "workspace_get_client_info"},
    [WS_ENUMERATE_WORKSPACE_CLIENTS] = {"xrEnumerateWorkspaceClientsHVN", "workspace_enumerate_clients"},
    [WS_ENUMERATE_WORKSPACE_INPUT_EVENTS] = {"xrEnumerateWorkspaceInputEventsHVN", "workspace_enumerate_input_events"},
    [WS_GET_WORKSPACE_CLIENT_WINDOW_POSE] = {"xrGetWorkspaceClientWindowPoseHVN", "workspace_get_window_pose"},
    [WS_SET_WORKSPACE_CLIENT_WINDOW_POSE] = {"xrSetWorkspaceClientWindowPoseHVN", "workspace_set_window_pose"},
    [WS_SET_WORKSPACE_CLIENT_VISIBILITY] = {"xrSetWorkspaceClientVisibilityHVN", "workspace_set_window_visibility"},
    [WS_GET_WORKSPACE_FOCUSED_CLIENT] = {"xrGetWorkspaceFocusedClientHVN", "workspace_get_focused_client"},
    [WS_SET_WORKSPACE_FOCUSED_CLIENT] = {"xrSetWorkspaceFocusedClientHVN", "workspace_set_focused_client"},
    [WS_SET_WORKSPACE_INPUT_GRAB] = {"xrSetWorkspaceInputGrabHVN", "workspace_set_input_grab"},
    [WS_ENABLE_WORKSPACE_POINTER_CAPTURE] =
        {"xrEnableWorkspacePointerCaptureHVN", "workspace_pointer_capture_set(enabled)"},
    [WS_DISABLE_WORKSPACE_POINTER_CAPTURE] =
        {"xrDisableWorkspacePointerCaptureHVN", "workspace_pointer_capture_set(disabled)"},
    [WS_REQUEST_WORKSPACE_CLIENT_EXIT] = {"xrRequestWorkspaceClientExitHVN", "workspace_request_client_exit"},
    [WS_REQUEST_WORKSPACE_CLIENT_FULLSCREEN] =
        {"xrRequestWorkspaceClientFullscreenHVN", "workspace_request_client_fullscreen"},
    [WS_SET_WORKSPACE_CLIENT_FRAME_RATE_CAP] =
        {"xrSetWorkspaceClientFrameRateCapHVN", "workspace_set_client_frame_rate_cap"},
    [WS_SET_WORKSPACE_CLIENT_STYLE] = {"xrSetWorkspaceClientStyleHVN", "workspace_set_client_style"},
    [WS_SET_WORKSPACE_CLIENT_CHROME_LAYOUT] = {"xrSetWorkspaceClientChromeLayoutHVN", "workspace_set_chrome_layout"},
    [WS_UPDATE_WORKSPACE_CLIENT_CHROME_LAYER_POSE] =
        {"xrUpdateWorkspaceClientChromeLayerPoseHVN", "workspace_update_chrome_layer_pose"},
    [WS_CREATE_WORKSPACE_CLIENT_CHROME_SWAPCHAIN] =
        {"xrCreateWorkspaceClientChromeSwapchainHVN", "workspace_register_chrome_swapchain"},
    [WS_CREATE_WORKSPACE_CURSOR_SWAPCHAIN] = {"xrCreateWorkspaceCursorSwapchainHVN", NULL},
    [WS_CREATE_WORKSPACE_OVERLAY_SWAPCHAIN] = {"xrCreateWorkspaceOverlaySwapchainHVN", NULL},
    [WS_SET_WORKSPACE_CURSOR] = {"xrSetWorkspaceCursorHVN", "workspace_set_cursor"},
    [WS_SET_WORKSPACE_CURSOR_DEPTH] = {"xrSetWorkspaceCursorDepthHVN", "workspace_set_cursor_depth"},
    [WS_SET_WORKSPACE_OVERLAY] = {"xrSetWorkspaceOverlayHVN", "workspace_set_overlay"},
    [WS_SET_WORKSPACE_RESERVED_KEYS] = {"xrSetWorkspaceReservedKeysHVN", "workspace_set_reserved_keys"},
};

// Steps 1 to 5 of the check sequence; the entry point's name (fn), its
// logger (log) and its session (sess) are in scope after it.
#define WS_BEGIN(e)                                                                                                    \
	const enum ws_entry entry = (e);                                                                               \
	const char *const fn = ws_entries[entry].fn;                                                                   \
	(void)entry;                                                                                                   \
	struct oxr_logger log;                                                                                         \
	oxr_logger_init(&log, fn);                                                                                     \
	struct oxr_session *sess = NULL;                                                                               \
	{                                                                                                              \
		XrResult begin_ret =                                                                                   \
		    oxr_ext_session_begin(&log, session, OXR_EXTENSION_HVN_spatial_workspace, &sess);                  \
		if (begin_ret != XR_SUCCESS) {                                                                         \
			return begin_ret;                                                                              \
		}                                                                                                      \
	}

// Step 7: the IPC-mode test.
#define REQUIRE_SERVICE()                                                                                              \
	if (!oxr_ext_session_on_service(sess)) {                                                                       \
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, "%s requires an IPC-mode session", fn);       \
	}

// Step 8: the service call's kvb_result as the entry point's XrResult.
#define SERVICE_RESULT(call) oxr_ext_service_result(&log, sess, (call), ws_entries[entry].op)

// Returns from the enclosing entry point, so it needs the log that WS_BEGIN declares. The message
// spells out the argument, as in (outClientId == NULL).
#define CHECK_NOT_NULL(arg)                                                                                            \
	if ((arg) == NULL) {                                                                                           \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(" #arg " == NULL)");                          \
	}

// Callers pass the fn that WS_BEGIN put in scope. Only the reserved null id is refused; any other
// id goes on unchanged.
#define CHECK_CLIENT_ID(fn, id)                                                                                        \
	if ((id) == XR_NULL_WORKSPACE_CLIENT_ID_HVN) {                                                                 \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,                                                \
		                     "%s: clientId must not be XR_NULL_WORKSPACE_CLIENT_ID", fn);                      \
	}

// name must be a string literal because it is pasted into the format, and want is stringized. A
// bad record therefore yields, for example, "xrGetWorkspaceClientInfoHVN: info->type must be
// XR_TYPE_WORKSPACE_CLIENT_INFO_HVN".
#define WS_CHECK_TYPE(fn, record, name, want)                                                                          \
	if ((record)->type != (want)) {                                                                                \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: " name "->type must be " #want, fn);       \
	}

// Every service call below reaches the compositor through this, and each one runs only after
// oxr_ext_session_on_service has accepted the session.
static kvb_compositor *
service(struct oxr_session *sess)
{
	return oxr_ext_service_compositor(sess);
}

// Copies orientation and then position, field by field, into the service's pose type, with no
// normalization of the quaternion. from_pose below is its exact inverse.
static kvb_pose
to_pose(const XrPosef *p)
{
	kvb_pose out;
	out.orientation.x = p->orientation.x;
	out.orientation.y = p->orientation.y;
	out.orientation.z = p->orientation.z;
	out.orientation.w = p->orientation.w;
	out.position.x = p->position.x;
	out.position.y = p->position.y;
	out.position.z = p->position.z;
	return out;
}

static XrPosef
from_pose(const kvb_pose *p)
{
	XrPosef out;
	out.orientation.x = p->orientation.x;
	out.orientation.y = p->orientation.y;
	out.orientation.z = p->orientation.z;
	out.orientation.w = p->orientation.w;
	out.position.x = p->position.x;
	out.position.y = p->position.y;
	out.position.z = p->position.z;
	return out;
}

// Asks the service to activate the workspace and records the result on the session and its
// instance.
XrResult XRAPI_CALL
oxr_xrActivateSpatialWorkspaceHVN(XrSession session)
{
	WS_BEGIN(WS_ACTIVATE_SPATIAL_WORKSPACE);
	REQUIRE_SERVICE();
	// The flags below change only when the service accepts the request, so a refused activation
	// leaves both session and instance as they were.
	XrResult ret = SERVICE_RESULT(comp_ipc_client_compositor_workspace_activate(service(sess)));
	if (ret == XR_SUCCESS) {
		sess->workspace_active = true;
		// The instance keeps its own copy of the state next to the session's.
		sess->sys->inst->workspace_active = true;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrDeactivateSpatialWorkspaceHVN(XrSession session)
{
	WS_BEGIN(WS_DEACTIVATE_SPATIAL_WORKSPACE);
	REQUIRE_SERVICE();
	// Like activation, the flags here are cleared only on success.
	XrResult ret = SERVICE_RESULT(comp_ipc_client_compositor_workspace_deactivate(service(sess)));
	if (ret == XR_SUCCESS) {
		sess->workspace_active = false;
		sess->sys->inst->workspace_active = false;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrGetSpatialWorkspaceStateHVN(XrSession session, XrBool32 *out_active)
{
	WS_BEGIN(WS_GET_SPATIAL_WORKSPACE_STATE);
	// The null check runs before the IPC-mode test, so a bad pointer is reported as a validation
	// failure even on a session without the service.
	CHECK_NOT_NULL(out_active);
	REQUIRE_SERVICE();
	bool active = false;
	// out_active is written only on success; after a failure the caller's XrBool32 keeps its
	// earlier value.
	XrResult ret = SERVICE_RESULT(comp_ipc_client_compositor_workspace_get_state(service(sess), &active));
	if (ret == XR_SUCCESS) {
		*out_active = active ? XR_TRUE : XR_FALSE;
	}
	return ret;
}

// Registers a native window with the service as a workspace capture client and returns the id the
// service assigns to it.
XrResult XRAPI_CALL
oxr_xrAddWorkspaceCaptureClientHVN(XrSession session,
                                   void *nativeWindow,
                                   const char *name,
                                   XrWorkspaceClientIdHVN *outClientId)
{
	WS_BEGIN(WS_ADD_WORKSPACE_CAPTURE_CLIENT);
	CHECK_NOT_NULL(outClientId);
	// Only NULL is refused here. The pointer is not otherwise inspected and travels on as an
	// integer.
	if (nativeWindow == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: nativeWindow must be a valid HWND", fn);
	}
	REQUIRE_SERVICE();
	if (name != NULL) {
		U_LOG_I("%s: name=\"%s\" (advisory; not yet propagated through IPC)", fn, name);
	}
	uint32_t id = 0;
	// The window pointer is widened through uintptr_t to 64 bits, so the service receives the
	// handle's bits and not anything it points to.
	XrResult ret = SERVICE_RESULT(comp_ipc_client_compositor_workspace_add_capture_client(
	    service(sess), (uint64_t)(uintptr_t)nativeWindow, &id));
	// outClientId stays untouched unless the service returns an id.
	if (ret == XR_SUCCESS) {
		*outClientId = id;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrRemoveWorkspaceCaptureClientHVN(XrSession session, XrWorkspaceClientIdHVN clientId)
{
	WS_BEGIN(WS_REMOVE_WORKSPACE_CAPTURE_CLIENT);
	// A null id is refused before the route test; the service's answer is returned directly.
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE();
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_remove_capture_client(service(sess), clientId));
}

XrResult XRAPI_CALL
oxr_xrAcquireWorkspaceWakeupEventHVN(XrSession session, void **outNativeHandle)
{
	WS_BEGIN(WS_ACQUIRE_WORKSPACE_WAKEUP_EVENT);
	// Checked first because the line below writes through this pointer.
	CHECK_NOT_NULL(outNativeHandle);
	*outNativeHandle = NULL;
	// The handle was cleared above, before this test, so after a non-IPC session or a failed
	// service call the caller sees NULL instead of a stale handle.
	REQUIRE_SERVICE();
	void *handle = NULL;
	XrResult ret = SERVICE_RESULT(comp_ipc_client_compositor_workspace_acquire_wakeup_event(service(sess), &handle));
	if (ret == XR_SUCCESS) {
		*outNativeHandle = handle;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrCaptureWorkspaceFrameHVN(XrSession session,
                               const XrWorkspaceCaptureRequestHVN *request,
                               XrWorkspaceCaptureResultHVN *result)
{
	WS_BEGIN(WS_CAPTURE_WORKSPACE_FRAME);
	CHECK_NOT_NULL(request);
	CHECK_NOT_NULL(result);
	// Only the request's type is checked. The caller's result is never read, because it is
	// replaced whole on success.
	WS_CHECK_TYPE(fn, request, "request", XR_TYPE_WORKSPACE_CAPTURE_REQUEST_HVN);
	REQUIRE_SERVICE();

	// A prefix without its terminator within the field is cut there; the
	// client refuses 256 characters.
	char prefix[XR_MAX_WORKSPACE_CAPTURE_PATH_SIZE_HVN + 1];
	memcpy(prefix, request->pathPrefix, sizeof(request->pathPrefix));
	// The extra byte in prefix exists for this write, which sits just past the copied field
	// whatever the field holds.
	prefix[sizeof(request->pathPrefix)] = '\0';

	XrWorkspaceCaptureResultHVN out;
	// The result is built in a zeroed local and copied out in one assignment, so a failed capture
	// leaves the caller's result exactly as it was.
	memset(&out, 0, sizeof(out));
	uint64_t t = 0;
	// The service fills plain three-float arrays, which become XrVector3f below in x, y, z order.
	float left[3] = {0}, right[3] = {0};
	XrResult ret = SERVICE_RESULT(comp_ipc_client_compositor_workspace_capture_frame(
	        service(sess), prefix, request->flags, &t, &out.atlasWidth, &out.atlasHeight, &out.viewWidth,
	        &out.viewHeight, &out.stagesCaptured, &out.tileColumns, &out.tileRows, &out.displayWidthMeters,
	        &out.displayHeightMeters, left, right));
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// type and next are set here instead of being kept from the caller, so any next chain the
	// caller attached comes back as NULL.
	out.type = XR_TYPE_WORKSPACE_CAPTURE_RESULT_HVN;
	out.next = NULL;
	// The service's unsigned nanosecond count is cast into the signed field.
	out.timestampNs = (int64_t)t;
	out.leftEyePosition = (XrVector3f){left[0], left[1], left[2]};
	out.rightEyePosition = (XrVector3f){right[0], right[1], right[2]};
	*result = out;
	return XR_SUCCESS;
}

// Fills a client-info record for one client id from what the service reports about it.
XrResult XRAPI_CALL
oxr_xrGetWorkspaceClientInfoHVN(XrSession session, XrWorkspaceClientIdHVN clientId, XrWorkspaceClientInfoHVN *info)
{
	WS_BEGIN(WS_GET_WORKSPACE_CLIENT_INFO);
	CHECK_NOT_NULL(info);
	// The type is checked before the client id, so a record with a wrong type and a null id
	// reports the type.
	WS_CHECK_TYPE(fn, info, "info", XR_TYPE_WORKSPACE_CLIENT_INFO_HVN);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE();
	// Zeroed and sized like the output field, so the full-size copy below also carries zeros after
	// whatever name the service wrote.
	char name[XR_MAX_WORKSPACE_CLIENT_NAME_SIZE_HVN] = {0};
	uint64_t pid = 0;
	uint32_t cls = 0;
	bool focused = false, visible = false;
	XrResult ret = SERVICE_RESULT(comp_ipc_client_compositor_workspace_get_client_info(
	    service(sess), clientId, name, sizeof(name), &pid, &cls, &focused, &visible));
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// info is filled only after success. Its next pointer is left as the caller set it.
	info->clientId = clientId;
	info->reserved = 0;
	memcpy(info->name, name, sizeof(info->name));
	info->pid = pid;
	info->focused = focused ? XR_TRUE : XR_FALSE;
	info->visible = visible ? XR_TRUE : XR_FALSE;
	info->clientClass = cls;
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrEnumerateWorkspaceClientsHVN(XrSession session,
                                   uint32_t capacityInput,
                                   uint32_t *countOutput,
                                   XrWorkspaceClientIdHVN *clientIds)
{
	WS_BEGIN(WS_ENUMERATE_WORKSPACE_CLIENTS);
	CHECK_NOT_NULL(countOutput);
	// A NULL array is allowed with a capacity of zero, which is the OpenXR count-only query:
	// capacity 0 returns just the count in countOutput.
	if (clientIds == NULL && capacityInput > 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: clientIds must not be NULL when capacityInput > 0", fn);
	}
	REQUIRE_SERVICE();
	uint32_t count = 0;
	// capacityInput bounds how many ids the service may write into clientIds. countOutput is
	// written only on success.
	XrResult ret = SERVICE_RESULT(
	    comp_ipc_client_compositor_workspace_enumerate_clients(service(sess), capacityInput, &count, clientIds));
	if (ret == XR_SUCCESS) {
		*countOutput = count;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrEnumerateWorkspaceInputEventsHVN(XrSession session,
                                       uint32_t capacityInput,
                                       uint32_t *countOutput,
                                       XrWorkspaceInputEventHVN *events)
{
	WS_BEGIN(WS_ENUMERATE_WORKSPACE_INPUT_EVENTS);
	CHECK_NOT_NULL(countOutput);
	// As with clients, capacity 0 with a NULL array asks only for the count.
	if (events == NULL && capacityInput > 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: events must not be NULL when capacityInput > 0", fn);
	}
	REQUIRE_SERVICE();
	uint32_t count = 0;
	// The element size is passed with the array so the service writes whole
	// XrWorkspaceInputEventHVN records; capacityInput appears twice in the argument list.
	XrResult ret = SERVICE_RESULT(comp_ipc_client_compositor_workspace_enumerate_input_events(
	    service(sess), capacityInput, &count, events, sizeof(XrWorkspaceInputEventHVN), capacityInput));
	if (ret == XR_SUCCESS) {
		*countOutput = count;
	}
	return ret;
}

// Reads a client window's pose and size in meters from the service. The three outputs are written
// together, only on success.
XrResult XRAPI_CALL
oxr_xrGetWorkspaceClientWindowPoseHVN(XrSession session,
                                      XrWorkspaceClientIdHVN clientId,
                                      XrPosef *outPose,
                                      float *outWidthMeters,
                                      float *outHeightMeters)
{
	WS_BEGIN(WS_GET_WORKSPACE_CLIENT_WINDOW_POSE);
	CHECK_NOT_NULL(outPose);
	CHECK_NOT_NULL(outWidthMeters);
	CHECK_NOT_NULL(outHeightMeters);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE();
	kvb_pose pose;
	// Zeroed so the conversion below never reads uninitialized fields.
	memset(&pose, 0, sizeof(pose));
	float w = 0, h = 0;
	XrResult ret =
	    SERVICE_RESULT(comp_ipc_client_compositor_workspace_get_window_pose(service(sess), clientId, &pose, &w, &h));
	if (ret == XR_SUCCESS) {
		*outPose = from_pose(&pose);
		*outWidthMeters = w;
		*outHeightMeters = h;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientWindowPoseHVN(XrSession session,
                                      XrWorkspaceClientIdHVN clientId,
                                      const XrPosef *pose,
                                      float widthMeters,
                                      float heightMeters)
{
	WS_BEGIN(WS_SET_WORKSPACE_CLIENT_WINDOW_POSE);
	CHECK_NOT_NULL(pose);
	CHECK_CLIENT_ID(fn, clientId);
	// Written as !(x > 0) so that NaN fails too. A NaN width makes the comparison false and is
	// refused, just as zero and negative sizes are.
	if (!(widthMeters > 0.0f) || !(heightMeters > 0.0f)) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: widthMeters and heightMeters must be > 0", fn);
	}
	REQUIRE_SERVICE();
	// The pose is converted into a local first, and the service receives a pointer to that copy.
	kvb_pose p = to_pose(pose);
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_set_window_pose(service(sess), clientId, &p, widthMeters,
	                                                                            heightMeters));
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientVisibilityHVN(XrSession session, XrWorkspaceClientIdHVN clientId, XrBool32 visible)
{
	WS_BEGIN(WS_SET_WORKSPACE_CLIENT_VISIBILITY);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE();
	// Only exactly XR_TRUE counts as visible: a value of 2 becomes false here. By contrast, the
	// input grab below treats any non-zero value as true.
	return SERVICE_RESULT(
	    comp_ipc_client_compositor_workspace_set_window_visibility(service(sess), clientId, visible == XR_TRUE));
}

XrResult XRAPI_CALL
oxr_xrGetWorkspaceFocusedClientHVN(XrSession session, XrWorkspaceClientIdHVN *outClientId)
{
	WS_BEGIN(WS_GET_WORKSPACE_FOCUSED_CLIENT);
	CHECK_NOT_NULL(outClientId);
	REQUIRE_SERVICE();
	uint32_t id = 0;
	XrResult ret = SERVICE_RESULT(comp_ipc_client_compositor_workspace_get_focused_client(service(sess), &id));
	if (ret == XR_SUCCESS) {
		*outClientId = id;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceFocusedClientHVN(XrSession session, XrWorkspaceClientIdHVN clientId)
{
	WS_BEGIN(WS_SET_WORKSPACE_FOCUSED_CLIENT);
	// clientId is forwarded without the null-id check the other client setters run, so
	// XR_NULL_WORKSPACE_CLIENT_ID_HVN reaches the service as given.
	REQUIRE_SERVICE();
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_set_focused_client(service(sess), clientId));
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceInputGrabHVN(XrSession session, XrBool32 grab)
{
	WS_BEGIN(WS_SET_WORKSPACE_INPUT_GRAB);
	REQUIRE_SERVICE();
	// Any non-zero XrBool32 counts here; a grab of 2 becomes true.
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_set_input_grab(service(sess), grab != 0));
}

XrResult XRAPI_CALL
oxr_xrEnableWorkspacePointerCaptureHVN(XrSession session, uint32_t button)
{
	WS_BEGIN(WS_ENABLE_WORKSPACE_POINTER_CAPTURE);
	REQUIRE_SERVICE();
	// Enabling and disabling share one service call. They differ only in the flag, the button and
	// the op name that ws_entries gives each.
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_pointer_capture_set(service(sess), button, true));
}

XrResult XRAPI_CALL
oxr_xrDisableWorkspacePointerCaptureHVN(XrSession session)
{
	WS_BEGIN(WS_DISABLE_WORKSPACE_POINTER_CAPTURE);
	REQUIRE_SERVICE();
	// Disabling sends button 0 together with the false flag.
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_pointer_capture_set(service(sess), 0, false));
}

XrResult XRAPI_CALL
oxr_xrRequestWorkspaceClientExitHVN(XrSession session, XrWorkspaceClientIdHVN clientId)
{
	WS_BEGIN(WS_REQUEST_WORKSPACE_CLIENT_EXIT);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE();
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_request_client_exit(service(sess), clientId));
}

XrResult XRAPI_CALL
oxr_xrRequestWorkspaceClientFullscreenHVN(XrSession session, XrWorkspaceClientIdHVN clientId, XrBool32 fullscreen)
{
	WS_BEGIN(WS_REQUEST_WORKSPACE_CLIENT_FULLSCREEN);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE();
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_request_client_fullscreen(
	                                  service(sess), clientId, fullscreen == XR_TRUE));
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientFrameRateCapHVN(XrSession session, XrWorkspaceClientIdHVN clientId, float maxFps)
{
	WS_BEGIN(WS_SET_WORKSPACE_CLIENT_FRAME_RATE_CAP);
	CHECK_CLIENT_ID(fn, clientId);
	// Zero passes and means uncapped; only values below zero are refused here.
	if (maxFps < 0.0f) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: maxFps must be >= 0.0f (0 = uncapped)", fn);
	}
	REQUIRE_SERVICE();
	return SERVICE_RESULT(
	    comp_ipc_client_compositor_workspace_set_client_frame_rate_cap(service(sess), clientId, maxFps));
}

// isfinite refuses NaN and both infinities, and the comparison refuses negatives. -0.0f passes
// because it compares equal to zero.
static bool
finite_non_negative(float v)
{
	return isfinite(v) && v >= 0.0f;
}

// Sends a client's eight style values, or eight zeros when style is NULL.
XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientStyleHVN(XrSession session,
                                 XrWorkspaceClientIdHVN clientId,
                                 const XrWorkspaceClientStyleHVN *style)
{
	WS_BEGIN(WS_SET_WORKSPACE_CLIENT_STYLE);
	CHECK_CLIENT_ID(fn, clientId);
	float values[8] = {0};
	if (style != NULL) {
		// The type check runs only when a style is given.
		WS_CHECK_TYPE(fn, style, "style", XR_TYPE_WORKSPACE_CLIENT_STYLE_HVN);
		const XrColor4f *c = &style->glowColor;
		// The four scalars must be finite and non-negative. The color channels only need to be
		// finite, so a negative channel is accepted.
		if (!finite_non_negative(style->cornerRadius) || !finite_non_negative(style->edgeFeatherMeters) ||
		    !finite_non_negative(style->glowIntensity) || !finite_non_negative(style->glowFalloffMeters) ||
		    !isfinite(c->r) || !isfinite(c->g) || !isfinite(c->b) || !isfinite(c->a)) {
			return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
			                     "%s: style fields must be finite and non-negative where required", fn);
		}
		// The service receives the eight values in this order: corner radius, edge feather, r, g,
		// b, a, glow intensity, glow falloff.
		const float given[8] = {style->cornerRadius, style->edgeFeatherMeters, c->r, c->g, c->b, c->a,
		                        style->glowIntensity, style->glowFalloffMeters};
		memcpy(values, given, sizeof(values));
	}
	REQUIRE_SERVICE();
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_set_client_style(service(sess), clientId, values));
}

// Validates a chrome layout and translates it into the service's record, including its hit
// regions.
XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientChromeLayoutHVN(XrSession session,
                                        XrWorkspaceClientIdHVN clientId,
                                        const XrWorkspaceChromeLayoutHVN *layout)
{
	WS_BEGIN(WS_SET_WORKSPACE_CLIENT_CHROME_LAYOUT);
	CHECK_NOT_NULL(layout);
	WS_CHECK_TYPE(fn, layout, "layout", XR_TYPE_WORKSPACE_CHROME_LAYOUT_HVN);
	CHECK_CLIENT_ID(fn, clientId);
	// The count is bounded before the pointer check and before the copy below, which moves
	// hitRegionCount regions into the record.
	if (layout->hitRegionCount > XR_MAX_WORKSPACE_HIT_REGIONS_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: hitRegionCount %u exceeds max %u", fn,
		                     layout->hitRegionCount, XR_MAX_WORKSPACE_HIT_REGIONS_HVN);
	}
	if (layout->hitRegionCount > 0 && layout->hitRegions == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: hitRegions must not be NULL when hitRegionCount > 0", fn);
	}
	// !(x > 0) refuses NaN, zero and negative sizes alike.
	if (!(layout->sizeMeters.width > 0.0f) || !(layout->sizeMeters.height > 0.0f)) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: sizeMeters width/height must be > 0", fn);
	}
	REQUIRE_SERVICE();
	struct comp_ipc_workspace_chrome_layout record;
	// Zeroed so unused hit-region slots and any padding reach the service as zeros.
	memset(&record, 0, sizeof(record));
	record.pose = to_pose(&layout->poseInClient);
	record.width_m = layout->sizeMeters.width;
	record.height_m = layout->sizeMeters.height;
	// Booleans are narrowed to 0 or 1, so any non-zero followsOrientation is sent as 1.
	record.follow_orientation = layout->followsOrientation ? 1 : 0;
	record.depth_offset = layout->depthOffset;
	record.hit_region_count = layout->hitRegionCount;
	if (layout->hitRegionCount > 0) {
		// Copies hitRegionCount * sizeof(XrWorkspaceHitRegionHVN) bytes. For example, 3 regions
		// copy three records and leave the rest of the array zero.
		memcpy(record.hit_regions, layout->hitRegions, layout->hitRegionCount * sizeof(XrWorkspaceHitRegionHVN));
	}
	record.top_anchor = layout->anchorToTop ? 1 : 0;
	record.width_fraction = layout->widthFraction;
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_set_chrome_layout(service(sess), clientId, &record));
}

// Moves an existing chrome layer to a new pose relative to its client.
XrResult XRAPI_CALL
oxr_xrUpdateWorkspaceClientChromeLayerPoseHVN(XrSession session,
                                              XrWorkspaceClientIdHVN clientId,
                                              const XrPosef *poseInClient)
{
	WS_BEGIN(WS_UPDATE_WORKSPACE_CLIENT_CHROME_LAYER_POSE);
	CHECK_NOT_NULL(poseInClient);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE();
	kvb_pose p = to_pose(poseInClient);
	return SERVICE_RESULT(
	    comp_ipc_client_compositor_workspace_update_chrome_layer_pose(service(sess), clientId, &p));
}

/*
 *
 * Chrome, cursor and overlay swapchains.
 *
 */

// The checks shared by the three creators, then the swapchain through the
// session's own graphics-specific creation.
static XrResult
create_workspace_swapchain(struct oxr_logger *log,
                           struct oxr_session *sess,
                           const char *fn,
                           const XrWorkspaceChromeSwapchainCreateInfoHVN *createInfo,
                           struct oxr_swapchain **out_sc)
{
	XrSwapchainCreateInfo info;
	// Zeroed first so any field not set below reaches the creator as zero.
	memset(&info, 0, sizeof(info));
	info.type = XR_TYPE_SWAPCHAIN_CREATE_INFO;
	info.next = NULL;
	info.createFlags = 0;
	// Usage is fixed and not taken from createInfo: color attachment, transfer destination and
	// sampled.
	info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT |
	                  XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
	info.format = createInfo->format;
	// A sample count of 0 becomes 1, and any other value passes unchanged; mipCount below is
	// treated the same way.
	info.sampleCount = createInfo->sampleCount == 0 ? 1 : createInfo->sampleCount;
	info.width = createInfo->width;
	info.height = createInfo->height;
	// One face and one array layer make a single plain 2D image.
	info.faceCount = 1;
	info.arraySize = 1;
	info.mipCount = createInfo->mipCount == 0 ? 1 : createInfo->mipCount;
	(void)fn;
	// The session's binding-specific creator makes both the swapchain and its handle.
	return oxr_swapchain_create_by_binding(log, sess, &info, out_sc);
}

// The argument checks of the three creators up to the creation itself.
#define CHECK_SWAPCHAIN_ARGS(fn, want_type, type_name)                                                                 \
	CHECK_NOT_NULL(createInfo);                                                                                    \
	CHECK_NOT_NULL(swapchain);                                                                                     \
	if (createInfo->type != (want_type)) {                                                                         \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: createInfo->type must be " type_name, fn); \
	}

// Besides the size check, this runs the IPC-mode test and requires a session compositor. In each
// creator, the route test therefore comes after the size check.
#define CHECK_SWAPCHAIN_SIZE(fn)                                                                                       \
	if (createInfo->width == 0 || createInfo->height == 0) {                                                       \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: width and height must be > 0", fn);        \
	}                                                                                                              \
	REQUIRE_SERVICE();                                                                                           \
	if (sess->xc == NULL) {                                                                                        \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: session has no compositor", fn);          \
	}

// Creates a swapchain, then registers it with the service as chrome for one client. The handle is
// returned only if both steps succeed.
XrResult XRAPI_CALL
oxr_xrCreateWorkspaceClientChromeSwapchainHVN(XrSession session,
                                              XrWorkspaceClientIdHVN clientId,
                                              const XrWorkspaceChromeSwapchainCreateInfoHVN *createInfo,
                                              XrSwapchain *swapchain)
{
	WS_BEGIN(WS_CREATE_WORKSPACE_CLIENT_CHROME_SWAPCHAIN);
	CHECK_SWAPCHAIN_ARGS(fn, XR_TYPE_WORKSPACE_CHROME_SWAPCHAIN_CREATE_INFO_HVN,
	                     "XR_TYPE_WORKSPACE_CHROME_SWAPCHAIN_CREATE_INFO_HVN");
	// Only the chrome creator takes a client id, and it is checked before the size.
	CHECK_CLIENT_ID(fn, clientId);
	CHECK_SWAPCHAIN_SIZE(fn);
	struct oxr_swapchain *sc = NULL;
	XrResult ret = create_workspace_swapchain(&log, sess, fn, createInfo, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The service knows the swapchain by the IPC client id of the native swapchain inside it, and
	// registration binds that id to the client.
	uint32_t id = ipc_client_swapchain_get_id(client_swapchain_get_native(sc->swapchain));
	ret = SERVICE_RESULT(comp_ipc_client_compositor_workspace_register_chrome_swapchain(service(sess), clientId, id));
	// If registration is refused, the new swapchain is destroyed so no unregistered handle
	// escapes. The service's result is returned, not the destroy's.
	if (ret != XR_SUCCESS) {
		struct oxr_logger quiet;
		// A separate logger is used for this cleanup destroy.
		oxr_logger_init(&quiet, fn);
		oxr_handle_destroy(&quiet, &sc->handle);
		return ret;
	}
	*swapchain = oxr_swapchain_to_openxr(sc);
	return XR_SUCCESS;
}

// Destroys a chrome swapchain, first telling the service to forget its registration when the
// session runs on the service.
XrResult XRAPI_CALL
oxr_xrDestroyWorkspaceClientChromeSwapchainHVN(XrSwapchain swapchain)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrDestroyWorkspaceClientChromeSwapchainHVN");
	struct oxr_swapchain *sc = (struct oxr_swapchain *)oxr_handle_address((uint64_t)swapchain);
	// sc is used to reach the session only after this verify succeeds.
	XrResult ret = oxr_handle_verify(&log, (uint64_t)swapchain, OXR_XR_DEBUG_SWAPCHAIN, "swapchain");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_session *sess = sc->sess;
	oxr_logger_set_instance(&log, sess->sys->inst);
	// WS_BEGIN needs a session handle, so the extension check is done by hand through the
	// swapchain's session and instance.
	if (!sess->sys->inst->extensions.HVN_spatial_workspace) {
		return oxr_log_error(&log, XR_ERROR_FUNCTION_UNSUPPORTED, "Requires %s extension enabled", EXTENSION);
	}
	// Only IPC-mode sessions unregister; any other session goes straight to destroying the handle.
	if (oxr_ext_session_on_service(sess)) {
		// The service forgets the registration; its answer changes nothing here.
		uint32_t id = ipc_client_swapchain_get_id(client_swapchain_get_native(sc->swapchain));
		(void)comp_ipc_client_compositor_workspace_unregister_chrome_swapchain(service(sess), id);
	}
	// Once verification and the extension check pass, the handle is destroyed whatever the service
	// answered.
	return oxr_handle_destroy(&log, &sc->handle);
}

static XrResult
create_plain_swapchain(struct oxr_logger *log,
                       struct oxr_session *sess,
                       const char *fn,
                       const XrWorkspaceChromeSwapchainCreateInfoHVN *createInfo,
                       XrSwapchain *swapchain)
{
	struct oxr_swapchain *sc = NULL;
	XrResult ret = create_workspace_swapchain(log, sess, fn, createInfo, &sc);
	// The output handle is written only when creation succeeds.
	if (ret == XR_SUCCESS) {
		*swapchain = oxr_swapchain_to_openxr(sc);
	}
	return ret;
}

// The cursor and overlay creators differ only in the create-info type they require. Neither takes
// a client id or registers anything with the service.
XrResult XRAPI_CALL
oxr_xrCreateWorkspaceCursorSwapchainHVN(XrSession session,
                                        const XrWorkspaceCursorSwapchainCreateInfoHVN *createInfo,
                                        XrSwapchain *swapchain)
{
	WS_BEGIN(WS_CREATE_WORKSPACE_CURSOR_SWAPCHAIN);
	CHECK_SWAPCHAIN_ARGS(fn, XR_TYPE_WORKSPACE_CURSOR_SWAPCHAIN_CREATE_INFO_HVN,
	                     "XR_TYPE_WORKSPACE_CURSOR_SWAPCHAIN_CREATE_INFO_HVN");
	CHECK_SWAPCHAIN_SIZE(fn);
	return create_plain_swapchain(&log, sess, fn, createInfo, swapchain);
}

XrResult XRAPI_CALL
oxr_xrCreateWorkspaceOverlaySwapchainHVN(XrSession session,
                                         const XrWorkspaceOverlaySwapchainCreateInfoHVN *createInfo,
                                         XrSwapchain *swapchain)
{
	WS_BEGIN(WS_CREATE_WORKSPACE_OVERLAY_SWAPCHAIN);
	CHECK_SWAPCHAIN_ARGS(fn, XR_TYPE_WORKSPACE_OVERLAY_SWAPCHAIN_CREATE_INFO_HVN,
	                     "XR_TYPE_WORKSPACE_OVERLAY_SWAPCHAIN_CREATE_INFO_HVN");
	CHECK_SWAPCHAIN_SIZE(fn);
	return create_plain_swapchain(&log, sess, fn, createInfo, swapchain);
}

// The service-side id of an optional swapchain handle; all ones for none.
static XrResult
optional_swapchain_id(struct oxr_logger *log, XrSwapchain swapchain, uint32_t *out_id)
{
	*out_id = UINT32_MAX;
	// A null handle is not an error; it selects no swapchain and keeps the all-ones id.
	if (swapchain == XR_NULL_HANDLE) {
		return XR_SUCCESS;
	}
	// On a bad handle the error is returned with out_id still all ones, and both callers return
	// before any service call.
	XrResult ret = oxr_handle_verify(log, (uint64_t)swapchain, OXR_XR_DEBUG_SWAPCHAIN, "info->swapchain");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The address is resolved only after verification succeeds.
	struct oxr_swapchain *sc = (struct oxr_swapchain *)oxr_handle_address((uint64_t)swapchain);
	*out_id = ipc_client_swapchain_get_id(client_swapchain_get_native(sc->swapchain));
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceCursorHVN(XrSession session, const XrWorkspaceCursorInfoHVN *info)
{
	WS_BEGIN(WS_SET_WORKSPACE_CURSOR);
	CHECK_NOT_NULL(info);
	WS_CHECK_TYPE(fn, info, "info", XR_TYPE_WORKSPACE_CURSOR_INFO_HVN);
	// The route test comes before the swapchain lookup, so handle errors can only arise on
	// IPC-mode sessions.
	REQUIRE_SERVICE();
	struct comp_ipc_workspace_cursor cursor;
	// Zeroed so padding and unset fields go out as zeros.
	memset(&cursor, 0, sizeof(cursor));
	XrResult ret = optional_swapchain_id(&log, info->swapchain, &cursor.swapchain_id);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	cursor.hotspot_x = info->hotspotX;
	cursor.hotspot_y = info->hotspotY;
	cursor.size_m = info->sizeMeters;
	// Any non-zero visible is sent as 1.
	cursor.visible = info->visible ? 1 : 0;
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_set_cursor(service(sess), &cursor));
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceCursorDepthHVN(XrSession session, const XrWorkspaceCursorDepthHVN *info)
{
	WS_BEGIN(WS_SET_WORKSPACE_CURSOR_DEPTH);
	CHECK_NOT_NULL(info);
	WS_CHECK_TYPE(fn, info, "info", XR_TYPE_WORKSPACE_CURSOR_DEPTH_HVN);
	REQUIRE_SERVICE();
	// Clamped into 0..1: -0.5 becomes 0, 1.7 becomes 1 and 0.3 passes unchanged. depth itself is
	// sent unclamped.
	float fraction = info->fraction < 0.0f ? 0.0f : info->fraction > 1.0f ? 1.0f : info->fraction;
	// Any non-zero enable counts as on.
	return SERVICE_RESULT(
	    comp_ipc_client_compositor_workspace_set_cursor_depth(service(sess), info->depth, info->enable != 0, fraction));
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceOverlayHVN(XrSession session, const XrWorkspaceOverlayInfoHVN *info)
{
	WS_BEGIN(WS_SET_WORKSPACE_OVERLAY);
	CHECK_NOT_NULL(info);
	WS_CHECK_TYPE(fn, info, "info", XR_TYPE_WORKSPACE_OVERLAY_INFO_HVN);
	REQUIRE_SERVICE();
	struct comp_ipc_workspace_overlay overlay;
	memset(&overlay, 0, sizeof(overlay));
	// The overlay's swapchain is optional just as the cursor's is; no handle sends the all-ones
	// id.
	XrResult ret = optional_swapchain_id(&log, info->swapchain, &overlay.swapchain_id);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	overlay.anchor_x = info->anchorX;
	overlay.anchor_y = info->anchorY;
	overlay.pivot_x = info->pivotX;
	overlay.pivot_y = info->pivotY;
	overlay.width_m = info->widthMeters;
	overlay.height_m = info->heightMeters;
	// visible and sideBySide are narrowed to 0 or 1. overlayId and the anchor, pivot and size
	// values pass through as given.
	overlay.visible = info->visible ? 1 : 0;
	overlay.side_by_side = info->sideBySide ? 1 : 0;
	overlay.overlay_id = info->overlayId;
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_set_overlay(service(sess), &overlay));
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceReservedKeysHVN(XrSession session, uint32_t keyCount, const XrWorkspaceReservedKeyHVN *keys)
{
	WS_BEGIN(WS_SET_WORKSPACE_RESERVED_KEYS);
	// Bounded before the pointer check and the copy, so the copy below moves at most
	// XR_MAX_WORKSPACE_RESERVED_KEYS_HVN keys.
	if (keyCount > XR_MAX_WORKSPACE_RESERVED_KEYS_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: keyCount %u exceeds max %u", fn, keyCount,
		                     XR_MAX_WORKSPACE_RESERVED_KEYS_HVN);
	}
	// A keyCount of 0 with keys NULL is valid and sends an empty list.
	if (keyCount > 0 && keys == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: keys must not be NULL when keyCount > 0", fn);
	}
	REQUIRE_SERVICE();
	// A flat byte record: the count's four bytes at offset 0, then the keys packed from byte 4.
	// Unused bytes stay zero.
	uint8_t record[260] = {0};
	// The count is copied in host byte order as sizeof(uint32_t) bytes.
	memcpy(record, &keyCount, sizeof(keyCount));
	if (keyCount > 0) {
		// For example, a keyCount of 2 copies 2 * sizeof(XrWorkspaceReservedKeyHVN) bytes starting
		// at byte 4.
		memcpy(record + 4, keys, keyCount * sizeof(XrWorkspaceReservedKeyHVN));
	}
	return SERVICE_RESULT(comp_ipc_client_compositor_workspace_set_reserved_keys(service(sess), record));
}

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

#define EXTENSION "XR_HVN_spatial_workspace"

// Steps 1 to 5 of the check sequence.
#define BEGIN(fn)                                                                                                      \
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
#define REQUIRE_SERVICE(fn)                                                                                            \
	if (!oxr_ext_session_on_service(sess)) {                                                                       \
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, "%s requires an IPC-mode session", fn);       \
	}

#define CHECK_NOT_NULL(arg)                                                                                            \
	if ((arg) == NULL) {                                                                                           \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(" #arg " == NULL)");                          \
	}

#define CHECK_CLIENT_ID(fn, id)                                                                                        \
	if ((id) == XR_NULL_WORKSPACE_CLIENT_ID_HVN) {                                                                 \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,                                                \
		                     "%s: clientId must not be XR_NULL_WORKSPACE_CLIENT_ID", fn);                      \
	}

#define CHECK_TYPE(fn, record, name, want)                                                                             \
	if ((record)->type != (want)) {                                                                                \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: " name "->type must be " #want, fn);       \
	}

static kvb_compositor *
service(struct oxr_session *sess)
{
	return oxr_ext_service_compositor(sess);
}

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

XrResult XRAPI_CALL
oxr_xrActivateSpatialWorkspaceHVN(XrSession session)
{
	BEGIN("xrActivateSpatialWorkspaceHVN");
	REQUIRE_SERVICE("xrActivateSpatialWorkspaceHVN");
	XrResult ret = oxr_ext_service_result(&log, sess, comp_ipc_client_compositor_workspace_activate(service(sess)),
	                                      "workspace_activate");
	if (ret == XR_SUCCESS) {
		sess->workspace_active = true;
		sess->sys->inst->workspace_active = true;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrDeactivateSpatialWorkspaceHVN(XrSession session)
{
	BEGIN("xrDeactivateSpatialWorkspaceHVN");
	REQUIRE_SERVICE("xrDeactivateSpatialWorkspaceHVN");
	XrResult ret = oxr_ext_service_result(&log, sess, comp_ipc_client_compositor_workspace_deactivate(service(sess)),
	                                      "workspace_deactivate");
	if (ret == XR_SUCCESS) {
		sess->workspace_active = false;
		sess->sys->inst->workspace_active = false;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrGetSpatialWorkspaceStateHVN(XrSession session, XrBool32 *out_active)
{
	BEGIN("xrGetSpatialWorkspaceStateHVN");
	CHECK_NOT_NULL(out_active);
	REQUIRE_SERVICE("xrGetSpatialWorkspaceStateHVN");
	bool active = false;
	XrResult ret = oxr_ext_service_result(
	    &log, sess, comp_ipc_client_compositor_workspace_get_state(service(sess), &active), "workspace_get_state");
	if (ret == XR_SUCCESS) {
		*out_active = active ? XR_TRUE : XR_FALSE;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrAddWorkspaceCaptureClientHVN(XrSession session,
                                   void *nativeWindow,
                                   const char *name,
                                   XrWorkspaceClientIdHVN *outClientId)
{
	static const char fn[] = "xrAddWorkspaceCaptureClientHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(outClientId);
	if (nativeWindow == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: nativeWindow must be a valid HWND", fn);
	}
	REQUIRE_SERVICE(fn);
	if (name != NULL) {
		U_LOG_I("%s: name=\"%s\" (advisory; not yet propagated through IPC)", fn, name);
	}
	uint32_t id = 0;
	XrResult ret = oxr_ext_service_result(
	    &log, sess,
	    comp_ipc_client_compositor_workspace_add_capture_client(service(sess), (uint64_t)(uintptr_t)nativeWindow, &id),
	    "workspace_add_capture_client");
	if (ret == XR_SUCCESS) {
		*outClientId = id;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrRemoveWorkspaceCaptureClientHVN(XrSession session, XrWorkspaceClientIdHVN clientId)
{
	static const char fn[] = "xrRemoveWorkspaceCaptureClientHVN";
	BEGIN(fn);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE(fn);
	return oxr_ext_service_result(&log, sess,
	                              comp_ipc_client_compositor_workspace_remove_capture_client(service(sess), clientId),
	                              "workspace_remove_capture_client");
}

XrResult XRAPI_CALL
oxr_xrAcquireWorkspaceWakeupEventHVN(XrSession session, void **outNativeHandle)
{
	static const char fn[] = "xrAcquireWorkspaceWakeupEventHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(outNativeHandle);
	*outNativeHandle = NULL;
	REQUIRE_SERVICE(fn);
	void *handle = NULL;
	XrResult ret = oxr_ext_service_result(
	    &log, sess, comp_ipc_client_compositor_workspace_acquire_wakeup_event(service(sess), &handle),
	    "workspace_acquire_wakeup_event");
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
	static const char fn[] = "xrCaptureWorkspaceFrameHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(request);
	CHECK_NOT_NULL(result);
	CHECK_TYPE(fn, request, "request", XR_TYPE_WORKSPACE_CAPTURE_REQUEST_HVN);
	REQUIRE_SERVICE(fn);

	// A prefix without its terminator within the field is cut there; the
	// client refuses 256 characters.
	char prefix[XR_MAX_WORKSPACE_CAPTURE_PATH_SIZE_HVN + 1];
	memcpy(prefix, request->pathPrefix, sizeof(request->pathPrefix));
	prefix[sizeof(request->pathPrefix)] = '\0';

	XrWorkspaceCaptureResultHVN out;
	memset(&out, 0, sizeof(out));
	uint64_t t = 0;
	float left[3] = {0}, right[3] = {0};
	XrResult ret = oxr_ext_service_result(
	    &log, sess,
	    comp_ipc_client_compositor_workspace_capture_frame(
	        service(sess), prefix, request->flags, &t, &out.atlasWidth, &out.atlasHeight, &out.viewWidth,
	        &out.viewHeight, &out.stagesCaptured, &out.tileColumns, &out.tileRows, &out.displayWidthMeters,
	        &out.displayHeightMeters, left, right),
	    "workspace_capture_frame");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	out.type = XR_TYPE_WORKSPACE_CAPTURE_RESULT_HVN;
	out.next = NULL;
	out.timestampNs = (int64_t)t;
	out.leftEyePosition = (XrVector3f){left[0], left[1], left[2]};
	out.rightEyePosition = (XrVector3f){right[0], right[1], right[2]};
	*result = out;
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrGetWorkspaceClientInfoHVN(XrSession session, XrWorkspaceClientIdHVN clientId, XrWorkspaceClientInfoHVN *info)
{
	static const char fn[] = "xrGetWorkspaceClientInfoHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(info);
	CHECK_TYPE(fn, info, "info", XR_TYPE_WORKSPACE_CLIENT_INFO_HVN);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE(fn);
	char name[XR_MAX_WORKSPACE_CLIENT_NAME_SIZE_HVN] = {0};
	uint64_t pid = 0;
	uint32_t cls = 0;
	bool focused = false, visible = false;
	XrResult ret = oxr_ext_service_result(
	    &log, sess,
	    comp_ipc_client_compositor_workspace_get_client_info(service(sess), clientId, name, sizeof(name), &pid, &cls,
	                                                         &focused, &visible),
	    "workspace_get_client_info");
	if (ret != XR_SUCCESS) {
		return ret;
	}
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
	static const char fn[] = "xrEnumerateWorkspaceClientsHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(countOutput);
	if (clientIds == NULL && capacityInput > 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: clientIds must not be NULL when capacityInput > 0", fn);
	}
	REQUIRE_SERVICE(fn);
	uint32_t count = 0;
	XrResult ret = oxr_ext_service_result(
	    &log, sess,
	    comp_ipc_client_compositor_workspace_enumerate_clients(service(sess), capacityInput, &count, clientIds),
	    "workspace_enumerate_clients");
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
	static const char fn[] = "xrEnumerateWorkspaceInputEventsHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(countOutput);
	if (events == NULL && capacityInput > 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: events must not be NULL when capacityInput > 0", fn);
	}
	REQUIRE_SERVICE(fn);
	uint32_t count = 0;
	XrResult ret = oxr_ext_service_result(
	    &log, sess,
	    comp_ipc_client_compositor_workspace_enumerate_input_events(service(sess), capacityInput, &count, events,
	                                                                sizeof(XrWorkspaceInputEventHVN), capacityInput),
	    "workspace_enumerate_input_events");
	if (ret == XR_SUCCESS) {
		*countOutput = count;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrGetWorkspaceClientWindowPoseHVN(XrSession session,
                                      XrWorkspaceClientIdHVN clientId,
                                      XrPosef *outPose,
                                      float *outWidthMeters,
                                      float *outHeightMeters)
{
	static const char fn[] = "xrGetWorkspaceClientWindowPoseHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(outPose);
	CHECK_NOT_NULL(outWidthMeters);
	CHECK_NOT_NULL(outHeightMeters);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE(fn);
	kvb_pose pose;
	memset(&pose, 0, sizeof(pose));
	float w = 0, h = 0;
	XrResult ret = oxr_ext_service_result(
	    &log, sess, comp_ipc_client_compositor_workspace_get_window_pose(service(sess), clientId, &pose, &w, &h),
	    "workspace_get_window_pose");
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
	static const char fn[] = "xrSetWorkspaceClientWindowPoseHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(pose);
	CHECK_CLIENT_ID(fn, clientId);
	if (!(widthMeters > 0.0f) || !(heightMeters > 0.0f)) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: widthMeters and heightMeters must be > 0", fn);
	}
	REQUIRE_SERVICE(fn);
	kvb_pose p = to_pose(pose);
	return oxr_ext_service_result(
	    &log, sess,
	    comp_ipc_client_compositor_workspace_set_window_pose(service(sess), clientId, &p, widthMeters, heightMeters),
	    "workspace_set_window_pose");
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientVisibilityHVN(XrSession session, XrWorkspaceClientIdHVN clientId, XrBool32 visible)
{
	static const char fn[] = "xrSetWorkspaceClientVisibilityHVN";
	BEGIN(fn);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE(fn);
	return oxr_ext_service_result(
	    &log, sess,
	    comp_ipc_client_compositor_workspace_set_window_visibility(service(sess), clientId, visible == XR_TRUE),
	    "workspace_set_window_visibility");
}

XrResult XRAPI_CALL
oxr_xrGetWorkspaceFocusedClientHVN(XrSession session, XrWorkspaceClientIdHVN *outClientId)
{
	static const char fn[] = "xrGetWorkspaceFocusedClientHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(outClientId);
	REQUIRE_SERVICE(fn);
	uint32_t id = 0;
	XrResult ret = oxr_ext_service_result(
	    &log, sess, comp_ipc_client_compositor_workspace_get_focused_client(service(sess), &id),
	    "workspace_get_focused_client");
	if (ret == XR_SUCCESS) {
		*outClientId = id;
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceFocusedClientHVN(XrSession session, XrWorkspaceClientIdHVN clientId)
{
	static const char fn[] = "xrSetWorkspaceFocusedClientHVN";
	BEGIN(fn);
	REQUIRE_SERVICE(fn);
	return oxr_ext_service_result(&log, sess,
	                              comp_ipc_client_compositor_workspace_set_focused_client(service(sess), clientId),
	                              "workspace_set_focused_client");
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceInputGrabHVN(XrSession session, XrBool32 grab)
{
	static const char fn[] = "xrSetWorkspaceInputGrabHVN";
	BEGIN(fn);
	REQUIRE_SERVICE(fn);
	return oxr_ext_service_result(&log, sess,
	                              comp_ipc_client_compositor_workspace_set_input_grab(service(sess), grab != 0),
	                              "workspace_set_input_grab");
}

XrResult XRAPI_CALL
oxr_xrEnableWorkspacePointerCaptureHVN(XrSession session, uint32_t button)
{
	static const char fn[] = "xrEnableWorkspacePointerCaptureHVN";
	BEGIN(fn);
	REQUIRE_SERVICE(fn);
	return oxr_ext_service_result(&log, sess,
	                              comp_ipc_client_compositor_workspace_pointer_capture_set(service(sess), button, true),
	                              "workspace_pointer_capture_set(enabled)");
}

XrResult XRAPI_CALL
oxr_xrDisableWorkspacePointerCaptureHVN(XrSession session)
{
	static const char fn[] = "xrDisableWorkspacePointerCaptureHVN";
	BEGIN(fn);
	REQUIRE_SERVICE(fn);
	return oxr_ext_service_result(&log, sess,
	                              comp_ipc_client_compositor_workspace_pointer_capture_set(service(sess), 0, false),
	                              "workspace_pointer_capture_set(disabled)");
}

XrResult XRAPI_CALL
oxr_xrRequestWorkspaceClientExitHVN(XrSession session, XrWorkspaceClientIdHVN clientId)
{
	static const char fn[] = "xrRequestWorkspaceClientExitHVN";
	BEGIN(fn);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE(fn);
	return oxr_ext_service_result(&log, sess,
	                              comp_ipc_client_compositor_workspace_request_client_exit(service(sess), clientId),
	                              "workspace_request_client_exit");
}

XrResult XRAPI_CALL
oxr_xrRequestWorkspaceClientFullscreenHVN(XrSession session, XrWorkspaceClientIdHVN clientId, XrBool32 fullscreen)
{
	static const char fn[] = "xrRequestWorkspaceClientFullscreenHVN";
	BEGIN(fn);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE(fn);
	return oxr_ext_service_result(&log, sess,
	                              comp_ipc_client_compositor_workspace_request_client_fullscreen(
	                                  service(sess), clientId, fullscreen == XR_TRUE),
	                              "workspace_request_client_fullscreen");
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientFrameRateCapHVN(XrSession session, XrWorkspaceClientIdHVN clientId, float maxFps)
{
	static const char fn[] = "xrSetWorkspaceClientFrameRateCapHVN";
	BEGIN(fn);
	CHECK_CLIENT_ID(fn, clientId);
	if (maxFps < 0.0f) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: maxFps must be >= 0.0f (0 = uncapped)", fn);
	}
	REQUIRE_SERVICE(fn);
	return oxr_ext_service_result(
	    &log, sess, comp_ipc_client_compositor_workspace_set_client_frame_rate_cap(service(sess), clientId, maxFps),
	    "workspace_set_client_frame_rate_cap");
}

static bool
finite_non_negative(float v)
{
	return isfinite(v) && v >= 0.0f;
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientStyleHVN(XrSession session,
                                 XrWorkspaceClientIdHVN clientId,
                                 const XrWorkspaceClientStyleHVN *style)
{
	static const char fn[] = "xrSetWorkspaceClientStyleHVN";
	BEGIN(fn);
	CHECK_CLIENT_ID(fn, clientId);
	float values[8] = {0};
	if (style != NULL) {
		CHECK_TYPE(fn, style, "style", XR_TYPE_WORKSPACE_CLIENT_STYLE_HVN);
		const XrColor4f *c = &style->glowColor;
		if (!finite_non_negative(style->cornerRadius) || !finite_non_negative(style->edgeFeatherMeters) ||
		    !finite_non_negative(style->glowIntensity) || !finite_non_negative(style->glowFalloffMeters) ||
		    !isfinite(c->r) || !isfinite(c->g) || !isfinite(c->b) || !isfinite(c->a)) {
			return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
			                     "%s: style fields must be finite and non-negative where required", fn);
		}
		const float given[8] = {style->cornerRadius, style->edgeFeatherMeters, c->r, c->g, c->b, c->a,
		                        style->glowIntensity, style->glowFalloffMeters};
		memcpy(values, given, sizeof(values));
	}
	REQUIRE_SERVICE(fn);
	return oxr_ext_service_result(&log, sess,
	                              comp_ipc_client_compositor_workspace_set_client_style(service(sess), clientId, values),
	                              "workspace_set_client_style");
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientChromeLayoutHVN(XrSession session,
                                        XrWorkspaceClientIdHVN clientId,
                                        const XrWorkspaceChromeLayoutHVN *layout)
{
	static const char fn[] = "xrSetWorkspaceClientChromeLayoutHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(layout);
	CHECK_TYPE(fn, layout, "layout", XR_TYPE_WORKSPACE_CHROME_LAYOUT_HVN);
	CHECK_CLIENT_ID(fn, clientId);
	if (layout->hitRegionCount > XR_MAX_WORKSPACE_HIT_REGIONS_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: hitRegionCount %u exceeds max %u", fn,
		                     layout->hitRegionCount, XR_MAX_WORKSPACE_HIT_REGIONS_HVN);
	}
	if (layout->hitRegionCount > 0 && layout->hitRegions == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: hitRegions must not be NULL when hitRegionCount > 0", fn);
	}
	if (!(layout->sizeMeters.width > 0.0f) || !(layout->sizeMeters.height > 0.0f)) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: sizeMeters width/height must be > 0", fn);
	}
	REQUIRE_SERVICE(fn);
	struct comp_ipc_workspace_chrome_layout record;
	memset(&record, 0, sizeof(record));
	record.pose = to_pose(&layout->poseInClient);
	record.width_m = layout->sizeMeters.width;
	record.height_m = layout->sizeMeters.height;
	record.follow_orientation = layout->followsOrientation ? 1 : 0;
	record.depth_offset = layout->depthOffset;
	record.hit_region_count = layout->hitRegionCount;
	if (layout->hitRegionCount > 0) {
		memcpy(record.hit_regions, layout->hitRegions, layout->hitRegionCount * sizeof(XrWorkspaceHitRegionHVN));
	}
	record.top_anchor = layout->anchorToTop ? 1 : 0;
	record.width_fraction = layout->widthFraction;
	return oxr_ext_service_result(
	    &log, sess, comp_ipc_client_compositor_workspace_set_chrome_layout(service(sess), clientId, &record),
	    "workspace_set_chrome_layout");
}

XrResult XRAPI_CALL
oxr_xrUpdateWorkspaceClientChromeLayerPoseHVN(XrSession session,
                                              XrWorkspaceClientIdHVN clientId,
                                              const XrPosef *poseInClient)
{
	static const char fn[] = "xrUpdateWorkspaceClientChromeLayerPoseHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(poseInClient);
	CHECK_CLIENT_ID(fn, clientId);
	REQUIRE_SERVICE(fn);
	kvb_pose p = to_pose(poseInClient);
	return oxr_ext_service_result(
	    &log, sess, comp_ipc_client_compositor_workspace_update_chrome_layer_pose(service(sess), clientId, &p),
	    "workspace_update_chrome_layer_pose");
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
	memset(&info, 0, sizeof(info));
	info.type = XR_TYPE_SWAPCHAIN_CREATE_INFO;
	info.next = NULL;
	info.createFlags = 0;
	info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT |
	                  XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
	info.format = createInfo->format;
	info.sampleCount = createInfo->sampleCount == 0 ? 1 : createInfo->sampleCount;
	info.width = createInfo->width;
	info.height = createInfo->height;
	info.faceCount = 1;
	info.arraySize = 1;
	info.mipCount = createInfo->mipCount == 0 ? 1 : createInfo->mipCount;
	(void)fn;
	return oxr_swapchain_create_by_binding(log, sess, &info, out_sc);
}

// The argument checks of the three creators up to the creation itself.
#define CHECK_SWAPCHAIN_ARGS(fn, want_type, type_name)                                                                 \
	CHECK_NOT_NULL(createInfo);                                                                                    \
	CHECK_NOT_NULL(swapchain);                                                                                     \
	if (createInfo->type != (want_type)) {                                                                         \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: createInfo->type must be " type_name, fn); \
	}

#define CHECK_SWAPCHAIN_SIZE(fn)                                                                                       \
	if (createInfo->width == 0 || createInfo->height == 0) {                                                       \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: width and height must be > 0", fn);        \
	}                                                                                                              \
	REQUIRE_SERVICE(fn);                                                                                           \
	if (sess->xc == NULL) {                                                                                        \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: session has no compositor", fn);          \
	}

XrResult XRAPI_CALL
oxr_xrCreateWorkspaceClientChromeSwapchainHVN(XrSession session,
                                              XrWorkspaceClientIdHVN clientId,
                                              const XrWorkspaceChromeSwapchainCreateInfoHVN *createInfo,
                                              XrSwapchain *swapchain)
{
	static const char fn[] = "xrCreateWorkspaceClientChromeSwapchainHVN";
	BEGIN(fn);
	CHECK_SWAPCHAIN_ARGS(fn, XR_TYPE_WORKSPACE_CHROME_SWAPCHAIN_CREATE_INFO_HVN,
	                     "XR_TYPE_WORKSPACE_CHROME_SWAPCHAIN_CREATE_INFO_HVN");
	CHECK_CLIENT_ID(fn, clientId);
	CHECK_SWAPCHAIN_SIZE(fn);
	struct oxr_swapchain *sc = NULL;
	XrResult ret = create_workspace_swapchain(&log, sess, fn, createInfo, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	uint32_t id = ipc_client_swapchain_get_id(client_swapchain_get_native(sc->swapchain));
	ret = oxr_ext_service_result(
	    &log, sess, comp_ipc_client_compositor_workspace_register_chrome_swapchain(service(sess), clientId, id),
	    "workspace_register_chrome_swapchain");
	if (ret != XR_SUCCESS) {
		struct oxr_logger quiet;
		oxr_logger_init(&quiet, fn);
		oxr_handle_destroy(&quiet, &sc->handle);
		return ret;
	}
	*swapchain = oxr_swapchain_to_openxr(sc);
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrDestroyWorkspaceClientChromeSwapchainHVN(XrSwapchain swapchain)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrDestroyWorkspaceClientChromeSwapchainHVN");
	struct oxr_swapchain *sc = (struct oxr_swapchain *)oxr_handle_address((uint64_t)swapchain);
	XrResult ret = oxr_handle_verify(&log, (uint64_t)swapchain, OXR_XR_DEBUG_SWAPCHAIN, "swapchain");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_session *sess = sc->sess;
	oxr_logger_set_instance(&log, sess->sys->inst);
	if (!sess->sys->inst->extensions.HVN_spatial_workspace) {
		return oxr_log_error(&log, XR_ERROR_FUNCTION_UNSUPPORTED, "Requires %s extension enabled", EXTENSION);
	}
	if (oxr_ext_session_on_service(sess)) {
		// The service forgets the registration; its answer changes nothing here.
		uint32_t id = ipc_client_swapchain_get_id(client_swapchain_get_native(sc->swapchain));
		(void)comp_ipc_client_compositor_workspace_unregister_chrome_swapchain(service(sess), id);
	}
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
	if (ret == XR_SUCCESS) {
		*swapchain = oxr_swapchain_to_openxr(sc);
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrCreateWorkspaceCursorSwapchainHVN(XrSession session,
                                        const XrWorkspaceCursorSwapchainCreateInfoHVN *createInfo,
                                        XrSwapchain *swapchain)
{
	static const char fn[] = "xrCreateWorkspaceCursorSwapchainHVN";
	BEGIN(fn);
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
	static const char fn[] = "xrCreateWorkspaceOverlaySwapchainHVN";
	BEGIN(fn);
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
	if (swapchain == XR_NULL_HANDLE) {
		return XR_SUCCESS;
	}
	XrResult ret = oxr_handle_verify(log, (uint64_t)swapchain, OXR_XR_DEBUG_SWAPCHAIN, "info->swapchain");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_swapchain *sc = (struct oxr_swapchain *)oxr_handle_address((uint64_t)swapchain);
	*out_id = ipc_client_swapchain_get_id(client_swapchain_get_native(sc->swapchain));
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceCursorHVN(XrSession session, const XrWorkspaceCursorInfoHVN *info)
{
	static const char fn[] = "xrSetWorkspaceCursorHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(info);
	CHECK_TYPE(fn, info, "info", XR_TYPE_WORKSPACE_CURSOR_INFO_HVN);
	REQUIRE_SERVICE(fn);
	struct comp_ipc_workspace_cursor cursor;
	memset(&cursor, 0, sizeof(cursor));
	XrResult ret = optional_swapchain_id(&log, info->swapchain, &cursor.swapchain_id);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	cursor.hotspot_x = info->hotspotX;
	cursor.hotspot_y = info->hotspotY;
	cursor.size_m = info->sizeMeters;
	cursor.visible = info->visible ? 1 : 0;
	return oxr_ext_service_result(&log, sess, comp_ipc_client_compositor_workspace_set_cursor(service(sess), &cursor),
	                              "workspace_set_cursor");
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceCursorDepthHVN(XrSession session, const XrWorkspaceCursorDepthHVN *info)
{
	static const char fn[] = "xrSetWorkspaceCursorDepthHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(info);
	CHECK_TYPE(fn, info, "info", XR_TYPE_WORKSPACE_CURSOR_DEPTH_HVN);
	REQUIRE_SERVICE(fn);
	float fraction = info->fraction < 0.0f ? 0.0f : info->fraction > 1.0f ? 1.0f : info->fraction;
	return oxr_ext_service_result(
	    &log, sess,
	    comp_ipc_client_compositor_workspace_set_cursor_depth(service(sess), info->depth, info->enable != 0, fraction),
	    "workspace_set_cursor_depth");
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceOverlayHVN(XrSession session, const XrWorkspaceOverlayInfoHVN *info)
{
	static const char fn[] = "xrSetWorkspaceOverlayHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(info);
	CHECK_TYPE(fn, info, "info", XR_TYPE_WORKSPACE_OVERLAY_INFO_HVN);
	REQUIRE_SERVICE(fn);
	struct comp_ipc_workspace_overlay overlay;
	memset(&overlay, 0, sizeof(overlay));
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
	overlay.visible = info->visible ? 1 : 0;
	overlay.side_by_side = info->sideBySide ? 1 : 0;
	overlay.overlay_id = info->overlayId;
	return oxr_ext_service_result(&log, sess,
	                              comp_ipc_client_compositor_workspace_set_overlay(service(sess), &overlay),
	                              "workspace_set_overlay");
}

XrResult XRAPI_CALL
oxr_xrSetWorkspaceReservedKeysHVN(XrSession session, uint32_t keyCount, const XrWorkspaceReservedKeyHVN *keys)
{
	static const char fn[] = "xrSetWorkspaceReservedKeysHVN";
	BEGIN(fn);
	if (keyCount > XR_MAX_WORKSPACE_RESERVED_KEYS_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: keyCount %u exceeds max %u", fn, keyCount,
		                     XR_MAX_WORKSPACE_RESERVED_KEYS_HVN);
	}
	if (keyCount > 0 && keys == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: keys must not be NULL when keyCount > 0", fn);
	}
	REQUIRE_SERVICE(fn);
	uint8_t record[260] = {0};
	memcpy(record, &keyCount, sizeof(keyCount));
	if (keyCount > 0) {
		memcpy(record + 4, keys, keyCount * sizeof(XrWorkspaceReservedKeyHVN));
	}
	return oxr_ext_service_result(&log, sess, comp_ipc_client_compositor_workspace_set_reserved_keys(service(sess), record),
	                              "workspace_set_reserved_keys");
}

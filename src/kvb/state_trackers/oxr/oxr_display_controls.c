// Display controls of a session: 2D/3D, rendering modes, eye-tracking mode
// and refresh rate, and their entry points.
#include "oxr_display_controls.h"

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_system.h"
#include "oxr_api_funcs.h"
#include "oxr_comp_path.h"
#include "oxr_event.h"
#include "oxr_hvn_display_structs.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_system.h"
#include "oxr_verify.h"
#include "u_debug.h"
#include "u_logging.h"

#include <stdio.h>
#include <string.h>

/*
 *
 * Helpers.
 *
 */

static struct kvb_device *
head_device(struct oxr_session *sess)
{
	struct oxr_system *sys = sess->sys;
	if (sys->xsysd == NULL) {
		return NULL;
	}
	return sys->xsysd->static_roles.head;
}

static struct kvb_system_compositor *
system_compositor(struct oxr_session *sess)
{
	return sess->sys->xsysc;
}

static bool
service_system_compositor(struct oxr_session *sess)
{
	struct kvb_system_compositor *xsysc = system_compositor(sess);
	return xsysc != NULL && xsysc->info.is_service;
}

static bool
has_multi_compositor_control(struct oxr_session *sess)
{
	struct kvb_system_compositor *xsysc = system_compositor(sess);
	return xsysc != NULL && xsysc->xmcc != NULL;
}

static uint32_t
rendering_mode_count(const struct kvb_device *head)
{
	return head->rendering_mode_count < KVB_MAX_RENDERING_MODES ? head->rendering_mode_count
	                                                             : KVB_MAX_RENDERING_MODES;
}

// The compositor whose operations the session calls.
static kvb_compositor *
session_compositor(struct oxr_session *sess)
{
	if (sess->xc != NULL) {
		return sess->xc;
	}
	return sess->xcn != NULL ? &sess->xcn->base : NULL;
}

// Views this session can fill: its view configuration's count, 2 before the
// first begin.
static uint32_t
session_fillable_views(const struct oxr_session *sess)
{
	return sess->view_count != 0 ? sess->view_count : 2;
}

/*
 *
 * Internal operations.
 *
 */

XrResult
oxr_session_request_display_mode(struct oxr_logger *log, struct oxr_session *sess, bool enable_3d)
{
	if (sess == NULL || sess->xcn == NULL) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "Invalid session");
	}

	if (oxr_comp_path_display_mode(sess, enable_3d)) {
		sess->sess_hw3d = enable_3d;
	}
	return XR_SUCCESS;
}

void
oxr_session_send_rendering_mode(struct oxr_session *sess, uint32_t mode_index)
{
	oxr_comp_path_rendering_mode(sess, mode_index);
}

bool
oxr_session_mode_free(struct oxr_session *sess, struct kvb_device *head, bool *out_pinned, bool *out_service)
{
	bool pinned = oxr_rendering_mode_is_pinned(head);
	bool service = service_system_compositor(sess);
	if (out_pinned != NULL) {
		*out_pinned = pinned;
	}
	if (out_service != NULL) {
		*out_service = service;
	}
	return !pinned && !service;
}

void
oxr_session_forward_eye_tracking_mode(struct oxr_session *sess, uint32_t mode)
{
	oxr_comp_path_eye_tracking_mode(sess, mode);
}

int32_t
oxr_refresh_rate_x100(float rate_hz)
{
	return (int32_t)(rate_hz * 100.0f);
}

XrResult
oxr_session_get_display_refresh_rate(struct oxr_logger *log, struct oxr_session *sess, float *out_rate_hz)
{
	if (sess->xcn == NULL) {
		return oxr_session_success_result(sess);
	}
	kvb_compositor *xc = session_compositor(sess);
	if (xc->get_display_refresh_rate != NULL) {
		kvb_result xret = kvb_comp_get_display_refresh_rate(xc, out_rate_hz);
		if (xret != KVB_SUCCESS) {
			return oxr_session_compositor_failure(log, sess, xret, "kvb_comp_get_display_refresh_rate");
		}
		return oxr_session_success_result(sess);
	}
	struct kvb_system_compositor *xsysc = system_compositor(sess);
	if (xsysc == NULL || xsysc->info.refresh_rate_count == 0) {
		return oxr_log_error(log, XR_ERROR_FEATURE_UNSUPPORTED, "No display refresh rate available");
	}
	*out_rate_hz = xsysc->info.refresh_rates_hz[0];
	return oxr_session_success_result(sess);
}

XrResult
oxr_session_request_display_refresh_rate(struct oxr_logger *log,
                                         struct oxr_session *sess,
                                         float rate_hz,
                                         int32_t rate_x100)
{
	if (sess->xcn == NULL) {
		return oxr_session_success_result(sess);
	}
	kvb_compositor *xc = session_compositor(sess);
	if (xc->request_display_refresh_rate != NULL) {
		kvb_result xret = kvb_comp_request_display_refresh_rate(xc, rate_hz);
		if (xret != KVB_SUCCESS) {
			return oxr_session_compositor_failure(log, sess, xret, "kvb_comp_request_display_refresh_rate");
		}
		return oxr_session_success_result(sess);
	}
	struct kvb_system_compositor *xsysc = system_compositor(sess);
	if (xsysc != NULL && xsysc->info.refresh_rate_count > 0 &&
	    oxr_refresh_rate_x100(xsysc->info.refresh_rates_hz[0]) == rate_x100) {
		return oxr_session_success_result(sess);
	}
	return oxr_log_error(log, XR_ERROR_FEATURE_UNSUPPORTED,
	                     "Compositor does not support changing the display refresh rate");
}

/*
 *
 * Rendering-mode request.
 *
 */

static XrResult
request_rendering_mode(struct oxr_logger *log, struct oxr_session *sess, uint32_t mode_index)
{
	struct kvb_system_compositor *xsysc = system_compositor(sess);
	bool service = service_system_compositor(sess);
	bool has_compositor = sess->xc != NULL;

	// A workspace controller (or a session without a compositor) flips the
	// workspace's display mode through the service.
	if (service && (!has_compositor || sess->workspace_active)) {
		if (kvb_syscomp_request_mode_flip(xsysc, (int32_t)mode_index)) {
			return XR_SUCCESS;
		}
	}

	struct kvb_device *head = head_device(sess);
	if (head == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "No head device available");
	}
	uint32_t count = rendering_mode_count(head);
	if (mode_index >= count) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "modeIndex %u >= rendering_mode_count %u",
		                     mode_index, head->rendering_mode_count);
	}
	const kvb_rendering_mode *mode = &head->rendering_modes[mode_index];

	// A session cannot fill a mode with more views than its view
	// configuration has: deny it with the mode-floor rule instead of leaving
	// tiles empty.
	if (oxr_mode_floor_enabled() && oxr_frame_sync_is_running(&sess->frame_sync) &&
	    !sess->workspace_active && !sess->bridge && oxr_session_mode_free(sess, head, NULL, NULL)) {
		uint32_t fillable = session_fillable_views(sess);
		if (oxr_rendering_mode_floor(head, false, mode_index, fillable) != mode_index) {
			U_LOG_W(
			    "oxr: DENYING rendering mode %u ('%s', %u views) - this session's view configuration (0x%08x) "
			    "reports %u views, so it cannot fill that mode (#1499)",
			    mode_index, mode->mode_name, mode->view_count, (unsigned)sess->view_config_type, fillable);
			oxr_event_push_XrEventDataDisplayModeRequestDenied(log, sess, mode_index, -1, 6);
			return XR_SUCCESS;
		}
	}

	if (service && has_compositor && !sess->workspace_active && !sess->bridge) {
		oxr_session_send_rendering_mode(sess, mode_index);
		return XR_SUCCESS;
	}

	// In-process: the head device holds the display's mode.
	uint32_t previous = oxr_rendering_mode_current(head);
	if (head->set_property != NULL) {
		kvb_device_set_property(head, KVB_DEVICE_PROPERTY_RENDERING_MODE, (int32_t)mode_index);
	}
	uint32_t effective = previous;
	if (!oxr_rendering_mode_is_pinned(head)) {
		if (head->hmd != NULL) {
			head->hmd->current_rendering_mode = mode_index;
		}
		effective = mode_index;
	}

	bool was_3d = sess->sess_hw3d;
	bool want_3d = head->rendering_modes[effective].hardware_display_3d;
	bool changed = was_3d != want_3d;
	U_LOG_W("HW3D_DBG request mode=%u eff=%u mode_hw3d=%d sess_hw3d=%d changed=%d vk_native=%d xmcc=%d bridge=%d",
	        mode_index, effective, want_3d, was_3d, changed, oxr_comp_path_of(sess) == &oxr_comp_path_vk, has_multi_compositor_control(sess),
	        sess->bridge);

	if (changed) {
		oxr_session_request_display_mode(log, sess, want_3d);
	}
	oxr_session_send_rendering_mode(sess, effective);
	if (previous != effective) {
		oxr_event_push_XrEventDataRenderingModeChanged(log, sess, previous, effective);
	}
	if (changed) {
		oxr_event_push_XrEventDataHardwareDisplayStateChanged(log, sess, want_3d);
	}
	return XR_SUCCESS;
}

/*
 *
 * Entry points.
 *
 */

static XrResult
session_success(struct oxr_session *sess, XrResult ret)
{
	return ret == XR_SUCCESS ? oxr_session_success_result(sess) : ret;
}

XrResult XRAPI_CALL
oxr_xrRequestDisplayModeHVN(XrSession session, XrDisplayModeHVN displayMode)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrRequestDisplayModeHVN");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (displayMode > XR_DISPLAY_MODE_3D_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "Invalid displayMode %d", (int)displayMode);
	}

	bool want_3d = displayMode == XR_DISPLAY_MODE_3D_HVN;
	bool was_3d = sess->sess_hw3d;
	ret = oxr_session_request_display_mode(&log, sess, want_3d);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (sess->sess_hw3d != was_3d && sess->sess_hw3d == want_3d) {
		oxr_event_push_XrEventDataHardwareDisplayStateChanged(&log, sess, want_3d);
	}
	return oxr_session_success_result(sess);
}

static void
fill_rendering_mode(XrDisplayRenderingModeInfoHVN *out,
                    const kvb_rendering_mode *mode,
                    uint32_t index,
                    bool current,
                    bool requestable)
{
	if (out->type != XR_TYPE_DISPLAY_RENDERING_MODE_INFO_HVN) {
		// Not ours to walk.
		out->next = NULL;
	} else {
		XrBaseOutStructure *it = (XrBaseOutStructure *)out->next;
		while (it != NULL) {
			if (it->type == XR_TYPE_DISPLAY_RENDERING_MODE_EYE_TRACKING_INFO_HVN) {
				XrDisplayRenderingModeEyeTrackingInfoHVN *tracking =
				    (XrDisplayRenderingModeEyeTrackingInfoHVN *)it;
				tracking->hasEyeTracking = (mode->flags & KVB_RENDERING_MODE_FLAG_HAS_TRACKING) != 0;
				break;
			}
			it = it->next;
		}
	}

	out->type = XR_TYPE_DISPLAY_RENDERING_MODE_INFO_HVN;
	out->modeIndex = index;
	snprintf(out->modeName, sizeof(out->modeName), "%s", mode->mode_name);
	out->viewCount = mode->view_count;
	out->viewScaleX = mode->view_scale_x;
	out->viewScaleY = mode->view_scale_y;
	out->hardwareDisplay3D = mode->hardware_display_3d ? XR_TRUE : XR_FALSE;
	out->tileColumns = mode->tile_columns;
	out->tileRows = mode->tile_rows;
	out->viewWidthPixels = mode->view_width_pixels;
	out->viewHeightPixels = mode->view_height_pixels;
	out->isCurrent = current ? XR_TRUE : XR_FALSE;
	out->isRequestable = requestable ? XR_TRUE : XR_FALSE;
}

XrResult XRAPI_CALL
oxr_xrEnumerateDisplayRenderingModesHVN(XrSession session,
                                        uint32_t modeCapacityInput,
                                        uint32_t *modeCountOutput,
                                        XrDisplayRenderingModeInfoHVN *modes)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateDisplayRenderingModesHVN");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct kvb_device *head = head_device(sess);
	if (head == NULL) {
		return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE, "No head device available");
	}
	if (modeCountOutput == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "modeCountOutput");
	}
	uint32_t count = rendering_mode_count(head);
	*modeCountOutput = count;
	if (modeCapacityInput == 0) {
		return oxr_session_success_result(sess);
	}
	if (modeCapacityInput < count) {
		return oxr_log_error(&log, XR_ERROR_SIZE_INSUFFICIENT, "modeCapacityInput");
	}

	// Another session owns the workspace's mode while it is active.
	bool requestable = !(service_system_compositor(sess) && sess->xc != NULL && oxr_session_workspace_active(sess) &&
	                     !sess->workspace_active);
	uint32_t current = oxr_rendering_mode_current(head);
	for (uint32_t i = 0; i < count; i++) {
		fill_rendering_mode(&modes[i], &head->rendering_modes[i], i, i == current, requestable);
	}
	return oxr_session_success_result(sess);
}

XrResult XRAPI_CALL
oxr_xrRequestDisplayRenderingModeHVN(XrSession session, uint32_t modeIndex)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrRequestDisplayRenderingModeHVN");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return session_success(sess, request_rendering_mode(&log, sess, modeIndex));
}

XrResult XRAPI_CALL
oxr_xrRequestEyeTrackingModeHVN(XrSession session, XrEyeTrackingModeHVN mode)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrRequestEyeTrackingModeHVN");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (mode > 1) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "Invalid mode %d", (int)mode);
	}
	struct kvb_system_compositor *xsysc = system_compositor(sess);
	uint32_t supported = xsysc != NULL ? xsysc->info.supported_eye_tracking_modes : 0;
	if ((supported & (1u << mode)) == 0) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED,
		                     "Eye tracking mode %d not supported by this system", (int)mode);
	}

	sess->eye_tracking_mode = mode;
	// While another session drives the workspace, the display keeps its mode.
	if (!(oxr_session_workspace_active(sess) && !sess->workspace_active)) {
		oxr_session_forward_eye_tracking_mode(sess, mode);
	}
	return oxr_session_success_result(sess);
}

static XrResult
check_not_lost(struct oxr_logger *log, struct oxr_session *sess)
{
	if (sess->lost) {
		return oxr_log_error(log, XR_ERROR_SESSION_LOST, "Session is lost");
	}
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrEnumerateDisplayRefreshRatesFB(XrSession session,
                                     uint32_t displayRefreshRateCapacityInput,
                                     uint32_t *displayRefreshRateCountOutput,
                                     float *displayRefreshRates)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateDisplayRefreshRatesFB");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = check_not_lost(&log, sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}

	struct kvb_system_compositor *xsysc = system_compositor(sess);
	uint32_t count = 0;
	const float *rates = NULL;
	if (xsysc != NULL) {
		count = xsysc->info.refresh_rate_count < 16 ? xsysc->info.refresh_rate_count : 16;
		rates = xsysc->info.refresh_rates_hz;
	}
	OXR_TWO_CALL_HELPER(&log, displayRefreshRateCapacityInput, displayRefreshRateCountOutput, displayRefreshRates,
	                    count, rates, oxr_session_success_result(sess));
}

XrResult XRAPI_CALL
oxr_xrGetDisplayRefreshRateFB(XrSession session, float *displayRefreshRate)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetDisplayRefreshRateFB");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = check_not_lost(&log, sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (displayRefreshRate == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(displayRefreshRate == NULL)");
	}

	struct kvb_system_compositor *xsysc = system_compositor(sess);
	if (xsysc == NULL) {
		*displayRefreshRate = 0.0f;
		return oxr_session_success_result(sess);
	}
	if (xsysc->info.refresh_rate_count == 0) {
		return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE, "The system compositor lists no refresh rates");
	}
	return oxr_session_get_display_refresh_rate(&log, sess, displayRefreshRate);
}

XrResult XRAPI_CALL
oxr_xrRequestDisplayRefreshRateFB(XrSession session, float displayRefreshRate)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrRequestDisplayRefreshRateFB");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = check_not_lost(&log, sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (displayRefreshRate == 0.0f) {
		// The application leaves the choice to the runtime.
		return oxr_session_success_result(sess);
	}

	int32_t wanted = oxr_refresh_rate_x100(displayRefreshRate);
	struct kvb_system_compositor *xsysc = system_compositor(sess);
	uint32_t count = 0;
	if (xsysc != NULL) {
		count = xsysc->info.refresh_rate_count < 16 ? xsysc->info.refresh_rate_count : 16;
	}
	for (uint32_t i = 0; i < count; i++) {
		if (oxr_refresh_rate_x100(xsysc->info.refresh_rates_hz[i]) == wanted) {
			return oxr_session_request_display_refresh_rate(&log, sess, displayRefreshRate, wanted);
		}
	}
	return oxr_log_error(&log, XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_FB,
	                     "Display refresh rate %f is not one the display offers", (double)displayRefreshRate);
}

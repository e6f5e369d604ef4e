// Display-control entry points: argument checks, then the session's 2D/3D,
// rendering-mode, eye-tracking-mode and refresh-rate controls.
#include "oxr_api_display.h"
#include "oxr_display_controls.h"
#include "oxr_event.h"
#include "oxr_extension_structs.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_system.h"

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_system.h"
#include "u_logging.h"

#include <stdio.h>
#include <string.h>

// A failure passes through unchanged, while XR_SUCCESS becomes whatever oxr_session_success_result
// reports for the session.
static XrResult
session_success(struct oxr_session *sess, XrResult ret)
{
	return ret == XR_SUCCESS ? oxr_session_success_result(sess) : ret;
}

// Validates the mode, asks the session to switch, and reports a real change of hardware state as
// an event.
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
	// 3D is the largest valid display mode value, so any larger value is rejected.
	if (displayMode > XR_DISPLAY_MODE_3D_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "Invalid displayMode %d", (int)displayMode);
	}

	bool want_3d = displayMode == XR_DISPLAY_MODE_3D_HVN;
	// The state before the request is kept so that an event is pushed only on an actual change.
	bool was_3d = sess->sess_hw3d;
	ret = oxr_session_request_display_mode(&log, sess, want_3d);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The event fires only when the hardware state changed and now matches the request. No change,
	// or a change to the other state, pushes nothing.
	if (sess->sess_hw3d != was_3d && sess->sess_hw3d == want_3d) {
		oxr_event_push_XrEventDataHardwareDisplayStateChanged(&log, sess, want_3d);
	}
	return oxr_session_success_result(sess);
}

// Fills one enumeration entry from a device mode and sets hasEyeTracking in the first eye-tracking
// struct on the entry's next chain.
static void
fill_rendering_mode(XrDisplayRenderingModeInfoHVN *out,
                    const kvb_rendering_mode *mode,
                    uint32_t index,
                    bool current,
                    bool requestable)
{
	// If the caller left the entry's type unset, its next pointer is cleared instead of walked,
	// and the type is set below either way.
	if (out->type != XR_TYPE_DISPLAY_RENDERING_MODE_INFO_HVN) {
		// Not ours to walk.
		out->next = NULL;
	} else {
		// Only the first eye-tracking struct on the chain is filled; later ones of that type stay
		// untouched.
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
	// snprintf cuts a long mode name to fit modeName and always terminates it.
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
	struct kvb_device *head = oxr_session_head_device(sess);
	if (head == NULL) {
		return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE, "No head device available");
	}
	// The head device check comes first, so a missing head device is reported even when
	// modeCountOutput is NULL.
	if (modeCountOutput == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "modeCountOutput");
	}
	uint32_t count = oxr_rendering_mode_count(head);
	*modeCountOutput = count;
	// Capacity 0 is the count-only query of the two-call pattern, and modes is not touched.
	if (modeCapacityInput == 0) {
		return oxr_session_success_result(sess);
	}
	// A capacity below the count fails with the count already written, while a larger capacity
	// fills only the first count entries.
	if (modeCapacityInput < count) {
		return oxr_log_error(&log, XR_ERROR_SIZE_INSUFFICIENT, "modeCapacityInput");
	}

	// Another session owns the workspace's mode while it is active.
	bool requestable = !(oxr_session_on_service_compositor(sess) && sess->xc != NULL && oxr_session_workspace_active(sess) &&
	                     !sess->workspace_active);
	// A current index past the mode count matches no entry, so no entry is marked current.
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
	// Validation of modeIndex and the switch itself happen in oxr_session_request_rendering_mode;
	// this wrapper only maps its success result.
	return session_success(sess, oxr_session_request_rendering_mode(&log, sess, modeIndex));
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
	// Only modes 0 and 1 pass, and mode doubles as the bit index into the supported mask, so mode
	// 1 needs bit value 2.
	if (mode > 1) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "Invalid mode %d", (int)mode);
	}
	struct kvb_system_compositor *xsysc = oxr_session_system_compositor(sess);
	// Without a system compositor the mask is 0, so every mode is unsupported.
	uint32_t supported = xsysc != NULL ? xsysc->info.supported_eye_tracking_modes : 0;
	if ((supported & (1u << mode)) == 0) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED,
		                     "Eye tracking mode %d not supported by this system", (int)mode);
	}

	// The mode is stored even when it is not forwarded, so the session keeps the request while
	// another session drives the workspace.
	sess->eye_tracking_mode = mode;
	// While another session drives the workspace, the display keeps its mode.
	if (!(oxr_session_workspace_active(sess) && !sess->workspace_active)) {
		oxr_session_forward_eye_tracking_mode(sess, mode);
	}
	return oxr_session_success_result(sess);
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
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}

	struct kvb_system_compositor *xsysc = oxr_session_system_compositor(sess);
	uint32_t count = 0;
	const float *rates = NULL;
	if (xsysc != NULL) {
		// At most 16 rates are read, and the same cap bounds the scan in
		// oxr_xrRequestDisplayRefreshRateFB.
		count = xsysc->info.refresh_rate_count < 16 ? xsysc->info.refresh_rate_count : 16;
		rates = xsysc->info.refresh_rates_hz;
	}
	// With no system compositor, count is 0 and rates is NULL for the two-call helper.
	OXR_TWO_CALL_HELPER(&log, displayRefreshRateCapacityInput, displayRefreshRateCountOutput, displayRefreshRates,
	                    count, rates, oxr_session_success_result(sess));
}

XrResult XRAPI_CALL
oxr_xrGetDisplayRefreshRateFB(XrSession session, float *displayRefreshRate)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetDisplayRefreshRateFB");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (displayRefreshRate == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(displayRefreshRate == NULL)");
	}

	struct kvb_system_compositor *xsysc = oxr_session_system_compositor(sess);
	// Without a system compositor the rate is reported as 0.0 with success rather than as an
	// error.
	if (xsysc == NULL) {
		*displayRefreshRate = 0.0f;
		return oxr_session_success_result(sess);
	}
	if (xsysc->info.refresh_rate_count == 0) {
		return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE, "The system compositor lists no refresh rates");
	}
	// Once at least one rate is listed, the current rate comes from the session.
	return oxr_session_get_display_refresh_rate(&log, sess, displayRefreshRate);
}

XrResult XRAPI_CALL
oxr_xrRequestDisplayRefreshRateFB(XrSession session, float displayRefreshRate)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrRequestDisplayRefreshRateFB");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Exactly 0.0 means no preference and changes nothing.
	if (displayRefreshRate == 0.0f) {
		// The application leaves the choice to the runtime.
		return oxr_session_success_result(sess);
	}

	// Both the requested and the listed rates go through oxr_refresh_rate_x100 and are compared as
	// integers, not as raw floats.
	int32_t wanted = oxr_refresh_rate_x100(displayRefreshRate);
	struct kvb_system_compositor *xsysc = oxr_session_system_compositor(sess);
	uint32_t count = 0;
	if (xsysc != NULL) {
		count = xsysc->info.refresh_rate_count < 16 ? xsysc->info.refresh_rate_count : 16;
	}
	for (uint32_t i = 0; i < count; i++) {
		// The first listed rate that matches wins, and both the original float and its converted
		// value are passed on.
		if (oxr_refresh_rate_x100(xsysc->info.refresh_rates_hz[i]) == wanted) {
			return oxr_session_request_display_refresh_rate(&log, sess, displayRefreshRate, wanted);
		}
	}
	// No match, including the case with no system compositor where count stays 0, gives the
	// unsupported refresh rate error.
	return oxr_log_error(&log, XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_FB,
	                     "Display refresh rate %f is not one the display offers", (double)displayRefreshRate);
}

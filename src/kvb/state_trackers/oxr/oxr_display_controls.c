// Display controls of a session: 2D/3D, rendering modes, eye-tracking mode
// and refresh rate.
#include "oxr_display_controls.h"

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_system.h"
#include "oxr_api_funcs.h"
#include "oxr_comp_path.h"
#include "oxr_event.h"
#include "oxr_extension_structs.h"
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

struct kvb_device *
oxr_session_head_device(struct oxr_session *sess)
{
	// A session whose system has no system device set gets NULL. Otherwise it gets the head from
	// the static roles.
	struct oxr_system *sys = sess->sys;
	if (sys->xsysd == NULL) {
		return NULL;
	}
	return sys->xsysd->static_roles.head;
}

struct kvb_system_compositor *
oxr_session_system_compositor(struct oxr_session *sess)
{
	return sess->sys->xsysc;
}

bool
oxr_session_on_service_compositor(struct oxr_session *sess)
{
	struct kvb_system_compositor *xsysc = oxr_session_system_compositor(sess);
	// A missing system compositor counts as not the service's.
	return xsysc != NULL && xsysc->info.is_service;
}

static bool
has_multi_compositor_control(struct oxr_session *sess)
{
	struct kvb_system_compositor *xsysc = oxr_session_system_compositor(sess);
	// Only feeds the debug log in the rendering-mode request.
	return xsysc != NULL && xsysc->xmcc != NULL;
}

uint32_t
oxr_rendering_mode_count(const struct kvb_device *head)
{
	// Clamps the device's count to KVB_MAX_RENDERING_MODES, so a head that reports more modes than
	// that offers only the first KVB_MAX_RENDERING_MODES. Any index below the result stays within
	// that bound.
	return head->rendering_mode_count < KVB_MAX_RENDERING_MODES ? head->rendering_mode_count
	                                                             : KVB_MAX_RENDERING_MODES;
}

// The compositor whose operations the session calls.
static kvb_compositor *
session_compositor(struct oxr_session *sess)
{
	// A session's own compositor xc takes precedence. Otherwise the native compositor's base is
	// used, and NULL is returned when the session has neither.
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
	// A view_count of 0 means none is set yet. For example, 0 gives 2 and 4 gives 4.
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
	// The switch needs the session's native compositor, so a session without one is rejected as
	// invalid.
	if (sess == NULL || sess->xcn == NULL) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "Invalid session");
	}

	// sess_hw3d changes only when the compositor path reports that it switched. After a failed
	// switch, the session keeps its old 3D state.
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
	// Both flags are computed even when their out pointers are null, because the result needs both
	// of them.
	bool pinned = oxr_rendering_mode_is_pinned(head);
	bool service = oxr_session_on_service_compositor(sess);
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
	// The cast truncates toward zero. For example, 59.999 gives 5999.9, which truncates to 5999.
	return (int32_t)(rate_hz * 100.0f);
}

XrResult
oxr_session_get_display_refresh_rate(struct oxr_logger *log, struct oxr_session *sess, float *out_rate_hz)
{
	// A session without a native compositor returns the session's success result and leaves
	// *out_rate_hz unwritten.
	if (sess->xcn == NULL) {
		return oxr_session_success_result(sess);
	}
	// This is non-NULL here: xcn is set, so session_compositor returns either xc or xcn's base.
	kvb_compositor *xc = session_compositor(sess);
	// The compositor's own query is preferred. Without it, the first rate the system compositor
	// lists is reported.
	if (xc->get_display_refresh_rate != NULL) {
		kvb_result xret = kvb_comp_get_display_refresh_rate(xc, out_rate_hz);
		if (xret != KVB_SUCCESS) {
			return oxr_session_compositor_failure(log, sess, xret, "kvb_comp_get_display_refresh_rate");
		}
		return oxr_session_success_result(sess);
	}
	struct kvb_system_compositor *xsysc = oxr_session_system_compositor(sess);
	// When there is no compositor query and the rate list is empty, there is no rate to report.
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
	// The compositor's own request is preferred. Without it, only a request for the first listed
	// rate succeeds. Rates are compared in truncated hundredths: a listed 60.0 gives 6000, so a
	// request with rate_x100 5999 is refused.
	if (xc->request_display_refresh_rate != NULL) {
		kvb_result xret = kvb_comp_request_display_refresh_rate(xc, rate_hz);
		if (xret != KVB_SUCCESS) {
			return oxr_session_compositor_failure(log, sess, xret, "kvb_comp_request_display_refresh_rate");
		}
		return oxr_session_success_result(sess);
	}
	struct kvb_system_compositor *xsysc = oxr_session_system_compositor(sess);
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

XrResult
oxr_session_request_rendering_mode(struct oxr_logger *log, struct oxr_session *sess, uint32_t mode_index)
{
	struct kvb_system_compositor *xsysc = oxr_session_system_compositor(sess);
	bool service = oxr_session_on_service_compositor(sess);
	bool has_compositor = sess->xc != NULL;

	// A workspace controller (or a session without a compositor) flips the
	// workspace's display mode through the service.
	if (service && (!has_compositor || sess->workspace_active)) {
		if (kvb_syscomp_request_mode_flip(xsysc, (int32_t)mode_index)) {
			return XR_SUCCESS;
		}
	}

	struct kvb_device *head = oxr_session_head_device(sess);
	if (head == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "No head device available");
	}
	uint32_t count = oxr_rendering_mode_count(head);
	// The index is checked against the clamped count, while the error reports the device's raw
	// rendering_mode_count.
	if (mode_index >= count) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "modeIndex %u >= rendering_mode_count %u",
		                     mode_index, head->rendering_mode_count);
	}
	// mode is only used to name the mode in the denial log.
	const kvb_rendering_mode *mode = &head->rendering_modes[mode_index];

	// A session cannot fill a mode with more views than its view
	// configuration has: deny it with the mode-floor rule instead of leaving
	// tiles empty.
	if (oxr_mode_floor_enabled() && oxr_frame_sync_is_running(&sess->frame_sync) &&
	    !sess->workspace_active && !sess->bridge && oxr_session_mode_free(sess, head, NULL, NULL)) {
		uint32_t fillable = session_fillable_views(sess);
		// When the floor for this session's fillable view count is not mode_index itself, the mode
		// needs more views than the session can fill. The denial is reported through an event with
		// hardware state -1 and reason 6, and the call still returns XR_SUCCESS.
		if (oxr_rendering_mode_floor(head, false, mode_index, fillable) != mode_index) {
			U_LOG_W(
			    "oxr: DENYING rendering mode %u ('%s', %u views) - this session's view configuration (0x%08x) "
			    "reports %u views, so it cannot fill that mode (#1499)",
			    mode_index, mode->mode_name, mode->view_count, (unsigned)sess->view_config_type, fillable);
			oxr_event_push_XrEventDataDisplayModeRequestDenied(log, sess, mode_index, -1, 6);
			return XR_SUCCESS;
		}
	}

	// A plain client of the service's compositor only forwards the index. The mode-changed and
	// display-state events are not pushed from this path.
	if (service && has_compositor && !sess->workspace_active && !sess->bridge) {
		oxr_session_send_rendering_mode(sess, mode_index);
		return XR_SUCCESS;
	}

	// In-process: the head device holds the display's mode.
	uint32_t previous = oxr_rendering_mode_current(head);
	if (head->set_property != NULL) {
		// set_property is optional on a device, so it is called only when the device provides it.
		kvb_device_set_property(head, KVB_DEVICE_PROPERTY_RENDERING_MODE, (int32_t)mode_index);
	}
	uint32_t effective = previous;
	// A pinned head keeps its mode: effective stays at previous and the hmd's current mode is left
	// alone. For example, a head pinned at mode 0 that is asked for 2 gets effective 0 and no
	// mode-changed event.
	if (!oxr_rendering_mode_is_pinned(head)) {
		if (head->hmd != NULL) {
			head->hmd->current_rendering_mode = mode_index;
		}
		effective = mode_index;
	}

	bool was_3d = sess->sess_hw3d;
	// The 3D decision follows the effective mode, not the requested one.
	bool want_3d = head->rendering_modes[effective].hardware_display_3d;
	bool changed = was_3d != want_3d;
	U_LOG_W("HW3D_DBG request mode=%u eff=%u mode_hw3d=%d sess_hw3d=%d changed=%d vk_native=%d xmcc=%d bridge=%d",
	        mode_index, effective, want_3d, was_3d, changed, oxr_comp_path_is_vk_native(sess), has_multi_compositor_control(sess),
	        sess->bridge);

	// The display is switched before the mode index is sent.
	if (changed) {
		oxr_session_request_display_mode(log, sess, want_3d);
	}
	oxr_session_send_rendering_mode(sess, effective);
	// The mode-changed event is pushed only when the effective mode differs from the mode before
	// the request.
	if (previous != effective) {
		oxr_event_push_XrEventDataRenderingModeChanged(log, sess, previous, effective);
	}
	// The display-state event follows the mode-changed event and carries want_3d.
	if (changed) {
		oxr_event_push_XrEventDataHardwareDisplayStateChanged(log, sess, want_3d);
	}
	return XR_SUCCESS;
}

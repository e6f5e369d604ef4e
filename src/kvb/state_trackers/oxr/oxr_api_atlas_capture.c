// XR_HVN_atlas_capture: in process a request posted to the active
// compositor's capture mailbox, on the service path the service's capture.
#include "oxr_api_atlas_capture.h"
#include "oxr_comp_path.h"
#include "oxr_display_controls.h"
#include "oxr_ext_calls.h"
#include "oxr_logger.h"
#include "oxr_mcp_tools.h"
#include "oxr_objects.h"
#include "oxr_system.h"

#include "ipc_client_workspace.h"

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "os_time.h"
#include "u_atlas_capture.h"

#include <stdio.h>
#include <string.h>

// This name is the logger's call name and the prefix of each error message in this file.
static const char fn[] = "xrCaptureAtlasHVN";

// The tile layout of the head device's current rendering mode (0 counts as
// 1); 1 x 1 without a head device or a current mode.
static void
mode_tiles(struct oxr_session *sess, uint32_t *out_columns, uint32_t *out_rows)
{
	*out_columns = 1;
	*out_rows = 1;
	struct kvb_device *head = oxr_session_head_device(sess);
	if (head == NULL) {
		return;
	}
	uint32_t current = oxr_rendering_mode_current(head);
	// An index at or past the mode count counts as no current mode and keeps the 1 x 1 default, so
	// rendering_modes is never read out of range.
	if (current >= oxr_rendering_mode_count(head)) {
		return;
	}
	const kvb_rendering_mode *mode = &head->rendering_modes[current];
	*out_columns = mode->tile_columns != 0 ? mode->tile_columns : 1;
	*out_rows = mode->tile_rows != 0 ? mode->tile_rows : 1;
}

// Builds the PNG name from the prefix and tile layout, posts it to the in-process capture mailbox,
// and then fills result from the sizes u_atlas_capture_invoke reports or, failing that, from
// static system info.
static XrResult
capture_in_process(struct oxr_logger *log,
                   struct oxr_session *sess,
                   const XrAtlasCaptureInfoHVN *info,
                   XrAtlasCaptureResultHVN *result)
{
	uint32_t columns = 1, rows = 1;
	mode_tiles(sess, &columns, &rows);

	char name[U_ATLAS_CAPTURE_PATH_SIZE + 64];
	// For example, prefix "shot" with a 2 x 2 mode gives "shot_atlas_4_2x2.png". The precision
	// caps the prefix at XR_MAX_ATLAS_CAPTURE_PATH_SIZE_HVN - 1 chars, so an unterminated
	// pathPrefix array is never read past its end.
	int len = snprintf(name, sizeof(name), "%.*s_atlas_%u_%ux%u.png", XR_MAX_ATLAS_CAPTURE_PATH_SIZE_HVN - 1,
	                   info->pathPrefix, columns * rows, columns, rows);
	// snprintf returns the length it needed, so anything above U_ATLAS_CAPTURE_PATH_SIZE - 1 means
	// the name exceeds the capture path limit even though name has 64 spare bytes. A negative
	// value is an encoding error.
	if (len < 0 || len > U_ATLAS_CAPTURE_PATH_SIZE - 1) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "%s: path prefix too long", fn);
	}
	// Taking a time before posting: the result describes the request.
	const int64_t now_ns = os_monotonic_get_ns();
	// Stage was already checked to be 0 or 1, so false here means post-compose.
	if (!oxr_mcp_capture_post(name, info->stage == XR_ATLAS_CAPTURE_STAGE_PROJECTION_ONLY_HVN)) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
		                     "%s: no in-process compositor capture handler is installed", fn);
	}
	// A NULL result is accepted: the request is still posted and the call succeeds without
	// reporting sizes.
	if (result == NULL) {
		return XR_SUCCESS;
	}

	// The zero fill leaves both eye positions at the origin, since this path has no eye data.
	XrAtlasCaptureResultHVN out;
	memset(&out, 0, sizeof(out));
	out.type = XR_TYPE_ATLAS_CAPTURE_RESULT_HVN;
	out.next = NULL;
	out.timestampNs = now_ns;
	const kvb_system_compositor_info *sys_info = &sess->sys->xsysc->info;
	uint32_t vw = 0, vh = 0, hc = 0, hr = 0;
	// When a non-zero view size comes back, the atlas size is derived from it: 1920 x 1080 views
	// in 2 x 2 tiles give a 3840 x 2160 atlas. A zero tile count falls back to the mode's layout.
	if (u_atlas_capture_invoke(&vw, &vh, &hc, &hr) && vw != 0 && vh != 0) {
		out.viewWidth = vw;
		out.viewHeight = vh;
		out.tileColumns = hc != 0 ? hc : columns;
		out.tileRows = hr != 0 ? hr : rows;
		out.atlasWidth = vw * out.tileColumns;
		out.atlasHeight = vh * out.tileRows;
	} else {
		// Otherwise every size comes from static system compositor info: the maximum atlas size
		// and view 0's recommended size.
		out.atlasWidth = sys_info->max_atlas_width;
		out.atlasHeight = sys_info->max_atlas_height;
		out.viewWidth = sys_info->views[0].recommended.width_pixels;
		out.viewHeight = sys_info->views[0].recommended.height_pixels;
		out.tileColumns = columns;
		out.tileRows = rows;
	}
	out.displayWidthMeters = sys_info->display_width_m;
	out.displayHeightMeters = sys_info->display_height_m;
	*result = out;
	return XR_SUCCESS;
}

// Asks the service compositor over IPC to capture under prefix, and fails if the stages it reports
// lack the requested one.
static XrResult
capture_on_service(struct oxr_logger *log,
                   struct oxr_session *sess,
                   const XrAtlasCaptureInfoHVN *info,
                   XrAtlasCaptureResultHVN *result)
{
	// Stage was validated as 0 or 1, so every value other than post-compose maps to
	// projection-only.
	const uint32_t want = info->stage == XR_ATLAS_CAPTURE_STAGE_POST_COMPOSE_HVN ? COMP_IPC_CAPTURE_POST_COMPOSE
	                                                                             : COMP_IPC_CAPTURE_PROJECTION_ONLY;
	char prefix[XR_MAX_ATLAS_CAPTURE_PATH_SIZE_HVN];
	// pathPrefix is a fixed array that may be unterminated, so the copy forces a final NUL. A full
	// 256-byte prefix is cut to 255 chars.
	memcpy(prefix, info->pathPrefix, sizeof(prefix));
	prefix[sizeof(prefix) - 1] = '\0';

	XrAtlasCaptureResultHVN out;
	memset(&out, 0, sizeof(out));
	uint64_t t = 0;
	uint32_t stages = 0;
	float left[3] = {0}, right[3] = {0};
	kvb_result ret = comp_ipc_client_compositor_workspace_capture_frame(
	    oxr_ext_service_compositor(sess), prefix, want, &t, &out.atlasWidth, &out.atlasHeight, &out.viewWidth,
	    &out.viewHeight, &stages, &out.tileColumns, &out.tileRows, &out.displayWidthMeters, &out.displayHeightMeters,
	    left, right);
	XrResult lost;
	// A lost connection gets its own result before the generic IPC failure checks below.
	if (oxr_ext_connection_lost(log, sess, ret, "workspace_capture_frame", &lost)) {
		return lost;
	}
	if (ret == KVB_ERROR_IPC_FAILURE) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "%s: IPC failure", fn);
	}
	if (ret != KVB_SUCCESS) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "%s: IPC capture failed (kvb_result=%d)", fn, (int)ret);
	}
	// want is a single flag tested against the stage bits the service returns, so a capture
	// without the requested stage fails even though the IPC call succeeded.
	if ((stages & want) == 0) {
		return oxr_log_error(log, XR_ERROR_FEATURE_UNSUPPORTED,
		                     "%s: the requested capture stage is not available for this IPC session "
		                     "(post-compose requires workspace mode)",
		                     fn);
	}
	// Unlike the in-process path, this one returns eye positions and the service's own timestamp.
	if (result != NULL) {
		out.type = XR_TYPE_ATLAS_CAPTURE_RESULT_HVN;
		out.next = NULL;
		out.timestampNs = (int64_t)t;
		out.leftEyePosition = (XrVector3f){left[0], left[1], left[2]};
		out.rightEyePosition = (XrVector3f){right[0], right[1], right[2]};
		*result = out;
	}
	return XR_SUCCESS;
}

// Checks the extension, the session and every info field, then routes to one of the two capture
// paths or fails as unsupported.
XrResult XRAPI_CALL
oxr_xrCaptureAtlasHVN(XrSession session, const XrAtlasCaptureInfoHVN *info, XrAtlasCaptureResultHVN *result)
{
	struct oxr_logger log;
	oxr_logger_init(&log, fn);
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_ext_session_begin(&log, session, OXR_EXTENSION_HVN_atlas_capture, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (info == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(info == NULL)");
	}
	if (info->type != XR_TYPE_ATLAS_CAPTURE_INFO_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(info->type == %u)", (unsigned)info->type);
	}
	// Stage is unsigned, so this one bound admits only 0 and 1.
	if (info->stage > XR_ATLAS_CAPTURE_STAGE_PROJECTION_ONLY_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: info->stage %d is not a valid XrAtlasCaptureStageHVN", fn, (int)info->stage);
	}
	// Only the first byte is checked here; the prefix length is bounded later by the precision or
	// the terminated copy.
	if (info->pathPrefix[0] == '\0') {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: info->pathPrefix is empty", fn);
	}
	// The route comes from the session's compositor path: its own native
	// compositor in process, the service's proxy out of process.
	if (sess->xcn != NULL && oxr_comp_path_is_native(sess) && sess->sys->xsysc != NULL) {
		return capture_in_process(&log, sess, info, result);
	}
	// Reached only when the native in-process route does not apply.
	if (oxr_ext_session_on_service(sess)) {
		return capture_on_service(&log, sess, info, result);
	}
	return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, "%s: session has no capture-capable compositor", fn);
}

// Frame-loop entry points: argument checks, then the session's frame wait,
// begin and end.
#include "oxr_api_frame.h"
#include "oxr_frame_end.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_system.h"
#include "oxr_verify.h"

#include "kvb_compositor.h"
#include "kvb_system.h"
#include "u_logging.h"

#include <stddef.h>

// Shared gate of all three frame calls: the session must be live and its frame sync running.
// *out_sess is written only on success, so a caller must return on any other result before using
// sess.
static XrResult
verify_running_session(struct oxr_logger *log, XrSession session, struct oxr_session **out_sess)
{
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Liveness alone is not enough: a live session whose frame sync is not running is refused with
	// XR_ERROR_SESSION_NOT_RUNNING before any frame work.
	if (!oxr_frame_sync_is_running(&sess->frame_sync)) {
		return oxr_log_error(log, XR_ERROR_SESSION_NOT_RUNNING, "Session is not running");
	}
	*out_sess = sess;
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrWaitFrame(XrSession session, const XrFrameWaitInfo *frameWaitInfo, XrFrameState *frameState)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrWaitFrame");
	U_LOG_D("[Halvorn] oxr_xrWaitFrame: API ENTRY");
	struct oxr_session *sess = NULL;
	XrResult ret = verify_running_session(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// frameWaitInfo may be NULL; only a non-NULL record has its type checked.
	if (frameWaitInfo != NULL && frameWaitInfo->type != XR_TYPE_FRAME_WAIT_INFO) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(frameWaitInfo->type == %u)",
		                     (unsigned)frameWaitInfo->type);
	}
	// frameState, unlike frameWaitInfo, must pass oxr_verify_record for XR_TYPE_FRAME_STATE before
	// oxr_session_frame_wait fills it.
	ret = oxr_verify_record(&log, frameState, XR_TYPE_FRAME_STATE, "frameState");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	U_LOG_D("[Halvorn] oxr_xrWaitFrame: Calling oxr_session_frame_wait");
	ret = oxr_session_frame_wait(&log, sess, frameState);
	U_LOG_D("[Halvorn] oxr_xrWaitFrame: result=%d", (int)ret);
	return ret;
}

// One signature serves both capture slots; renderdoc_call invokes either one with two NULL
// arguments.
typedef int(RENDERDOC_FrameCaptureFn)(void *device, void *window);

// Offsets of StartFrameCapture and EndFrameCapture in the RenderDoc 1.5.0
// function table (pointer slots 19 and 21).
#define RENDERDOC_START_FRAME_CAPTURE_SLOT 19
#define RENDERDOC_END_FRAME_CAPTURE_SLOT 21

// Treats inst->renderdoc_api as an array of function pointers and calls the entry at slot. Nothing
// happens when no table is attached or the slot holds NULL; slot is used as given, so it must lie
// inside the table.
static void
renderdoc_call(struct oxr_instance *inst, size_t slot)
{
	if (inst->renderdoc_api == NULL) {
		return;
	}
	RENDERDOC_FrameCaptureFn *fn = ((RENDERDOC_FrameCaptureFn **)inst->renderdoc_api)[slot];
	if (fn != NULL) {
		fn(NULL, NULL);
	}
}

XrResult XRAPI_CALL
oxr_xrBeginFrame(XrSession session, const XrFrameBeginInfo *frameBeginInfo)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrBeginFrame");
	U_LOG_D("[Halvorn] oxr_xrBeginFrame: API ENTRY");
	struct oxr_session *sess = NULL;
	XrResult ret = verify_running_session(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (frameBeginInfo != NULL && frameBeginInfo->type != XR_TYPE_FRAME_BEGIN_INFO) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(frameBeginInfo->type == %u)",
		                     (unsigned)frameBeginInfo->type);
	}
	// The capture start follows oxr_session_frame_begin whatever that returned, and ret is then
	// returned unchanged.
	ret = oxr_session_frame_begin(&log, sess);
	renderdoc_call(sess->sys->inst, RENDERDOC_START_FRAME_CAPTURE_SLOT);
	U_LOG_D("[Halvorn] oxr_xrBeginFrame: result=%d", (int)ret);
	return ret;
}

XrResult XRAPI_CALL
oxr_xrEndFrame(XrSession session, const XrFrameEndInfo *frameEndInfo)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEndFrame");
	U_LOG_D("[Halvorn] oxr_xrEndFrame: API ENTRY");
	struct oxr_session *sess = NULL;
	XrResult ret = verify_running_session(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = oxr_verify_record(&log, frameEndInfo, XR_TYPE_FRAME_END_INFO, "frameEndInfo");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The limit is the system compositor's max_layers, or a fixed 128 when there is no compositor.
	// E.g. max_layers 16 with layerCount 17 fails with XR_ERROR_LAYER_LIMIT_EXCEEDED before any
	// layer is examined.
	uint32_t limit = sess->sys->xsysc != NULL ? sess->sys->xsysc->info.max_layers : 128;
	if (frameEndInfo->layerCount > limit) {
		return oxr_log_error(&log, XR_ERROR_LAYER_LIMIT_EXCEEDED, "(layerCount == %u) exceeds limit %u",
		                     frameEndInfo->layerCount, limit);
	}
	// The capture end is issued before oxr_session_frame_end, so it happens even when frame_end
	// then fails; a frame refused by the checks above ends no capture.
	renderdoc_call(sess->sys->inst, RENDERDOC_END_FRAME_CAPTURE_SLOT);
	return oxr_session_frame_end(&log, sess, frameEndInfo);
}

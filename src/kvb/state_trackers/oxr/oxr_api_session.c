// Session entry points: argument checks, then session creation, destruction,
// begin, end and exit requests.
#include "oxr_api_session.h"
#include "oxr_handle.h"
#include "oxr_instance.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_system.h"
#include "oxr_verify.h"

#include "u_logging.h"

#include <stddef.h>

// Verifies the instance and both pointers, then validates createInfo before creating the session
// on the instance's system. *session is written only at the end, so any failure leaves it
// unwritten.
XrResult XRAPI_CALL
oxr_xrCreateSession(XrInstance instance, const XrSessionCreateInfo *createInfo, XrSession *session)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateSession");
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_instance_verify(&log, instance, &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (createInfo == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(createInfo == NULL)");
	}
	if (session == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(session == NULL)");
	}
	ret = oxr_verify_session_create_info(&log, inst, createInfo);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_session *sess = NULL;
	ret = oxr_session_create(&log, &inst->system, createInfo, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The session joins the instance's list only after oxr_session_create has succeeded, so a
	// failed create leaves the list unchanged.
	oxr_session_list_add(inst, sess);
	*session = oxr_session_to_openxr(sess);
	return XR_SUCCESS;
}

// Uses oxr_session_verify, not the _live check that begin, end and exit use. sess->sys->inst is
// read for the list removal before the handle is destroyed.
XrResult XRAPI_CALL
oxr_xrDestroySession(XrSession session)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrDestroySession");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	oxr_session_list_remove(sess->sys->inst, sess);
	return oxr_handle_destroy(&log, &sess->handle);
}

XrResult XRAPI_CALL
oxr_xrBeginSession(XrSession session, const XrSessionBeginInfo *beginInfo)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrBeginSession");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (beginInfo == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(beginInfo == NULL)");
	}
	U_LOG_D("[Halvorn] xrBeginSession: API ENTRY viewConfig=%d", (int)beginInfo->primaryViewConfigurationType);
	if (beginInfo->type != XR_TYPE_SESSION_BEGIN_INFO) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(beginInfo->type == %u)", (unsigned)beginInfo->type);
	}
	// The view configuration type is validated only when sess->xc is set. Without it, any value
	// passes this step.
	if (sess->xc != NULL) {
		ret = oxr_verify_view_config_type_value(&log, sess->sys->inst, beginInfo->primaryViewConfigurationType,
		                                        "beginInfo->primaryViewConfigurationType");
		if (ret != XR_SUCCESS) {
			return ret;
		}
	}
	// Running state comes from frame_sync. A session that is already running gets
	// XR_ERROR_SESSION_RUNNING, and oxr_session_begin is never called.
	if (oxr_frame_sync_is_running(&sess->frame_sync)) {
		U_LOG_D("[Halvorn] xrBeginSession: FAILED - already running");
		return oxr_log_error(&log, XR_ERROR_SESSION_RUNNING, "Session is already running");
	}
	ret = oxr_session_begin(&log, sess, beginInfo);
	U_LOG_D("[Halvorn] xrBeginSession: ret=%d", (int)ret);
	return ret;
}

XrResult XRAPI_CALL
oxr_xrEndSession(XrSession session)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEndSession");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Only a running session can be ended. The same frame_sync test guards xrRequestExitSession.
	if (!oxr_frame_sync_is_running(&sess->frame_sync)) {
		return oxr_log_error(&log, XR_ERROR_SESSION_NOT_RUNNING, "Session is not running");
	}
	return oxr_session_end(&log, sess);
}

XrResult XRAPI_CALL
oxr_xrRequestExitSession(XrSession session)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrRequestExitSession");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (!oxr_frame_sync_is_running(&sess->frame_sync)) {
		return oxr_log_error(&log, XR_ERROR_SESSION_NOT_RUNNING, "Session is not running");
	}
	return oxr_session_request_exit(&log, sess);
}

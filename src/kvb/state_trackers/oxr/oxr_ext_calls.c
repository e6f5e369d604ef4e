// The check sequence, route and result rule of the service-backed extensions.
#include "oxr_ext_calls.h"
#include "oxr_comp_path.h"
#include "oxr_session.h"

#include "ipc_client_workspace.h"

#include "kvb_results.h"

// Writes *out_sess only on success, so callers must not read it unless XR_SUCCESS came back.
XrResult
oxr_ext_session_begin(struct oxr_logger *log, XrSession session, uint32_t extension, struct oxr_session **out_sess)
{
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (!sess->sys->inst->extensions.flags[extension]) {
		return oxr_log_error(log, XR_ERROR_FUNCTION_UNSUPPORTED, "Requires %s extension enabled",
		                     oxr_extension_table[extension].name);
	}
	*out_sess = sess;
	return XR_SUCCESS;
}

bool
oxr_ext_session_on_service(const struct oxr_session *sess)
{
	// The path check compares addresses, so the session's path must be the oxr_comp_path_service
	// object itself; the xcn test comes first and short-circuits.
	return sess != NULL && sess->xcn != NULL && oxr_comp_path_of(sess) == &oxr_comp_path_service;
}

kvb_compositor *
oxr_ext_service_compositor(const struct oxr_session *sess)
{
	// Taking &sess->xcn->base only after the check keeps a null xcn from being dereferenced.
	return oxr_ext_session_on_service(sess) ? &sess->xcn->base : NULL;
}

bool
oxr_ext_connection_lost(struct oxr_logger *log,
                        struct oxr_session *sess,
                        kvb_result ret,
                        const char *op,
                        XrResult *out_result)
{
	if (ret != KVB_ERROR_IPC_FAILURE || !comp_ipc_client_compositor_connection_closed(oxr_ext_service_compositor(sess))) {
		return false;
	}
	// The session stays marked lost, so later oxr_ext_session_begin calls on it stop at "Session
	// is lost".
	sess->lost = true;
	*out_result = oxr_log_error(log, XR_ERROR_INSTANCE_LOST, "%s: the service connection is closed", op);
	return true;
}

XrResult
oxr_ext_service_result(struct oxr_logger *log, struct oxr_session *sess, kvb_result ret, const char *op)
{
	XrResult lost;
	if (ret == KVB_SUCCESS) {
		return XR_SUCCESS;
	}
	// Runs before the switch: ret -1 on a closed connection gives XR_ERROR_INSTANCE_LOST, while
	// ret -1 on an open one reaches the IPC-failure case below.
	if (oxr_ext_connection_lost(log, sess, ret, op, &lost)) {
		return lost;
	}
	switch (ret) {
	case KVB_ERROR_IPC_FAILURE: return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "%s: IPC failure", op);
	case KVB_ERROR_CLIENT_CLASS_REFUSED:
		return oxr_log_error(log, XR_ERROR_FEATURE_UNSUPPORTED, "%s: not authorized as workspace controller", op);
	// Unlisted codes still map to XR_ERROR_RUNTIME_FAILURE, with the raw number in the log.
	default: return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "%s: kvb_result=%d", op, (int)ret);
	}
}

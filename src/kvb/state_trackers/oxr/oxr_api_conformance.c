// Entry points of XR_EXT_conformance_automation: argument checks, then the
// per-session override tables of oxr_conformance.c.
#include "oxr_api_conformance.h"
#include "oxr_conformance.h"
#include "oxr_input.h"
#include "oxr_objects.h"
#include "oxr_path.h"

#include "kvb_input_names.h"

// Session handle, extension and top-level path checks common to all five.
static XrResult
verify_common(struct oxr_logger *log, XrSession session, XrPath topLevelPath, struct oxr_session **out_sess)
{
	// The address is computed before verification but used only after oxr_handle_verify succeeds.
	struct oxr_session *sess = (struct oxr_session *)oxr_handle_address((uint64_t)session);
	XrResult ret = oxr_handle_verify(log, (uint64_t)session, OXR_XR_DEBUG_SESSION, "session");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_instance *inst = sess->sys->inst;
	oxr_logger_set_instance(log, inst);
	if (!inst->extensions.EXT_conformance_automation) {
		return oxr_log_error(log, XR_ERROR_FUNCTION_UNSUPPORTED,
		                     "Requires XR_EXT_conformance_automation extension enabled");
	}
	// XR_NULL_PATH gets PATH_INVALID, while a real path that is not a supported top-level user
	// path gets PATH_UNSUPPORTED below.
	if (topLevelPath == XR_NULL_PATH) {
		return oxr_log_error(log, XR_ERROR_PATH_INVALID, "(topLevelPath == XR_NULL_PATH)");
	}
	struct oxr_subaction_paths paths;
	// Classifying a one-element array serves only as a check here; the result in paths is not
	// used.
	if (!oxr_classify_subaction_paths(log, inst, 1, &topLevelPath, &paths)) {
		return oxr_log_error(log, XR_ERROR_PATH_UNSUPPORTED, "(topLevelPath) is not a supported top-level user path");
	}
	*out_sess = sess;
	return XR_SUCCESS;
}

// Checks only that the path is non-null and known to the instance; whether it belongs under
// topLevelPath is not checked here.
static XrResult
verify_input_source(struct oxr_logger *log, struct oxr_session *sess, XrPath inputSourcePath)
{
	if (inputSourcePath == XR_NULL_PATH) {
		return oxr_log_error(log, XR_ERROR_PATH_INVALID, "(inputSourcePath == XR_NULL_PATH)");
	}
	if (!oxr_path_is_valid(sess->sys->inst, inputSourcePath)) {
		return oxr_log_error(log, XR_ERROR_PATH_INVALID, "(inputSourcePath) is not a valid path");
	}
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrSetInputDeviceActiveEXT(XrSession session, XrPath interactionProfile, XrPath topLevelPath, XrBool32 isActive)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrSetInputDeviceActiveEXT");
	struct oxr_session *sess = NULL;
	XrResult ret = verify_common(&log, session, topLevelPath, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// interactionProfile may be XR_NULL_PATH, and only a non-null value has to be valid. The
	// profile is not passed on.
	if (interactionProfile != XR_NULL_PATH && !oxr_path_is_valid(sess->sys->inst, interactionProfile)) {
		return oxr_log_error(&log, XR_ERROR_PATH_INVALID, "(interactionProfile) is not a valid path");
	}
	// Only XR_TRUE counts as active; any other non-zero XrBool32 is treated as false.
	return oxr_conformance_set_device_active(&log, sess, topLevelPath, isActive == XR_TRUE);
}

// Shared body of the three value setters: it runs both path checks under name as the log call
// name, then stores value with its input type for this session.
static XrResult
set_state(const char *name, XrSession session, XrPath topLevelPath, XrPath inputSourcePath, uint32_t type,
          union oxr_input_value value)
{
	struct oxr_logger log;
	oxr_logger_init(&log, name);
	struct oxr_session *sess = NULL;
	XrResult ret = verify_common(&log, session, topLevelPath, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = verify_input_source(&log, sess, inputSourcePath);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_conformance_set_input_state(&log, sess, topLevelPath, inputSourcePath, type, value);
}

XrResult XRAPI_CALL
oxr_xrSetInputDeviceStateBoolEXT(XrSession session, XrPath topLevelPath, XrPath inputSourcePath, XrBool32 state)
{
	// Zeroing the union first leaves no undefined bytes beyond the member written.
	union oxr_input_value value = {0};
	value.boolean = state == XR_TRUE;
	return set_state("xrSetInputDeviceStateBoolEXT", session, topLevelPath, inputSourcePath, KVB_INPUT_TYPE_BOOLEAN,
	                 value);
}

XrResult XRAPI_CALL
oxr_xrSetInputDeviceStateFloatEXT(XrSession session, XrPath topLevelPath, XrPath inputSourcePath, float state)
{
	union oxr_input_value value = {0};
	// The float is stored as given, and the zero-to-one range of the input type is not enforced
	// here.
	value.vec1 = state;
	return set_state("xrSetInputDeviceStateFloatEXT", session, topLevelPath, inputSourcePath,
	                 KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE, value);
}

XrResult XRAPI_CALL
oxr_xrSetInputDeviceStateVector2fEXT(XrSession session, XrPath topLevelPath, XrPath inputSourcePath, XrVector2f state)
{
	union oxr_input_value value = {0};
	value.vec2.x = state.x;
	value.vec2.y = state.y;
	// As with the float setter, components outside minus one to one are not clamped here.
	return set_state("xrSetInputDeviceStateVector2fEXT", session, topLevelPath, inputSourcePath,
	                 KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE, value);
}

XrResult XRAPI_CALL
oxr_xrSetInputDeviceLocationEXT(XrSession session, XrPath topLevelPath, XrPath inputSourcePath, XrSpace space,
                                XrPosef pose)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrSetInputDeviceLocationEXT");
	struct oxr_session *sess = NULL;
	XrResult ret = verify_common(&log, session, topLevelPath, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = verify_input_source(&log, sess, inputSourcePath);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// space must be non-null, but it is not passed on, so the pose is stored as given without
	// conversion to another space.
	if (space == XR_NULL_HANDLE) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(space == 0) must be non-zero");
	}
	return oxr_conformance_set_device_location(&log, sess, topLevelPath, inputSourcePath, &pose);
}

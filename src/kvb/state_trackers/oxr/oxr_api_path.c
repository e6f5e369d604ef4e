// Path entry points: argument checks, then the instance's path store.
#include "oxr_api_path.h"
#include "oxr_handle.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_path.h"
#include "oxr_verify.h"

#include <string.h>

// First checks pathString against the instance's path rules. Then it passes the string and its
// strlen length to oxr_path_intern. *path is written only when both steps succeed.
XrResult XRAPI_CALL
oxr_xrStringToPath(XrInstance instance, const char *pathString, XrPath *path)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrStringToPath");
	struct oxr_instance *inst = (struct oxr_instance *)oxr_handle_address((uint64_t)instance);
	XrResult ret = oxr_handle_verify(&log, (uint64_t)instance, OXR_XR_DEBUG_INSTANCE, "instance");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	oxr_logger_set_instance(&log, inst);

	ret = oxr_verify_path_string(&log, inst, pathString, "pathString");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	XrPath id = XR_NULL_PATH;
	ret = oxr_path_intern(&log, inst, pathString, strlen(pathString), &id);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*path = id;
	return XR_SUCCESS;
}

// Uses the two-call idiom. The count is always length + 1, so it includes the terminator, and a
// capacity of 0 is only a size query. For "/user/hand/left" (15 characters) the count is 16: a
// capacity of 15 fails with SIZE_INSUFFICIENT, and 16 or more copies the string with its NUL.
XrResult XRAPI_CALL
oxr_xrPathToString(
    XrInstance instance, XrPath path, uint32_t bufferCapacityInput, uint32_t *bufferCountOutput, char *buffer)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrPathToString");
	struct oxr_instance *inst = (struct oxr_instance *)oxr_handle_address((uint64_t)instance);
	XrResult ret = oxr_handle_verify(&log, (uint64_t)instance, OXR_XR_DEBUG_INSTANCE, "instance");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	oxr_logger_set_instance(&log, inst);

	// XR_NULL_PATH is refused before any lookup.
	if (path == XR_NULL_PATH) {
		return oxr_log_error(&log, XR_ERROR_PATH_INVALID, "(path == XR_NULL_PATH)");
	}
	const char *str = NULL;
	size_t length = 0;
	ret = oxr_path_get_string(&log, inst, path, &str, &length);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The count pointer is checked after the lookup, so an unknown path reports its own error
	// first.
	if (bufferCountOutput == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "bufferCountOutput");
	}
	*bufferCountOutput = (uint32_t)(length + 1);
	if (bufferCapacityInput == 0) {
		return XR_SUCCESS;
	}
	if (bufferCapacityInput < length + 1) {
		return oxr_log_error(&log, XR_ERROR_SIZE_INSUFFICIENT, "bufferCapacityInput");
	}
	memcpy(buffer, str, length + 1);
	return XR_SUCCESS;
}

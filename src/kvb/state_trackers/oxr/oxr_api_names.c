// xrResultToString, xrStructureTypeToString and xrStructureTypeToString2KHR.
#include "oxr_api_names.h"
#include "oxr_generated.h"
#include "oxr_handle.h"
#include "oxr_logger.h"
#include "oxr_objects.h"

#include <stdio.h>

// Writes the enum's name for value into buffer. If oxr_generated_result_name has no name for the
// code, it builds one from the sign and the number: a code of -1000 with no name gives
// "XR_UNKNOWN_FAILURE_-1000", and a code of zero or above gives "XR_UNKNOWN_SUCCESS_<n>". The
// instance handle must pass verification even though the text does not depend on it.
XrResult XRAPI_CALL
oxr_xrResultToString(XrInstance instance, XrResult value, char buffer[XR_MAX_RESULT_STRING_SIZE])
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrResultToString");
	// The address is read before verification but is used only after oxr_handle_verify succeeds.
	struct oxr_instance *inst = (struct oxr_instance *)oxr_handle_address((uint64_t)instance);
	XrResult ret = oxr_handle_verify(&log, (uint64_t)instance, OXR_XR_DEBUG_INSTANCE, "instance");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	oxr_logger_set_instance(&log, inst);

	const char *name = oxr_generated_result_name(value);
	if (name != NULL) {
		// snprintf with the fixed XR_MAX_RESULT_STRING_SIZE cuts an over-long name and always ends
		// it with a NUL.
		snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "%s", name);
	} else {
		snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "XR_UNKNOWN_%s_%d", value < 0 ? "FAILURE" : "SUCCESS",
		         (int)value);
	}
	return XR_SUCCESS;
}

// Shared body of both structure-type entry points. size is the capacity of the caller's buffer.
// needs_extended_names marks the KHR variant, which fails with XR_ERROR_FUNCTION_UNSUPPORTED
// unless the instance enabled XR_KHR_extended_struct_name_lengths.
static XrResult
structure_type_to_string(struct oxr_logger *log, XrInstance instance, XrStructureType value, char *buffer, int size,
                         bool needs_extended_names)
{
	struct oxr_instance *inst = (struct oxr_instance *)oxr_handle_address((uint64_t)instance);
	XrResult ret = oxr_handle_verify(log, (uint64_t)instance, OXR_XR_DEBUG_INSTANCE, "instance");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	oxr_logger_set_instance(log, inst);

	if (needs_extended_names && !inst->extensions.KHR_extended_struct_name_lengths) {
		return oxr_log_error(log, XR_ERROR_FUNCTION_UNSUPPORTED,
		                     "Requires XR_KHR_extended_struct_name_lengths extension enabled");
	}

	const char *name = oxr_generated_structure_type_name(value);
	if (name != NULL) {
		// The "%.*s" precision of size - 1 cuts the name to fit the buffer instead of writing past
		// it. With a size of 64, at most 63 characters and the NUL are written.
		snprintf(buffer, (size_t)size, "%.*s", size - 1, name);
	} else {
		// A value with no generated name falls back to its decimal number, for example
		// "XR_UNKNOWN_STRUCTURE_TYPE_12345".
		snprintf(buffer, (size_t)size, "XR_UNKNOWN_STRUCTURE_TYPE_%d", (int)value);
	}
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrStructureTypeToString(XrInstance instance, XrStructureType value, char buffer[XR_MAX_STRUCTURE_NAME_SIZE])
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrStructureTypeToString");
	// false means no extension is needed, and the buffer holds the standard structure-name size.
	return structure_type_to_string(&log, instance, value, buffer, XR_MAX_STRUCTURE_NAME_SIZE, false);
}

XrResult XRAPI_CALL
oxr_xrStructureTypeToString2KHR(XrInstance instance,
                                XrStructureType value,
                                char buffer[XR_MAX_STRUCTURE_NAME_SIZE_EXTENDED_KHR])
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrStructureTypeToString2KHR");
	// true makes the call depend on the extended-name-lengths extension, and the buffer capacity
	// passed on is the extended constant.
	return structure_type_to_string(&log, instance, value, buffer, XR_MAX_STRUCTURE_NAME_SIZE_EXTENDED_KHR, true);
}

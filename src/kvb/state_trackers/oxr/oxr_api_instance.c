// Instance entry points: argument checks, then the extension list, instance
// creation and destruction, properties, event polling and the
// performance-counter conversions.
#include "oxr_api_instance.h"
#include "oxr_event.h"
#include "oxr_generated.h"
#include "oxr_instance.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_handle.h"
#include "oxr_verify.h"

#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"

#include <stdio.h>
#include <string.h>

// The OXR_IGNORE_OPENXR_VERSION option, false by default, is read through
// debug_get_bool_option_ignore_openxr_version. When it is true, oxr_xrCreateInstance accepts any
// requested API version.
DEBUG_GET_ONCE_BOOL_OPTION(ignore_openxr_version, "OXR_IGNORE_OPENXR_VERSION", false)

XrResult XRAPI_CALL
oxr_xrEnumerateInstanceExtensionProperties(const char *layerName,
                                           uint32_t propertyCapacityInput,
                                           uint32_t *propertyCountOutput,
                                           XrExtensionProperties *properties)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateInstanceExtensionProperties");

	// layerName is not examined. The count is required and is written before the capacity checks,
	// so both the size query and a too-small buffer still receive OXR_EXTENSION_COUNT.
	if (propertyCountOutput == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "propertyCountOutput");
	}
	*propertyCountOutput = OXR_EXTENSION_COUNT;
	// Capacity 0 is the size query. A capacity short by even one entry fails with
	// XR_ERROR_SIZE_INSUFFICIENT and writes nothing. E.g. with 40 extensions, capacity 39 fails
	// and capacity 50 fills the first 40 entries.
	if (propertyCapacityInput == 0) {
		return XR_SUCCESS;
	}
	if (propertyCapacityInput < OXR_EXTENSION_COUNT) {
		return oxr_log_error(&log, XR_ERROR_SIZE_INSUFFICIENT, "propertyCapacityInput");
	}
	for (uint32_t i = 0; i < OXR_EXTENSION_COUNT; i++) {
		XrExtensionProperties *p = &properties[i];
		// Each entry is zeroed and rebuilt, so any type or next the caller set is overwritten.
		// snprintf truncates a name longer than the field and always terminates it.
		memset(p, 0, sizeof(*p));
		p->type = XR_TYPE_EXTENSION_PROPERTIES;
		p->next = NULL;
		snprintf(p->extensionName, sizeof(p->extensionName), "%s", oxr_extension_table[i].name);
		p->extensionVersion = oxr_extension_table[i].version;
	}
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrCreateInstance(const XrInstanceCreateInfo *createInfo, XrInstance *out_instance)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateInstance");

	XrResult ret = oxr_verify_record(&log, createInfo, XR_TYPE_INSTANCE_CREATE_INFO, "createInfo");
	if (ret != XR_SUCCESS) {
		return ret;
	}

	// Only major and minor are compared, and patch is dropped. E.g. 1.1.42 becomes 1.1.0 and
	// passes, 1.2.0 exceeds 1.1.0 and fails, and 0.9.0 fails on major 0. The patch-free version is
	// what oxr_instance_create receives.
	XrVersion requested = createInfo->applicationInfo.apiVersion;
	uint16_t major = XR_VERSION_MAJOR(requested);
	uint16_t minor = XR_VERSION_MINOR(requested);
	XrVersion version = XR_MAKE_VERSION(major, minor, 0);
	if (!debug_get_bool_option_ignore_openxr_version() && (major == 0 || version > XR_MAKE_VERSION(1, 1, 0))) {
		return oxr_log_error(&log, XR_ERROR_API_VERSION_UNSUPPORTED,
		                     "(createInfo->applicationInfo.apiVersion) Requested OpenXR version %d.%d.%d is not in "
		                     "runtime supported OpenXR version range 1.0.0 - %d.%d.x",
		                     (int)major, (int)minor, (int)XR_VERSION_PATCH(requested), 1, 1);
	}

	struct oxr_instance_extensions extensions;
	memset(&extensions, 0, sizeof(extensions));
	// Each requested name must match a table entry exactly, compared with case-sensitive strcmp,
	// and the first unknown name aborts creation. A name listed twice just sets the same flag
	// again.
	for (uint32_t i = 0; i < createInfo->enabledExtensionCount; i++) {
		const char *name = createInfo->enabledExtensionNames[i];
		bool found = false;
		for (uint32_t e = 0; e < OXR_EXTENSION_COUNT; e++) {
			if (strcmp(name, oxr_extension_table[e].name) == 0) {
				extensions.flags[e] = true;
				found = true;
				break;
			}
		}
		if (!found) {
			return oxr_log_error(&log, XR_ERROR_EXTENSION_NOT_PRESENT,
			                     "(createInfo->enabledExtensionNames[%d]) Unrecognized extension name '%s'", (int)i,
			                     name);
		}
	}

	// Dependencies are checked once all flags are set, so an extension may be listed before the
	// one it needs.
	ret = oxr_verify_extension_dependencies(&log, &extensions);
	if (ret != XR_SUCCESS) {
		return ret;
	}

	struct oxr_instance *inst = NULL;
	ret = oxr_instance_create(&log, createInfo, version, &extensions, &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*out_instance = oxr_instance_to_openxr(inst);
	oxr_instance_set_current(inst);
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrDestroyInstance(XrInstance instance)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrDestroyInstance");
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_instance_verify(&log, instance, &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The current-instance pointer is cleared before the handle teardown begins.
	oxr_instance_set_current(NULL);
	return oxr_handle_destroy(&log, &inst->handle);
}

XrResult XRAPI_CALL
oxr_xrGetInstanceProperties(XrInstance instance, XrInstanceProperties *instanceProperties)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetInstanceProperties");
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_instance_verify(&log, instance, &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_instance_get_properties(&log, inst, instanceProperties);
}

XrResult XRAPI_CALL
oxr_xrPollEvent(XrInstance instance, XrEventDataBuffer *eventData)
{
	U_LOG_D("[Halvorn] oxr_xrPollEvent: API ENTRY");

	struct oxr_logger log;
	oxr_logger_init(&log, "xrPollEvent");
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_instance_verify(&log, instance, &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (eventData == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(eventData == NULL)");
	}

	// The result of oxr_poll_event is returned unchanged, XR_EVENT_UNAVAILABLE included. The
	// branches below only log it, and they read eventData's type only when an event was written.
	ret = oxr_poll_event(&log, inst, eventData);
	if (ret == XR_EVENT_UNAVAILABLE) {
		U_LOG_D("[Halvorn] oxr_xrPollEvent: no event available");
	} else if (ret != XR_SUCCESS) {
		U_LOG_D("[Halvorn] oxr_xrPollEvent: ERROR result=%d", (int)ret);
	} else if (eventData->type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
		U_LOG_D("[Halvorn] oxr_xrPollEvent: SESSION_STATE_CHANGED state=%d",
		        (int)((const XrEventDataSessionStateChanged *)eventData)->state);
	} else {
		U_LOG_D("[Halvorn] oxr_xrPollEvent: event type=%d", (int)eventData->type);
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrConvertTimeToWin32PerformanceCounterKHR(XrInstance instance, XrTime time, LARGE_INTEGER *performanceCounter)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrConvertTimeToWin32PerformanceCounterKHR");
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_instance_verify(&log, instance, &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Checks run in order: extension, then pointer, then value. A disabled extension is therefore
	// reported even when the arguments are also invalid.
	if (!inst->extensions.KHR_win32_convert_performance_counter_time) {
		return oxr_log_error(&log, XR_ERROR_FUNCTION_UNSUPPORTED,
		                     "Requires XR_KHR_win32_convert_performance_counter_time extension enabled");
	}
	if (performanceCounter == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(performanceCounter == NULL)");
	}
	if (time <= 0) {
		return oxr_log_error(&log, XR_ERROR_TIME_INVALID, "(time == %lli) is not a valid time.", (long long)time);
	}
	// The conversion uses the instance's timekeeping state.
	time_state_to_win32_qpc(inst->timekeeping, time, performanceCounter);
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrConvertWin32PerformanceCounterToTimeKHR(XrInstance instance,
                                              const LARGE_INTEGER *performanceCounter,
                                              XrTime *time)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrConvertWin32PerformanceCounterToTimeKHR");
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_instance_verify(&log, instance, &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (!inst->extensions.KHR_win32_convert_performance_counter_time) {
		return oxr_log_error(&log, XR_ERROR_FUNCTION_UNSUPPORTED,
		                     "Requires XR_KHR_win32_convert_performance_counter_time extension enabled");
	}
	if (performanceCounter == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(performanceCounter == NULL)");
	}
	if (time == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(time == NULL)");
	}
	// A counter of zero or below is refused with XR_ERROR_TIME_INVALID before any conversion; time
	// is written only on success.
	if (performanceCounter->QuadPart <= 0) {
		return oxr_log_error(&log, XR_ERROR_TIME_INVALID, "(time == %lli) is not a valid performance counter time.",
		                     (long long)performanceCounter->QuadPart);
	}
	*time = time_state_from_win32_qpc(inst->timekeeping, performanceCounter);
	return XR_SUCCESS;
}

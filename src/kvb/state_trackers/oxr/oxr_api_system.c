// System entry points: argument checks, then the system's queries (the
// system id, properties, view configurations and blend modes).
#include "oxr_api_system.h"
#include "oxr_instance.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_system.h"
#include "oxr_verify.h"

#include "u_logging.h"

#include <stddef.h>

// Checks the instance handle first and only then looks the system id up in it, so a bad instance
// reports its own error before any system id error. Every entry point below that takes an
// XrSystemId goes through this helper.
static XrResult
verify_system(struct oxr_logger *log, XrInstance instance, XrSystemId systemId, struct oxr_system **out_sys)
{
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_instance_verify(log, instance, &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_system_get_by_id(log, inst, systemId, out_sys);
}

// Returns the id of the instance's single system when that system supports the requested form
// factor; systemId is written only on success.
XrResult XRAPI_CALL
oxr_xrGetSystem(XrInstance instance, const XrSystemGetInfo *getInfo, XrSystemId *systemId)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetSystem");
	struct oxr_instance *inst = NULL;
	// Verifies the instance and checks that getInfo is an XR_TYPE_SYSTEM_GET_INFO record in one
	// call, which yields the instance whose system is chosen below.
	XrResult ret = oxr_verify_instance_and_record(&log, instance, getInfo, XR_TYPE_SYSTEM_GET_INFO, "getInfo",
	                                              &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (systemId == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(systemId == NULL)");
	}
	// Only head-mounted and handheld form factors pass this gate. Any other value, including one
	// OpenXR does not define, returns XR_ERROR_FORM_FACTOR_UNSUPPORTED before a system is chosen.
	if (getInfo->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY &&
	    getInfo->formFactor != XR_FORM_FACTOR_HANDHELD_DISPLAY) {
		return oxr_log_error(&log, XR_ERROR_FORM_FACTOR_UNSUPPORTED,
		                     "(getInfo->formFactor == 0x%08x) is not a valid form factor",
		                     (unsigned)getInfo->formFactor);
	}
	// The instance holds one system, so the candidate list has a single entry; oxr_system_select
	// still decides whether that entry matches the requested form factor, and it may fail.
	struct oxr_system *systems[1] = {&inst->system};
	struct oxr_system *selected = NULL;
	ret = oxr_system_select(&log, systems, 1, getInfo->formFactor, &selected);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*systemId = selected->systemId;
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrGetSystemProperties(XrInstance instance, XrSystemId systemId, XrSystemProperties *properties)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetSystemProperties");
	U_LOG_D("[Halvorn] xrGetSystemProperties: API ENTRY");
	struct oxr_system *sys = NULL;
	XrResult ret = verify_system(&log, instance, systemId, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The system is verified before the properties record, so a bad instance or system id is
	// reported ahead of a malformed properties structure.
	ret = oxr_verify_record(&log, properties, XR_TYPE_SYSTEM_PROPERTIES, "properties");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_system_get_properties(&log, sys, properties);
}

XrResult XRAPI_CALL
oxr_xrEnumerateViewConfigurations(XrInstance instance,
                                  XrSystemId systemId,
                                  uint32_t viewConfigurationTypeCapacityInput,
                                  uint32_t *viewConfigurationTypeCountOutput,
                                  XrViewConfigurationType *viewConfigurationTypes)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateViewConfigurations");
	struct oxr_system *sys = NULL;
	XrResult ret = verify_system(&log, instance, systemId, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The capacity, count and array checks of the two-call pattern are left to the system
	// function; nothing here looks at them.
	return oxr_system_enumerate_view_confs(&log, sys, viewConfigurationTypeCapacityInput,
	                                       viewConfigurationTypeCountOutput, viewConfigurationTypes);
}

XrResult XRAPI_CALL
oxr_xrGetViewConfigurationProperties(XrInstance instance,
                                     XrSystemId systemId,
                                     XrViewConfigurationType viewConfigurationType,
                                     XrViewConfigurationProperties *configurationProperties)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetViewConfigurationProperties");
	struct oxr_system *sys = NULL;
	XrResult ret = verify_system(&log, instance, systemId, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Only the record type is checked here; the view configuration type is passed on to
	// oxr_system_get_view_conf_properties unchecked.
	ret = oxr_verify_record(&log, configurationProperties, XR_TYPE_VIEW_CONFIGURATION_PROPERTIES,
	                        "configurationProperties");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_system_get_view_conf_properties(&log, sys, viewConfigurationType, configurationProperties);
}

XrResult XRAPI_CALL
oxr_xrEnumerateViewConfigurationViews(XrInstance instance,
                                      XrSystemId systemId,
                                      XrViewConfigurationType viewConfigurationType,
                                      uint32_t viewCapacityInput,
                                      uint32_t *viewCountOutput,
                                      XrViewConfigurationView *views)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateViewConfigurationViews");
	struct oxr_system *sys = NULL;
	XrResult ret = verify_system(&log, instance, systemId, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The view configuration type is not checked here; it goes to the system function together
	// with the two-call arguments.
	return oxr_system_enumerate_view_conf_views(&log, sys, viewConfigurationType, viewCapacityInput,
	                                            viewCountOutput, views);
}

XrResult XRAPI_CALL
oxr_xrEnumerateEnvironmentBlendModes(XrInstance instance,
                                     XrSystemId systemId,
                                     XrViewConfigurationType viewConfigurationType,
                                     uint32_t environmentBlendModeCapacityInput,
                                     uint32_t *environmentBlendModeCountOutput,
                                     XrEnvironmentBlendMode *environmentBlendModes)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateEnvironmentBlendModes");
	struct oxr_system *sys = NULL;
	XrResult ret = verify_system(&log, instance, systemId, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Same shape as the view enumeration: only the instance and the system id are verified before
	// the call.
	return oxr_system_enumerate_blend_modes(&log, sys, viewConfigurationType, environmentBlendModeCapacityInput,
	                                        environmentBlendModeCountOutput, environmentBlendModes);
}

// The names of Streamline's result codes (see streamline_abi.h).
#include "streamline_abi.h"

#include <iterator>

namespace glimvex_dlss::sl {

namespace {

// Indexed by the code: Streamline numbers its results 0..39 without gaps.
const char *const k_result_names[] = {
    "Result::eOk",
    "Result::eErrorIO",
    "Result::eErrorDriverOutOfDate",
    "Result::eErrorOSOutOfDate",
    "Result::eErrorOSDisabledHWS",
    "Result::eErrorDeviceNotCreated",
    "Result::eErrorNoSupportedAdapterFound",
    "Result::eErrorAdapterNotSupported",
    "Result::eErrorNoPlugins",
    "Result::eErrorVulkanAPI",
    "Result::eErrorDXGIAPI",
    "Result::eErrorD3DAPI",
    "Result::eErrorNRDAPI",
    "Result::eErrorNVAPI",
    "Result::eErrorReflexAPI",
    "Result::eErrorNGXFailed",
    "Result::eErrorJSONParsing",
    "Result::eErrorMissingProxy",
    "Result::eErrorMissingResourceState",
    "Result::eErrorInvalidIntegration",
    "Result::eErrorMissingInputParameter",
    "Result::eErrorNotInitialized",
    "Result::eErrorComputeFailed",
    "Result::eErrorInitNotCalled",
    "Result::eErrorExceptionHandler",
    "Result::eErrorInvalidParameter",
    "Result::eErrorMissingConstants",
    "Result::eErrorDuplicatedConstants",
    "Result::eErrorMissingOrInvalidAPI",
    "Result::eErrorCommonConstantsMissing",
    "Result::eErrorUnsupportedInterface",
    "Result::eErrorFeatureMissing",
    "Result::eErrorFeatureNotSupported",
    "Result::eErrorFeatureMissingHooks",
    "Result::eErrorFeatureFailedToLoad",
    "Result::eErrorFeatureWrongPriority",
    "Result::eErrorFeatureMissingDependency",
    "Result::eErrorFeatureManagerInvalidState",
    "Result::eErrorInvalidState",
    "Result::eWarnOutOfVRAM",
};
// Pins the table at forty names, so adding or dropping a line stops the build instead of quietly
// shifting every later code onto the wrong name; code 39 must stay at index 39.
static_assert(std::size(k_result_names) == 40);

} // namespace

// Returns a static string that is never freed, so callers can keep the pointer or append it to
// error texts such as "Evaluate DLSS: Result::eErrorNGXFailed".
const char *
result_name(result r)
{
	// The lower bound catches negative codes; any code from 40 up, such as 1234, gives "Unknown"
	// instead of reading past the array.
	return r >= 0 && r < (result)std::size(k_result_names) ? k_result_names[r] : "Unknown";
}

} // namespace glimvex_dlss::sl

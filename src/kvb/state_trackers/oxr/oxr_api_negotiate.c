// Loader negotiation, xrGetInstanceProcAddr and the dispatch table lookup.
#include "oxr_api_negotiate.h"
#include "oxr_api_funcs.h"
#include "oxr_dispatch.h"
#include "oxr_generated.h"
#include "oxr_handle.h"
#include "oxr_logger.h"
#include "oxr_objects.h"

#include "u_debug.h"

#include <stdio.h>
#include <string.h>

// OXR_DEBUG_NEGOTIATE is read once. When it is true, PRINT_NEGOTIATE traces each negotiation step
// to stderr.
DEBUG_GET_ONCE_BOOL_OPTION(negotiate, "OXR_DEBUG_NEGOTIATE", false)

#define PRINT_NEGOTIATE(...)                                                                                           \
	do {                                                                                                           \
		if (debug_get_bool_option_negotiate()) {                                                               \
			fprintf(stderr, __VA_ARGS__);                                                                  \
		}                                                                                                      \
	} while (false)

#define OXR_RUNTIME_INTERFACE_VERSION 1
#define OXR_RUNTIME_API_VERSION XR_MAKE_VERSION(1, 1, 63)

// Both negotiation records are 40 bytes; a loader that sends another size
// speaks another version of the interface.
_Static_assert(sizeof(XrNegotiateLoaderInfo) == 40, "loader information record");
_Static_assert(sizeof(XrNegotiateRuntimeRequest) == 40, "runtime request record");

// Exported first call from the loader. Both records must carry the expected struct type, struct
// version and size. The loader's [minInterfaceVersion, maxInterfaceVersion] range must also
// contain 1, so a loader offering 2 to 3 is rejected. On success the runtime reports interface 1,
// API version 1.1.63 and the proc-address function through which every other entry point is
// resolved.
XrResult XRAPI_CALL
xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo *loaderInfo, XrNegotiateRuntimeRequest *runtimeRequest)
{
	PRINT_NEGOTIATE("xrNegotiateLoaderRuntimeInterface\n");

	if (loaderInfo == NULL || loaderInfo->structType != XR_LOADER_INTERFACE_STRUCT_LOADER_INFO ||
	    loaderInfo->structVersion != XR_LOADER_INFO_STRUCT_VERSION ||
	    (uint64_t)loaderInfo->structSize != (uint64_t)sizeof(XrNegotiateLoaderInfo)) {
		PRINT_NEGOTIATE("\tloaderInfo bad!\n");
		return XR_ERROR_INITIALIZATION_FAILED;
	}

	if (runtimeRequest == NULL || runtimeRequest->structType != XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST ||
	    runtimeRequest->structVersion != XR_RUNTIME_INFO_STRUCT_VERSION ||
	    (uint64_t)runtimeRequest->structSize != (uint64_t)sizeof(XrNegotiateRuntimeRequest)) {
		PRINT_NEGOTIATE("\truntimeRequest bad!\n");
		return XR_ERROR_INITIALIZATION_FAILED;
	}

	if (loaderInfo->minInterfaceVersion > OXR_RUNTIME_INTERFACE_VERSION ||
	    loaderInfo->maxInterfaceVersion < OXR_RUNTIME_INTERFACE_VERSION) {
		PRINT_NEGOTIATE("\tKVB - OpenXR doesn't support requested version %d <= %d <= %d\n",
		                (int)loaderInfo->minInterfaceVersion, OXR_RUNTIME_INTERFACE_VERSION,
		                (int)loaderInfo->maxInterfaceVersion);
		return XR_ERROR_INITIALIZATION_FAILED;
	}

	// runtimeRequest is written only after every check has passed, so a rejected loader gets none
	// of its fields filled in.
	runtimeRequest->runtimeInterfaceVersion = OXR_RUNTIME_INTERFACE_VERSION;
	runtimeRequest->runtimeApiVersion = OXR_RUNTIME_API_VERSION;
	runtimeRequest->getInstanceProcAddr = oxr_xrGetInstanceProcAddr;

	PRINT_NEGOTIATE("\tall ok!\n");
	return XR_SUCCESS;
}

// Linear search of the generated dispatch table by exact name. A match is handed out only if its
// gate allows it: no gate, an extension this instance enabled, or an instance created for OpenXR
// 1.1 or later. OXR_GATE_NEVER and unknown gate values fail just like a missing name. The first
// entry with the name decides, so a later duplicate is never reached.
XrResult
oxr_dispatch_instance_proc(struct oxr_instance *inst,
                           struct oxr_logger *log,
                           const char *name,
                           PFN_xrVoidFunction *out_function)
{
	for (size_t i = 0; i < OXR_DISPATCH_ENTRY_COUNT; ++i) {
		const struct oxr_dispatch_entry *entry = &oxr_dispatch_table[i];
		if (strcmp(entry->name, name) != 0) {
			continue;
		}
		switch (entry->gate) {
		case OXR_GATE_NONE: break;
		case OXR_GATE_EXTENSION:
			if (!inst->extensions.flags[entry->extension]) {
				return XR_ERROR_FUNCTION_UNSUPPORTED;
			}
			break;
		case OXR_GATE_API_1_1:
			// An instance created for any 1.0.x version cannot resolve 1.1-gated functions.
			if (inst->openxr_version < XR_MAKE_VERSION(1, 1, 0)) {
				return XR_ERROR_FUNCTION_UNSUPPORTED;
			}
			break;
		case OXR_GATE_NEVER:
		default: return XR_ERROR_FUNCTION_UNSUPPORTED;
		}
		*out_function = entry->function;
		return XR_SUCCESS;
	}
	// No entry matched. *out_function is not touched here; the caller has already set it to NULL.
	return XR_ERROR_FUNCTION_UNSUPPORTED;
}

XrResult XRAPI_CALL
oxr_xrGetInstanceProcAddr(XrInstance instance, const char *name, PFN_xrVoidFunction *function)
{
	// A NULL out pointer or name has nothing to write to or look up.
	if (function == NULL) {
		return XR_ERROR_VALIDATION_FAILURE;
	}
	*function = NULL;

	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetInstanceProcAddr");

	if (name == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(name == NULL)");
	}

	// Without an instance, only the three functions that work before instance creation can be
	// resolved, and every other name fails.
	if (instance == XR_NULL_HANDLE) {
		if (strcmp(name, "xrCreateInstance") == 0) {
			*function = (PFN_xrVoidFunction)oxr_xrCreateInstance;
			return XR_SUCCESS;
		}
		if (strcmp(name, "xrEnumerateInstanceExtensionProperties") == 0) {
			*function = (PFN_xrVoidFunction)oxr_xrEnumerateInstanceExtensionProperties;
			return XR_SUCCESS;
		}
		if (strcmp(name, "xrEnumerateApiLayerProperties") == 0) {
			*function = (PFN_xrVoidFunction)oxr_xrEnumerateApiLayerProperties;
			return XR_SUCCESS;
		}
		return oxr_log_error(&log, XR_ERROR_FUNCTION_UNSUPPORTED, "(name = \"%s\")", name);
	}

	struct oxr_instance *inst = (struct oxr_instance *)oxr_handle_address((uint64_t)instance);
	XrResult ret = oxr_handle_verify(&log, (uint64_t)instance, OXR_XR_DEBUG_INSTANCE, "instance");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	oxr_logger_set_instance(&log, inst);
	// *function was cleared above, so every failure from the table lookup leaves the caller with
	// NULL.
	return oxr_dispatch_instance_proc(inst, &log, name, function);
}

// Reports no API layers. The count is set to 0 when a count pointer is given, and properties is
// never written, whatever the capacity.
XrResult XRAPI_CALL
oxr_xrEnumerateApiLayerProperties(uint32_t propertyCapacityInput,
                                  uint32_t *propertyCountOutput,
                                  XrApiLayerProperties *properties)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateApiLayerProperties");
	if (propertyCountOutput != NULL) {
		*propertyCountOutput = 0;
	}
	return XR_SUCCESS;
}

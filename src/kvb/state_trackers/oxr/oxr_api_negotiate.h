// Loader negotiation and dispatch (oxr_api_negotiate.c).
#pragma once

#include "oxr_platform.h"

#include <openxr/openxr_loader_negotiation.h>

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// In this header only the negotiation function carries U_EXPORT. The other two are reached through
// the pointer it hands back.
KVB_EXTERN_C_BEGIN

U_EXPORT XrResult XRAPI_CALL
xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo *loaderInfo, XrNegotiateRuntimeRequest *runtimeRequest);

// With XR_NULL_HANDLE, only the pre-instance functions resolve.
XrResult XRAPI_CALL
oxr_xrGetInstanceProcAddr(XrInstance instance, const char *name, PFN_xrVoidFunction *function);

XrResult XRAPI_CALL
oxr_xrEnumerateApiLayerProperties(uint32_t propertyCapacityInput,
                                  uint32_t *propertyCountOutput,
                                  XrApiLayerProperties *properties);

KVB_EXTERN_C_END

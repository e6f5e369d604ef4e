// Instance entry points: extensions, creation and destruction, properties,
// events and the performance-counter conversions (oxr_api_instance.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// The declarations get C linkage, so a C++ translation unit that includes this header links to the
// C definitions by their unmangled names.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrEnumerateInstanceExtensionProperties(const char *layerName,
                                           uint32_t propertyCapacityInput,
                                           uint32_t *propertyCountOutput,
                                           XrExtensionProperties *properties);

XrResult XRAPI_CALL
oxr_xrCreateInstance(const XrInstanceCreateInfo *createInfo, XrInstance *instance);

XrResult XRAPI_CALL
oxr_xrDestroyInstance(XrInstance instance);

XrResult XRAPI_CALL
oxr_xrGetInstanceProperties(XrInstance instance, XrInstanceProperties *instanceProperties);

XrResult XRAPI_CALL
oxr_xrPollEvent(XrInstance instance, XrEventDataBuffer *eventData);

// LARGE_INTEGER is a Windows type, so these two declarations compile only where the platform
// header brings in the Windows headers.
XrResult XRAPI_CALL
oxr_xrConvertWin32PerformanceCounterToTimeKHR(XrInstance instance,
                                              const LARGE_INTEGER *performanceCounter,
                                              XrTime *time);

// This converts the other way, writing the performance-counter value for an XrTime through the out
// pointer.
XrResult XRAPI_CALL
oxr_xrConvertTimeToWin32PerformanceCounterKHR(XrInstance instance, XrTime time, LARGE_INTEGER *performanceCounter);

KVB_EXTERN_C_END

// The system-properties structure of XR_PLXX_force_feedback_curl. The OpenXR
// headers we build against carry the extension only under another vendor's
// names, so the family's own names are declared here.
#pragma once

#include <openxr/openxr.h>

#include <stddef.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

#define XR_TYPE_SYSTEM_FORCE_FEEDBACK_CURL_PROPERTIES_PLXX ((XrStructureType)1000375000)

// Chained on XrSystemProperties.
typedef struct XrSystemForceFeedbackCurlPropertiesPLXX
{
	XrStructureType type;
	void *next;
	XrBool32 supportsForceFeedbackCurl;
} XrSystemForceFeedbackCurlPropertiesPLXX;

#ifdef __cplusplus
#define OXR_CURL_STATIC_ASSERT static_assert
#else
#define OXR_CURL_STATIC_ASSERT _Static_assert
#endif
OXR_CURL_STATIC_ASSERT(offsetof(XrSystemForceFeedbackCurlPropertiesPLXX, next) == 8, "layout");
OXR_CURL_STATIC_ASSERT(offsetof(XrSystemForceFeedbackCurlPropertiesPLXX, supportsForceFeedbackCurl) == 16, "layout");
OXR_CURL_STATIC_ASSERT(sizeof(XrSystemForceFeedbackCurlPropertiesPLXX) == 24, "layout");
#undef OXR_CURL_STATIC_ASSERT

KVB_EXTERN_C_END

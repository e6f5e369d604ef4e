// Session entry points (oxr_api_session.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// xrCreateSession takes an instance handle. The other four take a session handle, which each one
// verifies before acting.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrCreateSession(XrInstance instance, const XrSessionCreateInfo *createInfo, XrSession *session);

XrResult XRAPI_CALL
oxr_xrDestroySession(XrSession session);

XrResult XRAPI_CALL
oxr_xrBeginSession(XrSession session, const XrSessionBeginInfo *beginInfo);

XrResult XRAPI_CALL
oxr_xrEndSession(XrSession session);

XrResult XRAPI_CALL
oxr_xrRequestExitSession(XrSession session);

KVB_EXTERN_C_END

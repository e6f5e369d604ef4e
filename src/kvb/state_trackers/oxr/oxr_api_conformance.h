// Entry points of XR_EXT_conformance_automation (oxr_api_conformance.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrSetInputDeviceActiveEXT(XrSession session, XrPath interactionProfile, XrPath topLevelPath, XrBool32 isActive);
// Only XR_TRUE counts as true for the XrBool32 argument of either call.
XrResult XRAPI_CALL
oxr_xrSetInputDeviceStateBoolEXT(XrSession session, XrPath topLevelPath, XrPath inputSourcePath, XrBool32 state);
// The float goes unclamped into an input typed as zero to one.
XrResult XRAPI_CALL
oxr_xrSetInputDeviceStateFloatEXT(XrSession session, XrPath topLevelPath, XrPath inputSourcePath, float state);
// Vector values go into an input typed as minus one to one, also unclamped.
XrResult XRAPI_CALL
oxr_xrSetInputDeviceStateVector2fEXT(XrSession session,
                                     XrPath topLevelPath,
                                     XrPath inputSourcePath,
                                     XrVector2f state);
// space must be a non-null handle, and pose is recorded as given.
XrResult XRAPI_CALL
oxr_xrSetInputDeviceLocationEXT(
    XrSession session, XrPath topLevelPath, XrPath inputSourcePath, XrSpace space, XrPosef pose);

KVB_EXTERN_C_END

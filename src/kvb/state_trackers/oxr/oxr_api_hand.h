// Hand-tracking entry points (oxr_api_hand.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// A hand tracker is created from a session, and the other three calls then name it by its own
// handle. oxr_api_funcs_display.h repeats these declarations, which must stay identical.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrCreateHandTrackerEXT(XrSession session,
                           const XrHandTrackerCreateInfoEXT *createInfo,
                           XrHandTrackerEXT *handTracker);

XrResult XRAPI_CALL
oxr_xrDestroyHandTrackerEXT(XrHandTrackerEXT handTracker);

XrResult XRAPI_CALL
oxr_xrApplyForceFeedbackCurlPLXX(XrHandTrackerEXT handTracker, const XrForceFeedbackCurlApplyLocationsMNDX *locations);

XrResult XRAPI_CALL
oxr_xrLocateHandJointsEXT(XrHandTrackerEXT handTracker,
                          const XrHandJointsLocateInfoEXT *locateInfo,
                          XrHandJointLocationsEXT *locations);

KVB_EXTERN_C_END

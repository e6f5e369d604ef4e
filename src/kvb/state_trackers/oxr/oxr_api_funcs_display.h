// Entry points of the display controls, hand trackers and visibility masks.
#pragma once

#include <openxr/openxr.h>

#include "kvb_compiler.h"
#include "oxr_hvn_display_structs.h"

// Repeats the seven display entry points of oxr_api_display.h with identical signatures, next to
// the visibility-mask and hand-tracking ones. A signature change must be made in both headers, or
// a unit that includes both fails to compile.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrRequestDisplayModeHVN(XrSession session, XrDisplayModeHVN displayMode);

XrResult XRAPI_CALL
oxr_xrEnumerateDisplayRenderingModesHVN(XrSession session,
                                        uint32_t modeCapacityInput,
                                        uint32_t *modeCountOutput,
                                        XrDisplayRenderingModeInfoHVN *modes);

XrResult XRAPI_CALL
oxr_xrRequestDisplayRenderingModeHVN(XrSession session, uint32_t modeIndex);

XrResult XRAPI_CALL
oxr_xrRequestEyeTrackingModeHVN(XrSession session, XrEyeTrackingModeHVN mode);

XrResult XRAPI_CALL
oxr_xrEnumerateDisplayRefreshRatesFB(XrSession session,
                                     uint32_t displayRefreshRateCapacityInput,
                                     uint32_t *displayRefreshRateCountOutput,
                                     float *displayRefreshRates);

XrResult XRAPI_CALL
oxr_xrGetDisplayRefreshRateFB(XrSession session, float *displayRefreshRate);

XrResult XRAPI_CALL
oxr_xrRequestDisplayRefreshRateFB(XrSession session, float displayRefreshRate);

// Returns the mask of one view of a view configuration; the XrVisibilityMaskKHR record uses the
// OpenXR two-call form for its vertex and index arrays.
XrResult XRAPI_CALL
oxr_xrGetVisibilityMaskKHR(XrSession session,
                           XrViewConfigurationType viewConfigurationType,
                           uint32_t viewIndex,
                           XrVisibilityMaskTypeKHR visibilityMaskType,
                           XrVisibilityMaskKHR *visibilityMask);

// These four hand-tracking declarations repeat those of oxr_api_hand.h and must stay identical to
// them.
XrResult XRAPI_CALL
oxr_xrCreateHandTrackerEXT(XrSession session,
                           const XrHandTrackerCreateInfoEXT *createInfo,
                           XrHandTrackerEXT *handTracker);

XrResult XRAPI_CALL
oxr_xrDestroyHandTrackerEXT(XrHandTrackerEXT handTracker);

// Takes the MNDX curl-locations record; the definition in oxr_api_hand.c checks it against
// XR_TYPE_FORCE_FEEDBACK_CURL_APPLY_LOCATIONS_MNDX.
XrResult XRAPI_CALL
oxr_xrApplyForceFeedbackCurlPLXX(XrHandTrackerEXT handTracker, const XrForceFeedbackCurlApplyLocationsMNDX *locations);

XrResult XRAPI_CALL
oxr_xrLocateHandJointsEXT(XrHandTrackerEXT handTracker,
                          const XrHandJointsLocateInfoEXT *locateInfo,
                          XrHandJointLocationsEXT *locations);

KVB_EXTERN_C_END

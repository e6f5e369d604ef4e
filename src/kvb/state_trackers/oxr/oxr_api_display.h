// Display-control entry points (oxr_api_display.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// These seven declarations repeat, with the same signatures, those in oxr_api_funcs_display.h;
// changing one without the other breaks any translation unit that includes both headers.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrRequestDisplayModeHVN(XrSession session, XrDisplayModeHVN displayMode);

// Enumeration follows the OpenXR two-call form: a capacity of 0 asks only for the count written to
// modeCountOutput, and a second call passes an array of at least that many entries.
XrResult XRAPI_CALL
oxr_xrEnumerateDisplayRenderingModesHVN(XrSession session,
                                        uint32_t modeCapacityInput,
                                        uint32_t *modeCountOutput,
                                        XrDisplayRenderingModeInfoHVN *modes);

XrResult XRAPI_CALL
oxr_xrRequestDisplayRenderingModeHVN(XrSession session, uint32_t modeIndex);

XrResult XRAPI_CALL
oxr_xrRequestEyeTrackingModeHVN(XrSession session, XrEyeTrackingModeHVN mode);

// The refresh-rate list uses the same two-call form, with the count in
// displayRefreshRateCountOutput.
XrResult XRAPI_CALL
oxr_xrEnumerateDisplayRefreshRatesFB(XrSession session,
                                     uint32_t displayRefreshRateCapacityInput,
                                     uint32_t *displayRefreshRateCountOutput,
                                     float *displayRefreshRates);

XrResult XRAPI_CALL
oxr_xrGetDisplayRefreshRateFB(XrSession session, float *displayRefreshRate);

XrResult XRAPI_CALL
oxr_xrRequestDisplayRefreshRateFB(XrSession session, float displayRefreshRate);

KVB_EXTERN_C_END

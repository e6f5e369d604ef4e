// Space entry points (oxr_api_space.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// Everything declared from here to KVB_EXTERN_C_END is a space entry point with the XRAPI_CALL
// calling convention.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrCreateActionSpace(XrSession session, const XrActionSpaceCreateInfo *createInfo, XrSpace *space);

XrResult XRAPI_CALL
oxr_xrCreateReferenceSpace(XrSession session, const XrReferenceSpaceCreateInfo *createInfo, XrSpace *space);

XrResult XRAPI_CALL
oxr_xrDestroySpace(XrSpace space);

// This follows the OpenXR two-call pattern: a spaceCapacityInput of zero asks only for the count
// in spaceCountOutput, and a second call with that capacity fills spaces.
XrResult XRAPI_CALL
oxr_xrEnumerateReferenceSpaces(XrSession session,
                               uint32_t spaceCapacityInput,
                               uint32_t *spaceCountOutput,
                               XrReferenceSpaceType *spaces);

// bounds receives the extent for the reference space type that is named.
XrResult XRAPI_CALL
oxr_xrGetReferenceSpaceBoundsRect(XrSession session, XrReferenceSpaceType referenceSpaceType, XrExtent2Df *bounds);

XrResult XRAPI_CALL
oxr_xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time, XrSpaceLocation *location);

// This and the KHR-suffixed form below take identical arguments, so the same locate info and
// output record serve both names.
XrResult XRAPI_CALL
oxr_xrLocateSpaces(XrSession session, const XrSpacesLocateInfo *locateInfo, XrSpaceLocations *spaceLocations);

XrResult XRAPI_CALL
oxr_xrLocateSpacesKHR(XrSession session, const XrSpacesLocateInfo *locateInfo, XrSpaceLocations *spaceLocations);

KVB_EXTERN_C_END

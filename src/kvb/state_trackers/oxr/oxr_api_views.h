// Entry points of spaces and view location.
#pragma once

#include <openxr/openxr.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

struct oxr_logger;
struct oxr_session;

XrResult XRAPI_CALL
oxr_xrCreateReferenceSpace(XrSession session, const XrReferenceSpaceCreateInfo *createInfo, XrSpace *space);

XrResult XRAPI_CALL
oxr_xrDestroySpace(XrSpace space);

// Two-call idiom: a capacity of 0 returns only the number of reference space types.
XrResult XRAPI_CALL
oxr_xrEnumerateReferenceSpaces(XrSession session,
                               uint32_t spaceCapacityInput,
                               uint32_t *spaceCountOutput,
                               XrReferenceSpaceType *spaces);

XrResult XRAPI_CALL
oxr_xrGetReferenceSpaceBoundsRect(XrSession session, XrReferenceSpaceType referenceSpaceType, XrExtent2Df *bounds);

XrResult XRAPI_CALL
oxr_xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time, XrSpaceLocation *location);

// oxr_xrLocateSpaces and oxr_xrLocateSpacesKHR share one signature; they are the core and KHR
// names of the same batch locate call.
XrResult XRAPI_CALL
oxr_xrLocateSpaces(XrSession session, const XrSpacesLocateInfo *locateInfo, XrSpaceLocations *spaceLocations);

XrResult XRAPI_CALL
oxr_xrLocateSpacesKHR(XrSession session, const XrSpacesLocateInfo *locateInfo, XrSpaceLocations *spaceLocations);

// Also declared in oxr_api_view.h with the same signature; keep the two in step.
XrResult XRAPI_CALL
oxr_xrLocateViews(XrSession session,
                  const XrViewLocateInfo *viewLocateInfo,
                  XrViewState *viewState,
                  uint32_t viewCapacityInput,
                  uint32_t *viewCountOutput,
                  XrView *views);

// Hands the workspace's view rig (a display or camera rig, clamped; null
// clears it) to the system compositor.
XrResult
oxr_session_set_workspace_view_rig(struct oxr_logger *log, struct oxr_session *sess, const XrBaseInStructure *rig);

// Entry point for the internal setter above, gated on the session being the active workspace
// controller.
XrResult XRAPI_CALL
oxr_xrSetWorkspaceViewRigHVN(XrSession session, const XrBaseInStructure *rig);

KVB_EXTERN_C_END

// View entry points: view location, visibility masks and the workspace view
// rig (oxr_api_view.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// The locate-views and workspace-rig signatures are also declared in oxr_api_views.h, and the two
// declarations must stay identical because a file that includes both headers sees both of them.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrGetVisibilityMaskKHR(XrSession session,
                           XrViewConfigurationType viewConfigurationType,
                           uint32_t viewIndex,
                           XrVisibilityMaskTypeKHR visibilityMaskType,
                           XrVisibilityMaskKHR *visibilityMask);

XrResult XRAPI_CALL
oxr_xrLocateViews(XrSession session,
                  const XrViewLocateInfo *viewLocateInfo,
                  XrViewState *viewState,
                  uint32_t viewCapacityInput,
                  uint32_t *viewCountOutput,
                  XrView *views);

// Succeeds only for a session that is the active workspace controller.
XrResult XRAPI_CALL
oxr_xrSetWorkspaceViewRigHVN(XrSession session, const XrBaseInStructure *rig);

KVB_EXTERN_C_END

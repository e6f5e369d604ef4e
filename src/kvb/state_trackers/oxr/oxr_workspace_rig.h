// The view rig of the whole workspace, set by its controller.
#pragma once

#include <openxr/openxr.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;

// Hands the workspace's view rig (a display or camera rig, clamped; null
// clears it) to the system compositor.
XrResult
oxr_session_set_workspace_view_rig(struct oxr_logger *log, struct oxr_session *sess, const XrBaseInStructure *rig);

KVB_EXTERN_C_END

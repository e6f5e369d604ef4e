// Visibility masks of a session's views.
#pragma once

#include <openxr/openxr.h>

#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;
struct oxr_system;

// Answers the mask of one view from the system's cache, making it when the
// cache holds none or one of another type: the default mask of the view's
// field of view (an empty mask when the head has no such view).
XrResult
oxr_session_get_visibility_mask(struct oxr_logger *log,
                                struct oxr_session *sess,
                                XrVisibilityMaskTypeKHR visibilityMaskType,
                                uint32_t viewIndex,
                                XrVisibilityMaskKHR *visibilityMask);

// Frees the cached masks (instance destruction).
void
oxr_system_free_visibility_masks(struct oxr_system *sys);

KVB_EXTERN_C_END

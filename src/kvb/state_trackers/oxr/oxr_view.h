// View location: one pose and field of view per view, from tracked (or
// nominal) eyes through the window or panel, placed in the application's base
// space; the located-view centre that VIEW spaces follow.
#pragma once

#include <openxr/openxr.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_defines.h"
#include "oxr_logger.h"
#include "oxr_extension_structs.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;

XrResult
oxr_session_locate_views(struct oxr_logger *log,
                         struct oxr_session *sess,
                         const XrViewLocateInfo *viewLocateInfo,
                         XrViewState *viewState,
                         uint32_t viewCapacityInput,
                         uint32_t *viewCountOutput,
                         XrView *views);

// The session's views at the display time in the compositor frame, for frame
// end's frame record, leaving the located-view centre that xrLocateViews
// recorded as it was. No views (count 0) while a view rig is set, when the
// views are not located with orientation and position, or when any of them
// cannot be related to the compositor frame. Returns 0 with *out_count
// written, non-zero when locating failed.
int
oxr_session_locate_views_for_layers(struct oxr_logger *log,
                                    struct oxr_session *sess,
                                    XrTime display_time,
                                    uint32_t *out_count,
                                    kvb_layer_frame_view out_views[KVB_MAX_VIEWS]);

// Copy of the located-view centre (identity orientation).
void
oxr_session_get_view_center(struct oxr_session *sess, kvb_pose *out_pose);

// Reads the rig chained on the locate info into the session's rig: 0 none, 1
// display, 2 camera.
uint32_t
view_rig_update_from_chain(struct oxr_session *sess, const XrViewLocateInfo *viewLocateInfo);

// Writes the budget structure and queues a state-change event when the state
// moved since the last locate.
void
rear_depth_budget(struct oxr_session *sess,
                  XrRearDepthBudgetStateHVN *budget_state,
                  float budget,
                  int32_t state,
                  uint32_t count);

KVB_EXTERN_C_END

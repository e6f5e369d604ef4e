// The frame loop: the frame-sync token between xrWaitFrame and the session's
// begin and end, xrWaitFrame's pacing and xrBeginFrame.
#pragma once

#include "oxr_platform.h"

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_frame_sync;
struct oxr_session;

int
oxr_frame_sync_init(struct oxr_frame_sync *fs);
int
oxr_frame_sync_begin_session(struct oxr_frame_sync *fs);
int
oxr_frame_sync_end_session(struct oxr_frame_sync *fs);
bool
oxr_frame_sync_is_running(struct oxr_frame_sync *fs);
// Takes the frame token, blocking while the previous frame has not begun:
// 0 once taken; XR_ERROR_SESSION_NOT_RUNNING when the session ends (or is
// not running); XR_ERROR_RUNTIME_FAILURE when the token did not come back
// within the sync's wait_timeout_ms, the token then left where it was.
int
oxr_frame_sync_wait(struct oxr_frame_sync *fs);
int
oxr_frame_sync_release(struct oxr_frame_sync *fs);
void
oxr_frame_sync_fini(struct oxr_frame_sync *fs);

XrResult
oxr_session_frame_wait(struct oxr_logger *log, struct oxr_session *sess, XrFrameState *frameState);

XrResult
oxr_session_frame_begin(struct oxr_logger *log, struct oxr_session *sess);

double
oxr_session_now_ms(struct oxr_session *sess);

KVB_EXTERN_C_END

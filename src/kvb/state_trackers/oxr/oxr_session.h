// The session: creation against the runtime system, the OpenXR session state
// machine, the runtime session's events, loss, exit and destruction; the
// frame loop's waiting and beginning; the graphics bindings' compositors.
#pragma once

#include "oxr_api_funcs.h"

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "oxr_logger.h"
#include "oxr_d3d.h"
#include "oxr_session_frame.h"
#include "oxr_session_gfx.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_session;
struct oxr_system;
struct oxr_handle_base;
struct oxr_frame_sync;

/*
 *
 * Lifecycle.
 *
 */

XrResult
oxr_session_create(struct oxr_logger *log,
                   struct oxr_system *sys,
                   const XrSessionCreateInfo *createInfo,
                   struct oxr_session **out_session);

XrResult
oxr_session_create_impl(struct oxr_logger *log,
                        struct oxr_system *sys,
                        const XrSessionCreateInfo *createInfo,
                        const kvb_session_info *xsi,
                        struct oxr_session **out_session);

XrResult
oxr_session_allocate(struct oxr_logger *log, struct oxr_system *sys, int gfx_kind, struct oxr_session **out_session);

XrResult
oxr_session_begin(struct oxr_logger *log, struct oxr_session *sess, const XrSessionBeginInfo *beginInfo);

XrResult
oxr_session_end(struct oxr_logger *log, struct oxr_session *sess);

XrResult
oxr_session_request_exit(struct oxr_logger *log, struct oxr_session *sess);

// Queues the state event and stores the state; time 0 means now. The same
// state again queues nothing and warns.
void
oxr_session_change_state(struct oxr_logger *log, struct oxr_session *sess, XrSessionState state, XrTime time);

// The session's state lock (recursive). Take it around any sequence that
// reads the state or the visibility flags and changes them, so that two
// threads never queue one transition twice.
void
oxr_session_state_lock(struct oxr_session *sess);
void
oxr_session_state_unlock(struct oxr_session *sess);

// The current state, read under the state lock.
XrSessionState
oxr_session_get_state(struct oxr_session *sess);

// Turns the session's pending runtime events into OpenXR events.
XrResult
oxr_session_poll(struct oxr_logger *log, struct oxr_session *sess);

// Adds a session at the tail of its instance's session list.
void
oxr_session_list_add(struct oxr_instance *inst, struct oxr_session *sess);

// Takes a session out of its instance's session list (no-op when absent).
void
oxr_session_list_remove(struct oxr_instance *inst, struct oxr_session *sess);

// The session kind's destroy function.
XrResult
oxr_session_destroy(struct oxr_logger *log, struct oxr_handle_base *hb);

// The synchronise step of frame end: the first frame end moves the session to
// SYNCHRONIZED.
void
oxr_session_first_frame_end_step(struct oxr_logger *log, struct oxr_session *sess);

// XR_SESSION_LOSS_PENDING in that state, else XR_SUCCESS.
XrResult
oxr_session_success_result(struct oxr_session *sess);

// Turns a failed compositor call into the OpenXR result: -1 marks the session
// lost and gives XR_ERROR_INSTANCE_LOST, anything else
// XR_ERROR_RUNTIME_FAILURE, both with "Call to <name> failed".
XrResult
oxr_session_compositor_failure(struct oxr_logger *log, struct oxr_session *sess, kvb_result ret, const char *name);

bool
oxr_session_workspace_active(struct oxr_session *sess);

// The compositor's swapchain formats for xrEnumerateSwapchainFormats
// (two-call idiom); none without a compositor.
XrResult
oxr_session_enumerate_formats(struct oxr_logger *log,
                              struct oxr_session *sess,
                              uint32_t formatCapacityInput,
                              uint32_t *formatCountOutput,
                              int64_t *formats);

// The common check of a session parameter; attaches the instance to the
// logger.
XrResult
oxr_session_verify(struct oxr_logger *log, XrSession session, struct oxr_session **out_sess);

// oxr_session_verify, then XR_ERROR_SESSION_LOST for a lost session.
XrResult
oxr_session_verify_live(struct oxr_logger *log, XrSession session, struct oxr_session **out_sess);

// HVN_MODE_FLOOR (default on), read once per process: the rendering-mode
// floor of legacy sessions.
bool
oxr_mode_floor_enabled(void);

KVB_EXTERN_C_END

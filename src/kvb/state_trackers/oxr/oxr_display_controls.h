// Session-level display controls: the 2D/3D switch, the rendering-mode list
// and requests, the eye-tracking mode and the display refresh rate. Each
// request goes to whichever compositor the session uses.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;
struct kvb_device;
struct kvb_system_compositor;

// The system's head device, or NULL without a system device set.
struct kvb_device *
oxr_session_head_device(struct oxr_session *sess);

// The system compositor of the session's system (may be NULL).
struct kvb_system_compositor *
oxr_session_system_compositor(struct oxr_session *sess);

// True when the system compositor is the service's.
bool
oxr_session_on_service_compositor(struct oxr_session *sess);

// Number of rendering modes the head offers that a session can use.
uint32_t
oxr_rendering_mode_count(const struct kvb_device *head);

// Asks for rendering mode mode_index: through the service's workspace, the
// service's client compositor or, in-process, the head device; denies modes
// the session's view configuration cannot fill.
XrResult
oxr_session_request_rendering_mode(struct oxr_logger *log, struct oxr_session *sess, uint32_t mode_index);

// Asks the session's compositor path to switch the display to 3D or 2D; when
// the path says it switched, the session's view of the display follows.
XrResult
oxr_session_request_display_mode(struct oxr_logger *log, struct oxr_session *sess, bool enable_3d);

// Sends a rendering-mode index to the service; only for a session on the
// service's client compositor, does nothing otherwise.
void
oxr_session_send_rendering_mode(struct oxr_session *sess, uint32_t mode_index);

// True when this session may change the rendering mode itself: the head does
// not pin its mode and the system compositor is not the service's. The out
// flags (either may be null) tell which of the two held.
bool
oxr_session_mode_free(struct oxr_session *sess, struct kvb_device *head, bool *out_pinned, bool *out_service);

// Hands the eye-tracking mode to the session's compositor path.
void
oxr_session_forward_eye_tracking_mode(struct oxr_session *sess, uint32_t mode);

XrResult
oxr_session_get_display_refresh_rate(struct oxr_logger *log, struct oxr_session *sess, float *out_rate_hz);

// rate_x100 is the rate times 100, truncated.
XrResult
oxr_session_request_display_refresh_rate(struct oxr_logger *log,
                                         struct oxr_session *sess,
                                         float rate_hz,
                                         int32_t rate_x100);

// Rates match when their values times 100, truncated, are equal (59.999 and
// 59.99 both give 5999).
int32_t
oxr_refresh_rate_x100(float rate_hz);

KVB_EXTERN_C_END

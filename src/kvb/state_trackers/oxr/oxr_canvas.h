// The surface a session's views are sized for: the application window's
// metrics, the panel's size as the session's compositor path reports it, and
// the canvas (the window when its size is known, else the panel).
#pragma once

#include <stdbool.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;

// The application window's metrics from the session's compositor path; false
// without a compositor or when the path has no answer. A valid answer is also
// kept in the session's cache with its time.
bool
oxr_session_get_window_metrics(struct oxr_session *sess, kvb_dp_window_metrics *out_metrics);

// The cached metrics when valid and younger than 50 ms, else asked afresh.
bool
oxr_session_get_window_metrics_cached(struct oxr_session *sess, kvb_dp_window_metrics *out_metrics);

// The panel's size in metres: the D3D11 or D3D12 native compositor's answer,
// the Vulkan native compositor's when positive, else the system compositor's
// display size when both values are positive. False (and 0 x 0) when none is
// known.
bool
oxr_session_get_display_size(struct oxr_session *sess, float *out_width_m, float *out_height_m);

// The canvas in metres: the window's size when the metrics are valid with a
// positive size, else the panel's size. False (and 0 x 0) when neither is
// known.
bool
oxr_session_get_canvas_size(struct oxr_session *sess, float *out_width_m, float *out_height_m);

// width / height, 0 when the height is not above 0.
float
oxr_canvas_aspect(float width_m, float height_m);

KVB_EXTERN_C_END

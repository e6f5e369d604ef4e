// The D3D11 PQ weaver of one display processor, and two static queries of
// the legacy SDK that the readiness code uses to learn the panel's geometry.
// The weaver is the C interface's or, with the legacy interface chosen, the
// SDK's ParallumeDirectX weaver with its switchable lens hint.
//
// The weaver can come up in the background: the record is handed out at once
// in the creating state, the display processor blits flat meanwhile, and
// display-mode wishes and window re-binds made until then are recorded and
// applied when the weaver exists. Creation retries every 5 s without limit.
// When the maker's backend restarts, the weaver is rebuilt in place on a
// worker thread; render-thread calls that are in flight are waited for (and
// the lens worker is stopped) before anything is torn down.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Physical size and nominal viewer position of the panel (metres).
struct kelvrapq_display_dimensions
{
	float width_m;
	float height_m;
	float nominal_x_m;
	float nominal_y_m;
	float nominal_z_m;
};

// The recommended view size per eye, and when asked the refresh rate (Hz)
// and panel size (pixels), through a short-lived legacy context. Declines at
// once while the maker's service has not identified the panel; otherwise
// waits at most budget_s (capped to the readiness deadline).
bool
kelvrapq_query_recommended_view_dimensions(double budget_s,
                                           uint32_t *out_view_width,
                                           uint32_t *out_view_height,
                                           float *out_refresh_hz,
                                           int32_t *out_panel_width,
                                           int32_t *out_panel_height);

// Physical size and nominal viewer position; the first success is cached for
// the process and later calls do not touch the SDK.
bool
kelvrapq_static_get_display_dimensions(struct kelvrapq_display_dimensions *out);

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11ShaderResourceView;
struct kelvrapq_d3d11;

// Creates the weaver now (waiting at most budget_s for the runtime and the
// display); 0, or -22 on failure.
int32_t
kelvrapq_d3d11_create(double budget_s,
                      struct ID3D11Device *device,
                      struct ID3D11DeviceContext *immediate_context,
                      void *hwnd,
                      uint32_t view_width,
                      uint32_t view_height,
                      struct kelvrapq_d3d11 **out);

// Hands out a record in the creating state at once; the weaver comes up on a
// worker thread. -22 only for a null device or context.
int32_t
kelvrapq_d3d11_create_async(double budget_s,
                            struct ID3D11Device *device,
                            struct ID3D11DeviceContext *immediate_context,
                            void *hwnd,
                            uint32_t view_width,
                            uint32_t view_height,
                            struct kelvrapq_d3d11 **out);

// Clears the caller's pointer and destroys now (or leaves it to a pending
// creation worker).
void
kelvrapq_d3d11_destroy(struct kelvrapq_d3d11 **w_ptr);

// As destroy, with the maker's teardown on a reaper thread.
void
kelvrapq_d3d11_destroy_async(struct kelvrapq_d3d11 **w_ptr);

// Per frame on the render thread; ignored until the weaver is ready.
void
kelvrapq_d3d11_set_input_texture(struct kelvrapq_d3d11 *w,
                                 struct ID3D11ShaderResourceView *view,
                                 uint32_t view_width,
                                 uint32_t view_height,
                                 uint32_t dxgi_format);
void
kelvrapq_d3d11_set_color_conversion(struct kelvrapq_d3d11 *w, bool in_flag, bool out_flag);
// Weaves into the render target the caller has bound.
void
kelvrapq_d3d11_weave(struct kelvrapq_d3d11 *w);
void
kelvrapq_d3d11_set_frame_timing(struct kelvrapq_d3d11 *w, uint64_t measured_ns, uint64_t period_ns);
void
kelvrapq_d3d11_set_forward_horizon(struct kelvrapq_d3d11 *w, uint64_t horizon_ns);

// 3D switches the lens on, 2D off; true when applied, queued or recorded.
bool
kelvrapq_d3d11_request_display_mode(struct kelvrapq_d3d11 *w, bool mode_3d);
// Display-mode requests through the lens worker (true) or on the caller.
void
kelvrapq_d3d11_set_async_lens(struct kelvrapq_d3d11 *w, bool async_lens);
// Re-binds the weaver to another window (recorded while creating).
bool
kelvrapq_d3d11_set_window(struct kelvrapq_d3d11 *w, void *hwnd);

// 0 healthy, 1 degraded (down, creating, or reconnecting). A restarted or
// dead backend arms one in-place reconnect.
int32_t
kelvrapq_d3d11_poll_backend_state(struct kelvrapq_d3d11 *w);
bool
kelvrapq_d3d11_is_ready(struct kelvrapq_d3d11 *w);
// Waits at most timeout_ms for a creating weaver; true when ready.
bool
kelvrapq_d3d11_wait_ready(struct kelvrapq_d3d11 *w, uint32_t timeout_ms);
bool
kelvrapq_d3d11_has_lens(struct kelvrapq_d3d11 *w);
// How many in-place reconnects have completed.
uint64_t
kelvrapq_d3d11_reconnects(struct kelvrapq_d3d11 *w);

// Panel size in pixels, desktop position and physical size (metres).
bool
kelvrapq_d3d11_get_display_pixels(struct kelvrapq_d3d11 *w,
                                  uint32_t *out_width_px,
                                  uint32_t *out_height_px,
                                  int32_t *out_left,
                                  int32_t *out_top,
                                  float *out_width_m,
                                  float *out_height_m);
bool
kelvrapq_d3d11_get_lens_state(struct kelvrapq_d3d11 *w, uint8_t *out_3d, uint64_t a, uint64_t b);
// Eye positions in metres (x, y, z each).
bool
kelvrapq_d3d11_get_predicted_eye_positions(struct kelvrapq_d3d11 *w, float out_left[3], float out_right[3]);

// Corrects a dragged window's position to the lens phase: origin is where
// the move started, target where the drag wants it. The outputs always hold
// an answer (the target when false). Through the C interface the runtime
// computes it; through the legacy interface a hidden probe window with its
// own legacy weaver replays the move, on the thread that made the probe only.
bool
kelvrapq_d3d11_snap_window_rect(struct kelvrapq_d3d11 *w,
                                int32_t origin_x,
                                int32_t origin_y,
                                int32_t target_x,
                                int32_t target_y,
                                int32_t *out_x,
                                int32_t *out_y);
// Makes the legacy probe on first use; a failure is not retried until the
// weaver reconnects.
bool
kelvrapq_d3d11_snap_probe_ensure(struct kelvrapq_d3d11 *w);

// Plug-in shutdown: creation workers still retrying give up at their next
// check.
void
kelvrapq_d3d11_shutdown(void);

KVB_EXTERN_C_END

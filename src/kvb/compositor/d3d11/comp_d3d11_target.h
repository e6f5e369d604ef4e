// The D3D11 presentation target: the DXGI flip-model swap chain that shows the
// woven image in a window (or, for a see-through window, a composition swap
// chain hosted by DirectComposition), presented with late-weave pacing. Each
// target owns its frame-latency waitable and its composition mode; the rest
// of the pacing state (governor, latency harness, present watchdog) is kept
// once per process and shared by every target.
//
// Threads: the owner calls present, weave mark, weave begin, admit and pace
// under its own lock, from the application thread or its repaint thread.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;
struct IDXGIFactory2;
struct comp_d3d11_target;

// A swap chain of width x height on hwnd, drawn by device; transparent asks
// for the composition path (unless HVN_PRESENT_OPAQUE). The device, context
// and factory are not referenced: the creator keeps them alive. owner may be
// null. KVB_ERROR_D3D with nothing created on failure.
kvb_result
comp_d3d11_target_create(void *owner,
                         void *hwnd,
                         struct ID3D11Device *device,
                         struct ID3D11DeviceContext *context,
                         struct IDXGIFactory2 *factory,
                         uint32_t width,
                         uint32_t height,
                         bool transparent,
                         struct comp_d3d11_target **out_target);

// Releases everything and clears *target_ptr; null is fine.
void
comp_d3d11_target_destroy(struct comp_d3d11_target **target_ptr);

// Binds the back buffer with a full viewport and clears it to opaque black.
kvb_result
comp_d3d11_target_bind_and_clear(struct comp_d3d11_target *t, int *out_unused);

// Binds the back buffer with a full viewport (depth 0..1), no clear.
void
comp_d3d11_target_bind(struct comp_d3d11_target *t);

// The back-buffer texture (not referenced); null for a null target.
struct ID3D11Texture2D *
comp_d3d11_target_get_rtv(struct comp_d3d11_target *t);

void
comp_d3d11_target_get_size(struct comp_d3d11_target *t, uint32_t *out_width, uint32_t *out_height);

// Presents with sync interval sync; a sync above 0 drops the frame after
// 50 ms of DXGI_ERROR_WAS_STILL_DRAWING. KVB_ERROR_D3D on failure.
kvb_result
comp_d3d11_target_present(struct comp_d3d11_target *t, uint32_t sync);

// Nothing for the current size; else resizes the buffers.
kvb_result
comp_d3d11_target_resize(struct comp_d3d11_target *t, uint32_t width, uint32_t height);

// After the application's weave, before its present.
void
comp_d3d11_target_weave_mark(struct comp_d3d11_target *t, uint64_t predicted_display_time_ns, bool is_3d);

// At the start of a repaint weave, on the thread that will present it.
void
comp_d3d11_target_weave_begin(bool is_3d);

// Whether a repaint may be queued now (HVN_WEAVE_REPAINT_QUEUE_CAP).
bool
comp_d3d11_target_repaint_admit(struct comp_d3d11_target *t);

// Sleeps or waits so that a repaint weave lands just before a vblank.
void
comp_d3d11_target_repaint_pace(struct comp_d3d11_target *t);

// Whether the app frame partition is engaged (t is not read).
void
comp_d3d11_target_set_wait_flag(struct comp_d3d11_target *t, bool partition_active);

// fallback when period_ns is 0; else the learned period, seeded with
// period_ns while none is known.
double
comp_d3d11_target_cache_period(double fallback, uint64_t period_ns);

// The learned display period in ns, 0 when unknown.
uint64_t
comp_d3d11_target_get_frame_period_ns(struct comp_d3d11_target *t);

// The weave-to-vblank latency of the last application weave when measured
// within the last 250 ms, else 0.
uint64_t
comp_d3d11_target_get_vblank_anchor_ns(struct comp_d3d11_target *t);

// The display processor's eye-prediction horizon (0 when off or unknown).
uint64_t
comp_d3d11_target_get_dp_forward_horizon_ns(struct comp_d3d11_target *t);

// Horizon for the predicted display time of xrWaitFrame; 0 means "use the
// caller's default".
uint64_t
comp_d3d11_target_prediction_horizon_ns(void);

// Stores the performance counter as the governor's xrWaitFrame stamp.
void
comp_d3d11_target_mark_present_qpc(void);

// Repaint-trace statistics, each read and zeroed atomically: the stage-2
// peak (ns), drained waitable tokens, instant waitable returns, waitable
// timeouts, the waitable-wait peak (ns).
uint64_t
comp_d3d11_target_take_peak_a(void);
uint64_t
comp_d3d11_target_take_total(void);
uint64_t
comp_d3d11_target_take_count_a(void);
uint64_t
comp_d3d11_target_take_count_b(void);
uint64_t
comp_d3d11_target_take_peak_b(void);

// Whether the target's swap chain has a frame-latency waitable (late weave,
// where the platform gives one); false for NULL.
bool
comp_d3d11_target_has_waitable(const struct comp_d3d11_target *t);

// Presents counted by the process (every target), for tests and the trace.
uint64_t
comp_d3d11_target_present_count(void);

// Level of the present watchdog for a present that has run for age_ms:
// 0 below 500 ms, 1 from 500 ms, 2 from 5 s, 3 from 30 s and one more for
// every further 60 s.
int
comp_d3d11_target_watchdog_level(int64_t age_ms);

// Prediction horizon from the measured application latency L, the
// wait-to-mark average W and the period P (ns, 0 unknown): 0 when any is
// unknown, P when P > L + W, else min(8P, L + W).
uint64_t
comp_d3d11_target_horizon_from(uint64_t latency_ns, uint64_t wait_to_mark_ns, uint64_t period_ns);

KVB_EXTERN_C_END

// The D3D12 presentation target: a flip-model DXGI swap chain of three back
// buffers on a window (or a composition swap chain under DirectComposition
// for a see-through window), presented with late-weave pacing. When the
// window already carries somebody else's swap chain, the target presents
// into a child window of its own ("CompD3D12ChildWindow") running on a
// thread of its own.
//
// Each target keeps its own pacing state (late-weave governor, latency
// harness, repaint tokens, stale-statistics counter), so two D3D12 targets
// in one process never pace against each other's swap chain.
//
// Threads: called under the compositor's lock from the application's thread
// and the repaint thread. Every wait is bounded.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D12Device;
struct ID3D12CommandQueue;
struct ID3D12Resource;
struct IDXGIFactory4;
struct comp_d3d12_target;

// Builds the target for hwnd. KVB_SUCCESS or KVB_ERROR_D3D (everything made
// released).
kvb_result
comp_d3d12_target_create(void *hwnd,
                         struct ID3D12Device *device,
                         struct ID3D12CommandQueue *queue,
                         struct IDXGIFactory4 *factory,
                         uint32_t width,
                         uint32_t height,
                         bool transparent,
                         struct comp_d3d12_target **out_target);

// Releases everything, ends the child window, clears the pointer. Null does
// nothing.
void
comp_d3d12_target_destroy(struct comp_d3d12_target **target_ptr);

// Presents with the sync interval. KVB_SUCCESS or KVB_ERROR_D3D.
kvb_result
comp_d3d12_target_present(struct comp_d3d12_target *t, uint32_t sync_interval);

// New buffer size; KVB_SUCCESS when unchanged or resized, KVB_ERROR_D3D when
// the buffers could not be resized (the target then has no back buffers
// until the next successful resize).
kvb_result
comp_d3d12_target_resize(struct comp_d3d12_target *t, uint32_t width, uint32_t height);

// Moves the child window, if any, to (0, 0) with this size.
void
comp_d3d12_target_resize_child_window(struct comp_d3d12_target *t, uint32_t width, uint32_t height);

void
comp_d3d12_target_get_size(const struct comp_d3d12_target *t, uint32_t *out_width, uint32_t *out_height);

uint32_t
comp_d3d12_target_get_current_index(struct comp_d3d12_target *t);

// Null for a null target or an index of 3 or more.
struct ID3D12Resource *
comp_d3d12_target_get_back_buffer(struct comp_d3d12_target *t, uint32_t index);

// The CPU descriptor handle (its ptr) of back buffer index's render-target
// view.
uint64_t
comp_d3d12_target_get_rtv_handle(struct comp_d3d12_target *t, uint32_t index);

bool
comp_d3d12_target_has_child_window(const struct comp_d3d12_target *t);

// The window the swap chain presents into (the child window when there is
// one).
void *
comp_d3d12_target_get_present_hwnd(const struct comp_d3d12_target *t);

// Before an application weave: drains surplus tokens, waits (at most 100 ms)
// on the frame-latency waitable, the stage-2 wait, the governor's mark. With
// token_taken the caller already holds the waitable's token
// (comp_d3d12_target_take_present_token): nothing is waited for.
void
comp_d3d12_target_weave_mark(struct comp_d3d12_target *t,
                             uint64_t predicted_display_time_ns,
                             bool is_3d,
                             bool token_taken);

// Without waiting: true when the presentation queue has room for one more
// frame (the frame-latency waitable's token taken, surplus repaint tokens
// drained first), or the chain has no waitable.
bool
comp_d3d12_target_take_present_token(struct comp_d3d12_target *t);

// Before a repaint weave: the governor's mark and one repaint token.
void
comp_d3d12_target_repaint_mark(struct comp_d3d12_target *t, bool is_3d);

// On the repaint thread before a repaint: sleeps until the late-weave point.
void
comp_d3d12_target_repaint_pace(struct comp_d3d12_target *t);

// The last measured weave residual when measured within 250 ms, else 0.
uint64_t
comp_d3d12_target_get_weave_residual_ns(struct comp_d3d12_target *t);

uint64_t
comp_d3d12_target_get_dp_forward_horizon_ns(struct comp_d3d12_target *t);

// Seeds the display period once (only while it is still unknown); 0 is
// ignored.
void
comp_d3d12_target_cache_period(struct comp_d3d12_target *t, uint64_t period_ns);

// The stale-statistics counter: 0..7 consecutive stage-2 time-outs, -1 when
// the stage-2 wait is disabled.
int32_t
comp_d3d12_target_stale_count(const struct comp_d3d12_target *t);

KVB_EXTERN_C_END

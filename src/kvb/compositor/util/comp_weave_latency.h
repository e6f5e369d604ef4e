// Latency harness of a swap-chain presentation target: records every
// present, matches presents to the swap chain's frame statistics, measures
// the time from weave to the vblank that showed it, learns the refresh
// period and computes the forward horizon (from now to the vblank at which a
// weave done now will be shown) that the display processor uses as its
// eye-prediction horizon, corrected by a learned pipeline offset. Writes the
// weave-latency CSV and the horizon trace, offers the two waits of late
// weaving, and keeps the frame witness.
//
// One harness per presentation target kind for the process, zero-initialised;
// it runs under the lock that serialises the target's weave and present. It
// works in performance-counter ticks, as the frame statistics do. The swap
// chain is reached through comp_present_chain, so DXGI (or a test) feeds it.
#pragma once

#include "kvb_compiler.h"
#include "comp_weave_latency_governor.h"

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

KVB_EXTERN_C_BEGIN

/*
 *
 * The swap chain as the harness sees it.
 *
 */

// DXGI_FRAME_STATISTICS, the fields used.
struct comp_present_stats
{
	uint32_t present_count;
	uint32_t present_refresh_count;
	uint32_t sync_refresh_count;
	uint64_t sync_qpc_time;
};

struct comp_present_chain
{
	//! The swap chain's last present count; false when it cannot be read.
	bool (*last_present_count)(void *ctx, uint32_t *out_count);
	//! The frame statistics; false when the swap chain has none (yet).
	bool (*frame_statistics)(void *ctx, struct comp_present_stats *out_stats);
	void *ctx;
};

struct IDXGISwapChain;

// A chain over a DXGI swap chain (not referenced: the caller keeps it alive).
struct comp_present_chain
comp_present_chain_from_dxgi(struct IDXGISwapChain *swap_chain);


/*
 *
 * The harness.
 *
 */

#define COMP_WEAVE_LATENCY_HISTORY 8
#define COMP_WEAVE_LATENCY_RESIDUALS 32
#define COMP_WEAVE_LATENCY_EPOCH 1024

struct comp_weave_latency_entry
{
	uint32_t present_count;
	uint64_t weave_qpc;
	uint64_t display_time_ns;
	uint8_t is_repaint;
	uint64_t armed_horizon_ns;
	uint64_t armed_qpc;
};

// One window of the horizon trace.
struct comp_weave_latency_trace
{
	uint64_t window_start_ns;
	uint64_t last_horizon_ns;
	uint64_t min_ns;
	uint64_t max_ns;
	uint64_t sum_ns;
	uint32_t count;
	uint32_t flips;
	uint32_t joins;
	double sum_abs_err_ns;
	double sum_err_ns;
	uint32_t repaint_joins;
	double repaint_sum_abs_err_ns;
	double repaint_sum_err_ns;
	uint64_t lag_sum;
	uint32_t gap_min;
	uint32_t gap_max;
	uint64_t gap_sum;
	uint32_t gap_count;
	//! Residuals of -2..+4 periods.
	uint32_t residuals[7];
	uint32_t repaints_armed;
	//! Repaints that the target's queue cap refused; the target counts them.
	uint32_t repaints_refused;
	int32_t depth_seen;
	uint32_t depth_changes;
};

enum comp_weave_latency_switch
{
	COMP_WEAVE_LATENCY_UNREAD = 0,
	COMP_WEAVE_LATENCY_OFF = 1,
	COMP_WEAVE_LATENCY_ON = 2,
};

struct comp_weave_latency
{
	FILE *csv;
	//! 0 not decided, 1 off, 2 open.
	int32_t csv_state;
	uint64_t csv_rows;

	// The armed weave.
	uint64_t weave_qpc;
	uint64_t display_time_ns;
	uint8_t is_repaint;
	uint64_t armed_horizon_ns;
	uint64_t armed_qpc;

	struct comp_weave_latency_entry history[COMP_WEAVE_LATENCY_HISTORY];
	uint32_t history_index;
	uint32_t history_count;

	uint64_t qpc_frequency;
	uint64_t lead_app_qpc;
	uint64_t lead_repaint_qpc;

	uint64_t last_sync_qpc;
	uint64_t last_sync_refresh;
	uint64_t period_qpc;

	//! From the last joined application weave to the vblank that showed it.
	uint64_t app_latency_ns;
	uint64_t app_latency_stamp_qpc;

	uint64_t last_logged_sync_qpc;

	//! enum comp_weave_latency_switch of HVN_DP_FORWARD_HORIZON_TRACE.
	int32_t trace_state;
	struct comp_weave_latency_trace trace;

	// Forward-horizon loop.
	int32_t loop_state;
	int32_t pipeline_offset;
	int8_t residuals[COMP_WEAVE_LATENCY_RESIDUALS];
	uint32_t residual_index;
	uint32_t fresh_residuals;
	uint32_t offset_changes;
	uint64_t last_offset_line_ns;
	uint8_t clamp_logged;
	uint32_t epoch_armed;
	uint32_t epoch_resolved;
	uint64_t armed_total;
	uint64_t armed_at_last_change;
	uint8_t learning_allowed;
	uint8_t refusing;
	uint32_t bad_verdicts;
	uint32_t good_verdicts;
	uint64_t last_verdict_line_ns;

	// Present bookkeeping of a service present path: the start of the
	// current present with the caller's two values, and the latency last
	// handed to a display processor with the tick it was handed at.
	uint64_t present_begin_qpc;
	uint64_t present_value_a;
	uint32_t present_value_b;
	uint64_t handed_latency_ns;
	uint64_t handed_latency_qpc;
};

// The performance-counter frequency, cached in the harness.
uint64_t
comp_weave_latency_qpc_frequency(struct comp_weave_latency *h);

// Opens the CSV on the first call when HVN_WEAVE_LATENCY_CSV names a file
// prefix ("<prefix>.<site>.csv", appended to); whether it is open.
bool
comp_weave_latency_csv_open(struct comp_weave_latency *h, const char *site);

// Arms the weave about to be presented: its tick stamp, the predicted
// display time it was woven for (0 = none) and its kind. Call before asking
// for the forward horizon of that weave.
void
comp_weave_latency_arm(struct comp_weave_latency *h, uint64_t weave_qpc, uint64_t display_time_ns, bool is_repaint);

// Bookkeeping right after each Present returned, at now_qpc. gov may be null.
void
comp_weave_latency_on_present_at(struct comp_weave_latency *h,
                                 const char *site,
                                 const struct comp_present_chain *chain,
                                 struct comp_weave_latency_governor *gov,
                                 uint64_t now_qpc);

// As comp_weave_latency_on_present_at at the current performance counter.
void
comp_weave_latency_on_present(struct comp_weave_latency *h,
                              const char *site,
                              const struct comp_present_chain *chain,
                              struct comp_weave_latency_governor *gov);

// Nanoseconds from now_qpc to the vblank at which a weave done now will be
// shown; 0 when unknown or off. Arms the horizon for the join.
uint64_t
comp_weave_latency_dp_forward_horizon_ns_at(struct comp_weave_latency *h, uint64_t now_qpc);

uint64_t
comp_weave_latency_dp_forward_horizon_ns(struct comp_weave_latency *h);

// The target is destroyed: the loop's epoch counters, armed totals, verdict
// runs, learning and refusing flags and last verdict time restart; the
// offset, the residuals, the history and the learned periods stay.
void
comp_weave_latency_target_destroyed(struct comp_weave_latency *h);

// The latest weave-to-vblank latency (ns) when it and the tick it was stored
// at are non-zero and that tick lies at most a quarter second before now_qpc;
// else 0.
uint64_t
comp_weave_latency_recent_latency_ns_at(struct comp_weave_latency *h, uint64_t now_qpc);

uint64_t
comp_weave_latency_recent_latency_ns(struct comp_weave_latency *h);

// The start of a present at now_qpc: opens the site's CSV once, stores the
// tick with the caller's two values and, when no weave is armed yet, arms
// one at that tick so that the present's bookkeeping joins it. Returns the
// tick.
uint64_t
comp_weave_latency_mark_present_begin_at(
    struct comp_weave_latency *h, const char *site, uint64_t value_a, uint32_t value_b, uint64_t now_qpc);

uint64_t
comp_weave_latency_mark_present_begin(struct comp_weave_latency *h,
                                      const char *site,
                                      uint64_t value_a,
                                      uint32_t value_b);

// The offset cap for a period: min(55 ms / period, 4) whole periods.
int32_t
comp_weave_latency_offset_cap(uint64_t period_ns);


/*
 *
 * Waits of late weaving.
 *
 */

// Waits for the next DirectComposition compositor clock tick (timeout 2
// periods, 4..100 ms, 34 ms when the period is unknown); false when the
// platform lacks DCompositionWaitForCompositorClock.
bool
comp_weave_latency_wait_compositor_clock(uint64_t period_ns);

enum comp_present_wait_result
{
	COMP_PRESENT_WAIT_REACHED = 0,
	COMP_PRESENT_WAIT_NO_STATISTICS = 1,
	COMP_PRESENT_WAIT_TIMED_OUT = 2,
};

// Where the present-count wait reads the time and pauses; tests pass their own.
struct comp_present_wait_clock
{
	uint64_t (*now_qpc)(void *ctx);
	//! Between polls: yield the thread (short periods) or sleep 1 ms.
	void (*pause)(void *ctx, bool yield_only);
	void *ctx;
};

// Polls the frame statistics until PresentCount reaches target_count;
// timeout 3 periods clamped to 5..100 ms (50 ms when the period is unknown).
int
comp_weave_latency_wait_present_count(const struct comp_present_chain *chain,
                                      uint32_t target_count,
                                      uint64_t period_ns,
                                      uint64_t f);

int
comp_weave_latency_wait_present_count_with(const struct comp_present_chain *chain,
                                           uint32_t target_count,
                                           uint64_t period_ns,
                                           uint64_t f,
                                           const struct comp_present_wait_clock *clock);


/*
 *
 * Frame witness: presents, weaves and repaints per second of a target,
 * reported once per window when HVN_FRAME_WITNESS is set.
 *
 */

struct comp_frame_witness
{
	//! -1 not read, 0 off, 1 on; statically initialise to -1.
	int32_t state;
	int64_t window_ns;
	int64_t window_start_ns;
	uint32_t app_weaves;
	uint32_t repaints;
	uint32_t presents;
	uint32_t weaves_3d;
};

#define COMP_FRAME_WITNESS_INIT {.state = -1}

// The window of an HVN_FRAME_WITNESS value (atol): unset, empty, 0 and above
// 60 off (0); 1 is 5 s; 2..60 that many seconds.
int64_t
comp_frame_witness_parse_window_ns(const char *text);

// Whether the witness is on; reads the option on first use.
bool
comp_frame_witness_enabled(struct comp_frame_witness *w);

// The weave hooks of the target.
void
comp_frame_witness_note_weave(struct comp_frame_witness *w, bool is_repaint, bool is_3d);

// Counts a successful present at now_ns; the thread that closes a window
// takes the counters to 0 and writes the report for site.
void
comp_frame_witness_count_present(struct comp_frame_witness *w, const char *site, int64_t now_ns);

KVB_EXTERN_C_END

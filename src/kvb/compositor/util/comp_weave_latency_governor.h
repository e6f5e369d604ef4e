// Late-weave governor: moves a swap chain's maximum frame latency between 1
// and 4 from the interval of the application's frame marks. A saturated
// application earns a deeper queue; a calm one is probed back to a shallower
// one. One per presentation target kind for the process, statically
// initialised with COMP_WEAVE_LATENCY_GOVERNOR_INIT; it runs under the lock
// that serialises the target's weave and present. Times are
// performance-counter ticks (the frame statistics' unit); durations are
// converted to nanoseconds where stated.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct comp_weave_latency_governor
{
	// Configuration, -1 until read.
	int32_t max_latency;
	int32_t autobackoff;
	int32_t repaint_hold;
	int32_t slip_cap;

	//! Written by the target at the start of every repaint weave.
	uint64_t last_repaint_qpc;

	//! The frame latency currently allowed, 1..4.
	int32_t depth;
	uint8_t partition_logged;
	uint8_t repaint_hold_logged;

	//! Application mark interval, weight 0.1 for the new sample.
	uint64_t last_mark_qpc;
	double interval_ema_ns;

	//! The target's xrWaitFrame stamp and the time from it to the next mark.
	uint64_t wait_stamp_qpc;
	double wait_to_mark_ema_ns;

	//! Display refresh period, learned from frame statistics or seeded.
	double period_ns;
	uint64_t last_sync_qpc;
	uint32_t last_sync_refresh;

	int32_t starved_marks;
	int32_t calm_marks;
	int32_t window_marks;
	int32_t window_slips;
	int32_t quiet_windows;

	uint64_t stage2_hold_until_qpc;
	uint64_t stage2_hold_started_qpc;
	uint64_t stage2_hold_ns;

	uint64_t last_change_qpc;
	uint64_t last_return_probe_qpc;
	uint64_t probe_dwell_ns;

	uint32_t changes;
	uint32_t suppressed_lines;
	uint64_t last_change_line_qpc;
};

#define COMP_WEAVE_LATENCY_GOVERNOR_INIT                                                                               \
	{                                                                                                              \
		.max_latency = -1, .autobackoff = -1, .repaint_hold = -1, .slip_cap = -1, .depth = 1,                  \
		.stage2_hold_ns = 10000000000ull, .probe_dwell_ns = 30000000000ull,                                    \
	}

// Tick counts to nanoseconds at frequency f (0 for f = 0).
static inline uint64_t
comp_qpc_to_ns(uint64_t ticks, uint64_t f)
{
	if (f == 0) {
		return 0;
	}
	return ticks / f * 1000000000ull + ticks % f * 1000000000ull / f;
}

// Nanoseconds to ticks at frequency f.
static inline uint64_t
comp_ns_to_qpc(uint64_t ns, uint64_t f)
{
	return ns / 1000000000ull * f + ns % 1000000000ull * f / 1000000000ull;
}

// atoi of HVN_LATE_WEAVE_MAX_LATENCY: null or empty 1, <= 0 1, above 4 4.
int32_t
comp_weave_latency_parse_max_latency(const char *text);

// Reads the configuration on the first call (depth starts at the maximum);
// the maximum latency (1..4) the target gives its swap chain.
int32_t
comp_weave_latency_get_max_latency(struct comp_weave_latency_governor *gov);

// ceil(EMA / (1.3 x period)) in 1..4; 0 without period or average.
int32_t
comp_weave_latency_need_depth(const struct comp_weave_latency_governor *gov);

// One governor step per application frame mark, after its weave, at
// now_qpc with tick frequency f: +1 depth raised, -1 lowered, 0 unchanged.
int
comp_weave_latency_on_mark_at(struct comp_weave_latency_governor *gov, uint64_t now_qpc, uint64_t f);

// As comp_weave_latency_on_mark_at at the current performance counter.
int
comp_weave_latency_on_mark(struct comp_weave_latency_governor *gov, uint64_t f);

KVB_EXTERN_C_END

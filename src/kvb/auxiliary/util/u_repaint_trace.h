// Repaint trace: counters that a repaint thread fills, reported with the
// repaint gate's view of the application once every 5 s. One per repaint
// thread; the thread fills every field, this module reports and resets the
// window.
#pragma once

#include "kvb_compiler.h"
#include "u_repaint_gate.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define U_REPAINT_TRACE_WINDOW_NS (5ull * 1000 * 1000 * 1000)

struct u_repaint_trace
{
	//! 1 = on; the repaint thread sets it from HVN_WEAVE_REPAINT_TRACE.
	int32_t enabled;
	uint64_t last_tick_ns;
	uint64_t tick_interval_ema_ns;
	uint64_t fire_ns;
	uint64_t pace_ns;
	uint64_t window_start_ns;
	uint32_t ticks;
	uint32_t fires;
	uint32_t bail_armed;
	uint32_t bail_gate;
	uint32_t bail_race;
	uint32_t app_releases;
	uint32_t app_forfeits;
	uint64_t lock_max_ns;
	uint64_t wait_max_ns;
	uint64_t stage2_max_ns;
	uint32_t drained;
	uint32_t timeouts;
	uint32_t instant;
	//! 1 once the repaint thread has filled the application fields.
	uint32_t app_valid;
};

// Called on every repaint tick while the trace is on: the first call starts
// the window; once 5 s have passed, writes the trace line for site and
// resets the window's counters.
void
u_repaint_trace_report(struct u_repaint_trace *trace,
                       uint64_t now_ns,
                       const char *site,
                       struct u_repaint_gate *gate,
                       uint64_t period_ns,
                       const uint64_t *partition);

// As u_repaint_trace_report with the gate's configuration given.
void
u_repaint_trace_report_with(struct u_repaint_trace *trace,
                            const struct u_repaint_gate_config *config,
                            uint64_t now_ns,
                            const char *site,
                            struct u_repaint_gate *gate,
                            uint64_t period_ns,
                            const uint64_t *partition);

KVB_EXTERN_C_END

// Repaint gate: on every tick of a compositor's repaint thread, decides
// whether a repaint (a re-weave of the last atlas) may fire now. The modes:
// default and legacy open after a quiet threshold since the last application
// frame, or follow the known application frame partition; adaptive follows
// the application's measured cadence when it presents every 2nd vblank; fill
// follows the measured application interval. One gate per repaint thread,
// zero-initialised. Times are nanoseconds of the monotonic clock, passed in.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define U_REPAINT_GATE_RING 16

enum u_repaint_gate_mode
{
	U_REPAINT_GATE_MODE_UNREAD = 0,
	U_REPAINT_GATE_MODE_ADAPTIVE = 1,
	U_REPAINT_GATE_MODE_LEGACY = 2,
	U_REPAINT_GATE_MODE_DEFAULT = 3,
	U_REPAINT_GATE_MODE_FILL = 4,
};

struct u_repaint_gate
{
	uint64_t last_app_frame_ns;
	uint64_t last_fire_start_ns;
	uint64_t last_fire_end_ns;
	//! Averages (weight 1/8) of the application frame interval and of its
	//! absolute deviation from the average.
	uint64_t interval_ema_ns;
	uint64_t jitter_ema_ns;
	//! The last 16 application frame intervals.
	int64_t intervals[U_REPAINT_GATE_RING];
	//! Intervals recorded since the statistics (re)started; saturates at 255.
	uint32_t samples;
	//! Next slot of the ring, 0..15.
	uint8_t ring_index;
	//! Repaints since the last application frame; saturates at 255.
	uint8_t fires_since_app;
	//! enum u_repaint_gate_mode; read from HVN_WEAVE_REPAINT_GATE when 0.
	uint32_t mode;
	//! One-shot flag of the engagement line.
	uint8_t logged;
};

// Switches the gate shares with the partition, read once per process.
struct u_repaint_gate_config
{
	//! The application frame divisor (u_app_partition_get_divisor).
	uint32_t divisor;
	//! Quiet threshold of the legacy gate in periods (1.0..4.0).
	double quiet_periods;
};

// "legacy" 2, "adaptive" 1, "fill" 4; unset (null) and any other text 3.
uint32_t
u_repaint_gate_parse_mode(const char *text);

// strtod of text when it lies in 1.0..4.0, else 1.2.
double
u_repaint_gate_parse_quiet_periods(const char *text);

// The divisor and HVN_WEAVE_REPAINT_QUIET_PERIODS, read at first use (the
// quiet threshold is logged then).
struct u_repaint_gate_config
u_repaint_gate_get_config(void);

// Records an application frame at now.
void
u_repaint_gate_note_app_frame(struct u_repaint_gate *gate, uint64_t now_ns);

// Records a finished repaint that started at fire_start_ns and ended at
// now_ns; returns the new fires_since_app.
uint32_t
u_repaint_gate_note_fire(struct u_repaint_gate *gate, uint64_t fire_start_ns, uint64_t now_ns);

// The application's cadence N in vblanks of period_ns, 0 when none.
uint32_t
u_repaint_gate_cadence(const struct u_repaint_gate *gate, uint64_t period_ns, uint32_t *out_votes, uint32_t *out_samples);

// True when a repaint may fire at now. partition points at the throttle's
// next_release_ns (may be null). Reads the mode on first use.
bool
u_repaint_gate_open(struct u_repaint_gate *gate, uint64_t now_ns, uint64_t period_ns, const uint64_t *partition);

// As u_repaint_gate_open with the configuration given.
bool
u_repaint_gate_open_with(struct u_repaint_gate *gate,
                         const struct u_repaint_gate_config *config,
                         uint64_t now_ns,
                         uint64_t period_ns,
                         const uint64_t *partition);

// Reads HVN_WEAVE_REPAINT_GATE into gate->mode when it is still unread and
// logs the experimental modes; returns the mode.
uint32_t
u_repaint_gate_mode(struct u_repaint_gate *gate);

// The fill branch's statistics hold: enough samples, a known period, an
// average interval between one period and 1 s, and a jitter of at most a
// quarter period.
bool
u_repaint_gate_fill_valid(const struct u_repaint_gate *gate, uint64_t period_ns);

// How many of the last min(samples, 16) intervals are at least threshold_ns.
uint32_t
u_repaint_gate_count_slips(const struct u_repaint_gate *gate, uint64_t threshold_ns);

// "canvas" (0 and any unknown value), "region" (1), "scanout" (2): the weave
// scopes that display processors declare.
const char *
u_weave_scope_string(uint32_t scope);

KVB_EXTERN_C_END

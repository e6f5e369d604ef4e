// The eye-prediction trace recorder: a diagnostic, off by default, that
// writes for one weaver what the eye predictor delivered at each weave beside
// an independent reference prediction and the tracker's own stream, as one
// CSV file, so that weave-timing variants can be scored offline.
//
// The recorder has its own C-interface instance, eye tracker and system
// monitor, so its reference reads never touch the weaver's predictor. The
// weave thread hands it one row per weave; the tracker and monitor callbacks
// add theirs on the runtime's threads; one writer thread of its own drains
// the three rings into the file. A ring that is full drops the row and counts
// it: the weave never waits for the file.
#pragma once

#include "kelvra_pq_c.h"

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// HVN_KELVRA_PQ_PREDICT_TRACE is "1", or "true" or "on" in any case (blanks
// trimmed as the interface switch is); decided once, logged once when on.
bool
kelvra_pq_predict_trace_enabled(void);

// Whether one value of HVN_KELVRA_PQ_PREDICT_TRACE turns the trace on.
bool
kelvra_pq_predict_trace_value_on(const char *value);

// What the weaver's wrapper knows at creation; null texts become "unknown".
struct kelvra_pq_trace_info
{
	const char *arm;            // "target", "legacy" (15 characters at most)
	const char *weaver_arm;     // "d3d11"
	const char *plugin_version; // 95 at most
	const char *sdk_pin;        // 63 at most
	const char *api_reason;     // 191 at most
	pq_weaver weaver;           // for its initial latency; may be null
	uint32_t display_width_px, display_height_px;
	int32_t display_left, display_top;
	float display_width_m, display_height_m;
	void *window; // the window whose monitor the header names; may be null
};

// One weave, filled by the wrapper up to swap_flag; the recorder adds the
// reference columns.
struct kelvra_pq_trace_weave
{
	uint64_t seq;
	uint64_t now_us, push_us, scanout_us;
	uint32_t pushed;
	uint64_t last_set_latency_us, target_us, horizon_us, resolved_us, read_now_us;
	double left_mm[3], right_mm[3];
	uint32_t swap_flag;
};

struct kelvra_pq_trace;

// A recorder for the weaver of instance, or null (the trace is off, an
// argument is null, or a step failed: each failure has its WARN line).
struct kelvra_pq_trace *
kelvra_pq_predict_trace_create(pq_instance instance, const struct kelvra_pq_trace_info *info);

// Weave thread only: the row with its reference prediction, or a counted
// drop when the weave ring is full.
void
kelvra_pq_predict_trace_record_weave(struct kelvra_pq_trace *t, const struct kelvra_pq_trace_weave *row);

// A weave without a row: reason 0 for want of a clock, else for want of eyes.
void
kelvra_pq_predict_trace_count_skip(struct kelvra_pq_trace *t, int reason);

// Stops the callbacks and the writer (waiting a bounded time), writes what is
// left, the header if it is still owed and the trailer, closes the file and
// clears the pointer.
void
kelvra_pq_predict_trace_destroy(struct kelvra_pq_trace **t_ptr);

// The file the recorder writes (its full path).
const char *
kelvra_pq_predict_trace_path(const struct kelvra_pq_trace *t);

// Tests only: holds the writer before its next drain while stalled (a
// stalled writer lets the rings fill).
void
kelvra_pq_predict_trace_stall_writer_for_tests(struct kelvra_pq_trace *t, bool stalled);

KVB_EXTERN_C_END

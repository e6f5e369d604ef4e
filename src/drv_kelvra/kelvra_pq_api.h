// Which of the maker's two interfaces the weavers use (the legacy class
// interface v1, or the runtime's C interface v2), decided once per process,
// and the services every C-interface weaver shares: instance creation with a
// wait, the lens, the display query, result names, and the pieces of the
// absolute weave target time (opt-in, diagnostic horizon, clock gate, "now"
// read, probe verdict, acceptance line).
#pragma once

#include "kelvra_pq_c.h"

#include <stddef.h>

KVB_EXTERN_C_BEGIN

#define KELVRA_PQ_API_V1 0
#define KELVRA_PQ_API_V2 1

// 1 for v2, 0 for v1; resolves on first use (HVN_KELVRA_PQ_API).
int
kelvra_pq_api_get(void);

// The reason of the choice; resolves on first use.
const char *
kelvra_pq_api_reason(void);

// What HVN_KELVRA_PQ_API asks for.
enum kelvra_pq_api_request
{
	KELVRA_PQ_API_REQUEST_AUTO = 0,
	KELVRA_PQ_API_REQUEST_V1 = 1,
	KELVRA_PQ_API_REQUEST_V2 = 2,
	KELVRA_PQ_API_REQUEST_UNRECOGNISED = 3,
};

// Parses the variable's value (null counts as unset): leading blanks and tabs
// skipped, at most 31 characters kept, trailing blanks, tabs, CR and LF cut.
// The trimmed text goes to trimmed (32 bytes) when it is not null.
enum kelvra_pq_api_request
kelvra_pq_api_parse(const char *value, char trimmed[32]);

// True when a C-interface instance can be created; text receives the
// runtime's version or why not.
bool
kelvra_pq_v2_runtime_available(char *text, size_t size);

// Creates an instance, retrying every 100 ms while the runtime answers -4,
// for at most budget_s seconds.
bool
kelvra_pq_v2_create_instance(double budget_s, pq_instance *out);

bool
kelvra_pq_v2_initialize(pq_instance instance);

// The lens, or null when the runtime has none.
pq_lens
kelvra_pq_v2_create_lens(pq_instance instance);

// The panel as the C interface reports it (36 bytes).
struct kelvra_pq_display_record
{
	float width_m;
	float height_m;
	uint32_t width_px;
	uint32_t height_px;
	int32_t left;
	int32_t top;
	uint32_t rec_view_width;
	uint32_t rec_view_height;
	uint8_t rec_valid;
};

// Waits up to budget_s for a ready display and fills out; unused is not read.
bool
kelvra_pq_v2_query_display(pq_instance instance, const void *unused, double budget_s,
                           struct kelvra_pq_display_record *out);

// "PQ_SUCCESS", "PQ_ERROR_RUNTIME_UNAVAILABLE", ... or "PQ_<unknown>".
const char *
kelvra_pq_v2_result_name(pq_result result);

// HVN_KELVRA_PQ_TARGET_TIME is "1", or "true"/"on" in any case (decided once).
bool
kelvra_pq_target_time_opt_in(void);

// Whether one value of HVN_KELVRA_PQ_TARGET_TIME turns the target time on.
bool
kelvra_pq_target_time_value_on(const char *value);

// HVN_KELVRA_PQ_TARGET_HORIZON_OVERRIDE_US in microseconds, 0 when unset.
uint64_t
kelvra_pq_target_horizon_override_us(void);

// Whether the runtime's clock is ours (within 250 ms of the performance
// counter): true when absolute target times may be used by the weaver of
// that arm ("VK", "D3D11", ...).
bool
kelvra_pq_v2_clock_gate(pq_instance instance, const char *arm);

// The verdict of the clock gate for one measured delta (runtime minus ours,
// microseconds), with its line; stores the delta as the last measured one.
bool
kelvra_pq_clock_gate_judge(const char *arm, uint64_t pq_us, uint64_t own_us, int64_t delta_us);

// The last delta any gate measured; false before the first.
bool
kelvra_pq_v2_clock_gate_delta(int64_t *out_delta_us);

// Per-weaver once-flags: the three probe verdicts and the mid-run clock read.
struct kelvra_pq_once_flags
{
	uint8_t probe_missing;
	uint8_t probe_feature;
	uint8_t probe_other;
	uint8_t clock_failed;
};

// The runtime's time now; a failure is logged once per flags (never without).
bool
kelvra_pq_v2_now_us(pq_instance instance, uint64_t *out_us, const char *arm, struct kelvra_pq_once_flags *once);

// True for 0 or positive; the three failure kinds are logged once per flags.
bool
kelvra_pq_v2_target_time_probe_ok(pq_result result, const char *arm, struct kelvra_pq_once_flags *once);

void
kelvra_pq_v2_log_target_accepted(const char *arm, uint64_t target_us, uint64_t horizon_asked_us,
                                 uint64_t horizon_resolved_us);

KVB_EXTERN_C_END

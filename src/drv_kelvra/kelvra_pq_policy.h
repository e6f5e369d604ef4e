// What every PQ weaver wrapper decides the same way, whatever its graphics
// API: the weave latency (or absolute target time) pushed before each weave,
// the 2D dwell of the lens, and the plug-in's on/off switches. Nothing here
// touches a device or the maker's runtime: the wrappers hand in the time and
// receive the pushes through a small sink, so the decisions are checked
// without either.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

/*
 *
 * Switches.
 *
 */

// HVN_PRESENT_OPAQUE: on for a value of 1 to 7 characters that starts with
// '1', 't' or 'T'; anything else (or unset) is off.
bool
kelvra_switch_present_opaque(const char *value);

// Switches that are on by default (HVN_KELVRA_ASYNC_WEAVER,
// HVN_KELVRA_ASYNC_ZONE_PUBLISH): off only when the value starts with '0'.
bool
kelvra_switch_default_on(const char *value);

// HVN_KELVRA_LENS_2D_DWELL_MS in milliseconds: unset or empty gives 75, a
// negative value 0.
int64_t
kelvra_lens_dwell_ms_parse(const char *value);

/*
 *
 * Weave latency and target time.
 *
 */

// Where this weave's latency came from.
enum kelvra_latency_source
{
	KELVRA_LATENCY_NONE = 0,     // nothing known yet: the weaver keeps its own
	KELVRA_LATENCY_FORWARD = 1,  // the display processor's per-weave horizon
	KELVRA_LATENCY_MEASURED = 2, // the host's measured horizon, smoothed
	KELVRA_LATENCY_INTERVAL = 3, // frames x weave interval + display term
};

// Target-time state of one weaver: decided once, never toggled.
enum kelvra_target_state
{
	KELVRA_TARGET_UNDECIDED = 0,
	KELVRA_TARGET_ENGAGED = 1,
	KELVRA_TARGET_UNAVAILABLE = 2,
};

// Where a wrapper's decisions go. Called on the display processor's thread.
struct kelvra_latency_sink
{
	void *ctx;
	// Gives the weaver a latency in microseconds (v2 pqWeaverSetLatency, v1
	// setLatency). Required.
	void (*set_latency)(void *ctx, uint64_t us);
	// Runs the opt-in, the clock gate and the probe once per weaver: true
	// engages the target time. Null where the interface has none (v1, or
	// the arm does not use it).
	bool (*target_engage)(void *ctx);
	// The runtime's clock in microseconds. Needed with target_engage.
	bool (*now_us)(void *ctx, uint64_t *out_us);
	// Sets the absolute target (runtime microseconds); negative on failure.
	int32_t (*set_target)(void *ctx, uint64_t target_us);
	// The latency the weaver resolved for the last target; may be null.
	bool (*resolved_latency)(void *ctx, uint64_t *out_us);
	// Logs the first accepted target. May be null.
	void (*log_target_accepted)(void *ctx, uint64_t target_us, uint64_t horizon_us, uint64_t resolved_us);
};

// The policy's settings and state for one weaver.
struct kelvra_latency
{
	const char *arm; // "VK", "D3D11", "D3D12"

	// Settings, read once.
	bool adaptive;
	float frames;
	uint64_t display_us;
	uint64_t min_us;
	uint64_t max_us;
	uint64_t fixed_us;
	double alpha;
	// Replaces the latency before it becomes a target horizon (D3D11 only).
	uint64_t horizon_override_us;

	// Per-weave state.
	uint64_t last_weave_ns;
	double interval_ema_ns;
	uint64_t measured_us;
	uint64_t measured_stamp_ns;
	double measured_ema_us;
	uint64_t forward_us;
	uint64_t forward_stamp_ns;
	uint8_t forward_logged;
	uint64_t last_pushed_us;

	int32_t target_state;
	uint8_t target_pushed;
	uint8_t target_accept_logged;
	uint64_t last_target_us;
	uint64_t last_horizon_us;

	// What the last weave decided (for the wrapper's own lines and tests).
	enum kelvra_latency_source last_source;
	uint64_t last_latency_us;
};

// The hard cap of a target horizon, in microseconds.
#define KELVRA_TARGET_HORIZON_CAP_US 150000ULL

// Reads the settings with the prefix ("KELVRA_D3D11_", ...) from the
// environment into a zeroed record; then a fixed latency is pushed once and
// the chosen mode is logged.
void
kelvra_latency_init(struct kelvra_latency *l,
                    const char *arm,
                    const char *env_prefix,
                    uint64_t horizon_override_us,
                    const struct kelvra_latency_sink *sink);

// The host's measured horizon and display period (ns); 0 stops the measured
// horizon at once, a period of 0 keeps the display term.
void
kelvra_latency_set_frame_timing(struct kelvra_latency *l, uint64_t measured_ns, uint64_t period_ns, uint64_t now_ns);

// The display processor's forward horizon (ns); 0 stops its use.
void
kelvra_latency_set_forward_horizon(struct kelvra_latency *l, uint64_t horizon_ns, uint64_t now_ns);

// Before the weaver draws: decides and pushes at most one latency or target.
void
kelvra_latency_before_weave(struct kelvra_latency *l, uint64_t now_ns, const struct kelvra_latency_sink *sink);

// After the weaver drew: logs the first accepted target once.
void
kelvra_latency_after_weave(struct kelvra_latency *l, const struct kelvra_latency_sink *sink);

KVB_EXTERN_C_END

// Rear depth budget state machine: how much depth behind the display plane
// (in thousandths of the view height: 0 clipped to the plane, 1000
// unrestricted) a transparent application may use, from an analysis of the
// background behind its content. Pure logic with the time passed in; the
// compositor's controller (comp_rear_budget) feeds it.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

enum u_rear_budget_policy
{
	U_REAR_BUDGET_POLICY_AUTO = 0,
	U_REAR_BUDGET_POLICY_CLIP = 1,
	U_REAR_BUDGET_POLICY_OPEN = 2,
};

enum u_rear_budget_state
{
	U_REAR_BUDGET_UNRESTRICTED_OPAQUE = 0,
	U_REAR_BUDGET_UNRESTRICTED_WORKSPACE = 1,
	U_REAR_BUDGET_OPEN = 2,
	U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND = 3,
	U_REAR_BUDGET_CLIPPED_NO_SOURCE = 4,
	U_REAR_BUDGET_FORCED = 5,
};

#define U_REAR_BUDGET_UNRESTRICTED 1000.0f

struct u_rear_budget_tuning
{
	uint32_t open_dwell_ms;
	uint32_t close_ms;
	uint32_t ramp_open_ms;
	uint32_t ramp_close_ms;
	float open_cue_max;
	//! enum u_rear_budget_policy.
	uint32_t policy;
};

// The edge analysis of one background preview.
struct u_rear_budget_analysis
{
	float edge_fraction;
	float column_fraction;
	//! 0..1: how busy the background looks.
	float cue;
	uint8_t calm;
};

struct u_rear_budget_input
{
	uint8_t transparent;
	uint8_t workspace;
	//! A usable preview arrived.
	uint8_t have_source;
	uint8_t have_analysis;
	uint32_t capture_generation;
	struct u_rear_budget_analysis analysis;
};

struct u_rear_budget_output
{
	float budget;
	uint32_t state;
	float cue;
};

struct u_rear_budget
{
	struct u_rear_budget_tuning tuning;
	uint32_t state;
	float cue;
	float ramp_start_value;
	float target;
	float budget;
	uint64_t ramp_start_ns;
	//! 0 = no ramp running.
	uint64_t ramp_duration_ns;
	uint64_t calm_since_ns;
	uint8_t calm_running;
	uint64_t busy_since_ns;
	uint8_t busy_running;
	uint32_t last_generation;
	uint8_t generation_seen;
	//! Empty means "session".
	char label[32];
};

// Where the tuning reads its options: the raw text of name, or null.
typedef const char *(*u_rear_budget_lookup)(void *ctx, const char *name, char *buf, size_t buf_size);

// The defaults: dwell 400 ms, close 100 ms, ramps 300 and 150 ms, cue
// maximum 0.85, policy auto.
void
u_rear_budget_tuning_defaults(struct u_rear_budget_tuning *tuning);

// The defaults with the HVN_REAR_BUDGET* options read through lookup, each
// accepted or refused value logged.
void
u_rear_budget_tuning_from_lookup(struct u_rear_budget_tuning *tuning, u_rear_budget_lookup lookup, void *ctx);

// As u_rear_budget_tuning_from_lookup with the process's options.
void
u_rear_budget_tuning_from_env(struct u_rear_budget_tuning *tuning);

// Starts the machine at now in state CLIPPED_NO_SOURCE with budget 0. A null
// tuning gives the defaults; a dwell of 0 becomes 400, ramps of 0 become 1
// and a cue maximum outside (0, 1] becomes 0.85. label (may be null) is cut
// to 31 characters.
void
u_rear_budget_init(struct u_rear_budget *rb, const struct u_rear_budget_tuning *tuning, const char *label, uint64_t now_ns);

// One step at now; a missing record or input gives {0, 4, 0}.
void
u_rear_budget_update(struct u_rear_budget *rb,
                     const struct u_rear_budget_input *input,
                     uint64_t now_ns,
                     struct u_rear_budget_output *out);

// "UNRESTRICTED_OPAQUE" ... "FORCED"; any other value "?".
const char *
u_rear_budget_state_name(uint32_t state);

KVB_EXTERN_C_END

// Rear depth budget state machine.
#include "u_rear_budget.h"

#include "u_debug.h"
#include "u_log_limited.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Converts the millisecond tunings to the nanosecond clock that u_rear_budget_update is given.
#define MS_NS 1000000ull

const char *
u_rear_budget_state_name(uint32_t state)
{
	switch (state) {
	case U_REAR_BUDGET_UNRESTRICTED_OPAQUE: return "UNRESTRICTED_OPAQUE";
	case U_REAR_BUDGET_UNRESTRICTED_WORKSPACE: return "UNRESTRICTED_WORKSPACE";
	case U_REAR_BUDGET_OPEN: return "OPEN";
	case U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND: return "CLIPPED_BUSY_BACKGROUND";
	case U_REAR_BUDGET_CLIPPED_NO_SOURCE: return "CLIPPED_NO_SOURCE";
	case U_REAR_BUDGET_FORCED: return "FORCED";
	default: return "?";
	}
}

void
u_rear_budget_tuning_defaults(struct u_rear_budget_tuning *tuning)
{
	tuning->open_dwell_ms = 400;
	tuning->close_ms = 100;
	tuning->ramp_open_ms = 300;
	tuning->ramp_close_ms = 150;
	tuning->open_cue_max = 0.85f;
	tuning->policy = U_REAR_BUDGET_POLICY_AUTO;
}

// Overwrites *value only when the option is present and parses to 1..60000. Text that strtol
// cannot read gives 0 and is refused like any out-of-range value, so the default or earlier value
// stays; both outcomes are logged.
static void
read_ms(u_rear_budget_lookup lookup, void *ctx, const char *name, uint32_t *value)
{
	char buf[128];
	const char *text = lookup(ctx, name, buf, sizeof(buf));
	if (text == NULL) {
		return;
	}
	long v = strtol(text, NULL, 10);
	if (v < 1 || v > 60000) {
		U_LOG_W("REAR_BUDGET: %s='%s' out of range (1..60000 ms) — ignored, keeping %u", name, text, *value);
		return;
	}
	*value = (uint32_t)v;
	U_LOG_W("REAR_BUDGET: %s armed = %u ms", name, *value);
}

void
u_rear_budget_tuning_from_lookup(struct u_rear_budget_tuning *tuning, u_rear_budget_lookup lookup, void *ctx)
{
	// Defaults come first, so every option that is absent or refused leaves its default in place.
	// An unknown policy word keeps auto, and the match is exact and case-sensitive.
	u_rear_budget_tuning_defaults(tuning);
	char buf[128];
	const char *policy = lookup(ctx, "HVN_REAR_BUDGET", buf, sizeof(buf));
	if (policy != NULL) {
		if (strcmp(policy, "clip") == 0) {
			tuning->policy = U_REAR_BUDGET_POLICY_CLIP;
			U_LOG_W("REAR_BUDGET: HVN_REAR_BUDGET armed = clip (budget pinned to 0 vH)");
		} else if (strcmp(policy, "open") == 0) {
			tuning->policy = U_REAR_BUDGET_POLICY_OPEN;
			U_LOG_W("REAR_BUDGET: HVN_REAR_BUDGET armed = open (budget pinned to unrestricted)");
		} else if (strcmp(policy, "auto") == 0) {
			U_LOG_W("REAR_BUDGET: HVN_REAR_BUDGET armed = auto (the default policy)");
		} else {
			U_LOG_W("REAR_BUDGET: HVN_REAR_BUDGET='%s' unrecognised (clip|open|auto) — using auto", policy);
		}
	}
	read_ms(lookup, ctx, "HVN_REAR_BUDGET_OPEN_DWELL_MS", &tuning->open_dwell_ms);
	read_ms(lookup, ctx, "HVN_REAR_BUDGET_CLOSE_MS", &tuning->close_ms);
	read_ms(lookup, ctx, "HVN_REAR_BUDGET_RAMP_OPEN_MS", &tuning->ramp_open_ms);
	read_ms(lookup, ctx, "HVN_REAR_BUDGET_RAMP_CLOSE_MS", &tuning->ramp_close_ms);

	const char *name = "HVN_REAR_BUDGET_OPEN_CUE_MAX";
	const char *cue = lookup(ctx, name, buf, sizeof(buf));
	if (cue != NULL) {
		// strtod gives 0 for unreadable text, which the (0, 1] test refuses, so the default 0.85
		// is kept.
		double v = strtod(cue, NULL);
		if (v > 0.0 && v <= 1.0) {
			tuning->open_cue_max = (float)v;
			U_LOG_W("REAR_BUDGET: %s armed = %.2f", name, v);
		} else {
			U_LOG_W("REAR_BUDGET: %s='%s' out of range (0,1] - ignored, keeping %.2f", name, cue,
			        (double)tuning->open_cue_max);
		}
	}
}

static const char *
env_lookup(void *ctx, const char *name, char *buf, size_t buf_size)
{
	(void)ctx;
	return u_debug_option_lookup(name, buf, buf_size, NULL);
}

void
u_rear_budget_tuning_from_env(struct u_rear_budget_tuning *tuning)
{
	u_rear_budget_tuning_from_lookup(tuning, env_lookup, NULL);
}

void
u_rear_budget_init(struct u_rear_budget *rb, const struct u_rear_budget_tuning *tuning, const char *label, uint64_t now_ns)
{
	// Zeroing leaves target, budget, cue and the ramp length at 0, so the first update starts from
	// a clipped budget with no ramp and both dwell timers stopped.
	memset(rb, 0, sizeof(*rb));
	if (tuning != NULL) {
		rb->tuning = *tuning;
	} else {
		u_rear_budget_tuning_defaults(&rb->tuning);
	}
	struct u_rear_budget_tuning *t = &rb->tuning;
	if (t->open_dwell_ms == 0) {
		t->open_dwell_ms = 400;
	}
	if (t->ramp_open_ms == 0) {
		// Ramp times of 0 are raised to 1 ms. close_ms is not clamped, and with 0 a busy
		// background clips on its first busy update.
		t->ramp_open_ms = 1;
	}
	if (t->ramp_close_ms == 0) {
		t->ramp_close_ms = 1;
	}
	if (!(t->open_cue_max > 0.0f && t->open_cue_max <= 1.0f)) {
		t->open_cue_max = 0.85f;
	}
	rb->state = U_REAR_BUDGET_CLIPPED_NO_SOURCE;
	rb->ramp_start_ns = now_ns;
	if (label != NULL) {
		snprintf(rb->label, sizeof(rb->label), "%s", label);
	}
}

// Moves from ramp_start_value to target along the ease-out 1 - u², fast at first and slow near the
// end. For example, 150 ms into a 300 ms ramp from 0 to 1000, u is 0.5 and the budget is 0.75 *
// 1000 = 750. A clock reading before the ramp start counts as no time elapsed.
static float
budget_at(const struct u_rear_budget *rb, uint64_t now_ns)
{
	if (rb->ramp_duration_ns == 0) {
		return rb->target;
	}
	uint64_t elapsed = now_ns > rb->ramp_start_ns ? now_ns - rb->ramp_start_ns : 0;
	if (elapsed >= rb->ramp_duration_ns) {
		return rb->target;
	}
	// Ease-out.
	double u = 1.0 - (double)elapsed / (double)rb->ramp_duration_ns;
	return (float)(rb->ramp_start_value + (1.0 - u * u) * (rb->target - rb->ramp_start_value));
}

static void
clear_timers(struct u_rear_budget *rb)
{
	rb->calm_running = 0;
	rb->busy_running = 0;
}

enum ramp_kind
{
	RAMP_NONE,
	RAMP_OPEN,
	RAMP_CLOSE,
};

void
u_rear_budget_update(struct u_rear_budget *rb,
                     const struct u_rear_budget_input *input,
                     uint64_t now_ns,
                     struct u_rear_budget_output *out)
{
	if (rb == NULL || input == NULL) {
		if (out != NULL) {
			out->budget = 0.0f;
			out->state = U_REAR_BUDGET_CLIPPED_NO_SOURCE;
			out->cue = 0.0f;
		}
		return;
	}
	const struct u_rear_budget_tuning *t = &rb->tuning;
	// The budget reached on the running ramp is taken before any change, so a new ramp starts
	// where the old one stands and not from its end.
	float current = budget_at(rb, now_ns);
	uint32_t old_state = rb->state;
	float old_target = rb->target;
	uint32_t state = rb->state;
	float target = rb->target;
	enum ramp_kind ramp = RAMP_NONE;

	// Precedence is a forced policy, then an opaque application, then the workspace, then the
	// background analysis. The first three set their target without a ramp, so the budget jumps at
	// once.
	if (t->policy == U_REAR_BUDGET_POLICY_CLIP) {
		state = U_REAR_BUDGET_FORCED;
		target = 0.0f;
	} else if (t->policy == U_REAR_BUDGET_POLICY_OPEN) {
		state = U_REAR_BUDGET_FORCED;
		target = U_REAR_BUDGET_UNRESTRICTED;
	} else if (!input->transparent) {
		state = U_REAR_BUDGET_UNRESTRICTED_OPAQUE;
		target = U_REAR_BUDGET_UNRESTRICTED;
		clear_timers(rb);
	} else if (input->workspace) {
		state = U_REAR_BUDGET_UNRESTRICTED_WORKSPACE;
		target = U_REAR_BUDGET_UNRESTRICTED;
		clear_timers(rb);
	} else {
		if (!rb->generation_seen || rb->last_generation != input->capture_generation) {
			rb->last_generation = input->capture_generation;
			rb->generation_seen = 1;
		}
		const struct u_rear_budget_analysis *a = &input->analysis;
		if (!input->have_source || !input->have_analysis) {
			state = U_REAR_BUDGET_CLIPPED_NO_SOURCE;
			target = 0.0f;
			clear_timers(rb);
		} else if (!a->calm) {
			rb->cue = a->cue;
			rb->calm_running = 0;
			if (!rb->busy_running) {
				rb->busy_running = 1;
				rb->busy_since_ns = now_ns;
			}
			// The background must stay busy for close_ms of consecutive busy updates (100 ms by
			// default) before clipping; until then state and target are left as they were.
			if (now_ns - rb->busy_since_ns >= (uint64_t)t->close_ms * MS_NS) {
				state = U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND;
				target = 0.0f;
				ramp = RAMP_CLOSE;
			}
		} else if (a->cue <= t->open_cue_max) {
			rb->cue = a->cue;
			rb->busy_running = 0;
			if (!rb->calm_running) {
				rb->calm_running = 1;
				rb->calm_since_ns = now_ns;
			}
			// Opening needs open_dwell_ms of uninterrupted calm with a cue within the maximum. A
			// single busy update clears calm_running and restarts the wait.
			if (now_ns - rb->calm_since_ns >= (uint64_t)t->open_dwell_ms * MS_NS) {
				state = U_REAR_BUDGET_OPEN;
				target = U_REAR_BUDGET_UNRESTRICTED;
				ramp = RAMP_OPEN;
			} else {
				// While the dwell runs the target is 0 without a ramp, and a NO_SOURCE state keeps
				// its name until the dwell ends.
				target = 0.0f;
				if (state != U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND && state != U_REAR_BUDGET_CLIPPED_NO_SOURCE) {
					state = U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND;
				}
			}
		} else {
			// A calm background whose cue exceeds open_cue_max keeps OPEN, CLIPPED_BUSY_BACKGROUND
			// or CLIPPED_NO_SOURCE as they are and stops both timers. Only the unrestricted and
			// forced states are closed here, with a ramp.
			rb->cue = a->cue;
			clear_timers(rb);
			if (state != U_REAR_BUDGET_OPEN && state != U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND &&
			    state != U_REAR_BUDGET_CLIPPED_NO_SOURCE) {
				state = U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND;
				target = 0.0f;
				ramp = RAMP_CLOSE;
			}
		}
	}

	if (target != old_target) {
		rb->target = target;
		if (ramp != RAMP_NONE) {
			uint32_t ms = ramp == RAMP_OPEN ? t->ramp_open_ms : t->ramp_close_ms;
			// Ramp time scales with the distance to cover as a fraction of the full 1000. Opening
			// from 0 takes the whole 300 ms, while closing from 500 takes 150 ms * 0.5 = 75 ms.
			// The 1 ns floor keeps the duration nonzero, since 0 means no ramp.
			double span = fabs((double)target - (double)current) / 1000.0;
			uint64_t duration = (uint64_t)((double)ms * (double)MS_NS * span);
			rb->ramp_start_value = current;
			rb->ramp_start_ns = now_ns;
			rb->ramp_duration_ns = duration < 1 ? 1 : duration;
		} else {
			rb->ramp_duration_ns = 0;
		}
	}
	rb->state = state;
	rb->budget = budget_at(rb, now_ns);
	// A finished ramp is cleared, so later calls return target directly until the target next
	// changes.
	if (rb->ramp_duration_ns != 0 && now_ns - rb->ramp_start_ns >= rb->ramp_duration_ns) {
		rb->ramp_duration_ns = 0;
	}

	// Only transitions are logged, under the record's label, or "session" when the label is empty.
	if (state != old_state) {
		U_LOG_W("REAR_BUDGET %s: state %s -> %s cue=%.2f gen=%u", rb->label[0] != '\0' ? rb->label : "session",
		        u_rear_budget_state_name(old_state), u_rear_budget_state_name(state), (double)rb->cue,
		        rb->last_generation);
	}
	if (out != NULL) {
		out->budget = rb->budget;
		out->state = rb->state;
		out->cue = rb->cue;
	}
}

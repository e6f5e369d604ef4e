/*
 * Makes the decisions every weaver wrapper shares: it parses on/off switches and the lens dwell
 * from strings and, for each weaver, chooses the latency or absolute target sent before a weave.
 * kelvra_latency_init reads the prefixed settings from the environment once. The display processor
 * then feeds measured timing and forward horizons through the two setters,
 * kelvra_latency_before_weave picks one source per weave and calls the sink, and
 * kelvra_latency_after_weave follows up the first accepted target. State lives in the caller's
 * record, apart from the once-per-arm failure log flags.
 */
#include "kelvra_pq_policy.h"

#include "kelvra_pq_api.h"

#include "u_logging.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/*
 *
 * Switches.
 *
 */

bool
kelvra_switch_present_opaque(const char *value)
{
	if (value == NULL) {
		return false;
	}
	size_t n = strlen(value);
	// "1", "true" and "TRUE" are on, "yes" is off, and an eight-character value is off whatever it
	// starts with.
	if (n < 1 || n > 7) {
		return false;
	}
	return value[0] == '1' || value[0] == 't' || value[0] == 'T';
}

bool
kelvra_switch_default_on(const char *value)
{
	// An empty string is on, since its first character is not '0'.
	return value == NULL || value[0] != '0';
}

int64_t
kelvra_lens_dwell_ms_parse(const char *value)
{
	if (value == NULL || value[0] == '\0') {
		return 75;
	}
	// A non-numeric value parses to 0, not to the default.
	long long ms = atoll(value);
	return ms < 0 ? 0 : (int64_t)ms;
}

/*
 *
 * Settings.
 *
 */

static const char *
env_of(const char *prefix, const char *name, char *buf, size_t size)
{
	snprintf(buf, size, "%s%s", prefix, name);
	return getenv(buf);
}

static bool
is_set(const char *v)
{
	return v != NULL && v[0] != '\0';
}

void
kelvra_latency_init(struct kelvra_latency *l,
                    const char *arm,
                    const char *env_prefix,
                    uint64_t horizon_override_us,
                    const struct kelvra_latency_sink *sink)
{
	memset(l, 0, sizeof(*l));
	l->arm = arm;
	l->horizon_override_us = horizon_override_us;
	l->adaptive = true;
	l->frames = 1.0f;
	l->display_us = 16667;
	l->min_us = 5000;
	l->max_us = 60000;
	l->fixed_us = 0;
	l->alpha = 0.15;

	char name[96];
	const char *v = env_of(env_prefix, "ADAPTIVE_LATENCY", name, sizeof(name));
	if (v != NULL && v[0] == '0') {
		l->adaptive = false;
	}
	v = env_of(env_prefix, "LATENCY_FRAMES", name, sizeof(name));
	if (is_set(v)) {
		l->frames = (float)atof(v);
	}
	v = env_of(env_prefix, "LATENCY_MIN_US", name, sizeof(name));
	if (is_set(v)) {
		long long x = atoll(v);
		// A negative value restores the default instead of clamping; if min ends up above max,
		// clamp_u64 lets max win.
		l->min_us = x < 0 ? 5000 : (uint64_t)x;
	}
	v = env_of(env_prefix, "LATENCY_MAX_US", name, sizeof(name));
	if (is_set(v)) {
		long long x = atoll(v);
		l->max_us = x < 0 ? 60000 : (uint64_t)x;
	}
	v = env_of(env_prefix, "LATENCY_FIXED_US", name, sizeof(name));
	if (is_set(v)) {
		long long x = atoll(v);
		l->fixed_us = x < 0 ? 0 : (uint64_t)x;
	}
	v = env_of(env_prefix, "LATENCY_EMA_ALPHA", name, sizeof(name));
	if (is_set(v)) {
		double a = atof(v);
		l->alpha = a < 0.01 ? 0.01 : (a > 1.0 ? 1.0 : a);
	}
	v = env_of(env_prefix, "PANEL_HZ", name, sizeof(name));
	if (is_set(v)) {
		double hz = atof(v);
		// 60 Hz gives 16667 us and 120 Hz gives 8333 us (8333.33 rounded); 1 Hz or less keeps
		// 16667.
		l->display_us = hz <= 1.0 ? 16667 : (uint64_t)(1000000.0 / hz + 0.5);
	}
	v = env_of(env_prefix, "LATENCY_DISPLAY_US", name, sizeof(name));
	if (is_set(v)) {
		long long x = atoll(v);
		if (x >= 0) {
			l->display_us = (uint64_t)x;
		}
	}

	// A fixed latency is pushed here once and adaptive is turned off, so before_weave never pushes
	// again.
	if (l->fixed_us != 0) {
		sink->set_latency(sink->ctx, l->fixed_us);
		l->last_pushed_us = l->fixed_us;
		l->adaptive = false;
		U_LOG_W("Kelvra %s weave latency: FIXED %llu us (adaptive disabled)", arm,
		        (unsigned long long)l->fixed_us);
	} else if (l->adaptive) {
		U_LOG_W("Kelvra %s weave latency: ADAPTIVE (horizon = %.2f x frame_interval + %llu us display, clamp "
		        "%llu..%llu us, alpha %.2f)",
		        arm, (double)l->frames, (unsigned long long)l->display_us, (unsigned long long)l->min_us,
		        (unsigned long long)l->max_us, l->alpha);
	} else if (strcmp(arm, "VK") == 0) {
		U_LOG_W("Kelvra VK weave latency: SDK default (adaptive off, no override)");
	} else {
		U_LOG_W("Kelvra %s weave latency: SDK frames-based default (adaptive off)", arm);
	}
}

/*
 *
 * Inputs from the display processor.
 *
 */

void
kelvra_latency_set_frame_timing(struct kelvra_latency *l, uint64_t measured_ns, uint64_t period_ns, uint64_t now_ns)
{
	l->measured_us = measured_ns / 1000;
	// A zero sample leaves the stamp alone; measured_us of 0 is enough to stop the measured
	// source.
	if (measured_ns != 0) {
		l->measured_stamp_ns = now_ns;
	}
	if (period_ns != 0) {
		l->display_us = period_ns / 1000;
	}
}

void
kelvra_latency_set_forward_horizon(struct kelvra_latency *l, uint64_t horizon_ns, uint64_t now_ns)
{
	l->forward_us = horizon_ns / 1000;
	if (horizon_ns != 0) {
		l->forward_stamp_ns = now_ns;
	}
}

/*
 *
 * Per weave.
 *
 */

#define INTERVAL_GAP_NS 250000000ULL
#define FORWARD_FRESH_NS 100000000ULL
#define MEASURED_FRESH_NS 250000000ULL
#define LOG_STEP_US 2000ULL
#define DEADBAND_US 250ULL

// A failing mid-run target is logged once per process and arm.
static bool g_target_failed_logged[4];

static size_t
arm_slot(const char *arm)
{
	if (strcmp(arm, "VK") == 0) {
		return 0;
	}
	if (strcmp(arm, "D3D11") == 0) {
		return 1;
	}
	if (strcmp(arm, "D3D12") == 0) {
		return 2;
	}
	return 3;
}

static uint64_t
clamp_u64(uint64_t v, uint64_t lo, uint64_t hi)
{
	// With lo above hi the maximum wins.
	v = v < lo ? lo : v;
	return v > hi ? hi : v;
}

static uint64_t
clamp_round(double h, uint64_t lo, uint64_t hi)
{
	double v = h < (double)lo ? (double)lo : h;
	v = v > (double)hi ? (double)hi : v;
	return (uint64_t)(v + 0.5);
}

static uint64_t
abs_diff(uint64_t a, uint64_t b)
{
	return a > b ? a - b : b - a;
}

void
kelvra_latency_before_weave(struct kelvra_latency *l, uint64_t now_ns, const struct kelvra_latency_sink *sink)
{
	l->last_source = KELVRA_LATENCY_NONE;
	// A fixed or non-adaptive policy leaves the latency to init or to the weaver's default.
	if (!l->adaptive || l->fixed_us != 0) {
		return;
	}

	if (l->last_weave_ns != 0 && now_ns > l->last_weave_ns && now_ns - l->last_weave_ns < INTERVAL_GAP_NS) {
		double dt = (double)(now_ns - l->last_weave_ns);
		// The first interval seeds the average; afterwards, with alpha 0.15, an average of 16.667
		// ms and a 20 ms interval give 0.85 x 16.667 + 0.15 x 20 = 17.167 ms.
		l->interval_ema_ns = l->interval_ema_ns <= 0.0 ? dt : (1.0 - l->alpha) * l->interval_ema_ns + l->alpha * dt;
	}
	l->last_weave_ns = now_ns;

	uint64_t latency = 0;
	enum kelvra_latency_source source = KELVRA_LATENCY_NONE;
	// A fresh forward horizon wins and is used as given, only clamped: no averaging, and below it
	// no deadband.
	if (l->forward_us != 0 && now_ns - l->forward_stamp_ns < FORWARD_FRESH_NS) {
		latency = clamp_u64(l->forward_us, l->min_us, l->max_us);
		source = KELVRA_LATENCY_FORWARD;
		if (!l->forward_logged) {
			l->forward_logged = 1;
			U_LOG_W("Kelvra %s weave latency: #206 FORWARD per-weave horizon engaged (%llu us this weave; raw, "
			        "no smoothing, no deadband)",
			        l->arm, (unsigned long long)latency);
		}
	} else {
		double h = 0.0;
		if (l->measured_us != 0 && now_ns - l->measured_stamp_ns < MEASURED_FRESH_NS) {
			if (l->measured_ema_us <= 0.0) {
				U_LOG_W("Kelvra %s weave latency: MEASURED horizon engaged (%llu us, display term %llu us)",
				        l->arm, (unsigned long long)l->measured_us, (unsigned long long)l->display_us);
				l->measured_ema_us = (double)l->measured_us;
			} else {
				l->measured_ema_us =
				    (1.0 - l->alpha) * l->measured_ema_us + l->alpha * (double)l->measured_us;
			}
			h = l->measured_ema_us;
			source = KELVRA_LATENCY_MEASURED;
		} else if (l->interval_ema_ns > 0.0) {
			// With frames 1, a 16.667 ms average and a 16667 us display term: 16667 + 16667 =
			// 33334 us, inside the default 5000..60000 clamp.
			h = (double)l->frames * l->interval_ema_ns / 1000.0 + (double)l->display_us;
			source = KELVRA_LATENCY_INTERVAL;
		} else {
			// No source yet: nothing is pushed, and the target decision waits for a later weave.
			return;
		}
		latency = clamp_round(h, l->min_us, l->max_us);
	}

	bool in_deadband = false;
	if (source != KELVRA_LATENCY_FORWARD) {
		uint64_t diff = abs_diff(latency, l->last_pushed_us);
		if (l->last_pushed_us == 0 || diff >= LOG_STEP_US) {
			double iv_ms = l->interval_ema_ns / 1e6;
			double fps = l->interval_ema_ns > 0.0 ? 1e9 / l->interval_ema_ns : 0.0;
			U_LOG_I("Kelvra %s adaptive latency: %llu us (%.2f ms/frame ~ %.0f fps; %.2f x iv + %llu us disp)",
			        l->arm, (unsigned long long)latency, iv_ms, fps, (double)l->frames,
			        (unsigned long long)l->display_us);
		}
		// A change under 250 us from the last pushed value skips set_latency below; the first push
		// is never skipped.
		in_deadband = l->last_pushed_us != 0 && diff < DEADBAND_US;
	}

	// Decided on the first weave that has a source; a null target_engage means unavailable for
	// good.
	if (l->target_state == KELVRA_TARGET_UNDECIDED) {
		bool engaged = sink->target_engage != NULL && sink->target_engage(sink->ctx);
		l->target_state = engaged ? KELVRA_TARGET_ENGAGED : KELVRA_TARGET_UNAVAILABLE;
		if (engaged) {
			U_LOG_W("Kelvra %s target time: ENGAGED - every weave from here sets a fresh absolute target; never "
			        "cleared, never toggled, setLatency no longer pushed",
			        l->arm);
		}
	}

	l->last_source = source;
	if (l->target_state == KELVRA_TARGET_ENGAGED) {
		uint64_t asked = l->horizon_override_us != 0 ? l->horizon_override_us : latency;
		// An asked horizon of 200000 us is capped to 150000 us.
		uint64_t horizon = asked < KELVRA_TARGET_HORIZON_CAP_US ? asked : KELVRA_TARGET_HORIZON_CAP_US;
		uint64_t now_us = 0;
		// A clock failure, or a target that would be 0, sets nothing for this weave.
		if (sink->now_us != NULL && sink->now_us(sink->ctx, &now_us) && now_us + horizon != 0) {
			int32_t r = sink->set_target(sink->ctx, now_us + horizon);
			if (r < 0) {
				size_t slot = arm_slot(l->arm);
				if (!g_target_failed_logged[slot]) {
					g_target_failed_logged[slot] = true;
					U_LOG_W("Kelvra %s target time: pqWeaverSetTargetTime failed mid-run: %s (%d)", l->arm,
					        kelvra_pq_v2_result_name((pq_result)r), r);
				}
			} else {
				l->last_target_us = now_us + horizon;
				l->last_horizon_us = horizon;
				l->target_pushed = 1;
			}
		}
		l->last_pushed_us = asked;
	} else {
		if (!in_deadband) {
			sink->set_latency(sink->ctx, latency);
		}
		l->last_pushed_us = latency;
	}
	l->last_latency_us = latency;
}

void
kelvra_latency_after_weave(struct kelvra_latency *l, const struct kelvra_latency_sink *sink)
{
	// Only a weave that set a target is followed up; resolved_latency is asked after each such
	// weave until it first succeeds, then never again.
	if (!l->target_pushed) {
		return;
	}
	l->target_pushed = 0;
	if (l->target_accept_logged || sink->resolved_latency == NULL) {
		return;
	}
	uint64_t resolved = 0;
	if (sink->resolved_latency(sink->ctx, &resolved)) {
		l->target_accept_logged = 1;
		if (sink->log_target_accepted != NULL) {
			sink->log_target_accepted(sink->ctx, l->last_target_us, l->last_horizon_us, resolved);
		}
	}
}

// Repaint gate: bookkeeping of application frames and repaints, the cadence
// vote and the per-tick decision.
#include "u_repaint_gate.h"

#include "u_app_partition.h"
#include "u_debug.h"
#include "u_log_limited.h"

#include <stdlib.h>
#include <string.h>

#define NS_PER_S 1000000000ull
// FOREVER marks a time that never happened and compares greater than any real gap.
#define FOREVER UINT64_MAX

uint32_t
u_repaint_gate_parse_mode(const char *text)
{
	if (text == NULL) {
		return U_REPAINT_GATE_MODE_DEFAULT;
	}
	if (strcmp(text, "legacy") == 0) {
		return U_REPAINT_GATE_MODE_LEGACY;
	}
	if (strcmp(text, "adaptive") == 0) {
		return U_REPAINT_GATE_MODE_ADAPTIVE;
	}
	if (strcmp(text, "fill") == 0) {
		return U_REPAINT_GATE_MODE_FILL;
	}
	return U_REPAINT_GATE_MODE_DEFAULT;
}

double
u_repaint_gate_parse_quiet_periods(const char *text)
{
	// strtod must consume at least one character. Trailing text after a number is ignored, so
	// "1.5x" gives 1.5, and the negated range test also sends a NaN to 1.2.
	if (text == NULL) {
		return 1.2;
	}
	char *end = NULL;
	double v = strtod(text, &end);
	if (end == text || !(v >= 1.0 && v <= 4.0)) {
		return 1.2;
	}
	return v;
}

DEBUG_GET_ONCE_OPTION(repaint_gate, "HVN_WEAVE_REPAINT_GATE", NULL)
DEBUG_GET_ONCE_OPTION(repaint_quiet_periods, "HVN_WEAVE_REPAINT_QUIET_PERIODS", NULL)

struct u_repaint_gate_config
u_repaint_gate_get_config(void)
{
	// state moves from 0 (unread) to 1 (one thread storing) to 2 (stored). Once it reads 2, a call
	// returns kept without parsing.
	static int32_t state;
	static double kept;
	double quiet;
	if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) == 2) {
		quiet = kept;
	} else {
		// A caller that finds state below 2 parses the option itself and uses its own result. Only
		// the winner of the exchange from 0 stores it, publishes 2 with release order and logs, so
		// the threshold line appears once per process.
		quiet = u_repaint_gate_parse_quiet_periods(debug_get_option_repaint_quiet_periods());
		int32_t expected = 0;
		if (__atomic_compare_exchange_n(&state, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
			kept = quiet;
			__atomic_store_n(&state, 2, __ATOMIC_RELEASE);
			if (u_log_warn_enabled()) {
				U_LOG(U_LOGGING_WARN,
				      "#1257 legacy fill gate: quiet threshold %.2f periods "
				      "(HVN_WEAVE_REPAINT_QUIET_PERIODS; 2.0 = historical)\n",
				      quiet);
			}
		}
	}
	struct u_repaint_gate_config c = {
	    .divisor = u_app_partition_get_divisor(),
	    .quiet_periods = quiet,
	};
	return c;
}

uint32_t
u_repaint_gate_mode(struct u_repaint_gate *gate)
{
	// The mode is cached in the gate, so each gate reads the option once and logs its warning on
	// its own first read.
	if (gate->mode != U_REPAINT_GATE_MODE_UNREAD) {
		return gate->mode;
	}
	gate->mode = u_repaint_gate_parse_mode(debug_get_option_repaint_gate());
	if (gate->mode == U_REPAINT_GATE_MODE_ADAPTIVE && u_log_warn_enabled()) {
		U_LOG(U_LOGGING_WARN,
		      "#1257: HVN_WEAVE_REPAINT_GATE=adaptive — EXPERIMENTAL N=2 window; its intermittent engagement "
		      "failed the hz30 visual check (oscillating panel cadence reads as judder), default is legacy");
	} else if (gate->mode == U_REPAINT_GATE_MODE_FILL && u_log_warn_enabled()) {
		U_LOG(U_LOGGING_WARN,
		      "#1257: repaint gate FILL — OPT-IN AND MEASURED HARMFUL on the in-process Android tier. Repaints "
		      "and app frames are SERIALISED on one thread there (#1196 single weave ownership: the repaint "
		      "thread is also the app's weave server), so a budget above 1 starves the hand-off: measured app "
		      "frame delivery stopping ~10 s in, xrBeginFrame returning XR_FRAME_DISCARDED at ~12k/s, and a "
		      "panel that looks SMOOTHER only because it is re-weaving a frozen frame. Use only where repaints "
		      "have their own weave thread");
	}
	return gate->mode;
}

void
u_repaint_gate_note_app_frame(struct u_repaint_gate *gate, uint64_t now_ns)
{
	uint64_t previous = gate->last_app_frame_ns;
	if (previous != 0 && previous < now_ns) {
		uint64_t d = now_ns - previous;
		if (d > NS_PER_S) {
			// A stall: the statistics restart, the ring keeps its
			// contents but none of them counts until refilled.
			gate->interval_ema_ns = 0;
			gate->jitter_ema_ns = 0;
			gate->samples = 0;
			gate->ring_index = 0;
		} else {
			gate->intervals[gate->ring_index] = (int64_t)d;
			gate->ring_index = (uint8_t)((gate->ring_index + 1) % U_REPAINT_GATE_RING);
			if (gate->samples < 255) {
				gate->samples++;
			}
			// The first interval seeds the average. After that, integer updates move the average
			// and the jitter 1/8 of the way toward the new value, truncating toward zero. For
			// example, an average of 33.3 ms and a 16.7 ms interval give 33.3 - 16.6 / 8 = 31.2
			// ms.
			if (gate->samples == 1) {
				gate->interval_ema_ns = d;
			} else {
				int64_t old = (int64_t)gate->interval_ema_ns;
				int64_t diff = (int64_t)d - old;
				int64_t dev = diff < 0 ? -diff : diff;
				gate->interval_ema_ns = (uint64_t)(old + diff / 8);
				int64_t jit = (int64_t)gate->jitter_ema_ns;
				gate->jitter_ema_ns = (uint64_t)(jit + (dev - jit) / 8);
			}
		}
	}
	gate->last_app_frame_ns = now_ns;
	// Every application frame, including one after a stall, gives the repaint budget back.
	gate->fires_since_app = 0;
}

uint32_t
u_repaint_gate_note_fire(struct u_repaint_gate *gate, uint64_t fire_start_ns, uint64_t now_ns)
{
	gate->last_fire_start_ns = fire_start_ns;
	gate->last_fire_end_ns = now_ns;
	if (gate->fires_since_app < 255) {
		gate->fires_since_app++;
	}
	return gate->fires_since_app;
}

static uint32_t
ring_count(const struct u_repaint_gate *gate)
{
	return gate->samples < U_REPAINT_GATE_RING ? gate->samples : U_REPAINT_GATE_RING;
}

// The i-th most recent interval, 0 = newest.
static int64_t
ring_recent(const struct u_repaint_gate *gate, uint32_t i)
{
	// Adding 2 * 16 keeps the index non-negative before the modulo: with ring_index 0, i = 0 reads
	// slot 15, the one written last.
	return gate->intervals[(gate->ring_index + 2 * U_REPAINT_GATE_RING - 1 - i) % U_REPAINT_GATE_RING];
}

uint32_t
u_repaint_gate_count_slips(const struct u_repaint_gate *gate, uint64_t threshold_ns)
{
	uint32_t n = ring_count(gate);
	uint32_t slips = 0;
	for (uint32_t i = 0; i < n; i++) {
		int64_t d = ring_recent(gate, i);
		if (d >= 0 && (uint64_t)d >= threshold_ns) {
			slips++;
		}
	}
	return slips;
}

static uint32_t
round_to_periods(int64_t d, uint64_t period_ns)
{
	uint64_t v = d < 0 ? 0 : (uint64_t)d;
	// Rounds to the nearest whole number of periods and clamps it to 1..9 so it can index the
	// histogram. At a 16 ms period, 35 ms gives (35 + 8) / 16 = 2, and 5 ms gives 0, which is
	// raised to 1.
	uint64_t k = (v + period_ns / 2) / period_ns;
	if (k == 0) {
		k = 1;
	}
	return k > 9 ? 9u : (uint32_t)k;
}

uint32_t
u_repaint_gate_cadence(const struct u_repaint_gate *gate, uint64_t period_ns, uint32_t *out_votes, uint32_t *out_samples)
{
	uint32_t n = ring_count(gate);
	if (out_samples != NULL) {
		*out_samples = n;
	}
	if (out_votes != NULL) {
		*out_votes = 0;
	}
	if (n < 8 || period_ns == 0) {
		return 0;
	}

	uint32_t counts[10] = {0};
	int64_t sum = 0;
	for (uint32_t i = 0; i < n; i++) {
		int64_t d = ring_recent(gate, i);
		counts[round_to_periods(d, period_ns)]++;
		sum += d;
	}
	uint32_t winner = 1;
	for (uint32_t k = 2; k <= 9; k++) {
		if (counts[k] > counts[winner]) {
			winner = k;
		}
	}
	uint32_t votes = counts[winner];
	if (out_votes != NULL) {
		*out_votes = votes;
	}
	// The winner needs at least 60% of the votes, for example 10 of 16 intervals or 5 of 8. The
	// strict comparison above keeps the smallest period count on a tie.
	if (votes * 10 >= n * 6) {
		return winner;
	}

	// Without a majority, the mean interval is rounded instead and kept only within a third of a
	// period of a whole multiple. At 16 ms, a mean of 36 ms rounds to 2 and is 4 ms off, so it is
	// accepted. A mean of 40 ms rounds to 3 and is 8 ms off, so the result is 0.
	int64_t mean = sum / (int64_t)n;
	uint32_t r = round_to_periods(mean, period_ns);
	int64_t off = (int64_t)r * (int64_t)period_ns - mean;
	if (off < 0) {
		off = -off;
	}
	return (uint64_t)off <= period_ns / 3 ? r : 0;
}

bool
u_repaint_gate_fill_valid(const struct u_repaint_gate *gate, uint64_t period_ns)
{
	uint64_t ema = gate->interval_ema_ns;
	return gate->samples >= 8 && period_ns > 0 && ema >= period_ns && ema <= NS_PER_S &&
	       gate->jitter_ema_ns <= period_ns / 4;
}

static uint64_t
since(uint64_t now, uint64_t stamp)
{
	// A stamp of 0 (nothing yet) or one not before now reads as FOREVER, so the spacing checks
	// pass.
	return (stamp == 0 || stamp >= now) ? FOREVER : now - stamp;
}

bool
u_repaint_gate_open(struct u_repaint_gate *gate, uint64_t now_ns, uint64_t period_ns, const uint64_t *partition)
{
	struct u_repaint_gate_config config = u_repaint_gate_get_config();
	return u_repaint_gate_open_with(gate, &config, now_ns, period_ns, partition);
}

bool
u_repaint_gate_open_with(struct u_repaint_gate *gate,
                         const struct u_repaint_gate_config *config,
                         uint64_t now_ns,
                         uint64_t period_ns,
                         const uint64_t *partition)
{
	uint32_t mode = u_repaint_gate_mode(gate);
	uint64_t p = period_ns;
	// An application frame stamped at or after now counts as just arrived (0), while no frame yet
	// counts as FOREVER.
	uint64_t since_app = gate->last_app_frame_ns == 0
	                         ? FOREVER
	                         : (gate->last_app_frame_ns >= now_ns ? 0 : now_ns - gate->last_app_frame_ns);
	uint64_t since_start = since(now_ns, gate->last_fire_start_ns);
	uint64_t since_end = since(now_ns, gate->last_fire_end_ns);

	uint32_t d = config->divisor;
	uint32_t n = 0;
	uint64_t horizon = 0;
	bool part = false;
	uint32_t votes = 0;
	uint32_t samples = 0;

	if (d >= 2 && mode != U_REPAINT_GATE_MODE_LEGACY && partition != NULL && *partition != 0) {
		// The partition's schedule is known.
		n = d;
		horizon = n * p + p / 4;
		part = true;
	} else if (mode == U_REPAINT_GATE_MODE_FILL && u_repaint_gate_fill_valid(gate, p)) {
		uint64_t ema = gate->interval_ema_ns;
		// No application frame for a whole average interval plus a period counts as a stall.
		if (since_app >= ema + p) {
			goto stalled;
		}
		// Every three intervals that ran at least half a period past the average take one repaint
		// from the budget.
		uint32_t s = u_repaint_gate_count_slips(gate, ema + p / 2) / 3;
		// A repaint is refused when it and those already fired would not fit in the average minus
		// half a period, or when it is too soon after the app frame or after the last repaint
		// start. At 16 ms with a 48 ms average and no slips, 16 and 32 fit within 40 ms but 48
		// does not, so two repaints fire per app frame.
		if (ema <= p / 2 || (s + gate->fires_since_app + 1) * p > ema - p / 2 || since_app < p / 2 ||
		    since_start < 3 * p / 4) {
			return false;
		}
		if (u_log_warn_enabled() && u_log_once_flag(&gate->logged)) {
			int64_t budget = (int64_t)((ema - p / 2) / p) - (int64_t)s;
			U_LOG(U_LOGGING_WARN,
			      "#1257 fill: app interval EMA %.2f ms (jitter %.2f ms) at a %.2f ms panel period — budget "
			      "%u repaint(s) per app frame filling the remaining vblank slots "
			      "(HVN_WEAVE_REPAINT_GATE=legacy reverts)",
			      (double)ema / 1e6, (double)gate->jitter_ema_ns / 1e6, (double)p / 1e6,
			      budget > 0 ? (uint32_t)budget : 0u);
		}
		return true;
	} else {
		n = u_repaint_gate_cadence(gate, p, &votes, &samples);
		// Default and legacy modes, fill with invalid statistics, and adaptive at any cadence but
		// 2 all use the quiet threshold, which is open before the first app frame. At 16 ms and
		// 1.2 periods it opens 19.2 ms after the last app frame.
		if (!(mode == U_REPAINT_GATE_MODE_ADAPTIVE && n == 2)) {
			// The legacy gate: a quiet threshold after the last
			// application frame.
			return since_app != FOREVER ? (double)since_app >= (double)p * config->quiet_periods : true;
		}
		horizon = 3 * p;
	}

	// A known cadence n with its horizon.
	if (since_app >= horizon) {
		goto stalled;
	}
	{
		// Slips are intervals at least half a period longer than the cadence. Each three of them
		// cut one repaint from the n - 1 budget, except in the partition, whose schedule is known.
		uint32_t slips = u_repaint_gate_count_slips(gate, n * p + p / 2);
		uint32_t s = part ? 0 : slips / 3;
		uint32_t budget = s < n - 1 ? n - 1 - s : 0;
		if (budget <= gate->fires_since_app) {
			return false;
		}
		// The repaint must come a quarter (partition) or half period after the app frame and clear
		// its margin before the next expected one at (n - 1) periods. For adaptive N = 2 at 16 ms,
		// since_app must lie in 8..12 ms; for a partition of 3, in 4..24 ms.
		if (since_app < (part ? p / 4 : p / 2)) {
			return false;
		}
		if (since_app + (n == 2 ? p / 4 : p / 2) >= (uint64_t)(n - 1) * p) {
			return false;
		}
		if (since_start < (part ? 3 * p / 4 : 9 * p / 10)) {
			return false;
		}
		if (u_log_warn_enabled() && u_log_once_flag(&gate->logged)) {
			if (part) {
				U_LOG(U_LOGGING_WARN,
				      "#1257 partition fill: known schedule — app every %u vblanks, budget %u repaint(s) "
				      "per app frame filling the other slots at panel rate (HVN_APP_FRAME_DIVISOR=%u)",
				      n, n - 1, d);
			} else {
				U_LOG(U_LOGGING_WARN,
				      "#1257: repaint gate ADAPTIVE — app presents every %u vblanks (%u/%u votes); budget "
				      "%u repaint(s) per app frame, presented clear of the app's own queue slot "
				      "(HVN_WEAVE_REPAINT_GATE=legacy reverts)",
				      n, votes, samples, n - 1);
			}
		}
		return true;
	}

stalled:
	// The application is stalled: repaint at panel rate.
	return since_end >= 9 * p / 10;
}

const char *
u_weave_scope_string(uint32_t scope)
{
	switch (scope) {
	case 1: return "region";
	case 2: return "scanout";
	default: return "canvas";
	}
}

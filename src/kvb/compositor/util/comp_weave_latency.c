// Latency harness, forward horizon and its offset loop, horizon trace,
// late-weave waits and frame witness.
#include "comp_weave_latency.h"

#include "os_time.h"
#include "u_debug.h"
#include "u_switch.h"
#include "u_log_limited.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

// Nanoseconds per millisecond and per second. Timeouts below divide by MS_NS with integer
// division, so 16.67 ms becomes 16.
#define MS_NS 1000000ull
#define S_NS 1000000000ull

// Reads the performance-counter frequency on first use and caches it in h. A cached value of 0
// means "not read yet", so the query repeats until it returns a non-zero value.
uint64_t
comp_weave_latency_qpc_frequency(struct comp_weave_latency *h)
{
	if (h->qpc_frequency == 0) {
		LARGE_INTEGER f;
		QueryPerformanceFrequency(&f);
		h->qpc_frequency = (uint64_t)f.QuadPart;
	}
	return h->qpc_frequency;
}

// The entry points without an _at suffix pass this tick value as their now argument.
static uint64_t
now_qpc(void)
{
	LARGE_INTEGER now;
	QueryPerformanceCounter(&now);
	return (uint64_t)now.QuadPart;
}

// A counter value as monotonic-clock nanoseconds, converted exactly as the
// runtime's clock converts it, so that it compares with display times.
static int64_t
qpc_to_monotonic_ns(uint64_t qpc, uint64_t f)
{
	// A zero frequency yields 0 instead of dividing by it.
	return f != 0 ? os_ticks_to_ns((int64_t)qpc, (int64_t)f) : 0;
}

/*
 *
 * CSV.
 *
 */

bool
comp_weave_latency_csv_open(struct comp_weave_latency *h, const char *site)
{
	// csv_state is 0 before the first attempt, 1 once an attempt was made, and 2 while the file is
	// open. Only the first call decides. A missing variable, an over-long path or a failed open is
	// never retried, and a site passed on a later call never renames the file.
	if (h->csv_state != 0) {
		return h->csv_state == 2;
	}
	// The attempt is marked before any early return, so every failure path below leaves the state
	// at 1.
	h->csv_state = 1;
	char prefix[512];
	const char *v = u_debug_option_lookup("HVN_WEAVE_LATENCY_CSV", prefix, sizeof(prefix), NULL);
	if (v == NULL || v[0] == '\0') {
		return false;
	}
	// The 261-byte buffer holds 260 characters plus the terminator. A result of 261 or more
	// characters was truncated, so nothing is opened under a cut name. For example, prefix "run"
	// and site NULL give "run.target.csv".
	char path[261];
	int n = snprintf(path, sizeof(path), "%s.%s.csv", v, site != NULL ? site : "target");
	if (n < 0 || (size_t)n >= sizeof(path)) {
		U_LOG_W("Late-weave: latency CSV path longer than %u characters; not written", (unsigned)sizeof(path) - 1);
		return false;
	}
	// Append mode adds each run's rows to the same file. Binary mode keeps the "\n" line ends
	// untranslated.
	h->csv = fopen(path, "ab");
	if (h->csv == NULL) {
		U_LOG_W("Late-weave: could not open the latency CSV '%s'", path);
		return false;
	}
	// The H row records the tick frequency, so the tick values in later F, D and S rows can be
	// turned into time.
	fprintf(h->csv, "H,%lld\n", (long long)comp_weave_latency_qpc_frequency(h));
	fflush(h->csv);
	h->csv_state = 2;
	return true;
}


/*
 *
 * Horizon trace.
 *
 */

static void
trace_clear(struct comp_weave_latency_trace *t, uint64_t start_ns)
{
	// depth_seen survives the reset because it holds the last depth the governor reported.
	// on_present counts a change only against a non-zero previous value, so zeroing it here would
	// hide the current depth from the next report.
	int32_t depth_seen = t->depth_seen;
	memset(t, 0, sizeof(*t));
	t->depth_seen = depth_seen;
	t->window_start_ns = start_ns;
}

static bool
trace_on(struct comp_weave_latency *h)
{
	// The switch is read once and cached in the state; the trace is off by default, while the loop
	// below is on by default.
	if (h->trace_state == COMP_WEAVE_LATENCY_UNREAD) {
		h->trace_state = u_switch_get("HVN_DP_FORWARD_HORIZON_TRACE", U_SWITCH_OFF_IF_0, false)
		                     ? COMP_WEAVE_LATENCY_ON
		                     : COMP_WEAVE_LATENCY_OFF;
	}
	return h->trace_state == COMP_WEAVE_LATENCY_ON;
}

static bool
loop_on(struct comp_weave_latency *h)
{
	if (h->loop_state == COMP_WEAVE_LATENCY_UNREAD) {
		h->loop_state = u_switch_get("HVN_DP_FORWARD_HORIZON_LOOP", U_SWITCH_OFF_IF_0, true) ? COMP_WEAVE_LATENCY_ON : COMP_WEAVE_LATENCY_OFF;
	}
	return h->loop_state == COMP_WEAVE_LATENCY_ON;
}

// Converts a horizon error into whole refresh periods. With a 16.67 ms period, an error of +25 ms
// is 1.5 periods and gives +2, -25 ms gives -2, and +8 ms gives 0.
static int32_t
round_periods(double err_ns, double period_ns)
{
	// Half away from zero.
	return (int32_t)lround(err_ns / period_ns);
}

// Prints one warning line summarising the current trace window. If no armed horizon was joined
// with frame statistics, it uses a shorter format, because the full format divides by the join
// count.
static void
trace_report(struct comp_weave_latency *h, uint64_t now_ns)
{
	struct comp_weave_latency_trace *t = &h->trace;
	// The window length in seconds, from the window start to the report time.
	double window_s = (double)(now_ns - t->window_start_ns) / 1e9;
	double period_ns = (double)comp_qpc_to_ns(h->period_qpc, h->qpc_frequency);
	// An empty window reports zeros instead of dividing by a zero count.
	double min_ms = t->count ? (double)t->min_ns / 1e6 : 0.0;
	double max_ms = t->count ? (double)t->max_ns / 1e6 : 0.0;
	double mean_ms = t->count ? (double)t->sum_ns / t->count / 1e6 : 0.0;
	double spread_ms = max_ms - min_ms;
	double spread_periods = period_ns > 0 ? spread_ms * 1e6 / period_ns : 0.0;
	double flips_per_s = window_s > 0 ? t->flips / window_s : 0.0;
	char gap[64];
	if (t->gap_count > 0) {
		snprintf(gap, sizeof(gap), "%u..%u (mean %.1f)", t->gap_min, t->gap_max, (double)t->gap_sum / t->gap_count);
	} else {
		snprintf(gap, sizeof(gap), "n/a (no statistics)");
	}
	// count includes every noted horizon, repaints among them, so the remainder is the app-armed
	// share.
	uint32_t app_armed = t->count - t->repaints_armed;

	if (!u_log_warn_enabled()) {
		return;
	}
	if (t->joins == 0) {
		U_LOG(U_LOGGING_WARN,
		      "#206 horizon trace: n=%u  min %.2f  mean %.2f  max %.2f ms  spread %.2f ms (%.2f periods)  "
		      "boundary flips %u (%.1f/s)  | NO JOIN (armed %u = app %u + repaint %u, refused %u, resolved 0)  "
		      "applied %+d  refused %d (bad %u, good %u)  present gap %s  | depth %d (%u changes)",
		      t->count, min_ms, mean_ms, max_ms, spread_ms, spread_periods, t->flips, flips_per_s, t->count,
		      app_armed, t->repaints_armed, t->repaints_refused, h->pipeline_offset, h->refusing ? 1 : 0,
		      h->bad_verdicts, h->good_verdicts, gap, t->depth_seen, t->depth_changes);
		return;
	}

	// Bucket i holds residual i-2, covering -2..+4. Ties keep the lower bucket. If most joins fell
	// in bucket 3, the printed mode is +1, and every join outside that bucket counts as
	// wrong-slot.
	uint32_t mode_bucket = 0;
	for (uint32_t i = 1; i < 7; i++) {
		if (t->residuals[i] > t->residuals[mode_bucket]) {
			mode_bucket = i;
		}
	}
	uint32_t wrong = t->joins - t->residuals[mode_bucket];
	uint32_t app_joins = t->joins - t->repaint_joins;
	// The app figures are the totals minus the repaint parts, because the repaint sums are also
	// added to the totals.
	double app_abs = app_joins ? (t->sum_abs_err_ns - t->repaint_sum_abs_err_ns) / app_joins / 1e6 : 0.0;
	double app_bias = app_joins ? (t->sum_err_ns - t->repaint_sum_err_ns) / app_joins / 1e6 : 0.0;
	double rep_abs = t->repaint_joins ? t->repaint_sum_abs_err_ns / t->repaint_joins / 1e6 : 0.0;
	double rep_bias = t->repaint_joins ? t->repaint_sum_err_ns / t->repaint_joins / 1e6 : 0.0;
	U_LOG(U_LOGGING_WARN,
	      "#206 horizon trace: n=%u  min %.2f  mean %.2f  max %.2f ms  spread %.2f ms (%.2f periods)  boundary "
	      "flips %u (%.1f/s)  | join %u/%u (%.0f%%)  residual %+d periods  applied %+d  refused %d (bad %u, good "
	      "%u)  wrong-slot %u (%.1f%%)  mean |err| %.2f ms  bias %+.2f ms  sync-flip lag %.2f refr  | by kind: app "
	      "%u/%u |err| %.2f bias %+.2f ms  repaint %u/%u |err| %.2f bias %+.2f ms  (refused %u)  | present gap %s  "
	      "| depth %d (%u changes)",
	      t->count, min_ms, mean_ms, max_ms, spread_ms, spread_periods, t->flips, flips_per_s, t->joins, t->count,
	      t->count ? 100.0 * t->joins / t->count : 0.0, (int)mode_bucket - 2, h->pipeline_offset,
	      h->refusing ? 1 : 0, h->bad_verdicts, h->good_verdicts, wrong, 100.0 * wrong / t->joins,
	      t->sum_abs_err_ns / t->joins / 1e6, t->sum_err_ns / t->joins / 1e6, (double)t->lag_sum / t->joins,
	      app_joins, app_armed, app_abs, app_bias, t->repaint_joins, t->repaints_armed, rep_abs, rep_bias,
	      t->repaints_refused, gap, t->depth_seen, t->depth_changes);
}

// Runs each time a horizon is armed. Once 5 s have passed, it reports and clears the window before
// adding the current sample, so that sample becomes the first of the new window.
static void
note_horizon(struct comp_weave_latency *h, uint64_t horizon_ns, uint64_t now_ns)
{
	if (!trace_on(h)) {
		return;
	}
	struct comp_weave_latency_trace *t = &h->trace;
	if (t->window_start_ns == 0) {
		t->window_start_ns = now_ns;
	} else if (now_ns >= t->window_start_ns && now_ns - t->window_start_ns >= 5 * S_NS) {
		trace_report(h, now_ns);
		trace_clear(t, now_ns);
	}
	// A flip is a jump of at least half a period from the previous horizon. At 60 Hz the half
	// period is about 8.33 ms, so 12 ms followed by 28 ms counts as a flip. The only caller
	// reaches this after period_qpc was checked to be non-zero.
	uint64_t half_period = comp_qpc_to_ns(h->period_qpc, h->qpc_frequency) / 2;
	if (t->count > 0) {
		uint64_t diff = horizon_ns > t->last_horizon_ns ? horizon_ns - t->last_horizon_ns
		                                                : t->last_horizon_ns - horizon_ns;
		if (diff >= half_period) {
			t->flips++;
		}
	}
	if (h->is_repaint) {
		t->repaints_armed++;
	}
	// The first sample of a window seeds both minimum and maximum.
	if (t->count == 0 || horizon_ns < t->min_ns) {
		t->min_ns = horizon_ns;
	}
	if (t->count == 0 || horizon_ns > t->max_ns) {
		t->max_ns = horizon_ns;
	}
	t->sum_ns += horizon_ns;
	t->count++;
	t->last_horizon_ns = horizon_ns;
}


/*
 *
 * Pipeline-offset loop.
 *
 */

int32_t
comp_weave_latency_offset_cap(uint64_t period_ns)
{
	// An unknown period allows no offset.
	if (period_ns == 0) {
		return 0;
	}
	// The cap is the number of whole periods that fit in 55 ms, at most 4. A 16.67 ms period gives
	// 3, 20 ms gives 2, 11.1 ms gives 4 (4.95 floored), and 8.33 ms gives 6, which is capped to 4.
	uint64_t cap = 55000000ull / period_ns;
	return cap > 4 ? 4 : (int32_t)cap;
}

// Records a rounded residual in a ring. When the ring holds only fresh samples, learning is
// allowed and an epoch of arms has passed since the last change, it moves pipeline_offset one
// period toward the majority residual.
static void
po_observe(struct comp_weave_latency *h, int32_t r, uint64_t period_ns, uint64_t now_ns)
{
	if (!loop_on(h) || period_ns == 0) {
		return;
	}
	// Clamping to -2..+4 keeps r+2 inside votes[0..6] and within the int8_t ring slot.
	r = r < -2 ? -2 : (r > 4 ? 4 : r);
	h->residuals[h->residual_index] = (int8_t)r;
	h->residual_index = (h->residual_index + 1) % COMP_WEAVE_LATENCY_RESIDUALS;
	h->epoch_resolved++;
	// fresh_residuals is reset after every change or clamp, so the ring must refill with new
	// samples before the next decision.
	if (h->fresh_residuals < COMP_WEAVE_LATENCY_RESIDUALS) {
		h->fresh_residuals++;
	}
	if (h->fresh_residuals < COMP_WEAVE_LATENCY_RESIDUALS) {
		return;
	}
	// Requires at least COMP_WEAVE_LATENCY_EPOCH arms between two offset changes.
	if (!h->learning_allowed || h->armed_total - h->armed_at_last_change < COMP_WEAVE_LATENCY_EPOCH) {
		return;
	}

	uint32_t votes[7] = {0};
	for (uint32_t i = 0; i < COMP_WEAVE_LATENCY_RESIDUALS; i++) {
		votes[h->residuals[i] + 2]++;
	}
	uint32_t best = 0;
	for (uint32_t i = 1; i < 7; i++) {
		if (votes[i] > votes[best]) {
			best = i;
		}
	}
	int32_t mode = (int32_t)best - 2;
	// The mode needs at least 24 votes in the ring. A mode of 0 means the forecast already lands
	// on the shown refresh, so nothing changes.
	if (votes[best] < 24 || mode == 0) {
		return;
	}

	int32_t cap = comp_weave_latency_offset_cap(period_ns);
	// The offset steps by one period in the sign of the mode, whatever its size: a mode of +3
	// still moves by +1. The result is clamped to 0..cap. With offset 3, cap 3 and mode +1, wanted
	// is 4 and next stays 3, which takes the clamp path.
	int32_t wanted = h->pipeline_offset + (mode > 0 ? 1 : -1);
	int32_t next = wanted < 0 ? 0 : (wanted > cap ? cap : wanted);
	if (next == h->pipeline_offset) {
		// The clamp is logged once until the offset drops below the cap. The ring is still
		// discarded, so the same stale majority is not recounted.
		if (u_log_warn_enabled() && u_log_once_flag(&h->clamp_logged)) {
			U_LOG(U_LOGGING_WARN,
			      "#1435 forward horizon: pipeline offset clamped at %+d periods (residual mode %+d persists; "
			      "cap %+d for a %.2f ms period) — the horizon handed to the DP is knowingly short by that "
			      "residual",
			      h->pipeline_offset, mode, cap, (double)period_ns / 1e6);
		}
		h->fresh_residuals = 0;
		return;
	}

	int32_t old = h->pipeline_offset;
	h->offset_changes++;
	// The change is always applied; only its log line is limited to one per 5 s. offset_changes
	// counts every change, so the numbers in the logged lines show how many went unlogged.
	if (u_log_due(&h->last_offset_line_ns, now_ns, 5 * S_NS)) {
		if (u_log_warn_enabled()) {
			U_LOG(U_LOGGING_WARN,
			      "#1435 forward horizon: pipeline offset %+d -> %+d periods (residual mode %+d in %u/32 "
			      "resolved weaves; change #%u — gaps in the numbering are throttled changes)",
			      old, next, mode, votes[best], h->offset_changes);
		}
	}
	h->pipeline_offset = next;
	h->armed_at_last_change = h->armed_total;
	h->fresh_residuals = 0;
	// Leaving the cap re-arms the one-time clamp message.
	if (next < cap) {
		h->clamp_logged = 0;
	}
}

// Verdict lines are limited to one per 30 s and are printed only when warnings are enabled.
static bool
verdict_line_due(struct comp_weave_latency *h, uint64_t now_ns)
{
	return u_log_due(&h->last_verdict_line_ns, now_ns, 30 * S_NS) && u_log_warn_enabled();
}

// Closes an epoch once enough horizons were armed. The epoch is good when at least half of its
// arms were resolved by a join (resolved*2 >= armed): 20 of 40 is good, 19 of 40 is bad.
static void
po_epoch_close(struct comp_weave_latency *h, uint64_t now_ns)
{
	if (h->epoch_armed < COMP_WEAVE_LATENCY_EPOCH) {
		return;
	}
	uint32_t armed = h->epoch_armed;
	uint32_t resolved = h->epoch_resolved;
	bool good = (uint64_t)resolved * 2 >= armed;
	// Two bad verdicts in a row start refusal. Only three good verdicts in a row end it, and each
	// verdict resets the other kind's streak.
	if (!good) {
		h->good_verdicts = 0;
		h->bad_verdicts++;
		if (h->bad_verdicts >= 2) {
			if (!h->refusing && verdict_line_due(h, now_ns)) {
				U_LOG(U_LOGGING_WARN,
				      "#1435 forward horizon: join covers %u of %u armed weaves (%.0f%%), second verdict in "
				      "a row under 50%% — the offset loop will not learn from this arm%s (present-count "
				      "statistics do not reach the ring here; needs 3 consecutive covered verdicts to "
				      "resume)",
				      resolved, armed, 100.0 * resolved / armed,
				      h->pipeline_offset != 0 ? ", unlearning to +0" : " (stays at +0)");
			}
			h->refusing = 1;
		}
	} else {
		h->bad_verdicts = 0;
		h->good_verdicts++;
		if (h->refusing && h->good_verdicts >= 3) {
			h->refusing = 0;
			if (verdict_line_due(h, now_ns)) {
				U_LOG(U_LOGGING_WARN,
				      "#1435 forward horizon: join recovered (3 consecutive covered verdicts; last %u of %u "
				      "armed) — the offset loop may learn again (offset is +0 until it does)",
				      resolved, armed);
			}
		}
	}
	// While refusing, the offset is forced back to +0 and the ring is discarded, so learning
	// resumes from new samples only.
	if (h->refusing) {
		h->pipeline_offset = 0;
		h->fresh_residuals = 0;
	}
	// po_observe learns only during the epoch after a good verdict given while not refusing.
	h->learning_allowed = (!h->refusing && good) ? 1 : 0;
	h->epoch_armed = 0;
	h->epoch_resolved = 0;
}

// Resets only the epoch and verdict bookkeeping. The offset, the residual ring, the history and
// the measured periods keep their values, and learning stays off until the next good epoch.
void
comp_weave_latency_target_destroyed(struct comp_weave_latency *h)
{
	h->epoch_armed = 0;
	h->epoch_resolved = 0;
	h->armed_total = 0;
	h->armed_at_last_change = 0;
	h->bad_verdicts = 0;
	h->good_verdicts = 0;
	h->learning_allowed = 0;
	h->refusing = 0;
	h->last_verdict_line_ns = 0;
}


/*
 *
 * Present bookkeeping.
 *
 */

void
comp_weave_latency_arm(struct comp_weave_latency *h, uint64_t weave_qpc, uint64_t display_time_ns, bool is_repaint)
{
	// A non-zero weave_qpc marks a weave as armed. The next on_present moves it into the history
	// and disarms it.
	h->weave_qpc = weave_qpc;
	h->display_time_ns = display_time_ns;
	h->is_repaint = is_repaint ? 1 : 0;
}

uint64_t
comp_weave_latency_recent_latency_ns_at(struct comp_weave_latency *h, uint64_t now)
{
	// Returns the last measured app latency only if it was measured within a quarter second (f/4
	// ticks; 2.5 million at 10 MHz). Otherwise it returns 0, which is also the result when nothing
	// was measured yet.
	if (h->app_latency_ns == 0 || h->app_latency_stamp_qpc == 0) {
		return 0;
	}
	uint64_t f = comp_weave_latency_qpc_frequency(h);
	// A now earlier than the stamp counts as age 0.
	uint64_t age = now > h->app_latency_stamp_qpc ? now - h->app_latency_stamp_qpc : 0;
	return age <= f / 4 ? h->app_latency_ns : 0;
}

uint64_t
comp_weave_latency_recent_latency_ns(struct comp_weave_latency *h)
{
	return comp_weave_latency_recent_latency_ns_at(h, now_qpc());
}

uint64_t
comp_weave_latency_mark_present_begin_at(
    struct comp_weave_latency *h, const char *site, uint64_t value_a, uint32_t value_b, uint64_t now)
{
	// The CSV is opened at the first present, so the site given there names the file.
	comp_weave_latency_csv_open(h, site);
	h->present_begin_qpc = now;
	h->present_value_a = value_a;
	h->present_value_b = value_b;
	// A present with nothing armed is armed here as an app weave with no display time, so every
	// present still gets a history entry.
	if (h->weave_qpc == 0) {
		comp_weave_latency_arm(h, now, 0, false);
	}
	return now;
}

uint64_t
comp_weave_latency_mark_present_begin(struct comp_weave_latency *h,
                                      const char *site,
                                      uint64_t value_a,
                                      uint32_t value_b)
{
	return comp_weave_latency_mark_present_begin_at(h, site, value_a, value_b, now_qpc());
}

void
comp_weave_latency_on_present(struct comp_weave_latency *h,
                              const char *site,
                              const struct comp_present_chain *chain,
                              struct comp_weave_latency_governor *gov)
{
	comp_weave_latency_on_present_at(h, site, chain, gov, now_qpc());
}

void
comp_weave_latency_on_present_at(struct comp_weave_latency *h,
                                 const char *site,
                                 const struct comp_present_chain *chain,
                                 struct comp_weave_latency_governor *gov,
                                 uint64_t now)
{
	// Works in a fixed order: history push, frame statistics, governor period, present gap,
	// period_qpc, latency join, horizon join, then the S row. The joins rely on the period and the
	// entry pushed earlier in the same call.
	uint64_t f = comp_weave_latency_qpc_frequency(h);
	bool csv = comp_weave_latency_csv_open(h, site);
	uint64_t now_ns = comp_qpc_to_ns(now, f);

	// The armed weave goes into the history.
	uint32_t last_count = 0;
	// Entries store the chain's last present count, or 0 when it is unavailable; the latency join
	// skips entries with 0.
	bool have_last = chain->last_present_count != NULL && chain->last_present_count(chain->ctx, &last_count);
	if (h->weave_qpc != 0) {
		// The lead is the number of ticks from weave to present. It is kept separately for
		// repaints and app weaves, for the forward horizon to use.
		uint64_t lead = now > h->weave_qpc ? now - h->weave_qpc : 0;
		if (h->is_repaint) {
			h->lead_repaint_qpc = lead;
		} else {
			h->lead_app_qpc = lead;
		}
		struct comp_weave_latency_entry *e = &h->history[h->history_index];
		e->present_count = have_last ? last_count : 0;
		e->weave_qpc = h->weave_qpc;
		e->display_time_ns = h->display_time_ns;
		e->is_repaint = h->is_repaint;
		e->armed_horizon_ns = h->armed_horizon_ns;
		e->armed_qpc = h->armed_qpc;
		// The history is a ring; once full, the oldest entry is overwritten.
		h->history_index = (h->history_index + 1) % COMP_WEAVE_LATENCY_HISTORY;
		if (h->history_count < COMP_WEAVE_LATENCY_HISTORY) {
			h->history_count++;
		}
		if (csv) {
			// The F row holds row number, weave tick, present tick, present count and repaint
			// flag.
			fprintf(h->csv, "F,%llu,%llu,%llu,%u,%d\n", (unsigned long long)h->csv_rows,
			        (unsigned long long)e->weave_qpc, (unsigned long long)now, e->present_count,
			        e->is_repaint ? 1 : 0);
			h->csv_rows++;
		}
		// Disarming here lets an unarmed next present be armed at present time.
		h->weave_qpc = 0;
		h->display_time_ns = 0;
		h->is_repaint = 0;
		h->armed_horizon_ns = 0;
		h->armed_qpc = 0;
	}

	// Frame statistics.
	struct comp_present_stats st;
	// Without statistics, only the CSV is flushed; periods, gap and joins wait for a present that
	// has them.
	if (chain->frame_statistics == NULL || !chain->frame_statistics(chain->ctx, &st)) {
		if (csv) {
			fflush(h->csv);
		}
		return;
	}

	// The governor's period.
	if (gov != NULL) {
		// The sample is the nanoseconds between two syncs divided by the refreshes between them;
		// only values between 1 and 100 ms are used. The average weights new samples by 0.1: a
		// 16.7 ms sample on 16.0 ms gives 16.07 ms.
		if (gov->last_sync_qpc != 0 && st.sync_qpc_time > gov->last_sync_qpc &&
		    st.sync_refresh_count > gov->last_sync_refresh) {
			double sample = (double)comp_qpc_to_ns(st.sync_qpc_time - gov->last_sync_qpc, f) /
			                (double)(st.sync_refresh_count - gov->last_sync_refresh);
			if (sample > 1e6 && sample < 100e6) {
				gov->period_ns = gov->period_ns == 0.0 ? sample : 0.1 * sample + 0.9 * gov->period_ns;
			}
		}
		// The last sync is stored even when the sample was rejected, so the next sample spans only
		// one interval.
		gov->last_sync_qpc = st.sync_qpc_time;
		gov->last_sync_refresh = st.sync_refresh_count;
		if (gov->depth != h->trace.depth_seen) {
			if (h->trace.depth_seen != 0) {
				h->trace.depth_changes++;
			}
			h->trace.depth_seen = gov->depth;
		}
	}

	// Present gap.
	if (have_last && last_count >= st.present_count) {
		uint32_t gap = last_count - st.present_count;
		struct comp_weave_latency_trace *t = &h->trace;
		if (t->gap_count == 0 || gap < t->gap_min) {
			t->gap_min = gap;
		}
		if (t->gap_count == 0 || gap > t->gap_max) {
			t->gap_max = gap;
		}
		t->gap_sum += gap;
		t->gap_count++;
	}

	// The refresh period in ticks.
	if (h->last_sync_qpc != 0 && st.sync_refresh_count > h->last_sync_refresh && st.sync_qpc_time > h->last_sync_qpc) {
		uint64_t per = (st.sync_qpc_time - h->last_sync_qpc) / (st.sync_refresh_count - h->last_sync_refresh);
		if (per > f / 1000 && per < f / 20) {
			h->period_qpc = per;
		}
	}
	// The sync reference is always advanced, even when no period was taken.
	h->last_sync_qpc = st.sync_qpc_time;
	h->last_sync_refresh = st.sync_refresh_count;

	// Latency join: the newest weave the statistics say was shown.
	for (uint32_t i = 0; i < h->history_count; i++) {
		struct comp_weave_latency_entry *e =
		    &h->history[(h->history_index + COMP_WEAVE_LATENCY_HISTORY - 1 - i) % COMP_WEAVE_LATENCY_HISTORY];
		if (e->present_count == 0 || e->present_count > st.present_count || e->weave_qpc >= st.sync_qpc_time) {
			continue;
		}
		if (!e->is_repaint) {
			h->app_latency_ns = comp_qpc_to_ns(st.sync_qpc_time - e->weave_qpc, f);
			h->app_latency_stamp_qpc = now;
		}
		if (csv && e->display_time_ns != 0) {
			// The D row holds the sync time in monotonic nanoseconds minus the requested display
			// time, which is positive when the frame was shown late.
			int64_t vblank_ns = qpc_to_monotonic_ns(st.sync_qpc_time, f);
			fprintf(h->csv, "D,%llu,%llu,%lld,%lld\n", (unsigned long long)h->csv_rows,
			        (unsigned long long)e->present_count, (long long)e->display_time_ns,
			        (long long)(vblank_ns - (int64_t)e->display_time_ns));
		}
		break;
	}

	// Horizon join.
	bool tr = trace_on(h);
	if ((tr || loop_on(h)) && h->period_qpc != 0) {
		// The present's frame was shown lag refreshes before the sync. With sync refresh 1002,
		// present refresh 1000 and a period of 166,667 ticks, shown is the sync tick minus
		// 333,334.
		uint64_t lag = st.sync_refresh_count >= st.present_refresh_count
		                   ? st.sync_refresh_count - st.present_refresh_count
		                   : 0;
		uint64_t back = lag * h->period_qpc;
		uint64_t shown = st.sync_qpc_time > back ? st.sync_qpc_time - back : 0;
		double period_ns = (double)comp_qpc_to_ns(h->period_qpc, f);
		for (uint32_t i = 0; i < h->history_count; i++) {
			struct comp_weave_latency_entry *e =
			    &h->history[(h->history_index + COMP_WEAVE_LATENCY_HISTORY - 1 - i) % COMP_WEAVE_LATENCY_HISTORY];
			// Joins only an entry with the exact present count that still holds a horizon armed
			// before the shown tick.
			if (e->armed_horizon_ns == 0 || e->present_count != st.present_count || e->armed_qpc >= shown) {
				continue;
			}
			// The error is the actual time from arming to display minus the forecast, so a
			// positive value means the frame was shown later than forecast.
			double err = (double)comp_qpc_to_ns(shown - e->armed_qpc, f) - (double)e->armed_horizon_ns;
			int32_t r = round_periods(err, period_ns);
			if (tr) {
				struct comp_weave_latency_trace *t = &h->trace;
				t->joins++;
				t->sum_abs_err_ns += fabs(err);
				t->sum_err_ns += err;
				if (e->is_repaint) {
					t->repaint_joins++;
					t->repaint_sum_abs_err_ns += fabs(err);
					t->repaint_sum_err_ns += err;
				}
				t->lag_sum += lag;
				int32_t b = r < -2 ? -2 : (r > 4 ? 4 : r);
				t->residuals[b + 2]++;
			}
			po_observe(h, r, (uint64_t)period_ns, now_ns);
			// Clearing the horizon means each entry joins at most once.
			e->armed_horizon_ns = 0;
			break;
		}
	}

	// S row.
	if (csv) {
		// An S row is written only when the sync tick has advanced, so repeated statistics do not
		// duplicate rows.
		if (st.sync_qpc_time > h->last_logged_sync_qpc) {
			fprintf(h->csv, "S,%u,%u,%u,%llu,%llu\n", st.present_count, st.present_refresh_count,
			        st.sync_refresh_count, (unsigned long long)st.sync_qpc_time, (unsigned long long)now);
			h->last_logged_sync_qpc = st.sync_qpc_time;
		}
		fflush(h->csv);
	}
}


/*
 *
 * Forward horizon.
 *
 */

DEBUG_GET_ONCE_SWITCH(dp_forward_horizon, "HVN_DP_FORWARD_HORIZON", U_SWITCH_OFF_IF_0, true)

uint64_t
comp_weave_latency_dp_forward_horizon_ns(struct comp_weave_latency *h)
{
	return comp_weave_latency_dp_forward_horizon_ns_at(h, now_qpc());
}

uint64_t
comp_weave_latency_dp_forward_horizon_ns_at(struct comp_weave_latency *h, uint64_t now)
{
	// The arm is cleared first, so every early return leaves no horizon for the join.
	h->armed_horizon_ns = 0;
	h->armed_qpc = 0;
	if (!debug_get_switch_dp_forward_horizon()) {
		return 0;
	}
	bool loop = loop_on(h);
	uint64_t f = comp_weave_latency_qpc_frequency(h);
	uint64_t per = h->period_qpc;
	// Forecasts need a sync and a period; a sync older than half a second gives 0.
	if (h->last_sync_qpc == 0 || per == 0 || f == 0) {
		return 0;
	}
	if (now > h->last_sync_qpc && now - h->last_sync_qpc > f / 2) {
		return 0;
	}

	// Falls back to the other kind's lead when this kind has none yet, then clamps the lead to at
	// least 1 ms and at most one period.
	uint64_t lead = h->is_repaint ? h->lead_repaint_qpc : h->lead_app_qpc;
	if (lead == 0) {
		lead = h->is_repaint ? h->lead_app_qpc : h->lead_repaint_qpc;
	}
	uint64_t min_lead = f / 1000;
	if (lead < min_lead) {
		lead = min_lead;
	}
	if (lead > per) {
		lead = per;
	}

	// The first grid point after now + lead.
	uint64_t ready = now + lead;
	uint64_t vblank = h->last_sync_qpc;
	if (ready >= vblank) {
		vblank += ((ready - vblank) / per + 1) * per;
	}
	uint64_t horizon = vblank > now ? comp_qpc_to_ns(vblank - now, f) : 0;
	uint64_t period_ns = comp_qpc_to_ns(per, f);
	// The learned offset adds whole periods. A non-positive sum keeps the uncorrected horizon.
	if (loop && h->pipeline_offset != 0) {
		int64_t corrected = (int64_t)horizon + (int64_t)h->pipeline_offset * (int64_t)period_ns;
		if (corrected > 0) {
			horizon = (uint64_t)corrected;
		}
	}

	uint64_t now_ns = comp_qpc_to_ns(now, f);
	// The trace and the later join both see the corrected horizon.
	note_horizon(h, horizon, now_ns);
	h->armed_horizon_ns = horizon;
	h->armed_qpc = now;
	// Epoch counters advance only while the loop is on, so verdicts are judged only on loop-armed
	// horizons.
	if (loop) {
		h->epoch_armed++;
		h->armed_total++;
		po_epoch_close(h, now_ns);
	}
	return horizon;
}


/*
 *
 * Waits.
 *
 */

typedef HRESULT(WINAPI *wait_compositor_clock_fn)(UINT count, const HANDLE *handles, DWORD timeout_ms);

// Resolves the DirectComposition wait function once per process and returns false when it is
// absent. Otherwise it waits on the compositor clock with no extra handles and returns true,
// whatever the wait's result.
bool
comp_weave_latency_wait_compositor_clock(uint64_t period_ns)
{
	static int32_t state; // 0 not looked up, 1 missing, 2 found
	static wait_compositor_clock_fn fn;
	if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) == 0) {
		HMODULE dcomp = GetModuleHandleW(L"dcomp.dll");
		if (dcomp == NULL) {
			dcomp = LoadLibraryW(L"dcomp.dll");
		}
		wait_compositor_clock_fn found = NULL;
		if (dcomp != NULL) {
			found = (wait_compositor_clock_fn)(void *)GetProcAddress(dcomp, "DCompositionWaitForCompositorClock");
		}
		fn = found;
		__atomic_store_n(&state, found != NULL ? 2 : 1, __ATOMIC_RELEASE);
	}
	if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) != 2) {
		return false;
	}
	// The timeout is two periods in whole milliseconds, clamped to 4..100. 16.67 ms gives 33; with
	// no period it is 34.
	DWORD timeout = 34;
	if (period_ns > 0) {
		uint64_t ms = 2 * period_ns / MS_NS;
		timeout = (DWORD)(ms < 4 ? 4 : (ms > 100 ? 100 : ms));
	}
	fn(0, NULL, timeout);
	return true;
}

static uint64_t
real_wait_now(void *ctx)
{
	(void)ctx;
	return now_qpc();
}

// Short periods yield the rest of the time slice; longer ones sleep 1 ms.
static void
real_wait_pause(void *ctx, bool yield_only)
{
	(void)ctx;
	if (yield_only) {
		SwitchToThread();
	} else {
		Sleep(1);
	}
}

int
comp_weave_latency_wait_present_count(const struct comp_present_chain *chain,
                                      uint32_t target_count,
                                      uint64_t period_ns,
                                      uint64_t f)
{
	// Wires the performance counter and the real pause into the testable variant.
	struct comp_present_wait_clock clock = {real_wait_now, real_wait_pause, NULL};
	return comp_weave_latency_wait_present_count_with(chain, target_count, period_ns, f, &clock);
}

int
comp_weave_latency_wait_present_count_with(const struct comp_present_chain *chain,
                                           uint32_t target_count,
                                           uint64_t period_ns,
                                           uint64_t f,
                                           const struct comp_present_wait_clock *clock)
{
	// A zero target count or frequency, a missing clock or missing statistics all return the
	// no-statistics result without waiting.
	if (chain == NULL || chain->frame_statistics == NULL || target_count == 0 || f == 0 || clock == NULL) {
		return COMP_PRESENT_WAIT_NO_STATISTICS;
	}
	// The timeout is three periods, clamped to 5..100 ms, or 50 ms without a period: 16.67 ms
	// gives 50 and 6.94 ms gives 20.
	uint64_t timeout_ms = 50;
	if (period_ns > 0) {
		uint64_t ms = 3 * period_ns / MS_NS;
		timeout_ms = ms < 5 ? 5 : (ms > 100 ? 100 : ms);
	}
	uint64_t start = clock->now_qpc(clock->ctx);
	uint64_t deadline = start + timeout_ms * f / 1000;
	// Periods under 8 ms poll with yields instead of 1 ms sleeps.
	bool yield_only = period_ns > 0 && period_ns < 8 * MS_NS;
	for (;;) {
		struct comp_present_stats st;
		// Statistics are checked before the deadline, so a count reached late is still reported as
		// reached.
		if (!chain->frame_statistics(chain->ctx, &st)) {
			return COMP_PRESENT_WAIT_NO_STATISTICS;
		}
		if (st.present_count >= target_count) {
			return COMP_PRESENT_WAIT_REACHED;
		}
		if (clock->now_qpc(clock->ctx) >= deadline) {
			return COMP_PRESENT_WAIT_TIMED_OUT;
		}
		clock->pause(clock->ctx, yield_only);
	}
}


/*
 *
 * Frame witness.
 *
 */

int64_t
comp_frame_witness_parse_window_ns(const char *text)
{
	// Parses a window in seconds from 1 to 60, where 1 maps to 5 s. Text that is not a number, is
	// out of range or is empty gives 0, which turns the witness off; "10" gives 10 s.
	if (text == NULL || text[0] == '\0') {
		return 0;
	}
	long v = atol(text);
	if (v <= 0 || v > 60) {
		return 0;
	}
	return (v == 1 ? 5 : v) * (int64_t)S_NS;
}

bool
comp_frame_witness_enabled(struct comp_frame_witness *w)
{
	// A negative state means unread. The window is stored before the state, so a reader that sees
	// state 1 also sees the window; concurrent first callers parse the same text.
	int32_t state = __atomic_load_n(&w->state, __ATOMIC_ACQUIRE);
	if (state < 0) {
		char buf[64];
		int64_t window =
		    comp_frame_witness_parse_window_ns(u_debug_option_lookup("HVN_FRAME_WITNESS", buf, sizeof(buf), NULL));
		__atomic_store_n(&w->window_ns, window, __ATOMIC_RELEASE);
		state = window > 0 ? 1 : 0;
		__atomic_store_n(&w->state, state, __ATOMIC_RELEASE);
	}
	return state == 1;
}

void
comp_frame_witness_note_weave(struct comp_frame_witness *w, bool is_repaint, bool is_3d)
{
	if (!comp_frame_witness_enabled(w)) {
		return;
	}
	// Each weave counts as app or repaint, and 3D weaves are counted once more on their own.
	__atomic_fetch_add(is_repaint ? &w->repaints : &w->app_weaves, 1, __ATOMIC_RELAXED);
	if (is_3d) {
		__atomic_fetch_add(&w->weaves_3d, 1, __ATOMIC_RELAXED);
	}
}

void
comp_frame_witness_count_present(struct comp_frame_witness *w, const char *site, int64_t now_ns)
{
	if (!comp_frame_witness_enabled(w)) {
		return;
	}
	// The present is counted first. The first present only opens the window, and the
	// compare-exchange lets a single thread set its start.
	__atomic_fetch_add(&w->presents, 1, __ATOMIC_RELAXED);
	int64_t start = __atomic_load_n(&w->window_start_ns, __ATOMIC_ACQUIRE);
	if (start == 0) {
		__atomic_compare_exchange_n(&w->window_start_ns, &start, now_ns, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
		return;
	}
	int64_t window = __atomic_load_n(&w->window_ns, __ATOMIC_ACQUIRE);
	// Until the window length has passed, nothing is reported.
	if (now_ns - start < window) {
		return;
	}
	// Only the thread whose compare-exchange moves the start reports; the exchanges below read and
	// zero each counter.
	if (!__atomic_compare_exchange_n(&w->window_start_ns, &start, now_ns, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		return; // another thread reports this window
	}
	uint32_t presents = __atomic_exchange_n(&w->presents, 0, __ATOMIC_ACQ_REL);
	uint32_t weaves = __atomic_exchange_n(&w->app_weaves, 0, __ATOMIC_ACQ_REL);
	uint32_t repaints = __atomic_exchange_n(&w->repaints, 0, __ATOMIC_ACQ_REL);
	uint32_t weaves_3d = __atomic_exchange_n(&w->weaves_3d, 0, __ATOMIC_ACQ_REL);
	double s = (double)(now_ns - start) / 1e9;
	// idle means no weaves at all, 2d means none were 3D, 3d means every weave was 3D, and
	// anything else is mixed.
	const char *mode = "mixed";
	if (weaves + repaints == 0) {
		mode = "idle";
	} else if (weaves_3d == 0) {
		mode = "2d";
	} else if (weaves_3d >= weaves + repaints) {
		mode = "3d";
	}
	if (u_log_warn_enabled()) {
		U_LOG(U_LOGGING_WARN,
		      "[WITNESS] site=%s window=%.1fs presents/s=%.1f weaves/s=%.1f repaints/s=%.1f mode=%s present/s=%.1f "
		      "repaint/s=%.1f weave/s=%.1f",
		      site != NULL ? site : "?", s, presents / s, weaves / s, repaints / s, mode, presents / s,
		      repaints / s, weaves / s);
	}
}

// Late-weave governor.
#include "comp_weave_latency_governor.h"

#include "u_app_partition.h"
#include "u_debug.h"
#include "u_switch.h"
#include "u_log_limited.h"

#include <math.h>
#include <stdlib.h>

#include <windows.h>

// The ull suffix keeps products such as 250 * MS_NS and 150 * S_NS in 64 bits instead of
// overflowing int.
#define MS_NS 1000000ull
#define S_NS 1000000000ull

// atoi gives 0 for non-numeric text, so that case, like null, empty and negative input, yields 1.
// For example, "3" gives 3 and "7" is capped to 4.
int32_t
comp_weave_latency_parse_max_latency(const char *text)
{
	if (text == NULL || text[0] == '\0') {
		return 1;
	}
	int v = atoi(text);
	if (v <= 0) {
		return 1;
	}
	return v > 4 ? 4 : v;
}

int32_t
comp_weave_latency_get_max_latency(struct comp_weave_latency_governor *gov)
{
	// The -1 from COMP_WEAVE_LATENCY_GOVERNOR_INIT marks the settings as unread, so they are read
	// only once. depth starts at the configured maximum, so a fixed latency of 3 begins at depth
	// 3.
	if (gov->max_latency < 0) {
		char buf[64];
		gov->max_latency = comp_weave_latency_parse_max_latency(
		    u_debug_option_lookup("HVN_LATE_WEAVE_MAX_LATENCY", buf, sizeof(buf), NULL));
		gov->autobackoff = u_switch_get("HVN_LATE_WEAVE_AUTOBACKOFF", U_SWITCH_OFF_IF_0, true) ? 1 : 0;
		gov->slip_cap = u_switch_get("HVN_LATE_WEAVE_SLIP_CAP", U_SWITCH_OFF_IF_0, true) ? 1 : 0;
		gov->depth = gov->max_latency;
	}
	// repaint_hold has its own sentinel and is read separately from the other three settings.
	if (gov->repaint_hold < 0) {
		gov->repaint_hold = u_switch_get("HVN_LATE_WEAVE_REPAINT_HOLD", U_SWITCH_OFF_IF_0, true) ? 1 : 0;
	}
	return gov->max_latency;
}

int32_t
comp_weave_latency_need_depth(const struct comp_weave_latency_governor *gov)
{
	if (gov->period_ns <= 0.0 || gov->interval_ema_ns <= 0.0) {
		return 0;
	}
	// This is the depth whose queue covers the mark interval with 30% headroom. At a 16.7 ms
	// period and a 40 ms average, 40 / 21.7 = 1.84, which ceils to 2.
	double need = ceil(gov->interval_ema_ns / (1.3 * gov->period_ns));
	if (need < 1.0) {
		return 1;
	}
	return need > 4.0 ? 4 : (int32_t)need;
}

static uint64_t
ticks_since_ns(uint64_t now, uint64_t stamp, uint64_t f)
{
	// An unset stamp (0), or one later than now, counts as infinitely long ago, so every "within
	// the last N seconds" test fails for it.
	if (stamp == 0 || stamp > now) {
		return UINT64_MAX;
	}
	return comp_qpc_to_ns(now - stamp, f);
}

static uint64_t
doubled_capped(uint64_t v)
{
	uint64_t d = v * 2;
	// Doubling saturates at 300 s once the result reaches 150 s: 30 s becomes 60 s, then 120 s,
	// then 240 s, which is at least 150 s and so becomes 300 s and stays there.
	return d >= 150 * S_NS ? 300 * S_NS : d;
}

static void
log_change(struct comp_weave_latency_governor *gov, uint64_t now, uint64_t f, int32_t old_depth, const char *reason)
{
	gov->changes++;
	// Every change is counted, but at most one line is written per two seconds of ticks (2 * f).
	// Skipped lines are tallied, reported in the next line, and then reset.
	if (!u_log_due(&gov->last_change_line_qpc, now, 2 * f)) {
		gov->suppressed_lines++;
		return;
	}
	if (u_log_warn_enabled()) {
		U_LOG(U_LOGGING_WARN,
		      "Late-weave governor: depth %d -> %d (%s; interval %.1f ms, period %.1f ms, need %d, probe dwell "
		      "%llu s; change #%u, %u suppressed since last line)",
		      old_depth, gov->depth, reason, gov->interval_ema_ns / 1e6, gov->period_ns / 1e6,
		      comp_weave_latency_need_depth(gov), (unsigned long long)(gov->probe_dwell_ns / S_NS), gov->changes,
		      gov->suppressed_lines);
	}
	gov->suppressed_lines = 0;
}

int
comp_weave_latency_on_mark(struct comp_weave_latency_governor *gov, uint64_t f)
{
	LARGE_INTEGER now;
	QueryPerformanceCounter(&now);
	return comp_weave_latency_on_mark_at(gov, (uint64_t)now.QuadPart, f);
}

int
comp_weave_latency_on_mark_at(struct comp_weave_latency_governor *gov, uint64_t now, uint64_t f)
{
	// The settings are read first so that no -1 sentinel reaches the comparisons below. With f ==
	// 0 no tick can be converted, so nothing is learned or changed.
	comp_weave_latency_get_max_latency(gov);
	if (f == 0) {
		return 0;
	}

	// The interval sample.
	bool sample = false;
	double iv = 0.0;
	if (gov->last_mark_qpc != 0 && now > gov->last_mark_qpc) {
		uint64_t iv_ns = comp_qpc_to_ns(now - gov->last_mark_qpc, f);
		// A gap over 250 ms, such as a stall or a pause, resets the average and every counting run
		// instead of feeding one huge sample into the average.
		if (iv_ns > 250 * MS_NS) {
			gov->interval_ema_ns = 0.0;
			gov->starved_marks = 0;
			gov->calm_marks = 0;
			gov->window_marks = 0;
			gov->window_slips = 0;
			gov->quiet_windows = 0;
		} else {
			sample = true;
			iv = (double)iv_ns;
		}
	}
	// The first mark after a wait stamp consumes that stamp even when the gap is unusable. The
	// wait-to-mark average uses the same 0.1 weight as the interval.
	if (gov->wait_stamp_qpc != 0) {
		if (now >= gov->wait_stamp_qpc) {
			uint64_t w = comp_qpc_to_ns(now - gov->wait_stamp_qpc, f);
			if (w < 250 * MS_NS) {
				gov->wait_to_mark_ema_ns = gov->wait_to_mark_ema_ns == 0.0
				                               ? (double)w
				                               : gov->wait_to_mark_ema_ns + 0.1 * ((double)w - gov->wait_to_mark_ema_ns);
			}
		}
		gov->wait_stamp_qpc = 0;
	}
	// The mark time is stored even after a reset, so the next mark measures its interval from this
	// one.
	gov->last_mark_qpc = now;
	if (sample) {
		// The first sample seeds the average. After that, an average of 16 ms and a sample of 26
		// ms give 16 + 0.1 × 10 = 17 ms.
		gov->interval_ema_ns =
		    gov->interval_ema_ns == 0.0 ? iv : gov->interval_ema_ns + 0.1 * (iv - gov->interval_ema_ns);
	}

	// The partition paces the application: its marks say nothing about
	// saturation.
	if (u_app_partition_get_tier() == U_APP_PARTITION_TIER_ACTIVE) {
		// This warning is logged once, and only when the governor would otherwise be adapting (max
		// latency 1 with back-off on).
		if (gov->max_latency == 1 && gov->autobackoff == 1 && u_log_warn_enabled() &&
		    u_log_once_flag(&gov->partition_logged)) {
			U_LOG(U_LOGGING_WARN,
			      "Late-weave: app is PACED by the frame partition (divisor %u) -- governor held at max latency "
			      "%d; the app-mark interval is not a saturation signal here (#1339)",
			      u_app_partition_get_divisor(), gov->max_latency);
		}
		return 0;
	}

	// Only the default latency with back-off on adapts, and only once there is
	// a period and an interval to compare.
	if (gov->max_latency != 1 || gov->autobackoff != 1 || gov->period_ns <= 0.0 || gov->interval_ema_ns <= 0.0) {
		return 0;
	}
	double period = gov->period_ns;
	double ema = gov->interval_ema_ns;

	// Repaints fill the queue levels a deeper latency would add.
	if (gov->repaint_hold == 1 && ticks_since_ns(now, gov->last_repaint_qpc, f) < S_NS) {
		if (u_log_warn_enabled() && u_log_once_flag(&gov->repaint_hold_logged)) {
			U_LOG(U_LOGGING_WARN,
			      "Late-weave: repaints are flowing -- governor holds max latency %d; the queue levels a "
			      "saturated app earns are what repaints fill, and that depth is latency the eye predictor "
			      "cannot see on a blind arm (#1339; HVN_LATE_WEAVE_REPAINT_HOLD=0 disables)",
			      gov->max_latency);
		}
		// While a repaint arrived within the last second, depth can only walk down, one step per
		// mark, toward max_latency. At or below it, the mark changes nothing.
		if (gov->depth <= gov->max_latency) {
			return 0;
		}
		int32_t old = gov->depth;
		gov->starved_marks = 0;
		gov->calm_marks = 0;
		gov->depth--;
		gov->last_change_qpc = now;
		log_change(gov, now, f, old, "repaints flowing (#1339)");
		return -1;
	}

	// Slip window of 120 marks.
	int32_t need = comp_weave_latency_need_depth(gov);
	// Only real interval samples count toward the 120-mark window. A slip is an interval over 1.55
	// periods, for example above 25.8 ms at a 16.7 ms period.
	if (sample) {
		gov->window_marks++;
		if (iv > 1.55 * period) {
			gov->window_slips++;
		}
	}
	if (gov->window_marks >= 120) {
		int32_t slips = gov->window_slips;
		gov->window_marks = 0;
		gov->window_slips = 0;
		if (slips < 10) {
			gov->quiet_windows++;
		} else {
			gov->quiet_windows = 0;
			// Without the slip cap the target is the deepest queue, 4. With the cap it is one
			// level above need, capped at 4, so a need of 2 gives a target of 3.
			int32_t target = 4;
			if (gov->slip_cap == 1) {
				target = (need > 1 ? need : 1) + 1;
				target = target > 4 ? 4 : target;
			}
			if (gov->depth < target) {
				// A raise within twice the probe dwell of the last return probe means the probe
				// was premature, so the wait before the next probe doubles.
				if (gov->slip_cap == 1 &&
				    ticks_since_ns(now, gov->last_return_probe_qpc, f) < 2 * gov->probe_dwell_ns) {
					gov->probe_dwell_ns = doubled_capped(gov->probe_dwell_ns);
				}
				int32_t old = gov->depth;
				gov->starved_marks = 0;
				gov->calm_marks = 0;
				gov->depth++;
				gov->last_change_qpc = now;
				log_change(gov, now, f, old, "slip-rate escalation");
				return 1;
			}
			// At or above the capped target but below 4 there is nothing more to do. Only a depth
			// of 4 goes on to suspend the stage-2 wait.
			if (gov->depth < 4) {
				return 0;
			}
			// At the deepest queue the stage-2 wait is suspended.
			if (ticks_since_ns(now, gov->stage2_hold_started_qpc, f) >= 60 * S_NS) {
				// A hold started more than 60 s after the previous one restarts at 10 s; a sooner
				// one doubles it (10, 20, 40 s …) up to the 300 s cap. The end tick is now plus
				// the hold in ticks.
				gov->stage2_hold_ns = 10 * S_NS;
			} else {
				gov->stage2_hold_ns = doubled_capped(gov->stage2_hold_ns);
			}
			gov->stage2_hold_started_qpc = now;
			gov->stage2_hold_until_qpc = now + comp_ns_to_qpc(gov->stage2_hold_ns, f);
		}
	}

	// Starvation.
	if (ema > gov->depth * period * 1.3 && gov->depth < 4) {
		// Starvation means the average exceeds depth × 1.3 periods (at depth 1 and 16.7 ms, above
		// 21.7 ms). It takes 30 starved marks in a row before depth moves.
		gov->calm_marks = 0;
		gov->starved_marks++;
		if (gov->starved_marks < 30) {
			return 0;
		}
		// A backoff within 5 s of a return probe shows the probe failed, so the dwell doubles.
		if (ticks_since_ns(now, gov->last_return_probe_qpc, f) < 5 * S_NS) {
			gov->probe_dwell_ns = doubled_capped(gov->probe_dwell_ns);
		}
		int32_t old = gov->depth;
		// Depth jumps straight to need when need is higher, otherwise it rises one step. For
		// example, need 3 at depth 1 gives depth 3.
		gov->depth = need > gov->depth ? need : gov->depth + 1;
		gov->starved_marks = 0;
		gov->last_change_qpc = now;
		log_change(gov, now, f, old, "starvation backoff");
		return 1;
	}

	// Return probe.
	gov->starved_marks = 0;
	// A mark is calm when the average fits the next shallower depth with a 5% margin. At depth 2
	// and a 16.7 ms period, that means below 16.7 × 1.3 × 0.95 = 20.6 ms.
	if (gov->depth >= 2 && ema < (gov->depth - 1) * period * 1.3 * 0.95) {
		gov->calm_marks++;
	} else {
		gov->calm_marks = 0;
	}
	// A return probe needs 300 calm marks in a row and more than the dwell since the last change.
	// With the slip cap it also needs three quiet windows or a need below the depth.
	if (gov->calm_marks >= 300 && ticks_since_ns(now, gov->last_change_qpc, f) > gov->probe_dwell_ns &&
	    (gov->slip_cap != 1 || gov->quiet_windows >= 3 || need < gov->depth)) {
		int32_t old = gov->depth;
		gov->calm_marks = 0;
		gov->last_return_probe_qpc = now;
		gov->depth--;
		gov->last_change_qpc = now;
		log_change(gov, now, f, old, "return probe");
		return -1;
	}
	return 0;
}

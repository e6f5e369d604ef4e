// Repaint trace report.
#include "u_repaint_trace.h"

#include "u_log_limited.h"

#include <stdio.h>

// Reads the shared configuration, as u_repaint_gate_open does, before reporting.
void
u_repaint_trace_report(struct u_repaint_trace *trace,
                       uint64_t now_ns,
                       const char *site,
                       struct u_repaint_gate *gate,
                       uint64_t period_ns,
                       const uint64_t *partition)
{
	struct u_repaint_gate_config config = u_repaint_gate_get_config();
	u_repaint_trace_report_with(trace, &config, now_ns, site, gate, period_ns, partition);
}

void
u_repaint_trace_report_with(struct u_repaint_trace *trace,
                            const struct u_repaint_gate_config *config,
                            uint64_t now_ns,
                            const char *site,
                            struct u_repaint_gate *gate,
                            uint64_t period_ns,
                            const uint64_t *partition)
{
	// The first call only opens the window. Later calls return until U_REPAINT_TRACE_WINDOW_NS has
	// passed, and a clock reading before the window start also returns without restarting it.
	if (trace->window_start_ns == 0) {
		trace->window_start_ns = now_ns;
		return;
	}
	if (now_ns < trace->window_start_ns || now_ns - trace->window_start_ns < U_REPAINT_TRACE_WINDOW_NS) {
		return;
	}

	uint64_t p = period_ns;
	uint32_t mode = u_repaint_gate_mode(gate);
	uint32_t d = config->divisor;
	// Rates divide by the actual window length in seconds, which exceeds the nominal window when
	// calls are sparse.
	double dt = (double)(now_ns - trace->window_start_ns) / 1e9;
	uint32_t votes = 0;
	uint32_t samples = 0;
	uint32_t n = u_repaint_gate_cadence(gate, p, &votes, &samples);
	uint32_t slips = 0;
	uint32_t budget = 0;
	const char *mode_text = "default";
	char suffix[256] = "";

	// The branches mirror u_repaint_gate_open_with so the report shows the N and budget the gate
	// works with. In the partition the budget is d - 1 with no deduction for slips, as in the
	// gate.
	if (d >= 2 && mode != U_REPAINT_GATE_MODE_LEGACY && partition != NULL && *partition != 0) {
		n = d;
		budget = d - 1;
		slips = u_repaint_gate_count_slips(gate, d * p + p / 2);
		mode_text = "partition";
		if (trace->app_valid) {
			snprintf(suffix, sizeof(suffix),
			         " app{rel=%u forfeit=%u lock_max=%.2fms wait_max=%.2fms s2_max=%.2fms drain=%u to=%u "
			         "inst=%u}",
			         trace->app_releases, trace->app_forfeits, (double)trace->lock_max_ns / 1e6,
			         (double)trace->wait_max_ns / 1e6, (double)trace->stage2_max_ns / 1e6, trace->drained,
			         trace->timeouts, trace->instant);
		}
	} else {
		bool fill_valid = mode == U_REPAINT_GATE_MODE_FILL && u_repaint_gate_fill_valid(gate, p);
		if (n >= 2) {
			slips = u_repaint_gate_count_slips(gate, n * p + p / 2);
		}
		if (fill_valid) {
			uint64_t ema = gate->interval_ema_ns;
			uint32_t s = u_repaint_gate_count_slips(gate, ema + p / 2) / 3;
			// The budget is the whole periods that fit in the average minus half a period, less
			// one per three slips. For example, a 48 ms average at 16 ms with no slips gives 40 /
			// 16 = 2. fill_valid ensures an average of at least a period, so the subtraction
			// cannot wrap.
			int64_t b = (int64_t)((ema - p / 2) / p) - (int64_t)s;
			budget = b > 0 ? (uint32_t)b : 0u;
		} else if (n < 2) {
			budget = 0;
		} else {
			int64_t b = (int64_t)n - 1 - (int64_t)(slips / 3);
			budget = b > 0 ? (uint32_t)b : 0u;
		}
		switch (mode) {
		case U_REPAINT_GATE_MODE_LEGACY: mode_text = "legacy"; break;
		// A fallback name marks a mode whose condition fails, so the gate is applying the quiet
		// threshold instead.
		case U_REPAINT_GATE_MODE_FILL: mode_text = fill_valid ? "fill" : "fill-fallback"; break;
		case U_REPAINT_GATE_MODE_ADAPTIVE: mode_text = n == 2 ? "adaptive" : "adaptive-fallback"; break;
		default: mode_text = "default"; break;
		}
	}

	if (u_log_warn_enabled()) {
		U_LOG(U_LOGGING_WARN,
		      "#1257 trace site=%s: ticks/s=%.1f fires/s=%.1f tick_iv=%.2fms fire=%.2fms pace=%.2fms "
		      "bail{armed=%u gate=%u race=%u} gate{mode=%s N=%u votes=%u/%u slips=%u budget=%u ema=%.1fms "
		      "jit=%.1fms samples=%u}%s",
		      site != NULL ? site : "?", trace->ticks / dt, trace->fires / dt,
		      (double)trace->tick_interval_ema_ns / 1e6, (double)trace->fire_ns / 1e6,
		      (double)trace->pace_ns / 1e6, trace->bail_armed, trace->bail_gate, trace->bail_race, mode_text, n,
		      votes, samples, slips, budget, (double)gate->interval_ema_ns / 1e6,
		      (double)gate->jitter_ema_ns / 1e6, gate->samples, suffix);
	}

	// Counters restart for the next window. The tick interval average and the fire and pace times
	// are not cleared here and carry over.
	trace->ticks = 0;
	trace->fires = 0;
	trace->bail_armed = 0;
	trace->bail_gate = 0;
	trace->bail_race = 0;
	trace->lock_max_ns = 0;
	trace->wait_max_ns = 0;
	trace->stage2_max_ns = 0;
	trace->drained = 0;
	trace->timeouts = 0;
	trace->instant = 0;
	trace->window_start_ns = now_ns;
}

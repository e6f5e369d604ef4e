// Late-weave governor steps, the latency harness's CSV rows and joins, the
// forward horizon with its learned offset, cap and verdicts, the horizon
// trace, the present-count wait and the frame witness, all on synthetic
// tick stamps (10 MHz: one tick is 100 ns) and fake swap-chain statistics.

#include "comp_weave_latency.h"
#include "u_app_partition.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// At 10 MHz one tick is 100 ns, so a tick count times 100 gives nanoseconds, as the expected
// horizons below do.
constexpr uint64_t F = 10000000;      // ticks per second
constexpr uint64_t kTickMs = F / 1000; // ticks per millisecond
// Stamps start far from zero, so subtractions such as t - F - 1 stay positive and a zero stamp can
// still read as unset.
constexpr uint64_t kBase = 1000 * F;   // a clock that has run for a while

/*
 *
 * Governor.
 *
 */

comp_weave_latency_governor
governor(int32_t max_latency = 1)
{
	// Starts from the static initial state, then turns on autobackoff, the repaint hold and the
	// slip cap. Depth starts at the given max latency and the period is 60 Hz (16,666,667 ns), so
	// every test begins at its ceiling depth unless it sets depth itself.
	comp_weave_latency_governor g = COMP_WEAVE_LATENCY_GOVERNOR_INIT;
	g.max_latency = max_latency;
	g.autobackoff = 1;
	g.repaint_hold = 1;
	g.slip_cap = 1;
	g.depth = max_latency;
	g.period_ns = 16666667.0;
	return g;
}

// Marks at the given intervals (ms) from *t; returns the step results.
std::vector<int>
marks(comp_weave_latency_governor *g, uint64_t *t, double interval_ms, int count)
{
	// The stamp moves before each mark, so the first interval the governor can measure is the one
	// given: 16.0 ms becomes 160,000 ticks.
	std::vector<int> r;
	for (int i = 0; i < count; i++) {
		*t += (uint64_t)(interval_ms * kTickMs);
		r.push_back(comp_weave_latency_on_mark_at(g, *t, F));
	}
	return r;
}

int
sum(const std::vector<int> &v)
{
	// Counts every nonzero step result, so raises (1) and lowers (-1) both count as one change.
	int s = 0;
	for (int x : v) {
		s += x != 0 ? 1 : 0;
	}
	return s;
}

TEST(Governor, MaxLatencyParsing)
{
	// Unset, empty, zero and negative text all give 1; 9 is held at 4, the largest accepted depth.
	struct Case
	{
		const char *text;
		int32_t want;
	} cases[] = {{nullptr, 1}, {"", 1}, {"0", 1}, {"-2", 1}, {"1", 1}, {"3", 3}, {"4", 4}, {"9", 4}};
	for (const auto &c : cases) {
		EXPECT_EQ(comp_weave_latency_parse_max_latency(c.text), c.want) << (c.text ? c.text : "(unset)");
	}
}

TEST(Governor, StaticInitialState)
{
	// Both holds are in nanoseconds: 10 s for the stage-two hold and 30 s for the probe dwell.
	comp_weave_latency_governor g = COMP_WEAVE_LATENCY_GOVERNOR_INIT;
	EXPECT_EQ(g.max_latency, -1);
	EXPECT_EQ(g.depth, 1);
	EXPECT_EQ(g.stage2_hold_ns, 10000000000ull);
	EXPECT_EQ(g.probe_dwell_ns, 30000000000ull);
}

TEST(Governor, NeedDepth)
{
	// The expected depths are the whole periods in the interval: 40 / 16.67 is 2.4 and gives 2, 60
	// / 16.67 is 3.6 and gives 3, 500 ms is held at 4. A zero interval or a zero period gives 0.
	struct Case
	{
		double ema_ms, period_ms;
		int32_t want;
	} cases[] = {{0, 16.67, 0}, {20, 0, 0}, {16.67, 16.67, 1}, {40, 16.6666667, 2},
	             {60, 16.6666667, 3}, {500, 16.67, 4}};
	for (const auto &c : cases) {
		comp_weave_latency_governor g = governor();
		g.interval_ema_ns = c.ema_ms * 1e6;
		g.period_ns = c.period_ms * 1e6;
		EXPECT_EQ(comp_weave_latency_need_depth(&g), c.want) << c.ema_ms << " ms at " << c.period_ms;
	}
}

TEST(Governor, StarvationRaisesToTheNeededDepth)
{
	// Collects the log lines written during the test, so exact messages can be counted.
	log_capture cap;
	comp_weave_latency_governor g = governor();
	uint64_t t = kBase;
	// The first of the 30 marks has no earlier mark, so only 29 starved intervals are counted and
	// none of them raises.
	auto r = marks(&g, &t, 40.0, 30);
	EXPECT_EQ(sum(r), 0) << "29 starved marks are not enough";
	EXPECT_EQ(g.starved_marks, 29);
	// The 30th starved interval raises the depth to the need for 40 ms (2). The counter is cleared
	// and the change is stamped at this mark.
	r = marks(&g, &t, 40.0, 1);
	EXPECT_EQ(r[0], 1);
	EXPECT_EQ(g.depth, 2);
	EXPECT_EQ(g.starved_marks, 0);
	EXPECT_EQ(g.last_change_qpc, t);
	EXPECT_EQ(cap.count("Late-weave governor: depth 1 -> 2 (starvation backoff; interval 40.0 ms, period 16.7 ms, "
	                    "need 2, probe dwell 30 s; change #1, 0 suppressed since last line)"),
	          1u)
	    << (cap.lines().empty() ? "" : cap.lines().back());
}

TEST(Governor, AboveOneNeverChanges)
{
	// With max latency 2 the governor neither raises on 60 ms starvation nor lowers on 10 ms calm
	// marks.
	comp_weave_latency_governor g = governor(2);
	uint64_t t = kBase;
	EXPECT_EQ(sum(marks(&g, &t, 60.0, 200)), 0);
	EXPECT_EQ(sum(marks(&g, &t, 10.0, 400)), 0);
	EXPECT_EQ(g.depth, 2);
}

TEST(Governor, HeldWhileThePartitionPacesTheApp)
{
	log_capture cap;
	// The partition tier is process-wide, so it is set back to undecided right after the marks,
	// before anything can leave it set for later tests.
	u_app_partition_set_tier(U_APP_PARTITION_TIER_ACTIVE);
	comp_weave_latency_governor g = governor();
	uint64_t t = kBase;
	EXPECT_EQ(sum(marks(&g, &t, 50.0, 100)), 0);
	EXPECT_EQ(g.depth, 1);
	u_app_partition_set_tier(U_APP_PARTITION_TIER_UNDECIDED);
	EXPECT_EQ(cap.count("Late-weave: app is PACED by the frame partition (divisor 0) -- governor held at max latency "
	                    "1; the app-mark interval is not a saturation signal here (#1339)"),
	          1u);
	EXPECT_GT(g.interval_ema_ns, 0.0) << "the interval is still measured";
}

TEST(Governor, RepaintsHoldAndLowerTheDepth)
{
	log_capture cap;
	comp_weave_latency_governor g = governor();
	// Depth 3 is above the max of 1. Two warm-up marks give the first interval sample. A repaint
	// stamped at the last mark makes each following mark lower the depth by one.
	g.depth = 3;
	uint64_t t = kBase;
	marks(&g, &t, 16.0, 2);
	g.last_repaint_qpc = t;
	auto r = marks(&g, &t, 16.0, 1);
	EXPECT_EQ(r[0], -1);
	EXPECT_EQ(g.depth, 2);
	EXPECT_EQ(cap.count_containing("(repaints flowing (#1339); "), 1u);
	r = marks(&g, &t, 16.0, 1);
	EXPECT_EQ(r[0], -1);
	EXPECT_EQ(g.depth, 1);
	// From depth 1, even 60 ms starvation raises nothing while repaints hold the governor.
	EXPECT_EQ(sum(marks(&g, &t, 60.0, 40)), 0) << "starving, but repaints began within the last second";
	// A repaint stamp one tick more than a second before the mark: still no change, and the hold
	// line is logged once.
	g.last_repaint_qpc = t - F - 1;
	EXPECT_EQ(sum(marks(&g, &t, 60.0, 1)), 0);
	EXPECT_EQ(cap.count_containing("Late-weave: repaints are flowing -- governor holds max latency 1;"), 1u);
}

TEST(Governor, SlipRateEscalation)
{
	log_capture cap;
	comp_weave_latency_governor g = governor();
	uint64_t t = kBase;
	marks(&g, &t, 16.6, 1); // first mark: no sample
	int raised = 0;
	int at = -1;
	// i % 12 == 0 puts 10 slips in the 120 marks (12, 24 ... 120), and the last one falls on the
	// judging mark.
	for (int i = 1; i <= 120; i++) {
		// Every 12th interval slips past 1.55 periods; the average stays
		// below the starvation line.
		int r = marks(&g, &t, i % 12 == 0 ? 30.0 : 16.6, 1)[0];
		if (r == 1) {
			raised++;
			at = i;
		}
	}
	EXPECT_EQ(raised, 1);
	EXPECT_EQ(at, 120) << "the window is judged at its 120th mark";
	EXPECT_EQ(g.depth, 2) << "slip cap: need 1 + 1";
	EXPECT_EQ(cap.count_containing("(slip-rate escalation; "), 1u);

	// Nine slips in a window is a quiet window.
	comp_weave_latency_governor q = governor();
	t = kBase;
	marks(&q, &t, 16.6, 1);
	for (int i = 1; i <= 120; i++) {
		marks(&q, &t, i % 13 == 0 ? 30.0 : 16.6, 1);
	}
	EXPECT_EQ(q.depth, 1);
	EXPECT_EQ(q.quiet_windows, 1);
}

TEST(Governor, DeepestQueueSuspendsTheStageTwoWait)
{
	comp_weave_latency_governor g = governor();
	// At the deepest queue, the same 10-slip window that raised depth 1 changes nothing. It
	// instead sets a stage-two hold of 10 s from the judging mark, and a second window doubles the
	// hold to 20 s.
	g.depth = 4;
	uint64_t t = kBase;
	marks(&g, &t, 16.6, 1);
	auto window = [&] {
		int changes = 0;
		for (int i = 1; i <= 120; i++) {
			changes += marks(&g, &t, i % 12 == 0 ? 30.0 : 16.6, 1)[0] != 0 ? 1 : 0;
		}
		return changes;
	};
	EXPECT_EQ(window(), 0);
	EXPECT_EQ(g.depth, 4);
	EXPECT_EQ(g.stage2_hold_ns, 10000000000ull);
	EXPECT_EQ(g.stage2_hold_until_qpc, t + 10 * F);
	EXPECT_EQ(window(), 0);
	EXPECT_EQ(g.stage2_hold_ns, 20000000000ull) << "a second suspension within 60 s doubles";
	EXPECT_EQ(g.stage2_hold_until_qpc, t + 20 * F);
}

TEST(Governor, ReturnProbeAfterTheDwell)
{
	log_capture cap;
	comp_weave_latency_governor g = governor();
	g.depth = 2;
	uint64_t t = kBase;
	// Depth 2, changed at this very stamp, so a return probe must first wait out the 30 s dwell.
	g.last_change_qpc = t; // changed just now: the dwell (30 s) must pass
	marks(&g, &t, 16.0, 1);
	EXPECT_EQ(sum(marks(&g, &t, 16.0, 400)), 0) << "6.4 s is inside the probe dwell";
	EXPECT_GE(g.calm_marks, 300);
	t += 24 * F; // quiet gap longer than 250 ms restarts the sample statistics
	marks(&g, &t, 16.0, 1);
	// 6.4 s of marks plus the 24 s gap put the clock past the dwell. The next 300 calm marks end
	// with exactly one lower, on the last mark.
	auto r = marks(&g, &t, 16.0, 300);
	EXPECT_EQ(r.back(), -1) << "the 300th calm mark after the dwell probes back";
	EXPECT_EQ(sum(r), 1);
	EXPECT_EQ(g.depth, 1);
	EXPECT_EQ(g.last_return_probe_qpc, t);
	EXPECT_EQ(cap.count_containing("depth 2 -> 1 (return probe; "), 1u);

	// Starving again within 5 s of the probe doubles the dwell (the average
	// crosses the starvation line on the third 40 ms mark).
	auto s = marks(&g, &t, 40.0, 40);
	EXPECT_EQ(sum(s), 1);
	EXPECT_EQ(g.depth, 2);
	EXPECT_EQ(g.probe_dwell_ns, 60000000000ull);
}

TEST(Governor, DwellDoublingIsCapped)
{
	comp_weave_latency_governor g = governor();
	uint64_t t = kBase;
	// A starvation raise right after a return probe doubles the dwell. From 120 s, the doubled 240
	// s is past 150 s, and the dwell becomes 300 s.
	g.probe_dwell_ns = 120000000000ull;
	g.last_return_probe_qpc = t;
	// 31 marks at 40 ms give 30 starved intervals, the count that raises.
	auto r = marks(&g, &t, 40.0, 31);
	EXPECT_EQ(r.back(), 1);
	EXPECT_EQ(g.probe_dwell_ns, 300000000000ull) << "240 s is past 150 s: 300 s";
}

TEST(Governor, ChangeLinesWithinTwoSecondsAreCounted)
{
	log_capture cap;
	comp_weave_latency_governor g = governor();
	// From depth 4 with a repaint stamp, three marks within 50 ms lower the depth three times.
	// Only the first change is logged and the other two are counted as suppressed.
	g.depth = 4;
	uint64_t t = kBase;
	marks(&g, &t, 16.0, 1);
	g.last_repaint_qpc = t;
	marks(&g, &t, 16.0, 3); // 4 -> 3 -> 2 -> 1 within 50 ms
	EXPECT_EQ(g.depth, 1);
	EXPECT_EQ(g.changes, 3u);
	EXPECT_EQ(cap.count_containing("Late-weave governor: depth"), 1u);
	EXPECT_EQ(g.suppressed_lines, 2u);
	g.depth = 2;
	// Two seconds later, the next change line is printed again. It carries the running change
	// number (4) and the 2 suppressed lines, then the suppressed count goes back to 0.
	t += 2 * F;
	marks(&g, &t, 16.0, 1); // after the gap: no sample
	g.last_repaint_qpc = t;
	EXPECT_EQ(marks(&g, &t, 16.0, 1)[0], -1);
	EXPECT_EQ(cap.count_containing("change #4, 2 suppressed since last line)"), 1u);
	EXPECT_EQ(g.suppressed_lines, 0u);
}

TEST(Governor, LongGapRestartsTheStatistics)
{
	comp_weave_latency_governor g = governor();
	uint64_t t = kBase;
	// 20 marks at 40 ms give 19 starved intervals. A 300 ms interval is past the 250 ms gap, and
	// it clears the average, the starved count and the slip window.
	marks(&g, &t, 40.0, 20);
	EXPECT_EQ(g.starved_marks, 19);
	marks(&g, &t, 300.0, 1);
	EXPECT_EQ(g.interval_ema_ns, 0.0);
	EXPECT_EQ(g.starved_marks, 0);
	EXPECT_EQ(g.window_marks, 0);
}

TEST(Governor, WaitToMarkAverage)
{
	comp_weave_latency_governor g = governor();
	uint64_t t = kBase;
	marks(&g, &t, 16.0, 1);
	// The wait stamp lies 2 ms after the last mark and the mark comes 12 ms after it, so the first
	// wait-to-mark sample is 10 ms and becomes the average outright.
	g.wait_stamp_qpc = t + 2 * kTickMs;
	t += 12 * kTickMs;
	comp_weave_latency_on_mark_at(&g, t, F);
	EXPECT_DOUBLE_EQ(g.wait_to_mark_ema_ns, 10e6);
	EXPECT_EQ(g.wait_stamp_qpc, 0u);
	// A second sample of 20 ms moves the average by a tenth: 0.9 × 10 + 0.1 × 20 = 11 ms. Each
	// mark consumes the wait stamp and sets it back to 0.
	g.wait_stamp_qpc = t;
	t += 20 * kTickMs;
	comp_weave_latency_on_mark_at(&g, t, F);
	EXPECT_DOUBLE_EQ(g.wait_to_mark_ema_ns, 11e6);
}


/*
 *
 * Harness over a simulated display.
 *
 */

struct FakeChain
{
	// The count that last() reports as the latest present.
	uint32_t last_count = 0;
	// While false, frame_stats reports failure but still counts the poll.
	bool have_stats = false;
	comp_present_stats stats = {};
	// Counts frame_stats calls; the advance below is keyed to it.
	int polls = 0;
	uint32_t advance_every = 0; // present_count + 1 every n polls (wait tests)

	static bool
	last(void *ctx, uint32_t *out)
	{
		*out = static_cast<FakeChain *>(ctx)->last_count;
		return true;
	}
	static bool
	frame_stats(void *ctx, comp_present_stats *out)
	{
		auto *c = static_cast<FakeChain *>(ctx);
		c->polls++;
		// The advance happens before the failure check, so the hidden count keeps moving even
		// while statistics fail.
		if (c->advance_every != 0 && c->polls % c->advance_every == 0) {
			c->stats.present_count++;
		}
		if (!c->have_stats) {
			return false;
		}
		*out = c->stats;
		return true;
	}
	comp_present_chain
	chain()
	{
		// The callbacks receive this object as their context, so the returned chain must not
		// outlive the FakeChain.
		return {last, frame_stats, this};
	}
};

// A panel at a fixed period: weave i is armed and presented 0.5 ms after
// vblank i (present count i + 1) and shown r_true periods after the vblank
// predicted without offset; statistics arrive once that vblank has passed.
struct Display
{
	// The harness under test, zero-initialized, with the fields below set by the constructor.
	comp_weave_latency h = {};
	FakeChain fc;
	comp_present_chain chain;
	uint64_t per;
	int r_true;
	// When false, the statistics report present count 0, which matches no present, so no weave is
	// ever joined.
	bool join = true;
	// Index of the next frame; frame i is armed just after vblank i.
	uint64_t i = 0;

	Display(uint64_t period_ticks, int late_periods) : per(period_ticks), r_true(late_periods)
	{
		h.qpc_frequency = F;
		// csv_state 1 is the state a failed open leaves behind, so these frames write no CSV.
		h.csv_state = 1;
		h.loop_state = COMP_WEAVE_LATENCY_ON;
		h.trace_state = COMP_WEAVE_LATENCY_OFF;
		chain = fc.chain();
	}

	uint64_t
	vblank(uint64_t n) const
	{
		// Vblank n lies n periods after kBase, in ticks.
		return kBase + n * per;
	}

	// One weave and present; returns the horizon handed out.
	uint64_t
	frame(bool repaint = false)
	{
		// 5000 ticks (0.5 ms) after the vblank. The weave is armed with no display time before the
		// horizon is asked for, so the horizon is stored on that arm.
		uint64_t now = vblank(i) + 5000;
		comp_weave_latency_arm(&h, now, 0, repaint);
		uint64_t horizon = comp_weave_latency_dp_forward_horizon_ns_at(&h, now);
		fc.last_count = (uint32_t)i + 1;
		// Frame i reports the weave presented r_true frames earlier as shown: with r_true 1, frame
		// 2 reports count 1. Until then there are no statistics at all.
		int64_t shown_count = (int64_t)i - r_true;
		if (shown_count >= 1) {
			fc.have_stats = true;
			fc.stats.present_count = join ? (uint32_t)shown_count : 0;
			fc.stats.present_refresh_count = (uint32_t)i;
			fc.stats.sync_refresh_count = (uint32_t)i;
			fc.stats.sync_qpc_time = vblank(i);
		}
		// The present follows the weave by 1000 ticks (0.1 ms).
		comp_weave_latency_on_present_at(&h, "test", &chain, nullptr, now + 1000);
		i++;
		return horizon;
	}
};

TEST(Harness, OffsetCapPerRefreshRate)
{
	struct Case
	{
		// 240 Hz and 120 Hz allow an offset of 4 periods, 60 Hz allows 3, 30 Hz allows 1, and an
		// unknown period allows none.
		uint64_t period_ns;
		int32_t want;
	} cases[] = {{4166667, 4}, {8333333, 4}, {16666667, 3}, {33333333, 1}, {0, 0}};
	for (const auto &c : cases) {
		EXPECT_EQ(comp_weave_latency_offset_cap(c.period_ns), c.want) << c.period_ns;
	}
}

TEST(Harness, LearnsThePeriodAndTheHorizon)
{
	// 166,667 ticks is a 16.6667 ms period; each weave is shown one period later than the
	// predicted vblank.
	Display d(166667, 1);
	EXPECT_EQ(d.frame(), 0u) << "no statistics yet";
	for (int k = 0; k < 3; k++) {
		d.frame();
	}
	EXPECT_EQ(d.h.period_qpc, 166667u);
	// Lead is one tick of weave-to-present (1000 ticks), raised to 1 ms:
	// the next vblank after now + 1 ms is the following one.
	uint64_t now = d.vblank(d.i) + 5000;
	// Sync on vblank i and now 5000 ticks after it: the next vblank is 161,667 ticks away, which
	// is 16,166,700 ns.
	d.h.last_sync_qpc = d.vblank(d.i);
	uint64_t horizon = comp_weave_latency_dp_forward_horizon_ns_at(&d.h, now);
	EXPECT_EQ(horizon, (166667u - 5000u) * 100u);
	EXPECT_EQ(d.h.armed_horizon_ns, horizon);
	EXPECT_EQ(d.h.armed_qpc, now);

	// A lead longer than the time left to the vblank moves to the next one.
	d.h.lead_app_qpc = 165000;
	EXPECT_EQ(comp_weave_latency_dp_forward_horizon_ns_at(&d.h, now), (2 * 166667u - 5000u) * 100u);
	// Repaint weaves use their own lead, the application's when they have none.
	d.h.is_repaint = 1;
	d.h.lead_repaint_qpc = 0;
	EXPECT_EQ(comp_weave_latency_dp_forward_horizon_ns_at(&d.h, now), (2 * 166667u - 5000u) * 100u);
	d.h.lead_repaint_qpc = 1000;
	EXPECT_EQ(comp_weave_latency_dp_forward_horizon_ns_at(&d.h, now), (166667u - 5000u) * 100u);
	// A lead above one period is cut to the period.
	d.h.lead_repaint_qpc = 10 * 166667;
	EXPECT_EQ(comp_weave_latency_dp_forward_horizon_ns_at(&d.h, now), (2 * 166667u - 5000u) * 100u);
}

TEST(Harness, HorizonIsZeroOnStaleStatistics)
{
	Display d(166667, 1);
	for (int k = 0; k < 4; k++) {
		d.frame();
	}
	// A horizon is handed out up to half a second after the last sync and refused one tick later.
	uint64_t sync = d.h.last_sync_qpc;
	EXPECT_GT(comp_weave_latency_dp_forward_horizon_ns_at(&d.h, sync + F / 2), 0u);
	EXPECT_EQ(comp_weave_latency_dp_forward_horizon_ns_at(&d.h, sync + F / 2 + 1), 0u);
	EXPECT_EQ(d.h.armed_horizon_ns, 0u) << "a refused horizon leaves nothing armed";
}

TEST(Harness, AppLatencyJoin)
{
	Display d(166667, 1);
	for (int k = 0; k < 5; k++) {
		d.frame();
	}
	// The weave shown last (count i-1-1) was woven two vblanks before the
	// statistics' vblank, 0.5 ms after its own.
	EXPECT_EQ(d.h.app_latency_ns, (2 * 166667u - 5000u) * 100u);
	EXPECT_NE(d.h.app_latency_stamp_qpc, 0u);
}

TEST(Harness, OffsetLearnsTowardsThePersistentResidual)
{
	log_capture cap;
	// Each weave is shown two periods after the vblank predicted without an offset.
	Display d(166667, 2); // 60 Hz, shown two periods late
	uint32_t frames = 0;
	// The frame cap stops the loop if the offset never reaches 2.
	while (d.h.pipeline_offset < 2 && frames < 5000) {
		d.frame();
		frames++;
	}
	EXPECT_EQ(d.h.pipeline_offset, 2);
	EXPECT_EQ(d.h.offset_changes, 2u);
	EXPECT_EQ(cap.count("#1435 forward horizon: pipeline offset +0 -> +1 periods (residual mode +2 in 32/32 "
	                    "resolved weaves; change #1 — gaps in the numbering are throttled changes)"),
	          1u);
	// Each offset step needs an epoch of 1024 armed weaves, so two steps need at least 2048
	// frames.
	EXPECT_GE(frames, 2 * COMP_WEAVE_LATENCY_EPOCH) << "each change needs 1024 armed weaves after the last";
	// Converged: the residual is 0 from now on and the offset stays.
	for (int k = 0; k < 3000; k++) {
		d.frame();
	}
	EXPECT_EQ(d.h.pipeline_offset, 2);
	uint64_t horizon = d.frame();
	// The plain horizon of 16,166,700 ns plus two learned periods of 16,666,700 ns each.
	EXPECT_EQ(horizon, (166667u - 5000u) * 100u + 2 * 16666700u);
}

TEST(Harness, OffsetClampAtThirtyHertz)
{
	log_capture cap;
	// At 30 Hz the cap of 1 stops the offset short of the 3-period lateness, so a residual of +2
	// remains.
	Display d(333333, 3); // 30 Hz: cap 1
	for (int k = 0; k < 4000; k++) {
		d.frame();
	}
	EXPECT_EQ(d.h.pipeline_offset, 1);
	EXPECT_EQ(cap.count("#1435 forward horizon: pipeline offset clamped at +1 periods (residual mode +2 persists; "
	                    "cap +1 for a 33.33 ms period) — the horizon handed to the DP is knowingly short by that "
	                    "residual"),
	          1u);
}

TEST(Harness, VerdictRunsRefuseAndRecover)
{
	log_capture cap;
	Display d(166667, 1);
	// Without a join no armed weave is covered. The preset offset of 2 shows that refusing
	// unlearns it.
	d.join = false;
	d.h.pipeline_offset = 2;
	// The first frames have no statistics and arm nothing.
	for (uint32_t k = 0; k < COMP_WEAVE_LATENCY_EPOCH + 8; k++) {
		d.frame();
	}
	EXPECT_EQ(d.h.bad_verdicts, 1u);
	EXPECT_EQ(d.h.refusing, 0u);
	// A second uncovered epoch in a row turns on refusing and drops the offset to 0.
	for (uint32_t k = 0; k < COMP_WEAVE_LATENCY_EPOCH; k++) {
		d.frame();
	}
	EXPECT_EQ(d.h.bad_verdicts, 2u);
	EXPECT_EQ(d.h.refusing, 1u);
	EXPECT_EQ(d.h.pipeline_offset, 0);
	EXPECT_EQ(cap.count("#1435 forward horizon: join covers 0 of 1024 armed weaves (0%), second verdict in a row "
	                    "under 50% — the offset loop will not learn from this arm, unlearning to +0 (present-count "
	                    "statistics do not reach the ring here; needs 3 consecutive covered verdicts to resume)"),
	          1u);

	d.join = true;
	// Two covered epochs are not enough to stop refusing, and a refusing loop learns nothing.
	for (uint32_t k = 0; k < 2 * COMP_WEAVE_LATENCY_EPOCH; k++) {
		d.frame();
	}
	EXPECT_EQ(d.h.good_verdicts, 2u);
	EXPECT_EQ(d.h.refusing, 1u) << "two covered verdicts are not enough";
	EXPECT_EQ(d.h.pipeline_offset, 0) << "a refusing loop does not learn";
	for (uint32_t k = 0; k < COMP_WEAVE_LATENCY_EPOCH; k++) {
		d.frame();
	}
	EXPECT_EQ(d.h.refusing, 0u);
	EXPECT_EQ(d.h.learning_allowed, 1u);
	// Three epochs at 60 Hz are 51 s: past the 30 s since the refusal line.
	EXPECT_EQ(cap.count_containing("#1435 forward horizon: join recovered (3 consecutive covered verdicts; last "),
	          1u);

	// Destroying the target stops learning and clears the armed count, but keeps the learned
	// period.
	comp_weave_latency_target_destroyed(&d.h);
	EXPECT_EQ(d.h.learning_allowed, 0u);
	EXPECT_EQ(d.h.armed_total, 0u);
	EXPECT_EQ(d.h.period_qpc, 166667u) << "the learned period stays";
}

TEST(Harness, HorizonTraceLines)
{
	log_capture cap;
	Display d(166667, 1);
	// Trace on; the mark after every third frame is a repaint (k % 4 == 3).
	d.h.trace_state = COMP_WEAVE_LATENCY_ON;
	for (int k = 0; k < 400; k++) { // 6.7 s
		d.frame(k % 4 == 3);
	}
	auto lines = cap.lines();
	std::string line;
	for (const auto &l : lines) {
		// rfind with position 0 is a prefix test.
		if (l.rfind("#206 horizon trace: ", 0) == 0) {
			line = l;
			break;
		}
	}
	ASSERT_FALSE(line.empty());
	// 16.17 ms is the 161,667 ticks from the weave to the next vblank, the same on every frame.
	EXPECT_NE(line.find("min 16.17  mean 16.17  max 16.17 ms  spread 0.00 ms (0.00 periods)  boundary flips 0 "),
	          std::string::npos)
	    << line;
	EXPECT_NE(line.find("residual +1 periods  applied +0  refused 0 (bad 0, good 0)  wrong-slot 0 (0.0%)  mean "
	                    "|err| 16.67 ms  bias +16.67 ms  sync-flip lag 0.00 refr"),
	          std::string::npos)
	    << line;
	EXPECT_NE(line.find("| present gap 2..2 (mean 2.0)  | depth 0 (0 changes)"), std::string::npos) << line;
	EXPECT_NE(line.find(" repaint "), std::string::npos) << line;

	log_capture cap2;
	// The same display without a join: the trace line reports NO JOIN with its armed counts
	// instead of the join figures.
	Display n(166667, 1);
	n.join = false;
	n.h.trace_state = COMP_WEAVE_LATENCY_ON;
	for (int k = 0; k < 400; k++) {
		n.frame();
	}
	EXPECT_EQ(cap2.count_containing("| NO JOIN (armed 300 = app 300 + repaint 0, refused 0, resolved 0)  applied +0  "
	                                "refused 0 (bad 0, good 0)  present gap "),
	          1u)
	    << (cap2.lines().empty() ? "" : cap2.lines()[0]);
}

// Sets *h up with trace and offset loop off, counter frequency f, and its
// CSV opened fresh as <test folder>/<name>.d3d11.csv; the CSV's path, or ""
// when it could not be opened.
std::string
open_csv(comp_weave_latency *h, const char *name, uint64_t f)
{
	// Without the folder variable the CSV cannot be placed, and the callers' ASSERT on the empty
	// path fails.
	const char *dir = getenv("HVN_WEAVE_LATENCY_TEST_DIR");
	if (dir == nullptr) {
		return "";
	}
	const std::string prefix = std::string(dir) + "/" + name;
	const std::string path = prefix + ".d3d11.csv";
	// A file left by an earlier run is removed, so the content checks see only this run's rows.
	remove(path.c_str());
	*h = comp_weave_latency{};
	h->qpc_frequency = f;
	h->trace_state = COMP_WEAVE_LATENCY_OFF;
	h->loop_state = COMP_WEAVE_LATENCY_OFF;
	// The option is set only around the open, so later opens in the process do not pick it up.
	_putenv_s("HVN_WEAVE_LATENCY_CSV", prefix.c_str());
	const bool opened = comp_weave_latency_csv_open(h, "d3d11");
	_putenv_s("HVN_WEAVE_LATENCY_CSV", "");
	return opened ? path : "";
}

TEST(Harness, CsvRows)
{
	comp_weave_latency h;
	const std::string path = open_csv(&h, "lat", F);
	ASSERT_FALSE(path.empty());
	FakeChain fc;
	auto chain = fc.chain();

	// A weave at 1000 presented at 1500 (count 1); the statistics show
	// count 1 at vblank 2000 (200,000 ns); it was predicted for 190,000 ns.
	comp_weave_latency_arm(&h, 1000, 190000, false);
	fc.last_count = 1;
	fc.have_stats = true;
	fc.stats = {1, 10, 10, 2000};
	comp_weave_latency_on_present_at(&h, "d3d11", &chain, nullptr, 1500);
	// A repaint at 2100 presented at 2300 (count 2); same statistics: no
	// new S row.
	comp_weave_latency_arm(&h, 2100, 0, true);
	fc.last_count = 2;
	comp_weave_latency_on_present_at(&h, "d3d11", &chain, nullptr, 2300);
	// Statistics fail: only the F row.
	comp_weave_latency_arm(&h, 2400, 0, false);
	fc.have_stats = false;
	fc.last_count = 3;
	comp_weave_latency_on_present_at(&h, "d3d11", &chain, nullptr, 2500);
	EXPECT_EQ(h.csv_rows, 3u);
	// The join measures from the weave at 1000 to the vblank at 2000: 1000 ticks, or 100,000 ns.
	EXPECT_EQ(h.app_latency_ns, 100000u);

	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	// The header carries the counter frequency. The repaint's F row ends in 1, and the D row
	// repeats after it because the statistics did not change.
	EXPECT_EQ(ss.str(), "H,10000000\n"
	                    "F,0,1000,1500,1,0\n"
	                    "D,1,1,190000,10000\n"
	                    "S,1,10,10,2000,1500\n"
	                    "F,1,2100,2300,2,1\n"
	                    "D,2,1,190000,10000\n"
	                    "F,2,2400,2500,3,0\n");
}

// The D row compares a vertical blank of the performance counter with the
// display time the frame was predicted for, which is on the runtime's clock:
// the conversion must be exact whatever the counter's frequency, also for
// frequencies that do not divide a second and for those above 1 GHz.
TEST(Harness, DisplayRowIsExactAtEveryCounterFrequency)
{
	// 3,579,545 Hz does not divide a second, and 2.4 GHz is above 1 GHz.
	const uint64_t freqs[] = {10000000ull, 3579545ull, 24000000ull, 1000000000ull, 2400000000ull};
	for (uint64_t f : freqs) {
		SCOPED_TRACE(std::to_string(f) + " Hz");
		comp_weave_latency h;
		const std::string path = open_csv(&h, "freq", f);
		ASSERT_FALSE(path.empty());
		FakeChain fc;
		auto chain = fc.chain();
		// The vertical blank 5 s into the counter (5,000,000,000 ns); the
		// frame was predicted for 10 us before it.
		const uint64_t vblank = 5 * f;
		// The weave is armed 10 ms before the vblank (f / 100) and presented 5 ms before it (f /
		// 200). The display time is 10,000 ns before the vblank's 5,000,000,000 ns.
		comp_weave_latency_arm(&h, vblank - f / 100, 4999990000ull, false);
		fc.last_count = 1;
		fc.have_stats = true;
		fc.stats = {1, 10, 10, vblank};
		comp_weave_latency_on_present_at(&h, "d3d11", &chain, nullptr, vblank - f / 200);
		// The file is closed first, so the rows are flushed before they are read back.
		fclose(h.csv);
		h.csv = nullptr;

		std::ifstream in(path);
		std::string line, drow;
		while (std::getline(in, line)) {
			if (line.rfind("D,", 0) == 0) {
				drow = line;
			}
		}
		EXPECT_EQ(drow, "D,1,1,4999990000,10000");
	}
}

TEST(Harness, CsvStaysClosedWithoutTheOption)
{
	// With the option cleared, the open fails, leaves state 1 and opens no file.
	_putenv_s("HVN_WEAVE_LATENCY_CSV", "");
	comp_weave_latency h = {};
	EXPECT_FALSE(comp_weave_latency_csv_open(&h, "vk"));
	EXPECT_EQ(h.csv_state, 1);
	EXPECT_EQ(h.csv, nullptr);
}

TEST(Harness, GovernorLearnsThePeriodFromStatistics)
{
	comp_weave_latency h = {};
	h.qpc_frequency = F;
	h.trace_state = COMP_WEAVE_LATENCY_OFF;
	h.loop_state = COMP_WEAVE_LATENCY_OFF;
	h.csv_state = 1;
	comp_weave_latency_governor g = governor();
	// A zero period makes each learned value show directly.
	g.period_ns = 0.0;
	FakeChain fc;
	fc.have_stats = true;
	auto chain = fc.chain();
	struct Sample
	{
		// The first sample has no earlier sync and learns nothing. One refresh over 166,667 ticks
		// sets 16,666,700 ns outright. Two refreshes over 400,000 ticks give 20 ms per refresh,
		// blended in at a tenth. One refresh over a whole second is rejected.
		uint32_t refresh;
		uint64_t qpc;
		double want_period_ns;
	} samples[] = {
	    {100, kBase, 0.0},
	    {101, kBase + 166667, 16666700.0},
	    {103, kBase + 166667 + 2 * 200000, 0.1 * 20000000.0 + 0.9 * 16666700.0},
	    {104, kBase + 166667 + 2 * 200000 + F, 0.1 * 20000000.0 + 0.9 * 16666700.0}, // 1 s: not a period
	};
	for (const auto &s : samples) {
		fc.stats = {1, s.refresh, s.refresh, s.qpc};
		comp_weave_latency_on_present_at(&h, "t", &chain, &g, s.qpc + 10);
		EXPECT_NEAR(g.period_ns, s.want_period_ns, 1.0) << s.refresh;
	}
}


/*
 *
 * Present-count wait.
 *
 */

struct WaitClock
{
	// Each pause moves the clock 1 ms, so the pause count equals the milliseconds waited.
	uint64_t now = kBase;
	int pauses = 0;
	bool last_yield = false;
	static uint64_t
	now_qpc(void *ctx)
	{
		return static_cast<WaitClock *>(ctx)->now;
	}
	static void
	pause(void *ctx, bool yield_only)
	{
		auto *c = static_cast<WaitClock *>(ctx);
		c->pauses++;
		c->last_yield = yield_only;
		c->now += kTickMs;
	}
	comp_present_wait_clock
	clock()
	{
		return {now_qpc, pause, this};
	}
};

TEST(PresentWait, ReachedTimedOutOrNoStatistics)
{
	struct Case
	{
		const char *label;
		bool have_stats;
		uint32_t advance_every;
		uint64_t period_ns;
		int want;
		int want_pauses;
		bool want_yield;
	} cases[] = {
	    {"reached on the third poll", true, 3, 16666667, COMP_PRESENT_WAIT_REACHED, 2, false},
	    {"never reached at 60 Hz: 50 ms", true, 0, 16666667, COMP_PRESENT_WAIT_TIMED_OUT, 50, false},
	    {"unknown period: 50 ms", true, 0, 0, COMP_PRESENT_WAIT_TIMED_OUT, 50, false},
	    {"240 Hz: at least 5 ms, yielding", true, 0, 4166667, COMP_PRESENT_WAIT_TIMED_OUT, 12, true},
	    {"long period: at most 100 ms", true, 0, 50000000, COMP_PRESENT_WAIT_TIMED_OUT, 100, false},
	    {"statistics fail", false, 0, 16666667, COMP_PRESENT_WAIT_NO_STATISTICS, 0, false},
	};
	for (const auto &c : cases) {
		FakeChain fc;
		fc.have_stats = c.have_stats;
		fc.advance_every = c.advance_every;
		fc.stats.present_count = 9;
		auto chain = fc.chain();
		WaitClock wc;
		auto clock = wc.clock();
		EXPECT_EQ(comp_weave_latency_wait_present_count_with(&chain, 10, c.period_ns, F, &clock), c.want) << c.label;
		EXPECT_EQ(wc.pauses, c.want_pauses) << c.label;
		if (c.want_pauses > 0) {
			EXPECT_EQ(wc.last_yield, c.want_yield) << c.label;
		}
	}
	WaitClock wc;
	auto clock = wc.clock();
	// A null chain reports no statistics.
	EXPECT_EQ(comp_weave_latency_wait_present_count_with(nullptr, 10, 0, F, &clock), COMP_PRESENT_WAIT_NO_STATISTICS);
}


/*
 *
 * Frame witness.
 *
 */

TEST(FrameWitness, WindowParsing)
{
	const int64_t s = 1000000000;
	struct Case
	{
		const char *text;
		int64_t want;
	} cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"61", 0}, {"-1", 0}, {"1", 5 * s}, {"2", 2 * s}, {"60", 60 * s}};
	for (const auto &c : cases) {
		EXPECT_EQ(comp_frame_witness_parse_window_ns(c.text), c.want) << (c.text ? c.text : "(unset)");
	}
}

TEST(FrameWitness, ReportsOncePerWindow)
{
	const int64_t s = 1000000000;
	struct Case
	{
		int app_3d, app_2d, repaint_3d, repaint_2d;
		const char *mode;
	} cases[] = {{0, 0, 0, 0, "idle"}, {0, 10, 0, 5, "2d"}, {10, 0, 5, 0, "3d"}, {10, 0, 0, 5, "mixed"}};
	for (const auto &c : cases) {
		log_capture cap;
		comp_frame_witness w = COMP_FRAME_WITNESS_INIT;
		w.state = 1;
		w.window_ns = 5 * s;
		for (int k = 0; k < c.app_3d; k++) comp_frame_witness_note_weave(&w, false, true);
		for (int k = 0; k < c.app_2d; k++) comp_frame_witness_note_weave(&w, false, false);
		for (int k = 0; k < c.repaint_3d; k++) comp_frame_witness_note_weave(&w, true, true);
		for (int k = 0; k < c.repaint_2d; k++) comp_frame_witness_note_weave(&w, true, false);
		const int64_t t0 = 100 * s;
		// 14 presents 0.3 s apart span 3.9 s, inside the 5 s window, so nothing is logged yet.
		for (int k = 0; k < 14; k++) {
			comp_frame_witness_count_present(&w, "d3d11", t0 + k * 300000000LL);
		}
		EXPECT_TRUE(cap.lines().empty()) << c.mode;
		// The present at exactly 5 s closes the window: 15 presents over 5 s is 3.0 per second,
		// and the weave and repaint rates are their counts over 5.
		comp_frame_witness_count_present(&w, "d3d11", t0 + 5 * s);
		char want[256];
		double wv = (c.app_3d + c.app_2d) / 5.0, rv = (c.repaint_3d + c.repaint_2d) / 5.0;
		snprintf(want, sizeof(want),
		         "[WITNESS] site=d3d11 window=5.0s presents/s=3.0 weaves/s=%.1f repaints/s=%.1f mode=%s "
		         "present/s=3.0 repaint/s=%.1f weave/s=%.1f",
		         wv, rv, c.mode, rv, wv);
		EXPECT_EQ(cap.count(want), 1u) << c.mode << ": " << (cap.lines().empty() ? "" : cap.lines()[0]);
		// Closing the window clears the counters and starts the next window at the closing
		// present.
		EXPECT_EQ(w.presents, 0u);
		EXPECT_EQ(w.window_start_ns, t0 + 5 * s);
	}
}

TEST(FrameWitness, OffCountsNothing)
{
	comp_frame_witness w = COMP_FRAME_WITNESS_INIT;
	// With the witness off, neither weaves nor presents are counted.
	w.state = 0;
	comp_frame_witness_note_weave(&w, false, true);
	comp_frame_witness_count_present(&w, "vk", 1);
	EXPECT_EQ(w.app_weaves, 0u);
	EXPECT_EQ(w.presents, 0u);
}

} // namespace

// The latency a service present path hands its display processor: the
// latest join, only while it is at most a quarter second old.
TEST(PresentBookkeeping, RecentLatency)
{
	// A quarter second is F / 4 ticks. A stamp later than now still counts, while a zero latency
	// or a zero stamp gives 0.
	struct Case
	{
		const char *name;
		uint64_t latency_ns;
		uint64_t stamp;
		uint64_t now;
		uint64_t want;
	} cases[] = {
	    {"fresh", 12000000, kBase, kBase + F / 10, 12000000},
	    {"a quarter second old", 12000000, kBase, kBase + F / 4, 12000000},
	    {"one tick past a quarter second", 12000000, kBase, kBase + F / 4 + 1, 0},
	    {"never joined", 0, kBase, kBase, 0},
	    {"no stamp", 12000000, 0, kBase, 0},
	    {"stamped after now", 12000000, kBase + 10, kBase, 12000000},
	};
	for (const auto &c : cases) {
		comp_weave_latency h = {};
		h.qpc_frequency = F;
		h.app_latency_ns = c.latency_ns;
		h.app_latency_stamp_qpc = c.stamp;
		EXPECT_EQ(comp_weave_latency_recent_latency_ns_at(&h, c.now), c.want) << c.name;
	}
}

// The start of a present arms a weave that the present joins, so the
// latency the next frame hands out is measured from it.
TEST(PresentBookkeeping, PresentBeginIsJoinedByThePresent)
{
	comp_weave_latency h = {};
	h.qpc_frequency = F;
	h.csv_state = 1;
	h.trace_state = COMP_WEAVE_LATENCY_OFF;
	h.loop_state = COMP_WEAVE_LATENCY_OFF;
	FakeChain fc;
	auto chain = fc.chain();

	// Starting a present returns its stamp and keeps the two values given.
	EXPECT_EQ(comp_weave_latency_mark_present_begin_at(&h, "workspace", 7, 9, kBase), kBase);
	EXPECT_EQ(h.present_begin_qpc, kBase);
	EXPECT_EQ(h.present_value_a, 7u);
	EXPECT_EQ(h.present_value_b, 9u);
	fc.last_count = 1;
	fc.have_stats = true;
	// The vblank comes 12 ms after the present began, and the join measures from that start:
	// 12,000,000 ns.
	fc.stats = {1, 10, 10, kBase + 12 * kTickMs};
	comp_weave_latency_on_present_at(&h, "workspace", &chain, nullptr, kBase + kTickMs);
	EXPECT_EQ(h.app_latency_ns, 12000000u);
	EXPECT_EQ(comp_weave_latency_recent_latency_ns_at(&h, kBase + 2 * kTickMs), 12000000u);

	// A weave the target armed itself (with its display time) is kept.
	comp_weave_latency_arm(&h, kBase + 20 * kTickMs, 123, true);
	comp_weave_latency_mark_present_begin_at(&h, "workspace", 0, 0, kBase + 21 * kTickMs);
	EXPECT_EQ(h.weave_qpc, kBase + 20 * kTickMs);
	EXPECT_EQ(h.display_time_ns, 123u);
	EXPECT_EQ(h.present_begin_qpc, kBase + 21 * kTickMs);
}

TEST(PresentBookkeeping, PresentBeginOpensTheSiteCsvOnce)
{
	const char *dir = getenv("HVN_WEAVE_LATENCY_TEST_DIR");
	ASSERT_NE(dir, nullptr);
	const std::string prefix = std::string(dir) + "/begin";
	const std::string path = prefix + ".workspace.csv";
	remove(path.c_str());
	comp_weave_latency h = {};
	h.qpc_frequency = F;
	_putenv_s("HVN_WEAVE_LATENCY_CSV", prefix.c_str());
	comp_weave_latency_mark_present_begin_at(&h, "workspace", 0, 0, kBase);
	_putenv_s("HVN_WEAVE_LATENCY_CSV", "");
	// State 2 follows a successful open. A second present start keeps the same file, so the header
	// is written once.
	ASSERT_EQ(h.csv_state, 2);
	FILE *first = h.csv;
	comp_weave_latency_mark_present_begin_at(&h, "workspace", 0, 0, kBase + 1);
	EXPECT_EQ(h.csv, first) << "opened once";
	// Closed before reading, so the header line is flushed.
	fclose(h.csv);
	h.csv = nullptr;
	std::ifstream in(path);
	std::string line;
	ASSERT_TRUE(std::getline(in, line));
	EXPECT_EQ(line, "H,10000000");
}

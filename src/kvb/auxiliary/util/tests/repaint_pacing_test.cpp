// Pacing between application frames: the app frame partition's throttle on
// a fake clock, the repaint gate's bookkeeping, cadence vote and decision per
// mode, the repaint trace line, fill shedding, the weave scope names and the
// shared rate limits of repeating log lines (u_log_limited.h and the
// rate-limited forms of u_logging.h). All times are synthetic.

#include "u_app_partition.h"
#include "child_process.h"
#include "u_fill_mmcss.h"
#include "u_fill_shed.h"
#include "u_log_limited.h"
#include "u_repaint_gate.h"
#include "u_repaint_trace.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// All clocks in this file count nanoseconds.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kP = 16 * kMs; // a 62.5 Hz panel keeps the arithmetic whole
// Every synthetic timeline starts at 1 s.
constexpr uint64_t kT0 = 1000 * kMs;

/*
 *
 * Rate limits.
 *
 */

TEST(LogLimit, OnceFlagsLetOneThrough)
{
	uint8_t flag = 0;
	// The first call passes and sets the byte; every later call is refused.
	EXPECT_TRUE(u_log_once_flag(&flag));
	EXPECT_FALSE(u_log_once_flag(&flag));

	int32_t shared = 0;
	EXPECT_TRUE(u_log_once_atomic(&shared));
	EXPECT_FALSE(u_log_once_atomic(&shared));
}

TEST(LogLimit, IntervalCountsWhatItHoldsBack)
{
	// The arguments are the limit, now, the interval and an out-count of held-back lines. At 10 s
	// the line passes; 11 and 14 s are within 5 s and are held; 15 s is exactly 5 s later, so it
	// passes and reports held = 2. count counts all four calls, and suppressed is zeroed once
	// reported.
	u_log_limit limit = {};
	uint32_t held = 99;
	const int64_t s = 1000 * 1000 * 1000;
	EXPECT_TRUE(u_log_limit_pass(&limit, 10 * s, 5 * s, &held));
	EXPECT_EQ(held, 0u);
	EXPECT_FALSE(u_log_limit_pass(&limit, 11 * s, 5 * s, &held));
	EXPECT_FALSE(u_log_limit_pass(&limit, 14 * s, 5 * s, &held));
	EXPECT_TRUE(u_log_limit_pass(&limit, 15 * s, 5 * s, &held));
	EXPECT_EQ(held, 2u) << "two lines were held back between the two that went out";
	EXPECT_EQ(limit.count, 4u);
	EXPECT_EQ(limit.suppressed, 0u);
	// A clock that went backwards lets a line through rather than going quiet.
	EXPECT_TRUE(u_log_limit_pass(&limit, 1 * s, 5 * s, &held));
}

TEST(LogLimit, BareTimestamp)
{
	struct Step
	{
		uint64_t now;
		bool want;
		uint64_t want_last;
	} steps[] = {{100, true, 100}, {150, false, 100}, {199, false, 100}, {200, true, 200}, {50, true, 50}};
	uint64_t last = 0;
	for (const auto &s : steps) {
		EXPECT_EQ(u_log_due(&last, s.now, 100), s.want) << s.now;
		EXPECT_EQ(last, s.want_last) << s.now;
	}
}

TEST(LogLimit, MacrosLogOnceAndPerInterval)
{
	log_capture cap;
	for (int i = 0; i < 3; i++) {
		// A once-per-process call site logs one line even though it runs three times.
		U_LOG_ONCE_W("once per process %d", 1);
	}
	uint8_t flag = 0;
	for (int i = 0; i < 3; i++) {
		U_LOG_FLAG_W(&flag, "once per object");
	}
	u_log_limit limit = {};
	// Calls at 1 to 12 s with the 5 s interval let lines out at 1, 6 and 11 s.
	for (int64_t t = 1; t <= 12; t++) {
		U_LOG_LIMITED_W(&limit, t * 1000000000LL, U_LOG_LIMIT_INTERVAL_NS, "every 5 s");
	}
	EXPECT_EQ(cap.count("once per process 1"), 1u);
	EXPECT_EQ(cap.count("once per object"), 1u);
	EXPECT_EQ(cap.count("every 5 s"), 3u); // at 1, 6 and 11 s
}

// Runs body(call) calls times on each of threads threads, all let go at once.
void
on_threads(int threads, int calls, void (*body)(int call))
{
	// All threads spin on go, so their loops start together and contend at the same moment.
	std::atomic<bool> go{false};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++) {
		pool.emplace_back([&go, calls, body] {
			while (!go.load()) {
				std::this_thread::yield();
			}
			for (int i = 0; i < calls; i++) {
				body(i);
			}
		});
	}
	// Set only after every thread exists, so none gets a head start.
	go.store(true);
	for (std::thread &t : pool) {
		t.join();
	}
}

constexpr int64_t kS = 1000 * 1000 * 1000;

// These are globals because the row runners and on_threads bodies are plain function pointers, so
// their lambdas cannot capture state.
u_log_once g_row_once;
u_log_interval g_row_interval;

// Each row drives one call site of the helper; the lines it must leave are
// the row's text, at the row's level, that many times.
struct rate_row
{
	const char *label;
	void (*run)();
	enum u_logging_level level;
	const char *text;
	size_t lines;
};

// Counts show each kind's rule. Every-N logs on the Nth occurrence, with one counter shared across
// threads: 1200 calls give lines at 7, 14, ..., 1197, which is 171 lines, and 1199 calls with N =
// 600 give only the 600th. EVERY_NS lets the first call through, then needs a full interval: 0.5,
// 1.5, ..., 5.5 s. A clock going backwards logs nothing, unlike u_log_limit_pass, and a whole
// second must still pass after 10 s, so only 10 and 11 s log. In the shared case all 400 calls
// come at 3 s, so only one passes, from either call site.
const rate_row rate_rows[] = {
    {"once per process: a call site logs once however often it is reached",
     [] {
	     for (int i = 0; i < 5; i++) {
		     U_LOG_ONCE(U_LOGGING_ERROR, "once %d of %s", 7, "five");
	     }
     },
     U_LOGGING_ERROR, "once 7 of five", 1},
    {"once per process from eight threads at once",
     [] { on_threads(8, 200, [](int) { U_LOG_ONCE_W("once among threads"); }); }, U_LOGGING_WARN,
     "once among threads", 1},
    {"once per owner: each owner logs once",
     [] {
	     u_log_once a = {};
	     u_log_once b = {};
	     for (int i = 0; i < 3; i++) {
		     U_LOG_ONCE_IN(&a, U_LOGGING_WARN, "per owner");
		     U_LOG_ONCE_IN(&b, U_LOGGING_WARN, "per owner");
	     }
     },
     U_LOGGING_WARN, "per owner", 2},
    {"once per episode: logs again after each reset, not in between",
     [] {
	     u_log_once episode = {};
	     for (int e = 0; e < 3; e++) {
		     for (int i = 0; i < 4; i++) {
			     U_LOG_ONCE_IN(&episode, U_LOGGING_WARN, "episode began");
		     }
		     u_log_once_reset(&episode);
	     }
     },
     U_LOGGING_WARN, "episode began", 3},
    {"once per episode from eight threads, reset between two rounds",
     [] {
	     on_threads(8, 100, [](int) { U_LOG_ONCE_IN(&g_row_once, U_LOGGING_WARN, "threaded episode"); });
	     u_log_once_reset(&g_row_once);
	     on_threads(8, 100, [](int) { U_LOG_ONCE_IN(&g_row_once, U_LOGGING_WARN, "threaded episode"); });
     },
     U_LOGGING_WARN, "threaded episode", 2},
    {"every 7th of 1200 occurrences on eight threads: 171 lines",
     [] { on_threads(8, 150, [](int) { U_LOG_EVERY(7, U_LOGGING_WARN, "every %dth", 7); }); }, U_LOGGING_WARN,
     "every 7th", 171},
    {"every 600th of 1199: one line",
     [] {
	     for (int i = 0; i < 1199; i++) {
		     U_LOG_EVERY(600, U_LOGGING_ERROR, "one in 600");
	     }
     },
     U_LOGGING_ERROR, "one in 600", 1},
    {"every 1st: each occurrence",
     [] {
	     for (int i = 0; i < 4; i++) {
		     U_LOG_EVERY(1, U_LOGGING_WARN, "each");
	     }
     },
     U_LOGGING_WARN, "each", 4},
    {"at most once a second over 12 half seconds: at 0.5, 1.5, 2.5, ... 5.5 s",
     [] {
	     for (int64_t t = 1; t <= 12; t++) {
		     U_LOG_EVERY_NS(kS, t * kS / 2, U_LOGGING_WARN, "per second");
	     }
     },
     U_LOGGING_WARN, "per second", 6},
    {"at most once a second: a clock that went backwards logs nothing",
     [] {
	     for (int64_t t : {10 * kS, 9 * kS, 5 * kS, 10 * kS + kS / 2, 11 * kS}) {
		     U_LOG_EVERY_NS(kS, t, U_LOGGING_WARN, "backwards");
	     }
     },
     U_LOGGING_WARN, "backwards", 2},
    {"at most once a second, one state shared by two call sites and eight threads at one time",
     [] {
	     on_threads(8, 50, [](int i) {
		     if (i % 2 == 0) {
			     U_LOG_EVERY_NS_IN(&g_row_interval, kS, 3 * kS, U_LOGGING_WARN, "shared interval");
		     } else {
			     U_LOG_EVERY_NS_IN(&g_row_interval, kS, 3 * kS, U_LOGGING_WARN, "shared interval");
		     }
	     });
     },
     U_LOGGING_WARN, "shared interval", 1},
};

TEST(LogRate, EachKindLogsItsTextAtItsRate)
{
	for (const rate_row &r : rate_rows) {
		log_capture cap;
		r.run();
		size_t lines = 0;
		// Each captured line must match the row's text and level, so a stray line of any kind
		// fails the row.
		for (const log_line &l : cap.all()) {
			EXPECT_EQ(l.text, r.text) << r.label;
			EXPECT_EQ(l.level, r.level) << r.label;
			lines++;
		}
		EXPECT_EQ(lines, r.lines) << r.label;
	}
}


/*
 *
 * App frame partition.
 *
 */

TEST(AppPartition, DivisorClamp)
{
	struct Case
	{
		const char *text;
		uint32_t want;
	} cases[] = {
	    {nullptr, 0}, {"", 0}, {"abc", 0}, {"-3", 0}, {"0", 0}, {"1", 0},
	    {"2", 2},     {"5", 5}, {"8", 8},  {"9", 8}, {"12", 8},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(u_app_partition_parse_divisor(c.text), c.want) << (c.text ? c.text : "(unset)");
	}
}

// sleep_ms records each request and moves now forward by it, so the throttle sees time pass
// without any real waiting.
struct FakeClock
{
	uint64_t now = kT0;
	std::vector<uint32_t> sleeps;

	static int64_t
	now_ns(void *ctx)
	{
		return (int64_t) static_cast<FakeClock *>(ctx)->now;
	}
	static void
	sleep_ms(void *ctx, uint32_t ms)
	{
		auto *c = static_cast<FakeClock *>(ctx);
		c->sleeps.push_back(ms);
		c->now += (uint64_t)ms * kMs;
	}
	u_app_partition_clock
	clock()
	{
		// The FakeClock itself is the ctx, so it must outlive every throttle call made with this
		// clock.
		return {now_ns, sleep_ms, this};
	}
};

TEST(AppPartition, FirstCallSetsTheGridWithoutSleeping)
{
	log_capture cap;
	// The tier is process-wide, so it is reset here; the check below then proves this call sets
	// it.
	u_app_partition_set_tier(0);
	u_app_partition p = {};
	u_app_partition_config cfg = {3, false};
	FakeClock fc;
	auto clk = fc.clock();
	// The first call at kT0 only places the grid: the next release is kT0 + 3 × 16 ms = kT0 + 48
	// ms, and there is no sleep.
	u_app_partition_throttle_with(&p, &cfg, kP, true, &clk);
	EXPECT_EQ(p.next_release_ns, kT0 + 3 * kP);
	EXPECT_TRUE(fc.sleeps.empty());
	EXPECT_EQ(u_app_partition_get_tier(), U_APP_PARTITION_TIER_ACTIVE);
	EXPECT_EQ(cap.count("#1257 partition: xrWaitFrame throttles the app to every 3th vblank (panel/3); repaints "
	                    "fill the other 2 slot(s) at panel rate (HVN_APP_FRAME_DIVISOR)"),
	          1u);
}

TEST(AppPartition, ReleaseSlotsKeepTheGridPhase)
{
	struct Step
	{
		const char *label;
		int64_t call_at_from_slot; // ns relative to the pending slot
		uint32_t want_sleep_ms;    // 0 = none
		uint64_t want_next_in_steps; // next slot = old slot + this many steps
		uint32_t want_forfeits;      // cumulative
	} steps[] = {
	    {"early: sleeps until the slot", -(int64_t)(10 * kMs), 10, 1, 0},
	    {"sleep cut to whole ms wakes early: still this slot", -(int64_t)(1500 * 1000), 1, 1, 0},
	    {"on time", 0, 0, 1, 0},
	    {"late by less than a step", (int64_t)(20 * kMs), 0, 1, 0},
	    {"late by 2.5 steps forfeits 2", (int64_t)(120 * kMs), 0, 3, 2},
	    {"late by exactly one step forfeits 1", (int64_t)(48 * kMs), 0, 2, 3},
	};
	u_app_partition p = {};
	u_app_partition_config cfg = {3, false};
	const uint64_t step = 3 * kP;
	FakeClock fc;
	auto clk = fc.clock();
	u_app_partition_throttle_with(&p, &cfg, kP, true, &clk);
	const uint64_t phase = p.next_release_ns % step;
	uint32_t releases = 0;
	for (const auto &s : steps) {
		uint64_t slot = p.next_release_ns;
		// Each call is placed relative to the pending slot, so a row does not depend on how far
		// earlier rows moved the clock.
		fc.now = (uint64_t)((int64_t)slot + s.call_at_from_slot);
		fc.sleeps.clear();
		u_app_partition_throttle_with(&p, &cfg, kP, true, &clk);
		releases++;
		if (s.want_sleep_ms == 0) {
			EXPECT_TRUE(fc.sleeps.empty()) << s.label;
		} else {
			ASSERT_EQ(fc.sleeps.size(), 1u) << s.label;
			EXPECT_EQ(fc.sleeps[0], s.want_sleep_ms) << s.label;
		}
		EXPECT_EQ(p.next_release_ns, slot + s.want_next_in_steps * step) << s.label;
		// However late the calls are, every release stays on the grid that the first call set.
		EXPECT_EQ(p.next_release_ns % step, phase) << s.label;
		EXPECT_EQ(p.forfeits, s.want_forfeits) << s.label;
		EXPECT_EQ(p.releases, releases) << s.label;
	}
}

TEST(AppPartition, OffAndRefused)
{
	FakeClock fc;
	auto clk = fc.clock();
	{
		u_app_partition p = {};
		// Divisor 0 is off; divisor 3 with a zero (unknown) period does nothing either.
		u_app_partition_config off = {0, false};
		u_app_partition_throttle_with(&p, &off, kP, true, &clk);
		u_app_partition_config on = {3, false};
		u_app_partition_throttle_with(&p, &on, 0, true, &clk);
		EXPECT_EQ(p.next_release_ns, 0u) << "a divisor below 2 or an unknown period leaves the app alone";
	}
	{
		log_capture cap;
		u_app_partition_set_tier(0);
		u_app_partition p = {};
		u_app_partition_config cfg = {4, false};
		// Two calls on a refused tier log REFUSED only once and never sleep.
		u_app_partition_throttle_with(&p, &cfg, kP, false, &clk);
		u_app_partition_throttle_with(&p, &cfg, kP, false, &clk);
		EXPECT_EQ(p.next_release_ns, 0u);
		EXPECT_TRUE(fc.sleeps.empty());
		EXPECT_EQ(u_app_partition_get_tier(), U_APP_PARTITION_TIER_REFUSED);
		EXPECT_EQ(cap.count_containing("#1257 partition: HVN_APP_FRAME_DIVISOR=4 REFUSED on this tier"), 1u);
	}
	{
		u_app_partition p = {};
		u_app_partition_config any = {4, true};
		u_app_partition_throttle_with(&p, &any, kP, false, &clk);
		// No sleeps have run in this test, so fc.now is still kT0 and the grid starts there.
		EXPECT_EQ(p.next_release_ns, fc.now + 4 * kP) << "the any-tier switch overrides the refusal";
		EXPECT_EQ(u_app_partition_get_tier(), U_APP_PARTITION_TIER_ACTIVE);
	}
}


/*
 *
 * Repaint gate bookkeeping and cadence.
 *
 */

// App frames at the given intervals, the first at kT0; returns the last time.
uint64_t
feed(u_repaint_gate *g, const std::vector<uint64_t> &intervals, uint64_t start = kT0)
{
	// The first note only sets the timestamp; each later note adds one interval sample, so n
	// intervals give n samples.
	uint64_t t = start;
	u_repaint_gate_note_app_frame(g, t);
	for (uint64_t d : intervals) {
		t += d;
		u_repaint_gate_note_app_frame(g, t);
	}
	return t;
}

std::vector<uint64_t>
repeat(uint64_t d, size_t n)
{
	return std::vector<uint64_t>(n, d);
}

TEST(RepaintGate, AveragesIntervalAndJitter)
{
	u_repaint_gate g = {};
	// Preset so the check can show that an app frame resets it to 0.
	g.fires_since_app = 3;
	feed(&g, {16 * kMs, 20 * kMs});
	EXPECT_EQ(g.samples, 2u);
	// The EMA weight is 1/8: the first sample of 16 ms seeds the average, and 20 ms moves it by
	// (20 − 16) / 8 = 0.5 ms, to 16.5 ms. The jitter also moves to 4/8 ms.
	EXPECT_EQ(g.interval_ema_ns, 16 * kMs + 4 * kMs / 8);
	EXPECT_EQ(g.jitter_ema_ns, 4 * kMs / 8);
	EXPECT_EQ(g.fires_since_app, 0u);
	EXPECT_EQ(g.intervals[0], (int64_t)(16 * kMs));
	EXPECT_EQ(g.intervals[1], (int64_t)(20 * kMs));

	// A shorter interval moves the average down, truncating toward zero.
	uint64_t t = g.last_app_frame_ns + 12 * kMs;
	u_repaint_gate_note_app_frame(&g, t);
	// 16.5 ms + (12 − 16.5) / 8 uses signed integer division: −4,500,000 / 8 = −562,500.
	EXPECT_EQ(g.interval_ema_ns, 16500000u + (uint64_t)((12000000 - 16500000) / 8));
}

TEST(RepaintGate, StallRestartsTheStatistics)
{
	u_repaint_gate g = {};
	uint64_t t = feed(&g, repeat(2 * kP, 12));
	ASSERT_EQ(g.samples, 12u);
	// A gap of 1500 ms after 12 samples wipes the sample count, the average and the ring index,
	// but leaves the ring contents in place.
	u_repaint_gate_note_app_frame(&g, t + 1500 * kMs);
	EXPECT_EQ(g.samples, 0u);
	EXPECT_EQ(g.interval_ema_ns, 0u);
	EXPECT_EQ(g.ring_index, 0u);
	EXPECT_EQ(g.intervals[0], (int64_t)(2 * kP)) << "the ring keeps its contents";
	// With the samples reset there are too few to vote, so the cadence is 0.
	EXPECT_EQ(u_repaint_gate_cadence(&g, kP, nullptr, nullptr), 0u);
}

TEST(RepaintGate, NoteFireCountsAndSaturates)
{
	u_repaint_gate g = {};
	EXPECT_EQ(u_repaint_gate_note_fire(&g, 5, 9), 1u);
	EXPECT_EQ(g.last_fire_start_ns, 5u);
	EXPECT_EQ(g.last_fire_end_ns, 9u);
	g.fires_since_app = 255;
	// The counter is 8 bits and stays at 255 instead of wrapping.
	EXPECT_EQ(u_repaint_gate_note_fire(&g, 10, 12), 255u);
}

TEST(RepaintGate, CadenceVote)
{
	struct Case
	{
		const char *label;
		std::vector<uint64_t> intervals;
		uint64_t period;
		uint32_t want, want_votes, want_samples;
	} cases[] = {
	    {"too few samples", repeat(2 * kP, 7), kP, 0, 0, 7},
	    {"unknown period", repeat(2 * kP, 10), 0, 0, 0, 10},
	    {"every 2nd vblank", repeat(2 * kP, 10), kP, 2, 10, 10},
	    {"every vblank", repeat(kP, 20), kP, 1, 16, 16},
	    {"rounds to the nearest vblank", repeat(2 * kP + kP / 3, 9), kP, 2, 9, 9},
	    {"60 % carries the vote",
	     {2 * kP, 2 * kP, 2 * kP, 2 * kP, 2 * kP, 2 * kP, kP, kP, kP, kP},
	     kP, 2, 6, 10},
	    {"a split vote falls back to the mean, too far from a vblank",
	     {2 * kP, 2 * kP, 2 * kP, 2 * kP, 2 * kP, kP, kP, kP, kP, kP},
	     kP, 0, 5, 10},
	    {"a split vote falls back to the mean, close to a vblank",
	     {kP, kP, kP, 3 * kP, 3 * kP, 3 * kP, 2 * kP, 2 * kP},
	     kP, 2, 3, 8},
	    {"long intervals count as 9", repeat(20 * kP, 8), kP, 9, 8, 8},
	    {"tiny intervals count as 1", repeat(kP / 4, 8), kP, 1, 8, 8},
	};
	for (const auto &c : cases) {
		u_repaint_gate g = {};
		feed(&g, c.intervals);
		// Both outputs are preset to 99 to show cadence writes them even when it returns 0.
		uint32_t votes = 99, samples = 99;
		EXPECT_EQ(u_repaint_gate_cadence(&g, c.period, &votes, &samples), c.want) << c.label;
		EXPECT_EQ(votes, c.want_votes) << c.label;
		EXPECT_EQ(samples, c.want_samples) << c.label;
	}
}


/*
 *
 * Gate decision per mode.
 *
 */

struct GateCase
{
	const char *label;
	uint32_t mode;
	uint32_t divisor;
	bool partition_active;
	std::vector<uint64_t> intervals;
	uint64_t since_app;
	uint8_t fires_since_app;
	uint64_t since_fire_start; // 0 = never fired
	uint64_t since_fire_end;   // 0 = never fired
	bool want;
};

bool
run_gate(const GateCase &c, u_repaint_gate *g)
{
	*g = {};
	g->mode = c.mode;
	uint64_t last = feed(g, c.intervals);
	g->fires_since_app = c.fires_since_app;
	// now is measured from the last app frame; fire times are set only when given, and 0 means
	// never fired.
	uint64_t now = last + c.since_app;
	if (c.since_fire_start != 0) {
		g->last_fire_start_ns = now - c.since_fire_start;
	}
	if (c.since_fire_end != 0) {
		g->last_fire_end_ns = now - c.since_fire_end;
	}
	// A non-zero indicator marks the partition as active; 0 means no partition.
	uint64_t indicator = c.partition_active ? now + kP : 0;
	u_repaint_gate_config cfg = {c.divisor, 1.2};
	return u_repaint_gate_open_with(g, &cfg, now, kP, &indicator);
}

TEST(RepaintGate, DecisionPerMode)
{
	const uint32_t LEG = U_REPAINT_GATE_MODE_LEGACY, DEF = U_REPAINT_GATE_MODE_DEFAULT,
	               ADA = U_REPAINT_GATE_MODE_ADAPTIVE, FIL = U_REPAINT_GATE_MODE_FILL;
	const auto every1 = repeat(kP, 12);
	const auto every2 = repeat(2 * kP, 12);
	const auto every3 = repeat(3 * kP, 12);
	const GateCase cases[] = {
	    // Legacy quiet threshold (1.2 periods).
	    {"legacy: before the quiet threshold", LEG, 0, false, every1, kP, 0, 0, 0, false},
	    {"legacy: at the quiet threshold", LEG, 0, false, every1, 12 * kP / 10, 0, 0, 0, true},
	    {"default without partition is the legacy gate", DEF, 0, false, every2, kP, 0, 0, 0, false},
	    {"default, cadence 2 without partition: still legacy", DEF, 0, false, every2, 13 * kP / 10, 0, 0, 0, true},
	    {"legacy ignores an active partition", LEG, 3, true, every3, kP, 0, 0, 0, false},
	    {"a divisor without the partition indicator: legacy", DEF, 3, false, every3, kP, 0, 0, 0, false},
	    // Partition schedule, divisor 3: horizon 3.25 periods, budget 2.
	    {"partition: mid slot opens", DEF, 3, true, every3, kP, 0, 0, 0, true},
	    {"partition: too soon after the app frame", DEF, 3, true, every3, kP / 5, 0, 0, 0, false},
	    {"partition: quarter period after the app frame", DEF, 3, true, every3, kP / 4, 0, 0, 0, true},
	    {"partition: too close to the next app slot", DEF, 3, true, every3, 16 * kP / 10, 0, 0, 0, false},
	    {"partition: budget spent", DEF, 3, true, every3, kP, 2, 0, 0, false},
	    {"partition: one of two fired", DEF, 3, true, every3, kP, 1, kP, kP, true},
	    {"partition: last fire too recent", DEF, 3, true, every3, kP, 1, kP / 2, kP / 2, false},
	    {"partition: stalled app, last repaint long ago", DEF, 3, true, every3, 4 * kP, 5, kP, kP, true},
	    {"partition: stalled app, last repaint ended 0.5 period ago", DEF, 3, true, every3, 4 * kP, 5, kP / 2, kP / 2,
	     false},
	    {"partition: stalled app, 0.9 period since the repaint ended", DEF, 3, true, every3, 4 * kP, 5, kP,
	     9 * kP / 10, true},
	    // Adaptive with cadence 2: horizon 3 periods, budget 1.
	    {"adaptive N=2: clear of the app's slot", ADA, 0, false, every2, 6 * kP / 10, 0, 0, 0, true},
	    {"adaptive N=2: too close to the app's next slot", ADA, 0, false, every2, 8 * kP / 10, 0, 0, 0, false},
	    {"adaptive N=2: too soon", ADA, 0, false, every2, 4 * kP / 10, 0, 0, 0, false},
	    {"adaptive N=2: budget of one spent", ADA, 0, false, every2, 6 * kP / 10, 1, 0, 0, false},
	    {"adaptive N=2: stalled app", ADA, 0, false, every2, 3 * kP, 1, 0, 0, true},
	    {"adaptive with cadence 1 is the legacy gate", ADA, 0, false, every1, kP, 0, 0, 0, false},
	    // Fill, app every 3 periods: budget 2.
	    {"fill: one period after the app frame", FIL, 0, false, every3, kP, 0, 0, 0, true},
	    {"fill: too soon", FIL, 0, false, every3, 4 * kP / 10, 0, 0, 0, false},
	    {"fill: one fire leaves room", FIL, 0, false, every3, 2 * kP, 1, kP, kP, true},
	    {"fill: two fires fill the interval", FIL, 0, false, every3, 2 * kP, 2, kP, kP, false},
	    {"fill: last fire started too recently", FIL, 0, false, every3, 2 * kP, 1, kP / 2, kP / 2, false},
	    {"fill: app late by a period is a stall", FIL, 0, false, every3, 4 * kP, 2, kP, kP, true},
	    {"fill with too few samples falls back to legacy", FIL, 0, false, repeat(3 * kP, 5), kP, 0, 0, 0, false},
	    {"fill with an app faster than the panel falls back", FIL, 0, false, repeat(kP / 2, 12), kP, 0, 0, 0,
	     false},
	};
	for (const auto &c : cases) {
		u_repaint_gate g;
		EXPECT_EQ(run_gate(c, &g), c.want) << c.label;
	}
}

TEST(RepaintGate, SlipsShrinkTheAdaptiveBudget)
{
	// Cadence 2 with three slips (>= 2.5 periods) in the ring: s = 1 leaves
	// no budget, where a clean ring would open at 0.6 periods.
	u_repaint_gate g = {};
	g.mode = U_REPAINT_GATE_MODE_ADAPTIVE;
	// Thirteen intervals of 2 and three of 3 fill the 16-slot ring; 13 of 16 votes give cadence 2.
	std::vector<uint64_t> iv = repeat(2 * kP, 13);
	iv.push_back(3 * kP);
	iv.push_back(3 * kP);
	iv.push_back(3 * kP);
	uint64_t last = feed(&g, iv);
	uint32_t votes = 0, samples = 0;
	ASSERT_EQ(u_repaint_gate_cadence(&g, kP, &votes, &samples), 2u);
	u_repaint_gate_config cfg = {0, 1.2};
	// With no indicator there is no partition, so only the adaptive rule applies.
	EXPECT_FALSE(u_repaint_gate_open_with(&g, &cfg, last + 6 * kP / 10, kP, nullptr));
}

TEST(RepaintGate, EngagementLinesLogOnce)
{
	log_capture cap;
	{
		u_repaint_gate g;
		GateCase c = {"", U_REPAINT_GATE_MODE_DEFAULT, 3, true, repeat(3 * kP, 12), kP, 0, 0, 0, true};
		ASSERT_TRUE(run_gate(c, &g));
		uint64_t indicator = 1;
		u_repaint_gate_config cfg = {3, 1.2};
		// The partition gate is opened a second time, yet its engagement line is still expected
		// once.
		u_repaint_gate_open_with(&g, &cfg, g.last_app_frame_ns + kP, kP, &indicator);
	}
	{
		u_repaint_gate g;
		GateCase c = {"", U_REPAINT_GATE_MODE_ADAPTIVE, 0, false, repeat(2 * kP, 12), 6 * kP / 10, 0, 0, 0, true};
		ASSERT_TRUE(run_gate(c, &g));
	}
	{
		u_repaint_gate g;
		GateCase c = {"", U_REPAINT_GATE_MODE_FILL, 0, false, repeat(3 * kP, 12), kP, 0, 0, 0, true};
		ASSERT_TRUE(run_gate(c, &g));
	}
	EXPECT_EQ(cap.count("#1257 partition fill: known schedule — app every 3 vblanks, budget 2 repaint(s) per app "
	                    "frame filling the other slots at panel rate (HVN_APP_FRAME_DIVISOR=3)"),
	          1u);
	EXPECT_EQ(cap.count("#1257: repaint gate ADAPTIVE — app presents every 2 vblanks (12/12 votes); budget 1 "
	                    "repaint(s) per app frame, presented clear of the app's own queue slot "
	                    "(HVN_WEAVE_REPAINT_GATE=legacy reverts)"),
	          1u);
	// 48.00 ms is 3 × the 16 ms period.
	EXPECT_EQ(cap.count("#1257 fill: app interval EMA 48.00 ms (jitter 0.00 ms) at a 16.00 ms panel period — "
	                    "budget 2 repaint(s) per app frame filling the remaining vblank slots "
	                    "(HVN_WEAVE_REPAINT_GATE=legacy reverts)"),
	          1u);
}

TEST(RepaintGate, ModeAndQuietParsing)
{
	EXPECT_EQ(u_repaint_gate_parse_mode(nullptr), (uint32_t)U_REPAINT_GATE_MODE_DEFAULT);
	EXPECT_EQ(u_repaint_gate_parse_mode("legacy"), (uint32_t)U_REPAINT_GATE_MODE_LEGACY);
	EXPECT_EQ(u_repaint_gate_parse_mode("adaptive"), (uint32_t)U_REPAINT_GATE_MODE_ADAPTIVE);
	EXPECT_EQ(u_repaint_gate_parse_mode("fill"), (uint32_t)U_REPAINT_GATE_MODE_FILL);
	// Only the exact lower-case words are recognised; a different case or a trailing space gives
	// DEFAULT.
	EXPECT_EQ(u_repaint_gate_parse_mode("Legacy"), (uint32_t)U_REPAINT_GATE_MODE_DEFAULT);
	EXPECT_EQ(u_repaint_gate_parse_mode("fill "), (uint32_t)U_REPAINT_GATE_MODE_DEFAULT);

	EXPECT_DOUBLE_EQ(u_repaint_gate_parse_quiet_periods(nullptr), 1.2);
	EXPECT_DOUBLE_EQ(u_repaint_gate_parse_quiet_periods("2.0"), 2.0);
	EXPECT_DOUBLE_EQ(u_repaint_gate_parse_quiet_periods("1"), 1.0);
	EXPECT_DOUBLE_EQ(u_repaint_gate_parse_quiet_periods("4.0"), 4.0);
	// Values from 1.0 to 4.0 are accepted; anything outside that, or unparseable, gives 1.2.
	EXPECT_DOUBLE_EQ(u_repaint_gate_parse_quiet_periods("0.9"), 1.2);
	EXPECT_DOUBLE_EQ(u_repaint_gate_parse_quiet_periods("4.5"), 1.2);
	EXPECT_DOUBLE_EQ(u_repaint_gate_parse_quiet_periods("x"), 1.2);
}

TEST(RepaintGate, WeaveScopeNames)
{
	EXPECT_STREQ(u_weave_scope_string(0), "canvas");
	EXPECT_STREQ(u_weave_scope_string(1), "region");
	EXPECT_STREQ(u_weave_scope_string(2), "scanout");
	// An out-of-range scope gives the same name as 0.
	EXPECT_STREQ(u_weave_scope_string(7), "canvas");
}


/*
 *
 * Repaint trace.
 *
 */

TEST(RepaintTrace, ReportsEveryFiveSecondsAndResets)
{
	log_capture cap;
	u_repaint_gate g = {};
	g.mode = U_REPAINT_GATE_MODE_ADAPTIVE;
	feed(&g, repeat(2 * kP, 10));
	u_repaint_trace tr = {};
	tr.enabled = 1;
	u_repaint_gate_config cfg = {0, 1.2};
	const uint64_t t0 = 100 * 1000 * kMs;
	// The first report only opens the window at t0 and logs nothing.
	u_repaint_trace_report_with(&tr, &cfg, t0, "vk", &g, kP, nullptr);
	EXPECT_EQ(tr.window_start_ns, t0);
	tr.ticks = 600;
	tr.fires = 250;
	tr.tick_interval_ema_ns = 8 * kMs;
	tr.fire_ns = 2 * kMs;
	tr.pace_ns = 16 * kMs;
	tr.bail_armed = 1;
	tr.bail_gate = 2;
	tr.bail_race = 3;
	tr.app_releases = 7;
	tr.app_valid = 1;
	u_repaint_trace_report_with(&tr, &cfg, t0 + 4900 * kMs, "vk", &g, kP, nullptr);
	EXPECT_TRUE(cap.lines().empty());
	// Exactly 5 s into the window the line goes out: 600 ticks / 5 s = 120/s and 250 fires / 5 s =
	// 50/s. The gate part shows cadence 2 with an EMA of 2 × 16 = 32 ms.
	u_repaint_trace_report_with(&tr, &cfg, t0 + 5000 * kMs, "vk", &g, kP, nullptr);
	EXPECT_EQ(cap.count("#1257 trace site=vk: ticks/s=120.0 fires/s=50.0 tick_iv=8.00ms fire=2.00ms pace=16.00ms "
	                    "bail{armed=1 gate=2 race=3} gate{mode=adaptive N=2 votes=10/10 slips=0 budget=1 "
	                    "ema=32.0ms jit=0.0ms samples=10}"),
	          1u)
	    << (cap.lines().empty() ? "" : cap.lines()[0]);
	// Window counters are zeroed and the window restarts at this report.
	EXPECT_EQ(tr.ticks, 0u);
	EXPECT_EQ(tr.fires, 0u);
	EXPECT_EQ(tr.bail_race, 0u);
	EXPECT_EQ(tr.app_releases, 7u) << "application counters are kept";
	EXPECT_EQ(tr.app_valid, 1u);
	EXPECT_EQ(tr.window_start_ns, t0 + 5000 * kMs);
}

TEST(RepaintTrace, PartitionLineCarriesTheAppFields)
{
	log_capture cap;
	u_repaint_gate g = {};
	g.mode = U_REPAINT_GATE_MODE_DEFAULT;
	feed(&g, repeat(3 * kP, 10));
	u_repaint_trace tr = {};
	tr.app_valid = 1;
	tr.app_releases = 40;
	tr.app_forfeits = 2;
	tr.lock_max_ns = 1500000;
	tr.wait_max_ns = 250000;
	tr.stage2_max_ns = 3000000;
	tr.drained = 4;
	tr.timeouts = 1;
	tr.instant = 6;
	u_repaint_gate_config cfg = {3, 1.2};
	uint64_t indicator = 1;
	// With divisor 3 and a non-zero indicator the line reports mode=partition, N = 3 and budget 2;
	// nanosecond maxima print as ms, so 1,500,000 prints as 1.50 ms.
	u_repaint_trace_report_with(&tr, &cfg, 1000 * kMs, "d3d11", &g, kP, &indicator);
	u_repaint_trace_report_with(&tr, &cfg, 6000 * kMs, "d3d11", &g, kP, &indicator);
	EXPECT_EQ(cap.count("#1257 trace site=d3d11: ticks/s=0.0 fires/s=0.0 tick_iv=0.00ms fire=0.00ms pace=0.00ms "
	                    "bail{armed=0 gate=0 race=0} gate{mode=partition N=3 votes=10/10 slips=0 budget=2 "
	                    "ema=48.0ms jit=0.0ms samples=10} app{rel=40 forfeit=2 lock_max=1.50ms wait_max=0.25ms "
	                    "s2_max=3.00ms drain=4 to=1 inst=6}"),
	          1u)
	    << (cap.lines().empty() ? "" : cap.lines()[0]);
	// The per-window maxima and counts in the app part are zeroed after the report as well.
	EXPECT_EQ(tr.lock_max_ns, 0u);
	EXPECT_EQ(tr.instant, 0u);
}

TEST(RepaintTrace, ModeTexts)
{
	struct Case
	{
		uint32_t mode;
		std::vector<uint64_t> intervals;
		const char *want;
	} cases[] = {
	    {U_REPAINT_GATE_MODE_LEGACY, repeat(2 * kP, 10), "mode=legacy "},
	    {U_REPAINT_GATE_MODE_DEFAULT, repeat(2 * kP, 10), "mode=default "},
	    {U_REPAINT_GATE_MODE_ADAPTIVE, repeat(kP, 10), "mode=adaptive-fallback "},
	    {U_REPAINT_GATE_MODE_FILL, repeat(3 * kP, 10), "mode=fill "},
	    {U_REPAINT_GATE_MODE_FILL, repeat(3 * kP, 4), "mode=fill-fallback "},
	};
	for (const auto &c : cases) {
		log_capture cap;
		u_repaint_gate g = {};
		g.mode = c.mode;
		feed(&g, c.intervals);
		u_repaint_trace tr = {};
		u_repaint_gate_config cfg = {0, 1.2};
		u_repaint_trace_report_with(&tr, &cfg, 1000 * kMs, "s", &g, kP, nullptr);
		// 6 s after the first report is past the 5 s window, so exactly one line is logged.
		u_repaint_trace_report_with(&tr, &cfg, 7000 * kMs, "s", &g, kP, nullptr);
		EXPECT_EQ(cap.count_containing(c.want), 1u) << c.want;
	}
}


/*
 *
 * Fill shedding.
 *
 */

TEST(FillShed, ThresholdParsing)
{
	EXPECT_EQ(u_fill_shed_parse_ms(nullptr), 0);
	EXPECT_EQ(u_fill_shed_parse_ms("0"), 0);
	EXPECT_EQ(u_fill_shed_parse_ms("-4"), 0);
	EXPECT_EQ(u_fill_shed_parse_ms("x"), 0);
	EXPECT_EQ(u_fill_shed_parse_ms("7"), 7);
	// Leading digits are read and any suffix is ignored; zero, negative or non-numeric gives 0,
	// which means off.
	EXPECT_EQ(u_fill_shed_parse_ms("12ms"), 12);
}

TEST(FillShed, LongFireShedsTwoPeriods)
{
	log_capture cap;
	u_fill_shed s = {};
	u_fill_shed_configure(&s, 5);
	EXPECT_TRUE(u_fill_shed_enabled(&s));
	EXPECT_EQ(cap.count("#1264 shed ARMED in this fill loop: fires > 5 ms shed fills for 2 periods "
	                    "(HVN_FILL_SHED_FIRE_MS)"),
	          1u);

	u_fill_shed_note_fire(&s, kT0, kT0 + 5 * kMs, kP);
	// A fire of exactly 5 ms is not over the threshold, so nothing is shed.
	EXPECT_EQ(s.episodes, 0u) << "exactly the threshold is not too long";
	EXPECT_FALSE(u_fill_shed_skip(&s, kT0 + 6 * kMs));

	u_fill_shed_note_fire(&s, kT0, kT0 + 6 * kMs, kP);
	EXPECT_EQ(s.episodes, 1u);
	// Shedding runs from the fire's end for 2 periods: 6 ms + 32 ms after kT0.
	EXPECT_EQ(s.shed_until_ns, kT0 + 6 * kMs + 2 * kP);
	EXPECT_TRUE(u_fill_shed_skip(&s, kT0 + 7 * kMs));
	EXPECT_TRUE(u_fill_shed_skip(&s, kT0 + 6 * kMs + 2 * kP - 1));
	EXPECT_FALSE(u_fill_shed_skip(&s, kT0 + 6 * kMs + 2 * kP));
	// Each skipped call counts one shed fill, and the end of the window is exclusive.
	EXPECT_EQ(s.fills_shed, 2u);
	EXPECT_EQ(cap.count("#1264 shed: episode 1 — fire 6.00 ms > threshold; shedding fills for 2 periods (2 fills "
	                    "shed so far)"),
	          0u)
	    << "the line counts the fills shed before the episode";
	EXPECT_EQ(cap.count("#1264 shed: episode 1 — fire 6.00 ms > threshold; shedding fills for 2 periods (0 fills "
	                    "shed so far)"),
	          1u);

	for (int i = 2; i <= 64; i++) {
		// Every further long fire counts as a new episode, but only episodes 1 to 3, 32 and 64 are
		// logged.
		u_fill_shed_note_fire(&s, kT0, kT0 + 6 * kMs, kP);
	}
	EXPECT_EQ(cap.count_containing("#1264 shed: episode "), 5u) << "episodes 1-3, 32 and 64";
	EXPECT_EQ(cap.count_containing("#1264 shed: episode 32 "), 1u);
}

TEST(FillShed, OffSkipsNothing)
{
	u_fill_shed s = {};
	// A threshold of 0 disables shedding: long fires record nothing and skip stays false.
	u_fill_shed_configure(&s, 0);
	EXPECT_FALSE(u_fill_shed_enabled(&s));
	u_fill_shed_note_fire(&s, 0, 100 * kMs, kP);
	EXPECT_EQ(s.episodes, 0u);
	EXPECT_FALSE(u_fill_shed_skip(&s, 1));
}


/*
 *
 * Multimedia scheduling of a fill thread.
 *
 */

// Only a value beginning with "1" asks for MMCSS; then exactly one of the
// three outcome lines names the thread (joined, refused, or no avrt.dll,
// whichever this system gives), and without the opt-in nothing is logged.
TEST(FillMmcss, OnlyTheOptInJoinsAndNamesTheThread)
{
	const struct
	{
		const char *label;
		const char *value; // null: unset
		bool asked;
	} rows[] = {
	    {"unset", nullptr, false},
	    {"0", "0", false},
	    {"a word", "on", false},
	    {"1", "1", true},
	    {"begins with 1", "1x", true},
	};
	for (const auto &row : rows) {
		// An empty value removes the variable from this process's environment, which serves as the
		// unset row.
		_putenv_s("HVN_FILL_MMCSS", row.value != nullptr ? row.value : "");
		log_capture cap;
		// The join runs on a throwaway thread, so any scheduling change stays off the test thread.
		std::thread fill([] { u_fill_thread_join_mmcss("fill-test"); });
		fill.join();
		EXPECT_EQ(cap.count_containing("#1264 S2:"), row.asked ? 1u : 0u) << row.label;
		EXPECT_EQ(cap.count_containing("'fill-test'"), row.asked ? 1u : 0u) << row.label;
	}
	// Cleared so later tests do not see the switch.
	_putenv_s("HVN_FILL_MMCSS", "");
}


/*
 *
 * Switches from the environment, read once per process.
 *
 */

TEST(PacingSwitches, FromEnvironment)
{
	// The switches are read once per process, so the checks below must run in a process that has
	// not read them yet; the checks run only where in_fresh_process returns false.
	if (hvn_test::in_fresh_process({{"HVN_APP_FRAME_DIVISOR", "12"},
	                                {"HVN_APP_FRAME_DIVISOR_ANY_TIER", "1"},
	                                {"HVN_WEAVE_REPAINT_QUIET_PERIODS", "2.0"},
	                                {"HVN_WEAVE_REPAINT_GATE", "fill"},
	                                {"HVN_FILL_SHED_FIRE_MS", "7"}})) {
		return;
	}
	log_capture cap;
	// 12 is clamped to 8, as in DivisorClamp, and the gate's divisor follows the same value.
	EXPECT_EQ(u_app_partition_get_divisor(), 8u) << "HVN_APP_FRAME_DIVISOR=12 behaves as 8";
	u_app_partition_config c = u_app_partition_get_config();
	EXPECT_TRUE(c.any_tier);
	u_repaint_gate_config gc = u_repaint_gate_get_config();
	EXPECT_DOUBLE_EQ(gc.quiet_periods, 2.0);
	EXPECT_EQ(gc.divisor, 8u);
	// The second read must not log the quiet-threshold line again.
	u_repaint_gate_get_config();
	EXPECT_EQ(cap.count("#1257 legacy fill gate: quiet threshold 2.00 periods (HVN_WEAVE_REPAINT_QUIET_PERIODS; "
	                    "2.0 = historical)\n"),
	          1u);

	u_repaint_gate g = {};
	// A zeroed gate takes its mode from the environment, here FILL.
	EXPECT_EQ(u_repaint_gate_mode(&g), (uint32_t)U_REPAINT_GATE_MODE_FILL);
	EXPECT_EQ(cap.count_containing("#1257: repaint gate FILL — OPT-IN AND MEASURED HARMFUL"), 1u);

	u_fill_shed s = {};
	// A zeroed shed state takes its 7 ms threshold from the environment.
	EXPECT_TRUE(u_fill_shed_enabled(&s));
	EXPECT_EQ(s.threshold_ns, 7 * (int64_t)kMs);
}

} // namespace

// The weaver wrappers' shared decisions: the switches' parsing, the weave
// latency and target time pushed for sequences of weaves and horizons, and
// the lens worker's 2D dwell against a recording lens.

#include "kelvra_pq_lens.h"
#include "kelvra_pq_policy.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

/*
 * Switches.
 */

TEST(KelvraSwitches, ParsingTable)
{
	// One input string and what each of the three parsers must make of it; an unset variable is a
	// null value.
	struct row
	{
		const char *value;
		bool opaque;
		bool default_on;
		int64_t dwell_ms;
	};
	// The rows hold the parsers apart. Null and "" are not present for the opaque check, but count
	// as on by default and give the 75 ms dwell. "true", "TRUE" and "t" count as present yet give
	// a dwell of 0. "1234567" is still present while "12345678" is not, though both parse as a
	// dwell. Only "0" and "0ff" turn the default off. "-5" and "yes" give a dwell of 0.
	const row rows[] = {
	    {nullptr, false, true, 75},   {"", false, true, 75},         {"1", true, true, 1},
	    {"true", true, true, 0},      {"TRUE", true, true, 0},       {"t", true, true, 0},
	    {"1234567", true, true, 1234567}, {"12345678", false, true, 12345678}, {"yes", false, true, 0},
	    {"0", false, false, 0},       {"0ff", false, false, 0},      {"-5", false, true, 0},
	    {"40", false, true, 40},
	};
	for (const row &r : rows) {
		// SCOPED_TRACE needs a string, so a null row is labelled rather than passed on.
		SCOPED_TRACE(r.value ? r.value : "(unset)");
		EXPECT_EQ(kelvra_switch_present_opaque(r.value), r.opaque);
		EXPECT_EQ(kelvra_switch_default_on(r.value), r.default_on);
		EXPECT_EQ(kelvra_lens_dwell_ms_parse(r.value), r.dwell_ms);
	}
}

/*
 * Latency and target time.
 */

// Records what the policy pushes: "L<us>" for a latency, "T<us>" for a
// target's horizon (target minus the runtime's clock).
struct recording_sink
{
	// Every push in call order, latencies as "L" and target horizons as "T" followed by
	// microseconds, so a case compares a single vector.
	std::vector<std::string> pushes;
	// What target_engage answers; run_case copies the case's flag here before init.
	bool target = false;
	// The runtime's clock as now_us reports it; run_case moves it before each weave.
	uint64_t runtime_now_us = 0;
	// Returned by set_target; no case here changes it from 0.
	int32_t target_result = 0;

	static void
	set_latency(void *ctx, uint64_t us)
	{
		static_cast<recording_sink *>(ctx)->pushes.push_back("L" + std::to_string(us));
	}
	static bool
	engage(void *ctx)
	{
		return static_cast<recording_sink *>(ctx)->target;
	}
	static bool
	now(void *ctx, uint64_t *out)
	{
		*out = static_cast<recording_sink *>(ctx)->runtime_now_us;
		// The clock read here never fails, so these cases never take the policy's path for a
		// failed now_us.
		return true;
	}
	static int32_t
	set_target(void *ctx, uint64_t t)
	{
		auto *s = static_cast<recording_sink *>(ctx);
		// Recorded as the target minus the runtime's clock, so a case states a horizon whatever
		// the clock reads. For example, a runtime clock of 5,777,000 µs and a target of 5,793,700
		// µs is recorded as "T16700".
		s->pushes.push_back("T" + std::to_string(t - s->runtime_now_us));
		return s->target_result;
	}

	// Builds the callback table the policy calls. ctx points at this object, so the object must
	// outlive every call made through the table.
	kelvra_latency_sink
	sink()
	{
		// Value-initialized, so any callback slot beyond these four stays null.
		kelvra_latency_sink k = {};
		k.ctx = this;
		k.set_latency = set_latency;
		k.target_engage = engage;
		k.now_us = now;
		k.set_target = set_target;
		return k;
	}
};

// One event on the display processor's thread, at t milliseconds.
struct ev
{
	char kind; // 'w' weave, 'f' forward horizon, 'm' measured horizon, 'p' display period
	// Milliseconds from the start of the case; run_case adds a 5 s base and converts to
	// nanoseconds.
	double t_ms;
	// Horizon or period in milliseconds; weaves ignore it.
	double value_ms;
};

struct latency_case
{
	const char *label;
	std::vector<std::pair<const char *, const char *>> env; // names without the prefix
	bool target;
	// Passed to kelvra_latency_init; the target case with 12000 shows it replacing the horizon a
	// forward value would give.
	uint64_t override_us;
	std::vector<ev> events;
	// The expected pushes, in order; an empty list means the policy must push nothing.
	std::vector<std::string> pushes;
};

// Every setting any case may change. Each run clears all of them before and after, so one case's
// variables never reach the next.
const char *const all_names[] = {"ADAPTIVE_LATENCY", "LATENCY_FRAMES",    "LATENCY_MIN_US",     "LATENCY_MAX_US",
                                 "LATENCY_FIXED_US", "LATENCY_EMA_ALPHA", "PANEL_HZ", "LATENCY_DISPLAY_US"};

void
set_prefixed(const char *name, const char *value)
{
	std::string full = std::string("KELVRA_TEST_") + name;
	// _putenv_s with an empty value removes the variable, which is how run_case clears the names.
	_putenv_s(full.c_str(), value);
}

std::vector<std::string>
run_case(const latency_case &c)
{
	for (const char *n : all_names) {
		set_prefixed(n, "");
	}
	for (const auto &kv : c.env) {
		set_prefixed(kv.first, kv.second);
	}
	recording_sink rec;
	rec.target = c.target;
	kelvra_latency_sink sink = rec.sink();
	kelvra_latency l;
	// init is handed the prefix, so the environment is prepared before this call.
	kelvra_latency_init(&l, "D3D11", "KELVRA_TEST_", c.override_us, &sink);
	// A clock that does not start at 0, as the monotonic one never does.
	const uint64_t base_ns = 5000000000ULL;
	for (const ev &e : c.events) {
		// For example, an event at 16 ms gives 5,016,000,000 ns.
		uint64_t now = base_ns + (uint64_t)(e.t_ms * 1e6);
		// For example, a 20 ms horizon becomes 20,000,000 ns.
		uint64_t v = (uint64_t)(e.value_ms * 1e6);
		switch (e.kind) {
		case 'w':
			// The runtime's clock in microseconds, 777000 µs ahead of the weave clock: at t = 0 it
			// reads 5,777,000 µs. The recorded horizons only come out right if the target is
			// placed on this clock.
			rec.runtime_now_us = now / 1000 + 777000;
			// Each weave is one before/after pair, and the policy pushes within it.
			kelvra_latency_before_weave(&l, now, &sink);
			kelvra_latency_after_weave(&l, &sink);
			break;
		case 'f': kelvra_latency_set_forward_horizon(&l, v, now); break;
		// A measured horizon with a period of 0 (and the next line the reverse), so each event
		// carries only one of the two frame timings.
		case 'm': kelvra_latency_set_frame_timing(&l, v, 0, now); break;
		case 'p': kelvra_latency_set_frame_timing(&l, 0, v, now); break;
		}
	}
	for (const char *n : all_names) {
		set_prefixed(n, "");
	}
	return rec.pushes;
}

TEST(KelvraLatency, PushedValuesPerSettingsAndHorizons)
{
	// Worked values with the default 16667 µs display term and alpha 0.15. Weaves 16 ms apart push
	// 16000 + 16667 = 32667, once. A 120 Hz panel gives 10000 + 8333 = 18333. Two frames give 2 ×
	// 10000 + 16667 = 36667. Measured 20000 then 30000 smooth to 20000 + 0.15 × 10000 = 21500.
	// With alpha 0.01, intervals of 10 then 50 ms give 10000 + 0.01 × 40000 = 10400, plus 16667 =
	// 27067. A 200 ms forward horizon is clamped to the 60000 µs maximum.
	const latency_case cases[] = {
	    {"fixed latency is pushed once and forward horizons never override it",
	     {{"LATENCY_FIXED_US", "8000"}},
	     false, 0,
	     {{'f', 0, 20}, {'w', 0, 0}, {'w', 16, 0}, {'f', 20, 30}, {'w', 33, 0}},
	     {"L8000"}},
	    {"weave interval plus the display term; an unchanged value is not pushed again",
	     {},
	     false, 0,
	     {{'w', 0, 0}, {'w', 16, 0}, {'w', 32, 0}},
	     {"L32667"}},
	    {"weaves 300 ms apart never give an interval, so nothing is pushed",
	     {},
	     false, 0,
	     {{'w', 0, 0}, {'w', 300, 0}, {'w', 600, 0}},
	     {}},
	    {"a 200 ms forward horizon is clamped every weave, then the interval takes over after 100 ms",
	     {},
	     false, 0,
	     {{'f', 0, 200}, {'w', 0, 0}, {'w', 16, 0}, {'w', 120, 0}},
	     {"L60000", "L60000", "L45867"}},
	    {"measured horizon is smoothed and carries no display term",
	     {},
	     false, 0,
	     {{'m', 0, 20}, {'w', 0, 0}, {'m', 10, 30}, {'w', 16, 0}},
	     {"L20000", "L21500"}},
	    {"a measured horizon of 0 stops its use at once",
	     {},
	     false, 0,
	     {{'m', 0, 20}, {'w', 0, 0}, {'m', 5, 0}, {'w', 10, 0}},
	     {"L20000", "L26667"}},
	    {"16700 then 16900 us: the second lies in the deadband (alpha 5 acts as 1)",
	     {{"LATENCY_EMA_ALPHA", "5"}},
	     false, 0,
	     {{'m', 0, 16.7}, {'w', 0, 0}, {'m', 10, 16.9}, {'w', 10, 0}},
	     {"L16700"}},
	    {"alpha 0 acts as 0.01",
	     {{"LATENCY_EMA_ALPHA", "0"}},
	     false, 0,
	     {{'w', 0, 0}, {'w', 10, 0}, {'w', 60, 0}},
	     {"L26667", "L27067"}},
	    {"120 Hz panel gives a display term of 8333 us", {{"PANEL_HZ", "120"}}, false, 0,
	     {{'w', 0, 0}, {'w', 10, 0}}, {"L18333"}},
	    {"a panel rate of 1 Hz or less keeps 16667 us", {{"PANEL_HZ", "0.5"}}, false, 0,
	     {{'w', 0, 0}, {'w', 10, 0}}, {"L26667"}},
	    {"display term 0 is taken", {{"LATENCY_DISPLAY_US", "0"}, {"PANEL_HZ", "120"}}, false, 0,
	     {{'w', 0, 0}, {'w', 10, 0}}, {"L10000"}},
	    {"the host's display period replaces the display term", {}, false, 0,
	     {{'p', 0, 8}, {'w', 0, 0}, {'w', 10, 0}}, {"L18000"}},
	    {"two frames of interval", {{"LATENCY_FRAMES", "2"}}, false, 0,
	     {{'w', 0, 0}, {'w', 10, 0}}, {"L36667"}},
	    {"a minimum above the maximum gives the maximum", {{"LATENCY_MIN_US", "9000"}, {"LATENCY_MAX_US", "7000"}},
	     false, 0, {{'w', 0, 0}, {'w', 10, 0}}, {"L7000"}},
	    {"negative limits fall back to their defaults", {{"LATENCY_MIN_US", "-1"}, {"LATENCY_MAX_US", "-1"}}, false,
	     0, {{'f', 0, 1}, {'w', 0, 0}, {'f', 1, 90}, {'w', 1, 0}}, {"L5000", "L60000"}},
	    {"adaptive off pushes nothing", {{"ADAPTIVE_LATENCY", "0"}}, false, 0,
	     {{'f', 0, 20}, {'w', 0, 0}, {'w', 10, 0}}, {}},
	    {"with the target time engaged the deadband does not apply and setLatency is not used",
	     {{"LATENCY_EMA_ALPHA", "1"}},
	     true, 0,
	     {{'m', 0, 16.7}, {'w', 0, 0}, {'m', 10, 16.9}, {'w', 10, 0}},
	     {"T16700", "T16900"}},
	    {"a target horizon is capped at 150000 us", {{"LATENCY_MAX_US", "300000"}}, true, 0,
	     {{'f', 0, 200}, {'w', 0, 0}}, {"T150000"}},
	    {"the horizon override replaces the latency of a target", {}, true, 12000,
	     {{'f', 0, 30}, {'w', 0, 0}}, {"T12000"}},
	};
	// Each case starts from a cleared environment, so the cases' order does not matter.
	for (const latency_case &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(run_case(c), c.pushes);
	}
}

TEST(KelvraLatency, LinesAreGuarded)
{
	// The capture starts before run_case, so it sees the lines that init and the weaves log.
	log_capture log;
	// Target engaged, no settings: 20 weaves with a forward horizon of 20 ms, then 20 with a
	// measured one of 25 ms.
	latency_case c = {"", {}, true, 0, {}, {}};
	for (int i = 0; i < 20; i++) {
		c.events.push_back({'f', i * 10.0, 20});
		c.events.push_back({'w', i * 10.0, 0});
	}
	for (int i = 20; i < 40; i++) {
		c.events.push_back({'m', i * 10.0, 25});
		c.events.push_back({'w', i * 10.0, 0});
	}
	std::vector<std::string> pushes = run_case(c);
	// One push per weave: with the target engaged, the repeated horizons are pushed each time.
	EXPECT_EQ(pushes.size(), 40u);
	EXPECT_EQ(log.count_containing("Kelvra D3D11 target time: ENGAGED"), 1u);
	EXPECT_EQ(log.count_containing("FORWARD per-weave horizon engaged (20000 us this weave"), 1u);
	EXPECT_EQ(log.count("Kelvra D3D11 weave latency: MEASURED horizon engaged (25000 us, display term 16667 us)"),
	          1u);
	EXPECT_EQ(log.count_containing("Kelvra D3D11 weave latency: ADAPTIVE (horizon = 1.00 x frame_interval + 16667 "
	                               "us display, clamp 5000..60000 us, alpha 0.15)"),
	          1u);
	// Forward latencies are not logged per weave; the measured one differs
	// by 5000 us once and then not at all.
	EXPECT_EQ(log.count_containing("Kelvra D3D11 adaptive latency:"), 1u);
	EXPECT_EQ(log.count_containing("Kelvra D3D11 adaptive latency: 25000 us"), 1u);
}

/*
 * The lens worker.
 */

struct recording_lens
{
	// Guards switches; set_3d runs on the worker's thread while the test reads.
	std::mutex m;
	std::condition_variable cv;
	// Each value the worker asked the lens for, in order.
	std::vector<bool> switches;

	static bool
	set_3d(void *ctx, bool on)
	{
		auto *l = static_cast<recording_lens *>(ctx);
		std::lock_guard<std::mutex> g(l->m);
		l->switches.push_back(on);
		// Wakes wait_for to check its count again.
		l->cv.notify_all();
		// The lens always succeeds, so the worker never takes its failure path here.
		return true;
	}

	// The switches once there are at least n, or after two seconds.
	std::vector<bool>
	wait_for(size_t n)
	{
		std::unique_lock<std::mutex> g(m);
		// The predicate is checked before sleeping, so switches that arrived earlier count. After
		// two seconds the shorter list comes back and the comparison fails instead of hanging.
		// wait_for(0) returns at once with a copy taken under the lock.
		cv.wait_for(g, std::chrono::seconds(2), [&] { return switches.size() >= n; });
		return switches;
	}
};

TEST(KelvraLens, DwellTimeline)
{
	struct row
	{
		const char *label;
		int64_t dwell_ms;
		std::vector<std::pair<int, bool>> wishes; // at ms after start, 3D?
		// The switches the lens must receive, in order.
		std::vector<bool> switches;
		// How many times the withdrawn-wish line must be logged.
		size_t withdrawn_lines;
		// Each wish waits until the one before it reached the lens: without
		// a dwell the worker takes the newest wish, and a worker that runs
		// late on a loaded machine would otherwise see only the last one.
		bool await_each;
	};
	// Row one: 3D asked 40 ms into a 75 ms dwell, so only the 3D switch reaches the lens and the
	// withdrawal is logged once. Row two: with no dwell, both wishes are applied in turn. Row
	// three: a second 2D wish inside the dwell adds no switch.
	const row rows[] = {
	    {"3D re-asked 40 ms into the 75 ms dwell: the lens never goes 2D", 75, {{0, false}, {40, true}}, {true}, 1,
	     false},
	    {"no dwell: 2D is applied at once, then 3D", 0, {{0, false}, {40, true}}, {false, true}, 0, true},
	    {"2D wishes inside the dwell are absorbed", 75, {{0, false}, {20, false}}, {false}, 0, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		log_capture log;
		recording_lens lens;
		kelvra_lens_ops ops = {&lens, recording_lens::set_3d};
		// The second argument selects the worker; the synchronous case below passes false and sees
		// the switch done before request returns.
		kelvra_lens_switch *ls = kelvra_lens_switch_create("D3D11", true, r.dwell_ms, &ops);
		ASSERT_NE(ls, nullptr);
		auto start = std::chrono::steady_clock::now();
		size_t asked = 0;
		for (const auto &w : r.wishes) {
			// The wish slot holds one wish: the one before must have reached
			// the worker (a worker late on a loaded machine would otherwise
			// see only the newer one, and no dwell would begin).
			if (asked > 0) {
				// Polls for up to 400 × 5 ms = 2 s.
				for (int i = 0; i < 400 && !kelvra_lens_switch_wish_taken(ls); i++) {
					std::this_thread::sleep_for(std::chrono::milliseconds(5));
				}
				ASSERT_TRUE(kelvra_lens_switch_wish_taken(ls)) << "the worker never took the wish";
			}
			// Sleeping to an absolute time from start keeps the wishes' spacing even when a wait
			// above ran long.
			std::this_thread::sleep_until(start + std::chrono::milliseconds(w.first));
			if (r.await_each && asked > 0) {
				// Without a dwell, each earlier wish must have reached the lens before the next is
				// made.
				lens.wait_for(asked);
			}
			EXPECT_TRUE(kelvra_lens_switch_request(ls, w.second));
			asked++;
		}
		EXPECT_EQ(lens.wait_for(r.switches.size()), r.switches);
		// Nothing more arrives after the dwell would have ended.
		std::this_thread::sleep_for(std::chrono::milliseconds(150));
		// Stops the worker with a 2000 ms budget; the stop must answer true.
		EXPECT_TRUE(kelvra_lens_switch_stop(ls, 2000));
		// A copy taken after the stop: it must equal the expected list, so no switch arrived late.
		EXPECT_EQ(lens.wait_for(0), r.switches);
		EXPECT_EQ(log.count_containing("2D wish withdrawn -- 3D re-asked inside the 75 ms dwell"), r.withdrawn_lines);
		// Destroy takes the pointer's address and clears it.
		kelvra_lens_switch_destroy(&ls);
		EXPECT_EQ(ls, nullptr);
	}
}

TEST(KelvraLens, StopDuringTheDwellLeavesTheLensAlone)
{
	recording_lens lens;
	kelvra_lens_ops ops = {&lens, recording_lens::set_3d};
	// A 500 ms dwell, long enough that the stop at 20 ms lands inside it.
	kelvra_lens_switch *ls = kelvra_lens_switch_create("D3D11", true, 500, &ops);
	ASSERT_NE(ls, nullptr);
	EXPECT_TRUE(kelvra_lens_switch_request(ls, false));
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_TRUE(kelvra_lens_switch_stop(ls, 2000));
	// The 2D wish was still dwelling, so the stop applied nothing.
	EXPECT_TRUE(lens.wait_for(0).empty());
	// The record is usable again after a stop.
	EXPECT_TRUE(kelvra_lens_switch_request(ls, true));
	EXPECT_EQ(lens.wait_for(1), std::vector<bool>{true});
	kelvra_lens_switch_destroy(&ls);
}

TEST(KelvraLens, SynchronousSwitchIsDoneOnReturnAndFailureAnswersFalse)
{
	log_capture log;
	recording_lens lens;
	kelvra_lens_ops ops = {&lens, recording_lens::set_3d};
	// Synchronous, so the switch is done when request returns and switches can be read without
	// waiting.
	kelvra_lens_switch *ls = kelvra_lens_switch_create("D3D12", false, 75, &ops);
	EXPECT_TRUE(kelvra_lens_switch_request(ls, false));
	EXPECT_EQ(lens.switches, std::vector<bool>{false});
	EXPECT_EQ(log.count_containing("PQ D3D12 display mode switched to 2D (sync lens, PQ call"), 1u);
	kelvra_lens_switch_destroy(&ls);

	// A lambda without captures converts to the plain function pointer; it never reads the null
	// ctx.
	kelvra_lens_ops failing = {nullptr, [](void *, bool) { return false; }};
	ls = kelvra_lens_switch_create("D3D12", false, 75, &failing);
	// The lens's failure comes back as false and is logged once.
	EXPECT_FALSE(kelvra_lens_switch_request(ls, true));
	EXPECT_EQ(log.count("Failed to switch PQ D3D12 display mode to 3D"), 1u);
	kelvra_lens_switch_destroy(&ls);
	// A null handle answers false.
	EXPECT_FALSE(kelvra_lens_switch_request(nullptr, true));
}

} // namespace

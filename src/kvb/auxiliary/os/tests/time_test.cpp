// Monotonic clock and the time state's conversions.
#include "os_time.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

int64_t
qpc_frequency()
{
	LARGE_INTEGER f;
	QueryPerformanceFrequency(&f);
	return f.QuadPart;
}

// Nanoseconds per tick rounded up: the largest gap between two readings one
// tick apart.
int64_t
ns_per_tick()
{
	// Rounds the division up, so a tick shorter than a whole nanosecond still counts as one. At 10
	// MHz this gives (1000000000 + 9999999) / 10000000 = 100, and at 14318180 Hz it gives 70 where
	// the exact figure is 69.84.
	return (1000000000LL + qpc_frequency() - 1) / qpc_frequency();
}

// Reads the clock between two raw counter reads. Converting ticks to nanoseconds never lowers the
// result as ticks grow, so the clock's value must lie between the two bracketing reads once they
// are converted.
TEST(MonotonicClock, IsTheCounterInNanoseconds)
{
	LARGE_INTEGER before, after;
	QueryPerformanceCounter(&before);
	int64_t now = os_monotonic_get_ns();
	QueryPerformanceCounter(&after);

	int64_t freq = qpc_frequency();
	// A zero or negative frequency would make every conversion below meaningless, so the test
	// stops here instead of going on.
	ASSERT_GT(freq, 0);
	EXPECT_GE(now, os_ticks_to_ns(before.QuadPart, freq));
	EXPECT_LE(now, os_ticks_to_ns(after.QuadPart, freq));
}

// Counter frequencies real machines report: a whole number of nanoseconds
// per tick (10 MHz), the old HPET/ACPI rate (14.318180 MHz, 69.84 ns per
// tick), and TSC-based counters at or above 1 GHz (below one nanosecond per
// tick). Each converts exactly, with no drift over long uptimes.
TEST(MonotonicClock, TickConversionIsExactAtEveryFrequency)
{
	struct Case
	{
		const char *what;
		int64_t frequency;
		int64_t ticks;
		int64_t ns; // ticks * 1e9 / frequency, truncated toward zero
	};
	// Several rows need a conversion that never forms ticks * 1e9 directly. One day at 10 MHz is
	// 864000000000 ticks, and times 1e9 that is about 8.6e20, past the int64 limit of about
	// 9.2e18. Thirty days at 3 GHz is 7.776e15 ticks. The negative rows expect truncation toward
	// zero: -1 tick at 14318180 Hz gives -69, not -70. At 3 GHz, 2 ticks give 2e9/3e9 = 0 and 3
	// ticks give 1.
	const Case cases[] = {
	    {"10 MHz, one tick", 10000000, 1, 100},
	    {"10 MHz, one day", 10000000, 864000000000LL, 86400000000000LL},
	    {"10 MHz, before zero", 10000000, -3, -300},
	    {"14.318 MHz, one second", 14318180, 14318180, 1000000000},
	    {"14.318 MHz, one tick", 14318180, 1, 69},
	    {"14.318 MHz, one hour", 14318180, 14318180LL * 3600, 3600000000000LL},
	    {"14.318 MHz, uneven", 14318180, 1000000, 69841278},
	    {"14.318 MHz, before zero", 14318180, -1, -69},
	    {"1 GHz, one tick", 1000000000, 1, 1},
	    {"3 GHz, two ticks", 3000000000LL, 2, 0},
	    {"3 GHz, three ticks", 3000000000LL, 3, 1},
	    {"3 GHz, one second", 3000000000LL, 3000000000LL, 1000000000},
	    {"3 GHz, thirty days", 3000000000LL, 3000000000LL * 86400 * 30, 86400000000000LL * 30},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(os_ticks_to_ns(c.ticks, c.frequency), c.ns);
		// Nanoseconds to ticks and back lose at most one tick (rounded up).
		int64_t again = os_ticks_to_ns(os_ns_to_ticks(c.ns, c.frequency), c.frequency);
		// Uses the same rounded-up tick length as ns_per_tick, but for the case's own frequency
		// rather than this machine's.
		int64_t tick_ns = (1000000000LL + c.frequency - 1) / c.frequency;
		// Takes the absolute difference by hand, so the tolerance applies whichever way the round
		// trip errs.
		EXPECT_LE(again > c.ns ? again - c.ns : c.ns - again, tick_ns);
	}
}

TEST(MonotonicClock, NeverGoesBackAndAdvancesAcrossASleep)
{
	int64_t last = os_monotonic_get_ns();
	// Each of 100000 back-to-back reads must be no earlier than the one before; equal readings are
	// allowed.
	for (int i = 0; i < 100000; i++) {
		int64_t now = os_monotonic_get_ns();
		ASSERT_GE(now, last) << "read " << i;
		last = now;
	}
	int64_t before = os_monotonic_get_ns();
	Sleep(20);
	int64_t elapsed = os_monotonic_get_ns() - before;
	// Expects at least 15 ms for a 20 ms sleep, which leaves room for sleep granularity. The 10 s
	// ceiling only catches a clock that runs wildly fast.
	EXPECT_GE(elapsed, 15 * U_TIME_1MS_IN_NS);
	EXPECT_LT(elapsed, 10 * U_TIME_1S_IN_NS);
}

// time_state_destroy takes the holder's address and sets it to NULL. A second call on that NULL
// holder, and a call with no holder at all, must both be accepted.
TEST(TimeState, CreateHoldsOffsetAndDestroyClearsTheHolder)
{
	time_state *ts = time_state_create(-42);
	ASSERT_NE(ts, nullptr);
	EXPECT_EQ(ts->offset, -42);
	time_state_destroy(&ts);
	EXPECT_EQ(ts, nullptr);
	time_state_destroy(&ts);     // holder already NULL
	time_state_destroy(nullptr); // no holder
}

TEST(TimeState, ConversionsWithKnownNumbers)
{
	struct Case
	{
		const char *what;
		int64_t offset;
		int64_t monotonic;
		int64_t timestamp;
	};
	// The timestamp is the monotonic value minus the offset, and the reverse adds it back. For
	// example, 1500000000 - 1000000000 = 500000000. A monotonic value before the offset gives a
	// negative timestamp: 4000000000 - 5000000000 = -1000000000. The large row stays below the
	// int64 limit in both directions.
	const Case cases[] = {
	    {"zero offset", 0, 123456789, 123456789},
	    {"instance started at 1 s", 1000000000, 1500000000, 500000000},
	    {"monotonic equal to offset", 777, 777, 0},
	    {"before the instance", 5000000000, 4000000000, -1000000000},
	    {"negative offset", -250, 1000, 1250},
	    {"large values", 4000000000000000000, 4000000000123456789, 123456789},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		time_state *ts = time_state_create(c.offset);
		ASSERT_NE(ts, nullptr);
		EXPECT_EQ(time_state_monotonic_to_ts_ns(ts, c.monotonic), c.timestamp);
		EXPECT_EQ(time_state_ts_to_monotonic_ns(ts, c.timestamp), c.monotonic);
		time_state_destroy(&ts);
	}
}

TEST(TimeState, NowIsTheClockMinusTheOffset)
{
	// Places the instance start 3 s before now, so any current timestamp must be at least 3 s.
	const int64_t offset = os_monotonic_get_ns() - 3 * U_TIME_1S_IN_NS;
	time_state *ts = time_state_create(offset);
	ASSERT_NE(ts, nullptr);
	int64_t before = os_monotonic_get_ns();
	int64_t now = time_state_get_now(ts);
	int64_t after = os_monotonic_get_ns();
	// Bracketing with two clock reads allows for time passing during the call; the result must lie
	// between them once the offset is removed.
	EXPECT_GE(now, before - offset);
	EXPECT_LE(now, after - offset);
	EXPECT_GE(now, 3 * U_TIME_1S_IN_NS);
	time_state_destroy(&ts);
}

// The known numbers below assume the usual 10 MHz counter (100 ns per tick),
// which both Windows 10+ and Wine report.
TEST(TimeState, PerformanceCounterConversionsWithKnownNumbers)
{
	if (qpc_frequency() != 10000000) {
		GTEST_SKIP() << "counter is not 10 MHz here: " << qpc_frequency() << " Hz";
	}
	struct Case
	{
		const char *what;
		int64_t offset;
		int64_t qpc;       // counter value
		int64_t from_qpc;  // time_state_from_win32_qpc(qpc)
		int64_t timestamp; // input of time_state_to_win32_qpc
		int64_t to_qpc;    // its result
	};
	// At 100 ns per tick, a counter value becomes ticks * 100 - offset. The reverse adds the
	// offset and truncates toward zero. With a 1 s offset, timestamp 250 gives 1000000250 ns,
	// which is 10000002.5 ticks and becomes 10000002. With zero offset, -250 gives -2.5 and
	// becomes -2, not -3. With offset 50, timestamp 149 gives 199 ns, which becomes 1 tick.
	const Case cases[] = {
	    {"zero offset", 0, 12345, 1234500, 1234599, 12345},
	    {"offset 1 s", 1000000000, 10000000, 0, 250, 10000002},
	    {"timestamp before the instance", 1000000000, 5000000, -500000000, -500000000, 5000000},
	    {"truncation toward zero below zero", 0, -3, -300, -250, -2},
	    {"sub-tick offset", 50, 1, 50, 149, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		time_state *ts = time_state_create(c.offset);
		ASSERT_NE(ts, nullptr);

		LARGE_INTEGER in;
		in.QuadPart = c.qpc;
		EXPECT_EQ(time_state_from_win32_qpc(ts, &in), c.from_qpc);

		LARGE_INTEGER out;
		// Seeds the output with a value no case expects, so the next check shows that the function
		// wrote it.
		out.QuadPart = -777;
		EXPECT_EQ(time_state_to_win32_qpc(ts, c.timestamp, &out), c.to_qpc);
		EXPECT_EQ(out.QuadPart, c.to_qpc) << "stored as well as returned";
		time_state_destroy(&ts);
	}
}

TEST(TimeState, RoundTrips)
{
	const int64_t npt = ns_per_tick();
	// The last offset is the clock's current value, which tests offsets far larger than the fixed
	// ones.
	const int64_t offsets[] = {0, 1, 99, 1000000000, os_monotonic_get_ns()};
	const int64_t timestamps[] = {1, 99, 100, 101, 16666666, 1000000007, 86400LL * 1000000000};
	for (int64_t offset : offsets) {
		time_state *ts = time_state_create(offset);
		ASSERT_NE(ts, nullptr);
		for (int64_t t : timestamps) {
			SCOPED_TRACE(testing::Message() << "offset " << offset << " timestamp " << t);
			// Nanosecond conversions only add and subtract the offset, so this round trip must be
			// exact.
			EXPECT_EQ(time_state_monotonic_to_ts_ns(ts, time_state_ts_to_monotonic_ns(ts, t)), t);

			LARGE_INTEGER qpc;
			time_state_to_win32_qpc(ts, t, &qpc);
			int64_t back = time_state_from_win32_qpc(ts, &qpc);
			// Going through ticks truncates, so the result comes back earlier by less than one
			// tick and never later. At 10 MHz with offset 0, timestamp 101 becomes 1 tick and then
			// 100.
			EXPECT_LE(back, t);
			EXPECT_GT(back, t - npt) << "less than one tick earlier";
		}
		time_state_destroy(&ts);
	}
}

} // namespace

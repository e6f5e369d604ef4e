// Precise sleeper: sleeps happen, deadlines under 1 ms are skipped, and an
// unusable timer falls back to Sleep(). Timing checks are loose sanity
// bounds only: Wine and CI machines schedule coarsely.
#include "os_threading.h"
#include "os_time.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

// Exercises the precise sleeper under gtest. One test creates a real timer and closes it. Others
// check that nanosleep takes about its duration on the timer path and on the Sleep() fallback, and
// that durations of zero or less return at once on both paths. The last checks that sleep_until
// skips deadlines less than 1 ms ahead. Every test times itself with os_monotonic_get_ns, the
// clock that sleep_until measures its deadline against.
constexpr int64_t MS = U_TIME_1MS_IN_NS;

// Monotonic nanoseconds since start, on the clock that os_precise_sleeper_sleep_until subtracts
// from its deadline.
int64_t
elapsed_since(int64_t start)
{
	return os_monotonic_get_ns() - start;
}

TEST(PreciseSleeper, InitCreatesATimerAndDeinitClosesIt)
{
	os_precise_sleeper s{};
	ASSERT_EQ(os_precise_sleeper_init(&s), 0);
	ASSERT_NE(s.timer, nullptr);
	HANDLE timer = s.timer;
	DWORD flags = 0;
	// GetHandleInformation succeeds only on an open handle, so this call and the one after deinit
	// show the handle's state without using the timer.
	EXPECT_TRUE(GetHandleInformation(timer, &flags));

	os_precise_sleeper_deinit(&s);
	EXPECT_EQ(s.timer, nullptr);
	EXPECT_FALSE(GetHandleInformation(timer, &flags)) << "timer handle still open";
}

TEST(PreciseSleeper, SleepsRoughlyTheDuration)
{
	os_precise_sleeper s{};
	ASSERT_EQ(os_precise_sleeper_init(&s), 0);
	const int32_t durations[] = {2 * MS, 10 * MS, 25 * MS};
	for (int32_t d : durations) {
		SCOPED_TRACE(d);
		int64_t start = os_monotonic_get_ns();
		os_precise_sleeper_nanosleep(&s, d);
		int64_t took = elapsed_since(start);
		// The lower bound is half the request, e.g. at least 1 ms for a 2 ms sleep.
		EXPECT_GE(took, d / 2);
		EXPECT_LT(took, d + 2000 * MS);
	}
	os_precise_sleeper_deinit(&s);
}

TEST(PreciseSleeper, UnusableTimerFallsBackToSleep)
{
	void *const unusable[] = {nullptr, INVALID_HANDLE_VALUE};
	for (void *timer : unusable) {
		SCOPED_TRACE(timer);
		// Aggregate initialisation puts the unusable handle straight into timer and skips init.
		// nanosleep therefore takes the Sleep(30) path, and deinit only clears the field.
		os_precise_sleeper s{timer};
		int64_t start = os_monotonic_get_ns();
		os_precise_sleeper_nanosleep(&s, 30 * MS);
		int64_t took = elapsed_since(start);
		EXPECT_GE(took, 20 * MS);
		EXPECT_LT(took, 2000 * MS);
		os_precise_sleeper_deinit(&s);
		EXPECT_EQ(s.timer, nullptr);
	}
}

// A negative count must not reach Sleep() as a huge unsigned value.
TEST(PreciseSleeper, NonPositiveDurationReturnsAtOnce)
{
	os_precise_sleeper timer_backed{};
	ASSERT_EQ(os_precise_sleeper_init(&timer_backed), 0);
	os_precise_sleeper fallback{nullptr};

	// Each value is tried on both the timer-backed and the fallback sleeper, because the early
	// return comes before either path. INT32_MIN is the most negative count.
	const int32_t durations[] = {0, -1, -5 * MS, INT32_MIN};
	for (os_precise_sleeper *s : {&timer_backed, &fallback}) {
		for (int32_t d : durations) {
			SCOPED_TRACE(testing::Message() << "timer " << s->timer << " duration " << d);
			int64_t start = os_monotonic_get_ns();
			os_precise_sleeper_nanosleep(s, d);
			EXPECT_LT(elapsed_since(start), 500 * MS);
		}
	}
	os_precise_sleeper_deinit(&timer_backed);
}

TEST(PreciseSleeper, DeadlinesUnderOneMillisecondAheadAreSkipped)
{
	os_precise_sleeper s{};
	ASSERT_EQ(os_precise_sleeper_init(&s), 0);

	struct Case
	{
		const char *what;
		int64_t ahead;
		bool sleeps;
	};
	// Half a millisecond ahead still answers false, because the remaining 500000 ns is below
	// U_TIME_1MS_IN_NS.
	const Case cases[] = {
	    {"far in the past", -10 * U_TIME_1S_IN_NS, false},
	    {"just passed", -1, false},
	    {"now", 0, false},
	    {"half a millisecond ahead", MS / 2, false},
	    {"20 ms ahead", 20 * MS, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int64_t start = os_monotonic_get_ns();
		int64_t deadline = start + c.ahead;
		bool slept = os_precise_sleeper_sleep_until(&s, deadline);
		int64_t end = os_monotonic_get_ns();
		EXPECT_EQ(slept, c.sleeps);
		if (c.sleeps) {
			// sleep_until reads the clock after start, so the sleep ends near the deadline; the 10
			// ms slack covers timer granularity.
			EXPECT_GE(end, deadline - 10 * MS);
		} else {
			EXPECT_LT(end - start, 200 * MS) << "returned at once";
		}
	}
	os_precise_sleeper_deinit(&s);
}

} // namespace

// The frame wait's sleep: how far ahead wait_frame sleeps for a wake-up time.
#include "comp_base.h"

#include <gtest/gtest.h>

namespace {

TEST(CompBaseWait, DelayCoversTheWholeDistanceToTheWakeUp)
{
	const int64_t now = 5'000'000'000;
	const struct
	{
		const char *label;
		int64_t wake_up_ns;
		int64_t expected_ns;
	} cases[] = {
	    {"wake-up in the past", now - 1, 0},
	    {"wake-up now", now, 0},
	    {"just under a millisecond", now + 999'999, 0},
	    {"a millisecond", now + 1'000'000, 1'000'000},
	    {"one frame at 60 Hz", now + 16'666'667, 16'666'667},
	    // Beyond what 32 bits of nanoseconds hold (2.147 s).
	    {"three seconds", now + 3'000'000'000, 3'000'000'000},
	    {"a minute", now + 60'000'000'000, 60'000'000'000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(comp_base_wake_delay_ns(c.wake_up_ns, now), c.expected_ns);
	}
}

} // namespace

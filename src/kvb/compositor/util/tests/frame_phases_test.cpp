// Frame phases: each phase gets the time since the mark before it, a window
// is reported once it has lasted its second and then starts afresh, and
// marks outside a frame or past the named phases count nothing.
#include "comp_frame_phases.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char *const k_names[3] = {"lock", "weave", "present"};
constexpr int64_t k_ms = 1000000;

struct phases
{
	comp_frame_phases p;
	phases()
	{
		comp_frame_phases_init(&p, "test road", k_names, 3);
		p.enabled = 1; // the option's value does not matter here
	}
	// One frame from start: each phase lasts its own milliseconds.
	bool
	frame(int64_t start, int64_t lock_ms, int64_t weave_ms, int64_t present_ms, std::string *line)
	{
		comp_frame_phases_begin(&p, start);
		int64_t t = start + lock_ms * k_ms;
		comp_frame_phases_mark(&p, 0, t);
		t += weave_ms * k_ms;
		comp_frame_phases_mark(&p, 1, t);
		t += present_ms * k_ms;
		comp_frame_phases_mark(&p, 2, t);
		char buf[256] = {0};
		const bool out = comp_frame_phases_end(&p, t, buf, sizeof(buf));
		*line = buf;
		return out;
	}
};

TEST(FramePhases, AWindowReportsItsMeanPerPhaseAndStartsAfresh)
{
	phases f;
	std::string line;
	// The window opens at the first frame's end (1006 ms); the second ends
	// inside it, the third (2109 ms) after its second and closes it.
	EXPECT_FALSE(f.frame(1000 * k_ms, 1, 2, 3, &line));
	EXPECT_FALSE(f.frame(1500 * k_ms, 3, 4, 5, &line));
	ASSERT_TRUE(f.frame(2100 * k_ms, 2, 6, 1, &line));
	EXPECT_EQ(line, "[FRAME_PHASES] test road n=3 lock=2.00 weave=4.00 present=3.00 (ms/frame)");
	// The next window holds only its own frames.
	EXPECT_FALSE(f.frame(2800 * k_ms, 10, 0, 0, &line));
	ASSERT_TRUE(f.frame(3900 * k_ms, 20, 0, 0, &line));
	EXPECT_EQ(line, "[FRAME_PHASES] test road n=2 lock=15.00 weave=0.00 present=0.00 (ms/frame)");
}

TEST(FramePhases, MarksOutsideAFrameOrPastThePhasesCountNothing)
{
	phases f;
	std::string line;
	// A mark before any frame and an end without one.
	comp_frame_phases_mark(&f.p, 0, 5 * k_ms);
	char buf[64];
	EXPECT_FALSE(comp_frame_phases_end(&f.p, 6 * k_ms, buf, sizeof(buf)));
	EXPECT_EQ(f.p.frames, 0u);
	// An unnamed phase's time is skipped, not given to the next mark.
	comp_frame_phases_begin(&f.p, 10 * k_ms);
	comp_frame_phases_mark(&f.p, 7, 15 * k_ms);
	comp_frame_phases_mark(&f.p, 0, 16 * k_ms);
	// A clock that went back adds nothing.
	comp_frame_phases_mark(&f.p, 1, 12 * k_ms);
	EXPECT_EQ(f.p.frame[0], 1 * k_ms);
	EXPECT_EQ(f.p.frame[1], 0);
	// A second begin drops the open frame.
	comp_frame_phases_begin(&f.p, 20 * k_ms);
	EXPECT_EQ(f.p.frame[0], 0);
}

TEST(FramePhases, OffItCountsNothing)
{
	phases f;
	f.p.enabled = 0;
	std::string line;
	EXPECT_FALSE(f.frame(1000 * k_ms, 1, 1, 1, &line));
	EXPECT_FALSE(f.frame(2500 * k_ms, 1, 1, 1, &line));
	EXPECT_EQ(f.p.frames, 0u);
	EXPECT_EQ(f.p.sums[0], 0);
}

} // namespace

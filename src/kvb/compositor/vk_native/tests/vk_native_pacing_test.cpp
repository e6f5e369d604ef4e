// Frame pacing of the Vulkan native compositor's target: the vblank grid
// learned from display timing, late weaving on it, the weave budget, the
// present-wait sleep, the prediction horizon, the predicted display times
// of xrWaitFrame and the weave-to-scanout latency harness.
#include "comp_vk_native_internal.h"
#include "vkn_test_app.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int64_t MS = 1000000;

/*
 *
 * Vblank grid.
 *
 */

TEST(VkPacingGrid, RefreshDurationsAreCheckedAndSmallChangesIgnored)
{
	// Each row gives the period stored before the call, the refresh duration reported, the note
	// expected back and the period the grid must hold afterwards.
	struct row
	{
		const char *label;
		uint64_t stored;
		uint64_t reported;
		enum vkn_refresh_note expected;
		uint64_t period_after;
	};
	// The rows bound a plausible duration to 2 ms through 42 ms inclusive. A change of under 1 %
	// keeps the stored value: 16666667 to 16800000 is 133333 ns, about 0.8 %. A 60 Hz to 144 Hz
	// change replaces it. An implausible duration never touches the stored period.
	const row rows[] = {
	    {"1 ms is implausible", 0, 1 * MS, VKN_REFRESH_IMPLAUSIBLE, 0},
	    {"50 ms is implausible", 0, 50 * MS, VKN_REFRESH_IMPLAUSIBLE, 0},
	    {"an implausible one keeps the stored period", 16666667, 50 * MS, VKN_REFRESH_IMPLAUSIBLE, 16666667},
	    {"the first plausible one", 0, 16666667, VKN_REFRESH_INITIAL, 16666667},
	    {"2 ms is the lower bound", 0, 2 * MS, VKN_REFRESH_INITIAL, 2 * MS},
	    {"42 ms is the upper bound", 0, 42 * MS, VKN_REFRESH_INITIAL, 42 * MS},
	    {"under 1 % is no change", 16666667, 16800000, VKN_REFRESH_UNCHANGED, 16666667},
	    {"60 Hz to 144 Hz", 16666667, 6944444, VKN_REFRESH_CHANGED, 6944444},
	};
	for (const row &r : rows) {
		// A zeroed grid per row, so the stored period is the only state carried into the call.
		vkn_vblank_grid grid{};
		grid.period_ns = r.stored;
		EXPECT_EQ(vkn_grid_note_refresh(&grid, r.reported), r.expected) << r.label;
		EXPECT_EQ(grid.period_ns, r.period_after) << r.label;
	}
}

TEST(VkPacingGrid, TimebaseCheckDecidesOnceWhetherTheGridIsUsable)
{
	struct row
	{
		const char *label;
		int64_t delta;
		bool same;
	};
	// The delta is the reported present time minus our clock's now. Under 1000 ms either way
	// counts as the same clock; exactly 1000 ms, or 5000 ms back, is another clock.
	const row rows[] = {
	    {"present times on our clock", -3 * MS, true},
	    {"999 ms off is still the same clock", 999 * MS, true},
	    {"a second off is another clock", 1000 * MS, false},
	    {"far in the past is another clock", -5000 * MS, false},
	};
	const int64_t now = 100000 * MS;
	for (const row &r : rows) {
		vkn_vblank_grid grid{};
		grid.period_ns = 16 * MS;
		// The first field is the present id and the second the time it reached the screen, on the
		// clock under test.
		vkn_past_timing t = {1, (uint64_t)(now + r.delta)};
		bool checked = false;
		// checked comes back true only on the call that makes the timebase decision.
		vkn_grid_note_past(&grid, &t, 1, now, &checked);
		EXPECT_TRUE(checked) << r.label;
		EXPECT_EQ(grid.same_clock, r.same) << r.label;
		// A grid judged to be on another clock yields period 0 from vkn_grid_period_at, which is
		// how callers see it as unusable.
		EXPECT_EQ(vkn_grid_period_at(&grid, now) != 0, r.same) << r.label;
		// Decided once: a later timing on our clock does not reopen it.
		vkn_past_timing later = {2, (uint64_t)now + 16 * MS};
		// This timing is on our clock, yet checked stays false and same_clock keeps the first
		// answer.
		vkn_grid_note_past(&grid, &later, 1, now + 16 * MS, &checked);
		EXPECT_FALSE(checked) << r.label;
		EXPECT_EQ(grid.same_clock, r.same) << r.label;
	}
}

TEST(VkPacingGrid, ResidualNeedsTheMatchingPresentWithin200ms)
{
	struct row
	{
		const char *label;
		uint32_t ring_id;
		int64_t acquire_before;
		bool residual;
	};
	// A residual is counted only when the ring slot for the timing's id holds that same id and its
	// acquire lies at most 200 ms before the vblank. The residual is the gap from acquire to
	// vblank, 12 ms in the first row.
	const row rows[] = {
	    {"matching id, 12 ms", 5, 12 * MS, true},
	    {"matching id, 200 ms", 5, 200 * MS, true},
	    {"matching id, 201 ms", 5, 201 * MS, false},
	    {"another id in the slot", 21, 12 * MS, false},
	};
	const int64_t now = 50000 * MS;
	for (const row &r : rows) {
		vkn_vblank_grid grid{};
		// The ring is indexed by present id modulo VKN_GRID_RING, so a slot can hold a different
		// id than the one being looked up.
		grid.ring[r.ring_id % VKN_GRID_RING].present_id = r.ring_id;
		grid.ring[r.ring_id % VKN_GRID_RING].acquire_ns = (uint64_t)(now - r.acquire_before);
		vkn_past_timing t = {5, (uint64_t)now};
		bool checked = false;
		vkn_grid_note_past(&grid, &t, 1, now, &checked);
		// The vblank time is taken from the timing whether or not a residual is recorded.
		EXPECT_EQ(grid.last_vblank_ns, (uint64_t)now) << r.label;
		EXPECT_EQ(grid.residual_count, r.residual ? 1u : 0u) << r.label;
		if (r.residual) {
			EXPECT_EQ(grid.residual_ns, (uint64_t)r.acquire_before) << r.label;
		}
	}
}

// A grid with a 16 ms period and its last vblank at 1000 ms.
vkn_vblank_grid
grid_16ms()
{
	// valid, timebase_checked and same_clock are all set, or the vblank functions refuse the grid
	// and return 0.
	vkn_vblank_grid grid{};
	grid.period_ns = 16 * MS;
	grid.last_vblank_ns = 1000 * MS;
	grid.valid = true;
	grid.timebase_checked = true;
	grid.same_clock = true;
	return grid;
}

TEST(VkPacingGrid, NextVblankAndTheLateWeaveSleep)
{
	struct row
	{
		const char *label;
		int64_t now;
		uint64_t budget;
		int64_t next;
		int64_t sleep;
	};
	// The next vblank is the first grid point after now: 1049 is past 1000 + 3×16 = 1048, so it is
	// 1064, and a now exactly on 1016 gives 1032. The sleep is the gap less the budget less a
	// further 2 ms: 1016 − 1001 − 2 − 2 = 11 ms and 1032 − 1016 − 0 − 2 = 14 ms. A negative result
	// gives 0, and a now of 1001.3 ms still gives 11. A grid whose last vblank is 500 ms old gives
	// 0 for both.
	const row rows[] = {
	    {"just after a vblank", 1001 * MS, 2 * MS, 1016 * MS, 11 * MS},
	    {"three periods on", 1049 * MS, 2 * MS, 1064 * MS, 11 * MS},
	    {"on a vblank: the next one", 1016 * MS, 0, 1032 * MS, 14 * MS},
	    {"whole milliseconds", 1001 * MS + 300000, 2 * MS, 1016 * MS, 11 * MS},
	    {"inside the budget: no sleep", 1013 * MS, 2 * MS, 1016 * MS, 0},
	    {"a budget over the period: no sleep", 1001 * MS, 20 * MS, 1016 * MS, 0},
	    {"stale grid (half a second old)", 1500 * MS, 2 * MS, 0, 0},
	};
	for (const row &r : rows) {
		vkn_vblank_grid grid = grid_16ms();
		EXPECT_EQ(vkn_grid_next_vblank(&grid, r.now), r.next) << r.label;
		EXPECT_EQ(vkn_grid_late_sleep_ns(&grid, r.budget, r.now), r.sleep) << r.label;
	}
	// same_clock false alone is enough to refuse an otherwise fresh grid.
	vkn_vblank_grid untrusted = grid_16ms();
	untrusted.same_clock = false;
	EXPECT_EQ(vkn_grid_next_vblank(&untrusted, 1001 * MS), 0) << "a refused grid is never used";
}

TEST(VkPacingGrid, GridPeriodOnlyWhileFresh)
{
	vkn_vblank_grid grid = grid_16ms();
	// Freshness ends at 500 ms after the last vblank: 499 ms still returns the period, 500 ms
	// returns 0.
	EXPECT_EQ(vkn_grid_period_at(&grid, 1000 * MS + 499 * MS), (uint64_t)(16 * MS));
	EXPECT_EQ(vkn_grid_period_at(&grid, 1000 * MS + 500 * MS), 0u);
	vkn_vblank_grid unknown{};
	EXPECT_EQ(vkn_grid_period_at(&unknown, 10 * MS), 0u);
}

TEST(VkPacingBudget, RisesAtOnceAndDecaysSlowly)
{
	struct row
	{
		const char *label;
		uint64_t budget;
		int64_t stamp;
		int64_t now;
		uint64_t expected;
	};
	// The measured weave time is now minus the stamp. 5 ms over a 2 ms budget replaces the budget
	// at once. 1 ms under a 5 ms budget lowers it by budget/50, giving 4.9 ms. A zero stamp, or
	// one 100 ms old, leaves the budget unchanged.
	const row rows[] = {
	    {"a slower weave raises it", 2 * MS, 100 * MS, 105 * MS, 5 * MS},
	    {"a faster weave decays it by a fiftieth", 5 * MS, 100 * MS, 101 * MS, 5 * MS - 5 * MS / 50},
	    {"no stamp", 5 * MS, 0, 101 * MS, 5 * MS},
	    {"a stamp 100 ms old", 5 * MS, 100 * MS, 200 * MS, 5 * MS},
	};
	for (const row &r : rows) {
		EXPECT_EQ(vkn_weave_budget_update(r.budget, r.stamp, r.now), r.expected) << r.label;
	}
}

/*
 *
 * Present-wait and prediction.
 *
 */

TEST(VkPacingPresentWait, LateSleepLeavesTheLatencyBeforeTheVblank)
{
	struct row
	{
		const char *label;
		double period;
		uint64_t latency;
		int64_t sleep;
	};
	// The sleep is the period minus the larger of the latency and a quarter period, cut to whole
	// milliseconds. 16.67 − 6 = 10.67 gives 10 ms. 16.67 − 4.17 = 12.5 gives 12 ms. A latency over
	// the period, or a zero latency or period, gives 0.
	const row rows[] = {
	    {"latency above a quarter period", 16666667.0, 6 * MS, 10 * MS},
	    {"a quarter period at least", 16666667.0, 1 * MS, 12 * MS},
	    {"latency over the period", 16666667.0, 20 * MS, 0},
	    {"unknown latency", 16666667.0, 0, 0},
	    {"unknown period", 0.0, 6 * MS, 0},
	};
	for (const row &r : rows) {
		EXPECT_EQ(vkn_present_wait_sleep_ns(r.period, r.latency), r.sleep) << r.label;
	}
}

TEST(VkPacingPredict, HorizonFromLatencyAndWaitToMark)
{
	const double p = 16 * MS;
	struct row
	{
		const char *label;
		bool legacy;
		uint64_t latency;
		double wait_to_mark;
		double period;
		int64_t horizon;
	};
	// The horizon is latency plus wait-to-mark, held between one and eight periods. 5 + 4 = 9 ms
	// is raised to 16 ms; 210 ms is capped at 8 × 16 = 128 ms. Legacy or any zero input gives 0.
	const row rows[] = {
	    {"below a period: one period", false, 5 * MS, 4.0 * MS, p, 16 * MS},
	    {"the sum", false, 20 * MS, 10.0 * MS, p, 30 * MS},
	    {"at most 8 periods", false, 200 * MS, 10.0 * MS, p, 128 * MS},
	    {"legacy", true, 20 * MS, 10.0 * MS, p, 0},
	    {"no latency", false, 0, 10.0 * MS, p, 0},
	    {"no wait-to-mark", false, 20 * MS, 0.0, p, 0},
	    {"no period", false, 20 * MS, 10.0 * MS, 0.0, 0},
	};
	for (const row &r : rows) {
		EXPECT_EQ(vkn_predict_horizon_ns(r.legacy, r.latency, r.wait_to_mark, r.period), r.horizon) << r.label;
	}
}

/*
 *
 * Predicted display times through the compositor, with a fake clock.
 *
 */

struct fake_clock
{
	// Starts far from zero and moves only when a test adds to it.
	int64_t now = 500000 * MS;
};

int64_t
fake_now(void *ctx)
{
	return static_cast<fake_clock *>(ctx)->now;
}

class VkPacingCompositor : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		// The compositor and its target share the fake clock, so predictions are made on it. 60 Hz
		// gives a period of 16666666 ns, 10^9/60 truncated.
		app = std::make_unique<vkn_test_app>();
		ASSERT_TRUE(app->ok()) << app->error();
		ASSERT_EQ(app->create_compositor(nullptr, &xcn), KVB_SUCCESS);
		c = vkn_compositor(&xcn->base);
		// Only the now function is given; the wait and sleep slots stay null here.
		c->clock = vkn_clock{fake_now, nullptr, nullptr, &clock};
		c->target->clock = c->clock;
		c->refresh_rate_hz = 60.0f;
	}

	void
	TearDown() override
	{
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
		}
		app.reset();
	}

	int64_t
	wait()
	{
		// Every wait is expected to report the 60 Hz period, whatever the measured state.
		int64_t id = 0, display = 0, period = 0;
		EXPECT_EQ(xcn->base.wait_frame(&xcn->base, &id, &display, &period), KVB_SUCCESS);
		EXPECT_EQ(period, 16666666);
		return display;
	}

	fake_clock clock;
	std::unique_ptr<vkn_test_app> app;
	kvb_compositor_native *xcn = nullptr;
	comp_vk_native_compositor *c = nullptr;
};

TEST_F(VkPacingCompositor, PredictedDisplayTimesStrictlyIncrease)
{
	const int64_t period = 16666666;
	// No measurement yet: two periods ahead.
	int64_t last = wait();
	// With no latency measured, the prediction is two periods past now.
	EXPECT_EQ(last, clock.now + 2 * period);
	// A clock that stands still (or a fast caller) never repeats a time.
	for (int i = 0; i < 3; i++) {
		const int64_t d = wait();
		// With the clock still, each prediction is the previous one plus 1 ns.
		EXPECT_EQ(d, last + 1);
		last = d;
	}
	// A measured latency and wait-to-mark give the horizon; the time moves on.
	c->target->latency_ns = 20 * MS;
	c->target->display_period_ns = (double)period;
	vkn_target_governor()->wait_to_mark_ema_ns = 10.0 * MS;
	clock.now += 100 * MS;
	const int64_t d = wait();
	// 20 ms latency plus 10 ms wait-to-mark gives a 30 ms horizon.
	EXPECT_EQ(d, clock.now + 30 * MS);
	EXPECT_GT(d, last);
	// The wait is stamped for the governor's wait-to-mark measurement.
	EXPECT_EQ(vkn_target_governor()->wait_stamp_qpc, vkn_clock_ticks(&c->clock));
	vkn_target_governor()->wait_to_mark_ema_ns = 0.0;
}

/*
 *
 * Latency harness.
 *
 */

std::string
temp_prefix(const char *name)
{
	// The process id keeps concurrent test processes on separate files.
	char dir[MAX_PATH];
	GetTempPathA(MAX_PATH, dir);
	return std::string(dir) + "halvorn_vk_wl_" + name + "_" + std::to_string(GetCurrentProcessId());
}

std::vector<std::string>
read_lines(const std::string &path)
{
	// A file that cannot be opened simply yields no lines.
	std::ifstream in(path);
	std::vector<std::string> lines;
	std::string line;
	while (std::getline(in, line)) {
		lines.push_back(line);
	}
	return lines;
}

struct fake_present_wait
{
	// Atomic because the test thread polls it while the harness calls fake_wait asynchronously.
	std::atomic<int> calls{0};
	int32_t answer = 0; // VK_SUCCESS
};

int32_t
fake_wait(void *ctx, uint64_t, uint64_t)
{
	// Ignores the id and timeout; every call answers the same code.
	auto *f = static_cast<fake_present_wait *>(ctx);
	f->calls++;
	return f->answer;
}

TEST(VkPacingHarness, FileNameIsThePrefixCutTo511)
{
	// 600 bytes exceeds 511 characters plus the suffix and NUL, so any cut comes from
	// vkn_wl_file_name.
	char out[600];
	vkn_wl_file_name("C:\\tmp\\run", out, sizeof(out));
	EXPECT_STREQ(out, "C:\\tmp\\run.vknative.csv");
	const std::string long_prefix(700, 'a');
	vkn_wl_file_name(long_prefix.c_str(), out, sizeof(out));
	EXPECT_EQ(std::string(out), std::string(511, 'a') + ".vknative.csv");
}

TEST(VkPacingHarness, MarkedPresentsWriteFRowsAndSeenOnesSRows)
{
	char path[600];
	vkn_wl_file_name(temp_prefix("rows").c_str(), path, sizeof(path));
	// Deleting first ensures the rows read back come from this run only.
	DeleteFileA(path);
	fake_present_wait waiter;
	fake_clock clock;
	vkn_clock vc{fake_now, nullptr, nullptr, &clock};
	vkn_wl *wl = vkn_wl_create(path, fake_wait, &waiter, &vc);
	ASSERT_NE(wl, nullptr);

	// A present writes an F row only if a mark came since the previous present. The last F field
	// is the mark's flag as 0 or 1.
	vkn_wl_mark(wl, 1000, false);
	vkn_wl_on_present(wl, 1, 1500);
	vkn_wl_on_present(wl, 2, 1700); // no weave marked since: no F row
	vkn_wl_mark(wl, 2000, true);
	vkn_wl_on_present(wl, 3, 2600);
	// The waiter sees all three on screen.
	for (int i = 0; i < 500 && waiter.calls.load() < 3; i++) {
		Sleep(1);
	}
	vkn_wl_teardown(&wl);
	EXPECT_EQ(wl, nullptr);

	const std::vector<std::string> lines = read_lines(path);
	ASSERT_GE(lines.size(), 3u);
	// rfind(x, 0) == 0 is a starts-with test; the header row comes first.
	EXPECT_EQ(lines[0].rfind("H,", 0), 0u) << lines[0];
	std::vector<std::string> f_rows, s_rows;
	for (const std::string &l : lines) {
		if (l.rfind("F,", 0) == 0) {
			f_rows.push_back(l);
		} else if (l.rfind("S,", 0) == 0) {
			s_rows.push_back(l);
		}
	}
	ASSERT_EQ(f_rows.size(), 2u);
	EXPECT_EQ(f_rows[0], "F,1,1000,1500,1,0");
	EXPECT_EQ(f_rows[1], "F,3,2000,2600,3,1");
	ASSERT_EQ(s_rows.size(), 3u);
	// With the fake clock standing still, the last two fields of an S row both equal the clock's
	// single tick reading.
	const uint64_t tick = vkn_clock_ticks(&vc);
	EXPECT_EQ(s_rows[0], "S,1,0,0," + std::to_string(tick) + "," + std::to_string(tick));
	EXPECT_EQ(s_rows[2].rfind("S,3,0,0,", 0), 0u);
	DeleteFileA(path);
}

TEST(VkPacingHarness, PresentsNeverSeenWriteNoSRow)
{
	char path[600];
	vkn_wl_file_name(temp_prefix("unseen").c_str(), path, sizeof(path));
	DeleteFileA(path);
	fake_present_wait waiter;
	// On this error the harness gives the id up after one call and writes no S row, leaving only
	// the header and the F row.
	waiter.answer = -4; // VK_ERROR_DEVICE_LOST: the id is given up
	vkn_wl *wl = vkn_wl_create(path, fake_wait, &waiter, nullptr);
	ASSERT_NE(wl, nullptr);
	vkn_wl_mark(wl, 10, false);
	vkn_wl_on_present(wl, 1, 20);
	for (int i = 0; i < 500 && waiter.calls.load() < 1; i++) {
		Sleep(1);
	}
	vkn_wl_teardown(&wl);
	const std::vector<std::string> lines = read_lines(path);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[1], "F,1,10,20,1,0");
	EXPECT_EQ(waiter.calls.load(), 1) << "an error is not retried";
	DeleteFileA(path);
}

// A target arms its harness at most once (a swapchain recreation tears it
// down for good), and the first target to ask decides for the process.
TEST(VkPacingHarness, ArmedAtMostOncePerTargetAndDecidedOncePerProcess)
{
	const std::string good = temp_prefix("arm");
	// A path on a drive assumed absent, so opening the file fails.
	const std::string bad = "Z:\\no\\such\\folder\\x";
	fake_present_wait waiter;
	struct step
	{
		const char *label;
		int target;         // which target asks (its own tried flag)
		const char *prefix; // null: HVN_WEAVE_LATENCY_CSV unset
		bool have_wait;     // present-wait on the device
		bool armed;
	};
	struct scenario
	{
		const char *label;
		std::vector<step> steps;
		int state; // the process's harness afterwards
	};
	const scenario scenarios[] = {
	    {"armed once per target",
	     {{"the first target", 0, good.c_str(), true, true},
	      {"the same target after a swapchain recreation", 0, good.c_str(), true, false},
	      {"a second target", 1, good.c_str(), true, true}},
	     VKN_WL_ON},
	    {"no present-wait on the first device: off for the process",
	     {{"the first target", 0, good.c_str(), false, false},
	      {"a later target with present-wait", 1, good.c_str(), true, false}},
	     VKN_WL_OFF},
	    {"no prefix: off for the process",
	     {{"the first target", 0, nullptr, true, false}, {"a later target", 1, good.c_str(), true, false}},
	     VKN_WL_OFF},
	    {"a file that cannot be opened: off for the process",
	     {{"the first target", 0, bad.c_str(), true, false}, {"a later target", 1, good.c_str(), true, false}},
	     VKN_WL_OFF},
	};
	for (const scenario &sc : scenarios) {
		// Each scenario starts undecided with fresh tried flags, standing for a new process with
		// two targets.
		int state = VKN_WL_UNDECIDED;
		bool tried[2] = {false, false};
		for (const step &st : sc.steps) {
			char path[600] = {};
			// A null wait function stands for a device without present-wait.
			vkn_wl *wl = vkn_wl_arm(&state, &tried[st.target], st.prefix, st.have_wait ? fake_wait : nullptr,
			                        &waiter, nullptr, path, sizeof(path));
			EXPECT_EQ(wl != nullptr, st.armed) << sc.label << ": " << st.label;
			// The target's tried flag is set on every call, armed or not.
			EXPECT_TRUE(tried[st.target]) << sc.label << ": " << st.label;
			// Tearing down each harness lets the next target open the same file again.
			vkn_wl_teardown(&wl);
		}
		EXPECT_EQ(state, sc.state) << sc.label;
		char path[600];
		vkn_wl_file_name(good.c_str(), path, sizeof(path));
		DeleteFileA(path);
	}
}

TEST(VkPacingHarness, AnUnwritableFileLeavesTheHarnessOff)
{
	// Creation returns null when the file cannot be opened.
	EXPECT_EQ(vkn_wl_create("Z:\\no\\such\\folder\\x.vknative.csv", fake_wait, nullptr, nullptr), nullptr);
}

} // namespace

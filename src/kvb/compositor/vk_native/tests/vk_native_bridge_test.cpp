// The DirectComposition bridge of the Vulkan target: its pacing rules as
// tables, one bridge acquire driven against a scripted waitable and a fake
// clock, and the transparent window on the test platform. Wine has neither
// VK_KHR_external_memory_win32 nor DirectComposition, so there the bridge
// refuses at its first check and the target presents through the window
// system; the bridge's D3D11 side (shared ring, keyed mutex, composition
// swap chain, resize) needs real Windows.
#include "comp_vk_native_internal.h"
#include "vkn_test_app.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t MS = 1000000;

// Each row maps the pacing text to its parsed value. Null and empty give auto, and numbers are
// clamped into 0..3. The "auto" and "2ms" rows show the text is read as atoi reads it: a word
// gives 0 and trailing letters after digits are ignored. Every check streams the row's label so a
// failure names its row.
TEST(VkBridgeRules, PacingSwitchIsAutoOrClampedToZeroToThree)
{
	struct row
	{
		const char *label;
		const char *text;
		int32_t expected;
	};
	const row rows[] = {
	    {"unset", nullptr, VKN_BRIDGE_PACING_AUTO},
	    {"empty", "", VKN_BRIDGE_PACING_AUTO},
	    {"off", "0", 0},
	    {"pinned 1", "1", 1},
	    {"pinned 3", "3", 3},
	    {"above 3 is 3", "7", 3},
	    {"negative is 0", "-2", 0},
	    {"not a number is 0 (atoi)", "auto", 0},
	    {"leading digits count", "2ms", 2},
	};
	for (const row &r : rows) {
		EXPECT_EQ(vkn_bridge_pacing_parse(r.text), r.expected) << r.label;
	}
}

// The waitable's latency is 0, meaning no waitable, unless late weave is on, pacing is non-zero
// and present-wait is absent. When all three hold, a pinned pacing is used as it stands and auto
// takes the governor's maximum, raised to 1 when that maximum is 0.
TEST(VkBridgeRules, WaitableOnlyWithLateWeaveNonZeroPacingAndNoPresentWait)
{
	struct row
	{
		const char *label;
		bool late_weave;
		int32_t pacing;
		bool present_wait;
		int32_t governor_max;
		uint32_t expected;
	};
	const row rows[] = {
	    {"auto takes the governor's maximum", true, VKN_BRIDGE_PACING_AUTO, false, 3, 3},
	    {"pinned wins over the governor", true, 2, false, 4, 2},
	    {"pacing 0 turns the waitable off", true, 0, false, 3, 0},
	    {"late weave off", false, VKN_BRIDGE_PACING_AUTO, false, 3, 0},
	    {"present-wait paces instead", true, 1, true, 3, 0},
	    {"auto never asks for less than 1", true, VKN_BRIDGE_PACING_AUTO, false, 0, 1},
	};
	for (const row &r : rows) {
		EXPECT_EQ(vkn_bridge_waitable_latency(r.late_weave, r.pacing, r.present_wait, r.governor_max), r.expected)
		    << r.label;
	}
}

// The drain budget is 0 without repaints and otherwise repaints plus 4. For example, 3 repaints
// allow 7 tokens, the single drain call the surplus test below records.
TEST(VkBridgeRules, DrainTakesRepaintsPlusFourOnlyAfterRepaints)
{
	const uint32_t cases[][2] = {{0, 0}, {1, 5}, {3, 7}, {20, 24}};
	for (const auto &c : cases) {
		EXPECT_EQ(vkn_bridge_drain_budget(c[0]), c[1]) << c[0] << " repaints";
	}
}

// The threshold is 1.15 periods. With a 10 ms period, 11.4 ms since the last acquire is on time
// and 11.6 ms is late. A period of 0 falls back to 16.7 ms, so the line falls between 19.2 ms and
// 19.3 ms (1.15 x 16.7 = 19.205). A last time of 0 counts as no earlier acquire.
TEST(VkBridgeRules, LateMeansMoreThanOnePointOneFivePeriodsSinceTheLastAcquire)
{
	struct row
	{
		const char *label;
		int64_t last;
		int64_t now;
		double period;
		bool late;
	};
	// t0 is kept well away from 0 so that only the first row's last of 0 reads as "no earlier
	// acquire".
	const int64_t t0 = 1000 * MS;
	const row rows[] = {
	    {"the first acquire is never late", 0, t0, 10e6, false},
	    {"1.14 periods", t0, t0 + 11400000, 10e6, false},
	    {"1.16 periods", t0, t0 + 11600000, 10e6, true},
	    {"unknown period: 19.2 ms is within 1.15 x 16.7 ms", t0, t0 + 19200000, 0.0, false},
	    {"unknown period: 19.3 ms is late", t0, t0 + 19300000, 0.0, true},
	};
	for (const row &r : rows) {
		EXPECT_EQ(vkn_bridge_is_late(r.last, r.now, r.period), r.late) << r.label;
	}
}

// Only a change in moving yields a step. When a drag starts, the queue is set to 1, 4 tokens are
// drained and the stored latency is kept for later. When it ends, auto pacing takes the governor's
// depth (0 becomes 1) and stores it, while pinned pacing restores the stored value.
TEST(VkBridgeRules, WindowDragClampsTheQueueAndRestoresTheDepthAfter)
{
	struct row
	{
		const char *label;
		bool was_moving, moving, auto_pacing;
		int32_t governor_depth;
		uint32_t stored;
		struct vkn_bridge_drag_step expected;
	};
	// Each expected step reads, as the checks below compare them, changed, latency to set, stored
	// latency, then tokens to drain. The drag-start row {true, 1, 2, 4} sets 1, keeps 2 and drains
	// 4.
	const row rows[] = {
	    {"no change while still", false, false, true, 3, 2, {false, 0, 2, 0}},
	    {"no change while dragging", true, true, true, 3, 2, {false, 0, 2, 0}},
	    {"a drag starts: queue 1, 4 tokens taken, stored kept", false, true, true, 3, 2, {true, 1, 2, 4}},
	    {"a drag ends under auto: the governor's depth", true, false, true, 3, 2, {true, 3, 3, 0}},
	    {"a drag ends pinned: the stored latency", true, false, false, 3, 2, {true, 2, 2, 0}},
	    {"a depth of 0 comes back as 1", true, false, true, 0, 2, {true, 1, 1, 0}},
	};
	for (const row &r : rows) {
		const struct vkn_bridge_drag_step s =
		    vkn_bridge_drag_step(r.was_moving, r.moving, r.auto_pacing, r.governor_depth, r.stored);
		EXPECT_EQ(s.changed, r.expected.changed) << r.label;
		EXPECT_EQ(s.set_latency, r.expected.set_latency) << r.label;
		EXPECT_EQ(s.stored_latency, r.expected.stored_latency) << r.label;
		EXPECT_EQ(s.drain, r.expected.drain) << r.label;
	}
}

// Stage 2 runs only when stage 1 took at most 2 ms, the frame is on time and the window is still.
// A hold later than now gives HELD and is kept. A hold already reached is cleared and its time
// recorded as started, as in 400 reached at 500. When stage 2 is not due the hold is left
// untouched.
TEST(VkBridgeRules, StageTwoRunsOnlyAfterAQuickStageOneAndHonoursTheGovernorHold)
{
	struct row
	{
		const char *label;
		int64_t stage1_ns;
		bool late, moving;
		uint64_t hold_until;
		uint64_t now;
		vkn_bridge_stage2 expected;
		uint64_t hold_until_after;
		uint64_t hold_started_after;
	};
	const row rows[] = {
	    {"quick, on time, still", 1 * MS, false, false, 0, 500, VKN_BRIDGE_STAGE2_RUN, 0, 0},
	    {"2 ms still counts as quick", 2 * MS, false, false, 0, 500, VKN_BRIDGE_STAGE2_RUN, 0, 0},
	    {"stage 1 blocked", 3 * MS, false, false, 0, 500, VKN_BRIDGE_STAGE2_NOT_DUE, 0, 0},
	    {"a late frame", 0, true, false, 0, 500, VKN_BRIDGE_STAGE2_NOT_DUE, 0, 0},
	    {"a moving window", 0, false, true, 0, 500, VKN_BRIDGE_STAGE2_NOT_DUE, 0, 0},
	    {"a hold not reached", 0, false, false, 900, 500, VKN_BRIDGE_STAGE2_HELD, 900, 0},
	    {"a hold reached is recorded and cleared", 0, false, false, 400, 500, VKN_BRIDGE_STAGE2_RUN, 0, 400},
	    {"a hold is left alone when stage 2 is not due", 3 * MS, false, false, 400, 500,
	     VKN_BRIDGE_STAGE2_NOT_DUE, 400, 0},
	};
	for (const row &r : rows) {
		// A fresh governor for each row keeps one row's hold fields from leaking into the next.
		comp_weave_latency_governor gov = COMP_WEAVE_LATENCY_GOVERNOR_INIT;
		gov.stage2_hold_until_qpc = r.hold_until;
		EXPECT_EQ(vkn_bridge_stage2_decide(&gov, r.stage1_ns, r.late, r.moving, r.now), r.expected) << r.label;
		EXPECT_EQ(gov.stage2_hold_until_qpc, r.hold_until_after) << r.label;
		EXPECT_EQ(gov.stage2_hold_started_qpc, r.hold_started_after) << r.label;
	}
}

// Acquires alternate 0, 1, 0. A restart returns to 0 from any position, so after three acquires
// and a restart the next two are 0 and 1.
TEST(VkBridgeRules, RingAlternatesAndRestartsAtZero)
{
	vkn_bridge_ring ring{};
	vkn_bridge_ring_restart(&ring);
	std::vector<uint32_t> seen;
	for (int i = 0; i < 3; i++) {
		seen.push_back(vkn_bridge_ring_acquire(&ring));
	}
	// A resize rebuilds the ring.
	vkn_bridge_ring_restart(&ring);
	for (int i = 0; i < 2; i++) {
		seen.push_back(vkn_bridge_ring_acquire(&ring));
	}
	EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 0, 0, 1}));
}

/*
 *
 * One bridge acquire against a scripted waitable.
 *
 */

struct fake_waitable
{
	// The clock starts at 500 s, far from the 0 that the late rule reads as "no earlier acquire".
	int64_t now = 500000 * MS;
	uint32_t tokens = 0;           // already signalled
	bool wait_times_out = false;   // stage 1 times out (after 100 ms)
	int64_t wait_takes = 0;        // how long a signalled stage 1 takes
	std::vector<uint32_t> drains;  // max of every drain call
	std::vector<uint32_t> latency; // every SetMaximumFrameLatency
	uint32_t waits = 0;
	uint32_t clock_waits = 0;
};

int64_t
fake_now(void *ctx)
{
	return static_cast<fake_waitable *>(ctx)->now;
}

uint32_t
fake_drain(void *ctx, uint32_t max)
{
	auto *f = static_cast<fake_waitable *>(ctx);
	f->drains.push_back(max);
	// Hands out at most max of the signalled tokens and records the max asked for. For example, 6
	// tokens with a max of 7 gives 6 and leaves none.
	const uint32_t taken = f->tokens < max ? f->tokens : max;
	f->tokens -= taken;
	return taken;
}

bool
fake_wait(void *ctx, uint32_t timeout_ms)
{
	auto *f = static_cast<fake_waitable *>(ctx);
	f->waits++;
	// A timeout moves the clock by the whole timeout. A signalled wait moves it by wait_takes,
	// which the stage-2 rule then measures as stage-1 time.
	if (f->wait_times_out) {
		f->now += (int64_t)timeout_ms * MS;
		return false;
	}
	f->now += f->wait_takes;
	return true;
}

void
fake_set_latency(void *ctx, uint32_t latency)
{
	static_cast<fake_waitable *>(ctx)->latency.push_back(latency);
}

bool
fake_clock_wait(void *ctx, double period_ns)
{
	// Only counted: the compositor-clock wait moves no time, so only the waitable and the
	// per-acquire period step advance the clock.
	static_cast<fake_waitable *>(ctx)->clock_waits++;
	return true;
}

class VkBridgeAcquire : public ::testing::Test
{
protected:
	// All fakes share one context, so the clock reads the time the waits and acquire() advance.
	// The start is auto pacing with swap-chain latency 2 and governor depth 2, and the ring is
	// restarted so the first acquire takes entry 0.
	void
	SetUp() override
	{
		waitable = vkn_bridge_waitable{fake_drain, fake_wait, fake_set_latency, fake_clock_wait, &fake};
		clock = vkn_clock{fake_now, nullptr, nullptr, &fake};
		pacer.pacing = VKN_BRIDGE_PACING_AUTO;
		pacer.max_latency = 2;
		vkn_bridge_ring_restart(&pacer.ring);
		gov.depth = 2;
	}

	// What one acquire of the bridge did: its waits, then the ring entry
	// it took, as the target makes them.
	struct acquired : vkn_bridge_pace_report
	{
		uint32_t index;
	};

	// One acquire, the next one a period later (on time).
	acquired
	acquire(bool repaint = false, int64_t moving_until = 0, bool with_waitable = true)
	{
		acquired a{};
		// With with_waitable false the pacer gets a null waitable, the case
		// WithoutAWaitableOnlyTheRingTurns checks.
		vkn_bridge_pace_wait(&pacer, with_waitable ? &waitable : nullptr, &gov, &clock, repaint, moving_until, period,
		                     &a);
		a.index = vkn_bridge_ring_acquire(&pacer.ring);
		// Moving the clock by exactly one period keeps the next acquire at 1.0 period, under the
		// 1.15 late line.
		fake.now += (int64_t)period;
		return a;
	}

	const double period = 16.0 * MS;
	fake_waitable fake;
	vkn_bridge_waitable waitable{};
	vkn_clock clock{};
	vkn_bridge_pacer pacer{};
	comp_weave_latency_governor gov = COMP_WEAVE_LATENCY_GOVERNOR_INIT;
	log_capture log;
};

// Both on-time acquires wait once on the waitable and once on the compositor clock. The pacing
// line must appear once across the two.
TEST_F(VkBridgeAcquire, AnOnTimeFrameWaitsOnTheWaitableThenTheCompositorClock)
{
	const acquired first = acquire();
	const acquired second = acquire();
	EXPECT_TRUE(first.paced);
	EXPECT_EQ(fake.waits, 2u);
	EXPECT_EQ(fake.clock_waits, 2u);
	EXPECT_EQ(second.stage2, VKN_BRIDGE_STAGE2_RUN);
	EXPECT_TRUE(fake.drains.empty()) << "nothing to drain without repaints";
	EXPECT_EQ(first.index, 0u);
	EXPECT_EQ(second.index, 1u);
	EXPECT_EQ(log.count("#912: pacing the VK bridge on the DXGI waitable, depth 2 + saturation auto-backoff (no "
	                    "VK_KHR_present_wait on this device)"),
	          1u)
	    << "logged on the first paced acquire only";
}

// A pinned pacer logs its depth with "(pinned)" in place of the auto backoff wording.
TEST_F(VkBridgeAcquire, PinnedPacingSaysSoOnce)
{
	pacer.pacing = 3;
	pacer.max_latency = 3;
	acquire();
	EXPECT_EQ(log.count("#912: pacing the VK bridge on the DXGI waitable, depth 3 (pinned) (no VK_KHR_present_wait on "
	                    "this device)"),
	          1u);
}

// A repaint skips both waits, yet the ring still alternates 0, 1.
TEST_F(VkBridgeAcquire, RepaintsSkipThePacingButStillTurnTheRing)
{
	const acquired a = acquire(true);
	const acquired b = acquire(true);
	EXPECT_FALSE(a.paced);
	EXPECT_EQ(fake.waits, 0u);
	EXPECT_EQ(fake.clock_waits, 0u);
	EXPECT_EQ(a.index, 0u);
	EXPECT_EQ(b.index, 1u);
}

TEST_F(VkBridgeAcquire, WithoutAWaitableOnlyTheRingTurns)
{
	const acquired report = acquire(false, 0, false);
	EXPECT_FALSE(report.paced);
	EXPECT_EQ(fake.waits, 0u);
	EXPECT_EQ(report.index, 0u);
}

// Three repaints with 6 tokens signalled give one drain with budget 7 (3 + 4), which takes all 6
// and is logged. The next frame has no repaints and so no drain call. One more repaint gives
// budget 5, which takes 4 without a second line.
TEST_F(VkBridgeAcquire, SurplusTokensAfterRepaintsAreDrainedAndLoggedOnce)
{
	for (int i = 0; i < 3; i++) {
		vkn_bridge_note_repaint(&pacer);
	}
	fake.tokens = 6;
	const acquired first = acquire();
	EXPECT_EQ(fake.drains, (std::vector<uint32_t>{7}));
	EXPECT_EQ(first.drained, 6u);
	EXPECT_EQ(log.count("#912: drained 6 surplus bridge tokens after repaints (#868 interplay; logged once)"), 1u);

	// The count restarted: the next frame drains nothing.
	acquire();
	EXPECT_EQ(fake.drains.size(), 1u);

	// Another surplus is drained but not logged again.
	vkn_bridge_note_repaint(&pacer);
	fake.tokens = 4;
	EXPECT_EQ(acquire().drained, 4u);
	EXPECT_EQ(log.count_containing("surplus bridge tokens"), 1u);
}

TEST_F(VkBridgeAcquire, TwoSurplusTokensAreNotWorthALine)
{
	vkn_bridge_note_repaint(&pacer);
	fake.tokens = 2;
	EXPECT_EQ(acquire().drained, 2u);
	EXPECT_EQ(log.count_containing("surplus bridge tokens"), 0u);
}

// A stage-1 timeout clears the governor's timing mark, interval average and every mark and window
// counter. The depth stays, and the compositor-clock wait and stage 2 are both skipped.
TEST_F(VkBridgeAcquire, AStageOneTimeOutForgetsTheGovernorsMarksAndSkipsStageTwo)
{
	gov.last_mark_qpc = 1234;
	gov.interval_ema_ns = 20e6;
	gov.starved_marks = 3;
	gov.calm_marks = 2;
	gov.window_marks = 9;
	gov.window_slips = 1;
	gov.quiet_windows = 4;
	gov.depth = 3;
	fake.wait_times_out = true;
	const acquired report = acquire();
	EXPECT_TRUE(report.timed_out);
	EXPECT_EQ(report.stage2, VKN_BRIDGE_STAGE2_NOT_DUE);
	EXPECT_EQ(fake.clock_waits, 0u);
	EXPECT_EQ(gov.last_mark_qpc, 0u);
	EXPECT_EQ(gov.interval_ema_ns, 0.0);
	EXPECT_EQ(gov.starved_marks + gov.calm_marks + gov.window_marks + gov.window_slips + gov.quiet_windows, 0);
	EXPECT_EQ(gov.depth, 3) << "the depth itself stays";
}

TEST_F(VkBridgeAcquire, ABlockingStageOneOrALateFrameSkipsStageTwo)
{
	// 5 ms is past the 2 ms quick limit for stage 1. Neither acquire in this test reaches the
	// compositor clock.
	fake.wait_takes = 5 * MS;
	EXPECT_EQ(acquire().stage2, VKN_BRIDGE_STAGE2_NOT_DUE) << "stage 1 took 5 ms";
	fake.wait_takes = 0;
	// With the 16 ms period step this puts at least 56 ms since the previous acquire, well past
	// 1.15 x 16 = 18.4 ms.
	fake.now += 40 * MS;
	const acquired late = acquire();
	EXPECT_TRUE(late.late);
	EXPECT_EQ(late.stage2, VKN_BRIDGE_STAGE2_NOT_DUE);
	EXPECT_EQ(fake.clock_waits, 0u);
}

TEST_F(VkBridgeAcquire, AWindowDragClampsTheQueueToOneUntilItEnds)
{
	gov.depth = 3;
	// The first acquire (at now) and the second (16 ms later) are before until, so both are
	// moving. The third lands exactly on until and is still, so until itself counts as no longer
	// moving.
	const int64_t until = fake.now + 2 * (int64_t)period;
	const acquired a = acquire(false, until);
	EXPECT_TRUE(a.moving);
	EXPECT_EQ(a.stage2, VKN_BRIDGE_STAGE2_NOT_DUE) << "no compositor clock while moving";
	acquire(false, until);
	// The clamp to 1 and the drain of 4 happen once, at the transition, not on each moving
	// acquire.
	EXPECT_EQ(fake.latency, (std::vector<uint32_t>{1})) << "clamped once, when the drag starts";
	EXPECT_EQ(fake.drains, (std::vector<uint32_t>{4}));
	EXPECT_EQ(log.count_containing("#912: origin moving (window drag) \xe2\x80\x94 bridge queue clamped to 1"), 1u);

	const acquired still = acquire(false, until);
	EXPECT_FALSE(still.moving);
	// Under auto pacing the drag's end restores the governor's depth 3, not the 2 stored before
	// the drag.
	EXPECT_EQ(fake.latency, (std::vector<uint32_t>{1, 3})) << "the governor's depth comes back under auto pacing";
	EXPECT_EQ(pacer.max_latency, 3u);

	// A second drag is not logged again.
	acquire(false, fake.now + 5 * MS);
	EXPECT_EQ(log.count_containing("origin moving (window drag)"), 1u);
}

// The swap chain's latency follows the governor's depth only under auto pacing, with a non-zero
// change and a still window. Each row resets the latency to 2 and the depth to 3, so following
// means exactly one call setting 3.
TEST_F(VkBridgeAcquire, TheSwapChainFollowsTheGovernorOnlyUnderAutoPacingAndWhileStill)
{
	struct row
	{
		const char *label;
		int32_t pacing;
		int change;
		bool moving;
		bool follows;
	};
	const row rows[] = {
	    {"a raise under auto", VKN_BRIDGE_PACING_AUTO, 1, false, true},
	    {"a lowering under auto", VKN_BRIDGE_PACING_AUTO, -1, false, true},
	    {"no change", VKN_BRIDGE_PACING_AUTO, 0, false, false},
	    {"pinned", 2, 1, false, false},
	    {"while the window moves", VKN_BRIDGE_PACING_AUTO, 1, true, false},
	};
	for (const row &r : rows) {
		fake.latency.clear();
		pacer.pacing = r.pacing;
		pacer.max_latency = 2;
		gov.depth = 3;
		vkn_bridge_follow_governor(&pacer, &waitable, &gov, r.change, r.moving);
		EXPECT_EQ(fake.latency.size(), r.follows ? 1u : 0u) << r.label;
		EXPECT_EQ(pacer.max_latency, r.follows ? 3u : 2u) << r.label;
	}
	// The raise row logs the engaged line and the lowering row the cleared line, both at depth 3.
	EXPECT_EQ(log.count_containing("#912: bridge saturation backoff engaged -> max latency 3"), 1u);
	EXPECT_EQ(log.count_containing("#912: bridge saturation cleared, probing return -> max latency 3"), 1u);
	pacer.pacing = VKN_BRIDGE_PACING_AUTO;
	// A second raise sets the latency again but adds no further engaged line.
	vkn_bridge_follow_governor(&pacer, &waitable, &gov, 1, false);
	EXPECT_EQ(log.count_containing("bridge saturation backoff engaged"), 1u) << "each direction is logged once";
}

/*
 *
 * A transparent window on the test platform.
 *
 */

TEST(VkBridgeFallback, ATransparentWindowWithoutWin32ExternalMemoryPresentsThroughTheWindowSystem)
{
	// On the test platform the device lacks Win32 external memory. The target still counts as
	// transparent but gets no bridge, keeps a window-system swap chain and logs the reason once.
	// Three frames then give three presents.
	vkn_test_app app;
	ASSERT_TRUE(app.ok()) << app.error();
	log_capture log;
	kvb_compositor_native *xcn = nullptr;
	ASSERT_EQ(comp_vk_native_compositor_create(&app.head, app.hwnd, false, app.instance, app.physical_device,
	                                           app.device, app.family, 0, -1, -1,
	                                           reinterpret_cast<kvb_dp_factory>(vkn_sim_factory), nullptr, nullptr,
	                                           true, 0, 0, true, false, &xcn),
	          KVB_SUCCESS);
	// The public handle is cast to the internal compositor to reach its target and present count.
	auto *c = reinterpret_cast<comp_vk_native_compositor *>(xcn);
	ASSERT_NE(c->target, nullptr);
	EXPECT_TRUE(c->target->transparent);
	EXPECT_EQ(c->target->bridge, nullptr);
	EXPECT_NE(c->target->swapchain, (VkSwapchainKHR)VK_NULL_HANDLE);
	EXPECT_EQ(log.count("DComp bridge: VK_KHR_external_memory_win32 not enabled on this VkDevice - transparent "
	                    "background unavailable, falling back to opaque WSI"),
	          1u);

	kvb_compositor *xc = &xcn->base;
	const float red[4] = {1, 0, 0, 1};
	kvb_swapchain *sc = vkn_test_swapchain(xc, VK_FORMAT_B8G8R8A8_UNORM, 320, 360, red);
	ASSERT_NE(sc, nullptr);
	for (int i = 0; i < 3; i++) {
		vkn_test_cycle_image(sc);
		ASSERT_EQ(vkn_test_frame(xc, {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	}
	EXPECT_EQ(c->present_count, 3u);
	kvb_swapchain_reference(&sc, nullptr);
	xc->destroy(xc);
}

} // namespace

namespace {

// Only its presence is looked at: the bridge's first check.
VKAPI_ATTR VkResult VKAPI_CALL
unused_get_memory_handle(VkDevice, const VkMemoryGetWin32HandleInfoKHR *, HANDLE *)
{
	return VK_ERROR_FEATURE_NOT_PRESENT;
}

// Past its first check the bridge meets the test platform's own gaps: Wine
// has no composition swap chain (E_NOTIMPL), no frame-latency waitable on a
// flip-model swap chain, and no IDXGIResource1 (E_NOINTERFACE) for the
// ring's NT handles. Each setup stops at the step that fails with that
// step's line and hands back nothing. On Windows these steps succeed.
TEST(VkBridgeSetup, ADeviceWithWin32ExternalMemoryStopsAtThePlatformsFirstMissingPiece)
{
	// Each row's setup must hand back null, and its warning-or-worse lines must match the list
	// exactly, in order. A max latency of 0 asks for no waitable, so that row has no waitable
	// line.
	struct row
	{
		const char *label;
		bool opaque;
		uint32_t max_latency;
		std::vector<std::string> lines;
	};
	const row rows[] = {
	    {"composition swap chain", false, 2, {"DComp bridge: swapchain create failed (present_opaque=0): 0x80004001"}},
	    {"opaque window swap chain with a waitable",
	     true,
	     2,
	     {"HVN_PRESENT_OPAQUE: composition swapchain uses ALPHA_MODE_IGNORE (opaque present, DP compose-under-bg "
	      "keeps the look, #833)",
	      "HVN_PRESENT_OPAQUE: bridge presents via HWND flip-model swapchain (no DComp visual, #833)",
	      "#870: bridge frame-latency waitable UNAVAILABLE (waitable=0000000000000000)",
	      "DComp bridge: QueryInterface(IDXGIResource1)[0] failed: 0x80004002"}},
	    {"opaque window swap chain without a waitable",
	     true,
	     0,
	     {"HVN_PRESENT_OPAQUE: composition swapchain uses ALPHA_MODE_IGNORE (opaque present, DP compose-under-bg "
	      "keeps the look, #833)",
	      "HVN_PRESENT_OPAQUE: bridge presents via HWND flip-model swapchain (no DComp visual, #833)",
	      "DComp bridge: QueryInterface(IDXGIResource1)[0] failed: 0x80004002"}},
	};
	vkn_test_app app;
	ASSERT_TRUE(app.ok()) << app.error();
	kvb_compositor_native *xcn = nullptr;
	// One compositor serves all rows; only its Vulkan bundle is copied per row.
	ASSERT_EQ(app.create_compositor(reinterpret_cast<kvb_dp_factory>(vkn_sim_factory), &xcn), KVB_SUCCESS);
	auto *c = reinterpret_cast<comp_vk_native_compositor *>(xcn);
	for (const row &r : rows) {
		// Every setup gets a window of its own, as a target does.
		HWND hwnd = CreateWindowExW(0, L"STATIC", L"bridge", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr, nullptr,
		                            GetModuleHandleW(nullptr), nullptr);
		ASSERT_NE(hwnd, nullptr) << r.label;
		log_capture log;
		// The copy carries the stubbed handle function past the first check without changing the
		// compositor's own bundle.
		vk_bundle vk = c->vk;
		vk.vkGetMemoryWin32HandleKHR = unused_get_memory_handle;
		const vkn_dcomp_info info{&vk, hwnd, 320, 200, r.max_latency, r.opaque};
		vkn_dcomp *d = vkn_dcomp_setup(&info);
		EXPECT_EQ(d, nullptr) << r.label;
		std::vector<std::string> seen;
		for (const log_line &l : log.all()) {
			// Only warnings and above are compared, so informational lines from the setup do not
			// affect the match.
			if (l.level >= U_LOGGING_WARN) {
				seen.push_back(l.text);
			}
		}
		EXPECT_EQ(seen, r.lines) << r.label;
		vkn_dcomp_destroy(&d);
		DestroyWindow(hwnd);
	}
	xcn->base.destroy(&xcn->base);
}

} // namespace

// The repaint thread of the Vulkan native compositor: which loop iterations
// re-weave the last atlas, with a fake clock (each wait of the loop moves it
// by the wait's length) and a fake display processor that counts its
// weaves. The loop is driven one iteration at a time from the test; the
// weaves themselves are real, on lavapipe.
#include "comp_vk_native_internal.h"
#include "vkn_test_app.h"
#include "log_capture.h"

#include "os/os_time.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t MS = 1000000;
constexpr int64_t PERIOD = 16666666; // 60 Hz, as the fixture sets it
constexpr int64_t SLICE = PERIOD / 4;

/*
 *
 * A display processor that submits its own work and counts its weaves.
 *
 */

struct counting_dp
{
	kvb_display_processor base;
	uint32_t weaves;
	uint64_t latency_ns; // the last frame timing
	uint64_t period_ns;
	uint32_t residuals; // set_scanout_residual calls
	uint64_t residual_ns;
};

counting_dp *g_dp = nullptr;

// When set, each weave of the counting processor also puts on the queue an
// empty submission of its own that waits for this timeline semaphore to
// reach 1: its weave stays on the GPU until the test signals it.
VkSemaphore g_dp_gate = VK_NULL_HANDLE;
struct vk_bundle *g_dp_vk = nullptr;

void
counting_process_atlas(kvb_display_processor *dp,
                       VkCommandBuffer,
                       VkImage,
                       VkImageView,
                       uint32_t,
                       uint32_t,
                       uint32_t,
                       uint32_t,
                       VkFormat,
                       VkFramebuffer,
                       VkImage,
                       uint32_t,
                       uint32_t,
                       VkFormat,
                       int32_t,
                       int32_t,
                       uint32_t,
                       uint32_t)
{
	reinterpret_cast<counting_dp *>(dp)->weaves++;
	if (g_dp_gate != VK_NULL_HANDLE && g_dp_vk != nullptr) {
		vkn_submit_behind(g_dp_vk, g_dp_gate);
	}
}

void
counting_set_frame_timing(kvb_display_processor *dp, uint64_t latency_ns, uint64_t period_ns)
{
	reinterpret_cast<counting_dp *>(dp)->latency_ns = latency_ns;
	reinterpret_cast<counting_dp *>(dp)->period_ns = period_ns;
}

void
counting_set_scanout_residual(kvb_display_processor *dp, uint64_t residual_ns)
{
	reinterpret_cast<counting_dp *>(dp)->residuals++;
	reinterpret_cast<counting_dp *>(dp)->residual_ns = residual_ns;
}

// A processor that submits on its own queue (the default here) has the
// application's frames woven and presented inside the commit; one that does
// not leaves them submitted but unpresented until the next xrWaitFrame.
bool g_self_submits = true;

bool
counting_self_submits(kvb_display_processor *)
{
	return g_self_submits;
}

void
counting_destroy(kvb_display_processor *dp)
{
	if (g_dp == reinterpret_cast<counting_dp *>(dp)) {
		g_dp = nullptr;
	}
	delete reinterpret_cast<counting_dp *>(dp);
}

int32_t
counting_factory(struct vk_bundle *vk, VkCommandPool, void *, VkFormat, kvb_display_processor **out)
{
	g_dp_vk = vk;
	counting_dp *dp = new counting_dp();
	dp->base.struct_size = sizeof(dp->base);
	dp->base.process_atlas = counting_process_atlas;
	dp->base.self_submits = counting_self_submits;
	dp->base.destroy = counting_destroy;
	dp->base.set_frame_timing = counting_set_frame_timing;
	dp->base.set_scanout_residual = counting_set_scanout_residual;
	g_dp = dp;
	*out = &dp->base;
	return 0;
}

/*
 *
 * Fake clock.
 *
 */

struct fake_clock
{
	int64_t now = 700000 * MS;
};

int64_t
fake_now(void *ctx)
{
	return static_cast<fake_clock *>(ctx)->now;
}

void
fake_cond_wait(void *ctx, struct os_cond *, struct os_mutex *, int64_t ns)
{
	static_cast<fake_clock *>(ctx)->now += ns;
}

void
fake_sleep(void *ctx, int64_t ns)
{
	static_cast<fake_clock *>(ctx)->now += ns;
}

/*
 *
 * Fixture.
 *
 */

const float RED[4] = {1.0f, 0.0f, 0.0f, 1.0f};

class VkRepaint : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		g_self_submits = true;
		app = std::make_unique<vkn_test_app>();
		ASSERT_TRUE(app->ok()) << app->error();
		ASSERT_EQ(app->create_compositor(reinterpret_cast<kvb_dp_factory>(counting_factory), &xcn), KVB_SUCCESS);
		ASSERT_NE(g_dp, nullptr);
		c = vkn_compositor(&xcn->base);
		ASSERT_NE(c->target, nullptr);
		c->clock = vkn_clock{fake_now, fake_cond_wait, fake_sleep, &clock};
		c->target->clock = c->clock;
		c->refresh_rate_hz = 60.0f;
		// The loop runs here, one iteration at a time: it is "running"
		// without a thread of its own.
		c->repaint_enabled = true;
		os_thread_helper_lock(&c->weave_thread);
		c->weave_thread.running = true;
		os_thread_helper_unlock(&c->weave_thread);
		sc = vkn_test_swapchain(&xcn->base, VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
		ASSERT_NE(sc, nullptr);
	}

	void
	TearDown() override
	{
		if (c != nullptr) {
			os_thread_helper_lock(&c->weave_thread);
			c->weave_thread.running = false;
			os_thread_helper_unlock(&c->weave_thread);
		}
		kvb_swapchain_reference(&sc, nullptr);
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
		}
		app.reset();
	}

	void
	frame()
	{
		vkn_test_cycle_image(sc);
		ASSERT_EQ(vkn_test_frame(&xcn->base, {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	}

	// One application frame through the compositor's table, left as the
	// commit leaves it (not finished as a test frame is); each call's result.
	// before_calls runs once the application has rendered its image.
	std::vector<kvb_result>
	frame_calls(const std::function<void()> &before_calls = {})
	{
		vkn_test_cycle_image(sc);
		if (before_calls) {
			before_calls();
		}
		std::vector<kvb_result> results;
		int64_t id = 0, display = 0, period = 0;
		results.push_back(xcn->base.wait_frame(&xcn->base, &id, &display, &period));
		results.push_back(xcn->base.begin_frame(&xcn->base, id));
		kvb_layer_frame_data fd = {};
		fd.frame_id = id;
		fd.display_time_ns = display;
		fd.view_count = 2;
		fd.views_valid = 1;
		results.push_back(xcn->base.layer_begin(&xcn->base, &fd));
		const vkn_test_layer layer = {vkn_test_projection(2, 320, 360), {sc, sc}};
		results.push_back(xcn->base.layer_projection(&xcn->base, nullptr, layer.swapchains.data(), &layer.data));
		results.push_back(xcn->base.layer_commit(&xcn->base, nullptr));
		return results;
	}

	// Iterates for ns of fake time; what each iteration did, and the fake
	// time of every fill.
	struct run_result
	{
		std::map<vkn_repaint_step, int> steps;
		std::vector<int64_t> fills;
	};
	run_result
	run_for(int64_t ns)
	{
		run_result r;
		const int64_t end = clock.now + ns;
		while (clock.now < end) {
			const vkn_repaint_step s = vk_repaint_iteration(c);
			r.steps[s]++;
			if (s == VKN_REPAINT_FIRED) {
				r.fills.push_back(clock.now);
			}
			if (s == VKN_REPAINT_EXIT || s == VKN_REPAINT_FAILED) {
				ADD_FAILURE() << "unexpected step " << (int)s;
				break;
			}
		}
		return r;
	}

	// Fills in ns of fake time after an application frame at the start: the
	// loop ticks every quarter period and the gate opens 1.2 periods after
	// the frame, so the first four ticks stay closed.
	static int
	fills_after_a_frame(int64_t ns, int64_t period)
	{
		const int64_t ticks = ns / (period / 4) + (ns % (period / 4) != 0 ? 1 : 0);
		return (int)ticks - 4;
	}

	fake_clock clock;
	std::unique_ptr<vkn_test_app> app;
	kvb_compositor_native *xcn = nullptr;
	comp_vk_native_compositor *c = nullptr;
	kvb_swapchain *sc = nullptr;
};

/*
 *
 * Who may repaint.
 *
 */

TEST_F(VkRepaint, NothingIsRepaintedBeforeTheFirstWovenFrame)
{
	run_result r = run_for(200 * MS);
	EXPECT_TRUE(r.fills.empty());
	EXPECT_GT(r.steps[VKN_REPAINT_NOT_ARMED], 0);
	EXPECT_EQ(g_dp->weaves, 0u);
	EXPECT_EQ(c->repaints, 0u);
	EXPECT_GT(c->trace.bail_armed, 0u);
}

TEST_F(VkRepaint, TheLastAtlasIsRewovenBetweenFrames)
{
	frame();
	ASSERT_EQ(g_dp->weaves, 1u);
	const uint64_t presents = c->present_count;
	run_result r = run_for(200 * MS);
	const int expected = fills_after_a_frame(200 * MS, PERIOD);
	EXPECT_EQ((int)r.fills.size(), expected);
	EXPECT_EQ(r.steps[VKN_REPAINT_GATE_CLOSED], 4) << "the gate opens 1.2 periods after the frame";
	EXPECT_EQ(g_dp->weaves, 1u + (uint32_t)expected) << "each fill is a weave by the display processor";
	EXPECT_EQ(c->present_count, presents + (uint64_t)expected) << "and a present";
	EXPECT_EQ(c->repaints, (uint64_t)expected);
	ASSERT_FALSE(r.fills.empty());
	EXPECT_GE(r.fills.front() - c->last_commit_ns, (int64_t)(1.2 * PERIOD));
}

TEST_F(VkRepaint, AnApplicationInLayerSubmissionIsNotRepainted)
{
	struct row
	{
		const char *label;
		bool layer_begun; // between layer_begin and layer_commit
		bool in_frame;    // between begin_frame and layer_commit
		bool fills;
	};
	// The app-submit guard is off in this process: a frame that has begun
	// but has not started its layers may still be filled.
	const row rows[] = {
	    {"between frames", false, false, true},
	    {"after begin_frame, guard off", false, true, true},
	    {"during layer submission", true, true, false},
	};
	for (const row &rw : rows) {
		frame();
		c->layer_begun = rw.layer_begun;
		c->in_frame = rw.in_frame;
		run_result r = run_for(100 * MS);
		c->layer_begun = false;
		c->in_frame = false;
		EXPECT_EQ(!r.fills.empty(), rw.fills) << rw.label;
		if (!rw.fills) {
			EXPECT_GT(r.steps[VKN_REPAINT_NOT_ARMED], 0) << rw.label;
		}
	}
}

// While an application call waits for the compositor mutex (xrWaitFrame
// finishing its frame, a commit, a resize) no fill starts; fills come back
// once it is through.
TEST_F(VkRepaint, NoFillStartsWhileAnApplicationCallWaits)
{
	frame();
	const uint32_t weaves = g_dp->weaves;
	vk_app_wait_begin(c);
	run_result held = run_for(200 * MS);
	vk_app_wait_end(c);
	EXPECT_TRUE(held.fills.empty());
	EXPECT_GT(held.steps[VKN_REPAINT_YIELDED], 0);
	EXPECT_EQ(g_dp->weaves, weaves) << "nothing woven while the application waited";
	EXPECT_GT(c->fills_yielded, 0u);

	run_result after = run_for(100 * MS);
	EXPECT_FALSE(after.fills.empty()) << "fills resume";
	EXPECT_EQ(after.steps[VKN_REPAINT_YIELDED], 0);
}

// An application frame submitted but not yet presented (its xrWaitFrame has
// not come yet) is presented by the first due fill tick instead of a fill:
// no fill is ever woven and presented over it.
TEST_F(VkRepaint, AFillPresentsAnUnfinishedApplicationFrameInsteadOfWeavingOverIt)
{
	g_self_submits = false;
	frame();
	vkn_test_cycle_image(sc);
	const uint64_t repaints = c->repaints;
	const uint64_t presents = c->present_count;
	int64_t id = 0, display = 0, period = 0;
	ASSERT_EQ(xcn->base.wait_frame(&xcn->base, &id, &display, &period), KVB_SUCCESS);
	ASSERT_EQ(xcn->base.begin_frame(&xcn->base, id), KVB_SUCCESS);
	kvb_layer_frame_data fd = {};
	fd.frame_id = id;
	fd.display_time_ns = display;
	fd.view_count = 2;
	fd.views_valid = 1;
	ASSERT_EQ(xcn->base.layer_begin(&xcn->base, &fd), KVB_SUCCESS);
	const vkn_test_layer layer = {vkn_test_projection(2, 320, 360), {sc, sc}};
	ASSERT_EQ(xcn->base.layer_projection(&xcn->base, nullptr, layer.swapchains.data(), &layer.data), KVB_SUCCESS);
	ASSERT_EQ(xcn->base.layer_commit(&xcn->base, nullptr), KVB_SUCCESS);
	ASSERT_TRUE(c->deferred.pending) << "woven, submitted, not presented";
	ASSERT_EQ(c->present_count, presents);

	// Until it went out (a finish on a loaded software rasteriser may give
	// up and be tried again by the next tick).
	std::map<vkn_repaint_step, int> steps;
	for (int i = 0; i < 2000 && c->deferred.pending; i++) {
		steps[vk_repaint_iteration(c)]++;
	}
	ASSERT_FALSE(c->deferred.pending);
	EXPECT_GT(steps[VKN_REPAINT_APP_FRAME], 0);
	EXPECT_EQ(steps[VKN_REPAINT_FIRED], 0);
	EXPECT_EQ(c->repaints, repaints) << "no fill woven over the unfinished frame";
	EXPECT_EQ(c->present_count, presents + 1) << "the application's frame, presented once";

	run_result after = run_for(100 * MS);
	EXPECT_FALSE(after.fills.empty()) << "fills re-weave it afterwards";
}

TEST_F(VkRepaint, AResizeDisarmsUntilTheNextFrameAndRecreationHolds100ms)
{
	frame();
	SetWindowPos(app->hwnd, nullptr, 0, 0, 400, 300, SWP_NOZORDER | SWP_NOMOVE);
	MSG msg;
	while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
		DispatchMessageA(&msg);
	}
	// begin_frame sees the new size, recreates the target and disarms.
	int64_t id = 0;
	xcn->base.begin_frame(&xcn->base, id);
	EXPECT_FALSE(c->armed);
	run_result disarmed = run_for(50 * MS);
	EXPECT_TRUE(disarmed.fills.empty());
	xcn->base.discard_frame(&xcn->base, id);

	frame();
	ASSERT_TRUE(c->armed);
	const uint64_t weaves = g_dp->weaves;
	run_result r = run_for(300 * MS);
	EXPECT_GT(r.steps[VKN_REPAINT_HELD], 0);
	ASSERT_FALSE(r.fills.empty());
	EXPECT_GE(r.fills.front() - c->repaint_generation_changed_ns, 100 * MS)
	    << "no fill within 100 ms of the generation change";
	EXPECT_EQ(c->repaint_generation_seen, c->target->generation);
	EXPECT_EQ(g_dp->weaves, weaves + r.fills.size());
}

/*
 *
 * What each weave tells the target and the display processor.
 *
 */

TEST_F(VkRepaint, AppWeavesAndFillsAreMarkedApart)
{
	frame();
	const uint64_t app_tick = vkn_clock_ticks(&c->clock);
	EXPECT_EQ(vkn_target_governor()->last_mark_qpc, app_tick) << "an application weave steps the governor";
	EXPECT_EQ(c->target->last_mark_tick, app_tick);

	// The measured latency and residual reach the display processor.
	c->target->latency_ns = 7 * MS;
	c->target->grid.residual_ns = 3 * MS;
	run_result r = run_for(50 * MS);
	ASSERT_FALSE(r.fills.empty());
	EXPECT_EQ(vkn_target_governor()->last_mark_qpc, app_tick) << "fills do not step the governor";
	EXPECT_EQ(c->target->last_mark_tick, (uint64_t)os_ns_to_ticks(r.fills.back(), (int64_t)vkn_tick_frequency()))
	    << "but mark the target";
	EXPECT_EQ(g_dp->latency_ns, (uint64_t)(7 * MS));
	EXPECT_EQ(g_dp->period_ns, (uint64_t)PERIOD);
	EXPECT_EQ(g_dp->residual_ns, (uint64_t)(3 * MS));

	// A residual beyond 200 ms is a broken match: not published.
	const uint32_t published = g_dp->residuals;
	c->target->grid.residual_ns = 250 * MS;
	frame();
	EXPECT_EQ(g_dp->residuals, published);
	EXPECT_EQ(c->residual_reported_ns, (uint64_t)(250 * MS));
}

/*
 *
 * The measured grid.
 *
 */

TEST_F(VkRepaint, MeasuredGridPacesFillsButNeverFasterThanAssumed)
{
	struct row
	{
		const char *label;
		uint64_t measured; // 0: no grid
		int64_t period;    // what the fills pace on
		uint64_t grid_in_use;
	};
	const row rows[] = {
	    {"no grid: the assumed 60 Hz", 0, PERIOD, 0},
	    {"a 144 Hz panel is clamped to 60 Hz", 6944444, PERIOD, 0},
	    {"a 50 Hz panel paces at 50 Hz", 20000000, 20000000, 20000000},
	};
	for (const row &rw : rows) {
		frame();
		vkn_vblank_grid &grid = c->target->grid;
		grid = vkn_vblank_grid{};
		if (rw.measured != 0) {
			grid.period_ns = rw.measured;
			grid.last_vblank_ns = (uint64_t)clock.now;
			grid.valid = true;
			grid.timebase_checked = true;
			grid.same_clock = true;
		}
		// A weave budget beyond the period: acquire never sleeps for late
		// weaving, so only the loop's own slices move the clock.
		c->target->weave_budget_ns = 1000 * MS;
		run_result r = run_for(200 * MS);
		EXPECT_EQ((int)r.fills.size(), fills_after_a_frame(200 * MS, rw.period)) << rw.label;
		EXPECT_EQ(c->repaint_grid_ns, rw.grid_in_use) << rw.label;
	}
	EXPECT_TRUE(c->repaint_clamp_logged);
}

/*
 *
 * The app-submit guard (its switch is read once per process: this case runs
 * in a process of its own with HVN_WEAVE_APP_SUBMIT_GUARD=1).
 *
 */

TEST_F(VkRepaint, SubmitGuardHoldsFillsWhileTheAppIsInAFrame)
{
	ASSERT_TRUE(hvn_weave_app_submit_guard());
	frame();
	int64_t id = 0, display = 0, period = 0;
	xcn->base.wait_frame(&xcn->base, &id, &display, &period);
	xcn->base.begin_frame(&xcn->base, id);
	const int64_t began = clock.now;
	ASSERT_EQ(c->begin_frame_ns, began);
	run_result r = run_for(700 * MS);
	EXPECT_GT(r.steps[VKN_REPAINT_GUARDED], 0);
	ASSERT_FALSE(r.fills.empty()) << "a frame open for over 500 ms no longer holds fills back";
	EXPECT_GE(r.fills.front() - began, 500 * MS);
	xcn->base.discard_frame(&xcn->base, id);

	// Between frames the guard does not hold anything.
	frame();
	run_result between = run_for(100 * MS);
	EXPECT_EQ(between.steps[VKN_REPAINT_GUARDED], 0);
	EXPECT_EQ((int)between.fills.size(), fills_after_a_frame(100 * MS, PERIOD));
}

/*
 *
 * Stopping.
 *
 */

/*
 *
 * A present that does not return.
 *
 */

// The present of the next frame blocks until the test lets it go.
struct stalled_present
{
	HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	std::atomic<bool> armed{true};
	std::atomic<bool> left{false};
	~stalled_present()
	{
		CloseHandle(entered);
		CloseHandle(release);
	}
};

void
stall_present(void *ctx)
{
	stalled_present *s = static_cast<stalled_present *>(ctx);
	if (!s->armed.exchange(false)) {
		return;
	}
	SetEvent(s->entered);
	WaitForSingleObject(s->release, 30000);
	s->left.store(true);
}

// While the output side is stuck in a present (a fill's, or the
// application's frame presented by the repaint thread), the compositor
// mutex is free, and the application's frame calls and the OpenXR layer's
// calls into the compositor return while the present is still stuck.
TEST_F(VkRepaint, AStuckPresentHoldsNoApplicationCall)
{
	struct row
	{
		const char *label;
		bool self_submits; // with a frame before: the stuck present is a fill's
		bool weave_thread; // the application's frame is handed to the thread
		// The repaint queue: with one of its own (or the queue-lock layer)
		// the handed-off frame is answered before its present; without,
		// the application's queue is presented on only while the commit
		// waits (bounded by the hand-off's expiry).
		vkn_repaint_tier tier;
	};
	const row rows[] = {
	    {"a fill's present", true, false, VKN_REPAINT_DISABLED},
	    {"the application frame's present on the repaint thread", false, false, VKN_REPAINT_DISABLED},
	    {"the application frame's present on the weave thread", false, true, VKN_REPAINT_APP_QUEUE},
	    {"the same with the application's queue only", false, true, VKN_REPAINT_DISABLED},
	};
	const vkn_repaint_tier tier = c->repaint_tier;
	for (const row &rw : rows) {
		g_self_submits = rw.self_submits;
		c->single_weave_thread = rw.weave_thread;
		c->repaint_tier = rw.tier;
		if (rw.weave_thread) {
			// Nothing to fill before the handed-off frame.
			c->armed = false;
		} else {
			frame();
		}
		if (!rw.self_submits && !rw.weave_thread) {
			// One more, left submitted and not presented: the repaint
			// thread presents it.
			for (kvb_result r : frame_calls()) {
				ASSERT_EQ(r, KVB_SUCCESS) << rw.label;
			}
			ASSERT_TRUE(__atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE)) << rw.label;
		}
		const uint64_t presents = c->present_count;
		stalled_present stall;
		c->present_hook_ctx = &stall;
		c->present_hook = stall_present;

		std::atomic<bool> stop{false};
		std::thread output([&] {
			// A pause between iterations, as the repaint thread's own wait
			// makes: a loop retaking the compositor mutex at once can keep
			// the weave thread from it for seconds on a loaded machine.
			for (int i = 0; i < 100000 && !stop.load() && !stall.left.load(); i++) {
				vk_repaint_iteration(c);
				Sleep(1);
			}
		});
		uint32_t expiries = 0;
		if (rw.weave_thread) {
			// Handed off; answered once submitted, presented after. A
			// hand-off the weave thread did not answer within its 2 s
			// (a loaded machine) drops that frame unpresented, by the
			// hand-off's own rule: then the next frame is handed off, once
			// (a third expiry in a row would take the weave for wedged).
			for (int attempt = 0; attempt < 2; attempt++) {
				for (kvb_result r : frame_calls()) {
					EXPECT_EQ(r, KVB_SUCCESS) << rw.label;
				}
				expiries = c->consecutive_expiries;
				if (expiries == 0 || WaitForSingleObject(stall.entered, 0) == WAIT_OBJECT_0) {
					break;
				}
			}
		}
		const bool stuck = WaitForSingleObject(stall.entered, 30000) == WAIT_OBJECT_0;
		EXPECT_TRUE(stuck) << rw.label << ": the output side reached its present (hand-offs expired in a row: "
		                   << expiries << ")";

		std::vector<kvb_result> results;
		bool mutex_free = false;
		if (stuck) {
			mutex_free = os_mutex_trylock(&c->mutex) == 0;
			if (mutex_free) {
				os_mutex_unlock(&c->mutex);
			}
			if (rw.weave_thread) {
				// Its draw was left to the weave's fence: the committing
				// thread did not wait for it.
				EXPECT_EQ(c->renderer->inflight_count, 1u) << rw.label;
			}
			results = frame_calls();
			c->sys_info_valid = false;
			kvb_system_compositor_info info = {};
			comp_vk_native_compositor_set_sys_info(xcn, &info);
		}
		EXPECT_TRUE(mutex_free) << rw.label << ": the compositor mutex is free during the present";
		EXPECT_FALSE(stall.left.load()) << rw.label << ": every call returned while the present was stuck";
		for (size_t i = 0; i < results.size(); i++) {
			EXPECT_EQ(results[i], KVB_SUCCESS) << rw.label << ", call " << i;
		}
		EXPECT_TRUE(!stuck || c->sys_info_valid) << rw.label << ": the system information was taken";

		SetEvent(stall.release);
		stop.store(true);
		output.join();
		c->present_hook = nullptr;
		c->single_weave_thread = false;
		c->repaint_tier = tier;
		EXPECT_EQ(c->present_count, presents + 1) << rw.label << ": the stuck frame went out once released";
		EXPECT_FALSE(__atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE)) << rw.label;

		// And the frames after it are woven and presented again.
		const uint64_t after = c->present_count;
		frame();
		EXPECT_EQ(c->present_count, after + 1) << rw.label;
	}
}

// A swapchain whose next image never comes: the driver gives up at the
// acquire's bound, and with no bound it would wait for ever (here until the
// test lets it go, noted as a hang).
struct stalled_acquire : stalled_present
{
	std::atomic<bool> hung{false};
};

VkResult
stall_acquire(void *ctx, uint64_t bound_ns)
{
	stalled_acquire *s = static_cast<stalled_acquire *>(ctx);
	if (!s->armed.exchange(false)) {
		return VK_SUCCESS;
	}
	SetEvent(s->entered);
	if (bound_ns == UINT64_MAX) {
		s->hung.store(true);
		WaitForSingleObject(s->release, 30000);
		s->left.store(true);
		return VK_SUCCESS;
	}
	WaitForSingleObject(s->release, (DWORD)(bound_ns / 1000000ull));
	s->left.store(true);
	return VK_TIMEOUT;
}

// An acquire that gets no image gives up at its bound: the frame it was for
// is skipped and not counted as shown, the application's frame calls return,
// and the next frame goes out.
TEST_F(VkRepaint, AStalledAcquireGivesUpAndSkipsItsFrame)
{
	struct row
	{
		const char *label;
		bool on_output_side; // a fill's acquire on the repaint thread
	};
	const row rows[] = {
	    {"the application frame's acquire at its commit", false},
	    {"a fill's acquire on the repaint thread", true},
	};
	for (const row &rw : rows) {
		g_self_submits = rw.on_output_side;
		frame();
		const uint64_t presents = c->present_count;
		const uint64_t timeouts = c->target->acquire_timeouts;
		stalled_acquire stall;
		c->target->acquire_hook_ctx = &stall;
		c->target->acquire_hook = stall_acquire;

		std::atomic<bool> stop{false};
		std::thread output;
		std::vector<kvb_result> results;
		if (rw.on_output_side) {
			output = std::thread([&] {
				for (int i = 0; i < 100000 && !stop.load() && !stall.left.load(); i++) {
					vk_repaint_iteration(c);
				}
			});
			const bool stuck = WaitForSingleObject(stall.entered, 30000) == WAIT_OBJECT_0;
			EXPECT_TRUE(stuck) << rw.label << ": the fill reached its acquire";
			if (stuck) {
				results = frame_calls();
			}
		} else {
			results = frame_calls();
			EXPECT_EQ(WaitForSingleObject(stall.entered, 0), (DWORD)WAIT_OBJECT_0)
			    << rw.label << ": the commit reached its acquire";
			// The skipped frame left nothing to present.
			EXPECT_FALSE(__atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE)) << rw.label;
			EXPECT_EQ(c->present_count, presents) << rw.label << ": the skipped frame is not counted as shown";
		}
		EXPECT_FALSE(stall.hung.load()) << rw.label << ": the acquire had a bound";
		EXPECT_TRUE(stall.left.load()) << rw.label << ": the acquire gave up without being let go";
		for (size_t i = 0; i < results.size(); i++) {
			EXPECT_EQ(results[i], KVB_SUCCESS) << rw.label << ", call " << i;
		}

		SetEvent(stall.release);
		stop.store(true);
		if (output.joinable()) {
			output.join();
		}
		c->target->acquire_hook = nullptr;
		EXPECT_GE(c->target->acquire_timeouts, timeouts + 1) << rw.label;

		// The frames after it are woven and presented again.
		vk_weave_finish(c, 1000000000ll);
		const uint64_t after = c->present_count;
		frame();
		EXPECT_EQ(c->present_count, after + 1) << rw.label;
	}
}

/*
 *
 * The frame calls against the compositor's GPU work, and the images it reads.
 *
 */

// While an application frame's weave is held on the GPU, the application's
// frame calls go on without waiting for it: the next frame's xrWaitFrame,
// xrBeginFrame and xrEndFrame return (that frame, with the output still
// busy, is dropped and counted, not woven over the held one), and so does
// the image cycle of an image the weave does not read. The image the held
// weave reads is not handed out again until the weave finished; then it
// is, and the held frame goes out.
TEST_F(VkRepaint, TheFrameCallsDoNotWaitForTheWeaveAndItsImageDoes)
{
	g_self_submits = false;
	frame();
	vk_weave_finish(c, 1000000000ll);
	const uint64_t presents = c->present_count;
	const uint64_t dropped = c->frames_dropped;
	vkn_gpu_gate gate(&c->vk);
	ASSERT_NE(gate.sem, (VkSemaphore)VK_NULL_HANDLE);
	vkn_submit_behind(&c->vk, gate.sem);

	enum stage
	{
		STARTED,
		HELD_FRAME_COMMITTED, // its weave waits behind the gate
		NEXT_FRAME_COMMITTED,
		OTHER_IMAGE_CYCLED,
		READ_IMAGE_CYCLED,
	};
	std::atomic<int> reached{STARTED};
	std::vector<kvb_result> results;
	uint32_t held_image = 0, again = 0;
	uint64_t read_serial = 0, done_at_return = 0;
	std::thread app_thread([&] {
		// The held frame renders into the next image and releases it.
		held_image = vkn_swapchain(sc)->next_acquire;
		results = frame_calls();
		read_serial = __atomic_load_n(&vkn_swapchain(sc)->read_serial[held_image], __ATOMIC_ACQUIRE);
		reached = HELD_FRAME_COMMITTED;
		for (kvb_result r : frame_calls()) {
			results.push_back(r);
		}
		reached = NEXT_FRAME_COMMITTED;
		vkn_test_cycle_image(sc);
		reached = OTHER_IMAGE_CYCLED;
		again = vkn_test_cycle_image(sc);
		done_at_return = __atomic_load_n(&c->weave_done_serial, __ATOMIC_ACQUIRE);
		reached = READ_IMAGE_CYCLED;
	});
	// Well inside the 2 s a frame call used to wait for the fence.
	for (int i = 0; i < 150 && reached.load() < OTHER_IMAGE_CYCLED; i++) {
		Sleep(10);
	}
	EXPECT_EQ(reached.load(), (int)OTHER_IMAGE_CYCLED)
	    << "the frame calls and the other image's cycle returned with the weave still held";
	Sleep(100);
	EXPECT_EQ(reached.load(), (int)OTHER_IMAGE_CYCLED) << "the image the held weave reads is not handed out";
	EXPECT_TRUE(__atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE)) << "the held frame is still on the GPU";
	EXPECT_EQ(c->present_count, presents) << "nothing presented over the held frame";

	gate.release();
	app_thread.join();
	for (size_t i = 0; i < results.size(); i++) {
		EXPECT_EQ(results[i], KVB_SUCCESS) << "call " << i;
	}
	EXPECT_EQ(again, held_image) << "the image cycled last is the one the held weave read";
	EXPECT_NE(read_serial, 0u) << "the commit noted the weave that reads the image";
	EXPECT_GE(done_at_return, read_serial) << "handed out only after that weave finished";
	EXPECT_EQ(c->frames_dropped, dropped + 1) << "the frame committed over the busy output is dropped, counted";

	// The held frame goes out at the next frame call, and the frames after
	// it are woven and presented again. (The synchronization checks do not
	// follow a batch that waited for the host's signal to the fence of a
	// batch after it: an empty fenced submission after the signal tells
	// them the queue is done; tests/support/vk_layer_host_signal.c shows
	// it on a few calls of its own.)
	ASSERT_TRUE(vk_work_drain(c, 2000000000ull));
	vk_weave_finish(c, 1000000000ll);
	EXPECT_EQ(c->present_count, presents + 1);
	const uint64_t after = c->present_count;
	frame();
	EXPECT_EQ(c->present_count, after + 1);
}

/*
 *
 * The waits before and inside a weave, and before a rebuild of the output.
 *
 */

// A present-wait that holds its caller until the test lets it go (the
// driver's wait for an earlier present to reach the screen). It waits once:
// the device has no present ids to attach to the presents after.
struct held_present_wait
{
	comp_vk_native_target *t = nullptr;
	HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	~held_present_wait()
	{
		CloseHandle(entered);
		CloseHandle(release);
	}
};

held_present_wait *g_held_wait = nullptr;

VkResult VKAPI_CALL
hold_present_wait(VkDevice, VkSwapchainKHR, uint64_t, uint64_t)
{
	held_present_wait *h = g_held_wait;
	h->t->wait_for_present = nullptr;
	SetEvent(h->entered);
	WaitForSingleObject(h->release, 30000);
	return VK_SUCCESS;
}

// While a weave's caller waits on the GPU or for the frame's pacing (the
// present-wait of the late weave, a self-submitting processor's pre-weave
// submission and the drain after its weave, the copy of an atlas
// capture, the renderer's earlier draw before it records again) or for
// the GPU before a resize rebuilds the swapchain or the atlas grows, the
// compositor mutex is free: another thread takes it and the system
// information is taken at once; once the wait ends the frame goes out (or
// the swapchain is rebuilt, or the capture written).
TEST_F(VkRepaint, AWeaveOrRebuildWaitingOnTheGpuHoldsNoOtherCall)
{
	enum wait_kind
	{
		PACING,
		PRE_WEAVE,
		POST_WEAVE_DRAIN,
		RESIZE,
		CAPTURE,
		RENDERER,
		ATLAS,
	};
	struct row
	{
		const char *label;
		wait_kind wait;
		bool self_submits;
	};
	const row rows[] = {
	    {"the present-wait pacing an application frame", PACING, false},
	    {"the pre-weave submission behind the application's queue", PRE_WEAVE, true},
	    {"the drain after the processor's own weave", POST_WEAVE_DRAIN, true},
	    {"the GPU work before a resize rebuilds the swapchain", RESIZE, false},
	    {"the copy of an atlas capture", CAPTURE, false},
	    {"the renderer's draw of a frame no weave followed", RENDERER, false},
	    {"the GPU work before the atlas grows for the system compositor", ATLAS, false},
	};
	const std::string capture_trigger = vkn_test_temp_file("halvorn_atlas_trigger.comp_vk_native_pacing_test");
	const std::string capture_png = vkn_test_temp_file("halvorn_atlas.comp_vk_native_pacing_test.png");
	struct busy_after
	{
		vkn_gpu_gate *gate;
		comp_vk_native_compositor *c;
	} busy_after_present = {};
	int size_step = 0;
	for (const row &rw : rows) {
		g_self_submits = rw.self_submits;
		frame();
		vk_weave_finish(c, 1000000000ll);
		const uint64_t presents = c->present_count;
		vkn_gpu_gate gate(&c->vk);
		ASSERT_NE(gate.sem, (VkSemaphore)VK_NULL_HANDLE) << rw.label;
		held_present_wait held;
		held.t = c->target;
		const int64_t pre_stage = __atomic_load_n(&c->stage[VKN_STAGE_PRE], __ATOMIC_ACQUIRE);
		const uint32_t weaves = g_dp->weaves;
		RECT want = {};
		switch (rw.wait) {
		case PACING:
			g_held_wait = &held;
			c->target->last_presented_id = 100;
			c->target->wait_for_present = hold_present_wait;
			break;
		case PRE_WEAVE:
		case RENDERER:
		case ATLAS: break;
		case POST_WEAVE_DRAIN: g_dp_gate = gate.sem; break;
		case RESIZE:
			size_step++;
			SetWindowPos(app->hwnd, nullptr, 0, 0, 400 + 40 * size_step, 300, SWP_NOZORDER | SWP_NOMOVE);
			GetClientRect(app->hwnd, &want);
			vkn_submit_behind(&c->vk, gate.sem);
			break;
		case CAPTURE: {
			DeleteFileA(capture_png.c_str());
			HANDLE h = CreateFileA(capture_trigger.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
			                       FILE_ATTRIBUTE_NORMAL, nullptr);
			ASSERT_NE(h, INVALID_HANDLE_VALUE) << capture_trigger;
			CloseHandle(h);
			// The queue is busy from the frame's present on: the weave has
			// finished, the capture's copy is queued behind. (Held from
			// before the frame, the layer reports the weave's present;
			// tests/support/vk_layer_gated_present.c shows it is the layer's.)
			busy_after_present = {&gate, c};
			c->present_hook_ctx = &busy_after_present;
			c->present_hook = [](void *ctx) {
				busy_after *b = static_cast<busy_after *>(ctx);
				b->c->present_hook = nullptr;
				vkn_submit_behind(b->gate->vk, b->gate->sem);
			};
			break;
		}
		}

		std::atomic<bool> done{false};
		std::vector<kvb_result> results;
		std::thread caller([&] {
			if (rw.wait == RESIZE) {
				results.push_back(xcn->base.begin_frame(&xcn->base, 0));
				results.push_back(xcn->base.discard_frame(&xcn->base, 0));
			} else {
				results = frame_calls([&] {
					if (rw.wait == PRE_WEAVE) {
						// The application's queue is busy with work of its own.
						vkn_submit_behind(&c->vk, gate.sem);
					}
					if (rw.wait == ATLAS) {
						kvb_system_compositor_info grow = {};
						grow.legacy_compromise = true;
						grow.compromise_view0_width = 1024;
						grow.compromise_view0_height = 600;
						comp_vk_native_compositor_set_sys_info(xcn, &grow);
						vkn_submit_behind(&c->vk, gate.sem);
					}
					if (rw.wait == RENDERER) {
						// A draw is still queued behind it.
						os_mutex_lock(&c->mutex);
						vkn_submit_behind(&c->vk, gate.sem);
						VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
						                                   c->renderer->pool, VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
						VkCommandBuffer cmd = VK_NULL_HANDLE;
						c->vk.vkAllocateCommandBuffers(c->vk.device, &cai, &cmd);
						VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
						c->vk.vkBeginCommandBuffer(cmd, &bi);
						c->vk.vkEndCommandBuffer(cmd);
						c->renderer->defer_wait = true;
						EXPECT_EQ(vkn_renderer_submit(c->renderer, cmd), VK_SUCCESS);
						c->renderer->defer_wait = false;
						os_mutex_unlock(&c->mutex);
					}
				});
			}
			done.store(true);
		});

		// The caller is inside its wait.
		bool reached = false;
		for (int i = 0; i < 1000 && !reached; i++) {
			switch (rw.wait) {
			case PACING: reached = WaitForSingleObject(held.entered, 10) == WAIT_OBJECT_0; break;
			case PRE_WEAVE: reached = __atomic_load_n(&c->stage[VKN_STAGE_PRE], __ATOMIC_ACQUIRE) != pre_stage; break;
			case POST_WEAVE_DRAIN: reached = __atomic_load_n(&g_dp->weaves, __ATOMIC_ACQUIRE) != weaves; break;
			case RESIZE:
			case CAPTURE:
			case RENDERER:
			case ATLAS: reached = i >= 30; break;
			}
			if (!reached) {
				Sleep(10);
			}
		}
		EXPECT_TRUE(reached) << rw.label << ": the caller reached its wait";
		EXPECT_FALSE(done.load()) << rw.label << ": the caller is still waiting";

		// Another thread gets the compositor meanwhile. The caller may be
		// seen on its way in (a weave counted, the mutex not yet let go), so
		// the mutex has a bounded time to come free while the caller waits.
		bool mutex_free = false;
		for (int i = 0; i < 200 && !mutex_free; i++) {
			mutex_free = os_mutex_trylock(&c->mutex) == 0;
			if (mutex_free) {
				os_mutex_unlock(&c->mutex);
			} else {
				Sleep(10);
			}
		}
		EXPECT_TRUE(mutex_free) << rw.label << ": the compositor mutex is free during the wait";
		c->sys_info_valid = false;
		kvb_system_compositor_info info = {};
		comp_vk_native_compositor_set_sys_info(xcn, &info);
		EXPECT_TRUE(c->sys_info_valid) << rw.label << ": the system information was taken during the wait";
		EXPECT_FALSE(done.load()) << rw.label << ": all of it while the caller still waited";

		// The gate opens with the compositor mutex held, so that the caller
		// goes on only once the host's signal has returned: the caller
		// takes the mutex back before any submission of its own, and the
		// synchronization checks take the signal in only as the call
		// returns. A submission made in between (the GPU may already have
		// run what the gate held) is checked as if the batches behind the
		// gate had not run, among them the pre-weave submission that
		// waited for the acquired image: the target's hand-over to the
		// present after it would be seen to follow the image's last
		// present unsynchronized.
		gate.release();
		SetEvent(held.release);
		caller.join();
		g_dp_gate = VK_NULL_HANDLE;
		g_held_wait = nullptr;
		c->target->wait_for_present = nullptr;
		c->present_hook = nullptr;
		for (size_t i = 0; i < results.size(); i++) {
			EXPECT_EQ(results[i], KVB_SUCCESS) << rw.label << ", call " << i;
		}
		vk_weave_finish(c, 1000000000ll);
		if (rw.wait == ATLAS) {
			EXPECT_GE(c->renderer->atlas_width, 2048u) << rw.label << ": the atlas grew after the wait";
		}
		if (rw.wait == CAPTURE) {
			EXPECT_TRUE(vkn_test_file_exists(capture_png)) << rw.label << ": the atlas was written after the wait";
			DeleteFileA(capture_png.c_str());
		}
		if (rw.wait == RESIZE) {
			EXPECT_EQ(c->output_width, (uint32_t)(want.right - want.left)) << rw.label << ": rebuilt after the wait";
			EXPECT_EQ(c->output_height, (uint32_t)(want.bottom - want.top)) << rw.label;
		} else {
			EXPECT_EQ(c->present_count, presents + 1) << rw.label << ": the frame went out after the wait";
		}

		// And the frames after it are woven and presented again.
		const uint64_t after = c->present_count;
		frame();
		vk_weave_finish(c, 1000000000ll);
		EXPECT_EQ(c->present_count, after + 1) << rw.label;
	}
}

/*
 *
 * The drain after a processor that submits its own weave.
 *
 */

// A processor whose own submission waits for a timeline value a thread of
// its own signals 200 ms later; when the compositor tells it the frame was
// submitted, it notes whether its own work had finished by then.
struct slow_dp
{
	kvb_display_processor base;
	struct vk_bundle *vk;
	VkCommandPool pool;
	VkSemaphore gate = VK_NULL_HANDLE;
	VkFence fence = VK_NULL_HANDLE;
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	std::thread signaller;
	int weaves = 0;
	int finished_at_notify = 0;
	int notifies = 0;
};

slow_dp *g_slow = nullptr;

template <typename F>
F
device_fn(struct vk_bundle *vk, const char *name)
{
	return reinterpret_cast<F>(vk->vkGetDeviceProcAddr(vk->device, name));
}

void
slow_process_atlas(kvb_display_processor *dp,
                   VkCommandBuffer,
                   VkImage,
                   VkImageView,
                   uint32_t,
                   uint32_t,
                   uint32_t,
                   uint32_t,
                   VkFormat,
                   VkFramebuffer,
                   VkImage,
                   uint32_t,
                   uint32_t,
                   VkFormat,
                   int32_t,
                   int32_t,
                   uint32_t,
                   uint32_t)
{
	slow_dp *d = reinterpret_cast<slow_dp *>(dp);
	struct vk_bundle *vk = d->vk;
	d->weaves++;
	VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE,
	                                  0};
	VkSemaphoreCreateInfo sci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};
	VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, d->pool,
	                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
	if (vk->vkCreateSemaphore(vk->device, &sci, nullptr, &d->gate) != VK_SUCCESS ||
	    vk->vkCreateFence(vk->device, &fci, nullptr, &d->fence) != VK_SUCCESS ||
	    vk->vkAllocateCommandBuffers(vk->device, &cai, &d->cmd) != VK_SUCCESS) {
		return;
	}
	VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
	vk->vkBeginCommandBuffer(d->cmd, &bi);
	vk->vkEndCommandBuffer(d->cmd);
	const uint64_t one = 1;
	VkTimelineSemaphoreSubmitInfo ts = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 1, &one, 0, nullptr};
	const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
	VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, &ts, 1, &d->gate, &stage, 1, &d->cmd, 0, nullptr};
	if (vk_queue_submit_locked(vk, vk->main_queue, 1, &si, d->fence) != VK_SUCCESS) {
		return;
	}
	d->signaller = std::thread([vk, gate = d->gate] {
		Sleep(200);
		VkSemaphoreSignalInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, gate, 1};
		device_fn<PFN_vkSignalSemaphore>(vk, "vkSignalSemaphore")(vk->device, &info);
	});
}

bool
slow_self_submits(kvb_display_processor *)
{
	return true;
}

void
slow_notify_weave_submitted(kvb_display_processor *dp, VkQueue)
{
	slow_dp *d = reinterpret_cast<slow_dp *>(dp);
	d->notifies++;
	if (d->fence != VK_NULL_HANDLE &&
	    device_fn<PFN_vkGetFenceStatus>(d->vk, "vkGetFenceStatus")(d->vk->device, d->fence) == VK_SUCCESS) {
		d->finished_at_notify++;
	}
}

void
slow_destroy(kvb_display_processor *dp)
{
	slow_dp *d = reinterpret_cast<slow_dp *>(dp);
	if (d->signaller.joinable()) {
		d->signaller.join();
	}
	struct vk_bundle *vk = d->vk;
	if (d->fence != VK_NULL_HANDLE) {
		vk->vkWaitForFences(vk->device, 1, &d->fence, VK_TRUE, 10ull * 1000000000ull);
		vk->vkDestroyFence(vk->device, d->fence, nullptr);
	}
	if (d->gate != VK_NULL_HANDLE) {
		vk->vkDestroySemaphore(vk->device, d->gate, nullptr);
	}
	if (d->cmd != VK_NULL_HANDLE) {
		vk->vkFreeCommandBuffers(vk->device, d->pool, 1, &d->cmd);
	}
	if (g_slow == d) {
		g_slow = nullptr;
	}
	delete d;
}

int32_t
slow_factory(struct vk_bundle *vk, VkCommandPool pool, void *, VkFormat, kvb_display_processor **out)
{
	slow_dp *d = new slow_dp();
	d->vk = vk;
	d->pool = pool;
	d->base.struct_size = sizeof(d->base);
	d->base.process_atlas = slow_process_atlas;
	d->base.self_submits = slow_self_submits;
	d->base.notify_weave_submitted = slow_notify_weave_submitted;
	d->base.destroy = slow_destroy;
	g_slow = d;
	*out = &d->base;
	return 0;
}

// The 2D overlay and the HUD draw on the target after the processor's own
// weave: the compositor drains the processor's queue before it records them,
// so by the time it submits the frame the processor's work has finished.
TEST(VkPostWeaveDrain, AProcessorsOwnWeaveHasFinishedBeforeTheFrameIsSubmitted)
{
	vkn_test_app app;
	ASSERT_TRUE(app.ok()) << app.error();
	kvb_compositor_native *xcn = nullptr;
	ASSERT_EQ(app.create_compositor(reinterpret_cast<kvb_dp_factory>(slow_factory), &xcn), KVB_SUCCESS);
	ASSERT_NE(g_slow, nullptr);
	slow_dp *d = g_slow;
	kvb_compositor *xc = &xcn->base;
	kvb_swapchain *sc = vkn_test_swapchain(xc, VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	ASSERT_NE(sc, nullptr);
	vkn_test_cycle_image(sc);
	EXPECT_EQ(vkn_test_frame(xc, {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	EXPECT_EQ(d->weaves, 1);
	EXPECT_EQ(d->notifies, 1);
	EXPECT_EQ(d->finished_at_notify, 1) << "the frame was submitted before the processor's own weave finished";
	EXPECT_EQ(vkn_compositor(xc)->present_count, 1u);
	kvb_swapchain_reference(&sc, nullptr);
	xc->destroy(xc);
}

/*
 *
 * Which queue repaints: the choice made at creation.
 *
 */

// Sets an environment variable for the scope; unset (null) or a value.
struct scoped_env
{
	const char *name;
	scoped_env(const char *n, const char *value) : name(n)
	{
		_putenv_s(name, value != nullptr ? value : "");
	}
	~scoped_env()
	{
		_putenv_s(name, "");
	}
};

// The application's device here has one queue and no queue-lock layer: the
// compositor is never given a queue it may repaint on, and whatever it is
// offered it must not start repainting on the application's queue bare.
TEST(VkRepaintTier, WithoutAQueueOfItsOwnTheCompositorDoesNotRepaint)
{
	struct row
	{
		const char *label;
		const char *queue_mode; // HVN_VK_QUEUE_MODE, null: unset
		bool offer_app_queue;   // the application's own queue offered as the runtime's
		bool refused_line;      // "refusing repaint queue"
		bool disabled_line;     // "no runtime-owned VkQueue ... repaint disabled"
	};
	const row rows[] = {
	    {"no runtime queue", nullptr, false, false, true},
	    {"the application's own queue offered", nullptr, true, true, true},
	    {"repaint switched off by the queue mode", "off", false, false, false},
	    {"an unknown queue mode", "bogus", false, false, true},
	};
	for (const row &rw : rows) {
		vkn_test_app app;
		ASSERT_TRUE(app.ok()) << app.error();
		scoped_env mode("HVN_VK_QUEUE_MODE", rw.queue_mode);
		log_capture log;
		kvb_compositor_native *xcn = nullptr;
		const int32_t offered = rw.offer_app_queue ? (int32_t)app.family : -1;
		ASSERT_EQ(app.create_compositor(reinterpret_cast<kvb_dp_factory>(counting_factory), &xcn, false, nullptr,
		                                offered, rw.offer_app_queue ? 0 : -1),
		          KVB_SUCCESS)
		    << rw.label;
		comp_vk_native_compositor *c = vkn_compositor(&xcn->base);
		EXPECT_EQ(c->repaint_tier, VKN_REPAINT_DISABLED) << rw.label;
		EXPECT_FALSE(c->repaint_enabled) << rw.label;
		EXPECT_EQ(c->repaint_queue, (VkQueue)VK_NULL_HANDLE) << rw.label;
		EXPECT_EQ(c->repaint_pool, (VkCommandPool)VK_NULL_HANDLE) << rw.label;
		EXPECT_FALSE(vk_repaint_thread_is_running(c)) << rw.label;
		EXPECT_EQ(log.count_containing("#868: repaint loop NOT started (enabled=0"), 1u) << rw.label;
		const std::string refused = "#868: refusing repaint queue (family " + std::to_string(app.family) +
		                            " index 0) \xe2\x80\x94 that is the APP's own queue, not a runtime-owned one";
		EXPECT_EQ(log.count(refused), rw.refused_line ? 1u : 0u) << rw.label;
		EXPECT_EQ(c->runtime_queue_family, -1) << rw.label;
		EXPECT_EQ(log.count_containing("#868: no runtime-owned VkQueue (vulkan_enable1, or the graphics family was "
		                               "saturated) and no queue-lock layer (#902 marker absent)"),
		          rw.disabled_line ? 1u : 0u)
		    << rw.label;
		EXPECT_EQ(log.count_containing("repaint will submit on"), 0u) << rw.label;
		xcn->base.destroy(&xcn->base);
	}
}

TEST_F(VkRepaint, StoppingFailsAWaitingHandOff)
{
	os_mutex_lock(&c->handoff_mutex);
	c->job.pending = true;
	c->job.result = KVB_SUCCESS;
	os_mutex_unlock(&c->handoff_mutex);
	os_thread_helper_lock(&c->weave_thread);
	c->weave_thread.running = false;
	os_thread_helper_unlock(&c->weave_thread);
	EXPECT_EQ(vk_repaint_iteration(c), VKN_REPAINT_EXIT);
	EXPECT_FALSE(c->job.pending);
	EXPECT_EQ(c->job.result, KVB_ERROR_VULKAN);
	EXPECT_TRUE(c->job.weave_expired);
	EXPECT_EQ(g_dp->weaves, 0u);
}

} // namespace

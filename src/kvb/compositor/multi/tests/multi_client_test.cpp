// The per-client compositor: the client limit, the hand-over of a frame
// (progress -> scheduled -> delivered) on the fake clock, the own window and
// its closing, the bounded wait on a client's GPU work, the bridge flag, and
// a short run of the real main-loop thread.
#include "multi_fixture.h"

#include "os_time.h"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

using namespace multi_test;

namespace {

struct multi_compositor *
mc_of(kvb_compositor *xc)
{
	return multi_compositor(xc);
}

kvb_begin_session_info
stereo()
{
	// Builds a begin-session request with only the view type set to stereo; every other field
	// stays zero-initialised.
	kvb_begin_session_info bi{};
	bi.view_type = KVB_VIEW_TYPE_STEREO;
	return bi;
}

// Polls (real time, bounded) until pred holds.
template <typename F>
bool
eventually(F pred)
{
	// Checks at most 1000 times with a 5 ms real sleep between checks, so about five seconds in
	// all. A final check after the loop still counts a condition that became true during the last
	// sleep.
	for (int i = 0; i < 1000; i++) {
		if (pred()) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return pred();
}

bool
journal_has(const std::string &entry)
{
	// Works on a copy of the pacer journal and matches whole entries only, such as "0 gpu_done 3"
	// below; a prefix or substring does not match.
	std::vector<std::string> j = pacer_journal();
	return std::find(j.begin(), j.end(), entry) != j.end();
}

/*
 *
 * Client limit.
 *
 */

struct limit_case
{
	// Names the case in failure messages.
	const char *label;
	std::string name;     // written into the name field
	bool fill_unbounded;  // the whole field and the bytes after it are non-zero
	std::string expected; // what the refusal quotes
};

// Runs the limit test once for each limit_case given below.
class multi_limit : public multi_fixture, public ::testing::WithParamInterface<limit_case>
{};

TEST_P(multi_limit, The65thSessionIsRefused)
{
	const limit_case &c = GetParam();
	make();
	// Fills every one of the MULTI_MAX_CLIENTS slots, so the next request must be refused.
	for (int i = 0; i < MULTI_MAX_CLIENTS; i++) {
		ASSERT_NE(client(with_window()), nullptr) << i;
	}

	// Zero-initialised, so in the non-filling cases the name is terminated by the bytes the copy
	// leaves untouched.
	kvb_session_info xsi{};
	if (c.fill_unbounded) {
		// Both the name field and the bytes after it are non-zero, so the refusal message must
		// stop at the field's end rather than read on into reserved.
		std::memset(xsi.application_name, 'n', sizeof(xsi.application_name));
		std::memset(xsi.reserved, 'z', sizeof(xsi.reserved));
	} else {
		// Copying at most size minus one bytes leaves the last byte of the field zero from the {}
		// initialisation.
		std::strncpy(xsi.application_name, c.name.c_str(), sizeof(xsi.application_name) - 1);
	}
	// A sentinel value, which lets the check two lines below prove that the refused call leaves
	// the out parameter untouched.
	kvb_compositor_native *xcn = reinterpret_cast<kvb_compositor_native *>(0x1);
	EXPECT_EQ(kvb_syscomp_create_native_compositor(xsysc, &xsi, nullptr, &xcn), (kvb_result)-40) << c.label;
	EXPECT_EQ(xcn, reinterpret_cast<kvb_compositor_native *>(0x1)) << c.label;
	EXPECT_EQ(logs.count("comp_multi: all 64 client slots (MULTI_MAX_CLIENTS) in use, refusing session for '" +
	                     c.expected + "'"),
	          1u)
	    << c.label;

	// A freed slot takes the next session.
	destroy_client(clients.front());
	EXPECT_NE(client(with_window()), nullptr) << c.label;
}

// An empty name is quoted as "(unnamed)". An unterminated field is quoted as exactly 128 'n'
// characters, which is the whole field read with a bound.
INSTANTIATE_TEST_SUITE_P(Cases,
                         multi_limit,
                         ::testing::Values(limit_case{"named", "Viewer", false, "Viewer"},
                                           limit_case{"unnamed", "", false, "(unnamed)"},
                                           limit_case{"name filling the field without terminator", "", true,
                                                      std::string(128, 'n')}));

/*
 *
 * Frame hand-over.
 *
 */

TEST_F(multi_fixture, CommitWithoutSyncHandleSchedulesAtOnce)
{
	make();
	kvb_compositor *xc = client(with_window());
	kvb_begin_session_info bi = stereo();
	kvb_comp_begin_session(xc, &bi);

	// Per the test name, this commit carries no GPU sync handle, so there is nothing to wait on.
	// The frame moves straight from progress to scheduled, and the journal records gpu_done for
	// frame 3.
	submit(xc, 3, next_display(), {layer{KVB_LAYER_QUAD, 0, {new_swapchain()}, &head}});

	EXPECT_TRUE(mc_of(xc)->scheduled.active);
	EXPECT_EQ(mc_of(xc)->scheduled.data.frame_id, 3);
	EXPECT_EQ(mc_of(xc)->scheduled.layer_count, 1u);
	// Once handed over, the progress slot is inactive and its frame_id is reset to -1.
	EXPECT_FALSE(mc_of(xc)->progress.active);
	EXPECT_EQ(mc_of(xc)->progress.data.frame_id, -1);
	EXPECT_TRUE(journal_has("0 gpu_done 3"));
}

TEST_F(multi_fixture, ScheduledFrameIsDeliveredAtItsDisplayTime)
{
	make();
	kvb_compositor *xc = client(with_window());
	kvb_begin_session_info bi = stereo();
	kvb_comp_begin_session(xc, &bi);
	// Sets both state flags on this client before stepping, so the step draws the client's frames.
	kvb_syscomp_set_state(xsysc, xc, true, true);

	// Made for four frames from the next pick-up.
	kvb_swapchain *sc = new_swapchain();
	// The display time is four periods past the next pick-up, so the first step must neither latch
	// the frame nor draw its quad.
	submit(xc, 0, next_display() + 4 * kPeriod, {layer{KVB_LAYER_QUAD, 0, {sc}, &head}});
	native_clear(nat);

	multi_system_compositor_step(msc);
	EXPECT_FALSE(mc_of(xc)->delivered.active);
	std::vector<std::string> ops = native_ops(nat);
	EXPECT_EQ(std::find(ops.begin(), ops.end(), "layer_quad"), ops.end());

	// Advances the fake clock by four periods minus 200,000 ns, that is 0.2 ms short of the
	// target. This is within the half-millisecond window, so this step latches the frame and the
	// native records layer_quad.
	the_clock().now += 4 * kPeriod - 200 * 1000; // within half a millisecond
	native_clear(nat);
	multi_system_compositor_step(msc);
	EXPECT_TRUE(mc_of(xc)->delivered.active);
	EXPECT_FALSE(mc_of(xc)->scheduled.active);
	ops = native_ops(nat);
	EXPECT_NE(std::find(ops.begin(), ops.end(), "layer_quad"), ops.end());
	EXPECT_TRUE(journal_has("0 latched 0"));

	// The delivered frame is shown again until a newer one arrives, then retired.
	native_clear(nat);
	// With no newer frame, the next step draws the delivered frame again.
	multi_system_compositor_step(msc);
	ops = native_ops(nat);
	EXPECT_NE(std::find(ops.begin(), ops.end(), "layer_quad"), ops.end());
	// Frame 1 arrives for the next pick-up; the step retires frame 0 and frame 1 becomes the
	// delivered frame.
	submit(xc, 1, next_display(), {layer{KVB_LAYER_QUAD, 0, {sc}, &head}});
	multi_system_compositor_step(msc);
	EXPECT_TRUE(journal_has("0 retired 0"));
	EXPECT_EQ(mc_of(xc)->delivered.data.frame_id, 1);
}

TEST_F(multi_fixture, FrameForTheNextPickUpReplacesTheScheduledOneWithoutWaiting)
{
	make();
	kvb_compositor *xc = client(with_window());
	kvb_begin_session_info bi = stereo();
	kvb_comp_begin_session(xc, &bi);
	// The step sets slot_next_frame_display, which the submits below are timed against.
	multi_system_compositor_step(msc); // sets the next pick-up time
	int64_t next = mc_of(xc)->slot_next_frame_display;

	kvb_swapchain *sc = new_swapchain();
	// Frame 0 is ten periods out. Frame 1 is only 0.4 ms past the next pick-up, so it belongs to
	// that pick-up and replaces frame 0 at once. No clock sleep is recorded, and frame 0 is
	// journalled as retired.
	submit(xc, 0, next + 10 * kPeriod, {layer{KVB_LAYER_QUAD, 0, {sc}, &head}});
	pacer_journal_clear();
	submit(xc, 1, next + 400 * 1000, {layer{KVB_LAYER_QUAD, 0, {sc}, &head}});

	EXPECT_TRUE(clock_sleeps().empty());
	EXPECT_EQ(mc_of(xc)->scheduled.data.frame_id, 1);
	EXPECT_TRUE(journal_has("0 retired 0"));
}

TEST_F(multi_fixture, LaterFrameWaitsUntilTheScheduledOnesTimeHasPassed)
{
	make();
	kvb_compositor *xc = client(with_window());
	kvb_begin_session_info bi = stereo();
	kvb_comp_begin_session(xc, &bi);
	multi_system_compositor_step(msc);
	int64_t next = mc_of(xc)->slot_next_frame_display;

	// Frame 0 is due 3.5 ms from now. Frame 1 must wait in 1 ms sleeps until that time has passed.
	// Starting from T, four sleeps reach T+4 ms, which lies in the checked range (T+3.5, T+4.5]
	// ms.
	int64_t scheduled_time = the_clock().now.load() + 3 * kMs + 500 * 1000;
	kvb_swapchain *sc = new_swapchain();
	submit(xc, 0, scheduled_time, {layer{KVB_LAYER_QUAD, 0, {sc}, &head}});
	submit(xc, 1, next + 20 * kPeriod, {layer{KVB_LAYER_QUAD, 0, {sc}, &head}});

	std::vector<int64_t> sleeps = clock_sleeps();
	ASSERT_FALSE(sleeps.empty());
	for (int64_t s : sleeps) {
		EXPECT_EQ(s, kMs);
	}
	EXPECT_GT(the_clock().now.load(), scheduled_time);
	EXPECT_LE(the_clock().now.load(), scheduled_time + kMs);
	EXPECT_EQ(mc_of(xc)->scheduled.data.frame_id, 1);
}

struct lag_case
{
	const char *label;
	// A negative offset puts the frame before the system's display time, which counts as late. For
	// example, -3 ms is logged as "Frame late by 3.00ms!", while ±0.4 ms logs nothing.
	int64_t offset_ns; // of the frame's display time from the system's
	std::string expected; // empty: nothing logged
};

class multi_lag : public multi_fixture, public ::testing::WithParamInterface<lag_case>
{};

TEST_P(multi_lag, DeliveredFrameOffTheSystemsDisplayTime)
{
	const lag_case &c = GetParam();
	make();
	kvb_compositor *xc = running_client();
	submit(xc, 0, next_display() + c.offset_ns, {layer{KVB_LAYER_QUAD, 0, {new_swapchain()}, &head}});
	multi_system_compositor_step(msc);

	EXPECT_TRUE(mc_of(xc)->delivered.active) << c.label;
	if (c.expected.empty()) {
		// Checks that no line containing "Frame " appears at all, which covers both early and late
		// messages.
		EXPECT_EQ(logs.count_containing("Frame "), 0u) << c.label;
	} else {
		EXPECT_EQ(logs.count(c.expected), 1u) << c.label;
	}
}

// The frame-lag lines go out at warning level in this test program
// (KVB_APP_FRAME_LAG_LOG_AS_LEVEL=warn).
INSTANTIATE_TEST_SUITE_P(Cases,
                         multi_lag,
                         ::testing::Values(lag_case{"3 ms late", -3 * kMs, "Frame late by 3.00ms!"},
                                           lag_case{"0.4 ms early is on time", 400 * 1000, ""},
                                           lag_case{"0.4 ms late is on time", -400 * 1000, ""}));

TEST_F(multi_fixture, SwapchainReferencesFollowTheFrame)
{
	make();
	kvb_compositor *xc = client(with_window());
	kvb_begin_session_info bi = stereo();
	kvb_comp_begin_session(xc, &bi);

	// The new swapchain holds one reference owned by the test. A projection layer with two views
	// adds one reference per view, giving three.
	swapchain *sc = swapchain_create();
	submit(xc, 0, next_display(), {layer{KVB_LAYER_PROJECTION, 2, {&sc->base, &sc->base}, &head}});
	EXPECT_EQ(sc->base.reference, 3u); // the test's and one per view
	// After the test's release, the frame's two references keep the swapchain alive. Destroying
	// the client drops them, and only then is the swapchain destroyed.
	swapchain_release(sc);
	EXPECT_FALSE(sc->destroyed);

	destroy_client(xc);
	EXPECT_TRUE(sc->destroyed);
	// The struct itself belongs to the test; the destroyed flag only records that the compositor
	// released it.
	delete sc;
}

TEST_F(multi_fixture, LayersBeyondTheFramesCapacityAreRefused)
{
	make();
	kvb_compositor *xc = client(with_window());
	kvb_begin_session_info bi = stereo();
	kvb_comp_begin_session(xc, &bi);
	kvb_swapchain *sc = new_swapchain();

	kvb_layer_frame_data frame{};
	frame.display_time_ns = next_display();
	ASSERT_EQ(kvb_comp_layer_begin(xc, &frame), KVB_SUCCESS);
	kvb_layer_data data{};
	data.type = KVB_LAYER_QUAD;
	// Fills the frame to MULTI_MAX_LAYERS. The log text below shows this limit is 128.
	for (int i = 0; i < MULTI_MAX_LAYERS; i++) {
		ASSERT_EQ(kvb_comp_layer_quad(xc, &head, sc, &data), KVB_SUCCESS) << i;
	}
	// The 129th layer is refused with exactly one log line. The commit still succeeds and keeps
	// all 128 layers.
	EXPECT_NE(kvb_comp_layer_quad(xc, &head, sc, &data), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("is beyond the 128 layers"), 1u);
	ASSERT_EQ(kvb_comp_layer_commit(xc, nullptr), KVB_SUCCESS);
	EXPECT_EQ(mc_of(xc)->scheduled.layer_count, (uint32_t)MULTI_MAX_LAYERS);
}

/*
 *
 * Own window.
 *
 */

struct window_case
{
	const char *label;
	// If either panel dimension is zero, the window falls back to 1920 x 1080. The desktop
	// position is used as given, even when negative.
	uint32_t panel_width, panel_height;
	int32_t x, y;
	uint32_t expected_width, expected_height;
};

class multi_window_size : public multi_fixture, public ::testing::WithParamInterface<window_case>
{};

TEST_P(multi_window_size, OwnWindowTakesThePanel)
{
	const window_case &c = GetParam();
	// Set before make(), so the system compositor is created with these panel values.
	info.display_pixel_width = c.panel_width;
	info.display_pixel_height = c.panel_height;
	info.panel_desktop_x = c.x;
	info.panel_desktop_y = c.y;
	make();
	// No window is passed in the session info, so begin_session has the compositor create its own
	// window.
	kvb_compositor *xc = client();
	kvb_begin_session_info bi = stereo();
	kvb_comp_begin_session(xc, &bi);

	EXPECT_EQ(window.created, 1) << c.label;
	EXPECT_EQ(window.width, c.expected_width) << c.label;
	EXPECT_EQ(window.height, c.expected_height) << c.label;
	EXPECT_EQ(window.x, c.x) << c.label;
	EXPECT_EQ(window.y, c.y) << c.label;
	EXPECT_TRUE(mc_of(xc)->owns_window) << c.label;
	// The created window is kept as external_window and marked as owned.
	EXPECT_EQ(mc_of(xc)->external_window, reinterpret_cast<void *>(0x1234)) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         multi_window_size,
                         ::testing::Values(window_case{"panel size", 3840, 2160, 1920, 0, 3840, 2160},
                                           window_case{"no width: 1920 x 1080", 0, 2160, 0, 0, 1920, 1080},
                                           window_case{"no height: 1920 x 1080", 3840, 0, -10, 5, 1920, 1080}));

TEST_F(multi_fixture, ClosedOwnWindowGivesOneExitRequestThenFrameIdMinusOne)
{
	make();
	// The sink records the session events delivered to this client and is passed as the client's
	// event target.
	sink s;
	sink_init(&s);
	kvb_compositor *xc = client({}, &s.base);
	kvb_begin_session_info bi = stereo();
	kvb_comp_begin_session(xc, &bi);

	// Starting at -2 tells a value left untouched apart from the -1 the closed window produces.
	int64_t frame_id = -2, display = 0, period = 0;
	ASSERT_EQ(kvb_comp_wait_frame(xc, &frame_id, &display, &period), KVB_SUCCESS);
	EXPECT_GE(frame_id, 0);

	window.closed = true;
	for (int i = 0; i < 3; i++) {
		// Each of the three calls after the close succeeds with frame_id -1, a 16,666,666 ns
		// period and the current fake time as the display time. Only the first of these calls
		// queues an exit request and logs.
		ASSERT_EQ(kvb_comp_wait_frame(xc, &frame_id, &display, &period), KVB_SUCCESS);
		EXPECT_EQ(frame_id, -1) << i;
		EXPECT_EQ(period, 16666666) << i;
		EXPECT_EQ(display, the_clock().now.load()) << i;
	}
	std::vector<kvb_session_event> events = sink_events(&s);
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].type, (uint32_t)KVB_SESSION_EVENT_EXIT_REQUEST);
	EXPECT_EQ(logs.count("Self-owned window closed - requesting session exit"), 1u);

	// Ending the session destroys the window; a new session gets a new one.
	kvb_comp_end_session(xc);
	// Ending the session destroys the owned window. The next begin_session creates a second one,
	// frame ids are valid again, and no further event is queued.
	EXPECT_EQ(window.destroyed, 1);
	kvb_comp_begin_session(xc, &bi);
	EXPECT_EQ(window.created, 2);
	ASSERT_EQ(kvb_comp_wait_frame(xc, &frame_id, &display, &period), KVB_SUCCESS);
	EXPECT_GE(frame_id, 0);
	EXPECT_EQ(sink_events(&s).size(), 1u);
}

TEST_F(multi_fixture, NoOwnWindowStillBeginsTheSession)
{
	// Window creation is refused, but begin_session still succeeds. The failure is logged once and
	// the session is marked active.
	window.refuse = true;
	make();
	kvb_compositor *xc = client();
	kvb_begin_session_info bi = stereo();
	EXPECT_EQ(kvb_comp_begin_session(xc, &bi), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("Failed to create self-owned window"), 1u);
	EXPECT_TRUE(mc_of(xc)->state.session_active);

	// wait_frame paces normally without a window.
	int64_t frame_id = -2, display = 0, period = 0;
	ASSERT_EQ(kvb_comp_wait_frame(xc, &frame_id, &display, &period), KVB_SUCCESS);
	EXPECT_GE(frame_id, 0);
}

/*
 *
 * Waits on a client's GPU work.
 *
 */

struct gpu_case
{
	const char *label;
	bool semaphore;   // else a fence through layer_commit
	// Counted in 100 ms time-outs, as the timeout_line texts show.
	int signal_after; // time-outs before it signals; -1 never
	bool finishes;
	const char *timeout_line;
};

class multi_gpu : public multi_fixture, public ::testing::WithParamInterface<gpu_case>
{};

TEST_P(multi_gpu, WaitIsBounded)
{
	const gpu_case &c = GetParam();
	// Both objects are created for every case; only one is committed, chosen by the semaphore
	// flag.
	fence *f = fence_create(c.signal_after);
	semaphore *sem = semaphore_create(c.signal_after);
	native_config config;
	config.fence = &f->base;
	// The last argument is the 1000 ms bound that appears in the "did not finish within 1000 ms"
	// line below.
	make(config, false, nullptr, 1000 * kMs);
	kvb_compositor *xc = client(with_window());
	kvb_begin_session_info bi = stereo();
	kvb_comp_begin_session(xc, &bi);
	kvb_swapchain *sc = new_swapchain();

	kvb_layer_frame_data frame{};
	frame.frame_id = 0;
	frame.display_time_ns = next_display();
	ASSERT_EQ(kvb_comp_layer_begin(xc, &frame), KVB_SUCCESS);
	kvb_layer_data data{};
	data.type = KVB_LAYER_QUAD;
	kvb_comp_layer_quad(xc, &head, sc, &data);
	if (c.semaphore) {
		// Value 5 is the one quoted in the semaphore time-out line.
		ASSERT_EQ(kvb_comp_layer_commit_with_semaphore(xc, &sem->base, 5), KVB_SUCCESS);
	} else {
		// A non-null dummy handle, so the commit goes down the fence path.
		ASSERT_EQ(kvb_comp_layer_commit(xc, reinterpret_cast<kvb_native_handle>(0x77)), KVB_SUCCESS);
	}

	// The next layer_begin waits for the waiter; it must come back.
	std::future<kvb_result> next = std::async(std::launch::async, [&] {
		kvb_layer_frame_data f2{};
		f2.frame_id = 1;
		f2.display_time_ns = frame.display_time_ns + kPeriod;
		return kvb_comp_layer_begin(xc, &f2);
	});
	ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.label;
	EXPECT_EQ(next.get(), KVB_SUCCESS);

	// A finishing wait logs one time-out line per time-out before the signal, for example two for
	// the semaphore case. A wait that never finishes logs ten, since 10 × 100 ms reaches the 1000
	// ms bound.
	EXPECT_EQ(logs.count(c.timeout_line), c.finishes ? (size_t)c.signal_after : 10u) << c.label;
	if (c.finishes) {
		EXPECT_TRUE(journal_has("0 gpu_done 0")) << c.label;
		EXPECT_EQ(mc_of(xc)->scheduled.data.frame_id, 0) << c.label;
		EXPECT_EQ(logs.count_containing("did not finish within"), 0u) << c.label;
	} else {
		// When the wait is not met, the frame is journalled as discarded rather than gpu_done. The
		// scheduled slot stays empty, and the drop counter reads 1.
		EXPECT_TRUE(journal_has("0 discarded 0")) << c.label;
		EXPECT_FALSE(journal_has("0 gpu_done 0")) << c.label;
		EXPECT_FALSE(mc_of(xc)->scheduled.active) << c.label;
		EXPECT_EQ(logs.count("Client GPU work of frame 0 did not finish within 1000 ms: the frame is dropped (1 so far)"),
		          1u)
		    << c.label;
	}
	if (c.semaphore) {
		// The waiter's reference is gone; the test's own remains.
		EXPECT_EQ(sem->base.reference, 1u) << c.label;
	} else {
		// A fence the GPU may still signal is never freed.
		EXPECT_EQ(f->destroyed.load(), c.finishes) << c.label;
	}

	// Commits the frame that the async layer_begin opened, then tears down; the fence and
	// semaphore structs belong to the test.
	kvb_comp_layer_commit(xc, nullptr);
	destroy_client(xc);
	delete f;
	delete sem;
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    multi_gpu,
    ::testing::Values(
        gpu_case{"semaphore signals after two time-outs", true, 2, true,
                 "Waiting on client semaphore value '5' timed out > 100ms!"},
        gpu_case{"semaphore never signals", true, -1, false, "Waiting on client semaphore value '5' timed out > 100ms!"},
        gpu_case{"fence signals after three time-outs", false, 3, true, "Waiting on client fence timed out > 100ms!"},
        gpu_case{"fence never signals", false, -1, false, "Waiting on client fence timed out > 100ms!"}));

TEST_F(multi_fixture, FailedFenceImportClosesTheHandleAndCompletesTheFrame)
{
	make(); // the wrapped compositor's import_fence fails
	kvb_compositor *xc = client(with_window());
	kvb_begin_session_info bi = stereo();
	kvb_comp_begin_session(xc, &bi);

	// A real manual-reset event is passed, so the test can check afterwards whether the handle was
	// closed.
	HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	ASSERT_NE(event, nullptr);
	kvb_layer_frame_data frame{};
	frame.frame_id = 4;
	frame.display_time_ns = next_display();
	ASSERT_EQ(kvb_comp_layer_begin(xc, &frame), KVB_SUCCESS);
	// According to the comment on make(), the import fails. The commit still succeeds and the
	// frame is scheduled as though its GPU work were done.
	ASSERT_EQ(kvb_comp_layer_commit(xc, event), KVB_SUCCESS);

	EXPECT_EQ(mc_of(xc)->scheduled.data.frame_id, 4);
	DWORD flags = 0;
	// GetHandleInformation fails on a handle that has been closed, so false here means the
	// compositor closed it.
	EXPECT_FALSE(GetHandleInformation(event, &flags)) << "the handle was not closed";
}

/*
 *
 * Bridge relay flag.
 *
 */

TEST_F(multi_fixture, BridgeFlagStaysWhileABridgeClientRemains)
{
	make();
	// Two bridge clients and one plain client. The global flag stays set until the last bridge
	// client is destroyed, regardless of when the plain one goes.
	kvb_session_info xsi = with_window();
	xsi.bridge = true;
	kvb_compositor *a = client(xsi);
	kvb_compositor *b = client(xsi);
	kvb_compositor *plain = client(with_window());
	EXPECT_TRUE(comp_multi_bridge_relay_active);

	destroy_client(a);
	EXPECT_TRUE(comp_multi_bridge_relay_active);
	destroy_client(plain);
	EXPECT_TRUE(comp_multi_bridge_relay_active);
	destroy_client(b);
	EXPECT_FALSE(comp_multi_bridge_relay_active);
	// The disconnect line is logged once, only when the flag is cleared.
	EXPECT_EQ(logs.count_containing("Bridge relay session disconnected"), 1u);
}

/*
 *
 * The real main-loop thread.
 *
 */

TEST(multi_thread, FramesFlowAndTheLoopStops)
{
	native_config config;
	// Gives the fake native a 2 ms wake-ahead for its pacing.
	config.wake_ahead_ns = 2 * kMs;
	native *n = native_create(config);
	struct multi_env e = multi_env_default;
	// The wrapped compositor's clock is the fake one: keep it at the real time.
	std::atomic<bool> run{true};
	// Every 1 ms, copies the real monotonic time into the fake clock, so the main-loop thread's
	// waits end in real time.
	std::thread ticker([&] {
		while (run) {
			the_clock().now = os_monotonic_get_ns();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});
	// Sets the clock once before creation, so the compositor never reads a stale fake time.
	the_clock().now = os_monotonic_get_ns();

	kvb_system_compositor_info info{};
	kvb_system_compositor *xsysc = nullptr;
	ASSERT_EQ(multi_system_compositor_create_with_env(&n->base, pacer_factory_create(), &info, false, nullptr, &e,
	                                                  &xsysc),
	          KVB_SUCCESS);

	kvb_session_info xsi{};
	// A non-null placeholder value for the readback callback.
	xsi.readback_callback = reinterpret_cast<void *>(0x1);
	kvb_compositor_native *xcn = nullptr;
	ASSERT_EQ(kvb_syscomp_create_native_compositor(xsysc, &xsi, nullptr, &xcn), KVB_SUCCESS);
	kvb_compositor *xc = &xcn->base;
	kvb_begin_session_info bi = stereo();
	kvb_comp_begin_session(xc, &bi);

	// Counts how many times an exact operation name appears in the native's recorded ops.
	auto count = [&](const char *op) {
		size_t k = 0;
		for (const std::string &o : native_ops(n)) {
			k += o == op ? 1 : 0;
		}
		return k;
	};
	// The loop thread must commit at least three frames within the roughly five-second polling
	// limit, while the session is begun on the native only once.
	EXPECT_TRUE(eventually([&] { return count("layer_commit") >= 3; }));
	EXPECT_EQ(count("begin_session"), 1u);

	// end_session reaches the native through the loop thread, so its arrival is polled for.
	kvb_comp_end_session(xc);
	EXPECT_TRUE(eventually([&] { return count("end_session") == 1; }));

	// Destroys the client and then the system compositor while the ticker is still running, so the
	// fake clock keeps advancing during shutdown; only then is the ticker stopped and joined.
	kvb_comp_destroy(&xc);
	kvb_syscomp_destroy(&xsysc);
	run = false;
	ticker.join();
}

} // namespace

// The workspace round's policy steps on Wine's device: the service with two
// clients in slots and the scripted display processor as its panel
// processor, the workspace active, windows of the test's own standing for
// the applications and captured programs, a scripted foreground window and
// rounds driven by the test (the render thread stopped). One row per step.
#include "comp_d3d11_service_slots_fixture.h"

#include "comp_d3d11_service_multi.h"
#include "comp_d3d11_service_window_extras.h"

#include "child_process.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace hvn_test;
using namespace hvn_test::slots;

namespace {

// The foreground window the round samples, scripted by the row.
HWND g_foreground = nullptr;

// Installed as the pipeline's foreground source by the fixture, so each round's foreground sample
// reads whatever window the row last put in g_foreground rather than the desktop's real
// foreground.
HWND
scripted_foreground()
{
	return g_foreground;
}

// Each row builds a fresh one: the constructor turns the workspace on and points the foreground
// sample at the script; the destructor turns the workspace off under the render lock, then
// destroys the row's windows before the service itself is torn down.
struct round_fixture
{
	service svc{2, {false, true, true}};
	std::vector<HWND> windows;

	round_fixture()
	{
		// Cleared first so a window from an earlier row, destroyed by now, is never sampled.
		g_foreground = nullptr;
		if (svc.ready) {
			pipeline_set_foreground_source(scripted_foreground);
			svc_render_lock guard(svc.sys);
			svc.sys->workspace_active = true;
		}
	}
	~round_fixture()
	{
		// The service may have failed to come up; with no system there is no workspace to switch
		// off.
		if (svc.sys != nullptr) {
			svc_render_lock guard(svc.sys);
			svc.sys->workspace_active = false;
		}
		for (HWND w : windows) {
			DestroyWindow(w);
		}
	}
	d3d11_multi_compositor *mc() { return svc.mc(); }

	// Stands in for the stopped render thread: each round takes the render lock, as that thread
	// would, and composes once.
	void
	rounds(int n)
	{
		for (int i = 0; i < n; i++) {
			svc_render_lock guard(svc.sys);
			multi_compositor_render(svc.sys);
		}
	}

	// A top-level window of the test's own (a program's window).
	HWND
	window(bool visible)
	{
		// The STATIC class needs no registration; the window starts at 40,40 with a size of 320 by
		// 240, which the resize row relies on when it checks that a captured window was not moved.
		HWND w = CreateWindowExW(0, L"STATIC", L"round-test", WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), 40, 40,
		                         320, 240, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
		EXPECT_NE(w, nullptr);
		windows.push_back(w);
		return w;
	}

	// A client whose application handed its own window, with one frame
	// committed; its index among the clients.
	int
	add_windowed(HWND w)
	{
		svc.clients.push_back(std::make_unique<client>(svc.xsysc, "windowed", w));
		// Stopped again before the commit so the rounds stay driven by the test alone.
		stop_render_thread();
		EXPECT_EQ(svc.clients.back()->commit(), KVB_SUCCESS);
		// The index is the new client's position: with the service's two clients at 0 and 1, the
		// first added window is client 2.
		return static_cast<int>(svc.clients.size()) - 1;
	}

	void
	stop_render_thread()
	{
		// A null exit handle means no thread ever ran; otherwise the wait is bounded at 5 s so a
		// thread that will not stop fails the row instead of hanging it.
		capture_render_thread_request_stop(svc.sys);
		if (mc()->thread_exited != nullptr) {
			EXPECT_EQ(WaitForSingleObject(mc()->thread_exited, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
		}
	}

	// Scans only active slots; -1 when the client holds none, which rows turn into a failure with
	// ASSERT_GE.
	int32_t
	slot_of(int client)
	{
		for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
			if (mc()->slots[i].active && mc()->slots[i].client == svc.clients[client]->c()) {
				return i;
			}
		}
		return -1;
	}

	// The window captured into a slot, the render thread stopped again.
	int32_t
	capture(HWND w)
	{
		int32_t slot = -1;
		{
			svc_render_lock guard(svc.sys);
			// Under the render lock because it changes the slots each round reads.
			slot = multi_compositor_add_capture_client(svc.sys, w, "captured");
		}
		stop_render_thread();
		return slot;
	}

	// The panel in hardware 3D in mode.
	void
	panel_3d(uint32_t mode)
	{
		svc_render_lock guard(svc.sys);
		// Set directly, not through the display processor, so no mode request is counted; rows
		// take their request count after this.
		svc.sys->hw_3d = true;
		svc.head.hmd.current_rendering_mode = mode;
	}

	void
	focus(int32_t slot)
	{
		svc_render_lock guard(svc.sys);
		mc()->focus.focused = slot;
	}
};

struct row
{
	const char *step;
	std::function<void(round_fixture &, log_capture &)> run;
};

// GetWindowRect gives screen coordinates with right and bottom as exclusive edges, so width is
// right minus left; a failed call makes the check false.
bool
window_rect_is(HWND w, int32_t x, int32_t y, int32_t width, int32_t height)
{
	RECT r = {};
	return GetWindowRect(w, &r) && r.left == x && r.top == y && r.right - r.left == width && r.bottom - r.top == height;
}

const row k_rows[] = {
    {"the output window's close request queues hardware 2D",
     [](round_fixture &f, log_capture &logs) {
	     f.panel_3d(1);
	     const size_t before = fake_dp_mode_request_count();
	     DWORD_PTR result = 0;
	     // Sent synchronously with a 5 s bound and SMTO_ABORTIFHUNG, so a stalled window fails the
	     // assertion instead of blocking; the close only queues the change and the next round
	     // applies it.
	     ASSERT_NE(SendMessageTimeoutW(f.mc()->hwnd, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &result), 0);
	     f.rounds(1);
	     EXPECT_EQ(logs.count_containing("[TRANSITION] window close requested a flat panel — queueing hardware 2D"), 1u);
	     EXPECT_FALSE(f.svc.sys->hw_3d) << "the transition landed";
	     EXPECT_EQ(f.svc.head.hmd.current_rendering_mode, 1u) << "the rendering mode is unchanged";
	     EXPECT_GT(fake_dp_mode_request_count(), before);
	     EXPECT_FALSE(fake_dp_last_mode_request_3d());
	     // A second round finds nothing queued: the close request was consumed, not re-queued.
	     f.rounds(1);
	     EXPECT_EQ(logs.count_containing("[TRANSITION] window close requested"), 1u) << "taken once";
     }},
    {"a slot whose own window holds the foreground overrides the workspace",
     [](round_fixture &f, log_capture &logs) {
	     HWND app = f.window(true);
	     const int32_t slot = f.slot_of(f.add_windowed(app));
	     ASSERT_GE(slot, 0);
	     g_foreground = app;
	     f.rounds(1);
	     // The foreground has to be sampled in two consecutive rounds before it counts as settled.
	     EXPECT_EQ(f.mc()->override_slot, -1) << "one sample does not settle the foreground";
	     f.rounds(1);
	     EXPECT_EQ(f.mc()->override_slot, slot);
	     EXPECT_EQ(logs.count_containing("[pipeline] foreground override -> slot " + std::to_string(slot)), 1u);
	     f.rounds(3);
	     EXPECT_EQ(logs.count_containing("[pipeline] foreground override -> slot"), 1u) << "kept, not re-entered";
	     EXPECT_FALSE(f.mc()->override_ending);
     }},
    {"the override ends when another window settles and the panel returns to its hardware state",
     [](round_fixture &f, log_capture &logs) {
	     HWND app = f.window(true);
	     HWND other = f.window(true);
	     const int32_t slot = f.slot_of(f.add_windowed(app));
	     ASSERT_GE(slot, 0);
	     g_foreground = app;
	     f.rounds(2);
	     ASSERT_EQ(f.mc()->override_slot, slot);
	     f.panel_3d(2);
	     const size_t before = fake_dp_mode_request_count();
	     // Ending the override takes two samples of the new foreground, just as entering it did.
	     g_foreground = other;
	     f.rounds(1);
	     EXPECT_EQ(f.mc()->override_slot, slot) << "an unsettled foreground keeps the override";
	     f.rounds(1);
	     EXPECT_EQ(f.mc()->override_slot, -1);
	     EXPECT_EQ(logs.count_containing("[pipeline] foreground override ended — workspace compose resumes"), 1u);
	     EXPECT_FALSE(f.mc()->override_ending) << "the panel DP is back on the service window at once";
	     EXPECT_EQ(f.mc()->dp_hwnd, f.mc()->hwnd);
	     EXPECT_GT(fake_dp_mode_request_count(), before);
	     EXPECT_TRUE(fake_dp_last_mode_request_3d()) << "back to the hardware state the panel had";
	     EXPECT_TRUE(f.svc.sys->hw_3d);
     }},
    {"an application window that shows itself under the workspace is hidden again",
     [](round_fixture &f, log_capture &logs) {
	     HWND app = f.window(true);
	     HWND foreground = f.window(true);
	     ASSERT_GE(f.slot_of(f.add_windowed(app)), 0);
	     g_foreground = foreground;
	     f.rounds(1);
	     EXPECT_FALSE(IsWindowVisible(app));
	     EXPECT_TRUE(IsWindowVisible(foreground)) << "no slot's window: left alone";
	     EXPECT_EQ(logs.count_containing("showed its own window"), 1u);
	     // SW_SHOWNA shows the window without activating it, so the scripted foreground alone
	     // decides what the round treats as foreground.
	     ShowWindow(app, SW_SHOWNA);
	     f.rounds(1);
	     EXPECT_FALSE(IsWindowVisible(app)) << "hidden again";
	     EXPECT_EQ(logs.count_containing("showed its own window"), 1u) << "noted at most once a second";
	     ShowWindow(app, SW_SHOWNA);
	     g_foreground = app;
	     f.rounds(1);
	     EXPECT_TRUE(IsWindowVisible(app)) << "the foreground window stays";
	     EXPECT_EQ(f.mc()->override_slot, -1) << "not settled yet";
     }},
    {"focusing a captured window flips to 2D and an application back to the last 3D mode",
     [](round_fixture &f, log_capture &logs) {
	     const int32_t cap = f.capture(f.window(true));
	     ASSERT_GE(cap, 0);
	     // A flip tells every client through the broadcast sink; it needs the
	     // system's devices.
	     int devices = 0;
	     recording_sink broadcast;
	     struct hooks
	     {
		     d3d11_service_system *sys;
		     // Installs the devices pointer and broadcast sink under the render lock; the
		     // destructor clears both at scope end, so later rows and the fixture's teardown see
		     // neither.
		     hooks(d3d11_service_system *s, int *devices, recording_sink *sink) : sys(s)
		     {
			     svc_render_lock guard(sys);
			     sys->xsysd = reinterpret_cast<kvb_system_devices *>(devices);
			     sys->broadcast = &sink->base;
		     }
		     ~hooks()
		     {
			     svc_render_lock guard(sys);
			     sys->xsysd = nullptr;
			     sys->broadcast = nullptr;
		     }
	     } hooked(f.svc.sys, &devices, &broadcast);
	     // With the panel in mode 2, focusing the captured slot flips to mode 0 and leaves 2 as
	     // the last 3D mode to return to.
	     f.panel_3d(2);
	     f.focus(cap);
	     f.rounds(1);
	     bool told = false;
	     for (const kvb_session_event &e : broadcast.events) {
		     told = told || (e.type == KVB_SESSION_EVENT_RENDERING_MODE_CHANGE &&
		                     e.rendering_mode_change.previous_mode_index == 2 &&
		                     e.rendering_mode_change.current_mode_index == 0);
	     }
	     EXPECT_TRUE(told) << "the clients were told of the flip 2 -> 0";
	     const svc_ws_flip &flip = f.svc.sys->ws_control.flip;
	     // The flip to 2D is under way, or landed already.
	     auto heads_for = [&](uint32_t mode) {
		     const bool idle = flip.state == static_cast<uint32_t>(SVC_WS_FLIP_IDLE);
		     return idle ? f.svc.head.hmd.current_rendering_mode == mode : flip.target == mode;
	     };
	     EXPECT_EQ(flip.target, 0u);
	     EXPECT_TRUE(heads_for(0)) << "the panel heads for mode 0";
	     EXPECT_EQ(f.svc.sys->last_3d_mode, 2u);
	     EXPECT_EQ(logs.count_containing("Multi-comp: auto display mode → 2D (focused slot " + std::to_string(cap) +
	                                     ", type=capture)"),
	               1u);
	     f.rounds(1);
	     EXPECT_EQ(logs.count_containing("Multi-comp: auto display mode"), 1u) << "no change, no flip";
	     // Client 0 is an application of the service's own (type IPC), so focusing its slot goes
	     // back to the remembered mode 2.
	     const int32_t app = f.slot_of(0);
	     f.focus(app);
	     f.rounds(1);
	     EXPECT_EQ(logs.count_containing("Multi-comp: auto display mode → 3D (focused slot " + std::to_string(app) +
	                                     ", type=IPC)"),
	               1u);
	     EXPECT_TRUE(heads_for(2)) << "the panel heads for mode 2 again";
     }},
    {"pending window resizes are applied once the window is known",
     [](round_fixture &f, log_capture &logs) {
	     HWND app = f.window(false);
	     HWND captured = f.window(true);
	     const int32_t slot = f.slot_of(0);
	     const int32_t unknown = f.slot_of(1);
	     const int32_t cap = f.capture(captured);
	     ASSERT_GE(slot, 0);
	     ASSERT_GE(cap, 0);
	     {
		     svc_render_lock guard(f.svc.sys);
		     // On an 800 by 600 panel a 400 by 300 window is centred at (800−400)/2 = 200 and
		     // (600−300)/2 = 150; the rect's 100,50 do not carry over.
		     f.svc.sys->base.info.display_pixel_width = 800;
		     f.svc.sys->base.info.display_pixel_height = 600;
		     d3d11_multi_client_slot &s = f.mc()->slots[slot];
		     s.app_hwnd = app;
		     s.pending_resize = true;
		     s.window_rect = {100, 50, 400, 300};
		     // No window for this slot yet, so its resize has to stay pending.
		     f.mc()->slots[unknown].app_hwnd = nullptr;
		     f.mc()->slots[unknown].pending_resize = true;
		     d3d11_multi_client_slot &c = f.mc()->slots[cap];
		     // 0.2 m at 96 dpi is 0.2 / 0.0254 × 96 ≈ 755.9, so 756 pixels; 0.01 m would be about
		     // 38 pixels and is raised to the 150-pixel floor.
		     c.window_width_m = 0.2f;
		     c.window_height_m = 0.01f;
		     c.pending_resize = true;
	     }
	     f.rounds(1);
	     EXPECT_TRUE(window_rect_is(app, 200, 150, 400, 300)) << "centred on the panel at the slot's size";
	     EXPECT_FALSE(f.mc()->slots[slot].pending_resize);
	     RECT r = {};
	     ASSERT_TRUE(GetWindowRect(captured, &r));
	     EXPECT_EQ(r.right - r.left, 756) << "0.2 m at 96 dpi";
	     EXPECT_EQ(r.bottom - r.top, 150) << "at least 150 pixels";
	     EXPECT_EQ(r.left, 40) << "a captured window is not moved";
	     EXPECT_FALSE(f.mc()->slots[cap].pending_resize);
	     EXPECT_TRUE(f.mc()->slots[unknown].pending_resize) << "no window yet: kept for a later round";
	     EXPECT_EQ(logs.count_containing("Multi-comp: resized app HWND"), 1u);
	     EXPECT_EQ(logs.count_containing("Multi-comp: resized capture HWND"), 1u);
     }},
    {"keys typed for a focused captured window reach the injector",
     [](round_fixture &f, log_capture &) {
	     HWND captured = f.window(true);
	     const int32_t cap = f.capture(captured);
	     ASSERT_GE(cap, 0);
	     f.focus(cap);
	     {
		     svc_render_lock guard(f.svc.sys);
		     comp_d3d11_window_set_input_forward(f.mc()->window, captured, 0, 0, 320, 240, true);
		     f.mc()->input_target_hwnd = captured;
	     }
	     DWORD_PTR result = 0;
	     // The lParams follow the Win32 key-message layout: repeat count 1 and scan code 0x10,
	     // with the key-up adding the previous-state and transition bits.
	     ASSERT_NE(SendMessageTimeoutW(f.mc()->hwnd, WM_KEYDOWN, 'Q', 0x00100001, SMTO_ABORTIFHUNG, 5000, &result), 0);
	     ASSERT_NE(SendMessageTimeoutW(f.mc()->hwnd, WM_KEYUP, 'Q', 0xC0100001, SMTO_ABORTIFHUNG, 5000, &result), 0);
	     // Baseline before the round hands the batch to the injector, which drops it because the
	     // target is not the real foreground window.
	     const uint32_t dropped = f.mc()->input_batches_dropped;
	     f.rounds(1);
	     EXPECT_EQ(f.mc()->input_batches_dropped, dropped + 1)
	         << "the batch reached the injector, which refuses it: the target is not the foreground";
	     comp_d3d11_window_key left[4];
	     // Zero keys left: the round already drained the queue.
	     EXPECT_EQ(comp_d3d11_window_drain_inject_queue(f.mc()->window, left, 4), 0u) << "the queue was drained";
	     f.rounds(1);
	     EXPECT_EQ(f.mc()->input_batches_dropped, dropped + 1) << "nothing queued: nothing injected";
     }},
};

} // namespace

TEST(ServiceWorkspacePolicy, EachStepOfTheRound)
{
	// When this returns true the case has run in a child process with KVB_LOG at info, so this
	// process stops here.
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	for (const row &r : k_rows) {
		SCOPED_TRACE(r.step);
		log_capture logs;
		// Declared after the log capture, so it is destroyed first and its teardown is still
		// captured.
		round_fixture f;
		ASSERT_TRUE(f.svc.ready);
		r.run(f, logs);
	}
}

// The output window's present on the render thread while another thread's
// present holds the device's present lock and does not return: each round
// still finishes, its present skipped after the lock's bound, counted and
// said once; once the lock is free the round presents again.
TEST(ServiceWorkspacePolicy, ARoundSkipsItsPresentWhileAnotherPresentHoldsTheLock)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	round_fixture f;
	ASSERT_TRUE(f.svc.ready);
	d3d11_service_system *sys = f.svc.sys;
	// Two rounds with the lock free establish that nothing was skipped before the holder starts.
	f.rounds(2);
	ASSERT_EQ(sys->present_lock_skips.load(), 0u) << "nothing holds the lock yet";

	// Manual-reset events, both unsignalled, so each wait sees a signal set at any time before it.
	HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	std::thread holder([&] {
		// The holder waits up to 5 s to take the lock, then keeps it for up to 20 s until
		// released.
		std::unique_lock<std::timed_mutex> held(sys->present_mutex, std::chrono::seconds(5));
		if (held.owns_lock()) {
			SetEvent(entered);
			WaitForSingleObject(release, 20000);
		}
	});
	// The rounds may only start once the holder owns the lock; otherwise they could present before
	// it is taken.
	ASSERT_EQ(WaitForSingleObject(entered, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
	const ULONGLONG t0 = GetTickCount64();
	f.rounds(3);
	const ULONGLONG took = GetTickCount64() - t0;
	// Released before the join, which would otherwise wait out the holder's 20 s.
	SetEvent(release);
	holder.join();
	CloseHandle(entered);
	CloseHandle(release);
	EXPECT_LT(took, 10000u) << "the rounds finished with the lock held";
	EXPECT_EQ(sys->present_lock_skips.load(), 3u) << "each round's present skipped and counted";
	EXPECT_EQ(logs.count_containing("output window: present skipped — the device's present lock was held"), 1u)
	    << "said once";
	// With the lock free again the count stays at 3: these rounds present rather than skip.
	f.rounds(2);
	EXPECT_EQ(sys->present_lock_skips.load(), 3u) << "the lock free, the rounds present again";
}

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

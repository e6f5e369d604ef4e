// A client leaving the service, on Wine's device with the scripted display
// processor as the panel processor: its published wish mask is cleared on
// the processor that holds it, and a panel processor bound to one of its
// windows (its own or its application's) is released with a lens vote for
// 2D only when no weave present-owner survives. That vote is one decision:
// a present-owner binding its weave window while the client leaves is seen
// by the whole of it or by none. Each case runs in a fresh process: options
// are read once.
#include "comp_d3d11_service_slots_fixture.h"

#include "child_process.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace hvn_test;
using namespace hvn_test::slots;

namespace {

// A visible window of the test's own standing for a client's application
// window.
struct test_window
{
	HWND hwnd = CreateWindowExW(0, L"STATIC", L"departing", WS_POPUP | WS_VISIBLE, 0, 0, 64, 64, nullptr, nullptr,
	                            GetModuleHandleW(nullptr), nullptr);
	~test_window()
	{
		if (hwnd != nullptr) {
			DestroyWindow(hwnd);
		}
	}
};

enum class bound_to
{
	service_window, // where the fixture bound it
	own_window,     // the departing client's own window
	app_window,     // the departing client's application window
};

// Another client binding its weave window (under the render mutex, as a
// weave bind does) while a client leaves, at the teardown's hook: when the
// mutex is free the bind lands at once; when the teardown holds it the
// binder waits its turn (up to 5 s) and the hook goes on without it.
struct midway_binder
{
	d3d11_service_system *sys = nullptr;
	d3d11_service_compositor *survivor = nullptr;
	HANDLE went = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	std::thread thread;
	bool landed_midway = false;
	uint32_t calls = 0;

	~midway_binder()
	{
		finish();
		CloseHandle(went);
	}
	void
	finish()
	{
		if (thread.joinable()) {
			thread.join();
		}
	}
};
midway_binder *g_binder = nullptr;

void
bind_midway(d3d11_service_compositor *)
{
	midway_binder &b = *g_binder;
	b.calls++;
	b.thread = std::thread([&b] {
		if (b.sys->render_mutex.try_lock()) {
			b.survivor->weave_hwnd = GetDesktopWindow();
			b.landed_midway = true;
			b.sys->render_mutex.unlock();
			SetEvent(b.went);
			return;
		}
		SetEvent(b.went);
		for (int waited_ms = 0; waited_ms < 5000; waited_ms++) {
			if (b.sys->render_mutex.try_lock()) {
				b.survivor->weave_hwnd = GetDesktopWindow();
				b.sys->render_mutex.unlock();
				return;
			}
			Sleep(1);
		}
	});
	EXPECT_EQ(WaitForSingleObject(b.went, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
}

} // namespace

TEST(ServiceTeardown, WishWithdrawnAndLensVotedByTheSurvivors)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	struct row
	{
		const char *name;
		bool wish_published;
		bool device_lost;
		bound_to panel;
		bool owner_survives; // the other client weaves through the service
		// The departing client weaves with the panel in 3D, and the other
		// one binds its weave window while it leaves.
		bool owner_arrives;
		uint32_t zone_clears;
		bool released;
		bool vote_3d;        // the released processor's last lens request
		bool failsafe_2d;    // the panel sent to hardware 2D
		size_t lens_requests; // made through the panel processor
	};
	const row rows[] = {
	    {"wish published, panel on the service window", true, false, bound_to::service_window, false, false, 1, false,
	     false, false, 0},
	    {"no wish", false, false, bound_to::service_window, false, false, 0, false, false, false, 0},
	    {"wish published, device lost", true, true, bound_to::service_window, false, false, 0, false, false, false, 0},
	    {"own window, nobody survives", false, false, bound_to::own_window, false, false, 0, true, false, false, 1},
	    {"own window, a present-owner survives", false, false, bound_to::own_window, true, false, 0, true, true, false,
	     1},
	    {"application window, nobody survives", false, false, bound_to::app_window, false, false, 0, true, false, false,
	     1},
	    {"application window, a present-owner survives", true, false, bound_to::app_window, true, false, 1, true, true,
	     false, 1},
	    {"service window, a present-owner survives", false, false, bound_to::service_window, true, false, 0, false,
	     false, false, 0},
	    // Decided before the bind for both: the panel to 2D and the released
	    // processor's vote dropped with it, the bind landing afterwards.
	    {"own window, a present-owner arrives while the client leaves", false, false, bound_to::own_window, false, true,
	     0, true, false, true, 2},
	};
	// One service for the rows (each costs a device, windows and threads):
	// each row seats two clients of its own on it.
	std::unique_ptr<service> shared;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		log_capture logs;
		service &s = row_service(shared, 2);
		ASSERT_TRUE(s.ready);
		test_window app;
		ASSERT_NE(app.hwnd, nullptr);
		d3d11_service_compositor *leaving = s.clients[0]->c();
		d3d11_service_compositor *survivor = s.clients[1]->c();
		// Its own window is the one the service made for it.
		const HWND own = static_cast<HWND>(leaving->render.hwnd);
		ASSERT_NE(own, nullptr);
		ASSERT_NE(own, s.mc()->hwnd);
		leaving->app_hwnd = app.hwnd;
		leaving->wish_published = r.wish_published;
		survivor->weave_hwnd = r.owner_survives ? GetDesktopWindow() : nullptr;
		midway_binder binder;
		if (r.owner_arrives) {
			leaving->weave_hwnd = GetDesktopWindow();
			s.sys->hw_3d = true;
			s.head.hmd.current_rendering_mode = 1;
			binder.sys = s.sys;
			binder.survivor = survivor;
			g_binder = &binder;
			svc_set_teardown_vote_hook(s.sys, bind_midway);
		}
		kvb_display_processor_d3d11 *panel = s.mc()->panel_dp;
		ASSERT_NE(panel, nullptr);
		if (r.panel == bound_to::own_window) {
			s.mc()->dp_hwnd = own;
		} else if (r.panel == bound_to::app_window) {
			s.mc()->dp_hwnd = app.hwnd;
		}
		const HWND bound = s.mc()->dp_hwnd;
		const uint32_t destroyed = fake_dp().destroyed;
		const size_t requests = fake_dp_mode_request_count();
		s.sys->device_lost = r.device_lost ? 1 : 0;

		s.clients[0]->close();
		s.sys->device_lost = 0;
		svc_set_teardown_vote_hook(s.sys, nullptr);
		g_binder = nullptr;
		binder.finish();
		if (r.owner_arrives) {
			EXPECT_EQ(binder.calls, 1u);
			EXPECT_FALSE(binder.landed_midway) << "the other client bound its weave window amid the lens vote";
			EXPECT_EQ(survivor->weave_hwnd, GetDesktopWindow()) << "the bind lands once the client is gone";
		}
		EXPECT_EQ(logs.count_containing("requesting hardware 2D"), r.failsafe_2d ? 1u : 0u);
		EXPECT_EQ(fake_dp_mode_request_count(), requests + r.lens_requests) << "lens votes through the panel processor";

		EXPECT_EQ(fake_dp().zone_clears, r.zone_clears);
		EXPECT_EQ(logs.count_containing("wish mask withdrawn from the panel DP (client teardown)"),
		          r.wish_published ? 1u : 0u);
		if (!r.released) {
			EXPECT_EQ(s.mc()->panel_dp, panel) << "a processor on another window stays";
			EXPECT_EQ(s.mc()->dp_hwnd, bound);
			EXPECT_EQ(fake_dp().destroyed, destroyed);
			continue;
		}
		EXPECT_EQ(s.mc()->panel_dp, nullptr) << "not left on the departing window";
		EXPECT_EQ(s.mc()->dp_hwnd, nullptr);
		EXPECT_EQ(fake_dp().destroyed, destroyed + 1);
		EXPECT_EQ(fake_dp_last_mode_request_3d(), r.vote_3d) << "the release's lens vote";
		EXPECT_EQ(logs.count_containing("released keeping"), r.vote_3d ? 1u : 0u);
		EXPECT_EQ(logs.count_containing("panel DP was bound to departing client 'app0'"), 1u);
	}
}

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

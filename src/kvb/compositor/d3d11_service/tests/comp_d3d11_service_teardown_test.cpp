// A client leaving the service, on Wine's device with the scripted display
// processor as the panel processor: its published wish mask is cleared on
// the processor that holds it, and a panel processor bound to one of its
// windows (its own or its application's) is released with a lens vote for
// 2D only when no weave present-owner survives. Each case runs in a fresh
// process: options are read once.
#include "comp_d3d11_service_slots_fixture.h"

#include "child_process.h"
#include "log_capture.h"

#include <gtest/gtest.h>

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
		uint32_t zone_clears;
		bool released;
		bool vote_3d; // the released processor's last lens request
	};
	const row rows[] = {
	    {"wish published, panel on the service window", true, false, bound_to::service_window, false, 1, false, false},
	    {"no wish", false, false, bound_to::service_window, false, 0, false, false},
	    {"wish published, device lost", true, true, bound_to::service_window, false, 0, false, false},
	    {"own window, nobody survives", false, false, bound_to::own_window, false, 0, true, false},
	    {"own window, a present-owner survives", false, false, bound_to::own_window, true, 0, true, true},
	    {"application window, nobody survives", false, false, bound_to::app_window, false, 0, true, false},
	    {"application window, a present-owner survives", true, false, bound_to::app_window, true, 1, true, true},
	    {"service window, a present-owner survives", false, false, bound_to::service_window, true, 0, false, false},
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

		EXPECT_EQ(fake_dp().zone_clears, r.zone_clears);
		EXPECT_EQ(logs.count_containing("wish mask withdrawn from the panel DP (client teardown)"),
		          r.wish_published ? 1u : 0u);
		if (!r.released) {
			EXPECT_EQ(s.mc()->panel_dp, panel) << "a processor on another window stays";
			EXPECT_EQ(s.mc()->dp_hwnd, bound);
			EXPECT_EQ(fake_dp().destroyed, destroyed);
			EXPECT_EQ(fake_dp_mode_request_count(), requests);
			continue;
		}
		EXPECT_EQ(s.mc()->panel_dp, nullptr) << "not left on the departing window";
		EXPECT_EQ(s.mc()->dp_hwnd, nullptr);
		EXPECT_EQ(fake_dp().destroyed, destroyed + 1);
		ASSERT_EQ(fake_dp_mode_request_count(), requests + 1) << "one lens vote at the release";
		EXPECT_EQ(fake_dp_last_mode_request_3d(), r.vote_3d);
		EXPECT_EQ(logs.count_containing("panel DP was bound to departing client 'app0'"), 1u);
	}
}

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

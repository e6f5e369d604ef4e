// Frames over the real pipe. On the default path: two clients of this test,
// each in a hosted window titled with its name; the newer one is woven, the
// other repainted flat, and when the focused one leaves the other is woven;
// an injected device removal ends the service with code 3 for a relaunch;
// a client that lies about its frames' ids has them refused and counted.
// On the legacy standalone path: the service program and this test as its
// client (shared memory, session, two swapchains
// fed through their host-memory rings, layer syncs naming the service's
// slots). The simulated display weaves the red left view and the blue right
// view in its anaglyph mode into the service's window; closing the window
// asks the session to exit once; the service's handles stay flat; an
// injected device removal refuses the next session.
#include "comp_d3d11_service_app_client.h"
#include "comp_d3d11_service_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace hvn_test;

namespace {

struct window_find
{
	DWORD pid;
	HWND hwnd;
};

// The service's visible top-level window.
HWND
service_window(DWORD pid)
{
	window_find f = {pid, NULL};
	EnumWindows(
	    [](HWND h, LPARAM p) -> BOOL {
		    auto *f = reinterpret_cast<window_find *>(p);
		    DWORD owner = 0;
		    GetWindowThreadProcessId(h, &owner);
		    if (owner == f->pid && IsWindowVisible(h)) {
			    f->hwnd = h;
			    return FALSE;
		    }
		    return TRUE;
	    },
	    reinterpret_cast<LPARAM>(&f));
	return f.hwnd;
}

// A pixel of the window's client area as the screen shows it (0x00RRGGBB).
uint32_t
screen_pixel(HWND hwnd, int x, int y)
{
	POINT p = {x, y};
	ClientToScreen(hwnd, &p);
	HDC screen = GetDC(NULL);
	const COLORREF c = GetPixel(screen, p.x, p.y);
	ReleaseDC(NULL, screen);
	return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

// A hosted window of the service, found by the title it carries (its
// client's name); null when it does not show within timeout_ms.
HWND
hosted_window(const wchar_t *title, DWORD timeout_ms)
{
	for (DWORD waited = 0;; waited += 50) {
		HWND h = FindWindowW(nullptr, title);
		if (h != nullptr || waited >= timeout_ms) {
			return h;
		}
		Sleep(50);
	}
}

bool
anaglyph(uint32_t px)
{
	return ((px >> 16) & 0xFF) >= 0xC0 && ((px >> 8) & 0xFF) <= 0x40 && (px & 0xFF) >= 0xC0;
}

bool
flat_red(uint32_t px)
{
	return ((px >> 16) & 0xFF) >= 0xC0 && ((px >> 8) & 0xFF) <= 0x40 && (px & 0xFF) <= 0x40;
}

// Brings the window to the top of the z-order without activating it (the
// foreground, and so the panel's owner, stays where it is) and samples its
// client area at (x_frac, 1/2) after frames have been presented into it.
uint32_t
sample_on_top(HWND hwnd, app_client &a, app_client &b, bool (*wanted)(uint32_t), float x_frac = 0.5f)
{
	ShowWindow(hwnd, SW_SHOWNOACTIVATE);
	SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
	// Both clients keep submitting while the window is read. A present that
	// runs slow parks its presenter for a second, which a loaded machine
	// hits now and then, so the pixel is read again until it shows what is
	// wanted or 10 s have passed.
	uint32_t px = 0;
	const ULONGLONG deadline = GetTickCount64() + 10000;
	do {
		for (int i = 0; i < 20; i++) {
			a.frame_once();
			b.frame_once();
			Sleep(20);
		}
		RECT rc = {};
		GetClientRect(hwnd, &rc);
		px = screen_pixel(hwnd, static_cast<int>(static_cast<float>(rc.right - rc.left) * x_frac),
		                  (rc.bottom - rc.top) / 2);
	} while (!wanted(px) && GetTickCount64() < deadline);
	return px;
}

// The service on its default present path, logging at info level.
void
start_default_path(service_process &service)
{
	std::string why;
	ASSERT_TRUE(service.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
	                           {"HVN_LEGACY_STANDALONE", std::nullopt},
	                           {"HVN_HEALTH_MS", "0"},
	                           {"KVB_LOG", "info"}},
	                          30000, &why))
	    << why;
}

} // namespace

TEST(ServiceFrame, DefaultPathWeavesTheNewerClientAndRepaintsTheOtherFlat)
{
	service_process service;
	ASSERT_NO_FATAL_FAILURE(start_default_path(service));
	app_client first;
	ASSERT_EQ(first.connect_session("cube-first"), KVB_SUCCESS) << service.log_tail();
	ASSERT_EQ(first.create_views(), KVB_SUCCESS) << service.log_tail();
	for (int i = 0; i < 30; i++) {
		ASSERT_EQ(first.frame_once(), KVB_SUCCESS) << "frame " << i;
		Sleep(10);
	}
	{
		app_client second;
		ASSERT_EQ(second.connect_session("cube-second"), KVB_SUCCESS) << service.log_tail();
		ASSERT_EQ(second.create_views(), KVB_SUCCESS) << service.log_tail();
		for (int i = 0; i < 30; i++) {
			ASSERT_EQ(second.frame_once(), KVB_SUCCESS) << "frame " << i;
			ASSERT_EQ(first.frame_once(), KVB_SUCCESS) << "frame " << i;
			Sleep(10);
		}
		HWND w1 = hosted_window(L"cube-first", 5000);
		HWND w2 = hosted_window(L"cube-second", 5000);
		ASSERT_NE(w1, (HWND)NULL) << service.log_tail();
		ASSERT_NE(w2, (HWND)NULL) << service.log_tail();
		EXPECT_NE(count_of(service.log(), "[pipeline] default focus: slot 0 -> 1"), 0u) << service.log_tail();
		const uint32_t woven = sample_on_top(w2, first, second, anaglyph);
		EXPECT_TRUE(anaglyph(woven)) << "the newer client is woven: " << std::hex << woven << "\n" << service.log_tail();
		// A flat repaint is the left view at the window's top-left corner.
		const uint32_t flat = sample_on_top(w1, first, second, flat_red, 0.25f);
		EXPECT_TRUE(flat_red(flat)) << "the other shows its left view flat: " << std::hex << flat << "\n"
		                            << service.log_tail();
	}
	// The focused client leaves: the other one takes the panel and is woven.
	for (int i = 0; i < 30; i++) {
		ASSERT_EQ(first.frame_once(), KVB_SUCCESS) << "frame " << i;
		Sleep(10);
	}
	HWND w1 = hosted_window(L"cube-first", 5000);
	ASSERT_NE(w1, (HWND)NULL);
	const uint32_t after = sample_on_top(w1, first, first, anaglyph);
	EXPECT_TRUE(anaglyph(after)) << std::hex << after << "\n" << service.log_tail();
	EXPECT_NE(count_of(service.log(), "-> 0 (newest)"), 0u) << service.log_tail();
}

namespace {

// What a commit of a hostile client claims as its frame's id, next to the
// id the service handed out for that frame just before.
enum class claim
{
	handed,     // the id handed out: honest
	zero,       // never handed out
	negative,   // never handed out
	ahead,      // one above the id handed out
	largest,    // INT64_MAX
	last_taken, // the id of the last honest commit again
};

struct claim_case
{
	const char *name;
	std::vector<claim> claims;
	uint64_t committed, refused;
};

const claim_case kClaims[] = {
    {"honest", {claim::handed, claim::handed, claim::handed}, 3, 0},
    {"zero and negative", {claim::zero, claim::handed, claim::negative}, 1, 2},
    {"ahead of the service", {claim::ahead, claim::handed, claim::largest}, 1, 2},
    {"the same id again", {claim::handed, claim::last_taken, claim::handed}, 2, 1},
};

// A field "key=N" of the last "site=service_frames" line of the log.
bool
last_road_field(const std::string &log, const char *key, unsigned long long *out)
{
	const size_t line = log.rfind("site=service_frames ");
	if (line == std::string::npos) {
		return false;
	}
	const size_t end = log.find('\n', line);
	const std::string text = log.substr(line, end == std::string::npos ? std::string::npos : end - line);
	const size_t at = text.find(std::string(" ") + key + "=");
	return at != std::string::npos && sscanf(text.c_str() + at + strlen(key) + 2, "%llu", out) == 1;
}

} // namespace

TEST(ServiceFrame, CommittedFrameIdsAreCheckedAgainstTheIdsHandedOut)
{
	service_process service;
	ASSERT_NO_FATAL_FAILURE(start_default_path(service));
	for (const claim_case &c : kClaims) {
		SCOPED_TRACE(c.name);
		const size_t reports = count_of(service.log(), "site=service_frames ");
		{
			app_client a;
			ASSERT_EQ(a.connect_session(c.name), KVB_SUCCESS) << service.log_tail();
			ASSERT_EQ(a.create_views(), KVB_SUCCESS) << service.log_tail();
			int64_t taken = 0;
			for (claim k : c.claims) {
				const int64_t handed = a.predict();
				ASSERT_GT(handed, 0);
				int64_t id = handed;
				switch (k) {
				case claim::handed: taken = handed; break;
				case claim::zero: id = 0; break;
				case claim::negative: id = -handed; break;
				case claim::ahead: id = handed + 1; break;
				case claim::largest: id = INT64_MAX; break;
				case claim::last_taken: id = taken; break;
				}
				// A refused id refuses no frame: the commit goes through.
				ASSERT_EQ(a.frame_once(true, id), KVB_SUCCESS) << service.log_tail();
			}
		}
		// The client is gone: the service reports its frames.
		std::string log;
		const ULONGLONG deadline = GetTickCount64() + 10000;
		while ((log = service.log(), count_of(log, "site=service_frames ") == reports) && GetTickCount64() < deadline) {
			Sleep(50);
		}
		unsigned long long committed = 0, refused = 0;
		ASSERT_TRUE(last_road_field(log, "committed", &committed)) << service.log_tail();
		ASSERT_TRUE(last_road_field(log, "refused", &refused)) << service.log_tail();
		EXPECT_EQ(committed, c.committed) << service.log_tail();
		EXPECT_EQ(refused, c.refused) << service.log_tail();
	}
	EXPECT_TRUE(service.running()) << service.log_tail();
}

TEST(ServiceFrame, DefaultPathDeviceRemovalExitsForRelaunch)
{
	{
		service_process service;
		std::string why;
		ASSERT_TRUE(service.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
		                           {"HVN_LEGACY_STANDALONE", std::nullopt},
		                           {"HVN_TEST_FAKE_DEVICE_REMOVED", "1"},
		                           {"HVN_DEVICE_REMOVED_EXIT_MS", "200"},
		                           {"HVN_HEALTH_MS", "0"},
		                           {"KVB_LOG", "info"}},
		                          30000, &why))
		    << why;
		app_client app;
		ASSERT_EQ(app.connect_session("cube-lost"), KVB_SUCCESS) << service.log_tail();
		ASSERT_EQ(app.create_views(), KVB_SUCCESS);
		for (int i = 0; i < 100 && service.running(); i++) {
			app.frame_once();
			Sleep(20);
		}
		bool terminated = false;
		EXPECT_EQ(service.wait_exit(10000, &terminated), 3) << service.log_tail();
		EXPECT_FALSE(terminated);
		const std::string log = service.log();
		EXPECT_EQ(count_of(log, "injecting DXGI_ERROR_DEVICE_REMOVED on this present"), 1u) << service.log_tail();
		EXPECT_EQ(count_of(log, "[DEVICE_REMOVED] exiting for relaunch (HVN_DEVICE_REMOVED_EXIT_MS=200"), 1u)
		    << service.log_tail();
	}
	// Started again, the service takes sessions.
	service_process again;
	std::string why;
	ASSERT_TRUE(again.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
	                         {"HVN_LEGACY_STANDALONE", std::nullopt},
	                         {"HVN_HEALTH_MS", "0"},
	                         {"KVB_LOG", "info"}},
	                        30000, &why))
	    << why;
	app_client app;
	EXPECT_EQ(app.connect_session("cube-again"), KVB_SUCCESS) << again.log_tail();
}

TEST(ServiceFrame, TwoViewsWovenInTheServiceWindow)
{
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
	                           {"HVN_LEGACY_STANDALONE", "1"},
	                           {"HVN_HEALTH_MS", "0"},
	                           {"KVB_LOG", "info"}},
	                          30000, &why))
	    << why;
	{
		app_client app;
		ASSERT_EQ(app.connect_session(), KVB_SUCCESS) << service.log_tail();
		ASSERT_EQ(app.create_views(), KVB_SUCCESS) << service.log_tail();
		for (int i = 0; i < 30; i++) {
			ASSERT_EQ(app.frame_once(), KVB_SUCCESS) << "frame " << i;
		}
		HWND hwnd = service_window(service.pid());
		ASSERT_NE(hwnd, (HWND)NULL) << service.log_tail();
		RECT rc = {};
		GetClientRect(hwnd, &rc);
		// Anaglyph: red from the left view, green and blue from the right.
		const uint32_t px = screen_pixel(hwnd, (rc.right - rc.left) / 2, (rc.bottom - rc.top) / 2);
		EXPECT_GE((px >> 16) & 0xFF, 0xC0u) << std::hex << px;
		EXPECT_LE((px >> 8) & 0xFF, 0x40u) << std::hex << px;
		EXPECT_GE(px & 0xFF, 0xC0u) << std::hex << px;

		// The service's handles stay flat over 600 frames.
		DWORD before = 0, after = 0;
		GetProcessHandleCount(service.process(), &before);
		for (int i = 0; i < 600; i++) {
			ASSERT_EQ(app.frame_once(), KVB_SUCCESS) << "frame " << i;
		}
		GetProcessHandleCount(service.process(), &after);
		EXPECT_LE(after, before + 8) << "handles before " << before << ", after " << after;

		// Closing the window asks the session to exit, once.
		DWORD_PTR result = 0;
		SendMessageTimeoutW(hwnd, WM_CLOSE, 0, 0, SMTO_BLOCK, 5000, &result);
		for (int i = 0; i < 5; i++) {
			EXPECT_EQ(app.frame_once(), KVB_SUCCESS);
		}
		int exits = 0;
		for (int i = 0; i < 20; i++) {
			kvb_session_event e = {};
			if (ipc_call_session_poll_events(&app.conn, &e) != KVB_SUCCESS || e.type == 0) {
				break;
			}
			exits += e.type == KVB_SESSION_EVENT_EXIT_REQUEST;
		}
		EXPECT_EQ(exits, 1);
	}
	const std::string log = service.log();
	EXPECT_EQ(count_of(log, "Window closed - requesting session exit"), 1u) << service.log_tail();
}

TEST(ServiceFrame, DeviceRemovalRefusesTheNextSession)
{
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
	                           {"HVN_LEGACY_STANDALONE", "1"},
	                           {"HVN_TEST_FAKE_DEVICE_REMOVED", "1"},
	                           {"HVN_DEVICE_REMOVED_EXIT_MS", "0"},
	                           {"HVN_HEALTH_MS", "0"},
	                           {"KVB_LOG", "info"}},
	                          30000, &why))
	    << why;
	{
		app_client first;
		ASSERT_EQ(first.connect_session(), KVB_SUCCESS) << service.log_tail();
		ASSERT_EQ(first.create_views(), KVB_SUCCESS);
		EXPECT_EQ(first.frame_once(), KVB_SUCCESS);
		app_client second;
		EXPECT_EQ(second.connect_session(), KVB_ERROR_DEVICE_CREATION_FAILED) << service.log_tail();
	}
	EXPECT_EQ(count_of(service.log(), "injecting DXGI_ERROR_DEVICE_REMOVED on this present"), 1u)
	    << service.log_tail();
}

// The compositor-owned output window on a real window thread (Wine on
// Xvfb), driven with synthetic messages: keys to the keyboard-and-mouse
// devices, CTRL/ALT focus, ESC, F11, the event ring, the drag snap and the
// paint handshake, and a destroy that returns while the window thread hangs.
#include "comp_d3d11_window_internal.h"
#include "child_process.h"

#include "kvb_system.h"
#include "qwerty_fixture.h"
#include "qwerty_win32.h"
#include "u_hud.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qwerty_test;

namespace {

// Holds the virtual keys the fake platform reports as held. key() updates it before sending each
// message, and SetUp empties it.
std::set<int> g_down;

bool
fake_key_down(int vk)
{
	return g_down.count(vk) != 0;
}

bool
fake_cursor(int32_t *x, int32_t *y)
{
	*x = 100;
	*y = 100;
	return true;
}

void
fake_capture()
{}

void
fake_release()
{}

uint64_t
fake_extra()
{
	return 0;
}

// This is a positional initialiser, so its order follows qwerty_win32_platform's members. The
// cursor always reads (100, 100), capture and release do nothing, and the extra value is 0.
const qwerty_win32_platform fake_platform = {fake_key_down, fake_cursor, fake_capture, fake_release, fake_extra};

// Polls cond for at most 5 s.
bool
eventually(const std::function<bool()> &cond)
{
	// 1000 tries with 5 ms sleeps make 5 s. The check after the loop catches a condition that
	// became true during the last sleep.
	for (int i = 0; i < 1000; i++) {
		if (cond()) {
			return true;
		}
		Sleep(5);
	}
	return cond();
}

std::vector<comp_d3d11_window_event>
drain_events(comp_d3d11_window *w)
{
	std::vector<comp_d3d11_window_event> out;
	// This is the reading side of the window's event ring. It reads the head once, copies entries
	// from tail to head wrapping at COMP_D3D11_WINDOW_EVENT_RING, then publishes the tail with
	// release so the writer can reuse those slots. Events written after the head was read wait for
	// the next drain.
	uint32_t tail = __atomic_load_n(&w->event_tail, __ATOMIC_ACQUIRE);
	const uint32_t head = __atomic_load_n(&w->event_head, __ATOMIC_ACQUIRE);
	while (tail != head) {
		out.push_back(w->event_ring[tail]);
		tail = (tail + 1) % COMP_D3D11_WINDOW_EVENT_RING;
	}
	__atomic_store_n(&w->event_tail, tail, __ATOMIC_RELEASE);
	return out;
}

class window : public devices
{
protected:
	void
	SetUp() override
	{
		g_down.clear();
		// The fake platform is installed before the fixture's devices are set up, so key state
		// comes from g_down rather than the real keyboard.
		qwerty_win32_set_platform(&fake_platform);
		devices::SetUp();
		xsysd = {};
		xsysd.xdevs[0] = hmd_dev;
		xsysd.xdevs[1] = left_dev;
		xsysd.xdevs[2] = right_dev;
		xsysd.xdev_count = 3;
		// The test desktop's pointer away from where this window will be: a
		// window made or shown under the pointer is sent a move, which can be
		// handled late enough to reach a forwarding target mid-test.
		SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 1, GetSystemMetrics(SM_CYSCREEN) - 1);
		// The window is requested at 640 × 480 at (100, 50), so its windowed rectangle is 100, 50
		// to 740, 530, as the F11 tests expect.
		ASSERT_EQ(comp_d3d11_window_create(640, 480, 100, 50, &w), KVB_SUCCESS);
		ASSERT_NE(w, nullptr);
		hwnd = comp_d3d11_window_get_hwnd(w);
		ASSERT_NE(hwnd, nullptr);
		comp_d3d11_window_set_system_devices(w, &xsysd);
		// Events left over from creating and showing the window are discarded, so each test starts
		// with an empty ring.
		drain_events(w);
	}

	void
	TearDown() override
	{
		// destroy nulls the pointer it is given. The destroy wait is reset because
		// DestroyReturnsWhileTheWindowThreadHangs shortens it.
		comp_d3d11_window_destroy(&w);
		EXPECT_EQ(w, nullptr);
		devices::TearDown();
		qwerty_win32_set_platform(nullptr);
		comp_d3d11_window_set_destroy_wait_ms(0);
	}

	// Handled on the window thread before this returns (at most 5 s).
	LRESULT
	send(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0)
	{
		// SendMessageTimeoutW blocks until the window thread has handled the message, so checks
		// right after send() see its effects. A timeout fails the test and returns 0.
		DWORD_PTR result = 0;
		EXPECT_NE(SendMessageTimeoutW(hwnd, msg, wparam, lparam, SMTO_NORMAL, 5000, &result), 0)
		    << "the window thread did not answer message 0x" << std::hex << msg;
		return (LRESULT)result;
	}

	void
	key(int vk, bool down)
	{
		if (down) {
			g_down.insert(vk);
		} else {
			g_down.erase(vk);
		}
		// g_down changes before the message goes out, so fake_key_down already reports the key
		// while the window thread handles it. ALT goes out as a system key message.
		const bool sys = vk == VK_MENU;
		send(down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP), (WPARAM)vk);
	}

	RECT
	window_rect() const
	{
		RECT r{};
		GetWindowRect(hwnd, &r);
		return r;
	}

	kvb_system_devices xsysd{};
	comp_d3d11_window *w = nullptr;
	HWND hwnd = nullptr;
};

TEST_F(window, CreatedOnItsOwnThreadWithItsNames)
{
	// The window belongs to another thread, which is why the fixture sends messages rather than
	// dispatching them here.
	EXPECT_NE(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());
	wchar_t cls[64] = {};
	GetClassNameW(hwnd, cls, 64);
	EXPECT_STREQ(cls, L"HalvornD3D11");
	wchar_t title[64] = {};
	GetWindowTextW(hwnd, title, 64);
	EXPECT_STREQ(title, L"Halvorn \u2014 D3D11 Native Compositor");
	EXPECT_EQ(GetPropW(hwnd, L"HalvornD3D11Window"), (HANDLE)w);
	EXPECT_TRUE(IsWindowVisible(hwnd));
	EXPECT_TRUE(comp_d3d11_window_is_valid(w));
	EXPECT_FALSE(comp_d3d11_window_is_in_size_move(w));
}

TEST_F(window, NullWindowAnswers)
{
	EXPECT_EQ(comp_d3d11_window_get_hwnd(nullptr), nullptr);
	EXPECT_FALSE(comp_d3d11_window_is_valid(nullptr));
	EXPECT_FALSE(comp_d3d11_window_is_in_size_move(nullptr));
	// For a null window, each query answers false or null, and destroy accepts both a pointer to
	// null and a null pointer.
	EXPECT_FALSE(comp_d3d11_window_wait_for_paint(nullptr));
	comp_d3d11_window *none = nullptr;
	comp_d3d11_window_destroy(&none);
	comp_d3d11_window_destroy(nullptr);
}

TEST_F(window, ZeroSizeRequestsFullHdAndHiddenStartStaysHidden)
{
	comp_d3d11_window *other = nullptr;
	// A 0 × 0 request becomes 1920 × 1080. The true argument starts the window hidden, and after
	// destroy the handle no longer names a window.
	ASSERT_EQ(comp_d3d11_window_create_ex(0, 0, 0, 0, true, &other), KVB_SUCCESS);
	EXPECT_EQ(other->width, 1920u);
	EXPECT_EQ(other->height, 1080u);
	EXPECT_FALSE(IsWindowVisible(comp_d3d11_window_get_hwnd(other)));
	EXPECT_TRUE(comp_d3d11_window_is_valid(other));
	HWND other_hwnd = comp_d3d11_window_get_hwnd(other);
	comp_d3d11_window_destroy(&other);
	EXPECT_EQ(other, nullptr);
	EXPECT_FALSE(IsWindow(other_hwnd));
}

TEST_F(window, KeysDriveTheHead)
{
	struct
	{
		int vk;
		bool qwerty_device::*flag;
	} cases[] = {
	    {'W', &qwerty_device::forward},     {'S', &qwerty_device::backward},   {'A', &qwerty_device::left},
	    {'D', &qwerty_device::right},       {'E', &qwerty_device::up},         {'Q', &qwerty_device::down},
	    {VK_LEFT, &qwerty_device::look_left}, {VK_RIGHT, &qwerty_device::look_right},
	    {VK_UP, &qwerty_device::look_up},   {VK_DOWN, &qwerty_device::look_down},
	    {VK_SHIFT, &qwerty_device::sprint},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.vk);
		key(c.vk, true);
		// A pointer to member picks the qwerty_device flag for each key, so one loop checks press
		// and release of all eleven keys.
		EXPECT_TRUE(hmd()->*c.flag);
		key(c.vk, false);
		EXPECT_FALSE(hmd()->*c.flag);
	}
}

TEST_F(window, CtrlAndAltMoveTheFocusAndReleaseEverything)
{
	struct
	{
		const char *label;
		std::vector<int> modifiers;
		bool head, left, right;
	} cases[] = {
	    {"no modifier: the head", {}, true, false, false},
	    {"CTRL: the left controller", {VK_CONTROL}, false, true, false},
	    {"ALT: the right controller", {VK_MENU}, false, false, true},
	    {"CTRL+ALT: both controllers", {VK_CONTROL, VK_MENU}, false, true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// W is held before the modifiers. A focus change must release it, so W is pressed again to
		// see which device now takes it.
		key('W', true);
		ASSERT_TRUE(hmd()->forward);
		for (int m : c.modifiers) {
			key(m, true);
		}
		if (!c.modifiers.empty()) {
			EXPECT_FALSE(hmd()->forward) << "a focus change releases what was held";
			key('W', true);
		}
		EXPECT_EQ(hmd()->forward, c.head);
		EXPECT_EQ(left()->base.forward, c.left);
		EXPECT_EQ(right()->base.forward, c.right);
		// WM_KILLFOCUS arrives while keys are still in g_down. The modifiers and W are released
		// afterwards so g_down is empty for the next case.
		send(WM_KILLFOCUS);
		EXPECT_FALSE(hmd()->forward || left()->base.forward || right()->base.forward)
		    << "losing the focus releases every device";
		for (int m : c.modifiers) {
			key(m, false);
		}
		key('W', false);
	}
}

TEST_F(window, WithoutSystemDevicesKeysReachNoDevice)
{
	comp_d3d11_window_set_system_devices(w, nullptr);
	key('W', true);
	EXPECT_FALSE(hmd()->forward);
	key('W', false);
}

TEST_F(window, ABridgeClientOnThisWindowTakesTheDevicesAway)
{
	struct
	{
		const char *label;
		bool relay_active;
		bool property;
		bool drives;
	} cases[] = {
	    {"neither", false, false, true},
	    {"a bridge relay elsewhere", true, false, true},
	    {"the property alone", false, true, true},
	    {"a bridge relay with its client on this window", true, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Only the relay flag together with the property on this window stops the keys; either one
		// alone still drives the head. Both are cleared after the loop for later tests.
		qwerty_set_bridge_relay_active(c.relay_active);
		if (c.property) {
			SetPropW(hwnd, L"HVN_BridgeClientActive", (HANDLE)(intptr_t)1);
		} else {
			RemovePropW(hwnd, L"HVN_BridgeClientActive");
		}
		key('W', true);
		EXPECT_EQ(hmd()->forward, c.drives);
		key('W', false);
	}
	qwerty_set_bridge_relay_active(false);
	RemovePropW(hwnd, L"HVN_BridgeClientActive");
}

TEST_F(window, EscClosesWhileTheWindowStillExists)
{
	key(VK_ESCAPE, true);
	// ESC marks the window invalid on the window thread, so the test polls. The window still
	// exists, and ESC itself is the one event recorded.
	EXPECT_TRUE(eventually([&] { return !comp_d3d11_window_is_valid(w); }));
	EXPECT_TRUE(IsWindow(hwnd)) << "WM_CLOSE only signals; the compositor ends the session";
	const auto events = drain_events(w);
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].kind, (uint32_t)COMP_D3D11_WINDOW_EVENT_KEY);
	EXPECT_EQ(events[0].code, VK_ESCAPE);
}

TEST_F(window, EscInWorkspaceModeDoesNotClose)
{
	__atomic_store_n(&w->workspace_mode, 1, __ATOMIC_RELEASE);
	key(VK_ESCAPE, true);
	// A WM_CLOSE the key posted sits in the window thread's posted queue;
	// a sent message overtakes it, a posted one does not. So a key posted
	// now and seen in the event ring means the close had its turn.
	drain_events(w);
	// A posted key queues behind any WM_CLOSE the ESC posted, unlike a sent message. Seeing 'Q' in
	// the ring therefore proves the close was already handled.
	ASSERT_TRUE(PostMessageW(hwnd, WM_KEYUP, 'Q', 0));
	EXPECT_TRUE(eventually([&] {
		for (const auto &e : drain_events(w)) {
			if (e.kind == (uint32_t)COMP_D3D11_WINDOW_EVENT_KEY && e.code == 'Q') {
				return true;
			}
		}
		return false;
	})) << "the window thread did not reach the posted key";
	EXPECT_TRUE(comp_d3d11_window_is_valid(w));
}

TEST_F(window, StartsBorderlessOverTheMonitorAndF11Toggles)
{
	MONITORINFO mi{};
	mi.cbSize = sizeof(mi);
	ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &mi));
	auto same = [](RECT a, RECT b) {
		return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
	};
	struct
	{
		const char *label;
		bool fullscreen;
	} steps[] = {{"at creation", true}, {"F11", false}, {"F11 again", true}};
	// Step 0 checks the state at creation, and each later step sends one F11 down. Windowed means
	// the creation request: 100 + 640 = 740 and 50 + 480 = 530.
	for (size_t i = 0; i < KVB_ARRAY_SIZE(steps); i++) {
		SCOPED_TRACE(steps[i].label);
		if (i > 0) {
			send(WM_KEYDOWN, VK_F11);
		}
		const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
		EXPECT_EQ(__atomic_load_n(&w->fullscreen, __ATOMIC_ACQUIRE) != 0, steps[i].fullscreen);
		if (steps[i].fullscreen) {
			EXPECT_TRUE(same(window_rect(), mi.rcMonitor));
			EXPECT_EQ(style & WS_CAPTION, 0);
			EXPECT_EQ(style & WS_THICKFRAME, 0);
		} else {
			EXPECT_TRUE(same(window_rect(), RECT{100, 50, 740, 530})) << "the rectangle it had at creation";
			EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
		}
	}
	EXPECT_TRUE(drain_events(w).empty()) << "F11 down is the window's own key, not an event";
}

// KVB_COMPOSITOR_START_WINDOWED is read once per process.
TEST_F(window, StartWindowedKeepsTheRequestedRectangle)
{
	// The window must be created with the variable set before the process first reads it. When
	// in_fresh_process returns true, this run does nothing further.
	if (hvn_test::in_fresh_process({{"KVB_COMPOSITOR_START_WINDOWED", "1"}})) {
		return;
	}
	EXPECT_EQ(__atomic_load_n(&w->fullscreen, __ATOMIC_ACQUIRE), 0);
	const RECT r = window_rect();
	EXPECT_EQ(r.left, 100);
	EXPECT_EQ(r.top, 50);
	EXPECT_EQ(r.right, 740);
	EXPECT_EQ(r.bottom, 530);
	EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & WS_CAPTION, WS_CAPTION);
	// From windowed start, F11 goes fullscreen without a caption, and a second F11 restores the
	// requested 100 to 740 span.
	send(WM_KEYDOWN, VK_F11);
	EXPECT_EQ(__atomic_load_n(&w->fullscreen, __ATOMIC_ACQUIRE), 1);
	EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & WS_CAPTION, 0);
	send(WM_KEYDOWN, VK_F11);
	const RECT back = window_rect();
	EXPECT_EQ(back.left, 100);
	EXPECT_EQ(back.right, 740);
}

TEST_F(window, EventRingRecordsKeysButtonsAndCapturedMoves)
{
	struct
	{
		const char *label;
		UINT msg;
		WPARAM wparam;
		LPARAM lparam;
		bool capture; // pointer capture set by the service
		bool recorded;
		// These are positional over comp_d3d11_window_event: kind, then a field not compared, x,
		// y, code, pressed. Buttons use codes 1 left, 2 right, 3 middle. A captured move's code is
		// its button mask, MK_LBUTTON | MK_MBUTTON = 1 | 4.
		comp_d3d11_window_event expect; // tick and modifiers not compared
	} cases[] = {
	    {"key down", WM_KEYDOWN, 'K', 0, false, true, {COMP_D3D11_WINDOW_EVENT_KEY, 0, 0, 0, 'K', 1, 0, 0}},
	    {"key up", WM_KEYUP, 'K', 0, false, true, {COMP_D3D11_WINDOW_EVENT_KEY, 0, 0, 0, 'K', 0, 0, 0}},
	    {"system key down", WM_SYSKEYDOWN, 'K', 0, false, true, {COMP_D3D11_WINDOW_EVENT_KEY, 0, 0, 0, 'K', 1, 0, 0}},
	    {"characters are not events", WM_CHAR, 'k', 0, false, false, {}},
	    {"left button down", WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 20), false, true,
	     {COMP_D3D11_WINDOW_EVENT_BUTTON, 0, 10, 20, 1, 1, 0, 0}},
	    {"left button up", WM_LBUTTONUP, 0, MAKELPARAM(11, 21), false, true,
	     {COMP_D3D11_WINDOW_EVENT_BUTTON, 0, 11, 21, 1, 0, 0, 0}},
	    {"right button", WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(5, 6), false, true,
	     {COMP_D3D11_WINDOW_EVENT_BUTTON, 0, 5, 6, 2, 1, 0, 0}},
	    {"middle button", WM_MBUTTONUP, 0, MAKELPARAM(7, 8), false, true,
	     {COMP_D3D11_WINDOW_EVENT_BUTTON, 0, 7, 8, 3, 0, 0, 0}},
	    {"negative coordinates", WM_LBUTTONDOWN, 0, MAKELPARAM(-3, -4), false, true,
	     {COMP_D3D11_WINDOW_EVENT_BUTTON, 0, -3, -4, 1, 1, 0, 0}},
	    {"a move without pointer capture", WM_MOUSEMOVE, 0, MAKELPARAM(30, 40), false, false, {}},
	    {"a move under pointer capture", WM_MOUSEMOVE, MK_LBUTTON | MK_MBUTTON, MAKELPARAM(30, 40), true, true,
	     {COMP_D3D11_WINDOW_EVENT_MOVE, 0, 30, 40, 1 | 4, 0, 0, 0}},
	    {"a wheel without forwarding drives the devices only", WM_MOUSEWHEEL, (WPARAM)MAKELONG(0, 120),
	     MAKELPARAM(30, 40), false, false, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// The capture flag is set before each message because moves reach the ring only under
		// pointer capture.
		__atomic_store_n(&w->pointer_capture, c.capture ? 1 : 0, __ATOMIC_RELEASE);
		send(c.msg, c.wparam, c.lparam);
		auto events = drain_events(w);
		if (c.msg == WM_MOUSEMOVE) {
			// Wine posts moves of the real pointer of its own (after a window
			// change, under load later than usual); under capture they are
			// recorded too. Only the sent move is this case's.
			std::erase_if(events, [&](const comp_d3d11_window_event &e) {
				// Coordinates are compared as signed shorts, as the window reads them, so the (-3,
				// -4) case survives the LPARAM packing.
				return e.kind == COMP_D3D11_WINDOW_EVENT_MOVE &&
				       (e.x != (int32_t)(short)LOWORD(c.lparam) || e.y != (int32_t)(short)HIWORD(c.lparam));
			});
		}
		if (!c.recorded) {
			EXPECT_TRUE(events.empty());
			continue;
		}
		ASSERT_EQ(events.size(), 1u);
		const auto &e = events[0];
		EXPECT_EQ(e.kind, c.expect.kind);
		EXPECT_EQ(e.x, c.expect.x);
		EXPECT_EQ(e.y, c.expect.y);
		EXPECT_EQ(e.code, c.expect.code);
		EXPECT_EQ(e.pressed, c.expect.pressed);
	}
	__atomic_store_n(&w->pointer_capture, 0, __ATOMIC_RELEASE);
}

TEST_F(window, AFullEventRingDropsNewEntries)
{
	// 40 key-ups go into a ring the assertion sizes at RING - 1 = 31 entries. Entries for i =
	// 0..30 are kept, so the newest is 'A' + 30 % 26 = 'E', and later ones are dropped.
	for (int i = 0; i < 40; i++) {
		send(WM_KEYUP, (WPARAM)('A' + (i % 26)));
	}
	const auto events = drain_events(w);
	ASSERT_EQ(events.size(), (size_t)COMP_D3D11_WINDOW_EVENT_RING - 1);
	EXPECT_EQ(events.front().code, 'A') << "the oldest entries are kept";
	EXPECT_EQ(events.back().code, 'A' + 30 % 26) << "the newest kept is the 31st";
}

// Snaps to a grid of 8 pixels, rounding down.
bool
snap_to_8(void *user, int32_t, int32_t, int32_t x, int32_t y, int32_t *out_x, int32_t *out_y)
{
	// Counts calls through user. x & ~7 clears the low three bits, so 103 becomes 96 and 57
	// becomes 56.
	++*(int *)user;
	*out_x = x & ~7;
	*out_y = y & ~7;
	return true;
}

TEST_F(window, DragSnapsThePositionAndKeepsTheFarEdges)
{
	int calls = 0;
	comp_d3d11_window_set_snap_callback(w, snap_to_8, &calls);
	struct
	{
		const char *label;
		bool in_size_move;
		UINT flags;
		WINDOWPOS expect; // x, y, cx, cy
		bool called;
	} cases[] = {
	    {"outside a drag nothing is snapped", false, 0, {nullptr, nullptr, 103, 57, 640, 480, 0}, false},
	    {"a move and resize keeps the right and bottom edges", true, 0, {nullptr, nullptr, 96, 56, 647, 481, 0},
	     true},
	    {"a pure move keeps the size", true, SWP_NOSIZE, {nullptr, nullptr, 96, 56, 640, 480, 0}, true},
	    {"no move, no snap", true, SWP_NOMOVE, {nullptr, nullptr, 103, 57, 640, 480, 0}, false},
	};
	// A move-and-resize keeps the far edges: right 103 + 640 = 743 with x 96 gives cx 647, and
	// bottom 57 + 480 = 537 with y 56 gives cy 481. SWP_NOMOVE skips the callback.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		send(c.in_size_move ? WM_ENTERSIZEMOVE : WM_EXITSIZEMOVE);
		EXPECT_EQ(comp_d3d11_window_is_in_size_move(w), c.in_size_move);
		EXPECT_EQ(GetPropW(hwnd, L"HVN_InSizeMove") != nullptr, c.in_size_move);
		calls = 0;
		WINDOWPOS pos{};
		pos.hwnd = hwnd;
		pos.x = 103;
		pos.y = 57;
		pos.cx = 640;
		pos.cy = 480;
		pos.flags = c.flags;
		EXPECT_EQ(send(WM_WINDOWPOSCHANGING, 0, (LPARAM)&pos), 0);
		EXPECT_EQ(pos.x, c.expect.x);
		EXPECT_EQ(pos.y, c.expect.y);
		EXPECT_EQ(pos.cx, c.expect.cx);
		EXPECT_EQ(pos.cy, c.expect.cy);
		EXPECT_EQ(calls != 0, c.called);
		if (c.called) {
			// A snapped position also gets SWP_NOCOPYBITS.
			EXPECT_NE(pos.flags & SWP_NOCOPYBITS, 0u);
		}
	}
	send(WM_EXITSIZEMOVE);
	comp_d3d11_window_set_snap_callback(w, nullptr, nullptr);
	send(WM_ENTERSIZEMOVE);
	// Inside a new size-move with the callback cleared, x 103 must pass through unchanged.
	WINDOWPOS pos{hwnd, nullptr, 103, 57, 640, 480, 0};
	send(WM_WINDOWPOSCHANGING, 0, (LPARAM)&pos);
	EXPECT_EQ(pos.x, 103) << "a cleared callback no longer snaps";
	send(WM_EXITSIZEMOVE);
}

TEST_F(window, PaintHandshakeOnlyDuringASizeMove)
{
	EXPECT_FALSE(comp_d3d11_window_wait_for_paint(w)) << "no wait outside a size-move";
	send(WM_ENTERSIZEMOVE);
	// The window asks for frames while it is dragged; the render thread
	// answers each with a present.
	for (int i = 0; i < 3; i++) {
		// During a size-move, each wait for paint is answered by a present signal from this
		// thread, three times over. After WM_EXITSIZEMOVE the wait returns false again.
		EXPECT_TRUE(comp_d3d11_window_wait_for_paint(w));
		comp_d3d11_window_signal_frame_presented(w);
	}
	send(WM_EXITSIZEMOVE);
	EXPECT_FALSE(comp_d3d11_window_wait_for_paint(w));
	EXPECT_EQ(GetPropW(hwnd, L"HVN_InSizeMove"), nullptr);
}

// Blocks the window thread inside the snap callback until released.
struct hang
{
	// These are manual-reset events that start unset. entered tells the test the window thread is
	// inside the callback; release frees it, with hanging_snap giving up after 20 s.
	HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	~hang()
	{
		CloseHandle(entered);
		CloseHandle(release);
	}
};

bool
hanging_snap(void *user, int32_t, int32_t, int32_t, int32_t, int32_t *, int32_t *)
{
	hang *h = (hang *)user;
	SetEvent(h->entered);
	WaitForSingleObject(h->release, 20000);
	return false;
}

TEST_F(window, DestroyReturnsWhileTheWindowThreadHangs)
{
	// A 200 ms destroy wait lets destroy give up on the stuck thread quickly. TearDown resets it.
	comp_d3d11_window_set_destroy_wait_ms(200);
	hang h;
	comp_d3d11_window_set_snap_callback(w, hanging_snap, &h);
	send(WM_ENTERSIZEMOVE);
	// SendMessageW blocks until the hung window thread answers, so a separate thread sends it. A
	// WINDOWPOSCHANGING during a size-move reaches the snap callback.
	std::thread sender([&] {
		WINDOWPOS pos{hwnd, nullptr, 1, 1, 640, 480, 0};
		SendMessageW(hwnd, WM_WINDOWPOSCHANGING, 0, (LPARAM)&pos);
	});
	ASSERT_EQ(WaitForSingleObject(h.entered, 5000), WAIT_OBJECT_0);

	comp_d3d11_window_destroy(&w);
	EXPECT_EQ(w, nullptr);
	EXPECT_TRUE(IsWindow(hwnd)) << "destroy returned while the window thread was still stuck";

	// The thread finishes on its own later and frees the record.
	SetEvent(h.release);
	sender.join();
	EXPECT_TRUE(eventually([&] { return !IsWindow(hwnd); }));
}

// Windows made and destroyed on several threads at once, as concurrent
// sessions make them: every one is created (the window class is the
// process's, never unregistered under another thread's creation), and they
// are all gone at the end.
TEST(WindowThreads, ConcurrentWindowsAreAllCreatedAndDestroyed)
{
	// This creates 6 × 8 = 48 windows. Each thread writes only its own seen vector, so no lock is
	// needed.
	constexpr int kThreads = 6;
	constexpr int kRounds = 8;
	std::atomic<int> created{0}, failed{0};
	std::vector<HWND> seen[kThreads];
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			for (int r = 0; r < kRounds; r++) {
				comp_d3d11_window *cw = nullptr;
				// Hidden windows: they must not take the desktop's focus.
				if (comp_d3d11_window_create_ex(320, 200, 40 * t, 30 * r, true, &cw) != KVB_SUCCESS ||
				    cw == nullptr) {
					failed++;
					continue;
				}
				created++;
				seen[t].push_back(comp_d3d11_window_get_hwnd(cw));
				comp_d3d11_window_destroy(&cw);
			}
		});
	}
	for (std::thread &t : threads) {
		t.join();
	}
	EXPECT_EQ(failed.load(), 0);
	EXPECT_EQ(created.load(), kThreads * kRounds);
	for (const std::vector<HWND> &hwnds : seen) {
		for (HWND h : hwnds) {
			EXPECT_FALSE(IsWindow(h));
		}
	}
	// The class outlives no window: a new one is still made afterwards.
	comp_d3d11_window *cw = nullptr;
	// A window made after all threads finish shows the class is still usable.
	ASSERT_EQ(comp_d3d11_window_create_ex(320, 200, 0, 0, true, &cw), KVB_SUCCESS);
	comp_d3d11_window_destroy(&cw);
}

TEST_F(window, TabTogglesTheHud)
{
	const bool before = u_hud_is_visible();
	// Only key-down toggles: the first down flips the HUD, its up keeps it, and the second press
	// restores the starting state.
	key(VK_TAB, true);
	EXPECT_NE(u_hud_is_visible(), before);
	key(VK_TAB, false);
	EXPECT_NE(u_hud_is_visible(), before) << "the key-up does not toggle";
	key(VK_TAB, true);
	key(VK_TAB, false);
	EXPECT_EQ(u_hud_is_visible(), before);
}

/*
 *
 * Forwarding to another window (state the service build sets).
 *
 */

LRESULT CALLBACK
target_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
	// Default handling is enough, because the forwarded messages are read straight from the
	// thread's queue with PeekMessageW.
	return DefWindowProcW(hwnd, msg, wparam, lparam);
}

struct posted
{
	UINT msg;
	WPARAM wparam;
	LPARAM lparam;
};

// What reached the target, for a failure's message.
std::string
describe(const std::vector<posted> &got)
{
	std::string out = "posted:";
	char one[64];
	for (const auto &p : got) {
		// lparam coordinates are printed as signed 16-bit values, so negative positions show as
		// negative.
		snprintf(one, sizeof(one), " 0x%x(%llx, %d,%d)", p.msg, (unsigned long long)p.wparam,
		         (int16_t)LOWORD(p.lparam), (int16_t)HIWORD(p.lparam));
		out += one;
	}
	return out;
}

class forwarding : public window
{
protected:
	void
	SetUp() override
	{
		window::SetUp();
		WNDCLASSEXW wc{};
		wc.cbSize = sizeof(wc);
		wc.style = CS_DBLCLKS;
		wc.lpfnWndProc = target_proc;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = L"HvnForwardTarget";
		// RegisterClassExW's result is ignored; after the first fixture the class already exists.
		RegisterClassExW(&wc); // once per process; later calls find it
		target = CreateWindowExW(0, L"HvnForwardTarget", L"target", WS_POPUP, 0, 0, 200, 200, nullptr, nullptr,
		                         GetModuleHandleW(nullptr), nullptr);
		ASSERT_NE(target, nullptr);
		// The forwarding rectangle (100, 100, 200 × 200) matches the 200 × 200 target, so target
		// coordinates are window coordinates minus 100: (150, 160) becomes (50, 60).
		set_rect(100, 100, 200, 200);
		__atomic_store_n(&w->forward_hwnd, target, __ATOMIC_RELEASE);
		// Messages from creating the target are discarded before the test starts.
		drain_target();
	}

	void
	TearDown() override
	{
		if (w != nullptr) {
			// forward_hwnd is cleared before the target is destroyed, so the window thread stops
			// posting to a handle that is about to go.
			__atomic_store_n(&w->forward_hwnd, (HWND) nullptr, __ATOMIC_RELEASE);
		}
		DestroyWindow(target);
		window::TearDown();
	}

	void
	set_rect(int32_t x, int32_t y, int32_t fw, int32_t fh)
	{
		__atomic_store_n(&w->fwd_x, x, __ATOMIC_RELEASE);
		__atomic_store_n(&w->fwd_y, y, __ATOMIC_RELEASE);
		__atomic_store_n(&w->fwd_w, fw, __ATOMIC_RELEASE);
		__atomic_store_n(&w->fwd_h, fh, __ATOMIC_RELEASE);
	}

	// What the window posted to the target so far (input messages only).
	std::vector<posted>
	drain_target()
	{
		std::vector<posted> out;
		MSG m;
		// The target was created on this thread, so its posted messages sit in this thread's
		// queue. Only key and mouse messages are kept.
		while (PeekMessageW(&m, target, 0, 0, PM_REMOVE)) {
			if ((m.message >= WM_KEYFIRST && m.message <= WM_KEYLAST) ||
			    (m.message >= WM_MOUSEFIRST && m.message <= WM_MOUSELAST)) {
				out.push_back({m.message, m.wParam, m.lParam});
			}
		}
		return out;
	}

	HWND target = nullptr;
};

TEST_F(forwarding, MouseInsideTheRectangleReachesTheTargetInItsCoordinates)
{
	struct step
	{
		UINT msg;
		WPARAM wparam;
		int x, y;
		bool forwarded;
		UINT as;
		int tx, ty;
	};
	struct
	{
		const char *label;
		std::vector<step> steps;
	} cases[] = {
	    {"a move inside", {{WM_MOUSEMOVE, 0, 150, 160, true, WM_MOUSEMOVE, 50, 60}}},
	    {"a move outside", {{WM_MOUSEMOVE, 0, 50, 50, false, 0, 0, 0}}},
	    {"a drag that began inside is followed outside until the release",
	     {{WM_LBUTTONDOWN, MK_LBUTTON, 150, 150, true, WM_LBUTTONDOWN, 50, 50},
	      {WM_MOUSEMOVE, MK_LBUTTON, 350, 320, true, WM_MOUSEMOVE, 250, 220},
	      {WM_LBUTTONUP, 0, 360, 330, true, WM_LBUTTONUP, 260, 230},
	      {WM_MOUSEMOVE, 0, 370, 340, false, 0, 0, 0}}},
	    {"a drag that began outside is forwarded only inside",
	     {{WM_RBUTTONDOWN, MK_RBUTTON, 20, 20, false, 0, 0, 0},
	      {WM_MOUSEMOVE, MK_RBUTTON, 30, 30, false, 0, 0, 0},
	      {WM_MOUSEMOVE, MK_RBUTTON, 120, 130, true, WM_MOUSEMOVE, 20, 30},
	      {WM_RBUTTONUP, 0, 20, 20, false, 0, 0, 0}}},
	    {"a second press on the same spot is a double click, a third starts over",
	     {{WM_LBUTTONDOWN, MK_LBUTTON, 280, 280, true, WM_LBUTTONDOWN, 180, 180},
	      {WM_LBUTTONUP, 0, 280, 280, true, WM_LBUTTONUP, 180, 180},
	      {WM_LBUTTONDOWN, MK_LBUTTON, 281, 280, true, WM_LBUTTONDBLCLK, 181, 180},
	      {WM_LBUTTONUP, 0, 281, 280, true, WM_LBUTTONUP, 181, 180},
	      {WM_LBUTTONDOWN, MK_LBUTTON, 281, 280, true, WM_LBUTTONDOWN, 181, 180},
	      {WM_LBUTTONUP, 0, 281, 280, true, WM_LBUTTONUP, 181, 180}}},
	    {"a press of another button is no double click",
	     {{WM_RBUTTONDOWN, MK_RBUTTON, 220, 220, true, WM_RBUTTONDOWN, 120, 120},
	      {WM_RBUTTONUP, 0, 220, 220, true, WM_RBUTTONUP, 120, 120},
	      {WM_MBUTTONDOWN, MK_MBUTTON, 220, 220, true, WM_MBUTTONDOWN, 120, 120},
	      {WM_MBUTTONUP, 0, 220, 220, true, WM_MBUTTONUP, 120, 120}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		for (const auto &s : c.steps) {
			// Each step is sent, then the target is drained. A drag that began inside keeps
			// forwarding outside: (350, 320) becomes (250, 220), until the release. A press one
			// pixel from the last one becomes WM_LBUTTONDBLCLK; the third press is plain again.
			send(s.msg, s.wparam, MAKELPARAM(s.x, s.y));
			const auto got = drain_target();
			if (!s.forwarded) {
				EXPECT_TRUE(got.empty()) << "message 0x" << std::hex << s.msg;
				continue;
			}
			ASSERT_EQ(got.size(), 1u) << describe(got) << " message 0x" << std::hex << s.msg;
			EXPECT_EQ(got[0].msg, s.as);
			EXPECT_EQ((int16_t)LOWORD(got[0].lparam), s.tx);
			EXPECT_EQ((int16_t)HIWORD(got[0].lparam), s.ty);
		}
		drain_events(w);
	}
}

TEST_F(forwarding, TheRectangleIsScaledToTheTargetAndAnEmptyOneForwardsAsIs)
{
	// The 100 × 50 rectangle maps onto 200 × 200, so x scales by 2 and y by 4: (150, 110) becomes
	// (50 × 2, 10 × 4) = (100, 40).
	set_rect(100, 100, 100, 50); // the 200 x 200 target is twice as wide, four times as high
	send(WM_MOUSEMOVE, 0, MAKELPARAM(150, 110));
	auto got = drain_target();
	ASSERT_EQ(got.size(), 1u) << describe(got);
	EXPECT_EQ(LOWORD(got[0].lparam), 100);
	EXPECT_EQ(HIWORD(got[0].lparam), 40);

	// An empty rectangle disables mapping, so (700, 600) reaches the target unchanged.
	set_rect(0, 0, 0, 0);
	send(WM_MOUSEMOVE, 0, MAKELPARAM(700, 600));
	got = drain_target();
	ASSERT_EQ(got.size(), 1u) << describe(got);
	EXPECT_EQ(got[0].lparam, MAKELPARAM(700, 600));
}

TEST_F(forwarding, WheelAndWorkspaceDrag)
{
	// The window covers the screen from (0, 0): screen and client coordinates agree.
	send(WM_MOUSEWHEEL, (WPARAM)MAKELONG(0, 240), MAKELPARAM(150, 150));
	auto got = drain_target();
	ASSERT_EQ(got.size(), 1u) << describe(got) << " a wheel inside goes to the target unchanged";
	EXPECT_EQ(got[0].lparam, MAKELPARAM(150, 150));
	EXPECT_TRUE(drain_events(w).empty());

	// A wheel delta of -120 outside the rectangle becomes a WHEEL event of value -1.0 (delta /
	// 120) at the client point.
	send(WM_MOUSEWHEEL, (WPARAM)MAKELONG(0, (WORD)(int16_t)-120), MAKELPARAM(20, 30));
	EXPECT_TRUE(drain_target().empty());
	auto events = drain_events(w);
	ASSERT_EQ(events.size(), 1u) << "a wheel outside is the service's";
	EXPECT_EQ(events[0].kind, (uint32_t)COMP_D3D11_WINDOW_EVENT_WHEEL);
	EXPECT_FLOAT_EQ(events[0].value, -1.0f);
	EXPECT_EQ(events[0].x, 20);
	EXPECT_EQ(events[0].y, 30);

	// A workspace drag sends everything to the ring instead of the target. The move is not
	// recorded because pointer capture is off, which leaves three events.
	__atomic_store_n(&w->workspace_drag, 1, __ATOMIC_RELEASE);
	send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(150, 150));
	send(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(160, 150));
	send(WM_KEYDOWN, 'K');
	send(WM_MOUSEWHEEL, (WPARAM)MAKELONG(0, 120), MAKELPARAM(150, 150));
	EXPECT_TRUE(drain_target().empty()) << "a workspace drag swallows the input";
	events = drain_events(w);
	ASSERT_EQ(events.size(), 3u); // the button, the key, the wheel
	EXPECT_EQ(events[2].kind, (uint32_t)COMP_D3D11_WINDOW_EVENT_WHEEL);
	__atomic_store_n(&w->workspace_drag, 0, __ATOMIC_RELEASE);
}

TEST_F(forwarding, KeysCarryTheirModifiersAndReservedKeysStay)
{
	struct
	{
		const char *label;
		UINT msg;
		WPARAM vk;
		bool forwarded;
	} cases[] = {
	    {"a key", WM_KEYDOWN, 'K', true},
	    {"its release", WM_KEYUP, 'K', true},
	    {"a character", WM_CHAR, 'k', true},
	    {"F11 belongs to the target now", WM_KEYDOWN, VK_F11, true},
	    {"TAB is reserved", WM_KEYDOWN, VK_TAB, false},
	    {"ESC is reserved and does not close", WM_KEYDOWN, VK_ESCAPE, false},
	    {"DELETE is reserved", WM_KEYDOWN, VK_DELETE, false},
	    {"[ is reserved", WM_KEYDOWN, VK_OEM_4, false},
	    {"] is reserved", WM_KEYDOWN, VK_OEM_6, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		send(c.msg, c.vk, 0x1);
		const auto got = drain_target();
		if (!c.forwarded) {
			EXPECT_TRUE(got.empty());
			continue;
		}
		ASSERT_EQ(got.size(), 1u) << describe(got);
		EXPECT_EQ(got[0].msg, c.msg);
		EXPECT_EQ(got[0].wparam, c.vk);
		// The forwarded lparam keeps the sent 0x1 and gains bit 28 as a marker. No modifier bits
		// are set, since g_down is empty.
		EXPECT_EQ((uint64_t)got[0].lparam, 0x1ull | (1ull << 28)) << "no modifier held, the marker bit set";
	}
	EXPECT_TRUE(comp_d3d11_window_is_valid(w));
	EXPECT_EQ(__atomic_load_n(&w->fullscreen, __ATOMIC_ACQUIRE), 1);

	// With capture on, keys go to the key ring instead.
	__atomic_store_n(&w->forward_capture, 1, __ATOMIC_RELEASE);
	// Under forward capture the key goes to the key ring with the same bit-28 marker and an x of
	// -1.
	send(WM_KEYDOWN, 'J', 0x2);
	EXPECT_TRUE(drain_target().empty());
	const uint32_t head = __atomic_load_n(&w->key_head, __ATOMIC_ACQUIRE);
	ASSERT_EQ(head, 1u);
	EXPECT_EQ(w->key_ring[0].message, (uint32_t)WM_KEYDOWN);
	EXPECT_EQ(w->key_ring[0].wparam, (uint64_t)'J');
	EXPECT_EQ(w->key_ring[0].lparam, 0x2ull | (1ull << 28));
	EXPECT_EQ(w->key_ring[0].x, -1);
}

TEST_F(forwarding, CtrlIsHeldBackUntilItsChordIsKnown)
{
	// One registered chord, S without modifiers, and CTRL deferral on.
	w->chords[0] = {'S', 0};
	__atomic_store_n(&w->chord_count, 1, __ATOMIC_RELEASE);
	__atomic_store_n(&w->defer_ctrl, 1, __ATOMIC_RELEASE);

	// CTRL then an ordinary key: CTRL is let through first.
	send(WM_KEYDOWN, VK_CONTROL);
	EXPECT_TRUE(drain_target().empty()) << "CTRL waits";
	// A non-chord key releases the held CTRL first, so the target sees CTRL then K in order.
	// CTRL's later release passes straight through.
	send(WM_KEYDOWN, 'K');
	auto got = drain_target();
	ASSERT_EQ(got.size(), 2u) << describe(got);
	EXPECT_EQ(got[0].wparam, (WPARAM)VK_CONTROL);
	EXPECT_EQ(got[1].wparam, (WPARAM)'K');
	send(WM_KEYUP, VK_CONTROL);
	got = drain_target();
	ASSERT_EQ(got.size(), 1u) << describe(got);
	EXPECT_EQ(got[0].msg, (UINT)WM_KEYUP);

	// CTRL then the chord's key: neither reaches the target, nor CTRL's release.
	send(WM_KEYDOWN, VK_CONTROL);
	send(WM_KEYDOWN, 'S');
	send(WM_KEYUP, VK_CONTROL);
	EXPECT_TRUE(drain_target().empty());

	// CTRL alone: let through when the deferral times out.
	send(WM_KEYDOWN, VK_CONTROL);
	EXPECT_TRUE(drain_target().empty());
	std::vector<posted> late;
	// CTRL on its own is posted only after the deferral expires. The test polls for up to 5 s and
	// collects everything that arrives.
	EXPECT_TRUE(eventually([&] {
		for (const auto &p : drain_target()) {
			late.push_back(p);
		}
		return !late.empty();
	}));
	ASSERT_EQ(late.size(), 1u);
	EXPECT_EQ(late[0].wparam, (WPARAM)VK_CONTROL);
}

} // namespace

// The service build's operations on the output window, on a real window
// thread (Wine on Xvfb) driven with scripted messages: the input ring and
// its wake-up, the injection ring, forwarding set through its setter, the
// reserved chords, the close latch, controller-driven moves, pointer
// capture, title, show and minimise, the guard of injected presses, and the
// replay of the click that focused a workspace slot.
#include "comp_d3d11_service_window_extras.h"
#include "comp_d3d11_service_internal.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Polls cond for at most 5 s.
bool
eventually(const std::function<bool()> &cond)
{
	// Up to 1000 polls 5 ms apart, about 5 s in all; the check after the loop still counts a
	// condition that became true during the last sleep.
	for (int i = 0; i < 1000; i++) {
		if (cond()) {
			return true;
		}
		Sleep(5);
	}
	return cond();
}

// The part of a message posted to the target that the tests compare; the window handle and time
// are dropped.
struct posted
{
	UINT msg;
	WPARAM wparam;
	LPARAM lparam;
};

// Each test gets a fresh output window in workspace mode and a hidden popup target created on the
// test thread, so everything the window thread posts to the target waits in this thread's queue
// until drain_target() reads it.
class extras : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		// Every test below depends on this window; a failure here ends SetUp before the target
		// exists, and TearDown still runs with the same null checks the null-window test
		// exercises.
		ASSERT_EQ(comp_d3d11_window_create(640, 480, 0, 0, &w), KVB_SUCCESS);
		hwnd = comp_d3d11_window_get_hwnd(w);
		ASSERT_NE(hwnd, nullptr);
		comp_d3d11_window_set_workspace_mode(w, true);
		WNDCLASSW wc = {};
		wc.lpfnWndProc = DefWindowProcW;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = L"HvnExtrasTarget";
		// The result is ignored: from the second SetUp on, registration fails because the class
		// already exists, and CreateWindowExW below reuses it.
		RegisterClassW(&wc); // once per process
		// No WS_VISIBLE, so the target stays hidden and receives only what the window thread posts
		// to it.
		target = CreateWindowExW(0, L"HvnExtrasTarget", L"target", WS_POPUP, 0, 0, 200, 200, nullptr, nullptr,
		                         GetModuleHandleW(nullptr), nullptr);
		ASSERT_NE(target, nullptr);
		// Discards any event recorded while the window appeared, so each test starts with an empty
		// input ring.
		drain();
	}

	void
	TearDown() override
	{
		// Forwarding is cleared before either window is destroyed, so the window thread holds no
		// target handle that outlives the target.
		comp_d3d11_window_set_input_forward(w, nullptr, 0, 0, 0, 0, false);
		comp_d3d11_window_destroy(&w);
		DestroyWindow(target);
	}

	// Handled on the window thread before this returns (at most 5 s).
	void
	send(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0)
	{
		// SendMessageTimeoutW returns 0 when the call fails or 5 s pass without an answer; the
		// handler's return value in result is not checked.
		DWORD_PTR result = 0;
		EXPECT_NE(SendMessageTimeoutW(hwnd, msg, wparam, lparam, SMTO_NORMAL, 5000, &result), 0)
		    << "the window thread did not answer message 0x" << std::hex << msg;
	}

	// What the window thread posted to the target so far. A key or button
	// sent with send() has been routed when send() returns, and the window
	// thread posts before it answers, so its forward is already here.
	std::vector<posted>
	drain_target()
	{
		std::vector<posted> out;
		MSG m;
		// Filtering on target removes only the target's messages; anything else on this thread's
		// queue stays. Messages outside the key and mouse ranges are removed but not reported.
		while (PeekMessageW(&m, target, 0, 0, PM_REMOVE)) {
			if ((m.message >= WM_KEYFIRST && m.message <= WM_KEYLAST) ||
			    (m.message >= WM_MOUSEFIRST && m.message <= WM_MOUSELAST)) {
				out.push_back({m.message, m.wParam, m.lParam});
			}
		}
		return out;
	}

	// The keyboard messages only. The output window covers the monitor, so
	// the X server moves the pointer over it whenever it likes (mapping,
	// focus, a busy machine delaying the first motion event); with an empty
	// forward rectangle every such WM_MOUSEMOVE reaches the target too, and
	// a key test must not count it.
	std::vector<posted>
	drain_target_keys()
	{
		std::vector<posted> out;
		// Filters the full drain, so the target's mouse messages are consumed as well as the keys.
		for (const auto &p : drain_target()) {
			if (p.msg >= WM_KEYFIRST && p.msg <= WM_KEYLAST) {
				out.push_back(p);
			}
		}
		return out;
	}

	std::vector<comp_d3d11_window_event>
	drain()
	{
		// A buffer the size of the whole ring, so one call empties it.
		comp_d3d11_window_event buf[COMP_D3D11_WINDOW_EVENT_RING];
		const uint32_t n = comp_d3d11_window_drain_workspace_events(w, buf, COMP_D3D11_WINDOW_EVENT_RING);
		return std::vector<comp_d3d11_window_event>(buf, buf + n);
	}

	comp_d3d11_window *w = nullptr;
	HWND hwnd = nullptr;
	HWND target = nullptr;
};

// Every setter is called with a null window and must return with no effect; the getters answer
// false, null or 0. The &ev and GetDesktopWindow() arguments only make the other parameters
// non-null.
TEST(extras_null, EveryOperationIgnoresANullWindow)
{
	comp_d3d11_window_event ev[2];
	comp_d3d11_window_key keys[2];
	const uint32_t k[] = {'A'};
	const uint32_t m[] = {0};
	comp_d3d11_window_set_workspace_mode(nullptr, true);
	comp_d3d11_window_set_qwerty_target(nullptr, true);
	comp_d3d11_window_set_display_processor(nullptr, &ev);
	comp_d3d11_window_set_wakeup_event(nullptr, nullptr);
	comp_d3d11_window_set_input_forward(nullptr, GetDesktopWindow(), 0, 0, 1, 1, false);
	comp_d3d11_window_set_in_size_move(nullptr, true);
	comp_d3d11_window_set_reserved_keys(nullptr, k, m, 1);
	comp_d3d11_window_post_pointer_capture(nullptr, true, 1);
	comp_d3d11_window_set_title(nullptr, "x");
	comp_d3d11_window_show(nullptr, true);
	comp_d3d11_window_minimize(nullptr);
	EXPECT_FALSE(comp_d3d11_window_take_close_request(nullptr));
	EXPECT_EQ(comp_d3d11_window_get_press_target(nullptr), nullptr);
	EXPECT_EQ(comp_d3d11_window_drain_workspace_events(nullptr, ev, 2), 0u);
	EXPECT_EQ(comp_d3d11_window_drain_inject_queue(nullptr, keys, 2), 0u);
}

// 40 presses against a ring that keeps 31 unread records: the first 31 (i = 0..30) survive and 9
// are dropped. Five come out in the short drain and 26 in the full one.
TEST_F(extras, TheInputRingHolds31RecordsOldestFirstAndWakesTheReader)
{
	// Auto-reset: the one wait below consumes the signal.
	HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	comp_d3d11_window_set_wakeup_event(w, wake);
	// The codes cycle through A..Z, so record i carries 'A' + i % 26; the kept records 26..30 wrap
	// back to A..E.
	for (int i = 0; i < 40; i++) {
		send(WM_KEYDOWN, 'A' + (i % 26));
	}
	EXPECT_EQ(WaitForSingleObject(wake, 5000), WAIT_OBJECT_0);

	comp_d3d11_window_event part[5];
	ASSERT_EQ(comp_d3d11_window_drain_workspace_events(w, part, 5), 5u) << "a short buffer takes the oldest";
	EXPECT_EQ(part[0].code, 'A');
	EXPECT_EQ(part[4].code, 'E');
	auto rest = drain();
	ASSERT_EQ(rest.size(), 26u) << "the 32nd unread record and later were dropped";
	for (size_t i = 0; i < rest.size(); i++) {
		EXPECT_EQ(rest[i].kind, (uint32_t)COMP_D3D11_WINDOW_EVENT_KEY);
		// Rest index i is overall record i + 5; for example rest[21] is record 26, code 'A'.
		EXPECT_EQ(rest[i].code, 'A' + (int32_t)((i + 5) % 26));
		EXPECT_EQ(rest[i].pressed, 1);
	}
	// The ring is empty after the drain, so this single key-up has room.
	send(WM_KEYUP, 'Z');
	rest = drain();
	ASSERT_EQ(rest.size(), 1u) << "draining made room again";
	EXPECT_EQ(rest[0].pressed, 0);
	// The event is unset before the handle is closed, so the window thread is not left with a
	// closed handle to signal.
	comp_d3d11_window_set_wakeup_event(w, nullptr);
	CloseHandle(wake);
}

// Each row binds or unbinds a processor, sends WM_CLOSE, then reads the latch twice: the first
// read shows whether it was raised, the second that reading lowered it.
TEST_F(extras, TheCloseLatchIsRaisedOnlyWithABoundProcessorAndReadOnce)
{
	int dp = 0;
	struct
	{
		const char *label;
		void *dp;
		bool first;
	} cases[] = {
	    {"no processor bound", nullptr, false},
	    {"a processor bound", &dp, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Any non-null pointer counts as a bound processor here; the address of an int is enough.
		comp_d3d11_window_set_display_processor(w, c.dp);
		send(WM_CLOSE);
		EXPECT_EQ(comp_d3d11_window_take_close_request(w), c.first);
		EXPECT_FALSE(comp_d3d11_window_take_close_request(w)) << "reading clears it";
	}
	comp_d3d11_window_set_display_processor(w, nullptr);
}

// The rectangle is origin plus size: the press at (150, 160) inside {100, 100, 200, 200} reaches
// the target at (150 - 100, 160 - 100) = (50, 60).
TEST_F(extras, ForwardingSetThroughTheSetterReachesTheTargetOrTheInjectionRing)
{
	comp_d3d11_window_set_input_forward(w, target, 100, 100, 200, 200, false);
	send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(150, 160));
	auto got = drain_target();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].msg, (UINT)WM_LBUTTONDOWN);
	EXPECT_EQ(got[0].lparam, MAKELPARAM(50, 60));
	EXPECT_EQ(comp_d3d11_window_get_press_target(w), target);
	// got[0] is this release; got[1] is the key that follows.
	send(WM_LBUTTONUP, 0, MAKELPARAM(150, 160));
	send(WM_KEYDOWN, 'K', 0x1);
	got = drain_target();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[1].msg, (UINT)WM_KEYDOWN);

	// The last argument switches to the captured case: keys go to the injection ring instead of
	// being posted, and the button press is neither posted nor queued, which leaves exactly one
	// record.
	comp_d3d11_window_set_input_forward(w, target, 100, 100, 200, 200, true);
	send(WM_KEYDOWN, 'J', 0x2);
	send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(150, 160));
	EXPECT_TRUE(drain_target().empty()) << "nothing is posted to a captured window";
	comp_d3d11_window_key keys[4];
	ASSERT_EQ(comp_d3d11_window_drain_inject_queue(w, keys, 4), 1u);
	EXPECT_EQ(keys[0].wparam, (uint64_t)'J');
	// A key record carries no pointer position, marked as -1 in both coordinates.
	EXPECT_EQ(keys[0].x, -1);
	EXPECT_EQ(keys[0].y, -1);
	// Draining empties the injection ring.
	EXPECT_EQ(comp_d3d11_window_drain_inject_queue(w, keys, 4), 0u);

	comp_d3d11_window_set_input_forward(w, nullptr, 0, 0, 0, 0, false);
	send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(150, 160));
	send(WM_KEYDOWN, 'K');
	EXPECT_TRUE(drain_target().empty());
	EXPECT_EQ(comp_d3d11_window_get_press_target(w), nullptr) << "a recorded press clears the last target";
}

// An empty forward rectangle forwards every unreserved key to the target. Forty chords are offered
// but only the first 32 are kept; a count of 0 afterwards restores the built-in reserved keys,
// shown by chord_count -1.
TEST_F(extras, ReservedChordsAreKeptUpTo32AndResetToTheBuiltInKeys)
{
	comp_d3d11_window_set_input_forward(w, target, 0, 0, 0, 0, false);
	std::vector<uint32_t> keys, mods;
	for (uint32_t i = 0; i < 40; i++) {
		keys.push_back(0x70 + i); // F1 and on
		mods.push_back(0);
	}
	struct
	{
		const char *label;
		WPARAM vk;
		bool forwarded;
	} registered[] = {
	    {"the first chord", 0x70, false},
	    {"the 32nd chord", 0x70 + 31, false},
	    {"the 33rd chord was not kept", 0x70 + 32, true},
	    {"TAB is not reserved by registered chords", VK_TAB, true},
	    {"a plain key", 'K', true},
	};
	comp_d3d11_window_set_reserved_keys(w, keys.data(), mods.data(), 40);
	// The window thread reads these fields, so the test reads them with acquire loads as well.
	EXPECT_EQ(__atomic_load_n(&w->chord_count, __ATOMIC_ACQUIRE), 32);
	EXPECT_EQ(__atomic_load_n(&w->defer_ctrl, __ATOMIC_ACQUIRE), 0) << "no chord with CTRL";
	for (const auto &c : registered) {
		SCOPED_TRACE(c.label);
		send(WM_KEYDOWN, c.vk);
		EXPECT_EQ(drain_target_keys().size(), c.forwarded ? 1u : 0u);
	}

	// The pointers are non-null but the count is 0, and that alone selects the built-in set.
	comp_d3d11_window_set_reserved_keys(w, keys.data(), mods.data(), 0);
	EXPECT_EQ(__atomic_load_n(&w->chord_count, __ATOMIC_ACQUIRE), -1);
	struct
	{
		const char *label;
		WPARAM vk;
		bool forwarded;
	} builtin[] = {
	    {"TAB without SHIFT", VK_TAB, false},
	    {"ESC", VK_ESCAPE, false},
	    {"F1 is free again", 0x70, true},
	};
	for (const auto &c : builtin) {
		SCOPED_TRACE(c.label);
		send(WM_KEYDOWN, c.vk);
		EXPECT_EQ(drain_target_keys().size(), c.forwarded ? 1u : 0u);
	}
	EXPECT_TRUE(comp_d3d11_window_is_valid(w)) << "ESC does not close the workspace window";
}

// The CTRL + O chord turns on CTRL buffering. CTRL then S then CTRL up completes the plain S chord
// while CTRL is held back, so all three are swallowed. CTRL alone is released to the target by a
// timer, and its key-up follows normally.
TEST_F(extras, ACtrlChordHoldsCtrlBackAndSwallowsTheCompletedChord)
{
	comp_d3d11_window_set_input_forward(w, target, 0, 0, 0, 0, false);
	// O with CTRL turns CTRL buffering on; S alone completes a chord while
	// CTRL is buffered (the modifier state is the desktop's, where CTRL is up).
	const uint32_t keys[] = {'O', 'S'};
	const uint32_t mods[] = {COMP_D3D11_WINDOW_MOD_CTRL, 0};
	comp_d3d11_window_set_reserved_keys(w, keys, mods, 2);
	EXPECT_EQ(__atomic_load_n(&w->defer_ctrl, __ATOMIC_ACQUIRE), 1);

	send(WM_KEYDOWN, VK_CONTROL);
	send(WM_KEYDOWN, 'S');
	send(WM_KEYUP, VK_CONTROL);
	EXPECT_TRUE(drain_target_keys().empty()) << "neither CTRL, the chord key nor CTRL's release";

	send(WM_KEYDOWN, VK_CONTROL);
	EXPECT_TRUE(drain_target_keys().empty()) << "CTRL waits";
	std::vector<posted> late;
	// The timer runs on the window thread, so the test polls until its CTRL down reaches the
	// target.
	EXPECT_TRUE(eventually([&] {
		for (const auto &p : drain_target_keys()) {
			late.push_back(p);
		}
		return !late.empty();
	})) << "CTRL alone is let through after the timer";
	send(WM_KEYUP, VK_CONTROL);
	for (const auto &p : drain_target_keys()) {
		late.push_back(p);
	}
	// Exactly the timer's CTRL down and the forwarded CTRL up.
	ASSERT_EQ(late.size(), 2u);
	EXPECT_EQ(late[0].msg, (UINT)WM_KEYDOWN);
	EXPECT_EQ(late[1].msg, (UINT)WM_KEYUP);
	EXPECT_EQ(late[1].wparam, (WPARAM)VK_CONTROL);
}

// A press inside the rectangle arms the drag latch. Starting a controller move sets the window
// property to 1 and posts the target a button-up that ends its drag; while the move lasts nothing
// is forwarded, and clearing it posts nothing and leaves the latch cleared.
TEST_F(extras, AControllerMoveEndsTheTargetsDragAndHoldsTheInput)
{
	comp_d3d11_window_set_input_forward(w, target, 100, 100, 200, 200, false);
	send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(150, 150));
	// Discards the forwarded press, so the next drain shows only what the move posted.
	drain_target();
	comp_d3d11_window_set_in_size_move(w, true);
	EXPECT_EQ(GetPropW(hwnd, L"HVN_InSizeMove"), (HANDLE)1);
	auto got = drain_target();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].msg, (UINT)WM_LBUTTONUP) << "the drag the target followed ends";

	send(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(400, 400));
	send(WM_LBUTTONUP, 0, MAKELPARAM(400, 400));
	send(WM_KEYDOWN, 'K');
	EXPECT_TRUE(drain_target().empty()) << "nothing is forwarded during the move";

	comp_d3d11_window_set_in_size_move(w, false);
	EXPECT_EQ(GetPropW(hwnd, L"HVN_InSizeMove"), nullptr);
	EXPECT_TRUE(drain_target().empty()) << "clearing posts nothing";
	// (400, 400) lies outside the rectangle, which runs to 300; a drag still armed by the latch
	// would have been forwarded anyway.
	send(WM_MOUSEMOVE, 0, MAKELPARAM(400, 400));
	EXPECT_TRUE(drain_target().empty()) << "the press-inside latch was cleared: no drag goes on";
}

TEST_F(extras, PointerCaptureIsTakenAndGivenBackOnTheWindowThread)
{
	// Capture belongs to the window thread's input state, so it is read from that thread through
	// GetGUIThreadInfo rather than from this one.
	const DWORD tid = GetWindowThreadProcessId(hwnd, nullptr);
	auto capture_holder = [&] {
		GUITHREADINFO info = {};
		info.cbSize = sizeof(info);
		return GetGUIThreadInfo(tid, &info) ? info.hwndCapture : (HWND) nullptr;
	};
	// The request is posted and applied later on the window thread, hence the polling.
	comp_d3d11_window_post_pointer_capture(w, true, 1);
	EXPECT_TRUE(eventually([&] { return capture_holder() == hwnd; }));
	EXPECT_EQ(__atomic_load_n(&w->capture_button, __ATOMIC_ACQUIRE), 1);
	comp_d3d11_window_post_pointer_capture(w, false, 0);
	EXPECT_TRUE(eventually([&] { return capture_holder() == nullptr; }));
}

TEST_F(extras, TitleShowAndMinimise)
{
	struct
	{
		const char *text;
		const char *expected;
	} titles[] = {{"Workspace", "Workspace"}, {"", "Workspace"}, {nullptr, "Workspace"}};
	for (const auto &t : titles) {
		comp_d3d11_window_set_title(w, t.text);
		char got[64] = {};
		GetWindowTextA(hwnd, got, sizeof(got));
		EXPECT_STREQ(got, t.expected) << (t.text != nullptr ? t.text : "(null)");
	}

	// Minimise and show take effect asynchronously, so each result is polled.
	comp_d3d11_window_minimize(w);
	EXPECT_TRUE(eventually([&] { return IsIconic(hwnd) != 0; }));
	comp_d3d11_window_show(w, true);
	EXPECT_TRUE(eventually([&] { return !IsIconic(hwnd) && IsWindowVisible(hwnd); }));
	comp_d3d11_window_show(w, false);
	EXPECT_TRUE(eventually([&] { return !IsWindowVisible(hwnd); }));
}

// The guard of the button events injected after a forwarded press or release.
std::vector<HWND> g_guarded;
// inject_guard holds a plain function with no context argument, so the recording guard keeps its
// state in globals; answering false shows that forwarding posts regardless.
bool g_guard_answer = false;

bool
recording_guard(HWND t)
{
	g_guarded.push_back(t);
	return g_guard_answer;
}

TEST_F(extras, PressesAndReleasesAreInjectedOnlyWhereTheGuardAllows)
{
	comp_d3d11_window_set_input_forward(w, target, 100, 100, 200, 200, false);
	// set_input_forward installs the service's guard; the test then swaps in the recording guard
	// directly with an atomic store.
	EXPECT_EQ(__atomic_load_n(&w->inject_guard, __ATOMIC_ACQUIRE), &comp_d3d11_service_window_inject_allowed)
	    << "forwarding installs the service's guard";
	__atomic_store_n(&w->inject_guard, &recording_guard, __ATOMIC_RELEASE);
	g_guarded.clear();
	// The move, press and release are all inside the rectangle, so all three are posted, but only
	// the press and the release consult the guard.
	send(WM_MOUSEMOVE, 0, MAKELPARAM(150, 150));
	send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(150, 150));
	send(WM_LBUTTONUP, 0, MAKELPARAM(150, 150));
	EXPECT_EQ(drain_target().size(), 3u) << "the posts themselves do not depend on the guard";
	ASSERT_EQ(g_guarded.size(), 2u) << "asked for the press and the release, not the move";
	EXPECT_EQ(g_guarded[0], target);
	EXPECT_EQ(g_guarded[1], target);
}

// The service guard is checked against a hidden target brought to the foreground and one of its
// children. The refusals hold whatever the foreground is; the two allowed rows need the desktop to
// have handed over the foreground, and the final expectation reports when it did not.
TEST_F(extras, TheServiceGuardAllowsOnlyATargetUnderTheForegroundRoot)
{
	HWND child = CreateWindowExW(0, L"HvnExtrasTarget", L"child", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, target,
	                             nullptr, GetModuleHandleW(nullptr), nullptr);
	ASSERT_NE(child, nullptr);
	ShowWindow(target, SW_SHOW);
	SetForegroundWindow(target);
	const bool target_is_foreground = eventually([&] { return GetForegroundWindow() == target; });
	struct
	{
		const char *label;
		HWND t;
		bool allowed;
	} cases[] = {
	    {"no target", nullptr, false},
	    {"a destroyed window", (HWND)(intptr_t)0x7ff0, false},
	    {"the workspace window, not in the foreground", hwnd, false},
	    {"the foreground window", target, true},
	    {"a child of the foreground window", child, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Only rows expecting an allowed answer are skipped.
		if (c.allowed && !target_is_foreground) {
			continue; // the desktop did not hand over the foreground; the refusals still hold
		}
		EXPECT_EQ(comp_d3d11_service_window_inject_allowed(c.t), c.allowed);
	}
	EXPECT_TRUE(target_is_foreground) << "the desktop gave the test window the foreground";
	DestroyWindow(child);
}

// The click that focused a slot, handed on to the slot's window. The left
// button is really pressed (injected) and the cursor really placed; the
// workspace window stands in for the panel output.
TEST_F(extras, TheFocusClickIsReplayedAsMovePressAndRelease)
{
	// Slot 3 is the only slot set up, with the workspace window as output and the hidden target as
	// the slot's window.
	auto mc = std::make_unique<d3d11_multi_compositor>();
	mc->window = w;
	mc->hwnd = hwnd;
	d3d11_multi_client_slot &s = mc->slots[3];
	s.active = true;
	s.app_hwnd = target; // hidden: real input never reaches it
	// The client origin in screen coordinates; each case adds its client-pixel cursor position to
	// it for SetCursorPos.
	POINT origin = {0, 0};
	ClientToScreen(hwnd, &origin);

	// Injects a real left press or release and waits until the desktop's async key state agrees;
	// false when it never does.
	auto press = [](bool down) {
		INPUT in = {};
		in.type = INPUT_MOUSE;
		in.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
		SendInput(1, &in, sizeof(in));
		return eventually([&] { return ((GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0) == down; });
	};
	struct
	{
		const char *label;
		svc_rect_i rect;
		int cx, cy; // the cursor in the workspace window's client pixels
		bool button_down;
		bool already_pressed; // the press went to the window through forwarding
		bool replayed;
		// For the scaled row, the cursor's offset (50, 10) in a 100 x 50 slot maps onto the 200 x
		// 200 target as (50 * 200 / 100, 10 * 200 / 50) = (100, 40). Right and bottom edges are
		// exclusive: 100 + 200 = 300 is outside.
		int tx, ty;
	} cases[] = {
	    {"inside, same size", {100, 100, 200, 200}, 150, 170, true, false, true, 50, 70},
	    {"inside, scaled to the window's client size", {100, 100, 100, 50}, 150, 110, true, false, true, 100, 40},
	    {"the button is up", {100, 100, 200, 200}, 150, 170, false, false, false, 0, 0},
	    {"the cursor is outside the slot", {100, 100, 200, 200}, 50, 50, true, false, false, 0, 0},
	    {"the right and bottom edges are outside", {100, 100, 200, 200}, 300, 300, true, false, false, 0, 0},
	    {"a slot without area", {100, 100, 0, 0}, 100, 100, true, false, false, 0, 0},
	    {"the press already reached the window", {100, 100, 200, 200}, 150, 170, true, true, false, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		s.window_rect = c.rect;
		ASSERT_TRUE(SetCursorPos(origin.x + c.cx, origin.y + c.cy));
		ASSERT_TRUE(press(c.button_down)) << "the desktop took the button state";
		if (c.button_down) {
			// The real press reaches the workspace window as input, after
			// any sent message: wait until it has been recorded.
			bool recorded = false;
			EXPECT_TRUE(eventually([&] {
				for (const auto &e : drain()) {
					recorded = recorded || (e.kind == COMP_D3D11_WINDOW_EVENT_BUTTON && e.pressed == 1);
				}
				return recorded;
			}));
		}
		// Stands in for a press that forwarding already delivered; when this is set, the replay
		// must post nothing.
		__atomic_store_n(&w->last_down_target, c.already_pressed ? target : (HWND) nullptr, __ATOMIC_RELEASE);
		// Discards anything the real press or cursor move forwarded, so only the replay's messages
		// are counted.
		drain_target();
		svc_ws_replay_focus_click(mc.get(), 3);
		const auto got = drain_target();
		// Each case ends with the button up and the ring drained, so the next one starts clean.
		ASSERT_TRUE(press(false));
		drain();
		if (!c.replayed) {
			EXPECT_TRUE(got.empty());
			continue;
		}
		ASSERT_EQ(got.size(), 3u);
		const UINT order[] = {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP};
		for (size_t i = 0; i < 3; i++) {
			EXPECT_EQ(got[i].msg, order[i]);
			EXPECT_EQ((int16_t)LOWORD(got[i].lparam), c.tx);
			EXPECT_EQ((int16_t)HIWORD(got[i].lparam), c.ty);
		}
		// Only the press carries the button flag; the move and release share its coordinates.
		EXPECT_EQ(got[1].wparam, (WPARAM)MK_LBUTTON);
	}
	// Index 24 has no slot set up behind it, and the multi-compositor pointer is null; both calls
	// must return without posting.
	svc_ws_replay_focus_click(mc.get(), 24);
	svc_ws_replay_focus_click(nullptr, 3);
	EXPECT_TRUE(drain_target().empty()) << "no slot, no multi-compositor";
}

} // namespace

// The workspace policy's rules without a device: the automatic display
// mode, where a pending resize puts a window, and the desktop input built
// for a captured window.
#include "comp_d3d11_service_multi_rules.h"

#include <gtest/gtest.h>

namespace {

// Checks three workspace rules against tables, with each row's name labelling its failures. The
// rules are the display mode chosen as a captured window gains or loses focus, the box a pending
// resize gives an application or captured window, and the SendInput records built from queued
// window messages. The mode and box rules are pure calls. The input rule maps an array of messages
// through an svc_input_frame and writes at most max records, in order.
TEST(ServiceMultiRules, AutoModeFollowsTheCapturedFocus)
{
	// was and is are the captured-focus flags before and after the call, and count bounds the mode
	// indices, so a current mode of 7 or a remembered 5 past it never flips. last_after is what
	// the call remembers, whether it flips or not.
	struct row
	{
		const char *name;
		bool was, is;
		uint32_t count, current;
		bool current_3d;
		uint32_t last;
		bool flip;
		uint32_t target;
		uint32_t last_after;
	};
	// Entering with mode 2 shown in 3D flips to mode 0 and remembers 2, while leaving flips back
	// to whatever mode was remembered.
	const row rows[] = {
	    {"entering from 3D remembers the mode", false, true, 3, 2, true, 1, true, 0, 2},
	    {"entering from 2D keeps the remembered mode", false, true, 3, 0, false, 1, true, 0, 1},
	    {"leaving goes back to the remembered mode", true, false, 3, 0, false, 2, true, 2, 2},
	    {"no change: no flip", true, true, 3, 2, true, 1, false, 0, 1},
	    {"no change the other way", false, false, 3, 2, true, 1, false, 0, 1},
	    {"no head: no flip", false, true, 0, 0, false, 1, false, 0, 1},
	    {"a current mode past the head: no flip", false, true, 3, 7, true, 1, false, 0, 1},
	    {"a remembered mode past the head: no flip", true, false, 2, 0, false, 5, false, 5, 5},
	};
	for (const row &r : rows) {
		const svc_auto_mode m = svc_rule_auto_mode(r.was, r.is, r.count, r.current, r.current_3d, r.last);
		EXPECT_EQ(m.flip, r.flip) << r.name;
		// Rows that expect no flip carry a placeholder target, so target is compared only when a
		// flip is expected.
		if (r.flip) {
			EXPECT_EQ(m.target, r.target) << r.name;
		}
		EXPECT_EQ(m.last_3d_mode, r.last_after) << r.name;
	}
}

TEST(ServiceMultiRules, ResizeBoxes)
{
	struct app_row
	{
		const char *name;
		uint32_t pw, ph, rw, rh;
		svc_resize_box want;
	};
	// Centring halves by integer division: (801 - 400) / 2 = 200. A zero panel dimension reads the
	// panel as 3840 x 2160 on both axes, giving (3840 - 840) / 2 = 1500. A window wider than the
	// panel goes negative: (800 - 1000) / 2 = -100.
	const app_row apps[] = {
	    {"centred on the panel", 800, 600, 400, 300, {200, 150, 400, 300}},
	    {"odd remainder drops by integer division", 801, 601, 400, 300, {200, 150, 400, 300}},
	    {"unknown panel width reads 3840 x 2160", 0, 600, 840, 160, {1500, 1000, 840, 160}},
	    {"unknown panel height reads 3840 x 2160", 800, 0, 840, 160, {1500, 1000, 840, 160}},
	    {"larger than the panel goes negative", 800, 600, 1000, 700, {-100, -50, 1000, 700}},
	};
	for (const app_row &r : apps) {
		const svc_resize_box b = svc_rule_app_window_box(r.pw, r.ph, r.rw, r.rh);
		EXPECT_EQ(b.x, r.want.x) << r.name;
		EXPECT_EQ(b.y, r.want.y) << r.name;
		EXPECT_EQ(b.width, r.want.width) << r.name;
		EXPECT_EQ(b.height, r.want.height) << r.name;
	}
	struct capture_row
	{
		const char *name;
		float wm, hm;
		uint32_t dpi;
		int32_t w, h;
	};
	// 0.254 m is 10 in, so it is 960 px at 96 dpi and 1440 px at 144 dpi. Sizes below 200 x 150
	// are raised to it, and 0.2 m, which is 755.9 px, rounds to 756.
	const capture_row captures[] = {
	    {"metres at 96 dpi", 0.254f, 0.127f, 96, 960, 480},
	    {"unknown dpi reads 96", 0.254f, 0.127f, 0, 960, 480},
	    {"at 144 dpi", 0.254f, 0.127f, 144, 1440, 720},
	    {"held at 200 x 150", 0.01f, 0.01f, 96, 200, 150},
	    {"a zero size is held too", 0.0f, 0.0f, 96, 200, 150},
	    {"rounded to the nearest pixel", 0.2f, 0.2f, 96, 756, 756},
	};
	for (const capture_row &r : captures) {
		const svc_resize_box b = svc_rule_capture_window_box(r.wm, r.hm, r.dpi);
		EXPECT_EQ(b.width, r.w) << r.name;
		EXPECT_EQ(b.height, r.h) << r.name;
		EXPECT_EQ(b.x, 0) << r.name;
		EXPECT_EQ(b.y, 0) << r.name;
	}
}

TEST(ServiceMultiRules, ForwardedInputOfACapturedWindow)
{
	// The target's client origin at (100, 50) on a virtual screen of
	// 1286 x 772 starting at (0, 0): one pixel is 51 units across and 85
	// down (65535 / 1285, 65535 / 771).
	const svc_input_frame frame = {100, 50, 0, 0, 1286, 772};
	// Each positioned mouse event is expected to be an absolute move over the whole virtual
	// desktop.
	const DWORD moved = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
	struct row
	{
		const char *name;
		svc_queued_input in;
		bool sent;
		DWORD type;
		WORD vk, scan;
		DWORD flags;
		LONG dx, dy;
	};
	// A queued input is the message, wParam, lParam and a client point. Key rows take wScan from
	// lParam bits 16 to 23 and the extended flag from bit 24, and character rows put the code unit
	// in wScan. dx is the screen pixel times 51, so the first move gives (100 + 10) * 51. A
	// negative coordinate means there is no position: button ups are still sent without a move,
	// while moves and downs are dropped.
	const row rows[] = {
	    {"key down: key, scan code", {WM_KEYDOWN, 'Q', 0x00100001, -1, -1}, true, INPUT_KEYBOARD, 'Q', 0x10, 0, 0, 0},
	    {"system key down", {WM_SYSKEYDOWN, VK_F4, 0x203E0001, -1, -1}, true, INPUT_KEYBOARD, VK_F4, 0x3E, 0, 0, 0},
	    {"extended key", {WM_KEYDOWN, VK_RIGHT, 0x014D0001, -1, -1}, true, INPUT_KEYBOARD, VK_RIGHT, 0x4D,
	     KEYEVENTF_EXTENDEDKEY, 0, 0},
	    {"key up", {WM_KEYUP, 'Q', 0xC0100001, -1, -1}, true, INPUT_KEYBOARD, 'Q', 0x10, KEYEVENTF_KEYUP, 0, 0},
	    {"extended system key up", {WM_SYSKEYUP, VK_RMENU, 0xE1380001, -1, -1}, true, INPUT_KEYBOARD, VK_RMENU, 0x38,
	     KEYEVENTF_KEYUP | KEYEVENTF_EXTENDEDKEY, 0, 0},
	    {"character: Unicode, no key", {WM_CHAR, 0x00E9, 0x00120001, -1, -1}, true, INPUT_KEYBOARD, 0, 0x00E9,
	     KEYEVENTF_UNICODE, 0, 0},
	    {"system character", {WM_SYSCHAR, 'x', 0, -1, -1}, true, INPUT_KEYBOARD, 0, 'x', KEYEVENTF_UNICODE, 0, 0},
	    {"mouse move on the virtual desktop", {WM_MOUSEMOVE, 0, 0, 10, 20}, true, INPUT_MOUSE, 0, 0, moved, 110 * 51, 70 * 85},
	    {"left down moves and presses", {WM_LBUTTONDOWN, 0, 0, 0, 0}, true, INPUT_MOUSE, 0, 0,
	     moved | MOUSEEVENTF_LEFTDOWN, 100 * 51, 50 * 85},
	    {"right down", {WM_RBUTTONDOWN, 0, 0, 1, 1}, true, INPUT_MOUSE, 0, 0, moved | MOUSEEVENTF_RIGHTDOWN, 101 * 51,
	     51 * 85},
	    {"middle up with a position", {WM_MBUTTONUP, 0, 0, 2, 2}, true, INPUT_MOUSE, 0, 0, moved | MOUSEEVENTF_MIDDLEUP,
	     102 * 51, 52 * 85},
	    {"left up without a position: no move", {WM_LBUTTONUP, 0, 0, -1, -1}, true, INPUT_MOUSE, 0, 0,
	     MOUSEEVENTF_LEFTUP, 0, 0},
	    {"right up without a position", {WM_RBUTTONUP, 0, 0, -5, 3}, true, INPUT_MOUSE, 0, 0, MOUSEEVENTF_RIGHTUP, 0, 0},
	    {"mouse move without a position: dropped", {WM_MOUSEMOVE, 0, 0, -1, 4}, false, 0, 0, 0, 0, 0, 0},
	    {"button down without a position: dropped", {WM_LBUTTONDOWN, 0, 0, -1, -1}, false, 0, 0, 0, 0, 0, 0},
	    {"the wheel is not forwarded", {WM_MOUSEWHEEL, 0x00780000, 0, 5, 5}, false, 0, 0, 0, 0, 0, 0},
	    {"double click is not forwarded", {WM_LBUTTONDBLCLK, 0, 0, 5, 5}, false, 0, 0, 0, 0, 0, 0},
	    {"dead key is not forwarded", {WM_DEADCHAR, '^', 0, -1, -1}, false, 0, 0, 0, 0, 0, 0},
	};
	for (const row &r : rows) {
		// ASSERT_EQ ends the whole test at the first row whose record count differs.
		INPUT out[2] = {};
		const uint32_t n = svc_rule_forward_inputs(&r.in, 1, &frame, out, 2);
		ASSERT_EQ(n, r.sent ? 1u : 0u) << r.name;
		if (!r.sent) {
			continue;
		}
		EXPECT_EQ(out[0].type, r.type) << r.name;
		if (r.type == INPUT_KEYBOARD) {
			EXPECT_EQ(out[0].ki.wVk, r.vk) << r.name;
			EXPECT_EQ(out[0].ki.wScan, r.scan) << r.name;
			EXPECT_EQ(out[0].ki.dwFlags, r.flags) << r.name;
		} else {
			EXPECT_EQ(out[0].mi.dwFlags, r.flags) << r.name;
			EXPECT_EQ(out[0].mi.dx, r.dx) << r.name;
			EXPECT_EQ(out[0].mi.dy, r.dy) << r.name;
		}
	}

	// A batch keeps its order, skips what is not forwarded and stops at max.
	const svc_queued_input batch[] = {
	    {WM_KEYDOWN, 'A', 0x001E0001, -1, -1},
	    {WM_MOUSEWHEEL, 0, 0, 1, 1},
	    {WM_CHAR, 'a', 0x001E0001, -1, -1},
	    {WM_KEYUP, 'A', 0xC01E0001, -1, -1},
	};
	INPUT out[4] = {};
	// The wheel message is skipped, so four messages give three records, with out[1] the character
	// and out[2] the key up.
	ASSERT_EQ(svc_rule_forward_inputs(batch, 4, &frame, out, 4), 3u);
	EXPECT_EQ(out[0].ki.wVk, 'A');
	EXPECT_EQ(out[1].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_UNICODE));
	EXPECT_EQ(out[2].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_KEYUP));
	EXPECT_EQ(svc_rule_forward_inputs(batch, 4, &frame, out, 2), 2u) << "max bounds the output";

	// The virtual screen's origin is subtracted; a one-pixel-wide screen does
	// not divide by zero.
	const svc_input_frame left_monitor = {-200, 0, -1024, 0, 1286, 772};
	const svc_queued_input move = {WM_MOUSEMOVE, 0, 0, 0, 0};
	// A client x of -200 on a screen starting at -1024 is pixel 824 of that screen.
	ASSERT_EQ(svc_rule_forward_inputs(&move, 1, &left_monitor, out, 1), 1u);
	EXPECT_EQ(out[0].mi.dx, 824 * 51);
	const svc_input_frame tiny = {0, 0, 0, 0, 1, 1};
	ASSERT_EQ(svc_rule_forward_inputs(&move, 1, &tiny, out, 1), 1u);
	// A 1 x 1 screen leaves no span to scale by, yet it still yields a record, with dx 0.
	EXPECT_EQ(out[0].mi.dx, 0);
}

} // namespace

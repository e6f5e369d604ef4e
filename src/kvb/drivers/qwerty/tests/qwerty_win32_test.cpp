// The Win32 front end through synthetic window messages, with a scripted
// keyboard state and cursor.
#include "qwerty_fixture.h"
#include "qwerty_win32.h"

#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace qwerty_test;

namespace {

// Virtual keys the fake platform reports as held. key() updates this set before it sends each
// message, so a query made during a message sees the new state, as the real keyboard state would.
std::set<int> g_down;
// The cursor starts at (100, 100) in every test. Mouse deltas are measured from the last position
// the front end saw. For example, a first move to (150, 80) is +50 in x and -20 in y.
int32_t g_cursor_x = 100;
int32_t g_cursor_y = 100;
// These count the capture and release calls made by right-button look, so tests can check that
// exactly one of each happened.
int g_captures = 0;
int g_releases = 0;

bool
fake_key_down(int vk)
{
	// A key is down only while it is in g_down. Tests can insert a key here without sending any
	// message, to script the state that a later message reads.
	return g_down.count(vk) != 0;
}

bool
fake_cursor(int32_t *x, int32_t *y)
{
	*x = g_cursor_x;
	*y = g_cursor_y;
	// The cursor query never fails in these tests.
	return true;
}

void
fake_capture()
{
	g_captures++;
}

void
fake_release()
{
	g_releases++;
}

uint64_t
fake_extra()
{
	return 0;
}

// This is a positional aggregate, so the callbacks must appear in the order of the fields of
// qwerty_win32_platform.
const qwerty_win32_platform fake_platform = {fake_key_down, fake_cursor, fake_capture, fake_release, fake_extra};

class win32_input : public devices
{
protected:
	void
	SetUp() override
	{
		// The globals are reset before devices::SetUp runs. This matters because cases that call
		// TearDown and SetUp inside a single test must not inherit held keys, cursor moves or
		// counts.
		g_down.clear();
		g_cursor_x = g_cursor_y = 100;
		g_captures = g_releases = 0;
		qwerty_win32_set_platform(&fake_platform);
		devices::SetUp();
	}

	void
	TearDown() override
	{
		devices::TearDown();
		// The fake platform is removed only after the devices are gone, so device teardown still
		// runs against the fake.
		qwerty_win32_set_platform(nullptr);
	}

	bool
	send(uint32_t msg, uint64_t wparam = 0, int64_t lparam = 0)
	{
		// The value is preset to true, so a test that expects false proves that
		// qwerty_process_win32 itself cleared it.
		bool handled = true;
		qwerty_process_win32(list, 3, msg, wparam, lparam, &handled);
		return handled;
	}

	bool
	key(int vk, bool down)
	{
		if (down) {
			g_down.insert(vk);
		} else {
			g_down.erase(vk);
		}
		// Windows delivers ALT as WM_SYSKEYDOWN and WM_SYSKEYUP, so the helper sends those for
		// VK_MENU only.
		const bool sys = vk == VK_MENU;
		return send(down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP), (uint64_t)vk);
	}

	bool
	wheel(int delta)
	{
		// The delta goes in the high word of wparam. Casting through int16_t and then uint16_t
		// keeps a negative value to 16 bits. For example, -120 becomes 0xFF88, and wparam becomes
		// 0xFF880000 without sign bits above it.
		return send(WM_MOUSEWHEEL, (uint64_t)(uint16_t)(int16_t)delta << 16);
	}

	float
	convergence()
	{
		qwerty_view_state vs{};
		qwerty_get_view_state(list, 3, &vs);
		return vs.convergence;
	}
};

// The values are bit flags, so a case can expect several devices at once: LEFT | RIGHT is 6.
enum who
{
	HEAD = 1,
	LEFT = 2,
	RIGHT = 4
};

TEST_F(win32_input, KeysDriveTheFocusedDevices)
{
	struct
	{
		const char *label;
		std::vector<int> modifiers;
		int vk;
		int expect; // who gets the forward flag
		const char *focus; // the focus shown in the variable view
	} cases[] = {
	    {"plain W drives the head", {}, 'W', HEAD, "HMD"},
	    {"CTRL+W drives the left controller", {VK_CONTROL}, 'W', LEFT, "Left Controller"},
	    {"ALT+W drives the right controller", {VK_MENU}, 'W', RIGHT, "Right Controller"},
	    {"CTRL+ALT+W drives both controllers", {VK_CONTROL, VK_MENU}, 'W', LEFT | RIGHT, "Both Controllers"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// The fixture restarts per case, so the modifiers held by the previous case do not change
		// the focus of this one.
		TearDown();
		SetUp();
		for (int m : c.modifiers) {
			EXPECT_FALSE(key(m, true)) << "modifiers are not consumed";
		}
		EXPECT_TRUE(key(c.vk, true));
		EXPECT_EQ(hmd()->forward, (c.expect & HEAD) != 0);
		EXPECT_EQ(left()->base.forward, (c.expect & LEFT) != 0);
		EXPECT_EQ(right()->base.forward, (c.expect & RIGHT) != 0);
		EXPECT_STREQ(sys()->focused_label, c.focus);
		// The head counts as focused only when it alone is expected, never in combination with a
		// controller.
		EXPECT_EQ(sys()->hmd_focused, c.expect == HEAD);
		EXPECT_TRUE(key(c.vk, false));
		// Releasing the key must clear forward on all three devices, whichever of them had it.
		EXPECT_FALSE(hmd()->forward || left()->base.forward || right()->base.forward);
	}
}

TEST_F(win32_input, KeyTable)
{
	struct
	{
		const char *label;
		int vk;
		// This predicate is checked only while the key is held. The K, ESC and TAB cases return
		// true, so for them only the handled flag is tested.
		std::function<bool(win32_input *)> pressed; // state while the key is down
		bool handled;
	} cases[] = {
	    {"A", 'A', [](win32_input *t) { return t->hmd()->left; }, true},
	    {"D", 'D', [](win32_input *t) { return t->hmd()->right; }, true},
	    {"S", 'S', [](win32_input *t) { return t->hmd()->backward; }, true},
	    {"E", 'E', [](win32_input *t) { return t->hmd()->up; }, true},
	    {"Q", 'Q', [](win32_input *t) { return t->hmd()->down; }, true},
	    {"LEFT", VK_LEFT, [](win32_input *t) { return t->hmd()->look_left; }, true},
	    {"RIGHT", VK_RIGHT, [](win32_input *t) { return t->hmd()->look_right; }, true},
	    {"UP", VK_UP, [](win32_input *t) { return t->hmd()->look_up; }, true},
	    {"DOWN", VK_DOWN, [](win32_input *t) { return t->hmd()->look_down; }, true},
	    {"Z", 'Z', [](win32_input *t) { return t->hmd()->roll_left; }, true},
	    {"X", 'X', [](win32_input *t) { return t->hmd()->roll_right; }, true},
	    {"SHIFT", VK_SHIFT, [](win32_input *t) { return t->hmd()->sprint; }, true},
	    {"LSHIFT", VK_LSHIFT, [](win32_input *t) { return t->hmd()->sprint; }, true},
	    {"N: menu of the default (right) controller", 'N', [](win32_input *t) { return t->right()->menu; }, true},
	    {"B: system", 'B', [](win32_input *t) { return t->right()->system; }, true},
	    {"F: thumbstick and trackpad left", 'F',
	     [](win32_input *t) { return t->right()->thumbstick_left && t->right()->trackpad_left; }, true},
	    {"H: right", 'H', [](win32_input *t) { return t->right()->thumbstick_right && t->right()->trackpad_right; },
	     true},
	    {"T: up", 'T', [](win32_input *t) { return t->right()->thumbstick_up && t->right()->trackpad_up; }, true},
	    {"G: down", 'G', [](win32_input *t) { return t->right()->thumbstick_down && t->right()->trackpad_down; },
	     true},
	    {"ESC is consumed", VK_ESCAPE, [](win32_input *) { return true; }, true},
	    {"TAB is consumed", VK_TAB, [](win32_input *) { return true; }, true},
	    {"K is not ours", 'K', [](win32_input *) { return true; }, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(key(c.vk, true), c.handled);
		EXPECT_TRUE(c.pressed(this));
		key(c.vk, false);
	}
	EXPECT_FALSE(hmd()->left || hmd()->sprint || right()->menu || right()->thumbstick_left);
}

TEST_F(win32_input, HeadKeysActOnlyWithTheHeadFocused)
{
	key('V', true);
	key('V', false);
	bool force_2d = false;
	// With head focus, V is the display-mode toggle. The check reports the request once and sets
	// force_2d.
	EXPECT_TRUE(qwerty_check_display_mode_toggle(list, 3, &force_2d));
	EXPECT_TRUE(force_2d);

	key('3', true);
	uint32_t mode = 0;
	// The check reports the rendering-mode change asked for by '3' as index 2.
	EXPECT_TRUE(qwerty_check_rendering_mode_change(list, 3, &mode));
	EXPECT_EQ(mode, 2u);
	key('3', false);

	key('P', true);
	key('P', false);
	EXPECT_FALSE(qwerty_system_is_camera_mode(sys()));

	// With CTRL the left controller has the focus: V clicks its thumbstick.
	key(VK_CONTROL, true);
	key('V', true);
	EXPECT_TRUE(left()->thumbstick_click);
	EXPECT_FALSE(qwerty_check_display_mode_toggle(list, 3, &force_2d));
	key('P', true);
	EXPECT_FALSE(qwerty_system_is_camera_mode(sys()));
	key('V', false);
	EXPECT_FALSE(left()->thumbstick_click);
}

TEST_F(win32_input, SpeedKeysChangeTheFocusedDevice)
{
	key(VK_ADD, true);
	key(VK_ADD, true); // auto-repeat acts again
	EXPECT_NEAR(hmd()->movement_speed, 0.0233f * 1.5625f, 1e-6f);
	key(VK_SUBTRACT, true);
	EXPECT_NEAR(hmd()->movement_speed, 0.0233f * 1.25f, 1e-6f);
}

TEST_F(win32_input, FocusLossReleasesEverything)
{
	key('W', true);
	key(VK_CONTROL, true);
	key('D', true);
	// The button must also be down in the scripted state, so that later queries of VK_LBUTTON
	// agree with the messages.
	g_down.insert(VK_LBUTTON);
	send(WM_LBUTTONDOWN);
	send(WM_MBUTTONDOWN);
	send(WM_RBUTTONDOWN);
	EXPECT_TRUE(left()->trigger);
	EXPECT_TRUE(left()->squeeze);
	EXPECT_TRUE(left()->base.right);
	// A pending look delta is added so the test can show that focus loss also discards it
	// (yaw_delta returns to 0).
	qwerty_add_look_delta(hmd(), 1.0f, 1.0f);

	EXPECT_FALSE(send(WM_KILLFOCUS)) << "focus messages are not consumed";
	EXPECT_FALSE(left()->trigger);
	EXPECT_FALSE(left()->squeeze);
	EXPECT_FALSE(left()->base.right);
	EXPECT_FALSE(hmd()->forward);
	EXPECT_EQ(hmd()->yaw_delta, 0.0f);
	EXPECT_EQ(g_releases, 1); // the look capture
	EXPECT_FALSE(sys()->input.ctrl_held);
	EXPECT_FALSE(sys()->input.look_active);

	// CTRL is no longer held: W drives the head again.
	key('W', true);
	EXPECT_TRUE(hmd()->forward);
}

TEST_F(win32_input, InactiveActivationIsAFocusLoss)
{
	key('A', true);
	// WA_INACTIVE releases held keys just as WM_KILLFOCUS does. WA_ACTIVE does not: the A pressed
	// after the inactive message is still held afterwards.
	EXPECT_FALSE(send(WM_ACTIVATE, WA_INACTIVE));
	EXPECT_FALSE(hmd()->left);
	key('A', true);
	EXPECT_FALSE(send(WM_ACTIVATE, WA_ACTIVE));
	EXPECT_TRUE(hmd()->left);
}

TEST_F(win32_input, ModifierChangesReleaseHeldKeys)
{
	key('W', true);
	key(VK_CONTROL, true);
	// A change of modifiers releases keys that were held under the old focus.
	EXPECT_FALSE(hmd()->forward);
	key('W', true);
	EXPECT_TRUE(left()->base.forward);
	// A repeated CTRL down changes nothing and releases nothing.
	key(VK_CONTROL, true);
	EXPECT_TRUE(left()->base.forward);
	key(VK_CONTROL, false);
	// Releasing CTRL is a change of modifiers, so the left controller's forward is released as
	// well.
	EXPECT_FALSE(left()->base.forward);
}

TEST_F(win32_input, SetFocusTakesTheModifiersAsTheyAre)
{
	key('W', true);
	// ALT is made held without a key message. WM_SETFOCUS reads the modifiers through the
	// platform, sees the change, and releases W.
	g_down.insert(VK_MENU);
	send(WM_SETFOCUS);
	EXPECT_FALSE(hmd()->forward) << "the modifier state changed";
	key('W', true);
	EXPECT_TRUE(right()->base.forward);
}

TEST_F(win32_input, Wheel)
{
	struct
	{
		const char *label;
		int delta;
		float convergence_change;
	} cases[] = {
	    {"a delta under 120 does nothing", 60, 0.0f},
	    {"-119 does nothing", -119, 0.0f},
	    {"one notch up", 120, 0.05f},
	    {"several notches are one adjustment", -360, -0.05f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		const float before = convergence();
		EXPECT_TRUE(wheel(c.delta));
		EXPECT_NEAR(convergence() - before, c.convergence_change, 1e-5f);
	}

	// SHIFT: IPD and parallax.
	g_down.insert(VK_SHIFT);
	// With SHIFT held, the wheel changes the IPD and parallax instead of convergence. Only
	// ipd_factor is checked.
	wheel(-120);
	qwerty_view_state vs{};
	qwerty_get_view_state(list, 3, &vs);
	EXPECT_NEAR(vs.ipd_factor, 0.9090909f, 1e-5f);
	g_down.erase(VK_SHIFT);

	// Without head focus the wheel changes the speed.
	key(VK_MENU, true);
	// The ALT focus gives the wheel to the right controller's speed. The expected 0.01 × 1.5625
	// matches two steps of × 1.25 for 240 (two notches). This differs from convergence, where one
	// adjustment is made per event.
	wheel(240);
	EXPECT_NEAR(right()->base.movement_speed, 0.01f * 1.5625f, 1e-6f);
	key(VK_MENU, false);

	// Display mode: virtual height.
	key('P', true);
	qwerty_get_view_state(list, 3, &vs);
	const float vh = vs.virtual_height_m;
	wheel(120);
	qwerty_get_view_state(list, 3, &vs);
	EXPECT_NEAR(vs.virtual_height_m, vh * 1.05f, 1e-4f);
}

TEST_F(win32_input, MouseLookNeedsTheRightButton)
{
	g_cursor_x = 110;
	g_cursor_y = 95;
	// The move is consumed, but without the right button nothing is applied. The cursor position
	// (110, 95) is still recorded as the base for the next move.
	EXPECT_TRUE(send(WM_MOUSEMOVE));
	EXPECT_EQ(hmd()->yaw_delta, 0.0f);
	EXPECT_EQ(hmd()->move_delta_x, 0.0f);

	EXPECT_TRUE(send(WM_RBUTTONDOWN));
	EXPECT_EQ(g_captures, 1);
	g_cursor_x = 120;
	g_cursor_y = 90;
	send(WM_MOUSEMOVE);
	// x goes from 110 to 120, so yaw is 0.02 × (−10) × 0.1 = −0.02. y goes from 95 to 90, so pitch
	// is 0.02 × 5 × 0.1 = 0.01.
	EXPECT_NEAR(hmd()->yaw_delta, 0.02f * (110 - 120) * 0.1f, 1e-6f);
	EXPECT_NEAR(hmd()->pitch_delta, 0.02f * (95 - 90) * 0.1f, 1e-6f);
	EXPECT_TRUE(send(WM_RBUTTONUP));
	EXPECT_EQ(g_releases, 1);
}

TEST_F(win32_input, DragWithAModifierMovesTheController)
{
	key(VK_CONTROL, true);
	g_cursor_x = 150;
	g_cursor_y = 80;
	send(WM_MOUSEMOVE);
	// Moving from (100, 100) to (150, 80) gives 0.01 × 50 × 0.2 = 0.1 in x and 0.01 × 20 × 0.2 =
	// 0.04 in y. The y direction is inverted relative to the cursor.
	EXPECT_NEAR(left()->base.move_delta_x, 0.01f * 50 * 0.2f, 1e-6f);
	EXPECT_NEAR(left()->base.move_delta_y, 0.01f * 20 * 0.2f, 1e-6f);
}

TEST_F(win32_input, ButtonsDriveTheFocusedController)
{
	// Without a modifier, the mouse buttons act on the right controller.
	EXPECT_TRUE(send(WM_LBUTTONDOWN));
	EXPECT_TRUE(right()->trigger);
	EXPECT_TRUE(send(WM_LBUTTONUP));
	EXPECT_FALSE(right()->trigger);
	EXPECT_TRUE(send(WM_MBUTTONDOWN));
	EXPECT_TRUE(right()->squeeze);
	send(WM_MBUTTONUP);
	EXPECT_FALSE(right()->squeeze);

	// A button released outside the window shows up on the next move.
	g_down.insert(VK_LBUTTON);
	send(WM_MOUSEMOVE, MK_LBUTTON);
	EXPECT_TRUE(right()->trigger);
	g_down.erase(VK_LBUTTON);
	send(WM_MOUSEMOVE, 0);
	EXPECT_FALSE(right()->trigger);
}

TEST_F(win32_input, FollowAndReset)
{
	// C without a modifier: both stop following (both followed), then both
	// follow again.
	key('C', true);
	EXPECT_FALSE(left()->follow_hmd);
	EXPECT_FALSE(right()->follow_hmd);
	key('C', true);
	EXPECT_TRUE(left()->follow_hmd && right()->follow_hmd);
	// With ALT only the right controller toggles.
	key(VK_MENU, true);
	key('C', true);
	EXPECT_TRUE(left()->follow_hmd);
	EXPECT_FALSE(right()->follow_hmd);
	// R with ALT resets only the right controller (which follows again).
	key('R', true);
	EXPECT_TRUE(right()->follow_hmd);
}

TEST_F(win32_input, NothingWhileKeysAreOff)
{
	// While key processing is off, the key is neither consumed nor applied.
	qwerty_set_process_keys(list, 3, false);
	EXPECT_FALSE(key('W', true));
	EXPECT_FALSE(hmd()->forward);
	qwerty_set_process_keys(list, 3, true);
	EXPECT_TRUE(key('W', true));
	EXPECT_TRUE(hmd()->forward);
}

TEST_F(win32_input, NoQwertyDeviceNoAction)
{
	// A list with no qwerty device leaves the message unconsumed, and the preset true is cleared.
	kvb_device *others[1] = {nullptr};
	bool handled = true;
	qwerty_process_win32(others, 1, WM_KEYDOWN, 'W', 0, &handled);
	EXPECT_FALSE(handled);
}

} // namespace

// The SDL front end through synthetic SDL events, with a scripted relative
// mouse mode and modifier state.
#include "qwerty_fixture.h"
#include "qwerty_sdl.h"

#include <SDL.h>

#include <vector>

using namespace qwerty_test;

namespace {

// g_relative logs every relative-mouse-mode request in order. g_shift is the scripted Shift state.
std::vector<bool> g_relative;
bool g_shift = false;

// The first entry records the relative-mode request and the second reports Shift.
const qwerty_sdl_platform fake_platform = {[](bool on) { g_relative.push_back(on); }, [] { return g_shift; }};

class sdl_input : public devices
{
protected:
	void
	SetUp() override
	{
		// The scripted state is cleared and the fake platform is installed before the devices are
		// created. Table reruns of SetUp therefore reset it too.
		g_relative.clear();
		g_shift = false;
		qwerty_sdl_set_platform(&fake_platform);
		devices::SetUp();
	}
	void
	TearDown() override
	{
		// Teardown runs in reverse order: the devices go first, then the platform table is
		// cleared.
		devices::TearDown();
		qwerty_sdl_set_platform(nullptr);
	}

	void
	key(int scancode, bool down, int repeat = 0)
	{
		SDL_Event e{};
		e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
		e.key.keysym.scancode = (SDL_Scancode)scancode;
		e.key.repeat = (Uint8)repeat;
		qwerty_process_event(list, 3, &e);
	}

	float
	convergence()
	{
		qwerty_view_state vs{};
		qwerty_get_view_state(list, 3, &vs);
		return vs.convergence;
	}
};

// Modifiers choose the single target: LCTRL the left controller, LALT the right, and both together
// the left.
TEST_F(sdl_input, OneDeviceAtATime)
{
	struct
	{
		const char *label;
		std::vector<int> modifiers;
		bool head, left, right;
	} cases[] = {
	    {"W drives the head", {}, true, false, false},
	    {"LCTRL: the left controller", {224}, false, true, false},
	    {"LALT: the right controller", {226}, false, false, true},
	    {"LCTRL and LALT: the left controller alone", {224, 226}, false, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		TearDown();
		SetUp();
		for (int m : c.modifiers) {
			key(m, true);
		}
		key(26, true); // W
		EXPECT_EQ(hmd()->forward, c.head);
		EXPECT_EQ(left()->base.forward, c.left);
		EXPECT_EQ(right()->base.forward, c.right);
	}
}

// A modifier key event, even a repeat, releases keys held on the old target. After LCTRL is
// released, nothing moves until W is pressed again.
TEST_F(sdl_input, ModifierEventsReleaseHeldKeys)
{
	key(26, true);
	EXPECT_TRUE(hmd()->forward);
	key(224, true, 1); // a repeat counts too
	EXPECT_FALSE(hmd()->forward);
	key(224, false);
	EXPECT_FALSE(left()->base.forward);
}

// P toggles camera mode only on a non-repeat press, so the repeated press leaves the default
// camera mode. Movement keys such as A also act on repeats.
TEST_F(sdl_input, ToggleKeysIgnoreRepeats)
{
	key(19, true, 1); // P, repeated
	EXPECT_TRUE(qwerty_system_is_camera_mode(sys()));
	key(19, true, 0);
	EXPECT_FALSE(qwerty_system_is_camera_mode(sys()));
	key(4, true, 1); // A acts on repeats
	EXPECT_TRUE(hmd()->left);
}

// Motion looks only while the right button is in the motion state. xrel 10 gives a yaw delta of
// -0.02 and yrel -5 gives a pitch delta of 0.01, a factor of -0.002 per unit on each axis.
TEST_F(sdl_input, MouseLookAndButtons)
{
	SDL_Event e{};
	e.type = SDL_MOUSEMOTION;
	e.motion.xrel = 10;
	e.motion.yrel = -5;
	qwerty_process_event(list, 3, &e);
	EXPECT_EQ(hmd()->yaw_delta, 0.0f) << "look needs the right button";
	e.motion.state = SDL_BUTTON_RMASK;
	qwerty_process_event(list, 3, &e);
	EXPECT_NEAR(hmd()->yaw_delta, 0.02f * -1.0f, 1e-6f);
	EXPECT_NEAR(hmd()->pitch_delta, 0.02f * 0.5f, 1e-6f);
	SDL_Event b{};
	b.type = SDL_MOUSEBUTTONUP;
	b.button.button = SDL_BUTTON_RIGHT;
	qwerty_process_event(list, 3, &b);
	// The log holds exactly one enable, then the disable from the right-button release.
	EXPECT_EQ(g_relative, (std::vector<bool>{true, false}));

	b.type = SDL_MOUSEBUTTONDOWN;
	b.button.button = SDL_BUTTON_LEFT;
	qwerty_process_event(list, 3, &b);
	// The left button drives the trigger and the middle button the squeeze, on the right
	// controller by default.
	EXPECT_TRUE(right()->trigger) << "the default controller";
	b.button.button = SDL_BUTTON_MIDDLE;
	qwerty_process_event(list, 3, &b);
	EXPECT_TRUE(right()->squeeze);
}

// Three wheel notches raise convergence by 0.05. With Shift, -1 sets the ipd factor to 1/1.1 ≈
// 0.90909. With LALT, +2 scales the right controller's speed from 0.01 by 1.25² to 0.015625.
TEST_F(sdl_input, Wheel)
{
	SDL_Event w{};
	w.type = SDL_MOUSEWHEEL;
	w.wheel.y = 3;
	const float before = convergence();
	qwerty_process_event(list, 3, &w);
	EXPECT_NEAR(convergence() - before, 0.05f, 1e-5f);
	g_shift = true;
	w.wheel.y = -1;
	qwerty_process_event(list, 3, &w);
	qwerty_view_state vs{};
	qwerty_get_view_state(list, 3, &vs);
	EXPECT_NEAR(vs.ipd_factor, 0.9090909f, 1e-5f);
	key(226, true);
	w.wheel.y = 2;
	qwerty_process_event(list, 3, &w);
	EXPECT_NEAR(right()->base.movement_speed, 0.01f * 1.5625f, 1e-6f);
}

} // namespace

// The debug GUI hands the input of its window to the keyboard-and-mouse
// simulated devices when QWERTY_ENABLE is set: a W key that reaches the
// GUI's event loop walks the simulated head forward. The key is queued in
// SDL's own event queue, where the window's input lands, and the GUI thread
// is the one that takes it out. (ctest runs this with KVB_DEBUG_GUI=1 and
// QWERTY_ENABLE=1.)
#include "u_debug_gui.h"

#include "kvb_system.h"
#include "os_time.h"
#include "qwerty_device.h"

#include <SDL.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

namespace {

kvb_space_relation
head_pose(kvb_device *head)
{
	kvb_space_relation rel{};
	EXPECT_EQ(kvb_device_get_tracked_pose(head, KVB_INPUT_GENERIC_HEAD_POSE, os_monotonic_get_ns(), &rel),
	          KVB_SUCCESS);
	return rel;
}

void
push_key(SDL_Scancode scancode, bool down)
{
	SDL_Event e{};
	e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
	e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
	e.key.keysym.scancode = scancode;
	e.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
	ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

} // namespace

TEST(GuiQwerty, AForwardedKeyMovesTheSimulatedHead)
{
	ASSERT_NE(getenv("QWERTY_ENABLE"), nullptr) << "run with QWERTY_ENABLE=1";
	kvb_device *hmd = nullptr, *left = nullptr, *right = nullptr;
	ASSERT_EQ(qwerty_create_devices(U_LOGGING_WARN, &hmd, &left, &right), KVB_SUCCESS);
	ASSERT_NE(qwerty_device_cast(hmd), nullptr);
	kvb_system_devices xsysd{};
	xsysd.xdevs[0] = hmd;
	xsysd.xdevs[1] = left;
	xsysd.xdevs[2] = right;
	xsysd.xdev_count = 3;
	xsysd.static_roles.head = hmd;

	struct u_debug_gui_create_info info = {"Halvorn GUI Qwerty", U_DEBUG_GUI_OPEN_AUTO};
	struct u_debug_gui *gui = nullptr;
	ASSERT_EQ(u_debug_gui_create(&info, &gui), 0);
	ASSERT_NE(gui, nullptr) << "run with KVB_DEBUG_GUI=1";
	u_debug_gui_start(gui, nullptr, &xsysd);

	const float z0 = head_pose(hmd).pose.position.z;
	push_key(SDL_SCANCODE_W, true);
	// The GUI thread polls its events every frame; walking forward is -Z.
	bool moved = false;
	for (int i = 0; i < 500 && !moved; i++) {
		Sleep(20);
		moved = head_pose(hmd).pose.position.z < z0 - 0.001f;
	}
	push_key(SDL_SCANCODE_W, false);
	EXPECT_TRUE(moved) << "the W key never reached the simulated head";

	// Released: the head stops.
	bool stopped = false;
	for (int i = 0; i < 500 && !stopped; i++) {
		Sleep(20);
		stopped = !qwerty_device_cast(hmd)->forward;
	}
	EXPECT_TRUE(stopped) << "the key release never reached the simulated head";

	u_debug_gui_stop(&gui);
	kvb_device_destroy(&left);
	kvb_device_destroy(&right);
	kvb_device_destroy(&hmd);
}

// The key table of the keyboard-and-mouse front ends.
#include "qwerty_keys.h"

#include <stddef.h>

// Rows are searched front to back and the first match wins, so a later row repeating a code would
// never be found. -1 marks a code the key lacks: TAB and ESC have no scancode, so only the
// virtual-key lookup reaches them, and SHIFT is the only row with a second virtual key. In
// controller-flag rows arg2 names a second flag set along with the first, so F, H, T and G drive
// both the thumbstick and the trackpad direction. Rendering-mode rows carry the mode in arg.
static const struct qwerty_key keys[] = {
    {65, -1, 4, QWERTY_KEY_DEVICE_FLAG, QWERTY_LEFT, -1},           // A
    {68, -1, 7, QWERTY_KEY_DEVICE_FLAG, QWERTY_RIGHT, -1},          // D
    {87, -1, 26, QWERTY_KEY_DEVICE_FLAG, QWERTY_FORWARD, -1},       // W
    {83, -1, 22, QWERTY_KEY_DEVICE_FLAG, QWERTY_BACKWARD, -1},      // S
    {69, -1, 8, QWERTY_KEY_DEVICE_FLAG, QWERTY_UP, -1},             // E
    {81, -1, 20, QWERTY_KEY_DEVICE_FLAG, QWERTY_DOWN, -1},          // Q
    {37, -1, 80, QWERTY_KEY_DEVICE_FLAG, QWERTY_LOOK_LEFT, -1},     // LEFT
    {39, -1, 79, QWERTY_KEY_DEVICE_FLAG, QWERTY_LOOK_RIGHT, -1},    // RIGHT
    {38, -1, 82, QWERTY_KEY_DEVICE_FLAG, QWERTY_LOOK_UP, -1},       // UP
    {40, -1, 81, QWERTY_KEY_DEVICE_FLAG, QWERTY_LOOK_DOWN, -1},     // DOWN
    {90, -1, 29, QWERTY_KEY_DEVICE_FLAG, QWERTY_ROLL_LEFT, -1},     // Z
    {88, -1, 27, QWERTY_KEY_DEVICE_FLAG, QWERTY_ROLL_RIGHT, -1},    // X
    {16, 160, 225, QWERTY_KEY_DEVICE_FLAG, QWERTY_SPRINT, -1},      // SHIFT, LSHIFT
    {107, -1, 87, QWERTY_KEY_SPEED, 1, 0},                          // numpad +
    {109, -1, 86, QWERTY_KEY_SPEED, -1, 0},                         // numpad -
    {78, -1, 17, QWERTY_KEY_CONTROLLER_FLAG, QWERTY_MENU, -1},      // N
    {66, -1, 5, QWERTY_KEY_CONTROLLER_FLAG, QWERTY_SYSTEM, -1},     // B
    {70, -1, 9, QWERTY_KEY_CONTROLLER_FLAG, QWERTY_THUMBSTICK_LEFT, QWERTY_TRACKPAD_LEFT},    // F
    {72, -1, 11, QWERTY_KEY_CONTROLLER_FLAG, QWERTY_THUMBSTICK_RIGHT, QWERTY_TRACKPAD_RIGHT}, // H
    {84, -1, 23, QWERTY_KEY_CONTROLLER_FLAG, QWERTY_THUMBSTICK_UP, QWERTY_TRACKPAD_UP},       // T
    {71, -1, 10, QWERTY_KEY_CONTROLLER_FLAG, QWERTY_THUMBSTICK_DOWN, QWERTY_TRACKPAD_DOWN},   // G
    {86, -1, 25, QWERTY_KEY_V, 0, 0},                               // V
    {80, -1, 19, QWERTY_KEY_CAMERA_MODE, 0, 0},                     // P
    {32, -1, 44, QWERTY_KEY_RESET_VIEW, 0, 0},                      // SPACE
    {49, -1, 30, QWERTY_KEY_RENDERING_MODE, 0, 0},                  // 1
    {50, -1, 31, QWERTY_KEY_RENDERING_MODE, 1, 0},                  // 2
    {51, -1, 32, QWERTY_KEY_RENDERING_MODE, 2, 0},                  // 3
    {67, -1, 6, QWERTY_KEY_FOLLOW, 0, 0},                           // C
    {82, -1, 21, QWERTY_KEY_RESET_POSE, 0, 0},                      // R
    {9, -1, -1, QWERTY_KEY_HUD, 0, 0},                              // TAB
    {27, -1, -1, QWERTY_KEY_NOTHING, 0, 0},                         // ESC
};

// Linear scan that matches either the main or the alternate virtual key. The vk_alt >= 0 test
// keeps an input of -1 from matching the -1 placeholder of rows that have no alternate key.
const struct qwerty_key *
qwerty_key_from_vk(int32_t vk)
{
	for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); i++) {
		if (keys[i].vk == vk || (keys[i].vk_alt >= 0 && keys[i].vk_alt == vk)) {
			return &keys[i];
		}
	}
	// Keys outside the table give null, which callers treat as a key they do not handle.
	return NULL;
}

// The scancode >= 0 test means -1 never matches, so the TAB and ESC rows cannot be found through
// this lookup.
const struct qwerty_key *
qwerty_key_from_scancode(int32_t scancode)
{
	for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); i++) {
		if (keys[i].scancode >= 0 && keys[i].scancode == scancode) {
			return &keys[i];
		}
	}
	return NULL;
}

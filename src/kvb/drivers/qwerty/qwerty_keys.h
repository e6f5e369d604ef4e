// The key table shared by the keyboard-and-mouse front ends: one row per key
// with its Win32 virtual key, its SDL scancode and the action it drives.
#pragma once

#include "qwerty_device.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

enum qwerty_key_action
{
	QWERTY_KEY_DEVICE_FLAG,     // arg: enum qwerty_device_flag, on the device targets
	QWERTY_KEY_SPEED,           // arg: +1 / -1 speed steps on the device targets, press only
	QWERTY_KEY_CONTROLLER_FLAG, // arg, arg2 (or -1): enum qwerty_controller_flag on the controller targets
	QWERTY_KEY_V,               // head focused: 2D/3D toggle; else thumbstick click
	QWERTY_KEY_CAMERA_MODE,     // head focused: camera/display 3D mode
	QWERTY_KEY_RESET_VIEW,      // head focused: reset the view state
	QWERTY_KEY_RENDERING_MODE,  // head focused: rendering mode arg
	QWERTY_KEY_FOLLOW,          // controllers follow the head or not
	QWERTY_KEY_RESET_POSE,      // controller poses back to their defaults
	QWERTY_KEY_HUD,             // the HUD's visibility
	QWERTY_KEY_NOTHING,         // consumed, no action
};

struct qwerty_key
{
	int32_t vk;       // Win32 virtual key, -1 for none
	int32_t vk_alt;   // a second virtual key with the same action, -1 for none
	int32_t scancode; // SDL scancode, -1 for none
	enum qwerty_key_action action;
	int32_t arg;
	int32_t arg2;
};

// The row of a Win32 virtual key or of an SDL scancode; null when the key is
// not in the table.
const struct qwerty_key *
qwerty_key_from_vk(int32_t vk);

const struct qwerty_key *
qwerty_key_from_scancode(int32_t scancode);

// The devices a key acts on: device actions go to every device target,
// controller actions to every controller target.
struct qwerty_targets
{
	struct qwerty_device *devices[2];
	int device_count;
	struct qwerty_controller *controllers[2];
	int controller_count;
	bool head_focused;
};

// Applies a key of the table (press or release). modifier: a controller is
// focused explicitly (C and R then act on the controller targets only).
void
qwerty_apply_key(struct qwerty_system *qs,
                 const struct qwerty_key *key,
                 bool press,
                 bool modifier,
                 const struct qwerty_targets *t);

KVB_EXTERN_C_END

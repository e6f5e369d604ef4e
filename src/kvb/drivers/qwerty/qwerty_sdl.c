// The SDL front end of the keyboard-and-mouse devices.
#include "qwerty_sdl.h"

#include "qwerty_device.h"
#include "qwerty_keys.h"

#include "u_device.h"
#include "u_logging.h"

#include <SDL.h>

#include <string.h>

// Only the left Ctrl and left Alt scancodes act as focus modifiers here; every other scancode goes
// through the table lookup.
enum
{
	SCANCODE_LCTRL = 224,
	SCANCODE_LALT = 226,
};

static void
sdl_set_relative_mouse(bool on)
{
	SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE);
}

static bool
sdl_shift_held(void)
{
	return (SDL_GetModState() & KMOD_SHIFT) != 0;
}

// The default table, used whenever no test table is installed.
static const struct qwerty_sdl_platform sdl_platform = {sdl_set_relative_mouse, sdl_shift_held};
static const struct qwerty_sdl_platform *g_platform;

void
qwerty_sdl_set_platform(const struct qwerty_sdl_platform *platform)
{
	// The release store pairs with the acquire load in platform(), so a table filled in before
	// installation is fully visible to the thread that reads it.
	__atomic_store_n(&g_platform, platform, __ATOMIC_RELEASE);
}

static const struct qwerty_sdl_platform *
platform(void)
{
	const struct qwerty_sdl_platform *p = __atomic_load_n(&g_platform, __ATOMIC_ACQUIRE);
	// Installing null, or never installing a table, falls back to the SDL table.
	return p != NULL ? p : &sdl_platform;
}

static bool
holds_role(kvb_device **xdevs, int32_t index, kvb_device *xdev)
{
	// Index -1, the initial value, means no device got that role; otherwise the slot must hold
	// this very device.
	return xdev != NULL && index >= 0 && xdevs[index] == xdev;
}

// Input mutex held.
static void
bind_locked(struct qwerty_system *qs, kvb_device **xdevs, size_t xdev_count)
{
	// Default device: the head only if it holds the head role in this list, then the right
	// controller if it holds its role, then the left, and the right as a last resort. Default
	// controller: right if it holds its role, else left if it does, else right. E.g. when the head
	// and only the left controller hold roles, the head is the default device and the left
	// controller the default controller.
	int32_t head = -1, left = -1, right = -1, gamepad = -1;
	u_device_assign_roles(xdevs, xdev_count, &head, &left, &right, &gamepad);
	const bool head_holds = qs->hmd != NULL && holds_role(xdevs, head, &qs->hmd->base);
	const bool left_holds = holds_role(xdevs, left, &qs->lctrl->base.base);
	const bool right_holds = holds_role(xdevs, right, &qs->rctrl->base.base);

	if (head_holds) {
		qs->input.default_device = qs->hmd;
	} else if (right_holds) {
		qs->input.default_device = &qs->rctrl->base;
	} else if (left_holds) {
		qs->input.default_device = &qs->lctrl->base;
	} else {
		qs->input.default_device = &qs->rctrl->base;
	}
	qs->input.default_controller = right_holds ? qs->rctrl : (left_holds ? qs->lctrl : qs->rctrl);
	// Binding happens on the first event that reaches this point, and this file never clears
	// bound, so later changes to the list do not rebind.
	qs->input.bound = true;
	U_LOG_W("QWERTY SDL input bound to qwerty system %p", (void *)qs);
}

// Clears the pressed flags of all three devices, so a key held while the focus moves does not stay
// pressed on the device it was pressed on.
static void
release_all_devices(struct qwerty_system *qs)
{
	if (qs->hmd != NULL) {
		qwerty_release_all(qs->hmd);
	}
	qwerty_release_all(&qs->lctrl->base);
	qwerty_release_all(&qs->rctrl->base);
}

void
qwerty_process_event(kvb_device **xdevs, size_t xdev_count, const union SDL_Event *event)
{
	struct qwerty_device *found = qwerty_find_device(xdevs, xdev_count);
	// Nothing is done without a qwerty device, its system and both controllers; the controller
	// pointers are used below without further checks.
	if (found == NULL || found->sys == NULL || event == NULL) {
		return;
	}
	struct qwerty_system *qs = found->sys;
	if (qs->lctrl == NULL || qs->rctrl == NULL) {
		return;
	}
	const struct qwerty_sdl_platform *pf = platform();

	// The shared input state is copied out under the lock and written back at the end, so no
	// device call runs while input_mutex is held.
	os_mutex_lock(&qs->input_mutex);
	if (!qs->input.bound) {
		bind_locked(qs, xdevs, xdev_count);
	}
	bool ctrl = qs->input.ctrl_held;
	bool alt = qs->input.alt_held;
	struct qwerty_device *default_device = qs->input.default_device;
	struct qwerty_controller *default_controller = qs->input.default_controller;
	os_mutex_unlock(&qs->input_mutex);

	// With key processing off the event is dropped after binding, and the held modifiers stay as
	// they were.
	if (!qwerty_flag_get(&qs->process_keys)) {
		return;
	}

	const bool key_event = event->type == SDL_KEYDOWN || event->type == SDL_KEYUP;
	const bool down = event->type == SDL_KEYDOWN;
	const int32_t scancode = key_event ? (int32_t)event->key.keysym.scancode : -1;
	// Any left Ctrl or left Alt event, down or up, updates that modifier and clears every device's
	// pressed flags, because the focused device depends on the modifiers.
	if (scancode == SCANCODE_LCTRL || scancode == SCANCODE_LALT) {
		if (scancode == SCANCODE_LCTRL) {
			ctrl = down;
		} else {
			alt = down;
		}
		release_all_devices(qs);
	}

	// One device at a time.
	struct qwerty_device *device = ctrl ? &qs->lctrl->base : (alt ? &qs->rctrl->base : default_device);
	// Ctrl wins over Alt. Off the head, the device is always a controller's base (bind_locked and
	// the Ctrl/Alt cases yield nothing else), and base is the controller's first member, so the
	// cast gives that controller. On the head, controller actions go to the default controller.
	const bool head_focused = qs->hmd != NULL && device == qs->hmd;
	struct qwerty_controller *controller =
	    head_focused ? default_controller : (struct qwerty_controller *)device;
	// Exactly one of the three focus flags ends up true.
	qwerty_flag_set(&qs->hmd_focused, head_focused);
	qwerty_flag_set(&qs->lctrl_focused, controller == qs->lctrl && !head_focused);
	qwerty_flag_set(&qs->rctrl_focused, controller == qs->rctrl && !head_focused);

	struct qwerty_targets t;
	memset(&t, 0, sizeof(t));
	t.devices[t.device_count++] = device;
	t.controllers[t.controller_count++] = controller;
	t.head_focused = head_focused;

	if (key_event) {
		const struct qwerty_key *key = qwerty_key_from_scancode(scancode);
		if (key != NULL) {
			// Toggle and reset actions ignore auto-repeated key-downs, so holding V or P toggles
			// once; movement flags and numpad +/- still take repeats, so a held numpad + keeps
			// raising the speed.
			const bool once_only = key->action == QWERTY_KEY_V || key->action == QWERTY_KEY_CAMERA_MODE ||
			                       key->action == QWERTY_KEY_RESET_VIEW || key->action == QWERTY_KEY_RENDERING_MODE ||
			                       key->action == QWERTY_KEY_FOLLOW || key->action == QWERTY_KEY_RESET_POSE;
			if (!(once_only && down && event->key.repeat != 0)) {
				// modifier is !head_focused, so whenever a controller is focused, C and R act on
				// that controller alone.
				qwerty_apply_key(qs, key, down, !head_focused, &t);
			}
		}
	} else if (event->type == SDL_MOUSEMOTION) {
		// Look works only while the right button is held; each motion turns relative mode on again
		// and adds 0.1 per pixel with both signs flipped, e.g. xrel 20 gives a yaw delta of -2.0.
		if ((event->motion.state & SDL_BUTTON_RMASK) != 0) {
			pf->set_relative_mouse(true);
			qwerty_add_look_delta(device, -(float)event->motion.xrel * 0.1f, -(float)event->motion.yrel * 0.1f);
		}
	} else if (event->type == SDL_MOUSEBUTTONDOWN || event->type == SDL_MOUSEBUTTONUP) {
		const bool press = event->type == SDL_MOUSEBUTTONDOWN;
		switch (event->button.button) {
		case SDL_BUTTON_LEFT:
			if (press) {
				qwerty_press_trigger(controller);
			} else {
				qwerty_release_trigger(controller);
			}
			break;
		case SDL_BUTTON_MIDDLE: qwerty_set_controller_flag(controller, QWERTY_SQUEEZE, press); break;
		case SDL_BUTTON_RIGHT:
			// Relative mode ends when the right button is released.
			if (!press) {
				pf->set_relative_mouse(false);
			}
			break;
		default: break;
		}
	} else if (event->type == SDL_MOUSEWHEEL && event->wheel.y != 0) {
		const int32_t y = event->wheel.y;
		// On a controller the full wheel count changes the speed (y 2 is two x1.25 steps); on the
		// head only the direction counts: Shift scales the view factor, camera mode steps
		// convergence, and otherwise the virtual height changes. 0.9090909 and 0.952381 are the
		// reciprocals of 1.1 and 1.05.
		if (!head_focused) {
			qwerty_change_movement_speed(device, y);
		} else if (pf->shift_held()) {
			qwerty_adjust_view_factor(qs, y >= 1 ? 1.1f : 0.9090909f);
		} else if (qwerty_system_is_camera_mode(qs)) {
			qwerty_adjust_convergence(qs, y >= 1 ? 1 : -1);
		} else {
			qwerty_adjust_vheight(qs, y >= 1 ? 1.05f : 0.952381f);
		}
	}

	// Keeps the possibly changed modifiers for the next event.
	os_mutex_lock(&qs->input_mutex);
	qs->input.ctrl_held = ctrl;
	qs->input.alt_held = alt;
	os_mutex_unlock(&qs->input_mutex);
}

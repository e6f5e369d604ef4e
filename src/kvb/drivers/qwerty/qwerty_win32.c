// The Win32 front end of the keyboard-and-mouse devices.
#include "qwerty_win32.h"

#include "qwerty_device.h"
#include "qwerty_keys.h"

#include "u_debug.h"
#include "u_device.h"
#include "u_hud.h"
#include "u_logging.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

// Gates every [QTRACE] warning log in this file.
DEBUG_GET_ONCE_BOOL_OPTION(qtrace_win32, "HVN_QTRACE", false)

/*
 *
 * Platform.
 *
 */

static bool
win_key_down(int vk)
{
	// The high bit of GetAsyncKeyState is set while the key is down right now, independent of the
	// message being handled.
	return (GetAsyncKeyState(vk) & 0x8000) != 0;
}

static bool
win_cursor_pos(int32_t *out_x, int32_t *out_y)
{
	POINT p;
	// On failure the outputs are left untouched and callers keep their last cursor position.
	if (!GetCursorPos(&p)) {
		return false;
	}
	*out_x = p.x;
	*out_y = p.y;
	return true;
}

static void
win_capture_mouse(void)
{
	// Capture is set only when this thread has an active window; otherwise look runs without
	// capture.
	HWND active = GetActiveWindow();
	if (active != NULL) {
		SetCapture(active);
	}
}

static void
win_release_mouse(void)
{
	ReleaseCapture();
}

static uint64_t
win_message_extra(void)
{
	// Only the trace logs use this.
	return (uint64_t)GetMessageExtraInfo();
}

// The default table, used whenever no test table is installed.
static const struct qwerty_win32_platform windows_platform = {
    win_key_down, win_cursor_pos, win_capture_mouse, win_release_mouse, win_message_extra,
};

static const struct qwerty_win32_platform *g_platform;

void
qwerty_win32_set_platform(const struct qwerty_win32_platform *platform)
{
	// The release store pairs with the acquire load in platform(), so a test table filled in
	// before installation is fully visible.
	__atomic_store_n(&g_platform, platform, __ATOMIC_RELEASE);
}

static const struct qwerty_win32_platform *
platform(void)
{
	const struct qwerty_win32_platform *p = __atomic_load_n(&g_platform, __ATOMIC_ACQUIRE);
	// Installing null, or never installing a table, falls back to the Windows table.
	return p != NULL ? p : &windows_platform;
}

/*
 *
 * Binding and targets.
 *
 */

static bool
holds_role(kvb_device **xdevs, int32_t index, struct qwerty_controller *qc)
{
	// A null controller or an index of -1 never matches; otherwise the slot must hold this
	// controller's device.
	return qc != NULL && index >= 0 && xdevs[index] == &qc->base.base;
}

// Input mutex held.
static void
bind_locked(struct qwerty_system *qs, kvb_device **xdevs, size_t xdev_count, uint32_t msg, uint64_t wparam)
{
	// Unlike the SDL front end, a head that exists becomes the default whatever its role. Without
	// a head, the left controller is the default only when it alone holds its role, else the
	// right. The default controller prefers right, then left, then right.
	int32_t head = -1, left = -1, right = -1, gamepad = -1;
	u_device_assign_roles(xdevs, xdev_count, &head, &left, &right, &gamepad);
	const bool left_holds = holds_role(xdevs, left, qs->lctrl);
	const bool right_holds = holds_role(xdevs, right, qs->rctrl);

	if (qs->hmd != NULL) {
		qs->input.default_device = qs->hmd;
	} else if (left_holds && !right_holds) {
		qs->input.default_device = &qs->lctrl->base;
	} else {
		qs->input.default_device = &qs->rctrl->base;
	}
	if (right_holds) {
		qs->input.default_controller = qs->rctrl;
	} else if (left_holds) {
		qs->input.default_controller = qs->lctrl;
	} else {
		qs->input.default_controller = qs->rctrl;
	}

	// Cursor and button state are seeded from their live values, so the first move makes no look
	// jump and no synthetic trigger edge.
	int32_t x = 0, y = 0;
	if (platform()->cursor_pos(&x, &y)) {
		qs->input.last_x = (float)x;
		qs->input.last_y = (float)y;
	}
	qs->input.lmb_down = platform()->key_down(VK_LBUTTON);
	qs->input.mmb_down = platform()->key_down(VK_MBUTTON);
	// This file never clears bound, so binding happens once, on the first message that gets this
	// far.
	qs->input.bound = true;
	U_LOG_W("QWERTY Win32 input bound to qwerty system %p by msg=0x%x wParam=0x%llx - WASDQE move, RMB+drag look, "
	        "F/G controller focus",
	        (void *)qs, (unsigned)msg, (unsigned long long)wparam);
}

static void
choose_targets(struct qwerty_system *qs, bool ctrl, bool alt, struct qwerty_targets *t)
{
	// Ctrl and Alt together target both controllers, one of them alone targets that controller,
	// and neither targets the defaults; only the last case can focus the head. E.g. Ctrl+Alt with
	// W down sets forward on both controllers.
	memset(t, 0, sizeof(*t));
	if (ctrl) {
		t->devices[t->device_count++] = &qs->lctrl->base;
		t->controllers[t->controller_count++] = qs->lctrl;
		if (alt) {
			t->devices[t->device_count++] = &qs->rctrl->base;
			t->controllers[t->controller_count++] = qs->rctrl;
		}
	} else if (alt) {
		t->devices[t->device_count++] = &qs->rctrl->base;
		t->controllers[t->controller_count++] = qs->rctrl;
	} else {
		t->devices[t->device_count++] = qs->input.default_device;
		t->controllers[t->controller_count++] = qs->input.default_controller;
		t->head_focused = qs->hmd != NULL && qs->input.default_device == qs->hmd;
	}
	// The controller focus flags mirror Ctrl and Alt themselves, not the default target.
	qwerty_flag_set(&qs->rctrl_focused, alt);
	qwerty_flag_set(&qs->lctrl_focused, ctrl);
	qwerty_flag_set(&qs->hmd_focused, t->head_focused);

	// The label of the variable view.
	const char *label = ctrl && alt ? "Both Controllers"
	                    : ctrl      ? "Left Controller"
	                    : alt       ? "Right Controller"
	                    : t->head_focused ? "HMD"
	                    : t->devices[0] == &qs->lctrl->base ? "Left Controller"
	                                                        : "Right Controller";
	// The label is rewritten only when it changes; every label fits the 64-byte buffer.
	if (strcmp(qs->focused_label, label) != 0) {
		snprintf(qs->focused_label, sizeof(qs->focused_label), "%s", label);
	}
}

// Clears the pressed flags of all three devices, so a key held while the targets change does not
// stay pressed on the old ones.
static void
release_all_devices(struct qwerty_system *qs)
{
	if (qs->hmd != NULL) {
		qwerty_release_all(qs->hmd);
	}
	qwerty_release_all(&qs->lctrl->base);
	qwerty_release_all(&qs->rctrl->base);
}

/*
 *
 * Keys.
 *
 */

void
qwerty_apply_key(struct qwerty_system *qs,
                 const struct qwerty_key *key,
                 bool press,
                 bool modifier,
                 const struct qwerty_targets *t)
{
	// Device actions go to every device target and controller actions to every controller target.
	// Speed, toggles, resets and the HUD act on press only, while flags follow both press and
	// release, so a held key is cleared by its key-up.
	switch (key->action) {
	case QWERTY_KEY_DEVICE_FLAG:
		for (int i = 0; i < t->device_count; i++) {
			qwerty_set_device_flag(t->devices[i], (enum qwerty_device_flag)key->arg, press);
		}
		break;
	case QWERTY_KEY_SPEED:
		if (press) {
			for (int i = 0; i < t->device_count; i++) {
				qwerty_change_movement_speed(t->devices[i], key->arg);
			}
		}
		break;
	case QWERTY_KEY_CONTROLLER_FLAG:
		for (int i = 0; i < t->controller_count; i++) {
			qwerty_set_controller_flag(t->controllers[i], (enum qwerty_controller_flag)key->arg, press);
			// arg2 of -1 means there is no second flag; F, H, T and G set the thumbstick and
			// trackpad directions together.
			if (key->arg2 >= 0) {
				qwerty_set_controller_flag(t->controllers[i], (enum qwerty_controller_flag)key->arg2, press);
			}
		}
		break;
	case QWERTY_KEY_V:
		// On the head V toggles 2D/3D on press; on a controller it is the thumbstick click and
		// follows both press and release.
		if (t->head_focused) {
			if (press) {
				qwerty_toggle_display_mode(qs);
			}
		} else {
			for (int i = 0; i < t->controller_count; i++) {
				qwerty_set_controller_flag(t->controllers[i], QWERTY_THUMBSTICK_CLICK, press);
			}
		}
		break;
	case QWERTY_KEY_CAMERA_MODE:
		if (press && t->head_focused) {
			qwerty_toggle_camera_mode(qs);
		}
		break;
	case QWERTY_KEY_RESET_VIEW:
		if (press && t->head_focused) {
			qwerty_reset_view_state(qs);
		}
		break;
	case QWERTY_KEY_RENDERING_MODE:
		if (press && t->head_focused) {
			qwerty_set_rendering_mode(qs, (uint32_t)key->arg);
		}
		break;
	case QWERTY_KEY_FOLLOW:
		if (!press) {
			break;
		}
		// With a modifier each target flips its own follow state. Without one, both follow if
		// neither did, else both stop; e.g. left following and right not gives neither false, so
		// both stop.
		if (modifier) {
			for (int i = 0; i < t->controller_count; i++) {
				qwerty_follow_hmd(t->controllers[i], !qwerty_flag_get(&t->controllers[i]->follow_hmd));
			}
		} else {
			const bool neither = !qwerty_flag_get(&qs->lctrl->follow_hmd) && !qwerty_flag_get(&qs->rctrl->follow_hmd);
			qwerty_follow_hmd(qs->lctrl, neither);
			qwerty_follow_hmd(qs->rctrl, neither);
		}
		break;
	case QWERTY_KEY_RESET_POSE:
		if (!press) {
			break;
		}
		// With a modifier only the targets reset; without one, both controllers do.
		if (modifier) {
			for (int i = 0; i < t->controller_count; i++) {
				qwerty_reset_controller_pose(t->controllers[i]);
			}
		} else {
			qwerty_reset_controller_pose(qs->lctrl);
			qwerty_reset_controller_pose(qs->rctrl);
		}
		break;
	case QWERTY_KEY_HUD:
		if (press) {
			u_hud_toggle_visible();
		}
		break;
	case QWERTY_KEY_NOTHING: break;
	}
}

/*
 *
 * Messages.
 *
 */

static void
press_trigger_all(const struct qwerty_targets *t, bool press)
{
	// Trigger press or release on every controller target.
	for (int i = 0; i < t->controller_count; i++) {
		if (press) {
			qwerty_press_trigger(t->controllers[i]);
		} else {
			qwerty_release_trigger(t->controllers[i]);
		}
	}
}

static void
squeeze_all(const struct qwerty_targets *t, bool press)
{
	for (int i = 0; i < t->controller_count; i++) {
		qwerty_set_controller_flag(t->controllers[i], QWERTY_SQUEEZE, press);
	}
}

void
qwerty_process_win32(kvb_device **xdevs,
                     size_t xdev_count,
                     uint32_t msg,
                     uint64_t wparam,
                     int64_t lparam,
                     bool *out_handled)
{
	// Cleared first, so every early return reports the message as not handled.
	if (out_handled != NULL) {
		*out_handled = false;
	}
	struct qwerty_device *found = qwerty_find_device(xdevs, xdev_count);
	if (found == NULL || found->sys == NULL) {
		return;
	}
	struct qwerty_system *qs = found->sys;
	if (qs->lctrl == NULL || qs->rctrl == NULL) {
		return;
	}
	const struct qwerty_win32_platform *pf = platform();
	const bool trace = debug_get_bool_option_qtrace_win32();

	// The shared input state is copied out under the lock and written back at store, so no device
	// call runs while input_mutex is held.
	os_mutex_lock(&qs->input_mutex);
	if (!qs->input.bound) {
		bind_locked(qs, xdevs, xdev_count, msg, wparam);
	}
	bool ctrl = qs->input.ctrl_held;
	bool alt = qs->input.alt_held;
	bool look = qs->input.look_active;
	float last_x = qs->input.last_x;
	float last_y = qs->input.last_y;
	bool lmb = qs->input.lmb_down;
	bool mmb = qs->input.mmb_down;
	os_mutex_unlock(&qs->input_mutex);

	// When tracing is on, every message except mouse moves is logged.
	if (trace && msg != WM_MOUSEMOVE) {
		U_LOG_W("[QTRACE] W32 MSG msg=0x%x wParam=0x%llx lParam=0x%llx extra=0x%llx", (unsigned)msg,
		        (unsigned long long)wparam, (unsigned long long)lparam, (unsigned long long)pf->message_extra());
	}
	// With key processing off nothing is handled and the input state stays as it was.
	if (!qwerty_flag_get(&qs->process_keys)) {
		return;
	}

	bool handled = false;
	int32_t cx = 0, cy = 0;

	// On focus loss the matching button-up and key-up messages may never arrive, so the trigger
	// and squeeze are released on both controllers (the targets may have changed since the press),
	// capture is dropped, all pressed flags are cleared and the modifiers are forgotten.
	const bool lose_focus = msg == WM_KILLFOCUS || (msg == WM_ACTIVATE && LOWORD(wparam) == WA_INACTIVE);
	if (lose_focus) {
		if (trace) {
			U_LOG_W("[QTRACE] W32 LOSE_FOCUS msg=0x%x wParam=0x%llx", (unsigned)msg, (unsigned long long)wparam);
		}
		if (lmb) {
			qwerty_release_trigger(qs->lctrl);
			qwerty_release_trigger(qs->rctrl);
		}
		if (mmb) {
			qwerty_set_controller_flag(qs->lctrl, QWERTY_SQUEEZE, false);
			qwerty_set_controller_flag(qs->rctrl, QWERTY_SQUEEZE, false);
		}
		if (look) {
			pf->release_mouse();
		}
		release_all_devices(qs);
		ctrl = alt = look = lmb = mmb = false;
		// The cursor is re-read so the next move is measured from here.
		if (pf->cursor_pos(&cx, &cy)) {
			last_x = (float)cx;
			last_y = (float)cy;
		}
		goto store;
	}
	if (msg == WM_SETFOCUS) {
		// On regaining focus the modifiers are read from the live key state, since their key-ups
		// may have been missed; the flags are cleared only when that changes the targets.
		const bool now_ctrl = pf->key_down(VK_CONTROL);
		const bool now_alt = pf->key_down(VK_MENU);
		if (now_ctrl != ctrl || now_alt != alt) {
			release_all_devices(qs);
		}
		ctrl = now_ctrl;
		alt = now_alt;
		if (pf->cursor_pos(&cx, &cy)) {
			last_x = (float)cx;
			last_y = (float)cy;
		}
		goto store;
	}

	const bool key_down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
	const bool key_up = msg == WM_KEYUP || msg == WM_SYSKEYUP;
	// Ctrl and Alt act as focus modifiers. A change in either clears every pressed flag, since a
	// key held across the switch would get its key-up on the new targets only, and rebases the
	// cursor. Auto-repeat of a modifier already held changes nothing.
	if ((key_down || key_up) && (wparam == VK_CONTROL || wparam == VK_MENU)) {
		bool *held = wparam == VK_CONTROL ? &ctrl : &alt;
		if (*held != key_down) {
			*held = key_down;
			release_all_devices(qs);
			if (pf->cursor_pos(&cx, &cy)) {
				last_x = (float)cx;
				last_y = (float)cy;
			}
		}
	}

	struct qwerty_targets t;
	// Targets are chosen after the modifier update, so a modifier's own key message already sees
	// the new focus.
	choose_targets(qs, ctrl, alt, &t);

	if (key_down || key_up) {
		// wparam holds the virtual key; a key not in the table leaves handled false.
		const struct qwerty_key *key = qwerty_key_from_vk((int32_t)wparam);
		if (key != NULL) {
			handled = true;
			if (trace && wparam == 'W') {
				U_LOG_W("[QTRACE] W32 KEY W %s target0=%p ntargets=%d hmd=%p", key_down ? "DOWN" : "UP",
				        (void *)t.devices[0], t.device_count, (void *)qs->hmd);
			}
			// modifier is Ctrl or Alt, so C and R act on the targeted controllers only when one is
			// chosen explicitly.
			qwerty_apply_key(qs, key, key_down, ctrl || alt, &t);
		}
		goto store;
	}

	switch (msg) {
	case WM_MOUSEMOVE: {
		handled = true;
		const bool async_l = pf->key_down(VK_LBUTTON);
		// The left button counts as down only when the message flag and the live state agree. A
		// mismatch with lmb means a button message was missed, so a trigger edge is synthesised
		// here; the middle button works the same way for squeeze.
		const bool now_l = (wparam & MK_LBUTTON) != 0 && async_l;
		if (now_l != lmb) {
			press_trigger_all(&t, now_l);
			lmb = now_l;
			if (trace) {
				U_LOG_W("[QTRACE] W32 MOUSEMOVE LMB-SYNTH %s wParam=0x%llx async=%d ntargets=%d",
				        now_l ? "DOWN" : "UP", (unsigned long long)wparam, async_l, t.controller_count);
			}
		}
		const bool now_m = (wparam & MK_MBUTTON) != 0 && pf->key_down(VK_MBUTTON);
		if (now_m != mmb) {
			squeeze_all(&t, now_m);
			mmb = now_m;
		}
		// Look adds 0.1 per pixel with both signs flipped, e.g. cursor 10 right and 5 down gives
		// yaw -1.0 and pitch -0.5. With a modifier held and no look, dragging moves the targets by
		// 0.2 per pixel with y flipped, because screen y grows downward. The cursor is rebased
		// only when it moved.
		if (pf->cursor_pos(&cx, &cy) && ((float)cx != last_x || (float)cy != last_y)) {
			if (look) {
				const float yaw = (last_x - (float)cx) * 0.1f;
				const float pitch = (last_y - (float)cy) * 0.1f;
				for (int i = 0; i < t.device_count; i++) {
					qwerty_add_look_delta(t.devices[i], yaw, pitch);
				}
				if (trace) {
					U_LOG_W("[QTRACE] W32 LOOK dx=%d dy=%d yaw=%.3f pitch=%.3f target0=%p",
					        (int)((float)cx - last_x), (int)((float)cy - last_y), yaw, pitch,
					        (void *)t.devices[0]);
				}
			} else if (ctrl || alt) {
				for (int i = 0; i < t.device_count; i++) {
					qwerty_add_move_delta(t.devices[i], ((float)cx - last_x) * 0.2f, (last_y - (float)cy) * 0.2f);
				}
			}
			last_x = (float)cx;
			last_y = (float)cy;
		}
		break;
	}
	case WM_LBUTTONDOWN:
	case WM_LBUTTONUP:
		handled = true;
		press_trigger_all(&t, msg == WM_LBUTTONDOWN);
		// lmb follows the message, so the next move does not synthesise a second edge.
		lmb = msg == WM_LBUTTONDOWN;
		if (trace) {
			U_LOG_W(msg == WM_LBUTTONDOWN ? "[QTRACE] W32 LBUTTONDOWN ntargets=%d target0=%p extra=0x%llx"
			                              : "[QTRACE] W32 LBUTTONUP ntargets=%d target0=%p extra=0x%llx",
			        t.controller_count, (void *)t.controllers[0], (unsigned long long)pf->message_extra());
		}
		break;
	case WM_RBUTTONDOWN:
		handled = true;
		// A right press starts look, rebases the cursor so the first move makes no jump, and
		// captures the mouse so moves keep arriving when the cursor leaves the window.
		look = true;
		if (pf->cursor_pos(&cx, &cy)) {
			last_x = (float)cx;
			last_y = (float)cy;
		}
		pf->capture_mouse();
		if (trace) {
			U_LOG_W("[QTRACE] W32 RBUTTONDOWN active=%p fg=%p focus=%p capture=%p target0=%p ntargets=%d hmd=%p",
			        (void *)GetActiveWindow(), (void *)GetForegroundWindow(), (void *)GetFocus(),
			        (void *)GetCapture(), (void *)t.devices[0], t.device_count, (void *)qs->hmd);
		}
		break;
	case WM_RBUTTONUP:
		handled = true;
		pf->release_mouse();
		look = false;
		if (trace) {
			U_LOG_W("[QTRACE] W32 RBUTTONUP");
		}
		break;
	case WM_MBUTTONDOWN:
	case WM_MBUTTONUP:
		handled = true;
		squeeze_all(&t, msg == WM_MBUTTONDOWN);
		mmb = msg == WM_MBUTTONDOWN;
		break;
	case WM_MOUSEWHEEL: {
		handled = true;
		// The high word is the signed wheel delta, and only whole notches of 120 count, truncated
		// toward zero: 240 gives 2, -120 gives -1, and 60 gives 0 and is ignored.
		const int32_t steps = (int32_t)(int16_t)HIWORD(wparam) / 120;
		if (steps == 0) {
			break;
		}
		// Controllers change speed by the full count; the head uses only the direction, with Shift
		// scaling the view factor, camera mode stepping convergence and otherwise the virtual
		// height. 0.9090909 and 0.952381 are the reciprocals of 1.1 and 1.05.
		if (!t.head_focused) {
			for (int i = 0; i < t.device_count; i++) {
				qwerty_change_movement_speed(t.devices[i], steps);
			}
		} else if (pf->key_down(VK_SHIFT)) {
			qwerty_adjust_view_factor(qs, steps > 0 ? 1.1f : 0.9090909f);
		} else if (qwerty_system_is_camera_mode(qs)) {
			qwerty_adjust_convergence(qs, steps > 0 ? 1 : -1);
		} else {
			qwerty_adjust_vheight(qs, steps > 0 ? 1.05f : 0.952381f);
		}
		break;
	}
	default: break;
	}

// Every path after the process_keys check ends here and writes all the locals back in one locked
// step; handled is reported last.
store:
	os_mutex_lock(&qs->input_mutex);
	qs->input.ctrl_held = ctrl;
	qs->input.alt_held = alt;
	qs->input.look_active = look;
	qs->input.last_x = last_x;
	qs->input.last_y = last_y;
	qs->input.lmb_down = lmb;
	qs->input.mmb_down = mmb;
	os_mutex_unlock(&qs->input_mutex);
	if (out_handled != NULL) {
		*out_handled = handled;
	}
}

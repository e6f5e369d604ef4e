// The render side of the workspace command queue
// (comp_d3d11_service_cmd_queue.h): submitting from IPC threads, draining on
// the render thread, and applying one command to the multi-compositor's
// slots with the render mutex held.
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_window_extras.h"
#include "comp_d3d11_service_workspace_round.h"

#include "u_guard.h"
#include "util/u_logging.h"

#include <cstring>

namespace {

// Runs a queued mode transition on the render thread. The panel display processor is handed over
// only when the command does not skip it, the device is not lost, the service is not legacy
// standalone and a multi-compositor exists; in every other case null is passed. A command without
// a name logs as "queued".
void
apply_mode_transition_cmd(d3d11_service_system *sys, const service_ws_cmd &cmd)
{
	d3d11_multi_compositor *mc = sys->multi;
	kvb_display_processor_d3d11 *dp = nullptr;
	if (!cmd.skip_dp && sys->device_lost.load() == 0 && !sys->legacy_standalone && mc != nullptr) {
		dp = mc->panel_dp;
	}
	const char *name = cmd.name != nullptr ? cmd.name : "queued";
	const bool landed = apply_mode_transition(sys, sys->head, dp, cmd.content_mode, cmd.hardware_3d, name);
	U_LOG_I("[%s] via=queue applied on the render thread: content=%d hw3d=%d dp=%s landed=%d", name, cmd.content_mode,
	        cmd.hardware_3d ? 1 : 0, cmd.skip_dp ? "skipped" : (dp != nullptr ? "panel" : "none"), landed ? 1 : 0);
}

// cmd.pose holds four orientation floats followed by the position. The slot's pixel window rect is
// then rebuilt from the new position and size in metres against the display's pixel and metre
// sizes, so the rect always matches the latest pose.
void
set_pose(d3d11_service_system *sys, d3d11_multi_client_slot &s, const service_ws_cmd &cmd)
{
	std::memcpy(s.orientation, cmd.pose, sizeof(s.orientation));
	std::memcpy(s.position, cmd.pose + 4, sizeof(s.position));
	s.window_width_m = cmd.width;
	s.placed = true;
	s.window_height_m = cmd.height;
	s.window_rect = svc_rule_window_rect(s.position[0], s.position[1], s.window_width_m, s.window_height_m,
	                                     sys->base.info.display_pixel_width, sys->base.info.display_pixel_height,
	                                     sys->base.info.display_width_m, sys->base.info.display_height_m);
}

bool
slot_shows_modal(d3d11_multi_compositor *mc, int32_t slot)
{
	// False while the compositor has no system, so a slot then never counts as modal.
	return mc->sys != nullptr && svc_ws_slot_extras_for(mc->sys, slot).modal;
}

// Points the workspace window's input forwarding at the focused slot, or
// turns it off without a focus or while the slot shows a modal dialog.
void
forward_to_focus(d3d11_multi_compositor *mc)
{
	if (mc->window == nullptr) {
		return;
	}
	const int32_t slot = mc->focus.focused;
	if (slot < 0 || slot >= SVC_MAX_SLOTS || slot_shows_modal(mc, slot)) {
		comp_d3d11_window_set_input_forward(mc->window, nullptr, 0, 0, 0, 0, false);
		mc->input_target_hwnd = nullptr;
		return;
	}
	const d3d11_multi_client_slot &s = mc->slots[slot];
	HWND target = static_cast<HWND>(s.app_hwnd);
	comp_d3d11_window_set_input_forward(mc->window, target, (int32_t)s.window_rect.x, (int32_t)s.window_rect.y,
	                                    (int32_t)s.window_rect.w, (int32_t)s.window_rect.h, s.is_capture);
	// The window handle is kept as the input target only for captured windows; application slots
	// leave it null.
	mc->input_target_hwnd = s.is_capture ? target : nullptr;
}

// Re-points forwarding only when the changed slot is the focused one, so placing any other window
// leaves input routing as it was.
void
refresh_focus(d3d11_multi_compositor *mc, int32_t slot)
{
	if (slot >= 0 && slot == mc->focus.focused) {
		forward_to_focus(mc);
	}
}

void
apply_slot_cmd(d3d11_service_system *sys, d3d11_multi_compositor *mc, const service_ws_cmd &cmd)
{
	// Each slot's occupancy, compositor pointer and serial are snapshotted so
	// service_ws_cmd_target_slot can match the command to a slot. A negative result means no
	// match; every case except focus then does nothing.
	service_ws_slot_ref refs[SERVICE_WS_CMD_SLOTS] = {};
	for (int32_t i = 0; i < SERVICE_WS_CMD_SLOTS; i++) {
		const d3d11_multi_client_slot &s = mc->slots[i];
		refs[i].occupied = s.active;
		refs[i].compositor = s.client;
		refs[i].compositor_serial = s.client != nullptr ? s.client->ws_serial : 0;
	}
	const int32_t slot = service_ws_cmd_target_slot(&cmd, refs);

	switch (cmd.type) {
	case SERVICE_WS_CMD_POSE_FOR_COMPOSITOR:
	case SERVICE_WS_CMD_POSE_FOR_SLOT: {
		if (slot < 0) {
			return;
		}
		d3d11_multi_client_slot &s = mc->slots[slot];
		set_pose(sys, s, cmd);
		// Placing a window shows it in the compose, unless the controller
		// has hidden it.
		if (s.shown == SVC_SLOT_WAITING) {
			s.shown = SVC_SLOT_SHOWN;
		}
		if (cmd.type == SERVICE_WS_CMD_POSE_FOR_COMPOSITOR) {
			U_LOG_I("Workspace: set window pose slot %d pos=(%.3f,%.3f,%.3f) size=%.3fx%.3f → rect=(%u,%u,%u,%u)", slot,
			        s.position[0], s.position[1], s.position[2], s.window_width_m, s.window_height_m,
			        (unsigned)s.window_rect.x, (unsigned)s.window_rect.y, (unsigned)s.window_rect.w,
			        (unsigned)s.window_rect.h);
		}
		// A slot-addressed pose of a captured window ends here without refreshing forwarding.
		if (cmd.type == SERVICE_WS_CMD_POSE_FOR_SLOT && s.is_capture) {
			return;
		}
		refresh_focus(mc, slot);
		return;
	}
	case SERVICE_WS_CMD_VISIBILITY_FOR_COMPOSITOR:
	case SERVICE_WS_CMD_VISIBILITY_FOR_SLOT:
		if (slot < 0) {
			return;
		}
		mc->slots[slot].shown = cmd.flag ? SVC_SLOT_SHOWN : SVC_SLOT_HIDDEN;
		U_LOG_I("Workspace: set_visibility slot %d visible=%d", slot, cmd.flag ? 1 : 0);
		// Hiding the focused window clears the focus, and forward_to_focus then turns forwarding
		// off.
		if (!cmd.flag && mc->focus.focused == slot) {
			mc->focus.focused = -1;
			forward_to_focus(mc);
		}
		return;
	case SERVICE_WS_CMD_FRAME_RATE_CAP: {
		if (slot < 0) {
			return;
		}
		d3d11_multi_client_slot &s = mc->slots[slot];
		const float before = s.cap_hz;
		s.cap_hz = cmd.frame_rate_cap;
		if (before != s.cap_hz) {
			U_LOG_I("Workspace: set_frame_rate_cap slot %d %.1f → %.1f Hz", slot, before, s.cap_hz);
		}
		return;
	}
	case SERVICE_WS_CMD_FOCUS: {
		const int32_t before = mc->focus.focused;
		// Focus may be set to a negative slot, which turns forwarding off. The click is replayed
		// only when focus moves to a different slot, so focusing the same slot again posts
		// nothing.
		mc->focus.focused = slot;
		forward_to_focus(mc);
		if (slot >= 0 && slot != before) {
			svc_ws_replay_focus_click(mc, slot);
		}
		return;
	}
	case SERVICE_WS_CMD_REQUEST_EXIT: {
		if (slot < 0) {
			return;
		}
		// Captured windows are removed outright. Application windows get a zeroed exit-request
		// event on their session sink. A slot with no client or no sink gets nothing.
		d3d11_multi_client_slot &s = mc->slots[slot];
		if (s.is_capture) {
			multi_compositor_remove_capture_client(sys, slot);
			U_LOG_I("Workspace: request_exit → removed capture slot %d", slot);
		} else if (s.client != nullptr && s.client->sink != nullptr) {
			kvb_session_event e;
			std::memset(&e, 0, sizeof(e));
			e.type = KVB_SESSION_EVENT_EXIT_REQUEST;
			kvb_session_event_sink_push(s.client->sink, &e);
			U_LOG_I("Workspace: request_exit → exit request for slot %d", slot);
		}
		return;
	}
	case SERVICE_WS_CMD_MODE_FLIP: multi_compositor_request_mode_flip(sys, cmd.target_mode, -1); return;
	case SERVICE_WS_CMD_INPUT_GRAB:
		// Stored atomically because it is read outside the render mutex.
		sys->ws_input_grab.store(cmd.flag);
		U_LOG_I("Workspace: input grab %s", cmd.flag ? "on" : "off");
		return;
	default: return;
	}
}

} // namespace

extern "C" void
svc_ws_replay_focus_click(d3d11_multi_compositor *mc, int32_t slot)
try {
	U_GUARD_TEST_POINT();
	// Hands the press that is currently held to a newly focused window when forwarding did not
	// deliver it. It stops on any missing window, on a modal slot, or when the button's high bit
	// (0x8000) shows it is not down.
	if (mc == nullptr || slot < 0 || slot >= SVC_MAX_SLOTS || mc->hwnd == nullptr) {
		return;
	}
	const d3d11_multi_client_slot &s = mc->slots[slot];
	HWND app = static_cast<HWND>(s.app_hwnd);
	if (app == nullptr || !IsWindow(app) || slot_shows_modal(mc, slot)) {
		return;
	}
	if ((GetAsyncKeyState(VK_LBUTTON) & 0x8000) == 0) {
		return;
	}
	// The press already went to this window through forwarding.
	if (comp_d3d11_window_get_press_target(mc->window) == app) {
		return;
	}
	POINT pt;
	if (!GetCursorPos(&pt) || !ScreenToClient(mc->hwnd, &pt)) {
		return;
	}
	const svc_rect_i r = s.window_rect;
	// The cursor, in workspace client pixels, must lie inside the slot's rect. Right and bottom
	// edges are exclusive, and an empty rect never matches.
	if (r.w <= 0 || r.h <= 0 || pt.x < (LONG)r.x || pt.y < (LONG)r.y || pt.x >= (LONG)(r.x + r.w) ||
	    pt.y >= (LONG)(r.y + r.h)) {
		return;
	}
	// Maps the point into window-local pixels, then scales it to the application's client size
	// when that differs. For example, rect 800x600 at (100,50) with the cursor at (500,350) gives
	// local (400,300); a 1600x1200 client turns that into (800,600). The products are taken in 64
	// bits so they cannot overflow.
	POINT local = {pt.x - (LONG)r.x, pt.y - (LONG)r.y};
	RECT client = {};
	if (GetClientRect(app, &client) && client.right > 0 && client.bottom > 0 &&
	    (client.right != (LONG)r.w || client.bottom != (LONG)r.h)) {
		local.x = (LONG)((int64_t)local.x * client.right / (int64_t)r.w);
		local.y = (LONG)((int64_t)local.y * client.bottom / (int64_t)r.h);
	}
	HWND to = app;
	// For captured windows the point is walked down to the deepest enabled, visible child under
	// it. The point is converted into each child's coordinates along the way, so the posted
	// messages reach the control under the cursor.
	if (s.is_capture) {
		HWND child = ChildWindowFromPointEx(app, local, CWP_SKIPDISABLED | CWP_SKIPINVISIBLE);
		while (child != nullptr && child != to) {
			MapWindowPoints(to, child, &local, 1);
			to = child;
			child = ChildWindowFromPointEx(to, local, CWP_SKIPDISABLED | CWP_SKIPINVISIBLE);
		}
	}
	// Mouse messages carry the coordinates as signed 16-bit values. The move is posted before the
	// press so the window sees the cursor at the point first.
	const LPARAM at = MAKELPARAM((WORD)(int16_t)local.x, (WORD)(int16_t)local.y);
	PostMessageW(to, WM_MOUSEMOVE, 0, at);
	PostMessageW(to, WM_LBUTTONDOWN, MK_LBUTTON, at);
	// The press never comes back up through forwarding; without its release
	// the window would keep a button held.
	PostMessageW(to, WM_LBUTTONUP, 0, at);
}
U_GUARD_CATCH_VOID

extern "C" void
service_ws_cmd_apply(d3d11_service_system *sys, const service_ws_cmd *cmd)
try {
	U_GUARD_TEST_POINT();
	try {
		// Mode transitions and the depth effect need no multi-compositor. Every other command is
		// dropped while sys->multi is null.
		if (cmd->type == SERVICE_WS_CMD_MODE_TRANSITION) {
			apply_mode_transition_cmd(sys, *cmd);
			return;
		}
		if (cmd->type == SERVICE_WS_CMD_DEPTH_EFFECT) {
			// Kept with the system, read by the empty-workspace screen.
			if (sys->ws_control.depth_effect != cmd->flag) {
				U_LOG_I("Workspace: depth effect %s", cmd->flag ? "on" : "off");
			}
			sys->ws_control.depth_effect = cmd->flag;
			return;
		}
		if (sys->multi != nullptr) {
			apply_slot_cmd(sys, sys->multi, *cmd);
		}
	} catch (...) {
		// The inner catch logs and swallows the error, so one failing command does not stop the
		// drain from applying the rest.
		U_LOG_E("Workspace: command %d failed", cmd->type);
	}
}
U_GUARD_CATCH_VOID

extern "C" void
service_ws_cmd_submit(d3d11_service_system *sys, const service_ws_cmd *cmd)
try {
	U_GUARD_TEST_POINT();
	// When the queue is not ready, is disabled or rejects the push, the command is applied at once
	// on the calling thread. That call blocks until the render mutex is free, so a rejected
	// command is still applied rather than lost.
	if (sys->ws_cmds.ready && service_ws_cmd_queue_enabled() && service_ws_cmd_push(&sys->ws_cmds.q, cmd)) {
		return;
	}
	svc_render_lock lock(sys);
	service_ws_cmd_apply(sys, cmd);
}
U_GUARD_CATCH_VOID

extern "C" void
service_ws_cmd_drain(d3d11_service_system *sys)
try {
	U_GUARD_TEST_POINT();
	if (!sys->ws_cmds.ready) {
		return;
	}
	// Everything waiting is taken in one call into a local array of the queue's capacity. Commands
	// are then applied in the order they were taken, outside the queue.
	service_ws_cmd cmds[SERVICE_WS_CMD_QUEUE_SIZE];
	const uint32_t n = service_ws_cmd_queue_take(&sys->ws_cmds.q, cmds);
	for (uint32_t i = 0; i < n; i++) {
		service_ws_cmd_apply(sys, &cmds[i]);
	}
}
U_GUARD_CATCH_VOID

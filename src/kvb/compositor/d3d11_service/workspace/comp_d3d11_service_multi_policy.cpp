// The workspace policy steps of the round (comp_d3d11_service_multi.h): the
// output window's close request, the foreground override and its ending,
// application windows that show themselves under the workspace, the
// automatic display mode of captured windows, pending window resizes and the
// queued input of a focused captured window.
#include "comp_d3d11_service_multi.h"
#include "comp_d3d11_service_mode_requests.h"
#include "comp_d3d11_service_multi_rules.h"
#include "comp_d3d11_service_split_frame.h"
#include "comp_d3d11_service_window_extras.h"

#include "util/u_logging.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int64_t k_override_ending_ns = 2000000000LL;
constexpr uint32_t k_forward_batch = 64;

// The window's DPI where the platform tells it (96 otherwise).
uint32_t
window_dpi(HWND hwnd)
{
	using dpi_fn = UINT(WINAPI *)(HWND);
	static const dpi_fn get = [] {
		FARPROC p = GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
		dpi_fn f = nullptr;
		static_assert(sizeof(f) == sizeof(p), "function pointers of one size");
		memcpy(&f, &p, sizeof(f));
		return f;
	}();
	const UINT dpi = get != nullptr ? get(hwnd) : 0;
	return dpi != 0 ? dpi : 96;
}

const char *
slot_name(const d3d11_multi_compositor *mc, int32_t slot)
{
	if (slot < 0 || slot >= SVC_MAX_SLOTS || mc->slots[slot].name[0] == '\0') {
		return "?";
	}
	return mc->slots[slot].name;
}

// The window an IPC slot stands for: the one it registered, else the
// client's own.
HWND
slot_app_window(const d3d11_multi_client_slot &s)
{
	if (s.app_hwnd != nullptr) {
		return static_cast<HWND>(s.app_hwnd);
	}
	return s.client != nullptr ? static_cast<HWND>(s.client->app_hwnd) : nullptr;
}

// The slot that holds the foreground this round: a settled foreground gives
// its slot (-1 for another window); while the foreground is still settling
// the running override stands as long as its slot may own the panel.
int32_t
foreground_slot(d3d11_multi_compositor *mc)
{
	HWND settled = static_cast<HWND>(svc_rule_settled_foreground(&mc->override_focus, pipeline_foreground_root()));
	if (settled != nullptr) {
		return pipeline_slot_for_hwnd(mc, settled);
	}
	return pipeline_slot_eligible(mc, mc->override_slot) ? mc->override_slot : -1;
}

void
end_override(d3d11_multi_compositor *mc)
{
	U_LOG_W("[pipeline] foreground override ended — workspace compose resumes");
	const int32_t previous = mc->override_slot;
	mc->override_slot = -1;
	pipeline_park_app_hwnd(mc, previous);
	mc->override_ending = true;
	mc->override_deadline_ns = svc_pipeline_now_ns() + k_override_ending_ns;
}

// The panel DP goes back to the service window; once it is there (or the
// deadline passed) the panel returns to the hardware state it had.
void
finish_override_ending(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	if (!mc->override_ending) {
		return;
	}
	pipeline_bind_panel_dp(sys, mc, mc->hwnd, false, false, service_split_present_device(sys));
	const bool bound = mc->panel_dp != nullptr && mc->dp_hwnd == mc->hwnd;
	if (!bound && svc_pipeline_now_ns() < mc->override_deadline_ns) {
		return;
	}
	mc->override_ending = false;
	service_request_mode_transition(sys, nullptr, -1, sys->hw_3d, false, "override_end");
}

// Application windows that show themselves under the workspace are hidden
// again: their pixels reach the panel through the atlas.
void
repark_stray_client_windows(d3d11_multi_compositor *mc)
{
	HWND fg = pipeline_foreground_root();
	const int64_t now = svc_pipeline_now_ns();
	for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
		d3d11_multi_client_slot &s = mc->slots[i];
		d3d11_service_compositor *c = s.client;
		if (!s.active || s.is_capture || c == nullptr || c->weave_hwnd != nullptr || c->render.own_window) {
			continue;
		}
		const bool own_presenter = c->presenter == SVC_PRESENTER_APP_HWND || c->presenter == SVC_PRESENTER_CLIENT_TEXTURE;
		HWND hwnd = own_presenter ? static_cast<HWND>(c->render.hwnd) : slot_app_window(s);
		if (hwnd == nullptr || !IsWindow(hwnd) || !IsWindowVisible(hwnd) || IsIconic(hwnd) || hwnd == fg) {
			continue;
		}
		ShowWindowAsync(hwnd, SW_HIDE);
		U_LOG_EVERY_NS_IN(&mc->stray_line[i], 1000000000LL, now, U_LOGGING_WARN,
		                  "[pipeline] slot %d ('%s') showed its own window %p under the workspace - re-parked (hidden); "
		                  "its pixels reach the panel via the atlas",
		                  i, slot_name(mc, i), static_cast<void *>(hwnd));
	}
}

} // namespace

void
multi_compositor_take_close_request(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	if (mc == nullptr || !comp_d3d11_window_take_close_request(mc->window)) {
		return;
	}
	U_LOG_W("[TRANSITION] window close requested a flat panel — queueing hardware 2D (#966)");
	service_request_mode_transition(sys, nullptr, -1, false, false, "window_close");
}

bool
multi_compositor_workspace_policy(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	// Which slots may own the panel follows their latest commits.
	pipeline_refresh_slots(mc, svc_pipeline_now_ns());
	const int32_t slot = foreground_slot(mc);
	if (slot >= 0 && slot != mc->override_slot) {
		U_LOG_W("[pipeline] foreground override -> slot %d ('%s')", slot, slot_name(mc, slot));
		const int32_t previous = mc->override_slot;
		mc->override_slot = slot;
		mc->override_ending = false;
		pipeline_rearm_focus_wish(mc, slot, "foreground override");
		pipeline_unpark_app_hwnd(mc, slot);
		pipeline_park_app_hwnd(mc, previous);
	}
	if (mc->override_slot >= 0 && slot == mc->override_slot) {
		service_ws_cmd_drain(sys);
		pipeline_default_policy_render(sys, mc, slot);
		return true;
	}
	if (mc->override_slot >= 0) {
		end_override(mc);
	}
	finish_override_ending(sys, mc);
	repark_stray_client_windows(mc);
	return false;
}

void
multi_compositor_auto_display_mode(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	const int32_t focused = mc->focus.focused;
	const bool capture = focused >= 0 && focused < SVC_MAX_SLOTS && mc->slots[focused].active &&
	                     mc->slots[focused].is_capture;
	if (capture == mc->focus_on_capture) {
		return;
	}
	mc->focus_on_capture = capture;
	const kvb_device *head = sys->head;
	if (head == nullptr || head->hmd == nullptr) {
		return;
	}
	const uint32_t count = std::min<uint32_t>(head->rendering_mode_count, KVB_MAX_RENDERING_MODES);
	const uint32_t current = head->hmd->current_rendering_mode;
	const bool current_3d = current < count && head->rendering_modes[current].hardware_display_3d;
	const svc_auto_mode r = svc_rule_auto_mode(!capture, capture, count, current, current_3d, sys->last_3d_mode);
	sys->last_3d_mode = r.last_3d_mode;
	if (!r.flip) {
		return;
	}
	multi_compositor_request_mode_flip(sys, r.target, focused);
	U_LOG_W("Multi-comp: auto display mode → %s (focused slot %d, type=%s)", capture ? "2D" : "3D", focused,
	        capture ? "capture" : "IPC");
}

void
multi_compositor_apply_pending_resizes(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	for (d3d11_multi_client_slot &s : mc->slots) {
		if (!s.active || !s.pending_resize) {
			continue;
		}
		HWND hwnd = s.is_capture ? static_cast<HWND>(s.app_hwnd) : slot_app_window(s);
		if (hwnd == nullptr || !IsWindow(hwnd)) {
			continue; // kept for a later round
		}
		if (s.is_capture) {
			const svc_resize_box b = svc_rule_capture_window_box(s.window_width_m, s.window_height_m, window_dpi(hwnd));
			SetWindowPos(hwnd, nullptr, 0, 0, b.width, b.height,
			             SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
			U_LOG_I("Multi-comp: resized capture HWND %p to %dx%d px", static_cast<void *>(hwnd), b.width, b.height);
		} else {
			const svc_rect_i &r = s.window_rect;
			const svc_resize_box b =
			    svc_rule_app_window_box(sys->base.info.display_pixel_width, sys->base.info.display_pixel_height,
			                            static_cast<uint32_t>(r.w), static_cast<uint32_t>(r.h));
			SetWindowPos(hwnd, HWND_BOTTOM, b.x, b.y, b.width, b.height, SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
			U_LOG_I("Multi-comp: resized app HWND %p to pos=(%d,%d) size=%ux%u (centered, visual rect=%u,%u,%u,%u)",
			        static_cast<void *>(hwnd), b.x, b.y, static_cast<uint32_t>(b.width),
			        static_cast<uint32_t>(b.height), static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y),
			        static_cast<uint32_t>(r.w), static_cast<uint32_t>(r.h));
		}
		s.pending_resize = false;
	}
}

void
multi_compositor_forward_queued_input(d3d11_multi_compositor *mc)
{
	if (mc->window == nullptr) {
		return;
	}
	comp_d3d11_window_key keys[k_forward_batch];
	const uint32_t n = comp_d3d11_window_drain_inject_queue(mc->window, keys, k_forward_batch);
	HWND target = mc->input_target_hwnd;
	if (n == 0 || target == nullptr) {
		return;
	}
	svc_queued_input events[k_forward_batch];
	for (uint32_t i = 0; i < n; i++) {
		events[i] = {keys[i].message, keys[i].wparam, keys[i].lparam, keys[i].x, keys[i].y};
	}
	POINT origin = {0, 0};
	ClientToScreen(target, &origin);
	const svc_input_frame frame = {origin.x,
	                               origin.y,
	                               GetSystemMetrics(SM_XVIRTUALSCREEN),
	                               GetSystemMetrics(SM_YVIRTUALSCREEN),
	                               GetSystemMetrics(SM_CXVIRTUALSCREEN),
	                               GetSystemMetrics(SM_CYVIRTUALSCREEN)};
	INPUT inputs[k_forward_batch];
	const uint32_t count = svc_rule_forward_inputs(events, n, &frame, inputs, k_forward_batch);
	for (uint32_t i = 0; i < count; i++) {
		// The output window knows its own injections by this mark.
		if (inputs[i].type == INPUT_MOUSE) {
			inputs[i].mi.dwExtraInfo = HVN_INJECTED_INPUT_TAG;
		}
	}
	if (count > 0) {
		multi_compositor_forward_input(mc, inputs, count);
	}
}

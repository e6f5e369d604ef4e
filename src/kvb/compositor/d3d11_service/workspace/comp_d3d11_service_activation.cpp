// Workspace mode and captured windows of the service compositor
// (comp_d3d11_service_workspace.h): switching workspace mode, the
// controller's request for the workspace, and adding and removing windows of
// other programs as workspace slots.
#include "comp_d3d11_service_internal.h"

#include "u_guard.h"
#include "util/u_logging.h"

#include <thread>

// Switches the service between workspace mode and its default presenter policy, and turns windows
// of other programs into workspace slots and back. workspace_active, the multi-compositor and its
// slots are changed under the render lock, while workspace_requested is an atomic written without
// it. The legacy standalone path builds, suspends and resumes the workspace window, its display
// processor and render thread; the other path only changes policy, minimising or showing client
// windows. A captured window's placement and extended style are kept in its slot extras so that
// releasing the capture can put the window back. Setting the mode here only stores the flag under
// the lock.
extern "C" void
comp_d3d11_service_set_workspace_mode(kvb_system_compositor *xsysc, bool enabled)
try {
	U_GUARD_TEST_POINT();
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	svc_render_lock lock(sys);
	sys->workspace_active = enabled;
}
U_GUARD_CATCH_VOID

namespace {

// The window an IPC client's slot shows: the slot's, else the one its
// compositor owns.
HWND
client_window(const d3d11_multi_client_slot &s)
{
	if (s.app_hwnd != nullptr) {
		return static_cast<HWND>(s.app_hwnd);
	}
	const d3d11_service_compositor *c = s.client;
	// A compositor's render window counts only when it owns that window; otherwise there is no
	// window to show or hide.
	return c != nullptr && c->render.own_window ? static_cast<HWND>(c->render.hwnd) : nullptr;
}

bool
live_window(HWND hwnd)
{
	return hwnd != nullptr && IsWindow(hwnd);
}

// A flip still pending when the workspace goes is taken back: the clients
// return to the source mode and the curtain comes down.
void
revert_pending_flip(d3d11_service_system *sys)
{
	svc_ws_flip &f = sys->ws_control.flip;
	if (f.state == SVC_WS_FLIP_IDLE) {
		return;
	}
	U_LOG_W("[mode_flip] deactivate with a pending flip %u -> %u — reverting (#761)", f.source, f.target);
	// Clients are told to go from the target mode back to the source. This is skipped when the
	// head has no modes or the flip would be a no-op, but the flip state is cleared regardless.
	if (sys->head != nullptr && sys->head->rendering_mode_count > 0 && f.target != f.source) {
		service_broadcast_rendering_mode(sys, sys->head, f.target, f.source);
	}
	f.state = SVC_WS_FLIP_IDLE;
	f.curtain = false;
}

// Frees a captured window's slot and gives the window back to the desktop.
// Callers hold the render lock.
bool
release_capture(d3d11_service_system *sys, int32_t slot)
{
	// What to give back, read before the slot is freed.
	const svc_ws_slot_extras &x = svc_ws_slot_extras_for(sys, slot);
	const bool placement_saved = x.placement_saved;
	const WINDOWPLACEMENT placement = x.placement;
	const uint64_t ex_style = x.ex_style;
	// The window is read before the slot is freed too, since the slot's app_hwnd is not kept
	// afterwards.
	HWND hwnd = static_cast<HWND>(sys->multi->slots[slot].app_hwnd);
	// A slot that cannot be removed returns false with the window left untouched.
	if (!multi_compositor_remove_capture_client(sys, slot)) {
		return false;
	}
	// Placement is given back only when it was saved at capture time and the window still exists.
	if (placement_saved && live_window(hwnd)) {
		window_op_post_restore_2d(hwnd, &placement, ex_style);
	}
	return true;
}


/*
 * The legacy standalone path: the workspace window, its display processor
 * and the render thread live only while the workspace is active.
 */

// Live clients presenting on their own get a slot each and move into the
// workspace on their next frame. Callers hold the render lock.
void
enrol_standalone_clients_locked(d3d11_service_system *sys)
{
	d3d11_multi_compositor *mc = sys->multi;
	if (mc == nullptr) {
		return;
	}
	// clients_mutex is taken while the render lock is held, so code taking both must take them in
	// this order.
	std::lock_guard<std::mutex> guard(sys->clients_mutex);
	for (d3d11_service_compositor *c : sys->clients) {
		bool held = false;
		for (const d3d11_multi_client_slot &s : mc->slots) {
			// Clients already holding an active slot, controllers and bridge relays are skipped.
			held = held || (s.active && s.client == c);
		}
		if (held || c->controller || c->bridge_relay) {
			continue;
		}
		const int slot = multi_compositor_register_client(mc, c);
		// The first failure stops enrolment, and later clients stay where they are.
		if (slot < 0) {
			U_LOG_W("Workspace: no free slot to enrol a standalone client");
			break;
		}
		c->slot = slot;
		c->reverse_hot_switch_pending = true;
		U_LOG_I("Workspace: enrolled standalone client into slot %d", slot);
	}
}

bool
legacy_activate(d3d11_service_system *sys)
{
	HWND foreground = nullptr;
	{
		svc_render_lock lock(sys);
		d3d11_multi_compositor *mc = sys->multi;
		// A suspended workspace is resumed in place, with its record, window and slots kept.
		// Otherwise the window is built, or rebuilt if the user dismissed it.
		if (mc != nullptr && mc->suspended) {
			U_LOG_W("Workspace: resuming from suspended state");
			mc->suspended = false;
			sys->workspace_active = true;
			for (int i = 0; i < SVC_MAX_SLOTS; i++) {
				const d3d11_multi_client_slot &s = mc->slots[i];
				// Only IPC clients are flagged; capture slots keep rendering from their windows.
				if (s.active && !s.is_capture && s.client != nullptr) {
					s.client->reverse_hot_switch_pending = true;
					U_LOG_I("Workspace resume: flagged slot %d for lazy reverse hot-switch", i);
				}
			}
			if (mc->hwnd != nullptr) {
				ShowWindowAsync(mc->hwnd, SW_SHOW);
				mc->window_shown = true;
			}
			// The panel processor is rebuilt only when legacy_deactivate released it and the
			// device is not lost.
			if (mc->panel_dp == nullptr && sys->device_lost.load() == 0 && mc->hwnd != nullptr) {
				pipeline_bind_panel_dp(sys, mc, mc->hwnd, false, false, nullptr);
				if (mc->panel_dp != nullptr) {
					U_LOG_W("Workspace resume: display processor recreated");
				} else {
					U_LOG_E("Workspace resume: failed to recreate display processor");
				}
			}
			capture_render_thread_start(sys);
			enrol_standalone_clients_locked(sys);
			U_LOG_W("Workspace: resumed — window shown, DP recreated, render running");
			foreground = mc->hwnd;
		} else {
			if (mc != nullptr && mc->dismissed) {
				// The window the user closed is rebuilt with a new record:
				// the old one's display processor, swap chain, window and
				// render thread go with it. Its thread takes the render
				// lock, so the lock is let go while it ends.
				U_LOG_W("Workspace: resetting dismissed state from previous session");
				// The record is detached before the lock is dropped, so code taking the lock
				// meanwhile finds no workspace. The lock is taken again before the guard's scope
				// ends, because the guard releases it.
				sys->multi = nullptr;
				sys->render_mutex.unlock();
				multi_compositor_destroy(&mc);
				sys->render_mutex.lock();
			}
			sys->workspace_active = true;
			const kvb_result ret = multi_compositor_ensure_output(sys);
			// The mode is switched back off when no window could be made.
			if (ret != KVB_SUCCESS || sys->multi == nullptr) {
				U_LOG_E("Workspace: failed to create workspace window (ret=%d)", static_cast<int>(ret));
				sys->workspace_active = false;
				return false;
			}
			capture_render_thread_start(sys);
			enrol_standalone_clients_locked(sys);
			U_LOG_W("Workspace: window created for empty workspace (ready for Ctrl+O)");
			// Unlike the resume branch, no window is brought to the foreground here.
			return true;
		}
	}
	if (foreground != nullptr) {
		// Called after the render lock is released.
		SetForegroundWindow(foreground);
	}
	return true;
}

void
legacy_deactivate(d3d11_service_system *sys)
{
	HWND hide = nullptr;
	{
		svc_render_lock lock(sys);
		d3d11_multi_compositor *mc = sys->multi;
		if (mc == nullptr) {
			U_LOG_I("Workspace deactivate: no multi-comp — nothing to do");
			return;
		}
		// A second deactivate on a suspended workspace does nothing.
		if (mc->suspended) {
			U_LOG_I("Workspace deactivate: already suspended");
			return;
		}
		U_LOG_W("Workspace deactivate: beginning teardown");
		sys->workspace_active = false;
		for (int i = 0; i < SVC_MAX_SLOTS; i++) {
			const d3d11_multi_client_slot &s = mc->slots[i];
			if (!s.active || !s.is_capture) {
				continue;
			}
			HWND hwnd = static_cast<HWND>(s.app_hwnd);
			// Every capture is released, so captured windows return to the desktop before the
			// render thread stops.
			if (release_capture(sys, i) && live_window(hwnd)) {
				U_LOG_I("Workspace deactivate: queued 2D window restore HWND=%p", static_cast<void *>(hwnd));
			}
		}
		svc_focus_state_init(&mc->focus);
		svc_ws_flip &f = sys->ws_control.flip;
		if (f.state != SVC_WS_FLIP_IDLE) {
			U_LOG_W("[mode_flip] workspace deactivate with a pending flip %u -> %u — reverting (#761)", f.source,
			        f.target);
			if (sys->head != nullptr && sys->head->rendering_mode_count > 0 && f.target != f.source) {
				service_broadcast_rendering_mode(sys, sys->head, f.target, f.source);
			}
			f.state = SVC_WS_FLIP_IDLE;
			f.curtain = false;
		}
		// The render thread finishes its last round without the lock.
		capture_render_thread_request_stop(sys);
		sys->render_mutex.unlock();
		// Waits up to 5000 ms for the thread's exit event; a null event counts as ended. A join
		// from the render thread itself is skipped, since std::thread cannot join itself.
		const bool ended = mc->thread_exited == nullptr || WaitForSingleObject(mc->thread_exited, 5000) == WAIT_OBJECT_0;
		if (ended && mc->thread.joinable() && mc->thread.get_id() != std::this_thread::get_id()) {
			mc->thread.join();
			U_LOG_I("Workspace deactivate: render thread joined");
		} else if (!ended) {
			U_LOG_E("Workspace deactivate: the render thread did not end within 5 s");
		}
		// The lock is taken again even when the thread did not end, and teardown goes on with the
		// thread unjoined.
		sys->render_mutex.lock();
		// The panel processor is asked out of its display mode before it is released; resume
		// rebuilds it.
		if (mc->panel_dp != nullptr) {
			dp_request_display_mode_checked(mc->panel_dp, false, "legacy_deactivate", __LINE__);
			pipeline_release_panel_dp_for_hwnd(mc, mc->dp_hwnd, false);
		}
		// Marked suspended rather than destroyed, so the next activate resumes this record.
		mc->suspended = true;
		hide = mc->hwnd;
		mc->window_shown = false;
	}
	if (hide != nullptr) {
		// Hidden asynchronously after the lock is released.
		ShowWindowAsync(hide, SW_HIDE);
	}
	U_LOG_W("Workspace deactivate: complete — captures stopped, multi-comp suspended, IPC clients will lazy-switch "
	        "to standalone on next frame");
}

} // namespace

extern "C" bool
comp_d3d11_service_ensure_workspace_window(kvb_system_compositor *xsysc)
try {
	U_GUARD_TEST_POINT();
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return false;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	if (sys->legacy_standalone) {
		return legacy_activate(sys);
	}
	HWND foreground = nullptr;
	{
		svc_render_lock lock(sys);
		// Remembered so that a failure below turns the mode back off only when this call turned it
		// on.
		const bool switched_on = !sys->workspace_active;
		if (switched_on) {
			sys->workspace_active = true;
			U_LOG_I("Workspace mode activated for D3D11 service system (via ensure_workspace_window)");
		}
		const kvb_result ret = multi_compositor_ensure_output(sys);
		d3d11_multi_compositor *mc = sys->multi;
		if (ret != KVB_SUCCESS || mc == nullptr) {
			U_LOG_E("[pipeline] activate: no multi-comp output (ret=%d)", static_cast<int>(ret));
			// Workspace mode without a window to show is not left on.
			if (switched_on) {
				sys->workspace_active = false;
			}
			return false;
		}
		// Clears any suspension left by legacy handling, then starts the render thread.
		mc->suspended = false;
		capture_render_thread_start(sys);
		for (int i = 0; i < SVC_MAX_SLOTS; i++) {
			const d3d11_multi_client_slot &s = mc->slots[i];
			if (!s.active || s.is_capture || s.client == nullptr) {
				continue;
			}
			// A present-owner weaves its own window, so that window stays on the desktop.
			if (s.client->presenter == SVC_PRESENTER_SELF) {
				U_LOG_I("[pipeline] activate: slot %d is a present-owner (weave hwnd=%p) — left on the desktop, not a "
				        "workspace window (#1323)",
				        i, s.client->render.hwnd);
				continue;
			}
			// Composed clients reach the panel through the atlas, so their windows are minimised
			// without waiting.
			HWND hwnd = client_window(s);
			if (live_window(hwnd)) {
				ShowWindowAsync(hwnd, SW_MINIMIZE);
				U_LOG_I("[pipeline] activate: minimised slot %d's window %p (composed client; its pixels reach the "
				        "panel via the atlas)",
				        i, static_cast<void *>(hwnd));
			}
		}
		pipeline_bind_panel_dp(sys, mc, mc->hwnd, false, false, nullptr);
		// window_shown keeps repeated activations from showing the window again.
		if (mc->hwnd != nullptr && !mc->window_shown) {
			mc->window_shown = true;
			ShowWindowAsync(mc->hwnd, SW_SHOW);
		}
		svc_focus_state_init(&mc->focus);
		U_LOG_I("[pipeline] workspace activated — policy switch only, nothing rebuilt");
		foreground = mc->hwnd;
	}
	if (foreground != nullptr) {
		SetForegroundWindow(foreground);
	}
	return true;
}
U_GUARD_CATCH(false)

extern "C" void
comp_d3d11_service_deactivate_workspace(kvb_system_compositor *xsysc)
try {
	U_GUARD_TEST_POINT();
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	if (sys->legacy_standalone) {
		legacy_deactivate(sys);
		return;
	}
	// The non-legacy path tears nothing down: the render thread, panel processor and slots stay as
	// they are.
	svc_render_lock lock(sys);
	d3d11_multi_compositor *mc = sys->multi;
	if (mc == nullptr) {
		U_LOG_I("[pipeline] deactivate: no multi-comp — nothing to do");
		return;
	}
	sys->workspace_active = false;
	// Captures are released. Of the IPC clients, only those presenting through an application
	// window or a client texture get their windows shown again, without activation.
	for (int i = 0; i < SVC_MAX_SLOTS; i++) {
		const d3d11_multi_client_slot &s = mc->slots[i];
		if (!s.active) {
			continue;
		}
		if (s.is_capture) {
			release_capture(sys, i);
			continue;
		}
		const d3d11_service_compositor *c = s.client;
		if (c == nullptr || (c->presenter != SVC_PRESENTER_APP_HWND && c->presenter != SVC_PRESENTER_CLIENT_TEXTURE)) {
			continue;
		}
		HWND hwnd = client_window(s);
		if (live_window(hwnd)) {
			ShowWindowAsync(hwnd, SW_SHOWNOACTIVATE);
		}
	}
	svc_focus_state_init(&mc->focus);
	// Done last, after the focus state is reset, so clients are returned to the source mode of any
	// pending flip.
	revert_pending_flip(sys);
	U_LOG_I("[pipeline] workspace deactivated — default presenter policy resumes; render thread, panel DP and every "
	        "client untouched");
}
U_GUARD_CATCH_VOID

extern "C" void
comp_d3d11_service_set_workspace_requested(kvb_system_compositor *xsysc, bool requested)
{
	if (comp_d3d11_service_is_d3d11_service(xsysc)) {
		// An atomic store, made without the render lock. add_capture_client reads it to turn
		// workspace mode on when the first capture arrives.
		svc_system(xsysc)->ws_control.workspace_requested.store(requested);
	}
}

extern "C" int32_t
comp_d3d11_service_add_capture_client(kvb_system_compositor *xsysc, void *hwnd, const char *name)
try {
	U_GUARD_TEST_POINT();
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return -1;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	bool switched_on = false;
	{
		svc_render_lock lock(sys);
		// A request from the controller turns workspace mode on lazily, here. Without a request
		// the capture is refused.
		if (!sys->workspace_active && sys->ws_control.workspace_requested.load()) {
			sys->workspace_active = true;
			switched_on = true;
			U_LOG_I("Workspace mode activated for D3D11 service system (via capture client)");
		}
		if (!sys->workspace_active) {
			U_LOG_E("Workspace: add_capture_client — workspace mode not active");
			return -1;
		}
	}
	// Workspace mode switched on here is switched off again when no capture
	// comes of it: a workspace without a window to show is not left on.
	auto undo = [&]() {
		if (switched_on) {
			svc_render_lock lock(sys);
			sys->workspace_active = false;
		}
	};
	if (hwnd == nullptr || !IsWindow(static_cast<HWND>(hwnd))) {
		U_LOG_E("Workspace: add_capture_client — invalid HWND=0x%llx",
		        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
		undo();
		return -1;
	}
	// Called between the two locked sections.
	const kvb_result ret = multi_compositor_ensure_output(sys);
	if (ret != KVB_SUCCESS || sys->multi == nullptr) {
		U_LOG_E("Workspace: add_capture_client — failed to init multi-compositor (ret=%d)", static_cast<int>(ret));
		undo();
		return -1;
	}
	int slot = -1;
	{
		svc_render_lock lock(sys);
		// A null name becomes an empty one.
		slot = multi_compositor_add_capture_client(sys, static_cast<HWND>(hwnd), name != nullptr ? name : "");
		if (slot >= 0) {
			svc_ws_slot_extras &x = svc_ws_slot_extras_for(sys, slot);
			// length must be set before GetWindowPlacement. If the call fails, placement_saved
			// stays false and releasing the capture will not restore placement.
			x.placement.length = sizeof(x.placement);
			x.placement_saved = GetWindowPlacement(static_cast<HWND>(hwnd), &x.placement) != FALSE;
			// The extended style is saved alongside the placement so that releasing the capture
			// can restore it.
			x.ex_style = static_cast<uint64_t>(GetWindowLongPtrA(static_cast<HWND>(hwnd), GWL_EXSTYLE));
		}
	}
	if (slot < 0) {
		undo();
	}
	// The slot on success; -1 after undo when no slot was free.
	return slot;
}
U_GUARD_CATCH(-1)

extern "C" bool
comp_d3d11_service_remove_capture_client(kvb_system_compositor *xsysc, int32_t slot)
try {
	U_GUARD_TEST_POINT();
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return false;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	svc_render_lock lock(sys);
	// A negative slot turns into a huge unsigned value and fails the range check: -1 becomes
	// 4294967295.
	if (!sys->workspace_active || sys->multi == nullptr || static_cast<uint32_t>(slot) >= SVC_MAX_SLOTS) {
		return false;
	}
	// Only capture slots are removed; a slot held by an IPC client answers false.
	return sys->multi->slots[slot].is_capture && release_capture(sys, slot);
}
U_GUARD_CATCH(false)

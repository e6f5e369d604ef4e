// Mode requests, the 2D failsafe and forced 3D
// (comp_d3d11_service_mode_requests.h).
#include "comp_d3d11_service_internal.h"

#include "kvb_display_processor.h"
#include "os_time.h"
#include "u_guard.h"
#include "u_logging.h"

#include <cstring>

namespace {

// True only while the multi-compositor exists and its running flag is nonzero;
// service_request_mode_transition queues commands only in that case.
bool
render_thread_running(d3d11_service_system *sys)
{
	return sys->multi != nullptr && sys->multi->running.load() != 0;
}

// The processor a request drives: none while the device is lost; the
// client's own on the legacy path; the panel's otherwise.
kvb_display_processor_d3d11 *
request_dp(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	// A lost device yields no processor, so the grant check, the failsafe and the forced 3D all
	// treat the request as one nothing can apply.
	if (sys->device_lost.load() != 0) {
		return nullptr;
	}
	if (sys->legacy_standalone) {
		return c != nullptr ? c->render.dp : nullptr;
	}
	return sys->multi != nullptr ? sys->multi->panel_dp : nullptr;
}

bool
head_has_display(const d3d11_service_system *sys)
{
	return sys->head != nullptr && sys->head->hmd != nullptr && sys->head->rendering_mode_count > 0;
}

uint32_t
mode_count(const kvb_device *head)
{
	// Clamps the head's reported count to the array bound, so indexing rendering_modes never goes
	// past KVB_MAX_RENDERING_MODES whatever the device reports.
	return head->rendering_mode_count < KVB_MAX_RENDERING_MODES ? head->rendering_mode_count : KVB_MAX_RENDERING_MODES;
}

bool
is_3d_mode(const kvb_device *head, int64_t index)
{
	// Takes int64_t so that both a negative request and a uint32_t index such as last_3d_mode can
	// be tested; a negative or out-of-range index counts as not 3D.
	return head != nullptr && index >= 0 && index < mode_count(head) &&
	       head->rendering_modes[index].hardware_display_3d;
}

// Outside the workspace the focused client holds the lease; in the
// workspace on the pipeline the client of the focused slot; on the legacy
// path in the workspace nobody.
bool
holds_lease(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	if (!sys->workspace_active) {
		return c->focused;
	}
	d3d11_multi_compositor *mc = sys->multi;
	if (sys->legacy_standalone || mc == nullptr) {
		return false;
	}
	// A negative focused index means no slot has focus, so nobody holds the lease; the index is
	// range-checked before the slot is read.
	const int32_t f = mc->focus.focused;
	return f >= 0 && f < SVC_MAX_SLOTS && mc->slots[f].active && mc->slots[f].client == c;
}

bool
window_flag(void *hwnd, const wchar_t *name)
{
	// IsWindow rejects a handle whose window is gone; any non-null property value counts as the
	// flag being set.
	return hwnd != nullptr && IsWindow(static_cast<HWND>(hwnd)) && GetPropW(static_cast<HWND>(hwnd), name) != nullptr;
}

void *
service_window_of(d3d11_service_compositor *c)
{
	// Only a window the service created for the client is checked; a client without one yields
	// null, which window_flag treats as unset.
	return c->render.own_window ? c->render.hwnd : nullptr;
}

void *
output_window(d3d11_service_system *sys)
{
	return sys->multi != nullptr ? static_cast<void *>(sys->multi->hwnd) : nullptr;
}

// For the failsafe: the output window or the own window of any slot's client.
bool
bridge_active_anywhere(d3d11_service_system *sys)
{
	// Without the relay flag no window is consulted, so the failsafe proceeds as if no bridge
	// existed.
	if (!svc_bridge_relay_flag(sys)) {
		return false;
	}
	if (window_flag(output_window(sys), L"HVN_BridgeClientActive")) {
		return true;
	}
	d3d11_multi_compositor *mc = sys->multi;
	if (mc == nullptr) {
		return false;
	}
	// Inactive slots and slots without a client are skipped, and the first flagged window ends the
	// scan.
	for (const d3d11_multi_client_slot &s : mc->slots) {
		if (s.active && s.client != nullptr && window_flag(service_window_of(s.client), L"HVN_BridgeClientActive")) {
			return true;
		}
	}
	return false;
}

} // namespace

extern "C" enum svc_mode_denial
svc_mode_request_reason(bool service_driven, bool workspace_active, bool bridge_active, bool lease_held, bool can_apply)
{
	// Service-driven requests skip the workspace, bridge and lease checks and fail only when
	// nothing can apply them. Example: service_driven false, workspace_active false, bridge_active
	// true, lease_held true gives SVC_MODE_DENIED_BRIDGE even though the lease is held.
	if (service_driven) {
		return can_apply ? SVC_MODE_GRANTED : SVC_MODE_DENIED_NO_DP;
	}
	if (workspace_active) {
		return SVC_MODE_DENIED_WORKSPACE;
	}
	if (bridge_active) {
		return SVC_MODE_DENIED_BRIDGE;
	}
	if (!lease_held) {
		return SVC_MODE_DENIED_NO_LEASE;
	}
	return can_apply ? SVC_MODE_GRANTED : SVC_MODE_DENIED_NO_DP;
}

extern "C" bool
service_bridge_active_for(d3d11_service_system *sys, d3d11_service_compositor *c)
try {
	U_GUARD_TEST_POINT();
	if (sys == nullptr || c == nullptr || !svc_bridge_relay_flag(sys)) {
		return false;
	}
	// A client's own service window takes precedence; only a client without one is judged by the
	// shared output window.
	void *own = service_window_of(c);
	return window_flag(own != nullptr ? own : output_window(sys), L"HVN_BridgeClientActive");
}
U_GUARD_CATCH(false)

extern "C" void
push_mode_request_denied(d3d11_service_compositor *c, int32_t content, int32_t hw, uint32_t reason)
try {
	U_GUARD_TEST_POINT();
	// Without a sink the refusal is neither pushed nor logged.
	if (c == nullptr || c->sink == nullptr) {
		return;
	}
	kvb_session_event e;
	// Zeroing first leaves every event field not set below at zero.
	std::memset(&e, 0, sizeof(e));
	e.display_mode_denied.type = KVB_SESSION_EVENT_DISPLAY_MODE_REQUEST_DENIED;
	e.display_mode_denied.requested_mode = static_cast<uint32_t>(content);
	e.display_mode_denied.hardware_3d_state = static_cast<uint32_t>(hw);
	e.display_mode_denied.reason = reason;
	kvb_session_event_sink_push(c->sink, &e);
	U_LOG_W("[lease] mode request DENIED for client '%s' (content=%u hw=%d): reason=%u", c->name,
	        static_cast<uint32_t>(content), hw, reason);
}
U_GUARD_CATCH_VOID

extern "C" bool
service_request_mode_transition(d3d11_service_system *sys,
                                d3d11_service_compositor *c,
                                int32_t target_mode,
                                bool hardware_3d,
                                bool skip_dp,
                                const char *name)
try {
	U_GUARD_TEST_POINT();
	if (sys == nullptr) {
		return false;
	}
	// Without a running render thread nothing would drain the queue, so the transition runs on the
	// calling thread; skip_dp leaves the panel alone and changes only the head's mode and the
	// recorded state.
	if (sys->legacy_standalone || !render_thread_running(sys)) {
		kvb_display_processor_d3d11 *dp = skip_dp ? nullptr : request_dp(sys, c);
		return apply_mode_transition(sys, sys->head, dp, target_mode, hardware_3d, name);
	}
	service_ws_cmd cmd;
	std::memset(&cmd, 0, sizeof(cmd));
	cmd.type = SERVICE_WS_CMD_MODE_TRANSITION;
	// Slot -1 marks the command as not tied to a slot; the name pointer is stored as is, and
	// callers in this file pass string literals.
	cmd.slot = -1;
	cmd.content_mode = target_mode;
	cmd.hardware_3d = hardware_3d;
	cmd.skip_dp = skip_dp;
	cmd.name = name;
	// True means queued only; a refusal later on the render thread is not reported back through
	// this return.
	service_ws_cmd_submit(sys, &cmd);
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
service_apply_pending_mode(d3d11_service_system *sys,
                           d3d11_service_compositor *c,
                           bool bridge_active,
                           bool service_driven,
                           bool may_withdraw)
try {
	U_GUARD_TEST_POINT();
	if (sys == nullptr || c == nullptr) {
		return false;
	}
	// Exchanging with -1 consumes each request exactly once; -1 in both means nothing is pending.
	const int32_t content = c->pending_rendering_mode.exchange(-1);
	const int32_t hw = c->pending_display_3d.exchange(-1);
	if (content < 0 && hw < 0) {
		return false;
	}
	// can_apply needs both a processor and a head with display parts, and the reason is decided
	// before any state changes.
	kvb_display_processor_d3d11 *dp = request_dp(sys, c);
	uint32_t reason = svc_mode_request_reason(service_driven, sys->workspace_active, bridge_active,
	                                          holds_lease(sys, c), dp != nullptr && head_has_display(sys));
	if (reason == SVC_MODE_GRANTED) {
		c->mode_requested = true;
		kvb_device *head = sys->head;
		int32_t target = -1;
		bool want_3d = sys->hw_3d;
		// Example: content 2 naming a 3D mode with hw -1 gives target 2, want_3d true and
		// applied_hw_request -1. Content -1 with hw 0 gives target -1 (keep the current mode),
		// want_3d false and applied_hw_request 0, which later stops weave_force_3d_if_needed from
		// forcing 3D. A content index past the clamped count leaves target at -1.
		if (content >= 0 && static_cast<uint32_t>(content) < mode_count(head)) {
			target = content;
			want_3d = head->rendering_modes[content].hardware_display_3d;
		}
		// An explicit hardware request overrides the mode's own 3D flag and is remembered; a
		// content-only request clears the remembered one.
		if (hw >= 0) {
			want_3d = hw != 0;
			c->applied_hw_request = hw != 0 ? 1 : 0;
		} else if (content >= 0) {
			c->applied_hw_request = -1;
		}
		// Before a switch to 2D, a published weave wish is withdrawn and the processor is asked
		// for 2D directly, preferring the client's weave processor; the result of that direct
		// request is ignored.
		if (!want_3d && may_withdraw && c->wish_published) {
			kvb_display_processor_d3d11 *wdp = c->weave_dp != nullptr ? c->weave_dp : dp;
			service_weave_wish_withdraw(sys, c, wdp, "app requested hardware 2D");
			(void)dp_request_display_mode_checked(wdp, false, "app_mode", __LINE__);
		}
		if (service_request_mode_transition(sys, c, target, want_3d, false, "app_mode")) {
			U_LOG_I("[app_mode] %s IPC client '%s' requested mode (content=%u hw_req=%d) -> target=%d 3D=%d via=queue",
			        service_driven ? "service-driven" : "lease-holding", c->name, static_cast<uint32_t>(content), hw,
			        target, want_3d ? 1 : 0);
			return true;
		}
		// Only the immediate path can return false here, so REFUSED reports a transition that ran
		// on this thread and failed.
		reason = SVC_MODE_DENIED_REFUSED;
	}
	push_mode_request_denied(c, content, hw, reason);
	return false;
}
U_GUARD_CATCH(false)

extern "C" uint32_t
svc_count_3d_survivors(d3d11_service_system *sys, d3d11_service_compositor *leaving, bool *any_present_owner)
try {
	U_GUARD_TEST_POINT();
	bool owner = false;
	uint32_t n = 0;
	// Slot clients are remembered so the client list below does not count the same client twice.
	std::vector<d3d11_service_compositor *> counted;
	if (sys != nullptr && sys->multi != nullptr) {
		for (const d3d11_multi_client_slot &s : sys->multi->slots) {
			// Capture slots, empty slots and the leaving client never count as survivors.
			if (!s.active || s.is_capture || s.client == nullptr || s.client == leaving) {
				continue;
			}
			n++;
			counted.push_back(s.client);
			owner = owner || s.client->weave_hwnd != nullptr;
		}
	}
	if (sys != nullptr) {
		// The client list is walked under clients_mutex; bridge relay clients are skipped.
		std::lock_guard<std::mutex> guard(sys->clients_mutex);
		for (d3d11_service_compositor *o : sys->clients) {
			if (o == leaving || o->bridge_relay ||
			    std::find(counted.begin(), counted.end(), o) != counted.end()) {
				continue;
			}
			const bool weaves = o->weave_hwnd != nullptr;
			// On the legacy path any client with its own display processor counts, but only
			// weaving clients set the owner flag; on the pipeline only weaving clients count.
			// Example: pipeline, one active slot and two non-weaving listed clients outside the
			// slots gives n = 1.
			if (sys->legacy_standalone ? o->render.dp != nullptr : weaves) {
				n++;
				owner = owner || weaves;
			}
		}
	}
	if (any_present_owner != nullptr) {
		*any_present_owner = owner;
	}
	return n;
}
U_GUARD_CATCH(0)

extern "C" void
service_failsafe_hardware_2d_on_teardown(d3d11_service_system *sys,
                                         d3d11_service_compositor *leaving,
                                         uint32_t survivors,
                                         bool any_owner)
try {
	U_GUARD_TEST_POINT();
	if (sys == nullptr || leaving == nullptr) {
		return;
	}
	// Nothing happens without a processor that can apply the change, in the workspace, while any
	// bridge window is flagged, or when the panel is already 2D.
	if (sys->device_lost.load() != 0 || request_dp(sys, leaving) == nullptr || sys->workspace_active ||
	    bridge_active_anywhere(sys) || !sys->hw_3d) {
		return;
	}
	const bool present_owner = leaving->weave_hwnd != nullptr;
	const char *what = present_owner ? "weave present-owner" : "last";
	// A surviving client that weaves through the service keeps the panel as it is.
	if (any_owner) {
		return;
	}
	d3d11_multi_compositor *mc = sys->multi;
	for (int32_t i = 0; mc != nullptr && i < SVC_MAX_SLOTS; i++) {
		const d3d11_multi_client_slot &s = mc->slots[i];
		d3d11_service_compositor *o = s.client;
		// Only a slot that is visible, still in session, has content, has at least one commit and
		// has an open window can keep 3D.
		if (!s.active || s.is_capture || o == nullptr || o == leaving || s.hidden_by_workspace() ||
		    s.session_ended_ns != 0 || !s.has_content || o->content_commits == 0 || o->window_closed) {
			continue;
		}
		const int32_t hw = o->requested_display_mode;
		// A survivor wants 3D when it asked for hardware 3D (1), or made no hardware request
		// (negative) and its rendering mode is a 3D one; an explicit 0 never keeps 3D.
		if (hw == 1 || (hw < 0 && is_3d_mode(sys->head, o->requested_rendering_mode))) {
			U_LOG_I("#814 failsafe: %s client leaving, but presenting survivor slot %d ('%s') still wants 3D — "
			        "leaving the lens alone (#939)",
			        what, i, o->name);
			return;
		}
	}
	// A leaving client that did not weave turns the panel off only when it was the last one; a
	// leaving present-owner does so even when survivors passed the checks above.
	if (!present_owner && survivors > 0) {
		return;
	}
	// A request to keep the mode with hardware 2D is stored and applied as service-driven, so the
	// lease and bridge checks are skipped and a published wish may be withdrawn.
	leaving->pending_rendering_mode = -1;
	leaving->pending_display_3d = 0;
	U_LOG_W("#814 failsafe: %s client leaving with the panel in 3D (%u survivor(s)) — requesting hardware 2D", what,
	        survivors);
	(void)service_apply_pending_mode(sys, leaving, false, true, true);
}
U_GUARD_CATCH_VOID

extern "C" void
weave_force_3d_if_needed(d3d11_service_system *sys, d3d11_service_compositor *c)
try {
	U_GUARD_TEST_POINT();
	if (sys == nullptr || c == nullptr || sys->workspace_active || sys->device_lost.load() != 0) {
		return;
	}
	kvb_display_processor_d3d11 *dp = request_dp(sys, c);
	kvb_device *head = sys->head;
	if (dp == nullptr || head == nullptr || !head_has_display(sys)) {
		return;
	}
	// The counter advances on every call that reaches here, including calls made while the panel
	// is already 3D.
	c->weave_submit_count++;
	// applied_hw_request 0 means the client last asked for hardware 2D, which this never
	// overrides; the threshold delays forcing until the present-owner has submitted enough frames.
	if (c->weave_submit_count < SVC_WEAVE_FORCE_3D_SUBMITS || sys->hw_3d || c->applied_hw_request.load() == 0 ||
	    !holds_lease(sys, c)) {
		return;
	}
	// The mode is chosen in this order: the current mode if it is 3D, then the last 3D mode left,
	// then the lowest-indexed 3D mode. Example: modes [2D, 3D, 3D], current 0 and last_3d_mode 2
	// give mode 2; with last_3d_mode out of range they give mode 1.
	const uint32_t current = head->hmd->current_rendering_mode;
	int64_t mode = -1;
	if (is_3d_mode(head, current)) {
		mode = current;
	} else if (is_3d_mode(head, sys->last_3d_mode)) {
		mode = sys->last_3d_mode;
	} else {
		for (uint32_t i = 0; i < mode_count(head); i++) {
			if (head->rendering_modes[i].hardware_display_3d) {
				mode = i;
				break;
			}
		}
	}
	// A head with no 3D mode gets nothing forced.
	if (mode < 0) {
		return;
	}
	kvb_display_processor_d3d11 *wdp = c->weave_dp != nullptr ? c->weave_dp : dp;
	// When the weave processor can publish a local zone mask and the wish was not rejected, the
	// published wish switches the panel, so the transition skips the processor and changes only
	// the mode and the recorded state.
	const bool wish_drives = KVB_DP_D3D11_HAS(wdp, publish_local_zone_mask) && !c->wish_rejected;
	const bool ok =
	    service_request_mode_transition(sys, c, static_cast<int32_t>(mode), true, wish_drives, "weave_3d");
	U_LOG_W("[weave_3d] present-owner: PQ was 2D — forcing 3D (mode %u -> %u) so the eye tracker locks%s%s", current,
	        static_cast<uint32_t>(mode), wish_drives ? " (panel driven by the published wish)" : "",
	        ok ? "" : " — DP REJECTED");
}
U_GUARD_CATCH_VOID

extern "C" bool
comp_d3d11_service_force_display_3d(kvb_system_compositor *xsysc)
try {
	U_GUARD_TEST_POINT();
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return false;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	// Without the multi-compositor there is neither a mode flip nor a panel processor.
	if (sys->multi == nullptr) {
		return false;
	}
	try {
		// The lock is held for the whole block, so the checks and the state updates below see one
		// head and one processor.
		svc_render_lock guard(sys);
		d3d11_multi_compositor *mc = sys->multi;
		kvb_device *head = sys->head;
		if (head == nullptr || head->hmd == nullptr || head->rendering_mode_count < 2) {
			return false;
		}
		const uint32_t current = head->hmd->current_rendering_mode;
		const bool was_3d = sys->hw_3d;
		// Any mode other than 1 goes through the mode flip, and true there means requested, not
		// applied.
		if (current != 1) {
			multi_compositor_request_mode_flip(sys, 1, -1);
			U_LOG_I("[force_3d] engaged via state machine (was idx=%u 3d=%d → target=1)", current, was_3d ? 1 : 0);
			return true;
		}
		kvb_display_processor_d3d11 *dp = sys->device_lost.load() == 0 ? mc->panel_dp : nullptr;
		if (dp == nullptr) {
			if (sys->device_lost.load() == 0) {
				U_LOG_W("[force_3d] no DP yet — caller should retry after DP attach");
			}
			return false;
		}
		// At mode 1 already, the mode is reasserted on the device and only the panel's 3D state is
		// driven directly.
		if (head->set_property != nullptr) {
			kvb_device_set_property(head, 0, 1);
		}
		bool is_3d = false;
		if (!KVB_DP_D3D11_HAS(dp, request_display_mode)) {
			// Nothing can switch the panel: the state is recorded as a
			// transition records it.
			is_3d = true;
			U_LOG_ONCE_W("[force_3d] the display processor cannot switch the panel — 3D recorded, nothing switched");
		} else {
			is_3d = dp_request_display_mode_checked(dp, true, "force_3d", __LINE__);
		}
		// On success the same fields are set as after a transition, but a broadcast goes out only
		// on a change from 2D; the tiles are refreshed whether or not the processor agreed.
		if (is_3d) {
			sys->hw_3d = true;
			const int64_t now = os_monotonic_get_ns();
			sys->last_mode_change_ns = now;
			sys->last_probe_ns = now;
			sys->vendor_hw_3d = true;
			sys->vendor_hw_3d_valid = true;
			if (!was_3d) {
				service_broadcast_display_mode(sys, true);
			}
		} else {
			U_LOG_W("[force_3d] the display processor refused 3D — the panel stays %s", was_3d ? "3D" : "2D");
		}
		svc_update_tiles_from_mode(sys);
		U_LOG_I("[force_3d] same-target fast path (idx=%u, was 3d=%d) — FLIPPING engaged, curtain ON", current,
		        was_3d ? 1 : 0);
		return true;
	} catch (...) {
		U_LOG_E("comp_d3d11_service_force_display_3d: caught an exception");
		return false;
	}
}
U_GUARD_CATCH(false)

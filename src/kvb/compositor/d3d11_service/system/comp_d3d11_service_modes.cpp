// Rendering- and display-mode changes of the service: the checked request to
// the display processor, the transition of head and panel, and the two
// session events that announce them.
#include "comp_d3d11_service_internal.h"

#include "kvb_display_processor.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"
#include "u_system.h"

#include <string.h>

bool
dp_request_display_mode_checked(kvb_display_processor_d3d11 *dp, bool want_3d, const char *site, int site_line)
{
	// True only when the processor accepted; a refusal changes nothing and only logs.
	if (kvb_dp_d3d11_request_display_mode(dp, want_3d)) {
		return true;
	}
	// A refusing processor is asked again every frame: one line a second.
	U_LOG_EVERY_NS(1000000000LL, static_cast<int64_t>(os_monotonic_get_ns()), U_LOGGING_INFO,
	               "DP request_display_mode(%s) FAILED at %s:%d — vendor rejected or ABI slot missing; panel state "
	               "unchanged",
	               want_3d ? "3D" : "2D", site != nullptr ? site : "?", site_line);
	return false;
}

uint32_t
app_hwnd_max_frame_latency(void)
{
	char buf[32];
	// The option is read into a 32-byte buffer on each call, and when it is unset the rule
	// receives the null default.
	return svc_rule_app_hwnd_latency(debug_get_option(buf, sizeof(buf), "HVN_APP_HWND_LATENCY", nullptr));
}

void
service_broadcast_display_mode(d3d11_service_system *sys, bool is_3d)
{
	// Without a broadcast sink nothing is announced, while callers still update their own state.
	if (sys == nullptr || sys->broadcast == nullptr) {
		return;
	}
	kvb_session_event e;
	memset(&e, 0, sizeof(e));
	e.hardware_display_state.type = KVB_SESSION_EVENT_HARDWARE_DISPLAY_STATE_CHANGE;
	e.hardware_display_state.hardware_display_3d = is_3d;
	kvb_session_event_sink_push(sys->broadcast, &e);
}

void
service_broadcast_rendering_mode(d3d11_service_system *sys, kvb_device *head, uint32_t previous, uint32_t next)
{
	// A head without modes, or an unchanged index, produces no event.
	if (sys == nullptr || sys->broadcast == nullptr || head == nullptr || head->rendering_mode_count == 0 ||
	    previous == next) {
		return;
	}
	kvb_session_event e;
	memset(&e, 0, sizeof(e));
	e.rendering_mode_change.type = KVB_SESSION_EVENT_RENDERING_MODE_CHANGE;
	e.rendering_mode_change.previous_mode_index = previous;
	e.rendering_mode_change.current_mode_index = next;
	kvb_session_event_sink_push(sys->broadcast, &e);
}

bool
apply_mode_transition(d3d11_service_system *sys,
                      kvb_device *head,
                      kvb_display_processor_d3d11 *dp,
                      int32_t mode_index,
                      bool want_3d,
                      const char *reason)
{
	if (sys == nullptr || head == nullptr || head->hmd == nullptr || head->rendering_mode_count == 0) {
		return false;
	}
	const uint32_t count = head->rendering_mode_count < KVB_MAX_RENDERING_MODES ? head->rendering_mode_count
	                                                                            : KVB_MAX_RENDERING_MODES;
	// -1 means keep the current mode and change only the 3D state; any other index outside the
	// clamped count fails before anything changes.
	if (mode_index != -1 && (mode_index < 0 || static_cast<uint32_t>(mode_index) >= count)) {
		return false;
	}
	const uint32_t current = head->hmd->current_rendering_mode;
	const uint32_t target = mode_index == -1 ? current : static_cast<uint32_t>(mode_index);
	// When the 3D state stays the same, the request is only reasserted and a refusal is ignored;
	// when it changes, a refusal aborts before the head is touched. Example: hw_3d false, want 3D
	// and a refusing processor give false with the mode and hw_3d unchanged. A processor without
	// request_display_mode lets the change proceed.
	if (dp != nullptr) {
		if (want_3d == sys->hw_3d) {
			(void)dp_request_display_mode_checked(dp, want_3d, reason, __LINE__);
		} else if (KVB_DP_D3D11_HAS(dp, request_display_mode) && !dp->request_display_mode(dp, want_3d)) {
			U_LOG_W("[%s] DP rejected hardware %s — mode %u -> %u NOT applied (#761)", reason != nullptr ? reason : "?",
			        want_3d ? "3D" : "2D", current, target);
			return false;
		}
	}
	if (mode_index != -1 && target != current) {
		// The mode being left is remembered when it was 3D, so a later forced 3D can return to it.
		if (current < count && head->rendering_modes[current].hardware_display_3d) {
			sys->last_3d_mode = current;
		}
		head->hmd->current_rendering_mode = target;
		if (head->set_property != nullptr) {
			kvb_device_set_property(head, 0, static_cast<int32_t>(target));
		}
		service_broadcast_rendering_mode(sys, head, current, target);
	}
	svc_update_tiles_from_mode(sys);
	// The display-mode event goes out only when the recorded state flips, while the timestamps and
	// the vendor cache are refreshed on every success.
	if (sys->hw_3d != want_3d) {
		sys->hw_3d = want_3d;
		service_broadcast_display_mode(sys, want_3d);
	}
	const int64_t now = os_monotonic_get_ns();
	sys->last_mode_change_ns = now;
	sys->last_probe_ns = now;
	sys->vendor_hw_3d = want_3d;
	sys->vendor_hw_3d_valid = true;
	return true;
}

bool
service_client_owns_panel(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	if (sys == nullptr || c == nullptr) {
		return false;
	}
	// Outside the workspace the focused client owns the panel; inside it no client does.
	if (!sys->workspace_active) {
		return c->focused;
	}
	return false; // the foreground slot belongs to the multi-compositor
}

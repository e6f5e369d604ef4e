// Display-mode flips of the workspace (comp_d3d11_service_workspace_round.h):
// a change of rendering mode changes the atlas layout every client renders,
// so no frame of the old layout may be woven in the new mode. A request
// broadcasts the change and raises the curtain (IDLE -> WAITING_ACK); once
// every client committed a frame of the new layout, or after 30 rounds, the
// hardware is switched (-> FLIPPING); once the hardware reports the new
// state, or after 16 rounds, the curtain is lifted (-> IDLE). Both calls run
// with the render mutex held.
#include "comp_d3d11_service_internal.h"

#include "u_guard.h"
#include "util/u_logging.h"

#include <mutex>

namespace {

constexpr int64_t kProbeIntervalNs = 100000000;

// The head device with its modes, or null when a flip cannot be made.
kvb_device *
flip_head(d3d11_service_system *sys)
{
	if (sys == nullptr || sys->multi == nullptr || sys->xsysd == nullptr || sys->head == nullptr ||
	    sys->head->hmd == nullptr) {
		return nullptr;
	}
	return sys->head;
}

uint32_t
mode_count(const kvb_device *head)
{
	return head->rendering_mode_count < KVB_MAX_RENDERING_MODES ? head->rendering_mode_count
	                                                            : KVB_MAX_RENDERING_MODES;
}

bool
active_ipc_slot(const d3d11_multi_client_slot &s)
{
	return s.active && !s.is_capture && s.client != nullptr;
}

// The slots acknowledge through their commits' hand-off; nothing waits
// for them any more once the flip leaves WAITING_ACK.
void
stop_waiting(d3d11_multi_compositor *mc)
{
	mc->flip_waiting.store(false);
}

void
end_flip(d3d11_multi_compositor *mc, svc_ws_flip &f)
{
	stop_waiting(mc);
	f.state = SVC_WS_FLIP_IDLE;
	f.curtain = false;
}

// The clients go back from the pending target to the source.
void
revert(d3d11_service_system *sys, kvb_device *head, svc_ws_flip &f)
{
	service_broadcast_rendering_mode(sys, head, f.target, f.source);
	end_flip(sys->multi, f);
}

void
waiting_ack_step(d3d11_service_system *sys, d3d11_multi_compositor *mc, kvb_device *head, svc_ws_flip &f)
{
	f.wait_frames++;
	int active = 0;
	bool all_acked = true;
	for (int i = 0; i < SVC_MAX_SLOTS; i++) {
		if (active_ipc_slot(mc->slots[i])) {
			active++;
			all_acked = all_acked && svc_slot_handoff_acked(mc->slots[i].handoff);
		}
	}
	kvb_display_processor_d3d11 *dp = mc->panel_dp;
	if (active == 0 || dp == nullptr) {
		U_LOG_W("[mode_flip] aborting pending flip — teardown (active_ipc=%d, dp=%p)", active,
		        static_cast<void *>(dp));
		revert(sys, head, f);
		return;
	}
	if (!all_acked) {
		if (f.wait_frames < SVC_WS_FLIP_ACK_ROUNDS) {
			return;
		}
		U_LOG_W("[mode_flip] WAITING_ACK timeout at %u frames — force-flipping (curtain still masks)", f.wait_frames);
	}

	const bool already = sys->hw_3d == f.target_is_3d;
	const bool offers = KVB_DP_D3D11_HAS(dp, request_display_mode);
	if (!already && offers && !dp->request_display_mode(dp, f.target_is_3d)) {
		U_LOG_W("[mode_flip] DP rejected hardware %s — reverting %u -> %u (#761)", f.target_is_3d ? "3D" : "2D",
		        f.target, f.source);
		revert(sys, head, f);
		return;
	}
	if (already) {
		(void)dp_request_display_mode_checked(dp, f.target_is_3d, "multi_compositor_apply_pending_mode_flip",
		                                      __LINE__);
	}
	head->hmd->current_rendering_mode = f.target;
	if (head->set_property != nullptr) {
		kvb_device_set_property(head, 0, static_cast<int32_t>(f.target));
	}
	svc_update_tiles_from_mode(sys);
	if (sys->hw_3d != f.target_is_3d) {
		sys->hw_3d = f.target_is_3d;
		service_broadcast_display_mode(sys, f.target_is_3d);
	}
	stop_waiting(mc);
	f.state = SVC_WS_FLIP_FLIPPING;
	f.flip_frames = 0;
	U_LOG_W("[mode_flip] FLIPPING: DP request_display_mode(%d), sync_tile_layout done", f.target_is_3d ? 1 : 0);
}

void
flipping_step(d3d11_service_system *sys, d3d11_multi_compositor *mc, svc_ws_flip &f)
{
	f.flip_frames++;
	kvb_display_processor_d3d11 *dp = mc->panel_dp;
	if (dp == nullptr) {
		U_LOG_W("[mode_flip] aborting FLIPPING — display_processor gone");
		end_flip(mc, f);
		return;
	}
	const int64_t now = svc_pipeline_now_ns();
	bool confirmed = false;
	bool probed = false;
	// The render mutex is held: the probe time is claimed by this thread
	// alone.
	if (now - sys->last_probe_ns >= kProbeIntervalNs && KVB_DP_D3D11_HAS(dp, get_display_mode)) {
		sys->last_probe_ns = now;
		bool is_3d = false;
		if (dp->get_display_mode(dp, &is_3d)) {
			sys->vendor_hw_3d = is_3d;
			sys->vendor_hw_3d_valid = true;
			confirmed = is_3d == f.target_is_3d;
			probed = true;
		}
	}
	if (!probed && sys->vendor_hw_3d_valid) {
		confirmed = sys->vendor_hw_3d == f.target_is_3d;
	}
	if (!confirmed) {
		if (f.flip_frames < SVC_WS_FLIP_HARDWARE_ROUNDS) {
			return;
		}
		U_LOG_W("[mode_flip] FLIPPING ceiling at %u frames — lifting curtain unconditionally", f.flip_frames);
	}
	sys->vendor_hw_3d = f.target_is_3d;
	sys->vendor_hw_3d_valid = true;
	sys->last_probe_ns = now;
	sys->last_mode_change_ns = now;
	end_flip(mc, f);
}

} // namespace

extern "C" void
multi_compositor_request_mode_flip(d3d11_service_system *sys, uint32_t target, int32_t origin_slot)
try {
	U_GUARD_TEST_POINT();
	kvb_device *head = flip_head(sys);
	if (head == nullptr || target >= mode_count(head)) {
		return;
	}
	d3d11_multi_compositor *mc = sys->multi;
	svc_ws_flip &f = sys->ws_control.flip;
	const uint32_t current = head->hmd->current_rendering_mode;
	if (f.state != SVC_WS_FLIP_IDLE && target == f.source) {
		U_LOG_W("[mode_flip] toggle-back to source %u while pending — aborting", target);
		revert(sys, head, f);
		return;
	}
	if (f.state == SVC_WS_FLIP_IDLE && target == current) {
		U_LOG_W("[mode_flip] no-op: already at target %u (IDLE)", target);
		return;
	}
	f.state = SVC_WS_FLIP_WAITING_ACK;
	f.wait_frames = 0;
	f.flip_frames = 0;
	f.target = target;
	f.source = current;
	f.target_is_3d = head->rendering_modes[target].hardware_display_3d;
	f.origin_slot = origin_slot;
	f.curtain = true;
	// Every application slot acknowledges with its first frame at another
	// view size than the one it renders now.
	for (d3d11_multi_client_slot &s : mc->slots) {
		svc_slot_handoff_arm_flip(s.handoff, !active_ipc_slot(s));
	}
	mc->flip_waiting.store(true);
	service_broadcast_rendering_mode(sys, head, current, target);
	U_LOG_W("[mode_flip] request %u -> %u (target_is_3d=%d, origin_slot=%d) — broadcast, curtain ON", current, target,
	        f.target_is_3d ? 1 : 0, origin_slot);
}
U_GUARD_CATCH_VOID

extern "C" void
multi_compositor_apply_pending_mode_flip(d3d11_service_system *sys)
try {
	U_GUARD_TEST_POINT();
	kvb_device *head = flip_head(sys);
	if (head == nullptr) {
		return;
	}
	svc_ws_flip &f = sys->ws_control.flip;
	switch (f.state) {
	case SVC_WS_FLIP_WAITING_ACK: waiting_ack_step(sys, sys->multi, head, f); return;
	case SVC_WS_FLIP_FLIPPING: flipping_step(sys, sys->multi, f); return;
	default: return;
	}
}
U_GUARD_CATCH_VOID

// The per-client service compositor: session admission, the operation
// table, frame prediction, layer accumulation, semaphores and teardown.
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_wish_teardown.h"

#include "os_time.h"
#include "u_debug.h"
#include "u_guard.h"
#include "u_logging.h"

#include <sddl.h>

#include <stdio.h>
#include <string.h>

namespace {

// Reads HALVORN_WORKSPACE_FRAME_BUDGET once per process, since the static slot keeps the first
// read, and lets the rule decide whether the frame budget is on; predict_frame hands the answer to
// the frame-divisor rule.
bool
budget_on()
{
	static u_debug_once_string slot;
	return svc_rule_frame_budget_on(u_debug_once_string_get(&slot, "HALVORN_WORKSPACE_FRAME_BUDGET", nullptr));
}

/*
 * Operations.
 */

kvb_result
get_swapchain_create_properties(kvb_compositor *, const kvb_swapchain_create_info *, kvb_swapchain_create_properties *p)
{
	// One image per swapchain and no extra bits, whatever the create info asks for.
	p->image_count = 1;
	p->extra_bits = 0;
	return KVB_SUCCESS;
}

kvb_result
import_fence(kvb_compositor *, kvb_native_handle, kvb_compositor_fence **)
{
	// Importing a client fence is never supported here; clients get a fence from create_semaphore
	// instead, and only on the shared-fenced transport.
	return KVB_ERROR_FENCE_CREATE_FAILED;
}

kvb_result
begin_session(kvb_compositor *xc, const kvb_begin_session_info *)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	U_LOG_I("D3D11 service compositor: session begin");
	// Without a multi-compositor there is nothing to tell about the session, so beginning it only
	// logs.
	if (c->sys->multi == nullptr) {
		return KVB_SUCCESS;
	}
	svc_render_lock guard(c->sys);
	// The false marks a begin; end_session passes true for the same client under the same render
	// lock.
	multi_compositor_note_session(c->sys->multi, c, false);
	return KVB_SUCCESS;
}

kvb_result
end_session(kvb_compositor *xc)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	U_LOG_I("D3D11 service compositor: session end");
	if (c->sys->multi == nullptr) {
		return KVB_SUCCESS;
	}
	svc_render_lock guard(c->sys);
	multi_compositor_note_session(c->sys->multi, c, true);
	return KVB_SUCCESS;
}

// HVN_COMMIT_PACE: whether a client's frames are paced to the display.
bool
commit_paced()
{
	static u_debug_once_string slot;
	return svc_rule_pace_mode(u_debug_once_string_get(&slot, "HVN_COMMIT_PACE", nullptr)) != SVC_PACE_NONE;
}

// The slot's frame-rate cap; only a multi-compositor has slots.
float
slot_cap_hz(d3d11_service_compositor *c, bool *in_slot)
{
	*in_slot = false;
	// Reports no cap and no slot, so predict_frame hands the divisor rule 0 Hz and a false in-slot
	// flag.
	return 0.0f;
}

kvb_result
predict_frame(kvb_compositor *xc,
              int64_t *out_frame_id,
              int64_t *out_wake_up_time_ns,
              int64_t *out_predicted_gpu_time_ns,
              int64_t *out_predicted_display_time_ns,
              int64_t *out_predicted_display_period_ns)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	// The client's lock serialises the frame counter and the pacing state (pace_deadline_ns,
	// last_display_ns) against the other calls of this client that take it.
	std::lock_guard<std::mutex> guard(c->lock);
	*out_frame_id = ++c->frame_id;
	bool in_slot = false;
	const float cap = slot_cap_hz(c, &in_slot);
	// The divisor stretches the predicted period to a whole number of display refreshes; the
	// in-slot flag also needs a multi-compositor before it counts.
	const uint32_t d = svc_rule_frame_divisor(c->sys->refresh_hz, cap, budget_on(), c->sys->workspace_active,
	                                          in_slot && c->sys->multi != nullptr);
	// The utilities' monotonic clock: a whole number of nanoseconds per
	// performance-counter tick drifts against the clock the client uses.
	const int64_t now = os_monotonic_get_ns();
	// The prediction is built from the same now that the pacing step then reads, so both see one
	// instant.
	svc_frame_prediction p = svc_rule_predict(now, c->sys->refresh_hz, d);
	// Paced here, not in the commit: the client sleeps until the wake-up
	// time with no call pending, so its other threads' calls (a render
	// thread's begin and commit) go through meanwhile.
	svc_rule_pace_prediction(&p, now, commit_paced(), &c->pace_deadline_ns, &c->last_display_ns);
	*out_wake_up_time_ns = p.wake_up_time_ns;
	*out_predicted_gpu_time_ns = p.predicted_gpu_time_ns;
	*out_predicted_display_time_ns = p.predicted_display_time_ns;
	*out_predicted_display_period_ns = p.predicted_display_period_ns;
	// Each call takes a fresh frame id, so predict_frame and wait_frame share one increasing
	// sequence.
	return KVB_SUCCESS;
}

kvb_result
mark_frame(kvb_compositor *, int64_t, uint32_t, int64_t)
{
	// Frame marks carry nothing this compositor uses.
	return KVB_SUCCESS;
}

kvb_result
wait_frame(kvb_compositor *xc,
           int64_t *out_frame_id,
           int64_t *out_predicted_display_time_ns,
           int64_t *out_predicted_display_period_ns)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	std::lock_guard<std::mutex> guard(c->lock);
	*out_frame_id = ++c->frame_id;
	// Unlike predict_frame, the divisor is always 1, there is no pacing and no wake-up time, so
	// the prediction is one plain refresh ahead.
	const svc_frame_prediction p = svc_rule_predict(os_monotonic_get_ns(), c->sys->refresh_hz, 1);
	*out_predicted_display_time_ns = p.predicted_display_time_ns;
	*out_predicted_display_period_ns = p.predicted_display_period_ns;
	return KVB_SUCCESS;
}

kvb_result
begin_or_discard_frame(kvb_compositor *xc, int64_t)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	std::lock_guard<std::mutex> guard(c->lock);
	// Begin and discard share this reset, so layers from a discarded frame never reach the next
	// commit.
	c->layers.layer_count = 0;
	return KVB_SUCCESS;
}

kvb_result
layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	std::lock_guard<std::mutex> guard(c->lock);
	// Each layer call adds to the same per-client accumulator under the client's lock; the count
	// restarts only at begin_frame or discard_frame.
	return comp_layer_accum_begin(&c->layers, data);
}

kvb_result
layer_views(kvb_compositor *xc, kvb_device *, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	std::lock_guard<std::mutex> guard(c->lock);
	return comp_layer_accum_projection(&c->layers, xsc, data);
}

kvb_result
layer_views_depth(kvb_compositor *xc,
                  kvb_device *,
                  kvb_swapchain *const xsc[],
                  kvb_swapchain *const d_xsc[],
                  const kvb_layer_data *data)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	std::lock_guard<std::mutex> guard(c->lock);
	return comp_layer_accum_projection_depth(&c->layers, xsc, d_xsc, data);
}

kvb_result
layer_single(kvb_compositor *xc, kvb_device *, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	std::lock_guard<std::mutex> guard(c->lock);
	return comp_layer_accum_single(&c->layers, xsc, data);
}

// Passthrough layers are accepted and dropped, never added to the accumulator.
kvb_result
layer_passthrough(kvb_compositor *, kvb_device *, const kvb_layer_data *)
{
	return KVB_SUCCESS;
}

kvb_result
layer_commit(kvb_compositor *xc, kvb_native_handle)
{
	// The sync handle is not used: the workspace-sync value set before the
	// commit carries the synchronisation.
	return svc_compositor_commit(svc_compositor(xc));
}

kvb_result
layer_commit_with_semaphore(kvb_compositor *xc, kvb_compositor_semaphore *, uint64_t)
{
	// The semaphore and its value are ignored; a semaphore commit is an ordinary commit.
	return layer_commit(xc, nullptr);
}

kvb_result
request_display_mode(kvb_compositor *xc, bool enable_3d)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	// Both fields are written before the system check, so the request is kept even when no system
	// is attached yet.
	c->requested_display_mode = enable_3d ? 1 : 0;
	c->pending_display_3d = enable_3d ? 1 : 0;
	if (c->sys == nullptr) {
		return KVB_SUCCESS;
	}
	const bool bridge = service_bridge_active_for(c->sys, c);
	if (enable_3d) {
		// A 3D request is applied without the render lock; only the 2D path, whose last argument
		// is true, takes it.
		service_apply_pending_mode(c->sys, c, bridge, false, false);
	} else {
		// A 2D request may withdraw the client's weave wish first.
		svc_render_lock guard(c->sys);
		service_apply_pending_mode(c->sys, c, bridge, false, true);
	}
	return KVB_SUCCESS;
}

kvb_result
request_rendering_mode(kvb_compositor *xc, uint32_t mode_index, uint32_t, uint32_t)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	c->requested_rendering_mode = static_cast<int32_t>(mode_index);
	// The -1 clears any earlier display-mode request, so the rendering mode alone describes what
	// the client wants.
	c->requested_display_mode = -1;
	c->pending_rendering_mode = static_cast<int32_t>(mode_index);
	if (c->sys == nullptr) {
		return KVB_SUCCESS;
	}
	const bool bridge = service_bridge_active_for(c->sys, c);
	// The render lock is taken only when the client has a published wish that the apply step may
	// have to withdraw.
	if (!c->wish_published) {
		service_apply_pending_mode(c->sys, c, bridge, false, false);
	} else {
		svc_render_lock guard(c->sys);
		service_apply_pending_mode(c->sys, c, bridge, false, true);
	}
	return KVB_SUCCESS;
}

/*
 * Semaphores.
 */

// Waits at most timeout_ns for the fence to reach value.
kvb_result
semaphore_wait(kvb_compositor_semaphore *xcsem, uint64_t value, uint64_t timeout_ns)
{
	// The wait must stay cheap when the value is already reached; the event is armed only
	// otherwise.
	auto *sem = reinterpret_cast<d3d11_service_semaphore *>(xcsem);
	if (sem->fence->GetCompletedValue() >= value) {
		return KVB_SUCCESS;
	}
	// The event is auto-reset; resetting it before arming drops a stale signal that would
	// otherwise end this wait at once.
	ResetEvent(sem->wait_event);
	if (FAILED(sem->fence->SetEventOnCompletion(value, sem->wait_event))) {
		return KVB_ERROR_FENCE_CREATE_FAILED;
	}
	// The timeout is cut to whole milliseconds and capped at 0x7fffffff ms (about 24.8 days), so
	// even UINT64_MAX gives a finite wait; e.g. 2,500,000,000 ns waits 2500 ms, while anything
	// under 1 ms becomes 0 ms, a single poll.
	const DWORD ms = static_cast<DWORD>(std::min<uint64_t>(timeout_ns / 1000000u, 0x7fffffffu));
	// Anything other than a signalled event, a failed wait included, comes back as a timeout.
	return WaitForSingleObject(sem->wait_event, ms) == WAIT_OBJECT_0 ? KVB_SUCCESS : KVB_TIMEOUT;
}

void
semaphore_destroy(kvb_compositor_semaphore *xcsem)
{
	auto *sem = reinterpret_cast<d3d11_service_semaphore *>(xcsem);
	// The event may be null when creation failed halfway; the fence reference goes with the
	// delete.
	if (sem->wait_event != nullptr) {
		CloseHandle(sem->wait_event);
	}
	delete sem;
}

kvb_result
create_semaphore(kvb_compositor *xc, kvb_native_handle *out_handle, kvb_compositor_semaphore **out_sem)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	*out_handle = nullptr;
	*out_sem = nullptr;
	// A semaphore needs both a system that has shared fences and a session on the shared-fenced
	// transport; any other transport is refused with a warning naming it.
	if (!c->sys->fences || c->transport != IPC_TRANSPORT_SHARED_FENCED) {
		U_LOG_W("create_semaphore: this session's frames travel by %s, which shares no fence",
		        ipc_transport_kind_name(c->transport));
		return KVB_ERROR_FENCE_CREATE_FAILED;
	}
	// Shared fences exist only on Windows' own D3D11; the session handler
	// offers them only when the probe proved them. Not reached under Wine.
	ipc_transport_security sec;
	if (!ipc_transport_security_make(&sec)) {
		return KVB_ERROR_FENCE_CREATE_FAILED;
	}
	auto *sem = new d3d11_service_semaphore();
	// The semaphore starts with one reference, the caller's; wait and destroy are the only
	// operations filled in.
	sem->base.reference = 1;
	sem->base.wait = semaphore_wait;
	sem->base.destroy = semaphore_destroy;
	sem->sys = c->sys;
	// Auto-reset and initially unsignalled, which is what semaphore_wait's reset-then-arm sequence
	// expects.
	sem->wait_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	HANDLE handle = nullptr;
	HRESULT hr = E_FAIL;
	if (sem->wait_event != nullptr) {
		// This fence is shared on one adapter only, unlike the workspace-sync fence, which first
		// tries cross-adapter sharing.
		hr = c->sys->device5->CreateFence(0, D3D11_FENCE_FLAG_SHARED, __uuidof(ID3D11Fence),
		                                  reinterpret_cast<void **>(sem->fence.put()));
		if (SUCCEEDED(hr)) {
			hr = sem->fence->CreateSharedHandle(static_cast<SECURITY_ATTRIBUTES *>(sec.attributes), GENERIC_ALL,
			                                    nullptr, &handle);
		}
	} else {
		U_LOG_W("Failed to create wait event for semaphore");
	}
	// The security descriptor is needed only while the shared handle is made, so it is freed on
	// success and failure alike.
	ipc_transport_security_free(&sec);
	// hr stays E_FAIL when the event could not be made, so that case also lands here and frees the
	// half-built semaphore.
	if (FAILED(hr)) {
		U_LOG_W("Failed to create D3D11 fence for semaphore");
		if (sem->wait_event != nullptr) {
			CloseHandle(sem->wait_event);
		}
		delete sem;
		return KVB_ERROR_FENCE_CREATE_FAILED;
	}
	U_LOG_D("Created D3D11 compositor semaphore");
	*out_handle = handle;
	*out_sem = &sem->base;
	return KVB_SUCCESS;
}

// The panel processor bound to a window of the departing client (its own
// window or its application window, never the service window) is released
// with it. Its lens vote goes to 2D only when no weave present-owner
// survives to keep the panel in 3D; the next frame binds it again. Caller
// holds the render mutex.
void
release_panel_dp_of_departing_windows(d3d11_service_system *sys, d3d11_service_compositor *c, bool owner_survives)
{
	// Only a multi-compositor owns a panel processor that could be bound to a client window.
	d3d11_multi_compositor *mc = sys->multi;
	if (mc == nullptr) {
		return;
	}
	const HWND windows[] = {static_cast<HWND>(c->render.hwnd), static_cast<HWND>(c->app_hwnd)};
	for (HWND window : windows) {
		// The client's own render window and its application window are both checked; null
		// windows, the service window, a missing processor or a processor bound elsewhere are
		// skipped.
		if (window == nullptr || window == mc->hwnd || mc->panel_dp == nullptr || mc->dp_hwnd != window) {
			continue;
		}
		// The last argument asks for the lens vote to be dropped, which happens only when no weave
		// present-owner survives.
		pipeline_release_panel_dp_for_hwnd(mc, window, !owner_survives);
		U_LOG_W("[pipeline] teardown: panel DP was bound to departing client '%s' window %p — released %s its lens "
		        "vote (#939)",
		        c->name, static_cast<void *>(window),
		        owner_survives ? "keeping, for a surviving weave present-owner," : "dropping");
	}
}

void
compositor_destroy(kvb_compositor *xc)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	try {
		U_LOG_I("Destroying D3D11 service compositor for client");
		// A departing relay session clears the system's relay flag that
		// system_create_native_compositor set for it.
		if (c->bridge_relay) {
			U_LOG_I("Bridge relay session ending — clearing g_bridge_relay_active");
			c->sys->bridge_relay_seen = false;
		}
		{
			svc_render_lock guard(c->sys);
			// The zone wish is withdrawn before the vote below counts the 3D survivors.
			service_zone_wish_withdraw_on_teardown(c->sys, c);
		}
		{
			// The departing client's lens vote, decided once: the failsafe
			// and the release of a processor on its windows read one count
			// of the survivors under one hold of the render mutex, so a weave
			// window bound meanwhile cannot be missed by the one and seen by
			// the other (a 2D request with a present-owner kept).
			svc_render_lock guard(c->sys);
			bool owner_survives = false;
			const uint32_t survivors = svc_count_3d_survivors(c->sys, c, &owner_survives);
			service_failsafe_hardware_2d_on_teardown(c->sys, c, survivors, owner_survives);
			// The optional hook set by svc_set_teardown_vote_hook runs inside the same hold, after
			// the failsafe and before the processor release.
			if (c->sys->teardown_vote_hook != nullptr) {
				c->sys->teardown_vote_hook(c);
			}
			release_panel_dp_of_departing_windows(c->sys, c, owner_survives);
		}
		{
			std::lock_guard<std::mutex> guard(c->sys->clients_mutex);
			auto &v = c->sys->clients;
			// Once out of the list, the client is no longer among the clients that sys->clients
			// lists under clients_mutex.
			v.erase(std::remove(v.begin(), v.end(), c), v.end());
		}
		if (c->sys->multi != nullptr) {
			svc_render_lock guard(c->sys);
			// The slot is given up only when a multi-compositor exists, matching the registration
			// in system_create_native_compositor.
			multi_compositor_unregister_client(c->sys->multi, c);
		}
		{
			// Its file-picker requests go with it: nobody is left to answer.
			svc_render_lock guard(c->sys);
			svc_ws_release_pickers(c->sys, c->ws_serial);
		}
		{
			svc_render_lock guard(c->sys);
			svc_weave_client_release(c);
		}
		// A client without a producer process reports pid 0 to the present finish and the reports
		// below.
		const DWORD pid = c->producer_process != nullptr ? GetProcessId(c->producer_process) : 0;
		// Out of its slot: the render thread no longer presents its window.
		pipeline_present_finish(c->sys, c, static_cast<uint32_t>(pid));
		{
			// The frame road and throttle counters are read under resources_lock, the lock that
			// guards the client's per-frame resources.
			std::lock_guard<std::mutex> resources(c->resources_lock);
			ipc_frame_road_report(&c->road, "service_frames", static_cast<uint32_t>(pid));
			ipc_road_stats_flush_all(os_monotonic_get_ns());
			// The frame throttle's count: commits that waited for the last
			// frame's weave, those waits that ended without it, and those
			// made while its window was minimised.
			U_LOG_W("[ROAD] site=service_throttle client=%u waits=%llu unwoven=%llu minimised=%llu",
			        static_cast<unsigned>(pid), static_cast<unsigned long long>(c->throttle_waits),
			        static_cast<unsigned long long>(c->throttle_unwoven),
			        static_cast<unsigned long long>(c->throttle_minimised));
		}
		// Render resources go before the handles and the compositor itself, which
		// svc_compositor_free closes and deletes.
		fini_client_render_resources(c);
		svc_compositor_free(c);
	} catch (...) {
		// Exceptions never leave destroy; a throw skips whatever steps remain after it.
		U_LOG_E("compositor_destroy: caught an exception");
	}
}

kvb_result
create_swapchain_op(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out);

kvb_result
import_swapchain_op(kvb_compositor *xc,
                    const kvb_swapchain_create_info *info,
                    kvb_image_native *images,
                    uint32_t image_count,
                    kvb_swapchain **out);

} // namespace

namespace {

// Both swapchain operations forward to the shared service functions with the compositor recovered
// from the interface pointer.
kvb_result
create_swapchain_op(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out)
{
	return svc_create_swapchain(svc_compositor(xc), info, out);
}

kvb_result
import_swapchain_op(kvb_compositor *xc,
                    const kvb_swapchain_create_info *info,
                    kvb_image_native *images,
                    uint32_t image_count,
                    kvb_swapchain **out)
{
	return svc_import_swapchain(svc_compositor(xc), info, images, image_count, out);
}

void
fill_ops(kvb_compositor *b)
{
	// Every slot that as_service_compositor depends on is filled here; in particular destroy must
	// stay compositor_destroy, since that pointer is how the service recognises its own
	// compositors.
	b->get_swapchain_create_properties = get_swapchain_create_properties;
	b->create_swapchain = create_swapchain_op;
	b->import_swapchain = import_swapchain_op;
	b->import_fence = import_fence;
	b->create_semaphore = create_semaphore;
	b->begin_session = begin_session;
	b->end_session = end_session;
	b->predict_frame = predict_frame;
	b->mark_frame = mark_frame;
	b->wait_frame = wait_frame;
	b->begin_frame = begin_or_discard_frame;
	b->discard_frame = begin_or_discard_frame;
	b->layer_begin = layer_begin;
	b->layer_projection = layer_views;
	b->layer_projection_depth = layer_views_depth;
	// Quad, cube, cylinder, both equirect, window-space and local 2D layers all go through the
	// same single-layer accumulator.
	b->layer_quad = layer_single;
	b->layer_cube = layer_single;
	b->layer_cylinder = layer_single;
	b->layer_equirect1 = layer_single;
	b->layer_equirect2 = layer_single;
	b->layer_passthrough = layer_passthrough;
	b->layer_window_space = layer_single;
	b->layer_local_2d = layer_single;
	// Zone 3D layers are accumulated as projection layers.
	b->layer_zone_3d = layer_views;
	b->layer_commit = layer_commit;
	b->layer_commit_with_semaphore = layer_commit_with_semaphore;
	b->request_display_mode = request_display_mode;
	b->request_rendering_mode = request_rendering_mode;
	b->destroy = compositor_destroy;
}

void
fill_formats(kvb_compositor_info *info)
{
	// The count written below and the loop bound must stay equal to this array's length of five.
	static const int64_t formats[] = {37, 43, 44, 50, 97};
	info->format_count = 5;
	U_LOG_I("D3D11 service compositor: reporting %u VkFormat values to IPC client:", info->format_count);
	for (uint32_t i = 0; i < 5; i++) {
		info->formats[i] = formats[i];
		U_LOG_I("  format[%u] = %lld (VkFormat)", i, static_cast<long long>(formats[i]));
	}
	// New sessions start visible and focused; system_set_state sends an event only when these
	// change.
	info->initial_visible = 1;
	info->initial_focused = 1;
}

void
remove_client(d3d11_service_compositor *c)
{
	// Used on creation failures, where the client was already pushed into the list.
	std::lock_guard<std::mutex> guard(c->sys->clients_mutex);
	auto &v = c->sys->clients;
	v.erase(std::remove(v.begin(), v.end(), c), v.end());
}

} // namespace

d3d11_service_compositor *
svc_compositor_alloc(d3d11_service_system *sys, const kvb_session_info *info, kvb_session_event_sink *sink)
{
	auto *c = new d3d11_service_compositor();
	// The base is zeroed before fill_ops, so any operation not filled stays null.
	memset(&c->base, 0, sizeof(c->base));
	c->sys = sys;
	c->sink = sink;
	if (info != nullptr && info->application_name[0] != '\0') {
		// The application name is cut to 127 characters; an empty or missing name leaves the
		// default name untouched.
		snprintf(c->name, sizeof(c->name), "%.127s", info->application_name);
	}
	// The session uses the best way the service offers until the session
	// handler names its choice.
	c->transport = ipc_transport_choose(sys->transport_offer, IPC_TRANSPORT_CAP_MASK);
	// Signalled: no picture waits for its weave yet.
	c->throttle_event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
	fill_ops(&c->base.base);
	fill_formats(&c->base.base.info);
	return c;
}

void
svc_compositor_free(d3d11_service_compositor *c)
{
	// Each handle is closed only when it was made; the producer process handle is owned here once
	// set_session_transport stores it.
	if (c->read_done_handle != nullptr) {
		CloseHandle(c->read_done_handle);
	}
	if (c->throttle_event != nullptr) {
		CloseHandle(c->throttle_event);
	}
	if (c->workspace_sync_handle != nullptr) {
		CloseHandle(c->workspace_sync_handle);
	}
	if (c->fence_event != nullptr) {
		CloseHandle(c->fence_event);
	}
	if (c->producer_process != nullptr) {
		CloseHandle(c->producer_process);
	}
	delete c;
}

void
svc_set_teardown_vote_hook(d3d11_service_system *sys, void (*hook)(d3d11_service_compositor *leaving))
{
	// The hook is called with the departing compositor while compositor_destroy holds the render
	// lock.
	sys->teardown_vote_hook = hook;
}

void
svc_compositor_create_fences(d3d11_service_compositor *c)
{
	// The manual-reset event is made for every transport because svc_wait_workspace_sync uses it,
	// but the sync fences follow only on the shared-fenced transport.
	c->fence_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	c->workspace_sync_value = 0;
	if (!c->sys->fences || c->transport != IPC_TRANSPORT_SHARED_FENCED) {
		return; // synchronised by keyed mutexes or by the ring's states
	}
	ipc_transport_security sec;
	if (!ipc_transport_security_make(&sec)) {
		return;
	}
	auto *sa = static_cast<SECURITY_ATTRIBUTES *>(sec.attributes);
	ID3D11Device5 *d5 = c->sys->device5.get();
	// Cross-adapter sharing is tried first; if the device refuses it, a same-adapter shared fence
	// is the fallback.
	HRESULT hr = d5->CreateFence(0, static_cast<D3D11_FENCE_FLAG>(D3D11_FENCE_FLAG_SHARED | D3D11_FENCE_FLAG_SHARED_CROSS_ADAPTER),
	                             __uuidof(ID3D11Fence), reinterpret_cast<void **>(c->workspace_sync_fence.put()));
	if (FAILED(hr)) {
		U_LOG_W("Phase 2: CreateFence(_SHARED|_SHARED_CROSS_ADAPTER) failed (hr=0x%08lX); retrying SHARED-only.",
		        (unsigned long)hr);
		hr = d5->CreateFence(0, D3D11_FENCE_FLAG_SHARED, __uuidof(ID3D11Fence),
		                     reinterpret_cast<void **>(c->workspace_sync_fence.put()));
	}
	if (FAILED(hr)) {
		U_LOG_W("Phase 2: CreateFence failed (hr=0x%08lX); legacy KeyedMutex path stays in effect for this client.",
		        (unsigned long)hr);
		// Without a fence, workspace_sync_fence stays empty, and svc_wait_workspace_sync then
		// returns false for this client.
		ipc_transport_security_free(&sec);
		return;
	}
	// Shared fences stay unnamed and grant only the user, SYSTEM,
	// administrators and AppContainers.
	hr = c->workspace_sync_fence->CreateSharedHandle(sa, GENERIC_ALL, nullptr, &c->workspace_sync_handle);
	if (FAILED(hr)) {
		U_LOG_W("Phase 2: CreateSharedHandle on workspace_sync_fence failed (hr=0x%08lX); legacy KeyedMutex path "
		        "stays in effect for this client.",
		        (unsigned long)hr);
		// A fence that cannot be handed out is dropped, so a fence is kept only together with its
		// handle.
		c->workspace_sync_fence.reset();
		ipc_transport_security_free(&sec);
		return;
	}
	U_LOG_I("[FENCE] client=%p workspace_sync_fence created (handle=%p)", static_cast<void *>(c),
	        c->workspace_sync_handle);
	// The read-done fence is optional: its failure leaves the workspace-sync fence in place and is
	// only logged.
	hr = d5->CreateFence(0, D3D11_FENCE_FLAG_SHARED, __uuidof(ID3D11Fence),
	                     reinterpret_cast<void **>(c->read_done_fence.put()));
	if (FAILED(hr)) {
		U_LOG_W("#1215: CreateFence for read_done_fence failed (hr=0x%08lX); wait_image stays a pass-through for "
		        "this client.",
		        (unsigned long)hr);
	} else if (FAILED(hr = c->read_done_fence->CreateSharedHandle(sa, GENERIC_ALL, nullptr, &c->read_done_handle))) {
		U_LOG_W("#1215: CreateSharedHandle on read_done_fence failed (hr=0x%08lX); wait_image stays a pass-through "
		        "for this client.",
		        (unsigned long)hr);
		// As with the workspace fence, the fence is reset when its handle fails, so both stay
		// empty together.
		c->read_done_fence.reset();
	} else {
		U_LOG_I("[FENCE] client=%p read_done_fence created (handle=%p) (#1215)", static_cast<void *>(c),
		        c->read_done_handle);
	}
	// Reached on every path after the security descriptor was made except the two early returns
	// above, which free it themselves.
	ipc_transport_security_free(&sec);
}

kvb_result
system_create_native_compositor(kvb_system_compositor *xsysc,
                                const kvb_session_info *info,
                                kvb_session_event_sink *sink,
                                kvb_compositor_native **out)
{
	d3d11_service_system *sys = svc_system(xsysc);
	d3d11_service_compositor *c = nullptr;
	try {
		// After a device loss, no new session is accepted until the device is recreated.
		if (sys->device_lost.load() != 0) {
			U_LOG_E("[DEVICE_REMOVED] refusing a new session — the D3D11 device is gone (reason=0x%08lX)",
			        (unsigned long)sys->lost_reason);
			return KVB_ERROR_DEVICE_CREATION_FAILED;
		}
		c = svc_compositor_alloc(sys, info, sink);
		{
			std::lock_guard<std::mutex> guard(sys->clients_mutex);
			// The client is listed before any resources exist, which is why every later failure
			// path calls remove_client before freeing.
			sys->clients.push_back(c);
		}
		// Relay sessions are headless and controller sessions skip rendering, so neither gets
		// render resources, fences or a slot.
		if (info != nullptr && info->bridge) {
			U_LOG_I("Bridge relay session: skipping render resources (headless, events only)");
			c->bridge_relay = true;
			sys->bridge_relay_seen = true;
		} else if (info != nullptr && info->workspace_controller) {
			U_LOG_I("Workspace-controller session: skipping render resources + slot registration");
			c->controller = true;
		} else {
			void *hwnd = info != nullptr ? info->external_window_handle : nullptr;
			kvb_result ret = init_client_render_resources(c, hwnd, false, info != nullptr && info->present_owner);
			if (ret != KVB_SUCCESS) {
				U_LOG_E("Failed to initialize client render resources");
				remove_client(c);
				svc_compositor_free(c);
				return ret;
			}
			svc_compositor_create_fences(c);
			// A slot is needed when the workspace is active or the service is not in legacy
			// standalone mode; the shared output is created first if missing.
			if (sys->workspace_active || !sys->legacy_standalone) {
				ret = multi_compositor_ensure_output(sys);
				if (ret != KVB_SUCCESS) {
					U_LOG_E("Workspace mode: failed to create multi-comp output");
					fini_client_render_resources(c);
					remove_client(c);
					svc_compositor_free(c);
					return ret;
				}
				int slot = -1;
				{
					svc_render_lock guard(sys);
					// Registration happens under the render lock because the render thread walks
					// the slots.
					slot = multi_compositor_register_client(sys->multi, c);
				}
				// A negative slot means every slot is taken; the resources made so far are
				// released in reverse order.
				if (slot < 0) {
					U_LOG_E("Workspace mode: max clients (%d) reached", SVC_MAX_SLOTS);
					fini_client_render_resources(c);
					remove_client(c);
					svc_compositor_free(c);
					return KVB_ERROR_D3D11;
				}
				c->slot = slot;
				// The external window is stored as the application window only for slotted
				// clients; compositor_destroy checks it for a bound panel processor.
				c->app_hwnd = hwnd;
			}
		}
		U_LOG_I("D3D11 service: created native compositor for client");
		*out = &c->base;
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("system_create_native_compositor: caught an exception");
		if (c != nullptr) {
			remove_client(c);
			svc_compositor_free(c);
		}
		// Any exception frees a client that was already created and reports an allocation failure.
		return KVB_ERROR_ALLOCATION;
	}
}

kvb_result
system_set_state(kvb_system_compositor *, kvb_compositor *xc, bool visible, bool focused)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	// An unchanged state sends no event, so repeated calls with the same values are free.
	if (c->visible == visible && c->focused == focused) {
		return KVB_SUCCESS;
	}
	c->visible = visible;
	c->focused = focused;
	U_LOG_I("D3D11 service: pushing state change event (visible=%d, focused=%d)", visible ? 1 : 0, focused ? 1 : 0);
	kvb_session_event e;
	// The event is zeroed so fields not set for a state change read as zero.
	memset(&e, 0, sizeof(e));
	e.state.type = KVB_SESSION_EVENT_STATE_CHANGE;
	e.state.visible = visible;
	e.state.focused = focused;
	// Without a sink the new state is still stored, only not reported.
	return c->sink != nullptr ? kvb_session_event_sink_push(c->sink, &e) : KVB_SUCCESS;
}

uint32_t
svc_fence_wait_ms(void)
{
	static u_debug_once_string slot;
	// HVN_FENCE_WAIT_MS is read once per process; the rule turns it into a wait in milliseconds,
	// where 0 means no wait.
	return svc_rule_fence_wait_ms(u_debug_once_string_get(&slot, "HVN_FENCE_WAIT_MS", nullptr));
}

bool
svc_wait_workspace_sync(d3d11_service_compositor *c, uint64_t value)
{
	// False when the client has no shared sync fence, such as on other transports or after fence
	// creation failed.
	if (!c->workspace_sync_fence) {
		return false;
	}
	if (c->workspace_sync_fence->GetCompletedValue() >= value) {
		return true;
	}
	const uint32_t ms = svc_fence_wait_ms();
	// With a zero wait, a value not already reached fails at once instead of blocking.
	if (ms == 0 || c->fence_event == nullptr) {
		return false;
	}
	ResetEvent(c->fence_event);
	if (FAILED(c->workspace_sync_fence->SetEventOnCompletion(value, c->fence_event))) {
		return false;
	}
	// The wait's result is not trusted; the completed value is read again, so a completion racing
	// the timeout still counts.
	WaitForSingleObject(c->fence_event, ms);
	return c->workspace_sync_fence->GetCompletedValue() >= value;
}

void
svc_read_done_note_drop(d3d11_service_compositor *c, const char *why, uint32_t view, uint64_t value)
{
	// At most one warning per second per client, through the client's drop_line limiter, whatever
	// the drop rate.
	U_LOG_EVERY_NS_IN(&c->drop_line, 1000000000LL, static_cast<int64_t>(os_monotonic_get_ns()), U_LOGGING_WARN,
	                  "[FENCE] #1215: view %u read for value %llu DROPPED (%s) -- tile keeps the previous frame; the "
	                  "app is released to render the next one",
	                  view, static_cast<unsigned long long>(value), why);
}

namespace {

// Only the service's own per-client compositors carry this table.
d3d11_service_compositor *
as_service_compositor(kvb_compositor *xc)
{
	// Compositors are recognised by their destroy pointer; any other kind yields null, and the
	// exported calls below then do nothing.
	return xc != nullptr && xc->destroy == compositor_destroy ? svc_compositor(xc) : nullptr;
}

bool
hand_out(HANDLE h, void **out_handle)
{
	*out_handle = h;
	// The handle is written even when null; the return tells the caller whether there was one.
	return h != nullptr;
}

} // namespace

extern "C" void
comp_d3d11_service_compositor_set_workspace_sync_value(kvb_compositor *xc, uint64_t value)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_compositor *c = as_service_compositor(xc);
	if (c != nullptr) {
		std::lock_guard<std::mutex> guard(c->lock);
		// Stored under the client's lock; layer_commit relies on this value instead of the
		// commit's sync handle.
		c->workspace_sync_value = value;
	}
}
U_GUARD_CATCH_VOID

extern "C" bool
comp_d3d11_service_compositor_get_workspace_sync_fence(kvb_compositor *xc, void **out_handle)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_compositor *c = as_service_compositor(xc);
	*out_handle = nullptr;
	// The compositor's own handle is handed out and stays owned here until svc_compositor_free
	// closes it.
	return c != nullptr && hand_out(c->workspace_sync_handle, out_handle);
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_compositor_get_read_done_fence(kvb_compositor *xc, void **out_handle)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_compositor *c = as_service_compositor(xc);
	*out_handle = nullptr;
	return c != nullptr && hand_out(c->read_done_handle, out_handle);
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_compositor_get_throttle_event(kvb_compositor *xc, void **out_handle)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_compositor *c = as_service_compositor(xc);
	*out_handle = nullptr;
	return c != nullptr && hand_out(c->throttle_event, out_handle);
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_compositor_get_transparent_output(
    kvb_compositor *xc, void **out_handle, uint32_t *out_width, uint32_t *out_height, uint64_t *out_hwnd)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_compositor *c = as_service_compositor(xc);
	*out_handle = nullptr;
	// Size and window are written only when a client texture handle exists; on false only
	// *out_handle is set, to null.
	if (c == nullptr || !hand_out(c->render.client_texture_handle, out_handle)) {
		return false;
	}
	*out_width = c->render.client_texture_width;
	*out_height = c->render.client_texture_height;
	*out_hwnd = reinterpret_cast<uint64_t>(c->render.hwnd);
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_compositor_get_transparent_output_fence(kvb_compositor *xc, void **out_handle)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_compositor *c = as_service_compositor(xc);
	*out_handle = nullptr;
	return c != nullptr && hand_out(c->render.client_texture_fence_handle, out_handle);
}
U_GUARD_CATCH(false)

bool
svc_dp_eye_positions(kvb_display_processor_d3d11 *dp, kvb_eye_positions *out_eyes)
{
	// True only when the processor has the operation, the call succeeds and the result is marked
	// valid.
	return KVB_DP_D3D11_HAS(dp, get_predicted_eye_positions) && dp->get_predicted_eye_positions(dp, out_eyes) &&
	       out_eyes->valid != 0;
}

namespace {

// The session's way within what this service offered: the kind asked for
// when the service's own offer covers it, else the next simpler one it
// covers. The choice comes from the client's shared memory, whose offer
// part the client can overwrite; the service's own copy of its offer
// decides.
ipc_transport_kind
offered_transport(uint32_t offer, uint32_t kind)
{
	// Capability bits each transport kind needs, indexed by kind in the enum's order.
	static const uint32_t needs[] = {
	    0,
	    IPC_TRANSPORT_CAP_HOST_MEMORY,
	    IPC_TRANSPORT_CAP_SHARED_TEXTURE,
	    IPC_TRANSPORT_CAP_SHARED_TEXTURE | IPC_TRANSPORT_CAP_SHARED_FENCE,
	};
	// A kind outside the known range is treated as no transport.
	uint32_t k = kind <= IPC_TRANSPORT_SHARED_FENCED ? kind : static_cast<uint32_t>(IPC_TRANSPORT_NONE);
	// Steps down until the offer covers the kind's needs; e.g. a fenced request with an offer
	// holding the shared-texture bit but not the shared-fence bit stops one kind lower, which
	// needs only shared textures.
	while (k > IPC_TRANSPORT_NONE && (needs[k] & ~offer) != 0) {
		k--;
	}
	return static_cast<ipc_transport_kind>(k);
}

} // namespace

extern "C" void
comp_d3d11_service_set_session_transport(kvb_compositor *xc, uint32_t transport_kind, void *client_process)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_compositor *c = svc_compositor(xc);
	c->transport = offered_transport(c->sys->transport_offer, transport_kind);
	// A changed kind is still used; the warning only records that the client asked for more than
	// the service offered.
	if (static_cast<uint32_t>(c->transport) != transport_kind) {
		U_LOG_W("session transport %u is not one this service offered (offer 0x%x) — the session uses %s", transport_kind,
		        c->sys->transport_offer, ipc_transport_kind_name(c->transport));
	}
	std::lock_guard<std::mutex> guard(c->lock);
	// The client lock guards the producer process handle; an earlier handle is closed before the
	// new one is owned.
	if (c->producer_process != nullptr) {
		CloseHandle(c->producer_process);
	}
	c->producer_process = client_process;
}
U_GUARD_CATCH_VOID

bool
svc_bridge_relay_flag(d3d11_service_system *sys)
{
	// Atomic read of the flag set by relay session creation and cleared when a relay session is
	// destroyed.
	return sys->bridge_relay_seen.load();
}

d3d11_service_compositor *
svc_compositor_checked(kvb_compositor *xc)
{
	return as_service_compositor(xc);
}

int64_t
svc_note_weave(d3d11_service_compositor *c, std::unique_lock<std::mutex> &res)
{
	// Runs with the client's resources lock held in res; the timestamp and the road's weave mark
	// are taken before it is released.
	c->last_weave_ns = svc_pipeline_now_ns();
	const int64_t shown_id = ipc_frame_road_weave(&c->road);
	// The picture the atlas holds is woven: the next commit may replace it.
	svc_throttle_signal(c, true);
	// Unlocked before notifying, so waiters on woven_cv can take the lock as soon as they wake;
	// the caller's lock is released on return.
	res.unlock();
	c->woven_cv.notify_all();
	return shown_id;
}

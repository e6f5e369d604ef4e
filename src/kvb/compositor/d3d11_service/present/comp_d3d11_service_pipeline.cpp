// The default present pipeline (comp_d3d11_service_multi.h): the focused
// client's atlas woven into its presenter's window by the panel display
// processor, every other application window repainted flat, the panel DP's
// binding and graveyard, and the application-window presentation.
#include "comp_d3d11_service_multi.h"
#include "comp_d3d11_service_screenshot.h"

#include "comp_dp_factory.h"
#include "comp_weave_latency.h"
#include "ipc_road_stats.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

HWND (*g_foreground_source)(void) = nullptr;

// A woven frame's phases on the render thread.
ipc_road_stats g_road = {"service_frame", {"focus_bind", "crop", "weave", "present", "flat"}, 0, {}, 0};
// The present-failed line, from the app-HWND and the workspace presents.
u_log_interval g_last_fail_note = {};
std::atomic<int64_t> g_last_create_attempt{0};

// The service's frame witness (HVN_FRAME_WITNESS): weaves, repeats and
// presents of the focused presenter, and the weaves of present-owners and
// client textures.
comp_frame_witness g_witness = COMP_FRAME_WITNESS_INIT;

// The witness's report label of a presenter: "workspace" for the service
// window, "apphwnd.s<slot>" for an application window.
const char *
witness_site(int32_t kind, int32_t slot)
{
	static char labels[SVC_MAX_SLOTS][24];
	static std::once_flag formed;
	std::call_once(formed, [] {
		for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
			snprintf(labels[i], sizeof(labels[i]), "apphwnd.s%d", i);
		}
	});
	if (kind == SVC_PRESENTER_APP_HWND && slot >= 0 && slot < SVC_MAX_SLOTS) {
		return labels[slot];
	}
	return "workspace";
}

// The device that weaves and presents: the split's output device while the
// split is active, else the service device.
ID3D11Device *
service_device(d3d11_service_system *sys)
{
	return service_split_present_device(sys);
}

// The device a view (or a swap chain's buffer) was made on; null for none.
ID3D11Device *
view_device(ID3D11View *view)
{
	if (view == nullptr) {
		return nullptr;
	}
	ID3D11Device *d = nullptr;
	view->GetDevice(&d);
	if (d != nullptr) {
		d->Release(); // the view keeps its device alive
	}
	return d;
}

HWND
foreground_root()
{
	HWND fg = g_foreground_source != nullptr ? g_foreground_source() : GetForegroundWindow();
	if (fg == nullptr) {
		return nullptr;
	}
	HWND root = g_foreground_source != nullptr ? fg : GetAncestor(fg, GA_ROOT);
	return root != nullptr ? root : fg;
}

HWND
client_window(const d3d11_service_compositor *c)
{
	return static_cast<HWND>(c->render.hwnd);
}

bool
window_presentable(HWND hwnd)
{
	return hwnd != nullptr && IsWindow(hwnd) && IsWindowVisible(hwnd) && !IsIconic(hwnd);
}

void
view_texture_size(ID3D11View *view, uint32_t *w, uint32_t *h)
{
	*w = *h = 0;
	if (view == nullptr) {
		return;
	}
	com_ref<ID3D11Resource> res;
	view->GetResource(res.put());
	com_ref<ID3D11Texture2D> tex;
	if (!res || FAILED(res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void **>(tex.put())))) {
		return;
	}
	D3D11_TEXTURE2D_DESC d = {};
	tex->GetDesc(&d);
	*w = d.Width;
	*h = d.Height;
}

// What the render thread knows of each client, refreshed each frame under
// a tried lock of the client (a committing client keeps its last picture).
void
refresh_slots(d3d11_multi_compositor *mc, int64_t now)
{
	for (d3d11_multi_client_slot &s : mc->slots) {
		if (!s.active || s.client == nullptr) {
			continue;
		}
		d3d11_service_compositor *c = s.client;
		std::unique_lock<std::mutex> lock(c->lock, std::try_to_lock);
		if (!lock.owns_lock()) {
			continue;
		}
		if (c->content_commits != s.commits_seen) {
			s.commits_seen = c->content_commits;
			s.last_content_ns = now;
			if (!s.has_content) {
				s.has_content = true;
				s.first_content_ns = now;
			}
		}
		s.content_w = c->content_width;
		s.content_h = c->content_height;
		s.content_views = c->content_views;
		s.flip = c->flip_y;
		s.exit_requested = c->exit_requested || c->window_closed;
	}
}

svc_focus_slot
focus_view(const d3d11_multi_compositor *mc, int32_t i)
{
	svc_focus_slot f = {};
	const d3d11_multi_client_slot &s = mc->slots[i];
	f.eligible = pipeline_slot_eligible(mc, i);
	if (s.client == nullptr) {
		return f;
	}
	const d3d11_service_compositor *c = s.client;
	f.presenter = c->presenter;
	f.first_frame_ns = s.first_content_ns;
	f.focus_taken = s.focus_taken;
	f.app_hwnd = c->render.hwnd;
	f.registered_hwnd = c->app_hwnd;
	f.pid = c->producer_process != nullptr ? GetProcessId(c->producer_process) : 0;
	f.own_output_window = c->render.own_window;
	HWND match = static_cast<HWND>(c->render.hwnd != nullptr ? c->render.hwnd : c->app_hwnd);
	f.window_minimized = match != nullptr && IsIconic(match);
	return f;
}

void
park_app_hwnd(d3d11_multi_compositor *mc, int32_t slot)
{
	if (slot < 0 || slot >= SVC_MAX_SLOTS || !pipeline_slot_eligible(mc, slot)) {
		return;
	}
	d3d11_service_compositor *c = mc->slots[slot].client;
	HWND hwnd = client_window(c);
	if (c->presenter != SVC_PRESENTER_APP_HWND || !window_presentable(hwnd)) {
		return;
	}
	ShowWindowAsync(hwnd, SW_MINIMIZE);
	U_LOG_W("[pipeline] parked slot %d's window %p (lost the panel; restore it to take it back)", slot,
	        static_cast<void *>(hwnd));
}

void
unpark_app_hwnd(d3d11_multi_compositor *mc, int32_t slot)
{
	if (slot < 0 || slot >= SVC_MAX_SLOTS || mc->slots[slot].client == nullptr) {
		return;
	}
	HWND hwnd = client_window(mc->slots[slot].client);
	if (hwnd == nullptr || !IsWindow(hwnd) || !IsIconic(hwnd)) {
		return;
	}
	ShowWindowAsync(hwnd, SW_RESTORE);
	U_LOG_W("[pipeline] restored slot %d's parked presenter window %p — it now holds the panel (#1018)", slot,
	        static_cast<void *>(hwnd));
}

int64_t
rearm_grace_ns()
{
	static u_debug_once_string slot;
	return svc_rule_rearm_grace_ns(u_debug_once_string_get(&slot, "HVN_REARM_2D_GRACE_MS", nullptr));
}

// The winner's standing mode wish becomes its pending request again (its
// next commit applies it); a 2D wish waits for the grace first.
void
rearm_focus_wish(d3d11_multi_compositor *mc, int32_t slot, const char *reason, int64_t now)
{
	if (slot < 0 || slot >= SVC_MAX_SLOTS || mc->slots[slot].client == nullptr) {
		return;
	}
	d3d11_service_compositor *c = mc->slots[slot].client;
	std::unique_lock<std::mutex> lock(c->lock, std::try_to_lock);
	if (!lock.owns_lock()) {
		return;
	}
	const int64_t grace = rearm_grace_ns();
	const svc_rearm r = svc_rule_rearm(c->requested_rendering_mode, c->requested_display_mode, grace, now);
	if (!r.any) {
		return;
	}
	if (r.pending_content >= 0) {
		c->pending_rendering_mode = r.pending_content;
	}
	if (r.pending_hw >= 0) {
		c->pending_display_3d = r.pending_hw;
	}
	mc->slots[slot].rearm_deadline_ns = r.deadline_ns;
	if (r.deferred) {
		U_LOG_W("[pipeline] %s -> slot %d: re-arming wish content=%d hw=0 DEFERRED %lld ms so the client can re-ask "
		        "first (#939)",
		        reason, slot, c->requested_rendering_mode, static_cast<long long>(grace / 1000000));
	} else {
		U_LOG_W("[pipeline] %s -> slot %d: re-arming wish content=%d hw=%d", reason, slot,
		        c->requested_rendering_mode, c->requested_display_mode);
	}
}

// Every frame: a held-back 2D wish of the focused slot fires once its grace
// is over; any other slot's is dropped.
void
apply_deferred_rearm(d3d11_service_system *sys, d3d11_multi_compositor *mc, int32_t focused, int64_t now)
{
	for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
		d3d11_multi_client_slot &s = mc->slots[i];
		if (s.rearm_deadline_ns == 0 || s.client == nullptr) {
			continue;
		}
		d3d11_service_compositor *c = s.client;
		std::unique_lock<std::mutex> lock(c->lock, std::try_to_lock);
		if (!lock.owns_lock()) {
			continue;
		}
		const int32_t w = c->requested_display_mode;
		int32_t hw = -1;
		switch (svc_rule_rearm_replay(&s.rearm_deadline_ns, i == focused, now, w, sys->hw_3d, &hw)) {
		case SVC_REPLAY_DROPPED:
			U_LOG_W("[pipeline] slot %d: held-back 2D replay dropped — it no longer holds the panel (#939)", i);
			break;
		case SVC_REPLAY_FIRE:
			c->pending_display_3d = hw;
			U_LOG_W("[pipeline] slot %d: held-back replay fires — standing wish is now hw=%d (%s) (#939)", i, hw,
			        hw == 0 ? "the client did not re-ask; applying its 2D"
			                : "the client's 3D re-ask did not land; re-asserting it");
			break;
		case SVC_REPLAY_EXPIRED:
			U_LOG_W("[pipeline] slot %d: held-back 2D replay expired — the client re-asked for 3D and the panel is "
			        "already there; nothing replayed (#939)",
			        i);
			break;
		case SVC_REPLAY_WAIT: break;
		}
	}
}

// The default focus policy and what follows a change of the focused slot.
void
apply_default_policy(d3d11_service_system *sys, d3d11_multi_compositor *mc, int64_t now)
{
	svc_focus_slot slots[SVC_PIPE_SLOTS];
	for (int32_t i = 0; i < SVC_PIPE_SLOTS; i++) {
		slots[i] = focus_view(mc, i);
	}
	HWND settled = static_cast<HWND>(svc_rule_settled_foreground(&mc->focus, foreground_root()));
	DWORD pid = 0;
	if (settled != nullptr && g_foreground_source == nullptr) {
		GetWindowThreadProcessId(settled, &pid);
	}
	const int32_t fg_slot = svc_rule_find_slot_for_window(slots, settled, pid, mc->hwnd);
	const char *reason = "newest";
	svc_focus_note note = {};
	const int32_t old = mc->focus.focused;
	const int32_t pick = svc_rule_pick_focus(&mc->focus, slots, settled, fg_slot, mc->hwnd, now, &reason, &note);
	if (note.print) {
		U_LOG_W("[pipeline] focus: foreground says slot %d but slot %d keeps the panel — that foreground is an echo "
		        "of our own park/unpark (< %d ms ago) (#939)",
		        note.fg_slot, note.kept_slot, 250);
	}
	if (pick == old) {
		return;
	}
	U_LOG_W("[pipeline] default focus: slot %d -> %d (%s)", old, pick, reason);
	svc_rule_focus_changed(&mc->focus, pick, now);
	if (pick >= 0) {
		mc->slots[pick].focus_taken = true;
		mc->input_target_hwnd = client_window(mc->slots[pick].client);
	} else {
		mc->input_target_hwnd = nullptr;
	}
	const bool winner_self = pick >= 0 && mc->slots[pick].client->presenter == SVC_PRESENTER_SELF;
	if (!winner_self) {
		park_app_hwnd(mc, old);
	}
	unpark_app_hwnd(mc, pick);
	rearm_focus_wish(mc, pick, "focus", now);
	(void)sys;
}

// The service window follows whether its presenter owns the panel.
void
show_service_window(d3d11_multi_compositor *mc, bool owner_is_service)
{
	if (mc->hwnd == nullptr || owner_is_service == mc->window_shown) {
		return;
	}
	mc->window_shown = owner_is_service;
	if (owner_is_service) {
		ShowWindowAsync(mc->hwnd, SW_SHOWNA);
	} else {
		bool any_service = false;
		for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
			any_service = any_service || (pipeline_slot_eligible(mc, i) &&
			                              mc->slots[i].client->presenter == SVC_PRESENTER_SERVICE_WINDOW);
		}
		ShowWindowAsync(mc->hwnd, any_service ? SW_MINIMIZE : SW_HIDE);
	}
	U_LOG_W("[pipeline] service window %s", owner_is_service ? "shown" : "parked/hidden");
}

struct waitable_poll
{
	d3d11_multi_compositor *mc;
	HANDLE waitable;
	IDXGISwapChain1 *chain;
};

bool
poll_waitable(void *ctx)
{
	auto *p = static_cast<waitable_poll *>(ctx);
	// The render thread's own wait may have taken this signal already.
	if (p->mc->presenter_chain == p->chain && p->mc->presenter_fired.exchange(false)) {
		return true;
	}
	return WaitForSingleObject(p->waitable, 0) == WAIT_OBJECT_0;
}

bool
app_hwnd_ready(d3d11_multi_compositor *mc, d3d11_multi_client_slot &s, int64_t now, bool paced, bool *out_backoff)
{
	d3d11_service_compositor *c = s.client;
	HWND hwnd = client_window(c);
	waitable_poll wp = {mc, c->render.latency_waitable, c->render.swap_chain.get()};
	svc_app_ready_in in = {};
	in.now_ns = now;
	in.paced = paced;
	com_ref<ID3D11Device> chain_device;
	if (c->render.swap_chain) {
		c->render.swap_chain->GetDevice(__uuidof(ID3D11Device), reinterpret_cast<void **>(chain_device.put()));
	}
	in.same_device = chain_device.get() == service_device(mc->sys);
	in.minimized = hwnd != nullptr && IsIconic(hwnd);
	in.alive_visible = hwnd != nullptr && IsWindow(hwnd) && IsWindowVisible(hwnd);
	in.has_waitable = c->render.latency_waitable != nullptr;
	in.grant_returned = mc->grant_returned && mc->grant_chain == c->render.swap_chain.get();
	in.poll = poll_waitable;
	in.poll_ctx = &wp;
	const svc_app_ready_out o = svc_rule_app_hwnd_ready(&s.pace, &in);
	*out_backoff = o.backoff;
	if (o.consume_grant) {
		mc->grant_returned = false;
		mc->grant_chain = nullptr;
	}
	if (o.set_latency) {
		com_ref<IDXGISwapChain2> chain2;
		if (SUCCEEDED(c->render.swap_chain->QueryInterface(__uuidof(IDXGISwapChain2),
		                                                   reinterpret_cast<void **>(chain2.put())))) {
			chain2->SetMaximumFrameLatency(app_hwnd_max_frame_latency());
		}
	}
	if (o.reprime_note) {
		U_LOG_EVERY_NS(1000000000LL, now, U_LOGGING_WARN,
		               "[pipeline] active presenter's frame-latency waitable stopped signaling for %d ms on a presentable "
		               "window — re-priming the chain and forcing an unpaced present (#1014)",
		               500);
	}
	return o.ready;
}

// The presents of application windows: the time each took, per 10 s.
ipc_road_stats g_present_road = {"service_present", {"drawn_wait", "present"}, 0, {}, 0};

// A present the window's present thread ran, taken on the render thread:
// the park rule (s null once the client left its slot), the presenter's
// harness and witness, and the frame road.
void
present_done(d3d11_service_system *sys, d3d11_service_compositor *c, d3d11_multi_client_slot *s, int32_t slot,
             const svc_present_result &res)
{
	svc_present_tally &t = c->render.present_tally;
	if (res.hr == SVC_PRESENT_LOCK_BUSY) {
		// Not made: neither a present nor a cause to park.
		svc_note_present_lock_skip(sys, c->name);
		return;
	}
	const HRESULT hr = hvn_test_fake_device_removed(res.hr, 1);
	if (service_note_device_lost(sys, hr, "pipeline_present_app_hwnd")) {
		return;
	}
	const int64_t took = res.end_ns - res.start_ns;
	t.presents++;
	t.present_ns += static_cast<uint64_t>(took > 0 ? took : 0);
	t.gpu_wait_ns += static_cast<uint64_t>(res.gpu_ns > 0 ? res.gpu_ns : 0);
	t.slow += took > 20000000LL ? 1u : 0u;
	const int64_t phases[2] = {res.gpu_ns, took};
	ipc_road_stats_add(&g_present_road, phases, res.end_ns);
	if (s != nullptr && svc_rule_app_present_done(&s->pace, hr, res.start_ns, res.end_ns)) {
		t.parks++;
		U_LOG_EVERY_NS(1000000000LL, res.end_ns, U_LOGGING_WARN,
		               "[pipeline] app-HWND present took %lld us (hr=0x%08lx, paced=%d) — parking that presenter for 1 s",
		               static_cast<long long>(took / 1000), static_cast<unsigned long>(hr), res.paced ? 1 : 0);
	}
	if (hr == DXGI_ERROR_WAS_STILL_DRAWING || hr == DXGI_STATUS_OCCLUDED) {
		return;
	}
	if (FAILED(hr)) {
		U_LOG_EVERY_NS_IN(&g_last_fail_note, 1000000000LL, res.end_ns, U_LOGGING_WARN,
		                  "[pipeline] present failed: 0x%08lx (presenter=%d)", static_cast<unsigned long>(hr),
		                  static_cast<int>(SVC_PRESENTER_APP_HWND));
		return;
	}
	if (!res.flat && s != nullptr && c->render.swap_chain) {
		const char *label = witness_site(SVC_PRESENTER_APP_HWND, slot);
		const comp_present_chain pc = comp_present_chain_from_dxgi(c->render.swap_chain.get());
		comp_weave_latency_on_present(&s->weave_latency.h, label, &pc, nullptr);
		if (comp_frame_witness_enabled(&g_witness)) {
			comp_frame_witness_count_present(&g_witness, label, res.end_ns);
		}
	}
	if (hr == S_OK) {
		ipc_frame_road_present(&c->road, res.shown_id);
	}
}

// Takes the results of every slot's finished presents.
void
collect_presents(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
		d3d11_multi_client_slot &s = mc->slots[i];
		if (s.client == nullptr || s.client->render.present == nullptr) {
			continue;
		}
		svc_present_result res;
		while (svc_present_thread_take(s.client->render.present, &res)) {
			present_done(sys, s.client, &s, i, res);
		}
	}
}

// Asked by the present thread: the frame's drawing finished. Never waits
// for the context (a busy one is asked again).
bool
frame_drawn(void *ctx)
{
	auto *r = static_cast<d3d11_client_render_resources *>(ctx);
	std::unique_lock<std::mutex> lock(r->present_sys->context_mutex, std::try_to_lock);
	BOOL done = FALSE;
	// The mark was flushed: the poll itself never waits.
	return lock.owns_lock() &&
	       r->present_sys->context->GetData(r->present_drawn.get(), &done, sizeof(done),
	                                        D3D11_ASYNC_GETDATA_DONOTFLUSH) == S_OK &&
	       done;
}

// Marks the end of the frame's drawing on the service context, for the
// present thread to wait for; no mark while the split draws elsewhere.
svc_present_gate
mark_frame_drawn(d3d11_service_system *sys, d3d11_client_render_resources &r)
{
	if (sys->split_active) {
		return {nullptr, nullptr, &sys->present_mutex};
	}
	if (!r.present_drawn) {
		const D3D11_QUERY_DESC qd = {D3D11_QUERY_EVENT, 0};
		if (FAILED(sys->device->CreateQuery(&qd, r.present_drawn.put()))) {
			return {nullptr, nullptr, &sys->present_mutex};
		}
		r.present_sys = sys;
	}
	svc_context_lock guard(sys);
	sys->context->End(r.present_drawn.get());
	sys->context->Flush();
	return {frame_drawn, &r, &sys->present_mutex};
}

// Hands the window's present to its present thread (started at its first
// present); false when none was handed over.
bool
submit_present(d3d11_service_system *sys, d3d11_service_compositor *c, bool paced, bool flat, int64_t shown_id)
{
	d3d11_client_render_resources &r = c->render;
	if (r.present == nullptr) {
		r.present = svc_present_thread_create(sys->multi != nullptr ? sys->multi->wake_event : nullptr);
		if (r.present == nullptr) {
			U_LOG_EVERY_NS(1000000000LL, svc_pipeline_now_ns(), U_LOGGING_ERROR,
			               "[pipeline] no present thread for '%s' — its window is not presented", c->name);
			return false;
		}
	}
	return svc_present_thread_submit(r.present, r.swap_chain.get(), paced, flat, shown_id, mark_frame_drawn(sys, r));
}

// A present of the window is still running: the window takes no frame now.
bool
present_in_flight(d3d11_service_compositor *c)
{
	if (!svc_present_thread_busy(c->render.present)) {
		return false;
	}
	c->render.present_tally.busy_skips++;
	return true;
}

// The frames a park cost the presenter, noted at its first weave after it.
std::atomic<uint64_t> g_park_frames{0};

void
note_park_cost(d3d11_multi_client_slot &s, int64_t now)
{
	const uint64_t cost = svc_rule_park_cost(&s.pace, s.commits_seen, s.woven_commits);
	if (cost == 0) {
		return;
	}
	s.client->render.present_tally.park_frames += cost;
	const uint64_t total = g_park_frames.fetch_add(cost) + cost;
	U_LOG_EVERY_NS(1000000000LL, now, U_LOGGING_WARN,
	               "[pipeline] app-HWND park cost %llu frames never woven (%llu since start)",
	               static_cast<unsigned long long>(cost), static_cast<unsigned long long>(total));
}

void
return_app_grant(d3d11_multi_compositor *mc, d3d11_multi_client_slot &s, int32_t kind)
{
	d3d11_service_compositor *c = s.client;
	if (kind != SVC_PRESENTER_APP_HWND || c->render.latency_waitable == nullptr || !c->render.swap_chain) {
		return;
	}
	mc->presenter_waitable = nullptr;
	mc->presenter_chain = nullptr;
	if (s.pace.force_unpaced) {
		s.pace.force_unpaced = false;
		return;
	}
	mc->grant_returned = true;
	mc->grant_chain = c->render.swap_chain.get();
	const uint32_t n = ++mc->grants_returned;
	if (n == 1 || n == 100 || n % 10000 == 0) {
		U_LOG_W("[pipeline] app-HWND frame-latency grant returned unspent (frame presented nothing) — %u so far "
		        "(#939)",
		        n);
	}
}

// The view size and tile grid a client's atlas is woven with.
void
client_grid(d3d11_service_system *sys, const d3d11_multi_client_slot &s, uint32_t *vw, uint32_t *vh, uint32_t *cols, uint32_t *rows)
{
	const bool one = s.content_views <= 1;
	*cols = one ? 1 : (sys->tile_columns == 0 ? 1 : sys->tile_columns);
	*rows = one ? 1 : (sys->tile_rows == 0 ? 1 : sys->tile_rows);
	*vw = s.content_w;
	*vh = s.content_h;
	if (*vw == 0 || *vh == 0) {
		*vw = sys->view_width;
		*vh = sys->view_height;
	}
}

// An unfocused application window shows the client's first view, unwoven.
bool
flat_present(d3d11_service_system *sys, d3d11_multi_compositor *mc, d3d11_multi_client_slot &s, int64_t now)
{
	d3d11_service_compositor *c = s.client;
	d3d11_client_render_resources &r = c->render;
	if (sys->split_active) {
		sys->split_frame.flat_skip++;
		U_LOG_ONCE_W("[pipeline] unfocused app-HWND flat repaints are skipped while the output-device split is active "
		             "— those windows are parked anyway (#918; see [RENDER] flat_skip_split)");
		return false;
	}
	if (!r.swap_chain || !r.back_buffer_rtv || !r.atlas || !s.has_content || present_in_flight(c)) {
		return false;
	}
	bool backoff = false;
	if (!app_hwnd_ready(mc, s, now, false, &backoff)) {
		return false;
	}
	uint32_t bw = 0, bh = 0;
	view_texture_size(r.back_buffer_rtv.get(), &bw, &bh);
	uint32_t vw = 0, vh = 0, cols = 1, rows = 1;
	client_grid(sys, s, &vw, &vh, &cols, &rows);
	const uint32_t w = std::min(vw, bw);
	const uint32_t h = std::min(vh, bh);
	if (w == 0 || h == 0 || r.atlas_width < w || r.atlas_height < h) {
		return false;
	}
	std::unique_lock<std::mutex> res(c->resources_lock, std::try_to_lock);
	if (!res.owns_lock()) {
		mc->stats.atlas_contention++;
		return false;
	}
	com_ref<ID3D11Texture2D> bb;
	if (FAILED(r.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(bb.put())))) {
		return false;
	}
	{
		svc_context_lock guard(sys);
		const D3D11_BOX box = {0, 0, 0, w, h, 1};
		sys->context->CopySubresourceRegion(bb.get(), 0, 0, 0, 0, r.atlas.get(), 0, &box);
	}
	const int64_t shown_id = svc_note_weave(c, res);
	const bool handed = submit_present(sys, c, false, true, shown_id);
	if (r.own_window) {
		comp_d3d11_window_signal_frame_presented(r.window);
	}
	return handed;
}

uint32_t
flat_repaints(d3d11_service_system *sys, d3d11_multi_compositor *mc, int32_t focused, int64_t now)
{
	uint32_t n = 0;
	for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
		if (i == focused || !pipeline_slot_eligible(mc, i) ||
		    mc->slots[i].client->presenter != SVC_PRESENTER_APP_HWND) {
			continue;
		}
		n++;
		svc_present_tally &t = mc->slots[i].client->render.present_tally;
		if (flat_present(sys, mc, mc->slots[i], now)) {
			mc->stats.pipe_flat_present++;
			t.flat_presents++;
		} else {
			mc->stats.pipe_flat_skip++;
			t.flat_skips++;
		}
	}
	return n;
}

// The screenshot trigger of the pipeline (comp_d3d11_service_screenshot.h):
// its own 250 ms pace, the capture into the captures folder.
void
screenshot_trigger_poll(d3d11_service_system *sys)
{
	static svc_screenshot_trigger trigger = {};
	(void)svc_screenshot_trigger_poll(&trigger, svc_screenshot_default_ops(), &sys->base);
}

// Weaves (or copies) the client's atlas into the presenter's back buffer;
// true when the panel DP wove it.
bool
weave_into(d3d11_service_system *sys,
           d3d11_multi_compositor *mc,
           d3d11_service_compositor *c,
           ID3D11RenderTargetView *rtv,
           ID3D11Texture2D *bb_tex,
           ID3D11ShaderResourceView *input,
           uint32_t vw,
           uint32_t vh,
           uint32_t cols,
           uint32_t rows,
           uint32_t W,
           uint32_t H,
           comp_weave_latency *gov,
           const char *label,
           int64_t now)
{
	// Nothing is drawn into a surface of another device than the one that
	// presents (a presenter not yet moved to the split's output device).
	const bool surface_here = view_device(rtv) == service_device(sys);
	const bool dp_here = mc->panel_dp != nullptr && mc->dp_device == service_device(sys) && surface_here;
	if (mc->panel_dp != nullptr && !dp_here) {
		U_LOG_EVERY_NS(1000000000LL, now, U_LOGGING_WARN,
		               "[pipeline] panel DP is on device %p but the presenter's surface is on %p — not weaving (device "
		               "rebind pending; #918, throttled)",
		               static_cast<void *>(mc->dp_device), static_cast<void *>(view_device(rtv)));
	}
	svc_context_lock guard(sys);
	ID3D11DeviceContext *ctx = service_split_present_context(sys);
	if (dp_here && input != nullptr) {
		ctx->OMSetRenderTargets(1, &rtv, nullptr);
		D3D11_VIEWPORT vp = {0.0f, 0.0f, static_cast<float>(W), static_cast<float>(H), 0.0f, 1.0f};
		ctx->RSSetViewports(1, &vp);
		D3D11_RECT sc = {0, 0, static_cast<LONG>(W), static_cast<LONG>(H)};
		ctx->RSSetScissorRects(1, &sc);
		kvb_display_processor_d3d11 *dp = mc->panel_dp;
		if ((!mc->transparency_applied || mc->client_presents) && KVB_DP_D3D11_HAS(dp, set_transparent_background)) {
			dp->set_transparent_background(dp, false, 0);
			mc->client_presents = false;
			mc->transparency_applied = true;
			pipeline_dp_note_state_flip(mc, "transparency", "direct");
		}
		if (mc->dp_encoding != 0) {
			const int32_t was = mc->dp_encoding;
			kvb_dp_d3d11_set_atlas_encoding(dp, 0);
			mc->dp_encoding = 0;
			if (was != -1) {
				pipeline_dp_note_state_flip(mc, "encoding", "direct");
			}
		}
		// The weave note, and the latency the presenter's harness measured
		// lately (none when it is older than a quarter second).
		uint64_t frame_time_ns = 0;
		if (gov != nullptr) {
			const uint64_t begin = comp_weave_latency_mark_present_begin(gov, label, 0, 0);
			frame_time_ns = comp_weave_latency_recent_latency_ns_at(gov, begin);
			gov->handed_latency_ns = frame_time_ns;
			gov->handed_latency_qpc = begin;
			mc->last_frame_time_ns = frame_time_ns;
			mc->last_frame_time_qpc = begin;
		}
		kvb_dp_d3d11_set_frame_timing(dp, frame_time_ns, svc_rule_display_period_ns(sys->refresh_hz));
		kvb_dp_d3d11_process_atlas(dp, ctx, input, vw, vh, cols, rows, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 0, 0, 0, 0);
		ID3D11RenderTargetView *none = nullptr;
		ctx->OMSetRenderTargets(1, &none, nullptr);
		return true;
	}
	if (!surface_here || bb_tex == nullptr) {
		return false;
	}
	if (sys->split_active) {
		// The bridged atlas, unwoven: its whole content box.
		com_ref<ID3D11Resource> res;
		if (input != nullptr) {
			input->GetResource(res.put());
		}
		if (res) {
			const D3D11_BOX box = {0, 0, 0, std::min(cols * vw, W), std::min(rows * vh, H), 1};
			ctx->CopySubresourceRegion(bb_tex, 0, 0, 0, 0, res.get(), 0, &box);
		}
	} else if (c->render.atlas) {
		const D3D11_BOX box = {0, 0, 0, std::min(vw, W), std::min(vh, H), 1};
		ctx->CopySubresourceRegion(bb_tex, 0, 0, 0, 0, c->render.atlas.get(), 0, &box);
	}
	return false;
}

} // namespace

comp_frame_witness *
svc_frame_witness(void)
{
	return &g_witness;
}

void
pipeline_refresh_slots(d3d11_multi_compositor *mc, int64_t now_ns)
{
	refresh_slots(mc, now_ns);
}

void
pipeline_set_foreground_source(HWND (*source)(void))
{
	g_foreground_source = source;
}

bool
pipeline_slot_eligible(const d3d11_multi_compositor *mc, int32_t slot)
{
	if (mc == nullptr || slot < 0 || slot >= SVC_MAX_SLOTS) {
		return false;
	}
	const d3d11_multi_client_slot &s = mc->slots[slot];
	return s.active && !s.is_capture && s.client != nullptr && !s.hidden_by_workspace() && s.session_ended_ns == 0 &&
	       s.has_content && !s.exit_requested;
}

uint32_t
comp_d3d11_dp_get_weave_scope(kvb_display_processor_d3d11 *dp)
{
	if (dp == nullptr) {
		return 0;
	}
	kvb_dp_weave_scope scope = {};
	scope.size = sizeof(scope);
	if (!kvb_dp_d3d11_get_weave_scope(dp, &scope) || scope.scope > 2) {
		return 0;
	}
	return scope.scope;
}

/*
 * Graveyard and binding.
 */

int64_t
pipeline_graveyard_delay_ns(void)
{
	static u_debug_once_string slot;
	return svc_rule_graveyard_delay_ns(u_debug_once_string_get(&slot, "HVN_DP_GRAVEYARD_MS", nullptr));
}

void
pipeline_dp_retire(d3d11_multi_compositor *mc, kvb_display_processor_d3d11 *dp, HWND window, ID3D11Device *device)
{
	if (dp == nullptr) {
		return;
	}
	dp_request_display_mode_checked(dp, false, "pipeline_dp_retire", __LINE__);
	void *evicted = svc_rule_grave_retire(mc->graveyard, dp, window, device, svc_pipeline_now_ns());
	if (evicted != nullptr) {
		U_LOG_W("[pipeline] DP graveyard full — destroying the oldest entry synchronously");
		auto *old = static_cast<kvb_display_processor_d3d11 *>(evicted);
		kvb_dp_d3d11_destroy(&old);
	}
}

void
pipeline_dp_graveyard_sweep(d3d11_multi_compositor *mc, bool force)
{
	if (mc == nullptr) {
		return;
	}
	void *out[SVC_GRAVEYARD_SIZE] = {};
	const uint32_t n =
	    svc_rule_grave_sweep(mc->graveyard, svc_pipeline_now_ns(), pipeline_graveyard_delay_ns(), force, out);
	for (uint32_t i = 0; i < n; i++) {
		auto *dp = static_cast<kvb_display_processor_d3d11 *>(out[i]);
		kvb_dp_d3d11_destroy(&dp);
	}
}

bool
pipeline_dp_graveyard_flush_hwnd(d3d11_multi_compositor *mc, HWND window)
{
	if (mc == nullptr) {
		return true;
	}
	void *out[SVC_GRAVEYARD_SIZE] = {};
	uint32_t n = 0;
	const bool allowed = svc_rule_grave_flush_hwnd(mc->graveyard, window, svc_pipeline_now_ns(), out, &n);
	for (uint32_t i = 0; i < n; i++) {
		U_LOG_W("[pipeline] DP graveyard: destroying the retired DP bound to hwnd=%p before rebinding to it",
		        static_cast<void *>(window));
		auto *dp = static_cast<kvb_display_processor_d3d11 *>(out[i]);
		kvb_dp_d3d11_destroy(&dp);
	}
	return allowed;
}

void
pipeline_dp_note_state_flip(d3d11_multi_compositor *mc, const char *what, const char *by)
{
	uint32_t writes = 0;
	if (svc_rule_thrash_note(&mc->thrash, svc_pipeline_now_ns(), &writes)) {
		U_LOG_W("[pipeline] DP state thrash: encoding/transparency flipping between writers (%u flips/s, last %s by "
		        "%s) — the shared panel DP is being contested every frame (#1016)",
		        writes, what, by);
	}
}

void
pipeline_release_panel_dp_for_hwnd(d3d11_multi_compositor *mc, HWND window, bool drop_lens_vote)
{
	if (mc == nullptr || window == nullptr) {
		return;
	}
	if (mc->panel_dp != nullptr && mc->dp_hwnd == window) {
		kvb_display_processor_d3d11 *dp = mc->panel_dp;
		mc->panel_dp = nullptr;
		mc->dp_hwnd = nullptr;
		mc->dp_device = nullptr;
		mc->transparency_applied = false;
		mc->dp_encoding = -1;
		if (drop_lens_vote) {
			dp_request_display_mode_checked(dp, false, "pipeline_release_panel_dp_for_hwnd", __LINE__);
		} else {
			dp_request_display_mode_checked(dp, true, "pipeline_release_panel_dp_for_hwnd", __LINE__);
			U_LOG_W("[pipeline] panel DP released WITHOUT dropping its lens vote — a weave present-owner survives in "
			        "3D and the replacement re-asserts it; a parting 2D held in its dwell is withdrawn (#939)");
		}
		kvb_dp_d3d11_destroy(&dp);
		U_LOG_W("[pipeline] panel DP released with its window hwnd=%p — rebinds on the next frame (#1014)",
		        static_cast<void *>(window));
	}
	for (svc_grave &g : mc->graveyard) {
		if (g.dp != nullptr && g.hwnd == window) {
			auto *dp = static_cast<kvb_display_processor_d3d11 *>(g.dp);
			kvb_dp_d3d11_destroy(&dp);
			g = svc_grave();
		}
	}
}

void
pipeline_bind_panel_dp(d3d11_service_system *sys,
                       d3d11_multi_compositor *mc,
                       HWND window,
                       bool client_presents,
                       bool stale,
                       ID3D11Device *device)
{
	if (sys == nullptr || mc == nullptr || window == nullptr || sys->device_lost.load() != 0) {
		return;
	}
	if (device == nullptr) {
		device = mc->dp_device != nullptr ? mc->dp_device : service_device(sys);
	}
	const int64_t now = svc_pipeline_now_ns();
	if (stale && mc->panel_dp != nullptr) {
		kvb_display_processor_d3d11 *dp = mc->panel_dp;
		HWND old_hwnd = mc->dp_hwnd;
		ID3D11Device *old_dev = mc->dp_device;
		mc->panel_dp = nullptr;
		mc->dp_hwnd = nullptr;
		mc->dp_device = nullptr;
		mc->transparency_applied = false;
		mc->dp_encoding = -1;
		pipeline_dp_retire(mc, dp, old_hwnd, old_dev);
		U_LOG_W("[pipeline] panel DP retired on a STALE vendor backend (hwnd=%p) — rebinding on a later frame",
		        static_cast<void *>(old_hwnd));
	} else if (mc->panel_dp != nullptr && mc->dp_device != device) {
		if (mc->last_cross_device_ns != 0 && now - mc->last_cross_device_ns < SVC_CROSS_DEVICE_NS) {
			return;
		}
		mc->last_cross_device_ns = now;
		mc->stats.pipe_dev_rebind++;
		kvb_display_processor_d3d11 *dp = mc->panel_dp;
		HWND old_hwnd = mc->dp_hwnd;
		ID3D11Device *old_dev = mc->dp_device;
		mc->panel_dp = nullptr;
		mc->dp_hwnd = nullptr;
		mc->dp_device = nullptr;
		mc->transparency_applied = false;
		mc->dp_encoding = -1;
		pipeline_dp_retire(mc, dp, old_hwnd, old_dev);
		U_LOG_W("[pipeline] panel DP crossing devices: %p (hwnd=%p) retired, rebinding on device %p hwnd=%p (#918 "
		        "split=%d)",
		        static_cast<void *>(dp), static_cast<void *>(old_hwnd), static_cast<void *>(device),
		        static_cast<void *>(window), sys->split_active ? 1 : 0);
	} else if (mc->panel_dp != nullptr) {
		kvb_display_processor_d3d11 *dp = mc->panel_dp;
		if (mc->dp_hwnd == window) {
			if (mc->transparency_applied && mc->client_presents == client_presents) {
				return;
			}
			if (KVB_DP_D3D11_HAS(dp, set_transparent_background)) {
				dp->set_transparent_background(dp, client_presents, client_presents ? 1 : 0);
				mc->client_presents = client_presents;
				mc->transparency_applied = true;
				pipeline_dp_note_state_flip(mc, "transparency", "bind");
			}
			U_LOG_EVERY_NS(5000000000LL, now, U_LOGGING_WARN,
			               "[pipeline] panel DP transparency -> client_presents=%d (same window; a background "
			               "present-owner and an opaque presenter alternate; throttled)",
			               client_presents ? 1 : 0);
			return;
		}
		if (KVB_DP_D3D11_HAS(dp, set_window) && dp->set_window(dp, window)) {
			mc->dp_hwnd = window;
			mc->transparency_applied = false;
			if (KVB_DP_D3D11_HAS(dp, set_transparent_background)) {
				dp->set_transparent_background(dp, client_presents, client_presents ? 1 : 0);
				mc->client_presents = client_presents;
				mc->transparency_applied = true;
				pipeline_dp_note_state_flip(mc, "transparency", "set_window");
			}
			mc->stats.pipe_rebind++;
			U_LOG_W("[pipeline] panel DP re-bound in place to hwnd=%p (set_window)", static_cast<void *>(window));
			return;
		}
	}

	kvb_dp_factory factory = comp_dp_factory_for_window(&sys->base.info, -1, COMP_DP_API_D3D11);
	if (factory == nullptr || !pipeline_dp_graveyard_flush_hwnd(mc, window)) {
		return;
	}
	if (mc->panel_dp == nullptr) {
		int64_t last = g_last_create_attempt.load();
		if (last != 0 && now - last < SVC_DP_CREATE_THROTTLE_NS) {
			return;
		}
	}
	g_last_create_attempt = now;
	auto create = reinterpret_cast<kvb_dp_factory_d3d11>(factory);
	kvb_display_processor_d3d11 *dp = nullptr;
	ID3D11DeviceContext *dp_context =
	    device == sys->scanout_device.get() && sys->scanout_context ? sys->scanout_context.get() : sys->context.get();
	const int32_t ret = create(device, dp_context, window, &dp);
	if (ret != 0 || dp == nullptr) {
		if (dp != nullptr) {
			kvb_dp_d3d11_destroy(&dp);
		}
		U_LOG_E("[pipeline] panel DP create on hwnd=%p dev=%p failed (%d) — keeping the current one",
		        static_cast<void *>(window), static_cast<void *>(device), static_cast<int>(ret));
		return;
	}
	if (client_presents && KVB_DP_D3D11_HAS(dp, set_transparent_background)) {
		dp->set_transparent_background(dp, true, 1);
	}
	dp_request_display_mode_checked(dp, sys->hw_3d, "pipeline_bind_panel_dp", __LINE__);
	kvb_display_processor_d3d11 *old = mc->panel_dp;
	HWND old_hwnd = mc->dp_hwnd;
	ID3D11Device *old_dev = mc->dp_device;
	mc->panel_dp = dp;
	mc->dp_hwnd = window;
	mc->dp_device = device;
	mc->client_presents = client_presents;
	mc->transparency_applied = true;
	mc->dp_encoding = -1;
	if (old != nullptr) {
		pipeline_dp_retire(mc, old, old_hwnd, old_dev);
	}
	mc->stats.pipe_rebind++;
	U_LOG_W("[pipeline] panel DP re-bound to hwnd=%p dev=%p (client_presents=%d, hw3d=%d, old=%p retired)",
	        static_cast<void *>(window), static_cast<void *>(device), client_presents ? 1 : 0, sys->hw_3d ? 1 : 0,
	        static_cast<void *>(old));
}

/*
 * The frame.
 */

namespace {

// The round's first steps: finished presents taken, slots refreshed, the
// focus policy applied (unless a slot is forced); the slot that presents.
int32_t
round_slot(d3d11_service_system *sys, d3d11_multi_compositor *mc, int32_t forced, int64_t t0)
{
	collect_presents(sys, mc);
	refresh_slots(mc, t0);
	if (forced < 0) {
		apply_default_policy(sys, mc, t0);
	}
	const int32_t slot = forced >= 0 ? forced : mc->focus.focused;
	apply_deferred_rearm(sys, mc, slot, t0);
	for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
		if (i != slot) {
			mc->slots[i].holds_panel = false;
		}
	}
	return slot;
}

// Where the round's frame goes, by the owner's presenter kind: its window,
// and for the kinds the service presents its back buffer and swap chain.
struct round_target
{
	int32_t kind;
	HWND hwnd;
	ID3D11RenderTargetView *rtv;
	IDXGISwapChain1 *chain;
};

round_target
presenter_target(d3d11_multi_compositor *mc, d3d11_service_compositor *c)
{
	round_target t = {c != nullptr ? c->presenter : SVC_PRESENTER_NONE, nullptr, nullptr, nullptr};
	if (t.kind == SVC_PRESENTER_SERVICE_WINDOW) {
		t.hwnd = mc->hwnd;
		t.rtv = mc->back_buffer_rtv.get();
		t.chain = mc->swap_chain.get();
	} else if (t.kind == SVC_PRESENTER_APP_HWND) {
		t.hwnd = client_window(c);
		t.rtv = c->render.back_buffer_rtv.get();
		t.chain = c->render.swap_chain.get();
	} else if (t.kind == SVC_PRESENTER_CLIENT_TEXTURE || t.kind == SVC_PRESENTER_SELF) {
		t.hwnd = client_window(c);
	}
	if (t.hwnd == nullptr ||
	    ((t.kind == SVC_PRESENTER_SERVICE_WINDOW || t.kind == SVC_PRESENTER_APP_HWND) && t.rtv == nullptr)) {
		t.kind = SVC_PRESENTER_NONE;
	}
	return t;
}

// A round whose owner weaves on its own display processor: the panel's
// processor is only kept off a window that is gone.
void
self_presenter_round(d3d11_service_system *sys,
                     d3d11_multi_compositor *mc,
                     d3d11_multi_client_slot *s,
                     int32_t slot,
                     const round_target &t,
                     int64_t t0)
{
	mc->presenter_waitable = nullptr;
	mc->presenter_chain = nullptr;
	U_LOG_ONCE_W("[pipeline] presenter weaves on its own ingest DP (hwnd=%p) — NOT binding the panel DP to it (one "
	             "weaver per HWND; #1172)",
	             static_cast<void *>(t.hwnd));
	// The panel DP must not stay on a window that is gone: it goes back
	// to the service window (the present-owner keeps its own DP).
	if (mc->panel_dp != nullptr && mc->dp_hwnd != nullptr && mc->dp_hwnd != mc->hwnd && !IsWindow(mc->dp_hwnd) &&
	    mc->hwnd != nullptr) {
		U_LOG_EVERY_NS(5000000000LL, t0, U_LOGGING_WARN,
		               "[pipeline] panel DP was left on a DESTROYED window %p — re-binding it to the service window; "
		               "the present-owner keeps its own DP (#939)",
		               static_cast<void *>(mc->dp_hwnd));
		pipeline_bind_panel_dp(sys, mc, mc->hwnd, false, false, service_device(sys));
	}
	mc->stats.presenter = t.kind;
	s->holds_panel = true;
	flat_repaints(sys, mc, slot, t0);
}

// An application window takes no frame while its present is in flight or
// it has no free back buffer; true when the round skips it.
bool
app_hwnd_skips(d3d11_service_system *sys,
               d3d11_multi_compositor *mc,
               d3d11_multi_client_slot *s,
               int32_t slot,
               const round_target &t,
               int64_t t0)
{
	d3d11_service_compositor *c = s->client;
	// A present still in flight: the window takes no frame this round
	// (the readiness check would spend a grant).
	bool backoff = false;
	if (!present_in_flight(c) && app_hwnd_ready(mc, *s, t0, true, &backoff)) {
		return false;
	}
	mc->stats.pipe_active_skip++;
	if (backoff) {
		mc->stats.pipe_active_backoff++;
		c->render.present_tally.park_skips++;
	}
	mc->stats.presenter = t.kind;
	U_LOG_EVERY_NS(1000000000LL, t0, U_LOGGING_WARN,
	               "[pipeline] active app-HWND presenter skipped — no free back buffer (backoff=%d; #924 model)",
	               backoff ? 1 : 0);
	flat_repaints(sys, mc, slot, t0);
	return true;
}

// The grid of the client's atlas as the round weaves it.
struct round_grid
{
	uint32_t vw, vh, cols, rows;
};

// Across the split the atlas crosses to the output device, and the bridge's
// tile size is woven; null: nothing weavable, the panel keeps its last frame.
ID3D11ShaderResourceView *
split_bridge_input(d3d11_service_system *sys, int32_t slot, ID3D11ShaderResourceView *input, round_grid *g)
{
	com_ref<ID3D11Resource> res;
	if (input != nullptr) {
		input->GetResource(res.put());
	}
	com_ref<ID3D11Texture2D> source;
	if (res) {
		res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void **>(source.put()));
	}
	return pipeline_split_bridge_atlas(sys, slot, source.get(), nullptr, nullptr, g->cols, g->rows, &g->vw, &g->vh,
	                                   &g->cols, &g->rows);
}

// Presents the woven frame: the service window here and now (when its
// frame-latency waitable allows), an application window on its present
// thread. S_OK when nothing was presented here.
HRESULT
present_round(d3d11_service_system *sys,
              d3d11_multi_compositor *mc,
              d3d11_multi_client_slot *s,
              const round_target &t,
              comp_weave_latency *gov,
              const char *label,
              int64_t shown_id)
{
	d3d11_service_compositor *c = s->client;
	HRESULT hr = S_OK;
	if (t.kind == SVC_PRESENTER_SERVICE_WINDOW) {
		if (mc->latency_waitable != nullptr && !mc->waitable_fired.exchange(false) &&
		    WaitForSingleObject(mc->latency_waitable, 0) != WAIT_OBJECT_0) {
			mc->stats.pipe_active_skip++;
		} else {
			hr = hvn_test_fake_device_removed(svc_present(sys, mc->swap_chain.get(), 1, 0), 1);
			service_note_device_lost(sys, hr, "pipeline/service_window_present");
			mc->stats.pipe_active_present += hr != SVC_PRESENT_LOCK_BUSY ? 1u : 0u;
			if (SUCCEEDED(hr)) {
				const comp_present_chain pc = comp_present_chain_from_dxgi(mc->swap_chain.get());
				comp_weave_latency_on_present(gov, label, &pc, nullptr);
				if (comp_frame_witness_enabled(&g_witness)) {
					comp_frame_witness_count_present(&g_witness, label, svc_pipeline_now_ns());
				}
				ipc_frame_road_present(&c->road, shown_id);
			}
		}
	} else {
		// The present runs on the window's present thread; its result is
		// taken by a later round.
		const bool paced = c->render.latency_waitable != nullptr && !s->pace.force_unpaced;
		if (submit_present(sys, c, paced, false, shown_id)) {
			mc->stats.pipe_active_present++;
		} else {
			mc->stats.pipe_active_skip++;
		}
		s->pace.force_unpaced = false;
	}
	return hr;
}

// The presenter's chain and waitable, published for the pacing of the next
// rounds (only an application window's chain with a waitable).
void
publish_presenter(d3d11_multi_compositor *mc, d3d11_multi_client_slot *s, const round_target &t)
{
	d3d11_service_compositor *c = s->client;
	mc->stats.presenter = t.kind;
	s->holds_panel = true;
	IDXGISwapChain1 *published = nullptr;
	if (t.kind == SVC_PRESENTER_APP_HWND && c->render.latency_waitable != nullptr) {
		mc->presenter_waitable = c->render.latency_waitable;
		published = t.chain;
	} else {
		mc->presenter_waitable = nullptr;
	}
	if (published != mc->presenter_chain) {
		mc->grant_returned = false;
		mc->grant_chain = nullptr;
	}
	mc->presenter_chain = published;
}

// The round's phases into the road's figures, and a line for a slow one.
void
note_round(int64_t t0, int64_t t_bind, int64_t t_crop, int64_t t_weave, int64_t t_present, int64_t t_flat,
           uint32_t flats, int32_t kind)
{
	const int64_t phases[5] = {t_bind - t0, t_crop - t_bind, t_weave - t_crop, t_present - t_weave, t_flat - t_present};
	ipc_road_stats_add(&g_road, phases, t_flat);
	if (t_flat - t0 > 25000000LL) {
		U_LOG_EVERY_NS(1000000000LL, t_flat, U_LOGGING_WARN,
		               "[pipeline] slow frame: total=%lldus focus_bind=%lldus crop=%lldus weave=%lldus present=%lldus "
		               "flat[%u]=%lldus presenter=%d",
		               static_cast<long long>((t_flat - t0) / 1000), static_cast<long long>((t_bind - t0) / 1000),
		               static_cast<long long>((t_crop - t_bind) / 1000), static_cast<long long>((t_weave - t_crop) / 1000),
		               static_cast<long long>((t_present - t_weave) / 1000), flats,
		               static_cast<long long>((t_flat - t_present) / 1000), kind);
	}
}

} // namespace

void
pipeline_default_policy_render(d3d11_service_system *sys, d3d11_multi_compositor *mc, int32_t forced)
{
	const int64_t t0 = svc_pipeline_now_ns();
	const int32_t slot = round_slot(sys, mc, forced, t0);
	d3d11_multi_client_slot *s = slot >= 0 && slot < SVC_MAX_SLOTS && mc->slots[slot].client != nullptr
	                                 ? &mc->slots[slot]
	                                 : nullptr;
	d3d11_service_compositor *c = s != nullptr ? s->client : nullptr;
	// A round woken for a new frame finds none (a present ended before the
	// next commit): the window's repeats and the other windows' repaints
	// keep to the timed rounds.
	if (mc->woken && (s == nullptr || s->commits_seen == s->woven_commits)) {
		mc->stats.woken_idle++;
		return;
	}

	const round_target t = presenter_target(mc, c);
	if (forced < 0) {
		show_service_window(mc, t.kind == SVC_PRESENTER_SERVICE_WINDOW);
	}
	if (t.kind == SVC_PRESENTER_NONE) {
		mc->presenter_waitable = nullptr;
		mc->presenter_chain = nullptr;
		return;
	}
	if (t.kind == SVC_PRESENTER_CLIENT_TEXTURE || t.kind == SVC_PRESENTER_SELF) {
		self_presenter_round(sys, mc, s, slot, t, t0);
		return;
	}
	if (t.kind == SVC_PRESENTER_APP_HWND && app_hwnd_skips(sys, mc, s, slot, t, t0)) {
		return;
	}
	pipeline_bind_panel_dp(sys, mc, t.hwnd, false, false, service_device(sys));

	uint32_t W = 0, H = 0;
	view_texture_size(t.rtv, &W, &H);
	if (W == 0 || H == 0) {
		return_app_grant(mc, *s, t.kind);
		return;
	}
	const int64_t t_bind = svc_pipeline_now_ns();
	round_grid g = {0, 0, 1, 1};
	client_grid(sys, *s, &g.vw, &g.vh, &g.cols, &g.rows);
	// Held to the round's end: the atlas is read until the present.
	std::unique_lock<std::mutex> res(c->resources_lock, std::try_to_lock);
	if (!res.owns_lock()) {
		mc->stats.atlas_contention++;
		mc->stats.pipe_active_skip++;
		return_app_grant(mc, *s, t.kind);
		return;
	}
	ID3D11ShaderResourceView *input = service_crop_atlas_for_dp(c, g.vw, g.vh, g.cols, g.rows, s->flip);
	const int64_t t_crop = svc_pipeline_now_ns();
	if (sys->split_active) {
		input = split_bridge_input(sys, slot, input, &g);
		if (input == nullptr) {
			return_app_grant(mc, *s, t.kind);
			return;
		}
	}
	com_ref<ID3D11Texture2D> bb;
	t.chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(bb.put()));
	// The presenter's late-weave harness and its label.
	comp_weave_latency *gov = t.kind == SVC_PRESENTER_SERVICE_WINDOW ? &mc->weave_latency.h : &s->weave_latency.h;
	const char *label = witness_site(t.kind, slot);
	// The cover diagnostic of the split: five back-buffer probes before the
	// weave (a magenta clear first at level 2, so untouched pixels show) and
	// after it; only on a surface of the device that presents.
	svc_split_cover cover;
	pipeline_split_cover_before(sys, t.rtv, W, H, &cover);
	const bool woven =
	    weave_into(sys, mc, c, t.rtv, bb.get(), input, g.vw, g.vh, g.cols, g.rows, W, H, gov, label, t_crop);
	pipeline_split_cover_after(sys, t.rtv, input, &cover);
	if (woven && comp_frame_witness_enabled(&g_witness)) {
		// A weave of a frame already woven is a repeat.
		comp_frame_witness_note_weave(&g_witness, s->commits_seen == s->woven_commits, sys->hw_3d);
	}
	note_park_cost(*s, t_crop);
	s->woven_commits = s->commits_seen;
	// The back buffer holds the frame now: the client's next commit need not
	// wait for the present (the context keeps the weave's reads before its
	// writes).
	const int64_t shown_id = svc_note_weave(c, res);
	const int64_t t_weave = svc_pipeline_now_ns();
	screenshot_trigger_poll(sys);

	const HRESULT hr = present_round(sys, mc, s, t, gov, label, shown_id);
	const int64_t t_present = svc_pipeline_now_ns();
	publish_presenter(mc, s, t);
	if (FAILED(hr)) {
		U_LOG_EVERY_NS_IN(&g_last_fail_note, 1000000000LL, t_present, U_LOGGING_WARN,
		                  "[pipeline] present failed: 0x%08lx (presenter=%d)", static_cast<unsigned long>(hr), t.kind);
	}
	const uint32_t flats = flat_repaints(sys, mc, slot, t_present);
	const int64_t t_flat = svc_pipeline_now_ns();
	if (t.kind == SVC_PRESENTER_SERVICE_WINDOW && mc->window != nullptr) {
		comp_d3d11_window_signal_frame_presented(mc->window);
	} else if (c->render.own_window) {
		comp_d3d11_window_signal_frame_presented(c->render.window);
	}
	note_round(t0, t_bind, t_crop, t_weave, t_present, t_flat, flats, t.kind);
}

kvb_result
pipeline_service_window_closed(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	const int32_t f = mc->focus.focused;
	d3d11_service_compositor *c = f >= 0 && f < SVC_MAX_SLOTS ? mc->slots[f].client : nullptr;
	if (c != nullptr && c->presenter == SVC_PRESENTER_SERVICE_WINDOW) {
		std::unique_lock<std::mutex> lock(c->lock, std::try_to_lock);
		if (lock.owns_lock() && !c->window_closed) {
			// The client's next commit sends it the exit request.
			c->window_closed = true;
			c->exit_requested = false;
			c->frames_since_close = 0;
			U_LOG_W("[pipeline] service window closed — EXIT_REQUEST to focused slot %d", f);
		}
	} else {
		U_LOG_W("[pipeline] service window closed with no hosted client focused");
	}
	if (mc->panel_dp != nullptr) {
		kvb_display_processor_d3d11 *dp = mc->panel_dp;
		mc->panel_dp = nullptr;
		mc->dp_hwnd = nullptr;
		mc->dp_device = nullptr;
		mc->transparency_applied = false;
		mc->dp_encoding = -1;
		kvb_dp_d3d11_destroy(&dp);
	}
	mc->back_buffer_rtv.reset();
	mc->swap_chain.reset();
	if (mc->latency_waitable != nullptr) {
		CloseHandle(mc->latency_waitable);
		mc->latency_waitable = nullptr;
	}
	comp_d3d11_window_destroy(&mc->window);
	mc->hwnd = nullptr;
	mc->window_shown = false;
	return multi_compositor_ensure_output(sys);
}

uint32_t
multi_compositor_forward_input(d3d11_multi_compositor *mc, const INPUT *inputs, uint32_t count)
{
	if (mc == nullptr || inputs == nullptr || count == 0) {
		return 0;
	}
	// SendInput reaches whatever window has the foreground: typed text meant
	// for the target must not land in another program.
	HWND target = mc->input_target_hwnd;
	HWND target_root = target != nullptr ? GetAncestor(target, GA_ROOT) : nullptr;
	if (target_root == nullptr) {
		target_root = target;
	}
	HWND fg = foreground_root();
	if (!svc_rule_input_inject_allowed(target_root, fg)) {
		const uint32_t dropped = ++mc->input_batches_dropped;
		U_LOG_EVERY_NS(1000000000LL, svc_pipeline_now_ns(), U_LOGGING_WARN,
		               "[input] forwarded input dropped: the foreground window %p is not the target %p (%u batches "
		               "dropped so far)",
		               static_cast<void *>(fg), static_cast<void *>(target), dropped);
		return 0;
	}
	return SendInput(count, const_cast<INPUT *>(inputs), sizeof(INPUT));
}

HWND
pipeline_foreground_root(void)
{
	return foreground_root();
}

int32_t
pipeline_slot_for_hwnd(d3d11_multi_compositor *mc, HWND window)
{
	if (mc == nullptr || window == nullptr) {
		return -1;
	}
	svc_focus_slot slots[SVC_PIPE_SLOTS];
	for (int32_t i = 0; i < SVC_PIPE_SLOTS; i++) {
		slots[i] = focus_view(mc, i);
	}
	DWORD pid = 0;
	if (g_foreground_source == nullptr) {
		GetWindowThreadProcessId(window, &pid);
	}
	return svc_rule_find_slot_for_window(slots, window, pid, mc->hwnd);
}

void
pipeline_park_app_hwnd(d3d11_multi_compositor *mc, int32_t slot)
{
	park_app_hwnd(mc, slot);
}

void
pipeline_unpark_app_hwnd(d3d11_multi_compositor *mc, int32_t slot)
{
	unpark_app_hwnd(mc, slot);
}

void
pipeline_rearm_focus_wish(d3d11_multi_compositor *mc, int32_t slot, const char *reason)
{
	rearm_focus_wish(mc, slot, reason, svc_pipeline_now_ns());
}

void
pipeline_presents_settle(d3d11_service_system *sys, d3d11_multi_compositor *mc, uint32_t timeout_ms)
{
	for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
		d3d11_service_compositor *c = mc->slots[i].client;
		if (c != nullptr) {
			svc_present_thread_wait_idle(c->render.present, timeout_ms);
		}
	}
	collect_presents(sys, mc);
}

namespace {

// HVN_ROAD_BARE_PRESENTS (1..120; else none): presents of the departing
// client's window with nothing new drawn, timed, to set the window's own
// present cost beside its presents' (the service road benchmark).
uint32_t
bare_present_count()
{
	static u_debug_once_string once;
	const char *v = u_debug_once_string_get(&once, "HVN_ROAD_BARE_PRESENTS", nullptr);
	const long n = v != nullptr ? strtol(v, nullptr, 10) : 0;
	return n >= 1 && n <= 120 ? static_cast<uint32_t>(n) : 0u;
}

struct bare_presents
{
	uint32_t n = 0;
	int64_t median_us = 0;
	int64_t p95_us = 0;
	uint32_t slow = 0;
	// From the present's call until the device had run it (a mark after the
	// present seen passed): the window's present on the device itself.
	uint32_t drained = 0;
	int64_t drained_median_us = 0;
};

// Waits, bounded by 1 s, until the device has passed everything queued so
// far; the time it took, or -1.
int64_t
time_until_drained(d3d11_service_system *sys, d3d11_client_render_resources &r, int64_t from_ns)
{
	const svc_present_gate g = mark_frame_drawn(sys, r);
	if (g.done == nullptr) {
		return -1;
	}
	const int64_t deadline = svc_pipeline_now_ns() + 1000000000LL;
	while (!g.done(g.ctx)) {
		if (svc_pipeline_now_ns() >= deadline) {
			return -1;
		}
		Sleep(1);
	}
	return svc_pipeline_now_ns() - from_ns;
}

int64_t
median_of(std::vector<int64_t> &v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

bare_presents
time_bare_presents(d3d11_service_compositor *c, uint32_t count, std::timed_mutex *lock)
{
	bare_presents b;
	d3d11_client_render_resources &r = c->render;
	HWND hwnd = client_window(c);
	// A minimised or hidden window is not presented to (as in the frame).
	if (count == 0 || !r.swap_chain || !window_presentable(hwnd)) {
		return b;
	}
	// On a present thread of their own, each waited for a bounded time.
	svc_present_thread *t = svc_present_thread_create(nullptr);
	std::vector<int64_t> us;
	std::vector<int64_t> drained_us;
	const bool paced = r.latency_waitable != nullptr;
	for (uint32_t i = 0; i < count && t != nullptr; i++) {
		svc_present_result res;
		if (!svc_present_thread_submit(t, r.swap_chain.get(), paced, false, 0, {nullptr, nullptr, lock}) ||
		    !svc_present_thread_wait_idle(t, 1000) || !svc_present_thread_take(t, &res) || FAILED(res.hr)) {
			break;
		}
		const int64_t took = res.end_ns - res.start_ns;
		us.push_back(took / 1000);
		b.slow += took > 20000000LL ? 1u : 0u;
	}
	// Then as many again, each on a device that has run everything before
	// it (back to back, a call waits for the present before it instead).
	for (uint32_t i = 0; i < count && t != nullptr && !us.empty(); i++) {
		svc_present_result res;
		if (time_until_drained(c->sys, r, svc_pipeline_now_ns()) < 0 ||
		    !svc_present_thread_submit(t, r.swap_chain.get(), paced, false, 0, {nullptr, nullptr, lock}) ||
		    !svc_present_thread_wait_idle(t, 1000) || !svc_present_thread_take(t, &res) || FAILED(res.hr)) {
			break;
		}
		const int64_t drained = time_until_drained(c->sys, r, res.start_ns);
		if (drained < 0) {
			break;
		}
		drained_us.push_back(drained / 1000);
	}
	svc_present_thread_destroy(&t, 100);
	if (us.empty()) {
		return b;
	}
	b.n = static_cast<uint32_t>(us.size());
	b.median_us = median_of(us);
	b.p95_us = us[std::min(us.size() - 1, (us.size() * 95) / 100)];
	if (!drained_us.empty()) {
		b.drained = static_cast<uint32_t>(drained_us.size());
		b.drained_median_us = median_of(drained_us);
	}
	return b;
}

} // namespace

void
pipeline_present_finish(d3d11_service_system *sys, d3d11_service_compositor *c, uint32_t pid)
{
	d3d11_client_render_resources &r = c->render;
	if (r.present == nullptr) {
		return;
	}
	// The last present may still be running; its frame counts as shown.
	if (!svc_present_thread_wait_idle(r.present, 2000)) {
		U_LOG_W("[pipeline] '%s': a present still runs after 2 s at teardown — left to end on its own", c->name);
	}
	svc_present_result res;
	while (svc_present_thread_take(r.present, &res)) {
		present_done(sys, c, nullptr, -1, res);
	}
	const bool ended = svc_present_thread_destroy(&r.present, 1000);
	// Not beside a present that never returned.
	const bare_presents b = time_bare_presents(c, ended ? bare_present_count() : 0u, &sys->present_mutex);
	const svc_present_tally &t = r.present_tally;
	auto avg_us = [&](uint64_t ns) {
		return static_cast<unsigned long long>(t.presents != 0 ? ns / t.presents / 1000 : 0);
	};
	U_LOG_W("[ROAD] site=service_presents client=%u presents=%u drawn_wait_avg_us=%llu present_avg_us=%llu "
	        "over_20ms=%u busy_skips=%u parks=%u park_skips=%u park_frames=%llu flat_presents=%u flat_skips=%u "
	        "bare_presents=%u bare_median_us=%lld bare_p95_us=%lld bare_over_20ms=%u bare_drained=%u "
	        "bare_drained_median_us=%lld",
	        pid, t.presents, avg_us(t.gpu_wait_ns), avg_us(t.present_ns), t.slow, t.busy_skips, t.parks,
	        t.park_skips, static_cast<unsigned long long>(t.park_frames), t.flat_presents, t.flat_skips, b.n,
	        static_cast<long long>(b.median_us), static_cast<long long>(b.p95_us), b.slow, b.drained,
	        static_cast<long long>(b.drained_median_us));
}

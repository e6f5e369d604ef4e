// The per-client commit: the window's life, the display-mode decisions, the
// projection views read under the client's synchronisation and composed
// into its atlas (or sampled in place), and on the legacy standalone path the
// present into the client's own window.
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_queries.h"
#include "comp_d3d11_service_round_rules.h"
#include "comp_d3d11_service_shaders.h"

#include "ipc_road_stats.h"
#include "os_time.h"
#include "qwerty_device.h"
#include "u_debug.h"
#include "u_logging.h"
#include "u_switch.h"

#include <chrono>
#include <string.h>

namespace {

/*
 * The transport's operations over this commit's views.
 */

struct view_ctx
{
	d3d11_service_compositor *c;
	d3d11_service_swapchain *sc[SVC_SYNC_MAX_VIEWS];
	uint32_t index[SVC_SYNC_MAX_VIEWS];
};

view_ctx *
vctx(void *ctx)
{
	return static_cast<view_ctx *>(ctx);
}

const svc_sync_ops kViewOps = {
    [](void *ctx, uint64_t value) { return svc_wait_workspace_sync(vctx(ctx)->c, value); },
    [](void *ctx, uint32_t view, uint32_t timeout_ms, int32_t *out_hr) {
	    view_ctx *v = vctx(ctx);
	    svc_image &img = v->sc[view]->images[v->index[view]];
	    const HRESULT hr = img.keyed_mutex->AcquireSync(0, timeout_ms);
	    *out_hr = static_cast<int32_t>(hr);
	    if (hr == S_OK) {
		    img.held = true;
		    return SVC_ACQUIRED;
	    }
	    return hr == static_cast<HRESULT>(WAIT_TIMEOUT) ? SVC_ACQUIRE_TIMEOUT : SVC_ACQUIRE_ERROR;
    },
    [](void *ctx, uint32_t view) {
	    view_ctx *v = vctx(ctx);
	    svc_image &img = v->sc[view]->images[v->index[view]];
	    img.keyed_mutex->ReleaseSync(0);
	    img.held = false;
    },
    [](void *ctx, uint32_t view, uint64_t *out_frame_id) {
	    d3d11_service_swapchain *sc = vctx(ctx)->sc[view];
	    bool uploaded = false;
	    svc_swapchain_ingest(sc, 0, &uploaded);
	    *out_frame_id = sc->ring.last_frame_id;
	    return uploaded;
    },
    [](void *ctx, const char *why, uint32_t view, uint64_t value) {
	    svc_read_done_note_drop(vctx(ctx)->c, why, view, value);
    },
};

/*
 * Steps of the commit.
 */

bool
window_alive(d3d11_service_compositor *c)
{
	const d3d11_client_render_resources &r = c->render;
	if (r.own_window) {
		return comp_d3d11_window_is_valid(r.window);
	}
	if (r.hwnd != nullptr) {
		return IsWindow(static_cast<HWND>(r.hwnd)) != 0;
	}
	return true;
}

void
signal_read_done(d3d11_service_compositor *c)
{
	d3d11_service_system *sys = c->sys;
	if (!c->read_done_fence || !sys->context4 || c->workspace_sync_value <= c->read_done_signalled) {
		return;
	}
	svc_context_lock guard(sys);
	sys->context4->Signal(c->read_done_fence.get(), c->workspace_sync_value);
	c->read_done_signalled = c->workspace_sync_value;
}

const kvb_rendering_mode *
active_mode(d3d11_service_system *sys)
{
	kvb_device *head = sys->head;
	if (head == nullptr || head->hmd == nullptr || head->rendering_mode_count == 0) {
		return nullptr;
	}
	const uint32_t m = head->hmd->current_rendering_mode;
	return m < head->rendering_mode_count && m < KVB_MAX_RENDERING_MODES ? &head->rendering_modes[m] : nullptr;
}

struct census
{
	uint32_t projection = 0;
	uint32_t ui = 0;
	uint32_t window_space = 0;
	uint32_t local_2d = 0;
	uint32_t zone_3d = 0;
};

census
count_layers(const comp_layer_accum &la)
{
	census n;
	for (uint32_t i = 0; i < la.layer_count; i++) {
		const uint32_t t = la.layers[i].data.type;
		if (t == KVB_LAYER_PROJECTION || t == KVB_LAYER_PROJECTION_DEPTH) {
			n.projection++;
		} else if (t >= KVB_LAYER_QUAD && t <= KVB_LAYER_EQUIRECT2) {
			n.ui++;
		} else if (t == KVB_LAYER_WINDOW_SPACE) {
			n.window_space++;
		} else if (t == KVB_LAYER_LOCAL_2D) {
			n.local_2d++;
		} else if (t == KVB_LAYER_ZONE_3D) {
			n.zone_3d++;
		}
	}
	return n;
}

// The vendor's hardware state, probed at most every 100 ms; false when
// there is none to decide on.
bool
probe_vendor(d3d11_service_system *sys, kvb_display_processor_d3d11 *dp, bool *out_3d)
{
	const int64_t now = os_monotonic_get_ns();
	int64_t last = sys->last_probe_ns;
	if (sys->vendor_hw_3d_valid && now - last < 100000000) {
		*out_3d = sys->vendor_hw_3d;
		return true;
	}
	if (dp == nullptr || sys->device_lost.load() != 0) {
		return false;
	}
	bool is_3d = false;
	{
		svc_render_lock guard(sys);
		sys->last_probe_ns = now;
		if (!kvb_dp_d3d11_get_display_mode(dp, &is_3d)) {
			return sys->vendor_hw_3d_valid ? (*out_3d = sys->vendor_hw_3d, true) : false;
		}
	}
	sys->vendor_hw_3d = is_3d;
	sys->vendor_hw_3d_valid = true;
	*out_3d = is_3d;
	return true;
}

// Steps after the keyboard toggles: follow or re-assert the vendor's state
// and the deferred switch to 3D of a standalone client.
void
decide_display_mode(d3d11_service_compositor *c, const census &n, bool bridge_active)
{
	d3d11_service_system *sys = c->sys;
	kvb_display_processor_d3d11 *dp = sys->device_lost.load() != 0 ? nullptr : c->render.dp;
	kvb_device *head = sys->head;
	svc_vendor_input in = {};
	in.have_state = probe_vendor(sys, dp, &in.vendor_3d);
	in.hw_3d = sys->hw_3d;
	in.recent = svc_rule_recent_change(sys->last_mode_change_ns, os_monotonic_get_ns());
	in.workspace_active = sys->workspace_active;
	in.multi_exists = sys->multi != nullptr;
	in.bridge = bridge_active;
	in.device_lost = sys->device_lost.load() != 0;
	in.dp_exists = dp != nullptr;
	in.owns_panel = service_client_owns_panel(sys, c);
	in.head_has_modes = head != nullptr && head->rendering_mode_count > 0;
	switch (svc_rule_vendor_action(&in)) {
	case SVC_VENDOR_REASSERT_WORKSPACE:
		U_LOG_W("[force_3d] vendor drifted (vendor=%s runtime=%s) — re-asserting DP to runtime state",
		        in.vendor_3d ? "3D" : "2D", in.hw_3d ? "3D" : "2D");
		apply_mode_transition(sys, head, dp, -1, sys->hw_3d, "force_3d");
		break;
	case SVC_VENDOR_REASSERT_3D: {
		U_LOG_W("[force_3d] standalone vendor drifted to 2D (app wants 3D) — re-asserting 3D");
		const kvb_rendering_mode *m = active_mode(sys);
		int32_t target = -1;
		if ((m == nullptr || !m->hardware_display_3d) && head != nullptr && sys->last_3d_mode < head->rendering_mode_count &&
		    head->rendering_modes[sys->last_3d_mode].hardware_display_3d) {
			target = static_cast<int32_t>(sys->last_3d_mode);
		}
		apply_mode_transition(sys, head, dp, target, true, "force_3d");
		break;
	}
	case SVC_VENDOR_FOLLOW: {
		U_LOG_I("Vendor SDK hardware 3D state changed: %s → %s", in.hw_3d ? "3D" : "2D", in.vendor_3d ? "3D" : "2D");
		int32_t target = static_cast<int32_t>(sys->last_3d_mode);
		if (!in.vendor_3d) {
			const kvb_rendering_mode *m = active_mode(sys);
			if (m != nullptr && m->hardware_display_3d) {
				sys->last_3d_mode = m->mode_index;
			}
			target = 0;
		}
		apply_mode_transition(sys, head, dp, target, in.vendor_3d, "vendor_follow");
		break;
	}
	case SVC_VENDOR_FOLLOW_BRIDGE:
		apply_mode_transition(sys, head, dp, -1, in.vendor_3d, "bridge_hw_follow");
		break;
	case SVC_VENDOR_NOTHING: break;
	}

	svc_deferred_input d = {};
	d.workspace_active = sys->workspace_active;
	d.bridge = bridge_active;
	d.zone_layers = n.zone_3d > 0;
	d.done = c->deferred_3d_done;
	d.device_lost = in.device_lost;
	d.dp_exists = dp != nullptr;
	d.system_devices = sys->xsysd != nullptr;
	d.owns_panel = in.owns_panel;
	d.panel_3d = sys->hw_3d;
	bool done = false;
	if (svc_rule_deferred_3d(&d, &c->deferred_3d_counter, &done)) {
		const kvb_rendering_mode *m = active_mode(sys);
		int32_t target = -1;
		if (head != nullptr) {
			for (uint32_t i = 0; i < head->rendering_mode_count && i < KVB_MAX_RENDERING_MODES; i++) {
				if (head->rendering_modes[i].hardware_display_3d) {
					target = static_cast<int32_t>(i);
					break;
				}
			}
			if (sys->last_3d_mode < head->rendering_mode_count &&
			    head->rendering_modes[sys->last_3d_mode].hardware_display_3d) {
				target = static_cast<int32_t>(sys->last_3d_mode);
			}
		}
		if (target >= 0) {
			c->pending_display_3d = 1;
			c->pending_rendering_mode = target;
			const uint32_t from = m != nullptr ? m->mode_index : 0;
			const bool applied = apply_mode_transition(sys, head, dp, target, true, "deferred_3d");
			U_LOG_W("[deferred_3d] no-zones standalone client past warmup (%u commits), PQ was 2D — forcing 3D "
			        "(mode %u -> %u)%s",
			        c->deferred_3d_counter, from, static_cast<uint32_t>(target),
			        applied ? "" : " — DP REJECTED, panel stays 2D");
		}
	}
	c->deferred_3d_done = done;
}

/*
 * The bridge program's window properties, the application window's size and
 * the keyboard toggles.
 */

uintptr_t
window_prop(void *hwnd, const wchar_t *name)
{
	return hwnd != nullptr ? reinterpret_cast<uintptr_t>(GetPropW(static_cast<HWND>(hwnd), name)) : 0;
}

void *
client_window(d3d11_service_compositor *c)
{
	return c->render.hwnd != nullptr ? c->render.hwnd : c->app_hwnd;
}

std::atomic<int> g_bridge_connected{-1};

// Whether a bridge client drives this client's window; and, for the
// keyboard-and-mouse devices, whether one drives any client's window.
bool
update_bridge_state(d3d11_service_compositor *c)
{
	d3d11_service_system *sys = c->sys;
	const bool relay = svc_bridge_relay_flag(sys);
	void *own = client_window(c);
	const bool active = relay && window_prop(own, L"HVN_BridgeClientActive") != 0;
	bool connected = false;
	int prop = 0;
	if (relay) {
		std::lock_guard<std::mutex> guard(sys->clients_mutex);
		for (d3d11_service_compositor *other : sys->clients) {
			const uintptr_t v = window_prop(client_window(other), L"HVN_BridgeClientActive");
			if (v != 0) {
				connected = true;
				prop = static_cast<int>(v);
				break;
			}
		}
	}
	if (g_bridge_connected.exchange(connected ? 1 : 0) != (connected ? 1 : 0)) {
		U_LOG_I("Bridge WS client %s — qwerty relay %s (sys_hwnd=%p prop=%d, g_bridge_relay_active=%d)",
		        connected ? "connected" : "disconnected", connected ? "ON" : "OFF", nullptr, prop, relay ? 1 : 0);
		qwerty_set_bridge_relay_active(connected);
	}
	return active;
}

// A bridge program's request for another rendering mode on the client's
// window: read once, removed, applied when it names another existing mode.
void
bridge_mode_request(d3d11_service_compositor *c, bool bridge_active)
{
	d3d11_service_system *sys = c->sys;
	void *hwnd = client_window(c);
	kvb_device *head = sys->head;
	if (!bridge_active || hwnd == nullptr || sys->xsysd == nullptr) {
		return;
	}
	const uintptr_t value = window_prop(hwnd, L"HVN_RequestMode");
	if (value == 0) {
		return;
	}
	RemovePropW(static_cast<HWND>(hwnd), L"HVN_RequestMode");
	if (head == nullptr || head->hmd == nullptr || head->rendering_mode_count == 0) {
		return;
	}
	const uint32_t count = std::min<uint32_t>(head->rendering_mode_count, KVB_MAX_RENDERING_MODES);
	const uint32_t from = head->hmd->current_rendering_mode;
	const int32_t target = svc_rule_requested_mode(static_cast<uint32_t>(std::min<uintptr_t>(value, UINT32_MAX)), count, from);
	if (target < 0) {
		return;
	}
	const bool want_3d = head->rendering_modes[target].hardware_display_3d;
	kvb_display_processor_d3d11 *dp = sys->device_lost.load() != 0 ? nullptr : c->render.dp;
	const bool applied = apply_mode_transition(sys, head, dp, target, want_3d, "bridge_relay");
	U_LOG_I("App-initiated mode change: %u -> %u (3D=%d, immediate)%s", from, static_cast<uint32_t>(target),
	        want_3d ? 1 : 0, applied ? "" : " — DP REJECTED");
}

// The V key (2D/3D) and the rendering-mode keys of the keyboard-and-mouse
// devices.
void
keyboard_toggles(d3d11_service_compositor *c, bool bridge_active, bool legacy)
{
	d3d11_service_system *sys = c->sys;
	kvb_device *head = sys->head;
	if (sys->xsysd == nullptr || bridge_active || sys->workspace_active) {
		return;
	}
	kvb_device **xdevs = sys->xsysd->xdevs;
	const size_t n = static_cast<size_t>(sys->xsysd->xdev_count);
	kvb_display_processor_d3d11 *dp = sys->device_lost.load() != 0 ? nullptr : c->render.dp;
	bool force_2d = false;
	if (qwerty_check_display_mode_toggle(xdevs, n, &force_2d)) {
		if (force_2d) {
			const kvb_rendering_mode *m = active_mode(sys);
			if (legacy && m != nullptr && m->hardware_display_3d) {
				sys->last_3d_mode = m->mode_index;
			}
			apply_mode_transition(sys, head, dp, 0, false, "qwerty_v");
		} else {
			apply_mode_transition(sys, head, dp, static_cast<int32_t>(sys->last_3d_mode), true, "qwerty_v");
		}
	}
	uint32_t index = 0;
	if (head != nullptr && head->hmd != nullptr && head->set_property != nullptr &&
	    qwerty_check_rendering_mode_change(xdevs, n, &index)) {
		const uint32_t previous = head->hmd->current_rendering_mode;
		kvb_device_set_property(head, 0, static_cast<int32_t>(index));
		if (index != previous) {
			service_broadcast_rendering_mode(sys, head, previous, index);
		}
	}
}

// The client's swap chain follows its window's size, and with its own
// display processor the atlas follows the part of the panel the window
// covers.
void
follow_window_size(d3d11_service_compositor *c, bool bridge_active)
{
	d3d11_service_system *sys = c->sys;
	d3d11_client_render_resources &r = c->render;
	if (r.hwnd == nullptr || !r.swap_chain) {
		return;
	}
	RECT rc;
	if (!GetClientRect(static_cast<HWND>(r.hwnd), &rc) || rc.right <= rc.left || rc.bottom <= rc.top) {
		return;
	}
	const uint32_t cw = static_cast<uint32_t>(rc.right - rc.left);
	const uint32_t ch = static_cast<uint32_t>(rc.bottom - rc.top);
	DXGI_SWAP_CHAIN_DESC1 d = {};
	r.swap_chain->GetDesc1(&d);
	if (d.Width == cw && d.Height == ch) {
		return;
	}
	const bool in_size_move = r.own_window && comp_d3d11_window_is_in_size_move(r.window);
	svc_render_lock render(sys);
	if (!svc_present_thread_wait_idle(r.present, 1000)) {
		U_LOG_W("Window resize deferred: a present of the window still runs");
		return;
	}
	U_LOG_I("Window resize detected: swap_chain=%ux%u, client=%ux%u - resizing%s", d.Width, d.Height, cw, ch,
	        in_size_move ? " (drag in progress, deferring stereo resize)" : "");
	HRESULT hr;
	{
		svc_context_lock guard(sys);
		r.back_buffer_rtv.reset();
		sys->context->OMSetRenderTargets(0, nullptr, nullptr);
		hr = r.swap_chain->ResizeBuffers(0, cw, ch, DXGI_FORMAT_UNKNOWN, d.Flags);
	}
	service_note_device_lost(sys, hr, "client_chain_resize/ResizeBuffers");
	if (FAILED(hr)) {
		U_LOG_W("Failed to resize swap chain: 0x%08lx", static_cast<unsigned long>(hr));
		return;
	}
	if (FAILED(svc_refresh_back_buffer(sys, r))) {
		U_LOG_E("[pipeline] %s: back-buffer RTV refresh failed (%s)", "svc_out_chain_refresh_rtv", "client_chain_resize");
	}
	r.width = cw;
	r.height = ch;
	U_LOG_I("Swap chain resized successfully to %ux%u", cw, ch);

	uint32_t pw = 0, ph = 0;
	int32_t ox = 0, oy = 0;
	if (r.dp == nullptr || in_size_move || bridge_active ||
	    !kvb_dp_d3d11_get_display_pixel_info(r.dp, &pw, &ph, &ox, &oy) || pw == 0 || ph == 0) {
		return;
	}
	const svc_atlas_size a = svc_rule_window_atlas(cw, ch, pw, ph, sys->tile_columns, sys->tile_rows);
	if (a.atlas_width == r.atlas_width && a.atlas_height == r.atlas_height) {
		return;
	}
	U_LOG_I("Resizing atlas texture: %ux%u -> %ux%u (ratio=%.3f)", r.atlas_width, r.atlas_height, a.atlas_width,
	        a.atlas_height, a.ratio);
	std::lock_guard<std::mutex> resources(c->resources_lock);
	hr = svc_recreate_atlas(sys, r, a.atlas_width, a.atlas_height);
	if (FAILED(hr)) {
		U_LOG_W("Failed to resize atlas texture: 0x%08lx", static_cast<unsigned long>(hr));
		return;
	}
	sys->view_width = a.view_width;
	sys->view_height = a.view_height;
	sys->atlas_width = a.atlas_width;
	sys->atlas_height = a.atlas_height;
	U_LOG_I("Atlas texture resized: view=%ux%u, atlas=%ux%u", a.view_width, a.view_height, a.atlas_width, a.atlas_height);
}

DEBUG_GET_ONCE_SWITCH(service_throttle, "HVN_SERVICE_THROTTLE", U_SWITCH_OFF_IF_0, true)

// The client's own window, minimised: parked when another client took the
// panel, or by its user. (A hosted window minimised while a controller
// composes the workspace shows its frames there.)
bool
throttle_minimised(d3d11_service_compositor *c)
{
	void *hwnd = client_window(c);
	return c->presenter == SVC_PRESENTER_APP_HWND && !c->sys->workspace_active && hwnd != nullptr &&
	       IsIconic(static_cast<HWND>(hwnd)) != FALSE;
}

// A commit waits for the weave of the picture the atlas still holds while
// the render thread is weaving this client, so that every frame the client
// submits is woven instead of overwritten. The client draws its frame
// while the last one is woven and presented, and waits for that weave on
// its own side (throttle_event) before it commits: this wait is the guard
// behind it and mostly finds the picture woven. Bounded from when the
// picture was placed, so a client that waited out the bound is not held
// again; no lock of the client's is held, so the render thread goes on.
// Returns whether the window was minimised (read once: a window restored
// during the wait is woven, which ends it).
bool
throttle_for_weave(d3d11_service_compositor *c)
{
	if (!debug_get_switch_service_throttle()) {
		return false;
	}
	const bool minimised = throttle_minimised(c);
	std::unique_lock<std::mutex> res(c->resources_lock);
	const auto waits = [c, minimised] {
		return svc_rule_throttle_waits(c->road.picture, c->road.last_woven, c->road.woven, c->last_weave_ns,
		                               svc_pipeline_now_ns(), SVC_THROTTLE_WINDOW_NS, minimised);
	};
	if (!waits()) {
		return minimised;
	}
	c->throttle_waits++;
	c->woven_cv.wait_until(res, c->picture_placed + std::chrono::milliseconds(c->throttle_bound_ms),
	                       [&] { return !waits(); });
	if (minimised) {
		c->throttle_minimised++;
		return minimised;
	}
	if (c->road.picture != c->road.last_woven && c->throttle_unwoven++ == 0) {
		U_LOG_W("D3D11 service compositor: frame %lld not woven within %u ms — the next one overwrites it "
		        "(HVN_SERVICE_THROTTLE)",
		        static_cast<long long>(c->road.picture), c->throttle_bound_ms);
	}
	return minimised;
}

} // namespace

void
svc_throttle_publish(d3d11_service_compositor *c, bool minimised)
{
	c->picture_placed = std::chrono::steady_clock::now();
	if (c->throttle_event == nullptr || !debug_get_switch_service_throttle()) {
		return;
	}
	svc_throttle_signal(c, !svc_rule_throttle_waits(c->road.picture, c->road.last_woven, c->road.woven,
	                                                c->last_weave_ns, svc_pipeline_now_ns(), SVC_THROTTLE_WINDOW_NS,
	                                                minimised));
}

void
svc_throttle_signal(d3d11_service_compositor *c, bool signalled)
{
	if (c->throttle_event == nullptr || c->throttle_event_signalled == signalled) {
		return;
	}
	if (signalled ? SetEvent(c->throttle_event) : ResetEvent(c->throttle_event)) {
		c->throttle_event_signalled = signalled;
	}
}

namespace {

// What the projection step leaves for the rest of the commit.
struct base_result
{
	int64_t upload_ns = 0; // reading the client's views in (the ring's upload)
	bool composed = false;
	uint32_t views = 0;
	uint32_t content_w = 0;
	uint32_t content_h = 0;
	com_ref<ID3D11ShaderResourceView> zero_copy;
	uint32_t zero_copy_w = 0;
	uint32_t zero_copy_h = 0;
	uint32_t base_index = UINT32_MAX;
	// This frame's compose target and the boxes drawn into it.
	svc_frame_compose compose;
	// The swapchains the projection step already read.
	std::vector<d3d11_service_swapchain *> read;
};

// The frame's base layer: its first projection layer (null when none).
const comp_layer *
find_base_layer(d3d11_service_compositor *c, base_result &out)
{
	for (uint32_t i = 0; i < c->layers.layer_count; i++) {
		const uint32_t t = c->layers.layers[i].data.type;
		if (t == KVB_LAYER_PROJECTION || t == KVB_LAYER_PROJECTION_DEPTH) {
			out.base_index = i;
			return &c->layers.layers[i];
		}
	}
	return nullptr;
}

// The images of the base layer's views, checked; false (nothing composed)
// when one is missing.
bool
collect_base_views(const comp_layer *base, uint32_t views, view_ctx &ctx, svc_sync_view *sv, base_result &out)
{
	for (uint32_t i = 0; i < views; i++) {
		kvb_swapchain *xsc = base->sc_array[i];
		const kvb_sub_image &sub = base->data.proj.v[i].sub;
		if (xsc == nullptr) {
			U_LOG_I("Projection layer %u missing swapchain for view %u", 0u, i);
			return false;
		}
		if (sub.image_index >= xsc->image_count) {
			U_LOG_I("Invalid image index in projection layer %u view %u", 0u, i);
			return false;
		}
		d3d11_service_swapchain *sc = svc_swapchain(xsc);
		if (!sc->images[sub.image_index].texture) {
			U_LOG_I("Missing texture in projection layer %u view %u", 0u, i);
			return false;
		}
		ctx.sc[i] = sc;
		ctx.index[i] = sub.image_index;
		out.read.push_back(sc);
		sv[i].swapchain = sc;
		sv[i].image_index = sub.image_index;
		sv[i].synchronised = sc->ring.active || (sc->service_owned && sc->images[sub.image_index].keyed_mutex);
	}
	return true;
}

// Waits for (or uploads) the views' frames by the frame's sync path.
void
sync_base_views(d3d11_service_compositor *c, view_ctx &ctx, svc_sync_view *sv, uint32_t views, svc_sync_state *st,
                base_result &out)
{
	svc_sync_input in = {};
	in.path = ctx.sc[0]->ring.active ? SVC_SYNC_HOST_RING
	          : (c->workspace_sync_fence && c->workspace_sync_value != 0) ? SVC_SYNC_FENCE
	                                                                      : SVC_SYNC_KEYED_MUTEX;
	in.value = c->workspace_sync_value;
	in.read_done = c->read_done_fence || ctx.sc[0]->ring.active;
	in.view_count = views;
	const int64_t upload_start = os_monotonic_get_ns();
	svc_sync_views(&kViewOps, &ctx, &in, sv, c->view_last_value, st, &c->sync_stats, os_monotonic_get_ns);
	out.upload_ns = os_monotonic_get_ns() - upload_start;
	svc_sync_stats_tick(&c->sync_stats, c, os_monotonic_get_ns());
}

// Zero-copy: the display processor samples the client's texture itself,
// when the frame allows it (out.zero_copy then holds its view). Answers
// whether a view is sRGB.
bool
decide_zero_copy(d3d11_service_compositor *c,
                 const census &n,
                 const comp_layer *base,
                 const view_ctx &ctx,
                 uint32_t views,
                 const svc_sync_state *st,
                 base_result &out)
{
	d3d11_service_system *sys = c->sys;
	const kvb_rendering_mode *mode = active_mode(sys);
	svc_zero_copy_input z = {};
	z.has_ui = n.ui > 0;
	z.has_window_space = n.window_space > 0;
	z.has_zones = n.local_2d > 0 || n.zone_3d > 0;
	z.projection_layers = n.projection;
	z.all_eligible = true;
	z.views_unique = false;
	bool any_srgb = false;
	D3D11_TEXTURE2D_DESC desc0 = {};
	ctx.sc[0]->images[ctx.index[0]].texture->GetDesc(&desc0);
	for (uint32_t i = 0; i < views; i++) {
		z.all_eligible = z.all_eligible && st[i].eligible;
		z.views_unique = z.views_unique || ctx.sc[i] != ctx.sc[0] || ctx.index[i] != ctx.index[0];
		D3D11_TEXTURE2D_DESC d = {};
		ctx.sc[i]->images[ctx.index[i]].texture->GetDesc(&d);
		any_srgb = any_srgb || svc_rule_is_srgb_format(d.Format);
		const kvb_rect &rc = base->data.proj.v[i].sub.rect;
		if (i < 8) {
			z.rects[i] = {rc.x, rc.y, rc.w, rc.h};
		}
	}
	z.workspace_active = sys->workspace_active;
	z.any_srgb = any_srgb;
	z.legacy_unorm = false;
	z.view_count = views;
	z.mode_valid = mode != nullptr;
	if (mode != nullptr) {
		z.mode_view_count = mode->view_count;
		z.mode_view_width = mode->view_width_pixels;
		z.mode_view_height = mode->view_height_pixels;
		z.mode_atlas_width = mode->atlas_width_pixels;
		z.mode_atlas_height = mode->atlas_height_pixels;
		z.mode_tile_columns = mode->tile_columns;
	}
	z.texture_width = desc0.Width;
	z.texture_height = desc0.Height;
	const char *reason = svc_rule_zero_copy_reason(&z);
	if (strcmp(reason, "ok") == 0) {
		D3D11_SHADER_RESOURCE_VIEW_DESC sd = {};
		sd.Format = static_cast<DXGI_FORMAT>(svc_rule_zero_copy_format(desc0.Format));
		sd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
		sd.Texture2D.MipLevels = 1;
		if (FAILED(sys->device->CreateShaderResourceView(ctx.sc[0]->images[ctx.index[0]].texture.get(), &sd,
		                                                 out.zero_copy.put()))) {
			z.srv_failed = true;
			reason = svc_rule_zero_copy_reason(&z);
		} else {
			out.zero_copy_w = static_cast<uint32_t>(z.rects[0].w);
			out.zero_copy_h = static_cast<uint32_t>(z.rects[0].h);
			U_LOG_ONCE_W("Zero-copy atlas: skipping blit, view=%ux%u, views=%u, fmt=0x%X", out.zero_copy_w,
			             out.zero_copy_h, views, static_cast<unsigned>(desc0.Format));
		}
	}
	if (c->last_zc_reason == nullptr || strcmp(c->last_zc_reason, reason) != 0) {
		U_LOG_W("[ZC] client=%p views=%u zero_copy=%c reason=%s", static_cast<void *>(c), views,
		        out.zero_copy ? 'Y' : 'N', reason);
		c->last_zc_reason = reason;
	}
	return any_srgb;
}

// The colour model composes into a private _SRGB target, seeded from the
// atlas when it does not hold the previous frame or later layers will draw
// over what this layer leaves; the end of the commit copies it back. A
// zones frame composes the atlas itself, so its projection is drawn
// straight into the atlas.
void
prepare_compose_target(d3d11_service_compositor *c, const census &n, bool any_srgb, base_result &out)
{
	d3d11_service_system *sys = c->sys;
	d3d11_client_render_resources &r = c->render;
	const bool zones = n.local_2d > 0 || n.zone_3d > 0;
	const uint32_t later = svc_rule_later_layers(n.window_space > 0, n.projection, n.ui > 0, zones);
	if (out.zero_copy || !r.atlas || zones || !svc_rule_use_compose_target(svc_color_legacy_unorm(), later, any_srgb)) {
		return;
	}
	svc_layer_pipeline *p = sys->pipeline;
	const bool shaders = p != nullptr && p->shaders_ok && p->blit_vs && p->blit_ps && p->blit_compose_ps;
	std::lock_guard<std::mutex> resources(c->resources_lock);
	ID3D11RenderTargetView *rtv =
	    svc_compose_target_ensure(sys->device.get(), shaders, r.atlas.get(), r.atlas_rtv.get(), r.compose);
	if (rtv != nullptr) {
		if (!r.compose.valid || (later > 0 && !r.compose.seeded)) {
			svc_context_lock guard(sys);
			svc_compose_target_seed(sys->context.get(), r.atlas.get(), r.compose);
		}
		out.compose.rtv = rtv;
	}
}

// One view into its tile of the atlas (or of the compose target): a blit
// when it is scaled or composed, else a copy at the source size cut to the
// tile and the texture.
void
compose_view(d3d11_service_compositor *c,
             ID3D11DeviceContext *dc,
             const svc_image &img,
             const kvb_sub_image &sub,
             uint32_t i,
             uint32_t cols,
             uint32_t tile_w,
             uint32_t tile_h,
             base_result &out)
{
	d3d11_client_render_resources &r = c->render;
	svc_layer_pipeline *p = c->sys->pipeline;
	const svc_view_placement pl =
	    svc_rule_view_placement(i, cols, tile_w, tile_h, {sub.rect.x, sub.rect.y, sub.rect.w, sub.rect.h}, 0, 0);
	D3D11_TEXTURE2D_DESC d = {};
	img.texture->GetDesc(&d);
	const bool composing = out.compose.rtv != nullptr;
	if ((pl.scaled || composing) && p != nullptr && p->blit_vs && p->blit_ps && img.srv) {
		svc_blit_cb cb = {};
		cb.src_rect[0] = static_cast<float>(pl.src.x);
		cb.src_rect[1] = static_cast<float>(pl.src.y);
		cb.src_rect[2] = static_cast<float>(pl.src.w);
		cb.src_rect[3] = static_cast<float>(pl.src.h);
		cb.dst_offset[0] = static_cast<float>(pl.dst_x);
		cb.dst_offset[1] = static_cast<float>(pl.dst_y);
		cb.src_size[0] = static_cast<float>(d.Width);
		cb.src_size[1] = static_cast<float>(d.Height);
		cb.dst_size[0] = static_cast<float>(r.atlas_width);
		cb.dst_size[1] = static_cast<float>(r.atlas_height);
		cb.dst_rect_wh[0] = static_cast<float>(pl.dst_w);
		cb.dst_rect_wh[1] = static_cast<float>(pl.dst_h);
		cb.corner_aspect = 1.0f;
		cb.convert_srgb = svc_rule_is_srgb_format(d.Format) ? 1.0f : 0.0f;
		svc_draw_blit(dc, p, composing ? out.compose.rtv : r.atlas_rtv.get(), r.atlas_width, r.atlas_height,
		              img.srv.get(), cb, d.ArraySize > 1, SVC_BLEND_OPAQUE, composing ? SVC_BLIT_COMPOSE : SVC_BLIT_PLAIN);
		// Unscaled, the blit draws the source 1:1, within the tile.
		const uint32_t bw = pl.dst_w != 0 ? pl.dst_w : std::min(static_cast<uint32_t>(std::max(pl.src.w, 0)), tile_w);
		const uint32_t bh = pl.dst_h != 0 ? pl.dst_h : std::min(static_cast<uint32_t>(std::max(pl.src.h, 0)), tile_h);
		svc_rule_copy_back_record(&out.compose.boxes, pl.dst_x, pl.dst_y, bw, bh);
		return;
	}
	const uint32_t x0 = static_cast<uint32_t>(std::max(pl.src.x, 0));
	const uint32_t y0 = static_cast<uint32_t>(std::max(pl.src.y, 0));
	const uint32_t w = std::min({static_cast<uint32_t>(std::max(pl.src.w, 0)), tile_w, d.Width - std::min(x0, d.Width)});
	const uint32_t h = std::min({static_cast<uint32_t>(std::max(pl.src.h, 0)), tile_h, d.Height - std::min(y0, d.Height)});
	if (w == 0 || h == 0) {
		return;
	}
	const D3D11_BOX box = {x0, y0, 0, x0 + w, y0 + h, 1};
	const UINT sub_index = D3D11CalcSubresource(0, std::min(sub.array_index, d.ArraySize - 1), d.MipLevels);
	ID3D11Texture2D *dst = composing ? r.compose.texture.get() : r.atlas.get();
	dc->CopySubresourceRegion(dst, 0, pl.dst_x, pl.dst_y, 0, img.texture.get(), sub_index, &box);
	svc_rule_copy_back_record(&out.compose.boxes, pl.dst_x, pl.dst_y, w, h);
}

// The base projection layer: read its views, decide zero-copy, compose.
void
project_base_layer(d3d11_service_compositor *c, const census &n, base_result &out)
{
	d3d11_service_system *sys = c->sys;
	d3d11_client_render_resources &r = c->render;
	const comp_layer *base = find_base_layer(c, out);
	if (base == nullptr) {
		return;
	}
	const uint32_t views = svc_sync_views_to_read(sys->hw_3d, base->data.view_count, sys->tile_columns, sys->tile_rows);
	if (base->data.view_count == 0) {
		U_LOG_I("Projection layer %u missing swapchain for view %u", 0u, 0u);
		return;
	}
	view_ctx ctx = {};
	ctx.c = c;
	svc_sync_view sv[SVC_SYNC_MAX_VIEWS] = {};
	if (!collect_base_views(base, views, ctx, sv, out)) {
		return;
	}
	svc_sync_state st[SVC_SYNC_MAX_VIEWS] = {};
	sync_base_views(c, ctx, sv, views, st, out);
	const bool any_srgb = decide_zero_copy(c, n, base, ctx, views, st, out);
	prepare_compose_target(c, n, any_srgb, out);

	// Compose every view that was read into its tile.
	const uint32_t cols = sys->tile_columns == 0 ? 1 : sys->tile_columns;
	const uint32_t rows = sys->tile_rows == 0 ? 1 : sys->tile_rows;
	const uint32_t tile_w = r.atlas ? r.atlas_width / cols : sys->view_width;
	const uint32_t tile_h = r.atlas ? r.atlas_height / rows : sys->view_height;
	if (!out.zero_copy && r.atlas) {
		std::lock_guard<std::mutex> resources(c->resources_lock);
		svc_context_lock guard(sys);
		c->flip_y = base->data.flip_y;
		for (uint32_t i = 0; i < views; i++) {
			if (!st[i].skip) {
				compose_view(c, sys->context.get(), ctx.sc[i]->images[ctx.index[i]], base->data.proj.v[i].sub, i,
				             cols, tile_w, tile_h, out);
			}
		}
		if (out.compose.rtv != nullptr) {
			r.compose.valid = true;
		}
	}
	svc_sync_release(&kViewOps, &ctx, views, st);

	const kvb_rect &rc0 = base->data.proj.v[0].sub.rect;
	out.composed = true;
	out.views = views;
	out.content_w = std::min(static_cast<uint32_t>(std::max(rc0.w, 0)), tile_w);
	out.content_h = std::min(static_cast<uint32_t>(std::max(rc0.h, 0)), tile_h);
	// The atlas is honest sRGB when a view was sRGB or the frame went through
	// the compose target's _SRGB view.
	c->atlas_srgb.store(any_srgb || (!svc_color_legacy_unorm() && out.compose.rtv != nullptr));
	U_LOG_T("Rendered projection layer %u", 0u);
}

// Ring swapchains of the other layers take their newest frame too.
void
ingest_other_layers(d3d11_service_compositor *c, std::vector<d3d11_service_swapchain *> seen)
{
	for (uint32_t l = 0; l < c->layers.layer_count; l++) {
		for (kvb_swapchain *xsc : c->layers.layers[l].sc_array) {
			if (xsc == nullptr) {
				continue;
			}
			d3d11_service_swapchain *sc = svc_swapchain(xsc);
			if (!sc->ring.active || std::find(seen.begin(), seen.end(), sc) != seen.end()) {
				continue;
			}
			seen.push_back(sc);
			bool uploaded = false;
			svc_swapchain_ingest(sc, 0, &uploaded);
		}
	}
}

// The workspace slot the client holds, or null.
d3d11_multi_client_slot *
held_slot(d3d11_service_compositor *c)
{
	d3d11_multi_compositor *mc = c->sys->multi;
	if (mc == nullptr) {
		return nullptr;
	}
	for (d3d11_multi_client_slot &s : mc->slots) {
		if (s.active && !s.is_capture && s.client == c) {
			return &s;
		}
	}
	return nullptr;
}

// The committed layers' layout and window-space layers go to the client's
// workspace slot, where the render round draws them and a pending
// display-mode flip sees the client acknowledge the new layout.
void
hand_off_to_slot(d3d11_service_compositor *c)
{
	d3d11_service_system *sys = c->sys;
	if (!sys->workspace_active || sys->multi == nullptr) {
		return;
	}
	d3d11_multi_client_slot *slot = held_slot(c);
	if (slot == nullptr) {
		return;
	}
	svc_slot_handoff_commit(slot->handoff, c->layers, sys->multi->flip_waiting.load());
}

// What this frame drew into the compose target goes back into the atlas
// (the boxes, or all of it); the target is then this frame's no more.
void
copy_back(d3d11_service_compositor *c, svc_frame_compose &frame)
{
	d3d11_service_system *sys = c->sys;
	d3d11_client_render_resources &r = c->render;
	if (frame.rtv == nullptr) {
		return;
	}
	if (r.atlas && r.compose.texture) {
		std::lock_guard<std::mutex> resources(c->resources_lock);
		svc_context_lock guard(sys);
		svc_compose_target_copy_back(sys->context.get(), r.atlas.get(), r.compose, frame.boxes);
	}
	frame = svc_frame_compose();
}

} // namespace

// The pipeline commit's phases: the wait for the weave of the picture it
// replaces (HVN_SERVICE_THROTTLE), the wait for the client's commit lock,
// the views read in, the compose of the layers and the hand-off to the
// output pipeline (slot, copy back, weave of a client texture).
static ipc_road_stats g_road = {"service_commit", {"throttle", "lock_wait", "upload", "compose", "hand_off"}, 0, {}, 0};

// The commit under the client's lock; *out_new_picture when it left a new
// picture for the output pipeline's render thread.
static kvb_result
commit_frame(d3d11_service_compositor *c, bool *out_new_picture)
{
	d3d11_service_system *sys = c->sys;
	try {
		const int64_t throttle_start = os_monotonic_get_ns();
		const bool minimised = throttle_for_weave(c);
		const int64_t commit_enter = os_monotonic_get_ns();
		std::lock_guard<std::mutex> guard(c->lock);
		const int64_t commit_start = os_monotonic_get_ns();
		if (svc_log_present_ns()) {
			if (c->last_commit_ns != 0) {
				U_LOG_I("[CLIENT_FRAME_NS] client=%p dt_ns=%lld", static_cast<void *>(c),
				        static_cast<long long>(commit_start - c->last_commit_ns));
			}
			c->last_commit_ns = commit_start;
		}
		if (!c->window_closed && !window_alive(c)) {
			U_LOG_I("Window closed - requesting session exit");
			c->window_closed = true;
			c->exit_requested = false;
			c->frames_since_close = 0;
		}
		if (c->window_closed) {
			c->frames_since_close++;
			if (!c->exit_requested && c->sink != nullptr) {
				kvb_session_event e;
				memset(&e, 0, sizeof(e));
				e.type = KVB_SESSION_EVENT_EXIT_REQUEST;
				kvb_session_event_sink_push(c->sink, &e);
				c->exit_requested = true;
			}
			signal_read_done(c);
			return KVB_SUCCESS;
		}

		multi_compositor_keep_registered(sys, c);
		const bool bridge_active = update_bridge_state(c);
		const uint32_t count = sys->commit_count.fetch_add(1) + 1;
		if (count == 1 || count % 60 == 0) {
			U_LOG_I("layer_commit: frame %u, layers=%u", count, c->layers.layer_count);
		}
		const bool legacy = sys->legacy_standalone && !sys->workspace_active;
		if (legacy) {
			follow_window_size(c, bridge_active);
			svc_update_tiles_from_mode(sys);
			const kvb_rendering_mode *m = active_mode(sys);
			if (m != nullptr) {
				sys->hw_3d = m->hardware_display_3d;
			}
		}
		bridge_mode_request(c, bridge_active);
		if (c->pending_rendering_mode >= 0 || c->pending_display_3d >= 0) {
			service_apply_pending_mode(sys, c, bridge_active, false, false);
		}
		keyboard_toggles(c, bridge_active, legacy);
		const census n = count_layers(c->layers);
		if (legacy) {
			decide_display_mode(c, n, bridge_active);
		}

		base_result base;
		project_base_layer(c, n, base);
		ingest_other_layers(c, base.read);

		const uint32_t cols = sys->tile_columns == 0 ? 1 : sys->tile_columns;
		const uint32_t rows = sys->tile_rows == 0 ? 1 : sys->tile_rows;
		const uint32_t tile_w = c->render.atlas ? c->render.atlas_width / cols : sys->view_width;
		const uint32_t tile_h = c->render.atlas ? c->render.atlas_height / rows : sys->view_height;
		const bool quad_shader = sys->pipeline != nullptr && sys->pipeline->shaders_ok &&
		                         sys->pipeline->layer_vs[SVC_LAYER_QUAD];
		bool content = base.composed;
		uint32_t content_w = base.content_w, content_h = base.content_h, content_views = base.views;
		if (n.zone_3d > 0 || n.local_2d > 0) {
			// Zones over (or instead of) the projection: a frame they cannot
			// lock keeps the atlas as it was.
			uint32_t zw = 0, zh = 0;
			bool composed = false;
			{
				svc_render_lock render(sys);
				composed = service_composite_zones_frame(sys, c, base.composed, &zw, &zh);
			}
			if (!composed) {
				sys->zones_skip++;
			} else if (!base.composed) {
				content = true;
				content_w = zw;
				content_h = zh;
				content_views = svc_rule_zones_tiles(sys->hw_3d, cols, rows);
			}
		}
		const svc_ui_only ui = svc_rule_ui_only_content(sys->hw_3d, cols, rows, c->render.atlas_width,
		                                                c->render.atlas_height, sys->view_width, sys->view_height,
		                                                c->render.width, c->render.height, sys->display_width,
		                                                sys->display_height);
		if (!content && n.ui > 0 && quad_shader) {
			// A frame of UI layers only is content all the same: a tile of it.
			content = true;
			content_w = ui.content_width;
			content_h = ui.content_height;
			content_views = ui.views;
			U_LOG_ONCE_I("#1662: UI-only frame marked the slot ready (content=%ux%u slot=%ux%u grid=%ux%u views=%u) — "
			             "a frame with no projection and no zone is still submitted content",
			             content_w, content_h, tile_w, tile_h, ui.columns, ui.rows, ui.views);
		}
		signal_read_done(c);
		// The frame's id is the client's word: checked against the ids
		// this service handed it.
		const int64_t frame_id = c->layers.data.frame_id;
		const bool frame_id_ok = ipc_frame_road_commit(&c->road, frame_id, c->frame_id);

		if (content) {
			c->content_width = content_w;
			c->content_height = content_h;
			c->content_views = content_views;
			c->content_commits++;
		} else if (c->content_views > 0) {
			c->content_reuses++;
		}
		if (!sys->workspace_active && (legacy || service_client_owns_panel(sys, c))) {
			service_update_zone_wish_publish(sys, c, n.zone_3d > 0);
		}

		const bool later_projection = n.projection > 1;
		if ((n.ui > 0 && quad_shader) || later_projection) {
			d3d11_client_render_resources &r = c->render;
			svc_ui_pass_input pass;
			pass.target = base.compose.rtv != nullptr ? base.compose.rtv : r.atlas_rtv.get();
			pass.target_width = r.atlas_width;
			pass.target_height = r.atlas_height;
			pass.views = std::min<uint32_t>(ui.views, 8);
			pass.columns = ui.columns;
			pass.tile_width = sys->hw_3d ? tile_w : ui.content_width;
			pass.tile_height = sys->hw_3d ? tile_h : ui.content_height;
			pass.content_width = sys->hw_3d ? c->content_width : ui.content_width;
			pass.content_height = sys->hw_3d ? c->content_height : ui.content_height;
			pass.base_layer = base.base_index;
			if (!(legacy && r.dp != nullptr && svc_dp_eye_positions(r.dp, &pass.eyes))) {
				svc_ui_default_eyes(&pass.eyes);
			}
			// The client's geometry for the workspace or the pipeline, else its
			// own window's (the standalone present: a window smaller than
			// the panel or off its centre).
			pass.metrics_valid = comp_d3d11_service_get_window_metrics(&sys->base, &c->base.base, &pass.metrics) ||
			                     comp_d3d11_service_compute_window_metrics(&sys->base, &c->base.base, &pass.metrics);
			std::lock_guard<std::mutex> resources(c->resources_lock);
			svc_ui_pass(c, pass);
		}

		const int64_t hand_off_start = os_monotonic_get_ns();
		hand_off_to_slot(c);
		copy_back(c, base.compose);
		if (content) {
			std::lock_guard<std::mutex> resources(c->resources_lock);
			ipc_frame_road_picture(&c->road, frame_id_ok ? frame_id : 0);
			svc_throttle_publish(c, minimised);
		}

		if (c->reverse_hot_switch_pending.load() && legacy) {
			svc_reverse_hot_switch(c);
		}
		if (!legacy) {
			// The output pipeline shows what this commit left; the render
			// thread presents it, so commits are paced here.
			c->output_content_width = c->content_width;
			c->output_content_height = c->content_height;
			c->output_tile_columns = c->content_views == 1 ? 1 : cols;
			c->output_tile_rows = c->content_views == 1 ? 1 : rows;
			c->output_content_valid = c->content_width != 0 && c->content_height != 0;
			pipeline_client_texture_weave(sys, c);
			*out_new_picture = content && !sys->workspace_active;
			const int64_t end = os_monotonic_get_ns();
			const int64_t phases[5] = {commit_enter - throttle_start, commit_start - commit_enter, base.upload_ns,
			                           hand_off_start - commit_start - base.upload_ns, end - hand_off_start};
			ipc_road_stats_add(&g_road, phases, end);
			return KVB_SUCCESS;
		}
		if (legacy && c->content_views > 0) {
			const bool one = c->content_views == 1;
			const uint32_t eff_cols = one ? 1 : cols;
			const uint32_t eff_rows = one ? 1 : rows;
			ID3D11ShaderResourceView *input = base.zero_copy.get();
			uint32_t vw = base.zero_copy_w, vh = base.zero_copy_h;
			if (input == nullptr) {
				vw = c->content_width;
				vh = c->content_height;
				input = service_crop_atlas_for_dp(c, vw, vh, eff_cols, eff_rows, c->flip_y);
			}
			svc_standalone_present(c, input, vw, vh, eff_cols, eff_rows);
		}
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("layer_commit: caught an exception");
		return KVB_SUCCESS;
	}
}

kvb_result
svc_compositor_commit(d3d11_service_compositor *c)
{
	bool new_picture = false;
	const kvb_result ret = commit_frame(c, &new_picture);
	if (new_picture) {
		// Woven by a round now, not at the next timed one; the round reads
		// the commit only once the client's lock is free, as it is here.
		capture_render_thread_wake(c->sys);
	}
	return ret;
}

bool
svc_log_present_ns(void)
{
	static u_debug_once_string slot;
	const char *v = u_debug_once_string_get(&slot, "HALVORN_LOG_PRESENT_NS", nullptr);
	return v != nullptr && v[0] == '1';
}

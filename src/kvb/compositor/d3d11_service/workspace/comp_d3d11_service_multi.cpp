// The multi-compositor (comp_d3d11_service_multi.h): its slots, its panel
// output, the render thread, one render round and the destroy.
#include "comp_d3d11_service_screenshot.h"
#include "comp_d3d11_service_multi.h"
#include "comp_d3d11_service_workspace_round.h"
#include "comp_d3d11_service_late_weave.h"
#include "comp_d3d11_service_window_extras.h"

#include "comp_dp_factory.h"
#include "comp_xbridge.h"
#include "d3d_swap_chain_desc.h"
#include "d3d_texture_desc.h"
#include "os_time.h"
#include "u_crash_guard.h"
#include "u_debug.h"
#include "u_file.h"
#include "u_logging.h"
#include "u_test_switches.h"

#include <exception>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

// The test clock for svc_pipeline_now_ns; null means the monotonic clock.
int64_t (*g_clock)(void) = nullptr;

// Lets only one thread reach exit(3) after a device loss, however many rounds see the deadline.
std::atomic<bool> g_exit_claimed{false};
// The fake device removal fires at most once per process.
std::atomic<bool> g_fake_removal_spent{false};

// Reads the named option into its static slot and parses it as milliseconds with
// svc_rule_option_ms, with def for an unset value.
int64_t
option_ms(u_debug_once_string *slot, const char *name, int64_t def)
{
	return svc_rule_option_ms(u_debug_once_string_get(slot, name, nullptr), def);
}

int64_t
idle_quiesce_ms()
{
	static u_debug_once_string slot;
	return option_ms(&slot, "HVN_IDLE_QUIESCE_MS", 5000);
}

// The delay after a device loss before the process exits for relaunch, 2000 ms unless set.
int64_t
device_removed_exit_ms()
{
	static u_debug_once_string slot;
	const char *v = u_debug_once_string_get(&slot, "HVN_DEVICE_REMOVED_EXIT_MS", nullptr);
	// A negative value means never, like 0.
	if (v != nullptr && v[0] == '-') {
		return 0;
	}
	return svc_rule_option_ms(v, 2000);
}

// How long a slot whose session ended without a disconnect is kept, 2000 ms by default; 0 or less
// turns that eviction off.
int64_t
evict_ended_ms()
{
	static u_debug_once_string slot;
	return option_ms(&slot, "HVN_EVICT_ENDED_MS", 2000);
}

// The idle eviction's base delay; the default of 0 turns it off, because evict_idle_slots returns
// on 0 or less.
int64_t
evict_idle_ms()
{
	static u_debug_once_string slot;
	return option_ms(&slot, "HVN_EVICT_IDLE_MS", 0);
}

// Late weave is on when the option is unset or starts with any character but '0'. It decides
// whether the service chain gets a frame-latency waitable.
bool
late_weave_on()
{
	static u_debug_once_string slot;
	const char *v = u_debug_once_string_get(&slot, "HVN_LATE_WEAVE", nullptr);
	return v == nullptr || v[0] != '0';
}

// The device and context the service window presents on: the split's
// output device while the split is active, else the service device.
ID3D11Device *
present_device(d3d11_service_system *sys)
{
	return service_split_present_device(sys);
}

ID3D11DeviceContext *
present_context(d3d11_service_system *sys)
{
	return service_split_present_context(sys);
}

// Builds a record with no window, chain or DP yet; ensure_output_locked creates those.
// override_slot -1 means no slot holds the override.
d3d11_multi_compositor *
new_record(d3d11_service_system *sys)
{
	auto *mc = new d3d11_multi_compositor();
	mc->sys = sys;
	svc_focus_state_init(&mc->focus);
	svc_focus_state_init(&mc->override_focus);
	mc->override_slot = -1;
	return mc;
}

// The output window only keeps whether a display processor is bound: a
// close request is latched for the round while one is.
void
tell_window_dp(d3d11_multi_compositor *mc)
{
	comp_d3d11_window_set_display_processor(mc->window, mc->panel_dp);
}

// The output window at the given size; hidden unless the legacy path or the
// workspace shows it.
bool
create_output_window(d3d11_service_system *sys, d3d11_multi_compositor *mc, uint32_t w, uint32_t h, int32_t x, int32_t y)
{
	// window_shown mirrors this, and the render thread's wait choice reads it.
	const bool hidden = !(sys->legacy_standalone || sys->workspace_active);
	comp_d3d11_window *win = nullptr;
	if (comp_d3d11_window_create_ex(w, h, x, y, hidden, &win) != KVB_SUCCESS || win == nullptr) {
		return false;
	}
	mc->window = win;
	mc->hwnd = comp_d3d11_window_get_hwnd(win);
	mc->window_shown = !hidden;
	if (sys->xsysd != nullptr) {
		comp_d3d11_window_set_system_devices(win, sys->xsysd);
	}
	return true;
}

// Returns false for a null window, a failed call or an empty rect, so callers fall back to another
// size.
bool
client_rect(HWND hwnd, uint32_t *w, uint32_t *h)
{
	RECT rc = {};
	if (hwnd == nullptr || !GetClientRect(hwnd, &rc) || rc.right <= rc.left || rc.bottom <= rc.top) {
		return false;
	}
	*w = static_cast<uint32_t>(rc.right - rc.left);
	*h = static_cast<uint32_t>(rc.bottom - rc.top);
	return true;
}

kvb_display_processor_d3d11 *
create_dp(d3d11_service_system *sys, HWND hwnd, int32_t *out_ret)
{
	*out_ret = -1;
	// out_ret stays -1 when no factory exists for this window. Otherwise the typeless factory is
	// called in its D3D11 form on the presenting device and context.
	kvb_dp_factory factory = comp_dp_factory_for_window(&sys->base.info, -1, COMP_DP_API_D3D11);
	if (factory == nullptr) {
		return nullptr;
	}
	auto create = reinterpret_cast<kvb_dp_factory_d3d11>(factory);
	kvb_display_processor_d3d11 *dp = nullptr;
	*out_ret = create(present_device(sys), present_context(sys), hwnd, &dp);
	// A nonzero result frees anything the factory left, so callers see either a DP created with
	// result 0 or null.
	if (*out_ret != 0 || dp == nullptr) {
		if (dp != nullptr) {
			kvb_dp_d3d11_destroy(&dp);
		}
		return nullptr;
	}
	return dp;
}

// With ask_2d the panel is first asked back to 2D. The bound window, device, encoding and
// transparency flag are reset, and the window is told no DP is bound. The eye record is then
// refreshed, which with no DP stores an empty one.
void
destroy_panel_dp(d3d11_multi_compositor *mc, const char *site, bool ask_2d)
{
	if (mc->panel_dp == nullptr) {
		return;
	}
	if (ask_2d) {
		dp_request_display_mode_checked(mc->panel_dp, false, site, __LINE__);
	}
	kvb_dp_d3d11_destroy(&mc->panel_dp);
	mc->panel_dp = nullptr;
	tell_window_dp(mc);
	mc->dp_hwnd = nullptr;
	mc->dp_device = nullptr;
	mc->dp_encoding = -1;
	mc->transparency_applied = false;
	multi_compositor_keep_panel_eyes(mc);
}

HRESULT
create_combined_atlas(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	// Uses the panel's pixel size, or the system's atlas size when the panel reports 0 in either
	// dimension.
	uint32_t w = sys->base.info.display_pixel_width;
	uint32_t h = sys->base.info.display_pixel_height;
	if (w == 0 || h == 0) {
		w = sys->atlas_width;
		h = sys->atlas_height;
	}
	const D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT,
	                                                  D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
	HRESULT hr = sys->device->CreateTexture2D(&d, nullptr, mc->combined_atlas.put());
	if (SUCCEEDED(hr)) {
		hr = sys->device->CreateShaderResourceView(mc->combined_atlas.get(), nullptr, mc->combined_atlas_srv.put());
	}
	if (SUCCEEDED(hr)) {
		hr = sys->device->CreateRenderTargetView(mc->combined_atlas.get(), nullptr, mc->combined_atlas_rtv.put());
	}
	// A failure is reported as a possible device loss and returned. atlas_width and atlas_height
	// change only when both the colour and the depth resources exist.
	if (FAILED(hr)) {
		service_note_device_lost(sys, hr, "multi_compositor_ensure_output/combined_atlas");
		U_LOG_E("Multi-comp: failed to create combined atlas (hr=0x%08X)", static_cast<unsigned>(hr));
		return hr;
	}
	// A 32-bit float depth buffer the same size as the colour atlas.
	const D3D11_TEXTURE2D_DESC dd =
	    d3d_texture2d_desc(w, h, DXGI_FORMAT_D32_FLOAT, D3D11_USAGE_DEFAULT, D3D11_BIND_DEPTH_STENCIL);
	hr = sys->device->CreateTexture2D(&dd, nullptr, mc->atlas_depth.put());
	if (SUCCEEDED(hr)) {
		hr = sys->device->CreateDepthStencilView(mc->atlas_depth.get(), nullptr, mc->atlas_dsv.put());
	}
	if (FAILED(hr)) {
		service_note_device_lost(sys, hr, "multi_compositor_ensure_output/atlas_depth");
		U_LOG_E("Multi-comp: failed to create combined atlas depth (hr=0x%08X)", static_cast<unsigned>(hr));
		return hr;
	}
	mc->atlas_width = w;
	mc->atlas_height = h;
	U_LOG_W("Multi-comp: combined atlas %ux%u", w, h);
	return S_OK;
}

// The panel DP on a new output, and the rebuild when it reports another
// panel size than the window's.
kvb_result
create_output_dp(d3d11_service_system *sys, d3d11_multi_compositor *mc, int32_t x, int32_t y)
{
	// A false flush means no DP is created on this window now. That is not an error: the output
	// stays without a DP until a later ensure call.
	if (!pipeline_dp_graveyard_flush_hwnd(mc, mc->hwnd)) {
		return KVB_SUCCESS;
	}
	int32_t ret = -1;
	mc->panel_dp = create_dp(sys, mc->hwnd, &ret);
	if (mc->panel_dp == nullptr) {
		U_LOG_W("Multi-comp: no display processor (factory returned %d)", static_cast<int>(ret));
		return KVB_SUCCESS;
	}
	U_LOG_W("Multi-comp: display processor created");
	multi_compositor_keep_panel_eyes(mc);
	// Maps the DP's weave scope value to a name for the log.
	static const char *const kScopes[] = {"canvas", "region", "scanout"};
	U_LOG_W("%s DP weave scope: %s (output is %s)", "D3D11 workspace",
	        kScopes[comp_d3d11_dp_get_weave_scope(mc->panel_dp)], "panel-scoped");
	mc->dp_hwnd = mc->hwnd;
	mc->dp_device = present_device(sys);
	mc->dp_encoding = -1;
	tell_window_dp(mc);

	uint32_t pw = 0, ph = 0;
	int32_t ox = 0, oy = 0;
	DXGI_SWAP_CHAIN_DESC1 desc = {};
	mc->swap_chain->GetDesc1(&desc);
	// A size mismatch rebuilds everything at the DP's size. For example, a DP reporting 3840x2160
	// for a 1920x1080 chain destroys the DP, chain, waitable and window, creates a 3840x2160
	// window at the same desktop position, then a chain and a new DP. No report, a zero size or an
	// equal size keeps the output.
	if (!kvb_dp_d3d11_get_display_pixel_info(mc->panel_dp, &pw, &ph, &ox, &oy) || pw == 0 || ph == 0 ||
	    (pw == desc.Width && ph == desc.Height)) {
		return KVB_SUCCESS;
	}
	U_LOG_W("Multi-comp: DP reports %ux%u but window is %ux%u - recreating", pw, ph, desc.Width, desc.Height);
	destroy_panel_dp(mc, "multi_compositor_ensure_output", false);
	mc->back_buffer_rtv.reset();
	mc->swap_chain.reset();
	if (mc->latency_waitable != nullptr) {
		CloseHandle(mc->latency_waitable);
		mc->latency_waitable = nullptr;
	}
	comp_d3d11_window_destroy(&mc->window);
	mc->hwnd = nullptr;
	if (!create_output_window(sys, mc, pw, ph, x, y)) {
		U_LOG_E("Multi-comp: failed to recreate window at %ux%u", pw, ph);
		return KVB_ERROR_D3D11;
	}
	uint32_t w = pw, h = ph;
	// The new window's client area, when readable, sets the display size; otherwise the DP's size
	// does.
	if (!client_rect(mc->hwnd, &w, &h)) {
		w = pw;
		h = ph;
	}
	sys->display_width = w;
	sys->display_height = h;
	const HRESULT hr = multi_compositor_create_service_chain(sys, mc, w, h);
	if (FAILED(hr)) {
		U_LOG_E("Multi-comp: failed to recreate swap chain (hr=0x%08X)", static_cast<unsigned>(hr));
		return KVB_ERROR_D3D11;
	}
	mc->panel_dp = create_dp(sys, mc->hwnd, &ret);
	if (mc->panel_dp != nullptr) {
		mc->dp_hwnd = mc->hwnd;
		mc->dp_device = present_device(sys);
		tell_window_dp(mc);
	} else {
		// A second DP failure is only logged: the output stays up without a DP, and
		// ensure_output_locked creates one on the live window at a later call.
		U_LOG_E("Multi-comp: failed to recreate DP");
	}
	U_LOG_W("Multi-comp: recreated at %ux%u", w, h);
	return KVB_SUCCESS;
}

// The caller holds the render lock. With a window and chain already up, this only recreates a
// missing DP, and not while suspended, deactivated or device lost. Otherwise it builds the window
// if absent, then the chain, the combined atlas (once), the font atlas and the DP, in that order.
kvb_result
ensure_output_locked(d3d11_service_system *sys)
{
	if (sys->multi == nullptr) {
		sys->multi = new_record(sys);
	}
	d3d11_multi_compositor *mc = sys->multi;
	if (mc->hwnd != nullptr && mc->swap_chain) {
		if (mc->panel_dp != nullptr || mc->suspended || mc->deactivated || sys->device_lost.load() != 0) {
			return KVB_SUCCESS;
		}
		if (!pipeline_dp_graveyard_flush_hwnd(mc, mc->hwnd)) {
			return KVB_SUCCESS;
		}
		int32_t ret = -1;
		mc->panel_dp = create_dp(sys, mc->hwnd, &ret);
		if (mc->panel_dp == nullptr) {
			U_LOG_E("Multi-comp: DP recreate on live window failed (%d)", static_cast<int>(ret));
			return KVB_SUCCESS;
		}
		U_LOG_W("Multi-comp: display processor recreated on live window");
		mc->dp_hwnd = mc->hwnd;
		mc->dp_device = present_device(sys);
		mc->dp_encoding = -1;
		mc->transparency_applied = false;
		tell_window_dp(mc);
		return KVB_SUCCESS;
	}

	U_LOG_W("Multi-comp: creating output window and resources");
	const int32_t x = sys->base.info.panel_desktop_x;
	const int32_t y = sys->base.info.panel_desktop_y;
	// An existing window is kept when only the chain is missing.
	if (mc->hwnd == nullptr) {
		uint32_t w = sys->base.info.display_pixel_width;
		uint32_t h = sys->base.info.display_pixel_height;
		if (w == 0 || h == 0) {
			w = sys->display_width;
			h = sys->display_height;
		}
		if (!create_output_window(sys, mc, w, h, x, y)) {
			U_LOG_E("Multi-comp: failed to create window");
			return KVB_ERROR_D3D11;
		}
	}
	uint32_t cw = 0, ch = 0;
	if (!client_rect(mc->hwnd, &cw, &ch)) {
		cw = sys->display_width;
		ch = sys->display_height;
	}
	HRESULT hr = multi_compositor_create_service_chain(sys, mc, cw, ch);
	if (FAILED(hr)) {
		service_note_device_lost(sys, hr, "multi_compositor_ensure_output/swapchain");
		U_LOG_E("Multi-comp: failed to create swap chain (hr=0x%08X)", static_cast<unsigned>(hr));
		return KVB_ERROR_D3D11;
	}
	if (!mc->combined_atlas && FAILED(create_combined_atlas(sys, mc))) {
		return KVB_ERROR_D3D11;
	}
	multi_compositor_create_font_atlas(sys, mc);
	const kvb_result ret = create_output_dp(sys, mc, x, y);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	U_LOG_W("Multi-comp: output ready (window=%p, swap_chain=%p)", static_cast<void *>(mc->hwnd),
	        static_cast<void *>(mc->swap_chain.get()));
	return KVB_SUCCESS;
}

/*
 * Slots.
 */

void
default_ipc_geometry(d3d11_service_system *sys, d3d11_multi_client_slot &s)
{
	// A new application slot gets identity orientation, sits at the origin and takes 30 percent of
	// the panel's physical size. Without a panel size the panel is taken as 0.7 x 0.394 m, which
	// gives a 0.21 x 0.1182 m window.
	float pw = sys->base.info.display_width_m;
	float ph = sys->base.info.display_height_m;
	// The negated test also replaces NaN.
	if (!(pw > 0.0f)) {
		pw = 0.7f;
	}
	if (!(ph > 0.0f)) {
		ph = 0.394f;
	}
	s.orientation[0] = s.orientation[1] = s.orientation[2] = 0.0f;
	s.orientation[3] = 1.0f;
	s.position[0] = s.position[1] = s.position[2] = 0.0f;
	s.window_width_m = 0.3f * pw;
	s.window_height_m = 0.3f * ph;
	// The pixel rectangle comes from the panel info as reported, not from the fallback sizes
	// above.
	s.window_rect = svc_rule_window_rect(s.position[0], s.position[1], s.window_width_m, s.window_height_m,
	                                     sys->base.info.display_pixel_width, sys->base.info.display_pixel_height,
	                                     sys->base.info.display_width_m, sys->base.info.display_height_m);
}

// A hosted window carries its application's name, so that it can be told
// apart (and found) on the desktop. The window thread handles the text; a
// hung window thread is not waited for beyond a second.
void
title_hosted_window(d3d11_service_compositor *c)
{
	if (!c->render.own_window || c->render.hwnd == nullptr || c->name[0] == '\0') {
		return;
	}
	wchar_t title[128] = {};
	// Converts the name from UTF-8 into at most 128 wide characters including the terminator; a
	// name that does not fit yields 0 and no title.
	if (MultiByteToWideChar(CP_UTF8, 0, c->name, -1, title, 128) == 0) {
		return;
	}
	DWORD_PTR result = 0;
	// The result is not checked, so a timeout leaves the old title.
	SendMessageTimeoutW(static_cast<HWND>(c->render.hwnd), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(title),
	                    SMTO_ABORTIFHUNG, 1000, &result);
}

/*
 * Render thread.
 */

void
render_thread_body(d3d11_service_system *sys)
{
	// The loop picks a wait from the two duplicated waitables and the wake event, and waits
	// without the lock. It then runs one round under the render mutex and picks up any waitable
	// the round changed. It ends when running drops to 0; an exception also sets running to 0 so
	// capture_render_thread_start can start a new thread, and thread_exited is set last.
	d3d11_multi_compositor *mc = sys->multi;
	LARGE_INTEGER freq = {};
	QueryPerformanceFrequency(&freq);
	// The waitable the thread waits on is its own duplicate: a client may
	// close its chain's handle while the thread waits.
	HANDLE waited_src = nullptr;
	HANDLE waited = nullptr;
	// Duplicates only when the source handle changed, since SYNCHRONIZE access is all a wait
	// needs. A failed duplicate leaves null, and the rule is then told that waitable is absent.
	auto refresh_waited = [&](HANDLE src) {
		if (src == waited_src) {
			return;
		}
		if (waited != nullptr) {
			CloseHandle(waited);
			waited = nullptr;
		}
		waited_src = src;
		if (src != nullptr && !DuplicateHandle(GetCurrentProcess(), src, GetCurrentProcess(), &waited, SYNCHRONIZE,
		                                       FALSE, 0)) {
			waited = nullptr;
		}
	};
	HANDLE service_src = nullptr;
	HANDLE service_waited = nullptr;
	auto refresh_service = [&](HANDLE src) {
		if (src == service_src) {
			return;
		}
		if (service_waited != nullptr) {
			CloseHandle(service_waited);
			service_waited = nullptr;
		}
		service_src = src;
		if (src != nullptr && !DuplicateHandle(GetCurrentProcess(), src, GetCurrentProcess(), &service_waited,
		                                       SYNCHRONIZE, FALSE, 0)) {
			service_waited = nullptr;
		}
	};
	{
		// The first handles are read under the render mutex, because rounds change them.
		std::lock_guard<std::recursive_mutex> guard(sys->render_mutex);
		refresh_waited(mc->presenter_waitable);
		refresh_service(mc->latency_waitable);
	}
	const uint64_t qpc_freq = static_cast<uint64_t>(freq.QuadPart);
	const auto qpc_now = [] {
		LARGE_INTEGER now = {};
		QueryPerformanceCounter(&now);
		return static_cast<uint64_t>(now.QuadPart);
	};
	bool governor_due = false;
	try {
		while (mc->running.load() != 0) {
			const bool pipeline = !sys->legacy_standalone;
			// The rule picks the presenter waitable, the service window's latency waitable or the
			// wake event alone, together with the timeout.
			const svc_wait_choice w = svc_rule_render_wait(waited != nullptr, service_waited != nullptr, pipeline,
			                                               sys->workspace_active, mc->window_shown);
			HANDLE handles[2] = {mc->wake_event, nullptr};
			DWORD r = WAIT_TIMEOUT;
			if (w.kind == SVC_WAIT_PRESENTER) {
				handles[1] = waited;
				// Handle 0 is the wake event, so WAIT_OBJECT_0 means an explicit wake and
				// WAIT_OBJECT_0 + 1 the waitable, which the round reads as presenter_fired.
				r = WaitForMultipleObjects(2, handles, FALSE, w.timeout_ms);
				if (r == WAIT_OBJECT_0 + 1) {
					mc->presenter_fired = true;
				}
			} else if (w.kind == SVC_WAIT_SERVICE) {
				handles[1] = service_waited;
				r = WaitForMultipleObjects(2, handles, FALSE, w.timeout_ms);
				if (r == WAIT_OBJECT_0 + 1) {
					mc->waitable_fired = true;
				}
				// After a service-waitable wait, the late-weave mark is due when the service
				// window is in use: the legacy path, an active workspace or a shown window.
				governor_due = !pipeline || sys->workspace_active || mc->window_shown;
			} else {
				r = WaitForSingleObject(mc->wake_event, w.timeout_ms);
			}
			// A stop request sets the wake event, so the thread leaves here without a last round.
			if (mc->running.load() == 0) {
				break;
			}
			const bool woken = r == WAIT_OBJECT_0;
			// This is taken after the wait, so wait_total_ns sums the time taken to get the render
			// mutex, not the wait itself.
			const int64_t wait_start = os_monotonic_get_ns();
			{
				std::lock_guard<std::recursive_mutex> guard(sys->render_mutex);
				const int64_t got = os_monotonic_get_ns();
				mc->stats.wait_count++;
				mc->stats.wait_total_ns += static_cast<uint64_t>(got - wait_start);
				if (governor_due) {
					governor_due = false;
					const svc_latency_sink sink = svc_late_weave_chain_sink(mc->swap_chain.get());
					// The display period is 1e9 / refresh_hz, or 16.67 ms at 60 Hz when no rate is
					// known.
					svc_late_weave_mark(svc_late_weave_service(), sink, qpc_now(), qpc_freq,
					                    1e9 / (sys->refresh_hz > 0.0f ? sys->refresh_hz : 60.0f));
				}
				{
					// Cleared however the round ends (an exception ends the thread).
					struct woken_round
					{
						// Resets mc->woken to false when the round returns or throws.
						bool &flag;
						~woken_round() { flag = false; }
					} round_flag{mc->woken};
					mc->woken = woken;
					multi_compositor_render(sys);
				}
				mc->stats.capture_renders++;
				mc->stats.capture_total_ns += static_cast<uint64_t>(os_monotonic_get_ns() - got);
				refresh_waited(mc->presenter_waitable);
				refresh_service(mc->latency_waitable);
			}
			if (sys->render_waiters.load() > 0) {
				// While others wait for the render mutex, the thread sleeps 2 ms outside it so
				// that a waiter gets in before the next round takes the lock.
				Sleep(2);
			}
			emit_render_diag_if_window_elapsed(sys);
		}
	} catch (const std::exception &e) {
		U_LOG_W("capture_render_thread_func: uncaught std::exception: %s — render thread stopped (restartable)",
		        e.what());
		mc->running = 0;
	} catch (...) {
		U_LOG_W("capture_render_thread_func: uncaught non-std exception — render thread stopped (restartable)");
		mc->running = 0;
	}
	if (waited != nullptr) {
		CloseHandle(waited);
	}
	if (service_waited != nullptr) {
		CloseHandle(service_waited);
	}
	SetEvent(mc->thread_exited);
}

// Joins a thread that was asked to stop: it sets its exit event as its last
// act, so a join after the event returns at once. False (and no join) when
// the thread did not end within timeout_ms.
bool
join_render_thread(d3d11_multi_compositor *mc, DWORD timeout_ms)
{
	if (!mc->thread.joinable()) {
		return true;
	}
	// Without an exit event the join is made at once, with no timeout.
	if (mc->thread_exited != nullptr && WaitForSingleObject(mc->thread_exited, timeout_ms) != WAIT_OBJECT_0) {
		U_LOG_E("Multi-comp: the render thread did not end within %lu ms", static_cast<unsigned long>(timeout_ms));
		return false;
	}
	mc->thread.join();
	return true;
}

/*
 * Round steps.
 */

void
reap_graveyard(d3d11_multi_compositor *mc)
{
	// Sweeps the DP graveyard each round without forcing; idle parking and destroy force the
	// sweep.
	pipeline_dp_graveyard_sweep(mc, false);
}

bool
any_occupied(const d3d11_multi_compositor *mc)
{
	for (const d3d11_multi_client_slot &s : mc->slots) {
		if (s.active) {
			return true;
		}
	}
	// Captures count through capture_count as well as through their active slots.
	return mc->capture_count > 0;
}

// True when the round ends here (the pipeline parked).
bool
idle_quiesce_if_due(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	// A parked record is not parked again until a registration clears parked. When the rule finds
	// no occupied slot for the threshold (5000 ms unless set), the DP is released with a 2D
	// request, the graveyard is swept by force and the thread is asked to stop. The round then
	// returns without counting a frame.
	if (mc->parked) {
		return false;
	}
	const int64_t threshold = idle_quiesce_ms();
	if (!svc_rule_idle_due(&mc->idle_since_ns, any_occupied(mc), mc->suspended, threshold, svc_pipeline_now_ns())) {
		return false;
	}
	if (mc->panel_dp != nullptr) {
		destroy_panel_dp(mc, "pipeline_idle_quiesce_if_due", true);
	}
	pipeline_dp_graveyard_sweep(mc, true);
	mc->parked = true;
	mc->idle_since_ns = 0;
	capture_render_thread_request_stop(sys);
	U_LOG_W("[pipeline] idle: no clients for %lld ms — panel DP released, render thread parking (#1319)",
	        static_cast<long long>(threshold));
	return true;
}

// Polls the DP backend at most once a second, always on the first call. State 0 is OK, 1 degraded
// and 2 stale, and a missing DP or poll counts as 0. Only a change is logged, but every poll that
// still reads 2 forces a rebind of the panel DP on its window.
void
dp_health_poll(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	const int64_t now = svc_pipeline_now_ns();
	if (mc->last_health_poll_ns != 0 && now - mc->last_health_poll_ns < 1000000000LL) {
		return;
	}
	mc->last_health_poll_ns = now;
	int32_t state = 0;
	if (mc->panel_dp == nullptr || !KVB_DP_D3D11_HAS(mc->panel_dp, poll_backend_state) ||
	    !mc->panel_dp->poll_backend_state(mc->panel_dp, &state)) {
		state = 0;
	}
	const int32_t old = mc->health;
	mc->health = state;
	if (state != old) {
		if (state == 1) {
			U_LOG_W("[pipeline] panel DP reports backend DEGRADED — vendor backend down or reconnecting; output may "
			        "be untracked");
		} else if (state == 2) {
			U_LOG_W("[pipeline] panel DP reports backend STALE — the DP cannot recover in place; forcing a recreate");
		} else {
			U_LOG_W("[pipeline] panel DP backend recovered — state OK");
		}
	}
	if (state == 2 && mc->panel_dp != nullptr) {
		mc->stats.dp_stale_recreate++;
		pipeline_bind_panel_dp(sys, mc, mc->dp_hwnd != nullptr ? mc->dp_hwnd : mc->hwnd, mc->client_presents, true,
		                       nullptr);
	}
}

// Runs each round while the device is lost. Once the rule finds the exit delay has passed since
// lost_time_ns, and the exit record admits another exit, one thread marks the exit orderly for the
// crash guard and exits with code 3.
void
device_removed_exit_if_due(d3d11_service_system *sys)
{
	const int64_t now = svc_pipeline_now_ns();
	U_LOG_EVERY_NS(1000000000LL, now, U_LOGGING_ERROR,
	               "[DEVICE_REMOVED] render thread idle — not driving the display processor");
	const int64_t exit_ms = device_removed_exit_ms();
	// The load skips the record file once an exit has been claimed.
	if (!svc_rule_device_exit_due(exit_ms, sys->lost_time_ns, now) || g_exit_claimed.load()) {
		return;
	}
	if (!svc_device_removed_exit_admitted()) {
		// Relaunching would meet the same lost device again: stay up and refuse
		// new sessions instead of exiting in a loop.
		U_LOG_ONCE_E("[DEVICE_REMOVED] %d device-removed exits within %d s — staying up and refusing sessions "
		             "instead of exiting again",
		             SVC_EXIT_RECORD_LIMIT, SVC_EXIT_RECORD_WINDOW_S);
		return;
	}
	// The exchange makes the claim, so a second thread that passed the load returns here.
	if (g_exit_claimed.exchange(true)) {
		return;
	}
	U_LOG_E("[DEVICE_REMOVED] exiting for relaunch (HVN_DEVICE_REMOVED_EXIT_MS=%lld, reason=0x%08lX)",
	        static_cast<long long>(exit_ms), static_cast<unsigned long>(sys->lost_reason));
	u_crash_guard_mark_orderly_exit();
	exit(3);
}

// The service window went away under the workspace or the legacy path.
void
deactivate_on_closed_window(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	// Clears workspace_active and sets deactivated, so the next round dismisses the workspace; the
	// panel is asked back to 2D first.
	U_LOG_W("Multi-comp: window closed (ESC) — deactivating workspace");
	sys->workspace_active = false;
	mc->deactivated = true;
	if (mc->panel_dp != nullptr) {
		dp_request_display_mode_checked(mc->panel_dp, false, "multi_compositor_render", __LINE__);
	}
}

// An application client whose workspace went away presents on its own
// window again: a flip-model swap chain on it through the render device's
// factory and a display processor of its own for that window.
void
hot_switch_to_standalone(d3d11_service_system *sys, int32_t slot, d3d11_service_compositor *c)
{
	// The client's window must still exist. The new chain replaces whatever
	// svc_app_hwnd_chain_release freed, sized to the window's client area or to the display size
	// when the area is empty. A DP is made only when the client has none; a failed DP stays null,
	// yet the presenter still switches once the chain exists.
	d3d11_client_render_resources &r = c->render;
	HWND hwnd = static_cast<HWND>(r.hwnd);
	if (hwnd == nullptr || !IsWindow(hwnd)) {
		return;
	}
	// The commit holds the client's resources briefly; wait at most 100 ms.
	std::unique_lock<std::mutex> res(c->resources_lock, std::defer_lock);
	// Makes up to 100 tries a millisecond apart, and the unique_lock frees the lock on every
	// return.
	for (int waited = 0; !res.try_lock(); waited++) {
		if (waited >= 100) {
			U_LOG_W("Dismiss: slot %d busy for 100 ms — not hot-switched", slot);
			return;
		}
		Sleep(1);
	}
	// SW_SHOWNA shows the window without activating it, and the async call does not wait for the
	// window's thread.
	ShowWindowAsync(hwnd, SW_SHOWNA);
	uint32_t w = 0, h = 0;
	RECT rc = {};
	if (GetClientRect(hwnd, &rc) && rc.right - rc.left > 0 && rc.bottom - rc.top > 0) {
		w = static_cast<uint32_t>(rc.right - rc.left);
		h = static_cast<uint32_t>(rc.bottom - rc.top);
	} else {
		w = sys->display_width;
		h = sys->display_height;
	}
	svc_app_hwnd_chain_release(r);
	const DXGI_SWAP_CHAIN_DESC1 d =
	    d3d_swap_chain_desc1(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, 2, DXGI_ALPHA_MODE_UNSPECIFIED, 0);
	HRESULT hr = sys->factory->CreateSwapChainForHwnd(sys->device.get(), hwnd, &d, nullptr, nullptr, r.swap_chain.put());
	if (SUCCEEDED(hr)) {
		r.width = w;
		r.height = h;
		hr = svc_refresh_back_buffer(sys, r);
	}
	// On failure the client is left with no chain or view, and the error may mark the device lost.
	if (FAILED(hr)) {
		U_LOG_W("Dismiss: slot %d swap chain on %p failed (0x%08lx) — the client stays dark", slot,
		        static_cast<void *>(hwnd), static_cast<unsigned long>(hr));
		r.back_buffer_rtv.reset();
		r.swap_chain.reset();
		service_note_device_lost(sys, hr, "dismiss_hot_switch");
		return;
	}
	if (r.dp == nullptr) {
		// The DP factory is chosen for the monitor under the client's window.
		const int64_t monitor = comp_dp_monitor_for_window(&sys->base.info, r.hwnd, 0, 0);
		kvb_dp_factory factory = comp_dp_factory_for_window(&sys->base.info, monitor, COMP_DP_API_D3D11);
		if (factory != nullptr) {
			auto create = reinterpret_cast<kvb_dp_factory_d3d11>(factory);
			if (create(sys->device.get(), sys->context.get(), r.hwnd, &r.dp) != 0 && r.dp != nullptr) {
				kvb_dp_d3d11_destroy(&r.dp);
			}
		}
	}
	c->presenter = SVC_PRESENTER_SERVICE_WINDOW;
	U_LOG_W("Dismiss: hot-switched slot %d to standalone", slot);
}

// Runs once per record, guarded by dismissed. Capture slots are retired and cleared with both
// counts lowered, while application slots keep their slots and switch to their own windows. The
// thread is then asked to stop and the panel DP destroyed without a 2D request.
void
dismiss_workspace(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	if (mc->dismissed) {
		return;
	}
	mc->dismissed = true;
	for (int i = 0; i < SVC_MAX_SLOTS; i++) {
		d3d11_multi_client_slot &s = mc->slots[i];
		if (s.active && s.is_capture) {
			d3d11_capture_retire(s.capture);
			s = d3d11_multi_client_slot();
			mc->client_count--;
			mc->capture_count--;
		} else if (s.active && s.client != nullptr) {
			hot_switch_to_standalone(sys, i, s.client);
		}
	}
	capture_render_thread_request_stop(sys);
	destroy_panel_dp(mc, "multi_compositor_render", false);
	U_LOG_W("Multi-comp: workspace dismissed — captures restored, IPC clients hot-switched");
}

// Slots whose application stopped sending frames (HVN_EVICT_IDLE_MS).
void
evict_idle_slots(d3d11_multi_compositor *mc)
{
	// The eviction is off when the option is 0 or less, which is its default.
	const int64_t option = evict_idle_ms();
	if (option <= 0) {
		return;
	}
	const int64_t now = svc_pipeline_now_ns();
	// pipeline_refresh_slots runs with the same now before any slot is judged.
	pipeline_refresh_slots(mc, now);
	for (int i = 0; i < SVC_MAX_SLOTS; i++) {
		d3d11_multi_client_slot &s = mc->slots[i];
		int64_t grace = 0;
		// Only application slots with a client are judged. The rule also gets whether the slot is
		// minimised, whether its session is live and whether content ever came, and it returns the
		// grace it used.
		if (!s.active || s.is_capture || s.client == nullptr ||
		    !svc_rule_idle_evict_due(option, s.cap_hz, s.minimized, s.session_ended_ns == 0, s.has_content,
		                             s.last_content_ns, now, &grace)) {
			continue;
		}
		U_LOG_W("Multi-comp: evicting slot %d — no frame for %lld ms (grace %lld ms, cap %.1f Hz) (#925 S4 tier 2)", i,
		        static_cast<long long>((now - s.last_content_ns) / 1000000), static_cast<long long>(grace),
		        static_cast<double>(s.cap_hz));
		// The client is unregistered without an immediate round, because the caller is already
		// inside one. It can come back through multi_compositor_keep_registered.
		multi_compositor_unregister_client(mc, s.client, false);
	}
}

// Unregisters any slot whose session ended evict_ended_ms ago (2000 ms by default). For example, a
// session that ended at t = 10.0 s stays through rounds before 12.0 s and goes at the first round
// at or after that. multi_compositor_note_session clears session_ended_ns when the session is live
// again.
void
evict_ended_slots(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	evict_idle_slots(mc);
	const int64_t ms = evict_ended_ms();
	if (ms <= 0) {
		return;
	}
	const int64_t now = svc_pipeline_now_ns();
	for (int i = 0; i < SVC_MAX_SLOTS; i++) {
		d3d11_multi_client_slot &s = mc->slots[i];
		if (!s.active || s.is_capture || s.session_ended_ns == 0 || now - s.session_ended_ns < ms * 1000000LL) {
			continue;
		}
		U_LOG_W("Multi-comp: evicting slot %d — session ended %lld ms ago without disconnect (#929)", i,
		        static_cast<long long>((now - s.session_ended_ns) / 1000000));
		if (s.client != nullptr) {
			multi_compositor_unregister_client(mc, s.client, false);
		}
	}
}

// Follows the window's client size. The back buffer's view is released before ResizeBuffers, which
// fails while views of the buffers are held. 0 buffers and DXGI_FORMAT_UNKNOWN keep the count and
// format, and the flags are kept.
void
service_window_resize(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	uint32_t w = 0, h = 0;
	if (!mc->swap_chain || !client_rect(mc->hwnd, &w, &h)) {
		return;
	}
	DXGI_SWAP_CHAIN_DESC1 d = {};
	mc->swap_chain->GetDesc1(&d);
	if (d.Width == w && d.Height == h) {
		return;
	}
	mc->back_buffer_rtv.reset();
	HRESULT hr = mc->swap_chain->ResizeBuffers(0, w, h, DXGI_FORMAT_UNKNOWN, d.Flags);
	// A failure leaves the chain without a view, and workspace_round then ends before presenting.
	if (FAILED(hr)) {
		service_note_device_lost(sys, hr, "service_window_resize/ResizeBuffers");
		return;
	}
	// On the device the chain lives on.
	ID3D11Device *device = svc_chain_device(mc->swap_chain.get());
	svc_out_chain_refresh_rtv(sys, mc->swap_chain.get(), device != nullptr ? device : present_device(sys),
	                          mc->back_buffer_rtv.put(), "service_window_resize");
}

// The workspace's own round: compose every visible window into the
// combined atlas (the compose is a stand-in until the workspace is built),
// weave it into the service window and present.
void
workspace_round(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	// The steps before the compose run in a fixed order: wakeups, resize, tiles, queued commands,
	// mode flip, evictions, automatic display mode, pending resizes, queued input, capture views.
	// A round without a back buffer view or an atlas view ends before presenting.
	multi_compositor_notify_wakeups(sys, mc);
	service_window_resize(sys, mc);
	svc_update_tiles_from_mode(sys);
	service_ws_cmd_drain(sys);
	multi_compositor_apply_pending_mode_flip(sys);
	evict_ended_slots(sys, mc);
	multi_compositor_auto_display_mode(sys, mc);
	multi_compositor_apply_pending_resizes(sys, mc);
	multi_compositor_forward_queued_input(mc);
	for (int i = 0; i < SVC_MAX_SLOTS; i++) {
		if (mc->slots[i].active && mc->slots[i].is_capture) {
			capture_slot_update_srv(sys, i);
		}
	}
	multi_compositor_compose(sys, mc);
	comp_d3d11_service_poll_capture_request(sys);
	if (!mc->back_buffer_rtv || !mc->combined_atlas_srv) {
		return;
	}
	DXGI_SWAP_CHAIN_DESC1 d = {};
	mc->swap_chain->GetDesc1(&d);
	ID3D11Device *out = present_device(sys);
	// Nothing is drawn into a surface of another device than the one that
	// presents (a chain not yet moved by the split).
	com_ref<ID3D11Device> surface_device;
	mc->back_buffer_rtv->GetDevice(surface_device.put());
	if (surface_device.get() != out) {
		return;
	}
	// With the split the combined atlas crosses to the output device
	// (bridge slot 24); nothing weavable: nothing is presented.
	ID3D11ShaderResourceView *input = mc->combined_atlas_srv.get();
	// The local view size and tile grid; the bridge replaces them with its own while the split is
	// active.
	uint32_t vw = sys->view_width, vh = sys->view_height, cols = sys->tile_columns, rows = sys->tile_rows;
	if (sys->split_active) {
		// The bridge's atlas copy is awaited before its atlas is taken.
		comp_xbridge_wait_atlas_copy_done(sys->split_bridge);
		input = pipeline_split_bridge_atlas(sys, SVC_MAX_SLOTS, mc->combined_atlas.get(), nullptr, nullptr, cols, rows,
		                                    &vw, &vh, &cols, &rows);
		if (input == nullptr) {
			return;
		}
	}
	// The DP weaves only on the presenting device; otherwise the frame goes out unwoven.
	const bool dp_here = mc->panel_dp != nullptr && mc->dp_device == out;
	if (mc->panel_dp != nullptr && !dp_here) {
		U_LOG_EVERY_NS(1000000000LL, svc_pipeline_now_ns(), U_LOGGING_WARN,
		               "Multi-comp: panel DP is on device %p but the service window's surface is on %p — not weaving (device "
		               "rebind pending; #918, throttled)",
		               static_cast<void *>(mc->dp_device), static_cast<void *>(out));
	}
	com_ref<ID3D11Texture2D> bb;
	mc->swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(bb.put()));
	svc_split_cover cover;
	pipeline_split_cover_before(sys, mc->back_buffer_rtv.get(), d.Width, d.Height, &cover);
	cover.workspace = true;
	{
		// Draws and the copy on the present context happen under svc_context_lock.
		svc_context_lock guard(sys);
		ID3D11DeviceContext *ctx = present_context(sys);
		if (dp_here) {
			ID3D11RenderTargetView *rtv = mc->back_buffer_rtv.get();
			ctx->OMSetRenderTargets(1, &rtv, nullptr);
			D3D11_VIEWPORT vp = {0, 0, static_cast<float>(d.Width), static_cast<float>(d.Height), 0, 1};
			ctx->RSSetViewports(1, &vp);
			// The start of the present, and the latency the service
			// window's harness measured lately, handed to the DP.
			comp_weave_latency *gov = &mc->weave_latency.h;
			// The mark starts this present's latency record. The latency recent at that moment is
			// stored on the governor and the record, and handed to the DP with the display period.
			const uint64_t begin = comp_weave_latency_mark_present_begin(gov, "workspace", 0, 0);
			const uint64_t latency = comp_weave_latency_recent_latency_ns_at(gov, begin);
			gov->handed_latency_ns = latency;
			gov->handed_latency_qpc = begin;
			mc->last_frame_time_ns = latency;
			mc->last_frame_time_qpc = begin;
			kvb_dp_d3d11_set_frame_timing(mc->panel_dp, latency, svc_rule_display_period_ns(sys->refresh_hz));
			kvb_dp_d3d11_process_atlas(mc->panel_dp, ctx, input, vw, vh, cols, rows, DXGI_FORMAT_R8G8B8A8_UNORM,
			                           d.Width, d.Height, 0, 0, 0, 0);
			ID3D11RenderTargetView *none = nullptr;
			// Unbinds the back buffer so that no view of it stays bound on the context after the
			// weave.
			ctx->OMSetRenderTargets(1, &none, nullptr);
		} else if (bb) {
			// Unwoven: the bridged content box, or the whole combined atlas.
			com_ref<ID3D11Resource> src;
			input->GetResource(src.put());
			const uint32_t w = sys->split_active ? cols * vw : mc->atlas_width;
			const uint32_t h = sys->split_active ? rows * vh : mc->atlas_height;
			// The box is clamped to the back buffer, so a 3840x2160 atlas copied into a 1920x1080
			// buffer gives its top-left 1920x1080.
			const D3D11_BOX box = {0, 0, 0, std::min(w, d.Width), std::min(h, d.Height), 1};
			ctx->CopySubresourceRegion(bb.get(), 0, 0, 0, 0, src.get(), 0, &box);
		}
	}
	pipeline_split_cover_after(sys, mc->back_buffer_rtv.get(), input, &cover);
	if (svc_log_present_ns()) {
		// One static for the whole process, holding the time of the last workspace present.
		static int64_t last_point = 0;
		const int64_t point = os_monotonic_get_ns();
		if (last_point != 0) {
			U_LOG_W("[PRESENT_NS] client=workspace dt_ns=%lld", static_cast<long long>(point - last_point));
		}
		last_point = point;
	}
	// With a latency waitable, a present is made only when this round was woken by it (the flag is
	// cleared here) or it is signalled now. Otherwise the present is skipped, since no back buffer
	// is free.
	if (mc->latency_waitable != nullptr && !mc->waitable_fired.exchange(false) &&
	    WaitForSingleObject(mc->latency_waitable, 0) != WAIT_OBJECT_0) {
		U_LOG_EVERY_NS(1000000000LL, svc_pipeline_now_ns(), U_LOGGING_WARN,
		               "Multi-comp: present skipped — no free back buffer (DWM not consuming flips; #924)");
	} else {
		// Site 1 of the test switch can turn a successful present into DXGI_ERROR_DEVICE_REMOVED.
		// Only a present that is neither lock-busy nor a device loss enters the latency record.
		HRESULT hr = hvn_test_fake_device_removed(svc_present(sys, mc->swap_chain.get(), 1, 0), 1);
		if (hr != SVC_PRESENT_LOCK_BUSY && !service_note_device_lost(sys, hr, "compose/service_window_present")) {
			const comp_present_chain pc = comp_present_chain_from_dxgi(mc->swap_chain.get());
			comp_weave_latency_on_present(&mc->weave_latency.h, "workspace", &pc, nullptr);
		}
	}
	if (mc->window != nullptr) {
		// This is signalled after every round that gets this far, whether it presented or skipped.
		comp_d3d11_window_signal_frame_presented(mc->window);
	}
	multi_compositor_track_viewer(sys, mc);
}

} // namespace

/*
 * Clock, options, diagnostics helpers.
 */

void
svc_pipeline_set_clock(int64_t (*now)(void))
{
	g_clock = now;
}

int64_t
svc_pipeline_now_ns(void)
{
	return g_clock != nullptr ? g_clock() : os_monotonic_get_ns();
}

// Returns hr unchanged unless the test switch equals site and hr succeeded; the first such call
// per process returns DXGI_ERROR_DEVICE_REMOVED.
HRESULT
hvn_test_fake_device_removed(HRESULT hr, int site)
{
	const int mode = u_test_switch_num(U_TEST_SWITCH_FAKE_DEVICE_REMOVED);
	if (mode != site || FAILED(hr) || g_fake_removal_spent.exchange(true)) {
		return hr;
	}
	U_LOG_W("HVN_TEST_FAKE_DEVICE_REMOVED=%d: injecting DXGI_ERROR_DEVICE_REMOVED on this %s (test)", mode,
	        site == 1 ? "present" : "output-device back-buffer RTV refresh");
	return DXGI_ERROR_DEVICE_REMOVED;
}

bool
svc_diag_temp_dir(char *out, size_t size)
{
	// The same checked per-user folder as the screenshot trigger's: nothing
	// written there is readable by other users, and a link is refused.
	wchar_t dir[MAX_PATH] = {};
	if (svc_screenshot_folder(dir, MAX_PATH) != SVC_FOLDER_OK) {
		return false;
	}
	// Returns false when the folder check fails or the UTF-8 path does not fit in size bytes.
	return WideCharToMultiByte(CP_UTF8, 0, dir, -1, out, static_cast<int>(size), nullptr, nullptr) > 0;
}

// Reads the past exit times from the config directory (none when the file is missing) and asks the
// rule whether one more fits. The updated list is written back only when admitted; a failed write
// is ignored and still admits.
bool
svc_device_removed_exit_admitted(void)
{
	static const char kName[] = "service_device_removed_exits.txt";
	int64_t times[SVC_EXIT_RECORD_MAX] = {};
	uint32_t count = 0;
	FILE *f = u_file_open_file_in_config_dir(kName, "rb");
	if (f != nullptr) {
		size_t len = 0;
		char *text = u_file_read_content(f, &len);
		fclose(f);
		if (text != nullptr) {
			count = svc_rule_exit_record_parse(text, times);
			free(text);
		}
	}
	const bool admit = svc_rule_exit_record_admit(times, &count, static_cast<int64_t>(time(nullptr)));
	if (admit) {
		char text[SVC_EXIT_RECORD_MAX * 24] = {};
		const size_t len = svc_rule_exit_record_format(times, count, text, sizeof(text));
		FILE *w = u_file_open_file_in_config_dir(kName, "wb");
		if (w != nullptr) {
			fwrite(text, 1, len, w);
			fclose(w);
		}
	}
	return admit;
}

void
emit_render_diag_if_window_elapsed(d3d11_service_system *sys)
{
	d3d11_multi_compositor *mc = sys->multi;
	if (mc == nullptr) {
		return;
	}
	const int64_t now = os_monotonic_get_ns();
	// The first call only starts the 10-second window.
	if (mc->diag_window_start_ns == 0) {
		mc->diag_window_start_ns = now;
		return;
	}
	if (now - mc->diag_window_start_ns < 10000000000LL) {
		return;
	}
	svc_render_stats &s = mc->stats;
	// exchange(0) reads and resets each counter in one atomic step, so no count is lost between
	// the read and the reset.
	const uint32_t renders = s.capture_renders.exchange(0);
	const uint64_t render_ns = s.capture_total_ns.exchange(0);
	const uint32_t waits = s.wait_count.exchange(0);
	const uint64_t wait_ns = s.wait_total_ns.exchange(0);
	// Averages are in microseconds: 50,000,000 ns over 100 renders gives 500, and no samples give
	// 0.
	auto avg = [](uint64_t ns, uint32_t n) { return n == 0 ? 0u : static_cast<unsigned>(ns / 1000 / n); };
	U_LOG_W("[RENDER] capture_renders=%u capture_avg_us=%u client_renders=%u client_skips=%u client_avg_us=%u "
	        "wait_avg_us=%u window_s=10",
	        renders, avg(render_ns, renders), 0u, 0u, 0u, avg(wait_ns, waits));
	// The pipeline counters are logged only off the legacy path; the literal zeros in both lines
	// are always 0.
	if (!sys->legacy_standalone) {
		U_LOG_W("[RENDER] pipe_active_present=%u pipe_active_skip=%u pipe_active_backoff=%u pipe_flat_present=%u "
		        "pipe_flat_skip=%u pipe_rebind=%u dp_stale_recreate=%u atlas_contention=%u ctx_waits=%u "
		        "presenter=%d recipe_hold=%u zones_skip=%u ui_acq_skip=%u woken_idle=%u window_s=10",
		        s.pipe_active_present.exchange(0), s.pipe_active_skip.exchange(0),
		        s.pipe_active_backoff.exchange(0), s.pipe_flat_present.exchange(0), s.pipe_flat_skip.exchange(0),
		        s.pipe_rebind.exchange(0), s.dp_stale_recreate.exchange(0), s.atlas_contention.exchange(0),
		        sys->context_waits.exchange(0), s.presenter.load(), 0u, sys->zones_skip.exchange(0), 0u,
		        s.woken_idle.exchange(0));
		// The output-device split's counters, or its refusal reason.
		service_split_render_report(sys, s.pipe_dev_rebind.exchange(0));
	}
	mc->diag_window_start_ns = now;
}

/*
 * Output.
 */

kvb_result
multi_compositor_ensure_output(d3d11_service_system *sys)
{
	// Takes the render lock around the build, and any exception becomes KVB_ERROR_D3D11.
	try {
		svc_render_lock guard(sys);
		return ensure_output_locked(sys);
	} catch (...) {
		U_LOG_E("multi_compositor_ensure_output: caught an exception");
		return KVB_ERROR_D3D11;
	}
}

// Drops the old view, chain and waitable before creating the new ones. The chain has two R8G8B8A8
// buffers with alpha ignored and is made on the presenting device through svc_out_factory. With
// late weave it gets a frame-latency waitable, primed and kept in latency_waitable. A failed view
// refresh returns E_FAIL with the chain kept.
HRESULT
multi_compositor_create_service_chain(d3d11_service_system *sys, d3d11_multi_compositor *mc, uint32_t width, uint32_t height)
{
	mc->back_buffer_rtv.reset();
	mc->swap_chain.reset();
	if (mc->latency_waitable != nullptr) {
		CloseHandle(mc->latency_waitable);
		mc->latency_waitable = nullptr;
	}
	const bool late = late_weave_on();
	const DXGI_SWAP_CHAIN_DESC1 d =
	    d3d_swap_chain_desc1(width, height, DXGI_FORMAT_R8G8B8A8_UNORM, 2, DXGI_ALPHA_MODE_IGNORE,
	                         late ? DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT : 0);
	HRESULT hr = svc_out_factory(sys)->CreateSwapChainForHwnd(present_device(sys), mc->hwnd, &d, nullptr, nullptr,
	                                                          mc->swap_chain.put());
	if (FAILED(hr)) {
		return hr;
	}
	if (late) {
		mc->latency_waitable = svc_late_weave_prime_chain(svc_late_weave_service(), mc->swap_chain.get());
	}
	if (!svc_out_chain_refresh_rtv(sys, mc->swap_chain.get(), present_device(sys), mc->back_buffer_rtv.put(),
	                               "service_window_chain_create")) {
		return E_FAIL;
	}
	return S_OK;
}

/*
 * Registry.
 */

int
multi_compositor_register_client(d3d11_multi_compositor *multi, d3d11_service_compositor *c)
{
	// Takes the first free slot chosen by svc_rule_free_slot, or returns -1 when all are held. The
	// slot starts clean with default geometry, an announcement pending, slot_id 1000 + index and a
	// resize pending. Registration also unparks the record and starts the render thread, which
	// returns at once when the thread already runs.
	if (multi == nullptr || c == nullptr) {
		return -1;
	}
	try {
		d3d11_service_system *sys = multi->sys;
		bool active[SVC_MAX_SLOTS] = {};
		for (int i = 0; i < SVC_MAX_SLOTS; i++) {
			active[i] = multi->slots[i].active;
		}
		const int32_t index = svc_rule_free_slot(active);
		if (index < 0) {
			return -1;
		}
		d3d11_multi_client_slot &s = multi->slots[index];
		s = d3d11_multi_client_slot();
		s.client = c;
		s.active = true;
		s.app_hwnd = c->render.hwnd;
		default_ipc_geometry(sys, s);
		s.announce_pending = true;
		s.slot_id = 1000 + index;
		// snprintf truncates a long name to the slot's buffer.
		snprintf(s.name, sizeof(s.name), "%s", c->name);
		s.pending_resize = true;
		multi->client_count++;
		U_LOG_W("Multi-comp: registered client in slot %d (total=%u)", index, multi->client_count);
		U_LOG_W("  window: pose=(%.3f,%.3f,%.3f) size=%.3fx%.3fm rect=(%d,%d %dx%d px)", s.position[0],
		        s.position[1], s.position[2], s.window_width_m, s.window_height_m, s.window_rect.x, s.window_rect.y,
		        s.window_rect.w, s.window_rect.h);
		title_hosted_window(c);
		multi->idle_since_ns = 0;
		multi->parked = false;
		capture_render_thread_start(sys);
		return index;
	} catch (...) {
		U_LOG_E("multi_compositor_register_client: caught an exception");
		return -1;
	}
}

// Returns the client's slot, re-registering a client that was evicted while alive. It returns -1
// for a client that never had a slot, on the legacy path without a workspace, or with no record.
// The slot is looked up once without the lock and again under it, so two callers cannot both
// register the same client.
int
multi_compositor_keep_registered(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	if (sys == nullptr || c == nullptr || c->slot < 0 || (sys->legacy_standalone && !sys->workspace_active) ||
	    sys->multi == nullptr) {
		return -1;
	}
	d3d11_multi_compositor *mc = sys->multi;
	auto held = [&]() {
		for (int i = 0; i < SVC_MAX_SLOTS; i++) {
			if (mc->slots[i].active && mc->slots[i].client == c) {
				return i;
			}
		}
		return -1;
	};
	int slot = held();
	if (slot >= 0) {
		return slot;
	}
	svc_render_lock guard(sys);
	slot = held();
	if (slot >= 0) {
		return slot;
	}
	slot = multi_compositor_register_client(mc, c);
	if (slot >= 0) {
		c->slot = slot;
		U_LOG_W("Multi-comp: re-registered evicted client in slot %d (#925 S4 tier 2)", slot);
	}
	return slot;
}

// Finds the client's slot and ignores an unknown client. The thread's references to the client's
// chain go first, then the DP on the client's window, and the slot is cleared. A held override
// starts a 2 s ending, held focus is dropped, and render_now runs a round at once.
void
multi_compositor_unregister_client(d3d11_multi_compositor *multi, d3d11_service_compositor *c, bool render_now)
{
	if (multi == nullptr || c == nullptr) {
		return;
	}
	try {
		int index = -1;
		for (int i = 0; i < SVC_MAX_SLOTS; i++) {
			if (multi->slots[i].active && multi->slots[i].client == c) {
				index = i;
				break;
			}
		}
		if (index < 0) {
			return;
		}
		// The presenter the thread paces on and any grant of its chain go
		// with the client.
		if (multi->presenter_chain == c->render.swap_chain.get()) {
			multi->presenter_chain = nullptr;
			multi->presenter_waitable = nullptr;
		}
		if (multi->grant_chain == c->render.swap_chain.get()) {
			multi->grant_chain = nullptr;
			multi->grant_returned = false;
		}
		pipeline_release_panel_dp_for_hwnd(multi, static_cast<HWND>(c->render.hwnd), true);
		multi->slots[index] = d3d11_multi_client_slot();
		multi->client_count--;
		if (index == multi->override_slot) {
			multi->override_slot = -1;
			multi->override_ending = true;
			multi->override_deadline_ns = svc_pipeline_now_ns() + 2000000000LL;
		}
		if (index == multi->focus.focused) {
			multi->focus.focused = -1;
			multi->input_target_hwnd = nullptr;
		}
		U_LOG_W("Multi-comp: unregistered client from slot %d (total=%u)", index, multi->client_count);
		if (render_now) {
			multi_compositor_render(multi->sys);
		}
	} catch (...) {
		U_LOG_E("multi_compositor_unregister_client: caught an exception");
	}
}

// The capture starts before a slot is searched for and is retired when none is free.
int
multi_compositor_add_capture_client(d3d11_service_system *sys, HWND hwnd, const char *name)
{
	d3d11_multi_compositor *mc = sys != nullptr ? sys->multi : nullptr;
	if (mc == nullptr) {
		return -1;
	}
	try {
		d3d11_capture *cap = d3d11_capture_start(sys->device.get(), hwnd);
		if (cap == nullptr) {
			U_LOG_E("Multi-comp: failed to start capture for HWND=%p", static_cast<void *>(hwnd));
			return -1;
		}
		bool active[SVC_MAX_SLOTS] = {};
		for (int i = 0; i < SVC_MAX_SLOTS; i++) {
			active[i] = mc->slots[i].active;
		}
		const int32_t index = svc_rule_free_slot(active);
		if (index < 0) {
			d3d11_capture_retire(cap);
			U_LOG_E("Multi-comp: max clients (%d) reached, cannot add capture", SVC_MAX_SLOTS);
			return -1;
		}
		d3d11_multi_client_slot &s = mc->slots[index];
		s = d3d11_multi_client_slot();
		s.is_capture = true;
		s.placed = true;
		s.capture = cap;
		s.app_hwnd = hwnd;
		s.active = true;
		char title[128] = {};
		if (name != nullptr && name[0] != '\0') {
			snprintf(title, sizeof(title), "%s", name);
		} else if (GetWindowTextA(hwnd, title, sizeof(title)) <= 0) {
			snprintf(title, sizeof(title), "Capture %d", index);
		}
		// Bytes outside printable ASCII become '-', so "Café" in UTF-8 gives "Caf--".
		for (char *p = title; *p != '\0'; p++) {
			if (*p < 32 || *p > 126) {
				*p = '-';
			}
		}
		snprintf(s.name, sizeof(s.name), "%s", title);
		s.slot_id = 1000 + index;
		s.announce_pending = true;
		mc->client_count++;
		mc->capture_count++;
		mc->idle_since_ns = 0;
		mc->parked = false;
		capture_render_thread_start(sys);
		return index;
	} catch (...) {
		U_LOG_E("multi_compositor_add_capture_client: caught an exception");
		return -1;
	}
}

// Returns false unless index names an active capture slot; on success a round runs at once.
bool
multi_compositor_remove_capture_client(d3d11_service_system *sys, int index)
{
	d3d11_multi_compositor *mc = sys != nullptr ? sys->multi : nullptr;
	if (mc == nullptr || index < 0 || index >= SVC_MAX_SLOTS || !mc->slots[index].active || !mc->slots[index].is_capture) {
		return false;
	}
	d3d11_capture_retire(mc->slots[index].capture);
	mc->slots[index] = d3d11_multi_client_slot();
	mc->client_count--;
	mc->capture_count--;
	multi_compositor_render(sys);
	return true;
}

// Views the capture's latest texture. Nothing changes for a missing or empty texture, or for the
// same texture at the same size; otherwise a B8G8R8A8 view replaces the old one.
void
capture_slot_update_srv(d3d11_service_system *sys, int index)
{
	d3d11_multi_compositor *mc = sys->multi;
	d3d11_multi_client_slot &s = mc->slots[index];
	uint32_t w = 0, h = 0;
	com_ref<ID3D11Texture2D> held(d3d11_capture_get_texture(s.capture, &w, &h));
	ID3D11Texture2D *tex = held.get();
	if (tex == nullptr || w == 0 || h == 0) {
		return;
	}
	if (tex == s.capture_texture && w == s.capture_w && h == s.capture_h) {
		return;
	}
	s.capture_srv.reset();
	D3D11_SHADER_RESOURCE_VIEW_DESC d = {};
	d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
	d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
	d.Texture2D.MipLevels = 1;
	const HRESULT hr = sys->device->CreateShaderResourceView(tex, &d, s.capture_srv.put());
	// A failed view leaves the slot without one and the texture unrecorded, so the next round
	// tries again.
	if (FAILED(hr)) {
		U_LOG_W("Capture: CreateShaderResourceView failed (hr=0x%08lx)", static_cast<unsigned long>(hr));
		s.capture_srv.reset();
		return;
	}
	// On a new content size the width in metres stays and the height follows the aspect: 0.21 m
	// wide at 1920x1080 gives 0.21 / 1.778 = 0.118 m. The pixel rect is then recomputed.
	const bool resized = w != s.content_px_w || h != s.content_px_h;
	s.capture_texture = tex;
	s.capture_w = w;
	s.capture_h = h;
	s.content_px_w = w;
	s.content_px_h = h;
	if (resized) {
		s.window_height_m = s.window_width_m / (static_cast<float>(w) / static_cast<float>(h));
		s.window_rect = svc_rule_window_rect(s.position[0], s.position[1], s.window_width_m, s.window_height_m,
		                                     sys->base.info.display_pixel_width, sys->base.info.display_pixel_height,
		                                     sys->base.info.display_width_m, sys->base.info.display_height_m);
	}
}

// Stamps the end time on the client's slots, or clears it when the session is live again;
// evict_ended_slots reads it.
void
multi_compositor_note_session(d3d11_multi_compositor *multi, d3d11_service_compositor *c, bool ended)
{
	if (multi == nullptr || c == nullptr) {
		return;
	}
	for (d3d11_multi_client_slot &s : multi->slots) {
		if (s.active && s.client == c) {
			s.session_ended_ns = ended ? svc_pipeline_now_ns() : 0;
		}
	}
}

/*
 * Render thread.
 */

bool
capture_render_thread_start(d3d11_service_system *sys)
{
	// Returns false when the thread is already running. An earlier thread that finished is joined
	// first, up to 2 s, but never from the render thread itself, where the join would deadlock.
	// The wake event is auto-reset and the exit event manual-reset, reset here before the start.
	// running is 1 before the thread exists so that its loop starts.
	d3d11_multi_compositor *mc = sys != nullptr ? sys->multi : nullptr;
	if (mc == nullptr || mc->running.load() != 0) {
		return false;
	}
	if (mc->thread.joinable()) {
		if (mc->thread.get_id() == std::this_thread::get_id()) {
			U_LOG_E("capture_render_thread_start: asked from the render thread itself (resource deadlock)");
			return false;
		}
		if (!join_render_thread(mc, 2000)) {
			return false;
		}
	}
	if (mc->wake_event == nullptr) {
		mc->wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	}
	if (mc->thread_exited == nullptr) {
		mc->thread_exited = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	}
	if (mc->wake_event == nullptr || mc->thread_exited == nullptr) {
		U_LOG_E("capture_render_thread_start: no events for the thread");
		return false;
	}
	ResetEvent(mc->thread_exited);
	mc->running = 1;
	try {
		mc->thread = std::thread(render_thread_body, sys);
	} catch (...) {
		mc->running = 0;
		U_LOG_E("capture_render_thread_start: the thread could not start");
		return false;
	}
	U_LOG_W("Multi-comp: capture render timer started");
	return true;
}

void
capture_render_thread_request_stop(d3d11_service_system *sys)
{
	d3d11_multi_compositor *mc = sys != nullptr ? sys->multi : nullptr;
	if (mc == nullptr) {
		return;
	}
	// Only the call that turns running from 1 to 0 sets the event, and the thread is not joined
	// here.
	if (mc->running.exchange(0) != 0 && mc->wake_event != nullptr) {
		SetEvent(mc->wake_event);
	}
}

void
capture_render_thread_wake(d3d11_service_system *sys)
{
	d3d11_multi_compositor *mc = sys != nullptr ? sys->multi : nullptr;
	if (mc != nullptr && mc->wake_event != nullptr) {
		SetEvent(mc->wake_event);
	}
}

/*
 * The round.
 */

void
multi_compositor_render(d3d11_service_system *sys)
{
	// Runs one round: output ensured, close request taken, graveyard reaped, idle parking. With
	// the device lost, only the exit check runs. A suspended round stops there, a deactivated
	// record is dismissed, and a closed window ends the workspace or the pipeline window. Then the
	// default policy, the workspace policy or the workspace round runs, each counting one frame
	// for frame_step.
	if (sys->multi == nullptr || sys->multi->hwnd == nullptr) {
		if (multi_compositor_ensure_output(sys) != KVB_SUCCESS) {
			return;
		}
	}
	d3d11_multi_compositor *mc = sys->multi;
	multi_compositor_take_close_request(sys, mc);
	reap_graveyard(mc);
	if (idle_quiesce_if_due(sys, mc)) {
		return;
	}
	if (sys->device_lost.load() == 0) {
		dp_health_poll(sys, mc);
		multi_compositor_keep_panel_eyes(mc);
		// The presenter chains live on the device that presents.
		service_split_follow_chains(sys);
	} else {
		device_removed_exit_if_due(sys);
		return;
	}
	if (mc->suspended) {
		return;
	}
	if (mc->deactivated) {
		dismiss_workspace(sys, mc);
		return;
	}
	// A record without a window object counts as valid.
	const bool valid = mc->window == nullptr || comp_d3d11_window_is_valid(mc->window);
	if (!valid) {
		if (sys->legacy_standalone || sys->workspace_active) {
			deactivate_on_closed_window(sys, mc);
		} else {
			pipeline_service_window_closed(sys, mc);
		}
		return;
	}
	if (!sys->legacy_standalone && !sys->workspace_active) {
		pipeline_default_policy_render(sys, mc, -1);
		mc->frame_counter++;
		return;
	}
	// The workspace policy may take the whole round; the legacy path never asks it.
	if (!sys->legacy_standalone && multi_compositor_workspace_policy(sys, mc)) {
		mc->frame_counter++;
		return;
	}
	workspace_round(sys, mc);
	mc->frame_counter++;
}

/*
 * The panel's eyes.
 */

void
multi_compositor_keep_panel_eyes(d3d11_multi_compositor *mc)
{
	// A DP that yields no positions stores an empty record, with valid 0.
	kvb_eye_positions eyes = {};
	if (mc->panel_dp == nullptr || !svc_dp_eye_positions(mc->panel_dp, &eyes)) {
		eyes = kvb_eye_positions();
	}
	// eyes_lock lets readers copy the record without the render mutex.
	std::lock_guard<std::mutex> guard(mc->eyes_lock);
	mc->panel_eyes = eyes;
}

// Refreshes from the DP only when the render mutex is free at once, and returns whether the stored
// record is valid.
bool
multi_compositor_panel_eye_positions(d3d11_service_system *sys, kvb_eye_positions *out_eyes)
{
	*out_eyes = kvb_eye_positions();
	d3d11_multi_compositor *mc = sys != nullptr ? sys->multi : nullptr;
	if (mc == nullptr) {
		return false;
	}
	// Never wait for a round: a busy render thread leaves the last record.
	std::unique_lock<std::recursive_mutex> render(sys->render_mutex, std::try_to_lock);
	if (render.owns_lock()) {
		multi_compositor_keep_panel_eyes(mc);
	}
	std::lock_guard<std::mutex> guard(mc->eyes_lock);
	*out_eyes = mc->panel_eyes;
	return out_eyes->valid != 0;
}

/*
 * Destroy.
 */

void
multi_compositor_destroy(d3d11_multi_compositor **multi)
{
	// Stops the thread and waits up to 10 s. Then, in order: captures are retired and slots
	// cleared, the DP is asked to 2D and destroyed, the graveyard is swept by force, the GPU views
	// and chain are released before the window, the events are closed and the record is deleted.
	if (multi == nullptr || *multi == nullptr) {
		return;
	}
	d3d11_multi_compositor *mc = *multi;
	try {
		U_LOG_W("Multi-comp: destroying");
		if (mc->running.exchange(0) != 0 && mc->wake_event != nullptr) {
			SetEvent(mc->wake_event);
		}
		if (!join_render_thread(mc, 10000)) {
			// A thread stuck in a driver still uses the record: leave it.
			mc->thread.detach();
			*multi = nullptr;
			return;
		}
		for (d3d11_multi_client_slot &s : mc->slots) {
			if (s.active && s.is_capture) {
				d3d11_capture_retire(s.capture);
			}
			s = d3d11_multi_client_slot();
		}
		if (mc->panel_dp != nullptr) {
			destroy_panel_dp(mc, "multi_compositor_destroy", true);
		}
		mc->dp_hwnd = nullptr;
		mc->dp_device = nullptr;
		pipeline_dp_graveyard_sweep(mc, true);
		mc->back_buffer_rtv.reset();
		mc->combined_atlas_rtv.reset();
		mc->combined_atlas_srv.reset();
		mc->combined_atlas.reset();
		mc->atlas_dsv.reset();
		mc->atlas_depth.reset();
		mc->font_atlas_srv.reset();
		mc->font_atlas.reset();
		mc->swap_chain.reset();
		if (mc->latency_waitable != nullptr) {
			CloseHandle(mc->latency_waitable);
			mc->latency_waitable = nullptr;
		}
		if (mc->window != nullptr) {
			comp_d3d11_window_destroy(&mc->window);
		}
		mc->hwnd = nullptr;
		if (mc->wake_event != nullptr) {
			CloseHandle(mc->wake_event);
		}
		if (mc->thread_exited != nullptr) {
			CloseHandle(mc->thread_exited);
		}
	} catch (...) {
		U_LOG_E("multi_compositor_destroy: caught an exception");
	}
	delete mc;
	*multi = nullptr;
}

// The D3D11 native compositor: creation on the application's ID3D11Device,
// the display-processor binding, the session operations and destruction.
// When the output-device split engages (comp_split_d3d11.cpp), the target,
// the display processor and the output composite unit live on the scanout
// device and the atlas crosses on the bridge; creation logs the weave
// placement either way.
//
// Every function reached from the compositor table or the state tracker
// catches whatever C++ may throw and answers with a kvb_result.
#include "comp_d3d11_compositor_record.h"

#include "comp_d3d11.h"
#include "comp_d3d11_capture.h"
#include "comp_d3d11_debug.h"
#include "u_debug_gui.h"
#include "comp_d3d11_output_composite.h"
#include "comp_d3d11_renderer.h"
#include "comp_split_d3d11.h"
#include "comp_d3d11_swapchain.h"
#include "comp_d3d11_target.h"
#include "comp_d3d11_window.h"
#include "comp_multi.h"
#include "comp_native_stubs.h"
#include "comp_xbridge.h"
#include "d3d_com.hpp"
#include "d3d_helpers.h"

#include "os/os_time.h"
#include "util/u_atlas_capture.h"
#include "util/u_debug.h"
#include "util/u_switch.h"
#include "util/u_hud.h"
#include "util/u_logging.h"

#include <windows.h>
#include <d3d11_4.h>
#include <dxgi1_4.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using hvn::d3d::com_release;

namespace {

// Supported swapchain formats in preference order (DXGI values).
const int64_t k_formats[] = {28, 29, 87, 91, 10, 11, 45, 40, 55};

// How the renderer reads the images of the compositor's swapchains.
const comp_d3d11_image_ops k_image_ops = {
    comp_d3d11_swapchain_get_srv,
    comp_d3d11_swapchain_get_sample_srv,
    comp_d3d11_swapchain_is_srgb,
    comp_d3d11_swapchain_get_array_size,
};

// True only as u_switch_get's U_SWITCH_ON_IF_1 rule reads the variable; unset gives false.
bool
env_begins_with_one(const char *name)
{
	return u_switch_get(name, U_SWITCH_ON_IF_1, false);
}

// HVN_D3D11_THROTTLE: "0" or "off", "presented", anything else (or unset)
// the default, waiting for the frame before to be taken.
enum d3d11_throttle
throttle_from_env()
{
	// Comparisons are exact and case-sensitive, so "OFF" or "Presented" leave the default.
	char buf[16];
	const char *v = u_debug_option_lookup("HVN_D3D11_THROTTLE", buf, sizeof(buf), nullptr);
	enum d3d11_throttle t = D3D11_THROTTLE_TAKEN;
	if (v != nullptr && (strcmp(v, "0") == 0 || strcmp(v, "off") == 0)) {
		t = D3D11_THROTTLE_OFF;
	} else if (v != nullptr && strcmp(v, "presented") == 0) {
		t = D3D11_THROTTLE_PRESENTED;
	}
	// names is indexed by the enum value, so its order must follow the values of
	// D3D11_THROTTLE_OFF, D3D11_THROTTLE_TAKEN and D3D11_THROTTLE_PRESENTED.
	static const char *const names[] = {"display time alone", "the frame before taken by the output thread",
	                                    "the frame before presented"};
	U_LOG_I("D3D11 output: xrWaitFrame waits for %s (HVN_D3D11_THROTTLE)", names[t]);
	return t;
}

float
refresh_rate_of_monitor(HMONITOR mon)
{
	// cbSize is set to the extended size so that szDevice is filled; EnumDisplaySettingsW needs
	// that device name to read the current mode.
	MONITORINFOEXW mi = {};
	mi.cbSize = sizeof(mi);
	DEVMODEW dm = {};
	dm.dmSize = sizeof(dm);
	// 0 when the monitor is null, either call fails or comp_native_refresh_rate_usable rejects the
	// rate; callers read 0 as unknown.
	if (mon != nullptr && GetMonitorInfoW(mon, (MONITORINFO *)&mi) &&
	    EnumDisplaySettingsW(mi.szDevice, ENUM_CURRENT_SETTINGS, &dm) &&
	    comp_native_refresh_rate_usable((double)dm.dmDisplayFrequency)) {
		return (float)dm.dmDisplayFrequency;
	}
	return 0.0f;
}

float
refresh_rate_for(HWND hwnd)
{
	// Without a window, the primary monitor is asked directly.
	HMONITOR mon = hwnd != nullptr ? MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST)
	                               : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
	float rate = refresh_rate_of_monitor(mon);
	if (rate <= 0.0f) {
		// A monitor without a usable rate falls back to the primary monitor, then to 60 Hz.
		rate = refresh_rate_of_monitor(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
	}
	return rate > 0.0f ? rate : 60.0f;
}

const char *
weave_scope_name(uint32_t scope)
{
	return u_weave_scope_string(scope);
}

} // namespace

/*
 *
 * Small entry points.
 *
 */

extern "C" struct comp_d3d11_device_bundle *
comp_d3d11_compositor_get_device_bundle(struct comp_d3d11_device_bundle *bundle, struct comp_d3d11_compositor *c)
{
	// A null compositor gives a zeroed bundle; the pointers are copied without taking references.
	memset(bundle, 0, sizeof(*bundle));
	if (c != nullptr) {
		bundle->xdev = c->xdev;
		bundle->device = c->device;
		bundle->context = c->context;
		bundle->dxgi_factory = c->dxgi_factory;
		bundle->transparent_background = c->transparent_background;
	}
	return bundle;
}

static bool
d3d11_compositor_snap_window(
    void *user, int32_t start_left, int32_t start_top, int32_t proposed_x, int32_t proposed_y, int32_t *out_x, int32_t *out_y)
{
	struct comp_d3d11_compositor *c = (struct comp_d3d11_compositor *)user;
	// Installed as the owned window's snap callback, with c as user, only when a processor exists;
	// destruction removes it before the processor goes.
	return kvb_dp_d3d11_snap_window_position(c->dp, start_left, start_top, proposed_x, proposed_y, out_x, out_y);
}

static kvb_result
d3d11_compositor_begin_session(kvb_compositor *xc, const kvb_begin_session_info *info)
{
	(void)info;
	struct comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	U_LOG_I("D3D11 compositor session begin - hwnd=%p, owns_window=%d, target=%p, renderer=%p", (void *)c->hwnd,
	        c->owns_window ? 1 : 0, (void *)c->target, (void *)c->renderer);
	// The debug GUI exists only when u_debug_gui_create succeeded at creation.
	if (c->debug_gui != nullptr) {
		u_debug_gui_start(c->debug_gui, nullptr, c->xsysd);
	}
	return KVB_SUCCESS;
}

static kvb_result
d3d11_compositor_end_session(kvb_compositor *xc)
{
	(void)xc;
	U_LOG_I("D3D11 compositor session end");
	return KVB_SUCCESS;
}

static kvb_result
d3d11_noop_success(kvb_compositor *xc, int64_t frame_id, uint32_t point, int64_t when_ns)
{
	(void)xc;
	(void)frame_id;
	(void)point;
	(void)when_ns;
	// Installed as mark_frame: marks are accepted and ignored.
	return KVB_SUCCESS;
}

/*
 *
 * Display processor.
 *
 */

// Destroys the processor through its destroy slot when its table has one;
// a table too short for it cannot be destroyed and is dropped.
static void
destroy_dp(struct comp_d3d11_compositor *c)
{
	if (c->dp == nullptr) {
		return;
	}
	if (KVB_DP_D3D11_HAS(c->dp, destroy)) {
		kvb_dp_d3d11_destroy(&c->dp);
	} else {
		U_LOG_W("D3D11 display processor has no destroy slot (table of %u bytes): dropped without destroy",
		        (unsigned)c->dp->struct_size);
		c->dp = nullptr;
	}
}

// Creates the display processor through the plug-in's factory; false when
// there is none (the compositor then presents unwoven).
static bool
d3d11_make_dp(struct comp_d3d11_compositor *c,
              kvb_dp_factory factory,
              ID3D11Device *device,
              ID3D11DeviceContext *context,
              bool on_scanout)
{
	// Any missing piece leaves c->dp as it was and reports no processor.
	if (factory == nullptr || device == nullptr || context == nullptr) {
		return false;
	}
	// Shared-texture sessions have no presenting window, so the position-tracking window goes to
	// the processor instead.
	HWND hwnd = c->hwnd != nullptr ? c->hwnd : c->position_hwnd;
	int32_t ret = 0;
	if (on_scanout && comp_split_test_fake_dp_refuse()) {
		// A test switch, read once per process.
		U_LOG_W("HVN_TEST_FAKE_DP_REFUSE=1: refusing the display processor on the SCANOUT device (test)");
		// The refusal is shaped like a factory error code, so it takes the same failure path as a
		// real refusal.
		ret = -22;
	} else {
		kvb_dp_factory_d3d11 create = (kvb_dp_factory_d3d11)factory;
		ret = create(device, context, hwnd, &c->dp);
	}
	// A factory that returns 0 but leaves dp null also fails; dp is reset so that a partly written
	// pointer is never used.
	if (ret != 0 || c->dp == nullptr) {
		U_LOG_W("D3D11 display processor factory failed (error %d) on the %s device", (int)ret,
		        on_scanout ? "SCANOUT" : "app");
		c->dp = nullptr;
		return false;
	}
	// process_atlas is the one slot every processor must have.
	if (!KVB_DP_D3D11_HAS(c->dp, process_atlas)) {
		U_LOG_W("D3D11 display processor refused: its table (%u bytes) has no process_atlas",
		        (unsigned)c->dp->struct_size);
		destroy_dp(c);
		return false;
	}
	U_LOG_W("D3D11 display processor created via factory on %s device (hwnd %p)",
	        on_scanout ? "the SCANOUT" : "the app", (void *)hwnd);

	kvb_dp_weave_scope scope = {};
	scope.size = sizeof(scope);
	uint32_t kind = 0;
	if (kvb_dp_d3d11_get_weave_scope(c->dp, &scope)) {
		// A failed query, or any scope other than 1 or 2, is logged as kind 0.
		kind = scope.scope == 1 || scope.scope == 2 ? scope.scope : 0;
	}
	U_LOG_W("%s DP weave scope: %s (output is %s)", "D3D11", weave_scope_name(kind), "canvas-scoped");
	if (kind == 2) {
		U_LOG_W("%s DP declares scanout-scoped weave but this path presents a WINDOW. Its hardware transforms the "
		        "entire frame, so everything else on the panel is de-packed along with the app and the 3D will not "
		        "resolve. Run the panel under a workspace controller (fullscreen, panel-native composition) or use "
		        "a plug-in that declares region scope.",
		        "D3D11");
	}
	// Applied to every new processor, including the one rebuilt after the split retires, so it
	// always follows the session's transparency and shared-texture mode.
	kvb_dp_d3d11_set_transparent_background(c->dp, c->transparent_background != 0, 0);
	kvb_dp_d3d11_set_shared_texture_present(c->dp, c->shared_texture_mode != 0);
	return true;
}

// Stage A's way to the display processor on the scanout device.
struct scanout_dp_maker
{
	// create_on_device keeps this on its stack and passes it to stage A as req.user.
	struct comp_d3d11_compositor *c;
	kvb_dp_factory factory;
};

static bool
make_scanout_dp(void *user, ID3D11Device *device, ID3D11DeviceContext *context)
{
	struct scanout_dp_maker *m = (struct scanout_dp_maker *)user;
	// on_scanout true enables the test refusal and the SCANOUT wording in the logs.
	return d3d11_make_dp(m->c, m->factory, device, context, true);
}

static void
destroy_scanout_dp(void *user)
{
	// Destroys whatever d3d11_make_dp stored in c->dp.
	destroy_dp(((struct scanout_dp_maker *)user)->c);
}

// The maximum frame latency the compositor needs of the application's
// device where its own swap chain has no frame-latency waitable to bound
// its queue: with one present of the output side's pending, the next one is
// queued without a wait (the test platform lets its swap chains queue one
// frame fewer than the device's latency, and at 1 its Present waits for the
// frame before to be carried out, holding the application's device).
constexpr UINT k_device_frame_latency = 3;

// Where the target on the application's device has no frame-latency
// waitable and the application's own latency is below the compositor's
// need, raises it for the session; elsewhere the swap chain's waitable and
// the presented query bound the compositor's queue and the application's
// value stays. Says both values.
static void
take_frame_latency(struct comp_d3d11_compositor *c)
{
	// Without a latency read at creation nothing is raised, since there would be nothing to
	// restore.
	if (!c->app_frame_latency_known) {
		return;
	}
	const bool waitable = comp_d3d11_target_has_waitable(c->target);
	// For example, an application latency of 1 on a chain without a waitable is raised to 3; a
	// latency of 3 or more, or any chain with a waitable, keeps the application's value.
	if (waitable || c->app_frame_latency >= k_device_frame_latency) {
		U_LOG_W("DXGI maximum frame latency: the application's %u kept (the compositor needs %u only where its "
		        "swap chain has no frame-latency waitable; this one has %s)",
		        c->app_frame_latency, k_device_frame_latency, waitable ? "one" : "none");
		return;
	}
	IDXGIDevice1 *dxgi_device1 = nullptr;
	if (SUCCEEDED(c->device->QueryInterface(__uuidof(IDXGIDevice1), (void **)&dxgi_device1))) {
		if (SUCCEEDED(dxgi_device1->SetMaximumFrameLatency(k_device_frame_latency))) {
			// Marked only on success, so restore_frame_latency touches the device only when this
			// call changed it.
			c->app_frame_latency_raised = true;
			U_LOG_W("DXGI maximum frame latency: the application's %u raised to the compositor's %u for the "
			        "session (its swap chain has no frame-latency waitable)",
			        c->app_frame_latency, k_device_frame_latency);
		}
		dxgi_device1->Release();
	}
}

// The application's own maximum frame latency back, where the compositor
// raised it.
static void
restore_frame_latency(struct comp_d3d11_compositor *c)
{
	// Destruction calls this while c->device still holds its reference.
	if (!c->app_frame_latency_raised || c->device == nullptr) {
		return;
	}
	IDXGIDevice1 *dxgi_device1 = nullptr;
	if (SUCCEEDED(c->device->QueryInterface(__uuidof(IDXGIDevice1), (void **)&dxgi_device1))) {
		dxgi_device1->SetMaximumFrameLatency(c->app_frame_latency);
		dxgi_device1->Release();
		U_LOG_W("DXGI maximum frame latency: the application's %u restored (the compositor's %u for the session)",
		        c->app_frame_latency, k_device_frame_latency);
	}
	// Cleared even when the query fails, so a second call does nothing.
	c->app_frame_latency_raised = false;
}

// The target presents on the application's device (at creation, or once
// a retired split rebuilt it there): how its present meets the device's
// protection (d3d11_output_present), said once, and the device's frame
// latency.
static void
take_app_present(struct comp_d3d11_compositor *c)
{
	// Asked each time the target lands on the application's device; the present path reads the
	// answer from present_protected.
	c->present_protected = d3d11_present_keeps_srgb_state();
	if (c->present_protected) {
		U_LOG_W("D3D11 present: this platform's present keeps the sRGB write state of the device's last draw "
		        "\xe2\x80\x94 each present is queued inside the application device's protection, with its weave");
	} else {
		U_LOG_I("D3D11 present: queued outside the application device's protection");
	}
	// The latency decision comes after the target exists, because it depends on whether the
	// target's swap chain has a waitable.
	take_frame_latency(c);
}

/*
 *
 * Retiring the split.
 *
 */

void
d3d11_split_retire_locked(struct comp_d3d11_compositor *c, const char *message, const char *code)
{
	// Without an active split, including a second retire, nothing happens.
	if (!c->split.active) {
		return;
	}
	U_LOG_W("#918 output-device split RETIRED (%s) \xe2\x80\x94 moving the weave back to the app adapter for the "
	        "rest of the session (#918 D3D11)",
	        message != nullptr ? message : "");
	U_LOG_W("weave placement: CHANGED \xe2\x80\x94 weave/present move back to the RENDER adapter for the rest of this "
	        "session (split=0 reason=%s) (#918)",
	        comp_split_retire_code(code));

	// Everything the scanout device made goes with it. Its chain must be
	// gone before the window gets a chain of the application's device.
	destroy_dp(c);
	// After the processor come the output composite unit, the HUD texture, the crop, the
	// plane-view caches and the split's zone resources, all made on the scanout device.
	comp_d3d11_outcomp_destroy(&c->outcomp);
	com_release(c->hud_texture);
	comp_split_crop_release(&c->crop);
	comp_split_view_cache_release(&c->backdrop_plane_view);
	comp_split_view_cache_release(&c->mask_plane_view);
	d3d11_release_split_zone_resources(c);
	if (c->split.context != nullptr) {
		// Clearing and flushing the scanout context drops its bindings to these resources before
		// the target and the split objects are released.
		c->split.context->ClearState();
		c->split.context->Flush();
	}
	comp_d3d11_target_destroy(&c->target);
	// Quiesce comes before release, so the split's device is idle when its objects go.
	comp_d3d11_split_quiesce(&c->split);
	comp_d3d11_split_release(&c->split);

	// The application's device weaves and presents from now on.
	if (c->hwnd != nullptr &&
	    comp_d3d11_target_create(c, c->hwnd, c->device, c->context, (IDXGIFactory2 *)c->dxgi_factory,
	                             c->output_width, c->output_height, c->transparent_background != 0,
	                             &c->target) != KVB_SUCCESS) {
		// Without a window nothing is rebuilt; on failure c->target stays null, since it was
		// destroyed above.
		U_LOG_E("#918: could not rebuild the D3D11 target on the app device after retiring the split");
	} else if (c->target != nullptr) {
		take_app_present(c);
	}
	// The old unit went with the scanout device, so a new one is made on the application's device.
	if (comp_d3d11_outcomp_create(c->device, c->context, &c->outcomp) != KVB_SUCCESS) {
		U_LOG_E("#918: could not rebuild the D3D11 output composite on the app device after retiring the split");
	}
	// Uses the factory kept from creation; a session created without one ends with no processor.
	if (!d3d11_make_dp(c, c->dp_factory, c->device, c->context, false)) {
		U_LOG_E("#918: no display processor on the app device either, after retiring the split \xe2\x80\x94 this "
		        "session will not weave");
	}
}

/*
 *
 * Destruction.
 *
 */

// How long destruction waits for the output thread to stop.
constexpr DWORD k_output_join_ms = 10000;

void
d3d11_compositor_destroy(kvb_compositor *xc)
{
	struct comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	if (c == nullptr) {
		return;
	}
	// The output thread stops first, because it uses the target, renderer, processor and context
	// released below.
	if (c->repaint_thread != nullptr) {
		// The stop flag is stored before the wake event is set, so the woken thread sees it.
		c->repaint_stop.store(1);
		SetEvent(c->wake_event);
		if (WaitForSingleObject(c->repaint_thread, k_output_join_ms) != WAIT_OBJECT_0) {
			// Stuck in the driver: everything it touches must stay.
			U_LOG_E("D3D11 compositor: the output thread did not stop within %u ms \xe2\x80\x94 leaving the "
			        "compositor's objects alive",
			        (unsigned)k_output_join_ms);
			// Nothing below runs, so the still-running thread never meets a released object.
			return;
		}
		CloseHandle(c->repaint_thread);
		c->repaint_thread = nullptr;
		// Read after the join, so the counters are final.
		U_LOG_W("D3D11 output: %llu application frames handed over, %llu presented, %llu replaced before they went "
		        "out; %llu waits of xrWaitFrame for the output side reached their bound",
		        (unsigned long long)c->handover_seq.load(), (unsigned long long)c->counters.frames_presented.load(),
		        (unsigned long long)c->counters.frames_replaced.load(),
		        (unsigned long long)c->counters.throttle_timeouts.load());
		if (c->counters.ticks.load() > 0) {
			U_LOG_W("#868: repaints=%llu ticks=%llu bail{armed=%llu gate=%llu race=%llu}",
			        (unsigned long long)c->counters.repaints.load(), (unsigned long long)c->counters.ticks.load(),
			        (unsigned long long)c->counters.bail_armed.load(),
			        (unsigned long long)c->counters.bail_gate.load(),
			        (unsigned long long)c->counters.bail_race.load());
		}
	}
	// Runs with or without an output thread, so the scanout side is idle before anything it uses
	// is released.
	comp_d3d11_split_quiesce(&c->split);
	U_LOG_I("Destroying D3D11 compositor");
	// Removed before the record is freed, so outside capture requests stop reaching this
	// compositor.
	u_atlas_capture_set_handler(nullptr, c);
	if (c->capture_mailbox_ok) {
		// Detached only while this mailbox is still the process's active one, so another
		// compositor's mailbox stays attached.
		if (mcp_capture_get_active() == &c->capture_mailbox) {
			mcp_capture_detach();
		}
		mcp_capture_mailbox_fini(&c->capture_mailbox);
		c->capture_mailbox_ok = false;
	}
	comp_d3d11_debug_destroy(&c->debug_readback);
	u_debug_gui_stop(&c->debug_gui);
	com_release(c->shared_rtv);
	com_release(c->shared_texture);
	com_release(c->hud_texture);
	u_hud_destroy(&c->hud);
	comp_split_crop_release(&c->crop);
	d3d11_release_zone_state(c);
	comp_split_view_cache_release(&c->backdrop_plane_view);
	comp_split_view_cache_release(&c->mask_plane_view);
	if (c->own_window != nullptr) {
		// The snap callback calls into c->dp, so it is removed before the processor is destroyed.
		comp_d3d11_window_set_snap_callback(c->own_window, nullptr, nullptr);
	}
	// The processor goes before the renderer, the output composite and the target; the split is
	// released after its target.
	destroy_dp(c);
	comp_d3d11_renderer_destroy(&c->renderer);
	comp_d3d11_outcomp_destroy(&c->outcomp);
	comp_d3d11_target_destroy(&c->target);
	comp_d3d11_split_release(&c->split);
	com_release(c->dxgi_factory);
	com_release(c->presented_query);
	com_release(c->multithread);
	com_release(c->context);
	// The application's latency is restored while c->device still holds the compositor's
	// reference.
	restore_frame_latency(c);
	com_release(c->device);
	comp_d3d11_window_destroy(&c->own_window);
	comp_rear_budget_fini(&c->rear_budget);
	if (c->wake_event != nullptr) {
		CloseHandle(c->wake_event);
	}
	if (c->idle_event != nullptr) {
		CloseHandle(c->idle_event);
	}
	if (c->output_event != nullptr) {
		CloseHandle(c->output_event);
	}
	os_mutex_destroy(&c->accum_mutex);
	os_mutex_destroy(&c->timing_mutex);
	os_mutex_destroy(&c->mutex);
	// Matches create_impl's placement new: the destructor runs explicitly, then free releases the
	// calloc memory.
	c->~comp_d3d11_compositor();
	free(c);
}

/*
 *
 * Creation.
 *
 */

static void
fill_info_and_ops(struct comp_d3d11_compositor *c)
{
	kvb_compositor *xc = &c->base.base;
	// Every entry of k_formats is copied into info.formats in preference order.
	const uint32_t n = sizeof(k_formats) / sizeof(k_formats[0]);
	xc->info.format_count = n;
	for (uint32_t i = 0; i < n; i++) {
		xc->info.formats[i] = k_formats[i];
	}
	U_LOG_I("D3D11 native compositor supports %u swapchain formats", n);
	xc->info.initial_visible = true;
	xc->info.initial_focused = true;

	xc->get_swapchain_create_properties = comp_d3d12_get_swapchain_create_properties;
	xc->create_swapchain = comp_d3d11_swapchain_create;
	xc->import_swapchain = comp_native_import_swapchain_unsupported;
	xc->import_fence = comp_native_import_fence_unsupported;
	xc->create_semaphore = comp_native_create_semaphore_unsupported;
	xc->begin_session = d3d11_compositor_begin_session;
	xc->end_session = d3d11_compositor_end_session;
	xc->mark_frame = d3d11_noop_success;
	xc->destroy = d3d11_compositor_destroy;
	// The frame operations are filled after the fixed slots above.
	d3d11_compositor_fill_frame_ops(c);
}

// Steps after the record holds the device: any failure is returned and the
// caller destroys the half-built compositor.
static kvb_result
create_on_device(struct comp_d3d11_compositor *c,
                 ID3D11Device *device,
                 kvb_dp_factory dp_factory,
                 void *shared_texture_handle,
                 int32_t panel_x,
                 int32_t panel_y)
{
	// Kept so the processor can be rebuilt on the application's device when the split retires.
	c->dp_factory = dp_factory;
	// Devices.
	c->device = device;
	// The compositor holds its own reference, released in destruction; GetImmediateContext adds
	// one to the context as well.
	c->device->AddRef();
	c->device->GetImmediateContext(&c->context);

	uint64_t render_luid = 0;
	IDXGIDevice *dxgi_device = nullptr;
	IDXGIAdapter *adapter = nullptr;
	if (SUCCEEDED(device->QueryInterface(__uuidof(IDXGIDevice), (void **)&dxgi_device)) &&
	    SUCCEEDED(dxgi_device->GetAdapter(&adapter))) {
		DXGI_ADAPTER_DESC desc = {};
		if (SUCCEEDED(adapter->GetDesc(&desc))) {
			// HighPart is signed, so it passes through uint32_t before the shift to avoid sign
			// extension; HighPart 1 with LowPart 0x2345 gives 0x0000000100002345.
			render_luid = ((uint64_t)(uint32_t)desc.AdapterLuid.HighPart << 32) | desc.AdapterLuid.LowPart;
			U_LOG_W("D3D11 compositor: app device on adapter '%ls' LUID=%08lx:%08lx (#1000)", desc.Description,
			        (unsigned long)desc.AdapterLuid.HighPart, (unsigned long)desc.AdapterLuid.LowPart);
		}
	}
	if (SUCCEEDED(device->QueryInterface(__uuidof(ID3D11Multithread), (void **)&c->multithread))) {
		// Protection serializes calls on the device's immediate context across threads; the
		// presented query below is made only when this interface was obtained.
		c->multithread->SetMultithreadProtected(TRUE);
		U_LOG_W("D3D11 multithread protection enabled");
	}
	// The application's own maximum frame latency, before anything changes
	// it (take_frame_latency).
	IDXGIDevice1 *dxgi_device1 = nullptr;
	// Read before take_frame_latency can change it, so restore_frame_latency can put back the
	// application's own value.
	if (SUCCEEDED(device->QueryInterface(__uuidof(IDXGIDevice1), (void **)&dxgi_device1))) {
		UINT latency = 0;
		if (SUCCEEDED(dxgi_device1->GetMaximumFrameLatency(&latency))) {
			c->app_frame_latency = latency;
			c->app_frame_latency_known = true;
		}
		dxgi_device1->Release();
	}
	if (adapter != nullptr) {
		// The factory comes from the adapter that owns the device, so swap chains made from it
		// belong to that adapter.
		adapter->GetParent(__uuidof(IDXGIFactory4), (void **)&c->dxgi_factory);
	}
	com_release(adapter);
	com_release(dxgi_device);
	// Returning here leaves create_impl to destroy the half-built record.
	if (c->dxgi_factory == nullptr) {
		U_LOG_E("Failed to get DXGI factory");
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}

	// Output size and frame interval.
	const kvb_hmd_parts *hmd = c->xdev != nullptr ? c->xdev->hmd : nullptr;
	comp_native_output_size(hmd != nullptr ? hmd->screens[0].width_pixels : 0,
	                        hmd != nullptr ? hmd->screens[0].height_pixels : 0, &c->output_width, &c->output_height);
	// 16666666 ns is used when the device has no screen or reports an interval of 0.
	c->nominal_frame_interval_ns =
	    hmd != nullptr && hmd->screens[0].nominal_frame_interval_ns != 0 ? hmd->screens[0].nominal_frame_interval_ns
	                                                                       : 16666666;
	RECT rc;
	// A valid, non-empty client area overrides the panel size: a 1280x720 client gives a 1280x720
	// output.
	if (c->hwnd != nullptr && GetClientRect(c->hwnd, &rc) && rc.right > rc.left && rc.bottom > rc.top) {
		c->output_width = (uint32_t)(rc.right - rc.left);
		c->output_height = (uint32_t)(rc.bottom - rc.top);
	}

	// Shared texture.
	if (shared_texture_handle != nullptr) {
		HRESULT hr = device->OpenSharedResource((HANDLE)shared_texture_handle, __uuidof(ID3D11Texture2D),
		                                        (void **)&c->shared_texture);
		if (FAILED(hr)) {
			U_LOG_E("Failed to open shared texture handle %p: 0x%08x", shared_texture_handle, (unsigned)hr);
			return KVB_ERROR_DEVICE_CREATION_FAILED;
		}
		D3D11_TEXTURE2D_DESC td;
		c->shared_texture->GetDesc(&td);
		U_LOG_W("Opened shared texture: %ux%u format=%u", td.Width, td.Height, (unsigned)td.Format);
		// The shared texture sets the output size only when no window does; in this mode the
		// tracking window is position_hwnd, not hwnd.
		if (c->hwnd == nullptr) {
			c->output_width = td.Width;
			c->output_height = td.Height;
		}
		hr = device->CreateRenderTargetView(c->shared_texture, nullptr, &c->shared_rtv);
		if (FAILED(hr)) {
			U_LOG_E("Failed to create RTV on shared texture: 0x%08x", (unsigned)hr);
			return KVB_ERROR_DEVICE_CREATION_FAILED;
		}
		// Set only after the RTV exists, so shared_texture_mode implies that both shared_texture
		// and shared_rtv are set.
		c->shared_texture_mode = 1;
	}

	// The output-device split, decided once.
	const uint32_t panel_w = hmd != nullptr ? hmd->screens[0].width_pixels : 0;
	const uint32_t panel_h = hmd != nullptr ? hmd->screens[0].height_pixels : 0;
	struct scanout_dp_maker maker = {c, dp_factory};
	struct comp_d3d11_split_request req = {};
	req.app_device = c->device;
	req.app_context = c->context;
	req.hwnd = c->hwnd;
	req.shared_texture_session = c->shared_texture_mode != 0;
	req.panel_x = panel_x;
	req.panel_y = panel_y;
	req.panel_width = panel_w;
	req.panel_height = panel_h;
	if (c->xdev != nullptr) {
		// The egress size is the largest atlas among the device's rendering modes.
		comp_rendering_modes_max_atlas_size(c->xdev->rendering_modes, c->xdev->rendering_mode_count,
		                                    &req.egress_width, &req.egress_height);
	}
	// Without a mode size, the egress falls back to the output size.
	if (req.egress_width == 0 || req.egress_height == 0) {
		req.egress_width = c->output_width;
		req.egress_height = c->output_height;
	}
	const kvb_rendering_mode *mode = comp_native_active_mode(c->xdev);
	// Content is the tile grid times the view size: 2 x 2 tiles of 960x540 give 1920x1080; it
	// stays 0 when the active mode has no tiles.
	if (mode != nullptr && mode->tile_columns != 0 && mode->tile_rows != 0) {
		req.content_width = mode->tile_columns * mode->view_width_pixels;
		req.content_height = mode->tile_rows * mode->view_height_pixels;
	}
	// Without a factory, stage A has no way to make a processor on the scanout device.
	if (dp_factory != nullptr) {
		req.make_dp = make_scanout_dp;
		req.destroy_dp = destroy_scanout_dp;
		req.user = &maker;
	}
	// Stage A returns why it engaged or declined, and the placement is logged with that reason
	// either way.
	const char *reason = comp_d3d11_split_stage_a(&c->split, &req);
	d3d_log_weave_placement(render_luid, panel_x, panel_y, panel_w, panel_h, c->split.active != 0, reason);
	// Records whether stage A already made the processor on the scanout device, so the
	// application-device factory call below is skipped.
	const bool dp_on_scanout = c->split.active && c->dp != nullptr;

	// Target, on the device pair that presents.
	if (c->hwnd != nullptr) {
		// The factory follows the same split choice as the device and context that
		// d3d11_out_device and d3d11_out_context return.
		IDXGIFactory4 *factory = c->split.active ? c->split.factory : c->dxgi_factory;
		kvb_result xret = comp_d3d11_target_create(c, c->hwnd, d3d11_out_device(c), d3d11_out_context(c),
		                                           (IDXGIFactory2 *)factory, c->output_width, c->output_height,
		                                           c->transparent_background != 0, &c->target);
		if (xret != KVB_SUCCESS) {
			U_LOG_E("Failed to create D3D11 target");
			return xret;
		}
	} else {
		U_LOG_I("No DXGI target \xe2\x80\x94 offscreen shared texture mode");
	}
	// In a split session the application's device does not present, so its protection and latency
	// are left alone.
	if (c->target != nullptr && !c->split.active) {
		take_app_present(c);
	}

	// Refresh rate.
	c->refresh_rate_hz = refresh_rate_for(c->hwnd != nullptr ? c->hwnd : c->position_hwnd);
	U_LOG_W("Display refresh rate: %.2f Hz (frame period %.2f ms)", (double)c->refresh_rate_hz,
	        1000.0 / (double)c->refresh_rate_hz);
	if (c->target != nullptr) {
		// The period goes in nanoseconds: 60 Hz gives 16666666 ns.
		comp_d3d11_target_cache_period(0.0, (uint64_t)(1e9 / (double)c->refresh_rate_hz));
	}

	// Repaint switches.
	char rbuf[16];
	const char *repaint = u_debug_option_lookup("HVN_WEAVE_REPAINT", rbuf, sizeof(rbuf), nullptr);
	// Only a value whose first character is '0' turns repaints off; unset keeps them on.
	c->repaint_enabled = repaint == nullptr || repaint[0] != '0';
	c->repaint_force = env_begins_with_one("HVN_WEAVE_REPAINT_FORCE");
	c->repaint_hash = env_begins_with_one("HVN_WEAVE_REPAINT_HASH");
	if (c->repaint_force) {
		U_LOG_W("#868: HVN_WEAVE_REPAINT_FORCE=1 \xe2\x80\x94 repainting every refresh regardless of app rate. "
		        "Correctness probe; it WILL cost frame rate.");
	}

	// Display processor.
	uint32_t view_width = c->output_width / 2;
	uint32_t view_height = c->output_height;
	if (dp_on_scanout) {
		U_LOG_I("D3D11 display processor already created on the scanout device by stage A (#918)");
	} else if (dp_factory == nullptr) {
		U_LOG_W("No D3D11 display processor factory provided");
	} else if (!d3d11_make_dp(c, dp_factory, c->device, c->context, false)) {
		U_LOG_W("D3D11 display processor unavailable on the app device \xe2\x80\x94 continuing without");
	}

	// Phase snap of the owned window.
	if (c->dp != nullptr && c->own_window != nullptr) {
		comp_d3d11_window_set_snap_callback(c->own_window, d3d11_compositor_snap_window, c);
		RECT wr;
		if (GetWindowRect(c->hwnd, &wr)) {
			int32_t sx = 0;
			int32_t sy = 0;
			// A snap from the current position to itself tests whether the processor offers
			// snapping; the result is only logged.
			const bool snap = kvb_dp_d3d11_snap_window_position(c->dp, wr.left, wr.top, wr.left, wr.top, &sx, &sy);
			U_LOG_W("D3D11: window drag phase-snap provider armed (prewarm: %s)",
			        snap ? "snap available" : "declined \xe2\x80\x94 window will move unsnapped");
		}
	}

	// Per-view size from the panel.
	uint32_t pw = 0;
	uint32_t ph = 0;
	int32_t px = 0;
	int32_t py = 0;
	if (c->dp != nullptr && kvb_dp_d3d11_get_display_pixel_info(c->dp, &pw, &ph, &px, &py) && pw != 0 && ph != 0) {
		U_LOG_W("Display pixel info: %ux%u, base view dims: %ux%u per eye", pw, ph, pw / 2, ph);
		float scale = 1.0f;
		// The processor's panel pixel info replaces the default view size, scaled to the output's
		// ratio.
		comp_native_view_size_from_panel(pw, ph, c->output_width, c->output_height, &view_width, &view_height,
		                                 &scale);
		U_LOG_W("Scaled to window ratio %.3f: %ux%u per eye", (double)scale, view_width, view_height);
	}

	// Renderer.
	struct comp_d3d11_renderer_owner owner = {};
	owner.head = c->xdev;
	owner.device = c->device;
	owner.context = c->context;
	owner.images = &k_image_ops;
	owner.transparent_background = c->transparent_background != 0;
	// The third size is the view height with a processor and the full output height without one.
	kvb_result xret = comp_d3d11_renderer_create(&owner, view_width, view_height,
	                                             c->dp != nullptr ? view_height : c->output_height,
	                                             c->split.active != 0, &c->renderer);
	if (xret != KVB_SUCCESS) {
		U_LOG_E("Failed to create D3D11 renderer");
		return xret;
	}

	// Output composite.
	xret = comp_d3d11_outcomp_create(d3d11_out_device(c), d3d11_out_context(c), &c->outcomp);
	if (xret != KVB_SUCCESS) {
		U_LOG_E("Failed to create the D3D11 output composite unit");
		return xret;
	}

	// Split stage B: the egress ring for the renderer's tile grid, and the
	// atlas bound to the bridge.
	if (c->split.active) {
		// Starting values before the renderer's tile grid and view size are read.
		uint32_t columns = 2;
		uint32_t rows = 1;
		uint32_t vw = 0;
		uint32_t vh = 0;
		comp_d3d11_renderer_get_tiles(c->renderer, &columns, &rows);
		comp_d3d11_renderer_get_view_size(c->renderer, &vw, &vh);
		// Stage B needs the atlas's shared handle and generation, so it runs only after the
		// renderer exists.
		comp_d3d11_split_stage_b(&c->split, columns, rows, vw, vh, c->output_width, c->output_height,
		                         comp_d3d11_renderer_get_atlas_shared_handle(c->renderer),
		                         comp_d3d11_renderer_get_atlas_generation(c->renderer));
	}

	// Debug GUI and its atlas preview.
	struct u_debug_gui_create_info gui_info = {};
	snprintf(gui_info.window_title, sizeof(gui_info.window_title), "%s", "Pellux D3D11 Debug");
	gui_info.open = U_DEBUG_GUI_OPEN_AUTO;
	if (u_debug_gui_create(&gui_info, &c->debug_gui) == 0 && c->debug_gui != nullptr) {
		// The preview is twice the view width: two side-by-side views.
		if (comp_d3d11_debug_create(c->device, view_width * 2, view_height, &c->debug_readback) == KVB_SUCCESS) {
			comp_d3d11_debug_register_vars(c->debug_readback);
		} else {
			U_LOG_W("Failed to create D3D11 debug readback, debug GUI preview disabled");
		}
		U_LOG_I("D3D11 debug GUI created (set KVB_DEBUG_GUI=1 to enable window)");
	}

	// The output thread (application frames' weave and present, and the
	// repaints when they are on), once everything it touches exists. Without
	// it layer_commit weaves and presents itself.
	c->present = comp_d3d11_target_present;
	// present and wait_presented are set even without a target; only the query and the thread
	// depend on one.
	c->wait_presented = d3d11_output_wait_presented;
	// The event query is made only with multithread protection; otherwise presented_query stays
	// null and the output side does not wait for its presents.
	if (c->target != nullptr && c->multithread != nullptr) {
		D3D11_QUERY_DESC qd = {D3D11_QUERY_EVENT, 0};
		if (FAILED(c->device->CreateQuery(&qd, &c->presented_query))) {
			U_LOG_W("D3D11 output: no event query \xe2\x80\x94 the output side does not wait for its presents");
			c->presented_query = nullptr;
		}
	}
	if (c->target != nullptr) {
		c->repaint_stop.store(0);
		c->wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
		// The wake and output events reset themselves; the idle event is reset by hand and starts
		// signalled, so a first wait for idle returns at once.
		c->idle_event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
		c->output_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
		c->throttle_stall_mark.store(UINT64_MAX);
		c->throttle = throttle_from_env();
		if (c->wake_event != nullptr && c->idle_event != nullptr && c->output_event != nullptr) {
			// The thread starts only when all three events exist; otherwise repaint_thread stays
			// null and frames are presented from the application's thread.
			c->repaint_thread = CreateThread(nullptr, 0, d3d11_repaint_thread, c, 0, nullptr);
		}
		if (c->repaint_thread == nullptr) {
			U_LOG_W("#868: output thread could not start (err=%lu) \xe2\x80\x94 no repaints this session, "
			        "frames are presented from the application's thread",
			        (unsigned long)GetLastError());
		}
	}
	return KVB_SUCCESS;
}

static kvb_result
create_impl(kvb_device *xdev,
            void *window_handle,
            ID3D11Device *device,
            kvb_dp_factory dp_factory,
            void *shared_texture_handle,
            bool transparent_background,
            int32_t panel_x,
            int32_t panel_y,
            kvb_compositor_native **out_xcn)
{
	if (device == nullptr) {
		U_LOG_E("D3D11 device is null");
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	U_LOG_I("Creating D3D11 native compositor");

	// calloc zeroes every field before placement new runs the constructor, which is why
	// destruction pairs an explicit destructor with free.
	void *mem = calloc(1, sizeof(struct comp_d3d11_compositor));
	if (mem == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	struct comp_d3d11_compositor *c = new (mem) comp_d3d11_compositor();
	// The mutexes come first, since every failure path below, d3d11_compositor_destroy included,
	// destroys them.
	os_mutex_init(&c->mutex);
	os_mutex_init(&c->timing_mutex);
	os_mutex_init(&c->accum_mutex);
	d3d11_frame_phases_init(c);
	c->xdev = xdev;
	// The mailbox is attached as soon as it exists, so each later failure path must detach it.
	c->capture_mailbox_ok = mcp_capture_mailbox_init(&c->capture_mailbox) == 0;
	if (c->capture_mailbox_ok) {
		mcp_capture_attach(&c->capture_mailbox);
	}
	c->last_3d_mode_index = 1;
	c->mode_hardware_3d = 1;
	c->transparent_background = transparent_background ? 1 : 0;
	comp_rear_budget_init(&c->rear_budget, "d3d11", (uint64_t)os_monotonic_get_ns());

	// Window.
	const kvb_hmd_parts *hmd = xdev != nullptr ? xdev->hmd : nullptr;
	// There are three window cases: a shared texture, where the handle only tracks position and
	// hwnd stays null; a window from the application; or one the compositor makes and owns.
	if (shared_texture_handle != nullptr) {
		c->position_hwnd = (HWND)window_handle;
		if (window_handle != nullptr) {
			U_LOG_I("Shared texture mode with app HWND for position tracking: %p", window_handle);
		} else {
			U_LOG_I("Shared texture mode (offscreen) \xe2\x80\x94 no window");
		}
	} else if (window_handle != nullptr) {
		c->hwnd = (HWND)window_handle;
		U_LOG_I("Using app-provided window handle: %p", window_handle);
	} else {
		uint32_t w = 0;
		uint32_t h = 0;
		comp_native_output_size(hmd != nullptr ? hmd->screens[0].width_pixels : 0,
		                        hmd != nullptr ? hmd->screens[0].height_pixels : 0, &w, &h);
		U_LOG_I("No window handle provided, creating self-owned window (%ux%u)", w, h);
		kvb_result xret = comp_d3d11_window_create(w, h, panel_x, panel_y, &c->own_window);
		if (xret != KVB_SUCCESS) {
			U_LOG_E("Failed to create self-owned window");
			// The mailbox was attached as the process's capture target:
			// detach it before the record goes, or the process keeps a
			// pointer into freed memory.
			if (c->capture_mailbox_ok) {
				if (mcp_capture_get_active() == &c->capture_mailbox) {
					mcp_capture_detach();
				}
				mcp_capture_mailbox_fini(&c->capture_mailbox);
			}
			comp_rear_budget_fini(&c->rear_budget);
			os_mutex_destroy(&c->accum_mutex);
			os_mutex_destroy(&c->timing_mutex);
			os_mutex_destroy(&c->mutex);
			c->~comp_d3d11_compositor();
			free(c);
			return xret;
		}
		c->hwnd = comp_d3d11_window_get_hwnd(c->own_window);
		c->owns_window = true;
		U_LOG_I("Created self-owned window: %p", (void *)c->hwnd);
	}

	// On failure d3d11_compositor_destroy tears down whatever was made; fields never reached are
	// still zero from calloc.
	kvb_result xret = create_on_device(c, device, dp_factory, shared_texture_handle, panel_x, panel_y);
	if (xret != KVB_SUCCESS) {
		d3d11_compositor_destroy(&c->base.base);
		return xret;
	}

	// Captures ordered from outside ask this compositor for its atlas layout.
	u_atlas_capture_set_handler(d3d11_atlas_capture_get_layout, c);

	// Per-frame state starts empty.
	c->layer_accum.layer_count = 0;
	c->app_accum.layer_count = 0;
	c->hud_frame_ms = 16.67;
	// Only an owned window gets a HUD; a failed HUD leaves hud null and creation goes on.
	if (c->owns_window && !u_hud_create(&c->hud, c->output_width)) {
		c->hud = nullptr;
	}
	// The compositor table is filled last, once the record is complete.
	fill_info_and_ops(c);
	*out_xcn = &c->base;
	U_LOG_I("D3D11 native compositor created successfully (%ux%u)", c->output_width, c->output_height);
	return KVB_SUCCESS;
}

extern "C" kvb_result
comp_d3d11_compositor_create(kvb_device *xdev,
                             void *window_handle,
                             struct ID3D11Device *device,
                             kvb_dp_factory dp_factory_d3d11,
                             void *shared_texture_handle,
                             bool exclude_from_capture,
                             int32_t panel_origin_x,
                             int32_t panel_origin_y,
                             kvb_compositor_native **out_xcn)
{
	// Without an output pointer nothing is created.
	if (out_xcn == nullptr) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	*out_xcn = nullptr;
	// An exception from creation becomes a failure, and *out_xcn keeps the null written above.
	try {
		return create_impl(xdev, window_handle, device, dp_factory_d3d11, shared_texture_handle,
		                   exclude_from_capture, panel_origin_x, panel_origin_y, out_xcn);
	} catch (...) {
		U_LOG_E("comp_d3d11_compositor_create: unexpected exception");
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
}

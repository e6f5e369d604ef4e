// The D3D12 native compositor: creation with its window, target, display
// processor and renderer decisions, the frame loop and layer commit, the
// weave and present, the repaint thread and the state tracker's entry points
// (see comp_d3d12.h).
//
// Stage A of the output-device split runs at creation (comp_d3d12_split.cpp);
// under the own split the target, the display processor, the weave and the
// present live on the scanout device, fed through the bridge.
#include "comp_d3d12_compositor_record.h"

#include "comp_d3d12_compositor_internal.h"
#include "comp_d3d12_hud.h"
#include "comp_d3d12_outcomp.h"
#include "comp_d3d12_renderer_internal.h"
#include "comp_d3d12_swapchain.h"
#include "comp_multi.h"
#include "comp_native_qwerty.h"
#include "comp_native_stubs.h"
#include "comp_split.h"
#include "comp_split_rules.h"
#include "comp_xbridge.h"

#include "d3d_dxgi_factory.h"
#include "d3d_helpers.h"
#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_fill_mmcss.h"
#include "util/u_hud.h"
#include "util/u_switch.h"
#include "d3d_com.hpp"
#include "util/u_logging.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <stb_image_write.h>

namespace {

// The frame interval used at creation when the head's first screen reports none: 16,666,666 ns,
// about 16.67 ms, so roughly 60 frames per second.
constexpr int64_t kDefaultFrameIntervalNs = 16666666;
// The format every process_atlas call is told it writes, and the format the display processor is
// set to unless a shared texture supplies its own.
constexpr DXGI_FORMAT kOutputFormat = DXGI_FORMAT_R8G8B8A8_UNORM;

// An application frame's commit, phase by phase: the mutex, the compose up to
// the weave, the late-weave pacing wait, the weave's recording and
// submission, the present, the wait for the GPU, and what follows.
enum d3d12_commit_phase
{
	// The phases are marked in this order during a commit and their values index
	// k_commit_phase_names, so a new phase needs a name at the same position and must come before
	// D3D12_PHASE_COUNT.
	D3D12_PHASE_LOCK,
	D3D12_PHASE_PREPARE,
	D3D12_PHASE_LIST,
	D3D12_PHASE_COMPOSE,
	D3D12_PHASE_PACE,
	D3D12_PHASE_WEAVE,
	D3D12_PHASE_PRESENT,
	D3D12_PHASE_GPU_WAIT,
	D3D12_PHASE_AFTER,
	// Sizes k_commit_phase_names and is the phase count handed to comp_frame_phases_init, so it
	// must stay last.
	D3D12_PHASE_COUNT,
};
// Phase names by phase index, in the same order as the enum above.
const char *const k_commit_phase_names[D3D12_PHASE_COUNT] = {"lock",  "prepare", "list",     "compose",
                                                             "pace",  "weave",   "present",  "gpu_wait",
                                                             "after"};
// The format codes advertised in the compositor info; fill_info_and_ops copies all nine in this
// order and takes format_count from the array size, so the info's formats array must hold at least
// this many.
const int64_t kFormats[] = {28, 29, 87, 91, 10, 11, 45, 40, 55};

// Counts commits across the whole process, so the commit summary is logged for the first five
// commits and then for every 300th.
std::atomic<uint32_t> g_commit_logs{0};
// These one-shot flags are flipped with exchange, so each message prints once per process, even
// across compositors and threads.
std::atomic<bool> g_first_repaint_logged{false};
std::atomic<bool> g_dims_logged{false};
std::atomic<bool> g_zc_refusal_logged{false};
// Views reported by the view-size report, process-wide.
int32_t g_view_size_events;
// Shared-texture weaves of the process, the index of the next weave tap.
std::atomic<long> g_weave_taps{0};

// Reinterprets the HRESULT as unsigned so that %08x prints the failure code's bits without a
// signed conversion.
unsigned
hr_bits(HRESULT hr)
{
	return static_cast<unsigned>(hr);
}

using hvn::d3d::com_release;

// The handed-out kvb_compositor is &c->base.base (see fill_info_and_ops), so this cast holds only
// while that member sits at the very start of comp_d3d12_compositor.
comp_d3d12_compositor *
from_xc(kvb_compositor *xc)
{
	return reinterpret_cast<comp_d3d12_compositor *>(xc);
}

// Locks on construction and unlocks on every exit path, exceptions included, which the try/catch
// in layer_commit and in the repaint thread depends on to leave the mutex free.
struct lock_guard
{
	os_mutex *m;
	explicit lock_guard(os_mutex *mutex) : m(mutex) { os_mutex_lock(m); }
	~lock_guard() { os_mutex_unlock(m); }
};

// Bundles the application device's queue, fence, counter and event for the generic wait.
// fence_value is passed by address, so the increment the wait makes lands in the compositor
// itself.
comp_d3d12_timeline
app_timeline(comp_d3d12_compositor *c)
{
	return {"app", c->device, c->queue, c->fence, &c->fence_value, c->fence_event};
}

// What weaves and presents: the scanout device's objects under the own
// split, else the application's.
struct present_side
{
	ID3D12Device *device;
	ID3D12CommandQueue *queue;
	ID3D12CommandAllocator *allocator;
	ID3D12GraphicsCommandList *list;
	ID3D12DescriptorHeap *srv_heap;
	comp_d3d12_timeline timeline;
};

// Reads split.active on every call, so callers get the application's objects again as soon as the
// split is off. No result should be kept across a retirement.
present_side
present_of(comp_d3d12_compositor *c)
{
	d3d12_split_state &s = c->split;
	if (s.active) {
		return {s.out_device, s.out_queue, s.out_allocator, s.out_list, s.out_srv_heap,
		        {"out", s.out_device, s.out_queue, s.out_fence, &s.out_fence_value, s.out_event}};
	}
	return {c->device, c->queue, c->allocator, c->list, c->dp_srv_heap, app_timeline(c)};
}

// Whether the app timeline is past value; no wait.
bool
app_past(comp_d3d12_compositor *c, uint64_t value)
{
	// Value 0 counts as past. It is what a list slot holds before its first submission, and the
	// fence starts at 0, so a never-used slot never blocks.
	return value == 0 || c->fence->GetCompletedValue() >= value;
}

// Waits (bounded) until the app timeline is past value; the device is
// marked lost when it does not get there.
kvb_result
app_wait_past(comp_d3d12_compositor *c, uint64_t value)
{
	// The fast path leaves the event alone when the fence is already there.
	if (app_past(c, value)) {
		return KVB_SUCCESS;
	}
	// The event is auto-reset, but it can still hold a signal from an earlier arm that fired after
	// its wait gave up. Resetting it first keeps this wait from returning early.
	ResetEvent(c->fence_event);
	c->fence->SetEventOnCompletion(value, c->fence_event);
	// Three checks: the one after arming catches a completion that raced SetEventOnCompletion, and
	// the one after a timeout catches a completion right at the deadline. Only when all three say
	// "not yet" is the device declared lost, after at most gpu_wait_ms.
	if (!app_past(c, value) && WaitForSingleObject(c->fence_event, c->gpu_wait_ms) != WAIT_OBJECT_0 &&
	    !app_past(c, value)) {
		U_LOG_E("D3D12 app timeline: the GPU did not finish within %u ms (fence %llu of %llu) \xe2\x80\x94 treating "
		        "the device as lost",
		        c->gpu_wait_ms, (unsigned long long)c->fence->GetCompletedValue(), (unsigned long long)value);
		// Once set, device_lost makes every later commit return an error at its start.
		c->device_lost = true;
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

// After the current list was run: signals the app timeline without waiting
// and marks the list with the value.
kvb_result
signal_app(comp_d3d12_compositor *c, uint64_t *out_value)
{
	// Each signal takes a fresh, rising value; for example, fence_value 41 signals 42. A failed
	// Signal still uses up the value.
	const uint64_t value = ++c->fence_value;
	const HRESULT hr = c->queue->Signal(c->fence, value);
	if (FAILED(hr)) {
		U_LOG_E("D3D12 app timeline: Signal failed: 0x%08x", hr_bits(hr));
		c->device_lost = true;
		return KVB_ERROR_D3D;
	}
	// Records this value against the current list slot, so that reset_list waits for exactly this
	// submission before it reuses the slot's allocator.
	c->app_list_values[c->app_list_slot] = value;
	if (out_value != nullptr) {
		*out_value = value;
	}
	return KVB_SUCCESS;
}

// Runs the current (open) app list and signals without waiting.
kvb_result
submit_app(comp_d3d12_compositor *c, uint64_t *out_value)
{
	// The list must be open here; closing it is what makes it ready to run.
	const HRESULT hr = c->list->Close();
	if (FAILED(hr)) {
		U_LOG_E("D3D12 compositor: closing the command list failed: 0x%08x", hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	ID3D12CommandList *lists[] = {c->list};
	c->queue->ExecuteCommandLists(1, lists);
	// No wait happens here: the caller keeps the value and tests it later with app_past.
	return signal_app(c, out_value);
}

// Whether an application frame is handed on without waiting for the GPU:
// off the split, with a repaint thread that presents what the commit
// leaves pending. Otherwise the commit waits for its frame, bounded.
bool
hands_on(const comp_d3d12_compositor *c)
{
	// Under the split the scanout device waits idle after every weave, and without the repaint
	// thread no one would present a pending frame, so both cases fall back to waiting.
	return !c->split.active && c->repaint_thread != nullptr;
}

kvb_result
reset_list(comp_d3d12_compositor *c);

// Off the split the present side is the application's list set, so it rotates through reset_list
// and waits for the next slot. Under the split the single scanout allocator is reset directly,
// which relies on the idle wait after each scanout weave.
kvb_result
reset_present_list(comp_d3d12_compositor *c)
{
	if (!c->split.active) {
		return reset_list(c);
	}
	const present_side p = present_of(c);
	HRESULT hr = p.allocator->Reset();
	if (SUCCEEDED(hr)) {
		hr = p.list->Reset(p.allocator, nullptr);
	}
	if (FAILED(hr)) {
		U_LOG_E("D3D12 compositor: resetting the %s command list failed: 0x%08x", p.timeline.name,
		        (unsigned)hr);
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

// The frame period in ns, taken from the measured refresh rate, not from the head's nominal
// interval.
int64_t
period_ns(const comp_d3d12_compositor *c)
{
	return comp_native_frame_period_ns(c->refresh_rate_hz);
}

// The presenting window (the application's or the self-owned one) wins. In shared-texture mode
// only the tracking window exists.
HWND
window_of(const comp_d3d12_compositor *c)
{
	return c->app_hwnd != nullptr ? c->app_hwnd : c->tracking_hwnd;
}

// Fails on a null window, on a failed query, or on an empty or inverted client rectangle. The
// outputs stay untouched then, so callers start them at zero.
bool
client_size(HWND hwnd, uint32_t *out_w, uint32_t *out_h)
{
	RECT r = {};
	if (hwnd == nullptr || !GetClientRect(hwnd, &r) || r.right <= r.left || r.bottom <= r.top) {
		return false;
	}
	*out_w = (uint32_t)(r.right - r.left);
	*out_h = (uint32_t)(r.bottom - r.top);
	return true;
}

/*
 *
 * Display processor and target.
 *
 */

bool
make_dp(comp_d3d12_compositor *c)
{
	// Without a factory the function returns false and leaves c->dp as it was.
	if (c->dp_factory_d3d12 == nullptr) {
		return false;
	}
	// The factory is stored untyped and reinterpreted here as the D3D12 factory signature.
	auto factory = reinterpret_cast<kvb_dp_factory_d3d12>(c->dp_factory_d3d12);
	HWND hwnd = window_of(c);
	kvb_display_processor_d3d12 *dp = nullptr;
	// The processor is made on the present side, so under the own split its device and queue are
	// the scanout device's.
	const present_side p = present_of(c);
	const bool scanout = c->split.active;
	const int32_t ret = factory(p.device, p.queue, hwnd, &dp);
	// A failure leaves c->dp null, and the road choice and the repaint thread then skip the weave.
	if (ret != 0 || dp == nullptr) {
		U_LOG_W("D3D12 display processor factory failed (error %d) on the %s device", (int)ret,
		        scanout ? "scanout" : "app");
		c->dp = nullptr;
		return false;
	}
	c->dp = dp;
	U_LOG_W("D3D12 display processor created via factory on %s device (hwnd %p)",
	        scanout ? "the SCANOUT" : "the app", (void *)hwnd);

	// size is filled before the query. When the query returns false, the scope stays 0 and the
	// name stays "canvas".
	kvb_dp_weave_scope scope = {};
	scope.size = sizeof(scope);
	const char *name = "canvas";
	if (kvb_dp_d3d12_get_weave_scope(dp, &scope)) {
		// Scope codes as this code reads them: 1 is "region", 2 is "scanout", anything else is
		// "canvas".
		name = scope.scope == 1 ? "region" : scope.scope == 2 ? "scanout" : "canvas";
	}
	U_LOG_W("%s DP weave scope: %s (output is %s)", "D3D12", name, "canvas-scoped");
	// A scanout-scoped processor only gets a warning; it is kept and used.
	if (scope.scope == 2) {
		U_LOG_W("%s DP declares scanout-scoped weave but this path presents a WINDOW. Its hardware transforms the "
		        "entire frame, so everything else on the panel is de-packed along with the app and the 3D will not "
		        "resolve. Run the panel under a workspace controller (fullscreen, panel-native composition) or use "
		        "a plug-in that declares region scope.",
		        "D3D12");
	}
	// In shared-texture mode the processor writes the shared texture's own format; otherwise it
	// writes kOutputFormat.
	uint32_t format = kOutputFormat;
	if (c->shared_texture_mode && c->shared_texture != nullptr) {
		format = (uint32_t)c->shared_texture->GetDesc().Format;
	}
	kvb_dp_d3d12_set_output_format(dp, format, 0, 0);
	U_LOG_W("D3D12 display processor: output format set to %u (target=%p)", format, (void *)c->target);
	kvb_dp_d3d12_set_transparent_background(dp, c->transparent, 0);
	kvb_dp_d3d12_set_shared_texture_present(dp, c->shared_texture_mode);
	return true;
}

// Builds the target on the present side, with the scanout factory under the split. On success it
// replaces any earlier target through comp_d3d12_set_target, which destroys the old one under the
// target lock. On failure c->target is left as it was.
kvb_result
make_target(comp_d3d12_compositor *c)
{
	const present_side p = present_of(c);
	IDXGIFactory4 *factory = c->split.active ? c->split.scanout_factory : c->dxgi_factory;
	comp_d3d12_target *made = nullptr;
	kvb_result ret = comp_d3d12_target_create(c->app_hwnd, p.device, p.queue, factory, c->output_width,
	                                          c->output_height, c->transparent, &made);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	comp_d3d12_set_target(c, made);
	if (comp_d3d12_target_has_child_window(c->target)) {
		U_LOG_I("D3D12 target using child window fallback (parent HWND: %p)", (void *)c->app_hwnd);
	}
	return ret;
}

// Tries the display mode of the monitor showing the window (the primary monitor when there is no
// window), then the default display's mode, then 60 Hz. Frequencies of 0 and 1 mean "hardware
// default" and are skipped.
float
measure_refresh_rate(const comp_d3d12_compositor *c)
{
	HWND hwnd = window_of(c);
	HMONITOR mon = hwnd != nullptr ? MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST)
	                               : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
	MONITORINFOEXW mi = {};
	mi.cbSize = sizeof(mi);
	DEVMODEW dm = {};
	dm.dmSize = sizeof(dm);
	if (mon != nullptr && GetMonitorInfoW(mon, &mi) && EnumDisplaySettingsW(mi.szDevice, ENUM_CURRENT_SETTINGS, &dm) &&
	    dm.dmDisplayFrequency > 1) {
		return (float)dm.dmDisplayFrequency;
	}
	dm = {};
	dm.dmSize = sizeof(dm);
	if (EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &dm) && dm.dmDisplayFrequency > 1) {
		return (float)dm.dmDisplayFrequency;
	}
	return 60.0f;
}

DWORD WINAPI
repaint_thread(LPVOID param);

/*
 *
 * Compositor slots.
 *
 */

kvb_result
mark_frame_noop(kvb_compositor *, int64_t, uint32_t, int64_t)
{
	return KVB_SUCCESS;
}

kvb_result
passthrough_noop(kvb_compositor *, kvb_device *, const kvb_layer_data *)
{
	return KVB_SUCCESS;
}

// Asks the compositor's own processor, or under the reroute the arm's processor, to enter 3D
// display mode. With neither present it does nothing.
kvb_result
begin_session(kvb_compositor *xc, const kvb_begin_session_info *)
{
	comp_d3d12_compositor *c = from_xc(xc);
	U_LOG_I("D3D12 compositor session begin");
	if (c->dp != nullptr) {
		kvb_dp_d3d12_request_display_mode(c->dp, true);
	} else if (c->split.reroute_active) {
		comp_vk_split_dp_request_display_mode(c->split.arm, true);
	}
	return KVB_SUCCESS;
}

// The mirror of begin_session: the display leaves 3D mode.
kvb_result
end_session(kvb_compositor *xc)
{
	comp_d3d12_compositor *c = from_xc(xc);
	U_LOG_I("D3D12 compositor session end");
	if (c->dp != nullptr) {
		kvb_dp_d3d12_request_display_mode(c->dp, false);
	} else if (c->split.reroute_active) {
		comp_vk_split_dp_request_display_mode(c->split.arm, false);
	}
	return KVB_SUCCESS;
}

// The caller holds the mutex. The function returns the current time and stores the predicted
// display time in last_predicted_ns, which the weave later reads as its pacing target.
int64_t
predict_locked(comp_d3d12_compositor *c)
{
	const int64_t now = os_monotonic_get_ns();
	const int64_t p = period_ns(c);
	c->last_predicted_ns = comp_native_predict_display_ns(now, 0, p, c->last_predicted_ns);
	return now;
}

// The wake time is "now", and the GPU time reported is one full period.
kvb_result
predict_frame(kvb_compositor *xc,
              int64_t *out_frame_id,
              int64_t *out_wake_ns,
              int64_t *out_gpu_ns,
              int64_t *out_display_ns,
              int64_t *out_period_ns)
{
	comp_d3d12_compositor *c = from_xc(xc);
	lock_guard lock(&c->mutex);
	*out_frame_id = ++c->frame_counter;
	*out_wake_ns = predict_locked(c);
	*out_gpu_ns = period_ns(c);
	*out_display_ns = c->last_predicted_ns;
	*out_period_ns = period_ns(c);
	return KVB_SUCCESS;
}

// The window check and the partition throttle run before the lock is taken, so a throttled wait
// does not hold up commits or the repaint thread.
kvb_result
wait_frame(kvb_compositor *xc, int64_t *out_frame_id, int64_t *out_display_ns, int64_t *out_period_ns)
{
	comp_d3d12_compositor *c = from_xc(xc);
	// Only a self-owned window ends the session this way; an application's window is not watched
	// here.
	if (c->window_owned && !comp_d3d11_window_is_valid(c->own_window)) {
		U_LOG_I("Window closed - requesting session exit");
		return KVB_ERROR_COMPOSITOR_WINDOW_CLOSED;
	}
	u_app_partition_throttle(&c->partition, (uint64_t)period_ns(c), c->split.reroute_active);
	lock_guard lock(&c->mutex);
	*out_frame_id = ++c->frame_counter;
	predict_locked(c);
	*out_display_ns = c->last_predicted_ns;
	*out_period_ns = period_ns(c);
	return KVB_SUCCESS;
}

// When the client size differs from the target's, the function resizes the child window, waits for
// the app timeline to go idle, and then resizes the target. The output size changes only if that
// resize succeeds. Either way the frame's layer list starts empty.
kvb_result
begin_frame(kvb_compositor *xc, int64_t)
{
	comp_d3d12_compositor *c = from_xc(xc);
	lock_guard lock(&c->mutex);
	uint32_t w = 0, h = 0;
	if (c->target != nullptr && client_size(c->app_hwnd, &w, &h)) {
		uint32_t tw = 0, th = 0;
		comp_d3d12_target_get_size(c->target, &tw, &th);
		if (w != tw || h != th) {
			U_LOG_I("Window resized: %ux%u -> %ux%u", tw, th, w, h);
			comp_d3d12_target_resize_child_window(c->target, w, h);
			// The back buffers may still be in flight from the last present.
			comp_d3d12_timeline t = app_timeline(c);
			comp_d3d12_gpu_wait_idle_on(c, &t);
			if (comp_d3d12_target_resize(c->target, w, h) == KVB_SUCCESS) {
				c->output_width = w;
				c->output_height = h;
			}
		}
	}
	// The layer calls of this frame then accumulate from an empty list.
	c->layers.layer_count = 0;
	return KVB_SUCCESS;
}

// Drops any layers gathered so far. Nothing was submitted, so there is nothing to undo on the GPU.
kvb_result
discard_frame(kvb_compositor *xc, int64_t)
{
	comp_d3d12_compositor *c = from_xc(xc);
	lock_guard lock(&c->mutex);
	c->layers.layer_count = 0;
	return KVB_SUCCESS;
}

// Setting frame_in_progress keeps the repaint thread from weaving until layer_commit_locked clears
// it.
kvb_result
layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	comp_d3d12_compositor *c = from_xc(xc);
	lock_guard lock(&c->mutex);
	c->frame_in_progress.store(true);
	return comp_layer_accum_begin(&c->layers, data);
}

// Like the other layer calls, this only records the layer under the lock; nothing is drawn until
// the commit.
kvb_result
layer_projection(kvb_compositor *xc, kvb_device *, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	comp_d3d12_compositor *c = from_xc(xc);
	lock_guard lock(&c->mutex);
	return comp_layer_accum_projection(&c->layers, xsc, data);
}

kvb_result
layer_projection_depth(kvb_compositor *xc,
                       kvb_device *,
                       kvb_swapchain *const xsc[],
                       kvb_swapchain *const d_xsc[],
                       const kvb_layer_data *data)
{
	comp_d3d12_compositor *c = from_xc(xc);
	lock_guard lock(&c->mutex);
	return comp_layer_accum_projection_depth(&c->layers, xsc, d_xsc, data);
}

kvb_result
layer_single(kvb_compositor *xc, kvb_device *, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	comp_d3d12_compositor *c = from_xc(xc);
	lock_guard lock(&c->mutex);
	return comp_layer_accum_single(&c->layers, xsc, data);
}

/*
 *
 * Weave and present.
 *
 */

// The atlas region the display processor expects, copied out when the atlas
// is larger (the atlas only grows).
ID3D12Resource *
crop_atlas_for_dp(comp_d3d12_compositor *c,
                  ID3D12GraphicsCommandList *list,
                  ID3D12Resource *atlas,
                  uint32_t width,
                  uint32_t height)
{
	// The atlas can be bigger than the layout's content. For example, a 4096x2048 atlas holding 2
	// columns of 1920x1080 views gives 3840x1080 content, and the top-left 3840x1080 is copied
	// into the crop.
	const D3D12_RESOURCE_DESC ad = atlas->GetDesc();
	if (ad.Width == width && ad.Height == height) {
		return atlas;
	}
	// The crop is reused while its size matches and rebuilt when the content size changes.
	if (c->crop == nullptr || c->crop_width != width || c->crop_height != height) {
		com_release(c->crop);
		D3D12_HEAP_PROPERTIES hp = {};
		hp.Type = D3D12_HEAP_TYPE_DEFAULT;
		// Starting from the atlas description keeps its format and dimension; the copy needs one
		// mip level and no special flags.
		D3D12_RESOURCE_DESC rd = ad;
		rd.Width = width;
		rd.Height = height;
		rd.MipLevels = 1;
		rd.Flags = D3D12_RESOURCE_FLAG_NONE;
		HRESULT hr = present_of(c).device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd,
		                                                           D3D12_RESOURCE_STATE_COMMON, nullptr,
		                                                           __uuidof(ID3D12Resource),
		                                                           reinterpret_cast<void **>(&c->crop));
		// When the crop cannot be made, the uncropped atlas is handed to the processor.
		if (FAILED(hr)) {
			c->crop = nullptr;
			U_LOG_E("Failed to create D3D12 DP input resource %ux%u: 0x%lx", width, height, (unsigned long)hr);
			return atlas;
		}
		c->crop->SetName(L"HVN.dp_input_crop");
		c->crop_width = width;
		c->crop_height = height;
		U_LOG_I("D3D12 crop: created DP input resource %ux%u (atlas %llux%u)", width, height,
		        (unsigned long long)ad.Width, ad.Height);
	}
	// Both resources must rest in COMMON on entry, and both are returned to COMMON, which is where
	// the processor samples its input.
	comp_d3d12_transition(list, c->crop, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_DEST);
	comp_d3d12_transition(list, atlas, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_SOURCE);
	D3D12_TEXTURE_COPY_LOCATION dst = {};
	dst.pResource = c->crop;
	dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_TEXTURE_COPY_LOCATION src = {};
	src.pResource = atlas;
	src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_BOX box = {0, 0, 0, width, height, 1};
	list->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
	comp_d3d12_transition(list, atlas, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_COMMON);
	comp_d3d12_transition(list, c->crop, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COMMON);
	return c->crop;
}

// The weave input's shader view in the DP heap, the heap bound on the list.
// Only called with the heap present (the road choice demotes a frame to the
// unwoven copy without it).
uint64_t
srv_for_dp(comp_d3d12_compositor *c, ID3D12Resource *resource)
{
	// Writes the heap's single descriptor on every call, so only one weave input is bound at a
	// time. It sets the heap on the present side's list, which must be the list the processor
	// records into.
	D3D12_SHADER_RESOURCE_VIEW_DESC sd = {};
	sd.Format = (DXGI_FORMAT)comp_d3d12_swapchain_view_format(resource);
	sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
	sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
	sd.Texture2D.MipLevels = 1;
	const present_side p = present_of(c);
	p.device->CreateShaderResourceView(resource, &sd, p.srv_heap->GetCPUDescriptorHandleForHeapStart());
	ID3D12DescriptorHeap *heaps[] = {p.srv_heap};
	p.list->SetDescriptorHeaps(1, heaps);
	return p.srv_heap->GetGPUDescriptorHandleForHeapStart().ptr;
}

bool
capture_texture_png(comp_d3d12_compositor *c,
                    ID3D12Resource *texture,
                    D3D12_RESOURCE_STATES state,
                    uint32_t limit_width,
                    uint32_t limit_height,
                    const char *path);

// Woven captures: the trigger file arms one application and one repaint
// capture.
void
woven_capture(comp_d3d12_compositor *c, ID3D12Resource *back_buffer, bool repaint)
{
	// Nothing happens without TEMP, because both the trigger path and the capture path live there.
	const char *temp = std::getenv("TEMP");
	if (back_buffer == nullptr || temp == nullptr) {
		return;
	}
	char trigger[512];
	std::snprintf(trigger, sizeof(trigger), "%s\\hvn_woven_trigger", temp);
	// The trigger file is deleted as it is seen, so one trigger arms exactly one application
	// capture and one repaint capture.
	if (GetFileAttributesA(trigger) != INVALID_FILE_ATTRIBUTES) {
		DeleteFileA(trigger);
		c->capture_app_armed = true;
		c->capture_repaint_armed = true;
	}
	// Each kind disarms itself only when a weave of its kind runs; the other kind stays armed
	// until its own turn.
	bool &armed = repaint ? c->capture_repaint_armed : c->capture_app_armed;
	if (!armed) {
		return;
	}
	armed = false;
	char path[512];
	std::snprintf(path, sizeof(path), "%s\\hvn_woven_%s.png", temp, repaint ? "repaint" : "app");
	// The back buffer has just been presented, so it is read from PRESENT and put back there.
	const bool ok = capture_texture_png(c, back_buffer, D3D12_RESOURCE_STATE_PRESENT, 0, 0, path);
	U_LOG_W("#672 woven back-buffer capture %s -> %s", ok ? "OK" : "FAILED", path);
}

// A plain buffer of size bytes.
D3D12_RESOURCE_DESC
buffer_desc(uint64_t size)
{
	// A row-major buffer description, as used for upload and readback buffers.
	D3D12_RESOURCE_DESC bd = {};
	bd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
	bd.Width = size;
	bd.Height = 1;
	bd.DepthOrArraySize = 1;
	bd.MipLevels = 1;
	bd.SampleDesc.Count = 1;
	bd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
	return bd;
}

// The HUD's texture and its upload buffer on the present device; false
// when either cannot be made (tried again next frame).
bool
hud_resources(comp_d3d12_compositor *c, uint32_t hw, uint32_t hh)
{
	// The resources are made once and then kept; later calls return true at once.
	if (c->hud_texture != nullptr && c->hud_upload != nullptr) {
		return true;
	}
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC td = {};
	td.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	td.Width = hw;
	td.Height = hh;
	td.DepthOrArraySize = 1;
	td.MipLevels = 1;
	td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	td.SampleDesc.Count = 1;
	ID3D12Device *device = present_of(c).device;
	// A texture made on an earlier call survives when only the upload buffer failed, so the next
	// try creates only the upload buffer.
	if (c->hud_texture == nullptr) {
		HRESULT hr = device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &td, D3D12_RESOURCE_STATE_COPY_DEST,
		                                                nullptr, __uuidof(ID3D12Resource),
		                                                reinterpret_cast<void **>(&c->hud_texture));
		if (FAILED(hr)) {
			c->hud_texture = nullptr;
			U_LOG_E("Failed to create HUD texture: 0x%08x", hr_bits(hr));
			return false;
		}
		c->hud_texture->SetName(L"HVN.hud");
	}
	hp.Type = D3D12_HEAP_TYPE_UPLOAD;
	// Rows are padded to 256 bytes, the copy-footprint row alignment. For example, a HUD 300 px
	// wide needs 1200 bytes a row, padded to 1280, and 1280 times the height in total.
	const D3D12_RESOURCE_DESC bd = buffer_desc((uint64_t)((hw * 4 + 255) & ~255u) * hh);
	HRESULT hr = device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_GENERIC_READ,
	                                             nullptr, __uuidof(ID3D12Resource),
	                                             reinterpret_cast<void **>(&c->hud_upload));
	if (FAILED(hr)) {
		c->hud_upload = nullptr;
		U_LOG_E("Failed to create HUD upload buffer: 0x%08x", hr_bits(hr));
		return false;
	}
	return true;
}

// The HUD over a self-owned window while it is shown: redrawn on the CPU,
// uploaded when it changed (or was just made), copied 10 px from the
// bottom-left corner of the back buffer, which rests in COPY_DEST.
void
render_hud_overlay(comp_d3d12_compositor *c, ID3D12GraphicsCommandList *list, ID3D12Resource *back_buffer,
                   const kvb_eye_positions *eyes)
{
	const D3D12_RESOURCE_DESC bd = back_buffer->GetDesc();
	bool redrew = false;
	// When the refresh call returns false (no HUD to show), the function returns before any
	// resource is touched.
	if (!d3d12_hud_refresh(c, eyes, (uint32_t)bd.Width, bd.Height, &redrew)) {
		return;
	}
	const uint32_t hw = u_hud_get_width(c->hud), hh = u_hud_get_height(c->hud);
	// Resources that are missing before this call mean the new texture is empty, so the upload
	// must be filled even when the HUD did not redraw.
	const bool fresh = c->hud_texture == nullptr || c->hud_upload == nullptr;
	if (!hud_resources(c, hw, hh)) {
		return;
	}
	redrew = redrew || fresh;
	const uint32_t pitch = (hw * 4 + 255) & ~255u;
	// The copy goes row by row because the upload rows are pitch bytes apart while the CPU pixels
	// are packed hw*4 bytes apart.
	if (redrew) {
		uint8_t *mapped = nullptr;
		if (FAILED(c->hud_upload->Map(0, nullptr, reinterpret_cast<void **>(&mapped)))) {
			return;
		}
		const uint8_t *pixels = u_hud_get_pixels(c->hud);
		for (uint32_t y = 0; y < hh; y++) {
			std::memcpy(mapped + (size_t)y * pitch, pixels + (size_t)y * hw * 4, (size_t)hw * 4);
		}
		c->hud_upload->Unmap(0, nullptr);
		D3D12_TEXTURE_COPY_LOCATION dst = {};
		dst.pResource = c->hud_texture;
		dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		D3D12_TEXTURE_COPY_LOCATION src = {};
		src.pResource = c->hud_upload;
		src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
		src.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, hw, hh, 1, pitch};
		list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
	}
	// Clipped to the back buffer; at the top when it is shorter than the
	// HUD and its margin.
	const uint32_t bw = (uint32_t)bd.Width, bh = bd.Height;
	const uint32_t x = 10;
	// Example: a 1920x1080 back buffer and a 400x120 HUD give x=10, y=1080-120-10=950,
	// cw=min(400,1910)=400 and ch=min(120,130)=120. With a back buffer only 100 high, y=0 and
	// ch=100.
	const uint32_t y = bh > hh + 10 ? bh - hh - 10 : 0;
	const uint32_t cw = bw > x ? std::min(hw, bw - x) : 0;
	const uint32_t ch = std::min(hh, bh - y);
	if (cw == 0 || ch == 0) {
		return;
	}
	// The HUD texture rests in COPY_DEST between frames; it is moved to COPY_SOURCE only for the
	// blit.
	comp_d3d12_transition(list, c->hud_texture, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
	D3D12_TEXTURE_COPY_LOCATION dst = {};
	dst.pResource = back_buffer;
	dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_TEXTURE_COPY_LOCATION src = {};
	src.pResource = c->hud_texture;
	src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	const D3D12_BOX box = {0, 0, 0, cw, ch, 1};
	list->CopyTextureRegion(&dst, x, y, 0, &src, &box);
	comp_d3d12_transition(list, c->hud_texture, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
}

// Weaves the saved atlas (under the own split: the bridge slot it crossed
// into) into the target's current back buffer and presents. Called under
// the lock with a display processor, a target and saved inputs; the present
// side's list is open.
kvb_result
dp_weave_and_present(comp_d3d12_compositor *c, bool repaint, bool on_commit)
{
	const comp_d3d12_weave_inputs &w = c->weave;
	const present_side p = present_of(c);
	const bool split = c->split.active;
	ID3D12GraphicsCommandList *list = p.list;
	ID3D12Resource *atlas = w.atlas;
	comp_native_layout layout = w.layout;
	uint32_t content_w = w.content_width, content_h = w.content_height;
	// Under the split the slot picks the bridge resource and overrides the atlas, the layout and
	// the content size with what crossed. Off the split the slot is -1 and the saved inputs are
	// used as they are.
	const int slot = split ? d3d12_split_weave_slot(c, repaint, &atlas, &layout.tile_columns, &layout.tile_rows,
	                                                &layout.view_width, &layout.view_height, &content_w, &content_h)
	                       : -1;
	if (split && slot < 0) {
		// Nothing crossed yet: this frame is skipped, not an error.
		c->split.no_slot++;
		list->Close();
		return KVB_SUCCESS;
	}
	// The target's current back-buffer index, as the target reports it.
	const uint32_t index = comp_d3d12_target_get_current_index(c->target);
	ID3D12Resource *bb = comp_d3d12_target_get_back_buffer(c->target, index);
	if (bb == nullptr) {
		list->Close();
		return KVB_ERROR_D3D;
	}
	const D3D12_CPU_DESCRIPTOR_HANDLE rtv = {(SIZE_T)comp_d3d12_target_get_rtv_handle(c->target, index)};
	// The dimensions are logged once per process, on the first weave.
	if (!g_dims_logged.exchange(true)) {
		U_LOG_W("D3D12 DP dims: back_buffer=%llux%u, viewport=%ux%u, view=%ux%u, atlas=%ux%u (tile %ux%u) split=%d",
		        (unsigned long long)bb->GetDesc().Width, bb->GetDesc().Height, w.target_width, w.target_height,
		        layout.view_width, layout.view_height, content_w, content_h, layout.tile_columns, layout.tile_rows,
		        split ? 1 : 0);
	}
	// Back buffers rest in PRESENT between frames; the weave and the 2D composite draw them as
	// render targets.
	comp_d3d12_transition(list, bb, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_RENDER_TARGET);
	list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
	// Off the split the atlas rests in PIXEL_SHADER_RESOURCE and goes to COMMON for the crop and
	// the processor. Under the split the slot resource is not moved here.
	if (!split) {
		comp_d3d12_transition(list, atlas, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COMMON);
	}
	ID3D12Resource *input = crop_atlas_for_dp(c, list, atlas, content_w, content_h);
	// Counts scanout weaves whose slot needed a crop.
	if (split && input != atlas) {
		c->split.out_crop++;
	}
	// Under the split the backdrop is the bridge's copy in the slot, when
	// the slot's frame carried one.
	if (split) {
		comp_xbridge_frame_meta meta = {};
		ID3D12Resource *backdrop = nullptr;
		if (comp_xbridge_get_slot_meta(c->split.bridge, slot, &meta) && meta.backdrop_width != 0 &&
		    meta.backdrop_height != 0 && (meta.plane_flags & COMP_XBRIDGE_META_PLANE_BACKDROP) != 0) {
			backdrop = comp_xbridge_get_plane_resource(c->split.bridge, slot, COMP_XBRIDGE_PLANE_BACKDROP,
			                                           meta.plane_generation[COMP_XBRIDGE_PLANE_BACKDROP]);
		}
		kvb_dp_d3d12_set_background_2d(c->dp, backdrop, backdrop != nullptr ? meta.backdrop_width : 0,
		                               backdrop != nullptr ? meta.backdrop_height : 0);
	} else {
		kvb_dp_d3d12_set_background_2d(c->dp, w.backdrop, w.backdrop_width, w.backdrop_height);
	}
	// The viewport and scissor cover the target size saved with the frame, not the back buffer's
	// own size.
	D3D12_VIEWPORT vp = {0.0f, 0.0f, (float)w.target_width, (float)w.target_height, 0.0f, 1.0f};
	D3D12_RECT scissor = {0, 0, (LONG)w.target_width, (LONG)w.target_height};
	list->RSSetViewports(1, &vp);
	list->RSSetScissorRects(1, &scissor);
	// A repaint marks the target without pacing. An application frame's weave mark may wait, which
	// is why the time before and after it is split into the compose and pace phases.
	if (repaint) {
		comp_d3d12_target_repaint_mark(c->target, c->is_3d);
	} else {
		if (on_commit) {
			comp_frame_phases_mark(&c->commit_phases, D3D12_PHASE_COMPOSE, os_monotonic_get_ns());
		}
		// Off the split the caller took the presentation queue's token
		// already and waits for nothing here.
		comp_d3d12_target_weave_mark(c->target, (uint64_t)c->last_predicted_ns, c->is_3d, hands_on(c));
		if (on_commit) {
			comp_frame_phases_mark(&c->commit_phases, D3D12_PHASE_PACE, os_monotonic_get_ns());
		}
	}
	// The residual is reported in ns, and the period is derived from the refresh rate; for
	// example, 60 Hz gives 16,666,666 ns.
	kvb_dp_d3d12_set_frame_timing(c->dp, comp_d3d12_target_get_weave_residual_ns(c->target),
	                              (uint64_t)(1e9 / (double)c->refresh_rate_hz));
	kvb_dp_d3d12_set_forward_horizon(c->dp, comp_d3d12_target_get_dp_forward_horizon_ns(c->target));
	// The processor samples the input from COMMON (promoted on read).
	const uint64_t srv = srv_for_dp(c, input);
	kvb_dp_d3d12_process_atlas(c->dp, list, input, srv, (uint64_t)rtv.ptr, (uint64_t)(uintptr_t)bb,
	                           layout.view_width, layout.view_height, layout.tile_columns, layout.tile_rows,
	                           kOutputFormat, w.target_width, w.target_height, w.canvas_valid ? w.canvas_x : 0,
	                           w.canvas_valid ? w.canvas_y : 0, w.canvas_valid ? w.canvas_width : 0,
	                           w.canvas_valid ? w.canvas_height : 0);
	// The application's atlas goes back to PIXEL_SHADER_RESOURCE as soon as the processor has
	// recorded its sampling.
	if (!split) {
		comp_d3d12_transition(list, atlas, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
		// The Local-2D content over the woven image, through the mask chosen
		// before the weave.
		const kvb_rect canvas = {w.canvas_x, w.canvas_y, (int32_t)w.canvas_width, (int32_t)w.canvas_height};
		d3d12_composite_zone_mask(c, true, false, bb, (uint64_t)rtv.ptr, D3D12_RESOURCE_STATE_RENDER_TARGET,
		                          D3D12_RESOURCE_STATE_RENDER_TARGET, w.target_width, w.target_height,
		                          w.canvas_valid ? &canvas : nullptr, -1, repaint);
	} else {
		// The frame's 2D content crossed on the bridge with the slot; the
		// automatic wish mask of a zone frame is made here for the
		// processor on this device.
		d3d12_split_composite(c, list, bb, w.target_width, w.target_height, slot, repaint);
		if (!repaint) {
			d3d12_scanout_zone_wish(c, list);
		}
	}
	// After the composite, the back buffer goes to COPY_DEST for the HUD blit and then back to
	// PRESENT for the swap.
	comp_d3d12_transition(list, bb, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_DEST);
	render_hud_overlay(c, list, bb, &w.eyes);
	comp_d3d12_transition(list, bb, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_PRESENT);
	// A zero-copy image was moved from RENDER_TARGET to PIXEL_SHADER_RESOURCE by the commit. It
	// goes back in this same list so the application finds it as it left it.
	if (!split && !w.repaintable) {
		// The application's image (a zero-copy frame) goes back to the
		// state it rests in, in the same submission.
		comp_d3d12_transition(list, atlas, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
		                      D3D12_RESOURCE_STATE_RENDER_TARGET);
	}
	HRESULT hr = list->Close();
	if (FAILED(hr)) {
		U_LOG_E("D3D12 weave: closing the command list failed: 0x%08x", hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	ID3D12CommandList *lists[] = {list};
	p.queue->ExecuteCommandLists(1, lists);
	// Tells the outcomp part that the present side ran a list.
	comp_d3d12_outcomp_note_execute(c->split.outcomp);
	struct comp_frame_phases *phases = on_commit ? &c->commit_phases : nullptr;
	if (phases != nullptr) {
		comp_frame_phases_mark(phases, D3D12_PHASE_WEAVE, os_monotonic_get_ns());
	}
	kvb_result ret = comp_d3d12_target_present(c->target, 1);
	if (phases != nullptr) {
		comp_frame_phases_mark(phases, D3D12_PHASE_PRESENT, os_monotonic_get_ns());
	}
	// Off the split nothing waits for the GPU here: the weave is marked on
	// the app timeline, and what next writes what it reads is held until
	// the GPU is past it. The scanout side of the split keeps waiting.
	const kvb_result wait = hands_on(c) ? signal_app(c, &c->weave_value) : comp_d3d12_gpu_wait_idle_on(c, &p.timeline);
	// For an application frame off the split, the weave ran on the same queue after the compose,
	// so its value also covers the compose. The next commit's drop check then tests that value.
	if (!split && !repaint) {
		c->compose_value = c->weave_value;
	}
	if (phases != nullptr) {
		comp_frame_phases_mark(phases, D3D12_PHASE_GPU_WAIT, os_monotonic_get_ns());
	}
	// A present failure is returned ahead of a wait failure.
	if (ret == KVB_SUCCESS) {
		ret = wait;
	}
	// Only application frames stamp last_app_present_ns and feed the repaint gate; repaints leave
	// both alone.
	if (!repaint) {
		const uint64_t now = (uint64_t)os_monotonic_get_ns();
		c->weave.last_app_present_ns = now;
		u_repaint_gate_note_app_frame(&c->gate, now);
	}
	woven_capture(c, bb, repaint);
	return ret;
}

// Takes the next app list in turn, once the GPU is past its last
// submission, and opens it.
kvb_result
reset_list(comp_d3d12_compositor *c)
{
	// Rotation: from slot s to (s+1) % COMP_D3D12_APP_LISTS. The function waits for that slot's
	// last value, and a slot never used (value 0) passes at once.
	const uint32_t next = (c->app_list_slot + 1) % COMP_D3D12_APP_LISTS;
	if (app_wait_past(c, c->app_list_values[next]) != KVB_SUCCESS) {
		return KVB_ERROR_D3D;
	}
	// The slot, allocator and list change only after the wait succeeds. On a timeout the current
	// slot stays in place.
	c->app_list_slot = next;
	c->allocator = c->app_allocators[next];
	c->list = c->app_lists[next];
	// The allocator may be reset only when the GPU is done with it, which the wait above ensures.
	HRESULT hr = c->allocator->Reset();
	if (SUCCEEDED(hr)) {
		hr = c->list->Reset(c->allocator, nullptr);
	}
	if (FAILED(hr)) {
		U_LOG_E("D3D12 compositor: resetting the command list failed: 0x%08x", hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

// The renderer's atlas copied unwoven into the back buffer.
kvb_result
fallback_copy_and_present(comp_d3d12_compositor *c)
{
	// This path needs the application's list open, and it always closes and submits it.
	ID3D12GraphicsCommandList *list = c->list;
	ID3D12Resource *atlas = comp_d3d12_renderer_atlas(c->renderer);
	const uint32_t index = comp_d3d12_target_get_current_index(c->target);
	ID3D12Resource *bb = comp_d3d12_target_get_back_buffer(c->target, index);
	// Without a back buffer or an atlas, the list is still closed and run empty, so the present
	// and the idle wait still happen.
	if (bb != nullptr && atlas != nullptr) {
		const D3D12_RESOURCE_DESC bd = bb->GetDesc();
		const D3D12_RESOURCE_DESC ad = atlas->GetDesc();
		comp_d3d12_transition(list, bb, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_DEST);
		comp_d3d12_transition(list, atlas, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
		D3D12_TEXTURE_COPY_LOCATION dst = {};
		dst.pResource = bb;
		dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		D3D12_TEXTURE_COPY_LOCATION src = {};
		src.pResource = atlas;
		src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		// The overlap of both sizes is copied from the top-left. For example, a 1280x720 back
		// buffer and a 3840x1080 atlas copy 1280x720.
		D3D12_BOX box = {0, 0, 0, (UINT)std::min<uint64_t>(bd.Width, ad.Width), std::min(bd.Height, ad.Height), 1};
		list->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
		comp_d3d12_transition(list, atlas, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
		comp_d3d12_transition(list, bb, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_PRESENT);
	}
	if (FAILED(list->Close())) {
		return KVB_ERROR_D3D;
	}
	ID3D12CommandList *lists[] = {list};
	c->queue->ExecuteCommandLists(1, lists);
	kvb_result ret = comp_d3d12_target_present(c->target, 1);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to present");
	}
	// A self-owned window is told a frame went out.
	if (c->window_owned) {
		comp_d3d11_window_signal_frame_presented(c->own_window);
	}
	// This road always waits for the GPU, so nothing from it is still in flight at the next
	// commit.
	comp_d3d12_timeline t = app_timeline(c);
	const kvb_result wait = comp_d3d12_gpu_wait_idle_on(c, &t);
	return ret != KVB_SUCCESS ? ret : wait;
}

// Whether the application's image can be woven as it is.
void
describe_image(void *, kvb_swapchain *xsc, uint32_t image_index, comp_native_zc_image *out)
{
	// A null image leaves the result zeroed, with exists false, which the zero-copy check can then
	// refuse.
	ID3D12Resource *r = comp_d3d12_swapchain_get_image(xsc, image_index);
	*out = {};
	if (r == nullptr) {
		return;
	}
	uint32_t w = 0, h = 0;
	comp_d3d12_swapchain_get_size(xsc, &w, &h);
	out->exists = true;
	out->width = w;
	out->height = h;
	out->srgb = comp_d3d12_swapchain_is_srgb(r);
}

// Serves a pending atlas capture of exactly this mode from atlas (resting
// in state), limited to the atlas content; a mailbox order is completed with
// the result and the order is cleared either way. The app list is closed on
// entry and on return.
void
dispatch_capture(comp_d3d12_compositor *c, int32_t mode, ID3D12Resource *atlas, D3D12_RESOURCE_STATES state)
{
	// Only an order for exactly this mode is served; any other mode waits for its own call site.
	u_atlas_capture_order *o = &c->capture;
	if (!o->requested || o->projection != mode) {
		return;
	}
	uint32_t vw = 0, vh = 0, columns = 0, rows = 0;
	// The layout is read from the recorded frame, so the limit is columns x views wide and rows x
	// views high. For example, 2 x 1920 by 1 x 1080 captures 3840x1080 of a larger atlas.
	const bool ok = atlas != nullptr && !c->device_lost &&
	                comp_d3d12_compositor_get_atlas_layout(c, &vw, &vh, &columns, &rows) &&
	                capture_texture_png(c, atlas, state, vw * columns, vh * rows, o->path);
	if (ok) {
		U_LOG_I("Atlas captured (mode=%u) to %s", (unsigned)mode, o->path);
	} else {
		U_LOG_W("Atlas capture failed (mode=%u path=%s)", (unsigned)mode, o->path);
	}
	// Only orders that came through the mailbox are completed there, with 1 for success and 0 for
	// failure.
	if (o->from_request && c->capture_mailbox_ok) {
		mcp_capture_mailbox_complete(&c->capture_mailbox, o->request_sequence, ok ? 1 : 0);
	}
	// The order is cleared on failure too, so a capture that cannot succeed is not retried on
	// every frame.
	o->requested = 0;
	o->from_request = 0;
}

// The keyboard-and-mouse devices' display-mode and rendering-mode keys.
// Under the compositor lock: the processor is asked directly (the entry
// point would take the lock again).
void
keyboard_switches(comp_d3d12_compositor *c, const kvb_rendering_mode *mode)
{
	// The keys are handled under the compositor lock, so the processor is asked directly; the
	// session entry points would try to take the same lock again.
	bool enable_3d = false;
	if (comp_native_keyboard_switches(c->xdev, c->xsysd, mode, c->legacy, &c->last_3d_mode_index, &enable_3d)) {
		if (c->split.reroute_active) {
			comp_vk_split_dp_request_display_mode(c->split.arm, enable_3d);
		} else {
			kvb_dp_d3d12_request_display_mode(c->dp, enable_3d);
		}
	}
}

bool
color_legacy()
{
	// Read once per process on the first call.
	static const bool on = debug_get_bool_option("HVN_COLOR_LEGACY_UNORM_ENCODED", false);
	return on;
}

// The capture of a finished frame: the renderer's atlas, or the
// application's image of a zero-copy frame, which stands for the projection
// layers too (no projection pass ran).
void
dispatch_frame_capture(comp_d3d12_compositor *c, ID3D12Resource *zero_copy)
{
	// A zero-copy frame passes the order's own mode, so it serves a projection capture as well as
	// an atlas capture from the application's image, which rests in RENDER_TARGET.
	if (zero_copy != nullptr) {
		dispatch_capture(c, c->capture.projection, zero_copy, D3D12_RESOURCE_STATE_RENDER_TARGET);
	} else {
		dispatch_capture(c, U_ATLAS_CAPTURE_ATLAS, comp_d3d12_renderer_atlas(c->renderer),
		                 D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	}
}

// The weave tap of this shared-texture weave: its index when the first
// HVN_WEAVE_TAP weaves of the process are tapped and TEMP names a folder,
// else -1.
long
weave_tap_claim(const char **out_temp)
{
	// The limit is read once and clamped at 0. Every call uses up an index, even without TEMP, so
	// with a limit of 3 only the process's first three shared-texture weaves can be tapped.
	static const long limit = std::max(0L, debug_get_num_option("HVN_WEAVE_TAP", 0));
	const long index = g_weave_taps.fetch_add(1);
	*out_temp = std::getenv("TEMP");
	return index < limit && *out_temp != nullptr ? index : -1;
}

// One tap picture of the shared texture (resting in COMMON); the app list is
// closed on entry and on return.
void
weave_tap_write(comp_d3d12_compositor *c, const char *temp, long index, const char *stage)
{
	char path[260];
	// A path that fails to format or would be truncated is skipped silently.
	const int n = std::snprintf(path, sizeof(path), "%s\\hvn_tap_f%03ld_%s.png", temp, index, stage);
	if (n <= 0 || (size_t)n >= sizeof(path)) {
		return;
	}
	if (!capture_texture_png(c, c->shared_texture, D3D12_RESOURCE_STATE_COMMON, 0, 0, path)) {
		U_LOG_W("Weave tap %s failed", path);
	}
}

// The frame woven by the display processor into the application's shared
// texture (it rests in COMMON), the Local-2D content laid over it. atlas
// rests in rest; backdrop is the frame's flattened 2D-under layers (or
// null); the app list is open on entry and closed on return.
kvb_result
shared_texture_weave(comp_d3d12_compositor *c,
                     ID3D12Resource *atlas,
                     D3D12_RESOURCE_STATES rest,
                     const comp_native_layout &layout,
                     bool canvas_valid,
                     uint32_t cw,
                     uint32_t ch,
                     ID3D12Resource *backdrop,
                     uint32_t backdrop_w,
                     uint32_t backdrop_h)
{
	// shared_weaves counts the weaves, so this line logs only before the first one.
	if (c->shared_weaves == 0) {
		U_LOG_W("D3D12 shared texture: weaving via display processor");
	}
	// The compose is run and waited on first, so the weave records into a fresh list and reads a
	// finished atlas.
	kvb_result ret = comp_d3d12_submit_and_wait(c);
	if (ret == KVB_SUCCESS) {
		ret = reset_list(c);
	}
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	ID3D12GraphicsCommandList *list = c->list;
	ID3D12Resource *tex = c->shared_texture;
	const D3D12_RESOURCE_DESC td = tex->GetDesc();
	const uint32_t tw = (uint32_t)td.Width, th = td.Height;
	// The RTV heap holds one descriptor, created for the shared texture by
	// comp_d3d12_adopt_shared_texture.
	const D3D12_CPU_DESCRIPTOR_HANDLE rtv = c->shared_rtv_heap->GetCPUDescriptorHandleForHeapStart();
	comp_d3d12_transition(list, tex, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_RENDER_TARGET);
	list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);

	// The atlas leaves its resting state for COMMON, where the crop copy and the processor read
	// it.
	comp_d3d12_transition(list, atlas, rest, D3D12_RESOURCE_STATE_COMMON);
	// Here the content size comes from the layout, columns x view width by rows x view height.
	ID3D12Resource *input = crop_atlas_for_dp(c, list, atlas, layout.tile_columns * layout.view_width,
	                                          layout.tile_rows * layout.view_height);
	const uint32_t n = c->shared_weaves++;
	// A change in canvas validity is logged on any weave after the first; otherwise only the first
	// five weaves are logged.
	const bool changed = n > 0 && canvas_valid != c->shared_canvas_valid_last;
	if (n < 5 || changed) {
		U_LOG_W("process_atlas: view=%ux%u tiles=%ux%u dp_target=%ux%u canvas=(%d,%d %ux%u)%s", layout.view_width,
		        layout.view_height, layout.tile_columns, layout.tile_rows, tw, th, 0, 0, canvas_valid ? cw : 0,
		        canvas_valid ? ch : 0, changed ? " [canvas validity CHANGED]" : "");
	}
	c->shared_canvas_valid_last = canvas_valid;
	kvb_dp_d3d12_set_background_2d(c->dp, backdrop, backdrop_w, backdrop_h);
	d3d12_phase_debug_dump(c, "process_atlas_shared_tex");
	const D3D12_VIEWPORT vp = {0.0f, 0.0f, (float)tw, (float)th, 0.0f, 1.0f};
	const D3D12_RECT scissor = {0, 0, (LONG)tw, (LONG)th};
	list->RSSetViewports(1, &vp);
	list->RSSetScissorRects(1, &scissor);
	const uint64_t srv = srv_for_dp(c, input);
	kvb_dp_d3d12_process_atlas(c->dp, list, input, srv, (uint64_t)rtv.ptr, (uint64_t)(uintptr_t)tex,
	                           layout.view_width, layout.view_height, layout.tile_columns, layout.tile_rows,
	                           kOutputFormat, tw, th, 0, 0, canvas_valid ? cw : 0, canvas_valid ? ch : 0);
	// Ticks the rear budget after each shared-texture weave.
	d3d12_rear_budget_tick(c);
	// The states are restored in the same list, so the atlas and the texture rest as they did on
	// entry.
	comp_d3d12_transition(list, atlas, D3D12_RESOURCE_STATE_COMMON, rest);
	comp_d3d12_transition(list, tex, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COMMON);
	const char *temp = nullptr;
	// A tap adds a submit and wait before the composite, so the tapped image shows the woven frame
	// alone; the list is then reopened for the composite.
	const long tap = weave_tap_claim(&temp);
	if (tap >= 0) {
		ret = comp_d3d12_submit_and_wait(c);
		if (ret != KVB_SUCCESS) {
			return ret;
		}
		weave_tap_write(c, temp, tap, "a_postweave");
		ret = reset_list(c);
		if (ret != KVB_SUCCESS) {
			return ret;
		}
	}
	// In this mode the canvas always starts at the texture's origin.
	const kvb_rect canvas = {0, 0, (int32_t)cw, (int32_t)ch};
	d3d12_composite_zone_mask(c, true, false, tex, (uint64_t)rtv.ptr, D3D12_RESOURCE_STATE_COMMON,
	                          D3D12_RESOURCE_STATE_COMMON, tw, th, canvas_valid ? &canvas : nullptr, -1, false);
	// The final submit and wait hand the texture back in COMMON, with all GPU work done, before
	// the commit returns to the application.
	ret = comp_d3d12_submit_and_wait(c);
	if (ret == KVB_SUCCESS && tap >= 0) {
		weave_tap_write(c, temp, tap, "b_postcomposite");
	}
	return ret;
}

kvb_result
layer_commit_locked(comp_d3d12_compositor *c)
{
	// Cleared first, so the repaint thread may weave again once the lock is released, even when
	// this commit fails.
	c->frame_in_progress.store(false);
	u_atlas_capture_poll(&c->capture, c->capture_mailbox_ok ? &c->capture_mailbox : nullptr);
	// After a loss, a pending capture of this mode is completed as failed and cleared instead of
	// waiting forever.
	if (c->device_lost) {
		dispatch_capture(c, c->capture.projection, nullptr, D3D12_RESOURCE_STATE_COMMON);
		return KVB_ERROR_D3D;
	}
	// The last frame's compose still on the GPU: this frame is dropped
	// rather than waited for (its images are not read).
	if (hands_on(c) && !app_past(c, c->compose_value)) {
		const uint64_t n = c->frames_dropped.fetch_add(1) + 1;
		// A drop is logged for the first one and then for every 256th.
		if (n == 1 || n % 256 == 0) {
			U_LOG_I("D3D12 compositor: the GPU was still on the last frame, a frame dropped (%llu so far)",
			        (unsigned long long)n);
		}
		return KVB_SUCCESS;
	}
	// The keys may switch the head's mode: the frame takes the mode after them.
	keyboard_switches(c, comp_native_active_mode(c->xdev));
	const kvb_rendering_mode *mode = comp_native_active_mode(c->xdev);

	// Eyes.
	kvb_eye_positions from_dp = {};
	// Under the reroute the arm's processor tracks the eyes.
	const bool have = c->dp != nullptr ? kvb_dp_d3d12_get_predicted_eye_positions(c->dp, &from_dp)
	                                   : c->split.reroute_active &&
	                                         comp_vk_split_dp_get_eye_positions(c->split.arm, &from_dp);
	kvb_eye_positions eyes = {};
	comp_native_eyes_resolve(have ? &from_dp : nullptr, mode, &eyes);
	// A mode with tile_columns 0 leaves the renderer's tile layout as it was.
	if (mode != nullptr) {
		c->is_3d = mode->hardware_display_3d;
		if (mode->tile_columns != 0) {
			comp_d3d12_renderer_set_tile_layout(c->renderer, mode->tile_columns, mode->tile_rows);
		}
	}
	const uint32_t n = g_commit_logs.fetch_add(1);
	if (n < 5 || n % 300 == 0) {
		U_LOG_I("D3D12 layer_commit: layers=%u, 3d=%d, dp=%p, target=%p", c->layers.layer_count, c->is_3d ? 1 : 0,
		        (void *)c->dp, (void *)c->target);
	}

	// Canvas: the client area, only for frames that need it.
	bool has_local2d = false, has_zone3d = false;
	comp_native_layer_kinds(&c->layers, &has_local2d, &has_zone3d);
	uint32_t cw = 0, ch = 0;
	// The canvas is the client area of window_of, and it is only queried when a Local-2D or zone
	// layer is present.
	const bool canvas_valid = (has_local2d || has_zone3d) && client_size(window_of(c), &cw, &ch);

	// Target size.
	uint32_t tw = c->output_width, th = c->output_height;
	if (c->target != nullptr) {
		comp_d3d12_target_get_size(c->target, &tw, &th);
	} else if (c->split.reroute_active) {
		uint32_t w = 0, h = 0;
		if (client_size(window_of(c), &w, &h)) {
			tw = w;
			th = h;
		}
	} else if (canvas_valid) {
		tw = cw;
		th = ch;
	}

	// Per-view size.
	if (!c->legacy && mode != nullptr) {
		uint32_t vw = 0, vh = 0;
		if (comp_native_view_size_from_mode(mode, canvas_valid, cw, ch, !c->window_owned && tw != 0, tw, th, &vw,
		                                    &vh)) {
			uint32_t cur_w = 0, cur_h = 0;
			comp_d3d12_renderer_get_view_size(c->renderer, &cur_w, &cur_h);
			if (vw != cur_w || vh != cur_h) {
				// A failed resize ends the commit before any list is opened.
				kvb_result r = comp_d3d12_renderer_resize(c->renderer, vw, vh);
				if (r != KVB_SUCCESS) {
					return r;
				}
			}
		}
	}
	comp_native_layout layout = {};
	comp_d3d12_renderer_get_layout(c->renderer, &c->layers, &layout);
	// The layout is stored for comp_d3d12_compositor_get_atlas_layout, so captures are limited to
	// this frame's content.
	c->frame_layout = layout;
	c->frame_layout_valid = true;

	// Zero copy.
	ID3D12Resource *zero_copy = nullptr;
	const bool split_or_reroute = c->split.active || c->split.reroute_active;
	const comp_native_zc_verdict zc = comp_native_zero_copy_check(&c->layers, mode, split_or_reroute, color_legacy(),
	                                                              COMP_NATIVE_ROWS_TOP_DOWN, describe_image, nullptr);
	if (zc == COMP_NATIVE_ZC_OK) {
		const comp_layer &l = c->layers.layers[0];
		// On OK the verdict covers the first layer's first view, so its image stands in for the
		// atlas.
		zero_copy = comp_d3d12_swapchain_get_image(l.sc_array[0], l.data.proj.v[0].sub.image_index);
	} else if (zc == COMP_NATIVE_ZC_COLOR_NEEDS_ENCODE && !g_zc_refusal_logged.exchange(true)) {
		// This refusal is logged once per process; the frame is composed instead.
		U_LOG_W("[ZC] refused: reason=color_needs_encode \xe2\x80\x94 a UNORM swapchain is scene-linear and owes the "
		        "sRGB encode, which only the compose path can apply (#1589)");
	}

	// Zones: the rear budget's rectangles and the mask this frame publishes.
	d3d12_rear_budget_set_zones(c);
	d3d12_build_zone_wish_from_layers(c, has_zone3d, has_local2d, canvas_valid ? cw : 0, canvas_valid ? ch : 0);
	// Under the own split the authored mask crosses the bridge too; a
	// refusal moves the session back to the application's device.
	d3d12_split_bind_authored_mask(c, has_zone3d);
	d3d12_reroute_bind_authored_mask(c, has_zone3d);
	// A processor without local zones shows zone frames wholly in 3D.
	d3d12_zones_force_3d_fallback(c, has_zone3d);

	// Local-2D: the backdrop under the projection, and the content over it
	// with its mask, ready for the composite after the weave.
	uint32_t backdrop_w = 0, backdrop_h = 0;
	// The flattened backdrop is sized for the target and goes to the weave (or to the bridge under
	// the split) as the processor's 2D background.
	ID3D12Resource *backdrop = d3d12_flatten_backdrop_2d(c, tw, th, &backdrop_w, &backdrop_h);
	const kvb_rect canvas_rect = {0, 0, (int32_t)cw, (int32_t)ch};
	d3d12_split_stage_backdrop(c, backdrop, backdrop_w, backdrop_h);
	// This call only prepares the Local-2D content and its mask. The drawing happens after the
	// weave, in dp_weave_and_present or shared_texture_weave.
	const bool local2d_prepared = d3d12_composite_zone_mask(c, false, true, nullptr, 0, 0, 0, tw, th,
	                                                        canvas_valid ? &canvas_rect : nullptr, -1, false);

	// Under the reroute the frame renders straight into the deposit's slot.
	if (c->split.reroute_active && zero_copy == nullptr) {
		// A zero-copy frame renders nothing, so only composed frames are bound to the deposit.
		d3d12_reroute_bind_atlas(c, layout.tile_columns, layout.tile_rows, layout.view_width, layout.view_height);
	}

	// Under the own split the bridge may still be copying the previous
	// atlas, which it reads in COMMON.
	if (c->split.active && c->split.bridge != nullptr && zero_copy == nullptr) {
		// This must come before the renderer writes the atlas again, because the bridge reads it
		// in COMMON.
		comp_xbridge_wait_atlas_copy_done(c->split.bridge);
	}
	comp_frame_phases_mark(&c->commit_phases, D3D12_PHASE_PREPARE, os_monotonic_get_ns());
	// The reset waits for the next list slot, and a timeout marks the device lost.
	kvb_result ret = reset_list(c);
	comp_frame_phases_mark(&c->commit_phases, D3D12_PHASE_LIST, os_monotonic_get_ns());
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	{
		uint32_t vw = 0, vh = 0;
		comp_d3d12_renderer_get_view_size(c->renderer, &vw, &vh);
		comp_native_view_size_report(&c->layers, vw, vh, c->legacy, &g_view_size_events);
	}
	// The last split frame left the atlas in COMMON for the bridge; the passes expect
	// PIXEL_SHADER_RESOURCE, so it is moved back before drawing.
	if (c->split.atlas_in_common) {
		c->split.atlas_in_common = false;
		comp_d3d12_transition(c->list, comp_d3d12_renderer_atlas(c->renderer), D3D12_RESOURCE_STATE_COMMON,
		                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	}
	if (zero_copy == nullptr) {
		kvb_dp_window_metrics metrics = {};
		const bool have_metrics =
		    comp_d3d12_direct.get_panel_info(&c->base, &metrics);
		ret = comp_d3d12_renderer_draw_projection_pass(c->renderer, c->list, &c->layers, &eyes, tw, th,
		                                               have_metrics ? &metrics : nullptr, &layout);
		// A failed pass closes the list without submitting it, so the next reset_list still finds
		// it closed.
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to render projection pass");
			c->list->Close();
			return ret;
		}
		// A capture of the projection layers alone, before the window-space
		// layers land in the atlas.
		if (c->capture.requested && c->capture.projection == U_ATLAS_CAPTURE_PROJECTION) {
			// The projection capture runs mid-frame: the projection work is submitted and waited
			// on, the capture is read, and a new list takes over for the window-space pass.
			ret = comp_d3d12_submit_and_wait(c);
			if (ret != KVB_SUCCESS) {
				return ret;
			}
			dispatch_capture(c, U_ATLAS_CAPTURE_PROJECTION, comp_d3d12_renderer_atlas(c->renderer),
			                 D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
			ret = reset_list(c);
			if (ret != KVB_SUCCESS) {
				return ret;
			}
		}
		ret = comp_d3d12_renderer_draw_window_space_pass(c->renderer, c->list, &c->layers, tw, th, &layout);
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to render window-space pass");
			c->list->Close();
			return ret;
		}
	}

	if (c->split.reroute_active) {
		d3d12_reroute_frame f = {};
		f.target_width = tw;
		f.target_height = th;
		f.columns = layout.tile_columns;
		f.rows = layout.tile_rows;
		f.view_width = layout.view_width;
		f.view_height = layout.view_height;
		f.canvas_valid = canvas_valid;
		f.canvas_width = cw;
		f.canvas_height = ch;
		f.has_zone3d = has_zone3d;
		f.backdrop = backdrop;
		f.backdrop_width = backdrop_w;
		f.backdrop_height = backdrop_h;
		f.local2d_prepared = local2d_prepared;
		c->weave.eyes = eyes;
		// The reroute returns here; the atlas is read for a capture from COMMON after the output.
		ret = d3d12_reroute_output(c, &f);
		dispatch_capture(c, U_ATLAS_CAPTURE_ATLAS, comp_d3d12_renderer_atlas(c->renderer),
		                 D3D12_RESOURCE_STATE_COMMON);
		return ret;
	}

	const comp_d3d12_output_road road = comp_d3d12_choose_output_road(
	    c->shared_texture_mode && c->shared_texture != nullptr, c->dp != nullptr, present_of(c).srv_heap != nullptr,
	    c->target != nullptr);
	// The missing heap is logged once per compositor, because every frame would otherwise repeat
	// it.
	if (c->dp != nullptr && present_of(c).srv_heap == nullptr && !c->no_dp_heap_logged) {
		c->no_dp_heap_logged = true;
		U_LOG_W("D3D12 compositor: no DP SRV heap \xe2\x80\x94 frames are presented unwoven");
	}
	// road_logged is indexed by road, so each road is announced once when it is first taken.
	if (!c->road_logged[road]) {
		c->road_logged[road] = true;
		if (road == COMP_D3D12_ROAD_WEAVE) {
			U_LOG_W("D3D12 weaving via display processor (swapchain RT)");
		} else if (road == COMP_D3D12_ROAD_FALLBACK_COPY) {
			U_LOG_W("Display processing not available, using fallback copy (3d=%d)", c->is_3d ? 1 : 0);
		}
	}

	switch (road) {
	case COMP_D3D12_ROAD_WEAVE: {
		comp_d3d12_weave_inputs &w = c->weave;
		w.target_width = tw;
		w.target_height = th;
		w.layout = layout;
		w.canvas_valid = canvas_valid;
		w.canvas_x = 0;
		w.canvas_y = 0;
		w.canvas_width = cw;
		w.canvas_height = ch;
		w.eyes = eyes;
		// A zero-copy frame weaves the application's image, and a composed frame weaves the
		// renderer's atlas.
		w.atlas = zero_copy != nullptr ? zero_copy : comp_d3d12_renderer_atlas(c->renderer);
		w.content_width = layout.tile_columns * layout.view_width;
		w.content_height = layout.tile_rows * layout.view_height;
		// Only the renderer's atlas survives this commit, so only a composed frame may be
		// repainted.
		w.repaintable = zero_copy == nullptr;
		w.backdrop = backdrop;
		w.backdrop_width = backdrop_w;
		w.backdrop_height = backdrop_h;
		if (c->split.active) {
			// The atlas crosses to the scanout device: it is finished and
			// left in COMMON for the bridge's copy queue, then the scanout
			// side weaves the slot it lands in.
			comp_d3d12_transition(c->list, w.atlas, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
			                      D3D12_RESOURCE_STATE_COMMON);
			c->split.atlas_in_common = true;
			// The submit and wait make the atlas complete before the bridge's copy queue reads it.
			ret = comp_d3d12_submit_and_wait(c);
			if (ret != KVB_SUCCESS) {
				return ret;
			}
			d3d12_split_submit_atlas(c, w.atlas, layout.tile_columns, layout.tile_rows, layout.view_width,
			                         layout.view_height);
			ret = reset_present_list(c);
			if (ret == KVB_SUCCESS) {
				ret = dp_weave_and_present(c, false, true);
			}
			// Under the split the rear budget ticks whether or not the weave succeeded.
			d3d12_rear_budget_tick(c);
			d3d12_split_render_diag(c);
			if (ret != KVB_SUCCESS) {
				U_LOG_E("D3D12 weave and present failed: %d", (int)ret);
			}
			dispatch_capture(c, U_ATLAS_CAPTURE_ATLAS, w.atlas, D3D12_RESOURCE_STATE_COMMON);
			return ret;
		}
		// The weave goes only when the last weave is behind the GPU and the
		// presentation queue has room; else the frame's weave and present
		// are dropped (the atlas keeps it for the repaint, the newest frame
		// winning) and nothing waits.
		if (hands_on(c) &&
		    (!app_past(c, c->weave_value) || !comp_d3d12_target_take_present_token(c->target))) {
			const uint64_t n = c->presents_dropped.fetch_add(1) + 1;
			if (n == 1 || n % 256 == 0) {
				U_LOG_I("D3D12 compositor: the presentation queue was full, a frame's present dropped (%llu so far)",
				        (unsigned long long)n);
			}
			comp_frame_phases_mark(&c->commit_phases, D3D12_PHASE_COMPOSE, os_monotonic_get_ns());
			// A composed frame goes out from the repaint thread once there is
			// room; a zero-copy frame is not read after this commit.
			c->present_pending.store(zero_copy == nullptr);
			// The compose still runs and records compose_value, which the next commit's drop check
			// tests.
			ret = submit_app(c, &c->compose_value);
			comp_frame_phases_mark(&c->commit_phases, D3D12_PHASE_WEAVE, os_monotonic_get_ns());
			dispatch_frame_capture(c, zero_copy);
			return ret;
		}
		if (zero_copy != nullptr) {
			// The application's image rests in RENDER_TARGET; the weave
			// expects a shader resource (and puts it back).
			comp_d3d12_transition(c->list, zero_copy, D3D12_RESOURCE_STATE_RENDER_TARGET,
			                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
		}
		// Cleared before the weave, so the repaint thread cannot present an older pending frame
		// after this one.
		c->present_pending.store(false);
		ret = dp_weave_and_present(c, false, true);
		d3d12_rear_budget_tick(c);
		if (ret != KVB_SUCCESS) {
			U_LOG_E("D3D12 weave and present failed: %d", (int)ret);
		}
		dispatch_frame_capture(c, zero_copy);
		return ret;
	}
	case COMP_D3D12_ROAD_FALLBACK_COPY:
		ret = fallback_copy_and_present(c);
		dispatch_frame_capture(c, zero_copy);
		return ret;
	case COMP_D3D12_ROAD_SHARED_TEXTURE: {
		ID3D12Resource *atlas = zero_copy != nullptr ? zero_copy : comp_d3d12_renderer_atlas(c->renderer);
		const D3D12_RESOURCE_STATES rest = zero_copy != nullptr ? D3D12_RESOURCE_STATE_RENDER_TARGET
		                                                        : D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
		// The weave needs the processor, the texture's RTV heap and the processor's shader heap.
		// Without all three the atlas is copied unwoven.
		if (c->dp != nullptr && c->shared_rtv_heap != nullptr && c->dp_srv_heap != nullptr) {
			return shared_texture_weave(c, atlas, rest, layout, canvas_valid, cw, ch, backdrop, backdrop_w,
			                            backdrop_h);
		}
		// Without a display processor the atlas is copied into the texture.
		comp_d3d12_transition(c->list, atlas, rest, D3D12_RESOURCE_STATE_COPY_SOURCE);
		comp_d3d12_transition(c->list, c->shared_texture, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_DEST);
		D3D12_TEXTURE_COPY_LOCATION dst = {};
		dst.pResource = c->shared_texture;
		dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		D3D12_TEXTURE_COPY_LOCATION src = {};
		src.pResource = atlas;
		src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		const D3D12_RESOURCE_DESC sd = c->shared_texture->GetDesc();
		const D3D12_RESOURCE_DESC ad = atlas->GetDesc();
		// Example: a 1920x1080 texture and a 3840x1080 atlas copy the left 1920x1080.
		D3D12_BOX box = {0, 0, 0, (UINT)std::min<uint64_t>(sd.Width, ad.Width), std::min(sd.Height, ad.Height), 1};
		c->list->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
		comp_d3d12_transition(c->list, c->shared_texture, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COMMON);
		comp_d3d12_transition(c->list, atlas, D3D12_RESOURCE_STATE_COPY_SOURCE, rest);
		return comp_d3d12_submit_and_wait(c);
	}
	default:
		ret = comp_d3d12_submit_and_wait(c);
		dispatch_frame_capture(c, zero_copy);
		return ret;
	}
}

kvb_result
layer_commit(kvb_compositor *xc, kvb_native_handle)
{
	comp_d3d12_compositor *c = from_xc(xc);
	// The phases begin before the lock, so time spent waiting for the lock shows up in the "lock"
	// phase.
	comp_frame_phases_begin(&c->commit_phases, os_monotonic_get_ns());
	lock_guard lock(&c->mutex);
	comp_frame_phases_mark(&c->commit_phases, D3D12_PHASE_LOCK, os_monotonic_get_ns());
	try {
		const kvb_result ret = layer_commit_locked(c);
		// After a device loss the zone mask is not published.
		if (!c->device_lost) {
			d3d12_publish_zone_mask(c);
		}
		comp_frame_phases_mark(&c->commit_phases, D3D12_PHASE_AFTER, os_monotonic_get_ns());
		comp_frame_phases_end_and_log(&c->commit_phases, os_monotonic_get_ns());
		return ret;
	} catch (...) {
		U_LOG_E("D3D12 layer_commit: unexpected exception");
		return KVB_ERROR_D3D;
	}
}

kvb_result
layer_commit_with_semaphore(kvb_compositor *xc, struct kvb_compositor_semaphore *, uint64_t)
{
	// The semaphore and its value are ignored; the commit runs as a plain layer_commit.
	return layer_commit(xc, nullptr);
}

/*
 *
 * Repaint thread.
 *
 */

// On the repaint thread: the application frame the commit left pending,
// woven and presented once the last weave is behind the GPU and the queue
// has room (else left for the next tick).
void
present_pending_frame(comp_d3d12_compositor *c)
{
	lock_guard lock(&c->mutex);
	// Each condition the commit's hand-off assumed is checked again under the lock, because the
	// state may have changed since (a new commit, stop, loss, or a split or reroute).
	if (!c->present_pending.load() || c->repaint_stop.load() || c->dp == nullptr || c->target == nullptr ||
	    c->weave.atlas == nullptr || !c->weave.repaintable || c->device_lost || c->split.active ||
	    c->split.reroute_active || present_of(c).srv_heap == nullptr) {
		return;
	}
	// Not ready yet leaves the frame pending for the next tick, without waiting.
	if (!app_past(c, c->weave_value) || !comp_d3d12_target_take_present_token(c->target)) {
		return;
	}
	c->present_pending.store(false);
	// present_pending was cleared before the reset, so a failed reset drops the pending frame
	// rather than retrying it.
	if (reset_list(c) == KVB_SUCCESS) {
		dp_weave_and_present(c, false, false);
	}
}

void
repaint_tick(comp_d3d12_compositor *c, uint64_t period)
{
	// A pending application frame takes the whole tick, and such ticks are not counted.
	if (c->present_pending.load()) {
		present_pending_frame(c);
		return;
	}
	// A non-zero next_release_ns means the partition is engaged. The target's pacing is then
	// skipped and the gate gets the release time.
	const uint64_t *partition = &c->partition.next_release_ns;
	const bool engaged = c->partition.next_release_ns != 0;
	c->ticks.fetch_add(1);
	// The armed checks, in this first pass, are made without the lock, as a cheap early exit.
	if (!c->weave.repaintable || c->frame_in_progress.load()) {
		c->bail_armed.fetch_add(1);
		return;
	}
	// The gate is checked once without the lock and again under it. A failure the second time
	// counts as a race.
	if (!c->repaint_forced && !u_repaint_gate_open(&c->gate, (uint64_t)os_monotonic_get_ns(), period, partition)) {
		c->bail_gate.fetch_add(1);
		return;
	}
	if (u_fill_shed_enabled(&c->fill_shed) && u_fill_shed_skip(&c->fill_shed, (uint64_t)os_monotonic_get_ns())) {
		c->bail_gate.fetch_add(1);
		return;
	}
	if (!engaged) {
		// Outside the compositor lock (the pace sleeps and waits on the
		// present count), under the target lock that keeps the target alive.
		lock_guard target_lock(&c->target_lock);
		// The pace sleeps and waits on the present count, so it runs outside the compositor lock.
		// The target lock keeps comp_d3d12_set_target from destroying the target under it.
		comp_d3d12_target_repaint_pace(c->target);
	}
	if (c->split.reroute_active) {
		d3d12_reroute_repaint(c, period, engaged);
		return;
	}
	lock_guard lock(&c->mutex);
	if (c->repaint_stop.load() || !c->weave.repaintable || c->frame_in_progress.load() || c->dp == nullptr ||
	    c->target == nullptr || c->weave.atlas == nullptr || present_of(c).srv_heap == nullptr || c->device_lost) {
		c->bail_armed.fetch_add(1);
		return;
	}
	// Between the two checks the pace may have slept, or a commit may have opened the gate.
	if (!c->repaint_forced && !u_repaint_gate_open(&c->gate, (uint64_t)os_monotonic_get_ns(), period, partition)) {
		c->bail_race.fetch_add(1);
		return;
	}
	// Off the split the repaint shares the app timeline, so it never queues behind an unfinished
	// weave.
	if (!c->split.active && !app_past(c, c->weave_value)) {
		// The last weave is still on the GPU: no repaint behind it.
		c->bail_gate.fetch_add(1);
		return;
	}
	if (reset_present_list(c) != KVB_SUCCESS) {
		return;
	}
	const uint64_t start = (uint64_t)os_monotonic_get_ns();
	dp_weave_and_present(c, true, false);
	// The count is after this repaint; it drives the summary log every 240 repaints.
	const uint64_t repaints = c->repaints.fetch_add(1) + 1;
	const uint64_t end = (uint64_t)os_monotonic_get_ns();
	// The fire's start and end let the gate and the fill shed account for what the repaint cost.
	u_repaint_gate_note_fire(&c->gate, start, end);
	if (u_fill_shed_enabled(&c->fill_shed)) {
		u_fill_shed_note_fire(&c->fill_shed, start, end, period);
	}
	if (!g_first_repaint_logged.exchange(true)) {
		U_LOG_W("#868: repainting last atlas at %.1f Hz while the app is between frames (set HVN_WEAVE_REPAINT=0 to "
		        "disable)",
		        1e9 / (double)period);
	}
	if (repaints % 240 == 0) {
		U_LOG_W("#868: repaints=%llu ticks=%llu bail{armed=%llu gate=%llu race=%llu}", (unsigned long long)repaints,
		        (unsigned long long)c->ticks.load(), (unsigned long long)c->bail_armed.load(),
		        (unsigned long long)c->bail_gate.load(), (unsigned long long)c->bail_race.load());
	}
}

DWORD WINAPI
repaint_thread(LPVOID param)
{
	auto *c = static_cast<comp_d3d12_compositor *>(param);
	try {
		// Joins the MMCSS group named "d3d12" for this thread.
		u_fill_thread_join_mmcss("d3d12");
		while (!c->repaint_stop.load()) {
			const uint64_t period = comp_native_repaint_period_ns(c->refresh_rate_hz);
			// The sleep depends on the period and on whether the partition is engaged.
			Sleep(comp_native_repaint_sleep_ms(period, c->partition.next_release_ns != 0));
			// Checked again after the sleep, so a destroy that began during the sleep is not
			// followed by one more tick.
			if (c->repaint_stop.load()) {
				break;
			}
			repaint_tick(c, period);
		}
	} catch (...) {
		U_LOG_E("D3D12 repaint thread: unexpected exception");
	}
	return 0;
}

/*
 *
 * Destroy and create.
 *
 */

// Everything the compositor holds on the devices, once the GPU is past all
// of it; what a retirement left behind goes first, where its timelines are
// past the values it waits for (else it stays, said in one line).
void
release_device_objects(comp_d3d12_compositor *c)
{
	// Each earlier set is released only when both of its fences, where present, are past their
	// values.
	size_t kept = 0;
	for (comp_d3d12_left_behind &l : c->left_behind) {
		bool past = true;
		for (uint32_t i = 0; i < 2; i++) {
			// A null fence counts as past, so a set with one timeline needs only that one.
			past = past && (l.fences[i] == nullptr || l.fences[i]->GetCompletedValue() >= l.values[i]);
		}
		if (past) {
			l.release();
		} else {
			kept++;
		}
	}
	if (kept > 0) {
		U_LOG_E("D3D12 compositor destroy: the GPU is not past %zu set(s) of objects left behind earlier "
		        "\xe2\x80\x94 they stay unreleased",
		        kept);
	}
	c->left_behind.clear();
	// A published zone mask is cleared from the processor before the processor is destroyed just
	// below.
	if (c->zones.published) {
		kvb_dp_d3d12_clear_local_zone_mask(c->dp);
		c->zones.published = false;
	}
	d3d12_release_zone_resources(c);
	// What lives on the scanout device under the own split goes before its
	// queue and device.
	com_release(c->crop);
	kvb_dp_d3d12_destroy(&c->dp);
	comp_d3d12_set_target(c, nullptr);
	com_release(c->hud_texture);
	com_release(c->hud_upload);
	d3d12_release_reroute(c);
	d3d12_release_scanout_objects(c);
	com_release(c->dp_srv_heap);
	com_release(c->shared_rtv_heap);
	com_release(c->shared_texture);
	comp_d3d12_renderer_destroy(&c->renderer);
	com_release(c->dxgi_factory);
	if (c->fence_event != nullptr) {
		CloseHandle(c->fence_event);
	}
	com_release(c->fence);
	// All list and allocator pairs are released; list and allocator are then nulled, because they
	// only pointed at one of the pairs.
	for (uint32_t i = 0; i < COMP_D3D12_APP_LISTS; i++) {
		com_release(c->app_lists[i]);
		com_release(c->app_allocators[i]);
	}
	c->list = nullptr;
	c->allocator = nullptr;
	// The queue and device references taken at creation are released last.
	com_release(c->queue);
	com_release(c->device);
}

// The one line that names what a destroy whose GPU wait ran out leaves
// behind: nothing of it is released, the fences' events included (the GPU
// may still signal them).
void
log_left_behind(comp_d3d12_compositor *c)
{
	// Each entry pairs a test of what is still held with the name logged for it.
	const struct
	{
		bool held;
		const char *name;
	} held[] = {
	    {c->dp != nullptr, "display processor"},
	    {c->target != nullptr, "target"},
	    {c->crop != nullptr, "crop"},
	    {c->hud_texture != nullptr || c->hud_upload != nullptr, "HUD"},
	    {c->zones.implicit.texture != nullptr || c->zones.feather.texture != nullptr ||
	         c->zones.scanout.texture != nullptr || c->zones.scanout_feather.texture != nullptr ||
	         c->local2d.local2d.texture != nullptr || c->local2d.backdrop.texture != nullptr ||
	         c->local2d.woven.texture != nullptr,
	     "zone resources"},
	    {c->split.out_device != nullptr || c->split.bridge != nullptr, "scanout side"},
	    {c->split.deposit != nullptr || c->split.arm != nullptr, "reroute"},
	    {c->renderer != nullptr, "renderer"},
	    {c->app_lists[0] != nullptr, "command lists and allocators"},
	    {c->fence != nullptr, "fence"},
	    {c->queue != nullptr, "queue"},
	    {c->device != nullptr, "device"},
	};
	// The names are joined with ", ", and "nothing" is printed when none are held.
	std::string names;
	for (const auto &h : held) {
		if (h.held) {
			names += names.empty() ? "" : ", ";
			names += h.name;
		}
	}
	U_LOG_E("D3D12 compositor destroy: the GPU did not finish within %u ms \xe2\x80\x94 leaving behind, not "
	        "releasing: %s; and %zu set(s) left behind earlier",
	        c->gpu_wait_ms, names.empty() ? "nothing" : names.c_str(), c->left_behind.size());
}

void
destroy_compositor(comp_d3d12_compositor *c)
{
	U_LOG_I("Destroying D3D12 compositor");
	// Setting the stop flag first lets the thread leave at its next check, both before and after
	// its sleep.
	c->repaint_stop.store(true);
	if (c->repaint_thread != nullptr) {
		// The thread holds the lock for one weave at most, whose GPU wait is
		// itself bounded.
		if (WaitForSingleObject(c->repaint_thread, 2 * COMP_D3D12_GPU_WAIT_MS + 1000) != WAIT_OBJECT_0) {
			U_LOG_E("D3D12 compositor: the repaint thread did not stop in time");
		}
		// The handle is closed even when the thread did not stop in time.
		CloseHandle(c->repaint_thread);
		c->repaint_thread = nullptr;
		if (c->ticks.load() > 0) {
			U_LOG_W("#868: repaints=%llu ticks=%llu bail{armed=%llu gate=%llu race=%llu}",
			        (unsigned long long)c->repaints.load(), (unsigned long long)c->ticks.load(),
			        (unsigned long long)c->bail_armed.load(), (unsigned long long)c->bail_gate.load(),
			        (unsigned long long)c->bail_race.load());
		}
	}
	// The capture handler is unregistered before the compositor goes away.
	u_atlas_capture_set_handler(nullptr, c);
	if (c->capture_mailbox_ok) {
		if (mcp_capture_get_active() == &c->capture_mailbox) {
			mcp_capture_detach();
		}
		mcp_capture_mailbox_fini(&c->capture_mailbox);
		c->capture_mailbox_ok = false;
	}
	// Bounded even when an earlier wait ran out: the GPU may have caught up
	// since. After a wait that runs out nothing on the devices is released
	// (the GPU may still read or write it): all of it is left behind.
	bool idle = true;
	// Both timelines are always waited on, since the second wait is evaluated before idle. A
	// failure on either leaves everything unreleased.
	if (c->fence != nullptr && c->queue != nullptr) {
		comp_d3d12_timeline t = app_timeline(c);
		idle = comp_d3d12_gpu_wait_idle_on(c, &t) == KVB_SUCCESS;
	}
	if (c->split.out_fence != nullptr && c->split.out_queue != nullptr) {
		d3d12_split_state &sp = c->split;
		comp_d3d12_timeline out = {"out", sp.out_device, sp.out_queue, sp.out_fence, &sp.out_fence_value,
		                           sp.out_event};
		idle = comp_d3d12_gpu_wait_idle_on(c, &out) == KVB_SUCCESS && idle;
	}
	if (!idle) {
		log_left_behind(c);
	} else {
		release_device_objects(c);
	}
	u_hud_destroy(&c->hud);
	if (c->own_window != nullptr) {
		comp_d3d11_window_destroy(&c->own_window);
	}
	comp_rear_budget_fini(&c->rear_budget);
	os_mutex_destroy(&c->target_lock);
	os_mutex_destroy(&c->mutex);
	// Matches creation: calloc and placement new there, the explicit destructor and free here.
	c->~comp_d3d12_compositor();
	std::free(c);
}

void
compositor_destroy(kvb_compositor *xc)
{
	try {
		// Destroy is not allowed to throw across the C entry point.
		destroy_compositor(from_xc(xc));
	} catch (...) {
		U_LOG_E("D3D12 compositor destroy: unexpected exception");
	}
}

void
fill_info_and_ops(comp_d3d12_compositor *c)
{
	kvb_compositor *xc = &c->base.base;
	// The count is taken from the array, so adding a format here also raises format_count.
	const uint32_t n = sizeof(kFormats) / sizeof(kFormats[0]);
	xc->info.format_count = n;
	for (uint32_t i = 0; i < n; i++) {
		xc->info.formats[i] = kFormats[i];
	}
	xc->info.initial_visible = true;
	xc->info.initial_focused = true;
	xc->get_swapchain_create_properties = comp_d3d12_get_swapchain_create_properties;
	xc->create_swapchain = comp_d3d12_swapchain_create;
	xc->import_swapchain = comp_native_import_swapchain_unsupported;
	xc->import_fence = comp_native_import_fence_unsupported;
	xc->create_semaphore = comp_native_create_semaphore_unsupported;
	xc->begin_session = begin_session;
	xc->end_session = end_session;
	xc->predict_frame = predict_frame;
	xc->mark_frame = mark_frame_noop;
	xc->wait_frame = wait_frame;
	xc->begin_frame = begin_frame;
	xc->discard_frame = discard_frame;
	xc->layer_begin = layer_begin;
	xc->layer_projection = layer_projection;
	// Zone-3D layers go through the projection accumulation, and quad, cube, cylinder, equirect,
	// window-space and Local-2D layers all go through the single-layer path.
	xc->layer_zone_3d = layer_projection;
	xc->layer_projection_depth = layer_projection_depth;
	xc->layer_quad = layer_single;
	xc->layer_cube = layer_single;
	xc->layer_cylinder = layer_single;
	xc->layer_equirect1 = layer_single;
	xc->layer_equirect2 = layer_single;
	xc->layer_window_space = layer_single;
	xc->layer_local_2d = layer_single;
	// Passthrough layers are accepted and dropped.
	xc->layer_passthrough = passthrough_noop;
	xc->layer_commit = layer_commit;
	xc->layer_commit_with_semaphore = layer_commit_with_semaphore;
	xc->destroy = compositor_destroy;
}

kvb_result
fail(comp_d3d12_compositor *c, kvb_result ret)
{
	// The compositor memory is zeroed by calloc, so destroy can run on a compositor that failed at
	// any step and releases only what exists.
	destroy_compositor(c);
	return ret;
}

kvb_result
create_compositor(kvb_device *xdev,
                  void *window_handle,
                  void *shared_texture_handle,
                  ID3D12Device *device,
                  ID3D12CommandQueue *queue,
                  kvb_dp_factory dp_factory_d3d12,
                  kvb_dp_factory dp_factory_d3d11,
                  bool transparent,
                  int32_t panel_x,
                  int32_t panel_y,
                  kvb_compositor_native **out_xcn)
{
	U_LOG_I("Creating D3D12 native compositor");
	// calloc zeroes the memory before placement new, so fields the constructor leaves alone start
	// at zero or null.
	auto *c = static_cast<comp_d3d12_compositor *>(std::calloc(1, sizeof(comp_d3d12_compositor)));
	if (c == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	new (c) comp_d3d12_compositor();
	c->xdev = xdev;
	c->transparent = transparent;
	c->panel_x = panel_x;
	c->panel_y = panel_y;
	c->dp_factory_d3d12 = dp_factory_d3d12;
	c->dp_factory_d3d11 = dp_factory_d3d11;
	comp_rear_budget_init(&c->rear_budget, "d3d12", (uint64_t)os_monotonic_get_ns());
	os_mutex_init(&c->mutex);
	comp_frame_phases_init(&c->commit_phases, "d3d12 commit", k_commit_phase_names, D3D12_PHASE_COUNT);
	os_mutex_init(&c->target_lock);
	// A new compositor starts in 3D, with mode index 1 as the last 3D mode for the keys.
	c->is_3d = true;
	c->last_3d_mode_index = 1;
	c->hud_frame_ms = 16.67;

	const kvb_hmd_parts *hmd = xdev != nullptr ? xdev->hmd : nullptr;
	const uint32_t panel_w = hmd != nullptr ? hmd->screens[0].width_pixels : 0;
	const uint32_t panel_h = hmd != nullptr ? hmd->screens[0].height_pixels : 0;
	// The output size comes from the head's first screen; without a head, comp_native_output_size
	// gets 0x0.
	comp_native_output_size(panel_w, panel_h, &c->output_width, &c->output_height);
	c->frame_interval_ns = hmd != nullptr && hmd->screens[0].nominal_frame_interval_ns != 0
	                           ? hmd->screens[0].nominal_frame_interval_ns
	                           : kDefaultFrameIntervalNs;

	// Window.
	if (shared_texture_handle != nullptr) {
		// A shared texture wins over a window. The window then only tracks position, so no
		// swapchain is made for it.
		c->shared_texture_mode = true;
		if (window_handle != nullptr) {
			c->tracking_hwnd = static_cast<HWND>(window_handle);
			U_LOG_I("Shared texture mode with app HWND for position tracking: %p", window_handle);
		} else {
			U_LOG_I("Shared texture mode (offscreen) \xe2\x80\x94 no window");
		}
	} else if (window_handle != nullptr) {
		c->app_hwnd = static_cast<HWND>(window_handle);
		U_LOG_I("Using app-provided window handle: %p", window_handle);
	} else {
		U_LOG_I("No window handle provided, creating self-owned window (%ux%u)", c->output_width, c->output_height);
		kvb_result ret =
		    comp_d3d11_window_create(c->output_width, c->output_height, panel_x, panel_y, &c->own_window);
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to create self-owned window");
			return fail(c, ret);
		}
		c->app_hwnd = static_cast<HWND>(comp_d3d11_window_get_hwnd(c->own_window));
		c->window_owned = true;
		U_LOG_I("Created self-owned window: %p", (void *)c->app_hwnd);
		// The HUD exists only for a self-owned window. When it cannot be made, the field is set to
		// null and the compositor works without it.
		if (!u_hud_create(&c->hud, c->output_width)) {
			c->hud = nullptr;
		}
	}

	// Device objects.
	c->device = device;
	// The application's device and queue are held with their own references, which
	// release_device_objects drops.
	device->AddRef();
	c->queue = queue;
	queue->AddRef();
	const LUID luid = device->GetAdapterLuid();
	U_LOG_W("D3D12 compositor: app device on adapter LUID=%08lx:%08lx (#1000)", (unsigned long)luid.HighPart,
	        (unsigned long)luid.LowPart);
	HRESULT hr = S_OK;
	// A failure part way through leaves earlier pairs in place, and fail releases them.
	for (uint32_t i = 0; i < COMP_D3D12_APP_LISTS; i++) {
		hr = device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
		                                    reinterpret_cast<void **>(&c->app_allocators[i]));
		if (FAILED(hr)) {
			c->app_allocators[i] = nullptr;
			U_LOG_E("Failed to create command allocator: 0x%08x", hr_bits(hr));
			return fail(c, KVB_ERROR_D3D);
		}
		hr = device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, c->app_allocators[i], nullptr,
		                               __uuidof(ID3D12GraphicsCommandList),
		                               reinterpret_cast<void **>(&c->app_lists[i]));
		if (FAILED(hr)) {
			c->app_lists[i] = nullptr;
			U_LOG_E("Failed to create command list: 0x%08x", hr_bits(hr));
			return fail(c, KVB_ERROR_D3D);
		}
		c->app_lists[i]->SetName(L"HVN.compositor_cmd_list");
		// Each list is closed at once. reset_list resets allocator and list before use, and a list
		// must be closed for that reset.
		c->app_lists[i]->Close();
	}
	c->app_list_slot = 0;
	c->allocator = c->app_allocators[0];
	c->list = c->app_lists[0];
	hr = device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), reinterpret_cast<void **>(&c->fence));
	if (FAILED(hr)) {
		c->fence = nullptr;
		U_LOG_E("Failed to create fence: 0x%08x", hr_bits(hr));
		return fail(c, KVB_ERROR_D3D);
	}
	// The event is auto-reset and unsignalled; both bounded waits arm it with
	// SetEventOnCompletion.
	c->fence_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	if (c->fence_event == nullptr) {
		U_LOG_E("Failed to create fence: 0x%08x", hr_bits(HRESULT_FROM_WIN32(GetLastError())));
		return fail(c, KVB_ERROR_D3D);
	}

	// Shared texture.
	if (c->shared_texture_mode) {
		hr = device->OpenSharedHandle(static_cast<HANDLE>(shared_texture_handle), __uuidof(ID3D12Resource),
		                              reinterpret_cast<void **>(&c->shared_texture));
		if (FAILED(hr)) {
			c->shared_texture = nullptr;
			U_LOG_E("Failed to open shared texture handle: 0x%08x", hr_bits(hr));
			return fail(c, KVB_ERROR_D3D);
		}
		c->shared_texture->SetName(L"HVN.app_shared_texture");
		const D3D12_RESOURCE_DESC sd = c->shared_texture->GetDesc();
		U_LOG_W("Opened shared texture handle: %p -> resource %p (%llux%llu)", shared_texture_handle,
		        (void *)c->shared_texture, (unsigned long long)sd.Width, (unsigned long long)sd.Height);
		// The adopt takes its own reference, so the one from OpenSharedHandle is released right
		// after.
		ID3D12Resource *opened = c->shared_texture;
		c->shared_texture = nullptr;
		const kvb_result adopted = comp_d3d12_adopt_shared_texture(c, opened);
		opened->Release();
		if (adopted != KVB_SUCCESS) {
			return fail(c, adopted);
		}
	} else {
		uint32_t w = 0, h = 0;
		// Without a shared texture, the output size follows the window's client area when there is
		// one.
		if (client_size(c->app_hwnd, &w, &h)) {
			c->output_width = w;
			c->output_height = h;
		}
	}

	// The output-device split's stage A, before the target exists.
	d3d12_split_stage_a(c, xdev, panel_x, panel_y);
	// The LUID is packed as high part << 32 | low part.
	d3d_log_weave_placement(((uint64_t)(uint32_t)luid.HighPart << 32) | luid.LowPart, panel_x, panel_y, panel_w,
	                        panel_h, c->split.active, c->split.reason);

	// Target.
	if (c->shared_texture_mode) {
		U_LOG_I("Skipping DXGI swapchain (shared texture mode \xe2\x80\x94 compositor renders to shared texture)");
	} else if (c->app_hwnd == nullptr) {
		U_LOG_I("No window \xe2\x80\x94 skipping DXGI swapchain");
	} else {
		hr = d3d_dxgi_factory(&__uuidof(IDXGIFactory4), reinterpret_cast<void **>(&c->dxgi_factory));
		if (FAILED(hr)) {
			c->dxgi_factory = nullptr;
			U_LOG_E("No DXGI factory: 0x%08x", hr_bits(hr));
			return fail(c, KVB_ERROR_D3D);
		}
		if (c->split.reroute_active) {
			U_LOG_I("Skipping app-side DXGI swapchain (reroute \xe2\x80\x94 the d3d11 arm presents)");
		} else {
			kvb_result ret = make_target(c);
			if (ret != KVB_SUCCESS) {
				U_LOG_E("Failed to create D3D12 target");
				return fail(c, ret);
			}
		}
	}

	// Refresh rate.
	c->refresh_rate_hz = measure_refresh_rate(c);
	U_LOG_W("Display refresh rate: %.2f Hz (frame period %.2f ms)", c->refresh_rate_hz, 1000.0 / c->refresh_rate_hz);
	if (c->target != nullptr) {
		// The target caches the period in ns; for example, 60 Hz gives 16,666,666.
		comp_d3d12_target_cache_period(c->target, (uint64_t)(1e9 / c->refresh_rate_hz));
	}

	// Display processor, before the repaint thread starts (it treats a
	// missing one as nothing to weave yet).
	if (c->split.reroute_active) {
		U_LOG_I("Skipping app-side display processor (reroute \xe2\x80\x94 the d3d11 arm's weaver owns the HWND)");
	} else if (c->dp_factory_d3d12 != nullptr) {
		// Under the split, a test switch can force the processor's refusal.
		const bool refused = c->split.active && comp_split_test_fake_dp_refuse();
		if (refused) {
			U_LOG_W("HVN_TEST_FAKE_DP_REFUSE=1: refusing the display processor on the SCANOUT device (test)");
		}
		if (refused || !make_dp(c)) {
			if (c->split.active) {
				// The scanout side cannot weave: everything moves back to
				// the application's device.
				d3d12_split_retire(c, "the display processor refused the scanout device",
				                   COMP_SPLIT_DP_REFUSED_SCANOUT);
				if (c->app_hwnd != nullptr && !c->shared_texture_mode && make_target(c) != KVB_SUCCESS) {
					U_LOG_E("#918: could not rebuild the D3D12 target on the app device after retiring the split");
				} else if (c->target != nullptr) {
					comp_d3d12_target_cache_period(c->target, (uint64_t)(1e9 / c->refresh_rate_hz));
				}
				if (!make_dp(c)) {
					U_LOG_E("#918: no display processor on the app device either, after retiring the split "
					        "\xe2\x80\x94 this session will not weave");
				}
			}
		}
	} else {
		U_LOG_W("No D3D12 display processor factory provided");
	}

	// Per-view size.
	uint32_t view_w = c->output_width / 2, view_h = c->output_height;
	uint32_t px_w = 0, px_h = 0;
	int32_t ox = 0, oy = 0;
	const bool have_pixels = c->dp != nullptr
	                             ? kvb_dp_d3d12_get_display_pixel_info(c->dp, &px_w, &px_h, &ox, &oy)
	                             : c->split.reroute_active &&
	                                   comp_vk_split_dp_get_display_pixels(c->split.arm, &px_w, &px_h, &ox, &oy);
	if (have_pixels && px_w != 0 && px_h != 0) {
		U_LOG_W("Display pixel info: %ux%u, base view dims: %ux%u per eye", px_w, px_h, px_w / 2, px_h);
		float scale = 1.0f;
		// With the panel's pixels known, the view size is rescaled to the window through
		// comp_native_view_size_from_panel.
		comp_native_view_size_from_panel(px_w, px_h, c->output_width, c->output_height, &view_w, &view_h, &scale);
		U_LOG_W("Scaled to window ratio %.3f: %ux%u per eye", scale, view_w, view_h);
	}

	// DP SRV heap: without it frames are presented unwoven.
	D3D12_DESCRIPTOR_HEAP_DESC hd = {};
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
	// A single shader-visible descriptor, which srv_for_dp rewrites for every weave.
	hd.NumDescriptors = 1;
	hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
	hr = device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(&c->dp_srv_heap));
	if (FAILED(hr)) {
		c->dp_srv_heap = nullptr;
		U_LOG_W("Failed to create DP SRV heap: 0x%08x", hr_bits(hr));
	}

	// Renderer.
	comp_d3d12_renderer_owner owner = {xdev, device};
	kvb_result ret = comp_d3d12_renderer_create(&owner, view_w, view_h, &c->renderer);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to create D3D12 renderer");
		return fail(c, ret);
	}

	// Repaint thread.
	c->repaint_enabled = u_switch_get("HVN_WEAVE_REPAINT", U_SWITCH_OFF_IF_0, true);
	c->repaint_forced = u_switch_get("HVN_WEAVE_REPAINT_FORCE", U_SWITCH_ON_IF_1, false);
	if (c->repaint_forced) {
		U_LOG_W("#868: HVN_WEAVE_REPAINT_FORCE=1 \xe2\x80\x94 repainting every refresh regardless of app rate. This "
		        "is a correctness probe and WILL cost frame rate.");
	}
	if (!c->repaint_enabled) {
		U_LOG_W("#868: weave repaint disabled (HVN_WEAVE_REPAINT=0)");
	} else if (c->target != nullptr || c->split.reroute_active) {
		c->repaint_stop.store(false);
		c->repaint_thread = CreateThread(nullptr, 0, repaint_thread, c, 0, nullptr);
		if (c->repaint_thread == nullptr) {
			U_LOG_E("D3D12 compositor: the repaint thread could not be started");
		}
	}

	// Atlas captures: the process's handler and this compositor's mailbox.
	u_atlas_capture_set_handler(comp_d3d12_compositor_get_atlas_layout, c);
	c->capture_mailbox_ok = mcp_capture_mailbox_init(&c->capture_mailbox) == 0;
	if (c->capture_mailbox_ok) {
		mcp_capture_attach(&c->capture_mailbox);
	}

	c->layers.layer_count = 0;
	c->created = true;
	fill_info_and_ops(c);
	*out_xcn = &c->base;
	U_LOG_I("D3D12 native compositor created successfully (%ux%u)", c->output_width, c->output_height);
	return KVB_SUCCESS;
}

} // namespace

/*
 *
 * Shared with the compositor's parts.
 *
 */

kvb_result
comp_d3d12_gpu_wait_idle_on(comp_d3d12_compositor *c, const comp_d3d12_timeline *t)
{
	// The counter behind last_value rises on every call, so each wait signals a value no earlier
	// call used.
	const uint64_t value = ++*t->last_value;
	HRESULT hr = t->queue->Signal(t->fence, value);
	if (FAILED(hr)) {
		U_LOG_E("D3D12 %s timeline: Signal failed: 0x%08x", t->name, hr_bits(hr));
		c->device_lost = true;
		return KVB_ERROR_D3D;
	}
	if (t->fence == c->fence) {
		// On the app fence the value is also recorded for the current list slot, so reset_list
		// does not wait on that slot again.
		c->app_list_values[c->app_list_slot] = value;
	}
	// The event is armed only when the fence is not yet there; the checks follow the same
	// three-step pattern as app_wait_past.
	if (t->fence->GetCompletedValue() < value) {
		ResetEvent(t->event);
		t->fence->SetEventOnCompletion(value, t->event);
		if (t->fence->GetCompletedValue() < value &&
		    WaitForSingleObject(t->event, c->gpu_wait_ms) != WAIT_OBJECT_0 &&
		    t->fence->GetCompletedValue() < value) {
			U_LOG_E("D3D12 %s timeline: the GPU did not finish within %u ms (fence %llu of %llu) \xe2\x80\x94 "
			        "treating the device as lost",
			        t->name, c->gpu_wait_ms, (unsigned long long)t->fence->GetCompletedValue(),
			        (unsigned long long)value);
			c->device_lost = true;
			return KVB_ERROR_D3D;
		}
	}
	// The removed-reason check runs once per process, on the first wait that reaches this point,
	// whatever its timeline.
	static std::atomic<bool> removal_checked{false};
	if (!removal_checked.exchange(true)) {
		const HRESULT reason = t->device->GetDeviceRemovedReason();
		if (reason != S_OK) {
			U_LOG_E("#747 DEVICE REMOVED observed by the compositor at gpu_wait_idle: GetDeviceRemovedReason=0x%08x "
			        "(%s timeline)",
			        hr_bits(reason), t->name);
			comp_d3d12_log_dred_state(t->device, "gpu_wait_idle/device-removed");
		}
	}
	return KVB_SUCCESS;
}

bool
comp_d3d12_app_idle(comp_d3d12_compositor *c)
{
	// True when the GPU is past every value signalled on the app timeline, from any submission.
	return app_past(c, c->fence_value);
}

kvb_result
comp_d3d12_submit_and_wait(comp_d3d12_compositor *c)
{
	// The list must be open on entry. It is closed, run, and waited on until the app timeline is
	// idle.
	HRESULT hr = c->list->Close();
	if (FAILED(hr)) {
		U_LOG_E("D3D12 compositor: closing the command list failed: 0x%08x", hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	ID3D12CommandList *lists[] = {c->list};
	c->queue->ExecuteCommandLists(1, lists);
	comp_d3d12_timeline t = app_timeline(c);
	return comp_d3d12_gpu_wait_idle_on(c, &t);
}

kvb_result
comp_d3d12_reset_list(comp_d3d12_compositor *c)
{
	return reset_list(c);
}

void
comp_d3d12_repaint_tick_for(comp_d3d12_compositor *c)
{
	// A rate of 1 Hz or below is treated as 60 Hz, so the period stays positive.
	const float rate = c->refresh_rate_hz > 1.0f ? c->refresh_rate_hz : 60.0f;
	repaint_tick(c, (uint64_t)(1e9 / (double)rate));
}

kvb_result
comp_d3d12_make_target(comp_d3d12_compositor *c)
{
	return make_target(c);
}

void
comp_d3d12_set_target(comp_d3d12_compositor *c, comp_d3d12_target *t)
{
	// Swapping under the target lock keeps the repaint thread's pace from using a target that has
	// just been destroyed.
	lock_guard lock(&c->target_lock);
	comp_d3d12_target_destroy(&c->target);
	c->target = t;
}

bool
comp_d3d12_make_dp(comp_d3d12_compositor *c)
{
	return make_dp(c);
}

kvb_result
comp_d3d12_adopt_shared_texture(comp_d3d12_compositor *c, ID3D12Resource *texture)
{
	D3D12_DESCRIPTOR_HEAP_DESC hd = {};
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
	hd.NumDescriptors = 1;
	ID3D12DescriptorHeap *heap = nullptr;
	// A single-descriptor RTV heap, which shared_texture_weave binds as its render target.
	HRESULT hr = c->device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(&heap));
	if (FAILED(hr)) {
		U_LOG_E("Failed to create shared texture RTV heap: 0x%08x", hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	const D3D12_RESOURCE_DESC sd = texture->GetDesc();
	D3D12_RENDER_TARGET_VIEW_DESC rd = {};
	rd.Format = sd.Format;
	rd.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
	c->device->CreateRenderTargetView(texture, &rd, heap->GetCPUDescriptorHandleForHeapStart());
	U_LOG_I("Created RTV for shared texture (weaver target)");
	// The previous texture and heap are released only after the new RTV is made, so a failed heap
	// leaves the old pair in place.
	com_release(c->shared_rtv_heap);
	com_release(c->shared_texture);
	c->shared_rtv_heap = heap;
	// The compositor keeps its own reference to the texture; the caller keeps theirs.
	texture->AddRef();
	c->shared_texture = texture;
	c->shared_texture_mode = true;
	// The output size becomes the texture's size, so the texture's dimensions size the target and
	// the views.
	c->output_width = (uint32_t)sd.Width;
	c->output_height = sd.Height;
	return KVB_SUCCESS;
}

bool
comp_d3d12_compositor_get_atlas_layout(void *compositor,
                                       uint32_t *out_view_width,
                                       uint32_t *out_view_height,
                                       uint32_t *out_tile_columns,
                                       uint32_t *out_tile_rows)
{
	auto *c = static_cast<comp_d3d12_compositor *>(compositor);
	if (c == nullptr || c->renderer == nullptr) {
		return false;
	}
	const comp_native_layout &l = c->frame_layout;
	// The last commit's layout is preferred, because it reflects the frame that was actually
	// drawn.
	if (c->frame_layout_valid && l.view_width != 0 && l.view_height != 0) {
		*out_view_width = l.view_width;
		*out_view_height = l.view_height;
		*out_tile_columns = l.tile_columns;
		*out_tile_rows = l.tile_rows;
		return true;
	}
	// Before any commit, the renderer's current view size and tile layout answer; a zero view size
	// returns false.
	comp_d3d12_renderer_get_view_size(c->renderer, out_view_width, out_view_height);
	comp_d3d12_renderer_get_tile_layout(c->renderer, out_tile_columns, out_tile_rows);
	return *out_view_width != 0 && *out_view_height != 0;
}

namespace {

// Captures keep the alpha they read only on request.
bool
capture_keeps_alpha()
{
	// Either option keeps alpha; both are read once per process.
	static const bool keep = debug_get_bool_option("HVN_ATLAS_CAPTURE_RAW_ALPHA", false) ||
	                         std::getenv("HVN_CAPTURE_KEEP_ALPHA") != nullptr;
	return keep;
}

// Reads the top-left region of a 4-byte-per-pixel render target back (it
// rests in state; a limit of 0 takes the whole texture) and writes it as PNG,
// alpha made opaque unless captures keep it; the app list is closed on entry
// and on return.
bool
capture_texture_png(comp_d3d12_compositor *c,
                    ID3D12Resource *texture,
                    D3D12_RESOURCE_STATES state,
                    uint32_t limit_width,
                    uint32_t limit_height,
                    const char *path)
{
	const D3D12_RESOURCE_DESC td = texture->GetDesc();
	// A limit of 0, or one larger than the texture, keeps the full size. For example, a 4096x2048
	// texture limited to 3840x1080 reads 3840x1080.
	uint32_t w = (uint32_t)td.Width, h = td.Height;
	if (limit_width != 0 && limit_width < w) {
		w = limit_width;
	}
	if (limit_height != 0 && limit_height < h) {
		h = limit_height;
	}
	// Readback rows are padded to 256 bytes, so a 3840-wide read uses 15360 bytes a row, already
	// aligned.
	const uint32_t pitch = (w * 4 + 255) & ~255u;
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_READBACK;
	const D3D12_RESOURCE_DESC bd = buffer_desc((uint64_t)pitch * h);
	// A back buffer of the own split lives on the scanout device.
	ID3D12Device *owner = nullptr;
	// The texture's own device decides the side: one that belongs to the scanout device is read
	// through the scanout list and timeline.
	texture->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void **>(&owner));
	const bool app_side = owner == nullptr || owner == c->device || !c->split.active;
	if (owner != nullptr) {
		owner->Release();
	}
	const present_side p = app_side ? present_side{c->device, c->queue, c->allocator, c->list, c->dp_srv_heap,
	                                               app_timeline(c)}
	                                : present_of(c);
	ID3D12Resource *rb = nullptr;
	if (FAILED(p.device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_COPY_DEST,
	                                             nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void **>(&rb)))) {
		return false;
	}
	// The app list may still be on the GPU (frames are not waited for).
	bool ok = (!app_side || app_wait_past(c, c->fence_value) == KVB_SUCCESS) && SUCCEEDED(p.allocator->Reset()) &&
	          SUCCEEDED(p.list->Reset(p.allocator, nullptr));
	if (ok) {
		D3D12_TEXTURE_COPY_LOCATION src = {};
		src.pResource = texture;
		src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		D3D12_TEXTURE_COPY_LOCATION dst = {};
		dst.pResource = rb;
		dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
		dst.PlacedFootprint.Footprint = {td.Format, w, h, 1, pitch};
		const D3D12_BOX box = {0, 0, 0, w, h, 1};
		// The texture leaves its resting state only for the copy and returns to it in the same
		// list.
		comp_d3d12_transition(p.list, texture, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
		p.list->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
		comp_d3d12_transition(p.list, texture, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
		ok = SUCCEEDED(p.list->Close());
		if (ok) {
			ID3D12CommandList *lists[] = {p.list};
			p.queue->ExecuteCommandLists(1, lists);
			// The mapped data is read only after the GPU is past the copy.
			ok = comp_d3d12_gpu_wait_idle_on(c, &p.timeline) == KVB_SUCCESS;
		}
	}
	uint8_t *mapped = nullptr;
	if (ok && SUCCEEDED(rb->Map(0, nullptr, reinterpret_cast<void **>(&mapped)))) {
		std::vector<uint8_t> rgba((size_t)w * h * 4);
		// BGRA rows are swapped to RGBA, since the PNG is written as RGBA.
		const bool bgra = td.Format == DXGI_FORMAT_B8G8R8A8_UNORM || td.Format == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB;
		const bool opaque = !capture_keeps_alpha();
		for (uint32_t y = 0; y < h; y++) {
			std::memcpy(&rgba[(size_t)y * w * 4], mapped + (size_t)y * pitch, (size_t)w * 4);
			for (uint32_t x = 0; x < w; x++) {
				uint8_t *p = &rgba[((size_t)y * w + x) * 4];
				if (bgra) {
					std::swap(p[0], p[2]);
				}
				if (opaque) {
					// Unless alpha is kept, every pixel gets full alpha, so transparent output
					// still shows in the image.
					p[3] = 255;
				}
			}
		}
		rb->Unmap(0, nullptr);
		ok = stbi_write_png(path, (int)w, (int)h, 4, rgba.data(), (int)(w * 4)) != 0;
	} else {
		ok = false;
	}
	// The readback buffer is released on every path once it exists.
	rb->Release();
	return ok;
}

} // namespace

comp_d3d12_compositor *
comp_d3d12_compositor_from_xc(kvb_compositor *xc)
{
	return from_xc(xc);
}

ID3D12Device *
comp_d3d12_compositor_get_device(comp_d3d12_compositor *c)
{
	// A null compositor gives null, as does the queue accessor below.
	return c != nullptr ? c->device : nullptr;
}

extern "C" ID3D12CommandQueue *
comp_d3d12_compositor_get_queue(comp_d3d12_compositor *c)
{
	return c != nullptr ? c->queue : nullptr;
}

extern "C" kvb_result
comp_d3d12_compositor_create(kvb_device *xdev,
                             void *window_handle,
                             void *shared_texture_handle,
                             ID3D12Device *device,
                             ID3D12CommandQueue *queue,
                             kvb_dp_factory dp_factory_d3d12,
                             kvb_dp_factory dp_factory_d3d11,
                             bool exclude_from_capture,
                             int32_t panel_origin_x,
                             int32_t panel_origin_y,
                             kvb_compositor_native **out_xcn)
{
	// The device and the queue are both required; either missing fails before any allocation.
	if (device == nullptr) {
		U_LOG_E("D3D12 device is null");
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	if (queue == nullptr) {
		U_LOG_E("D3D12 command queue is null");
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	// Any exception from creation becomes a D3D error at this C entry point.
	try {
		return create_compositor(xdev, window_handle, shared_texture_handle, device, queue, dp_factory_d3d12,
		                         dp_factory_d3d11, exclude_from_capture, panel_origin_x, panel_origin_y, out_xcn);
	} catch (...) {
		U_LOG_E("comp_d3d12_compositor_create: unexpected exception");
		return KVB_ERROR_D3D;
	}
}

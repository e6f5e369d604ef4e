// The D3D11 presentation target: a DXGI flip-model swap chain on the window
// (or a composition swap chain under DirectComposition for a see-through
// window), presented with late-weave pacing. The pacing state is one per
// process (every target shares it): the late-weave governor and latency
// harness, the token bookkeeping between
// application weaves and repaints, the statistics of the repaint trace, the
// present watchdog and the frame witness.
//
// Nothing here throws: the DXGI and D3D calls are plain COM calls checked by
// their HRESULT.
#include "comp_d3d11_target.h"

#include "comp_weave_latency.h"
#include "comp_weave_latency_governor.h"

#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_logging.h"
#include "util/u_switch.h"
#include "d3d_com.hpp"
#include "d3d_swap_chain_desc.h"

#include <windows.h>
#include <d3d11.h>
#include <dcomp.h>
#include <dxgi1_3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

using hvn::d3d::com_release;

namespace {

// Site label handed to the frame witness and the latency harness so that their records name this
// backend.
constexpr const char *k_site = "d3d11";
// Nanoseconds per millisecond; every os_monotonic time here is in nanoseconds, so dividing by k_ms
// gives milliseconds.
constexpr uint64_t k_ms = 1000000ull;
// Display period assumed (16.7 ms) while the governor has not learned one yet; period_or_unknown
// picks between the two.
constexpr double k_unknown_period_ns = 16.7e6;

// Tri-state cached in present_opaque: unread means the environment option has not been looked at
// yet, and off or on is the answer once it has.
enum class once_switch : int
{
	unread = 0,
	off = 1,
	on = 2,
};

// Process-wide switches, each read once; by their defaults late weave and the repaint queue cap
// are on and legacy prediction is off.
DEBUG_GET_ONCE_SWITCH(late_weave, "HVN_LATE_WEAVE", U_SWITCH_OFF_IF_0, true)
DEBUG_GET_ONCE_SWITCH(queue_cap, "HVN_WEAVE_REPAINT_QUEUE_CAP", U_SWITCH_OFF_IF_0, true)
DEBUG_GET_ONCE_SWITCH(predict_legacy, "HVN_PREDICT_LEGACY", U_SWITCH_ON_IF_1, false)

struct pacing_state
{
	// Governor: display period, current frame-latency depth, hold deadlines and the mark EMAs and
	// counters; weave_mark pushes a changed depth to SetMaximumFrameLatency.
	comp_weave_latency_governor gov = COMP_WEAVE_LATENCY_GOVERNOR_INIT;
	comp_weave_latency harness = {};
	comp_frame_witness witness = COMP_FRAME_WITNESS_INIT;

	// Present count read after each successful present on a target that has a waitable;
	// present_count_wait derives the count it waits for from it.
	uint32_t last_present_count = 0;
	// True while an application weave holds the waitable token it took in stage 1; a successful
	// non-repaint present clears it so the next mark waits again.
	bool token_held = false;
	// True when repaint_admit took a waitable token for the coming repaint; that repaint's
	// successful present consumes it.
	bool repaint_token = false;
	// Successful repaint presents that took no token; each leaves a spare signal in the waitable,
	// which the next weave_mark drains.
	std::atomic<uint32_t> surplus_tokens{0};
	// Set through set_wait_flag; while it is true weave_mark leaves the surplus tokens undrained
	// (the count is still reset to zero).
	bool partition_active = false;
	//! Consecutive stage-2 timeouts; -1 disables the stage-2 wait.
	int32_t stage2_stale = 0;
	// Thread of the last weave_begin; together with next_present_is_repaint it tells a repaint's
	// present apart from an application frame presented on the same thread.
	DWORD repaint_thread_id = 0;
	bool next_present_is_repaint = false;
	// End time of the previous stage-2 step, 0 before the first mark; weave_mark judges a mark
	// late against it.
	uint64_t last_stage2_end_ns = 0;
	// Start of the previous composition repaint pace, 0 before the first; the next pace aims one
	// period after it.
	uint64_t last_pace_ns = 0;

	// Statistics read and reset by the take_* accessors: peak stage-2 time, tokens drained,
	// stage-1 waits returning within 2 ms, stage-1 timeouts, and peak stage-1 wait.
	std::atomic<uint64_t> peak_stage2_ns{0};
	std::atomic<uint64_t> drained_total{0};
	std::atomic<uint64_t> instant_returns{0};
	std::atomic<uint64_t> waitable_timeouts{0};
	std::atomic<uint64_t> peak_wait_ns{0};

	// Present watchdog.
	HANDLE watchdog_thread = nullptr;
	HANDLE watchdog_stop = nullptr;
	// Start time of the Present in flight, 0 when none; the watchdog pairs it with present_counter
	// to tell a stuck present from a newer one.
	std::atomic<int64_t> present_start_ns{0};
	std::atomic<uint64_t> present_counter{0};

	// Time of the last dropped-frame warning; it limits that warning to one per second across all
	// presenting threads.
	std::atomic<int64_t> last_drop_log_ns{0};

	// One-shot log flags.
	bool drained_logged = false;
	bool stage2_source_logged = false;
	bool refusal_logged = false;
	bool pacing_logged = false;
	bool raised_logged = false;
	bool lowered_logged = false;

	// Holds a once_switch value: the cached HVN_PRESENT_OPAQUE choice shared by every later target
	// creation.
	std::atomic<int> present_opaque{0};
};

// The single pacing instance of the process; all targets and the watchdog thread read and write
// it.
pacing_state g;

void
raise_peak(std::atomic<uint64_t> &peak, uint64_t value)
{
	// Lock-free maximum: a failed compare_exchange_weak reloads cur, so the loop retries until
	// value is stored or another thread has stored something at least as large.
	uint64_t cur = peak.load();
	while (value > cur && !peak.compare_exchange_weak(cur, value)) {
	}
}

// Raw QueryPerformanceCounter ticks, not nanoseconds; it feeds the governor and harness fields
// whose names end in _qpc.
uint64_t
qpc_now()
{
	LARGE_INTEGER li;
	QueryPerformanceCounter(&li);
	return (uint64_t)li.QuadPart;
}

double
period_or_unknown()
{
	return g.gov.period_ns > 0.0 ? g.gov.period_ns : k_unknown_period_ns;
}

} // namespace

struct comp_d3d11_target
{
	void *owner;
	ID3D11Device *device;
	ID3D11DeviceContext *context;
	IDXGIFactory2 *factory;

	IDXGISwapChain1 *swap_chain;
	ID3D11Texture2D *back_buffer;
	ID3D11RenderTargetView *rtv;

	IDCompositionDevice *dcomp_device;
	IDCompositionTarget *dcomp_target;
	IDCompositionVisual *dcomp_visual;

	HWND hwnd;
	uint32_t width;
	uint32_t height;
	// Swap-chain flags from creation, passed again to ResizeBuffers so that the frame-latency
	// waitable flag is kept across resizes.
	uint32_t flags;
	// True for the DirectComposition chain of a see-through window; it picks the compositor-clock
	// paths in weave_mark and repaint_pace instead of the present-count wait.
	bool composition;
	// This chain's frame-latency waitable (late weave), or null. Each target
	// owns its own: another target's creation or failure never touches it.
	HANDLE waitable;
};

/*
 *
 * Small pure rules.
 *
 */

int
comp_d3d11_target_watchdog_level(int64_t age_ms)
{
	// Severity step for a present's age: 0 below 0.5 s, 1 below 5 s, 2 below 30 s, then one more
	// per full minute past 30 s; e.g. 95 s gives 3 + 65000/60000 = 4.
	if (age_ms < 500) {
		return 0;
	}
	if (age_ms < 5000) {
		return 1;
	}
	if (age_ms < 30000) {
		return 2;
	}
	return 3 + (int)((age_ms - 30000) / 60000);
}

uint64_t
comp_d3d11_target_horizon_from(uint64_t latency_ns, uint64_t wait_to_mark_ns, uint64_t period_ns)
{
	// Any unknown input (zero) means no horizon at all, rather than a partial sum.
	if (latency_ns == 0 || wait_to_mark_ns == 0 || period_ns == 0) {
		return 0;
	}
	// Latency plus wait-to-mark, clamped to between one and eight periods: 5 + 3 ms at 16.7 ms
	// gives 16.7 ms, while 100 + 50 ms gives 8 × 16.7 = 133.6 ms.
	const uint64_t lw = latency_ns + wait_to_mark_ns;
	if (period_ns > lw) {
		return period_ns;
	}
	return lw < 8 * period_ns ? lw : 8 * period_ns;
}

/*
 *
 * Present watchdog.
 *
 */

static DWORD WINAPI
watchdog_main(LPVOID arg)
{
	// Polls every 250 ms until the stop event is set; warned_level is the highest level already
	// logged for the watched present, so each level warns only once.
	HANDLE stop = (HANDLE)arg;
	int warned_level = 0;
	uint64_t warned_counter = 0;
	int64_t warned_start_ns = 0;
	while (WaitForSingleObject(stop, 250) == WAIT_TIMEOUT) {
		const int64_t start = g.present_start_ns.load();
		const uint64_t counter = g.present_counter.load();
		const int64_t now = os_monotonic_get_ns();
		// After a warning, a recovery note follows once the present has returned (start 0) or a
		// newer one has begun (counter moved), timed from the warned present's start.
		if (warned_level > 0 && (start == 0 || counter != warned_counter)) {
			U_LOG_W("d3d11 present watchdog: Present recovered after ~%lld ms (#1000)",
			        (long long)((now - warned_start_ns) / (int64_t)k_ms));
			warned_level = 0;
		}
		if (start == 0) {
			continue;
		}
		// A different present restarts the escalation from level 0, so its first warning comes at
		// 500 ms again.
		if (counter != warned_counter) {
			warned_counter = counter;
			warned_level = 0;
		}
		const int64_t age_ms = (now - start) / (int64_t)k_ms;
		const int level = comp_d3d11_target_watchdog_level(age_ms);
		if (level > warned_level) {
			warned_level = level;
			warned_start_ns = start;
			U_LOG_W("d3d11 present watchdog: Present has not returned for %lld ms \xe2\x80\x94 blocked inside the "
			        "driver's cross-adapter present submission; DO_NOT_WAIT cannot bound this mode. c->mutex is "
			        "held, so the repaint thread is stalled behind it. (#1000)",
			        (long long)age_ms);
		}
	}
	return 0;
}

static void
watchdog_start(void)
{
	// Idempotent: while the thread runs, later target creations reuse it.
	if (g.watchdog_thread != nullptr) {
		return;
	}
	// Manual-reset event, so once set it stays signalled for every later wait in the thread loop.
	g.watchdog_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	if (g.watchdog_stop == nullptr) {
		U_LOG_W("d3d11 target: present watchdog thread failed to start (#1000)");
		return;
	}
	g.watchdog_thread = CreateThread(nullptr, 0, watchdog_main, g.watchdog_stop, 0, nullptr);
	if (g.watchdog_thread == nullptr) {
		CloseHandle(g.watchdog_stop);
		g.watchdog_stop = nullptr;
		U_LOG_W("d3d11 target: present watchdog thread failed to start (#1000)");
	}
}

static void
watchdog_stop(void)
{
	if (g.watchdog_thread == nullptr) {
		return;
	}
	SetEvent(g.watchdog_stop);
	// Waits at most 2 s for the thread to see the event, then closes both handles either way.
	WaitForSingleObject(g.watchdog_thread, 2000);
	CloseHandle(g.watchdog_thread);
	CloseHandle(g.watchdog_stop);
	g.watchdog_thread = nullptr;
	g.watchdog_stop = nullptr;
}

/*
 *
 * Creation and destruction.
 *
 */

static kvb_result
create_views(struct comp_d3d11_target *t)
{
	// Takes buffer 0 and a default render-target view on it; on failure whatever was obtained
	// stays in t for the caller to release.
	HRESULT hr = t->swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void **)&t->back_buffer);
	if (FAILED(hr)) {
		U_LOG_E("Failed to get back buffer: 0x%08x", (unsigned)hr);
		return KVB_ERROR_D3D;
	}
	hr = t->device->CreateRenderTargetView(t->back_buffer, nullptr, &t->rtv);
	if (FAILED(hr)) {
		U_LOG_E("Failed to create RTV: 0x%08x", (unsigned)hr);
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

static void
release_target(struct comp_d3d11_target *t)
{
	// Also used on partly built targets; members never set are still null from calloc.
	if (t->waitable != nullptr) {
		CloseHandle(t->waitable);
		t->waitable = nullptr;
	}
	com_release(t->rtv);
	com_release(t->back_buffer);
	com_release(t->dcomp_visual);
	com_release(t->dcomp_target);
	com_release(t->dcomp_device);
	com_release(t->swap_chain);
	free(t);
}

typedef HRESULT(WINAPI *create_device2_fn)(IUnknown *, REFIID, void **);

static kvb_result
setup_composition(struct comp_d3d11_target *t)
{
	// dcomp.dll is loaded at run time; a missing library or entry point takes the same failure
	// path as a failing call, reported as ERROR_PROC_NOT_FOUND.
	HMODULE dcomp = LoadLibraryW(L"dcomp.dll");
	create_device2_fn create =
	    dcomp != nullptr ? (create_device2_fn)(void *)GetProcAddress(dcomp, "DCompositionCreateDevice2") : nullptr;
	HRESULT hr = create != nullptr ? create(nullptr, __uuidof(IDCompositionDevice), (void **)&t->dcomp_device)
	                               : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
	if (FAILED(hr)) {
		U_LOG_E("DCompositionCreateDevice2 failed: 0x%08x", (unsigned)hr);
		return KVB_ERROR_D3D;
	}
	// TRUE makes the composition target topmost over the window's own content.
	hr = t->dcomp_device->CreateTargetForHwnd(t->hwnd, TRUE, &t->dcomp_target);
	if (FAILED(hr)) {
		U_LOG_E("IDCompositionDevice::CreateTargetForHwnd failed: 0x%08x", (unsigned)hr);
		return KVB_ERROR_D3D;
	}
	hr = t->dcomp_device->CreateVisual(&t->dcomp_visual);
	if (FAILED(hr)) {
		U_LOG_E("IDCompositionDevice::CreateVisual failed: 0x%08x", (unsigned)hr);
		return KVB_ERROR_D3D;
	}
	// Each step runs only after the previous one succeeded, and one log covers all three; Commit
	// is what makes the new visual tree take effect.
	hr = t->dcomp_visual->SetContent(t->swap_chain);
	if (SUCCEEDED(hr)) {
		hr = t->dcomp_target->SetRoot(t->dcomp_visual);
	}
	if (SUCCEEDED(hr)) {
		hr = t->dcomp_device->Commit();
	}
	if (FAILED(hr)) {
		U_LOG_E("DComp visual setup failed: 0x%08x", (unsigned)hr);
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

kvb_result
comp_d3d11_target_create(void *owner,
                         void *hwnd,
                         struct ID3D11Device *device,
                         struct ID3D11DeviceContext *context,
                         struct IDXGIFactory2 *factory,
                         uint32_t width,
                         uint32_t height,
                         bool transparent,
                         struct comp_d3d11_target **out_target)
{
	*out_target = nullptr;
	if (device == nullptr || context == nullptr || factory == nullptr) {
		U_LOG_E("Failed to create swapchain: 0x%08x", (unsigned)E_INVALIDARG);
		return KVB_ERROR_D3D;
	}
	struct comp_d3d11_target *t = (struct comp_d3d11_target *)calloc(1, sizeof(*t));
	if (t == nullptr) {
		return KVB_ERROR_D3D;
	}
	t->owner = owner;
	t->device = device;
	t->context = context;
	t->factory = factory;
	t->hwnd = (HWND)hwnd;
	t->width = width;
	t->height = height;

	// HVN_PRESENT_OPAQUE is read on the first creation only; later targets reuse the cached
	// choice.
	int opaque = g.present_opaque.load();
	if (opaque == (int)once_switch::unread) {
		opaque = debug_get_bool_option("HVN_PRESENT_OPAQUE", false) ? (int)once_switch::on : (int)once_switch::off;
		g.present_opaque.store(opaque);
	}
	// A composition chain needs a transparent request and a window; forcing opaque on a
	// transparent window falls back to the HWND chain and logs a warning.
	t->composition = transparent && hwnd != nullptr && opaque != (int)once_switch::on;
	if (transparent && hwnd != nullptr && !t->composition) {
		U_LOG_W("HVN_PRESENT_OPAQUE: HWND flip-model opaque present; DP compose-under-bg keeps the transparent look "
		        "(#833)");
	}
	const bool late_weave = debug_get_switch_late_weave();

	// Three buffers only for the composition chain under late weave, otherwise two; premultiplied
	// alpha only for composition; the waitable flag only with late weave.
	const DXGI_SWAP_CHAIN_DESC1 desc =
	    d3d_swap_chain_desc1(width, height, DXGI_FORMAT_R8G8B8A8_UNORM, t->composition && late_weave ? 3 : 2,
	                         t->composition ? DXGI_ALPHA_MODE_PREMULTIPLIED : DXGI_ALPHA_MODE_IGNORE,
	                         late_weave ? DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT : 0);
	t->flags = desc.Flags;

	HRESULT hr;
	if (t->composition) {
		// The composition chain is not tied to the window here; setup_composition attaches it to
		// the window's visual.
		hr = factory->CreateSwapChainForComposition(device, &desc, nullptr, &t->swap_chain);
		if (SUCCEEDED(hr)) {
			U_LOG_W("Transparent HWND opt-in: DComp + flip-model swapchain (FLIP_DISCARD + PREMULTIPLIED, bc=%u)",
			        desc.BufferCount);
		}
	} else {
		DXGI_SWAP_CHAIN_FULLSCREEN_DESC fs = {};
		fs.Windowed = TRUE;
		hr = factory->CreateSwapChainForHwnd(device, t->hwnd, &desc, &fs, nullptr, &t->swap_chain);
	}
	if (FAILED(hr)) {
		U_LOG_E("Failed to create swapchain: 0x%08x", (unsigned)hr);
		release_target(t);
		return KVB_ERROR_D3D;
	}

	if (t->composition) {
		kvb_result xret = setup_composition(t);
		if (xret != KVB_SUCCESS) {
			release_target(t);
			return xret;
		}
	} else {
		// Disables Alt+Enter so DXGI does not switch the window to fullscreen on its own.
		factory->MakeWindowAssociation(t->hwnd, DXGI_MWA_NO_ALT_ENTER);
	}

	kvb_result xret = create_views(t);
	if (xret != KVB_SUCCESS) {
		release_target(t);
		return xret;
	}

	// Only a target that is complete takes its waitable and resets the shared
	// token books: a failed creation leaves the pacing of a live target alone.
	if (late_weave) {
		IDXGISwapChain2 *sc2 = nullptr;
		if (SUCCEEDED(t->swap_chain->QueryInterface(__uuidof(IDXGISwapChain2), (void **)&sc2))) {
			// The first latency cap comes from the governor. If QueryInterface fails the target
			// keeps no waitable, has_waitable reports false, and the waitable paths of weave_mark
			// and repaint_admit are skipped.
			const int32_t max_latency = comp_weave_latency_get_max_latency(&g.gov);
			sc2->SetMaximumFrameLatency((UINT)max_latency);
			t->waitable = sc2->GetFrameLatencyWaitableObject();
			sc2->Release();
			g.token_held = false;
			g.repaint_token = false;
			U_LOG_W("Late-weave: D3D11 in-process swapchain waitable, max latency %d%s (waitable=%p)", max_latency,
			        max_latency == 1 && g.gov.autobackoff == 1 ? " + saturation auto-backoff" : "",
			        (void *)t->waitable);
		}
	}
	// Started on every successful creation; watchdog_start returns at once when the thread already
	// runs.
	watchdog_start();
	U_LOG_I("Created D3D11 target: %ux%u", width, height);
	*out_target = t;
	return KVB_SUCCESS;
}

void
comp_d3d11_target_destroy(struct comp_d3d11_target **target_ptr)
{
	if (target_ptr == nullptr || *target_ptr == nullptr) {
		return;
	}
	struct comp_d3d11_target *t = *target_ptr;
	// The token books and repaint announcement are process-wide, so destroying any target clears
	// them, and stops the watchdog, before its resources are released.
	comp_weave_latency_target_destroyed(&g.harness);
	g.token_held = false;
	g.repaint_token = false;
	g.next_present_is_repaint = false;
	g.repaint_thread_id = 0;
	g.surplus_tokens.store(0);
	g.partition_active = false;
	watchdog_stop();
	release_target(t);
	*target_ptr = nullptr;
}

/*
 *
 * Binding, size.
 *
 */

static void
bind_back_buffer(struct comp_d3d11_target *t)
{
	t->context->OMSetRenderTargets(1, &t->rtv, nullptr);
	// Viewport covers the whole back buffer with depth 0 to 1, using the size last recorded by
	// create or resize.
	D3D11_VIEWPORT vp = {0.0f, 0.0f, (float)t->width, (float)t->height, 0.0f, 1.0f};
	t->context->RSSetViewports(1, &vp);
}

kvb_result
comp_d3d11_target_bind_and_clear(struct comp_d3d11_target *t, int *out_unused)
{
	// The out value is always set to 0.
	if (out_unused != nullptr) {
		*out_unused = 0;
	}
	if (t == nullptr || t->rtv == nullptr) {
		return KVB_ERROR_D3D;
	}
	bind_back_buffer(t);
	const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
	// Clears to opaque black.
	t->context->ClearRenderTargetView(t->rtv, black);
	return KVB_SUCCESS;
}

void
comp_d3d11_target_bind(struct comp_d3d11_target *t)
{
	if (t != nullptr && t->rtv != nullptr) {
		bind_back_buffer(t);
	}
}

struct ID3D11Texture2D *
comp_d3d11_target_get_rtv(struct comp_d3d11_target *t)
{
	return t != nullptr ? t->back_buffer : nullptr;
}

void
comp_d3d11_target_get_size(struct comp_d3d11_target *t, uint32_t *out_width, uint32_t *out_height)
{
	*out_width = t != nullptr ? t->width : 0;
	*out_height = t != nullptr ? t->height : 0;
}

kvb_result
comp_d3d11_target_resize(struct comp_d3d11_target *t, uint32_t width, uint32_t height)
{
	if (t == nullptr) {
		return KVB_ERROR_D3D;
	}
	// The current size is only a no-op while its views exist: after a failed
	// rebuild the same size must be built again, not reported done.
	if (width == t->width && height == t->height && t->rtv != nullptr) {
		return KVB_SUCCESS;
	}
	// Render targets are unbound and both back-buffer references released first, since DXGI
	// refuses to resize buffers that are still referenced.
	t->context->OMSetRenderTargets(0, nullptr, nullptr);
	com_release(t->rtv);
	com_release(t->back_buffer);
	// A buffer count of 0 and DXGI_FORMAT_UNKNOWN keep the existing count and format.
	HRESULT hr = t->swap_chain->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, t->flags);
	if (FAILED(hr)) {
		U_LOG_E("Failed to resize swapchain to %ux%u: 0x%08x; keeping %ux%u", width, height, (unsigned)hr, t->width,
		        t->height);
		// The buffers are untouched by a failed resize: take the views of the
		// old size again so that presenting goes on, and let the caller retry.
		if (create_views(t) != KVB_SUCCESS) {
			// If the old views cannot be taken again, both are released, leaving rtv null so that
			// a retry at the same size rebuilds instead of returning early.
			com_release(t->rtv);
			com_release(t->back_buffer);
		}
		return KVB_ERROR_D3D;
	}
	// The new size is recorded before the views are built, so a view failure leaves the new size
	// with a null rtv, which the next resize rebuilds.
	t->width = width;
	t->height = height;
	const kvb_result views = create_views(t);
	if (views != KVB_SUCCESS) {
		com_release(t->rtv);
		com_release(t->back_buffer);
	}
	return views;
}

/*
 *
 * Present.
 *
 */

kvb_result
comp_d3d11_target_present(struct comp_d3d11_target *t, uint32_t sync)
{
	if (t == nullptr || t->swap_chain == nullptr) {
		return KVB_ERROR_D3D;
	}
	// Counter bumped and start stored before Present so the watchdog sees this present; start is
	// cleared again once Present returns, whatever the outcome.
	g.present_counter.fetch_add(1);
	const int64_t start = os_monotonic_get_ns();
	g.present_start_ns.store(start);

	HRESULT hr;
	// With a sync interval the present is retried without blocking about every 1 ms for up to 50
	// ms; after that the frame is given up, hr stays WAS_STILL_DRAWING and it counts as a failed
	// present.
	if (sync > 0) {
		for (;;) {
			hr = t->swap_chain->Present(sync, DXGI_PRESENT_DO_NOT_WAIT);
			if (hr != DXGI_ERROR_WAS_STILL_DRAWING) {
				break;
			}
			if (os_monotonic_get_ns() - start >= 50 * (int64_t)k_ms) {
				const int64_t now = os_monotonic_get_ns();
				int64_t last = g.last_drop_log_ns.load();
				// Compare-exchange lets only one thread log per second even when several drop
				// frames together.
				if ((last == 0 || now - last >= 1000 * (int64_t)k_ms) &&
				    g.last_drop_log_ns.compare_exchange_strong(last, now)) {
					U_LOG_W("d3d11 target present: frame dropped after 50 ms \xe2\x80\x94 DWM not consuming "
					        "flips (#924/#925)");
				}
				break;
			}
			Sleep(1);
		}
	} else {
		// Sync 0 is a plain immediate present, without DO_NOT_WAIT or the retry loop.
		hr = t->swap_chain->Present(0, 0);
	}
	g.present_start_ns.store(0);

	const DWORD thread = GetCurrentThreadId();
	const bool ok = SUCCEEDED(hr) && hr != DXGI_ERROR_WAS_STILL_DRAWING;
	// A thread id of 0 means no weave_begin has announced a repaint thread since start or the last
	// destroy.
	const bool is_repaint_thread = g.repaint_thread_id != 0 && thread == g.repaint_thread_id;
	// Application frames may be presented from the repaint thread as well:
	// only a present announced by weave_begin is a repaint's.
	const bool repaint_present = is_repaint_thread && g.next_present_is_repaint;
	if (ok) {
		comp_frame_witness_count_present(&g.witness, k_site, os_monotonic_get_ns());
		// A successful application present releases the stage-1 token, so the next weave_mark
		// waits on the waitable again.
		if (!repaint_present) {
			g.token_held = false;
		}
	}
	if (repaint_present) {
		g.next_present_is_repaint = false;
		if (ok) {
			// The repaint's admitted token is consumed; a repaint that took none leaves a spare
			// waitable signal, counted as surplus for the next mark to drain.
			if (g.repaint_token) {
				g.repaint_token = false;
			} else {
				g.surplus_tokens.fetch_add(1);
			}
		}
	}
	// The harness sees every present, failed or not, before the error return.
	struct comp_present_chain chain = comp_present_chain_from_dxgi((IDXGISwapChain *)t->swap_chain);
	comp_weave_latency_on_present(&g.harness, k_site, &chain, &g.gov);
	if (!ok) {
		U_LOG_E("Present failed: 0x%08x", (unsigned)hr);
		return KVB_ERROR_D3D;
	}
	// The present count is only tracked when there is a waitable, the case in which
	// present_count_wait uses it.
	if (t->waitable != nullptr) {
		UINT count = 0;
		if (SUCCEEDED(t->swap_chain->GetLastPresentCount(&count))) {
			g.last_present_count = count;
		}
	}
	// The composition device is committed after each successful present of a composition chain.
	if (t->composition && t->dcomp_device != nullptr) {
		t->dcomp_device->Commit();
	}
	return KVB_SUCCESS;
}

/*
 *
 * Late weave.
 *
 */

static void
present_count_wait(struct comp_d3d11_target *t)
{
	// A stale count of -1 disables this wait for good; it is only reset by a new process.
	if (g.stage2_stale < 0 || t == nullptr) {
		return;
	}
	// Waits until the chain's presents reach within depth frames of the last: depth 2 and last
	// count 10 waits for count 9; with counts below d it returns at once. The wait is bounded by
	// the period.
	const uint32_t d = (uint32_t)(g.gov.depth < 1 ? 1 : g.gov.depth);
	if (g.last_present_count <= d - 1) {
		return;
	}
	struct comp_present_chain chain = comp_present_chain_from_dxgi((IDXGISwapChain *)t->swap_chain);
	const int r = comp_weave_latency_wait_present_count(&chain, g.last_present_count - d + 1,
	                                                    (uint64_t)g.gov.period_ns,
	                                                    comp_weave_latency_qpc_frequency(&g.harness));
	if (r == COMP_PRESENT_WAIT_TIMED_OUT) {
		// Eight timeouts in a row disable the wait; reaching the count resets the streak, and
		// other results leave it as is.
		if (++g.stage2_stale >= 8) {
			g.stage2_stale = -1;
			U_LOG_W("Late-weave: frame statistics stale on this chain \xe2\x80\x94 stage-2 scanout wait disabled");
		}
	} else if (r == COMP_PRESENT_WAIT_REACHED) {
		g.stage2_stale = 0;
	}
}

void
comp_d3d11_target_weave_mark(struct comp_d3d11_target *t, uint64_t predicted_display_time_ns, bool is_3d)
{
	comp_frame_witness_note_weave(&g.witness, false, is_3d);
	bool timed_out = false;
	HANDLE waitable = t != nullptr ? t->waitable : nullptr;
	if (waitable != nullptr) {
		// The surplus count is taken and zeroed even when draining is skipped because a partition
		// is active.
		const uint32_t surplus = g.surplus_tokens.exchange(0);
		if (surplus != 0 && !g.partition_active) {
			uint32_t acquired = 0;
			// Drains without blocking at most surplus + 4 signals, stopping at the first
			// unsignalled wait; the total feeds take_total.
			for (uint32_t i = 0; i < surplus + 4; i++) {
				if (WaitForSingleObject(waitable, 0) != WAIT_OBJECT_0) {
					break;
				}
				acquired++;
			}
			g.drained_total.fetch_add(acquired);
			if (acquired > 2 && !g.drained_logged) {
				g.drained_logged = true;
				U_LOG_W("Late-weave: drained %u surplus waitable tokens after repaints (#868 interplay; logged once)",
				        acquired);
			}
		}

		uint64_t stage1_ns = 0;
		// Stage 1: wait up to 100 ms for the waitable unless a token is already held; a timeout is
		// counted and leaves token_held false, and returns within 2 ms count as instant.
		if (!g.token_held) {
			const int64_t w0 = os_monotonic_get_ns();
			const DWORD r = WaitForSingleObject(waitable, 100);
			stage1_ns = (uint64_t)(os_monotonic_get_ns() - w0);
			timed_out = r == WAIT_TIMEOUT;
			g.token_held = !timed_out;
			if (timed_out) {
				g.waitable_timeouts.fetch_add(1);
			}
			if (stage1_ns <= 2 * k_ms) {
				g.instant_returns.fetch_add(1);
			}
			raise_peak(g.peak_wait_ns, stage1_ns);
		}
		const uint64_t now = (uint64_t)os_monotonic_get_ns();
		// A mark is late when more than 1.15 periods passed since the last stage-2 end, e.g. more
		// than about 19.2 ms at a 16.7 ms period.
		const bool late = g.last_stage2_end_ns != 0 &&
		                  (double)(now - g.last_stage2_end_ns) > 1.15 * period_or_unknown();

		const int64_t s2_start = os_monotonic_get_ns();
		if (t->composition) {
			bool clock_ran = false;
			// The compositor-clock wait only follows an instant, on-time stage 1; a governor hold
			// deadline in QPC ticks suppresses it until passed, then the hold is recorded as
			// started and cleared.
			if (!(stage1_ns > 2 * k_ms || timed_out || late)) {
				bool run = true;
				if (g.gov.stage2_hold_until_qpc != 0) {
					if (qpc_now() < g.gov.stage2_hold_until_qpc) {
						run = false;
					} else {
						g.gov.stage2_hold_started_qpc = g.gov.stage2_hold_until_qpc;
						g.gov.stage2_hold_until_qpc = 0;
					}
				}
				if (run) {
					clock_ran = comp_weave_latency_wait_compositor_clock((uint64_t)g.gov.period_ns);
				}
			}
			if (!g.stage2_source_logged) {
				g.stage2_source_logged = true;
				U_LOG_W("Late-weave: live-path stage-2 source = %s",
				        clock_ran || stage1_ns > 2 * k_ms ? "DComp compositor clock / tick-aligned pickup"
				                                          : "none (waitable only)");
			}
		} else {
			// HWND chains use the present-count wait as their stage 2 instead.
			present_count_wait(t);
		}
		const int64_t s2_end = os_monotonic_get_ns();
		// The stage-2 end is recorded even when nothing ran, so lateness is always measured from
		// the previous mark.
		g.last_stage2_end_ns = (uint64_t)s2_end;
		raise_peak(g.peak_stage2_ns, (uint64_t)(s2_end - s2_start));
	}

	comp_weave_latency_csv_open(&g.harness, k_site);
	// Arms the harness for an application frame with its predicted display time; weave_begin arms
	// repaints with 0 instead.
	comp_weave_latency_arm(&g.harness, qpc_now(), predicted_display_time_ns, false);

	// After a stage-1 timeout the governor's interval and window counters restart, so the stall is
	// not counted as saturation.
	if (timed_out) {
		g.gov.last_mark_qpc = 0;
		g.gov.interval_ema_ns = 0.0;
		g.gov.starved_marks = 0;
		g.gov.calm_marks = 0;
		g.gov.window_marks = 0;
		g.gov.window_slips = 0;
		g.gov.quiet_windows = 0;
	}

	if (waitable != nullptr) {
		// A nonzero change means the governor raised or lowered its depth; the new depth goes to
		// the chain, and raising and lowering each log only once.
		const int change = comp_weave_latency_on_mark(&g.gov, comp_weave_latency_qpc_frequency(&g.harness));
		if (change != 0) {
			IDXGISwapChain2 *sc2 = nullptr;
			if (SUCCEEDED(t->swap_chain->QueryInterface(__uuidof(IDXGISwapChain2), (void **)&sc2))) {
				sc2->SetMaximumFrameLatency((UINT)g.gov.depth);
				sc2->Release();
			}
			bool &logged = change > 0 ? g.raised_logged : g.lowered_logged;
			if (!logged) {
				logged = true;
				U_LOG_W("Late-weave: saturation %s -> max latency %d (frame interval %.1f ms vs display period "
				        "%.1f ms)",
				        change > 0 ? "backoff engaged" : "cleared, probing return", g.gov.depth,
				        g.gov.interval_ema_ns / 1e6, g.gov.period_ns / 1e6);
			}
		}
	}
}

void
comp_d3d11_target_weave_begin(bool is_3d)
{
	comp_frame_witness_note_weave(&g.witness, true, is_3d);
	comp_weave_latency_csv_open(&g.harness, k_site);
	const uint64_t now = qpc_now();
	comp_weave_latency_arm(&g.harness, now, 0, true);
	// Announces that the next present on this thread is a repaint's; comp_d3d11_target_present
	// consumes the announcement.
	g.next_present_is_repaint = true;
	g.repaint_thread_id = GetCurrentThreadId();
	g.gov.last_repaint_qpc = now;
}

bool
comp_d3d11_target_repaint_admit(struct comp_d3d11_target *t)
{
	// Admits without taking a token when the cap is off, there is no waitable, or a repaint token
	// is already held.
	if (!debug_get_switch_queue_cap() || t == nullptr || t->waitable == nullptr ||
	    g.repaint_token) {
		return true;
	}
	// Non-blocking take; if the waitable is unsignalled the present queue is at its frame-latency
	// cap, so the repaint is refused and counted when the trace is on.
	if (WaitForSingleObject(t->waitable, 0) == WAIT_OBJECT_0) {
		g.repaint_token = true;
		return true;
	}
	if (g.harness.trace_state == COMP_WEAVE_LATENCY_ON) {
		g.harness.trace.repaints_refused++;
	}
	if (!g.refusal_logged) {
		g.refusal_logged = true;
		U_LOG_W("#1339: repaint refused \xe2\x80\x94 the present queue is at the frame-latency cap, and a repaint "
		        "queued behind a pending present is latency, not a fill (logged once; the horizon trace row counts "
		        "them; HVN_WEAVE_REPAINT_QUEUE_CAP=0 restores the old behaviour)");
	}
	return false;
}

static void
sleep_until_ns(uint64_t when_ns)
{
	const int64_t now = os_monotonic_get_ns();
	// Sleeps whole milliseconds toward when_ns, truncating; less than 1 ms ahead, or a time
	// already past, means no sleep.
	if ((int64_t)when_ns - now >= (int64_t)k_ms) {
		Sleep((DWORD)(((int64_t)when_ns - now) / (int64_t)k_ms));
	}
}

void
comp_d3d11_target_repaint_pace(struct comp_d3d11_target *t)
{
	// Composition: sleep until one period after the last pace only if that point is ahead and less
	// than two periods away, then wait on the compositor clock.
	if (t != nullptr && t->composition) {
		const double p = period_or_unknown();
		const uint64_t now = (uint64_t)os_monotonic_get_ns();
		if (g.last_pace_ns != 0) {
			const uint64_t next = g.last_pace_ns + (uint64_t)p;
			if (next > now && (double)(next - now) < 2.0 * p) {
				sleep_until_ns(next);
			}
		}
		g.last_pace_ns = (uint64_t)os_monotonic_get_ns();
		comp_weave_latency_wait_compositor_clock((uint64_t)p);
		return;
	}
	if (t != nullptr && t->waitable != nullptr) {
		present_count_wait(t);
	}
	// HWND chains sleep min(0.75p, p − l) after the count wait: 16.7 ms and 5 ms give 11.7 ms, so
	// Sleep(11); a latency of a full period or more gives no sleep.
	const double p = g.gov.period_ns;
	const double l = (double)g.harness.app_latency_ns;
	if (p > 0.0 && l > 0.0) {
		double s = 0.75 * p < p - l ? 0.75 * p : p - l;
		const DWORD ms = s > 0.0 ? (DWORD)(s / 1e6) : 0;
		if (ms > 0) {
			if (!g.pacing_logged) {
				g.pacing_logged = true;
				U_LOG_W("#884: repaint late-weave pacing engaged (period %.1f ms, weave residual %.1f ms, sleeping "
				        "%.1f ms)",
				        p / 1e6, l / 1e6, (double)ms);
			}
			Sleep(ms);
		}
	}
}

/*
 *
 * Timing inputs.
 *
 */

void
comp_d3d11_target_set_wait_flag(struct comp_d3d11_target *t, bool partition_active)
{
	(void)t;
	// The flag is process-wide; the target argument plays no part.
	g.partition_active = partition_active;
}

double
comp_d3d11_target_cache_period(double fallback, uint64_t period_ns)
{
	// A zero period returns the fallback; otherwise the first nonzero period is kept and later
	// values are ignored.
	if (period_ns == 0) {
		return fallback;
	}
	if (g.gov.period_ns <= 0.0) {
		g.gov.period_ns = (double)period_ns;
	}
	return g.gov.period_ns;
}

uint64_t
comp_d3d11_target_get_frame_period_ns(struct comp_d3d11_target *t)
{
	(void)t;
	return g.gov.period_ns > 0.0 ? (uint64_t)g.gov.period_ns : 0;
}

uint64_t
comp_d3d11_target_get_vblank_anchor_ns(struct comp_d3d11_target *t)
{
	(void)t;
	// The application latency is returned only when it is set and was stamped within the last 250
	// ms; a stamp ahead of now also gives 0.
	if (g.harness.app_latency_ns == 0 || g.harness.app_latency_stamp_qpc == 0) {
		return 0;
	}
	const uint64_t f = comp_weave_latency_qpc_frequency(&g.harness);
	const uint64_t now = qpc_now();
	if (now < g.harness.app_latency_stamp_qpc ||
	    comp_qpc_to_ns(now - g.harness.app_latency_stamp_qpc, f) > 250 * k_ms) {
		return 0;
	}
	return g.harness.app_latency_ns;
}

uint64_t
comp_d3d11_target_get_dp_forward_horizon_ns(struct comp_d3d11_target *t)
{
	(void)t;
	return comp_weave_latency_dp_forward_horizon_ns(&g.harness);
}

uint64_t
comp_d3d11_target_prediction_horizon_ns(void)
{
	// The legacy prediction switch turns the horizon off (0).
	if (debug_get_switch_predict_legacy()) {
		return 0;
	}
	const uint64_t p = g.gov.period_ns > 0.0 ? (uint64_t)g.gov.period_ns : 0;
	const uint64_t w = g.gov.wait_to_mark_ema_ns > 0.0 ? (uint64_t)g.gov.wait_to_mark_ema_ns : 0;
	return comp_d3d11_target_horizon_from(g.harness.app_latency_ns, w, p);
}

void
comp_d3d11_target_mark_present_qpc(void)
{
	// Stamped in QPC ticks like the rest of the governor's times.
	g.gov.wait_stamp_qpc = qpc_now();
}

uint64_t
comp_d3d11_target_take_peak_a(void)
{
	// The take_* accessors read and reset their statistic in one exchange, so each interval is
	// reported once.
	return g.peak_stage2_ns.exchange(0);
}

uint64_t
comp_d3d11_target_take_total(void)
{
	return g.drained_total.exchange(0);
}

uint64_t
comp_d3d11_target_take_count_a(void)
{
	return g.instant_returns.exchange(0);
}

uint64_t
comp_d3d11_target_take_count_b(void)
{
	return g.waitable_timeouts.exchange(0);
}

uint64_t
comp_d3d11_target_take_peak_b(void)
{
	return g.peak_wait_ns.exchange(0);
}

bool
comp_d3d11_target_has_waitable(const struct comp_d3d11_target *t)
{
	return t != nullptr && t->waitable != nullptr;
}

uint64_t
comp_d3d11_target_present_count(void)
{
	// Counts every present started on any target, including failed and dropped ones.
	return g.present_counter.load();
}

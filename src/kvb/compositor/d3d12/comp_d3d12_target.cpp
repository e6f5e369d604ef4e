// The D3D12 presentation target (see comp_d3d12_target.h).
//
// Nothing here throws: the DXGI and D3D calls are plain COM calls checked by
// their HRESULT.
#include "comp_d3d12_target_internal.h"

#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_switch.h"
#include "d3d_com.hpp"
#include "d3d_swap_chain_desc.h"
#include "util/u_logging.h"
#include "util/u_win_window.h"

#include <dcomp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// HVN_PRESENT_OPAQUE forces an opaque HWND present even when transparency is requested.
// HVN_LATE_WEAVE defaults to on and, when on, makes the swap chain waitable.
DEBUG_GET_ONCE_BOOL_OPTION(d3d12_present_opaque, "HVN_PRESENT_OPAQUE", false)
DEBUG_GET_ONCE_SWITCH(late_weave, "HVN_LATE_WEAVE", U_SWITCH_OFF_IF_0, true)

namespace {

// Site name passed to the frame witness and the latency harness.
constexpr const char *k_site = "d3d12";
// Nanoseconds per millisecond.
constexpr uint64_t k_ms = 1000000ull;
// Period used until the governor knows the display period, about one 60 Hz frame.
constexpr double k_unknown_period_ns = 16.7e6;
// Back-buffer count. It sizes the RTV heap, the GetBuffer loop and ResizeBuffers, and bounds the
// indices the getters accept.
constexpr uint32_t k_buffers = 3;
constexpr UINT k_waitable_flag = DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT;
// Bounds, in milliseconds: child creation, waiting for a given-up child thread, ending the child,
// the stage-1 waitable wait, and the wait for the swap-chain creation lock.
constexpr DWORD k_child_create_ms = 5000;
constexpr DWORD k_child_failed_ms = 1000;
constexpr DWORD k_child_end_ms = 5000;
constexpr DWORD k_waitable_ms = 100;
constexpr DWORD k_swap_chain_lock_ms = 10000;

// The process's swapchains are made one at a time: under Wine, D3D12
// swapchains made on several threads at once crashed inside the Vulkan
// surface query of their creation (winevulkan's
// vkGetPhysicalDeviceSurfaceSupportKHR thunk asserted and the process ended).
std::timed_mutex g_swap_chain_lock;

// Reinterprets the HRESULT as unsigned so it prints with %08x.
unsigned
hr_bits(HRESULT hr)
{
	return static_cast<unsigned>(hr);
}

using hvn::d3d::com_release;


// Raw performance-counter ticks, the unit of the governor's and harness's *_qpc fields.
uint64_t
qpc_now()
{
	LARGE_INTEGER li;
	QueryPerformanceCounter(&li);
	return (uint64_t)li.QuadPart;
}

// Falls back to k_unknown_period_ns while gov.period_ns is not positive.
double
period_of(const comp_d3d12_pacing &p)
{
	return p.gov.period_ns > 0.0 ? p.gov.period_ns : k_unknown_period_ns;
}

/*
 *
 * Child window.
 *
 */

LRESULT CALLBACK
child_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
	// Posting WM_QUIT on WM_DESTROY ends the child thread's message loop.
	if (msg == WM_DESTROY) {
		PostQuitMessage(0);
		return 0;
	}
	return DefWindowProcW(hwnd, msg, wp, lp);
}

DWORD WINAPI
child_window_thread_func(LPVOID param)
{
	auto *cw = static_cast<comp_d3d12_child_window *>(param);
	// The class is registered once per process (the static initialiser runs once). A class that
	// already exists counts as success.
	static const ATOM registered = [] {
		WNDCLASSEXW wc = {};
		wc.cbSize = sizeof(wc);
		wc.lpfnWndProc = child_window_proc;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = L"CompD3D12ChildWindow";
		ATOM a = RegisterClassExW(&wc);
		return a != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS ? (ATOM)1 : (ATOM)0;
	}();
	(void)registered;
	HWND child = u_win_create_window(cw->give_up, WS_EX_NOPARENTNOTIFY, L"CompD3D12ChildWindow", L"",
	                                 WS_CHILD | WS_VISIBLE, 0, 0, cw->width, cw->height, cw->parent, nullptr,
	                                 GetModuleHandleW(nullptr), nullptr);
	if (child == nullptr) {
		U_LOG_E("Child window thread: CreateWindowExW failed: %lu", GetLastError());
		// ready is set even on failure so the creator stops waiting at once; cw->child stays null,
		// and the creator checks it.
		SetEvent(cw->ready);
		u_win_window_thread_end();
		return 1;
	}
	// The child is stored before ready is set, so the creator sees it as soon as its wait returns.
	cw->child = child;
	SetEvent(cw->ready);
	// Made after its creator stopped waiting: nobody will close it.
	if (WaitForSingleObject(cw->give_up, 0) == WAIT_OBJECT_0) {
		DestroyWindow(child);
	}
	U_LOG_I("Child window thread: HWND=%p (parent=%p), running message loop", (void *)child, (void *)cw->parent);
	MSG msg;
	// GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
	while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
		TranslateMessage(&msg);
		DispatchMessageW(&msg);
	}
	U_LOG_I("Child window thread: exiting");
	u_win_window_thread_end();
	return 0;
}

// Waits at most ms for handle, dispatching the messages other threads send
// to this one meanwhile; true when the handle was signalled.
bool
wait_dispatching_sent(HANDLE handle, DWORD ms)
{
	// The elapsed time is computed in DWORD arithmetic, so the subtraction stays right across a
	// GetTickCount wrap.
	const DWORD start = GetTickCount();
	for (;;) {
		const DWORD elapsed = GetTickCount() - start;
		if (elapsed >= ms) {
			return false;
		}
		// QS_SENDMESSAGE wakes the wait only for messages sent to this thread, not posted ones.
		// WAIT_OBJECT_0 + 1 means such messages are pending.
		const DWORD r = MsgWaitForMultipleObjects(1, &handle, FALSE, ms - elapsed, QS_SENDMESSAGE);
		if (r == WAIT_OBJECT_0) {
			return true;
		}
		if (r != WAIT_OBJECT_0 + 1) {
			return false; // time-out or failure
		}
		MSG msg;
		// The loop handles every pending sent message before the wait resumes with the remaining
		// time.
		while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_SENDMESSAGE)) {
		}
	}
}

void
close_child_record(comp_d3d12_child_window *cw)
{
	// Null handles are skipped, such as events that were never created or ready after a successful
	// create.
	for (HANDLE h : {cw->ready, cw->give_up, cw->thread}) {
		if (h != nullptr) {
			CloseHandle(h);
		}
	}
	std::free(cw);
}

comp_d3d12_child_window *
create_child_window_threaded(HWND parent, uint32_t width, uint32_t height)
{
	// calloc leaves child null, which is how failure is detected, and leaves every handle null for
	// close_child_record.
	auto *cw = static_cast<comp_d3d12_child_window *>(std::calloc(1, sizeof(comp_d3d12_child_window)));
	if (cw == nullptr) {
		return nullptr;
	}
	cw->parent = parent;
	cw->width = (int32_t)width;
	cw->height = (int32_t)height;
	// Both events are manual-reset, so once set they stay signalled for any later wait.
	cw->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	cw->give_up = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	if (cw->ready == nullptr || cw->give_up == nullptr) {
		U_LOG_E("Failed to create child window ready event");
		close_child_record(cw);
		return nullptr;
	}
	cw->thread = CreateThread(nullptr, 0, child_window_thread_func, cw, 0, nullptr);
	if (cw->thread == nullptr) {
		U_LOG_E("Failed to create child window thread");
		close_child_record(cw);
		return nullptr;
	}
	// The new child may send messages to the parent, whose thread may be
	// this one: keep dispatching sent messages while waiting.
	const bool fired = wait_dispatching_sent(cw->ready, k_child_create_ms);
	if (!fired || cw->child == nullptr) {
		U_LOG_E("Child window thread failed to create HWND");
		// The thread stops waiting for its turn to make the window and is
		// waited for; one still inside the window system after the bound
		// keeps the record, which is then never freed under it.
		SetEvent(cw->give_up);
		if (!wait_dispatching_sent(cw->thread, k_child_failed_ms)) {
			U_LOG_E("Child window thread has not ended %lu ms after it was given up; leaving it", k_child_failed_ms);
			return nullptr;
		}
		close_child_record(cw);
		return nullptr;
	}
	// ready is no longer needed once the child exists; nulling it lets close_child_record skip it.
	// give_up and thread stay for end_child_window.
	CloseHandle(cw->ready);
	cw->ready = nullptr;
	return cw;
}

void
end_child_window(comp_d3d12_child_window *&cw)
{
	if (cw == nullptr) {
		return;
	}
	// WM_CLOSE makes DefWindowProcW destroy the child; WM_DESTROY then posts quit, and the child
	// thread's loop ends.
	PostMessageW(cw->child, WM_CLOSE, 0, 0);
	// Destroying the child sends messages to its parent, whose thread may be
	// this one: dispatch sent messages while waiting for the thread.
	if (!wait_dispatching_sent(cw->thread, k_child_end_ms)) {
		U_LOG_W("D3D12 target: the child window thread did not end within %lu ms", k_child_end_ms);
	}
	close_child_record(cw);
	cw = nullptr;
}

/*
 *
 * Creation.
 *
 */

D3D12_CPU_DESCRIPTOR_HANDLE
rtv_of(const comp_d3d12_target *t, uint32_t index)
{
	// The RTV of back buffer index is the heap start plus index times the descriptor increment.
	D3D12_CPU_DESCRIPTOR_HANDLE h = t->rtv_heap->GetCPUDescriptorHandleForHeapStart();
	h.ptr += (SIZE_T)index * t->rtv_increment;
	return h;
}

// Runs at creation and after each ResizeBuffers; buffer i gets its RTV in heap slot i.
kvb_result
acquire_back_buffers(comp_d3d12_target *t)
{
	for (uint32_t i = 0; i < k_buffers; i++) {
		HRESULT hr =
		    t->swap_chain->GetBuffer(i, __uuidof(ID3D12Resource), reinterpret_cast<void **>(&t->back_buffers[i]));
		if (FAILED(hr)) {
			// Nulled so release_back_buffers does not touch the failed slot; earlier buffers
			// remain held.
			t->back_buffers[i] = nullptr;
			U_LOG_E("Failed to get back buffer %u: 0x%08x", i, hr_bits(hr));
			return KVB_ERROR_D3D;
		}
		t->device->CreateRenderTargetView(t->back_buffers[i], nullptr, rtv_of(t, i));
	}
	return KVB_SUCCESS;
}

// The back buffers must be released before ResizeBuffers, which fails while references to them
// remain.
void
release_back_buffers(comp_d3d12_target *t)
{
	for (ID3D12Resource *&b : t->back_buffers) {
		com_release(b);
	}
}

void
release_all(comp_d3d12_target *t)
{
	// The back buffers and DComp objects are released before the swap chain, and the child window
	// is ended after it.
	release_back_buffers(t);
	com_release(t->dcomp_visual);
	com_release(t->dcomp_target);
	com_release(t->dcomp_device);
	if (t->waitable != nullptr) {
		CloseHandle(t->waitable);
		t->waitable = nullptr;
	}
	com_release(t->swap_chain);
	end_child_window(t->child);
	com_release(t->rtv_heap);
}

void
free_target(comp_d3d12_target *t)
{
	release_all(t);
	// pacing was built with placement new, so its destructor is called explicitly before free.
	t->pacing.~comp_d3d12_pacing();
	std::free(t);
}

int
default_present_wait(comp_d3d12_target *t, uint32_t target_count)
{
	// The default present_wait. present_count_wait calls it through t->present_wait.
	comp_present_chain chain = comp_present_chain_from_dxgi((IDXGISwapChain *)t->swap_chain);
	return comp_weave_latency_wait_present_count(&chain, target_count, (uint64_t)t->pacing.gov.period_ns,
	                                             comp_weave_latency_qpc_frequency(&t->pacing.harness));
}

HRESULT
create_dcomp(comp_d3d12_target *t)
{
	using create_device2_fn = HRESULT(WINAPI *)(IUnknown *, REFIID, void **);
	// dcomp.dll is loaded at run time; a missing module or export gives E_NOTIMPL.
	HMODULE dcomp = LoadLibraryW(L"dcomp.dll");
	auto create =
	    dcomp != nullptr ? (create_device2_fn)(void *)GetProcAddress(dcomp, "DCompositionCreateDevice2") : nullptr;
	HRESULT hr = create != nullptr ? create(nullptr, __uuidof(IDCompositionDevice),
	                                        reinterpret_cast<void **>(&t->dcomp_device))
	                               : E_NOTIMPL;
	if (FAILED(hr)) {
		t->dcomp_device = nullptr;
		U_LOG_E("DCompositionCreateDevice2 failed: 0x%08x", hr_bits(hr));
		return hr;
	}
	// TRUE places the target above the window's other content.
	hr = t->dcomp_device->CreateTargetForHwnd(t->hwnd, TRUE, &t->dcomp_target);
	if (FAILED(hr)) {
		t->dcomp_target = nullptr;
		U_LOG_E("IDCompositionDevice::CreateTargetForHwnd failed: 0x%08x", hr_bits(hr));
		return hr;
	}
	hr = t->dcomp_device->CreateVisual(&t->dcomp_visual);
	if (FAILED(hr)) {
		t->dcomp_visual = nullptr;
		U_LOG_E("IDCompositionDevice::CreateVisual failed: 0x%08x", hr_bits(hr));
		return hr;
	}
	// The visual shows the composition swap chain; Commit makes the tree take effect.
	hr = t->dcomp_visual->SetContent(t->swap_chain);
	if (SUCCEEDED(hr)) {
		hr = t->dcomp_target->SetRoot(t->dcomp_visual);
	}
	if (SUCCEEDED(hr)) {
		hr = t->dcomp_device->Commit();
	}
	if (FAILED(hr)) {
		U_LOG_E("DComp visual setup failed: 0x%08x", hr_bits(hr));
	}
	return hr;
}

kvb_result
create_target(HWND hwnd,
              ID3D12Device *device,
              ID3D12CommandQueue *queue,
              IDXGIFactory4 *factory,
              uint32_t width,
              uint32_t height,
              bool transparent,
              comp_d3d12_target **out_target)
{
	// calloc zeroes every pointer, so free_target on any failure path releases only what was made.
	auto *t = static_cast<comp_d3d12_target *>(std::calloc(1, sizeof(comp_d3d12_target)));
	if (t == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	// pacing is constructed in place because calloc runs no constructors.
	new (&t->pacing) comp_d3d12_pacing();
	t->pacing.gov = COMP_WEAVE_LATENCY_GOVERNOR_INIT;
	t->pacing.witness = COMP_FRAME_WITNESS_INIT;
	t->device = device;
	t->queue = queue;
	t->hwnd = hwnd;
	t->width = width;
	t->height = height;
	t->present_wait = default_present_wait;

	const bool opaque_forced = debug_get_bool_option_d3d12_present_opaque();
	// Transparency needs a window and must not be forced off by HVN_PRESENT_OPAQUE.
	t->transparent = transparent && hwnd != nullptr && !opaque_forced;
	t->pacing.stale = 0;
	if (transparent && hwnd != nullptr && opaque_forced) {
		U_LOG_W("HVN_PRESENT_OPAQUE: HWND flip-model opaque present; DP compose-under-bg keeps the transparent look "
		        "(#833)");
	}

	D3D12_DESCRIPTOR_HEAP_DESC hd = {};
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
	hd.NumDescriptors = k_buffers;
	HRESULT hr = device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(&t->rtv_heap));
	if (FAILED(hr)) {
		t->rtv_heap = nullptr;
		U_LOG_E("Failed to create RTV descriptor heap: 0x%08x", hr_bits(hr));
		free_target(t);
		return KVB_ERROR_D3D;
	}
	t->rtv_increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);

	// The buffers are RGBA8 UNORM, with premultiplied alpha for the composition chain and ignored
	// alpha for the HWND chain. The waitable flag is set only when late weave is on.
	const DXGI_SWAP_CHAIN_DESC1 sd =
	    d3d_swap_chain_desc1(width, height, DXGI_FORMAT_R8G8B8A8_UNORM, k_buffers,
	                         t->transparent ? DXGI_ALPHA_MODE_PREMULTIPLIED : DXGI_ALPHA_MODE_IGNORE,
	                         debug_get_switch_late_weave() ? k_waitable_flag : 0);
	// Kept because ResizeBuffers must be given the same flags.
	t->swap_chain_flags = sd.Flags;

	if (factory == nullptr) {
		U_LOG_E("comp_d3d12_target_create: no DXGI factory");
		free_target(t);
		return KVB_ERROR_D3D;
	}

	IDXGISwapChain1 *sc1 = nullptr;
	// The lock is deferred and then tried for up to k_swap_chain_lock_ms; on timeout, creation
	// goes ahead without it.
	std::unique_lock<std::timed_mutex> made_alone(g_swap_chain_lock, std::defer_lock);
	if (!made_alone.try_lock_for(std::chrono::milliseconds(k_swap_chain_lock_ms))) {
		U_LOG_W("D3D12 target: another swapchain is still being made after %lu ms; making this one beside it",
		        k_swap_chain_lock_ms);
	}
	if (t->transparent) {
		// The composition chain is bound to no window; create_dcomp attaches it to the HWND.
		hr = factory->CreateSwapChainForComposition(queue, &sd, nullptr, &sc1);
		if (SUCCEEDED(hr)) {
			U_LOG_W("Transparent HWND opt-in: DComp + flip-model swapchain (FLIP_DISCARD + PREMULTIPLIED, bc=%u)",
			        k_buffers);
		}
	} else {
		DXGI_SWAP_CHAIN_FULLSCREEN_DESC fd = {};
		fd.Windowed = TRUE;
		HWND present_hwnd = hwnd;
		hr = factory->CreateSwapChainForHwnd(queue, present_hwnd, &sd, &fd, nullptr, &sc1);
		// The HWND already has a swap chain. A child window, placed at (0,0) with the target's
		// size and run on its own thread, takes the new one.
		if (hr == E_ACCESSDENIED) {
			U_LOG_W("HWND %p already has a swapchain (E_ACCESSDENIED). Creating child window on dedicated thread.",
			        (void *)hwnd);
			t->child = create_child_window_threaded(hwnd, width, height);
			if (t->child == nullptr) {
				free_target(t);
				return KVB_ERROR_D3D;
			}
			present_hwnd = t->child->child;
			hr = factory->CreateSwapChainForHwnd(queue, present_hwnd, &sd, &fd, nullptr, &sc1);
		}
		// Its result is not checked.
		factory->MakeWindowAssociation(present_hwnd, DXGI_MWA_NO_ALT_ENTER);
	}
	// Unlocks only if the lock was taken; unlocking an unowned unique_lock throws.
	if (made_alone.owns_lock()) {
		made_alone.unlock();
	}
	if (FAILED(hr)) {
		U_LOG_E("Failed to create swapchain: 0x%08x", hr_bits(hr));
		free_target(t);
		return KVB_ERROR_D3D;
	}
	// IDXGISwapChain3 provides the current back-buffer index and, through its base interfaces,
	// frame-latency control. t holds its own reference, so sc1 is released.
	hr = sc1->QueryInterface(__uuidof(IDXGISwapChain3), reinterpret_cast<void **>(&t->swap_chain));
	sc1->Release();
	if (FAILED(hr)) {
		t->swap_chain = nullptr;
		U_LOG_E("Failed to get IDXGISwapChain3: 0x%08x", hr_bits(hr));
		free_target(t);
		return KVB_ERROR_D3D;
	}

	if ((t->swap_chain_flags & k_waitable_flag) != 0) {
		// The waitable's maximum latency starts at the governor's value; weave_mark later changes
		// it as gov.depth moves.
		const int32_t latency = comp_weave_latency_get_max_latency(&t->pacing.gov);
		t->swap_chain->SetMaximumFrameLatency((UINT)latency);
		t->waitable = t->swap_chain->GetFrameLatencyWaitableObject();
		U_LOG_W("Late-weave: D3D12 swapchain waitable, max latency %d%s (waitable=%p)", latency,
		        latency == 1 && t->pacing.gov.autobackoff == 1 ? " + saturation auto-backoff" : "",
		        (void *)t->waitable);
	}

	// DComp is set up after the swap chain exists, since the visual's content is that chain.
	if (t->transparent && FAILED(create_dcomp(t))) {
		free_target(t);
		return KVB_ERROR_D3D;
	}

	kvb_result ret = acquire_back_buffers(t);
	if (ret != KVB_SUCCESS) {
		free_target(t);
		return ret;
	}
	*out_target = t;
	U_LOG_I("Created D3D12 target: %ux%u", width, height);
	return KVB_SUCCESS;
}

/*
 *
 * Late weave.
 *
 */

// Stage 2 on the swap chain's statistics: wait until the frames queued before
// this one reached the screen. Eight time-outs in a row mean the chain's
// statistics are stale: the wait is then disabled for this target.
void
present_count_wait(comp_d3d12_target *t)
{
	comp_d3d12_pacing &p = t->pacing;
	// A negative stale means the wait has been disabled for this target for good.
	if (p.stale < 0) {
		return;
	}
	// The allowed number of frames in flight is the governor's depth, at least 1.
	const uint32_t allowed = (uint32_t)(p.gov.depth < 1 ? 1 : p.gov.depth);
	// Example: with depth 2 and last_present_count 5, it waits for present count 4; with a count
	// of 1 or less nothing is waited for.
	if (p.last_present_count <= allowed - 1) {
		return;
	}
	const int r = t->present_wait(t, p.last_present_count - (allowed - 1));
	// Timeouts add to the counter and a reached count clears it; other results leave it as it is.
	if (r == COMP_PRESENT_WAIT_TIMED_OUT) {
		if (++p.stale >= 8) {
			p.stale = -1;
			U_LOG_W("Late-weave: frame statistics stale on this chain \xe2\x80\x94 stage-2 scanout wait disabled");
		}
	} else if (r == COMP_PRESENT_WAIT_REACHED) {
		p.stale = 0;
	}
}

} // namespace

extern "C" kvb_result
comp_d3d12_target_create(void *hwnd,
                         ID3D12Device *device,
                         ID3D12CommandQueue *queue,
                         IDXGIFactory4 *factory,
                         uint32_t width,
                         uint32_t height,
                         bool transparent,
                         comp_d3d12_target **out_target)
{
	// The factory is not checked here; create_target rejects a null one.
	if (out_target == nullptr || device == nullptr || queue == nullptr) {
		return KVB_ERROR_D3D;
	}
	*out_target = nullptr;
	return create_target(static_cast<HWND>(hwnd), device, queue, factory, width, height, transparent, out_target);
}

extern "C" void
comp_d3d12_target_destroy(comp_d3d12_target **target_ptr)
{
	if (target_ptr == nullptr || *target_ptr == nullptr) {
		return;
	}
	comp_d3d12_target *t = *target_ptr;
	// The harness is told of the destruction before the target's resources are freed.
	comp_weave_latency_target_destroyed(&t->pacing.harness);
	free_target(t);
	*target_ptr = nullptr;
}

extern "C" kvb_result
comp_d3d12_target_present(comp_d3d12_target *t, uint32_t sync_interval)
{
	if (t == nullptr || t->swap_chain == nullptr) {
		return KVB_ERROR_D3D;
	}
	const HRESULT hr = t->swap_chain->Present(sync_interval, 0);
	if (SUCCEEDED(hr)) {
		// The witness counts only successful presents, while the harness below sees every attempt.
		comp_frame_witness_count_present(&t->pacing.witness, k_site, os_monotonic_get_ns());
	}
	comp_present_chain chain = comp_present_chain_from_dxgi((IDXGISwapChain *)t->swap_chain);
	comp_weave_latency_on_present(&t->pacing.harness, k_site, &chain, &t->pacing.gov);
	if (FAILED(hr)) {
		U_LOG_E("Present failed: 0x%08x", hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	// last_present_count is tracked only when the chain is waitable; present_count_wait reads it.
	if (t->waitable != nullptr) {
		UINT count = 0;
		if (SUCCEEDED(t->swap_chain->GetLastPresentCount(&count))) {
			t->pacing.last_present_count = count;
		}
	}
	// The DComp path commits after each present.
	if (t->dcomp_device != nullptr) {
		t->dcomp_device->Commit();
	}
	return KVB_SUCCESS;
}

extern "C" kvb_result
comp_d3d12_target_resize(comp_d3d12_target *t, uint32_t width, uint32_t height)
{
	if (t == nullptr) {
		return KVB_ERROR_D3D;
	}
	// An unchanged size returns at once and keeps the current back buffers.
	if (t->width == width && t->height == height) {
		return KVB_SUCCESS;
	}
	release_back_buffers(t);
	// DXGI_FORMAT_UNKNOWN keeps the existing format, and the flags are the ones used at creation.
	HRESULT hr = t->swap_chain->ResizeBuffers(k_buffers, width, height, DXGI_FORMAT_UNKNOWN, t->swap_chain_flags);
	// The back buffers are already released here, so get_back_buffer returns null until a resize
	// succeeds.
	if (FAILED(hr)) {
		U_LOG_E("Failed to resize swapchain: 0x%08x", hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	t->width = width;
	t->height = height;
	return acquire_back_buffers(t);
}

extern "C" void
comp_d3d12_target_resize_child_window(comp_d3d12_target *t, uint32_t width, uint32_t height)
{
	if (t == nullptr || t->child == nullptr) {
		return;
	}
	// Moves only the child window; the swap chain's buffers change size through
	// comp_d3d12_target_resize.
	MoveWindow(t->child->child, 0, 0, (int)width, (int)height, TRUE);
}

extern "C" void
comp_d3d12_target_get_size(const comp_d3d12_target *t, uint32_t *out_width, uint32_t *out_height)
{
	*out_width = t != nullptr ? t->width : 0;
	*out_height = t != nullptr ? t->height : 0;
}

extern "C" uint32_t
comp_d3d12_target_get_current_index(comp_d3d12_target *t)
{
	// Returns 0 when there is no target or swap chain.
	return t != nullptr && t->swap_chain != nullptr ? t->swap_chain->GetCurrentBackBufferIndex() : 0;
}

extern "C" ID3D12Resource *
comp_d3d12_target_get_back_buffer(comp_d3d12_target *t, uint32_t index)
{
	return t != nullptr && index < k_buffers ? t->back_buffers[index] : nullptr;
}

extern "C" uint64_t
comp_d3d12_target_get_rtv_handle(comp_d3d12_target *t, uint32_t index)
{
	// Returns 0 for an index at or past k_buffers, else the RTV's CPU pointer as an integer.
	return t != nullptr && index < k_buffers ? (uint64_t)rtv_of(t, index).ptr : 0;
}

extern "C" bool
comp_d3d12_target_has_child_window(const comp_d3d12_target *t)
{
	return t != nullptr && t->child != nullptr;
}

extern "C" void *
comp_d3d12_target_get_present_hwnd(const comp_d3d12_target *t)
{
	if (t == nullptr) {
		return nullptr;
	}
	// The present window is the child when one was made because the parent already had a swap
	// chain.
	return t->child != nullptr ? t->child->child : t->hwnd;
}

// Drains the tokens the repaints left behind on the waitable.
static void
drain_repaint_tokens(comp_d3d12_target *t)
{
	comp_d3d12_pacing &p = t->pacing;
	// Takes, atomically, every token counted by repaint_mark since the last drain.
	const uint32_t surplus = p.repaint_tokens.exchange(0);
	if (surplus == 0) {
		return;
	}
	uint32_t consumed = 0;
	// Takes up to surplus + 4 tokens without blocking and stops at the first unsignalled wait.
	// Example: a surplus of 3 allows at most 7.
	for (uint32_t i = 0; i < surplus + 4; i++) {
		if (WaitForSingleObject(t->waitable, 0) != WAIT_OBJECT_0) {
			break;
		}
		consumed++;
	}
	// The warning fires only the first time more than two tokens are drained.
	if (consumed > 2 && !p.drained_logged) {
		p.drained_logged = true;
		U_LOG_W("Late-weave: drained %u surplus waitable tokens after repaints (#868 interplay; logged once)",
		        consumed);
	}
}

extern "C" bool
comp_d3d12_target_take_present_token(comp_d3d12_target *t)
{
	// Without a waitable (late weave off) there is no token to take, and the call reports success.
	if (t == nullptr || t->waitable == nullptr) {
		return true;
	}
	drain_repaint_tokens(t);
	// The zero timeout makes this false when no frame slot is free, instead of blocking.
	return WaitForSingleObject(t->waitable, 0) == WAIT_OBJECT_0;
}

extern "C" void
comp_d3d12_target_weave_mark(comp_d3d12_target *t, uint64_t predicted_display_time_ns, bool is_3d, bool token_taken)
{
	if (t == nullptr) {
		return;
	}
	comp_d3d12_pacing &p = t->pacing;
	comp_frame_witness_note_weave(&p.witness, false, is_3d);
	bool timed_out = false;
	// When the caller already took a token, the waitable was passed, and only the mark time is
	// recorded.
	if (t->waitable != nullptr && token_taken) {
		p.last_mark_ns = (uint64_t)os_monotonic_get_ns();
	} else if (t->waitable != nullptr) {
		// 1. Tokens the repaints left behind.
		drain_repaint_tokens(t);
		// 2. Stage 1: the waitable object.
		const int64_t w0 = os_monotonic_get_ns();
		// Stage 1 blocks for at most k_waitable_ms.
		timed_out = WaitForSingleObject(t->waitable, k_waitable_ms) == WAIT_TIMEOUT;
		const uint64_t waited = (uint64_t)(os_monotonic_get_ns() - w0);
		const double period = period_of(p);
		const uint64_t now = (uint64_t)os_monotonic_get_ns();
		// A slip is more than 1.15 periods since the last mark. Example: with a 16.7 ms period,
		// more than about 19.2 ms.
		const bool slipped = p.last_mark_ns != 0 && (double)(now - p.last_mark_ns) > 1.15 * period;
		// 3-4. Stage 2.
		if (t->dcomp_device != nullptr) {
			bool clock_ran = false;
			// The compositor-clock wait runs only when stage 1 returned within 2 ms without timing
			// out and without a slip, and no stage-2 hold is active.
			if (waited <= 2 * k_ms && !timed_out && !slipped) {
				bool run = true;
				if (p.gov.stage2_hold_until_qpc != 0) {
					// The hold lasts until its QPC deadline and is then cleared.
					if (qpc_now() < p.gov.stage2_hold_until_qpc) {
						run = false;
					} else {
						p.gov.stage2_hold_until_qpc = 0;
					}
				}
				if (run) {
					clock_ran = comp_weave_latency_wait_compositor_clock((uint64_t)period);
				}
			}
			if (!p.stage2_source_logged) {
				p.stage2_source_logged = true;
				U_LOG_W("Late-weave: live-path stage-2 source = %s",
				        clock_ran || waited > 2 * k_ms ? "DComp compositor clock / tick-aligned pickup"
				                                       : "none (waitable only)");
			}
		} else {
			// Without DComp, stage 2 waits on the swap chain's present count instead.
			present_count_wait(t);
		}
		p.last_mark_ns = (uint64_t)os_monotonic_get_ns();
	}
	comp_weave_latency_csv_open(&p.harness, k_site);
	comp_weave_latency_arm(&p.harness, qpc_now(), predicted_display_time_ns, false);
	// After a timeout, the governor's measurement windows are reset so the stall is not taken as a
	// frame interval.
	if (timed_out) {
		p.gov.last_mark_qpc = 0;
		p.gov.interval_ema_ns = 0.0;
		p.gov.starved_marks = 0;
		p.gov.calm_marks = 0;
		p.gov.window_marks = 0;
		p.gov.window_slips = 0;
		p.gov.quiet_windows = 0;
	}
	if (t->waitable != nullptr) {
		// A non-zero change is applied as the new maximum frame latency: positive means the depth
		// was raised, negative lowered. Each direction is logged once per target.
		const int change = comp_weave_latency_on_mark(&p.gov, comp_weave_latency_qpc_frequency(&p.harness));
		if (change != 0) {
			t->swap_chain->SetMaximumFrameLatency((UINT)p.gov.depth);
			bool &logged = change > 0 ? p.raised_logged : p.lowered_logged;
			if (!logged) {
				logged = true;
				U_LOG_W("Late-weave: saturation %s -> max latency %d (frame interval %.1f ms vs display period "
				        "%.1f ms)",
				        change > 0 ? "backoff engaged" : "cleared, probing return", p.gov.depth,
				        p.gov.interval_ema_ns / 1e6, p.gov.period_ns / 1e6);
			}
		}
	}
}

extern "C" void
comp_d3d12_target_repaint_mark(comp_d3d12_target *t, bool is_3d)
{
	if (t == nullptr) {
		return;
	}
	comp_d3d12_pacing &p = t->pacing;
	comp_frame_witness_note_weave(&p.witness, true, is_3d);
	comp_weave_latency_csv_open(&p.harness, k_site);
	const uint64_t now = qpc_now();
	comp_weave_latency_arm(&p.harness, now, 0, true);
	p.gov.last_repaint_qpc = now;
	// Each repaint present leaves a waitable token; this counter is what drain_repaint_tokens
	// takes back.
	p.repaint_tokens.fetch_add(1);
}

extern "C" void
comp_d3d12_target_repaint_pace(comp_d3d12_target *t)
{
	if (t == nullptr) {
		return;
	}
	comp_d3d12_pacing &p = t->pacing;
	// DComp path: it sleeps out the rest of one period since the last pace, when that remainder is
	// under two periods, then waits on the compositor clock.
	if (t->dcomp_device != nullptr) {
		const double period = period_of(p);
		const uint64_t now = (uint64_t)os_monotonic_get_ns();
		if (p.last_pace_ns != 0) {
			const int64_t remaining = (int64_t)(p.last_pace_ns + (uint64_t)period) - (int64_t)now;
			if (remaining > 0 && (double)remaining < 2.0 * period) {
				// Example: period 16.7 ms, last pace 5 ms ago, remaining 11.7 ms, Sleep(11); the
				// division truncates to whole milliseconds.
				Sleep((DWORD)(remaining / (int64_t)k_ms));
			}
		}
		p.last_pace_ns = (uint64_t)os_monotonic_get_ns();
		comp_weave_latency_wait_compositor_clock((uint64_t)period);
		return;
	}
	if (t->waitable != nullptr) {
		present_count_wait(t);
	}
	// HWND path: it sleeps min(0.75 × period, period − residual). Example: 16.7 ms period and 6 ms
	// residual gives min(12.5, 10.7) = 10.7 ms.
	const double period = p.gov.period_ns;
	const double residual = (double)p.harness.app_latency_ns;
	if (period > 0.0 && residual > 0.0) {
		const double sleep = 0.75 * period < period - residual ? 0.75 * period : period - residual;
		if (sleep > 0.0) {
			if (!p.pacing_logged) {
				p.pacing_logged = true;
				U_LOG_W("#884: repaint late-weave pacing engaged (period %.1f ms, weave residual %.1f ms, sleeping "
				        "%.1f ms)",
				        period / 1e6, residual / 1e6, sleep / 1e6);
			}
			// Sleep takes whole milliseconds, so the fraction is dropped; 10.7 ms sleeps 10.
			Sleep((DWORD)(sleep / 1e6));
		}
	}
}

extern "C" uint64_t
comp_d3d12_target_get_weave_residual_ns(comp_d3d12_target *t)
{
	if (t == nullptr) {
		return 0;
	}
	comp_weave_latency &h = t->pacing.harness;
	// Returns 0 until the harness has both a latency and its timestamp.
	if (h.app_latency_ns == 0 || h.app_latency_stamp_qpc == 0) {
		return 0;
	}
	const uint64_t f = comp_weave_latency_qpc_frequency(&h);
	const uint64_t now = qpc_now();
	// The residual counts only when it was stamped within the last quarter second (f / 4 ticks); a
	// stamp in the future also gives 0.
	if (now < h.app_latency_stamp_qpc || now - h.app_latency_stamp_qpc > f / 4) {
		return 0;
	}
	return h.app_latency_ns;
}

extern "C" uint64_t
comp_d3d12_target_get_dp_forward_horizon_ns(comp_d3d12_target *t)
{
	return t != nullptr ? comp_weave_latency_dp_forward_horizon_ns(&t->pacing.harness) : 0;
}

extern "C" void
comp_d3d12_target_cache_period(comp_d3d12_target *t, uint64_t period_ns)
{
	// Only the first non-zero period is cached; once the governor has a positive period, later
	// calls change nothing.
	if (t != nullptr && period_ns != 0 && t->pacing.gov.period_ns <= 0.0) {
		t->pacing.gov.period_ns = (double)period_ns;
	}
}

extern "C" int32_t
comp_d3d12_target_stale_count(const comp_d3d12_target *t)
{
	// From 0 to 7 it counts consecutive stage-2 timeouts; -1 means stage 2 is disabled.
	return t != nullptr ? t->pacing.stale : 0;
}

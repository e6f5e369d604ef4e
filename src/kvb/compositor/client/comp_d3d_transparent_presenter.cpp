// The transparent presenter (comp_d3d_transparent_presenter.h).
#include "comp_d3d_transparent_presenter.h"

#include "comp_client_output_ring.h"

#include "d3d_com.hpp"
#include "d3d_helpers.hpp"
#include "d3d_swap_chain_desc.h"
#include "os_time.h"
#include "u_logging.h"

#include <d3d11_4.h>
#include <dcomp.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

using hvn::d3d::com_ref;

// Treats both null and INVALID_HANDLE_VALUE as nothing to close, and nulls the caller's variable
// whenever the pointer itself is non-null, so a second call on the same variable does nothing.
// create leans on this so that each handle is closed at most once along every path.
extern "C" void
comp_d3d_close_handle(void **handle)
{
	if (handle != nullptr && *handle != nullptr && *handle != INVALID_HANDLE_VALUE) {
		CloseHandle(static_cast<HANDLE>(*handle));
	}
	if (handle != nullptr) {
		*handle = nullptr;
	}
}

// Only a completed value strictly greater than the last one shown is presented, so a value that
// stays the same or goes back leaves the window as it is. Example: last shown 7 and completed 9
// gives slice 9 % 3 = 0, which is copied and presented, and 0 is returned. With no new value, at
// most one idle line is written per second and -1 is returned.
extern "C" int32_t
comp_d3d_presenter_step(struct comp_d3d_presenter_state *st, const struct comp_d3d_presenter_ops *ops)
{
	const uint64_t v = ops->completed_value(ops->user);
	const int64_t now = ops->now_ns(ops->user);
	if (v > st->last_shown_value) {
		st->last_shown_value = v;
		// Resetting the log clock on every present means the idle line only appears after a full
		// second with no new value.
		st->last_log_ns = now;
		const uint32_t slice = (uint32_t)(v % 3);
		// The copy's result is not checked: the present runs even when no back buffer could be
		// had.
		ops->copy_slice(ops->user, slice);
		const int32_t hr = ops->present(ops->user);
		// The first present is logged only once for each state, with the HRESULT printed as
		// unsigned hex.
		if (!st->first_logged) {
			st->first_logged = true;
			U_LOG_W("[ADR-029] first transparent present landed (fence=%llu slice=%u/%u hr=0x%08lx)",
			        (unsigned long long)v, slice, 3u, (unsigned long)hr);
		}
		return (int32_t)slice;
	}
	// Throttle example: last_log_ns is 0.0 s. A check at 0.4 s writes nothing. A check at 1.1 s
	// writes one line and moves the clock to 1.1 s, so the next line can come no sooner than 2.1
	// s.
	if (now - st->last_log_ns > U_TIME_1S_IN_NS) {
		st->last_log_ns = now;
		st->idle_lines++;
		U_LOG_W("[ADR-029] no new weave landed (fence completed=%llu, already shown=%llu) — the window keeps "
		        "whatever it last presented",
		        (unsigned long long)v, (unsigned long long)st->last_shown_value);
	}
	return -1;
}

// The host flag decides which fields are live. On the ring path these are ring, upload and the
// taken group. On the shared-texture path they are device, context, output and fence. Both paths
// use swapchain, the composition objects, the size and the step state.
struct comp_d3d_transparent_presenter
{
	// Host path: the service's ring instead of its texture and fence, the
	// device everything runs on, a CPU-written texture each frame passes
	// through into the back buffer, and the frame taken for this present.
	bool host = false;
	comp_client_output_ring ring = {};
	com_ref<ID3D11Device> base_device;
	com_ref<ID3D11DeviceContext> base_context;
	com_ref<ID3D11Texture2D> upload;
	// taken, taken_slot, taken_id and taken_pixels move as one unit. host_completed sets them
	// together and host_copy clears them together.
	bool taken = false;
	uint32_t taken_slot = 0;
	uint64_t taken_id = 0;
	const uint8_t *taken_pixels = nullptr;

	com_ref<ID3D11Device5> device;
	com_ref<ID3D11DeviceContext4> context;
	// Hold a device made here when the caller passed none. base_device and base_context then refer
	// to the same objects.
	com_ref<ID3D11Device> own_device;
	com_ref<ID3D11DeviceContext> own_context;
	com_ref<ID3D11Texture2D> output;
	com_ref<ID3D11Fence> fence;
	com_ref<IDXGISwapChain1> swapchain;
	com_ref<IDCompositionDevice> dcomp;
	com_ref<IDCompositionTarget> target;
	com_ref<IDCompositionVisual> visual;
	uint32_t width = 0;
	uint32_t height = 0;
	comp_d3d_presenter_state state = {};

	// A frame still taken from the ring is handed back before the ring is closed, so the service's
	// slot is not left held when the presenter goes away between taking and copying.
	~comp_d3d_transparent_presenter()
	{
		if (taken) {
			comp_client_output_ring_done(&ring, taken_slot, taken_id);
		}
		comp_client_output_ring_close(&ring);
	}
};

namespace {

uint64_t
real_completed(void *user)
{
	// The fence value serves as the frame number: the step uses it both as the progress check and,
	// mod 3, as the slice.
	return static_cast<comp_d3d_transparent_presenter *>(user)->fence->GetCompletedValue();
}

bool
real_copy(void *user, uint32_t slice)
{
	auto *p = static_cast<comp_d3d_transparent_presenter *>(user);
	com_ref<ID3D11Texture2D> back;
	// Back buffer 0 is fetched fresh on each call. If that fails, nothing is copied and false is
	// returned.
	if (FAILED(p->swapchain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(back.put())))) {
		return false;
	}
	D3D11_TEXTURE2D_DESC desc;
	p->output->GetDesc(&desc);
	// The subresource of array slice s at mip 0 is s * MipLevels. With one mip, slice 2 is
	// subresource 2. The whole slice goes to the top-left of the back buffer.
	p->context->CopySubresourceRegion(back.get(), 0, 0, 0, 0, p->output.get(),
	                                  D3D11CalcSubresource(0, slice, desc.MipLevels), nullptr);
	return true;
}

int32_t
real_present(void *user)
{
	auto *p = static_cast<comp_d3d_transparent_presenter *>(user);
	const HRESULT hr = p->swapchain->Present(1, 0);
	// The commit here is unconditional because the real path only exists once
	// make_composition_chain has set dcomp; without it, creation throws.
	p->dcomp->Commit();
	return (int32_t)hr;
}

int64_t
real_now(void *)
{
	return os_monotonic_get_ns();
}

// The host path: the newest frame the service put in the ring stands for
// the fence's completed value; it is held until copied.
uint64_t
host_completed(void *user)
{
	auto *p = static_cast<comp_d3d_transparent_presenter *>(user);
	// A frame taken earlier but not yet copied is kept rather than replaced by a newer one, so
	// host_copy returns its slot exactly once.
	if (!p->taken) {
		p->taken = comp_client_output_ring_take(&p->ring, &p->taken_slot, &p->taken_id, &p->taken_pixels);
	}
	// With nothing taken, returning the last shown value makes the step see no progress and take
	// its idle branch.
	return p->taken ? p->taken_id : p->state.last_shown_value;
}

// The held frame into the back buffer (the slice number means nothing
// here); its slot goes back and the frame counts as read whatever happens.
bool
host_copy(void *user, uint32_t)
{
	auto *p = static_cast<comp_d3d_transparent_presenter *>(user);
	if (!p->taken) {
		return false;
	}
	bool copied = false;
	D3D11_MAPPED_SUBRESOURCE m = {};
	com_ref<ID3D11Texture2D> back;
	if (SUCCEEDED(p->swapchain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(back.put()))) &&
	    SUCCEEDED(p->base_context->Map(p->upload.get(), 0, D3D11_MAP_WRITE, 0, &m))) {
		const ipc_ring_stamp &st = p->ring.ring.stamp;
		// Only the overlap of the ring frame and the presenter size is copied. Example: a
		// 1920x1080 ring frame in a 1280x720 presenter copies 1280x720 pixels of 4 bytes each.
		const uint32_t w = std::min(st.width, p->width), h = std::min(st.height, p->height);
		for (uint32_t y = 0; y < h; y++) {
			// Rows are copied one at a time because the staging pitch (m.RowPitch) and the ring's
			// row_pitch can differ.
			memcpy(static_cast<uint8_t *>(m.pData) + static_cast<size_t>(y) * m.RowPitch,
			       p->taken_pixels + static_cast<size_t>(y) * st.row_pitch, static_cast<size_t>(w) * 4u);
		}
		p->base_context->Unmap(p->upload.get(), 0);
		// The box limits the GPU copy to the columns and rows just written. The rest of the back
		// buffer keeps whatever it held.
		const D3D11_BOX box = {0, 0, 0, w, h, 1};
		p->base_context->CopySubresourceRegion(back.get(), 0, 0, 0, 0, p->upload.get(), 0, &box);
		copied = true;
	}
	// The slot goes back even when GetBuffer or Map failed, so a frame that cannot be copied is
	// dropped, not retried.
	comp_client_output_ring_done(&p->ring, p->taken_slot, p->taken_id);
	p->taken = false;
	p->taken_pixels = nullptr;
	return copied;
}

int32_t
host_present(void *user)
{
	auto *p = static_cast<comp_d3d_transparent_presenter *>(user);
	const HRESULT hr = p->swapchain->Present(1, 0);
	// The host path has no dcomp when it fell back to a swap chain on the window.
	if (p->dcomp) {
		p->dcomp->Commit();
	}
	return (int32_t)hr;
}

using create_device2_fn = HRESULT(WINAPI *)(IUnknown *, REFIID, void **);

create_device2_fn
composition_entry()
{
	// Resolved at run time, so a missing module or export yields null. make_composition_chain
	// turns that null into an exception.
	HMODULE dcomp_dll = LoadLibraryW(L"dcomp.dll");
	return dcomp_dll != nullptr ? reinterpret_cast<create_device2_fn>(reinterpret_cast<void (*)()>(
	                                  GetProcAddress(dcomp_dll, "DCompositionCreateDevice2")))
	                            : nullptr;
}

// The presenter's two-buffer flip swap chain of the output's size.
DXGI_SWAP_CHAIN_DESC1
chain_desc(const comp_d3d_transparent_presenter *p, DXGI_ALPHA_MODE alpha)
{
	// Both chains use RGBA8 and two buffers. Only the alpha mode differs between the composition
	// chain and the window chain.
	return d3d_swap_chain_desc1(p->width, p->height, DXGI_FORMAT_R8G8B8A8_UNORM, 2, alpha, 0);
}

// A composition swap chain laid over the window; throws when the platform
// has no DirectComposition.
void
make_composition_chain(comp_d3d_transparent_presenter *p, ID3D11Device *device, IDXGIFactory2 *factory, void *window)
{
	// Premultiplied alpha lets DWM blend the desktop through transparent texels of the woven
	// output.
	const DXGI_SWAP_CHAIN_DESC1 sd = chain_desc(p, DXGI_ALPHA_MODE_PREMULTIPLIED);
	HVN_THROW_IF_FAILED(factory->CreateSwapChainForComposition(device, &sd, nullptr, p->swapchain.put()));
	create_device2_fn create2 = composition_entry();
	if (create2 == nullptr) {
		throw std::runtime_error("no DirectComposition");
	}
	HVN_THROW_IF_FAILED(create2(nullptr, __uuidof(IDCompositionDevice), reinterpret_cast<void **>(p->dcomp.put())));
	// TRUE makes the target topmost over the window's own content. The visual tree is then built
	// and committed, and it needs the swap chain made above as its content.
	HVN_THROW_IF_FAILED(p->dcomp->CreateTargetForHwnd(static_cast<HWND>(window), TRUE, p->target.put()));
	HVN_THROW_IF_FAILED(p->dcomp->CreateVisual(p->visual.put()));
	HVN_THROW_IF_FAILED(p->visual->SetContent(p->swapchain.get()));
	HVN_THROW_IF_FAILED(p->target->SetRoot(p->visual.get()));
	HVN_THROW_IF_FAILED(p->dcomp->Commit());
}

// Walks from the device to its DXGI device, then its adapter, then its factory, so the swap chain
// is created by the factory of the adapter the device runs on. The caller's com_ref keeps the
// factory alive; the raw pointer returned is borrowed from it.
IDXGIFactory2 *
factory_of(ID3D11Device *device, com_ref<IDXGIFactory2> &factory)
{
	com_ref<IDXGIDevice> dxgi;
	HVN_THROW_IF_FAILED(device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void **>(dxgi.put())));
	com_ref<IDXGIAdapter> adapter;
	HVN_THROW_IF_FAILED(dxgi->GetAdapter(adapter.put()));
	HVN_THROW_IF_FAILED(adapter->GetParent(__uuidof(IDXGIFactory2), reinterpret_cast<void **>(factory.put())));
	DXGI_ADAPTER_DESC ad = {};
	adapter->GetDesc(&ad);
	U_LOG_W("[ADR-029] transparent present swap chain on adapter '%ls' (LUID %08lx-%08lx)", ad.Description,
	        (unsigned long)ad.AdapterLuid.HighPart, (unsigned long)ad.AdapterLuid.LowPart);
	return factory.get();
}

// The host path's output: a composition swap chain where the platform has
// one, else a swap chain on the window itself (opaque, said once).
void
make_host_output(comp_d3d_transparent_presenter *p, void *window)
{
	com_ref<IDXGIFactory2> factory;
	factory_of(p->base_device.get(), factory);
	try {
		make_composition_chain(p, p->base_device.get(), factory.get(), window);
	} catch (const std::exception &e) {
		p->visual = {};
		p->target = {};
		p->dcomp = {};
		p->swapchain = {};
		U_LOG_W("transparent presenter: %s — the ring's frames go into a swap chain on the window (opaque)",
		        e.what());
		const DXGI_SWAP_CHAIN_DESC1 sd = chain_desc(p, DXGI_ALPHA_MODE_IGNORE);
		HVN_THROW_IF_FAILED(factory->CreateSwapChainForHwnd(p->base_device.get(), static_cast<HWND>(window), &sd,
		                                                    nullptr, nullptr, p->swapchain.put()));
	}
	// A staging texture the CPU writes each frame. Its format matches the back buffer so
	// CopySubresourceRegion can move the pixels across.
	D3D11_TEXTURE2D_DESC d = {};
	d.Width = p->width;
	d.Height = p->height;
	d.MipLevels = 1;
	d.ArraySize = 1;
	d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	d.SampleDesc.Count = 1;
	d.Usage = D3D11_USAGE_STAGING;
	d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
	HVN_THROW_IF_FAILED(p->base_device->CreateTexture2D(&d, nullptr, p->upload.put()));
}

} // namespace

extern "C" struct comp_d3d_transparent_presenter *
comp_d3d_transparent_presenter_create(
    ID3D11Device *device, void *window, uint32_t width, uint32_t height, void *texture_handle, void *fence_handle)
{
	// An invalid texture handle or a missing window returns null only after closing both handles,
	// keeping the take-over rule for every outcome.
	const bool texture_ok = texture_handle != nullptr && texture_handle != INVALID_HANDLE_VALUE;
	if (!texture_ok || window == nullptr) {
		comp_d3d_close_handle(&texture_handle);
		comp_d3d_close_handle(&fence_handle);
		return nullptr;
	}
	comp_d3d_transparent_presenter *p = new (std::nothrow) comp_d3d_transparent_presenter();
	if (p == nullptr) {
		comp_d3d_close_handle(&texture_handle);
		comp_d3d_close_handle(&fence_handle);
		return nullptr;
	}
	try {
		p->width = width;
		p->height = height;
		if (device != nullptr) {
			device->AddRef();
			p->base_device = com_ref<ID3D11Device>(device);
			device->GetImmediateContext(p->base_context.put());
		} else {
			// With no caller device, one is made here. base_device and base_context are pointed at
			// it so both paths read the same pair of fields.
			auto made = hvn::d3d::createDevice(nullptr, U_LOGGING_INFO);
			p->own_device = std::move(made.first);
			p->own_context = std::move(made.second);
			if (!p->own_device || !p->own_context) {
				throw std::runtime_error("no device of its own");
			}
			p->own_device->AddRef();
			p->base_device = com_ref<ID3D11Device>(p->own_device.get());
			p->own_context->AddRef();
			p->base_context = com_ref<ID3D11DeviceContext>(p->own_context.get());
		}
		// The real path first: the service's shared texture.
		HRESULT hr = p->base_device->QueryInterface(__uuidof(ID3D11Device5), reinterpret_cast<void **>(p->device.put()));
		// Opening the shared texture needs ID3D11Device5. If either the query or the open fails,
		// the handles are tried as a ring.
		if (SUCCEEDED(hr)) {
			hr = p->device->OpenSharedResource1(static_cast<HANDLE>(texture_handle), __uuidof(ID3D11Texture2D),
			                                    reinterpret_cast<void **>(p->output.put()));
		}
		if (FAILED(hr)) {
			// Where nothing crosses processes the handles are the service's
			// host-memory ring and its event.
			p->device = {};
			p->output = {};
			// If the handles are not a ring either, the HRESULT of the failed texture open is what
			// gets thrown.
			if (!comp_client_output_ring_open(&p->ring, texture_handle, fence_handle)) {
				HVN_THROW_IF_FAILED(hr);
			}
			// The ring now holds both handles. Clearing them keeps the error path below from
			// closing them.
			texture_handle = nullptr;
			fence_handle = nullptr;
			p->host = true;
			make_host_output(p, window);
			// Starting the log clock at creation delays the first idle line until a second after
			// the presenter is ready.
			p->state.last_log_ns = os_monotonic_get_ns();
			U_LOG_W("transparent presenter ready (hwnd=0x%llx %ux%u) — frames come through the service's host-memory "
			        "ring (no shared texture or fence on this platform)",
			        (unsigned long long)(uintptr_t)window, width, height);
			return p;
		}
		// The texture handle is closed as soon as the texture is open.
		comp_d3d_close_handle(&texture_handle);
		com_ref<ID3D11DeviceContext3> ctx3;
		p->device->GetImmediateContext3(ctx3.put());
		HVN_THROW_IF_FAILED(
		    ctx3->QueryInterface(__uuidof(ID3D11DeviceContext4), reinterpret_cast<void **>(p->context.put())));
		if (fence_handle == nullptr || fence_handle == INVALID_HANDLE_VALUE) {
			// Cleared before throwing so the error path does not try to close it again.
			fence_handle = nullptr;
			throw std::runtime_error("no output fence");
		}
		hr = p->device->OpenSharedFence(static_cast<HANDLE>(fence_handle), __uuidof(ID3D11Fence),
		                                reinterpret_cast<void **>(p->fence.put()));
		// Closed before hr is checked, so the fence handle goes whether or not the open succeeded.
		comp_d3d_close_handle(&fence_handle);
		HVN_THROW_IF_FAILED(hr);

		com_ref<IDXGIFactory2> factory;
		factory_of(p->device.get(), factory);
		// The real path has no opaque fallback: without DirectComposition, creation fails.
		make_composition_chain(p, p->device.get(), factory.get(), window);

		p->state.last_log_ns = os_monotonic_get_ns();
		U_LOG_W("transparent presenter ready (hwnd=0x%llx %ux%u) — DWM blends live desktop into the DP alpha-gate "
		        "holes",
		        (unsigned long long)(uintptr_t)window, width, height);
		return p;
	} catch (const std::exception &e) {
		U_LOG_W("transparent presenter not made: %s", e.what());
	} catch (...) {
		U_LOG_W("transparent presenter not made");
	}
	// Reached only after an exception. Handles already closed or given to the ring are null by
	// now, so each is closed at most once.
	comp_d3d_close_handle(&texture_handle);
	comp_d3d_close_handle(&fence_handle);
	delete p;
	return nullptr;
}

extern "C" void
comp_d3d_transparent_presenter_present(struct comp_d3d_transparent_presenter *p)
{
	// With no swap chain there is nothing to present into.
	if (p == nullptr || !p->swapchain) {
		return;
	}
	try {
		if (p->host) {
			const comp_d3d_presenter_ops ops = {p, host_completed, host_copy, host_present, real_now};
			comp_d3d_presenter_step(&p->state, &ops);
			return;
		}
		if (!p->fence || !p->context) {
			return;
		}
		const comp_d3d_presenter_ops ops = {p, real_completed, real_copy, real_present, real_now};
		comp_d3d_presenter_step(&p->state, &ops);
	} catch (...) {
		U_LOG_W("transparent present: caught an exception");
	}
}

extern "C" void
comp_d3d_transparent_presenter_destroy(struct comp_d3d_transparent_presenter **pp)
{
	if (pp == nullptr || *pp == nullptr) {
		return;
	}
	delete *pp; // members go in reverse order of declaration
	*pp = nullptr;
}

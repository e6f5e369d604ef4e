// The D3D12 compositor's deposit (see comp_d3d12_deposit.h).
#include "comp_d3d12_deposit.h"

#include "comp_vk_deposit.h"

#include "util/u_logging.h"
#include "d3d_com.hpp"
#include "d3d_dxgi_adapters.h"
#include "d3d_texture_desc.h"

#include <dxgi1_2.h>

#include <cstdlib>
#include <cstring>

using hvn::d3d::com_release;

namespace {

// HRESULT is a signed 32-bit value; going through unsigned first keeps exactly those 32 bits for
// the %08lx log lines, so a failure code prints as eight hex digits and not as a negative number.
unsigned long
hr_bits(HRESULT hr)
{
	return static_cast<unsigned long>(static_cast<unsigned>(hr));
}

// Nulls the handle after closing it, so release_ring, release_plane and destroy can run over the
// same slot or plane again without closing a handle twice.
void
close_handle(HANDLE *h)
{
	if (*h != nullptr) {
		CloseHandle(*h);
		*h = nullptr;
	}
}

/*
 *
 * NT handles across D3D11 and D3D12.
 *
 */

HRESULT
nt_open_device(comp_d3d12_deposit *d)
{
	// A null level list with a count of 0 lets D3D11CreateDevice pick its default feature levels;
	// D3D_DRIVER_TYPE_UNKNOWN is required because an explicit adapter is passed.
	const D3D_FEATURE_LEVEL *levels = nullptr;
	// The D3D11 device is made on the adapter found by the application device's LUID, so that
	// shared handles created here can be opened by that D3D12 device.
	HRESULT hr = D3D11CreateDevice(d->adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
	                               levels, 0, D3D11_SDK_VERSION, &d->d3d11, nullptr, &d->context);
	if (FAILED(hr)) {
		d->d3d11 = nullptr;
		d->context = nullptr;
		U_LOG_W("d3d12 deposit: D3D11CreateDevice failed: 0x%08lx \xe2\x80\x94 deposit DISABLED", hr_bits(hr));
		return hr;
	}
	// ID3D11Device5 is what creates a shareable ID3D11Fence in nt_share_fence; without it the
	// deposit has no fence and creation fails.
	hr = d->d3d11->QueryInterface(__uuidof(ID3D11Device5), reinterpret_cast<void **>(&d->d3d11_5));
	if (FAILED(hr)) {
		d->d3d11_5 = nullptr;
		U_LOG_W("d3d12 deposit: no ID3D11Device5 \xe2\x80\x94 no shared fence, deposit DISABLED");
		return hr;
	}
	// ID3D11DeviceContext4 is what queues Signal on the fence in nt_signal; every failure path
	// above nulls its own output so destroy only releases what exists.
	hr = d->context->QueryInterface(__uuidof(ID3D11DeviceContext4), reinterpret_cast<void **>(&d->context4));
	if (FAILED(hr)) {
		d->context4 = nullptr;
		U_LOG_W("d3d12 deposit: no ID3D11DeviceContext4 \xe2\x80\x94 no queued release channel, deposit DISABLED");
		return hr;
	}
	return S_OK;
}

HRESULT
nt_share_fence(comp_d3d12_deposit *d)
{
	// Starts at 0, which the deposit treats as "nothing to wait for"; the order fence, then NT
	// handle, then D3D12 open is required because each step consumes the previous one's result.
	HRESULT hr = d->d3d11_5->CreateFence(0, D3D11_FENCE_FLAG_SHARED, __uuidof(ID3D11Fence),
	                                     reinterpret_cast<void **>(&d->fence11));
	if (FAILED(hr)) {
		d->fence11 = nullptr;
		U_LOG_W("d3d12 deposit: CreateFence failed: 0x%08lx \xe2\x80\x94 deposit DISABLED", hr_bits(hr));
		return hr;
	}
	// GENERIC_ALL on the NT handle lets the D3D12 side both wait on and signal the same fence.
	hr = d->fence11->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &d->fence_handle);
	if (FAILED(hr)) {
		d->fence_handle = nullptr;
		U_LOG_W("d3d12 deposit: fence CreateSharedHandle failed: 0x%08lx \xe2\x80\x94 deposit DISABLED", hr_bits(hr));
		return hr;
	}
	// Opening the D3D11 fence on the application device gives fence12, which both the application
	// queue and the D3D11 context use with the one fence_counter.
	hr = d->app_device->OpenSharedHandle(d->fence_handle, __uuidof(ID3D12Fence), reinterpret_cast<void **>(&d->fence12));
	if (FAILED(hr)) {
		d->fence12 = nullptr;
		U_LOG_W("d3d12 deposit: OpenSharedHandle(fence) on the app device failed: 0x%08lx \xe2\x80\x94 deposit "
		        "DISABLED",
		        hr_bits(hr));
		return hr;
	}
	return S_OK;
}

HRESULT
nt_share_texture(comp_d3d12_deposit *d,
                 uint32_t width,
                 uint32_t height,
                 DXGI_FORMAT format,
                 int slot,
                 ID3D11Texture2D **out_texture,
                 HANDLE *out_handle,
                 ID3D12Resource **out_resource)
{
	// Render target and shader resource binding: the renderer draws into the texture and the D3D11
	// side samples from it.
	D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(width, height, format, D3D11_USAGE_DEFAULT,
	                                             D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
	// Both flags are needed for IDXGIResource1::CreateSharedHandle to hand out an NT handle that
	// D3D12 can open.
	td.MiscFlags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
	HRESULT hr = d->d3d11->CreateTexture2D(&td, nullptr, out_texture);
	if (FAILED(hr)) {
		*out_texture = nullptr;
		// A negative slot means a plane; its caller, comp_d3d12_deposit_plane_ensure, logs the
		// failure itself, so nothing is logged here.
		if (slot >= 0) {
			U_LOG_W("d3d12 deposit: CreateTexture2D(slot %u) failed: 0x%08lx", (unsigned)slot, hr_bits(hr));
		}
		return hr;
	}
	// On any later failure the texture or handle already written stays in the outputs;
	// release_ring or release_plane releases them.
	IDXGIResource1 *dxgi = nullptr;
	hr = (*out_texture)->QueryInterface(__uuidof(IDXGIResource1), reinterpret_cast<void **>(&dxgi));
	if (FAILED(hr)) {
		if (slot >= 0) {
			U_LOG_W("d3d12 deposit: QueryInterface(IDXGIResource1)(slot %u) failed: 0x%08lx", (unsigned)slot,
			        hr_bits(hr));
		}
		return hr;
	}
	hr = dxgi->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr, out_handle);
	// The DXGI interface is only needed to make the handle, so it is released at once whether or
	// not that succeeded.
	dxgi->Release();
	if (FAILED(hr)) {
		*out_handle = nullptr;
		if (slot >= 0) {
			U_LOG_W("d3d12 deposit: CreateSharedHandle(slot %u) failed: 0x%08lx", (unsigned)slot, hr_bits(hr));
		}
		return hr;
	}
	// The same texture seen from the application device; the renderer draws into this resource
	// while the D3D11 side reads the texture.
	hr = d->app_device->OpenSharedHandle(*out_handle, __uuidof(ID3D12Resource), reinterpret_cast<void **>(out_resource));
	if (FAILED(hr)) {
		*out_resource = nullptr;
		if (slot >= 0) {
			U_LOG_W("d3d12 deposit: OpenSharedHandle(slot %u) on the app device failed: 0x%08lx", (unsigned)slot,
			        hr_bits(hr));
		}
		return hr;
	}
	return S_OK;
}

void
nt_signal(comp_d3d12_deposit *d, uint64_t value)
{
	// Queued on the immediate context, so the fence reaches value only after the D3D11 work
	// already submitted before it.
	d->context4->Signal(d->fence11, value);
	// The immediate context batches its commands: without a flush the signal
	// that the application's queue waits on may not reach the GPU.
	d->context->Flush();
}

/*
 *
 * Ring and planes.
 *
 */

void
release_ring(comp_d3d12_deposit *d)
{
	// Each slot is torn down application side first, then the handle, then the D3D11 texture;
	// release_value is reset so advance never waits on a value from the old ring.
	for (comp_d3d12_deposit_slot &s : d->ring) {
		com_release(s.resource);
		close_handle(&s.handle);
		com_release(s.texture);
		s.release_value = 0;
	}
}

// Zeroing width and height makes the size match in plane_ensure fail, so the next ensure allocates
// again; generation is kept so the next allocation gets a higher one.
void
release_plane(comp_d3d12_deposit_plane *p)
{
	com_release(p->resource);
	close_handle(&p->handle);
	com_release(p->texture);
	p->width = 0;
	p->height = 0;
}

bool
alloc_ring(comp_d3d12_deposit *d)
{
	// Both slots share the deposit's current size and the R8G8B8A8 format that describe reports.
	for (uint32_t i = 0; i < COMP_D3D12_DEPOSIT_SLOTS; i++) {
		comp_d3d12_deposit_slot &s = d->ring[i];
		// The slot index is passed so a failure log names the slot.
		if (FAILED(d->sharing->share_texture(d, d->width, d->height, DXGI_FORMAT_R8G8B8A8_UNORM, (int)i, &s.texture,
		                                     &s.handle, &s.resource))) {
			return false; // what the slot holds is the caller's to release
		}
		s.resource->SetName(L"HVN.d3d12_deposit_slot");
	}
	return true;
}

uint64_t
luid_bits(LUID l)
{
	// HighPart is signed; the cast to uint32_t before the shift keeps it from sign-extending.
	// Example: HighPart 1, LowPart 0x2A gives 0x000000010000002A.
	return ((uint64_t)(uint32_t)l.HighPart << 32) | l.LowPart;
}

// The DXGI adapter whose LUID is the application device's, and its name.
IDXGIAdapter1 *
find_adapter(uint64_t luid, wchar_t *out_name, size_t name_len)
{
	// Splits the 64-bit value back into LowPart (low 32 bits) and HighPart (high 32 bits), the
	// reverse of luid_bits.
	IDXGIAdapter1 *found = getAdapterByLUID(LUID{(DWORD)(uint32_t)luid, (LONG)(uint32_t)(luid >> 32)}, U_LOGGING_WARN);
	DXGI_ADAPTER_DESC1 desc = {};
	// The name stays as the caller passed it when no adapter is found or GetDesc1 fails; it is
	// only used in the success log.
	if (found != nullptr && SUCCEEDED(found->GetDesc1(&desc))) {
		// Copies at most name_len - 1 characters and terminates explicitly, since wcsncpy leaves
		// no terminator when the description fills the buffer.
		wcsncpy(out_name, desc.Description, name_len - 1);
		out_name[name_len - 1] = L'\0';
	}
	return found;
}

} // namespace

// Member order follows the sharing struct: open_device, share_fence, share_texture, signal.
const comp_d3d12_deposit_sharing comp_d3d12_deposit_nt_sharing = {nt_open_device, nt_share_fence, nt_share_texture,
                                                                  nt_signal};

kvb_result
comp_d3d12_deposit_create(ID3D12Device *device, uint32_t width, uint32_t height, comp_d3d12_deposit **out_deposit)
{
	return comp_d3d12_deposit_create_with(&comp_d3d12_deposit_nt_sharing, device, width, height, out_deposit);
}

kvb_result
comp_d3d12_deposit_create_with(const comp_d3d12_deposit_sharing *sharing,
                               ID3D12Device *device,
                               uint32_t width,
                               uint32_t height,
                               comp_d3d12_deposit **out_deposit)
{
	// Cleared first so every later failure leaves the caller's pointer NULL.
	if (out_deposit == nullptr) {
		return KVB_ERROR_D3D12;
	}
	*out_deposit = nullptr;
	if (sharing == nullptr || device == nullptr || width == 0 || height == 0) {
		return KVB_ERROR_D3D12;
	}
	// Exceptions from the COM or runtime calls are turned into KVB_ERROR_D3D12 and never leave
	// this function.
	try {
		const uint64_t luid = luid_bits(device->GetAdapterLuid());
		wchar_t name[128] = L"";
		IDXGIAdapter1 *adapter = find_adapter(luid, name, sizeof(name) / sizeof(name[0]));
		if (adapter == nullptr) {
			U_LOG_W("d3d12 deposit: no DXGI adapter matches the app device LUID=0x%016llx \xe2\x80\x94 deposit "
			        "DISABLED",
			        (unsigned long long)luid);
			return KVB_ERROR_D3D12;
		}
		// calloc zeroes the record, so current, fence_counter, frame_done_value, every release
		// value and every plane start at 0, and destroy can run on a partly built deposit.
		auto *d = static_cast<comp_d3d12_deposit *>(std::calloc(1, sizeof(comp_d3d12_deposit)));
		if (d == nullptr) {
			// The adapter reference from find_adapter is owned here until it is stored in
			// d->adapter.
			adapter->Release();
			return KVB_ERROR_ALLOCATION;
		}
		d->sharing = sharing;
		d->app_device = device;
		d->adapter = adapter;
		d->luid = luid;
		d->width = width;
		d->height = height;
		// Order matters: share_fence needs the devices from open_device and alloc_ring needs the
		// D3D11 device; any failure tears everything down through destroy.
		if (FAILED(sharing->open_device(d)) || FAILED(sharing->share_fence(d)) || !alloc_ring(d)) {
			comp_d3d12_deposit_destroy(&d);
			return KVB_ERROR_D3D12;
		}
		U_LOG_W("d3d12 deposit: ACTIVE \xe2\x80\x94 atlas renders straight into the D3D11 texture ring on '%ls' "
		        "(LUID=0x%016llx, %ux%u x%u), shared ID3D11Fence opened natively as ID3D12Fence both ways. No CPU wait "
		        "added (#1264 heavy-d3d12 reroute).",
		        name, (unsigned long long)luid, width, height, COMP_D3D12_DEPOSIT_SLOTS);
		*out_deposit = d;
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("d3d12 deposit: unexpected exception");
		return KVB_ERROR_D3D12;
	}
}

void
comp_d3d12_deposit_destroy(comp_d3d12_deposit **deposit_ptr)
{
	if (deposit_ptr == nullptr || *deposit_ptr == nullptr) {
		return;
	}
	comp_d3d12_deposit *d = *deposit_ptr;
	// Ring and planes go first, then the fence's application side, its handle and the D3D11 fence,
	// then contexts before devices, and the adapter last; app_device is not released.
	release_ring(d);
	for (comp_d3d12_deposit_plane &p : d->planes) {
		release_plane(&p);
		p.generation = 0;
	}
	com_release(d->fence12);
	close_handle(&d->fence_handle);
	com_release(d->fence11);
	com_release(d->context4);
	com_release(d->context);
	com_release(d->d3d11_5);
	com_release(d->d3d11);
	com_release(d->adapter);
	std::free(d);
	*deposit_ptr = nullptr;
}

kvb_result
comp_d3d12_deposit_resize(comp_d3d12_deposit *d, uint32_t width, uint32_t height)
{
	if (d == nullptr || width == 0 || height == 0) {
		return KVB_ERROR_D3D12;
	}
	// A same-size call with a live ring does nothing; after a failed resize ring[0] is empty, so
	// the same size is allocated again.
	if (d->width == width && d->height == height && d->ring[0].texture != nullptr) {
		return KVB_SUCCESS;
	}
	release_ring(d);
	d->width = width;
	d->height = height;
	// Slot 0 becomes current again and release_ring has set every release value to 0, so the next
	// advance waits on nothing stale.
	d->current = 0;
	if (!alloc_ring(d)) {
		U_LOG_W("d3d12 deposit: resize to %ux%u failed \xe2\x80\x94 deposit is now INACTIVE", width, height);
		// Clears any slots that were made before the failure, so current_resource returns NULL and
		// describe returns false while inactive.
		release_ring(d);
		return KVB_ERROR_D3D12;
	}
	U_LOG_W("d3d12 deposit: resized to %ux%u", width, height);
	return KVB_SUCCESS;
}

void
comp_d3d12_deposit_get_size(const comp_d3d12_deposit *d, uint32_t *out_width, uint32_t *out_height)
{
	if (out_width != nullptr) {
		*out_width = d != nullptr ? d->width : 0;
	}
	if (out_height != nullptr) {
		*out_height = d != nullptr ? d->height : 0;
	}
}

ID3D12Resource *
comp_d3d12_deposit_current_resource(const comp_d3d12_deposit *d)
{
	// NULL also after a failed resize, since the ring's resources are then released.
	return d != nullptr ? d->ring[d->current].resource : nullptr;
}

void
comp_d3d12_deposit_advance(comp_d3d12_deposit *d, ID3D12CommandQueue *queue)
{
	if (d == nullptr) {
		return;
	}
	// With 2 slots, current goes 0 to 1 to 0; the slot reached is the one the D3D11 side used
	// last.
	d->current = (d->current + 1) % COMP_D3D12_DEPOSIT_SLOTS;
	const uint64_t release = d->ring[d->current].release_value;
	// The wait is queued on the application queue (GPU), so the renderer's next commands on that
	// queue do not draw into the slot before the D3D11 side signals its release.
	if (release != 0 && queue != nullptr && d->fence12 != nullptr) {
		queue->Wait(d->fence12, release);
	}
}

void
comp_d3d12_deposit_wait_frame_done(comp_d3d12_deposit *d, ID3D12CommandQueue *queue)
{
	// 0 means no frame has been finished yet, so there is nothing to wait for.
	if (d != nullptr && d->frame_done_value != 0 && queue != nullptr && d->fence12 != nullptr) {
		queue->Wait(d->fence12, d->frame_done_value);
	}
}

void
comp_d3d12_deposit_signal_ready(comp_d3d12_deposit *d, ID3D12CommandQueue *queue)
{
	if (d == nullptr || queue == nullptr || d->fence12 == nullptr) {
		return;
	}
	// Takes the next value from the same counter the D3D11 side uses, so values stay increasing
	// across both sides.
	queue->Signal(d->fence12, ++d->fence_counter);
}

bool
comp_d3d12_deposit_describe(const comp_d3d12_deposit *d, comp_split_deposit_source *out)
{
	// An inactive ring (after a failed resize) or a deposit without a D3D11 device has no slot to
	// describe.
	if (d == nullptr || out == nullptr || d->d3d11 == nullptr || d->ring[d->current].texture == nullptr) {
		return false;
	}
	// Zeroes the whole record first so members not set below are 0 or NULL.
	std::memset(out, 0, sizeof(*out));
	out->device = d->d3d11;
	out->context = d->context;
	out->adapter = d->adapter;
	out->texture = d->ring[d->current].texture;
	out->texture_handle = d->ring[d->current].handle;
	out->keyed_mutex = nullptr;
	out->fence = d->fence11;
	out->fence_handle = d->fence_handle;
	// The last value handed out on either side, which is the application's ready signal when
	// signal_ready was the last call.
	out->counter = d->fence_counter;
	out->adapter_luid = d->luid;
	out->width = d->width;
	out->height = d->height;
	out->slot = d->current;
	out->dxgi_format = DXGI_FORMAT_R8G8B8A8_UNORM;
	return true;
}

void
comp_d3d12_deposit_signal_slot_release(comp_d3d12_deposit *d, uint32_t slot)
{
	// Out-of-range slots are ignored; the context is checked because the sharing table's signal
	// goes through the D3D11 context.
	if (d == nullptr || d->context == nullptr || d->fence12 == nullptr || slot >= COMP_D3D12_DEPOSIT_SLOTS) {
		return;
	}
	const uint64_t value = ++d->fence_counter;
	d->sharing->signal(d, value);
	// Recorded after the signal is queued; advance waits on this value when the ring comes back to
	// this slot.
	d->ring[slot].release_value = value;
}

void
comp_d3d12_deposit_signal_frame_done(comp_d3d12_deposit *d)
{
	if (d == nullptr || d->context == nullptr || d->fence12 == nullptr) {
		return;
	}
	const uint64_t value = ++d->fence_counter;
	d->sharing->signal(d, value);
	// wait_frame_done makes the application queue wait on this value.
	d->frame_done_value = value;
}

bool
comp_d3d12_deposit_plane_ensure(comp_d3d12_deposit *d, uint32_t index, uint32_t width, uint32_t height)
{
	if (d == nullptr || d->d3d11 == nullptr || index >= COMP_D3D12_DEPOSIT_PLANES || width == 0 || height == 0) {
		return false;
	}
	comp_d3d12_deposit_plane &p = d->planes[index];
	// Same size and a live texture: the existing plane and its generation are kept.
	if (p.texture != nullptr && p.width == width && p.height == height) {
		return true;
	}
	release_plane(&p);
	// The zone mask plane is single-channel; the content and backdrop planes use the ring's RGBA
	// format.
	const DXGI_FORMAT format =
	    index == COMP_D3D12_DEPOSIT_PLANE_MASK ? DXGI_FORMAT_R8_UNORM : DXGI_FORMAT_R8G8B8A8_UNORM;
	// Slot -1 keeps share_texture from logging, since the failure is logged below with the plane
	// index.
	HRESULT hr = d->sharing->share_texture(d, width, height, format, -1, &p.texture, &p.handle, &p.resource);
	// A sharing table may report success without filling the outputs; that is treated as a
	// failure.
	if (SUCCEEDED(hr) && (p.texture == nullptr || p.resource == nullptr)) {
		hr = E_FAIL;
	}
	if (FAILED(hr)) {
		U_LOG_W("d3d12 deposit: plane %u could not be allocated at %ux%u (0x%08lx) \xe2\x80\x94 that feature is off "
		        "for this session; the weave is unaffected (#1264)",
		        index, width, height, hr_bits(hr));
		// Releases whatever part was made, leaving the plane empty so describe_plane returns
		// false.
		release_plane(&p);
		return false;
	}
	p.resource->SetName(L"HVN.d3d12_deposit_plane");
	// Only incremented after a successful allocation. Example: first allocation gives 1, a later
	// size change gives 2, so a reader seeing a new generation knows the handle and resource
	// changed.
	p.generation++;
	p.width = width;
	p.height = height;
	U_LOG_W("d3d12 deposit: plane %u up \xe2\x80\x94 %ux%u, generation %llu (#1264)", index, width, height,
	        (unsigned long long)p.generation);
	return true;
}

bool
comp_d3d12_deposit_describe_plane(const comp_d3d12_deposit *d, uint32_t index, comp_d3d12_deposit_plane_desc *out)
{
	if (d == nullptr || out == nullptr || index >= COMP_D3D12_DEPOSIT_PLANES) {
		return false;
	}
	const comp_d3d12_deposit_plane &p = d->planes[index];
	// Both must exist; a plane that failed or was never ensured is reported as absent.
	if (p.texture == nullptr || p.resource == nullptr) {
		return false;
	}
	out->handle = p.handle;
	out->resource = p.resource;
	out->width = p.width;
	out->height = p.height;
	out->generation = p.generation;
	return true;
}

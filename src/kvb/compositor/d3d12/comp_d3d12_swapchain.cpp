// Swapchain images of the D3D12 native compositor (see comp_d3d12_swapchain.h).
#include "comp_d3d12_swapchain.h"

#include "comp_d3d12_compositor_internal.h"
#include "comp_d3d12_renderer_internal.h"
#include "comp_native_logic.h"
#include "d3d_dxgi_typeless.h"

#include "util/u_logging.h"

#include <d3d12.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

// The typed format the application asked for, stored on every image because
// the resource itself is TYPELESS.
constexpr GUID kViewFormatTag = {0x2e9f6c41, 0x0b17, 0x4c8a, {0x9e, 0x52, 0x5f, 0x2d, 0x3a, 0x7c, 0x1b, 0x84}};

// Ordinary swapchains get three images; a swapchain created with KVB_SWAPCHAIN_CREATE_STATIC_IMAGE
// gets one (see create_swapchain).
constexpr uint32_t kNormalImageCount = 3;
// state_of returns this for an index at or past image_count. It matches none of the three image
// states, so wait and release reject the index and log this value as its state.
constexpr uint32_t kOutOfRangeState = 255;

// Relies on the kvb_swapchain handed out by create_swapchain (&sc->base.base) sitting at the start
// of the comp_d3d12_swapchain record.
comp_d3d12_swapchain *
d3d12_swapchain(kvb_swapchain *xsc)
{
	return reinterpret_cast<comp_d3d12_swapchain *>(xsc);
}

// Reinterprets the HRESULT as unsigned so it prints with %08x; for example, E_OUTOFMEMORY prints
// as 0x8007000e.
unsigned
hr_bits(HRESULT hr)
{
	return static_cast<unsigned>(hr);
}

// Upper bound on how long destroy waits for the queue to pass its mark before it gives up and
// leaks the images.
constexpr DWORD kDestroyWaitMs = 1000;

// Releases at most once and nulls the pointer, so a second call on the same field does nothing.
template <typename T>
void
release_com(T *&p)
{
	if (p != nullptr) {
		p->Release();
		p = nullptr;
	}
}

// Waits, bounded, until the queue has passed fence value v.
bool
fence_reached(comp_d3d12_swapchain *sc, uint64_t v)
{
	// With no fence (the compositor had no queue) there is nothing to wait for, and a value
	// already passed needs no event. A mark of 0 always passes here, because the fence starts at
	// 0.
	if (sc->fence == nullptr || sc->fence->GetCompletedValue() >= v) {
		return true;
	}
	// Clears any signal left on the event before arming it for v.
	ResetEvent(static_cast<HANDLE>(sc->fence_event));
	sc->fence->SetEventOnCompletion(v, static_cast<HANDLE>(sc->fence_event));
	// Checks again after arming, because the fence may have passed v between the first check and
	// SetEventOnCompletion. Otherwise it waits up to kDestroyWaitMs for the event.
	return sc->fence->GetCompletedValue() >= v ||
	       WaitForSingleObject(static_cast<HANDLE>(sc->fence_event), kDestroyWaitMs) == WAIT_OBJECT_0;
}

void
d3d12_swapchain_destroy(kvb_swapchain *xsc)
{
	comp_d3d12_swapchain *sc = d3d12_swapchain(xsc);
	// The compositor hands a frame on before its GPU work has read the
	// images: a mark after everything submitted on the application's queue
	// so far, waited for (bounded).
	uint64_t mark = 0;
	// The fence is created at 0 and signalled only here, so value 1 marks everything submitted on
	// the queue before this call.
	if (sc->queue != nullptr && sc->fence != nullptr) {
		if (SUCCEEDED(sc->queue->Signal(sc->fence, 1))) {
			mark = 1;
		} else {
			U_LOG_W("D3D12 swapchain: could not mark the queue before destroy");
		}
	}
	// With mark 0 (no queue, or Signal failed) this returns true at once, and the images are
	// released without waiting.
	if (!fence_reached(sc, mark)) {
		// Freed under pending GPU work the images would be read after
		// free: they are left to the device instead.
		U_LOG_W("D3D12 swapchain: submitted work did not finish within %lu ms; its images are leaked",
		        kDestroyWaitMs);
		// Only the record is freed. The images, the fence, the queue reference and the event
		// handle all stay alive.
		std::free(sc);
		return;
	}
	// On a failed create, image_count is already set while the later entries of images[] are still
	// null from calloc; release_com skips those.
	for (uint32_t i = 0; i < sc->image_count && i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		release_com(sc->images[i]);
	}
	release_com(sc->fence);
	release_com(sc->queue);
	if (sc->fence_event != nullptr) {
		CloseHandle(static_cast<HANDLE>(sc->fence_event));
	}
	std::free(sc);
}

uint32_t
state_of(const comp_d3d12_swapchain *sc, uint32_t index)
{
	// Keeps an application-supplied index from reading past states[].
	return index < sc->image_count ? sc->states[index] : kOutOfRangeState;
}

// Misuse of the cycle is the application's error; it gets the same code the
// D3D11 and OpenGL swapchains give for it.
kvb_result
d3d12_swapchain_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	comp_d3d12_swapchain *sc = d3d12_swapchain(xsc);
	// Round-robin scan of at most image_count slots, starting at next_index. Example: with 3
	// images, next_index 2 and image 2 acquired, it checks 2 and then 0, acquires 0, and sets
	// next_index to 1.
	for (uint32_t i = 0; i < sc->image_count; i++) {
		const uint32_t index = (sc->next_index + i) % sc->image_count;
		if (sc->states[index] == COMP_D3D12_IMAGE_FREE) {
			sc->states[index] = COMP_D3D12_IMAGE_ACQUIRED;
			sc->next_index = (index + 1) % sc->image_count;
			*out_index = index;
			return KVB_SUCCESS;
		}
	}
	// Reached only when every image is ACQUIRED or WAITED.
	U_LOG_E("No FREE swapchain image available (all %u acquired/waited)", sc->image_count);
	return KVB_ERROR_NO_IMAGE_AVAILABLE;
}

kvb_result
d3d12_swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	(void)timeout_ns;
	// The timeout is unused: the state change takes effect at once, and the GPU hand-over happens
	// in the renderer's barriers.
	comp_d3d12_swapchain *sc = d3d12_swapchain(xsc);
	const uint32_t state = state_of(sc, index);
	if (state != COMP_D3D12_IMAGE_ACQUIRED) {
		U_LOG_E("Wait on non-acquired image index %u (state=%u)", index, state);
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	// Only an ACQUIRED image can become WAITED, so a second wait on the same index is rejected.
	sc->states[index] = COMP_D3D12_IMAGE_WAITED;
	return KVB_SUCCESS;
}

kvb_result
d3d12_swapchain_release_image(kvb_swapchain *xsc, uint32_t index)
{
	// Release before wait, or a double release, fails and leaves the state unchanged.
	comp_d3d12_swapchain *sc = d3d12_swapchain(xsc);
	const uint32_t state = state_of(sc, index);
	if (state != COMP_D3D12_IMAGE_WAITED) {
		U_LOG_E("Release on non-waited image index %u (state=%u)", index, state);
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	sc->states[index] = COMP_D3D12_IMAGE_FREE;
	return KVB_SUCCESS;
}

// Fills the barrier slot without recording anything; images keep their resource state until the
// renderer transitions them.
kvb_result
barrier_noop(kvb_swapchain *xsc, uint32_t direction, uint32_t index)
{
	(void)xsc;
	(void)direction;
	(void)index;
	return KVB_SUCCESS;
}

kvb_result
create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	comp_d3d12_compositor *c = comp_d3d12_compositor_from_xc(xc);
	ID3D12Device *device = comp_d3d12_compositor_get_device(c);
	if (device == nullptr) {
		U_LOG_E("D3D12 swapchain: the compositor has no device");
		return KVB_ERROR_D3D;
	}

	// 1. The record.
	auto *sc = static_cast<comp_d3d12_swapchain *>(std::calloc(1, sizeof(comp_d3d12_swapchain)));
	if (sc == nullptr) {
		U_LOG_E("D3D12 swapchain: out of memory");
		return KVB_ERROR_ALLOCATION;
	}
	sc->c = c;
	sc->info = *info;
	// A static-image swapchain gets a single image.
	sc->image_count = (info->create & KVB_SWAPCHAIN_CREATE_STATIC_IMAGE) != 0 ? 1 : kNormalImageCount;

	// 2. The view format.
	bool known = true;
	// The out-parameter reports whether the format is known; as the warning says, unknown formats
	// fall back to RGBA8.
	const uint32_t view_format = kvb_format_to_dxgi((int64_t)info->format, &known);
	if (!known) {
		U_LOG_W("Unknown format %lld, using RGBA8", (long long)info->format);
	}

	// 3. Resource flags and the state the images start in.
	const bool colour = (info->bits & KVB_SWAPCHAIN_USAGE_COLOR) != 0;
	const bool depth = (info->bits & KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL) != 0;
	D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE;
	if (colour) {
		flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
	}
	if (depth) {
		flags |= D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
	}
	if ((info->bits & KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS) != 0) {
		flags |= D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
	}
	// Depth-stencil images start in DEPTH_WRITE; every other image (colour, UAV-only or no usage
	// bits) starts in RENDER_TARGET.
	const D3D12_RESOURCE_STATES initial = depth ? D3D12_RESOURCE_STATE_DEPTH_WRITE : D3D12_RESOURCE_STATE_RENDER_TARGET;

	// 4-5. Storage in the family's TYPELESS member.
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Alignment = 0;
	rd.Width = info->width;
	rd.Height = info->height;
	// An array size, mip count or sample count of zero from the application becomes 1.
	rd.DepthOrArraySize = static_cast<UINT16>(info->array_size == 0 ? 1 : info->array_size);
	rd.MipLevels = static_cast<UINT16>(info->mip_count == 0 ? 1 : info->mip_count);
	// The resource takes the typeless member of the family, so views can use typed variants. The
	// typed format itself travels in the view-format tag.
	rd.Format = static_cast<DXGI_FORMAT>(d3d_dxgi_typeless(view_format));
	rd.SampleDesc.Count = info->sample_count == 0 ? 1 : info->sample_count;
	rd.SampleDesc.Quality = 0;
	rd.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
	rd.Flags = flags;
	D3D12_HEAP_PROPERTIES heap = {};
	heap.Type = D3D12_HEAP_TYPE_DEFAULT;

	// 6. Optimised clear value in the view format.
	D3D12_CLEAR_VALUE clear = {};
	// A clear value must be typed, so it uses the view format rather than the typeless resource
	// format.
	clear.Format = static_cast<DXGI_FORMAT>(view_format);
	// Stays null for images with neither colour nor depth usage, since D3D12 accepts an optimised
	// clear value only for render-target or depth-stencil resources.
	const D3D12_CLEAR_VALUE *clear_ptr = nullptr;
	if (colour) {
		// The colour clear is opaque black (0, 0, 0, 1).
		clear.Color[3] = 1.0f;
		clear_ptr = &clear;
	} else if (depth) {
		clear.DepthStencil.Depth = 1.0f;
		clear.DepthStencil.Stencil = 0;
		clear_ptr = &clear;
	}

	// 7.
	U_LOG_W("#747 trace: swapchain create bits=0x%x flags=0x%x initial_state=0x%x (%s) %ux%u n=%u", info->bits,
	        (unsigned)flags, (unsigned)initial, depth ? "DEPTH_WRITE" : "RENDER_TARGET", info->width, info->height,
	        sc->image_count);

	// 8. The images.
	for (uint32_t i = 0; i < sc->image_count; i++) {
		HRESULT hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &rd, initial, clear_ptr,
		                                             __uuidof(ID3D12Resource),
		                                             reinterpret_cast<void **>(&sc->images[i]));
		if (FAILED(hr)) {
			U_LOG_E("Failed to create swapchain resource %u: 0x%08x", i, hr_bits(hr));
			// Nulled so that destroy does not release whatever the failed call left in the slot.
			sc->images[i] = nullptr;
			// Queue and fence are still null here, so destroy does not wait; it releases the
			// images created so far.
			d3d12_swapchain_destroy(&sc->base.base);
			return KVB_ERROR_D3D;
		}
		wchar_t name[96];
		// swprintf writes at most 96 wide characters, so the name is cut there.
		std::swprintf(name, 96, L"HVN.xr_swapchain_img[%u] %ux%u%ls", i, info->width, info->height,
		              depth ? L" depth" : L"");
		sc->images[i]->SetName(name);
		const uint32_t tag = view_format;
		// comp_d3d12_swapchain_image_format reads this tag back; a tag of zero would be ignored
		// there.
		sc->images[i]->SetPrivateData(kViewFormatTag, sizeof(tag), &tag);
		// The native handle is the resource pointer itself.
		sc->base.images[i].handle = sc->images[i];
		sc->base.images[i].size = 0;
		sc->base.images[i].use_dedicated_allocation = false;
		sc->base.images[i].is_kmt_handle = false;
	}

	// The application's queue and a fence on it, for the destroy's wait for
	// what was submitted before it.
	ID3D12CommandQueue *queue = comp_d3d12_compositor_get_queue(c);
	// Without a queue there is no fence or event, and destroy skips its wait.
	if (queue != nullptr) {
		// This reference is balanced by release_com(sc->queue) in destroy.
		queue->AddRef();
		sc->queue = queue;
		sc->fence_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
		if (sc->fence_event == nullptr ||
		    FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
		                               reinterpret_cast<void **>(&sc->fence)))) {
			U_LOG_E("Failed to create a D3D12 swapchain's fence");
			// destroy releases the queue reference, the images and the event, if one was made.
			d3d12_swapchain_destroy(&sc->base.base);
			return KVB_ERROR_D3D;
		}
	}

	// 9. The header.
	kvb_swapchain *xsc = &sc->base.base;
	// The header is filled only after every resource exists, so no failure path hands out a
	// half-built swapchain.
	xsc->reference = 1;
	xsc->image_count = sc->image_count;
	xsc->destroy = d3d12_swapchain_destroy;
	xsc->acquire_image = d3d12_swapchain_acquire_image;
	xsc->inc_image_use = nullptr;
	xsc->dec_image_use = nullptr;
	xsc->wait_image = d3d12_swapchain_wait_image;
	xsc->barrier_image = barrier_noop;
	xsc->release_image = d3d12_swapchain_release_image;
	sc->base.unique_id = 0;
	*out_xsc = xsc;
	U_LOG_I("Created D3D12 swapchain: %ux%u, %u images, format %d", info->width, info->height, sc->image_count,
	        (int)view_format);
	return KVB_SUCCESS;
}

} // namespace

// Catches every C++ exception so none crosses the extern "C" boundary. *out_xsc stays null on
// every failure, since create_swapchain writes it only on success.
extern "C" kvb_result
comp_d3d12_swapchain_create(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	*out_xsc = nullptr;
	try {
		return create_swapchain(xc, info, out_xsc);
	} catch (...) {
		U_LOG_E("comp_d3d12_swapchain_create: unexpected exception");
		return KVB_ERROR_D3D;
	}
}

extern "C" void
comp_d3d12_swapchain_get_size(kvb_swapchain *xsc, uint32_t *out_width, uint32_t *out_height)
{
	// Reads the creation record, not the resource description.
	const comp_d3d12_swapchain *sc = d3d12_swapchain(xsc);
	*out_width = sc->info.width;
	*out_height = sc->info.height;
}

extern "C" ID3D12Resource *
comp_d3d12_swapchain_get_image(kvb_swapchain *xsc, uint32_t index)
{
	const comp_d3d12_swapchain *sc = d3d12_swapchain(xsc);
	// Null for an index at or past image_count.
	return index < sc->image_count ? sc->images[index] : nullptr;
}

extern "C" uint32_t
comp_d3d12_swapchain_image_format(ID3D12Resource *resource)
{
	uint32_t tag = 0;
	UINT size = sizeof(tag);
	// The tag counts only when exactly 4 bytes came back and the value is non-zero. Otherwise the
	// format comes from the resource's own description, which for these images is the typeless
	// one.
	if (SUCCEEDED(resource->GetPrivateData(kViewFormatTag, &size, &tag)) && size == sizeof(tag) && tag != 0) {
		return tag;
	}
	return static_cast<uint32_t>(resource->GetDesc().Format);
}

extern "C" uint32_t
comp_d3d12_swapchain_sample_format(ID3D12Resource *resource)
{
	if (resource == nullptr) {
		return DXGI_FORMAT_R8G8B8A8_UNORM;
	}
	const uint32_t f = comp_d3d12_swapchain_image_format(resource);
	// sRGB formats come back unchanged so sampling decodes them; every other format goes through
	// dxgi_format_to_typed_view.
	return comp_native_dxgi_is_srgb(f) ? f : dxgi_format_to_typed_view(f);
}

extern "C" uint32_t
comp_d3d12_swapchain_view_format(ID3D12Resource *resource)
{
	if (resource == nullptr) {
		return DXGI_FORMAT_R8G8B8A8_UNORM;
	}
	// Unlike sample_format, this also maps sRGB formats through dxgi_format_to_typed_view.
	return dxgi_format_to_typed_view(comp_d3d12_swapchain_image_format(resource));
}

extern "C" bool
comp_d3d12_swapchain_is_srgb(ID3D12Resource *resource)
{
	// Null resources return false without being queried.
	return resource != nullptr && comp_native_dxgi_is_srgb(comp_d3d12_swapchain_image_format(resource));
}

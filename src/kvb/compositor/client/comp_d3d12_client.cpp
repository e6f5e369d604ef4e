// The D3D12 client compositor (comp_d3d12_client.hpp): creation, swapchains
// on both roads, the host-memory readback (queued at the release, read at
// the commit) and the frame end.
#include "comp_d3d12_client.hpp"

#include "comp_base.h"
#include "comp_client.h"
#include "comp_client_host_ring_release.hpp"
#include "comp_d3d_client_steps.hpp"
#include "comp_d3d_formats.h"
#include "d3d_dxgi_typeless.h"
#include "comp_d3d_transparent_presenter.h"
#include "ipc_client_compositor.h"

#include "d3d_com.hpp"
#include "d3d_dxgi_factory.h"
#include "d3d_helpers.hpp"
#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"
#include "u_win32_com_guard.hpp"
#include "u_pretty_print.h"

#include <dxgi1_4.h>

#include <stdio.h>
#include <string.h>

#include <exception>
#include <new>

using hvn::client::drop_semaphore;
using hvn::client::hr_text;
using hvn::d3d::com_ref;
using hvn::d3d::com_release;

namespace {

// The window of rate_line::allow: one line a second while the state stays the same.
constexpr int64_t k_second_ns = 1000000000LL;
// How long a copy waits for its readback buffer or a command allocator, and
// a read for its copy; and destroy for the GPU.
constexpr uint32_t k_copy_wait_ms = 1000;
constexpr uint32_t k_destroy_wait_ms = 500;

enum u_logging_level
compositor_log_level()
{
	// Read once, on the first call, from the D3D_COMPOSITOR_LOG option with INFO as the default;
	// every compositor created later shares that level.
	static const enum u_logging_level level = debug_get_log_option("D3D_COMPOSITOR_LOG", U_LOGGING_INFO);
	return level;
}

inline client_d3d12_compositor *
client_of(kvb_compositor *xc)
{
	// These casts and the returns of &c->base.base and &sc->base rely on each record starting with
	// its base object, so both pointers share one address.
	return reinterpret_cast<client_d3d12_compositor *>(xc);
}

inline client_d3d12_swapchain *
swapchain_of(kvb_swapchain *xsc)
{
	return reinterpret_cast<client_d3d12_swapchain *>(xsc);
}

inline kvb_compositor *
xcn_of(client_d3d12_compositor *c)
{
	// The IPC native compositor that create_swapchain, the properties query and the commit all
	// forward to.
	return &c->fwd.xcn->base;
}

kvb_swapchain *
native_of(kvb_swapchain *xsc)
{
	// Installed as fwd.native_of so that forwarded calls can reach the service's swapchain from a
	// client one.
	return swapchain_of(xsc)->xscn;
}

inline bool
handle_valid(void *h)
{
	// INVALID_HANDLE_VALUE is not null, so both values count as no handle to close.
	return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Signals the client's fence on the application's queue and waits for it,
// at most ms; true when reached. Never throws.
bool
signal_and_wait(client_d3d12_compositor *c, uint32_t ms, uint64_t *out_value)
{
	// Both the fence and the local event are needed to wait; either missing gives false, which the
	// destroy paths read as a queue that did not finish.
	if (c->fence == nullptr || c->local_wait_event == nullptr) {
		return false;
	}
	try {
		// The timeline is advanced before the signal, so each signal uses a fresh, higher value:
		// timeline_value 7 signals and then waits for 8.
		const uint64_t value = ++c->timeline_value;
		if (out_value != nullptr) {
			*out_value = value;
		}
		if (FAILED(c->app_queue->Signal(c->fence, value))) {
			return false;
		}
		c->fence->AddRef(); // the wait takes over one reference
		// Any result other than REACHED, a time-out included, counts as false.
		return hvn::d3d::waitFenceWithTimeout(c->fence, c->local_wait_event, value, ms) ==
		       hvn::d3d::FENCE_WAIT_REACHED;
	} catch (const std::exception &e) {
		U_LOG_IFL_E(c->log_level, "Problem waiting on fence: %s", e.what());
	} catch (...) {
		U_LOG_IFL_E(c->log_level, "Problem waiting on fence");
	}
	return false;
}

// The next command allocator of the pair, reset once the list last
// recorded with it has finished (bounded); NULL when it has not.
ID3D12CommandAllocator *
next_allocator(client_d3d12_compositor *c, uint32_t ms)
{
	// The two allocators are used in turn: slot 0, slot 1, slot 0, and so on. A slot's fence_value
	// is the signal that followed the last list recorded from it, and 0 means never used, so no
	// wait is needed.
	hvn::client::d3d12_allocator_slot &slot = c->allocators[c->next_allocator];
	if (slot.allocator == nullptr) {
		return nullptr;
	}
	// Waits only while the GPU's completed value is below the slot's value; an allocator whose
	// list may still run is not reset, and a time-out gives NULL instead.
	if (slot.fence_value != 0 && c->fence != nullptr && c->fence->GetCompletedValue() < slot.fence_value) {
		c->fence->AddRef();
		if (hvn::d3d::waitFenceWithTimeout(c->fence, c->local_wait_event, slot.fence_value, ms) !=
		    hvn::d3d::FENCE_WAIT_REACHED) {
			return nullptr;
		}
	}
	if (FAILED(slot.allocator->Reset())) {
		return nullptr;
	}
	// The index advances only once the reset succeeds, so a failed wait tries the same slot again
	// next time.
	c->next_allocator = (c->next_allocator + 1) % 2;
	return slot.allocator;
}

// Executes a closed list on the application's queue and marks the
// allocator it came from, when it is one of the pair, with the fence value
// that follows it.
uint64_t
execute(client_d3d12_compositor *c, ID3D12GraphicsCommandList *list, ID3D12CommandAllocator *allocator)
{
	ID3D12CommandList *lists[] = {list};
	c->app_queue->ExecuteCommandLists(1, lists);
	// Without a fence the list runs unfenced and 0 comes back; a failed Signal also gives 0, and
	// callers take 0 as no value to wait for.
	if (c->fence == nullptr) {
		return 0;
	}
	const uint64_t value = ++c->timeline_value;
	if (FAILED(c->app_queue->Signal(c->fence, value))) {
		return 0;
	}
	// queue_read passes nullptr, because the swapchain's own copy allocator is tracked through
	// copy_value; only the pair's slots get stamped with the value.
	for (auto &slot : c->allocators) {
		if (slot.allocator == allocator) {
			slot.fence_value = value;
		}
	}
	return value;
}

/*
 *
 * Swapchains.
 *
 */

// Lets a swapchain's objects go, or leaks them while a copy may still read
// the images and write the readback buffer.
void
swapchain_free(client_d3d12_swapchain *sc, bool leak)
{
	// With leak set, the list, copy allocator, readback buffer and images keep their references;
	// the ring, the native reference and the record go in either case.
	if (!leak) {
		try {
			com_release(sc->list);
			com_release(sc->copy_allocator);
			com_release(sc->readback);
			for (ID3D12Resource *&r : sc->images) {
				com_release(r);
			}
		} catch (...) {
			U_LOG_E("client_d3d12_swapchain_destroy: caught an exception");
		}
	}
	comp_client_host_ring_close(&sc->ring);
	kvb_swapchain_reference(&sc->xscn, nullptr);
	delete sc;
}

void
client_d3d12_swapchain_destroy(kvb_swapchain *xsc)
{
	client_d3d12_swapchain *sc = swapchain_of(xsc);
	client_d3d12_compositor *c = sc->c;
	// A null c means the compositor was destroyed first, and its destroy set orphan_leak from
	// whether the queue went idle in time.
	if (c == nullptr) {
		// The compositor went first and waited for the queue (or said why not).
		swapchain_free(sc, sc->orphan_leak);
		return;
	}
	// A read still pending is dropped: its slot was never claimed.
	c->pending.unlink(sc->read);
	// Leaves the compositor's list so that its destroy never orphans a record that is already
	// freed.
	for (auto it = c->swapchains.begin(); it != c->swapchains.end(); ++it) {
		if (*it == sc) {
			c->swapchains.erase(it);
			break;
		}
	}
	// So that the GPU no longer uses the images: at most 500 ms. Should the
	// application's queue not get there, a copy may still read the images and
	// write the readback buffer: they, the list and its allocator are leaked,
	// never released under it.
	if (c->fence != nullptr && !signal_and_wait(c, k_destroy_wait_ms, nullptr)) {
		U_LOG_IFL_E(c->log_level,
		            "client_d3d12_swapchain_destroy: the application's queue did not finish within 500 ms; the "
		            "swapchain's images, readback buffer and command list are leaked");
		// A nonzero leaked_copies makes the compositor's destroy keep its fence and allocators
		// unless the queue has caught up by then.
		c->leaked_copies++;
		swapchain_free(sc, true);
		return;
	}
	swapchain_free(sc, false);
}

kvb_result
client_d3d12_swapchain_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	client_d3d12_swapchain *sc = swapchain_of(xsc);
	client_d3d12_compositor *c = sc->c;
	// Only forwarded: the image index comes from the service's swapchain.
	kvb_result ret = kvb_swapchain_acquire_image(sc->xscn, out_index);
	// Said when the outcome changes, else once a second.
	if (c->acquire_line.allow(ret, os_monotonic_get_ns())) {
		if (ret == KVB_SUCCESS) {
			U_LOG_IFL_W(c->log_level, "[#151] d3d12 client acquire_image: OK index=%u (image_count=%u)", *out_index,
			            sc->base.image_count);
		} else {
			U_LOG_IFL_W(c->log_level,
			            "[#151] d3d12 client acquire_image FAILED: xret=%d (KVB_ERROR) -> xrAcquireSwapchainImage "
			            "will return XR_ERROR_RUNTIME_FAILURE",
			            (int)ret);
		}
	}
	return ret;
}

kvb_result
client_d3d12_swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	return kvb_swapchain_wait_image(swapchain_of(xsc)->xscn, timeout_ns, index);
}

// Nothing is recorded here; the host copy path moves the image out of sc->state and back on its
// own.
kvb_result
client_d3d12_swapchain_barrier_image(kvb_swapchain *, uint32_t, uint32_t)
{
	return KVB_SUCCESS;
}

D3D12_RESOURCE_BARRIER
transition(ID3D12Resource *r, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after)
{
	// The transition covers all subresources, every layer and mip at once.
	D3D12_RESOURCE_BARRIER b = {};
	b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
	b.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
	b.Transition.pResource = r;
	b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
	b.Transition.StateBefore = before;
	b.Transition.StateAfter = after;
	return b;
}

void
warn_copy(client_d3d12_swapchain *sc, const char *what)
{
	// At most one warning per interval, through the ring's last_warning_ns; each dropped frame
	// still returns its error.
	if (comp_client_rate_limit(&sc->ring.last_warning_ns, os_monotonic_get_ns())) {
		U_LOG_IFL_W(sc->c->log_level, "Host-memory ring (D3D12): %s; the frame is dropped", what);
	}
}

// Whether the readback buffer's last copy has finished, waiting for it at
// most ms.
bool
copy_finished(client_d3d12_swapchain *sc, uint32_t ms)
{
	client_d3d12_compositor *c = sc->c;
	// A copy_value of 0 means no copy has been queued into this buffer yet.
	if (sc->copy_value == 0) {
		return true;
	}
	if (sc->copy_value == UINT64_MAX) {
		return false; // nothing will say when that copy is done
	}
	// The fast path: already done, with no wait and no extra reference taken.
	if (c->fence->GetCompletedValue() >= sc->copy_value) {
		return true;
	}
	c->fence->AddRef(); // the wait takes over one reference
	return hvn::d3d::waitFenceWithTimeout(c->fence, c->local_wait_event, sc->copy_value, ms) ==
	       hvn::d3d::FENCE_WAIT_REACHED;
}

// The release's part: the image's copy into the readback buffer, queued on
// the application's queue with the swapchain's own allocator, and the
// swapchain last in the pending reads (a read it still had is replaced).
// The buffer's previous copy must have finished first (bounded): while it
// may still run, the buffer and the allocator are not reused, the new frame
// is dropped and an earlier read stays as it was.
kvb_result
queue_read(client_d3d12_swapchain *sc, uint32_t index)
{
	client_d3d12_compositor *c = sc->c;
	// Until the previous copy's fence is reached, the allocator and the readback buffer belong to
	// that copy, and they are not reset or overwritten.
	if (!copy_finished(sc, k_copy_wait_ms)) {
		warn_copy(sc, "the readback buffer's last copy did not finish within 1 s");
		return KVB_TIMEOUT;
	}
	// One allocator and one list per swapchain: the list is created on the first release and reset
	// on every later one.
	HRESULT hr = sc->copy_allocator->Reset();
	if (SUCCEEDED(hr)) {
		hr = sc->list == nullptr ? c->app_device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT,
		                                                            sc->copy_allocator, nullptr,
		                                                            __uuidof(ID3D12GraphicsCommandList),
		                                                            reinterpret_cast<void **>(&sc->list))
		                         : sc->list->Reset(sc->copy_allocator, nullptr);
	}
	if (FAILED(hr)) {
		U_LOG_IFL_E(c->log_level, "Host-memory ring (D3D12): no command list: %s", hr_text(hr).buf);
		return KVB_ERROR_D3D12;
	}
	ID3D12Resource *image = sc->images[index];
	// The images stay in sc->state, which comes from the usage bits; a pair of barriers moves the
	// image to COPY_SOURCE and back around the copy, and is skipped when sc->state already is
	// COPY_SOURCE.
	const bool move = sc->state != D3D12_RESOURCE_STATE_COPY_SOURCE;
	if (move) {
		D3D12_RESOURCE_BARRIER b = transition(image, sc->state, D3D12_RESOURCE_STATE_COPY_SOURCE);
		sc->list->ResourceBarrier(1, &b);
	}
	for (uint32_t l = 0; l < sc->layers; l++) {
		D3D12_TEXTURE_COPY_LOCATION from = {};
		from.pResource = image;
		from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		// Subresource index = mip + layer × mips: with 3 mips, layer 2 starts at subresource 6.
		from.SubresourceIndex = l * sc->mips; // mip 0 of layer l
		D3D12_TEXTURE_COPY_LOCATION to = {};
		to.pResource = sc->readback;
		to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
		to.PlacedFootprint = sc->footprints[l];
		// Only mip 0 of each layer is copied, into that layer's placed footprint in the buffer.
		sc->list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
	}
	if (move) {
		D3D12_RESOURCE_BARRIER b = transition(image, D3D12_RESOURCE_STATE_COPY_SOURCE, sc->state);
		sc->list->ResourceBarrier(1, &b);
	}
	hr = sc->list->Close();
	if (FAILED(hr)) {
		U_LOG_IFL_E(c->log_level, "Host-memory ring (D3D12): the copy list did not close: %s", hr_text(hr).buf);
		return KVB_ERROR_D3D12;
	}
	// nullptr because the allocator is the swapchain's own, not one of the pair; the value that
	// comes back is kept in copy_value instead.
	const uint64_t value = execute(c, sc->list, nullptr);
	if (value == 0) {
		// The copy runs, but nothing will say when it is done: the buffer
		// is never read or reused again, an earlier read included.
		sc->copy_value = UINT64_MAX;
		c->pending.unlink(sc->read);
		warn_copy(sc, "the copy could not be fenced");
		return KVB_ERROR_D3D12;
	}
	// The commit's read waits for this value before it maps the buffer.
	sc->copy_value = value;
	c->pending.append(sc->read);
	return KVB_SUCCESS;
}

// The commit's part: once the copy finished (bounded), the readback buffer's
// layers row by row into the claimed slot.
kvb_result
read_into_slot(client_d3d12_swapchain *sc, uint8_t *dst, uint32_t pitch)
{
	client_d3d12_compositor *c = sc->c;
	// Three time stamps split the wait-and-map time from the row copy for
	// comp_client_host_ring_note_read.
	const int64_t start = os_monotonic_get_ns();
	if (!copy_finished(sc, k_copy_wait_ms)) {
		warn_copy(sc, "the copy did not finish within 1 s");
		return KVB_TIMEOUT;
	}
	void *mapped = nullptr;
	// The whole buffer is declared as read for Map; Unmap below passes an empty range because the
	// CPU wrote nothing.
	D3D12_RANGE read = {0, (SIZE_T)sc->readback->GetDesc().Width};
	// Goes through the read-ops table so that a test can make the map fail.
	const HRESULT hr = c->read->map(sc->readback, &read, &mapped);
	if (FAILED(hr) || mapped == nullptr) {
		U_LOG_IFL_E(c->log_level, "Host-memory ring (D3D12): readback map failed: %s", hr_text(hr).buf);
		return KVB_ERROR_D3D12;
	}
	const int64_t mapped_at = os_monotonic_get_ns();
	for (uint32_t l = 0; l < sc->layers; l++) {
		const auto *src = static_cast<const uint8_t *>(mapped) + sc->footprints[l].Offset;
		// Slot layers sit height × pitch bytes apart: with height 1080 and pitch 7680, layer 1
		// starts at byte 8,294,400. Source rows are RowPitch apart, a multiple of 256.
		comp_client_host_ring_copy_rows(&sc->ring, dst + (size_t)l * sc->height * pitch, src,
		                                sc->footprints[l].Footprint.RowPitch, sc->height);
	}
	D3D12_RANGE none = {0, 0};
	sc->readback->Unmap(0, &none);
	const int64_t end = os_monotonic_get_ns();
	comp_client_host_ring_note_read(mapped_at - start, end - mapped_at, end);
	return KVB_SUCCESS;
}

long
default_map(ID3D12Resource *readback, const D3D12_RANGE *range, void **out)
{
	return readback->Map(0, range, out);
}

// Host memory: the release queues the image's copy, the commit reads it.
kvb_result
client_d3d12_swapchain_release_image(kvb_swapchain *xsc, uint32_t index)
{
	client_d3d12_swapchain *sc = swapchain_of(xsc);
	// has_image is false for an index past image_count or a missing resource; then no copy is
	// queued and only the native release runs.
	const bool has_image = index < sc->base.image_count && sc->images[index] != nullptr;
	return hvn::client::host_ring_release(sc->xscn, index, sc->c->log_level, KVB_ERROR_D3D12, [&](bool &timed) {
		// The copy is queued only when the ring is active and the image exists, and timed reports
		// whether it was.
		timed = sc->ring.active && has_image;
		return timed ? queue_read(sc, index) : KVB_SUCCESS;
	});
}

kvb_result
client_d3d12_compositor_get_swapchain_create_properties(kvb_compositor *xc,
                                                        const kvb_swapchain_create_info *info,
                                                        kvb_swapchain_create_properties *out_props)
{
	client_d3d12_compositor *c = client_of(xc);
	return hvn::client::swapchain_create_properties_of(xcn_of(c), c->log_level, info, out_props);
}

D3D12_RESOURCE_FLAGS
resource_flags_of(uint32_t bits)
{
	// Each usage bit adds its own resource flag; sampling and transfer need none.
	D3D12_RESOURCE_FLAGS f = D3D12_RESOURCE_FLAG_NONE;
	if (bits & KVB_SWAPCHAIN_USAGE_COLOR) {
		f |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL) {
		f |= D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS) {
		f |= D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
	}
	return f;
}

// Host memory: resources of the application's device, one per image the
// service's swapchain has, the readback buffer and the ring.
kvb_result
make_host_images(client_d3d12_compositor *c,
                 client_d3d12_swapchain *sc,
                 kvb_swapchain_native *native,
                 const kvb_swapchain_create_info *info,
                 uint32_t dxgi_format)
{
	sc->width = info->width;
	sc->height = info->height;
	// Layers = array size × 6 for a cube, with 0 counted as 1: array_size 2 with face_count 6
	// gives 12.
	sc->layers = (info->array_size == 0 ? 1 : info->array_size) * (info->face_count == 6 ? 6 : 1);
	sc->mips = info->mip_count == 0 ? 1 : info->mip_count;
	sc->state = client_d3d12_initial_state(info->bits);
	// More than 16 layers is refused before anything is created: an array of 3 cubes gives 18 and
	// is refused.
	if (sc->layers > 16) {
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	D3D12_RESOURCE_DESC desc = {};
	desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	desc.Width = info->width;
	desc.Height = info->height;
	desc.DepthOrArraySize = (UINT16)sc->layers;
	desc.MipLevels = (UINT16)sc->mips;
	// The typeless member of the format's family where it has one: the
	// application views the images in the format it asked for.
	desc.Format = static_cast<DXGI_FORMAT>(d3d_dxgi_typeless(dxgi_format));
	desc.SampleDesc.Count = info->sample_count == 0 ? 1 : info->sample_count;
	desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
	desc.Flags = resource_flags_of(info->bits);
	D3D12_HEAP_PROPERTIES heap = {};
	heap.Type = D3D12_HEAP_TYPE_DEFAULT;
	// One image per service image and at least one, never more than KVB_MAX_SWAPCHAIN_IMAGES.
	const uint32_t count = native->base.image_count == 0 ? 1 : native->base.image_count;
	for (uint32_t i = 0; i < count && i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		// Created in sc->state, so the application finds them in the state its usage expects.
		HRESULT hr = c->app_device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, sc->state, nullptr,
		                                                    __uuidof(ID3D12Resource),
		                                                    reinterpret_cast<void **>(&sc->images[i]));
		if (FAILED(hr)) {
			U_LOG_IFL_E(c->log_level, "Could not create image [%u] of a host-memory swapchain: %s", i,
			            hr_text(hr).buf);
			return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
		}
	}
	// Set before the ring is opened, so the images are in place even when no ring follows.
	sc->base.image_count = count;

	switch (comp_client_host_ring_open(&sc->ring, native, info->width, info->height, sc->layers, dxgi_format)) {
	case COMP_CLIENT_HOST_RING_NONE:
		U_LOG_IFL_I(c->log_level, "Host-memory swapchain of format %u: no ring, the service gets no frames of it",
		            dxgi_format);
		// Without a ring the swapchain still works for the application; only the service gets none
		// of its frames.
		return KVB_SUCCESS;
	case COMP_CLIENT_HOST_RING_REFUSED: return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	case COMP_CLIENT_HOST_RING_OPENED: break;
	}
	// The copies are waited for through the local fence and its event, so the ring cannot work
	// without both.
	if (c->fence == nullptr || c->local_wait_event == nullptr) {
		U_LOG_IFL_E(c->log_level, "Host-memory ring (D3D12): no fence to wait for the copies with");
		return KVB_ERROR_D3D12;
	}
	// Rows aligned to 256 bytes, one footprint per layer's mip 0.
	D3D12_RESOURCE_DESC copy_desc = sc->images[0]->GetDesc();
	UINT64 total = 0;
	for (uint32_t l = 0; l < sc->layers; l++) {
		UINT64 bytes = 0;
		c->app_device->GetCopyableFootprints(&copy_desc, l * sc->mips, 1, 0, &sc->footprints[l], nullptr, nullptr,
		                                     &bytes);
		// Each layer's block starts at the next 512-byte placement boundary: a running total of
		// 1000 puts the next layer at 1024.
		sc->footprints[l].Offset = (total + D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT - 1) /
		                           D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT * D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT;
		total = sc->footprints[l].Offset + bytes;
	}
	D3D12_RESOURCE_DESC buf = {};
	buf.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
	// total is the end of the last layer's block, so the buffer holds every layer.
	buf.Width = total;
	buf.Height = 1;
	buf.DepthOrArraySize = 1;
	buf.MipLevels = 1;
	buf.Format = DXGI_FORMAT_UNKNOWN;
	buf.SampleDesc.Count = 1;
	buf.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
	D3D12_HEAP_PROPERTIES readback_heap = {};
	readback_heap.Type = D3D12_HEAP_TYPE_READBACK;
	// A readback-heap resource is created in COPY_DEST, as D3D12 requires, and stays in that
	// state.
	HRESULT hr = c->app_device->CreateCommittedResource(&readback_heap, D3D12_HEAP_FLAG_NONE, &buf,
	                                                    D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
	                                                    __uuidof(ID3D12Resource),
	                                                    reinterpret_cast<void **>(&sc->readback));
	if (FAILED(hr)) {
		U_LOG_IFL_E(c->log_level, "Host-memory ring (D3D12): no readback buffer: %s", hr_text(hr).buf);
		return KVB_ERROR_D3D12;
	}
	// The swapchain's own allocator, kept apart from the pair so that its copies are fenced
	// through copy_value.
	hr = c->app_device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
	                                           reinterpret_cast<void **>(&sc->copy_allocator));
	if (FAILED(hr)) {
		U_LOG_IFL_E(c->log_level, "Host-memory ring (D3D12): no command allocator: %s", hr_text(hr).buf);
		return KVB_ERROR_D3D12;
	}
	return KVB_SUCCESS;
}

// Shared handles: the service's textures opened on the application's
// device, then moved into their working state on the application's queue.
kvb_result
import_service_images(client_d3d12_compositor *c,
                      client_d3d12_swapchain *sc,
                      kvb_swapchain_native *native,
                      const kvb_swapchain_create_info *info)
{
	for (uint32_t i = 0; i < native->base.image_count; i++) {
		// The lowest bit of the handle value is cleared before the import: a value ending in 5
		// becomes one ending in 4.
		HANDLE h = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(native->images[i].handle) & ~uintptr_t(1));
		U_LOG_IFL_I(c->log_level, "Importing server texture [%u]: handle=%p", i, (void *)h);
		try {
			// release() hands the reference to sc->images, and swapchain_free gives it back.
			sc->images[i] = hvn::d3d::importImage(c->app_device, h).release();
		} catch (const hvn::hresult_error &e) {
			U_LOG_IFL_E(c->log_level, "Failed to import D3D11 texture [%u] into D3D12: %s", i, e.what());
			U_LOG_IFL_W(c->log_level, "[#151] d3d12 importImage FAILED [%u]: handle=%p hr=0x%08lx msg=%s", i,
			            (void *)h, (unsigned long)e.hr(), e.what());
			return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
		} catch (const std::exception &e) {
			U_LOG_IFL_E(c->log_level, "Failed to import D3D11 texture [%u] into D3D12: %s", i, e.what());
			U_LOG_IFL_W(c->log_level, "[#151] d3d12 importImage FAILED [%u]: handle=%p hr=0x%08lx msg=%s", i,
			            (void *)h, 0ul, e.what());
			return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
		}
		// create_line uses key 1 here and key 0 in create_swapchain_steps, so a change between the
		// two is logged at once.
		if (c->create_line.allow(1, os_monotonic_get_ns())) {
			U_LOG_IFL_W(c->log_level, "[#151] d3d12 importImage OK [%u]: handle=%p -> resource=%p", i, (void *)h,
			            (void *)sc->images[i]);
		}
	}
	sc->base.image_count = native->base.image_count;
	const D3D12_RESOURCE_STATES state = client_d3d12_initial_state(info->bits);
	// Imported textures start in COMMON, so only another initial state needs a batch of barriers.
	if (state == D3D12_RESOURCE_STATE_COMMON) {
		return KVB_SUCCESS;
	}
	D3D12_RESOURCE_BARRIER barriers[KVB_MAX_SWAPCHAIN_IMAGES];
	for (uint32_t i = 0; i < sc->base.image_count; i++) {
		barriers[i] = transition(sc->images[i], D3D12_RESOURCE_STATE_COMMON, state);
	}
	// Takes an allocator from the pair, waiting at most 1 s; NULL ends creation with an error, and
	// the destroy then frees what was imported.
	ID3D12CommandAllocator *allocator = next_allocator(c, k_copy_wait_ms);
	if (allocator == nullptr) {
		return KVB_ERROR_D3D12;
	}
	com_ref<ID3D12GraphicsCommandList> list;
	HVN_THROW_IF_FAILED(c->app_device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
	                                                     __uuidof(ID3D12GraphicsCommandList),
	                                                     reinterpret_cast<void **>(list.put())));
	list->ResourceBarrier(sc->base.image_count, barriers);
	HVN_THROW_IF_FAILED(list->Close());
	// Not waited for: later work on the same queue runs after these barriers, in queue order.
	execute(c, list.get(), allocator);
	return KVB_SUCCESS;
}

kvb_result
create_swapchain_steps(client_d3d12_compositor *c, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	if (c->create_line.allow(0, os_monotonic_get_ns())) {
		U_LOG_IFL_W(c->log_level,
		            "[#151] d3d12 client create_swapchain: format=%lld (DXGI=%d) w=%u h=%u arraySize=%u mipCount=%u "
		            "sampleCount=%u faceCount=%u bits=0x%x create=0x%x MUTABLE_FORMAT=%s SAMPLED=%s",
		            (long long)info->format, (int)info->format, info->width, info->height, info->array_size,
		            info->mip_count, info->sample_count, info->face_count, info->bits, info->create,
		            (info->bits & KVB_SWAPCHAIN_USAGE_MUTABLE_FORMAT) ? "YES" : "no",
		            (info->bits & KVB_SWAPCHAIN_USAGE_SAMPLED) ? "YES" : "no");
	}
	kvb_swapchain_create_properties props = {};
	kvb_result ret = client_d3d12_compositor_get_swapchain_create_properties(&c->base.base, info, &props);
	if (ret != KVB_SUCCESS) {
		U_LOG_IFL_E(c->log_level, "Could not get properties for creating swapchain");
		return ret;
	}
	// A protected request is served without protection.
	const kvb_swapchain_create_info vk_info = hvn::client::service_info_of(
	    info, info->create & ~(uint32_t)KVB_SWAPCHAIN_CREATE_PROTECTED_CONTENT, props.extra_bits);
	kvb_swapchain *xscn = nullptr;
	ret = hvn::client::service_swapchain_of(xcn_of(c), c->log_level, &vk_info, &xscn);
	if (ret != KVB_SUCCESS) {
		U_LOG_IFL_W(c->log_level, "[#151] d3d12 service create_swapchain FAILED: xret=%d", (int)ret);
		return ret;
	}

	client_d3d12_swapchain *sc = new (std::nothrow) client_d3d12_swapchain();
	if (sc == nullptr) {
		kvb_swapchain_reference(&xscn, nullptr);
		return KVB_ERROR_ALLOCATION;
	}
	sc->c = c;
	sc->xscn = xscn;
	sc->read.owner = sc;
	sc->read.ring = &sc->ring;
	// Listed, and given its destroy, before the images are made, so every failure path can end in
	// client_d3d12_swapchain_destroy alone.
	c->swapchains.push_back(sc);
	sc->base.reference = 1;
	sc->base.destroy = client_d3d12_swapchain_destroy;
	sc->base.acquire_image = client_d3d12_swapchain_acquire_image;
	sc->base.wait_image = client_d3d12_swapchain_wait_image;
	sc->base.barrier_image = client_d3d12_swapchain_barrier_image;
	sc->base.release_image = client_d3d12_swapchain_release_image;
	auto *native = reinterpret_cast<kvb_swapchain_native *>(xscn);
	try {
		// The transport chosen at creation decides the road: readback into the ring, or the
		// service's textures.
		ret = c->transport == IPC_TRANSPORT_HOST_MEMORY ? make_host_images(c, sc, native, &vk_info, info->format)
		                                                : import_service_images(c, sc, native, &vk_info);
	} catch (...) {
		// On an exception the half-built swapchain is destroyed first, and the exception then goes
		// on to client_d3d12_create_swapchain.
		client_d3d12_swapchain_destroy(&sc->base);
		throw;
	}
	if (ret != KVB_SUCCESS) {
		client_d3d12_swapchain_destroy(&sc->base);
		return ret;
	}
	// A swapchain already in *out_xsc loses its reference only after the new one is in place.
	kvb_swapchain *old = *out_xsc;
	*out_xsc = &sc->base;
	if (old != nullptr) {
		kvb_swapchain_reference(&old, nullptr);
	}
	U_LOG_IFL_W(c->log_level, "[#151] d3d12 client create_swapchain COMPLETE: %u images imported",
	            sc->base.image_count);
	return KVB_SUCCESS;
}

/*
 *
 * Creation and destruction.
 *
 */

void
client_d3d12_compositor_destroy(kvb_compositor *xc)
{
	client_d3d12_compositor *c = client_of(xc);
	try {
		// Swapchains that outlive the compositor no longer point into it:
		// their reads are dropped, and their objects go with them once the
		// queue has finished (bounded), else they are leaked.
		c->pending.unlink_all();
		if (!c->swapchains.empty()) {
			// One wait covers every surviving swapchain; without a fence the queue counts as idle.
			const bool idle = c->fence == nullptr || signal_and_wait(c, k_destroy_wait_ms, nullptr);
			if (!idle) {
				U_LOG_IFL_E(c->log_level,
				            "client_d3d12_compositor_destroy: %u swapchains outlive the compositor and the "
				            "application's queue did not finish within 500 ms; their images, readback buffers "
				            "and command lists are leaked",
				            (unsigned)c->swapchains.size());
				c->leaked_copies++;
			}
			for (client_d3d12_swapchain *sc : c->swapchains) {
				sc->c = nullptr;
				sc->orphan_leak = !idle;
			}
			c->swapchains.clear();
		}
		comp_d3d_transparent_presenter_destroy(&c->transparent_presenter);
		// After a leaked swapchain the allocators and the fence stay unless the
		// queue has caught up since (bounded).
		const bool keep = c->leaked_copies > 0 && !signal_and_wait(c, k_destroy_wait_ms, nullptr);
		// The event is closed in either case; a kept fence is not waited on again here.
		if (c->local_wait_event != nullptr) {
			CloseHandle(c->local_wait_event);
			c->local_wait_event = nullptr;
		}
		if (!keep) {
			com_release(c->fence);
			for (auto &slot : c->allocators) {
				com_release(slot.allocator);
			}
		}
		drop_semaphore(c->timeline_semaphore);
		// Gives back the references that creation took on the device and the queue.
		com_release(c->app_queue);
		com_release(c->app_device);
		// The flag makes sure the guard is released only if it was acquired.
		if (c->com_guard_held) {
			u_win32_com_guard_release(c->com_guard);
			c->com_guard_held = false;
		}
	} catch (...) {
		U_LOG_E("client_d3d12_compositor_destroy: caught an exception");
	}
	// The record is deleted even when a step above threw.
	delete c;
}

void
log_adapter(client_d3d12_compositor *c)
{
	const LUID luid = c->app_device->GetAdapterLuid();
	U_LOG_IFL_W(c->log_level, "Client D3D12 adapter LUID: %08lx-%08lx (must match service for texture sharing)",
	            (unsigned long)luid.HighPart, (unsigned long)luid.LowPart);
	com_ref<IDXGIFactory4> factory;
	if (FAILED(d3d_dxgi_factory(&__uuidof(IDXGIFactory4), reinterpret_cast<void **>(factory.put())))) {
		return;
	}
	com_ref<IDXGIAdapter1> adapter;
	if (FAILED(factory->EnumAdapterByLuid(luid, __uuidof(IDXGIAdapter1), reinterpret_cast<void **>(adapter.put())))) {
		return;
	}
	DXGI_ADAPTER_DESC1 desc = {};
	if (FAILED(adapter->GetDesc1(&desc))) {
		return;
	}
	char name[128] = {0};
	// Wide adapter name to ASCII: anything above 127 becomes '?', and at most 127 characters are
	// kept, with the zero terminator.
	for (size_t i = 0; i < 127 && desc.Description[i] != 0; i++) {
		name[i] = desc.Description[i] < 128 ? (char)desc.Description[i] : '?';
	}
	U_LOG_IFL_W(c->log_level, "Client D3D12 adapter: %s", name);
}

void
try_timeline_semaphore(client_d3d12_compositor *c)
{
	// Starts at 1 because the imported fence is signalled with 1 below as a probe, so the first
	// frame signals 2.
	c->timeline_value = 1;
	kvb_native_handle handle = nullptr;
	kvb_compositor_semaphore *sem = nullptr;
	if (!hvn::client::native_semaphore_of(xcn_of(c), c->log_level, &handle, &sem)) {
		return;
	}
	com_ref<ID3D12Fence1> fence;
	try {
		fence = hvn::d3d::importFence(c->app_device, static_cast<HANDLE>(handle));
	} catch (...) {
		// The imported handle is closed on the throwing path as well, and the semaphore is dropped
		// before the exception goes on.
		if (handle_valid(handle)) {
			CloseHandle(static_cast<HANDLE>(handle));
		}
		drop_semaphore(sem);
		throw;
	}
	if (handle_valid(handle)) {
		CloseHandle(static_cast<HANDLE>(handle));
	}
	// A non-monitored fence is refused; the semaphore is dropped, and the caller then tries local
	// blocking.
	if ((fence->GetCreationFlags() & D3D12_FENCE_FLAG_NON_MONITORED) != 0) {
		U_LOG_IFL_W(c->log_level, "Your graphics driver creates the native compositor's semaphores as "
		                          "'non-monitored' making them unusable in D3D12, falling back to local blocking.");
		drop_semaphore(sem);
		return;
	}
	// A failed probe signal also drops the semaphore, leaving fence null for the local fallback.
	if (FAILED(fence->Signal(1))) {
		U_LOG_IFL_W(c->log_level, "Your graphics driver does not support importing the native compositor's "
		                          "semaphores into D3D12, falling back to local blocking.");
		drop_semaphore(sem);
		return;
	}
	U_LOG_IFL_I(c->log_level, "We imported a timeline semaphore and can signal it.");
	// Only a fence that passed both checks is kept, together with its semaphore.
	c->fence = fence.release();
	c->timeline_semaphore = sem;
}

void
try_internal_blocking(client_d3d12_compositor *c)
{
	// A local fence with its own wait event, counted from 0: the first frame signals 1.
	hvn::client::make_local_fence(c->app_device, D3D12_FENCE_FLAG_NONE, &c->fence, &c->local_wait_event, c->log_level,
	                              "ID3D12Fence");
	if (c->fence != nullptr) {
		c->timeline_value = 0;
	}
}

kvb_result
commit_steps(client_d3d12_compositor *c)
{
	kvb_compositor *n = xcn_of(c);
	// Host memory: no fence is signalled; the frame id set below is what tells the service which
	// frame the commit closes.
	if (c->transport == IPC_TRANSPORT_HOST_MEMORY) {
		// The released images go into their rings first, and the last
		// frame's id tells the service which frame this commit closes. A
		// read that failed left its slot free; its error comes after the
		// commit's own.
		const kvb_result read =
		    hvn::client::write_pending(c->pending, c->host_frame_id, c->log_level, KVB_ERROR_D3D12, read_into_slot);
		comp_ipc_client_compositor_set_workspace_sync_value(n, c->host_frame_id);
		// The commit carries no sync handle on this road.
		const kvb_result ret = n->layer_commit(n, nullptr);
		if (ret == KVB_SUCCESS) {
			comp_d3d_transparent_presenter_present(c->transparent_presenter);
		}
		// The commit's own error wins: a successful commit after a timed-out read returns
		// KVB_TIMEOUT.
		return ret != KVB_SUCCESS ? ret : read;
	}
	if (c->fence != nullptr) {
		// timeline_value advances only after Signal succeeds; after a failure the commit goes on
		// with no signal.
		const uint64_t value = c->timeline_value + 1;
		HRESULT hr = c->app_queue->Signal(c->fence, value);
		if (FAILED(hr)) {
			U_LOG_IFL_E(c->log_level, "Error signaling fence: %s", hr_text(hr).buf);
			return n->layer_commit(n, nullptr);
		}
		c->timeline_value = value;
	}
	const kvb_result ret = hvn::client::commit_signalled(
	    n, c->timeline_semaphore, c->fence != nullptr, c->timeline_value, c->log_level, [c](uint64_t value) {
		    // The extra reference is the one the wait takes over, as elsewhere; the wait lasts at
		    // most 500 ms.
		    c->fence->AddRef();
		    return hvn::d3d::waitFenceWithTimeout(c->fence, c->local_wait_event, value, 500) ==
		           hvn::d3d::FENCE_WAIT_REACHED;
	    });
	if (ret == KVB_SUCCESS) {
		comp_d3d_transparent_presenter_present(c->transparent_presenter);
	}
	return ret;
}

} // namespace

const hvn::client::d3d12_read_ops hvn::client::k_d3d12_read_ops = {default_map};

bool
hvn::client::rate_line::allow(int64_t state, int64_t now_ns)
{
	// Allowed when the state changed, on the first call (last_ns 0), or a second after the last
	// allowed line: with the same state, a call 0.2 s after a line at t=0 is refused and one at
	// 1.0 s is allowed.
	if (state != last_state || last_ns == 0 || now_ns - last_ns >= k_second_ns) {
		last_state = state;
		last_ns = now_ns;
		return true;
	}
	return false;
}

extern "C" D3D12_RESOURCE_STATES
client_d3d12_initial_state(uint32_t bits)
{
	// The first matching bit wins, in this order: COLOR | DEPTH_STENCIL gives RENDER_TARGET, and
	// sampled alone gives COMMON.
	if (bits & KVB_SWAPCHAIN_USAGE_COLOR) {
		return D3D12_RESOURCE_STATE_RENDER_TARGET;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL) {
		return D3D12_RESOURCE_STATE_DEPTH_WRITE;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS) {
		return D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_TRANSFER_SRC) {
		return D3D12_RESOURCE_STATE_COPY_SOURCE;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_TRANSFER_DST) {
		return D3D12_RESOURCE_STATE_COPY_DEST;
	}
	// MUTABLE_FORMAT keeps COMMON here only when none of the bits checked above is set.
	if (bits & KVB_SWAPCHAIN_USAGE_MUTABLE_FORMAT) {
		return D3D12_RESOURCE_STATE_COMMON;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_INPUT_ATTACHMENT) {
		return D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
	}
	return D3D12_RESOURCE_STATE_COMMON;
}

extern "C" kvb_result
client_d3d12_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	client_d3d12_compositor *c = client_of(xc);
	try {
		return create_swapchain_steps(c, info, out_xsc);
	} catch (const hvn::hresult_error &e) {
		U_LOG_IFL_E(c->log_level, "Error creating D3D12 swapchain: %s", e.what());
		U_LOG_IFL_W(c->log_level, "[#151] d3d12 client create_swapchain EXCEPTION (wil): hr=0x%08lx msg=%s",
		            (unsigned long)e.hr(), e.what());
	} catch (const std::exception &e) {
		U_LOG_IFL_E(c->log_level, "Error creating D3D12 swapchain: %s", e.what());
		U_LOG_IFL_W(c->log_level, "[#151] d3d12 client create_swapchain EXCEPTION (std): %s", e.what());
	} catch (...) {
		U_LOG_IFL_E(c->log_level, "Error creating D3D12 swapchain");
		U_LOG_IFL_W(c->log_level, "[#151] d3d12 client create_swapchain EXCEPTION (unknown)");
	}
	// Every exception ends as KVB_ERROR_ALLOCATION, whatever its cause.
	return KVB_ERROR_ALLOCATION;
}

extern "C" kvb_result
client_d3d12_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	(void)sync_handle;
	// sync_handle is ignored; the frame end uses the client's own fence or frame id instead.
	client_d3d12_compositor *c = client_of(xc);
	return hvn::client::commit_catching(c->log_level, KVB_ERROR_D3D12, [c] { return commit_steps(c); });
}

extern "C" client_d3d12_compositor *
client_d3d12_compositor_create(kvb_compositor_native *xcn, ID3D12Device *device, ID3D12CommandQueue *queue)
{
	// The client follows the way the service chose; it never probes.
	const enum ipc_transport_kind transport =
	    xcn != nullptr ? ipc_client_compositor_transport(&xcn->base) : IPC_TRANSPORT_NONE;
	return client_d3d12_compositor_create_with_transport(xcn, transport, device, queue);
}

extern "C" client_d3d12_compositor *
client_d3d12_compositor_create_with_transport(kvb_compositor_native *xcn,
                                              enum ipc_transport_kind transport,
                                              ID3D12Device *device,
                                              ID3D12CommandQueue *queue)
{
	// NULL comes back without any log when one of the three is missing.
	if (xcn == nullptr || device == nullptr || queue == nullptr) {
		return nullptr;
	}
	client_d3d12_compositor *c = new (std::nothrow) client_d3d12_compositor();
	if (c == nullptr) {
		return nullptr;
	}
	kvb_compositor *b = &c->base.base;
	// fwd is filled before comp_client_fwd_fill, and the four entries that follow override what
	// the fill set.
	c->fwd.xcn = xcn;
	c->fwd.native_of = native_of;
	comp_client_fwd_fill(b);
	b->get_swapchain_create_properties = client_d3d12_compositor_get_swapchain_create_properties;
	b->create_swapchain = client_d3d12_create_swapchain;
	b->layer_commit = client_d3d12_compositor_layer_commit;
	b->destroy = client_d3d12_compositor_destroy;
	c->log_level = compositor_log_level();
	c->read = &hvn::client::k_d3d12_read_ops;
	c->app_device = device;
	// Both references are given back in client_d3d12_compositor_destroy.
	device->AddRef();
	c->app_queue = queue;
	queue->AddRef();
	c->transport = transport;
	try {
		// From here on, every failure ends in client_d3d12_compositor_destroy, which releases
		// whatever was set up so far.
		u_win32_com_guard_acquire(&c->com_guard);
		c->com_guard_held = true;
		log_adapter(c);
		for (auto &slot : c->allocators) {
			HRESULT hr = device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
			                                            __uuidof(ID3D12CommandAllocator),
			                                            reinterpret_cast<void **>(&slot.allocator));
			if (FAILED(hr)) {
				U_LOG_IFL_E(c->log_level, "Error creating command allocator: %s", hr_text(hr).buf);
				client_d3d12_compositor_destroy(b);
				return nullptr;
			}
		}
		const bool host = c->transport == IPC_TRANSPORT_HOST_MEMORY;
		// Host memory skips the imported semaphore and takes the local fence and event, which
		// make_host_images requires for its copies.
		if (!host) {
			try_timeline_semaphore(c);
		}
		if (c->timeline_semaphore == nullptr) {
			try_internal_blocking(c);
		}
		if (c->fence == nullptr) {
			U_LOG_IFL_W(c->log_level, "No sync mechanism for D3D12 was successful!");
		}
		if (host) {
			U_LOG_IFL_W(c->log_level, "D3D12 client: frames travel by %s: each released image is read back into "
			                          "its ring; the layer sync names the frame",
			            ipc_transport_kind_name(c->transport));
			U_LOG_IFL_W(c->log_level, "Phase 2: server reported no workspace_sync_fence (host memory); the ring's "
			                          "frame id names each commit.");
		} else {
			// Only the shared road gets a transparent presenter; on host memory it stays null.
			c->transparent_presenter = comp_client_transparent_presenter(xcn_of(c), "D3D12");
		}
		const kvb_compositor_info &in = xcn->base.info;
		// The format list is clamped to the space in the info's array before the formats are
		// converted.
		const uint32_t count =
		    in.format_count < KVB_MAX_SWAPCHAIN_FORMATS_INFO ? in.format_count : KVB_MAX_SWAPCHAIN_FORMATS_INFO;
		b->info.format_count = d3d_format_list_from_vk(in.formats, count, b->info.formats, nullptr, nullptr);
		b->info.initial_visible = in.initial_visible;
		b->info.initial_focused = in.initial_focused;
		b->info.max_texture_size = in.max_texture_size;
		return c;
	} catch (const std::exception &e) {
		U_LOG_E("Error creating D3D12 client compositor: %s", e.what());
	} catch (...) {
		U_LOG_E("Error creating D3D12 client compositor");
	}
	client_d3d12_compositor_destroy(b);
	return nullptr;
}

extern "C" kvb_compositor *
client_d3d12_compositor_glue_create(kvb_compositor_native *xcn, ID3D12Device *device, ID3D12CommandQueue *queue)
{
	try {
		// No exception leaves this C entry point; any of them becomes NULL.
		client_d3d12_compositor *c = client_d3d12_compositor_create(xcn, device, queue);
		return c != nullptr ? &c->base.base : nullptr;
	} catch (...) {
		U_LOG_E("client_d3d12_compositor_glue_create: caught an exception");
		return nullptr;
	}
}

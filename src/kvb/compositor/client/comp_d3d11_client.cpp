// The D3D11 client compositor (comp_d3d11_client.h): creation, swapchains
// on both transports, the frame end and the forwarding to xcn. Every entry
// the C side calls catches C++ exceptions and turns them into results.
#include "comp_d3d11_client_internal.hpp"

#include "comp_base.h"
#include "comp_client.h"
#include "comp_client_host_ring_release.hpp"
#include "comp_d3d_client_steps.hpp"
#include "comp_d3d_formats.h"
#include "d3d_dxgi_typeless.h"
#include "ipc_client_compositor.h"

#include "d3d_com.hpp"
#include "d3d_helpers.hpp"
#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"
#include "u_pretty_print.h"
#include "u_win32_com_guard.hpp"

#include <dxgi1_2.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <new>

using hvn::client::d3d11_host_ring;
using hvn::client::drop_semaphore;
using hvn::client::hr_text;
using hvn::client::KeyedMutexCollection;
using hvn::d3d::com_release;

namespace {

// Formats into a 256-byte buffer, which cuts longer text short, and sends it to the debugger
// output whatever the log level.
void
debug_line(const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	OutputDebugStringA(buf);
}

enum u_logging_level
compositor_log_level()
{
	// Read once on the first call; later changes to the environment are ignored. INFO is the
	// default.
	static const enum u_logging_level level = debug_get_log_option("D3D_COMPOSITOR_LOG", U_LOGGING_INFO);
	return level;
}

inline client_d3d11_compositor *
client_of(kvb_compositor *xc)
{
	return reinterpret_cast<client_d3d11_compositor *>(xc);
}

inline client_d3d11_swapchain *
swapchain_of(kvb_swapchain *xsc)
{
	return reinterpret_cast<client_d3d11_swapchain *>(xsc);
}

inline kvb_compositor *
xcn_of(client_d3d11_compositor *c)
{
	return &c->xcn->base;
}

inline bool
handle_valid(void *h)
{
	// Both NULL and INVALID_HANDLE_VALUE mean no handle.
	return h != nullptr && h != INVALID_HANDLE_VALUE;
}

/*
 *
 * Default fence steps.
 *
 */

long
default_signal_fence(client_d3d11_compositor *c, uint64_t value)
{
	// Queues a GPU-side signal of the fence on the fence context, so the fence reaches the value
	// only after the work submitted before it.
	return c->fence_context->Signal(c->fence, value);
}

long
default_signal_workspace(client_d3d11_compositor *c, uint64_t value)
{
	return c->fence_context->Signal(c->workspace_sync_fence, value);
}

void
default_flush(client_d3d11_compositor *c)
{
	c->fence_context->Flush();
}

bool
default_wait_fence(client_d3d11_compositor *c, uint64_t value, uint32_t ms)
{
	c->fence->AddRef(); // the wait takes over one reference
	// True only when the fence reached value within ms milliseconds.
	return hvn::d3d::waitFenceWithTimeout(c->fence, c->local_wait_event, value, ms) ==
	       hvn::d3d::FENCE_WAIT_REACHED;
}

/*
 *
 * Host memory: the read-back of released images.
 *
 */

long
default_map(ID3D11DeviceContext *ctx, ID3D11Texture2D *staging, uint32_t subresource, D3D11_MAPPED_SUBRESOURCE *out)
{
	// The map flags are 0, not DO_NOT_WAIT, so the map blocks until the GPU has finished writing
	// the staging texture.
	return ctx->Map(staging, subresource, D3D11_MAP_READ, 0, out);
}

// The release's part: the image's copy into the staging texture, queued on
// the application's context, and the swapchain last in the pending reads (a
// read it still had is replaced: that copy is overwritten unread).
void
queue_read(client_d3d11_swapchain *sc, uint32_t index)
{
	client_d3d11_compositor *c = sc->c;
	c->app_context_base->CopyResource(sc->host.staging, sc->images[index]);
	// Appending moves the swapchain to the back of the list. If it was already pending, its
	// earlier read is counted as replaced.
	c->pending.append(sc->host.read);
}

// The staging texture's layers into the claimed slot; the map waits for the
// device to finish the image's drawing and its copy.
kvb_result
read_into_slot(client_d3d11_swapchain *sc, uint8_t *dst, uint32_t pitch)
{
	d3d11_host_ring &h = sc->host;
	client_d3d11_compositor *c = sc->c;
	ID3D11DeviceContext *ctx = c->app_context_base;
	int64_t map_ns = 0;
	int64_t rows_ns = 0;
	kvb_result ret = KVB_SUCCESS;
	// One map per array slice. Layer slice starts slice x height rows into the slot. Example:
	// height 512 at pitch 4096 puts slice 1 at byte 2,097,152.
	for (uint32_t slice = 0; slice < h.ring.layers; slice++) {
		// The staging texture has a single mip, so the subresource index equals the slice: slice 2
		// is subresource 2.
		const UINT sub = D3D11CalcSubresource(0, slice, 1);
		D3D11_MAPPED_SUBRESOURCE map = {};
		const int64_t t0 = os_monotonic_get_ns();
		const HRESULT hr = c->read->map(ctx, h.staging, sub, &map);
		const int64_t t1 = os_monotonic_get_ns();
		map_ns += t1 - t0;
		// A failed map stops before the remaining layers. The error makes host_ring_write put the
		// slot back FREE.
		if (FAILED(hr)) {
			U_LOG_IFL_E(c->log_level, "Host-memory ring: staging map failed: %s", hr_text(hr).buf);
			ret = KVB_ERROR_D3D;
			break;
		}
		comp_client_host_ring_copy_rows(&h.ring, dst + (size_t)slice * h.ring.height * pitch,
		                                static_cast<const uint8_t *>(map.pData), map.RowPitch, h.ring.height);
		ctx->Unmap(h.staging, sub);
		rows_ns += os_monotonic_get_ns() - t1;
	}
	// Timings are reported even when a map failed part way through.
	comp_client_host_ring_note_read(map_ns, rows_ns, os_monotonic_get_ns());
	return ret;
}

// Every pending read into its ring, oldest release first (write_pending).
kvb_result
read_pending(client_d3d11_compositor *c)
{
	// write_pending calls read_into_slot with each pending read's owner, the client swapchain,
	// together with the slot's pointer and pitch.
	return hvn::client::write_pending(c->pending, c->host_frame_id, c->log_level, KVB_ERROR_D3D, read_into_slot);
}

/*
 *
 * Swapchains.
 *
 */

void
host_ring_close(d3d11_host_ring &h)
{
	// The staging texture is released before the ring's mapping is closed.
	com_release(h.staging);
	comp_client_host_ring_close(&h.ring);
}

void
swapchain_release_all(client_d3d11_swapchain *sc)
{
	// The keyed-mutex wrappers go before the images they were taken from.
	sc->keyed_mutexes.reset();
	for (ID3D11Texture2D *&t : sc->images) {
		com_release(t);
	}
	host_ring_close(sc->host);
	for (void *h : sc->service_handles) {
		// Entries with bit 0 set are global handles and are never closed; only valid NT handles
		// are closed.
		if ((reinterpret_cast<uintptr_t>(h) & 1u) == 0 && handle_valid(h)) {
			CloseHandle(static_cast<HANDLE>(h));
		}
	}
	sc->service_handles.clear();
	kvb_swapchain_reference(&sc->xscn, nullptr);
}

void
client_d3d11_swapchain_destroy(kvb_swapchain *xsc)
{
	client_d3d11_swapchain *sc = swapchain_of(xsc);
	// A read still pending is dropped: its slot was never claimed.
	sc->c->pending.unlink(sc->host.read);
	// An exception from the release is logged and swallowed, so sc is always deleted.
	try {
		swapchain_release_all(sc);
	} catch (...) {
		U_LOG_E("client_d3d11_swapchain_destroy: caught an exception");
	}
	delete sc;
}

kvb_result
client_d3d11_swapchain_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	client_d3d11_swapchain *sc = swapchain_of(xsc);
	// The image index is the one the service's swapchain hands out.
	kvb_result ret = kvb_swapchain_acquire_image(sc->xscn, out_index);
	debug_line("[Halvorn] xrAcquireSwapchainImage: result=%d, index=%u\n", (int)ret, *out_index);
	return ret;
}

kvb_result
client_d3d11_swapchain_barrier_image(kvb_swapchain *, uint32_t, uint32_t)
{
	// D3D11 images need no explicit barrier, so this always succeeds.
	return KVB_SUCCESS;
}

kvb_result
client_d3d11_swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	client_d3d11_swapchain *sc = swapchain_of(xsc);
	debug_line("[Halvorn] xrWaitSwapchainImage: ENTER index=%u, timeout=%lld ns\n", index, (long long)timeout_ns);
	kvb_result ret = kvb_swapchain_wait_image(sc->xscn, timeout_ns, index);
	debug_line("[Halvorn] xrWaitSwapchainImage: IPC wait result=%d\n", (int)ret);
	// Only shared-texture swapchains have keyed mutexes (open_service_images makes them); a
	// host-memory swapchain returns after the service's wait.
	if (ret != KVB_SUCCESS || !sc->keyed_mutexes) {
		return ret;
	}
	debug_line("[Halvorn] xrWaitSwapchainImage: Acquiring KeyedMutex...\n");
	// The keyed mutex is taken only after the service's wait succeeded, with the same timeout.
	ret = sc->keyed_mutexes->waitKeyedMutex(index, timeout_ns);
	debug_line("[Halvorn] xrWaitSwapchainImage: KeyedMutex acquire result=%d\n", (int)ret);
	return ret;
}

// Host memory: the release queues the image's copy and the ring's next frame
// waits for it, the commit reads it (d3d11_host_ring).
kvb_result
release_into_ring(client_d3d11_swapchain *sc, uint32_t index, bool has_image)
{
	// The copy is queued only when the ring is active and the image exists; otherwise nothing is
	// queued or timed, and the native release still runs.
	return hvn::client::host_ring_release(sc->xscn, index, sc->c->log_level, KVB_ERROR_D3D, [&](bool &timed) {
		timed = sc->host.ring.active && has_image;
		if (timed) {
			queue_read(sc, index);
		}
		return KVB_SUCCESS;
	});
}

kvb_result
client_d3d11_swapchain_release_image(kvb_swapchain *xsc, uint32_t index)
{
	client_d3d11_swapchain *sc = swapchain_of(xsc);
	debug_line("[Halvorn] xrReleaseSwapchainImage: ENTER index=%u\n", index);
	// has_image guards against an index past the images and against a slot that holds no texture.
	const bool has_image = index < sc->base.image_count && sc->images[index] != nullptr;
	kvb_result ret = release_into_ring(sc, index, has_image);
	debug_line("[Halvorn] xrReleaseSwapchainImage: IPC release result=%d\n", (int)ret);
	// When the release fails, the keyed mutex call is skipped and the release's result is
	// returned.
	if (ret != KVB_SUCCESS || !sc->keyed_mutexes) {
		return ret;
	}
	debug_line("[Halvorn] xrReleaseSwapchainImage: Releasing KeyedMutex...\n");
	ret = sc->keyed_mutexes->releaseKeyedMutex(index);
	debug_line("[Halvorn] xrReleaseSwapchainImage: KeyedMutex release result=%d\n", (int)ret);
	return ret;
}

kvb_result
client_d3d11_compositor_get_swapchain_create_properties(kvb_compositor *xc,
                                                        const kvb_swapchain_create_info *info,
                                                        kvb_swapchain_create_properties *out_props)
{
	client_d3d11_compositor *c = client_of(xc);
	// Properties come from the native compositor, through the shared helper.
	return hvn::client::swapchain_create_properties_of(xcn_of(c), c->log_level, info, out_props);
}

// Shared-texture path: the service's images opened on the application's
// device.
kvb_result
open_service_images(client_d3d11_compositor *c, client_d3d11_swapchain *sc, kvb_swapchain_native *native)
{
	// app_device is the ID3D11Device5 queried at creation; its OpenSharedResource1 opens NT
	// handles.
	ID3D11Device1 *device1 = c->app_device;
	for (uint32_t i = 0; i < native->base.image_count; i++) {
		uintptr_t raw = reinterpret_cast<uintptr_t>(native->images[i].handle);
		// A handle is global when bit 0 is set or the service flagged it KMT; the bit is cleared
		// before use. Example: raw 0x1235 gives handle 0x1234, global.
		const bool is_dxgi = (raw & 1u) != 0 || native->images[i].is_kmt_handle;
		HANDLE h = reinterpret_cast<HANDLE>(raw & ~uintptr_t(1));
		U_LOG_IFL_D(c->log_level, "Importing server texture [%u]: handle=%p, is_dxgi=%d", i, (void *)h, is_dxgi);
		debug_line("[Halvorn] Importing texture [%u]: handle=%p, is_dxgi=%d\n", i, (void *)h, is_dxgi);
		// Kept as received (bit 0 marks a global handle, which is never closed).
		sc->service_handles.push_back(is_dxgi ? reinterpret_cast<void *>(raw | 1u) : h);
		// The handle is recorded before this check, so destroy sees it even when import stops
		// here; NULL is never closed.
		if (h == nullptr) {
			debug_line(is_dxgi ? "[Halvorn] import_image_dxgi: handle is NULL!\n"
			                   : "[Halvorn] import_image: handle is NULL!\n");
			debug_line("[Halvorn] IMPORT RETURNED NULL [%u]: handle=%p, is_dxgi=%d\n", i, (void *)h, is_dxgi);
			U_LOG_IFL_E(c->log_level, "Failed to import server texture [%u] with handle %p (is_dxgi=%d)", i,
			            (void *)h, is_dxgi);
			return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
		}
		ID3D11Texture2D *tex = nullptr;
		// Global handles open through the base device's OpenSharedResource, and NT handles through
		// OpenSharedResource1.
		const HRESULT hr = is_dxgi ? c->app_device_base->OpenSharedResource(h, __uuidof(ID3D11Texture2D),
		                                                                     reinterpret_cast<void **>(&tex))
		                           : device1->OpenSharedResource1(h, __uuidof(ID3D11Texture2D),
		                                                          reinterpret_cast<void **>(&tex));
		if (FAILED(hr) || tex == nullptr) {
			debug_line("[Halvorn] %s FAILED: handle=%p, HRESULT=0x%08lx\n",
			           is_dxgi ? "OpenSharedResource" : "OpenSharedResource1", (void *)h, (unsigned long)hr);
			debug_line("[Halvorn]   Common causes: adapter LUID mismatch, invalid handle, security descriptor\n");
			debug_line("[Halvorn] IMPORT FAILED [%u]: handle=%p, is_dxgi=%d, error=%s\n", i, (void *)h, is_dxgi,
			           hr_text(hr).buf);
			U_LOG_IFL_E(c->log_level, "Failed to import texture [%u]: %s", i, hr_text(hr).buf);
			U_LOG_IFL_E(c->log_level, "  Handle=%p, is_dxgi=%d", (void *)h, is_dxgi);
			U_LOG_IFL_E(c->log_level, "  Common causes: adapter LUID mismatch, invalid handle, security descriptor");
			return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
		}
		debug_line("[Halvorn] Import SUCCESS [%u]: texture=%p\n", i, (void *)tex);
		// Images imported before a later failure stay in sc->images, and destroy releases them.
		sc->images[i] = tex;
	}
	// image_count is set only after every import succeeded.
	sc->base.image_count = native->base.image_count;
	sc->keyed_mutexes = std::make_unique<KeyedMutexCollection>(c->log_level);
	IUnknown *objects[KVB_MAX_SWAPCHAIN_IMAGES] = {};
	for (uint32_t i = 0; i < sc->base.image_count; i++) {
		objects[i] = sc->images[i];
	}
	// Each image's keyed mutex is looked up through its IUnknown.
	kvb_result ret = sc->keyed_mutexes->init(objects, sc->base.image_count);
	if (ret != KVB_SUCCESS) {
		U_LOG_IFL_E(c->log_level, "Error retrieving keyed mutex interfaces");
	}
	return ret;
}

UINT
bind_flags_of(uint32_t bits)
{
	// Example: COLOR | SAMPLED gives RENDER_TARGET | SHADER_RESOURCE; usage bits not listed here
	// add nothing.
	UINT b = 0;
	if (bits & KVB_SWAPCHAIN_USAGE_COLOR) {
		b |= D3D11_BIND_RENDER_TARGET;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL) {
		b |= D3D11_BIND_DEPTH_STENCIL;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS) {
		b |= D3D11_BIND_UNORDERED_ACCESS;
	}
	// Typeless depth images can be sampled too.
	if (bits & KVB_SWAPCHAIN_USAGE_SAMPLED) {
		b |= D3D11_BIND_SHADER_RESOURCE;
	}
	return b;
}

// Host-memory path: ordinary textures of the application's device, one per
// image the service's swapchain has, and the ring the service made for it
// (a format no ring carries, such as depth, gets the textures alone).
kvb_result
make_host_images(client_d3d11_compositor *c,
                 client_d3d11_swapchain *sc,
                 kvb_swapchain_native *native,
                 const kvb_swapchain_create_info *info)
{
	D3D11_TEXTURE2D_DESC desc = {};
	desc.Width = info->width;
	desc.Height = info->height;
	desc.MipLevels = info->mip_count == 0 ? 1 : info->mip_count;
	// Zero counts mean one. A cube (face_count 6) multiplies the array size by six: array_size 2
	// gives ArraySize 12.
	desc.ArraySize = (info->array_size == 0 ? 1 : info->array_size) * (info->face_count == 6 ? 6 : 1);
	// The typeless member of the format's family where it has one: the
	// application views the images in the format it asked for.
	desc.Format = static_cast<DXGI_FORMAT>(d3d_dxgi_typeless(info->format));
	desc.SampleDesc.Count = info->sample_count == 0 ? 1 : info->sample_count;
	desc.Usage = D3D11_USAGE_DEFAULT;
	desc.BindFlags = bind_flags_of(info->bits);
	desc.MiscFlags = info->face_count == 6 ? D3D11_RESOURCE_MISC_TEXTURECUBE : 0;
	// A native swapchain that reports no images still gets one texture.
	const uint32_t count = native->base.image_count == 0 ? 1 : native->base.image_count;
	for (uint32_t i = 0; i < count && i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		HRESULT hr = c->app_device_base->CreateTexture2D(&desc, nullptr, &sc->images[i]);
		if (FAILED(hr)) {
			U_LOG_IFL_E(c->log_level, "Could not create image [%u] of a host-memory swapchain: %s", i,
			            hr_text(hr).buf);
			return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
		}
	}
	sc->base.image_count = count;

	// The ring is checked against ArraySize layers, so its stamp must be height x ArraySize rows.
	// Example: height 512 and ArraySize 12 need 6144 rows.
	switch (comp_client_host_ring_open(&sc->host.ring, native, desc.Width, desc.Height, desc.ArraySize,
	                                   info->format)) {
	// Without a ring the swapchain works as plain textures; the ring stays inactive, so releases
	// queue no copies.
	case COMP_CLIENT_HOST_RING_NONE:
		U_LOG_IFL_I(c->log_level, "Host-memory swapchain of format %u: no ring, the service gets no frames of it",
		            info->format);
		return KVB_SUCCESS;
	case COMP_CLIENT_HOST_RING_REFUSED: return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	case COMP_CLIENT_HOST_RING_OPENED: break;
	}
	// The staging copy keeps the size, format and layers but has a single mip, CPU read access and
	// no bind or misc flags, as D3D11 requires of staging textures.
	D3D11_TEXTURE2D_DESC sd = desc;
	sd.MipLevels = 1;
	sd.Usage = D3D11_USAGE_STAGING;
	sd.BindFlags = 0;
	sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	sd.MiscFlags = 0;
	HRESULT hr = c->app_device_base->CreateTexture2D(&sd, nullptr, &sc->host.staging);
	if (FAILED(hr)) {
		U_LOG_IFL_E(c->log_level, "Could not create the staging texture of a host-memory swapchain: %s",
		            hr_text(hr).buf);
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	return KVB_SUCCESS;
}

kvb_result
client_d3d11_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	client_d3d11_compositor *c = client_of(xc);
	client_d3d11_swapchain *sc = nullptr;
	try {
		kvb_swapchain_create_properties props = {};
		// The properties also supply extra_bits, which go into the create info sent to the
		// service.
		kvb_result ret = client_d3d11_compositor_get_swapchain_create_properties(xc, info, &props);
		if (ret != KVB_SUCCESS) {
			U_LOG_IFL_E(c->log_level, "Could not get properties for creating swapchain");
			return ret;
		}
		if (info->create & KVB_SWAPCHAIN_CREATE_PROTECTED_CONTENT) {
			U_LOG_IFL_W(c->log_level, "Swapchain info is valid but this compositor doesn't support creating "
			                          "protected content swapchains!");
			return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
		}
		kvb_swapchain *xscn = nullptr;
		const kvb_swapchain_create_info vk_info = hvn::client::service_info_of(info, info->create, props.extra_bits);
		ret = hvn::client::service_swapchain_of(xcn_of(c), c->log_level, &vk_info, &xscn);
		if (ret != KVB_SUCCESS) {
			return ret;
		}
		// The service's swapchain is read as a kvb_swapchain_native for its image handles.
		auto *native = reinterpret_cast<kvb_swapchain_native *>(xscn);

		sc = new client_d3d11_swapchain();
		sc->c = c;
		// The read node points back at sc and its ring, so write_pending can reach both from the
		// compositor's list.
		sc->host.read.owner = sc;
		sc->host.read.ring = &sc->host.ring;
		sc->xscn = xscn; // takes the creation's reference
		// The caller holds the one reference.
		sc->base.reference = 1;
		sc->base.destroy = client_d3d11_swapchain_destroy;
		sc->base.acquire_image = client_d3d11_swapchain_acquire_image;
		sc->base.wait_image = client_d3d11_swapchain_wait_image;
		sc->base.barrier_image = client_d3d11_swapchain_barrier_image;
		sc->base.release_image = client_d3d11_swapchain_release_image;

		// The transport decides: host memory makes local textures and a ring; the shared paths
		// open the service's textures.
		ret = c->transport == IPC_TRANSPORT_HOST_MEMORY ? make_host_images(c, sc, native, info)
		                                                : open_service_images(c, sc, native);
		if (ret != KVB_SUCCESS) {
			// Destroy also drops the service swapchain through swapchain_release_all.
			client_d3d11_swapchain_destroy(&sc->base);
			return ret;
		}
		// Any swapchain *out_xsc held before is dereferenced only after it has been replaced.
		kvb_swapchain *old = *out_xsc;
		*out_xsc = &sc->base;
		if (old != nullptr) {
			kvb_swapchain_reference(&old, nullptr);
		}
		return KVB_SUCCESS;
	} catch (const std::exception &e) {
		U_LOG_IFL_E(c->log_level, "Error creating D3D11 swapchain: %s", e.what());
	} catch (...) {
		U_LOG_IFL_E(c->log_level, "Error creating D3D11 swapchain");
	}
	// A throw after sc was made destroys it; every exception is reported as KVB_ERROR_ALLOCATION.
	if (sc != nullptr) {
		client_d3d11_swapchain_destroy(&sc->base);
	}
	return KVB_ERROR_ALLOCATION;
}

/*
 *
 * Forwarding.
 *
 */

kvb_result
fwd_create_passthrough(kvb_compositor *xc, const struct kvb_passthrough_create_info *info)
{
	// Each fwd_ function hands its call unchanged to the native compositor's base.
	kvb_compositor *n = xcn_of(client_of(xc));
	return n->create_passthrough(n, info);
}

kvb_result
fwd_create_passthrough_layer(kvb_compositor *xc, const struct kvb_passthrough_layer_create_info *info)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	return n->create_passthrough_layer(n, info);
}

kvb_result
fwd_destroy_passthrough(kvb_compositor *xc)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	return n->destroy_passthrough(n);
}

kvb_result
fwd_begin_session(kvb_compositor *xc, const kvb_begin_session_info *info)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	return n->begin_session(n, info);
}

kvb_result
fwd_end_session(kvb_compositor *xc)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	return n->end_session(n);
}

kvb_result
client_d3d11_compositor_wait_frame(kvb_compositor *xc,
                                   int64_t *out_frame_id,
                                   int64_t *out_predicted_display_time_ns,
                                   int64_t *out_predicted_display_period_ns)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	kvb_result ret = n->wait_frame(n, out_frame_id, out_predicted_display_time_ns, out_predicted_display_period_ns);
	debug_line("[Halvorn] xrWaitFrame: result=%d, frame_id=%lld\n", (int)ret,
	           out_frame_id != nullptr ? (long long)*out_frame_id : -1LL);
	return ret;
}

kvb_result
client_d3d11_compositor_begin_frame(kvb_compositor *xc, int64_t frame_id)
{
	debug_line("[Halvorn] xrBeginFrame: ENTER frame_id=%lld\n", (long long)frame_id);
	kvb_compositor *n = xcn_of(client_of(xc));
	return n->begin_frame(n, frame_id);
}

kvb_result
fwd_discard_frame(kvb_compositor *xc, int64_t frame_id)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	return n->discard_frame(n, frame_id);
}

kvb_result
fwd_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	return n->layer_begin(n, data);
}

kvb_swapchain *
native_of(kvb_swapchain *xsc)
{
	// A NULL client swapchain maps to NULL.
	return xsc != nullptr ? swapchain_of(xsc)->xscn : nullptr;
}

// Native swapchains for the views of a projection-type layer.
uint32_t
natives_of(kvb_swapchain *const xsc[], const kvb_layer_data *data, kvb_swapchain *out[8])
{
	// At most 8 views are mapped; views beyond 8 are ignored.
	const uint32_t n = data->view_count < 8 ? data->view_count : 8;
	for (uint32_t i = 0; i < n; i++) {
		out[i] = native_of(xsc[i]);
	}
	return n;
}

kvb_result
fwd_layer_projection(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	// Zero-filled, so entries past view_count are NULL.
	kvb_swapchain *views[8] = {};
	natives_of(xsc, data, views);
	return n->layer_projection(n, xdev, views, data);
}

kvb_result
fwd_layer_projection_depth(kvb_compositor *xc,
                           kvb_device *xdev,
                           kvb_swapchain *const xsc[],
                           kvb_swapchain *const d_xsc[],
                           const kvb_layer_data *data)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	kvb_swapchain *views[8] = {};
	kvb_swapchain *depths[8] = {};
	natives_of(xsc, data, views);
	natives_of(d_xsc, data, depths);
	return n->layer_projection_depth(n, xdev, views, depths, data);
}

kvb_result
fwd_layer_zone_3d(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	// With no zone-3D slot on the native compositor, the layer is dropped and the call succeeds.
	if (n->layer_zone_3d == nullptr) {
		return KVB_SUCCESS;
	}
	kvb_swapchain *views[8] = {};
	natives_of(xsc, data, views);
	return n->layer_zone_3d(n, xdev, views, data);
}

kvb_result
fwd_layer_passthrough(kvb_compositor *xc, kvb_device *xdev, const kvb_layer_data *data)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	// A missing passthrough slot is reported as KVB_ERROR_NOT_IMPLEMENTED, unlike zone 3D.
	if (n->layer_passthrough == nullptr) {
		return KVB_ERROR_NOT_IMPLEMENTED;
	}
	return n->layer_passthrough(n, xdev, data);
}

// A one-swapchain layer; `optional` slots of xcn may be empty.
#define FORWARD_ONE(slot, optional)                                                                                    \
	kvb_result fwd_##slot(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)   \
	{                                                                                                              \
		kvb_compositor *n = xcn_of(client_of(xc));                                                             \
		if ((optional) && n->slot == nullptr) {                                                                \
			return KVB_ERROR_NOT_IMPLEMENTED;                                                              \
		}                                                                                                      \
		return n->slot(n, xdev, native_of(xsc), data);                                                         \
	}

// Quad, window-space and local-2D call the native slot unchecked; cube, cylinder and both
// equirects return NOT_IMPLEMENTED when the slot is empty. flip_y is passed on unchanged.
FORWARD_ONE(layer_quad, false)
FORWARD_ONE(layer_window_space, false)
FORWARD_ONE(layer_local_2d, false)
FORWARD_ONE(layer_cube, true)
FORWARD_ONE(layer_cylinder, true)
FORWARD_ONE(layer_equirect1, true)
FORWARD_ONE(layer_equirect2, true)

/*
 *
 * Frame end.
 *
 */

void
present_after_commit(client_d3d11_compositor *c)
{
	// Presents the service's transparent output; called only after a successful commit.
	comp_d3d_transparent_presenter_present(c->transparent_presenter);
}

bool
profile_commit()
{
	// Read once per process. Only a value whose first character is '1' turns it on.
	static const bool on = [] {
		char buf[8] = {0};
		DWORD n = GetEnvironmentVariableA("HALVORN_LOG_PRESENT_NS", buf, sizeof(buf));
		return n > 0 && buf[0] == '1';
	}();
	// The profile line is logged at WARN, so it is only asked for when the global level lets WARN
	// through.
	return on && u_log_get_global_level() <= U_LOGGING_WARN;
}

// The frame end after the host-memory reads: the fences, then the commit.
kvb_result
signal_and_commit(client_d3d11_compositor *c)
{
	const int64_t start = os_monotonic_get_ns();
	kvb_compositor *n = xcn_of(c);

	if (c->fence != nullptr) {
		// The next timeline value is stored only after the signal succeeds. Example:
		// timeline_value 41 signals 42 and then stores 42.
		const uint64_t value = c->timeline_value + 1;
		const HRESULT hr = c->sync->signal_fence(c, value);
		if (FAILED(hr)) {
			U_LOG_IFL_E(c->log_level, "Error signaling fence: %s", hr_text(hr).buf);
			debug_line("[Halvorn] xrEndFrame: FENCE SIGNAL FAILED!\n");
			// When the signal fails, the frame is committed with no sync handle, skipping the
			// workspace fence and commit_signalled.
			return n->layer_commit(n, nullptr);
		}
		c->timeline_value = value;
		debug_line("[Halvorn] xrEndFrame: Fence signaled OK\n");
	}

	if (c->workspace_sync_fence != nullptr) {
		const uint64_t value = c->workspace_sync_value + 1;
		const HRESULT hr = c->sync->signal_workspace(c, value);
		// A failed workspace signal only warns; the frame is still committed, and the service is
		// not told a new value.
		if (FAILED(hr)) {
			U_LOG_IFL_W(c->log_level, "Phase 2: Signal(workspace_sync_fence) failed: %s", hr_text(hr).buf);
		} else {
			c->workspace_sync_value = value;
			// Flushed before telling the service the value, so the queued signal reaches the GPU.
			c->sync->flush(c);
			comp_ipc_client_compositor_set_workspace_sync_value(n, value);
		}
	}

	if (c->timeline_semaphore != nullptr) {
		debug_line("[Halvorn] xrEndFrame: Using timeline semaphore commit\n");
	}
	const int64_t before = os_monotonic_get_ns();
	// commit_signalled gets the semaphore, whether a fence exists and the timeline value; the
	// lambda is the local wait of up to 500 ms it may use.
	kvb_result ret = hvn::client::commit_signalled(
	    n, c->timeline_semaphore, c->fence != nullptr, c->timeline_value, c->log_level, [c](uint64_t value) {
		    debug_line("[Halvorn] xrEndFrame: Waiting on fence locally...\n");
		    return c->sync->wait_fence(c, value, 500);
	    });
	// Timing is logged only on the semaphore path, and the pre-IPC time is always 0.
	if (c->timeline_semaphore != nullptr) {
		const int64_t after_ipc = os_monotonic_get_ns();
		debug_line("[Halvorn] xrEndFrame: commit_with_semaphore result=%d\n", (int)ret);
		if (profile_commit()) {
			const int64_t end = os_monotonic_get_ns();
			U_LOG_W("[COMMIT_PROFILE_CLIENT] client=%p signal_ns=%lld pre_ipc_ns=%lld ipc_ns=%lld post_ipc_ns=%lld "
			        "total_ns=%lld",
			        (void *)c, (long long)(before - start), 0LL, (long long)(after_ipc - before),
			        (long long)(end - after_ipc), (long long)(end - start));
		}
	}
	// The transparent output is presented only after a successful commit.
	if (ret == KVB_SUCCESS) {
		present_after_commit(c);
	}
	return ret;
}

// Host memory: the released images go into their rings first, and the last
// frame's id tells the service which frame this commit closes. A read that
// failed left its slot free; its error comes after the commit's own.
kvb_result
commit_steps(client_d3d11_compositor *c)
{
	kvb_result read = KVB_SUCCESS;
	// Host memory: the queued reads are written and published before the commit, so the service
	// finds the frames in their rings.
	if (c->transport == IPC_TRANSPORT_HOST_MEMORY) {
		read = read_pending(c);
		// Names host_frame_id, the newest published id, unchanged when nothing was published.
		// Example: id 10 and two reads give 12. With no workspace fence on this path,
		// signal_and_commit does not overwrite it.
		comp_ipc_client_compositor_set_workspace_sync_value(xcn_of(c), c->host_frame_id);
	}
	const kvb_result ret = signal_and_commit(c);
	// A commit error takes precedence over a read error.
	return ret != KVB_SUCCESS ? ret : read;
}

/*
 *
 * Creation and destruction.
 *
 */

void
client_d3d11_compositor_destroy(kvb_compositor *xc)
{
	client_d3d11_compositor *c = client_of(xc);
	// Swapchains that outlive the compositor no longer point into it.
	c->pending.unlink_all();
	// Releases run from the presenter and fences through the devices, with the COM guard last; a
	// throw is logged and c is still deleted.
	try {
		comp_d3d_transparent_presenter_destroy(&c->transparent_presenter);
		com_release(c->workspace_sync_fence);
		if (c->local_wait_event != nullptr) {
			CloseHandle(c->local_wait_event);
			c->local_wait_event = nullptr;
		}
		com_release(c->fence);
		drop_semaphore(c->timeline_semaphore);
		com_release(c->fence_context);
		com_release(c->fence_device);
		com_release(c->comp_context);
		com_release(c->comp_device);
		com_release(c->app_context);
		com_release(c->app_device);
		com_release(c->app_context_base);
		com_release(c->app_device_base);
		if (c->com_guard_held) {
			u_win32_com_guard_release(c->com_guard);
			c->com_guard_held = false;
		}
	} catch (...) {
		U_LOG_E("client_d3d11_compositor_destroy: caught an exception");
	}
	delete c;
}

void
try_timeline_semaphore(client_d3d11_compositor *c)
{
	// Set before any early return, so the first committed frame signals 2 on whichever fence is
	// used.
	c->timeline_value = 1;
	kvb_native_handle handle = nullptr;
	kvb_compositor_semaphore *sem = nullptr;
	// With no native semaphore, the fence stays NULL and the caller falls back to a local fence.
	if (!hvn::client::native_semaphore_of(xcn_of(c), c->log_level, &handle, &sem)) {
		return;
	}
	ID3D11Fence *fence = nullptr;
	HRESULT hr = c->fence_device->OpenSharedFence(static_cast<HANDLE>(handle), __uuidof(ID3D11Fence),
	                                              reinterpret_cast<void **>(&fence));
	// The handle is closed whether or not the open succeeded; the fence object keeps its own
	// reference.
	if (handle_valid(handle)) {
		CloseHandle(static_cast<HANDLE>(handle));
	}
	if (FAILED(hr)) {
		drop_semaphore(sem);
		// A failed open throws, which aborts creation.
		HVN_THROW_IF_FAILED(hr);
	}
	// A trial signal of 1 tests whether the driver can signal the imported fence.
	hr = c->fence_context->Signal(fence, 1);
	if (FAILED(hr)) {
		U_LOG_IFL_W(c->log_level, "Your graphics driver does not support importing the native compositor's "
		                          "semaphores into D3D11, falling back to local blocking.");
		com_release(fence);
		drop_semaphore(sem);
		return;
	}
	U_LOG_IFL_I(c->log_level, "We imported a timeline semaphore and can signal it.");
	c->fence = fence;
	c->timeline_semaphore = sem;
}

void
try_internal_blocking(client_d3d11_compositor *c)
{
	// A local fence with an event for waiting in-process, used when no semaphore could be
	// imported.
	hvn::client::make_local_fence(c->fence_device, D3D11_FENCE_FLAG_NONE, &c->fence, &c->local_wait_event,
	                              c->log_level, "ID3D11Fence");
}

void
import_workspace_sync_fence(client_d3d11_compositor *c)
{
	bool present = false;
	void *handle = nullptr;
	kvb_result ret = comp_ipc_client_compositor_get_workspace_sync_fence(xcn_of(c), &present, &handle);
	if (ret != KVB_SUCCESS) {
		U_LOG_IFL_W(c->log_level,
		            "Phase 2: ipc_call_compositor_get_workspace_sync_fence failed (xret=%d); legacy KeyedMutex "
		            "path stays in effect.",
		            (int)ret);
		return;
	}
	// The handle is closed even when the service reports no fence.
	if (!present || handle == nullptr) {
		U_LOG_IFL_I(c->log_level, "Phase 2: server reported no workspace_sync_fence (non-D3D11 backend or fence "
		                          "creation failed); legacy KeyedMutex path stays in effect.");
		comp_d3d_close_handle(&handle);
		return;
	}
	try {
		ID3D11Fence *fence = nullptr;
		HVN_THROW_IF_FAILED(c->fence_device->OpenSharedFence(static_cast<HANDLE>(handle), __uuidof(ID3D11Fence),
		                                                     reinterpret_cast<void **>(&fence)));
		if (fence == nullptr) {
			U_LOG_IFL_W(c->log_level,
			            "Phase 2: import_fence returned null; falling back to legacy KeyedMutex path.");
		} else {
			c->workspace_sync_fence = fence;
			c->workspace_sync_value = 0;
			U_LOG_IFL_I(c->log_level, "[FENCE] client=%p workspace_sync_fence imported (GPU-side wait path active)",
			            (void *)c);
		}
	} catch (const std::exception &e) {
		U_LOG_IFL_W(c->log_level, "Phase 2: OpenSharedFence threw (%s); falling back to legacy KeyedMutex path.",
		            e.what());
	}
	// Every path past the checks closes the handle, whether or not the import worked.
	comp_d3d_close_handle(&handle);
}

void
setup_transparent_presenter(client_d3d11_compositor *c)
{
	bool present = false;
	uint32_t w = 0, h = 0;
	uint64_t window = 0;
	void *texture = nullptr;
	kvb_result ret = comp_ipc_client_compositor_get_transparent_output(xcn_of(c), &present, &w, &h, &window, &texture);
	// A failed call or an absent output closes whatever texture handle came back.
	if (ret != KVB_SUCCESS || !present) {
		comp_d3d_close_handle(&texture);
		return;
	}
	if (texture == nullptr) {
		return;
	}
	// A texture without a window is closed and no presenter is made.
	if (window == 0) {
		comp_d3d_close_handle(&texture);
		return;
	}
	bool fence_present = false;
	void *fence = nullptr;
	// This call's result is ignored; the fence may stay NULL and is passed on as is.
	comp_ipc_client_compositor_get_transparent_output_fence(xcn_of(c), &fence_present, &fence);
	c->transparent_presenter = comp_d3d_transparent_presenter_create(
	    c->app_device_base, reinterpret_cast<void *>(static_cast<uintptr_t>(window)), w, h, texture, fence);
}

void
log_skipped_format(void *user, uint32_t index, int64_t vk, uint32_t dxgi, enum d3d_format_skip why)
{
	auto *c = static_cast<client_d3d11_compositor *>(user);
	if (why == D3D_FORMAT_NO_DXGI) {
		U_LOG_IFL_D(c->log_level, "  format[%u]: VkFormat 0x%llx -> no DXGI equivalent, skipping", index,
		            (unsigned long long)vk);
	} else {
		U_LOG_IFL_D(c->log_level, "  format[%u]: DXGI %u -> no typeless version, skipping", index, dxgi);
	}
}

void
fill_slots(client_d3d11_compositor *c)
{
	// Every slot points here or to a forwarder. Setting destroy early is what lets creation
	// failures call it.
	kvb_compositor &b = c->base.base;
	b.get_swapchain_create_properties = client_d3d11_compositor_get_swapchain_create_properties;
	b.create_swapchain = client_d3d11_create_swapchain;
	b.create_passthrough = fwd_create_passthrough;
	b.create_passthrough_layer = fwd_create_passthrough_layer;
	b.destroy_passthrough = fwd_destroy_passthrough;
	b.begin_session = fwd_begin_session;
	b.end_session = fwd_end_session;
	b.wait_frame = client_d3d11_compositor_wait_frame;
	b.begin_frame = client_d3d11_compositor_begin_frame;
	b.discard_frame = fwd_discard_frame;
	b.layer_begin = fwd_layer_begin;
	b.layer_projection = fwd_layer_projection;
	b.layer_projection_depth = fwd_layer_projection_depth;
	b.layer_quad = fwd_layer_quad;
	b.layer_cube = fwd_layer_cube;
	b.layer_cylinder = fwd_layer_cylinder;
	b.layer_equirect1 = fwd_layer_equirect1;
	b.layer_equirect2 = fwd_layer_equirect2;
	b.layer_passthrough = fwd_layer_passthrough;
	b.layer_window_space = fwd_layer_window_space;
	b.layer_local_2d = fwd_layer_local_2d;
	b.layer_zone_3d = fwd_layer_zone_3d;
	b.layer_commit = client_d3d11_compositor_layer_commit;
	b.destroy = client_d3d11_compositor_destroy;
}

// The steps that need the newer interfaces; false when the device lacks
// them.
bool
query_newer_interfaces(client_d3d11_compositor *c, bool required)
{
	// ID3D11Device5 is needed for the shared paths; the host-memory path continues without it.
	HRESULT hr = c->app_device_base->QueryInterface(__uuidof(ID3D11Device5), reinterpret_cast<void **>(&c->app_device));
	if (FAILED(hr) || c->app_device == nullptr) {
		c->app_device = nullptr;
		if (required) {
			U_LOG_IFL_E(c->log_level, "client_d3d11_compositor_create: Could not query ID3D11Device5 from app device!");
			U_LOG_IFL_E(c->log_level, "  This usually means the D3D11 feature level is too low (need 11_1 or higher)");
		} else {
			U_LOG_IFL_W(c->log_level, "client_d3d11_compositor_create: Could not query ID3D11Device5 from app device!");
			U_LOG_IFL_W(c->log_level, "  Host-memory frames need none of it: no fence, no keyed mutex, no "
			                          "service texture on this device");
		}
		return false;
	}
	// Fails when the device gives no ID3D11DeviceContext3.
	c->app_device->GetImmediateContext3(&c->app_context);
	return c->app_context != nullptr;
}

void
log_adapter(client_d3d11_compositor *c)
{
	hvn::d3d::com_ref<IDXGIDevice> dxgi;
	HVN_THROW_IF_FAILED(
	    c->app_device_base->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void **>(dxgi.put())));
	hvn::d3d::com_ref<IDXGIAdapter> adapter;
	HVN_THROW_IF_FAILED(dxgi->GetAdapter(adapter.put()));
	DXGI_ADAPTER_DESC desc = {};
	HRESULT hr = adapter->GetDesc(&desc);
	if (FAILED(hr)) {
		U_LOG_IFL_W(c->log_level, "Could not get adapter LUID - HRESULT=0x%08lx", (unsigned long)hr);
		return;
	}
	U_LOG_IFL_W(c->log_level, "Client D3D11 adapter LUID: %08lx-%08lx (must match service for texture sharing)",
	            (unsigned long)desc.AdapterLuid.HighPart, (unsigned long)desc.AdapterLuid.LowPart);
	char name[128] = {0};
	// The wide description is narrowed: characters past ASCII become '?', and at most 127 are kept
	// so the buffer stays terminated.
	for (size_t i = 0; i < 127 && desc.Description[i] != 0; i++) {
		name[i] = desc.Description[i] < 128 ? (char)desc.Description[i] : '?';
	}
	U_LOG_IFL_W(c->log_level, "Client adapter: %s", name);
}

// The shared-texture path's device work: own device, fence device and
// context, the synchronisation choice and the workspace-sync fence.
void
setup_shared_texture_sync(client_d3d11_compositor *c)
{
	hvn::d3d::com_ref<IDXGIDevice> dxgi;
	HVN_THROW_IF_FAILED(
	    c->app_device_base->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void **>(dxgi.put())));
	hvn::d3d::com_ref<IDXGIAdapter> adapter;
	HVN_THROW_IF_FAILED(dxgi->GetAdapter(adapter.put()));
	// A second device on the application's adapter, held as the compositor's device and context.
	auto made = hvn::d3d::createDevice(adapter.get(), c->log_level);
	HVN_THROW_IF_FAILED(made.first->QueryInterface(__uuidof(ID3D11Device5), reinterpret_cast<void **>(&c->comp_device)));
	HVN_THROW_IF_FAILED(
	    made.second->QueryInterface(__uuidof(ID3D11DeviceContext4), reinterpret_cast<void **>(&c->comp_context)));
	// The fence device is the application's device with a reference of its own, so destroy
	// releases both pointers.
	c->fence_device = c->app_device;
	c->fence_device->AddRef();
	HVN_THROW_IF_FAILED(
	    c->app_context->QueryInterface(__uuidof(ID3D11DeviceContext4), reinterpret_cast<void **>(&c->fence_context)));

	// A service semaphore is tried first; without one, a local fence is made. Both can fail,
	// leaving fence NULL.
	try_timeline_semaphore(c);
	if (c->timeline_semaphore == nullptr) {
		try_internal_blocking(c);
	}
	if (c->fence == nullptr) {
		U_LOG_IFL_W(c->log_level, "No sync mechanism for D3D11 was successful!");
	}
	import_workspace_sync_fence(c);
}

} // namespace

namespace hvn::client {
// Default fence and read steps; each compositor's sync and read pointers are set to these at
// creation.
const d3d11_sync_ops k_d3d11_sync_ops = {default_signal_fence, default_signal_workspace, default_flush,
                                          default_wait_fence};
const d3d11_read_ops k_d3d11_read_ops = {default_map};
} // namespace hvn::client

extern "C" kvb_result
client_d3d11_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	(void)sync_handle;
	client_d3d11_compositor *c = client_of(xc);
	debug_line("[Halvorn] xrEndFrame (layer_commit): ENTER\n");
	// commit_steps runs inside commit_catching, with the log level and KVB_ERROR_D3D.
	return hvn::client::commit_catching(c->log_level, KVB_ERROR_D3D, [c] { return commit_steps(c); });
}

extern "C" kvb_swapchain *
client_swapchain_get_native(kvb_swapchain *xsc)
{
	return native_of(xsc);
}

extern "C" struct client_d3d11_compositor *
client_d3d11_compositor_create(kvb_compositor_native *xcn, ID3D11Device *device, enum ipc_transport_kind transport)
{
	debug_line("[Halvorn] client_d3d11_compositor_create: ENTER\n");
	debug_line("[Halvorn] client_d3d11_compositor_create: xcn=%p, device=%p\n", (void *)xcn, (void *)device);
	U_LOG_W("client_d3d11_compositor_create: xcn=%p, device=%p", (void *)xcn, (void *)device);
	if (xcn == nullptr || device == nullptr) {
		return nullptr;
	}
	// The nothrow new returns NULL on allocation failure instead of throwing.
	client_d3d11_compositor *c = new (std::nothrow) client_d3d11_compositor();
	if (c == nullptr) {
		return nullptr;
	}
	c->sync = &hvn::client::k_d3d11_sync_ops;
	c->read = &hvn::client::k_d3d11_read_ops;
	c->xcn = xcn;
	c->log_level = compositor_log_level();
	c->transport = transport;
	c->app_device_base = device;
	device->AddRef();
	device->GetImmediateContext(&c->app_context_base);
	// From here on, every failure path uses client_d3d11_compositor_destroy.
	fill_slots(c); // destroy works from here on
	try {
		u_win32_com_guard_acquire(&c->com_guard);
		c->com_guard_held = true;
		const kvb_compositor_info &in = xcn->base.info;
		U_LOG_IFL_W(c->log_level, "client_d3d11_compositor_create: IPC compositor format_count=%u", in.format_count);
		// Only the first 8 formats are logged.
		for (uint32_t i = 0; i < in.format_count && i < 8; i++) {
			U_LOG_IFL_W(c->log_level, "  format[%u] = 0x%llx (VkFormat)", i, (unsigned long long)in.formats[i]);
		}
		U_LOG_IFL_W(c->log_level, "client_d3d11_compositor_create: frames travel by %s",
		            ipc_transport_kind_name(transport));

		// Keyed and fenced transports are shared; any transport other than those and host memory
		// is refused.
		const bool shared = transport == IPC_TRANSPORT_SHARED_KEYED || transport == IPC_TRANSPORT_SHARED_FENCED;
		if (!shared && transport != IPC_TRANSPORT_HOST_MEMORY) {
			U_LOG_IFL_E(c->log_level, "client_d3d11_compositor_create: the service chose no way for the frames");
			client_d3d11_compositor_destroy(&c->base.base);
			return nullptr;
		}
		// Only the shared paths fail without the newer interfaces; host memory goes on.
		if (!query_newer_interfaces(c, shared) && shared) {
			client_d3d11_compositor_destroy(&c->base.base);
			return nullptr;
		}
		log_adapter(c);
		if (shared) {
			setup_shared_texture_sync(c);
		} else {
			// No GPU object crosses processes: the ring is the hand-over.
			U_LOG_IFL_W(c->log_level, "No sync mechanism for D3D11 was successful!");
			U_LOG_IFL_W(c->log_level, "  Host-memory frames: each released image is read back into its ring "
			                          "at the commit; the layer sync names the frame");
		}
		setup_transparent_presenter(c);

		U_LOG_IFL_W(c->log_level, "client_d3d11_compositor_create: Converting %u formats from IPC compositor",
		            in.format_count);
		// The count is capped at KVB_MAX_SWAPCHAIN_FORMATS_INFO. Formats with no DXGI equivalent
		// or no typeless version are dropped through log_skipped_format.
		const uint32_t count = in.format_count < KVB_MAX_SWAPCHAIN_FORMATS_INFO ? in.format_count
		                                                                          : KVB_MAX_SWAPCHAIN_FORMATS_INFO;
		c->base.base.info.format_count =
		    d3d_format_list_from_vk(in.formats, count, c->base.base.info.formats, log_skipped_format, c);
		U_LOG_IFL_W(c->log_level, "client_d3d11_compositor_create: Final format_count=%u",
		            c->base.base.info.format_count);
		// With no usable format, an error is logged but the compositor is still returned.
		if (c->base.base.info.format_count == 0) {
			U_LOG_IFL_E(c->log_level, "client_d3d11_compositor_create: No compatible DXGI formats found!");
			U_LOG_IFL_E(c->log_level, "  IPC compositor reported %u formats but none are usable for D3D11",
			            in.format_count);
		}
		c->base.base.info.initial_visible = in.initial_visible;
		c->base.base.info.initial_focused = in.initial_focused;
		U_LOG_IFL_W(c->log_level, "client_d3d11_compositor_create: SUCCESS - D3D11 client compositor ready");
		debug_line("[Halvorn] client_d3d11_compositor_create: SUCCESS\n");
		return c;
	} catch (const hvn::hresult_error &e) {
		U_LOG_E("Error creating D3D11 client compositor: %s", e.what());
		debug_line("[Halvorn] WIL EXCEPTION: %s\n", e.what());
	} catch (const std::exception &e) {
		U_LOG_E("Error creating D3D11 client compositor: %s", e.what());
		debug_line("[Halvorn] STD EXCEPTION: %s\n", e.what());
	} catch (...) {
		U_LOG_E("Error creating D3D11 client compositor");
		debug_line("[Halvorn] UNKNOWN EXCEPTION in client_d3d11_compositor_create!\n");
	}
	// Any exception destroys the partly built compositor and returns NULL.
	client_d3d11_compositor_destroy(&c->base.base);
	return nullptr;
}

extern "C" kvb_compositor *
client_d3d11_compositor_glue_create(kvb_compositor_native *xcn, struct ID3D11Device *device)
{
	try {
		// A NULL xcn gives IPC_TRANSPORT_NONE; client_d3d11_compositor_create returns NULL for it
		// anyway.
		const enum ipc_transport_kind transport =
		    xcn != nullptr ? ipc_client_compositor_transport(&xcn->base) : IPC_TRANSPORT_NONE;
		client_d3d11_compositor *c = client_d3d11_compositor_create(xcn, device, transport);
		return c != nullptr ? &c->base.base : nullptr;
	} catch (...) {
		U_LOG_E("client_d3d11_compositor_glue_create: caught an exception");
		return nullptr;
	}
}

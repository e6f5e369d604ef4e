// Service swapchains: images the service makes for a client (NT-shared
// keyed-mutex textures, or under host memory plain textures fed through a
// ring), images a client made and the service opens, their operations, and
// the upload of a ring's newest frame.
#include "comp_d3d11_service_internal.h"

#include "d3d_dxgi_typeless.h"

#include "ipc_road_stats.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"

#include <stdio.h>
#include <string.h>

namespace {

// A producer that holds a slot this long without publishing has stalled.
constexpr int64_t kRingStallNs = 500ll * 1000 * 1000;

/*
 * Operations of a service swapchain.
 */

void
swapchain_destroy(kvb_swapchain *xsc)
{
	// Each image's keyed mutex is released before its view, mutex and texture are dropped, but
	// only when this side holds it. The loop is bounded by both image_count and SVC_MAX_IMAGES. In
	// ring mode the handles in base.images are the ring mapping's own, so only the mapping is
	// closed and the per-image CloseHandle is skipped. An imported swapchain closes no handles
	// here. Any exception is caught, so nothing escapes through the destroy pointer.
	d3d11_service_swapchain *sc = svc_swapchain(xsc);
	try {
		for (uint32_t i = 0; i < sc->base.base.image_count && i < SVC_MAX_IMAGES; i++) {
			svc_image &img = sc->images[i];
			if (img.held && img.keyed_mutex) {
				img.keyed_mutex->ReleaseSync(0);
			}
			img.srv.reset();
			img.keyed_mutex.reset();
			img.texture.reset();
		}
		if (sc->ring.active) {
			ipc_ring_mapping_close(&sc->ring.mapping);
		} else if (sc->service_owned) {
			for (uint32_t i = 0; i < sc->base.base.image_count && i < SVC_MAX_IMAGES; i++) {
				if (sc->base.images[i].handle != nullptr) {
					CloseHandle(static_cast<HANDLE>(sc->base.images[i].handle));
				}
			}
		}
		// After this the kvb_swapchain pointer the caller holds dangles.
		delete sc;
	} catch (...) {
		U_LOG_E("swapchain_destroy: caught an exception");
	}
}

kvb_result
swapchain_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	d3d11_service_swapchain *sc = svc_swapchain(xsc);
	// A zero image_count is treated as 1 so the modulo never divides by zero. Indices come
	// round-robin from a shared counter whatever has been released: with count 3 and the counter
	// at 5, index 2 comes back. A created swapchain has count 1, so it always gets 0.
	const uint32_t count = sc->base.base.image_count == 0 ? 1 : sc->base.base.image_count;
	*out_index = sc->acquire_counter.fetch_add(1) % count;
	U_LOG_D("[#151] d3d11_service swapchain_acquire_image: index=%u image_count=%u (w=%u h=%u format=%lld bits=0x%x "
	        "service_created=%d)",
	        *out_index, count, sc->info.width, sc->info.height, static_cast<long long>(sc->info.format),
	        sc->info.bits, sc->service_owned ? 1 : 0);
	return KVB_SUCCESS;
}

// Shared by inc_image_use and dec_image_use; both do nothing.
kvb_result
swapchain_image_use(kvb_swapchain *, uint32_t)
{
	return KVB_SUCCESS;
}

kvb_result
swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	// Only images the client made are acquired here. A service-owned image succeeds at once
	// because the UI pass takes its mutex. An image without a keyed mutex, or one already held,
	// also succeeds without waiting, so a second wait cannot block on its own hold.
	d3d11_service_swapchain *sc = svc_swapchain(xsc);
	if (index >= sc->base.base.image_count) {
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	if (sc->service_owned) {
		return KVB_SUCCESS;
	}
	svc_image &img = sc->images[index];
	if (!img.keyed_mutex || img.held) {
		return KVB_SUCCESS;
	}
	const HRESULT hr = img.keyed_mutex->AcquireSync(0, svc_rule_wait_image_ms(timeout_ns));
	// AcquireSync reports a timeout as WAIT_TIMEOUT, which is not a failure HRESULT, so FAILED
	// would not catch it. It is tested first. Both a timeout and a failure leave held false.
	if (hr == static_cast<HRESULT>(WAIT_TIMEOUT)) {
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	if (FAILED(hr)) {
		U_LOG_E("KeyedMutex AcquireSync failed: 0x%08lx", (unsigned long)hr);
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	img.held = true;
	return KVB_SUCCESS;
}

kvb_result
swapchain_barrier_image(kvb_swapchain *xsc, uint32_t, uint32_t index)
{
	// Only checks the range; no synchronisation happens at a barrier.
	return index < xsc->image_count ? KVB_SUCCESS : KVB_ERROR_NO_IMAGE_AVAILABLE;
}

kvb_result
swapchain_release_image(kvb_swapchain *xsc, uint32_t index)
{
	// Releases only an imported image this side holds. Releasing a second time, or releasing a
	// service-owned image, is a no-op that still succeeds.
	d3d11_service_swapchain *sc = svc_swapchain(xsc);
	if (index >= sc->base.base.image_count) {
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	svc_image &img = sc->images[index];
	if (!sc->service_owned && img.keyed_mutex && img.held) {
		img.keyed_mutex->ReleaseSync(0);
		img.held = false;
	}
	return KVB_SUCCESS;
}

// The image's shader view, in format (DXGI_FORMAT_UNKNOWN: the texture's
// own).
HRESULT
create_srv(ID3D11Device *device, ID3D11Texture2D *texture, svc_image &img, DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN)
{
	// The format override lets a typeless texture be viewed in a concrete format. Two or more
	// slices get an array view over every slice, and one slice gets a plain 2D view. The first mip
	// and first slice stay 0 from the zero initialisation.
	D3D11_TEXTURE2D_DESC desc;
	texture->GetDesc(&desc);
	D3D11_SHADER_RESOURCE_VIEW_DESC v = {};
	v.Format = format != DXGI_FORMAT_UNKNOWN ? format : desc.Format;
	if (desc.ArraySize < 2) {
		v.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
		v.Texture2D.MipLevels = desc.MipLevels;
	} else {
		v.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
		v.Texture2DArray.MipLevels = desc.MipLevels;
		v.Texture2DArray.ArraySize = desc.ArraySize;
	}
	return device->CreateShaderResourceView(texture, &v, img.srv.put());
}

/*
 * How a ring's frame reaches the image: one copy either way, chosen once
 * when the ring is made.
 */

// The ring slot's rows of one slice, written into the image's first level.
void
copy_rows(uint8_t *dst, uint32_t dst_pitch, const uint8_t *src, uint32_t row_bytes, uint32_t height)
{
	// When the destination pitch equals the tight row size, one memcpy covers every row. Otherwise
	// rows go one by one and the padding is left untouched. Example: 1920 RGBA8 pixels give 7680
	// bytes a row; a mapped pitch of 7936 takes 1080 separate copies of 7680 bytes.
	if (dst_pitch == row_bytes) {
		memcpy(dst, src, static_cast<size_t>(row_bytes) * height);
		return;
	}
	for (uint32_t y = 0; y < height; y++) {
		memcpy(dst + static_cast<size_t>(y) * dst_pitch, src + static_cast<size_t>(y) * row_bytes, row_bytes);
	}
}

// Straight into the image: the device takes the rows at the call. Under
// Wine 10 the call waits until the device's queue has run.
bool
make_direct(ID3D11Device *, svc_ring_end &, const D3D11_TEXTURE2D_DESC &)
{
	// Nothing to create: the direct path keeps no textures of its own.
	return true;
}

HRESULT
write_direct(ID3D11DeviceContext *ctx,
             svc_ring_end &r,
             ID3D11Texture2D *image,
             const D3D11_TEXTURE2D_DESC &desc,
             const uint8_t *pixels,
             int64_t *t)
{
	// The ring's row_pitch is the tight source pitch, width times bytes per pixel. Slices are
	// stacked in the slot, Height rows each, so slice s starts at s * Height * row_bytes. Only mip
	// 0 of each slice is written. t[0] is taken before any call, so for this path the map phase
	// measured by the caller is close to zero.
	const uint32_t row_bytes = r.ring.stamp.row_pitch;
	t[0] = os_monotonic_get_ns();
	for (uint32_t slice = 0; slice < desc.ArraySize; slice++) {
		const uint8_t *src = pixels + static_cast<size_t>(slice) * desc.Height * row_bytes;
		ctx->UpdateSubresource(image, D3D11CalcSubresource(0, slice, desc.MipLevels), nullptr, src, row_bytes,
		                       row_bytes * desc.Height);
	}
	t[1] = os_monotonic_get_ns();
	return S_OK;
}

// Through textures the service maps, in turn: a single-level, single-slice
// image takes its frames through dynamic textures mapped discarding, others
// through staging textures. Each copy out of one is followed by a mark; the
// next upload maps the first texture whose mark the device has passed, so it
// does not wait for what the device still has queued before that copy (the
// previous frame's weave and present). Only when every one is still queued
// does it map the oldest, waiting for it.
bool
make_mapped(ID3D11Device *device, svc_ring_end &r, const D3D11_TEXTURE2D_DESC &tex)
{
	// D3D11 allows a dynamic texture only with one mip and one slice, and it must be bindable. A
	// staging texture takes no bind flags. That is why the dynamic choice and BindFlags follow
	// MipLevels and ArraySize. MiscFlags is cleared so no sharing flags carry over. Each texture
	// gets an event query that marks its copy.
	D3D11_TEXTURE2D_DESC sd = tex;
	sd.MiscFlags = 0;
	sd.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
	r.dynamic = tex.MipLevels == 1 && tex.ArraySize == 1;
	sd.Usage = r.dynamic ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_STAGING;
	sd.BindFlags = r.dynamic ? D3D11_BIND_SHADER_RESOURCE : 0;
	const D3D11_QUERY_DESC qd = {D3D11_QUERY_EVENT, 0};
	HRESULT hr = S_OK;
	// Creation stops at the first failure and returns false with the textures made so far kept.
	// Flags past that point were cleared by svc_ring_set_upload beforehand.
	for (uint32_t i = 0; i < SVC_RING_STAGINGS && SUCCEEDED(hr); i++) {
		hr = device->CreateTexture2D(&sd, nullptr, r.staging[i].put());
		if (SUCCEEDED(hr)) {
			hr = device->CreateQuery(&qd, r.staging_read[i].put());
		}
		r.staging_queued[i] = false;
	}
	if (FAILED(hr)) {
		U_LOG_W("create_swapchain: staging texture failed: 0x%08lx", (unsigned long)hr);
	}
	return SUCCEEDED(hr);
}

// The device has passed the copy out of texture i (or none was made).
bool
staging_free(ID3D11DeviceContext *ctx, svc_ring_end &r, uint32_t i)
{
	// A texture whose copy was never marked counts as free. DONOTFLUSH keeps the poll from
	// submitting queued work, and GetData answers S_FALSE while the copy is pending.
	BOOL done = FALSE;
	return !r.staging_queued[i] ||
	       (ctx->GetData(r.staging_read[i].get(), &done, sizeof(done), D3D11_ASYNC_GETDATA_DONOTFLUSH) == S_OK &&
	        done);
}

HRESULT
write_mapped(ID3D11DeviceContext *ctx,
             svc_ring_end &r,
             ID3D11Texture2D *image,
             const D3D11_TEXTURE2D_DESC &desc,
             const uint8_t *pixels,
             int64_t *t)
{
	// The scan starts at staging_next, the oldest texture, and takes the first free one. When none
	// is free it falls back to the oldest, and Map then blocks until the device has finished that
	// copy. Example: staging_next is 1, texture 1 is still queued and texture 2 is free, so
	// texture 2 is mapped and staging_next becomes 3 modulo the count.
	const uint32_t row_bytes = r.ring.stamp.row_pitch;
	uint32_t pick = r.staging_next; // the oldest
	for (uint32_t k = 0; k < SVC_RING_STAGINGS; k++) {
		const uint32_t i = (r.staging_next + k) % SVC_RING_STAGINGS;
		if (staging_free(ctx, r, i)) {
			pick = i;
			break;
		}
	}
	r.staging_next = (pick + 1) % SVC_RING_STAGINGS;
	ID3D11Texture2D *staging = r.staging[pick].get();
	// A dynamic texture may only be mapped for writing with discard; a staging texture is mapped
	// plainly for writing.
	const D3D11_MAP how = r.dynamic ? D3D11_MAP_WRITE_DISCARD : D3D11_MAP_WRITE;
	HRESULT hr = S_OK;
	for (uint32_t slice = 0; slice < desc.ArraySize && SUCCEEDED(hr); slice++) {
		const UINT sub = D3D11CalcSubresource(0, slice, desc.MipLevels);
		D3D11_MAPPED_SUBRESOURCE map = {};
		hr = ctx->Map(staging, sub, how, 0, &map);
		// t[0] is taken after the first Map returns, even a failed one, so any wait inside Map
		// falls in the map phase.
		if (slice == 0) {
			t[0] = os_monotonic_get_ns();
		}
		if (FAILED(hr)) {
			break;
		}
		// map.RowPitch may be wider than the ring's tight rows; copy_rows bridges the two.
		copy_rows(static_cast<uint8_t *>(map.pData), map.RowPitch,
		          pixels + static_cast<size_t>(slice) * desc.Height * row_bytes, row_bytes, desc.Height);
		ctx->Unmap(staging, sub);
	}
	t[1] = os_monotonic_get_ns();
	if (SUCCEEDED(hr)) {
		// CopyResource moves every subresource at once. The query ended right after it marks that
		// copy, so a later staging_free can tell when the device has passed it. A failed map
		// leaves the texture unmarked and the image untouched.
		ctx->CopyResource(image, staging);
		ctx->End(r.staging_read[pick].get());
		r.staging_queued[pick] = true;
	}
	return hr;
}

// t receives the end of the map and the end of the rows' write.
struct ring_upload_ops
{
	const char *name;
	bool (*make)(ID3D11Device *device, svc_ring_end &r, const D3D11_TEXTURE2D_DESC &tex);
	HRESULT (*write)(ID3D11DeviceContext *ctx,
	                 svc_ring_end &r,
	                 ID3D11Texture2D *image,
	                 const D3D11_TEXTURE2D_DESC &desc,
	                 const uint8_t *pixels,
	                 int64_t *t);
};

// The table is indexed by svc_ring_upload, so its order must match the enum's values.
// ring_upload_choice casts a table index back to the enum.
const ring_upload_ops kUploads[SVC_RING_UPLOAD_COUNT] = {
    /* SVC_RING_UPLOAD_MAPPED */ {"mapped", make_mapped, write_mapped},
    /* SVC_RING_UPLOAD_DIRECT */ {"direct", make_direct, write_direct},
};

// HVN_RING_UPLOAD=direct writes the frames straight into the image instead
// (to compare the two on a device: under Wine 10 the direct write waits for
// the device's queue, 4 ms a 1080p view against under 1 ms mapped).
svc_ring_upload
ring_upload_choice()
{
	// The variable is read once and cached. The match is exact and case-sensitive, and an unset or
	// unknown value gives the mapped path.
	static u_debug_once_string slot;
	const char *v = u_debug_once_string_get(&slot, "HVN_RING_UPLOAD", nullptr);
	for (uint32_t i = 0; v != nullptr && i < SVC_RING_UPLOAD_COUNT; i++) {
		if (strcmp(v, kUploads[i].name) == 0) {
			return static_cast<svc_ring_upload>(i);
		}
	}
	return SVC_RING_UPLOAD_MAPPED;
}

// Host memory: the application's frames arrive in a ring and are uploaded
// into this plain texture. Formats the ring cannot carry (depth) get the
// texture alone.
kvb_result
make_ring(d3d11_service_swapchain *sc, const D3D11_TEXTURE2D_DESC &tex)
{
	// The stamp's height is Height times ArraySize, so every slice fits one slot stacked, with
	// tight rows. Example: 1920x1080 with 2 slices at 4 bytes per pixel gives a stamp of 1920x2160
	// with a pitch of 7680.
	const uint32_t bpp = ipc_ring_bytes_per_pixel(sc->dxgi_format);
	const ipc_ring_stamp stamp = {tex.Width, tex.Height * tex.ArraySize, sc->dxgi_format, tex.Width * bpp};
	const uint64_t size = ipc_ring_mapping_size(&stamp);
	// A zero size returns success with the ring inactive. The texture still exists, but ingest
	// returns KVB_TIMEOUT every time, and destroy finds null handles to skip.
	if (size == 0) {
		U_LOG_W("create_swapchain: format %u travels in no ring under host memory; the image gets no frames",
		        sc->dxgi_format);
		return KVB_SUCCESS;
	}
	svc_ring_end &r = sc->ring;
	// The texture must already exist, because svc_ring_set_upload reads its description. Either
	// failure closes the mapping before returning.
	if (ipc_ring_mapping_create(&r.mapping, size) != KVB_SUCCESS ||
	    !ipc_ring_init(&r.ring, r.mapping.view, r.mapping.size, &stamp)) {
		ipc_ring_mapping_close(&r.mapping);
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	if (!svc_ring_set_upload(sc, ring_upload_choice())) {
		ipc_ring_mapping_close(&r.mapping);
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	r.active = true;
	// The client receives the ring through the image slots: slot 0 carries the mapping handle and
	// its size, and slot 1 carries the event with size 0.
	sc->base.images[0].handle = r.mapping.mapping;
	sc->base.images[0].size = r.mapping.size;
	sc->base.images[1].handle = r.mapping.event;
	sc->base.images[1].size = 0;
	U_LOG_I("Created swapchain ring '%ls' (%llu bytes, 3 slots of %ux%u format %u, %s upload)", r.mapping.name,
	        static_cast<unsigned long long>(r.mapping.size), stamp.width, stamp.height, stamp.format,
	        kUploads[r.upload].name);
	return KVB_SUCCESS;
}

// The real path: one NT-shared texture with a keyed mutex.
kvb_result
share_image(d3d11_service_swapchain *sc, svc_image &img)
{
	// The texture was created with the keyed-mutex flag, so this query is expected to succeed. The
	// logs show index 0 because a created swapchain has one image.
	HRESULT hr = img.texture->QueryInterface(__uuidof(IDXGIKeyedMutex), reinterpret_cast<void **>(img.keyed_mutex.put()));
	if (FAILED(hr)) {
		U_LOG_W("Texture has no KeyedMutex [%u]: 0x%08lx", 0u, (unsigned long)hr);
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	com_ref<IDXGIResource1> res;
	hr = img.texture->QueryInterface(__uuidof(IDXGIResource1), reinterpret_cast<void **>(res.put()));
	if (FAILED(hr)) {
		U_LOG_W("Failed to get IDXGIResource1 [%u]: 0x%08lx", 0u, (unsigned long)hr);
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	// Unnamed, and only the user, SYSTEM, administrators and AppContainers
	// may open it: a grant to Everyone let any process read the frames.
	ipc_transport_security sec;
	// The security attributes live only for the CreateSharedHandle call and are freed right after
	// it, whether it succeeded or not.
	if (!ipc_transport_security_make(&sec)) {
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	HANDLE handle = nullptr;
	hr = res->CreateSharedHandle(static_cast<SECURITY_ATTRIBUTES *>(sec.attributes),
	                             DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr, &handle);
	ipc_transport_security_free(&sec);
	if (FAILED(hr)) {
		U_LOG_W("Failed to create NT shared handle [%u]: 0x%08lx", 0u, (unsigned long)hr);
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	sc->base.images[0].handle = handle;
	sc->base.images[0].size =
	    svc_rule_allocation_size(sc->info.width, sc->info.height, sc->info.array_size, sc->dxgi_format);
	U_LOG_I("Created shared texture [%u]: handle=%p (NT handle)", 0u, handle);
	return KVB_SUCCESS;
}

} // namespace

d3d11_service_swapchain *
svc_swapchain_alloc(d3d11_service_compositor *c, const kvb_swapchain_create_info *info, bool service_owned, uint32_t count)
{
	// Zeroing base after construction leaves every operation pointer and image handle null until
	// set below. The reference count starts at 1. Bit 0 of the copied info's create field is
	// cleared.
	auto *sc = new d3d11_service_swapchain();
	memset(&sc->base, 0, sizeof(sc->base));
	sc->base.base.reference = 1;
	sc->base.base.image_count = count;
	sc->base.base.destroy = swapchain_destroy;
	sc->base.base.acquire_image = swapchain_acquire_image;
	sc->base.base.inc_image_use = swapchain_image_use;
	sc->base.base.dec_image_use = swapchain_image_use;
	sc->base.base.wait_image = swapchain_wait_image;
	sc->base.base.barrier_image = swapchain_barrier_image;
	sc->base.base.release_image = swapchain_release_image;
	sc->owner = c;
	sc->info = *info;
	sc->info.create &= ~1u;
	sc->service_owned = service_owned;
	return sc;
}

kvb_result
svc_create_swapchain(d3d11_service_compositor *c, const kvb_swapchain_create_info *info, kvb_swapchain **out)
{
	*out = nullptr;
	d3d11_service_swapchain *sc = nullptr;
	// A created swapchain always has one service-owned image, whatever count the client asked for.
	try {
		const uint32_t b = info->bits;
		U_LOG_I("Creating swapchain: %u images, %ux%u, format=%u, usage=0x%x", 1u, info->width, info->height,
		        info->format, b);
		U_LOG_I("[#151] d3d11_service create_swapchain: arraySize=%u mipCount=%u sampleCount=%u faceCount=%u "
		        "create=0x%x MUTABLE_FORMAT=%s SAMPLED=%s COLOR=%s DEPTH_STENCIL=%s",
		        info->array_size, info->mip_count, info->sample_count, info->face_count, info->create,
		        (b & KVB_SWAPCHAIN_USAGE_MUTABLE_FORMAT) ? "YES" : "no",
		        (b & KVB_SWAPCHAIN_USAGE_SAMPLED) ? "YES" : "no", (b & KVB_SWAPCHAIN_USAGE_COLOR) ? "YES" : "no",
		        (b & KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL) ? "YES" : "no");
		sc = svc_swapchain_alloc(c, info, true, 1);
		bool known = true;
		sc->dxgi_format = svc_rule_format_to_dxgi(info->format, &known);
		if (!known) {
			U_LOG_I("Unknown format %ld, using RGBA8", static_cast<long>(info->format));
		}
		const bool host = c->transport == IPC_TRANSPORT_HOST_MEMORY;

		D3D11_TEXTURE2D_DESC desc = {};
		desc.Width = info->width;
		desc.Height = info->height;
		// Zero mip, array and sample counts each become 1.
		desc.MipLevels = info->mip_count == 0 ? 1 : info->mip_count;
		desc.ArraySize = info->array_size == 0 ? 1 : info->array_size;
		// Shared, the texture is the client application's image: the typeless
		// member of the format's family, which the service views in the
		// format itself (a depth format through its readable sibling).
		desc.Format = static_cast<DXGI_FORMAT>(host ? sc->dxgi_format : d3d_dxgi_typeless(sc->dxgi_format));
		const bool depth = (b & KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL) != 0;
		// Under host memory the view uses the texture's own format. When shared, a depth texture
		// is viewed through svc_rule_zero_copy_format of the typeless format, and anything else in
		// the requested format.
		const DXGI_FORMAT view = host ? desc.Format
		                              : static_cast<DXGI_FORMAT>(depth ? svc_rule_zero_copy_format(desc.Format)
		                                                               : sc->dxgi_format);
		desc.SampleDesc.Count = info->sample_count == 0 ? 1 : info->sample_count;
		desc.Usage = D3D11_USAGE_DEFAULT;
		// The service always samples the image, so a shader-resource binding is always present.
		desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		if (b & KVB_SWAPCHAIN_USAGE_COLOR) {
			desc.BindFlags |= D3D11_BIND_RENDER_TARGET;
		}
		if (b & KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL) {
			desc.BindFlags |= D3D11_BIND_DEPTH_STENCIL;
		}
		if (b & KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS) {
			desc.BindFlags |= D3D11_BIND_UNORDERED_ACCESS;
		}
		desc.MiscFlags = host ? 0 : (D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
		svc_image &img = sc->images[0];
		HRESULT hr = c->sys->device->CreateTexture2D(&desc, nullptr, img.texture.put());
		if (FAILED(hr)) {
			U_LOG_W("Failed to create shared texture [%u]: 0x%08lx", 0u, (unsigned long)hr);
			// A lost device turns the failure into KVB_ERROR_D3D11; any other failure is reported
			// as unsupported.
			const bool lost = service_note_device_lost(c->sys, hr, "compositor_create_swapchain/texture");
			swapchain_destroy(&sc->base.base);
			return lost ? KVB_ERROR_D3D11 : KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
		}
		// The SRV is made only after the ring or the share succeeded. A format the ring cannot
		// carry still gets its SRV.
		kvb_result ret = host ? make_ring(sc, desc) : share_image(sc, img);
		if (ret == KVB_SUCCESS && FAILED(hr = create_srv(c->sys->device.get(), img.texture.get(), img, view))) {
			U_LOG_W("Failed to create SRV [%u]: 0x%08lx", 0u, (unsigned long)hr);
			ret = KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
		}
		// Destroy undoes whichever of ring or share was set up, closing the mapping or the NT
		// handle.
		if (ret != KVB_SUCCESS) {
			swapchain_destroy(&sc->base.base);
			return ret;
		}
		U_LOG_I("Created swapchain with %u shared images (%ux%u, format=%d)", 1u, info->width, info->height,
		        static_cast<int>(sc->dxgi_format));
		*out = &sc->base.base;
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("svc_create_swapchain: caught an exception");
		if (sc != nullptr) {
			swapchain_destroy(&sc->base.base);
		}
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
}

kvb_result
svc_import_swapchain(d3d11_service_compositor *c,
                     const kvb_swapchain_create_info *info,
                     kvb_image_native *images,
                     uint32_t image_count,
                     kvb_swapchain **out)
{
	*out = nullptr;
	// Checked before allocating, since images are stored in a fixed array of SVC_MAX_IMAGES.
	if (image_count > SVC_MAX_IMAGES) {
		U_LOG_W("Too many images: %u > %u", image_count, SVC_MAX_IMAGES);
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	if (c->transport == IPC_TRANSPORT_HOST_MEMORY || c->transport == IPC_TRANSPORT_NONE) {
		U_LOG_W("import_swapchain: this session's frames travel by %s; a client's own images cannot be opened",
		        ipc_transport_kind_name(c->transport));
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	d3d11_service_swapchain *sc = nullptr;
	try {
		sc = svc_swapchain_alloc(c, info, false, image_count);
		U_LOG_I("Importing swapchain: %u images, %ux%u, format=%u, usage=0x%x", image_count, info->width,
		        info->height, info->format, info->bits);
		com_ref<ID3D11Device1> device1;
		// The result is ignored. Without ID3D11Device1, every handle is opened through
		// OpenSharedResource.
		c->sys->device->QueryInterface(__uuidof(ID3D11Device1), reinterpret_cast<void **>(device1.put()));
		for (uint32_t i = 0; i < image_count; i++) {
			const uintptr_t raw = reinterpret_cast<uintptr_t>(images[i].handle);
			// Zero and all bits set, which is INVALID_HANDLE_VALUE, are rejected. Destroy then
			// releases the images opened so far but closes none of the client's handles.
			if (raw == 0 || raw == ~uintptr_t(0)) {
				U_LOG_W("Invalid handle for image [%u]: %p", i, images[i].handle);
				swapchain_destroy(&sc->base.base);
				return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
			}
			// A set low bit, or is_kmt_handle, marks a global handle. The bit is stripped before
			// opening. Global handles go through OpenSharedResource, and NT handles through
			// OpenSharedResource1.
			const bool global = (raw & 1u) != 0 || images[i].is_kmt_handle;
			HANDLE h = reinterpret_cast<HANDLE>(raw & ~uintptr_t(1));
			svc_image &img = sc->images[i];
			HRESULT hr = global || !device1
			                 ? c->sys->device->OpenSharedResource(h, __uuidof(ID3D11Texture2D),
			                                                      reinterpret_cast<void **>(img.texture.put()))
			                 : device1->OpenSharedResource1(h, __uuidof(ID3D11Texture2D),
			                                                reinterpret_cast<void **>(img.texture.put()));
			if (FAILED(hr)) {
				U_LOG_W(global ? "OpenSharedResource (DXGI global handle) failed for image [%u]: 0x%08lx (handle=%p)"
				               : "OpenSharedResource1 (NT handle) failed for image [%u]: 0x%08lx (handle=%p)",
				        i, (unsigned long)hr, static_cast<void *>(h));
				U_LOG_W("  Swapchain info: %ux%u, format=%u", info->width, info->height, info->format);
				swapchain_destroy(&sc->base.base);
				return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
			}
			// A missing keyed mutex is only logged. Wait and release then treat the image as
			// having nothing to synchronise.
			if (FAILED(img.texture->QueryInterface(__uuidof(IDXGIKeyedMutex),
			                                       reinterpret_cast<void **>(img.keyed_mutex.put())))) {
				U_LOG_I("Shared texture has no KeyedMutex, synchronization may be unreliable");
			}
			if (FAILED(hr = create_srv(c->sys->device.get(), img.texture.get(), img))) {
				U_LOG_W("Failed to create SRV [%u]: 0x%08lx", i, (unsigned long)hr);
				swapchain_destroy(&sc->base.base);
				return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
			}
		}
		U_LOG_I("Imported swapchain with %u images (%ux%u)", image_count, info->width, info->height);
		*out = &sc->base.base;
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("svc_import_swapchain: caught an exception");
		if (sc != nullptr) {
			swapchain_destroy(&sc->base.base);
		}
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
}

bool
svc_ring_set_upload(d3d11_service_swapchain *sc, svc_ring_upload kind)
{
	// All staging state is dropped before the new kind's make, so switching kinds leaves none of
	// the old textures or marks behind. images[0].texture must exist.
	svc_ring_end &r = sc->ring;
	D3D11_TEXTURE2D_DESC tex;
	sc->images[0].texture->GetDesc(&tex);
	for (uint32_t i = 0; i < SVC_RING_STAGINGS; i++) {
		r.staging[i].reset();
		r.staging_read[i].reset();
		r.staging_queued[i] = false;
	}
	r.staging_next = 0;
	r.dynamic = false;
	r.upload = kind;
	return kUploads[kind].make(sc->owner->sys->device.get(), r, tex);
}

// The upload's phases: the wait for the compositor's and the device's locks,
// the map of a texture in between (none when the frame goes straight in), the
// rows written and the device copy into the image.
static ipc_road_stats g_upload_road = {"service_upload", {"lock_wait", "map", "write", "copy", nullptr}, 0, {}, 0};

kvb_result
svc_swapchain_ingest(d3d11_service_swapchain *sc, uint32_t timeout_ms, bool *out_uploaded)
{
	*out_uploaded = false;
	svc_ring_end &r = sc->ring;
	// A swapchain without an active ring never delivers frames.
	if (!r.active) {
		return KVB_TIMEOUT;
	}
	d3d11_service_compositor *c = sc->owner;
	uint32_t slot = 0;
	uint64_t id = 0;
	const uint8_t *pixels = nullptr;
	ipc_ring_take took = ipc_ring_consumer_take(&r.ring, &slot, &id, &pixels);
	if (took == IPC_RING_EMPTY) {
		// The wait is bounded by timeout_ms and also ends when the producer process exits. In that
		// case slots are reclaimed as abandoned and no second take is tried.
		const ipc_ring_wait_result w = ipc_ring_wait(r.mapping.event, c->producer_process, timeout_ms);
		if (w == IPC_RING_WAIT_PRODUCER_GONE) {
			ipc_ring_consumer_reclaim(&r.ring, true, os_monotonic_get_ns(), kRingStallNs);
			return KVB_TIMEOUT;
		}
		took = ipc_ring_consumer_take(&r.ring, &slot, &id, &pixels);
	}
	if (took != IPC_RING_TAKEN) {
		// Nothing was taken, so slots a producer has held longer than kRingStallNs without
		// publishing are reclaimed.
		ipc_ring_consumer_reclaim(&r.ring, false, os_monotonic_get_ns(), kRingStallNs);
		return KVB_TIMEOUT;
	}

	D3D11_TEXTURE2D_DESC desc;
	sc->images[0].texture->GetDesc(&desc);
	HRESULT hr = S_OK;
	int64_t t[5] = {os_monotonic_get_ns(), 0, 0, 0, 0};
	{
		// The compositor's resource lock is taken before the device context lock. t[1] marks when
		// both are held, and the write fills t[2] and t[3].
		std::lock_guard<std::mutex> resources(c->resources_lock);
		svc_context_lock context(c->sys);
		t[1] = os_monotonic_get_ns();
		hr = kUploads[r.upload].write(c->sys->context.get(), r, sc->images[0].texture.get(), desc, pixels, &t[2]);
	}
	t[4] = os_monotonic_get_ns();
	// Example: t = 0, 2, 3, 5, 9 ms gives lock_wait 2, map 1, write 2 and copy 4.
	const int64_t phases[4] = {t[1] - t[0], t[2] - t[1], t[3] - t[2], t[4] - t[3]};
	ipc_road_stats_add(&g_upload_road, phases, t[4]);
	// The slot goes back to the producer only after the write has read its pixels. It goes back
	// even when the write failed.
	ipc_ring_consumer_release(&r.ring, slot);
	if (FAILED(hr)) {
		U_LOG_W("svc_swapchain_ingest: staging map failed: 0x%08lx", (unsigned long)hr);
		service_note_device_lost(c->sys, hr, "svc_swapchain_ingest/map");
		return KVB_TIMEOUT;
	}
	// last_frame_id advances only on a successful upload.
	r.last_frame_id = id;
	*out_uploaded = true;
	return KVB_SUCCESS;
}

d3d11_service_swapchain *
svc_swapchain_checked(kvb_swapchain *xsc)
{
	// A swapchain is recognised as this service's by its destroy pointer; any other swapchain
	// yields null.
	return xsc != nullptr && xsc->destroy == swapchain_destroy ? svc_swapchain(xsc) : nullptr;
}

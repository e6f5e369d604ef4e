// Swapchain images of the D3D11 native compositor (see comp_d3d11_swapchain.h).
#include "comp_d3d11_swapchain.h"

#include "comp_d3d11_compositor_internal.h"
#include "comp_native_logic.h"
#include "d3d_dxgi_typeless.h"

#include "util/u_debug.h"
#include "util/u_logging.h"
#include "d3d_com.hpp"

#include <d3d11.h>

#include <cstdlib>

// Read once from the environment; when true, sRGB colour swapchains get no format-honest view and
// are sampled only through the plain view.
DEBUG_GET_ONCE_BOOL_OPTION(color_legacy, "HVN_COLOR_LEGACY_UNORM_ENCODED", false)

using hvn::d3d::com_release;

namespace {

// Image count of every swapchain created without the static-image flag, which gets one instead.
constexpr uint32_t kNormalImageCount = 3;

comp_d3d11_swapchain *
d3d11_swapchain(kvb_swapchain *xsc)
{
	return reinterpret_cast<comp_d3d11_swapchain *>(xsc);
}

// HRESULT as unsigned, for printing with %08x.
unsigned
hr_bits(HRESULT hr)
{
	return static_cast<unsigned>(hr);
}

void
d3d11_swapchain_destroy(kvb_swapchain *xsc)
{
	comp_d3d11_swapchain *sc = d3d11_swapchain(xsc);
	// Also tears down a half-built swapchain from create: the record came from calloc, so slots
	// never filled are still null.
	for (uint32_t i = 0; i < sc->image_count && i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		com_release(sc->rtvs[i]);
		com_release(sc->sample_srvs[i]);
		com_release(sc->srvs[i]);
		com_release(sc->textures[i]);
	}
	std::free(sc);
}

kvb_result
d3d11_swapchain_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	comp_d3d11_swapchain *sc = d3d11_swapchain(xsc);
	// acquired_count is the number of images handed out and not yet released; once it reaches
	// image_count no image is free.
	if (sc->acquired_count >= sc->image_count) {
		U_LOG_E("All %u swapchain images already acquired", sc->image_count);
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	*out_index = sc->next_index;
	// Images go out round robin: with 3 images the indices run 0, 1, 2, 0, whatever order they
	// were released in.
	sc->next_index = (sc->next_index + 1) % sc->image_count;
	sc->acquired_count++;
	return KVB_SUCCESS;
}

// The longest an image's wait holds it for the compositor, whatever the
// application's time-out: an output side stuck longer than this (a present
// that does not come back) gives the image back, logged, and a later weave
// then shows what the application drew since.
constexpr int64_t kReadHoldBoundNs = 2000000000ll;

kvb_result
d3d11_swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	comp_d3d11_swapchain *sc = d3d11_swapchain(xsc);
	if (index >= sc->image_count) {
		U_LOG_E("Wait index %u out of range (image_count=%u)", index, sc->image_count);
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	// note_read stores read_seq when the compositor reads the image; 0 means no read is pending,
	// and without a compositor there is nothing to wait for.
	const uint64_t seq = __atomic_load_n(&sc->read_seq[index], __ATOMIC_ACQUIRE);
	if (seq == 0 || sc->c == nullptr) {
		return KVB_SUCCESS;
	}
	// The wait is capped at kReadHoldBoundNs. With a 5 s time-out the wait lasts 2 s and a miss
	// hands the image back below; with a 1 s time-out a miss returns KVB_TIMEOUT and keeps
	// read_seq, so the next wait tries again.
	const int64_t bound = timeout_ns < kReadHoldBoundNs ? timeout_ns : kReadHoldBoundNs;
	if (comp_d3d11_compositor_wait_image_reads(sc->c, seq, bound)) {
		// Cleared so later waits on this image return at once until the compositor notes another
		// read.
		__atomic_store_n(&sc->read_seq[index], 0, __ATOMIC_RELEASE);
		return KVB_SUCCESS;
	}
	// A time-out of exactly 2 s also ends here: only a caller willing to wait longer than the
	// bound gets the image back.
	if (timeout_ns <= kReadHoldBoundNs) {
		return KVB_TIMEOUT;
	}
	U_LOG_W("D3D11 swapchain: the compositor's output side has not woven image %u's frame for %lld ms; the image is "
	        "handed back",
	        index, (long long)(kReadHoldBoundNs / 1000000));
	__atomic_store_n(&sc->read_seq[index], 0, __ATOMIC_RELEASE);
	return KVB_SUCCESS;
}

kvb_result
d3d11_swapchain_barrier_image(kvb_swapchain *xsc, uint32_t direction, uint32_t index)
{
	(void)index;
	comp_d3d11_swapchain *sc = d3d11_swapchain(xsc);
	// Only the hand-over to the compositor needs work; every other direction, and a swapchain
	// without a compositor, succeed at once.
	if (direction != KVB_BARRIER_TO_COMP || sc->c == nullptr) {
		return KVB_SUCCESS;
	}
	// The application's rendering is submitted before the compositor
	// samples the image.
	comp_d3d11_device_bundle bundle = {};
	comp_d3d11_compositor_get_device_bundle(&bundle, sc->c);
	if (bundle.context != nullptr) {
		bundle.context->Flush();
	}
	return KVB_SUCCESS;
}

kvb_result
d3d11_swapchain_release_image(kvb_swapchain *xsc, uint32_t index)
{
	comp_d3d11_swapchain *sc = d3d11_swapchain(xsc);
	// Only the count is kept: the index is range-checked but not matched against an earlier
	// acquire.
	if (sc->acquired_count == 0) {
		U_LOG_E("Release with no acquired image");
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	if (index >= sc->image_count) {
		U_LOG_E("Release index %u out of range (image_count=%u)", index, sc->image_count);
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	sc->acquired_count--;
	return KVB_SUCCESS;
}

// Formats of one swapchain's textures and views.
struct image_formats
{
	// Typeless storage format, so views of more than one format can be made on the same texture.
	DXGI_FORMAT texture;
	// Format of srvs, the view the compositor samples when no format-honest view exists.
	DXGI_FORMAT plain_view;
	DXGI_FORMAT honest_view; // DXGI_FORMAT_UNKNOWN: no format-honest view
	// The mapped format itself, used for render-target views when the colour bit is set.
	DXGI_FORMAT rtv;
	uint32_t view_format; // recorded in the swapchain; 0 for depth-stencil
};

// Depth formats get a typeless texture and a colour-readable view format, e.g. D24_UNORM_S8_UINT
// becomes an R24G8_TYPELESS texture read through R24_UNORM_X8_TYPELESS; other depth formats are
// used unchanged for both. Colour formats take their typeless and unorm-sibling forms, and only
// the two 8-bit sRGB formats keep themselves as honest view, unless the legacy option is on.
image_formats
choose_formats(uint32_t mapped, bool depth_stencil, bool color_legacy)
{
	image_formats f = {};
	f.rtv = static_cast<DXGI_FORMAT>(mapped);
	if (depth_stencil) {
		switch (mapped) {
		case DXGI_FORMAT_D32_FLOAT:
			f.texture = DXGI_FORMAT_R32_TYPELESS;
			f.plain_view = DXGI_FORMAT_R32_FLOAT;
			break;
		case DXGI_FORMAT_D24_UNORM_S8_UINT:
			f.texture = DXGI_FORMAT_R24G8_TYPELESS;
			f.plain_view = DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
			break;
		case DXGI_FORMAT_D16_UNORM:
			f.texture = DXGI_FORMAT_R16_TYPELESS;
			f.plain_view = DXGI_FORMAT_R16_UNORM;
			break;
		default:
			f.texture = static_cast<DXGI_FORMAT>(mapped);
			f.plain_view = static_cast<DXGI_FORMAT>(mapped);
			break;
		}
		f.honest_view = DXGI_FORMAT_UNKNOWN;
		f.view_format = 0;
		return f;
	}
	f.texture = static_cast<DXGI_FORMAT>(d3d_dxgi_typeless(mapped));
	f.plain_view = static_cast<DXGI_FORMAT>(comp_native_dxgi_unorm_sibling(mapped));
	const bool srgb_colour = mapped == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB || mapped == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB;
	f.honest_view = srgb_colour && !color_legacy ? static_cast<DXGI_FORMAT>(mapped) : DXGI_FORMAT_UNKNOWN;
	f.view_format = mapped;
	return f;
}

// A single-sample 2D or 2D-array view over every slice and mip.
HRESULT
make_srv(ID3D11Device *device,
         ID3D11Texture2D *texture,
         DXGI_FORMAT format,
         const D3D11_TEXTURE2D_DESC &td,
         ID3D11ShaderResourceView **out)
{
	// The view covers every mip from 0 and, for arrays, every slice from 0; a single slice takes
	// the plain 2D dimension.
	D3D11_SHADER_RESOURCE_VIEW_DESC vd = {};
	vd.Format = format;
	if (td.ArraySize == 1) {
		vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
		vd.Texture2D.MostDetailedMip = 0;
		vd.Texture2D.MipLevels = td.MipLevels;
	} else {
		vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
		vd.Texture2DArray.MostDetailedMip = 0;
		vd.Texture2DArray.MipLevels = td.MipLevels;
		vd.Texture2DArray.FirstArraySlice = 0;
		vd.Texture2DArray.ArraySize = td.ArraySize;
	}
	return device->CreateShaderResourceView(texture, &vd, out);
}

HRESULT
make_rtv(ID3D11Device *device,
         ID3D11Texture2D *texture,
         DXGI_FORMAT format,
         const D3D11_TEXTURE2D_DESC &td,
         ID3D11RenderTargetView **out)
{
	// Render-target views see mip 0 only, across all slices when the texture is an array.
	D3D11_RENDER_TARGET_VIEW_DESC rd = {};
	rd.Format = format;
	if (td.ArraySize == 1) {
		rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
		rd.Texture2D.MipSlice = 0;
	} else {
		rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
		rd.Texture2DArray.MipSlice = 0;
		rd.Texture2DArray.FirstArraySlice = 0;
		rd.Texture2DArray.ArraySize = td.ArraySize;
	}
	return device->CreateRenderTargetView(texture, &rd, out);
}

// Gets the device from the compositor, allocates the record zeroed, derives bind flags and
// formats, creates each image's texture and views, and fills the kvb_swapchain header last. Only a
// texture failure aborts; a failed view leaves its slot null.
kvb_result
create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	comp_d3d11_device_bundle bundle = {};
	comp_d3d11_compositor_get_device_bundle(&bundle, c);
	ID3D11Device *device = bundle.device;
	if (device == nullptr) {
		U_LOG_E("D3D11 swapchain: the compositor has no device");
		return KVB_ERROR_D3D;
	}

	// The record.
	auto *sc = static_cast<comp_d3d11_swapchain *>(std::calloc(1, sizeof(comp_d3d11_swapchain)));
	if (sc == nullptr) {
		U_LOG_E("D3D11 swapchain: out of memory");
		return KVB_ERROR_ALLOCATION;
	}
	sc->c = c;
	sc->info = *info;
	sc->image_count = (info->create & KVB_SWAPCHAIN_CREATE_STATIC_IMAGE) != 0 ? 1 : kNormalImageCount;

	// Format.
	bool known = true;
	const uint32_t mapped = kvb_format_to_dxgi((int64_t)info->format, &known);
	if (!known) {
		U_LOG_W("Unknown format %ld, using RGBA8", (long)info->format);
	}

	// Bind flags.
	const bool colour = (info->bits & KVB_SWAPCHAIN_USAGE_COLOR) != 0;
	const bool depth = (info->bits & KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL) != 0;
	UINT bind = 0;
	if (colour) {
		bind |= D3D11_BIND_RENDER_TARGET;
	}
	if (depth) {
		bind |= D3D11_BIND_DEPTH_STENCIL;
	}
	if ((info->bits & KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS) != 0) {
		bind |= D3D11_BIND_UNORDERED_ACCESS;
	}
	// Sampled usage, or colour without depth, adds the shader-resource bind so the compositor can
	// read colour layers; a colour-and-depth swapchain without the sampled bit gets none, and then
	// no SRV is made.
	if ((info->bits & KVB_SWAPCHAIN_USAGE_SAMPLED) != 0 || (colour && !depth)) {
		bind |= D3D11_BIND_SHADER_RESOURCE;
	}

	// Formats of textures and views.
	const image_formats f = choose_formats(mapped, depth, debug_get_bool_option_color_legacy());
	sc->view_format = f.view_format;

	// Texture description.
	D3D11_TEXTURE2D_DESC td = {};
	td.Width = info->width;
	td.Height = info->height;
	// Zero counts in the create info mean one mip, one slice and one sample.
	td.MipLevels = info->mip_count == 0 ? 1 : info->mip_count;
	td.ArraySize = info->array_size == 0 ? 1 : info->array_size;
	td.Format = f.texture;
	td.SampleDesc.Count = info->sample_count == 0 ? 1 : info->sample_count;
	td.SampleDesc.Quality = 0;
	td.Usage = D3D11_USAGE_DEFAULT;
	td.BindFlags = bind;
	td.CPUAccessFlags = 0;
	td.MiscFlags = 0;

	// Images: the application draws into these very textures, through
	// views in the format it asked for.
	for (uint32_t i = 0; i < sc->image_count; i++) {
		// A failed texture destroys the record together with every image and view made so far.
		HRESULT hr = device->CreateTexture2D(&td, nullptr, &sc->textures[i]);
		if (FAILED(hr)) {
			U_LOG_E("Failed to create swapchain texture %u: 0x%08x", i, hr_bits(hr));
			d3d11_swapchain_destroy(&sc->base.base);
			return KVB_ERROR_D3D;
		}
		// Views are made only for the bind flags that were set, so an unset flag leaves the slot
		// null just as a failed creation does.
		if ((bind & D3D11_BIND_SHADER_RESOURCE) != 0) {
			hr = make_srv(device, sc->textures[i], f.plain_view, td, &sc->srvs[i]);
			if (FAILED(hr)) {
				U_LOG_W("Failed to create SRV for swapchain texture %u: 0x%08x", i, hr_bits(hr));
				sc->srvs[i] = nullptr;
			}
			// When this view is absent, get_sample_srv falls back to the plain view.
			if (f.honest_view != DXGI_FORMAT_UNKNOWN) {
				hr = make_srv(device, sc->textures[i], f.honest_view, td, &sc->sample_srvs[i]);
				if (FAILED(hr)) {
					U_LOG_W("#1589: no format-honest SRV for swapchain texture %u (fmt 0x%X): 0x%08x \xe2\x80\x94 "
					        "that layer composes as if it were already encoded",
					        i, (unsigned)f.honest_view, hr_bits(hr));
					sc->sample_srvs[i] = nullptr;
				}
			}
		}
		if ((bind & D3D11_BIND_RENDER_TARGET) != 0) {
			hr = make_rtv(device, sc->textures[i], f.rtv, td, &sc->rtvs[i]);
			if (FAILED(hr)) {
				U_LOG_W("Failed to create RTV for swapchain texture %u: 0x%08x", i, hr_bits(hr));
				sc->rtvs[i] = nullptr;
			}
		}
		// The exposed handle is the raw texture pointer with no extra reference; destroy is what
		// releases it.
		sc->base.images[i].handle = sc->textures[i];
		sc->base.images[i].size = 0;
		sc->base.images[i].use_dedicated_allocation = false;
		sc->base.images[i].is_kmt_handle = false;
	}

	// The header.
	kvb_swapchain *xsc = &sc->base.base;
	// One reference for the caller; inc_image_use and dec_image_use are left null.
	xsc->reference = 1;
	xsc->image_count = sc->image_count;
	xsc->destroy = d3d11_swapchain_destroy;
	xsc->acquire_image = d3d11_swapchain_acquire_image;
	xsc->inc_image_use = nullptr;
	xsc->dec_image_use = nullptr;
	xsc->wait_image = d3d11_swapchain_wait_image;
	xsc->barrier_image = d3d11_swapchain_barrier_image;
	xsc->release_image = d3d11_swapchain_release_image;
	sc->base.unique_id = 0;
	*out_xsc = xsc;
	U_LOG_I("Created D3D11 swapchain: %ux%u, %u images, format %d (texture: %d)", info->width, info->height,
	        sc->image_count, (int)mapped, (int)f.texture);
	return KVB_SUCCESS;
}

} // namespace

extern "C" kvb_result
comp_d3d11_swapchain_create(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	*out_xsc = nullptr;
	// Keeps C++ exceptions from crossing this extern "C" boundary; any one becomes KVB_ERROR_D3D,
	// with *out_xsc already null.
	try {
		return create_swapchain(xc, info, out_xsc);
	} catch (...) {
		U_LOG_E("comp_d3d11_swapchain_create: unexpected exception");
		return KVB_ERROR_D3D;
	}
}

extern "C" void
comp_d3d11_swapchain_note_read(kvb_swapchain *xsc, uint32_t index, uint64_t seq)
{
	comp_d3d11_swapchain *sc = d3d11_swapchain(xsc);
	// Records the sequence of a compositor read of this image, which wait_image then waits on;
	// out-of-range indices are ignored.
	if (index < sc->image_count) {
		__atomic_store_n(&sc->read_seq[index], seq, __ATOMIC_RELEASE);
	}
}

extern "C" void
comp_d3d11_swapchain_get_size(kvb_swapchain *xsc, uint32_t *out_width, uint32_t *out_height)
{
	const comp_d3d11_swapchain *sc = d3d11_swapchain(xsc);
	*out_width = sc->info.width;
	*out_height = sc->info.height;
}

extern "C" uint32_t
comp_d3d11_swapchain_get_array_size(kvb_swapchain *xsc)
{
	// A zero array size is reported as 1, matching td.ArraySize at creation.
	const uint32_t n = d3d11_swapchain(xsc)->info.array_size;
	return n == 0 ? 1 : n;
}

extern "C" ID3D11ShaderResourceView *
comp_d3d11_swapchain_get_srv(kvb_swapchain *xsc, uint32_t index)
{
	const comp_d3d11_swapchain *sc = d3d11_swapchain(xsc);
	return index < sc->image_count ? sc->srvs[index] : nullptr;
}

extern "C" ID3D11ShaderResourceView *
comp_d3d11_swapchain_get_sample_srv(kvb_swapchain *xsc, uint32_t index)
{
	const comp_d3d11_swapchain *sc = d3d11_swapchain(xsc);
	if (index >= sc->image_count) {
		return nullptr;
	}
	// Prefers the format-honest view and falls back to the plain one; both can be null when no SRV
	// was made.
	return sc->sample_srvs[index] != nullptr ? sc->sample_srvs[index] : sc->srvs[index];
}

extern "C" bool
comp_d3d11_swapchain_is_srgb(kvb_swapchain *xsc)
{
	return comp_native_dxgi_is_srgb(d3d11_swapchain(xsc)->view_format);
}

extern "C" ID3D11Texture2D *
comp_d3d11_swapchain_get_texture(kvb_swapchain *xsc, uint32_t index)
{
	const comp_d3d11_swapchain *sc = d3d11_swapchain(xsc);
	return index < sc->image_count ? sc->textures[index] : nullptr;
}

extern "C" ID3D11RenderTargetView *
comp_d3d11_swapchain_get_rtv(kvb_swapchain *xsc, uint32_t index)
{
	const comp_d3d11_swapchain *sc = d3d11_swapchain(xsc);
	return index < sc->image_count ? sc->rtvs[index] : nullptr;
}

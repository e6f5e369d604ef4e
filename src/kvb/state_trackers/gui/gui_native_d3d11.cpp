// Copies shared D3D11 images through the CPU for the native-image view.
#include "gui_native_d3d11.h"

#include "u_frame.h"
#include "u_logging.h"
#include "d3d_com.hpp"

#include <d3d11_1.h>

#include <cstring>

using hvn::d3d::com_release;

namespace {

// Used by the GUI thread only.
ID3D11Device *g_device = nullptr;
// Null when the device does not offer ID3D11Device1; read_image can then open only KMT handles and
// fails NT handles with E_NOINTERFACE.
ID3D11Device1 *g_device1 = nullptr;
ID3D11DeviceContext *g_context = nullptr;

// Makes the device and immediate context on the first call and returns at once on later calls
// while g_device is set; gui_native_d3d11_shutdown releases what it made.
bool
ensure_device()
{
	if (g_device != nullptr) {
		return true;
	}
	// Loaded here, so that a process without a GUI never loads D3D11 for it.
	HMODULE d3d11 = LoadLibraryW(L"d3d11.dll");
	PFN_D3D11_CREATE_DEVICE create =
	    d3d11 != nullptr ? (PFN_D3D11_CREATE_DEVICE)(void *)GetProcAddress(d3d11, "D3D11CreateDevice") : nullptr;
	if (create == nullptr) {
		U_LOG_E("D3D11 is not available for native-image copies");
		return false;
	}
	// Default adapter, hardware driver, no creation flags and the default feature levels; the
	// chosen feature level is not kept.
	HRESULT hr = create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
	                               &g_device, nullptr, &g_context);
	if (FAILED(hr)) {
		U_LOG_E("D3D11 device for native-image copies: 0x%08lx", (unsigned long)hr);
		return false;
	}
	// A missing ID3D11Device1 is not an error: the device still serves KMT handles.
	if (FAILED(g_device->QueryInterface(__uuidof(ID3D11Device1), (void **)&g_device1))) {
		g_device1 = nullptr;
	}
	return true;
}

bool
read_image(const kvb_image_native *image, kvb_frame **out_frame)
{
	if (!ensure_device()) {
		return false;
	}
	ID3D11Texture2D *tex = nullptr;
	HRESULT hr;
	// KMT handles go through the base device's OpenSharedResource; NT handles need
	// OpenSharedResource1 from ID3D11Device1.
	if (image->is_kmt_handle) {
		hr = g_device->OpenSharedResource(image->handle, __uuidof(ID3D11Texture2D), (void **)&tex);
	} else if (g_device1 != nullptr) {
		hr = g_device1->OpenSharedResource1(image->handle, __uuidof(ID3D11Texture2D), (void **)&tex);
	} else {
		hr = E_NOINTERFACE;
	}
	if (FAILED(hr) || tex == nullptr) {
		U_LOG_W("Cannot open native image %p with D3D11: 0x%08lx", image->handle, (unsigned long)hr);
		return false;
	}

	D3D11_TEXTURE2D_DESC desc;
	tex->GetDesc(&desc);
	bool bgra = false;
	// Only four-byte 8-bit layouts are accepted, because every row is copied as width * 4 bytes
	// into an R8G8B8A8 frame; the BGRA and BGRX variants get red and blue swapped in the copy
	// loop.
	switch (desc.Format) {
	case DXGI_FORMAT_R8G8B8A8_UNORM:
	case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
	case DXGI_FORMAT_R8G8B8A8_TYPELESS: break;
	case DXGI_FORMAT_B8G8R8A8_UNORM:
	case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
	case DXGI_FORMAT_B8G8R8A8_TYPELESS:
	case DXGI_FORMAT_B8G8R8X8_UNORM: bgra = true; break;
	default:
		U_LOG_W("Native image format %u has no CPU copy", (unsigned)desc.Format);
		tex->Release();
		return false;
	}

	// The staging texture keeps the source's size and format but has one mip, one array slice and
	// one sample, and the CPU can read it.
	D3D11_TEXTURE2D_DESC sd = desc;
	sd.MipLevels = 1;
	sd.ArraySize = 1;
	sd.SampleDesc.Count = 1;
	sd.SampleDesc.Quality = 0;
	sd.Usage = D3D11_USAGE_STAGING;
	sd.BindFlags = 0;
	sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	sd.MiscFlags = 0;
	ID3D11Texture2D *staging = nullptr;
	hr = g_device->CreateTexture2D(&sd, nullptr, &staging);
	if (FAILED(hr)) {
		U_LOG_W("Staging texture for a native image: 0x%08lx", (unsigned long)hr);
		tex->Release();
		return false;
	}
	// Copies subresource 0 (the first mip of the first slice) whole; after this the opened source
	// is no longer needed.
	g_context->CopySubresourceRegion(staging, 0, 0, 0, 0, tex, 0, nullptr);
	tex->Release();

	D3D11_MAPPED_SUBRESOURCE map;
	// A read map with no flags waits until the GPU copy has finished.
	hr = g_context->Map(staging, 0, D3D11_MAP_READ, 0, &map);
	if (FAILED(hr)) {
		U_LOG_W("Mapping a native image's copy: 0x%08lx", (unsigned long)hr);
		staging->Release();
		return false;
	}
	kvb_frame *xf = nullptr;
	u_frame_allocate(KVB_FORMAT_R8G8B8A8, desc.Width, desc.Height, &xf);
	if (xf != nullptr) {
		for (UINT y = 0; y < desc.Height; y++) {
			// The source is stepped by RowPitch and the frame by its own stride, since either may
			// be padded past width * 4 bytes.
			const uint8_t *src = (const uint8_t *)map.pData + (size_t)y * map.RowPitch;
			uint8_t *dst = xf->data + (size_t)y * xf->stride;
			std::memcpy(dst, src, (size_t)desc.Width * 4);
			if (bgra) {
				for (UINT x = 0; x < desc.Width; x++) {
					// Swaps bytes 0 and 2 of each pixel, turning BGRA into RGBA; byte 3 (alpha or
					// the unused X) stays where it is.
					uint8_t t = dst[x * 4];
					dst[x * 4] = dst[x * 4 + 2];
					dst[x * 4 + 2] = t;
				}
			}
		}
	}
	// The map and staging texture are released on both outcomes, before the allocation failure is
	// reported.
	g_context->Unmap(staging, 0);
	staging->Release();
	if (xf == nullptr) {
		U_LOG_W("No memory for a native image's copy");
		return false;
	}
	*out_frame = xf;
	return true;
}

} // namespace

// *out_frame is cleared first so that it is null on every false return, and any C++ exception is
// caught so that none crosses into C callers.
extern "C" bool
gui_native_d3d11_read(const kvb_image_native *image, kvb_frame **out_frame)
{
	*out_frame = nullptr;
	try {
		return read_image(image, out_frame);
	} catch (...) {
		U_LOG_E("gui_native_d3d11_read: unexpected exception");
		return false;
	}
}

extern "C" void
gui_native_d3d11_shutdown(void)
{
	// The Device1 interface and the context are released before the device they came from.
	com_release(g_device1);
	com_release(g_context);
	com_release(g_device);
}

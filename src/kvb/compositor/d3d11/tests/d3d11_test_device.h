// Small D3D11 fixtures of the split's and the D3D11 compositor's tests, on
// the test platform's D3D11 (wined3d over llvmpipe): a device, textures
// filled with one colour per region, and a read-back of a texture's pixels.
#pragma once

#include "d3d_helpers.hpp"
#include "kvb_compositor.h"

#include <d3d11.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace d3d11_test {

using hvn::d3d::com_ref;
using rgba8 = std::array<int, 4>;

// A one-image (static) RGBA8 swapchain of width x height that can be drawn
// into and sampled.
inline kvb_swapchain_create_info
static_swapchain_info(uint32_t width, uint32_t height)
{
	kvb_swapchain_create_info info = {};
	info.create = 1; // static image
	info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	info.format = DXGI_FORMAT_R8G8B8A8_UNORM;
	info.sample_count = 1;
	info.width = width;
	info.height = height;
	info.face_count = 1;
	info.array_size = 1;
	info.mip_count = 1;
	return info;
}

struct device_pair
{
	com_ref<ID3D11Device> device;
	com_ref<ID3D11DeviceContext> context;
};

inline device_pair
make_device()
{
	device_pair p;
	D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
	HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
	                               &level, 1, D3D11_SDK_VERSION, p.device.put(), nullptr, p.context.put());
	EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
	return p;
}

// The process's one device for fixtures whose cases need a device but not a
// new one: making a device (and dropping it) costs far more than a case's
// draws on the test platform. Each call hands out new references to the same
// device and context, with the context's state cleared, as a new device has
// it; a case that leaves device-wide changes must make its own device.
inline device_pair
shared_device()
{
	static device_pair shared = make_device();
	device_pair p;
	if (shared.device && shared.context) {
		shared.device->AddRef();
		p.device = com_ref<ID3D11Device>(shared.device.get());
		shared.context->AddRef();
		p.context = com_ref<ID3D11DeviceContext>(shared.context.get());
		p.context->ClearState();
	}
	return p;
}

// A w x h texture of format (4 bytes per pixel, or 1 for R8) whose pixel
// (x, y) is colour(x, y).
template <typename F>
com_ref<ID3D11Texture2D>
make_texture(ID3D11Device *device, uint32_t w, uint32_t h, DXGI_FORMAT format, UINT bind, F colour)
{
	const uint32_t bpp = format == DXGI_FORMAT_R8_UNORM ? 1 : 4;
	std::vector<uint8_t> px(w * h * bpp);
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++) {
			rgba8 c = colour(x, y);
			for (uint32_t i = 0; i < bpp; i++) {
				px[(y * w + x) * bpp + i] = (uint8_t)c[i];
			}
		}
	}
	D3D11_TEXTURE2D_DESC td = {};
	td.Width = w;
	td.Height = h;
	td.MipLevels = 1;
	td.ArraySize = 1;
	td.Format = format;
	td.SampleDesc.Count = 1;
	td.Usage = D3D11_USAGE_DEFAULT;
	td.BindFlags = bind;
	D3D11_SUBRESOURCE_DATA init = {px.data(), w * bpp, 0};
	com_ref<ID3D11Texture2D> tex;
	EXPECT_TRUE(SUCCEEDED(device->CreateTexture2D(&td, &init, tex.put())));
	return tex;
}

inline com_ref<ID3D11ShaderResourceView>
make_srv(ID3D11Device *device, ID3D11Texture2D *tex)
{
	com_ref<ID3D11ShaderResourceView> srv;
	EXPECT_TRUE(SUCCEEDED(device->CreateShaderResourceView(tex, nullptr, srv.put())));
	return srv;
}

// The pixels of a 4-byte-per-pixel texture, row after row.
inline std::vector<rgba8>
read_back(ID3D11Device *device, ID3D11DeviceContext *context, ID3D11Texture2D *tex)
{
	D3D11_TEXTURE2D_DESC td;
	tex->GetDesc(&td);
	td.Usage = D3D11_USAGE_STAGING;
	td.BindFlags = 0;
	td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	td.MiscFlags = 0;
	com_ref<ID3D11Texture2D> staging;
	EXPECT_TRUE(SUCCEEDED(device->CreateTexture2D(&td, nullptr, staging.put())));
	std::vector<rgba8> out(td.Width * td.Height);
	if (!staging) {
		return out;
	}
	context->CopyResource(staging.get(), tex);
	D3D11_MAPPED_SUBRESOURCE m = {};
	EXPECT_TRUE(SUCCEEDED(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m)));
	for (uint32_t y = 0; y < td.Height; y++) {
		const uint8_t *row = static_cast<const uint8_t *>(m.pData) + y * m.RowPitch;
		for (uint32_t x = 0; x < td.Width; x++) {
			out[y * td.Width + x] = {row[x * 4], row[x * 4 + 1], row[x * 4 + 2], row[x * 4 + 3]};
		}
	}
	context->Unmap(staging.get(), 0);
	return out;
}

inline ::testing::AssertionResult
near_rgba(const rgba8 &got, const rgba8 &want, int tolerance = 2)
{
	for (int i = 0; i < 4; i++) {
		if (std::abs(got[i] - want[i]) > tolerance) {
			return ::testing::AssertionFailure() << "got (" << got[0] << "," << got[1] << "," << got[2] << ","
			                                     << got[3] << ") want (" << want[0] << "," << want[1] << ","
			                                     << want[2] << "," << want[3] << ")";
		}
	}
	return ::testing::AssertionSuccess();
}

} // namespace d3d11_test

// A D3D11 scene for checking a weaver's column interleave: a device with an
// 8 x 2 target bound over its whole size (cleared) and a side-by-side input
// of two 4 x 2 views, red on the left and blue on the right. Tests only.
#pragma once

#include <windows.h>
#include <d3d11.h>

#include <cstdint>
#include <initializer_list>

struct d3d11_scene
{
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	ID3D11Texture2D *input = nullptr, *target = nullptr, *staging = nullptr;
	ID3D11ShaderResourceView *srv = nullptr;
	ID3D11RenderTargetView *rtv = nullptr;

	d3d11_scene()
	{
		if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
		                             &device, nullptr, &context))) {
			return;
		}
		uint32_t pixels[8 * 2];
		for (int i = 0; i < 16; i++) {
			pixels[i] = (i % 8) < 4 ? 0xff0000ffu : 0xffff0000u;
		}
		D3D11_TEXTURE2D_DESC desc = {};
		desc.Width = 8;
		desc.Height = 2;
		desc.MipLevels = 1;
		desc.ArraySize = 1;
		desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		desc.SampleDesc.Count = 1;
		desc.Usage = D3D11_USAGE_DEFAULT;
		desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		const D3D11_SUBRESOURCE_DATA init = {pixels, 8 * 4, 0};
		device->CreateTexture2D(&desc, &init, &input);
		device->CreateShaderResourceView(input, nullptr, &srv);
		desc.BindFlags = D3D11_BIND_RENDER_TARGET;
		device->CreateTexture2D(&desc, nullptr, &target);
		device->CreateRenderTargetView(target, nullptr, &rtv);
		desc.BindFlags = 0;
		desc.Usage = D3D11_USAGE_STAGING;
		desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		device->CreateTexture2D(&desc, nullptr, &staging);
		if (rtv != nullptr) {
			const float clear[4] = {0, 0, 0, 0};
			context->ClearRenderTargetView(rtv, clear);
			context->OMSetRenderTargets(1, &rtv, nullptr);
			const D3D11_VIEWPORT viewport = {0.0f, 0.0f, 8.0f, 2.0f, 0.0f, 1.0f};
			context->RSSetViewports(1, &viewport);
		}
	}
	~d3d11_scene()
	{
		for (IUnknown *u : std::initializer_list<IUnknown *>{staging, rtv, target, srv, input, context, device}) {
			if (u != nullptr) {
				u->Release();
			}
		}
	}
	bool
	ready() const
	{
		return srv != nullptr && rtv != nullptr && staging != nullptr;
	}
	// Pixels of the target (of 16) whose colour is the interleave's: even
	// columns from the left view, odd ones from the right view.
	int
	interleaved_pixels()
	{
		context->CopyResource(staging, target);
		D3D11_MAPPED_SUBRESOURCE mapped = {};
		if (FAILED(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) {
			return -1;
		}
		int good = 0;
		for (int y = 0; y < 2; y++) {
			const auto *row = (const uint32_t *)((const uint8_t *)mapped.pData + y * mapped.RowPitch);
			for (int x = 0; x < 8; x++) {
				good += row[x] == (x % 2 == 0 ? 0xff0000ffu : 0xffff0000u) ? 1 : 0;
			}
		}
		context->Unmap(staging, 0);
		return good;
	}
};

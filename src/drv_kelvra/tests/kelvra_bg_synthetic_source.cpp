#include "kelvra_bg_synthetic_source.h"

#include <windows.h>
#include <d3d11.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

kelvra_bg_synthetic_desktop g_desktop;
std::atomic<int> g_live{0};
std::atomic<int> g_made{0};

struct synthetic_source
{
	kelvra_bg_source base;
	kelvra_bg_synthetic_desktop desktop;
	ID3D11Texture2D *texture = nullptr;
	uint64_t frames = 0;
	uint8_t preview[2 * 2 * 4];
};

synthetic_source *
of(kelvra_bg_source *s)
{
	return reinterpret_cast<synthetic_source *>(s);
}

bool
poll(kelvra_bg_source *s, float origin[2], float extent[2], uint64_t *fence_value)
{
	synthetic_source *src = of(s);
	*fence_value = ++src->frames;
	origin[0] = src->desktop.origin[0];
	origin[1] = src->desktop.origin[1];
	extent[0] = src->desktop.extent[0];
	extent[1] = src->desktop.extent[1];
	return src->desktop.has_frame;
}

int32_t
import_d3d11(kelvra_bg_source *s, ID3D11Device *device, ID3D11Texture2D **out_texture,
             ID3D11ShaderResourceView **out_view)
{
	synthetic_source *src = of(s);
	if (device == nullptr || out_texture == nullptr || out_view == nullptr) {
		return E_INVALIDARG;
	}
	HRESULT hr = device->CreateShaderResourceView(src->texture, nullptr, out_view);
	if (FAILED(hr)) {
		return hr;
	}
	src->texture->AddRef();
	*out_texture = src->texture;
	return S_OK;
}

int32_t
open_fence_d3d11(kelvra_bg_source *, ID3D11Device *, ID3D11Fence **out)
{
	*out = nullptr;
	return S_OK;
}

bool
get_preview(kelvra_bg_source *s, kvb_dp_background_preview *out)
{
	synthetic_source *src = of(s);
	out->width = 2;
	out->height = 2;
	out->row_pitch = 8;
	out->pixels = src->preview;
	out->flags = 0;
	out->capture_generation = (uint32_t)src->frames;
	out->canvas_x0 = 0.0f;
	out->canvas_y0 = 0.0f;
	out->canvas_x1 = 1.0f;
	out->canvas_y1 = 1.0f;
	return true;
}

void
destroy(kelvra_bg_source *s)
{
	synthetic_source *src = of(s);
	if (src->texture != nullptr) {
		src->texture->Release();
	}
	delete src;
	g_live.fetch_sub(1);
}

const kelvra_bg_source_ops k_ops = {poll, import_d3d11, open_fence_d3d11, get_preview, destroy};

} // namespace

void
kelvra_bg_synthetic_configure(const kelvra_bg_synthetic_desktop &desktop)
{
	g_desktop = desktop;
}

int
kelvra_bg_synthetic_live()
{
	return g_live.load();
}

int
kelvra_bg_synthetic_made()
{
	return g_made.load();
}

kelvra_bg_source *
kelvra_bg_synthetic_factory(void *, uint64_t, ID3D11Device *device)
{
	if (device == nullptr) {
		return nullptr;
	}
	auto *src = new synthetic_source();
	src->base.ops = &k_ops;
	src->desktop = g_desktop;
	const kelvra_bg_synthetic_desktop &d = src->desktop;
	// BGRA bytes, as a captured desktop is.
	std::vector<uint8_t> pixels((size_t)d.width * d.height * 4);
	for (uint32_t y = 0; y < d.height; y++) {
		for (uint32_t x = 0; x < d.width; x++) {
			const uint8_t *c = x < d.width / 2 ? d.left_rgba : d.right_rgba;
			uint8_t *p = &pixels[((size_t)y * d.width + x) * 4];
			p[0] = c[2];
			p[1] = c[1];
			p[2] = c[0];
			p[3] = c[3];
		}
	}
	for (int i = 0; i < 4; i++) {
		std::memcpy(&src->preview[i * 4], &pixels[0], 4);
	}
	D3D11_TEXTURE2D_DESC td = {};
	td.Width = d.width;
	td.Height = d.height;
	td.MipLevels = 1;
	td.ArraySize = 1;
	td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
	td.SampleDesc.Count = 1;
	td.Usage = D3D11_USAGE_DEFAULT;
	td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	const D3D11_SUBRESOURCE_DATA init = {pixels.data(), d.width * 4, 0};
	if (FAILED(device->CreateTexture2D(&td, &init, &src->texture))) {
		delete src;
		return nullptr;
	}
	g_live.fetch_add(1);
	g_made.fetch_add(1);
	return &src->base;
}

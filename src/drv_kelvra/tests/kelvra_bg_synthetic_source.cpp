#include "kelvra_bg_synthetic_source.h"

#include "d3d12_test_device.h"

#include <windows.h>
#include <d3d11.h>
#include <d3d12.h>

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
	ID3D11Texture2D *texture = nullptr; // on the D3D11 device the source was made for
	std::vector<uint8_t> bgra;          // the picture, for a D3D12 hand-over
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
	if (device == nullptr || out_texture == nullptr || out_view == nullptr || src->texture == nullptr) {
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

// The picture in a texture of the caller's D3D12 device, uploaded through a
// list of its own on a queue of its own (bounded wait); no fence.
int32_t
import_d3d12(kelvra_bg_source *s, ID3D12Device *device, ID3D12CommandQueue *, ID3D12Resource **out_resource,
             ID3D12Fence **out_fence)
{
	synthetic_source *src = of(s);
	*out_fence = nullptr;
	if (device == nullptr) {
		return E_INVALIDARG;
	}
	const kelvra_bg_synthetic_desktop &d = src->desktop;
	d3d12_test::device_set set;
	device->AddRef();
	set.device = hvn::d3d::com_ref<ID3D12Device>(device);
	D3D12_COMMAND_QUEUE_DESC qd = {};
	qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
	if (FAILED(device->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue), reinterpret_cast<void **>(set.queue.put()))) ||
	    FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
	                                          reinterpret_cast<void **>(set.allocator.put()))) ||
	    FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, set.allocator.get(), nullptr,
	                                     __uuidof(ID3D12GraphicsCommandList),
	                                     reinterpret_cast<void **>(set.list.put()))) ||
	    FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
	                               reinterpret_cast<void **>(set.fence.put())))) {
		return E_FAIL;
	}
	set.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = d.width;
	rd.Height = d.height;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
	rd.SampleDesc.Count = 1;
	ID3D12Resource *texture = nullptr;
	HRESULT hr = device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd,
	                                             D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr,
	                                             __uuidof(ID3D12Resource), reinterpret_cast<void **>(&texture));
	if (FAILED(hr)) {
		return hr;
	}
	const std::vector<uint8_t> &bgra = src->bgra;
	const uint32_t w = d.width;
	d3d12_test::fill(set, texture, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, [&](uint32_t x, uint32_t y) {
		const uint8_t *p = &bgra[((size_t)y * w + x) * 4];
		return d3d12_test::rgba8{p[0], p[1], p[2], p[3]};
	});
	*out_resource = texture;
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

const kelvra_bg_source_ops k_ops = {poll, import_d3d11, open_fence_d3d11, get_preview, destroy, import_d3d12};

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
	src->bgra = pixels;
	if (device == nullptr) {
		// A D3D12 processor: the picture is handed over by import_d3d12.
		g_live.fetch_add(1);
		g_made.fetch_add(1);
		return &src->base;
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

// The D3D11 weaver of the PQ runtime stand-in (tests only). It does not
// weave for a lens: it interleaves columns visibly, so that tests can see
// which view reached which output column. Even output columns come from the
// left half of the side-by-side input, odd columns from the right half, each
// view scaled to the bound viewport. The shaders are compiled at run time.

#include "pq_standin_weaver_d3d11.h"

#include <d3d11.h>
#include <d3dcompiler.h>

#include <cstring>
#include <new>

namespace {

const char *const k_shaders = R"(
cbuffer params : register(b0)
{
	uint4 dims; // view width, view height, output width, output height
};
Texture2D<float4> input_views : register(t0);

float4 vs_main(uint id : SV_VertexID) : SV_Position
{
	float2 uv = float2((id << 1) & 2, id & 2);
	return float4(uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
}

float4 ps_main(float4 pos : SV_Position) : SV_Target
{
	uint x = (uint)pos.x;
	uint y = (uint)pos.y;
	uint sx = x * dims.x / max(dims.z, 1u);
	uint sy = y * dims.y / max(dims.w, 1u);
	uint view = x % 2u;
	return input_views.Load(int3(sx + view * dims.x, sy, 0));
}
)";

template <typename T>
void
release(T *&p)
{
	if (p != nullptr) {
		p->Release();
		p = nullptr;
	}
}

ID3DBlob *
compile(const char *entry, const char *target)
{
	ID3DBlob *code = nullptr;
	ID3DBlob *errors = nullptr;
	HRESULT hr = D3DCompile(k_shaders, strlen(k_shaders), "pq_standin_weaver", nullptr, nullptr, entry, target, 0, 0,
	                        &code, &errors);
	release(errors);
	return SUCCEEDED(hr) ? code : nullptr;
}

} // namespace

struct pq_standin_d3d11_weaver
{
	ID3D11DeviceContext *context = nullptr;
	ID3D11Device *device = nullptr;
	ID3D11VertexShader *vs = nullptr;
	ID3D11PixelShader *ps = nullptr;
	ID3D11Buffer *params = nullptr;
	ID3D11ShaderResourceView *input = nullptr;
	uint32_t view_width = 0;
	uint32_t view_height = 0;
	void *window = nullptr;
};

extern "C" pq_standin_d3d11_weaver *
pq_standin_d3d11_weaver_create(void *immediate_context, void *window)
{
	if (immediate_context == nullptr) {
		return nullptr;
	}
	auto *w = new (std::nothrow) pq_standin_d3d11_weaver();
	if (w == nullptr) {
		return nullptr;
	}
	w->context = static_cast<ID3D11DeviceContext *>(immediate_context);
	w->context->AddRef();
	w->context->GetDevice(&w->device);
	w->window = window;
	ID3DBlob *vs = compile("vs_main", "vs_4_0");
	ID3DBlob *ps = compile("ps_main", "ps_4_0");
	bool ok = vs != nullptr && ps != nullptr &&
	          SUCCEEDED(w->device->CreateVertexShader(vs->GetBufferPointer(), vs->GetBufferSize(), nullptr, &w->vs)) &&
	          SUCCEEDED(w->device->CreatePixelShader(ps->GetBufferPointer(), ps->GetBufferSize(), nullptr, &w->ps));
	release(vs);
	release(ps);
	D3D11_BUFFER_DESC desc = {};
	desc.ByteWidth = 16;
	desc.Usage = D3D11_USAGE_DEFAULT;
	desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
	ok = ok && SUCCEEDED(w->device->CreateBuffer(&desc, nullptr, &w->params));
	if (!ok) {
		pq_standin_d3d11_weaver_destroy(w);
		return nullptr;
	}
	return w;
}

extern "C" void
pq_standin_d3d11_weaver_destroy(pq_standin_d3d11_weaver *w)
{
	if (w == nullptr) {
		return;
	}
	release(w->input);
	release(w->params);
	release(w->ps);
	release(w->vs);
	release(w->device);
	release(w->context);
	delete w;
}

extern "C" void
pq_standin_d3d11_weaver_set_input(pq_standin_d3d11_weaver *w, void *view, uint32_t width, uint32_t height)
{
	auto *srv = static_cast<ID3D11ShaderResourceView *>(view);
	if (srv != nullptr) {
		srv->AddRef();
	}
	release(w->input);
	w->input = srv;
	w->view_width = width;
	w->view_height = height;
}

extern "C" void
pq_standin_d3d11_weaver_set_window(pq_standin_d3d11_weaver *w, void *window)
{
	w->window = window;
}

extern "C" bool
pq_standin_d3d11_weaver_weave(pq_standin_d3d11_weaver *w)
{
	if (w->input == nullptr) {
		return false;
	}
	D3D11_VIEWPORT viewport = {};
	UINT count = 1;
	w->context->RSGetViewports(&count, &viewport);
	if (count == 0 || viewport.Width < 1.0f || viewport.Height < 1.0f) {
		return false;
	}
	const uint32_t dims[4] = {w->view_width, w->view_height, (uint32_t)viewport.Width, (uint32_t)viewport.Height};
	w->context->UpdateSubresource(w->params, 0, nullptr, dims, 0, 0);
	w->context->IASetInputLayout(nullptr);
	w->context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	w->context->VSSetShader(w->vs, nullptr, 0);
	w->context->PSSetShader(w->ps, nullptr, 0);
	w->context->PSSetConstantBuffers(0, 1, &w->params);
	w->context->PSSetShaderResources(0, 1, &w->input);
	w->context->Draw(3, 0);
	ID3D11ShaderResourceView *none = nullptr;
	w->context->PSSetShaderResources(0, 1, &none);
	return true;
}

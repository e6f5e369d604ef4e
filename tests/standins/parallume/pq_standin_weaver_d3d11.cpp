// The D3D11 weaver of the PQ runtime stand-in (tests only). It does not
// weave for a lens: it interleaves columns visibly (pq_standin_weaver_hlsl.h),
// so that tests can see which view reached which output column, each view
// scaled to the bound viewport.

#include "pq_standin_weaver_d3d11.h"
#include "pq_standin_weaver_hlsl.h"

#include <d3d11.h>

#include <cstring>
#include <new>

using pq_standin::compile_interleave;
using pq_standin::release;

// Native D3D11 weaver state. It holds a reference on the context, device, shaders, constant buffer
// and current input view, and destroy releases all of them.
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
	// The context is the only required argument; window may be null.
	if (immediate_context == nullptr) {
		return nullptr;
	}
	auto *w = new (std::nothrow) pq_standin_d3d11_weaver();
	if (w == nullptr) {
		return nullptr;
	}
	w->context = static_cast<ID3D11DeviceContext *>(immediate_context);
	w->context->AddRef();
	// GetDevice adds a reference, released in destroy along with the context's own.
	w->context->GetDevice(&w->device);
	w->window = window;
	// The same interleave shader source is compiled for shader model 4.0, as vertex and as pixel
	// stage.
	ID3DBlob *vs = compile_interleave("vs_main", "vs_4_0");
	ID3DBlob *ps = compile_interleave("ps_main", "ps_4_0");
	bool ok = vs != nullptr && ps != nullptr &&
	          SUCCEEDED(w->device->CreateVertexShader(vs->GetBufferPointer(), vs->GetBufferSize(), nullptr, &w->vs)) &&
	          SUCCEEDED(w->device->CreatePixelShader(ps->GetBufferPointer(), ps->GetBufferSize(), nullptr, &w->ps));
	release(vs);
	release(ps);
	D3D11_BUFFER_DESC desc = {};
	// In D3D11 a constant buffer's ByteWidth has to be a multiple of 16 bytes, so the size of
	// interleave_constants must keep to that.
	desc.ByteWidth = sizeof(pq_standin::interleave_constants);
	desc.Usage = D3D11_USAGE_DEFAULT;
	desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
	ok = ok && SUCCEEDED(w->device->CreateBuffer(&desc, nullptr, &w->params));
	// Any failed step ends here; destroy releases whatever was already made.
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
		// The new view is referenced before the old one is released, so passing the same view
		// again never drops its last reference. A null view clears the input, and weave then
		// returns false.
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
	// Only the first bound viewport is read; with none bound, the zero-initialised one stays 0×0
	// and is refused.
	w->context->RSGetViewports(&count, &viewport);
	if (count == 0 || viewport.Width < 1.0f || viewport.Height < 1.0f) {
		return false;
	}
	// E.g. views of 960×1080 drawn into a 1920×1080 viewport at (0, 0) give {960, 1080, 1920,
	// 1080}, {0, 0}; the origin is truncated to whole pixels.
	const pq_standin::interleave_constants c = {
	    {w->view_width, w->view_height, (uint32_t)viewport.Width, (uint32_t)viewport.Height},
	    {(int32_t)viewport.TopLeftX, (int32_t)viewport.TopLeftY},
	    {0, 0}};
	w->context->UpdateSubresource(w->params, 0, nullptr, &c, 0, 0);
	// No input layout or vertex buffer is bound, so the three vertices of the draw come from the
	// vertex shader alone.
	w->context->IASetInputLayout(nullptr);
	w->context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	w->context->VSSetShader(w->vs, nullptr, 0);
	w->context->PSSetShader(w->ps, nullptr, 0);
	w->context->PSSetConstantBuffers(0, 1, &w->params);
	w->context->PSSetShaderResources(0, 1, &w->input);
	w->context->Draw(3, 0);
	ID3D11ShaderResourceView *none = nullptr;
	// Unbinding slot 0 keeps the input from staying bound as a shader resource, which would
	// conflict in D3D11 if it were later bound as a render target.
	w->context->PSSetShaderResources(0, 1, &none);
	return true;
}

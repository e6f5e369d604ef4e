// The D3D12 weaver of the PQ runtime stand-in (tests only). It interleaves
// columns visibly with the D3D11 one's shader (pq_standin_weaver_hlsl.h),
// each view scaled to the weaver's viewport. It records into the list the
// caller handed over, with its own root signature, its own shader-visible
// heap and a pipeline for the output format; the viewport and scissor
// rectangle are the ones set on the weaver.

#include "pq_standin_weaver_d3d12.h"
#include "pq_standin_weaver_hlsl.h"

#include <d3d12.h>

#include <cstring>
#include <new>

using pq_standin::compile_interleave;
using pq_standin::release;

// Native D3D12 weaver state. It holds references on the device, root signature, pipeline, heap and
// input; the command list is borrowed without a reference and must outlive each weave.
struct pq_standin_d3d12_weaver
{
	ID3D12Device *device = nullptr;
	ID3D12RootSignature *root = nullptr;
	ID3D12PipelineState *pipeline = nullptr;
	// Format the current pipeline was built for; 0 when there is none.
	uint32_t pipeline_format = 0;
	ID3D12DescriptorHeap *heap = nullptr;
	ID3D12GraphicsCommandList *list = nullptr;
	ID3D12Resource *input = nullptr;
	uint32_t view_width = 0;
	uint32_t view_height = 0;
	uint32_t input_format = 0;
	// Whether the heap's one descriptor already describes the current input; set_input clears it.
	bool input_written = false;
	// {x, y, width, height, min depth, max depth}, copied into a D3D12_VIEWPORT at weave.
	float viewport[6] = {};
	D3D12_RECT scissor = {};
	// Without an explicit scissor, weave uses the viewport's rectangle.
	bool scissor_set = false;
};

extern "C" pq_standin_d3d12_weaver *
pq_standin_d3d12_weaver_create(void *device)
{
	if (device == nullptr) {
		return nullptr;
	}
	auto *w = new (std::nothrow) pq_standin_d3d12_weaver();
	if (w == nullptr) {
		return nullptr;
	}
	w->device = static_cast<ID3D12Device *>(device);
	w->device->AddRef();

	// One SRV at register t0 in a table, reachable from the pixel stage only.
	D3D12_DESCRIPTOR_RANGE range = {};
	range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
	range.NumDescriptors = 1;
	range.OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
	D3D12_ROOT_PARAMETER params[2] = {};
	params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
	params[0].DescriptorTable.NumDescriptorRanges = 1;
	params[0].DescriptorTable.pDescriptorRanges = &range;
	params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	// Six 32-bit root constants at b0: view width, view height, viewport width, viewport height
	// and the viewport origin's x and y.
	params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
	params[1].Constants.Num32BitValues = 6;
	params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	D3D12_ROOT_SIGNATURE_DESC rs = {};
	rs.NumParameters = 2;
	rs.pParameters = params;
	ID3DBlob *blob = nullptr;
	ID3DBlob *errors = nullptr;
	// The root signature has no input-assembler flag, which matches drawing without an input
	// layout.
	bool ok = SUCCEEDED(D3D12SerializeRootSignature(&rs, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors)) &&
	          SUCCEEDED(w->device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
	                                                   __uuidof(ID3D12RootSignature),
	                                                   reinterpret_cast<void **>(&w->root)));
	release(blob);
	// On a serialisation failure the errors blob holds the message; it is released unread.
	release(errors);
	D3D12_DESCRIPTOR_HEAP_DESC hd = {};
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
	hd.NumDescriptors = 1;
	// Only a shader-visible heap can give the GPU handle that SetGraphicsRootDescriptorTable
	// needs.
	hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
	ok = ok && SUCCEEDED(w->device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap),
	                                                     reinterpret_cast<void **>(&w->heap)));
	if (!ok) {
		pq_standin_d3d12_weaver_destroy(w);
		return nullptr;
	}
	return w;
}

extern "C" void
pq_standin_d3d12_weaver_destroy(pq_standin_d3d12_weaver *w)
{
	if (w == nullptr) {
		return;
	}
	release(w->input);
	release(w->heap);
	release(w->pipeline);
	release(w->root);
	release(w->device);
	delete w;
}

extern "C" void
pq_standin_d3d12_weaver_set_input(pq_standin_d3d12_weaver *w, void *resource, uint32_t width, uint32_t height,
                                  uint32_t format)
{
	auto *r = static_cast<ID3D12Resource *>(resource);
	if (r != nullptr) {
		r->AddRef();
	}
	release(w->input);
	w->input = r;
	w->view_width = width;
	w->view_height = height;
	w->input_format = format;
	w->input_written = false;
}

extern "C" bool
pq_standin_d3d12_weaver_set_output_format(pq_standin_d3d12_weaver *w, uint32_t format)
{
	// A pipeline is reused while the format stays the same; any other format builds a new one
	// after releasing the old.
	if (w->pipeline != nullptr && w->pipeline_format == format) {
		return true;
	}
	release(w->pipeline);
	ID3DBlob *vs = compile_interleave("vs_main", "vs_5_0");
	ID3DBlob *ps = compile_interleave("ps_main", "ps_5_0");
	bool ok = vs != nullptr && ps != nullptr;
	if (ok) {
		D3D12_GRAPHICS_PIPELINE_STATE_DESC pd = {};
		pd.pRootSignature = w->root;
		pd.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
		pd.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
		// Blending stays off through zero initialisation, but the write mask must still be set or
		// nothing would be written.
		pd.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
		// All sample bits are on; a zero mask would discard every sample.
		pd.SampleMask = UINT_MAX;
		pd.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
		pd.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
		// The zero depth-stencil state leaves depth testing off, so no depth format is needed.
		pd.RasterizerState.DepthClipEnable = TRUE;
		pd.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
		pd.NumRenderTargets = 1;
		pd.RTVFormats[0] = (DXGI_FORMAT)format;
		pd.SampleDesc.Count = 1;
		ok = SUCCEEDED(w->device->CreateGraphicsPipelineState(&pd, __uuidof(ID3D12PipelineState),
		                                                      reinterpret_cast<void **>(&w->pipeline)));
	}
	release(vs);
	release(ps);
	// On failure the format goes back to 0, so a later call with the same format tries again.
	w->pipeline_format = ok ? format : 0;
	return ok;
}

extern "C" void
pq_standin_d3d12_weaver_set_command_list(pq_standin_d3d12_weaver *w, void *list)
{
	w->list = static_cast<ID3D12GraphicsCommandList *>(list);
}

extern "C" void
pq_standin_d3d12_weaver_set_viewport(pq_standin_d3d12_weaver *w, const float viewport[6])
{
	// Copies all six floats; the caller's array must hold six.
	memcpy(w->viewport, viewport, sizeof(w->viewport));
}

extern "C" void
pq_standin_d3d12_weaver_set_scissor(pq_standin_d3d12_weaver *w, int32_t left, int32_t top, int32_t right,
                                    int32_t bottom)
{
	w->scissor = {left, top, right, bottom};
	w->scissor_set = true;
}

extern "C" bool
pq_standin_d3d12_weaver_weave(pq_standin_d3d12_weaver *w)
{
	// A viewport under 1 pixel wide or high is refused, as in the D3D11 weaver.
	if (w->input == nullptr || w->pipeline == nullptr || w->list == nullptr || w->viewport[2] < 1.0f ||
	    w->viewport[3] < 1.0f) {
		return false;
	}
	// The descriptor is written only at the first weave after each set_input, not on every frame.
	if (!w->input_written) {
		D3D12_SHADER_RESOURCE_VIEW_DESC sd = {};
		sd.Format = (DXGI_FORMAT)w->input_format;
		sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
		sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
		sd.Texture2D.MipLevels = 1;
		w->device->CreateShaderResourceView(w->input, &sd, w->heap->GetCPUDescriptorHandleForHeapStart());
		w->input_written = true;
	}
	const D3D12_VIEWPORT vp = {w->viewport[0], w->viewport[1], w->viewport[2],
	                           w->viewport[3], w->viewport[4], w->viewport[5]};
	// D3D12 clips everything outside the bound scissor rectangle, so one is always set. E.g.
	// viewport {100, 50, 800, 600} gives {100, 50, 900, 650}.
	const D3D12_RECT sc = w->scissor_set ? w->scissor
	                                     : D3D12_RECT{(LONG)vp.TopLeftX, (LONG)vp.TopLeftY,
	                                                  (LONG)(vp.TopLeftX + vp.Width), (LONG)(vp.TopLeftY + vp.Height)};
	const pq_standin::interleave_constants c = {
	    {w->view_width, w->view_height, (uint32_t)vp.Width, (uint32_t)vp.Height},
	    {(int32_t)vp.TopLeftX, (int32_t)vp.TopLeftY},
	    {0, 0}};
	ID3D12DescriptorHeap *heaps[] = {w->heap};
	// The heaps, root signature and pipeline on the caller's list are replaced and not restored;
	// the caller has to bind its own again after weave.
	w->list->SetDescriptorHeaps(1, heaps);
	w->list->SetGraphicsRootSignature(w->root);
	w->list->SetPipelineState(w->pipeline);
	w->list->SetGraphicsRootDescriptorTable(0, w->heap->GetGPUDescriptorHandleForHeapStart());
	// Only the first six values of c are sent, matching the six root constants; the trailing pair
	// is not sent.
	w->list->SetGraphicsRoot32BitConstants(1, 6, &c, 0);
	w->list->RSSetViewports(1, &vp);
	w->list->RSSetScissorRects(1, &sc);
	w->list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	w->list->DrawInstanced(3, 1, 0, 0);
	return true;
}

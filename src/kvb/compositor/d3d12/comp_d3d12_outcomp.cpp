// The D3D12 output composite (comp_d3d12_outcomp.h): one full-screen
// triangle of the shared output-composite HLSL, its descriptors taken from a
// ring that grows rather than overwrite a set in flight.
//
// Nothing here throws: the D3D12 calls are plain COM calls checked by their
// HRESULT; the retired heaps live in a fixed array.
#include "comp_d3d12_outcomp.h"

#include "comp_d3d12_renderer_internal.h"
#include "comp_d3d12_swapchain.h"
#include "comp_outcomp_hlsl.h"

#include "d3d_com.hpp"
#include "d3d_hlsl.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <windows.h>
#include <d3d12.h>

#include <cfloat>
#include <cstdlib>

using hvn::d3d::com_release;

namespace {

// Views per descriptor set, in slot order 2D, mask, weave; this must match the root signature's
// range size and the composite's slot arithmetic.
constexpr uint32_t kViewsPerSet = 3;
// Doubling from the first ring to the largest gives at most this many
// heaps that were left behind.
constexpr uint32_t kMaxRetired = 8;

// Reinterprets the HRESULT's bits as unsigned so the logs can print it with %08x.
unsigned
hr_bits(HRESULT hr)
{
	return static_cast<unsigned>(hr);
}

} // namespace

struct comp_d3d12_outcomp
{
	ID3D12Device *device; // not owned
	ID3D12RootSignature *root_signature;
	ID3D12PipelineState *pso[2]; // [0] format 28, [1] format 87
	ID3D12DescriptorHeap *srv_heap; // ring_sets x 3 shader-visible views
	ID3D12DescriptorHeap *rtv_heap; // ring_sets render-target views
	// Byte strides between descriptors, read from the device once in create and used to step to a
	// set's slots.
	uint32_t srv_increment;
	uint32_t rtv_increment;
	uint32_t ring_sets;
	// Next set handed out; it wraps modulo ring_sets and is reset to 0 when the ring grows.
	uint32_t ring_index;
	// Composites taken since the last note_execute; growth happens when this reaches ring_sets,
	// and growth does not reset it.
	uint32_t since_execute;
	// Each of these flags lets its log line print once per unit.
	bool grow_logged;
	bool refuse_logged;
	// Heaps a growth left behind: lists already recorded still read them.
	ID3D12DescriptorHeap *retired[2 * kMaxRetired];
	// Entries used in retired; each growth adds two, one SRV heap and one RTV heap.
	uint32_t retired_count;

	// Scratch copy of the woven image; it rests in PIXEL_SHADER_RESOURCE between uses.
	ID3D12Resource *scratch;
	uint32_t scratch_width;
	uint32_t scratch_height;
	uint32_t scratch_format;
	// Counts successful scratch creations, for the stats and the diagnostic log in destroy.
	uint64_t scratch_allocations;
};

namespace {

HRESULT
make_heaps(ID3D12Device *device, uint32_t sets, ID3D12DescriptorHeap **out_srv, ID3D12DescriptorHeap **out_rtv)
{
	D3D12_DESCRIPTOR_HEAP_DESC hd = {};
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
	// The shader-visible heap holds three views per set, e.g. 4 sets give 12 descriptors; the RTV
	// heap below holds one per set.
	hd.NumDescriptors = sets * kViewsPerSet;
	hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
	HRESULT hr = device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(out_srv));
	if (FAILED(hr)) {
		*out_srv = nullptr;
		U_LOG_E("D3D12 outcomp: failed to create SRV heap: 0x%08x", hr_bits(hr));
		return hr;
	}
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
	hd.NumDescriptors = sets;
	hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
	hr = device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(out_rtv));
	// If the RTV heap fails, the SRV heap just made is released too, so the caller ends up with
	// neither heap.
	if (FAILED(hr)) {
		*out_rtv = nullptr;
		com_release(*out_srv);
		U_LOG_E("D3D12 outcomp: failed to create RTV heap: 0x%08x", hr_bits(hr));
	}
	return hr;
}

HRESULT
make_root_signature(ID3D12Device *device, ID3D12RootSignature **out)
{
	// Three SRVs from register 0 (BaseShaderRegister is left 0), feeding the pixel shader as one
	// table.
	D3D12_DESCRIPTOR_RANGE range = {};
	range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
	range.NumDescriptors = kViewsPerSet;
	range.OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
	// Parameter 0 is the table and parameter 1 the constants; composite_2d_masked binds them by
	// these indices.
	D3D12_ROOT_PARAMETER params[2] = {};
	params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
	params[0].DescriptorTable.NumDescriptorRanges = 1;
	params[0].DescriptorTable.pDescriptorRanges = &range;
	params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
	params[1].Constants.Num32BitValues = sizeof(comp_outcomp_params) / 4;
	params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	D3D12_STATIC_SAMPLER_DESC sampler = {};
	// The static sampler point-samples with clamp addressing, so texels are read unfiltered and
	// edges do not wrap.
	sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
	sampler.AddressU = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.AddressV = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
	sampler.BorderColor = D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK;
	sampler.MaxLOD = FLT_MAX;
	sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	D3D12_ROOT_SIGNATURE_DESC desc = {};
	desc.NumParameters = 2;
	desc.pParameters = params;
	desc.NumStaticSamplers = 1;
	desc.pStaticSamplers = &sampler;

	ID3DBlob *blob = nullptr;
	ID3DBlob *errors = nullptr;
	HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors);
	if (FAILED(hr)) {
		if (errors != nullptr) {
			U_LOG_E("D3D12 outcomp: root signature serialize error: %.*s", (int)errors->GetBufferSize(),
			        static_cast<const char *>(errors->GetBufferPointer()));
		}
		com_release(errors);
		com_release(blob);
		return hr;
	}
	com_release(errors);
	// The blob is released on both outcomes; the errors blob was already released.
	hr = device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), __uuidof(ID3D12RootSignature),
	                                 reinterpret_cast<void **>(out));
	blob->Release();
	if (FAILED(hr)) {
		*out = nullptr;
		U_LOG_E("D3D12 outcomp: failed to create root signature: 0x%08x", hr_bits(hr));
	}
	return hr;
}

ID3DBlob *
compile(const char *entry, const char *profile)
{
	const d3d_hlsl_source src = {comp_outcomp_hlsl, 0, nullptr, nullptr, entry, profile};
	ID3DBlob *code = nullptr;
	// Returns null on any compile failure; the failure is logged with the given prefix.
	if (FAILED(d3d_hlsl_compile(&src, "D3D12 outcomp: shader compile error: ", D3D_HLSL_LOG_ON_FAILURE, &code))) {
		return nullptr;
	}
	return code;
}

HRESULT
make_pso(comp_d3d12_outcomp *u, ID3DBlob *vs, ID3DBlob *ps, DXGI_FORMAT format, ID3D12PipelineState **out)
{
	D3D12_GRAPHICS_PIPELINE_STATE_DESC d = {};
	d.pRootSignature = u->root_signature;
	d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
	d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
	// Blending is left disabled by the zeroed descriptor, and there is no depth target, so the
	// pixel shader's output is written as-is.
	d.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
	d.BlendState.RenderTarget[0].LogicOp = D3D12_LOGIC_OP_NOOP;
	d.SampleMask = 0xffffffffu;
	d.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
	d.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
	d.RasterizerState.DepthClipEnable = TRUE;
	d.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
	d.NumRenderTargets = 1;
	d.RTVFormats[0] = format;
	d.SampleDesc.Count = 1;
	HRESULT hr =
	    u->device->CreateGraphicsPipelineState(&d, __uuidof(ID3D12PipelineState), reinterpret_cast<void **>(out));
	if (FAILED(hr)) {
		*out = nullptr;
		U_LOG_E("D3D12 outcomp: failed to create composite PSO: 0x%08x", hr_bits(hr));
	}
	return hr;
}

// (w / texture width, h / texture height), 1 where either is unknown.
void
uv_scale(ID3D12Resource *texture, uint32_t w, uint32_t h, float out[2])
{
	out[0] = 1.0f;
	out[1] = 1.0f;
	if (texture == nullptr || w == 0 || h == 0) {
		return;
	}
	const D3D12_RESOURCE_DESC d = texture->GetDesc();
	// Example: dst 1920x1080 over a 3840x2160 texture gives (0.5, 0.5); a texture reporting zero
	// size keeps (1, 1).
	if (d.Width != 0 && d.Height != 0) {
		out[0] = (float)w / (float)d.Width;
		out[1] = (float)h / (float)d.Height;
	}
}

void
shader_view(comp_d3d12_outcomp *u, ID3D12Resource *texture, uint32_t slot)
{
	D3D12_SHADER_RESOURCE_VIEW_DESC sd = {};
	// A null texture still gets a null view with an explicit format, so the slot never holds a
	// view left over from an earlier composite.
	sd.Format = texture != nullptr ? (DXGI_FORMAT)comp_d3d12_swapchain_view_format(texture)
	                               : DXGI_FORMAT_R8G8B8A8_UNORM;
	sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
	sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
	sd.Texture2D.MipLevels = 1;
	D3D12_CPU_DESCRIPTOR_HANDLE cpu = u->srv_heap->GetCPUDescriptorHandleForHeapStart();
	cpu.ptr += (SIZE_T)slot * u->srv_increment;
	u->device->CreateShaderResourceView(texture, &sd, cpu);
}

// A set no list in flight reads: the next of the ring, or the first of a
// ring twice as large once every set was taken since the last execute.
bool
take_set(comp_d3d12_outcomp *u, uint32_t *out_set)
{
	// Example: ring of 4 and 4 composites since the last execute, so the fifth grows the ring to 8
	// and takes set 0 of the new heap. Because since_execute stays at 4, the next growth comes on
	// the ninth composite.
	if (u->since_execute >= u->ring_sets) {
		const uint32_t sets = u->ring_sets * 2;
		// From 4 sets, doubling reaches 256 after six growths, which retire 12 heaps, below the 16
		// slots. In practice the size limit refuses first.
		if (sets > COMP_D3D12_OUTCOMP_MAX_SETS || u->retired_count + 2 > 2 * kMaxRetired) {
			if (!u->refuse_logged) {
				u->refuse_logged = true;
				U_LOG_E("D3D12 outcomp: %u composites since the last execute fill a ring of %u sets; the composite "
				        "is skipped rather than overwrite a set in flight",
				        u->since_execute, u->ring_sets);
			}
			return false;
		}
		ID3D12DescriptorHeap *srv = nullptr;
		ID3D12DescriptorHeap *rtv = nullptr;
		// A failed allocation leaves the old ring in place and refuses this composite; make_heaps
		// has already logged it.
		if (FAILED(make_heaps(u->device, sets, &srv, &rtv))) {
			return false;
		}
		if (!u->grow_logged) {
			u->grow_logged = true;
			U_LOG_W("D3D12 outcomp: %u composites since the last execute; the descriptor ring grows from %u to %u "
			        "sets instead of overwriting a set in flight",
			        u->since_execute + 1, u->ring_sets, sets);
		}
		// The old heaps move to retired rather than being released, because recorded lists may
		// still read descriptors in them. They are released only in destroy.
		u->retired[u->retired_count++] = u->srv_heap;
		u->retired[u->retired_count++] = u->rtv_heap;
		u->srv_heap = srv;
		u->rtv_heap = rtv;
		u->ring_sets = sets;
		u->ring_index = 0;
	}
	*out_set = u->ring_index;
	// Every set is handed out once before any is reused within one ring size, since the wrap
	// happens after ring_sets takes.
	u->ring_index = (u->ring_index + 1) % u->ring_sets;
	u->since_execute++;
	return true;
}

} // namespace

extern "C" void
comp_d3d12_outcomp_destroy(comp_d3d12_outcomp **unit_ptr)
{
	if (unit_ptr == nullptr || *unit_ptr == nullptr) {
		return;
	}
	comp_d3d12_outcomp *u = *unit_ptr;
	// Logs only if the scratch was ever made and the diagnostic switch is on.
	if (u->scratch_allocations > 0 && u_switch_get("HVN_XBRIDGE_DIAG", U_SWITCH_ON_IF_1, false)) {
		U_LOG_W("D3D12 outcomp: weave scratch grew %llu time(s), final %ux%u (#918 F10)",
		        (unsigned long long)u->scratch_allocations, u->scratch_width, u->scratch_height);
	}
	com_release(u->scratch);
	// Retired heaps are freed only here, so they live as long as the unit.
	for (uint32_t i = 0; i < u->retired_count; i++) {
		com_release(u->retired[i]);
	}
	com_release(u->srv_heap);
	com_release(u->rtv_heap);
	com_release(u->pso[0]);
	com_release(u->pso[1]);
	com_release(u->root_signature);
	std::free(u);
	*unit_ptr = nullptr;
}

extern "C" kvb_result
comp_d3d12_outcomp_create(ID3D12Device *device, comp_d3d12_outcomp **out_unit)
{
	if (device == nullptr || out_unit == nullptr) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	*out_unit = nullptr;
	// calloc zeroes every pointer and count, so destroy can run on a partly built unit from any
	// failure path below.
	auto *u = static_cast<comp_d3d12_outcomp *>(std::calloc(1, sizeof(comp_d3d12_outcomp)));
	if (u == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	u->device = device;
	// Set before make_heaps, which sizes both heaps from it.
	u->ring_sets = COMP_D3D12_OUTCOMP_RING_SETS;

	if (FAILED(make_root_signature(device, &u->root_signature))) {
		comp_d3d12_outcomp_destroy(&u);
		return KVB_ERROR_D3D;
	}
	ID3DBlob *vs = compile("VSMain", "vs_5_0");
	if (vs == nullptr) {
		U_LOG_E("D3D12 outcomp: failed to compile composite vertex shader");
		comp_d3d12_outcomp_destroy(&u);
		return KVB_ERROR_D3D;
	}
	ID3DBlob *ps = compile("PSMain", "ps_5_0");
	if (ps == nullptr) {
		U_LOG_E("D3D12 outcomp: failed to compile composite pixel shader");
		vs->Release();
		comp_d3d12_outcomp_destroy(&u);
		return KVB_ERROR_D3D;
	}
	// pso[0] is built for R8G8B8A8_UNORM and pso[1] for B8G8R8A8_UNORM, matching the index chosen
	// in composite_2d_masked. The second is only tried if the first succeeds.
	HRESULT hr = make_pso(u, vs, ps, DXGI_FORMAT_R8G8B8A8_UNORM, &u->pso[0]);
	if (SUCCEEDED(hr)) {
		hr = make_pso(u, vs, ps, DXGI_FORMAT_B8G8R8A8_UNORM, &u->pso[1]);
	}
	// The shader blobs are released on every path here, since the pipelines no longer need them.
	vs->Release();
	ps->Release();
	if (SUCCEEDED(hr)) {
		hr = make_heaps(device, u->ring_sets, &u->srv_heap, &u->rtv_heap);
	}
	if (FAILED(hr)) {
		comp_d3d12_outcomp_destroy(&u);
		return KVB_ERROR_D3D;
	}
	u->srv_increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
	u->rtv_increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
	*out_unit = u;
	return KVB_SUCCESS;
}

extern "C" kvb_result
comp_d3d12_outcomp_composite_2d_masked(comp_d3d12_outcomp *u,
                                       ID3D12GraphicsCommandList *list,
                                       ID3D12Resource *target,
                                       uint32_t target_state,
                                       ID3D12Resource *twod,
                                       ID3D12Resource *mask,
                                       ID3D12Resource *weave,
                                       uint32_t dst_width,
                                       uint32_t dst_height,
                                       int32_t region_x,
                                       int32_t region_y,
                                       uint32_t region_width,
                                       uint32_t region_height,
                                       uint32_t mode,
                                       bool opaque)
{
	// A mask is refused without a weave, while a missing mask or weave alone is allowed.
	if (u == nullptr || list == nullptr || target == nullptr || twod == nullptr ||
	    (mask != nullptr && weave == nullptr)) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	const DXGI_FORMAT format = target->GetDesc().Format;
	// Picks the pipeline by the target's format; any other format is refused before a set is
	// taken.
	const int f = format == DXGI_FORMAT_R8G8B8A8_UNORM ? 0 : format == DXGI_FORMAT_B8G8R8A8_UNORM ? 1 : -1;
	if (f < 0) {
		U_LOG_E("composite_2d_masked: no PSO for weave target format %u", (unsigned)format);
		return KVB_ERROR_D3D;
	}
	uint32_t set = 0;
	// Runs before any descriptor is written, so a refusal leaves the ring and the list untouched.
	if (!take_set(u, &set)) {
		return KVB_ERROR_D3D;
	}

	D3D12_CPU_DESCRIPTOR_HANDLE rtv = u->rtv_heap->GetCPUDescriptorHandleForHeapStart();
	rtv.ptr += (SIZE_T)set * u->rtv_increment;
	u->device->CreateRenderTargetView(target, nullptr, rtv);
	// Example: set 2 uses RTV slot 2 and SRV slots 6, 7 and 8 for 2D, mask and weave.
	shader_view(u, twod, set * kViewsPerSet);
	shader_view(u, mask, set * kViewsPerSet + 1);
	shader_view(u, weave, set * kViewsPerSet + 2);

	comp_outcomp_params p = {};
	p.dst_dims[0] = (float)dst_width;
	p.dst_dims[1] = (float)dst_height;
	p.canvas_origin[0] = (float)region_x;
	p.canvas_origin[1] = (float)region_y;
	p.canvas_size[0] = (float)region_width;
	p.canvas_size[1] = (float)region_height;
	// Without a mask the shader is told to use the rectangular region instead; opaque counts only
	// together with a mask.
	p.use_rect_mask = mask == nullptr ? 1u : 0u;
	p.composite_mode = mode;
	p.opaque_present = (mask != nullptr && opaque) ? 1u : 0u;
	uv_scale(twod, dst_width, dst_height, p.twod_uv_scale);
	uv_scale(weave, dst_width, dst_height, p.weave_uv_scale);

	// The target goes into RENDER_TARGET for the draw and back to the caller's state afterwards,
	// so the caller's tracking stays correct.
	const auto state = static_cast<D3D12_RESOURCE_STATES>(target_state);
	comp_d3d12_transition(list, target, state, D3D12_RESOURCE_STATE_RENDER_TARGET);
	ID3D12DescriptorHeap *heaps[] = {u->srv_heap};
	// The heap must be bound before the table is set, and it is the current one, since growth may
	// have replaced it.
	list->SetDescriptorHeaps(1, heaps);
	list->SetGraphicsRootSignature(u->root_signature);
	list->SetPipelineState(u->pso[f]);
	list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
	const D3D12_VIEWPORT vp = {0.0f, 0.0f, (float)dst_width, (float)dst_height, 0.0f, 1.0f};
	const D3D12_RECT scissor = {0, 0, (LONG)dst_width, (LONG)dst_height};
	list->RSSetViewports(1, &vp);
	list->RSSetScissorRects(1, &scissor);
	list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	D3D12_GPU_DESCRIPTOR_HANDLE table = u->srv_heap->GetGPUDescriptorHandleForHeapStart();
	// Same set offset as the CPU handles above, so the table starts at this composite's three
	// views.
	table.ptr += (UINT64)set * kViewsPerSet * u->srv_increment;
	list->SetGraphicsRootDescriptorTable(0, table);
	list->SetGraphicsRoot32BitConstants(1, sizeof(p) / 4, &p, 0);
	// Three vertices with no vertex buffer: the vertex shader makes the full-screen triangle on
	// its own.
	list->DrawInstanced(3, 1, 0, 0);
	comp_d3d12_transition(list, target, D3D12_RESOURCE_STATE_RENDER_TARGET, state);
	return KVB_SUCCESS;
}

extern "C" bool
comp_d3d12_outcomp_ensure_scratch(comp_d3d12_outcomp *u, uint32_t width, uint32_t height, uint32_t format)
{
	if (u == nullptr || width == 0 || height == 0) {
		return false;
	}
	// A matching format with a scratch already large enough returns without touching it. A larger
	// request grows each side to the larger of the two; e.g. 1920x1080 asked for 2560x1000 becomes
	// 2560x1080.
	if (u->scratch != nullptr && u->scratch_format == format) {
		if (u->scratch_width >= width && u->scratch_height >= height) {
			return true;
		}
		width = width > u->scratch_width ? width : u->scratch_width;
		height = height > u->scratch_height ? height : u->scratch_height;
	}
	// A format change or a first call builds the scratch at exactly the requested size. Width and
	// height are zeroed first, so a failed creation leaves no stale size.
	com_release(u->scratch);
	u->scratch_width = 0;
	u->scratch_height = 0;
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = width;
	rd.Height = height;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = (DXGI_FORMAT)format;
	rd.SampleDesc.Count = 1;
	// Created in PIXEL_SHADER_RESOURCE, the state stage_source expects it to rest in.
	const HRESULT hr = u->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd,
	                                                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr,
	                                                      __uuidof(ID3D12Resource),
	                                                      reinterpret_cast<void **>(&u->scratch));
	// On failure the scratch is null, so stage_source returns null until a later call succeeds.
	if (FAILED(hr)) {
		u->scratch = nullptr;
		U_LOG_W("%s: scratch alloc (%ux%u fmt=%u) failed: 0x%08x", "local2d weave", width, height, format,
		        hr_bits(hr));
		return false;
	}
	u->scratch->SetName(L"HVN.local2d weave");
	u->scratch_width = width;
	u->scratch_height = height;
	u->scratch_format = format;
	u->scratch_allocations++;
	return true;
}

extern "C" ID3D12Resource *
comp_d3d12_outcomp_stage_source(comp_d3d12_outcomp *u,
                                ID3D12GraphicsCommandList *list,
                                ID3D12Resource *source,
                                uint32_t source_state,
                                uint32_t max_width,
                                uint32_t max_height)
{
	if (u == nullptr || u->scratch == nullptr || list == nullptr || source == nullptr) {
		return nullptr;
	}
	const D3D12_RESOURCE_DESC sd = source->GetDesc();
	// Copy size is the smallest of the source, the limit and the scratch; e.g. source 4000x2000,
	// limit 3840x2160 and scratch 2560x1440 give 2560x1440.
	uint64_t w = sd.Width < max_width ? sd.Width : max_width;
	w = w < u->scratch_width ? w : u->scratch_width;
	uint32_t h = sd.Height < max_height ? sd.Height : max_height;
	h = h < u->scratch_height ? h : u->scratch_height;
	if (w == 0 || h == 0) {
		return nullptr;
	}
	const auto state = static_cast<D3D12_RESOURCE_STATES>(source_state);
	comp_d3d12_transition(list, source, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
	comp_d3d12_transition(list, u->scratch, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
	D3D12_TEXTURE_COPY_LOCATION dst = {};
	dst.pResource = u->scratch;
	dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_TEXTURE_COPY_LOCATION src = {};
	src.pResource = source;
	src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	// The box starts at the source's top-left, and the copy lands at the scratch's origin.
	const D3D12_BOX box = {0, 0, 0, (UINT)w, h, 1};
	list->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
	// Both resources return to their resting states within the same list, scratch first.
	comp_d3d12_transition(list, u->scratch, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	comp_d3d12_transition(list, source, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
	return u->scratch;
}

extern "C" void
comp_d3d12_outcomp_note_execute(comp_d3d12_outcomp *u)
{
	if (u != nullptr) {
		// Only the count is reset; ring_index keeps going, so later composites continue round the
		// ring.
		u->since_execute = 0;
	}
}

extern "C" void
comp_d3d12_outcomp_get_stats(const comp_d3d12_outcomp *u, comp_d3d12_outcomp_stats *out)
{
	*out = {};
	if (u == nullptr) {
		return;
	}
	out->ring_sets = u->ring_sets;
	out->since_execute = u->since_execute;
	out->scratch_width = u->scratch_width;
	out->scratch_height = u->scratch_height;
	out->scratch_allocations = u->scratch_allocations;
}

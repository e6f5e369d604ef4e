// The D3D12 display processor of the tracked display: the object a D3D12
// host weaves through. It records into the host's open command list: the
// weave of the view atlas into the host's back buffer through its D3D12 PQ
// weaver, or a flat blit of a single view over the canvas. Zone masks are
// read back on a command list of its own and collapse to one lens request;
// a blocking readback waits a bounded time. Its table is the
// host's kvb_display_processor_d3d12; kelvra_dp_factory_d3d12 (kelvra_dp.h)
// makes it.

#include "kelvra_dp.h"
#include "kelvra_dp_common.h"
#include "kelvra_dp_hlsl.h"
#include "kelvra_pq_d3d12.h"
#include "kelvra_pq_policy.h"

#include "d3d_helpers.hpp"
#include "u_logging.h"

#include <windows.h>
#include <d3d12.h>
#include <d3dcompiler.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

using hvn::d3d::com_ref;
using namespace kelvra_hlsl;

namespace {

struct kelvra_dp_d3d12
{
	kvb_display_processor_d3d12 table; // first: the table pointer is the object
	kelvrapq_d3d12 *weaver = nullptr;
	ID3D12Device *device = nullptr;
	ID3D12CommandQueue *queue = nullptr;
	HWND hwnd = nullptr;

	com_ref<ID3D12RootSignature> blit_root;
	com_ref<ID3D12PipelineState> blit_pso;
	uint32_t blit_format = 0;
	com_ref<ID3D12DescriptorHeap> blit_heap;

	uint32_t view_count = 2;
	bool zone_async = true;
	bool device_removed_logged = false;

	// Zone masks: read back on a list of the processor's own, executed on
	// the host's queue behind a fence of its own.
	kelvra_zone_lens zone = {};
	bool zone_readback_pending = false;
	uint64_t zone_pending_generation = 0;
	int64_t zone_copy_qpc = 0;
	uint32_t zone_poll_count = 0;
	com_ref<ID3D12CommandAllocator> zone_allocator;
	com_ref<ID3D12GraphicsCommandList> zone_list;
	com_ref<ID3D12Resource> zone_readback;
	uint32_t zone_rb_width = 0, zone_rb_height = 0, zone_rb_pitch = 0;
	com_ref<ID3D12Fence> zone_fence;
	HANDLE zone_event = nullptr;
	uint64_t zone_fence_value = 0;
	com_ref<ID3D12Resource> zone_mask_held;
	bool first_publish_logged = false;
	bool zone_failure_logged = false;
	bool zone_wait_timeout_logged = false;
};

kelvra_dp_d3d12 *
dp_of(kvb_display_processor_d3d12 *table)
{
	return reinterpret_cast<kelvra_dp_d3d12 *>(table);
}

/*
 *
 * The flat blit.
 *
 */

bool
init_blit(kelvra_dp_d3d12 *dp)
{
	D3D12_DESCRIPTOR_RANGE range = {};
	range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
	range.NumDescriptors = 1;
	range.BaseShaderRegister = 0;
	range.OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
	D3D12_ROOT_PARAMETER params[2] = {};
	params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
	params[0].DescriptorTable.NumDescriptorRanges = 1;
	params[0].DescriptorTable.pDescriptorRanges = &range;
	params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
	params[1].Constants.ShaderRegister = 0;
	params[1].Constants.Num32BitValues = 4;
	params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	D3D12_STATIC_SAMPLER_DESC sampler = {};
	sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
	sampler.AddressU = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.AddressV = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
	sampler.MinLOD = 0.0f;
	sampler.MaxLOD = FLT_MAX;
	sampler.ShaderRegister = 0;
	sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	D3D12_ROOT_SIGNATURE_DESC rs = {};
	rs.NumParameters = 2;
	rs.pParameters = params;
	rs.NumStaticSamplers = 1;
	rs.pStaticSamplers = &sampler;
	rs.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
	com_ref<ID3DBlob> blob;
	com_ref<ID3DBlob> errors;
	HRESULT hr = D3D12SerializeRootSignature(&rs, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(), errors.put());
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D12 DP: blit root sig serialize failed: 0x%08x", (unsigned)hr);
		return false;
	}
	hr = dp->device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
	                                     __uuidof(ID3D12RootSignature),
	                                     reinterpret_cast<void **>(dp->blit_root.put()));
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D12 DP: blit root sig creation failed: 0x%08x", (unsigned)hr);
		return false;
	}
	D3D12_DESCRIPTOR_HEAP_DESC hd = {};
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
	hd.NumDescriptors = 1;
	hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
	hr = dp->device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap),
	                                      reinterpret_cast<void **>(dp->blit_heap.put()));
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D12 DP: blit SRV heap creation failed: 0x%08x", (unsigned)hr);
		dp->blit_root.reset();
		return false;
	}
	U_LOG_I("Kelvra D3D12 DP: initialized 2D blit root signature and SRV heap");
	return true;
}

template <size_t N>
HRESULT
compile(const char (&source)[N], const char *profile, com_ref<ID3DBlob> *out)
{
	com_ref<ID3DBlob> errors;
	return D3DCompile(source, N - 1, "kelvra_dp_d3d12", nullptr, nullptr, "main", profile, 0, 0, out->put(),
	                  errors.put());
}

// The flat-blit pipeline for the render target's format, built again only
// when the format changes.
void
ensure_blit_pso(kelvra_dp_d3d12 *dp, uint32_t format)
{
	if (!dp->blit_root || dp->device == nullptr) {
		return;
	}
	if (dp->blit_pso && dp->blit_format == format) {
		return;
	}
	dp->blit_pso.reset();
	dp->blit_format = 0;
	com_ref<ID3DBlob> vs;
	com_ref<ID3DBlob> ps;
	HRESULT hr = compile(k_blit_vs, "vs_5_0", &vs);
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D12 DP: blit VS compile failed: 0x%08x", (unsigned)hr);
		return;
	}
	hr = compile(k_blit_ps, "ps_5_0", &ps);
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D12 DP: blit PS compile failed: 0x%08x", (unsigned)hr);
		return;
	}
	D3D12_GRAPHICS_PIPELINE_STATE_DESC pd = {};
	pd.pRootSignature = dp->blit_root.get();
	pd.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
	pd.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
	pd.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
	pd.SampleMask = UINT_MAX;
	pd.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
	pd.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
	pd.RasterizerState.DepthClipEnable = TRUE;
	pd.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
	pd.NumRenderTargets = 1;
	pd.RTVFormats[0] = (DXGI_FORMAT)format;
	pd.SampleDesc.Count = 1;
	hr = dp->device->CreateGraphicsPipelineState(&pd, __uuidof(ID3D12PipelineState),
	                                             reinterpret_cast<void **>(dp->blit_pso.put()));
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D12 DP: blit PSO creation failed: 0x%08x", (unsigned)hr);
		return;
	}
	dp->blit_format = format;
	U_LOG_I("Kelvra D3D12 DP: created 2D blit PSO for format %u", format);
}

struct rect
{
	int32_t x, y;
	uint32_t w, h;
};

// The share of the content a flat blit shows: the part that fits the
// target, unscaled (a wider content is cut, not squeezed).
float
blit_scale(uint32_t target, uint32_t content)
{
	return content == 0 ? 1.0f : (float)std::min(target, content) / (float)content;
}

void
record_blit(kelvra_dp_d3d12 *dp,
            ID3D12GraphicsCommandList *list,
            ID3D12Resource *source,
            uint32_t srv_format,
            D3D12_CPU_DESCRIPTOR_HANDLE rtv,
            const rect &canvas,
            uint32_t target_w,
            uint32_t target_h,
            uint32_t content_w,
            uint32_t content_h)
{
	D3D12_SHADER_RESOURCE_VIEW_DESC sd = {};
	sd.Format = (DXGI_FORMAT)srv_format;
	sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
	sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
	sd.Texture2D.MipLevels = 1;
	dp->device->CreateShaderResourceView(source, &sd, dp->blit_heap->GetCPUDescriptorHandleForHeapStart());

	ID3D12DescriptorHeap *heaps[] = {dp->blit_heap.get()};
	list->SetDescriptorHeaps(1, heaps);
	list->SetGraphicsRootSignature(dp->blit_root.get());
	list->SetPipelineState(dp->blit_pso.get());
	list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
	const D3D12_VIEWPORT vp = {(float)canvas.x, (float)canvas.y, (float)canvas.w, (float)canvas.h, 0.0f, 1.0f};
	const D3D12_RECT sc = {canvas.x, canvas.y, canvas.x + (LONG)canvas.w, canvas.y + (LONG)canvas.h};
	list->RSSetViewports(1, &vp);
	list->RSSetScissorRects(1, &sc);
	list->SetGraphicsRootDescriptorTable(0, dp->blit_heap->GetGPUDescriptorHandleForHeapStart());
	const blit_constants constants = {blit_scale(target_w, content_w), blit_scale(target_h, content_h), 0.0f, 0.0f};
	list->SetGraphicsRoot32BitConstants(1, 4, &constants, 0);
	list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	list->DrawInstanced(4, 1, 0, 0);
}

/*
 *
 * The window rectangle diagnostic: where the bound window's client area is
 * in the per-monitor-aware and the thread's own DPI context.
 *
 */

struct window_read
{
	POINT origin;
	RECT client;
	RECT window;
};

window_read
read_window(HWND w)
{
	window_read r = {};
	ClientToScreen(w, &r.origin);
	GetClientRect(w, &r.client);
	GetWindowRect(w, &r.window);
	return r;
}

struct rect_read_memory
{
	bool logged = false;
	POINT origin = {};
	LONG right = 0;
} g_rect_read;

void
rect_read(HWND hwnd)
{
	using set_fn = DPI_AWARENESS_CONTEXT(WINAPI *)(DPI_AWARENESS_CONTEXT);
	static const set_fn set = reinterpret_cast<set_fn>(
	    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
	HWND root = GetAncestor(hwnd, GA_ROOT);
	DPI_AWARENESS_CONTEXT previous = set != nullptr ? set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) : nullptr;
	const window_read pm = read_window(hwnd);
	const window_read root_pm = root != nullptr ? read_window(root) : window_read{};
	if (set != nullptr && previous != nullptr) {
		set(previous);
	}
	const window_read amb = read_window(hwnd);
	if (g_rect_read.logged && g_rect_read.origin.x == pm.origin.x && g_rect_read.origin.y == pm.origin.y &&
	    g_rect_read.right == pm.client.right) {
		return;
	}
	g_rect_read.logged = true;
	g_rect_read.origin = pm.origin;
	g_rect_read.right = pm.client.right;
	const bool mismatch =
	    pm.origin.x != amb.origin.x || pm.origin.y != amb.origin.y || pm.client.right != amb.client.right;
	U_LOG_W("#740 rect-read: BOUND hwnd=%p  [PER_MONITOR_V2] client_origin=(%ld,%ld) client=%ldx%ld "
	        "window=(%ld,%ld)  |  [ambient] client_origin=(%ld,%ld) client=%ldx%ld window=(%ld,%ld)%s",
	        (void *)hwnd, pm.origin.x, pm.origin.y, pm.client.right, pm.client.bottom, pm.window.left, pm.window.top,
	        amb.origin.x, amb.origin.y, amb.client.right, amb.client.bottom, amb.window.left, amb.window.top,
	        mismatch ? "   *** DPI-CONTEXT MISMATCH ***" : "");
	if (root != nullptr && root != hwnd) {
		U_LOG_W("#740 rect-read: ROOT  hwnd=%p  [PER_MONITOR_V2] client_origin=(%ld,%ld) client=%ldx%ld "
		        "window=(%ld,%ld)  | border=(%ld,%ld) child_in_root_client=(%ld,%ld)",
		        (void *)root, root_pm.origin.x, root_pm.origin.y, root_pm.client.right, root_pm.client.bottom,
		        root_pm.window.left, root_pm.window.top, root_pm.origin.x - root_pm.window.left,
		        root_pm.origin.y - root_pm.window.top, pm.origin.x - root_pm.origin.x,
		        pm.origin.y - root_pm.origin.y);
	}
}

/*
 *
 * The frame.
 *
 */

void
process_atlas_impl(kelvra_dp_d3d12 *dp,
                   ID3D12GraphicsCommandList *list,
                   ID3D12Resource *atlas,
                   D3D12_CPU_DESCRIPTOR_HANDLE rtv,
                   ID3D12Resource *back_buffer,
                   uint32_t view_w,
                   uint32_t view_h,
                   uint32_t cols,
                   uint32_t rows,
                   uint32_t format,
                   uint32_t target_w,
                   uint32_t target_h,
                   int32_t canvas_x,
                   int32_t canvas_y,
                   uint32_t canvas_w,
                   uint32_t canvas_h)
{
	(void)back_buffer;
	dp->view_count = std::max(1u, cols * rows);
	const rect canvas = canvas_w != 0 && canvas_h != 0 ? rect{canvas_x, canvas_y, canvas_w, canvas_h}
	                                                   : rect{0, 0, target_w, target_h};
	const uint32_t content_w = cols * view_w, content_h = rows * view_h;
	if (dp->view_count == 1) {
		if (!dp->blit_pso || !dp->blit_root || !dp->blit_heap || atlas == nullptr || list == nullptr) {
			return;
		}
		record_blit(dp, list, atlas, format, rtv, canvas, target_w, target_h, content_w, content_h);
		return;
	}
	if (atlas != nullptr) {
		kelvrapq_d3d12_set_input_texture(dp->weaver, atlas, view_w, view_h, format);
	}
	if (dp->hwnd != nullptr) {
		rect_read(dp->hwnd);
	}
	kelvrapq_d3d12_weave(dp->weaver, list, canvas.x, canvas.y, canvas.w, canvas.h);
}

/*
 *
 * Zone masks.
 *
 */

// How long a blocking publish waits for its readback: the render thread is
// never held longer; a readback that takes more stays pending and is
// polled by the next publish, as in non-blocking mode.
constexpr DWORD kZoneBlockingWaitMs = 250;

// How long destroy waits for a readback still on the GPU.
constexpr DWORD kZoneDestroyWaitMs = 200;

bool
zone_request(void *weaver, bool mode_3d)
{
	return kelvrapq_d3d12_request_display_mode(static_cast<kelvrapq_d3d12 *>(weaver), mode_3d);
}

double
ms_since(int64_t qpc)
{
	LARGE_INTEGER f, now;
	QueryPerformanceFrequency(&f);
	QueryPerformanceCounter(&now);
	return f.QuadPart > 0 ? (double)(now.QuadPart - qpc) * 1000.0 / (double)f.QuadPart : 0.0;
}

bool
zone_gpu_busy(const kelvra_dp_d3d12 *dp)
{
	return dp->zone_fence && dp->zone_fence->GetCompletedValue() < dp->zone_fence_value;
}

bool
zone_readback_issue(kelvra_dp_d3d12 *dp, ID3D12Resource *mask, uint32_t w, uint32_t h, uint64_t generation)
{
	dp->zone_mask_held.reset();
	ID3D12Device *device = dp->device;
	if (!dp->zone_allocator &&
	    FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
	                                          reinterpret_cast<void **>(dp->zone_allocator.put())))) {
		return false;
	}
	if (!dp->zone_list) {
		if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, dp->zone_allocator.get(), nullptr,
		                                     __uuidof(ID3D12GraphicsCommandList),
		                                     reinterpret_cast<void **>(dp->zone_list.put())))) {
			return false;
		}
		dp->zone_list->Close();
	}
	if (!dp->zone_fence) {
		if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
		                               reinterpret_cast<void **>(dp->zone_fence.put())))) {
			return false;
		}
		dp->zone_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
		dp->zone_fence_value = 0;
		if (dp->zone_event == nullptr) {
			dp->zone_fence.reset();
			return false;
		}
	}
	const D3D12_RESOURCE_DESC md = mask->GetDesc();
	D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = {};
	UINT rows = 0;
	UINT64 row_size = 0, total = 0;
	device->GetCopyableFootprints(&md, 0, 1, 0, &footprint, &rows, &row_size, &total);
	if (dp->zone_readback && (dp->zone_rb_width != w || dp->zone_rb_height != h)) {
		dp->zone_readback.reset();
	}
	if (!dp->zone_readback) {
		D3D12_HEAP_PROPERTIES hp = {};
		hp.Type = D3D12_HEAP_TYPE_READBACK;
		D3D12_RESOURCE_DESC bd = {};
		bd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
		bd.Width = total;
		bd.Height = 1;
		bd.DepthOrArraySize = 1;
		bd.MipLevels = 1;
		bd.SampleDesc.Count = 1;
		bd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
		if (FAILED(device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_COPY_DEST,
		                                           nullptr, __uuidof(ID3D12Resource),
		                                           reinterpret_cast<void **>(dp->zone_readback.put())))) {
			return false;
		}
		dp->zone_rb_width = w;
		dp->zone_rb_height = h;
		dp->zone_rb_pitch = footprint.Footprint.RowPitch;
	}
	if (FAILED(dp->zone_allocator->Reset()) || FAILED(dp->zone_list->Reset(dp->zone_allocator.get(), nullptr))) {
		return false;
	}
	D3D12_RESOURCE_BARRIER b = {};
	b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
	b.Transition.pResource = mask;
	b.Transition.Subresource = 0;
	b.Transition.StateBefore = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
	b.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
	dp->zone_list->ResourceBarrier(1, &b);
	D3D12_TEXTURE_COPY_LOCATION src = {};
	src.pResource = mask;
	src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_TEXTURE_COPY_LOCATION dst = {};
	dst.pResource = dp->zone_readback.get();
	dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
	dst.PlacedFootprint = footprint;
	dp->zone_list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
	std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
	dp->zone_list->ResourceBarrier(1, &b);
	if (FAILED(dp->zone_list->Close())) {
		return false;
	}
	ID3D12CommandList *lists[] = {dp->zone_list.get()};
	dp->queue->ExecuteCommandLists(1, lists);
	if (FAILED(dp->queue->Signal(dp->zone_fence.get(), ++dp->zone_fence_value))) {
		return false;
	}
	dp->zone_pending_generation = generation;
	mask->AddRef();
	dp->zone_mask_held = com_ref<ID3D12Resource>(mask);
	LARGE_INTEGER qpc;
	QueryPerformanceCounter(&qpc);
	dp->zone_copy_qpc = qpc.QuadPart;
	dp->zone_poll_count = 0;
	dp->zone_readback_pending = true;
	return true;
}

// The readback is done: any non-zero byte in the mask's rows is 3D.
bool
zone_evaluate(kelvra_dp_d3d12 *dp)
{
	const D3D12_RANGE read = {0, (SIZE_T)dp->zone_rb_height * dp->zone_rb_pitch};
	uint8_t *p = nullptr;
	if (FAILED(dp->zone_readback->Map(0, &read, reinterpret_cast<void **>(&p))) || p == nullptr) {
		dp->zone_readback_pending = false;
		return false;
	}
	bool found = false;
	for (uint32_t y = 0; y < dp->zone_rb_height && !found; y++) {
		const uint8_t *row = p + (size_t)y * dp->zone_rb_pitch;
		for (uint32_t x = 0; x < dp->zone_rb_width; x++) {
			if (row[x] != 0) {
				found = true;
				break;
			}
		}
	}
	const D3D12_RANGE written = {0, 0};
	dp->zone_readback->Unmap(0, &written);
	dp->zone.last_generation = dp->zone_pending_generation;
	dp->zone.result_3d = found;
	dp->zone.evaluated = true;
	dp->zone_readback_pending = false;
	U_LOG_W("PQ D3D12 zone: generation %llu evaluated → %s (mask %ux%u, 1x1 collapse; readback %.1f ms over %u "
	        "poll%s%s)",
	        (unsigned long long)dp->zone.last_generation, found ? "3D" : "2D", dp->zone_rb_width, dp->zone_rb_height,
	        ms_since(dp->zone_copy_qpc), dp->zone_poll_count, dp->zone_poll_count == 1 ? "" : "s",
	        dp->zone_async ? "" : " [blocking]");
	return true;
}

bool
publish_zone_impl(kelvra_dp_d3d12 *dp, ID3D12Resource *mask, uint32_t w, uint32_t h, uint64_t generation)
{
	if (mask == nullptr || w == 0 || h == 0 || dp->device == nullptr || dp->queue == nullptr) {
		if (!dp->zone_failure_logged) {
			dp->zone_failure_logged = true;
			U_LOG_W("PQ D3D12 zone: publish REFUSED (mask %p %ux%u, device %p, queue %p) — lens hint untouched",
			        (void *)mask, w, h, (void *)dp->device, (void *)dp->queue);
		}
		return false;
	}
	if (!dp->first_publish_logged) {
		dp->first_publish_logged = true;
		U_LOG_W("PQ D3D12 zone: first publish (mask %ux%u, seq %llu, %s)", w, h, (unsigned long long)generation,
		        dp->zone_async ? "non-blocking" : "blocking");
	}
	if (dp->zone.evaluated && generation == dp->zone.last_generation) {
		return kelvra_zone_apply_lens(&dp->zone, zone_request, dp->weaver);
	}
	if (!dp->zone_readback_pending) {
		if (zone_gpu_busy(dp)) {
			// A readback left behind by a clear is still on the GPU.
			return !dp->zone.evaluated || kelvra_zone_apply_lens(&dp->zone, zone_request, dp->weaver);
		}
		if (!zone_readback_issue(dp, mask, w, h, generation)) {
			if (!dp->zone_failure_logged) {
				dp->zone_failure_logged = true;
				U_LOG_W("PQ D3D12 zone: readback ISSUE failed for generation %llu — lens hint untouched",
				        (unsigned long long)generation);
			}
			return false;
		}
	}
	dp->zone_poll_count++;
	if (!dp->zone_readback || !dp->zone_fence) {
		dp->zone_readback_pending = false;
		return false;
	}
	if (zone_gpu_busy(dp) && !dp->zone_async) {
		if (FAILED(dp->zone_fence->SetEventOnCompletion(dp->zone_fence_value, dp->zone_event))) {
			dp->zone_readback_pending = false;
			return false;
		}
		if (zone_gpu_busy(dp) && WaitForSingleObject(dp->zone_event, kZoneBlockingWaitMs) != WAIT_OBJECT_0 &&
		    !dp->zone_wait_timeout_logged) {
			dp->zone_wait_timeout_logged = true;
			U_LOG_W("PQ D3D12 zone: blocking readback not done within %lu ms — kept pending, the next publish "
			        "polls it",
			        (unsigned long)kZoneBlockingWaitMs);
		}
	}
	if (!zone_gpu_busy(dp) && !zone_evaluate(dp)) {
		return false;
	}
	if (!dp->zone.evaluated) {
		return true;
	}
	return kelvra_zone_apply_lens(&dp->zone, zone_request, dp->weaver);
}

bool
clear_zone_impl(kelvra_dp_d3d12 *dp)
{
	kelvra_zone_clear(&dp->zone, dp->view_count, zone_request, dp->weaver, "D3D12");
	dp->zone_readback_pending = false;
	return true;
}

bool
zone_caps_impl(kelvra_dp_d3d12 *dp, kvb_dp_zone_caps *caps)
{
	if (caps == nullptr || caps->size < KVB_DP_ZONE_CAPS_MIN_SIZE || !kelvrapq_d3d12_has_lens(dp->weaver)) {
		return false;
	}
	return kelvra_zone_caps_fill(caps);
}

void
zone_release(kelvra_dp_d3d12 *dp)
{
	if (zone_gpu_busy(dp) && dp->zone_event != nullptr) {
		const bool done = SUCCEEDED(dp->zone_fence->SetEventOnCompletion(dp->zone_fence_value, dp->zone_event)) &&
		                  (!zone_gpu_busy(dp) || WaitForSingleObject(dp->zone_event, kZoneDestroyWaitMs) == WAIT_OBJECT_0);
		if (!done) {
			U_LOG_W("Kelvra D3D12 DP: zone readback still in flight at destroy — releasing anyway");
		}
	}
	dp->zone_mask_held.reset();
	dp->zone_readback.reset();
	dp->zone_list.reset();
	dp->zone_allocator.reset();
	dp->zone_fence.reset();
	if (dp->zone_event != nullptr) {
		CloseHandle(dp->zone_event);
		dp->zone_event = nullptr;
	}
}

void
destroy_impl(kelvra_dp_d3d12 *dp)
{
	zone_release(dp);
	dp->blit_pso.reset();
	dp->blit_root.reset();
	dp->blit_heap.reset();
	kelvrapq_d3d12_destroy(&dp->weaver);
	delete dp;
}

/*
 *
 * The table's entries: nothing throws across them.
 *
 */

void
dp_process_atlas(kvb_display_processor_d3d12 *t,
                 ID3D12GraphicsCommandList *list,
                 ID3D12Resource *atlas,
                 uint64_t atlas_srv_gpu_descriptor,
                 uint64_t target_rtv,
                 uint64_t back_buffer,
                 uint32_t view_w,
                 uint32_t view_h,
                 uint32_t cols,
                 uint32_t rows,
                 uint32_t format,
                 uint32_t target_w,
                 uint32_t target_h,
                 int32_t canvas_x,
                 int32_t canvas_y,
                 uint32_t canvas_w,
                 uint32_t canvas_h)
{
	// The host's shader view of the atlas is not used: the processor makes
	// its own views in its own heaps.
	(void)atlas_srv_gpu_descriptor;
	kelvra_dp_guarded_void("kelvra_dp_d3d12_process_atlas", [&] {
		const D3D12_CPU_DESCRIPTOR_HANDLE rtv = {(SIZE_T)target_rtv};
		process_atlas_impl(dp_of(t), list, atlas, rtv, reinterpret_cast<ID3D12Resource *>((uintptr_t)back_buffer),
		                   view_w, view_h, cols, rows, format, target_w, target_h, canvas_x, canvas_y, canvas_w,
		                   canvas_h);
	});
}

void
dp_set_output_format(kvb_display_processor_d3d12 *t, uint64_t format, uint64_t, uint64_t)
{
	kelvra_dp_guarded_void("kelvra_dp_d3d12_set_output_format", [&] {
		kelvra_dp_d3d12 *dp = dp_of(t);
		kelvrapq_d3d12_set_output_format(dp->weaver, (uint32_t)format);
		ensure_blit_pso(dp, (uint32_t)format);
	});
}

bool
dp_get_predicted_eye_positions(kvb_display_processor_d3d12 *t, kvb_eye_positions *out)
{
	return kelvra_dp_guarded("kelvra_dp_d3d12_get_predicted_eye_positions", false, [&] {
		kelvra_dp_d3d12 *dp = dp_of(t);
		float l[3], r[3];
		if (out == nullptr || !kelvrapq_d3d12_get_predicted_eye_positions(dp->weaver, l, r)) {
			return false;
		}
		kelvra_dp_fill_eyes(l, r, dp->view_count, out);
		return true;
	});
}

bool
dp_request_display_mode(kvb_display_processor_d3d12 *t, bool enable_3d)
{
	return kelvra_dp_guarded("kelvra_dp_d3d12_request_display_mode", false,
	                         [&] { return kelvrapq_d3d12_request_display_mode(dp_of(t)->weaver, enable_3d); });
}

bool
dp_get_display_mode(kvb_display_processor_d3d12 *t, bool *out_is_3d)
{
	return kelvra_dp_answer_display_mode("kelvra_dp_d3d12_get_display_mode", out_is_3d, [&](uint8_t *is_3d) {
		return kelvrapq_d3d12_get_lens_state(dp_of(t)->weaver, is_3d, 0, 0);
	});
}

bool
dp_get_display_dimensions(kvb_display_processor_d3d12 *t, float *out_w, float *out_h)
{
	return kelvra_dp_answer_dimensions("kelvra_dp_d3d12_get_display_dimensions", out_w, out_h, [&](float *w, float *h) {
		return kelvrapq_d3d12_get_display_dimensions(dp_of(t)->weaver, w, h);
	});
}

bool
dp_get_display_pixel_info(kvb_display_processor_d3d12 *t, uint32_t *out_w, uint32_t *out_h, int32_t *out_x,
                          int32_t *out_y)
{
	return kelvra_dp_answer_pixels("kelvra_dp_d3d12_get_display_pixel_info", out_w, out_h, out_x, out_y,
	                               [&](uint32_t *w, uint32_t *h, int32_t *x, int32_t *y) {
		                               float wm, hm;
		                               return kelvrapq_d3d12_get_display_pixels(dp_of(t)->weaver, w, h, x, y, &wm,
		                                                                        &hm);
	                               });
}

void
dp_destroy(kvb_display_processor_d3d12 *t)
{
	kelvra_dp_guarded_void("kelvra_dp_d3d12_destroy", [&] { destroy_impl(dp_of(t)); });
}

bool
dp_get_zone_caps(kvb_display_processor_d3d12 *t, kvb_dp_zone_caps *caps)
{
	return kelvra_dp_guarded("kelvra_dp_d3d12_get_zone_caps", false, [&] { return zone_caps_impl(dp_of(t), caps); });
}

bool
dp_publish_local_zone_mask(kvb_display_processor_d3d12 *t,
                           uint64_t mask,
                           uint32_t mask_w,
                           uint32_t mask_h,
                           int32_t,
                           int32_t,
                           uint32_t,
                           uint32_t,
                           uint64_t generation)
{
	return kelvra_dp_guarded("kelvra_dp_d3d12_publish_local_zone_mask", false, [&] {
		return publish_zone_impl(dp_of(t), reinterpret_cast<ID3D12Resource *>((uintptr_t)mask), mask_w, mask_h,
		                         generation);
	});
}

bool
dp_clear_local_zone_mask(kvb_display_processor_d3d12 *t)
{
	return kelvra_dp_guarded("kelvra_dp_d3d12_clear_local_zone_mask", true,
	                         [&] { return clear_zone_impl(dp_of(t)); });
}

void
dp_set_frame_timing(kvb_display_processor_d3d12 *t, uint64_t measured_ns, uint64_t period_ns)
{
	kelvra_dp_guarded_void("kelvra_dp_d3d12_set_frame_timing",
	                       [&] { kelvrapq_d3d12_set_frame_timing(dp_of(t)->weaver, measured_ns, period_ns); });
}

bool
dp_poll_backend_state(kvb_display_processor_d3d12 *t, int32_t *out)
{
	return kelvra_dp_guarded("kelvra_dp_d3d12_get_backend_state", false, [&] {
		if (t == nullptr || out == nullptr) {
			return false;
		}
		*out = kelvrapq_d3d12_poll_backend_state(dp_of(t)->weaver);
		return true;
	});
}

void
dp_set_forward_horizon(kvb_display_processor_d3d12 *t, uint64_t horizon_ns)
{
	kelvra_dp_guarded_void("kelvra_dp_d3d12_set_forward_horizon",
	                       [&] { kelvrapq_d3d12_set_forward_horizon(dp_of(t)->weaver, horizon_ns); });
}

void
init_table(kvb_display_processor_d3d12 *t)
{
	t->struct_size = sizeof(*t);
	t->process_atlas = dp_process_atlas;
	t->set_output_format = dp_set_output_format;
	t->get_predicted_eye_positions = dp_get_predicted_eye_positions;
	t->request_display_mode = dp_request_display_mode;
	t->get_display_mode = dp_get_display_mode;
	t->get_display_dimensions = dp_get_display_dimensions;
	t->get_display_pixel_info = dp_get_display_pixel_info;
	t->destroy = dp_destroy;
	t->get_zone_caps = dp_get_zone_caps;
	t->publish_local_zone_mask = dp_publish_local_zone_mask;
	t->clear_local_zone_mask = dp_clear_local_zone_mask;
	t->set_frame_timing = dp_set_frame_timing;
	t->poll_backend_state = dp_poll_backend_state;
	t->set_forward_horizon = dp_set_forward_horizon;
}

int32_t
factory_impl(ID3D12Device *device, ID3D12CommandQueue *queue, HWND hwnd, kvb_display_processor_d3d12 **out)
{
	kelvrapq_d3d12 *weaver = nullptr;
	const int32_t r = kelvrapq_d3d12_create(5.0, device, queue, hwnd, 0, 0, &weaver);
	if (r != 0 || weaver == nullptr) {
		U_LOG_W("Failed to create PQ D3D12 weaver");
		kelvrapq_d3d12_destroy(&weaver);
		return r != 0 ? r : -22;
	}
	auto *dp = new (std::nothrow) kelvra_dp_d3d12();
	if (dp == nullptr) {
		kelvrapq_d3d12_destroy(&weaver);
		return -7;
	}
	init_table(&dp->table);
	dp->weaver = weaver;
	dp->device = device;
	dp->queue = queue;
	dp->hwnd = hwnd;
	dp->view_count = 2;

	dp->zone_async = kelvra_switch_default_on(getenv("HVN_KELVRA_ASYNC_ZONE_PUBLISH"));
	kelvrapq_d3d12_set_async_lens(weaver, dp->zone_async);
	U_LOG_W("Kelvra D3D12 zone publish: %s (#215; HVN_KELVRA_ASYNC_ZONE_PUBLISH=0 reverts to the blocking readback + "
	        "synchronous lens hint)",
	        dp->zone_async ? "non-blocking readback + async lens hint" : "BLOCKING (kill-switch)");

	if (!init_blit(dp)) {
		U_LOG_W("Kelvra D3D12 DP: blit init failed — 2D mode will be unavailable");
	}
	*out = &dp->table;
	U_LOG_W("Created Kelvra PQ D3D12 display processor (factory, owns weaver)");
	return 0;
}

} // namespace

static_assert(offsetof(kvb_display_processor_d3d12, struct_size) == 0, "table starts the object");

extern "C" int32_t
kelvra_dp_factory_d3d12(ID3D12Device *device, ID3D12CommandQueue *queue, void *hwnd,
                        kvb_display_processor_d3d12 **out_dp)
{
	if (out_dp == nullptr) {
		return -22;
	}
	*out_dp = nullptr;
	try {
		return factory_impl(device, queue, static_cast<HWND>(hwnd), out_dp);
	} catch (...) {
		U_LOG_E("kelvra_dp_factory_d3d12: unexpected exception");
		return -22;
	}
}

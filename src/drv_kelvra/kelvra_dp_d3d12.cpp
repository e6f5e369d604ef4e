// The D3D12 display processor of the tracked display: the object a D3D12
// host weaves through. It records into the host's open command list: the
// weave of the view atlas into the host's back buffer through its D3D12 PQ
// weaver, or a flat blit of a single view over the canvas. Its table is the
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

void
destroy_impl(kelvra_dp_d3d12 *dp)
{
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

// The host's query takes only the answer: the two further values of the
// lens-state query are passed as 0.
bool
dp_get_display_mode(kvb_display_processor_d3d12 *t, bool *out_is_3d)
{
	return kelvra_dp_guarded("kelvra_dp_d3d12_get_display_mode", false, [&] {
		uint8_t is_3d = 0;
		if (out_is_3d == nullptr || !kelvrapq_d3d12_get_lens_state(dp_of(t)->weaver, &is_3d, 0, 0)) {
			return false;
		}
		*out_is_3d = is_3d != 0;
		return true;
	});
}

bool
dp_get_display_dimensions(kvb_display_processor_d3d12 *t, float *out_w, float *out_h)
{
	return kelvra_dp_guarded("kelvra_dp_d3d12_get_display_dimensions", false, [&] {
		float w = 0, h = 0;
		if (out_w == nullptr || out_h == nullptr ||
		    !kelvrapq_d3d12_get_display_dimensions(dp_of(t)->weaver, &w, &h) || w <= 0.0f || h <= 0.0f) {
			return false;
		}
		*out_w = w;
		*out_h = h;
		return true;
	});
}

bool
dp_get_display_pixel_info(kvb_display_processor_d3d12 *t, uint32_t *out_w, uint32_t *out_h, int32_t *out_x,
                          int32_t *out_y)
{
	return kelvra_dp_guarded("kelvra_dp_d3d12_get_display_pixel_info", false, [&] {
		float wm, hm;
		uint32_t w = 0, h = 0;
		int32_t x = 0, y = 0;
		if (out_w == nullptr || out_h == nullptr || out_x == nullptr || out_y == nullptr ||
		    !kelvrapq_d3d12_get_display_pixels(dp_of(t)->weaver, &w, &h, &x, &y, &wm, &hm)) {
			return false;
		}
		*out_w = w;
		*out_h = h;
		*out_x = x;
		*out_y = y;
		return true;
	});
}

void
dp_destroy(kvb_display_processor_d3d12 *t)
{
	kelvra_dp_guarded_void("kelvra_dp_d3d12_destroy", [&] { destroy_impl(dp_of(t)); });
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

// The D3D12 renderer's objects: heaps, atlas, compose target, root
// signatures and pipelines, resize and layout rules, and the device-removed
// diagnostics (see comp_d3d12_renderer.h).
#include "comp_d3d12_renderer_internal.h"

#include "comp_d3d11_shaders.h"
#include "comp_d3d12_shaders.h"
#include "comp_native_stubs.h"
#include "d3d_dxgi_typeless.h"

#include "util/u_debug.h"
#include "d3d_com.hpp"
#include "util/u_logging.h"

#include <d3dcompiler.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdlib>

// Read once from the environment. When set, the renderer takes the legacy colour path:
// create_renderer copies it into color_legacy, and log_color_state_once reports which path is in
// effect.
DEBUG_GET_ONCE_BOOL_OPTION(d3d12_color_legacy, "HVN_COLOR_LEGACY_UNORM_ENCODED", false)

namespace {

// Storage, SRV and clear-value format of every atlas the renderer allocates itself.
// create_atlas_texture and write_atlas_views both use it, so an owned atlas is always
// R8G8B8A8_UNORM.
constexpr DXGI_FORMAT kAtlasFormat = DXGI_FORMAT_R8G8B8A8_UNORM;
// Indexed by the first PSO array index f. Index 0 builds pipelines for a plain UNORM target, and
// index 1 for an _SRGB view, which is the format of the compose target's RTV.
constexpr DXGI_FORMAT kRtFormats[COMP_D3D12_RT_COUNT] = {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB};

// The reallocation counter counts from 0, process-wide.
std::atomic<uint32_t> g_realloc_count{0};
// Latches so the colour-mode message is written once per process, however many renderers are
// created or threads race here.
std::atomic<bool> g_color_logged{false};
// Same one-shot latch for the warning about an atlas without an _SRGB sibling, which
// ensure_compose_target can otherwise hit every frame.
std::atomic<bool> g_no_srgb_sibling_logged{false};

// Reinterprets the HRESULT as unsigned so it prints with %08x. Failure codes are negative as
// signed values.
unsigned
hr_bits(HRESULT hr)
{
	return static_cast<unsigned>(hr);
}

using hvn::d3d::com_release;

void
log_color_state_once()
{
	// exchange returns the previous value, so only the first caller sees false and logs; every
	// later call returns here.
	if (g_color_logged.exchange(true)) {
		return;
	}
	if (debug_get_bool_option_d3d12_color_legacy()) {
		U_LOG_W("Color (#1589) [d3d12]: HVN_COLOR_LEGACY_UNORM_ENCODED=1 \xe2\x80\x94 LEGACY: UNORM swapchains treated "
		        "as already encoded, no private compose target, layers blend in encoded space. Transitional; "
		        "migrate the app to an _SRGB swapchain.");
	} else {
		U_LOG_W("Color (#1589) [d3d12]: format-honest \xe2\x80\x94 _SRGB sources decode on sample, UNORM sources are "
		        "linear, layers compose in an _SRGB-view private target and the atlas stays ENCODED. Set "
		        "HVN_COLOR_LEGACY_UNORM_ENCODED=1 to restore the old behaviour.");
	}
}

// Handle of slot index: heap start plus index times the heap type's increment. For example, index
// 1 with an increment of 32 gives start + 32. The index is widened to SIZE_T before the multiply.
D3D12_CPU_DESCRIPTOR_HANDLE
cpu_handle(ID3D12DescriptorHeap *heap, uint32_t index, uint32_t increment)
{
	D3D12_CPU_DESCRIPTOR_HANDLE h = heap->GetCPUDescriptorHandleForHeapStart();
	h.ptr += (SIZE_T)index * increment;
	return h;
}

/*
 *
 * Root signatures and pipelines.
 *
 */

struct root_signature_layout
{
	// Pasted directly in front of the message text, so a non-empty name carries its own trailing
	// space.
	const char *name; // prefix of the failure messages ("" for the blit)
	// Num32BitValues of root parameter 1, the constants at b0.
	uint32_t constants;
	D3D12_SHADER_VISIBILITY constant_visibility;
	// NumDescriptors of the table's range t0..t(sources-1). The composite layout is the only one
	// that sets it (to 3).
	uint32_t sources = 1; // shader views in the table, from t0
};

// Builds a two-parameter layout with a fixed order, which callers rely on when binding. Parameter
// 0 is a descriptor table of SRVs at t0, visible to the pixel shader. Parameter 1 is root
// constants at b0 with the layout's visibility. One static sampler at s0 filters linearly and
// clamps. The description is serialized as version 1.0, then created. Both blobs are released on
// every path.
HRESULT
make_root_signature(ID3D12Device *device, const root_signature_layout &layout, ID3D12RootSignature **out)
{
	D3D12_DESCRIPTOR_RANGE range = {};
	range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
	range.NumDescriptors = layout.sources;
	range.BaseShaderRegister = 0;
	range.RegisterSpace = 0;
	range.OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
	D3D12_ROOT_PARAMETER params[2] = {};
	params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
	params[0].DescriptorTable.NumDescriptorRanges = 1;
	params[0].DescriptorTable.pDescriptorRanges = &range;
	params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
	params[1].Constants.ShaderRegister = 0;
	params[1].Constants.RegisterSpace = 0;
	params[1].Constants.Num32BitValues = layout.constants;
	params[1].ShaderVisibility = layout.constant_visibility;
	D3D12_STATIC_SAMPLER_DESC sampler = {};
	sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
	sampler.AddressU = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.AddressV = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
	sampler.BorderColor = D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK;
	sampler.MinLOD = 0.0f;
	sampler.MaxLOD = FLT_MAX;
	sampler.ShaderRegister = 0;
	sampler.RegisterSpace = 0;
	sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	D3D12_ROOT_SIGNATURE_DESC desc = {};
	desc.NumParameters = 2;
	desc.pParameters = params;
	desc.NumStaticSamplers = 1;
	desc.pStaticSamplers = &sampler;
	desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;

	ID3DBlob *blob = nullptr;
	ID3DBlob *errors = nullptr;
	HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors);
	// The error blob's text has an explicit size, hence %.*s with GetBufferSize rather than a
	// plain %s.
	if (FAILED(hr)) {
		if (errors != nullptr) {
			U_LOG_E("%sRoot signature serialize error: %.*s", layout.name, (int)errors->GetBufferSize(),
			        static_cast<const char *>(errors->GetBufferPointer()));
			errors->Release();
		}
		com_release(blob);
		return hr;
	}
	com_release(errors);
	hr = device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), __uuidof(ID3D12RootSignature),
	                                 reinterpret_cast<void **>(out));
	blob->Release();
	if (FAILED(hr)) {
		U_LOG_E("Failed to create %sroot signature: 0x%08x", layout.name, hr_bits(hr));
	}
	return hr;
}

// Opaque turns blending off and writes all four channels. Premultiplied uses ONE for the source
// colour; any other mode uses SRC_ALPHA (straight alpha). Colour and alpha both use INV_SRC_ALPHA
// for the destination. Example, straight alpha 0.5 over destination d: out = 0.5*src + 0.5*d.
D3D12_RENDER_TARGET_BLEND_DESC
blend_desc(uint32_t blend)
{
	D3D12_RENDER_TARGET_BLEND_DESC b = {};
	b.RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
	b.LogicOp = D3D12_LOGIC_OP_NOOP;
	if (blend == COMP_D3D12_BLEND_OPAQUE) {
		return b;
	}
	b.BlendEnable = TRUE;
	b.SrcBlend = blend == COMP_D3D12_BLEND_PREMULTIPLIED ? D3D12_BLEND_ONE : D3D12_BLEND_SRC_ALPHA;
	b.DestBlend = D3D12_BLEND_INV_SRC_ALPHA;
	b.BlendOp = D3D12_BLEND_OP_ADD;
	b.SrcBlendAlpha = D3D12_BLEND_ONE;
	b.DestBlendAlpha = D3D12_BLEND_INV_SRC_ALPHA;
	b.BlendOpAlpha = D3D12_BLEND_OP_ADD;
	return b;
}

// One PSO per target format and blend mode. It has no depth or stencil, no culling (so either
// winding draws), single sampling and one render target. No input layout is set, so the vertex
// shader receives no vertex-buffer elements.
HRESULT
make_pso(ID3D12Device *device,
         ID3D12RootSignature *rs,
         ID3DBlob *vs,
         ID3DBlob *ps,
         DXGI_FORMAT format,
         uint32_t blend,
         ID3D12PipelineState **out)
{
	D3D12_GRAPHICS_PIPELINE_STATE_DESC d = {};
	d.pRootSignature = rs;
	d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
	d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
	d.BlendState.RenderTarget[0] = blend_desc(blend);
	// All sample bits on.
	d.SampleMask = 0xffffffffu;
	d.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
	d.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
	d.RasterizerState.DepthClipEnable = TRUE;
	d.DepthStencilState.DepthEnable = FALSE;
	d.DepthStencilState.StencilEnable = FALSE;
	d.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
	d.NumRenderTargets = 1;
	d.RTVFormats[0] = format;
	d.SampleDesc.Count = 1;
	return device->CreateGraphicsPipelineState(&d, __uuidof(ID3D12PipelineState), reinterpret_cast<void **>(out));
}

// A compiled shader, released when it goes.
struct blob
{
	ID3DBlob *b = nullptr;
	// Releases on scope exit, so every early return in create_pipelines frees the compiled
	// shaders. The blobs are only needed while the PSOs are being created.
	~blob() { com_release(b); }
};

// Builds the blit, Local-2D composite, quad, quad-layer and equirect2 pipelines in that order. The
// first failure returns at once, leaving what was already made in r; create_renderer then frees it
// with release_everything.
kvb_result
create_pipelines(comp_d3d12_renderer *r)
{
	ID3D12Device *device = r->owner.device;

	// Blit.
	if (FAILED(make_root_signature(device, {"", 12, D3D12_SHADER_VISIBILITY_ALL}, &r->blit_rs))) {
		return KVB_ERROR_D3D;
	}
	{
		blob vs, ps;
		if (comp_d3d12_compile_shader(comp_d3d12_hlsl_blit_vs, "main", "vs_5_0", &vs.b, nullptr) != KVB_SUCCESS ||
		    comp_d3d12_compile_shader(comp_d3d12_hlsl_blit_ps, "main", "ps_5_0", &ps.b, nullptr) != KVB_SUCCESS) {
			return KVB_ERROR_D3D;
		}
		for (uint32_t f = 0; f < COMP_D3D12_RT_COUNT; f++) {
			for (uint32_t b = 0; b < COMP_D3D12_BLEND_COUNT; b++) {
				HRESULT hr = make_pso(device, r->blit_rs, vs.b, ps.b, kRtFormats[f], b, &r->blit_pso[f][b]);
				if (FAILED(hr)) {
					U_LOG_E("Failed to create blit PSO: 0x%08x", hr_bits(hr));
					return KVB_ERROR_D3D;
				}
			}
		}
	}

	// The Local-2D composite over a woven target of format 28 or 87.
	if (FAILED(make_root_signature(device, {"Local2D composite ", 4, D3D12_SHADER_VISIBILITY_PIXEL, 3},
	                               &r->composite_rs))) {
		return KVB_ERROR_D3D;
	}
	{
		blob vs, ps;
		if (comp_d3d12_compile_shader(comp_d3d12_hlsl_local2d_composite, "VSMain", "vs_5_0", &vs.b, nullptr) !=
		        KVB_SUCCESS ||
		    comp_d3d12_compile_shader(comp_d3d12_hlsl_local2d_composite, "PSMain", "ps_5_0", &ps.b, nullptr) !=
		        KVB_SUCCESS) {
			return KVB_ERROR_D3D;
		}
		// composite_pso index 0 serves an R8G8B8A8_UNORM target and index 1 a B8G8R8A8_UNORM
		// target.
		const DXGI_FORMAT formats[2] = {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM};
		for (uint32_t f = 0; f < 2; f++) {
			HRESULT hr = make_pso(device, r->composite_rs, vs.b, ps.b, formats[f], COMP_D3D12_BLEND_OPAQUE,
			                      &r->composite_pso[f]);
			if (FAILED(hr)) {
				U_LOG_E("Failed to create Local2D composite PSO: 0x%08x", hr_bits(hr));
				return KVB_ERROR_D3D;
			}
		}
	}

	// Window-space quads and quad layers share the quad root signature.
	if (FAILED(make_root_signature(device, {"Quad ", 32, D3D12_SHADER_VISIBILITY_ALL}, &r->quad_rs))) {
		return KVB_ERROR_D3D;
	}
	{
		blob vs, ps;
		if (comp_d3d12_compile_shader(comp_d3d12_hlsl_quad_vs, "main", "vs_5_0", &vs.b, nullptr) != KVB_SUCCESS ||
		    comp_d3d12_compile_shader(comp_d3d11_hlsl_projection_ps, "PSMain", "ps_5_0", &ps.b, nullptr) !=
		        KVB_SUCCESS) {
			return KVB_ERROR_D3D;
		}
		for (uint32_t f = 0; f < COMP_D3D12_RT_COUNT; f++) {
			// The loop starts at COMP_D3D12_BLEND_PREMULTIPLIED, so quad_pso entries with a lower
			// blend index are never built and keep the zero that calloc gave them.
			for (uint32_t b = COMP_D3D12_BLEND_PREMULTIPLIED; b < COMP_D3D12_BLEND_COUNT; b++) {
				HRESULT hr = make_pso(device, r->quad_rs, vs.b, ps.b, kRtFormats[f], b, &r->quad_pso[f][b]);
				if (FAILED(hr)) {
					U_LOG_E("Failed to create quad PSO: 0x%08x", hr_bits(hr));
					return KVB_ERROR_D3D;
				}
			}
		}
	}
	{
		// The quad-layer PSOs pair the quad vertex shader with two pixel shaders. Index a == 0
		// uses the plain projection shader and a == 1 its array variant. The compiles are chained,
		// so the first failure skips the rest.
		blob vs, ps, ps_array;
		kvb_result ret = comp_d3d12_compile_shader(comp_d3d11_hlsl_quad_vs, "VSMain", "vs_5_0", &vs.b, nullptr);
		if (ret == KVB_SUCCESS) {
			ret = comp_d3d12_compile_shader(comp_d3d11_hlsl_projection_ps, "PSMain", "ps_5_0", &ps.b, nullptr);
		}
		if (ret == KVB_SUCCESS) {
			ret = comp_d3d12_compile_shader(comp_d3d11_hlsl_projection_array_ps, "PSMain", "ps_5_0", &ps_array.b,
			                                nullptr);
		}
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to compile quad layer shaders: 0x%08x", hr_bits(E_FAIL));
			return KVB_ERROR_D3D;
		}
		for (uint32_t f = 0; f < COMP_D3D12_RT_COUNT; f++) {
			for (uint32_t a = 0; a < 2; a++) {
				for (uint32_t b = 0; b < COMP_D3D12_BLEND_COUNT; b++) {
					HRESULT hr = make_pso(device, r->quad_rs, vs.b, a == 0 ? ps.b : ps_array.b, kRtFormats[f], b,
					                      &r->quad_layer_pso[f][a][b]);
					if (FAILED(hr)) {
						U_LOG_E("Failed to create quad layer PSO: 0x%08x", hr_bits(hr));
						return KVB_ERROR_D3D;
					}
				}
			}
		}
	}

	// Equirect2.
	if (FAILED(make_root_signature(device, {"Equirect2 ", 40, D3D12_SHADER_VISIBILITY_ALL}, &r->equirect2_rs))) {
		return KVB_ERROR_D3D;
	}
	{
		// Null-terminated macro list, as D3DCompile requires. The same equirect2 pixel source is
		// compiled twice, and the second compile with HVN_LAYERED=1 gives the a == 1 variant. This
		// layout has 40 constants.
		const D3D_SHADER_MACRO layered[] = {{"HVN_LAYERED", "1"}, {nullptr, nullptr}};
		blob vs, ps, ps_array;
		kvb_result ret = comp_d3d12_compile_shader(comp_d3d11_hlsl_equirect2_vs, "VSMain", "vs_5_0", &vs.b, nullptr);
		if (ret == KVB_SUCCESS) {
			ret = comp_d3d12_compile_shader(comp_d3d11_hlsl_equirect2_ps, "PSMain", "ps_5_0", &ps.b, nullptr);
		}
		if (ret == KVB_SUCCESS) {
			ret = comp_d3d12_compile_shader(comp_d3d11_hlsl_equirect2_ps, "PSMain", "ps_5_0", &ps_array.b, layered);
		}
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to compile equirect2 shaders: 0x%08x", hr_bits(E_FAIL));
			return KVB_ERROR_D3D;
		}
		for (uint32_t f = 0; f < COMP_D3D12_RT_COUNT; f++) {
			for (uint32_t a = 0; a < 2; a++) {
				for (uint32_t b = 0; b < COMP_D3D12_BLEND_COUNT; b++) {
					HRESULT hr = make_pso(device, r->equirect2_rs, vs.b, a == 0 ? ps.b : ps_array.b, kRtFormats[f],
					                      b, &r->equirect2_pso[f][a][b]);
					if (FAILED(hr)) {
						U_LOG_E("Failed to create equirect2 PSO: 0x%08x", hr_bits(hr));
						return KVB_ERROR_D3D;
					}
				}
			}
		}
	}
	return KVB_SUCCESS;
}

/*
 *
 * Atlas and compose target.
 *
 */

void
write_atlas_views(comp_d3d12_renderer *r)
{
	// Writes the atlas's RTV into RTV slot 0 (slot 1 belongs to the compose target) and its SRV
	// into SRV slot 0, which per-frame allocation skips. It must run again whenever r->atlas
	// changes, because the descriptors refer to the resource itself. A null RTV description takes
	// the resource's own format.
	ID3D12Device *device = r->owner.device;
	device->CreateRenderTargetView(r->atlas, nullptr, cpu_handle(r->rtv_heap, 0, r->rtv_increment));
	D3D12_SHADER_RESOURCE_VIEW_DESC sd = {};
	sd.Format = kAtlasFormat;
	sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
	sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
	sd.Texture2D.MipLevels = 1;
	device->CreateShaderResourceView(r->atlas, &sd, cpu_handle(r->srv_heap, 0, r->srv_increment));
}

// The size is the larger of the previous allocation and the grid, so the atlas never shrinks.
// Example: a prior 4096x2048 allocation and 1920x1080 views in a 2x1 grid give max(4096, 3840) =
// 4096 by max(2048, 1080) = 2048. The atlas starts in PIXEL_SHADER_RESOURCE, its resting state
// between frames.
kvb_result
create_atlas_texture(comp_d3d12_renderer *r, uint32_t view_width, uint32_t view_height)
{
	ID3D12Device *device = r->owner.device;
	const uint32_t width = std::max(r->alloc_width, view_width * r->tile_columns);
	const uint32_t height = std::max(r->alloc_height, r->tile_rows * view_height);
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = width;
	rd.Height = height;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = kAtlasFormat;
	rd.SampleDesc.Count = 1;
	rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
	D3D12_CLEAR_VALUE clear = {};
	// The optimized clear value is transparent black in the atlas's own format.
	clear.Format = kAtlasFormat;
	HRESULT hr = device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd,
	                                             D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, &clear,
	                                             __uuidof(ID3D12Resource), reinterpret_cast<void **>(&r->atlas));
	if (FAILED(hr)) {
		r->atlas = nullptr;
		U_LOG_E("Failed to create atlas texture: 0x%08x", hr_bits(hr));
		// After a device removal, logs the removal reason and the DRED breadcrumbs so the failing
		// GPU work can be traced.
		if (hr == DXGI_ERROR_DEVICE_REMOVED) {
			U_LOG_E("  GetDeviceRemovedReason: 0x%08x", hr_bits(device->GetDeviceRemovedReason()));
			comp_d3d12_log_dred_state(device, "create_atlas_texture");
		}
		return KVB_ERROR_D3D;
	}
	r->atlas->SetName(L"HVN.atlas_texture");
	write_atlas_views(r);
	// The allocated size is recorded only on success, so a failure keeps the previous values for
	// the next max().
	r->alloc_width = width;
	r->alloc_height = height;
	return KVB_SUCCESS;
}

void
release_atlas(comp_d3d12_renderer *r)
{
	// A borrowed atlas carries no reference, so it is only forgotten. Clearing the flag makes the
	// next atlas count as owned.
	if (r->external_atlas) {
		r->atlas = nullptr; // borrowed
		r->external_atlas = false;
	} else {
		com_release(r->atlas);
	}
}

// Releases every pipeline, layout, heap and resource, then the device reference taken at creation.
// It also runs on a partly built renderer, where members never created are still zero from calloc.
void
release_everything(comp_d3d12_renderer *r)
{
	for (uint32_t f = 0; f < COMP_D3D12_RT_COUNT; f++) {
		for (uint32_t b = 0; b < COMP_D3D12_BLEND_COUNT; b++) {
			com_release(r->blit_pso[f][b]);
			com_release(r->quad_pso[f][b]);
			for (uint32_t a = 0; a < 2; a++) {
				com_release(r->quad_layer_pso[f][a][b]);
				com_release(r->equirect2_pso[f][a][b]);
			}
		}
	}
	com_release(r->blit_rs);
	com_release(r->composite_pso[0]);
	com_release(r->composite_pso[1]);
	com_release(r->composite_rs);
	com_release(r->local2d_heap);
	com_release(r->quad_rs);
	com_release(r->equirect2_rs);
	com_release(r->compose);
	release_atlas(r);
	com_release(r->srv_heap);
	com_release(r->rtv_heap);
	com_release(r->owner.device);
}

kvb_result
create_renderer(const comp_d3d12_renderer_owner *owner,
                uint32_t view_width,
                uint32_t view_height,
                comp_d3d12_renderer **out_renderer)
{
	// calloc zeroes every member, so release_everything can run at any failure point below and
	// only finds real objects or null.
	auto *r = static_cast<comp_d3d12_renderer *>(std::calloc(1, sizeof(comp_d3d12_renderer)));
	if (r == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	r->owner = *owner;
	// The one reference to the owner's device, dropped last in release_everything.
	r->owner.device->AddRef();
	r->view_width = view_width;
	r->view_height = view_height;
	r->color_legacy = debug_get_bool_option_d3d12_color_legacy();
	log_color_state_once();

	comp_native_tile_grid(owner->head, &r->tile_columns, &r->tile_rows);
	// tex_h is the grid's height in texels: view height times rows.
	r->tex_h = view_height * r->tile_rows;

	ID3D12Device *device = r->owner.device;
	r->rtv_increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
	r->srv_increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);

	D3D12_DESCRIPTOR_HEAP_DESC hd = {};
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
	// Two RTV slots: 0 for the atlas and 1 for the compose target.
	hd.NumDescriptors = 2;
	HRESULT hr = device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(&r->rtv_heap));
	if (FAILED(hr)) {
		r->rtv_heap = nullptr;
		U_LOG_E("Failed to create renderer RTV heap: 0x%08x", hr_bits(hr));
		release_everything(r);
		std::free(r);
		return KVB_ERROR_D3D;
	}
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
	hd.NumDescriptors = COMP_D3D12_SRV_SLOTS;
	// Shader-visible so its descriptors can be bound as tables. The flag and type carry over to
	// the Local-2D heap created next with the same hd.
	hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
	hr = device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(&r->srv_heap));
	if (FAILED(hr)) {
		r->srv_heap = nullptr;
		U_LOG_E("Failed to create renderer SRV heap: 0x%08x", hr_bits(hr));
		release_everything(r);
		std::free(r);
		return KVB_ERROR_D3D;
	}
	r->srv_capacity = COMP_D3D12_SRV_SLOTS;
	// Slot 0 holds the atlas SRV, so per-frame descriptors start at 1.
	r->next_srv = 1;
	hd.NumDescriptors = COMP_D3D12_LOCAL2D_SLOTS;
	hr = device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(&r->local2d_heap));
	if (FAILED(hr)) {
		r->local2d_heap = nullptr;
		U_LOG_E("Failed to create renderer SRV heap: 0x%08x", hr_bits(hr));
		release_everything(r);
		std::free(r);
		return KVB_ERROR_D3D;
	}

	// The atlas is made before the pipelines. Either failure frees everything and leaves
	// *out_renderer null.
	kvb_result ret = create_atlas_texture(r, view_width, view_height);
	if (ret == KVB_SUCCESS) {
		ret = create_pipelines(r);
	}
	if (ret != KVB_SUCCESS) {
		release_everything(r);
		std::free(r);
		return ret;
	}
	U_LOG_I("Created D3D12 renderer: %ux%u per view, atlas %ux%u (%u cols x %u rows), texture_h=%u", r->view_width,
	        r->view_height, r->tile_columns * r->view_width, r->tex_h, r->tile_columns, r->tile_rows, r->tex_h);
	*out_renderer = r;
	return KVB_SUCCESS;
}

} // namespace

/*
 *
 * Interface.
 *
 */

extern "C" kvb_result
comp_d3d12_renderer_create(const comp_d3d12_renderer_owner *owner,
                           uint32_t view_width,
                           uint32_t view_height,
                           comp_d3d12_renderer **out_renderer)
{
	// With no place for the result, it returns without logging. Otherwise the pointer is cleared
	// first, so the caller sees null on every failure path.
	if (out_renderer == nullptr) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	*out_renderer = nullptr;
	if (owner == nullptr || owner->device == nullptr) {
		U_LOG_E("comp_d3d12_renderer_create: no device");
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	// Catches any exception so none crosses the C interface; each one becomes KVB_ERROR_D3D.
	try {
		return create_renderer(owner, view_width, view_height, out_renderer);
	} catch (...) {
		U_LOG_E("comp_d3d12_renderer_create: unexpected exception");
		return KVB_ERROR_D3D;
	}
}

extern "C" void
comp_d3d12_renderer_destroy(comp_d3d12_renderer **holder)
{
	// A null holder or an already destroyed renderer does nothing. Clearing the pointer makes a
	// second destroy a no-op.
	if (holder == nullptr || *holder == nullptr) {
		return;
	}
	release_everything(*holder);
	std::free(*holder);
	*holder = nullptr;
}

extern "C" kvb_result
comp_d3d12_renderer_resize(comp_d3d12_renderer *r, uint32_t view_width, uint32_t view_height)
{
	if (r == nullptr) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	// The D3D12 atlas area is exactly the grid: no target height enters it.
	comp_native_atlas_plan plan;
	// comp_native_atlas_fit decides the new view size, tex_h and whether the current allocation
	// still covers the grid. The first argument tells it whether an atlas exists at all.
	comp_native_atlas_fit(r->atlas != nullptr, r->alloc_width, r->alloc_height, view_width, view_height,
	                      r->tile_columns, r->tile_rows, 0, &plan);
	const uint32_t old_w = r->view_width, old_h = r->view_height, old_tex_h = r->tex_h;
	// The view size and tex_h are updated even when nothing is reallocated, so layouts use the new
	// size at once.
	r->view_width = plan.view_width;
	r->view_height = plan.view_height;
	r->tex_h = plan.tex_h;
	// A borrowed atlas is never replaced here; its owner must supply a larger one.
	if (!plan.reallocate || r->external_atlas) {
		return KVB_SUCCESS;
	}
	// fetch_add returns the value before the increment, so the first reallocation logs #0.
	U_LOG_W("#602 D3D12 atlas (re)alloc #%u: view %ux%u -> %ux%u, tex_h %u -> %u", g_realloc_count.fetch_add(1),
	        old_w, old_h, plan.view_width, plan.view_height, old_tex_h, plan.tex_h);
	release_atlas(r);
	// The compose target is dropped with the old atlas. ensure_compose_target rebuilds it at the
	// new atlas's size on its next call.
	com_release(r->compose);
	// On failure r->atlas is null and the old size stays recorded, so the renderer has no atlas
	// until a later call succeeds.
	return create_atlas_texture(r, plan.view_width, plan.view_height);
}

extern "C" void
comp_d3d12_renderer_set_tile_layout(comp_d3d12_renderer *r, uint32_t columns, uint32_t rows)
{
	if (r == nullptr) {
		return;
	}
	// Runs before the grid fields are overwritten, because the rescale needs the old grid as well
	// as the new one.
	comp_native_view_size_for_grid(r->tile_columns, r->tile_rows, columns, rows, r->legacy, &r->view_width,
	                               &r->view_height);
	r->tile_columns = columns;
	r->tile_rows = rows;
}

extern "C" void
comp_d3d12_renderer_get_tile_layout(const comp_d3d12_renderer *r, uint32_t *out_columns, uint32_t *out_rows)
{
	*out_columns = r->tile_columns;
	*out_rows = r->tile_rows;
}

extern "C" void
comp_d3d12_renderer_get_view_size(const comp_d3d12_renderer *r, uint32_t *out_width, uint32_t *out_height)
{
	*out_width = r->view_width;
	*out_height = r->view_height;
}

extern "C" void
comp_d3d12_renderer_get_atlas_size(const comp_d3d12_renderer *r, uint32_t *out_width, uint32_t *out_height)
{
	*out_width = r->alloc_width;
	*out_height = r->alloc_height;
}

extern "C" void
comp_d3d12_renderer_set_legacy(comp_d3d12_renderer *r, bool legacy)
{
	if (r != nullptr) {
		// Read by comp_d3d12_renderer_set_tile_layout when it rescales the view size.
		r->legacy = legacy;
	}
}

extern "C" void
comp_d3d12_renderer_get_layout(const comp_d3d12_renderer *r,
                               const comp_layer_accum *layers,
                               comp_native_layout *out_layout)
{
	// Pure computation from the layers, the tile grid and the current view size; nothing on the
	// GPU changes.
	comp_native_frame_layout(layers, r->tile_columns, r->tile_rows, r->view_width, r->view_height, out_layout);
}

extern "C" kvb_result
comp_d3d12_renderer_set_external_atlas(comp_d3d12_renderer *r, ID3D12Resource *resource, uint32_t width, uint32_t height)
{
	if (r == nullptr || resource == nullptr || width == 0 || height == 0) {
		return KVB_ERROR_D3D12;
	}
	// The same resource at the same size needs no work: slot 0's descriptors already refer to it.
	if (r->external_atlas && r->atlas == resource && r->alloc_width == width && r->alloc_height == height) {
		return KVB_SUCCESS;
	}
	// The compose target follows the atlas's size and format
	// (comp_d3d12_renderer_ensure_compose_target), not its identity: a ring
	// of borrowed slots of one size keeps it.
	release_atlas(r);
	// No reference is taken; the caller keeps the resource alive while it is the atlas.
	r->atlas = resource;
	r->external_atlas = true;
	r->alloc_width = width;
	r->alloc_height = height;
	// Rewritten because slot 0's RTV and SRV still describe the previous resource.
	write_atlas_views(r);
	return KVB_SUCCESS;
}

extern "C" ID3D12Resource *
comp_d3d12_renderer_atlas(const comp_d3d12_renderer *r)
{
	return static_cast<ID3D12Resource *>(
	    comp_d3d12_renderer_get_atlas(reinterpret_cast<const comp_renderer_head *>(r)));
}

bool
comp_d3d12_renderer_ensure_compose_target(comp_d3d12_renderer *r)
{
	// Returns true only when a compose target matching the current atlas's width, height and
	// format exists or was just made. False means the caller composes straight into the atlas.
	if (r->atlas == nullptr) {
		return false;
	}
	const D3D12_RESOURCE_DESC ad = r->atlas->GetDesc();
	const uint32_t aw = (uint32_t)ad.Width, ah = ad.Height, af = (uint32_t)ad.Format;
	// Compares against the atlas's description on every call, so a different atlas of the same
	// size and format keeps the existing target.
	if (r->compose != nullptr && r->compose_width == aw && r->compose_height == ah && r->compose_atlas_format == af) {
		return true;
	}
	com_release(r->compose);
	const uint32_t family = d3d_dxgi_typeless(af);
	// The target's storage is R8G8B8A8_TYPELESS, and CopyResource in resolve needs both resources
	// in the same typeless family. Any other atlas family falls back to composing in encoded
	// space.
	if (family != DXGI_FORMAT_R8G8B8A8_TYPELESS) {
		if (!g_no_srgb_sibling_logged.exchange(true)) {
			U_LOG_W("Color (#1610) [d3d12]: atlas format 0x%X has no PSO-backed _SRGB sibling (got 0x%X, expected "
			        "0x%X) \xe2\x80\x94 composing in encoded space, as before #1610",
			        af, family == DXGI_FORMAT_B8G8R8A8_TYPELESS ? 91u : 0u, 29u);
		}
		return false;
	}
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	// Starts from the atlas's description so width and height match exactly, as CopyResource
	// requires. It then forces one mip, one sample and typeless storage, so an _SRGB RTV can write
	// to it.
	D3D12_RESOURCE_DESC rd = ad;
	rd.Format = DXGI_FORMAT_R8G8B8A8_TYPELESS;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.SampleDesc.Count = 1;
	rd.SampleDesc.Quality = 0;
	rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
	D3D12_CLEAR_VALUE clear = {};
	clear.Format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
	// Created in RENDER_TARGET, the state resolve expects on entry and restores on exit.
	HRESULT hr = r->owner.device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd,
	                                                      D3D12_RESOURCE_STATE_RENDER_TARGET, &clear,
	                                                      __uuidof(ID3D12Resource),
	                                                      reinterpret_cast<void **>(&r->compose));
	// Unlike the family check, this warning is not latched, so a failing allocation logs on each
	// call.
	if (FAILED(hr)) {
		r->compose = nullptr;
		U_LOG_W("Color (#1610) [d3d12]: compose target %ux%u failed: 0x%08x \xe2\x80\x94 composing in encoded space, "
		        "as before #1610",
		        aw, ah, hr_bits(hr));
		return false;
	}
	r->compose->SetName(L"HVN.compose_target_srgb");
	D3D12_RENDER_TARGET_VIEW_DESC vd = {};
	vd.Format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
	vd.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
	// Writes through an _SRGB view, so blending happens on linear values and the stored bytes are
	// sRGB-encoded.
	r->owner.device->CreateRenderTargetView(r->compose, &vd, cpu_handle(r->rtv_heap, 1, r->rtv_increment));
	r->compose_width = aw;
	r->compose_height = ah;
	// Recorded so the early return above can recognise the same atlas next time.
	r->compose_atlas_format = af;
	U_LOG_W("Color (#1610) [d3d12]: compose target %ux%u storage=0x%X rtv=0x%X -> atlas=0x%X (same typeless "
	        "family=%d)",
	        aw, ah, 27u, 29u, af, family == DXGI_FORMAT_R8G8B8A8_TYPELESS ? 1 : 0);
	return true;
}

void
comp_d3d12_renderer_resolve_compose_target(comp_d3d12_renderer *r, ID3D12GraphicsCommandList *list)
{
	// Does nothing unless a compose pass ran this frame and both resources exist.
	if (!r->compose_active || r->compose == nullptr || r->atlas == nullptr) {
		return;
	}
	// Both resources must be in RENDER_TARGET on entry. They move to copy states for the byte copy
	// and then back, so later passes such as the window-space pass keep drawing into the atlas.
	// The atlas receives the encoded bytes unchanged.
	comp_d3d12_transition(list, r->compose, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE);
	comp_d3d12_transition(list, r->atlas, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_DEST);
	list->CopyResource(r->atlas, r->compose);
	comp_d3d12_transition(list, r->compose, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET);
	comp_d3d12_transition(list, r->atlas, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_RENDER_TARGET);
}

extern "C" void
comp_d3d12_log_dred_state(ID3D12Device *device, const char *label)
{
	if (device == nullptr) {
		return;
	}
	ID3D12DeviceRemovedExtendedData *dred = nullptr;
	// Fails when the device exposes no DRED interface; that case is logged with the query's
	// result.
	HRESULT hr = device->QueryInterface(__uuidof(ID3D12DeviceRemovedExtendedData), reinterpret_cast<void **>(&dred));
	if (FAILED(hr) || dred == nullptr) {
		U_LOG_E("%s: DRED not available (qr=0x%08x). Enable via "
		        "HKLM\\SOFTWARE\\Microsoft\\Direct3D\\AppCompat\\<exe>\\AutoBreadcrumbsEnablement=1.",
		        label, hr_bits(hr));
		return;
	}
	D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT crumbs = {};
	hr = dred->GetAutoBreadcrumbsOutput(&crumbs);
	if (FAILED(hr)) {
		U_LOG_E("%s: DRED GetAutoBreadcrumbsOutput failed: 0x%08x", label, hr_bits(hr));
	} else {
		int index = 0;
		// At most 20 nodes are logged.
		for (const D3D12_AUTO_BREADCRUMB_NODE *node = crumbs.pHeadAutoBreadcrumbNode; node != nullptr && index < 20;
		     node = node->pNext, index++) {
			const uint32_t last = node->pLastBreadcrumbValue != nullptr ? *node->pLastBreadcrumbValue : 0;
			U_LOG_E("%s: DRED node[%d] count=%u last_completed=%u", label, index, node->BreadcrumbCount, last);
			// The window runs from 16 operations before the last completed one to 4 after it,
			// clipped to the node's count. Example: last = 30 and count = 50 give ops 14..33; last
			// = 5 and count = 7 give ops 0..6.
			const uint32_t from = last > 16 ? last - 16 : 0;
			const uint32_t to = std::min(last + 4, node->BreadcrumbCount);
			for (uint32_t op = from; op < to && node->pCommandHistory != nullptr; op++) {
				U_LOG_E("%s:   op[%u] = %u%s", label, op, (unsigned)node->pCommandHistory[op],
				        op == last ? " <-- KILLED HERE" : "");
			}
		}
	}
	D3D12_DRED_PAGE_FAULT_OUTPUT fault = {};
	// A zero address means no page fault was reported, so only a non-zero address is logged.
	if (SUCCEEDED(dred->GetPageFaultAllocationOutput(&fault)) && fault.PageFaultVA != 0) {
		U_LOG_E("%s: DRED page fault VA=0x%llx", label, (unsigned long long)fault.PageFaultVA);
	}
	// Drops the reference that QueryInterface added.
	dred->Release();
}

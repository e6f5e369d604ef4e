// The D3D12 display processor of the tracked display: the object a D3D12
// host weaves through. It records into the host's open command list: the
// weave of the view atlas into the host's back buffer through its D3D12 PQ
// weaver, or a flat blit of a single view over the canvas. A transparent
// window composes the atlas under the captured desktop before the weave and
// gates the woven image's alpha after it (only the gate when the host
// presents with alpha); without a capture it stays opaque. Zone masks are
// read back on a command list of its own and collapse to one lens request;
// a blocking readback waits a bounded time. Its table is the host's
// kvb_display_processor_d3d12; kelvra_dp_factory_d3d12 (kelvra_dp.h) makes
// it.

#include "kelvra_bg_capture.h"
#include "kelvra_dp.h"
#include "kelvra_dp_d3d11.h"
#include "kelvra_dp_common.h"
#include "kelvra_dp_hlsl.h"
#include "kelvra_dp_table.hpp"
#include "kelvra_pq_d3d12.h"
#include "kelvra_pq_policy.h"

#include "d3d_helpers.hpp"
#include "u_guard.h"
#include "u_logging.h"

#include <windows.h>
#include <d3d12.h>
#include <d3dcompiler.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

using hvn::d3d::com_ref;
using namespace kelvra_hlsl;

namespace {

// A texture of a pass with the state the recorded lists leave it in.
struct pass_texture
{
	// The pass texture itself; empty until ensure_pass_texture creates it, and reset again when a
	// create fails, so the next call retries.
	com_ref<ID3D12Resource> resource;
	// The size and format the resource was made with, all zero while there is none;
	// ensure_pass_texture compares them with the request to decide between keeping and recreating
	// the texture.
	uint32_t width = 0, height = 0, format = 0;
	// The state the lists recorded so far leave the resource in, so transition() can name the
	// right before-state; it starts where CreateCommittedResource puts a new pass texture.
	D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
};

// The processor's whole state: the host calls through the table at its head, and d3d12_dp_of casts
// the table pointer back to this struct.
struct kelvra_dp_d3d12
{
	// d3d12_dp_of relies on this: with the table at offset zero, the table pointer and the object
	// pointer are the same address.
	kvb_display_processor_d3d12 table; // first: the table pointer is the object
	// Owned here and released by kelvrapq_d3d12_destroy in d3d12_destroy_impl; every weave,
	// output-format change and lens request goes to it.
	kelvrapq_d3d12 *weaver = nullptr;
	// Device, queue and window come from the factory as raw pointers; nothing in this file
	// releases them, so the host must keep them alive as long as the processor.
	ID3D12Device *device = nullptr;
	ID3D12CommandQueue *queue = nullptr;
	HWND hwnd = nullptr;

	com_ref<ID3D12RootSignature> blit_root;
	com_ref<ID3D12PipelineState> blit_pso;
	// The format blit_pso was built for, 0 while there is no pipeline; ensure_blit_pso compares it
	// with the host's output format.
	uint32_t blit_format = 0;
	com_ref<ID3D12DescriptorHeap> blit_heap;

	// cols * rows of the last frame, never below 1; kelvra_zone_clear gets it. It is 2 until the
	// first frame arrives.
	uint32_t view_count = 2;
	// True makes a publish poll the readback fence and return; false makes it wait up to
	// kZoneBlockingWaitMs for the copy.
	bool zone_async = true;
	bool device_removed_logged = false;
	// gate_target_format falls back to R8G8B8A8 while this is 0.
	uint32_t output_format = 0; // as the host last named it; 0 before

	// Transparency.
	uint32_t chroma_key = 0;
	// True when the host blends the window itself: only the alpha gate runs and no desktop capture
	// is opened.
	bool client_present = false;
	// Set only after a capture source was created and its texture imported onto this device;
	// d3d12_compose_teardown clears it.
	bool compose_active = false;
	// Read by the compose pass: together with an active zone lens, it stops the desktop rectangle
	// from being narrowed to the canvas.
	bool shared_texture_present = false;
	// The desktop capture source; d3d12_compose_teardown destroys it.
	kelvra_bg_source *bg = nullptr;
	// The capture's texture as imported onto this device, and the fence its copies signal; the
	// compose pass makes the queue wait on that fence before sampling the texture.
	com_ref<ID3D12Resource> bg_resource;
	com_ref<ID3D12Fence> bg_fence;
	// The desktop UV rectangle of the last compose. The gate reads these stored values, so both
	// passes of a frame sample the same part of the desktop.
	float bg_uv_origin[2] = {0, 0};
	float bg_uv_extent[2] = {0, 0};
	// Held without a reference of its own; null makes both passes put another texture in the
	// backdrop slot and set has_backdrop to 0.
	ID3D12Resource *backdrop = nullptr; // the host's
	uint32_t backdrop_width = 0, backdrop_height = 0;
	com_ref<ID3D12RootSignature> pass_root; // compose and gate
	com_ref<ID3D12PipelineState> compose_pso;
	com_ref<ID3D12PipelineState> gate_pso;
	// The format gate_pso was built for; 0 while there is none.
	uint32_t gate_format = 0;
	com_ref<ID3D12DescriptorHeap> compose_heap; // atlas, desktop, backdrop, desktop
	com_ref<ID3D12DescriptorHeap> gate_heap;    // strip, atlas, backdrop, desktop
	// A single render-target view, of the fill texture; ensure_fill_target rewrites it when the
	// fill texture is recreated.
	com_ref<ID3D12DescriptorHeap> fill_rtv_heap;
	pass_texture fill;  // the compose's output, the weave's input
	pass_texture strip; // the copy of the woven back buffer

	// Zone masks: read back on a list of the processor's own, executed on
	// the host's queue behind a fence of its own.
	kelvra_zone_lens zone = {};
	// A copy was issued and its result not yet evaluated; a publish then polls rather than issues.
	// Clearing it does not stop a copy already on the GPU.
	bool zone_readback_pending = false;
	// The generation the copy in flight belongs to; it becomes zone.last_generation when the copy
	// is evaluated.
	uint64_t zone_pending_generation = 0;
	// QPC ticks at issue and the publishes since then; both only go into the evaluation log line.
	int64_t zone_copy_qpc = 0;
	uint32_t zone_poll_count = 0;
	com_ref<ID3D12CommandAllocator> zone_allocator;
	com_ref<ID3D12GraphicsCommandList> zone_list;
	com_ref<ID3D12Resource> zone_readback;
	// The width and height the readback buffer was made for, and its row pitch from the copyable
	// footprint, which can be wider than the mask's rows.
	uint32_t zone_rb_width = 0, zone_rb_height = 0, zone_rb_pitch = 0;
	com_ref<ID3D12Fence> zone_fence;
	// An auto-reset event for the blocking waits on zone_fence.
	HANDLE zone_event = nullptr;
	// The last value signaled on zone_fence; the GPU is busy with a zone copy while the fence's
	// completed value is below it.
	uint64_t zone_fence_value = 0;
	// A reference on the mask taken at issue, so the copy never reads a released resource; the
	// next issue or d3d12_zone_release drops it.
	com_ref<ID3D12Resource> zone_mask_held;
	// Each flag lets its warning print once per processor.
	bool first_publish_logged = false;
	bool zone_failure_logged = false;
	bool zone_wait_timeout_logged = false;
};

using d3d12_arm_queries = kelvra_dp_arm_queries<kelvrapq_d3d12, kelvrapq_d3d12_arm>;

// Valid only for tables made by this file's factory, since the table is the struct's first member.
kelvra_dp_d3d12 *
d3d12_dp_of(kvb_display_processor_d3d12 *table)
{
	return reinterpret_cast<kelvra_dp_d3d12 *>(table);
}

/*
 *
 * The flat blit.
 *
 */

// A root signature of one descriptor table (srv_count shader views from t0)
// and constant_count 32-bit constants at b0, both for the pixel stage, with
// a linear clamping sampler at s0. where names it in the failure lines
// ("blit", "compose").
bool
make_root(ID3D12Device *device, uint32_t srv_count, uint32_t constant_count, const char *where,
          com_ref<ID3D12RootSignature> *out)
{
	// The range appends from the start of table 0, so descriptor slot i of the bound heap is
	// register ti; the constants at b0 are root parameter 1.
	D3D12_DESCRIPTOR_RANGE range = {};
	range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
	range.NumDescriptors = srv_count;
	range.BaseShaderRegister = 0;
	range.OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
	D3D12_ROOT_PARAMETER params[2] = {};
	params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
	params[0].DescriptorTable.NumDescriptorRanges = 1;
	params[0].DescriptorTable.pDescriptorRanges = &range;
	params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
	params[1].Constants.ShaderRegister = 0;
	params[1].Constants.Num32BitValues = constant_count;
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
	// Version 1.0 serialization; on failure only the HRESULT is logged, not the error blob.
	HRESULT hr = D3D12SerializeRootSignature(&rs, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(), errors.put());
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D12 DP: %s root sig serialize failed: 0x%08x", where, (unsigned)hr);
		return false;
	}
	// On failure *out stays empty; callers test the com_ref (pass_root, blit_root) to see whether
	// a root exists.
	hr = device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
	                                 __uuidof(ID3D12RootSignature), reinterpret_cast<void **>(out->put()));
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D12 DP: %s root sig creation failed: 0x%08x", where, (unsigned)hr);
		return false;
	}
	return true;
}

// count descriptors of type, shader-visible on request; D3D12 allows that flag only on CBV/SRV/UAV
// and sampler heaps, so RTV heaps are made with false.
bool
make_heap(ID3D12Device *device, D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t count, bool shader_visible,
          com_ref<ID3D12DescriptorHeap> *out)
{
	D3D12_DESCRIPTOR_HEAP_DESC hd = {};
	hd.Type = type;
	hd.NumDescriptors = count;
	hd.Flags = shader_visible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE : D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
	return SUCCEEDED(
	    device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(out->put())));
}

// One SRV slot and four root constants (blit_constants). No pipeline is built here:
// ensure_blit_pso does that once the host names its output format, and until then the single-view
// path draws nothing.
bool
d3d12_init_blit(kelvra_dp_d3d12 *dp)
{
	if (!make_root(dp->device, 1, 4, "blit", &dp->blit_root)) {
		return false;
	}
	if (!make_heap(dp->device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1, true, &dp->blit_heap)) {
		U_LOG_E("Kelvra D3D12 DP: blit SRV heap creation failed");
		// Dropping the root keeps the blit wholly unavailable; the frame path checks pipeline,
		// root and heap together.
		dp->blit_root.reset();
		return false;
	}
	U_LOG_I("Kelvra D3D12 DP: initialized 2D blit root signature and SRV heap");
	return true;
}

// Compiles one of the HLSL sources with entry point "main"; N - 1 leaves out the terminating nul
// of the char array.
template <size_t N>
HRESULT
d3d12_compile(const char (&source)[N], const char *profile, com_ref<ID3DBlob> *out)
{
	com_ref<ID3DBlob> errors;
	HRESULT hr = D3DCompile(source, N - 1, "kelvra_dp_d3d12", nullptr, nullptr, "main", profile, 0, 0, out->put(),
	                        errors.put());
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D12 DP: ck shader compile (%s) failed: 0x%08x %.*s", profile, (unsigned)hr,
		        errors ? (int)errors->GetBufferSize() : 0,
		        errors ? static_cast<const char *>(errors->GetBufferPointer()) : "");
	}
	return hr;
}

// A pass pipeline: the four-vertex strip of the blit vertex shader, the pixel
// shader ps, no blending, one render target of format. where names it in
// the failure line ("blit", "compose", "alpha-gate").
template <size_t N>
bool
make_pso(ID3D12Device *device, ID3D12RootSignature *root, const char (&ps_source)[N], uint32_t format,
         const char *where, com_ref<ID3D12PipelineState> *out)
{
	// Both stages are compiled again on every call; the callers keep the result and rebuild only
	// when a format changes.
	com_ref<ID3DBlob> vs;
	com_ref<ID3DBlob> ps;
	if (FAILED(d3d12_compile(k_blit_vs, "vs_5_0", &vs)) || FAILED(d3d12_compile(ps_source, "ps_5_0", &ps))) {
		return false;
	}
	D3D12_GRAPHICS_PIPELINE_STATE_DESC pd = {};
	pd.pRootSignature = root;
	pd.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
	pd.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
	// Blending stays off, but all four channels are written, so a pass writes its alpha straight
	// into the target.
	pd.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
	pd.SampleMask = UINT_MAX;
	pd.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
	pd.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
	// No depth-stencil view format is set (zero-initialized), so these pipelines draw without
	// depth.
	pd.RasterizerState.DepthClipEnable = TRUE;
	pd.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
	pd.NumRenderTargets = 1;
	pd.RTVFormats[0] = (DXGI_FORMAT)format;
	pd.SampleDesc.Count = 1;
	const HRESULT hr = device->CreateGraphicsPipelineState(&pd, __uuidof(ID3D12PipelineState),
	                                                       reinterpret_cast<void **>(out->put()));
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D12 DP: %s PSO creation failed: 0x%08x", where, (unsigned)hr);
		return false;
	}
	return true;
}

// The flat-blit pipeline for the render target's format, built again only
// when the format changes.
void
ensure_blit_pso(kelvra_dp_d3d12 *dp, uint32_t format)
{
	// Without a root (blit init failed) or a device nothing is built, and single-view frames draw
	// nothing.
	if (!dp->blit_root || dp->device == nullptr) {
		return;
	}
	if (dp->blit_pso && dp->blit_format == format) {
		return;
	}
	// The old pipeline goes before the build, so a failed build leaves no pipeline and blit_format
	// 0; the next call tries again.
	dp->blit_pso.reset();
	dp->blit_format = 0;
	if (!make_pso(dp->device, dp->blit_root.get(), k_blit_ps, format, "blit", &dp->blit_pso)) {
		return;
	}
	dp->blit_format = format;
	U_LOG_I("Kelvra D3D12 DP: created 2D blit PSO for format %u", format);
}

// A pixel rectangle: signed origin, unsigned size.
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
	// Per axis: target 1920 over content 3840 gives 0.5, half the atlas shown; target 3840 over
	// content 1920 gives 1920 / 1920 = 1.0. Content 0 gives 1.0 and avoids a division by zero.
	return content == 0 ? 1.0f : (float)std::min(target, content) / (float)content;
}

// A two-dimensional, one-mip shader view of resource in format, at slot of
// a shader-visible heap.
void
write_srv(ID3D12Device *device, ID3D12DescriptorHeap *heap, uint32_t slot, ID3D12Resource *resource, uint32_t format)
{
	// MostDetailedMip stays 0 from the zero initialization; one mip of a plain 2D texture.
	D3D12_SHADER_RESOURCE_VIEW_DESC sd = {};
	sd.Format = (DXGI_FORMAT)format;
	sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
	sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
	sd.Texture2D.MipLevels = 1;
	D3D12_CPU_DESCRIPTOR_HANDLE at = heap->GetCPUDescriptorHandleForHeapStart();
	// Slot n sits n increments past the heap start; the increment size depends on the device.
	at.ptr += (SIZE_T)slot * device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
	device->CreateShaderResourceView(resource, &sd, at);
}

// One pass over rect of the render target rtv: the heap's views, the
// constants, the four-vertex strip.
template <typename Constants>
void
record_pass(ID3D12GraphicsCommandList *list,
            ID3D12RootSignature *root,
            ID3D12PipelineState *pso,
            ID3D12DescriptorHeap *heap,
            const Constants &constants,
            D3D12_CPU_DESCRIPTOR_HANDLE rtv,
            const rect &r)
{
	// SetGraphicsRoot32BitConstants counts 32-bit values, so the constants struct must be a whole
	// number of them.
	static_assert(sizeof(Constants) % 4 == 0, "root constants are 32-bit values");
	ID3D12DescriptorHeap *heaps[] = {heap};
	// The heap is set before the root table that points into it.
	list->SetDescriptorHeaps(1, heaps);
	list->SetGraphicsRootSignature(root);
	list->SetPipelineState(pso);
	list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
	// Viewport and scissor both equal r: a canvas at (100, 50) of 800 x 600 clips to left 100, top
	// 50, right 900, bottom 650.
	const D3D12_VIEWPORT vp = {(float)r.x, (float)r.y, (float)r.w, (float)r.h, 0.0f, 1.0f};
	const D3D12_RECT sc = {r.x, r.y, r.x + (LONG)r.w, r.y + (LONG)r.h};
	list->RSSetViewports(1, &vp);
	list->RSSetScissorRects(1, &sc);
	list->SetGraphicsRootDescriptorTable(0, heap->GetGPUDescriptorHandleForHeapStart());
	list->SetGraphicsRoot32BitConstants(1, sizeof(Constants) / 4, &constants, 0);
	list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	// No vertex or index buffer is bound; the strip's four vertices come from the vertex shader
	// and the vertex ids alone.
	list->DrawInstanced(4, 1, 0, 0);
}

// The single-view draw: source in slot 0 of the blit heap, stretched over the canvas with the
// blit_scale share of each axis.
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
	write_srv(dp->device, dp->blit_heap.get(), 0, source, srv_format);
	// The two trailing zeros fill blit_constants out to the four constants the blit root declares.
	const blit_constants constants = {blit_scale(target_w, content_w), blit_scale(target_h, content_h), 0.0f, 0.0f};
	record_pass(list, dp->blit_root.get(), dp->blit_pso.get(), dp->blit_heap.get(), constants, rtv, canvas);
}

/*
 *
 * Transparency: the compose under the captured desktop before the weave,
 * and the alpha gate after it. There is no chroma key here: without a
 * capture the output stays opaque, or gated only when the host presents with
 * alpha.
 *
 */

constexpr uint32_t kDxgiRgba8 = DXGI_FORMAT_R8G8B8A8_UNORM;
// Desktop captures are always viewed as B8G8R8A8_UNORM, backdrops as R8G8B8A8_UNORM.
constexpr uint32_t kDxgiBgra8 = DXGI_FORMAT_B8G8R8A8_UNORM;


// Process-wide: the backdrop warning prints once for all D3D12 processors together.
std::atomic<bool> g_d3d12_backdrop_logged{false};

// A typed format for a view of a texture that may be typeless.
uint32_t
view_format(uint32_t f)
{
	// Typeless back buffers need a typed shader view; only these two typeless formats are mapped,
	// and every other format is returned as given.
	switch (f) {
	case DXGI_FORMAT_R8G8B8A8_TYPELESS: return DXGI_FORMAT_R8G8B8A8_UNORM;
	case DXGI_FORMAT_B8G8R8A8_TYPELESS: return DXGI_FORMAT_B8G8R8A8_UNORM;
	default: return f;
	}
}

// S_OK means the device is alive. Once it is gone, the first call logs the reason and later create
// failures stay silent instead of logging every frame.
bool
device_removed(kelvra_dp_d3d12 *dp)
{
	if (dp->device == nullptr) {
		return false;
	}
	const HRESULT reason = dp->device->GetDeviceRemovedReason();
	if (reason == S_OK) {
		return false;
	}
	if (!dp->device_removed_logged) {
		dp->device_removed_logged = true;
		U_LOG_E("Kelvra D3D12 DP: device removed — GetDeviceRemovedReason=0x%08x. Suppressing further per-frame "
		        "resource-create errors.",
		        (unsigned)reason);
	}
	return true;
}

// The tracked state must match the resource's real state on the list. Equal states record nothing;
// otherwise one barrier over all subresources is recorded and *tracked updated, so the next call
// starts from the new state.
void
transition(ID3D12GraphicsCommandList *list, ID3D12Resource *r, D3D12_RESOURCE_STATES *tracked,
           D3D12_RESOURCE_STATES to)
{
	if (*tracked == to) {
		return;
	}
	D3D12_RESOURCE_BARRIER b = {};
	b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
	b.Transition.pResource = r;
	b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
	b.Transition.StateBefore = *tracked;
	b.Transition.StateAfter = to;
	list->ResourceBarrier(1, &b);
	*tracked = to;
}

// A pass texture of w x h in format, kept while size and format hold;
// render-target use for the fill target. Starts readable by pixel shaders.
bool
ensure_pass_texture(kelvra_dp_d3d12 *dp, pass_texture *t, uint32_t w, uint32_t h, uint32_t format, bool render_target,
                    const char *what)
{
	// Same size and format: the texture, and any views written of it, are kept.
	if (t->resource && t->width == w && t->height == h && t->format == format) {
		return true;
	}
	// Cleared before creating, so a failed create leaves no stale texture that a later call could
	// mistake for a match.
	t->resource.reset();
	t->width = t->height = t->format = 0;
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = w;
	rd.Height = h;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = (DXGI_FORMAT)format;
	rd.SampleDesc.Count = 1;
	rd.Flags = render_target ? D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET : D3D12_RESOURCE_FLAG_NONE;
	// A default-heap texture without a clear value, created readable by pixel shaders, as state
	// records.
	const HRESULT hr = dp->device->CreateCommittedResource(
	    &hp, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr, __uuidof(ID3D12Resource),
	    reinterpret_cast<void **>(t->resource.put()));
	if (FAILED(hr)) {
		if (!device_removed(dp)) {
			U_LOG_E("Kelvra D3D12 DP: ck %s tex create (%ux%u) failed: 0x%08x", what, w, h, (unsigned)hr);
		}
		return false;
	}
	t->width = w;
	t->height = h;
	t->format = format;
	t->state = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
	return true;
}

// The compose target: always R8G8B8A8_UNORM at the atlas size, so only a size change recreates it.
bool
ensure_fill_target(kelvra_dp_d3d12 *dp, uint32_t w, uint32_t h)
{
	// Read before ensure_pass_texture, which rewrites the size fields: it tells whether the RTV in
	// fill_rtv_heap still views the current texture.
	const bool had = dp->fill.resource && dp->fill.width == w && dp->fill.height == h;
	if (!ensure_pass_texture(dp, &dp->fill, w, h, kDxgiRgba8, true, "fill")) {
		return false;
	}
	if (!had) {
		dp->device->CreateRenderTargetView(dp->fill.resource.get(), nullptr,
		                                   dp->fill_rtv_heap->GetCPUDescriptorHandleForHeapStart());
	}
	return true;
}

// The gate's pipeline for the format of the target it draws into: built
// again when that format changes, so a B8G8R8A8 back buffer never meets a
// pipeline made for R8G8B8A8.
bool
ensure_gate_pso(kelvra_dp_d3d12 *dp, uint32_t format)
{
	// The host can change its output format at any time, so the pipeline is checked against it on
	// each init call rather than only once.
	if (dp->gate_pso && dp->gate_format == format) {
		return true;
	}
	dp->gate_pso.reset();
	dp->gate_format = 0;
	// The gate needs the shared pass root; without it no gate pipeline exists.
	if (!dp->pass_root || !make_pso(dp->device, dp->pass_root.get(), k_gate_ps, format, "alpha-gate", &dp->gate_pso)) {
		return false;
	}
	dp->gate_format = format;
	U_LOG_I("Kelvra D3D12 DP: alpha-gate PSO built for format %u", format);
	return true;
}

// The format the gate draws into: the host's output format once named,
// before that R8G8B8A8_UNORM.
uint32_t
gate_target_format(const kelvra_dp_d3d12 *dp)
{
	// A host that names DXGI_FORMAT_B8G8R8A8_UNORM gets that format; before any set_output_format
	// call this is R8G8B8A8_UNORM.
	return dp->output_format != 0 ? dp->output_format : kDxgiRgba8;
}

// Builds whatever compose or gate pieces are missing and keeps those already built; a piece that
// fails makes it return false, and the next call retries from there.
bool
d3d12_compose_init_pipeline(kelvra_dp_d3d12 *dp)
{
	if (dp->device == nullptr) {
		return false;
	}
	// Everything is built: only the gate's format can be stale.
	if (dp->compose_pso && dp->compose_heap && dp->gate_heap && dp->fill_rtv_heap) {
		return ensure_gate_pso(dp, gate_target_format(dp));
	}
	// Compose and gate share this root: four SRVs and as many constants as gate_constants holds.
	if (!dp->pass_root && !make_root(dp->device, 4, sizeof(gate_constants) / 4, "compose", &dp->pass_root)) {
		return false;
	}
	if (!dp->compose_pso &&
	    !make_pso(dp->device, dp->pass_root.get(), k_compose_ps, kDxgiRgba8, "compose", &dp->compose_pso)) {
		return false;
	}
	if (!dp->fill_rtv_heap && !make_heap(dp->device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1, false, &dp->fill_rtv_heap)) {
		U_LOG_E("Kelvra D3D12 DP: compose fill RTV heap create failed");
		return false;
	}
	if (!dp->compose_heap &&
	    !make_heap(dp->device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 4, true, &dp->compose_heap)) {
		U_LOG_E("Kelvra D3D12 DP: compose SRV heap create failed");
		return false;
	}
	if (!dp->gate_heap && !make_heap(dp->device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 4, true, &dp->gate_heap)) {
		U_LOG_E("Kelvra D3D12 DP: alpha-gate SRV heap create failed");
		return false;
	}
	if (!ensure_gate_pso(dp, gate_target_format(dp))) {
		return false;
	}
	U_LOG_W("Kelvra D3D12 DP: compose-under-bg + alpha-gate pipelines ready");
	return true;
}

// Drops the pass pipelines and the capture, and leaves the fill and strip textures and the fill
// RTV heap to d3d12_destroy_impl; the next init call rebuilds what it needs.
void
d3d12_compose_teardown(kelvra_dp_d3d12 *dp)
{
	dp->gate_heap.reset();
	dp->gate_pso.reset();
	dp->gate_format = 0;
	dp->compose_heap.reset();
	dp->compose_pso.reset();
	dp->pass_root.reset();
	dp->bg_fence.reset();
	dp->bg_resource.reset();
	kelvra_bg_source_destroy(&dp->bg);
	dp->compose_active = false;
}

bool
d3d12_compose_running(const kelvra_dp_d3d12 *dp)
{
	// Composing needs the flag, a live capture source and its imported texture together.
	return dp->compose_active && dp->bg != nullptr && dp->bg_resource;
}

// The atlas over the captured desktop into the fill target; the atlas itself
// when the pass cannot run. Leaves rtv bound again.
ID3D12Resource *
d3d12_compose_run_pre_weave(kelvra_dp_d3d12 *dp,
                      ID3D12GraphicsCommandList *list,
                      ID3D12Resource *atlas,
                      uint32_t content_w,
                      uint32_t content_h,
                      uint32_t format,
                      uint32_t cols,
                      uint32_t rows,
                      D3D12_CPU_DESCRIPTOR_HANDLE rtv,
                      uint32_t target_w,
                      uint32_t target_h,
                      const rect &canvas)
{
	// Each early return hands back the atlas itself, so the frame still draws the unmixed atlas
	// that frame.
	if (!d3d12_compose_init_pipeline(dp) || !ensure_fill_target(dp, content_w, content_h)) {
		return atlas;
	}
	float origin[2] = {0, 0};
	float extent[2] = {0, 0};
	uint64_t fence_value = 0;
	// When the poll reports false, the frame uses the atlas as it is.
	if (!kelvra_bg_source_poll(dp->bg, origin, extent, &fence_value)) {
		return atlas;
	}
	// The desktop UV rectangle is cut to the canvas inside the target, unless a shared-texture
	// host has an active zone lens, which keeps the rectangle the poll returned.
	if (!(dp->shared_texture_present && dp->zone.active)) {
		kelvra_bg_narrow_to_canvas(origin, extent, canvas.x, canvas.y, canvas.w, canvas.h, target_w, target_h);
	}
	// fence_value 0 means there is no copy to wait for.
	if (dp->bg_fence && fence_value != 0) {
		// The list runs after this call returns: the queue holds it until the
		// capture's copy is done.
		dp->queue->Wait(dp->bg_fence.get(), fence_value);
	}
	ID3D12Resource *desktop = dp->bg_resource.get();
	// Slots: 0 the atlas in the host's format, 1 the desktop, 2 the backdrop or else the desktop,
	// 3 the desktop again. Filling every slot keeps each descriptor in the table valid.
	write_srv(dp->device, dp->compose_heap.get(), 0, atlas, format);
	write_srv(dp->device, dp->compose_heap.get(), 1, desktop, kDxgiBgra8);
	if (dp->backdrop != nullptr) {
		write_srv(dp->device, dp->compose_heap.get(), 2, dp->backdrop, kDxgiRgba8);
	} else {
		write_srv(dp->device, dp->compose_heap.get(), 2, desktop, kDxgiBgra8);
	}
	write_srv(dp->device, dp->compose_heap.get(), 3, desktop, kDxgiBgra8);
	compose_constants c = {};
	// Also stored in the processor, where the gate pass of this frame reads them back.
	c.bg_uv_origin[0] = dp->bg_uv_origin[0] = origin[0];
	c.bg_uv_origin[1] = dp->bg_uv_origin[1] = origin[1];
	c.bg_uv_extent[0] = dp->bg_uv_extent[0] = extent[0];
	c.bg_uv_extent[1] = dp->bg_uv_extent[1] = extent[1];
	c.tile_count[0] = cols;
	c.tile_count[1] = rows;
	c.has_backdrop = dp->backdrop != nullptr ? 1 : 0;
	kelvra_dp_key_rgb(dp->chroma_key, c.chroma_rgb);
	// exchange makes the warning print once per process, even with several processors.
	if (dp->backdrop != nullptr && !g_d3d12_backdrop_logged.exchange(true)) {
		U_LOG_W("Kelvra D3D12 DP #491 part3: compositing 2D-under backdrop %ux%u over desktop", dp->backdrop_width,
		        dp->backdrop_height);
	}
	// The fill texture is a render target only for this pass; it goes back to the shader-readable
	// state the weave or blit samples it in.
	transition(list, dp->fill.resource.get(), &dp->fill.state, D3D12_RESOURCE_STATE_RENDER_TARGET);
	const D3D12_CPU_DESCRIPTOR_HANDLE fill_rtv = dp->fill_rtv_heap->GetCPUDescriptorHandleForHeapStart();
	record_pass(list, dp->pass_root.get(), dp->compose_pso.get(), dp->compose_heap.get(), c, fill_rtv,
	            rect{0, 0, content_w, content_h});
	transition(list, dp->fill.resource.get(), &dp->fill.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
	return dp->fill.resource.get();
}

// The woven back buffer copied aside and written back over the canvas with
// the alpha the atlas implies: transparent where every view is.
void
d3d12_alpha_gate_run_post_weave(kelvra_dp_d3d12 *dp,
                          ID3D12GraphicsCommandList *list,
                          ID3D12Resource *back_buffer,
                          D3D12_CPU_DESCRIPTOR_HANDLE rtv,
                          ID3D12Resource *atlas,
                          uint32_t format,
                          uint32_t target_w,
                          uint32_t target_h,
                          uint32_t cols,
                          uint32_t rows,
                          const rect &canvas)
{
	// Without an atlas, a back buffer or the pipelines the gate is skipped and the woven image
	// keeps the alpha the weave wrote.
	if (atlas == nullptr || back_buffer == nullptr || !d3d12_compose_init_pipeline(dp)) {
		return;
	}
	// The strip copies the back buffer's size and format, which CopyResource needs.
	const D3D12_RESOURCE_DESC bd = back_buffer->GetDesc();
	if (!ensure_pass_texture(dp, &dp->strip, (uint32_t)bd.Width, bd.Height, (uint32_t)bd.Format, false, "strip")) {
		return;
	}
	ID3D12Resource *strip = dp->strip.resource.get();
	// A typeless back buffer is read through its UNORM view.
	const uint32_t strip_view = view_format((uint32_t)bd.Format);
	write_srv(dp->device, dp->gate_heap.get(), 0, strip, strip_view);
	write_srv(dp->device, dp->gate_heap.get(), 1, atlas, format);
	// Slots 2 and 3 fall back to the strip when there is no backdrop or desktop, so the table has
	// no empty descriptor.
	if (dp->backdrop != nullptr) {
		write_srv(dp->device, dp->gate_heap.get(), 2, dp->backdrop, kDxgiRgba8);
	} else {
		write_srv(dp->device, dp->gate_heap.get(), 2, strip, strip_view);
	}
	if (dp->bg_resource) {
		write_srv(dp->device, dp->gate_heap.get(), 3, dp->bg_resource.get(), kDxgiBgra8);
	} else {
		write_srv(dp->device, dp->gate_heap.get(), 3, strip, strip_view);
	}

	// The back buffer is taken to be a render target on entry; its state is tracked only locally
	// and it is returned to that state for the gate draw.
	D3D12_RESOURCE_STATES bb_state = D3D12_RESOURCE_STATE_RENDER_TARGET;
	transition(list, back_buffer, &bb_state, D3D12_RESOURCE_STATE_COPY_SOURCE);
	transition(list, strip, &dp->strip.state, D3D12_RESOURCE_STATE_COPY_DEST);
	list->CopyResource(strip, back_buffer);
	transition(list, back_buffer, &bb_state, D3D12_RESOURCE_STATE_RENDER_TARGET);
	transition(list, strip, &dp->strip.state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);

	gate_constants g = {};
	// Canvas as a share of the target: x 100 in a 1000-pixel-wide target gives 0.1. std::max
	// guards a zero target size.
	g.canvas_uv_origin[0] = (float)canvas.x / (float)std::max(1u, target_w);
	g.canvas_uv_origin[1] = (float)canvas.y / (float)std::max(1u, target_h);
	g.canvas_uv_extent[0] = (float)canvas.w / (float)std::max(1u, target_w);
	g.canvas_uv_extent[1] = (float)canvas.h / (float)std::max(1u, target_h);
	g.tile_count[0] = cols;
	g.tile_count[1] = rows;
	g.has_backdrop = dp->backdrop != nullptr ? 1 : 0;
	// Flatten only when the platform asks for an opaque present and a desktop capture is there to
	// flatten against.
	g.flatten = kelvra_dp_present_opaque() && dp->bg_resource ? 1 : 0;
	g.bg_uv_origin[0] = dp->bg_uv_origin[0];
	g.bg_uv_origin[1] = dp->bg_uv_origin[1];
	g.bg_uv_extent[0] = dp->bg_uv_extent[0];
	g.bg_uv_extent[1] = dp->bg_uv_extent[1];
	g.canvas_px[0] = (float)canvas.w;
	g.canvas_px[1] = (float)canvas.h;
	// Draws into the host's target over the canvas only, reading the copy rather than the back
	// buffer it writes.
	record_pass(list, dp->pass_root.get(), dp->gate_pso.get(), dp->gate_heap.get(), g, rtv, canvas);
}

// HighPart in the top 32 bits, LowPart in the bottom: HighPart 1 and LowPart 2 give 0x100000002.
uint64_t
adapter_luid_of(ID3D12Device *device)
{
	const LUID l = device->GetAdapterLuid();
	return ((uint64_t)(uint32_t)l.HighPart << 32) | l.LowPart;
}

// enable with client_present gates only (the host blends); enable alone
// composes under the captured desktop when a capture can be opened on this
// device, else the output stays opaque; disable clears client-present only.
void
set_transparency_impl(kelvra_dp_d3d12 *dp, bool enable, bool client_present)
{
	// The key is set on every call, whatever the mode.
	dp->chroma_key = 0x00FF00FF;
	// Client-present replaces any running capture, since the host then blends the window itself.
	if (enable && client_present) {
		dp->client_present = true;
		if (dp->compose_active) {
			d3d12_compose_teardown(dp);
		}
		if (!d3d12_compose_init_pipeline(dp)) {
			U_LOG_W("Kelvra D3D12 DP: client-present alpha-gate pipeline init FAILED — transparent output will be "
			        "opaque");
		}
		U_LOG_W("Kelvra D3D12 DP: transparency = client-present (alpha-gate only, no WGC)");
		return;
	}
	dp->client_present = false;
	// A disable clears client_present and leaves a running capture in place; an enable while
	// composing, or without a window, changes nothing.
	if (!enable || dp->compose_active || dp->hwnd == nullptr) {
		return;
	}
	// The capture is opened for the window on the adapter of this device, so its texture can be
	// imported here.
	dp->bg = kelvra_bg_source_create(dp->hwnd, adapter_luid_of(dp->device), nullptr);
	if (dp->bg == nullptr) {
		return;
	}
	const int32_t hr =
	    kelvra_bg_source_import_d3d12(dp->bg, dp->device, dp->queue, dp->bg_resource.put(), dp->bg_fence.put());
	// A failed import tears down what was made and the processor stays opaque; a later enable
	// tries again.
	if (hr < 0 || !dp->bg_resource) {
		U_LOG_W("Kelvra D3D12 DP: WGC import failed (0x%08x) — staying opaque", (unsigned)hr);
		d3d12_compose_teardown(dp);
		return;
	}
	dp->compose_active = true;
	U_LOG_W("Kelvra D3D12 DP: transparency = compose-under-bg (WGC)");
}

/*
 *
 * The window rectangle diagnostic: where the bound window's client area is
 * in the per-monitor-aware and the thread's own DPI context.
 *
 */

struct window_read
{
	// The client area's screen origin, its size (client right and bottom from GetClientRect), and
	// the window's screen rectangle.
	POINT origin;
	RECT client;
	RECT window;
};

window_read
read_window(HWND w)
{
	window_read r = {};
	// r.origin starts at (0, 0), so ClientToScreen yields the client area's top-left in screen
	// coordinates.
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

// Reads the bound window twice, once under per-monitor-v2 DPI awareness and once in the thread's
// own context, and logs both when the first read moved or was resized.
void
rect_read(HWND hwnd)
{
	using set_fn = DPI_AWARENESS_CONTEXT(WINAPI *)(DPI_AWARENESS_CONTEXT);
	// Looked up once per process; where user32 lacks the function, both reads run in the thread's
	// own context.
	static const set_fn set = reinterpret_cast<set_fn>(
	    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
	HWND root = GetAncestor(hwnd, GA_ROOT);
	// The previous context is restored right after the per-monitor reads, so the thread's
	// awareness is changed only briefly.
	DPI_AWARENESS_CONTEXT previous = set != nullptr ? set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) : nullptr;
	const window_read pm = read_window(hwnd);
	const window_read root_pm = root != nullptr ? read_window(root) : window_read{};
	if (set != nullptr && previous != nullptr) {
		set(previous);
	}
	const window_read amb = read_window(hwnd);
	// Only the per-monitor origin and right edge are compared with the last logged read; a change
	// in height alone is not logged.
	if (g_rect_read.logged && g_rect_read.origin.x == pm.origin.x && g_rect_read.origin.y == pm.origin.y &&
	    g_rect_read.right == pm.client.right) {
		return;
	}
	g_rect_read.logged = true;
	g_rect_read.origin = pm.origin;
	g_rect_read.right = pm.client.right;
	// Any difference between the two contexts' origin or width is flagged in the line.
	const bool mismatch =
	    pm.origin.x != amb.origin.x || pm.origin.y != amb.origin.y || pm.client.right != amb.client.right;
	U_LOG_W("#740 rect-read: BOUND hwnd=%p  [PER_MONITOR_V2] client_origin=(%ld,%ld) client=%ldx%ld "
	        "window=(%ld,%ld)  |  [ambient] client_origin=(%ld,%ld) client=%ldx%ld window=(%ld,%ld)%s",
	        (void *)hwnd, pm.origin.x, pm.origin.y, pm.client.right, pm.client.bottom, pm.window.left, pm.window.top,
	        amb.origin.x, amb.origin.y, amb.client.right, amb.client.bottom, amb.window.left, amb.window.top,
	        mismatch ? "   *** DPI-CONTEXT MISMATCH ***" : "");
	// For a child window, the root's border and the child's offset in the root's client area are
	// logged too.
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
d3d12_process_atlas_impl(kelvra_dp_d3d12 *dp,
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
	// cols * rows of 0 still counts as one view and takes the flat-blit path.
	dp->view_count = std::max(1u, cols * rows);
	// A zero canvas dimension means the whole target: canvas 0 x 0 in a 1920 x 1080 target draws
	// over (0, 0, 1920, 1080).
	const rect canvas = canvas_w != 0 && canvas_h != 0 ? rect{canvas_x, canvas_y, canvas_w, canvas_h}
	                                                   : rect{0, 0, target_w, target_h};
	// The atlas's content size: 2 columns of 1920-pixel views give content_w 3840.
	const uint32_t content_w = cols * view_w, content_h = rows * view_h;
	// Decided before any pass is recorded: the gate runs only with a back buffer and either a
	// running capture or a blending host.
	const bool gate = back_buffer != nullptr && (d3d12_compose_running(dp) || dp->client_present);
	// One view: the weaver is not used and the view is blitted flat over the canvas.
	if (dp->view_count == 1) {
		// Without the blit pipeline (before set_output_format names a format) nothing is drawn for
		// a single view.
		if (!dp->blit_pso || !dp->blit_root || !dp->blit_heap || atlas == nullptr || list == nullptr) {
			return;
		}
		ID3D12Resource *source = atlas;
		uint32_t source_format = format;
		if (d3d12_compose_running(dp)) {
			source = d3d12_compose_run_pre_weave(dp, list, atlas, content_w, content_h, format, cols, rows, rtv, target_w,
			                               target_h, canvas);
			// The compose's output is the R8G8B8A8 fill texture; if compose fell back, the atlas
			// keeps the host's format.
			source_format = source != atlas ? kDxgiRgba8 : format;
		}
		record_blit(dp, list, source, source_format, rtv, canvas, target_w, target_h, content_w, content_h);
		if (gate) {
			d3d12_alpha_gate_run_post_weave(dp, list, back_buffer, rtv, atlas, format, target_w, target_h, cols, rows,
			                          canvas);
		}
		return;
	}
	// Several views: compose first when capturing, then hand the result to the weaver as its
	// input.
	ID3D12Resource *source = atlas;
	uint32_t source_format = format;
	if (atlas != nullptr && d3d12_compose_running(dp)) {
		source = d3d12_compose_run_pre_weave(dp, list, atlas, content_w, content_h, format, cols, rows, rtv, target_w,
		                               target_h, canvas);
		source_format = source != atlas ? kDxgiRgba8 : format;
	}
	// A null atlas leaves the weaver's input unchanged, and the weave reads the texture it was
	// last given.
	if (source != nullptr) {
		kelvrapq_d3d12_set_input_texture(dp->weaver, source, view_w, view_h, source_format);
	}
	// Runs every frame; it logs only when the window moved or was resized.
	if (dp->hwnd != nullptr) {
		rect_read(dp->hwnd);
	}
	// Recorded into the host's list over the canvas.
	kelvrapq_d3d12_weave(dp->weaver, list, canvas.x, canvas.y, canvas.w, canvas.h);
	// The gate reads the raw atlas, not the composed fill, to derive alpha from the views
	// themselves.
	if (gate && atlas != nullptr) {
		d3d12_alpha_gate_run_post_weave(dp, list, back_buffer, rtv, atlas, format, target_w, target_h, cols, rows, canvas);
	}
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

// False when there is no fence yet; true while the GPU has not reached the last value signaled.
bool
zone_gpu_busy(const kelvra_dp_d3d12 *dp)
{
	return dp->zone_fence && dp->zone_fence->GetCompletedValue() < dp->zone_fence_value;
}

// Copies the mask into a CPU-readable buffer on the processor's own list, executed on the host's
// queue. Allocator, list, fence and event are made on first use, and the buffer when the mask's
// size changes.
bool
d3d12_zone_readback_issue(kelvra_dp_d3d12 *dp, ID3D12Resource *mask, uint32_t w, uint32_t h, uint64_t generation)
{
	// The previous mask reference goes first; publish only issues when no copy is on the GPU, so
	// nothing reads that mask any more.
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
		// A new list is created open; closing it here lets every issue start with the same Reset.
		dp->zone_list->Close();
	}
	if (!dp->zone_fence) {
		if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
		                               reinterpret_cast<void **>(dp->zone_fence.put())))) {
			return false;
		}
		// Auto-reset and initially unsignaled.
		dp->zone_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
		dp->zone_fence_value = 0;
		// Without an event the fence is dropped too, so the next issue creates both again.
		if (dp->zone_event == nullptr) {
			dp->zone_fence.reset();
			return false;
		}
	}
	const D3D12_RESOURCE_DESC md = mask->GetDesc();
	D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = {};
	UINT rows = 0;
	UINT64 row_size = 0, total = 0;
	// The footprint of subresource 0 gives the row pitch and the total bytes the readback buffer
	// needs.
	device->GetCopyableFootprints(&md, 0, 1, 0, &footprint, &rows, &row_size, &total);
	// The buffer is kept while the caller's width and height hold.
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
	// Resetting the allocator is only valid once its last list has finished; the publish path
	// calls this only when zone_gpu_busy is false.
	if (FAILED(dp->zone_allocator->Reset()) || FAILED(dp->zone_list->Reset(dp->zone_allocator.get(), nullptr))) {
		return false;
	}
	// The mask is taken to be shader-readable; the swapped barrier below returns it to that state
	// after the copy.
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
	// On the host's queue, so the copy runs after the work already submitted there, which produced
	// the mask.
	dp->queue->ExecuteCommandLists(1, lists);
	// Each issue signals one value higher: the first issue signals 1, the next 2.
	if (FAILED(dp->queue->Signal(dp->zone_fence.get(), ++dp->zone_fence_value))) {
		return false;
	}
	dp->zone_pending_generation = generation;
	// The extra reference belongs to zone_mask_held and keeps the mask alive while the copy may
	// still read it.
	mask->AddRef();
	dp->zone_mask_held = com_ref<ID3D12Resource>(mask);
	LARGE_INTEGER qpc;
	// Only the log line needs this timestamp.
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
	// Maps exactly the rows the copy wrote: height times pitch bytes.
	const D3D12_RANGE read = {0, (SIZE_T)dp->zone_rb_height * dp->zone_rb_pitch};
	uint8_t *p = nullptr;
	// A failed map drops the pending copy; the next publish of a new generation issues again.
	if (FAILED(dp->zone_readback->Map(0, &read, reinterpret_cast<void **>(&p))) || p == nullptr) {
		dp->zone_readback_pending = false;
		return false;
	}
	const bool found = kelvra_zone_mask_any(p, dp->zone_rb_width, dp->zone_rb_height, dp->zone_rb_pitch);
	// An empty written range: the CPU changed nothing in the buffer.
	const D3D12_RANGE written = {0, 0};
	dp->zone_readback->Unmap(0, &written);
	// Stores the verdict with its generation, so a later publish of the same generation reuses it
	// without a copy.
	dp->zone.last_generation = dp->zone_pending_generation;
	dp->zone.result_3d = found;
	dp->zone.evaluated = true;
	dp->zone_readback_pending = false;
	kelvra_zone_log_evaluated("D3D12", dp->zone.last_generation, found, dp->zone_rb_width, dp->zone_rb_height,
	                          dp->zone_copy_qpc, dp->zone_poll_count, dp->zone_async);
	return true;
}

// Returns false on refusal or failure. A copy issued for a new generation and still unfinished
// returns true with the lens untouched; once evaluated, the result is applied through
// kelvra_zone_apply_lens.
bool
d3d12_publish_zone_impl(kelvra_dp_d3d12 *dp, ID3D12Resource *mask, uint32_t w, uint32_t h, uint64_t generation)
{
	// Any missing input refuses the publish before any GPU work; the warning prints once.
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
	// The same generation already evaluated: reapply its result, with no copy.
	if (dp->zone.evaluated && generation == dp->zone.last_generation) {
		return kelvra_zone_apply_lens(&dp->zone, d3d12_arm_queries::zone_request, dp->weaver);
	}
	// With nothing pending, a new copy is issued, unless one left over from a clear is still on
	// the GPU.
	if (!dp->zone_readback_pending) {
		if (zone_gpu_busy(dp)) {
			// A readback left behind by a clear is still on the GPU.
			return !dp->zone.evaluated || kelvra_zone_apply_lens(&dp->zone, d3d12_arm_queries::zone_request, dp->weaver);
		}
		if (!d3d12_zone_readback_issue(dp, mask, w, h, generation)) {
			if (!dp->zone_failure_logged) {
				dp->zone_failure_logged = true;
				U_LOG_W("PQ D3D12 zone: readback ISSUE failed for generation %llu — lens hint untouched",
				        (unsigned long long)generation);
			}
			return false;
		}
	}
	// Counts each publish that polls this copy, including the one that issued it.
	dp->zone_poll_count++;
	// Both must exist once an issue succeeded; otherwise pending is dropped.
	if (!dp->zone_readback || !dp->zone_fence) {
		dp->zone_readback_pending = false;
		return false;
	}
	// Blocking mode waits on the event only while the copy is unfinished; non-blocking mode goes
	// straight to the check below.
	if (zone_gpu_busy(dp) && !dp->zone_async) {
		if (FAILED(dp->zone_fence->SetEventOnCompletion(dp->zone_fence_value, dp->zone_event))) {
			dp->zone_readback_pending = false;
			return false;
		}
		// busy is tested again after arming the event, so a copy that finished meanwhile is not
		// waited for. A timeout keeps the copy pending and warns once.
		if (zone_gpu_busy(dp) && WaitForSingleObject(dp->zone_event, kZoneBlockingWaitMs) != WAIT_OBJECT_0 &&
		    !dp->zone_wait_timeout_logged) {
			dp->zone_wait_timeout_logged = true;
			U_LOG_W("PQ D3D12 zone: blocking readback not done within %lu ms — kept pending, the next publish "
			        "polls it",
			        (unsigned long)kZoneBlockingWaitMs);
		}
	}
	// A finished copy is evaluated now; a failed map returns false.
	if (!zone_gpu_busy(dp) && !zone_evaluate(dp)) {
		return false;
	}
	// Still unfinished and nothing evaluated before: success, lens untouched.
	if (!dp->zone.evaluated) {
		return true;
	}
	return kelvra_zone_apply_lens(&dp->zone, d3d12_arm_queries::zone_request, dp->weaver);
}

// Resets the zone state and the lens request through kelvra_zone_clear and forgets any pending
// copy without waiting; zone_gpu_busy keeps the next issue from reusing its allocator too early.
bool
d3d12_clear_zone_impl(kelvra_dp_d3d12 *dp)
{
	kelvra_zone_clear(&dp->zone, dp->view_count, d3d12_arm_queries::zone_request, dp->weaver, "D3D12");
	dp->zone_readback_pending = false;
	return true;
}

// The caller's struct must be at least KVB_DP_ZONE_CAPS_MIN_SIZE bytes and the weaver must offer a
// lens.
bool
d3d12_zone_caps_impl(kelvra_dp_d3d12 *dp, kvb_dp_zone_caps *caps)
{
	if (caps == nullptr || caps->size < KVB_DP_ZONE_CAPS_MIN_SIZE || !d3d12_arm_queries::has_lens(dp->weaver)) {
		return false;
	}
	return kelvra_zone_caps_fill(caps);
}

// Waits at most kZoneDestroyWaitMs for a copy still on the GPU, then releases the zone objects
// whether or not it finished.
void
d3d12_zone_release(kelvra_dp_d3d12 *dp)
{
	if (zone_gpu_busy(dp) && dp->zone_event != nullptr) {
		// busy is tested again after arming the event, so a copy done meanwhile is not waited for.
		const bool done = SUCCEEDED(dp->zone_fence->SetEventOnCompletion(dp->zone_fence_value, dp->zone_event)) &&
		                  (!zone_gpu_busy(dp) || WaitForSingleObject(dp->zone_event, kZoneDestroyWaitMs) == WAIT_OBJECT_0);
		if (!done) {
			U_LOG_W("Kelvra D3D12 DP: zone readback still in flight at destroy — releasing anyway");
		}
	}
	// The held mask goes first, then the buffer, list, allocator and fence, and the event handle
	// last.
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

// Capture and pass pipelines, pass textures, zone objects, blit objects, then the weaver, then the
// object itself.
void
d3d12_destroy_impl(kelvra_dp_d3d12 *dp)
{
	d3d12_compose_teardown(dp);
	// Assigning an empty pass_texture releases the texture and zeroes its size and format.
	dp->fill = pass_texture();
	dp->strip = pass_texture();
	dp->fill_rtv_heap.reset();
	d3d12_zone_release(dp);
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
d3d12_dp_process_atlas(kvb_display_processor_d3d12 *t,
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
	u_guard_call_void("kelvra_dp_d3d12_process_atlas", [&] {
		// The host passes the target's CPU descriptor handle as an integer.
		const D3D12_CPU_DESCRIPTOR_HANDLE rtv = {(SIZE_T)target_rtv};
		// back_buffer arrives as an integer; 0 becomes null, which turns the alpha gate off for
		// the frame.
		d3d12_process_atlas_impl(d3d12_dp_of(t), list, atlas, rtv, reinterpret_cast<ID3D12Resource *>((uintptr_t)back_buffer),
		                   view_w, view_h, cols, rows, format, target_w, target_h, canvas_x, canvas_y, canvas_w,
		                   canvas_h);
	});
}

// The last two arguments are not used. The weaver and blit pipeline follow the new format at once;
// the gate pipeline follows at the next d3d12_compose_init_pipeline.
void
dp_set_output_format(kvb_display_processor_d3d12 *t, uint64_t format, uint64_t, uint64_t)
{
	u_guard_call_void("kelvra_dp_d3d12_set_output_format", [&] {
		kelvra_dp_d3d12 *dp = d3d12_dp_of(t);
		dp->output_format = (uint32_t)format;
		kelvrapq_d3d12_set_output_format(dp->weaver, (uint32_t)format);
		ensure_blit_pso(dp, (uint32_t)format);
	});
}

// Takes effect from the next frame's passes; with a null backdrop the recorded size is 0 x 0
// whatever w and h were.
void
d3d12_dp_set_background_2d(kvb_display_processor_d3d12 *t, ID3D12Resource *backdrop, uint32_t w, uint32_t h)
{
	kelvra_dp_d3d12 *dp = d3d12_dp_of(t);
	dp->backdrop = backdrop;
	dp->backdrop_width = backdrop != nullptr ? w : 0;
	dp->backdrop_height = backdrop != nullptr ? h : 0;
}

// Only mode 1 means client-present; any other value is handled as desktop composition.
void
d3d12_dp_set_transparent_background(kvb_display_processor_d3d12 *t, bool transparent, uint32_t mode)
{
	u_guard_call_void("kelvra_dp_d3d12_set_transparent_background", [&] {
		set_transparency_impl(d3d12_dp_of(t), transparent, mode == KELVRA_DP_TRANSPARENCY_CLIENT_PRESENT);
	});
}

// The D3D12 traits the shared forwarders and kelvra_dp_make are built from: the types, log names
// and the entries that reach this processor or its weaver.
struct d3d12_api : d3d12_arm_queries
{
	using dp = kelvra_dp_d3d12;
	using table = kvb_display_processor_d3d12;
	using weaver = kelvrapq_d3d12;
	static constexpr const char *name = "kelvra_dp_d3d12";
	static constexpr const char *label = "D3D12";

	static int32_t
	poll(dp *d)
	{
		// The weaver's backend state, as the arm queries read it.
		return backend_state(d->weaver);
	}
	static void
	destroy(dp *d)
	{
		d3d12_destroy_impl(d);
	}
	static void
	frame_timing(weaver *w, uint64_t measured_ns, uint64_t period_ns)
	{
		kelvrapq_d3d12_set_frame_timing(w, measured_ns, period_ns);
	}
	static void
	forward_horizon(weaver *w, uint64_t horizon_ns)
	{
		kelvrapq_d3d12_set_forward_horizon(w, horizon_ns);
	}
	static constexpr auto zone_caps = d3d12_zone_caps_impl;
	static constexpr auto clear_zone = d3d12_clear_zone_impl;
	// Forwarded straight to the weaver.
	static constexpr auto async_lens = kelvrapq_d3d12_set_async_lens;
	// The mask is the host's resource; the canvas is not used.
	static bool
	publish_zone(dp *d, uint64_t mask, uint32_t mask_w, uint32_t mask_h, int32_t, int32_t, uint32_t, uint32_t,
	             uint64_t generation)
	{
		return d3d12_publish_zone_impl(d, reinterpret_cast<ID3D12Resource *>((uintptr_t)mask), mask_w, mask_h,
		                         generation);
	}
	static const char *
	zone_note()
	{
		// The D3D12 processor adds no note.
		return "";
	}
};

using d3d12_forward = kelvra_dp_forwarders<d3d12_api>;

// Shared forwarders first, then the entries this file implements itself.
void
d3d12_init_table(kvb_display_processor_d3d12 *t)
{
	d3d12_forward::fill(t);
	d3d12_forward::fill_timing(t);
	t->process_atlas = d3d12_dp_process_atlas;
	t->set_output_format = dp_set_output_format;
	d3d12_forward::fill_zones(t);
	t->set_background_2d = d3d12_dp_set_background_2d;
	t->set_transparent_background = d3d12_dp_set_transparent_background;
	t->set_shared_texture_present = d3d12_forward::set_shared_texture_present;
}

int32_t
d3d12_factory_impl(ID3D12Device *device, ID3D12CommandQueue *queue, HWND hwnd, kvb_display_processor_d3d12 **out)
{
	// kelvra_dp_make gets the weaver's create and destroy, the table filler, and the setup of the
	// processor's own fields below.
	return kelvra_dp_make<d3d12_api>(
	    "D3D12", [&](kelvrapq_d3d12 **w) { return kelvrapq_d3d12_create(5.0, device, queue, hwnd, 0, 0, w); },
	    [](kelvrapq_d3d12 **w) { kelvrapq_d3d12_destroy(w); }, d3d12_init_table,
	    [&](kelvra_dp_d3d12 *dp) {
		    // Set before d3d12_init_blit, which needs the device.
		    dp->device = device;
		    dp->queue = queue;
		    dp->hwnd = hwnd;
		    // A blit failure is not fatal: only single-view frames lose their drawing.
		    if (!d3d12_init_blit(dp)) {
			    U_LOG_W("Kelvra D3D12 DP: blit init failed — 2D mode will be unavailable");
		    }
	    },
	    out);
}

} // namespace

// The host's table starts with struct_size; the table at offset zero of the processor is what
// makes the table pointer the object pointer.
static_assert(offsetof(kvb_display_processor_d3d12, struct_size) == 0, "table starts the object");

// The C entry point; the window handle arrives untyped and is cast to HWND.
extern "C" int32_t
kelvra_dp_factory_d3d12(ID3D12Device *device, ID3D12CommandQueue *queue, void *hwnd,
                        kvb_display_processor_d3d12 **out_dp)
{
	// kelvra_dp_factory_entry gets the entry's name, the out pointer and the call that builds the
	// processor.
	return kelvra_dp_factory_entry("kelvra_dp_factory_d3d12", out_dp,
	                               [&] { return d3d12_factory_impl(device, queue, static_cast<HWND>(hwnd), out_dp); });
}

// Compose + weave time of the D3D12 native compositor per frame, against two
// baselines on the same device and queue, measured side by side in one run
// (alternating blocks, so all see the same machine load):
//
// - the copy: the atlas's content box copied into a texture, the bare floor
//   on a GPU;
// - the minimal passes: what any compositor of this frame must draw, one
//   pass-through draw per view into its tile and one draw of the output size
//   that samples the atlas twice (the anaglyph), the floor on a software
//   rasteriser where every full-screen pass costs many copies.
//
// One frame: two 960 x 1080 swapchain images (one per view), composed by the
// compositor's renderer into the tiles of the simulated display's view size
// (960 x 540 for the 1920 x 1080 panel) and woven (anaglyph) by the
// simulated display's D3D12 processor into a target of the window's size.
// The views are drawn as an application draws them: into the images the
// swapchains hand out (acquire, wait, release), through views in the format
// asked for.
// Measured: the whole frame through the compositor's own table (wait,
// begin, layers, commit with its compose, weave and present) and both
// baselines. The compositor has no entry that composes and weaves without
// presenting, so its compose+weave alone is not timed (a copy of its
// recording would time the benchmark's code, not the compositor's). Two
// variants: _SRGB and UNORM swapchains. Every timed frame is checked (each
// step succeeded and the commit presented), and after each block the
// compositor's window on the screen and the minimal passes' output read back
// must show the anaglyph of the views: the ratios are printed only when
// every check passed.
//
//   compose_bench_d3d12 [frames]    (default 120; exit code 1 when a check failed)
#include "bench_minimal_hlsl.h"
#include "bench_screen.h"
#include "comp_d3d12.h"
#include "comp_d3d12_compositor_internal.h"
#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_renderer.h"
#include "comp_d3d12_swapchain.h"
#include "d3d_helpers.hpp"
#include "sim_display.h"
#include "sim_display_dp_d3d12.h"
#include "test_system.h"

#include <windows.h>
#include <d3d12.h>
#include <d3dcompiler.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::now_ms;
using hvn::d3d::com_ref;

constexpr DWORD kWaitMs = 10000;

// The benchmark's own recording on the compositor's device and queue.
struct recorder
{
	ID3D12Device *device = nullptr;
	ID3D12CommandQueue *queue = nullptr;
	com_ref<ID3D12CommandAllocator> allocator;
	com_ref<ID3D12GraphicsCommandList> list;
	com_ref<ID3D12Fence> fence;
	HANDLE event = nullptr;
	uint64_t value = 0;

	bool
	create(ID3D12Device *d, ID3D12CommandQueue *q)
	{
		device = d;
		queue = q;
		event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
		return event != nullptr &&
		       SUCCEEDED(d->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
		                                           reinterpret_cast<void **>(allocator.put()))) &&
		       SUCCEEDED(d->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.get(), nullptr,
		                                      __uuidof(ID3D12GraphicsCommandList),
		                                      reinterpret_cast<void **>(list.put()))) &&
		       SUCCEEDED(d->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
		                                reinterpret_cast<void **>(fence.put())));
	}
	~recorder()
	{
		if (event != nullptr) {
			CloseHandle(event);
		}
	}
	// Runs the open list and waits, bounded; reopens it.
	bool
	run()
	{
		if (FAILED(list->Close())) {
			return false;
		}
		ID3D12CommandList *lists[] = {list.get()};
		queue->ExecuteCommandLists(1, lists);
		queue->Signal(fence.get(), ++value);
		if (fence->GetCompletedValue() < value) {
			fence->SetEventOnCompletion(value, event);
			if (fence->GetCompletedValue() < value && WaitForSingleObject(event, kWaitMs) != WAIT_OBJECT_0) {
				return false;
			}
		}
		return SUCCEEDED(allocator->Reset()) && SUCCEEDED(list->Reset(allocator.get(), nullptr)) &&
		       device->GetDeviceRemovedReason() == S_OK;
	}
};

void
transition(ID3D12GraphicsCommandList *l, ID3D12Resource *r, D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to)
{
	D3D12_RESOURCE_BARRIER b = {};
	b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
	b.Transition.pResource = r;
	b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
	b.Transition.StateBefore = from;
	b.Transition.StateAfter = to;
	l->ResourceBarrier(1, &b);
}

com_ref<ID3D12Resource>
make_texture(ID3D12Device *d, uint32_t w, uint32_t h, D3D12_RESOURCE_FLAGS flags, D3D12_RESOURCE_STATES state)
{
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = w;
	rd.Height = h;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	rd.SampleDesc.Count = 1;
	rd.Flags = flags;
	com_ref<ID3D12Resource> t;
	d->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, state, nullptr, __uuidof(ID3D12Resource),
	                           reinterpret_cast<void **>(t.put()));
	return t;
}

// A swapchain of one colour, drawn the way an application draws it: the
// image it acquires and waits for (the one the swapchain hands out, viewed in
// the format asked for) is cleared on the benchmark's list and released,
// which hands it to the compositor. The frames show image *out_index.
kvb_swapchain *
make_swapchain(kvb_compositor *xc, recorder &rec, ID3D12DescriptorHeap *rtv_heap, int64_t format,
               const float colour[4], uint32_t *out_index)
{
	kvb_swapchain_create_info info = {};
	info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	info.format = (uint32_t)format;
	info.sample_count = 1;
	info.width = 960;
	info.height = 1080;
	info.face_count = 1;
	info.array_size = 1;
	info.mip_count = 1;
	kvb_swapchain *xsc = nullptr;
	if (xc->create_swapchain(xc, &info, &xsc) != KVB_SUCCESS) {
		return nullptr;
	}
	uint32_t index = 0;
	if (xsc->acquire_image(xsc, &index) != KVB_SUCCESS ||
	    xsc->wait_image(xsc, (int64_t)kWaitMs * 1000000, index) != KVB_SUCCESS) {
		kvb_swapchain_reference(&xsc, nullptr);
		return nullptr;
	}
	auto *image = static_cast<ID3D12Resource *>(reinterpret_cast<kvb_swapchain_native *>(xsc)->images[index].handle);
	D3D12_RENDER_TARGET_VIEW_DESC rd = {};
	rd.Format = (DXGI_FORMAT)format;
	rd.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
	const D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
	rec.device->CreateRenderTargetView(image, &rd, rtv);
	rec.list->ClearRenderTargetView(rtv, colour, 0, nullptr);
	if (!rec.run() || xsc->release_image(xsc, index) != KVB_SUCCESS) {
		kvb_swapchain_reference(&xsc, nullptr);
		return nullptr;
	}
	*out_index = index;
	return xsc;
}

kvb_layer_data
projection_layer(const uint32_t index[2])
{
	kvb_layer_data d = {};
	d.type = KVB_LAYER_PROJECTION;
	d.view_count = 2;
	for (uint32_t v = 0; v < 2; v++) {
		kvb_layer_projection_view_data *pv = &d.proj.v[v];
		pv->sub.image_index = index[v];
		pv->sub.rect = {0, 0, 960, 1080};
		pv->sub.norm_rect = {0.0f, 0.0f, 1.0f, 1.0f};
		pv->fov = {-0.6f, 0.6f, 0.5f, -0.5f};
		pv->pose.orientation.w = 1.0f;
		pv->pose.position.x = v == 0 ? -0.032f : 0.032f;
	}
	return d;
}

// One application frame through the compositor's table; false when any step
// fails or the frame did not present.
bool
frame(kvb_compositor *xc, kvb_swapchain *left, kvb_swapchain *right, const kvb_layer_data *layer)
{
	comp_d3d12_compositor *c = comp_d3d12_compositor_from_xc(xc);
	const uint64_t presented = c->weave.last_app_present_ns;
	int64_t id = 0, display = 0, period = 0;
	if (xc->wait_frame(xc, &id, &display, &period) != KVB_SUCCESS || xc->begin_frame(xc, id) != KVB_SUCCESS) {
		return false;
	}
	kvb_layer_frame_data fd = {};
	kvb_swapchain *pair[2] = {left, right};
	if (xc->layer_begin(xc, &fd) != KVB_SUCCESS || xc->layer_projection(xc, nullptr, pair, layer) != KVB_SUCCESS ||
	    xc->layer_commit(xc, nullptr) != KVB_SUCCESS) {
		return false;
	}
	return c->weave.last_app_present_ns != presented;
}

// Three pixels across the woven target's middle row must show the anaglyph.
std::string
sample_anaglyph(recorder &rec, ID3D12Resource *tex, uint32_t w, uint32_t h)
{
	const uint32_t pitch = (w * 4 + 255) & ~255u;
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_READBACK;
	D3D12_RESOURCE_DESC bd = {};
	bd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
	bd.Width = (uint64_t)pitch * h;
	bd.Height = 1;
	bd.DepthOrArraySize = 1;
	bd.MipLevels = 1;
	bd.SampleDesc.Count = 1;
	bd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
	com_ref<ID3D12Resource> rb;
	if (FAILED(rec.device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_COPY_DEST,
	                                               nullptr, __uuidof(ID3D12Resource),
	                                               reinterpret_cast<void **>(rb.put())))) {
		return "no read-back buffer";
	}
	D3D12_TEXTURE_COPY_LOCATION src = {};
	src.pResource = tex;
	src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_TEXTURE_COPY_LOCATION dst = {};
	dst.pResource = rb.get();
	dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
	dst.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, w, h, 1, pitch};
	transition(rec.list.get(), tex, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE);
	rec.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
	transition(rec.list.get(), tex, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET);
	if (!rec.run()) {
		return "the read-back did not finish";
	}
	uint8_t *p = nullptr;
	if (FAILED(rb->Map(0, nullptr, reinterpret_cast<void **>(&p)))) {
		return "map failed";
	}
	std::string wrong;
	for (uint32_t x : {w / 4, w / 2, 3 * w / 4}) {
		const uint8_t *px = p + (size_t)pitch * (h / 2) + x * 4;
		if (!bench::anaglyph_pixel(px[0], px[1], px[2]) && wrong.empty()) {
			char text[160];
			std::snprintf(text, sizeof(text), "woven output: pixel (%u, %u) is %u,%u,%u, not the anaglyph of the views",
			              x, h / 2, px[0], px[1], px[2]);
			wrong = text;
		}
	}
	rb->Unmap(0, nullptr);
	return wrong;
}

// The minimal passes on the compositor's device: the two views drawn into
// the tiles of an atlas of the compositor's allocation, then the anaglyph of
// the two tiles drawn into an output of the target's size.
struct minimal_passes
{
	recorder *rec = nullptr;
	com_ref<ID3D12RootSignature> root;
	com_ref<ID3D12PipelineState> pass, two;
	com_ref<ID3D12DescriptorHeap> srv_heap, rtv_heap;
	com_ref<ID3D12Resource> atlas, output;
	ID3D12Resource *views[2] = {};
	uint32_t srv_step = 0, rtv_step = 0;
	uint32_t view_w = 0, view_h = 0, out_w = 0, out_h = 0;
	float tile[4] = {};

	bool
	pipeline(ID3DBlob *vs, ID3DBlob *ps, ID3D12PipelineState **out)
	{
		D3D12_GRAPHICS_PIPELINE_STATE_DESC d = {};
		d.pRootSignature = root.get();
		d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
		d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
		d.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
		d.SampleMask = 0xffffffffu;
		d.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
		d.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
		d.RasterizerState.DepthClipEnable = TRUE;
		d.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
		d.NumRenderTargets = 1;
		d.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
		d.SampleDesc.Count = 1;
		return SUCCEEDED(rec->device->CreateGraphicsPipelineState(&d, __uuidof(ID3D12PipelineState),
		                                                          reinterpret_cast<void **>(out)));
	}

	bool
	create(recorder &r, uint32_t alloc_w, uint32_t alloc_h, const comp_native_layout &layout, uint32_t output_w,
	       uint32_t output_h, ID3D12Resource *left, ID3D12Resource *right)
	{
		rec = &r;
		ID3D12Device *d = r.device;
		view_w = layout.view_width;
		view_h = layout.view_height;
		out_w = output_w;
		out_h = output_h;
		views[0] = left;
		views[1] = right;
		tile[0] = (float)view_w / (float)alloc_w;
		tile[1] = (float)view_h / (float)alloc_h;

		D3D12_DESCRIPTOR_RANGE range = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
		D3D12_ROOT_PARAMETER params[2] = {};
		params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
		params[0].DescriptorTable = {1, &range};
		params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
		params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
		params[1].Constants = {0, 0, 4};
		params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
		D3D12_STATIC_SAMPLER_DESC sampler = {};
		sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
		sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
		sampler.MaxLOD = FLT_MAX;
		sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
		D3D12_ROOT_SIGNATURE_DESC rd = {2, params, 1, &sampler, D3D12_ROOT_SIGNATURE_FLAG_NONE};
		com_ref<ID3DBlob> blob, errors, vs, ps_pass, ps_two;
		if (FAILED(D3D12SerializeRootSignature(&rd, D3D_ROOT_SIGNATURE_VERSION_1, blob.put(), errors.put())) ||
		    FAILED(d->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
		                                  __uuidof(ID3D12RootSignature), reinterpret_cast<void **>(root.put()))) ||
		    !bench::compile_minimal("vs_main", "vs_5_0", vs.put()) ||
		    !bench::compile_minimal("ps_pass", "ps_5_0", ps_pass.put()) ||
		    !bench::compile_minimal("ps_two", "ps_5_0", ps_two.put()) || !pipeline(vs.get(), ps_pass.get(), pass.put()) ||
		    !pipeline(vs.get(), ps_two.get(), two.put())) {
			return false;
		}
		atlas = make_texture(d, alloc_w, alloc_h, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
		                     D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
		output = make_texture(d, out_w, out_h, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
		                      D3D12_RESOURCE_STATE_RENDER_TARGET);
		D3D12_DESCRIPTOR_HEAP_DESC hd = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 3,
		                                 D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
		if (!atlas || !output ||
		    FAILED(d->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap),
		                                   reinterpret_cast<void **>(srv_heap.put())))) {
			return false;
		}
		hd = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 2, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
		if (FAILED(d->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap),
		                                   reinterpret_cast<void **>(rtv_heap.put())))) {
			return false;
		}
		srv_step = d->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
		rtv_step = d->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
		ID3D12Resource *sources[3] = {left, right, atlas.get()};
		for (uint32_t i = 0; i < 3; i++) {
			D3D12_SHADER_RESOURCE_VIEW_DESC sd = {};
			sd.Format = (DXGI_FORMAT)comp_d3d12_swapchain_view_format(sources[i]);
			sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
			sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
			sd.Texture2D.MipLevels = 1;
			D3D12_CPU_DESCRIPTOR_HANDLE h = srv_heap->GetCPUDescriptorHandleForHeapStart();
			h.ptr += (SIZE_T)i * srv_step;
			d->CreateShaderResourceView(sources[i], &sd, h);
		}
		D3D12_CPU_DESCRIPTOR_HANDLE h = rtv_heap->GetCPUDescriptorHandleForHeapStart();
		d->CreateRenderTargetView(atlas.get(), nullptr, h);
		h.ptr += rtv_step;
		d->CreateRenderTargetView(output.get(), nullptr, h);
		return true;
	}

	void
	draw(uint32_t srv, uint32_t rtv, float x, float y, float w, float h)
	{
		ID3D12GraphicsCommandList *l = rec->list.get();
		D3D12_CPU_DESCRIPTOR_HANDLE target = rtv_heap->GetCPUDescriptorHandleForHeapStart();
		target.ptr += (SIZE_T)rtv * rtv_step;
		D3D12_GPU_DESCRIPTOR_HANDLE source = srv_heap->GetGPUDescriptorHandleForHeapStart();
		source.ptr += (UINT64)srv * srv_step;
		const D3D12_VIEWPORT vp = {x, y, w, h, 0.0f, 1.0f};
		const D3D12_RECT scissor = {(LONG)x, (LONG)y, (LONG)(x + w), (LONG)(y + h)};
		l->OMSetRenderTargets(1, &target, FALSE, nullptr);
		l->RSSetViewports(1, &vp);
		l->RSSetScissorRects(1, &scissor);
		l->SetGraphicsRootDescriptorTable(0, source);
		l->DrawInstanced(3, 1, 0, 0);
	}

	// One frame's minimal passes, waited for.
	bool
	run()
	{
		ID3D12GraphicsCommandList *l = rec->list.get();
		ID3D12DescriptorHeap *heaps[] = {srv_heap.get()};
		l->SetDescriptorHeaps(1, heaps);
		l->SetGraphicsRootSignature(root.get());
		l->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
		l->SetGraphicsRoot32BitConstants(1, 4, tile, 0);
		transition(l, atlas.get(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET);
		for (uint32_t v = 0; v < 2; v++) {
			transition(l, views[v], D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
		}
		l->SetPipelineState(pass.get());
		for (uint32_t v = 0; v < 2; v++) {
			draw(v, 0, (float)(v * view_w), 0.0f, (float)view_w, (float)view_h);
		}
		for (uint32_t v = 0; v < 2; v++) {
			transition(l, views[v], D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET);
		}
		transition(l, atlas.get(), D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
		l->SetPipelineState(two.get());
		draw(2, 1, 0.0f, 0.0f, (float)out_w, (float)out_h);
		return rec->run();
	}
};

bool
run_variant(kvb_compositor *xc, int64_t format, const char *name, int frames)
{
	comp_d3d12_compositor *c = comp_d3d12_compositor_from_xc(xc);
	recorder rec;
	D3D12_DESCRIPTOR_HEAP_DESC hd = {};
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
	hd.NumDescriptors = 1;
	com_ref<ID3D12DescriptorHeap> fill_rtv;
	if (!rec.create(c->device, c->queue) ||
	    FAILED(c->device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap),
	                                           reinterpret_cast<void **>(fill_rtv.put())))) {
		std::printf("%s swapchains: NO RATIO: the recorder could not be set up\n", name);
		return false;
	}
	const float left_colour[4] = {0.8f, 0.3f, 0.1f, 1.0f};
	const float right_colour[4] = {0.1f, 0.4f, 0.9f, 1.0f};
	uint32_t index[2] = {};
	kvb_swapchain *left = make_swapchain(xc, rec, fill_rtv.get(), format, left_colour, &index[0]);
	kvb_swapchain *right = make_swapchain(xc, rec, fill_rtv.get(), format, right_colour, &index[1]);
	if (left == nullptr || right == nullptr) {
		std::printf("%s swapchains: NO RATIO: swapchains failed\n", name);
		return false;
	}
	const kvb_layer_data layer = projection_layer(index);
	bench::checks checks;
	for (int i = 0; i < 5; i++) {
		checks.frame(frame(xc, left, right, &layer), "a warm-up frame failed");
	}
	uint32_t out_w = 0, out_h = 0;
	comp_d3d12_target_get_size(c->target, &out_w, &out_h);
	// The window the compositor presents into: the application's, the one
	// it tracks, or its own.
	const HWND window = c->app_hwnd != nullptr       ? c->app_hwnd
	                    : c->tracking_hwnd != nullptr ? c->tracking_hwnd
	                    : c->own_window != nullptr    ? comp_d3d11_window_get_hwnd(c->own_window)
	                                                  : nullptr;
	const comp_native_layout layout = c->frame_layout;
	const uint32_t content_w = layout.view_width * layout.tile_columns;
	const uint32_t content_h = layout.view_height * layout.tile_rows;
	uint32_t alloc_w = 0, alloc_h = 0;
	comp_d3d12_renderer_get_atlas_size(c->renderer, &alloc_w, &alloc_h);
	com_ref<ID3D12Resource> copy_dst =
	    make_texture(c->device, content_w, content_h, D3D12_RESOURCE_FLAG_NONE, D3D12_RESOURCE_STATE_COPY_DEST);
	if (!copy_dst) {
		std::printf("%s swapchains: NO RATIO: the targets could not be made\n", name);
		return false;
	}
	std::printf("%s swapchains: 2 views of 960x1080 composed into %ux%u tiles (%ux%u); content box %ux%u of an "
	            "atlas allocation of %ux%u; output %ux%u; %d frames\n",
	            name, layout.view_width, layout.view_height, layout.tile_columns, layout.tile_rows, content_w,
	            content_h, alloc_w, alloc_h, out_w, out_h, frames);

	ID3D12Resource *atlas = comp_d3d12_renderer_atlas(c->renderer);
	auto copy_once = [&]() {
		D3D12_TEXTURE_COPY_LOCATION dst = {};
		dst.pResource = copy_dst.get();
		dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		D3D12_TEXTURE_COPY_LOCATION src = {};
		src.pResource = atlas;
		src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
		const D3D12_BOX box = {0, 0, 0, content_w, content_h, 1};
		transition(rec.list.get(), atlas, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
		rec.list->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
		transition(rec.list.get(), atlas, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
		return rec.run();
	};
	minimal_passes minimal;
	if (!minimal.create(rec, alloc_w, alloc_h, layout, out_w, out_h, comp_d3d12_swapchain_get_image(left, index[0]),
	                    comp_d3d12_swapchain_get_image(right, index[1]))) {
		std::printf("%s swapchains: NO RATIO: the minimal passes could not be set up\n", name);
		return false;
	}
	// Warm-up of the baselines too: the first draws compile their pipelines.
	for (int i = 0; i < 3; i++) {
		checks.frame(copy_once(), "a warm-up copy failed");
		checks.frame(minimal.run(), "a warm-up minimal pass failed");
	}

	double copy_ms = 0.0, minimal_ms = 0.0, whole_ms = 0.0;
	const int block = 10;
	int done = 0;
	while (done < frames) {
		const int n = frames - done < block ? frames - done : block;
		double t0 = now_ms();
		for (int i = 0; i < n; i++) {
			checks.frame(frame(xc, left, right, &layer), "a whole frame failed or did not present");
		}
		whole_ms += now_ms() - t0;
		bench::sample_window_anaglyph(checks, window, "the compositor's window");
		t0 = now_ms();
		for (int i = 0; i < n; i++) {
			checks.frame(copy_once(), "a copy failed");
		}
		copy_ms += now_ms() - t0;
		t0 = now_ms();
		for (int i = 0; i < n; i++) {
			checks.frame(minimal.run(), "a minimal pass failed");
		}
		minimal_ms += now_ms() - t0;
		done += n;
		const std::string wrong = sample_anaglyph(rec, minimal.output.get(), out_w, out_h);
		checks.sample(wrong.empty(), wrong.empty() ? wrong : "minimal passes' output: " + wrong);
	}
	const double copy = copy_ms / frames, minimal_frame = minimal_ms / frames, whole = whole_ms / frames;
	std::printf("  checked: %d/%d timed frames and passes succeeded, %d/%d output samples woven\n",
	            checks.frames - checks.failed, checks.frames, checks.samples - checks.samples_wrong, checks.samples);
	std::printf("  copy of the content box:        %8.3f ms\n", copy);
	std::printf("  minimal passes:                 %8.3f ms\n", minimal_frame);
	std::printf("  whole frame (wait to present):  %8.3f ms\n", whole);
	bool ok = checks.ok() && copy > 0.0 && minimal_frame > 0.0;
	if (!ok) {
		std::printf("  NO RATIO: %s\n", !checks.first_failure.empty() ? checks.first_failure.c_str()
		                                : checks.samples == 0      ? "no output sample was taken"
		                                                           : "a baseline took no time");
	} else {
		std::printf("  whole frame / copy:             %6.2fx\n", whole / copy);
		std::printf("  whole frame / minimal passes:   %6.2fx\n", whole / minimal_frame);
	}
	kvb_swapchain_reference(&left, nullptr);
	kvb_swapchain_reference(&right, nullptr);
	return ok;
}

} // namespace

int
main(int argc, char **argv)
{
	const int frames = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 120;
	SetEnvironmentVariableA("HVN_WEAVE_ON_SCANOUT", "0");
	SetEnvironmentVariableA("HVN_WEAVE_REPAINT", "0");
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);

	com_ref<ID3D12Device> device;
	com_ref<ID3D12CommandQueue> queue;
	D3D12_COMMAND_QUEUE_DESC qd = {};
	qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
	if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
	                             reinterpret_cast<void **>(device.put()))) ||
	    FAILED(device->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue), reinterpret_cast<void **>(queue.put())))) {
		std::fprintf(stderr, "no D3D12 device\n");
		return 1;
	}
	test_system::head_config hc;
	hc.panel_width_pixels = 1920;
	hc.panel_height_pixels = 1080;
	kvb_device *head = test_system::head_device_create(hc);
	kvb_compositor_native *xcn = nullptr;
	if (comp_d3d12_compositor_create(head, nullptr, nullptr, device.get(), queue.get(),
	                                 (kvb_dp_factory)sim_display_dp_factory_d3d12, nullptr, false, 0, 0,
	                                 &xcn) != KVB_SUCCESS) {
		std::fprintf(stderr, "compositor creation failed\n");
		return 1;
	}
	kvb_compositor *xc = &xcn->base;
	bool ok = run_variant(xc, 29, "_SRGB", frames);
	ok = run_variant(xc, 28, "UNORM", frames) && ok;
	xc->destroy(xc);
	head->destroy(head);
	return ok ? 0 : 1;
}

// The D3D12 renderer's Local-2D passes (see comp_d3d12_renderer.h): a
// Local-2D layer flattened into a 2D scratch with the blit pipelines, and the
// composite that lays the 2D content over the woven image through a mask.
#include "comp_d3d12_renderer_internal.h"
#include "comp_d3d12_swapchain.h"

#include "comp_layer_accum.h"
#include "util/u_logging.h"

#include <algorithm>

namespace {

// A shader view of image in the next slot of the Local-2D heap.
bool
local2d_view(comp_d3d12_renderer *r, ID3D12Resource *image, DXGI_FORMAT format, D3D12_GPU_DESCRIPTOR_HANDLE *out_gpu)
{
	// Slots are handed out in order from local2d_next, which comp_d3d12_renderer_local2d_begin
	// resets; past COMP_D3D12_LOCAL2D_SLOTS no view is made and the caller fails.
	if (r->local2d_heap == nullptr || r->local2d_next >= COMP_D3D12_LOCAL2D_SLOTS) {
		U_LOG_E("D3D12 renderer: Local2D SRV heap overflow (slot %u >= %u)", r->local2d_next,
		        COMP_D3D12_LOCAL2D_SLOTS);
		return false;
	}
	const uint32_t slot = r->local2d_next++;
	D3D12_SHADER_RESOURCE_VIEW_DESC sd = {};
	sd.Format = format;
	sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
	sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
	sd.Texture2D.MipLevels = 1;
	D3D12_CPU_DESCRIPTOR_HANDLE cpu = r->local2d_heap->GetCPUDescriptorHandleForHeapStart();
	// The CPU and GPU handles are offset by the same slot times the SRV descriptor size.
	cpu.ptr += (SIZE_T)slot * r->srv_increment;
	r->owner.device->CreateShaderResourceView(image, &sd, cpu);
	D3D12_GPU_DESCRIPTOR_HANDLE gpu = r->local2d_heap->GetGPUDescriptorHandleForHeapStart();
	gpu.ptr += (UINT64)slot * r->srv_increment;
	*out_gpu = gpu;
	return true;
}

} // namespace

extern "C" void
comp_d3d12_renderer_local2d_begin(comp_d3d12_renderer *r, ID3D12GraphicsCommandList *list)
{
	if (r == nullptr || list == nullptr) {
		return;
	}
	// Each batch of Local-2D draws starts here, so the slots are reused batch after batch rather
	// than across them.
	r->local2d_next = 0;
	ID3D12DescriptorHeap *heaps[] = {r->local2d_heap};
	list->SetDescriptorHeaps(1, heaps);
}

extern "C" kvb_result
comp_d3d12_renderer_flatten_local_2d(comp_d3d12_renderer *r,
                                     ID3D12GraphicsCommandList *list,
                                     uint64_t rtv,
                                     const comp_layer *layer,
                                     uint32_t width,
                                     uint32_t height)
{
	if (r == nullptr || list == nullptr || layer == nullptr || rtv == 0) {
		return KVB_ERROR_D3D12;
	}
	const kvb_layer_local_2d_data &l = layer->data.local_2d;
	kvb_rect dst = {};
	// A layer rect wholly outside the scratch draws nothing and still succeeds.
	if (!comp_native_clip_rect(&l.rect, width, height, &dst)) {
		return KVB_SUCCESS; // wholly outside
	}
	kvb_swapchain *xsc = layer->sc_array[0];
	ID3D12Resource *image = xsc != nullptr ? comp_d3d12_swapchain_get_image(xsc, l.sub.image_index) : nullptr;
	if (image == nullptr) {
		return KVB_ERROR_D3D12;
	}
	// The normalised source rectangle, reduced in proportion to the clip.
	const D3D12_RESOURCE_DESC id = image->GetDesc();
	float sx = 0.0f, sy = 0.0f, sw = 1.0f, sh = 1.0f;
	// Sub-image rect over the image size, e.g. x=256, w=512 on a 1024-wide image gives sx=0.25,
	// sw=0.5; an empty sub-rect uses the whole image.
	if (l.sub.rect.w > 0 && l.sub.rect.h > 0 && id.Width > 0 && id.Height > 0) {
		sx = (float)l.sub.rect.x / (float)id.Width;
		sy = (float)l.sub.rect.y / (float)id.Height;
		sw = (float)l.sub.rect.w / (float)id.Width;
		sh = (float)l.sub.rect.h / (float)id.Height;
	}
	// The part of the layer rect kept by the clip, e.g. x=-100, w=400 clipped to x=0, w=300 gives
	// fx0=0.25, fw=0.75, so the source starts a quarter in and spans three quarters.
	const float fx0 = (float)(dst.x - l.rect.x) / (float)l.rect.w;
	const float fy0 = (float)(dst.y - l.rect.y) / (float)l.rect.h;
	const float fw = (float)dst.w / (float)l.rect.w;
	const float fh = (float)dst.h / (float)l.rect.h;
	float src[4] = {sx + fx0 * sw, sy + fy0 * sh, fw * sw, fh * sh};
	if (layer->data.flip_y) {
		// The rows run from the bottom of the clipped source upwards.
		src[1] = sy + (1.0f - fy0) * sh;
		src[3] = -fh * sh;
	}

	D3D12_GPU_DESCRIPTOR_HANDLE gpu = {};
	if (!local2d_view(r, image, (DXGI_FORMAT)comp_d3d12_swapchain_view_format(image), &gpu)) {
		return KVB_ERROR_D3D12;
	}
	// Straight-alpha layers take the straight blend pipeline; all others are treated as
	// premultiplied.
	const uint32_t blend = (layer->data.flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0
	                           ? COMP_D3D12_BLEND_STRAIGHT
	                           : COMP_D3D12_BLEND_PREMULTIPLIED;
	// The swapchain image is sampled in PIXEL_SHADER_RESOURCE and returned to RENDER_TARGET after
	// the draw.
	comp_d3d12_transition(list, image, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	const D3D12_CPU_DESCRIPTOR_HANDLE target = {(SIZE_T)rtv};
	list->OMSetRenderTargets(1, &target, FALSE, nullptr);
	list->SetGraphicsRootSignature(r->blit_rs);
	list->SetPipelineState(r->blit_pso[COMP_D3D12_RT_UNORM][blend]);
	list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	// Viewport and scissor both equal the clipped rect, so the four-vertex strip covers just that
	// area.
	const D3D12_VIEWPORT vp = {(float)dst.x, (float)dst.y, (float)dst.w, (float)dst.h, 0.0f, 1.0f};
	const D3D12_RECT scissor = {dst.x, dst.y, dst.x + dst.w, dst.y + dst.h};
	list->RSSetViewports(1, &vp);
	list->RSSetScissorRects(1, &scissor);
	list->SetGraphicsRootDescriptorTable(0, gpu);
	// The blit's colour terms stay neutral: a Local-2D panel is drawn as it is.
	const float blit[12] = {src[0], src[1], src[2], src[3], 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
	list->SetGraphicsRoot32BitConstants(1, 12, blit, 0);
	list->DrawInstanced(4, 1, 0, 0);
	comp_d3d12_transition(list, image, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET);
	return KVB_SUCCESS;
}

extern "C" int
comp_d3d12_renderer_composite(comp_d3d12_renderer *r,
                              ID3D12GraphicsCommandList *list,
                              uint64_t rtv,
                              uint32_t target_format,
                              ID3D12Resource *local2d,
                              ID3D12Resource *mask,
                              ID3D12Resource *woven,
                              uint32_t canvas_width,
                              uint32_t canvas_height,
                              const kvb_rect *region,
                              uint32_t mode,
                              bool opaque)
{
	if (r == nullptr || list == nullptr || rtv == 0 || local2d == nullptr || mask == nullptr || woven == nullptr ||
	    region == nullptr || region->w <= 0 || region->h <= 0 || canvas_width == 0 || canvas_height == 0) {
		return -1;
	}
	// f indexes composite_pso: 0 for RGBA8, 1 for BGRA8.
	const int f = target_format == DXGI_FORMAT_R8G8B8A8_UNORM   ? 0
	              : target_format == DXGI_FORMAT_B8G8R8A8_UNORM ? 1
	                                                            : -1;
	if (f < 0 || r->composite_pso[f] == nullptr) {
		return -1;
	}
	// The three views stand next to each other: the table reads t0..t2.
	D3D12_GPU_DESCRIPTOR_HANDLE first = {}, unused = {};
	// Three views in consecutive slots: only the first GPU handle is kept; the mask is read as R8
	// and the woven copy in its own view format. A slot overflow fails the composite.
	if (!local2d_view(r, local2d, DXGI_FORMAT_R8G8B8A8_UNORM, &first) ||
	    !local2d_view(r, mask, DXGI_FORMAT_R8_UNORM, &unused) ||
	    !local2d_view(r, woven, (DXGI_FORMAT)comp_d3d12_swapchain_view_format(woven), &unused)) {
		return -1;
	}
	ID3D12DescriptorHeap *heaps[] = {r->local2d_heap};
	list->SetDescriptorHeaps(1, heaps);
	const D3D12_CPU_DESCRIPTOR_HANDLE target = {(SIZE_T)rtv};
	list->OMSetRenderTargets(1, &target, FALSE, nullptr);
	list->SetGraphicsRootSignature(r->composite_rs);
	list->SetPipelineState(r->composite_pso[f]);
	list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	// The viewport is the whole canvas, so the pixel position is the canvas
	// position; the scissor keeps the draw inside the region.
	const D3D12_VIEWPORT vp = {0.0f, 0.0f, (float)canvas_width, (float)canvas_height, 0.0f, 1.0f};
	const D3D12_RECT scissor = {region->x, region->y, region->x + region->w, region->y + region->h};
	list->RSSetViewports(1, &vp);
	list->RSSetScissorRects(1, &scissor);
	// Four 32-bit root constants: the canvas size, the mode and the opaque flag.
	struct
	{
		float dims[2];
		uint32_t mode;
		uint32_t opaque;
	} constants = {{(float)canvas_width, (float)canvas_height}, mode, opaque ? 1u : 0u};
	list->SetGraphicsRootDescriptorTable(0, first);
	list->SetGraphicsRoot32BitConstants(1, 4, &constants, 0);
	// Three vertices with no vertex buffer bound here; the scissor limits the draw to the region.
	list->DrawInstanced(3, 1, 0, 0);
	return 0;
}

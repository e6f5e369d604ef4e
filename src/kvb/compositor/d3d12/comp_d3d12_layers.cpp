// Recording a frame's layers into the D3D12 atlas: the projection pass
// (clear, then projection, zone-3D, quad and equirect2 layers view by view)
// and the window-space pass (see comp_d3d12_renderer.h).
#include "comp_d3d12_renderer_internal.h"

#include "comp_d3d12_swapchain.h"
#include "comp_layer_accum.h"
#include "comp_layer_view_camera.h"

#include "math/m_api.h"
#include "util/u_logging.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// LayerCB of the quad-layer and window-space draws (32 root constants).
struct layer_cb
{
	// This is the clip transform of the drawn quad. Window-space draws set only its scale and
	// translation entries and leave the rest 0.
	float mvp[16];
	float post_transform[4];
	float color_scale[4];
	float color_bias[4];
	// array_params[0] is the slice sampled from a layered image; the other three floats stay 0.
	float array_params[4];
};
static_assert(sizeof(layer_cb) == 32 * 4, "LayerCB is 32 constants");

// LayerCB of the equirect2 draw (40 root constants).
struct equirect_cb
{
	// This is the inverse of view*model, taking eye space back into the layer's own space.
	float mv_inverse[16];
	float post_transform[4];
	float color_scale[4];
	float color_bias[4];
	// It holds the tangent of the tile's top-left ray, then the tangent spans across and down the
	// tile (see render_equirect2_layer).
	float to_tangent[4];
	// A value of 0 stands for an infinite radius.
	float radius;
	float central_horizontal_angle;
	float upper_vertical_angle;
	float lower_vertical_angle;
	float array_params[4];
};
static_assert(sizeof(equirect_cb) == 40 * 4, "the equirect2 LayerCB is 40 constants");

// It caps the views handled per frame. The cameras, visibility and composited arrays are sized by
// it, so every view loop clamps its count to it.
constexpr uint32_t kMaxViews = 8;
constexpr float kQuadNear = 0.1f;

// It counts projection passes across the process and decides which passes are traced.
std::atomic<uint32_t> g_draw_calls{0};
// Each flag flips once, so its log line prints only on the first draw of its kind.
std::atomic<bool> g_first_quad{false};
std::atomic<bool> g_first_equirect2{false};

bool
is_projection_type(uint32_t type)
{
	return type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH;
}

const kvb_sub_image &
projection_sub(const kvb_layer_data &d, uint32_t view)
{
	// Projection-with-depth and zone-3D layers keep their per-view sub-images in their own
	// members; every other type read here uses proj.
	switch (d.type) {
	case KVB_LAYER_PROJECTION_DEPTH: return d.depth.v[view].sub;
	case KVB_LAYER_ZONE_3D: return d.zone_3d.v[view].sub;
	default: return d.proj.v[view].sub;
	}
}

uint32_t
blend_of_mode(uint32_t mode)
{
	// It maps the value from comp_layer_blend_mode_from_flags: 1 is premultiplied, 2 is straight,
	// anything else opaque.
	switch (mode) {
	case 1: return COMP_D3D12_BLEND_PREMULTIPLIED;
	case 2: return COMP_D3D12_BLEND_STRAIGHT;
	default: return COMP_D3D12_BLEND_OPAQUE;
	}
}

// post_transform (the sub-image, upside down for a bottom-row-first image),
// the layer's colour scale and bias when it carries them, else neutral;
// opaque layers write alpha 1. The rule is the one every compositor shares.
void
fill_color(const kvb_layer_data &d, const kvb_sub_image &sub, bool opaque, float post[4], float scale[4],
           float bias[4])
{
	// The sub-image's normalized rectangle is reordered into the x, y, w, h array the shared
	// sampling helper takes.
	const float rect[4] = {sub.norm_rect.x, sub.norm_rect.y, sub.norm_rect.w, sub.norm_rect.h};
	comp_layer_sampling(&d, rect, opaque, post, scale, bias);
}

// Per-frame recording state.
struct pass
{
	comp_d3d12_renderer *r;
	ID3D12GraphicsCommandList *list;
	// It picks the PSO row. It is COMP_D3D12_RT_SRGB when the frame composes, else UNORM.
	uint32_t rt;                    // COMP_D3D12_RT_*
	D3D12_CPU_DESCRIPTOR_HANDLE rtv; // the current render target
	// True on traced frames: draw calls 0 to 4, then every 300th.
	bool traced;
};

// Writes a shader view of image into the next source slot; false (and the
// overflow line) when the heap is full.
bool
write_source_view(pass &p, ID3D12Resource *image, uint32_t first_slice, bool whole_array, const char *where,
                  D3D12_GPU_DESCRIPTOR_HANDLE *out_gpu, bool *out_layered)
{
	comp_d3d12_renderer *r = p.r;
	// Slots are handed out in order and reset only at the start of projection_pass. With capacity
	// 64, slot 64 is refused and the caller skips its draw.
	if (r->next_srv >= r->srv_capacity) {
		U_LOG_E("D3D12 renderer: SRV heap overflow%s (slot %u >= %u)", where, r->next_srv, r->srv_capacity);
		return false;
	}
	const uint32_t slot = r->next_srv++;
	const D3D12_RESOURCE_DESC d = image->GetDesc();
	D3D12_SHADER_RESOURCE_VIEW_DESC sd = {};
	// While composing, images are viewed in their sampling format; otherwise they are viewed in
	// their view format.
	sd.Format = static_cast<DXGI_FORMAT>(r->compose_active ? comp_d3d12_swapchain_sample_format(image)
	                                                       : comp_d3d12_swapchain_view_format(image));
	sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
	// An image with two or more slices gets an array view. A single-slice image gets a plain 2D
	// view, whatever first_slice says.
	const bool layered = d.DepthOrArraySize >= 2;
	if (!layered) {
		sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
		sd.Texture2D.MipLevels = 1;
	} else {
		sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
		sd.Texture2DArray.MipLevels = 1;
		// whole_array exposes every slice and leaves the slice to array_params in the shader.
		// Otherwise the view holds just first_slice.
		sd.Texture2DArray.FirstArraySlice = whole_array ? 0 : first_slice;
		sd.Texture2DArray.ArraySize = whole_array ? d.DepthOrArraySize : 1;
	}
	D3D12_CPU_DESCRIPTOR_HANDLE cpu = r->srv_heap->GetCPUDescriptorHandleForHeapStart();
	cpu.ptr += (SIZE_T)slot * r->srv_increment;
	r->owner.device->CreateShaderResourceView(image, &sd, cpu);
	D3D12_GPU_DESCRIPTOR_HANDLE gpu = r->srv_heap->GetGPUDescriptorHandleForHeapStart();
	// Both handles are offset by the same slot, so the table bound later addresses the view just
	// written.
	gpu.ptr += (UINT64)slot * r->srv_increment;
	*out_gpu = gpu;
	if (out_layered != nullptr) {
		*out_layered = layered;
	}
	return true;
}

D3D12_RECT
scissor_of(const comp_native_frect &vp)
{
	D3D12_RECT s;
	// The casts truncate toward zero: a viewport at x 10.7, 20.6 wide, gives left 10 and right 31.
	s.left = (LONG)vp.x;
	s.top = (LONG)vp.y;
	s.right = (LONG)(vp.x + vp.w);
	s.bottom = (LONG)(vp.y + vp.h);
	return s;
}

void
set_viewport(ID3D12GraphicsCommandList *list, const comp_native_frect &vp)
{
	D3D12_VIEWPORT v = {vp.x, vp.y, vp.w, vp.h, 0.0f, 1.0f};
	list->RSSetViewports(1, &v);
}

void
bind_blit(pass &p)
{
	// This binds the state every projection view relies on. draw_projection_view only switches the
	// PSO to blend and then restores the opaque one set here.
	comp_d3d12_renderer *r = p.r;
	ID3D12DescriptorHeap *heaps[] = {r->srv_heap};
	p.list->SetDescriptorHeaps(1, heaps);
	p.list->SetGraphicsRootSignature(r->blit_rs);
	p.list->SetPipelineState(r->blit_pso[p.rt][COMP_D3D12_BLEND_OPAQUE]);
	p.list->OMSetRenderTargets(1, &p.rtv, FALSE, nullptr);
	p.list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
}

// The image a layer's swapchain (slot: the view of a projection, 0 for a
// single-swapchain layer) holds at image_index, or null: the one the
// application drew into, in the typeless family whose view format
// write_source_view picks.
ID3D12Resource *
layer_image(const comp_layer &layer, uint32_t slot, uint32_t image_index)
{
	// A slot past COMP_LAYER_MAX_SWAPCHAINS or an empty slot gives null, and callers then skip the
	// layer or view.
	kvb_swapchain *xsc = slot < COMP_LAYER_MAX_SWAPCHAINS ? layer.sc_array[slot] : nullptr;
	return xsc != nullptr ? comp_d3d12_swapchain_get_image(xsc, image_index) : nullptr;
}

// One view of a projection, projection-with-depth or zone-3D layer.
void
draw_projection_view(pass &p,
                     const comp_layer &layer,
                     uint32_t layer_index,
                     uint32_t view,
                     const comp_native_layout &layout,
                     uint32_t target_width,
                     uint32_t target_height,
                     bool *composited)
{
	comp_d3d12_renderer *r = p.r;
	const kvb_layer_data &d = layer.data;
	const kvb_sub_image &sub = projection_sub(d, view);
	// Each view reads the swapchain at its own view index.
	ID3D12Resource *src = layer_image(layer, view, sub.image_index);
	if (src == nullptr) {
		return;
	}
	if (p.traced) {
		U_LOG_W("D3D12 blit: compositor src_resource=%p, img_index=%u, xscn=%p", (void *)src, sub.image_index,
		        (void *)layer.sc_array[view]);
	}
	// Images rest in RENDER_TARGET between uses. Every return after this point transitions the
	// image back, so the state stays balanced.
	comp_d3d12_transition(p.list, src, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	const D3D12_RESOURCE_DESC sd = src->GetDesc();
	const float iw = (float)sd.Width, ih = (float)sd.Height;
	// Without a usable pixel rectangle or image size, the whole image is sampled. For example,
	// rect x=960, w=960, h=1080 on a 1920x1080 image gives {0.5, 0, 0.5, 1}.
	float rect[4] = {0.0f, 0.0f, 1.0f, 1.0f};
	if (sub.rect.w > 0 && sub.rect.h > 0 && iw > 0.0f && ih > 0.0f) {
		rect[0] = (float)sub.rect.x / iw;
		rect[1] = (float)sub.rect.y / ih;
		rect[2] = (float)sub.rect.w / iw;
		rect[3] = (float)sub.rect.h / ih;
	}
	D3D12_GPU_DESCRIPTOR_HANDLE gpu;
	if (!write_source_view(p, src, sub.array_index, false, "", &gpu, nullptr)) {
		comp_d3d12_transition(p.list, src, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
		                      D3D12_RESOURCE_STATE_RENDER_TARGET);
		return;
	}
	// tile is the view's full area in the target; vp may shrink to the zone below.
	const comp_native_frect tile = comp_native_view_viewport(&layout, view, target_width, target_height, r->tex_h);
	comp_native_frect vp = tile;
	uint32_t blend = COMP_D3D12_BLEND_OPAQUE;
	// A zone-3D view is clipped to its zone inside the tile and skipped when the zone misses the
	// tile. It always blends, premultiplied unless the unpremultiplied flag is set, and it marks
	// the tile as drawn.
	if (d.type == KVB_LAYER_ZONE_3D) {
		if (!comp_native_zone_rect_in_tile(&d.zone_3d.zone_rect, &tile, target_width, target_height,
		                                   COMP_NATIVE_ROWS_TOP_DOWN, &vp)) {
			comp_d3d12_transition(p.list, src, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
			                      D3D12_RESOURCE_STATE_RENDER_TARGET);
			return;
		}
		composited[view] = true;
		blend = (d.flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0 ? COMP_D3D12_BLEND_STRAIGHT
		                                                                         : COMP_D3D12_BLEND_PREMULTIPLIED;
	} else if (!composited[view]) {
		// Nothing lies below the first layer of a tile: it is drawn opaque.
		composited[view] = true;
	} else {
		// Later layers over a tile that already has content blend according to their flags.
		blend = blend_of_mode(comp_layer_blend_mode_from_flags(d.flags));
	}
	if (p.traced) {
		U_LOG_W("D3D12 renderer: blit layer=%u view=%u, src=%p (%llux%u), sub_rect=(%.0f,%.0f %.0fx%.0f), "
		        "tile=(%u,%u), view=%ux%u, is_zone=%d arraySize=%u array_index=%u zone_rect=(%d,%d %dx%d)",
		        layer_index, view, (void *)src, (unsigned long long)sd.Width, sd.Height, rect[0] * iw, rect[1] * ih,
		        rect[2] * iw, rect[3] * ih, view % std::max(layout.tile_columns, 1u), view / std::max(layout.tile_columns, 1u),
		        layout.view_width, layout.view_height, d.type == KVB_LAYER_ZONE_3D ? 1 : 0, sd.DepthOrArraySize,
		        sub.array_index, d.zone_3d.zone_rect.x, d.zone_3d.zone_rect.y, d.zone_3d.zone_rect.w,
		        d.zone_3d.zone_rect.h);
	}
	set_viewport(p.list, vp);
	// The scissor stays the whole tile even when vp is narrowed to a zone.
	const D3D12_RECT scissor = scissor_of(tile);
	p.list->RSSetScissorRects(1, &scissor);
	// Only non-opaque draws switch the PSO, and they switch back afterwards so the next view finds
	// the opaque blit PSO.
	if (blend != COMP_D3D12_BLEND_OPAQUE) {
		p.list->SetPipelineState(r->blit_pso[p.rt][blend]);
	}
	// The view's rectangle (upside down for a bottom-row-first image) and
	// the layer's colour scale and bias, by the rule every compositor shares.
	float blit[12];
	comp_layer_sampling(&d, rect, false, &blit[0], &blit[4], &blit[8]);
	p.list->SetGraphicsRootDescriptorTable(0, gpu);
	// The 12 constants are post transform, colour scale and colour bias, four floats each.
	p.list->SetGraphicsRoot32BitConstants(1, 12, blit, 0);
	p.list->DrawInstanced(4, 1, 0, 0);
	if (blend != COMP_D3D12_BLEND_OPAQUE) {
		p.list->SetPipelineState(r->blit_pso[p.rt][COMP_D3D12_BLEND_OPAQUE]);
	}
	comp_d3d12_transition(p.list, src, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET);
}

void
render_quad_layer(pass &p,
                  const comp_layer &layer,
                  const comp_native_layout &layout,
                  const comp_layer_view_camera *cameras,
                  uint32_t target_width,
                  uint32_t target_height,
                  bool *composited)
{
	comp_d3d12_renderer *r = p.r;
	const kvb_layer_data &d = layer.data;
	// Views past kMaxViews are ignored.
	const uint32_t views = std::min(layout.view_count, kMaxViews);
	bool visible[kMaxViews] = {};
	bool any = false;
	for (uint32_t i = 0; i < views; i++) {
		// A view draws only when the layer is shown to it and its camera is in front of the quad.
		// When no view qualifies, no descriptor slot is used.
		visible[i] = comp_layer_view_visible(&d, i, layout.view_count) &&
		             comp_layer_eye_in_front(&d.quad.pose, &cameras[i].pose.position);
		any = any || visible[i];
	}
	if (!any) {
		return;
	}
	ID3D12Resource *image = layer_image(layer, 0, d.quad.sub.image_index);
	if (image == nullptr) {
		return;
	}
	D3D12_GPU_DESCRIPTOR_HANDLE gpu;
	bool layered = false;
	// The whole array is exposed, and each draw picks its slice through array_params.
	if (!write_source_view(p, image, 0, true, " in quad layer", &gpu, &layered)) {
		return;
	}
	comp_d3d12_transition(p.list, image, D3D12_RESOURCE_STATE_RENDER_TARGET,
	                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	ID3D12DescriptorHeap *heaps[] = {r->srv_heap};
	p.list->SetDescriptorHeaps(1, heaps);
	p.list->SetGraphicsRootSignature(r->quad_rs);
	p.list->SetGraphicsRootDescriptorTable(0, gpu);
	p.list->OMSetRenderTargets(1, &p.rtv, FALSE, nullptr);
	p.list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);

	const uint32_t blend = blend_of_mode(comp_layer_blend_mode_from_flags(d.flags));
	for (uint32_t j = 0; j < views; j++) {
		if (!visible[j]) {
			continue;
		}
		kvb_matrix_4x4 model, view_m, proj, view_model, mvp;
		const kvb_vec3 scale = {d.quad.size.x, d.quad.size.y, 1.0f};
		// mvp = proj * view * model, where model carries the quad's pose and scales x and y by its
		// size.
		math_mat4_from_pose_scale(&d.quad.pose, &scale, &model);
		math_mat4_view_from_pose(&cameras[j].pose, &view_m);
		math_mat4_projection_from_fov(&cameras[j].fov, kQuadNear, &proj);
		math_mat4_multiply(&view_m, &model, &view_model);
		math_mat4_multiply(&proj, &view_model, &mvp);
		layer_cb cb = {};
		std::memcpy(cb.mvp, mvp.v, sizeof(cb.mvp));
		fill_color(d, d.quad.sub, blend == COMP_D3D12_BLEND_OPAQUE, cb.post_transform, cb.color_scale, cb.color_bias);
		cb.array_params[0] = layered ? (float)d.quad.sub.array_index : 0.0f;
		// Marking the tile makes a later projection layer blend over the quad instead of drawing
		// opaque.
		composited[j] = true;
		// The PSO is indexed by render target, then by whether the source is layered, then by
		// blend.
		p.list->SetPipelineState(r->quad_layer_pso[p.rt][layered ? 1 : 0][blend]);
		p.list->SetGraphicsRoot32BitConstants(1, 32, &cb, 0);
		// Unlike projection views, the viewport and scissor here are both the whole tile.
		const comp_native_frect vp = comp_native_view_viewport(&layout, j, target_width, target_height, r->tex_h);
		set_viewport(p.list, vp);
		const D3D12_RECT scissor = scissor_of(vp);
		p.list->RSSetScissorRects(1, &scissor);
		p.list->DrawInstanced(4, 1, 0, 0);
		// exchange returns the old value, so only the first such draw in the process logs.
		if (!g_first_quad.exchange(true)) {
			U_LOG_W("#1581: D3D12 drew its first quad layer");
		}
	}
	comp_d3d12_transition(p.list, image, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
	                      D3D12_RESOURCE_STATE_RENDER_TARGET);
}

void
render_equirect2_layer(pass &p,
                       const comp_layer &layer,
                       const comp_native_layout &layout,
                       const comp_layer_view_camera *cameras,
                       uint32_t target_width,
                       uint32_t target_height,
                       bool *composited)
{
	comp_d3d12_renderer *r = p.r;
	const kvb_layer_data &d = layer.data;
	const uint32_t views = std::min(layout.view_count, kMaxViews);
	bool any = false;
	// The loop stops at the first view the layer is shown to.
	for (uint32_t i = 0; i < views && !any; i++) {
		any = comp_layer_view_visible(&d, i, layout.view_count);
	}
	if (!any) {
		return;
	}
	ID3D12Resource *image = layer_image(layer, 0, d.equirect2.sub.image_index);
	if (image == nullptr) {
		return;
	}
	D3D12_GPU_DESCRIPTOR_HANDLE gpu;
	bool layered = false;
	if (!write_source_view(p, image, 0, true, " in equirect2 layer", &gpu, &layered)) {
		return;
	}
	comp_d3d12_transition(p.list, image, D3D12_RESOURCE_STATE_RENDER_TARGET,
	                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	ID3D12DescriptorHeap *heaps[] = {r->srv_heap};
	p.list->SetDescriptorHeaps(1, heaps);
	p.list->SetGraphicsRootSignature(r->equirect2_rs);
	p.list->SetGraphicsRootDescriptorTable(0, gpu);
	p.list->OMSetRenderTargets(1, &p.rtv, FALSE, nullptr);
	p.list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);

	const uint32_t blend = blend_of_mode(comp_layer_blend_mode_from_flags(d.flags));
	for (uint32_t j = 0; j < views; j++) {
		if (!comp_layer_view_visible(&d, j, layout.view_count)) {
			continue;
		}
		kvb_matrix_4x4 model, view_m, view_model, inverse;
		const kvb_vec3 one = {1.0f, 1.0f, 1.0f};
		// The model uses unit scale; the sphere's extent comes from radius and angles, not from
		// this matrix.
		math_mat4_from_pose_scale(&d.equirect2.pose, &one, &model);
		math_mat4_view_from_pose(&cameras[j].pose, &view_m);
		math_mat4_multiply(&view_m, &model, &view_model);
		// The shader receives the mapping from eye space into layer space.
		math_mat4_invert(&view_model, &inverse);
		equirect_cb cb = {};
		std::memcpy(cb.mv_inverse, inverse.v, sizeof(cb.mv_inverse));
		fill_color(d, d.equirect2.sub, blend == COMP_D3D12_BLEND_OPAQUE, cb.post_transform, cb.color_scale,
		           cb.color_bias);
		// The shared shader's tangent record: the top row of the tile looks
		// along the view's upper edge.
		const kvb_fov &fov = cameras[j].fov;
		cb.to_tangent[0] = std::tan(fov.angle_left);
		cb.to_tangent[1] = std::tan(fov.angle_up);
		// For example, left -45°, right 45°, up 45° and down -45° give {-1, 1, 2, -2}.
		cb.to_tangent[2] = std::tan(fov.angle_right) - std::tan(fov.angle_left);
		cb.to_tangent[3] = std::tan(fov.angle_down) - std::tan(fov.angle_up);
		// An infinite radius is sent as 0.
		cb.radius = std::isinf(d.equirect2.radius) ? 0.0f : d.equirect2.radius;
		cb.central_horizontal_angle = d.equirect2.central_horizontal_angle;
		cb.upper_vertical_angle = d.equirect2.upper_vertical_angle;
		cb.lower_vertical_angle = d.equirect2.lower_vertical_angle;
		cb.array_params[0] = layered ? (float)d.equirect2.sub.array_index : 0.0f;
		composited[j] = true;
		p.list->SetPipelineState(r->equirect2_pso[p.rt][layered ? 1 : 0][blend]);
		// All 40 constants are pushed, the whole equirect_cb.
		p.list->SetGraphicsRoot32BitConstants(1, 40, &cb, 0);
		const comp_native_frect vp = comp_native_view_viewport(&layout, j, target_width, target_height, r->tex_h);
		set_viewport(p.list, vp);
		const D3D12_RECT scissor = scissor_of(vp);
		p.list->RSSetScissorRects(1, &scissor);
		p.list->DrawInstanced(4, 1, 0, 0);
		if (!g_first_equirect2.exchange(true)) {
			U_LOG_W("#1602: D3D12 drew its first equirect2 layer");
		}
	}
	comp_d3d12_transition(p.list, image, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
	                      D3D12_RESOURCE_STATE_RENDER_TARGET);
}

// Whether this frame composes through the compose target: always in the
// format-honest mode, except a frame whose only drawn layer is a projection
// layer with sRGB images only, which is copied without decoding.
bool
frame_composes(comp_d3d12_renderer *r, const comp_layer_accum *layers)
{
	// The legacy colour path never composes.
	if (r->color_legacy) {
		return false;
	}
	uint32_t drawn = 0;
	bool first_is_projection = false;
	bool all_srgb = true;
	// Only image 0 of each swapchain is checked for sRGB; null swapchains leave all_srgb as it
	// was.
	auto contribute = [&](kvb_swapchain *xsc) {
		if (xsc != nullptr && !comp_d3d12_swapchain_is_srgb(comp_d3d12_swapchain_get_image(xsc, 0))) {
			all_srgb = false;
		}
	};
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		const comp_layer &layer = layers->layers[i];
		const uint32_t type = layer.data.type;
		if (is_projection_type(type) || type == KVB_LAYER_ZONE_3D) {
			// drawn counts every drawable layer, and first_is_projection records only the first. A
			// zone-3D layer counts but is not a projection, so a lone zone-3D layer still
			// composes.
			if (drawn++ == 0) {
				first_is_projection = is_projection_type(type);
			}
			const uint32_t views = std::min(layer.data.view_count, kMaxViews);
			for (uint32_t v = 0; v < views; v++) {
				contribute(layer.sc_array[v]);
			}
		} else if (type == KVB_LAYER_QUAD || type == KVB_LAYER_EQUIRECT2 || type == KVB_LAYER_WINDOW_SPACE) {
			if (drawn++ == 0) {
				first_is_projection = false;
			}
			contribute(layer.sc_array[0]);
		}
	}
	// For example, one projection layer over sRGB images is copied directly, while adding a quad
	// layer makes drawn 2 and the frame composes.
	if (drawn == 1 && first_is_projection && all_srgb) {
		return false;
	}
	// The frame composes only when the compose target exists or can be made; otherwise
	// compose_active is false and the UNORM path is used.
	return comp_d3d12_renderer_ensure_compose_target(r);
}

D3D12_RESOURCE_STATES
atlas_rest_state(const comp_d3d12_renderer *r)
{
	// An external atlas rests in COMMON and the renderer's own atlas in PIXEL_SHADER_RESOURCE.
	// projection_pass takes the atlas out of this state and window_space_pass returns it.
	return r->external_atlas ? D3D12_RESOURCE_STATE_COMMON : D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
}

D3D12_CPU_DESCRIPTOR_HANDLE
rtv_slot(const comp_d3d12_renderer *r, uint32_t index)
{
	D3D12_CPU_DESCRIPTOR_HANDLE h = r->rtv_heap->GetCPUDescriptorHandleForHeapStart();
	h.ptr += (SIZE_T)index * r->rtv_increment;
	return h;
}

void
render_window_space_layer(pass &p, const comp_layer &layer, uint32_t view, const comp_native_frect &tile)
{
	comp_d3d12_renderer *r = p.r;
	const kvb_layer_data &d = layer.data;
	const kvb_layer_window_space_data &ws = d.window_space;
	ID3D12Resource *image = layer_image(layer, 0, ws.sub.image_index);
	if (image == nullptr) {
		return;
	}
	comp_d3d12_transition(p.list, image, D3D12_RESOURCE_STATE_RENDER_TARGET,
	                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	D3D12_GPU_DESCRIPTOR_HANDLE gpu;
	if (write_source_view(p, image, ws.sub.array_index, false, " in WS layer", &gpu, nullptr)) {
		// Half the disparity shifts the eyes in opposite directions: view 0 moves left, every
		// other view right.
		const float half = ws.disparity * 0.5f * (view == 0 ? -1.0f : 1.0f);
		layer_cb cb = {};
		// This maps top-down tile fractions to clip space. For example, x 0.25, width 0.5,
		// disparity 0.02 on view 0 gives mvp[12] = 2*(0.25+0.25-0.01)-1 = -0.02, and y 0 with
		// height 0.5 gives mvp[13] = 0.5.
		cb.mvp[0] = 2.0f * ws.width;
		cb.mvp[5] = -2.0f * ws.height;
		cb.mvp[10] = 1.0f;
		cb.mvp[12] = 2.0f * (ws.x + ws.width * 0.5f + half) - 1.0f;
		cb.mvp[13] = 1.0f - 2.0f * (ws.y + ws.height * 0.5f);
		cb.mvp[14] = 0.5f;
		cb.mvp[15] = 1.0f;
		// opaque is false because window-space layers always blend, straight with the source-alpha
		// flag, else premultiplied.
		fill_color(d, ws.sub, false, cb.post_transform, cb.color_scale, cb.color_bias);
		const bool source_alpha = (d.flags & KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT) != 0;
		ID3D12DescriptorHeap *heaps[] = {r->srv_heap};
		p.list->SetDescriptorHeaps(1, heaps);
		p.list->SetGraphicsRootSignature(r->quad_rs);
		p.list->SetPipelineState(
		    r->quad_pso[p.rt][source_alpha ? COMP_D3D12_BLEND_STRAIGHT : COMP_D3D12_BLEND_PREMULTIPLIED]);
		p.list->SetGraphicsRootDescriptorTable(0, gpu);
		// The 28 constants cover mvp through color_bias; array_params is not pushed, and the view
		// already holds only ws.sub.array_index.
		p.list->SetGraphicsRoot32BitConstants(1, 28, &cb, 0);
		p.list->OMSetRenderTargets(1, &p.rtv, FALSE, nullptr);
		set_viewport(p.list, tile);
		const D3D12_RECT scissor = scissor_of(tile);
		p.list->RSSetScissorRects(1, &scissor);
		p.list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
		p.list->DrawInstanced(4, 1, 0, 0);
	}
	comp_d3d12_transition(p.list, image, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
	                      D3D12_RESOURCE_STATE_RENDER_TARGET);
}

kvb_result
projection_pass(comp_d3d12_renderer *r,
                ID3D12GraphicsCommandList *list,
                const comp_layer_accum *layers,
                const kvb_eye_positions *eyes,
                uint32_t target_width,
                uint32_t target_height,
                const kvb_dp_window_metrics *metrics,
                const comp_native_layout &layout)
{
	const uint32_t call = g_draw_calls.fetch_add(1);
	pass p = {r, list, COMP_D3D12_RT_UNORM, {}, call < 5 || call % 300 == 0};
	if (p.traced) {
		U_LOG_W("D3D12 renderer draw: layers=%u, eff=%ux%u tile=%ux%u, target=%ux%u", layers->layer_count,
		        layout.tile_columns, layout.tile_rows, layout.view_width, layout.view_height, target_width, target_height);
	}
	// This resets the per-frame descriptor cursor; write_source_view never writes slot 0.
	r->next_srv = 1;
	bool zone_frame = false;
	// Any zone-3D layer makes the whole frame clear with alpha 0 instead of 1.
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		zone_frame = zone_frame || layers->layers[i].data.type == KVB_LAYER_ZONE_3D;
	}
	// The atlas stays in RENDER_TARGET until window_space_pass moves it back, so that pass must
	// follow this one on the same list.
	comp_d3d12_transition(list, r->atlas, atlas_rest_state(r), D3D12_RESOURCE_STATE_RENDER_TARGET);

	// The choice is made once per frame, and window_space_pass reads compose_active to draw into
	// the same target.
	r->compose_active = frame_composes(r, layers);
	p.rt = r->compose_active ? COMP_D3D12_RT_SRGB : COMP_D3D12_RT_UNORM;
	p.rtv = rtv_slot(r, r->compose_active ? 1 : 0);
	const float clear[4] = {0.0f, 0.0f, 0.0f, zone_frame ? 0.0f : 1.0f};
	list->ClearRenderTargetView(p.rtv, clear, 0, nullptr);
	bind_blit(p);

	// Metrics count only when marked valid with a positive window size. Otherwise the cameras get
	// no offset and a zero window size.
	const bool use_metrics = metrics != nullptr && metrics->valid != 0 && metrics->window_width_m > 0.0f &&
	                         metrics->window_height_m > 0.0f;
	const kvb_vec3 offset = use_metrics ? kvb_vec3{metrics->window_center_offset_x_m,
	                                               metrics->window_center_offset_y_m, metrics->eye_offset_z_m}
	                                    : kvb_vec3{0.0f, 0.0f, 0.0f};
	comp_layer_view_camera cameras[kMaxViews] = {};
	const uint32_t camera_count = std::min(layout.view_count, kMaxViews);
	for (uint32_t i = 0; i < camera_count; i++) {
		comp_layer_view_camera_select_from_eyes(layers, i, eyes, layout.view_count, use_metrics ? &offset : nullptr,
		                                        use_metrics ? metrics->window_width_m : 0.0f,
		                                        use_metrics ? metrics->window_height_m : 0.0f, &cameras[i]);
	}

	// This records, per view, whether anything has been drawn yet; the first projection layer
	// drawn into a tile goes opaque.
	bool composited[kMaxViews] = {};
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		const comp_layer &layer = layers->layers[i];
		switch (layer.data.type) {
		case KVB_LAYER_PROJECTION:
		case KVB_LAYER_PROJECTION_DEPTH:
		case KVB_LAYER_ZONE_3D: {
			// The count is clamped to the layer's own views, the layout's views and kMaxViews.
			const uint32_t views = std::min(layer.data.view_count, std::min(layout.view_count, kMaxViews));
			for (uint32_t j = 0; j < views; j++) {
				draw_projection_view(p, layer, i, j, layout, target_width, target_height, composited);
			}
			break;
		}
		case KVB_LAYER_QUAD:
			render_quad_layer(p, layer, layout, cameras, target_width, target_height, composited);
			// Quad and equirect2 draws bind their own root signature and PSOs, so the blit state
			// is restored for later projection layers.
			bind_blit(p);
			break;
		case KVB_LAYER_EQUIRECT2:
			render_equirect2_layer(p, layer, layout, cameras, target_width, target_height, composited);
			bind_blit(p);
			break;
		default: break; // cube, cylinder, equirect1, passthrough, window space, Local-2D
		}
	}
	comp_d3d12_renderer_resolve_compose_target(r, list);
	return KVB_SUCCESS;
}

kvb_result
window_space_pass(comp_d3d12_renderer *r,
                  ID3D12GraphicsCommandList *list,
                  const comp_layer_accum *layers,
                  uint32_t target_width,
                  uint32_t target_height,
                  const comp_native_layout &layout)
{
	// This pass uses the same render target projection_pass chose. No blit state is bound here;
	// each layer binds its own.
	pass p = {r, list, r->compose_active ? (uint32_t)COMP_D3D12_RT_SRGB : (uint32_t)COMP_D3D12_RT_UNORM,
	          rtv_slot(r, r->compose_active ? 1 : 0), false};
	bool drawn = false;
	// The loop runs view by view, and every window-space layer is drawn once into each view's
	// tile.
	for (uint32_t view = 0; view < layout.view_count; view++) {
		const comp_native_frect tile = comp_native_view_viewport(&layout, view, target_width, target_height, r->tex_h);
		for (uint32_t i = 0; i < layers->layer_count; i++) {
			if (layers->layers[i].data.type == KVB_LAYER_WINDOW_SPACE) {
				render_window_space_layer(p, layers->layers[i], view, tile);
				drawn = true;
			}
		}
	}
	// The compose target is resolved only when something was drawn.
	if (drawn) {
		comp_d3d12_renderer_resolve_compose_target(r, list);
	}
	comp_d3d12_transition(list, r->atlas, D3D12_RESOURCE_STATE_RENDER_TARGET, atlas_rest_state(r));
	return KVB_SUCCESS;
}

} // namespace

extern "C" kvb_result
comp_d3d12_renderer_draw_projection_pass(comp_d3d12_renderer *r,
                                         ID3D12GraphicsCommandList *list,
                                         const comp_layer_accum *layers,
                                         const kvb_eye_positions *eyes,
                                         uint32_t target_width,
                                         uint32_t target_height,
                                         const kvb_dp_window_metrics *metrics,
                                         const comp_native_layout *layout)
{
	// A missing pointer or atlas returns KVB_ERROR_IPC_FAILURE with nothing recorded; metrics may
	// be null.
	if (r == nullptr || list == nullptr || layers == nullptr || layout == nullptr || r->atlas == nullptr) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return projection_pass(r, list, layers, eyes, target_width, target_height, metrics, *layout);
}

extern "C" kvb_result
comp_d3d12_renderer_draw_window_space_pass(comp_d3d12_renderer *r,
                                           ID3D12GraphicsCommandList *list,
                                           const comp_layer_accum *layers,
                                           uint32_t target_width,
                                           uint32_t target_height,
                                           const comp_native_layout *layout)
{
	// This is the same guard as the projection pass. The atlas is moved out of RENDER_TARGET,
	// where this pass expects projection_pass to have left it.
	if (r == nullptr || list == nullptr || layers == nullptr || layout == nullptr || r->atlas == nullptr) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return window_space_pass(r, list, layers, target_width, target_height, *layout);
}

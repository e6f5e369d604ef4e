// Drawing a frame's layers into the D3D11 atlas: the projection pass (clear,
// then projection, quad, equirect2 and zone-3D layers tile by tile), the
// window-space pass and the Local2D flatten draw.
#include "comp_d3d11_renderer_internal.h"

#include "comp_layer_accum.h"
#include "comp_layer_view_camera.h"

#include "math/m_api.h"
#include "util/u_logging.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// LayerCB of the projection, quad and window-space draws.
struct layer_cb
{
	// For projection layers this is the identity. For quads it is the quad's full transform. For
	// window-space layers it is a hand-built scale and offset.
	float mvp[16];
	float post_transform[4];
	float color_scale[4];
	float color_bias[4];
	// Only element 0 is written. It holds the slice to sample when the array pixel shader is
	// chosen, and 0 otherwise.
	float array_params[4];
};
// 128 bytes is 32 floats, a multiple of the 16 bytes that D3D11 constant buffers require. The
// shader's buffer layout must match this struct field for field.
static_assert(sizeof(layer_cb) == 128, "LayerCB is 128 bytes");

// LayerCB of the equirect2 draw.
struct equirect_cb
{
	// This is the inverse of view times model, so the shader can carry view-space directions back
	// into the layer's own space.
	float mv_inverse[16];
	float post_transform[4];
	float color_scale[4];
	float color_bias[4];
	// The four values are tan(left), tan(up), the horizontal tangent span and the vertical tangent
	// span of the camera's field of view.
	float to_tangent[4];
	float radius;
	float central_horizontal_angle;
	float upper_vertical_angle;
	float lower_vertical_angle;
	float array_params[4];
};
// 160 bytes is 40 floats, again a multiple of 16.
static_assert(sizeof(equirect_cb) == 160, "the equirect2 LayerCB is 160 bytes");

// Blend modes of a layer; 0 is the first layer drawn in a view.
enum blend_mode : uint32_t
{
	// blend_for_mode has no case for BLEND_FIRST, so it falls to the opaque blend state, just as
	// BLEND_OPAQUE does.
	BLEND_FIRST = 0,
	BLEND_PREMULTIPLIED = 1,
	BLEND_UNPREMULTIPLIED = 2,
	BLEND_OPAQUE = 3,
};

// Cameras are built for at most 8 views. Quad and equirect2 layers are skipped in any view at
// index 8 or above.
constexpr uint32_t kMaxCameras = 8;
// This near-plane distance is passed to the projection matrix of quad draws.
constexpr float kQuadNear = 0.1f;

// There is one flag per unsupported layer type. The atomic exchange in warn_once makes only the
// first layer of each type log.
std::atomic<bool> g_warned_cube{false};
std::atomic<bool> g_warned_cylinder{false};
std::atomic<bool> g_warned_equirect1{false};

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

bool
is_projection_type(uint32_t type)
{
	return type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH;
}

// The sub-image of view i of a projection or zone-3D layer.
const kvb_sub_image &
projection_sub(const kvb_layer_data &d, uint32_t view)
{
	// Depth and zone-3D layers keep their sub-images in their own per-view arrays. Every other
	// type uses proj, so callers must pass only projection-like layers. The view index is not
	// range-checked here.
	switch (d.type) {
	case KVB_LAYER_PROJECTION_DEPTH: return d.depth.v[view].sub;
	case KVB_LAYER_ZONE_3D: return d.zone_3d.v[view].sub;
	default: return d.proj.v[view].sub;
	}
}

// post_transform, colour scale and bias of a layer drawn from sub-image sub
// (the shared rule: flip_y, the layer's own colour scale and bias). Opaque
// layers write alpha 1.
void
fill_color(const kvb_layer_data &d, const kvb_sub_image &sub, uint32_t mode, float post[4], float scale[4],
           float bias[4])
{
	const float rect[4] = {sub.norm_rect.x, sub.norm_rect.y, sub.norm_rect.w, sub.norm_rect.h};
	// The opaque flag is forwarded so the sampling setup writes alpha 1 for opaque layers.
	comp_layer_sampling(&d, rect, mode == BLEND_OPAQUE, post, scale, bias);
}

template <typename T>
void
write_cb(comp_d3d11_renderer *r, const T &data)
{
	// Because of WRITE_DISCARD the whole buffer is replaced, and all sizeof(T) bytes are copied.
	// The one layer_cb buffer is shared by the layer_cb and equirect_cb writes.
	D3D11_MAPPED_SUBRESOURCE mapped;
	// A failed map keeps the buffer's previous contents; the draw still runs.
	if (SUCCEEDED(r->owner.context->Map(r->layer_cb, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped))) {
		std::memcpy(mapped.pData, &data, sizeof(T));
		r->owner.context->Unmap(r->layer_cb, 0);
	}
}

ID3D11ShaderResourceView *
layer_view(comp_d3d11_renderer *r, kvb_swapchain *xsc, uint32_t image_index)
{
	const comp_d3d11_image_ops *images = r->owner.images;
	// While composing, the sample view from get_sample_srv is used. Otherwise get_srv supplies the
	// view.
	return r->composing ? images->get_sample_srv(xsc, image_index) : images->get_srv(xsc, image_index);
}

ID3D11BlendState *
blend_for_mode(comp_d3d11_renderer *r, uint32_t mode)
{
	switch (mode) {
	case BLEND_PREMULTIPLIED: return r->blend_premul;
	case BLEND_UNPREMULTIPLIED: return r->blend_alpha;
	// The default covers BLEND_FIRST, BLEND_OPAQUE and any unknown value.
	default: return r->blend_opaque;
	}
}

void
set_blend(comp_d3d11_renderer *r, ID3D11BlendState *state)
{
	// A null blend factor and a full sample mask let the blend state act on its own.
	r->owner.context->OMSetBlendState(state, nullptr, 0xffffffffu);
}

// Binds the buffer to both stages, the view and the sampler, draws the strip
// and unbinds the view.
void
draw_strip(comp_d3d11_renderer *r, ID3D11VertexShader *vs, ID3D11PixelShader *ps, ID3D11ShaderResourceView *srv)
{
	ID3D11DeviceContext *ctx = r->owner.context;
	ctx->VSSetShader(vs, nullptr, 0);
	ctx->PSSetShader(ps, nullptr, 0);
	ctx->VSSetConstantBuffers(0, 1, &r->layer_cb);
	ctx->PSSetConstantBuffers(0, 1, &r->layer_cb);
	ctx->PSSetSamplers(0, 1, &r->sampler);
	ctx->PSSetShaderResources(0, 1, &srv);
	// Four vertices are drawn with no vertex buffer and, in the passes here, a null input layout
	// and a triangle-strip topology. The vertex shader must therefore generate the corners itself.
	ctx->Draw(4, 0);
	ID3D11ShaderResourceView *none = nullptr;
	// The view is unbound so the swapchain texture is not left bound for reading when a later step
	// writes to it.
	ctx->PSSetShaderResources(0, 1, &none);
}

void
render_projection_layer(comp_d3d11_renderer *r, const comp_layer &layer, uint32_t view, uint32_t mode)
{
	// The view is checked against COMP_LAYER_MAX_SWAPCHAINS before sc_array is indexed. An
	// out-of-range view is logged as a null swapchain.
	kvb_swapchain *xsc = view < COMP_LAYER_MAX_SWAPCHAINS ? layer.sc_array[view] : nullptr;
	if (xsc == nullptr) {
		U_LOG_W("render_projection_layer: swapchain is null for view %u", view);
		return;
	}
	const kvb_sub_image &sub = projection_sub(layer.data, view);
	ID3D11ShaderResourceView *srv = layer_view(r, xsc, sub.image_index);
	if (srv == nullptr) {
		U_LOG_W("render_projection_layer: SRV is null for swapchain image %u", sub.image_index);
		return;
	}
	// A swapchain with two or more slices selects the array pixel shader and its slice index.
	const bool array = r->owner.images->get_array_size(xsc) >= 2;
	layer_cb cb = {};
	// The identity matrix makes the projection image cover the whole viewport set for this view.
	std::memcpy(cb.mvp, kIdentity, sizeof(cb.mvp));
	fill_color(layer.data, sub, mode, cb.post_transform, cb.color_scale, cb.color_bias);
	cb.array_params[0] = array ? static_cast<float>(sub.array_index) : 0.0f;
	write_cb(r, cb);
	draw_strip(r, r->projection_vs, array ? r->projection_array_ps : r->projection_ps, srv);
}

bool
render_quad_layer(comp_d3d11_renderer *r,
                  const comp_layer &layer,
                  uint32_t view,
                  uint32_t view_count,
                  const comp_layer_view_camera &camera)
{
	const kvb_layer_data &d = layer.data;
	// The quad is skipped when it is not visible in this view or the eye is not in front of it. A
	// false return leaves the caller's drawn flag untouched.
	if (!comp_layer_view_visible(&d, view, view_count) ||
	    !comp_layer_eye_in_front(&d.quad.pose, &camera.pose.position)) {
		return false;
	}
	// Every view samples the quad's single swapchain in sc_array[0].
	kvb_swapchain *xsc = layer.sc_array[0];
	if (xsc == nullptr) {
		return false;
	}
	ID3D11ShaderResourceView *srv = layer_view(r, xsc, d.quad.sub.image_index);
	if (srv == nullptr) {
		return false;
	}
	kvb_matrix_4x4 model, view_m, proj, view_model, mvp;
	// The unit quad is scaled to the layer's size in x and y, and z is left at 1.
	const kvb_vec3 scale = {d.quad.size.x, d.quad.size.y, 1.0f};
	math_mat4_from_pose_scale(&d.quad.pose, &scale, &model);
	math_mat4_view_from_pose(&camera.pose, &view_m);
	math_mat4_projection_from_fov(&camera.fov, kQuadNear, &proj);
	math_mat4_multiply(&view_m, &model, &view_model);
	// The result is mvp = proj × (view × model), so the model transform is applied first.
	math_mat4_multiply(&proj, &view_model, &mvp);

	const uint32_t mode = comp_layer_blend_mode_from_flags(d.flags);
	// The array path also needs the array shader to exist. Without it, array_params stays 0 and
	// the plain shader is used.
	const bool array = r->owner.images->get_array_size(xsc) > 1 && r->quad_array_ps != nullptr;
	layer_cb cb = {};
	std::memcpy(cb.mvp, mvp.v, sizeof(cb.mvp));
	fill_color(d, d.quad.sub, mode, cb.post_transform, cb.color_scale, cb.color_bias);
	cb.array_params[0] = array ? static_cast<float>(d.quad.sub.array_index) : 0.0f;
	write_cb(r, cb);
	set_blend(r, blend_for_mode(r, mode));
	draw_strip(r, r->quad_vs, array ? r->quad_array_ps : r->quad_ps, srv);
	// Opaque blending is restored so the next layer starts from the pass's default state.
	set_blend(r, r->blend_opaque);
	return true;
}

bool
render_equirect2_layer(comp_d3d11_renderer *r,
                       const comp_layer &layer,
                       uint32_t view,
                       uint32_t view_count,
                       const comp_layer_view_camera &camera,
                       uint32_t mode)
{
	const kvb_layer_data &d = layer.data;
	if (!comp_layer_view_visible(&d, view, view_count)) {
		return false;
	}
	kvb_swapchain *xsc = layer.sc_array[0];
	if (xsc == nullptr) {
		return false;
	}
	ID3D11ShaderResourceView *srv = layer_view(r, xsc, d.equirect2.sub.image_index);
	if (srv == nullptr) {
		return false;
	}
	kvb_matrix_4x4 model, view_m, view_model, inverse;
	const kvb_vec3 one = {1.0f, 1.0f, 1.0f};
	math_mat4_from_pose_scale(&d.equirect2.pose, &one, &model);
	math_mat4_view_from_pose(&camera.pose, &view_m);
	math_mat4_multiply(&view_m, &model, &view_model);
	math_mat4_invert(&view_model, &inverse);

	const bool array = r->owner.images->get_array_size(xsc) > 1 && r->equirect2_array_ps != nullptr;
	equirect_cb cb = {};
	std::memcpy(cb.mv_inverse, inverse.v, sizeof(cb.mv_inverse));
	fill_color(d, d.equirect2.sub, mode, cb.post_transform, cb.color_scale, cb.color_bias);
	// The top row of the tile looks along the view's upper edge.
	const float tan_left = std::tan(camera.fov.angle_left);
	const float tan_right = std::tan(camera.fov.angle_right);
	const float tan_up = std::tan(camera.fov.angle_up);
	const float tan_down = std::tan(camera.fov.angle_down);
	cb.to_tangent[0] = tan_left;
	cb.to_tangent[1] = tan_up;
	// For example, fov angles of -45° left and 45° right give tan_left = -1 and a span of 2.
	cb.to_tangent[2] = tan_right - tan_left;
	cb.to_tangent[3] = tan_down - tan_up;
	// An infinite radius is sent to the shader as 0.
	cb.radius = std::isinf(d.equirect2.radius) ? 0.0f : d.equirect2.radius;
	cb.central_horizontal_angle = d.equirect2.central_horizontal_angle;
	cb.upper_vertical_angle = d.equirect2.upper_vertical_angle;
	cb.lower_vertical_angle = d.equirect2.lower_vertical_angle;
	cb.array_params[0] = array ? static_cast<float>(d.equirect2.sub.array_index) : 0.0f;
	write_cb(r, cb);
	set_blend(r, blend_for_mode(r, mode));
	draw_strip(r, r->equirect2_vs, array ? r->equirect2_array_ps : r->equirect2_ps, srv);
	set_blend(r, r->blend_opaque);
	return true;
}

void
render_window_space_layer(comp_d3d11_renderer *r, const comp_layer &layer, uint32_t view)
{
	const kvb_layer_data &d = layer.data;
	const kvb_layer_window_space_data &ws = d.window_space;
	kvb_swapchain *xsc = layer.sc_array[0];
	if (xsc == nullptr) {
		return;
	}
	ID3D11ShaderResourceView *srv = layer_view(r, xsc, ws.sub.image_index);
	if (srv == nullptr) {
		return;
	}
	// Each eye gets half the disparity, view 0 shifted left and every other view shifted right.
	// For example, disparity 0.02 gives -0.01 for view 0 and +0.01 for view 1.
	const float half = ws.disparity * 0.5f * (view == 0 ? -1.0f : 1.0f);
	// The window-space rectangle is in normalized window units with y downward. Its centre is
	// computed here.
	const float cx = ws.x + ws.width * 0.5f + half;
	const float cy = ws.y + ws.height * 0.5f;
	layer_cb cb = {};
	// These terms map the normalized centre to clip space as x = 2cx - 1 and y = 1 - 2cy. For
	// example, centre (0.5, 0.5) lands at clip origin, and a full-width layer scales x by 2.
	cb.mvp[0] = 2.0f * ws.width;
	cb.mvp[5] = 2.0f * ws.height;
	cb.mvp[10] = 1.0f;
	cb.mvp[12] = 2.0f * cx - 1.0f;
	cb.mvp[13] = 1.0f - 2.0f * cy;
	// The layer is drawn at a fixed depth of 0.5.
	cb.mvp[14] = 0.5f;
	cb.mvp[15] = 1.0f;
	// BLEND_FIRST is passed so alpha is not forced to 1. Blending is chosen below from the layer's
	// flags instead.
	fill_color(d, ws.sub, BLEND_FIRST, cb.post_transform, cb.color_scale, cb.color_bias);
	const bool array = r->owner.images->get_array_size(xsc) > 1 && r->quad_array_ps != nullptr;
	cb.array_params[0] = array ? static_cast<float>(ws.sub.array_index) : 0.0f;
	write_cb(r, cb);
	const bool source_alpha = (d.flags & KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT) != 0;
	// The source-alpha flag selects straight-alpha blending. Without it the texture is treated as
	// premultiplied.
	set_blend(r, source_alpha ? r->blend_alpha : r->blend_premul);
	draw_strip(r, r->quad_vs, array ? r->quad_array_ps : r->quad_ps, srv);
	set_blend(r, r->blend_opaque);
}

// Whether this frame composes in the private _SRGB target: everything except
// a frame whose only layer is a projection layer with sRGB swapchains, which
// is copied byte for byte.
bool
frame_needs_compose(const comp_d3d11_renderer *r, const comp_layer_accum *layers)
{
	// Legacy colour handling never uses the compose target.
	if (r->color_legacy) {
		return false;
	}
	uint32_t counted = 0;
	bool first_is_projection = false;
	bool all_srgb = true;
	// A null swapchain leaves all_srgb unchanged. Any non-sRGB swapchain makes the frame compose.
	auto contribute = [&](kvb_swapchain *xsc) {
		if (xsc != nullptr && !r->owner.images->is_srgb(xsc)) {
			all_srgb = false;
		}
	};
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		const comp_layer &layer = layers->layers[i];
		const uint32_t type = layer.data.type;
		if (is_projection_type(type) || type == KVB_LAYER_ZONE_3D) {
			// Only the first counted layer decides first_is_projection. A leading zone-3D layer is
			// counted but is not a projection.
			if (counted++ == 0) {
				first_is_projection = is_projection_type(type);
			}
			// The view loop is clamped to KVB_MAX_VIEWS.
			const uint32_t views = std::min(layer.data.view_count, static_cast<uint32_t>(KVB_MAX_VIEWS));
			for (uint32_t v = 0; v < views; v++) {
				contribute(layer.sc_array[v]);
			}
		} else if (type == KVB_LAYER_QUAD || type == KVB_LAYER_EQUIRECT2 || type == KVB_LAYER_WINDOW_SPACE) {
			counted++;
			contribute(layer.sc_array[0]);
		}
	}
	// For example, a lone sRGB projection layer gives counted 1, first_is_projection true and
	// all_srgb true, so no compose. Adding a quad makes counted 2, so the frame composes.
	return counted != 1 || !first_is_projection || !all_srgb;
}

void
warn_once(std::atomic<bool> &flag, const char *what)
{
	// exchange returns the previous value, so only the call that first sets the flag logs.
	if (!flag.exchange(true)) {
		U_LOG_W("%s layers not yet implemented in D3D11 compositor", what);
	}
}

// Draws view i of a zone-3D layer into its window rectangle scaled into the
// tile; false when the scaled rectangle is empty.
bool
draw_zone_layer(comp_d3d11_renderer *r,
                const comp_layer &layer,
                uint32_t view,
                const comp_native_layout *layout,
                uint32_t target_width,
                uint32_t target_height)
{
	// This is this view's tile in the target, as used for the view viewport.
	const comp_native_frect tile = comp_native_view_viewport(layout, view, target_width, target_height, r->tex_h);
	comp_native_frect rect;
	// The zone rectangle is mapped into the tile with rows counted from the top. An empty result
	// skips the draw.
	if (!comp_native_zone_rect_in_tile(&layer.data.zone_3d.zone_rect, &tile, target_width, target_height,
	                                   COMP_NATIVE_ROWS_TOP_DOWN, &rect)) {
		return false;
	}
	D3D11_VIEWPORT vp = {rect.x, rect.y, rect.w, rect.h, 0.0f, 1.0f};
	r->owner.context->RSSetViewports(1, &vp);
	const bool unpremultiplied = (layer.data.flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0;
	set_blend(r, unpremultiplied ? r->blend_alpha : r->blend_premul);
	// Zone layers always blend over what is already there, premultiplied unless the
	// unpremultiplied flag is set.
	render_projection_layer(r, layer, view, unpremultiplied ? BLEND_UNPREMULTIPLIED : BLEND_PREMULTIPLIED);
	set_blend(r, r->blend_opaque);
	// The view's full tile viewport is restored because later layers in this view draw into the
	// whole tile.
	comp_d3d11_renderer_set_view_viewport(r, view, layout, target_width, target_height);
	return true;
}

void
copy_compose_into_atlas(comp_d3d11_renderer *r)
{
	if (r->composing && r->compose != nullptr && r->atlas != nullptr) {
		// Both passes draw into the compose target while composing, so its contents are copied to
		// the atlas after each pass.
		r->owner.context->CopyResource(r->atlas, r->compose);
	}
}

} // namespace

extern "C" kvb_result
comp_d3d11_renderer_draw_projection_pass(comp_d3d11_renderer *r,
                                         const comp_layer_accum *layers,
                                         const kvb_eye_positions *eyes,
                                         uint32_t target_width,
                                         uint32_t target_height,
                                         const kvb_dp_window_metrics *metrics,
                                         const comp_native_layout *layout)
{
	ID3D11DeviceContext *ctx = r->owner.context;
	bool any_zone = false;
	// A single zone-3D layer anywhere changes the clear alpha below.
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		any_zone = any_zone || layers->layers[i].data.type == KVB_LAYER_ZONE_3D;
	}
	// composing is reset every frame. If the compose target cannot be made, drawing goes straight
	// to the atlas and composing stays false.
	r->composing = false;
	ID3D11RenderTargetView *rtv = r->atlas_rtv;
	if (frame_needs_compose(r, layers)) {
		ID3D11RenderTargetView *compose = renderer_ensure_compose_target(r);
		if (compose != nullptr) {
			r->composing = true;
			rtv = compose;
		}
	}

	ctx->OMSetRenderTargets(1, &rtv, r->depth_dsv);
	// The target is cleared to transparent black for a transparent background or when any zone-3D
	// layer is present, and to opaque black otherwise.
	const float alpha = (r->owner.transparent_background || any_zone) ? 0.0f : 1.0f;
	const float clear[4] = {0.0f, 0.0f, 0.0f, alpha};
	ctx->ClearRenderTargetView(rtv, clear);
	if (r->depth_dsv != nullptr) {
		ctx->ClearDepthStencilView(r->depth_dsv, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0);
	}
	// The topology, rasterizer and depth state set here stay for the whole pass. draw_strip
	// replaces the shaders for each draw.
	ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	ctx->IASetInputLayout(nullptr);
	ctx->VSSetShader(r->projection_vs, nullptr, 0);
	ctx->PSSetShader(r->projection_ps, nullptr, 0);
	ctx->RSSetState(r->rasterizer);
	ctx->OMSetDepthStencilState(r->depth_state, 0);
	set_blend(r, r->blend_opaque);

	// Window metrics are used only when marked valid with positive width and height in metres.
	// Otherwise the cameras get no offset and zero sizes.
	const bool use_metrics = metrics != nullptr && metrics->valid != 0 && metrics->window_width_m > 0.0f &&
	                         metrics->window_height_m > 0.0f;
	const kvb_vec3 offset = use_metrics ? kvb_vec3{metrics->window_center_offset_x_m,
	                                               metrics->window_center_offset_y_m, metrics->eye_offset_z_m}
	                                    : kvb_vec3{0.0f, 0.0f, 0.0f};
	// Eye positions with valid set to 0 are treated the same as no eyes.
	const kvb_eye_positions *valid_eyes = (eyes != nullptr && eyes->valid != 0) ? eyes : nullptr;
	comp_layer_view_camera cameras[kMaxCameras] = {};
	// Cameras are filled only for the first kMaxCameras views, but view_count is still passed so
	// each camera is chosen against the full layout.
	const uint32_t camera_count = std::min(layout->view_count, kMaxCameras);
	for (uint32_t i = 0; i < camera_count; i++) {
		comp_layer_view_camera_select_from_eyes(layers, i, valid_eyes, layout->view_count,
		                                        use_metrics ? &offset : nullptr,
		                                        use_metrics ? metrics->window_width_m : 0.0f,
		                                        use_metrics ? metrics->window_height_m : 0.0f, &cameras[i]);
	}

	for (uint32_t view = 0; view < layout->view_count; view++) {
		comp_d3d11_renderer_set_view_viewport(r, view, layout, target_width, target_height);
		bool drawn = false;
		for (uint32_t i = 0; i < layers->layer_count; i++) {
			const comp_layer &layer = layers->layers[i];
			switch (layer.data.type) {
			case KVB_LAYER_PROJECTION:
			case KVB_LAYER_PROJECTION_DEPTH: {
				// The first drawn layer in a view replaces the clear opaquely. A projection layer
				// that follows any drawn layer, quads included, blends according to its flags.
				if (!drawn) {
					render_projection_layer(r, layer, view, BLEND_FIRST);
				} else {
					const uint32_t mode = comp_layer_blend_mode_from_flags(layer.data.flags);
					set_blend(r, blend_for_mode(r, mode));
					render_projection_layer(r, layer, view, mode);
					set_blend(r, r->blend_opaque);
				}
				drawn = true;
				break;
			}
			case KVB_LAYER_QUAD:
				if (view < kMaxCameras &&
				    render_quad_layer(r, layer, view, layout->view_count, cameras[view])) {
					drawn = true;
				}
				break;
			case KVB_LAYER_CUBE: warn_once(g_warned_cube, "Cube"); break;
			case KVB_LAYER_CYLINDER: warn_once(g_warned_cylinder, "Cylinder"); break;
			case KVB_LAYER_EQUIRECT1: warn_once(g_warned_equirect1, "Equirect1"); break;
			case KVB_LAYER_EQUIRECT2:
				if (view < kMaxCameras &&
				    render_equirect2_layer(r, layer, view, layout->view_count, cameras[view],
				                           comp_layer_blend_mode_from_flags(layer.data.flags))) {
					drawn = true;
				}
				break;
			case KVB_LAYER_ZONE_3D: {
				// Zone layers need a non-zero target size to map their rectangle.
				if (target_width != 0 && target_height != 0 &&
				    draw_zone_layer(r, layer, view, layout, target_width, target_height)) {
					drawn = true;
				}
				break;
			}
			default: break; // passthrough, window space and Local2D are drawn elsewhere
			}
		}
	}
	copy_compose_into_atlas(r);
	return KVB_SUCCESS;
}

extern "C" kvb_result
comp_d3d11_renderer_draw_window_space_pass(comp_d3d11_renderer *r,
                                           const comp_layer_accum *layers,
                                           uint32_t target_width,
                                           uint32_t target_height,
                                           const comp_native_layout *layout)
{
	bool any = false;
	// The scan stops at the first window-space layer. With none, this pass neither rebinds targets
	// nor copies.
	for (uint32_t i = 0; i < layers->layer_count && !any; i++) {
		any = layers->layers[i].data.type == KVB_LAYER_WINDOW_SPACE;
	}
	if (!any) {
		return KVB_SUCCESS;
	}
	// composing carries over from the projection pass, so this pass must run after it in the same
	// frame to draw into the same target.
	if (r->composing && r->compose_rtv != nullptr) {
		r->owner.context->OMSetRenderTargets(1, &r->compose_rtv, r->depth_dsv);
	}
	for (uint32_t view = 0; view < layout->view_count; view++) {
		comp_d3d11_renderer_set_view_viewport(r, view, layout, target_width, target_height);
		for (uint32_t i = 0; i < layers->layer_count; i++) {
			if (layers->layers[i].data.type == KVB_LAYER_WINDOW_SPACE) {
				render_window_space_layer(r, layers->layers[i], view);
			}
		}
	}
	copy_compose_into_atlas(r);
	return KVB_SUCCESS;
}

extern "C" kvb_result
comp_d3d11_renderer_flatten_local_2d(comp_d3d11_renderer *r,
                                     ID3D11RenderTargetView *dest,
                                     ID3D11ShaderResourceView *source,
                                     int32_t x,
                                     int32_t y,
                                     uint32_t width,
                                     uint32_t height,
                                     float src_x,
                                     float src_y,
                                     float src_width,
                                     float src_height,
                                     bool straight_alpha)
{
	// Any null pointer or zero-sized destination returns KVB_ERROR_DEVICE_CREATION_FAILED without
	// touching the context.
	if (r == nullptr || dest == nullptr || source == nullptr || width == 0 || height == 0) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	ID3D11DeviceContext *ctx = r->owner.context;
	// No depth buffer is bound, so the flatten draw ignores depth.
	ctx->OMSetRenderTargets(1, &dest, nullptr);
	D3D11_VIEWPORT vp = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(width),
	                     static_cast<float>(height), 0.0f, 1.0f};
	ctx->RSSetViewports(1, &vp);
	// A triangle list of three vertices with no vertex buffer draws one triangle, which the vertex
	// shader must generate to cover the viewport.
	ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	ctx->IASetInputLayout(nullptr);
	ctx->VSSetShader(r->flatten_vs, nullptr, 0);
	ctx->PSSetShader(r->flatten_ps, nullptr, 0);
	ctx->RSSetState(r->rasterizer);
	ctx->OMSetDepthStencilState(r->depth_state, 0);
	set_blend(r, straight_alpha ? r->blend_alpha : r->blend_premul);
	ctx->PSSetSamplers(0, 1, &r->sampler);
	ctx->PSSetShaderResources(0, 1, &source);

	ID3D11ShaderResourceView *none = nullptr;
	D3D11_MAPPED_SUBRESOURCE mapped;
	HRESULT hr = ctx->Map(r->flatten_cb, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped);
	if (FAILED(hr)) {
		U_LOG_E("flatten_local_2d: failed to map constant buffer: 0x%08x", static_cast<unsigned>(hr));
		// On a failed map the source view and render targets are unbound before the error is
		// returned.
		ctx->PSSetShaderResources(0, 1, &none);
		ctx->OMSetRenderTargets(0, nullptr, nullptr);
		return KVB_ERROR_D3D;
	}
	// The source rectangle is written as four floats to flatten_cb and bound only to the pixel
	// shader.
	const float src_rect[4] = {src_x, src_y, src_width, src_height};
	std::memcpy(mapped.pData, src_rect, sizeof(src_rect));
	ctx->Unmap(r->flatten_cb, 0);
	ctx->PSSetConstantBuffers(0, 1, &r->flatten_cb);
	ctx->Draw(3, 0);
	// Only the source view is unbound after the draw, and the destination stays bound.
	ctx->PSSetShaderResources(0, 1, &none);
	return KVB_SUCCESS;
}

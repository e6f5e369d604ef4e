// The client's UI layers (quads, cylinders, equirect2 spheres) and its later
// projection layers, drawn into every tile of its atlas in submission order
// after the base projection was composed.
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_shaders.h"

#include "comp_layer_view_camera.h"
#include "m_api.h"
#include "u_logging.h"

#include <cmath>
#include <string.h>

namespace {

// kNear is the near plane of every projection built here. Layers beyond kMaxLayers are ignored,
// and kMaxAcquired caps the distinct images locked in one pass.
constexpr float kNear = 0.1f;
constexpr uint32_t kMaxLayers = 128;
constexpr uint32_t kMaxAcquired = 128;

bool
is_ui_drawn_type(uint32_t t)
{
	return t == KVB_LAYER_QUAD || t == KVB_LAYER_CYLINDER || t == KVB_LAYER_EQUIRECT2;
}

bool
is_projection_type(uint32_t t)
{
	return t == KVB_LAYER_PROJECTION || t == KVB_LAYER_PROJECTION_DEPTH;
}

// The quad's sub-image is the fallback for any other type; only the three drawn UI types reach
// here.
const kvb_sub_image &
ui_sub(const kvb_layer_data &d)
{
	switch (d.type) {
	case KVB_LAYER_CYLINDER: return d.cylinder.sub;
	case KVB_LAYER_EQUIRECT2: return d.equirect2.sub;
	default: return d.quad.sub;
	}
}

uint32_t
ui_visibility(const kvb_layer_data &d)
{
	switch (d.type) {
	case KVB_LAYER_CYLINDER: return d.cylinder.visibility;
	case KVB_LAYER_EQUIRECT2: return d.equirect2.visibility;
	default: return d.quad.visibility;
	}
}

svc_blend
blend_of(uint32_t flags)
{
	// Mode 2 maps to straight alpha, mode 1 to premultiplied, and every other mode to opaque.
	switch (comp_layer_blend_mode_from_flags(flags)) {
	case 2: return SVC_BLEND_ALPHA;
	case 1: return SVC_BLEND_PREMULTIPLIED;
	default: return SVC_BLEND_OPAQUE;
	}
}

// The keyed mutexes taken for this pass: one acquisition per {swapchain,
// image}, shared by every layer and view that reads it.
struct acquisitions
{
	struct entry
	{
		d3d11_service_swapchain *sc;
		uint32_t image;
		// ok records the first result, so a repeated request returns it without acquiring the
		// image again.
		bool ok;
	};
	std::vector<entry> list;
	bool fence_path = false;
	bool fence_checked = false;
	bool fence_ok = true;
	uint64_t value = 0;
	d3d11_service_compositor *c = nullptr;

	// Whether the image may be read now.
	bool
	take(d3d11_service_swapchain *sc, uint32_t image)
	{
		// Only service-owned images with a keyed mutex are acquired here. Imported ones are
		// synchronised by the client's wait and release, so they read as available.
		if (!sc->service_owned || !sc->images[image].keyed_mutex) {
			return true;
		}
		for (const entry &e : list) {
			if (e.sc == sc && e.image == image) {
				return e.ok;
			}
		}
		// A full list refuses the image without recording it, and the caller counts a skip.
		if (list.size() >= kMaxAcquired) {
			return false;
		}
		// On the fence path the mutex is tried without waiting, since the pass already waited on
		// the fence; otherwise the wait is 4 ms.
		const HRESULT hr = sc->images[image].keyed_mutex->AcquireSync(0, fence_path ? 0 : 4);
		bool ok = hr == S_OK;
		// The fence is checked once, at the first successful acquisition. If it has not reached
		// value, that acquisition and every later one are released and recorded as failed.
		if (ok && fence_path && !fence_checked) {
			fence_checked = true;
			fence_ok = c->workspace_sync_fence && c->workspace_sync_fence->GetCompletedValue() >= value;
		}
		if (ok && fence_path && !fence_ok) {
			sc->images[image].keyed_mutex->ReleaseSync(0);
			ok = false;
		}
		list.push_back({sc, image, ok});
		return ok;
	}

	void
	release_all()
	{
		// Only successful acquisitions are released, each once, and the list is emptied for reuse.
		for (const entry &e : list) {
			if (e.ok) {
				e.sc->images[e.image].keyed_mutex->ReleaseSync(0);
			}
		}
		list.clear();
	}
};

// The layer shaders read their matrix row-major; ours are column-major.
void
put_matrix(const kvb_matrix_4x4 &m, float out[16])
{
	// This is a transpose: out[1], row 0 column 1, comes from m.v[4].
	for (int r = 0; r < 4; r++) {
		for (int c = 0; c < 4; c++) {
			out[r * 4 + c] = m.v[c * 4 + r];
		}
	}
}

void
quad_cb(const kvb_layer_data &d, const comp_layer_view_camera &cam, bool array, svc_layer_cb &cb)
{
	kvb_matrix_4x4 model, view_m, proj, view_model, mvp;
	const kvb_vec3 scale = {d.quad.size.x, d.quad.size.y, 1.0f};
	// Only the quad's x and y are scaled by its size. The matrix is proj * view * model.
	math_mat4_from_pose_scale(&d.quad.pose, &scale, &model);
	math_mat4_view_from_pose(&cam.pose, &view_m);
	math_mat4_projection_from_fov(&cam.fov, kNear, &proj);
	math_mat4_multiply(&view_m, &model, &view_model);
	math_mat4_multiply(&proj, &view_model, &mvp);
	put_matrix(mvp, cb.matrix);
	cb.extra[0] = array ? static_cast<float>(d.quad.sub.array_index) : 0.0f;
}

void
cylinder_cb(const kvb_layer_data &d, const comp_layer_view_camera &cam, bool array, svc_layer_cb &cb)
{
	kvb_matrix_4x4 model, view_m, proj, view_model, mvp;
	const kvb_vec3 one = {1.0f, 1.0f, 1.0f};
	math_mat4_from_pose_scale(&d.cylinder.pose, &one, &model);
	math_mat4_view_from_pose(&cam.pose, &view_m);
	math_mat4_projection_from_fov(&cam.fov, kNear, &proj);
	math_mat4_multiply(&view_m, &model, &view_model);
	math_mat4_multiply(&proj, &view_model, &mvp);
	put_matrix(mvp, cb.matrix);
	// An infinite radius is sent as 0. A non-positive aspect ratio becomes 1, and the array slice
	// goes to extra[4].
	cb.extra[0] = std::isinf(d.cylinder.radius) ? 0.0f : d.cylinder.radius;
	cb.extra[1] = d.cylinder.central_angle;
	cb.extra[2] = d.cylinder.aspect_ratio > 0.0f ? d.cylinder.aspect_ratio : 1.0f;
	cb.extra[4] = array ? static_cast<float>(d.cylinder.sub.array_index) : 0.0f;
}

void
equirect2_cb(const kvb_layer_data &d, const comp_layer_view_camera &cam, bool array, svc_layer_cb &cb)
{
	kvb_matrix_4x4 model, view_m, view_model, inverse;
	const kvb_vec3 one = {1.0f, 1.0f, 1.0f};
	math_mat4_from_pose_scale(&d.equirect2.pose, &one, &model);
	math_mat4_view_from_pose(&cam.pose, &view_m);
	math_mat4_multiply(&view_m, &model, &view_model);
	// No projection goes in here: the shader gets the inverse of view * model and works out
	// directions from the field of view's tangents.
	math_mat4_invert(&view_model, &inverse);
	put_matrix(inverse, cb.matrix);
	// Example: a symmetric 45-degree field gives tl = -1 and tr = 1, so extra[2] is 2. With up at
	// 45 and down at -45, tu is 1 and extra[3] is -2.
	const float tl = std::tan(cam.fov.angle_left), tr = std::tan(cam.fov.angle_right);
	const float tu = std::tan(cam.fov.angle_up), td = std::tan(cam.fov.angle_down);
	cb.extra[0] = tl;
	cb.extra[1] = tu;
	cb.extra[2] = tr - tl;
	cb.extra[3] = td - tu;
	cb.extra[4] = std::isinf(d.equirect2.radius) ? 0.0f : d.equirect2.radius;
	cb.extra[5] = d.equirect2.central_horizontal_angle;
	cb.extra[6] = d.equirect2.upper_vertical_angle;
	cb.extra[7] = d.equirect2.lower_vertical_angle;
	cb.tail[0] = array ? static_cast<float>(d.equirect2.sub.array_index) : 0.0f;
}

} // namespace

void
svc_ui_default_eyes(kvb_eye_positions *out)
{
	// Two eyes 0.064 apart in x, centred, at z 0.6, marked valid.
	memset(out, 0, sizeof(*out));
	out->count = 2;
	out->eyes[0] = {-0.032f, 0.0f, 0.6f};
	out->eyes[1] = {0.032f, 0.0f, 0.6f};
	out->valid = 1;
}

uint32_t
svc_ui_pass(d3d11_service_compositor *c, const svc_ui_pass_input &in)
{
	d3d11_service_system *sys = c->sys;
	svc_layer_pipeline *p = sys->pipeline;
	comp_layer_accum &la = c->layers;
	// Layers past kMaxLayers are ignored. Nothing is drawn without a target, a pipeline with
	// shaders, or any layers.
	const uint32_t layer_count = std::min<uint32_t>(la.layer_count, kMaxLayers);
	if (in.target == nullptr || p == nullptr || !p->shaders_ok || layer_count == 0) {
		return 0;
	}
	uint32_t drawn_count = 0;

	acquisitions acq;
	acq.c = c;
	// The fence path is taken only when a fence exists and the sync value is nonzero. The wait's
	// result is ignored, because take() reads the fence's completed value itself.
	acq.fence_path = c->workspace_sync_fence && c->workspace_sync_value != 0;
	acq.value = c->workspace_sync_value;
	if (acq.fence_path) {
		// Brings the fence check up to date once for the whole pass.
		(void)svc_wait_workspace_sync(c, c->workspace_sync_value);
	}

	// The context lock covers the whole pass: the acquisitions, every draw and the release.
	svc_context_lock guard(sys);
	ID3D11DeviceContext *ctx = sys->context.get();

	// Which layers and which views of later projections may be read.
	bool drawn[kMaxLayers] = {};
	bool view_ok[kMaxLayers][8] = {};
	// views is clamped to between 1 and 8, matching view_ok's second dimension.
	const uint32_t views = std::min<uint32_t>(in.views == 0 ? 1 : in.views, 8);
	for (uint32_t l = 0; l < layer_count; l++) {
		const comp_layer &layer = la.layers[l];
		const kvb_layer_data &d = layer.data;
		if (is_ui_drawn_type(d.type)) {
			kvb_swapchain *xsc = layer.sc_array[0];
			const kvb_sub_image &sub = ui_sub(d);
			// A layer with no swapchain, an out-of-range image or no SRV is skipped without
			// counting a skip. Only failed acquisitions add to ui_skips.
			if (xsc == nullptr || sub.image_index >= xsc->image_count || sub.image_index >= SVC_MAX_IMAGES ||
			    !svc_swapchain(xsc)->images[sub.image_index].srv) {
				continue;
			}
			if (acq.take(svc_swapchain(xsc), sub.image_index)) {
				drawn[l] = true;
			} else {
				c->ui_skips++;
			}
		} else if (is_projection_type(d.type) && l != in.base_layer) {
			for (uint32_t v = 0; v < std::min<uint32_t>(d.view_count, 8); v++) {
				kvb_swapchain *xsc = layer.sc_array[v];
				const kvb_sub_image &sub = d.proj.v[v].sub;
				if (xsc == nullptr || sub.image_index >= xsc->image_count || sub.image_index >= SVC_MAX_IMAGES ||
				    !svc_swapchain(xsc)->images[sub.image_index].srv) {
					continue;
				}
				if (acq.take(svc_swapchain(xsc), sub.image_index)) {
					view_ok[l][v] = true;
				} else {
					c->ui_skips++;
				}
			}
		}
	}

	// Cameras: one per view, from the eyes made relative to the window.
	kvb_eye_positions eyes = in.eyes;
	kvb_vec3 offset = {0.0f, 0.0f, 0.0f};
	float canvas_w = 0.0f, canvas_h = 0.0f;
	// The window offset and canvas size are used only when the metrics are valid with a positive
	// width and height. Otherwise the cameras get a null offset and a zero canvas.
	if (in.metrics_valid && in.metrics.window_width_m > 0.0f && in.metrics.window_height_m > 0.0f) {
		offset = {in.metrics.window_center_offset_x_m, in.metrics.window_center_offset_y_m, 0.0f};
		canvas_w = in.metrics.window_width_m;
		canvas_h = in.metrics.window_height_m;
	}
	const uint32_t cols = in.columns == 0 ? 1 : in.columns;

	for (uint32_t i = 0; i < views; i++) {
		comp_layer_view_camera cam = {};
		comp_layer_view_camera_select_from_eyes(&la, i, &eyes, views, in.metrics_valid ? &offset : nullptr, canvas_w,
		                                        canvas_h, &cam);
		// Example: tiles of 960x1080 in 2 columns put view 1 at x 960, y 0 and view 2 at x 0, y
		// 1080. A nonzero content size trims each tile to at most the tile's own size.
		const svc_rect_px tile = {in.tile_width * (i % cols), in.tile_height * (i / cols),
		                          in.content_width != 0 ? std::min(in.content_width, in.tile_width) : in.tile_width,
		                          in.content_height != 0 ? std::min(in.content_height, in.tile_height) : in.tile_height};
		// Layers are drawn in submission order within each tile, so a later layer covers an
		// earlier one.
		for (uint32_t l = 0; l < layer_count; l++) {
			const comp_layer &layer = la.layers[l];
			const kvb_layer_data &d = layer.data;
			if (drawn[l]) {
				if (!svc_rule_eye_visible(ui_visibility(d), i, views)) {
					continue;
				}
				// A quad whose front does not face this view's camera is dropped.
				if (d.type == KVB_LAYER_QUAD && !comp_layer_eye_in_front(&d.quad.pose, &cam.pose.position)) {
					U_LOG_ONCE_W("#1590: dropped a back-facing quad layer (its +Z faces away from view %u's camera); a "
					             "quad meant to be seen from here needs its pose re-oriented",
					             i);
					continue;
				}
				d3d11_service_swapchain *sc = svc_swapchain(layer.sc_array[0]);
				const kvb_sub_image &sub = ui_sub(d);
				svc_image &img = sc->images[sub.image_index];
				D3D11_TEXTURE2D_DESC td = {};
				img.texture->GetDesc(&td);
				// The array shader is chosen by ArraySize, the same test create_srv uses to pick
				// an array view.
				const bool array = td.ArraySize > 1;
				svc_layer_cb cb = {};
				// The sub-rectangle is normalised to the texture: x 256 and w 512 on a 1024-wide
				// texture give 0.25 and 0.5.
				const float rect[4] = {static_cast<float>(sub.rect.x) / static_cast<float>(td.Width),
				                       static_cast<float>(sub.rect.y) / static_cast<float>(td.Height),
				                       static_cast<float>(sub.rect.w) / static_cast<float>(td.Width),
				                       static_cast<float>(sub.rect.h) / static_cast<float>(td.Height)};
				const svc_blend blend = blend_of(d.flags);
				comp_layer_sampling(&d, rect, blend == SVC_BLEND_OPAQUE, cb.post_transform, cb.color_scale,
				                    cb.color_bias);
				svc_layer_kind kind = SVC_LAYER_QUAD;
				if (d.type == KVB_LAYER_QUAD) {
					quad_cb(d, cam, array, cb);
				} else if (d.type == KVB_LAYER_CYLINDER) {
					kind = SVC_LAYER_CYLINDER;
					cylinder_cb(d, cam, array, cb);
				} else {
					kind = SVC_LAYER_EQUIRECT2;
					equirect2_cb(d, cam, array, cb);
				}
				// Only draws that succeed are counted.
				if (svc_draw_layer_in(ctx, p, kind, array, in.target, tile, img.srv.get(), cb, blend)) {
					drawn_count++;
				}
			} else if (is_projection_type(d.type) && l != in.base_layer && i < d.view_count && view_ok[l][i]) {
				d3d11_service_swapchain *sc = svc_swapchain(layer.sc_array[i]);
				const kvb_sub_image &sub = d.proj.v[i].sub;
				svc_image &img = sc->images[sub.image_index];
				D3D11_TEXTURE2D_DESC td = {};
				img.texture->GetDesc(&td);
				svc_blit_cb cb = {};
				cb.src_rect[0] = static_cast<float>(sub.rect.x);
				// flip_y starts the source at the rectangle's bottom with a negative height: y 100
				// and h 400 become 500 and -400.
				cb.src_rect[1] = static_cast<float>(d.flip_y ? sub.rect.y + sub.rect.h : sub.rect.y);
				cb.src_rect[2] = static_cast<float>(sub.rect.w);
				cb.src_rect[3] = static_cast<float>(d.flip_y ? -sub.rect.h : sub.rect.h);
				cb.dst_offset[0] = static_cast<float>(tile.x);
				cb.dst_offset[1] = static_cast<float>(tile.y);
				// Unlike the layer path, the blit works in pixels: the whole source and target
				// sizes go in, and the tile is placed by dst_offset. The remaining fields stay
				// zero.
				cb.src_size[0] = static_cast<float>(td.Width);
				cb.src_size[1] = static_cast<float>(td.Height);
				cb.dst_size[0] = static_cast<float>(in.target_width);
				cb.dst_size[1] = static_cast<float>(in.target_height);
				cb.dst_rect_wh[0] = static_cast<float>(tile.w);
				cb.dst_rect_wh[1] = static_cast<float>(tile.h);
				cb.corner_aspect = 1.0f;
				if (svc_draw_blit(ctx, p, in.target, in.target_width, in.target_height, img.srv.get(), cb,
				                  td.ArraySize > 1, blend_of(d.flags))) {
					drawn_count++;
					U_LOG_ONCE_I("#1676: later projection layer %u composed in submission order (after a sub-rect "
					             "layer)",
					             l);
				}
			}
		}
	}
	// Released only after every view has drawn, so each image stays acquired once for the whole
	// pass.
	acq.release_all();
	return drawn_count;
}

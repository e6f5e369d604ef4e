// The D3D11 native compositor's weave step: hands the display processor the
// atlas of the last committed frame (exactly the content size, cropped when
// the atlas is larger), its tile layout, canvas region and frame timing, lets
// it weave into the target's back buffer, ticks the rear-depth budget and
// records the application frame for the repaint gate. The same function
// serves the application's frame and the repaint tick, always under the
// compositor mutex.
#include "comp_d3d11_compositor_record.h"

#include "comp_d3d11_renderer.h"
#include "comp_d3d11_target.h"

#include "os/os_time.h"
#include "util/u_logging.h"

#include <windows.h>
#include <d3d11.h>

#include <atomic>

namespace {

std::atomic<bool> g_timing_logged{false};

template <typename T>
void
release(T *&p)
{
	if (p != nullptr) {
		p->Release();
		p = nullptr;
	}
}

} // namespace

struct ID3D11ShaderResourceView *
d3d11_crop_atlas_for_dp(struct comp_d3d11_compositor *c,
                        struct ID3D11ShaderResourceView *atlas,
                        uint32_t width,
                        uint32_t height)
{
	if (atlas == nullptr || width == 0 || height == 0) {
		return atlas;
	}
	ID3D11Resource *res = nullptr;
	atlas->GetResource(&res);
	ID3D11Texture2D *tex = nullptr;
	if (res == nullptr || FAILED(res->QueryInterface(__uuidof(ID3D11Texture2D), (void **)&tex))) {
		release(res);
		return atlas;
	}
	res->Release();
	D3D11_TEXTURE2D_DESC td;
	tex->GetDesc(&td);
	if (td.Width == width && td.Height == height) {
		tex->Release();
		return atlas;
	}
	if (c->crop_texture == nullptr || c->crop_width != width || c->crop_height != height) {
		release(c->crop_srv);
		release(c->crop_texture);
		c->crop_width = 0;
		c->crop_height = 0;
		D3D11_TEXTURE2D_DESC cd = {};
		cd.Width = width;
		cd.Height = height;
		cd.MipLevels = 1;
		cd.ArraySize = 1;
		cd.Format = td.Format;
		cd.SampleDesc.Count = 1;
		cd.Usage = D3D11_USAGE_DEFAULT;
		cd.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		HRESULT hr = c->device->CreateTexture2D(&cd, nullptr, &c->crop_texture);
		if (FAILED(hr)) {
			U_LOG_E("Failed to create DP input texture %ux%u: 0x%lx", width, height, (unsigned long)hr);
			tex->Release();
			return atlas;
		}
		D3D11_SHADER_RESOURCE_VIEW_DESC sd = {};
		sd.Format = (DXGI_FORMAT)dxgi_format_to_typed_view((uint32_t)td.Format);
		sd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
		sd.Texture2D.MipLevels = 1;
		hr = c->device->CreateShaderResourceView(c->crop_texture, &sd, &c->crop_srv);
		if (FAILED(hr)) {
			U_LOG_E("Failed to create DP input SRV: 0x%lx", (unsigned long)hr);
			release(c->crop_texture);
			tex->Release();
			return atlas;
		}
		c->crop_width = width;
		c->crop_height = height;
		U_LOG_I("D3D11 crop: created DP input texture %ux%u (atlas %ux%u)", width, height, td.Width, td.Height);
	}
	D3D11_BOX box = {0, 0, 0, width, height, 1};
	c->context->CopySubresourceRegion(c->crop_texture, 0, 0, 0, 0, tex, 0, &box);
	tex->Release();
	return c->crop_srv;
}

bool
d3d11_dp_weave(struct comp_d3d11_compositor *c, bool repaint)
{
	comp_d3d11_target_bind(c->target);
	const struct d3d11_weave_inputs *in = &c->weave_inputs;
	const struct comp_native_layout *layout = &c->weave_layout;
	ID3D11ShaderResourceView *atlas =
	    in->zero_copy ? in->zero_copy_view : comp_d3d11_renderer_get_atlas_srv(c->renderer);

	// Geometry signature: a repaint must replay what the app frame wove.
	const uint64_t sig = comp_native_geometry_signature(layout, &in->canvas, in->zero_copy);
	if (!repaint) {
		if (c->app_geometry_signature != 0 && sig != c->app_geometry_signature) {
			c->app_geometry_changes++;
			U_LOG_W("#876 GEOM: APP layout changed -> %ux%u tiles %ux%u canvas %d,%d %ux%u valid=%d zc=%d (app-side "
			        "changes %llu)",
			        layout->view_width, layout->view_height, layout->tile_columns, layout->tile_rows, in->canvas.x,
			        in->canvas.y, in->canvas.width, in->canvas.height, in->canvas.valid ? 1 : 0,
			        in->zero_copy ? 1 : 0, (unsigned long long)c->app_geometry_changes);
		}
		c->app_geometry_signature = sig;
	} else if (sig != c->app_geometry_signature) {
		c->repaint_geometry_mismatches++;
		U_LOG_W("#876 GEOM MISMATCH: repaint wove %ux%u tiles %ux%u canvas %d,%d %ux%u valid=%d zc=%d \xe2\x80\x94 "
		        "differs from the app frame it replays (total %llu)",
		        layout->view_width, layout->view_height, layout->tile_columns, layout->tile_rows, in->canvas.x,
		        in->canvas.y, in->canvas.width, in->canvas.height, in->canvas.valid ? 1 : 0, in->zero_copy ? 1 : 0,
		        (unsigned long long)c->repaint_geometry_mismatches);
	}

	const uint32_t content_w = layout->view_width * layout->tile_columns;
	const uint32_t content_h = layout->view_height * layout->tile_rows;
	if (!in->zero_copy) {
		atlas = d3d11_crop_atlas_for_dp(c, atlas, content_w, content_h);
	}

	uint32_t tw = 0;
	uint32_t th = 0;
	comp_d3d11_target_get_size(c->target, &tw, &th);

	// The 2D-under backdrop: flattened for the app frame, reused by repaints.
	if (!repaint) {
		c->zones.backdrop_view = d3d11_flatten_backdrop_2d(c, tw, th, &c->zones.backdrop_width,
		                                                   &c->zones.backdrop_height);
	}
	kvb_dp_d3d11_set_background_2d(c->dp, c->zones.backdrop_view, c->zones.backdrop_width,
	                               c->zones.backdrop_height);
	if (c->zones.backdrop_view != nullptr) {
		comp_d3d11_target_bind(c->target);
	}

	if (repaint) {
		comp_d3d11_target_weave_begin(c->mode_hardware_3d != 0);
	} else {
		comp_d3d11_target_weave_mark(c->target, (uint64_t)c->last_predicted_display_ns, c->mode_hardware_3d != 0);
	}

	const uint64_t anchor = comp_d3d11_target_get_vblank_anchor_ns(c->target);
	const uint64_t period = (uint64_t)(1e9 / (double)(c->refresh_rate_hz > 0.0f ? c->refresh_rate_hz : 60.0f));
	if (anchor != 0 && !g_timing_logged.exchange(true)) {
		U_LOG_W("Weave timing feedback engaged: measured=%llu us, period=%llu us", (unsigned long long)(anchor / 1000),
		        (unsigned long long)(period / 1000));
	}
	kvb_dp_d3d11_set_frame_timing(c->dp, anchor, period);

	const bool valid = in->canvas.valid;
	kvb_dp_d3d11_process_atlas(c->dp, c->context, atlas, layout->view_width, layout->view_height,
	                           layout->tile_columns, layout->tile_rows, 28, tw, th, valid ? in->canvas.x : 0,
	                           valid ? in->canvas.y : 0, valid ? in->canvas.width : 0, valid ? in->canvas.height : 0);

	if (comp_rear_budget_is_armed(&c->rear_budget)) {
		const uint64_t now = (uint64_t)os_monotonic_get_ns();
		const bool due = comp_rear_budget_due(&c->rear_budget, now);
		kvb_dp_background_preview preview = {};
		preview.size = sizeof(preview);
		struct comp_rear_budget_preview rb = {};
		const bool have = due && kvb_dp_d3d11_get_background_preview(c->dp, &preview);
		if (have) {
			rb.bgra = preview.pixels;
			rb.width = preview.width;
			rb.height = preview.height;
			rb.row_pitch = preview.row_pitch;
			rb.flags = preview.flags;
			rb.generation = preview.capture_generation;
			rb.canvas = {preview.canvas_x0, preview.canvas_y0, preview.canvas_x1, preview.canvas_y1};
		}
		comp_rear_budget_tick(&c->rear_budget, have ? &rb : nullptr, due, c->transparent_background != 0, now);
	}

	// The probes see the woven image before and after the 2D composite.
	d3d11_weave_probe_before_composite(c, repaint);
	d3d11_composite_zone_mask(c, true, false, comp_d3d11_target_get_rtv(c->target), tw, th, &in->canvas, -1);
	d3d11_weave_probes_after_composite(c, repaint, false, -1, c->zones.bail);

	if (!repaint) {
		u_repaint_gate_note_app_frame(&c->gate, (uint64_t)os_monotonic_get_ns());
	}
	return true;
}

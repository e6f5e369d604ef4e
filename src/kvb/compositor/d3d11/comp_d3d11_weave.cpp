// The D3D11 native compositor's weave step: hands the display processor the
// atlas of the last committed frame (exactly the content size, cropped when
// the atlas is larger), its tile layout, canvas region and frame timing, lets
// it weave into the target's back buffer, ticks the rear-depth budget and
// records the application frame for the repaint gate. The same function
// serves the application's frame and the repaint tick, always on the output
// thread (or the application's, without one) under the compositor mutex.
// Under the output-device split it weaves on the scanout device from a slot
// of the cross-adapter bridge.
#include "comp_d3d11_compositor_record.h"

#include "comp_d3d11_renderer.h"
#include "comp_d3d11_target.h"
#include "comp_xbridge.h"

#include "os/os_time.h"
#include "util/u_logging.h"
#include "d3d_com.hpp"

#include <windows.h>
#include <d3d11.h>

#include <atomic>

using hvn::d3d::com_release;

namespace {

std::atomic<bool> g_timing_logged{false};

// Under the split: the bridge slot this weave takes with its atlas view on
// the scanout device (comp_d3d11_split_take_slot), and what the slot's frame
// description changes. False when no slot is fit to weave.
bool
split_take_slot(struct comp_d3d11_compositor *c,
                bool repaint,
                struct comp_native_layout *lay,
                struct comp_native_region *canvas,
                ID3D11ShaderResourceView **out_atlas,
                int *out_slot)
{
	struct comp_xbridge *xb = c->split.bridge;
	ID3D11ShaderResourceView *atlas = nullptr;
	int slot = -1;
	if (!comp_d3d11_split_take_slot(&c->split, repaint, lay, &slot, &atlas)) {
		return false;
	}
	const uint32_t content_w = lay->view_width * lay->tile_columns;
	const uint32_t content_h = lay->view_height * lay->tile_rows;

	// The slot's frame description: its backdrop and canvas region.
	struct comp_xbridge_frame_meta meta = {};
	ID3D11ShaderResourceView *backdrop = nullptr;
	if (comp_xbridge_get_slot_meta(xb, slot, &meta)) {
		if (meta.backdrop_width != 0 && meta.backdrop_height != 0 &&
		    (meta.plane_flags & COMP_XBRIDGE_META_PLANE_BACKDROP) != 0) {
			const uint64_t plane_generation = meta.plane_generation[COMP_XBRIDGE_PLANE_BACKDROP];
			backdrop = d3d11_plane_dp_view(
			    c, &c->backdrop_plane_view,
			    comp_xbridge_get_plane_texture(xb, slot, COMP_XBRIDGE_PLANE_BACKDROP, plane_generation),
			    plane_generation, meta.backdrop_width, meta.backdrop_height, comp_split_profile_d3d11.backdrop_format,
			    "2D-under backdrop");
		}
		if (meta.dst_width != 0 && meta.dst_height != 0) {
			canvas->valid = true;
			canvas->x = (int32_t)meta.dst_x;
			canvas->y = (int32_t)meta.dst_y;
			canvas->width = meta.dst_width;
			canvas->height = meta.dst_height;
		}
	}
	kvb_dp_d3d11_set_background_2d(c->dp, backdrop, backdrop != nullptr ? meta.backdrop_width : 0,
	                               backdrop != nullptr ? meta.backdrop_height : 0);
	if (backdrop != nullptr) {
		comp_d3d11_target_bind(c->target);
	}

	uint32_t ew = 0;
	uint32_t eh = 0;
	comp_xbridge_get_egress_size(xb, &ew, &eh);
	if (ew != content_w || eh != content_h) {
		atlas = d3d11_crop_atlas_for_dp(c, atlas, content_w, content_h);
	}

	comp_d3d11_split_note_weave(&c->split, lay);

	*out_atlas = atlas;
	*out_slot = slot;
	return true;
}

} // namespace

struct ID3D11ShaderResourceView *
d3d11_plane_dp_view(struct comp_d3d11_compositor *c,
                    struct comp_split_view_cache *cache,
                    struct ID3D11ShaderResourceView *plane,
                    uint64_t source,
                    uint32_t width,
                    uint32_t height,
                    uint32_t dxgi_format,
                    const char *label)
{
	const struct comp_split_sideband_tally tally = {&c->split.diag_sideband_copies, &c->split.diag_sideband_skips,
	                                                &c->split.diag_sideband_bytes};
	return comp_split_plane_view(&comp_split_profile_d3d11, d3d11_out_device(c), d3d11_out_context(c), cache, plane,
	                             source, width, height, dxgi_format, label, &tally);
}

struct ID3D11ShaderResourceView *
d3d11_crop_atlas_for_dp(struct comp_d3d11_compositor *c,
                        struct ID3D11ShaderResourceView *atlas,
                        uint32_t width,
                        uint32_t height)
{
	return comp_split_crop_view(&comp_split_profile_d3d11, d3d11_out_device(c), d3d11_out_context(c), &c->crop, atlas,
	                            width, height, nullptr);
}

bool
d3d11_dp_weave(struct comp_d3d11_compositor *c, bool repaint)
{
	comp_d3d11_target_bind(c->target);
	const struct d3d11_weave_inputs *in = &c->weave_inputs;
	const bool split = c->split.active != 0;
	// A slot under the split may carry another view size than the frame's.
	struct comp_native_layout lay = c->weave_layout;
	const struct comp_native_layout *layout = &lay;
	ID3D11ShaderResourceView *atlas =
	    split ? nullptr : in->zero_copy ? in->zero_copy_view : comp_d3d11_renderer_get_atlas_srv(c->renderer);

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
	if (!split && !in->zero_copy) {
		atlas = d3d11_crop_atlas_for_dp(c, atlas, content_w, content_h);
	}

	uint32_t tw = 0;
	uint32_t th = 0;
	comp_d3d11_target_get_size(c->target, &tw, &th);

	// The 2D-under backdrop: flattened for the app frame, reused by repaints.
	// Under the split it comes with the bridge slot.
	if (!split) {
		if (!repaint) {
			c->zones.backdrop_view = d3d11_flatten_backdrop_2d(c, tw, th, &c->zones.backdrop_width,
			                                                   &c->zones.backdrop_height);
		}
		kvb_dp_d3d11_set_background_2d(c->dp, c->zones.backdrop_view, c->zones.backdrop_width,
		                               c->zones.backdrop_height);
		if (c->zones.backdrop_view != nullptr) {
			comp_d3d11_target_bind(c->target);
		}
	}

	// An application frame's pacing wait (comp_d3d11_target_weave_mark) ran
	// before the mutex was taken: it waits on the chain.
	if (repaint) {
		comp_d3d11_target_weave_begin(c->mode_hardware_3d != 0);
	}

	struct comp_native_region canvas = in->canvas;
	int slot = -1;
	if (split && !split_take_slot(c, repaint, &lay, &canvas, &atlas, &slot)) {
		return false;
	}

	const uint64_t anchor = comp_d3d11_target_get_vblank_anchor_ns(c->target);
	const uint64_t period = (uint64_t)(1e9 / (double)(c->refresh_rate_hz > 0.0f ? c->refresh_rate_hz : 60.0f));
	if (anchor != 0 && !g_timing_logged.exchange(true)) {
		U_LOG_W("Weave timing feedback engaged: measured=%llu us, period=%llu us", (unsigned long long)(anchor / 1000),
		        (unsigned long long)(period / 1000));
	}
	kvb_dp_d3d11_set_frame_timing(c->dp, anchor, period);
	// How far ahead of this weave the DP predicts the eyes: the time to the
	// vblank that will show it, as the late-weave governor measures it.
	kvb_dp_d3d11_set_forward_horizon(c->dp, comp_d3d11_target_get_dp_forward_horizon_ns(c->target));

	const bool valid = canvas.valid;
	kvb_dp_d3d11_process_atlas(c->dp, d3d11_out_context(c), atlas, layout->view_width, layout->view_height,
	                           layout->tile_columns, layout->tile_rows, 28, tw, th, valid ? canvas.x : 0,
	                           valid ? canvas.y : 0, valid ? canvas.width : 0, valid ? canvas.height : 0);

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
	d3d11_composite_zone_mask(c, true, false, comp_d3d11_target_get_rtv(c->target), tw, th, &canvas, slot);
	d3d11_weave_probes_after_composite(c, repaint, split, slot, c->zones.bail);

	if (!repaint) {
		u_repaint_gate_note_app_frame(&c->gate, (uint64_t)os_monotonic_get_ns());
	}
	return true;
}

// The reroute's frame legs (see comp_d3d12_split.h): each application frame
// renders straight into the deposit's current slot on the application's
// device, the 2D planes (Local-2D content, backdrop, authored zone mask) are
// copied into the deposit's planes in the same submission, and the D3D11
// fill arm of the shared split takes the slot across its bridge, weaves and
// presents; the repaint thread re-weaves the arm's last slot between
// application frames.
//
// The fence protocol of one frame, all values from the deposit's counter:
// the app queue waits for the slot's last release and the arm's last frame,
// renders, signals "ready"; the arm waits for "ready" on its side, copies,
// and its D3D11 context signals the slot's release and the frame's end.
#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_split.h"

#include "comp_d3d12_compositor_internal.h"
#include "comp_d3d12_deposit.h"
#include "comp_d3d12_hud.h"
#include "comp_d3d12_renderer_internal.h"

#include "comp_split.h"

#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_logging.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<bool> g_bind_failed_logged{false};
std::atomic<bool> g_fill_logged{false};

bool
present_opaque()
{
	static const bool on = debug_get_bool_option("HVN_PRESENT_OPAQUE", false);
	return on;
}

bool
zone_sequence_per_frame()
{
	static const bool on = debug_get_bool_option("HVN_ZONE_WISH_SEQ_PERFRAME", false);
	return on;
}

comp_d3d12_timeline
app_timeline(comp_d3d12_compositor *c)
{
	return {"app", c->device, c->queue, c->fence, &c->fence_value, c->fence_event};
}

// Records a copy of the top-left corner both share from src (resting in
// src_state) into a deposit plane (resting in COMMON).
void
copy_into_plane(ID3D12GraphicsCommandList *list,
                ID3D12Resource *src,
                D3D12_RESOURCE_STATES src_state,
                ID3D12Resource *plane)
{
	const D3D12_RESOURCE_DESC sd = src->GetDesc();
	const D3D12_RESOURCE_DESC pd = plane->GetDesc();
	const UINT w = (UINT)std::min<uint64_t>(sd.Width, pd.Width);
	const UINT h = std::min<UINT>(sd.Height, pd.Height);
	if (w == 0 || h == 0) {
		return;
	}
	comp_d3d12_transition(list, src, src_state, D3D12_RESOURCE_STATE_COPY_SOURCE);
	comp_d3d12_transition(list, plane, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_DEST);
	D3D12_TEXTURE_COPY_LOCATION dst = {};
	dst.pResource = plane;
	dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_TEXTURE_COPY_LOCATION from = {};
	from.pResource = src;
	from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	const D3D12_BOX box = {0, 0, 0, w, h, 1};
	list->CopyTextureRegion(&dst, 0, 0, 0, &from, &box);
	comp_d3d12_transition(list, plane, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COMMON);
	comp_d3d12_transition(list, src, D3D12_RESOURCE_STATE_COPY_SOURCE, src_state);
}

// The backdrop plane: the flattened 2D-under layers into deposit plane 1
// when their content changed, bound on the arm; else the arm's backdrop is
// cleared.
void
stage_backdrop(comp_d3d12_compositor *c, const d3d12_reroute_frame *f)
{
	d3d12_split_state *s = &c->split;
	comp_d3d12_deposit_plane_desc p1 = {};
	if (f->backdrop == nullptr || s->panel_width == 0 || s->panel_height == 0 ||
	    !comp_d3d12_deposit_plane_ensure(s->deposit, COMP_D3D12_DEPOSIT_PLANE_BACKDROP, s->panel_width,
	                                     s->panel_height) ||
	    !comp_d3d12_deposit_describe_plane(s->deposit, COMP_D3D12_DEPOSIT_PLANE_BACKDROP, &p1)) {
		s->backdrop_key = 0;
		comp_vk_split_bind_backdrop(s->arm, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
		return;
	}
	const int32_t first = comp_native_first_projection_index(&c->layers);
	kvb_rect under = {};
	uint64_t key = 0;
	d3d12_local2d_content_key(c, first, false, f->backdrop_width, f->backdrop_height, &under, &key);
	if (key != s->backdrop_key) {
		copy_into_plane(c->list, f->backdrop, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, p1.resource);
		s->backdrop_key = key;
	}
	comp_vk_split_bind_backdrop(s->arm, p1.handle, p1.generation, p1.width, p1.height, key, under.x, under.y, under.w,
	                            under.h, f->backdrop_width, f->backdrop_height);
}

// The mask plane: the bound authored mask's copy into deposit plane 2 when
// its content changed, and the plane's rectangle on the arm.
void
stage_mask_plane(comp_d3d12_compositor *c, bool has_zone3d)
{
	d3d12_split_state *s = &c->split;
	comp_d3d12_zone_mask *mask = d3d12_frame_authored_mask(c, has_zone3d);
	comp_d3d12_deposit_plane_desc p2 = {};
	uint32_t mw = 0, mh = 0;
	ID3D12Resource *copy = mask != nullptr ? d3d12_zone_mask_copy(mask, &mw, &mh) : nullptr;
	if (copy == nullptr || !s->reroute_mask_bound ||
	    !comp_d3d12_deposit_describe_plane(s->deposit, COMP_D3D12_DEPOSIT_PLANE_MASK, &p2)) {
		comp_vk_split_set_mask_plane_rect(s->arm, 0, 0, 0);
		return;
	}
	if (p2.width != mw || p2.height != mh) {
		comp_vk_split_set_mask_plane_rect(s->arm, 0, 0, 0);
		return;
	}
	uint64_t identity = 0, generation = 0;
	d3d12_zone_mask_keys(mask, &identity, &generation);
	const uint64_t key = (identity << 48) | (generation & 0xFFFFFFFFFFFFull);
	if (key != s->mask_plane_key) {
		copy_into_plane(c->list, copy, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, p2.resource);
		s->mask_plane_key = key;
	}
	comp_vk_split_set_mask_plane_rect(s->arm, key, mw, mh);
}

} // namespace

bool
d3d12_reroute_bind_atlas(comp_d3d12_compositor *c, uint32_t columns, uint32_t rows, uint32_t view_width, uint32_t view_height)
{
	d3d12_split_state *s = &c->split;
	if (!s->reroute_active || s->deposit == nullptr) {
		return false;
	}
	const uint32_t need_w = columns * view_width, need_h = rows * view_height;
	uint32_t w = 0, h = 0;
	comp_d3d12_deposit_get_size(s->deposit, &w, &h);
	if (need_w > w || need_h > h) {
		// Nothing may still read or write the ring it replaces.
		comp_d3d12_timeline t = app_timeline(c);
		comp_d3d12_gpu_wait_idle_on(c, &t);
		comp_d3d12_deposit_resize(s->deposit, std::max(w, need_w), std::max(h, need_h));
		comp_d3d12_deposit_get_size(s->deposit, &w, &h);
	}
	comp_d3d12_deposit_advance(s->deposit, c->queue);
	ID3D12Resource *slot = comp_d3d12_deposit_current_resource(s->deposit);
	if (slot == nullptr || comp_d3d12_renderer_set_external_atlas(c->renderer, slot, w, h) != KVB_SUCCESS) {
		if (!g_bind_failed_logged.exchange(true)) {
			U_LOG_W("#1264 reroute: external atlas bind failed \xe2\x80\x94 this frame renders into the owned atlas "
			        "and the arm weaves a stale slot");
		}
		return false;
	}
	return true;
}

void
d3d12_reroute_bind_authored_mask(comp_d3d12_compositor *c, bool has_zone3d)
{
	d3d12_split_state *s = &c->split;
	if (!s->reroute_active || s->arm == nullptr) {
		return;
	}
	comp_d3d12_zone_mask *mask = d3d12_frame_authored_mask(c, has_zone3d);
	uint32_t mw = 0, mh = 0;
	if (mask != nullptr) {
		d3d12_zone_mask_copy(mask, &mw, &mh);
	}
	comp_d3d12_deposit_plane_desc p2 = {};
	if (mask == nullptr || mw == 0 || mh == 0 ||
	    !comp_d3d12_deposit_plane_ensure(s->deposit, COMP_D3D12_DEPOSIT_PLANE_MASK, mw, mh) ||
	    !comp_d3d12_deposit_describe_plane(s->deposit, COMP_D3D12_DEPOSIT_PLANE_MASK, &p2)) {
		if (s->reroute_mask_bound) {
			comp_vk_split_bind_authored_mask(s->arm, nullptr, 0, 0, 0);
		}
		s->reroute_mask_bound = false;
		s->mask_plane_key = 0;
		return;
	}
	// A plane made again (a new size) starts from nothing.
	if (!s->reroute_mask_bound) {
		s->mask_plane_key = 0;
	}
	// The arm takes a plane only by its handle; without one nothing is bound.
	s->reroute_mask_bound = p2.handle != nullptr && comp_vk_split_bind_authored_mask(s->arm, p2.handle, p2.generation,
	                                                                                  p2.width, p2.height);
	if (!s->reroute_mask_bound) {
		s->mask_plane_key = 0;
	}
}

bool
d3d12_reroute_stage_local2d(comp_d3d12_compositor *c,
                            uint32_t canvas_width,
                            uint32_t canvas_height,
                            bool zone,
                            bool explicit_bound,
                            const kvb_rect *canvas_rect,
                            int32_t first_projection)
{
	d3d12_split_state *s = &c->split;
	comp_d3d12_deposit_plane_desc p0 = {};
	ID3D12Resource *scratch = c->local2d.local2d.texture;
	if (scratch == nullptr || s->panel_width == 0 || s->panel_height == 0 || canvas_width == 0 ||
	    canvas_height == 0 ||
	    !comp_d3d12_deposit_plane_ensure(s->deposit, COMP_D3D12_DEPOSIT_PLANE_LOCAL2D, s->panel_width,
	                                     s->panel_height) ||
	    !comp_d3d12_deposit_describe_plane(s->deposit, COMP_D3D12_DEPOSIT_PLANE_LOCAL2D, &p0)) {
		s->local2d_key = 0;
		return false;
	}

	// The content, sent again only when it changed.
	kvb_rect over = {};
	uint64_t key = 0;
	d3d12_local2d_content_key(c, first_projection, true, canvas_width, canvas_height, &over, &key);
	if (key != s->local2d_key) {
		copy_into_plane(c->list, scratch, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, p0.resource);
		s->local2d_key = key;
	}

	// The mask, rasterised on the arm from the frame's rectangles: the zone
	// rectangles (feathered when any feather is positive) or the Local-2D
	// holes; an explicit mask bound on the arm needs none.
	kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
	float feathers[COMP_NATIVE_MAX_MASK_RECTS] = {};
	uint32_t count = 0;
	uint32_t kind = 0;
	if (zone) {
		count = comp_native_zone_rects(&c->layers, rects, feathers, COMP_NATIVE_MAX_MASK_RECTS);
		bool feathered = false;
		for (uint32_t i = 0; i < count; i++) {
			feathered = feathered || feathers[i] > 0.0f;
		}
		kind = count > 0 ? (feathered ? 3u : 2u) : 0u;
	} else if (!explicit_bound) {
		count = comp_native_local2d_rects(&c->layers, first_projection, true, rects, COMP_NATIVE_MAX_MASK_RECTS);
		kind = count > 0 ? 1u : 0u;
	}
	comp_vk_split_rect split_rects[COMP_NATIVE_MAX_MASK_RECTS];
	for (uint32_t i = 0; i < count; i++) {
		split_rects[i] = {rects[i].x, rects[i].y, rects[i].w, rects[i].h};
	}
	const bool rastered = kind != 0 && comp_vk_split_raster_mask(s->arm, kind, split_rects,
	                                                             kind == 3 ? feathers : nullptr, count, canvas_width,
	                                                             canvas_height);
	if (!rastered && !explicit_bound) {
		return false;
	}

	// The composite's parameters.
	const bool authored = explicit_bound && !zone;
	const uint32_t mode = authored ? 0u : zone ? 2u : 1u;
	const bool opaque = c->transparent && present_opaque();
	const kvb_rect whole = {0, 0, (int32_t)canvas_width, (int32_t)canvas_height};
	const kvb_rect &dst = canvas_rect != nullptr ? *canvas_rect : whole;
	comp_vk_split_stage_local2d(s->arm, p0.handle, p0.generation, p0.width, p0.height, key, over.x, over.y, over.w,
	                            over.h, canvas_width, canvas_height, (uint32_t)std::max(0, dst.x),
	                            (uint32_t)std::max(0, dst.y), (uint32_t)std::max(0, dst.w),
	                            (uint32_t)std::max(0, dst.h), mode, opaque ? 1 : 0, authored ? 1 : 0);

	// The zone mask of the scanout processor: a new sequence only when the
	// zones changed (or on every frame under the debug switch).
	if (!zone) {
		s->zone_wish_key = 0;
		comp_vk_split_clear_zone_mask(s->arm);
		return true;
	}
	uint64_t zkey = comp_native_fnv1a(COMP_NATIVE_FNV_SEED, &count, sizeof(count));
	zkey = comp_native_fnv1a(zkey, &kind, sizeof(kind));
	zkey = comp_native_fnv1a(zkey, &canvas_width, sizeof(canvas_width));
	zkey = comp_native_fnv1a(zkey, &canvas_height, sizeof(canvas_height));
	zkey = comp_native_fnv1a(zkey, rects, count * sizeof(rects[0]));
	if (zkey == 0) {
		zkey = 1;
	}
	if (zkey != s->zone_wish_key || zone_sequence_per_frame()) {
		s->zone_wish_key = zkey;
		s->zone_wish_sequence++;
	}
	comp_vk_split_publish_zone_mask(s->arm, s->zone_wish_sequence);
	return true;
}

kvb_result
d3d12_reroute_output(comp_d3d12_compositor *c, const d3d12_reroute_frame *f)
{
	d3d12_split_state *s = &c->split;
	comp_vk_split_resize_target(s->arm, f->target_width, f->target_height);

	// The planes, recorded behind the frame's passes.
	stage_backdrop(c, f);
	stage_mask_plane(c, f->has_zone3d);
	const kvb_rect canvas = {0, 0, (int32_t)f->canvas_width, (int32_t)f->canvas_height};
	const bool explicit_bound = s->reroute_mask_bound && !f->has_zone3d;
	if (!f->local2d_prepared ||
	    !d3d12_reroute_stage_local2d(c, c->local2d.canvas_width, c->local2d.canvas_height, f->has_zone3d,
	                                 explicit_bound, f->canvas_valid ? &canvas : nullptr,
	                                 comp_native_first_projection_index(&c->layers))) {
		comp_vk_split_clear_planes(s->arm);
		if (!f->has_zone3d) {
			s->zone_wish_key = 0;
			comp_vk_split_clear_zone_mask(s->arm);
		}
	}

	// The frame into the slot: after the arm's last frame, signalled ready.
	comp_d3d12_deposit_wait_frame_done(s->deposit, c->queue);
	HRESULT hr = c->list->Close();
	if (FAILED(hr)) {
		U_LOG_E("D3D12 reroute: closing the command list failed: 0x%08x", (unsigned)hr);
		return KVB_ERROR_D3D;
	}
	ID3D12CommandList *lists[] = {c->list};
	c->queue->ExecuteCommandLists(1, lists);
	comp_d3d12_deposit_signal_ready(s->deposit, c->queue);
	comp_d3d12_timeline t = app_timeline(c);
	const kvb_result wait = comp_d3d12_gpu_wait_idle_on(c, &t);
	if (wait != KVB_SUCCESS) {
		return wait;
	}

	// Across to the arm; its D3D11 side releases the slot and ends the frame.
	comp_split_deposit_source src = {};
	if (comp_d3d12_deposit_describe(s->deposit, &src)) {
		comp_vk_split_submit_atlas(s->arm, &src, f->columns, f->rows, f->view_width, f->view_height);
		comp_d3d12_deposit_signal_slot_release(s->deposit, src.slot);
		comp_d3d12_deposit_signal_frame_done(s->deposit);
	}

	// Woven and presented on the scanout side.
	comp_d3d12_weave_inputs &w = c->weave;
	w.target_width = f->target_width;
	w.target_height = f->target_height;
	w.layout.tile_columns = f->columns;
	w.layout.tile_rows = f->rows;
	w.layout.view_width = f->view_width;
	w.layout.view_height = f->view_height;
	w.canvas_valid = f->canvas_valid;
	w.canvas_x = 0;
	w.canvas_y = 0;
	w.canvas_width = f->canvas_width;
	w.canvas_height = f->canvas_height;
	w.atlas = comp_d3d12_deposit_current_resource(s->deposit);
	w.content_width = f->columns * f->view_width;
	w.content_height = f->rows * f->view_height;
	w.backdrop = nullptr;
	w.backdrop_width = 0;
	w.backdrop_height = 0;
	const comp_vk_split_rect crop = f->canvas_valid
	                                    ? comp_vk_split_rect{0, 0, (int32_t)f->canvas_width, (int32_t)f->canvas_height}
	                                    : comp_vk_split_rect{0, 0, 0, 0};
	// The HUD goes where the frame is presented: onto the arm's back buffer.
	d3d12_reroute_hud(c, &w.eyes, f->target_width, f->target_height);
	const bool presented = comp_vk_split_weave_and_present(s->arm, false, &crop);
	w.repaintable = presented;
	if (presented) {
		const uint64_t now = (uint64_t)os_monotonic_get_ns();
		w.last_app_present_ns = now;
		u_repaint_gate_note_app_frame(&c->gate, now);
	}
	comp_vk_split_render_diag(s->arm);
	return KVB_SUCCESS;
}

void
d3d12_reroute_repaint(comp_d3d12_compositor *c, uint64_t period, bool engaged)
{
	const uint64_t *partition = &c->partition.next_release_ns;
	os_mutex_lock(&c->mutex);
	d3d12_split_state *s = &c->split;
	if (c->repaint_stop.load() || !c->weave.repaintable || c->frame_in_progress.load() || c->device_lost ||
	    !comp_vk_split_bridge_has_slot(s->arm)) {
		c->bail_armed.fetch_add(1);
		os_mutex_unlock(&c->mutex);
		return;
	}
	if (!c->repaint_forced && !u_repaint_gate_open(&c->gate, (uint64_t)os_monotonic_get_ns(), period, partition)) {
		c->bail_race.fetch_add(1);
		os_mutex_unlock(&c->mutex);
		return;
	}
	if (!engaged && !comp_vk_split_repaint_admit(s->arm)) {
		c->bail_gate.fetch_add(1);
		os_mutex_unlock(&c->mutex);
		return;
	}
	const comp_d3d12_weave_inputs &w = c->weave;
	const comp_vk_split_rect crop = w.canvas_valid
	                                    ? comp_vk_split_rect{0, 0, (int32_t)w.canvas_width, (int32_t)w.canvas_height}
	                                    : comp_vk_split_rect{0, 0, 0, 0};
	const uint64_t start = (uint64_t)os_monotonic_get_ns();
	d3d12_reroute_hud(c, &w.eyes, w.target_width, w.target_height);
	comp_vk_split_weave_and_present(s->arm, true, &crop);
	c->repaints.fetch_add(1);
	const uint64_t end = (uint64_t)os_monotonic_get_ns();
	u_repaint_gate_note_fire(&c->gate, start, end);
	if (u_fill_shed_enabled(&c->fill_shed)) {
		u_fill_shed_note_fire(&c->fill_shed, start, end, period);
	}
	if (!g_fill_logged.exchange(true)) {
		U_LOG_W("#1264 reroute: filling via the d3d11 arm at %.1f Hz while the app is between frames",
		        1e9 / (double)period);
	}
	os_mutex_unlock(&c->mutex);
}

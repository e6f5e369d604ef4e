// Local-2D composition of the D3D12 compositor: the Local-2D layers under
// the first projection layer become the display processor's 2D backdrop;
// those over it are drawn into a scratch and laid over the woven image
// through a mask (the zones' wish or feather mask, the application's
// explicit mask, or the implicit mask of the Local-2D holes). The mask and
// the scratch are prepared before the weave and composited after it, on the
// application's device.
#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_zones.h"

#include "comp_d3d12_outcomp.h"
#include "comp_d3d12_renderer_internal.h"

#include "comp_xbridge.h"
#include "os/os_time.h"

#include "util/u_debug.h"
#include "util/u_logging.h"
#include "d3d_com.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

using hvn::d3d::com_release;

namespace {

// Gives the HRESULT as an unsigned value so the log lines can print it with the %08x format.
unsigned
hr_bits(HRESULT hr)
{
	return static_cast<unsigned>(hr);
}

// Tags of the composite's bail-outs, each logged once per process.
enum bail_tag
{
	// Each tag is also its bit index in the compositor's bail_logged mask and in the process-wide
	// g_bails_logged mask, so the list has to stay under 32 entries and in the same order as
	// kBailNames.
	BAIL_DST = 0,
	BAIL_RENDERER,
	BAIL_G1,
	BAIL_G2,
	BAIL_G3,
	BAIL_G4,
	BAIL_G5,
	BAIL_G6,
	BAIL_G7,
	BAIL_SLOT,
	BAIL_REGION,
	BAIL_MASK_PLANE_INVALID,
	BAIL_MASK_PLANE_STALE,
	BAIL_PLANE,
	BAIL_PLANE_INVALID,
	BAIL_PLANE_STALE,
	BAIL_OUTCOMP,
	BAIL_SNAPSHOT,
	BAIL_COUNT,
};

// Indexed by bail_tag, so each name must stand at its tag's position for the log to name the right
// bail-out.
const char *const kBailNames[BAIL_COUNT] = {"dst",  "renderer",           "g1",
                                            "g2",   "g3",                 "g4",
                                            "g5",   "g6",                 "g7",
                                            "slot", "region",             "mask_plane_invalid",
                                            "mask_plane_stale", "plane",  "plane_invalid",
                                            "plane_stale", "outcomp",     "snapshot"};
// Bits of the bail tags already logged in this process, shared by every compositor; each flag
// below likewise lets its one-time log print only once per process.
std::atomic<uint32_t> g_bails_logged{0};
std::atomic<bool> g_format_logged{false};
std::atomic<bool> g_composite_logged{false};
std::atomic<bool> g_backdrop_logged{false};
std::atomic<bool> g_split_composite_logged{false};
std::atomic<bool> g_outcomp_failed_logged{false};
std::atomic<bool> g_plane_failed_logged{false};

// Records a bail-out and always returns false, so callers can return its result directly. The
// tag's bit is always set in the compositor's own bail_logged mask, but fetch_or on the
// process-wide mask lets only the first caller for each tag log it, even across threads; e.g.
// BAIL_SLOT (9) sets bit 0x200.
bool
bail(comp_d3d12_compositor *c, bail_tag tag, bool reuse, bool prepare)
{
	const uint32_t bit = 1u << tag;
	c->local2d.bail_logged |= bit;
	if ((g_bails_logged.fetch_or(bit) & bit) == 0) {
		U_LOG_W("#875 composite bail[%s] reuse=%d prepare=%d", kBailNames[tag], reuse ? 1 : 0, prepare ? 1 : 0);
	}
	return false;
}

// The window whose client area limits the output: the application's window when it is set, else
// the tracked window; both may be null.
HWND
window_of(const comp_d3d12_compositor *c)
{
	return c->app_hwnd != nullptr ? c->app_hwnd : c->tracking_hwnd;
}

// Limits a size to the window's client size when it has one.
void
limit_to_client(const comp_d3d12_compositor *c, uint32_t *io_w, uint32_t *io_h)
{
	RECT r = {};
	HWND hwnd = window_of(c);
	// A null window, a failed GetClientRect or an empty client area leaves the size as given;
	// otherwise each side is clamped on its own, e.g. 1920x1080 in a 1600x1200 client becomes
	// 1600x1080.
	if (hwnd != nullptr && GetClientRect(hwnd, &r) && r.right > r.left && r.bottom > r.top) {
		*io_w = std::min(*io_w, (uint32_t)(r.right - r.left));
		*io_h = std::min(*io_h, (uint32_t)(r.bottom - r.top));
	}
}

// Frees the texture and the RTV heap and zeroes size and format, so the next scratch_ensure finds
// no match and allocates again.
void
scratch_release(d3d12_scratch *s)
{
	com_release(s->rtv_heap);
	com_release(s->texture);
	s->width = 0;
	s->height = 0;
	s->format = 0;
}

// Keeps or (re)makes a scratch of width x height in format, resting in
// PIXEL_SHADER_RESOURCE; with render_target it has an RTV. The failed
// HRESULT (logged with label), else S_OK.
HRESULT
scratch_ensure(ID3D12Device *device,
               d3d12_scratch *s,
               uint32_t width,
               uint32_t height,
               uint32_t format,
               bool render_target,
               const wchar_t *name,
               const char *label)
{
	// A scratch is reused only when texture, size and format all match. The render_target flag is
	// not compared; each caller here always asks for its scratch with the same flag (local2d and
	// backdrop with an RTV, woven without).
	if (s->texture != nullptr && s->width == width && s->height == height && s->format == format) {
		return S_OK;
	}
	// Any mismatch frees the old resources first, so a failure below leaves the scratch empty
	// rather than holding the old size.
	scratch_release(s);
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = width;
	rd.Height = height;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = (DXGI_FORMAT)format;
	rd.SampleDesc.Count = 1;
	rd.Flags = render_target ? D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET : D3D12_RESOURCE_FLAG_NONE;
	// Created directly in PIXEL_SHADER_RESOURCE, the resting state that every user transitions
	// away from and back to; no optimized clear value is given.
	HRESULT hr = device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd,
	                                             D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr,
	                                             __uuidof(ID3D12Resource), reinterpret_cast<void **>(&s->texture));
	if (FAILED(hr)) {
		// The out pointer is nulled so the scratch reads as absent; size and format stay zero from
		// the release, so the next call tries again.
		s->texture = nullptr;
		if (render_target) {
			U_LOG_W("%s scratch alloc (%ux%u) failed: 0x%08x", label, width, height, hr_bits(hr));
		} else {
			U_LOG_W("%s: scratch alloc (%ux%u fmt=%u) failed: 0x%08x", label, width, height, format, hr_bits(hr));
		}
		return hr;
	}
	s->texture->SetName(name);
	if (render_target) {
		D3D12_DESCRIPTOR_HEAP_DESC hd = {};
		hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
		hd.NumDescriptors = 1;
		// One RTV descriptor; its heap start is the render target view that draw_local2d_layers
		// clears and draws into.
		hr = device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(&s->rtv_heap));
		if (FAILED(hr)) {
			s->rtv_heap = nullptr;
			U_LOG_W("%s scratch RTV heap failed: 0x%08x", label, hr_bits(hr));
			// Without an RTV the scratch cannot be drawn into, so the texture is freed as well and
			// the whole scratch reads as absent.
			scratch_release(s);
			return hr;
		}
		device->CreateRenderTargetView(s->texture, nullptr, s->rtv_heap->GetCPUDescriptorHandleForHeapStart());
	}
	// Size and format are recorded only once every step has succeeded; they are what the reuse
	// check at the top compares.
	s->width = width;
	s->height = height;
	s->format = format;
	// Counts each (re)creation of this scratch.
	s->allocations++;
	return S_OK;
}

// Clears a scratch to transparent and draws the Local-2D layers that
// select picks into it, in one submission; false when a draw failed.
template <typename F>
bool
draw_local2d_layers(comp_d3d12_compositor *c, d3d12_scratch *s, F select)
{
	// A failed list reset ends the draw before anything is recorded.
	if (comp_d3d12_reset_list(c) != KVB_SUCCESS) {
		return false;
	}
	ID3D12GraphicsCommandList *list = c->list;
	// The scratch rests in PIXEL_SHADER_RESOURCE between uses, so it moves to RENDER_TARGET for
	// the clear and the draws and back again afterwards.
	comp_d3d12_transition(list, s->texture, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
	                      D3D12_RESOURCE_STATE_RENDER_TARGET);
	const D3D12_CPU_DESCRIPTOR_HANDLE rtv = s->rtv_heap->GetCPUDescriptorHandleForHeapStart();
	const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	// All-zero clear: pixels no layer covers stay fully transparent in the backdrop or the content
	// scratch.
	list->ClearRenderTargetView(rtv, clear, 0, nullptr);
	// Resets the renderer's Local-2D descriptor slots and binds its heap before any flatten
	// allocates a view.
	comp_d3d12_renderer_local2d_begin(c->renderer, list);
	bool ok = true;
	// Layers are drawn in layer order, so later ones land over earlier ones. A failed layer does
	// not stop the rest; it only makes the result false.
	for (uint32_t i = 0; i < c->layers.layer_count; i++) {
		const comp_layer &l = c->layers.layers[i];
		if (l.data.type != KVB_LAYER_LOCAL_2D || !select(i)) {
			continue;
		}
		if (comp_d3d12_renderer_flatten_local_2d(c->renderer, list, (uint64_t)rtv.ptr, &l, s->width, s->height) !=
		    KVB_SUCCESS) {
			ok = false;
		}
	}
	// The return transition is recorded even after a failed draw, so the scratch keeps its resting
	// state.
	comp_d3d12_transition(list, s->texture, D3D12_RESOURCE_STATE_RENDER_TARGET,
	                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	// Submits and waits, so the scratch is finished when the caller uses it; a failed submit also
	// yields false.
	return comp_d3d12_submit_and_wait(c) == KVB_SUCCESS && ok;
}

bool
present_opaque()
{
	// Read once from the HVN_PRESENT_OPAQUE debug option (default off) and kept for the process.
	static const bool on = debug_get_bool_option("HVN_PRESENT_OPAQUE", false);
	return on;
}

const char *
source_name(d3d12_mask_source s)
{
	// NONE and IMPLICIT both print as "implicit".
	switch (s) {
	case D3D12_MASK_SOURCE_ZONE: return "zone";
	case D3D12_MASK_SOURCE_EXPLICIT: return "explicit";
	default: return "implicit";
	}
}

uint32_t
mode_of(d3d12_mask_source s)
{
	// The mode handed to the composite shaders: zone 2, explicit 0, implicit (and none) 1; the
	// split path's log reads the same numbers back.
	return s == D3D12_MASK_SOURCE_ZONE ? 2u : s == D3D12_MASK_SOURCE_EXPLICIT ? 0u : 1u;
}

// Before the weave: the mask and the Local-2D scratch of this frame.
bool
prepare_composite(comp_d3d12_compositor *c, uint32_t canvas_w, uint32_t canvas_h)
{
	d3d12_local2d_state *s = &c->local2d;
	d3d12_zone_state *z = &c->zones;
	// The previous frame's mask and source are cleared first, so any bail below leaves
	// composite_mask null and the later composite step bails with BAIL_G2.
	s->composite_mask = nullptr;
	s->source = D3D12_MASK_SOURCE_NONE;
	// An explicit mask counts only when it is set and its copy yields a resource.
	const bool explicit_mask = z->explicit_mask != nullptr && d3d12_zone_mask_copy(z->explicit_mask, nullptr, nullptr) != nullptr;
	// With no zone-3D layers, no explicit mask and no Local-2D layers there is nothing to mask.
	if (!z->has_zone_3d && !explicit_mask && !z->has_local_2d) {
		return bail(c, BAIL_G1, false, true);
	}
	if (c->renderer == nullptr) {
		return bail(c, BAIL_RENDERER, false, true);
	}
	// Negative when there is no projection layer. It splits the Local-2D layers into those under
	// it (the backdrop) and those at or after it (the content drawn here).
	const int32_t first = comp_native_first_projection_index(&c->layers);
	ID3D12Resource *mask = nullptr;
	d3d12_mask_source source = D3D12_MASK_SOURCE_NONE;
	// Order of precedence: zone-3D layers, then an explicit mask, then the implicit mask of the
	// Local-2D holes.
	if (z->has_zone_3d) {
		source = D3D12_MASK_SOURCE_ZONE;
		kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
		float feathers[COMP_NATIVE_MAX_MASK_RECTS];
		// n is at most COMP_NATIVE_MAX_MASK_RECTS; any rect with a feather above zero makes the
		// whole mask feathered, e.g. feathers {0, 4} give a feathered mask.
		const uint32_t n = comp_native_zone_rects(&c->layers, rects, feathers, COMP_NATIVE_MAX_MASK_RECTS);
		bool feathered = false;
		for (uint32_t i = 0; i < n; i++) {
			feathered = feathered || feathers[i] > 0.0f;
		}
		// Feathered zones build the feather mask, unfeathered ones take z->current; if either is
		// null, the wish mask is built from the same rects.
		mask = feathered ? d3d12_update_zone_feather_mask(c, rects, feathers, n, canvas_w, canvas_h) : z->current;
		if (mask == nullptr) {
			mask = d3d12_update_zone_wish_mask(c, rects, n, canvas_w, canvas_h);
		}
	} else if (explicit_mask) {
		source = D3D12_MASK_SOURCE_EXPLICIT;
		mask = d3d12_zone_mask_copy(z->explicit_mask, nullptr, nullptr);
	} else {
		source = D3D12_MASK_SOURCE_IMPLICIT;
		kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
		// With no rects the implicit source has no mask and the frame bails with BAIL_G4.
		const uint32_t n = comp_native_local2d_rects(&c->layers, first, true, rects, COMP_NATIVE_MAX_MASK_RECTS);
		mask = n > 0 ? d3d12_update_implicit_mask(c, rects, n, canvas_w, canvas_h) : nullptr;
	}
	if (mask == nullptr) {
		return bail(c, BAIL_G4, false, true);
	}
	// The content scratch is canvas-sized RGBA8 with an RTV and is kept across frames while the
	// canvas size holds.
	if (FAILED(scratch_ensure(c->device, &s->local2d, canvas_w, canvas_h, DXGI_FORMAT_R8G8B8A8_UNORM, true,
	                          L"HVN.local2d_scratch", "local2d"))) {
		return bail(c, BAIL_G5, false, true);
	}
	// With zone-3D layers every Local-2D layer is content; otherwise those at
	// or after the first projection layer.
	const bool every = z->has_zone_3d || first < 0;
	// E.g. with first = 2 and no zone-3D layers, layers 2, 3, ... are drawn here, and layers 0 and
	// 1 are left to the backdrop.
	if (!draw_local2d_layers(c, &s->local2d, [&](uint32_t i) { return every || (int32_t)i >= first; })) {
		return bail(c, BAIL_G7, false, true);
	}
	// Published only on full success; the composite call after the weave reads the mask, source
	// and canvas size set here.
	s->composite_mask = mask;
	s->source = source;
	s->canvas_width = canvas_w;
	s->canvas_height = canvas_h;
	return true;
}

// The snapshot of the frame's mask for the scanout side: the zone
// rectangles (feathered or not) or the Local-2D holes; an explicit mask
// bound on the bridge needs none. False when there is nothing to mask with.
bool
record_snapshot(comp_d3d12_compositor *c, uint32_t cw, uint32_t ch, bool explicit_bound)
{
	d3d12_split_state *s = &c->split;
	const int32_t first = comp_native_first_projection_index(&c->layers);
	// Kind 0 means no raster mask, 1 the implicit holes, 2 unfeathered zones, 3 feathered zones;
	// d3d12_split_composite maps these to the mask content it rebuilds.
	s->snapshot_kind = 0;
	s->snapshot_count = 0;
	s->snapshot_width = cw;
	s->snapshot_height = ch;
	if (c->zones.has_zone_3d) {
		s->snapshot_count = comp_native_zone_rects(&c->layers, s->snapshot_rects, s->snapshot_feathers,
		                                           COMP_NATIVE_MAX_MASK_RECTS);
		bool feathered = false;
		for (uint32_t i = 0; i < s->snapshot_count; i++) {
			feathered = feathered || s->snapshot_feathers[i] > 0.0f;
		}
		// E.g. two zone rects with feathers 0 and 4 give kind 3; no zone rects leave kind 0.
		s->snapshot_kind = s->snapshot_count > 0 ? (feathered ? 3u : 2u) : 0u;
	} else if (!explicit_bound) {
		s->snapshot_count =
		    comp_native_local2d_rects(&c->layers, first, true, s->snapshot_rects, COMP_NATIVE_MAX_MASK_RECTS);
		s->snapshot_kind = s->snapshot_count > 0 ? 1u : 0u;
	}
	// Succeeds with a raster snapshot or with the bound explicit mask.
	return s->snapshot_kind != 0 || explicit_bound;
}

// The output composite unit on the scanout device, made on the first
// compositing frame; a failure stays for the session.
bool
ensure_outcomp(comp_d3d12_compositor *c)
{
	d3d12_split_state *s = &c->split;
	if (s->outcomp != nullptr) {
		return true;
	}
	// A failed creation is remembered in outcomp_failed, so later frames return false at once
	// instead of trying again.
	if (s->outcomp_failed || s->out_device == nullptr) {
		return false;
	}
	const uint64_t t0 = (uint64_t)os_monotonic_get_ns();
	// A success code that still leaves the unit null counts as a failure too.
	if (comp_d3d12_outcomp_create(s->out_device, &s->outcomp) != KVB_SUCCESS || s->outcomp == nullptr) {
		s->outcomp = nullptr;
		s->outcomp_failed = true;
		if (!g_outcomp_failed_logged.exchange(true)) {
			U_LOG_W("#918 D12-4: the output composite unit could not be created on the scanout device \xe2\x80\x94 2D "
			        "content does not composite under the split for this session; the 3D weave is unaffected");
		}
		return false;
	}
	// Reports the creation time in milliseconds and names SCANOUT when the scanout device differs
	// from the application's device.
	U_LOG_W("#918 D12-4: output composite unit up on the %s device in %.1f ms (lazy \xe2\x80\x94 first compositing "
	        "frame, off the warmup path)",
	        s->out_device != c->device ? "SCANOUT" : "app", (double)((uint64_t)os_monotonic_get_ns() - t0) / 1e6);
	return true;
}

// Prepare under the own split: the drawn Local-2D scratch bound as the
// bridge's Local-2D plane with its content key, and the frame's description
// for the scanout side.
bool
split_stage(comp_d3d12_compositor *c, uint32_t cw, uint32_t ch, const kvb_rect *canvas_rect)
{
	d3d12_split_state *s = &c->split;
	d3d12_local2d_state *l = &c->local2d;
	// The bridge's authored mask is used only without zone-3D layers, since zones take precedence,
	// as in prepare_composite.
	const bool explicit_bound = !c->zones.has_zone_3d && s->authored_mask_bound;
	if (!record_snapshot(c, cw, ch, explicit_bound)) {
		return bail(c, BAIL_G4, false, true);
	}
	if (!ensure_outcomp(c)) {
		return bail(c, BAIL_OUTCOMP, false, true);
	}
	const int32_t first = comp_native_first_projection_index(&c->layers);
	kvb_rect over = {};
	uint64_t key = 0;
	// Key and union rect of the Local-2D layers drawn into the content scratch; the key goes with
	// the plane binding and with its rectangle.
	d3d12_local2d_content_key(c, first, true, cw, ch, &over, &key);
	if (!comp_xbridge_bind_plane_resource(s->bridge, COMP_XBRIDGE_PLANE_LOCAL2D, l->local2d.texture, key,
	                                      DXGI_FORMAT_R8G8B8A8_UNORM, l->local2d.width, l->local2d.height)) {
		// A failed binding sets local2d_plane_failed and clears snapshot_kind, so no raster mask
		// is rebuilt from this frame.
		s->local2d_plane_failed = true;
		s->snapshot_kind = 0;
		if (!g_plane_failed_logged.exchange(true)) {
			U_LOG_W("#918 D12-4: the Local2D plane could not be bound \xe2\x80\x94 2D content does not composite under "
			        "the split for this session; the 3D weave is unaffected");
		}
		return bail(c, BAIL_PLANE, false, true);
	}
	comp_xbridge_set_plane_rect(s->bridge, COMP_XBRIDGE_PLANE_LOCAL2D, key, over.x, over.y, over.w, over.h);
	const kvb_rect whole = {0, 0, (int32_t)cw, (int32_t)ch};
	kvb_rect dst = {};
	// The destination is the canvas rect clipped to the canvas; when it is absent or clips to
	// nothing, the whole canvas is used.
	if (!comp_native_clip_rect(canvas_rect != nullptr ? canvas_rect : &whole, cw, ch, &dst)) {
		dst = whole;
	}
	comp_xbridge_frame_meta meta = {};
	// The description tells the scanout side that 2D is present, the mode from the mask source,
	// whether the mask is the bound plane or the raster snapshot, and the region, backdrop and
	// destination sizes.
	meta.local2d_present = 1;
	meta.composite_mode = mode_of(l->source);
	meta.mask_selector_plus1 = explicit_bound ? COMP_XBRIDGE_META_MASK_PLANE : COMP_XBRIDGE_META_MASK_RASTER;
	// Opaque presentation applies only to a transparent compositor with HVN_PRESENT_OPAQUE on.
	meta.opaque_present = c->transparent && present_opaque() ? 1 : 0;
	meta.region_width = cw;
	meta.region_height = ch;
	meta.backdrop_width = s->backdrop_plane_width;
	meta.backdrop_height = s->backdrop_plane_height;
	meta.dst_x = (uint32_t)dst.x;
	meta.dst_y = (uint32_t)dst.y;
	meta.dst_width = (uint32_t)dst.w;
	meta.dst_height = (uint32_t)dst.h;
	comp_xbridge_set_frame_meta(s->bridge, &meta);
	return true;
}

} // namespace

// Wraps comp_native_local2d_signature for the Local-2D layers on the side of first_projection
// chosen by over, at the given canvas size; it gives the key and their union rect, and either
// output may be null.
void
d3d12_local2d_content_key(comp_d3d12_compositor *c,
                          int32_t first_projection,
                          bool over,
                          uint32_t canvas_width,
                          uint32_t canvas_height,
                          kvb_rect *out_union,
                          uint64_t *out_key)
{
	kvb_rect u = {};
	const uint64_t key =
	    comp_native_local2d_signature(&c->layers, first_projection, over, canvas_width, canvas_height, &u);
	if (out_union != nullptr) {
		*out_union = u;
	}
	if (out_key != nullptr) {
		*out_key = key;
	}
}

// Flattens the Local-2D layers under the first projection layer into the backdrop scratch and
// returns it with its size. Returns null when there are none, no projection layer, no renderer, a
// zero size or a failure.
ID3D12Resource *
d3d12_flatten_backdrop_2d(comp_d3d12_compositor *c, uint32_t width, uint32_t height, uint32_t *out_width, uint32_t *out_height)
{
	d3d12_local2d_state *s = &c->local2d;
	bool has_local2d = false;
	comp_native_layer_kinds(&c->layers, &has_local2d, nullptr);
	if (!has_local2d || c->renderer == nullptr) {
		return nullptr;
	}
	const int32_t first = comp_native_first_projection_index(&c->layers);
	if (first < 0) {
		return nullptr;
	}
	bool under = false;
	// Any Local-2D layer before index first counts as under.
	for (int32_t i = 0; i < first; i++) {
		under = under || c->layers.layers[i].data.type == KVB_LAYER_LOCAL_2D;
	}
	if (!under) {
		return nullptr;
	}
	limit_to_client(c, &width, &height);
	// Under a split or reroute with a known panel, the size is also limited to the panel, e.g. a
	// 3840x2160 client with a 2560x1440 panel gives 2560x1440.
	if ((c->split.active || c->split.reroute_active) && c->split.panel_width != 0 && c->split.panel_height != 0) {
		width = std::min(width, c->split.panel_width);
		height = std::min(height, c->split.panel_height);
	}
	if (width == 0 || height == 0) {
		return nullptr;
	}
	if (FAILED(scratch_ensure(c->device, &s->backdrop, width, height, DXGI_FORMAT_R8G8B8A8_UNORM, true,
	                          L"HVN.backdrop_scratch", "backdrop"))) {
		return nullptr;
	}
	// Unchanged content is not drawn again.
	uint64_t key = 0;
	d3d12_local2d_content_key(c, first, false, width, height, nullptr, &key);
	// Redraws only when the signature or the size changed; the same layers at the same size keep
	// the pixels of an earlier frame, since scratch_ensure kept the texture.
	if (key != s->backdrop_key || s->backdrop_width != width || s->backdrop_height != height) {
		if (!draw_local2d_layers(c, &s->backdrop, [&](uint32_t i) { return (int32_t)i < first; })) {
			s->backdrop_key = 0;
			return nullptr;
		}
		s->backdrop_key = key;
	}
	// Records the size drawn, for the change check above.
	s->backdrop_width = width;
	s->backdrop_height = height;
	if (!g_backdrop_logged.exchange(true)) {
		U_LOG_W("D3D12 #491 part3: flattened 2D-under backdrop %ux%u (handed to DP set_background_2d)", width, height);
	}
	*out_width = width;
	*out_height = height;
	return s->backdrop.texture;
}

// Called twice per frame. With prepare (before the weave) it builds the mask and content scratch
// and, under a split, stages them on the bridge. Without prepare (after the weave) it composites
// over target. Every bail returns false; reuse only shows up in the bail log.
bool
d3d12_composite_zone_mask(comp_d3d12_compositor *c,
                          bool reuse,
                          bool prepare,
                          ID3D12Resource *target,
                          uint64_t target_rtv,
                          uint32_t state_before,
                          uint32_t state_after,
                          uint32_t canvas_width,
                          uint32_t canvas_height,
                          const kvb_rect *canvas_rect,
                          int32_t bridge_slot,
                          bool repaint)
{
	(void)bridge_slot; // the composite runs on the application's device
	(void)repaint;
	d3d12_local2d_state *s = &c->local2d;
	// The canvas is limited to the window's client area and, below, to the panel; e.g. a 2560x1440
	// canvas in a 1920x1080 client becomes 1920x1080.
	uint32_t cw = canvas_width, ch = canvas_height;
	limit_to_client(c, &cw, &ch);
	// What the scanout side composites is at most the panel.
	if ((c->split.active || c->split.reroute_active) && c->split.panel_width != 0 && c->split.panel_height != 0) {
		cw = std::min(cw, c->split.panel_width);
		ch = std::min(ch, c->split.panel_height);
	}
	if (prepare) {
		// The split path needs both an active split and a bridge.
		const bool split = c->split.active && c->split.bridge != nullptr;
		if (split) {
			// Until this frame stages it, the scanout side composites
			// nothing: the description carries only the backdrop.
			c->split.snapshot_kind = 0;
			// A description that holds only the backdrop sizes, plus an empty Local-2D rect, so a
			// bail below leaves nothing for the scanout side to composite.
			comp_xbridge_frame_meta meta = {};
			meta.backdrop_width = c->split.backdrop_plane_width;
			meta.backdrop_height = c->split.backdrop_plane_height;
			comp_xbridge_set_frame_meta(c->split.bridge, &meta);
			comp_xbridge_set_plane_rect(c->split.bridge, COMP_XBRIDGE_PLANE_LOCAL2D, 0, 0, 0, 0, 0);
		}
		// A zero canvas clears the mask, so the later composite step bails too.
		if (cw == 0 || ch == 0) {
			s->composite_mask = nullptr;
			return bail(c, BAIL_G4, reuse, prepare);
		}
		if (!prepare_composite(c, cw, ch)) {
			return false;
		}
		// Without a split the prepare ends here; with one, the drawn scratch is also staged on the
		// bridge.
		return !split || split_stage(c, cw, ch, canvas_rect);
	}
	// target_rtv is a CPU descriptor handle value; zero means none.
	if (target == nullptr || target_rtv == 0) {
		return bail(c, BAIL_DST, reuse, prepare);
	}
	if (c->renderer == nullptr) {
		return bail(c, BAIL_RENDERER, reuse, prepare);
	}
	if (s->composite_mask == nullptr) {
		return bail(c, BAIL_G2, reuse, prepare);
	}
	// Only these two UNORM formats have composite pipelines; any other is logged once and the
	// composite is skipped.
	const uint32_t format = (uint32_t)target->GetDesc().Format;
	if (format != DXGI_FORMAT_R8G8B8A8_UNORM && format != DXGI_FORMAT_B8G8R8A8_UNORM) {
		if (!g_format_logged.exchange(true)) {
			U_LOG_W("D3D12 zone mask: target format %u unsupported (composite PSOs cover R8G8B8A8/B8G8R8A8 UNORM) "
			        "\xe2\x80\x94 mask ignored",
			        format);
		}
		return bail(c, BAIL_G3, reuse, prepare);
	}
	// The prepared scratch and mask are canvas-sized: the draw keeps to them.
	cw = std::min(cw, s->canvas_width);
	ch = std::min(ch, s->canvas_height);
	const kvb_rect whole = {0, 0, (int32_t)cw, (int32_t)ch};
	kvb_rect region = {};
	// A canvas rect wholly outside the canvas gives no region, and the frame bails.
	if (!comp_native_clip_rect(canvas_rect != nullptr ? canvas_rect : &whole, cw, ch, &region)) {
		return bail(c, BAIL_G4, reuse, prepare);
	}
	// The woven copy takes the target's format and needs no RTV.
	if (FAILED(scratch_ensure(c->device, &s->woven, cw, ch, format, false, L"HVN.local2d_weave", "local2d weave"))) {
		return bail(c, BAIL_G6, reuse, prepare);
	}
	const uint32_t mode = mode_of(s->source);
	const bool opaque = c->transparent && present_opaque();
	if (!g_composite_logged.exchange(true)) {
		U_LOG_W("D3D12 Local2D composite: %ux%u region, %s mask, twod=%s (mode=%u split=%d)", region.w, region.h,
		        source_name(s->source), "local2d layers", mode, 0);
	}

	// The woven region, copied out so the pass can read it while it writes
	// the target.
	ID3D12GraphicsCommandList *list = c->list;
	// The states come as integers; the target goes back to state_after when the composite is done.
	const auto before = (D3D12_RESOURCE_STATES)state_before;
	const auto after = (D3D12_RESOURCE_STATES)state_after;
	// Only the region is copied, at the same coordinates in the woven scratch, so its pixels line
	// up with the canvas positions the composite reads.
	comp_d3d12_transition(list, target, before, D3D12_RESOURCE_STATE_COPY_SOURCE);
	comp_d3d12_transition(list, s->woven.texture, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
	                      D3D12_RESOURCE_STATE_COPY_DEST);
	D3D12_TEXTURE_COPY_LOCATION dst = {};
	dst.pResource = s->woven.texture;
	dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_TEXTURE_COPY_LOCATION src = {};
	src.pResource = target;
	src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	const D3D12_BOX box = {(UINT)region.x, (UINT)region.y, 0, (UINT)(region.x + region.w), (UINT)(region.y + region.h),
	                       1};
	list->CopyTextureRegion(&dst, (UINT)region.x, (UINT)region.y, 0, &src, &box);
	// The target then becomes the render target of the composite draw.
	comp_d3d12_transition(list, target, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET);
	comp_d3d12_transition(list, s->woven.texture, D3D12_RESOURCE_STATE_COPY_DEST,
	                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	// Resets the descriptor slots, so the content, mask and woven views land in slots 0, 1 and 2.
	comp_d3d12_renderer_local2d_begin(c->renderer, list);
	// Lays the content scratch over the target through the mask, reading the woven copy; 0 means
	// success.
	const int r = comp_d3d12_renderer_composite(c->renderer, list, target_rtv, format, s->local2d.texture,
	                                            s->composite_mask, s->woven.texture, cw, ch, &region, mode, opaque);
	// The final transition is recorded whatever the composite returned.
	comp_d3d12_transition(list, target, D3D12_RESOURCE_STATE_RENDER_TARGET, after);
	return r == 0;
}

void
d3d12_release_local2d_resources(comp_d3d12_compositor *c)
{
	// All three scratches are freed; the mask pointer is only forgotten, not released.
	d3d12_local2d_state *s = &c->local2d;
	scratch_release(&s->local2d);
	scratch_release(&s->backdrop);
	scratch_release(&s->woven);
	s->composite_mask = nullptr;
	s->source = D3D12_MASK_SOURCE_NONE;
	s->backdrop_key = 0;
	s->backdrop_width = 0;
	s->backdrop_height = 0;
}

void
d3d12_split_stage_backdrop(comp_d3d12_compositor *c, ID3D12Resource *backdrop, uint32_t width, uint32_t height)
{
	// Binds the flattened backdrop as the bridge's backdrop plane, with the key of the content
	// under the first projection layer; does nothing without an active split and a bridge.
	d3d12_split_state *s = &c->split;
	if (!s->active || s->bridge == nullptr) {
		return;
	}
	// The backdrop sizes stay zero unless the binding succeeds, so later frame descriptions report
	// no backdrop.
	s->backdrop_plane_width = 0;
	s->backdrop_plane_height = 0;
	if (backdrop == nullptr || width == 0 || height == 0) {
		// No backdrop: the plane gets an empty rectangle with key 0.
		comp_xbridge_set_plane_rect(s->bridge, COMP_XBRIDGE_PLANE_BACKDROP, 0, 0, 0, 0, 0);
		return;
	}
	const int32_t first = comp_native_first_projection_index(&c->layers);
	kvb_rect under = {};
	uint64_t key = 0;
	d3d12_local2d_content_key(c, first, false, width, height, &under, &key);
	const D3D12_RESOURCE_DESC bd = backdrop->GetDesc();
	if (!comp_xbridge_bind_plane_resource(s->bridge, COMP_XBRIDGE_PLANE_BACKDROP, backdrop, key,
	                                      DXGI_FORMAT_R8G8B8A8_UNORM, (uint32_t)bd.Width, bd.Height)) {
		comp_xbridge_set_plane_rect(s->bridge, COMP_XBRIDGE_PLANE_BACKDROP, 0, 0, 0, 0, 0);
		return;
	}
	comp_xbridge_set_plane_rect(s->bridge, COMP_XBRIDGE_PLANE_BACKDROP, key, under.x, under.y, under.w, under.h);
	s->backdrop_plane_width = width;
	s->backdrop_plane_height = height;
}

// Scanout side: lays a bridged frame's Local-2D plane over the back buffer through its mask, using
// the output composite unit on list. Returns false without drawing when the split is off or the
// frame has no 2D.
bool
d3d12_split_composite(comp_d3d12_compositor *c,
                      ID3D12GraphicsCommandList *list,
                      ID3D12Resource *back_buffer,
                      uint32_t target_width,
                      uint32_t target_height,
                      int slot,
                      bool repaint)
{
	d3d12_split_state *s = &c->split;
	if (!s->active || s->bridge == nullptr) {
		return false;
	}
	if (back_buffer == nullptr) {
		return bail(c, BAIL_DST, true, false);
	}
	comp_xbridge_frame_meta meta = {};
	// slot selects the bridge's frame; its description is the one split_stage or the prepare reset
	// set.
	if (slot < 0 || !comp_xbridge_get_slot_meta(s->bridge, slot, &meta)) {
		return bail(c, BAIL_SLOT, true, false);
	}
	if (!meta.local2d_present) {
		return false; // nothing 2D in this frame
	}
	const uint32_t format = (uint32_t)back_buffer->GetDesc().Format;
	if (format != DXGI_FORMAT_R8G8B8A8_UNORM && format != DXGI_FORMAT_B8G8R8A8_UNORM) {
		return bail(c, BAIL_G3, true, false);
	}

	// The region: the frame's destination (else its whole region) within
	// the back buffer.
	const uint32_t rw = std::min(meta.region_width, target_width), rh = std::min(meta.region_height, target_height);
	const kvb_rect dst = meta.dst_width != 0 && meta.dst_height != 0
	                         ? kvb_rect{(int32_t)meta.dst_x, (int32_t)meta.dst_y, (int32_t)meta.dst_width,
	                                    (int32_t)meta.dst_height}
	                         : kvb_rect{0, 0, (int32_t)rw, (int32_t)rh};
	kvb_rect region = {};
	if (rw == 0 || rh == 0 || !comp_native_clip_rect(&dst, rw, rh, &region)) {
		return bail(c, BAIL_REGION, true, false);
	}

	// The bridged Local-2D plane of the slot.
	if ((meta.plane_flags & COMP_XBRIDGE_META_PLANE_LOCAL2D) == 0) {
		return bail(c, BAIL_PLANE_INVALID, true, false);
	}
	ID3D12Resource *twod = comp_xbridge_get_plane_resource(s->bridge, slot, COMP_XBRIDGE_PLANE_LOCAL2D,
	                                                       meta.plane_generation[COMP_XBRIDGE_PLANE_LOCAL2D]);
	if (twod == nullptr) {
		return bail(c, BAIL_PLANE_STALE, true, false);
	}

	// The mask: the bridged authored mask of the slot, or the one rebuilt
	// here from the frame's snapshot (kept for repaints).
	ID3D12Resource *mask = nullptr;
	// A bound authored mask comes from the bridge's mask plane, with the same flag and generation
	// checks.
	if (meta.mask_selector_plus1 == COMP_XBRIDGE_META_MASK_PLANE) {
		if ((meta.plane_flags & COMP_XBRIDGE_META_PLANE_MASK) == 0) {
			return bail(c, BAIL_MASK_PLANE_INVALID, true, false);
		}
		mask = comp_xbridge_get_plane_resource(s->bridge, slot, COMP_XBRIDGE_PLANE_MASK,
		                                       meta.plane_generation[COMP_XBRIDGE_PLANE_MASK]);
		if (mask == nullptr) {
			return bail(c, BAIL_MASK_PLANE_STALE, true, false);
		}
	} else if (repaint) {
		// A repaint reuses the mask rebuilt on the last non-repaint frame, which may be null.
		mask = s->scanout_composite_mask;
	} else {
		// Kind 1 gives the implicit content, 3 the feather content, and 2 the wish content; kind 0
		// gives no mask.
		const d3d12_mask_content content = s->snapshot_kind == 1   ? D3D12_MASK_CONTENT_IMPLICIT
		                                   : s->snapshot_kind == 3 ? D3D12_MASK_CONTENT_FEATHER
		                                                           : D3D12_MASK_CONTENT_WISH;
		mask = s->snapshot_kind == 0
		           ? nullptr
		           : d3d12_scanout_derived_mask(c, list, s->snapshot_kind == 3, content, s->snapshot_rects,
		                                        s->snapshot_feathers, s->snapshot_count, s->snapshot_width,
		                                        s->snapshot_height);
		// Kept for repaints, even when null.
		s->scanout_composite_mask = mask;
	}
	if (mask == nullptr) {
		return bail(c, BAIL_G4, true, false);
	}

	// Over the woven image, through the output composite unit.
	if (s->outcomp == nullptr) {
		return bail(c, BAIL_OUTCOMP, true, false);
	}
	// The unit's scratch follows the back buffer's size and format.
	if (!comp_d3d12_outcomp_ensure_scratch(s->outcomp, target_width, target_height, format)) {
		return bail(c, BAIL_G6, true, false);
	}
	// The weave is staged from the back buffer, left in RENDER_TARGET, as the composite's source;
	// null is a bail-out.
	ID3D12Resource *weave = comp_d3d12_outcomp_stage_source(s->outcomp, list, back_buffer,
	                                                        D3D12_RESOURCE_STATE_RENDER_TARGET, target_width,
	                                                        target_height);
	if (weave == nullptr) {
		return bail(c, BAIL_SNAPSHOT, true, false);
	}
	if (!g_split_composite_logged.exchange(true)) {
		U_LOG_W("D3D12 Local2D composite: %ux%u region, %s mask, twod=%s (mode=%u split=%d)", region.w, region.h,
		        meta.composite_mode == 2 ? "zone" : meta.composite_mode == 0 ? "explicit" : "implicit",
		        "bridged Local2D plane", meta.composite_mode, 1);
	}
	// The mode and the opaque flag come from the frame description rather than from this side's
	// state.
	return comp_d3d12_outcomp_composite_2d_masked(s->outcomp, list, back_buffer, D3D12_RESOURCE_STATE_RENDER_TARGET,
	                                              twod, mask, weave, target_width, target_height, region.x,
	                                              region.y, (uint32_t)region.w, (uint32_t)region.h,
	                                              meta.composite_mode, meta.opaque_present != 0) == KVB_SUCCESS;
}

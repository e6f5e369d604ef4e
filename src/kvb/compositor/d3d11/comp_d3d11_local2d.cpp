// Local-2D composition of the D3D11 native compositor: flat layers drawn in
// window pixels over the woven image through a mask (2D over), or flattened
// into a backdrop the display processor composes under the weave (2D under).
// The mask is the zone wish (feathered for the composite when a zone asks),
// the active authored mask, or an implicit mask cut from the Local-2D
// rectangles. Runs inside layer_commit and the weave under the compositor
// mutex. Under the output-device split the 2D scratch and the backdrop cross
// on the bridge's Local-2D and backdrop planes with the frame description,
// and the composite runs on the scanout device after the weave.
#include "comp_d3d11_compositor_record.h"
#include "comp_d3d11_zones.h"

#include "comp_d3d11_output_composite.h"
#include "comp_split_composite.h"
#include "comp_d3d11_renderer.h"
#include "comp_d3d11_swapchain.h"
#include "comp_xbridge.h"

#include "util/u_debug.h"
#include "util/u_logging.h"
#include "d3d_com.hpp"
#include "d3d_texture_desc.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <atomic>
#include <cstring>

// Composites flat Local-2D layers against the woven 3D image, either over it through a mask or
// flattened into a backdrop beneath it, and records why each attempt stopped.
// d3d11_composite_zone_mask is the entry point and is called in phases. A prepare call (post
// false) picks the mask and mode, stores them in the zone state and draws the over layers into the
// local2d scratch. A later post call reuses that prepared mask and scratch. Under the
// output-device split, a stage call hands the scratch and a frame description to the bridge, and a
// post-weave call composites from a bridge slot on the scanout device. Every exit goes through
// record_bail, which updates the per-code counters and the last bail code.
DEBUG_GET_ONCE_BOOL_OPTION(present_opaque, "HVN_PRESENT_OPAQUE", false)

using hvn::d3d::com_release;

namespace {

// One-shot latches: each message is logged at most once per process.
std::atomic<bool> g_composite_logged{false};
std::atomic<bool> g_backdrop_logged{false};
// One bit per bail code, so each non-quiet bail code is warned about once.
std::atomic<uint32_t> g_bail_logged{0};
std::atomic<bool> g_clamp_logged{false};
std::atomic<bool> g_plane_bind_logged{false};

// Stores the bail code and counts it, warns once per code unless the frame simply had nothing to
// composite, and returns true only for D3D11_BAIL_NONE, so callers can return its result directly.
bool
record_bail(struct comp_d3d11_compositor *c, int32_t bail, bool post, bool stage)
{
	struct d3d11_zone_state *z = &c->zones;
	z->bail = bail;
	// The count slot is the code masked to 0..7, so codes 0 and 8 would share a slot.
	z->bail_counts[bail & 7]++;
	// Nothing to do (2 with no 2D content, 1 after such a prepare) is the
	// plain 3D frame: counted, not logged.
	const bool quiet = bail == D3D11_BAIL_NONE || (bail == D3D11_BAIL_INVALID_INPUT && !z->has_local_2d &&
	                                                 !z->has_zone_3d && !d3d11_zone_authored_active(c)) ||
	                   (bail == D3D11_BAIL_NO_PREPARED_MASK && z->prepared_mask == nullptr && !z->has_local_2d &&
	                    !z->has_zone_3d && !d3d11_zone_authored_active(c));
	// A bail code of 3 sets bit 8; fetch_or returns the old mask, so only the first caller to set
	// the bit logs.
	const uint32_t bit = 1u << (uint32_t)bail;
	if (!quiet && (g_bail_logged.fetch_or(bit) & bit) == 0) {
		U_LOG_W("#875 D3D11 composite bail %d (%s) post=%d stage=%d (count %llu)", bail,
		        d3d11_composite_bail_string(bail), post ? 1 : 0, stage ? 1 : 0,
		        (unsigned long long)z->bail_counts[bail & 7]);
	}
	return bail == D3D11_BAIL_NONE;
}

// Region = (width, height) limited by the client size.
void
limit_to_client(struct comp_d3d11_compositor *c, uint32_t *io_w, uint32_t *io_h)
{
	// If the client size cannot be read, the region is left as passed; otherwise each side becomes
	// the smaller of request and client, e.g. 2560x1600 in a 1920x1080 client gives 1920x1080.
	uint32_t cw = 0;
	uint32_t ch = 0;
	if (d3d11_zone_client_size(c, &cw, &ch)) {
		*io_w = *io_w < cw ? *io_w : cw;
		*io_h = *io_h < ch ? *io_h : ch;
	}
}

// Rebuilds a derived mask when its inputs changed; its view or null.
ID3D11ShaderResourceView *
update_derived(struct comp_d3d11_compositor *c,
               ID3D11Device *device,
               ID3D11DeviceContext *context,
               struct d3d11_derived_mask *m,
               int kind,
               const kvb_rect *rects,
               const float *feathers,
               uint32_t count,
               uint32_t width,
               uint32_t height,
               const char *what)
{
	(void)c;
	// Empty input yields no mask, and the cached mask is left untouched.
	if (width == 0 || height == 0 || count == 0 || rects == nullptr) {
		return nullptr;
	}
	// With no cached view the key is not consulted, so the first call always allocates.
	enum comp_native_mask_change change = COMP_NATIVE_MASK_SIZE_CHANGED;
	if (m->copy_srv != nullptr) {
		change = comp_native_mask_key_compare(&m->key, rects, feathers, count, width, height, nullptr);
	}
	if (change == COMP_NATIVE_MASK_SAME) {
		return m->copy_srv;
	}
	// Any other change (same size, different rects or feathers) skips reallocation and only
	// refills the existing texture.
	if (change == COMP_NATIVE_MASK_SIZE_CHANGED) {
		const long hr = d3d11_derived_mask_alloc(device, m, width, height);
		if (hr != 0) {
			U_LOG_E("%s: D3D resource creation failed: 0x%08lx", what, (unsigned long)hr);
			return nullptr;
		}
	}
	long hr = 0;
	// On a failed fill the mask is released, so the next call sees no view and allocates afresh.
	if (!d3d11_mask_fill_rects(context, m->rtv, kind, rects, feathers, count, width, height, &hr)) {
		U_LOG_E("%s: the mask texture is missing (hr=0x%08lx)", what, (unsigned long)hr);
		d3d11_derived_mask_release(m);
		return nullptr;
	}
	// The view handed out is of the copy, not of the texture that was just rendered; the key is
	// stored only after a full rebuild, so a failed build is retried next frame.
	context->CopyResource(m->copy, m->texture);
	comp_native_mask_key_store(&m->key, rects, feathers, count, width, height);
	return m->copy_srv;
}

void
unbind_targets(ID3D11DeviceContext *context)
{
	ID3D11RenderTargetView *none = nullptr;
	context->OMSetRenderTargets(1, &none, nullptr);
}

// Draws the Local-2D layers selected as over (or under) the first projection
// layer; first_projection -1 selects all as over.
void
draw_selected(struct comp_d3d11_compositor *c,
              ID3D11RenderTargetView *rtv,
              int32_t first_projection,
              bool over,
              uint32_t width,
              uint32_t height)
{
	// Layers are drawn in accumulation order, so later layers land on top of earlier ones.
	for (uint32_t i = 0; i < c->layer_accum.layer_count; i++) {
		const struct comp_layer *l = &c->layer_accum.layers[i];
		if (l->data.type != KVB_LAYER_LOCAL_2D) {
			continue;
		}
		// Example with first_projection 2: layers 0 and 1 are under, layers 3 and up are over;
		// with -1 every Local-2D layer counts as over.
		const bool is_over = first_projection < 0 || (int32_t)i > first_projection;
		if (is_over != over) {
			continue;
		}
		d3d11_draw_local2d_layer(c, rtv, l, width, height);
	}
}

} // namespace

extern "C" {

// Maps a bail code to the short text used in the bail warning; codes outside the listed set give
// "unknown".
const char *
d3d11_composite_bail_string(int32_t bail)
{
	switch (bail) {
	case D3D11_BAIL_NONE: return "done";
	case D3D11_BAIL_NO_PREPARED_MASK: return "no prepared mask";
	case D3D11_BAIL_INVALID_INPUT: return "invalid input";
	case D3D11_BAIL_NO_MASK: return "no mask";
	case D3D11_BAIL_NO_SCRATCH: return "no scratch or source";
	case D3D11_BAIL_OUTPUT_SCRATCH: return "output scratch";
	case D3D11_BAIL_COMPOSITE_FAILED: return "composite failed";
	case D3D11_BAIL_RECIPE_REFUSED: return "recipe refused";
	default: return "unknown";
	}
}

// Reads the HVN_PRESENT_OPAQUE environment option once (default false); callers combine it with a
// transparent background to request an opaque present.
bool
d3d11_present_opaque_enabled(void)
{
	return debug_get_bool_option_present_opaque();
}

// Resets the scratch to its empty state, so d3d11_ensure_rt_srv_scratch will allocate again; the
// allocations counter is kept.
void
d3d11_rt_scratch_release(struct d3d11_rt_scratch *s)
{
	com_release(s->rtv);
	com_release(s->srv);
	com_release(s->texture);
	// The NT share handle is owned by the scratch and closed here.
	if (s->share_handle != nullptr) {
		CloseHandle((HANDLE)s->share_handle);
		s->share_handle = nullptr;
	}
	s->width = 0;
	s->height = 0;
	s->format = 0;
	s->cleared_width = 0;
	s->cleared_height = 0;
}

// Reuses the scratch only on an exact match of width, height and format; any difference releases
// it and builds a render target plus shader view, and, when shared, an NT share handle for the
// bridge.
bool
d3d11_ensure_rt_srv_scratch(ID3D11Device *device,
                            struct d3d11_rt_scratch *s,
                            uint32_t width,
                            uint32_t height,
                            uint32_t format,
                            const char *label,
                            bool shared)
{
	// Unlike the output composite scratch, this one never keeps a larger texture: 1920x1080 asked
	// as 1280x720 reallocates.
	if (s->texture != nullptr && s->width == width && s->height == height && s->format == format) {
		return true;
	}
	d3d11_rt_scratch_release(s);
	D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(width, height, (DXGI_FORMAT)format, D3D11_USAGE_DEFAULT,
	                                             D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
	// Shared scratch uses NT-handle sharing, which the handle creation below requires.
	if (shared) {
		td.MiscFlags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
	}
	HRESULT hr = device->CreateTexture2D(&td, nullptr, &s->texture);
	if (FAILED(hr)) {
		U_LOG_W("%s: RT scratch alloc (%ux%u fmt=%u) failed: 0x%08lx", label, width, height, format,
		        (unsigned long)hr);
		d3d11_rt_scratch_release(s);
		return false;
	}
	hr = device->CreateShaderResourceView(s->texture, nullptr, &s->srv);
	if (FAILED(hr)) {
		U_LOG_W("%s: RT scratch SRV failed: 0x%08lx", label, (unsigned long)hr);
		d3d11_rt_scratch_release(s);
		return false;
	}
	hr = device->CreateRenderTargetView(s->texture, nullptr, &s->rtv);
	if (FAILED(hr)) {
		U_LOG_W("%s: RT scratch RTV failed: 0x%08lx", label, (unsigned long)hr);
		d3d11_rt_scratch_release(s);
		return false;
	}
	// A missing share handle is only warned about: the scratch still returns true, with
	// share_handle left null.
	if (shared) {
		IDXGIResource1 *res = nullptr;
		HANDLE handle = nullptr;
		if (SUCCEEDED(s->texture->QueryInterface(__uuidof(IDXGIResource1), (void **)&res)) &&
		    SUCCEEDED(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
		                                      nullptr, &handle))) {
			s->share_handle = handle;
		} else {
			U_LOG_W("%s: NT share handle unavailable \xe2\x80\x94 this bridge plane will not transport (#918)", label);
		}
		com_release(res);
	}
	s->width = width;
	s->height = height;
	s->format = format;
	// Counts successful allocations; the count travels with the share handle to
	// comp_xbridge_bind_plane.
	s->allocations++;
	return true;
}

// Clamps a composite region to the split's panel size via comp_split_clamp_to_panel, warning the
// first time it had to shrink the region.
void
d3d11_clamp_region_to_panel(struct comp_d3d11_compositor *c, uint32_t *io_w, uint32_t *io_h)
{
	const uint32_t w = *io_w;
	const uint32_t h = *io_h;
	if (comp_split_clamp_to_panel(io_w, io_h, c->split.panel_width, c->split.panel_height) &&
	    !g_clamp_logged.exchange(true)) {
		U_LOG_W("D3D11 output-device split: composite region %ux%u exceeds the panel %ux%u \xe2\x80\x94 clamping; "
		        "the bridge planes are panel-sized by construction (#918 Phase 2a)",
		        w, h, c->split.panel_width, c->split.panel_height);
	}
}

void
d3d11_clear_mask_target(struct comp_d3d11_compositor *c, struct d3d11_rt_scratch *s)
{
	// A whole clear every time: a rectangle clear (ClearView) was seen to
	// leave targets untouched on wined3d, and the rectangle is the whole
	// scratch anyway.
	const FLOAT zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	c->context->ClearRenderTargetView(s->rtv, zero);
	// Under the split, a scratch whose size differs from its last clear also resets its bridge
	// plane rectangle; the first clear after any reallocation does this, because release zeroes
	// cleared_width and cleared_height.
	if (c->split.active && (s->cleared_width != s->width || s->cleared_height != s->height)) {
		comp_xbridge_reset_plane_rect(c->split.bridge, s->plane_kind);
	}
	s->cleared_width = s->width;
	s->cleared_height = s->height;
}

// Builds or reuses the implicit mask from the over Local-2D rectangles, warning whenever a mask is
// newly built or rebuilt.
struct ID3D11ShaderResourceView *
d3d11_update_implicit_mask(struct comp_d3d11_compositor *c,
                           ID3D11Device *device,
                           ID3D11DeviceContext *context,
                           const kvb_rect *rects,
                           uint32_t count,
                           uint32_t width,
                           uint32_t height)
{
	struct d3d11_derived_mask *m = &c->zones.implicit;
	// The key is compared before the update, so the warning fires for a first build or a changed
	// input, not for a reused mask.
	const bool was = m->copy_srv != nullptr &&
	                 comp_native_mask_key_compare(&m->key, rects, nullptr, count, width, height, nullptr) ==
	                     COMP_NATIVE_MASK_SAME;
	ID3D11ShaderResourceView *v = update_derived(c, device, context, m, D3D11_MASK_FILL_IMPLICIT, rects, nullptr,
	                                             count, width, height, "implicit zone mask");
	if (v != nullptr && !was) {
		U_LOG_W("implicit zone mask: %ux%u, %u Local2D rect(s)", width, height, count);
	}
	return v;
}

// Same as the implicit mask, but the fill also takes per-rectangle feathers; this mask serves only
// the composite, while the zone wish mask keeps its own contents.
struct ID3D11ShaderResourceView *
d3d11_update_zone_feather_mask(struct comp_d3d11_compositor *c,
                               ID3D11Device *device,
                               ID3D11DeviceContext *context,
                               const kvb_rect *rects,
                               const float *feathers,
                               uint32_t count,
                               uint32_t width,
                               uint32_t height)
{
	struct d3d11_derived_mask *m = &c->zones.feather;
	const bool was = m->copy_srv != nullptr &&
	                 comp_native_mask_key_compare(&m->key, rects, feathers, count, width, height, nullptr) ==
	                     COMP_NATIVE_MASK_SAME;
	ID3D11ShaderResourceView *v = update_derived(c, device, context, m, D3D11_MASK_FILL_FEATHER, rects, feathers,
	                                             count, width, height, "zone feather mask");
	if (v != nullptr && !was) {
		U_LOG_W("zone feather mask: %ux%u, %u zone rect(s) (composite-only, wish stays binary)", width, height,
		        count);
	}
	return v;
}

// Draws one Local-2D layer into rtv at its window rectangle, clipped to width x height, sampling
// the matching part of its swapchain image; layers with no view, an empty rectangle or no visible
// part are skipped.
void
d3d11_draw_local2d_layer(struct comp_d3d11_compositor *c,
                         ID3D11RenderTargetView *rtv,
                         const struct comp_layer *layer,
                         uint32_t width,
                         uint32_t height)
{
	const kvb_layer_data *d = &layer->data;
	// Only the first swapchain of the layer is sampled, at the image index the layer submitted.
	ID3D11ShaderResourceView *view = comp_d3d11_swapchain_get_srv(layer->sc_array[0], d->local_2d.sub.image_index);
	if (view == nullptr) {
		return;
	}
	const kvb_rect *r = &d->local_2d.rect;
	if (r->w <= 0 || r->h <= 0) {
		return;
	}
	kvb_rect clip;
	if (!comp_native_clip_rect(r, width, height, &clip)) {
		return;
	}
	float u = d->local_2d.sub.norm_rect.x;
	float v = d->local_2d.sub.norm_rect.y;
	float du = d->local_2d.sub.norm_rect.w;
	float dv = d->local_2d.sub.norm_rect.h;
	// A zero, negative or NaN sub-rectangle size falls back to the whole image.
	if (!(du > 0.0f) || !(dv > 0.0f)) {
		u = 0.0f;
		v = 0.0f;
		du = 1.0f;
		dv = 1.0f;
	}
	// A flipped layer is sampled from the bottom of its rectangle up.
	if (d->flip_y) {
		v += dv;
		dv = -dv;
	}
	// The clipped part's source rectangle scales with the clip.
	const float sx = u + du * (float)(clip.x - r->x) / (float)r->w;
	const float sw = du * (float)clip.w / (float)r->w;
	const float sy = v + dv * (float)(clip.y - r->y) / (float)r->h;
	const float sh = dv * (float)clip.h / (float)r->h;
	// Layers flagged as unpremultiplied are drawn with straight alpha; the rest are treated as
	// premultiplied.
	const bool straight = (d->flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0;
	comp_d3d11_renderer_flatten_local_2d(c->renderer, rtv, view, clip.x, clip.y, (uint32_t)clip.w, (uint32_t)clip.h,
	                                     sx, sy, sw, sh, straight);
}

// Reports the bounding rectangle and the change signature of the Local-2D layers chosen as over or
// under, as computed by comp_native_local2d_signature; the split passes both to the bridge with
// each plane.
void
d3d11_local2d_region_signature(struct comp_d3d11_compositor *c,
                               int32_t first_projection,
                               bool over,
                               uint32_t width,
                               uint32_t height,
                               kvb_rect *out_rect,
                               uint64_t *out_signature)
{
	*out_signature = comp_native_local2d_signature(&c->layer_accum, first_projection, over, width, height, out_rect);
}

// Flattens the Local-2D layers below the first projection layer into the backdrop scratch and
// returns its view with the drawn size, or null with 0x0 when there is nothing to draw or the
// scratch fails.
struct ID3D11ShaderResourceView *
d3d11_flatten_backdrop_2d(struct comp_d3d11_compositor *c,
                          uint32_t width,
                          uint32_t height,
                          uint32_t *out_width,
                          uint32_t *out_height)
{
	*out_width = 0;
	*out_height = 0;
	struct d3d11_zone_state *z = &c->zones;
	if (!z->has_local_2d || c->renderer == nullptr) {
		return nullptr;
	}
	// With no projection layer there is no 3D weave to lie under, so there is no backdrop.
	const int32_t first = comp_native_first_projection_index(&c->layer_accum);
	if (first < 0) {
		return nullptr;
	}
	kvb_rect under[COMP_NATIVE_MAX_MASK_RECTS];
	// Only the count matters here: at least one Local-2D layer must lie below the first projection
	// layer.
	if (comp_native_local2d_rects(&c->layer_accum, first, false, under, COMP_NATIVE_MAX_MASK_RECTS) == 0) {
		return nullptr;
	}
	uint32_t w = width;
	uint32_t h = height;
	limit_to_client(c, &w, &h);
	const bool split = c->split.active != 0;
	if (split) {
		d3d11_clamp_region_to_panel(c, &w, &h);
	}
	if (w == 0 || h == 0) {
		return nullptr;
	}
	// Under the split the scratch is the panel-sized backdrop plane.
	const uint32_t sw = split && c->split.panel_width != 0 ? c->split.panel_width : w;
	const uint32_t sh = split && c->split.panel_height != 0 ? c->split.panel_height : h;
	z->backdrop.plane_kind = COMP_XBRIDGE_PLANE_BACKDROP;
	if (!d3d11_ensure_rt_srv_scratch(c->device, &z->backdrop, sw, sh, DXGI_FORMAT_R8G8B8A8_UNORM, "backdrop scratch",
	                                 split)) {
		return nullptr;
	}
	// The whole scratch is cleared, but only the w x h region is drawn, so the rest of a
	// panel-sized plane stays transparent.
	d3d11_clear_mask_target(c, &z->backdrop);
	// Under layers are those at or before the first projection index, the complement of
	// draw_selected's over test.
	draw_selected(c, z->backdrop.rtv, first, false, w, h);
	unbind_targets(c->context);
	if (!g_backdrop_logged.exchange(true)) {
		U_LOG_W("D3D11 #491 part3: flattened 2D-under backdrop %ux%u (handed to DP set_background_2d)", w, h);
	}
	// The plane is bound first and its rectangle set only if binding succeeds; a failed bind still
	// returns the local view.
	if (split) {
		kvb_rect rect;
		uint64_t signature = 0;
		d3d11_local2d_region_signature(c, first, false, w, h, &rect, &signature);
		if (comp_xbridge_bind_plane(c->split.bridge, COMP_XBRIDGE_PLANE_BACKDROP, z->backdrop.share_handle,
		                            z->backdrop.allocations, DXGI_FORMAT_R8G8B8A8_UNORM, sw, sh)) {
			comp_xbridge_set_plane_rect(c->split.bridge, COMP_XBRIDGE_PLANE_BACKDROP, signature, rect.x, rect.y,
			                            rect.w, rect.h);
		}
	}
	*out_width = w;
	*out_height = h;
	return z->backdrop.srv;
}

// Under the split, staging: the scratch crosses on the Local-2D plane with
// the frame description of the composite it asks for.
static bool
stage_on_bridge(struct comp_d3d11_compositor *c,
                int32_t first,
                uint32_t mode,
                uint32_t format,
                uint32_t rw,
                uint32_t rh,
                const struct comp_native_region *canvas,
                bool post,
                bool stage)
{
	// Binds the local2d scratch to the bridge's Local-2D plane, sets its rectangle and signature,
	// and publishes the frame description the scanout device composites from; returns through
	// record_bail.
	struct d3d11_zone_state *z = &c->zones;
	kvb_rect rect;
	uint64_t signature = 0;
	// Passing -1 when a 3D zone exists counts every Local-2D layer as over, matching what the
	// prepare drew into the scratch.
	d3d11_local2d_region_signature(c, z->has_zone_3d ? -1 : first, true, rw, rh, &rect, &signature);
	// The plane is bound at the full scratch size, which is panel-sized under the split, while the
	// region below carries the drawn part.
	if (!comp_xbridge_bind_plane(c->split.bridge, COMP_XBRIDGE_PLANE_LOCAL2D, z->local2d.share_handle,
	                             z->local2d.allocations, format, z->local2d.width, z->local2d.height)) {
		if (!g_plane_bind_logged.exchange(true)) {
			U_LOG_W("D3D11 output-device split: the Local2D plane could not be bound \xe2\x80\x94 2D content does "
			        "not composite under the split for this session; the 3D weave is unaffected (#918 Phase 2a)");
		}
		// Failing to bind is warned about once, and reported as a missing scratch.
		return record_bail(c, D3D11_BAIL_NO_SCRATCH, post, stage);
	}
	comp_xbridge_set_plane_rect(c->split.bridge, COMP_XBRIDGE_PLANE_LOCAL2D, signature, rect.x, rect.y, rect.w,
	                            rect.h);
	struct comp_split_frame_state state = {};
	state.local2d_present = 1;
	state.composite_mode = mode;
	// The mask selector names the authored mask plane only for the mask-lerp mode with that plane
	// bound; every other case uses the raster mask.
	state.mask_selector_plus1 = mode == COMP_D3D11_OUTCOMP_MASK_LERP && z->mask_plane_bound
	                                ? COMP_XBRIDGE_META_MASK_PLANE
	                                : COMP_XBRIDGE_META_MASK_RASTER;
	state.opaque_present = c->transparent_background != 0 && d3d11_present_opaque_enabled() ? 1 : 0;
	state.region_width = rw;
	state.region_height = rh;
	state.backdrop_width = z->backdrop_width;
	state.backdrop_height = z->backdrop_height;
	// Without a valid canvas the destination is the whole region at the origin.
	if (canvas != nullptr && canvas->valid) {
		state.dst_x = (uint32_t)canvas->x;
		state.dst_y = (uint32_t)canvas->y;
		state.dst_width = canvas->width;
		state.dst_height = canvas->height;
	} else {
		state.dst_width = rw;
		state.dst_height = rh;
	}
	struct comp_xbridge_frame_meta meta;
	comp_split_frame_meta_fill(&state, &meta);
	comp_xbridge_set_frame_meta(c->split.bridge, &meta);
	return record_bail(c, D3D11_BAIL_NONE, post, stage);
}

// The recipe check of a slot composited on the scanout device.
struct on_output_slot
{
	// The compositor whose split state holds the recipe.
	struct comp_d3d11_compositor *c;
	// The bridge slot being composited.
	int32_t slot;
	// The frame description read from that slot.
	const struct comp_xbridge_frame_meta *meta;
};

// Callback for comp_split_composite_on_unit: asks the split's recipe check whether this slot's
// mode, opaque flag and mask may be composited; the mask is passed by its pointer value.
static bool
on_output_recipe_admits(void *user, const struct comp_split_composite_plan *plan, ID3D11ShaderResourceView *mask)
{
	const on_output_slot *o = (const on_output_slot *)user;
	return comp_d3d11_split_recipe_admits(&o->c->split, o->slot, o->meta, plan->mode, plan->opaque,
	                                      (uint64_t)(uintptr_t)mask);
}

// The bail code of a composite on the scanout device.
static int32_t
on_output_bail(enum comp_split_composite_outcome outcome)
{
	// Both a composite with nothing to do and a successful one count as no bail; plane and source
	// failures share the missing-scratch code, and any unlisted outcome counts as a failed
	// composite.
	switch (outcome) {
	case COMP_SPLIT_COMPOSITE_NOTHING:
	case COMP_SPLIT_COMPOSITE_GO: return D3D11_BAIL_NONE;
	case COMP_SPLIT_COMPOSITE_BAIL_REGION: return D3D11_BAIL_INVALID_INPUT;
	case COMP_SPLIT_COMPOSITE_BAIL_MASK: return D3D11_BAIL_NO_MASK;
	case COMP_SPLIT_COMPOSITE_BAIL_SCRATCH: return D3D11_BAIL_OUTPUT_SCRATCH;
	case COMP_SPLIT_COMPOSITE_BAIL_PLANE:
	case COMP_SPLIT_COMPOSITE_BAIL_SOURCE: return D3D11_BAIL_NO_SCRATCH;
	case COMP_SPLIT_COMPOSITE_BAIL_RECIPE: return D3D11_BAIL_RECIPE_REFUSED;
	case COMP_SPLIT_COMPOSITE_BAIL_FAILED: return D3D11_BAIL_COMPOSITE_FAILED;
	}
	return D3D11_BAIL_COMPOSITE_FAILED;
}

// Under the split, after the weave: the Local-2D band of the bridge slot
// the weave took, composited on the scanout device by the split's body with
// the mask this frame prepared and this frame's recipe.
static bool
composite_on_output(struct comp_d3d11_compositor *c,
                    bool post,
                    bool stage,
                    ID3D11Texture2D *dest,
                    uint32_t width,
                    uint32_t height,
                    int32_t slot)
{
	// Composites a bridge slot on the scanout device; returns false without a bail when the slot
	// holds no 2D content or the recipe is refused, and otherwise the result of record_bail.
	struct d3d11_zone_state *z = &c->zones;
	struct comp_xbridge_frame_meta meta = {};
	// A negative slot or a slot without metadata is invalid input.
	if (slot < 0 || !comp_xbridge_get_slot_meta(c->split.bridge, slot, &meta)) {
		return record_bail(c, D3D11_BAIL_INVALID_INPUT, post, stage);
	}
	if (!meta.local2d_present) {
		record_bail(c, D3D11_BAIL_NONE, post, stage);
		return false;
	}
	if (c->renderer == nullptr || c->outcomp == nullptr || dest == nullptr) {
		return record_bail(c, D3D11_BAIL_INVALID_INPUT, post, stage);
	}
	D3D11_TEXTURE2D_DESC td;
	dest->GetDesc(&td);
	struct comp_split_composite_input in = {};
	in.meta = &meta;
	in.target_width = width;
	in.target_height = height;
	in.target_format = (uint32_t)td.Format;
	in.prepared_mask = z->prepared_mask;
	in.frame_mode = z->prepared_mode;
	in.frame_opaque = c->transparent_background != 0 && d3d11_present_opaque_enabled();
	comp_split_composite_slot_planes(c->split.bridge, slot, &meta, &in);

	on_output_slot admit = {c, slot, &meta};
	struct comp_split_composite_plan plan;
	const enum comp_split_composite_outcome outcome = comp_split_composite_on_unit(
	    &comp_split_profile_d3d11, c->outcomp, dest, &in, on_output_recipe_admits, &admit, &plan);
	// A refused recipe is counted and logged like any bail, but the call reports false.
	if (outcome == COMP_SPLIT_COMPOSITE_BAIL_RECIPE) {
		record_bail(c, D3D11_BAIL_RECIPE_REFUSED, post, stage);
		return false;
	}
	// Every other outcome that is not GO maps through on_output_bail.
	if (outcome != COMP_SPLIT_COMPOSITE_GO) {
		return record_bail(c, on_output_bail(outcome), post, stage);
	}
	if (!g_composite_logged.exchange(true)) {
		const char *mask_name = plan.mask_source == COMP_SPLIT_MASK_FROM_AUTHORED_PLANE ? "explicit"
		                        : plan.mode == COMP_D3D11_OUTCOMP_ZONES                 ? "zone"
		                        : plan.mode == COMP_D3D11_OUTCOMP_MASK_LERP             ? "explicit"
		                                                                                : "implicit";
		U_LOG_W("D3D11 Local2D composite: %ux%u region, %s mask (mode=%u)", plan.region_width, plan.region_height,
		        mask_name, plan.mode);
	}
	return record_bail(c, D3D11_BAIL_NONE, post, stage);
}

// Prepares, stages or composites the Local-2D layers for this frame, depending on post, stage and
// the split, and returns true only when the step ended without a bail.
bool
d3d11_composite_zone_mask(struct comp_d3d11_compositor *c,
                          bool post,
                          bool stage,
                          ID3D11Texture2D *dest,
                          uint32_t width,
                          uint32_t height,
                          const struct comp_native_region *canvas,
                          int32_t slot)
{
	struct d3d11_zone_state *z = &c->zones;
	const bool split = c->split.active != 0;
	// The post-weave composite on the scanout device, from a bridge slot.
	if (split && !stage) {
		return composite_on_output(c, post, stage, dest, width, height, slot);
	}
	// A prepare call picks the mask, stores it and draws the scratch; a post call reuses both.
	const bool preparing = !post;

	if (post) {
		if (z->prepared_mask == nullptr) {
			return record_bail(c, D3D11_BAIL_NO_PREPARED_MASK, post, stage);
		}
	} else {
		// Clearing first means a failed prepare leaves no mask for the post call, which then bails
		// with no prepared mask.
		z->prepared_mask = nullptr;
		if (!z->has_zone_3d && !d3d11_zone_authored_active(c) && !z->has_local_2d) {
			return record_bail(c, D3D11_BAIL_INVALID_INPUT, post, stage);
		}
	}
	// A destination texture is required unless this call only stages.
	if (c->renderer == nullptr || c->outcomp == nullptr || (!stage && dest == nullptr)) {
		return record_bail(c, D3D11_BAIL_INVALID_INPUT, post, stage);
	}

	uint32_t rw = width;
	uint32_t rh = height;
	limit_to_client(c, &rw, &rh);
	if (split) {
		d3d11_clamp_region_to_panel(c, &rw, &rh);
	}
	// A zero client size or panel clamp ends the call before any mask or scratch work.
	if (rw == 0 || rh == 0) {
		return record_bail(c, D3D11_BAIL_INVALID_INPUT, post, stage);
	}
	// May be -1 when the frame has no projection layer; the helpers then treat every Local-2D
	// layer as over.
	const int32_t first = comp_native_first_projection_index(&c->layer_accum);

	// Mask and composite mode. The derived masks live on the device pair
	// that composites: the scanout pair under the split.
	ID3D11Device *out_device = d3d11_out_device(c);
	ID3D11DeviceContext *out_context = d3d11_out_context(c);
	ID3D11ShaderResourceView *mask = nullptr;
	uint32_t mode = COMP_D3D11_OUTCOMP_PREMUL_OVER;
	const char *mask_name = "implicit";
	// Mask priority: the prepared mask on post, then the 3D zone wish, then an active authored
	// mask, then an implicit mask from the over rectangles.
	if (post) {
		mask = z->prepared_mask;
		mode = z->prepared_mode;
		mask_name = mode == COMP_D3D11_OUTCOMP_ZONES ? "zone"
		            : mode == COMP_D3D11_OUTCOMP_MASK_LERP ? "explicit"
		                                                   : "implicit";
	} else if (z->has_zone_3d) {
		mode = COMP_D3D11_OUTCOMP_ZONES;
		mask_name = "zone";
		mask = z->wish.copy_srv;
		kvb_rect zones[COMP_NATIVE_MAX_MASK_RECTS];
		float feathers[COMP_NATIVE_MAX_MASK_RECTS];
		// The zone rectangles are read to find whether any zone asks for feathering.
		const uint32_t n = comp_native_zone_rects(&c->layer_accum, zones, feathers, COMP_NATIVE_MAX_MASK_RECTS);
		bool feathered = false;
		for (uint32_t i = 0; i < n; i++) {
			feathered = feathered || feathers[i] > 0.0f;
		}
		// The feather mask is built at the wish mask's size, and only when a wish mask exists; if
		// that build fails the mask is null and the call bails.
		if (feathered && mask != nullptr) {
			mask = d3d11_update_zone_feather_mask(c, out_device, out_context, zones, feathers, n, z->wish.key.width,
			                                      z->wish.key.height);
		}
	} else if (d3d11_zone_authored_active(c)) {
		mode = COMP_D3D11_OUTCOMP_MASK_LERP;
		mask_name = "explicit";
		uint32_t kind = 0;
		// The authored mask is used as provided, and its kind is not examined here.
		mask = d3d11_zone_mask_source(z->active, -1, &kind);
	} else {
		kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
		const uint32_t n = comp_native_local2d_rects(&c->layer_accum, first, true, rects, COMP_NATIVE_MAX_MASK_RECTS);
		// The implicit mask is sized to the clamped region rw x rh.
		mask = d3d11_update_implicit_mask(c, out_device, out_context, rects, n, rw, rh);
	}
	if (mask == nullptr) {
		return record_bail(c, D3D11_BAIL_NO_MASK, post, stage);
	}
	// Stored only after a mask was found, so the post call gets the same mask and mode.
	if (preparing) {
		z->prepared_mask = mask;
		z->prepared_mode = mode;
	}

	// sRGB back buffers get a UNORM scratch.
	uint32_t format = DXGI_FORMAT_R8G8B8A8_UNORM;
	if (dest != nullptr) {
		D3D11_TEXTURE2D_DESC td;
		dest->GetDesc(&td);
		// An sRGB destination gets its UNORM counterpart; with no destination the default UNORM
		// format stays.
		format = comp_native_dxgi_unorm_sibling((uint32_t)td.Format);
	}
	// Under the split the Local-2D scratch is the panel-sized bridge plane.
	z->local2d.plane_kind = COMP_XBRIDGE_PLANE_LOCAL2D;
	const uint32_t sw = split && c->split.panel_width != 0 ? c->split.panel_width : rw;
	const uint32_t sh = split && c->split.panel_height != 0 ? c->split.panel_height : rh;
	// Only a prepare allocates the scratch; post calls use the one drawn at prepare, and a failure
	// here drops the prepared mask.
	if (preparing && !d3d11_ensure_rt_srv_scratch(c->device, &z->local2d, sw, sh, format, "local2d scratch", split)) {
		z->prepared_mask = nullptr;
		return record_bail(c, D3D11_BAIL_NO_SCRATCH, post, stage);
	}
	// The output composite scratch receives the copy of the woven image, so it is needed only when
	// compositing here.
	if (!stage && !comp_d3d11_outcomp_ensure_scratch(c->outcomp, rw, rh, format)) {
		return record_bail(c, D3D11_BAIL_OUTPUT_SCRATCH, post, stage);
	}

	// Drawing happens only at prepare, and the render target is unbound afterwards.
	if (preparing) {
		d3d11_clear_mask_target(c, &z->local2d);
		draw_selected(c, z->local2d.rtv, z->has_zone_3d ? -1 : first, true, rw, rh);
		unbind_targets(c->context);
	}
	// Without the split, a stage call only prepares; the composite comes from a later non-stage
	// call.
	if (stage) {
		if (!split) {
			return record_bail(c, D3D11_BAIL_NONE, post, stage);
		}
		return stage_on_bridge(c, first, mode, format, rw, rh, canvas, post, stage);
	}

	// Composite over the woven image.
	ID3D11ShaderResourceView *twod = z->local2d.srv;
	if (twod == nullptr) {
		return record_bail(c, D3D11_BAIL_NO_SCRATCH, post, stage);
	}
	// Copies the top-left rw x rh of the woven destination into the output scratch, so the shader
	// reads the woven image while writing the destination.
	ID3D11ShaderResourceView *woven = comp_d3d11_outcomp_stage_source(c->outcomp, dest, rw, rh);
	if (woven == nullptr) {
		return record_bail(c, D3D11_BAIL_NO_SCRATCH, post, stage);
	}
	kvb_rect rect = {0, 0, (int32_t)rw, (int32_t)rh};
	// A canvas with no overlap of the region falls back to the whole region.
	if (canvas != nullptr && canvas->valid && canvas->width > 0 && canvas->height > 0) {
		const kvb_rect cr = {canvas->x, canvas->y, (int32_t)canvas->width, (int32_t)canvas->height};
		if (!comp_native_clip_rect(&cr, rw, rh, &rect)) {
			rect = {0, 0, (int32_t)rw, (int32_t)rh};
		}
	}
	// Opaque presentation needs both a transparent background and the environment option.
	const bool opaque = c->transparent_background != 0 && d3d11_present_opaque_enabled();
	const kvb_result xret = comp_d3d11_outcomp_composite_2d_masked(c->outcomp, dest, twod, mask, woven, rw, rh, rect.x,
	                                                               rect.y, (uint32_t)rect.w, (uint32_t)rect.h, mode,
	                                                               opaque);
	// Only a composite that returned success counts as done.
	if (xret != KVB_SUCCESS) {
		return record_bail(c, D3D11_BAIL_COMPOSITE_FAILED, post, stage);
	}
	if (!g_composite_logged.exchange(true)) {
		U_LOG_W("D3D11 Local2D composite: %ux%u region, %s mask (mode=%u)", rw, rh, mask_name, mode);
	}
	return record_bail(c, D3D11_BAIL_NONE, post, stage);
}

} // extern "C"

// The output-device split's 2D content on the scanout device (comp_split.h,
// comp_split_2d.h): the bridged planes (authored mask, 2D backdrop, Local2D
// layer), the views handed to the scanout DP (kept in comp_split_views.c as
// the Vulkan profile says), the Local2D composite over the
// woven back buffer, the mask raster, the zone masks and the HUD image.
//
// Each feature degrades alone and for good when one of its resources fails
// (one log line), while the 3D weave goes on. Everything runs under the
// compositor's lock on the scanout device's immediate context (multithread
// protection on); the process-wide flags below are plain globals.
//
// The mask raster's clears are box updates of the rectangles' bytes
// (d3d_rect_fill.h says why), so the raster needs no shader of its own.
#define COBJMACROS
#include "comp_split_2d.h"

#include "comp_split_composite.h"

#include "comp_d3d11_output_composite.h"
#include "comp_xbridge.h"
#include "d3d_rect_fill.h"
#include "d3d_texture_desc.h"

#include "util/u_logging.h"

#include <windows.h>
#include <d3d11.h>

#include <stddef.h>
#include <string.h>

// The asserts let comp_vk_split_raster_mask treat a comp_vk_split_rect array as kvb_rect and size
// its stack copies with the shared limit. If the layout or the limit drifts, the build fails
// instead of the rectangles being misread.
_Static_assert(sizeof(struct comp_vk_split_rect) == sizeof(kvb_rect), "a split rectangle is a kvb_rect");
_Static_assert(offsetof(struct comp_vk_split_rect, h) == offsetof(kvb_rect, h), "a split rectangle is a kvb_rect");
_Static_assert(sizeof(kvb_dp_zone_caps) == 52, "the zone capabilities record is 52 bytes");
_Static_assert(COMP_VK_SPLIT_MAX_MASK_RECTS == COMP_SPLIT_MASK_MAX_RECTS, "one limit of mask rectangles");

// Once per process: a failed Local2D plane bind, and the first composite.
static uint8_t g_local2d_bind_warned;
// comp_split_warn_once sets each flag on first use and nothing clears it, so these lines log at
// most once per process. The mask_warned_* flags live in the split instead.
static uint8_t g_first_composite_logged;

// Releases through the C COM macro and nulls the pointer, so a second call, or a call on an object
// that was never made, does nothing.
#define SAFE_RELEASE(obj, type)                                                                                        \
	do {                                                                                                           \
		if ((obj) != NULL) {                                                                                   \
			type##_Release(obj);                                                                           \
			(obj) = NULL;                                                                                  \
		}                                                                                                      \
	} while (0)

/*
 *
 * Plane formats and binding.
 *
 */

void
comp_vk_split_set_plane_format(struct comp_vk_split *s, uint32_t dxgi_format)
{
	if (s == NULL) {
		return;
	}
	// Only stored here; it takes effect at the next backdrop or Local2D bind. A format of zero is
	// allowed and becomes B8G8R8A8_UNORM through comp_split_plane_format_or_default.
	s->plane_format = dxgi_format;
}

bool
comp_vk_split_bind_authored_mask(
    struct comp_vk_split *s, void *nt_handle, uint64_t generation, uint32_t width, uint32_t height)
{
	if (s == NULL) {
		return false;
	}
	// A null handle or a zero size means unbind, and the call still reports success. The bridge is
	// told only when a mask was bound before.
	if (nt_handle == NULL || width == 0 || height == 0) {
		if (s->authored_mask) {
			comp_xbridge_bind_plane(s->bridge, COMP_XBRIDGE_PLANE_MASK, NULL, 0, COMP_SPLIT_DXGI_R8_UNORM, 0, 0);
		}
		s->authored_mask = 0;
		s->authored_mask_generation = 0;
		return true;
	}
	// The authored mask is always bound as an R8 plane, whatever plane_format says.
	if (!comp_xbridge_bind_plane(s->bridge, COMP_XBRIDGE_PLANE_MASK, nt_handle, generation, COMP_SPLIT_DXGI_R8_UNORM,
	                             width, height)) {
		// After a failed bind the zone-mask publish and the composite stop treating the mask as
		// authored until a later bind succeeds.
		s->authored_mask = 0;
		s->authored_mask_generation = 0;
		return false;
	}
	s->authored_mask = 1;
	s->authored_mask_generation = generation;
	return true;
}

void
comp_vk_split_set_mask_plane_rect(struct comp_vk_split *s, uint64_t generation, uint32_t width, uint32_t height)
{
	if (s == NULL) {
		return;
	}
	// Without an authored mask, or with generation zero, the bridge's mask rectangle is zeroed.
	// Otherwise it covers the whole plane from 0,0.
	if (!s->authored_mask || generation == 0) {
		comp_xbridge_set_plane_rect(s->bridge, COMP_XBRIDGE_PLANE_MASK, 0, 0, 0, 0, 0);
		return;
	}
	comp_xbridge_set_plane_rect(s->bridge, COMP_XBRIDGE_PLANE_MASK, generation, 0, 0, (int32_t)width,
	                            (int32_t)height);
}

void
comp_vk_split_bind_backdrop(struct comp_vk_split *s,
                            void *nt_handle,
                            uint64_t source_generation,
                            uint32_t plane_width,
                            uint32_t plane_height,
                            uint64_t rect_generation,
                            int32_t x,
                            int32_t y,
                            int32_t w,
                            int32_t h,
                            uint32_t backdrop_width,
                            uint32_t backdrop_height)
{
	if (s == NULL) {
		return;
	}
	// A rect_generation of zero or an empty backdrop means no backdrop. A failed bind takes the
	// same clearing path, so backdrop_bound is 1 only after both the bind and the rectangle are
	// set.
	const bool wanted = nt_handle != NULL && rect_generation != 0 && backdrop_width != 0 && backdrop_height != 0;
	if (wanted && comp_xbridge_bind_plane(s->bridge, COMP_XBRIDGE_PLANE_BACKDROP, nt_handle, source_generation,
	                                      comp_split_plane_format_or_default(s->plane_format), plane_width,
	                                      plane_height)) {
		comp_xbridge_set_plane_rect(s->bridge, COMP_XBRIDGE_PLANE_BACKDROP, rect_generation, x, y, w, h);
		s->backdrop_width = backdrop_width;
		s->backdrop_height = backdrop_height;
		s->backdrop_bound = 1;
		return;
	}
	// Only the rectangle is zeroed, with generation 0; the plane binding itself is left as it was.
	comp_xbridge_set_plane_rect(s->bridge, COMP_XBRIDGE_PLANE_BACKDROP, 0, 0, 0, 0, 0);
	s->backdrop_width = 0;
	s->backdrop_height = 0;
	s->backdrop_bound = 0;
}

// The output composite unit on the scanout device, made once; a failure is
// never retried.
static bool
split_ensure_outcomp(struct comp_vk_split *s)
{
	// outcomp_failed latches, so a failed creation is never attempted again for this split.
	if (s->outcomp != NULL) {
		return true;
	}
	if (s->outcomp_failed) {
		return false;
	}
	// A missing scanout device takes the failure path too, and so latches the same way.
	if (s->scanout_device != NULL &&
	    comp_d3d11_outcomp_create(s->scanout_device, s->scanout_context, &s->outcomp) == KVB_SUCCESS) {
		U_LOG_W("#918 VK-1b: output composite unit up on the scanout device");
		return true;
	}
	s->outcomp = NULL;
	s->outcomp_failed = 1;
	U_LOG_W("#918 VK-1b: the output composite unit could not be created on the scanout device \xe2\x80\x94 2D content "
	        "does not composite under the split for this session; the 3D weave is unaffected");
	return false;
}

void
comp_vk_split_stage_local2d(struct comp_vk_split *s,
                            void *nt_handle,
                            uint64_t source_generation,
                            uint32_t plane_width,
                            uint32_t plane_height,
                            uint64_t rect_generation,
                            int32_t x,
                            int32_t y,
                            int32_t w,
                            int32_t h,
                            uint32_t region_width,
                            uint32_t region_height,
                            uint32_t dst_x,
                            uint32_t dst_y,
                            uint32_t dst_width,
                            uint32_t dst_height,
                            uint32_t composite_mode,
                            uint8_t opaque_present,
                            uint8_t mask_selector)
{
	if (s == NULL) {
		return;
	}
	// The unit is ensured before the plane is bound, so no Local2D plane is bound when nothing
	// could composite it. The unit's failure is latched per split; the bind warning below is per
	// process.
	const bool wanted = nt_handle != NULL && rect_generation != 0 && region_width != 0 && region_height != 0;
	if (wanted && split_ensure_outcomp(s)) {
		if (comp_xbridge_bind_plane(s->bridge, COMP_XBRIDGE_PLANE_LOCAL2D, nt_handle, source_generation,
		                            comp_split_plane_format_or_default(s->plane_format), plane_width,
		                            plane_height)) {
			comp_xbridge_set_plane_rect(s->bridge, COMP_XBRIDGE_PLANE_LOCAL2D, rect_generation, x, y, w, h);
			s->local2d_region_width = region_width;
			s->local2d_region_height = region_height;
			s->local2d_dst_x = dst_x;
			s->local2d_dst_y = dst_y;
			s->local2d_dst_width = dst_width;
			s->local2d_dst_height = dst_height;
			s->local2d_mode = composite_mode;
			// Stored with one added: selector 0 becomes 1 and 255 becomes 256, since the cast to
			// uint32_t happens before the addition and nothing wraps.
			s->local2d_mask_selector_plus1 = (uint32_t)mask_selector + 1;
			s->local2d_opaque_present = opaque_present;
			s->local2d_present = 1;
			return;
		}
		if (comp_split_warn_once(&g_local2d_bind_warned)) {
			U_LOG_W("#918 VK-1b: the Local2D plane could not be bound \xe2\x80\x94 2D content does not composite "
			        "under the split for this session; the 3D weave is unaffected");
		}
	}
	// Every path that does not stage the layer lands here: not wanted, no composite unit, or a
	// failed bind.
	comp_xbridge_set_plane_rect(s->bridge, COMP_XBRIDGE_PLANE_LOCAL2D, 0, 0, 0, 0, 0);
	s->local2d_present = 0;
}

void
comp_vk_split_clear_planes(struct comp_vk_split *s)
{
	if (s == NULL) {
		return;
	}
	// Only the Local2D rectangle is dropped; the backdrop and mask planes keep theirs.
	comp_xbridge_set_plane_rect(s->bridge, COMP_XBRIDGE_PLANE_LOCAL2D, 0, 0, 0, 0, 0);
	s->local2d_present = 0;
}

void
comp_vk_split_forward_to_bridge(struct comp_vk_split *s, int kind)
{
	if (s == NULL) {
		return;
	}
	// kind is passed to the bridge unchecked.
	comp_xbridge_reset_plane_rect(s->bridge, kind);
}

/*
 *
 * DP views.
 *
 */

struct ID3D11ShaderResourceView *
split_plane_dp_view(struct comp_vk_split *s,
                    struct comp_split_view_cache *cache,
                    struct ID3D11ShaderResourceView *plane_view,
                    uint64_t source_key,
                    uint32_t w,
                    uint32_t h,
                    uint32_t requested_format,
                    const char *label)
{
	if (s == NULL) {
		return NULL;
	}
	// The tally points at this split's counters, so comp_split_plane_view adds its sideband
	// copies, skips and bytes to them.
	const struct comp_split_sideband_tally tally = {&s->sideband_copies, &s->sideband_skips, &s->sideband_bytes};
	// The Vulkan profile drives the copy, reuse or recreate choice made by
	// comp_split_dp_view_plan_for.
	return comp_split_plane_view(&comp_split_profile_vk, s->scanout_device, s->scanout_context, cache, plane_view,
	                             source_key, w, h, requested_format, label, &tally);
}

/*
 *
 * Local2D composite.
 *
 */

void
split_composite_frame(struct comp_vk_split *s,
                      const struct comp_xbridge_frame_meta *meta,
                      struct ID3D11ShaderResourceView *local2d_view,
                      struct ID3D11ShaderResourceView *authored_mask_view,
                      struct ID3D11Texture2D *back_buffer)
{
	if (s == NULL || s->outcomp == NULL || back_buffer == NULL || meta == NULL || !meta->local2d_present) {
		return;
	}
	D3D11_TEXTURE2D_DESC bd;
	// The target size comes from the back buffer itself. comp_split_composite_run clamps the
	// region to it, so a 1920x1080 region on a 1600x900 buffer composites 1600x900.
	ID3D11Texture2D_GetDesc(back_buffer, &bd);
	const struct comp_split_composite_input in = {
	    .meta = meta,
	    .target_width = bd.Width,
	    .target_height = bd.Height,
	    .target_format = (uint32_t)bd.Format,
	    .local2d = local2d_view,
	    .mask_plane = authored_mask_view,
	    .raster_mask = s->current_mask_view,
	};
	struct comp_split_composite_plan plan;
	// Every outcome other than GO counts one bail, whether for the region, plane, mask, scratch,
	// source, recipe or draw. plan is read only after GO.
	if (comp_split_composite_on_unit(&comp_split_profile_vk, s->outcomp, back_buffer, &in, NULL, NULL, &plan) !=
	    COMP_SPLIT_COMPOSITE_GO) {
		s->composite_bails++;
		return;
	}
	s->composites++;
	// Logged once per process, on the first successful composite.
	if (comp_split_warn_once(&g_first_composite_logged)) {
		U_LOG_W("#918 VK-1b: Local2D composite on the SCANOUT device \xe2\x80\x94 %ux%u region, mode=%u mask_kind=%u",
		        plan.region_width, plan.region_height, plan.mode, s->mask_kind);
	}
}

void
split_composite(struct comp_vk_split *s, int slot, bool repaint, struct ID3D11Texture2D *back_buffer)
{
	(void)repaint; // a repaint composites the planes of the slot it weaves again
	if (s == NULL || s->outcomp == NULL || back_buffer == NULL) {
		return;
	}
	struct comp_xbridge_frame_meta meta;
	// Without slot metadata nothing is composited, and the back buffer keeps only the weave.
	if (!comp_xbridge_get_slot_meta(s->bridge, slot, &meta)) {
		return;
	}
	if (!meta.local2d_present) {
		return;
	}
	struct comp_split_composite_input planes = {0};
	// Only the Local2D and authored-mask views are taken from the slot. The raster mask comes from
	// s->current_mask_view inside split_composite_frame.
	comp_split_composite_slot_planes(s->bridge, slot, &meta, &planes);
	split_composite_frame(s, &meta, planes.local2d, planes.mask_plane, back_buffer);
}

/*
 *
 * Mask raster.
 *
 */

static void
mask_raster_release(struct comp_vk_split *s)
{
	// current_mask_view may alias mask_srv without a reference of its own, so it is cleared before
	// the view is released and cannot be read afterwards.
	if (s->current_mask_view == s->mask_srv) {
		s->current_mask_view = NULL;
	}
	SAFE_RELEASE(s->mask_srv, ID3D11ShaderResourceView);
	SAFE_RELEASE(s->mask_rtv, ID3D11RenderTargetView);
	SAFE_RELEASE(s->mask_srv_texture, ID3D11Texture2D);
	SAFE_RELEASE(s->mask_rt_texture, ID3D11Texture2D);
	// Zeroing kind and count keeps comp_split_mask_same, and the zone source pick, from matching a
	// raster that no longer exists.
	s->mask_width = 0;
	s->mask_height = 0;
	s->mask_kind = 0;
	s->mask_rect_count = 0;
}

// The raster's textures at w x h (made again for another size).
static bool
split_mask_ensure(struct comp_vk_split *s, uint32_t w, uint32_t h)
{
	// A raster of the same size is reused. Any other size releases it and allocates anew, which
	// drops the drawn content, so the caller must draw again.
	if (s->mask_srv != NULL && s->mask_width == w && s->mask_height == h) {
		return true;
	}
	mask_raster_release(s);
	// Two textures of one description: the render-target one receives the fills, and the
	// shader-resource one is the copy that the composite and the DP read.
	D3D11_TEXTURE2D_DESC td =
	    d3d_texture2d_desc(w, h, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET);
	HRESULT hr = ID3D11Device_CreateTexture2D(s->scanout_device, &td, NULL, &s->mask_rt_texture);
	if (SUCCEEDED(hr)) {
		hr = ID3D11Device_CreateRenderTargetView(s->scanout_device, (ID3D11Resource *)s->mask_rt_texture, NULL,
		                                         &s->mask_rtv);
	}
	if (SUCCEEDED(hr)) {
		td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		hr = ID3D11Device_CreateTexture2D(s->scanout_device, &td, NULL, &s->mask_srv_texture);
	}
	if (SUCCEEDED(hr)) {
		hr = ID3D11Device_CreateShaderResourceView(s->scanout_device, (ID3D11Resource *)s->mask_srv_texture, NULL,
		                                           &s->mask_srv);
	}
	// A failure at any step releases whatever was made. Setting mask_warned_alloc turns the raster
	// off for the session, because comp_vk_split_raster_mask checks the flag before each
	// allocation.
	if (FAILED(hr)) {
		mask_raster_release(s);
		if (comp_split_warn_once(&s->mask_warned_alloc)) {
			U_LOG_W("#918 VK-1b: the out-device mask raster (%ux%u) could not be allocated 0x%08lx \xe2\x80\x94 2D "
			        "content does not composite under the split for this session; the 3D weave is unaffected",
			        w, h, (unsigned long)hr);
		}
		return false;
	}
	s->mask_width = w;
	s->mask_height = h;
	return true;
}

bool
comp_vk_split_raster_mask(struct comp_vk_split *s,
                          uint32_t kind,
                          const struct comp_vk_split_rect *rects,
                          const float *radii,
                          uint32_t count,
                          uint32_t width,
                          uint32_t height)
{
	if (s == NULL) {
		return false;
	}
	// An unwanted mask clears current_mask_view, so a composite that takes its mask from the
	// raster bails on the mask.
	if (s->scanout_device == NULL ||
	    !comp_split_mask_wanted(kind, (const kvb_rect *)(const void *)rects, count, width, height)) {
		s->current_mask_view = NULL;
		return false;
	}
	// The count is clamped to COMP_SPLIT_MASK_MAX_RECTS so both memcpy calls fit the stack arrays;
	// rectangles beyond the limit are ignored.
	const uint32_t n = comp_split_mask_rect_count(count);
	kvb_rect in[COMP_SPLIT_MASK_MAX_RECTS];
	kvb_rect kept[COMP_SPLIT_MASK_MAX_RECTS];
	memcpy(in, rects, n * sizeof(in[0]));
	// kept holds the previously drawn rectangles for the comparison. It is later overwritten with
	// the new ones by comp_split_mask_remember.
	memcpy(kept, s->mask_rects, s->mask_rect_count * sizeof(kept[0]));

	// The raster already holds this mask.
	const struct comp_split_mask_drawn drawn = {
	    .exists = s->mask_srv != NULL,
	    .width = s->mask_width,
	    .height = s->mask_height,
	    .kind = s->mask_kind,
	    .count = s->mask_rect_count,
	    .rects = kept,
	    .radii = s->mask_radii,
	};
	// An identical mask skips the redraw and only republishes the existing view.
	if (comp_split_mask_same(&drawn, kind, in, radii, n, width, height)) {
		s->current_mask_view = s->mask_srv;
		return true;
	}
	s->current_mask_view = NULL;

	// Textures; they stay off for the session after a failure.
	if (s->mask_warned_alloc || s->mask_warned_context1 || !split_mask_ensure(s, width, height)) {
		return false;
	}

	// The clears.
	struct d3d_r8_fill f;
	// Zeroed so that f.failed starts clear and only the context and texture need setting.
	memset(&f, 0, sizeof(f));
	f.context = s->scanout_context;
	f.texture = (ID3D11Resource *)s->mask_rt_texture;
	// The rules call d3d_r8_fill_rect once per fill box, writing bytes into the render-target
	// texture. d3d_r8_fill_finish completes the pending work and may set f.failed.
	comp_split_mask_fills(kind, in, radii, n, width, height, d3d_r8_fill_rect, &f);
	d3d_r8_fill_finish(&f);
	if (f.failed) {
		// A failed draw drops the whole raster and latches mask_warned_context1. The log reports
		// it as an out-of-memory on scratch memory.
		mask_raster_release(s);
		if (comp_split_warn_once(&s->mask_warned_context1)) {
			U_LOG_W("#918 VK-1b: the out device cannot draw the mask raster (%s failed 0x%08lx) \xe2\x80\x94 2D "
			        "content does not composite under the split for this session",
			        "scratch memory", (unsigned long)E_OUTOFMEMORY);
		}
		return false;
	}

	// The composite and the DP read the copy.
	ID3D11DeviceContext_CopyResource(s->scanout_context, (ID3D11Resource *)s->mask_srv_texture, (ID3D11Resource *)s->mask_rt_texture);
	// The mask is recorded only after a successful draw and copy, so comp_split_mask_same matches
	// only what the texture really holds. Null radii are stored as zeros.
	s->mask_kind = kind;
	s->mask_rect_count = n;
	comp_split_mask_remember(kept, s->mask_radii, in, radii, n);
	memcpy(s->mask_rects, kept, n * sizeof(kept[0]));
	U_LOG_I("#918 VK-1b: out-device mask raster kind=%u %ux%u, %u rect(s)", kind, width, height, n);
	s->current_mask_view = s->mask_srv;
	return true;
}

/*
 *
 * Zone masks.
 *
 */

bool
comp_vk_split_zone_dp_supported(struct comp_vk_split *s)
{
	// Zones need both the DP and a window, the latter for placing the mask on screen.
	if (s == NULL || s->dp == NULL || s->hwnd == NULL) {
		return false;
	}
	// zone_support is 0 when not yet asked, 1 when supported and 2 when declined, as set from
	// comp_split_zone_support. A declined answer is asked again only when the backend state
	// changes from the one recorded at the decline and the new state is NORMAL. That re-ask
	// happens in this same call.
	if (s->zone_support == 2) {
		// A scanout processor whose backend is still coming up declines
		// without waiting: ask again once that backend reports healthy.
		int32_t state = KVB_DP_BACKEND_NORMAL;
		if (kvb_dp_d3d11_poll_backend_state(s->dp, &state) && state != s->zone_declined_backend) {
			if (state == KVB_DP_BACKEND_NORMAL) {
				U_LOG_I("Split zones: scanout backend turned healthy \xe2\x80\x94 asking for zone capabilities again");
				s->zone_support = 0;
			}
			// Any new state is recorded, so a later return to NORMAL is noticed exactly once.
			s->zone_declined_backend = state;
		}
	}
	if (s->zone_support == 0) {
		kvb_dp_zone_caps caps;
		memset(&caps, 0, sizeof(caps));
		// size carries the record size that the static assert above pins.
		caps.size = sizeof(caps);
		const bool answered = kvb_dp_d3d11_get_zone_caps(s->dp, &caps);
		s->zone_support = comp_split_zone_support(answered, caps.supported);
		if (s->zone_support == 2) {
			// The state at the decline defaults to NORMAL if the poll fails. A decline seen while
			// NORMAL is then asked again only after the backend leaves NORMAL and comes back.
			s->zone_declined_backend = KVB_DP_BACKEND_NORMAL;
			kvb_dp_d3d11_poll_backend_state(s->dp, &s->zone_declined_backend);
		}
		if (s->zone_support == 1) {
			U_LOG_W("#918 VK-1b: scanout weaver supports local zones \xe2\x80\x94 grid %ux%u max_mask %ux%u",
			        caps.grid_columns, caps.grid_rows, caps.max_mask_width, caps.max_mask_height);
		}
	}
	return s->zone_support == 1;
}

void
comp_vk_split_publish_zone_mask(struct comp_vk_split *s, uint64_t publish_value)
{
	if (!comp_vk_split_zone_dp_supported(s)) {
		return;
	}
	uint32_t plane_flags = 0;
	uint64_t mask_generation = 0;
	const int slot = comp_xbridge_get_current_slot(s->bridge);
	struct comp_xbridge_frame_meta meta;
	// Slot metadata is read only while an authored mask is bound. Otherwise plane_flags stays 0
	// and the pick may fall back to the raster.
	if (s->authored_mask && slot >= 0 && comp_xbridge_get_slot_meta(s->bridge, slot, &meta)) {
		plane_flags = meta.plane_flags;
		mask_generation = meta.plane_generation[2];
	}

	ID3D11ShaderResourceView *mask = NULL;
	uint32_t mw = 0;
	uint32_t mh = 0;
	// When the pick yields no source, nothing is published and any mask published earlier stays as
	// it was.
	switch (comp_split_zone_source_pick(s->authored_mask != 0, plane_flags, s->mask_srv != NULL, s->mask_kind)) {
	case COMP_SPLIT_ZONE_FROM_MASK_PLANE:
		if (comp_xbridge_get_plane_size(s->bridge, COMP_XBRIDGE_PLANE_MASK, &mw, &mh)) {
			ID3D11ShaderResourceView *plane =
			    comp_xbridge_get_plane_texture(s->bridge, slot, COMP_XBRIDGE_PLANE_MASK, mask_generation);
			// The zone publish keeps its own view cache, s->zone_view.
			mask = split_plane_dp_view(s, &s->zone_view, plane, mask_generation, mw, mh, COMP_SPLIT_DXGI_R8_UNORM,
			                           "zone-mask publish");
		}
		break;
	case COMP_SPLIT_ZONE_FROM_RASTER:
		mask = s->mask_srv;
		mw = s->mask_width;
		mh = s->mask_height;
		break;
	default: break;
	}
	if (mask == NULL) {
		return;
	}
	RECT client;
	POINT origin = {0, 0};
	// An empty or failed client rectangle skips the publish. origin becomes the client area's
	// top-left corner in screen coordinates.
	if (!GetClientRect((HWND)s->hwnd, &client) || client.right <= client.left || client.bottom <= client.top ||
	    !ClientToScreen((HWND)s->hwnd, &origin)) {
		return;
	}
	if (kvb_dp_d3d11_publish_local_zone_mask(s->dp, s->scanout_context, mask, mw, mh, origin.x, origin.y,
	                                         (uint32_t)(client.right - client.left),
	                                         (uint32_t)(client.bottom - client.top), publish_value)) {
		// The flag is set only after a successful publish, so comp_vk_split_clear_zone_mask calls
		// the DP only when there is something to clear.
		s->zone_mask_published = 1;
	}
}

void
comp_vk_split_clear_zone_mask(struct comp_vk_split *s)
{
	if (s == NULL || !s->zone_mask_published) {
		return;
	}
	kvb_dp_d3d11_clear_local_zone_mask(s->dp);
	s->zone_mask_published = 0;
}

/*
 *
 * HUD image.
 *
 */

void
comp_vk_split_upload_plane(struct comp_vk_split *s, const void *pixels, uint32_t width, uint32_t height, bool upload)
{
	if (s == NULL || s->scanout_device == NULL) {
		return;
	}
	const enum comp_split_hud_action action = comp_split_hud_decide(
	    pixels != NULL, width, height, s->hud_texture != NULL, s->hud_width, s->hud_height, upload);
	switch (action) {
	// INVALID keeps the texture and its size and only marks the image unusable.
	case COMP_SPLIT_HUD_INVALID: s->hud_valid = 0; return;
	case COMP_SPLIT_HUD_KEEP: s->hud_valid = 1; return;
	case COMP_SPLIT_HUD_NEW: {
		SAFE_RELEASE(s->hud_texture, ID3D11Texture2D);
		s->hud_width = 0;
		s->hud_height = 0;
		const D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(width, height, DXGI_FORMAT_R8G8B8A8_UNORM,
		                                                   D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
		// On failure hud_width and hud_height stay zero, so the next call decides NEW again.
		if (FAILED(ID3D11Device_CreateTexture2D(s->scanout_device, &td, NULL, &s->hud_texture)) ||
		    s->hud_texture == NULL) {
			s->hud_texture = NULL;
			s->hud_valid = 0;
			return;
		}
		s->hud_width = width;
		s->hud_height = height;
		break;
	}
	case COMP_SPLIT_HUD_UPLOAD: break;
	}
	// Reached for NEW and UPLOAD. The row pitch assumes tightly packed 4-byte RGBA, so a width of
	// 256 gives 1024 bytes per row.
	ID3D11DeviceContext_UpdateSubresource(s->scanout_context, (ID3D11Resource *)s->hud_texture, 0, NULL, pixels,
	                                      4u * width, 0);
	s->hud_valid = 1;
}

/*
 *
 * Release.
 *
 */

void
split_2d_release(struct comp_vk_split *s)
{
	if (s == NULL) {
		return;
	}
	// current_mask_view is cleared after the raster release because mask_raster_release clears it
	// only when it aliases mask_srv.
	comp_d3d11_outcomp_destroy(&s->outcomp);
	mask_raster_release(s);
	s->current_mask_view = NULL;
	SAFE_RELEASE(s->hud_texture, ID3D11Texture2D);
	s->hud_width = 0;
	s->hud_height = 0;
	s->hud_valid = 0;
}

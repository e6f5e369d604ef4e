// The output-device split's 2D content rules (comp_split_2d_rules.h).
#include "comp_split_2d_rules.h"

#include "comp_native_logic.h"

#include <string.h>

static uint32_t
min_u32(uint32_t a, uint32_t b)
{
	return a < b ? a : b;
}

uint32_t
comp_split_plane_format_or_default(uint32_t plane_format)
{
	// Zero stands for no format set.
	return plane_format != 0 ? plane_format : COMP_SPLIT_DXGI_B8G8R8A8_UNORM;
}

uint32_t
comp_split_scratch_format(uint32_t back_buffer_format)
{
	// An sRGB back buffer gets the matching UNORM scratch format; any other format is used as it
	// is.
	switch (back_buffer_format) {
	case COMP_SPLIT_DXGI_B8G8R8A8_UNORM_SRGB: return COMP_SPLIT_DXGI_B8G8R8A8_UNORM;
	case COMP_SPLIT_DXGI_R8G8B8A8_UNORM_SRGB: return COMP_SPLIT_DXGI_R8G8B8A8_UNORM;
	default: return back_buffer_format;
	}
}

/*
 * Local2D composite.
 */

// The destination of the 2D band inside a region of rw x rh.
static void
composite_destination(const struct comp_split_profile *profile,
                      const struct comp_xbridge_frame_meta *meta,
                      uint32_t rw,
                      uint32_t rh,
                      struct comp_split_composite_plan *plan)
{
	// With this profile the carried rectangle is clipped to the region. A missing rectangle, or
	// one that comp_native_clip_rect rejects, falls back to the whole region.
	if (profile->composite_dst_clip_or_whole) {
		const kvb_rect whole = {0, 0, (int32_t)rw, (int32_t)rh};
		kvb_rect rect = whole;
		if (meta->dst_width > 0 && meta->dst_height > 0) {
			const kvb_rect carried = {(int32_t)meta->dst_x, (int32_t)meta->dst_y, (int32_t)meta->dst_width,
			                          (int32_t)meta->dst_height};
			if (!comp_native_clip_rect(&carried, rw, rh, &rect)) {
				rect = whole;
			}
		}
		plan->dst_x = rect.x;
		plan->dst_y = rect.y;
		plan->dst_width = (uint32_t)rect.w;
		plan->dst_height = (uint32_t)rect.h;
		return;
	}
	// Otherwise each axis is clamped. For a region of 800x600, dst_x 700 with width 200 gives x
	// 700 and width 100, while dst_x 900 gives x 800 and width 0, because rw - x never underflows.
	const uint32_t x = min_u32(meta->dst_x, rw);
	const uint32_t y = min_u32(meta->dst_y, rh);
	plan->dst_x = (int32_t)x;
	plan->dst_y = (int32_t)y;
	plan->dst_width = min_u32(meta->dst_width, rw - x);
	plan->dst_height = min_u32(meta->dst_height, rh - y);
}

enum comp_split_composite_outcome
comp_split_composite_run(const struct comp_split_profile *profile,
                         const struct comp_split_composite_ops *ops,
                         void *user,
                         const struct comp_split_composite_input *in,
                         struct comp_split_composite_plan *out_plan)
{
	struct comp_split_composite_plan *plan = out_plan;
	memset(plan, 0, sizeof(*plan));
	const struct comp_xbridge_frame_meta *meta = in->meta;
	if (meta == NULL || !meta->local2d_present) {
		return COMP_SPLIT_COMPOSITE_NOTHING;
	}
	// The region is clamped to the target. A zero on either axis bails before anything else is
	// planned.
	const uint32_t rw = min_u32(in->target_width, meta->region_width);
	const uint32_t rh = min_u32(in->target_height, meta->region_height);
	if (rw == 0 || rh == 0) {
		return COMP_SPLIT_COMPOSITE_BAIL_REGION;
	}
	plan->region_width = rw;
	plan->region_height = rh;
	composite_destination(profile, meta, rw, rh, plan);
	// A frame-recipe profile takes its mode and opacity from the caller's input; other profiles
	// take them from the frame metadata.
	if (profile->composite_runs_frame_recipe) {
		plan->mode = in->frame_mode;
		plan->opaque = in->frame_opaque;
	} else {
		plan->mode = meta->composite_mode;
		plan->opaque = meta->opaque_present != 0;
	}

	const bool plane_in_slot = (meta->plane_flags & COMP_XBRIDGE_META_PLANE_LOCAL2D) != 0;
	// The profile decides whether the plane is checked before the mask and scratch or only after
	// the scratch. That order decides which bail is reported when several things are missing.
	const bool plane_first = !profile->composite_mask_before_plane;
	if (plane_first && !plane_in_slot) {
		return COMP_SPLIT_COMPOSITE_BAIL_PLANE;
	}

	struct ID3D11ShaderResourceView *mask = NULL;
	// An authored selector demands the mask plane in the slot and never falls back. Otherwise the
	// profile chooses between the prepared mask and the raster.
	if (meta->mask_selector_plus1 == COMP_SPLIT_MASK_SEL_AUTHORED) {
		if ((meta->plane_flags & COMP_XBRIDGE_META_PLANE_MASK) == 0) {
			return COMP_SPLIT_COMPOSITE_BAIL_MASK;
		}
		plan->mask_source = COMP_SPLIT_MASK_FROM_AUTHORED_PLANE;
		mask = in->mask_plane;
	} else if (profile->composite_default_mask == COMP_SPLIT_DEFAULT_MASK_PREPARED) {
		plan->mask_source = COMP_SPLIT_MASK_FROM_PREPARED;
		mask = in->prepared_mask;
	} else {
		plan->mask_source = COMP_SPLIT_MASK_FROM_RASTER;
		mask = in->raster_mask;
	}
	if (mask == NULL) {
		return COMP_SPLIT_COMPOSITE_BAIL_MASK;
	}
	if (plane_first && in->local2d == NULL) {
		return COMP_SPLIT_COMPOSITE_BAIL_PLANE;
	}
	// The scratch uses the UNORM form of an sRGB target.
	if (!ops->ensure_scratch(user, rw, rh, comp_split_scratch_format(in->target_format))) {
		return COMP_SPLIT_COMPOSITE_BAIL_SCRATCH;
	}
	if (!plane_first && (!plane_in_slot || in->local2d == NULL)) {
		return COMP_SPLIT_COMPOSITE_BAIL_PLANE;
	}
	struct ID3D11ShaderResourceView *woven = ops->stage_source(user, rw, rh);
	if (woven == NULL) {
		return COMP_SPLIT_COMPOSITE_BAIL_SOURCE;
	}
	// recipe_admits is optional; without it the recipe check passes.
	if (profile->composite_runs_frame_recipe && ops->recipe_admits != NULL &&
	    !ops->recipe_admits(user, plan, mask)) {
		return COMP_SPLIT_COMPOSITE_BAIL_RECIPE;
	}
	if (!ops->composite(user, plan, in->local2d, mask, woven)) {
		return COMP_SPLIT_COMPOSITE_BAIL_FAILED;
	}
	return COMP_SPLIT_COMPOSITE_GO;
}

/*
 * DP views.
 */

struct comp_split_dp_view_plan
comp_split_dp_view_plan_for(const struct comp_split_profile *profile,
                            bool has_plane_view,
                            uint32_t plane_width,
                            uint32_t plane_height,
                            uint32_t plane_format,
                            uint32_t requested_format,
                            const struct comp_split_dp_cache_state *cache,
                            uint64_t source_key,
                            uint32_t width,
                            uint32_t height)
{
	struct comp_split_dp_view_plan plan;
	memset(&plan, 0, sizeof(plan));
	// No view or an empty request returns a zeroed plan, whose action is whatever the enum's zero
	// is.
	if (!has_plane_view || width == 0 || height == 0) {
		return plan;
	}
	// Same size means the plane view is used directly, whatever the requested format.
	if (plane_width == width && plane_height == height) {
		plan.action = COMP_SPLIT_DP_VIEW_PLANE;
		return plan;
	}
	plan.format_differs = requested_format != plane_format;
	plan.format = profile->view_copy_in_plane_format ? plane_format : requested_format;
	const bool fits =
	    cache->has_view && cache->width == width && cache->height == height && cache->format == plan.format;
	// A zero source key may match the cache only if the profile allows it.
	const bool reusable = source_key != 0 || !profile->view_zero_source_never_reused;
	if (fits && reusable && cache->source_key == source_key) {
		plan.action = COMP_SPLIT_DP_VIEW_REUSE;
		return plan;
	}
	// A fitting cache with a different key gets a copy into the existing texture; anything else is
	// recreated. The copy extent is clamped, so 1920x1080 wanted from a 1280x720 plane copies
	// 1280x720.
	plan.action = fits ? COMP_SPLIT_DP_VIEW_COPY : COMP_SPLIT_DP_VIEW_RECREATE;
	plan.copy_width = min_u32(width, plane_width);
	plan.copy_height = min_u32(height, plane_height);
	return plan;
}

uint32_t
comp_split_dxgi_bytes_per_pixel(uint32_t format)
{
	switch (format) {
	case 10:  // R16G16B16A16_FLOAT
	case 11:  // R16G16B16A16_UNORM
	case 13:  // R16G16B16A16_SNORM
	case 20:  // R32G8X24_TYPELESS
		return 8;
	case 55: return 2; // D16_UNORM
	case 61: return 1; // R8_UNORM
	// Any format not listed counts as 4 bytes per pixel.
	default: return 4;
	}
}

struct comp_split_dp_view_plan
comp_split_dp_view_decide(bool has_plane_view,
                          uint32_t plane_width,
                          uint32_t plane_height,
                          uint32_t plane_format,
                          uint32_t requested_format,
                          const struct comp_split_dp_cache_state *cache,
                          uint64_t source_key,
                          uint32_t width,
                          uint32_t height)
{
	// The same plan as comp_split_dp_view_plan_for, fixed to the Vulkan profile.
	return comp_split_dp_view_plan_for(&comp_split_profile_vk, has_plane_view, plane_width, plane_height,
	                                   plane_format, requested_format, cache, source_key, width, height);
}

bool
comp_split_warn_once(uint8_t *flag)
{
	// Returns true only for the call that sets the flag; each later call returns false.
	if (*flag != 0) {
		return false;
	}
	*flag = 1;
	return true;
}

/*
 * Mask raster.
 */

uint32_t
comp_split_mask_rect_count(uint32_t count)
{
	return min_u32(count, COMP_SPLIT_MASK_MAX_RECTS);
}

bool
comp_split_mask_wanted(uint32_t kind, const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height)
{
	// The bound check assumes PUNCH_OUT through FEATHERED are contiguous enum values.
	return kind >= COMP_SPLIT_MASK_KIND_PUNCH_OUT && kind <= COMP_SPLIT_MASK_KIND_FEATHERED && rects != NULL &&
	       count != 0 && width != 0 && height != 0;
}

static float
radius_at(const float *radii, uint32_t i)
{
	// Null radii read as zero for every rectangle.
	return radii != NULL ? radii[i] : 0.0f;
}

bool
comp_split_mask_same(const struct comp_split_mask_drawn *drawn,
                     uint32_t kind,
                     const kvb_rect *rects,
                     const float *radii,
                     uint32_t count,
                     uint32_t width,
                     uint32_t height)
{
	// Clamped like the stored count, so an over-long list can still match the raster that was
	// drawn from its first rectangles.
	const uint32_t n = comp_split_mask_rect_count(count);
	if (!drawn->exists || drawn->width != width || drawn->height != height || drawn->kind != kind ||
	    drawn->count != n) {
		return false;
	}
	for (uint32_t i = 0; i < n; i++) {
		const kvb_rect *a = &drawn->rects[i];
		const kvb_rect *b = &rects[i];
		if (a->x != b->x || a->y != b->y || a->w != b->w || a->h != b->h) {
			return false;
		}
		// Radii are compared only for feathered masks; other kinds ignore them.
		if (kind == COMP_SPLIT_MASK_KIND_FEATHERED && drawn->radii[i] != radius_at(radii, i)) {
			return false;
		}
	}
	return true;
}

void
comp_split_mask_remember(kvb_rect *out_rects, float *out_radii, const kvb_rect *rects, const float *radii, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++) {
		out_rects[i] = rects[i];
		out_radii[i] = radius_at(radii, i);
	}
}

void
comp_split_mask_fills(uint32_t kind,
                      const kvb_rect *rects,
                      const float *radii,
                      uint32_t count,
                      uint32_t width,
                      uint32_t height,
                      comp_split_mask_fill_fn fill,
                      void *ctx)
{
	if (!comp_split_mask_wanted(kind, rects, count, width, height)) {
		return;
	}
	const uint32_t n = comp_split_mask_rect_count(count);
	switch (kind) {
	case COMP_SPLIT_MASK_KIND_PUNCH_OUT: comp_native_implicit_mask_fills(rects, n, width, height, fill, ctx); break;
	case COMP_SPLIT_MASK_KIND_RECTS: comp_native_wish_mask_fills(rects, n, width, height, fill, ctx); break;
	// Any other kind reaching here is FEATHERED, since comp_split_mask_wanted has already limited
	// the range.
	default: comp_native_feather_mask_fills(rects, radii, n, width, height, fill, ctx); break;
	}
}

/*
 * Zone masks.
 */

uint8_t
comp_split_zone_support(bool answered, uint32_t supported)
{
	// A failed query counts as a decline (2), never as 0, so it is not asked again on every call.
	return answered && supported != 0 ? 1 : 2;
}

enum comp_split_zone_source
comp_split_zone_source_pick(bool authored_mask, uint32_t slot_plane_flags, bool has_raster, uint32_t raster_kind)
{
	if (authored_mask) {
		// An authored mask takes priority: if the slot lacks its plane, nothing is published
		// rather than falling back to the raster.
		return (slot_plane_flags & COMP_XBRIDGE_META_PLANE_MASK) != 0 ? COMP_SPLIT_ZONE_FROM_MASK_PLANE
		                                                            : COMP_SPLIT_ZONE_FROM_NONE;
	}
	// Only a RECTS raster feeds zones; punch-out and feathered rasters publish nothing.
	return has_raster && raster_kind == COMP_SPLIT_MASK_KIND_RECTS ? COMP_SPLIT_ZONE_FROM_RASTER
	                                                               : COMP_SPLIT_ZONE_FROM_NONE;
}

/*
 * HUD image.
 */

enum comp_split_hud_action
comp_split_hud_decide(bool has_pixels,
                      uint32_t width,
                      uint32_t height,
                      bool has_texture,
                      uint32_t texture_width,
                      uint32_t texture_height,
                      bool upload)
{
	if (!has_pixels || width == 0 || height == 0) {
		return COMP_SPLIT_HUD_INVALID;
	}
	// A missing texture or any size change needs a new texture, which is also uploaded.
	if (!has_texture || texture_width != width || texture_height != height) {
		return COMP_SPLIT_HUD_NEW;
	}
	// Same size: upload only when asked to, otherwise keep the pixels already there.
	return upload ? COMP_SPLIT_HUD_UPLOAD : COMP_SPLIT_HUD_KEEP;
}

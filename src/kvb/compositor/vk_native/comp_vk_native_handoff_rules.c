// The hand-off's rules (comp_vk_native_handoff_rules.h).
#include "comp_vk_native_handoff_rules.h"

#include "comp_native_logic.h"

#include <string.h>

// The ring is walked from the cursor for all three slots. For example, cursor 2 visits slots 2, 0,
// 1, so the most recently chosen slot is looked at last.
int32_t
vkn_ring_pick_slot(const uint64_t values[VKN_SPLIT_RING_SLOTS], uint32_t *cursor, vkn_ring_counter_fn counter, void *ctx)
{
	// The counter is queried lazily, only at the first busy slot, and `reached` is reused for the
	// remaining slots. A ring whose cursor slot is free never calls the query at all.
	bool counter_read = false;
	uint64_t reached = 0;
	for (uint32_t k = 0; k < VKN_SPLIT_RING_SLOTS; k++) {
		const uint32_t slot = (*cursor + k) % VKN_SPLIT_RING_SLOTS;
		// With no counter every slot counts as free, so the cursor's own slot is taken whatever
		// value it holds.
		bool free_slot = values[slot] == 0 || counter == NULL;
		if (!free_slot) {
			if (!counter_read) {
				if (!counter(ctx, &reached)) {
					return -1;
				}
				counter_read = true;
			}
			// A slot is free once the counter has reached its value. With value 7, a reached of 7
			// frees it and a reached of 6 keeps it busy.
			free_slot = reached >= values[slot];
		}
		if (free_slot) {
			*cursor = (slot + 1) % VKN_SPLIT_RING_SLOTS;
			return (int32_t)slot;
		}
	}
	return -1;
}

int32_t
vkn_first_projection(const struct comp_layer_accum *layers)
{
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		const uint32_t type = layers->layers[i].data.type;
		// Both projection kinds mark the boundary that Local2D order is measured against, here and
		// in the overlay, mask and region rules.
		if (type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH) {
			return (int32_t)i;
		}
	}
	return -1;
}

bool
vkn_frame_has(const struct comp_layer_accum *layers, uint32_t type)
{
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		if (layers->layers[i].data.type == type) {
			return true;
		}
	}
	return false;
}

bool
vkn_local2d_is_under(const struct comp_layer_accum *layers, uint32_t index, int32_t first_projection)
{
	// `first_projection >= 0` is tested before the cast, so -1 never becomes a huge unsigned
	// index. For layers [Local2D, Projection, Local2D], first is 1: index 0 is under, index 2 is
	// not.
	return !vkn_frame_has(layers, KVB_LAYER_ZONE_3D) && first_projection >= 0 && index < (uint32_t)first_projection;
}

static uint32_t
lowered(uint32_t value, uint32_t limit)
{
	// A limit of 0 leaves the value alone. For example, value 1920 with limit 1280 gives 1280, and
	// with limit 2560 it gives 1920.
	return limit > 0 && limit < value ? limit : value;
}

void
vkn_split_plane_region(uint32_t target_width,
                       uint32_t target_height,
                       uint32_t client_width,
                       uint32_t client_height,
                       uint32_t *out_width,
                       uint32_t *out_height)
{
	*out_width = lowered(target_width, client_width);
	*out_height = lowered(target_height, client_height);
}

struct vkn_split_rect
vkn_split_present_canvas(bool window_known,
                         uint32_t client_width,
                         uint32_t client_height,
                         uint32_t target_width,
                         uint32_t target_height)
{
	struct vkn_split_rect r = {0};
	if (!window_known) {
		return r;
	}
	r.valid = true;
	// The base and limit are the reverse of the plane region: the client size is lowered to the
	// target. With client width 0 the result is width 0 while the rect stays valid.
	r.width = lowered(client_width, target_width);
	r.height = lowered(client_height, target_height);
	return r;
}

bool
vkn_split_overlay_wanted(const struct comp_layer_accum *layers, bool active_mask)
{
	if (vkn_frame_has(layers, KVB_LAYER_ZONE_3D)) {
		return true;
	}
	const int32_t first = vkn_first_projection(layers);
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		// This is the negation of vkn_local2d_is_under for frames without zone-3D. Any Local2D
		// layer that is not under the projection wants the overlay.
		if (layers->layers[i].data.type == KVB_LAYER_LOCAL_2D && (first < 0 || i >= (uint32_t)first)) {
			return true;
		}
	}
	return active_mask;
}

struct vkn_split_rect
vkn_canvas_rect_rule(bool has_local_2d, bool has_zone_3d, bool active_mask, uint32_t client_width, uint32_t client_height)
{
	struct vkn_split_rect r = {0};
	// A zero client side leaves the rect invalid even when a plane is wanted.
	if ((has_local_2d || has_zone_3d || active_mask) && client_width > 0 && client_height > 0) {
		r.valid = true;
		r.width = client_width;
		r.height = client_height;
	}
	return r;
}

uint32_t
vkn_split_composite_mode(bool has_zone_3d, bool mask_copied)
{
	if (has_zone_3d) {
		return 2;
	}
	return mask_copied ? 0 : 1;
}

bool
vkn_split_opaque_present(bool transparent, bool present_opaque)
{
	return transparent && present_opaque;
}

uint64_t
vkn_hash_fold(uint64_t hash, uint64_t value)
{
	// The step is an xor followed by a multiply, wrapping modulo 2^64.
	return (hash ^ value) * VKN_HASH_PRIME;
}

uint64_t
vkn_split_mask_rect_generation(uint64_t plane_generation, uint64_t mask_generation)
{
	const uint64_t h = vkn_hash_fold(VKN_HASH_OFFSET, plane_generation);
	// Folding a value equal to h would give (h XOR h) x prime = 0. Returning 1 instead keeps the
	// generation non-zero.
	return h == mask_generation ? 1 : vkn_hash_fold(h, mask_generation);
}

uint32_t
vkn_split_mask_rects(const struct comp_layer_accum *layers,
                     struct vkn_split_mask_rect *out_rects,
                     float *out_feathers,
                     uint32_t *out_count)
{
	uint32_t n = 0;
	if (!vkn_frame_has(layers, KVB_LAYER_ZONE_3D)) {
		const int32_t first = vkn_first_projection(layers);
		// Layers past the 128th qualifying one are dropped without notice, and out_count reports
		// only the rectangles written.
		for (uint32_t i = 0; i < layers->layer_count && n < VKN_SPLIT_MAX_MASK_RECTS; i++) {
			const kvb_layer_data *d = &layers->layers[i].data;
			// With no projection layer (first < 0), every Local2D layer is punched out.
			if (d->type != KVB_LAYER_LOCAL_2D || (first >= 0 && i < (uint32_t)first)) {
				continue;
			}
			const kvb_rect *r = &d->local_2d.rect;
			out_rects[n] = (struct vkn_split_mask_rect){r->x, r->y, r->w, r->h};
			out_feathers[n] = 0.0f;
			n++;
		}
		*out_count = n;
		return n > 0 ? 1 : 0;
	}
	bool feathered = false;
	for (uint32_t i = 0; i < layers->layer_count && n < VKN_SPLIT_MAX_MASK_RECTS; i++) {
		const kvb_layer_data *d = &layers->layers[i].data;
		if (d->type != KVB_LAYER_ZONE_3D) {
			continue;
		}
		const kvb_rect *r = &d->zone_3d.zone_rect;
		const float f = d->zone_3d.feather;
		out_rects[n] = (struct vkn_split_mask_rect){r->x, r->y, r->w, r->h};
		out_feathers[n] = f > 0.0f ? f : 0.0f; // NaN and negatives: none
		// `f > 0.0f` is false for NaN, so a NaN feather neither raises the kind to 3 nor gets
		// stored.
		feathered = feathered || f > 0.0f;
		n++;
	}
	*out_count = n;
	if (n == 0) {
		return 0;
	}
	return feathered ? 3 : 2;
}

static uint64_t
norm_units(float v)
{
	// Scales by 2^16 and truncates through int64, so 0.5 gives 32768 and a negative value wraps to
	// its two's-complement bit pattern.
	return (uint64_t)(int64_t)(v * 65536.0f);
}

void
vkn_local2d_region_and_hash_rule(const struct comp_layer_accum *layers,
                                 bool over,
                                 uint32_t bound_width,
                                 uint32_t bound_height,
                                 struct vkn_split_mask_rect *out_rect,
                                 uint64_t *out_hash)
{
	const int32_t first = vkn_first_projection(layers);
	// The bound is folded first, so a resize changes the hash even when no layer is selected.
	uint64_t h = vkn_hash_fold(VKN_HASH_OFFSET, bound_width);
	h = vkn_hash_fold(h, bound_height);
	struct comp_native_bounds bounds = {0};
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		const struct comp_layer *layer = &layers->layers[i];
		// When `over` is false, only layers under the 3D content are kept; when it is true, only
		// the rest.
		if (layer->data.type != KVB_LAYER_LOCAL_2D || vkn_local2d_is_under(layers, i, first) == over) {
			continue;
		}
		const kvb_layer_local_2d_data *d = &layer->data.local_2d;
		const kvb_rect *r = &d->rect;
		comp_native_bounds_add(&bounds, r);
		// The swapchain's address is hashed, so a different swapchain at the same rectangle still
		// changes the hash.
		h = vkn_hash_fold(h, (uint64_t)(uintptr_t)layer->sc_array[0]);
		h = vkn_hash_fold(h, d->sub.image_index);
		// Signed coordinates go through int64 so that negatives sign-extend before folding.
		h = vkn_hash_fold(h, (uint64_t)(int64_t)r->x);
		h = vkn_hash_fold(h, (uint64_t)(int64_t)r->y);
		h = vkn_hash_fold(h, (uint64_t)(int64_t)r->w);
		h = vkn_hash_fold(h, (uint64_t)(int64_t)r->h);
		h = vkn_hash_fold(h, d->sub.array_index);
		h = vkn_hash_fold(h, (uint64_t)(int64_t)d->sub.rect.x);
		h = vkn_hash_fold(h, (uint64_t)(int64_t)d->sub.rect.y);
		h = vkn_hash_fold(h, (uint64_t)(int64_t)d->sub.rect.w);
		h = vkn_hash_fold(h, (uint64_t)(int64_t)d->sub.rect.h);
		h = vkn_hash_fold(h, norm_units(d->sub.norm_rect.x));
		h = vkn_hash_fold(h, norm_units(d->sub.norm_rect.y));
		h = vkn_hash_fold(h, norm_units(d->sub.norm_rect.w));
		h = vkn_hash_fold(h, norm_units(d->sub.norm_rect.h));
		h = vkn_hash_fold(h, layer->data.flags);
	}
	// The rect is zeroed before the clip, so an empty union or one clipped away yields a zero
	// rectangle.
	memset(out_rect, 0, sizeof(*out_rect));
	kvb_rect u;
	if (comp_native_bounds_clip(&bounds, bound_width, bound_height, &u)) {
		*out_rect = (struct vkn_split_mask_rect){u.x, u.y, u.w, u.h};
	}
	*out_hash = h == 0 ? 1 : h;
}

enum vkn_split_zone_publish
vkn_split_zone_publish_rule(bool has_zone_3d, bool mask_copied, uint32_t raster_kind)
{
	if (!has_zone_3d) {
		return VKN_SPLIT_ZONE_CLEAR;
	}
	// Kind 2 is the unfeathered zone kind from vkn_split_mask_rects. A feathered frame (kind 3)
	// without a copied mask keeps the previous mask.
	return mask_copied || raster_kind == 2 ? VKN_SPLIT_ZONE_PUBLISH : VKN_SPLIT_ZONE_KEEP;
}

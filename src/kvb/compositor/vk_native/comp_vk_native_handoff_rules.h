// The rules of the Vulkan compositor's hand-off to the output-device split,
// kept free of any device: which command-ring slot a pass takes, the region
// of the 2D planes, which planes a frame carries, the mask the scanout side
// rasterises, the rectangles and content hashes that tell the split a plane
// changed, and the generation values it is given.
#pragma once

#include "comp_layer_accum.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Slots per command ring: up to three frames of plane or window-space work
// in flight.
#define VKN_SPLIT_RING_SLOTS 3u

// At most this many rectangles go to the scanout side's mask raster.
#define VKN_SPLIT_MAX_MASK_RECTS 128u

// The timeline counter of the deposit, asked for at most once per slot
// choice; false when the query failed.
typedef bool (*vkn_ring_counter_fn)(void *ctx, uint64_t *out_counter);

// Slot choice of a command ring: cursor, cursor + 1, cursor + 2 (mod 3); a
// slot is free when its value is 0, when there is no timeline semaphore
// (counter NULL) or when the counter has reached its value. The chosen slot
// moves the cursor to the next one. -1 when all three are busy or when the
// counter query failed (then at once, cursor unchanged).
int32_t
vkn_ring_pick_slot(const uint64_t values[VKN_SPLIT_RING_SLOTS],
                   uint32_t *cursor,
                   vkn_ring_counter_fn counter,
                   void *ctx);

// Index of the first projection layer (with or without depth), -1 when none.
int32_t
vkn_first_projection(const struct comp_layer_accum *layers);

// Whether the frame has a layer of this type.
bool
vkn_frame_has(const struct comp_layer_accum *layers, uint32_t type);

// A Local2D layer lies under the 3D content when the frame has no zone-3D
// layer, a projection layer exists and the Local2D layer comes before it.
bool
vkn_local2d_is_under(const struct comp_layer_accum *layers, uint32_t index, int32_t first_projection);

// The region of the 2D planes: the target size, each side lowered to the
// window's client size when that is smaller and positive (0: unknown).
void
vkn_split_plane_region(uint32_t target_width,
                       uint32_t target_height,
                       uint32_t client_width,
                       uint32_t client_height,
                       uint32_t *out_width,
                       uint32_t *out_height);

// The canvas a split weave presents into: (0, 0, client size lowered to the
// target size where that is smaller and non-zero); zeros when the window
// size is not known.
struct vkn_split_rect
{
	bool valid;
	int32_t x, y;
	uint32_t width, height;
};
struct vkn_split_rect
vkn_split_present_canvas(bool window_known,
                         uint32_t client_width,
                         uint32_t client_height,
                         uint32_t target_width,
                         uint32_t target_height);

// Whether the overlay (Local2D) plane is rendered this frame: always with a
// zone-3D layer; with Local2D layers when there is no projection layer or a
// Local2D layer comes at or after the first one; otherwise only when a zone
// mask is active.
bool
vkn_split_overlay_wanted(const struct comp_layer_accum *layers, bool active_mask);

// The canvas of the plane composite: valid only when the frame has a
// Local2D or zone-3D layer or a zone mask is active, and the client size is
// positive: (0, 0, client width, client height).
struct vkn_split_rect
vkn_canvas_rect_rule(bool has_local_2d, bool has_zone_3d, bool active_mask, uint32_t client_width, uint32_t client_height);

// The Local2D composite mode on the scanout side: 2 for a zone-3D frame,
// else 0 when a mask was copied and 1 otherwise.
uint32_t
vkn_split_composite_mode(bool has_zone_3d, bool mask_copied);

// The opaque-present flag: only for a transparent window with opaque
// presentation asked for.
bool
vkn_split_opaque_present(bool transparent, bool present_opaque);

// The generation of the mask plane's rectangle: h = (plane generation XOR
// the hash offset) x the hash prime, then 1 when h equals the mask's
// generation, else (h XOR mask generation) x prime (mod 2^64).
uint64_t
vkn_split_mask_rect_generation(uint64_t plane_generation, uint64_t mask_generation);

// The mask the scanout side rasterises. Without a zone-3D layer: the window
// rectangles of the Local2D layers at or after the first projection layer,
// kind 1 (punch-out); with one: the zone rectangles of the zone-3D layers with
// their feather radii, kind 3 when any radius is positive, else 2. At most
// VKN_SPLIT_MAX_MASK_RECTS; 0 and no rectangle when there is none.
struct vkn_split_mask_rect
{
	int32_t x, y, w, h;
};
uint32_t
vkn_split_mask_rects(const struct comp_layer_accum *layers,
                     struct vkn_split_mask_rect *out_rects,
                     float *out_feathers,
                     uint32_t *out_count);

// The bounding rectangle and content hash of the Local2D layers under the 3D
// content (over = false) or of all the others (over = true): the union of
// their window rectangles clipped to the bound (zero without layers), and a
// hash over the bound and, per layer, its swapchain, image index, rectangle,
// sub-image, normalised sub-image rectangle (1/65536 units) and flags; never 0.
void
vkn_local2d_region_and_hash_rule(const struct comp_layer_accum *layers,
                                 bool over,
                                 uint32_t bound_width,
                                 uint32_t bound_height,
                                 struct vkn_split_mask_rect *out_rect,
                                 uint64_t *out_hash);

// What a split frame does with the scanout side's zone mask.
enum vkn_split_zone_publish
{
	VKN_SPLIT_ZONE_CLEAR = 0,   // no zone-3D layer: clear a published mask
	VKN_SPLIT_ZONE_KEEP = 1,    // zone-3D, but no new mask this frame
	VKN_SPLIT_ZONE_PUBLISH = 2, // bump the generation and publish it
};
enum vkn_split_zone_publish
vkn_split_zone_publish_rule(bool has_zone_3d, bool mask_copied, uint32_t raster_kind);

// One step of the value fold of the hashes above.
uint64_t
vkn_hash_fold(uint64_t hash, uint64_t value);

#define VKN_HASH_OFFSET 0x14650fb0739d0383ull
#define VKN_HASH_PRIME 0x100000001b3ull

#ifdef __cplusplus
}
#endif

// The output-device split's 2D content, as plain rules over their arguments:
// the frame description that carries the Local2D composite parameters to the
// scanout side, the composite's region, destination and mask source, the
// plan of a display-processor view (hand over, reuse, copy), the mask raster's
// kinds, reuse key and clears, the zone-mask source, the HUD texture's plan
// and the plane formats. The device code in comp_split_2d.c only carries out
// what these decide.
#pragma once

#include "comp_split_rules.h"
#include "comp_xbridge.h"

#include "kvb_compositor.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// DXGI formats the 2D content names.
#define COMP_SPLIT_DXGI_R8G8B8A8_UNORM 28u
#define COMP_SPLIT_DXGI_R8G8B8A8_UNORM_SRGB 29u
#define COMP_SPLIT_DXGI_R8_UNORM 61u
#define COMP_SPLIT_DXGI_B8G8R8A8_UNORM 87u
#define COMP_SPLIT_DXGI_B8G8R8A8_UNORM_SRGB 91u

#define COMP_SPLIT_MASK_MAX_RECTS 128u

// The format bridged backdrop and Local2D planes travel in (0: B8G8R8A8).
uint32_t
comp_split_plane_format_or_default(uint32_t plane_format);

// The scratch format the back buffer's region is staged in: the sRGB
// members are taken as their UNORM ones (91 -> 87, 29 -> 28).
uint32_t
comp_split_scratch_format(uint32_t back_buffer_format);

// Which mask the Local2D composite goes through, as the frame description
// carries it (mask selector + 1).
enum comp_split_mask_selector
{
	COMP_SPLIT_MASK_SEL_NONE = 0,
	COMP_SPLIT_MASK_SEL_RASTER = 1,   // the scanout-side mask raster
	COMP_SPLIT_MASK_SEL_AUTHORED = 2, // the bridged authored-mask plane
};

/*
 * Local2D composite.
 */

struct ID3D11ShaderResourceView;

enum comp_split_composite_outcome
{
	COMP_SPLIT_COMPOSITE_NOTHING = 0, // no Local2D in this frame: nothing counted
	COMP_SPLIT_COMPOSITE_GO,          // composited
	COMP_SPLIT_COMPOSITE_BAIL_REGION, // empty region after the back-buffer clamp
	COMP_SPLIT_COMPOSITE_BAIL_PLANE,  // the Local2D plane is not current in the slot, or has no view
	COMP_SPLIT_COMPOSITE_BAIL_MASK,   // no mask: the authored mask is asked for but not in the slot, or no view
	COMP_SPLIT_COMPOSITE_BAIL_SCRATCH, // the output composite unit's scratch cannot hold the region
	COMP_SPLIT_COMPOSITE_BAIL_SOURCE,  // the woven region could not be staged into the scratch
	COMP_SPLIT_COMPOSITE_BAIL_RECIPE,  // the slot was composed under another recipe than the frame runs
	COMP_SPLIT_COMPOSITE_BAIL_FAILED,  // the composite itself failed
};

// Where the mask of the composite comes from.
enum comp_split_mask_source
{
	COMP_SPLIT_MASK_FROM_NONE = 0,
	COMP_SPLIT_MASK_FROM_RASTER,         // the scanout side's mask raster
	COMP_SPLIT_MASK_FROM_AUTHORED_PLANE, // the slot's mask plane
	COMP_SPLIT_MASK_FROM_PREPARED,       // the mask the frame's preparing composite chose
};

// What a composite draws, as far as it got: the region, the destination
// inside it, the recipe and where the mask came from.
struct comp_split_composite_plan
{
	uint32_t region_width, region_height;
	int32_t dst_x, dst_y;
	uint32_t dst_width, dst_height; // ends inside the region
	uint32_t mode;
	bool opaque;
	enum comp_split_mask_source mask_source;
};

// One Local2D composite of a slot onto a back buffer.
struct comp_split_composite_input
{
	const struct comp_xbridge_frame_meta *meta; // the slot's frame description
	uint32_t target_width, target_height;       // the back buffer
	uint32_t target_format;                     // the back buffer's DXGI format
	struct ID3D11ShaderResourceView *local2d;   // the slot's Local2D plane view, NULL: none
	struct ID3D11ShaderResourceView *mask_plane; // the slot's authored-mask plane view, NULL: none
	struct ID3D11ShaderResourceView *raster_mask; // the scanout side's mask raster, NULL: none
	struct ID3D11ShaderResourceView *prepared_mask; // the frame's prepared mask, NULL: none
	// The recipe the weaving frame runs, for a profile whose composite runs
	// the frame's recipe; otherwise the slot's is taken.
	uint32_t frame_mode;
	bool frame_opaque;
};

// The device steps of a composite, so that one body serves every
// compositor and a test can stand in for the device.
struct comp_split_composite_ops
{
	// The unit's scratch holds width x height in format (a DXGI format).
	bool (*ensure_scratch)(void *user, uint32_t width, uint32_t height, uint32_t format);
	// The back buffer's top-left width x height copied into the scratch; its
	// view, NULL when it could not be staged.
	struct ID3D11ShaderResourceView *(*stage_source)(void *user, uint32_t width, uint32_t height);
	// Whether the slot, composed as its frame description says, may be
	// composited with the plan's recipe through mask (asked only when the
	// profile runs the frame's recipe; NULL admits every slot).
	bool (*recipe_admits)(void *user, const struct comp_split_composite_plan *plan, struct ID3D11ShaderResourceView *mask);
	// Draws the 2D band through mask over woven into the back buffer.
	bool (*composite)(void *user,
	                  const struct comp_split_composite_plan *plan,
	                  struct ID3D11ShaderResourceView *local2d,
	                  struct ID3D11ShaderResourceView *mask,
	                  struct ID3D11ShaderResourceView *woven);
};

// The Local2D composite of a slot over the woven back buffer, as the
// profile orders its bails, picks its mask and places its destination.
// out_plan holds what was decided up to the outcome (zero before the
// region).
enum comp_split_composite_outcome
comp_split_composite_run(const struct comp_split_profile *profile,
                         const struct comp_split_composite_ops *ops,
                         void *user,
                         const struct comp_split_composite_input *in,
                         struct comp_split_composite_plan *out_plan);

/*
 * Display-processor views of a plane.
 */

// What the DP-view cache holds.
struct comp_split_dp_cache_state
{
	bool has_view;
	uint32_t width, height;
	uint32_t format; // the format the cache texture was made in
	uint64_t source_key;
};

enum comp_split_dp_view_action
{
	COMP_SPLIT_DP_VIEW_NONE = 0,   // nothing to hand over
	COMP_SPLIT_DP_VIEW_PLANE,      // the plane's view already has the size
	COMP_SPLIT_DP_VIEW_REUSE,      // the cache holds this source: a skip
	COMP_SPLIT_DP_VIEW_COPY,       // copy into the cache as it is
	COMP_SPLIT_DP_VIEW_RECREATE,   // (re)create the cache at the size in the
	                               // plane's format, then copy
};

struct comp_split_dp_view_plan
{
	enum comp_split_dp_view_action action;
	bool format_differs;     // the requested format is not the plane's
	uint32_t copy_width, copy_height; // the box copied from (0, 0)
	uint32_t format;         // the cache texture's format for COPY and RECREATE
};

// How a view of exactly width x height is made from a plane texture of
// plane_width x plane_height, as the compositor's profile keeps its views
// (the format of the copy, whether a source key of 0 is reused).
// has_plane_view false, or a zero size: NONE.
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
                            uint32_t height);

// Bytes a pixel of a DXGI format the planes use: 8 for the 64-bit formats
// (10, 11, 13, 20), 2 for D16 (55), 1 for R8 (61), 4 otherwise.
uint32_t
comp_split_dxgi_bytes_per_pixel(uint32_t format);

// The plan as the Vulkan split keeps its views (comp_split_profile_vk).
struct comp_split_dp_view_plan
comp_split_dp_view_decide(bool has_plane_view,
                          uint32_t plane_width,
                          uint32_t plane_height,
                          uint32_t plane_format,
                          uint32_t requested_format,
                          const struct comp_split_dp_cache_state *cache,
                          uint64_t source_key,
                          uint32_t width,
                          uint32_t height);

// A warned-once byte: true (and set) the first time.
bool
comp_split_warn_once(uint8_t *flag);

/*
 * Mask raster.
 */

enum comp_split_mask_kind
{
	COMP_SPLIT_MASK_KIND_NONE = 0,
	COMP_SPLIT_MASK_KIND_PUNCH_OUT = 1, // 1 outside the rectangles, 0 inside
	COMP_SPLIT_MASK_KIND_RECTS = 2,     // 0 outside, 1 inside
	COMP_SPLIT_MASK_KIND_FEATHERED = 3, // 0 outside, steps up to 1 inside
};

// What the raster was last drawn from, as its owner keeps it (rects and
// radii hold count entries; radii are zeros where none were given).
struct comp_split_mask_drawn
{
	bool exists; // the raster textures are there
	uint32_t width, height, kind, count;
	const kvb_rect *rects;
	const float *radii;
};

// The rectangles that are drawn (count limited to 128).
uint32_t
comp_split_mask_rect_count(uint32_t count);

// Whether a mask is asked for at all: a kind, rectangles and a size.
bool
comp_split_mask_wanted(uint32_t kind, const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height);

// True when the raster drawn from drawn can be used again for these inputs:
// same size, kind and count (limited to 128) and the same rectangles; for
// the feathered kind also the same radii (missing radii count as zeros: they
// draw filled rectangles, which a raster feathered before does not hold).
bool
comp_split_mask_same(const struct comp_split_mask_drawn *drawn,
                     uint32_t kind,
                     const kvb_rect *rects,
                     const float *radii,
                     uint32_t count,
                     uint32_t width,
                     uint32_t height);

// Copies the first n inputs into the owner's arrays (zeros for missing radii).
void
comp_split_mask_remember(kvb_rect *out_rects, float *out_radii, const kvb_rect *rects, const float *radii, uint32_t n);

// One clear of the raster: rect (clipped to the raster, never empty) to value.
typedef void (*comp_split_mask_fill_fn)(void *ctx, const kvb_rect *rect, float value);

// The clears that draw the mask, in order: the whole raster (1 for the
// punch-out kind, else 0), then per rectangle 0 (punch-out), 1 (rectangles)
// or the feathered steps.
void
comp_split_mask_fills(uint32_t kind,
                      const kvb_rect *rects,
                      const float *radii,
                      uint32_t count,
                      uint32_t width,
                      uint32_t height,
                      comp_split_mask_fill_fn fill,
                      void *ctx);

/*
 * Zone masks.
 */

// The zone support a DP's answer gives: 1 supported, 2 not.
uint8_t
comp_split_zone_support(bool answered, uint32_t supported);

enum comp_split_zone_source
{
	COMP_SPLIT_ZONE_FROM_NONE = 0,
	COMP_SPLIT_ZONE_FROM_MASK_PLANE, // the authored mask as bridged in this slot
	COMP_SPLIT_ZONE_FROM_RASTER,     // the rectangles' raster
};

// The zone mask's source: the slot's mask plane with an authored mask (plane
// flag bit 2 required), else the raster when it holds rectangles (kind 2).
enum comp_split_zone_source
comp_split_zone_source_pick(bool authored_mask, uint32_t slot_plane_flags, bool has_raster, uint32_t raster_kind);

/*
 * HUD image.
 */

enum comp_split_hud_action
{
	COMP_SPLIT_HUD_INVALID = 0, // no pixels or no size: hud_valid = 0
	COMP_SPLIT_HUD_NEW,         // a new texture of the size, with the pixels
	COMP_SPLIT_HUD_UPLOAD,      // the same texture receives the pixels
	COMP_SPLIT_HUD_KEEP,        // the same texture as it is
};

enum comp_split_hud_action
comp_split_hud_decide(bool has_pixels,
                      uint32_t width,
                      uint32_t height,
                      bool has_texture,
                      uint32_t texture_width,
                      uint32_t texture_height,
                      bool upload);

#ifdef __cplusplus
}
#endif

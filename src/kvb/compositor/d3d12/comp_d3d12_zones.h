// Display zones of the D3D12 native compositor: the masks the application
// authors, the masks the compositor derives from rectangles (implicit
// Local-2D holes, the binary wish mask, the feathered composite mask), the
// publication to the display processor and the rear-budget hooks. Private to
// the compositor's own files; every function here runs under the
// compositor mutex.
#pragma once

#include "comp_native_logic.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

#ifndef __cplusplus
#error "C++ only"
#endif

struct ID3D12Resource;
struct ID3D12GraphicsCommandList;
struct ID3D12DescriptorHeap;
struct comp_d3d12_compositor;
struct comp_d3d12_zone_mask;

// What a derived mask was last built from.
enum d3d12_mask_content
{
	D3D12_MASK_CONTENT_NONE = 0,
	D3D12_MASK_CONTENT_IMPLICIT, // Local-2D holes in an all-3D mask
	D3D12_MASK_CONTENT_WISH,     // zone rectangles, binary
	D3D12_MASK_CONTENT_FEATHER,  // zone rectangles with their feather ramps
};

// An R8 mask the compositor derives: the render target the rectangles are
// cleared into (rests in RENDER_TARGET), its RTV heap, and the copy the
// display processor and the composite read (rests in
// PIXEL_SHADER_RESOURCE).
struct d3d12_derived_mask
{
	ID3D12Resource *texture;
	ID3D12DescriptorHeap *rtv_heap;
	ID3D12Resource *copy;
	uint32_t width;
	uint32_t height;
	enum d3d12_mask_content content;
	struct comp_native_mask_key key;
};

enum d3d12_zone_caps_state
{
	D3D12_ZONE_CAPS_UNKNOWN = 0,
	D3D12_ZONE_CAPS_SUPPORTED,
	D3D12_ZONE_CAPS_UNSUPPORTED,
};

struct d3d12_zone_state
{
	// Authored masks: the last submitted one and this frame's wish.
	struct comp_d3d12_zone_mask *explicit_mask;
	struct comp_d3d12_zone_mask *frame_wish;

	// What a frame with zone-3D layers publishes: the frame wish's copy or
	// the automatic wish mask, its size, and the authored mask behind it.
	ID3D12Resource *current;
	uint32_t current_width;
	uint32_t current_height;
	struct comp_d3d12_zone_mask *current_mask;
	kvb_rect zone_rects[COMP_NATIVE_MAX_MASK_RECTS];
	uint32_t zone_count;
	uint64_t zone_sequence;
	uint64_t next_identity;

	// The implicit mask and the automatic wish mask share one storage.
	struct d3d12_derived_mask implicit;
	struct d3d12_derived_mask feather;
	// Under the own split, the same masks made on the scanout device for the
	// processor and the composite there (the wish or implicit mask, the
	// feather mask), and the automatic wish mask of the frame woven there.
	struct d3d12_derived_mask scanout;
	struct d3d12_derived_mask scanout_feather;
	ID3D12Resource *scanout_current;

	enum d3d12_zone_caps_state caps_state;
	kvb_dp_zone_caps caps;
	bool published;

	// The frame being committed.
	bool has_zone_3d;
	bool has_local_2d;
	// Zone-3D layers met a processor without local zones, and the whole panel
	// was put in 3D; cleared by the first frame without zone-3D layers.
	bool zones_forced_3d;
};

// A 4-byte render target the Local-2D steps draw into and sample (rests in
// PIXEL_SHADER_RESOURCE), or the woven copy (no render-target flag).
struct d3d12_scratch
{
	ID3D12Resource *texture;
	ID3D12DescriptorHeap *rtv_heap;
	uint32_t width;
	uint32_t height;
	uint32_t format;
	uint64_t allocations;
};

// Which mask the Local-2D composite uses, and how.
enum d3d12_mask_source
{
	D3D12_MASK_SOURCE_NONE = 0,
	D3D12_MASK_SOURCE_ZONE,     // zone-3D layers: the wish or feather mask, mode 2
	D3D12_MASK_SOURCE_EXPLICIT, // the submitted explicit mask, mode 0
	D3D12_MASK_SOURCE_IMPLICIT, // Local-2D holes, mode 1
};

struct d3d12_local2d_state
{
	// Chosen before the weave, held for the draw after it and for repaints.
	ID3D12Resource *composite_mask;
	enum d3d12_mask_source source;
	uint32_t canvas_width;
	uint32_t canvas_height;

	struct d3d12_scratch local2d; // "HVN.local2d_scratch"
	struct d3d12_scratch backdrop; // "HVN.backdrop_scratch"
	struct d3d12_scratch woven;    // "local2d weave"
	uint64_t backdrop_key;
	uint32_t backdrop_width; // drawn size
	uint32_t backdrop_height;

	// Bail tags already logged by this compositor's process.
	uint32_t bail_logged;
};

/*
 *
 * Per frame and inside the compositor.
 *
 */

// The display processor's zone capabilities, asked once per compositor.
bool
d3d12_zone_dp_supported(struct comp_d3d12_compositor *c);

// Zone-3D layers on a processor that cannot show local zones (the reroute
// arm's, else ours): the whole panel is asked for 3D once, until a frame
// comes without zone-3D layers. Under the compositor lock.
void
d3d12_zones_force_3d_fallback(struct comp_d3d12_compositor *c, bool has_zone3d);

// Under the own split: the frame's authored zone mask (the state tracker's
// wish with zone-3D layers, else the submitted explicit mask) bound on the
// bridge's mask plane by its identity; a refusal retires the split (reason
// "authored_mask"). A frame without one clears the bound state. The app
// list is closed.
void
d3d12_split_bind_authored_mask(struct comp_d3d12_compositor *c, bool has_zone3d);

// Notes the frame's layer kinds; with zone-3D layers builds the automatic
// zone list and wish mask for a canvas of width x height and makes the
// frame wish (else the automatic mask) the current mask. The app list is
// closed on entry and on return.
void
d3d12_build_zone_wish_from_layers(struct comp_d3d12_compositor *c,
                                  bool has_zone_3d,
                                  bool has_local_2d,
                                  uint32_t width,
                                  uint32_t height);

// Hands the display processor the mask the frame asks for, or withdraws a
// published one.
void
d3d12_publish_zone_mask(struct comp_d3d12_compositor *c);

// The zone-3D rectangles, normalised by the client size, to the rear budget
// (only while it is armed).
void
d3d12_rear_budget_set_zones(struct comp_d3d12_compositor *c);

// After an application frame's weave: the rear budget's analysis step when
// it is due.
void
d3d12_rear_budget_tick(struct comp_d3d12_compositor *c);

// HVN_PHASE_DEBUG: where the window and its zones sit on the panel.
void
d3d12_phase_debug_dump(struct comp_d3d12_compositor *c, const char *site);

// The implicit mask of Local-2D rectangles (rebuilt only when its inputs
// change); its copy, or null when it cannot be made. The app list is closed
// on entry and on return.
ID3D12Resource *
d3d12_update_implicit_mask(
    struct comp_d3d12_compositor *c, const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height);

// The binary wish mask of zone rectangles, in the implicit mask's storage.
ID3D12Resource *
d3d12_update_zone_wish_mask(
    struct comp_d3d12_compositor *c, const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height);

// The feathered zone mask of the composite (what is published stays the
// binary wish mask).
ID3D12Resource *
d3d12_update_zone_feather_mask(struct comp_d3d12_compositor *c,
                               const kvb_rect *rects,
                               const float *feathers,
                               uint32_t count,
                               uint32_t width,
                               uint32_t height);

// Under the own split: a derived mask of the shared rules recorded on the
// scanout device's open list (rebuilt only when its content changes), in
// the scanout storage (feathered: the feather storage). Its copy, or null.
ID3D12Resource *
d3d12_scanout_derived_mask(struct comp_d3d12_compositor *c,
                           struct ID3D12GraphicsCommandList *out_list,
                           bool feathered,
                           enum d3d12_mask_content content,
                           const kvb_rect *rects,
                           const float *feathers,
                           uint32_t count,
                           uint32_t width,
                           uint32_t height);

// Under the own split, for a zone frame without the state tracker's wish:
// the automatic wish mask of the frame's zones made on the scanout device's
// open list, to be published to the processor there.
void
d3d12_scanout_zone_wish(struct comp_d3d12_compositor *c, struct ID3D12GraphicsCommandList *out_list);

// Releases every derived mask and forgets the authored ones (the
// application destroys those); at destroy and when the split retires.
void
d3d12_release_zone_resources(struct comp_d3d12_compositor *c);

/*
 *
 * Local-2D composite (comp_d3d12_local2d.cpp).
 *
 */

// The Local-2D composite. prepare (before the weave, app list closed on
// entry and on return): chooses and stores the composite mask and draws the
// Local-2D layers over the projection into the Local-2D scratch. Otherwise
// (after the weave, app list open, the caller submits): composites the
// scratch over target through the stored mask (reuse) inside the canvas
// rectangle (null: the whole canvas). False after a once-per-process bail
// line when nothing was done.
bool
d3d12_composite_zone_mask(struct comp_d3d12_compositor *c,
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
                          bool repaint);

// The Local-2D layers before the first projection layer flattened into the
// backdrop scratch (app list closed on entry and on return); the scratch
// and its drawn size, or null when the frame has none.
ID3D12Resource *
d3d12_flatten_backdrop_2d(
    struct comp_d3d12_compositor *c, uint32_t width, uint32_t height, uint32_t *out_width, uint32_t *out_height);

// Union rectangle and content key of the Local-2D layers over (or under)
// the first projection layer.
void
d3d12_local2d_content_key(struct comp_d3d12_compositor *c,
                          int32_t first_projection,
                          bool over,
                          uint32_t canvas_width,
                          uint32_t canvas_height,
                          kvb_rect *out_union,
                          uint64_t *out_key);

// Releases the Local-2D scratches and forgets the composite mask.
void
d3d12_release_local2d_resources(struct comp_d3d12_compositor *c);

// The frame's authored zone mask: the state tracker's wish with zone-3D
// layers, else the submitted explicit mask; null without one or without its
// shader-readable copy.
struct comp_d3d12_zone_mask *
d3d12_frame_authored_mask(struct comp_d3d12_compositor *c, bool has_zone3d);

// An authored mask's identity and generation (0 for null).
void
d3d12_zone_mask_keys(const struct comp_d3d12_zone_mask *mask, uint64_t *out_identity, uint64_t *out_generation);

// The shader-readable copy of an authored mask and its size (null without).
ID3D12Resource *
d3d12_zone_mask_copy(const struct comp_d3d12_zone_mask *mask, uint32_t *out_width, uint32_t *out_height);

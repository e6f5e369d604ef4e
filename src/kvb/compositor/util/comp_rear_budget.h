// Rear depth budget controller of a native compositor: arms the budget when
// the application asked for it and its window is transparent, picks the part
// of a captured background preview behind the content (content mask, content
// bounds, 3D zones), analyses its edges, feeds the u_rear_budget state
// machine and publishes the budget for the application's view-location
// thread. Optional mask ratchet, traces and a PNG of the preview.
//
// Setters run on the application's thread, the tick on the weave or repaint
// thread, comp_rear_budget_get_budget on the view-location thread; the
// controller's mutex guards the inputs and the published output.
#pragma once

#include "kvb_compiler.h"
#include "os_threading.h"
#include "u_rear_budget.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define COMP_REAR_BUDGET_MAX_ZONES 128
#define COMP_REAR_BUDGET_MAX_MASK 512

// A rectangle in normalised window coordinates.
struct comp_rear_budget_rectf
{
	float x0, y0, x1, y1;
};

// A pixel box of the preview; x1 and y1 are exclusive.
struct comp_rear_budget_rect
{
	uint32_t x0, y0, x1, y1;
};

// Where the measured region came from.
enum comp_rear_budget_source
{
	COMP_REAR_BUDGET_SOURCE_PREVIEW = 0,
	COMP_REAR_BUDGET_SOURCE_MASK = 1,
	COMP_REAR_BUDGET_SOURCE_MASK_RATCHET = 2,
	COMP_REAR_BUDGET_SOURCE_BOUNDS = 3,
	COMP_REAR_BUDGET_SOURCE_BOUNDS_IN_ZONES = 4,
	COMP_REAR_BUDGET_SOURCE_ZONES = 5,
	COMP_REAR_BUDGET_SOURCE_ZONES_BOUNDS_OUTSIDE = 6,
	COMP_REAR_BUDGET_SOURCE_COUNT = 7,
};

const char *
comp_rear_budget_source_name(uint32_t source);

// The preview flag that marks it unusable.
#define COMP_REAR_BUDGET_PREVIEW_UNUSABLE 0x1u

// A captured background preview: 8-bit BGRA rows, and the canvas rectangle
// (normalised window coordinates) it shows; an empty canvas means the unit
// square.
struct comp_rear_budget_preview
{
	const uint8_t *bgra;
	uint32_t width;
	uint32_t height;
	uint32_t row_pitch;
	uint32_t flags;
	uint32_t generation;
	struct comp_rear_budget_rectf canvas;
};

// A set of preview pixels (one byte each, non-zero = inside) with its box,
// pixel count and centroid.
struct comp_rear_budget_region
{
	uint8_t *pixels;
	uint32_t width;
	uint32_t height;
	uint32_t count;
	struct comp_rear_budget_rect box;
	float cx, cy;
};

void
comp_rear_budget_region_free(struct comp_rear_budget_region *region);


/*
 *
 * The pure steps, exposed for their tests.
 *
 */

// Edge test over the region roi of a BGRA preview; with a mask (width x
// height bytes, may be null) only pairs of horizontally adjacent pixels that
// are both inside count. False when no analysis results: the region is less
// than 2 pixels wide or outside the preview, no pair was measured, or a mask
// left fewer than 64 pairs.
bool
comp_rear_budget_analyse(const uint8_t *bgra,
                         uint32_t width,
                         uint32_t height,
                         uint32_t row_pitch,
                         const struct comp_rear_budget_rect *roi,
                         const uint8_t *mask,
                         struct u_rear_budget_analysis *out);

struct comp_rear_budget_roi_input
{
	uint32_t width;
	uint32_t height;
	struct comp_rear_budget_rectf canvas;
	bool have_bounds;
	struct comp_rear_budget_rectf bounds;
	const struct comp_rear_budget_rectf *zones;
	uint32_t zone_count;
};

// The region from content bounds and zones (no mask): returns the source
// kind. *out_bounds_outside is set when bounds and zones were given and no
// zone intersects the bounds.
uint32_t
comp_rear_budget_derive_roi(const struct comp_rear_budget_roi_input *in,
                            struct comp_rear_budget_rect *out,
                            bool *out_bounds_outside);

enum comp_rear_budget_mask_result
{
	COMP_REAR_BUDGET_MASK_USABLE = 0,
	//! Nothing of the mask lies inside the zones (or the preview).
	COMP_REAR_BUDGET_MASK_OUTSIDE_ZONES = 1,
	//! Some pixels remain, but too few to measure through.
	COMP_REAR_BUDGET_MASK_TOO_SMALL = 2,
};

struct comp_rear_budget_mask_input
{
	uint32_t width;
	uint32_t height;
	struct comp_rear_budget_rectf canvas;
	const uint8_t *mask;
	uint32_t mask_width;
	uint32_t mask_height;
	//! Dilation margin in normalised window units.
	float margin;
	const struct comp_rear_budget_rectf *zones;
	uint32_t zone_count;
};

// Rasterises the content mask onto the preview grid, clips it to the zones,
// dilates it and clips again; out (freed by the caller) holds the result.
uint32_t
comp_rear_budget_build_mask(const struct comp_rear_budget_mask_input *in,
                            struct comp_rear_budget_region *out,
                            uint32_t *out_radius);


/*
 *
 * The controller.
 *
 */

struct comp_rear_budget
{
	uint8_t requested;
	uint8_t transparent;
	uint8_t armed;
	uint8_t initialised;
	uint8_t trace;
	uint8_t dump;
	uint8_t dump_read;

	struct u_rear_budget machine;

	struct u_rear_budget_analysis analysis;
	uint8_t analysed;
	uint8_t usable;
	struct u_rear_budget_analysis ratchet_analysis;

	struct comp_rear_budget_rect roi;
	uint32_t source;
	uint8_t source_seen;

	// Inputs, under the mutex.
	struct comp_rear_budget_rectf bounds;
	uint64_t bounds_ns;
	uint8_t have_bounds;
	uint8_t *mask;
	uint32_t mask_width;
	uint32_t mask_height;
	float mask_margin;
	uint8_t mask_valid;
	uint32_t mask_generation;
	uint64_t mask_ns;
	struct comp_rear_budget_rectf zones[COMP_REAR_BUDGET_MAX_ZONES];
	uint32_t zone_count;
	uint32_t zone_generation;
	uint64_t zones_ns;
	uint8_t drop_ratchet;

	// Mask region, cached.
	struct comp_rear_budget_region mask_region;
	uint8_t mask_region_valid;
	uint32_t mask_region_result;
	uint32_t mask_builds;
	uint32_t dilate_radius;
	uint32_t cache_mask_generation;
	uint32_t cache_zone_generation;
	uint32_t cache_zone_count;
	uint32_t cache_width;
	uint32_t cache_height;
	struct comp_rear_budget_rectf cache_canvas;

	// Ratchet.
	struct comp_rear_budget_region ratchet;
	uint8_t ratchet_held;
	uint32_t ratchet_zone_count;
	struct comp_rear_budget_rectf ratchet_canvas;
	float remembered_cx, remembered_cy;
	uint8_t remembered_valid;
	uint32_t measured_count;
	uint8_t widened;
	//! Zones the last region was built with (the setters' list may move on).
	uint32_t region_zone_count;

	// Last preview, for the dump.
	uint8_t *preview_copy;
	uint32_t copy_width;
	uint32_t copy_height;

	// Log bookkeeping.
	uint64_t last_due_ns;
	uint64_t last_trace_ns;
	uint64_t last_mask_trace_ns;
	uint64_t last_mask_gen_trace_ns;
	uint64_t last_source_line_ns;
	uint8_t source_logged[COMP_REAR_BUDGET_SOURCE_COUNT];
	uint8_t outside_logged;
	uint8_t mask_outside_logged;
	uint8_t reason_logged[3];
	uint32_t analysed_generation;
	struct comp_rear_budget_rect analysed_roi;
	uint32_t analysed_builds;
	uint64_t last_new_ns;
	uint8_t frozen_logged;
	uint64_t last_dump_ns;
	uint8_t dump_none_logged;

	struct os_mutex mutex;
	struct u_rear_budget_output published;
	uint8_t published_valid;
};

// Zeroes the controller, reads HVN_REAR_BUDGET_TRACE, creates the mutex,
// loads the tuning and starts the state machine at now. A failed mutex
// leaves it uninitialised (the policy stays off).
void
comp_rear_budget_init(struct comp_rear_budget *rb, const char *label, uint64_t now_ns);

// As comp_rear_budget_init with the tuning given (tests).
void
comp_rear_budget_init_with(struct comp_rear_budget *rb,
                           const char *label,
                           const struct u_rear_budget_tuning *tuning,
                           uint64_t now_ns);

void
comp_rear_budget_fini(struct comp_rear_budget *rb);

void
comp_rear_budget_set_requested(struct comp_rear_budget *rb, bool requested);

// Armed = initialised, requested and transparent; logs changes.
void
comp_rear_budget_arm(struct comp_rear_budget *rb, bool transparent);

bool
comp_rear_budget_is_armed(struct comp_rear_budget *rb);

void
comp_rear_budget_set_content_bounds(struct comp_rear_budget *rb, float x0, float y0, float x1, float y1, uint64_t now_ns);

void
comp_rear_budget_set_content_mask(struct comp_rear_budget *rb,
                                  const uint8_t *bytes,
                                  uint32_t width,
                                  uint32_t height,
                                  uint32_t row_step,
                                  float margin,
                                  uint64_t now_ns);

void
comp_rear_budget_set_zones(struct comp_rear_budget *rb,
                           const struct comp_rear_budget_rectf *rects,
                           uint32_t count,
                           uint64_t now_ns);

// True at most once per 66 ms, and only when armed.
bool
comp_rear_budget_due(struct comp_rear_budget *rb, uint64_t now_ns);

// One analysis step (only when armed). preview may be null.
void
comp_rear_budget_tick(struct comp_rear_budget *rb,
                      const struct comp_rear_budget_preview *preview,
                      bool new_capture,
                      bool transparent,
                      uint64_t now_ns);

// False when off; else the budget the application reads.
bool
comp_rear_budget_get_budget(struct comp_rear_budget *rb, struct u_rear_budget_output *out);

// Writes the last analysed preview, tinted, as PNG to path; false on failure.
bool
comp_rear_budget_write_png(struct comp_rear_budget *rb, const char *path);

// The PNG dump to "%LOCALAPPDATA%\Halvorn\rear_budget_preview.png" (else
// under TEMP), logged.
void
comp_rear_budget_dump_png(struct comp_rear_budget *rb);

KVB_EXTERN_C_END

// Rear depth budget controller: region of interest, content mask, ratchet,
// edge analysis, publication, traces and the preview PNG.
#include "comp_rear_budget.h"

#include "u_debug.h"
#include "u_log_limited.h"

#include <stb_image_write.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

// Nanosecond units for the timing checks below.
#define MS_NS 1000000ull
#define S_NS 1000000000ull
// Bounds, zones and masks stamped more than this long before a capture are treated as absent by
// build_region.
#define RECENT_NS S_NS

// Indexed by the source value that derive_roi and build_region store, so the entries follow the
// order of the COMP_REAR_BUDGET_SOURCE_* constants.
static const char *const source_names[COMP_REAR_BUDGET_SOURCE_COUNT] = {
    "the whole preview",
    "the content mask",
    "the content mask widened by the ratchet",
    "the content bounds",
    "the content bounds inside the 3D zones",
    "the 3D zones",
    "the 3D zones (content bounds outside them)",
};

const char *
comp_rear_budget_source_name(uint32_t source)
{
	// Any value at or past the count gives "?" instead of reading past the table.
	return source < COMP_REAR_BUDGET_SOURCE_COUNT ? source_names[source] : "?";
}

void
comp_rear_budget_region_free(struct comp_rear_budget_region *region)
{
	// After freeing, the struct is zeroed, which leaves pixels null and count 0. A second call, or
	// a rebuild into the same region, then starts from an empty region.
	free(region->pixels);
	memset(region, 0, sizeof(*region));
}


/*
 *
 * Geometry.
 *
 */

static bool
rectf_valid(const struct comp_rear_budget_rectf *r)
{
	// NaN and infinite edges fail isfinite, and a zero or negative width or height fails the
	// ordering checks. Only rectangles with a positive, finite area pass.
	return isfinite(r->x0) && isfinite(r->y0) && isfinite(r->x1) && isfinite(r->y1) && r->x1 > r->x0 &&
	       r->y1 > r->y0;
}

static struct comp_rear_budget_rectf
canvas_or_unit(struct comp_rear_budget_rectf c)
{
	// An unusable canvas falls back to the unit square, so normalised coordinates then map onto
	// the whole preview.
	if (!rectf_valid(&c)) {
		struct comp_rear_budget_rectf unit = {0.0f, 0.0f, 1.0f, 1.0f};
		return unit;
	}
	return c;
}

// Lower edges floor, upper edges ceil; within 1e-4 of an integer counts as it.
static double
snap_floor(double v)
{
	// Rounding noise does not add a pixel: 2.99995 floors to 3 rather than 2, and 3.00005 ceils to
	// 3 rather than 4.
	double r = nearbyint(v);
	return fabs(v - r) < 1e-4 ? r : floor(v);
}

static double
snap_ceil(double v)
{
	double r = nearbyint(v);
	return fabs(v - r) < 1e-4 ? r : ceil(v);
}

static uint32_t
clamp_px(double v, uint32_t limit)
{
	// Negative values and NaN both fail v > 0 and clamp to 0; values at or past the limit become
	// the limit.
	if (!(v > 0.0)) {
		return 0;
	}
	return v >= (double)limit ? limit : (uint32_t)v;
}

// A normalised rectangle as a pixel box grown by margin pixels, clamped to
// the preview; may come out empty.
static struct comp_rear_budget_rect
to_pixels(const struct comp_rear_budget_rectf *r,
          const struct comp_rear_budget_rectf *canvas,
          uint32_t w,
          uint32_t h,
          double margin)
{
	// Pixels per normalised unit across the canvas. A 200-pixel preview over a canvas 0.5 wide
	// gives 400, so an edge at 0.6 on a canvas starting at 0.5 lands on pixel 40.
	double sx = (double)w / ((double)canvas->x1 - canvas->x0);
	double sy = (double)h / ((double)canvas->y1 - canvas->y0);
	// The margin pulls the lower edges down and pushes the upper edges up before clamping, so
	// growth near the preview border is simply cut off.
	struct comp_rear_budget_rect out = {
	    clamp_px(snap_floor(((double)r->x0 - canvas->x0) * sx) - margin, w),
	    clamp_px(snap_floor(((double)r->y0 - canvas->y0) * sy) - margin, h),
	    clamp_px(snap_ceil(((double)r->x1 - canvas->x0) * sx) + margin, w),
	    clamp_px(snap_ceil(((double)r->y1 - canvas->y0) * sy) + margin, h),
	};
	return out;
}

static bool
rect_empty(const struct comp_rear_budget_rect *r)
{
	return r->x1 <= r->x0 || r->y1 <= r->y0;
}

static struct comp_rear_budget_rect
rect_intersect(struct comp_rear_budget_rect a, struct comp_rear_budget_rect b)
{
	struct comp_rear_budget_rect r = {
	    a.x0 > b.x0 ? a.x0 : b.x0,
	    a.y0 > b.y0 ? a.y0 : b.y0,
	    a.x1 < b.x1 ? a.x1 : b.x1,
	    a.y1 < b.y1 ? a.y1 : b.y1,
	};
	// Disjoint boxes collapse to zero width or height at the larger corner, so rect_empty reports
	// them as empty.
	if (r.x1 < r.x0) {
		r.x1 = r.x0;
	}
	if (r.y1 < r.y0) {
		r.y1 = r.y0;
	}
	return r;
}

static struct comp_rear_budget_rect
rect_union(struct comp_rear_budget_rect a, struct comp_rear_budget_rect b)
{
	// An empty operand is ignored; otherwise its zero corner would stretch the union out to the
	// origin.
	if (rect_empty(&a)) {
		return b;
	}
	if (rect_empty(&b)) {
		return a;
	}
	struct comp_rear_budget_rect r = {
	    a.x0 < b.x0 ? a.x0 : b.x0,
	    a.y0 < b.y0 ? a.y0 : b.y0,
	    a.x1 > b.x1 ? a.x1 : b.x1,
	    a.y1 > b.y1 ? a.y1 : b.y1,
	};
	return r;
}

static bool
rect_equal(const struct comp_rear_budget_rect *a, const struct comp_rear_budget_rect *b)
{
	return a->x0 == b->x0 && a->y0 == b->y0 && a->x1 == b->x1 && a->y1 == b->y1;
}

static bool
rectf_equal(const struct comp_rear_budget_rectf *a, const struct comp_rear_budget_rectf *b)
{
	return a->x0 == b->x0 && a->y0 == b->y0 && a->x1 == b->x1 && a->y1 == b->y1;
}

static struct comp_rear_budget_rectf
rectf_union(struct comp_rear_budget_rectf a, struct comp_rear_budget_rectf b)
{
	// No emptiness check here. The callers pass zones that passed rectf_valid, or intersections
	// that rectf_intersect accepted.
	struct comp_rear_budget_rectf r = {fminf(a.x0, b.x0), fminf(a.y0, b.y0), fmaxf(a.x1, b.x1), fmaxf(a.y1, b.y1)};
	return r;
}

static bool
rectf_intersect(struct comp_rear_budget_rectf a, struct comp_rear_budget_rectf b, struct comp_rear_budget_rectf *out)
{
	struct comp_rear_budget_rectf r = {fmaxf(a.x0, b.x0), fmaxf(a.y0, b.y0), fminf(a.x1, b.x1), fminf(a.y1, b.y1)};
	// Rectangles that only touch or do not overlap return false and leave *out unwritten, which is
	// why callers track whether any part was found.
	if (!(r.x1 > r.x0 && r.y1 > r.y0)) {
		return false;
	}
	*out = r;
	return true;
}


/*
 *
 * Edge analysis.
 *
 */

static double
luma(const uint8_t *bgra)
{
	// BT.601 luma weights applied to bytes in B, G, R order, scaled to 0..1.
	return (0.299 * bgra[2] + 0.587 * bgra[1] + 0.114 * bgra[0]) / 255.0;
}

bool
comp_rear_budget_analyse(const uint8_t *bgra,
                         uint32_t width,
                         uint32_t height,
                         uint32_t row_pitch,
                         const struct comp_rear_budget_rect *roi,
                         const uint8_t *mask,
                         struct u_rear_budget_analysis *out)
{
	// The ROI needs at least two columns, because the analysis compares horizontal neighbours.
	// Each row must also hold 4 bytes per pixel.
	if (bgra == NULL || roi == NULL || out == NULL || roi->x1 > width || roi->y1 > height ||
	    roi->x1 < roi->x0 + 2 || roi->y1 <= roi->y0 || row_pitch < 4 * width) {
		return false;
	}
	uint32_t *col_pairs = calloc(width, sizeof(uint32_t));
	uint32_t *col_edges = calloc(width, sizeof(uint32_t));
	if (col_pairs == NULL || col_edges == NULL) {
		free(col_pairs);
		free(col_edges);
		return false;
	}
	uint64_t pairs = 0;
	uint64_t edges = 0;
	for (uint32_t y = roi->y0; y < roi->y1; y++) {
		const uint8_t *row = bgra + (size_t)y * row_pitch;
		for (uint32_t x = roi->x0; x + 1 < roi->x1; x++) {
			// A pair counts only when both pixels lie inside the mask. The mask is indexed at
			// plain width per row, with no row pitch.
			if (mask != NULL && (mask[(size_t)y * width + x] == 0 || mask[(size_t)y * width + x + 1] == 0)) {
				continue;
			}
			pairs++;
			col_pairs[x]++;
			// A pair is an edge when the luma difference exceeds 0.06, about 15 of 255 grey
			// levels.
			if (fabs(luma(row + 4 * x) - luma(row + 4 * (x + 1))) > 0.06) {
				edges++;
				col_edges[x]++;
			}
		}
	}
	// With a mask, fewer than 64 measured pairs is too little to judge. On failure, *out is left
	// as it was, so the previous analysis survives.
	bool ok = pairs > 0 && !(mask != NULL && pairs < 64);
	if (ok) {
		double column = 0.0;
		for (uint32_t x = roi->x0; x + 1 < roi->x1; x++) {
			// Under a mask, a column needs at least 4 pairs. Otherwise a column holding a single
			// edge pair would report a fraction of 1 and dominate the maximum.
			uint32_t min_pairs = mask != NULL ? 4 : 1;
			if (col_pairs[x] >= min_pairs) {
				double f = (double)col_edges[x] / col_pairs[x];
				column = f > column ? f : column;
			}
		}
		double edge = (double)edges / (double)pairs;
		// Each measure reaches 1 at its threshold: an edge fraction of 0.003 or a column fraction
		// of 0.2. For example, edge 0.0015 gives 0.5 and column 0.3 gives 1.5, so the cue is 1.5
		// clamped to 1.
		double cue = fmax(edge / 0.003, column / 0.2);
		cue = cue < 0.0 ? 0.0 : (cue > 1.0 ? 1.0 : cue);
		out->edge_fraction = (float)edge;
		out->column_fraction = (float)column;
		out->cue = (float)cue;
		// Calm exactly when both measures are below their thresholds, which is the same as the
		// unclamped cue being below 1.
		out->calm = edge < 0.003 && column < 0.2;
	}
	free(col_pairs);
	free(col_edges);
	return ok;
}


/*
 *
 * Region of interest.
 *
 */

uint32_t
comp_rear_budget_derive_roi(const struct comp_rear_budget_roi_input *in,
                            struct comp_rear_budget_rect *out,
                            bool *out_bounds_outside)
{
	uint32_t w = in->width;
	uint32_t h = in->height;
	// Every early return below leaves the whole preview in *out.
	struct comp_rear_budget_rect whole = {0, 0, w, h};
	*out = whole;
	if (out_bounds_outside != NULL) {
		*out_bounds_outside = false;
	}
	struct comp_rear_budget_rectf canvas = canvas_or_unit(in->canvas);
	uint32_t zone_count = in->zones != NULL ? in->zone_count : 0;
	// With neither recent bounds nor zones, there is nothing to narrow to, so the whole preview is
	// measured.
	if (!in->have_bounds && zone_count == 0) {
		return COMP_REAR_BUDGET_SOURCE_PREVIEW;
	}

	struct comp_rear_budget_rectf zone_union = {0};
	for (uint32_t i = 0; i < zone_count; i++) {
		// Zone union: the first zone seeds it and each later zone widens it.
		zone_union = i == 0 ? in->zones[0] : rectf_union(zone_union, in->zones[i]);
	}

	uint32_t source;
	struct comp_rear_budget_rectf region;
	// With both inputs, the region is the union of the bounds' overlaps with each zone. When no
	// zone overlaps the bounds, the whole zone union is measured and the caller is told the bounds
	// lay outside.
	if (in->have_bounds && zone_count > 0) {
		bool any = false;
		for (uint32_t i = 0; i < zone_count; i++) {
			struct comp_rear_budget_rectf part;
			if (rectf_intersect(in->bounds, in->zones[i], &part)) {
				region = any ? rectf_union(region, part) : part;
				any = true;
			}
		}
		if (any) {
			source = COMP_REAR_BUDGET_SOURCE_BOUNDS_IN_ZONES;
		} else {
			region = zone_union;
			source = COMP_REAR_BUDGET_SOURCE_ZONES_BOUNDS_OUTSIDE;
			if (out_bounds_outside != NULL) {
				*out_bounds_outside = true;
			}
		}
	} else if (in->have_bounds) {
		region = in->bounds;
		source = COMP_REAR_BUDGET_SOURCE_BOUNDS;
	} else {
		region = zone_union;
		source = COMP_REAR_BUDGET_SOURCE_ZONES;
	}

	// The margin is at least 8 pixels or 4% of the width, whichever is larger; a 400-pixel preview
	// gets 16.
	double margin = fmax(8.0, 0.04 * w);
	struct comp_rear_budget_rect px = to_pixels(&region, &canvas, w, h, margin);
	struct comp_rear_budget_rect zone_px = {0};
	if (zone_count > 0) {
		zone_px = to_pixels(&zone_union, &canvas, w, h, 0.0);
		// Intersecting with the unmargined zone box keeps the margin from growing the region past
		// the 3D zones.
		px = rect_intersect(px, zone_px);
	}
	// A region narrower than the two columns the analysis needs falls back to the zone box. If
	// that is also too small, it falls back to the whole preview.
	if (px.x1 < px.x0 + 2 || px.y1 <= px.y0) {
		if (zone_count > 0 && zone_px.x1 >= zone_px.x0 + 2 && zone_px.y1 > zone_px.y0) {
			*out = zone_px;
			// Zone-box fallback is reported as ZONES, except that it keeps the bounds-outside
			// source so that case stays distinguishable.
			return source == COMP_REAR_BUDGET_SOURCE_ZONES_BOUNDS_OUTSIDE ? source : COMP_REAR_BUDGET_SOURCE_ZONES;
		}
		return COMP_REAR_BUDGET_SOURCE_PREVIEW;
	}
	*out = px;
	return source;
}


/*
 *
 * Content mask.
 *
 */

static void
region_finish(struct comp_rear_budget_region *r)
{
	uint32_t count = 0;
	double sx = 0.0;
	double sy = 0.0;
	// The box starts inverted, so the first set pixel defines it.
	struct comp_rear_budget_rect box = {r->width, r->height, 0, 0};
	for (uint32_t y = 0; y < r->height; y++) {
		for (uint32_t x = 0; x < r->width; x++) {
			if (r->pixels[(size_t)y * r->width + x] == 0) {
				continue;
			}
			count++;
			sx += x;
			sy += y;
			box.x0 = x < box.x0 ? x : box.x0;
			box.y0 = y < box.y0 ? y : box.y0;
			box.x1 = x + 1 > box.x1 ? x + 1 : box.x1;
			box.y1 = y + 1 > box.y1 ? y + 1 : box.y1;
		}
	}
	r->count = count;
	// An empty region gets a zero box and centroid instead of the inverted start box.
	if (count == 0) {
		struct comp_rear_budget_rect none = {0};
		r->box = none;
		r->cx = r->cy = 0.0f;
		return;
	}
	r->box = box;
	r->cx = (float)(sx / count);
	r->cy = (float)(sy / count);
}

static void
clip_to_zones(uint8_t *px, const uint8_t *zones, size_t n)
{
	if (zones == NULL) {
		return;
	}
	for (size_t i = 0; i < n; i++) {
		// A pixel stays set only where both maps are set. A null zone map means no zones were
		// given and nothing is clipped.
		px[i] = px[i] && zones[i] ? 1 : 0;
	}
}

// Sets a pixel when any pixel within r along rows, then along columns, is set.
static void
dilate(uint8_t *px, uint32_t w, uint32_t h, uint32_t r, uint8_t *tmp)
{
	if (r == 0) {
		return;
	}
	for (uint32_t y = 0; y < h; y++) {
		const uint8_t *row = px + (size_t)y * w;
		uint8_t *dst = tmp + (size_t)y * w;
		// Distance to the nearest set pixel on the left and right.
		int64_t last = -((int64_t)r + 1) - 1;
		// The running "last set pixel" starts more than r before the row, so no pixel is set
		// before the first hit.
		for (uint32_t x = 0; x < w; x++) {
			if (row[x]) {
				last = x;
			}
			// The forward pass sets pixels up to r to the right of a set pixel, and the backward
			// pass adds those up to r to the left. The column passes then repeat this from tmp
			// back into px, so each set pixel grows into a (2r+1)-square.
			dst[x] = (int64_t)x - last <= (int64_t)r ? 1 : 0;
		}
		last = (int64_t)w + r + 1;
		for (uint32_t x = w; x-- > 0;) {
			if (row[x]) {
				last = x;
			}
			if (last - (int64_t)x <= (int64_t)r) {
				dst[x] = 1;
			}
		}
	}
	for (uint32_t x = 0; x < w; x++) {
		int64_t last = -((int64_t)r + 1) - 1;
		for (uint32_t y = 0; y < h; y++) {
			if (tmp[(size_t)y * w + x]) {
				last = y;
			}
			px[(size_t)y * w + x] = (int64_t)y - last <= (int64_t)r ? 1 : 0;
		}
		last = (int64_t)h + r + 1;
		for (uint32_t y = h; y-- > 0;) {
			if (tmp[(size_t)y * w + x]) {
				last = y;
			}
			if (last - (int64_t)y <= (int64_t)r) {
				px[(size_t)y * w + x] = 1;
			}
		}
	}
}

uint32_t
comp_rear_budget_build_mask(const struct comp_rear_budget_mask_input *in,
                            struct comp_rear_budget_region *out,
                            uint32_t *out_radius)
{
	// The output is zeroed first, so every early return hands back an empty region with null
	// pixels.
	memset(out, 0, sizeof(*out));
	uint32_t w = in->width;
	uint32_t h = in->height;
	if (out_radius != NULL) {
		*out_radius = 0;
	}
	size_t n = (size_t)w * h;
	// An empty preview or a missing or empty mask is reported the same way as a mask that falls
	// wholly outside the zones.
	if (n == 0 || in->mask == NULL || in->mask_width == 0 || in->mask_height == 0) {
		return COMP_REAR_BUDGET_MASK_OUTSIDE_ZONES;
	}
	out->pixels = calloc(n, 1);
	uint8_t *zones = in->zone_count > 0 ? calloc(n, 1) : NULL;
	uint8_t *tmp = calloc(n, 1);
	out->width = w;
	out->height = h;
	// On allocation failure, everything allocated so far is freed and out is zeroed again.
	if (out->pixels == NULL || tmp == NULL || (in->zone_count > 0 && zones == NULL)) {
		free(zones);
		free(tmp);
		comp_rear_budget_region_free(out);
		return COMP_REAR_BUDGET_MASK_OUTSIDE_ZONES;
	}
	struct comp_rear_budget_rectf canvas = canvas_or_unit(in->canvas);

	// Rasterise.
	for (uint32_t j = 0; j < in->mask_height; j++) {
		for (uint32_t i = 0; i < in->mask_width; i++) {
			if (in->mask[(size_t)j * in->mask_width + i] == 0) {
				continue;
			}
			// Each nonzero mask cell is mapped as its normalised rectangle through the canvas. Its
			// edges floor and ceil to whole pixels, so neighbouring cells leave no gaps.
			struct comp_rear_budget_rectf cell = {
			    (float)i / in->mask_width, (float)j / in->mask_height,
			    (float)(i + 1) / in->mask_width, (float)(j + 1) / in->mask_height};
			struct comp_rear_budget_rect b = to_pixels(&cell, &canvas, w, h, 0.0);
			for (uint32_t y = b.y0; y < b.y1; y++) {
				memset(out->pixels + (size_t)y * w + b.x0, 1, b.x1 > b.x0 ? b.x1 - b.x0 : 0);
			}
		}
	}
	for (uint32_t z = 0; z < in->zone_count; z++) {
		struct comp_rear_budget_rect b = to_pixels(&in->zones[z], &canvas, w, h, 0.0);
		for (uint32_t y = b.y0; y < b.y1; y++) {
			// Zones are rasterised into their own 0/1 map, which serves both clips.
			memset(zones + (size_t)y * w + b.x0, 1, b.x1 > b.x0 ? b.x1 - b.x0 : 0);
		}
	}

	// Clip to the zones.
	clip_to_zones(out->pixels, zones, n);
	// Clipping before dilation means content lying wholly outside the zones is reported as
	// outside, rather than being grown into them by the radius.
	region_finish(out);
	if (out->count == 0) {
		free(zones);
		free(tmp);
		return COMP_REAR_BUDGET_MASK_OUTSIDE_ZONES;
	}

	// The centroid of the undilated mask.
	float cx = out->cx;
	// The centroid of the undilated silhouette is kept here and written back after the second
	// region_finish. The ratchet's drift test compares these centroids.
	float cy = out->cy;

	// Dilate.
	double r = fmax(8.0, 0.04 * w);
	double from_margin = (double)in->margin / ((double)canvas.x1 - canvas.x0) * w;
	r = fmax(r, from_margin);
	r = fmin(r, (double)(w + h));
	uint32_t radius = (uint32_t)lround(r);
	dilate(out->pixels, w, h, radius, tmp);
	if (out_radius != NULL) {
		*out_radius = radius;
	}

	// Clip again.
	clip_to_zones(out->pixels, zones, n);
	region_finish(out);
	out->cx = cx;
	out->cy = cy;
	free(zones);
	free(tmp);
	// Usable needs at least 64 pixels and a box at least two columns wide, matching the minimums
	// comp_rear_budget_analyse applies under a mask.
	if (out->count >= 64 && out->box.x1 >= out->box.x0 + 2) {
		return COMP_REAR_BUDGET_MASK_USABLE;
	}
	return out->count == 0 ? COMP_REAR_BUDGET_MASK_OUTSIDE_ZONES : COMP_REAR_BUDGET_MASK_TOO_SMALL;
}


/*
 *
 * Controller.
 *
 */

DEBUG_GET_ONCE_OPTION(rear_budget_roi, "HVN_REAR_BUDGET_ROI", NULL)
DEBUG_GET_ONCE_OPTION(rear_budget_mask, "HVN_REAR_BUDGET_MASK", NULL)
DEBUG_GET_ONCE_OPTION(rear_budget_ratchet, "HVN_REAR_BUDGET_MASK_RATCHET", NULL)

static bool
roi_enabled(void)
{
	const char *v = debug_get_option_rear_budget_roi();
	// Only the exact value "0" disables the ROI; unset or any other value leaves it on.
	if (v != NULL && strcmp(v, "0") == 0) {
		U_LOG_ONCE_W("REAR_BUDGET: HVN_REAR_BUDGET_ROI armed = 0 (content-bounds ROI off, analysing the whole preview)");
		return false;
	}
	return true;
}

static bool
mask_enabled(void)
{
	const char *v = debug_get_option_rear_budget_mask();
	if (v != NULL && strcmp(v, "0") == 0) {
		U_LOG_ONCE_W("REAR_BUDGET: HVN_REAR_BUDGET_MASK armed = 0 (content MASK off, falling back to the content bounds)");
		return false;
	}
	return true;
}

static bool
ratchet_enabled(void)
{
	const char *v = debug_get_option_rear_budget_ratchet();
	if (v != NULL && strcmp(v, "0") == 0) {
		U_LOG_ONCE_W("REAR_BUDGET: HVN_REAR_BUDGET_MASK_RATCHET armed = 0 (mask ratchet off — the measured region "
		             "follows the clip state again, #1470)");
		return false;
	}
	return true;
}

void
comp_rear_budget_init_with(struct comp_rear_budget *rb,
                           const char *label,
                           const struct u_rear_budget_tuning *tuning,
                           uint64_t now_ns)
{
	memset(rb, 0, sizeof(*rb));
	char buf[16];
	// The trace option is read once, at init, into rb->trace.
	const char *trace = u_debug_option_lookup("HVN_REAR_BUDGET_TRACE", buf, sizeof(buf), NULL);
	if (trace != NULL && strcmp(trace, "1") == 0) {
		rb->trace = 1;
		U_LOG_W("REAR_BUDGET: HVN_REAR_BUDGET_TRACE armed = 1 (trace lines once per second)");
	}
	// If the mutex cannot be made, initialised stays 0. Every setter then returns early, and arm
	// can never arm.
	if (os_mutex_init(&rb->mutex) != 0) {
		U_LOG_W("REAR_BUDGET: mutex init failed — the policy stays off for this session");
		return;
	}
	u_rear_budget_init(&rb->machine, tuning, label, now_ns);
	rb->initialised = 1;
}

void
comp_rear_budget_init(struct comp_rear_budget *rb, const char *label, uint64_t now_ns)
{
	struct u_rear_budget_tuning tuning;
	u_rear_budget_tuning_from_env(&tuning);
	comp_rear_budget_init_with(rb, label, &tuning, now_ns);
}

void
comp_rear_budget_fini(struct comp_rear_budget *rb)
{
	if (rb == NULL) {
		return;
	}
	free(rb->preview_copy);
	rb->preview_copy = NULL;
	free(rb->mask);
	rb->mask = NULL;
	comp_rear_budget_region_free(&rb->mask_region);
	comp_rear_budget_region_free(&rb->ratchet);
	if (rb->initialised) {
		os_mutex_destroy(&rb->mutex);
	}
	rb->initialised = 0;
	rb->armed = 0;
}

void
comp_rear_budget_set_requested(struct comp_rear_budget *rb, bool requested)
{
	rb->requested = requested ? 1 : 0;
}

void
comp_rear_budget_arm(struct comp_rear_budget *rb, bool transparent)
{
	rb->transparent = transparent ? 1 : 0;
	// Armed only when initialised, requested by the caller and the session is transparent.
	uint8_t armed = rb->initialised && rb->requested && rb->transparent;
	// Re-arming in the same state is a no-op, so the log line marks only real changes.
	if (armed == rb->armed) {
		return;
	}
	rb->armed = armed;
	U_LOG_W("REAR_BUDGET: policy %s (requested=%d transparent=%d open<=%.2f)", armed ? "ARMED" : "off",
	        rb->requested, rb->transparent, (double)rb->machine.tuning.open_cue_max);
	// On disarm, the ratchet is not freed here. A flag is set under the mutex, and build_region
	// drops the ratchet on its next run, since only the tick path touches the ratchet itself.
	if (!armed && rb->initialised) {
		os_mutex_lock(&rb->mutex);
		rb->drop_ratchet = 1;
		os_mutex_unlock(&rb->mutex);
	}
}

bool
comp_rear_budget_is_armed(struct comp_rear_budget *rb)
{
	return rb != NULL && rb->armed;
}

void
comp_rear_budget_set_content_bounds(struct comp_rear_budget *rb, float x0, float y0, float x1, float y1, uint64_t now_ns)
{
	struct comp_rear_budget_rectf r = {x0, y0, x1, y1};
	// Invalid bounds are ignored. The previous bounds stay and age out of use one second after
	// their stamp.
	if (!rb->initialised || !rectf_valid(&r)) {
		return;
	}
	os_mutex_lock(&rb->mutex);
	rb->bounds = r;
	rb->bounds_ns = now_ns;
	rb->have_bounds = 1;
	os_mutex_unlock(&rb->mutex);
}

void
comp_rear_budget_set_content_mask(struct comp_rear_budget *rb,
                                  const uint8_t *bytes,
                                  uint32_t width,
                                  uint32_t height,
                                  uint32_t row_step,
                                  float margin,
                                  uint64_t now_ns)
{
	if (!rb->initialised) {
		return;
	}
	// A rejected mask is null, 0 or larger than COMP_REAR_BUDGET_MAX_MASK in either dimension, or
	// has a row step below its width.
	bool accepted = bytes != NULL && width >= 1 && width <= COMP_REAR_BUDGET_MAX_MASK && height >= 1 &&
	                height <= COMP_REAR_BUDGET_MAX_MASK && row_step >= width;
	// A NaN, infinite or negative margin becomes 0, and anything above 0.5 is capped at 0.5.
	if (!(margin >= 0.0f) || !isfinite(margin)) {
		margin = 0.0f;
	}
	if (margin > 0.5f) {
		margin = 0.5f;
	}
	os_mutex_lock(&rb->mutex);
	if (!accepted) {
		// A rejected mask invalidates the stored one. The generation is bumped only if the stored
		// mask was valid, so repeated rejections do not look like new masks.
		if (rb->mask_valid) {
			rb->mask_valid = 0;
			rb->mask_generation++;
		}
		os_mutex_unlock(&rb->mutex);
		return;
	}
	uint32_t nonzero = 0;
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			nonzero += bytes[(size_t)y * row_step + x] != 0;
		}
	}
	// Same when the size, margin and emptiness match and every row compares equal. An unchanged
	// republish then only refreshes mask_ns and keeps the generation, so build_region's cached
	// region stays valid.
	bool same = rb->mask != NULL && rb->mask_valid == (nonzero > 0) && rb->mask_width == width &&
	            rb->mask_height == height && rb->mask_margin == margin;
	if (same) {
		for (uint32_t y = 0; y < height && same; y++) {
			same = memcmp(rb->mask + (size_t)y * width, bytes + (size_t)y * row_step, width) == 0;
		}
	}
	if (!same) {
		uint8_t *copy = realloc(rb->mask, (size_t)width * height);
		// If realloc fails, the old mask and its generation remain.
		if (copy == NULL) {
			os_mutex_unlock(&rb->mutex);
			return;
		}
		rb->mask = copy;
		for (uint32_t y = 0; y < height; y++) {
			memcpy(rb->mask + (size_t)y * width, bytes + (size_t)y * row_step, width);
		}
		rb->mask_width = width;
		rb->mask_height = height;
		rb->mask_margin = margin;
		// An all-zero mask is stored but marked invalid, so build_region does not use it.
		rb->mask_valid = nonzero > 0;
		rb->mask_generation++;
	}
	rb->mask_ns = now_ns;
	if (rb->trace && u_log_due(&rb->last_mask_gen_trace_ns, now_ns, S_NS)) {
		U_LOG_W("REAR_BUDGET trace: mask_gen -> %u nonzero=%u same=%d w=%u h=%u", rb->mask_generation, nonzero,
		        same ? 1 : 0, width, height);
	}
	os_mutex_unlock(&rb->mutex);
}

void
comp_rear_budget_set_zones(struct comp_rear_budget *rb,
                           const struct comp_rear_budget_rectf *rects,
                           uint32_t count,
                           uint64_t now_ns)
{
	if (!rb->initialised) {
		return;
	}
	struct comp_rear_budget_rectf kept[COMP_REAR_BUDGET_MAX_ZONES];
	uint32_t n = 0;
	// More than COMP_REAR_BUDGET_MAX_ZONES rectangles drops them all, leaving n = 0. Invalid
	// rectangles are skipped individually.
	if (rects != NULL && count <= COMP_REAR_BUDGET_MAX_ZONES) {
		for (uint32_t i = 0; i < count; i++) {
			if (rectf_valid(&rects[i])) {
				kept[n++] = rects[i];
			}
		}
	}
	os_mutex_lock(&rb->mutex);
	// The comparison is order-sensitive: the same rectangles in a new order bump the generation
	// and force a mask rebuild.
	bool changed = n != rb->zone_count;
	for (uint32_t i = 0; i < n && !changed; i++) {
		changed = !rectf_equal(&kept[i], &rb->zones[i]);
	}
	if (changed) {
		memcpy(rb->zones, kept, n * sizeof(kept[0]));
		rb->zone_count = n;
		rb->zone_generation++;
	}
	rb->zones_ns = now_ns;
	os_mutex_unlock(&rb->mutex);
}

bool
comp_rear_budget_due(struct comp_rear_budget *rb, uint64_t now_ns)
{
	if (rb == NULL || !rb->armed) {
		return false;
	}
	// At most one "due" every 66 ms, about 15 per second. A clock that reads earlier than the last
	// call does not block the next one.
	if (rb->last_due_ns != 0 && now_ns >= rb->last_due_ns && now_ns - rb->last_due_ns < 66 * MS_NS) {
		return false;
	}
	rb->last_due_ns = now_ns;
	return true;
}

static bool
recent(uint64_t stamp, uint64_t now_ns)
{
	// Stamp 0 means the input was never set; a stamp in the future is not counted as recent.
	return stamp != 0 && stamp <= now_ns && now_ns - stamp <= RECENT_NS;
}

static void
drop_ratchet(struct comp_rear_budget *rb)
{
	comp_rear_budget_region_free(&rb->ratchet);
	rb->ratchet_held = 0;
}

// Indexed by the result of comp_rear_budget_build_mask. Entry 0 is null, so that result is never
// logged as a reason.
static const char *const mask_reasons[3] = {
    NULL,
    "the chained silhouette survives the 3D-zone clamp as nothing",
    "the chained silhouette is too small to measure through",
};

// The measured region for this preview: steps of the mask, then of the
// bounds and zones. Fills rb->roi, rb->source and the mask region.
static void
build_region(struct comp_rear_budget *rb, const struct comp_rear_budget_preview *p, uint64_t now_ns)
{
	uint32_t w = p->width;
	uint32_t h = p->height;
	struct comp_rear_budget_rect whole = {0, 0, w, h};
	struct comp_rear_budget_rectf canvas = canvas_or_unit(p->canvas);
	rb->roi = whole;
	rb->source = COMP_REAR_BUDGET_SOURCE_PREVIEW;
	rb->measured_count = 0;
	rb->widened = 0;

	os_mutex_lock(&rb->mutex);
	// The disarm request is read and cleared under the mutex, then acted on outside it.
	bool drop = rb->drop_ratchet;
	rb->drop_ratchet = 0;
	os_mutex_unlock(&rb->mutex);
	if (drop) {
		drop_ratchet(rb);
	}
	if (!roi_enabled()) {
		// With the ROI disabled, the whole preview is measured. The cached mask region is marked
		// stale, so re-enabling rebuilds it.
		drop_ratchet(rb);
		rb->mask_region_valid = 0;
		return;
	}

	// The inputs of the last second.
	struct comp_rear_budget_roi_input in = {.width = w, .height = h, .canvas = canvas};
	struct comp_rear_budget_rectf zones[COMP_REAR_BUDGET_MAX_ZONES];
	uint8_t *mask = NULL;
	uint32_t mask_w = 0;
	uint32_t mask_h = 0;
	float margin = 0.0f;
	uint32_t mask_gen = 0;
	uint32_t zone_gen = 0;
	os_mutex_lock(&rb->mutex);
	// Inputs are snapshotted under the mutex. Only those stamped within the last second are used,
	// so inputs that stop arriving fall back to the next step.
	if (recent(rb->bounds_ns, now_ns) && rb->have_bounds) {
		in.have_bounds = true;
		in.bounds = rb->bounds;
	}
	if (recent(rb->zones_ns, now_ns) && rb->zone_count > 0) {
		memcpy(zones, rb->zones, rb->zone_count * sizeof(zones[0]));
		in.zones = zones;
		in.zone_count = rb->zone_count;
	}
	zone_gen = rb->zone_generation;
	if (mask_enabled() && rb->mask_valid && recent(rb->mask_ns, now_ns)) {
		// The mask is copied so the rasterise and dilate work runs without holding the mutex.
		mask = malloc((size_t)rb->mask_width * rb->mask_height);
		if (mask != NULL) {
			memcpy(mask, rb->mask, (size_t)rb->mask_width * rb->mask_height);
			mask_w = rb->mask_width;
			mask_h = rb->mask_height;
			margin = rb->mask_margin;
			mask_gen = rb->mask_generation;
		}
	}
	os_mutex_unlock(&rb->mutex);
	rb->region_zone_count = in.zone_count;

	// The content mask.
	if (mask != NULL) {
		// The cached region is reused while the mask generation, zone generation and count,
		// preview size and canvas are all unchanged. Every rebuild bumps mask_builds, which tick
		// uses to detect a new region.
		bool hit = rb->mask_region_valid && rb->cache_mask_generation == mask_gen &&
		           rb->cache_zone_generation == zone_gen && rb->cache_zone_count == in.zone_count &&
		           rb->cache_width == w && rb->cache_height == h &&
		           rectf_equal(&rb->cache_canvas, &canvas);
		if (!hit) {
			comp_rear_budget_region_free(&rb->mask_region);
			struct comp_rear_budget_mask_input mi = {
			    .width = w, .height = h, .canvas = canvas, .mask = mask, .mask_width = mask_w,
			    .mask_height = mask_h, .margin = margin, .zones = in.zones, .zone_count = in.zone_count};
			rb->mask_region_result = comp_rear_budget_build_mask(&mi, &rb->mask_region, &rb->dilate_radius);
			rb->mask_builds++;
			rb->mask_region_valid = 1;
			rb->cache_mask_generation = mask_gen;
			rb->cache_zone_generation = zone_gen;
			rb->cache_zone_count = in.zone_count;
			rb->cache_width = w;
			rb->cache_height = h;
			rb->cache_canvas = canvas;
			if (rb->mask_region_result == COMP_REAR_BUDGET_MASK_OUTSIDE_ZONES && in.zone_count > 0 &&
			    u_log_once_flag(&rb->mask_outside_logged)) {
				U_LOG_W("REAR_BUDGET: the content mask falls outside the 3D zones — check the app's "
				        "zone→window rebase; falling back to the content bounds");
			}
		}
		free(mask);
		if (rb->trace && u_log_due(&rb->last_mask_trace_ns, now_ns, S_NS)) {
			const struct comp_rear_budget_rect *b = &rb->mask_region.box;
			U_LOG_W("REAR_BUDGET trace: mask cache %s — mask_gen=%u build=%u px=%u usable=%d "
			        "rect=%u,%u,%u,%u dilate_r=%u zones=%u",
			        hit ? "HIT" : "miss", mask_gen, rb->mask_builds, rb->mask_region.count,
			        rb->mask_region_result == COMP_REAR_BUDGET_MASK_USABLE ? 1 : 0, b->x0, b->y0, b->x1, b->y1,
			        rb->dilate_radius, in.zone_count);
		}

		if (rb->mask_region_result == COMP_REAR_BUDGET_MASK_USABLE) {
			struct comp_rear_budget_region *m = &rb->mask_region;
			// Ratchet checks against the current mask.
			if (rb->ratchet_held &&
			    (rb->ratchet.width != w || rb->ratchet.height != h || rb->ratchet_zone_count != in.zone_count ||
			     !rectf_equal(&rb->ratchet_canvas, &canvas))) {
				// A ratchet taken for a different preview size, zone count or canvas cannot be
				// overlaid pixel for pixel, so it is dropped.
				drop_ratchet(rb);
			}
			// While the published budget is 0, a ratchet is dropped once the silhouette's centroid
			// moves further than the dilation radius from where it was remembered. For example,
			// with radius 20 a 25-pixel move drops it.
			if (rb->ratchet_held && rb->published_valid && rb->published.budget == 0.0f &&
			    rb->remembered_valid) {
				double dx = m->cx - rb->remembered_cx;
				double dy = m->cy - rb->remembered_cy;
				if (sqrt(dx * dx + dy * dy) > rb->dilate_radius) {
					drop_ratchet(rb);
				}
			}
			// The centroid is refreshed only while no ratchet is held, so it freezes at the last
			// position before a ratchet was taken.
			if (!rb->ratchet_held) {
				rb->remembered_cx = m->cx;
				rb->remembered_cy = m->cy;
				rb->remembered_valid = 1;
			}
			rb->roi = m->box;
			rb->source = COMP_REAR_BUDGET_SOURCE_MASK;
			rb->measured_count = m->count;
			// The ROI grows to include the ratchet box, and measured_count adds the ratchet pixels
			// lying outside the current mask. The source switches to the ratchet variant only when
			// at least one such pixel exists.
			if (rb->ratchet_held) {
				uint32_t added = 0;
				size_t n = (size_t)w * h;
				for (size_t i = 0; i < n; i++) {
					if (rb->ratchet.pixels[i] && !m->pixels[i]) {
						added++;
					}
				}
				rb->roi = rect_union(m->box, rb->ratchet.box);
				rb->measured_count = m->count + added;
				if (added > 0) {
					rb->widened = 1;
					rb->source = COMP_REAR_BUDGET_SOURCE_MASK_RATCHET;
				}
			}
			return;
		}
		// A mask that is not usable discards any ratchet. The reason is logged once per reason,
		// and control falls through to bounds and zones.
		drop_ratchet(rb);
		uint32_t reason = rb->mask_region_result;
		if (reason < 3 && mask_reasons[reason] != NULL && u_log_once_flag(&rb->reason_logged[reason])) {
			U_LOG_W("REAR_BUDGET: measuring the content BOUNDS, not the silhouette — %s", mask_reasons[reason]);
		}
	} else {
		// With no recent valid mask, there is no mask region for a ratchet to widen.
		drop_ratchet(rb);
	}

	// 4.-7. Bounds and zones.
	bool outside = false;
	rb->source = comp_rear_budget_derive_roi(&in, &rb->roi, &outside);
	if (outside && u_log_once_flag(&rb->outside_logged)) {
		// Outside is set only when zones were present, so zones[0] exists here.
		struct comp_rear_budget_rectf u = in.zones[0];
		for (uint32_t i = 1; i < in.zone_count; i++) {
			u = rectf_union(u, in.zones[i]);
		}
		U_LOG_W("REAR_BUDGET: content bounds fall outside the 3D zones — check the app's zone→window rebase "
		        "(bounds %.3f,%.3f..%.3f,%.3f vs zone union %.3f,%.3f..%.3f,%.3f); measuring the zones instead",
		        (double)in.bounds.x0, (double)in.bounds.y0, (double)in.bounds.x1, (double)in.bounds.y1,
		        (double)u.x0, (double)u.y0, (double)u.x1, (double)u.y1);
	}
}

static bool
mask_source(uint32_t source)
{
	return source == COMP_REAR_BUDGET_SOURCE_MASK || source == COMP_REAR_BUDGET_SOURCE_MASK_RATCHET;
}

static void
copy_preview(struct comp_rear_budget *rb, const struct comp_rear_budget_preview *p)
{
	size_t size = (size_t)p->width * p->height * 4;
	uint8_t *copy = realloc(rb->preview_copy, size);
	if (copy == NULL) {
		return;
	}
	for (uint32_t y = 0; y < p->height; y++) {
		memcpy(copy + (size_t)y * p->width * 4, p->bgra + (size_t)y * p->row_pitch, (size_t)p->width * 4);
	}
	rb->preview_copy = copy;
	rb->copy_width = p->width;
	rb->copy_height = p->height;
}

static void
analyse_preview(struct comp_rear_budget *rb, const struct comp_rear_budget_preview *p)
{
	// Mask sources analyse only the mask's own box and pixels, not rb->roi, which the ratchet may
	// have widened. The ratchet is analysed separately below.
	const uint8_t *mask = mask_source(rb->source) ? rb->mask_region.pixels : NULL;
	struct comp_rear_budget_rect roi = mask != NULL ? rb->mask_region.box : rb->roi;
	rb->analysed = comp_rear_budget_analyse(p->bgra, p->width, p->height, p->row_pitch, &roi, mask, &rb->analysis);
	if (rb->analysed && mask != NULL && rb->ratchet_held) {
		struct u_rear_budget_analysis r;
		if (comp_rear_budget_analyse(p->bgra, p->width, p->height, p->row_pitch, &rb->ratchet.box,
		                             rb->ratchet.pixels, &r)) {
			rb->ratchet_analysis = r;
			struct u_rear_budget_analysis *a = &rb->analysis;
			a->edge_fraction = fmaxf(a->edge_fraction, r.edge_fraction);
			a->column_fraction = fmaxf(a->column_fraction, r.column_fraction);
			a->cue = fmaxf(a->cue, r.cue);
			// The merged result takes the worse of each measure, and stays calm only if both
			// regions are calm.
			a->calm = a->calm && r.calm;
		}
	}
}

static void
ratchet_on_state_change(struct comp_rear_budget *rb, uint32_t new_state)
{
	// Entering the clipped-busy-background state snapshots the current usable mask as the ratchet.
	// Staying in or moving to CLIPPED_NO_SOURCE keeps any ratchet, and every other state drops it.
	if (new_state == U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND) {
		drop_ratchet(rb);
		if (ratchet_enabled() && mask_source(rb->source) && rb->mask_region_result == COMP_REAR_BUDGET_MASK_USABLE &&
		    rb->mask_region.pixels != NULL) {
			size_t n = (size_t)rb->mask_region.width * rb->mask_region.height;
			uint8_t *px = malloc(n);
			if (px != NULL) {
				memcpy(px, rb->mask_region.pixels, n);
				// The struct is copied, then given its own pixel buffer, so freeing mask_region on
				// a rebuild does not free the ratchet's pixels.
				rb->ratchet = rb->mask_region;
				rb->ratchet.pixels = px;
				rb->ratchet_held = 1;
				rb->ratchet_zone_count = rb->region_zone_count;
				rb->ratchet_canvas = rb->cache_canvas;
			}
		}
	} else if (new_state != U_REAR_BUDGET_CLIPPED_NO_SOURCE) {
		drop_ratchet(rb);
	}
}

void
comp_rear_budget_tick(struct comp_rear_budget *rb,
                      const struct comp_rear_budget_preview *preview,
                      bool new_capture,
                      bool transparent,
                      uint64_t now_ns)
{
	if (rb == NULL || !rb->armed) {
		return;
	}
	if (!rb->dump_read) {
		// The dump option is read on the first armed tick, not at init.
		rb->dump_read = 1;
		char buf[16];
		const char *v = u_debug_option_lookup("HVN_REAR_BUDGET_DUMP", buf, sizeof(buf), NULL);
		if (v != NULL && strcmp(v, "1") == 0) {
			rb->dump = 1;
			U_LOG_W("REAR_BUDGET: HVN_REAR_BUDGET_DUMP armed = 1 (preview PNG on each state change)");
		}
	}
	if (rb->last_new_ns == 0) {
		// Seeds the staleness timer, so the 10-second frozen warning counts from the first armed
		// tick.
		rb->last_new_ns = now_ns;
	}

	if (new_capture && preview != NULL) {
		const struct comp_rear_budget_preview *p = preview;
		// These checks mirror those of comp_rear_budget_analyse, so an unusable preview leaves the
		// previous analysis but reports no source.
		rb->usable = p->bgra != NULL && p->width >= 2 && p->height >= 1 && p->row_pitch >= 4 * p->width &&
		             (p->flags & COMP_REAR_BUDGET_PREVIEW_UNUSABLE) == 0;
		if (rb->usable) {
			uint32_t old_source = rb->source;
			bool had_source = rb->source_seen;
			uint32_t old_builds = rb->mask_builds;
			bool new_generation = p->generation != rb->analysed_generation;
			build_region(rb, p, now_ns);
			bool new_region = rb->mask_builds != old_builds;
			// The preview is re-analysed only when the capture generation, the ROI or the mask
			// build changed; otherwise the last analysis is reused.
			if (!rb->analysed || p->generation != rb->analysed_generation ||
			    !rect_equal(&rb->roi, &rb->analysed_roi) || new_region || rb->analysed_builds != rb->mask_builds) {
				analyse_preview(rb, p);
				rb->analysed_generation = p->generation;
				rb->analysed_roi = rb->roi;
				rb->analysed_builds = rb->mask_builds;
			}
			// Only a new capture generation or a rebuilt mask region counts as fresh input for the
			// frozen-verdict warning.
			if (new_generation || new_region) {
				rb->last_new_ns = now_ns;
			}
			rb->source_seen = 1;
			if (!had_source || rb->source != old_source) {
				// The first switch to each source is always logged; later switches are logged at
				// most once per second.
				bool first = u_log_once_flag(&rb->source_logged[rb->source]);
				if (first || u_log_due(&rb->last_source_line_ns, now_ns, S_NS)) {
					U_LOG_W("REAR_BUDGET: region is now %s — roi=%u,%u,%u,%u mask=%u ratchet=%u",
					        comp_rear_budget_source_name(rb->source), rb->roi.x0, rb->roi.y0, rb->roi.x1,
					        rb->roi.y1, rb->measured_count, rb->ratchet_held ? rb->ratchet.count : 0);
				}
			}
			if (rb->trace && u_log_due(&rb->last_trace_ns, now_ns, S_NS)) {
				struct comp_rear_budget_rectf c = canvas_or_unit(p->canvas);
				U_LOG_W("REAR_BUDGET trace: gen=%u mask_gen=%u mask_build=%u roi=%u,%u,%u,%u src=%s "
				        "masked_px=%u edge_frac=%.4f col=%.3f cue=%.2f neutral=%d preview=%ux%u "
				        "canvas=%.2f,%.2f-%.2f,%.2f zones=%u",
				        p->generation, rb->cache_mask_generation, rb->mask_builds, rb->roi.x0, rb->roi.y0,
				        rb->roi.x1, rb->roi.y1, comp_rear_budget_source_name(rb->source), rb->measured_count,
				        (double)rb->analysis.edge_fraction, (double)rb->analysis.column_fraction,
				        (double)rb->analysis.cue, rb->analysis.calm ? 1 : 0, p->width, p->height, (double)c.x0,
				        (double)c.y0, (double)c.x1, (double)c.y1, rb->region_zone_count);
			}
			if (rb->dump) {
				copy_preview(rb, p);
			}
		}
	}
	// A mask region that neither a capture nor a new region refreshes.
	if (mask_source(rb->source) && now_ns >= rb->last_new_ns && now_ns - rb->last_new_ns >= 10 * S_NS && u_log_once_flag(&rb->frozen_logged)) {
		// Logged at most once per session, after 10 seconds in which a mask source saw neither a
		// new capture generation nor a rebuilt region.
		U_LOG_W("REAR_BUDGET: no new capture (gen %u) and no new region (mask gen %u, %u px) for %u s — the "
		        "verdict is frozen by construction and cannot transition. If the model IS moving, the app is "
		        "republishing an unchanged content mask.",
		        rb->analysed_generation, rb->cache_mask_generation, rb->measured_count,
		        (unsigned)((now_ns - rb->last_new_ns) / S_NS));
	}

	// The analysis is passed every tick. have_analysis tells the machine whether it reflects a
	// usable, analysed preview.
	struct u_rear_budget_input in = {
	    .transparent = transparent ? 1 : 0,
	    .workspace = 0,
	    .have_source = rb->usable,
	    .have_analysis = rb->usable && rb->analysed,
	    .capture_generation = rb->analysed_generation,
	    .analysis = rb->analysis,
	};
	uint32_t old_state = rb->machine.state;
	struct u_rear_budget_output out;
	u_rear_budget_update(&rb->machine, &in, now_ns, &out);
	// The output is published under the mutex, because comp_rear_budget_get_budget reads it there.
	os_mutex_lock(&rb->mutex);
	rb->published = out;
	rb->published_valid = 1;
	os_mutex_unlock(&rb->mutex);

	bool changed = out.state != old_state;
	if (changed) {
		ratchet_on_state_change(rb, out.state);
		U_LOG_W("REAR_BUDGET %s: roi=%u,%u,%u,%u mask=%u ratchet=%u (%s)",
		        rb->machine.label[0] != '\0' ? rb->machine.label : "session", rb->roi.x0, rb->roi.y0, rb->roi.x1,
		        rb->roi.y1, rb->measured_count, rb->ratchet_held ? rb->ratchet.count : 0,
		        rb->analysed ? comp_rear_budget_source_name(rb->source) : "no preview analysed");
	}
	if (rb->dump) {
		// Periodic dumps need the trace too; then one is written at most every 2 seconds, besides
		// one on every state change.
		bool periodic = rb->trace && (rb->last_dump_ns == 0 || now_ns - rb->last_dump_ns >= 2 * S_NS);
		if (changed || periodic) {
			if (rb->preview_copy == NULL) {
				if (u_log_once_flag(&rb->dump_none_logged)) {
					U_LOG_W("REAR_BUDGET: dump armed but no preview has been analysed yet — state %s with no "
					        "source to picture",
					        u_rear_budget_state_name(out.state));
				}
			} else {
				rb->last_dump_ns = now_ns;
				comp_rear_budget_dump_png(rb);
			}
		}
	}
}

bool
comp_rear_budget_get_budget(struct comp_rear_budget *rb, struct u_rear_budget_output *out)
{
	// False only when the policy is uninitialised or not requested; every other case fills *out.
	if (rb == NULL || !rb->initialised || !rb->requested) {
		return false;
	}
	// An opaque session is unrestricted without consulting the machine or the mutex.
	if (!rb->transparent) {
		out->budget = U_REAR_BUDGET_UNRESTRICTED;
		out->state = U_REAR_BUDGET_UNRESTRICTED_OPAQUE;
		out->cue = 0.0f;
		return true;
	}
	os_mutex_lock(&rb->mutex);
	if (rb->published_valid) {
		*out = rb->published;
	} else {
		// Before the first tick publishes anything, a transparent session reads as clipped with
		// budget 0.
		out->budget = 0.0f;
		out->state = U_REAR_BUDGET_CLIPPED_NO_SOURCE;
		out->cue = 0.0f;
	}
	os_mutex_unlock(&rb->mutex);
	return true;
}


/*
 *
 * PNG.
 *
 */

static uint8_t
half_up(uint8_t v)
{
	// Moves a channel halfway toward 255: 100 becomes 100 + 155 / 2 = 177.
	return (uint8_t)(v + (255 - v) / 2);
}

bool
comp_rear_budget_write_png(struct comp_rear_budget *rb, const char *path)
{
	uint32_t w = rb->copy_width;
	uint32_t h = rb->copy_height;
	if (rb->preview_copy == NULL || w == 0 || h == 0 || path == NULL) {
		return false;
	}
	uint8_t *rgba = malloc((size_t)w * h * 4);
	if (rgba == NULL) {
		return false;
	}
	// Overlays are drawn only when their size matches the copied preview. Measured mask pixels are
	// tinted green, and ratchet-only pixels blue; the mask wins where both are set.
	const uint8_t *measured = mask_source(rb->source) && rb->mask_region.width == w && rb->mask_region.height == h
	                              ? rb->mask_region.pixels
	                              : NULL;
	const uint8_t *ratchet = rb->ratchet_held && rb->ratchet.width == w && rb->ratchet.height == h
	                             ? rb->ratchet.pixels
	                             : NULL;
	for (size_t i = 0; i < (size_t)w * h; i++) {
		const uint8_t *s = rb->preview_copy + i * 4;
		uint8_t r = s[2];
		uint8_t g = s[1];
		uint8_t b = s[0];
		if (measured != NULL && measured[i]) {
			g = half_up(g);
			r /= 2;
			b /= 2;
		} else if (ratchet != NULL && ratchet[i]) {
			b = half_up(b);
			r /= 2;
			g /= 2;
		}
		rgba[i * 4 + 0] = r;
		rgba[i * 4 + 1] = g;
		rgba[i * 4 + 2] = b;
		rgba[i * 4 + 3] = s[3];
	}
	// Rows are written tightly packed, 4 bytes per pixel.
	int ok = stbi_write_png(path, (int)w, (int)h, 4, rgba, (int)w * 4);
	free(rgba);
	return ok != 0;
}

void
comp_rear_budget_dump_png(struct comp_rear_budget *rb)
{
	// The dump goes under LOCALAPPDATA, or TEMP if that is unset or empty.
	const char *root = getenv("LOCALAPPDATA");
	if (root == NULL || root[0] == '\0') {
		root = getenv("TEMP");
	}
	if (root == NULL || root[0] == '\0') {
		U_LOG_W("REAR_BUDGET: preview dump FAILED -> (neither LOCALAPPDATA nor TEMP is set)");
		return;
	}
	char path[600];
	snprintf(path, sizeof(path), "%s\\Halvorn", root);
	// The result is not checked; if the directory already exists, the write that follows still
	// goes ahead.
	CreateDirectoryA(path, NULL);
	snprintf(path, sizeof(path), "%s\\Halvorn\\rear_budget_preview.png", root);
	bool ok = comp_rear_budget_write_png(rb, path);
	U_LOG_W("REAR_BUDGET: preview dump %s -> %s", ok ? "wrote" : "FAILED", path);
}

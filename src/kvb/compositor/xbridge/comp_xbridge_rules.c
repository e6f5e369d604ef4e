// The cross-adapter bridge's device-free rules (see comp_xbridge_rules.h).
#include "comp_xbridge_rules.h"
#include "comp_xbridge.h"

#include "u_logging.h"

#include <stddef.h>
#include <string.h>

/*
 * Formats.
 */

static const struct
{
	uint32_t fmt;
	uint32_t family;
	const char *name;
} xb_formats[] = {
    {0, 0, "UNKNOWN"},
    {9, 9, "R16G16B16A16_TYPELESS"},
    {10, 9, "R16G16B16A16_FLOAT"},
    {23, 23, "R10G10B10A2_TYPELESS"},
    {24, 23, "R10G10B10A2_UNORM"},
    {27, 27, "R8G8B8A8_TYPELESS"},
    {28, 27, "R8G8B8A8_UNORM"},
    {29, 27, "R8G8B8A8_UNORM_SRGB"},
    {60, 60, "R8_TYPELESS"},
    {61, 60, "R8_UNORM"},
    {87, 90, "B8G8R8A8_UNORM"},
    {90, 90, "B8G8R8A8_TYPELESS"},
    {91, 90, "B8G8R8A8_UNORM_SRGB"},
};

const char *
xb_format_name(uint32_t fmt)
{
	// Linear scan of the table, which holds one entry per format value, so the first match is the
	// only match.
	for (size_t i = 0; i < sizeof(xb_formats) / sizeof(xb_formats[0]); i++) {
		if (xb_formats[i].fmt == fmt) {
			return xb_formats[i].name;
		}
	}
	// Unlisted values log as "?"; the table's own 0 entry still logs as UNKNOWN.
	return "?";
}

uint32_t
xb_format_family(uint32_t fmt)
{
	for (size_t i = 0; i < sizeof(xb_formats) / sizeof(xb_formats[0]); i++) {
		if (xb_formats[i].fmt == fmt) {
			return xb_formats[i].family;
		}
	}
	// Unlisted formats share the 0 that the table gives UNKNOWN, so xb_judge_source_format treats
	// both as having no family.
	return 0;
}

/*
 * Copy guards.
 */

// Counts a refusal; true when its line may go out now.
static bool
xb_guard_refuse(struct xb_guard *g, uint64_t now_ns)
{
	// Every refusal is counted, including the ones whose line is held back, so the count a later
	// line prints covers the silent ones too.
	g->refusals++;
	// Silent only while a line went out less than 5 s ago. With a last line at 10 s, a refusal at
	// 12 s stays silent and one at 15 s logs. A clock that reads earlier than the last line also
	// logs, since now_ns >= last_log_ns fails.
	if (g->last_log_ns != 0 && now_ns >= g->last_log_ns && now_ns - g->last_log_ns < XB_LOG_INTERVAL_NS) {
		return false;
	}
	// 0 marks "never": a line at time 0 still holds the next one back.
	g->last_log_ns = now_ns != 0 ? now_ns : 1;
	return true;
}

static bool
xb_side_fits(uint32_t box_w, uint32_t box_h, uint32_t w, uint32_t h)
{
	// A known side smaller than the box fails. With box 64x64, a 128x32 end fails on its height,
	// and a 0x64 end fits because width 0 is unknown.
	return !((w != 0 && w < box_w) || (h != 0 && h < box_h));
}

enum xb_extent_fit
xb_extent_fit(uint32_t box_w, uint32_t box_h, uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h)
{
	bool src = xb_side_fits(box_w, box_h, src_w, src_h);
	bool dst = xb_side_fits(box_w, box_h, dst_w, dst_h);
	// Both fitting is checked first, so DESTINATION and SOURCE each mean that exactly one end
	// fails. With box 64x64, source 128x128 and destination 32x64, only the destination fails:
	// DESTINATION.
	if (src && dst) {
		return XB_EXTENT_FITS;
	}
	if (src) {
		return XB_EXTENT_DESTINATION;
	}
	if (dst) {
		return XB_EXTENT_SOURCE;
	}
	return XB_EXTENT_NEITHER;
}

bool
xb_check_copy_extent(struct xb_guard *g,
                     const char *name,
                     const char *place,
                     uint32_t box_w,
                     uint32_t box_h,
                     uint32_t src_w,
                     uint32_t src_h,
                     uint32_t dst_w,
                     uint32_t dst_h,
                     uint64_t now_ns)
{
	enum xb_extent_fit fit = xb_extent_fit(box_w, box_h, src_w, src_h, dst_w, dst_h);
	if (fit == XB_EXTENT_FITS) {
		return true;
	}
	// The refusal is booked before the log decision, so the frame is refused whether or not a line
	// is written.
	if (xb_guard_refuse(g, now_ns)) {
		const char *end = fit == XB_EXTENT_DESTINATION ? "the destination"
		                  : fit == XB_EXTENT_SOURCE    ? "the source"
		                                               : "neither end";
		U_LOG_E("%s: COPY EXTENT MISMATCH at %s — the copy box is %ux%u but the source is %ux%u and the "
		        "destination is %ux%u (%s does not fit). A D3D copy region that overhangs is CLIPPED or DROPPED "
		        "in silence, not failed, so the frame is REFUSED rather than transported in part. The two ends "
		        "of this chain are sized by different owners and one of them stopped following the other "
		        "(#1178). %llu refusals so far.",
		        name, place, box_w, box_h, src_w, src_h, dst_w, dst_h, end, (unsigned long long)g->refusals);
	}
	return false;
}

enum xb_format_verdict
xb_judge_source_format(uint32_t chain_fmt, uint32_t src_fmt)
{
	// Each end is mapped to the typeless member of its family; the verdict compares those members,
	// not the raw values.
	uint32_t chain_family = xb_format_family(chain_fmt);
	uint32_t src_family = xb_format_family(src_fmt);
	// An end the table does not know, or UNKNOWN itself, ends the judgement before any family
	// comparison.
	if (chain_family == 0 || src_family == 0) {
		return XB_FORMAT_NO_FAMILY;
	}
	if (chain_family != src_family) {
		return XB_FORMAT_CROSS_FAMILY;
	}
	// Only the chain's own value or its family's typeless member passes. For chain 28
	// (R8G8B8A8_UNORM, family 27), source 28 or 27 is accepted, 29 is SAME_FAMILY_ENCODING and 87
	// (family 90) is CROSS_FAMILY. A typeless chain 27 with source 28 is refused as
	// SAME_FAMILY_ENCODING.
	if (src_fmt == chain_fmt || src_fmt == chain_family) {
		return XB_FORMAT_ACCEPTED;
	}
	return XB_FORMAT_SAME_FAMILY_ENCODING;
}

const char *
xb_format_sentence(enum xb_format_verdict v)
{
	switch (v) {
	case XB_FORMAT_CROSS_FAMILY:
		return "A D3D copy across DXGI typeless families is SILENTLY DROPPED, not failed, so the frame is REFUSED "
		       "rather than transported as nothing.";
	case XB_FORMAT_SAME_FAMILY_ENCODING:
		return "Same typeless family, but not the typeless member: the copy is legal and moves the right bits, "
		       "but it REINTERPRETS the bytes' encoding (e.g. UNORM vs UNORM_SRGB, the #1589/#1610 colour trap), "
		       "so the frame is REFUSED rather than transported as the wrong colour.";
	case XB_FORMAT_NO_FAMILY:
		return "At least one side is a format this unit cannot place in a typeless family, so it cannot state "
		       "whether the copy is legal — and an unstatable rule is not a licence.";
	case XB_FORMAT_ACCEPTED:
	default: return NULL;
	}
}

bool
xb_check_source_format(
    struct xb_guard *g, const char *name, uint32_t chain_fmt, uint32_t src_fmt, const char *place, uint64_t now_ns)
{
	// Only ACCEPTED lets the copy run; the other three verdicts all count and may log, and
	// xb_format_sentence supplies the verdict's explanation for the line.
	enum xb_format_verdict v = xb_judge_source_format(chain_fmt, src_fmt);
	if (v == XB_FORMAT_ACCEPTED) {
		return true;
	}
	if (xb_guard_refuse(g, now_ns)) {
		U_LOG_E("%s: ATLAS FORMAT MISMATCH at %s — the source is %s (0x%x, family %s) but that chain is %s (0x%x, "
		        "family %s). %s Only the chain's own format and the TYPELESS member of its family are accepted (a "
		        "typeless source carries no encoding of its own, #1663). Fix the caller's "
		        "comp_xbridge_info::atlas_format (#1178). %llu refusals so far.",
		        name, place, xb_format_name(src_fmt), src_fmt, xb_format_name(xb_format_family(src_fmt)),
		        xb_format_name(chain_fmt), chain_fmt, xb_format_name(xb_format_family(chain_fmt)),
		        xb_format_sentence(v), (unsigned long long)g->refusals);
	}
	return false;
}

/*
 * Rectangles.
 */

void
xb_rect_union(struct xb_rect *acc, const struct xb_rect *r)
{
	// An empty r leaves acc untouched. An empty acc is replaced outright, so a zeroed rect never
	// drags the box toward (0, 0).
	if (r->w == 0 || r->h == 0) {
		return;
	}
	if (acc->w == 0 || acc->h == 0) {
		*acc = *r;
		return;
	}
	// The far edges are summed in 64 bits so x + w cannot overflow int32. Union of (0,0,10,10) and
	// (20,5,4,4) gives (0,0,24,10).
	int64_t x0 = acc->x < r->x ? acc->x : r->x;
	int64_t y0 = acc->y < r->y ? acc->y : r->y;
	int64_t ax1 = (int64_t)acc->x + acc->w, rx1 = (int64_t)r->x + r->w;
	int64_t ay1 = (int64_t)acc->y + acc->h, ry1 = (int64_t)r->y + r->h;
	int64_t x1 = ax1 > rx1 ? ax1 : rx1;
	int64_t y1 = ay1 > ry1 ? ay1 : ry1;
	acc->x = (int32_t)x0;
	acc->y = (int32_t)y0;
	acc->w = (int32_t)(x1 - x0);
	acc->h = (int32_t)(y1 - y0);
}

bool
xb_copy_box(const struct xb_rect *dirty, uint32_t usable_w, uint32_t usable_h, struct xb_rect *out_box)
{
	// Masking with ~3 rounds the near edges down and, after adding 3, the far edges up. Dirty x=5,
	// w=6 gives x0=4 and x1=(5+6+3)&~3=12, a box 8 wide. A negative x rounds toward minus
	// infinity, e.g. -3 becomes -4.
	int64_t x0 = (int64_t)dirty->x & ~(int64_t)3;
	int64_t y0 = (int64_t)dirty->y & ~(int64_t)3;
	int64_t x1 = ((int64_t)dirty->x + dirty->w + 3) & ~(int64_t)3;
	int64_t y1 = ((int64_t)dirty->y + dirty->h + 3) & ~(int64_t)3;
	// Clipping to the usable area happens after rounding, so an edge at the usable width can leave
	// a box that is not a multiple of 4.
	if (x0 < 0) {
		x0 = 0;
	}
	if (y0 < 0) {
		y0 = 0;
	}
	if (x1 > (int64_t)usable_w) {
		x1 = usable_w;
	}
	if (y1 > (int64_t)usable_h) {
		y1 = usable_h;
	}
	// A dirty rectangle lying wholly outside the usable area collapses here and yields a zeroed
	// box with false.
	if (x1 <= x0 || y1 <= y0) {
		*out_box = (struct xb_rect){0, 0, 0, 0};
		return false;
	}
	*out_box = (struct xb_rect){(int32_t)x0, (int32_t)y0, (int32_t)(x1 - x0), (int32_t)(y1 - y0)};
	return true;
}

struct xb_rect
xb_clamp_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t usable_w, uint32_t usable_h)
{
	struct xb_rect none = {0, 0, 0, 0};
	// A zero width or height yields the empty rectangle before any arithmetic.
	if (w == 0 || h == 0) {
		return none;
	}
	// Near edges are clamped at 0 and far edges at the usable size, with the sum taken in 64 bits.
	// x=-10, w=30 and usable_w=100 give x0=0, x1=20, so w=20. A rectangle ending at or before 0
	// gives none.
	int64_t x0 = x > 0 ? x : 0;
	int64_t x1 = (int64_t)x + w;
	if (x1 > (int64_t)usable_w) {
		x1 = usable_w;
	}
	if (x0 >= x1) {
		return none;
	}
	int64_t y0 = y > 0 ? y : 0;
	int64_t y1 = (int64_t)y + h;
	if (y1 > (int64_t)usable_h) {
		y1 = usable_h;
	}
	if (y0 >= y1) {
		return none;
	}
	return (struct xb_rect){(int32_t)x0, (int32_t)y0, (int32_t)(x1 - x0), (int32_t)(y1 - y0)};
}

/*
 * Planes.
 */

static const char *const xb_plane_long[XB_PLANE_COUNT] = {"Local2D", "backdrop", "authored mask"};
static const char *const xb_plane_short[XB_PLANE_COUNT] = {"local2d", "backdrop", "mask"};

const char *
xb_plane_long_name(int kind)
{
	return kind >= 0 && kind < XB_PLANE_COUNT ? xb_plane_long[kind] : "?";
}

const char *
xb_plane_short_name(int kind)
{
	return kind >= 0 && kind < XB_PLANE_COUNT ? xb_plane_short[kind] : "plane?";
}

const char *
comp_xbridge_plane_string(int kind)
{
	// The exported plane string is the short name, so unknown kinds come back as "plane?".
	return xb_plane_short_name(kind);
}

void
xb_plane_usable_size(const struct xb_plane_state *p, uint32_t *out_w, uint32_t *out_h)
{
	// A 0 source size falls back to the ring size, then each side is capped by the ring. Source
	// 1920x1080 in a 1600x1200 ring gives 1600x1080.
	uint32_t w = p->source_width == 0 ? p->ring_width : p->source_width;
	uint32_t h = p->source_height == 0 ? p->ring_height : p->source_height;
	*out_w = w < p->ring_width ? w : p->ring_width;
	*out_h = h < p->ring_height ? h : p->ring_height;
}

void
xb_plane_reset_rects(struct xb_plane_state *p)
{
	uint32_t uw, uh;
	xb_plane_usable_size(p, &uw, &uh);
	// Marking every slot fully dirty makes the next planned copy for each slot cover the whole
	// usable plane.
	for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
		p->dirty[i] = (struct xb_rect){0, 0, (int32_t)uw, (int32_t)uh};
	}
	// A zero-size prev is ignored by xb_rect_union, so the next new rectangle adds only itself to
	// the dirty boxes.
	p->prev.w = 0;
	p->prev.h = 0;
}

void
xb_plane_set_rect(struct xb_plane_state *p, uint64_t generation, int32_t x, int32_t y, int32_t w, int32_t h)
{
	// An unallocated or unbound plane keeps its rectangle and dirty state unchanged.
	if (!p->allocated || !p->bound) {
		return;
	}
	// Generation 0 only clears rect_set, which makes xb_plane_plan_copy and xb_plane_slot_current
	// refuse until a non-zero generation arrives.
	if (generation == 0) {
		p->rect_set = 0;
		return;
	}
	uint32_t uw, uh;
	xb_plane_usable_size(p, &uw, &uh);
	struct xb_rect r = xb_clamp_rect(x, y, w, h, uw, uh);
	// On a new generation, or after a clear, the previous and new rectangles are both added to
	// every slot's dirty box, so the area the old rectangle covered is recopied as well. A
	// repeated generation updates rect without touching dirty.
	if (generation != p->rect_generation || !p->rect_set) {
		for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
			xb_rect_union(&p->dirty[i], &p->prev);
			xb_rect_union(&p->dirty[i], &r);
		}
		p->prev = r;
	}
	p->rect = r;
	p->rect_generation = generation;
	p->rect_set = 1;
}

bool
xb_plane_plan_copy(struct xb_plane_state *p, uint64_t value, int slot, struct xb_rect *out_box)
{
	*out_box = (struct xb_rect){0, 0, 0, 0};
	// The copy needs a valid slot, an allocated and bound plane and a set rectangle; these early
	// refusals are not counted as change-skips.
	if (slot < 0 || slot >= XB_EGRESS_SLOTS || !p->allocated || !p->bound || !p->rect_set) {
		return false;
	}
	struct xb_rect *dirty = &p->dirty[slot];
	bool dirty_empty = dirty->w == 0 || dirty->h == 0;
	bool rect_empty = p->rect.w == 0 || p->rect.h == 0;
	// The skips are: the slot already holds this generation and nothing is dirty; half rate is on
	// and the value's parity is not the latched phase (with phase 1, values 3, 5 and 7 copy and
	// even values skip); or there is neither dirt nor a visible rectangle.
	if ((p->slot_generation[slot] == p->rect_generation && dirty_empty) ||
	    (p->half_rate && (value & 1) != p->half_rate_phase) || (dirty_empty && rect_empty)) {
		p->change_skips++;
		return false;
	}
	// The visible rectangle is always folded into the slot's dirty box, so a copy carries both the
	// changed area and the current rectangle.
	xb_rect_union(dirty, &p->rect);
	uint32_t uw, uh;
	xb_plane_usable_size(p, &uw, &uh);
	// The box is rounded outward to 4 pixels and clipped to the usable size; a box empty after
	// clipping counts as a change-skip.
	if (!xb_copy_box(dirty, uw, uh, out_box)) {
		p->change_skips++;
		return false;
	}
	return true;
}

uint64_t
xb_plane_commit_copy(struct xb_plane_state *p, int slot, const struct xb_rect *box)
{
	if (slot < 0 || slot >= XB_EGRESS_SLOTS) {
		return 0;
	}
	// Must follow a successful xb_plane_plan_copy for the same slot. Recording the generation and
	// emptying dirty lets the next plan for this slot skip until the rectangle or the dirt
	// changes.
	p->slot_generation[slot] = p->rect_generation;
	p->dirty[slot].w = 0;
	p->dirty[slot].h = 0;
	p->copies++;
	// Bytes are computed in 64 bits: 4 bytes per pixel over a 64x32 box gives 8192. window_bytes
	// feeds the bandwidth gate's choice of plane to throttle.
	uint64_t bytes = (uint64_t)p->bytes_per_pixel * (uint64_t)box->w * (uint64_t)box->h;
	p->report_bytes += bytes;
	p->window_bytes += bytes;
	return bytes;
}

bool
xb_plane_slot_current(const struct xb_plane_state *p, int slot)
{
	// A zero rect generation never counts as current, even if a slot's recorded generation is also
	// 0.
	return slot >= 0 && slot < XB_EGRESS_SLOTS && p->allocated && p->rect_set && p->rect_generation != 0 &&
	       p->slot_generation[slot] == p->rect_generation;
}

/*
 * Bandwidth gate.
 */

void
xb_bandwidth_gate(struct xb_gate *g,
                  struct xb_plane_state planes[XB_PLANE_COUNT],
                  const char *name,
                  uint64_t atlas_bytes,
                  uint64_t plane_bytes,
                  uint64_t value,
                  uint64_t now_ns)
{
	g->atlas_bytes += atlas_bytes;
	g->plane_bytes += plane_bytes;
	// The first call only opens a window, at 1 when the clock reads 0; its bytes are already added
	// and count toward that window.
	if (g->window_start_ns == 0) {
		g->window_start_ns = now_ns != 0 ? now_ns : 1;
		return;
	}
	// The gate waits at least a full second of window; an earlier clock reading leaves the window
	// open.
	if (now_ns < g->window_start_ns || now_ns - g->window_start_ns < XB_GATE_WINDOW_NS) {
		return;
	}

	// Rates are bytes per second over the real window length: 2.4e9 bytes over 1.0e9 ns is 2.4
	// GB/s, above the 2 GB/s gate.
	double window = (double)(now_ns - g->window_start_ns);
	double total = (double)(g->atlas_bytes + g->plane_bytes) * 1e9 / window;
	double plane_rate = (double)g->plane_bytes * 1e9 / window;
	g->window_start_ns = now_ns;
	g->atlas_bytes = 0;
	g->plane_bytes = 0;

	int candidate = -1;
	uint64_t most = 0;
	bool any_latched = false;
	// Planes already at half rate only mark that a latch exists. The allocated plane with the most
	// bytes this window is the candidate, and a plane with 0 bytes can never be chosen. Every
	// plane's window bytes restart at 0.
	for (int k = 0; k < XB_PLANE_COUNT; k++) {
		struct xb_plane_state *p = &planes[k];
		if (p->half_rate) {
			any_latched = true;
		} else if (p->allocated && p->window_bytes > most) {
			most = p->window_bytes;
			candidate = k;
		}
		p->window_bytes = 0;
	}

	// Any window over the gate restarts the calm period that release waits for.
	if (total > (double)XB_GATE_BYTES_PER_S) {
		g->inside_gate_since_ns = 0;
		// When the planes carry under 0.25 GB/s, throttling them cannot help. A single warning is
		// written per gate and nothing is latched.
		if (plane_rate < (double)XB_GATE_PLANES_MIN_BYTES_PER_S) {
			if (!g->atlas_cost_warned) {
				g->atlas_cost_warned = 1;
				U_LOG_W("%s: transport measured %.2f GB/s, above the %.1f GB/s acceptance gate, but the planes "
				        "account for only %.2f GB/s of it — the atlas is the cost and the gate has no lever on "
				        "it, so nothing is throttled (#918 Phase 2a)",
				        name, total / 1e9, 2.0, plane_rate / 1e9);
			}
		} else if (candidate >= 0) {
			// Only one plane is latched per window over the gate. The latched phase is this
			// value's parity, so the plane keeps copying on values of that parity.
			planes[candidate].half_rate = 1;
			planes[candidate].half_rate_phase = value & 1;
			U_LOG_W("%s: transport measured %.2f GB/s over the last second (planes %.2f GB/s), above the %.1f GB/s "
			        "acceptance gate — latching the %s plane to HALF RATE until the transport settles. The split "
			        "stays on (#918 Phase 2a)",
			        name, total / 1e9, plane_rate / 1e9, 2.0, xb_plane_long_name(candidate));
		}
		return;
	}

	// The first window under the gate starts the calm period. The latch is released on every plane
	// together only once a window closes at least 5 s after that start, with no window over the
	// gate in between.
	if (g->inside_gate_since_ns == 0) {
		g->inside_gate_since_ns = now_ns != 0 ? now_ns : 1;
	} else if (any_latched && now_ns - g->inside_gate_since_ns >= XB_GATE_RELEASE_NS) {
		for (int k = 0; k < XB_PLANE_COUNT; k++) {
			planes[k].half_rate = 0;
		}
		g->inside_gate_since_ns = 0;
		U_LOG_W("%s: transport has been inside the %.1f GB/s gate for %llu s — releasing the half-rate latch on "
		        "every plane (#918 Phase 2a)",
		        name, 2.0, 5ULL);
	}
}

/*
 * Watchdog.
 */

int
xb_stall_level(int64_t ms)
{
	// 2 s, 5 s and 30 s of no progress give levels 1, 2 and 3; for example 4999 ms is level 1.
	return ms >= 30000 ? 3 : ms >= 5000 ? 2 : ms >= 2000 ? 1 : 0;
}

void
xb_watchdog_init(struct xb_watchdog_state *w, uint64_t now_ns)
{
	memset(w, 0, sizeof(*w));
	// Progress is timed from initialisation, so a bridge that never moves still escalates.
	w->last_progress_ns = now_ns;
}

bool
xb_watchdog_step(struct xb_watchdog_state *w,
                 const char *name,
                 uint64_t submitted,
                 uint64_t attempts,
                 uint64_t prod,
                 uint64_t cons,
                 uint64_t now_ns)
{
	bool degrade = false;
	bool moved = prod != w->last_prod || cons != w->last_cons;
	bool attempts_grew = attempts > w->last_attempts;
	// Progress means the producer or consumer count moved, or the bridge is idle with everything
	// submitted produced and consumed. Attempts that grew while the consumer stood still do not
	// count as idle.
	bool idle_caught_up = prod >= submitted && cons >= prod && !(attempts_grew && cons == w->last_cons);

	if (moved || idle_caught_up) {
		if (w->level > 0) {
			U_LOG_W("%s: bridge recovered at prod=%llu cons=%llu (#1017)", name, (unsigned long long)prod,
			        (unsigned long long)cons);
		}
		w->last_prod = prod;
		w->last_cons = cons;
		w->last_progress_ns = now_ns;
		w->level = 0;
	} else {
		// The stall is measured from the last round that saw progress, not from the previous
		// round.
		int64_t ms = (int64_t)((now_ns - w->last_progress_ns) / 1000000ULL);
		int level = xb_stall_level(ms);
		// Each level is logged once per stall because only a rise is acted on. A jump from 0
		// straight to 2 logs once.
		if (level > w->level) {
			// The link is named from the counters: the producer lags the submissions, or the
			// consumer lags the producer, or both have caught up while attempts keep rising.
			const char *link = prod < submitted ? "PRODUCER link (app adapter -> cross-adapter ring)"
			                   : cons < prod   ? "CONSUMER link (cross-adapter ring -> egress)"
			                                   : "CONSUMER link (frames attempted, no egress progress — "
			                                     "allocators never free)";
			U_LOG_W("%s: %s stalled for %lld ms — submitted=%llu prod=%llu cons=%llu attempts=%llu (#1017)", name,
			        link, (long long)ms, (unsigned long long)submitted, (unsigned long long)prod,
			        (unsigned long long)cons, (unsigned long long)attempts);
			// Degrade is returned only on the rounds where the level rises to 2 or 3, so at most
			// twice per stall; the DEGRADED line is written once per watchdog state.
			if (level >= 2) {
				degrade = true;
				if (!w->degraded_logged) {
					w->degraded_logged = 1;
					U_LOG_W("%s: DEGRADED — no further submissions; the last good egress slot keeps being "
					        "woven (#1017)",
					        name);
				}
			}
			w->level = level;
		}
	}
	// Attempts are remembered every round so growth is judged against the previous round only.
	w->last_attempts = attempts;
	return degrade;
}

/*
 * Slots.
 */

int
xb_choose_fill_slot(const struct xb_egress_slot_state slots[XB_EGRESS_SLOTS], int current_slot)
{
	int best = -1;
	for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
		if (i == current_slot) {
			continue;
		}
		// The <= lets a later slot win a tie. With fences 5, 3, 3 and current slot 0, slot 1 is
		// taken and then replaced by slot 2.
		if (best < 0 || slots[i].fence_value <= slots[best].fence_value) {
			best = i;
		}
	}
	return best;
}

int
xb_pick_slot(const struct xb_egress_slot_state slots[XB_EGRESS_SLOTS],
             uint64_t newest,
             uint64_t completed,
             uint64_t layout_generation,
             bool depth_pick,
             struct xb_pick_counts *counts,
             const char *name)
{
	int pick = -1;
	bool mismatch = false;

	// The slot behind the newest is preferred only once its copy is complete:
	// a slot still being written is never handed to a weave.
	if (depth_pick && newest >= 2) {
		// newest >= 2 keeps newest - 1 at 1 or more, so an empty slot with fence 0 can never match
		// here.
		for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
			if (slots[i].fence_value != newest - 1) {
				continue;
			}
			if (slots[i].layout_generation != layout_generation) {
				mismatch = true;
			} else if (slots[i].fence_value <= completed) {
				pick = i;
			}
			// Only the first slot holding newest - 1 is examined. A slot of another layout or one
			// not yet complete leaves pick at -1 and falls through to the newest-complete scan.
			break;
		}
	}

	if (pick < 0) {
		uint64_t best = 0;
		for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
			uint64_t v = slots[i].fence_value;
			// Empty slots, slots beyond the completed fence and slots no newer than the best so
			// far are passed over. A completed, newer slot of another layout marks a mismatch
			// instead of being picked.
			if (v == 0 || v > completed || v <= best) {
				continue;
			}
			if (slots[i].layout_generation == layout_generation) {
				best = v;
				pick = i;
			} else {
				mismatch = true;
			}
		}
	}

	// A miss with a mismatch seen counts as a stale-layout refusal as well as a none.
	if (pick < 0) {
		counts->none++;
		if (mismatch) {
			counts->stale_layout++;
		}
	} else if (slots[pick].fence_value == newest) {
		counts->seq++;
	} else if (slots[pick].fence_value + 1 == newest) {
		counts->seq_1++;
	} else {
		counts->older++;
	}

	// The distribution is logged each time the total of the four outcome counters reaches a
	// multiple of 1000. in_flight and alloc_busy are not part of the total.
	uint64_t weaves = counts->seq + counts->seq_1 + counts->older + counts->none;
	if (weaves != 0 && weaves % 1000 == 0) {
		U_LOG_I("%s: pick distribution over %llu weaves — seq=%llu seq-1=%llu older=%llu none=%llu (of which "
		        "stale-layout refusals %llu; alloc-busy skips %llu)",
		        name, (unsigned long long)weaves, (unsigned long long)counts->seq,
		        (unsigned long long)counts->seq_1, (unsigned long long)counts->older,
		        (unsigned long long)counts->none, (unsigned long long)counts->stale_layout,
		        (unsigned long long)counts->alloc_busy);
	}
	return pick;
}

int
xb_find_slot_for_seq(const struct xb_egress_slot_state slots[XB_EGRESS_SLOTS],
                     uint64_t layout_generation,
                     struct xb_pick_counts *counts)
{
	int pick = -1;
	for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
		// The newest slot of the layout is picked by fence value alone; completion is not checked,
		// and in_flight counts only successful picks.
		if (slots[i].fence_value == 0 || slots[i].layout_generation != layout_generation) {
			continue;
		}
		if (pick < 0 || slots[i].fence_value > slots[pick].fence_value) {
			pick = i;
		}
	}
	if (pick >= 0) {
		counts->in_flight++;
	}
	return pick;
}

/*
 * Egress sizing by the content box.
 */

// The ring already fits, or a content-sized one is to be built.
static enum xb_sizing_action
xb_sizing_to_content(struct xb_sizing *s, const char *name)
{
	// The content size is compared with the egress ring's current size, not with the worst-case
	// ring size.
	uint32_t w = s->content_width, h = s->content_height;
	if (s->egress_width == w && s->egress_height == h) {
		if (!s->content_sized) {
			s->content_sized = 1;
			U_LOG_W("%s: egress ring %ux%u already matches the content box — no crop needed (#918)", name, w, h);
		}
		return XB_SIZING_KEEP;
	}
	// A size whose build already failed is refused rather than rebuilt, until xb_sizing_built
	// records a success.
	if (s->failed_width == w && s->failed_height == h) {
		return XB_SIZING_REFUSE;
	}
	return XB_SIZING_BUILD_CONTENT_SIZED;
}

enum xb_sizing_action
xb_sizing_decide(struct xb_sizing *s, const char *name, uint32_t w, uint32_t h, uint64_t layout_generation, uint64_t now_ns)
{
	// A zero side is refused before any state changes.
	if (w == 0 || h == 0) {
		return XB_SIZING_REFUSE;
	}
	// The content box is capped by the worst-case ring when one is set, so a box of 4000x3000 in a
	// 3840x2160 ring is treated as 3840x2160.
	if (s->ring_width != 0 && w > s->ring_width) {
		w = s->ring_width;
	}
	if (s->ring_height != 0 && h > s->ring_height) {
		h = s->ring_height;
	}
	// Layout generation 0 counts as new on every call, so it never enters churn.
	bool new_layout = layout_generation == 0 || layout_generation != s->last_layout_generation;
	s->last_layout_generation = layout_generation;

	if (w != s->content_width || h != s->content_height) {
		bool was_churning = s->churning != 0;
		uint64_t prev_change = s->last_content_change_ns;
		s->last_content_change_ns = now_ns != 0 ? now_ns : 1;
		s->content_width = w;
		s->content_height = h;
		// While churning, every further change only records the new box and keeps the ring.
		if (was_churning) {
			return XB_SIZING_KEEP;
		}
		// A second change within 0.5 s in the same layout starts churn. Changes at 1.0 s and 1.3 s
		// churn; 1.0 s and 1.6 s do not.
		if (!new_layout && prev_change != 0 && now_ns >= prev_change && now_ns - prev_change < XB_CHURN_NS) {
			s->churn_entries++;
			s->churning = 1;
			U_LOG_W("%s: content box is churning (%ux%u after %llu ms) — holding a WORST-CASE egress ring and "
			        "cropping on the output device so weaves keep landing through the resize (#918)",
			        name, w, h, (unsigned long long)((now_ns - prev_change) / 1000000ULL));
			// A rebuild is asked for only when the egress ring is not already at the worst-case
			// size and a worst-case size is set.
			bool worst_case = s->egress_width == s->ring_width && s->egress_height == s->ring_height;
			if (!worst_case && s->ring_width != 0 && s->ring_height != 0) {
				return XB_SIZING_REBUILD_WORST_CASE;
			}
			return XB_SIZING_KEEP;
		}
		return xb_sizing_to_content(s, name);
	}

	if (s->churning) {
		if (now_ns < s->last_content_change_ns || now_ns - s->last_content_change_ns < XB_SETTLE_NS) {
			return XB_SIZING_KEEP;
		}
		// From the third churn entry on, churning is never cleared. Every later change then
		// returns KEEP through the churning branch, and the worst-case ring stays for good.
		if (s->churn_entries >= XB_CHURN_LATCH_ENTRIES) {
			if (!s->worst_case_latched) {
				s->worst_case_latched = 1;
				U_LOG_W("%s: %llu churn entries this session — LATCHING the worst-case egress ring for good; the "
				        "output-device crop replaces every further resize rebuild (#1091)",
				        name, (unsigned long long)s->churn_entries);
			}
			return XB_SIZING_KEEP;
		}
		// After 2 s without a change, churn ends and the box is resized once to the content size
		// through xb_sizing_to_content.
		s->settles++;
		s->churning = 0;
		U_LOG_W("%s: content box settled at %ux%u — one realloc back to a content-sized egress ring (#918)", name, w,
		        h);
	}
	return xb_sizing_to_content(s, name);
}

bool
xb_sizing_built(struct xb_sizing *s, const char *name, bool ok)
{
	// A success clears the failed size so that size can be built again later.
	if (ok) {
		s->failed_width = 0;
		s->failed_height = 0;
		return true;
	}
	// The failed size is the current content box, which xb_sizing_to_content then refuses on every
	// later call.
	s->failed_width = s->content_width;
	s->failed_height = s->content_height;
	U_LOG_W("%s: egress ring could not be sized to %ux%u — keeping the worst-case ring and cropping on the output "
	        "device; this size will not be retried (#918)",
	        name, s->content_width, s->content_height);
	return false;
}

/*
 * Creation checks.
 */

const char *
xb_create_precheck(const struct xb_create_check *c, const char *name, uint32_t *out_format)
{
	// Format 0 becomes 28, which the table names R8G8B8A8_UNORM. Only it and 87, B8G8R8A8_UNORM,
	// are accepted.
	uint32_t fmt = c->atlas_format == 0 ? 28 : c->atlas_format;
	*out_format = fmt;
	if (fmt != 28 && fmt != 87) {
		U_LOG_E("%s: unsupported atlas format %s (0x%x) — the bridge builds its ingress, cross-adapter and egress "
		        "rings in the CALLER's format and only the 8-bit BGRA/RGBA UNORM pair is supported (#1178)",
		        name, xb_format_name(fmt), fmt);
		return "unsupported atlas format";
	}
	// D3D12 ends need all four handles and skip the D3D11 fence check entirely.
	if (c->d3d12_ends) {
		if (!c->has_app_device || !c->has_app_queue || !c->has_out_device || !c->has_out_queue) {
			U_LOG_W("%s: D3D12 ends require app/out device AND queue", name);
			return "D3D12 ends incomplete";
		}
		return NULL;
	}
	if (!c->app_has_d3d11_fences) {
		// The HRESULT is printed as its 32-bit pattern in hex.
		U_LOG_W("%s: app device has no ID3D11Device5/Context4 0x%08lx", name, (unsigned long)(uint32_t)c->app_fence_hr);
		return "app device lacks D3D11.4 fences";
	}
	return NULL;
}

/*
 * Deposit keyed-mutex skips.
 */

bool
xb_keyed_mutex_skip_logged(uint64_t skips)
{
	// skips - 1 is taken only after skips is known to be non-zero, so it cannot wrap. 301 gives
	// 300 % 300 == 0 and logs; 302 does not.
	return skips != 0 && (skips - 1) % 300 == 0;
}

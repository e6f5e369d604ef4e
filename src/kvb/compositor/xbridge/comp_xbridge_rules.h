// The cross-adapter bridge's rules, free of any device: format names and
// typeless families, the copy-extent and source-format guards, dirty
// rectangles and their 4-pixel copy boxes, the plane bookkeeping, the
// bandwidth gate with its half-rate latch, the watchdog's stall levels, the
// egress slot to fill and the slot to weave, and the keyed-mutex skip cadence.
//
// Every function takes the time it runs at (monotonic ns) from its caller and
// the bridge's log name ("d3d11 xbridge" or "d3d12 xbridge"), so the rules run
// unchanged in the bridge and in tests.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define XB_EGRESS_SLOTS 3
#define XB_PLANE_COUNT 3
#define XB_LOG_INTERVAL_NS 5000000000ULL

/*
 * Formats.
 */

// The DXGI format's name in log lines ("?" for one this unit does not know).
const char *
xb_format_name(uint32_t fmt);

// The typeless member of the format's family, 0 for a format without one.
uint32_t
xb_format_family(uint32_t fmt);

/*
 * Copy guards.
 */

// The refusal counters of one guard, with the time of its last line.
struct xb_guard
{
	uint64_t refusals;
	uint64_t last_log_ns;
};

// Which end of a copy does not fit the box.
enum xb_extent_fit
{
	XB_EXTENT_FITS = 0,
	XB_EXTENT_DESTINATION, // the source fits, the destination does not
	XB_EXTENT_SOURCE,      // the destination fits, the source does not
	XB_EXTENT_NEITHER,
};

// A side of 0 is unknown and always fits.
enum xb_extent_fit
xb_extent_fit(uint32_t box_w, uint32_t box_h, uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h);

// True when the copy may run; a refusal counts and logs (at most once per 5 s
// of g) and refuses the frame.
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
                     uint64_t now_ns);

enum xb_format_verdict
{
	XB_FORMAT_ACCEPTED = 0,
	XB_FORMAT_CROSS_FAMILY,
	XB_FORMAT_SAME_FAMILY_ENCODING,
	XB_FORMAT_NO_FAMILY,
};

enum xb_format_verdict
xb_judge_source_format(uint32_t chain_fmt, uint32_t src_fmt);

// The sentence that explains a refusal (NULL for an accepted source).
const char *
xb_format_sentence(enum xb_format_verdict v);

// True when a source of src_fmt may be copied into a chain of chain_fmt;
// a refusal counts and logs (at most once per 5 s of g).
bool
xb_check_source_format(
    struct xb_guard *g, const char *name, uint32_t chain_fmt, uint32_t src_fmt, const char *place, uint64_t now_ns);

/*
 * Rectangles.
 */

struct xb_rect
{
	int32_t x, y, w, h;
};

static inline bool
xb_rect_empty(const struct xb_rect *r)
{
	return r->w <= 0 || r->h <= 0;
}

// Adds r to *acc: an empty r changes nothing, an empty *acc is replaced,
// otherwise the bounding box of both.
void
xb_rect_union(struct xb_rect *acc, const struct xb_rect *r);

// The copy box of a dirty rectangle: widened outward to multiples of 4,
// clipped to (0, 0)-(usable_w, usable_h). False when the box is empty.
bool
xb_copy_box(const struct xb_rect *dirty, uint32_t usable_w, uint32_t usable_h, struct xb_rect *out_box);

// A visible rectangle clamped to the usable size; (0, 0, 0, 0) when nothing
// of it is left.
struct xb_rect
xb_clamp_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t usable_w, uint32_t usable_h);

/*
 * Planes.
 */

enum xb_plane_kind
{
	XB_PLANE_LOCAL2D = 0,
	XB_PLANE_BACKDROP = 1,
	XB_PLANE_MASK = 2,
};

// "Local2D", "backdrop", "authored mask"; "?" for another kind.
const char *
xb_plane_long_name(int kind);

// "local2d", "backdrop", "mask"; "plane?" for another kind.
const char *
xb_plane_short_name(int kind);

// The part of a plane record that decides what is copied.
struct xb_plane_state
{
	uint8_t allocated;
	uint8_t bound;
	uint32_t bytes_per_pixel;
	uint32_t ring_width, ring_height;
	uint32_t source_width, source_height;

	uint64_t slot_generation[XB_EGRESS_SLOTS];
	struct xb_rect dirty[XB_EGRESS_SLOTS];

	uint64_t rect_generation;
	struct xb_rect rect;
	uint8_t rect_set;
	struct xb_rect prev;

	uint64_t report_bytes;
	uint64_t copies;
	uint64_t change_skips;
	uint64_t window_bytes;

	uint8_t half_rate;
	uint64_t half_rate_phase;
};

// The source size capped by the ring size (a source size of 0 counts as the
// ring size).
void
xb_plane_usable_size(const struct xb_plane_state *p, uint32_t *out_w, uint32_t *out_h);

// Every slot dirty over the whole usable plane; the previous rectangle's size
// becomes 0.
void
xb_plane_reset_rects(struct xb_plane_state *p);

// Sets the visible rectangle in source pixels; generation 0 clears it.
// Ignored unless allocated and bound.
void
xb_plane_set_rect(struct xb_plane_state *p, uint64_t generation, int32_t x, int32_t y, int32_t w, int32_t h);

// Decides the copy of the plane into egress slot u for the submission value.
// True with the box to copy; false when nothing is copied (a change-skip is
// counted when the plane had something to carry).
bool
xb_plane_plan_copy(struct xb_plane_state *p, uint64_t value, int slot, struct xb_rect *out_box);

// Books a copy planned for slot u; returns its bytes.
uint64_t
xb_plane_commit_copy(struct xb_plane_state *p, int slot, const struct xb_rect *box);

// The plane flag and copied generation an egress slot records: true when the
// plane is allocated, has a rectangle and the slot holds its current non-zero
// rect generation.
bool
xb_plane_slot_current(const struct xb_plane_state *p, int slot);

/*
 * Bandwidth gate.
 */

#define XB_GATE_WINDOW_NS 1000000000ULL
#define XB_GATE_BYTES_PER_S 2000000000ULL
#define XB_GATE_PLANES_MIN_BYTES_PER_S 250000000ULL
#define XB_GATE_RELEASE_NS 5000000000ULL

struct xb_gate
{
	uint64_t window_start_ns;
	uint64_t atlas_bytes;
	uint64_t plane_bytes;
	uint64_t inside_gate_since_ns;
	uint8_t atlas_cost_warned;
};

// Runs the gate after one transported submission; planes' window bytes must
// already hold the plane copies of that submission.
void
xb_bandwidth_gate(struct xb_gate *g,
                  struct xb_plane_state planes[XB_PLANE_COUNT],
                  const char *name,
                  uint64_t atlas_bytes,
                  uint64_t plane_bytes,
                  uint64_t value,
                  uint64_t now_ns);

/*
 * Watchdog.
 */

#define XB_WATCHDOG_PERIOD_MS 250

struct xb_watchdog_state
{
	uint64_t last_prod, last_cons, last_attempts;
	uint64_t last_progress_ns;
	int level;
	uint8_t degraded_logged;
};

// The stall level of a link that made no progress for ms.
int
xb_stall_level(int64_t ms);

void
xb_watchdog_init(struct xb_watchdog_state *w, uint64_t now_ns);

// One round of the watchdog. True when the bridge must become degraded.
bool
xb_watchdog_step(struct xb_watchdog_state *w,
                 const char *name,
                 uint64_t submitted,
                 uint64_t attempts,
                 uint64_t prod,
                 uint64_t cons,
                 uint64_t now_ns);

/*
 * Slots.
 */

struct xb_egress_slot_state
{
	uint64_t fence_value; // 0 = empty
	uint64_t layout_generation;
};

// The egress slot a new submission fills: of the slots other than current,
// the one with the smallest fence value, the higher index on a tie.
int
xb_choose_fill_slot(const struct xb_egress_slot_state slots[XB_EGRESS_SLOTS], int current_slot);

struct xb_pick_counts
{
	uint64_t seq, seq_1, older, none, stale_layout, in_flight, alloc_busy;
};

// The slot to weave: the newest slot of the requested layout whose copy the
// consumer fence shows complete; with depth_pick the one behind the newest is
// preferred when it is complete. Never a slot whose copy is not known to be
// complete. Counts the pick. -1 when none.
int
xb_pick_slot(const struct xb_egress_slot_state slots[XB_EGRESS_SLOTS],
             uint64_t newest,
             uint64_t completed,
             uint64_t layout_generation,
             bool depth_pick,
             struct xb_pick_counts *counts,
             const char *name);

// The fallback pick of an in-flight slot for a device that waits on the GPU:
// the newest slot of the layout, complete or not. -1 when none.
int
xb_find_slot_for_seq(const struct xb_egress_slot_state slots[XB_EGRESS_SLOTS],
                     uint64_t layout_generation,
                     struct xb_pick_counts *counts);

/*
 * Egress sizing by the content box.
 */

#define XB_CHURN_NS 500000000ULL
#define XB_SETTLE_NS 2000000000ULL
#define XB_CHURN_LATCH_ENTRIES 3

// The content box and the egress ring's sizing state of one bridge.
struct xb_sizing
{
	uint32_t ring_width, ring_height;     // worst case; 0 = no ring size set
	uint32_t egress_width, egress_height; // 0 = no egress ring
	uint8_t content_sized;
	uint32_t failed_width, failed_height;
	uint32_t content_width, content_height;
	uint64_t last_content_change_ns; // 0 = never
	uint64_t last_layout_generation;
	uint8_t churning;
	uint64_t churn_entries;
	uint64_t settles;
	uint8_t worst_case_latched;
};

// What the bridge does for a new content box.
enum xb_sizing_action
{
	XB_SIZING_REFUSE = 0,          // false, nothing to do
	XB_SIZING_KEEP,                // true, the ring stays
	XB_SIZING_REBUILD_WORST_CASE,  // rebuild a ring of the ring size, then true
	XB_SIZING_BUILD_CONTENT_SIZED, // build a ring of the content box, then report with xb_sizing_built
};

// The churn rule: a box that changes within 0.5 s of the last change in the
// same layout holds a worst-case ring until it has been still for 2 s; after
// three such entries the worst-case ring is kept for good.
enum xb_sizing_action
xb_sizing_decide(struct xb_sizing *s, const char *name, uint32_t w, uint32_t h, uint64_t layout_generation, uint64_t now_ns);

// After XB_SIZING_BUILD_CONTENT_SIZED: ok tells whether the content-sized ring
// was built. Returns the result of the size request; on false the caller
// rebuilds a worst-case ring when a ring size is set (the size is not retried).
bool
xb_sizing_built(struct xb_sizing *s, const char *name, bool ok);

/*
 * Creation checks.
 */

// What creation knows before it makes anything.
struct xb_create_check
{
	uint8_t d3d12_ends;
	uint32_t atlas_format; // 0 = R8G8B8A8_UNORM
	// D3D12 ends: the caller's devices and queues.
	uint8_t has_app_device, has_app_queue, has_out_device, has_out_queue;
	// D3D11 ends: the app device has ID3D11Device5 and its context ID3D11DeviceContext4.
	uint8_t app_has_d3d11_fences;
	// The failing QueryInterface's HRESULT when they are missing.
	int32_t app_fence_hr;
};

// The chain's format (0 becomes 28) in *out_format and NULL when creation may
// go on; else the reason creation fails with, logged.
const char *
xb_create_precheck(const struct xb_create_check *c, const char *name, uint32_t *out_format);

/*
 * Deposit keyed-mutex skips.
 */

// Whether the skips-th skip (counting from 1) writes its line: the 1st, the
// 301st, the 601st...
bool
xb_keyed_mutex_skip_logged(uint64_t skips);

KVB_EXTERN_C_END

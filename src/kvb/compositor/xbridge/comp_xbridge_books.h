// The cross-adapter bridge's bookkeeping, free of any device: the retire ring
// of superseded ingress sources, the command-allocator rotation and its busy
// test, the ingress path and mode transitions, the app-device wait values,
// the drain's time-out line and the session statistics written at quiesce.
//
// Like the rules (comp_xbridge_rules.h), every function takes the time it
// runs at and the bridge's log name from its caller.
#pragma once

#include "comp_xbridge_rules.h"

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

/*
 * Retire ring.
 */

#define XB_RETIRE_ENTRIES 4
#define XB_DRAIN_TIMEOUT_MS 2000

struct xb_retire_entry
{
	void *resource; // NULL = free
	uint64_t value; // the producer's newest submission when it was retired
};

struct xb_retire_ring
{
	struct xb_retire_entry entries[XB_RETIRE_ENTRIES];
};

// Gives up one reference of a resource.
typedef void (*xb_release_fn)(void *resource);

// Releases every entry whose value the producer has reached; the count.
uint32_t
xb_retire_reap(struct xb_retire_ring *r, uint64_t producer_completed, xb_release_fn release);

// Stores the resource in the first free entry. With every entry in use the
// reference is dropped without release, *leaked_opens grows and the
// "[XBRIDGE]" line goes out at ERROR at most once per 5 s of *last_log_ns
// (one timestamp for the whole process). False when dropped.
bool
xb_retire_store(struct xb_retire_ring *r,
                void *resource,
                uint64_t submitted,
                uint64_t *leaked_opens,
                uint64_t *last_log_ns,
                uint64_t now_ns);

// Empties the ring: releases every entry when release is set, else drops
// them (a teardown whose drain failed). The count of entries.
uint32_t
xb_retire_clear(struct xb_retire_ring *r, xb_release_fn release);

/*
 * Command allocators.
 */

#define XB_ALLOCATORS 3

static inline int
xb_allocator_index(uint64_t value)
{
	return (int)(value % XB_ALLOCATORS);
}

// True when allocator k may still be executing: its last value on either side
// is non-zero and not yet reached by that side's fence.
bool
xb_allocator_busy(const uint64_t producer_values[XB_ALLOCATORS],
                  const uint64_t consumer_values[XB_ALLOCATORS],
                  int k,
                  uint64_t producer_completed,
                  uint64_t consumer_completed);

/*
 * Two-slot rings.
 */

// The ingress ring and the cross-adapter ring (atlas and planes) have two
// slots, taken by the parity of the submission value. A slot's last user is
// the submission two values back, not the allocator's three, and values may
// skip: each slot keeps the value that last used it, and may be written again
// only once its reader's fence has reached that value.
static inline int
xb_pair_slot(uint64_t value)
{
	return (int)(value & 1u);
}

// True when the slot's last user may still be read: its value is non-zero
// and the reading side's fence has not reached it.
bool
xb_pair_slot_busy(const uint64_t last_values[2], int slot, uint64_t reader_completed);

/*
 * Ingress.
 */

enum xb_ingress_path
{
	XB_INGRESS_PATH_DIRECT = 0, // the bound source is read in place
	XB_INGRESS_PATH_STAGED,     // the caller's texture goes through the ingress ring
};

enum xb_ingress_path
xb_ingress_path(uint32_t ingress_mode, bool adaptive_source_ready, bool has_bound_source);

// Adaptive ingress: how long the source named on each frame has stayed the
// same. A source is opened for reading in place once it was first seen more
// than XB_SOURCE_STABLE_NS ago.
#define XB_SOURCE_STABLE_NS 250000000LL

struct xb_source_watch
{
	const void *last_identity; // null: none seen yet
	int64_t first_seen_ns;
	uint64_t changes; // the source changed (the first one seen does not count)
};

enum xb_source_step
{
	XB_SOURCE_STAGE = 0, // this frame stages
	XB_SOURCE_OPEN,      // stable: open it in place (this frame still stages)
};

enum xb_source_step
xb_source_watch_step(struct xb_source_watch *w, const void *identity, int64_t now_ns);

enum xb_latch_step
{
	XB_LATCH_ALREADY = 0, // staged already: true, nothing to do
	XB_LATCH_REFUSED,     // D3D12 ends: logged, false
	XB_LATCH_GO,          // allocate the ingress ring, then xb_latch_done
};

enum xb_latch_step
xb_latch_decide(uint32_t ingress_mode, bool d3d12_ends, const char *name, const char *reason);

// After the ingress ring stands: the mode becomes staged, the adaptive
// readiness clears; true when an adaptive source must be retired.
bool
xb_latch_done(uint32_t *ingress_mode, uint8_t *adaptive_source_ready, bool has_bound_source, const char *name,
              const char *reason);

// The submission value the app device waits for before it reuses the atlas:
// the newest submission (direct), the newest direct one (adaptive), 0 (staged).
uint64_t
xb_atlas_wait_value(uint32_t ingress_mode, uint64_t submitted, uint64_t last_direct_value);

// True when the app device must wait for value now; records it.
bool
xb_app_wait_due(bool back_fence, uint64_t value, uint64_t *last_app_wait);

/*
 * Drains and statistics.
 */

// The line of a drain that did not complete; its caller drops the resources.
void
xb_log_drain_timeout(const char *name, const char *place, uint64_t completed, uint64_t value);

// What quiesce reports.
struct xb_session_stats
{
	uint64_t frames_bridged;
	struct xb_pick_counts picks;
	uint64_t egress_rebuilds, churn_entries, settles;
	uint8_t worst_case_latched;
	uint64_t format_refusals;
	uint32_t atlas_format;
	uint64_t extent_refusals;
	uint32_t ring_width, ring_height, egress_width, egress_height;
	uint32_t ingress_mode;
	uint64_t source_rebinds, churn_without_reopen, leaked_opens;
};

void
xb_log_session_stats(const char *name, const struct xb_session_stats *s, const struct xb_plane_state planes[XB_PLANE_COUNT]);

/*
 * Content probe.
 */

#define XB_PROBE_SIDE 64
#define XB_PROBE_INTERVAL_NS 1000000000ULL

// The centred square the probe samples from an egress ring of ew x eh.
void
xb_probe_square(uint32_t ew, uint32_t eh, uint32_t *out_left, uint32_t *out_top, uint32_t *out_w, uint32_t *out_h);

// True when a sample may be taken now: a second after the last readback.
bool
xb_probe_due(uint64_t last_probe_ns, uint64_t now_ns);

struct xb_probe_tally
{
	uint64_t total, nonzero, alpha_nonzero, sum;
};

// Counts w x h pixels of bytes_per_pixel bytes in rows of pitch bytes:
// colour in any of the first three bytes, alpha in the fourth (when there
// is one), and the sum of the first three.
void
xb_probe_tally_pixels(
    const uint8_t *data, uint32_t pitch, uint32_t w, uint32_t h, uint32_t bytes_per_pixel, struct xb_probe_tally *out);

// "CONTENT (colour present)", "OPAQUE BLACK (alpha written, colour zero)" or
// "EMPTY OR TRANSPARENT — ambiguous".
const char *
xb_probe_verdict(const struct xb_probe_tally *t);

void
xb_log_probe(const char *name, int slot, uint32_t fmt, uint32_t w, uint32_t h, const struct xb_probe_tally *t);

KVB_EXTERN_C_END

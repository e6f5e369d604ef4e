// The cross-adapter bridge's bookkeeping (see comp_xbridge_books.h).
#include "comp_xbridge_books.h"
#include "comp_xbridge.h"

#include "u_logging.h"

#include <stddef.h>

/*
 * Retire ring.
 */

uint32_t
xb_retire_reap(struct xb_retire_ring *r, uint64_t producer_completed, xb_release_fn release)
{
	// Scans all XB_RETIRE_ENTRIES slots, not just a prefix, because xb_retire_store fills
	// whichever slot is free first, so slot order says nothing about age. For example, with
	// entries at 5 and 7 and producer_completed 6, only the entry at 5 is released and the count
	// is 1.
	uint32_t n = 0;
	for (int i = 0; i < XB_RETIRE_ENTRIES; i++) {
		struct xb_retire_entry *e = &r->entries[i];
		// A NULL resource marks a free slot, so free slots are skipped whatever their value.
		if (e->resource != NULL && producer_completed >= e->value) {
			release(e->resource);
			// Clearing the slot after release is what frees it for xb_retire_store and keeps a
			// later reap or clear from releasing the same reference twice.
			e->resource = NULL;
			e->value = 0;
			n++;
		}
	}
	return n;
}

bool
xb_retire_store(struct xb_retire_ring *r,
                void *resource,
                uint64_t submitted,
                uint64_t *leaked_opens,
                uint64_t *last_log_ns,
                uint64_t now_ns)
{
	// With no resource there is nothing to keep, so this counts as stored and touches neither the
	// ring nor the counters.
	if (resource == NULL) {
		return true;
	}
	// Takes the first free slot; reap compares every slot on its own, so the position does not
	// matter.
	for (int i = 0; i < XB_RETIRE_ENTRIES; i++) {
		struct xb_retire_entry *e = &r->entries[i];
		if (e->resource == NULL) {
			e->resource = resource;
			e->value = submitted;
			return true;
		}
	}
	(*leaked_opens)++;
	// A zero *last_log_ns means nothing has been logged yet. The now_ns < *last_log_ns test
	// catches a clock that went backwards, where the unsigned subtraction would otherwise wrap to
	// a huge gap.
	if (*last_log_ns == 0 || now_ns < *last_log_ns || now_ns - *last_log_ns >= XB_LOG_INTERVAL_NS) {
		*last_log_ns = now_ns != 0 ? now_ns : 1;
		U_LOG_E("[XBRIDGE] ingress retire ring full — DROPPING a superseded source open without release "
		        "(leaks=%llu). The producer link has stalled; never wait here, the render thread holds "
		        "render_mutex (#918 PR 6, throttled)",
		        (unsigned long long)*leaked_opens);
	}
	// The resource is neither kept in the ring nor released here.
	return false;
}

uint32_t
xb_retire_clear(struct xb_retire_ring *r, xb_release_fn release)
{
	// Counts every occupied slot whether or not release is given, so the count is the number of
	// references the ring gave up, released or only forgotten.
	uint32_t n = 0;
	for (int i = 0; i < XB_RETIRE_ENTRIES; i++) {
		struct xb_retire_entry *e = &r->entries[i];
		if (e->resource != NULL) {
			if (release != NULL) {
				release(e->resource);
			}
			n++;
		}
		// Every slot is reset, free ones included, so the ring is empty afterwards whichever
		// branch ran.
		e->resource = NULL;
		e->value = 0;
	}
	return n;
}

/*
 * Command allocators.
 */

bool
xb_allocator_busy(const uint64_t producer_values[XB_ALLOCATORS],
                  const uint64_t consumer_values[XB_ALLOCATORS],
                  int k,
                  uint64_t producer_completed,
                  uint64_t consumer_completed)
{
	// An index outside the rotation counts as busy, so a bad index can never lead to an allocator
	// being reused.
	if (k < 0 || k >= XB_ALLOCATORS) {
		return true;
	}
	// Zero means the allocator was never used on that side. For example, producer_values[k] = 9
	// with producer_completed 8 is busy; at 9 the producer side is free, and the consumer side is
	// checked the same way.
	return (producer_values[k] != 0 && producer_completed < producer_values[k]) ||
	       (consumer_values[k] != 0 && consumer_completed < consumer_values[k]);
}

bool
xb_pair_slot_busy(const uint64_t last_values[2], int slot, uint64_t reader_completed)
{
	// Only slots 0 and 1 exist; any other slot counts as busy.
	if (slot < 0 || slot > 1) {
		return true;
	}
	// For example, last_values[1] = 7 with reader_completed 5 is busy; at 7 or above, or with a
	// stored 0, the slot may be written.
	return last_values[slot] != 0 && reader_completed < last_values[slot];
}

/*
 * Ingress.
 */

enum xb_ingress_path
xb_ingress_path(uint32_t ingress_mode, bool adaptive_source_ready, bool has_bound_source)
{
	// Direct mode always reads in place. Adaptive mode does so only once the source is both ready
	// and bound, and staged or any other mode takes the ring.
	if (ingress_mode == COMP_XBRIDGE_INGRESS_DIRECT ||
	    (ingress_mode == COMP_XBRIDGE_INGRESS_ADAPTIVE && adaptive_source_ready && has_bound_source)) {
		return XB_INGRESS_PATH_DIRECT;
	}
	return XB_INGRESS_PATH_STAGED;
}

enum xb_latch_step
xb_latch_decide(uint32_t ingress_mode, bool d3d12_ends, const char *name, const char *reason)
{
	// Already staged: the ring exists and there is nothing to latch.
	if (ingress_mode == COMP_XBRIDGE_INGRESS_STAGED) {
		return XB_LATCH_ALREADY;
	}
	// D3D12 ends have no staged path, so the latch is refused and logged instead of being carried
	// out.
	if (d3d12_ends) {
		U_LOG_W("%s: staged ingress is not available with D3D12 ends (%s) — staying on Option I, which needs no "
		        "share and no back-fence open on this path (#918 D12-3a)",
		        name, reason);
		return XB_LATCH_REFUSED;
	}
	return XB_LATCH_GO;
}

bool
xb_latch_done(uint32_t *ingress_mode, uint8_t *adaptive_source_ready, bool has_bound_source, const char *name,
              const char *reason)
{
	// Worked out before the mode is overwritten, because afterwards the mode is always staged and
	// the adaptive case could no longer be seen.
	bool retire = *ingress_mode == COMP_XBRIDGE_INGRESS_ADAPTIVE && has_bound_source;
	*adaptive_source_ready = 0;
	*ingress_mode = COMP_XBRIDGE_INGRESS_STAGED;
	U_LOG_W("%s: %s — using the staged ingress ring (one extra app-device copy per frame) (#918)", name, reason);
	return retire;
}

uint64_t
xb_atlas_wait_value(uint32_t ingress_mode, uint64_t submitted, uint64_t last_direct_value)
{
	// Staged mode, or any other mode, gives 0, which xb_app_wait_due always turns into no wait.
	switch (ingress_mode) {
	case COMP_XBRIDGE_INGRESS_DIRECT: return submitted;
	case COMP_XBRIDGE_INGRESS_ADAPTIVE: return last_direct_value;
	default: return 0;
	}
}

bool
xb_app_wait_due(bool back_fence, uint64_t value, uint64_t *last_app_wait)
{
	// Fence values only grow, so a value at or below one already waited for is already covered.
	// For example, with *last_app_wait at 10, a value of 10 gives false and a value of 12 gives
	// true and records 12.
	if (!back_fence || value == 0 || value <= *last_app_wait) {
		return false;
	}
	*last_app_wait = value;
	return true;
}

/*
 * Drains and statistics.
 */

void
xb_log_drain_timeout(const char *name, const char *place, uint64_t completed, uint64_t value)
{
	U_LOG_W("%s: %s drain timed out at %llu/%llu after %d ms — LEAKING the resources rather than freeing them "
	        "under an in-flight copy (#918)",
	        name, place, (unsigned long long)completed, (unsigned long long)value, XB_DRAIN_TIMEOUT_MS);
}

void
xb_log_session_stats(const char *name, const struct xb_session_stats *s, const struct xb_plane_state planes[XB_PLANE_COUNT])
{
	const struct xb_pick_counts *p = &s->picks;
	// The first line is written only when at least one pick was counted.
	if (p->seq + p->seq_1 + p->older + p->none != 0) {
		U_LOG_W("%s: %llu frames bridged; picks seq=%llu seq-1=%llu older=%llu none=%llu in-flight=%llu "
		        "(stale-layout refusals %llu; alloc-busy skips %llu); egress rebuilds %llu (resize-churn entries "
		        "%llu, settles %llu%s)",
		        name, (unsigned long long)s->frames_bridged, (unsigned long long)p->seq,
		        (unsigned long long)p->seq_1, (unsigned long long)p->older, (unsigned long long)p->none,
		        (unsigned long long)p->in_flight, (unsigned long long)p->stale_layout,
		        (unsigned long long)p->alloc_busy, (unsigned long long)s->egress_rebuilds,
		        (unsigned long long)s->churn_entries, (unsigned long long)s->settles,
		        s->worst_case_latched ? ", LATCHED worst-case" : "");
	}
	if (s->format_refusals != 0) {
		U_LOG_E("%s: %llu submits/binds REFUSED on a DXGI format mismatch — the chain is %s (0x%x) (#1178)", name,
		        (unsigned long long)s->format_refusals, xb_format_name(s->atlas_format), s->atlas_format);
	}
	if (s->extent_refusals != 0) {
		U_LOG_E("%s: %llu submits REFUSED on a copy-extent mismatch — the chain is %ux%u worst-case / %ux%u egress "
		        "(#1178)",
		        name, (unsigned long long)s->extent_refusals, s->ring_width, s->ring_height, s->egress_width,
		        s->egress_height);
	}
	// The adaptive counters are reported only when the session ran in adaptive mode.
	if (s->ingress_mode == COMP_XBRIDGE_INGRESS_ADAPTIVE) {
		U_LOG_W("%s: adaptive ingress — %llu settled source re-binds, %llu churn changes that never re-opened, %llu "
		        "leaked opens (must be 0) (#918 PR 6)",
		        name, (unsigned long long)s->source_rebinds, (unsigned long long)s->churn_without_reopen,
		        (unsigned long long)s->leaked_opens);
	}
	for (int k = 0; k < XB_PLANE_COUNT; k++) {
		const struct xb_plane_state *pl = &planes[k];
		// Planes that were never allocated and never copied are left out of the report.
		if (!pl->allocated && pl->copies == 0) {
			continue;
		}
		U_LOG_W("%s: %s plane — %llu copies, %llu change-skips%s (#918 Phase 2a)", name, xb_plane_long_name(k),
		        (unsigned long long)pl->copies, (unsigned long long)pl->change_skips,
		        pl->half_rate ? ", LATCHED to half rate by the bandwidth gate" : "");
	}
}

/*
 * Content probe.
 */

void
xb_probe_square(uint32_t ew, uint32_t eh, uint32_t *out_left, uint32_t *out_top, uint32_t *out_w, uint32_t *out_h)
{
	// Clamps the square to the egress size, so the subtractions below cannot wrap. For example, ew
	// = 100 and eh = 40 give w = 64, h = 40, left = 18 and top = 0.
	uint32_t w = ew < XB_PROBE_SIDE ? ew : XB_PROBE_SIDE;
	uint32_t h = eh < XB_PROBE_SIDE ? eh : XB_PROBE_SIDE;
	*out_w = w;
	*out_h = h;
	*out_left = (ew - w) / 2;
	*out_top = (eh - h) / 2;
}

bool
xb_probe_due(uint64_t last_probe_ns, uint64_t now_ns)
{
	// Uses the same throttle test as xb_retire_store: zero means never probed, and a backwards
	// clock allows a probe at once.
	return last_probe_ns == 0 || now_ns < last_probe_ns || now_ns - last_probe_ns >= XB_PROBE_INTERVAL_NS;
}

void
xb_probe_tally_pixels(
    const uint8_t *data, uint32_t pitch, uint32_t w, uint32_t h, uint32_t bytes_per_pixel, struct xb_probe_tally *out)
{
	*out = (struct xb_probe_tally){0, 0, 0, 0};
	for (uint32_t y = 0; y < h; y++) {
		// Rows are stepped by pitch, not by w × bytes_per_pixel, and the product is taken in
		// size_t so that a large y × pitch does not overflow 32 bits.
		const uint8_t *row = data + (size_t)y * pitch;
		for (uint32_t x = 0; x < w; x++) {
			const uint8_t *px = row + (size_t)x * bytes_per_pixel;
			out->total++;
			uint32_t colour = 0;
			// Adds at most three bytes, and fewer when a pixel is narrower. For example, bytes 10,
			// 0, 5, 255 give colour 15, count as both nonzero and alpha_nonzero, and add 15 to
			// sum.
			for (uint32_t c = 0; c < 3 && c < bytes_per_pixel; c++) {
				colour += px[c];
			}
			if (colour != 0) {
				out->nonzero++;
			}
			// The fourth byte is read as alpha only when a pixel has more than three bytes.
			if (bytes_per_pixel > 3 && px[3] != 0) {
				out->alpha_nonzero++;
			}
			out->sum += colour;
		}
	}
}

const char *
xb_probe_verdict(const struct xb_probe_tally *t)
{
	// Colour is checked before alpha, so any colour at all decides the verdict even when alpha is
	// also set.
	if (t->nonzero > 0) {
		return "CONTENT (colour present)";
	}
	if (t->alpha_nonzero > 0) {
		return "OPAQUE BLACK (alpha written, colour zero)";
	}
	return "EMPTY OR TRANSPARENT — ambiguous";
}

void
xb_log_probe(const char *name, int slot, uint32_t fmt, uint32_t w, uint32_t h, const struct xb_probe_tally *t)
{
	U_LOG_W("%s: CONTENT PROBE slot=%d %s %ux%u — nonzero=%llu/%llu alpha_nonzero=%llu sum=%llu — %s (#1178). A "
	        "moving `sum` across samples is the strongest evidence of live transport; all-zero means EITHER the "
	        "destination received nothing OR the sampled square is legitimately transparent, which is the normal "
	        "reading for a transparent-background app. This probe watches the EGRESS only — it cannot see anything "
	        "that goes wrong between there and the panel.",
	        name, slot, xb_format_name(fmt), w, h, (unsigned long long)t->nonzero, (unsigned long long)t->total,
	        (unsigned long long)t->alpha_nonzero, (unsigned long long)t->sum, xb_probe_verdict(t));
}

enum xb_source_step
xb_source_watch_step(struct xb_source_watch *w, const void *identity, int64_t now_ns)
{
	// A new identity restarts the stability clock. The first identity seen after NULL does not
	// count as a change.
	if (identity != w->last_identity) {
		if (w->last_identity != NULL) {
			w->changes++;
		}
		w->last_identity = identity;
		w->first_seen_ns = now_ns;
		return XB_SOURCE_STAGE;
	}
	// The test is the same as elapsed ≥ XB_SOURCE_STABLE_NS. For example, first seen at 100 ms and
	// now at 350 ms gives 250,000,000 > 249,999,999, so the source is opened.
	return now_ns - w->first_seen_ns > XB_SOURCE_STABLE_NS - 1 ? XB_SOURCE_OPEN : XB_SOURCE_STAGE;
}

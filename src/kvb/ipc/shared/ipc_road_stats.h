// Where a frame's time goes on the service road: each end adds the durations
// of its phases per frame, and every 10 s the averages are written as one
// warning line, "[ROAD] site=<site> frames=<n> <phase>_us=<avg> ...", which
// the service road benchmark reads from the logs; what is left when a client
// goes is written then. Lock-free: several
// threads (one per client connection) may add at once. Below, which frames
// of a client reached its window (ipc_frame_road), reported as one line
// when the client goes.
#pragma once

#include "u_logging.h"

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_ROAD_MAX_PHASES 5
#define IPC_ROAD_WINDOW_NS 10000000000LL

struct ipc_road_stats
{
	const char *site;
	const char *phase[IPC_ROAD_MAX_PHASES]; // null after the last phase
	uint64_t frames;
	uint64_t ns[IPC_ROAD_MAX_PHASES];
	int64_t window_start_ns;
};

// The sites of the module (each program and library has its own) that
// added a frame, for ipc_road_stats_flush_all.
#define IPC_ROAD_MAX_SITES 32
__attribute__((selectany)) struct ipc_road_stats *ipc_road_stats_sites[IPC_ROAD_MAX_SITES] = {NULL};
__attribute__((selectany)) int ipc_road_stats_site_count = 0;

// Writes the window's averages as one line, when it holds any frame.
static inline void
ipc_road_stats_write(struct ipc_road_stats *s, int64_t start_ns, int64_t now_ns)
{
	const uint64_t n = __atomic_exchange_n(&s->frames, 0, __ATOMIC_ACQ_REL);
	char line[256];
	int at = 0;
	for (int i = 0; i < IPC_ROAD_MAX_PHASES && s->phase[i] != NULL && at < (int)sizeof(line); i++) {
		const uint64_t total = __atomic_exchange_n(&s->ns[i], 0, __ATOMIC_ACQ_REL);
		at += snprintf(line + at, sizeof(line) - (size_t)at, " %s_us=%llu", s->phase[i],
		               (unsigned long long)(n != 0 ? total / n / 1000 : 0));
	}
	if (n == 0) {
		return;
	}
	U_LOG_W("[ROAD] site=%s frames=%llu%s window_s=%lld", s->site, (unsigned long long)n, line,
	        (long long)((now_ns - start_ns) / 1000000000LL));
}

// Adds one frame's phase durations (ns, one per named phase) at now_ns and
// writes the averages once the window has passed.
static inline void
ipc_road_stats_add(struct ipc_road_stats *s, const int64_t *phase_ns, int64_t now_ns)
{
	for (int i = 0; i < IPC_ROAD_MAX_PHASES && s->phase[i] != NULL; i++) {
		__atomic_fetch_add(&s->ns[i], (uint64_t)(phase_ns[i] > 0 ? phase_ns[i] : 0), __ATOMIC_RELAXED);
	}
	__atomic_fetch_add(&s->frames, 1, __ATOMIC_RELAXED);
	int64_t start = __atomic_load_n(&s->window_start_ns, __ATOMIC_ACQUIRE);
	if (start == 0) {
		// The site's first frame: listed once, by the thread that starts
		// its first window.
		if (__atomic_compare_exchange_n(&s->window_start_ns, &start, now_ns, false, __ATOMIC_ACQ_REL,
		                                __ATOMIC_ACQUIRE)) {
			const int i = __atomic_fetch_add(&ipc_road_stats_site_count, 1, __ATOMIC_ACQ_REL);
			if (i < IPC_ROAD_MAX_SITES) {
				__atomic_store_n(&ipc_road_stats_sites[i], s, __ATOMIC_RELEASE);
			}
		}
		return;
	}
	if (now_ns - start < IPC_ROAD_WINDOW_NS ||
	    !__atomic_compare_exchange_n(&s->window_start_ns, &start, now_ns, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		return;
	}
	ipc_road_stats_write(s, start, now_ns);
}

// Writes what every site of the module added since its last line (a run
// shorter than the window writes no line otherwise); called when a client
// goes, on either end.
static inline void
ipc_road_stats_flush_all(int64_t now_ns)
{
	const int count = __atomic_load_n(&ipc_road_stats_site_count, __ATOMIC_ACQUIRE);
	for (int i = 0; i < count && i < IPC_ROAD_MAX_SITES; i++) {
		struct ipc_road_stats *s = __atomic_load_n(&ipc_road_stats_sites[i], __ATOMIC_ACQUIRE);
		if (s == NULL) {
			continue;
		}
		int64_t start = __atomic_load_n(&s->window_start_ns, __ATOMIC_ACQUIRE);
		if (start != 0 &&
		    __atomic_compare_exchange_n(&s->window_start_ns, &start, now_ns, false, __ATOMIC_ACQ_REL,
		                                __ATOMIC_ACQUIRE)) {
			ipc_road_stats_write(s, start, now_ns);
		}
	}
}

// One client's frames on the road, by the frame id the service handed out
// when the client asked for its frame: the ids the client committed, the id
// of the picture its atlas holds, the ids woven and presented. The committed
// id comes from the client's memory, so it is checked at the commit: it must
// be above the last accepted one and no higher than the last id handed out;
// any other is refused, counted, and its picture is woven as of no known
// frame. The commit writes the atlas and the render thread weaves it under
// the same lock, which also guards the fields the two share (picture,
// superseded, woven); the rest belong to one thread each.
struct ipc_frame_road
{
	int64_t last_committed; // highest accepted id
	int64_t picture;        // id of the picture the atlas holds; 0 none known
	int64_t last_woven;
	int64_t last_presented;
	uint64_t committed;  // accepted commits
	uint64_t refused;    // commits with a bogus id
	uint64_t pictures;   // accepted commits that wrote the atlas
	uint64_t superseded; // pictures overwritten before any weave
	uint64_t woven;      // pictures woven for the first time
	uint64_t rewoven;    // weaves of a picture already woven, or of none known
	uint64_t presented;  // woven pictures presented for the first time
};

// The commit of claimed_id, with handed_out the last id the service gave
// this client; true when the id is accepted.
static inline bool
ipc_frame_road_commit(struct ipc_frame_road *r, int64_t claimed_id, int64_t handed_out)
{
	if (claimed_id <= r->last_committed || claimed_id > handed_out) {
		r->refused++;
		return false;
	}
	r->last_committed = claimed_id;
	r->committed++;
	return true;
}

// The commit wrote the atlas with the picture of id (0: a refused id).
static inline void
ipc_frame_road_picture(struct ipc_frame_road *r, int64_t id)
{
	if (r->picture != 0 && r->picture != r->last_woven) {
		r->superseded++;
	}
	r->picture = id;
	if (id != 0) {
		r->pictures++;
	}
}

// The atlas was woven (or copied) into a window; returns the id it showed
// (0: none known).
static inline int64_t
ipc_frame_road_weave(struct ipc_frame_road *r)
{
	if (r->picture == 0 || r->picture == r->last_woven) {
		r->rewoven++;
		return r->picture;
	}
	r->last_woven = r->picture;
	r->woven++;
	return r->picture;
}

// A present of the picture of id went through.
static inline void
ipc_frame_road_present(struct ipc_frame_road *r, int64_t id)
{
	if (id > r->last_presented) {
		r->last_presented = id;
		r->presented++;
	}
}

// The totals, as one line the service road benchmark reads:
// "[ROAD] site=<site> client=<n> committed=.. refused=.. ...".
static inline void
ipc_frame_road_report(const struct ipc_frame_road *r, const char *site, uint32_t client)
{
	U_LOG_W("[ROAD] site=%s client=%u committed=%llu refused=%llu pictures=%llu superseded=%llu woven=%llu "
	        "rewoven=%llu presented=%llu last_committed=%lld last_woven=%lld last_presented=%lld",
	        site, client, (unsigned long long)r->committed, (unsigned long long)r->refused,
	        (unsigned long long)r->pictures, (unsigned long long)r->superseded, (unsigned long long)r->woven,
	        (unsigned long long)r->rewoven, (unsigned long long)r->presented, (long long)r->last_committed,
	        (long long)r->last_woven, (long long)r->last_presented);
}

#ifdef __cplusplus
}
#endif

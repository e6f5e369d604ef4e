// Where a frame's time goes on the service road: each end adds the durations
// of its phases per frame, and every 10 s the averages are written as one
// warning line, "[ROAD] site=<site> frames=<n> <phase>_us=<avg> ...", which
// the service road benchmark reads from the logs. Lock-free: several
// threads (one per client connection) may add at once.
#pragma once

#include "u_logging.h"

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
		__atomic_compare_exchange_n(&s->window_start_ns, &start, now_ns, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
		return;
	}
	if (now_ns - start < IPC_ROAD_WINDOW_NS ||
	    !__atomic_compare_exchange_n(&s->window_start_ns, &start, now_ns, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		return;
	}
	const uint64_t n = __atomic_exchange_n(&s->frames, 0, __ATOMIC_ACQ_REL);
	char line[256];
	int at = 0;
	for (int i = 0; i < IPC_ROAD_MAX_PHASES && s->phase[i] != NULL && at < (int)sizeof(line); i++) {
		const uint64_t total = __atomic_exchange_n(&s->ns[i], 0, __ATOMIC_ACQ_REL);
		at += snprintf(line + at, sizeof(line) - (size_t)at, " %s_us=%llu", s->phase[i],
		               (unsigned long long)(n != 0 ? total / n / 1000 : 0));
	}
	U_LOG_W("[ROAD] site=%s frames=%llu%s window_s=%lld", s->site, (unsigned long long)n, line,
	        (long long)((now_ns - start) / 1000000000LL));
}

#ifdef __cplusplus
}
#endif

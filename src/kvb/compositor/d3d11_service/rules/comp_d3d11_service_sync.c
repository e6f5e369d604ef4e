// Reading a client's views under its transport's synchronisation
// (comp_d3d11_service_sync.h).
#include "comp_d3d11_service_sync.h"

#include "u_logging.h"

#include <string.h>

static int
earlier_same_image(const struct svc_sync_view *views, uint32_t i)
{
	// Only earlier views are searched, and the first match is returned. A later view that shares a
	// swapchain image therefore reuses the decision already made for it.
	for (uint32_t j = 0; j < i; j++) {
		if (views[j].swapchain == views[i].swapchain && views[j].image_index == views[i].image_index) {
			return (int)j;
		}
	}
	return -1;
}

static void
mark_stale(struct svc_sync_state *s, struct svc_sync_stats *stats, enum svc_stale_cause cause)
{
	// A stale view is skipped and not eligible, and is counted both in total and under its cause.
	s->fresh = false;
	s->skip = true;
	s->eligible = false;
	s->cause = cause;
	stats->stale++;
	switch (cause) {
	case SVC_STALE_NO_NEW_VALUE: stats->nonew++; break;
	case SVC_STALE_GPU_INCOMPLETE: stats->incomplete++; break;
	case SVC_STALE_ACQUIRE_FAILED: stats->acqfail++; break;
	default: break;
	}
}

static void
sync_fence(const struct svc_sync_ops *ops,
           void *ctx,
           const struct svc_sync_input *in,
           uint32_t i,
           uint64_t *last,
           struct svc_sync_state *s,
           struct svc_sync_stats *stats)
{
	const uint64_t value = in->value;
	stats->last_value = value;
	// An unchanged value means the client has signalled nothing new since the last read of this
	// view.
	if (value == *last) {
		mark_stale(s, stats, SVC_STALE_NO_NEW_VALUE);
		return;
	}
	if (!ops->fence_reached(ctx, value)) {
		mark_stale(s, stats, SVC_STALE_GPU_INCOMPLETE);
		// When the read is done anyway, the value is recorded as consumed so the client can render
		// its next frame. The same value then counts as no new value next round.
		if (in->read_done) {
			// The client is let go to render its next frame.
			*last = value;
			ops->note_drop(ctx, "gpu-incomplete", i, value);
		}
		return;
	}
	int32_t hr = 0;
	// The timeout is 0 because the fence already shows the GPU work finished. A held mutex is
	// released later by svc_sync_release through the acquired flag.
	if (ops->acquire(ctx, i, 0, &hr) == SVC_ACQUIRED) {
		s->fresh = true;
		s->acquired = true;
		*last = value;
		stats->waits_queued++;
		return;
	}
	mark_stale(s, stats, SVC_STALE_ACQUIRE_FAILED);
	if (in->read_done) {
		*last = value;
		ops->note_drop(ctx, "mutex-acqfail", i, value);
	}
}

static void
sync_keyed_mutex(const struct svc_sync_ops *ops,
                 void *ctx,
                 uint32_t i,
                 struct svc_sync_state *s,
                 struct svc_sync_stats *stats,
                 int64_t (*now_ns)(void))
{
	int32_t hr = 0;
	const int64_t start = now_ns();
	// This path blocks for up to SVC_SYNC_MUTEX_WAIT_MS, and the time spent feeds the average
	// reported by svc_sync_stats_tick.
	const enum svc_acquire_result r = ops->acquire(ctx, i, SVC_SYNC_MUTEX_WAIT_MS, &hr);
	stats->acquires++;
	stats->acquire_ns += (uint64_t)(now_ns() - start);
	if (r == SVC_ACQUIRED) {
		s->acquired = true;
		s->fresh = true;
		// Held by the service while the frame is read: not sampled later.
		s->eligible = false;
		return;
	}
	// Only timeouts are counted here. Other failures are only logged with their code, and this
	// path does not go through mark_stale.
	if (r == SVC_ACQUIRE_TIMEOUT) {
		stats->timeouts++;
	}
	s->skip = true;
	s->eligible = false;
	s->cause = SVC_STALE_ACQUIRE_FAILED;
	U_LOG_W("layer_commit: Failed to acquire view %u mutex: 0x%08lx", i, (unsigned long)(uint32_t)hr);
}

static void
sync_ring(const struct svc_sync_ops *ops,
          void *ctx,
          const struct svc_sync_input *in,
          uint32_t i,
          uint64_t *last,
          struct svc_sync_state *s,
          struct svc_sync_stats *stats)
{
	uint64_t id = 0;
	// The frame id must be strictly greater than the last one read. A missing frame or a repeated
	// id leaves the view stale.
	if (!ops->take_frame(ctx, i, &id) || id <= *last) {
		mark_stale(s, stats, SVC_STALE_NO_NEW_VALUE);
		return;
	}
	// The frame is in the image and its slot free again: nothing to hold.
	*last = id;
	stats->last_value = id;
	stats->waits_queued++;
	s->fresh = true;
	(void)in;
}

void
svc_sync_views(const struct svc_sync_ops *ops,
               void *ctx,
               const struct svc_sync_input *in,
               const struct svc_sync_view *views,
               uint64_t last_value[SVC_SYNC_MAX_VIEWS],
               struct svc_sync_state out[SVC_SYNC_MAX_VIEWS],
               struct svc_sync_stats *stats,
               int64_t (*now_ns)(void))
{
	// Views beyond SVC_SYNC_MAX_VIEWS are neither examined nor written.
	const uint32_t n = in->view_count < SVC_SYNC_MAX_VIEWS ? in->view_count : SVC_SYNC_MAX_VIEWS;
	for (uint32_t i = 0; i < n; i++) {
		struct svc_sync_state *s = &out[i];
		// Each round starts from zero with eligible set, so an unsynchronised view ends up
		// eligible, not fresh and not skipped.
		memset(s, 0, sizeof(*s));
		s->eligible = true;
		const int same = earlier_same_image(views, i);
		if (same >= 0) {
			// acquired is not copied, so a shared image is acquired and later released only once,
			// through its first view.
			s->eligible = out[same].eligible;
			s->skip = out[same].skip;
			s->fresh = out[same].fresh;
			s->cause = out[same].cause;
			continue;
		}
		if (!views[i].synchronised) {
			continue;
		}
		switch (in->path) {
		// last_value is kept per view index and must persist between rounds, since each path
		// compares against it.
		case SVC_SYNC_FENCE: sync_fence(ops, ctx, in, i, &last_value[i], s, stats); break;
		case SVC_SYNC_KEYED_MUTEX: sync_keyed_mutex(ops, ctx, i, s, stats, now_ns); break;
		case SVC_SYNC_HOST_RING: sync_ring(ops, ctx, in, i, &last_value[i], s, stats); break;
		}
	}
}

void
svc_sync_release(const struct svc_sync_ops *ops, void *ctx, uint32_t view_count, struct svc_sync_state out[SVC_SYNC_MAX_VIEWS])
{
	const uint32_t n = view_count < SVC_SYNC_MAX_VIEWS ? view_count : SVC_SYNC_MAX_VIEWS;
	for (uint32_t i = 0; i < n; i++) {
		// Only views marked acquired by the fence or keyed-mutex paths are released. The flag is
		// cleared so a second call does nothing.
		if (out[i].acquired) {
			ops->release(ctx, i);
			out[i].acquired = false;
		}
	}
}

bool
svc_sync_stats_tick(struct svc_sync_stats *st, const void *client, int64_t now_ns)
{
	const int64_t window = 10000000000LL;
	// The first call only opens the 10-second window.
	if (st->window_start_ns == 0) {
		st->window_start_ns = now_ns;
		return false;
	}
	const int64_t elapsed = now_ns - st->window_start_ns;
	if (elapsed < window) {
		return false;
	}
	const long long secs = (long long)(elapsed / 1000000000LL);
	// For example, 50,000,000 ns over 100 acquires gives 500 µs. With no acquires, the average
	// reads 0.
	const uint32_t avg_us = st->acquires > 0 ? (uint32_t)(st->acquire_ns / st->acquires / 1000u) : 0;
	U_LOG_I("[MUTEX] client=%p timeouts=%u acquires=%u avg_acquire_us=%u window_s=%lld", client, st->timeouts,
	        st->acquires, avg_us, secs);
	U_LOG_I("[FENCE] client=%p waits_queued=%u stale_views=%u (nonew=%u incomplete=%u acqfail=%u) last_value=%llu "
	        "window_s=%lld",
	        client, st->waits_queued, st->stale, st->nonew, st->incomplete, st->acqfail,
	        (unsigned long long)st->last_value, secs);
	// Every counter is cleared except last_value, which carries over so the next report still
	// shows the latest value.
	const uint64_t last = st->last_value;
	memset(st, 0, sizeof(*st));
	st->last_value = last;
	st->window_start_ns = now_ns;
	return true;
}

uint32_t
svc_sync_views_to_read(bool hw_3d, uint32_t layer_views, uint32_t tile_columns, uint32_t tile_rows)
{
	if (!hw_3d) {
		return 1;
	}
	// A zero tile count is read as 1. For example, 4 layer views with 2 x 1 tiles read 2 views,
	// and the result never exceeds SVC_SYNC_MAX_VIEWS.
	uint32_t tiles = tile_columns * tile_rows;
	if (tiles == 0) {
		tiles = 1;
	}
	uint32_t n = layer_views < tiles ? layer_views : tiles;
	return n < SVC_SYNC_MAX_VIEWS ? n : SVC_SYNC_MAX_VIEWS;
}

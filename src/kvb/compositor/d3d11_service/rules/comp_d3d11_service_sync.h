// Reading a client's projection views under the synchronisation its
// transport has: a shared fence with keyed mutexes, keyed mutexes alone, or
// the host-memory frame ring (no GPU sync object crosses processes there).
// The decisions live here without a device; the transport's operations come
// from the caller, so a fake transport pins every path.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define SVC_SYNC_MAX_VIEWS 8
// The keyed-mutex path's wait for the client to let go of an image.
#define SVC_SYNC_MUTEX_WAIT_MS 4

enum svc_sync_path
{
	SVC_SYNC_FENCE = 0,       // workspace-sync fence, then keyed mutex with 0 ms
	SVC_SYNC_KEYED_MUTEX = 1, // keyed mutex with 4 ms
	SVC_SYNC_HOST_RING = 2,   // the ring's newest frame, never waiting
};

enum svc_stale_cause
{
	SVC_STALE_NONE = 0,
	SVC_STALE_NO_NEW_VALUE = 1,
	SVC_STALE_GPU_INCOMPLETE = 2,
	SVC_STALE_ACQUIRE_FAILED = 3,
};

enum svc_acquire_result
{
	SVC_ACQUIRED = 0,
	SVC_ACQUIRE_TIMEOUT = 1,
	SVC_ACQUIRE_ERROR = 2,
};

// The transport's operations for one commit. ctx is the caller's.
struct svc_sync_ops
{
	// Fence path: whether the client's GPU work reached value (bounded wait).
	bool (*fence_reached)(void *ctx, uint64_t value);
	// Keyed mutex of the view's image, key 0. *out_hr carries the failure.
	enum svc_acquire_result (*acquire)(void *ctx, uint32_t view, uint32_t timeout_ms, int32_t *out_hr);
	void (*release)(void *ctx, uint32_t view);
	// Host ring: takes the newest delivered frame into the image without
	// waiting; false when nothing was delivered.
	bool (*take_frame)(void *ctx, uint32_t view, uint64_t *out_frame_id);
	// The client is released from a frame the service dropped (read-done).
	void (*note_drop)(void *ctx, const char *why, uint32_t view, uint64_t value);
};

struct svc_sync_view
{
	// Identity of the image (swapchain and index): a view repeating an
	// earlier one's image shares its outcome and is not acquired again.
	const void *swapchain;
	uint32_t image_index;
	// The image has a sync object (service-owned with a keyed mutex, or a
	// ring); other views are read as they are.
	bool synchronised;
};

struct svc_sync_state
{
	bool eligible; // may be sampled in place
	bool fresh;
	bool skip; // keep the tile's previous content
	bool acquired;
	enum svc_stale_cause cause;
};

// Per client, over a 10 s window.
struct svc_sync_stats
{
	uint32_t timeouts;
	uint32_t acquires;
	uint64_t acquire_ns;
	uint32_t waits_queued;
	uint32_t stale;
	uint32_t nonew;
	uint32_t incomplete;
	uint32_t acqfail;
	uint64_t last_value;
	int64_t window_start_ns;
};

struct svc_sync_input
{
	enum svc_sync_path path;
	uint64_t value; // the frame's workspace-sync value (fence path)
	bool read_done; // the client has a read-done fence (or ring slots to free)
	uint32_t view_count;
};

// Synchronises the views of the base layer. last_value holds each view's
// last value (updated). now_ns reads the clock for the acquisition time.
void
svc_sync_views(const struct svc_sync_ops *ops,
               void *ctx,
               const struct svc_sync_input *in,
               const struct svc_sync_view *views,
               uint64_t last_value[SVC_SYNC_MAX_VIEWS],
               struct svc_sync_state out[SVC_SYNC_MAX_VIEWS],
               struct svc_sync_stats *stats,
               int64_t (*now_ns)(void));

// Releases every acquired view's keyed mutex.
void
svc_sync_release(const struct svc_sync_ops *ops, void *ctx, uint32_t view_count, struct svc_sync_state out[SVC_SYNC_MAX_VIEWS]);

// Every 10 s per client: the "[MUTEX]" and "[FENCE]" lines, then the window
// starts again. True when it logged.
bool
svc_sync_stats_tick(struct svc_sync_stats *stats, const void *client, int64_t now_ns);

// How many views of a projection layer are read: 1 with the panel in 2D,
// else the layer's views limited by the tiles (at least 1) and 8.
uint32_t
svc_sync_views_to_read(bool hw_3d, uint32_t layer_views, uint32_t tile_columns, uint32_t tile_rows);

KVB_EXTERN_C_END

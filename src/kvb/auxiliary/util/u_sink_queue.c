// The queued sink: delivery on a worker thread, newest frame only.

#include "u_logging.h"
#include "u_sink.h"

#include <stdlib.h>

// A frame sink that hands frames to downstream on its own worker thread; the embedded node lets
// the frame context stop and free it.
struct u_sink_queue
{
	kvb_frame_sink base;
	kvb_frame_node node;
	kvb_frame_sink *downstream;

	// Guarded by mutex.
	kvb_frame *frame;
	// pushed counts accepted pushes and taken records the count the worker last consumed; they
	// differ exactly when there is new work.
	uint64_t pushed;
	uint64_t taken;
	bool running;

	struct os_thread thread;
	struct os_mutex mutex;
	struct os_cond cond;
};

static struct u_sink_queue *
from_node(kvb_frame_node *node)
{
	// Recovers the enclosing queue from its embedded node by subtracting the member's offset.
	return (struct u_sink_queue *)((uint8_t *)node - offsetof(struct u_sink_queue, node));
}

static void *
queue_worker(void *ptr)
{
	struct u_sink_queue *q = (struct u_sink_queue *)ptr;

	os_mutex_lock(&q->mutex);
	while (q->running) {
		// Rechecking running inside the wait loop lets queue_break_apart wake the worker even when
		// no frame is pending.
		while (q->running && q->taken == q->pushed) {
			os_cond_wait(&q->cond, &q->mutex);
		}
		if (!q->running) {
			break;
		}
		// A push of NULL still counts as work but leaves no frame, so it is consumed without any
		// delivery.
		if (q->frame == NULL) {
			q->taken = q->pushed;
			continue;
		}

		q->taken = q->pushed;
		// The held reference moves to this thread.
		kvb_frame *xf = q->frame;
		q->frame = NULL;

		// Downstream runs without the mutex so pushes can keep replacing the pending frame
		// meanwhile; e.g. three pushes during one delivery leave only the third to send next.
		os_mutex_unlock(&q->mutex);
		kvb_sink_push_frame(q->downstream, xf);
		// Drops the reference moved out of q->frame once downstream has returned.
		kvb_frame_reference(&xf, NULL);
		os_mutex_lock(&q->mutex);
	}
	os_mutex_unlock(&q->mutex);

	return NULL;
}

static void
queue_push_frame(kvb_frame_sink *xfs, kvb_frame *xf)
{
	struct u_sink_queue *q = (struct u_sink_queue *)xfs;

	os_mutex_lock(&q->mutex);
	// Once queue_break_apart has cleared running, pushes are ignored and take no reference.
	if (q->running) {
		q->pushed++;
		// A frame the worker has not taken yet is replaced (and released).
		kvb_frame_reference(&q->frame, xf);
		os_cond_signal(&q->cond);
	}
	os_mutex_unlock(&q->mutex);
}

static void
queue_break_apart(kvb_frame_node *node)
{
	struct u_sink_queue *q = from_node(node);

	os_mutex_lock(&q->mutex);
	// Clearing running and the pending frame under the mutex, then signalling, makes the worker
	// leave its loop; the join then waits for any delivery still in progress.
	q->running = false;
	kvb_frame_reference(&q->frame, NULL);
	os_cond_signal(&q->cond);
	os_mutex_unlock(&q->mutex);

	os_thread_join(&q->thread);
}

static void
queue_destroy(kvb_frame_node *node)
{
	struct u_sink_queue *q = from_node(node);

	// Frees the thread, condition and mutex; the worker must already have exited, which
	// queue_break_apart ensures by joining it.
	os_thread_destroy(&q->thread);
	os_cond_destroy(&q->cond);
	os_mutex_destroy(&q->mutex);
	free(q);
}

bool
u_sink_queue_create(kvb_frame_context *xfctx, kvb_frame_sink *downstream, kvb_frame_sink **out_xfs)
{
	struct u_sink_queue *q = (struct u_sink_queue *)calloc(1, sizeof(*q));
	if (q == NULL) {
		return false;
	}

	q->base.push_frame = queue_push_frame;
	q->node.break_apart = queue_break_apart;
	q->node.destroy = queue_destroy;
	q->downstream = downstream;

	if (os_mutex_init(&q->mutex) != 0) {
		U_LOG_E("Failed to init queued sink mutex");
		free(q);
		return false;
	}
	if (os_cond_init(&q->cond) != 0) {
		U_LOG_E("Failed to init queued sink condition variable");
		os_mutex_destroy(&q->mutex);
		free(q);
		return false;
	}

	// running is set before the thread starts so the worker does not exit on its first check.
	q->running = true;
	if (os_thread_init(&q->thread) != 0 || os_thread_start(&q->thread, queue_worker, q) != 0) {
		U_LOG_E("Failed to start queued sink thread");
		os_cond_destroy(&q->cond);
		os_mutex_destroy(&q->mutex);
		free(q);
		return false;
	}

	// Registering with the context comes last, after every step that can fail, so a failed create
	// never leaves a node in the context.
	kvb_frame_context_add(xfctx, &q->node);
	*out_xfs = &q->base;
	return true;
}

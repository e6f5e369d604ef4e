// The in-process session and its event queue.

#include "u_session.h"

#include "kvb_compositor.h"
#include "u_logging.h"
#include "u_system.h"

#include <stdlib.h>
#include <string.h>

// One queued event: a copy of what was pushed, linked from oldest to newest through next.
struct u_session_event
{
	kvb_session_event xse;
	struct u_session_event *next;
};

// The sink is embedded in struct u_session, so stepping back by its offset gives the owning
// session; this holds only for sinks set up by u_session_create.
static struct u_session *
u_session_from_sink(kvb_session_event_sink *xses)
{
	return (struct u_session *)((uint8_t *)xses - offsetof(struct u_session, sink));
}

// Unlinks a node whose predecessor is prev (null for the oldest).
static void
unlink_event_locked(struct u_session *us, struct u_session_event *prev, struct u_session_event *node)
{
	// Removing the head needs no predecessor. Removing the tail moves tail back to prev, so taking
	// out the only node leaves both ends null. The count check keeps count from wrapping below
	// zero.
	if (prev == NULL) {
		us->events.ptr = node->next;
	} else {
		prev->next = node->next;
	}
	if (us->events.tail == node) {
		us->events.tail = prev;
	}
	if (us->events.count > 0) {
		us->events.count--;
	}
}

// The oldest queued event that is not a state change, or null.
static struct u_session_event *
find_oldest_droppable_locked(struct u_session *us, struct u_session_event **out_prev)
{
	// Walks from the oldest node. out_prev is written only when a node is found, so callers set it
	// to null first.
	struct u_session_event *prev = NULL;
	for (struct u_session_event *node = us->events.ptr; node != NULL; node = node->next) {
		if (node->xse.type != KVB_SESSION_EVENT_STATE_CHANGE) {
			*out_prev = prev;
			return node;
		}
		prev = node;
	}
	return NULL;
}

kvb_result
u_session_event_push(kvb_session_event_sink *xses, const kvb_session_event *xse)
{
	struct u_session *us = u_session_from_sink(xses);

	// The node is allocated and filled before the lock is taken, so the lock is never held across
	// calloc. On failure the event is lost and the error is returned.
	struct u_session_event *node = (struct u_session_event *)calloc(1, sizeof(*node));
	if (node == NULL) {
		U_LOG_E("Failed to allocate session event; dropping it.");
		return KVB_ERROR_ALLOCATION;
	}
	node->xse = *xse;

	os_mutex_lock(&us->events.mutex);

	bool drop_new = false;
	// Each pass frees one droppable event. Example: with 256 queued and the first three of them
	// state changes, the fourth node goes, count becomes 255 and the loop ends.
	while (us->events.count >= U_SESSION_EVENT_QUEUE_CAP) {
		if (!us->events.overflow_warned) {
			us->events.overflow_warned = true;
			U_LOG_W("u_session: event queue hit %u — client is not polling; dropping oldest events (#956).",
			        (unsigned)U_SESSION_EVENT_QUEUE_CAP);
		}

		struct u_session_event *prev = NULL;
		struct u_session_event *oldest = find_oldest_droppable_locked(us, &prev);
		if (oldest == NULL) {
			// Only state changes are queued: they all stay. A new state
			// change joins them; any other new event is the oldest one
			// that may go.
			drop_new = node->xse.type != KVB_SESSION_EVENT_STATE_CHANGE;
			break;
		}
		unlink_event_locked(us, prev, oldest);
		free(oldest);
	}

	if (!drop_new) {
		if (us->events.tail == NULL) {
			us->events.ptr = node;
		} else {
			us->events.tail->next = node;
		}
		us->events.tail = node;
		us->events.count++;
	}

	os_mutex_unlock(&us->events.mutex);

	// A dropped new event is freed after unlocking, and the caller still gets KVB_SUCCESS.
	if (drop_new) {
		free(node);
	}
	return KVB_SUCCESS;
}

kvb_result
u_session_poll_events(kvb_session *xs, kvb_session_event *out_xse)
{
	struct u_session *us = u_session_from_base(xs);

	// Zeroed first, so an empty queue yields a zeroed event while still returning KVB_SUCCESS.
	memset(out_xse, 0, sizeof(*out_xse));

	os_mutex_lock(&us->events.mutex);
	struct u_session_event *node = us->events.ptr;
	if (node != NULL) {
		*out_xse = node->xse;
		unlink_event_locked(us, NULL, node);
	}
	os_mutex_unlock(&us->events.mutex);

	// Freed outside the lock. When the queue was empty, node is null and free does nothing.
	free(node);
	return KVB_SUCCESS;
}

void
u_session_destroy(kvb_session *xs)
{
	struct u_session *us = u_session_from_base(xs);

	// The list is detached under the lock and freed after it, so the lock is not held while nodes
	// are freed.
	os_mutex_lock(&us->events.mutex);
	struct u_session_event *node = us->events.ptr;
	us->events.ptr = NULL;
	us->events.tail = NULL;
	us->events.count = 0;
	os_mutex_unlock(&us->events.mutex);

	while (node != NULL) {
		struct u_session_event *next = node->next;
		free(node);
		node = next;
	}

	// An owned compositor is destroyed before the session unregisters from its system.
	if (us->xcn != NULL) {
		kvb_compositor *xc = &us->xcn->base;
		kvb_comp_destroy(&xc);
		us->xcn = NULL;
	}

	if (us->sys != NULL) {
		u_system_remove_session(us->sys, &us->base, &us->sink);
	}

	os_mutex_destroy(&us->events.mutex);
	free(us);
}

struct u_session *
u_session_create(struct u_system *sys)
{
	struct u_session *us = (struct u_session *)calloc(1, sizeof(*us));
	if (us == NULL) {
		return NULL;
	}

	us->base.poll_events = u_session_poll_events;
	us->base.destroy = u_session_destroy;
	us->sink.push_event = u_session_event_push;

	if (os_mutex_init(&us->events.mutex) != 0) {
		U_LOG_E("Failed to init session event mutex");
		free(us);
		return NULL;
	}

	// Registration comes last, once the operations and the lock are in place.
	if (sys != NULL) {
		us->sys = sys;
		u_system_add_session(sys, &us->base, &us->sink);
	}

	return us;
}

// The in-process session: a kvb_session whose event sink keeps a bounded
// queue that the OpenXR layer drains with poll_events.
#pragma once

#include "kvb_compiler.h"
#include "kvb_session.h"
#include "os_threading.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct u_system;
struct kvb_compositor_native;

// Events a session keeps before it starts dropping.
#define U_SESSION_EVENT_QUEUE_CAP 256

struct u_session_event;

struct u_session
{
	kvb_session base;

	// push_event is u_session_event_push.
	kvb_session_event_sink sink;

	// The system this session is registered with, or null.
	struct u_system *sys;

	// A native compositor the session owns, destroyed with it; null when the
	// caller took the compositor itself.
	struct kvb_compositor_native *xcn;

	struct
	{
		struct os_mutex mutex;
		struct u_session_event *ptr;  // oldest
		struct u_session_event *tail; // newest
		uint32_t count;
		bool overflow_warned;
	} events;
};

// A zeroed session with its operations and queue lock; registers itself with
// sys when one is given. Null when memory or the lock cannot be had.
struct u_session *
u_session_create(struct u_system *sys);

// push_event of the session: queues a copy of the event. At the cap the
// oldest events other than state changes are dropped first (warned once per
// session); state changes are never dropped, so an application that stops
// polling still sees every state it has to act on.
kvb_result
u_session_event_push(kvb_session_event_sink *xses, const kvb_session_event *xse);

// poll_events of the session.
kvb_result
u_session_poll_events(kvb_session *xs, kvb_session_event *out_xse);

// destroy of the session: frees queued events, destroys an owned compositor
// and unregisters from the system.
void
u_session_destroy(kvb_session *xs);

static inline struct u_session *
u_session_from_base(kvb_session *xs)
{
	return (struct u_session *)xs;
}

KVB_EXTERN_C_END

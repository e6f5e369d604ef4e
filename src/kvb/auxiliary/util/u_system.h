// The in-process system: keeps every live session with its event sink, so
// one event can be broadcast to all of them, and makes sessions with their
// native compositors through the system compositor.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_instance.h"
#include "kvb_session.h"
#include "kvb_space.h"
#include "kvb_system.h"
#include "os_threading.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct u_system_session_pair
{
	kvb_session *xs;
	kvb_session_event_sink *xses;
};

struct u_system
{
	kvb_system base;

	// What the space overseer and the system compositor push to; its
	// push_event is u_system_broadcast_event.
	kvb_session_event_sink broadcast;

	// Guards sessions; taken before a session's own queue lock.
	struct os_mutex mutex;

	struct
	{
		uint32_t count;
		uint32_t capacity;
		struct u_system_session_pair *pairs;
	} sessions;

	// Not owned; null when there is none.
	kvb_system_compositor *xsysc;
};

// The system with no sessions, no system compositor and empty properties;
// null on failure.
struct u_system *
u_system_init(void);

// Vendor 42, the name "Halvorn: " and the head device's name (the whole cut to
// 255 characters), head-mounted form factor.
void
u_system_fill_properties(struct u_system *usys, const char *name);

// Stores the system compositor; no reference is taken.
void
u_system_set_system_compositor(struct u_system *usys, kvb_system_compositor *xsysc);

// create_session of the system.
kvb_result
u_system_create_session(kvb_system *xsys,
                        const kvb_session_info *xsi,
                        kvb_session **out_xs,
                        kvb_compositor_native **out_xcn);

// push_event of the broadcast sink: the event goes to every registered
// session in registration order; always success.
kvb_result
u_system_broadcast_event(kvb_session_event_sink *broadcast_sink, const kvb_session_event *xse);

// Registers a session and its sink; called by the session itself.
void
u_system_add_session(struct u_system *usys, kvb_session *xs, kvb_session_event_sink *xses);

// Unregisters a session; called by the session itself.
void
u_system_remove_session(struct u_system *usys, kvb_session *xs, kvb_session_event_sink *xses);

// destroy of the system. Sessions and the system compositor are not touched.
void
u_system_fini(kvb_system *xsys);

// Asks the instance's prober to probe and build the system devices and the
// space overseer; their reference-space events go to broadcast.
kvb_result
u_system_devices_probe_and_create(kvb_instance *xinst,
                                  kvb_session_event_sink *broadcast,
                                  kvb_system_devices **out_xsysd,
                                  kvb_space_overseer **out_xso);

static inline struct u_system *
u_system_from_base(kvb_system *xsys)
{
	return (struct u_system *)xsys;
}

KVB_EXTERN_C_END

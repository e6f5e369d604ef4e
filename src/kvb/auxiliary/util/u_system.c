// The in-process system and its session list.

#include "u_system.h"

#include "u_logging.h"
#include "u_session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// This is the capacity that u_system_init allocates and the fallback when capacity is 0; doubling
// from it gives 2, 4, 8 and so on.
#define U_SYSTEM_INITIAL_CAPACITY 2

// Recovers the system from its embedded broadcast sink by subtracting the field's offset, which is
// valid only for the sink inside a u_system.
static struct u_system *
u_system_from_broadcast(kvb_session_event_sink *xses)
{
	return (struct u_system *)((uint8_t *)xses - offsetof(struct u_system, broadcast));
}

kvb_result
u_system_broadcast_event(kvb_session_event_sink *broadcast_sink, const kvb_session_event *xse)
{
	struct u_system *usys = u_system_from_broadcast(broadcast_sink);

	// Holding the mutex across every push stops add and remove from reallocating or shifting pairs
	// mid-loop; each session's own lock is taken after this one.
	os_mutex_lock(&usys->mutex);
	for (uint32_t i = 0; i < usys->sessions.count; i++) {
		kvb_session_event_sink *xses = usys->sessions.pairs[i].xses;
		kvb_result ret = kvb_session_event_sink_push(xses, xse);
		// A failed push loses the event for that one session only; the rest still receive it, and
		// the caller still sees success.
		if (ret != KVB_SUCCESS) {
			U_LOG_W("Failed to push event to session, dropping.");
		}
	}
	os_mutex_unlock(&usys->mutex);

	return KVB_SUCCESS;
}

void
u_system_add_session(struct u_system *usys, kvb_session *xs, kvb_session_event_sink *xses)
{
	os_mutex_lock(&usys->mutex);

	// Growth doubles the array: with count 2 and capacity 2, a third session makes the capacity 4
	// and realloc carries the existing pairs over.
	if (usys->sessions.count + 1 > usys->sessions.capacity) {
		uint32_t new_capacity = usys->sessions.capacity * 2;
		if (new_capacity == 0) {
			new_capacity = U_SYSTEM_INITIAL_CAPACITY;
		}
		struct u_system_session_pair *pairs = (struct u_system_session_pair *)realloc(
		    usys->sessions.pairs, sizeof(struct u_system_session_pair) * new_capacity);
		// When realloc fails the old array stays valid and the session is simply not registered,
		// so it gets no broadcasts; the caller is not told.
		if (pairs == NULL) {
			os_mutex_unlock(&usys->mutex);
			U_LOG_E("Failed to reallocate session array");
			return;
		}
		usys->sessions.pairs = pairs;
		usys->sessions.capacity = new_capacity;
	}

	usys->sessions.pairs[usys->sessions.count].xs = xs;
	usys->sessions.pairs[usys->sessions.count].xses = xses;
	usys->sessions.count++;

	os_mutex_unlock(&usys->mutex);
}

void
u_system_remove_session(struct u_system *usys, kvb_session *xs, kvb_session_event_sink *xses)
{
	os_mutex_lock(&usys->mutex);

	uint32_t i = 0;
	while (i < usys->sessions.count && usys->sessions.pairs[i].xs != xs) {
		i++;
	}

	if (i >= usys->sessions.count) {
		os_mutex_unlock(&usys->mutex);
		U_LOG_E("Could not find session to remove!");
		return;
	}

	// Shifting down keeps registration order, which broadcast follows. For example, removing index
	// 0 of 3 moves 1 to 0 and 2 to 1, then clears slot 2.
	for (; i + 1 < usys->sessions.count; i++) {
		usys->sessions.pairs[i] = usys->sessions.pairs[i + 1];
	}
	usys->sessions.pairs[usys->sessions.count - 1].xs = NULL;
	usys->sessions.pairs[usys->sessions.count - 1].xses = NULL;
	usys->sessions.count--;

	os_mutex_unlock(&usys->mutex);
}

kvb_result
u_system_create_session(kvb_system *xsys,
                        const kvb_session_info *xsi,
                        kvb_session **out_xs,
                        kvb_compositor_native **out_xcn)
{
	struct u_system *usys = u_system_from_base(xsys);

	// Refusing before the session exists leaves nothing to undo.
	if (out_xcn != NULL && usys->xsysc == NULL) {
		U_LOG_E("No system compositor in system, can't create native compositor.");
		return KVB_ERROR_COMPOSITOR_NOT_SUPPORTED;
	}

	struct u_session *us = u_session_create(usys);
	if (us == NULL) {
		U_LOG_E("Failed to create session");
		return KVB_ERROR_ALLOCATION;
	}

	kvb_result ret = KVB_SUCCESS;
	if (out_xcn != NULL) {
		// When the caller asks for the native compositor it goes straight to the caller. Otherwise
		// the session keeps one in us->xcn if a system compositor exists, and with neither, the
		// session has no compositor.
		ret = kvb_syscomp_create_native_compositor(usys->xsysc, xsi, &us->sink, out_xcn);
	} else if (usys->xsysc != NULL) {
		ret = kvb_syscomp_create_native_compositor(usys->xsysc, xsi, &us->sink, &us->xcn);
	}

	if (ret != KVB_SUCCESS) {
		// The half-made session is destroyed and *out_xs is left untouched.
		u_session_destroy(&us->base);
		return ret;
	}

	*out_xs = &us->base;
	return KVB_SUCCESS;
}

void
u_system_fini(kvb_system *xsys)
{
	struct u_system *usys = u_system_from_base(xsys);

	// This only logs; the array and the system are freed anyway.
	if (usys->sessions.count != 0) {
		U_LOG_E("Number of sessions not zero, things will crash!");
	}

	free(usys->sessions.pairs);
	usys->sessions.pairs = NULL;
	usys->sessions.count = 0;
	os_mutex_destroy(&usys->mutex);
	free(usys);
}

struct u_system *
u_system_init(void)
{
	struct u_system *usys = (struct u_system *)calloc(1, sizeof(*usys));
	if (usys == NULL) {
		return NULL;
	}

	usys->base.create_session = u_system_create_session;
	usys->base.destroy = u_system_fini;
	usys->broadcast.push_event = u_system_broadcast_event;

	// Preallocating means the first two sessions are added without a realloc.
	usys->sessions.pairs =
	    (struct u_system_session_pair *)calloc(U_SYSTEM_INITIAL_CAPACITY, sizeof(struct u_system_session_pair));
	if (usys->sessions.pairs == NULL) {
		U_LOG_E("Failed to allocate session array");
		free(usys);
		return NULL;
	}
	usys->sessions.capacity = U_SYSTEM_INITIAL_CAPACITY;

	// If the mutex fails, both allocations are freed in reverse order of their making.
	if (os_mutex_init(&usys->mutex) != 0) {
		U_LOG_E("Failed to init system mutex");
		free(usys->sessions.pairs);
		free(usys);
		return NULL;
	}

	return usys;
}

void
u_system_fill_properties(struct u_system *usys, const char *name)
{
	usys->base.properties.vendor_id = 42;
	// The precision limits the device name to 247 characters, and snprintf then cuts the whole
	// string to the buffer.
	snprintf(usys->base.properties.name, sizeof(usys->base.properties.name), "Halvorn: %.*s", 247, name);
	usys->base.properties.form_factor = KVB_FORM_FACTOR_HMD;
}

void
u_system_set_system_compositor(struct u_system *usys, kvb_system_compositor *xsysc)
{
	usys->xsysc = xsysc;
}

kvb_result
u_system_devices_probe_and_create(kvb_instance *xinst,
                                  kvb_session_event_sink *broadcast,
                                  kvb_system_devices **out_xsysd,
                                  kvb_space_overseer **out_xso)
{
	kvb_prober *xp = NULL;
	kvb_result ret = kvb_instance_get_prober(xinst, &xp);
	if (ret != KVB_SUCCESS) {
		return ret;
	}

	ret = kvb_prober_probe(xp);
	// Only a negative result stops here; any other result goes on to create the system.
	if (ret < 0) {
		return ret;
	}

	return kvb_prober_create_system(xp, broadcast, out_xsysd, out_xso);
}

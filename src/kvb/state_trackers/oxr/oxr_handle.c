// Handle tree: allocation under a parent, depth-first destruction and the
// entry points' handle check.
#include "oxr_handle.h"
#include "oxr_objects.h"

#include "u_hashmap.h"

#include <stdlib.h>
#include <string.h>

/*
 *
 * Registry of live handles.
 *
 * Every initialised handle is in this process-wide map (its address to its
 * kind's tag) until its destruction starts, so that a check can tell a live
 * handle from a stale or made-up value without reading through it.
 *
 */

static pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
// Created by the first registration and kept for the life of the process; every access, including
// the NULL test, happens under g_registry_lock.
static struct u_hashmap_u64 *g_registry;

// Maps the record's address to its kind's tag and returns false when the map cannot be created or
// the insert fails; a failed creation leaves g_registry NULL, so the next registration tries
// again.
static bool
registry_add(const struct oxr_handle_base *hb, uint64_t debug)
{
	pthread_mutex_lock(&g_registry_lock);
	bool ok = true;
	if (g_registry == NULL && u_hashmap_u64_create(&g_registry) != 0) {
		g_registry = NULL;
		ok = false;
	}
	if (ok) {
		ok = u_hashmap_u64_insert(g_registry, (uint64_t)(uintptr_t)hb, (void *)(uintptr_t)debug) == 0;
	}
	pthread_mutex_unlock(&g_registry_lock);
	return ok;
}

static void
registry_remove(const struct oxr_handle_base *hb)
{
	pthread_mutex_lock(&g_registry_lock);
	if (g_registry != NULL) {
		u_hashmap_u64_remove(g_registry, (uint64_t)(uintptr_t)hb);
	}
	pthread_mutex_unlock(&g_registry_lock);
}

// The kind's tag of a registered handle; false for anything else. Reads
// nothing through the pointer.
static bool
registry_find(const void *handle, uint64_t *out_debug)
{
	pthread_mutex_lock(&g_registry_lock);
	void *value = NULL;
	bool found = g_registry != NULL && u_hashmap_u64_find(g_registry, (uint64_t)(uintptr_t)handle, &value) == 0;
	pthread_mutex_unlock(&g_registry_lock);
	*out_debug = (uint64_t)(uintptr_t)value;
	return found;
}

// Only the top 16 bits of the value count: 0x0003000012345000 matches a record of generation 3,
// while a record of generation 0, such as the instance, matches only its bare address.
static bool
generation_matches(const struct oxr_handle_base *hb, uint64_t value)
{
	return (uint16_t)(value >> 48) == hb->generation;
}

// The same order of checks as oxr_handle_verify, membership and tag before anything is read
// through the pointer, but silent, giving just a yes or no.
bool
oxr_handle_is_live_value(uint64_t value, uint64_t debug)
{
	const struct oxr_handle_base *hb = (const struct oxr_handle_base *)oxr_handle_address(value);
	uint64_t registered = 0;
	// The tag test rejects a live handle of another kind, for example a session's value passed
	// where a space is expected.
	if (hb == NULL || !registry_find(hb, &registered) || registered != debug) {
		return false;
	}
	return generation_matches(hb, value) && hb->state == OXR_HANDLE_STATE_LIVE;
}

// Generations run 1 to 65535 across the process: a stale value can only
// match a record at the same address that was created a multiple of 65535
// handles later.
static uint16_t
next_generation(void)
{
	static uint32_t counter;
	uint32_t n = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
	// Worked: n = 65534 gives 65535, n = 65535 wraps to 1 and n = 65536 gives 2, so 0 never comes
	// out and stays for handles that carry no generation.
	return (uint16_t)(n % 65535u + 1u);
}

// Lifecycle lines only when the logger's instance asked for them.
#define HANDLE_LOG(LOG, ...)                                                                                           \
	do {                                                                                                           \
		if ((LOG)->inst != NULL && (LOG)->inst->lifecycle_verbose) {                                           \
			oxr_log((LOG), __VA_ARGS__);                                                                   \
		}                                                                                                      \
	} while (false)

// Any value outside the enum prints as <UNKNOWN>.
const char *
oxr_handle_state_to_string(enum oxr_handle_state state)
{
	switch (state) {
	case OXR_HANDLE_STATE_UNINITIALIZED: return "UNINITIALIZED";
	case OXR_HANDLE_STATE_LIVE: return "LIVE";
	case OXR_HANDLE_STATE_DESTROYED: return "DESTROYED";
	default: return "<UNKNOWN>";
	}
}

// Claims a slot in the parent under its lock, fills the header and creates its own lock, then
// registers it; each later failure undoes the earlier steps, leaving the parent's slot free,
// nothing registered and the state UNINITIALIZED.
XrResult
oxr_handle_init(struct oxr_logger *log,
                struct oxr_handle_base *hb,
                uint64_t debug,
                oxr_handle_destroyer destroy,
                struct oxr_handle_base *parent)
{
	HANDLE_LOG(log, " Handle Lifecycle: [init %p] Initializing handle, parent handle = %p", (void *)hb,
	           (void *)parent);

	hb->state = OXR_HANDLE_STATE_UNINITIALIZED;

	int slot = -1;
	if (parent != NULL) {
		pthread_mutex_lock(&parent->children_lock);
		// A parent that is not LIVE, for example one already destroyed, takes no new children.
		if (parent->state != OXR_HANDLE_STATE_LIVE) {
			pthread_mutex_unlock(&parent->children_lock);
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Handle %p given parent %p in invalid state: %s",
			                     (void *)hb, (void *)parent, oxr_handle_state_to_string(parent->state));
		}
		// Lowest free slot first; with all XRT_MAX_HANDLE_CHILDREN slots in use creation fails
		// with XR_ERROR_LIMIT_REACHED and the parent is left unchanged.
		for (int i = 0; i < XRT_MAX_HANDLE_CHILDREN; ++i) {
			if (parent->children[i] == NULL) {
				slot = i;
				break;
			}
		}
		if (slot < 0) {
			pthread_mutex_unlock(&parent->children_lock);
			return oxr_log_error(log, XR_ERROR_LIMIT_REACHED,
			                     "Parent handle has no more room for child handles");
		}
		HANDLE_LOG(log, " Handle Lifecycle: [init %p] Assigned to child slot %d in parent", (void *)hb, slot);
		// Claimed while the lock is still held, so two creations under the same parent never get
		// the same slot.
		parent->children[slot] = hb;
		pthread_mutex_unlock(&parent->children_lock);
	}

	// Cleared here as well, since a header passed straight to oxr_handle_init need not be
	// zero-filled.
	memset(hb->children, 0, sizeof(hb->children));
	// The instance is the root and keeps its address as its value.
	hb->generation = parent != NULL && ((uint64_t)(uintptr_t)hb & ~OXR_HANDLE_ADDRESS_MASK) == 0 ? next_generation() : 0;
	hb->state = OXR_HANDLE_STATE_LIVE;
	hb->debug = debug;
	hb->parent = parent;
	hb->destroy = destroy;

	// On failure the slot is given back, so the parent keeps no pointer to a header the caller is
	// about to free.
	if (pthread_mutex_init(&hb->children_lock, NULL) != 0) {
		if (parent != NULL) {
			pthread_mutex_lock(&parent->children_lock);
			parent->children[slot] = NULL;
			pthread_mutex_unlock(&parent->children_lock);
		}
		hb->state = OXR_HANDLE_STATE_UNINITIALIZED;
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Handle %p: failed to init children mutex",
		                     (void *)hb);
	}
	// Registered last, once the header and its lock are complete, so no check can accept a
	// half-built handle.
	if (!registry_add(hb, debug)) {
		pthread_mutex_destroy(&hb->children_lock);
		if (parent != NULL) {
			pthread_mutex_lock(&parent->children_lock);
			parent->children[slot] = NULL;
			pthread_mutex_unlock(&parent->children_lock);
		}
		hb->state = OXR_HANDLE_STATE_UNINITIALIZED;
		return oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Handle %p: failed to register", (void *)hb);
	}
	return XR_SUCCESS;
}

// On any failure *out stays NULL and the record is freed again; the caller owns it only after
// XR_SUCCESS.
XrResult
oxr_handle_allocate_init(struct oxr_logger *log,
                         size_t size,
                         uint64_t debug,
                         oxr_handle_destroyer destroy,
                         struct oxr_handle_base *parent,
                         void **out)
{
	*out = NULL;
	if (size < sizeof(struct oxr_handle_base)) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Handle record of %zu bytes is smaller than its header",
		                     size);
	}
	struct oxr_handle_base *hb = (struct oxr_handle_base *)calloc(1, size);
	if (hb == NULL) {
		return oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to allocate a handle of %zu bytes", size);
	}
	XrResult ret = oxr_handle_init(log, hb, debug, destroy, parent);
	if (ret != XR_SUCCESS) {
		free(hb);
		return ret;
	}
	*out = hb;
	return XR_SUCCESS;
}

// Order: unregister, unlink from the parent, destroy every child depth-first, destroy the lock,
// mark DESTROYED, then run the kind's destroyer; the first failure is returned at once and the
// remaining steps and siblings are not run.
XrResult
oxr_handle_destroy_recursive(struct oxr_logger *log, struct oxr_handle_base *hb, int level)
{
	HANDLE_LOG(log, " Handle Lifecycle: [%d: destroying %p] Destroying handle and all contained handles (recursively)",
	           level, (void *)hb);

	// From here on the handle is invalid to every check, before any of its
	// memory goes.
	registry_remove(hb);

	struct oxr_handle_base *parent = hb->parent;
	if (parent != NULL) {
		pthread_mutex_lock(&parent->children_lock);
		int slot = -1;
		for (int i = 0; i < XRT_MAX_HANDLE_CHILDREN; ++i) {
			if (parent->children[i] == hb) {
				slot = i;
				break;
			}
		}
		if (slot < 0) {
			pthread_mutex_unlock(&parent->children_lock);
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Parent handle does not refer to this handle");
		}
		HANDLE_LOG(log, " Handle Lifecycle: [%d: destroying %p] Removing handle from child slot %d in parent %p",
		           level, (void *)hb, slot, (void *)parent);
		parent->children[slot] = NULL;
		pthread_mutex_unlock(&parent->children_lock);
		hb->parent = NULL;
	}

	// Each child removes itself from this table inside its own call, taking this handle's lock, so
	// when every child succeeds the loop leaves all slots NULL.
	for (int i = 0; i < XRT_MAX_HANDLE_CHILDREN; ++i) {
		struct oxr_handle_base *child = hb->children[i];
		if (child == NULL) {
			continue;
		}
		XrResult ret = oxr_handle_destroy_recursive(log, child, level + 1);
		if (ret != XR_SUCCESS) {
			return ret;
		}
	}

	// Destroyed only now, because each child above took it to unlink itself.
	pthread_mutex_destroy(&hb->children_lock);

	HANDLE_LOG(log, " Handle Lifecycle: [%d: destroying %p] Calling handle object destructor", level, (void *)hb);
	// Set before the destroyer runs, which may free the record; afterwards only the address of hb
	// is logged and nothing is read through it.
	hb->state = OXR_HANDLE_STATE_DESTROYED;
	XrResult ret = hb->destroy(log, hb);
	if (ret != XR_SUCCESS) {
		return ret;
	}

	HANDLE_LOG(log, " Handle Lifecycle: r%d: destroying %p] Done", level, (void *)hb);
	return XR_SUCCESS;
}

XrResult
oxr_handle_destroy(struct oxr_logger *log, struct oxr_handle_base *hb)
{
	// The instance's own destructor parks its record; keep what the last line
	// needs before that.
	HANDLE_LOG(log, " Handle Lifecycle: [~: destroying %p] oxr_handle_destroy starting", (void *)hb);
	XrResult ret = oxr_handle_destroy_recursive(log, hb, 0);
	HANDLE_LOG(log, " Handle Lifecycle: [~: destroying %p] oxr_handle_destroy finished", (void *)hb);
	return ret;
}

XrResult
oxr_handle_verify(struct oxr_logger *log, uint64_t value, uint64_t debug, const char *name)
{
	const struct oxr_handle_base *hb = (const struct oxr_handle_base *)oxr_handle_address(value);
	const void *handle = (const void *)(uintptr_t)value;
	// Tested apart only for its own message; a value such as 0x0001000000000000 is nonzero but has
	// a NULL address, so it fails the next test with the generic message.
	if (value == 0) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(%s == NULL)", name);
	}
	// Membership first: a destroyed or made-up handle is never read.
	uint64_t registered = 0;
	if (hb == NULL || !registry_find(hb, &registered) || registered != debug || !generation_matches(hb, value)) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(%s == %p)", name, handle);
	}
	// The state is read only here, after membership has shown the address to be a registered
	// record.
	if (hb->state != OXR_HANDLE_STATE_LIVE) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(%s == %p) state == %s", name, handle,
		                     oxr_handle_state_to_string(hb->state));
	}
	return XR_SUCCESS;
}

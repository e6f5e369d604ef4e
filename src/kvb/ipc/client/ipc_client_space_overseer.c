// The service's spaces as the runtime library sees them: each space is a
// small proxy holding the service's space id, and the overseer's operations
// are space commands. Reference-space use is counted here so that the
// service hears only of a type's first user and its last.
#include "ipc_client_space_overseer.h"

#include "ipc_client_device.h"
#include "ipc_client_generated.h"
#include "ipc_client_locate_cache.h"
#include "ipc_connection.h"

#include "u_logging.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

// Represents the service's spaces on the client side as small proxies that hold the service's
// space id, and forwards overseer operations to the service as space commands. Creating,
// destroying or re-offsetting a space, and changing reference-space use, moves the connection to a
// new generation, which invalidates the device-locate cache that locate_device reads under an SRW
// lock. Reference-space users are counted per type with atomics, so the service hears only of a
// type's first user and its last. The overseer's six semantic spaces are created from ids the
// service supplies when the overseer is made.
#define NO_ID 0xFFFFFFFFu

struct ipc_client_space
{
	// First member, so a kvb_space pointer casts back to the proxy.
	kvb_space base;
	struct ipc_connection *ipc_c;
	// The service's space id; NO_ID is used where there is no space.
	uint32_t id;
};

struct ipc_client_space_overseer
{
	kvb_space_overseer base;
	struct ipc_connection *ipc_c;
	// Users of each reference-space type in this process.
	int32_t ref_space_use[KVB_SPACE_REFERENCE_TYPE_COUNT];
	// A frame's repeated device locates, under locate_lock.
	SRWLOCK locate_lock;
	struct ipc_locate_cache located;
};

static inline struct ipc_client_space_overseer *
overseer(kvb_space_overseer *xso)
{
	return (struct ipc_client_space_overseer *)xso;
}

static void
report(struct ipc_connection *ipc_c, const char *function, kvb_result ret, const char *call)
{
	u_log_print_result(ipc_c->imc.log_level, __FILE__, __LINE__, function, ret, call);
}

// The service's id of a space; NO_ID for none.
static uint32_t
space_id(const kvb_space *xs)
{
	// A NULL space maps to NO_ID, which the service receives for an absent parent, base or target.
	return xs != NULL ? ((const struct ipc_client_space *)xs)->id : NO_ID;
}

static void
space_destroy(kvb_space *xs)
{
	struct ipc_client_space *s = (struct ipc_client_space *)xs;
	// The service's answer changes nothing here: the proxy goes either way.
	ipc_connection_next_generation(s->ipc_c);
	(void)ipc_call_space_destroy(s->ipc_c, s->id);
	free(s);
}

// A new space proxy with one reference, held by *out_space.
static kvb_result
space_create(struct ipc_connection *ipc_c, uint32_t id, kvb_space **out_space)
{
	struct ipc_client_space *s = calloc(1, sizeof(*s));
	if (s == NULL) {
		(void)ipc_call_space_destroy(ipc_c, id);
		return KVB_ERROR_ALLOCATION;
	}
	s->base.reference = 1;
	s->base.destroy = space_destroy;
	s->ipc_c = ipc_c;
	s->id = id;
	// A new space may change what device locates return, so cached answers from the previous
	// generation must not be reused.
	ipc_connection_next_generation(ipc_c);
	// Hand over the one reference without taking another.
	kvb_space *old = *out_space;
	*out_space = &s->base;
	// Drops the reference *out_space held before, if any; the new proxy's single reference is not
	// touched.
	kvb_space_reference(&old, NULL);
	return KVB_SUCCESS;
}

static kvb_result
create_offset_space(kvb_space_overseer *xso, kvb_space *parent, const kvb_pose *offset, kvb_space **out_space)
{
	struct ipc_connection *ipc_c = overseer(xso)->ipc_c;
	uint32_t id = NO_ID;
	// A NULL parent is sent as NO_ID, and on failure *out_space is left as it was.
	kvb_result ret = ipc_call_space_create_offset(ipc_c, space_id(parent), offset, &id);
	if (ret != KVB_SUCCESS) {
		report(ipc_c, "create_offset_space", ret, "ipc_call_space_create_offset");
		return ret;
	}
	return space_create(ipc_c, id, out_space);
}

static kvb_result
create_pose_space(kvb_space_overseer *xso, kvb_device *xdev, uint32_t name, kvb_space **out_space)
{
	struct ipc_connection *ipc_c = overseer(xso)->ipc_c;
	uint32_t id = NO_ID;
	kvb_result ret = ipc_call_space_create_pose(ipc_c, ipc_client_device_id(xdev), name, &id);
	if (ret != KVB_SUCCESS) {
		report(ipc_c, "create_pose_space", ret, "ipc_call_space_create_pose");
		return ret;
	}
	return space_create(ipc_c, id, out_space);
}

static kvb_result
locate_space(kvb_space_overseer *xso,
             kvb_space *base_space,
             const kvb_pose *base_offset,
             int64_t at_timestamp_ns,
             kvb_space *space,
             const kvb_pose *offset,
             kvb_space_relation *out_relation)
{
	struct ipc_connection *ipc_c = overseer(xso)->ipc_c;
	// Never cached: only device locates go through the locate cache.
	kvb_result ret = ipc_call_space_locate_space(ipc_c, space_id(base_space), base_offset, at_timestamp_ns,
	                                             space_id(space), offset, out_relation);
	if (ret != KVB_SUCCESS) {
		report(ipc_c, "locate_space", ret, "ipc_call_space_locate_space");
	}
	return ret;
}

static kvb_result
locate_spaces(kvb_space_overseer *xso,
              kvb_space *base_space,
              const kvb_pose *base_offset,
              int64_t at_timestamp_ns,
              kvb_space **spaces,
              uint32_t space_count,
              const kvb_pose *offsets,
              kvb_space_relation *out_relations)
{
	struct ipc_connection *ipc_c = overseer(xso)->ipc_c;
	// At least one element is allocated so a zero count does not ask calloc for zero bytes; ids
	// then stays unused.
	uint32_t *ids = calloc(space_count > 0 ? space_count : 1, sizeof(*ids));
	if (ids == NULL) {
		U_LOG_E("Failed to allocate space_ids");
		return KVB_ERROR_ALLOCATION;
	}
	for (uint32_t i = 0; i < space_count; i++) {
		ids[i] = space_id(spaces[i]);
	}

	const char *step = NULL;
	// The exchange is several messages on the one pipe; the mutex keeps another thread's call from
	// interleaving between them.
	os_mutex_lock(&ipc_c->mutex);
	kvb_result ret =
	    ipc_send_space_locate_spaces_locked(ipc_c, space_id(base_space), base_offset, space_count, at_timestamp_ns);
	if (ret != KVB_SUCCESS) {
		step = "ipc_send_space_locate_spaces_locked";
		goto out;
	}
	int32_t alloc_result = 0;
	ret = ipc_receive(&ipc_c->imc, &alloc_result, sizeof(alloc_result));
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive: Receive spaces allocation result";
		goto out;
	}
	// The service answers before it takes the ids and offsets; if its side could not allocate, the
	// remaining sends are skipped and its code becomes this call's result.
	if (alloc_result != KVB_SUCCESS) {
		ret = alloc_result;
		step = "ipc_receive: service side spaces allocation failed";
		goto out;
	}
	ret = ipc_send(&ipc_c->imc, ids, sizeof(*ids) * space_count);
	if (ret != KVB_SUCCESS) {
		step = "ipc_send: Send spaces ids";
		goto out;
	}
	ret = ipc_send(&ipc_c->imc, offsets, sizeof(*offsets) * space_count);
	if (ret != KVB_SUCCESS) {
		step = "ipc_send: Send spaces offsets";
		goto out;
	}
	ret = ipc_receive(&ipc_c->imc, out_relations, sizeof(*out_relations) * space_count);
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive: Receive spaces relations";
	}
// Every path leaves through here, so the mutex is always released and ids always freed, and a
// failure is reported once with the step that failed.
out:
	os_mutex_unlock(&ipc_c->mutex);
	free(ids);
	if (step != NULL) {
		report(ipc_c, "locate_spaces", ret, step);
	}
	return ret;
}

static kvb_result
locate_device(kvb_space_overseer *xso,
              kvb_space *base_space,
              const kvb_pose *base_offset,
              int64_t at_timestamp_ns,
              kvb_device *xdev,
              kvb_space_relation *out_relation)
{
	struct ipc_client_space_overseer *o = overseer(xso);
	struct ipc_connection *ipc_c = o->ipc_c;
	struct ipc_locate_key key;
	// Zeroed first so the key copied whole into the cache has no stray bytes.
	memset(&key, 0, sizeof(key));
	key.base_space_id = space_id(base_space);
	key.device_id = ipc_client_device_id(xdev);
	key.base_offset = *base_offset;
	key.at_timestamp_ns = at_timestamp_ns;
	// Read before asking the service: if a space changes while the call is in flight, the answer
	// is stored under the older generation and never matches a later lookup.
	const uint64_t generation = __atomic_load_n(&ipc_c->generation, __ATOMIC_SEQ_CST);
	AcquireSRWLockShared(&o->locate_lock);
	// Lookups take the lock shared, so several threads can read the cache at once.
	const bool known = ipc_locate_cache_find(&o->located, &key, generation, out_relation);
	ReleaseSRWLockShared(&o->locate_lock);
	if (known) {
		return KVB_SUCCESS;
	}
	// On a miss or an old generation the service is asked; a failed answer is reported and never
	// cached.
	kvb_result ret = ipc_call_space_locate_device(ipc_c, key.base_space_id, base_offset, at_timestamp_ns,
	                                              key.device_id, out_relation);
	if (ret != KVB_SUCCESS) {
		report(ipc_c, "locate_device", ret, "ipc_call_space_locate_device");
		return ret;
	}
	// Stores take the lock exclusive, since they overwrite an entry that readers may be comparing.
	AcquireSRWLockExclusive(&o->locate_lock);
	ipc_locate_cache_store(&o->located, &key, generation, out_relation);
	ReleaseSRWLockExclusive(&o->locate_lock);
	return ret;
}

static kvb_result
ref_space_inc(kvb_space_overseer *xso, uint32_t type)
{
	struct ipc_client_space_overseer *o = overseer(xso);
	// An out-of-range type is refused before it could index ref_space_use.
	if (type >= KVB_SPACE_REFERENCE_TYPE_COUNT) {
		return KVB_ERROR_UNSUPPORTED_SPACE_TYPE;
	}
	// Counted changes invalidate cached locates even when the service is not told.
	ipc_connection_next_generation(o->ipc_c);
	// Only the first user tells the service.
	if (__atomic_fetch_add(&o->ref_space_use[type], 1, __ATOMIC_SEQ_CST) != 0) {
		return KVB_SUCCESS;
	}
	kvb_result ret = ipc_call_space_mark_ref_space_in_use(o->ipc_c, type);
	if (ret != KVB_SUCCESS) {
		report(o->ipc_c, "ref_space_inc", ret, "ipc_call_space_mark_ref_space_in_use");
	}
	return ret;
}

static kvb_result
ref_space_dec(kvb_space_overseer *xso, uint32_t type)
{
	struct ipc_client_space_overseer *o = overseer(xso);
	if (type >= KVB_SPACE_REFERENCE_TYPE_COUNT) {
		return KVB_ERROR_UNSUPPORTED_SPACE_TYPE;
	}
	ipc_connection_next_generation(o->ipc_c);
	// Only the last user tells the service.
	if (__atomic_fetch_sub(&o->ref_space_use[type], 1, __ATOMIC_SEQ_CST) != 1) {
		return KVB_SUCCESS;
	}
	kvb_result ret = ipc_call_space_unmark_ref_space_in_use(o->ipc_c, type);
	if (ret != KVB_SUCCESS) {
		report(o->ipc_c, "ref_space_dec", ret, "ipc_call_space_unmark_ref_space_in_use");
	}
	return ret;
}

static kvb_result
recenter_local_spaces(kvb_space_overseer *xso)
{
	ipc_connection_next_generation(overseer(xso)->ipc_c);
	// Recentering moves local spaces, so cached locates go stale first.
	return ipc_call_space_recenter_local_spaces(overseer(xso)->ipc_c);
}

// Tracking-origin offsets stay with the service's own tools.
static kvb_result
get_tracking_origin_offset(kvb_space_overseer *xso, kvb_tracking_origin *xto, kvb_pose *out_offset)
{
	return KVB_ERROR_NOT_IMPLEMENTED;
}

static kvb_result
set_tracking_origin_offset(kvb_space_overseer *xso, kvb_tracking_origin *xto, const kvb_pose *offset)
{
	return KVB_ERROR_NOT_IMPLEMENTED;
}

static kvb_result
get_reference_space_offset(kvb_space_overseer *xso, uint32_t type, kvb_pose *out_offset)
{
	// A read only, so the generation is left alone and cached locates stay valid.
	return ipc_call_space_get_reference_space_offset(overseer(xso)->ipc_c, type, out_offset);
}

static kvb_result
set_reference_space_offset(kvb_space_overseer *xso, uint32_t type, const kvb_pose *offset)
{
	// A new offset moves that reference space, so cached locates are invalidated first.
	ipc_connection_next_generation(overseer(xso)->ipc_c);
	return ipc_call_space_set_reference_space_offset(overseer(xso)->ipc_c, type, offset);
}

static void
overseer_destroy(kvb_space_overseer *xso)
{
	// Releasing the references lets each proxy's destroy tell the service; unset entries are NULL
	// from calloc.
	kvb_space **semantic[] = {
	    &xso->semantic.root,  &xso->semantic.view,  &xso->semantic.local,
	    &xso->semantic.local_floor, &xso->semantic.stage, &xso->semantic.unbounded,
	};
	for (size_t i = 0; i < sizeof(semantic) / sizeof(semantic[0]); i++) {
		kvb_space_reference(semantic[i], NULL);
	}
	free(overseer(xso));
}

kvb_space_overseer *
ipc_client_space_overseer_create(struct ipc_connection *ipc_c)
{
	// A slot the service leaves at NO_ID keeps that semantic space NULL.
	uint32_t ids[6] = {NO_ID, NO_ID, NO_ID, NO_ID, NO_ID, NO_ID};
	kvb_result ret = ipc_call_space_create_semantic_ids(ipc_c, &ids[0], &ids[1], &ids[2], &ids[3], &ids[4], &ids[5]);
	if (ret != KVB_SUCCESS) {
		report(ipc_c, "ipc_client_space_overseer_create", ret, "ipc_call_space_create_semantic_ids");
		return NULL;
	}

	// From calloc, so the use counts, the lock's initial state, the cache entries and the semantic
	// pointers all start at zero.
	struct ipc_client_space_overseer *o = calloc(1, sizeof(*o));
	if (o == NULL) {
		return NULL;
	}
	o->ipc_c = ipc_c;
	kvb_space_overseer *xso = &o->base;
	xso->create_offset_space = create_offset_space;
	xso->create_pose_space = create_pose_space;
	xso->locate_space = locate_space;
	xso->locate_spaces = locate_spaces;
	xso->locate_device = locate_device;
	xso->ref_space_inc = ref_space_inc;
	xso->ref_space_dec = ref_space_dec;
	xso->recenter_local_spaces = recenter_local_spaces;
	xso->get_tracking_origin_offset = get_tracking_origin_offset;
	xso->set_tracking_origin_offset = set_tracking_origin_offset;
	xso->get_reference_space_offset = get_reference_space_offset;
	xso->set_reference_space_offset = set_reference_space_offset;
	xso->create_local_space = NULL; // the service makes each client's own
	xso->destroy = overseer_destroy;

	kvb_space **semantic[6] = {
	    &xso->semantic.root,        &xso->semantic.view,  &xso->semantic.local,
	    &xso->semantic.local_floor, &xso->semantic.stage, &xso->semantic.unbounded,
	};
	for (size_t i = 0; i < 6; i++) {
		// space_create releases the slot's previous value, which is NULL here; on a failure,
		// overseer_destroy releases the semantic spaces already made.
		if (ids[i] != NO_ID && space_create(ipc_c, ids[i], semantic[i]) != KVB_SUCCESS) {
			overseer_destroy(xso);
			return NULL;
		}
	}
	return xso;
}

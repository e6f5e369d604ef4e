// The in-process space overseer.

#include "u_space_overseer.h"

#include "m_api.h"
#include "os_threading.h"
#include "os_time.h"
#include "u_hashmap.h"
#include "u_logging.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Flags marking a relation as fully valid, used for fixed offsets and for the identity result of
// an empty chain.
constexpr uint32_t FULL_VALID_FLAGS = KVB_SPACE_RELATION_BITS_MASK;

} // namespace

// Implements the space overseer over a tree of kvb_space nodes rooted at semantic.root; each
// node's pose in its parent comes from a fixed offset, a device's tracked pose or the rig, and
// locating composes those steps up to the root and back down.
struct u_space_overseer
{
	kvb_space_overseer base;

	// Guards the tree, the maps and the rig.
	struct os_rwlock lock;

	// kvb_device * -> kvb_space *, one reference held by the map.
	struct u_hashmap_u64 *xdev_map;
	// kvb_tracking_origin * -> kvb_space *, one reference held by the map.
	struct u_hashmap_u64 *xto_map;

	// Per reference type use count, changed atomically; only the 0 to 1 and 1 to 0 transitions
	// notify a device.
	int32_t ref_space_use[KVB_SPACE_REFERENCE_TYPE_COUNT];

	// Where reference space change events are pushed; when null, push_ref_space_change drops them
	// and reports success.
	kvb_session_event_sink *broadcast;

	// Receives ref_space_usage for reference spaces that are not pose spaces.
	kvb_device *head;

	// When set, create_local_space builds new local spaces per call instead of handing out the
	// shared semantic ones.
	bool per_session_local_spaces;

	// source is a pose space of the rig device, initial_pose its root pose when armed, and space
	// the node devices can be reparented under to follow the source's motion since arming.
	struct
	{
		kvb_space *source;
		kvb_pose initial_pose;
		kvb_space *space;
	} rig;
};

namespace {

/*
 *
 * Helpers.
 *
 */

const kvb_pose identity_pose = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};

// Exact comparison; w of -1 is also accepted because that quaternion is the same zero rotation.
bool
pose_is_identity(const kvb_pose *pose)
{
	const kvb_quat &q = pose->orientation;
	const kvb_vec3 &p = pose->position;
	return p.x == 0.0f && p.y == 0.0f && p.z == 0.0f && q.x == 0.0f && q.y == 0.0f && q.z == 0.0f &&
	       (q.w == 1.0f || q.w == -1.0f);
}

// Only used to name reference types in log messages.
const char *
ref_space_name(uint32_t type)
{
	switch (type) {
	case KVB_SPACE_REFERENCE_TYPE_VIEW: return "view";
	case KVB_SPACE_REFERENCE_TYPE_LOCAL: return "local";
	case KVB_SPACE_REFERENCE_TYPE_LOCAL_FLOOR: return "local_floor";
	case KVB_SPACE_REFERENCE_TYPE_STAGE: return "stage";
	case KVB_SPACE_REFERENCE_TYPE_UNBOUNDED: return "unbounded";
	default: return "invalid";
	}
}

void
space_destroy(kvb_space *xs)
{
	// Releasing the parent can cascade up the tree when this node was the parent's last holder.
	kvb_space_reference(&xs->parent, nullptr);
	free(xs);
}

// A new node with no reference taken yet; hand it to a holder with
// kvb_space_reference.
kvb_space *
space_allocate(uint32_t kind, kvb_space *parent)
{
	// calloc zeroes offset, pose and parent, so the parent reference below starts from null.
	kvb_space *xs = static_cast<kvb_space *>(calloc(1, sizeof(kvb_space)));
	if (xs == nullptr) {
		return nullptr;
	}
	xs->destroy = space_destroy;
	xs->kind = kind;
	kvb_space_reference(&xs->parent, parent);
	return xs;
}

// Kind 0 for the identity, else kind 2 with the offset.
void
space_set_offset(kvb_space *xs, const kvb_pose *offset)
{
	// An identity offset is stored as a plain space, which the walks skip, so it adds no step to a
	// chain.
	if (pose_is_identity(offset)) {
		xs->kind = KVB_SPACE_KIND_PLAIN;
		xs->offset = identity_pose;
	} else {
		xs->kind = KVB_SPACE_KIND_OFFSET;
		xs->offset = *offset;
	}
}

// The offset of a plain or offset space; false for other kinds.
bool
space_get_offset(const kvb_space *xs, kvb_pose *out_offset)
{
	if (xs->kind == KVB_SPACE_KIND_PLAIN) {
		*out_offset = identity_pose;
		return true;
	}
	if (xs->kind == KVB_SPACE_KIND_OFFSET) {
		*out_offset = xs->offset;
		return true;
	}
	return false;
}

kvb_space *
create_offset_space_node(kvb_space *parent, const kvb_pose *offset)
{
	// Starts as plain and lets space_set_offset pick plain or offset from the pose.
	kvb_space *xs = space_allocate(KVB_SPACE_KIND_PLAIN, parent);
	if (xs != nullptr) {
		space_set_offset(xs, offset);
	}
	return xs;
}

kvb_space *
create_pose_space_node(kvb_space *parent, kvb_device *xdev, uint32_t name)
{
	kvb_space *xs = space_allocate(KVB_SPACE_KIND_POSE, parent);
	if (xs != nullptr) {
		xs->pose.xdev = xdev;
		xs->pose.name = name;
	}
	return xs;
}

/*
 *
 * Relation chains.
 *
 */

void
chain_push(kvb_relation_chain *chain, const kvb_space_relation *relation)
{
	// A full chain ignores further steps.
	if (chain->step_count >= KVB_RELATION_CHAIN_CAPACITY) {
		return;
	}
	chain->steps[chain->step_count++] = *relation;
}

void
chain_push_pose(kvb_relation_chain *chain, const kvb_pose *pose)
{
	// Value-initialised so every field but the pose and flags is zero.
	kvb_space_relation relation{};
	relation.relation_flags = FULL_VALID_FLAGS;
	relation.pose = *pose;
	chain_push(chain, &relation);
}

void
chain_push_inverted_pose(kvb_relation_chain *chain, const kvb_pose *pose)
{
	kvb_pose inverted;
	math_pose_invert(pose, &inverted);
	chain_push_pose(chain, &inverted);
}

// An empty chain is the identity, fully valid.
void
chain_resolve(const kvb_relation_chain *chain, kvb_space_relation *out_relation)
{
	// Occurs when both spaces are the same with identity offsets, or when every node on the path
	// is plain.
	if (chain->step_count == 0) {
		kvb_space_relation relation{};
		relation.relation_flags = FULL_VALID_FLAGS;
		relation.pose = identity_pose;
		*out_relation = relation;
		return;
	}
	math_relation_chain_resolve(chain, out_relation);
}

bool
relation_has_pose(const kvb_space_relation *relation)
{
	// Both orientation and position bits must be set; either one alone does not count as a pose.
	const uint32_t needed = KVB_SPACE_RELATION_ORIENTATION_VALID_BIT | KVB_SPACE_RELATION_POSITION_VALID_BIT;
	return (relation->relation_flags & needed) == needed;
}

void
device_relation(const kvb_space *xs, int64_t at_timestamp_ns, kvb_space_relation *out_relation)
{
	kvb_space_relation relation{};
	// On failure the relation is zeroed, so its flags mark nothing as valid.
	kvb_result ret = kvb_device_get_tracked_pose(xs->pose.xdev, xs->pose.name, at_timestamp_ns, &relation);
	if (ret != KVB_SUCCESS) {
		relation = kvb_space_relation{};
	}
	*out_relation = relation;
}

bool
rig_pose_locked(u_space_overseer *uso, int64_t at_timestamp_ns, kvb_pose *out_pose);

// The steps that place xs in the root.
void
walk_up_locked(u_space_overseer *uso, kvb_space *xs, int64_t at_timestamp_ns, kvb_relation_chain *chain)
{
	// Pushes each node's pose in its parent, leaf first, until the root; plain nodes add nothing.
	// For a pose space under an offset space under root, the chain is device pose then offset.
	for (kvb_space *node = xs; node != nullptr; node = node->parent) {
		switch (node->kind) {
		case KVB_SPACE_KIND_ROOT: return;
		case KVB_SPACE_KIND_POSE: {
			kvb_space_relation relation;
			device_relation(node, at_timestamp_ns, &relation);
			chain_push(chain, &relation);
			break;
		}
		case KVB_SPACE_KIND_OFFSET: chain_push_pose(chain, &node->offset); break;
		case KVB_SPACE_KIND_RIG: {
			kvb_pose rig_pose;
			// An untracked or unset rig source adds no step, so the rig then acts as the identity.
			if (rig_pose_locked(uso, at_timestamp_ns, &rig_pose)) {
				chain_push_pose(chain, &rig_pose);
			}
			break;
		}
		default: break;
		}
	}
}

// The steps that place the root in base.
void
walk_down_locked(u_space_overseer *uso, kvb_space *base, int64_t at_timestamp_ns, kvb_relation_chain *chain)
{
	// Recursing before pushing makes the steps run from the root downwards, the reverse of
	// walk_up_locked, each one inverted.
	if (base == nullptr || base->kind == KVB_SPACE_KIND_ROOT) {
		return;
	}

	walk_down_locked(uso, base->parent, at_timestamp_ns, chain);

	switch (base->kind) {
	case KVB_SPACE_KIND_POSE: {
		kvb_space_relation relation;
		device_relation(base, at_timestamp_ns, &relation);
		kvb_space_relation inverted;
		math_space_relation_invert(&relation, &inverted);
		chain_push(chain, &inverted);
		break;
	}
	case KVB_SPACE_KIND_OFFSET: chain_push_inverted_pose(chain, &base->offset); break;
	case KVB_SPACE_KIND_RIG: {
		kvb_pose rig_pose;
		if (rig_pose_locked(uso, at_timestamp_ns, &rig_pose)) {
			chain_push_inverted_pose(chain, &rig_pose);
		}
		break;
	}
	default: break;
	}
}

// The rig source's motion since it was armed, in world coordinates.
bool
rig_pose_locked(u_space_overseer *uso, int64_t at_timestamp_ns, kvb_pose *out_pose)
{
	// Returning false makes both walks skip the rig step.
	if (uso->rig.source == nullptr) {
		return false;
	}

	// The source's current pose in the root, found with its own upward walk.
	kvb_relation_chain chain{};
	walk_up_locked(uso, uso->rig.source, at_timestamp_ns, &chain);
	kvb_space_relation relation;
	chain_resolve(&chain, &relation);
	if (!relation_has_pose(&relation)) {
		return false;
	}

	kvb_pose inverted_initial;
	// Combines the current pose with the inverse of the armed pose, so at the moment of arming the
	// result is the identity.
	math_pose_invert(&uso->rig.initial_pose, &inverted_initial);
	math_pose_transform(&relation.pose, &inverted_initial, out_pose);
	return true;
}

kvb_space *
find_xdev_space_read_locked(u_space_overseer *uso, kvb_device *xdev)
{
	void *ptr = nullptr;
	// Maps are keyed by the object's address; an unknown device logs and yields null.
	if (u_hashmap_u64_find(uso->xdev_map, (uint64_t)(uintptr_t)xdev, &ptr) != 0) {
		U_LOG_E("Looking for space belonging to unknown kvb_device! '%s'", xdev->str);
		return nullptr;
	}
	return static_cast<kvb_space *>(ptr);
}

kvb_space *
find_xto_space_read_locked(u_space_overseer *uso, kvb_tracking_origin *xto)
{
	void *ptr = nullptr;
	if (u_hashmap_u64_find(uso->xto_map, (uint64_t)(uintptr_t)xto, &ptr) != 0) {
		U_LOG_E("Looking for space belonging to unknown kvb_tracking_origin! '%s'", xto->name);
		return nullptr;
	}
	return static_cast<kvb_space *>(ptr);
}

// Null both for an unset semantic space and for an out-of-range type.
kvb_space *
semantic_space(u_space_overseer *uso, uint32_t type)
{
	switch (type) {
	case KVB_SPACE_REFERENCE_TYPE_VIEW: return uso->base.semantic.view;
	case KVB_SPACE_REFERENCE_TYPE_LOCAL: return uso->base.semantic.local;
	case KVB_SPACE_REFERENCE_TYPE_LOCAL_FLOOR: return uso->base.semantic.local_floor;
	case KVB_SPACE_REFERENCE_TYPE_STAGE: return uso->base.semantic.stage;
	case KVB_SPACE_REFERENCE_TYPE_UNBOUNDED: return uso->base.semantic.unbounded;
	default: return nullptr;
	}
}

kvb_result
push_ref_space_change(u_space_overseer *uso, uint32_t type, int64_t now_ns)
{
	if (uso->broadcast == nullptr) {
		return KVB_SUCCESS;
	}
	kvb_session_event xse{};
	xse.ref_change.type = KVB_SESSION_EVENT_REFERENCE_SPACE_CHANGE;
	xse.ref_change.ref_type = type;
	xse.ref_change.timestamp_ns = now_ns;
	// pose_valid is false, so the identity only fills the field and states no relation between old
	// and new space.
	xse.ref_change.pose_in_previous_space = identity_pose;
	xse.ref_change.pose_valid = false;
	return kvb_session_event_sink_push(uso->broadcast, &xse);
}

// Keeps only the rotation about +y.
void
yaw_only(kvb_quat *q)
{
	// Zeroing x and z then renormalising keeps the heading; e.g. (x, y, z, w) = (0.1, 0.7, 0, 0.7)
	// becomes (0, 0.707, 0, 0.707).
	q->x = 0.0f;
	q->z = 0.0f;
	// A rotation with only x and z parts, such as 180 degrees about x, would leave zero length, so
	// identity replaces it instead of normalising.
	if (q->y == 0.0f && q->w == 0.0f) {
		q->w = 1.0f;
		return;
	}
	math_quat_normalize(q);
}

u_space_overseer *
u_space_overseer_from(kvb_space_overseer *xso)
{
	// The cast relies on base being the first member of u_space_overseer.
	return reinterpret_cast<u_space_overseer *>(xso);
}

/*
 *
 * Operations.
 *
 */

kvb_result
create_offset_space(kvb_space_overseer *xso, kvb_space *parent, const kvb_pose *offset, kvb_space **out_space)
{
	// The node starts with no holder, so the reference taken into out_space is its first one.
	kvb_space *xs = create_offset_space_node(parent, offset);
	if (xs == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	kvb_space_reference(out_space, xs);
	return KVB_SUCCESS;
}

kvb_result
create_pose_space(kvb_space_overseer *xso, kvb_device *xdev, uint32_t name, kvb_space **out_space)
{
	u_space_overseer *uso = u_space_overseer_from(xso);

	// The read lock only covers finding the device's space to use as parent; the new node is not
	// placed in any map.
	os_rwlock_read_lock(&uso->lock);
	kvb_space *parent = find_xdev_space_read_locked(uso, xdev);
	kvb_space *xs = create_pose_space_node(parent, xdev, name);
	os_rwlock_read_unlock(&uso->lock);

	if (xs == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	kvb_space_reference(out_space, xs);
	return KVB_SUCCESS;
}

void
locate_in_chain(u_space_overseer *uso,
                kvb_space *base_space,
                const kvb_pose *base_offset,
                int64_t at_timestamp_ns,
                kvb_space *space,
                const kvb_pose *offset,
                kvb_space_relation *out_relation)
{
	kvb_relation_chain chain{};

	// Steps run from the requested frame outward: offset, walk up to root, walk down to base, then
	// the inverse base offset.
	if (!pose_is_identity(offset)) {
		chain_push_pose(&chain, offset);
	}

	// The same space needs no tree walk; with identity offsets as well the chain is empty and
	// resolves to the identity.
	if (base_space != space) {
		os_rwlock_read_lock(&uso->lock);
		walk_up_locked(uso, space, at_timestamp_ns, &chain);
		walk_down_locked(uso, base_space, at_timestamp_ns, &chain);
		os_rwlock_read_unlock(&uso->lock);
	}

	if (!pose_is_identity(base_offset)) {
		chain_push_inverted_pose(&chain, base_offset);
	}

	chain_resolve(&chain, out_relation);
}

kvb_result
locate_space(kvb_space_overseer *xso,
             kvb_space *base_space,
             const kvb_pose *base_offset,
             int64_t at_timestamp_ns,
             kvb_space *space,
             const kvb_pose *offset,
             kvb_space_relation *out_relation)
{
	locate_in_chain(u_space_overseer_from(xso), base_space, base_offset, at_timestamp_ns, space, offset,
	                out_relation);
	// Always succeeds; whether a pose is known is carried only in the relation flags.
	return KVB_SUCCESS;
}

bool
offsets_match(const kvb_pose *a, const kvb_pose *b)
{
	// Component-wise comparison with a 1e-5 tolerance; q and -q count as different here.
	const float av[7] = {a->orientation.x, a->orientation.y, a->orientation.z, a->orientation.w,
	                     a->position.x,    a->position.y,    a->position.z};
	const float bv[7] = {b->orientation.x, b->orientation.y, b->orientation.z, b->orientation.w,
	                     b->position.x,    b->position.y,    b->position.z};
	for (int i = 0; i < 7; i++) {
		if (std::fabs(av[i] - bv[i]) > 1e-5f) {
			return false;
		}
	}
	return true;
}

kvb_result
locate_spaces(kvb_space_overseer *xso,
              kvb_space *base_space,
              const kvb_pose *base_offset,
              int64_t at_timestamp_ns,
              kvb_space **spaces,
              uint32_t space_count,
              const kvb_pose *offsets,
              kvb_space_relation *out_relations)
{
	u_space_overseer *uso = u_space_overseer_from(xso);

	for (uint32_t i = 0; i < space_count; i++) {
		// A null space yields a relation with no valid flags; its other fields are left as they
		// were.
		if (spaces[i] == nullptr) {
			out_relations[i].relation_flags = 0;
			continue;
		}

		bool copied = false;
		// A repeat of an earlier space with a matching offset copies that result instead of
		// walking again; e.g. spaces {A, B, A} with equal offsets for A give entry 2 a copy of
		// entry 0.
		for (uint32_t k = 0; k < i; k++) {
			if (spaces[k] == spaces[i] && offsets_match(&offsets[k], &offsets[i])) {
				out_relations[i] = out_relations[k];
				copied = true;
				break;
			}
		}
		if (copied) {
			continue;
		}

		locate_in_chain(uso, base_space, base_offset, at_timestamp_ns, spaces[i], &offsets[i],
		                &out_relations[i]);
	}

	return KVB_SUCCESS;
}

kvb_result
locate_device(kvb_space_overseer *xso,
              kvb_space *base_space,
              const kvb_pose *base_offset,
              int64_t at_timestamp_ns,
              kvb_device *xdev,
              kvb_space_relation *out_relation)
{
	u_space_overseer *uso = u_space_overseer_from(xso);
	kvb_relation_chain chain{};

	os_rwlock_read_lock(&uso->lock);
	kvb_space *xdev_space = find_xdev_space_read_locked(uso, xdev);
	if (xdev_space == nullptr) {
		os_rwlock_read_unlock(&uso->lock);
		// Not part of the tree: nothing is known about where it is.
		*out_relation = kvb_space_relation{};
		return KVB_SUCCESS;
	}
	// Unlike locate_in_chain there is no device-side offset and the walk always runs, even when
	// base is the device's own space.
	walk_up_locked(uso, xdev_space, at_timestamp_ns, &chain);
	walk_down_locked(uso, base_space, at_timestamp_ns, &chain);
	os_rwlock_read_unlock(&uso->lock);

	if (!pose_is_identity(base_offset)) {
		chain_push_inverted_pose(&chain, base_offset);
	}

	chain_resolve(&chain, out_relation);
	return KVB_SUCCESS;
}

void
notify_ref_space_usage(u_space_overseer *uso, uint32_t type, bool used)
{
	// The target device is chosen under the lock, but the device is called only after releasing
	// it.
	os_rwlock_read_lock(&uso->lock);
	kvb_space *xs = semantic_space(uso, type);
	kvb_device *xdev = nullptr;
	uint32_t name = 0;
	if (xs != nullptr) {
		// A pose space notifies the device behind it with its pose name; any other space notifies
		// the head with name 0.
		if (xs->kind == KVB_SPACE_KIND_POSE) {
			xdev = xs->pose.xdev;
			name = xs->pose.name;
		} else {
			xdev = uso->head;
		}
	}
	os_rwlock_read_unlock(&uso->lock);

	if (xdev == nullptr || !xdev->supported.ref_space_usage) {
		return;
	}
	(void)kvb_device_ref_space_usage(xdev, type, name, used);
}

kvb_result
ref_space_inc(kvb_space_overseer *xso, uint32_t type)
{
	u_space_overseer *uso = u_space_overseer_from(xso);
	// Out-of-range types are ignored and reported as success, here and in ref_space_dec.
	if (type >= KVB_SPACE_REFERENCE_TYPE_COUNT) {
		return KVB_SUCCESS;
	}

	// Only the first user, old count 0, notifies; e.g. inc, inc, dec, dec sends used once and
	// unused once.
	if (__atomic_fetch_add(&uso->ref_space_use[type], 1, __ATOMIC_SEQ_CST) != 0) {
		return KVB_SUCCESS;
	}

	U_LOG_D("Ref-space %s in use", ref_space_name(type));
	notify_ref_space_usage(uso, type, true);
	return KVB_SUCCESS;
}

kvb_result
ref_space_dec(kvb_space_overseer *xso, uint32_t type)
{
	u_space_overseer *uso = u_space_overseer_from(xso);
	if (type >= KVB_SPACE_REFERENCE_TYPE_COUNT) {
		return KVB_SUCCESS;
	}

	// Only the last release, old count 1, notifies.
	if (__atomic_fetch_sub(&uso->ref_space_use[type], 1, __ATOMIC_SEQ_CST) != 1) {
		return KVB_SUCCESS;
	}

	U_LOG_D("Ref-space %s no longer in use", ref_space_name(type));
	notify_ref_space_usage(uso, type, false);
	return KVB_SUCCESS;
}

// The y of a plain or offset space's offset, else 0.
float
offset_y(const kvb_space *xs)
{
	kvb_pose offset;
	if (xs != nullptr && space_get_offset(xs, &offset)) {
		return offset.position.y;
	}
	return 0.0f;
}

kvb_result
recenter_local_spaces(kvb_space_overseer *xso)
{
	u_space_overseer *uso = u_space_overseer_from(xso);
	// One timestamp serves both the head lookup and the events.
	const int64_t now_ns = os_monotonic_get_ns();

	os_rwlock_write_lock(&uso->lock);

	kvb_space *local = uso->base.semantic.local;
	kvb_space *local_floor = uso->base.semantic.local_floor;
	if (local == nullptr || uso->base.semantic.view == nullptr) {
		os_rwlock_write_unlock(&uso->lock);
		return KVB_ERROR_RECENTERING_NOT_SUPPORTED;
	}

	kvb_relation_chain chain{};
	// The view pose is found relative to local's parent, the frame in which local's offset is
	// applied.
	walk_up_locked(uso, uso->base.semantic.view, now_ns, &chain);
	walk_down_locked(uso, local->parent, now_ns, &chain);
	kvb_space_relation head;
	chain_resolve(&chain, &head);
	if (!relation_has_pose(&head)) {
		os_rwlock_write_unlock(&uso->lock);
		return KVB_ERROR_RECENTERING_NOT_SUPPORTED;
	}

	kvb_quat orientation = head.pose.orientation;
	yaw_only(&orientation);

	// Local takes the head's x, z and yaw but keeps its own height; local_floor below does the
	// same with its own height.
	kvb_pose local_offset = {orientation, {head.pose.position.x, offset_y(local), head.pose.position.z}};
	space_set_offset(local, &local_offset);

	if (local_floor != nullptr) {
		kvb_pose floor_offset = {orientation, {head.pose.position.x, offset_y(local_floor), head.pose.position.z}};
		space_set_offset(local_floor, &floor_offset);
	}

	// Both events are pushed while the write lock is still held; a failed push only logs and
	// recentering still succeeds.
	if (push_ref_space_change(uso, KVB_SPACE_REFERENCE_TYPE_LOCAL, now_ns) != KVB_SUCCESS) {
		U_LOG_E("Failed to push event for LOCAL!");
	}
	if (push_ref_space_change(uso, KVB_SPACE_REFERENCE_TYPE_LOCAL_FLOOR, now_ns) != KVB_SUCCESS) {
		U_LOG_E("Failed to push event LOCAL_FLOOR!");
	}

	os_rwlock_write_unlock(&uso->lock);
	return KVB_SUCCESS;
}

kvb_result
get_tracking_origin_offset(kvb_space_overseer *xso, kvb_tracking_origin *xto, kvb_pose *out_offset)
{
	u_space_overseer *uso = u_space_overseer_from(xso);

	os_rwlock_read_lock(&uso->lock);
	kvb_space *xs = find_xto_space_read_locked(uso, xto);
	// Only plain and offset spaces have an offset to report.
	bool ok = xs != nullptr && space_get_offset(xs, out_offset);
	os_rwlock_read_unlock(&uso->lock);

	return ok ? KVB_SUCCESS : KVB_ERROR_UNSUPPORTED_SPACE_TYPE;
}

kvb_result
set_tracking_origin_offset(kvb_space_overseer *xso, kvb_tracking_origin *xto, const kvb_pose *offset)
{
	u_space_overseer *uso = u_space_overseer_from(xso);

	os_rwlock_write_lock(&uso->lock);
	kvb_space *xs = find_xto_space_read_locked(uso, xto);
	bool ok = xs != nullptr && (xs->kind == KVB_SPACE_KIND_PLAIN || xs->kind == KVB_SPACE_KIND_OFFSET);
	if (ok) {
		space_set_offset(xs, offset);
	}
	os_rwlock_write_unlock(&uso->lock);

	return ok ? KVB_SUCCESS : KVB_ERROR_UNSUPPORTED_SPACE_TYPE;
}

kvb_result
get_reference_space_offset(kvb_space_overseer *xso, uint32_t type, kvb_pose *out_offset)
{
	u_space_overseer *uso = u_space_overseer_from(xso);

	os_rwlock_read_lock(&uso->lock);
	kvb_space *xs = semantic_space(uso, type);
	bool ok = xs != nullptr && space_get_offset(xs, out_offset);
	os_rwlock_read_unlock(&uso->lock);

	return ok ? KVB_SUCCESS : KVB_ERROR_UNSUPPORTED_SPACE_TYPE;
}

kvb_result
set_reference_space_offset(kvb_space_overseer *xso, uint32_t type, const kvb_pose *offset)
{
	u_space_overseer *uso = u_space_overseer_from(xso);

	// local_floor is derived from stage and local below, so it cannot be set directly.
	if (type == KVB_SPACE_REFERENCE_TYPE_LOCAL_FLOOR) {
		return KVB_ERROR_UNSUPPORTED_SPACE_TYPE;
	}

	os_rwlock_write_lock(&uso->lock);

	kvb_space *xs = semantic_space(uso, type);
	if (xs == nullptr || (xs->kind != KVB_SPACE_KIND_PLAIN && xs->kind != KVB_SPACE_KIND_OFFSET)) {
		os_rwlock_write_unlock(&uso->lock);
		return KVB_ERROR_UNSUPPORTED_SPACE_TYPE;
	}

	kvb_space *local_floor = uso->base.semantic.local_floor;
	// local_floor is rebuilt from its current offset: stage supplies its height, local its yaw and
	// x, z. E.g. setting local to position (1, 1.6, 2) moves local_floor to x 1, z 2 with its y
	// unchanged.
	kvb_pose floor_offset = identity_pose;
	if (local_floor != nullptr) {
		space_get_offset(local_floor, &floor_offset);
	}
	if (type == KVB_SPACE_REFERENCE_TYPE_STAGE) {
		floor_offset.position.y = offset->position.y;
	} else if (type == KVB_SPACE_REFERENCE_TYPE_LOCAL) {
		floor_offset.orientation = offset->orientation;
		floor_offset.position.x = offset->position.x;
		floor_offset.position.z = offset->position.z;
	}

	space_set_offset(xs, offset);
	if (local_floor != nullptr &&
	    (local_floor->kind == KVB_SPACE_KIND_PLAIN || local_floor->kind == KVB_SPACE_KIND_OFFSET)) {
		space_set_offset(local_floor, &floor_offset);
	}

	kvb_result ret = KVB_SUCCESS;
	// Other types change their offset without sending any event; only the LOCAL_FLOOR push decides
	// the return value.
	if (type == KVB_SPACE_REFERENCE_TYPE_STAGE || type == KVB_SPACE_REFERENCE_TYPE_LOCAL) {
		const int64_t now_ns = os_monotonic_get_ns();
		if (type == KVB_SPACE_REFERENCE_TYPE_STAGE) {
			if (push_ref_space_change(uso, KVB_SPACE_REFERENCE_TYPE_STAGE, now_ns) != KVB_SUCCESS) {
				U_LOG_E("Failed to push event STAGE!");
			}
		} else {
			if (push_ref_space_change(uso, KVB_SPACE_REFERENCE_TYPE_LOCAL, now_ns) != KVB_SUCCESS) {
				U_LOG_E("Failed to push event LOCAL!");
			}
		}
		ret = push_ref_space_change(uso, KVB_SPACE_REFERENCE_TYPE_LOCAL_FLOOR, now_ns);
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to push event LOCAL_FLOOR!");
		}
	}

	os_rwlock_write_unlock(&uso->lock);
	return ret;
}

kvb_result
create_local_space(kvb_space_overseer *xso, kvb_space **out_local_space, kvb_space **out_local_floor_space)
{
	u_space_overseer *uso = u_space_overseer_from(xso);

	// Shared mode hands out extra references to the semantic local spaces.
	if (!uso->per_session_local_spaces) {
		if (out_local_space != nullptr) {
			kvb_space_reference(out_local_space, uso->base.semantic.local);
		}
		if (out_local_floor_space != nullptr) {
			kvb_space_reference(out_local_floor_space, uso->base.semantic.local_floor);
		}
		return KVB_SUCCESS;
	}

	kvb_space *root = uso->base.semantic.root;
	kvb_space_relation head;
	// locate_in_chain takes the read lock itself, so it is called without holding it.
	locate_in_chain(uso, root, &identity_pose, os_monotonic_get_ns(), uso->base.semantic.view, &identity_pose,
	                &head);

	// Fallback when the view is missing or untracked: identity rotation at height 1.6.
	kvb_pose pose = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.6f, 0.0f}};
	// The view check is needed because a null view walks nothing and resolves to a fully valid
	// identity.
	if (relation_has_pose(&head) && uso->base.semantic.view != nullptr) {
		pose = head.pose;
	}
	yaw_only(&pose.orientation);

	if (out_local_space != nullptr) {
		kvb_result ret = create_offset_space(xso, root, &pose, out_local_space);
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to create offset space LOCAL!");
			return ret;
		}
	}

	if (out_local_floor_space != nullptr) {
		os_rwlock_read_lock(&uso->lock);
		// LOCAL_FLOOR sits at the stage's offset height, or 0 when stage is unset or not a plain
		// or offset space, such as a pose space.
		const float stage_y = offset_y(uso->base.semantic.stage);
		os_rwlock_read_unlock(&uso->lock);

		kvb_pose floor_pose = {pose.orientation, {pose.position.x, stage_y, pose.position.z}};
		kvb_result ret = create_offset_space(xso, root, &floor_pose, out_local_floor_space);
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to create offset space LOCAL_FLOOR!");
			return ret;
		}
	}

	return KVB_SUCCESS;
}

// Drops the map's reference to each stored space.
void
release_map_value(void *value, void *priv)
{
	kvb_space *xs = static_cast<kvb_space *>(value);
	kvb_space_reference(&xs, nullptr);
}

void
destroy(kvb_space_overseer *xso)
{
	u_space_overseer *uso = u_space_overseer_from(xso);

	// Each release may drop a node's last holder, whose destroy then releases its parent in turn.
	kvb_space_reference(&uso->base.semantic.unbounded, nullptr);
	kvb_space_reference(&uso->base.semantic.stage, nullptr);
	kvb_space_reference(&uso->base.semantic.local, nullptr);
	kvb_space_reference(&uso->base.semantic.local_floor, nullptr);
	kvb_space_reference(&uso->base.semantic.view, nullptr);
	kvb_space_reference(&uso->rig.source, nullptr);
	kvb_space_reference(&uso->rig.space, nullptr);

	u_hashmap_u64_clear_with_callback(uso->xdev_map, release_map_value, nullptr);
	u_hashmap_u64_destroy(&uso->xdev_map);
	u_hashmap_u64_clear_with_callback(uso->xto_map, release_map_value, nullptr);
	u_hashmap_u64_destroy(&uso->xto_map);

	// Per-client local spaces in the base arrays are released as well.
	for (uint32_t i = 0; i < KVB_SPACE_OVERSEER_MAX_CLIENTS; i++) {
		kvb_space_reference(&uso->base.localspace[i], nullptr);
		kvb_space_reference(&uso->base.localfloorspace[i], nullptr);
	}

	// Last: every other space holds the root as an ancestor.
	kvb_space_reference(&uso->base.semantic.root, nullptr);

	os_rwlock_destroy(&uso->lock);
	free(uso);
}

} // namespace

/*
 *
 * Exported functions.
 *
 */

extern "C" struct u_space_overseer *
u_space_overseer_create(kvb_session_event_sink *broadcast)
{
	u_space_overseer *uso = static_cast<u_space_overseer *>(calloc(1, sizeof(u_space_overseer)));
	if (uso == nullptr) {
		return nullptr;
	}

	uso->base.create_offset_space = create_offset_space;
	uso->base.create_pose_space = create_pose_space;
	uso->base.locate_space = locate_space;
	uso->base.locate_spaces = locate_spaces;
	uso->base.locate_device = locate_device;
	uso->base.ref_space_inc = ref_space_inc;
	uso->base.ref_space_dec = ref_space_dec;
	uso->base.recenter_local_spaces = recenter_local_spaces;
	uso->base.get_tracking_origin_offset = get_tracking_origin_offset;
	uso->base.set_tracking_origin_offset = set_tracking_origin_offset;
	uso->base.get_reference_space_offset = get_reference_space_offset;
	uso->base.set_reference_space_offset = set_reference_space_offset;
	uso->base.create_local_space = create_local_space;
	uso->base.destroy = destroy;
	uso->broadcast = broadcast;

	if (os_rwlock_init(&uso->lock) != 0) {
		U_LOG_E("Failed to init space overseer lock");
		free(uso);
		return nullptr;
	}

	// A failed map creation is caught by the null check below.
	u_hashmap_u64_create(&uso->xdev_map);
	u_hashmap_u64_create(&uso->xto_map);
	kvb_space *root = space_allocate(KVB_SPACE_KIND_ROOT, nullptr);
	if (uso->xdev_map == nullptr || uso->xto_map == nullptr || root == nullptr) {
		U_LOG_E("Failed to allocate space overseer");
		u_hashmap_u64_destroy(&uso->xdev_map);
		u_hashmap_u64_destroy(&uso->xto_map);
		// root has no holder yet, so it is freed directly; its parent is null.
		free(root);
		os_rwlock_destroy(&uso->lock);
		free(uso);
		return nullptr;
	}
	// The overseer's reference is the root's only holder at this point.
	kvb_space_reference(&uso->base.semantic.root, root);

	return uso;
}

extern "C" void
u_space_overseer_link_space_to_device(struct u_space_overseer *uso, kvb_space *xs, kvb_device *xdev)
{
	// The reference is taken before locking so the map entry holds xs on its own.
	kvb_space *held = nullptr;
	kvb_space_reference(&held, xs);

	void *old = nullptr;
	os_rwlock_write_lock(&uso->lock);
	// An earlier space for the same device is logged and released once the lock is dropped.
	if (u_hashmap_u64_find(uso->xdev_map, (uint64_t)(uintptr_t)xdev, &old) == 0) {
		U_LOG_W("Device '%s' already have a space attached!", xdev->str);
	} else {
		old = nullptr;
	}
	// The map takes over the reference just taken.
	u_hashmap_u64_insert(uso->xdev_map, (uint64_t)(uintptr_t)xdev, held);
	os_rwlock_write_unlock(&uso->lock);

	kvb_space *old_space = static_cast<kvb_space *>(old);
	kvb_space_reference(&old_space, nullptr);
}

extern "C" void
u_space_overseer_legacy_setup(struct u_space_overseer *uso,
                              kvb_device **xdevs,
                              uint32_t xdev_count,
                              kvb_device *head,
                              const kvb_pose *local_offset,
                              bool root_is_unbounded,
                              bool per_session_local_spaces)
{
	kvb_space_overseer *xso = &uso->base;
	kvb_space *root = xso->semantic.root;

	uso->per_session_local_spaces = per_session_local_spaces;

	for (uint32_t i = 0; i < xdev_count; i++) {
		kvb_device *xdev = xdevs[i];
		if (xdev == nullptr) {
			continue;
		}

		// Devices without a tracking origin are linked to root itself.
		kvb_space *origin_space = root;
		kvb_tracking_origin *xto = xdev->tracking_origin;
		if (xto != nullptr) {
			void *found = nullptr;
			// Devices sharing a tracking origin share one offset space, created on first sight
			// from the origin's initial_offset.
			if (u_hashmap_u64_find(uso->xto_map, (uint64_t)(uintptr_t)xto, &found) == 0) {
				origin_space = static_cast<kvb_space *>(found);
			} else {
				kvb_space *created = nullptr;
				if (create_offset_space(xso, root, &xto->initial_offset, &created) != KVB_SUCCESS) {
					U_LOG_E("Failed to create space for tracking origin '%s'", xto->name);
					// The device is skipped and gets no space.
					continue;
				}
				// The map keeps the reference.
				u_hashmap_u64_insert(uso->xto_map, (uint64_t)(uintptr_t)xto, created);
				origin_space = created;
			}
		}

		// The link takes its own reference, so each origin space is held by both maps.
		u_space_overseer_link_space_to_device(uso, origin_space, xdev);
	}

	// Drops spaces from any earlier setup before new ones are created.
	kvb_space_reference(&xso->semantic.view, nullptr);
	kvb_space_reference(&xso->semantic.stage, nullptr);
	kvb_space_reference(&xso->semantic.local, nullptr);
	kvb_space_reference(&xso->semantic.unbounded, nullptr);

	// A head reporting stage support provides stage as a tracked pose; otherwise stage is an
	// identity offset from root.
	if (head != nullptr && head->supported.stage) {
		// create_pose_space finds the head's space in xdev_map, which the loop above filled, so
		// this must follow it.
		create_pose_space(xso, head, KVB_INPUT_GENERIC_STAGE_SPACE_POSE, &xso->semantic.stage);
	} else {
		create_offset_space(xso, root, &identity_pose, &xso->semantic.stage);
	}

	if (root_is_unbounded) {
		kvb_space_reference(&xso->semantic.unbounded, root);
	}

	create_offset_space(xso, root, local_offset, &xso->semantic.local);
	// local_floor shares local's yaw and x, z but sits at height 0.
	kvb_pose floor_offset = {local_offset->orientation, {local_offset->position.x, 0.0f, local_offset->position.z}};
	create_offset_space(xso, root, &floor_offset, &xso->semantic.local_floor);

	if (head != nullptr) {
		create_pose_space(xso, head, KVB_INPUT_GENERIC_HEAD_POSE, &xso->semantic.view);
		// head also receives usage notices for reference spaces that are not pose spaces.
		uso->head = head;
	}
}

extern "C" void
u_space_overseer_set_rig_source(struct u_space_overseer *uso, kvb_device *xdev, uint32_t name)
{
	if (xdev == nullptr) {
		return;
	}

	os_rwlock_write_lock(&uso->lock);

	void *found = nullptr;
	if (u_hashmap_u64_find(uso->xdev_map, (uint64_t)(uintptr_t)xdev, &found) != 0) {
		os_rwlock_write_unlock(&uso->lock);
		U_LOG_W("Rig source '%s' has no space — rig composition disabled.", xdev->str);
		return;
	}

	// The source hangs under the device's space, so walking it gives the device's pose in root.
	kvb_space *source = create_pose_space_node(static_cast<kvb_space *>(found), xdev, name);
	// The rig node sits directly under root.
	kvb_space *rig = space_allocate(KVB_SPACE_KIND_RIG, uso->base.semantic.root);
	if (source == nullptr || rig == nullptr) {
		os_rwlock_write_unlock(&uso->lock);
		if (source != nullptr) {
			// Neither node has a holder yet, so space_destroy frees them directly.
			space_destroy(source);
		}
		if (rig != nullptr) {
			space_destroy(rig);
		}
		U_LOG_E("Failed to allocate the rig of '%s'", xdev->str);
		return;
	}

	kvb_relation_chain chain{};
	// The source's pose at arming becomes initial_pose, which rig_pose_locked later measures
	// motion from.
	walk_up_locked(uso, source, os_monotonic_get_ns(), &chain);
	kvb_space_relation relation;
	chain_resolve(&chain, &relation);
	// If the source is untracked at arming, identity is used, so the rig then follows the source's
	// full pose.
	uso->rig.initial_pose = relation_has_pose(&relation) ? relation.pose : identity_pose;

	kvb_space_reference(&uso->rig.source, source);
	kvb_space_reference(&uso->rig.space, rig);

	const kvb_vec3 p = uso->rig.initial_pose.position;
	os_rwlock_write_unlock(&uso->lock);

	U_LOG_W("Rig source '%s' armed at (%.3f, %.3f, %.3f).", xdev->str, p.x, p.y, p.z);
}

extern "C" void
u_space_overseer_set_device_rig_relative(struct u_space_overseer *uso, kvb_device *xdev)
{
	if (xdev == nullptr) {
		return;
	}

	os_rwlock_write_lock(&uso->lock);

	// u_space_overseer_set_rig_source must have succeeded first.
	if (uso->rig.space == nullptr) {
		os_rwlock_write_unlock(&uso->lock);
		U_LOG_W("No rig source set, '%s' stays world-fixed.", xdev->str);
		return;
	}

	const char *reason = nullptr;
	void *found = nullptr;
	kvb_space *xs = nullptr;
	if (u_hashmap_u64_find(uso->xdev_map, (uint64_t)(uintptr_t)xdev, &found) != 0) {
		reason = "no space";
	} else {
		xs = static_cast<kvb_space *>(found);
		// Reparenting the rig source's own space under the rig would make the rig's pose depend on
		// itself.
		if (uso->rig.source != nullptr && uso->rig.source->parent == xs) {
			reason = "it is the rig source";
		} else if (xs->parent != uso->base.semantic.root) {
			reason = "not parented to root";
		}
	}

	if (reason == nullptr) {
		// Swaps the parent reference from root to the rig node.
		kvb_space_reference(&xs->parent, uso->rig.space);
	}

	os_rwlock_write_unlock(&uso->lock);

	if (reason == nullptr) {
		U_LOG_W("Device '%s' is now rig-relative.", xdev->str);
	} else {
		U_LOG_W("Device '%s' can't be made rig-relative (%s).", xdev->str, reason);
	}
}

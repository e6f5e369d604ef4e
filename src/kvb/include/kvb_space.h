// Spaces and the space overseer.
//
// The overseer owns every coordinate space of the runtime as a tree of
// reference-counted kvb_space nodes under one root: the semantic spaces that
// OpenXR reference spaces map to, one space per tracking origin, offset
// spaces, pose spaces that follow a device input, and the rig. It locates any
// space or device relative to any other at a given time.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_device.h"
#include "kvb_results.h"

KVB_EXTERN_C_BEGIN

// Kinds of kvb_space node.
enum kvb_space_kind
{
	KVB_SPACE_KIND_PLAIN = 0,  // an offset space whose offset is the identity
	KVB_SPACE_KIND_POSE = 1,   // follows a device input
	KVB_SPACE_KIND_OFFSET = 2, // fixed offset from the parent
	KVB_SPACE_KIND_ROOT = 3,
	KVB_SPACE_KIND_RIG = 4, // moves with the rig source
};

typedef struct kvb_space kvb_space;

// A node of the space tree. Every holder of a pointer holds one reference;
// kvb_space_reference moves references.
struct kvb_space
{
	int32_t reference; // atomic
	// Called once when the count reaches 0: releases the parent and frees the node.
	void (*destroy)(kvb_space *xs);
	kvb_space *parent; // a counted reference; null only for the root
	uint32_t kind;     // enum kvb_space_kind
	union {
		struct
		{
			kvb_device *xdev;
			uint32_t name; // input name
		} pose;
		kvb_pose offset;
	};
};

// Points *dst at src: takes the reference on src first, then releases the old
// space and destroys it when that was its last reference. Nothing when *dst
// already is src. Any thread.
static inline void
kvb_space_reference(kvb_space **dst, kvb_space *src)
{
	kvb_space *old = *dst;
	if (old == src) {
		return;
	}
	if (src != NULL) {
		__atomic_add_fetch(&src->reference, 1, __ATOMIC_SEQ_CST);
	}
	*dst = src;
	if (old != NULL && __atomic_sub_fetch(&old->reference, 1, __ATOMIC_SEQ_CST) == 0) {
		old->destroy(old);
	}
}

#define KVB_SPACE_OVERSEER_MAX_CLIENTS 128

typedef struct kvb_space_overseer kvb_space_overseer;

// The space overseer: the semantic spaces (null until set up), the service's
// per-client local spaces, then 14 operations. Every operation takes the
// overseer first. Locating calls devices' get_tracked_pose.
struct kvb_space_overseer
{
	struct
	{
		kvb_space *root;
		kvb_space *view;
		kvb_space *local;
		kvb_space *local_floor;
		kvb_space *stage;
		kvb_space *unbounded;
	} semantic;

	kvb_space *localspace[KVB_SPACE_OVERSEER_MAX_CLIENTS];
	kvb_space *localfloorspace[KVB_SPACE_OVERSEER_MAX_CLIENTS];

	// 1: a new space under parent with a fixed offset; *out_space takes a
	// reference (an earlier one is released).
	kvb_result (*create_offset_space)(kvb_space_overseer *xso, kvb_space *parent, const kvb_pose *offset,
	                                  kvb_space **out_space);
	// 2: a new space that follows a pose input of a device.
	kvb_result (*create_pose_space)(kvb_space_overseer *xso, kvb_device *xdev, uint32_t name, kvb_space **out_space);
	// 3: where space (with its offset) is in base (with its offset) at a time (ns).
	kvb_result (*locate_space)(kvb_space_overseer *xso, kvb_space *base_space, const kvb_pose *base_offset,
	                           int64_t at_timestamp_ns, kvb_space *space, const kvb_pose *offset,
	                           kvb_space_relation *out_relation);
	// 4: locate_space for count spaces; out_relations has count entries.
	kvb_result (*locate_spaces)(kvb_space_overseer *xso, kvb_space *base_space, const kvb_pose *base_offset,
	                            int64_t at_timestamp_ns, kvb_space **spaces, uint32_t space_count,
	                            const kvb_pose *offsets, kvb_space_relation *out_relations);
	// 5: where a device is in base at a time (ns).
	kvb_result (*locate_device)(kvb_space_overseer *xso, kvb_space *base_space, const kvb_pose *base_offset,
	                            int64_t at_timestamp_ns, kvb_device *xdev, kvb_space_relation *out_relation);
	// 6: a session starts using a reference space type.
	kvb_result (*ref_space_inc)(kvb_space_overseer *xso, uint32_t type);
	// 7: a session stops using a reference space type.
	kvb_result (*ref_space_dec)(kvb_space_overseer *xso, uint32_t type);
	// 8: moves local and local floor under the head, yaw only.
	kvb_result (*recenter_local_spaces)(kvb_space_overseer *xso);
	// 9: the offset of a tracking origin's space.
	kvb_result (*get_tracking_origin_offset)(kvb_space_overseer *xso, kvb_tracking_origin *xto,
	                                         kvb_pose *out_offset);
	// 10: sets the offset of a tracking origin's space.
	kvb_result (*set_tracking_origin_offset)(kvb_space_overseer *xso, kvb_tracking_origin *xto,
	                                         const kvb_pose *offset);
	// 11: the offset of a semantic space.
	kvb_result (*get_reference_space_offset)(kvb_space_overseer *xso, uint32_t type, kvb_pose *out_offset);
	// 12: sets the offset of a semantic space.
	kvb_result (*set_reference_space_offset)(kvb_space_overseer *xso, uint32_t type, const kvb_pose *offset);
	// 13: the local and local-floor spaces of a new session; either may be null.
	kvb_result (*create_local_space)(kvb_space_overseer *xso, kvb_space **out_local_space,
	                                 kvb_space **out_local_floor_space);
	// 14: frees the overseer and releases every space it holds.
	void (*destroy)(kvb_space_overseer *xso);
};

static inline kvb_result
kvb_space_overseer_create_offset_space(kvb_space_overseer *xso,
                                       kvb_space *parent,
                                       const kvb_pose *offset,
                                       kvb_space **out_space)
{
	return xso->create_offset_space(xso, parent, offset, out_space);
}

static inline kvb_result
kvb_space_overseer_create_pose_space(kvb_space_overseer *xso, kvb_device *xdev, uint32_t name, kvb_space **out_space)
{
	return xso->create_pose_space(xso, xdev, name, out_space);
}

static inline kvb_result
kvb_space_overseer_locate_space(kvb_space_overseer *xso,
                                kvb_space *base_space,
                                const kvb_pose *base_offset,
                                int64_t at_timestamp_ns,
                                kvb_space *space,
                                const kvb_pose *offset,
                                kvb_space_relation *out_relation)
{
	return xso->locate_space(xso, base_space, base_offset, at_timestamp_ns, space, offset, out_relation);
}

static inline kvb_result
kvb_space_overseer_locate_spaces(kvb_space_overseer *xso,
                                 kvb_space *base_space,
                                 const kvb_pose *base_offset,
                                 int64_t at_timestamp_ns,
                                 kvb_space **spaces,
                                 uint32_t space_count,
                                 const kvb_pose *offsets,
                                 kvb_space_relation *out_relations)
{
	return xso->locate_spaces(xso, base_space, base_offset, at_timestamp_ns, spaces, space_count, offsets,
	                          out_relations);
}

static inline kvb_result
kvb_space_overseer_locate_device(kvb_space_overseer *xso,
                                 kvb_space *base_space,
                                 const kvb_pose *base_offset,
                                 int64_t at_timestamp_ns,
                                 kvb_device *xdev,
                                 kvb_space_relation *out_relation)
{
	return xso->locate_device(xso, base_space, base_offset, at_timestamp_ns, xdev, out_relation);
}

static inline kvb_result
kvb_space_overseer_ref_space_inc(kvb_space_overseer *xso, uint32_t type)
{
	return xso->ref_space_inc(xso, type);
}

static inline kvb_result
kvb_space_overseer_ref_space_dec(kvb_space_overseer *xso, uint32_t type)
{
	return xso->ref_space_dec(xso, type);
}

static inline kvb_result
kvb_space_overseer_recenter_local_spaces(kvb_space_overseer *xso)
{
	return xso->recenter_local_spaces(xso);
}

static inline kvb_result
kvb_space_overseer_get_tracking_origin_offset(kvb_space_overseer *xso, kvb_tracking_origin *xto, kvb_pose *out_offset)
{
	return xso->get_tracking_origin_offset(xso, xto, out_offset);
}

static inline kvb_result
kvb_space_overseer_set_tracking_origin_offset(kvb_space_overseer *xso,
                                              kvb_tracking_origin *xto,
                                              const kvb_pose *offset)
{
	return xso->set_tracking_origin_offset(xso, xto, offset);
}

static inline kvb_result
kvb_space_overseer_get_reference_space_offset(kvb_space_overseer *xso, uint32_t type, kvb_pose *out_offset)
{
	return xso->get_reference_space_offset(xso, type, out_offset);
}

static inline kvb_result
kvb_space_overseer_set_reference_space_offset(kvb_space_overseer *xso, uint32_t type, const kvb_pose *offset)
{
	return xso->set_reference_space_offset(xso, type, offset);
}

static inline kvb_result
kvb_space_overseer_create_local_space(kvb_space_overseer *xso,
                                      kvb_space **out_local_space,
                                      kvb_space **out_local_floor_space)
{
	return xso->create_local_space(xso, out_local_space, out_local_floor_space);
}

// Destroys the overseer the pointer holds and clears the pointer.
static inline void
kvb_space_overseer_destroy(kvb_space_overseer **xso_ptr)
{
	kvb_space_overseer *xso = *xso_ptr;
	if (xso == NULL) {
		return;
	}
	xso->destroy(xso);
	*xso_ptr = NULL;
}

KVB_EXTERN_C_END

KVB_CHECK_OFFSET(kvb_space, reference, 0);
KVB_CHECK_OFFSET(kvb_space, destroy, 8);
KVB_CHECK_OFFSET(kvb_space_overseer, create_offset_space, 8 * (6 + 2 * KVB_SPACE_OVERSEER_MAX_CLIENTS));
KVB_CHECK_OFFSET(kvb_space_overseer, destroy, 8 * (6 + 2 * KVB_SPACE_OVERSEER_MAX_CLIENTS + 13));

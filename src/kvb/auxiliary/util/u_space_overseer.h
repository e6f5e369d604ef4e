// The in-process space overseer: the tree of spaces under one root, the
// device and tracking-origin spaces, reference-space use counts, recentring
// and the rig.
#pragma once

#include "kvb_compiler.h"
#include "kvb_session.h"
#include "kvb_space.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct u_space_overseer;

// An overseer with only its root; reference-space-change events go to
// broadcast (may be null). Null on failure.
struct u_space_overseer *
u_space_overseer_create(kvb_session_event_sink *broadcast);

// The standard set-up over all devices: a space per tracking origin linked to
// its devices, stage, unbounded (the root when root_is_unbounded), local at
// local_offset and local floor beneath it, and view on the head's head pose.
// With per_session_local_spaces each session gets its own local spaces.
void
u_space_overseer_legacy_setup(struct u_space_overseer *uso,
                              kvb_device **xdevs,
                              uint32_t xdev_count,
                              kvb_device *head,
                              const kvb_pose *local_offset,
                              bool root_is_unbounded,
                              bool per_session_local_spaces);

// Attaches a space to a device (a reference is taken; an earlier space of
// the device is released).
void
u_space_overseer_link_space_to_device(struct u_space_overseer *uso, kvb_space *xs, kvb_device *xdev);

// Arms the rig on a pose input of a device; nothing for a null device.
void
u_space_overseer_set_rig_source(struct u_space_overseer *uso, kvb_device *xdev, uint32_t name);

// Makes a device ride along with the rig; nothing for a null device.
void
u_space_overseer_set_device_rig_relative(struct u_space_overseer *uso, kvb_device *xdev);

static inline kvb_space_overseer *
u_space_overseer_base(struct u_space_overseer *uso)
{
	return (kvb_space_overseer *)uso;
}

KVB_EXTERN_C_END

// The rig composer.
#include "target_rig_composer.h"

#include "m_api.h"
#include "os_threading.h"
#include "os_time.h"
#include "qwerty_device.h"
#include "u_device.h"
#include "u_logging.h"
#include "u_pretty_print.h"

#include <stdio.h>
#include <string.h>

struct rig_composer
{
	kvb_device base;

	struct os_mutex mutex;
	kvb_device *qwerty_head;
	kvb_system_devices *xsysd;
	kvb_device *display_head;
	int32_t rig_index; // -1: the keyboard-and-mouse head
	uint32_t roles_generation;
	// Pose the recenter press snaps the rig back to: the keyboard-and-mouse head's pose at
	// creation, or identity if that could not be read.
	kvb_pose rig_initial;
	kvb_pose current;
	// Offset from the navigation device's pose to the rig pose, so composing it with a later
	// navigation pose gives the rig pose; only meaningful while anchored is true.
	kvb_pose anchor;
	bool anchored;
	// Timestamp of the newest recenter press already taken, so one press held down across many
	// frames triggers only one recenter.
	int64_t last_recenter_ns;
	// Non-zero means a recenter press is waiting to be applied at the first usable navigation pose
	// sampled at or after this time.
	int64_t pending_recenter_ns;
	bool nav_valid;
};

static const kvb_pose identity = {{0, 0, 0, 1}, {0, 0, 0}};

// Nothing to poll here: the pose is worked out on demand in rig_composer_get_tracked_pose.
static kvb_result
rig_update_inputs(kvb_device *xdev)
{
	return KVB_SUCCESS;
}

static void
rig_destroy(kvb_device *xdev)
{
	struct rig_composer *rc = (struct rig_composer *)xdev;
	os_mutex_destroy(&rc->mutex);
	u_device_free(xdev);
}

// The rig role's list index, or -1.
static int32_t
rig_owner_locked(struct rig_composer *rc)
{
	kvb_system_devices *xsysd = rc->xsysd;
	if (xsysd == NULL || xsysd->get_roles == NULL) {
		return -1;
	}
	kvb_system_roles roles;
	memset(&roles, 0, sizeof(roles));
	// Every role starts as -1 so any role the query leaves untouched reads as unassigned rather
	// than as device 0.
	roles.left = roles.right = roles.gamepad = -1;
	roles.hand_tracking.unobstructed.left = roles.hand_tracking.unobstructed.right = -1;
	roles.hand_tracking.conforming.left = roles.hand_tracking.conforming.right = -1;
	roles.rig = -1;
	if (kvb_system_devices_get_roles(xsysd, &roles) != KVB_SUCCESS) {
		return -1;
	}
	rc->roles_generation = (uint32_t)roles.generation_id;
	if (roles.rig < 0 || (uint64_t)roles.rig >= xsysd->xdev_count || xsysd->xdevs[roles.rig] == NULL) {
		return -1;
	}
	return roles.rig;
}

static const kvb_input *
find_input(const kvb_device *xdev, uint32_t name)
{
	for (uint64_t i = 0; i < xdev->input_count; i++) {
		if (xdev->inputs[i].name == name) {
			return &xdev->inputs[i];
		}
	}
	return NULL;
}

// Only the two valid bits are needed; a pose that is valid but not currently tracked still counts.
static bool
usable(kvb_result ret, const kvb_space_relation *rel)
{
	const uint32_t both = KVB_SPACE_RELATION_ORIENTATION_VALID_BIT | KVB_SPACE_RELATION_POSITION_VALID_BIT;
	return ret == KVB_SUCCESS && (rel->relation_flags & both) == both;
}

// Called with the mutex held. Handles three cases: a pending recenter, an existing anchor, or no
// anchor yet. Deriving the anchor from current at first contact keeps the rig where it was, so
// there is no jump.
static void
follow_navigation_locked(struct rig_composer *rc, kvb_device *nav, int64_t at_ns)
{
	if (nav->update_inputs != NULL) {
		kvb_device_update_inputs(nav);
	}
	const kvb_input *recenter = find_input(nav, KVB_INPUT_GENERIC_NAVIGATION_RECENTER);
	if (recenter != NULL && recenter->active && recenter->value.boolean &&
	    recenter->timestamp > rc->last_recenter_ns) {
		rc->last_recenter_ns = recenter->timestamp;
		rc->pending_recenter_ns = recenter->timestamp;
	}

	kvb_space_relation rel;
	memset(&rel, 0, sizeof(rel));
	kvb_result ret = KVB_ERROR_INPUT_UNSUPPORTED;
	if (nav->get_tracked_pose != NULL) {
		ret = kvb_device_get_tracked_pose(nav, KVB_INPUT_GENERIC_NAVIGATION_POSE, at_ns, &rel);
	}
	const bool ok = usable(ret, &rel);

	kvb_pose inverse;
	if (rc->pending_recenter_ns >= 1) {
		// Until a usable pose at or after the press arrives, current stays unchanged. Then the
		// anchor is built from rig_initial, so later motion is applied relative to the initial
		// pose.
		if (ok && at_ns >= rc->pending_recenter_ns) {
			math_pose_invert(&rel.pose, &inverse);
			math_pose_transform(&rc->rig_initial, &inverse, &rc->anchor);
			rc->current = rc->rig_initial;
			rc->anchored = true;
			rc->pending_recenter_ns = 0;
		}
	} else if (rc->anchored) {
		if (ok) {
			math_pose_transform(&rc->anchor, &rel.pose, &rc->current);
		} else {
			// Dropping the anchor means the next usable pose re-anchors from the last current pose
			// instead of jumping by whatever the device moved while it was lost.
			rc->anchored = false;
		}
	} else if (ok) {
		math_pose_invert(&rel.pose, &inverse);
		math_pose_transform(&rc->current, &inverse, &rc->anchor);
		rc->anchored = true;
	}
	rc->nav_valid = ok;
}

static kvb_result
rig_composer_get_tracked_pose(kvb_device *xdev, uint32_t name, int64_t at_ns, kvb_space_relation *out_relation)
{
	struct rig_composer *rc = (struct rig_composer *)xdev;
	// Only the head pose is served; the name is pretty-printed into a fixed buffer for the error.
	if (name != KVB_INPUT_GENERIC_HEAD_POSE) {
		struct u_pretty_print_sink_fixed sink;
		u_pretty_print_kvb_input_name(u_pretty_print_sink_fixed_init(&sink), (enum kvb_input_name)name);
		U_LOG_E("Unsupported input: %s", sink.buffer);
		return KVB_ERROR_INPUT_UNSUPPORTED;
	}
	os_mutex_lock(&rc->mutex);

	const int32_t owner = rig_owner_locked(rc);
	// On any change of rig owner, the old anchor and any pending recenter are discarded. Handing
	// back to the keyboard-and-mouse head pushes the last rig pose into it so it continues from
	// there.
	if (owner != rc->rig_index) {
		const int32_t old = rc->rig_index;
		rc->rig_index = owner;
		rc->anchored = false;
		rc->pending_recenter_ns = 0;
		const char *source = "qwerty (floor)";
		if (owner < 0) {
			if (rc->qwerty_head != NULL) {
				qwerty_set_hmd_pose(rc->qwerty_head, &rc->current);
			}
		} else {
			// The new owner starts with no valid navigation pose. Its description string names it
			// in the log unless that string is empty.
			rc->nav_valid = false;
			const char *str = rc->xsysd->xdevs[owner]->str;
			if (str[0] != '\0') {
				source = str;
			}
		}
		U_LOG_W("Rig composer: rig role %d -> %d ('%s'), continuing at (%.3f, %.3f, %.3f).", (int)old, (int)owner,
		        source, rc->current.position.x, rc->current.position.y, rc->current.position.z);
	}

	if (rc->rig_index < 0) {
		kvb_result ret = KVB_ERROR_INPUT_UNSUPPORTED;
		kvb_space_relation rel;
		memset(&rel, 0, sizeof(rel));
		if (rc->qwerty_head != NULL) {
			ret = kvb_device_get_tracked_pose(rc->qwerty_head, KVB_INPUT_GENERIC_HEAD_POSE, at_ns, &rel);
		}
		// If the keyboard-and-mouse head fails or is missing, control falls through and the last
		// current pose is reported instead.
		if (ret == KVB_SUCCESS) {
			rc->current = rel.pose;
			os_mutex_unlock(&rc->mutex);
			*out_relation = rel;
			return KVB_SUCCESS;
		}
	} else {
		follow_navigation_locked(rc, rc->xsysd->xdevs[rc->rig_index], at_ns);
	}

	// Both navigation and fallback paths report the held pose as fully valid and tracked, even
	// when the device lost tracking this frame.
	memset(out_relation, 0, sizeof(*out_relation));
	out_relation->relation_flags = KVB_SPACE_RELATION_ORIENTATION_VALID_BIT | KVB_SPACE_RELATION_POSITION_VALID_BIT |
	                               KVB_SPACE_RELATION_ORIENTATION_TRACKED_BIT | KVB_SPACE_RELATION_POSITION_TRACKED_BIT;
	out_relation->pose = rc->current;
	os_mutex_unlock(&rc->mutex);
	return KVB_SUCCESS;
}

kvb_device *
t_rig_composer_create(kvb_device *qwerty_head, kvb_system_devices *xsysd, kvb_device *display_head)
{
	// One input (the head pose) and no outputs.
	kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_TRACKING_NONE, sizeof(struct rig_composer), 1, 0);
	if (xdev == NULL) {
		return NULL;
	}
	struct rig_composer *rc = (struct rig_composer *)xdev;
	if (os_mutex_init(&rc->mutex) != 0) {
		u_device_free(xdev);
		return NULL;
	}
	xdev->name = KVB_DEVICE_NAME_HEAD;
	xdev->device_type = KVB_DEVICE_TYPE_HMD;
	snprintf(xdev->str, sizeof(xdev->str), "Rig composer");
	snprintf(xdev->serial, sizeof(xdev->serial), "Rig composer");
	snprintf(xdev->tracking_origin->name, sizeof(xdev->tracking_origin->name), "Rig composer");
	xdev->inputs[0].name = KVB_INPUT_GENERIC_HEAD_POSE;
	xdev->update_inputs = rig_update_inputs;
	xdev->get_tracked_pose = rig_composer_get_tracked_pose;
	xdev->destroy = rig_destroy;

	rc->qwerty_head = qwerty_head;
	rc->xsysd = xsysd;
	rc->display_head = display_head;
	rc->rig_index = -1;
	rc->rig_initial = identity;
	rc->anchor = identity;
	// The initial rig pose is sampled once from the keyboard-and-mouse head at creation time; a
	// failed read leaves identity.
	if (qwerty_head != NULL) {
		kvb_space_relation rel;
		memset(&rel, 0, sizeof(rel));
		if (kvb_device_get_tracked_pose(qwerty_head, KVB_INPUT_GENERIC_HEAD_POSE, os_monotonic_get_ns(), &rel) ==
		    KVB_SUCCESS) {
			rc->rig_initial = rel.pose;
		}
	}
	rc->current = rc->rig_initial;
	U_LOG_W("Rig composer created for head '%s': rig_initial = (%.3f, %.3f, %.3f).",
	        display_head != NULL ? display_head->str : "(none)", rc->rig_initial.position.x,
	        rc->rig_initial.position.y, rc->rig_initial.position.z);
	return xdev;
}

// The static system devices.

#include "u_system_devices.h"

#include "u_logging.h"

#include <stdlib.h>
#include <string.h>

// A plain cast, valid because base is the first member and every record comes from
// u_system_devices_static_allocate.
static struct u_system_devices_static *
u_system_devices_static(kvb_system_devices *xsysd)
{
	return (struct u_system_devices_static *)xsysd;
}

// Used only to name features in log lines.
static const char *
feature_name(uint32_t type)
{
	switch (type) {
	case KVB_DEVICE_FEATURE_HAND_TRACKING_LEFT: return "hand_tracking_left";
	case KVB_DEVICE_FEATURE_HAND_TRACKING_RIGHT: return "hand_tracking_right";
	case KVB_DEVICE_FEATURE_EYE_TRACKING: return "eye_tracking";
	default: return "invalid";
	}
}

// Position of xdev among the devices, -1 when null or absent.
static int32_t
device_index(const kvb_system_devices *xsysd, const kvb_device *xdev)
{
	if (xdev == NULL) {
		return -1;
	}
	// Checking both xdev_count and KVB_SYSTEM_MAX_DEVICES keeps an oversized count from walking
	// past the array.
	for (uint64_t i = 0; i < xsysd->xdev_count && i < KVB_SYSTEM_MAX_DEVICES; i++) {
		if (xsysd->xdevs[i] == xdev) {
			return (int32_t)i;
		}
	}
	return -1;
}

// Starts or stops a feature on the devices that serve it.
static kvb_result
set_feature(kvb_system_devices *xsysd, uint32_t type, bool begin)
{
	kvb_device *first = NULL;
	kvb_device *second = NULL;

	// Hand tracking may use two devices and eye tracking one. A hand with no devices in either
	// role returns success with nothing done, while a missing eyes device is an error.
	switch (type) {
	case KVB_DEVICE_FEATURE_HAND_TRACKING_LEFT:
		first = xsysd->static_roles.hand_tracking.unobstructed.left;
		second = xsysd->static_roles.hand_tracking.conforming.left;
		break;
	case KVB_DEVICE_FEATURE_HAND_TRACKING_RIGHT:
		first = xsysd->static_roles.hand_tracking.unobstructed.right;
		second = xsysd->static_roles.hand_tracking.conforming.right;
		break;
	case KVB_DEVICE_FEATURE_EYE_TRACKING:
		if (xsysd->static_roles.eyes == NULL) {
			return KVB_ERROR_FEATURE_NOT_SUPPORTED;
		}
		first = xsysd->static_roles.eyes;
		break;
	default: return KVB_ERROR_FEATURE_NOT_SUPPORTED;
	}

	// A device that fills both hand roles is begun or ended once, not twice.
	if (second == first) {
		second = NULL;
	}

	kvb_device *xdevs[2] = {first, second};
	for (int i = 0; i < 2; i++) {
		if (xdevs[i] == NULL) {
			continue;
		}
		kvb_result ret =
		    begin ? kvb_device_begin_feature(xdevs[i], type) : kvb_device_end_feature(xdevs[i], type);
		// The first failure is returned at once, and any later device is not called.
		if (ret != KVB_SUCCESS) {
			return ret;
		}
	}

	return KVB_SUCCESS;
}

static kvb_result
feature_inc(kvb_system_devices *xsysd, uint32_t type)
{
	struct u_system_devices_static *usysds = u_system_devices_static(xsysd);

	// This range check guards the feature_use index as well as rejecting unknown features.
	if (type >= KVB_DEVICE_FEATURE_COUNT) {
		return KVB_ERROR_FEATURE_NOT_SUPPORTED;
	}

	// Only the first user reaches the devices.
	if (__atomic_fetch_add(&usysds->feature_use[type], 1, __ATOMIC_SEQ_CST) != 0) {
		// fetch_add returns the earlier count. A second user sees 1, leaves the count at 2 and
		// returns here without touching the devices.
		return KVB_SUCCESS;
	}

	kvb_result ret = set_feature(xsysd, type, true);
	if (ret != KVB_SUCCESS) {
		return ret;
	}

	U_LOG_D("Device-feature %s in use", feature_name(type));
	return KVB_SUCCESS;
}

static kvb_result
feature_dec(kvb_system_devices *xsysd, uint32_t type)
{
	struct u_system_devices_static *usysds = u_system_devices_static(xsysd);

	if (type >= KVB_DEVICE_FEATURE_COUNT) {
		return KVB_ERROR_FEATURE_NOT_SUPPORTED;
	}

	// Only the last user reaches the devices.
	if (__atomic_fetch_sub(&usysds->feature_use[type], 1, __ATOMIC_SEQ_CST) != 1) {
		// fetch_sub returns the earlier count, so only the call that takes it from 1 to 0 ends the
		// feature; going from 2 to 1 returns here.
		return KVB_SUCCESS;
	}

	kvb_result ret = set_feature(xsysd, type, false);
	if (ret != KVB_SUCCESS) {
		return ret;
	}

	U_LOG_D("Device-feature %s no longer in use", feature_name(type));
	return KVB_SUCCESS;
}

// Returns the snapshot that finalize made, which is all zeros if finalize has not run yet.
static kvb_result
get_roles(kvb_system_devices *xsysd, kvb_system_roles *out_roles)
{
	*out_roles = u_system_devices_static(xsysd)->cached;
	return KVB_SUCCESS;
}

void
u_system_devices_close(kvb_system_devices *xsysd)
{
	struct u_system_devices_static *usysds = u_system_devices_static(xsysd);

	// Every slot is visited, not only the first xdev_count, and the frame nodes are torn down
	// after all the devices.
	for (uint32_t i = 0; i < KVB_SYSTEM_MAX_DEVICES; i++) {
		kvb_device_destroy(&xsysd->xdevs[i]);
	}

	kvb_frame_context_destroy_nodes(&usysds->xfctx);
}

static void
destroy(kvb_system_devices *xsysd)
{
	u_system_devices_close(xsysd);
	free(xsysd);
}

struct u_system_devices_static *
u_system_devices_static_allocate(void)
{
	// calloc zeroes the device slots, the cached roles and every feature use count.
	struct u_system_devices_static *usysds =
	    (struct u_system_devices_static *)calloc(1, sizeof(struct u_system_devices_static));
	if (usysds == NULL) {
		return NULL;
	}

	usysds->base.get_roles = get_roles;
	usysds->base.feature_inc = feature_inc;
	usysds->base.feature_dec = feature_dec;
	usysds->base.destroy = destroy;

	return usysds;
}

void
u_system_devices_static_finalize(struct u_system_devices_static *usysds,
                                 kvb_device *left,
                                 kvb_device *right,
                                 kvb_device *gamepad)
{
	kvb_system_devices *xsysd = &usysds->base;

	// Any role whose device is null or not in the list gets -1.
	const int32_t left_index = device_index(xsysd, left);
	const int32_t right_index = device_index(xsysd, right);
	const int32_t gamepad_index = device_index(xsysd, gamepad);

	U_LOG_D("Devices:\n\t%i: %p\n\t%i: %p\n\t%i: %p", left_index, (void *)left, right_index, (void *)right,
	        gamepad_index, (void *)gamepad);

	kvb_system_roles roles;
	memset(&roles, 0, sizeof(roles));
	// The snapshot starts at generation 1 with no rig device.
	roles.generation_id = 1;
	roles.left = left_index;
	roles.right = right_index;
	roles.gamepad = gamepad_index;
	// These indices come from static_roles, which the builder must fill before finalize; roles
	// left NULL by the zeroed record come out as -1.
	roles.hand_tracking.unobstructed.left = device_index(xsysd, xsysd->static_roles.hand_tracking.unobstructed.left);
	roles.hand_tracking.unobstructed.right =
	    device_index(xsysd, xsysd->static_roles.hand_tracking.unobstructed.right);
	roles.hand_tracking.conforming.left = device_index(xsysd, xsysd->static_roles.hand_tracking.conforming.left);
	roles.hand_tracking.conforming.right = device_index(xsysd, xsysd->static_roles.hand_tracking.conforming.right);
	roles.rig = -1;

	// Only finalize writes cached, so get_roles reflects these values from here on.
	usysds->cached = roles;
}

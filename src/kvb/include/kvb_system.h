// The system and its devices.
//
// A runtime instance hands the OpenXR layer a kvb_system (sessions and the
// system's properties), a kvb_system_devices (the devices and which of them
// play which role) and a kvb_space_overseer. The in-process implementations
// and the service proxies fill the same tables.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "kvb_layout.h"
#include "kvb_results.h"
#include "kvb_session.h"

KVB_EXTERN_C_BEGIN

struct kvb_compositor_native;

/*
 *
 * System.
 *
 */

enum kvb_form_factor
{
	KVB_FORM_FACTOR_HMD = 0,
	KVB_FORM_FACTOR_HANDHELD = 1,
};

#define KVB_MAX_SYSTEM_NAME_SIZE 256

// The system's properties (264 bytes; the service sends them whole).
typedef struct kvb_system_properties
{
	uint32_t vendor_id;
	char name[KVB_MAX_SYSTEM_NAME_SIZE];
	uint32_t form_factor; // enum kvb_form_factor
} kvb_system_properties;

typedef struct kvb_system kvb_system;

// The system: two operations, then the properties that the OpenXR layer reads
// directly.
struct kvb_system
{
	// Makes a session. With out_native the caller also gets (and owns) a native
	// compositor from the system compositor; without it the session owns one
	// when the system has a system compositor.
	kvb_result (*create_session)(kvb_system *xsys, const kvb_session_info *xsi, kvb_session **out_xs,
	                             struct kvb_compositor_native **out_xcn);
	// Frees the system. Its sessions must be gone.
	void (*destroy)(kvb_system *xsys);

	kvb_system_properties properties;
};

static inline kvb_result
kvb_system_create_session(kvb_system *xsys,
                          const kvb_session_info *xsi,
                          kvb_session **out_xs,
                          struct kvb_compositor_native **out_xcn)
{
	return xsys->create_session(xsys, xsi, out_xs, out_xcn);
}

// Destroys the system the pointer holds and clears the pointer.
static inline void
kvb_system_destroy(kvb_system **xsys_ptr)
{
	kvb_system *xsys = *xsys_ptr;
	if (xsys == NULL) {
		return;
	}
	xsys->destroy(xsys);
	*xsys_ptr = NULL;
}

/*
 *
 * System devices.
 *
 */

#define KVB_SYSTEM_MAX_DEVICES 32

// The dynamic roles (56 bytes): indices into xdevs, -1 for none.
typedef struct kvb_system_roles
{
	uint64_t generation_id; // changes when the roles change; the static record sets 1
	int32_t left;
	int32_t right;
	int32_t gamepad;
	// Three words the static record leaves 0; role providers that name the
	// left and right devices' profiles keep them in the first two.
	uint32_t reserved[3];
	struct
	{
		struct
		{
			int32_t left;
			int32_t right;
		} unobstructed, conforming;
	} hand_tracking;
	int32_t rig; // the navigation (rig) device
	uint32_t padding;
} kvb_system_roles;

typedef struct kvb_system_devices kvb_system_devices;

// The devices of a system and their roles, then four operations.
struct kvb_system_devices
{
	kvb_device *xdevs[KVB_SYSTEM_MAX_DEVICES];
	uint64_t xdev_count;

	// The static roles: fixed once the system is built.
	struct
	{
		kvb_device *head;
		kvb_device *eyes;
		kvb_device *face;
		kvb_device *body;
		struct
		{
			struct
			{
				kvb_device *left;
				kvb_device *right;
			} unobstructed, conforming;
		} hand_tracking;
	} static_roles;

	// Copies the current dynamic roles out. Any thread.
	kvb_result (*get_roles)(kvb_system_devices *xsysd, kvb_system_roles *out_roles);
	// A user starts using a feature (enum kvb_device_feature); only the first
	// user reaches the devices.
	kvb_result (*feature_inc)(kvb_system_devices *xsysd, uint32_t type);
	// A user stops using a feature; only the last user reaches the devices.
	kvb_result (*feature_dec)(kvb_system_devices *xsysd, uint32_t type);
	// Destroys every device and frees the record.
	void (*destroy)(kvb_system_devices *xsysd);
};

static inline kvb_result
kvb_system_devices_get_roles(kvb_system_devices *xsysd, kvb_system_roles *out_roles)
{
	return xsysd->get_roles(xsysd, out_roles);
}

static inline kvb_result
kvb_system_devices_feature_inc(kvb_system_devices *xsysd, uint32_t type)
{
	return xsysd->feature_inc(xsysd, type);
}

static inline kvb_result
kvb_system_devices_feature_dec(kvb_system_devices *xsysd, uint32_t type)
{
	return xsysd->feature_dec(xsysd, type);
}

// Destroys the record the pointer holds and clears the pointer.
static inline void
kvb_system_devices_destroy(kvb_system_devices **xsysd_ptr)
{
	kvb_system_devices *xsysd = *xsysd_ptr;
	if (xsysd == NULL) {
		return;
	}
	xsysd->destroy(xsysd);
	*xsysd_ptr = NULL;
}

KVB_EXTERN_C_END

KVB_CHECK_SIZE(kvb_system_properties, 264);
KVB_CHECK_OFFSET(kvb_system_properties, vendor_id, 0);
KVB_CHECK_OFFSET(kvb_system_properties, name, 4);
KVB_CHECK_OFFSET(kvb_system_properties, form_factor, 260);

KVB_CHECK_OFFSET(kvb_system, properties, 16);

KVB_CHECK_SIZE(kvb_system_roles, 56);
KVB_CHECK_OFFSET(kvb_system_roles, generation_id, 0);
KVB_CHECK_OFFSET(kvb_system_roles, left, 8);
KVB_CHECK_OFFSET(kvb_system_roles, right, 12);
KVB_CHECK_OFFSET(kvb_system_roles, gamepad, 16);
KVB_CHECK_OFFSET(kvb_system_roles, reserved, 20);
KVB_CHECK_OFFSET(kvb_system_roles, hand_tracking.unobstructed.left, 32);
KVB_CHECK_OFFSET(kvb_system_roles, hand_tracking.unobstructed.right, 36);
KVB_CHECK_OFFSET(kvb_system_roles, hand_tracking.conforming.left, 40);
KVB_CHECK_OFFSET(kvb_system_roles, hand_tracking.conforming.right, 44);
KVB_CHECK_OFFSET(kvb_system_roles, rig, 48);

KVB_CHECK_OFFSET(kvb_system_devices, xdev_count, 8 * KVB_SYSTEM_MAX_DEVICES);
KVB_CHECK_OFFSET(kvb_system_devices, static_roles, 8 * KVB_SYSTEM_MAX_DEVICES + 8);

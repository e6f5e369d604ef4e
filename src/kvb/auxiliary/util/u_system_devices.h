// The static system-devices record that the system builders fill: fixed
// devices, fixed roles, and use counting of device features.
#pragma once

#include "kvb_compiler.h"
#include "kvb_frame.h"
#include "kvb_system.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct u_system_devices_static
{
	kvb_system_devices base;

	// Teardown nodes of the devices' frame pipelines.
	kvb_frame_context xfctx;

	// Handed to the builder with the record.
	kvb_tracking_origin origin;

	kvb_system_roles cached;

	// One atomic use count per kvb_device_feature.
	int32_t feature_use[KVB_DEVICE_FEATURE_COUNT];
};

// A zeroed record with get_roles, feature_inc, feature_dec and destroy
// filled; null when memory is short.
struct u_system_devices_static *
u_system_devices_static_allocate(void);

// Computes the cached roles from the given devices and the static
// hand-tracking roles.
void
u_system_devices_static_finalize(struct u_system_devices_static *usysds,
                                 kvb_device *left,
                                 kvb_device *right,
                                 kvb_device *gamepad);

// Destroys every device and tears down the frame nodes without freeing the
// record.
void
u_system_devices_close(kvb_system_devices *xsysd);

KVB_EXTERN_C_END

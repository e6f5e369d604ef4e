// The keyboard-and-mouse simulated devices: what the OpenXR state tracker
// asks of them.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "kvb_layout.h"
#include "u_display3d.h"

KVB_EXTERN_C_BEGIN

// The simulated camera's parameters (40 bytes).
struct qwerty_view_state
{
	uint32_t camera_mode; // 1 camera 3D mode, 0 display 3D mode
	float ipd_factor;      // of the current mode
	float parallax_factor; // of the current mode
	float convergence;     // diopters
	float vfov_tan;        // tangent of half the vertical field of view
	float meters_to_virtual;
	float virtual_height_m;
	float perspective;
	float nominal_viewer_z;
	float display_height_m;
};

// The first simulated device's view state; false when there is none.
bool
qwerty_get_view_state(kvb_device **xdevs, size_t xdev_count, struct qwerty_view_state *out_state);

// Seeds the simulated camera once, only in camera mode; true when it seeded.
bool
qwerty_seed_camera_profile(kvb_device **xdevs, size_t xdev_count, const hvn_display3d_camera_tunables *profile);

// Switches the simulated devices' keyboard processing; no effect without one.
void
qwerty_set_process_keys(kvb_device **xdevs, size_t xdev_count, bool enable);

KVB_EXTERN_C_END

KVB_CHECK_SIZE(struct qwerty_view_state, 40);

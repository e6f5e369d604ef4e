// Helpers for device implementations: the allocator that lays a device out in
// one block, the generic view poses and panel split of head devices, the
// identity distortion, the not-implemented defaults and role assignment.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Flags of u_device_allocate.
enum u_device_alloc_flags
{
	U_DEVICE_ALLOC_HMD = 1u << 0,            // add a display part
	U_DEVICE_ALLOC_TRACKING_NONE = 1u << 1,  // add a default tracking origin
};

// One zeroed block: the implementation's record of `size` bytes (which begins
// with kvb_device), input_count inputs (all active), output_count outputs,
// then the display part and the tracking origin the flags ask for. The
// operation slots are left null. Null when the block cannot be allocated.
kvb_device *
u_device_allocate(uint32_t flags, size_t size, size_t input_count, size_t output_count);

// Frees the display part's distortion mesh and then the block.
void
u_device_free(kvb_device *xdev);

// The generic get_view_poses of head devices: the head pose from the device's
// own get_tracked_pose (input 5), the display part's FOVs, and eye poses half
// the eye relation either side of the head.
kvb_result
u_device_get_view_poses(kvb_device *xdev,
                        const kvb_vec3 *default_eye_relation,
                        int64_t at_timestamp_ns,
                        uint32_t view_count,
                        kvb_space_relation *out_head_relation,
                        kvb_fov *out_fovs,
                        kvb_pose *out_poses);

// Panel description for u_device_setup_side_by_side_views.
struct u_device_simple_info
{
	struct
	{
		uint32_t w_pixels;
		uint32_t h_pixels;
		float w_meters;
		float h_meters;
	} display;

	float lens_horizontal_separation_meters;
	float lens_vertical_position_meters;

	float fov[KVB_MAX_VIEWS]; // radians, per view
};

// Lays the panel out as equal side-by-side views; true.
bool
u_device_setup_side_by_side_views(kvb_device *xdev, const struct u_device_simple_info *info);

// A distortion function: distorted (u, v) for red, green and blue.
typedef kvb_result (*u_distortion_func)(kvb_device *xdev, uint32_t view, float u, float v, float out_result[6]);

// Builds a mesh of `cells` x `cells` quads per view from func into the display
// part. A failing func ends the build with its result and leaves the display
// part unchanged.
kvb_result
u_distortion_mesh_build(kvb_device *xdev, u_distortion_func func, kvb_hmd_parts *hmd, uint32_t cells);

// The identity distortion: (u, v) for all three colours.
kvb_result
u_distortion_identity(kvb_device *xdev, uint32_t view, float u, float v, float out_result[6]);

// Gives the display part the identity distortion (none, compute and mesh).
void
u_distortion_set_none(kvb_device *xdev);

// Indices of the devices that take the head, left, right and gamepad roles,
// -1 for none. Null entries are skipped.
void
u_device_assign_roles(kvb_device **xdevs,
                      size_t xdev_count,
                      int32_t *head,
                      int32_t *left,
                      int32_t *right,
                      int32_t *gamepad);

/*
 * Not-implemented defaults: each logs at error level that the operation is not
 * implemented for the device and returns KVB_ERROR_NOT_IMPLEMENTED (false for
 * the form-factor query).
 */

kvb_result
u_device_ni_get_view_poses(kvb_device *xdev,
                           const kvb_vec3 *default_eye_relation,
                           int64_t at_timestamp_ns,
                           uint32_t view_count,
                           kvb_space_relation *out_head_relation,
                           kvb_fov *out_fovs,
                           kvb_pose *out_poses);

kvb_result
u_device_ni_compute_distortion(kvb_device *xdev, uint32_t view, float u, float v, float out_result[6]);

kvb_result
u_device_ni_get_visibility_mask(kvb_device *xdev,
                                uint32_t mask_type,
                                uint32_t view_index,
                                struct kvb_visibility_mask **out_mask);

kvb_result
u_device_ni_get_battery_status(kvb_device *xdev, struct kvb_battery_status *out_status);

bool
u_device_ni_is_form_factor_available(kvb_device *xdev, uint32_t form_factor);

KVB_EXTERN_C_END

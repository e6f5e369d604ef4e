// Device helpers: allocation, generic view poses, panel split, distortion
// mesh, not-implemented defaults and role assignment.

#include "u_device.h"

#include "m_api.h"
#include "u_logging.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Bytes set aside for each input and each output when u_device_allocate places them in its block;
// the offsets below step by these values.
#define U_DEVICE_INPUT_SIZE 32
#define U_DEVICE_OUTPUT_SIZE 4

// Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits: 13 gives 16,
// while 16 stays 16.
static size_t
align8(size_t v)
{
	return (v + 7u) & ~(size_t)7u;
}

kvb_device *
u_device_allocate(uint32_t flags, size_t size, size_t input_count, size_t output_count)
{
	const bool alloc_hmd = (flags & U_DEVICE_ALLOC_HMD) != 0;
	const bool alloc_origin = (flags & U_DEVICE_ALLOC_TRACKING_NONE) != 0;

	// The parts follow each other in this order. The inputs and the display
	// part hold 64-bit fields, so their starts are kept on 8 bytes (an odd
	// number of 4-byte outputs would otherwise leave the display part
	// misaligned).
	const size_t offset_inputs = align8(size);
	// Example with size 100, 3 inputs, 1 output and the display flag: inputs at 104, outputs at
	// 104 + 96 = 200, display part at align8(204) = 208, and the origin right after the display
	// part.
	const size_t offset_outputs = offset_inputs + U_DEVICE_INPUT_SIZE * input_count;
	const size_t offset_hmd = align8(offset_outputs + U_DEVICE_OUTPUT_SIZE * output_count);
	const size_t offset_origin = offset_hmd + (alloc_hmd ? sizeof(kvb_hmd_parts) : 0);
	// A part whose flag is not set adds no bytes, so its offset equals the next one and no pointer
	// to it is set below.
	const size_t total_size = offset_origin + (alloc_origin ? sizeof(kvb_tracking_origin) : 0);

	// calloc zeroes the whole block, so every count, pointer and operation slot not set below
	// starts at zero or null.
	uint8_t *block = (uint8_t *)calloc(1, total_size);
	if (block == NULL) {
		return NULL;
	}

	// The implementation's record begins with kvb_device, so the block's start serves as the
	// device, and one free of it releases every part.
	kvb_device *xdev = (kvb_device *)block;

	// With zero inputs or outputs the pointer stays null rather than pointing at an empty spot in
	// the block.
	if (input_count > 0) {
		xdev->input_count = input_count;
		xdev->inputs = (kvb_input *)(block + offset_inputs);
		for (size_t i = 0; i < input_count; i++) {
			xdev->inputs[i].active = true;
		}
	}

	if (output_count > 0) {
		xdev->output_count = output_count;
		xdev->outputs = (kvb_output *)(block + offset_outputs);
	}

	if (alloc_hmd) {
		xdev->hmd = (kvb_hmd_parts *)(block + offset_hmd);
		// Head devices start with two views.
		xdev->hmd->view_count = 2;
	}

	if (alloc_origin) {
		xdev->tracking_origin = (kvb_tracking_origin *)(block + offset_origin);
		xdev->tracking_origin->type = KVB_TRACKING_TYPE_NONE;
		// Zeroed memory is not a valid rotation, so the offset orientation is set to identity (w =
		// 1).
		xdev->tracking_origin->initial_offset.orientation.w = 1.0f;
		// snprintf cuts the name to the field's size and always terminates it.
		snprintf(xdev->tracking_origin->name, sizeof(xdev->tracking_origin->name), "%s", "No tracking");
	}

	return xdev;
}

void
u_device_free(kvb_device *xdev)
{
	if (xdev == NULL) {
		return;
	}
	// The display part lies inside the block; only the mesh arrays are separate heap allocations
	// from u_distortion_mesh_build and need their own free.
	if (xdev->hmd != NULL) {
		free(xdev->hmd->distortion.mesh.vertices);
		xdev->hmd->distortion.mesh.vertices = NULL;
		free(xdev->hmd->distortion.mesh.indices);
		xdev->hmd->distortion.mesh.indices = NULL;
	}
	free(xdev);
}

/*
 *
 * View poses and panel layout.
 *
 */

// Half of one eye-relation component; view 0 sits on the negative side.
static float
half_component(float value, uint32_t view)
{
	// Example: an x of 0.064 gives -0.032 for view 0 and 0.032 for every other view; a value of
	// zero or below is halved without the sign change, so every view gets the same half.
	float half = value / 2.0f;
	if (view == 0 && half > 0.0f) {
		half = -half;
	}
	return half;
}

kvb_result
u_device_get_view_poses(kvb_device *xdev,
                        const kvb_vec3 *default_eye_relation,
                        int64_t at_timestamp_ns,
                        uint32_t view_count,
                        kvb_space_relation *out_head_relation,
                        kvb_fov *out_fovs,
                        kvb_pose *out_poses)
{
	// The head pose comes first; if it fails, neither out_fovs nor out_poses is written.
	kvb_result ret =
	    kvb_device_get_tracked_pose(xdev, KVB_INPUT_GENERIC_HEAD_POSE, at_timestamp_ns, out_head_relation);
	if (ret != KVB_SUCCESS) {
		return ret;
	}

	// FOVs are copied only while a display part exists and for at most KVB_MAX_VIEWS views; the
	// rest of out_fovs is left as the caller had it.
	for (uint32_t i = 0; i < view_count && i < KVB_MAX_VIEWS && xdev->hmd != NULL; i++) {
		out_fovs[i] = xdev->hmd->distortion.fov[i];
	}

	// Every requested view gets a pose, with no KVB_MAX_VIEWS cap, so out_poses must hold
	// view_count entries; orientations are identity and positions are relative to the head.
	for (uint32_t i = 0; i < view_count; i++) {
		kvb_pose pose;
		pose.orientation.x = 0.0f;
		pose.orientation.y = 0.0f;
		pose.orientation.z = 0.0f;
		pose.orientation.w = 1.0f;
		pose.position.x = half_component(default_eye_relation->x, i);
		pose.position.y = half_component(default_eye_relation->y, i);
		pose.position.z = half_component(default_eye_relation->z, i);
		out_poses[i] = pose;
	}

	return KVB_SUCCESS;
}

bool
u_device_setup_side_by_side_views(kvb_device *xdev, const struct u_device_simple_info *info)
{
	// xdev->hmd is read without a check, so this is only for devices that have a display part.
	kvb_hmd_parts *hmd = xdev->hmd;
	const uint64_t view_count = hmd->view_count;
	// Zero views would divide by zero below; the call logs and returns false instead.
	if (view_count == 0) {
		U_LOG_XDEV_IFL_E(u_log_get_global_level(), xdev, "'%s' has no views to lay out", xdev->str);
		return false;
	}

	// Integer division: a 2561-pixel panel with two views gives two 1280-pixel views, and the last
	// column belongs to neither.
	const uint32_t view_width = info->display.w_pixels / (uint32_t)view_count;
	const uint32_t view_height = info->display.h_pixels;

	hmd->blend_modes[0] = KVB_BLEND_MODE_OPAQUE;
	hmd->blend_mode_count = 1;

	// A model set before this call is kept; only an empty set is filled with the no-distortion
	// model.
	if (hmd->distortion.models == 0) {
		hmd->distortion.models = KVB_DISTORTION_MODEL_NONE;
		hmd->distortion.preferred = KVB_DISTORTION_MODEL_NONE;
	}

	hmd->screens[0].width_pixels = info->display.w_pixels;
	hmd->screens[0].height_pixels = info->display.h_pixels;

	for (uint32_t i = 0; i < view_count && i < KVB_MAX_VIEWS; i++) {
		kvb_view *view = &hmd->views[i];
		// Views sit left to right: with 1280-pixel views, view 1 starts at x = 1280.
		view->viewport.x = i * view_width;
		view->viewport.y = 0;
		view->viewport.width = view_width;
		view->viewport.height = view_height;
		view->display.width_pixels = view_width;
		view->display.height_pixels = view_height;
		// Identity 2x2 rotation of the view on the panel.
		view->rot.v[0] = 1.0f;
		view->rot.v[1] = 0.0f;
		view->rot.v[2] = 0.0f;
		view->rot.v[3] = 1.0f;

		// One angle per view gives a symmetric FOV with the same half-angle on all four sides,
		// whatever the panel's aspect: 1.6 rad gives ±0.8 rad across and ±0.8 rad up and down.
		const float half = info->fov[i] / 2.0f;
		hmd->distortion.fov[i].angle_left = -half;
		hmd->distortion.fov[i].angle_right = half;
		hmd->distortion.fov[i].angle_up = half;
		hmd->distortion.fov[i].angle_down = -half;
	}

	return true;
}

/*
 *
 * Distortion.
 *
 */

#define U_DISTORTION_VERTEX_FLOATS 8

kvb_result
u_distortion_mesh_build(kvb_device *xdev, u_distortion_func func, kvb_hmd_parts *hmd, uint32_t cells)
{
	const uint32_t view_count = hmd->view_count > KVB_MAX_VIEWS ? KVB_MAX_VIEWS : (uint32_t)hmd->view_count;
	const uint32_t c = cells;
	const uint32_t vertices_per_view = (c + 1) * (c + 1);
	// Each of the c cell rows is a triangle strip of 2(c + 1) indices plus a repeated first and
	// last index that join it to the next row, so 2(c + 2) per row; with c = 1 that is 4 vertices
	// and 6 indices per view.
	const uint32_t indices_per_view = c * (c + 2) * 2;

	// Eight floats per vertex: a 2D position and three (u, v) pairs, one per colour.
	float *verts = (float *)calloc((size_t)vertices_per_view * view_count * U_DISTORTION_VERTEX_FLOATS, sizeof(float));
	uint32_t *indices = (uint32_t *)calloc((size_t)indices_per_view * view_count, sizeof(uint32_t));
	// Null counts as failure only when something was requested, since calloc of zero bytes may
	// return null.
	if ((verts == NULL || indices == NULL) && vertices_per_view * view_count > 0) {
		free(verts);
		free(indices);
		return KVB_ERROR_ALLOCATION;
	}

	uint32_t vertex = 0;
	uint32_t index = 0;
	uint32_t index_counts[KVB_MAX_VIEWS] = {0};
	uint32_t index_offsets[KVB_MAX_VIEWS] = {0};

	for (uint32_t view = 0; view < view_count; view++) {
		const uint32_t first = vertex;

		for (uint32_t r = 0; r <= c; r++) {
			for (uint32_t k = 0; k <= c; k++) {
				float *out = &verts[(size_t)vertex * U_DISTORTION_VERTEX_FLOATS];
				const float u = (float)k / (float)c;
				const float v = (float)r / (float)c;
				// The position maps u and v from [0, 1] to [-1, 1]: k = 0 gives -1 and k = c gives
				// 1.
				out[0] = u * 2.0f - 1.0f;
				out[1] = v * 2.0f - 1.0f;
				// func fills the six floats after the position; a failure frees both new arrays
				// and leaves the display part's old mesh in place.
				kvb_result ret = func(xdev, view, u, v, &out[2]);
				if (ret != KVB_SUCCESS) {
					free(verts);
					free(indices);
					return ret;
				}
				vertex++;
			}
		}

		// Indices are absolute into the vertex array shared by all views, so each view's start is
		// kept along with its count.
		index_offsets[view] = index;
		for (uint32_t r = 0; r < c; r++) {
			const uint32_t top = first + r * (c + 1);
			const uint32_t bottom = first + (r + 1) * (c + 1);
			// The repeated first index of a row and the repeated last one (bottom + c) form
			// zero-area triangles that link the rows into one strip.
			indices[index++] = top;
			for (uint32_t k = 0; k <= c; k++) {
				indices[index++] = top + k;
				indices[index++] = bottom + k;
			}
			indices[index++] = bottom + c;
		}
		index_counts[view] = index - index_offsets[view];
	}

	// The old mesh is freed only after the new one is complete.
	free(hmd->distortion.mesh.vertices);
	free(hmd->distortion.mesh.indices);

	hmd->distortion.mesh.vertices = verts;
	hmd->distortion.mesh.vertex_count = vertex;
	hmd->distortion.mesh.stride = U_DISTORTION_VERTEX_FLOATS * sizeof(float);
	// Three (u, v) channels, for red, green and blue.
	hmd->distortion.mesh.uv_channels_count = 3;
	hmd->distortion.mesh.indices = indices;
	memcpy(hmd->distortion.mesh.index_counts, index_counts, sizeof(index_counts));
	memcpy(hmd->distortion.mesh.index_offsets, index_offsets, sizeof(index_offsets));
	hmd->distortion.mesh.index_count_total = index;
	// OR adds the mesh model to the set without clearing the others.
	hmd->distortion.models |= KVB_DISTORTION_MODEL_MESH;

	return KVB_SUCCESS;
}

kvb_result
u_distortion_identity(kvb_device *xdev, uint32_t view, float u, float v, float out_result[6])
{
	// Each colour gets the same (u, v); device and view are not read.
	for (int i = 0; i < 3; i++) {
		out_result[i * 2 + 0] = u;
		out_result[i * 2 + 1] = v;
	}
	return KVB_SUCCESS;
}

void
u_distortion_set_none(kvb_device *xdev)
{
	kvb_hmd_parts *hmd = xdev->hmd;
	// Requires a display part. The one-cell identity mesh built next has four vertices and six
	// indices per view, and its result is not checked.
	hmd->distortion.models = KVB_DISTORTION_MODEL_NONE;
	(void)u_distortion_mesh_build(xdev, u_distortion_identity, hmd, 1);
	hmd->distortion.preferred = KVB_DISTORTION_MODEL_NONE;
	xdev->compute_distortion = u_distortion_identity;
	// The model set written here replaces whatever the build left, giving none, compute and mesh
	// together.
	hmd->distortion.models = KVB_DISTORTION_MODEL_NONE | KVB_DISTORTION_MODEL_COMPUTE | KVB_DISTORTION_MODEL_MESH;
}

/*
 *
 * Roles.
 *
 */

void
u_device_assign_roles(kvb_device **xdevs,
                      size_t xdev_count,
                      int32_t *head,
                      int32_t *left,
                      int32_t *right,
                      int32_t *gamepad)
{
	*head = -1;
	*left = -1;
	*right = -1;
	*gamepad = -1;

	// A hand tracker is held aside and fills only the hands no controller took, after every device
	// has been seen.
	int32_t hand_tracker = -1;

	for (size_t i = 0; i < xdev_count; i++) {
		kvb_device *xdev = xdevs[i];
		if (xdev == NULL) {
			continue;
		}
		const int32_t index = (int32_t)i;

		switch (xdev->device_type) {
		case KVB_DEVICE_TYPE_HMD:
			// The first head device in the array takes the role; later ones are ignored. The
			// gamepad role below works the same way.
			if (*head < 0) {
				*head = index;
			}
			break;
		case KVB_DEVICE_TYPE_RIGHT_HAND_CONTROLLER:
			if (*right >= 0) {
				// An either-hand device that holds right moves over to a free left.
				if (xdevs[*right]->device_type == KVB_DEVICE_TYPE_ANY_HAND_CONTROLLER && *left < 0) {
					*left = *right;
				} else {
					// Otherwise the later right controller is dropped and the first holder keeps
					// the role.
					break;
				}
			}
			*right = index;
			break;
		case KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER:
			if (*left >= 0) {
				if (xdevs[*left]->device_type == KVB_DEVICE_TYPE_ANY_HAND_CONTROLLER && *right < 0) {
					*right = *left;
				} else {
					// Likewise, a left controller that finds left held by a device other than an
					// either-hand one is dropped.
					break;
				}
			}
			*left = index;
			break;
		case KVB_DEVICE_TYPE_ANY_HAND_CONTROLLER:
			// Either-hand devices take left first, then right, and any more are ignored: [ANY,
			// ANY] gives left 0 and right 1.
			if (*left < 0) {
				*left = index;
			} else if (*right < 0) {
				*right = index;
			}
			break;
		case KVB_DEVICE_TYPE_GAMEPAD:
			if (*gamepad < 0) {
				*gamepad = index;
			}
			break;
		case KVB_DEVICE_TYPE_HAND_TRACKER:
			if (hand_tracker < 0) {
				hand_tracker = index;
			}
			break;
		default: break;
		}
	}

	// One tracker may fill both hands: with no controllers, left and right both get its index.
	if (hand_tracker >= 0) {
		if (*left < 0) {
			*left = hand_tracker;
		}
		if (*right < 0) {
			*right = hand_tracker;
		}
	}
}

/*
 *
 * Not-implemented defaults.
 *
 */

#define U_DEVICE_NI_LOG(xdev, op)                                                                                      \
	U_LOG_XDEV_IFL_E(u_log_get_global_level(), (xdev), "Function " op " is not implemented for '%s'", (xdev)->str)

kvb_result
u_device_ni_get_view_poses(kvb_device *xdev,
                           const kvb_vec3 *default_eye_relation,
                           int64_t at_timestamp_ns,
                           uint32_t view_count,
                           kvb_space_relation *out_head_relation,
                           kvb_fov *out_fovs,
                           kvb_pose *out_poses)
{
	// None of the outputs are written.
	U_DEVICE_NI_LOG(xdev, "get_view_poses");
	return KVB_ERROR_NOT_IMPLEMENTED;
}

kvb_result
u_device_ni_compute_distortion(kvb_device *xdev, uint32_t view, float u, float v, float out_result[6])
{
	U_DEVICE_NI_LOG(xdev, "compute_distortion");
	return KVB_ERROR_NOT_IMPLEMENTED;
}

kvb_result
u_device_ni_get_visibility_mask(kvb_device *xdev,
                                uint32_t mask_type,
                                uint32_t view_index,
                                struct kvb_visibility_mask **out_mask)
{
	U_DEVICE_NI_LOG(xdev, "get_visibility_mask");
	return KVB_ERROR_NOT_IMPLEMENTED;
}

kvb_result
u_device_ni_get_battery_status(kvb_device *xdev, struct kvb_battery_status *out_status)
{
	U_DEVICE_NI_LOG(xdev, "get_battery_status");
	return KVB_ERROR_NOT_IMPLEMENTED;
}

bool
u_device_ni_is_form_factor_available(kvb_device *xdev, uint32_t form_factor)
{
	U_DEVICE_NI_LOG(xdev, "is_form_factor_available");
	// The form-factor query answers false, not an error code.
	return false;
}

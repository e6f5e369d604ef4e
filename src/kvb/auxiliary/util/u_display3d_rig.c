// Rig conversions between display and camera mode, comfort limits and
// transitions of the tracked 3D display's stereo model.
#include "u_display3d.h"

#include "m_api.h"

#include <math.h>

// Returns the ratio unchanged only when it is positive; zero, negative or NaN (which fails the
// comparison) gives 1.
static float
d3d_m2v_or_one(float m2v)
{
	return m2v > 0.0f ? m2v : 1.0f;
}

// Builds the camera rig whose views match the display rig. Example: H 0.3, Z 0.6, perspective 1,
// virtual height 3 give c = 10, half tangent 0.25, convergence 1/6 (6 virtual units) and IPD and
// parallax factors 10 times the display's. The result is built in a local and copied at the end,
// so out_camera may alias display.
void
hvn_display3d_display_to_camera(const hvn_display3d_display_rig *display,
                                const hvn_display3d_geometry *geometry,
                                hvn_display3d_camera_rig *out_camera)
{
	const float h = geometry->display_height_m;
	const float z = geometry->nominal_viewer_z;
	const float persp = display->perspective_factor;

	// The display-mode eye scale.
	const float c = persp * display->virtual_display_height_m / h;

	hvn_display3d_camera_rig r;
	// From the nominal point the panel's half-height subtends H / 2Z. Dividing by the perspective
	// factor narrows the camera's field of view when the perspective is flatter.
	r.tunables.half_tan_vfov = (h / (2.0f * z)) / persp;
	r.tunables.ipd_factor = display->ipd_factor * c;
	r.tunables.parallax_factor = display->parallax_factor * c;
	// The convergence distance c Z is where the scaled panel lies, so the camera's window at that
	// distance is the virtual display.
	r.tunables.convergence_diopters = 1.0f / (c * z);
	r.tunables.meters_to_virtual = 1.0f;

	// The camera sits at the nominal viewer point, c Z behind the virtual
	// display.
	r.pose.orientation = display->pose.orientation;
	// The offset is taken in the display's local frame (+z toward the viewer), then rotated into
	// the world and added to the display centre.
	const kvb_vec3 back = {0.0f, 0.0f, c * z};
	math_quat_rotate_vec3(&display->pose.orientation, &back, &r.pose.position);
	math_vec3_add(&display->pose.position, &r.pose.position);
	*out_camera = r;
}

// Inverse of hvn_display3d_display_to_camera. With the camera from the example above (Z 0.6, H
// 0.3) it gives back virtual height 3, perspective 1 and the display rig's factors, and places the
// display 6 units ahead.
void
hvn_display3d_camera_to_display(const hvn_display3d_camera_rig *camera,
                                const hvn_display3d_geometry *geometry,
                                hvn_display3d_display_rig *out_display)
{
	const float h = geometry->display_height_m;
	const float z = geometry->nominal_viewer_z;
	const hvn_display3d_camera_tunables *t = &camera->tunables;

	// Only this floored copy keeps the virtual height finite at zero convergence. The eye scale c
	// below uses the unfloored value.
	const float conv = t->convergence_diopters > 0.000001f ? t->convergence_diopters : 0.000001f;
	hvn_display3d_display_rig r;
	// This is the window height at the convergence distance: 2 × half tangent × distance.
	r.virtual_display_height_m = 2.0f * t->half_tan_vfov / conv;
	r.perspective_factor = (h / (2.0f * z)) / t->half_tan_vfov;
	// meters_to_virtual is taken as it is here, without the rule that a value
	// <= 0 counts as 1.
	const float c = t->meters_to_virtual * t->convergence_diopters * z;
	r.ipd_factor = t->ipd_factor * c;
	r.parallax_factor = t->parallax_factor * c;

	// The virtual display sits at the convergence plane in front of the
	// camera.
	r.pose.orientation = camera->pose.orientation;
	// Perspective × virtual height / H reduces to 1 / (Z × floored convergence). The offset is
	// therefore the convergence distance along the camera's -z, for example -6 for 1/6 diopters.
	const kvb_vec3 ahead = {0.0f, 0.0f, -(r.perspective_factor * r.virtual_display_height_m / h) * z};
	math_quat_rotate_vec3(&camera->pose.orientation, &ahead, &r.pose.position);
	math_vec3_add(&camera->pose.position, &r.pose.position);
	*out_display = r;
}

// Any mode word other than camera, including unknown values, is read as display mode. Because r is
// a local, out_state may alias state.
void
hvn_display3d_toggle_view_mode(const hvn_display3d_rig_state *state,
                               const hvn_display3d_geometry *geometry,
                               hvn_display3d_rig_state *out_state)
{
	hvn_display3d_rig_state r;
	if (state->mode == HVN_DISPLAY3D_MODE_CAMERA) {
		r.mode = HVN_DISPLAY3D_MODE_DISPLAY;
		hvn_display3d_camera_to_display(&state->camera, geometry, &r.display);
	} else {
		r.mode = HVN_DISPLAY3D_MODE_CAMERA;
		hvn_display3d_display_to_camera(&state->display, geometry, &r.camera);
	}
	*out_state = r;
}

/*
 * Comfort limits.
 */

float
hvn_display3d_comfort_factor(const hvn_display3d_camera_rig *camera, const hvn_display3d_geometry *geometry)
{
	// This is the eye scale c of hvn_display3d_camera_to_display times the IPD factor, that is the
	// display-mode IPD factor. Example: IPD 10, convergence 1/6, Z 0.6 gives 1.
	const hvn_display3d_camera_tunables *t = &camera->tunables;
	return t->ipd_factor * d3d_m2v_or_one(t->meters_to_virtual) * t->convergence_diopters *
	       geometry->nominal_viewer_z;
}

float
hvn_display3d_max_convergence(const hvn_display3d_camera_rig *camera,
                              const hvn_display3d_geometry *geometry,
                              float depth_budget)
{
	const hvn_display3d_camera_tunables *t = &camera->tunables;
	// An IPD factor below 1 counts as 1, so the limit never exceeds 1 / (scale × Z). For IPD 1 and
	// above, the comfort factor is exactly 1 at the limit. Example: IPD 2, scale 1, Z 0.5 give 1
	// diopter, and a budget of 0.25 m adds 4 to give 5.
	const float ipd = t->ipd_factor > 1.0f ? t->ipd_factor : 1.0f;
	float limit = 1.0f / (ipd * d3d_m2v_or_one(t->meters_to_virtual) * geometry->nominal_viewer_z);
	if (depth_budget > 0.0f) {
		limit += 1.0f / depth_budget;
	}
	return limit;
}

float
hvn_display3d_camera_max_ipd_factor(const hvn_display3d_camera_rig *camera, const hvn_display3d_geometry *geometry)
{
	const hvn_display3d_camera_tunables *t = &camera->tunables;
	const float product = d3d_m2v_or_one(t->meters_to_virtual) * t->convergence_diopters * geometry->nominal_viewer_z;
	// Zero or negative convergence allows any IPD.
	if (product <= 0.0f) {
		return INFINITY;
	}
	return 1.0f / product;
}

void
hvn_display3d_clamp_convergence(hvn_display3d_camera_rig *inout_camera,
                                const hvn_display3d_geometry *geometry,
                                float depth_budget)
{
	const float limit = hvn_display3d_max_convergence(inout_camera, geometry, depth_budget);
	// Only lowers convergence; a rig already within the limit is left as it is.
	if (inout_camera->tunables.convergence_diopters > limit) {
		inout_camera->tunables.convergence_diopters = limit;
	}
}

/*
 * Interpolation.
 */

float
hvn_display3d_lerp(float a, float b, float t)
{
	return a + (b - a) * t;
}

float
hvn_display3d_lerp_geometric(float a, float b, float t)
{
	// Suited to multiplicative quantities: a 1, b 4, t 0.5 give 2, not 2.5. If either value is not
	// positive, the blend is linear instead.
	if (a > 0.0f && b > 0.0f) {
		return a * powf(b / a, t);
	}
	return hvn_display3d_lerp(a, b, t);
}

float
hvn_display3d_lerp_angle_tan(float a, float b, float t)
{
	// Blends the angles so the field of view changes evenly in angle. Tangents 0 and 1.732 at t
	// 0.5 give 0.577, not 0.866.
	return tanf(hvn_display3d_lerp(atanf(a), atanf(b), t));
}

void
hvn_display3d_pose_interpolate(const kvb_pose *a, const kvb_pose *b, float t, kvb_pose *out_pose)
{
	kvb_pose r;
	r.position.x = hvn_display3d_lerp(a->position.x, b->position.x, t);
	r.position.y = hvn_display3d_lerp(a->position.y, b->position.y, t);
	r.position.z = hvn_display3d_lerp(a->position.z, b->position.z, t);

	const kvb_quat qa = a->orientation;
	kvb_quat qb = b->orientation;
	// q and -q are the same rotation. Negating qb for a negative dot product makes the blend take
	// the shorter arc.
	float d = qa.x * qb.x + qa.y * qb.y + qa.z * qb.z + qa.w * qb.w;
	if (d < 0.0f) {
		qb.x = -qb.x;
		qb.y = -qb.y;
		qb.z = -qb.z;
		qb.w = -qb.w;
		d = -d;
	}

	float wa, wb;
	// For nearly equal rotations sin(theta) is close to 0, so plain linear weights are used and
	// the renormalisation below corrects the length.
	if (d > 0.9995f) {
		wa = 1.0f - t;
		wb = t;
	} else {
		const float theta = acosf(d);
		const float s = sinf(theta);
		wa = sinf((1.0f - t) * theta) / s;
		wb = sinf(t * theta) / s;
	}

	kvb_quat q = {
	    wa * qa.x + wb * qb.x,
	    wa * qa.y + wb * qb.y,
	    wa * qa.z + wb * qb.z,
	    wa * qa.w + wb * qb.w,
	};
	const float len = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
	// A blend of near-zero length falls back to the identity rotation instead of dividing by it.
	if (len <= 0.00000001f) {
		const kvb_quat identity = {0.0f, 0.0f, 0.0f, 1.0f};
		q = identity;
	} else {
		q.x /= len;
		q.y /= len;
		q.z /= len;
		q.w /= len;
	}
	r.orientation = q;
	*out_pose = r;
}

/*
 * Transitions.
 */

void
hvn_display3d_rig_transition(const hvn_display3d_rig_state *current,
                             const hvn_display3d_rig_state *target,
                             const hvn_display3d_geometry *geometry,
                             float t,
                             float depth_budget,
                             hvn_display3d_rig_state *out_state)
{
	// Starting from a copy of target gives the output the target's mode word.
	hvn_display3d_rig_state r = *target;

	// At t 1 and above, the target is returned as given, clamped when it is in camera mode.
	if (t >= 1.0f) {
		if (r.mode == HVN_DISPLAY3D_MODE_CAMERA) {
			hvn_display3d_clamp_convergence(&r.camera, geometry, depth_budget);
		}
		*out_state = r;
		return;
	}
	if (t < 0.0f) {
		t = 0.0f;
	}

	// The current rig is first converted into the target's mode, so every blend runs between two
	// rigs of one kind.
	if (target->mode == HVN_DISPLAY3D_MODE_DISPLAY) {
		hvn_display3d_display_rig from;
		if (current->mode == HVN_DISPLAY3D_MODE_CAMERA) {
			hvn_display3d_camera_to_display(&current->camera, geometry, &from);
		} else {
			from = current->display;
		}
		const hvn_display3d_display_rig *to = &target->display;
		hvn_display3d_pose_interpolate(&from.pose, &to->pose, t, &r.display.pose);
		// Height and perspective are ratios, so they blend geometrically; the factors below blend
		// linearly.
		r.display.virtual_display_height_m =
		    hvn_display3d_lerp_geometric(from.virtual_display_height_m, to->virtual_display_height_m, t);
		r.display.perspective_factor =
		    hvn_display3d_lerp_geometric(from.perspective_factor, to->perspective_factor, t);
		r.display.ipd_factor = hvn_display3d_lerp(from.ipd_factor, to->ipd_factor, t);
		r.display.parallax_factor = hvn_display3d_lerp(from.parallax_factor, to->parallax_factor, t);
	} else {
		hvn_display3d_camera_rig from;
		if (current->mode == HVN_DISPLAY3D_MODE_DISPLAY) {
			hvn_display3d_display_to_camera(&current->display, geometry, &from);
		} else {
			from = current->camera;
		}
		const hvn_display3d_camera_tunables *a = &from.tunables;
		const hvn_display3d_camera_tunables *b = &target->camera.tunables;
		hvn_display3d_camera_tunables *o = &r.camera.tunables;
		hvn_display3d_pose_interpolate(&from.pose, &target->camera.pose, t, &r.camera.pose);
		o->convergence_diopters = hvn_display3d_lerp(a->convergence_diopters, b->convergence_diopters, t);
		o->meters_to_virtual = hvn_display3d_lerp(a->meters_to_virtual, b->meters_to_virtual, t);
		o->ipd_factor = hvn_display3d_lerp(a->ipd_factor, b->ipd_factor, t);
		o->parallax_factor = hvn_display3d_lerp(a->parallax_factor, b->parallax_factor, t);
		o->half_tan_vfov = hvn_display3d_lerp_angle_tan(a->half_tan_vfov, b->half_tan_vfov, t);
		// The clamp acts at every t, including 0, so a camera-mode current rig that exceeds the
		// limit is not reproduced exactly.
		hvn_display3d_clamp_convergence(&r.camera, geometry, depth_budget);
	}
	*out_state = r;
}

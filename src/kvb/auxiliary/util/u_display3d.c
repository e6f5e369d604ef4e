// Per-eye views and projections of the tracked 3D display.
#include "u_display3d.h"

#include "m_api.h"
#include "u_atan_memo.h"

#include <math.h>
#include <string.h>

// Panel-to-viewer distance in metres assumed for the nominal position when the caller passes none;
// only its z is ever read.
#define D3D_DEFAULT_NOMINAL_Z 0.5f
// An eye at or behind the panel plane is taken to sit this far away.
#define D3D_MIN_EYE_Z 0.001f
// Distance used in its place when an eye's z is at or below D3D_MIN_EYE_Z.
#define D3D_FALLBACK_EYE_Z 0.65f
// Smallest near distance, and the smallest gap kept between near and far.
#define D3D_MIN_NEAR 0.0001f

// Components in x, y, z, w order.
static const kvb_quat d3d_quat_identity = {0.0f, 0.0f, 0.0f, 1.0f};

void
hvn_display3d_display_tunables_init(hvn_display3d_display_tunables *out)
{
	// Factors of 1 leave eye positions unscaled.
	out->ipd_factor = 1.0f;
	out->parallax_factor = 1.0f;
	out->perspective_factor = 1.0f;
	out->virtual_display_height_m = 0.0f;
}

void
hvn_display3d_camera_tunables_init(hvn_display3d_camera_tunables *out)
{
	out->ipd_factor = 1.0f;
	out->parallax_factor = 1.0f;
	out->convergence_diopters = 1.0f;
	out->half_tan_vfov = 0.3249197f; // tan 18 degrees: a 36 degree vertical FOV
	// One virtual unit per metre of eye offset.
	out->meters_to_virtual = 1.0f;
}

/*
 * Eye scaling.
 */

static float
d3d_nominal_z(const kvb_vec3 *nominal)
{
	// Only z is read from the nominal position.
	return nominal != NULL ? nominal->z : D3D_DEFAULT_NOMINAL_Z;
}

// Callers check count first, since zero would divide by zero. With flip_y, the y of each eye is
// negated before averaging.
static kvb_vec3
d3d_centroid(const kvb_vec3 *eyes, uint32_t count, bool flip_y)
{
	kvb_vec3 c = {0.0f, 0.0f, 0.0f};
	for (uint32_t i = 0; i < count; i++) {
		c.x += eyes[i].x;
		c.y += flip_y ? -eyes[i].y : eyes[i].y;
		c.z += eyes[i].z;
	}
	c.x /= (float)count;
	c.y /= (float)count;
	c.z /= (float)count;
	return c;
}

// (p c.x, p c.y, nz + p (c.z - nz)) + f (eye - c)
static kvb_vec3
d3d_scale_eye(kvb_vec3 eye, kvb_vec3 c, float nz, float ipd_factor, float parallax_factor)
{
	// Example: eyes (-0.03, 0, 0.6) and (0.03, 0, 0.6), nz 0.5, ipd 2 and parallax 0.5 give c =
	// (0, 0, 0.6), and the left eye becomes (-0.06, 0, 0.55). The ipd factor spreads the eyes
	// about c; the parallax factor moves c toward (0, 0, nz).
	kvb_vec3 r = {
	    parallax_factor * c.x + ipd_factor * (eye.x - c.x),
	    parallax_factor * c.y + ipd_factor * (eye.y - c.y),
	    nz + parallax_factor * (c.z - nz) + ipd_factor * (eye.z - c.z),
	};
	return r;
}

static kvb_vec3
d3d_eye_flipped(const kvb_vec3 *eye, bool flip_y)
{
	kvb_vec3 e = *eye;
	if (flip_y) {
		e.y = -e.y;
	}
	return e;
}

// Every eye is scaled on the fly from the centroid, so no scratch memory is
// needed for any number of eyes.
void
hvn_display3d_scale_eyes(const kvb_vec3 *eyes,
                         uint32_t count,
                         const kvb_vec3 *nominal,
                         float ipd_factor,
                         float parallax_factor,
                         kvb_vec3 *out_eyes)
{
	// Zero eyes leave out_eyes untouched.
	if (count == 0) {
		return;
	}
	const kvb_vec3 c = d3d_centroid(eyes, count, false);
	const float nz = d3d_nominal_z(nominal);
	for (uint32_t i = 0; i < count; i++) {
		out_eyes[i] = d3d_scale_eye(eyes[i], c, nz, ipd_factor, parallax_factor);
	}
}

void
hvn_display3d_scale_eye_pair(const kvb_vec3 *left,
                             const kvb_vec3 *right,
                             const kvb_vec3 *nominal,
                             float ipd_factor,
                             float parallax_factor,
                             kvb_vec3 *out_left,
                             kvb_vec3 *out_right)
{
	// Inputs are copied before scaling and outputs written after, so out_left and out_right may be
	// the same objects as left and right.
	const kvb_vec3 pair[2] = {*left, *right};
	kvb_vec3 out[2];
	hvn_display3d_scale_eyes(pair, 2, nominal, ipd_factor, parallax_factor, out);
	*out_left = out[0];
	*out_right = out[1];
}

/*
 * Projections.
 */

void
hvn_display3d_frustum(float left_tan,
                      float right_tan,
                      float bottom_tan,
                      float top_tan,
                      float near_dist,
                      float far_dist,
                      kvb_matrix_4x4 *out_projection)
{
	// The tangents are scaled by the near distance into near-plane edges, with left and bottom
	// negative.
	const float n = near_dist, f = far_dist;
	const float l = -left_tan * n;
	const float r = right_tan * n;
	const float b = -bottom_tan * n;
	const float t = top_tan * n;

	kvb_matrix_4x4 m;
	memset(&m, 0, sizeof(m));
	// Column-major with clip w = -z: a view-space depth of -n maps to NDC -1 and -f maps to +1.
	// Symmetric tangents of 1 with n = 0.1 give v[0] = 1 and v[8] = 0.
	m.v[0] = 2.0f * n / (r - l);
	m.v[5] = 2.0f * n / (t - b);
	m.v[8] = (r + l) / (r - l);
	m.v[9] = (t + b) / (t - b);
	m.v[10] = -(f + n) / (f - n);
	m.v[11] = -1.0f;
	m.v[14] = -2.0f * f * n / (f - n);
	*out_projection = m;
}

// The tangents of an off-axis frustum's four sides (left, right, bottom,
// top; each positive outward).
static void
d3d_off_axis_tangents(float half_tan_x,
                      float half_tan_y,
                      float offset_x,
                      float offset_y,
                      float offset_z,
                      float *out_lt,
                      float *out_rt,
                      float *out_bt,
                      float *out_tt)
{
	// Dividing by 1 + offset_z narrows every side as the eye moves back. Example: half 0.5,
	// offset_x 0.1 and offset_z 0 give left 0.6 and right 0.4, so an eye moved right sees farther
	// to the left.
	const float d = 1.0f + offset_z;
	*out_lt = (half_tan_x + offset_x) / d;
	*out_rt = (half_tan_x - offset_x) / d;
	*out_bt = (half_tan_y + offset_y) / d;
	*out_tt = (half_tan_y - offset_y) / d;
}

static void
d3d_off_axis_fov(float lt, float rt, float bt, float tt, kvb_fov *out_fov)
{
	// u_atan4 gets the tangents as left, right, top, bottom; left and down are negated afterwards
	// to give signed angles.
	const float tangents[4] = {lt, rt, tt, bt};
	float a[4];
	u_atan4(tangents, a);
	out_fov->angle_left = -a[0];
	out_fov->angle_right = a[1];
	out_fov->angle_up = a[2];
	out_fov->angle_down = -a[3];
}

void
hvn_display3d_off_axis_projection(float half_tan_x,
                                  float half_tan_y,
                                  float offset_x,
                                  float offset_y,
                                  float offset_z,
                                  float near_dist,
                                  float far_dist,
                                  kvb_matrix_4x4 *out_projection,
                                  kvb_fov *out_fov)
{
	float lt, rt, bt, tt;
	d3d_off_axis_tangents(half_tan_x, half_tan_y, offset_x, offset_y, offset_z, &lt, &rt, &bt, &tt);

	// Either output may be null and is then skipped.
	if (out_projection != NULL) {
		hvn_display3d_frustum(lt, rt, bt, tt, near_dist, far_dist, out_projection);
	}

	if (out_fov != NULL) {
		d3d_off_axis_fov(lt, rt, bt, tt, out_fov);
	}
}

static float
d3d_eye_distance(float z)
{
	return z <= D3D_MIN_EYE_Z ? D3D_FALLBACK_EYE_Z : z;
}

void
hvn_display3d_display_projection(const kvb_vec3 *eye,
                                 float width,
                                 float height,
                                 float near_dist,
                                 float far_dist,
                                 kvb_matrix_4x4 *out_projection)
{
	// Half the panel over the eye distance is the centred tangent, and the eye's offset over that
	// distance shifts it. Example: width 0.6 and eye (0.1, 0, 0.5) give half tan 0.6 and offset
	// 0.2, so left 0.8 and right 0.4, which are 0.4 m and 0.2 m to the edges over 0.5 m.
	const float ez = d3d_eye_distance(eye->z);
	hvn_display3d_off_axis_projection( //
	    (width * 0.5f) / ez, (height * 0.5f) / ez, eye->x / ez, eye->y / ez, 0.0f, near_dist, far_dist,
	    out_projection, NULL);
}

void
hvn_display3d_eye_fov(kvb_fov *out_fov, const kvb_vec3 *eye, float width, float height)
{
	const float ez = d3d_eye_distance(eye->z);
	// Signed tangents from the eye to each panel edge, so left and down come out negative without
	// a later flip; with the example above, left is (-0.1 - 0.3) / 0.5 = -0.8.
	const float tangents[4] = {
	    (-eye->x - width * 0.5f) / ez,
	    (width * 0.5f - eye->x) / ez,
	    (height * 0.5f - eye->y) / ez,
	    (-eye->y - height * 0.5f) / ez,
	};
	float a[4];
	u_atan4(tangents, a);
	out_fov->angle_left = a[0];
	out_fov->angle_right = a[1];
	out_fov->angle_up = a[2];
	out_fov->angle_down = a[3];
}

void
hvn_display3d_view_matrix(kvb_matrix_4x4 *out_view, const kvb_quat *orientation, const kvb_vec3 *eye_world)
{
	// The eye sits at eye_world and takes the given orientation.
	const kvb_pose pose = {*orientation, *eye_world};
	math_mat4_view_from_pose(&pose, out_view);
}

/*
 * Display mode.
 */

// The eye scaled into the virtual display (out_e) and placed in the world,
// and the virtual display's size: where every display-mode view starts.
static void
d3d_display_eye(const kvb_vec3 *eye,
                float panel_width_m,
                float panel_height_m,
                const hvn_display3d_display_tunables *tunables,
                const kvb_pose *display_pose,
                kvb_vec3 *out_e,
                kvb_vec3 *out_world,
                float *out_vw,
                float *out_vh)
{
	// k scales the physical panel to the virtual display. The eye is scaled by k times
	// perspective_factor, so that factor moves the eye without resizing the display. Example:
	// panel height 0.3, virtual height 0.6 and factor 1 give k = 2, and eye (0.1, 0, 0.5) becomes
	// (0.2, 0, 1.0).
	const float k = tunables->virtual_display_height_m / panel_height_m;
	const float s = tunables->perspective_factor * k;
	const kvb_vec3 e = {eye->x * s, eye->y * s, eye->z * s};
	*out_vw = panel_width_m * k;
	*out_vh = panel_height_m * k;

	kvb_vec3 world;
	// The display-space eye is rotated by the display orientation and moved by its position into
	// the world.
	math_quat_rotate_vec3(&display_pose->orientation, &e, &world);
	math_vec3_add(&display_pose->position, &world);
	*out_e = e;
	*out_world = world;
}

void
hvn_display3d_display_view(const kvb_vec3 *eye,
                           float panel_width_m,
                           float panel_height_m,
                           const hvn_display3d_display_tunables *tunables,
                           const kvb_pose *display_pose,
                           float near_offset,
                           float far_offset,
                           hvn_display3d_view_result *out_result)
{
	hvn_display3d_display_tunables defaults;
	// Null tunables or a null pose fall back to defaults or identity held on the stack for this
	// call.
	if (tunables == NULL) {
		hvn_display3d_display_tunables_init(&defaults);
		tunables = &defaults;
	}
	kvb_pose identity = {d3d_quat_identity, {0.0f, 0.0f, 0.0f}};
	if (display_pose == NULL) {
		display_pose = &identity;
	}

	kvb_vec3 e, world;
	float vw, vh;
	d3d_display_eye(eye, panel_width_m, panel_height_m, tunables, display_pose, &e, &world, &vw, &vh);

	// Near and far are offsets from the display plane along the eye's z: e.z 1.0 with near_offset
	// 0.5 and far_offset 1.0 gives near 0.5 and far 2.0. A near_offset at or past the eye clamps
	// near to D3D_MIN_NEAR.
	float n = e.z - near_offset;
	if (n < D3D_MIN_NEAR) {
		n = D3D_MIN_NEAR;
	}
	float f = e.z + far_offset;
	// Far is kept at least D3D_MIN_NEAR beyond near, so the depth range stays positive.
	if (f < n + D3D_MIN_NEAR) {
		f = n + D3D_MIN_NEAR;
	}

	hvn_display3d_view_result r;
	hvn_display3d_view_matrix(&r.view, &display_pose->orientation, &world);
	// The projection and FOV use the scaled eye and the virtual display's size, not the physical
	// panel.
	hvn_display3d_display_projection(&e, vw, vh, n, f, &r.projection);
	hvn_display3d_eye_fov(&r.fov, &e, vw, vh);
	r.eye_display = e;
	r.eye_world = world;
	r.orientation = display_pose->orientation;
	r.near_dist = n;
	r.far_dist = f;
	*out_result = r;
}

void
hvn_display3d_display_views(const kvb_vec3 *eyes,
                            uint32_t count,
                            const kvb_vec3 *nominal,
                            float panel_width_m,
                            float panel_height_m,
                            const hvn_display3d_display_tunables *tunables,
                            const kvb_pose *display_pose,
                            float near_offset,
                            float far_offset,
                            bool flip_y,
                            hvn_display3d_view_result *out_results)
{
	if (count == 0) {
		return;
	}
	hvn_display3d_display_tunables tun;
	if (tunables != NULL) {
		// Copied once, so every eye uses the same tunables.
		tun = *tunables;
	} else {
		hvn_display3d_display_tunables_init(&tun);
	}
	kvb_pose pose = {d3d_quat_identity, {0.0f, 0.0f, 0.0f}};
	if (display_pose != NULL) {
		pose = *display_pose;
	}
	// The display position is mirrored together with the eyes and the centroid, so the whole
	// arrangement flips in y consistently.
	if (flip_y) {
		pose.position.y = -pose.position.y;
	}

	// Only the nominal position's z is read, which the flip leaves alone.
	const float nz = d3d_nominal_z(nominal);
	const kvb_vec3 c = d3d_centroid(eyes, count, flip_y);
	for (uint32_t i = 0; i < count; i++) {
		kvb_vec3 e = d3d_eye_flipped(&eyes[i], flip_y);
		// The eye is scaled about the centroid here and then scaled again, by the perspective
		// factor and k, inside hvn_display3d_display_view.
		kvb_vec3 scaled = d3d_scale_eye(e, c, nz, tun.ipd_factor, tun.parallax_factor);
		hvn_display3d_display_view(&scaled, panel_width_m, panel_height_m, &tun, &pose, near_offset,
		                           far_offset, &out_results[i]);
	}
}

void
hvn_display3d_display_center_view(const kvb_vec3 *eyes,
                                  uint32_t count,
                                  const kvb_vec3 *nominal,
                                  float panel_width_m,
                                  float panel_height_m,
                                  const hvn_display3d_display_tunables *tunables,
                                  const kvb_pose *display_pose,
                                  float near_offset,
                                  float far_offset,
                                  bool flip_y,
                                  hvn_display3d_view_result *out_result)
{
	if (count == 0) {
		return;
	}
	const kvb_vec3 c = d3d_centroid(eyes, count, flip_y);
	// Flipping has been applied to the centroid already.
	kvb_pose pose = {d3d_quat_identity, {0.0f, 0.0f, 0.0f}};
	if (display_pose != NULL) {
		pose = *display_pose;
	}
	if (flip_y) {
		pose.position.y = -pose.position.y;
	}
	// One eye is its own centroid, so the ipd factor has no effect but parallax still does: c
	// (0.1, 0, 0.7), nz 0.5 and parallax 0.5 give (0.05, 0, 0.6). flip_y is false so that the
	// already flipped centroid and pose are not flipped again.
	hvn_display3d_display_views(&c, 1, nominal, panel_width_m, panel_height_m, tunables, &pose, near_offset,
	                            far_offset, false, out_result);
}

void
hvn_display3d_compute_display_views(const kvb_vec3 *eyes,
                                    uint32_t count,
                                    const kvb_vec3 *nominal,
                                    float panel_width_m,
                                    float panel_height_m,
                                    const hvn_display3d_display_tunables *tunables,
                                    const kvb_pose *display_pose,
                                    hvn_display3d_eye_view *out_views)
{
	if (count == 0) {
		return;
	}
	hvn_display3d_display_tunables tun;
	if (tunables != NULL) {
		tun = *tunables;
	} else {
		hvn_display3d_display_tunables_init(&tun);
	}
	const kvb_pose identity = {d3d_quat_identity, {0.0f, 0.0f, 0.0f}};
	// Without a pose the views use identity.
	const kvb_pose *pose = display_pose != NULL ? display_pose : &identity;
	const float nz = d3d_nominal_z(nominal);
	const kvb_vec3 c = d3d_centroid(eyes, count, false);
	// As hvn_display3d_display_view, without the matrices no caller reads.
	for (uint32_t i = 0; i < count; i++) {
		kvb_vec3 scaled = d3d_scale_eye(eyes[i], c, nz, tun.ipd_factor, tun.parallax_factor);
		kvb_vec3 e, world;
		float vw, vh;
		d3d_display_eye(&scaled, panel_width_m, panel_height_m, &tun, pose, &e, &world, &vw, &vh);
		// Only the FOV, the eye positions and the orientation are filled.
		hvn_display3d_eye_fov(&out_views[i].fov, &e, vw, vh);
		out_views[i].eye_display = e;
		out_views[i].eye_world = world;
		out_views[i].orientation = pose->orientation;
	}
}

/*
 * Camera mode.
 */

// A camera-mode view; without with_matrices, view and projection are left
// unset.
static void
d3d_camera_view(const kvb_vec3 *eye,
                float nominal_viewer_z,
                float panel_width_m,
                float panel_height_m,
                const hvn_display3d_camera_tunables *tunables,
                const kvb_pose *camera_pose,
                float near_dist,
                float far_dist,
                bool with_matrices,
                hvn_display3d_camera_view_result *out_result)
{
	hvn_display3d_camera_tunables defaults;
	if (tunables == NULL) {
		hvn_display3d_camera_tunables_init(&defaults);
		tunables = &defaults;
	}
	kvb_pose identity = {d3d_quat_identity, {0.0f, 0.0f, 0.0f}};
	if (camera_pose == NULL) {
		camera_pose = &identity;
	}

	// The vertical half tangent comes from the tunables, and the horizontal one follows the
	// panel's aspect: 0.3249 with a 0.6 by 0.3333 m panel gives about 0.585.
	const float aspect = panel_width_m / panel_height_m;
	const float hy = tunables->half_tan_vfov;
	const float hx = hy * aspect;
	// A non-positive scale is treated as 1.
	const float m = tunables->meters_to_virtual > 0.0f ? tunables->meters_to_virtual : 1.0f;
	// Depth is measured from the nominal viewer distance, so an eye at that distance gives e.z 0.
	const kvb_vec3 e = {m * eye->x, m * eye->y, m * (eye->z - nominal_viewer_z)};

	hvn_display3d_camera_view_result r;
	math_quat_rotate_vec3(&camera_pose->orientation, &e, &r.eye_world);
	math_vec3_add(&camera_pose->position, &r.eye_world);
	r.orientation = camera_pose->orientation;
	if (with_matrices) {
		hvn_display3d_view_matrix(&r.view, &camera_pose->orientation, &r.eye_world);
	}

	const float cd = tunables->convergence_diopters;
	// Offsets are scaled by the convergence diopters cd. With offset_z = e.z·cd, the tangents
	// reduce to sides through one fixed window, half size hx/cd by hy/cd, at 1/cd from the
	// unshifted camera, so every eye's frustum meets there; cd 1 puts it one unit away.
	hvn_display3d_off_axis_projection(hx, hy, e.x * cd, e.y * cd, e.z * cd, near_dist, far_dist,
	                                  with_matrices ? &r.projection : NULL, &r.fov);
	*out_result = r;
}

void
hvn_display3d_camera_view(const kvb_vec3 *eye,
                          float nominal_viewer_z,
                          float panel_width_m,
                          float panel_height_m,
                          const hvn_display3d_camera_tunables *tunables,
                          const kvb_pose *camera_pose,
                          float near_dist,
                          float far_dist,
                          hvn_display3d_camera_view_result *out_result)
{
	d3d_camera_view(eye, nominal_viewer_z, panel_width_m, panel_height_m, tunables, camera_pose, near_dist,
	                far_dist, true, out_result);
}

void
hvn_display3d_camera_views(const kvb_vec3 *eyes,
                           uint32_t count,
                           const kvb_vec3 *nominal,
                           float panel_width_m,
                           float panel_height_m,
                           const hvn_display3d_camera_tunables *tunables,
                           const kvb_pose *camera_pose,
                           float near_dist,
                           float far_dist,
                           hvn_display3d_camera_view_result *out_results)
{
	if (count == 0) {
		return;
	}
	hvn_display3d_camera_tunables tun;
	if (tunables != NULL) {
		tun = *tunables;
	} else {
		hvn_display3d_camera_tunables_init(&tun);
	}
	const float nz = d3d_nominal_z(nominal);
	const kvb_vec3 c = d3d_centroid(eyes, count, false);
	for (uint32_t i = 0; i < count; i++) {
		kvb_vec3 scaled = d3d_scale_eye(eyes[i], c, nz, tun.ipd_factor, tun.parallax_factor);
		// nz is passed as the nominal viewer z, the same depth the eyes were scaled about.
		hvn_display3d_camera_view(&scaled, nz, panel_width_m, panel_height_m, &tun, camera_pose, near_dist,
		                          far_dist, &out_results[i]);
	}
}

void
hvn_display3d_compute_camera_views(const kvb_vec3 *eyes,
                                   uint32_t count,
                                   const kvb_vec3 *nominal,
                                   float panel_width_m,
                                   float panel_height_m,
                                   const hvn_display3d_camera_tunables *tunables,
                                   const kvb_pose *camera_pose,
                                   hvn_display3d_eye_view *out_views)
{
	if (count == 0) {
		return;
	}
	hvn_display3d_camera_tunables tun;
	if (tunables != NULL) {
		tun = *tunables;
	} else {
		hvn_display3d_camera_tunables_init(&tun);
	}
	const float nz = d3d_nominal_z(nominal);
	const kvb_vec3 c = d3d_centroid(eyes, count, false);
	for (uint32_t i = 0; i < count; i++) {
		kvb_vec3 scaled = d3d_scale_eye(eyes[i], c, nz, tun.ipd_factor, tun.parallax_factor);
		hvn_display3d_camera_view_result r;
		// Near and far here are placeholders because no matrices are built; eye_display is zeroed
		// because camera mode has no display-space eye.
		d3d_camera_view(&scaled, nz, panel_width_m, panel_height_m, &tun, camera_pose, 0.01f, 100.0f, false, &r);
		out_views[i].fov = r.fov;
		memset(&out_views[i].eye_display, 0, sizeof(out_views[i].eye_display));
		out_views[i].eye_world = r.eye_world;
		out_views[i].orientation = r.orientation;
	}
}

/*
 * Helpers.
 */

uint32_t
hvn_display3d_window_relative_eyes(const hvn_display3d_window *window,
                                   const kvb_vec3 *eyes,
                                   uint32_t count,
                                   float *out_window_width_m,
                                   float *out_window_height_m,
                                   kvb_vec3 *out_eyes)
{
	// Metres per pixel; a zero pixel count gives a scale of 0 rather than a division by zero.
	const float bx = window->panel_width_px != 0 ? window->panel_width_m / (float)window->panel_width_px : 0.0f;
	const float by = window->panel_height_px != 0 ? window->panel_height_m / (float)window->panel_height_px : 0.0f;

	*out_window_width_m = (float)window->window_width_px * bx;
	*out_window_height_m = (float)window->window_height_px * by;

	// Pixel y grows downward, display y upward.
	const float dx = (window->window_center_x_px - (float)window->panel_width_px * 0.5f) * bx;
	// Offset of the window centre from the panel centre, in metres. Example: 0.6 m over 1920 px is
	// 0.0003125 m per pixel, and a centre at 1440 px lies 480 px right, which is 0.15 m, so the
	// eyes shift 0.15 m left and the window centre becomes the origin.
	const float dy = (window->window_center_y_px - (float)window->panel_height_px * 0.5f) * by;
	for (uint32_t i = 0; i < count; i++) {
		kvb_vec3 e = eyes[i];
		e.x -= dx;
		e.y += dy;
		out_eyes[i] = e;
	}
	// Every eye is converted, so the result is always count.
	return count;
}

static kvb_vec3
d3d_mat3_transpose_mul(const kvb_matrix_4x4 *m, kvb_vec3 v)
{
	// (upper 3x3 of m)^T * v: row i of the transpose is column i of m.
	kvb_vec3 r = {
	    m->v[0] * v.x + m->v[1] * v.y + m->v[2] * v.z,
	    m->v[4] * v.x + m->v[5] * v.y + m->v[6] * v.z,
	    m->v[8] * v.x + m->v[9] * v.y + m->v[10] * v.z,
	};
	return r;
}

void
hvn_display3d_unproject_ray(float ndc_x,
                            float ndc_y,
                            const kvb_matrix_4x4 *view,
                            const kvb_matrix_4x4 *projection,
                            kvb_vec3 *out_origin,
                            kvb_vec3 *out_direction)
{
	const float *p = projection->v;
	// A view-space direction at z = -1 from inverting the projection in x and y: clip x is v[0]·x
	// + v[8]·z with w = 1 at z = -1, giving x = (ndc_x + v[8]) / v[0].
	const kvb_vec3 dir_view = {(ndc_x + p[8]) / p[0], (ndc_y + p[9]) / p[5], -1.0f};

	// The transposed upper 3x3 takes the direction from view space to the world, which holds while
	// that block is a rotation; a near-zero result falls back to -z.
	kvb_vec3 dir = d3d_mat3_transpose_mul(view, dir_view);
	float len = sqrtf(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
	if (len < 0.00000001f) {
		kvb_vec3 fwd = {0.0f, 0.0f, -1.0f};
		dir = fwd;
	} else {
		dir.x /= len;
		dir.y /= len;
		dir.z /= len;
	}

	// For a rigid view matrix [R | t], the camera's world position is -R^T t.
	const kvb_vec3 t = {view->v[12], view->v[13], view->v[14]};
	kvb_vec3 o = d3d_mat3_transpose_mul(view, t);
	o.x = -o.x;
	o.y = -o.y;
	o.z = -o.z;

	*out_origin = o;
	*out_direction = dir;
}

static float
d3d_len_sq(kvb_vec3 v)
{
	return v.x * v.x + v.y * v.y + v.z * v.z;
}

static kvb_vec3
d3d_normalize(kvb_vec3 v)
{
	float len = sqrtf(d3d_len_sq(v));
	kvb_vec3 r = {v.x / len, v.y / len, v.z / len};
	return r;
}

void
hvn_display3d_pose_from_forward_up(const kvb_vec3 *position,
                                   const kvb_vec3 *forward,
                                   const kvb_vec3 *up,
                                   kvb_pose *out_pose)
{
	// The z axis points opposite to forward, so the pose looks down its -z; a zero forward falls
	// back to +z.
	kvb_vec3 z = {-forward->x, -forward->y, -forward->z};
	if (d3d_len_sq(z) > 0.0f) {
		z = d3d_normalize(z);
	} else {
		kvb_vec3 fallback = {0.0f, 0.0f, 1.0f};
		z = fallback;
	}

	kvb_vec3 x;
	// x = up × z; when up is parallel to z, the world x axis is tried, then the world z axis, so x
	// is not left zero.
	math_vec3_cross(up, &z, &x);
	if (d3d_len_sq(x) < 0.00000001f) {
		const kvb_vec3 ax = {1.0f, 0.0f, 0.0f};
		math_vec3_cross(&ax, &z, &x);
		if (d3d_len_sq(x) < 0.00000001f) {
			const kvb_vec3 az = {0.0f, 0.0f, 1.0f};
			math_vec3_cross(&az, &z, &x);
		}
	}
	x = d3d_normalize(x);
	kvb_vec3 y;
	// z and x are unit length and perpendicular, so y needs no normalising.
	math_vec3_cross(&z, &x, &y);

	// Columns x, y, z; m[r][c].
	const float m[3][3] = {
	    {x.x, y.x, z.x},
	    {x.y, y.y, z.y},
	    {x.z, y.z, z.z},
	};
	float q[4]; // x, y, z, w
	const float trace = m[0][0] + m[1][1] + m[2][2];
	// Example: forward (0, 0, -1) and up (0, 1, 0) make x, y and z the world axes, so the trace is
	// 3, s = 4, and the result is the identity quaternion.
	if (trace > 0.0f) {
		float s = 2.0f * sqrtf(trace + 1.0f);
		q[3] = 0.25f * s;
		q[0] = (m[2][1] - m[1][2]) / s;
		q[1] = (m[0][2] - m[2][0]) / s;
		q[2] = (m[1][0] - m[0][1]) / s;
	} else {
		// With the trace at or below zero, the largest diagonal entry picks the component computed
		// first, which keeps s away from zero. A half turn about y, diag(-1, 1, -1), picks i = 1
		// and gives s = 4 and (0, 1, 0, 0).
		int i = 0;
		if (m[1][1] > m[0][0]) {
			i = 1;
		}
		if (m[2][2] > m[i][i]) {
			i = 2;
		}
		int j = (i + 1) % 3;
		int k = (j + 1) % 3;
		float s = 2.0f * sqrtf(1.0f + m[i][i] - m[j][j] - m[k][k]);
		q[i] = 0.25f * s;
		q[3] = (m[k][j] - m[j][k]) / s;
		q[j] = (m[j][i] + m[i][j]) / s;
		q[k] = (m[k][i] + m[i][k]) / s;
	}

	out_pose->orientation.x = q[0];
	out_pose->orientation.y = q[1];
	out_pose->orientation.z = q[2];
	out_pose->orientation.w = q[3];
	out_pose->position = *position;
}

// Self-test of the tracked 3D display's stereo model: projections invert,
// rig conversions round-trip, and both modes give the same views.
#include "u_display3d.h"

#include "m_api.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>

// Every failure message written by st_fail starts with this prefix.
#define ST_PREFIX "[hvn_display3d_selftest] "

// Prints one formatted failure to stderr and adds one to the shared counter. The caller's format
// must end with its own newline. The tests pass the counter by pointer and keep running after a
// failure, so one run reports every mismatch, not just the first.
static void
st_fail(int *failures, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	fputs(ST_PREFIX, stderr);
	vfprintf(stderr, fmt, args);
	va_end(args);
	(*failures)++;
}

// No rotation and zero position. Every rig built below starts here, so rig space and world space
// coincide unless a test moves the pose.
static const kvb_pose st_identity = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};

static kvb_vec3
st_vec3(float x, float y, float z)
{
	kvb_vec3 v = {x, y, z};
	return v;
}

static float
st_maxf(float a, float b)
{
	return a > b ? a : b;
}

// Copies the four display tunables out of a display rig. The display-mode view calls then see
// exactly the values a conversion produced.
static void
st_display_tunables_of(const hvn_display3d_display_rig *rig, hvn_display3d_display_tunables *out)
{
	out->ipd_factor = rig->ipd_factor;
	out->parallax_factor = rig->parallax_factor;
	out->perspective_factor = rig->perspective_factor;
	out->virtual_display_height_m = rig->virtual_display_height_m;
}

// Builds a camera rig at the identity pose. The arguments are, in order: IPD factor, parallax
// factor, convergence in diopters, half tangent of the vertical field of view, and the
// meters-to-virtual scale.
static hvn_display3d_camera_rig
st_camera_rig(float ipd, float parallax, float conv, float half_tan_vfov, float m2v)
{
	hvn_display3d_camera_rig r;
	r.pose = st_identity;
	r.tunables.ipd_factor = ipd;
	r.tunables.parallax_factor = parallax;
	r.tunables.convergence_diopters = conv;
	r.tunables.half_tan_vfov = half_tan_vfov;
	r.tunables.meters_to_virtual = m2v;
	return r;
}

// Builds a display rig at the identity pose from the virtual display height in metres and the IPD,
// parallax and perspective factors.
static hvn_display3d_display_rig
st_display_rig(float vh, float ipd, float parallax, float persp)
{
	hvn_display3d_display_rig r;
	r.pose = st_identity;
	r.virtual_display_height_m = vh;
	r.ipd_factor = ipd;
	r.parallax_factor = parallax;
	r.perspective_factor = persp;
	return r;
}

// 1: a point projected and unprojected lands on the ray it came from.
static void
st_projection_round_trip(int *failures)
{
	// Starts from the library defaults and overrides only the virtual height. The single eye sits
	// 0.6 m in front of the panel centre, and 0.3 by 0.2 occupies the argument slots where the
	// other tests pass panel width and height.
	hvn_display3d_display_tunables tun;
	hvn_display3d_display_tunables_init(&tun);
	tun.virtual_display_height_m = 0.2f;
	const kvb_vec3 eye = st_vec3(0.0f, 0.0f, 0.6f);

	hvn_display3d_view_result v;
	hvn_display3d_display_center_view(&eye, 1, NULL, 0.3f, 0.2f, &tun, &st_identity, 0.2f, 200.0f, false, &v);

	kvb_matrix_4x4 vp;
	// Projection times view, so one multiply takes a world point straight to clip space.
	math_mat4_multiply(&v.projection, &v.view, &vp);

	const kvb_vec3 points[3] = {
	    st_vec3(0.0f, 0.0f, -0.3f),
	    st_vec3(0.05f, 0.04f, -0.5f),
	    st_vec3(-0.06f, 0.03f, -0.8f),
	};
	for (int i = 0; i < 3; i++) {
		const kvb_vec3 p = points[i];
		float clip[4];
		for (int r = 0; r < 4; r++) {
			// Column-major product with the point's w taken as 1: element r of column c is
			// vp.v[4*c + r]. For example, clip[3] = v[3]*x + v[7]*y + v[11]*z + v[15].
			clip[r] = vp.v[r] * p.x + vp.v[4 + r] * p.y + vp.v[8 + r] * p.z + vp.v[12 + r];
		}
		// A point with w near zero has no defined NDC position. It is counted as a failure without
		// printing a message.
		if (fabsf(clip[3]) < 0.000001f) {
			(*failures)++;
			continue;
		}
		kvb_vec3 o, d;
		// Only NDC x and y go back in, so the result is a ray. The check is the point's distance
		// from that ray, which means any depth along it passes.
		hvn_display3d_unproject_ray(clip[0] / clip[3], clip[1] / clip[3], &v.view, &v.projection, &o, &d);
		const kvb_vec3 op = st_vec3(p.x - o.x, p.y - o.y, p.z - o.z);
		// Assumes d is unit length: along is the component of op on the ray and perp is what
		// remains. The tolerance is 1 mm.
		const float along = op.x * d.x + op.y * d.y + op.z * d.z;
		const kvb_vec3 perp = st_vec3(op.x - along * d.x, op.y - along * d.y, op.z - along * d.z);
		const float dist = sqrtf(perp.x * perp.x + perp.y * perp.y + perp.z * perp.z);
		if (dist > 0.001f) {
			st_fail(failures, "round-trip perp=%.5f for point (%.2f,%.2f,%.2f)\n", dist, p.x, p.y, p.z);
		}
	}

	kvb_vec3 o, d;
	// Orientation check: compares the height one unit along the rays for NDC y = +0.5 and y =
	// -0.5. A flipped projection or view matrix would swap the order.
	hvn_display3d_unproject_ray(0.0f, 0.5f, &v.view, &v.projection, &o, &d);
	const float y_up = o.y + d.y;
	hvn_display3d_unproject_ray(0.0f, -0.5f, &v.view, &v.projection, &o, &d);
	const float y_down = o.y + d.y;
	if (!(y_up > y_down)) {
		st_fail(failures, "+NDC.y did not map to higher world Y (%.3f <= %.3f)\n", y_up, y_down);
	}

	hvn_display3d_unproject_ray(0.5f, 0.0f, &v.view, &v.projection, &o, &d);
	const float x_right = o.x + d.x;
	hvn_display3d_unproject_ray(-0.5f, 0.0f, &v.view, &v.projection, &o, &d);
	const float x_left = o.x + d.x;
	if (!(x_right > x_left)) {
		st_fail(failures, "+NDC.x did not map to higher world X (%.3f <= %.3f)\n", x_right, x_left);
	}
}

// 2: display -> camera -> display returns the rig, and both modes give the
// same frusta and view matrices.
static void
st_rig_round_trip(int *failures)
{
	// Perspective factors below, at and above 1. This shows the round trip holds beyond the
	// neutral value.
	const float persps[3] = {0.5f, 1.0f, 2.0f};
	// Built as {height, aspect, distance}, the same order test 3 uses: a 0.2 m high panel with
	// aspect 1.5, viewed from 0.6 m. The nominal eye sits at that same distance.
	const hvn_display3d_geometry geo = {0.2f, 1.5f, 0.6f};
	const kvb_vec3 nominal = st_vec3(0.0f, 0.0f, 0.6f);
	// One pair centred 6 cm apart, and one pair shifted 2 cm right and 4 cm up, so off-axis frusta
	// are compared too.
	const kvb_vec3 pairs[2][2] = {
	    {{-0.03f, 0.0f, 0.6f}, {0.03f, 0.0f, 0.6f}},
	    {{-0.01f, 0.04f, 0.6f}, {0.05f, 0.04f, 0.6f}},
	};
	// In column-major layout, entries 0 and 5 are the x and y scales and 8 and 9 are the off-axis
	// shifts; together they set the frustum's shape. Depth entries are left out because the two
	// modes are given different near values here (0.05 and 0.1).
	const int proj_elems[4] = {0, 5, 8, 9};

	for (int pi = 0; pi < 3; pi++) {
		const float persp = persps[pi];
		const hvn_display3d_display_rig disp = st_display_rig(0.2f, 1.0f, 1.0f, persp);
		hvn_display3d_camera_rig cam;
		hvn_display3d_display_rig back;
		hvn_display3d_display_to_camera(&disp, &geo, &cam);
		hvn_display3d_camera_to_display(&cam, &geo, &back);

		// Each of the four fields must come back within 0.001. The message prints three of them.
		if (fabsf(back.virtual_display_height_m - disp.virtual_display_height_m) > 0.001f ||
		    fabsf(back.perspective_factor - disp.perspective_factor) > 0.001f ||
		    fabsf(back.ipd_factor - disp.ipd_factor) > 0.001f ||
		    fabsf(back.parallax_factor - disp.parallax_factor) > 0.001f) {
			st_fail(failures, "rig round-trip drift at persp=%.2f (vH=%.4f persp=%.4f ipd=%.4f)\n", persp,
			        back.virtual_display_height_m, back.perspective_factor, back.ipd_factor);
		}

		hvn_display3d_display_tunables dtun;
		st_display_tunables_of(&disp, &dtun);
		for (int pair = 0; pair < 2; pair++) {
			hvn_display3d_view_result dv[2];
			hvn_display3d_camera_view_result cv[2];
			hvn_display3d_display_views(pairs[pair], 2, &nominal, 0.3f, 0.2f, &dtun, &disp.pose, 0.05f, 100.0f,
			                            false, dv);
			hvn_display3d_camera_views(pairs[pair], 2, &nominal, 0.3f, 0.2f, &cam.tunables, &cam.pose, 0.1f,
			                           100.0f, cv);
			for (int eye = 0; eye < 2; eye++) {
				for (int e = 0; e < 4; e++) {
					const int k = proj_elems[e];
					const float diff = fabsf(dv[eye].projection.v[k] - cv[eye].projection.v[k]);
					if (diff > 0.001f) {
						st_fail(failures, "frustum mismatch persp=%.2f pair=%d eye=%d elem=%d diff=%.2e\n",
						        persp, pair, eye, k, diff);
					}
				}
				// The break stops after the first differing view element, so each eye reports at
				// most one view-matrix message.
				for (int k = 0; k < 16; k++) {
					const float diff = fabsf(dv[eye].view.v[k] - cv[eye].view.v[k]);
					if (diff > 0.001f) {
						st_fail(failures,
						        "view-matrix mismatch persp=%.2f pair=%d eye=%d k=%d diff=%.2e\n", persp,
						        pair, eye, k, diff);
						break;
					}
				}
			}
		}
	}
}

// 3: camera -> display for known cases.
static void
st_camera_to_display_cases(int *failures)
{
	// Fields, in order: convergence diopters, half tangent of the vertical field of view,
	// meters-to-virtual, panel height, aspect, eye distance, and expected virtual height. Every
	// expected height equals 2 × half_tan_vfov / conv. Case 1 gives 2 × 0.3249 / 0.5 = 1.2996 and
	// case 3 gives 2 × 0.2 / 0.25 = 1.6. Panel size, distance and meters_to_virtual do not enter
	// it.
	struct
	{
		float conv, half_tan_vfov, m2v, h, aspect, z, want_vh;
	} cases[3] = {
	    {0.5f, 0.3249f, 1.0f, 0.194f, 1.7783f, 0.6f, 1.2996f},
	    {1.0f, 0.4f, 1.0f, 0.3f, 1.6f, 0.8f, 0.8f},
	    {0.25f, 0.2f, 2.0f, 0.2f, 1.5f, 0.5f, 1.6f},
	};

	for (int ci = 0; ci < 3; ci++) {
		const int case_no = ci + 1;
		const hvn_display3d_geometry geo = {cases[ci].h, cases[ci].aspect, cases[ci].z};
		// Panel width and height in metres. Case 1 gives 0.194 × 1.7783 ≈ 0.345 wide.
		const float pw = cases[ci].h * cases[ci].aspect;
		const float ph = cases[ci].h;
		const kvb_vec3 eye = st_vec3(0.0f, 0.0f, cases[ci].z);
		// The eye sits on the axis at the nominal position, so the views are symmetric.
		const kvb_vec3 nominal = eye;

		const hvn_display3d_camera_rig cam =
		    st_camera_rig(1.0f, 1.0f, cases[ci].conv, cases[ci].half_tan_vfov, cases[ci].m2v);
		hvn_display3d_display_rig disp;
		hvn_display3d_camera_to_display(&cam, &geo, &disp);

		if (fabsf(disp.virtual_display_height_m - cases[ci].want_vh) > 0.001f) {
			st_fail(failures, "camera→display vH=%.4f, want %.4f (case %d)\n", disp.virtual_display_height_m,
			        cases[ci].want_vh, case_no);
		}

		hvn_display3d_display_tunables dtun;
		st_display_tunables_of(&disp, &dtun);
		hvn_display3d_view_result dv;
		hvn_display3d_camera_view_result cv;
		hvn_display3d_display_views(&eye, 1, &nominal, pw, ph, &dtun, &disp.pose, 0.05f, 100.0f, false, &dv);
		hvn_display3d_camera_views(&eye, 1, &nominal, pw, ph, &cam.tunables, &cam.pose, 0.1f, 100.0f, &cv);

		// Angles are taken in the order left, right, up, down, and the same index in both arrays
		// names the same angle.
		const float dfov[4] = {dv.fov.angle_left, dv.fov.angle_right, dv.fov.angle_up, dv.fov.angle_down};
		const float cfov[4] = {cv.fov.angle_left, cv.fov.angle_right, cv.fov.angle_up, cv.fov.angle_down};
		for (int i = 0; i < 4; i++) {
			const float diff = fabsf(dfov[i] - cfov[i]);
			if (diff > 0.001f) {
				st_fail(failures, "camera→display FOV[%d] diff=%.2e (case %d)\n", i, diff, case_no);
			}
		}

		const kvb_vec3 d = st_vec3(dv.eye_world.x - cv.eye_world.x, dv.eye_world.y - cv.eye_world.y,
		                           dv.eye_world.z - cv.eye_world.z);
		if (fabsf(d.x) > 0.001f || fabsf(d.y) > 0.001f || fabsf(d.z) > 0.001f) {
			st_fail(failures, "camera→display eye_world diff=(%.2e,%.2e,%.2e) (case %d)\n", d.x, d.y, d.z,
			        case_no);
		}

		// With camera IPD factor 1, the largest allowed camera IPD factor must be the reciprocal
		// of the converted display IPD factor, within 0.1% relative. Setting the camera to that
		// value must then give display IPD exactly 1.
		const float max_ipd = hvn_display3d_camera_max_ipd_factor(&cam, &geo);
		const float want_max = 1.0f / disp.ipd_factor;
		if (!(fabsf(max_ipd - want_max) <= 0.001f * fabsf(want_max))) {
			st_fail(failures, "max_ipd_factor=%.4f, want %.4f (case %d)\n", max_ipd, want_max, case_no);
		}

		hvn_display3d_camera_rig at_max = cam;
		at_max.tunables.ipd_factor = max_ipd;
		hvn_display3d_display_rig disp_at_max;
		hvn_display3d_camera_to_display(&at_max, &geo, &disp_at_max);
		if (fabsf(disp_at_max.ipd_factor - 1.0f) > 0.001f) {
			st_fail(failures, "display ipd at M=%.4f is %.4f, want 1 (case %d)\n", max_ipd,
			        disp_at_max.ipd_factor, case_no);
		}
	}
}

// Largest difference in angle_left, angle_right and world x and z of one eye.
static float
st_off_eye_diff(const kvb_fov *fa, const kvb_vec3 *wa, const kvb_fov *fb, const kvb_vec3 *wb)
{
	// Taking the maximum of the absolute differences lets one 0.001 threshold cover both the angle
	// and the position fields.
	float m = fabsf(fa->angle_left - fb->angle_left);
	m = st_maxf(m, fabsf(fa->angle_right - fb->angle_right));
	m = st_maxf(m, fabsf(wa->x - wb->x));
	m = st_maxf(m, fabsf(wa->z - wb->z));
	return m;
}

// The same panel as case 1 of test 3, shared by tests 4 and 5.
#define ST_GEO_H 0.194f
#define ST_GEO_ASPECT 1.7783f
#define ST_GEO_Z 0.6f

// 4: camera views and the display views of the converted rig agree for
// several convergence distances.
static void
st_reconverged_views(int *failures)
{
	const hvn_display3d_geometry geo = {ST_GEO_H, ST_GEO_ASPECT, ST_GEO_Z};
	const float pw = ST_GEO_H * ST_GEO_ASPECT, ph = ST_GEO_H;
	// Eyes 63 mm apart, placed symmetrically about the nominal eye at the panel distance.
	const kvb_vec3 eyes[2] = {{-0.0315f, 0.0f, 0.6f}, {0.0315f, 0.0f, 0.6f}};
	const kvb_vec3 nominal = st_vec3(0.0f, 0.0f, 0.6f);
	// 1.6666666 is about 1 / 0.6, convergence exactly at the panel distance. 0.5 and 2.5 lie on
	// either side of it.
	const float convs[3] = {0.5f, 1.6666666f, 2.5f};

	for (int ci = 0; ci < 3; ci++) {
		const hvn_display3d_camera_rig cam = st_camera_rig(1.0f, 1.0f, convs[ci], 0.3249f, 1.0f);
		hvn_display3d_display_rig disp;
		hvn_display3d_camera_to_display(&cam, &geo, &disp);
		hvn_display3d_display_tunables dtun;
		st_display_tunables_of(&disp, &dtun);

		hvn_display3d_camera_view_result cv[2];
		hvn_display3d_view_result dv[2];
		hvn_display3d_camera_views(eyes, 2, &nominal, pw, ph, &cam.tunables, &cam.pose, 0.1f, 100.0f, cv);
		hvn_display3d_display_views(eyes, 2, &nominal, pw, ph, &dtun, &disp.pose, 0.05f, 100.0f, false, dv);
		for (int eye = 0; eye < 2; eye++) {
			const float diff = st_off_eye_diff(&cv[eye].fov, &cv[eye].eye_world, &dv[eye].fov, &dv[eye].eye_world);
			if (diff > 0.001f) {
				st_fail(failures, "reconverged off-eye mismatch invd=%.2f eye=%d diff=%.2e\n", convs[ci], eye,
				        diff);
			}
		}
	}
}

// 5: transitions start without a jump, end on the target and stay within the
// comfort limit.
static void
st_transitions(int *failures)
{
	const hvn_display3d_geometry geo = {ST_GEO_H, ST_GEO_ASPECT, ST_GEO_Z};
	const float pw = ST_GEO_H * ST_GEO_ASPECT, ph = ST_GEO_H;
	const kvb_vec3 eyes[2] = {{-0.0315f, 0.0f, 0.6f}, {0.0315f, 0.0f, 0.6f}};
	const kvb_vec3 nominal = st_vec3(0.0f, 0.0f, 0.6f);

	hvn_display3d_rig_state start;
	// The start is a display-mode rig and the target a camera-mode rig with a moved pose, so the
	// transition must cross modes.
	start.mode = HVN_DISPLAY3D_MODE_DISPLAY;
	start.display = st_display_rig(1.3f, 1.0f, 1.0f, 1.0f);

	hvn_display3d_rig_state target;
	target.mode = HVN_DISPLAY3D_MODE_CAMERA;
	target.camera = st_camera_rig(1.0f, 1.0f, 0.5f, 0.4f, 1.0f);
	target.camera.pose.position = st_vec3(0.1f, 0.05f, 0.2f);

	// t = 0 reproduces the start's views.
	hvn_display3d_rig_state out;
	hvn_display3d_rig_transition(&start, &target, &geo, 0.0f, 0.0f, &out);
	{
		hvn_display3d_display_tunables dtun;
		st_display_tunables_of(&start.display, &dtun);
		hvn_display3d_view_result dv[2];
		hvn_display3d_camera_view_result cv[2];
		hvn_display3d_display_views(eyes, 2, &nominal, pw, ph, &dtun, &start.display.pose, 0.05f, 100.0f, false,
		                            dv);
		// At t = 0 the output is read as a camera rig and compared with the start's display views.
		// This checks that the first frame of the blend shows no visible change.
		hvn_display3d_camera_views(eyes, 2, &nominal, pw, ph, &out.camera.tunables, &out.camera.pose, 0.1f,
		                           100.0f, cv);
		for (int eye = 0; eye < 2; eye++) {
			const float diff = st_off_eye_diff(&cv[eye].fov, &cv[eye].eye_world, &dv[eye].fov, &dv[eye].eye_world);
			if (diff > 0.001f) {
				st_fail(failures, "(f) transition t=0 not disturbance-free eye=%d diff=%.2e\n", eye, diff);
			}
		}
	}

	// t = 1 is the target.
	hvn_display3d_rig_transition(&start, &target, &geo, 1.0f, 0.0f, &out);
	// At t = 1 the mode and the listed camera fields must equal the target's, within 1e-5.
	if (out.mode != HVN_DISPLAY3D_MODE_CAMERA ||
	    fabsf(out.camera.tunables.convergence_diopters - target.camera.tunables.convergence_diopters) > 0.00001f ||
	    fabsf(out.camera.tunables.half_tan_vfov - target.camera.tunables.half_tan_vfov) > 0.00001f ||
	    fabsf(out.camera.tunables.ipd_factor - target.camera.tunables.ipd_factor) > 0.00001f ||
	    fabsf(out.camera.pose.position.x - target.camera.pose.position.x) > 0.00001f) {
		st_fail(failures, "(f) transition t=1 != target\n");
	}

	// The virtual height moves geometrically.
	{
		hvn_display3d_rig_state a, b;
		a.mode = HVN_DISPLAY3D_MODE_DISPLAY;
		a.display = st_display_rig(1.0f, 1.0f, 1.0f, 1.0f);
		b.mode = HVN_DISPLAY3D_MODE_DISPLAY;
		b.display = st_display_rig(4.0f, 1.0f, 1.0f, 1.0f);
		// Halfway between heights 1 and 4, a geometric blend gives sqrt(1 × 4) = 2, while a linear
		// one would give 2.5.
		hvn_display3d_rig_transition(&a, &b, &geo, 0.5f, 0.0f, &out);
		if (fabsf(out.display.virtual_display_height_m - 2.0f) > 0.0001f) {
			st_fail(failures, "(f) vHeight not geometric mean: %.4f want %.4f\n",
			        out.display.virtual_display_height_m, 2.0f);
		}
	}

	// At convergence 1/Z the comfort factor is the IPD factor.
	{
		// IPD factor 0.8 and convergence 1 / 0.6 diopters, the reciprocal of the panel distance.
		// At that limit the comfort factor must be exactly the IPD factor.
		const hvn_display3d_camera_rig cam = st_camera_rig(0.8f, 1.0f, 1.0f / ST_GEO_Z, 0.3249f, 1.0f);
		if (fabsf(hvn_display3d_comfort_factor(&cam, &geo) - 0.8f) > 0.0001f) {
			st_fail(failures, "(f) comfort_factor at limit != ipd\n");
		}
	}

	// A transition toward a too-near convergence stays comfortable.
	{
		hvn_display3d_rig_state a, b;
		a.mode = HVN_DISPLAY3D_MODE_CAMERA;
		a.camera = st_camera_rig(1.0f, 1.0f, 0.5f, 0.3249f, 1.0f);
		b.mode = HVN_DISPLAY3D_MODE_CAMERA;
		b.camera = st_camera_rig(1.0f, 1.0f, 5.0f, 0.3249f, 1.0f);
		// Eleven samples, t = 0.0 to 1.0 in steps of 0.1, toward 5 diopters (0.2 m), which is
		// nearer than the 0.6 m panel. The comfort factor must never exceed 1, with 1e-4 slack.
		for (int i = 0; i <= 10; i++) {
			const float t = (float)i / 10.0f;
			hvn_display3d_rig_transition(&a, &b, &geo, t, 0.0f, &out);
			if (hvn_display3d_comfort_factor(&out.camera, &geo) > 1.0001f) {
				st_fail(failures, "(f) transition exceeded comfort at t=%.1f\n", t);
			}
		}
	}

	// A depth budget allows nearer convergence.
	{
		const hvn_display3d_camera_rig cam = st_camera_rig(1.0f, 1.0f, 0.5f, 0.3249f, 1.0f);
		// A depth budget of 2.0 must raise the convergence limit above the limit with no budget.
		if (!(hvn_display3d_max_convergence(&cam, &geo, 2.0f) > hvn_display3d_max_convergence(&cam, &geo, 0.0f))) {
			st_fail(failures, "(f) depth budget did not allow nearer convergence\n");
		}
	}
}

int
hvn_display3d_selftest(void)
{
	// Runs all five tests against one counter. Zero means everything passed, and any other value
	// is the number of failed checks.
	int failures = 0;
	st_projection_round_trip(&failures);
	st_rig_round_trip(&failures);
	st_camera_to_display_cases(&failures);
	st_reconverged_views(&failures);
	st_transitions(&failures);
	return failures;
}

// Stereo model of the tracked display. Expected values come from the
// geometry itself, worked out independently of the module's formulas: frustum
// angles from atan((edge - eye) / distance), the panel's (or the convergence
// window's) corners landing on the clip corners, eye positions from the rig
// pose. A sign error here would show as inverted depth on a real panel.
#include "u_atan_memo.h"
#include "u_display3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

kvb_vec3
V(float x, float y, float z)
{
	return kvb_vec3{x, y, z};
}

kvb_quat
AxisAngle(double angle, double ax, double ay, double az)
{
	double s = std::sin(angle / 2);
	return kvb_quat{(float)(ax * s), (float)(ay * s), (float)(az * s), (float)std::cos(angle / 2)};
}

const kvb_quat kIdentityQ = {0, 0, 0, 1};
const kvb_pose kIdentityPose = {kIdentityQ, {0, 0, 0}};

struct D3
{
	double x, y, z;
};

// Rotation through the rotation matrix, in double: independent of the
// module's own vector rotation.
D3
Rotate(const kvb_quat &q, D3 v)
{
	double x = q.x, y = q.y, z = q.z, w = q.w;
	double m[3][3] = {
	    {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
	    {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
	    {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)},
	};
	return D3{m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
	          m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

D3
PoseApply(const kvb_pose &pose, D3 p)
{
	D3 r = Rotate(pose.orientation, p);
	return D3{r.x + pose.position.x, r.y + pose.position.y, r.z + pose.position.z};
}

// Normalised device coordinates of a world point.
D3
Ndc(const kvb_matrix_4x4 &view, const kvb_matrix_4x4 &proj, D3 p, double *out_w = nullptr)
{
	double v[4], c[4];
	for (int r = 0; r < 4; r++) {
		v[r] = view.v[r] * p.x + view.v[4 + r] * p.y + view.v[8 + r] * p.z + view.v[12 + r];
	}
	for (int r = 0; r < 4; r++) {
		c[r] = proj.v[r] * v[0] + proj.v[4 + r] * v[1] + proj.v[8 + r] * v[2] + proj.v[12 + r] * v[3];
	}
	if (out_w != nullptr) {
		*out_w = c[3];
	}
	return D3{c[0] / c[3], c[1] / c[3], c[2] / c[3]};
}

void
ExpectNear3(kvb_vec3 got, D3 want, double tol, const std::string &ctx)
{
	EXPECT_NEAR(got.x, want.x, tol) << ctx << " (x)";
	EXPECT_NEAR(got.y, want.y, tol) << ctx << " (y)";
	EXPECT_NEAR(got.z, want.z, tol) << ctx << " (z)";
}

void
ExpectFov(const kvb_fov &got, double l, double r, double u, double d, double tol, const std::string &ctx)
{
	EXPECT_NEAR(got.angle_left, l, tol) << ctx << " left";
	EXPECT_NEAR(got.angle_right, r, tol) << ctx << " right";
	EXPECT_NEAR(got.angle_up, u, tol) << ctx << " up";
	EXPECT_NEAR(got.angle_down, d, tol) << ctx << " down";
}

// Panel, or window, corners of half size (hw, hh) in a plane at z = 0 of the
// given pose map to the clip corners.
void
ExpectCornersOnClipCorners(const kvb_matrix_4x4 &view,
                           const kvb_matrix_4x4 &proj,
                           const kvb_pose &plane_pose,
                           double plane_z,
                           double hw,
                           double hh,
                           double tol,
                           const std::string &ctx)
{
	const int sx[4] = {-1, 1, 1, -1};
	const int sy[4] = {-1, -1, 1, 1};
	for (int i = 0; i < 4; i++) {
		D3 corner = PoseApply(plane_pose, D3{sx[i] * hw, sy[i] * hh, plane_z});
		double w;
		D3 ndc = Ndc(view, proj, corner, &w);
		EXPECT_GT(w, 0) << ctx << " corner " << i << " must be in front of the eye";
		EXPECT_NEAR(ndc.x, sx[i], tol) << ctx << " corner " << i;
		EXPECT_NEAR(ndc.y, sy[i], tol) << ctx << " corner " << i;
	}
}

hvn_display3d_display_tunables
DisplayTunables(float vh, float ipd = 1, float parallax = 1, float persp = 1)
{
	hvn_display3d_display_tunables t;
	hvn_display3d_display_tunables_init(&t);
	t.virtual_display_height_m = vh;
	t.ipd_factor = ipd;
	t.parallax_factor = parallax;
	t.perspective_factor = persp;
	return t;
}

hvn_display3d_camera_tunables
CameraTunables(float conv, float half_tan_vfov, float m2v = 1, float ipd = 1, float parallax = 1)
{
	hvn_display3d_camera_tunables t;
	hvn_display3d_camera_tunables_init(&t);
	t.convergence_diopters = conv;
	t.half_tan_vfov = half_tan_vfov;
	t.meters_to_virtual = m2v;
	t.ipd_factor = ipd;
	t.parallax_factor = parallax;
	return t;
}

/*
 * Self-test and defaults.
 */

TEST(Display3dSelftest, PassesSilently)
{
	testing::internal::CaptureStderr();
	int failures = hvn_display3d_selftest();
	std::string printed = testing::internal::GetCapturedStderr();
	EXPECT_EQ(failures, 0) << printed;
	EXPECT_EQ(printed, "");
}

TEST(Display3dTunables, Defaults)
{
	hvn_display3d_display_tunables d;
	std::memset(&d, 0xCD, sizeof(d));
	hvn_display3d_display_tunables_init(&d);
	EXPECT_EQ(d.ipd_factor, 1.0f);
	EXPECT_EQ(d.parallax_factor, 1.0f);
	EXPECT_EQ(d.perspective_factor, 1.0f);
	EXPECT_EQ(d.virtual_display_height_m, 0.0f);

	hvn_display3d_camera_tunables c;
	std::memset(&c, 0xCD, sizeof(c));
	hvn_display3d_camera_tunables_init(&c);
	EXPECT_EQ(c.ipd_factor, 1.0f);
	EXPECT_EQ(c.parallax_factor, 1.0f);
	EXPECT_EQ(c.convergence_diopters, 1.0f);
	EXPECT_NEAR(c.half_tan_vfov, std::tan(18 * kPi / 180), 1e-7);
	EXPECT_EQ(c.meters_to_virtual, 1.0f);
}

/*
 * Display mode.
 */

// Panel 0.3 x 0.2 m seen from three eyes; angles worked out from the panel
// edges at x = +-0.15, y = +-0.1.
TEST(Display3dDisplayMode, HandComputedFrusta)
{
	struct Case
	{
		const char *name;
		kvb_vec3 eye;
		double l, r, u, d;
	} cases[] = {
	    // Centred 0.6 m away: edges 0.15 and 0.1 off the axis.
	    {"centred", V(0, 0, 0.6f), std::atan(-0.15 / 0.6), std::atan(0.15 / 0.6), std::atan(0.1 / 0.6),
	     std::atan(-0.1 / 0.6)},
	    // 0.1 right, 0.05 up, 0.5 away: left edge 0.25 to the left, right
	    // edge 0.05 to the right, top 0.05 above, bottom 0.15 below.
	    {"right and up", V(0.1f, 0.05f, 0.5f), std::atan(-0.25 / 0.5), std::atan(0.05 / 0.5),
	     std::atan(0.05 / 0.5), std::atan(-0.15 / 0.5)},
	    // Outside the panel to the lower left: the whole panel is to the
	    // right, so both horizontal edges are right of the axis.
	    {"outside lower left", V(-0.2f, -0.1f, 0.8f), std::atan(0.05 / 0.8), std::atan(0.35 / 0.8),
	     std::atan(0.2 / 0.8), 0.0},
	};
	const hvn_display3d_display_tunables tun = DisplayTunables(0.2f); // virtual = physical
	for (const auto &c : cases) {
		kvb_fov fov;
		hvn_display3d_eye_fov(&fov, &c.eye, 0.3f, 0.2f);
		ExpectFov(fov, c.l, c.r, c.u, c.d, 1e-6, std::string(c.name) + " eye_fov");

		hvn_display3d_view_result res;
		hvn_display3d_display_view(&c.eye, 0.3f, 0.2f, &tun, nullptr, 0.05f, 10.0f, &res);
		ExpectFov(res.fov, c.l, c.r, c.u, c.d, 1e-6, std::string(c.name) + " display_view");
		ExpectNear3(res.eye_world, D3{c.eye.x, c.eye.y, c.eye.z}, 1e-7, c.name);
		ExpectCornersOnClipCorners(res.view, res.projection, kIdentityPose, 0, 0.15, 0.1, 1e-5, c.name);

		// Near and far: eye distance - 0.05 and + 10, at clip depth -1 and
		// +1 straight ahead of the eye.
		EXPECT_NEAR(res.near_dist, c.eye.z - 0.05, 1e-7) << c.name;
		EXPECT_NEAR(res.far_dist, c.eye.z + 10, 1e-6) << c.name;
		D3 at_near{c.eye.x, c.eye.y, c.eye.z - res.near_dist};
		D3 at_far{c.eye.x, c.eye.y, c.eye.z - res.far_dist};
		EXPECT_NEAR(Ndc(res.view, res.projection, at_near).z, -1, 1e-4) << c.name;
		EXPECT_NEAR(Ndc(res.view, res.projection, at_far).z, 1, 1e-4) << c.name;

		kvb_matrix_4x4 proj;
		hvn_display3d_display_projection(&c.eye, 0.3f, 0.2f, res.near_dist, res.far_dist, &proj);
		for (int i = 0; i < 16; i++) {
			EXPECT_EQ(proj.v[i], res.projection.v[i]) << c.name << " element " << i;
		}
	}
}

// A scaled virtual display placed and turned in the world: the eye sits at
// pose o (eye * perspective * k), every eye looks along the display's -z, and
// the virtual panel's corners land on the clip corners.
TEST(Display3dDisplayMode, VirtualDisplayInTheWorld)
{
	const float pw = 0.3f, ph = 0.2f;
	struct Case
	{
		const char *name;
		float vh, persp;
		kvb_pose pose;
		kvb_vec3 eye;
	} cases[] = {
	    {"doubled", 0.4f, 1, kIdentityPose, V(0.03f, -0.02f, 0.6f)},
	    {"perspective 2", 0.2f, 2, kIdentityPose, V(-0.03f, 0.0f, 0.6f)},
	    {"turned 90 about y", 1.0f, 1, {AxisAngle(kPi / 2, 0, 1, 0), {1, 2, 3}}, V(0.05f, 0.02f, 0.5f)},
	    {"tilted and far", 3.0f, 0.5f, {AxisAngle(0.7, 0.6, 0, 0.8), {-4, 0.5f, 10}}, V(-0.1f, 0.08f, 0.9f)},
	};
	for (const auto &c : cases) {
		const hvn_display3d_display_tunables tun = DisplayTunables(c.vh, 1, 1, c.persp);
		hvn_display3d_view_result res;
		hvn_display3d_display_view(&c.eye, pw, ph, &tun, &c.pose, 0.0f, 100.0f, &res);

		const double k = (double)c.vh / ph;
		const double s = c.persp * k;
		ExpectNear3(res.eye_display, D3{c.eye.x * s, c.eye.y * s, c.eye.z * s}, 1e-5, c.name);
		ExpectNear3(res.eye_world, PoseApply(c.pose, D3{c.eye.x * s, c.eye.y * s, c.eye.z * s}), 1e-5, c.name);
		EXPECT_EQ(std::memcmp(&res.orientation, &c.pose.orientation, sizeof(kvb_quat)), 0) << c.name;
		ExpectCornersOnClipCorners(res.view, res.projection, c.pose, 0, pw / 2 * k, ph / 2 * k, 1e-4, c.name);

		// The FOV is the one of the scaled eye in front of the virtual panel.
		const double ex = c.eye.x * s, ey = c.eye.y * s, ez = c.eye.z * s;
		ExpectFov(res.fov, std::atan((-pw / 2 * k - ex) / ez), std::atan((pw / 2 * k - ex) / ez),
		          std::atan((ph / 2 * k - ey) / ez), std::atan((-ph / 2 * k - ey) / ez), 1e-5, c.name);

		// A point behind the panel on the line from the eye through the
		// panel centre stays at the panel centre on screen, with its depth
		// behind the panel's.
		D3 centre = PoseApply(c.pose, D3{0, 0, 0});
		D3 behind = PoseApply(c.pose, D3{-ex * 0.5, -ey * 0.5, -ez * 0.5});
		D3 ndc_centre = Ndc(res.view, res.projection, centre);
		D3 ndc_behind = Ndc(res.view, res.projection, behind);
		EXPECT_NEAR(ndc_behind.x, ndc_centre.x, 1e-4) << c.name;
		EXPECT_NEAR(ndc_behind.y, ndc_centre.y, 1e-4) << c.name;
		EXPECT_GT(ndc_behind.z, ndc_centre.z) << c.name << ": behind the panel must be deeper";
	}
}

TEST(Display3dDisplayMode, EdgeCases)
{
	const hvn_display3d_display_tunables tun = DisplayTunables(0.2f);
	const double at065_l = std::atan(-0.15 / 0.65), at065_r = std::atan(0.15 / 0.65);
	const double at065_u = std::atan(0.1 / 0.65), at065_d = std::atan(-0.1 / 0.65);

	struct Case
	{
		const char *name;
		kvb_vec3 eye;
	} flat_cases[] = {
	    {"eye on the panel plane", V(0, 0, 0)},
	    {"eye at 1 mm", V(0, 0, 0.001f)},
	    {"eye behind the panel", V(0, 0, -0.3f)},
	};
	for (const auto &c : flat_cases) {
		kvb_fov fov;
		hvn_display3d_eye_fov(&fov, &c.eye, 0.3f, 0.2f);
		ExpectFov(fov, at065_l, at065_r, at065_u, at065_d, 1e-6, std::string(c.name) + " taken as 0.65 m");

		hvn_display3d_view_result res;
		hvn_display3d_display_view(&c.eye, 0.3f, 0.2f, &tun, nullptr, 0.0f, 1.0f, &res);
		ExpectFov(res.fov, at065_l, at065_r, at065_u, at065_d, 1e-6, c.name);
		// The world position keeps the real distance.
		ExpectNear3(res.eye_world, D3{c.eye.x, c.eye.y, c.eye.z}, 1e-7, c.name);
		// The projection is the one of an eye 0.65 m away.
		kvb_matrix_4x4 want;
		kvb_vec3 at065 = V(c.eye.x, c.eye.y, 0.65f);
		hvn_display3d_display_projection(&at065, 0.3f, 0.2f, res.near_dist, res.far_dist, &want);
		for (int i = 0; i < 16; i++) {
			EXPECT_EQ(res.projection.v[i], want.v[i]) << c.name << " element " << i;
		}
	}
	// Just beyond 1 mm the real distance counts.
	{
		kvb_vec3 eye = V(0, 0, 0.0011f);
		kvb_fov fov;
		hvn_display3d_eye_fov(&fov, &eye, 0.3f, 0.2f);
		EXPECT_NEAR(fov.angle_right, std::atan(0.15 / 0.0011), 1e-5);
	}

	// Default tunables (virtual height 0): every eye collapses onto the
	// display pose and the virtual panel has no size.
	{
		const kvb_pose pose = {AxisAngle(0.3, 0, 1, 0), {1, 2, 3}};
		const kvb_vec3 eyes[2] = {V(-0.03f, 0, 0.6f), V(0.03f, 0, 0.6f)};
		hvn_display3d_eye_view out[2];
		hvn_display3d_compute_display_views(eyes, 2, nullptr, 0.3f, 0.2f, nullptr, &pose, out);
		for (int i = 0; i < 2; i++) {
			ExpectNear3(out[i].eye_world, D3{1, 2, 3}, 1e-7, "collapsed eye " + std::to_string(i));
			ExpectNear3(out[i].eye_display, D3{0, 0, 0}, 0, "collapsed eye " + std::to_string(i));
			ExpectFov(out[i].fov, 0, 0, 0, 0, 0, "collapsed eye " + std::to_string(i));
		}
	}

	// Near never below 0.0001, far at least 0.0001 beyond near.
	struct Clamp
	{
		const char *name;
		float near_offset, far_offset, want_near, want_far;
	} clamps[] = {
	    {"plain", 0.1f, 2.0f, 0.5f, 2.6f},
	    {"near offset beyond the eye", 5.0f, 2.0f, 0.0001f, 2.6f},
	    {"negative far offset", 0.1f, -10.0f, 0.5f, 0.5001f},
	    {"both", 5.0f, -10.0f, 0.0001f, 0.0002f},
	};
	for (const auto &c : clamps) {
		kvb_vec3 eye = V(0, 0, 0.6f);
		hvn_display3d_view_result res;
		hvn_display3d_display_view(&eye, 0.3f, 0.2f, &tun, nullptr, c.near_offset, c.far_offset, &res);
		EXPECT_NEAR(res.near_dist, c.want_near, 1e-6) << c.name;
		EXPECT_NEAR(res.far_dist, c.want_far, 1e-6) << c.name;
		EXPECT_GE(res.near_dist, 0.0001f) << c.name;
		EXPECT_GE(res.far_dist - res.near_dist, 0.0001f * 0.999f) << c.name;
	}
}

TEST(Display3dDisplayMode, EyeScaling)
{
	const kvb_vec3 nominal06 = V(0, 0, 0.6f);
	struct Case
	{
		const char *name;
		kvb_vec3 left, right;
		const kvb_vec3 *nominal;
		float ipd, parallax;
		D3 want_left, want_right;
	} cases[] = {
	    {"half ipd", V(-0.0315f, 0, 0.6f), V(0.0315f, 0, 0.6f), nullptr, 0.5f, 1, D3{-0.01575, 0, 0.6},
	     D3{0.01575, 0, 0.6}},
	    // Centroid moves to the nominal point (0, 0, 0.5).
	    {"no parallax", V(-0.0315f, 0, 0.6f), V(0.0315f, 0, 0.6f), nullptr, 1, 0, D3{-0.0315, 0, 0.5},
	     D3{0.0315, 0, 0.5}},
	    // Centroid (0.1, 0.02, 0.7) is 0.1 in front of the nominal distance:
	    // doubled to (0.2, 0.04, 0.8); eyes keep their 0.03 offsets.
	    {"double parallax", V(0.07f, 0.02f, 0.7f), V(0.13f, 0.02f, 0.7f), &nominal06, 1, 2, D3{0.17, 0.04, 0.8},
	     D3{0.23, 0.04, 0.8}},
	    // Offsets from the centroid in every axis are spread.
	    {"triple ipd, tilted head", V(-0.03f, -0.01f, 0.58f), V(0.03f, 0.01f, 0.62f), &nominal06, 3, 1,
	     D3{-0.09, -0.03, 0.54}, D3{0.09, 0.03, 0.66}},
	    {"identity factors", V(0.01f, 0.02f, 0.3f), V(0.05f, 0.03f, 0.4f), nullptr, 1, 1, D3{0.01, 0.02, 0.3},
	     D3{0.05, 0.03, 0.4}},
	};
	for (const auto &c : cases) {
		kvb_vec3 l, r;
		hvn_display3d_scale_eye_pair(&c.left, &c.right, c.nominal, c.ipd, c.parallax, &l, &r);
		ExpectNear3(l, c.want_left, 1e-6, std::string(c.name) + " pair left");
		ExpectNear3(r, c.want_right, 1e-6, std::string(c.name) + " pair right");

		kvb_vec3 eyes[2] = {c.left, c.right};
		hvn_display3d_scale_eyes(eyes, 2, c.nominal, c.ipd, c.parallax, eyes); // in place
		ExpectNear3(eyes[0], c.want_left, 1e-6, std::string(c.name) + " array left");
		ExpectNear3(eyes[1], c.want_right, 1e-6, std::string(c.name) + " array right");
	}

	// Count 0 writes nothing.
	kvb_vec3 untouched = V(7, 7, 7);
	hvn_display3d_scale_eyes(&untouched, 0, nullptr, 2, 2, &untouched);
	ExpectNear3(untouched, D3{7, 7, 7}, 0, "count 0");
}

// display_views applies the tunables' IPD and parallax factors before the
// per-eye view; the y flip mirrors eyes and the display position.
TEST(Display3dDisplayMode, ViewsOfSeveralEyes)
{
	const hvn_display3d_display_tunables tun = DisplayTunables(0.2f, 0.5f, 1);
	const kvb_vec3 eyes[2] = {V(-0.04f, 0.05f, 0.6f), V(0.04f, 0.05f, 0.6f)};
	hvn_display3d_view_result res[2];
	hvn_display3d_display_views(eyes, 2, nullptr, 0.3f, 0.2f, &tun, nullptr, 0.0f, 1.0f, false, res);
	// Eyes at (-+0.02, 0.05, 0.6) after halving the IPD.
	ExpectFov(res[0].fov, std::atan(-0.13 / 0.6), std::atan(0.17 / 0.6), std::atan(0.05 / 0.6),
	          std::atan(-0.15 / 0.6), 1e-6, "left eye");
	ExpectFov(res[1].fov, std::atan(-0.17 / 0.6), std::atan(0.13 / 0.6), std::atan(0.05 / 0.6),
	          std::atan(-0.15 / 0.6), 1e-6, "right eye");

	// Flipped: the eyes are 0.05 below the centre, the display's position
	// mirrored in y, its orientation kept.
	const kvb_pose pose = {AxisAngle(0.2, 0, 0, 1), {0, 1, 0}};
	hvn_display3d_view_result flipped[2];
	hvn_display3d_display_views(eyes, 2, nullptr, 0.3f, 0.2f, &tun, &pose, 0.0f, 1.0f, true, flipped);
	const kvb_pose mirrored = {pose.orientation, {0, -1, 0}};
	ExpectFov(flipped[0].fov, std::atan(-0.13 / 0.6), std::atan(0.17 / 0.6), std::atan(0.15 / 0.6),
	          std::atan(-0.05 / 0.6), 1e-6, "flipped left eye");
	ExpectNear3(flipped[0].eye_world, PoseApply(mirrored, D3{-0.02, -0.05, 0.6}), 1e-6, "flipped left eye");
	EXPECT_EQ(std::memcmp(&flipped[0].orientation, &pose.orientation, sizeof(kvb_quat)), 0);

	// The centre view uses the centroid, so the IPD factor does not act.
	hvn_display3d_view_result centre;
	hvn_display3d_display_center_view(eyes, 2, nullptr, 0.3f, 0.2f, &tun, nullptr, 0.0f, 1.0f, false, &centre);
	ExpectFov(centre.fov, std::atan(-0.15 / 0.6), std::atan(0.15 / 0.6), std::atan(0.05 / 0.6),
	          std::atan(-0.15 / 0.6), 1e-6, "centre");
	ExpectNear3(centre.eye_world, D3{0, 0.05, 0.6}, 1e-6, "centre");
	hvn_display3d_display_center_view(eyes, 2, nullptr, 0.3f, 0.2f, &tun, &pose, 0.0f, 1.0f, true, &centre);
	ExpectNear3(centre.eye_world, PoseApply(mirrored, D3{0, -0.05, 0.6}), 1e-6, "flipped centre");
}

// More than eight eyes take the same path as two: with factors 1 the scaling
// is the identity, so each view is the one of that eye alone.
TEST(Display3dDisplayMode, ManyEyesCompact)
{
	std::vector<kvb_vec3> eyes;
	for (int i = 0; i < 12; i++) {
		eyes.push_back(V(-0.11f + 0.02f * i, 0.01f * (i % 3), 0.5f + 0.01f * i));
	}
	const hvn_display3d_display_tunables tun = DisplayTunables(0.2f);
	std::vector<hvn_display3d_eye_view> out(eyes.size());
	hvn_display3d_compute_display_views(eyes.data(), (uint32_t)eyes.size(), nullptr, 0.3f, 0.2f, &tun, nullptr,
	                                    out.data());
	for (size_t i = 0; i < eyes.size(); i++) {
		const kvb_vec3 &e = eyes[i];
		const std::string ctx = "eye " + std::to_string(i);
		ExpectFov(out[i].fov, std::atan((-0.15 - e.x) / e.z), std::atan((0.15 - e.x) / e.z),
		          std::atan((0.1 - e.y) / e.z), std::atan((-0.1 - e.y) / e.z), 1e-5, ctx);
		ExpectNear3(out[i].eye_display, D3{e.x, e.y, e.z}, 1e-6, ctx);
		ExpectNear3(out[i].eye_world, D3{e.x, e.y, e.z}, 1e-6, ctx);
	}

	// Count 0 touches nothing.
	hvn_display3d_eye_view sentinel;
	std::memset(&sentinel, 0xAB, sizeof(sentinel));
	hvn_display3d_eye_view copy = sentinel;
	hvn_display3d_compute_display_views(eyes.data(), 0, nullptr, 0.3f, 0.2f, &tun, nullptr, &copy);
	EXPECT_EQ(std::memcmp(&copy, &sentinel, sizeof(copy)), 0);
	hvn_display3d_compute_camera_views(eyes.data(), 0, nullptr, 0.3f, 0.2f, nullptr, nullptr, &copy);
	EXPECT_EQ(std::memcmp(&copy, &sentinel, sizeof(copy)), 0);
}

/*
 * Camera mode.
 */

// Camera with half vertical tangent 0.25 on a 3:2 panel (half horizontal
// tangent 0.375), converging at D: the window at distance D has half size
// 0.375 D x 0.25 D; each eye's frustum goes through it.
TEST(Display3dCameraMode, HandComputedFrusta)
{
	struct Case
	{
		const char *name;
		float conv, m2v;
		kvb_vec3 eye; // physical, nominal viewer at 0.6
		D3 offset;    // the eye's offset from the camera in virtual units
	} cases[] = {
	    {"on axis", 0.5f, 1, V(0, 0, 0.6f), D3{0, 0, 0}},
	    {"0.1 right", 0.5f, 1, V(0.1f, 0, 0.6f), D3{0.1, 0, 0}},
	    {"0.05 up, 0.2 back", 0.5f, 1, V(0, 0.05f, 0.8f), D3{0, 0.05, 0.2}},
	    {"scaled by 2", 1.0f, 2, V(-0.03f, 0.02f, 0.5f), D3{-0.06, 0.04, -0.2}},
	    {"metres-to-virtual 0 counts as 1", 1.0f, 0, V(0.03f, 0, 0.6f), D3{0.03, 0, 0}},
	};
	for (const auto &c : cases) {
		const hvn_display3d_camera_tunables tun = CameraTunables(c.conv, 0.25f, c.m2v);
		const double dist = 1.0 / c.conv;
		const double hw = 0.375 * dist, hh = 0.25 * dist;
		const double depth = dist + c.offset.z;
		const double l = std::atan((-hw - c.offset.x) / depth), r = std::atan((hw - c.offset.x) / depth);
		const double u = std::atan((hh - c.offset.y) / depth), d = std::atan((-hh - c.offset.y) / depth);

		const kvb_pose poses[2] = {kIdentityPose, {AxisAngle(-0.9, 0, 1, 0), {2, 1, -3}}};
		for (int p = 0; p < 2; p++) {
			const std::string ctx = std::string(c.name) + (p ? " (placed camera)" : "");
			hvn_display3d_camera_view_result res;
			hvn_display3d_camera_view(&c.eye, 0.6f, 0.3f, 0.2f, &tun, &poses[p], 0.1f, 50.0f, &res);
			ExpectFov(res.fov, l, r, u, d, 1e-6, ctx);
			ExpectNear3(res.eye_world, PoseApply(poses[p], c.offset), 1e-5, ctx);
			EXPECT_EQ(std::memcmp(&res.orientation, &poses[p].orientation, sizeof(kvb_quat)), 0) << ctx;
			ExpectCornersOnClipCorners(res.view, res.projection, poses[p], -dist, hw, hh, 1e-4, ctx);

			double w;
			D3 at_near = PoseApply(poses[p], D3{c.offset.x, c.offset.y, c.offset.z - 0.1});
			EXPECT_NEAR(Ndc(res.view, res.projection, at_near, &w).z, -1, 1e-4) << ctx;
		}
	}
}

TEST(Display3dCameraMode, ComputeViewsScalesAndZeroesDisplayEye)
{
	const kvb_vec3 eyes[2] = {V(-0.03f, 0, 0.5f), V(0.03f, 0, 0.5f)};
	const hvn_display3d_camera_tunables tun = CameraTunables(0.5f, 0.25f, 1, 2, 1);
	hvn_display3d_eye_view out[2];
	std::memset(out, 0xCD, sizeof(out));
	// No nominal position: the nominal distance is 0.5, the eyes sit on it.
	hvn_display3d_compute_camera_views(eyes, 2, nullptr, 0.3f, 0.2f, &tun, nullptr, out);
	// IPD factor 2: offsets -+0.06 from the camera.
	const double hw = 0.375 * 2;
	for (int i = 0; i < 2; i++) {
		const double ox = i == 0 ? -0.06 : 0.06;
		const std::string ctx = "eye " + std::to_string(i);
		ExpectFov(out[i].fov, std::atan((-hw - ox) / 2), std::atan((hw - ox) / 2), std::atan(0.5 / 2),
		          std::atan(-0.5 / 2), 1e-6, ctx);
		ExpectNear3(out[i].eye_display, D3{0, 0, 0}, 0, ctx);
		ExpectNear3(out[i].eye_world, D3{ox, 0, 0}, 1e-6, ctx);
	}
}

/*
 * Projection helpers.
 */

TEST(Display3dProjection, FrustumElements)
{
	// Tangents left 0.5, right 1, bottom 0.4, top 0.8 at near 0.1, far 10.
	kvb_matrix_4x4 m;
	hvn_display3d_frustum(0.5f, 1.0f, 0.4f, 0.8f, 0.1f, 10.0f, &m);
	for (int i = 0; i < 16; i++) {
		double want = 0;
		switch (i) {
		case 0: want = 2 / 1.5; break;
		case 5: want = 2 / 1.2; break;
		case 8: want = 0.5 / 1.5; break;
		case 9: want = 0.4 / 1.2; break;
		case 10: want = -10.1 / 9.9; break;
		case 11: want = -1; break;
		case 14: want = -2.0 / 9.9; break;
		}
		EXPECT_NEAR(m.v[i], want, 1e-6) << "element " << i;
	}
}

TEST(Display3dProjection, OffAxisFov)
{
	struct Case
	{
		const char *name;
		float hx, hy, ox, oy, oz;
		double lt, rt, bt, tt; // tangents of the frustum edges
	} cases[] = {
	    {"centred", 0.3f, 0.2f, 0, 0, 0, 0.3, 0.3, 0.2, 0.2},
	    {"shifted right and up", 0.3f, 0.2f, 0.1f, 0.05f, 0, 0.4, 0.2, 0.25, 0.15},
	    {"moved back by half", 0.3f, 0.2f, 0, 0, 0.5f, 0.2, 0.2, 0.2 / 1.5, 0.2 / 1.5},
	};
	for (const auto &c : cases) {
		kvb_matrix_4x4 proj, want;
		kvb_fov fov;
		hvn_display3d_off_axis_projection(c.hx, c.hy, c.ox, c.oy, c.oz, 0.1f, 10.0f, &proj, &fov);
		ExpectFov(fov, -std::atan(c.lt), std::atan(c.rt), std::atan(c.tt), -std::atan(c.bt), 1e-6, c.name);
		hvn_display3d_frustum((float)c.lt, (float)c.rt, (float)c.bt, (float)c.tt, 0.1f, 10.0f, &want);
		for (int i = 0; i < 16; i++) {
			EXPECT_NEAR(proj.v[i], want.v[i], 1e-6) << c.name << " element " << i;
		}
		// The FOV is optional.
		hvn_display3d_off_axis_projection(c.hx, c.hy, c.ox, c.oy, c.oz, 0.1f, 10.0f, &proj, nullptr);
	}
}

TEST(Display3dProjection, ViewMatrix)
{
	const kvb_quat q = AxisAngle(kPi / 2, 0, 1, 0); // -z turns to -x
	const kvb_vec3 eye = V(1, 2, 3);
	kvb_matrix_4x4 view;
	hvn_display3d_view_matrix(&view, &q, &eye);
	// A point 2 m along the eye's forward (-x in the world) is at (0, 0, -2)
	// in view space; one 1 m up stays up.
	const kvb_matrix_4x4 ident = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
	D3 fwd = Ndc(view, ident, D3{-1, 2, 3});
	EXPECT_NEAR(fwd.x, 0, 1e-6);
	EXPECT_NEAR(fwd.y, 0, 1e-6);
	EXPECT_NEAR(fwd.z, -2, 1e-6);
	D3 up = Ndc(view, ident, D3{1, 3, 3});
	EXPECT_NEAR(up.y, 1, 1e-6);
	EXPECT_NEAR(up.z, 0, 1e-6);
	EXPECT_EQ(view.v[15], 1.0f);
}

/*
 * Conversions.
 */

const hvn_display3d_geometry kGeo = {0.2f, 1.5f, 0.6f};
const float kPanelW = 0.3f, kPanelH = 0.2f;

// Display -> camera -> display over perspective x virtual height x IPD, with
// a placed display. Parameters come back within 1e-4 (relative); the
// display-mode views and the camera-mode views of the converted rig agree
// within 2e-5 rad in every FOV angle and within 2e-5 of the virtual scale
// (c Z, up to ~70 m here) in every world eye coordinate.
TEST(Display3dConversion, DisplayCameraDisplayGrid)
{
	const float persps[] = {0.5f, 1, 2, 4};
	const float heights[] = {0.1f, 0.3f, 1.5f, 6};
	const float ipds[] = {0.5f, 1, 1.7f};
	const kvb_pose pose = {AxisAngle(0.6, 0.36, 0.48, 0.8), {0.5f, -1, 2}};
	const kvb_vec3 eyes[2] = {V(-0.032f, 0.01f, 0.55f), V(0.03f, 0.012f, 0.62f)};
	const kvb_vec3 nominal = V(0, 0, kGeo.nominal_viewer_z);

	for (float persp : persps) {
		for (float vh : heights) {
			for (float ipd : ipds) {
				const std::string ctx = "persp " + std::to_string(persp) + " vH " + std::to_string(vh) +
				                        " ipd " + std::to_string(ipd);
				hvn_display3d_display_rig disp = {pose, vh, ipd, 0.8f, persp};
				hvn_display3d_camera_rig cam;
				hvn_display3d_display_rig back;
				hvn_display3d_display_to_camera(&disp, &kGeo, &cam);
				hvn_display3d_camera_to_display(&cam, &kGeo, &back);

				EXPECT_NEAR(back.virtual_display_height_m, vh, 1e-4 * vh) << ctx;
				EXPECT_NEAR(back.perspective_factor, persp, 1e-4 * persp) << ctx;
				EXPECT_NEAR(back.ipd_factor, ipd, 1e-4 * ipd) << ctx;
				EXPECT_NEAR(back.parallax_factor, 0.8f, 1e-4) << ctx;
				ExpectNear3(back.pose.position, D3{pose.position.x, pose.position.y, pose.position.z},
				            1e-4 * (1 + persp * vh / kGeo.display_height_m), ctx + " position");

				// The camera sits c Z in front of the virtual display, along
				// the display's +z.
				const double c = persp * vh / kGeo.display_height_m;
				ExpectNear3(cam.pose.position, PoseApply(pose, D3{0, 0, c * kGeo.nominal_viewer_z}),
				            1e-5 * (1 + c), ctx + " camera position");

				hvn_display3d_display_tunables dtun = DisplayTunables(vh, ipd, 0.8f, persp);
				hvn_display3d_view_result dv[2];
				hvn_display3d_camera_view_result cv[2];
				hvn_display3d_display_views(eyes, 2, &nominal, kPanelW, kPanelH, &dtun, &pose, 0.05f, 100,
				                            false, dv);
				hvn_display3d_camera_views(eyes, 2, &nominal, kPanelW, kPanelH, &cam.tunables, &cam.pose,
				                           0.1f, 100, cv);
				const double pos_tol = 2e-5 * std::max(1.0, c * kGeo.nominal_viewer_z);
				for (int i = 0; i < 2; i++) {
					const std::string ectx = ctx + " eye " + std::to_string(i);
					ExpectFov(cv[i].fov, dv[i].fov.angle_left, dv[i].fov.angle_right, dv[i].fov.angle_up,
					          dv[i].fov.angle_down, 2e-5, ectx);
					ExpectNear3(cv[i].eye_world, D3{dv[i].eye_world.x, dv[i].eye_world.y, dv[i].eye_world.z},
					            pos_tol, ectx);
				}
			}
		}
	}
}

// Camera -> display over convergence x vertical FOV x metres-to-virtual:
// the views of both rigs agree (same tolerances as above).
TEST(Display3dConversion, CameraToDisplayViewsGrid)
{
	const float convs[] = {0.3f, 1, 2.5f};
	const float tans[] = {0.2f, 0.3249f, 0.6f};
	const float m2vs[] = {0.5f, 1, 3};
	const kvb_pose pose = {AxisAngle(-1.1, 0, 1, 0), {3, 0.2f, -1}};
	const kvb_vec3 eyes[2] = {V(-0.03f, -0.01f, 0.65f), V(0.034f, 0.0f, 0.58f)};
	const kvb_vec3 nominal = V(0, 0, kGeo.nominal_viewer_z);

	for (float conv : convs) {
		for (float tv : tans) {
			for (float m2v : m2vs) {
				const std::string ctx = "conv " + std::to_string(conv) + " tan " + std::to_string(tv) +
				                        " m2v " + std::to_string(m2v);
				hvn_display3d_camera_rig cam = {pose, CameraTunables(conv, tv, m2v, 1.2f, 0.9f)};
				hvn_display3d_display_rig disp;
				hvn_display3d_camera_to_display(&cam, &kGeo, &disp);
				EXPECT_NEAR(disp.virtual_display_height_m, 2 * tv / conv, 1e-5 * (2 * tv / conv)) << ctx;

				hvn_display3d_display_tunables dtun = DisplayTunables(
				    disp.virtual_display_height_m, disp.ipd_factor, disp.parallax_factor, disp.perspective_factor);
				hvn_display3d_view_result dv[2];
				hvn_display3d_camera_view_result cv[2];
				hvn_display3d_display_views(eyes, 2, &nominal, kPanelW, kPanelH, &dtun, &disp.pose, 0.05f, 100,
				                            false, dv);
				hvn_display3d_camera_views(eyes, 2, &nominal, kPanelW, kPanelH, &cam.tunables, &cam.pose, 0.1f,
				                           100, cv);
				const double pos_tol = 2e-5 * std::max(1.0, 1.0 / conv);
				for (int i = 0; i < 2; i++) {
					const std::string ectx = ctx + " eye " + std::to_string(i);
					ExpectFov(dv[i].fov, cv[i].fov.angle_left, cv[i].fov.angle_right, cv[i].fov.angle_up,
					          cv[i].fov.angle_down, 2e-5, ectx);
					ExpectNear3(dv[i].eye_world, D3{cv[i].eye_world.x, cv[i].eye_world.y, cv[i].eye_world.z},
					            pos_tol, ectx);
				}
			}
		}
	}
}

TEST(Display3dConversion, HandValues)
{
	// Display rig vH 0.4 on a 0.2 m panel at 0.6 m, perspective 2: the eye
	// scale is c = 2 * 0.4 / 0.2 = 4.
	hvn_display3d_display_rig disp = {kIdentityPose, 0.4f, 0.5f, 0.25f, 2};
	hvn_display3d_camera_rig cam;
	hvn_display3d_display_to_camera(&disp, &kGeo, &cam);
	EXPECT_NEAR(cam.tunables.half_tan_vfov, (0.2 / 1.2) / 2, 1e-7);
	EXPECT_NEAR(cam.tunables.ipd_factor, 2, 1e-6);
	EXPECT_NEAR(cam.tunables.parallax_factor, 1, 1e-6);
	EXPECT_NEAR(cam.tunables.convergence_diopters, 1 / 2.4, 1e-6);
	EXPECT_EQ(cam.tunables.meters_to_virtual, 1.0f);
	ExpectNear3(cam.pose.position, D3{0, 0, 2.4}, 1e-6, "camera behind the virtual display");

	// Camera rig with convergence 0.5, tan 0.3, m2v 2 on the same panel:
	// vH = 0.6 / 0.5 = 1.2, perspective = (0.2 / 1.2) / 0.3, c = 2 * 0.5 * 0.6.
	hvn_display3d_camera_rig cam2 = {kIdentityPose, CameraTunables(0.5f, 0.3f, 2, 1, 0.5f)};
	hvn_display3d_display_rig d2;
	hvn_display3d_camera_to_display(&cam2, &kGeo, &d2);
	EXPECT_NEAR(d2.virtual_display_height_m, 1.2, 1e-6);
	EXPECT_NEAR(d2.perspective_factor, (0.2 / 1.2) / 0.3, 1e-6);
	EXPECT_NEAR(d2.ipd_factor, 0.6, 1e-6);
	EXPECT_NEAR(d2.parallax_factor, 0.3, 1e-6);
	// The virtual display sits at the convergence plane, 2 m ahead.
	ExpectNear3(d2.pose.position, D3{0, 0, -2}, 1e-5, "display at the convergence plane");

	// Convergence 0 is divided as 0.000001: very large, finite height.
	hvn_display3d_camera_rig flat = {kIdentityPose, CameraTunables(0, 0.3f)};
	hvn_display3d_camera_to_display(&flat, &kGeo, &d2);
	EXPECT_TRUE(std::isfinite(d2.virtual_display_height_m));
	EXPECT_NEAR(d2.virtual_display_height_m, 0.6e6, 1);
}

TEST(Display3dConversion, Toggle)
{
	struct Case
	{
		const char *name;
		uint32_t mode;
		uint32_t want_mode;
	} cases[] = {
	    {"display to camera", HVN_DISPLAY3D_MODE_DISPLAY, HVN_DISPLAY3D_MODE_CAMERA},
	    {"camera to display", HVN_DISPLAY3D_MODE_CAMERA, HVN_DISPLAY3D_MODE_DISPLAY},
	    {"unknown mode treated as display", 7, HVN_DISPLAY3D_MODE_CAMERA},
	};
	for (const auto &c : cases) {
		hvn_display3d_rig_state st;
		std::memset(&st, 0, sizeof(st));
		st.mode = c.mode;
		if (c.mode == HVN_DISPLAY3D_MODE_CAMERA) {
			st.camera = {kIdentityPose, CameraTunables(0.5f, 0.3f)};
		} else {
			st.display = {kIdentityPose, 0.4f, 1, 1, 1};
		}
		hvn_display3d_rig_state out, back;
		hvn_display3d_toggle_view_mode(&st, &kGeo, &out);
		EXPECT_EQ(out.mode, c.want_mode) << c.name;
		hvn_display3d_toggle_view_mode(&out, &kGeo, &back);
		EXPECT_EQ(back.mode, c.want_mode == HVN_DISPLAY3D_MODE_CAMERA ? (uint32_t)HVN_DISPLAY3D_MODE_DISPLAY
		                                                              : (uint32_t)HVN_DISPLAY3D_MODE_CAMERA)
		    << c.name;
		if (c.want_mode == HVN_DISPLAY3D_MODE_CAMERA) {
			EXPECT_NEAR(back.display.virtual_display_height_m, 0.4f, 1e-5) << c.name;
			EXPECT_NEAR(out.camera.tunables.convergence_diopters, 1 / (2 * 0.6), 1e-5) << c.name;
		} else {
			EXPECT_NEAR(out.display.virtual_display_height_m, 2 * 0.3 / 0.5, 1e-5) << c.name;
			EXPECT_NEAR(back.camera.tunables.convergence_diopters, 0.5f, 1e-5) << c.name;
		}
	}
}

/*
 * Comfort limits.
 */

TEST(Display3dComfort, Limits)
{
	// Geometry Z = 0.6.
	struct Case
	{
		const char *name;
		float ipd, conv, m2v, budget;
		double comfort, max_conv, max_ipd;
	} cases[] = {
	    {"at the limit", 0.8f, 1 / 0.6f, 1, 0, 0.8, 1 / 0.6, 1},
	    {"strong ipd", 2, 0.5f, 1, 0, 0.6, 1 / 1.2, 1 / 0.3},
	    // max(ipd, 1): a weak ipd does not loosen the limit.
	    {"weak ipd", 0.5f, 0.5f, 1, 0, 0.15, 1 / 0.6, 1 / 0.3},
	    {"metres-to-virtual 2", 1, 0.5f, 2, 0, 0.6, 1 / 1.2, 1 / 0.6},
	    {"metres-to-virtual 0 counts as 1", 1, 0.5f, 0, 0, 0.3, 1 / 0.6, 1 / 0.3},
	    {"negative metres-to-virtual counts as 1", 1, 0.5f, -3, 0, 0.3, 1 / 0.6, 1 / 0.3},
	    {"depth budget 0.25 m", 1, 0.5f, 1, 0.25f, 0.3, 1 / 0.6 + 4, 1 / 0.3},
	    {"negative budget ignored", 1, 0.5f, 1, -1, 0.3, 1 / 0.6, 1 / 0.3},
	    {"no convergence", 1, 0, 1, 0, 0, 1 / 0.6, std::numeric_limits<double>::infinity()},
	};
	for (const auto &c : cases) {
		hvn_display3d_camera_rig cam = {kIdentityPose, CameraTunables(c.conv, 0.3f, c.m2v, c.ipd)};
		EXPECT_NEAR(hvn_display3d_comfort_factor(&cam, &kGeo), c.comfort, 1e-5) << c.name;
		EXPECT_NEAR(hvn_display3d_max_convergence(&cam, &kGeo, c.budget), c.max_conv, 1e-5) << c.name;
		float max_ipd = hvn_display3d_camera_max_ipd_factor(&cam, &kGeo);
		if (std::isinf(c.max_ipd)) {
			EXPECT_TRUE(std::isinf(max_ipd) && max_ipd > 0) << c.name;
		} else {
			EXPECT_NEAR(max_ipd, c.max_ipd, 1e-5 * c.max_ipd) << c.name;
		}

		hvn_display3d_camera_rig clamped = cam;
		hvn_display3d_clamp_convergence(&clamped, &kGeo, c.budget);
		EXPECT_NEAR(clamped.tunables.convergence_diopters, std::min<double>(c.conv, c.max_conv), 1e-5) << c.name;
		EXPECT_EQ(clamped.tunables.ipd_factor, cam.tunables.ipd_factor) << c.name;
	}
}

/*
 * Transitions.
 */

hvn_display3d_rig_state
DisplayState(kvb_pose pose, float vh, float ipd = 1, float parallax = 1, float persp = 1)
{
	hvn_display3d_rig_state s;
	std::memset(&s, 0, sizeof(s));
	s.mode = HVN_DISPLAY3D_MODE_DISPLAY;
	s.display = {pose, vh, ipd, parallax, persp};
	return s;
}

hvn_display3d_rig_state
CameraState(kvb_pose pose, hvn_display3d_camera_tunables t)
{
	hvn_display3d_rig_state s;
	std::memset(&s, 0, sizeof(s));
	s.mode = HVN_DISPLAY3D_MODE_CAMERA;
	s.camera = {pose, t};
	return s;
}

// World eyes and FOVs of a rig state for the eyes of the test.
void
ViewsOf(const hvn_display3d_rig_state &s, kvb_fov out_fov[2], kvb_vec3 out_world[2])
{
	const kvb_vec3 eyes[2] = {V(-0.0315f, 0.005f, 0.6f), V(0.0315f, 0.005f, 0.62f)};
	const kvb_vec3 nominal = V(0, 0, kGeo.nominal_viewer_z);
	if (s.mode == HVN_DISPLAY3D_MODE_CAMERA) {
		hvn_display3d_camera_view_result r[2];
		hvn_display3d_camera_views(eyes, 2, &nominal, kPanelW, kPanelH, &s.camera.tunables, &s.camera.pose, 0.1f,
		                           100, r);
		for (int i = 0; i < 2; i++) {
			out_fov[i] = r[i].fov;
			out_world[i] = r[i].eye_world;
		}
	} else {
		hvn_display3d_display_tunables t = DisplayTunables(s.display.virtual_display_height_m, s.display.ipd_factor,
		                                                   s.display.parallax_factor, s.display.perspective_factor);
		hvn_display3d_view_result r[2];
		hvn_display3d_display_views(eyes, 2, &nominal, kPanelW, kPanelH, &t, &s.display.pose, 0.05f, 100, false, r);
		for (int i = 0; i < 2; i++) {
			out_fov[i] = r[i].fov;
			out_world[i] = r[i].eye_world;
		}
	}
}

void
ExpectSameViews(const hvn_display3d_rig_state &a, const hvn_display3d_rig_state &b, const std::string &ctx)
{
	kvb_fov fa[2], fb[2];
	kvb_vec3 wa[2], wb[2];
	ViewsOf(a, fa, wa);
	ViewsOf(b, fb, wb);
	for (int i = 0; i < 2; i++) {
		const std::string ectx = ctx + " eye " + std::to_string(i);
		ExpectFov(fa[i], fb[i].angle_left, fb[i].angle_right, fb[i].angle_up, fb[i].angle_down, 2e-5, ectx);
		ExpectNear3(wa[i], D3{wb[i].x, wb[i].y, wb[i].z}, 1e-4, ectx);
	}
}

TEST(Display3dTransition, StartsWithoutAJumpAndEndsOnTheTarget)
{
	const kvb_pose placed = {AxisAngle(0.4, 0, 1, 0), {0.3f, -0.2f, 0.5f}};
	const hvn_display3d_rig_state disp = DisplayState(kIdentityPose, 1.3f, 0.9f, 1.1f, 1.2f);
	const hvn_display3d_rig_state disp2 = DisplayState(placed, 2.5f, 0.7f, 1, 0.8f);
	const hvn_display3d_rig_state cam = CameraState(placed, CameraTunables(0.5f, 0.4f, 1.5f, 1.2f, 0.9f));
	const hvn_display3d_rig_state cam2 = CameraState(kIdentityPose, CameraTunables(0.8f, 0.25f, 1, 1, 1));

	struct Case
	{
		const char *name;
		hvn_display3d_rig_state from, to;
	} cases[] = {
	    {"display to camera", disp, cam},
	    {"camera to display", cam, disp2},
	    {"display to display", disp, disp2},
	    {"camera to camera", cam, cam2},
	};
	for (const auto &c : cases) {
		hvn_display3d_rig_state at0, below0, at1, beyond1;
		hvn_display3d_rig_transition(&c.from, &c.to, &kGeo, 0, 0, &at0);
		EXPECT_EQ(at0.mode, c.to.mode) << c.name;
		ExpectSameViews(at0, c.from, std::string(c.name) + " t=0");

		// t below 0 counts as 0.
		hvn_display3d_rig_transition(&c.from, &c.to, &kGeo, -1, 0, &below0);
		EXPECT_EQ(std::memcmp(&below0, &at0, sizeof(at0)), 0) << c.name << " t=-1";

		// t at or beyond 1 is the target itself (these targets are within
		// the comfort limit).
		hvn_display3d_rig_transition(&c.from, &c.to, &kGeo, 1, 0, &at1);
		EXPECT_EQ(std::memcmp(&at1, &c.to, sizeof(at1)), 0) << c.name << " t=1";
		hvn_display3d_rig_transition(&c.from, &c.to, &kGeo, 1.5f, 0, &beyond1);
		EXPECT_EQ(std::memcmp(&beyond1, &c.to, sizeof(beyond1)), 0) << c.name << " t=1.5";
	}
}

TEST(Display3dTransition, Midway)
{
	// Display states: heights 1 and 4 meet at their geometric mean 2, the
	// perspective factors 0.5 and 2 at 1; IPD and parallax linearly.
	const kvb_pose turned = {AxisAngle(kPi / 2, 0, 0, 1), {2, 0, 0}};
	hvn_display3d_rig_state a = DisplayState(kIdentityPose, 1, 0.5f, 1, 0.5f);
	hvn_display3d_rig_state b = DisplayState(turned, 4, 1.5f, 0, 2);
	hvn_display3d_rig_state out;
	hvn_display3d_rig_transition(&a, &b, &kGeo, 0.5f, 0, &out);
	EXPECT_EQ(out.mode, (uint32_t)HVN_DISPLAY3D_MODE_DISPLAY);
	EXPECT_NEAR(out.display.virtual_display_height_m, 2, 1e-5);
	EXPECT_NEAR(out.display.perspective_factor, 1, 1e-6);
	EXPECT_NEAR(out.display.ipd_factor, 1, 1e-6);
	EXPECT_NEAR(out.display.parallax_factor, 0.5, 1e-6);
	ExpectNear3(out.display.pose.position, D3{1, 0, 0}, 1e-6, "position halfway");
	D3 x = Rotate(out.display.pose.orientation, D3{1, 0, 0});
	ExpectNear3(V((float)x.x, (float)x.y, (float)x.z), D3{std::sqrt(0.5), std::sqrt(0.5), 0}, 1e-6,
	            "orientation halfway (45 degrees)");

	// Camera states: tangents 0.2 and 0.6 meet at the tangent of the mean
	// angle; convergence, scale and factors linearly.
	hvn_display3d_rig_state ca = CameraState(kIdentityPose, CameraTunables(0.4f, 0.2f, 1, 1, 1));
	hvn_display3d_rig_state cb = CameraState(kIdentityPose, CameraTunables(0.8f, 0.6f, 3, 0.5f, 2));
	hvn_display3d_rig_transition(&ca, &cb, &kGeo, 0.5f, 0, &out);
	EXPECT_NEAR(out.camera.tunables.half_tan_vfov, std::tan((std::atan(0.2) + std::atan(0.6)) / 2), 1e-6);
	EXPECT_NEAR(out.camera.tunables.convergence_diopters, 0.6, 1e-6);
	EXPECT_NEAR(out.camera.tunables.meters_to_virtual, 2, 1e-6);
	EXPECT_NEAR(out.camera.tunables.ipd_factor, 0.75, 1e-6);
	EXPECT_NEAR(out.camera.tunables.parallax_factor, 1.5, 1e-6);
}

TEST(Display3dTransition, CameraTargetsAreClampedToComfort)
{
	// Limit with ipd 1 at Z 0.6: 1/0.6 diopters; with a 0.5 m budget 2 more.
	const hvn_display3d_rig_state from = CameraState(kIdentityPose, CameraTunables(0.5f, 0.3249f));
	const hvn_display3d_rig_state to = CameraState(kIdentityPose, CameraTunables(5, 0.3249f));
	struct Case
	{
		const char *name;
		float t, budget;
		double want_conv;
	} cases[] = {
	    {"t 1.5", 1.5f, 0, 1 / 0.6},
	    {"t 1", 1, 0, 1 / 0.6},
	    {"t 0.5", 0.5f, 0, 1 / 0.6},
	    {"t 0.1, within the limit", 0.1f, 0, 0.95},
	    {"t 1 with budget", 1, 0.5f, 1 / 0.6 + 2},
	};
	for (const auto &c : cases) {
		hvn_display3d_rig_state out;
		hvn_display3d_rig_transition(&from, &to, &kGeo, c.t, c.budget, &out);
		EXPECT_EQ(out.mode, (uint32_t)HVN_DISPLAY3D_MODE_CAMERA) << c.name;
		EXPECT_NEAR(out.camera.tunables.convergence_diopters, c.want_conv, 1e-5) << c.name;
	}
}

/*
 * Interpolators.
 */

TEST(Display3dInterpolation, Scalars)
{
	struct Case
	{
		const char *name;
		float (*fn)(float, float, float);
		float a, b, t;
		double want;
	} cases[] = {
	    {"lerp mid", hvn_display3d_lerp, 2, 6, 0.25f, 3},
	    {"lerp extrapolates", hvn_display3d_lerp, 2, 6, 1.5f, 8},
	    {"geometric mean", hvn_display3d_lerp_geometric, 1, 4, 0.5f, 2},
	    {"geometric quarter", hvn_display3d_lerp_geometric, 1, 16, 0.25f, 2},
	    {"geometric with a = 0 is linear", hvn_display3d_lerp_geometric, 0, 4, 0.5f, 2},
	    {"geometric with negative b is linear", hvn_display3d_lerp_geometric, 2, -2, 0.5f, 0},
	    {"angle tan mid", hvn_display3d_lerp_angle_tan, 0, 1, 0.5f, std::tan(kPi / 8)},
	    {"angle tan ends", hvn_display3d_lerp_angle_tan, 0.3f, 0.7f, 1, 0.7},
	};
	for (const auto &c : cases) {
		EXPECT_NEAR(c.fn(c.a, c.b, c.t), c.want, 1e-6) << c.name;
	}
}

TEST(Display3dInterpolation, Pose)
{
	const kvb_quat z90 = AxisAngle(kPi / 2, 0, 0, 1);
	const kvb_quat z90_neg = {-z90.x, -z90.y, -z90.z, -z90.w};
	const kvb_quat z_tiny = AxisAngle(0.01, 0, 0, 1);
	struct Case
	{
		const char *name;
		kvb_quat a, b;
		float t;
		double want_angle_about_z;
	} cases[] = {
	    {"halfway to 90", kIdentityQ, z90, 0.5f, kPi / 4},
	    {"quarter of the way to 90", kIdentityQ, z90, 0.25f, kPi / 8},
	    {"takes the short way for -q", kIdentityQ, z90_neg, 0.5f, kPi / 4},
	    {"nearly equal (linear weights)", kIdentityQ, z_tiny, 0.5f, 0.005},
	    {"start", z90, kIdentityQ, 0, kPi / 2},
	};
	for (const auto &c : cases) {
		kvb_pose a = {c.a, {0, 0, 0}}, b = {c.b, {2, -4, 6}}, out;
		hvn_display3d_pose_interpolate(&a, &b, c.t, &out);
		ExpectNear3(out.position, D3{2.0 * c.t, -4.0 * c.t, 6.0 * c.t}, 1e-6, c.name);
		D3 x = Rotate(out.orientation, D3{1, 0, 0});
		EXPECT_NEAR(std::atan2(x.y, x.x), c.want_angle_about_z, 1e-5) << c.name;
		double len = std::sqrt(out.orientation.x * out.orientation.x + out.orientation.y * out.orientation.y +
		                       out.orientation.z * out.orientation.z + out.orientation.w * out.orientation.w);
		EXPECT_NEAR(len, 1, 1e-6) << c.name;
	}

	// Weights that cancel: identity.
	kvb_pose zero_a = {{0, 0, 0, 0}, {0, 0, 0}}, zero_b = zero_a, out;
	hvn_display3d_pose_interpolate(&zero_a, &zero_b, 0.5f, &out);
	EXPECT_EQ(std::memcmp(&out.orientation, &kIdentityQ, sizeof(kvb_quat)), 0);
}

/*
 * Helpers.
 */

TEST(Display3dHelpers, WindowRelativeEyes)
{
	// A 0.6 x 0.3 m panel of 1920 x 1080 pixels.
	struct Case
	{
		const char *name;
		hvn_display3d_window window;
		double want_w, want_h, dx, dy; // window size; shift of each eye
	} cases[] = {
	    {"centred full screen", {0.6f, 0.3f, 1920, 1080, 960, 540, 1920, 1080}, 0.6, 0.3, 0, 0},
	    // Upper right quadrant: the window's centre is 0.15 m right and
	    // 0.075 m up, so eyes move left and down relative to it.
	    {"upper right quadrant", {0.6f, 0.3f, 1920, 1080, 1440, 270, 960, 540}, 0.3, 0.15, -0.15, -0.075},
	    {"lower left", {0.6f, 0.3f, 1920, 1080, 480, 810, 960, 540}, 0.3, 0.15, 0.15, 0.075},
	    {"no pixel size", {0.6f, 0.3f, 0, 0, 480, 810, 960, 540}, 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		kvb_vec3 eyes[2] = {V(-0.03f, 0.01f, 0.6f), V(0.03f, 0.01f, 0.6f)};
		float w = -1, h = -1;
		uint32_t n = hvn_display3d_window_relative_eyes(&c.window, eyes, 2, &w, &h, eyes);
		EXPECT_EQ(n, 2u) << c.name;
		EXPECT_NEAR(w, c.want_w, 1e-6) << c.name;
		EXPECT_NEAR(h, c.want_h, 1e-6) << c.name;
		ExpectNear3(eyes[0], D3{-0.03 + c.dx, 0.01 + c.dy, 0.6}, 1e-6, std::string(c.name) + " left");
		ExpectNear3(eyes[1], D3{0.03 + c.dx, 0.01 + c.dy, 0.6}, 1e-6, std::string(c.name) + " right");
	}
}

TEST(Display3dHelpers, UnprojectRay)
{
	// Eye at (1, 2, 3) turned 90 degrees about y (looking along -x), a
	// frustum of tangents 1 left/right and 0.5 up/down.
	const kvb_quat q = AxisAngle(kPi / 2, 0, 1, 0);
	const kvb_vec3 eye = V(1, 2, 3);
	kvb_matrix_4x4 view, proj;
	hvn_display3d_view_matrix(&view, &q, &eye);
	hvn_display3d_frustum(1, 1, 0.5f, 0.5f, 0.1f, 10, &proj);

	struct Case
	{
		const char *name;
		float nx, ny;
		D3 dir_view; // before normalising, in view space
	} cases[] = {
	    {"centre", 0, 0, D3{0, 0, -1}},
	    {"right edge", 1, 0, D3{1, 0, -1}},
	    {"top half", 0, 0.5f, D3{0, 0.25, -1}},
	    {"lower left corner", -1, -1, D3{-1, -0.5, -1}},
	};
	for (const auto &c : cases) {
		kvb_vec3 o, d;
		hvn_display3d_unproject_ray(c.nx, c.ny, &view, &proj, &o, &d);
		ExpectNear3(o, D3{1, 2, 3}, 1e-6, c.name);
		D3 w = Rotate(q, c.dir_view);
		double len = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
		ExpectNear3(d, D3{w.x / len, w.y / len, w.z / len}, 1e-6, c.name);
	}
}

TEST(Display3dHelpers, PoseFromForwardUp)
{
	struct Case
	{
		const char *name;
		kvb_vec3 forward, up;
		D3 want_fwd, want_up; // world directions of the pose's -z and +y
	} cases[] = {
	    {"default", V(0, 0, -1), V(0, 1, 0), D3{0, 0, -1}, D3{0, 1, 0}},
	    {"looking along +x", V(2, 0, 0), V(0, 1, 0), D3{1, 0, 0}, D3{0, 1, 0}},
	    {"looking back", V(0, 0, 1), V(0, 1, 0), D3{0, 0, 1}, D3{0, 1, 0}},
	    {"up not perpendicular", V(0, 0, -1), V(0, 1, 1), D3{0, 0, -1}, D3{0, 1, 0}},
	    {"rolled: up is +x", V(0, 0, -1), V(1, 0, 0), D3{0, 0, -1}, D3{1, 0, 0}},
	    // Up along forward: x falls back to (1, 0, 0) x z.
	    {"looking down, up parallel", V(0, -1, 0), V(0, 1, 0), D3{0, -1, 0}, D3{1, 0, 0}},
	    // Zero forward: z = (0, 0, 1).
	    {"zero forward", V(0, 0, 0), V(0, 1, 0), D3{0, 0, -1}, D3{0, 1, 0}},
	};
	for (const auto &c : cases) {
		const kvb_vec3 pos = V(1, 2, 3);
		kvb_pose pose;
		hvn_display3d_pose_from_forward_up(&pos, &c.forward, &c.up, &pose);
		ExpectNear3(pose.position, D3{1, 2, 3}, 0, c.name);
		D3 fwd = Rotate(pose.orientation, D3{0, 0, -1});
		D3 up = Rotate(pose.orientation, D3{0, 1, 0});
		ExpectNear3(V((float)fwd.x, (float)fwd.y, (float)fwd.z), c.want_fwd, 1e-6, std::string(c.name) + " fwd");
		ExpectNear3(V((float)up.x, (float)up.y, (float)up.z), c.want_up, 1e-6, std::string(c.name) + " up");
	}

	// Looking along +-x with up along it: x falls back twice, to (0, 0, 1) x z.
	const kvb_vec3 pos = V(0, 0, 0), fwd = V(1, 0, 0), up = V(1, 0, 0);
	kvb_pose pose;
	hvn_display3d_pose_from_forward_up(&pos, &fwd, &up, &pose);
	D3 f = Rotate(pose.orientation, D3{0, 0, -1});
	ExpectNear3(V((float)f.x, (float)f.y, (float)f.z), D3{1, 0, 0}, 1e-6, "double fallback fwd");
	D3 u = Rotate(pose.orientation, D3{0, 1, 0});
	ExpectNear3(V((float)u.x, (float)u.y, (float)u.z), D3{0, 0, 1}, 1e-6, "double fallback up");
}

} // namespace

namespace {

uint32_t
Bits(float f)
{
	uint32_t b;
	memcpy(&b, &f, sizeof(b));
	return b;
}

void
ExpectSameBits(const kvb_vec3 &got, const kvb_vec3 &want, const std::string &what)
{
	EXPECT_EQ(Bits(got.x), Bits(want.x)) << what << " x";
	EXPECT_EQ(Bits(got.y), Bits(want.y)) << what << " y";
	EXPECT_EQ(Bits(got.z), Bits(want.z)) << what << " z";
}

void
ExpectSameBits(const kvb_fov &got, const kvb_fov &want, const std::string &what)
{
	EXPECT_EQ(Bits(got.angle_left), Bits(want.angle_left)) << what << " left";
	EXPECT_EQ(Bits(got.angle_right), Bits(want.angle_right)) << what << " right";
	EXPECT_EQ(Bits(got.angle_up), Bits(want.angle_up)) << what << " up";
	EXPECT_EQ(Bits(got.angle_down), Bits(want.angle_down)) << what << " down";
}

void
ExpectSameBits(const kvb_quat &got, const kvb_quat &want, const std::string &what)
{
	EXPECT_EQ(Bits(got.x), Bits(want.x)) << what << " qx";
	EXPECT_EQ(Bits(got.y), Bits(want.y)) << what << " qy";
	EXPECT_EQ(Bits(got.z), Bits(want.z)) << what << " qz";
	EXPECT_EQ(Bits(got.w), Bits(want.w)) << what << " qw";
}

} // namespace

// View location's per-eye views (no matrices) are the full views' fields of
// view, eye positions and orientations, bit for bit, in both modes; asked
// twice and in turn, so that remembered angles are met again.
TEST(Display3dViews, LocationViewsAreTheFullViewsBitForBit)
{
	const kvb_pose turned = {AxisAngle(0.4, 0, 1, 0), {0.1f, -0.2f, 0.3f}};
	const struct
	{
		const char *name;
		std::vector<kvb_vec3> eyes;
		float panel_w, panel_h;
		const kvb_pose *pose;
		float ipd, parallax, perspective, virtual_h;
		float convergence, half_tan, m2v;
	} cases[] = {
	    {"two eyes, no pose", {V(-0.031f, 0.012f, 0.61f), V(0.034f, 0.004f, 0.63f)}, 0.6f, 0.34f, nullptr, 1, 1, 1,
	     0.34f, 1, 0.3249197f, 1},
	    {"two eyes, turned, tuned", {V(-0.031f, 0.012f, 0.61f), V(0.034f, 0.004f, 0.63f)}, 0.6f, 0.34f, &turned,
	     0.8f, 0.9f, 1.1f, 0.5f, 1.3f, 0.35f, 2.5f},
	    {"four eyes, portrait", {V(-0.03f, -0.03f, 0.5f), V(0.03f, -0.03f, 0.5f), V(-0.03f, 0.03f, 0.5f),
	                             V(0.03f, 0.03f, 0.5f)},
	     0.2f, 0.35f, &turned, 1.2f, 0.7f, 0.9f, 1.5f, 0.8f, 0.2f, 3.0f},
	    {"an eye on the panel", {V(0.0f, 0.0f, 0.0f), V(0.05f, 0.0f, -0.1f)}, 0.6f, 0.34f, nullptr, 1, 1, 1, 0.34f,
	     1, 0.3249197f, 0},
	};
	const kvb_vec3 nominal = V(0.0f, 0.1f, 0.6f);
	for (int round = 0; round < 2; round++) {
		for (const auto &c : cases) {
			const std::string name = std::string(c.name) + (round == 0 ? " (first)" : " (again)");
			const uint32_t n = (uint32_t)c.eyes.size();
			hvn_display3d_display_tunables dt = {c.ipd, c.parallax, c.perspective, c.virtual_h};
			hvn_display3d_eye_view lean[8];
			hvn_display3d_view_result full[8];
			hvn_display3d_compute_display_views(c.eyes.data(), n, &nominal, c.panel_w, c.panel_h, &dt, c.pose,
			                                    lean);
			hvn_display3d_display_views(c.eyes.data(), n, &nominal, c.panel_w, c.panel_h, &dt, c.pose, 0.0f,
			                            1.0f, false, full);
			for (uint32_t i = 0; i < n; i++) {
				const std::string what = name + " display view " + std::to_string(i);
				ExpectSameBits(lean[i].fov, full[i].fov, what);
				ExpectSameBits(lean[i].eye_display, full[i].eye_display, what);
				ExpectSameBits(lean[i].eye_world, full[i].eye_world, what);
				ExpectSameBits(lean[i].orientation, full[i].orientation, what);
			}

			hvn_display3d_camera_tunables ct = {c.ipd, c.parallax, c.convergence, c.half_tan, c.m2v};
			hvn_display3d_camera_view_result cam[8];
			hvn_display3d_compute_camera_views(c.eyes.data(), n, &nominal, c.panel_w, c.panel_h, &ct, c.pose,
			                                   lean);
			hvn_display3d_camera_views(c.eyes.data(), n, &nominal, c.panel_w, c.panel_h, &ct, c.pose, 0.01f,
			                           100.0f, cam);
			for (uint32_t i = 0; i < n; i++) {
				const std::string what = name + " camera view " + std::to_string(i);
				ExpectSameBits(lean[i].fov, cam[i].fov, what);
				ExpectSameBits(lean[i].eye_world, cam[i].eye_world, what);
				ExpectSameBits(lean[i].orientation, cam[i].orientation, what);
			}
		}
	}
}

// The remembered arc tangents are atanf's own for every tangent, met first,
// again, after enough others to have been pushed out, and told apart by
// their bits (signed zeros, NaN, infinities).
TEST(Display3dAtanMemo, AnswersAreAtanfsOwn)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	const std::vector<std::vector<float>> table = {
	    {-0.25f, 0.5f, 0.125f, -0.75f},
	    {0.0f, -0.0f, 0.0f, -0.0f},
	    {-0.0f, 0.0f, -0.0f, 0.0f},
	    {nan, inf, -inf, 1e-40f},
	    {1e30f, -1e30f, 3.0f, -3.0f},
	    {-0.25f, 0.5f, 0.125f, -0.7500001f},
	};
	auto check = [](const float *t, const std::string &what) {
		float got[4];
		u_atan4(t, got);
		for (int k = 0; k < 4; k++) {
			EXPECT_EQ(Bits(got[k]), Bits(std::atan(t[k]))) << what << " tangent " << k << " = " << t[k];
		}
	};
	for (size_t i = 0; i < table.size(); i++) {
		check(table[i].data(), "first " + std::to_string(i));
	}
	for (size_t i = table.size(); i-- > 0;) {
		check(table[i].data(), "again " + std::to_string(i));
	}
	// Many more tangents than slots, differing in one place only (so that
	// some share a slot), each asked twice over; then the table once more.
	for (int place = 0; place < 4; place++) {
		for (int pass = 0; pass < 2; pass++) {
			for (int i = 0; i < 100; i++) {
				float t[4] = {0.5f, -0.5f, 0.25f, -0.25f};
				t[place] = 0.01f * (float)i;
				check(t, "place " + std::to_string(place) + " pass " + std::to_string(pass) + " filler " +
				             std::to_string(i));
			}
		}
	}
	for (size_t i = 0; i < table.size(); i++) {
		check(table[i].data(), "after the filler " + std::to_string(i));
	}
}

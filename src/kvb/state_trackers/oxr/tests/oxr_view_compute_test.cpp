// From eyes to views: the eye list, the surface the views look through and
// the off-axis views, checked against direct calls of the display-3D math
// with the eyes and surface worked out by hand.
#include "oxr_view_compute.h"
#include "oxr_view_rig.h"

#include "log_capture.h"
#include "m_api.h"
#include "u_display3d.h"
#include "u_file_logging.h"
#include "u_logging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Orientation first as the identity quaternion (x, y, z, w), then a zero position.
constexpr kvb_pose kIdentity = {{0, 0, 0, 1}, {0, 0, 0}};

// Builds a valid, tracking eye list in the given order with a fixed timestamp.
kvb_eye_positions
tracked(std::initializer_list<kvb_vec3> eyes)
{
	kvb_eye_positions e{};
	for (const kvb_vec3 &v : eyes) {
		e.eyes[e.count++] = v;
	}
	e.valid = 1;
	e.is_tracking = 1;
	e.timestamp_ns = 1234;
	return e;
}

// A panel of 0.6 x 0.34 m at 3840 x 2160 pixels whose top-left corner is at
// desktop (100, 50); a window given in panel pixels.
kvb_dp_window_metrics
window_on_panel(int32_t x, int32_t y, uint32_t w, uint32_t h)
{
	kvb_dp_window_metrics m{};
	m.display_width_m = 0.6f;
	m.display_height_m = 0.34f;
	m.display_pixel_width = 3840;
	m.display_pixel_height = 2160;
	m.display_screen_left = 100;
	m.display_screen_top = 50;
	m.window_pixel_width = w;
	m.window_pixel_height = h;
	m.window_screen_left = 100 + x;
	m.window_screen_top = 50 + y;
	// 0.6 / 3840 = 0.00015625 m per pixel horizontally; vertically 0.34 / 2160.
	float mpp_x = 0.6f / 3840.0f;
	float mpp_y = 0.34f / 2160.0f;
	m.window_width_m = (float)w * mpp_x;
	m.window_height_m = (float)h * mpp_y;
	// Offset of the window centre from the panel centre (1920, 1080): a window at x 1920, 1920
	// wide centres at 2880, 960 px right, 0.15 m.
	m.window_center_offset_x_m = ((float)x + (float)w / 2.0f - 1920.0f) * mpp_x;
	// Negated because pixel y grows downward while the offset's y grows upward.
	m.window_center_offset_y_m = -((float)y + (float)h / 2.0f - 1080.0f) * mpp_y;
	m.rotation = {0, 0, 0, 1};
	m.valid = 1;
	return m;
}

oxr_view_inputs
base_inputs()
{
	// No eyes are marked got, so by default the views come from two nominal eyes half the 0.063
	// IPD either side.
	oxr_view_inputs in{};
	in.active_count = 2;
	in.nominal_y = 0.1f;
	in.nominal_z = 0.65f;
	in.ipd_m = 0.063f;
	in.display_width_m = 0.6f;
	in.display_height_m = 0.34f;
	in.display_pose = kIdentity;
	return in;
}

kvb_view_rig
display_rig(float vdh, float ipd, float parallax, float persp, kvb_pose pose)
{
	kvb_view_rig r{};
	r.kind = KVB_VIEW_RIG_DISPLAY;
	r.pose = pose;
	r.virtual_display_height = vdh;
	r.ipd_factor = ipd;
	r.parallax_factor = parallax;
	r.perspective_factor = persp;
	return r;
}

kvb_view_rig
camera_rig(float ipd, float parallax, float conv, float tan_half, float m2v)
{
	kvb_view_rig r{};
	r.kind = KVB_VIEW_RIG_CAMERA;
	r.pose = kIdentity;
	r.ipd_factor = ipd;
	r.parallax_factor = parallax;
	r.convergence_diopters = conv;
	r.half_fov_tangent = tan_half;
	r.meters_to_virtual = m2v;
	return r;
}

// Which display-3D function the expected views come from; none means no off-axis views at all.
enum class mode
{
	none,
	display,
	camera,
};

// Which positions the eye override must hold, if any.
enum class positions
{
	none,
	world, // the computed eyes in the world
	raw,   // the eye list itself
};

struct golden_case
{
	const char *label;
	std::function<void(oxr_view_inputs &)> edit;
	// Worked out by hand:
	std::vector<kvb_vec3> eye_list;
	float screen_w, screen_h;
	kvb_vec3 offset;        // subtracted from each eye before the math
	kvb_quat window_rot;    // turned back by its conjugate when not identity
	mode expected_mode;
	hvn_display3d_display_tunables display; // display mode
	hvn_display3d_camera_tunables camera;   // camera mode
	positions expected_positions;
};

hvn_display3d_display_tunables
dt(float ipd, float parallax, float persp, float vdh)
{
	// Argument order is ipd, parallax, perspective, virtual display height; with no rig the cases
	// expect factors of 1 and a height equal to the screen height.
	return {ipd, parallax, persp, vdh};
}

void
expect_fov_eq(const kvb_fov &a, const kvb_fov &b, uint32_t i)
{
	EXPECT_NEAR(a.angle_left, b.angle_left, 1e-5f) << "view " << i;
	EXPECT_NEAR(a.angle_right, b.angle_right, 1e-5f) << "view " << i;
	EXPECT_NEAR(a.angle_up, b.angle_up, 1e-5f) << "view " << i;
	EXPECT_NEAR(a.angle_down, b.angle_down, 1e-5f) << "view " << i;
}

void
expect_vec_eq(const kvb_vec3 &a, const kvb_vec3 &b, const char *what, uint32_t i)
{
	EXPECT_NEAR(a.x, b.x, 1e-5f) << what << " " << i;
	EXPECT_NEAR(a.y, b.y, 1e-5f) << what << " " << i;
	EXPECT_NEAR(a.z, b.z, 1e-5f) << what << " " << i;
}

TEST(ViewCompute, GoldenViews)
{
	const kvb_quat no_rot = {0, 0, 0, 1};
	// 30 degrees about +y.
	const kvb_pose turned = {{0.0f, std::sin(0.2617994f), 0.0f, std::cos(0.2617994f)}, {0.1f, 1.2f, -0.5f}};
	// The window turned 10 degrees about +z on the panel.
	const kvb_quat window_turn = {0.0f, 0.0f, std::sin(0.0872665f), std::cos(0.0872665f)};
	const kvb_vec3 e0 = {-0.03f, 0.01f, 0.6f};
	const kvb_vec3 e1 = {0.035f, 0.0f, 0.62f};
	// Average of e0 and e1: ((-0.03 + 0.035) / 2, (0.01 + 0) / 2, (0.6 + 0.62) / 2).
	const kvb_vec3 mid = {0.0025f, 0.005f, 0.61f};

	// Window cases follow window_on_panel's metres: a right-half window is 0.3 m wide and centred
	// 0.15 m right; a portrait 1080 x 1920 window swaps to 0.34 x 0.6 even with metrics marked
	// invalid; zero panel size yields an eye list but no off-axis views.
	const golden_case cases[] = {
	    {"tracked eyes on the whole panel",
	     [&](oxr_view_inputs &in) {
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
	     },
	     {e0, e1}, 0.6f, 0.34f, {0, 0, 0}, no_rot, mode::display, dt(1, 1, 1, 0.34f), {}, positions::none},
	    {"nominal eyes when none are tracked",
	     [&](oxr_view_inputs &in) { in.got_eyes = false; },
	     {{-0.0315f, 0, 0.65f}, {0.0315f, 0, 0.65f}}, 0.6f, 0.34f, {0, 0, 0}, no_rot, mode::display,
	     dt(1, 1, 1, 0.34f), {}, positions::none},
	    {"eyes not marked valid count as none",
	     [&](oxr_view_inputs &in) {
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
		     in.eyes.valid = 0;
	     },
	     {{-0.0315f, 0, 0.65f}, {0.0315f, 0, 0.65f}}, 0.6f, 0.34f, {0, 0, 0}, no_rot, mode::display,
	     dt(1, 1, 1, 0.34f), {}, positions::none},
	    {"window on the right half with a display rig",
	     [&](oxr_view_inputs &in) {
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
		     in.have_metrics = true;
		     in.metrics = window_on_panel(1920, 0, 1920, 2160);
		     in.source = {KVB_VIEW_RIG_DISPLAY, display_rig(1.0f, 1, 1, 1, kIdentity)};
	     },
	     {e0, e1}, 0.3f, 0.34f, {0.15f, 0, 0}, no_rot, mode::display, dt(1, 1, 1, 1.0f), {}, positions::world},
	    {"display rig with a turned display pose",
	     [&](oxr_view_inputs &in) {
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
		     in.source = {KVB_VIEW_RIG_DISPLAY, display_rig(2.0f, 0.5f, 1.5f, 1.2f, turned)};
		     in.display_pose = turned;
	     },
	     {e0, e1}, 0.6f, 0.34f, {0, 0, 0}, no_rot, mode::display, dt(0.5f, 1.5f, 1.2f, 2.0f), {},
	     positions::world},
	    {"camera rig",
	     [&](oxr_view_inputs &in) {
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
		     in.source = {KVB_VIEW_RIG_CAMERA, camera_rig(0.8f, 0.5f, 0.4f, 0.3f, 2.0f)};
		     in.display_pose = turned;
	     },
	     {e0, e1}, 0.6f, 0.34f, {0, 0, 0}, no_rot, mode::camera, {}, {0.8f, 0.5f, 0.4f, 0.3f, 2.0f},
	     positions::world},
	    {"mono mode averages the eyes",
	     [&](oxr_view_inputs &in) {
		     in.active_count = 1;
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
	     },
	     {mid, mid}, 0.6f, 0.34f, {0, 0, 0}, no_rot, mode::display, dt(1, 1, 1, 0.34f), {}, positions::none},
	    {"two eyes for a four-view mode repeat the last eye",
	     [&](oxr_view_inputs &in) {
		     in.active_count = 4;
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
	     },
	     {e0, e1, e1, e1}, 0.6f, 0.34f, {0, 0, 0}, no_rot, mode::display, dt(1, 1, 1, 0.34f), {},
	     positions::none},
	    {"zone narrows the window",
	     [&](oxr_view_inputs &in) {
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
		     in.have_metrics = true;
		     in.metrics = window_on_panel(0, 0, 3840, 2160);
		     in.zone_valid = true;
		     in.zone_x = 960;
		     in.zone_y = 540;
		     in.zone_width = 960;
		     in.zone_height = 1080;
	     },
	     // Zone centre at panel pixel (1440, 1080): 480 px left of the centre.
	     {e0, e1}, 0.15f, 0.17f, {-0.075f, 0, 0}, no_rot, mode::display, dt(1, 1, 1, 0.17f), {}, positions::none},
	    {"window metrics not marked valid use the panel",
	     [&](oxr_view_inputs &in) {
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
		     in.have_metrics = true;
		     in.metrics = window_on_panel(1920, 0, 1920, 1080);
		     in.metrics.valid = 0;
	     },
	     {e0, e1}, 0.6f, 0.34f, {0, 0, 0}, no_rot, mode::display, dt(1, 1, 1, 0.34f), {}, positions::none},
	    {"turned window",
	     [&](oxr_view_inputs &in) {
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
		     in.have_metrics = true;
		     in.metrics = window_on_panel(960, 540, 1920, 1080);
		     in.metrics.rotation = window_turn;
		     in.metrics.eye_offset_z_m = 0.02f;
	     },
	     {e0, e1}, 0.3f, 0.17f, {0, 0, 0.02f}, window_turn, mode::display, dt(1, 1, 1, 0.17f), {},
	     positions::none},
	    {"portrait window on a landscape panel swaps the screen",
	     [&](oxr_view_inputs &in) {
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
		     in.have_metrics = true;
		     in.metrics = window_on_panel(0, 0, 1080, 1920);
		     in.metrics.valid = 0;
	     },
	     {e0, e1}, 0.34f, 0.6f, {0, 0, 0}, no_rot, mode::display, dt(1, 1, 1, 0.6f), {}, positions::none},
	    {"external window keeps the raw eyes",
	     [&](oxr_view_inputs &in) {
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
		     in.ext_win_or_bridge = true;
	     },
	     {e0, e1}, 0.6f, 0.34f, {0, 0, 0}, no_rot, mode::display, dt(1, 1, 1, 0.34f), {}, positions::raw},
	    {"no surface leaves the device's fovs",
	     [&](oxr_view_inputs &in) {
		     in.got_eyes = true;
		     in.eyes = tracked({e0, e1});
		     in.display_width_m = 0;
		     in.display_height_m = 0;
	     },
	     {e0, e1}, 0.0f, 0.0f, {0, 0, 0}, no_rot, mode::none, {}, {}, positions::none},
	};

	for (const golden_case &c : cases) {
		SCOPED_TRACE(c.label);
		oxr_view_inputs in = base_inputs();
		c.edit(in);
		oxr_view_outputs out;
		oxr_view_compute(&in, &out);

		// Every case yields an eye list, including the one with no surface.
		ASSERT_TRUE(out.have_eye_list);
		ASSERT_EQ(out.eye_count, c.eye_list.size());
		for (uint32_t i = 0; i < out.eye_count; i++) {
			expect_vec_eq(out.eyes[i], c.eye_list[i], "eye", i);
		}
		EXPECT_NEAR(out.screen_width_m, c.screen_w, 1e-6f);
		EXPECT_NEAR(out.screen_height_m, c.screen_h, 1e-6f);

		if (c.expected_mode == mode::none) {
			EXPECT_FALSE(out.kooima);
			continue;
		}
		ASSERT_TRUE(out.kooima);
		// One off-axis view per eye.
		ASSERT_EQ(out.kooima_count, out.eye_count);
		EXPECT_EQ(out.camera_mode, c.expected_mode == mode::camera);

		// The eyes as the math must see them: relative to the window's
		// centre, turned back by the window's rotation.
		std::vector<kvb_vec3> rel;
		kvb_quat back;
		math_quat_conjugate(&c.window_rot, &back);
		for (const kvb_vec3 &e : c.eye_list) {
			kvb_vec3 r = {e.x - c.offset.x, e.y - c.offset.y, e.z - c.offset.z};
			math_quat_rotate_vec3(&back, &r, &r);
			rel.push_back(r);
		}
		// The nominal viewer goes to the math as given, with x fixed at 0.
		kvb_vec3 nominal = {0.0f, in.nominal_y, in.nominal_z};
		// Room for up to eight views.
		hvn_display3d_eye_view want[8];
		if (c.expected_mode == mode::camera) {
			hvn_display3d_compute_camera_views(rel.data(), (uint32_t)rel.size(), &nominal, c.screen_w, c.screen_h,
			                                   &c.camera, &in.display_pose, want);
		} else {
			hvn_display3d_compute_display_views(rel.data(), (uint32_t)rel.size(), &nominal, c.screen_w, c.screen_h,
			                                    &c.display, &in.display_pose, want);
		}
		for (uint32_t i = 0; i < out.eye_count; i++) {
			expect_fov_eq(out.fovs[i], want[i].fov, i);
		}

		switch (c.expected_positions) {
		case positions::none:
			EXPECT_FALSE(out.override);
			break;
		case positions::world:
			EXPECT_TRUE(out.override);
			EXPECT_FALSE(out.raw_eyes);
			for (uint32_t i = 0; i < out.eye_count; i++) {
				expect_vec_eq(out.override_positions[i], want[i].eye_world, "world eye", i);
			}
			break;
		case positions::raw:
			EXPECT_TRUE(out.override);
			EXPECT_TRUE(out.raw_eyes);
			for (uint32_t i = 0; i < out.eye_count; i++) {
				expect_vec_eq(out.override_positions[i], c.eye_list[i], "raw eye", i);
			}
			break;
		}
	}
}

// One row worked out entirely by hand: an eye straight in front of the
// panel's left edge sees the panel's full width to its right.
TEST(ViewCompute, HandWorkedFov)
{
	// Eye 0 sits at the panel's left edge (x -0.3 on the 0.6 m panel) and at mid-height, 0.5 m
	// out; eye 1 sits at the right edge and top edge (y 0.17).
	oxr_view_inputs in = base_inputs();
	in.got_eyes = true;
	in.eyes = tracked({{-0.3f, 0.0f, 0.5f}, {0.3f, 0.17f, 0.5f}});
	oxr_view_outputs out;
	oxr_view_compute(&in, &out);
	ASSERT_TRUE(out.kooima);
	EXPECT_NEAR(out.fovs[0].angle_left, 0.0f, 1e-6f);
	// The far edge lies 0.6 m to the right at 0.5 m depth.
	EXPECT_NEAR(out.fovs[0].angle_right, std::atan(0.6f / 0.5f), 1e-6f);
	EXPECT_NEAR(out.fovs[0].angle_up, std::atan(0.17f / 0.5f), 1e-6f);
	EXPECT_NEAR(out.fovs[0].angle_down, -std::atan(0.17f / 0.5f), 1e-6f);
	EXPECT_NEAR(out.fovs[1].angle_right, 0.0f, 1e-6f);
	EXPECT_NEAR(out.fovs[1].angle_up, 0.0f, 1e-6f);
	// From the top edge the whole 0.34 m height lies below.
	EXPECT_NEAR(out.fovs[1].angle_down, -std::atan(0.34f / 0.5f), 1e-6f);
}

TEST(ViewCompute, NominalViewerBehindThePanelGivesNoEyes)
{
	// A nominal viewer on or behind the panel plane gets neither an eye list nor views.
	for (float z : {0.0f, -0.4f}) {
		oxr_view_inputs in = base_inputs();
		in.nominal_z = z;
		oxr_view_outputs out;
		oxr_view_compute(&in, &out);
		EXPECT_FALSE(out.have_eye_list) << "z " << z;
		EXPECT_FALSE(out.kooima) << "z " << z;
	}
}

/*
 *
 * One-time warnings.
 *
 */

// Every line logged by this process, from before the first test on, so that
// once-per-process warnings can be counted wherever they were triggered.
log_capture g_log_capture;

size_t
count_lines_starting(const std::string &prefix)
{
	size_t n = 0;
	for (const std::string &l : g_log_capture.lines()) {
		// rfind at position 0 only matches at the start, so this counts lines beginning with the
		// prefix.
		n += l.rfind(prefix, 0) == 0 ? 1 : 0;
	}
	return n;
}

TEST(ViewCompute, UnderReportedEyesWarnOncePerProcess)
{
	// A single tracked eye is copied into the second slot, so two eyes still come out; three runs
	// must still log only once.
	for (int i = 0; i < 3; i++) {
		oxr_view_inputs in = base_inputs();
		in.got_eyes = true;
		in.eyes = tracked({{0.01f, 0.02f, 0.55f}});
		oxr_view_outputs out;
		oxr_view_compute(&in, &out);
		ASSERT_EQ(out.eye_count, 2u);
		expect_vec_eq(out.eyes[1], {0.01f, 0.02f, 0.55f}, "copied eye", 1);
	}
	// Nominal eyes in a four-view mode are fewer than the views.
	for (int i = 0; i < 2; i++) {
		oxr_view_inputs in = base_inputs();
		in.active_count = 4;
		oxr_view_outputs out;
		oxr_view_compute(&in, &out);
		// Only two nominal eyes exist, so just two of the four views get off-axis FOVs.
		EXPECT_EQ(out.kooima_count, 2u);
	}
	EXPECT_EQ(count_lines_starting("#615: DP under-reported"), 1u);
	EXPECT_EQ(count_lines_starting("DP reported "), 1u);
	// The golden table above ran into it first (tests run in file order).
	EXPECT_EQ(count_lines_starting("#615: DP under-reported 2 eye(s) for a 4-view mode at a mode switch; "
	                               "duplicating last eye into surplus slot(s) to hold coherence (avoids a "
	                               "one-frame full-disparity snap). Logged once."),
	          1u);
	EXPECT_EQ(count_lines_starting("DP reported 2 eye position(s) for a 4-view mode — the DP must report one eye "
	                               "per active view; views beyond 2 use device-default FOV"),
	          1u);
}

/*
 *
 * Rig clamps and zones.
 *
 */

XrPosef
xr_identity()
{
	// A zeroed pose with w = 1 is the identity orientation at the origin.
	XrPosef p{};
	p.orientation.w = 1.0f;
	return p;
}

TEST(ViewRig, DisplayRigClamps)
{
	// Limits shown by the table: height 0.01 to 1000, ipd at least 0, parallax at most 10000,
	// perspective 0.1 to 10; the return value reports whether any clamp applied.
	const struct
	{
		const char *label;
		float vdh, ipd, parallax, persp;
		float want_vdh, want_ipd, want_parallax, want_persp;
		bool clamped;
	} cases[] = {
	    {"in range", 0.5f, 1.0f, 2.0f, 1.5f, 0.5f, 1.0f, 2.0f, 1.5f, false},
	    {"edges", 0.01f, 0.0f, 10000.0f, 10.0f, 0.01f, 0.0f, 10000.0f, 10.0f, false},
	    {"height low", 0.0f, 1, 1, 1, 0.01f, 1, 1, 1, true},
	    {"height high", 2000.0f, 1, 1, 1, 1000.0f, 1, 1, 1, true},
	    {"ipd negative", 1, -1.0f, 1, 1, 1, 0.0f, 1, 1, true},
	    {"parallax high", 1, 1, 1e6f, 1, 1, 1, 10000.0f, 1, true},
	    {"perspective low", 1, 1, 1, 0.01f, 1, 1, 1, 0.1f, true},
	    {"perspective high", 1, 1, 1, 11.0f, 1, 1, 1, 10.0f, true},
	};
	for (const auto &c : cases) {
		// Aggregate order is type, next, pose, virtual display height, ipd, parallax, perspective.
		XrDisplayRigHVN d{XR_TYPE_DISPLAY_RIG_HVN, nullptr, xr_identity(), c.vdh, c.ipd, c.parallax, c.persp};
		d.pose.position = {1, 2, 3};
		kvb_view_rig r;
		EXPECT_EQ(oxr_view_rig_from_display(&d, &r), c.clamped) << c.label;
		EXPECT_EQ(r.kind, (uint32_t)KVB_VIEW_RIG_DISPLAY) << c.label;
		EXPECT_FLOAT_EQ(r.virtual_display_height, c.want_vdh) << c.label;
		EXPECT_FLOAT_EQ(r.ipd_factor, c.want_ipd) << c.label;
		EXPECT_FLOAT_EQ(r.parallax_factor, c.want_parallax) << c.label;
		EXPECT_FLOAT_EQ(r.perspective_factor, c.want_persp) << c.label;
		// Camera-only fields stay zero in a display rig.
		EXPECT_EQ(r.convergence_diopters, 0.0f) << c.label;
		EXPECT_EQ(r.half_fov_tangent, 0.0f) << c.label;
		EXPECT_EQ(r.meters_to_virtual, 0.0f) << c.label;
		// The pose position is carried over unchanged.
		EXPECT_EQ(r.pose.position.z, 3.0f) << c.label;
	}
}

TEST(ViewRig, CameraRigClamps)
{
	// The rig stores the tangent of half the vertical FOV, which is clamped to 0.01 to 3.13 first:
	// 1.0 gives tan(0.5), 4 gives tan(1.565), 0 gives tan(0.005). A meters-to-virtual value of 0,
	// negative or NaN becomes 1 without reporting a clamp; otherwise it is held to 0.0001 to
	// 100000.
	const struct
	{
		const char *label;
		float ipd, parallax, conv, vfov, m2v;
		float want_ipd, want_parallax, want_conv, want_tan, want_m2v;
		bool clamped;
	} cases[] = {
	    {"in range", 1, 1, 0.5f, 1.0f, 2, 1, 1, 0.5f, std::tan(0.5f), 2, false},
	    {"fov 4 is 3.13", 1, 1, 0.5f, 4.0f, 1, 1, 1, 0.5f, std::tan(1.565f), 1, true},
	    {"fov tiny", 1, 1, 0.5f, 0.0f, 1, 1, 1, 0.5f, std::tan(0.005f), 1, true},
	    {"meters to virtual 0 is 1 quietly", 1, 1, 0.5f, 1.0f, 0.0f, 1, 1, 0.5f, std::tan(0.5f), 1, false},
	    {"meters to virtual negative is 1 quietly", 1, 1, 0.5f, 1.0f, -3.0f, 1, 1, 0.5f, std::tan(0.5f), 1, false},
	    {"meters to virtual NaN is 1 quietly", 1, 1, 0.5f, 1.0f, NAN, 1, 1, 0.5f, std::tan(0.5f), 1, false},
	    {"meters to virtual tiny", 1, 1, 0.5f, 1.0f, 1e-6f, 1, 1, 0.5f, std::tan(0.5f), 0.0001f, true},
	    {"meters to virtual huge", 1, 1, 0.5f, 1.0f, 1e6f, 1, 1, 0.5f, std::tan(0.5f), 100000.0f, true},
	    {"convergence high", 1, 1, 25.0f, 1.0f, 1, 1, 1, 20.0f, std::tan(0.5f), 1, true},
	    {"ipd and parallax negative", -1, -2, 0.5f, 1.0f, 1, 0, 0, 0.5f, std::tan(0.5f), 1, true},
	};
	for (const auto &c : cases) {
		XrCameraRigHVN cam{XR_TYPE_CAMERA_RIG_HVN, nullptr, xr_identity(), c.ipd, c.parallax, c.conv, c.vfov, c.m2v};
		kvb_view_rig r;
		EXPECT_EQ(oxr_view_rig_from_camera(&cam, &r), c.clamped) << c.label;
		EXPECT_EQ(r.kind, (uint32_t)KVB_VIEW_RIG_CAMERA) << c.label;
		EXPECT_FLOAT_EQ(r.ipd_factor, c.want_ipd) << c.label;
		EXPECT_FLOAT_EQ(r.parallax_factor, c.want_parallax) << c.label;
		EXPECT_FLOAT_EQ(r.convergence_diopters, c.want_conv) << c.label;
		EXPECT_FLOAT_EQ(r.half_fov_tangent, c.want_tan) << c.label;
		EXPECT_FLOAT_EQ(r.meters_to_virtual, c.want_m2v) << c.label;
		// Display-only fields stay zero in a camera rig.
		EXPECT_EQ(r.virtual_display_height, 0.0f) << c.label;
		EXPECT_EQ(r.perspective_factor, 0.0f) << c.label;
	}
}

XrDisplayZoneHVN
zone(uint32_t id, int32_t x, int32_t w)
{
	// Each zone is 10 pixels high at y 0; only id, x and width vary.
	XrDisplayZoneHVN z{XR_TYPE_DISPLAY_ZONE_HVN, nullptr, id, {}};
	z.rect.offset = {x, 0};
	z.rect.extent = {w, 10};
	return z;
}

TEST(ViewRig, ZoneTableReplacesOldestInTurn)
{
	oxr_zone_table t{};
	// Fills all 32 slots with ids 0 to 31.
	for (uint32_t id = 0; id < 32; id++) {
		XrDisplayZoneHVN z = zone(id, (int32_t)id, 5);
		ASSERT_TRUE(oxr_zone_table_record(&t, &z));
	}
	EXPECT_EQ(t.count, 32u);

	// The same id is overwritten in place.
	XrDisplayZoneHVN again = zone(7, 700, 5);
	ASSERT_TRUE(oxr_zone_table_record(&t, &again));
	XrRect2Di r;
	ASSERT_TRUE(oxr_zone_table_find(&t, 7, &r));
	EXPECT_EQ(r.offset.x, 700);
	EXPECT_EQ(t.count, 32u);

	// The 33rd and 34th distinct ids take slots 0 and 1.
	XrDisplayZoneHVN z33 = zone(100, 1, 5);
	XrDisplayZoneHVN z34 = zone(101, 2, 5);
	ASSERT_TRUE(oxr_zone_table_record(&t, &z33));
	ASSERT_TRUE(oxr_zone_table_record(&t, &z34));
	EXPECT_FALSE(oxr_zone_table_find(&t, 0, &r));
	EXPECT_FALSE(oxr_zone_table_find(&t, 1, &r));
	EXPECT_TRUE(oxr_zone_table_find(&t, 2, &r));
	EXPECT_EQ(t.entries[0].zone_id, 100u);
	EXPECT_EQ(t.entries[1].zone_id, 101u);
	EXPECT_EQ(t.count, 32u);
}

TEST(ViewRig, ZoneWithoutExtentIsIgnoredWithOneWarning)
{
	oxr_zone_table t{};
	XrDisplayZoneHVN flat = zone(3, 0, 0);
	XrDisplayZoneHVN negative = zone(4, 0, 10);
	negative.rect.extent.height = -1;
	// A zero width or a negative height is refused and nothing is stored.
	EXPECT_FALSE(oxr_zone_table_record(&t, &flat));
	EXPECT_FALSE(oxr_zone_table_record(&t, &negative));
	EXPECT_EQ(t.count, 0u);
	// Only the first refusal logs; its extent is printed as width x height.
	EXPECT_EQ(count_lines_starting("Zone-scoped locate: zone 3 has non-positive rect extent 0x10 — ignoring the "
	                               "zone chain (one-time warning)"),
	          1u);
	// The second refusal must log nothing.
	EXPECT_EQ(count_lines_starting("Zone-scoped locate: zone 4"), 0u);
}

} // namespace

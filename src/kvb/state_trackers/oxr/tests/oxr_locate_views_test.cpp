// xrLocateViews end to end on a headless session over the test system, with
// eyes, panel and window answered by the compositor fakes; checked against
// direct calls of the display-3D math and poses worked out by hand.
#include "oxr_views_fixture.h"

#include "oxr_event.h"
#include "oxr_space.h"
#include "oxr_extension_structs.h"

#include "m_api.h"
#include "u_display3d.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Same as a tracked pair, but is_tracking can be cleared so that eyes are reported valid yet not
// tracked.
kvb_eye_positions
tracked_eyes(kvb_vec3 a, kvb_vec3 b, bool is_tracking = true)
{
	kvb_eye_positions e{};
	e.eyes[0] = a;
	e.eyes[1] = b;
	e.count = 2;
	e.valid = 1;
	e.is_tracking = is_tracking ? 1 : 0;
	return e;
}

// Bundles one session ready for locating. The constructor creates the session, then LOCAL, then
// the compositor, then attaches it. The destructor detaches before destroying.
struct locate_setup
{
	views_fixture f;
	test_system::compositor_config comp_config;
	kvb_compositor_native *xcn = nullptr;
	XrSpace local = XR_NULL_HANDLE;

	// Uses EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns
	// void and a constructor cannot return early that way.
	explicit locate_setup(const std::vector<const char *> &extensions)
	{
		EXPECT_EQ(f.create(extensions), XR_SUCCESS);
		local = f.reference_space(XR_REFERENCE_SPACE_TYPE_LOCAL);
		// A D3D11 native compositor: eyes and panel come from its display processor.
		EXPECT_EQ(test_system::compositor_create(comp_config, nullptr, &xcn), KVB_SUCCESS);
		f.sess->xcn = xcn;
		f.sess->comp_path = &comp_d3d11_direct;
		// Panel 0.6 x 0.34 m; the 0.34 reappears below as the panel height in the rig math.
		g_fakes.dims_answer = true;
		g_fakes.dims_w = 0.6f;
		g_fakes.dims_h = 0.34f;
	}

	~locate_setup()
	{
		f.sess->xcn = nullptr;
		kvb_compositor *xc = &xcn->base;
		kvb_comp_destroy(&xc);
	}

	// Each view is reset to a fresh XR_TYPE_VIEW so that nothing from a previous call is read
	// back. The capacity is the vector's size, so an empty vector makes a count-only call.
	XrResult
	locate(const void *info_next, XrViewState &state, std::vector<XrView> &views, uint32_t *count)
	{
		XrViewLocateInfo info = {XR_TYPE_VIEW_LOCATE_INFO, info_next, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
		                         f.now(), local};
		for (XrView &v : views) {
			v = {XR_TYPE_VIEW};
		}
		return oxr_xrLocateViews(f.session, &info, &state, (uint32_t)views.size(), count, views.data());
	}

	// The head device seen from LOCAL, as view location sees it.
	kvb_space_relation
	head_in_local()
	{
		struct oxr_logger log;
		oxr_logger_init(&log, "test");
		kvb_space_relation r{};
		// oxr_space_locate_device needs the space object, which is reached from the XrSpace handle
		// through oxr_handle_address.
		oxr_space_locate_device(&log, f.sess->sys->xsysd->static_roles.head, (oxr_space *)oxr_handle_address((uint64_t)local),
		                        f.now(), &r);
		return r;
	}
};

// Tolerance of 0.1 mm per axis.
void
expect_position(const XrPosef &got, const kvb_vec3 &want, const char *what)
{
	EXPECT_NEAR(got.position.x, want.x, 1e-4f) << what;
	EXPECT_NEAR(got.position.y, want.y, 1e-4f) << what;
	EXPECT_NEAR(got.position.z, want.z, 1e-4f) << what;
}

// Checks the count query, the capacity check and then one bad field at a time. Each bad field is
// restored before the next is broken, so every error code comes from exactly one cause.
TEST(LocateViews, CountsAndCapacity)
{
	locate_setup s({});
	XrViewState state = {XR_TYPE_VIEW_STATE};
	std::vector<XrView> none;
	uint32_t count = 0;
	// Capacity 0 only reports how many views there are.
	ASSERT_EQ(s.locate(nullptr, state, none, &count), XR_SUCCESS);
	EXPECT_EQ(count, 2u);

	std::vector<XrView> one(1);
	EXPECT_EQ(s.locate(nullptr, state, one, &count), XR_ERROR_SIZE_INSUFFICIENT);

	std::vector<XrView> two(2, XrView{XR_TYPE_VIEW});
	// The second view's type is wrong, so structure validation fails.
	two[1].type = XR_TYPE_VIEW_STATE;
	XrViewLocateInfo info = {XR_TYPE_VIEW_LOCATE_INFO, nullptr, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
	                         s.f.now(), s.local};
	EXPECT_EQ(oxr_xrLocateViews(s.f.session, &info, &state, 2, &count, two.data()), XR_ERROR_VALIDATION_FAILURE);
	// Display time 0 is rejected as an invalid time.
	info.displayTime = 0;
	two[1].type = XR_TYPE_VIEW;
	EXPECT_EQ(oxr_xrLocateViews(s.f.session, &info, &state, 2, &count, two.data()), XR_ERROR_TIME_INVALID);
	info.displayTime = s.f.now();
	// A mono configuration is rejected on a stereo session.
	info.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO;
	EXPECT_EQ(oxr_xrLocateViews(s.f.session, &info, &state, 2, &count, two.data()),
	          XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED);
}

// Tracked eyes without a rig or simulated camera: each view sits at its eye
// in front of the display (carried into the base space); the device's fovs
// stand.
TEST(LocateViews, TrackedEyesWithoutRig)
{
	locate_setup s({});
	const kvb_vec3 e0 = {-0.03f, 0.01f, 0.6f}, e1 = {0.035f, 0.0f, 0.62f};
	g_fakes.eyes_answer = true;
	g_fakes.eyes = tracked_eyes(e0, e1);

	XrViewState state = {XR_TYPE_VIEW_STATE};
	std::vector<XrView> views(2);
	uint32_t count = 0;
	ASSERT_EQ(s.locate(nullptr, state, views, &count), XR_SUCCESS);

	kvb_space_relation head = s.head_in_local();
	kvb_space_relation display{};
	// The display pose is the head device's own pose at time 0. LOCAL's view of the head is taken
	// separately above.
	kvb_device_get_tracked_pose(s.f.sess->sys->xsysd->static_roles.head, KVB_INPUT_GENERIC_HEAD_POSE, 0, &display);
	const kvb_vec3 eyes[2] = {e0, e1};
	for (int i = 0; i < 2; i++) {
		kvb_pose eye_pose = {display.pose.orientation, eyes[i]};
		kvb_pose in_display, in_base;
		// in_display keeps the composed orientation, but its position is replaced by the display
		// position plus the unrotated eye offset. The result is then carried into LOCAL by the
		// head pose.
		math_pose_transform(&display.pose, &eye_pose, &in_display);
		in_display.position = {display.pose.position.x + eyes[i].x, display.pose.position.y + eyes[i].y,
		                       display.pose.position.z + eyes[i].z};
		math_pose_transform(&head.pose, &in_display, &in_base);
		expect_position(views[i].pose, in_base.position, "view");
		// 0.6 rad each side is the fov the device gives, unchanged by tracked eyes.
		EXPECT_NEAR(views[i].fov.angleLeft, -0.6f, 1e-5f) << "the device's fov";
		EXPECT_NEAR(views[i].fov.angleRight, 0.6f, 1e-5f);
	}
	// Only the two validity bits are masked in, so other bits in viewStateFlags do not fail the
	// test.
	EXPECT_EQ(state.viewStateFlags & (XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT),
	          (XrViewStateFlags)(XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT));
}

struct rig_case
{
	const char *label;
	bool tracked;
	// In the nominal case these are not answered by the fakes; they are the eyes the math is
	// expected to fall back to.
	kvb_vec3 eyes[2]; // the eyes the math must see
	XrDisplayRigHVN rig;
};

// A display rig places the virtual display in the base space: every view is
// at rig pose o (eye x k) with k = perspective x virtual height / panel
// height, and the fovs are those of the display-3D math for the panel.
TEST(LocateViews, DisplayRigGolden)
{
	const float half = std::sin(0.25f), halfc = std::cos(0.25f); // 0.5 rad about +y
	XrPosef rig_pose = {{0, half, 0, halfc}, {0.2f, 1.1f, -0.8f}};
	const rig_case cases[] = {
	    {"tracked eyes", true, {{-0.03f, 0.01f, 0.6f}, {0.035f, 0.0f, 0.62f}},
	     {XR_TYPE_DISPLAY_RIG_HVN, nullptr, rig_pose, 0.68f, 1.0f, 1.0f, 1.5f}},
	    // No eyes: nominal eyes at (-+ipd/2, 0, z) with the nominal viewer's z.
	    {"nominal eyes", false, {{-0.0315f, 0.0f, 0.6f}, {0.0315f, 0.0f, 0.6f}},
	     {XR_TYPE_DISPLAY_RIG_HVN, nullptr, rig_pose, 0.34f, 1.0f, 1.0f, 1.0f}},
	};
	for (const rig_case &c : cases) {
		SCOPED_TRACE(c.label);
		locate_setup s({"XR_HVN_view_rig"});
		// A nominal viewer at y 0, z 0.6 and an IPD of 0.063 m give nominal eyes at (-0.0315, 0,
		// 0.6) and (0.0315, 0, 0.6), which match the second case.
		s.f.inst()->xsysc->info.nominal_viewer_y_m = 0.0f;
		s.f.inst()->xsysc->info.nominal_viewer_z_m = 0.6f;
		s.f.sess->ipd_meters = 0.063f;
		// The nominal case leaves eyes unanswered, so the fallback path runs.
		g_fakes.eyes_answer = c.tracked;
		if (c.tracked) {
			g_fakes.eyes = tracked_eyes(c.eyes[0], c.eyes[1]);
		}

		XrViewState state = {XR_TYPE_VIEW_STATE};
		std::vector<XrView> views(2);
		uint32_t count = 0;
		ASSERT_EQ(s.locate(&c.rig, state, views, &count), XR_SUCCESS);

		float k = c.rig.perspectiveFactor * c.rig.virtualDisplayHeight / 0.34f;
		kvb_pose rp = {{rig_pose.orientation.x, rig_pose.orientation.y, rig_pose.orientation.z,
		                rig_pose.orientation.w},
		               {rig_pose.position.x, rig_pose.position.y, rig_pose.position.z}};
		hvn_display3d_display_tunables t = {1.0f, 1.0f, c.rig.perspectiveFactor, c.rig.virtualDisplayHeight};
		kvb_vec3 nominal = {0, 0, 0.6f};
		hvn_display3d_eye_view want[2];
		// The expected fovs come straight from the display-3D math for the 0.6 x 0.34 m panel,
		// with the rig's perspective and height as tunables.
		hvn_display3d_compute_display_views(c.eyes, 2, &nominal, 0.6f, 0.34f, &t, nullptr, want);
		for (int i = 0; i < 2; i++) {
			// The expected position is the eye scaled by k, rotated by the rig orientation and
			// moved to the rig position.
			kvb_vec3 scaled = {c.eyes[i].x * k, c.eyes[i].y * k, c.eyes[i].z * k};
			kvb_vec3 world;
			math_quat_rotate_vec3(&rp.orientation, &scaled, &world);
			math_vec3_add(&rp.position, &world);
			expect_position(views[i].pose, world, "view");
			// The rig turns only about +y, so comparing y covers the view orientation.
			EXPECT_NEAR(views[i].pose.orientation.y, rig_pose.orientation.y, 1e-5f);
			EXPECT_NEAR(views[i].fov.angleLeft, want[i].fov.angle_left, 1e-5f);
			EXPECT_NEAR(views[i].fov.angleRight, want[i].fov.angle_right, 1e-5f);
			EXPECT_NEAR(views[i].fov.angleUp, want[i].fov.angle_up, 1e-5f);
			EXPECT_NEAR(views[i].fov.angleDown, want[i].fov.angle_down, 1e-5f);
		}
	}
}

// With a rig, a window as wide as half the panel on its right gives the fovs
// of that window seen from the eyes, not the panel's.
TEST(LocateViews, HalfWidthWindowWithRig)
{
	locate_setup s({"XR_HVN_view_rig"});
	const kvb_vec3 e0 = {-0.03f, 0.0f, 0.6f}, e1 = {0.03f, 0.0f, 0.6f};
	g_fakes.eyes_answer = true;
	g_fakes.eyes = tracked_eyes(e0, e1);
	g_fakes.metrics_answer = true;
	kvb_dp_window_metrics &m = g_fakes.metrics;
	// The right half of a 3840 x 2160 panel: a 0.3 m wide window centred 0.15 m right of the panel
	// centre.
	m = {};
	m.display_width_m = 0.6f;
	m.display_height_m = 0.34f;
	m.display_pixel_width = 3840;
	m.display_pixel_height = 2160;
	m.window_pixel_width = 1920;
	m.window_pixel_height = 2160;
	m.window_screen_left = 1920;
	m.window_width_m = 0.3f;
	m.window_height_m = 0.34f;
	m.window_center_offset_x_m = 0.15f;
	m.rotation = {0, 0, 0, 1};
	m.valid = 1;

	XrDisplayRigHVN rig = {XR_TYPE_DISPLAY_RIG_HVN, nullptr, {{0, 0, 0, 1}, {0, 0, 0}}, 0.34f, 1, 1, 1};
	XrViewState state = {XR_TYPE_VIEW_STATE};
	std::vector<XrView> views(2);
	uint32_t count = 0;
	ASSERT_EQ(s.locate(&rig, state, views, &count), XR_SUCCESS);

	// The window is portrait, the panel landscape: the window's own size
	// (0.3 x 0.34) is already portrait, so nothing is swapped.
	const kvb_vec3 eyes[2] = {e0, e1};
	for (int i = 0; i < 2; i++) {
		// ex is the eye's x measured from the window centre. The window's half width is 0.15 m and
		// its half height 0.17 m. For eye 0, ex = -0.18, so angleLeft = atan(0.03 / 0.6), about
		// 0.050, and is positive because the whole window lies right of that eye. angleRight =
		// atan(0.33 / 0.6), about 0.503.
		float ex = eyes[i].x - 0.15f, ez = eyes[i].z;
		EXPECT_NEAR(views[i].fov.angleLeft, std::atan((-ex - 0.15f) / ez), 1e-5f) << i;
		EXPECT_NEAR(views[i].fov.angleRight, std::atan((0.15f - ex) / ez), 1e-5f) << i;
		EXPECT_NEAR(views[i].fov.angleUp, std::atan(0.17f / ez), 1e-5f) << i;
	}
}

TEST(LocateViews, FourViewSessionInTwoViewMode)
{
	// The global test-system config is set before locate_setup creates the session. Current mode 1
	// is stereo_3d.
	g_system_config = {};
	g_system_config.head.modes = {test_system::mode_kind::flat_2d, test_system::mode_kind::stereo_3d,
	                              test_system::mode_kind::quad_3d};
	g_system_config.head.current_mode = 1;
	{
		locate_setup s({});
		// The head's display part offers four views while its current
		// mode shows two.
		s.f.sess->sys->xsysd->static_roles.head->hmd->view_count = 4;
		s.f.sess->view_count = 4;
		g_fakes.eyes_answer = true;
		g_fakes.eyes = tracked_eyes({-0.03f, 0, 0.6f}, {0.03f, 0, 0.6f});
		XrViewState state = {XR_TYPE_VIEW_STATE};
		std::vector<XrView> views(4);
		uint32_t count = 0;
		ASSERT_EQ(s.locate(nullptr, state, views, &count), XR_SUCCESS);
		ASSERT_EQ(count, 4u);
		// The two tracked eyes give distinct views, with view 1 to the right of view 0.
		EXPECT_GT(views[1].pose.position.x, views[0].pose.position.x);
		// Views 2 and 3 must be byte-for-byte copies of view 0.
		for (int i = 2; i < 4; i++) {
			EXPECT_EQ(memcmp(&views[i].pose, &views[0].pose, sizeof(XrPosef)), 0) << i;
			EXPECT_EQ(memcmp(&views[i].fov, &views[0].fov, sizeof(XrFovf)), 0) << i;
		}
	}
	g_system_config = {};
}

// Drains the instance's event queue and stops at the first result other than XR_SUCCESS. The
// buffer is retyped before each poll.
std::vector<XrStructureType>
poll_types(XrInstance inst)
{
	std::vector<XrStructureType> out;
	XrEventDataBuffer buf;
	for (;;) {
		buf = {XR_TYPE_EVENT_DATA_BUFFER};
		if (oxr_xrPollEvent(inst, &buf) != XR_SUCCESS) {
			return out;
		}
		out.push_back(buf.type);
	}
}

size_t
count_of(const std::vector<XrStructureType> &v, XrStructureType t)
{
	size_t n = 0;
	for (XrStructureType x : v) {
		n += x == t ? 1 : 0;
	}
	return n;
}

TEST(LocateViews, EyeTrackingStateAndEvents)
{
	locate_setup s({"XR_HVN_display_info"});
	XrEyeTrackingStateHVN ets = {XR_TYPE_EYE_TRACKING_STATE_HVN};
	// The chain runs view state, then activity state, then eye-tracking state, so one locate fills
	// all three.
	XrViewActivityStateHVN activity = {XR_TYPE_VIEW_ACTIVITY_STATE_HVN, &ets};
	XrViewState state = {XR_TYPE_VIEW_STATE, &activity};
	std::vector<XrView> views(2);
	uint32_t count = 0;
	// Drops events queued while the session was set up, so each step counts only what its own
	// locate queued.
	poll_types(s.f.instance);

	const struct
	{
		const char *label;
		bool answer;
		bool tracking;
		XrBool32 want_active;
		size_t want_events;
	} steps[] = {
	    {"first locate only remembers", true, true, XR_TRUE, 0},
	    {"same state again", true, true, XR_TRUE, 0},
	    {"tracking lost", true, false, XR_FALSE, 1},
	    {"no eyes at all", false, false, XR_FALSE, 0},
	    {"tracking back", true, true, XR_TRUE, 1},
	};
	for (const auto &st : steps) {
		SCOPED_TRACE(st.label);
		g_fakes.eyes_answer = st.answer;
		g_fakes.eyes = tracked_eyes({-0.03f, 0, 0.6f}, {0.03f, 0, 0.6f}, st.tracking);
		ASSERT_EQ(s.locate(nullptr, state, views, &count), XR_SUCCESS);
		EXPECT_EQ(ets.isTracking, st.want_active);
		EXPECT_EQ(activity.activeViewCount, 2u);
		EXPECT_EQ(count_of(poll_types(s.f.instance), XR_TYPE_EVENT_DATA_EYE_TRACKING_STATE_CHANGED_HVN),
		          st.want_events);
	}
}

TEST(LocateViews, RearDepthBudgetDefaultsAndStateEvents)
{
	locate_setup s({"XR_HVN_depth_budget", "XR_HVN_view_rig"});
	XrRearDepthBudgetStateHVN budget = {XR_TYPE_REAR_DEPTH_BUDGET_STATE_HVN};
	XrViewState state = {XR_TYPE_VIEW_STATE, &budget};
	std::vector<XrView> views(2);
	uint32_t count = 0;
	poll_types(s.f.instance);

	ASSERT_EQ(s.locate(nullptr, state, views, &count), XR_SUCCESS);
	// 1000 is the budget reported when the compositor gives no answer.
	EXPECT_EQ(budget.budget, 1000.0f) << "no answer from the compositor";
	EXPECT_EQ(budget.state, 0);
	EXPECT_EQ(budget.scaledBudget, 0.0f) << "no rig height yet";

	g_fakes.budget_answer = true;
	g_fakes.budget = {0.25f, 2, 7};
	XrDisplayRigHVN rig = {XR_TYPE_DISPLAY_RIG_HVN, nullptr, {{0, 0, 0, 1}, {0, 0, 0}}, 2.0f, 1, 1, 1};
	ASSERT_EQ(s.locate(&rig, state, views, &count), XR_SUCCESS);
	EXPECT_FLOAT_EQ(budget.budget, 0.25f);
	// 0.5 is the answered budget of 0.25 times the 2.0 in the rig's first value.
	EXPECT_FLOAT_EQ(budget.scaledBudget, 0.5f);
	EXPECT_EQ(budget.count, 7u);
	EXPECT_EQ(count_of(poll_types(s.f.instance), XR_TYPE_EVENT_DATA_REAR_DEPTH_BUDGET_STATE_CHANGED_HVN), 1u);

	// Same answer again without a rig, and no further state-change event is expected.
	ASSERT_EQ(s.locate(nullptr, state, views, &count), XR_SUCCESS);
	EXPECT_EQ(count_of(poll_types(s.f.instance), XR_TYPE_EVENT_DATA_REAR_DEPTH_BUDGET_STATE_CHANGED_HVN), 0u);
}

} // namespace

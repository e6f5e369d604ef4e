// Pose integration of the keyboard-and-mouse devices on a scripted clock,
// controller inputs and the view state.
#include "qwerty_fixture.h"

#include "m_api.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace qwerty_test;

namespace {

// This is the tolerance for every positional and yaw comparison in this file.
constexpr float kEps = 1e-4f;
// One integration step. The velocity test expects 60 times the per-step displacement, so a poll
// exactly kStep later integrates exactly one step.
constexpr int64_t kStep = QWERTY_STEP_NS;
constexpr float kPi = 3.14159265f;

struct integration_case
{
	const char *label;
	std::function<void(qwerty_device *)> press;
	// Times of the polls after the first one at the fixture's start, in ns
	// relative to it; the keys are pressed after the first poll unless
	// press_before_first.
	std::vector<int64_t> later_polls;
	bool press_before_first;
	kvb_vec3 expected_move; // from the first pose to the last
	float expected_yaw;     // radians about +Y, from the first pose to the last
};

class pose_integration : public devices
{
};

TEST_F(pose_integration, Table)
{
	// These are the expected per-step values at default settings: 0.0233 of movement, and 0.02 rad
	// of look per step or per unit of look delta.
	const float speed = 0.0233f;
	const float look = 0.02f;
	// The sprint factor is 1.25^5 ≈ 3.0518. Forward with sprint expects 0.0233 × 3.0518 ≈ 0.0711
	// per step.
	const float sprint = std::pow(1.25f, 5.0f);
	// Traced cases: half a step gives 0.01165 to the right. A 1 s pause is capped at six steps, so
	// backward gives 6 × 0.0233 = 0.1398 along +z. A clock 5 ms behind the first poll gives no
	// motion.
	const std::vector<integration_case> cases = {
	    {"the first poll integrates one full step", [](qwerty_device *d) { qwerty_set_device_flag(d, QWERTY_FORWARD, true); },
	     {}, true, {0, 0, -speed}, 0},
	    {"one step later one step of forward motion",
	     [](qwerty_device *d) { qwerty_set_device_flag(d, QWERTY_FORWARD, true); }, {kStep}, false, {0, 0, -speed}, 0},
	    {"half a step moves half as far", [](qwerty_device *d) { qwerty_set_device_flag(d, QWERTY_RIGHT, true); },
	     {kStep / 2}, false, {speed / 2, 0, 0}, 0},
	    {"a pause of a second integrates at most six steps",
	     [](qwerty_device *d) { qwerty_set_device_flag(d, QWERTY_BACKWARD, true); }, {1000000000}, false,
	     {0, 0, 6 * speed}, 0},
	    {"a clock that goes back integrates nothing",
	     [](qwerty_device *d) { qwerty_set_device_flag(d, QWERTY_FORWARD, true); }, {-5000000}, false, {0, 0, 0}, 0},
	    {"sprint multiplies the movement by 1.25^5",
	     [](qwerty_device *d) {
		     qwerty_set_device_flag(d, QWERTY_FORWARD, true);
		     qwerty_set_device_flag(d, QWERTY_SPRINT, true);
	     },
	     {kStep}, false, {0, 0, -speed * sprint}, 0},
	    {"sprint multiplies the look speed by 1.25^5",
	     [](qwerty_device *d) {
		     qwerty_set_device_flag(d, QWERTY_LOOK_LEFT, true);
		     qwerty_set_device_flag(d, QWERTY_SPRINT, true);
	     },
	     {kStep}, false, {0, 0, 0}, look * sprint},
	    {"look left turns about +Y", [](qwerty_device *d) { qwerty_set_device_flag(d, QWERTY_LOOK_LEFT, true); },
	     {kStep, 2 * kStep}, false, {0, 0, 0}, 2 * look},
	    {"opposite keys cancel",
	     [](qwerty_device *d) {
		     // Left and right held together net to zero movement on that axis.
		     qwerty_set_device_flag(d, QWERTY_LEFT, true);
		     qwerty_set_device_flag(d, QWERTY_RIGHT, true);
	     },
	     {kStep}, false, {0, 0, 0}, 0},
	    {"up moves in base space", [](qwerty_device *d) { qwerty_set_device_flag(d, QWERTY_UP, true); }, {kStep},
	     false, {0, speed, 0}, 0},
	    {"mouse look is consumed by the next poll", [](qwerty_device *d) { qwerty_add_look_delta(d, 10.0f, 0.0f); },
	     {kStep, 2 * kStep}, false, {0, 0, 0}, 10.0f * look},
	};

	// Each case reruns TearDown and SetUp for fresh devices and clock. The fixture's own SetUp and
	// TearDown still bracket the loop, so the pairs stay balanced.
	for (const integration_case &c : cases) {
		SCOPED_TRACE(c.label);
		TearDown();
		SetUp();
		const int64_t start = g_now;
		// The keys are pressed before any poll. The first poll is measured against the stored pose
		// field, and the case checks that the first poll alone integrates one full step.
		if (c.press_before_first) {
			c.press(hmd());
			// The pose before the first poll is the created one.
			const kvb_vec3 before = hmd()->pose.position;
			const kvb_space_relation after = pose_of(hmd_dev);
			EXPECT_NEAR(after.pose.position.x - before.x, c.expected_move.x, kEps);
			EXPECT_NEAR(after.pose.position.y - before.y, c.expected_move.y, kEps);
			EXPECT_NEAR(after.pose.position.z - before.z, c.expected_move.z, kEps);
			// Cases pressed before the first poll check only the movement; yaw and flags are not
			// checked.
			continue;
		}
		// The reference pose is read before the keys are pressed, so only the later polls can show
		// their effect.
		const kvb_space_relation first = pose_of(hmd_dev);
		c.press(hmd());
		kvb_space_relation last = first;
		for (int64_t t : c.later_polls) {
			// The times are offsets from start, not cumulative. A negative entry puts the clock
			// before the first poll.
			g_now = start + t;
			last = pose_of(hmd_dev);
		}
		EXPECT_NEAR(last.pose.position.x - first.pose.position.x, c.expected_move.x, kEps);
		EXPECT_NEAR(last.pose.position.y - first.pose.position.y, c.expected_move.y, kEps);
		EXPECT_NEAR(last.pose.position.z - first.pose.position.z, c.expected_move.z, kEps);
		// In the mouse case the expected total is exactly 10 × 0.02 = 0.2 rad over two later
		// polls. This proves the delta is applied once and then dropped.
		EXPECT_NEAR(yaw_of(last.pose.orientation) - yaw_of(first.pose.orientation), c.expected_yaw, kEps);
		// Every successful poll is expected to report all relation bits.
		EXPECT_EQ(last.relation_flags, KVB_SPACE_RELATION_BITS_MASK);
	}
}

TEST_F(pose_integration, ForwardFollowsTheHeading)
{
	// This first poll sets the time the next step is measured from.
	pose_of(hmd_dev);
	// A quarter turn to the left: forward is then -x.
	qwerty_add_look_delta(hmd(), kPi / 2.0f / 0.02f, 0.0f);
	g_now += kStep;
	const kvb_space_relation turned = pose_of(hmd_dev);
	qwerty_set_device_flag(hmd(), QWERTY_FORWARD, true);
	g_now += kStep;
	const kvb_space_relation moved = pose_of(hmd_dev);
	EXPECT_NEAR(moved.pose.position.x - turned.pose.position.x, -0.0233f, kEps);
	EXPECT_NEAR(moved.pose.position.z - turned.pose.position.z, 0.0f, kEps);
}

// One step of forward plus look left gives 0.0233 × 60 = 1.398 along -z and 0.02 × 60 = 1.2 rad/s
// about +Y.
TEST_F(pose_integration, VelocitiesAreTheStepOverItsDuration)
{
	pose_of(hmd_dev);
	qwerty_set_device_flag(hmd(), QWERTY_FORWARD, true);
	qwerty_set_device_flag(hmd(), QWERTY_LOOK_LEFT, true);
	g_now += kStep;
	const kvb_space_relation rel = pose_of(hmd_dev);
	EXPECT_NEAR(rel.linear_velocity.z, -0.0233f * 60.0f, 1e-3f);
	EXPECT_NEAR(rel.angular_velocity.y, 0.02f * 60.0f, 1e-3f);
}

TEST_F(pose_integration, UnsupportedInputIsRefused)
{
	kvb_space_relation rel{};
	// Asking the head for an input it lacks must fail with this error rather than return a pose.
	EXPECT_EQ(kvb_device_get_tracked_pose(hmd_dev, KVB_INPUT_WMR_MENU_CLICK, 0, &rel), KVB_ERROR_INPUT_UNSUPPORTED);
}

// While the relay is active, a poll leaves the pose unchanged and reports zero velocity. Held keys
// survive the freeze, but look deltas added during it are discarded.
TEST_F(pose_integration, BridgeRelayFreezesThePose)
{
	const kvb_space_relation first = pose_of(hmd_dev);
	qwerty_set_bridge_relay_active(true);
	qwerty_set_device_flag(hmd(), QWERTY_FORWARD, true);
	qwerty_add_look_delta(hmd(), 5.0f, 5.0f);
	g_now += kStep;
	const kvb_space_relation frozen = pose_of(hmd_dev);
	EXPECT_EQ(frozen.pose.position.z, first.pose.position.z);
	EXPECT_EQ(frozen.linear_velocity.z, 0.0f);
	qwerty_set_bridge_relay_active(false);
	g_now += kStep;
	// The deltas were dropped while frozen: only the held key acts.
	const kvb_space_relation thawed = pose_of(hmd_dev);
	EXPECT_NEAR(thawed.pose.position.z - frozen.pose.position.z, -0.0233f, kEps);
	EXPECT_NEAR(yaw_of(thawed.pose.orientation), yaw_of(frozen.pose.orientation), kEps);
}

// Held speed keys used to scale the speed by 1.25 per repeat without a
// bound: a few hundred repeats made it infinite (or zero) and every later
// pose NaN.
TEST_F(pose_integration, SpeedStaysFiniteAndPositiveUnderHeldKeys)
{
	struct
	{
		const char *label;
		int32_t step;
	} cases[] = {{"numpad + held", 1}, {"numpad - held", -1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Unbounded, 2000 factors of 1.25 would overflow a float. The speed must instead stop at a
		// bound.
		for (int i = 0; i < 2000; i++) {
			qwerty_change_movement_speed(hmd(), c.step);
		}
		// A single huge step count must be clamped the same way.
		qwerty_change_movement_speed(hmd(), c.step * 1000000);
		const float speed = hmd()->movement_speed;
		EXPECT_TRUE(std::isfinite(speed));
		EXPECT_GT(speed, 0.0f);
		qwerty_set_device_flag(hmd(), QWERTY_FORWARD, true);
		// This is a long pause with the key held. The integrated pose must still be a valid pose.
		g_now += 100 * kStep;
		const kvb_space_relation rel = pose_of(hmd_dev);
		EXPECT_TRUE(math_pose_is_valid(&rel.pose));
		// Back to where it started, within the bound.
		qwerty_change_movement_speed(hmd(), -c.step * 2 * QWERTY_SPEED_STEP_LIMIT);
		qwerty_change_movement_speed(hmd(), c.step * QWERTY_SPEED_STEP_LIMIT);
		EXPECT_NEAR(hmd()->movement_speed, 0.0233f, 1e-6f);
	}
}

/*
 * Controllers.
 */

class controllers : public devices
{
};

// A following controller keeps its pose relative to the head. A half turn is kPi/0.02 ≈ 157 units
// × 0.02 = π rad, so a +0.2 x offset ends up at -0.2 in the world.
TEST_F(controllers, FollowingTheHeadTurnsWithIt)
{
	const kvb_space_relation before = pose_of(right_dev, KVB_INPUT_WMR_GRIP_POSE);
	const kvb_space_relation head_before = pose_of(hmd_dev);
	qwerty_add_look_delta(hmd(), kPi / 0.02f, 0.0f); // half a turn
	g_now += kStep;
	const kvb_space_relation head_after = pose_of(hmd_dev);
	const kvb_space_relation after = pose_of(right_dev, KVB_INPUT_WMR_GRIP_POSE);
	// Relative to the head the controller did not move.
	kvb_pose inv_before, inv_after, rel_before, rel_after;
	math_pose_invert(&head_before.pose, &inv_before);
	math_pose_invert(&head_after.pose, &inv_after);
	math_pose_transform(&inv_before, &before.pose, &rel_before);
	math_pose_transform(&inv_after, &after.pose, &rel_after);
	EXPECT_NEAR(rel_before.position.x, rel_after.position.x, kEps);
	EXPECT_NEAR(rel_before.position.z, rel_after.position.z, kEps);
	// In the world it swung round the head.
	EXPECT_NEAR(after.pose.position.x - head_after.pose.position.x, -0.2f, kEps);
}

TEST_F(controllers, TogglingFollowKeepsTheWorldPose)
{
	// A turn of 30 × 0.02 = 0.6 rad makes the head frame differ from the world frame, so a missing
	// conversion on toggle would show.
	qwerty_add_look_delta(hmd(), 30.0f, 0.0f);
	// The head is polled first so the turn is applied before the controller pose is read.
	pose_of(hmd_dev);
	const kvb_space_relation following = pose_of(left_dev, KVB_INPUT_WMR_AIM_POSE);
	// Switching follow off and then on must convert between head-relative and world poses so the
	// world position never jumps.
	qwerty_follow_hmd(left(), false);
	const kvb_space_relation free_pose = pose_of(left_dev, KVB_INPUT_WMR_AIM_POSE);
	qwerty_follow_hmd(left(), true);
	const kvb_space_relation again = pose_of(left_dev, KVB_INPUT_WMR_AIM_POSE);
	for (const kvb_space_relation *r : {&free_pose, &again}) {
		EXPECT_NEAR(r->pose.position.x, following.pose.position.x, kEps);
		EXPECT_NEAR(r->pose.position.y, following.pose.position.y, kEps);
		EXPECT_NEAR(r->pose.position.z, following.pose.position.z, kEps);
	}
}

// The palm sits 0.016 along x from the grip: toward -x for the left controller and +x for the
// right.
TEST_F(controllers, PalmIsOffsetTowardTheThumb)
{
	struct
	{
		kvb_device *dev;
		float offset;
	} cases[] = {{left_dev, -0.016f}, {right_dev, 0.016f}};
	for (const auto &c : cases) {
		const kvb_space_relation grip = pose_of(c.dev, KVB_INPUT_WMR_GRIP_POSE);
		const kvb_space_relation palm = pose_of(c.dev, KVB_INPUT_GENERIC_PALM_POSE);
		EXPECT_NEAR(palm.pose.position.x - grip.pose.position.x, c.offset, kEps);
	}
}

// The indices follow the controller's input table: 0 trigger value, 4 thumbstick, 6 trackpad
// vector, 7 trackpad touch, 8 trackpad click. Timestamps come from the scripted clock.
TEST_F(controllers, InputsFollowTheFlags)
{
	qwerty_press_trigger(right());
	qwerty_set_controller_flag(right(), QWERTY_THUMBSTICK_RIGHT, true);
	qwerty_set_controller_flag(right(), QWERTY_TRACKPAD_UP, true);
	ASSERT_EQ(kvb_device_update_inputs(right_dev), KVB_SUCCESS);
	const kvb_input *in = right_dev->inputs;
	EXPECT_EQ(in[0].name, (uint32_t)KVB_INPUT_WMR_TRIGGER_VALUE);
	EXPECT_EQ(in[0].value.vec1, 1.0f);
	EXPECT_EQ(in[0].timestamp, g_now);
	EXPECT_EQ(in[4].value.vec2.x, 1.0f);
	EXPECT_EQ(in[4].value.vec2.y, 0.0f);
	EXPECT_EQ(in[6].value.vec2.y, 1.0f);
	EXPECT_TRUE(in[7].value.boolean);  // touch follows the directions
	EXPECT_FALSE(in[8].value.boolean); // no action clicks the trackpad
	qwerty_set_controller_flag(right(), QWERTY_TRACKPAD_UP, false);
	qwerty_release_trigger(right());
	// The input array is updated in place, so the pointer taken earlier reads the new values.
	kvb_device_update_inputs(right_dev);
	EXPECT_FALSE(in[7].value.boolean);
	EXPECT_EQ(in[0].value.vec1, 0.0f);
}

// The controller is moved freely for 50 steps. Reset must turn following back on and put the
// stored pose back to x 0.2, z -0.5.
TEST_F(controllers, ResetPlacesThemBackInFrontOfTheHead)
{
	qwerty_follow_hmd(right(), false);
	qwerty_set_device_flag(&right()->base, QWERTY_FORWARD, true);
	g_now += 50 * kStep;
	pose_of(right_dev, KVB_INPUT_WMR_GRIP_POSE);
	qwerty_reset_controller_pose(right());
	EXPECT_TRUE(right()->follow_hmd);
	EXPECT_NEAR(right()->base.pose.position.z, -0.5f, kEps);
	EXPECT_NEAR(right()->base.pose.position.x, 0.2f, kEps);
}

/*
 * View state.
 */

class view_state : public devices
{
};

// The defaults are camera mode (1), convergence 0.5, vertical FOV tangent 0.3249, virtual height
// 1.3, viewer distance 0.6 and display height 0.194.
TEST_F(view_state, DefaultsAndModeSwitch)
{
	qwerty_view_state vs{};
	ASSERT_TRUE(qwerty_get_view_state(list, 3, &vs));
	EXPECT_EQ(vs.camera_mode, 1u);
	EXPECT_FLOAT_EQ(vs.convergence, 0.5f);
	EXPECT_FLOAT_EQ(vs.vfov_tan, 0.3249f);
	EXPECT_FLOAT_EQ(vs.virtual_height_m, 1.3f);
	EXPECT_FLOAT_EQ(vs.nominal_viewer_z, 0.6f);
	EXPECT_FLOAT_EQ(vs.display_height_m, 0.194f);

	qwerty_toggle_camera_mode(sys());
	ASSERT_TRUE(qwerty_get_view_state(list, 3, &vs));
	EXPECT_EQ(vs.camera_mode, 0u);
	EXPECT_GE(vs.virtual_height_m, 0.1f);
	EXPECT_LE(vs.virtual_height_m, 10.0f);
	// Controllers are placed for display mode.
	const float z = (0.6f - 0.3f) / (0.194f / vs.virtual_height_m);
	EXPECT_NEAR(left()->base.pose.position.z, z, kEps);

	qwerty_toggle_camera_mode(sys());
	ASSERT_TRUE(qwerty_get_view_state(list, 3, &vs));
	EXPECT_EQ(vs.camera_mode, 1u);
	// Returning to camera mode restores convergence within 1e-3, not exactly.
	EXPECT_NEAR(vs.convergence, 0.5f, 1e-3f);

	// A list without a qwerty device, here a null entry, yields false.
	kvb_device *none[1] = {nullptr};
	EXPECT_FALSE(qwerty_get_view_state(none, 1, &vs));
}

// Convergence is clamped above at 1 / 0.6 ≈ 1.667, the reciprocal of the nominal viewer distance,
// and below at 0.
TEST_F(view_state, ConvergenceStopsAtTheComfortLimit)
{
	for (int i = 0; i < 100; i++) {
		qwerty_adjust_convergence(sys(), 1);
	}
	qwerty_view_state vs{};
	qwerty_get_view_state(list, 3, &vs);
	EXPECT_NEAR(vs.convergence, 1.0f / 0.6f, 1e-3f);
	qwerty_adjust_convergence(sys(), -1000);
	qwerty_get_view_state(list, 3, &vs);
	EXPECT_EQ(vs.convergence, 0.0f);
}

// Each adjuster acts only in its own mode. Virtual height is ignored in camera mode and
// convergence in display mode. In display mode the view factor stops at 1.
TEST_F(view_state, AdjustmentsOfTheOtherModeDoNothing)
{
	qwerty_adjust_vheight(sys(), 2.0f); // camera mode
	qwerty_view_state vs{};
	qwerty_get_view_state(list, 3, &vs);
	EXPECT_FLOAT_EQ(vs.virtual_height_m, 1.3f);
	qwerty_toggle_camera_mode(sys());
	qwerty_get_view_state(list, 3, &vs);
	const float convergence = vs.convergence;
	qwerty_adjust_convergence(sys(), 5);
	qwerty_get_view_state(list, 3, &vs);
	EXPECT_EQ(vs.convergence, convergence);
	qwerty_adjust_view_factor(sys(), 5.0f);
	qwerty_get_view_state(list, 3, &vs);
	EXPECT_FLOAT_EQ(vs.ipd_factor, 1.0f); // display factors stop at 1
}

// Each check reports a change once and then false until the next change. The out value keeps the
// last reported state.
TEST_F(view_state, DisplayToggleIsReportedOncePerToggle)
{
	bool force_2d = false;
	EXPECT_FALSE(qwerty_check_display_mode_toggle(list, 3, &force_2d));
	qwerty_toggle_display_mode(sys());
	EXPECT_TRUE(qwerty_check_display_mode_toggle(list, 3, &force_2d));
	EXPECT_TRUE(force_2d);
	EXPECT_FALSE(qwerty_check_display_mode_toggle(list, 3, &force_2d));
	EXPECT_TRUE(force_2d);

	uint32_t mode = 99;
	EXPECT_FALSE(qwerty_check_rendering_mode_change(list, 3, &mode));
	qwerty_set_rendering_mode(sys(), 2);
	EXPECT_TRUE(qwerty_check_rendering_mode_change(list, 3, &mode));
	EXPECT_EQ(mode, 2u);
	EXPECT_FALSE(qwerty_check_rendering_mode_change(list, 3, &mode));
}

// The profile fields map as first to ipd factor 0.8, third to convergence 0.9 and fifth to
// meters_to_virtual 2.0. Only the first seed is taken. Reset restores the seeded values rather
// than the built-in defaults, and returns the head to y 1.6, z 0.
TEST_F(view_state, ProfileIsSeededOnceAndRestoredByReset)
{
	const hvn_display3d_camera_tunables profile = {0.8f, 0.7f, 0.9f, 0.4f, 2.0f};
	EXPECT_TRUE(qwerty_seed_camera_profile(list, 3, &profile));
	const hvn_display3d_camera_tunables other = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
	EXPECT_FALSE(qwerty_seed_camera_profile(list, 3, &other));
	qwerty_adjust_view_factor(sys(), 0.5f);
	qwerty_reset_view_state(sys());
	qwerty_view_state vs{};
	qwerty_get_view_state(list, 3, &vs);
	EXPECT_FLOAT_EQ(vs.ipd_factor, 0.8f);
	EXPECT_FLOAT_EQ(vs.convergence, 0.9f);
	EXPECT_FLOAT_EQ(vs.meters_to_virtual, 2.0f);
	kvb_pose head{};
	ASSERT_TRUE(qwerty_get_hmd_pose(list, 3, &head));
	EXPECT_FLOAT_EQ(head.position.y, 1.6f);
	EXPECT_FLOAT_EQ(head.position.z, 0.0f);
}

// Seeding is refused in display mode.
TEST_F(view_state, SeedingNeedsCameraMode)
{
	qwerty_toggle_camera_mode(sys());
	const hvn_display3d_camera_tunables profile = {0.8f, 0.7f, 0.9f, 0.4f, 2.0f};
	EXPECT_FALSE(qwerty_seed_camera_profile(list, 3, &profile));
}

TEST_F(view_state, SetHmdPoseRestartsIntegration)
{
	const kvb_pose p = {{0, 0, 0, 1}, {1, 2, 3}};
	qwerty_set_hmd_pose(hmd_dev, &p);
	qwerty_set_device_flag(hmd(), QWERTY_FORWARD, true);
	g_now += kStep;
	const kvb_space_relation rel = pose_of(hmd_dev);
	EXPECT_NEAR(rel.pose.position.z, 3.0f - 0.0233f, kEps);
	// Not the head: ignored.
	qwerty_set_hmd_pose(left_dev, &p);
	EXPECT_NE(left()->base.pose.position.x, 1.0f);
}

} // namespace

// Hand-joint location against scripted hand-tracking devices placed in the
// test system's roles and space tree, the force-feedback system property,
// the workspace view rig's checks, and the debug descriptions of spaces and
// views.
#include "child_process.h"
#include "oxr_extension_structs.h"
#include "oxr_debug_print.h"
#include "oxr_hand_tracker.h"
#include "oxr_space.h"
#include "oxr_view.h"
#include "oxr_views_fixture.h"

#include "kvb_hand_tracking.h"
#include "kvb_input_names.h"
#include "u_device.h"
#include "u_space_overseer.h"
#include "u_system_devices.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// OpenXR failures are printed to the error stream, where the tests read them.
struct print_to_stderr
{
	// Runs during static initialisation, before main runs and before any instance exists, so the
	// variable is already "0" when the runtime looks for it; every captured-stderr check in this
	// file relies on that output appearing.
	print_to_stderr() { _putenv_s("OXR_NO_PRINTING_STDERR", "0"); }
} g_print_to_stderr;

/*
 *
 * Scripted hand-tracking devices.
 *
 */

struct fake_hand
{
	// Must stay the first member: the device hooks receive a kvb_device pointer and cast it
	// straight back to fake_hand, and make_hand allocates sizeof(fake_hand) so the extra fields
	// follow base in one block.
	kvb_device base;
	// Copied out unchanged on every query, whatever joint-set name or time is asked for; tests
	// edit it (is_active, the hand-pose flags) before the device is added.
	kvb_hand_joint_set set;
	// Handed back from each query; a test sets an error here to script a device failure, while the
	// joint set is still written out.
	kvb_result result;
	// Time of the most recent query, overwritten by every call.
	int64_t asked_ns;
};

// One entry per query: the device string, a space, then the input name it was queried with as a
// decimal number. It is global, so each fixture clears it, and WhichSourceAnswers clears it again
// after creating its tracker.
std::vector<std::string> g_hand_calls;
// Every change of the roles gets a new generation.
uint64_t g_generation = 10;

// Records the call, then writes the scripted joint set and stamps it with the requested time, so
// the runtime always sees data taken exactly when it asked.
kvb_result
fake_get_hand_tracking(kvb_device *xdev, uint32_t name, int64_t at_ns, kvb_hand_joint_set *out, int64_t *out_ts)
{
	auto *h = (fake_hand *)xdev;
	g_hand_calls.push_back(std::string(xdev->str) + " " + std::to_string(name));
	h->asked_ns = at_ns;
	*out = h->set;
	*out_ts = at_ns;
	// The output above is written before this, even when the scripted result is an error.
	return h->result;
}

void
fake_destroy(kvb_device *xdev)
{
	// Installed as the device's destroy hook; releases the block u_device_allocate gave in
	// make_hand.
	u_device_free(xdev);
}

// The two nonzero parts of the unit quaternion (0, k_yaw90, 0, k_yaw90), a 90 degree turn about
// +y, used both to place devices and in expected orientations.
const float k_yaw90 = 0.70710677f; // sin(45 deg) = cos(45 deg)

// A device seeing the hand at (0, 0, -0.2) from its origin, joint j at
// (0.01 j, 0, 0) in the hand with radius 0.005 + 0.001 j; the hand moves
// at 1 m/s along the device's +x.
fake_hand *
make_hand(const char *name, uint32_t input_name, bool active)
{
	// inputs[0] is written below, so this allocation must provide at least one input.
	auto *h = (fake_hand *)u_device_allocate(U_DEVICE_ALLOC_TRACKING_NONE, sizeof(fake_hand), 1, 0);
	// The "%s" format copies the name without reading it as a format string and truncates it to
	// the fixed str buffer.
	snprintf(h->base.str, sizeof(h->base.str), "%s", name);
	// This input name is what the runtime passes back to fake_get_hand_tracking, so it decides the
	// number recorded in g_hand_calls.
	h->base.inputs[0].name = input_name;
	h->base.supported.hand_tracking = true;
	h->base.get_hand_tracking = fake_get_hand_tracking;
	h->base.destroy = fake_destroy;
	// Decides whether this source reports the hand; WhichSourceAnswers flips it per device to
	// steer which source answers.
	h->set.is_active = active;
	// Passed through unchanged; EverythingClearedWithoutALocation replaces it with 0 to get a hand
	// pose carrying no flags.
	h->set.hand_pose.relation_flags = 0x3f;
	h->set.hand_pose.pose = {{0, 0, 0, 1}, {0, 0, -0.2f}};
	h->set.hand_pose.linear_velocity = {1, 0, 0};
	// Joint j sits 0.01 j m along the hand's +x with radius 0.005 + 0.001 j; joint 3, for example,
	// is at (0.03, 0, 0) with radius 0.008. The first test checks every joint after the transform
	// into LOCAL.
	for (uint32_t j = 0; j < KVB_HAND_JOINT_COUNT; j++) {
		kvb_hand_joint_value &v = h->set.joints[j];
		v.relation.relation_flags = 0x3f;
		v.relation.pose = {{0, 0, 0, 1}, {0.01f * (float)j, 0, 0}};
		v.radius = 0.005f + 0.001f * (float)j;
	}
	// Every query succeeds unless a test replaces this.
	h->result = KVB_SUCCESS;
	return h;
}

// Gives each test an instance and session with hand tracking enabled, a LOCAL space to locate
// joints in, and helpers that put scripted hands into the left-hand roles and create a left-hand
// tracker.
struct hands_fixture : views_fixture
{
	// Created in the constructor; locate() uses it as the base space.
	XrSpace local = XR_NULL_HANDLE;

	// data_source adds the data-source extension, which tracker() needs to chain a requested
	// source list and tests need to read the source state; more appends further extensions, such
	// as the force-feedback one.
	explicit hands_fixture(bool data_source = true, const std::vector<const char *> &more = {})
	{
		std::vector<const char *> ext = {"XR_EXT_hand_tracking"};
		if (data_source) {
			ext.push_back("XR_EXT_hand_tracking_data_source");
		}
		ext.insert(ext.end(), more.begin(), more.end());
		// EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
		// void and cannot be used in a constructor. A failed create still marks the test as
		// failed.
		EXPECT_EQ(create(ext), XR_SUCCESS);
		local = reference_space(XR_REFERENCE_SPACE_TYPE_LOCAL);
		g_hand_calls.clear();
	}

	// Puts the devices into the left hand's roles; a device placed in the
	// space tree sits at (0.1, 1.2, -0.3) turned 90 degrees left (the local
	// space is 1.6 m above the root).
	void
	add_left(fake_hand *unobstructed, fake_hand *conforming, bool placed = true)
	{
		// Reaches into the static system-devices object behind the instance so devices and roles
		// can be set directly.
		auto *usysds = (u_system_devices_static *)inst()->system.xsysd;
		kvb_system_devices *xsysd = &usysds->base;
		// Either argument may be nullptr, which leaves that role empty; each device that is
		// present is appended to the device list.
		for (fake_hand *h : {unobstructed, conforming}) {
			if (h == nullptr) {
				continue;
			}
			xsysd->xdevs[xsysd->xdev_count++] = &h->base;
			// With placed false the device is listed and given a role but has no space in the
			// tree. EverythingClearedWithoutALocation uses this to get no location.
			if (placed) {
				kvb_space_overseer *xso = inst()->system.xso;
				kvb_space *xs = nullptr;
				// A 90 degree turn about +y at (0.1, 1.2, -0.3) from the root. With LOCAL 1.6 m
				// up, this is (0.1, -0.4, -0.3) from LOCAL.
				const kvb_pose pose = {{0, k_yaw90, 0, k_yaw90}, {0.1f, 1.2f, -0.3f}};
				ASSERT_EQ(kvb_space_overseer_create_offset_space(xso, xso->semantic.root, &pose, &xs), KVB_SUCCESS);
				u_space_overseer_link_space_to_device((u_space_overseer *)xso, xs, &h->base);
				// Sets xs back to null once the link is made, letting go of the reference this
				// function got from create_offset_space.
				kvb_space_reference(&xs, nullptr);
			}
		}
		xsysd->static_roles.hand_tracking.unobstructed.left = unobstructed != nullptr ? &unobstructed->base : nullptr;
		xsysd->static_roles.hand_tracking.conforming.left = conforming != nullptr ? &conforming->base : nullptr;
		// Runs after the roles are written, so the finalized device set includes them.
		u_system_devices_static_finalize(usysds, nullptr, nullptr, nullptr);
		// A fresh generation id marks the roles as changed. The role edit in
		// EverythingClearedWithoutALocation repeats this finalize-and-bump pair so that a tracker
		// created earlier notices its role was emptied.
		usysds->cached.generation_id = ++g_generation;
	}

	// Creates a left-hand tracker with the default joint set. With no sources, no data-source info
	// is chained and the runtime's default order applies; WhichSourceAnswers shows that order as
	// unobstructed, then conforming.
	XrHandTrackerEXT
	tracker(std::vector<XrHandTrackingDataSourceEXT> sources = {})
	{
		XrHandTrackingDataSourceInfoEXT source_info = {XR_TYPE_HAND_TRACKING_DATA_SOURCE_INFO_EXT};
		source_info.requestedDataSourceCount = (uint32_t)sources.size();
		// Points into the parameter sources, which lives until the create call below returns.
		source_info.requestedDataSources = sources.data();
		XrHandTrackerCreateInfoEXT info = {XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT};
		info.next = sources.empty() ? nullptr : &source_info;
		info.hand = XR_HAND_LEFT_EXT;
		info.handJointSet = XR_HAND_JOINT_SET_DEFAULT_EXT;
		XrHandTrackerEXT out = XR_NULL_HANDLE;
		// If creation fails, the test is marked failed and out stays XR_NULL_HANDLE.
		EXPECT_EQ(oxr_xrCreateHandTrackerEXT(session, &info, &out), XR_SUCCESS);
		return out;
	}
};

// Joint locations with velocities and a data-source state chained, every
// flag and field preset to garbage.
struct joint_output
{
	// Sized to XR_HAND_JOINT_COUNT_EXT, the count that LocateChecksInOrder shows the runtime
	// requiring of both jointCount and the velocity count.
	XrHandJointLocationEXT joints[XR_HAND_JOINT_COUNT_EXT];
	XrHandJointVelocityEXT velocities[XR_HAND_JOINT_COUNT_EXT];
	XrHandTrackingDataSourceStateEXT state = {XR_TYPE_HAND_TRACKING_DATA_SOURCE_STATE_EXT};
	XrHandJointVelocitiesEXT vel = {XR_TYPE_HAND_JOINT_VELOCITIES_EXT};
	// Holds pointers into this same object (jointLocations, jointVelocities and the next chain),
	// so each joint_output is used where it is built and is never copied.
	XrHandJointLocationsEXT locations = {XR_TYPE_HAND_JOINT_LOCATIONS_EXT};

	// Chains locations to vel to state, leaving state out when with_state is false. All flags are
	// preset to 0xff and both isActive fields to XR_TRUE, so any field the runtime leaves
	// untouched fails the checks.
	explicit joint_output(bool with_state = true)
	{
		for (uint32_t j = 0; j < XR_HAND_JOINT_COUNT_EXT; j++) {
			joints[j].locationFlags = 0xff;
			velocities[j].velocityFlags = 0xff;
		}
		state.isActive = XR_TRUE;
		state.dataSource = (XrHandTrackingDataSourceEXT)77;
		state.next = nullptr;
		vel.jointCount = XR_HAND_JOINT_COUNT_EXT;
		vel.jointVelocities = velocities;
		vel.next = with_state ? &state : nullptr;
		locations.isActive = XR_TRUE;
		locations.jointCount = XR_HAND_JOINT_COUNT_EXT;
		locations.jointLocations = joints;
		locations.next = &vel;
	}

	// True only when every joint's location and velocity flags are 0 and both isActive fields are
	// XR_FALSE. With with_state false, state is never reached and keeps XR_TRUE, so this returns
	// false.
	bool
	all_cleared() const
	{
		for (uint32_t j = 0; j < XR_HAND_JOINT_COUNT_EXT; j++) {
			if (joints[j].locationFlags != 0 || velocities[j].velocityFlags != 0) {
				return false;
			}
		}
		return locations.isActive == XR_FALSE && state.isActive == XR_FALSE;
	}
};

// Locates the tracker's joints in the fixture's LOCAL space at the fixture's current time,
// capturing stderr around the call; the captured text is stored in *err when err is given.
XrResult
locate(hands_fixture &f, XrHandTrackerEXT tracker, joint_output &out, std::string *err = nullptr)
{
	XrHandJointsLocateInfoEXT info = {XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT};
	info.baseSpace = f.local;
	info.time = f.now();
	// Flushing before capturing keeps earlier buffered output out of the capture; flushing after
	// makes sure everything the call wrote has reached the stream before it is read.
	fflush(stderr);
	testing::internal::CaptureStderr();
	XrResult ret = oxr_xrLocateHandJointsEXT(tracker, &info, &out.locations);
	fflush(stderr);
	std::string text = testing::internal::GetCapturedStderr();
	if (err != nullptr) {
		*err = text;
	}
	return ret;
}

TEST(HandJoints, PosesOfAnActiveSourceInTheBaseSpace)
{
	hands_fixture f;
	// Only the unobstructed role is filled, with the device placed as add_left describes.
	f.add_left(make_hand("Optical hand", KVB_INPUT_HT_UNOBSTRUCTED_LEFT, true), nullptr);
	XrHandTrackerEXT tracker = f.tracker();
	joint_output out;
	ASSERT_EQ(locate(f, tracker, out), XR_SUCCESS);

	EXPECT_TRUE(out.locations.isActive);
	EXPECT_TRUE(out.state.isActive);
	// The chained state names the source that answered.
	EXPECT_EQ(out.state.dataSource, XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT);
	// Device at (0.1, -0.4, -0.3) from local, turned 90 degrees left: the
	// hand's -0.2 m along -z lands at -0.2 m along x, and each joint's
	// +x offset along -z.
	for (uint32_t j = 0; j < XR_HAND_JOINT_COUNT_EXT; j++) {
		const XrHandJointLocationEXT &l = out.joints[j];
		SCOPED_TRACE("joint " + std::to_string(j));
		EXPECT_EQ(l.locationFlags, XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
		                               XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT |
		                               XR_SPACE_LOCATION_POSITION_TRACKED_BIT);
		// The turn maps the device's -z to -x and its +x to -z. The hand's (0, 0, -0.2) becomes
		// (-0.2, 0, 0), so x = 0.1 - 0.2 = -0.1 and y stays -0.4. Joint j's (0.01 j, 0, 0) becomes
		// (0, 0, -0.01 j), so z = -0.3 - 0.01 j, e.g. -0.35 for joint 5.
		EXPECT_NEAR(l.pose.position.x, -0.1f, 1e-5f);
		EXPECT_NEAR(l.pose.position.y, -0.4f, 1e-5f);
		EXPECT_NEAR(l.pose.position.z, -0.3f - 0.01f * (float)j, 1e-5f);
		// A quaternion and its negation are the same rotation, so the parts are compared by
		// magnitude. The product y*w = 0.5 then forces them to share a sign, which is the left
		// turn and not the right.
		EXPECT_NEAR(std::fabs(l.pose.orientation.y), k_yaw90, 1e-5f);
		EXPECT_NEAR(std::fabs(l.pose.orientation.w), k_yaw90, 1e-5f);
		EXPECT_NEAR(l.pose.orientation.y * l.pose.orientation.w, 0.5f, 1e-5f);
		// The transform does not change radii.
		EXPECT_FLOAT_EQ(l.radius, 0.005f + 0.001f * (float)j);
		// The hand's motion along the device's +x is a motion along -z here.
		const XrHandJointVelocityEXT &v = out.velocities[j];
		EXPECT_EQ(v.velocityFlags, XR_SPACE_VELOCITY_LINEAR_VALID_BIT | XR_SPACE_VELOCITY_ANGULAR_VALID_BIT);
		EXPECT_NEAR(v.linearVelocity.x, 0.0f, 1e-5f);
		EXPECT_NEAR(v.linearVelocity.y, 0.0f, 1e-5f);
		EXPECT_NEAR(v.linearVelocity.z, -1.0f, 1e-5f);
		EXPECT_NEAR(v.angularVelocity.y, 0.0f, 1e-5f);
	}
}

TEST(HandJoints, WhichSourceAnswers)
{
	const XrHandTrackingDataSourceEXT unobstructed = XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT;
	const XrHandTrackingDataSourceEXT controller = XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT;
	// Expected record entries: each device name followed by the input-name number it was queried
	// with.
	const std::string U = "Optical hand 518", C = "Glove 1030";
	struct row
	{
		const char *label;
		std::vector<XrHandTrackingDataSourceEXT> requested;
		bool optical_active, glove_active;
		std::vector<std::string> asked;
		bool active;
		XrHandTrackingDataSourceEXT source;
	};
	// Each row gives the requested sources, whether each device sees the hand, the queries
	// expected in order, and the outcome; a source that does not see the hand sends the runtime on
	// to the next. In row two, the default order asks the optical device first; it is blind, so
	// the glove is asked and answers as the controller source.
	const row rows[] = {
	    {"default order, optical sees the hand", {}, true, true, {U}, true, unobstructed},
	    {"default order, only the glove sees it", {}, false, true, {U, C}, true, controller},
	    {"both requested: the conforming source first", {unobstructed, controller}, true, true, {C}, true, controller},
	    {"both requested, glove blind", {controller, unobstructed}, true, false, {C, U}, true, unobstructed},
	    {"only the glove requested, glove blind", {controller}, true, false, {C}, false, unobstructed},
	    {"nobody sees the hand", {}, false, false, {U, C}, false, unobstructed},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		hands_fixture f;
		f.add_left(make_hand("Optical hand", KVB_INPUT_HT_UNOBSTRUCTED_LEFT, r.optical_active),
		           make_hand("Glove", KVB_INPUT_HT_CONFORMING_LEFT, r.glove_active));
		XrHandTrackerEXT tracker = f.tracker(r.requested);
		// Cleared after tracker creation, so only queries made by the locate call are compared.
		g_hand_calls.clear();
		joint_output out;
		ASSERT_EQ(locate(f, tracker, out), XR_SUCCESS);
		EXPECT_EQ(g_hand_calls, r.asked);
		if (r.active) {
			EXPECT_TRUE(out.locations.isActive);
			EXPECT_EQ(out.state.dataSource, r.source);
			EXPECT_NE(out.joints[0].locationFlags, 0u);
		} else {
			// When no asked source sees the hand, every output is cleared, including the state's
			// isActive.
			EXPECT_TRUE(out.all_cleared());
		}
	}
}

TEST(HandJoints, EverythingClearedWithoutALocation)
{
	struct row
	{
		const char *label;
		bool placed;      // the device has a place in the space tree
		bool in_role;     // the device stays in its role
		uint32_t hand_flags;
	};
	// Three ways to end up with no location: no space for the device, a hand pose with no flags,
	// and an emptied role. The call still succeeds in each.
	const row rows[] = {
	    {"device not in the space tree", false, true, 0x3f},
	    {"hand pose without any flag", true, true, 0},
	    {"no device in the roles any more", true, false, 0x3f},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		hands_fixture f;
		fake_hand *h = make_hand("Optical hand", KVB_INPUT_HT_UNOBSTRUCTED_LEFT, true);
		h->set.hand_pose.relation_flags = r.hand_flags;
		f.add_left(h, nullptr, r.placed);
		XrHandTrackerEXT tracker = f.tracker();
		// Empties the role only after the tracker exists, repeating add_left's finalize and
		// generation bump so the change is seen.
		if (!r.in_role) {
			auto *usysds = (u_system_devices_static *)f.inst()->system.xsysd;
			usysds->base.static_roles.hand_tracking.unobstructed.left = nullptr;
			u_system_devices_static_finalize(usysds, nullptr, nullptr, nullptr);
			usysds->cached.generation_id = ++g_generation;
		}
		joint_output out;
		EXPECT_EQ(locate(f, tracker, out), XR_SUCCESS);
		EXPECT_TRUE(out.all_cleared());
	}
}

TEST(HandJoints, DeviceFailures)
{
	struct row
	{
		kvb_result device_result;
		XrResult expected;
		bool lost;
	};
	// An IPC failure from the device becomes XR_ERROR_INSTANCE_LOST and marks the session lost.
	// Not-implemented becomes XR_ERROR_RUNTIME_FAILURE and leaves the session as it was. Both
	// print the failed-call message.
	const row rows[] = {
	    {KVB_ERROR_IPC_FAILURE, XR_ERROR_INSTANCE_LOST, true},
	    {KVB_ERROR_NOT_IMPLEMENTED, XR_ERROR_RUNTIME_FAILURE, false},
	};
	for (const row &r : rows) {
		hands_fixture f;
		fake_hand *h = make_hand("Optical hand", KVB_INPUT_HT_UNOBSTRUCTED_LEFT, true);
		h->result = r.device_result;
		f.add_left(h, nullptr);
		XrHandTrackerEXT tracker = f.tracker();
		joint_output out;
		std::string err;
		EXPECT_EQ(locate(f, tracker, out, &err), r.expected) << r.device_result;
		EXPECT_NE(err.find("Call to kvb_device_get_hand_tracking failed"), std::string::npos) << err;
		EXPECT_EQ(f.sess->lost, r.lost);
		if (r.lost) {
			// Once the session is lost, the next locate is refused before reaching the device.
			EXPECT_EQ(locate(f, tracker, out, &err), XR_ERROR_SESSION_LOST);
		}
	}
}

TEST(HandJoints, LocateChecksInOrder)
{
	hands_fixture f;
	f.add_left(make_hand("Optical hand", KVB_INPUT_HT_UNOBSTRUCTED_LEFT, true), nullptr);
	XrHandTrackerEXT tracker = f.tracker();

	// Each row spoils exactly one input of an otherwise valid call, so its expected result and
	// message belong to that one check.
	struct row
	{
		const char *label;
		void (*spoil)(XrHandJointsLocateInfoEXT &, joint_output &, XrHandTrackerEXT);
		bool null_info, null_locations;
		XrResult expected;
		const char *message;
	};
	// 42 in the messages is the numeric value of XR_TYPE_SPACE_LOCATION, which the type checks
	// print. For the "another kind" row only the message prefix is matched, since the printed
	// handle value changes from run to run.
	const row rows[] = {
	    {"null info", nullptr, true, false, XR_ERROR_VALIDATION_FAILURE, "(locateInfo == NULL)"},
	    {"info type", [](auto &i, auto &, auto) { i.type = XR_TYPE_SPACE_LOCATION; }, false, false,
	     XR_ERROR_VALIDATION_FAILURE, "(locateInfo->type == 42)"},
	    {"null locations", nullptr, false, true, XR_ERROR_VALIDATION_FAILURE, "(locations == NULL)"},
	    {"locations type", [](auto &, auto &o, auto) { o.locations.type = XR_TYPE_SPACE_LOCATION; }, false, false,
	     XR_ERROR_VALIDATION_FAILURE, "(locations->type == 42)"},
	    {"null joints", [](auto &, auto &o, auto) { o.locations.jointLocations = nullptr; }, false, false,
	     XR_ERROR_VALIDATION_FAILURE, "(locations->jointLocations == NULL)"},
	    {"null base", [](auto &i, auto &, auto) { i.baseSpace = XR_NULL_HANDLE; }, false, false,
	     XR_ERROR_HANDLE_INVALID, "(locateInfo->baseSpace == NULL)"},
	    {"base of another kind", [](auto &i, auto &, auto t) { i.baseSpace = (XrSpace)(uintptr_t)t; }, false, false,
	     XR_ERROR_HANDLE_INVALID, "(locateInfo->baseSpace == "},
	    {"time 0", [](auto &i, auto &, auto) { i.time = 0; }, false, false, XR_ERROR_TIME_INVALID,
	     "(time == 0) is not a valid time."},
	    {"25 joints", [](auto &, auto &o, auto) { o.locations.jointCount = 25; }, false, false,
	     XR_ERROR_VALIDATION_FAILURE, "joint count must be 26, not 25\n"},
	    {"no velocities", [](auto &, auto &o, auto) { o.vel.jointCount = 0; }, false, false,
	     XR_ERROR_VALIDATION_FAILURE, "XrHandJointVelocitiesEXT joint count must be >0, is 0\n"},
	    {"27 velocities", [](auto &, auto &o, auto) { o.vel.jointCount = 27; }, false, false,
	     XR_ERROR_VALIDATION_FAILURE, "XrHandJointVelocitiesEXT joint count must be 26, not 27\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		joint_output out;
		// Built fresh for each row, so one row's spoil cannot reach the next.
		XrHandJointsLocateInfoEXT info = {XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT};
		info.baseSpace = f.local;
		info.time = f.now();
		if (r.spoil != nullptr) {
			r.spoil(info, out, tracker);
		}
		fflush(stderr);
		testing::internal::CaptureStderr();
		// The null rows pass nullptr here, because a spoil function can only edit structures that
		// already exist.
		XrResult ret = oxr_xrLocateHandJointsEXT(tracker, r.null_info ? nullptr : &info,
		                                         r.null_locations ? nullptr : &out.locations);
		fflush(stderr);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(ret, r.expected);
		EXPECT_NE(err.find(r.message), std::string::npos) << err;
		// The 0xff preset left in joint 0 shows that no location was written by any refused call.
		EXPECT_EQ(out.joints[0].locationFlags, 0xffu) << "nothing written on a refusal";
	}
}

// Body of the child process started with OXR_HAND_TRACKING_PRIORITIZE_CONFORMING set: requests
// unobstructed then controller while both devices see the hand, and prints each query and the
// resulting source. Exit code 2 means the locate failed; 3 means an assertion failed during setup.
int
prioritize_conforming_child()
{
	// Binary mode keeps "\n" from becoming CRLF, since the parent searches for lines joined by
	// "\n".
	_setmode(_fileno(stdout), _O_BINARY);
	hands_fixture f;
	f.add_left(make_hand("Optical hand", KVB_INPUT_HT_UNOBSTRUCTED_LEFT, true),
	           make_hand("Glove", KVB_INPUT_HT_CONFORMING_LEFT, true));
	XrHandTrackerEXT tracker =
	    f.tracker({XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT, XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT});
	g_hand_calls.clear();
	joint_output out;
	if (locate(f, tracker, out) != XR_SUCCESS) {
		return 2;
	}
	for (const std::string &call : g_hand_calls) {
		printf("asked %s\n", call.c_str());
	}
	printf("source %d\n", (int)out.state.dataSource);
	return testing::Test::HasFailure() ? 3 : 0;
}

TEST(HandJoints, PrioritizeConformingOptionSwapsTheRequestedOrder)
{
	// Runs in a child so the environment variable is set for that process alone.
	hvn_test::child_result r =
	    hvn_test::run_child("prioritize_conforming", {{"OXR_HAND_TRACKING_PRIORITIZE_CONFORMING", std::string("1")}});
	ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
	// Without the option, this request asks the glove first (see WhichSourceAnswers). With it, the
	// optical device is asked and answers: 1 is XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT in
	// the standard, and no "Glove" line means the glove was never asked.
	EXPECT_NE(r.out.find("asked Optical hand 518\nsource 1\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("Glove"), std::string::npos) << r.out;
}

/*
 *
 * Force-feedback curl system property.
 *
 */

TEST(SystemProperties, ForceFeedbackCurlFromTheHandTrackers)
{
	// Neither XR_TRUE nor XR_FALSE, so any write to the field shows up.
	const XrBool32 untouched = 7;
	const struct
	{
		const char *label;
		bool extension;
		bool hand;          // a device in the unobstructed left role
		bool glove;         // a device in the conforming left role
		bool glove_pushes;  // the glove has force feedback
		XrBool32 want;
	} cases[] = {
	    {"glove with force feedback", true, true, true, true, XR_TRUE},
	    {"only the glove", true, false, true, true, XR_TRUE},
	    {"hand trackers without force feedback", true, true, true, false, XR_FALSE},
	    {"no hand tracker", true, false, false, false, XR_FALSE},
	    {"extension not enabled", false, true, true, true, untouched},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// The data-source extension is left out, as no case here reads a source state.
		hands_fixture f(false, c.extension ? std::vector<const char *>{"XR_PLXX_force_feedback_curl"}
		                                   : std::vector<const char *>{});
		fake_hand *glove = nullptr;
		if (c.glove) {
			glove = make_hand("Glove", KVB_INPUT_HT_CONFORMING_LEFT, true);
			glove->base.supported.force_feedback = c.glove_pushes;
		}
		// When neither device exists add_left is skipped, leaving both left roles empty.
		if (c.hand || c.glove) {
			f.add_left(c.hand ? make_hand("Optical hand", KVB_INPUT_HT_UNOBSTRUCTED_LEFT, true) : nullptr, glove);
		}

		// Only the first structure of the type in the chain is filled.
		XrSystemForceFeedbackCurlPropertiesPLXX second = {XR_TYPE_SYSTEM_FORCE_FEEDBACK_CURL_PROPERTIES_PLXX};
		second.supportsForceFeedbackCurl = untouched;
		XrSystemForceFeedbackCurlPropertiesPLXX curl = {XR_TYPE_SYSTEM_FORCE_FEEDBACK_CURL_PROPERTIES_PLXX, &second};
		curl.supportsForceFeedbackCurl = untouched;
		XrSystemProperties props = {XR_TYPE_SYSTEM_PROPERTIES, &curl};
		ASSERT_EQ(oxr_xrGetSystemProperties(f.instance, f.system, &props), XR_SUCCESS);
		// XR_TRUE only when the conforming device supports force feedback, whatever the
		// unobstructed role holds; with the extension off the field stays 7.
		EXPECT_EQ(curl.supportsForceFeedbackCurl, c.want);
		EXPECT_EQ(second.supportsForceFeedbackCurl, untouched);
	}
}

/*
 *
 * Workspace view rig.
 *
 */

std::vector<kvb_view_rig> g_rigs;
// Returned by record_rig; the "rejected" row sets it false to get XR_ERROR_RUNTIME_FAILURE.
bool g_rig_answer = true;

// Installed as the compositor's set_workspace_view_rig operation: keeps a copy of each rig it
// receives and answers with g_rig_answer.
bool
record_rig(kvb_system_compositor *, const kvb_view_rig *rig)
{
	g_rigs.push_back(*rig);
	return g_rig_answer;
}

TEST(WorkspaceViewRig, ChecksAndWhatTheCompositorGets)
{
	// Camera rig at (1, 2, 3) with convergence 0.5, vertical fov 4.0 and metersToVirtual 0; the
	// clamp check below shows what the last two become.
	XrCameraRigHVN camera = {(XrStructureType)XR_TYPE_CAMERA_RIG_HVN, nullptr, {{0, 0, 0, 1}, {1, 2, 3}}, 1.0f,
	                         1.0f, 0.5f, 4.0f, 0.0f};
	// Display rig at z = -1 with virtual display height 0.5, all values in range.
	XrDisplayRigHVN display = {(XrStructureType)XR_TYPE_DISPLAY_RIG_HVN, nullptr, {{0, 0, 0, 1}, {0, 0, -1}}, 0.5f,
	                           1.0f, 1.0f, 1.0f};
	// A structure type the call does not accept as a rig.
	XrSpaceLocation wrong = {XR_TYPE_SPACE_LOCATION};
	struct row
	{
		const char *label;
		bool active, has_op, answer;
		const void *rig;
		XrResult expected;
		const char *message; // in the log, "" for none expected
		int sent_kind;       // -1: nothing sent
	};
	// sent_kind is the kind that reaches the compositor: 0 for a clear, 1 for a display rig, 2 for
	// a camera rig, and -1 when a check refuses the call first.
	const row rows[] = {
	    {"not the workspace controller", false, true, true, &camera, XR_ERROR_VALIDATION_FAILURE,
	     "xrSetWorkspaceViewRigHVN: caller is not the active workspace controller", -1},
	    {"compositor without the operation", true, false, true, &camera, XR_ERROR_FUNCTION_UNSUPPORTED,
	     "xrSetWorkspaceViewRigHVN: not supported by this compositor", -1},
	    {"another structure", true, true, true, &wrong, XR_ERROR_VALIDATION_FAILURE,
	     "xrSetWorkspaceViewRigHVN: rig must be XrDisplayRigHVN, XrCameraRigHVN, or NULL", -1},
	    {"null clears", true, true, true, nullptr, XR_SUCCESS, "", 0},
	    {"camera rig out of range", true, true, true, &camera, XR_SUCCESS,
	     "xrSetWorkspaceViewRigHVN: camera rig value(s) out of range — clamped", 2},
	    {"display rig in range", true, true, true, &display, XR_SUCCESS, "", 1},
	    {"rejected", true, true, false, &display, XR_ERROR_RUNTIME_FAILURE,
	     "xrSetWorkspaceViewRigHVN: compositor rejected the rig", 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		views_fixture f;
		ASSERT_EQ(f.create({"XR_HVN_view_rig"}), XR_SUCCESS);
		kvb_system_compositor *xsysc = f.inst()->system.xsysc;
		ASSERT_NE(xsysc, nullptr);
		// Restored right after the call, before any ASSERT below can leave the loop body, so the
		// real operation is back in place.
		auto saved = xsysc->set_workspace_view_rig;
		xsysc->set_workspace_view_rig = r.has_op ? record_rig : nullptr;
		// Set per row to decide whether this session counts as the workspace controller.
		f.sess->workspace_active = r.active;
		g_rigs.clear();
		g_rig_answer = r.answer;

		fflush(stderr);
		testing::internal::CaptureStderr();
		XrResult ret = oxr_xrSetWorkspaceViewRigHVN(f.session, (const XrBaseInStructure *)r.rig);
		fflush(stderr);
		std::string err = testing::internal::GetCapturedStderr();
		xsysc->set_workspace_view_rig = saved;

		EXPECT_EQ(ret, r.expected);
		// An empty message means the call must log nothing that names the function.
		if (r.message[0] != '\0') {
			EXPECT_NE(err.find(r.message), std::string::npos) << err;
		} else {
			EXPECT_EQ(err.find("xrSetWorkspaceViewRigHVN"), std::string::npos) << err;
		}
		if (r.sent_kind < 0) {
			EXPECT_TRUE(g_rigs.empty());
			continue;
		}
		ASSERT_EQ(g_rigs.size(), 1u);
		EXPECT_EQ((int)g_rigs[0].kind, r.sent_kind);
		// Half of the clamped 3.13 rad is 1.565, whose tangent is the half_fov_tangent sent; the
		// pose passes through unchanged.
		if (r.sent_kind == 2) {
			// verticalFov 4.0 is clamped to 3.13; metersToVirtual 0 becomes 1.
			EXPECT_FLOAT_EQ(g_rigs[0].half_fov_tangent, std::tan(1.565f));
			EXPECT_FLOAT_EQ(g_rigs[0].meters_to_virtual, 1.0f);
			EXPECT_FLOAT_EQ(g_rigs[0].convergence_diopters, 0.5f);
			EXPECT_FLOAT_EQ(g_rigs[0].pose.position.z, 3.0f);
		}
		if (r.sent_kind == 1) {
			EXPECT_FLOAT_EQ(g_rigs[0].virtual_display_height, 0.5f);
			EXPECT_FLOAT_EQ(g_rigs[0].pose.position.z, -1.0f);
		}
	}
}

/*
 *
 * Space descriptions.
 *
 */

std::string
describe(oxr_space *spc, const char *prefix)
{
	// Collects the printed text in store and length. store stays null when nothing was printed,
	// which yields an empty string; the buffer is freed after the copy.
	oxr_sink_logger slog = {};
	oxr_print_space(&slog, spc, prefix);
	std::string text = slog.store != nullptr ? std::string(slog.store, slog.length) : std::string();
	oxr_sink_log_free(&slog);
	return text;
}

TEST(SpaceDescription, KindThenOffset)
{
	views_fixture f;
	ASSERT_EQ(f.create({}), XR_SUCCESS);
	XrSpace local = f.reference_space(XR_REFERENCE_SPACE_TYPE_LOCAL, {{0, k_yaw90, 0, k_yaw90}, {0.25f, 1.5f, -2}});
	// A described space gives its kind, then its offset as position and quaternion x, y, z, w,
	// each with six decimals.
	EXPECT_EQ(describe((oxr_space *)oxr_handle_address((uint64_t)local), "space"),
	          "\n\tspace.type: local"
	          "\n\tspace.offset: (0.250000, 1.500000, -2.000000) (0.000000, 0.707107, 0.000000, 0.707107)");

	struct row
	{
		uint32_t space_type;
		const char *kind;
	};
	// LOCAL_FLOOR and XDEV fall back to "unknown_space"; the action type prints its active state.
	const row rows[] = {
	    {OXR_SPACE_TYPE_REFERENCE_VIEW, "view"},
	    {OXR_SPACE_TYPE_REFERENCE_STAGE, "stage"},
	    {OXR_SPACE_TYPE_REFERENCE_UNBOUNDED, "unbounded"},
	    {5, "combined_eye"},
	    {OXR_SPACE_TYPE_REFERENCE_LOCAL_FLOOR, "unknown_space"},
	    {OXR_SPACE_TYPE_XDEV, "unknown_space"},
	    {OXR_SPACE_TYPE_ACTION, "action (inactive)"}, // no action with that key is attached
	};
	for (const row &r : rows) {
		// Built on the stack rather than through the API, so any space type can be described; only
		// the session, type, action fields and pose are set.
		oxr_space spc = {};
		spc.sess = f.sess;
		spc.space_type = r.space_type;
		// No attached action has key 4242, which gives "action (inactive)".
		spc.action.act_key = 4242;
		spc.action.subaction_paths.any = true;
		spc.pose = {{0, 0, 0, 1}, {1, 2, 3}};
		EXPECT_EQ(describe(&spc, "base"), std::string("\n\tbase.type: ") + r.kind +
		                                      "\n\tbase.offset: (1.000000, 2.000000, 3.000000) (0.000000, 0.000000, "
		                                      "0.000000, 1.000000)")
		    << r.kind;
	}
}

/*
 *
 * Debug descriptions printed by space and view location.
 *
 */

// An action space whose action is not attached: it has no node, so nothing
// can be located against it.
oxr_space
unbound_action_space(oxr_session *sess)
{
	// Returned by value; callers pass the address of their own copy, which must outlive every call
	// it is given to.
	oxr_space spc = {};
	spc.sess = sess;
	spc.space_type = OXR_SPACE_TYPE_ACTION;
	spc.action.act_key = 4242;
	spc.action.subaction_paths.any = true;
	spc.pose = {{0, 0, 0, 1}, {0, 0, 0}};
	return spc;
}

// Body of the child for the space-description test; the descriptions go to stderr when the parent
// sets OXR_DEBUG_SPACES. Exit codes 2 to 4 mark which step failed.
int
debug_spaces_child()
{
	// Lines are compared byte for byte: no CR inserted.
	_setmode(_fileno(stdout), _O_BINARY);
	_setmode(_fileno(stderr), _O_BINARY);
	views_fixture f;
	if (f.create({}) != XR_SUCCESS) {
		return 2;
	}
	// Turned 90 degrees left at (0.25, 1.5, -2) from LOCAL, against a base at (0, 1, 0) with no
	// turn. The relation is (0.25, 1.5 - 1, -2) = (0.25, 0.5, -2), keeping the turn, as the parent
	// expects.
	XrSpace space = f.reference_space(XR_REFERENCE_SPACE_TYPE_LOCAL, {{0, k_yaw90, 0, k_yaw90}, {0.25f, 1.5f, -2}});
	XrSpace base = f.reference_space(XR_REFERENCE_SPACE_TYPE_LOCAL, {{0, 0, 0, 1}, {0, 1, 0}});
	XrSpaceLocation loc = {XR_TYPE_SPACE_LOCATION};
	if (oxr_xrLocateSpace(space, base, f.now(), &loc) != XR_SUCCESS) {
		return 3;
	}
	// This space has no handle, so the internal oxr_space_locate is called directly; success with
	// no flags is the expected outcome for an unbound action.
	oxr_space action = unbound_action_space(f.sess);
	oxr_logger log;
	oxr_logger_init(&log, "xrLocateSpace");
	// Reset so that flags left by the previous locate cannot pass the zero check.
	loc = {XR_TYPE_SPACE_LOCATION};
	if (oxr_space_locate(&log, &action, (oxr_space *)oxr_handle_address((uint64_t)base), f.now(), &loc) != XR_SUCCESS ||
	    loc.locationFlags != 0) {
		return 4;
	}

	// Several spaces at once: each is described, then the base, then one
	// line per space that got no location.
	oxr_logger_init(&log, "xrLocateSpaces");
	oxr_space *spcs[2] = {(oxr_space *)oxr_handle_address((uint64_t)space), &action};
	XrSpaceLocationData data[2] = {};
	XrSpaceLocations locs = {XR_TYPE_SPACE_LOCATIONS, nullptr, 2, data};
	// Prints the result and both flag sets for the parent. "0 flags 15 0" is success, with the
	// four valid and tracked bits for space 0 and nothing for space 1.
	XrResult ret = oxr_spaces_locate(&log, spcs, 2, (oxr_space *)oxr_handle_address((uint64_t)base), f.now(), &locs);
	printf("spaces result %d flags %llu %llu\n", (int)ret, (unsigned long long)data[0].locationFlags,
	       (unsigned long long)data[1].locationFlags);
	fflush(stdout);
	return 0;
}

TEST(DebugDescriptions, SpaceLocationNamesBothSpacesAndTheRelation)
{
	// The first run gives the variable no value (std::nullopt) and must print no descriptions; the
	// second sets it to 1.
	hvn_test::child_result off = hvn_test::run_child("debug_spaces", {{"OXR_DEBUG_SPACES", std::nullopt}});
	ASSERT_EQ(off.exit_code, 0) << off.out << off.err;
	EXPECT_EQ(off.err.find("space.type"), std::string::npos) << off.err;

	hvn_test::child_result r = hvn_test::run_child("debug_spaces", {{"OXR_DEBUG_SPACES", std::string("1")}});
	ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
	// For a located pair: both descriptions, then the relation with its pose and zero velocities.
	const char *located = "LOG in xrLocateSpace: "
	                      "\n\tspace.type: local"
	                      "\n\tspace.offset: (0.250000, 1.500000, -2.000000) (0.000000, 0.707107, 0.000000, 0.707107)"
	                      "\n\tbaseSpace.type: local"
	                      "\n\tbaseSpace.offset: (0.000000, 1.000000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	                      "\n\trelation.pose: (0.250000, 0.500000, -2.000000) (0.000000, 0.707107, 0.000000, 0.707107)"
	                      "\n\trelation.linear_velocity: (0.000000, 0.000000, 0.000000)"
	                      "\n\trelation.angluar_velocity: (0.000000, 0.000000, 0.000000)"
	                      "\n";
	EXPECT_NE(r.err.find(located), std::string::npos) << r.err;
	// For the unbound action space, a single "Returning invalid pose" line takes the place of the
	// relation lines.
	const char *invalid = "LOG in xrLocateSpace: "
	                      "\n\tspace.type: action (inactive)"
	                      "\n\tspace.offset: (0.000000, 0.000000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	                      "\n\tbaseSpace.type: local"
	                      "\n\tbaseSpace.offset: (0.000000, 1.000000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	                      "\n\tReturning invalid pose"
	                      "\n";
	EXPECT_NE(r.err.find(invalid), std::string::npos) << r.err;

	// The located local space is valid, the unbound action space is not.
	EXPECT_NE(r.out.find("spaces result 0 flags 15 0"), std::string::npos) << r.out;
	// Several spaces: each space's description in input order, the base once, then a line naming
	// the index that got no location.
	const char *several = "LOG in xrLocateSpaces: "
	                      "\n\tspace.type: local"
	                      "\n\tspace.offset: (0.250000, 1.500000, -2.000000) (0.000000, 0.707107, 0.000000, 0.707107)"
	                      "\n\tspace.type: action (inactive)"
	                      "\n\tspace.offset: (0.000000, 0.000000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	                      "\n\tbaseSpace.type: local"
	                      "\n\tbaseSpace.offset: (0.000000, 1.000000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	                      "\n\tReturning invalid pose locations->locations[1]"
	                      "\n";
	EXPECT_NE(r.err.find(several), std::string::npos) << r.err;
	// The run without the variable must not describe the several-spaces call either.
	EXPECT_EQ(off.err.find("xrLocateSpaces: "), std::string::npos) << off.err;
}

// Body of the child for the view-description test; the parent sets OXR_DEBUG_VIEWS. Exit codes 2
// to 5 mark which step failed.
int
debug_views_child()
{
	// Lines are compared byte for byte: no CR inserted.
	_setmode(_fileno(stdout), _O_BINARY);
	_setmode(_fileno(stderr), _O_BINARY);
	views_fixture f;
	if (f.create({}) != XR_SUCCESS) {
		return 2;
	}
	XrSpace local = f.reference_space(XR_REFERENCE_SPACE_TYPE_LOCAL, {{0, 0, 0, 1}, {0, 0.5f, 0}});
	// Stereo views at display time 123456789, in a LOCAL space raised 0.5 m.
	XrViewLocateInfo info = {XR_TYPE_VIEW_LOCATE_INFO, nullptr, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
	                         123456789, local};
	XrViewState state = {XR_TYPE_VIEW_STATE};
	XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
	uint32_t count = 0;
	// A capacity query locates nothing and describes nothing.
	if (oxr_xrLocateViews(f.session, &info, &state, 0, &count, nullptr) != XR_SUCCESS) {
		return 3;
	}
	// The second call, with room for both views, does the locating and describing.
	if (oxr_xrLocateViews(f.session, &info, &state, 2, &count, views) != XR_SUCCESS) {
		return 4;
	}
	// What the application got, for the parent to compare with the description.
	for (const XrView &v : views) {
		printf("view (%f, %f, %f) (%f, %f, %f, %f) fov (%f, %f, %f, %f)\n", v.pose.position.x, v.pose.position.y,
		       v.pose.position.z, v.pose.orientation.x, v.pose.orientation.y, v.pose.orientation.z,
		       v.pose.orientation.w, v.fov.angleLeft, v.fov.angleRight, v.fov.angleUp, v.fov.angleDown);
	}

	oxr_space action = unbound_action_space(f.sess);
	// The internal call is given the stack action space's address as the space handle.
	info.space = (XrSpace)(uintptr_t)&action;
	info.displayTime = 987654321;
	oxr_logger log;
	oxr_logger_init(&log, "xrLocateViews");
	// The second described call: the action space cannot be located, so the view state flags must
	// come back 0.
	if (oxr_session_locate_views(&log, f.sess, &info, &state, 2, &count, views) != XR_SUCCESS ||
	    state.viewStateFlags != 0) {
		return 5;
	}
	fflush(stdout);
	return 0;
}

TEST(DebugDescriptions, ViewLocationDescribesInputsAndViews)
{
	hvn_test::child_result off = hvn_test::run_child("debug_views", {{"OXR_DEBUG_VIEWS", std::nullopt}});
	ASSERT_EQ(off.exit_code, 0) << off.out << off.err;
	EXPECT_EQ(off.err.find("viewLocateInfo->displayTime"), std::string::npos) << off.err;

	hvn_test::child_result r = hvn_test::run_child("debug_views", {{"OXR_DEBUG_VIEWS", std::string("1")}});
	ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

	// The test head sees its views 31.5 mm either side of its centre with
	// +-0.6 rad fovs; the head is 1.6 m above the device, whose origin is
	// 2.1 m below the base (LOCAL, itself 1.6 m up, raised 0.5 m).
	const char *located =
	    "LOG in xrLocateViews: "
	    "\n\tviewLocateInfo->displayTime: 123456789"
	    "\n\tviewLocateInfo->space.type: local"
	    "\n\tviewLocateInfo->space.offset: (0.000000, 0.500000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	    "\n\txdev.view[0].fov: (-0.600000, 0.600000, 0.600000, -0.600000)"
	    "\n\txdev.view[0].pose: (-0.031500, 0.000000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	    "\n\txdev.view[1].fov: (-0.600000, 0.600000, 0.600000, -0.600000)"
	    "\n\txdev.view[1].pose: (0.031500, 0.000000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	    "\n\tT_xdev_head.pose: (0.000000, 1.600000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	    "\n\tT_xdev_head.linear_velocity: (0.000000, 0.000000, 0.000000)"
	    "\n\tT_xdev_head.angluar_velocity: (0.000000, 0.000000, 0.000000)"
	    "\n\tT_base_xdev.pose: (0.000000, -2.100000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	    "\n\tT_base_xdev.linear_velocity: (0.000000, 0.000000, 0.000000)"
	    "\n\tT_base_xdev.angluar_velocity: (0.000000, 0.000000, 0.000000)"
	    "\n\tview[0].fov: (-0.600000, 0.600000, 0.600000, -0.600000)"
	    "\n\tview[0].pose: (-0.031500, -0.500000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	    "\n\tview[1].fov: (-0.600000, 0.600000, 0.600000, -0.600000)"
	    "\n\tview[1].pose: (0.031500, -0.500000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	    "\n";
	// Worked: head 1.6 m above the device, device 2.1 m below the base, so each view's y is 1.6 -
	// 2.1 = -0.5, and x keeps the 31.5 mm eye offset.
	EXPECT_NE(r.err.find(located), std::string::npos) << r.err;
	// The described views are the ones the application got.
	EXPECT_NE(r.out.find("view (-0.031500, -0.500000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000) fov "
	                     "(-0.600000, 0.600000, 0.600000, -0.600000)\n"
	                     "view (0.031500, -0.500000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000) fov "
	                     "(-0.600000, 0.600000, 0.600000, -0.600000)\n"),
	          std::string::npos)
	    << r.out;

	const char *invalid =
	    "LOG in xrLocateViews: "
	    "\n\tviewLocateInfo->displayTime: 987654321"
	    "\n\tviewLocateInfo->space.type: action (inactive)"
	    "\n\tviewLocateInfo->space.offset: (0.000000, 0.000000, 0.000000) (0.000000, 0.000000, 0.000000, 1.000000)"
	    "\n\tReturning invalid poses"
	    "\n";
	EXPECT_NE(r.err.find(invalid), std::string::npos) << r.err;
	// One description per located call: the capacity query printed none.
	size_t n = 0;
	// Searching again from at + 1 steps past each match start, so each occurrence is counted once.
	for (size_t at = r.err.find("LOG in xrLocateViews:"); at != std::string::npos;
	     at = r.err.find("LOG in xrLocateViews:", at + 1)) {
		n++;
	}
	// Exactly the located call and the invalid call; a description from the capacity query would
	// make three.
	EXPECT_EQ(n, 2u) << r.err;
}

} // namespace

int
main(int argc, char **argv)
{
	// Hands test_main the child bodies under the same names that run_child is given.
	return hvn_test::test_main(argc, argv, {{"prioritize_conforming", prioritize_conforming_child},
	                                               {"debug_spaces", debug_spaces_child},
	                                               {"debug_views", debug_views_child}});
}

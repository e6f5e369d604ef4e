// The space overseer: locating through the tree, reference-space use,
// recentring, offsets, per-session local spaces and the rig.

#include "m_api.h"
#include "log_capture.h"
#include "test_system.h"
#include "u_space_overseer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Stands in for the session sink and records every pushed event.
struct capture_sink
{
	// Must stay the first member: capture_push casts the sink pointer back to capture_sink.
	kvb_session_event_sink base;
	std::vector<kvb_session_event> events;
	// What every push returns; a test sets it to an error to make event delivery fail.
	kvb_result ret = KVB_SUCCESS;
};

kvb_result
capture_push(kvb_session_event_sink *xses, const kvb_session_event *xse)
{
	auto *s = reinterpret_cast<capture_sink *>(xses);
	s->events.push_back(*xse);
	return s->ret;
}

// Orientation (x, y, z, w) comes first, then position, as in every pose literal in this file.
constexpr kvb_pose identity = {{0, 0, 0, 1}, {0, 0, 0}};

kvb_quat
axis_angle(float x, float y, float z, float angle)
{
	kvb_vec3 axis = {x, y, z};
	kvb_quat q;
	math_quat_from_axis_angle(angle, &axis, &q);
	return q;
}

kvb_space_relation
relation_of(const kvb_pose &pose)
{
	kvb_space_relation r{};
	// Every relation bit is set so the head reads as fully tracked.
	r.relation_flags = KVB_SPACE_RELATION_BITS_MASK;
	r.pose = pose;
	return r;
}

void
expect_pose(const kvb_pose &got, const kvb_pose &want, const char *what)
{
	SCOPED_TRACE(what);
	EXPECT_NEAR(got.position.x, want.position.x, 1e-5);
	EXPECT_NEAR(got.position.y, want.position.y, 1e-5);
	EXPECT_NEAR(got.position.z, want.position.z, 1e-5);
	// q and -q are the same rotation.
	const float dot = got.orientation.x * want.orientation.x + got.orientation.y * want.orientation.y +
	                  got.orientation.z * want.orientation.z + got.orientation.w * want.orientation.w;
	EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-5);
}

struct overseer_fixture : testing::Test
{
	// capture_push is installed as the push callback.
	capture_sink sink{{capture_push}, {}, KVB_SUCCESS};
	kvb_device *head = nullptr;
	u_space_overseer *uso = nullptr;
	kvb_space_overseer *xso = nullptr;
	// Tests change head_config and per_session before calling make(), which reads them.
	test_system::head_config head_config;
	bool per_session = false;

	void
	make()
	{
		head = test_system::head_device_create(head_config);
		ASSERT_NE(head, nullptr);
		uso = u_space_overseer_create(&sink.base);
		ASSERT_NE(uso, nullptr);
		xso = u_space_overseer_base(uso);
		// Local stands 1.6 m above the root; local floor stays at the root, as the locate table
		// expects.
		const kvb_pose local_offset = {{0, 0, 0, 1}, {0, 1.6f, 0}};
		u_space_overseer_legacy_setup(uso, &head, 1, head, &local_offset, false, per_session);
	}

	void
	set_head(const kvb_pose &pose)
	{
		test_system::head_device_set_pose(head, relation_of(pose));
	}

	kvb_space_relation
	locate(kvb_space *base, const kvb_pose &base_offset, kvb_space *space, const kvb_pose &offset)
	{
		kvb_space_relation r{};
		// Time 0 is passed. A failing call only marks the test failed and returns the zeroed
		// relation.
		EXPECT_EQ(kvb_space_overseer_locate_space(xso, base, &base_offset, 0, space, &offset, &r), KVB_SUCCESS);
		return r;
	}

	void
	TearDown() override
	{
		// The overseer is destroyed first, then the head. The rig test builds head, uso and xso
		// itself, so this still cleans up after it.
		kvb_space_overseer_destroy(&xso);
		kvb_device_destroy(&head);
	}
};

TEST_F(overseer_fixture, LocateTable)
{
	make();
	// p turns 0.5 rad about y and stands at (1, 2, 3).
	const kvb_pose p = {axis_angle(0, 1, 0, 0.5f), {1.0f, 2.0f, 3.0f}};
	kvb_pose p_inv;
	math_pose_invert(&p, &p_inv);

	kvb_space *offset_space = nullptr;
	ASSERT_EQ(kvb_space_overseer_create_offset_space(xso, xso->semantic.root, &p, &offset_space), KVB_SUCCESS);
	kvb_space *plain_space = nullptr;
	ASSERT_EQ(kvb_space_overseer_create_offset_space(xso, xso->semantic.root, &identity, &plain_space), KVB_SUCCESS);
	// Creating a space with the identity pose gives a plain space; any other pose gives an offset
	// space.
	EXPECT_EQ(plain_space->kind, (uint32_t)KVB_SPACE_KIND_PLAIN);
	EXPECT_EQ(offset_space->kind, (uint32_t)KVB_SPACE_KIND_OFFSET);

	const kvb_pose head_pose = {{0, 0, 0, 1}, {0.1f, 1.5f, -0.2f}};
	set_head(head_pose);

	kvb_space *root = xso->semantic.root;
	kvb_space *local = xso->semantic.local;
	kvb_space *floor = xso->semantic.local_floor;
	kvb_space *view = xso->semantic.view;

	struct row
	{
		const char *label;
		kvb_space *base;
		kvb_pose base_offset;
		kvb_space *space;
		kvb_pose offset;
		kvb_pose expected;
	} rows[] = {
	    {"offset space in the root", root, identity, offset_space, identity, p},
	    {"root in the offset space", offset_space, identity, root, identity, p_inv},
	    {"plain space in the root", root, identity, plain_space, identity, identity},
	    {"space offset alone", root, identity, root, p, p},
	    {"base offset alone", root, p, root, identity, p_inv},
	    {"local in the root", root, identity, local, identity, {{0, 0, 0, 1}, {0, 1.6f, 0}}},
	    {"local floor in the root", root, identity, floor, identity, identity},
	    {"local floor in local", local, identity, floor, identity, {{0, 0, 0, 1}, {0, -1.6f, 0}}},
	    {"view in the root", root, identity, view, identity, head_pose},
	    {"view in local", local, identity, view, identity, {{0, 0, 0, 1}, {0.1f, -0.1f, -0.2f}}},
	    {"local in view", view, identity, local, identity, {{0, 0, 0, 1}, {-0.1f, 0.1f, 0.2f}}},
	    {"offset within view, in view", view, identity, view, p, p},
	};

	for (const row &r : rows) {
		kvb_space_relation rel = locate(r.base, r.base_offset, r.space, r.offset);
		// The two lowest flag bits must both be set; the untracked-head test expects them clear.
		EXPECT_EQ(rel.relation_flags & 0x3u, 0x3u) << r.label;
		expect_pose(rel.pose, r.expected, r.label);
	}

	// Passing nullptr drops this test's reference and clears the pointer.
	kvb_space_reference(&offset_space, nullptr);
	kvb_space_reference(&plain_space, nullptr);
}

TEST_F(overseer_fixture, SpaceInItselfIsIdentityWithoutAskingTheDevice)
{
	make();
	// The head's pose-call count proves that view in view is answered without asking the device.
	const uint32_t calls = test_system::head_device_pose_calls(head);
	kvb_space_relation rel = locate(xso->semantic.view, identity, xso->semantic.view, identity);
	// A space located in itself gets all six low flag bits, not just the lowest two.
	EXPECT_EQ(rel.relation_flags, 0x3fu);
	expect_pose(rel.pose, identity, "view in view");
	EXPECT_EQ(test_system::head_device_pose_calls(head), calls);
}

TEST_F(overseer_fixture, UntrackedHeadGivesAnInvalidViewRelation)
{
	make();
	// Locating still returns success when the head fails; only the flags show the relation is
	// invalid.
	test_system::head_device_set_pose_result(head, KVB_ERROR_POSE_NOT_ACTIVE);
	kvb_space_relation rel = locate(xso->semantic.root, identity, xso->semantic.view, identity);
	EXPECT_EQ(rel.relation_flags & 0x3u, 0u);
}

TEST_F(overseer_fixture, LocateSpacesWalksOnceForNearlyEqualEntries)
{
	make();
	set_head({{0, 0, 0, 1}, {0.2f, 1.4f, 0.0f}});
	const kvb_pose a = {{0, 0, 0, 1}, {0.1f, 0.0f, 0.0f}};
	// b differs from a by 5e-6 m, close enough to count as the same entry. So one device call
	// serves both, and both outputs are byte-identical.
	const kvb_pose b = {{0, 0, 0, 1}, {0.1f + 5e-6f, 0.0f, 0.0f}};
	// The null space in the last slot comes with flags preset to 0x3f, to prove the overseer
	// clears them rather than leaving them.
	kvb_space *spaces[3] = {xso->semantic.view, xso->semantic.view, nullptr};
	const kvb_pose offsets[3] = {a, b, identity};
	kvb_space_relation out[3];
	out[2].relation_flags = 0x3f;

	const uint32_t calls = test_system::head_device_pose_calls(head);
	ASSERT_EQ(kvb_space_overseer_locate_spaces(xso, xso->semantic.root, &identity, 0, spaces, 3, offsets, out),
	          KVB_SUCCESS);
	EXPECT_EQ(test_system::head_device_pose_calls(head), calls + 1);
	EXPECT_EQ(memcmp(&out[0], &out[1], sizeof(kvb_space_relation)), 0);
	// Head x 0.2 plus offset x 0.1.
	EXPECT_NEAR(out[0].pose.position.x, 0.3f, 1e-5);
	EXPECT_EQ(out[2].relation_flags, 0u);
}

TEST_F(overseer_fixture, LocateDeviceGivesItsOriginsPlace)
{
	make();
	kvb_space_relation rel{};
	ASSERT_EQ(kvb_space_overseer_locate_device(xso, xso->semantic.local, &identity, 0, head, &rel), KVB_SUCCESS);
	EXPECT_EQ(rel.relation_flags & 0x3u, 0x3u);
	// The head's origin is the root, and the root is 1.6 m below local.
	expect_pose(rel.pose, {{0, 0, 0, 1}, {0, -1.6f, 0}}, "head origin in local");

	// A device the overseer does not know is not located.
	test_system::head_config other;
	other.name = "Stranger";
	kvb_device *stranger = test_system::head_device_create(other);
	log_capture capture;
	// An unknown device still gets success, but with zero flags and a log naming it.
	ASSERT_EQ(kvb_space_overseer_locate_device(xso, xso->semantic.local, &identity, 0, stranger, &rel), KVB_SUCCESS);
	EXPECT_EQ(rel.relation_flags, 0u);
	EXPECT_EQ(capture.count("Looking for space belonging to unknown kvb_device! 'Stranger'"), 1u);
	kvb_device_destroy(&stranger);
}

/*
 * Reference-space use.
 */

TEST_F(overseer_fixture, OnlyTheFirstAndLastUseNotifyTheDevice)
{
	// Opted in before make(), so the head is created asking to be told about reference-space use.
	head_config.ref_space_usage = true;
	make();

	ASSERT_EQ(kvb_space_overseer_ref_space_inc(xso, KVB_SPACE_REFERENCE_TYPE_STAGE), KVB_SUCCESS);
	ASSERT_EQ(kvb_space_overseer_ref_space_inc(xso, KVB_SPACE_REFERENCE_TYPE_STAGE), KVB_SUCCESS);
	ASSERT_EQ(kvb_space_overseer_ref_space_dec(xso, KVB_SPACE_REFERENCE_TYPE_STAGE), KVB_SUCCESS);
	auto calls = test_system::head_device_calls(head);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].op, "ref_space_usage");
	// a is the reference type (stage reads back as 3 in the layout test), b is 0 for no input, and
	// c is 1 for in use. The second increment and the first decrement add no calls.
	EXPECT_EQ(calls[0].a, 3u);
	EXPECT_EQ(calls[0].b, 0);
	EXPECT_EQ(calls[0].c, 1);

	// This is the last use, so the count reaches zero and the device is told with c 0.
	ASSERT_EQ(kvb_space_overseer_ref_space_dec(xso, KVB_SPACE_REFERENCE_TYPE_STAGE), KVB_SUCCESS);
	calls = test_system::head_device_calls(head);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[1].a, 3u);
	EXPECT_EQ(calls[1].c, 0);

	// The view space follows the head input: the device hears that input.
	ASSERT_EQ(kvb_space_overseer_ref_space_inc(xso, KVB_SPACE_REFERENCE_TYPE_VIEW), KVB_SUCCESS);
	calls = test_system::head_device_calls(head);
	ASSERT_EQ(calls.size(), 3u);
	// For view, the device is told about its head-pose input: b carries that input.
	EXPECT_EQ(calls[2].a, 0u);
	EXPECT_EQ(calls[2].b, (int64_t)KVB_INPUT_GENERIC_HEAD_POSE);

	// Unbounded is not set up, and unknown types are ignored.
	EXPECT_EQ(kvb_space_overseer_ref_space_inc(xso, KVB_SPACE_REFERENCE_TYPE_UNBOUNDED), KVB_SUCCESS);
	EXPECT_EQ(kvb_space_overseer_ref_space_inc(xso, 9), KVB_SUCCESS);
	// Neither call reached the device; the count of calls stays at 3.
	EXPECT_EQ(test_system::head_device_calls(head).size(), 3u);
}

TEST_F(overseer_fixture, DevicesThatDoNotAskAreNotTold)
{
	make();
	ASSERT_EQ(kvb_space_overseer_ref_space_inc(xso, KVB_SPACE_REFERENCE_TYPE_STAGE), KVB_SUCCESS);
	ASSERT_EQ(kvb_space_overseer_ref_space_dec(xso, KVB_SPACE_REFERENCE_TYPE_STAGE), KVB_SUCCESS);
	// The default head does not ask, so even the first and last use make no calls.
	EXPECT_TRUE(test_system::head_device_calls(head).empty());
}

/*
 * Recentring and offsets.
 */

TEST_F(overseer_fixture, RecentreKeepsYawOnlyAndTheHeightsOfLocalSpaces)
{
	make();
	// The head turns 90 degrees, pitches 0.35 rad and stands at 1.7 m.
	const kvb_quat yaw = axis_angle(0, 1, 0, 1.5707963f);
	const kvb_quat pitch = axis_angle(1, 0, 0, 0.35f);
	kvb_quat tilted;
	math_quat_multiply(&yaw, &pitch, &tilted);
	set_head({tilted, {0.3f, 1.7f, -0.2f}});

	ASSERT_EQ(kvb_space_overseer_recenter_local_spaces(xso), KVB_SUCCESS);

	kvb_pose local_offset, floor_offset;
	ASSERT_EQ(kvb_space_overseer_get_reference_space_offset(xso, KVB_SPACE_REFERENCE_TYPE_LOCAL, &local_offset),
	          KVB_SUCCESS);
	ASSERT_EQ(kvb_space_overseer_get_reference_space_offset(xso, KVB_SPACE_REFERENCE_TYPE_LOCAL_FLOOR, &floor_offset),
	          KVB_SUCCESS);
	// Recentring keeps only the head's yaw and its x and z. Local keeps its own 1.6 m instead of
	// the head's 1.7 m, and the floor stays at 0.
	expect_pose(local_offset, {yaw, {0.3f, 1.6f, -0.2f}}, "local");
	expect_pose(floor_offset, {yaw, {0.3f, 0.0f, -0.2f}}, "local floor");
	EXPECT_NEAR(local_offset.orientation.x, 0.0f, 1e-6);
	EXPECT_NEAR(local_offset.orientation.z, 0.0f, 1e-6);

	// The view now sits straight ahead of local, pitched but not turned.
	kvb_space_relation rel = locate(xso->semantic.local, identity, xso->semantic.view, identity);
	// The view is 0.1 m above local (1.7 - 1.6) with the pitch left over.
	expect_pose(rel.pose, {pitch, {0.0f, 0.1f, 0.0f}}, "view in recentred local");

	// One event each for local and local floor, in that order, without a previous pose and with a
	// real timestamp.
	ASSERT_EQ(sink.events.size(), 2u);
	EXPECT_EQ(sink.events[0].type, (uint32_t)KVB_SESSION_EVENT_REFERENCE_SPACE_CHANGE);
	EXPECT_EQ(sink.events[0].ref_change.ref_type, (uint32_t)KVB_SPACE_REFERENCE_TYPE_LOCAL);
	EXPECT_EQ(sink.events[1].ref_change.ref_type, (uint32_t)KVB_SPACE_REFERENCE_TYPE_LOCAL_FLOOR);
	EXPECT_FALSE(sink.events[0].ref_change.pose_valid);
	EXPECT_GT(sink.events[0].ref_change.timestamp_ns, 0);
}

TEST_F(overseer_fixture, RecentreWithoutAHeadPoseChangesNothing)
{
	make();
	test_system::head_device_set_pose_result(head, KVB_ERROR_POSE_NOT_ACTIVE);
	// Without a head pose, recentring fails, leaves the offsets as make() set them and sends no
	// events.
	EXPECT_EQ(kvb_space_overseer_recenter_local_spaces(xso), KVB_ERROR_RECENTERING_NOT_SUPPORTED);
	kvb_pose local_offset;
	ASSERT_EQ(kvb_space_overseer_get_reference_space_offset(xso, KVB_SPACE_REFERENCE_TYPE_LOCAL, &local_offset),
	          KVB_SUCCESS);
	expect_pose(local_offset, {{0, 0, 0, 1}, {0, 1.6f, 0}}, "local unchanged");
	EXPECT_TRUE(sink.events.empty());
}

TEST_F(overseer_fixture, ReferenceSpaceOffsetsTable)
{
	make();
	// Yaw 0.7 rad, standing at (0.5, 1.2, -0.4).
	const kvb_pose turned = {axis_angle(0, 1, 0, 0.7f), {0.5f, 1.2f, -0.4f}};

	struct row
	{
		const char *label;
		uint32_t type;
		kvb_result expected;
		kvb_pose floor_after;
		std::vector<uint32_t> events;
	} rows[] = {
	    {"local floor refuses", KVB_SPACE_REFERENCE_TYPE_LOCAL_FLOOR, KVB_ERROR_UNSUPPORTED_SPACE_TYPE, identity, {}},
	    {"view is a pose space", KVB_SPACE_REFERENCE_TYPE_VIEW, KVB_ERROR_UNSUPPORTED_SPACE_TYPE, identity, {}},
	    {"unbounded is not set up", KVB_SPACE_REFERENCE_TYPE_UNBOUNDED, KVB_ERROR_UNSUPPORTED_SPACE_TYPE, identity, {}},
	    {"unknown type", 11, KVB_ERROR_UNSUPPORTED_SPACE_TYPE, identity, {}},
	    {"stage moves the floor's height", KVB_SPACE_REFERENCE_TYPE_STAGE, KVB_SUCCESS, {{0, 0, 0, 1}, {0, 1.2f, 0}}, {3, 2}},
	    {"local moves the floor's turn and place", KVB_SPACE_REFERENCE_TYPE_LOCAL, KVB_SUCCESS,
	     {turned.orientation, {0.5f, 1.2f, -0.4f}}, {1, 2}},
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		sink.events.clear();
		// The same pose is applied for every type; only the result and its side effects differ.
		EXPECT_EQ(kvb_space_overseer_set_reference_space_offset(xso, r.type, &turned), r.expected);

		kvb_pose floor{};
		ASSERT_EQ(kvb_space_overseer_get_reference_space_offset(xso, KVB_SPACE_REFERENCE_TYPE_LOCAL_FLOOR, &floor),
		          KVB_SUCCESS);
		expect_pose(floor, r.floor_after, "local floor");

		std::vector<uint32_t> events;
		for (const auto &xse : sink.events) {
			EXPECT_EQ(xse.type, (uint32_t)KVB_SESSION_EVENT_REFERENCE_SPACE_CHANGE);
			events.push_back(xse.ref_change.ref_type);
		}
		EXPECT_EQ(events, r.events);

		// After success, reading the type back gives the pose just set.
		if (r.expected == KVB_SUCCESS) {
			kvb_pose set{};
			ASSERT_EQ(kvb_space_overseer_get_reference_space_offset(xso, r.type, &set), KVB_SUCCESS);
			expect_pose(set, turned, "the space itself");
		}
	}

	// Reading: view is a pose space, unbounded missing, unknown types refused.
	kvb_pose out;
	EXPECT_EQ(kvb_space_overseer_get_reference_space_offset(xso, KVB_SPACE_REFERENCE_TYPE_VIEW, &out),
	          KVB_ERROR_UNSUPPORTED_SPACE_TYPE);
	EXPECT_EQ(kvb_space_overseer_get_reference_space_offset(xso, KVB_SPACE_REFERENCE_TYPE_UNBOUNDED, &out),
	          KVB_ERROR_UNSUPPORTED_SPACE_TYPE);
	EXPECT_EQ(kvb_space_overseer_get_reference_space_offset(xso, 5, &out), KVB_ERROR_UNSUPPORTED_SPACE_TYPE);
}

TEST_F(overseer_fixture, FailedFloorEventIsTheResult)
{
	make();
	// Every push now fails with an allocation error, and the offset call must return that error.
	sink.ret = KVB_ERROR_ALLOCATION;
	log_capture capture;
	const kvb_pose up = {{0, 0, 0, 1}, {0, 0.3f, 0}};
	EXPECT_EQ(kvb_space_overseer_set_reference_space_offset(xso, KVB_SPACE_REFERENCE_TYPE_STAGE, &up),
	          KVB_ERROR_ALLOCATION);
	EXPECT_EQ(capture.count("Failed to push event STAGE!"), 1u);
	// The stage event fails, yet the floor event is still tried and logged.
	EXPECT_EQ(capture.count("Failed to push event LOCAL_FLOOR!"), 1u);
}

TEST_F(overseer_fixture, TrackingOriginOffsets)
{
	make();
	kvb_tracking_origin *xto = head->tracking_origin;
	kvb_pose out;
	ASSERT_EQ(kvb_space_overseer_get_tracking_origin_offset(xso, xto, &out), KVB_SUCCESS);
	// An origin starts with no offset.
	expect_pose(out, identity, "initial origin");

	const kvb_pose moved = {axis_angle(0, 1, 0, 0.3f), {0, 0.5f, 0}};
	ASSERT_EQ(kvb_space_overseer_set_tracking_origin_offset(xso, xto, &moved), KVB_SUCCESS);
	ASSERT_EQ(kvb_space_overseer_get_tracking_origin_offset(xso, xto, &out), KVB_SUCCESS);
	expect_pose(out, moved, "moved origin");

	// The head's poses now come out through the moved origin.
	set_head({{0, 0, 0, 1}, {1.0f, 0, 0}});
	kvb_space_relation rel = locate(xso->semantic.root, identity, xso->semantic.view, identity);
	kvb_pose expected;
	const kvb_pose head_pose = {{0, 0, 0, 1}, {1.0f, 0, 0}};
	// The expected pose is the origin offset applied to the head's raw pose.
	math_pose_transform(&moved, &head_pose, &expected);
	expect_pose(rel.pose, expected, "head through moved origin");

	// This origin was never registered with the overseer, so the lookup fails and the log names
	// it.
	kvb_tracking_origin unknown{};
	snprintf(unknown.name, sizeof(unknown.name), "Nowhere");
	log_capture capture;
	EXPECT_EQ(kvb_space_overseer_get_tracking_origin_offset(xso, &unknown, &out), KVB_ERROR_UNSUPPORTED_SPACE_TYPE);
	EXPECT_EQ(capture.count("Looking for space belonging to unknown kvb_tracking_origin! 'Nowhere'"), 1u);
}

/*
 * Local spaces of sessions.
 */

TEST_F(overseer_fixture, SharedLocalSpacesWithoutPerSessionSpaces)
{
	make();
	kvb_space *local = nullptr;
	kvb_space *floor = nullptr;
	const int32_t refs_before = xso->semantic.local->reference;
	ASSERT_EQ(kvb_space_overseer_create_local_space(xso, &local, &floor), KVB_SUCCESS);
	EXPECT_EQ(local, xso->semantic.local);
	EXPECT_EQ(floor, xso->semantic.local_floor);
	// With shared spaces, each create hands out the overseer's own local spaces and adds a
	// reference, which the two releases give back.
	EXPECT_EQ(xso->semantic.local->reference, refs_before + 1);
	kvb_space_reference(&local, nullptr);
	kvb_space_reference(&floor, nullptr);
	EXPECT_EQ(xso->semantic.local->reference, refs_before);
}

TEST_F(overseer_fixture, PerSessionLocalSpacesStartAtTheHead)
{
	// Set before make(), so each session gets its own local spaces.
	per_session = true;
	make();
	const kvb_quat yaw = axis_angle(0, 1, 0, -0.6f);
	const kvb_quat roll = axis_angle(0, 0, 1, 0.2f);
	kvb_quat tilted;
	math_quat_multiply(&yaw, &roll, &tilted);
	set_head({tilted, {0.4f, 1.75f, 0.1f}});

	kvb_space *local = nullptr;
	kvb_space *floor = nullptr;
	ASSERT_EQ(kvb_space_overseer_create_local_space(xso, &local, &floor), KVB_SUCCESS);
	ASSERT_NE(local, nullptr);
	ASSERT_NE(floor, nullptr);
	EXPECT_NE(local, xso->semantic.local);

	// The session's local takes the head's yaw (the roll is dropped) and the full head position,
	// 1.75 m high. Its floor is the same at height 0.
	expect_pose(locate(xso->semantic.root, identity, local, identity).pose, {yaw, {0.4f, 1.75f, 0.1f}},
	            "session local");
	expect_pose(locate(xso->semantic.root, identity, floor, identity).pose, {yaw, {0.4f, 0.0f, 0.1f}},
	            "session local floor");

	// Without a head pose the session's local space stands at (0, 1.6, 0).
	kvb_space *local2 = nullptr;
	test_system::head_device_set_pose_result(head, KVB_ERROR_POSE_NOT_ACTIVE);
	// The floor output may be nullptr when only local is wanted.
	ASSERT_EQ(kvb_space_overseer_create_local_space(xso, &local2, nullptr), KVB_SUCCESS);
	// This matches the local offset given in make().
	expect_pose(locate(xso->semantic.root, identity, local2, identity).pose, {{0, 0, 0, 1}, {0, 1.6f, 0}},
	            "fallback local");

	kvb_space_reference(&local, nullptr);
	kvb_space_reference(&floor, nullptr);
	kvb_space_reference(&local2, nullptr);
}

/*
 * The rig.
 */

TEST_F(overseer_fixture, RigRelativeDevicesRideAlongWithTheSource)
{
	test_system::head_config rider_config;
	rider_config.name = "Rider";
	kvb_device *rider = test_system::head_device_create(rider_config);
	ASSERT_NE(rider, nullptr);

	// Built by hand, not with make(), to register two devices; TearDown still destroys head and
	// xso.
	head = test_system::head_device_create(head_config);
	uso = u_space_overseer_create(&sink.base);
	xso = u_space_overseer_base(uso);
	kvb_device *xdevs[2] = {head, rider};
	const kvb_pose local_offset = {{0, 0, 0, 1}, {0, 1.6f, 0}};
	u_space_overseer_legacy_setup(uso, xdevs, 2, head, &local_offset, false, false);

	{
		log_capture capture;
		u_space_overseer_set_device_rig_relative(uso, rider);
		// Before any rig source exists, a device cannot be made rig-relative; the request is only
		// logged.
		EXPECT_EQ(capture.count("No rig source set, 'Rider' stays world-fixed."), 1u);
	}

	set_head({{0, 0, 0, 1}, {0, 1.6f, 0}});
	{
		log_capture capture;
		// The source is armed at the head's current pose, logged to three decimals.
		u_space_overseer_set_rig_source(uso, head, KVB_INPUT_GENERIC_HEAD_POSE);
		EXPECT_EQ(capture.count("Rig source 'Test Head' armed at (0.000, 1.600, 0.000)."), 1u);
		u_space_overseer_set_device_rig_relative(uso, head);
		// The source cannot be relative to itself.
		EXPECT_EQ(capture.count("Device 'Test Head' can't be made rig-relative (it is the rig source)."), 1u);
		u_space_overseer_set_device_rig_relative(uso, rider);
		EXPECT_EQ(capture.count("Device 'Rider' is now rig-relative."), 1u);
	}

	kvb_space_relation rel{};
	ASSERT_EQ(kvb_space_overseer_locate_device(xso, xso->semantic.root, &identity, 0, rider, &rel), KVB_SUCCESS);
	// Right after arming, the source has not moved, so the rider's origin is still the root.
	expect_pose(rel.pose, identity, "rider before the source moves");

	// The source moves 1 m to the right and turns: the rider's origin follows.
	const kvb_quat turn = axis_angle(0, 1, 0, 0.4f);
	set_head({turn, {1.0f, 1.6f, 0}});
	ASSERT_EQ(kvb_space_overseer_locate_device(xso, xso->semantic.root, &identity, 0, rider, &rel), KVB_SUCCESS);
	const kvb_pose now = {turn, {1.0f, 1.6f, 0}};
	const kvb_pose initial = {{0, 0, 0, 1}, {0, 1.6f, 0}};
	kvb_pose initial_inv, motion;
	math_pose_invert(&initial, &initial_inv);
	// The rider moves by the source's change since arming, now times the inverse of initial. A 0.4
	// rad turn about y keeps (0, 1.6, 0) in place, so this gives that turn at (1, 0, 0).
	math_pose_transform(&now, &initial_inv, &motion);
	expect_pose(rel.pose, motion, "rider after the source moved");

	// The head itself stays world-fixed.
	ASSERT_EQ(kvb_space_overseer_locate_device(xso, xso->semantic.root, &identity, 0, head, &rel), KVB_SUCCESS);
	// The source's own origin does not ride along with its own motion.
	expect_pose(rel.pose, identity, "source's own origin");

	kvb_device_destroy(&rider);
}

TEST_F(overseer_fixture, RigSourceWithoutASpaceIsRefused)
{
	make();
	test_system::head_config config;
	config.name = "Loner";
	kvb_device *loner = test_system::head_device_create(config);
	log_capture capture;
	u_space_overseer_set_rig_source(uso, loner, KVB_INPUT_GENERIC_HEAD_POSE);
	// A device without a space in the overseer cannot be the rig source, so the rig stays
	// disabled.
	EXPECT_EQ(capture.count("Rig source 'Loner' has no space — rig composition disabled."), 1u);
	u_space_overseer_set_device_rig_relative(uso, loner);
	// The refused source left no rig source, so rig-relative requests are still refused.
	EXPECT_EQ(capture.count("No rig source set, 'Loner' stays world-fixed."), 1u);
	kvb_device_destroy(&loner);
}

} // namespace

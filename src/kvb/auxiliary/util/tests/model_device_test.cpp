// Device helpers: allocation, generic view poses, panel split, identity
// distortion, role assignment and the not-implemented defaults.

#include "log_capture.h"
#include "test_system.h"
#include "u_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// base is the first member, so the record and its base share one address. own_field makes the
// record larger than kvb_device, so the tests can see whether the allocator places its parts after
// the whole record.
struct own_device
{
	kvb_device base;
	uint64_t own_field;
};

// True when the size bytes at p lie entirely within the block_size bytes that start at block.
bool
inside(const void *block, size_t block_size, const void *p, size_t size)
{
	const uint8_t *b = static_cast<const uint8_t *>(block);
	const uint8_t *q = static_cast<const uint8_t *>(p);
	return q >= b && q + size <= b + block_size;
}

TEST(DeviceAllocate, DisplayPartAndOriginLiveInTheOneBlock)
{
	// One input, no outputs, a display part and a no-tracking origin, allocated together with an
	// own_device record.
	kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_HMD | U_DEVICE_ALLOC_TRACKING_NONE, sizeof(own_device), 1, 0);
	ASSERT_NE(xdev, nullptr);

	// The bound for the containment checks: each part must lie within this many bytes from the
	// start of xdev.
	const size_t block = sizeof(own_device) + 32 + sizeof(kvb_hmd_parts) + sizeof(kvb_tracking_origin) + 8;
	EXPECT_TRUE(inside(xdev, block, xdev->hmd, sizeof(kvb_hmd_parts)));
	EXPECT_TRUE(inside(xdev, block, xdev->tracking_origin, sizeof(kvb_tracking_origin)));
	EXPECT_TRUE(inside(xdev, block, xdev->inputs, sizeof(kvb_input)));
	// After the implementation's own record, not over it.
	EXPECT_GE(reinterpret_cast<uint8_t *>(xdev->inputs), reinterpret_cast<uint8_t *>(xdev) + sizeof(own_device));

	// The allocator marks every input active, leaves outputs null when their count is zero, gives
	// the display part two views and gives the origin a name and an identity orientation.
	EXPECT_EQ(xdev->input_count, 1u);
	EXPECT_TRUE(xdev->inputs[0].active);
	EXPECT_EQ(xdev->output_count, 0u);
	EXPECT_EQ(xdev->outputs, nullptr);
	EXPECT_EQ(xdev->hmd->view_count, 2u);
	EXPECT_STREQ(xdev->tracking_origin->name, "No tracking");
	EXPECT_EQ(xdev->tracking_origin->type, 0u);
	EXPECT_EQ(xdev->tracking_origin->initial_offset.orientation.w, 1.0f);
	// The callbacks stay null, so a driver that uses the allocator must set them itself.
	EXPECT_EQ(xdev->update_inputs, nullptr);
	EXPECT_EQ(xdev->destroy, nullptr);

	// The parts live in the same block as the record, so this single free is all the cleanup.
	u_device_free(xdev);
}

TEST(DeviceAllocate, PartsFollowTheFlagsAndCounts)
{
	struct row
	{
		uint32_t flags;
		size_t inputs;
		size_t outputs;
	} rows[] = {
	    {0, 0, 0}, {U_DEVICE_ALLOC_HMD, 0, 3}, {U_DEVICE_ALLOC_TRACKING_NONE, 2, 1}, {3, 5, 7},
	};
	// For each row, a part must be non-null exactly when its flag bit or its count asks for it.
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "flags " << r.flags << " inputs " << r.inputs << " outputs " << r.outputs);
		kvb_device *xdev = u_device_allocate(r.flags, sizeof(own_device), r.inputs, r.outputs);
		ASSERT_NE(xdev, nullptr);
		EXPECT_EQ(xdev->hmd != nullptr, (r.flags & U_DEVICE_ALLOC_HMD) != 0);
		EXPECT_EQ(xdev->tracking_origin != nullptr, (r.flags & U_DEVICE_ALLOC_TRACKING_NONE) != 0);
		EXPECT_EQ(xdev->inputs != nullptr, r.inputs > 0);
		EXPECT_EQ(xdev->outputs != nullptr, r.outputs > 0);
		for (size_t i = 0; i < r.inputs; i++) {
			EXPECT_TRUE(xdev->inputs[i].active);
		}
		// The 64-bit fields of the display part stay naturally aligned,
		// whatever number of 4-byte outputs precedes it.
		if (xdev->hmd != nullptr) {
			EXPECT_EQ(reinterpret_cast<uintptr_t>(xdev->hmd) % 8, 0u);
		}
		// The parts do not overlap.
		if (xdev->outputs != nullptr && xdev->hmd != nullptr) {
			// The outputs array ends at or before the display part, so the two never share bytes.
			EXPECT_LE(reinterpret_cast<uint8_t *>(xdev->outputs + r.outputs), reinterpret_cast<uint8_t *>(xdev->hmd));
		}
		u_device_free(xdev);
	}
}

/*
 * View poses.
 */

kvb_space_relation
head_at(float x, float y, float z)
{
	// A relation with every flag bit set, identity orientation and the given position.
	kvb_space_relation r{};
	r.relation_flags = KVB_SPACE_RELATION_BITS_MASK;
	r.pose.orientation.w = 1.0f;
	r.pose.position = {x, y, z};
	return r;
}

struct view_pose_fixture : testing::Test
{
	kvb_device *xdev = nullptr;

	// Each test gets a fresh head device with a one-radian field of view, placed at (0.1, 1.5,
	// -0.2).
	void
	SetUp() override
	{
		test_system::head_config config;
		config.fov_radians = 1.0f;
		xdev = test_system::head_device_create(config);
		ASSERT_NE(xdev, nullptr);
		// This pose is what kvb_device_get_view_poses reports back as the head relation.
		test_system::head_device_set_pose(xdev, head_at(0.1f, 1.5f, -0.2f));
	}

	void
	TearDown() override
	{
		kvb_device_destroy(&xdev);
	}
};

TEST_F(view_pose_fixture, EyesSitHalfTheRelationEitherSide)
{
	struct row
	{
		kvb_vec3 relation;
		float view0_x, view1_x;
		float view0_y, view1_y;
	} rows[] = {
	    {{0.063f, 0.0f, 0.0f}, -0.0315f, 0.0315f, 0.0f, 0.0f},
	    {{-0.063f, 0.0f, 0.0f}, -0.0315f, -0.0315f, 0.0f, 0.0f},
	    {{0.063f, 0.02f, 0.0f}, -0.0315f, 0.0315f, -0.01f, 0.01f},
	};
	// Each view is offset by half the relation: 0.063 / 2 = 0.0315. With x negative, the table
	// expects -0.0315 for both views. With y at 0.02, view 0 gets -0.01 and view 1 gets +0.01.
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "relation " << r.relation.x << ", " << r.relation.y);
		kvb_space_relation head{};
		kvb_fov fovs[2]{};
		kvb_pose poses[2]{};
		ASSERT_EQ(kvb_device_get_view_poses(xdev, &r.relation, 0, 2, &head, fovs, poses), KVB_SUCCESS);
		EXPECT_FLOAT_EQ(poses[0].position.x, r.view0_x);
		EXPECT_FLOAT_EQ(poses[1].position.x, r.view1_x);
		EXPECT_FLOAT_EQ(poses[0].position.y, r.view0_y);
		EXPECT_FLOAT_EQ(poses[1].position.y, r.view1_y);
		// Both views keep the head's identity orientation, shown by the w and x components
		// checked.
		for (const kvb_pose &p : poses) {
			EXPECT_EQ(p.orientation.w, 1.0f);
			EXPECT_EQ(p.orientation.x, 0.0f);
		}
		// The head relation is the device's own head pose.
		EXPECT_FLOAT_EQ(head.pose.position.y, 1.5f);
		// Half of the one-radian field of view: +0.5 on the right and -0.5 on the left.
		EXPECT_FLOAT_EQ(fovs[0].angle_right, 0.5f);
		EXPECT_FLOAT_EQ(fovs[1].angle_left, -0.5f);
	}
}

TEST_F(view_pose_fixture, ZeroRelationGivesPositiveZeroForBothViews)
{
	// Negating a zero can give -0.0, which compares equal to 0.0; signbit tells the two apart, so
	// every component here must be +0.0.
	const kvb_vec3 zero = {0.0f, 0.0f, 0.0f};
	kvb_space_relation head{};
	kvb_fov fovs[2]{};
	kvb_pose poses[2]{};
	ASSERT_EQ(kvb_device_get_view_poses(xdev, &zero, 0, 2, &head, fovs, poses), KVB_SUCCESS);
	for (const kvb_pose &p : poses) {
		EXPECT_FALSE(std::signbit(p.position.x));
		EXPECT_FALSE(std::signbit(p.position.y));
		EXPECT_FALSE(std::signbit(p.position.z));
	}
}

TEST_F(view_pose_fixture, TenViewsGetTenPosesButOnlyEightFovs)
{
	const kvb_vec3 relation = {0.06f, 0.0f, 0.0f};
	kvb_space_relation head{};
	kvb_fov fovs[10];
	kvb_pose poses[10];
	// 9.0 marks untouched entries: any fov that still holds it was not written by the call.
	const kvb_fov marker = {9.0f, 9.0f, 9.0f, 9.0f};
	for (auto &f : fovs) {
		f = marker;
	}
	// Zeroed so that a pose the call leaves alone reads 0, not the expected 0.03.
	memset(poses, 0, sizeof(poses));
	ASSERT_EQ(kvb_device_get_view_poses(xdev, &relation, 0, 10, &head, fovs, poses), KVB_SUCCESS);
	// Only the first eight fovs are written while all ten poses are; views 1 to 9 sit at half of
	// 0.06, which is 0.03.
	for (int i = 0; i < 8; i++) {
		EXPECT_NE(fovs[i].angle_left, 9.0f) << "view " << i;
	}
	EXPECT_EQ(fovs[8].angle_left, 9.0f);
	EXPECT_EQ(fovs[9].angle_left, 9.0f);
	for (int i = 1; i < 10; i++) {
		EXPECT_FLOAT_EQ(poses[i].position.x, 0.03f) << "view " << i;
		EXPECT_EQ(poses[i].orientation.w, 1.0f) << "view " << i;
	}
}

TEST_F(view_pose_fixture, FailingHeadPoseIsReturnedAndNothingWritten)
{
	// The head device's pose query now returns this error, which kvb_device_get_view_poses must
	// pass straight back.
	test_system::head_device_set_pose_result(xdev, KVB_ERROR_POSE_NOT_ACTIVE);
	const kvb_vec3 relation = {0.06f, 0.0f, 0.0f};
	kvb_space_relation head{};
	kvb_fov fovs[2];
	kvb_pose poses[2];
	// Filling both arrays with 0x7f bytes and keeping copies lets memcmp catch any write, even one
	// of a plausible value.
	memset(fovs, 0x7f, sizeof(fovs));
	memset(poses, 0x7f, sizeof(poses));
	kvb_fov fovs_before[2];
	kvb_pose poses_before[2];
	memcpy(fovs_before, fovs, sizeof(fovs));
	memcpy(poses_before, poses, sizeof(poses));

	EXPECT_EQ(kvb_device_get_view_poses(xdev, &relation, 0, 2, &head, fovs, poses), KVB_ERROR_POSE_NOT_ACTIVE);
	EXPECT_EQ(memcmp(fovs, fovs_before, sizeof(fovs)), 0);
	EXPECT_EQ(memcmp(poses, poses_before, sizeof(poses)), 0);
}

/*
 * Panel layout and distortion.
 */

TEST(DeviceSideBySide, ViewportsSplitThePanelEvenly)
{
	struct row
	{
		uint32_t width, height;
		uint64_t views;
		std::vector<std::vector<uint32_t>> viewports; // x, y, w, h
	} rows[] = {
	    {1280, 720, 2, {{0, 0, 640, 720}, {640, 0, 640, 720}}},
	    {1000, 500, 3, {{0, 0, 333, 500}, {333, 0, 333, 500}, {666, 0, 333, 500}}},
	    {3840, 2160, 1, {{0, 0, 3840, 2160}}},
	};
	// The panel width is split with integer division: 1000 / 3 = 333, so views start at 0, 333 and
	// 666, and the last pixel column is left over.
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.width << "x" << r.height << " / " << r.views);
		kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_HMD, sizeof(kvb_device), 0, 0);
		ASSERT_NE(xdev, nullptr);
		// The view count set here decides how many viewports the setup produces.
		xdev->hmd->view_count = r.views;

		u_device_simple_info info{};
		info.display.w_pixels = r.width;
		info.display.h_pixels = r.height;
		for (uint32_t i = 0; i < KVB_MAX_VIEWS; i++) {
			// The full fov of view i is 0.2 × (i + 1), and each side gets half: ±0.1 for view 0
			// and ±0.3 for view 2.
			info.fov[i] = 0.2f * (float)(i + 1);
		}
		ASSERT_TRUE(u_device_setup_side_by_side_views(xdev, &info));

		// The panel size, the single opaque blend mode and the absence of a distortion model do
		// not depend on the view count.
		EXPECT_EQ(xdev->hmd->screens[0].width_pixels, r.width);
		EXPECT_EQ(xdev->hmd->blend_modes[0], (uint32_t)KVB_BLEND_MODE_OPAQUE);
		EXPECT_EQ(xdev->hmd->blend_mode_count, 1u);
		EXPECT_EQ(xdev->hmd->distortion.models, (uint32_t)KVB_DISTORTION_MODEL_NONE);
		for (size_t i = 0; i < r.views; i++) {
			const kvb_view &v = xdev->hmd->views[i];
			EXPECT_EQ(v.viewport.x, r.viewports[i][0]) << "view " << i;
			EXPECT_EQ(v.viewport.y, r.viewports[i][1]) << "view " << i;
			EXPECT_EQ(v.viewport.width, r.viewports[i][2]) << "view " << i;
			EXPECT_EQ(v.viewport.height, r.viewports[i][3]) << "view " << i;
			EXPECT_EQ(v.display.width_pixels, r.viewports[i][2]) << "view " << i;
			// The two diagonal rotation entries checked are 1.
			EXPECT_EQ(v.rot.v[0], 1.0f);
			EXPECT_EQ(v.rot.v[3], 1.0f);
			const kvb_fov &f = xdev->hmd->distortion.fov[i];
			const float half = 0.1f * (float)(i + 1);
			EXPECT_FLOAT_EQ(f.angle_left, -half);
			EXPECT_FLOAT_EQ(f.angle_right, half);
			EXPECT_FLOAT_EQ(f.angle_up, half);
			EXPECT_FLOAT_EQ(f.angle_down, -half);
		}
		u_device_free(xdev);
	}
}

TEST(DeviceSideBySide, NoViewsIsRefusedInsteadOfDividingByZero)
{
	kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_HMD, sizeof(kvb_device), 0, 0);
	ASSERT_NE(xdev, nullptr);
	// With no views the split width would divide by zero, so the setup must return false instead.
	xdev->hmd->view_count = 0;
	u_device_simple_info info{};
	info.display.w_pixels = 100;
	info.display.h_pixels = 100;
	EXPECT_FALSE(u_device_setup_side_by_side_views(xdev, &info));
	u_device_free(xdev);
}

TEST(DeviceDistortion, IdentityMeshOfTwoViews)
{
	kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_HMD, sizeof(kvb_device), 0, 0);
	ASSERT_NE(xdev, nullptr);
	u_distortion_set_none(xdev);

	const kvb_hmd_parts *hmd = xdev->hmd;
	EXPECT_EQ(hmd->distortion.models, 7u);
	EXPECT_EQ(hmd->distortion.preferred, 1u);
	// The identity function becomes the device's distortion callback, so this mesh maps each point
	// to itself.
	EXPECT_EQ(xdev->compute_distortion, u_distortion_identity);
	// Four vertices per view for two views. Each vertex is eight floats, a position and three uv
	// pairs, so the stride is 8 × 4 = 32 bytes.
	EXPECT_EQ(hmd->distortion.mesh.vertex_count, 8u);
	EXPECT_EQ(hmd->distortion.mesh.stride, 32u);
	EXPECT_EQ(hmd->distortion.mesh.uv_channels_count, 3u);
	EXPECT_EQ(hmd->distortion.mesh.index_count_total, 12u);
	EXPECT_EQ(hmd->distortion.mesh.index_counts[0], 6u);
	EXPECT_EQ(hmd->distortion.mesh.index_counts[1], 6u);
	EXPECT_EQ(hmd->distortion.mesh.index_offsets[0], 0u);
	EXPECT_EQ(hmd->distortion.mesh.index_offsets[1], 6u);

	// View 1's indices are view 0's plus 4, its first vertex, so every index points into the
	// shared vertex array.
	const std::vector<uint32_t> expected = {0, 0, 2, 1, 3, 3, 4, 4, 6, 5, 7, 7};
	std::vector<uint32_t> got(hmd->distortion.mesh.indices, hmd->distortion.mesh.indices + 12);
	EXPECT_EQ(got, expected);

	// Vertex 3 of view 0 is the top-right corner: position (1, 1), uv (1, 1)
	// for all three colours.
	const float *v3 = &hmd->distortion.mesh.vertices[3 * 8];
	const float expected_v3[8] = {1, 1, 1, 1, 1, 1, 1, 1};
	for (int i = 0; i < 8; i++) {
		EXPECT_EQ(v3[i], expected_v3[i]) << "component " << i;
	}
	// Vertex 1 is at position (1, -1), with uv (1, 0).
	const float *v1 = &hmd->distortion.mesh.vertices[1 * 8];
	EXPECT_EQ(v1[0], 1.0f);  // x
	EXPECT_EQ(v1[1], -1.0f); // y
	EXPECT_EQ(v1[2], 1.0f);  // u
	EXPECT_EQ(v1[3], 0.0f);  // v

	u_device_free(xdev);
}

// Fails only for view 1 and hands every other view to the identity function, so a build fails on
// view 1 while view 0 succeeds.
kvb_result
failing_distortion(kvb_device *xdev, uint32_t view, float u, float v, float out_result[6])
{
	return view == 1 ? KVB_ERROR_DEVICE_CREATION_FAILED : u_distortion_identity(xdev, view, u, v, out_result);
}

TEST(DeviceDistortion, FailingComputeLeavesTheDisplayPartAlone)
{
	kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_HMD, sizeof(kvb_device), 0, 0);
	ASSERT_NE(xdev, nullptr);
	kvb_hmd_parts before;
	// A byte copy of the whole display part, compared after the failed build.
	memcpy(&before, xdev->hmd, sizeof(before));

	// The callback's error becomes the result of the build.
	EXPECT_EQ(u_distortion_mesh_build(xdev, failing_distortion, xdev->hmd, 4), KVB_ERROR_DEVICE_CREATION_FAILED);
	// The failed build must not store a partial mesh or change any other field.
	EXPECT_EQ(memcmp(&before, xdev->hmd, sizeof(before)), 0);
	u_device_free(xdev);
}

TEST(DeviceDistortion, MeshSizesFollowTheCellCount)
{
	kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_HMD, sizeof(kvb_device), 0, 0);
	ASSERT_NE(xdev, nullptr);
	xdev->hmd->view_count = 3;
	ASSERT_EQ(u_distortion_mesh_build(xdev, u_distortion_identity, xdev->hmd, 4), KVB_SUCCESS);
	// With 4 cells, each view gets (4 + 1)² = 25 vertices and 4 × 6 × 2 = 48 indices. Three views
	// make 75 vertices and 144 indices, and view 2 starts at index 96.
	EXPECT_EQ(xdev->hmd->distortion.mesh.vertex_count, 25u * 3);
	EXPECT_EQ(xdev->hmd->distortion.mesh.index_count_total, 4u * 6 * 2 * 3);
	EXPECT_EQ(xdev->hmd->distortion.mesh.index_offsets[2], 4u * 6 * 2 * 2);
	// Indices are absolute: the last index of view 2 is its last vertex.
	const uint32_t last = xdev->hmd->distortion.mesh.indices[xdev->hmd->distortion.mesh.index_count_total - 1];
	EXPECT_EQ(last, 25u * 3 - 1);
	EXPECT_NE(xdev->hmd->distortion.models & KVB_DISTORTION_MODEL_MESH, 0u);
	// A second build replaces the first mesh (u_device_free frees only one).
	ASSERT_EQ(u_distortion_mesh_build(xdev, u_distortion_identity, xdev->hmd, 2), KVB_SUCCESS);
	// With 2 cells, each view gets (2 + 1)² = 9 vertices, 27 in all.
	EXPECT_EQ(xdev->hmd->distortion.mesh.vertex_count, 9u * 3);
	u_device_free(xdev);
}

/*
 * Roles.
 */

TEST(DeviceRoles, AssignmentTable)
{
	enum : uint32_t
	{
		H = KVB_DEVICE_TYPE_HMD,
		R = KVB_DEVICE_TYPE_RIGHT_HAND_CONTROLLER,
		L = KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER,
		A = KVB_DEVICE_TYPE_ANY_HAND_CONTROLLER,
		G = KVB_DEVICE_TYPE_GAMEPAD,
		T = KVB_DEVICE_TYPE_HAND_TRACKER,
		// N never reaches the assigner as a type: slots marked with it are passed as null
		// pointers.
		N = 0xffffffffu, // a null slot
		X = 9,           // a type without a role
	};
	struct row
	{
		const char *label;
		std::vector<uint32_t> types;
		int32_t head, left, right, gamepad;
	} rows[] = {
	    {"empty", {}, -1, -1, -1, -1},
	    {"right then either", {R, A}, -1, 1, 0, -1},
	    {"either then right", {A, R}, -1, 0, 1, -1},
	    {"three either-hand", {A, A, A}, -1, 0, 1, -1},
	    {"either moves over for a left controller", {A, L}, -1, 1, 0, -1},
	    {"either keeps right when left is taken", {L, A, R}, -1, 0, 1, -1},
	    {"second right is skipped", {R, R}, -1, -1, 0, -1},
	    {"right controller keeps right against either", {R, L, A}, -1, 1, 0, -1},
	    {"head and hands", {H, A, R}, 0, 1, 2, -1},
	    {"first head and gamepad win", {G, H, H, G}, 1, -1, -1, 0},
	    {"null entries skipped", {N, H, N, L}, 1, 3, -1, -1},
	    {"tracker fills free hands", {T, H}, 1, 0, 0, -1},
	    {"tracker fills only the free hand", {L, T}, -1, 0, 1, -1},
	    {"unknown types get nothing", {X, X}, -1, -1, -1, -1},
	};

	// Worked row {A, L}: the either-hand controller first takes left; the left controller then
	// claims left, and the either-hand one moves to right, giving left 1 and right 0. For {T, H},
	// the one tracker fills both free hands, so left and right are both 0.
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Value-initialized records with only device_type set, so the roles depend on the type
		// alone.
		std::vector<own_device> storage(r.types.size());
		std::vector<kvb_device *> xdevs;
		for (size_t i = 0; i < r.types.size(); i++) {
			storage[i].base.device_type = r.types[i];
			xdevs.push_back(r.types[i] == N ? nullptr : &storage[i].base);
		}
		// Starting at 7 shows that a role with no device is written as -1, not left as it was.
		int32_t head = 7, left = 7, right = 7, gamepad = 7;
		u_device_assign_roles(xdevs.data(), xdevs.size(), &head, &left, &right, &gamepad);
		EXPECT_EQ(head, r.head);
		EXPECT_EQ(left, r.left);
		EXPECT_EQ(right, r.right);
		EXPECT_EQ(gamepad, r.gamepad);
	}
}

/*
 * Not-implemented defaults.
 */

TEST(DeviceNotImplemented, DefaultsFailLoudly)
{
	// A zeroed record with only its name set; each message below must include that name.
	own_device dev{};
	kvb_device *xdev = &dev.base;
	snprintf(xdev->str, sizeof(xdev->str), "Lonely Device");

	// Captures the log lines that are counted at the end of the test.
	log_capture capture;
	kvb_fov fov{};
	kvb_pose pose{};
	kvb_space_relation rel{};
	const kvb_vec3 zero{};
	float out[6];
	kvb_visibility_mask *mask = nullptr;

	// Each default returns not implemented, and the form-factor query answers false.
	EXPECT_EQ(u_device_ni_get_view_poses(xdev, &zero, 0, 1, &rel, &fov, &pose), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_EQ(u_device_ni_compute_distortion(xdev, 0, 0, 0, out), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_EQ(u_device_ni_get_visibility_mask(xdev, 1, 0, &mask), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_EQ(u_device_ni_get_battery_status(xdev, nullptr), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_FALSE(u_device_ni_is_form_factor_available(xdev, 0));

	const char *names[] = {"get_view_poses", "compute_distortion", "get_visibility_mask", "get_battery_status",
	                       "is_form_factor_available"};
	for (const char *name : names) {
		// Each default logs exactly one line naming its function and the device.
		EXPECT_EQ(capture.count(std::string("Function ") + name + " is not implemented for 'Lonely Device'"), 1u)
		    << name;
	}
}

TEST(DeviceFeatures, WrappersAnswerFeatureNotSupportedForEmptySlots)
{
	own_device dev{};
	// The zeroed record has no feature callbacks, so both wrappers answer not supported.
	EXPECT_EQ(kvb_device_begin_feature(&dev.base, KVB_DEVICE_FEATURE_EYE_TRACKING), KVB_ERROR_FEATURE_NOT_SUPPORTED);
	EXPECT_EQ(kvb_device_end_feature(&dev.base, KVB_DEVICE_FEATURE_EYE_TRACKING), KVB_ERROR_FEATURE_NOT_SUPPORTED);
}

} // namespace

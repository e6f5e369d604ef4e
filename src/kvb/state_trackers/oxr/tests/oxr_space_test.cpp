// Reference spaces: which types can be made on which instance, pose checks,
// enumeration, bounds and location against each other.
#include "oxr_views_fixture.h"

#include "oxr_space.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct create_case
{
	const char *label;
	std::vector<const char *> extensions;
	XrVersion api;
	XrReferenceSpaceType type;
	XrResult expected;
};

// LOCAL_FLOOR_EXT is accepted either on API 1.1 or on 1.0 through XR_EXT_local_floor, and refused
// on 1.0 with neither. The MSFT unbounded and VARJO combined-eye types are refused in rows that
// enable no extension at all.
TEST(ReferenceSpaces, CreateTable)
{
	const create_case cases[] = {
	    {"view", {}, XR_MAKE_VERSION(1, 0, 0), XR_REFERENCE_SPACE_TYPE_VIEW, XR_SUCCESS},
	    {"local", {}, XR_MAKE_VERSION(1, 0, 0), XR_REFERENCE_SPACE_TYPE_LOCAL, XR_SUCCESS},
	    {"local floor on 1.1", {}, XR_MAKE_VERSION(1, 1, 0), XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT, XR_SUCCESS},
	    {"local floor with the extension", {"XR_EXT_local_floor"}, XR_MAKE_VERSION(1, 0, 0),
	     XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT, XR_SUCCESS},
	    // The instance reports validation failures of the type as unsupported.
	    {"local floor on 1.0 without the extension", {}, XR_MAKE_VERSION(1, 0, 0),
	     XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT, XR_ERROR_REFERENCE_SPACE_UNSUPPORTED},
	    {"unbounded without the extension", {}, XR_MAKE_VERSION(1, 1, 0), XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT,
	     XR_ERROR_REFERENCE_SPACE_UNSUPPORTED},
	    {"combined eye", {}, XR_MAKE_VERSION(1, 1, 0), XR_REFERENCE_SPACE_TYPE_COMBINED_EYE_VARJO,
	     XR_ERROR_REFERENCE_SPACE_UNSUPPORTED},
	};
	for (const create_case &c : cases) {
		SCOPED_TRACE(c.label);
		// Each row gets a fresh fixture, so the extension list and API version of one row never
		// carry into the next.
		views_fixture f;
		ASSERT_EQ(f.create(c.extensions, c.api), XR_SUCCESS);
		XrReferenceSpaceCreateInfo ci = {XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
		ci.referenceSpaceType = c.type;
		// A zero-initialised quaternion is not unit length. Setting w to 1 makes the pose the
		// identity, so only the space type decides the result.
		ci.poseInReferenceSpace.orientation.w = 1.0f;
		XrSpace space = XR_NULL_HANDLE;
		EXPECT_EQ(oxr_xrCreateReferenceSpace(f.session, &ci, &space), c.expected);
		// A handle is written only on success, so on every refusal the output must still be
		// XR_NULL_HANDLE.
		EXPECT_EQ(space != XR_NULL_HANDLE, c.expected == XR_SUCCESS);
	}
}

TEST(ReferenceSpaces, PoseChecks)
{
	views_fixture f;
	ASSERT_EQ(f.create({}), XR_SUCCESS);
	XrReferenceSpaceCreateInfo ci = {XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
	ci.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
	XrSpace space = XR_NULL_HANDLE;

	// A quaternion of length 1.001 is already refused, so any tolerance in the unit-length check
	// is below that.
	ci.poseInReferenceSpace.orientation = {0, 0, 0, 1.001f};
	EXPECT_EQ(oxr_xrCreateReferenceSpace(f.session, &ci, &space), XR_ERROR_POSE_INVALID);
	ci.poseInReferenceSpace.orientation = {0, 0, 0, 1};
	// A NaN in a single position component is enough to refuse the pose, even with a valid
	// orientation.
	ci.poseInReferenceSpace.position.y = NAN;
	EXPECT_EQ(oxr_xrCreateReferenceSpace(f.session, &ci, &space), XR_ERROR_POSE_INVALID);
	ci.poseInReferenceSpace.position.y = 0;
	// With a valid pose, a create info carrying the action-space type is a validation failure. The
	// output handle stays null through all three refusals.
	ci.type = XR_TYPE_ACTION_SPACE_CREATE_INFO;
	EXPECT_EQ(oxr_xrCreateReferenceSpace(f.session, &ci, &space), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_EQ(space, XR_NULL_HANDLE);

	// Marking the session lost makes a fully valid request fail with XR_ERROR_SESSION_LOST. The
	// flag is cleared again afterwards.
	f.sess->lost = true;
	ci.type = XR_TYPE_REFERENCE_SPACE_CREATE_INFO;
	EXPECT_EQ(oxr_xrCreateReferenceSpace(f.session, &ci, &space), XR_ERROR_SESSION_LOST);
	f.sess->lost = false;
}

TEST(ReferenceSpaces, EnumerateTwoCall)
{
	views_fixture f;
	ASSERT_EQ(f.create({}), XR_SUCCESS);
	uint32_t count = 0;
	// Two-call idiom: capacity 0 with a null array only reports the count, and VIEW and LOCAL must
	// both be listed.
	ASSERT_EQ(oxr_xrEnumerateReferenceSpaces(f.session, 0, &count, nullptr), XR_SUCCESS);
	ASSERT_GE(count, 2u);
	std::vector<XrReferenceSpaceType> types(count);
	uint32_t again = 0;
	// A capacity of 1 is below the count of at least 2. The call fails but still writes the full
	// count.
	EXPECT_EQ(oxr_xrEnumerateReferenceSpaces(f.session, 1, &again, types.data()), XR_ERROR_SIZE_INSUFFICIENT);
	EXPECT_EQ(again, count) << "the count is written before the capacity is checked";
	ASSERT_EQ(oxr_xrEnumerateReferenceSpaces(f.session, count, &again, types.data()), XR_SUCCESS);
	// The list starts with VIEW, then LOCAL.
	EXPECT_EQ(types[0], XR_REFERENCE_SPACE_TYPE_VIEW);
	EXPECT_EQ(types[1], XR_REFERENCE_SPACE_TYPE_LOCAL);
	// A null count pointer is refused even when the caller only asks for the count.
	EXPECT_EQ(oxr_xrEnumerateReferenceSpaces(f.session, 0, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE);
}

TEST(ReferenceSpaces, BoundsUnavailableWithoutCompositor)
{
	views_fixture f;
	ASSERT_EQ(f.create({}), XR_SUCCESS);
	// Both extents are seeded with 7, so the checks show that an unavailable result writes zeroes
	// instead of leaving the old values.
	XrExtent2Df bounds = {7, 7};
	EXPECT_EQ(oxr_xrGetReferenceSpaceBoundsRect(f.session, XR_REFERENCE_SPACE_TYPE_LOCAL, &bounds),
	          XR_SPACE_BOUNDS_UNAVAILABLE);
	EXPECT_EQ(bounds.width, 0.0f);
	EXPECT_EQ(bounds.height, 0.0f);
	EXPECT_EQ(oxr_xrGetReferenceSpaceBoundsRect(f.session, XR_REFERENCE_SPACE_TYPE_LOCAL, nullptr),
	          XR_ERROR_VALIDATION_FAILURE);
}

// Offsets of two spaces under the same node: the relation is the inverse
// of the base's offset composed with the space's.
TEST(ReferenceSpaces, LocateOffsetsTable)
{
	// s45 and c45 are the sine and cosine of 0.3926991 rad (22.5 degrees). The double-angle forms
	// 2·s·c and c²−s² give sin and cos of 45 degrees, both about 0.7071. The turned-base
	// quaternion (0, 0.7071, 0, 0.7071) therefore has a half angle of 45 degrees: a 90-degree turn
	// about +y.
	const float s45 = std::sin(0.3926991f), c45 = std::cos(0.3926991f); // a 45 degree yaw
	const struct
	{
		const char *label;
		XrPosef space_pose;
		XrPosef base_pose;
		XrVector3f want_position;
	} cases[] = {
	    {"identity", {{0, 0, 0, 1}, {0, 0, 0}}, {{0, 0, 0, 1}, {0, 0, 0}}, {0, 0, 0}},
	    {"space offset", {{0, 0, 0, 1}, {1, 2, 3}}, {{0, 0, 0, 1}, {0, 0, 0}}, {1, 2, 3}},
	    {"base offset is inverted", {{0, 0, 0, 1}, {0, 0, 0}}, {{0, 0, 0, 1}, {1, 0, -2}}, {-1, 0, 2}},
	    // Base turned 90 degrees about +y: +x of the local frame is +z of the base.
	    {"turned base", {{0, 0, 0, 1}, {1, 0, 0}}, {{0, 2 * s45 * c45, 0, c45 * c45 - s45 * s45}, {0, 0, 0}},
	     {0, 0, 1}},
	};
	// Both spaces are LOCAL with different offsets, so only the offsets decide the result. A base
	// at (1,0,-2) with the space at the origin gives (-1,0,2). For the turned base, rotating the
	// space's (1,0,0) by the inverse of the +90-degree turn about y gives (0,0,1).
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		views_fixture f;
		ASSERT_EQ(f.create({}), XR_SUCCESS);
		XrSpace space = f.reference_space(XR_REFERENCE_SPACE_TYPE_LOCAL, c.space_pose);
		XrSpace base = f.reference_space(XR_REFERENCE_SPACE_TYPE_LOCAL, c.base_pose);
		// The velocity is chained through next and seeded with 9s, so the zero checks below prove
		// that the locate call wrote it.
		XrSpaceVelocity vel = {XR_TYPE_SPACE_VELOCITY};
		vel.linearVelocity = {9, 9, 9};
		vel.angularVelocity = {9, 9, 9};
		XrSpaceLocation loc = {XR_TYPE_SPACE_LOCATION, &vel};
		ASSERT_EQ(oxr_xrLocateSpace(space, base, f.now(), &loc), XR_SUCCESS);
		EXPECT_TRUE(loc.locationFlags & XR_SPACE_LOCATION_POSITION_VALID_BIT);
		EXPECT_NEAR(loc.pose.position.x, c.want_position.x, 1e-5f);
		EXPECT_NEAR(loc.pose.position.y, c.want_position.y, 1e-5f);
		EXPECT_NEAR(loc.pose.position.z, c.want_position.z, 1e-5f);
		EXPECT_EQ(vel.linearVelocity.x, 0.0f) << "fixed offsets do not move";
		EXPECT_EQ(vel.angularVelocity.y, 0.0f) << "fixed offsets do not turn";
	}
}

TEST(ReferenceSpaces, LocateArgumentChecks)
{
	views_fixture f;
	ASSERT_EQ(f.create({}), XR_SUCCESS);
	XrSpace a = f.reference_space(XR_REFERENCE_SPACE_TYPE_LOCAL);
	XrSpace b = f.reference_space(XR_REFERENCE_SPACE_TYPE_VIEW);
	XrSpaceLocation loc = {XR_TYPE_SPACE_LOCATION};
	// A time of 0 is refused as invalid.
	EXPECT_EQ(oxr_xrLocateSpace(a, b, 0, &loc), XR_ERROR_TIME_INVALID);
	EXPECT_EQ(oxr_xrLocateSpace(a, XR_NULL_HANDLE, f.now(), &loc), XR_ERROR_HANDLE_INVALID);
	EXPECT_EQ(oxr_xrLocateSpace(a, b, f.now(), nullptr), XR_ERROR_VALIDATION_FAILURE);

	// Three spaces against two locations fail before any space is looked at.
	// A session handle where a space belongs: the wrong kind.
	XrSpace spaces[3] = {a, (XrSpace)(uintptr_t)f.sess, b};
	// The location count of 2 is below the space count of 3. That alone is a validation failure,
	// even though the middle entry is a session handle cast to a space.
	XrSpaceLocationData data[3] = {};
	// In positional order: base space b, the current time, then three spaces.
	XrSpacesLocateInfo info = {XR_TYPE_SPACES_LOCATE_INFO, nullptr, b, f.now(), 3, spaces};
	XrSpaceLocations locs = {XR_TYPE_SPACE_LOCATIONS, nullptr, 2, data};
	EXPECT_EQ(oxr_xrLocateSpaces(f.session, &info, &locs), XR_ERROR_VALIDATION_FAILURE);
	locs.locationCount = 3;
	// Once the counts match, the session pointer among the spaces surfaces as an invalid handle.
	EXPECT_EQ(oxr_xrLocateSpaces(f.session, &info, &locs), XR_ERROR_HANDLE_INVALID) << "the session handle";

	// With three real spaces the KHR-named entry point takes the same structs. The list holds a
	// twice and also b, the base itself, and every entry gets a valid orientation.
	spaces[1] = a;
	ASSERT_EQ(oxr_xrLocateSpacesKHR(f.session, &info, &locs), XR_SUCCESS);
	for (int i = 0; i < 3; i++) {
		EXPECT_TRUE(data[i].locationFlags & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) << i;
	}

	EXPECT_EQ(oxr_xrDestroySpace(a), XR_SUCCESS);
}

} // namespace

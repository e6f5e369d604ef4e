// Device lists and device spaces, action spaces and their location through
// the bound pose input or a conformance location override, against the test
// system with a head, two simple controllers, a button box and an eye
// tracker.
#include "oxr_views_fixture.h"

#include "oxr_input.h"
#include "oxr_space.h"
#include "oxr_xdev.h"

#include "kvb_input_names.h"
#include "u_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// A global whose constructor runs before main. It sets OXR_NO_PRINTING_STDERR to "0" so the
// runtime's error messages reach stderr, where capture() reads them.
struct print_to_stderr
{
	print_to_stderr() { _putenv_s("OXR_NO_PRINTING_STDERR", "0"); }
} g_print_to_stderr;

// Runs fn while gtest captures stderr and returns what was printed. The flush before the capture
// keeps earlier buffered output out of it. The flush after makes sure all of fn's output is in it.
std::string
capture(const std::function<void()> &fn)
{
	fflush(stderr);
	testing::internal::CaptureStderr();
	fn();
	fflush(stderr);
	return testing::internal::GetCapturedStderr();
}

// sqrt(0.5). A quaternion with w and one axis component both equal to this value turns 90 degrees
// about that axis.
constexpr float kHalfSqrt2 = 0.70710678f;
// 90 degrees about +y: +x turns to -z, -z turns to -x.
const XrQuaternionf kYaw90 = {0.0f, kHalfSqrt2, 0.0f, kHalfSqrt2};
const XrPosef kIdentity = {{0, 0, 0, 1}, {0, 0, 0}};

// Where the test devices are, in their tracking origins (at the root, as
// STAGE is without a stage input).
const kvb_space_relation kLeftPose = {KVB_SPACE_RELATION_BITS_MASK,
                                      {{0.0f, kHalfSqrt2, 0.0f, kHalfSqrt2}, {-0.2f, 1.0f, -0.3f}},
                                      {},
                                      {}};
// The right controller is unrotated at (0.2, 1.1, -0.3). The LOCAL cases expect y = 1.1 - 1.6 =
// -0.5, because LOCAL sits at the head's height.
const kvb_space_relation kRightPose = {KVB_SPACE_RELATION_BITS_MASK,
                                       {{0.0f, 0.0f, 0.0f, 1.0f}, {0.2f, 1.1f, -0.3f}},
                                       {},
                                       {}};

// Indices into the system's device array. They follow the order of the ids 42 to 46: the head,
// then the configured devices in the order given in config.devices.
enum slot
{
	SLOT_HEAD = 0,
	SLOT_LEFT = 1,
	SLOT_RIGHT = 2,
	SLOT_BUTTONS = 3,
	SLOT_EYES = 4,
};

// Four devices besides the head. Left and right share the simple controller's four inputs and
// differ in name, serial, type, pose and role. The button box has only a select click and so no
// pose input. The eye tracker's only input is the gaze pose.
test_system::system_config
system_with_devices()
{
	test_system::system_config config;
	const std::vector<uint32_t> simple = {KVB_INPUT_SIMPLE_SELECT_CLICK, KVB_INPUT_SIMPLE_MENU_CLICK,
	                                      KVB_INPUT_SIMPLE_GRIP_POSE, KVB_INPUT_SIMPLE_AIM_POSE};
	test_system::device_config left;
	left.name = "Left Simple";
	left.serial = "LS-1";
	left.device_name = 9; // simple controller
	left.device_type = KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER;
	left.inputs = simple;
	left.pose = kLeftPose;
	left.role = test_system::device_role::left;

	// Copies the left controller's inputs and device name, then overrides what makes it the right
	// one.
	test_system::device_config right = left;
	right.name = "Right Simple";
	right.serial = "RS-1";
	right.device_type = KVB_DEVICE_TYPE_RIGHT_HAND_CONTROLLER;
	right.pose = kRightPose;
	right.role = test_system::device_role::right;

	test_system::device_config buttons;
	buttons.name = "Button Box";
	buttons.serial = "BB-7";
	// With a click and no pose input, this device gets canCreateSpace false, and creating a space
	// on it (id 45) is refused.
	buttons.inputs = {KVB_INPUT_SIMPLE_SELECT_CLICK};

	// Its only pose is the gaze, which no device space follows.
	test_system::device_config eyes;
	eyes.name = "Eye Tracker";
	eyes.serial = "ET-3";
	eyes.device_name = 21; // eye gaze interaction
	eyes.device_type = KVB_DEVICE_TYPE_ANY_HAND_CONTROLLER;
	eyes.inputs = {KVB_INPUT_GENERIC_EYE_GAZE_POSE};
	eyes.pose = {KVB_SPACE_RELATION_BITS_MASK, {{0, 0, 0, 1}, {0.0f, 1.6f, 0.0f}}, {}, {}};
	eyes.role = test_system::device_role::eyes;
	eyes.features = true;
	eyes.eye_gaze = true;

	// This order fixes the ids: left 43, right 44, button box 45, eye tracker 46, after the head's
	// 42.
	config.devices = {left, right, buttons, eyes};
	return config;
}

// Adds the device-space setup to views_fixture: each session is made on a system built from
// system_with_devices, with XR_PLXX_xdev_space enabled.
struct xdev_fixture : views_fixture
{
	XrResult
	create_with_devices(std::vector<const char *> extensions = {})
	{
		// This must happen before create(), because kvb_instance_create reads g_system_config when
		// the instance is made.
		g_system_config = system_with_devices();
		// Appended to the caller's extensions, so a test can add its own on top.
		extensions.push_back("XR_PLXX_xdev_space");
		return create(extensions);
	}

	kvb_device *
	device(int slot) const
	{
		// Reads the session's system devices directly. The slot is not range checked, so only the
		// slot enum values are valid here.
		return sess->sys->xsysd->xdevs[slot];
	}

	XrXDevListPLXX
	make_list()
	{
		XrCreateXDevListInfoPLXX info = {XR_TYPE_CREATE_XDEV_LIST_INFO_PLXX};
		XrXDevListPLXX list = XR_NULL_HANDLE;
		// On failure the test fails, but the null handle is still returned and the test continues.
		EXPECT_EQ(oxr_xrCreateXDevListPLXX(session, &info, &list), XR_SUCCESS);
		return list;
	}

	// Locates at the current time. expected lets a case check a result other than success and
	// still get the filled struct.
	XrSpaceLocation
	locate(XrSpace space, XrSpace base, XrResult expected = XR_SUCCESS)
	{
		XrSpaceLocation loc = {XR_TYPE_SPACE_LOCATION};
		EXPECT_EQ(oxr_xrLocateSpace(space, base, now(), &loc), expected);
		return loc;
	}
};

// Each position axis must be within 1e-5. For orientation, the absolute dot product of two unit
// quaternions is 1 exactly when they give the same rotation. For example, identity against (0, 0,
// 0, -1) gives a dot product of -1, which passes.
void
expect_pose(const XrPosef &got, const XrPosef &want)
{
	EXPECT_NEAR(got.position.x, want.position.x, 1e-5f);
	EXPECT_NEAR(got.position.y, want.position.y, 1e-5f);
	EXPECT_NEAR(got.position.z, want.position.z, 1e-5f);
	// q and -q are the same rotation.
	float dot = got.orientation.x * want.orientation.x + got.orientation.y * want.orientation.y +
	            got.orientation.z * want.orientation.z + got.orientation.w * want.orientation.w;
	EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-5f) << "orientation (" << got.orientation.x << ", " << got.orientation.y
	                                         << ", " << got.orientation.z << ", " << got.orientation.w << ")";
}

// Both valid bits and both tracked bits: what a fully tracked device reports. No velocity bits are
// included.
constexpr XrSpaceLocationFlags kAllLocated = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT |
                                             XR_SPACE_LOCATION_POSITION_VALID_BIT |
                                             XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT |
                                             XR_SPACE_LOCATION_POSITION_TRACKED_BIT;

/*
 *
 * Device lists.
 *
 */

TEST(XDevList, IdsStartAt42InSlotOrder)
{
	xdev_fixture f;
	ASSERT_EQ(f.create_with_devices(), XR_SUCCESS);
	XrXDevListPLXX list = f.make_list();
	ASSERT_NE(list, XR_NULL_HANDLE);

	uint64_t generation = 0;
	EXPECT_EQ(oxr_xrGetXDevListGenerationNumberPLXX(list, &generation), XR_SUCCESS);
	// A newly made list reports generation 1.
	EXPECT_EQ(generation, 1u);

	uint32_t count = 0;
	EXPECT_EQ(oxr_xrEnumerateXDevsPLXX(list, 0, &count, nullptr), XR_SUCCESS);
	// Five devices: the test system's head plus the four configured ones.
	ASSERT_EQ(count, 5u);
	std::vector<XrXDevIdPLXX> ids(count);
	EXPECT_EQ(oxr_xrEnumerateXDevsPLXX(list, count, &count, ids.data()), XR_SUCCESS);
	// Ids start at 42 and rise by one in slot order, with no gaps.
	EXPECT_EQ(ids, (std::vector<XrXDevIdPLXX>{42, 43, 44, 45, 46}));

	// One short: the count is still written.
	uint32_t short_count = 0;
	// The buffer is filled with 7, so any write into it on the SIZE_INSUFFICIENT path shows up at
	// few[0].
	std::vector<XrXDevIdPLXX> few(count - 1, 7);
	std::string err = capture([&] {
		EXPECT_EQ(oxr_xrEnumerateXDevsPLXX(list, count - 1, &short_count, few.data()), XR_ERROR_SIZE_INSUFFICIENT);
	});
	// The full count of 5 is written even though the call fails.
	EXPECT_EQ(short_count, count);
	EXPECT_EQ(few[0], 7u);
	EXPECT_NE(err.find("xdevCapacityInput"), std::string::npos) << err;

	// A null count output is a validation failure, and the message names the parameter.
	err = capture(
	    [&] { EXPECT_EQ(oxr_xrEnumerateXDevsPLXX(list, 0, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE); });
	EXPECT_NE(err.find("xdevCountOutput"), std::string::npos) << err;
}

struct properties_case
{
	XrXDevIdPLXX id;
	const char *name;
	const char *serial;
	XrBool32 can_create_space;
};

TEST(XDevList, PropertiesPerDevice)
{
	// The head's serial equals its name. canCreateSpace is true only for devices with a pose input
	// that a space follows: the head and both controllers. It is false for the button box, which
	// has no pose, and for the eye tracker, whose gaze pose is not followed.
	const properties_case cases[] = {
	    {42, "Test Head", "Test Head", XR_TRUE},
	    {43, "Left Simple", "LS-1", XR_TRUE},
	    {44, "Right Simple", "RS-1", XR_TRUE},
	    {45, "Button Box", "BB-7", XR_FALSE},
	    {46, "Eye Tracker", "ET-3", XR_FALSE},
	};
	xdev_fixture f;
	ASSERT_EQ(f.create_with_devices(), XR_SUCCESS);
	XrXDevListPLXX list = f.make_list();
	for (const properties_case &c : cases) {
		SCOPED_TRACE(c.name);
		XrGetXDevInfoPLXX info = {XR_TYPE_GET_XDEV_INFO_PLXX};
		info.id = c.id;
		XrXDevPropertiesPLXX props = {XR_TYPE_XDEV_PROPERTIES_PLXX};
		// 77 is neither XR_TRUE nor XR_FALSE, so a field left unwritten fails the check.
		props.canCreateSpace = 77;
		EXPECT_EQ(oxr_xrGetXDevPropertiesPLXX(list, &info, &props), XR_SUCCESS);
		EXPECT_STREQ(props.name, c.name);
		EXPECT_STREQ(props.serial, c.serial);
		EXPECT_EQ(props.canCreateSpace, c.can_create_space);
	}
}

TEST(XDevList, PoseInputIsTheFirstRecognisedInDeviceOrder)
{
	// The aim pose is not one a device space follows; the grip pose after it
	// is; a tracker pose later in the list does not win over it.
	kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_TRACKING_NONE, sizeof(kvb_device), 4, 0);
	// u_device_allocate gives a device with four inputs that no system owns, so this test names
	// the inputs and frees the device itself.
	ASSERT_NE(xdev, nullptr);
	xdev->inputs[0].name = KVB_INPUT_SIMPLE_SELECT_CLICK;
	xdev->inputs[1].name = KVB_INPUT_SIMPLE_AIM_POSE;
	xdev->inputs[2].name = KVB_INPUT_VIVE_GRIP_POSE;
	xdev->inputs[3].name = KVB_INPUT_GENERIC_TRACKER_POSE;
	EXPECT_EQ(oxr_xdev_pose_input_name(xdev), (uint32_t)KVB_INPUT_VIVE_GRIP_POSE);
	// With the grip gone, the slot holds a click. The first pose input that counts is now the
	// generic tracker pose in the last slot.
	xdev->inputs[2].name = KVB_INPUT_SIMPLE_MENU_CLICK;
	EXPECT_EQ(oxr_xdev_pose_input_name(xdev), (uint32_t)KVB_INPUT_GENERIC_TRACKER_POSE);
	// With the tracker pose swapped for the eye gaze, no input qualifies, and the result is 0.
	xdev->inputs[3].name = KVB_INPUT_GENERIC_EYE_GAZE_POSE;
	EXPECT_EQ(oxr_xdev_pose_input_name(xdev), 0u);
	u_device_free(xdev);
}

// One argument-error case: a call on the shared list, its expected result, and a substring that
// the stderr message must contain.
struct list_error_case
{
	const char *label;
	std::function<XrResult(XrXDevListPLXX list)> call;
	XrResult expected;
	const char *message;
};

TEST(XDevList, ArgumentErrors)
{
	xdev_fixture f;
	ASSERT_EQ(f.create_with_devices(), XR_SUCCESS);
	XrXDevListPLXX list = f.make_list();
	// The session object's address cast to a list handle: not null, but not a list. This checks
	// that the handle's kind is detected, not only that it is null.
	XrXDevListPLXX not_a_list = (XrXDevListPLXX)(uintptr_t)f.sess;

	const list_error_case cases[] = {
	    {"create: null info",
	     [&](XrXDevListPLXX) {
		     XrXDevListPLXX out = XR_NULL_HANDLE;
		     return oxr_xrCreateXDevListPLXX(f.session, nullptr, &out);
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(info == NULL)"},
	    {"create: wrong type",
	     [&](XrXDevListPLXX) {
		     XrCreateXDevListInfoPLXX info = {XR_TYPE_GET_XDEV_INFO_PLXX};
		     XrXDevListPLXX out = XR_NULL_HANDLE;
		     return oxr_xrCreateXDevListPLXX(f.session, &info, &out);
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(info->type == 1000444003)"},
	    {"create: null session",
	     [&](XrXDevListPLXX) {
		     XrCreateXDevListInfoPLXX info = {XR_TYPE_CREATE_XDEV_LIST_INFO_PLXX};
		     XrXDevListPLXX out = XR_NULL_HANDLE;
		     return oxr_xrCreateXDevListPLXX(XR_NULL_HANDLE, &info, &out);
	     },
	     XR_ERROR_HANDLE_INVALID, "(session == NULL)"},
	    {"generation: null list",
	     [&](XrXDevListPLXX) {
		     uint64_t g = 0;
		     return oxr_xrGetXDevListGenerationNumberPLXX(XR_NULL_HANDLE, &g);
	     },
	     XR_ERROR_HANDLE_INVALID, "(xdevList == NULL)"},
	    {"enumerate: a session passed as the list",
	     [&](XrXDevListPLXX) {
		     uint32_t n = 0;
		     return oxr_xrEnumerateXDevsPLXX(not_a_list, 0, &n, nullptr);
	     },
	     XR_ERROR_HANDLE_INVALID, "(xdevList == "},
	    // The info checks come before the list's.
	    {"properties: null info before the null list",
	     [&](XrXDevListPLXX) {
		     XrXDevPropertiesPLXX props = {XR_TYPE_XDEV_PROPERTIES_PLXX};
		     return oxr_xrGetXDevPropertiesPLXX(XR_NULL_HANDLE, nullptr, &props);
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(info == NULL)"},
	    {"properties: wrong info type",
	     [&](XrXDevListPLXX l) {
		     XrGetXDevInfoPLXX info = {XR_TYPE_CREATE_XDEV_LIST_INFO_PLXX};
		     info.id = 42;
		     XrXDevPropertiesPLXX props = {XR_TYPE_XDEV_PROPERTIES_PLXX};
		     return oxr_xrGetXDevPropertiesPLXX(l, &info, &props);
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(info->type == 1000444002)"},
	    {"properties: unknown id",
	     [&](XrXDevListPLXX l) {
		     XrGetXDevInfoPLXX info = {XR_TYPE_GET_XDEV_INFO_PLXX};
		     info.id = 41;
		     XrXDevPropertiesPLXX props = {XR_TYPE_XDEV_PROPERTIES_PLXX};
		     return oxr_xrGetXDevPropertiesPLXX(l, &info, &props);
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(info->id == 41) Not a valid id"},
	    {"properties: id past the last device",
	     [&](XrXDevListPLXX l) {
		     XrGetXDevInfoPLXX info = {XR_TYPE_GET_XDEV_INFO_PLXX};
		     info.id = 47;
		     XrXDevPropertiesPLXX props = {XR_TYPE_XDEV_PROPERTIES_PLXX};
		     return oxr_xrGetXDevPropertiesPLXX(l, &info, &props);
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(info->id == 47) Not a valid id"},
	};
	// Every case runs against the same list and session. The captured stderr must contain the
	// case's message.
	for (const list_error_case &c : cases) {
		SCOPED_TRACE(c.label);
		XrResult got = XR_SUCCESS;
		// got is assigned inside the lambda so that the call's error output falls within the
		// capture.
		std::string err = capture([&] { got = c.call(list); });
		EXPECT_EQ(got, c.expected);
		EXPECT_NE(err.find(c.message), std::string::npos) << err;
	}
}

TEST(XDevList, UnsupportedSystemRefusesListsAndSpaces)
{
	xdev_fixture f;
	ASSERT_EQ(f.create_with_devices(), XR_SUCCESS);
	XrXDevListPLXX list = f.make_list();
	// Support is switched off on the live system after a list already exists. Both a new list and
	// a space from the existing list are then refused, and their outputs stay null.
	f.sess->sys->supports_xdev_space = false;

	XrCreateXDevListInfoPLXX info = {XR_TYPE_CREATE_XDEV_LIST_INFO_PLXX};
	XrXDevListPLXX other = XR_NULL_HANDLE;
	std::string err =
	    capture([&] { EXPECT_EQ(oxr_xrCreateXDevListPLXX(f.session, &info, &other), XR_ERROR_FEATURE_UNSUPPORTED); });
	// The leading space lets this match whatever word comes before it in the message.
	EXPECT_NE(err.find(" system doesn't support xdev space"), std::string::npos) << err;
	EXPECT_EQ(other, XR_NULL_HANDLE);

	XrCreateXDevSpaceInfoPLXX sci = {XR_TYPE_CREATE_XDEV_SPACE_INFO_PLXX};
	sci.xdevList = list;
	sci.id = 42;
	sci.offset = kIdentity;
	XrSpace space = XR_NULL_HANDLE;
	EXPECT_EQ(oxr_xrCreateXDevSpacePLXX(f.session, &sci, &space), XR_ERROR_FEATURE_UNSUPPORTED);
	EXPECT_EQ(space, XR_NULL_HANDLE);
}

TEST(XDevList, SystemPropertiesReportDeviceSpaces)
{
	xdev_fixture f;
	ASSERT_EQ(f.create_with_devices(), XR_SUCCESS);
	XrSystemXDevSpacePropertiesPLXX xdev_props = {XR_TYPE_SYSTEM_XDEV_SPACE_PROPERTIES_PLXX};
	XrSystemProperties props = {XR_TYPE_SYSTEM_PROPERTIES};
	// The device-space properties are returned only through this struct chained on next.
	props.next = &xdev_props;
	ASSERT_EQ(oxr_xrGetSystemProperties(f.instance, f.system, &props), XR_SUCCESS);
	EXPECT_EQ(xdev_props.supportsXDevSpace, XR_TRUE);
}

TEST(XDevList, DestroyedWithItsSessionOrAlone)
{
	xdev_fixture f;
	ASSERT_EQ(f.create_with_devices(), XR_SUCCESS);
	XrXDevListPLXX list = f.make_list();
	EXPECT_EQ(oxr_xrDestroyXDevListPLXX(list), XR_SUCCESS);
	// A second list outlives nothing: the session takes it down.
	f.make_list();
	// Destroying the session also destroys the second list, which was never destroyed on its own.
	EXPECT_EQ(oxr_xrDestroySession(f.session), XR_SUCCESS);
	// Marks the session as gone, so the fixture's destructor only destroys the instance.
	f.sess = nullptr;
}

/*
 *
 * Device spaces.
 *
 */

struct xdev_space_case
{
	// offset is the space's pose relative to the device. base_type and base_pose make the
	// reference space it is located in. expected is the pose the locate must report.
	const char *label;
	XrXDevIdPLXX id;
	XrPosef offset;
	XrReferenceSpaceType base_type;
	XrPosef base_pose;
	XrPosef expected;
};

TEST(XDevSpace, LocatedAtTheDevicesPose)
{
	// 10 cm along -z, which is straight ahead of an unrotated pose.
	const XrPosef ahead = {{0, 0, 0, 1}, {0.0f, 0.0f, -0.1f}};
	// The left controller with the offset in LOCAL: in STAGE the point is (-0.3, 1.0, -0.3), and
	// LOCAL at head height 1.6 moves y to 1.0 - 1.6 = -0.6. Its orientation stays a 90-degree turn
	// to the left.
	const xdev_space_case cases[] = {
	    // The head stands at (0, 1.6, 0); LOCAL sits at head height.
	    {"head in stage", 42, kIdentity, XR_REFERENCE_SPACE_TYPE_STAGE, kIdentity, {{0, 0, 0, 1}, {0.0f, 1.6f, 0.0f}}},
	    {"head in local", 42, kIdentity, XR_REFERENCE_SPACE_TYPE_LOCAL, kIdentity, {{0, 0, 0, 1}, {0, 0, 0}}},
	    {"head with an offset", 42, ahead, XR_REFERENCE_SPACE_TYPE_STAGE, kIdentity,
	     {{0, 0, 0, 1}, {0.0f, 1.6f, -0.1f}}},
	    {"left controller in stage", 43, kIdentity, XR_REFERENCE_SPACE_TYPE_STAGE, kIdentity,
	     {kYaw90, {-0.2f, 1.0f, -0.3f}}},
	    // 10 cm ahead of a controller turned left is 10 cm to -x.
	    {"left controller with an offset", 43, ahead, XR_REFERENCE_SPACE_TYPE_STAGE, kIdentity,
	     {kYaw90, {-0.3f, 1.0f, -0.3f}}},
	    {"left controller with an offset in local", 43, ahead, XR_REFERENCE_SPACE_TYPE_LOCAL, kIdentity,
	     {kYaw90, {-0.3f, -0.6f, -0.3f}}},
	    // Base at (0.5, 0, 0) turned left: the point (-0.3, 1, -0.3) is 0.8 to
	    // its -x and 0.3 to its -z, which turned back is (0.3, 1, -0.8).
	    {"left controller against an offset base", 43, ahead, XR_REFERENCE_SPACE_TYPE_STAGE,
	     {kYaw90, {0.5f, 0.0f, 0.0f}}, {{0, 0, 0, 1}, {0.3f, 1.0f, -0.8f}}},
	    {"right controller in local", 44, kIdentity, XR_REFERENCE_SPACE_TYPE_LOCAL, kIdentity,
	     {{0, 0, 0, 1}, {0.2f, -0.5f, -0.3f}}},
	};
	for (const xdev_space_case &c : cases) {
		SCOPED_TRACE(c.label);
		// Each case gets a new fixture, so no space or pose carries over between cases.
		xdev_fixture f;
		ASSERT_EQ(f.create_with_devices(), XR_SUCCESS);
		XrXDevListPLXX list = f.make_list();
		XrCreateXDevSpaceInfoPLXX sci = {XR_TYPE_CREATE_XDEV_SPACE_INFO_PLXX};
		sci.xdevList = list;
		sci.id = c.id;
		sci.offset = c.offset;
		XrSpace space = XR_NULL_HANDLE;
		ASSERT_EQ(oxr_xrCreateXDevSpacePLXX(f.session, &sci, &space), XR_SUCCESS);
		XrSpace base = f.reference_space(c.base_type, c.base_pose);

		XrSpaceLocation loc = f.locate(space, base);
		EXPECT_EQ(loc.locationFlags, kAllLocated);
		expect_pose(loc.pose, c.expected);

		// The batch locate agrees.
		XrSpaceLocationData data = {};
		XrSpaceLocations locs = {XR_TYPE_SPACE_LOCATIONS};
		locs.locationCount = 1;
		locs.locations = &data;
		XrSpacesLocateInfo li = {XR_TYPE_SPACES_LOCATE_INFO};
		li.baseSpace = base;
		li.time = f.now();
		li.spaceCount = 1;
		li.spaces = &space;
		// The same single space located through xrLocateSpaces must give the same flags and pose
		// as xrLocateSpace.
		EXPECT_EQ(oxr_xrLocateSpaces(f.session, &li, &locs), XR_SUCCESS);
		EXPECT_EQ(data.locationFlags, kAllLocated);
		expect_pose(data.pose, c.expected);
		// Only the device space is destroyed here; the fixture's destructor takes down the
		// reference space and list with the instance.
		EXPECT_EQ(oxr_xrDestroySpace(space), XR_SUCCESS);
	}
}

TEST(XDevSpace, FollowsTheDeviceAndOutlivesItsList)
{
	xdev_fixture f;
	ASSERT_EQ(f.create_with_devices(), XR_SUCCESS);
	XrXDevListPLXX list = f.make_list();
	XrCreateXDevSpaceInfoPLXX sci = {XR_TYPE_CREATE_XDEV_SPACE_INFO_PLXX};
	sci.xdevList = list;
	sci.id = 44;
	sci.offset = kIdentity;
	XrSpace space = XR_NULL_HANDLE;
	ASSERT_EQ(oxr_xrCreateXDevSpacePLXX(f.session, &sci, &space), XR_SUCCESS);
	// The list is destroyed before any locate, so the space must work without it.
	ASSERT_EQ(oxr_xrDestroyXDevListPLXX(list), XR_SUCCESS);
	XrSpace stage = f.reference_space(XR_REFERENCE_SPACE_TYPE_STAGE);

	// The test system now reports the right controller unrotated at (1, 2, 3). STAGE is at the
	// tracking root, so the space locates at exactly that pose.
	test_system::device_set_pose(f.device(SLOT_RIGHT),
	                             {KVB_SPACE_RELATION_BITS_MASK, {{0, 0, 0, 1}, {1.0f, 2.0f, 3.0f}}, {}, {}});
	XrSpaceLocation loc = f.locate(space, stage);
	expect_pose(loc.pose, {{0, 0, 0, 1}, {1.0f, 2.0f, 3.0f}});

	// A device that lost tracking is not an error: nothing is located.
	test_system::device_set_pose(f.device(SLOT_RIGHT), {0, {{0, 0, 0, 1}, {5.0f, 5.0f, 5.0f}}, {}, {}});
	loc = f.locate(space, stage);
	EXPECT_EQ(loc.locationFlags, 0u);
	// The reported pose is the identity, not the device's untracked pose.
	expect_pose(loc.pose, kIdentity);
}

struct xdev_create_case
{
	const char *label;
	// A case may change the create info, the session passed, or the output pointer. The loop reads
	// all three back after the mutation.
	std::function<void(XrCreateXDevSpaceInfoPLXX &, XrSession &, XrSpace *&)> mutate;
	XrResult expected;
	const char *message;
};

TEST(XDevSpace, CreationChecksInOrder)
{
	xdev_fixture f;
	ASSERT_EQ(f.create_with_devices(), XR_SUCCESS);
	XrXDevListPLXX list = f.make_list();

	// A second session on the same instance with its own list.
	XrSessionCreateInfo sci2 = {XR_TYPE_SESSION_CREATE_INFO};
	sci2.systemId = f.system;
	XrSession session2 = XR_NULL_HANDLE;
	// A second session on the same system, which gets a list of its own (list2). This list is used
	// to check that a space's list and session must match.
	ASSERT_EQ(oxr_xrCreateSession(f.instance, &sci2, &session2), XR_SUCCESS);
	XrCreateXDevListInfoPLXX li = {XR_TYPE_CREATE_XDEV_LIST_INFO_PLXX};
	XrXDevListPLXX list2 = XR_NULL_HANDLE;
	ASSERT_EQ(oxr_xrCreateXDevListPLXX(session2, &li, &list2), XR_SUCCESS);

	// A quaternion of length 1.001, which is rejected as not unit, with POSE_INVALID.
	const XrQuaternionf long_quat = {0, 0, 0, 1.001f};
	// The cases follow the order the checks must run in: info null, type, output pointer, session,
	// list null, list kind, pose, list's session, id, then whether the device can have a space.
	// Where a case breaks two things, the expected error shows which check comes first.
	const xdev_create_case cases[] = {
	    {"null create info",
	     [](XrCreateXDevSpaceInfoPLXX &, XrSession &, XrSpace *&) {}, XR_SUCCESS, nullptr},
	    {"wrong type",
	     [](XrCreateXDevSpaceInfoPLXX &ci, XrSession &, XrSpace *&) { ci.type = XR_TYPE_CREATE_XDEV_LIST_INFO_PLXX; },
	     XR_ERROR_VALIDATION_FAILURE, "(createInfo->type == 1000444002)"},
	    // The out pointer is checked before the session.
	    {"null space before a null session",
	     [](XrCreateXDevSpaceInfoPLXX &, XrSession &s, XrSpace *&out) {
		     s = XR_NULL_HANDLE;
		     out = nullptr;
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(space == NULL)"},
	    {"null session",
	     [](XrCreateXDevSpaceInfoPLXX &, XrSession &s, XrSpace *&) { s = XR_NULL_HANDLE; }, XR_ERROR_HANDLE_INVALID,
	     "(session == NULL)"},
	    {"null list",
	     [](XrCreateXDevSpaceInfoPLXX &ci, XrSession &, XrSpace *&) { ci.xdevList = XR_NULL_HANDLE; },
	     XR_ERROR_HANDLE_INVALID, "(createInfo->xdevList == NULL)"},
	    {"a session as the list",
	     [&](XrCreateXDevSpaceInfoPLXX &ci, XrSession &, XrSpace *&) {
		     ci.xdevList = (XrXDevListPLXX)(uintptr_t)f.sess;
	     },
	     XR_ERROR_HANDLE_INVALID, "(createInfo->xdevList == "},
	    // The pose comes before the session match and the id.
	    {"long quaternion with an unknown id",
	     [&](XrCreateXDevSpaceInfoPLXX &ci, XrSession &, XrSpace *&) {
		     ci.offset.orientation = long_quat;
		     ci.id = 99;
	     },
	     XR_ERROR_POSE_INVALID, "(createInfo->offset.orientation) is not a valid quat"},
	    {"position not finite",
	     [](XrCreateXDevSpaceInfoPLXX &ci, XrSession &, XrSpace *&) { ci.offset.position.z = INFINITY; },
	     XR_ERROR_POSE_INVALID, "(createInfo->offset.position) is not valid"},
	    {"another session's list",
	     [&](XrCreateXDevSpaceInfoPLXX &ci, XrSession &, XrSpace *&) { ci.xdevList = list2; },
	     XR_ERROR_VALIDATION_FAILURE, "XDevSpace XrSpace must be created on the same session as XDevList"},
	    {"unknown id",
	     [](XrCreateXDevSpaceInfoPLXX &ci, XrSession &, XrSpace *&) { ci.id = 99; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->id == 99) Not a valid id"},
	    {"device without a pose input",
	     [](XrCreateXDevSpaceInfoPLXX &ci, XrSession &, XrSpace *&) { ci.id = 45; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->id == 45) Can not create a space. Is XrXDevPropertiesPLXX::canCreateSpace true?"},
	    {"eye tracker, whose gaze is not followed",
	     [](XrCreateXDevSpaceInfoPLXX &ci, XrSession &, XrSpace *&) { ci.id = 46; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->id == 46) Can not create a space."},
	};
	// Each case starts from a valid request: the left controller (43) on the fixture's own list
	// with an identity offset. The case's mutation is then applied to it.
	for (const xdev_create_case &c : cases) {
		SCOPED_TRACE(c.label);
		XrCreateXDevSpaceInfoPLXX ci = {XR_TYPE_CREATE_XDEV_SPACE_INFO_PLXX};
		ci.xdevList = list;
		ci.id = 43;
		ci.offset = kIdentity;
		XrSession s = f.session;
		XrSpace space = XR_NULL_HANDLE;
		XrSpace *out = &space;
		c.mutate(ci, s, out);
		const bool null_info = c.message == nullptr;
		XrResult got = XR_SUCCESS;
		std::string err = capture([&] { got = oxr_xrCreateXDevSpacePLXX(s, null_info ? nullptr : &ci, out); });
		if (null_info) {
			EXPECT_EQ(got, XR_ERROR_VALIDATION_FAILURE);
			EXPECT_NE(err.find("(createInfo == NULL)"), std::string::npos) << err;
		} else {
			EXPECT_EQ(got, c.expected);
			EXPECT_NE(err.find(c.message), std::string::npos) << err;
		}
		// Every case fails, so the output must stay null. Cases that null the output pointer leave
		// space untouched.
		EXPECT_EQ(space, XR_NULL_HANDLE);
	}
}

/*
 *
 * Action spaces.
 *
 */

struct action_fixture : xdev_fixture
{
	// The action set and two pose actions made by create_bound, and the paths of the two hands
	// used as subaction paths.
	XrActionSet set = XR_NULL_HANDLE;
	XrAction grip = XR_NULL_HANDLE;
	XrAction unbound = XR_NULL_HANDLE;
	XrPath left = XR_NULL_PATH;
	XrPath right = XR_NULL_PATH;

	XrPath
	path(const char *str)
	{
		XrPath p = XR_NULL_PATH;
		EXPECT_EQ(oxr_xrStringToPath(instance, str, &p), XR_SUCCESS) << str;
		return p;
	}

	XrAction
	action(const char *name, XrActionType type)
	{
		XrActionCreateInfo info = {XR_TYPE_ACTION_CREATE_INFO};
		snprintf(info.actionName, sizeof(info.actionName), "%s", name);
		snprintf(info.localizedActionName, sizeof(info.localizedActionName), "%s loc", name);
		info.actionType = type;
		// Both hands are declared as subaction paths, so an action space may name either hand or
		// XR_NULL_PATH for any.
		XrPath paths[2] = {left, right};
		info.countSubactionPaths = 2;
		info.subactionPaths = paths;
		XrAction out = XR_NULL_HANDLE;
		EXPECT_EQ(oxr_xrCreateAction(set, &info, &out), XR_SUCCESS);
		return out;
	}

	// Binds the grip action to both grips of the simple controller and
	// attaches; `unbound` gets no binding.
	XrResult
	create_bound(std::vector<const char *> extensions = {})
	{
		XrResult ret = create_with_devices(extensions);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		// The paths must exist before action() runs, because it copies left and right into each
		// action's subaction paths.
		left = path("/user/hand/left");
		right = path("/user/hand/right");
		XrActionSetCreateInfo si = {XR_TYPE_ACTION_SET_CREATE_INFO};
		snprintf(si.actionSetName, sizeof(si.actionSetName), "play");
		snprintf(si.localizedActionSetName, sizeof(si.localizedActionSetName), "Play");
		EXPECT_EQ(oxr_xrCreateActionSet(instance, &si, &set), XR_SUCCESS);
		grip = action("grip", XR_ACTION_TYPE_POSE_INPUT);
		unbound = action("unbound", XR_ACTION_TYPE_POSE_INPUT);

		// Only grip is bound, to the grip pose of both hands. unbound is left with no binding at
		// all.
		XrActionSuggestedBinding b[2] = {{grip, path("/user/hand/left/input/grip/pose")},
		                                 {grip, path("/user/hand/right/input/grip/pose")}};
		XrInteractionProfileSuggestedBinding sb = {XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
		sb.interactionProfile = path("/interaction_profiles/khr/simple_controller");
		sb.countSuggestedBindings = 2;
		sb.suggestedBindings = b;
		EXPECT_EQ(oxr_xrSuggestInteractionProfileBindings(instance, &sb), XR_SUCCESS);

		XrSessionActionSetsAttachInfo ai = {XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
		ai.countActionSets = 1;
		ai.actionSets = &set;
		// Attaching comes last, after the suggested bindings. Its result is returned so the caller
		// can assert on it.
		return oxr_xrAttachSessionActionSets(session, &ai);
	}

	XrSpace
	action_space(XrAction act, XrPath subaction, XrPosef pose = {{0, 0, 0, 1}, {0, 0, 0}})
	{
		XrActionSpaceCreateInfo ci = {XR_TYPE_ACTION_SPACE_CREATE_INFO};
		ci.action = act;
		ci.subactionPath = subaction;
		ci.poseInActionSpace = pose;
		XrSpace out = XR_NULL_HANDLE;
		EXPECT_EQ(oxr_xrCreateActionSpace(session, &ci, &out), XR_SUCCESS);
		return out;
	}

	XrResult
	sync()
	{
		// XR_NULL_PATH syncs the set for all of its subaction paths.
		XrActiveActionSet active = {set, XR_NULL_PATH};
		XrActionsSyncInfo si = {XR_TYPE_ACTIONS_SYNC_INFO};
		si.countActiveActionSets = 1;
		si.activeActionSets = &active;
		return oxr_xrSyncActions(session, &si);
	}
};

struct action_create_case
{
	const char *label;
	// The mutation also gets the fixture, so a case can mark the session lost.
	std::function<void(action_fixture &, XrActionSpaceCreateInfo &, XrSession &)> mutate;
	XrResult expected;
	const char *message;
};

TEST(ActionSpace, CreationChecksInOrder)
{
	action_fixture f;
	ASSERT_EQ(f.create_bound(), XR_SUCCESS);
	// These cases also follow the check order: session handle, lost, type, pose, action null, then
	// action kind.
	const action_create_case cases[] = {
	    {"null session",
	     [](action_fixture &, XrActionSpaceCreateInfo &, XrSession &s) { s = XR_NULL_HANDLE; },
	     XR_ERROR_HANDLE_INVALID, "(session == NULL)"},
	    // Lost comes before every argument.
	    {"lost session with a wrong type",
	     [](action_fixture &fx, XrActionSpaceCreateInfo &ci, XrSession &) {
		     fx.sess->lost = true;
		     ci.type = XR_TYPE_REFERENCE_SPACE_CREATE_INFO;
	     },
	     XR_ERROR_SESSION_LOST, "Session is lost"},
	    {"wrong type with a bad pose",
	     [](action_fixture &, XrActionSpaceCreateInfo &ci, XrSession &) {
		     ci.type = XR_TYPE_REFERENCE_SPACE_CREATE_INFO;
		     // w = 2 makes the pose invalid, but the wrong type must be reported first.
		     ci.poseInActionSpace.orientation.w = 2.0f;
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(createInfo->type == 37)"},
	    {"long quaternion with a null action",
	     [](action_fixture &, XrActionSpaceCreateInfo &ci, XrSession &) {
		     ci.poseInActionSpace.orientation = {0, 0, 0, 1.001f};
		     ci.action = XR_NULL_HANDLE;
	     },
	     XR_ERROR_POSE_INVALID, "(createInfo->poseInActionSpace.orientation) is not a valid quat"},
	    {"position not finite with a null action",
	     [](action_fixture &, XrActionSpaceCreateInfo &ci, XrSession &) {
		     ci.poseInActionSpace.position.x = NAN;
		     ci.action = XR_NULL_HANDLE;
	     },
	     XR_ERROR_POSE_INVALID, "(createInfo->poseInActionSpace.position) is not valid"},
	    {"null action",
	     [](action_fixture &, XrActionSpaceCreateInfo &ci, XrSession &) { ci.action = XR_NULL_HANDLE; },
	     XR_ERROR_HANDLE_INVALID, "(createInfo->action == NULL)"},
	    {"an action set as the action",
	     [](action_fixture &fx, XrActionSpaceCreateInfo &ci, XrSession &) { ci.action = (XrAction)fx.set; },
	     XR_ERROR_HANDLE_INVALID, "(createInfo->action == "},
	};
	for (const action_create_case &c : cases) {
		SCOPED_TRACE(c.label);
		XrActionSpaceCreateInfo ci = {XR_TYPE_ACTION_SPACE_CREATE_INFO};
		ci.action = f.grip;
		ci.subactionPath = f.left;
		ci.poseInActionSpace = kIdentity;
		XrSession s = f.session;
		c.mutate(f, ci, s);
		XrSpace space = XR_NULL_HANDLE;
		XrResult got = XR_SUCCESS;
		std::string err = capture([&] { got = oxr_xrCreateActionSpace(s, &ci, &space); });
		// Cleared right after the call, so the lost state never reaches the next case.
		f.sess->lost = false;
		EXPECT_EQ(got, c.expected);
		EXPECT_NE(err.find(c.message), std::string::npos) << err;
		EXPECT_EQ(space, XR_NULL_HANDLE);
	}

	// A null info is checked on its own, because the mutation works on a struct and cannot make
	// the pointer null.
	XrSpace space = XR_NULL_HANDLE;
	std::string err = capture(
	    [&] { EXPECT_EQ(oxr_xrCreateActionSpace(f.session, nullptr, &space), XR_ERROR_VALIDATION_FAILURE); });
	EXPECT_NE(err.find("(createInfo == NULL)"), std::string::npos) << err;

	// The action's type is not checked; such a space simply never locates.
	XrAction boolean = XR_NULL_HANDLE;
	{
		XrActionSetCreateInfo si = {XR_TYPE_ACTION_SET_CREATE_INFO};
		snprintf(si.actionSetName, sizeof(si.actionSetName), "other");
		snprintf(si.localizedActionSetName, sizeof(si.localizedActionSetName), "Other");
		XrActionSet other = XR_NULL_HANDLE;
		ASSERT_EQ(oxr_xrCreateActionSet(f.instance, &si, &other), XR_SUCCESS);
		XrActionCreateInfo ai = {XR_TYPE_ACTION_CREATE_INFO};
		snprintf(ai.actionName, sizeof(ai.actionName), "press");
		snprintf(ai.localizedActionName, sizeof(ai.localizedActionName), "Press");
		ai.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
		ASSERT_EQ(oxr_xrCreateAction(other, &ai, &boolean), XR_SUCCESS);
	}
	// The boolean action is in a set that is never attached and has no binding. The space is still
	// created, but it reports no location flags.
	XrSpace press = f.action_space(boolean, XR_NULL_PATH);
	ASSERT_NE(press, XR_NULL_HANDLE);
	XrSpaceLocation loc = f.locate(press, f.reference_space(XR_REFERENCE_SPACE_TYPE_STAGE));
	EXPECT_EQ(loc.locationFlags, 0u);
}

struct action_locate_case
{
	const char *label;
	bool use_unbound;
	const char *subaction; // null: any
	XrPosef pose_in_action_space;
	XrReferenceSpaceType base_type;
	XrPosef base_pose;
	XrSpaceLocationFlags flags;
	XrPosef expected;
};

TEST(ActionSpace, LocatedThroughTheBoundPoseInput)
{
	const XrPosef ahead = {{0, 0, 0, 1}, {0.0f, 0.0f, -0.1f}};
	// The right grip in LOCAL is at 1.1 - 1.6 = -0.5 in y. With both hands bound, a space for any
	// hand follows the left one. The offset base uses the same numbers as the device-space case.
	// Unbound spaces report no flags and the identity pose.
	const action_locate_case cases[] = {
	    {"left grip in stage", false, "/user/hand/left", kIdentity, XR_REFERENCE_SPACE_TYPE_STAGE, kIdentity,
	     kAllLocated, {kYaw90, {-0.2f, 1.0f, -0.3f}}},
	    {"right grip in local", false, "/user/hand/right", kIdentity, XR_REFERENCE_SPACE_TYPE_LOCAL, kIdentity,
	     kAllLocated, {{0, 0, 0, 1}, {0.2f, -0.5f, -0.3f}}},
	    // Both hands bound: any follows the left one.
	    {"any follows the left grip", false, nullptr, kIdentity, XR_REFERENCE_SPACE_TYPE_STAGE, kIdentity,
	     kAllLocated, {kYaw90, {-0.2f, 1.0f, -0.3f}}},
	    {"pose in action space", false, "/user/hand/left", ahead, XR_REFERENCE_SPACE_TYPE_STAGE, kIdentity,
	     kAllLocated, {kYaw90, {-0.3f, 1.0f, -0.3f}}},
	    {"against a reference space with an offset", false, "/user/hand/left", ahead, XR_REFERENCE_SPACE_TYPE_STAGE,
	     {kYaw90, {0.5f, 0.0f, 0.0f}}, kAllLocated, {{0, 0, 0, 1}, {0.3f, 1.0f, -0.8f}}},
	    {"unbound action", true, "/user/hand/left", kIdentity, XR_REFERENCE_SPACE_TYPE_STAGE, kIdentity, 0,
	     kIdentity},
	    {"unbound action with any", true, nullptr, ahead, XR_REFERENCE_SPACE_TYPE_LOCAL, kIdentity, 0, kIdentity},
	};
	for (const action_locate_case &c : cases) {
		SCOPED_TRACE(c.label);
		action_fixture f;
		ASSERT_EQ(f.create_bound(), XR_SUCCESS);
		XrSpace space = f.action_space(c.use_unbound ? f.unbound : f.grip,
		                               c.subaction != nullptr ? f.path(c.subaction) : XR_NULL_PATH,
		                               c.pose_in_action_space);
		XrSpace base = f.reference_space(c.base_type, c.base_pose);
		// A velocity struct is chained on so it is accepted along the way. The position is preset
		// to 9, so an unlocated result must still write the identity pose over it.
		XrSpaceVelocity vel = {XR_TYPE_SPACE_VELOCITY};
		XrSpaceLocation loc = {XR_TYPE_SPACE_LOCATION};
		loc.next = &vel;
		loc.pose.position.x = 9.0f;
		EXPECT_EQ(oxr_xrLocateSpace(space, base, f.now(), &loc), XR_SUCCESS);
		EXPECT_EQ(loc.locationFlags, c.flags);
		expect_pose(loc.pose, c.expected);

		// The same through the batch locate, next to a reference space.
		XrSpace spaces[2] = {base, space};
		XrSpaceLocationData data[2] = {};
		XrSpaceLocations locs = {XR_TYPE_SPACE_LOCATIONS};
		locs.locationCount = 2;
		locs.locations = data;
		XrSpacesLocateInfo li = {XR_TYPE_SPACES_LOCATE_INFO};
		li.baseSpace = base;
		li.time = f.now();
		li.spaceCount = 2;
		li.spaces = spaces;
		EXPECT_EQ(oxr_xrLocateSpaces(f.session, &li, &locs), XR_SUCCESS);
		// The reference space located against itself reports all flags, whatever the action space
		// beside it does.
		EXPECT_EQ(data[0].locationFlags, kAllLocated);
		EXPECT_EQ(data[1].locationFlags, c.flags);
		expect_pose(data[1].pose, c.expected);
	}
}

TEST(ActionSpace, FollowsTheBindingFromLocateToLocate)
{
	action_fixture f;
	ASSERT_EQ(f.create_bound(), XR_SUCCESS);
	XrSpace space = f.action_space(f.grip, XR_NULL_PATH);
	XrSpace stage = f.reference_space(XR_REFERENCE_SPACE_TYPE_STAGE);

	XrSpaceLocation loc = f.locate(space, stage);
	// The space was made with XR_NULL_PATH, so it follows the left grip at its starting pose.
	expect_pose(loc.pose, {kYaw90, {-0.2f, 1.0f, -0.3f}});

	// The controller moves: the cached pose space follows it.
	test_system::device_set_pose(f.device(SLOT_LEFT),
	                             {KVB_SPACE_RELATION_BITS_MASK, {{0, 0, 0, 1}, {-0.4f, 0.9f, 0.1f}}, {}, {}});
	loc = f.locate(space, stage);
	expect_pose(loc.pose, {{0, 0, 0, 1}, {-0.4f, 0.9f, 0.1f}});

	// A sync in a session that is not focused leaves every pose inactive:
	// nothing is bound to locate, which is no error.
	f.sess->state = XR_SESSION_STATE_VISIBLE;
	// XR_SESSION_NOT_FOCUSED is a success code: the sync happens, but the pose inputs become
	// inactive.
	EXPECT_EQ(f.sync(), XR_SESSION_NOT_FOCUSED);
	loc = f.locate(space, stage);
	EXPECT_EQ(loc.locationFlags, 0u);
	expect_pose(loc.pose, kIdentity);

	// Focused again, the next sync makes the input active and the space
	// locates again.
	f.sess->state = XR_SESSION_STATE_FOCUSED;
	EXPECT_EQ(f.sync(), XR_SUCCESS);
	loc = f.locate(space, stage);
	EXPECT_EQ(loc.locationFlags, kAllLocated);
	expect_pose(loc.pose, {{0, 0, 0, 1}, {-0.4f, 0.9f, 0.1f}});
}

TEST(ActionSpace, EyeGazeSpaceHoldsOneEyeTrackingUseWhileBound)
{
	action_fixture f;
	// The devices plus eye gaze interaction, without create_bound. The gaze action set is built
	// here with /user/eyes_ext as its only subaction path.
	ASSERT_EQ(f.create_with_devices({"XR_EXT_eye_gaze_interaction"}), XR_SUCCESS);
	XrPath eyes_path = f.path("/user/eyes_ext");
	XrActionSetCreateInfo si = {XR_TYPE_ACTION_SET_CREATE_INFO};
	snprintf(si.actionSetName, sizeof(si.actionSetName), "look");
	snprintf(si.localizedActionSetName, sizeof(si.localizedActionSetName), "Look");
	// Stored in f.set so that f.sync() later syncs this set.
	ASSERT_EQ(oxr_xrCreateActionSet(f.instance, &si, &f.set), XR_SUCCESS);
	XrActionCreateInfo ai = {XR_TYPE_ACTION_CREATE_INFO};
	snprintf(ai.actionName, sizeof(ai.actionName), "gaze");
	snprintf(ai.localizedActionName, sizeof(ai.localizedActionName), "Gaze");
	ai.actionType = XR_ACTION_TYPE_POSE_INPUT;
	ai.countSubactionPaths = 1;
	ai.subactionPaths = &eyes_path;
	XrAction gaze = XR_NULL_HANDLE;
	ASSERT_EQ(oxr_xrCreateAction(f.set, &ai, &gaze), XR_SUCCESS);
	XrActionSuggestedBinding b = {gaze, f.path("/user/eyes_ext/input/gaze_ext/pose")};
	XrInteractionProfileSuggestedBinding sb = {XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
	sb.interactionProfile = f.path("/interaction_profiles/ext/eye_gaze_interaction");
	sb.countSuggestedBindings = 1;
	sb.suggestedBindings = &b;
	ASSERT_EQ(oxr_xrSuggestInteractionProfileBindings(f.instance, &sb), XR_SUCCESS);
	XrSessionActionSetsAttachInfo attach = {XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
	attach.countActionSets = 1;
	attach.actionSets = &f.set;
	ASSERT_EQ(oxr_xrAttachSessionActionSets(f.session, &attach), XR_SUCCESS);

	kvb_device *eyes = f.device(SLOT_EYES);
	XrSpace stage = f.reference_space(XR_REFERENCE_SPACE_TYPE_STAGE);
	// Two spaces on the same binding: one for the eyes path and one for any.
	XrSpace a = f.action_space(gaze, eyes_path);
	XrSpace b2 = f.action_space(gaze, XR_NULL_PATH);
	// Creating the spaces starts nothing on the device; the use begins at the first locate.
	EXPECT_TRUE(test_system::device_calls(eyes).empty()) << "no use before the first locate";

	// Three locates of each space still lead to a single begin_feature for eye tracking on the
	// device.
	for (int i = 0; i < 3; i++) {
		XrSpaceLocation loc = f.locate(a, stage);
		EXPECT_EQ(loc.locationFlags, kAllLocated);
		expect_pose(loc.pose, {{0, 0, 0, 1}, {0.0f, 1.6f, 0.0f}});
		f.locate(b2, stage);
	}
	// Two spaces, two uses, but only the first reaches the device.
	auto calls = test_system::device_calls(eyes);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].op, "begin_feature");
	EXPECT_EQ(calls[0].a, (uint32_t)KVB_DEVICE_FEATURE_EYE_TRACKING);

	// With a must still be free of further device calls, the destroy does not end the feature,
	// because b2 still holds its use.
	EXPECT_EQ(oxr_xrDestroySpace(a), XR_SUCCESS);
	EXPECT_EQ(test_system::device_calls(eyes).size(), 1u) << "the other space still holds its use";

	// Losing the binding gives the use back at the next locate.
	f.sess->state = XR_SESSION_STATE_VISIBLE;
	// A sync outside FOCUSED deactivates the gaze input. The next locate finds nothing bound and
	// ends the feature then.
	f.sync();
	XrSpaceLocation loc = f.locate(b2, stage);
	EXPECT_EQ(loc.locationFlags, 0u);
	calls = test_system::device_calls(eyes);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[1].op, "end_feature");
	EXPECT_EQ(oxr_xrDestroySpace(b2), XR_SUCCESS);
	// b2 had already given its use back, so destroying it does not end the feature a second time.
	EXPECT_EQ(test_system::device_calls(eyes).size(), 2u) << "no second release";
}

TEST(ActionSpace, ConformanceLocationOverride)
{
	action_fixture f;
	ASSERT_EQ(f.create_bound({"XR_EXT_conformance_automation"}), XR_SUCCESS);
	XrSpace space = f.action_space(f.grip, f.left, {{0, 0, 0, 1}, {0.0f, 0.0f, -0.1f}});
	XrSpace local = f.reference_space(XR_REFERENCE_SPACE_TYPE_LOCAL);
	XrSpace stage = f.reference_space(XR_REFERENCE_SPACE_TYPE_STAGE);
	// A 90-degree turn about z, at (0.7, 0.8, 0.9).
	const XrPosef forced = {{0.0f, 0.0f, kHalfSqrt2, kHalfSqrt2}, {0.7f, 0.8f, 0.9f}};

	// The location is kept, but its top-level path is not active yet.
	ASSERT_EQ(oxr_xrSetInputDeviceLocationEXT(f.session, f.left, f.path("/user/hand/left/input/grip/pose"), local,
	                                          forced),
	          XR_SUCCESS);
	XrSpaceLocation loc = f.locate(space, stage);
	// The override is stored but not active yet, so the left grip space locates as tracked: the
	// controller with the 10 cm offset, at (-0.3, 1.0, -0.3).
	expect_pose(loc.pose, {kYaw90, {-0.3f, 1.0f, -0.3f}});

	// Marks /user/hand/left active with the simple controller profile, which switches on the
	// stored override.
	ASSERT_EQ(oxr_xrSetInputDeviceActiveEXT(f.session, f.path("/interaction_profiles/khr/simple_controller"), f.left,
	                                        XR_TRUE),
	          XR_SUCCESS);
	// The override replaces the located relation as given, whatever the base,
	// with zero velocities.
	for (XrSpace base : {stage, local}) {
		XrSpaceVelocity vel = {XR_TYPE_SPACE_VELOCITY};
		// The velocity is preset to 1, so reading 0 afterwards shows it was written.
		vel.linearVelocity = {1, 1, 1};
		XrSpaceLocation l = {XR_TYPE_SPACE_LOCATION};
		l.next = &vel;
		EXPECT_EQ(oxr_xrLocateSpace(space, base, f.now(), &l), XR_SUCCESS);
		EXPECT_EQ(l.locationFlags, kAllLocated);
		expect_pose(l.pose, forced);
		EXPECT_EQ(vel.velocityFlags, 0u);
		EXPECT_EQ(vel.linearVelocity.x, 0.0f);
	}

	// The right hand has no override; the batch locate applies none.
	XrSpace right = f.action_space(f.grip, f.right);
	loc = f.locate(right, stage);
	// The right grip locates at the right controller's plain tracked pose.
	expect_pose(loc.pose, {{0, 0, 0, 1}, {0.2f, 1.1f, -0.3f}});
	// The left space, located through the batch call while its override is active, still gets the
	// tracked pose with the offset.
	XrSpaceLocationData data = {};
	XrSpaceLocations locs = {XR_TYPE_SPACE_LOCATIONS};
	locs.locationCount = 1;
	locs.locations = &data;
	XrSpacesLocateInfo li = {XR_TYPE_SPACES_LOCATE_INFO};
	li.baseSpace = stage;
	li.time = f.now();
	li.spaceCount = 1;
	li.spaces = &space;
	EXPECT_EQ(oxr_xrLocateSpaces(f.session, &li, &locs), XR_SUCCESS);
	expect_pose(data.pose, {kYaw90, {-0.3f, 1.0f, -0.3f}});

	// Deactivating the path switches the override off.
	ASSERT_EQ(oxr_xrSetInputDeviceActiveEXT(f.session, XR_NULL_PATH, f.left, XR_FALSE), XR_SUCCESS);
	loc = f.locate(space, stage);
	// With the override off, the left space is back at its tracked pose.
	expect_pose(loc.pose, {kYaw90, {-0.3f, 1.0f, -0.3f}});
}

TEST(ActionSpace, ConformanceOverrideNeedsABoundInput)
{
	action_fixture f;
	ASSERT_EQ(f.create_bound({"XR_EXT_conformance_automation"}), XR_SUCCESS);
	// A space on the action with no binding, for the left hand.
	XrSpace space = f.action_space(f.unbound, f.left);
	XrSpace stage = f.reference_space(XR_REFERENCE_SPACE_TYPE_STAGE);
	ASSERT_EQ(oxr_xrSetInputDeviceActiveEXT(f.session, XR_NULL_PATH, f.left, XR_TRUE), XR_SUCCESS);
	ASSERT_EQ(oxr_xrSetInputDeviceLocationEXT(f.session, f.left, f.path("/user/hand/left/input/grip/pose"), stage,
	                                          {{0, 0, 0, 1}, {1, 2, 3}}),
	          XR_SUCCESS);
	XrSpaceLocation loc = f.locate(space, stage);
	EXPECT_EQ(loc.locationFlags, 0u);
	expect_pose(loc.pose, kIdentity);
}

} // namespace

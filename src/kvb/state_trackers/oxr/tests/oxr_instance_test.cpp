// Instance creation, its failures, extension list, properties and names.
#include "oxr_fake_instance.h"
#include "hvn_version.h"
#include "oxr_generated.h"
#include "oxr_objects.h"
#include "u_var.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One row of the failure table: the extensions and API version handed to creation, the fake script
// that decides what the layers below answer, the result the call must return and text that must
// appear in the captured stderr.
struct create_failure_case
{
	const char *label;
	std::vector<const char *> extensions;
	XrVersion api;
	// A default-constructed script lets creation succeed, as the plain creation after the loop
	// shows; the rows below change one field to make one step fail.
	fake_instance_script script;
	XrResult expected;
	// Matched with find, so it must occur verbatim in the captured text, trailing newline
	// included.
	const char *message; // the whole logged line
};

// Starts from the default script and applies a single edit. The table's lambdas capture nothing,
// so they convert to this function-pointer parameter.
fake_instance_script
script_with(void (*edit)(fake_instance_script &))
{
	fake_instance_script s;
	edit(s);
	return s;
}

TEST(CreateInstance, FailuresPerTable)
{
	// Rows run from API-version checks through extension checks to failures of the fake layers.
	// The 0.9 and 1.2 rows sit just below and above the accepted 1.0.0 - 1.1.x range. The
	// unoffered extension is reported by its position, index 1, after the first name passed. The
	// quota row's class 2 matches what XR_HVN_weave produces in the next test. The version-skew
	// result has no standard name, so the log prints <UNKNOWN>; the Names test shows the same
	// value printed as XR_UNKNOWN_FAILURE_-1004999230.
	const create_failure_case cases[] = {
	    {"API 0.9", {}, XR_MAKE_VERSION(0, 9, 0), {}, XR_ERROR_API_VERSION_UNSUPPORTED,
	     "XR_ERROR_API_VERSION_UNSUPPORTED: xrCreateInstance(createInfo->applicationInfo.apiVersion) Requested OpenXR "
	     "version 0.9.0 is not in runtime supported OpenXR version range 1.0.0 - 1.1.x\n"},
	    {"API 1.2", {}, XR_MAKE_VERSION(1, 2, 0), {}, XR_ERROR_API_VERSION_UNSUPPORTED,
	     "XR_ERROR_API_VERSION_UNSUPPORTED: xrCreateInstance(createInfo->applicationInfo.apiVersion) Requested OpenXR "
	     "version 1.2.0 is not in runtime supported OpenXR version range 1.0.0 - 1.1.x\n"},
	    {"registered but not offered", {"XR_KHR_visibility_mask", "XR_KHR_android_create_instance"},
	     XR_MAKE_VERSION(1, 1, 0), {}, XR_ERROR_EXTENSION_NOT_PRESENT,
	     "XR_ERROR_EXTENSION_NOT_PRESENT: xrCreateInstance(createInfo->enabledExtensionNames[1]) Unrecognized "
	     "extension name 'XR_KHR_android_create_instance'\n"},
	    {"input attachment without vulkan", {"XR_PLX_swapchain_usage_input_attachment_bit"}, XR_MAKE_VERSION(1, 1, 0),
	     {}, XR_ERROR_VALIDATION_FAILURE,
	     "XR_ERROR_VALIDATION_FAILURE in xrCreateInstance: Using [KHR|PLX]_swapchain_usage_input_attachment_bit "
	     "doesn't make sense without KHR_vulkan_enable[2].\n"},
	    {"dpad without binding modification", {"XR_EXT_dpad_binding"}, XR_MAKE_VERSION(1, 1, 0), {},
	     XR_ERROR_VALIDATION_FAILURE,
	     "XR_ERROR_VALIDATION_FAILURE in xrCreateInstance: XR_EXT_dpad_binding requires XR_KHR_binding_modification\n"},
	    {"display zones without view rig", {"XR_HVN_display_zones", "XR_HVN_local_3d_zone"}, XR_MAKE_VERSION(1, 1, 0),
	     {}, XR_ERROR_VALIDATION_FAILURE,
	     "XR_ERROR_VALIDATION_FAILURE in xrCreateInstance: XR_HVN_display_zones requires XR_HVN_local_3d_zone and "
	     "XR_HVN_view_rig\n"},
	    {"service quota", {"XR_HVN_weave"}, XR_MAKE_VERSION(1, 1, 0),
	     script_with([](fake_instance_script &s) { s.create_result = (kvb_result)-40; }), XR_ERROR_LIMIT_REACHED,
	     "XR_ERROR_LIMIT_REACHED in xrCreateInstance: The Halvorn service refused the connection: client quota "
	     "reached (class 2)\n"},
	    {"service version skew", {}, XR_MAKE_VERSION(1, 1, 0),
	     script_with([](fake_instance_script &s) { s.create_result = KVB_ERROR_IPC_VERSION_SKEW; }),
	     (XrResult)-1004999230,
	     "<UNKNOWN> in xrCreateInstance: The Halvorn client library and the running service are different builds "
	     "(version skew) - relaunch the application\n"},
	    {"runtime instance failure", {}, XR_MAKE_VERSION(1, 1, 0),
	     script_with([](fake_instance_script &s) { s.create_result = (kvb_result)-5; }), XR_ERROR_RUNTIME_FAILURE,
	     "XR_ERROR_RUNTIME_FAILURE in xrCreateInstance: Failed to create instance '-5'\n"},
	    {"system failure", {}, XR_MAKE_VERSION(1, 1, 0),
	     script_with([](fake_instance_script &s) { s.create_system_result = KVB_ERROR_PROBING_FAILED; }),
	     XR_ERROR_INITIALIZATION_FAILED, "XR_ERROR_INITIALIZATION_FAILED in xrCreateInstance: Failed to create the system '-21'\n"},
	    {"no system devices", {}, XR_MAKE_VERSION(1, 1, 0),
	     script_with([](fake_instance_script &s) { s.with_devices = false; }), XR_ERROR_RUNTIME_FAILURE,
	     "XR_ERROR_RUNTIME_FAILURE in xrCreateInstance: Huh?! Field sys->xsysd was NULL?\n"},
	    {"no system compositor", {}, XR_MAKE_VERSION(1, 1, 0),
	     script_with([](fake_instance_script &s) { s.with_compositor = false; }), XR_ERROR_RUNTIME_FAILURE,
	     "XR_ERROR_RUNTIME_FAILURE in xrCreateInstance: Huh?! Field sys->xsysc was NULL?\n"},
	    {"no head device", {}, XR_MAKE_VERSION(1, 1, 0), script_with([](fake_instance_script &s) { s.with_head = false; }),
	     XR_ERROR_RUNTIME_FAILURE, "XR_ERROR_RUNTIME_FAILURE in xrCreateInstance: Failed to find any HMD device\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Each row's script replaces the global one before the attempt, so edits from an earlier
		// row never carry over.
		g_fake = c.script;
		// Starting at XR_NULL_HANDLE lets the check below catch a handle left behind by a failed
		// creation.
		XrInstance inst = XR_NULL_HANDLE;
		// The result is checked inside the lambda so that whatever the call writes to stderr lands
		// in err.
		std::string err = capture_stderr([&] { EXPECT_EQ(try_create_instance(c.extensions, c.api, &inst), c.expected); });
		EXPECT_EQ(inst, XR_NULL_HANDLE);
		// On a miss the whole captured text is printed, showing which line was logged instead.
		EXPECT_NE(err.find(c.message), std::string::npos) << err;
	}
	// Restores the default script for the creation below and for later tests.
	g_fake = fake_instance_script();

	// A failed creation leaves nothing behind that blocks the next one.
	XrInstance inst = make_instance({});
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
}

TEST(CreateInstance, PatchIsIgnoredAndClassFollowsExtensions)
{
	// Each row pairs enabled extensions with the client class the fake records. Examples: none
	// gives 0, weave alone 2, headless with display_info 3, headless alone 0, and
	// spatial_workspace with weave 1, so spatial_workspace decides the class when both are
	// enabled.
	struct
	{
		std::vector<const char *> extensions;
		uint32_t expected_class;
	} cases[] = {
	    {{}, 0},
	    {{"XR_HVN_weave"}, 2},
	    {{"XR_PLX_headless", "XR_HVN_display_info"}, 3},
	    {{"XR_PLX_headless"}, 0},
	    {{"XR_HVN_spatial_workspace", "XR_HVN_weave"}, 1},
	};
	for (const auto &c : cases) {
		// Reset every round so saw_info and client_class reflect this creation only.
		g_fake = fake_instance_script();
		// Requests 1.1.99; the patch part must not make creation fail.
		XrInstance inst = make_instance(c.extensions, XR_MAKE_VERSION(1, 1, 99));
		ASSERT_NE(inst, XR_NULL_HANDLE);
		EXPECT_TRUE(g_fake.saw_info);
		EXPECT_EQ(g_fake.client_class, c.expected_class);
		// Turns the handle back into the runtime's object to read the version it stored.
		auto *oinst = (struct oxr_instance *)oxr_handle_address((uint64_t)inst);
		// The patch is dropped: 1.1.99 is kept as 1.1.0.
		EXPECT_EQ(oinst->openxr_version, XR_MAKE_VERSION(1, 1, 0));
		EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
	}
}

// The instance is a variable-tracking root named "XrInstance" while it
// lives, and no longer one once destroyed.
std::vector<std::string>
tracked_roots()
{
	std::vector<std::string> names;
	// u_var_visit takes an enter-root callback, an exit-root callback, a per-variable callback and
	// a user pointer; only the first does work, pushing each root's name, duplicates included.
	u_var_visit([](u_var_root_info *info, void *priv) { ((std::vector<std::string> *)priv)->push_back(info->name); },
	            [](u_var_root_info *, void *) {}, [](u_var_info *, void *) {}, &names);
	return names;
}

TEST(CreateInstance, TrackedAsARootWhileItLives)
{
	// Tracking is forced on first, because the checks below depend on the instance registering a
	// root.
	u_var_force_on();
	auto count = [](const std::vector<std::string> &names) {
		return std::count(names.begin(), names.end(), std::string("XrInstance"));
	};
	// Counting against the starting value keeps the check valid if roots of that name already
	// exist.
	const auto before = count(tracked_roots());
	XrInstance inst = make_instance({});
	EXPECT_EQ(count(tracked_roots()), before + 1);
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
	EXPECT_EQ(count(tracked_roots()), before);
}

TEST(EnumerateExtensions, TwoCallsAndTheListedEntries)
{
	uint32_t count = 0;
	// A capacity of 0 with no array only asks for the count.
	EXPECT_EQ(oxr_xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr), XR_SUCCESS);
	EXPECT_EQ(count, 59u);

	// Each entry is typed up front; the checks below require type and next to be left as set here.
	std::vector<XrExtensionProperties> props(59, XrExtensionProperties{XR_TYPE_EXTENSION_PROPERTIES});
	count = 0;
	// One slot short fails with XR_ERROR_SIZE_INSUFFICIENT but still reports the full count of 59.
	EXPECT_EQ(oxr_xrEnumerateInstanceExtensionProperties(nullptr, 58, &count, props.data()), XR_ERROR_SIZE_INSUFFICIENT);
	EXPECT_EQ(count, 59u);
	// A null count pointer is rejected even when the array is large enough.
	EXPECT_EQ(oxr_xrEnumerateInstanceExtensionProperties(nullptr, 59, nullptr, props.data()), XR_ERROR_VALIDATION_FAILURE);

	ASSERT_EQ(oxr_xrEnumerateInstanceExtensionProperties(nullptr, 59, &count, props.data()), XR_SUCCESS);
	// Sampled positions pin down both the order of the list and each listed extension version.
	struct
	{
		uint32_t index;
		const char *name;
		uint32_t version;
	} spots[] = {
	    {0, "XR_KHR_binding_modification", 1},        {14, "XR_KHR_win32_convert_performance_counter_time", 1},
	    {28, "XR_HVN_win32_window_binding", 8},       {29, "XR_HVN_display_info", 21},
	    {30, "XR_HVN_spatial_workspace", 24},         {36, "XR_HVN_weave", 12},
	    {47, "XR_PLX_headless", 3},                   {51, "XR_EXTX_overlay", 5},
	    {58, "XR_PLXX_xdev_space", 1},
	};
	for (const auto &s : spots) {
		SCOPED_TRACE(s.name);
		EXPECT_STREQ(props[s.index].extensionName, s.name);
		EXPECT_EQ(props[s.index].extensionVersion, s.version);
		EXPECT_EQ(props[s.index].type, XR_TYPE_EXTENSION_PROPERTIES);
		EXPECT_EQ(props[s.index].next, nullptr);
	}
}

TEST(InstanceProperties, NameAndVersion)
{
	XrInstance inst = make_instance({});
	XrInstanceProperties props = {XR_TYPE_INSTANCE_PROPERTIES};
	ASSERT_EQ(oxr_xrGetInstanceProperties(inst, &props), XR_SUCCESS);
	// The runtime name embeds the version string, and runtimeVersion is built from the same major,
	// minor and patch macros.
	EXPECT_STREQ(props.runtimeName, "Halvorn Runtime (based on Pellux/KVB) 'v" HVN_VERSION_STRING "'");
	EXPECT_EQ(props.runtimeVersion, XR_MAKE_VERSION(HVN_VERSION_MAJOR, HVN_VERSION_MINOR, HVN_VERSION_PATCH));
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
	// After destruction the handle is rejected rather than read.
	EXPECT_EQ(oxr_xrGetInstanceProperties(inst, &props), XR_ERROR_HANDLE_INVALID);
}

TEST(Names, ResultAndStructureTypeNames)
{
	XrInstance inst = make_instance({});
	struct
	{
		XrResult value;
		const char *expected;
	} results[] = {
	    {XR_SUCCESS, "XR_SUCCESS"},
	    {(XrResult)-1000, "XR_UNKNOWN_FAILURE_-1000"},
	    {(XrResult)42, "XR_UNKNOWN_SUCCESS_42"},
	    {(XrResult)0x7FFFFFFF, "XR_RESULT_MAX_ENUM"},
	    {XR_ERROR_FUTURE_INVALID_EXT, "XR_ERROR_FUTURE_INVALID_EXT"},
	    {(XrResult)-1004999230, "XR_UNKNOWN_FAILURE_-1004999230"},
	};
	for (const auto &c : results) {
		// Zeroed so a short write cannot pass on leftover text.
		char buf[XR_MAX_RESULT_STRING_SIZE] = {};
		EXPECT_EQ(oxr_xrResultToString(inst, c.value, buf), XR_SUCCESS);
		EXPECT_STREQ(buf, c.expected);
	}
	struct
	{
		XrStructureType value;
		const char *expected;
	} types[] = {
	    {(XrStructureType)0, "XR_TYPE_UNKNOWN"},
	    {XR_TYPE_INSTANCE_CREATE_INFO, "XR_TYPE_INSTANCE_CREATE_INFO"},
	    {(XrStructureType)1000048004, "XR_TYPE_GRAPHICS_BINDING_EGL_PLXX"},
	    {(XrStructureType)1000375000, "XR_TYPE_SYSTEM_FORCE_FEEDBACK_CURL_PROPERTIES_PLXX"},
	    {(XrStructureType)1000375001, "XR_TYPE_FORCE_FEEDBACK_CURL_APPLY_LOCATIONS_PLXX"},
	    {(XrStructureType)1004999001, "XR_UNKNOWN_STRUCTURE_TYPE_1004999001"},
	    {(XrStructureType)0x7FFFFFFF, "XR_STRUCTURE_TYPE_MAX_ENUM"},
	};
	for (const auto &c : types) {
		char buf[XR_MAX_STRUCTURE_NAME_SIZE] = {};
		EXPECT_EQ(oxr_xrStructureTypeToString(inst, c.value, buf), XR_SUCCESS);
		EXPECT_STREQ(buf, c.expected);
	}

	// The extended variant needs its extension on the instance it is called
	// with, whichever instance the pointer came from.
	char wide[XR_MAX_STRUCTURE_NAME_SIZE_EXTENDED_KHR] = "untouched";
	// This instance was created without the extension, so the call fails, logs why and leaves the
	// buffer as it was.
	std::string err = capture_stderr([&] {
		EXPECT_EQ(oxr_xrStructureTypeToString2KHR(inst, XR_TYPE_INSTANCE_CREATE_INFO, wide),
		          XR_ERROR_FUNCTION_UNSUPPORTED);
	});
	EXPECT_STREQ(wide, "untouched");
	EXPECT_NE(err.find("Requires XR_KHR_extended_struct_name_lengths extension enabled"), std::string::npos);
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);

	// A second instance with the extension enabled gets the full name.
	XrInstance ext = make_instance({"XR_KHR_extended_struct_name_lengths"});
	EXPECT_EQ(oxr_xrStructureTypeToString2KHR(ext, XR_TYPE_INSTANCE_CREATE_INFO, wide), XR_SUCCESS);
	EXPECT_STREQ(wide, "XR_TYPE_INSTANCE_CREATE_INFO");
	EXPECT_EQ(oxr_xrDestroyInstance(ext), XR_SUCCESS);
}

// A destroyed instance is a handle error here as everywhere: a success code
// would hide the application's fault.
TEST(PollEvent, ADestroyedInstanceIsAHandleError)
{
	XrInstance inst = make_instance({});
	XrEventDataBuffer buf = {XR_TYPE_EVENT_DATA_BUFFER};
	// A fresh instance has no queued event.
	EXPECT_EQ(oxr_xrPollEvent(inst, &buf), XR_EVENT_UNAVAILABLE);
	// The buffer's type is left as set when nothing is returned.
	EXPECT_EQ(buf.type, XR_TYPE_EVENT_DATA_BUFFER) << "nothing written without an event";
	// A null buffer is refused on a live instance.
	EXPECT_EQ(oxr_xrPollEvent(inst, nullptr), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
	// After destruction, polling and a second destroy both report an invalid handle, as does a
	// null handle.
	EXPECT_EQ(oxr_xrPollEvent(inst, &buf), XR_ERROR_HANDLE_INVALID);
	EXPECT_EQ(oxr_xrPollEvent(XR_NULL_HANDLE, &buf), XR_ERROR_HANDLE_INVALID);
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_ERROR_HANDLE_INVALID);
}

TEST(PerformanceCounter, NeedsItsExtensionAndValidTimes)
{
	// Without the extension enabled, the conversion is refused before the arguments are looked at.
	XrInstance off = make_instance({});
	LARGE_INTEGER qpc = {};
	EXPECT_EQ(oxr_xrConvertTimeToWin32PerformanceCounterKHR(off, 1, &qpc), XR_ERROR_FUNCTION_UNSUPPORTED);
	EXPECT_EQ(oxr_xrDestroyInstance(off), XR_SUCCESS);

	XrInstance inst = make_instance({"XR_KHR_win32_convert_performance_counter_time"});
	// A time of 0 and a counter of 0 are both rejected as invalid times; null output pointers are
	// validation failures.
	EXPECT_EQ(oxr_xrConvertTimeToWin32PerformanceCounterKHR(inst, 0, &qpc), XR_ERROR_TIME_INVALID);
	EXPECT_EQ(oxr_xrConvertTimeToWin32PerformanceCounterKHR(inst, 5, nullptr), XR_ERROR_VALIDATION_FAILURE);
	XrTime t = 0;
	qpc.QuadPart = 0;
	EXPECT_EQ(oxr_xrConvertWin32PerformanceCounterToTimeKHR(inst, &qpc, &t), XR_ERROR_TIME_INVALID);
	EXPECT_EQ(oxr_xrConvertWin32PerformanceCounterToTimeKHR(inst, &qpc, nullptr), XR_ERROR_VALIDATION_FAILURE);

	// Round trip through the counter keeps the time within one tick.
	const XrTime start = 5000000000LL;
	ASSERT_EQ(oxr_xrConvertTimeToWin32PerformanceCounterKHR(inst, start, &qpc), XR_SUCCESS);
	ASSERT_EQ(oxr_xrConvertWin32PerformanceCounterToTimeKHR(inst, &qpc, &t), XR_SUCCESS);
	// The bounds accept a result up to 999 ns below start and none above it, so the round trip may
	// only round down.
	EXPECT_LE(t, start);
	EXPECT_GT(t, start - 1000);
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
}

} // namespace

// Loader negotiation and the gates of xrGetInstanceProcAddr.
#include "oxr_fake_instance.h"
#include "oxr_generated.h"

#include <openxr/openxr_loader_negotiation.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One row of the negotiation table: the loader-info header and interface range the test sends, the
// request header it hands in, and the result xrNegotiateLoaderRuntimeInterface must return.
struct negotiate_case
{
	const char *label;
	uint32_t loader_type, loader_version;
	size_t loader_size;
	uint32_t min_iface, max_iface;
	uint32_t request_type, request_version;
	size_t request_size;
	XrResult expected;
};

// The first row is the accepted shape: loader info of type 1, version 1 and 40 bytes; a request of
// type 3, version 1 and 40 bytes; and an interface range that contains 1. Each refusing row
// departs from it in one respect, so a refusal pins down which check fired.
const negotiate_case kNegotiateCases[] = {
    {"exact interface 1", 1, 1, 40, 1, 1, 3, 1, 40, XR_SUCCESS},
    {"range 0..5 includes 1", 1, 1, 40, 0, 5, 3, 1, 40, XR_SUCCESS},
    {"range 0..0 excludes 1", 1, 1, 40, 0, 0, 3, 1, 40, XR_ERROR_INITIALIZATION_FAILED},
    {"range 2..3 excludes 1", 1, 1, 40, 2, 3, 3, 1, 40, XR_ERROR_INITIALIZATION_FAILED},
    {"loader info of 48 bytes", 1, 1, 48, 1, 1, 3, 1, 40, XR_ERROR_INITIALIZATION_FAILED},
    {"loader info version 2", 1, 2, 40, 1, 1, 3, 1, 40, XR_ERROR_INITIALIZATION_FAILED},
    {"loader info wrong type", 3, 1, 40, 1, 1, 3, 1, 40, XR_ERROR_INITIALIZATION_FAILED},
    {"request of 48 bytes", 1, 1, 40, 1, 1, 3, 1, 48, XR_ERROR_INITIALIZATION_FAILED},
    {"request version 2", 1, 1, 40, 1, 1, 3, 2, 40, XR_ERROR_INITIALIZATION_FAILED},
    {"request wrong type", 1, 1, 40, 1, 1, 1, 1, 40, XR_ERROR_INITIALIZATION_FAILED},
};

// Runs every row of the table through the negotiation entry point and checks both the returned
// code and what the runtime wrote into the request.
TEST(Negotiation, AnswersOrRefusesPerTable)
{
	for (const auto &c : kNegotiateCases) {
		// All rows share one loop, so SCOPED_TRACE tags any failure with the row's label.
		SCOPED_TRACE(c.label);
		XrNegotiateLoaderInfo info = {};
		// The casts let the table put type values into the enum field directly, including values
		// wrong for this struct, such as 3 in the loader info.
		info.structType = (XrLoaderInterfaceStructs)c.loader_type;
		info.structVersion = c.loader_version;
		info.structSize = c.loader_size;
		info.minInterfaceVersion = c.min_iface;
		info.maxInterfaceVersion = c.max_iface;
		// The API range spans all of 1.x up to the largest minor and patch, so only the interface
		// range and the headers decide each row.
		info.minApiVersion = XR_MAKE_VERSION(1, 0, 0);
		info.maxApiVersion = XR_MAKE_VERSION(1, 0x3ff, 0xfff);

		XrNegotiateRuntimeRequest req = {};
		req.structType = (XrLoaderInterfaceStructs)c.request_type;
		req.structVersion = c.request_version;
		req.structSize = c.request_size;

		EXPECT_EQ(xrNegotiateLoaderRuntimeInterface(&info, &req), c.expected);
		if (c.expected == XR_SUCCESS) {
			// On success the runtime must advertise interface 1, the API version the test fixes,
			// and its own oxr_xrGetInstanceProcAddr.
			EXPECT_EQ(req.runtimeInterfaceVersion, 1u);
			EXPECT_EQ(req.runtimeApiVersion, 0x000100010000003FULL);
			EXPECT_EQ(req.getInstanceProcAddr, &oxr_xrGetInstanceProcAddr);
		} else {
			// The request starts zeroed, so these checks prove that a refusal leaves every output
			// field at zero.
			EXPECT_EQ(req.runtimeInterfaceVersion, 0u);
			EXPECT_EQ(req.runtimeApiVersion, 0u);
			EXPECT_EQ(req.getInstanceProcAddr, nullptr);
		}
	}
}

// Returns a non-null value that is not a real function, so a test can tell whether
// oxr_xrGetInstanceProcAddr overwrote its output; a refused lookup must reset it to nullptr.
PFN_xrVoidFunction
sentinel()
{
	return (PFN_xrVoidFunction)(uintptr_t)0x1234;
}

// With no instance, only xrCreateInstance, xrEnumerateInstanceExtensionProperties and
// xrEnumerateApiLayerProperties may resolve. xrGetInstanceProcAddr and xrDestroyInstance are
// refused, and the all-lowercase row shows that names are matched case-sensitively.
TEST(GetInstanceProcAddr, NullInstanceResolvesOnlyThreeNames)
{
	struct
	{
		const char *name;
		XrResult expected;
	} cases[] = {
	    {"xrCreateInstance", XR_SUCCESS},
	    {"xrEnumerateInstanceExtensionProperties", XR_SUCCESS},
	    {"xrEnumerateApiLayerProperties", XR_SUCCESS},
	    {"xrGetInstanceProcAddr", XR_ERROR_FUNCTION_UNSUPPORTED},
	    {"xrDestroyInstance", XR_ERROR_FUNCTION_UNSUPPORTED},
	    {"xrcreateinstance", XR_ERROR_FUNCTION_UNSUPPORTED},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		PFN_xrVoidFunction fn = sentinel();
		// capture_stderr returns what the call printed, so the log line is checked as part of the
		// result.
		std::string err = capture_stderr([&] { EXPECT_EQ(oxr_xrGetInstanceProcAddr(XR_NULL_HANDLE, c.name, &fn), c.expected); });
		if (c.expected == XR_SUCCESS) {
			EXPECT_NE(fn, nullptr);
			EXPECT_EQ(err, "");
		} else {
			EXPECT_EQ(fn, nullptr);
			// A refusal here prints exactly one line, naming the result and the requested name and
			// ending in a newline; a success prints nothing.
			EXPECT_EQ(err, std::string("XR_ERROR_FUNCTION_UNSUPPORTED: xrGetInstanceProcAddr(name = \"") + c.name +
			                   "\")\n");
		}
	}
}

// One lookup on a live instance: the extensions it is created with, its requested API version, the
// name asked for and the expected result.
struct gate_case
{
	const char *label;
	std::vector<const char *> extensions;
	XrVersion api;
	const char *name;
	XrResult expected;
};

TEST(GetInstanceProcAddr, GatesByExtensionAndApiVersion)
{
	// The rows show the gates. Extension functions need their extension enabled. xrLocateSpaces
	// needs API 1.1 and ignores the patch: 1.0.34 is refused and 1.1.99 accepted.
	// xrLocateSpacesKHR follows its extension, not the version. The OpenGL ES query stays refused
	// even with XR_KHR_opengl_enable. xrEnumerateApiLayerProperties resolves with no instance but
	// is refused with one.
	const gate_case cases[] = {
	    {"weave off", {}, XR_MAKE_VERSION(1, 1, 0), "xrWeaveSubmitHVN", XR_ERROR_FUNCTION_UNSUPPORTED},
	    {"weave on", {"XR_HVN_weave"}, XR_MAKE_VERSION(1, 1, 0), "xrWeaveSubmitHVN", XR_SUCCESS},
	    {"locate spaces 1.0", {}, XR_MAKE_VERSION(1, 0, 34), "xrLocateSpaces", XR_ERROR_FUNCTION_UNSUPPORTED},
	    {"locate spaces 1.1", {}, XR_MAKE_VERSION(1, 1, 0), "xrLocateSpaces", XR_SUCCESS},
	    {"locate spaces 1.1.99", {}, XR_MAKE_VERSION(1, 1, 99), "xrLocateSpaces", XR_SUCCESS},
	    {"KHR locate spaces on 1.0", {"XR_KHR_locate_spaces"}, XR_MAKE_VERSION(1, 0, 0), "xrLocateSpacesKHR", XR_SUCCESS},
	    {"KHR locate spaces off", {}, XR_MAKE_VERSION(1, 1, 0), "xrLocateSpacesKHR", XR_ERROR_FUNCTION_UNSUPPORTED},
	    {"OpenGL ES never", {"XR_KHR_opengl_enable"}, XR_MAKE_VERSION(1, 1, 0), "xrGetOpenGLESGraphicsRequirementsKHR",
	     XR_ERROR_FUNCTION_UNSUPPORTED},
	    {"OpenGL on", {"XR_KHR_opengl_enable"}, XR_MAKE_VERSION(1, 1, 0), "xrGetOpenGLGraphicsRequirementsKHR", XR_SUCCESS},
	    {"layer enumeration with instance", {}, XR_MAKE_VERSION(1, 1, 0), "xrEnumerateApiLayerProperties",
	     XR_ERROR_FUNCTION_UNSUPPORTED},
	    {"proc addr with instance", {}, XR_MAKE_VERSION(1, 1, 0), "xrGetInstanceProcAddr", XR_SUCCESS},
	    {"unknown name", {}, XR_MAKE_VERSION(1, 1, 0), "xrDoesNotExist", XR_ERROR_FUNCTION_UNSUPPORTED},
	    {"vendor curl gated", {}, XR_MAKE_VERSION(1, 1, 0), "xrApplyForceFeedbackCurlPLXX", XR_ERROR_FUNCTION_UNSUPPORTED},
	    {"vendor curl on", {"XR_PLXX_force_feedback_curl"}, XR_MAKE_VERSION(1, 1, 0), "xrApplyForceFeedbackCurlPLXX",
	     XR_SUCCESS},
	    {"vulkan2 shares requirements", {"XR_KHR_vulkan_enable2"}, XR_MAKE_VERSION(1, 1, 0),
	     "xrGetVulkanGraphicsRequirements2KHR", XR_SUCCESS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// A fresh instance for each row keeps one row's extensions from leaking into the next; it
		// is destroyed at the end of the iteration.
		XrInstance inst = make_instance(c.extensions, c.api);
		// ASSERT ends the whole test, so a failed creation never runs the lookup on a null handle,
		// which would exercise the no-instance path instead.
		ASSERT_NE(inst, XR_NULL_HANDLE);
		PFN_xrVoidFunction fn = sentinel();
		std::string err = capture_stderr([&] { EXPECT_EQ(oxr_xrGetInstanceProcAddr(inst, c.name, &fn), c.expected); });
		// Unlike the no-instance path, refusals on a valid instance must print nothing.
		EXPECT_EQ(err, "") << "gated and unknown names fail without a log line";
		if (c.expected == XR_SUCCESS) {
			EXPECT_NE(fn, nullptr);
		} else {
			EXPECT_EQ(fn, nullptr);
		}
		EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
	}
}

// Every core name must resolve on a 1.1 instance with no extensions. xrLocateSpaces is included
// here, while the gate test shows it refused on 1.0.
TEST(GetInstanceProcAddr, EveryCoreFunctionResolvesToACallableEntry)
{
	// The loader's trampolines call these without checking for null.
	const char *core[] = {
	    "xrGetInstanceProcAddr", "xrEnumerateInstanceExtensionProperties", "xrCreateInstance", "xrDestroyInstance",
	    "xrGetInstanceProperties", "xrPollEvent", "xrResultToString", "xrStructureTypeToString", "xrGetSystem",
	    "xrGetSystemProperties", "xrEnumerateEnvironmentBlendModes", "xrEnumerateViewConfigurations",
	    "xrGetViewConfigurationProperties", "xrEnumerateViewConfigurationViews", "xrCreateSession",
	    "xrDestroySession", "xrBeginSession", "xrEndSession", "xrRequestExitSession", "xrWaitFrame", "xrBeginFrame",
	    "xrEndFrame", "xrLocateViews", "xrEnumerateReferenceSpaces", "xrCreateReferenceSpace",
	    "xrGetReferenceSpaceBoundsRect", "xrCreateActionSpace", "xrLocateSpace", "xrDestroySpace",
	    "xrEnumerateSwapchainFormats", "xrCreateSwapchain", "xrDestroySwapchain", "xrEnumerateSwapchainImages",
	    "xrAcquireSwapchainImage", "xrWaitSwapchainImage", "xrReleaseSwapchainImage", "xrStringToPath",
	    "xrPathToString", "xrCreateActionSet", "xrDestroyActionSet", "xrCreateAction", "xrDestroyAction",
	    "xrSuggestInteractionProfileBindings", "xrAttachSessionActionSets", "xrGetCurrentInteractionProfile",
	    "xrGetActionStateBoolean", "xrGetActionStateFloat", "xrGetActionStateVector2f", "xrGetActionStatePose",
	    "xrSyncActions", "xrEnumerateBoundSourcesForAction", "xrGetInputSourceLocalizedName",
	    "xrApplyHapticFeedback", "xrStopHapticFeedback", "xrLocateSpaces",
	};
	XrInstance inst = make_instance({}, XR_MAKE_VERSION(1, 1, 0));
	ASSERT_NE(inst, XR_NULL_HANDLE);
	for (const char *name : core) {
		SCOPED_TRACE(name);
		PFN_xrVoidFunction fn = nullptr;
		EXPECT_EQ(oxr_xrGetInstanceProcAddr(inst, name, &fn), XR_SUCCESS);
		EXPECT_NE(fn, nullptr);
	}

	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);

	// The product's local-3D-zone entry points resolve to their own code.
	const struct oxr_dispatch_entry *entry = nullptr;
	// The dispatch table is searched by name after the instance is gone, so this check depends
	// only on the table; if a name appeared twice, the last entry would be the one checked.
	for (const auto &e : oxr_dispatch_table) {
		if (strcmp(e.name, "xrCreateLocal3DZoneMaskHVN") == 0) {
			entry = &e;
		}
	}
	ASSERT_NE(entry, nullptr);
	// Casting both sides to void pointers compares the addresses whatever the entry's
	// function-pointer type.
	EXPECT_EQ(reinterpret_cast<void *>(entry->function), reinterpret_cast<void *>(&oxr_xrCreateLocal3DZoneMaskHVN));
}

// A handle that was valid must be refused once destroyed: the call returns HANDLE_INVALID, resets
// the output to nullptr and logs one line naming the handle.
TEST(GetInstanceProcAddr, DestroyedAndWrongHandlesAreRefused)
{
	XrInstance inst = make_instance({});
	ASSERT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
	PFN_xrVoidFunction fn = sentinel();
	char expected[128];
	// The log prints the handle with %p, so the expected text is built with the same format rather
	// than written out.
	snprintf(expected, sizeof(expected), "XR_ERROR_HANDLE_INVALID: xrGetInstanceProcAddr(instance == %p)\n", (void *)inst);
	std::string err = capture_stderr(
	    [&] { EXPECT_EQ(oxr_xrGetInstanceProcAddr(inst, "xrPollEvent", &fn), XR_ERROR_HANDLE_INVALID); });
	EXPECT_EQ(err, expected);
	EXPECT_EQ(fn, nullptr);
}

// No API layers exist. With capacity 0 and no count pointer the call still succeeds; with capacity
// 3 and no array it succeeds and overwrites the 7 placed in count with 0.
TEST(ApiLayers, NoneAndNothingChecked)
{
	EXPECT_EQ(oxr_xrEnumerateApiLayerProperties(0, nullptr, nullptr), XR_SUCCESS);
	uint32_t count = 7;
	EXPECT_EQ(oxr_xrEnumerateApiLayerProperties(3, &count, nullptr), XR_SUCCESS);
	EXPECT_EQ(count, 0u);
}

} // namespace

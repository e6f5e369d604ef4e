// Display controls, visibility masks and hand trackers of a session, on the
// test system: a head device with 2D, two-view and four-view modes, a system
// compositor with a multi-compositor control and a journaling compositor.
// The compositor paths that the OpenXR layer reaches by function are the
// recording fakes of fake_subsystems.h.
#include "child_process.h"
#include "fake_subsystems.h"
#include "oxr_api_funcs.h"
#include "oxr_comp_path.h"
#include "oxr_display_controls.h"
#include "oxr_hand_tracker.h"
#include "oxr_extension_structs.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "test_system.h"

#include "kvb_hand_tracking.h"
#include "kvb_input_names.h"
#include "u_device.h"
#include "u_system_devices.h"
#include "u_visibility_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

/*
 *
 * The runtime instance: the test system.
 *
 */

namespace {

// Drives the OpenXR display-info, refresh-rate, visibility-mask and hand-tracker entry points
// against the test system that kvb_instance_create builds from g_config. Each test checks return
// codes, queued events, logged lines and the calls recorded in g_fakes. A fixture stores its
// config in g_config before creating the instance, builds a session on the system compositor by
// hand, moves it to ready and usually begins it. It then empties the event queue and the path-call
// record, so a test sees only what its own calls produce. Table tests rebuild the fixture for each
// row, so no state crosses rows. One scenario runs in a child process with changed environment
// variables, and main hands control to it when the process was started as that child.
test_system::system_config g_config;

} // namespace

// The runtime's instance entry point. It ignores the instance info and always builds the test
// system from g_config, so a fixture must store its config there before it creates the OpenXR
// instance.
extern "C" kvb_result
kvb_instance_create(const kvb_instance_info *, kvb_instance **out_xinst)
{
	return test_system::instance_create(g_config, out_xinst);
}

namespace {

template <typename F>
std::string
capture_stderr(F fn)
{
	// Flushing before the capture keeps earlier buffered output out of the captured text. Flushing
	// after it makes sure anything fn wrote that is still buffered lands inside the capture before
	// it ends.
	fflush(stderr);
	testing::internal::CaptureStderr();
	fn();
	fflush(stderr);
	return testing::internal::GetCapturedStderr();
}

// Its global object sets OXR_NO_PRINTING_STDERR to "0" during static initialisation, which is
// before main and before any instance exists. The tests below look for logged lines in captured
// stderr.
struct print_to_stderr
{
	print_to_stderr() { _putenv_s("OXR_NO_PRINTING_STDERR", "0"); }
} g_print_to_stderr;

// Mode indices are 0 for 2D, 1 for the two-view stereo mode and 2 for the four-view mode. The head
// starts in mode 1, so a stereo session begins in a mode it can fill, and mode 2 is the one the
// tables see denied.
test_system::system_config
three_mode_config()
{
	test_system::system_config config;
	config.head.modes = {test_system::mode_kind::flat_2d, test_system::mode_kind::stereo_3d,
	                     test_system::mode_kind::quad_3d};
	config.head.current_mode = 1;
	return config;
}

// One instance with the display-info extension and one session on the system
// path (the in-process multi compositor), begun on the stereo configuration
// unless told otherwise.
struct fixture
{
	XrInstance instance = XR_NULL_HANDLE;
	oxr_instance *inst = nullptr;
	oxr_session *sess = nullptr;

	// A failure is reported with ADD_FAILURE and the constructor returns early, leaving later
	// members at their defaults. The destructor only tears down what is non-null.
	explicit fixture(const test_system::system_config &config,
	                 bool begin = true,
	                 std::vector<const char *> extensions = {"XR_HVN_display_info", "XR_FB_display_refresh_rate",
	                                                         "XR_KHR_visibility_mask", "XR_EXT_hand_tracking",
	                                                         "XR_EXT_hand_tracking_data_source",
	                                                         "XR_PLXX_force_feedback_curl"},
	                 XrViewConfigurationType view_config = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO)
	{
		// This must come before xrCreateInstance, because kvb_instance_create reads g_config while
		// the instance is being created.
		g_config = config;
		// The recorded path calls and display_switches are global, so each fixture resets them. A
		// test that needs display_switches sets it after construction.
		g_fakes.path_calls.clear();
		g_fakes.display_switches = false;

		XrInstanceCreateInfo info = {XR_TYPE_INSTANCE_CREATE_INFO};
		strcpy(info.applicationInfo.applicationName, "display test");
		info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
		info.enabledExtensionCount = (uint32_t)extensions.size();
		info.enabledExtensionNames = extensions.data();
		if (oxr_xrCreateInstance(&info, &instance) != XR_SUCCESS) {
			ADD_FAILURE() << "instance creation failed";
			return;
		}
		inst = (oxr_instance *)oxr_handle_address((uint64_t)instance);

		oxr_logger log;
		oxr_logger_init(&log, "test");
		// The session is allocated directly rather than through xrCreateSession, then wired to a
		// runtime session on the system path.
		if (oxr_session_allocate(&log, &inst->system, OXR_SESSION_GFX_D3D11, &sess) != XR_SUCCESS) {
			ADD_FAILURE() << "session allocation failed";
			return;
		}
		kvb_session_info xsi = {};
		if (kvb_system_create_session(inst->system.xsys, &xsi, &sess->xs, &sess->xcn) != KVB_SUCCESS) {
			ADD_FAILURE() << "runtime session creation failed";
			return;
		}
		// The session's compositor is the base of the multi-compositor control that
		// kvb_system_create_session returned.
		sess->xc = &sess->xcn->base;
		kvb_device *head = head_device();
		// The session's starting mode and hardware 3D state are copied from the head's current
		// mode. With three_mode_config that is mode 1, whose hardware_display_3d the tables expect
		// to be true.
		sess->begin_mode_index = head->hmd->current_rendering_mode;
		sess->sess_hw3d = head->rendering_modes[sess->begin_mode_index].hardware_display_3d;
		oxr_session_list_add(inst, sess);
		// The session steps through IDLE to READY in that order, since beginning a session
		// requires READY. A fixture built with begin false stays READY, which the tables use as a
		// session that is not running.
		oxr_session_change_state(&log, sess, XR_SESSION_STATE_IDLE, 0);
		oxr_session_change_state(&log, sess, XR_SESSION_STATE_READY, 0);
		if (begin) {
			XrSessionBeginInfo begin_info = {XR_TYPE_SESSION_BEGIN_INFO};
			begin_info.primaryViewConfigurationType = view_config;
			if (oxr_session_begin(&log, sess, &begin_info) != XR_SUCCESS) {
				ADD_FAILURE() << "begin failed";
			}
		}
		// The state changes and the begin queue events. Draining them and then clearing the path
		// record leaves both empty for the test's own calls.
		drain_events();
		g_fakes.path_calls.clear();
	}

	~fixture()
	{
		// The session is destroyed before the instance that owns it. Each step is skipped when
		// construction stopped before reaching it.
		if (sess != nullptr) {
			oxr_xrDestroySession(session());
		}
		if (instance != XR_NULL_HANDLE) {
			oxr_xrDestroyInstance(instance);
		}
	}

	XrSession session() const { return oxr_session_to_openxr(sess); }

	// This is the head in the system devices' static roles. Its hmd carries the current rendering
	// mode and the per-view fields of view that the tests read and overwrite.
	kvb_device *head_device() const { return inst->system.xsysd->static_roles.head; }

	// Every queued event as text, oldest first.
	std::vector<std::string> drain_events()
	{
		std::vector<std::string> out;
		// The loop polls until xrPollEvent stops returning XR_SUCCESS, which ends it once the
		// queue is empty. Each event becomes one line; for instance, a switch from mode 1 to 2
		// reads "rendering mode 1 -> 2".
		for (;;) {
			XrEventDataBuffer buffer = {XR_TYPE_EVENT_DATA_BUFFER};
			if (oxr_xrPollEvent(instance, &buffer) != XR_SUCCESS) {
				return out;
			}
			char text[128];
			// Each case reads the buffer as the event struct it names. A type not listed prints as
			// "type" and its number, so an unexpected event still shows up in a comparison.
			switch ((int64_t)buffer.type) {
			case 1004999010: {
				auto *e = (XrEventDataRenderingModeChangedHVN *)&buffer;
				snprintf(text, sizeof(text), "rendering mode %u -> %u", e->previousModeIndex,
				         e->currentModeIndex);
				break;
			}
			case 1004999011: {
				auto *e = (XrEventDataHardwareDisplayStateChangedHVN *)&buffer;
				snprintf(text, sizeof(text), "hardware 3d %d", (int)e->hardwareDisplay3D);
				break;
			}
			case 1004999014: {
				auto *e = (XrEventDataDisplayModeRequestDeniedHVN *)&buffer;
				snprintf(text, sizeof(text), "denied mode %u state %d reason %u", e->requestedMode,
				         e->hardwareState, e->reason);
				break;
			}
			default: snprintf(text, sizeof(text), "type %d", (int)buffer.type); break;
			}
			out.push_back(text);
		}
	}
};

// Puts ";" after every line, including the last: {"a","b"} gives "a;b;" and an empty list gives
// "". That empty string is how the tables spell no events or no calls.
std::string
join(const std::vector<std::string> &lines)
{
	std::string out;
	for (const std::string &l : lines) {
		out += l + ";";
	}
	return out;
}

/*
 *
 * Rendering-mode requests.
 *
 */

// Requests the four-view mode from a two-view stereo session and prints what
// followed: the events, the head's mode, and whether the deny line appeared.
int
request_quad_scenario()
{
	// This runs in a child process, so the HVN_MODE_FLOOR value the parent chose is in the
	// environment from the start. The fixture begins a stereo session in mode 1.
	fixture f(three_mode_config());
	// Only the request runs inside the capture, so err holds just what the request logged. The
	// result goes to stdout, which the parent compares.
	std::string err = capture_stderr([&] {
		XrResult ret = oxr_xrRequestDisplayRenderingModeHVN(f.session(), 2);
		printf("result %d\n", (int)ret);
	});
	printf("events %s\n", join(f.drain_events()).c_str());
	printf("current %u\n", f.head_device()->hmd->current_rendering_mode);
	// Prints 1 when the captured stderr holds the full deny line and 0 otherwise.
	printf("deny line %d\n", err.find("oxr: DENYING rendering mode 2 ('Quad 3D', 4 views) - this session's view "
	                                  "configuration (0x00000002) reports 2 views, so it cannot fill that mode "
	                                  "(#1499)") != std::string::npos);
	// The printed output carries the outcome. Returning 0 lets the parent also check that the
	// child finished normally.
	return 0;
}

TEST(RenderingModeRequest, ModeFloorDeniesWhatTheSessionCannotFillAndSwitchesWhenOff)
{
	struct row
	{
		const char *label;
		hvn_test::env_changes env;
		std::string expected;
	};
	// With the floor left unset, the request still returns XR_SUCCESS, but a denied event is
	// queued, the head stays in mode 1 and the deny line is logged. With the floor set to "0", the
	// head switches to mode 2 and no deny line appears.
	const row rows[] = {
	    {"floor on by default", {{"HVN_MODE_FLOOR", std::nullopt}},
	     "result 0\nevents denied mode 2 state -1 reason 6;\ncurrent 1\ndeny line 1\n"},
	    {"floor off", {{"HVN_MODE_FLOOR", "0"}}, "result 0\nevents rendering mode 1 -> 2;\ncurrent 2\ndeny line 0\n"},
	};
	for (const row &r : rows) {
		// Each row starts a fresh child with its own environment changes, so a floor setting never
		// carries into another row or into this process.
		hvn_test::child_result child = hvn_test::run_child("request_quad", r.env);
		EXPECT_EQ(child.exit_code, 0) << r.label;
		std::string out;
		// Carriage returns are dropped so that output written with CRLF line endings compares
		// equal to the "\n" expectations.
		for (char c : child.out) {
			if (c != '\r') {
				out += c;
			}
		}
		EXPECT_EQ(out, r.expected) << r.label << "\n" << child.err;
	}
}

TEST(RenderingModeRequest, InProcessSwitchTable)
{
	struct row
	{
		const char *label;
		bool pinned;
		bool begun;
		bool path_switches;
		uint32_t mode;
		std::string events;
		//! -1: the device decides (a pinning device keeps whatever it chose).
		int32_t current_after;
		std::string path_calls;
		bool hw3d_after;
	};
	// Switching 3D to 2D reports both a mode event and a hardware event, yet sess_hw3d turns false
	// only when the path says it switched. A pinned device hears the request but emits nothing. A
	// session that is not running is switched even to the four-view mode, with no path call.
	const row rows[] = {
	    {"the current mode changes nothing", false, true, false, 1, "", 1, "", true},
	    {"3D to 2D asks for 2D and reports both changes", false, true, false, 0,
	     "rendering mode 1 -> 0;hardware 3d 0;", 0, "multi 2d;", true},
	    {"a path that switches updates the session's 3D state", false, true, true, 0,
	     "rendering mode 1 -> 0;hardware 3d 0;", 0, "multi 2d;", false},
	    {"a pinned device keeps its mode and no event follows", true, true, false, 2, "", -1, "", true},
	    {"a session that is not running is never denied", false, false, false, 2, "rendering mode 1 -> 2;", 2, "",
	     true},
	};
	for (const row &r : rows) {
		test_system::system_config config = three_mode_config();
		config.head.pins_rendering_mode = r.pinned;
		fixture f(config, r.begun);
		// This is set after the fixture is built, because the fixture's constructor clears it.
		g_fakes.display_switches = r.path_switches;
		EXPECT_EQ(oxr_xrRequestDisplayRenderingModeHVN(f.session(), r.mode), XR_SUCCESS) << r.label;
		EXPECT_EQ(join(f.drain_events()), r.events) << r.label;
		// A row with -1 skips this check and leaves the resulting mode to the pinning device.
		if (r.current_after >= 0) {
			EXPECT_EQ(f.head_device()->hmd->current_rendering_mode, (uint32_t)r.current_after) << r.label;
		}
		EXPECT_EQ(join(g_fakes.path_calls), r.path_calls) << r.label;
		EXPECT_EQ(f.sess->sess_hw3d, r.hw3d_after) << r.label;

		// The device always hears of the request.
		bool told = false;
		// Looks, among every call the head recorded, for a set_property call whose b is the
		// requested mode index. This holds whatever else the row expects.
		for (const test_system::head_call &c : test_system::head_device_calls(f.head_device())) {
			told |= c.op == "set_property" && c.a == 0 && c.b == (int64_t)r.mode;
		}
		EXPECT_TRUE(told) << r.label;
	}
}

TEST(RenderingModeRequest, ModeBeyondTheListIsRefused)
{
	fixture f(three_mode_config());
	std::string err = capture_stderr([&] {
		// Mode indices run from 0 to the count minus one, so with three modes index 3 is the first
		// one refused. The head keeps mode 1.
		EXPECT_EQ(oxr_xrRequestDisplayRenderingModeHVN(f.session(), 3), XR_ERROR_VALIDATION_FAILURE);
	});
	EXPECT_NE(err.find("modeIndex 3 >= rendering_mode_count 3"), std::string::npos) << err;
	EXPECT_EQ(f.head_device()->hmd->current_rendering_mode, 1u);
}

TEST(RenderingModeRequest, ServiceOwnedDisplayIsNeitherDeniedNorChangedLocally)
{
	fixture f(three_mode_config());
	// With the display in service mode, the request succeeds but queues no event and leaves the
	// local head in mode 1. A local session asking for the same index would get a denial or a
	// switch instead.
	test_system::set_service_mode(f.inst->system.xsysc, true);
	EXPECT_EQ(oxr_xrRequestDisplayRenderingModeHVN(f.session(), 2), XR_SUCCESS);
	EXPECT_EQ(join(f.drain_events()), "");
	EXPECT_EQ(f.head_device()->hmd->current_rendering_mode, 1u);
	// Service mode is turned off again before the fixture is destroyed.
	test_system::set_service_mode(f.inst->system.xsysc, false);
}

/*
 *
 * 2D/3D switch.
 *
 */

TEST(DisplayModeRequest, Table)
{
	struct row
	{
		const char *label;
		uint32_t mode;
		bool path_switches;
		XrResult result;
		std::string events;
		std::string path_calls;
		bool hw3d_after;
	};
	// Only 0 and 1 are accepted. The path is asked even when the display is already in the
	// requested state. An event is queued and sess_hw3d updated only when the path reports that it
	// switched.
	const row rows[] = {
	    {"2 is refused", 2, true, XR_ERROR_VALIDATION_FAILURE, "", "", true},
	    {"3D on a display already in 3D queues nothing", 1, true, XR_SUCCESS, "", "multi 3d;", true},
	    {"2D that the path takes is reported", 0, true, XR_SUCCESS, "hardware 3d 0;", "multi 2d;", false},
	    {"2D that the path refuses changes nothing", 0, false, XR_SUCCESS, "", "multi 2d;", true},
	};
	for (const row &r : rows) {
		fixture f(three_mode_config());
		// This is set after the fixture is built, because the fixture's constructor clears it.
		g_fakes.display_switches = r.path_switches;
		EXPECT_EQ(oxr_xrRequestDisplayModeHVN(f.session(), r.mode), r.result) << r.label;
		EXPECT_EQ(join(f.drain_events()), r.events) << r.label;
		EXPECT_EQ(join(g_fakes.path_calls), r.path_calls) << r.label;
		EXPECT_EQ(f.sess->sess_hw3d, r.hw3d_after) << r.label;
	}
}

// A native session's switch goes to its own compositor's table; only a
// Vulkan one that the compositor does not take falls back to every client of
// the multi compositor.
TEST(DisplayModeRequest, NativeSwitchGoesToTheSessionsOwnCompositor)
{
	struct row
	{
		const char *label;
		const kvb_compositor_direct *path;
		bool switches;
		std::string calls;
	};
	const row rows[] = {
	    {"d3d11", &comp_d3d11_direct, false, "d3d11 3d;"},
	    {"d3d12", &comp_d3d12_direct, false, "d3d12 3d;"},
	    {"opengl", &comp_gl_direct, false, "gl 3d;"},
	    {"vulkan refused falls back to every client", &comp_vk_native_direct, false, "vk 3d;multi_system_any 3d;"},
	    {"vulkan taken asks no one else", &comp_vk_native_direct, true, "vk 3d;"},
	};
	for (const row &r : rows) {
		fixture f(three_mode_config());
		// The session's own path is saved here and put back after the call, so the destructor sees
		// the path that was allocated.
		const kvb_compositor_direct *allocated = f.sess->comp_path;
		f.sess->comp_path = r.path;
		g_fakes.display_switches = r.switches;
		oxr_logger log;
		oxr_logger_init(&log, "test");
		// Passing true asks for 3D, which is why every recorded call ends in "3d".
		EXPECT_EQ(oxr_session_request_display_mode(&log, f.sess, true), XR_SUCCESS) << r.label;
		EXPECT_EQ(join(g_fakes.path_calls), r.calls) << r.label;
		f.sess->comp_path = allocated;
	}
}

/*
 *
 * Rendering-mode list.
 *
 */

TEST(RenderingModeList, TwoCallIdiomAndRecords)
{
	fixture f(three_mode_config());
	uint32_t count = 0;
	// This is the first call of the two-call idiom: capacity 0 with a null array reports only the
	// count. The next line shows that a null count output is refused.
	EXPECT_EQ(oxr_xrEnumerateDisplayRenderingModesHVN(f.session(), 0, &count, nullptr), XR_SUCCESS);
	EXPECT_EQ(count, 3u);
	EXPECT_EQ(oxr_xrEnumerateDisplayRenderingModesHVN(f.session(), 0, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE);

	XrDisplayRenderingModeInfoHVN modes[3] = {};
	// A capacity of 2 is below the three modes, so the call fails with XR_ERROR_SIZE_INSUFFICIENT.
	EXPECT_EQ(oxr_xrEnumerateDisplayRenderingModesHVN(f.session(), 2, &count, modes), XR_ERROR_SIZE_INSUFFICIENT);

	// Every eye-tracking record starts true, so reading false back for the 2D mode shows that the
	// call wrote it.
	XrDisplayRenderingModeEyeTrackingInfoHVN tracking[3] = {};
	// stray starts false, so only a write of true to it would show up in the check below.
	XrDisplayRenderingModeEyeTrackingInfoHVN stray = {XR_TYPE_DISPLAY_RENDERING_MODE_EYE_TRACKING_INFO_HVN};
	for (uint32_t i = 0; i < 3; i++) {
		tracking[i].type = XR_TYPE_DISPLAY_RENDERING_MODE_EYE_TRACKING_INFO_HVN;
		tracking[i].hasEyeTracking = XR_TRUE;
		modes[i].type = XR_TYPE_DISPLAY_RENDERING_MODE_INFO_HVN;
		modes[i].next = &tracking[i];
	}
	// A record of the wrong type: its chain is not ours to fill.
	modes[2].type = XR_TYPE_VIEW_CONFIGURATION_VIEW;
	modes[2].next = &stray;
	// With full capacity the records are filled. Mode 1 comes back as both current and
	// requestable.
	ASSERT_EQ(oxr_xrEnumerateDisplayRenderingModesHVN(f.session(), 3, &count, modes), XR_SUCCESS);

	EXPECT_EQ(modes[0].type, XR_TYPE_DISPLAY_RENDERING_MODE_INFO_HVN);
	EXPECT_STREQ(modes[0].modeName, "2D");
	EXPECT_EQ(modes[0].viewCount, 1u);
	EXPECT_EQ(modes[0].hardwareDisplay3D, XR_FALSE);
	EXPECT_EQ(modes[0].isCurrent, XR_FALSE);
	EXPECT_EQ(tracking[0].hasEyeTracking, XR_FALSE);

	EXPECT_EQ(modes[1].modeIndex, 1u);
	EXPECT_STREQ(modes[1].modeName, "3D");
	EXPECT_EQ(modes[1].viewCount, 2u);
	// The stereo mode lays its two views out as two columns by one row, each view 1920 by 1080
	// pixels.
	EXPECT_EQ(modes[1].tileColumns, 2u);
	EXPECT_EQ(modes[1].tileRows, 1u);
	EXPECT_EQ(modes[1].viewWidthPixels, 1920u);
	EXPECT_EQ(modes[1].viewHeightPixels, 1080u);
	EXPECT_FLOAT_EQ(modes[1].viewScaleX, 0.5f);
	EXPECT_EQ(modes[1].hardwareDisplay3D, XR_TRUE);
	EXPECT_EQ(modes[1].isCurrent, XR_TRUE);
	EXPECT_EQ(modes[1].isRequestable, XR_TRUE);
	EXPECT_EQ(tracking[1].hasEyeTracking, XR_TRUE);

	EXPECT_EQ(modes[2].type, XR_TYPE_DISPLAY_RENDERING_MODE_INFO_HVN);
	// The mismatched record comes back retyped with its next cleared. stray, left off the chain,
	// still reads false.
	EXPECT_EQ(modes[2].next, nullptr);
	EXPECT_EQ(modes[2].viewCount, 4u);
	EXPECT_EQ(modes[2].tileRows, 2u);
	EXPECT_EQ(stray.hasEyeTracking, XR_FALSE);
}

/*
 *
 * Eye-tracking mode.
 *
 */

TEST(EyeTrackingMode, Table)
{
	struct row
	{
		const char *label;
		std::vector<test_system::mode_kind> modes;
		uint32_t mode;
		XrResult result;
		const char *message;
		std::string calls;
	};
	// Index 2 is refused outright. Index 0 is sent down the path and stored. Index 1 is reported
	// unsupported on a head that has only a 2D mode.
	const row rows[] = {
	    {"mode 2 is invalid", {test_system::mode_kind::flat_2d, test_system::mode_kind::stereo_3d}, 2,
	     XR_ERROR_VALIDATION_FAILURE, "Invalid mode 2", ""},
	    {"a supported mode is forwarded", {test_system::mode_kind::flat_2d, test_system::mode_kind::stereo_3d}, 0,
	     XR_SUCCESS, nullptr, "multi eye 0;"},
	    {"a display without tracking supports none", {test_system::mode_kind::flat_2d}, 1,
	     XR_ERROR_FEATURE_UNSUPPORTED, "Eye tracking mode 1 not supported by this system", ""},
	};
	for (const row &r : rows) {
		test_system::system_config config;
		config.head.modes = r.modes;
		config.head.current_mode = 0;
		// The session is left unbegun, and the rows show the request is handled without a running
		// session.
		fixture f(config, false);
		// On any error, the session's eye_tracking_mode must stay at this value.
		uint32_t before = f.sess->eye_tracking_mode;
		XrResult ret = XR_SUCCESS;
		std::string err = capture_stderr([&] { ret = oxr_xrRequestEyeTrackingModeHVN(f.session(), r.mode); });
		EXPECT_EQ(ret, r.result) << r.label;
		if (r.message != nullptr) {
			EXPECT_NE(err.find(r.message), std::string::npos) << r.label << ": " << err;
			EXPECT_EQ(f.sess->eye_tracking_mode, before) << r.label;
		} else {
			EXPECT_EQ(f.sess->eye_tracking_mode, r.mode) << r.label;
		}
		EXPECT_EQ(join(g_fakes.path_calls), r.calls) << r.label;
	}
}

/*
 *
 * Refresh rates.
 *
 */

TEST(RefreshRate, RatesMatchWhenTheirHundredthsAgree)
{
	struct row
	{
		float listed;
		float requested;
		bool matches;
	};
	// The rows agree with counting whole hundredths and dropping the rest. 59.999 and 59.99 both
	// count 5999, and 120.004 counts 12000 like 120. By contrast, 89.995 counts 8999 against 9000
	// for 90, and 59.99 counts 5999 against 6000 for 60.
	const row rows[] = {
	    {59.99f, 59.999f, true}, {59.99f, 59.99f, true},  {60.0f, 59.99f, false},
	    {59.94f, 59.94f, true},  {120.0f, 120.004f, true}, {90.0f, 89.995f, false},
	};
	for (const row &r : rows) {
		EXPECT_EQ(oxr_refresh_rate_x100(r.listed) == oxr_refresh_rate_x100(r.requested), r.matches)
		    << r.listed << " against " << r.requested;
	}
}

TEST(RefreshRate, RequestTable)
{
	struct row
	{
		const char *label;
		bool compositor_slots;
		float requested;
		XrResult result;
		bool compositor_asked;
	};
	// The compositor lists 59.99 Hz as its only rate. A matching request is passed on with the
	// value asked, not the listed one. A request of 0 succeeds without asking the compositor.
	// Without the compositor's slot, a matching request succeeds but nothing is passed on.
	const row rows[] = {
	    {"59.999 matches the listed 59.99", true, 59.999f, XR_SUCCESS, true},
	    {"60 is not listed", true, 60.0f, XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_FB, false},
	    {"0 leaves the choice to the runtime", true, 0.0f, XR_SUCCESS, false},
	    {"without the compositor's slot the first listed rate is accepted", false, 59.999f, XR_SUCCESS, false},
	};
	for (const row &r : rows) {
		test_system::system_config config = three_mode_config();
		config.compositor.refresh_rate_hz = 59.99f;
		config.compositor.refresh_rate_slots = r.compositor_slots;
		fixture f(config);
		// The journal is cleared after construction, so only the request's own entries are
		// searched.
		test_system::compositor_clear_journal(f.sess->xc);
		EXPECT_EQ(oxr_xrRequestDisplayRefreshRateFB(f.session(), r.requested), r.result) << r.label;
		bool asked = false;
		for (const test_system::journal_entry &e : test_system::compositor_journal(f.sess->xc)) {
			if (e.op == "request_display_refresh_rate") {
				float hz = 0;
				// The entry's bytes carry the requested rate as a float, which is copied out with
				// memcpy rather than read through a cast.
				memcpy(&hz, e.bytes.data(), sizeof(hz));
				EXPECT_FLOAT_EQ(hz, r.requested) << r.label;
				asked = true;
			}
		}
		EXPECT_EQ(asked, r.compositor_asked) << r.label;
	}
}

TEST(RefreshRate, EnumerateAndGet)
{
	test_system::system_config config = three_mode_config();
	config.compositor.refresh_rate_hz = 72.0f;
	fixture f(config);

	uint32_t count = 0;
	EXPECT_EQ(oxr_xrEnumerateDisplayRefreshRatesFB(f.session(), 0, &count, nullptr), XR_SUCCESS);
	// One rate is listed: the compositor's configured 72 Hz.
	EXPECT_EQ(count, 1u);
	float rates[1] = {};
	EXPECT_EQ(oxr_xrEnumerateDisplayRefreshRatesFB(f.session(), 1, &count, rates), XR_SUCCESS);
	EXPECT_FLOAT_EQ(rates[0], 72.0f);

	float rate = 0;
	EXPECT_EQ(oxr_xrGetDisplayRefreshRateFB(f.session(), &rate), XR_SUCCESS);
	EXPECT_FLOAT_EQ(rate, 72.0f);

	// The compositor's failure: -1 loses the session.
	test_system::compositor_set_result(f.sess->xc, "get_display_refresh_rate", KVB_ERROR_IPC_FAILURE);
	std::string err = capture_stderr(
	    [&] { EXPECT_EQ(oxr_xrGetDisplayRefreshRateFB(f.session(), &rate), XR_ERROR_INSTANCE_LOST); });
	EXPECT_NE(err.find("Call to kvb_comp_get_display_refresh_rate failed"), std::string::npos) << err;
	EXPECT_TRUE(f.sess->lost);
	EXPECT_EQ(oxr_xrEnumerateDisplayRefreshRatesFB(f.session(), 0, &count, nullptr), XR_ERROR_SESSION_LOST);
	EXPECT_EQ(oxr_xrRequestDisplayRefreshRateFB(f.session(), 72.0f), XR_ERROR_SESSION_LOST);
}

TEST(RefreshRate, WithoutSystemCompositorNothingIsListedAndTheRateIsZero)
{
	fixture f(three_mode_config());
	kvb_system_compositor *xsysc = f.inst->system.xsysc;
	// The system compositor is taken away for these calls and restored at the end of the test.
	f.inst->system.xsysc = nullptr;
	// The non-zero starting values show that the calls overwrote them. The count becomes 0, the
	// rate becomes 0, and any request is unsupported.
	uint32_t count = 7;
	float rate = 5.0f;
	EXPECT_EQ(oxr_xrEnumerateDisplayRefreshRatesFB(f.session(), 0, &count, nullptr), XR_SUCCESS);
	EXPECT_EQ(count, 0u);
	EXPECT_EQ(oxr_xrGetDisplayRefreshRateFB(f.session(), &rate), XR_SUCCESS);
	EXPECT_EQ(rate, 0.0f);
	EXPECT_EQ(oxr_xrRequestDisplayRefreshRateFB(f.session(), 60.0f), XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_FB);
	f.inst->system.xsysc = xsysc;
}

/*
 *
 * Visibility masks.
 *
 */

XrResult
get_mask(fixture &f, uint32_t view, XrVisibilityMaskTypeKHR type, std::vector<XrVector2f> *vertices,
         std::vector<uint32_t> *indices, std::string *err = nullptr,
         XrViewConfigurationType config = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO)
{
	// The first call, with zero capacities and null arrays, fetches the counts. The vectors are
	// sized from those counts and the second call fills them. Only the first call's stderr reaches
	// err.
	XrVisibilityMaskKHR mask = {XR_TYPE_VISIBILITY_MASK_KHR};
	XrResult ret = XR_SUCCESS;
	std::string log = capture_stderr([&] {
		ret = oxr_xrGetVisibilityMaskKHR(f.session(), config, view, type, &mask);
	});
	if (err != nullptr) {
		*err = log;
	}
	// A failing first call is returned as it is, and the vectors stay untouched.
	if (ret != XR_SUCCESS) {
		return ret;
	}
	vertices->resize(mask.vertexCountOutput);
	indices->resize(mask.indexCountOutput);
	mask.vertexCapacityInput = mask.vertexCountOutput;
	mask.indexCapacityInput = mask.indexCountOutput;
	mask.vertices = vertices->data();
	mask.indices = indices->data();
	return oxr_xrGetVisibilityMaskKHR(f.session(), config, view, type, &mask);
}

// Every view of the session's configuration has a mask; the index after the
// last is refused.
TEST(VisibilityMask, PerViewIndex)
{
	struct row
	{
		XrViewConfigurationType config;
		uint32_t view;
		XrResult result;
		uint32_t views; // in the refusal message
	};
	// The refusal message names the view count of the configuration asked. Both configurations
	// report 2 views here, so view 2 is the first one refused.
	const row rows[] = {
	    {XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0, XR_SUCCESS, 0},
	    {XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 1, XR_SUCCESS, 0},
	    {XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 2, XR_ERROR_VALIDATION_FAILURE, 2},
	    // This head has two views: its multiview configuration has two too.
	    // Four-view sessions are checked in the session tests.
	    {XR_VIEW_CONFIGURATION_TYPE_MULTIVIEW_HVN, 1, XR_SUCCESS, 0},
	    {XR_VIEW_CONFIGURATION_TYPE_MULTIVIEW_HVN, 2, XR_ERROR_VALIDATION_FAILURE, 2},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "configuration 0x" << std::hex << r.config << std::dec << " view "
		                                << r.view);
		// Only the display-info, refresh-rate and visibility-mask extensions are enabled, and the
		// session begins with the row's configuration.
		fixture f(three_mode_config(), true,
		          {"XR_HVN_display_info", "XR_FB_display_refresh_rate", "XR_KHR_visibility_mask"}, r.config);
		std::vector<XrVector2f> vertices;
		std::vector<uint32_t> indices;
		std::string err;
		EXPECT_EQ(get_mask(f, r.view, XR_VISIBILITY_MASK_TYPE_VISIBLE_TRIANGLE_MESH_KHR, &vertices, &indices, &err,
		                   r.config),
		          r.result);
		if (r.result == XR_SUCCESS) {
			EXPECT_FALSE(vertices.empty()) << "the view's own mask";
		} else {
			// 64 bytes hold the longest message these rows produce.
			char expected[64];
			snprintf(expected, sizeof(expected), "Invalid view index %u, only %u views supported", r.view,
			         r.views);
			EXPECT_NE(err.find(expected), std::string::npos) << err;
		}
	}
}

TEST(VisibilityMask, DefaultMasksOfTheViewsFieldOfView)
{
	fixture f(three_mode_config());
	// This is view 1's field of view, which the default masks below are computed from.
	const kvb_fov fov = f.head_device()->hmd->distortion.fov[1];
	struct row
	{
		XrVisibilityMaskTypeKHR type;
		size_t index_count;
		size_t vertex_count;
	};
	// Asked in this order for the same view, so each answer replaces the
	// cached mask of another type.
	const row rows[] = {{XR_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH_KHR, 12, 12},
	                    {XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR, 8, 8},
	                    {XR_VISIBILITY_MASK_TYPE_VISIBLE_TRIANGLE_MESH_KHR, 24, 9}};
	for (const row &r : rows) {
		std::vector<XrVector2f> vertices;
		std::vector<uint32_t> indices;
		// Each type is fetched for view 1 through get_mask. It is then compared, vertex by vertex
		// and index by index, with what u_visibility_mask_get_default gives for the same field of
		// view.
		ASSERT_EQ(get_mask(f, 1, r.type, &vertices, &indices), XR_SUCCESS) << r.type;
		ASSERT_EQ(indices.size(), r.index_count) << r.type;
		ASSERT_EQ(vertices.size(), r.vertex_count) << r.type;

		kvb_visibility_mask *expected = nullptr;
		u_visibility_mask_get_default((uint32_t)r.type, &fov, &expected);
		ASSERT_NE(expected, nullptr);
		const float *ev = kvb_visibility_mask_get_vertices(expected);
		const uint32_t *ei = kvb_visibility_mask_get_indices(expected);
		for (size_t i = 0; i < vertices.size(); i++) {
			// Vertices come as x,y float pairs, so vertex i sits at positions 2i and 2i+1.
			EXPECT_FLOAT_EQ(vertices[i].x, ev[i * 2]) << r.type << " vertex " << i;
			EXPECT_FLOAT_EQ(vertices[i].y, ev[i * 2 + 1]) << r.type << " vertex " << i;
		}
		for (size_t i = 0; i < indices.size(); i++) {
			EXPECT_EQ(indices[i], ei[i]) << r.type << " index " << i;
		}
		// The expected mask is a single allocation, freed here after each comparison.
		free(expected);
	}
	// The visible mesh spans the view: its corners reach the view's edges.
	std::vector<XrVector2f> vertices;
	std::vector<uint32_t> indices;
	ASSERT_EQ(get_mask(f, 1, XR_VISIBILITY_MASK_TYPE_VISIBLE_TRIANGLE_MESH_KHR, &vertices, &indices), XR_SUCCESS);
	// In the mesh fetched for view 1, vertex 0's x is the tangent of the right angle and vertex
	// 2's y is the tangent of the down angle.
	EXPECT_NEAR(vertices[0].x, std::tan(fov.angle_right), 1e-5);
	EXPECT_NEAR(vertices[2].y, std::tan(fov.angle_down), 1e-5);
}

// Twice the signed area of each triangle of a mesh, or the one shoelace sum
// of a line loop: positive when counter-clockwise as the user sees the view
// (x right, y up).
std::vector<double>
windings(XrVisibilityMaskTypeKHR type, const std::vector<XrVector2f> &v, const std::vector<uint32_t> &idx)
{
	std::vector<double> out;
	// A line loop yields one number. The shoelace sum wraps from the last index back to the first,
	// so a unit square listed counter-clockwise gives 2.
	if (type == XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR) {
		double sum = 0.0;
		for (size_t i = 0; i < idx.size(); i++) {
			const XrVector2f p = v[idx[i]], q = v[idx[(i + 1) % idx.size()]];
			sum += (double)p.x * q.y - (double)q.x * p.y;
		}
		out.push_back(sum);
		return out;
	}
	// Each full group of three indices is one triangle, and one or two trailing indices are
	// ignored. For (0,0), (1,0), (0,1), the cross product of b-a and c-a is 1, which is positive
	// and so counter-clockwise.
	for (size_t t = 0; t + 2 < idx.size(); t += 3) {
		const XrVector2f a = v[idx[t]], b = v[idx[t + 1]], c = v[idx[t + 2]];
		out.push_back(((double)b.x - a.x) * ((double)c.y - a.y) - ((double)b.y - a.y) * ((double)c.x - a.x));
	}
	return out;
}

// Every view's hidden mesh, visible mesh and line loop wind
// counter-clockwise, for a symmetric field of view and for the off-axis ones
// of a tracked display (eyes above, below and beside the screen's centre).
TEST(VisibilityMask, EveryViewAndTypeWindsCounterClockwise)
{
	struct row
	{
		const char *label;
		kvb_fov fov; // left, right, up, down; zero: the head's own
	};
	// A field of view of all zeros keeps the head's own. The other rows are off-axis and may have
	// both edges on one side of the centre, as in the "right of the screen" row where both
	// horizontal angles are negative.
	const row rows[] = {
	    {"the head's symmetric field of view", {0.0f, 0.0f, 0.0f, 0.0f}},
	    {"eyes below the screen's centre", {-0.5f, 0.5f, 0.6f, -0.1f}},
	    {"eyes above the screen's top edge", {-0.4f, 0.4f, -0.1f, -0.7f}},
	    {"eyes right of the screen", {-0.9f, -0.2f, 0.3f, -0.3f}},
	};
	const XrVisibilityMaskTypeKHR types[] = {XR_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH_KHR,
	                                         XR_VISIBILITY_MASK_TYPE_VISIBLE_TRIANGLE_MESH_KHR,
	                                         XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR};
	for (const row &r : rows) {
		fixture f(three_mode_config());
		for (uint32_t view = 0; view < 2; view++) {
			// An all-zero row is recognised by its equal left and right angles and leaves the
			// head's field of view alone. Every other row overwrites it for both views.
			if (r.fov.angle_right != r.fov.angle_left) {
				f.head_device()->hmd->distortion.fov[view] = r.fov;
			}
			for (XrVisibilityMaskTypeKHR type : types) {
				SCOPED_TRACE(testing::Message() << r.label << ", view " << view << ", type " << type);
				std::vector<XrVector2f> vertices;
				std::vector<uint32_t> indices;
				ASSERT_EQ(get_mask(f, view, type, &vertices, &indices), XR_SUCCESS);
				ASSERT_FALSE(indices.empty());
				// Every index must name an existing vertex before windings reads the vertex array
				// through it.
				for (uint32_t i : indices) {
					ASSERT_LT(i, vertices.size());
				}
				const std::vector<double> w = windings(type, vertices, indices);
				for (size_t t = 0; t < w.size(); t++) {
					// The small positive floor fails degenerate zero-area triangles as well as
					// clockwise ones.
					EXPECT_GT(w[t], 1e-9) << "triangle " << t;
				}
			}
		}
	}
}

// A head device that makes masks itself: what it answers reaches the
// application when it is usable (through the service the client's head is
// such a device, answering with the service's masks); an unusable answer or
// none gives the default mask of the view's field of view.
namespace head_masks {
// These hold the mask the next answer call hands out and the result it returns. answer clears
// g_answer, so a non-null value after a request means the mask code never asked.
kvb_visibility_mask *g_answer;
kvb_result g_result;

kvb_result
answer(kvb_device *, uint32_t, uint32_t, kvb_visibility_mask **out_mask)
{
	*out_mask = g_answer;
	g_answer = nullptr;
	return g_result;
}

kvb_visibility_mask *
make(uint32_t type, std::vector<uint32_t> indices, std::vector<float> xy)
{
	// Builds one zeroed block: the header, then 4 bytes per index and 4 bytes per coordinate. A
	// triangle with 3 indices and 6 floats takes 12 plus 24 bytes after the header.
	const size_t size = sizeof(kvb_visibility_mask) + 4 * indices.size() + 4 * xy.size();
	auto *m = (kvb_visibility_mask *)calloc(1, size);
	m->type = type;
	m->index_count = (uint32_t)indices.size();
	// There are two floats per vertex, so 6 floats make 3 vertices.
	m->vertex_count = (uint32_t)xy.size() / 2;
	memcpy(kvb_visibility_mask_get_indices(m), indices.data(), 4 * indices.size());
	memcpy(kvb_visibility_mask_get_vertices(m), xy.data(), 4 * xy.size());
	return m;
}
} // namespace head_masks

TEST(VisibilityMask, TheHeadDevicesOwnMaskWhenUsable)
{
	const uint32_t hidden = XR_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH_KHR;
	const std::vector<float> triangle = {0.1f, 0.1f, 0.3f, 0.1f, 0.2f, 0.4f};
	struct row
	{
		const char *label;
		kvb_result result;
		kvb_visibility_mask *answer;
		bool own; // the device's mask reaches the application
	};
	// The rows are built before the loop, so every mask exists up front. Each row's answer is
	// either handed out by answer or freed at the end of that row's own iteration.
	const row rows[] = {
	    {"a usable mask", KVB_SUCCESS, head_masks::make(hidden, {0, 1, 2}, triangle), true},
	    {"an index past the vertices", KVB_SUCCESS, head_masks::make(hidden, {0, 1, 3}, triangle), false},
	    {"a mask of another type", KVB_SUCCESS, head_masks::make(XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR, {0, 1, 2},
	                                                             triangle),
	     false},
	    {"no mask with success", KVB_SUCCESS, nullptr, false},
	    {"a failure", KVB_ERROR_NOT_IMPLEMENTED, nullptr, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		fixture f(three_mode_config());
		// The hook is installed after construction, so only this row's mask request reaches
		// answer.
		f.head_device()->get_visibility_mask = head_masks::answer;
		head_masks::g_answer = r.answer;
		head_masks::g_result = r.result;
		std::vector<XrVector2f> vertices;
		std::vector<uint32_t> indices;
		ASSERT_EQ(get_mask(f, 0, XR_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH_KHR, &vertices, &indices),
		          XR_SUCCESS);
		if (r.own) {
			ASSERT_EQ(indices, (std::vector<uint32_t>{0, 1, 2}));
			ASSERT_EQ(vertices.size(), 3u);
			EXPECT_FLOAT_EQ(vertices[2].y, 0.4f);
		} else {
			// Every unusable answer falls back to the default hidden mesh: 12 indices and 12
			// vertices, as in the default-mask table.
			EXPECT_EQ(indices.size(), 12u) << "the default hidden mesh";
			EXPECT_EQ(vertices.size(), 12u);
		}
		free(head_masks::g_answer); // an answer the mask code never took
		head_masks::g_answer = nullptr;
	}
}

// A configuration the system enumerates has its masks whatever the
// session's state: created and not begun, or begun with another
// configuration.
TEST(VisibilityMask, AnyOfferedConfigurationInAnySessionState)
{
	const struct
	{
		const char *label;
		bool begin;
		XrViewConfigurationType begun;
		XrViewConfigurationType asked;
		uint32_t view;
	} rows[] = {
	    {"stereo view 0, session created and not begun", false, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
	     XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0},
	    {"stereo view 1, session created and not begun", false, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
	     XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 1},
	    {"stereo asked, multiview begun", true, XR_VIEW_CONFIGURATION_TYPE_MULTIVIEW_HVN,
	     XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 1},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.label);
		// Only two extensions are enabled. With begin false the session stays ready; in the third
		// row the session runs multiview while stereo is asked.
		fixture f(three_mode_config(), r.begin,
		          {"XR_HVN_display_info", "XR_KHR_visibility_mask"}, r.begun);
		std::vector<XrVector2f> vertices;
		std::vector<uint32_t> indices;
		std::string err;
		EXPECT_EQ(get_mask(f, r.view, XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR, &vertices, &indices, &err, r.asked),
		          XR_SUCCESS)
		    << err;
		EXPECT_FALSE(vertices.empty());
	}
}

TEST(VisibilityMask, ArgumentChecks)
{
	fixture f(three_mode_config());
	XrVector2f vertices[4];
	uint32_t indices[4];
	struct row
	{
		const char *label;
		XrViewConfigurationType config;
		XrVisibilityMaskTypeKHR type;
		XrVisibilityMaskKHR mask;
		XrResult result;
		const char *message;
	};
	// Each row starts from this empty struct with one change: a wrong type, a vertex capacity with
	// no array, or arrays of 4 that are too small.
	const XrVisibilityMaskKHR empty = {XR_TYPE_VISIBILITY_MASK_KHR};
	XrVisibilityMaskKHR wrong_type = empty;
	wrong_type.type = XR_TYPE_VIEW_CONFIGURATION_VIEW;
	XrVisibilityMaskKHR null_vertices = empty;
	null_vertices.vertexCapacityInput = 4;
	XrVisibilityMaskKHR small = empty;
	small.vertexCapacityInput = 4;
	small.vertices = vertices;
	small.indexCapacityInput = 4;
	// The default-mask table shows a line loop needs 8 vertices, so a capacity of 4 is short.
	small.indices = indices;
	const row rows[] = {
	    {"a configuration the system does not offer", XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO,
	     XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR, empty, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED,
	     "(viewConfigurationType == 0x00000001) unsupported view configuration type"},
	    {"mask type 4", XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, (XrVisibilityMaskTypeKHR)4, empty,
	     XR_ERROR_VALIDATION_FAILURE, "(visibilityMaskType == 4) is invalid"},
	    {"wrong structure", XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR,
	     wrong_type, XR_ERROR_VALIDATION_FAILURE, "(visibilityMask->type == 41)"},
	    {"capacity without vertices", XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
	     XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR, null_vertices, XR_ERROR_VALIDATION_FAILURE,
	     "(visibilityMask->vertices == NULL)"},
	    {"too small", XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR, small,
	     XR_ERROR_SIZE_INSUFFICIENT, "vertexCapacityInput is 4, need 8"},
	};
	for (const row &r : rows) {
		// The row's mask is copied so that the call writes to a local, leaving the row's struct as
		// built.
		XrVisibilityMaskKHR mask = r.mask;
		XrResult ret = XR_SUCCESS;
		std::string err =
		    capture_stderr([&] { ret = oxr_xrGetVisibilityMaskKHR(f.session(), r.config, 0, r.type, &mask); });
		EXPECT_EQ(ret, r.result) << r.label;
		EXPECT_NE(err.find(r.message), std::string::npos) << r.label << ": " << err;
	}
}

/*
 *
 * Hand trackers.
 *
 */

std::vector<std::string> g_outputs;

kvb_result
hand_set_output(kvb_device *xdev, uint32_t name, const union kvb_output_value *value)
{
	kvb_output_force_feedback ff;
	memcpy(&ff, value, sizeof(ff));
	char text[128];
	snprintf(text, sizeof(text), "%s 0x%x type %u count %u [%u %.2f]", xdev->str, name, ff.type, ff.location_count,
	         ff.locations[0].location, (double)ff.locations[0].value);
	g_outputs.push_back(text);
	return KVB_SUCCESS;
}

void
hand_destroy(kvb_device *xdev)
{
	u_device_free(xdev);
}

kvb_device *
make_hand_device(const char *name, uint32_t input_name, bool hand_tracking)
{
	// Allocates a device with one input, one output and no tracking.
	kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_TRACKING_NONE, sizeof(kvb_device), 1, 1);
	snprintf(xdev->str, sizeof(xdev->str), "%s", name);
	xdev->inputs[0].name = input_name;
	// hand_tracking support and the input name are set independently, so a device can claim
	// support while offering the other hand's input.
	xdev->supported.hand_tracking = hand_tracking;
	xdev->set_output = hand_set_output;
	xdev->destroy = hand_destroy;
	return xdev;
}

// Puts hand-tracking devices into the test system's roles.
void
add_hand_devices(fixture &f, kvb_device *unobstructed_left, kvb_device *conforming_left)
{
	// The system devices are the static kind, whose base holds the device list and the roles.
	auto *usysds = (u_system_devices_static *)f.inst->system.xsysd;
	kvb_system_devices *xsysd = &usysds->base;
	// Non-null devices are appended to the device list as well as placed in the roles. Only the
	// left-hand roles are set.
	for (kvb_device *xdev : {unobstructed_left, conforming_left}) {
		if (xdev != nullptr) {
			xsysd->xdevs[xsysd->xdev_count++] = xdev;
		}
	}
	xsysd->static_roles.hand_tracking.unobstructed.left = unobstructed_left;
	xsysd->static_roles.hand_tracking.conforming.left = conforming_left;
	u_system_devices_static_finalize(usysds, nullptr, nullptr, nullptr);
	usysds->cached.generation_id = 2;
}

XrResult
create_tracker(fixture &f, XrHandEXT hand, const std::vector<XrHandTrackingDataSourceEXT> &sources,
               XrHandTrackerEXT *out, std::string *err = nullptr)
{
	// The data-source struct is chained only for a non-empty list, so {} means no data-source info
	// at all rather than an empty request.
	XrHandTrackingDataSourceInfoEXT source_info = {XR_TYPE_HAND_TRACKING_DATA_SOURCE_INFO_EXT};
	source_info.requestedDataSourceCount = (uint32_t)sources.size();
	// The const_cast is there only to fit the struct's non-const field.
	source_info.requestedDataSources = const_cast<XrHandTrackingDataSourceEXT *>(sources.data());
	XrHandTrackerCreateInfoEXT info = {XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT};
	info.next = sources.empty() ? nullptr : &source_info;
	info.hand = hand;
	info.handJointSet = XR_HAND_JOINT_SET_DEFAULT_EXT;
	XrResult ret = XR_SUCCESS;
	std::string log = capture_stderr([&] { ret = oxr_xrCreateHandTrackerEXT(f.session(), &info, out); });
	if (err != nullptr) {
		*err = log;
	}
	return ret;
}

TEST(HandTracker, SourcesAndTheirOrder)
{
	const XrHandTrackingDataSourceEXT unobstructed = XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT;
	const XrHandTrackingDataSourceEXT controller = XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT;
	struct row
	{
		const char *label;
		bool with_conforming;
		std::vector<XrHandTrackingDataSourceEXT> requested;
		XrResult result;
		std::vector<uint32_t> order; // input names tried, in order
	};
	// Without data-source info, both slots are used, unobstructed first. Asking for both sources
	// tries conforming first. Asking for the controller source alone fails when no conforming
	// device is present.
	const row rows[] = {
	    {"no data-source info: both slots, unobstructed first", true, {}, XR_SUCCESS,
	     {KVB_INPUT_HT_UNOBSTRUCTED_LEFT, KVB_INPUT_HT_CONFORMING_LEFT}},
	    {"both requested: conforming asked first", true, {unobstructed, controller}, XR_SUCCESS,
	     {KVB_INPUT_HT_CONFORMING_LEFT, KVB_INPUT_HT_UNOBSTRUCTED_LEFT}},
	    {"unobstructed only", true, {unobstructed}, XR_SUCCESS, {KVB_INPUT_HT_UNOBSTRUCTED_LEFT}},
	    {"controller only without a conforming device", false, {controller}, XR_ERROR_FEATURE_UNSUPPORTED, {}},
	};
	for (const row &r : rows) {
		fixture f(three_mode_config());
		// The optical device always fills the unobstructed role. The glove fills the conforming
		// role only when the row asks for it.
		add_hand_devices(f, make_hand_device("Optical hand", KVB_INPUT_HT_UNOBSTRUCTED_LEFT, true),
		                 r.with_conforming ? make_hand_device("Glove", KVB_INPUT_HT_CONFORMING_LEFT, true)
		                                   : nullptr);
		XrHandTrackerEXT tracker = XR_NULL_HANDLE;
		std::string err;
		EXPECT_EQ(create_tracker(f, XR_HAND_LEFT_EXT, r.requested, &tracker, &err), r.result) << r.label;
		if (r.result != XR_SUCCESS) {
			EXPECT_NE(err.find("None of the requested data sources are supported by the current hand-tracking "
			                   "device(s)."),
			          std::string::npos)
			    << err;
			continue;
		}
		// The handle's address gives the tracker object. Its requested_sources list the slots in
		// the order they are tried.
		auto *ht = (oxr_hand_tracker *)oxr_handle_address((uint64_t)tracker);
		std::vector<uint32_t> order;
		for (uint32_t i = 0; i < ht->requested_sources_count; i++) {
			order.push_back(ht->requested_sources[i]->input_name);
		}
		EXPECT_EQ(order, r.order) << r.label;
		EXPECT_EQ(oxr_xrDestroyHandTrackerEXT(tracker), XR_SUCCESS);
	}
}

TEST(HandTracker, ADeviceWithoutTheHandInputFillsNoSlot)
{
	fixture f(three_mode_config());
	// Supports hand tracking but offers the right hand's input only.
	add_hand_devices(f, make_hand_device("Optical hand", KVB_INPUT_HT_UNOBSTRUCTED_RIGHT, true),
	                 make_hand_device("Glove", KVB_INPUT_HT_CONFORMING_LEFT, true));
	XrHandTrackerEXT tracker = XR_NULL_HANDLE;
	std::string err;
	// Creation still succeeds. The unobstructed slot is left empty with a logged line, and the
	// conforming slot holds the glove.
	ASSERT_EQ(create_tracker(f, XR_HAND_LEFT_EXT, {}, &tracker, &err), XR_SUCCESS);
	EXPECT_NE(err.find("We got hand tracking xdev (unobstructed) but it didn't have a hand tracking input."),
	          std::string::npos)
	    << err;
	auto *ht = (oxr_hand_tracker *)oxr_handle_address((uint64_t)tracker);
	EXPECT_EQ(ht->sources[0].xdev, nullptr);
	ASSERT_NE(ht->sources[1].xdev, nullptr);
	EXPECT_STREQ(ht->sources[1].xdev->str, "Glove");
}

TEST(HandTracker, CreateChecks)
{
	fixture f(three_mode_config());
	XrHandTrackerEXT tracker = XR_NULL_HANDLE;
	std::string err;

	// No device in a hand-tracking role yet.
	EXPECT_EQ(create_tracker(f, XR_HAND_LEFT_EXT, {}, &tracker, &err), XR_ERROR_FEATURE_UNSUPPORTED);
	EXPECT_NE(err.find("System does not support hand tracking"), std::string::npos) << err;

	// Hand 3 is past the valid hands, and a data source given twice is refused. Both failures come
	// with a logged reason.
	add_hand_devices(f, make_hand_device("Optical hand", KVB_INPUT_HT_UNOBSTRUCTED_LEFT, true), nullptr);
	EXPECT_EQ(create_tracker(f, (XrHandEXT)3, {}, &tracker, &err), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_NE(err.find("Invalid hand value 3\n"), std::string::npos) << err;

	const XrHandTrackingDataSourceEXT twice[] = {XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT,
	                                             XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT};
	EXPECT_EQ(create_tracker(f, XR_HAND_LEFT_EXT, {twice[0], twice[1]}, &tracker, &err),
	          XR_ERROR_VALIDATION_FAILURE);
	EXPECT_NE(err.find("Duplicate value in requestedDataSources"), std::string::npos) << err;

	// A null create info is refused as well.
	EXPECT_EQ(oxr_xrCreateHandTrackerEXT(f.session(), nullptr, &tracker), XR_ERROR_VALIDATION_FAILURE);
}

TEST(HandTracker, ForceFeedbackGoesToEverySourceUnderTheHandsOutput)
{
	struct row
	{
		XrHandEXT hand;
		uint32_t unobstructed_input;
		uint32_t conforming_input;
		std::string expected;
	};
	// Only the left hand is tabled, and both devices hold left-hand inputs.
	const row rows[] = {
	    {XR_HAND_LEFT_EXT, KVB_INPUT_HT_UNOBSTRUCTED_LEFT, KVB_INPUT_HT_CONFORMING_LEFT,
	     "Optical hand 0x8001 type 2 count 2 [1 0.75];Glove 0x8001 type 2 count 2 [1 0.75];"},
	};
	for (const row &r : rows) {
		fixture f(three_mode_config());
		add_hand_devices(f, make_hand_device("Optical hand", r.unobstructed_input, true),
		                 make_hand_device("Glove", r.conforming_input, true));
		XrHandTrackerEXT tracker = XR_NULL_HANDLE;
		ASSERT_EQ(create_tracker(f, r.hand, {}, &tracker), XR_SUCCESS);
		// Two locations are sent. The recorded line shows the count of 2 but only the first
		// location, the index curl at 0.75.
		XrForceFeedbackCurlApplyLocationMNDX locations[2] = {
		    {XR_FORCE_FEEDBACK_CURL_LOCATION_INDEX_CURL_MNDX, 0.75f},
		    {XR_FORCE_FEEDBACK_CURL_LOCATION_THUMB_CURL_MNDX, 0.25f}};
		XrForceFeedbackCurlApplyLocationsMNDX apply = {XR_TYPE_FORCE_FEEDBACK_CURL_APPLY_LOCATIONS_MNDX};
		apply.locationCount = 2;
		apply.locations = locations;
		g_outputs.clear();
		// The call reaches both devices with the same values, optical hand first and then the
		// glove.
		EXPECT_EQ(oxr_xrApplyForceFeedbackCurlPLXX(tracker, &apply), XR_SUCCESS);
		EXPECT_EQ(join(g_outputs), r.expected);

		// A wrong structure type and a null pointer are both refused.
		apply.type = XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT;
		EXPECT_EQ(oxr_xrApplyForceFeedbackCurlPLXX(tracker, &apply), XR_ERROR_VALIDATION_FAILURE);
		EXPECT_EQ(oxr_xrApplyForceFeedbackCurlPLXX(tracker, nullptr), XR_ERROR_VALIDATION_FAILURE);
	}
}

} // namespace

int
main(int argc, char **argv)
{
	int exit_code = 0;
	// When this process was started as a child for a named scenario, child_main runs that scenario
	// and its exit code is returned. Otherwise the gtest suite runs.
	if (hvn_test::child_main({{"request_quad", request_quad_scenario}}, &exit_code)) {
		return exit_code;
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

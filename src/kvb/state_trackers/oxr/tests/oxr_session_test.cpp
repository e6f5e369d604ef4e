// Session lifecycle and frame timing over the test system: the state events
// of each kind of session, exit, loss, the frame call order and the frame
// token across threads.
#include "oxr_session_fixture.h"
#include "oxr_session.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// These are int64_t so they compare directly with what drain_events returns.
const int64_t IDLE = XR_SESSION_STATE_IDLE, READY = XR_SESSION_STATE_READY, SYNC = XR_SESSION_STATE_SYNCHRONIZED,
              VISIBLE = XR_SESSION_STATE_VISIBLE, FOCUSED = XR_SESSION_STATE_FOCUSED,
              STOPPING = XR_SESSION_STATE_STOPPING, EXITING = XR_SESSION_STATE_EXITING;

// Created on first use and cached, so every session gets the same device and tests can compare its
// pointer. If creation fails, the test fails and the next call tries again.
ID3D11Device *
d3d11_device()
{
	static ID3D11Device *device;
	if (device == nullptr) {
		D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
		HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, D3D11_SDK_VERSION,
		                               &device, nullptr, nullptr);
		EXPECT_TRUE(SUCCEEDED(hr));
	}
	return device;
}

// A single window created lazily; its handle is compared with what the compositor received.
HWND
test_window()
{
	static HWND window;
	if (window == nullptr) {
		window = CreateWindowExW(0, L"STATIC", L"session test", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr, nullptr,
		                         nullptr, nullptr);
	}
	return window;
}

// Selects which extensions and which binding chain make_session uses.
enum class kind
{
	headless,
	d3d11_window,
	d3d11_hosted,
	d3d11_appcontainer,
};

// Only the instance is destroyed on scope exit; the session handle is never destroyed separately.
struct session_under_test
{
	XrInstance instance = XR_NULL_HANDLE;
	XrSession session = XR_NULL_HANDLE;
	~session_under_test()
	{
		if (instance != XR_NULL_HANDLE) {
			oxr_xrDestroyInstance(instance);
		}
	}
	kvb_compositor *xc() { return sess_of(session)->xc; }
};

// g_system is assigned before the instance exists, so kvb_instance_create and create_system build
// from this config. The default {} also undoes any earlier test's settings. The chain runs from
// info to d3d11 to window; hosted sessions leave the window link out. Both locals outlive the
// create call.
XrResult
make_session(kind k, session_under_test &t, const session_fixture_config &config = {},
             const std::vector<const char *> &extra_extensions = {})
{
	g_system = config;
	std::vector<const char *> ext;
	if (k == kind::headless) {
		ext = {"XR_PLX_headless"};
	} else {
		ext = {"XR_KHR_D3D11_enable", "XR_HVN_win32_window_binding"};
		if (k == kind::d3d11_appcontainer) {
			ext.push_back("XR_EXT_win32_appcontainer_compatible");
		}
	}
	ext.insert(ext.end(), extra_extensions.begin(), extra_extensions.end());
	XrResult ret = create_instance(ext, &t.instance);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	XrSessionCreateInfo info = {XR_TYPE_SESSION_CREATE_INFO};
	info.systemId = 1;
	XrGraphicsBindingD3D11KHR d3d11 = {XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
	XrWin32WindowBindingCreateInfoHVN window = {XR_TYPE_WIN32_WINDOW_BINDING_CREATE_INFO_HVN};
	if (k != kind::headless) {
		XrGraphicsRequirementsD3D11KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR};
		// OpenXR requires the D3D11 graphics requirements to be queried before a D3D11 session is
		// created.
		ret = oxr_xrGetD3D11GraphicsRequirementsKHR(t.instance, 1, &req);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		d3d11.device = d3d11_device();
		info.next = &d3d11;
		if (k != kind::d3d11_hosted) {
			window.windowHandle = test_window();
			d3d11.next = &window;
		}
	}
	return oxr_xrCreateSession(t.instance, &info, &t.session);
}

XrResult
begin_session(XrSession session)
{
	XrSessionBeginInfo begin = {XR_TYPE_SESSION_BEGIN_INFO};
	begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
	return oxr_xrBeginSession(session, &begin);
}

XrResult
wait_frame(XrSession session, XrFrameState *state = nullptr)
{
	XrFrameState local = {XR_TYPE_FRAME_STATE};
	// With no caller state, a local receives the result and is thrown away.
	return oxr_xrWaitFrame(session, nullptr, state != nullptr ? state : &local);
}

XrResult
begin_frame(XrSession session)
{
	return oxr_xrBeginFrame(session, nullptr);
}

XrResult
end_frame(XrSession session, uint32_t layer_count = 0,
          XrEnvironmentBlendMode blend_mode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE)
{
	// layer_count is 0 or 1. The single layer is a quad with no swapchain, which the runtime
	// refuses (see the frame-order cases).
	XrFrameEndInfo end = {XR_TYPE_FRAME_END_INFO};
	end.displayTime = 1;
	end.environmentBlendMode = blend_mode;
	XrCompositionLayerQuad quad = {XR_TYPE_COMPOSITION_LAYER_QUAD};
	const XrCompositionLayerBaseHeader *layers[] = {(const XrCompositionLayerBaseHeader *)&quad};
	end.layerCount = layer_count;
	end.layers = layer_count != 0 ? layers : nullptr;
	return oxr_xrEndFrame(session, &end);
}

// Lists the events expected after each stage. An empty list means nothing is queued at that stage.
struct sequence_case
{
	const char *label;
	kind k;
	std::vector<int64_t> after_create;
	std::vector<int64_t> after_begin;
	std::vector<int64_t> after_first_frame; // wait, begin, end (no layers), poll
	bool external_window;
};

// Graphics sessions without appcontainer compatibility reach SYNCHRONIZED only after their first
// frame ends; headless and appcontainer sessions reach it at begin.
TEST(SessionEvents, SequencePerSessionKind)
{
	const sequence_case cases[] = {
	    {"headless", kind::headless, {IDLE, READY}, {SYNC, VISIBLE, FOCUSED}, {}, false},
	    {"window binding", kind::d3d11_window, {IDLE, READY}, {}, {SYNC, VISIBLE, FOCUSED}, true},
	    {"hosted, no window binding", kind::d3d11_hosted, {IDLE, READY}, {}, {SYNC, VISIBLE, FOCUSED}, false},
	    // The first poll in SYNCHRONIZED only notes the poll; the next ones move on.
	    {"appcontainer compatible", kind::d3d11_appcontainer, {IDLE, READY}, {SYNC, VISIBLE, FOCUSED}, {}, true},
	};
	for (const sequence_case &c : cases) {
		SCOPED_TRACE(c.label);
		session_under_test t;
		// Cleared before creation so that the count below covers only this session's messages.
		log_lines_clear();
		ASSERT_EQ(make_session(c.k, t), XR_SUCCESS);
		EXPECT_EQ(drain_events(t.instance), c.after_create);
		EXPECT_EQ(sess_of(t.session)->has_external_window, c.external_window);
		EXPECT_EQ(log_count("no XR_HVN_win32_window_binding"), c.k == kind::d3d11_hosted || c.k == kind::headless ? 1u : 0u);

		ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
		EXPECT_EQ(drain_events(t.instance), c.after_begin);

		if (c.k != kind::headless) {
			XrFrameState state = {XR_TYPE_FRAME_STATE};
			ASSERT_EQ(wait_frame(t.session, &state), XR_SUCCESS);
			EXPECT_GT(state.predictedDisplayTime, 0);
			// 16666666 ns is 1e9 / 60 truncated, a 60 Hz period.
			EXPECT_EQ(state.predictedDisplayPeriod, 16666666);
			ASSERT_EQ(begin_frame(t.session), XR_SUCCESS);
			ASSERT_EQ(end_frame(t.session), XR_SUCCESS);
			EXPECT_EQ(drain_events(t.instance), c.after_first_frame);
		}

		// Exit from FOCUSED runs down through STOPPING; end session reaches
		// EXITING, not READY.
		ASSERT_EQ(oxr_xrRequestExitSession(t.session), XR_SUCCESS);
		// Each exit test drains only what that step queued, because every earlier stage was
		// drained.
		EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{VISIBLE, SYNC, STOPPING}));
		ASSERT_EQ(oxr_xrEndSession(t.session), XR_SUCCESS);
		EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{IDLE, EXITING}));
	}
}

TEST(SessionEvents, WindowBindingReachesTheDeviceAndTheCompositor)
{
	for (kind k : {kind::d3d11_window, kind::d3d11_hosted}) {
		SCOPED_TRACE(k == kind::d3d11_window ? "window" : "hosted");
		session_under_test t;
		fake_calls_clear();
		ASSERT_EQ(make_session(k, t), XR_SUCCESS);
		kvb_device *head = inst_of(t.instance)->xsysd->static_roles.head;
		size_t property2 = 0;
		for (const test_system::head_call &call : test_system::head_device_calls(head)) {
			// The bool adds 0 or 1, counting calls that set the external-window property to 1.
			property2 += call.op == "set_property" && call.a == KVB_DEVICE_PROPERTY_EXTERNAL_WINDOW && call.b == 1;
		}
		EXPECT_EQ(property2 > 0, k == kind::d3d11_window);
		std::vector<fake_call> created = fake_calls_named("comp_d3d11_compositor_create");
		ASSERT_EQ(created.size(), 1u);
		// args[1] is the window handle, which is zero for the hosted kind; args[2] is the
		// application's device.
		EXPECT_EQ(created[0].args[1], k == kind::d3d11_window ? (int64_t)(uintptr_t)test_window() : 0);
		EXPECT_EQ(created[0].args[2], (int64_t)(uintptr_t)d3d11_device());
		EXPECT_EQ(created[0].made, t.xc());
		struct oxr_session *sess = sess_of(t.session);
		EXPECT_EQ(sess->comp_path, &comp_d3d11_direct);
		// The new compositor is handed the system devices, the depth-budget
		// wish and the system information through its kind's table.
		std::vector<std::string> handed;
		for (const fake_call &call : fake_calls()) {
			// rfind with position 0 only matches at the start, so this is a prefix test on the
			// call name.
			if (call.name.rfind("d3d11 ", 0) == 0) {
				EXPECT_EQ(call.args[0], (int64_t)(uintptr_t)sess->xcn) << call.name;
				handed.push_back(call.name);
			}
		}
		EXPECT_EQ(handed, (std::vector<std::string>{"d3d11 set_system_devices", "d3d11 arm_rear_budget",
		                                            "d3d11 set_sys_info"}));
	}
}

// A session made through the system compositor (here a workspace controller,
// which has no graphics binding): with a multi-compositor control the new
// client is shown, put in front and handed the system devices; the service's
// system compositor has no such control and is asked none of it.
TEST(SessionCreation, MultiCompositorClientIsShownAndGetsTheSystemDevices)
{
	const struct
	{
		const char *label;
		bool service_mode;
	} cases[] = {
	    {"in-process multi compositor", false},
	    {"service", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// This test bypasses make_session, so it resets g_system itself before creating the
		// instance.
		g_system = {};
		g_system.system.service_mode = c.service_mode;
		session_under_test t;
		ASSERT_EQ(create_instance({"XR_HVN_spatial_workspace"}, &t.instance), XR_SUCCESS);
		// Cleared after instance creation, so only calls made during session creation are
		// recorded.
		fake_calls_clear();
		XrSessionCreateInfo info = {XR_TYPE_SESSION_CREATE_INFO};
		info.systemId = 1;
		ASSERT_EQ(oxr_xrCreateSession(t.instance, &info, &t.session), XR_SUCCESS);
		struct oxr_session *sess = sess_of(t.session);
		ASSERT_NE(sess->xcn, nullptr);
		const int64_t xcn = (int64_t)(uintptr_t)sess->xcn;

		std::vector<std::string> control;
		for (const test_system::journal_entry &e : test_system::system_compositor_journal(sess->sys->xsysc)) {
			if (e.op == "set_state" || e.op == "set_z_order") {
				EXPECT_EQ(e.args[0], xcn) << e.op;
				// Recorded as "op arg1 arg2", for example "set_state 1 1".
				control.push_back(e.op + " " + std::to_string(e.args[1]) + " " + std::to_string(e.args[2]));
			}
		}
		std::vector<fake_call> given = fake_calls_named("multi set_system_devices");
		if (c.service_mode) {
			EXPECT_TRUE(control.empty());
			EXPECT_TRUE(given.empty());
		} else {
			EXPECT_EQ(control, (std::vector<std::string>{"set_state 1 1", "set_z_order 0 0"}));
			ASSERT_EQ(given.size(), 1u);
			EXPECT_EQ(given[0].args, (std::vector<int64_t>{xcn, (int64_t)(uintptr_t)sess->sys->xsysd}));
		}
	}
}

// Walks the errors in order: end before begin, a second begin, end while running but not stopping,
// and finally a legal end after the exit request.
TEST(SessionEnd, RefusedUnlessStopping)
{
	session_under_test t;
	ASSERT_EQ(make_session(kind::d3d11_window, t), XR_SUCCESS);
	EXPECT_EQ(oxr_xrEndSession(t.session), XR_ERROR_SESSION_NOT_RUNNING);
	ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
	EXPECT_EQ(begin_session(t.session), XR_ERROR_SESSION_RUNNING);
	EXPECT_EQ(oxr_xrEndSession(t.session), XR_ERROR_SESSION_NOT_STOPPING);
	ASSERT_EQ(oxr_xrRequestExitSession(t.session), XR_SUCCESS);
	EXPECT_EQ(oxr_xrEndSession(t.session), XR_SUCCESS);
	EXPECT_EQ(sess_of(t.session)->state, XR_SESSION_STATE_EXITING);
}

/*
 * Frame call order.
 */

struct step
{
	// Any character other than W, B or E is treated as an end with one layer.
	char op; // 'W' wait, 'B' begin, 'E' end without layers, 'L' end with one layer
	XrResult expected;
};

struct order_case
{
	const char *label;
	std::vector<step> steps;
	// The compositor's frame operations afterwards: name and frame id.
	std::vector<std::pair<std::string, int64_t>> journal;
};

TEST(FrameOrder, PerTable)
{
	const order_case cases[] = {
	    {"begin before wait", {{'B', XR_ERROR_CALL_ORDER_INVALID}}, {}},
	    {"end before begin", {{'W', XR_SUCCESS}, {'E', XR_ERROR_CALL_ORDER_INVALID}}, {{"wait_frame", 0}}},
	    {"a frame without layers is discarded",
	     {{'W', XR_SUCCESS}, {'B', XR_SUCCESS}, {'E', XR_SUCCESS}},
	     {{"wait_frame", 0}, {"begin_frame", 0}, {"discard_frame", 0}}},
	    {"second begin after a second wait discards the first frame",
	     {{'W', XR_SUCCESS}, {'B', XR_SUCCESS}, {'W', XR_SUCCESS}, {'B', XR_FRAME_DISCARDED}, {'E', XR_SUCCESS}},
	     {{"wait_frame", 0}, {"begin_frame", 0}, {"wait_frame", 1}, {"discard_frame", 0}, {"begin_frame", 1},
	      {"discard_frame", 1}}},
	    {"second begin without a wait", {{'W', XR_SUCCESS}, {'B', XR_SUCCESS}, {'B', XR_ERROR_CALL_ORDER_INVALID}},
	     {{"wait_frame", 0}, {"begin_frame", 0}}},
	    {"a refused layer (quad without swapchain) leaves the frame open",
	     {{'W', XR_SUCCESS}, {'B', XR_SUCCESS}, {'L', XR_ERROR_LAYER_INVALID}, {'E', XR_SUCCESS}},
	     {{"wait_frame", 0}, {"begin_frame", 0}, {"discard_frame", 0}}},
	};
	for (const order_case &c : cases) {
		SCOPED_TRACE(c.label);
		session_under_test t;
		ASSERT_EQ(make_session(kind::d3d11_window, t), XR_SUCCESS);
		ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
		// Cleared after begin_session, so the journal holds only the listed steps' frame
		// operations with their frame ids.
		test_system::compositor_clear_journal(t.xc());
		for (size_t i = 0; i < c.steps.size(); i++) {
			SCOPED_TRACE(i);
			const step &s = c.steps[i];
			// Frame ids count up from 0 with each wait. In the two-wait case the first frame, 0,
			// is discarded before frame 1 begins.
			XrResult ret = s.op == 'W' ? wait_frame(t.session)
			               : s.op == 'B' ? begin_frame(t.session)
			               : s.op == 'E' ? end_frame(t.session)
			                             : end_frame(t.session, 1);
			EXPECT_EQ(ret, s.expected);
		}
		std::vector<std::pair<std::string, int64_t>> got;
		for (const test_system::journal_entry &e : test_system::compositor_journal(t.xc())) {
			if (e.op == "wait_frame" || e.op == "begin_frame" || e.op == "discard_frame") {
				got.push_back({e.op, e.args[0]});
			}
		}
		EXPECT_EQ(got, c.journal);
	}
}

// A headless session runs its frame loop through the entry points alone:
// wait, begin and end succeed frame after frame with the same call order as
// a graphics session, and the state events come in order.
TEST(FrameOrder, HeadlessFrameLoopThroughTheEntryPoints)
{
	session_under_test t;
	ASSERT_EQ(make_session(kind::headless, t), XR_SUCCESS);
	EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{IDLE, READY}));
	ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
	EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{SYNC, VISIBLE, FOCUSED}));

	EXPECT_EQ(begin_frame(t.session), XR_ERROR_CALL_ORDER_INVALID) << "begin before any wait";
	XrTime last = 0;
	for (int i = 0; i < 100; i++) {
		SCOPED_TRACE(i);
		XrFrameState state = {XR_TYPE_FRAME_STATE};
		// Preset to true so the check below proves the runtime wrote false.
		state.shouldRender = XR_TRUE;
		ASSERT_EQ(wait_frame(t.session, &state), XR_SUCCESS);
		EXPECT_EQ(state.shouldRender, XR_FALSE) << "nothing to render without a compositor";
		// Applications divide by the period: the first frame's too.
		EXPECT_GT(state.predictedDisplayPeriod, 0);
		EXPECT_GT(state.predictedDisplayTime, 0);
		// Display times must never decrease from one frame to the next.
		EXPECT_GE(state.predictedDisplayTime, last);
		last = state.predictedDisplayTime;
		ASSERT_EQ(begin_frame(t.session), XR_SUCCESS);
		XrFrameEndInfo end = {XR_TYPE_FRAME_END_INFO};
		// Uses the predicted time rather than end_frame's fixed 1, so each loop ends the frame it
		// was given.
		end.displayTime = state.predictedDisplayTime;
		end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
		ASSERT_EQ(oxr_xrEndFrame(t.session, &end), XR_SUCCESS);
	}
	EXPECT_EQ(end_frame(t.session), XR_ERROR_CALL_ORDER_INVALID) << "end without begin";
	// Two waits, two begins: the second begin discards the first frame.
	ASSERT_EQ(wait_frame(t.session), XR_SUCCESS);
	ASSERT_EQ(begin_frame(t.session), XR_SUCCESS);
	ASSERT_EQ(wait_frame(t.session), XR_SUCCESS);
	EXPECT_EQ(begin_frame(t.session), XR_FRAME_DISCARDED);
	EXPECT_EQ(begin_frame(t.session), XR_ERROR_CALL_ORDER_INVALID) << "a third begin without a wait";
	EXPECT_EQ(end_frame(t.session), XR_SUCCESS);
	// Frames run in FOCUSED, so no state change, and therefore no event, is expected.
	EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{})) << "frames change no state";

	ASSERT_EQ(oxr_xrRequestExitSession(t.session), XR_SUCCESS);
	EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{VISIBLE, SYNC, STOPPING}));
	ASSERT_EQ(oxr_xrEndSession(t.session), XR_SUCCESS);
	EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{IDLE, EXITING}));
}

// xrEndSession with frame 0 begun (and with frame 0 only waited) discards it
// in the compositor and resets the frame counters: after READY the session
// begins again and runs frames.
TEST(SessionEnd, DiscardsTheOpenFrameZeroAndRunsAgain)
{
	// Runs once with frame 0 begun and once with it only waited. Both must end in a single discard
	// of frame 0.
	for (bool begun : {true, false}) {
		SCOPED_TRACE(begun ? "frame 0 begun" : "frame 0 waited");
		session_under_test t;
		ASSERT_EQ(make_session(kind::d3d11_window, t), XR_SUCCESS);
		ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
		test_system::compositor_clear_journal(t.xc());
		ASSERT_EQ(wait_frame(t.session), XR_SUCCESS);
		if (begun) {
			ASSERT_EQ(begin_frame(t.session), XR_SUCCESS);
		}
		oxr_logger log;
		oxr_logger_init(&log, "test");
		// Stopping without an exit request: the session goes back to READY.
		oxr_session_change_state(&log, sess_of(t.session), XR_SESSION_STATE_STOPPING, 0);
		ASSERT_EQ(oxr_xrEndSession(t.session), XR_SUCCESS);
		std::vector<std::pair<std::string, int64_t>> got;
		for (const test_system::journal_entry &e : test_system::compositor_journal(t.xc())) {
			if (e.op == "discard_frame") {
				got.push_back({e.op, e.args[0]});
			}
		}
		// Exactly one discard, of frame 0, in both variants.
		EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"discard_frame", 0}}));
		EXPECT_EQ(sess_of(t.session)->active_wait_frames, 0);
		EXPECT_FALSE(sess_of(t.session)->frame_started);
		EXPECT_EQ(oxr_session_get_state(sess_of(t.session)), XR_SESSION_STATE_READY);

		ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
		for (int i = 0; i < 3; i++) {
			SCOPED_TRACE(i);
			ASSERT_EQ(wait_frame(t.session), XR_SUCCESS);
			// If the counters were not reset, this begin would report a discard of the old frame
			// 0.
			ASSERT_EQ(begin_frame(t.session), XR_SUCCESS) << "not a discard of a leftover frame";
			ASSERT_EQ(end_frame(t.session), XR_SUCCESS);
		}
	}
}

// Two threads polling the same session at once (the poll path runs the
// visibility transitions) queue each transition once and in order.
TEST(SessionEvents, TransitionsFromTwoThreadsAreQueuedOnce)
{
	// The race is repeated 20 times to give an interleaving bug more chances to show.
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		session_under_test t;
		ASSERT_EQ(make_session(kind::d3d11_window, t), XR_SUCCESS);
		ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
		ASSERT_EQ(wait_frame(t.session), XR_SUCCESS);
		ASSERT_EQ(begin_frame(t.session), XR_SUCCESS);
		ASSERT_EQ(end_frame(t.session), XR_SUCCESS);
		ASSERT_EQ(oxr_session_get_state(sess_of(t.session)), XR_SESSION_STATE_SYNCHRONIZED);

		// Each thread increments and then spins until both have arrived, so their polls start at
		// about the same moment.
		std::atomic<int> ready{0};
		auto poll = [&] {
			oxr_logger log;
			oxr_logger_init(&log, "test");
			ready++;
			while (ready.load() < 2) {
			}
			for (int i = 0; i < 10; i++) {
				oxr_session_poll(&log, sess_of(t.session));
			}
		};
		std::thread a(poll), b(poll);
		a.join();
		b.join();
		// Nothing was drained before, so the creation events IDLE and READY lead. Each transition
		// must appear once, in order.
		EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{IDLE, READY, SYNC, VISIBLE, FOCUSED}));
	}
}

// xrEndFrame accepts exactly the blend modes xrEnumerateEnvironmentBlendModes
// reports (the system compositor's), whatever the head device lists.
TEST(FrameBlendModes, EndFrameAcceptsWhatEnumerationReports)
{
	const XrEnvironmentBlendMode all[] = {XR_ENVIRONMENT_BLEND_MODE_OPAQUE, XR_ENVIRONMENT_BLEND_MODE_ADDITIVE,
	                                      XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND};
	struct blend_case
	{
		const char *label;
		std::vector<uint32_t> compositor, head;
	};
	// Values follow the header's coding of 1 opaque, 2 additive and 3 alpha blend. Each case makes
	// the head list differ from the compositor list.
	const blend_case cases[] = {
	    {"compositor lists more than the head", {1, 3}, {1}},
	    {"head lists more than the compositor", {1}, {1, 2}},
	    {"disjoint lists", {3}, {1, 2}},
	};
	for (const blend_case &c : cases) {
		SCOPED_TRACE(c.label);
		session_fixture_config config;
		config.compositor_blend_modes = c.compositor;
		config.head_blend_modes = c.head;
		session_under_test t;
		ASSERT_EQ(make_session(kind::d3d11_window, t, config), XR_SUCCESS);
		ASSERT_EQ(begin_session(t.session), XR_SUCCESS);

		uint32_t count = 0;
		// Room for 4 modes. The count must equal the compositor list's length, whatever the head
		// lists.
		XrEnvironmentBlendMode listed[4] = {};
		ASSERT_EQ(oxr_xrEnumerateEnvironmentBlendModes(t.instance, 1, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 4,
		                                               &count, listed),
		          XR_SUCCESS);
		ASSERT_EQ(count, c.compositor.size());
		for (XrEnvironmentBlendMode mode : all) {
			SCOPED_TRACE(mode);
			bool is_listed = std::find(listed, listed + count, mode) != listed + count;
			ASSERT_EQ(wait_frame(t.session), XR_SUCCESS);
			ASSERT_EQ(begin_frame(t.session), XR_SUCCESS);
			XrResult ret = XR_SUCCESS;
			// Captures stderr so a refusal's error output does not reach the test log.
			capture_stderr([&] { ret = end_frame(t.session, 0, mode); });
			EXPECT_EQ(ret, is_listed ? XR_SUCCESS : XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED);
			if (ret != XR_SUCCESS) {
				// Close the frame so that the next wait does not block.
				ASSERT_EQ(end_frame(t.session, 0, listed[0]), XR_SUCCESS);
			}
		}
	}
}

// A four-view session has a visibility mask for each of its four views; the
// fifth index is refused.
TEST(VisibilityMasks, EveryViewOfAFourViewSession)
{
	session_fixture_config config;
	// With head_view_count 4, the create_system wrapper copies view 0 into the compositor's other
	// view slots.
	config.head_view_count = 4;
	session_under_test t;
	ASSERT_EQ(make_session(kind::d3d11_window, t, config, {"XR_HVN_display_info", "XR_KHR_visibility_mask"}),
	          XR_SUCCESS);
	XrSessionBeginInfo begin = {XR_TYPE_SESSION_BEGIN_INFO};
	begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_MULTIVIEW_HVN;
	ASSERT_EQ(oxr_xrBeginSession(t.session, &begin), XR_SUCCESS);
	for (uint32_t view = 0; view < 5; view++) {
		SCOPED_TRACE(view);
		XrVisibilityMaskKHR mask = {XR_TYPE_VISIBILITY_MASK_KHR};
		XrResult ret = XR_SUCCESS;
		std::string err = capture_stderr([&] {
			ret = oxr_xrGetVisibilityMaskKHR(t.session, XR_VIEW_CONFIGURATION_TYPE_MULTIVIEW_HVN, view,
			                                 XR_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH_KHR, &mask);
		});
		if (view < 4) {
			EXPECT_EQ(ret, XR_SUCCESS) << err;
			EXPECT_GT(mask.vertexCountOutput, 0u);
		} else {
			EXPECT_EQ(ret, XR_ERROR_VALIDATION_FAILURE);
			// Index 4 is the first out of range, and the message names both the index and the
			// count.
			EXPECT_NE(err.find("Invalid view index 4, only 4 views supported"), std::string::npos) << err;
		}
	}
}

/*
 * The frame token across threads.
 */

TEST(FrameSync, SecondWaitBlocksUntilBeginFrameOnAnotherThread)
{
	session_under_test t;
	ASSERT_EQ(make_session(kind::d3d11_window, t), XR_SUCCESS);
	ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
	ASSERT_EQ(wait_frame(t.session), XR_SUCCESS);

	std::atomic<bool> returned{false};
	XrResult second = XR_ERROR_RUNTIME_FAILURE;
	std::thread waiter([&] {
		second = wait_frame(t.session);
		returned = true;
	});
	// A 200 ms sleep is the test's bound on "blocked". The second wait may only return once
	// begin_frame hands the token on.
	Sleep(200);
	EXPECT_FALSE(returned.load()) << "the second wait must block while the first frame is not begun";
	EXPECT_EQ(begin_frame(t.session), XR_SUCCESS);
	waiter.join();
	EXPECT_EQ(second, XR_SUCCESS);
}

// A wait whose previous frame never begins (here the application's own
// thread waits twice) gives up after the sync's bound with an error xrWaitFrame
// may return, and leaves the token with the frame that holds it: that frame
// still begins as the only one waited, and the next wait passes.
TEST(FrameSync, AWaitForAFrameThatNeverBeginsGivesUp)
{
	session_under_test t;
	ASSERT_EQ(make_session(kind::d3d11_window, t), XR_SUCCESS);
	ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
	// Shortened to 300 ms after the session begins but before the first wait, so that only the
	// second wait hits the bound.
	sess_of(t.session)->frame_sync.wait_timeout_ms = 300;
	ASSERT_EQ(wait_frame(t.session), XR_SUCCESS);

	std::atomic<bool> returned{false};
	XrResult second = XR_SUCCESS;
	std::string err;
	std::thread waiter([&] {
		err = capture_stderr([&] { second = wait_frame(t.session); });
		returned = true;
	});
	// Waits up to 10 s, checking every 10 ms. The signed difference keeps the comparison right if
	// the tick counter wraps.
	const DWORD until = GetTickCount() + 10000;
	while (!returned && (LONG)(until - GetTickCount()) > 0) {
		Sleep(10);
	}
	const bool gave_up = returned.load();
	if (!gave_up) {
		// Unblock the waiter so that the test ends either way.
		EXPECT_EQ(begin_frame(t.session), XR_SUCCESS);
	}
	waiter.join();
	ASSERT_TRUE(gave_up) << "the wait blocked past its bound";
	EXPECT_EQ(second, XR_ERROR_RUNTIME_FAILURE);
	EXPECT_NE(err.find("was not begun within 300 ms"), std::string::npos) << err;

	// The waiter gave up, so the first frame is still the only one waited and begins normally.
	EXPECT_EQ(begin_frame(t.session), XR_SUCCESS) << "the held frame begins as the only one waited";
	EXPECT_EQ(end_frame(t.session), XR_SUCCESS);
	EXPECT_EQ(wait_frame(t.session), XR_SUCCESS) << "the token came back";
	EXPECT_EQ(begin_frame(t.session), XR_SUCCESS);
	EXPECT_EQ(end_frame(t.session), XR_SUCCESS);
}

TEST(FrameSync, EndSessionWakesABlockedWait)
{
	session_under_test t;
	ASSERT_EQ(make_session(kind::d3d11_window, t), XR_SUCCESS);
	ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
	ASSERT_EQ(wait_frame(t.session), XR_SUCCESS);

	std::atomic<bool> returned{false};
	XrResult second = XR_SUCCESS;
	std::thread waiter([&] {
		second = wait_frame(t.session);
		returned = true;
	});
	Sleep(200);
	EXPECT_FALSE(returned.load());
	ASSERT_EQ(oxr_xrRequestExitSession(t.session), XR_SUCCESS);
	ASSERT_EQ(oxr_xrEndSession(t.session), XR_SUCCESS);
	waiter.join();
	// Ending the session wakes the blocked wait, which reports that the session is no longer
	// running.
	EXPECT_EQ(second, XR_ERROR_SESSION_NOT_RUNNING);
}

/*
 * Loss and the runtime's exit.
 */

TEST(SessionLoss, ServiceGoneMarksTheSessionLost)
{
	session_under_test t;
	ASSERT_EQ(make_session(kind::d3d11_window, t), XR_SUCCESS);
	ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
	// An IPC failure from the compositor's wait turns into XR_ERROR_INSTANCE_LOST for this call;
	// every later session call reports XR_ERROR_SESSION_LOST, yet destroying the session still
	// succeeds.
	test_system::compositor_set_result(t.xc(), "wait_frame", KVB_ERROR_IPC_FAILURE);
	std::string err;
	XrResult ret = XR_SUCCESS;
	err = capture_stderr([&] { ret = wait_frame(t.session); });
	EXPECT_EQ(ret, XR_ERROR_INSTANCE_LOST);
	EXPECT_NE(err.find("Call to kvb_comp_wait_frame failed"), std::string::npos) << err;
	EXPECT_EQ(begin_frame(t.session), XR_ERROR_SESSION_LOST);
	EXPECT_EQ(wait_frame(t.session), XR_ERROR_SESSION_LOST);
	EXPECT_EQ(oxr_xrRequestExitSession(t.session), XR_ERROR_SESSION_LOST);
	EXPECT_EQ(oxr_xrEndSession(t.session), XR_ERROR_SESSION_LOST);
	EXPECT_EQ(oxr_xrDestroySession(t.session), XR_SUCCESS);
}

TEST(SessionLoss, ClosedRuntimeWindowExitsThroughStopping)
{
	session_under_test t;
	ASSERT_EQ(make_session(kind::d3d11_window, t), XR_SUCCESS);
	ASSERT_EQ(begin_session(t.session), XR_SUCCESS);
	ASSERT_EQ(wait_frame(t.session), XR_SUCCESS);
	ASSERT_EQ(begin_frame(t.session), XR_SUCCESS);
	ASSERT_EQ(end_frame(t.session), XR_SUCCESS);
	// Drains the startup events so that the checks below see only what the closed window causes.
	drain_events(t.instance);
	ASSERT_EQ(sess_of(t.session)->state, XR_SESSION_STATE_FOCUSED);

	// A closed window fails every wait, but it starts the exit sequence only once.
	test_system::compositor_set_result(t.xc(), "wait_frame", KVB_ERROR_COMPOSITOR_WINDOW_CLOSED);
	log_lines_clear();
	EXPECT_EQ(wait_frame(t.session), XR_ERROR_RUNTIME_FAILURE);
	EXPECT_EQ(wait_frame(t.session), XR_ERROR_RUNTIME_FAILURE) << "the token was given back";
	EXPECT_EQ(log_count("Runtime window closed"), 1u);
	EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{VISIBLE, SYNC, STOPPING}));
	EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{})) << "the runtime exit runs once";
	ASSERT_EQ(oxr_xrEndSession(t.session), XR_SUCCESS);
	EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{IDLE, EXITING}));
}

TEST(SessionEvents, SameStateTwiceQueuesOneEvent)
{
	session_under_test t;
	// A headless session is already READY after creation, so asking for READY again is a repeat of
	// the same state.
	ASSERT_EQ(make_session(kind::headless, t), XR_SUCCESS);
	drain_events(t.instance);
	oxr_logger log;
	oxr_logger_init(&log, "test");
	log_lines_clear();
	oxr_session_change_state(&log, sess_of(t.session), XR_SESSION_STATE_READY, 0);
	EXPECT_EQ(drain_events(t.instance), (std::vector<int64_t>{}));
	EXPECT_EQ(log_count("Session state changed to the same state (XR_SESSION_STATE_READY), not sending "
	                    "XrEventDataSessionStateChanged"),
	          1u);
}

} // namespace

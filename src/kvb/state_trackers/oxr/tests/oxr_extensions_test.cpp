// The product's service-backed extensions through their entry points over
// the test system, with the IPC client's calls journaled
// (fake_ipc_extensions.h): the common check sequence and its messages, the
// route by the session's compositor path, the one rule for failed service
// calls, and each entry point's own checks and conversions.
#include "fake_ipc_extensions.h"
#include "oxr_session_fixture.h"
#include "oxr_workspace_modal_win32.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <cstring>
#include <functional>
#include <string>

namespace {

// What the entry points wrote to the error stream (their oxr_log_error
// messages), captured from the session's creation on.
std::string g_err;
// Whether gtest's stderr capture is running. The capture cannot be nested, so the start and stop
// helpers check this flag, and said() can pause and resume capture around each read.
bool g_capturing = false;

// Begins capturing stderr unless capture is already on. Flushing first sends text that was
// buffered earlier to the real stderr rather than into the capture.
void
start_capture()
{
	if (!g_capturing) {
		fflush(stderr);
		testing::internal::CaptureStderr();
		g_capturing = true;
	}
}

// Appends what was captured to g_err and leaves capture off. Messages therefore build up across
// several said() calls within one session. Flushing first makes sure buffered output has reached
// the capture before it is read.
void
stop_capture()
{
	if (g_capturing) {
		fflush(stderr);
		g_err += testing::internal::GetCapturedStderr();
		g_capturing = false;
	}
}

// The message was written as an error or logged.
bool
said(const std::string &message)
{
	// The captured text can only be read once capture stops, so this stops it, searches, and
	// restarts it so later messages are still caught. A message counts if it is found as a
	// substring of the captured stderr or if log_count finds it at least once.
	stop_capture();
	bool found = g_err.find(message) != std::string::npos || log_count(message) >= 1;
	start_capture();
	return found;
}

// Owns one instance and its session for one test or table row. Destruction ends capture, then
// destroys the session before the instance; either handle may still be null if creation failed
// part way.
struct ext_session
{
	XrInstance instance = XR_NULL_HANDLE;
	XrSession session = XR_NULL_HANDLE;
	~ext_session()
	{
		// Ending capture here keeps gtest from being left mid-capture; the next make_controller
		// clears g_err and starts again.
		stop_capture();
		if (session != XR_NULL_HANDLE) {
			oxr_xrDestroySession(session);
		}
		if (instance != XR_NULL_HANDLE) {
			oxr_xrDestroyInstance(instance);
		}
	}
};

// The four extensions that make_controller enables unless the caller passes another list.
const std::vector<const char *> kAllExtensions = {"XR_HVN_spatial_workspace", "XR_HVN_weave", "XR_HVN_atlas_capture",
                                                  "XR_HVN_workspace_file_dialog"};

// A workspace-controller session (no graphics binding) on the service's
// system compositor, or on an in-process one with a multi-compositor control.
void
make_controller(ext_session &t, bool service_mode, const std::vector<const char *> &extensions = kAllExtensions)
{
	// The global test system is reset on every call, so a previous row's settings, such as service
	// mode, do not carry over.
	g_system = {};
	g_system.system.service_mode = service_mode;
	std::vector<const char *> ext = extensions;
	// Comparing against a std::string makes find match on text rather than on pointer values.
	if (std::find(ext.begin(), ext.end(), std::string("XR_HVN_spatial_workspace")) == ext.end()) {
		ext.push_back("XR_HVN_spatial_workspace"); // the controller session needs it
	}
	// An ASSERT inside a void helper only returns from the helper. Callers must check
	// HasFatalFailure themselves, as run_common_table does.
	ASSERT_EQ(create_instance(ext, &t.instance), XR_SUCCESS);
	XrSessionCreateInfo info = {XR_TYPE_SESSION_CREATE_INFO};
	info.systemId = 1;
	ASSERT_EQ(oxr_xrCreateSession(t.instance, &info, &t.session), XR_SUCCESS);
	// The journal, log lines and captured errors are cleared after creation, so each check sees
	// only what the entry point under test produced.
	fake_ipc_extensions_reset();
	log_lines_clear();
	stop_capture();
	g_err.clear();
	start_capture();
}

// Clears the enabled flag of every extension-table entry whose name matches, directly in the live
// instance. A name that is not in the table changes nothing.
void
disable_extension(XrInstance instance, const char *name)
{
	for (uint32_t i = 0; i < OXR_EXTENSION_COUNT; i++) {
		if (std::string(oxr_extension_table[i].name) == name) {
			inst_of(instance)->extensions.flags[i] = false;
		}
	}
}

// How the session is prepared for a row of the common table.
enum class setup
{
	service,
	in_process,
	null_session,
	wrong_tag,
	lost,
	extension_off,
};

// One row of the sequence every service-backed entry point must follow: how the session is spoiled
// or routed, what the fake service returns, and the outcome expected.
struct common_row
{
	const char *label;
	setup how;
	kvb_result scripted; // the service call's result
	bool closed;         // the connection reports closed
	XrResult want;
	const char *want_message; // null: nothing to find
	// True when the row must leave the real session marked lost: the lost-handle row and the
	// closed-connection row.
	bool want_lost;
};

// The common table, with the operation name and entry point filled in.
std::vector<common_row>
common_rows()
{
	// Each expected message is a fragment matched as a substring; the ones that begin with ": "
	// match after any entry point's name. Example: KVB_ERROR_IPC_FAILURE with the connection
	// closed expects XR_ERROR_INSTANCE_LOST and a lost session. The same failure with the
	// connection open expects XR_ERROR_RUNTIME_FAILURE and leaves the session usable.
	return {
	    {"success", setup::service, KVB_SUCCESS, false, XR_SUCCESS, nullptr, false},
	    {"null session", setup::null_session, KVB_SUCCESS, false, XR_ERROR_HANDLE_INVALID, "(session == NULL)", false},
	    {"wrong tag", setup::wrong_tag, KVB_SUCCESS, false, XR_ERROR_HANDLE_INVALID, "(session == ", false},
	    {"lost", setup::lost, KVB_SUCCESS, false, XR_ERROR_SESSION_LOST, "Session is lost", true},
	    {"extension off", setup::extension_off, KVB_SUCCESS, false, XR_ERROR_FUNCTION_UNSUPPORTED,
	     " extension enabled", false},
	    {"in process", setup::in_process, KVB_SUCCESS, false, XR_ERROR_FEATURE_UNSUPPORTED, nullptr, false},
	    {"refused: not the controller", setup::service, KVB_ERROR_CLIENT_CLASS_REFUSED, false,
	     XR_ERROR_FEATURE_UNSUPPORTED, ": not authorized as workspace controller", false},
	    {"connection closed", setup::service, KVB_ERROR_IPC_FAILURE, true, XR_ERROR_INSTANCE_LOST,
	     ": the service connection is closed", true},
	    {"IPC failure", setup::service, KVB_ERROR_IPC_FAILURE, false, XR_ERROR_RUNTIME_FAILURE, ": IPC failure", false},
	    {"another result", setup::service, KVB_ERROR_WEAVE_REFUSED, false, XR_ERROR_RUNTIME_FAILURE,
	     ": kvb_result=-42", false},
	};
}

// Replaces a common row's result and message for one entry point. A null message skips the message
// check.
struct expectation
{
	XrResult result;
	const char *message;
};

// One entry point to drive through the common table: the extension to disable, the journal name of
// its service call, the text an in-process session must produce, and a call with fixed arguments.
struct entry_point
{
	const char *name;      // entry point
	const char *extension; // its extension
	const char *op;        // the journaled call
	const char *in_process_message;
	std::function<XrResult(XrSession)> call;
	// Rows whose outcome this entry point words its own way, by label.
	std::map<std::string, expectation> own = {};
};

// Runs one entry point through the common table.
void
run_common_table(const entry_point &ep)
{
	// Each row builds its own session, because rows mark sessions lost, disable extensions or
	// script results.
	for (const common_row &row : common_rows()) {
		SCOPED_TRACE(std::string(ep.name) + ": " + row.label);
		XrResult want = row.want;
		const char *want_message = row.want_message;
		// An override is looked up by the row's label. Only the result and the message change; the
		// journal and lost-flag checks stay as in the row.
		auto own = ep.own.find(row.label);
		if (own != ep.own.end()) {
			want = own->second.result;
			want_message = own->second.message;
		}
		ext_session t;
		// Only the in_process row builds an in-process session. The handle, lost and extension
		// rows all start from a service session.
		make_controller(t, row.how != setup::in_process);
		// make_controller's ASSERT only left the helper, so the table is abandoned here rather
		// than calling the entry point with half-made handles.
		if (::testing::Test::HasFatalFailure()) {
			return;
		}
		// The extension is disabled after creation, so session creation itself still succeeds.
		if (row.how == setup::extension_off) {
			disable_extension(t.instance, ep.extension);
		}
		XrSession session = t.session;
		if (row.how == setup::null_session) {
			session = XR_NULL_HANDLE;
		} else if (row.how == setup::wrong_tag) {
			// Passes the instance handle where a session is expected: a live object of the wrong
			// kind. The row expects only the prefix "(session == ".
			session = (XrSession)(uintptr_t)t.instance;
		} else if (row.how == setup::lost) {
			sess_of(t.session)->lost = true;
		}
		// Results are keyed by the journaled op name. Rows that fail before the service call never
		// consume the scripted result.
		g_ipc_ext.results[ep.op] = row.scripted;
		g_ipc_ext.connection_closed = row.closed;

		// The entry point gets the possibly replaced handle, while sess_of(t.session) below still
		// reads the real session.
		EXPECT_EQ(ep.call(session), want);
		if (want_message != nullptr) {
			EXPECT_TRUE(said(want_message)) << want_message;
		}
		// A service row must reach the op exactly once. The in-process row and the rows that fail
		// on handle, lost or extension checks must send nothing.
		if (row.how == setup::in_process) {
			EXPECT_TRUE(said(ep.in_process_message)) << ep.in_process_message;
			EXPECT_TRUE(g_ipc_ext.calls.empty()) << "an in-process session reaches no service call";
		} else if (row.how == setup::service) {
			EXPECT_EQ(fake_ipc_calls_named(ep.op).size(), 1u);
		} else {
			EXPECT_TRUE(g_ipc_ext.calls.empty()) << "a failed handle check sends nothing";
		}
		// Only the closed-connection and lost rows end with the session lost; any other failure
		// leaves it usable.
		EXPECT_EQ(sess_of(t.session)->lost, row.want_lost);
	}
}

// For example, "xrGetSpatialWorkspaceStateHVN requires an IPC-mode session".
std::string
ipc_mode(const char *fn)
{
	return std::string(fn) + " requires an IPC-mode session";
}

/*
 * The spatial workspace.
 */

TEST(SpatialWorkspace, EveryEntryPointFollowsTheCommonSequence)
{
	// These are static so the captureless lambdas in the table can refer to them, and so the
	// outputs have storage that outlives each call.
	static XrBool32 active;
	static uint32_t id, count;
	static XrPosef pose;
	static float w, h;
	static XrWorkspaceCaptureRequestHVN request;
	static XrWorkspaceCaptureResultHVN result;
	static XrWorkspaceClientInfoHVN info;
	static void *handle;
	// The values are assigned rather than initialised, so every run of the test starts from them;
	// a static's initializer runs only once.
	request = {XR_TYPE_WORKSPACE_CAPTURE_REQUEST_HVN};
	std::strcpy(request.pathPrefix, "shot");
	info = {XR_TYPE_WORKSPACE_CLIENT_INFO_HVN};
	pose.orientation.w = 1;
	// The first row has a null call and an empty in-process message; both are filled in by the
	// loop below.
	const entry_point eps[] = {
	    {"xrActivateSpatialWorkspaceHVN", "XR_HVN_spatial_workspace", "workspace_activate", "", nullptr},
	    {"xrGetSpatialWorkspaceStateHVN", "XR_HVN_spatial_workspace", "workspace_get_state", "",
	     [](XrSession s) { return oxr_xrGetSpatialWorkspaceStateHVN(s, &active); }},
	    {"xrCaptureWorkspaceFrameHVN", "XR_HVN_spatial_workspace", "workspace_capture_frame", "",
	     [](XrSession s) { return oxr_xrCaptureWorkspaceFrameHVN(s, &request, &result); }},
	    {"xrGetWorkspaceClientInfoHVN", "XR_HVN_spatial_workspace", "workspace_get_client_info", "",
	     [](XrSession s) { return oxr_xrGetWorkspaceClientInfoHVN(s, 1001, &info); }},
	    {"xrEnumerateWorkspaceClientsHVN", "XR_HVN_spatial_workspace", "workspace_enumerate_clients", "",
	     [](XrSession s) { return oxr_xrEnumerateWorkspaceClientsHVN(s, 0, &count, nullptr); }},
	    {"xrSetWorkspaceClientWindowPoseHVN", "XR_HVN_spatial_workspace", "workspace_set_window_pose", "",
	     [](XrSession s) { return oxr_xrSetWorkspaceClientWindowPoseHVN(s, 1001, &pose, 0.4f, 0.3f); }},
	    {"xrGetWorkspaceClientWindowPoseHVN", "XR_HVN_spatial_workspace", "workspace_get_window_pose", "",
	     [](XrSession s) { return oxr_xrGetWorkspaceClientWindowPoseHVN(s, 1001, &pose, &w, &h); }},
	    {"xrGetWorkspaceFocusedClientHVN", "XR_HVN_spatial_workspace", "workspace_get_focused_client", "",
	     [](XrSession s) { return oxr_xrGetWorkspaceFocusedClientHVN(s, &id); }},
	    {"xrAcquireWorkspaceWakeupEventHVN", "XR_HVN_spatial_workspace", "workspace_acquire_wakeup_event", "",
	     [](XrSession s) { return oxr_xrAcquireWorkspaceWakeupEventHVN(s, &handle); }},
	    {"xrDisableWorkspacePointerCaptureHVN", "XR_HVN_spatial_workspace", "workspace_pointer_capture_set", "",
	     [](XrSession s) { return oxr_xrDisableWorkspacePointerCaptureHVN(s); }},
	};
	// Each entry point is taken by value, so it can be changed without touching the const array.
	// message lives to the end of the iteration, which covers run_common_table's use of its
	// c_str().
	for (entry_point ep : eps) {
		std::string message = ipc_mode(ep.name);
		ep.in_process_message = message.c_str();
		// Only the activation row has no call yet; it is given one here.
		if (!ep.call) {
			ep.call = [](XrSession s) { return oxr_xrActivateSpatialWorkspaceHVN(s); };
		}
		run_common_table(ep);
	}
}

TEST(SpatialWorkspace, ActivationSetsAndClearsBothFlagsOnlyOnSuccess)
{
	ext_session t;
	make_controller(t, true);
	struct oxr_session *sess = sess_of(t.session);
	// A refused activation must change neither the session's flag nor the instance's.
	g_ipc_ext.results["workspace_activate"] = KVB_ERROR_CLIENT_CLASS_REFUSED;
	EXPECT_EQ(oxr_xrActivateSpatialWorkspaceHVN(t.session), XR_ERROR_FEATURE_UNSUPPORTED);
	EXPECT_FALSE(sess->workspace_active);
	EXPECT_FALSE(sess->sys->inst->workspace_active);
	// With no scripted result the fake succeeds, as in the common table's success row. Activation
	// then sets both flags and deactivation clears both.
	g_ipc_ext.results.clear();
	EXPECT_EQ(oxr_xrActivateSpatialWorkspaceHVN(t.session), XR_SUCCESS);
	EXPECT_TRUE(sess->workspace_active);
	EXPECT_TRUE(sess->sys->inst->workspace_active);
	EXPECT_EQ(oxr_xrDeactivateSpatialWorkspaceHVN(t.session), XR_SUCCESS);
	EXPECT_FALSE(sess->workspace_active);
	EXPECT_FALSE(sess->sys->inst->workspace_active);
}

// Argument checks come before the IPC-mode test and send nothing.
TEST(SpatialWorkspace, ArgumentChecksAndTheirMessages)
{
	static XrWorkspaceClientStyleHVN style;
	static XrWorkspaceChromeLayoutHVN layout;
	static XrWorkspaceHitRegionHVN regions[9];
	static XrWorkspaceReservedKeyHVN keys[33];
	static XrPosef pose;
	struct row
	{
		const char *label;
		std::function<XrResult(XrSession)> call;
		XrResult want;
		// A row either names its rejection message and expects nothing journaled, or expects
		// success and exactly one journaled call of any name.
		const char *message; // null: success, and the call was sent
	} rows[] = {
	    {"frame-rate cap 0 is uncapped", [](XrSession s) { return oxr_xrSetWorkspaceClientFrameRateCapHVN(s, 1001, 0.0f); },
	     XR_SUCCESS, nullptr},
	    {"frame-rate cap -0.5", [](XrSession s) { return oxr_xrSetWorkspaceClientFrameRateCapHVN(s, 1001, -0.5f); },
	     XR_ERROR_VALIDATION_FAILURE, "xrSetWorkspaceClientFrameRateCapHVN: maxFps must be >= 0.0f (0 = uncapped)"},
	    {"null client id", [](XrSession s) { return oxr_xrRequestWorkspaceClientExitHVN(s, 0); },
	     XR_ERROR_VALIDATION_FAILURE,
	     "xrRequestWorkspaceClientExitHVN: clientId must not be XR_NULL_WORKSPACE_CLIENT_ID"},
	    {"focus on client 0 is allowed", [](XrSession s) { return oxr_xrSetWorkspaceFocusedClientHVN(s, 0); },
	     XR_SUCCESS, nullptr},
	    {"chrome layout with 9 regions",
	     [](XrSession s) {
		     // Nine regions against a maximum of eight; the next row shows that eight pass.
		     layout.hitRegionCount = 9;
		     return oxr_xrSetWorkspaceClientChromeLayoutHVN(s, 1001, &layout);
	     },
	     XR_ERROR_VALIDATION_FAILURE, "xrSetWorkspaceClientChromeLayoutHVN: hitRegionCount 9 exceeds max 8"},
	    {"chrome layout with 8 regions",
	     [](XrSession s) {
		     layout.hitRegionCount = 8;
		     return oxr_xrSetWorkspaceClientChromeLayoutHVN(s, 1001, &layout);
	     },
	     XR_SUCCESS, nullptr},
	    {"chrome layout of no width",
	     [](XrSession s) {
		     // Copying the shared layout keeps every other field valid, so only the zero width and
		     // zero region count are under test.
		     XrWorkspaceChromeLayoutHVN flat = layout;
		     flat.hitRegionCount = 0;
		     flat.sizeMeters.width = 0;
		     return oxr_xrSetWorkspaceClientChromeLayoutHVN(s, 1001, &flat);
	     },
	     XR_ERROR_VALIDATION_FAILURE, "xrSetWorkspaceClientChromeLayoutHVN: sizeMeters width/height must be > 0"},
	    {"33 reserved keys", [](XrSession s) { return oxr_xrSetWorkspaceReservedKeysHVN(s, 33, keys); },
	     XR_ERROR_VALIDATION_FAILURE, "xrSetWorkspaceReservedKeysHVN: keyCount 33 exceeds max 32"},
	    {"32 reserved keys", [](XrSession s) { return oxr_xrSetWorkspaceReservedKeysHVN(s, 32, keys); }, XR_SUCCESS,
	     nullptr},
	    {"style with a negative radius",
	     [](XrSession s) {
		     // The style is edited on a copy, so the static style stays valid for the rows after
		     // this one.
		     XrWorkspaceClientStyleHVN bad = style;
		     bad.cornerRadius = -1;
		     return oxr_xrSetWorkspaceClientStyleHVN(s, 1001, &bad);
	     },
	     XR_ERROR_VALIDATION_FAILURE,
	     "xrSetWorkspaceClientStyleHVN: style fields must be finite and non-negative where required"},
	    {"style with a NaN colour",
	     [](XrSession s) {
		     XrWorkspaceClientStyleHVN bad = style;
		     bad.glowColor.g = NAN;
		     return oxr_xrSetWorkspaceClientStyleHVN(s, 1001, &bad);
	     },
	     XR_ERROR_VALIDATION_FAILURE,
	     "xrSetWorkspaceClientStyleHVN: style fields must be finite and non-negative where required"},
	    {"a null style sends zeros", [](XrSession s) { return oxr_xrSetWorkspaceClientStyleHVN(s, 1001, nullptr); },
	     XR_SUCCESS, nullptr},
	    {"window pose of no height",
	     [](XrSession s) { return oxr_xrSetWorkspaceClientWindowPoseHVN(s, 1001, &pose, 0.4f, 0.0f); },
	     XR_ERROR_VALIDATION_FAILURE, "xrSetWorkspaceClientWindowPoseHVN: widthMeters and heightMeters must be > 0"},
	    {"capture client without a window",
	     [](XrSession s) {
		     // A null window with a valid title and output is rejected before any service call.
		     uint32_t id = 0;
		     return oxr_xrAddWorkspaceCaptureClientHVN(s, nullptr, "x", &id);
	     },
	     XR_ERROR_VALIDATION_FAILURE, "xrAddWorkspaceCaptureClientHVN: nativeWindow must be a valid HWND"},
	    {"clients without an array",
	     [](XrSession s) {
		     uint32_t count = 0;
		     return oxr_xrEnumerateWorkspaceClientsHVN(s, 2, &count, nullptr);
	     },
	     XR_ERROR_VALIDATION_FAILURE,
	     "xrEnumerateWorkspaceClientsHVN: clientIds must not be NULL when capacityInput > 0"},
	    {"client info of the wrong type",
	     [](XrSession s) {
		     // Carries the style structure's type tag, so the type check is what fails.
		     XrWorkspaceClientInfoHVN info = {XR_TYPE_WORKSPACE_CLIENT_STYLE_HVN};
		     return oxr_xrGetWorkspaceClientInfoHVN(s, 1001, &info);
	     },
	     XR_ERROR_VALIDATION_FAILURE,
	     "xrGetWorkspaceClientInfoHVN: info->type must be XR_TYPE_WORKSPACE_CLIENT_INFO_HVN"},
	    {"cursor depth without info", [](XrSession s) { return oxr_xrSetWorkspaceCursorDepthHVN(s, nullptr); },
	     XR_ERROR_VALIDATION_FAILURE, "(info == NULL)"},
	};
	// The statics are set before the loop; the lambdas built above read them only when they run.
	style = {XR_TYPE_WORKSPACE_CLIENT_STYLE_HVN};
	layout = {XR_TYPE_WORKSPACE_CHROME_LAYOUT_HVN};
	layout.sizeMeters = {0.5f, 0.05f};
	layout.hitRegions = regions;
	pose.orientation.w = 1;
	// A fresh service session per row keeps each row's journal count separate.
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ext_session t;
		make_controller(t, true);
		EXPECT_EQ(r.call(t.session), r.want);
		if (r.message != nullptr) {
			EXPECT_TRUE(said(r.message)) << r.message;
			// A rejected argument must stop the entry point before it reaches the service.
			EXPECT_TRUE(g_ipc_ext.calls.empty());
		} else {
			// An accepted row sends exactly one call, whatever its name.
			EXPECT_EQ(g_ipc_ext.calls.size(), 1u);
		}
	}
}

TEST(SpatialWorkspace, FlagsAreSentAsTheServiceReadsThem)
{
	ext_session t;
	make_controller(t, true);
	// Visibility 2 is non-zero but is not XR_TRUE, and it is sent as 0; only XR_TRUE is sent as 1.
	EXPECT_EQ(oxr_xrSetWorkspaceClientVisibilityHVN(t.session, 1001, 2), XR_SUCCESS);
	EXPECT_EQ(oxr_xrSetWorkspaceClientVisibilityHVN(t.session, 1001, XR_TRUE), XR_SUCCESS);
	std::vector<fake_ipc_call> vis = fake_ipc_calls_named("workspace_set_window_visibility");
	ASSERT_EQ(vis.size(), 2u);
	EXPECT_EQ(vis[0].args[1], 0) << "only XR_TRUE shows the window";
	EXPECT_EQ(vis[1].args[1], 1);

	// The input grab is treated the other way: any non-zero value, here 2, is sent as 1.
	EXPECT_EQ(oxr_xrSetWorkspaceInputGrabHVN(t.session, 2), XR_SUCCESS);
	EXPECT_EQ(fake_ipc_calls_named("workspace_set_input_grab")[0].args[0], 1) << "any non-zero grabs";

	XrWorkspaceCursorDepthHVN depth = {XR_TYPE_WORKSPACE_CURSOR_DEPTH_HVN};
	// A fraction of 1.5 with depth enabled must reach the service as 1.0.
	depth.fraction = 1.5f;
	depth.enable = XR_TRUE;
	EXPECT_EQ(oxr_xrSetWorkspaceCursorDepthHVN(t.session, &depth), XR_SUCCESS);
	float sent = 0;
	// Journal arguments are int64. The float travels as its 32-bit pattern, so the low 32 bits are
	// copied back into a float to compare it.
	uint32_t bits = (uint32_t)fake_ipc_calls_named("workspace_set_cursor_depth")[0].args[2];
	std::memcpy(&sent, &bits, sizeof(sent));
	EXPECT_EQ(sent, 1.0f) << "the fraction is clamped before sending";

	XrWorkspaceCursorInfoHVN cursor = {XR_TYPE_WORKSPACE_CURSOR_INFO_HVN};
	EXPECT_EQ(oxr_xrSetWorkspaceCursorHVN(t.session, &cursor), XR_SUCCESS);
	// A cursor with no swapchain is sent as all ones in the first argument.
	EXPECT_EQ(fake_ipc_calls_named("workspace_set_cursor")[0].args[0], 0xFFFFFFFFll) << "no swapchain: all ones";

	uint32_t ids[2] = {};
	uint32_t count = 0;
	// The fake reports two clients; the second is 1001, the id used throughout these tests.
	EXPECT_EQ(oxr_xrEnumerateWorkspaceClientsHVN(t.session, 2, &count, ids), XR_SUCCESS);
	EXPECT_EQ(count, 2u);
	EXPECT_EQ(ids[1], 1001u);
}

// A controller session has no graphics binding, so the chrome-swapchain request fails on the
// missing compositor, even with a valid size.
TEST(SpatialWorkspace, AControllerHasNoCompositorForChromeSwapchains)
{
	ext_session t;
	make_controller(t, true);
	XrWorkspaceChromeSwapchainCreateInfoHVN ci = {XR_TYPE_WORKSPACE_CHROME_SWAPCHAIN_CREATE_INFO_HVN};
	ci.width = 64;
	ci.height = 32;
	XrSwapchain sc = XR_NULL_HANDLE;
	// Rejected before the service is reached.
	EXPECT_EQ(oxr_xrCreateWorkspaceClientChromeSwapchainHVN(t.session, 1001, &ci, &sc), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_TRUE(said("xrCreateWorkspaceClientChromeSwapchainHVN: session has no compositor"));
	ci.width = 0;
	// The cursor-swapchain call is handed the chrome structure's type tag, and width 0 as well;
	// the type message is the one expected.
	EXPECT_EQ(oxr_xrCreateWorkspaceCursorSwapchainHVN(t.session, &ci, &sc), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_TRUE(said("xrCreateWorkspaceCursorSwapchainHVN: createInfo->type must be "
	                 "XR_TYPE_WORKSPACE_CURSOR_SWAPCHAIN_CREATE_INFO_HVN"));
	// Neither swapchain path reaches the service.
	EXPECT_TRUE(g_ipc_ext.calls.empty());
}

/*
 * Weave.
 */

const char kWeaveRoute[] = ": the weave service is only available on the out-of-process (service) path";

// Weave words two common rows its own way: a refused call and an unknown result both give
// XR_ERROR_RUNTIME_FAILURE, with a message that names the operation and carries the numeric
// kvb_result.
TEST(Weave, EveryEntryPointFollowsTheCommonSequence)
{
	// Static so the captureless lambdas can pass their addresses.
	static XrRect2Di rects[1];
	static XrRect2Di origin, target, snapped;
	const entry_point eps[] = {
	    {"xrWeaveBindWindowHVN", "XR_HVN_weave", "weave_bind_window", kWeaveRoute,
	     [](XrSession s) { return oxr_xrWeaveBindWindowHVN(s, (void *)0x10); },
	     {{"refused: not the controller",
	       {XR_ERROR_RUNTIME_FAILURE, "xrWeaveBindWindowHVN: bind failed (kvb_result=-39)"}},
	      {"another result", {XR_ERROR_RUNTIME_FAILURE, "xrWeaveBindWindowHVN: bind failed (kvb_result=-42)"}}}},
	    {"xrWeaveSetScreenFlatRegionsHVN", "XR_HVN_weave", "weave_set_screen_flat_regions", kWeaveRoute,
	     [](XrSession s) { return oxr_xrWeaveSetScreenFlatRegionsHVN(s, 1, rects); },
	     {{"refused: not the controller",
	       {XR_ERROR_RUNTIME_FAILURE, "xrWeaveSetScreenFlatRegionsHVN: latch failed (kvb_result=-39)"}},
	      {"another result",
	       {XR_ERROR_RUNTIME_FAILURE, "xrWeaveSetScreenFlatRegionsHVN: latch failed (kvb_result=-42)"}}}},
	    {"xrWeaveSnapWindowRectHVN", "XR_HVN_weave", "weave_snap_window_rect",
	     ": no in-process snap route for this session's compositor",
	     [](XrSession s) { return oxr_xrWeaveSnapWindowRectHVN(s, &origin, &target, &snapped); },
	     {{"refused: not the controller",
	       {XR_ERROR_RUNTIME_FAILURE, "xrWeaveSnapWindowRectHVN: snap failed (kvb_result=-39)"}},
	      {"another result", {XR_ERROR_RUNTIME_FAILURE, "xrWeaveSnapWindowRectHVN: snap failed (kvb_result=-42)"}}}},
	};
	// These entry points carry their own in-process message, so the table runs on them unchanged.
	for (const entry_point &ep : eps) {
		run_common_table(ep);
	}
}

XrWeaveSubmitInfoHVN
submit_info()
{
	// A minimal accepted submit: an input handle and a 1920 x 1080 size, with no chained
	// structures.
	XrWeaveSubmitInfoHVN info = {XR_TYPE_WEAVE_SUBMIT_INFO_HVN};
	info.inputHandle = 0x4000;
	info.width = 1920;
	info.height = 1080;
	return info;
}

// Every chained structure is checked before the service is called; a rejected chain leaves the
// journal empty.
TEST(Weave, SubmitChainChecksComeBeforeAnyServiceCall)
{
	static XrRect2Di rects[33];
	struct row
	{
		const char *label;
		std::function<void(XrWeaveSubmitInfoHVN &)> chain;
		const char *message; // null: accepted
	} rows[] = {
	    {"layout of 4 views as 2 x 2",
	     [](XrWeaveSubmitInfoHVN &i) {
		     // Four views as 2 x 2 tiles pass, because the view count equals columns times rows.
		     // The structure is static so its address outlives the lambda.
		     static XrWeaveSubmitLayoutHVN l = {XR_TYPE_WEAVE_SUBMIT_LAYOUT_HVN, nullptr, 4, 2, 2, 640, 360};
		     i.next = &l;
	     },
	     nullptr},
	    {"layout of 3 views as 2 x 2",
	     [](XrWeaveSubmitInfoHVN &i) {
		     // Three views against 2 x 2 = 4 tiles fails the product check.
		     static XrWeaveSubmitLayoutHVN l = {XR_TYPE_WEAVE_SUBMIT_LAYOUT_HVN, nullptr, 3, 2, 2, 640, 360};
		     i.next = &l;
	     },
	     "xrWeaveSubmitHVN: XrWeaveSubmitLayoutHVN::viewCount (3) must equal tileColumns * tileRows (2 * 2)"},
	    {"layout of no rows",
	     [](XrWeaveSubmitInfoHVN &i) {
		     // Zero rows is named on its own, before any product check could divide or compare.
		     static XrWeaveSubmitLayoutHVN l = {XR_TYPE_WEAVE_SUBMIT_LAYOUT_HVN, nullptr, 2, 2, 0, 640, 360};
		     i.next = &l;
	     },
	     "xrWeaveSubmitHVN: XrWeaveSubmitLayoutHVN::tileColumns (2) and tileRows (0) must both be non-zero"},
	    {"33 rectangles",
	     [](XrWeaveSubmitInfoHVN &i) {
		     // 33 rectangles against a maximum of 32.
		     static XrWeaveSubmitRectsHVN r = {XR_TYPE_WEAVE_SUBMIT_RECTS_HVN, nullptr, 33, rects};
		     i.next = &r;
	     },
	     "xrWeaveSubmitHVN: XrWeaveSubmitRectsHVN::rectCount (33) must be 1..XR_WEAVE_SUBMIT_MAX_RECTS_HVN (32)"},
	    {"17 flat regions",
	     [](XrWeaveSubmitInfoHVN &i) {
		     // 17 flat regions against a maximum of 16; zero is allowed here, unlike the rectangle
		     // count, which starts at 1.
		     static XrWeaveSubmitFlatRegionsHVN r = {XR_TYPE_WEAVE_SUBMIT_FLAT_REGIONS_HVN, nullptr, 17, rects};
		     i.next = &r;
	     },
	     "xrWeaveSubmitHVN: XrWeaveSubmitFlatRegionsHVN::rectCount (17) must be "
	     "0..XR_WEAVE_SUBMIT_MAX_FLAT_RECTS_HVN (16)"},
	    {"input handle kind 3",
	     [](XrWeaveSubmitInfoHVN &i) {
		     // Input kind 3 is not accepted on this platform.
		     static XrWeaveSubmitHandlesHVN h = {XR_TYPE_WEAVE_SUBMIT_HANDLES_HVN, nullptr, 3, 0};
		     i.next = &h;
	     },
	     "xrWeaveSubmitHVN: XrWeaveSubmitHandlesHVN::inputKind (3) is not a handle kind this platform accepts"},
	    {"a desktop-Linux structure",
	     [](XrWeaveSubmitInfoHVN &i) {
		     // A structure carrying the sync type is rejected on this platform; only the message's
		     // ending is matched.
		     static XrBaseInStructure linux_only = {XR_TYPE_WEAVE_SUBMIT_SYNC_HVN, nullptr};
		     i.next = &linux_only;
	     },
	     "are desktop-Linux only (spec v10)"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ext_session t;
		make_controller(t, true);
		XrWeaveSubmitInfoHVN info = submit_info();
		// The chain is attached to this row's local copy of the submit info.
		r.chain(info);
		XrWeaveSubmitOutputHVN out = {XR_TYPE_WEAVE_SUBMIT_OUTPUT_HVN};
		XrResult ret = oxr_xrWeaveSubmitHVN(t.session, &info, &out);
		if (r.message == nullptr) {
			EXPECT_EQ(ret, XR_SUCCESS);
			// An accepted chain reaches the service exactly once.
			EXPECT_EQ(fake_ipc_calls_named("weave_submit").size(), 1u);
		} else {
			EXPECT_EQ(ret, XR_ERROR_VALIDATION_FAILURE);
			EXPECT_TRUE(said(r.message)) << r.message;
			EXPECT_TRUE(g_ipc_ext.calls.empty());
		}
	}
}

// Handles are handed out only when the woven size changes, or when an earlier export at that size
// was incomplete. Trace: the first 1920 x 1080 frame returns texture and fence. The same size
// again returns 0 for both. At 1280 x 720 with no fence, the texture comes back, the fence is 0
// and a failed export is logged. The retry at that size returns both and logs the recovery. After
// that the size is latched and both are 0.
TEST(Weave, HandlesAreHandedOutOncePerSize)
{
	ext_session t;
	make_controller(t, true);
	XrWeaveSubmitInfoHVN info = submit_info();
	struct step
	{
		const char *label;
		uint32_t width, height;
		uintptr_t texture, fence; // what the service hands out
		// What the submit output must carry; 0 means nothing was handed out on that frame.
		uint64_t want_texture, want_fence;
	} steps[] = {
	    {"first ready frame at 1920 x 1080", 1920, 1080, 0x1000, 0x2000, 0x1000, 0x2000},
	    {"same size again", 1920, 1080, 0x1001, 0x2001, 0, 0},
	    {"resized to 1280 x 720, no fence yet", 1280, 720, 0x1002, 0, 0x1002, 0},
	    {"retried at 1280 x 720", 1280, 720, 0x1003, 0x2003, 0x1003, 0x2003},
	    {"1280 x 720 latched", 1280, 720, 0x1004, 0x2004, 0, 0},
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.label);
		// These fake settings decide the size and the handles the service reports for this step.
		g_ipc_ext.woven_width = s.width;
		g_ipc_ext.woven_height = s.height;
		g_ipc_ext.output_handle = s.texture;
		g_ipc_ext.fence_handle = s.fence;
		XrWeaveSubmitOutputHVN out = {XR_TYPE_WEAVE_SUBMIT_OUTPUT_HVN};
		ASSERT_EQ(oxr_xrWeaveSubmitHVN(t.session, &info, &out), XR_SUCCESS);
		// The woven width is reported on every step, whether or not handles were handed out.
		EXPECT_EQ(out.width, s.width);
		EXPECT_EQ(out.wovenTexture, s.want_texture);
		EXPECT_EQ(out.fence, s.want_fence);
		EXPECT_EQ(out.eyeCount, 2u);
	}
	// Each log line appears exactly once across the five steps.
	EXPECT_EQ(log_count("weave handle export produced nothing at 1280x720 (texture=yes, fence=no)"), 1u);
	EXPECT_EQ(log_count("weave handle export RECOVERED at 1280x720"), 1u);
}

// How a submit maps the service's results. Only a closed connection loses the session; after the
// other failures the next submit succeeds.
TEST(Weave, ServiceResultsOfASubmit)
{
	struct row
	{
		const char *label;
		kvb_result scripted;
		bool closed;
		XrResult want;
		const char *message;
		bool lost;
	} rows[] = {
	    {"no weave engine", KVB_ERROR_FEATURE_NOT_SUPPORTED, false, XR_ERROR_FEATURE_UNSUPPORTED,
	     "xrWeaveSubmitHVN: this runtime's service carries no weave engine", false},
	    {"connection closed", KVB_ERROR_IPC_FAILURE, true, XR_ERROR_INSTANCE_LOST, "the service connection is closed",
	     true},
	    {"refused", KVB_ERROR_WEAVE_REFUSED, false, XR_ERROR_RUNTIME_FAILURE,
	     "xrWeaveSubmitHVN: weave failed (kvb_result=-42)", false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ext_session t;
		make_controller(t, true);
		// Scripts the result of this row's first submit; it is cleared before the retry below.
		g_ipc_ext.results["weave_submit"] = r.scripted;
		g_ipc_ext.connection_closed = r.closed;
		XrWeaveSubmitInfoHVN info = submit_info();
		XrWeaveSubmitOutputHVN out = {XR_TYPE_WEAVE_SUBMIT_OUTPUT_HVN};
		EXPECT_EQ(oxr_xrWeaveSubmitHVN(t.session, &info, &out), r.want);
		EXPECT_TRUE(said(r.message)) << r.message;
		EXPECT_EQ(sess_of(t.session)->lost, r.lost);
		// The session stays usable unless the connection went.
		g_ipc_ext.results.clear();
		g_ipc_ext.connection_closed = false;
		// A lost session answers the retry with XR_ERROR_SESSION_LOST before any service call.
		EXPECT_EQ(oxr_xrWeaveSubmitHVN(t.session, &info, &out), r.lost ? XR_ERROR_SESSION_LOST : XR_SUCCESS);
	}
}

// Grid sizes are worked out locally, so the service and in-process sessions answer alike and
// nothing is journaled.
TEST(Weave, GridSizeQueriesNeedNoServiceAndBadGridsAreNamed)
{
	for (bool service : {true, false}) {
		SCOPED_TRACE(service ? "service" : "in process");
		ext_session t;
		make_controller(t, service);
		XrWeaveSnapGridInfoHVN grid = {XR_TYPE_WEAVE_SNAP_GRID_INFO_HVN};
		grid.stepX = grid.stepY = 4;
		grid.countX = 3;
		grid.countY = 2;
		uint32_t count = 0;
		// A capacity of 0 with null arrays is a size query: 3 x 2 gives 6.
		EXPECT_EQ(oxr_xrWeaveSnapWindowGridHVN(t.session, &grid, 0, &count, nullptr, nullptr), XR_SUCCESS);
		EXPECT_EQ(count, 6u);
		int8_t points[12];
		// A capacity of 5 against the 6 needed fails, and the message names both numbers.
		EXPECT_EQ(oxr_xrWeaveSnapWindowGridHVN(t.session, &grid, 5, &count, points, nullptr),
		          XR_ERROR_SIZE_INSUFFICIENT);
		EXPECT_TRUE(said("(pointCapacityInput == 5) need 6"));
		// 1025 points on one axis exceeds the grid's axis maximum.
		grid.countX = 1025;
		EXPECT_EQ(oxr_xrWeaveSnapWindowGridHVN(t.session, &grid, 0, &count, nullptr, nullptr),
		          XR_ERROR_VALIDATION_FAILURE);
		EXPECT_TRUE(said("(gridInfo) more points on one axis than XR_WEAVE_SNAP_GRID_MAX_AXIS_HVN"));
		EXPECT_TRUE(g_ipc_ext.calls.empty());
	}
}

// The bind call goes out in every row, even when a chained structure is then rejected; the window
// stays bound. A geometry call is sent only when the chain is valid.
TEST(Weave, BindWithGeometryAndLogicalOrigin)
{
	struct row
	{
		const char *label;
		bool geometry, origin;
		int32_t width;
		float scale;
		XrResult want;
		const char *message;
		size_t geometry_calls;
	} rows[] = {
	    {"bind only", false, false, 0, 0, XR_SUCCESS, nullptr, 0},
	    {"geometry", true, false, 800, 0, XR_SUCCESS, nullptr, 1},
	    {"geometry and origin", true, true, 800, 2.0f, XR_SUCCESS, nullptr, 1},
	    {"origin alone", false, true, 0, 1.0f, XR_ERROR_VALIDATION_FAILURE,
	     "XrWeaveWindowLogicalOriginHVN requires a chained XrWeaveWindowGeometryHVN", 0},
	    {"scale above 64", true, true, 800, 65.0f, XR_ERROR_VALIDATION_FAILURE, "must be finite and in (0, 64]", 0},
	    {"client size 0", true, false, 0, 0, XR_ERROR_VALIDATION_FAILURE,
	     "XrWeaveWindowGeometryHVN::clientSize (0x600) must be positive", 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ext_session t;
		make_controller(t, true);
		// The origin carries 5, 6 and the row's scale. The geometry carries the row's width and a
		// height of 600.
		XrWeaveWindowLogicalOriginHVN origin = {XR_TYPE_WEAVE_WINDOW_LOGICAL_ORIGIN_HVN, nullptr, 5, 6, r.scale};
		XrWeaveWindowGeometryHVN geometry = {XR_TYPE_WEAVE_WINDOW_GEOMETRY_HVN, nullptr, 0, 0, r.width, 600, 0};
		XrWeaveBindInfoHVN bind = {XR_TYPE_WEAVE_BIND_INFO_HVN, nullptr, 0x77};
		// The chain is either bind → geometry → origin, or bind → origin alone, which is rejected.
		if (r.geometry) {
			geometry.next = r.origin ? &origin : nullptr;
			bind.next = &geometry;
		} else if (r.origin) {
			bind.next = &origin;
		}
		EXPECT_EQ(oxr_xrWeaveBindWindow2HVN(t.session, &bind), r.want);
		if (r.message != nullptr) {
			EXPECT_TRUE(said(r.message)) << r.message;
		}
		EXPECT_EQ(fake_ipc_calls_named("weave_bind_window").size(), 1u) << "the window stays bound";
		std::vector<fake_ipc_call> geo = fake_ipc_calls_named("weave_set_window_geometry");
		ASSERT_EQ(geo.size(), r.geometry_calls);
		if (!geo.empty()) {
			// The geometry call's third argument is 1 only when an origin was chained.
			EXPECT_EQ(geo[0].args[2], r.origin ? 1 : 0);
		}
	}
}

// Exporting the connection is an instance call, so the service mode alone decides the outcome.
TEST(Weave, ExportingTheConnectionNeedsTheService)
{
	for (bool service : {true, false}) {
		SCOPED_TRACE(service ? "service" : "in process");
		ext_session t;
		make_controller(t, service);
		XrWeaveIpcConnectionHVN conn = {XR_TYPE_WEAVE_IPC_CONNECTION_HVN};
		conn.handle = 99;
		conn.descriptor = 5;
		XrResult ret = oxr_xrWeaveExportIpcConnectionHVN(t.instance, &conn);
		// The descriptor is overwritten with -1 in both modes.
		EXPECT_EQ(conn.descriptor, -1);
		if (service) {
			EXPECT_EQ(ret, XR_SUCCESS);
			// The service path returns the fake's connection handle.
			EXPECT_EQ(conn.handle, 0x3000u);
		} else {
			EXPECT_EQ(ret, XR_ERROR_FEATURE_UNSUPPORTED);
			// The in-process path zeroes the handle as well as reporting the failure.
			EXPECT_EQ(conn.handle, 0u);
			EXPECT_TRUE(said("there is no IPC connection to export on an in-process session"));
		}
	}
}

/*
 * File dialog.
 */

XrFilePickerInfoHVN
picker_info()
{
	// A request that passes every check: a title and one filter.
	XrFilePickerInfoHVN info = {XR_TYPE_FILE_PICKER_INFO_HVN};
	std::strcpy(info.title, "Open");
	info.filterCount = 1;
	std::strcpy(info.filters[0].name, "Images");
	std::strcpy(info.filters[0].pattern, "*.png");
	return info;
}

// Each field is checked against its wire budget before anything is sent. An unreachable service is
// not an error; the call returns XR_FILE_PICKER_USE_NATIVE_DIALOG_HVN so the caller falls back to
// its own dialog.
TEST(FileDialog, RequestBudgetsAndTierZero)
{
	struct row
	{
		const char *label;
		bool service;
		std::function<void(XrFilePickerInfoHVN &)> edit;
		kvb_result scripted;
		XrResult want;
		const char *message;
		uint64_t want_id;
	} rows[] = {
	    {"a 127-character title is sent", true, [](XrFilePickerInfoHVN &i) { std::memset(i.title, 't', 127); },
	     KVB_SUCCESS, XR_SUCCESS, nullptr, 7},
	    {"a 128-character title", true, [](XrFilePickerInfoHVN &i) { std::memset(i.title, 't', 128); }, KVB_SUCCESS,
	     XR_ERROR_PATH_FORMAT_INVALID, "(info->title) length 128 exceeds wire budget 127", 0},
	    {"5 filters", true, [](XrFilePickerInfoHVN &i) { i.filterCount = 5; }, KVB_SUCCESS,
	     XR_ERROR_VALIDATION_FAILURE, "(info->filterCount) 5 > XR_MAX_FILE_PICKER_FILTERS_HVN (4)", 0},
	    {"a 64-character pattern", true, [](XrFilePickerInfoHVN &i) { std::memset(i.filters[0].pattern, 'p', 64); },
	     KVB_SUCCESS, XR_ERROR_PATH_FORMAT_INVALID, "(info->filters[0]) field exceeds wire budget", 0},
	    {"the multi-select bit", true, [](XrFilePickerInfoHVN &i) { i.flags = 1; }, KVB_SUCCESS,
	     XR_ERROR_FEATURE_UNSUPPORTED, "MULTI_SELECT_BIT_EXT reserved for spec_version 2", 0},
	    {"in process", false, [](XrFilePickerInfoHVN &) {}, KVB_SUCCESS, XR_ERROR_FEATURE_UNSUPPORTED,
	     "xrRequestFilePickerHVN requires a workspace (IPC-mode) session", 0},
	    {"the service unreachable: Tier 0", true, [](XrFilePickerInfoHVN &) {}, KVB_ERROR_IPC_FAILURE,
	     XR_FILE_PICKER_USE_NATIVE_DIALOG_HVN, "falling back to Tier 0", 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ext_session t;
		make_controller(t, r.service);
		g_ipc_ext.results["request_file_picker"] = r.scripted;
		XrFilePickerInfoHVN info = picker_info();
		r.edit(info);
		// Starts from 99, so any write to the id shows.
		uint64_t id = 99;
		EXPECT_EQ(oxr_xrRequestFilePickerHVN(t.session, &info, &id), r.want);
		if (r.message != nullptr) {
			EXPECT_TRUE(said(r.message)) << r.message;
		}
		// The id is checked only where the entry point writes it: 7 from the fake on success, and
		// 0 for the native-dialog fallback and the in-process case.
		if (r.want == XR_SUCCESS || r.want == XR_FILE_PICKER_USE_NATIVE_DIALOG_HVN || !r.service) {
			EXPECT_EQ(id, r.want_id);
		}
	}
}

TEST(FileDialog, TheControllerFetchesAndCompletes)
{
	ext_session t;
	make_controller(t, true);
	uint32_t client = 9;
	XrFilePickerInfoHVN out;
	// Filled with a non-zero pattern, so the zeroing of the outputs can be seen.
	std::memset(&out, 0x5A, sizeof(out));
	// Not yet the active controller.
	EXPECT_EQ(oxr_xrGetFilePickerRequestHVN(t.session, 7, &client, &out), XR_ERROR_FEATURE_UNSUPPORTED);
	// The client id is zeroed even though the call fails.
	EXPECT_EQ(client, 0u);
	EXPECT_EQ(out.title[0], 0) << "the outputs are zeroed first";
	// Activation makes this session the active controller, which fetching requires.
	ASSERT_EQ(oxr_xrActivateSpatialWorkspaceHVN(t.session), XR_SUCCESS);

	ASSERT_EQ(oxr_xrGetFilePickerRequestHVN(t.session, 7, &client, &out), XR_SUCCESS);
	// These values come from the fake's pending request.
	EXPECT_EQ(client, 3u);
	EXPECT_EQ(out.type, XR_TYPE_FILE_PICKER_INFO_HVN);
	EXPECT_EQ(out.mode, 2u);
	EXPECT_STREQ(out.title, "Open");
	EXPECT_EQ(out.filterCount, 1u);
	EXPECT_STREQ(out.filters[0].pattern, "*.png");

	// Without a pending request the fetch fails and the outputs are zeroed again.
	g_ipc_ext.picker_present = false;
	EXPECT_EQ(oxr_xrGetFilePickerRequestHVN(t.session, 7, &client, &out), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_TRUE(said("xrGetFilePickerRequestHVN: no pending request for requestId=7"));
	EXPECT_EQ(out.title[0], 0);

	const std::string long_path(300, 'p');
	EXPECT_EQ(oxr_xrCompleteFilePickerHVN(t.session, 7, 1, long_path.c_str()), XR_SUCCESS)
	    << "a non-zero result ignores the path";
	// With a non-zero result the path is ignored, so its length is sent as 0.
	EXPECT_EQ(fake_ipc_calls_named("workspace_file_dialog_result").back().args[2], 0);
	// Result 0 checks the path: 300 characters exceed the budget of 255.
	EXPECT_EQ(oxr_xrCompleteFilePickerHVN(t.session, 7, 0, long_path.c_str()), XR_ERROR_PATH_FORMAT_INVALID);
	EXPECT_TRUE(said("(path) length 300 exceeds wire budget 255"));
	EXPECT_EQ(oxr_xrCompleteFilePickerHVN(t.session, 7, 0, "C:\\a.png"), XR_SUCCESS);
	// "C:\a.png" is 8 characters, and 8 is sent as its length.
	EXPECT_EQ(fake_ipc_calls_named("workspace_file_dialog_result").back().args[2], 8);

	uint64_t id = 0;
	XrFilePickerInfoHVN info = picker_info();
	// A controller session may answer requests but may not make one.
	EXPECT_EQ(oxr_xrRequestFilePickerHVN(t.session, &info, &id), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_TRUE(said("xrRequestFilePickerHVN is not callable from a workspace controller session"));
}

/*
 * Atlas capture on the service path.
 */

TEST(AtlasCapture, ServiceCaptureAndItsFailures)
{
	// Stage 0 sends 1 as the flags and stage 1 sends 2. capture_stages is what the fake reports as
	// available, and it is checked after the call: stage 0 is sent but then refused. An invalid
	// stage or an empty prefix is rejected before sending.
	struct row
	{
		const char *label;
		uint32_t stage;
		const char *prefix;
		kvb_result scripted;
		uint32_t stages;
		XrResult want;
		const char *message;
		int64_t want_flags; // -1: not sent
	} rows[] = {
	    {"projection only", 1, "shot", KVB_SUCCESS, 2, XR_SUCCESS, nullptr, 2},
	    {"post-compose outside the workspace", 0, "shot", KVB_SUCCESS, 2, XR_ERROR_FEATURE_UNSUPPORTED,
	     "the requested capture stage is not available for this IPC session", 1},
	    {"refused", 0, "shot", KVB_ERROR_CLIENT_CLASS_REFUSED, 0, XR_ERROR_RUNTIME_FAILURE,
	     "xrCaptureAtlasHVN: IPC capture failed (kvb_result=-39)", 1},
	    {"stage 2", 2, "shot", KVB_SUCCESS, 3, XR_ERROR_VALIDATION_FAILURE,
	     "xrCaptureAtlasHVN: info->stage 2 is not a valid XrAtlasCaptureStageHVN", -1},
	    {"empty prefix", 1, "", KVB_SUCCESS, 3, XR_ERROR_VALIDATION_FAILURE, "xrCaptureAtlasHVN: info->pathPrefix is empty",
	     -1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ext_session t;
		make_controller(t, true);
		g_ipc_ext.results["workspace_capture_frame"] = r.scripted;
		// The stages the fake reports back for this row.
		g_ipc_ext.capture_stages = r.stages;
		XrAtlasCaptureInfoHVN info = {XR_TYPE_ATLAS_CAPTURE_INFO_HVN};
		info.stage = r.stage;
		std::strcpy(info.pathPrefix, r.prefix);
		// Zeroed so the fields written on success can be told apart.
		XrAtlasCaptureResultHVN result = {};
		EXPECT_EQ(oxr_xrCaptureAtlasHVN(t.session, &info, &result), r.want);
		if (r.message != nullptr) {
			EXPECT_TRUE(said(r.message)) << r.message;
		}
		std::vector<fake_ipc_call> sent = fake_ipc_calls_named("workspace_capture_frame");
		if (r.want_flags < 0) {
			EXPECT_TRUE(sent.empty());
		} else {
			ASSERT_EQ(sent.size(), 1u);
			EXPECT_EQ(sent[0].args[0], r.want_flags);
		}
		// On success the result carries the type tag and the fake's atlas width and timestamp.
		if (r.want == XR_SUCCESS) {
			EXPECT_EQ(result.type, XR_TYPE_ATLAS_CAPTURE_RESULT_HVN);
			EXPECT_EQ(result.atlasWidth, 3840u);
			EXPECT_EQ(result.timestampNs, 42);
		}
	}
}

// Without a service and with no capture-capable compositor, capture fails at the route check. The
// null result pointer is never reached.
TEST(AtlasCapture, AnInProcessSessionWithoutItsOwnCompositorHasNoCaptureRoute)
{
	ext_session t;
	make_controller(t, false);
	XrAtlasCaptureInfoHVN info = {XR_TYPE_ATLAS_CAPTURE_INFO_HVN};
	info.stage = 1;
	std::strcpy(info.pathPrefix, "shot");
	EXPECT_EQ(oxr_xrCaptureAtlasHVN(t.session, &info, nullptr), XR_ERROR_FEATURE_UNSUPPORTED);
	EXPECT_TRUE(said("xrCaptureAtlasHVN: session has no capture-capable compositor"));
	EXPECT_TRUE(g_ipc_ext.calls.empty());
}

} // namespace

// The session fixture is set up once, before gtest parses its flags and runs every registered
// test, including the modal-hook tests below.
int
main(int argc, char **argv)
{
	session_fixture_init();
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

/*
 * The modal-dialog hooks, with real windows on this thread.
 */

namespace {

// Gives each test a bare session pointing at its own xcn, and a real top-level window on this
// thread with the modal hooks installed. The destructor removes the hooks before the window goes.
struct modal_fixture
{
	kvb_compositor_native xcn{};
	oxr_session sess{};
	HWND app = nullptr;

	modal_fixture()
	{
		// The journal and log lines are cleared first, so states() and log_count see only this
		// fixture's calls.
		fake_ipc_extensions_reset();
		log_lines_clear();
		sess.xcn = &xcn;
		// The system STATIC class needs no class registration.
		app = CreateWindowExW(0, L"STATIC", L"modal test app", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
		                      nullptr, nullptr);
		// The hooks are installed only after the application window exists, because the window is
		// passed to them.
		oxr_workspace_modal_win32_init(&sess, app);
	}
	~modal_fixture()
	{
		oxr_workspace_modal_win32_fini(&sess);
		DestroyWindow(app);
	}

	// A popup owned by the application window, the kind of window the hooks treat as a dialog.
	HWND
	dialog()
	{
		return CreateWindowExW(0, L"STATIC", L"dialog", WS_POPUP, 0, 0, 50, 50, app, nullptr, nullptr, nullptr);
	}

	// The values of every set_modal_state call so far, in order.
	std::vector<int64_t>
	states()
	{
		std::vector<int64_t> out;
		for (const fake_ipc_call &c : fake_ipc_calls_named("set_modal_state")) {
			out.push_back(c.args[0]);
		}
		return out;
	}
};

} // namespace

// However many dialogs open, the service is told 1 once, and 0 once after the last closes. Depth
// counts tracked dialogs up to 16. A seventeenth is logged as overflow but still re-owned.
TEST(ModalHook, DialogsAreReownedAndTheServiceToldOnceEachWay)
{
	struct row
	{
		const char *label;
		int dialogs;
		std::vector<int64_t> while_open;
		std::vector<int64_t> after_close;
		int32_t depth;
	} rows[] = {
	    {"one dialog", 1, {1}, {1, 0}, 1},
	    {"two nested dialogs", 2, {1}, {1, 0}, 2},
	    {"seventeen dialogs", 17, {1}, {1, 0}, 16},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		modal_fixture f;
		// The hooks' owner window must exist once the fixture is up.
		ASSERT_NE(oxr_workspace_modal_win32_owner(), nullptr);
		std::vector<HWND> open;
		for (int i = 0; i < r.dialogs; i++) {
			open.push_back(f.dialog());
			ASSERT_NE(open.back(), nullptr);
			// Each dialog is re-owned to the hooks' owner window and made topmost as it is
			// created.
			EXPECT_EQ(GetWindow(open.back(), GW_OWNER), (HWND)oxr_workspace_modal_win32_owner());
			EXPECT_NE(GetWindowLongW(open.back(), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
		}
		EXPECT_EQ(f.states(), r.while_open);
		EXPECT_EQ(oxr_workspace_modal_win32_depth(), r.depth);
		// The overflow line is logged only when more than 16 dialogs are open.
		EXPECT_EQ(log_count("workspace_modal: tracked dialog array full (16)"), r.dialogs > 16 ? 1u : 0u);
		for (HWND h : open) {
			DestroyWindow(h);
		}
		EXPECT_EQ(f.states(), r.after_close);
		// Depth returns to 0 after every dialog closes, even with more opened than were tracked.
		EXPECT_EQ(oxr_workspace_modal_win32_depth(), 0);
	}
}

// Windows of another parent, and child controls of the application's own
// window, are no dialogs: they keep their parent and count for nothing.
TEST(ModalHook, OtherWindowsAndChildControlsAreLeftAlone)
{
	modal_fixture f;
	// A popup with no owner is not the application's dialog.
	HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
	EXPECT_EQ(GetWindow(other, GW_OWNER), nullptr);
	// A child control of the application window keeps its parent and is not counted.
	HWND control = CreateWindowExW(0, L"STATIC", L"control", WS_CHILD, 0, 0, 50, 50, f.app, nullptr, nullptr, nullptr);
	EXPECT_EQ(GetParent(control), f.app);
	EXPECT_TRUE(f.states().empty());
	EXPECT_EQ(oxr_workspace_modal_win32_depth(), 0);
	DestroyWindow(control);
	DestroyWindow(other);
	EXPECT_TRUE(f.states().empty());
}

// Posts one message to this thread and retrieves it through the hook.
MSG
through_hook(UINT message, LPARAM lparam)
{
	// The message goes onto this thread's own queue, so PeekMessage retrieves it and the hook sees
	// it. wParam is 'A' and lParam is the caller's value.
	PostThreadMessageW(GetCurrentThreadId(), message, 'A', lparam);
	MSG msg{};
	// Polls for up to two seconds, one millisecond at a time. On timeout it records a failure and
	// returns an empty MSG.
	const DWORD deadline = GetTickCount() + 2000;
	while (GetTickCount() < deadline) {
		// Filtering on the message keeps unrelated window messages from being taken instead.
		if (PeekMessageW(&msg, nullptr, message, message, PM_REMOVE)) {
			return msg;
		}
		Sleep(1);
	}
	ADD_FAILURE() << "message " << message << " never arrived";
	return msg;
}

TEST(ModalHook, ForwardedChordsCarryTheirModifiersForTheirMessageOnly)
{
	modal_fixture f;
	// The forwarded bit, the Ctrl flag and a low value of 1 together.
	const LPARAM forwarded_ctrl = (LPARAM)(OXR_WORKSPACE_FORWARDED_BIT | OXR_WORKSPACE_FORWARDED_CTRL | 1u);
	struct row
	{
		const char *label;
		UINT message;
		LPARAM lparam;
		LPARAM want_lparam;
		bool want_ctrl;
	} rows[] = {
	    {"forwarded Ctrl key-down", WM_KEYDOWN, forwarded_ctrl, 1, true},
	    {"forwarded Ctrl char", WM_CHAR, forwarded_ctrl, 1, true},
	    {"a dead char keeps its bits", WM_DEADCHAR, forwarded_ctrl, forwarded_ctrl, false},
	    {"an ordinary key", WM_KEYDOWN, (LPARAM)(OXR_WORKSPACE_FORWARDED_CTRL | 1u),
	     (LPARAM)(OXR_WORKSPACE_FORWARDED_CTRL | 1u), false},
	};
	// A forwarded key-down or char has both flags stripped, leaving 1, and Ctrl reads as held for
	// that message. A dead char keeps its bits. Without the forwarded bit, nothing is changed or
	// pressed.
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		MSG msg = through_hook(r.message, r.lparam);
		EXPECT_EQ(msg.lParam, r.want_lparam);
		// The high bit of GetKeyState marks the key as down.
		EXPECT_EQ((GetKeyState(VK_CONTROL) & 0x8000) != 0, r.want_ctrl);
		// The next message retrieved puts the keyboard back.
		through_hook(WM_USER + 1, 0);
		// Ctrl must read as released again before the next row runs.
		EXPECT_EQ(GetKeyState(VK_CONTROL) & 0x8000, 0);
	}
}

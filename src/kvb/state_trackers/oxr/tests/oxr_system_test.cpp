// The OpenXR system: view configurations per head and extension, the mode
// floor, compromise provisioning, refusal of heads the record cannot hold,
// system ids and form factors.
#include "oxr_session_fixture.h"
#include "oxr_system.h"

#include "child_process.h"

#include <cstdio>
#include <cstdlib>

using test_system::mode_kind;

namespace {

// Pairs a view configuration type with the view count reported for it, so an enumerated list can
// be compared to an expected row with one vector equality.
struct view_config
{
	XrViewConfigurationType type;
	uint32_t views;
	bool operator==(const view_config &o) const { return type == o.type && views == o.views; }
};

// Uses the two-call idiom: the first call with capacity 0 only returns the count, the second fills
// the types; each type's view count is then read the same way, asking for the count alone. System
// id 1 is assumed throughout, and failed EXPECTs are recorded without stopping the walk.
std::vector<view_config>
view_configs(XrInstance instance)
{
	uint32_t count = 0;
	EXPECT_EQ(oxr_xrEnumerateViewConfigurations(instance, 1, 0, &count, nullptr), XR_SUCCESS);
	std::vector<XrViewConfigurationType> types(count);
	EXPECT_EQ(oxr_xrEnumerateViewConfigurations(instance, 1, count, &count, types.data()), XR_SUCCESS);
	std::vector<view_config> out;
	for (XrViewConfigurationType type : types) {
		uint32_t views = 0;
		EXPECT_EQ(oxr_xrEnumerateViewConfigurationViews(instance, 1, type, 0, &views, nullptr), XR_SUCCESS);
		out.push_back({type, views});
	}
	return out;
}

// Short names for the expected tables below.
const XrViewConfigurationType MONO = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO;
const XrViewConfigurationType STEREO = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
const XrViewConfigurationType MULTI = XR_VIEW_CONFIGURATION_TYPE_MULTIVIEW_HVN;

// Runs in a child process with HVN_VIEW_CONFIG_LEGACY set or not (the option
// is read once per process); returns the number of wrong rows.
int
views_matrix_child()
{
	// Legacy mapping counts as on only when the variable is exactly "1"; the parent's "0", or no
	// variable at all, gives the plain expectations.
	const bool legacy = getenv("HVN_VIEW_CONFIG_LEGACY") != nullptr && strcmp(getenv("HVN_VIEW_CONFIG_LEGACY"), "1") == 0;
	struct row
	{
		uint64_t views;
		bool display_info;
		std::vector<view_config> plain;
		std::vector<view_config> with_legacy;
	};
	// Each row is head view count, whether XR_HVN_display_info is enabled, then the expected list
	// without and with legacy mapping. For example, a 4-view head without display info reports
	// STEREO with 2 views plainly but STEREO with 4 under legacy. MULTI appears only with display
	// info and never under legacy.
	const row rows[] = {
	    {1, false, {{MONO, 1}}, {{MONO, 1}}},
	    {1, true, {{MONO, 1}}, {{MONO, 1}}},
	    {2, false, {{STEREO, 2}}, {{STEREO, 2}}},
	    {2, true, {{STEREO, 2}, {MULTI, 2}}, {{STEREO, 2}}},
	    {4, false, {{STEREO, 2}}, {{STEREO, 4}}},
	    {4, true, {{STEREO, 2}, {MULTI, 4}}, {{STEREO, 4}}},
	};
	int failures = 0;
	for (const row &r : rows) {
		// Reset the shared system record so one row's head settings cannot leak into the next.
		g_system = {};
		g_system.head_view_count = r.views;
		std::vector<const char *> ext = {"XR_KHR_D3D11_enable"};
		if (r.display_info) {
			ext.push_back("XR_HVN_display_info");
		}
		XrInstance instance;
		// A failed creation counts as a wrong row, and continue skips enumeration on an instance
		// that does not exist.
		if (create_instance(ext, &instance) != XR_SUCCESS) {
			printf("views=%llu display_info=%d: instance creation failed\n", (unsigned long long)r.views,
			       (int)r.display_info);
			failures++;
			continue;
		}
		std::vector<view_config> got = view_configs(instance);
		const std::vector<view_config> &want = legacy ? r.with_legacy : r.plain;
		// Vector equality is ordered, so the same configs in another order also count as wrong.
		if (!(got == want)) {
			printf("views=%llu display_info=%d legacy=%d: got", (unsigned long long)r.views, (int)r.display_info,
			       (int)legacy);
			for (const view_config &c : got) {
				// Each config is printed as (hex type, view count) so the parent's failure message
				// shows what was enumerated.
				printf(" (0x%x, %u)", (unsigned)c.type, c.views);
			}
			printf("\n");
			failures++;
		}
		oxr_xrDestroyInstance(instance);
	}
	// Flush before returning so the buffered rows are written out before the child process ends.
	fflush(stdout);
	return failures;
}

// The child's exit code is its count of wrong rows, so 0 means every row matched; on failure the
// child's printed rows are attached to the assertion.
TEST(SystemViews, MatrixOfViewCountsDisplayInfoAndLegacyMapping)
{
	for (const char *legacy : {"0", "1"}) {
		SCOPED_TRACE(std::string("HVN_VIEW_CONFIG_LEGACY=") + legacy);
		hvn_test::child_result r = hvn_test::run_child("views_matrix", {{"HVN_VIEW_CONFIG_LEGACY", legacy}});
		EXPECT_EQ(r.exit_code, 0) << r.out;
	}
}

/*
 * Mode floor.
 */

struct floor_case
{
	const char *label;
	std::vector<mode_kind> modes;
	// Index into modes of the display's current mode.
	uint32_t current;
	// Number of views the session can submit.
	uint32_t views;
	bool pinned;
	bool service;
	// Mode index oxr_rendering_mode_floor must return.
	uint32_t expected;
};

TEST(ModeFloor, PerTable)
{
	// One-letter names keep each case's mode list on one line.
	const mode_kind F = mode_kind::flat_2d, S = mode_kind::stereo_3d, Q = mode_kind::quad_3d;
	// Worked case: {F, S, Q} with quad current and a 2-view session drops to index 1, the first 3D
	// mode with no more than 2 views. Pinning or service ownership keeps 2; with {F, Q, S} the
	// answer is 2; with {F, Q} no 3D mode fits, so 0.
	const floor_case cases[] = {
	    {"quad current, two-view session", {F, S, Q}, 2, 2, false, false, 1},
	    {"quad current, pinned", {F, S, Q}, 2, 2, true, false, 2},
	    {"quad current, service owns the display", {F, S, Q}, 2, 2, false, true, 2},
	    {"first two-view 3D mode after the quad", {F, Q, S}, 1, 2, false, false, 2},
	    {"no 3D mode small enough falls to 0", {F, Q}, 1, 2, false, false, 0},
	    {"current fits", {F, S, Q}, 1, 2, false, false, 1},
	    {"four-view session keeps the quad", {F, S, Q}, 2, 4, false, false, 2},
	    {"mono session: the 2D mode is no 3D mode", {F, S, Q}, 2, 1, false, false, 0},
	};
	for (const floor_case &c : cases) {
		SCOPED_TRACE(c.label);
		test_system::head_config hc;
		hc.modes = c.modes;
		hc.current_mode = c.current;
		hc.pins_rendering_mode = c.pinned;
		// A fresh head per case, destroyed at the end of the iteration.
		kvb_device *head = test_system::head_device_create(hc);
		ASSERT_NE(head, nullptr);
		// Arguments are head, service flag, current mode index, then the session's view count.
		EXPECT_EQ(oxr_rendering_mode_floor(head, c.service, c.current, c.views), c.expected);
		head->destroy(head);
	}
}

struct compromise_case
{
	const char *label;
	bool pinned;
	bool service;
	bool display_info;
	// Expected value of legacy_compromise; the fields after it are checked only when this is true.
	bool provisioned;
	uint32_t mode;
	bool floor_applied;
	float scale_x, scale_y;
	uint32_t view0_width;
};

TEST(ModeFloor, CompromiseProvisioningAtInstanceCreation)
{
	// A legacy app on a quad display is floored to mode 1 with scale 0.5 x 1.0; a pinned or
	// service-owned quad stays at mode 2 with 0.5 x 0.5. View 0 is 1920 wide in all three, and a
	// display-info app gets nothing.
	const compromise_case cases[] = {
	    {"legacy app on a quad display", false, false, false, true, 1, true, 0.5f, 1.0f, 1920},
	    {"device pins the quad", true, false, false, true, 2, false, 0.5f, 0.5f, 1920},
	    {"service owns the quad", false, true, false, true, 2, false, 0.5f, 0.5f, 1920},
	    {"display-info app gets no compromise", false, false, true, false, 0, false, 0, 0, 0},
	};
	for (const compromise_case &c : cases) {
		SCOPED_TRACE(c.label);
		g_system = {};
		g_system.system.head.modes = {mode_kind::flat_2d, mode_kind::stereo_3d, mode_kind::quad_3d};
		g_system.system.head.current_mode = 2;
		g_system.system.head.pins_rendering_mode = c.pinned;
		g_system.system.service_mode = c.service;
		g_system.head_view_count = 4;
		std::vector<const char *> ext = {"XR_KHR_D3D11_enable"};
		if (c.display_info) {
			ext.push_back("XR_HVN_display_info");
		}
		// Clear the log first so log_count below sees only lines from this instance creation.
		log_lines_clear();
		XrInstance instance;
		ASSERT_EQ(create_instance(ext, &instance), XR_SUCCESS);
		struct oxr_system *sys = &inst_of(instance)->system;
		const kvb_system_compositor_info &info = sys->xsysc->info;
		EXPECT_EQ(info.legacy_compromise, c.provisioned);
		if (c.provisioned) {
			EXPECT_EQ(sys->provisioned_mode_index, c.mode);
			EXPECT_EQ(sys->mode_floor_applied, c.floor_applied);
			// The multiview flag is expected exactly when mode 2 (the quad) is the provisioned
			// mode.
			EXPECT_EQ(sys->provisioned_mode_multiview, c.mode == 2);
			EXPECT_FLOAT_EQ(info.compromise_view_scale_x, c.scale_x);
			EXPECT_FLOAT_EQ(info.compromise_view_scale_y, c.scale_y);
			EXPECT_EQ(info.compromise_view0_width, c.view0_width);
			EXPECT_EQ(sys->views[0].recommendedImageRectWidth, c.view0_width);
		}
		// The floor message must appear once when the floor is applied and not at all otherwise,
		// including the unprovisioned case.
		EXPECT_EQ(log_count("#1510 legacy mode floor: mode 2 ('Quad 3D', 4 views) cannot be filled by a 2-view "
		                    "legacy submission - mode 1 ('3D') provisioned instead"),
		          c.floor_applied ? 1u : 0u);
		oxr_xrDestroyInstance(instance);
	}
}

// Creates a session on system id 1 with no graphics binding chained; a failure is recorded but the
// handle is still returned.
XrSession
headless_session(XrInstance instance)
{
	XrSessionCreateInfo info = {XR_TYPE_SESSION_CREATE_INFO};
	info.systemId = 1;
	XrSession session = XR_NULL_HANDLE;
	EXPECT_EQ(oxr_xrCreateSession(instance, &info, &session), XR_SUCCESS);
	return session;
}

struct begin_floor_case
{
	const char *label;
	bool display_info;
	bool pinned;
	// Rendering mode the head must be in after xrBeginSession.
	uint32_t mode_after;
	// Exact log line that must appear once during begin.
	const char *warning;
	// Whether begin must queue a rendering-mode-changed event.
	bool mode_event;
};

TEST(ModeFloor, AtSessionBegin)
{
	// Only the display-info, unpinned case switches with an event; the pinned case keeps mode 2
	// and only warns; the legacy case moves to mode 1 from the provisioned floor without an event.
	const begin_floor_case cases[] = {
	    {"stereo session moves the display off the quad", true, false, 1,
	     "oxr: MODE FLOOR (#1499) - rendering mode 2 ('Quad 3D', 4 views) cannot be filled by a 2-view session (view "
	     "config 0x00000002); switching to mode 1 ('3D', 2 views)",
	     true},
	    {"pinned device keeps the quad and warns", true, true, 2,
	     "oxr: session in an UNFILLABLE rendering mode (#1499): mode 2 ('Quad 3D') has 4 views, this session can "
	     "submit 2",
	     false},
	    {"legacy session takes the provisioned floor", false, false, 1,
	     "oxr: LEGACY mode floor (#1510) - rendering mode 2 ('Quad 3D', 4 views) cannot be filled by a 2-view legacy "
	     "submission; switching to mode 1 ('3D', 2 views)",
	     false},
	};
	for (const begin_floor_case &c : cases) {
		SCOPED_TRACE(c.label);
		g_system = {};
		g_system.system.head.modes = {mode_kind::flat_2d, mode_kind::stereo_3d, mode_kind::quad_3d};
		g_system.system.head.current_mode = 2;
		g_system.system.head.pins_rendering_mode = c.pinned;
		g_system.head_view_count = 4;
		// Every case starts from a 4-view head in quad mode 2; only pinning and display info vary.
		std::vector<const char *> ext = {"XR_PLX_headless"};
		if (c.display_info) {
			ext.push_back("XR_HVN_display_info");
		}
		XrInstance instance;
		ASSERT_EQ(create_instance(ext, &instance), XR_SUCCESS);
		XrSession session = headless_session(instance);
		// Drain creation's events and clear logs first, so the checks below see only what begin
		// produced.
		drain_events(instance);
		log_lines_clear();
		XrSessionBeginInfo begin = {XR_TYPE_SESSION_BEGIN_INFO};
		begin.primaryViewConfigurationType = STEREO;
		ASSERT_EQ(oxr_xrBeginSession(session, &begin), XR_SUCCESS);
		kvb_device *head = inst_of(instance)->xsysd->static_roles.head;
		EXPECT_EQ(head->hmd->current_rendering_mode, c.mode_after);
		EXPECT_EQ(log_count(c.warning), 1u);
		std::vector<int64_t> events = drain_events(instance);
		bool saw_mode_event = false;
		for (int64_t e : events) {
			// The drained list is compared against the negated mode-changed structure type.
			saw_mode_event |= e == -(int64_t)XR_TYPE_EVENT_DATA_RENDERING_MODE_CHANGED_HVN;
		}
		EXPECT_EQ(saw_mode_event, c.mode_event);
		oxr_xrDestroyInstance(instance);
	}
}

/*
 * Refusals and identity.
 */

struct refusal_case
{
	const char *label;
	uint64_t views;
	uint64_t head_blend_modes;
	uint8_t compositor_blend_modes;
	const char *message;
};

// Each case exceeds one limit by one: 9 views against at most 8, or 4 blend modes against at most
// 3, on the head or the compositor.
TEST(SystemFillIn, RefusesHeadsTheRecordCannotHold)
{
	const refusal_case cases[] = {
	    {"nine views", 9, 0, 0, "Head device 'Test Head' reports 9 views, at most 8 are supported"},
	    {"four head blend modes", 0, 4, 0, "Head device 'Test Head' reports 4 blend modes, at most 3 are supported"},
	    {"four compositor blend modes", 0, 0, 4, "The system compositor reports 4 blend modes, at most 3 are supported"},
	};
	for (const refusal_case &c : cases) {
		SCOPED_TRACE(c.label);
		g_system = {};
		g_system.head_view_count = c.views;
		g_system.head_blend_mode_count = c.head_blend_modes;
		g_system.compositor_blend_mode_count = c.compositor_blend_modes;
		XrInstance instance = XR_NULL_HANDLE;
		XrResult ret = XR_SUCCESS;
		// stderr is captured so the refusal message can be searched.
		std::string err = capture_stderr([&] { ret = create_instance({"XR_KHR_D3D11_enable"}, &instance); });
		EXPECT_EQ(ret, XR_ERROR_RUNTIME_FAILURE);
		EXPECT_NE(err.find(c.message), std::string::npos) << err;
		// A refused creation must leave the output handle null.
		EXPECT_EQ(instance, XR_NULL_HANDLE);
	}
	g_system = {};
	// The limit itself is accepted: with display info the last config reported carries all 8
	// views.
	g_system.head_view_count = 8;
	XrInstance instance = XR_NULL_HANDLE;
	EXPECT_EQ(create_instance({"XR_KHR_D3D11_enable", "XR_HVN_display_info"}, &instance), XR_SUCCESS);
	EXPECT_EQ(view_configs(instance).back().views, 8u);
	oxr_xrDestroyInstance(instance);
}

TEST(SystemIdentity, SystemIdAndFormFactor)
{
	g_system = {};
	XrInstance instance;
	ASSERT_EQ(create_instance({"XR_KHR_D3D11_enable"}, &instance), XR_SUCCESS);

	XrSystemGetInfo get = {XR_TYPE_SYSTEM_GET_INFO};
	get.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
	XrSystemId id = 0;
	EXPECT_EQ(oxr_xrGetSystem(instance, &get, &id), XR_SUCCESS);
	// Only system id 1 exists.
	EXPECT_EQ(id, 1u);

	get.formFactor = XR_FORM_FACTOR_HANDHELD_DISPLAY;
	XrResult ret = XR_SUCCESS;
	std::string err = capture_stderr([&] { ret = oxr_xrGetSystem(instance, &get, &id); });
	EXPECT_EQ(ret, XR_ERROR_FORM_FACTOR_UNSUPPORTED);
	// Form factors are HMD = 1 and handheld = 2 in OpenXR, so the message reports the handheld
	// request against the one system's HMD form factor.
	EXPECT_NE(err.find("no matching system (given: 2, first: 1)"), std::string::npos) << err;

	XrSystemProperties props = {XR_TYPE_SYSTEM_PROPERTIES};
	// Any system id other than 1 is invalid.
	err = capture_stderr([&] { ret = oxr_xrGetSystemProperties(instance, 2, &props); });
	EXPECT_EQ(ret, XR_ERROR_SYSTEM_INVALID);
	EXPECT_NE(err.find("Invalid system 2"), std::string::npos) << err;

	// Display info chained without the extension is left alone; the
	// eye-tracking capabilities are filled on any instance.
	XrDisplayInfoHVN display = {XR_TYPE_DISPLAY_INFO_HVN};
	display.displayPixelWidth = 77;
	XrEyeTrackingModeCapabilitiesHVN eye = {XR_TYPE_EYE_TRACKING_MODE_CAPABILITIES_HVN, &display};
	props.next = &eye;
	EXPECT_EQ(oxr_xrGetSystemProperties(instance, 1, &props), XR_SUCCESS);
	EXPECT_EQ(display.displayPixelWidth, 77u);
	// Two capability bits set, with mode 1 as default.
	EXPECT_EQ(eye.supportedModes, 0x3u);
	EXPECT_EQ(eye.defaultMode, 1u);
	EXPECT_EQ(props.graphicsProperties.maxLayerCount, (uint32_t)KVB_MAX_LAYERS);
	oxr_xrDestroyInstance(instance);
}

} // namespace

int
main(int argc, char **argv)
{
	session_fixture_init();
	int exit_code = 0;
	// When launched as a child, child_main runs the named entry and supplies its exit code;
	// otherwise it returns false and the gtest run proceeds.
	if (hvn_test::child_main({{"views_matrix", views_matrix_child}}, &exit_code)) {
		return exit_code;
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

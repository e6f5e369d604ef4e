// The input layer through its entry points, against scripted controllers.
#include "oxr_input_fixture.h"

#include "oxr_binding.h"
#include "oxr_conformance.h"
#include "oxr_input_transform.h"
#include "oxr_interaction_profiles.h"
#include "oxr_session.h"

#include <cmath>
#include <functional>
#include <cstring>

using namespace input_fixture;

namespace {

// Both versions serve as columns of the acceptance table; instance_guard defaults to 1.1.
const XrVersion API_1_0 = XR_MAKE_VERSION(1, 0, 0);
const XrVersion API_1_1 = XR_MAKE_VERSION(1, 1, 0);

// Profile paths passed to suggest and path by most of the tests below.
const char *SIMPLE = "/interaction_profiles/khr/simple_controller";
const char *VIVE = "/interaction_profiles/htc/vive_controller";

// Destroys the instance at scope exit, also when an ASSERT returns early; construction goes
// through make_instance, so it also resets g_script.
struct instance_guard
{
	XrInstance inst;
	explicit instance_guard(const std::vector<const char *> &ext, XrVersion api = API_1_1)
	    : inst(make_instance(ext, api))
	{}
	~instance_guard() { oxr_xrDestroyInstance(inst); }
};

/*
 * Profile table.
 */

TEST(InputProfiles, PathIdsFollowTheTableOrder)
{
	// An instance is created so that path() has one to convert with.
	instance_guard g({});
	// Pins exact path ids: template i has id 7 + i. Adding or removing a profile shifts these
	// numbers, and it also shifts the select click id checked below.
	for (size_t i = 0; i < OXR_INTERACTION_PROFILE_TEMPLATE_COUNT; i++) {
		EXPECT_EQ(oxr_interaction_profile_templates[i].path, (XrPath)(7 + i))
		    << oxr_interaction_profile_templates[i].path_string;
	}
	EXPECT_EQ(path(g.inst, "/user/hand/left/input/select/click"), (XrPath)40);
}

// One row per template, in table order; each result column is XR_SUCCESS or
// XR_ERROR_PATH_UNSUPPORTED.
struct acceptance_row
{
	const char *profile;
	const char *extension; // enables the profile, or nullptr
	XrResult api_1_0;      // without the extension
	XrResult api_1_1;      // without the extension
	XrResult with_extension;
};

// Calls each template's ext_check_fn directly in three cases: 1.0 alone, 1.1 alone, and 1.0 with
// the row's extension. The pico4 row, for example, reads NO, OK, OK: refused on 1.0, accepted on
// 1.1, and accepted on 1.0 once its extension is set.
TEST(InputProfiles, AcceptancePerApiVersionAndExtension)
{
	const XrResult OK = XR_SUCCESS;
	const XrResult NO = XR_ERROR_PATH_UNSUPPORTED;
	// Rows with NO in every column, such as vive_tracker_htcx and microsoft hand_interaction, are
	// never accepted by this check; a nullptr extension leaves the third case with the same empty
	// flags as the first.
	const acceptance_row rows[] = {
	    {"/interaction_profiles/bytedance/pico4_controller", "XR_BD_controller_interaction", NO, OK, OK},
	    {"/interaction_profiles/bytedance/pico_g3_controller", "XR_BD_controller_interaction", NO, OK, OK},
	    {"/interaction_profiles/bytedance/pico_neo3_controller", "XR_BD_controller_interaction", NO, OK, OK},
	    {"/interaction_profiles/ext/eye_gaze_interaction", "XR_EXT_eye_gaze_interaction", NO, NO, OK},
	    {"/interaction_profiles/ext/hand_interaction_ext", "XR_EXT_hand_interaction", NO, NO, OK},
	    {"/interaction_profiles/facebook/touch_controller_pro", "XR_FB_touch_controller_pro", NO, NO, OK},
	    {"/interaction_profiles/google/daydream_controller", nullptr, OK, OK, OK},
	    {"/interaction_profiles/hp/mixed_reality_controller", "XR_EXT_hp_mixed_reality_controller", NO, OK, OK},
	    {"/interaction_profiles/htc/vive_controller", nullptr, OK, OK, OK},
	    {"/interaction_profiles/htc/vive_cosmos_controller", "XR_HTC_vive_cosmos_controller_interaction", NO, OK, OK},
	    {"/interaction_profiles/htc/vive_focus3_controller", "XR_HTC_vive_focus3_controller_interaction", NO, OK, OK},
	    {"/interaction_profiles/htc/vive_pro", nullptr, OK, OK, OK},
	    {"/interaction_profiles/htc/vive_tracker_htcx", nullptr, NO, NO, NO},
	    {"/interaction_profiles/khr/simple_controller", nullptr, OK, OK, OK},
	    {"/interaction_profiles/meta/touch_controller_plus", "XR_META_touch_controller_plus", NO, NO, OK},
	    {"/interaction_profiles/meta/touch_controller_quest_1_rift_s", nullptr, OK, OK, OK},
	    {"/interaction_profiles/meta/touch_controller_quest_2", nullptr, OK, OK, OK},
	    {"/interaction_profiles/meta/touch_controller_rift_cv1", nullptr, OK, OK, OK},
	    {"/interaction_profiles/meta/touch_plus_controller", nullptr, OK, OK, OK},
	    {"/interaction_profiles/meta/touch_pro_controller", nullptr, OK, OK, OK},
	    {"/interaction_profiles/microsoft/hand_interaction", nullptr, NO, NO, NO},
	    {"/interaction_profiles/microsoft/motion_controller", nullptr, OK, OK, OK},
	    {"/interaction_profiles/microsoft/xbox_controller", nullptr, OK, OK, OK},
	    {"/interaction_profiles/ml/ml2_controller", "XR_ML_ml2_controller_interaction", NO, OK, OK},
	    {"/interaction_profiles/plxx/ball_on_a_stick_controller", "XR_PLXX_ball_on_a_stick_controller", NO, NO, OK},
	    {"/interaction_profiles/plxx/blubur_s1_plxx", nullptr, OK, OK, OK},
	    {"/interaction_profiles/plxx/hydra", "XR_PLXX_hydra", NO, NO, OK},
	    {"/interaction_profiles/plxx/oculus_remote", "XR_PLXX_oculus_remote", NO, NO, OK},
	    {"/interaction_profiles/oculus/go_controller", nullptr, OK, OK, OK},
	    {"/interaction_profiles/oculus/touch_controller", nullptr, OK, OK, OK},
	    {"/interaction_profiles/oppo/mr_controller_oppo", "XR_OPPO_controller_interaction", NO, NO, OK},
	    {"/interaction_profiles/samsung/odyssey_controller", "XR_EXT_samsung_odyssey_controller", NO, OK, OK},
	    {"/interaction_profiles/valve/index_controller", nullptr, OK, OK, OK},
	};
	// The test stops if the row count differs from the table, so every new template needs a new
	// row here.
	ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), (size_t)OXR_INTERACTION_PROFILE_TEMPLATE_COUNT);
	for (size_t i = 0; i < OXR_INTERACTION_PROFILE_TEMPLATE_COUNT; i++) {
		const acceptance_row &r = rows[i];
		// The table order is the row order.
		EXPECT_STREQ(oxr_interaction_profile_templates[i].path_string, r.profile);
		struct oxr_instance_extensions none = {};
		struct oxr_instance_extensions with = {};
		if (r.extension != nullptr) {
			// Sets only the flag whose table name matches; a name absent from the extension table
			// leaves with empty, identical to none.
			for (size_t e = 0; e < OXR_EXTENSION_COUNT; e++) {
				if (strcmp(oxr_extension_table[e].name, r.extension) == 0) {
					with.flags[e] = true;
				}
			}
		}
		// The extension is tried only together with 1.0, so 1.1 plus the extension is not checked
		// here.
		const struct
		{
			const struct oxr_instance_extensions *ext;
			XrVersion api;
			XrResult expected;
			const char *label;
		} cases[] = {{&none, API_1_0, r.api_1_0, "1.0"}, {&none, API_1_1, r.api_1_1, "1.1"},
		             {&with, API_1_0, r.with_extension, "1.0 + extension"}};
		for (const auto &c : cases) {
			bool supported = false, enabled = false;
			oxr_interaction_profile_templates[i].ext_check_fn(c.ext, c.api, &supported, &enabled);
			// A profile counts as accepted only when both out flags are set.
			XrResult got = supported && enabled ? XR_SUCCESS : XR_ERROR_PATH_UNSUPPORTED;
			EXPECT_EQ(got, c.expected) << r.profile << " with " << c.label;
		}
	}
}

// Three refusals all return XR_ERROR_PATH_UNSUPPORTED and differ only in the logged text: a
// profile the runtime does not support, a profile whose extension is not enabled on 1.0, and a
// path that names no profile.
TEST(InputProfiles, RefusalMessagesThroughTheEntryPoint)
{
	instance_guard g({}, API_1_0);
	XrActionSet set = make_set(g.inst, "set");
	XrAction act = make_action(set, "act", XR_ACTION_TYPE_BOOLEAN_INPUT);
	// capture both keeps the log out of the test output and returns it; the result expectation
	// runs inside the lambda.
	std::string out = capture([&] {
		EXPECT_EQ(suggest(g.inst, "/interaction_profiles/htc/vive_tracker_htcx", {{act, "/user/hand/left/input/menu/click"}}),
		          XR_ERROR_PATH_UNSUPPORTED);
	});
	EXPECT_NE(out.find("used but XR_HTCX_vive_tracker_interaction not supported by runtime"), std::string::npos) << out;
	out = capture([&] {
		EXPECT_EQ(suggest(g.inst, "/interaction_profiles/plxx/hydra", {{act, "/user/hand/left/input/1/click"}}),
		          XR_ERROR_PATH_UNSUPPORTED);
	});
	EXPECT_NE(out.find("used but XR_PLXX_hydra not enabled"), std::string::npos) << out;
	out = capture([&] {
		EXPECT_EQ(suggest(g.inst, "/interaction_profiles/none/such", {{act, "/user/hand/left/input/1/click"}}),
		          XR_ERROR_PATH_UNSUPPORTED);
	});
	EXPECT_NE(out.find("is not a supported interaction profile"), std::string::npos) << out;
}

// One suggestion per row, each on its own instance; expected is the result of suggest.
struct path_row
{
	const char *label;
	std::vector<const char *> extensions;
	XrVersion api;
	const char *profile;
	const char *binding;
	XrResult expected;
};

// Per the rows: grip_surface needs 1.1 or XR_KHR_maintenance1. pinch_ext needs
// XR_EXT_hand_interaction, while palm_ext is refused even with it. Dpad paths need both
// binding_modification and dpad_binding, and the pico4 thumbstick has no dpad_center where the
// Vive trackpad has one.
TEST(InputProfiles, BindingPathValidity)
{
	const path_row rows[] = {
	    {"palm_ext never", {"XR_EXT_hand_interaction"}, API_1_1, SIMPLE, "/user/hand/left/input/palm_ext/pose",
	     XR_ERROR_PATH_UNSUPPORTED},
	    {"quest 2 paths on 1.0", {}, API_1_0, "/interaction_profiles/meta/touch_controller_quest_2",
	     "/user/hand/left/input/x/click", XR_ERROR_PATH_UNSUPPORTED},
	    {"quest 2 paths on 1.1", {}, API_1_1, "/interaction_profiles/meta/touch_controller_quest_2",
	     "/user/hand/left/input/x/click", XR_SUCCESS},
	    {"grip_surface on 1.0", {}, API_1_0, SIMPLE, "/user/hand/left/input/grip_surface/pose",
	     XR_ERROR_PATH_UNSUPPORTED},
	    {"grip_surface with maintenance1", {"XR_KHR_maintenance1"}, API_1_0, SIMPLE,
	     "/user/hand/left/input/grip_surface/pose", XR_SUCCESS},
	    {"grip_surface on 1.1", {}, API_1_1, SIMPLE, "/user/hand/left/input/grip_surface/pose", XR_SUCCESS},
	    {"pinch without hand interaction", {}, API_1_1, SIMPLE, "/user/hand/left/input/pinch_ext/pose",
	     XR_ERROR_PATH_UNSUPPORTED},
	    {"pinch with hand interaction", {"XR_EXT_hand_interaction"}, API_1_1, SIMPLE,
	     "/user/hand/left/input/pinch_ext/pose", XR_SUCCESS},
	    {"right-only component on the left", {}, API_1_1, "/interaction_profiles/oculus/touch_controller",
	     "/user/hand/left/input/a/click", XR_ERROR_PATH_UNSUPPORTED},
	    {"oculus touch proximity on 1.0", {}, API_1_0, "/interaction_profiles/oculus/touch_controller",
	     "/user/hand/left/input/trigger/proximity", XR_ERROR_PATH_UNSUPPORTED},
	    {"oculus touch proximity_fb with extension", {"XR_FB_touch_controller_proximity"}, API_1_0,
	     "/interaction_profiles/oculus/touch_controller", "/user/hand/left/input/thumb_fb/proximity_fb", XR_SUCCESS},
	    {"system button without extension", {}, API_1_1, "/interaction_profiles/microsoft/motion_controller",
	     "/user/hand/left/input/system/click", XR_ERROR_PATH_UNSUPPORTED},
	    {"system button with extension", {"XR_PLXX_system_buttons"}, API_1_1,
	     "/interaction_profiles/microsoft/motion_controller", "/user/hand/left/input/system/click", XR_SUCCESS},
	    {"dpad path without dpad binding", {}, API_1_1, "/interaction_profiles/bytedance/pico4_controller",
	     "/user/hand/left/input/thumbstick/dpad_up", XR_ERROR_PATH_UNSUPPORTED},
	    {"dpad path with dpad binding", {"XR_KHR_binding_modification", "XR_EXT_dpad_binding"}, API_1_1,
	     "/interaction_profiles/bytedance/pico4_controller", "/user/hand/left/input/thumbstick/dpad_up", XR_SUCCESS},
	    {"no centre on a four-region stick", {"XR_KHR_binding_modification", "XR_EXT_dpad_binding"}, API_1_1,
	     "/interaction_profiles/bytedance/pico4_controller", "/user/hand/left/input/thumbstick/dpad_center",
	     XR_ERROR_PATH_UNSUPPORTED},
	    {"trackpad centre", {"XR_KHR_binding_modification", "XR_EXT_dpad_binding"}, API_1_1, VIVE,
	     "/user/hand/left/input/trackpad/dpad_center", XR_SUCCESS},
	    {"haptic output", {}, API_1_0, SIMPLE, "/user/hand/right/output/haptic", XR_SUCCESS},
	};
	// A fresh instance per row keeps one row's extensions and version from carrying over into the
	// next.
	for (const auto &r : rows) {
		instance_guard g(r.extensions, r.api);
		XrActionSet set = make_set(g.inst, "set");
		XrAction act = make_action(set, "act", XR_ACTION_TYPE_BOOLEAN_INPUT);
		EXPECT_EQ(suggest(g.inst, r.profile, {{act, r.binding}}), r.expected) << r.label;
	}
}

// Template 0 is pico4, as the acceptance test asserts by name for its first row.
TEST(InputProfiles, DpadChecksOfThePico4Profile)
{
	const oxr_interaction_profile_template *pico4 = &oxr_interaction_profile_templates[0];
	struct oxr_instance_extensions ext = {};
	// Only the BD flag is set, together with 1.0; the acceptance table shows that this is enough
	// to enable the profile.
	ext.BD_controller_interaction = true;
	// Passes the path with its length from strlen, since the profile path functions take both.
	auto check = [&](oxr_profile_path_fn fn, const char *p) { return fn(&ext, API_1_0, p, strlen(p)); };
	// dpad_path_fn accepts direction paths and dpad_emulator_fn accepts the stick they are
	// emulated on, but neither accepts dpad_center on this stick. subpath_fn does not take dpad
	// paths at all.
	EXPECT_TRUE(check(pico4->dpad_path_fn, "/user/hand/left/input/thumbstick/dpad_up"));
	EXPECT_TRUE(check(pico4->dpad_emulator_fn, "/user/hand/left/input/thumbstick"));
	EXPECT_FALSE(check(pico4->dpad_path_fn, "/user/hand/left/input/thumbstick/dpad_center"));
	EXPECT_FALSE(check(pico4->dpad_emulator_fn, "/user/hand/left/input/thumbstick/dpad_center"));
	EXPECT_FALSE(check(pico4->subpath_fn, "/user/hand/left/input/thumbstick/dpad_up"));
}

/*
 * Binding, localized names, bound sources.
 */

struct session_fixture : ::testing::Test
{
	XrInstance inst = XR_NULL_HANDLE;
	XrSession sess = XR_NULL_HANDLE;
	// Each test gets a fresh scripted instance, with conformance automation and action-set
	// priorities enabled, and a focused session made through make_session.
	void SetUp() override
	{
		inst = make_instance({"XR_EXT_conformance_automation", "XR_EXT_active_action_set_priority"});
		sess = make_session(inst);
	}
	// Only the instance is destroyed; the session made under it is never destroyed on its own.
	void TearDown() override { oxr_xrDestroyInstance(inst); }
	XrPath left() { return path(inst, "/user/hand/left"); }
	XrPath right() { return path(inst, "/user/hand/right"); }
};

using InputBinding = session_fixture;

// Both actions bind the parent trigger path, and the action type picks the component: click for
// the boolean, value for the float.
TEST_F(InputBinding, ClickOrValuePreferenceOnAParentPath)
{
	use_vive_controllers();
	XrActionSet set = make_set(inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT, {left(), right()});
	XrAction f = make_action(set, "f", XR_ACTION_TYPE_FLOAT_INPUT, {left(), right()});
	ASSERT_EQ(suggest(inst, VIVE, {{b, "/user/hand/left/input/trigger"}, {f, "/user/hand/left/input/trigger"}}),
	          XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	// Click pressed, value low: a boolean on the value would read false and a
	// float on the click would read 1.
	input(SLOT_VIVE_LEFT, KVB_INPUT_VIVE_TRIGGER_CLICK)->value.boolean = true;
	input(SLOT_VIVE_LEFT, KVB_INPUT_VIVE_TRIGGER_VALUE)->value.vec1 = 0.3f;
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	EXPECT_EQ(get_bool(sess, b, left()).currentState, XR_TRUE);
	EXPECT_FLOAT_EQ(get_float(sess, f, left()).currentState, 0.3f);
}

// The whichComponents bits follow OpenXR: 1 is the user path, 2 the interaction profile, 4 the
// component. The expected strings show how the runtime joins the parts, and that a haptic output
// is named by its component alone.
TEST_F(InputBinding, LocalizedNames)
{
	XrActionSet set = make_set(inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT);
	ASSERT_EQ(suggest(inst, SIMPLE, {{b, "/user/hand/left/input/select/click"}}), XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	const struct
	{
		XrInputSourceLocalizedNameFlags bits;
		const char *source;
		const char *expected;
	} rows[] = {
	    {7, "/user/hand/left/input/select/click", "Left Khronos Simple Controller Select"},
	    {1, "/user/hand/left/input/select/click", "Left"},
	    {4, "/user/hand/right/output/haptic", "Haptic"},
	    {6, "/user/hand/left/input/menu", "Khronos Simple Controller Menu"},
	    // A path no binding lists has no component word.
	    {5, "/user/hand/left/input/nothing", "Left"},
	};
	for (const auto &r : rows) {
		XrInputSourceLocalizedNameGetInfo info = {XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
		info.sourcePath = path(inst, r.source);
		info.whichComponents = r.bits;
		uint32_t count = 0;
		// The first call asks only for the size; the count includes the terminator.
		ASSERT_EQ(oxr_xrGetInputSourceLocalizedName(sess, &info, 0, &count, nullptr), XR_SUCCESS) << r.source;
		EXPECT_EQ(count, strlen(r.expected) + 1) << r.source;
		std::vector<char> buf(count);
		ASSERT_EQ(oxr_xrGetInputSourceLocalizedName(sess, &info, count, &count, buf.data()), XR_SUCCESS);
		EXPECT_STREQ(buf.data(), r.expected);
		// A capacity one short of the count is refused, checked for every name that is not empty.
		if (count > 1) {
			EXPECT_EQ(oxr_xrGetInputSourceLocalizedName(sess, &info, count - 1, &count, buf.data()),
			          XR_ERROR_SIZE_INSUFFICIENT);
		}
	}
}

// any has no subaction paths and keeps all three of its bindings. only_left declares only the left
// hand, so its right-hand menu binding is not counted.
TEST_F(InputBinding, BoundSourcesAndSubactionRestriction)
{
	XrActionSet set = make_set(inst, "set");
	XrAction any = make_action(set, "any", XR_ACTION_TYPE_BOOLEAN_INPUT);
	XrAction only_left = make_action(set, "only_left", XR_ACTION_TYPE_BOOLEAN_INPUT, {left()});
	ASSERT_EQ(suggest(inst, SIMPLE,
	                  {{any, "/user/hand/left/input/select/click"},
	                   {any, "/user/hand/right/input/select/click"},
	                   {any, "/user/hand/right/input/menu/click"},
	                   {only_left, "/user/hand/left/input/menu/click"},
	                   {only_left, "/user/hand/right/input/menu/click"}}),
	          XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);

	XrBoundSourcesForActionEnumerateInfo info = {XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
	info.action = any;
	uint32_t count = 0;
	// Two-call idiom: the size first, then a buffer one short, refused with
	// XR_ERROR_SIZE_INSUFFICIENT, then the full read.
	ASSERT_EQ(oxr_xrEnumerateBoundSourcesForAction(sess, &info, 0, &count, nullptr), XR_SUCCESS);
	ASSERT_EQ(count, 3u);
	std::vector<XrPath> sources(count);
	EXPECT_EQ(oxr_xrEnumerateBoundSourcesForAction(sess, &info, count - 1, &count, sources.data()),
	          XR_ERROR_SIZE_INSUFFICIENT);
	ASSERT_EQ(oxr_xrEnumerateBoundSourcesForAction(sess, &info, count, &count, sources.data()), XR_SUCCESS);
	// Left-hand cache first, then the right hand's in binding order (menu
	// rows come before select rows in the profile).
	EXPECT_EQ(sources[0], path(inst, "/user/hand/left/input/select/click"));
	EXPECT_EQ(sources[1], path(inst, "/user/hand/right/input/menu/click"));
	EXPECT_EQ(sources[2], path(inst, "/user/hand/right/input/select/click"));

	info.action = only_left;
	ASSERT_EQ(oxr_xrEnumerateBoundSourcesForAction(sess, &info, 0, &count, nullptr), XR_SUCCESS);
	EXPECT_EQ(count, 1u) << "only the left-hand cache is bound";

	XrInteractionProfileState state = {XR_TYPE_INTERACTION_PROFILE_STATE};
	ASSERT_EQ(oxr_xrGetCurrentInteractionProfile(sess, left(), &state), XR_SUCCESS);
	EXPECT_EQ(state.interactionProfile, path(inst, SIMPLE));
	// No device holds the gamepad role, so the profile query still succeeds and reports
	// XR_NULL_PATH.
	ASSERT_EQ(oxr_xrGetCurrentInteractionProfile(sess, path(inst, "/user/gamepad"), &state), XR_SUCCESS);
	EXPECT_EQ(state.interactionProfile, (XrPath)XR_NULL_PATH);
}

// A second suggestion for the same profile replaces the whole list: select is no longer bound,
// only menu is.
TEST_F(InputBinding, SecondSuggestionReplacesTheFirst)
{
	XrActionSet set = make_set(inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT);
	ASSERT_EQ(suggest(inst, SIMPLE, {{b, "/user/hand/left/input/select/click"}}), XR_SUCCESS);
	ASSERT_EQ(suggest(inst, SIMPLE, {{b, "/user/hand/left/input/menu/click"}}), XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	XrBoundSourcesForActionEnumerateInfo info = {XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
	info.action = b;
	XrPath sources[4];
	uint32_t count = 0;
	ASSERT_EQ(oxr_xrEnumerateBoundSourcesForAction(sess, &info, 4, &count, sources), XR_SUCCESS);
	ASSERT_EQ(count, 1u);
	EXPECT_EQ(sources[0], path(inst, "/user/hand/left/input/menu/click"));
}

// A roles change seen at sync rebinds every action to the profile of the
// devices now in the roles: the current interaction profile changes, the new
// device's input drives the action and the old one's no longer does.
TEST_F(InputBinding, RolesChangeRebindsAtSync)
{
	// The rows run in order on one session. Rows 1 and 2 use the simple controllers set before
	// attach, and rows 3 and 4 use the Vive ones.
	XrActionSet set = make_set(inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT, {left()});
	ASSERT_EQ(suggest(inst, SIMPLE, {{b, "/user/hand/left/input/select/click"}}), XR_SUCCESS);
	ASSERT_EQ(suggest(inst, VIVE, {{b, "/user/hand/left/input/trigger/click"}}), XR_SUCCESS);
	use_simple_controllers();
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);

	struct row
	{
		const char *what;
		bool vive_roles; // switch the hand roles to the Vive controllers first
		bool simple_pressed, vive_pressed;
		const char *profile;
		XrBool32 expected;
	};
	const row rows[] = {
	    {"simple in the roles, its select pressed", false, true, false, SIMPLE, XR_TRUE},
	    {"simple in the roles, only the vive trigger pressed", false, false, true, SIMPLE, XR_FALSE},
	    {"vive in the roles, only the simple select pressed", true, true, false, VIVE, XR_FALSE},
	    {"vive in the roles, its trigger pressed", true, false, true, VIVE, XR_TRUE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// Switches only once, in row 3; row 4 runs with the same roles and the same generation.
		if (r.vive_roles && g_script.roles.left != SLOT_VIVE_LEFT) {
			use_vive_controllers();
		}
		// Both devices' inputs are written in every row, so each expectation shows which device
		// the binding reads.
		input(SLOT_SIMPLE_LEFT, KVB_INPUT_SIMPLE_SELECT_CLICK)->value.boolean = r.simple_pressed;
		input(SLOT_VIVE_LEFT, KVB_INPUT_VIVE_TRIGGER_CLICK)->value.boolean = r.vive_pressed;
		ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
		XrInteractionProfileState state = {XR_TYPE_INTERACTION_PROFILE_STATE};
		ASSERT_EQ(oxr_xrGetCurrentInteractionProfile(sess, left(), &state), XR_SUCCESS);
		EXPECT_EQ(state.interactionProfile, path(inst, r.profile));
		EXPECT_EQ(get_bool(sess, b, left()).currentState, r.expected);
	}
}

// How many interaction-profile events the instance's queue holds now (the
// queue is drained). The fixture's session has no runtime session to poll,
// so it is out of the session list while the queue is read.
static int
profile_events(XrInstance instance, XrSession session)
{
	// The session is taken out before polling and put back afterwards; a call whose count is
	// ignored serves only to drain the queue.
	auto *inst = (oxr_instance *)oxr_handle_address((uint64_t)instance);
	auto *sess = (oxr_session *)oxr_handle_address((uint64_t)session);
	oxr_session_list_remove(inst, sess);
	int n = 0;
	XrEventDataBuffer ev = {XR_TYPE_EVENT_DATA_BUFFER};
	// Polls until no event is returned, at most 64 times; ev is reset each time so the next poll
	// starts from a clean buffer header.
	for (int guard = 0; guard < 64 && oxr_xrPollEvent(instance, &ev) == XR_SUCCESS; guard++) {
		n += ev.type == XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED ? 1 : 0;
		ev = {XR_TYPE_EVENT_DATA_BUFFER};
	}
	oxr_session_list_add(inst, sess);
	return n;
}

// The interaction-profile event may only be queued during xrSyncActions:
// whatever changed the profile (attachment, the device roles), the
// application sees the event after its next sync that goes through, once.
TEST_F(InputBinding, ProfileEventsAreQueuedOnlyBySync)
{
	XrActionSet set = make_set(inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT, {left()});
	ASSERT_EQ(suggest(inst, SIMPLE, {{b, "/user/hand/left/input/select/click"}}), XR_SUCCESS);
	ASSERT_EQ(suggest(inst, VIVE, {{b, "/user/hand/left/input/trigger/click"}}), XR_SUCCESS);
	use_simple_controllers();
	// Drains any events already queued, so the counts below start at zero.
	profile_events(inst, sess);

	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	EXPECT_EQ(profile_events(inst, sess), 0) << "attachment bound a profile: not seen before a sync";
	// A set made after attach is refused by sync with XR_ERROR_ACTIONSET_NOT_ATTACHED; capture
	// keeps that log out of the test output.
	XrActionSet not_attached = make_set(inst, "late");
	capture([&] { EXPECT_EQ(sync(sess, {not_attached}), XR_ERROR_ACTIONSET_NOT_ATTACHED); });
	EXPECT_EQ(profile_events(inst, sess), 0) << "a refused sync queues nothing";
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	EXPECT_EQ(profile_events(inst, sess), 1);
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	EXPECT_EQ(profile_events(inst, sess), 0) << "no change, no event";

	// A roles change alone queues nothing; the event appears only after the sync that sees the new
	// generation.
	use_vive_controllers();
	EXPECT_EQ(profile_events(inst, sess), 0);
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	EXPECT_EQ(profile_events(inst, sess), 1) << "the roles changed the profile within this sync";
}

// A device whose own profile the application did not suggest is bound
// through the first of its alternate binding profiles that the application
// did suggest, with the input names translated by that alternate.
TEST_F(InputBinding, AlternateBindingProfileOfADevice)
{
	// Pairs the simple select click with the Vive trigger click; alternates[1] names the simple
	// controller profile (device name 9) and carries that single pair.
	kvb_binding_input_pair pairs[] = {{KVB_INPUT_SIMPLE_SELECT_CLICK, KVB_INPUT_VIVE_TRIGGER_CLICK}};
	kvb_binding_profile alternates[2] = {};
	alternates[0].name = 12345; // a profile nobody suggested: skipped
	alternates[1].name = 9;     // the simple controller
	alternates[1].inputs = pairs;
	alternates[1].input_count = 1;
	// The alternates live on this test's stack, so the guard clears them from the Vive device at
	// scope exit, also after a failed ASSERT, and before TearDown destroys the device.
	struct alternates_guard
	{
		kvb_device *xdev;
		~alternates_guard()
		{
			xdev->binding_profiles = nullptr;
			xdev->binding_profile_count = 0;
		}
	} guard{g_script.devices[SLOT_VIVE_LEFT]};
	guard.xdev->binding_profiles = alternates;
	guard.xdev->binding_profile_count = 2;

	// The Vive controllers take the hands before attach, and only SIMPLE is suggested, so the
	// device's own profile has no suggestion.
	use_vive_controllers();
	XrActionSet set = make_set(inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT, {left()});
	ASSERT_EQ(suggest(inst, SIMPLE, {{b, "/user/hand/left/input/select/click"}}), XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);

	XrInteractionProfileState state = {XR_TYPE_INTERACTION_PROFILE_STATE};
	ASSERT_EQ(oxr_xrGetCurrentInteractionProfile(sess, left(), &state), XR_SUCCESS);
	EXPECT_EQ(state.interactionProfile, path(inst, SIMPLE));
	// Pressing and then releasing shows that the binding reads the live trigger value rather than
	// one fixed at attach.
	for (bool pressed : {true, false}) {
		SCOPED_TRACE(pressed ? "trigger pressed" : "trigger released");
		input(SLOT_VIVE_LEFT, KVB_INPUT_VIVE_TRIGGER_CLICK)->value.boolean = pressed;
		ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
		XrActionStateBoolean st = get_bool(sess, b, left());
		EXPECT_EQ(st.isActive, XR_TRUE);
		EXPECT_EQ(st.currentState, pressed ? XR_TRUE : XR_FALSE);
	}
}

// A pose action asked without a subaction path follows the first top-level
// path (left before right) that has a bound pose: left when both hands are
// bound, right when only the right hand's pose was suggested.
TEST_F(InputBinding, AnyPoseFollowsTheFirstBoundHand)
{
	struct row
	{
		const char *what;
		std::vector<const char *> bindings;
		int slot; // the device whose pose the any-path state reads
	};
	// In the first row the right-hand binding is listed first, yet the left hand wins: the order
	// follows the top-level paths, not the bindings.
	const row rows[] = {
	    {"both hands bound", {"/user/hand/right/input/grip/pose", "/user/hand/left/input/grip/pose"}, SLOT_SIMPLE_LEFT},
	    {"only the right hand bound", {"/user/hand/right/input/grip/pose"}, SLOT_SIMPLE_RIGHT},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// Each row builds its own instance and session, so its suggestion and attach start fresh;
		// make_instance resets the roles, which use_simple_controllers then sets again.
		XrInstance i = make_instance({});
		XrSession s = make_session(i);
		use_simple_controllers();
		XrActionSet set = make_set(i, "set");
		XrAction pose = make_action(set, "pose", XR_ACTION_TYPE_POSE_INPUT,
		                            {path(i, "/user/hand/left"), path(i, "/user/hand/right")});
		std::vector<std::pair<XrAction, const char *>> bindings;
		for (const char *b : r.bindings) {
			bindings.push_back({pose, b});
		}
		ASSERT_EQ(suggest(i, SIMPLE, bindings), XR_SUCCESS);
		ASSERT_EQ(attach(s, {set}), XR_SUCCESS);
		ASSERT_EQ(sync(s, {set}), XR_SUCCESS);

		// Calls the internal pose lookup with the any flag to see which device input it picks,
		// since the public getters do not show the device.
		oxr_action_input *in = nullptr;
		oxr_subaction_paths any = {};
		any.any = true;
		auto *os = (oxr_session *)oxr_handle_address((uint64_t)s);
		auto *act = (oxr_action *)oxr_handle_address((uint64_t)pose);
		ASSERT_EQ(oxr_action_get_pose_input(os, act->act_key, &any, &in), XR_SUCCESS);
		ASSERT_NE(in, nullptr);
		EXPECT_EQ(in->xdev, g_script.devices[r.slot]);
		// This instance has no guard, so it is destroyed by hand.
		oxr_xrDestroyInstance(i);
	}
}

/*
 * Sync and combine rules.
 */

using InputSync = session_fixture;

// The expected times pin the combine. When both inputs hold the same value, the result carries
// select's time (row 3: 7000, row 4: 4000, though 4000 is earlier). When the inputs differ, it
// keeps menu's time (row 1: 3000, row 2: 5000).
TEST_F(InputSync, BooleanTimestampsOfTwoInputsOnOneCache)
{
	XrActionSet set = make_set(inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT, {left()});
	ASSERT_EQ(suggest(inst, SIMPLE,
	                  {{b, "/user/hand/left/input/menu/click"}, {b, "/user/hand/left/input/select/click"}}),
	          XR_SUCCESS);
	// A second attached set lets a sync leave set inactive between rows.
	XrActionSet other = make_set(inst, "other");
	make_action(other, "o", XR_ACTION_TYPE_BOOLEAN_INPUT);
	ASSERT_EQ(attach(sess, {set, other}), XR_SUCCESS);
	// Inputs are combined in binding order: menu first, then select.
	const struct
	{
		bool menu;
		int64_t menu_t;
		bool select;
		int64_t select_t;
		bool value;
		int64_t time;
	} rows[] = {
	    {false, 3000, true, 5000, true, 3000},
	    {true, 5000, false, 3000, true, 5000},
	    {false, 3000, false, 7000, false, 7000},
	    {true, 9000, true, 4000, true, 4000},
	};
	for (const auto &r : rows) {
		// Each row starts from an inactive cache (a sync without the set).
		ASSERT_EQ(sync(sess, {other}), XR_SUCCESS);
		input(SLOT_SIMPLE_LEFT, KVB_INPUT_SIMPLE_MENU_CLICK)->value.boolean = r.menu;
		input(SLOT_SIMPLE_LEFT, KVB_INPUT_SIMPLE_MENU_CLICK)->timestamp = r.menu_t;
		input(SLOT_SIMPLE_LEFT, KVB_INPUT_SIMPLE_SELECT_CLICK)->value.boolean = r.select;
		input(SLOT_SIMPLE_LEFT, KVB_INPUT_SIMPLE_SELECT_CLICK)->timestamp = r.select_t;
		ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
		XrActionStateBoolean st = get_bool(sess, b, left());
		EXPECT_EQ(st.currentState, r.value ? XR_TRUE : XR_FALSE) << r.menu_t << "/" << r.select_t;
		EXPECT_EQ(st.lastChangeTime, to_ts(inst, r.time)) << r.menu_t << "/" << r.select_t;
		EXPECT_EQ(st.changedSinceLastSync, XR_FALSE) << "a cache that was inactive never reports a change";
	}
}

// lastChangeTime moves only with the value. The third sync brings a new timestamp, 300, with the
// same value, so both the change flag and the time stay as the second sync left them.
TEST_F(InputSync, ChangeAndLastChangeTimeAcrossSyncs)
{
	XrActionSet set = make_set(inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT);
	ASSERT_EQ(suggest(inst, SIMPLE, {{b, "/user/hand/left/input/select/click"}}), XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	kvb_input *sel = input(SLOT_SIMPLE_LEFT, KVB_INPUT_SIMPLE_SELECT_CLICK);
	sel->value.boolean = false;
	sel->timestamp = 100;
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	sel->value.boolean = true;
	sel->timestamp = 200;
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	// No subaction path means any path.
	XrActionStateBoolean st = get_bool(sess, b);
	EXPECT_EQ(st.changedSinceLastSync, XR_TRUE);
	EXPECT_EQ(st.lastChangeTime, to_ts(inst, 200));
	sel->timestamp = 300;
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	st = get_bool(sess, b);
	EXPECT_EQ(st.changedSinceLastSync, XR_FALSE);
	EXPECT_EQ(st.lastChangeTime, to_ts(inst, 200));
}

// The left cache has two bindings: trackpad x at -0.9 and trigger at 0.5. |-0.9| is the greater
// magnitude, so left reads -0.9. For any, the greater value wins, 0.5 over -0.9, so the sign
// matters there.
TEST_F(InputSync, FloatMagnitudeOnACacheAndGreatestValueForAny)
{
	use_vive_controllers();
	XrActionSet set = make_set(inst, "set");
	XrAction f = make_action(set, "f", XR_ACTION_TYPE_FLOAT_INPUT, {left(), right()});
	ASSERT_EQ(suggest(inst, VIVE,
	                  {{f, "/user/hand/left/input/trackpad/x"},
	                   {f, "/user/hand/left/input/trigger/value"},
	                   {f, "/user/hand/right/input/trigger/value"}}),
	          XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	input(SLOT_VIVE_LEFT, KVB_INPUT_VIVE_TRACKPAD)->value.vec2.x = -0.9f;
	input(SLOT_VIVE_LEFT, KVB_INPUT_VIVE_TRIGGER_VALUE)->value.vec1 = 0.5f;
	input(SLOT_VIVE_RIGHT, KVB_INPUT_VIVE_TRIGGER_VALUE)->value.vec1 = 0.5f;
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	EXPECT_FLOAT_EQ(get_float(sess, f, left()).currentState, -0.9f) << "greatest magnitude on one cache";
	EXPECT_FLOAT_EQ(get_float(sess, f, right()).currentState, 0.5f);
	EXPECT_FLOAT_EQ(get_float(sess, f).currentState, 0.5f) << "greatest value over the caches";
}

// A vector2f action asked for any path takes the longest vector of its
// caches; of two of equal length the first cache's (left before right) wins,
// and a strictly longer one replaces it.
TEST_F(InputSync, Vector2fAnyStateKeepsTheFirstOfEqualLengths)
{
	use_vive_controllers();
	XrActionSet set = make_set(inst, "set");
	XrAction v = make_action(set, "v", XR_ACTION_TYPE_VECTOR2F_INPUT, {left(), right()});
	ASSERT_EQ(suggest(inst, VIVE,
	                  {{v, "/user/hand/left/input/trackpad"}, {v, "/user/hand/right/input/trackpad"}}),
	          XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	struct row
	{
		const char *what;
		XrVector2f left, right, expected;
	};
	// Lengths: in row 1 both are 1.0, so left stays; in row 2 it is 0.6 against 0.7; in row 3
	// about 0.707 against 0.141; in row 4 both are zero, giving zero.
	const row rows[] = {
	    {"equal lengths: left first", {0.6f, 0.8f}, {0.8f, -0.6f}, {0.6f, 0.8f}},
	    {"right longer", {0.6f, 0.0f}, {0.0f, -0.7f}, {0.0f, -0.7f}},
	    {"left longer", {-0.5f, 0.5f}, {0.1f, 0.1f}, {-0.5f, 0.5f}},
	    {"both zero", {0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		input(SLOT_VIVE_LEFT, KVB_INPUT_VIVE_TRACKPAD)->value.vec2.x = r.left.x;
		input(SLOT_VIVE_LEFT, KVB_INPUT_VIVE_TRACKPAD)->value.vec2.y = r.left.y;
		input(SLOT_VIVE_RIGHT, KVB_INPUT_VIVE_TRACKPAD)->value.vec2.x = r.right.x;
		input(SLOT_VIVE_RIGHT, KVB_INPUT_VIVE_TRACKPAD)->value.vec2.y = r.right.y;
		ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
		XrActionStateGetInfo info = {XR_TYPE_ACTION_STATE_GET_INFO};
		info.action = v;
		XrActionStateVector2f state = {XR_TYPE_ACTION_STATE_VECTOR2F};
		ASSERT_EQ(oxr_xrGetActionStateVector2f(sess, &info, &state), XR_SUCCESS);
		EXPECT_EQ(state.isActive, XR_TRUE);
		EXPECT_FLOAT_EQ(state.currentState.x, r.expected.x);
		EXPECT_FLOAT_EQ(state.currentState.y, r.expected.y);
	}
}

// The state is set in the session record directly. Sync then returns the success code
// XR_SESSION_NOT_FOCUSED, and every read, whether any-path or per hand, is inactive even though
// select is pressed.
TEST_F(InputSync, NotFocusedReportsInactive)
{
	XrActionSet set = make_set(inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT, {left()});
	ASSERT_EQ(suggest(inst, SIMPLE, {{b, "/user/hand/left/input/select/click"}}), XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	((struct oxr_session *)oxr_handle_address((uint64_t)sess))->state = XR_SESSION_STATE_VISIBLE;
	input(SLOT_SIMPLE_LEFT, KVB_INPUT_SIMPLE_SELECT_CLICK)->value.boolean = true;
	EXPECT_EQ(sync(sess, {set}), XR_SESSION_NOT_FOCUSED);
	EXPECT_EQ(get_bool(sess, b).isActive, XR_FALSE);
	EXPECT_EQ(get_bool(sess, b, path(inst, "/user/hand/left")).isActive, XR_FALSE);
}

// No binding is suggested, so the failure comes from the scripted device update alone.
TEST_F(InputSync, DeviceUpdateFailures)
{
	XrActionSet set = make_set(inst, "set");
	make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	// An allocation error maps to XR_ERROR_RUNTIME_FAILURE, and the next sync still reaches the
	// device. An IPC failure maps to XR_ERROR_INSTANCE_LOST and marks the session lost, so the
	// sync after it reports XR_ERROR_SESSION_LOST.
	g_script.update_result = KVB_ERROR_ALLOCATION;
	EXPECT_EQ(sync(sess, {set}), XR_ERROR_RUNTIME_FAILURE);
	g_script.update_result = KVB_ERROR_IPC_FAILURE;
	EXPECT_EQ(sync(sess, {set}), XR_ERROR_INSTANCE_LOST);
	EXPECT_EQ(sync(sess, {set}), XR_ERROR_SESSION_LOST) << "the session is marked lost";
}

// Both sets bind the same select click. Priority 2 beats 1, so when both are active the lower
// set's action goes inactive.
TEST_F(InputSync, PriorityOcclusion)
{
	XrActionSet low = make_set(inst, "low", 1);
	XrActionSet high = make_set(inst, "high", 2);
	XrAction a_low = make_action(low, "a", XR_ACTION_TYPE_BOOLEAN_INPUT);
	XrAction a_high = make_action(high, "a", XR_ACTION_TYPE_BOOLEAN_INPUT);
	ASSERT_EQ(suggest(inst, SIMPLE,
	                  {{a_low, "/user/hand/left/input/select/click"}, {a_high, "/user/hand/left/input/select/click"}}),
	          XR_SUCCESS);
	ASSERT_EQ(attach(sess, {low, high}), XR_SUCCESS);
	input(SLOT_SIMPLE_LEFT, KVB_INPUT_SIMPLE_SELECT_CLICK)->value.boolean = true;

	ASSERT_EQ(sync(sess, {low, high}), XR_SUCCESS);
	EXPECT_EQ(get_bool(sess, a_high).currentState, XR_TRUE);
	EXPECT_EQ(get_bool(sess, a_low).isActive, XR_FALSE) << "occluded by the higher set";

	ASSERT_EQ(sync(sess, {low}), XR_SUCCESS);
	EXPECT_EQ(get_bool(sess, a_low).currentState, XR_TRUE) << "alone, the lower set sees the input";

	// The override gives low priority 5, above high's 2, which reverses which set sees the input.
	XrActiveActionSetPriorityEXT overrides[1] = {{low, 5}};
	XrActiveActionSetPrioritiesEXT prio = {XR_TYPE_ACTIVE_ACTION_SET_PRIORITIES_EXT};
	prio.actionSetPriorityCount = 1;
	prio.actionSetPriorities = overrides;
	ASSERT_EQ(sync(sess, {low, high}, &prio), XR_SUCCESS);
	EXPECT_EQ(get_bool(sess, a_low).currentState, XR_TRUE);
	EXPECT_EQ(get_bool(sess, a_high).isActive, XR_FALSE) << "the override turns the order around";
}

/*
 * Transforms.
 */

struct chain_row
{
	const char *label;
	uint32_t input_type;
	XrActionType action;
	const char *path;
	// in_x feeds vec1 inputs and the x of vec2 inputs, in_y the y of vec2, and in_bool boolean
	// inputs; out_float or out_bool is read according to the action type.
	float in_x, in_y;
	bool in_bool;
	float out_float;
	bool out_bool;
};

TEST(InputTransforms, NormalChains)
{
	// The trigger rows show a strict threshold: 0.7 stays false and 0.70001 is true. The stick
	// threshold lies between 0.2 and 0.21. A float action on a stick axis reads only that axis
	// (the y of 0.9 is ignored), a click reads 1.0, and a NaN trigger reads false.
	const chain_row rows[] = {
	    {"trigger 0.7 on bool", KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE, XR_ACTION_TYPE_BOOLEAN_INPUT, "/t/trigger/value", 0.7f,
	     0, false, 0, false},
	    {"trigger 0.70001 on bool", KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE, XR_ACTION_TYPE_BOOLEAN_INPUT, "/t/trigger/value",
	     0.70001f, 0, false, 0, true},
	    {"stick y 0.2 on bool", KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE, XR_ACTION_TYPE_BOOLEAN_INPUT, "/t/thumbstick/y",
	     0, 0.2f, false, 0, false},
	    {"stick y 0.21 on bool", KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE, XR_ACTION_TYPE_BOOLEAN_INPUT,
	     "/t/thumbstick/y", 0, 0.21f, false, 0, true},
	    {"stick x on float", KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE, XR_ACTION_TYPE_FLOAT_INPUT, "/t/thumbstick/x", -0.4f,
	     0.9f, false, -0.4f, false},
	    {"click on float", KVB_INPUT_TYPE_BOOLEAN, XR_ACTION_TYPE_FLOAT_INPUT, "/t/a/click", 0, 0, true, 1.0f, false},
	    {"NaN trigger on bool", KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE, XR_ACTION_TYPE_BOOLEAN_INPUT, "/t/trigger/value", NAN,
	     0, false, 0, false},
	};
	for (const auto &r : rows) {
		oxr_logger log;
		oxr_logger_init(&log, "test");
		oxr_sink_logger slog = {};
		oxr_input_transform *chain = nullptr;
		size_t count = 0;
		ASSERT_TRUE(oxr_input_transform_create_chain(&log, &slog, r.input_type, r.action, "act", r.path, &chain,
		                                             &count))
		    << r.label;
		oxr_input_value_tagged in = {};
		in.type = r.input_type;
		// The tagged value is filled in the union field that matches its type.
		if (r.input_type == KVB_INPUT_TYPE_BOOLEAN) {
			in.value.boolean = r.in_bool;
		} else if (r.input_type == KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE) {
			in.value.vec2.x = r.in_x;
			in.value.vec2.y = r.in_y;
		} else {
			in.value.vec1 = r.in_x;
		}
		oxr_input_value_tagged out = {};
		ASSERT_TRUE(oxr_input_transform_process(chain, count, &in, &out)) << r.label;
		if (r.action == XR_ACTION_TYPE_BOOLEAN_INPUT) {
			EXPECT_EQ(out.value.boolean, r.out_bool) << r.label;
		} else {
			EXPECT_FLOAT_EQ(out.value.vec1, r.out_float) << r.label;
		}
		// The chain and the sink log are freed for every row.
		oxr_input_transform_destroy(&chain);
		oxr_sink_log_free(&slog);
	}
}

// Boolean to vector2f, a whole stick to float and a pose to boolean have no chain: create_chain
// returns false and leaves the chain pointer null.
TEST(InputTransforms, UnbindableCombinations)
{
	const struct
	{
		uint32_t input_type;
		XrActionType action;
		const char *path;
	} rows[] = {
	    {KVB_INPUT_TYPE_BOOLEAN, XR_ACTION_TYPE_VECTOR2F_INPUT, "/t/a/click"},
	    {KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE, XR_ACTION_TYPE_FLOAT_INPUT, "/t/thumbstick"},
	    {KVB_INPUT_TYPE_POSE, XR_ACTION_TYPE_BOOLEAN_INPUT, "/t/grip/pose"},
	};
	for (const auto &r : rows) {
		oxr_logger log;
		oxr_logger_init(&log, "test");
		oxr_sink_logger slog = {};
		oxr_input_transform *chain = nullptr;
		size_t count = 0;
		EXPECT_FALSE(oxr_input_transform_create_chain(&log, &slog, r.input_type, r.action, "act", r.path, &chain,
		                                              &count))
		    << r.path;
		EXPECT_EQ(chain, nullptr);
		oxr_sink_log_free(&slog);
	}
}

// Builds a stick-to-boolean dpad chain for one region; null settings take the defaults, and an
// optional activation input arms the chain.
struct dpad
{
	oxr_input_transform *chain = nullptr;
	size_t count = 0;
	dpad(uint32_t region, const oxr_dpad_settings *settings, uint32_t activation_type = 0,
	     kvb_input *activation = nullptr)
	{
		oxr_logger log;
		oxr_logger_init(&log, "test");
		oxr_sink_logger slog = {};
		EXPECT_TRUE(oxr_input_transform_create_chain_dpad(&log, &slog, KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE,
		                                                  XR_ACTION_TYPE_BOOLEAN_INPUT, "/t/thumbstick/dpad_up",
		                                                  settings, region, activation_type, activation, &chain,
		                                                  &count));
		oxr_sink_log_free(&slog);
	}
	~dpad() { oxr_input_transform_destroy(&chain); }
	// The chain keeps state between calls (stickiness, hysteresis), so each sequence must run on a
	// single object.
	bool at(float x, float y)
	{
		oxr_input_value_tagged in = {};
		in.type = KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE;
		in.value.vec2.x = x;
		in.value.vec2.y = y;
		oxr_input_value_tagged out = {};
		// Feeds one stick position and returns the region's boolean.
		EXPECT_TRUE(oxr_input_transform_process(chain, count, &in, &out));
		return out.value.boolean;
	}
};

// Rows with null settings use the defaults, under which the centre region ends at radius 0.5: (0,
// 0.5) is still the centre, and (0, 0.51) is up.
TEST(InputTransforms, DpadGeometry)
{
	const float PI = 3.14159265f;
	// wide differs from the sticky settings below in its angle, three quarters of pi instead of a
	// half, and in not being sticky. With wide, the diagonal (0.7, 0.7) falls in both up and
	// right, while the defaults give it to up only.
	oxr_dpad_settings wide = {1, 0.5f, 0.4f, 0.5f, PI * 0.75f, false};
	const struct
	{
		const char *label;
		const oxr_dpad_settings *settings;
		uint32_t region;
		float x, y;
		bool expected;
	} rows[] = {
	    {"inside the centre: up", nullptr, OXR_DPAD_REGION_UP, 0.0f, 0.5f, false},
	    {"inside the centre: centre", nullptr, OXR_DPAD_REGION_CENTER, 0.0f, 0.5f, true},
	    {"just out: up", nullptr, OXR_DPAD_REGION_UP, 0.0f, 0.51f, true},
	    {"just out: centre", nullptr, OXR_DPAD_REGION_CENTER, 0.0f, 0.51f, false},
	    {"diagonal: up included", nullptr, OXR_DPAD_REGION_UP, 0.7f, 0.7f, true},
	    {"diagonal: right excluded", nullptr, OXR_DPAD_REGION_RIGHT, 0.7f, 0.7f, false},
	    {"wide wedge: up", &wide, OXR_DPAD_REGION_UP, 0.7f, 0.7f, true},
	    {"wide wedge: right", &wide, OXR_DPAD_REGION_RIGHT, 0.7f, 0.7f, true},
	    {"down", nullptr, OXR_DPAD_REGION_DOWN, 0.0f, -0.9f, true},
	    {"left", nullptr, OXR_DPAD_REGION_LEFT, -0.9f, 0.0f, true},
	};
	for (const auto &r : rows) {
		dpad d(r.region, r.settings);
		EXPECT_EQ(d.at(r.x, r.y), r.expected) << r.label;
	}
}

// Once up is entered it stays latched, even with the stick fully right at (0.9, 0), until the
// stick passes through the centre; only then can right fire. (0.64, 0.64) has a length of about
// 0.905, outside the 0.5 centre.
TEST(InputTransforms, DpadStickiness)
{
	oxr_dpad_settings sticky = {1, 0.5f, 0.4f, 0.5f, 1.5707964f, true};
	// Two chains are fed the same sweep, and each keeps its own latch.
	dpad up(OXR_DPAD_REGION_UP, &sticky);
	dpad right(OXR_DPAD_REGION_RIGHT, &sticky);
	const struct
	{
		float x, y;
		bool up, right;
	} sweep[] = {
	    {0.0f, 0.9f, true, false},   // up
	    {0.64f, 0.64f, true, false}, // sweeping right, outside the centre
	    {0.9f, 0.0f, true, false},   // right, still stuck on up
	    {0.0f, 0.0f, false, false},  // back through the centre
	    {0.9f, 0.0f, false, true},   // now right
	};
	for (const auto &s : sweep) {
		EXPECT_EQ(up.at(s.x, s.y), s.up) << s.x << "," << s.y;
		EXPECT_EQ(right.at(s.x, s.y), s.right) << s.x << "," << s.y;
	}
}

// With null settings the steps show a press at 0.5 (0.45 stays off), a hold down to 0.41, a
// release at 0.39, and no re-arm at 0.45 after the release. The chain reads trigger through its
// pointer on every call, so only trigger.value changes between steps.
TEST(InputTransforms, DpadActivationByValueWithHysteresis)
{
	kvb_input trigger = {};
	trigger.name = KVB_INPUT_VIVE_TRIGGER_VALUE;
	dpad up(OXR_DPAD_REGION_UP, nullptr, KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE, &trigger);
	const struct
	{
		float press;
		bool expected;
	} steps[] = {{0.45f, false}, {0.5f, true}, {0.41f, true}, {0.39f, false}, {0.45f, false}};
	for (const auto &s : steps) {
		trigger.value.vec1 = s.press;
		EXPECT_EQ(up.at(0.0f, 0.9f), s.expected) << s.press;
	}
}

/*
 * Check order of the entry points.
 */

using InputChecks = session_fixture;

// Runs in sequence on one session: each check depends on the attach state and the actions that the
// earlier lines left behind.
TEST_F(InputChecks, OrderOfChecks)
{
	XrActionSet set = make_set(inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT, {left()});
	XrAction vib = make_action(set, "vib", XR_ACTION_TYPE_VIBRATION_OUTPUT, {left()});
	ASSERT_EQ(suggest(inst, SIMPLE, {{b, "/user/hand/left/input/select/click"}}), XR_SUCCESS);

	// Same name with a new localized name: refused as a duplicate before attach, and as already
	// attached after it.
	XrActionCreateInfo dup = {XR_TYPE_ACTION_CREATE_INFO};
	strcpy(dup.actionName, "b");
	strcpy(dup.localizedActionName, "fresh");
	dup.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
	XrAction out = XR_NULL_HANDLE;
	EXPECT_EQ(oxr_xrCreateAction(set, &dup, &out), XR_ERROR_NAME_DUPLICATED);

	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	EXPECT_EQ(attach(sess, {set}), XR_ERROR_ACTIONSETS_ALREADY_ATTACHED);
	capture([&] {
		// A made-up handle value: handle validity is checked before the once-only attach rule.
		EXPECT_EQ(attach(sess, {(XrActionSet)(uintptr_t)0xbaaaaaaaaaaaaaadULL}), XR_ERROR_HANDLE_INVALID)
		    << "the handles are checked before the once-only rule";
		EXPECT_EQ(attach(sess, {set, XR_NULL_HANDLE}), XR_ERROR_HANDLE_INVALID);
	});
	EXPECT_EQ(oxr_xrCreateAction(set, &dup, &out), XR_ERROR_ACTIONSETS_ALREADY_ATTACHED)
	    << "attachment is checked before any name";

	XrActionStateGetInfo gi = {XR_TYPE_ACTION_STATE_GET_INFO};
	gi.action = b;
	// right is not declared by b, and b is boolean. The float getter reports the type first, and
	// the boolean getter then reports the path.
	gi.subactionPath = right(); // not declared
	XrActionStateFloat fs = {XR_TYPE_ACTION_STATE_FLOAT};
	EXPECT_EQ(oxr_xrGetActionStateFloat(sess, &gi, &fs), XR_ERROR_ACTION_TYPE_MISMATCH) << "type before path";
	XrActionStateBoolean bs = {XR_TYPE_ACTION_STATE_BOOLEAN};
	EXPECT_EQ(oxr_xrGetActionStateBoolean(sess, &gi, &bs), XR_ERROR_PATH_UNSUPPORTED);

	// Haptics checks the other way round: an undeclared path is reported before the type, and the
	// type mismatch shows only with the null path.
	XrHapticActionInfo hi = {XR_TYPE_HAPTIC_ACTION_INFO};
	hi.action = b;
	hi.subactionPath = right();
	XrHapticVibration v = {XR_TYPE_HAPTIC_VIBRATION};
	EXPECT_EQ(oxr_xrApplyHapticFeedback(sess, &hi, (const XrHapticBaseHeader *)&v), XR_ERROR_PATH_UNSUPPORTED)
	    << "path before type";
	hi.subactionPath = XR_NULL_PATH;
	EXPECT_EQ(oxr_xrApplyHapticFeedback(sess, &hi, (const XrHapticBaseHeader *)&v), XR_ERROR_ACTION_TYPE_MISMATCH);

	XrInputSourceLocalizedNameGetInfo li = {XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
	li.sourcePath = path(inst, "/user/hand/left/input/select/click");
	// 8 sets none of the three component bits used in LocalizedNames (1, 2 and 4).
	li.whichComponents = 8;
	uint32_t count = 0;
	EXPECT_EQ(oxr_xrGetInputSourceLocalizedName(sess, &li, 0, &count, nullptr), XR_ERROR_VALIDATION_FAILURE);

	XrInteractionProfileState ps = {XR_TYPE_INTERACTION_PROFILE_STATE};
	// /user/hand is not a top-level path and is unsupported; the null path is invalid.
	EXPECT_EQ(oxr_xrGetCurrentInteractionProfile(sess, path(inst, "/user/hand"), &ps), XR_ERROR_PATH_UNSUPPORTED);
	EXPECT_EQ(oxr_xrGetCurrentInteractionProfile(sess, XR_NULL_PATH, &ps), XR_ERROR_PATH_INVALID);

	// A subaction path that no action of the set declares is unsupported, while /user is invalid;
	// repeating the call gives the same result.
	XrActiveActionSet active = {set, path(inst, "/user/hand/right")};
	XrActionsSyncInfo si = {XR_TYPE_ACTIONS_SYNC_INFO};
	si.countActiveActionSets = 1;
	si.activeActionSets = &active;
	EXPECT_EQ(oxr_xrSyncActions(sess, &si), XR_ERROR_PATH_UNSUPPORTED) << "no action declares the right hand";
	active.subactionPath = path(inst, "/user");
	EXPECT_EQ(oxr_xrSyncActions(sess, &si), XR_ERROR_PATH_INVALID);
	EXPECT_EQ(oxr_xrSyncActions(sess, &si), XR_ERROR_PATH_INVALID);
	(void)vib;
}

// Five dpad bindings for one set, where the fifth repeats the first parent. With the first four,
// four distinct parents for one set are accepted.
TEST(InputDpadChecks, DpadBindingPairsOfOneSet)
{
	instance_guard g({"XR_KHR_binding_modification", "XR_EXT_dpad_binding"});
	XrActionSet set = make_set(g.inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT);
	const char *parents[5] = {"/user/hand/left/input/thumbstick", "/user/hand/right/input/thumbstick",
	                          "/user/hand/left/input/trackpad", "/user/hand/right/input/trackpad",
	                          "/user/hand/left/input/thumbstick"};
	XrInteractionProfileDpadBindingEXT d[5];
	// The modifications are passed as an array of base-header pointers.
	const XrBindingModificationBaseHeaderKHR *mods[5];
	for (int i = 0; i < 5; i++) {
		memset(&d[i], 0, sizeof(d[i]));
		d[i].type = XR_TYPE_INTERACTION_PROFILE_DPAD_BINDING_EXT;
		d[i].binding = path(g.inst, parents[i]);
		d[i].actionSet = set;
		d[i].forceThreshold = 0.6f;
		d[i].forceThresholdReleased = 0.4f;
		d[i].centerRegion = 0.3f;
		d[i].wedgeAngle = 1.0f;
		mods[i] = (const XrBindingModificationBaseHeaderKHR *)&d[i];
	}
	XrBindingModificationsKHR bm = {XR_TYPE_BINDING_MODIFICATIONS_KHR};
	bm.bindingModificationCount = 4;
	bm.bindingModifications = mods;
	const char *index = "/interaction_profiles/valve/index_controller";
	EXPECT_EQ(suggest(g.inst, index, {{b, "/user/hand/left/input/thumbstick/dpad_up"}}, &bm), XR_SUCCESS)
	    << "four bindings fill one set's entry";
	// Including the fifth repeats a binding and set already in the list, and the whole suggestion
	// is refused with XR_ERROR_VALIDATION_FAILURE, even though the binding itself is an ordinary
	// click.
	bm.bindingModificationCount = 5;
	std::string out = capture([&] {
		EXPECT_EQ(suggest(g.inst, index, {{b, "/user/hand/left/input/a/click"}}, &bm), XR_ERROR_VALIDATION_FAILURE);
	});
	EXPECT_NE(out.find("pair is already added to profile"), std::string::npos) << out;
	// A single modification on /user/hand/left/input/a, which this profile does not take as a dpad
	// parent, is refused with XR_ERROR_PATH_UNSUPPORTED.
	d[0].binding = path(g.inst, "/user/hand/left/input/a");
	bm.bindingModificationCount = 1;
	out = capture([&] {
		EXPECT_EQ(suggest(g.inst, index, {{b, "/user/hand/left/input/a/click"}}, &bm), XR_ERROR_PATH_UNSUPPORTED);
	});
	EXPECT_NE(out.find("is not a valid dpad binding path for profile"), std::string::npos) << out;
}

// A suggested dpad direction binds to the trackpad it is emulated on and
// reads through the dpad chain: armed by the trackpad click, a direction by
// the pad position, the centre inside the centre region, and the settings
// the application gave for the action set (here a smaller centre region).
TEST(InputDpadBinding, DirectionsFollowThePadEndToEnd)
{
	instance_guard g({"XR_KHR_binding_modification", "XR_EXT_dpad_binding"});
	XrSession sess = make_session(g.inst);
	use_vive_controllers();
	XrPath left = path(g.inst, "/user/hand/left");
	XrActionSet set = make_set(g.inst, "set");
	XrAction up = make_action(set, "up", XR_ACTION_TYPE_BOOLEAN_INPUT, {left});
	XrAction right = make_action(set, "right", XR_ACTION_TYPE_BOOLEAN_INPUT, {left});
	XrAction centre = make_action(set, "centre", XR_ACTION_TYPE_BOOLEAN_INPUT, {left});
	// right_hand_up declares no subaction path and is read with any. Its right trackpad has no
	// modification of its own.
	XrAction right_hand_up = make_action(set, "right_hand_up", XR_ACTION_TYPE_BOOLEAN_INPUT);

	XrInteractionProfileDpadBindingEXT d = {XR_TYPE_INTERACTION_PROFILE_DPAD_BINDING_EXT};
	d.binding = path(g.inst, "/user/hand/left/input/trackpad");
	d.actionSet = set;
	d.forceThreshold = 0.5f;
	d.forceThresholdReleased = 0.4f;
	d.centerRegion = 0.2f;
	d.wedgeAngle = 1.5707964f;
	const XrBindingModificationBaseHeaderKHR *mods[1] = {(const XrBindingModificationBaseHeaderKHR *)&d};
	XrBindingModificationsKHR bm = {XR_TYPE_BINDING_MODIFICATIONS_KHR};
	bm.bindingModificationCount = 1;
	bm.bindingModifications = mods;
	ASSERT_EQ(suggest(g.inst, VIVE,
	                  {{up, "/user/hand/left/input/trackpad/dpad_up"},
	                   {right, "/user/hand/left/input/trackpad/dpad_right"},
	                   {centre, "/user/hand/left/input/trackpad/dpad_center"},
	                   {right_hand_up, "/user/hand/right/input/trackpad/dpad_up"}},
	                  &bm),
	          XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);

	XrBoundSourcesForActionEnumerateInfo info = {XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
	info.action = up;
	XrPath sources[4];
	uint32_t count = 0;
	// The bound source reported is the dpad path itself, not the trackpad.
	ASSERT_EQ(oxr_xrEnumerateBoundSourcesForAction(sess, &info, 4, &count, sources), XR_SUCCESS);
	ASSERT_EQ(count, 1u) << "the dpad path is bound";
	EXPECT_EQ(sources[0], path(g.inst, "/user/hand/left/input/trackpad/dpad_up"));

	kvb_input *pad = input(SLOT_VIVE_LEFT, KVB_INPUT_VIVE_TRACKPAD);
	kvb_input *click = input(SLOT_VIVE_LEFT, KVB_INPUT_VIVE_TRACKPAD_CLICK);
	kvb_input *other_pad = input(SLOT_VIVE_RIGHT, KVB_INPUT_VIVE_TRACKPAD);
	kvb_input *other_click = input(SLOT_VIVE_RIGHT, KVB_INPUT_VIVE_TRACKPAD_CLICK);
	const struct
	{
		const char *what;
		float x, y;
		bool clicked;
		bool up, right, centre;
	} rows[] = {
	    {"pushed up, not clicked", 0.0f, 0.9f, false, false, false, false},
	    {"pushed up and clicked", 0.0f, 0.9f, true, true, false, false},
	    {"pushed right and clicked", 0.9f, 0.0f, true, false, true, false},
	    // 0.3 lies outside the application's centre region of 0.2 (the
	    // default 0.5 would call it the centre).
	    {"slightly up and clicked", 0.0f, 0.3f, true, true, false, false},
	    {"centre and clicked", 0.0f, 0.1f, true, false, false, true},
	    {"released", 0.9f, 0.0f, false, false, false, false},
	};
	// Rows run in sequence on the same chains. Each row writes the left pad and click, while the
	// right pad stays up and clicked, so right_hand_up reads true in every row.
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		pad->value.vec2.x = r.x;
		pad->value.vec2.y = r.y;
		click->value.boolean = r.clicked;
		// The other hand's pad stays up and clicked: it must not leak in.
		other_pad->value.vec2.x = 0.0f;
		other_pad->value.vec2.y = 0.9f;
		other_click->value.boolean = true;
		ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
		EXPECT_EQ(get_bool(sess, up, left).currentState, r.up ? XR_TRUE : XR_FALSE);
		EXPECT_EQ(get_bool(sess, right, left).currentState, r.right ? XR_TRUE : XR_FALSE);
		EXPECT_EQ(get_bool(sess, centre, left).currentState, r.centre ? XR_TRUE : XR_FALSE);
		EXPECT_EQ(get_bool(sess, right_hand_up).currentState, XR_TRUE);
	}

	XrInputSourceLocalizedNameGetInfo name_info = {XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
	name_info.sourcePath = path(g.inst, "/user/hand/left/input/trackpad/dpad_up");
	name_info.whichComponents = XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT;
	char name[64];
	ASSERT_EQ(oxr_xrGetInputSourceLocalizedName(sess, &name_info, sizeof(name), &count, name), XR_SUCCESS);
	// Only the component is asked for, and it must not be empty.
	EXPECT_STRNE(name, "") << "the direction is named after its trackpad";
}

// The action families refuse destroyed and made-up action-set and action
// handles, in parameters and inside info structures, with
// XR_ERROR_HANDLE_INVALID and without reading through them.
TEST(InputInvalidHandles, DestroyedAndMadeUpActionSetsAndActions)
{
	instance_guard g({});
	XrSession sess = make_session(g.inst);
	XrActionSet live_set = make_set(g.inst, "live");
	XrAction live = make_action(live_set, "live", XR_ACTION_TYPE_BOOLEAN_INPUT);
	XrActionSet gone_set = make_set(g.inst, "gone");
	// gone lives in live_set, so destroying it and then the empty gone_set gives one destroyed
	// handle of each kind while live_set stays.
	XrAction gone = make_action(live_set, "gone", XR_ACTION_TYPE_BOOLEAN_INPUT);
	ASSERT_EQ(oxr_xrDestroyAction(gone), XR_SUCCESS);
	ASSERT_EQ(oxr_xrDestroyActionSet(gone_set), XR_SUCCESS);
	// A value that no object was given.
	const uint64_t made_up = 0xbaaaaaaaaaaaaaadULL;

	struct family_case
	{
		const char *label;
		bool is_set; // the bad value stands for an action set, else an action
		std::function<XrResult(uint64_t)> call;
	};
	const family_case cases[] = {
	    {"xrCreateAction", true,
	     [](uint64_t h) {
		     XrActionCreateInfo info = {XR_TYPE_ACTION_CREATE_INFO};
		     strcpy(info.actionName, "a");
		     strcpy(info.localizedActionName, "a");
		     info.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
		     XrAction out;
		     return oxr_xrCreateAction((XrActionSet)(uintptr_t)h, &info, &out);
	     }},
	    {"xrDestroyActionSet", true, [](uint64_t h) { return oxr_xrDestroyActionSet((XrActionSet)(uintptr_t)h); }},
	    {"xrAttachSessionActionSets", true,
	     [&](uint64_t h) { return attach(sess, {(XrActionSet)(uintptr_t)h}); }},
	    {"xrSyncActions", true, [&](uint64_t h) { return sync(sess, {(XrActionSet)(uintptr_t)h}); }},
	    {"xrDestroyAction", false, [](uint64_t h) { return oxr_xrDestroyAction((XrAction)(uintptr_t)h); }},
	    {"xrSuggestInteractionProfileBindings", false,
	     [&](uint64_t h) {
		     return suggest(g.inst, SIMPLE, {{(XrAction)(uintptr_t)h, "/user/hand/left/input/select/click"}});
	     }},
	    {"xrGetActionStateBoolean", false,
	     [&](uint64_t h) {
		     XrActionStateGetInfo info = {XR_TYPE_ACTION_STATE_GET_INFO};
		     info.action = (XrAction)(uintptr_t)h;
		     XrActionStateBoolean state = {XR_TYPE_ACTION_STATE_BOOLEAN};
		     return oxr_xrGetActionStateBoolean(sess, &info, &state);
	     }},
	    {"xrEnumerateBoundSourcesForAction", false,
	     [&](uint64_t h) {
		     XrBoundSourcesForActionEnumerateInfo info = {XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
		     info.action = (XrAction)(uintptr_t)h;
		     uint32_t count = 0;
		     return oxr_xrEnumerateBoundSourcesForAction(sess, &info, 0, &count, nullptr);
	     }},
	    {"xrApplyHapticFeedback", false,
	     [&](uint64_t h) {
		     XrHapticActionInfo info = {XR_TYPE_HAPTIC_ACTION_INFO};
		     info.action = (XrAction)(uintptr_t)h;
		     XrHapticVibration v = {XR_TYPE_HAPTIC_VIBRATION};
		     return oxr_xrApplyHapticFeedback(sess, &info, (const XrHapticBaseHeader *)&v);
	     }},
	    {"xrCreateActionSpace", false,
	     [&](uint64_t h) {
		     XrActionSpaceCreateInfo info = {XR_TYPE_ACTION_SPACE_CREATE_INFO};
		     info.action = (XrAction)(uintptr_t)h;
		     info.poseInActionSpace.orientation.w = 1.0f;
		     XrSpace out;
		     return oxr_xrCreateActionSpace(sess, &info, &out);
	     }},
	};
	for (const family_case &c : cases) {
		// Each case is tried with the destroyed handle of its kind and with the made-up value;
		// capture keeps the refusals' log out of the test output.
		uint64_t destroyed = c.is_set ? (uint64_t)(uintptr_t)gone_set : (uint64_t)(uintptr_t)gone;
		for (uint64_t value : {destroyed, made_up}) {
			SCOPED_TRACE(testing::Message() << c.label << (value == made_up ? " made-up" : " destroyed"));
			XrResult ret = XR_SUCCESS;
			capture([&] { ret = c.call(value); });
			EXPECT_EQ(ret, XR_ERROR_HANDLE_INVALID);
		}
	}
	(void)live;
}

// Handle values of destroyed objects never name the object that takes their
// place: the heap gives a freed record's address to the next one of its
// size, and the stale value must not reach (or destroy) the new object.
TEST(InputInvalidHandles, StaleValueOfAReusedAddressStaysInvalid)
{
	instance_guard g({});
	XrInstance inst = g.inst;
	// Actions are made in holder, so all objects of the action kind share one parent set.
	XrActionSet holder = make_set(inst, "holder");

	struct kind
	{
		const char *label;
		std::function<uint64_t(int)> make;
		std::function<XrResult(uint64_t)> destroy;
		std::function<XrResult(uint64_t)> use; // succeeds on a live object
	};
	// Names carry the index so that no create is refused as a duplicate.
	const kind kinds[] = {
	    {"action set", [&](int i) { return (uint64_t)make_set(inst, ("set" + std::to_string(i)).c_str()); },
	     [](uint64_t h) { return oxr_xrDestroyActionSet((XrActionSet)h); },
	     [](uint64_t h) {
		     XrActionCreateInfo info = {XR_TYPE_ACTION_CREATE_INFO};
		     strcpy(info.actionName, "probe");
		     strcpy(info.localizedActionName, "probe");
		     info.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
		     XrAction out;
		     return oxr_xrCreateAction((XrActionSet)h, &info, &out);
	     }},
	    {"action",
	     [&](int i) {
		     return (uint64_t)make_action(holder, ("a" + std::to_string(i)).c_str(), XR_ACTION_TYPE_BOOLEAN_INPUT);
	     },
	     [](uint64_t h) { return oxr_xrDestroyAction((XrAction)h); },
	     [&](uint64_t h) { return suggest(inst, SIMPLE, {{(XrAction)h, "/user/hand/left/input/select/click"}}); }},
	};
	for (const kind &k : kinds) {
		SCOPED_TRACE(k.label);
		const uint64_t stale = k.make(0);
		ASSERT_EQ(k.destroy(stale), XR_SUCCESS);
		uint64_t fresh = 0;
		// Makes up to 63 more objects until one gets the stale one's address; objects that miss
		// are not destroyed.
		for (int i = 1; i < 64 && fresh == 0; i++) {
			const uint64_t h = k.make(i);
			if (oxr_handle_address(h) == oxr_handle_address(stale)) {
				fresh = h;
			}
		}
		ASSERT_NE(fresh, 0u) << "the heap never gave the address back, so nothing is shown";
		// Same address, different value: the handle value carries more than the address.
		EXPECT_NE(fresh, stale);
		XrResult ret = XR_SUCCESS;
		capture([&] { ret = k.destroy(stale); });
		EXPECT_EQ(ret, XR_ERROR_HANDLE_INVALID);
		capture([&] { ret = k.use(stale); });
		EXPECT_EQ(ret, XR_ERROR_HANDLE_INVALID);
		// use on the fresh value must still work, which shows that the stale destroy did not reach
		// it.
		EXPECT_EQ(k.use(fresh), XR_SUCCESS) << "the new object was left alone";
	}
}

/*
 * Haptics.
 */

using InputHaptics = session_fixture;

// other lets a later sync leave the haptic set inactive.
TEST_F(InputHaptics, ApplyStopAndFocus)
{
	XrActionSet set = make_set(inst, "set");
	XrAction vib = make_action(set, "vib", XR_ACTION_TYPE_VIBRATION_OUTPUT);
	ASSERT_EQ(suggest(inst, SIMPLE, {{vib, "/user/hand/left/output/haptic"}}), XR_SUCCESS);
	XrActionSet other = make_set(inst, "other");
	make_action(other, "o", XR_ACTION_TYPE_BOOLEAN_INPUT);
	ASSERT_EQ(attach(sess, {set, other}), XR_SUCCESS);

	XrHapticActionInfo hi = {XR_TYPE_HAPTIC_ACTION_INFO};
	hi.action = vib;
	XrHapticVibration v = {XR_TYPE_HAPTIC_VIBRATION};
	// -1 is passed in and logged unchanged.
	v.duration = -1;
	v.frequency = 160.0f;
	v.amplitude = 0.5f;
	// Before the first sync: the cache is active from binding.
	ASSERT_EQ(oxr_xrApplyHapticFeedback(sess, &hi, (const XrHapticBaseHeader *)&v), XR_SUCCESS);
	ASSERT_EQ(g_script.outputs.size(), 1u);
	// After make_instance the left hand holds the simple left controller, and 0x1000 is the only
	// output that device was made with.
	EXPECT_EQ(g_script.outputs[0].slot, SLOT_SIMPLE_LEFT);
	EXPECT_EQ(g_script.outputs[0].name, 0x1000u);
	EXPECT_EQ(g_script.outputs[0].value.vibration.duration_ns, -1) << "the duration goes out as given";
	EXPECT_FLOAT_EQ(g_script.outputs[0].value.vibration.amplitude, 0.5f);

	// A stop goes out as a second output call with an all-zero value.
	ASSERT_EQ(oxr_xrStopHapticFeedback(sess, &hi), XR_SUCCESS);
	ASSERT_EQ(g_script.outputs.size(), 2u);
	kvb_output_value zero;
	memset(&zero, 0, sizeof(zero));
	EXPECT_EQ(memcmp(&g_script.outputs[1].value, &zero, sizeof(zero)), 0) << "a stop is all zero";

	// A sync without the set clears the cache: a later apply sends nothing.
	ASSERT_EQ(sync(sess, {other}), XR_SUCCESS);
	ASSERT_EQ(oxr_xrApplyHapticFeedback(sess, &hi, (const XrHapticBaseHeader *)&v), XR_SUCCESS);
	EXPECT_EQ(g_script.outputs.size(), 2u);

	// After a sync with set the cache is active again; setting the session to visible then makes
	// apply return XR_SESSION_NOT_FOCUSED.
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	((struct oxr_session *)oxr_handle_address((uint64_t)sess))->state = XR_SESSION_STATE_VISIBLE;
	EXPECT_EQ(oxr_xrApplyHapticFeedback(sess, &hi, (const XrHapticBaseHeader *)&v), XR_SESSION_NOT_FOCUSED);
	EXPECT_EQ(g_script.outputs.size(), 2u) << "nothing is sent while not focused";
}

// A vibration whose duration has run out is stopped by the next sync; one
// still running is left alone.
TEST_F(InputHaptics, StopTimeExpiresAtSync)
{
	XrActionSet set = make_set(inst, "set");
	XrAction vib = make_action(set, "vib", XR_ACTION_TYPE_VIBRATION_OUTPUT);
	ASSERT_EQ(suggest(inst, SIMPLE, {{vib, "/user/hand/left/output/haptic"}}), XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	// Outputs are cleared after the first sync so that the counts below start at zero.
	g_script.outputs.clear();

	XrHapticActionInfo hi = {XR_TYPE_HAPTIC_ACTION_INFO};
	hi.action = vib;
	XrHapticVibration v = {XR_TYPE_HAPTIC_VIBRATION};
	v.frequency = 160.0f;
	v.amplitude = 0.5f;
	kvb_output_value zero;
	memset(&zero, 0, sizeof(zero));

	// A long vibration gives one output call and no stop at the next sync.
	v.duration = 10LL * 1000000000LL; // ten seconds: still running at the next sync
	ASSERT_EQ(oxr_xrApplyHapticFeedback(sess, &hi, (const XrHapticBaseHeader *)&v), XR_SUCCESS);
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	ASSERT_EQ(g_script.outputs.size(), 1u) << "no stop while the vibration runs";

	v.duration = 1; // one nanosecond: over by the next sync
	ASSERT_EQ(oxr_xrApplyHapticFeedback(sess, &hi, (const XrHapticBaseHeader *)&v), XR_SUCCESS);
	ASSERT_EQ(g_script.outputs.size(), 2u);
	// Sleep takes milliseconds, and one millisecond is far beyond the one-nanosecond duration.
	Sleep(1);
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	ASSERT_EQ(g_script.outputs.size(), 3u) << "the sync stops the expired vibration";
	EXPECT_EQ(g_script.outputs[2].slot, SLOT_SIMPLE_LEFT);
	EXPECT_EQ(memcmp(&g_script.outputs[2].value, &zero, sizeof(zero)), 0);
	// The expired entry is cleared, so a further sync sends no second stop.
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	EXPECT_EQ(g_script.outputs.size(), 3u) << "stopped once";
}

/*
 * Conformance automation.
 */

using InputConformance = session_fixture;

// An override on select is ignored until the simple profile is set active on the left hand, and
// from then on it is read in place of the device's false. It still cannot make an inactive device
// input active.
TEST_F(InputConformance, OverrideAppliesOnlyWhileItsPathIsActive)
{
	XrActionSet set = make_set(inst, "set");
	XrAction b = make_action(set, "b", XR_ACTION_TYPE_BOOLEAN_INPUT);
	ASSERT_EQ(suggest(inst, SIMPLE, {{b, "/user/hand/left/input/select/click"}}), XR_SUCCESS);
	ASSERT_EQ(attach(sess, {set}), XR_SUCCESS);
	XrPath select = path(inst, "/user/hand/left/input/select/click");
	input(SLOT_SIMPLE_LEFT, KVB_INPUT_SIMPLE_SELECT_CLICK)->value.boolean = false;
	ASSERT_EQ(oxr_xrSetInputDeviceStateBoolEXT(sess, left(), select, XR_TRUE), XR_SUCCESS);
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	EXPECT_EQ(get_bool(sess, b).currentState, XR_FALSE) << "path not active yet";
	ASSERT_EQ(oxr_xrSetInputDeviceActiveEXT(sess, path(inst, SIMPLE), left(), XR_TRUE), XR_SUCCESS);
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	EXPECT_EQ(get_bool(sess, b).currentState, XR_TRUE);
	input(SLOT_SIMPLE_LEFT, KVB_INPUT_SIMPLE_SELECT_CLICK)->active = false;
	ASSERT_EQ(sync(sess, {set}), XR_SUCCESS);
	EXPECT_EQ(get_bool(sess, b).isActive, XR_FALSE) << "an override does not wake an inactive input";
	// Restores the active flag that make_device set.
	input(SLOT_SIMPLE_LEFT, KVB_INPUT_SIMPLE_SELECT_CLICK)->active = true;
}

// Covers the active-path table, a top-level path outside the five, and the 64-entry override
// table.
TEST_F(InputConformance, TableLimits)
{
	const char *tops[5] = {"/user/hand/left", "/user/hand/right", "/user/head", "/user/gamepad", "/user/eyes_ext"};
	// Eight distinct active paths fit; only five top-level paths exist, so
	// the table is filled by toggling: its size is what is limited.
	for (int i = 0; i < 5; i++) {
		ASSERT_EQ(oxr_xrSetInputDeviceActiveEXT(sess, XR_NULL_PATH, path(inst, tops[i]), XR_TRUE), XR_SUCCESS);
	}
	EXPECT_EQ(oxr_xrSetInputDeviceActiveEXT(sess, XR_NULL_PATH, path(inst, tops[0]), XR_TRUE), XR_SUCCESS)
	    << "activating a present path changes nothing";
	// /user is not a top-level path, so a bool override under it is unsupported.
	EXPECT_EQ(oxr_xrSetInputDeviceStateBoolEXT(sess, path(inst, "/user"), path(inst, "/user/x"), XR_TRUE),
	          XR_ERROR_PATH_UNSUPPORTED);

	// 64 distinct click paths fill the override table; the 65th, a float, fails with
	// XR_ERROR_RUNTIME_FAILURE and a log line.
	for (int i = 0; i < 64; i++) {
		std::string p = "/user/hand/left/input/c" + std::to_string(i) + "/click";
		ASSERT_EQ(oxr_xrSetInputDeviceStateBoolEXT(sess, left(), path(inst, p.c_str()), XR_TRUE), XR_SUCCESS) << i;
	}
	std::string out = capture([&] {
		EXPECT_EQ(oxr_xrSetInputDeviceStateFloatEXT(sess, left(), path(inst, "/user/hand/left/input/c64/value"), 0.5f),
		          XR_ERROR_RUNTIME_FAILURE);
	});
	EXPECT_NE(out.find("conformance-automation override table full"), std::string::npos) << out;
	// A path already in the full table is updated in place, here with a float value on a click
	// path.
	EXPECT_EQ(oxr_xrSetInputDeviceStateFloatEXT(sess, left(), path(inst, "/user/hand/left/input/c3/click"), 0.5f),
	          XR_SUCCESS)
	    << "an existing path reuses its entry";
	XrPosef pose = {{0, 0, 0, 1}, {0, 0, 0}};
	EXPECT_EQ(oxr_xrSetInputDeviceLocationEXT(sess, left(), path(inst, "/user/hand/left/input/c3/click"),
	                                          XR_NULL_HANDLE, pose),
	          XR_ERROR_VALIDATION_FAILURE);
}

TEST(InputConformanceDevices, NinthActivePathFails)
{
	// The five top-level paths cannot fill eight slots through the entry
	// point, so the table is driven directly with distinct path ids.
	XrInstance inst = make_instance({"XR_EXT_conformance_automation"});
	XrSession sess = make_session(inst);
	auto *s = (struct oxr_session *)oxr_handle_address((uint64_t)sess);
	oxr_logger log;
	oxr_logger_init(&log, "test");
	// Ids 1 to 8 fill the eight slots and 9 is refused; deactivating 4 frees one slot, which 9
	// then takes.
	for (XrPath p = 1; p <= 8; p++) {
		ASSERT_EQ(oxr_conformance_set_device_active(&log, s, p, true), XR_SUCCESS) << p;
	}
	EXPECT_EQ(oxr_conformance_set_device_active(&log, s, 9, true), XR_ERROR_RUNTIME_FAILURE);
	EXPECT_EQ(oxr_conformance_set_device_active(&log, s, 4, false), XR_SUCCESS);
	EXPECT_EQ(oxr_conformance_set_device_active(&log, s, 9, true), XR_SUCCESS) << "deactivating frees room";
	// This instance has no guard, so it is destroyed by hand.
	oxr_xrDestroyInstance(inst);
}

} // namespace

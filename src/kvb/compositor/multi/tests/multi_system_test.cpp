// The multi-client system compositor over a fake clock and a journaling
// wrapped compositor: the native session's state sequence, the order and
// blend mode of a frame, the 2D downgrade, layer checks, the per-session
// set-up, sleeps and the control's events.
#include "multi_fixture.h"

#include "qwerty_device.h"

#include <cstring>

using namespace multi_test;

namespace {

/*
 *
 * Native session state.
 *
 */

// Actions: "b0"/"e0" begin/end session of client 0 (clients made on first
// use), "s" one step of the main loop. The wrapped compositor's calls shrink
// to B (begin_session), F (a frame: predict_frame) and E (end_session).
struct state_case
{
	// Shown in failure messages, so a failing case can be told apart.
	const char *label;
	// Passed to make as its warm-start flag.
	bool warm_start;
	std::vector<std::string> actions;
	// The wrapped compositor's calls shrunk to B, F and E, in order.
	std::string expected;
};

class multi_state : public multi_fixture, public ::testing::WithParamInterface<state_case>
{};

std::string
shrink(const std::vector<std::string> &ops)
{
	// Ignores every other op. For example, begin_session, predict_frame, mark_frame, begin_frame,
	// layer_begin, layer_commit shrinks to "BF".
	std::string s;
	for (const std::string &op : ops) {
		if (op == "begin_session") {
			s += "B";
		} else if (op == "predict_frame") {
			s += "F";
		} else if (op == "end_session") {
			s += "E";
		}
	}
	return s;
}

TEST_P(multi_state, Sequence)
{
	const state_case &c = GetParam();
	make({}, c.warm_start);

	kvb_compositor *xcs[2] = {nullptr, nullptr};
	for (const std::string &a : c.actions) {
		if (a == "s") {
			multi_system_compositor_step(msc);
			continue;
		}
		// The digit after 'b' or 'e' picks the client; only 0 and 1 fit in xcs.
		int index = a[1] - '0';
		if (xcs[index] == nullptr) {
			// Each client gets an external window, so no own window is made.
			xcs[index] = client(with_window());
		}
		kvb_begin_session_info bi{};
		bi.view_type = KVB_VIEW_TYPE_STEREO;
		if (a[0] == 'b') {
			kvb_comp_begin_session(xcs[index], &bi);
		} else {
			kvb_comp_end_session(xcs[index]);
		}
	}
	EXPECT_EQ(shrink(native_ops(nat)), c.expected) << c.label;

	for (const call &cl : native_calls(nat)) {
		if (cl.op == "begin_session") {
			// a of a begin_session call holds the view type the client passed in.
			EXPECT_EQ(cl.a, KVB_VIEW_TYPE_STEREO) << c.label;
		}
	}
}

// In "last session ends", b0 s gives BF; after e0, the next step gives one more F and the one
// after gives E, with the last step adding nothing, which is "BFFE".
INSTANTIATE_TEST_SUITE_P(
    Cases,
    multi_state,
    ::testing::Values(
        state_case{"no session: neither begin_session nor frames", false, {"s", "s", "s"}, ""},
        state_case{"first session starts the native session", false, {"b0", "s", "s"}, "BFF"},
        state_case{"last session ends: one last frame, then end_session", false, {"b0", "s", "e0", "s", "s", "s"}, "BFFE"},
        state_case{"session begins again while stopping: no new begin_session", false,
                   {"b0", "s", "e0", "s", "b0", "s", "s"}, "BFFFF"},
        state_case{"one of two sessions ends: frames go on", false, {"b0", "b1", "s", "e0", "s", "s"}, "BFFF"},
        state_case{"warm start: begin, one frame, end", true, {"s", "s", "s"}, "BFE"},
        state_case{"a session twice begun counts once", false, {"b0", "b0", "s", "e0", "s", "s"}, "BFFE"}));

TEST_F(multi_fixture, StepFrameCallsInOrder)
{
	make();
	running_client();
	// The first step also carries begin_session, because the running client's session began before
	// it.
	ASSERT_TRUE(multi_system_compositor_step(msc));
	EXPECT_EQ(native_ops(nat),
	          (std::vector<std::string>{"begin_session", "predict_frame", "mark_frame", "begin_frame", "layer_begin",
	                                    "layer_commit"}));

	// Clearing keeps only this step's calls, which shows that begin_session is not sent again.
	native_clear(nat);
	ASSERT_TRUE(multi_system_compositor_step(msc));
	EXPECT_EQ(native_ops(nat),
	          (std::vector<std::string>{"predict_frame", "mark_frame", "begin_frame", "layer_begin", "layer_commit"}));
}

/*
 *
 * Z-order and blend mode.
 *
 */

struct client_setup
{
	int64_t z_order;
	bool visible;
	bool focused;
	uint32_t blend_mode;
};

struct order_case
{
	const char *label;
	std::vector<client_setup> setups;
	// Each client's index is found through its own quad swapchain.
	std::vector<int> submitted; // client indices, in submission order
	uint32_t blend_mode;
};

class multi_order : public multi_fixture, public ::testing::WithParamInterface<order_case>
{};

TEST_P(multi_order, ZOrderAndBlend)
{
	const order_case &c = GetParam();
	make();

	std::vector<kvb_compositor *> xcs;
	std::vector<kvb_swapchain *> scs;
	for (size_t i = 0; i < c.setups.size(); i++) {
		kvb_compositor *xc = client(with_window());
		kvb_begin_session_info bi{};
		// Default begin info; visibility, focus and z-order are then set per case.
		kvb_comp_begin_session(xc, &bi);
		kvb_syscomp_set_state(xsysc, xc, c.setups[i].visible, c.setups[i].focused);
		kvb_syscomp_set_z_order(xsysc, xc, c.setups[i].z_order);
		xcs.push_back(xc);
		scs.push_back(new_swapchain());
	}
	// All clients submit for the same display time, the one the step will predict.
	int64_t display = next_display();
	for (size_t i = 0; i < xcs.size(); i++) {
		// Frame id 0 for every client; each quad carries that client's own swapchain, so the quad
		// identifies the client.
		submit(xcs[i], 0, display, {layer{KVB_LAYER_QUAD, 0, {scs[i]}, &head}}, c.setups[i].blend_mode);
	}
	// Clears the submission-time calls, so only the step's calls are inspected.
	native_clear(nat);

	ASSERT_TRUE(multi_system_compositor_step(msc));

	std::vector<int> submitted;
	uint32_t blend = 0;
	for (const call &cl : native_calls(nat)) {
		if (cl.op == "layer_begin") {
			// Keeps the blend mode of the last layer_begin in the step.
			blend = (uint32_t)cl.a;
		}
		if (cl.op == "layer_quad") {
			for (size_t i = 0; i < scs.size(); i++) {
				// Maps the quad's swapchain back to the index of the client that submitted it.
				if (cl.xscs[0] == scs[i]) {
					submitted.push_back((int)i);
				}
			}
		}
	}
	EXPECT_EQ(submitted, c.submitted) << c.label;
	EXPECT_EQ(blend, c.blend_mode) << c.label;
}

// In the first case, z-orders 5 and -1 send client 1 first, while the focused client 0 decides the
// blend.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    multi_order,
    ::testing::Values(
        order_case{"lower z-order first; blend from the focused client",
                   {{5, true, true, KVB_BLEND_MODE_ADDITIVE}, {-1, true, false, KVB_BLEND_MODE_ALPHA_BLEND}},
                   {1, 0},
                   KVB_BLEND_MODE_ADDITIVE},
        order_case{"nobody focused: blend from the first in z-order",
                   {{5, true, false, KVB_BLEND_MODE_ADDITIVE}, {-1, true, false, KVB_BLEND_MODE_ALPHA_BLEND}},
                   {1, 0},
                   KVB_BLEND_MODE_ALPHA_BLEND},
        order_case{"an invisible client is left out",
                   {{0, false, false, KVB_BLEND_MODE_ALPHA_BLEND}, {1, true, true, KVB_BLEND_MODE_ADDITIVE}},
                   {1},
                   KVB_BLEND_MODE_ADDITIVE},
        order_case{"equal z-orders keep creation order",
                   {{0, true, false, KVB_BLEND_MODE_OPAQUE}, {0, true, false, KVB_BLEND_MODE_OPAQUE}},
                   {0, 1},
                   KVB_BLEND_MODE_OPAQUE},
        order_case{"nothing visible: opaque and no layers",
                   {{0, false, false, KVB_BLEND_MODE_ADDITIVE}},
                   {},
                   KVB_BLEND_MODE_OPAQUE}));

TEST_F(multi_fixture, InvisibleClientsFrameIsRetiredNotLatched)
{
	make();
	kvb_compositor *xc = client(with_window());
	kvb_begin_session_info bi{};
	kvb_comp_begin_session(xc, &bi);
	kvb_syscomp_set_state(xsysc, xc, false, false);
	// Frame id 7 is the id looked for in the journal below.
	submit(xc, 7, next_display(), {layer{KVB_LAYER_QUAD, 0, {new_swapchain()}, &head}});
	// Only journal lines written by the step below are inspected.
	pacer_journal_clear();

	multi_system_compositor_step(msc);

	std::vector<std::string> j = pacer_journal();
	// With one client, its pacer is index 0, so its lines start with "0".
	EXPECT_NE(std::find(j.begin(), j.end(), "0 retired 7"), j.end());
	EXPECT_EQ(std::find(j.begin(), j.end(), "0 latched 7"), j.end());
}

/*
 *
 * 2D downgrade.
 *
 */

struct mono_case
{
	const char *label;
	bool mode_is_3d;
	uint32_t type;
	int64_t expected_view_count;
};

class multi_mono : public multi_fixture, public ::testing::WithParamInterface<mono_case>
{};

TEST_P(multi_mono, StereoLayerOfA2DClient)
{
	const mono_case &c = GetParam();
	make();

	kvb_hmd_parts parts{};
	// Mode 0 is 2D and mode 1 is 3D; current_rendering_mode picks between them per case.
	head.hmd = &parts;
	head.rendering_mode_count = 2;
	head.rendering_modes[0].hardware_display_3d = false;
	head.rendering_modes[1].hardware_display_3d = true;
	parts.current_rendering_mode = c.mode_is_3d ? 1 : 0;
	kvb_system_devices xsysd{};
	xsysd.xdevs[0] = &head;
	xsysd.xdev_count = 1;
	xsysd.static_roles.head = &head;

	kvb_compositor *xc = running_client();
	// Gives the client the stack-held devices. They are taken away again at the end, before xsysd
	// and parts go out of scope.
	comp_multi_direct.set_system_devices(reinterpret_cast<kvb_compositor_native *>(xc), &xsysd);

	// Two colour views; a depth case appends two depth swapchains after them, colour first as
	// submit expects.
	layer l{c.type, 2, {new_swapchain(), new_swapchain()}, &head};
	if (c.type == KVB_LAYER_PROJECTION_DEPTH) {
		l.xscs.push_back(new_swapchain());
		l.xscs.push_back(new_swapchain());
	}
	submit(xc, 0, next_display(), {l});
	native_clear(nat);
	multi_system_compositor_step(msc);

	bool seen = false;
	for (const call &cl : native_calls(nat)) {
		// rfind with position 0 is a prefix test, so it matches both layer_projection and
		// layer_projection_depth.
		if (cl.op.rfind("layer_projection", 0) != 0) {
			continue;
		}
		seen = true;
		EXPECT_EQ(cl.a, c.expected_view_count) << c.label;
		// Colour view 0 is kept whether one view or two go through.
		EXPECT_EQ(cl.xscs[0], l.xscs[0]) << c.label;
		// In 2D mode a is 1, so cl.xscs[1] must be the first depth swapchain, l.xscs[2].
		if (c.type == KVB_LAYER_PROJECTION_DEPTH) {
			// The depth of view 0 stays the depth of view 0.
			EXPECT_EQ(cl.xscs[cl.a], l.xscs[2]) << c.label;
		}
	}
	EXPECT_TRUE(seen) << c.label;
	comp_multi_direct.set_system_devices(reinterpret_cast<kvb_compositor_native *>(xc), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         multi_mono,
                         ::testing::Values(mono_case{"3D mode: both views", true, KVB_LAYER_PROJECTION, 2},
                                           mono_case{"2D mode: view 0 only", false, KVB_LAYER_PROJECTION, 1},
                                           mono_case{"3D mode, depth: both views", true, KVB_LAYER_PROJECTION_DEPTH, 2},
                                           mono_case{"2D mode, depth: view 0 only", false, KVB_LAYER_PROJECTION_DEPTH, 1}));

/*
 *
 * Keyboard display-mode and rendering-mode keys.
 *
 */

std::vector<int32_t> g_set_property_values;

// Records only the values written to property 0 and reports success.
kvb_result
head_set_property(kvb_device *, uint32_t prop, int32_t value)
{
	if (prop == 0) {
		g_set_property_values.push_back(value);
	}
	return KVB_SUCCESS;
}

struct key_case
{
	const char *label;
	bool legacy_compromise;
	// Index into the three modes set up below, used as the head's starting mode.
	uint32_t start_mode;
	// Keyboard state set before each step: 0 nothing, 1 switch to 2D, 2 back to 3D.
	std::vector<int> toggles;
	// Read from parts.current_rendering_mode after each step.
	std::vector<uint32_t> modes_after; // head's active mode after each step
	std::vector<int64_t> view_counts;  // of the stereo layer after each step
	int32_t requested_mode;             // -1: no rendering-mode key
	// The values head_set_property received for property 0, in order.
	std::vector<int32_t> set_property;
};

class multi_keys : public multi_fixture, public ::testing::WithParamInterface<key_case>
{};

TEST_P(multi_keys, SwitchesReachTheHead)
{
	const key_case &c = GetParam();
	// Set before make, because info is handed to the system compositor there.
	info.legacy_compromise = c.legacy_compromise;
	make();
	g_set_property_values.clear();

	kvb_device *q_head = nullptr, *q_left = nullptr, *q_right = nullptr;
	// Real qwerty devices; their system holds the keyboard flags that the test sets directly
	// below.
	ASSERT_EQ(qwerty_create_devices(U_LOGGING_WARN, &q_head, &q_left, &q_right), KVB_SUCCESS);
	ASSERT_NE(q_head, nullptr);
	struct qwerty_system *qs = qwerty_device_cast(q_head)->sys;

	// Modes: 0 3D, 1 2D, 2 3D.
	kvb_hmd_parts parts{};
	head.hmd = &parts;
	head.rendering_mode_count = 3;
	head.rendering_modes[0].hardware_display_3d = true;
	head.rendering_modes[1].hardware_display_3d = false;
	head.rendering_modes[2].hardware_display_3d = true;
	head.set_property = head_set_property;
	parts.current_rendering_mode = c.start_mode;
	kvb_system_devices xsysd{};
	xsysd.xdevs[0] = &head;
	xsysd.xdevs[1] = q_head;
	xsysd.xdevs[2] = q_left;
	xsysd.xdevs[3] = q_right;
	xsysd.xdev_count = 4;
	xsysd.static_roles.head = &head;

	kvb_compositor *xc = running_client();
	comp_multi_direct.set_system_devices(reinterpret_cast<kvb_compositor_native *>(xc), &xsysd);
	// Without a requested mode, no rendering-mode key press is simulated.
	if (c.requested_mode >= 0) {
		qs->rendering_mode = (uint32_t)c.requested_mode;
		qs->rendering_mode_pending = true;
	}

	for (size_t i = 0; i < c.toggles.size(); i++) {
		if (c.toggles[i] != 0) {
			// Toggle 1 sets force_2d and toggle 2 clears it, and both mark it changed; toggle 0
			// leaves the flags alone.
			qs->force_2d = c.toggles[i] == 1;
			qs->force_2d_changed = true;
		}
		// Frame id i and fresh swapchains each step, so each step composes its own stereo layer.
		submit(xc, (int64_t)i, next_display(), {layer{KVB_LAYER_PROJECTION, 2, {new_swapchain(), new_swapchain()}, &head}});
		native_clear(nat);
		multi_system_compositor_step(msc);
		EXPECT_EQ(parts.current_rendering_mode, c.modes_after[i]) << c.label << " step " << i;
		for (const call &cl : native_calls(nat)) {
			if (cl.op == "layer_projection") {
				EXPECT_EQ(cl.a, c.view_counts[i]) << c.label << " step " << i;
			}
		}
	}
	EXPECT_EQ(g_set_property_values, c.set_property) << c.label;

	comp_multi_direct.set_system_devices(reinterpret_cast<kvb_compositor_native *>(xc), nullptr);
	destroy_client(xc);
	kvb_device_destroy(&q_left);
	kvb_device_destroy(&q_right);
	kvb_device_destroy(&q_head);
}

// In the first case, the start mode is 2. Step 0 goes to 2D, giving mode 1 and one view; step 1
// changes nothing; step 2 returns to 3D and restores mode 2 with two views.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    multi_keys,
    ::testing::Values(
        key_case{"2D and back restores the mode left", false, 2, {1, 0, 2}, {1, 1, 2}, {1, 1, 2}, -1, {}},
        key_case{"back to 3D without a 2D first restores the first remembered mode", false, 1, {2}, {1}, {1}, -1, {}},
        key_case{"rendering-mode key reaches the head", false, 0, {0}, {0}, {2}, 2, {2}},
        key_case{"rendering-mode key ignored under compromise scaling", true, 0, {0}, {0}, {2}, 2, {}}));

/*
 *
 * Layer checks.
 *
 */

TEST_F(multi_fixture, UnhandledLayerTypesAreReportedOncePerType)
{
	make();
	kvb_compositor *xc = running_client();
	kvb_swapchain *sc = new_swapchain();

	// The same four layers are sent in each of four frames, so any log line repeated per frame
	// would show up four times.
	for (int frame = 0; frame < 4; frame++) {
		submit(xc, frame, next_display(),
		       {layer{KVB_LAYER_WINDOW_SPACE, 0, {sc}, &head}, layer{99, 0, {sc}, &head},
		        layer{KVB_LAYER_LOCAL_2D, 0, {sc}, &head}, layer{KVB_LAYER_QUAD, 0, {sc}, &head}});
		multi_system_compositor_step(msc);
	}

	// Four frames, yet each unhandled type is logged only once.
	EXPECT_EQ(logs.count("Unhandled layer type '8'!"), 1u);
	EXPECT_EQ(logs.count("Unhandled layer type '99'!"), 1u);
	// Local 2D is dropped silently; the quad of each frame still goes through.
	EXPECT_EQ(logs.count_containing("'9'"), 0u);
	size_t quads = 0;
	for (const std::string &op : native_ops(nat)) {
		quads += op == "layer_quad" ? 1 : 0;
	}
	// One quad per frame reaches the wrapped compositor, despite the layers dropped beside it.
	EXPECT_EQ(quads, 4u);
}

struct check_case
{
	const char *label;
	native_config config;
	layer l;
	std::string message; // empty: the layer reaches the wrapped compositor
	std::string op;
};

class multi_checks : public multi_fixture, public ::testing::WithParamInterface<check_case>
{};

TEST_P(multi_checks, MissingPartsDropTheLayer)
{
	// Taken by value, because the swapchain and device entries are rewritten below.
	check_case c = GetParam();
	make(c.config);
	kvb_compositor *xc = running_client();
	// Non-null entries become new tracked swapchains and null entries stay null, so the check sees
	// exactly the gap the case describes.
	for (kvb_swapchain *&sc : c.l.xscs) {
		if (sc != nullptr) {
			sc = new_swapchain();
		}
	}
	// A non-null device becomes &head; a null device stays null.
	if (c.l.xdev != nullptr) {
		c.l.xdev = &head;
	}
	// A quad after the checked layer shows whether the rest of the frame still goes through.
	kvb_swapchain *marker = new_swapchain();
	submit(xc, 0, next_display(), {c.l, layer{KVB_LAYER_QUAD, 0, {marker}, &head}});
	native_clear(nat);
	multi_system_compositor_step(msc);

	std::vector<std::string> ops = native_ops(nat);
	bool reached = std::find(ops.begin(), ops.end(), c.op) != ops.end();
	if (c.message.empty()) {
		EXPECT_TRUE(reached) << c.label;
	} else {
		EXPECT_FALSE(reached) << c.label;
		EXPECT_EQ(logs.count(c.message), 1u) << c.label;
	}
	// The rest of the frame still goes through.
	EXPECT_NE(std::find(ops.begin(), ops.end(), "layer_quad"), ops.end()) << c.label;
}

kvb_swapchain *const kSc = reinterpret_cast<kvb_swapchain *>(1);
kvb_device *const kDev = reinterpret_cast<kvb_device *>(1);

// An empty message means the layer must reach the wrapped compositor as op. Otherwise op must be
// missing and the message logged once.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    multi_checks,
    ::testing::Values(
        check_case{"projection without view 1", {}, layer{KVB_LAYER_PROJECTION, 2, {kSc, nullptr}, kDev},
                   "Invalid swap chain for projection layer #0!", "layer_projection"},
        check_case{"projection without device", {}, layer{KVB_LAYER_PROJECTION, 2, {kSc, kSc}, nullptr},
                   "Invalid xdev for projection layer #0!", "layer_projection"},
        check_case{"depth layer without depth of view 1", {},
                   layer{KVB_LAYER_PROJECTION_DEPTH, 2, {kSc, kSc, kSc, nullptr}, kDev},
                   "Invalid swap chain for projection layer #0!", "layer_projection_depth"},
        check_case{"cube without swapchain", {}, layer{KVB_LAYER_CUBE, 0, {nullptr}, kDev},
                   "Invalid swapchain for layer #0 'cube'!", "layer_cube"},
        check_case{"cube without device", {}, layer{KVB_LAYER_CUBE, 0, {kSc}, nullptr},
                   "Invalid xdev for layer #0 'cube'!", "layer_cube"},
        check_case{"cube reaches a compositor that has it", {}, layer{KVB_LAYER_CUBE, 0, {kSc}, kDev}, "",
                   "layer_cube"},
        check_case{"zone 3D without view 1", {}, layer{KVB_LAYER_ZONE_3D, 2, {kSc, nullptr}, kDev},
                   "Invalid swap chain for zone-3D layer #0!", "layer_zone_3d"},
        check_case{"zone 3D reaches a compositor that has it", {}, layer{KVB_LAYER_ZONE_3D, 2, {kSc, kSc}, kDev}, "",
                   "layer_zone_3d"}));

/*
 *
 * Per-session set-up (tried every frame, logged once per session).
 *
 */

TEST_F(multi_fixture, PerSessionSetUpIsLoggedOncePerSessionWithACount)
{
	// The address of a local int is passed as a non-null target service.
	int target_service = 0;
	make({}, false, &target_service);
	kvb_session_info xsi{};
	// Sets a readback callback; the client gets no external window.
	xsi.readback_callback = reinterpret_cast<void *>(0x42);
	kvb_compositor *xc = client(xsi);
	kvb_begin_session_info bi{};

	// No set_state call, yet each step still tries the per-session set-up.
	kvb_comp_begin_session(xc, &bi);
	for (int i = 0; i < 5; i++) {
		multi_system_compositor_step(msc);
	}
	// Five steps make five attempts, but each message is logged only once.
	EXPECT_EQ(msc->clients[0]->session_render_attempts, 5u);
	EXPECT_EQ(logs.count_containing("init_session_render:"), 1u);
	EXPECT_EQ(logs.count("Failed to create per-session target: -22"), 1u);
	EXPECT_EQ(logs.count("[per-session] No Vulkan bundle available from target service"), 1u);

	kvb_comp_end_session(xc);
	// Ending the session logs one summary that carries the attempt count.
	EXPECT_EQ(logs.count_containing("set-up failed 5 times"), 1u);

	// A new session logs its first attempt again.
	kvb_comp_begin_session(xc, &bi);
	// The new session's first attempt is logged again, bringing the total to two.
	multi_system_compositor_step(msc);
	EXPECT_EQ(logs.count_containing("init_session_render:"), 2u);
}

TEST_F(multi_fixture, PerSessionSetUpWithoutTargetService)
{
	make();
	kvb_compositor *xc = client(with_window());
	kvb_begin_session_info bi{};
	kvb_comp_begin_session(xc, &bi);
	for (int i = 0; i < 3; i++) {
		multi_system_compositor_step(msc);
	}
	// With no target service, the one message is logged once over three steps and no
	// "[per-session]" lines appear.
	EXPECT_EQ(logs.count("No target service available for per-session rendering"), 1u);
	EXPECT_EQ(logs.count_containing("[per-session]"), 0u);
}

/*
 *
 * Sleeps.
 *
 */

struct sleep_case
{
	const char *label;
	int64_t ahead_ns;
	int64_t length_ns;
	// The due time for the given length, in 100 ns units.
	int64_t due_100ns;
};

class multi_sleep : public ::testing::TestWithParam<sleep_case>
{};

TEST_P(multi_sleep, LengthAndDueTime)
{
	const sleep_case &c = GetParam();
	const int64_t now = kStart;
	// Anything under 1 ms gives a length of 0, meaning no sleep.
	EXPECT_EQ(multi_sleep_length_ns(now, now + c.ahead_ns), c.length_ns) << c.label;
	// A due time is checked only when a sleep actually happens.
	if (c.length_ns > 0) {
		EXPECT_EQ(multi_sleep_due_time_100ns(c.length_ns), c.due_100ns) << c.label;
	}
}

// The due time is the negative length in 100 ns units: kMs gives -10000 and kPeriod gives -166666
// after truncation. 2200 ms is 2200000000 ns, past the 32-bit signed maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    multi_sleep,
    ::testing::Values(sleep_case{"in the past", -5 * kMs, 0, 0}, sleep_case{"less than 1 ms", kMs - 1, 0, 0},
                      sleep_case{"exactly 1 ms", kMs, kMs, -10000},
                      sleep_case{"one frame", kPeriod, kPeriod, -166666},
                      sleep_case{"2.2 s, past what 32 bits hold", 2200 * kMs, 2200 * kMs, -22000000},
                      sleep_case{"10 s", 10000 * kMs, 10000 * kMs, -100000000}));

TEST_F(multi_fixture, MainLoopSleepsUntilAWakeUpSecondsAhead)
{
	native_config config;
	// The wake-up is 3000 ms ahead, so one step should make exactly one sleep of that length.
	config.wake_ahead_ns = 3000 * kMs;
	config.display_ahead_ns = 3100 * kMs;
	make(config);
	kvb_compositor *xc = client(with_window());
	kvb_begin_session_info bi{};
	kvb_comp_begin_session(xc, &bi);

	int64_t before = the_clock().now.load();
	multi_system_compositor_step(msc);
	EXPECT_EQ(clock_sleeps(), std::vector<int64_t>{3000 * kMs});
	// The fake clock moved by exactly the one sleep.
	EXPECT_EQ(the_clock().now.load() - before, 3000 * kMs);
}

/*
 *
 * Multi-compositor control.
 *
 */

TEST_F(multi_fixture, ControlEvents)
{
	make();
	sink s;
	sink_init(&s);
	kvb_compositor *xc = client(with_window(), &s.base);

	// The state the session starts with is (false, false): the first call changes it.
	EXPECT_EQ(kvb_syscomp_set_state(xsysc, xc, true, true), KVB_SUCCESS);
	// Repeating the same state adds no event; the next call, (true, false), adds one.
	EXPECT_EQ(kvb_syscomp_set_state(xsysc, xc, true, true), KVB_SUCCESS);
	EXPECT_EQ(kvb_syscomp_set_state(xsysc, xc, true, false), KVB_SUCCESS);
	// The z-order change sends no event; it is checked on msc at the end.
	EXPECT_EQ(kvb_syscomp_set_z_order(xsysc, xc, 3), KVB_SUCCESS);
	EXPECT_EQ(kvb_syscomp_set_main_app_visibility(xsysc, xc, true), KVB_SUCCESS);
	EXPECT_EQ(kvb_syscomp_notify_loss_pending(xsysc, xc, 123456789), KVB_SUCCESS);
	EXPECT_EQ(kvb_syscomp_notify_lost(xsysc, xc), KVB_SUCCESS);
	EXPECT_EQ(kvb_syscomp_notify_display_refresh_changed(xsysc, xc, 60.0f, 120.0f), KVB_SUCCESS);

	std::vector<kvb_session_event> events = sink_events(&s);
	// Six events: two state changes, then overlay, loss pending, lost and refresh-rate change.
	ASSERT_EQ(events.size(), 6u);

	// Fails once if any byte from offset from to the end of the event is nonzero. from marks where
	// the bytes this event type fills end.
	auto expect_zero_after = [](const kvb_session_event &e, size_t from, const char *what) {
		const uint8_t *b = reinterpret_cast<const uint8_t *>(&e);
		for (size_t i = from; i < sizeof(e); i++) {
			if (b[i] != 0) {
				ADD_FAILURE() << what << ": byte " << i << " is not zero";
				return;
			}
		}
	};

	EXPECT_EQ(events[0].type, (uint32_t)KVB_SESSION_EVENT_STATE_CHANGE);
	EXPECT_TRUE(events[0].state.visible);
	EXPECT_TRUE(events[0].state.focused);
	expect_zero_after(events[0], 6, "state");
	EXPECT_EQ(events[1].type, (uint32_t)KVB_SESSION_EVENT_STATE_CHANGE);
	EXPECT_TRUE(events[1].state.visible);
	EXPECT_FALSE(events[1].state.focused);
	EXPECT_EQ(events[2].type, (uint32_t)KVB_SESSION_EVENT_OVERLAY_CHANGE);
	EXPECT_TRUE(events[2].overlay.visible);
	expect_zero_after(events[2], 5, "overlay");
	EXPECT_EQ(events[3].type, (uint32_t)KVB_SESSION_EVENT_LOSS_PENDING);
	EXPECT_EQ(events[3].loss_pending.loss_time_ns, 123456789);
	expect_zero_after(events[3], 16, "loss pending");
	EXPECT_EQ(events[4].type, (uint32_t)KVB_SESSION_EVENT_LOST);
	expect_zero_after(events[4], 4, "lost");
	EXPECT_EQ(events[5].type, (uint32_t)KVB_SESSION_EVENT_DISPLAY_REFRESH_RATE_CHANGE);
	EXPECT_EQ(events[5].display.from_display_refresh_rate_hz, 60.0f);
	EXPECT_EQ(events[5].display.to_display_refresh_rate_hz, 120.0f);
	expect_zero_after(events[5], 12, "refresh");
	// The z-order is stored on the client's state rather than reported as an event.
	EXPECT_EQ(msc->clients[0]->state.z_order, 3);
}

TEST_F(multi_fixture, DisplayModeRequestIsTakenByClientsWithAWindow)
{
	// With refuse set, creating an own window fails, so the client without an external window
	// stays windowless.
	window.refuse = true; // the headless session stays without a window
	make();
	kvb_compositor *windowed = running_client(with_window());
	kvb_session_info headless{};
	kvb_compositor *plain = running_client(headless);

	// Returns true because a client took the request. Only the windowed client switched to 2D; the
	// headless one stays 3D.
	EXPECT_TRUE(multi_system_request_display_mode_any(xsysc, false));
	EXPECT_FALSE(multi_compositor(windowed)->is_3d);
	EXPECT_TRUE(multi_compositor(plain)->is_3d);
	// One debug line per client, two in all.
	EXPECT_EQ(logs.count_containing("HW3D_DBG multi_system client["), 2u);

	destroy_client(windowed);
	// Once the windowed client is gone, nobody takes the request, and a null system compositor
	// also returns false.
	EXPECT_FALSE(multi_system_request_display_mode_any(xsysc, true));
	EXPECT_FALSE(multi_system_request_display_mode_any(nullptr, true));
}

TEST_F(multi_fixture, VisibleButInactiveSessionsFrameIsRetired)
{
	make();
	kvb_compositor *xc = running_client();
	// The second running client keeps the native session going, so the step still makes a frame.
	kvb_compositor *other = running_client(); // keeps the native session running
	(void)other;
	submit(xc, 5, next_display(), {layer{KVB_LAYER_QUAD, 0, {new_swapchain()}, &head}});
	// Scheduled while active; the session ends before the pick-up.
	kvb_comp_end_session(xc);
	pacer_journal_clear();
	native_clear(nat);

	multi_system_compositor_step(msc);

	EXPECT_EQ(logs.count("Session is visible but not active."), 1u);
	std::vector<std::string> j = pacer_journal();
	EXPECT_NE(std::find(j.begin(), j.end(), "0 retired 5"), j.end());
	std::vector<std::string> ops = native_ops(nat);
	// The retired frame's quad never reaches the wrapped compositor.
	EXPECT_EQ(std::find(ops.begin(), ops.end(), "layer_quad"), ops.end());
}

/*
 *
 * Rendering-mode helper.
 *
 */

TEST(multi_atlas, LargestWidthAndHeightEachOnTheirOwn)
{
	kvb_rendering_mode modes[3]{};
	modes[0].atlas_width_pixels = 3840;
	modes[0].atlas_height_pixels = 1080;
	modes[1].atlas_width_pixels = 1920;
	modes[1].atlas_height_pixels = 2160;
	modes[2].atlas_width_pixels = 100;
	modes[2].atlas_height_pixels = 100;
	uint32_t w = 1, h = 1;
	// Width and height are maxed each on their own: 3840 comes from mode 0 and 2160 from mode 1, a
	// size no single mode has.
	comp_rendering_modes_max_atlas_size(modes, 3, &w, &h);
	EXPECT_EQ(w, 3840u);
	EXPECT_EQ(h, 2160u);
	// A count of 0 writes 0 over both outputs, replacing the earlier values.
	comp_rendering_modes_max_atlas_size(modes, 0, &w, &h);
	EXPECT_EQ(w, 0u);
	EXPECT_EQ(h, 0u);
}

} // namespace

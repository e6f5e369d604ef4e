// The workspace controller's control interface on Wine's device: the
// system compositor with the scripted display processor, two clients fed
// frames by the test so that they hold workspace slots 0 and 1, the render
// thread stopped so that queued commands stay in the queue until the test
// looks at them or drains them. Each case runs in a fresh process: options
// are read once.
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_window_extras.h"

#include "child_process.h"
#include "comp_d3d11_service_test_support.h"
#include "fake_dp_d3d11.h"
#include "ipc_ring_child.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

// One application session with two views fed through rings.
struct client
{
	// System compositor that created this session; the constructor passes it to every creation
	// call.
	kvb_system_compositor *xsysc = nullptr;
	// The session's native compositor, left null when creation fails, so the constructor stops
	// early and the destructor destroys only what was made.
	kvb_compositor_native *xcn = nullptr;
	// Receives the session events addressed to this application; the file-picker cases count the
	// completion events in it.
	recording_sink sink;
	// One swapchain per view of the projection layer that commit submits. Both have the same size
	// and usage.
	kvb_swapchain *views[2] = {};
	// Each ring is attached to the shared mapping of the matching swapchain, so the test can
	// produce images that the service reads as that view's content.
	ipc_ring rings[2] = {};
	// Incremented before each commit, so the first layer carries frame id 1. The same value goes
	// into both rings.
	uint64_t frame = 0;

	// Creates the session with sink as its event sink, then two 320x240 swapchains used as colour
	// targets and sampled. Each one gets a ring over its mapping. A failure is reported through
	// EXPECT and the object is left partly built.
	client(kvb_system_compositor *sysc, const char *name) : xsysc(sysc)
	{
		kvb_session_info info = {};
		snprintf(info.application_name, sizeof(info.application_name), "%s", name);
		EXPECT_EQ(kvb_syscomp_create_native_compositor(xsysc, &info, &sink.base, &xcn), KVB_SUCCESS);
		if (xcn == nullptr) {
			return;
		}
		kvb_swapchain_create_info ci = {};
		ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
		ci.format = 37;
		ci.sample_count = 1;
		ci.width = 320;
		ci.height = 240;
		ci.face_count = 1;
		ci.array_size = 1;
		ci.mip_count = 1;
		// Both views are created the same way, so a layer can pair them.
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(kvb_comp_create_swapchain(xc(), &ci, &views[i]), KVB_SUCCESS);
			d3d11_service_swapchain *sc = svc_swapchain(views[i]);
			EXPECT_TRUE(ipc_ring_attach(&rings[i], sc->ring.mapping.view, sc->ring.mapping.size));
		}
	}
	// Releases the view references first, then destroys the compositor that created them, if there
	// is one.
	~client()
	{
		for (kvb_swapchain *&v : views) {
			kvb_swapchain_reference(&v, nullptr);
		}
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
		}
	}
	// The generic interface, which the creation and layer calls take.
	kvb_compositor *xc() { return &xcn->base; }
	// The service's own record of the same compositor; the workspace stores this pointer in its
	// slots and commands.
	d3d11_service_compositor *c() { return svc_compositor(xc()); }

	// Fills each ring with a frame (the two views get different fill values), then submits one
	// projection layer of both views whose sub-image is width by height. The answer of the layer
	// commit is returned. The defaults match the swapchain size. The flip cases commit 160x240 to
	// acknowledge a new layout and commit the defaults afterwards to go back.
	kvb_result
	commit(int32_t width = 320, int32_t height = 240)
	{
		frame++;
		EXPECT_TRUE(ring_produce_filled(&rings[0], frame, 0xFF0000FFu));
		EXPECT_TRUE(ring_produce_filled(&rings[1], frame, 0xFFFF0000u));
		kvb_layer_frame_data fd = {};
		fd.frame_id = static_cast<int64_t>(frame);
		kvb_layer_data layer = {};
		layer.type = KVB_LAYER_PROJECTION;
		layer.view_count = 2;
		for (int i = 0; i < 2; i++) {
			// Both views get the same rectangle, so a changed width shows up in each of them.
			layer.proj.v[i].sub.rect = {0, 0, width, height};
		}
		EXPECT_EQ(kvb_comp_layer_begin(xc(), &fd), KVB_SUCCESS);
		EXPECT_EQ(kvb_comp_layer_projection(xc(), nullptr, views, &layer), KVB_SUCCESS);
		return kvb_comp_layer_commit(xc(), nullptr);
	}
};

// Used as the pipeline's foreground source: it always reports no foreground window.
HWND
no_foreground()
{
	return nullptr;
}

// The system compositor in workspace mode with clients in slots 0 and 1.
struct workspace
{
	// Created by the constructor and destroyed in the destructor, after both clients are gone.
	kvb_system_compositor *xsysc = nullptr;
	// The service's record behind xsysc. The cases read and patch its fields directly.
	d3d11_service_system *sys = nullptr;
	// Held by pointer so that a case can destroy one (reset) to free its slot while the workspace
	// lives on.
	std::unique_ptr<client> a, b;
	// True only when the multi compositor exists and clients a and b hold slots 0 and 1. Every
	// case asserts it before going on.
	bool ready = false;

	// Uses the scripted display processor's default script and installs its factory before any
	// client exists. It stops the render thread and then drives the first two render rounds by
	// hand under the render lock, so nothing else consumes the commands queued afterwards. After
	// workspace mode is switched on, the queue is emptied, so each case starts from an empty
	// queue.
	workspace()
	{
		fake_dp_reset(fake_dp_script());
		EXPECT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc), KVB_SUCCESS);
		if (xsysc == nullptr) {
			return;
		}
		sys = svc_system(xsysc);
		sys->base.info.dp_factory_d3d11 = reinterpret_cast<kvb_dp_factory>(fake_dp_d3d11_factory);
		pipeline_set_foreground_source(no_foreground);
		a = std::make_unique<client>(xsysc, "first");
		b = std::make_unique<client>(xsysc, "second");
		// The thread is stopped before the first commits, so the rounds below are the only ones to
		// see them.
		EXPECT_TRUE(stop_thread());
		EXPECT_EQ(a->commit(), KVB_SUCCESS);
		EXPECT_EQ(b->commit(), KVB_SUCCESS);
		// Two hand-driven rounds follow the commits; only after them does ready check that both
		// clients hold slots 0 and 1.
		for (int i = 0; i < 2; i++) {
			svc_render_lock guard(sys);
			multi_compositor_render(sys);
		}
		// Switched on after the rounds, so the slots are already filled when the workspace starts.
		comp_d3d11_service_set_workspace_mode(xsysc, true);
		ready = sys->multi != nullptr && sys->multi->slots[0].client == a->c() && sys->multi->slots[1].client == b->c();
		queued(); // the rounds' own commands, if any
	}
	// The clients go first, so their compositors are destroyed while the system they belong to
	// still exists. The foreground source is cleared last.
	~workspace()
	{
		a.reset();
		b.reset();
		kvb_syscomp_destroy(&xsysc);
		pipeline_set_foreground_source(nullptr);
	}
	// Asks the render thread to stop and waits up to 5 seconds for its exit handle. Returns true
	// when there is no multi compositor, when there is no exit handle, or when the handle is
	// signalled in time. Returns false on a timeout or a failed wait.
	bool
	stop_thread()
	{
		capture_render_thread_request_stop(sys);
		d3d11_multi_compositor *mc = sys->multi;
		return mc == nullptr || mc->thread_exited == nullptr || WaitForSingleObject(mc->thread_exited, 5000) == WAIT_OBJECT_0;
	}
	// Takes what is queued, oldest first.
	std::vector<service_ws_cmd>
	queued()
	{
		// Static, so the buffer of a full queue is not on the stack; every call shares it.
		static service_ws_cmd buf[SERVICE_WS_CMD_QUEUE_SIZE];
		// Taking removes the commands, so each row below sees only the command that its own
		// request queued.
		const uint32_t n = service_ws_cmd_queue_take(&sys->ws_cmds.q, buf);
		return std::vector<service_ws_cmd>(buf, buf + n);
	}
	// Applies the queued commands under the render lock on this thread, in place of the stopped
	// render thread.
	void
	drain()
	{
		svc_render_lock guard(sys);
		service_ws_cmd_drain(sys);
	}
	// The stored control state, read directly by the cases that check values which are not queued.
	svc_ws_control &ctl() { return sys->ws_control; }
};

// Builds a pose with identity orientation (w = 1) at the given position. The checks below read a
// command's pose array as orientation x, y, z, w followed by position x, y, z.
kvb_pose
pose_at(float x, float y, float z)
{
	kvb_pose p = {};
	p.orientation.w = 1.0f;
	p.position = {x, y, z};
	return p;
}

// A controller's swapchain that counts its destruction.
struct counted_swapchain
{
	// The first member, so the destroy callback can cast the kvb_swapchain pointer back to the
	// whole object.
	kvb_swapchain base{};
	// Points at the owning swapchains counter, which the destroy callback increments.
	int *destroyed = nullptr;
};

// Makes swapchains the controller hands to the service and counts their destruction. The counter
// moves only when the last reference goes, so the cases can tell when the service has let go.
struct swapchains
{
	int destroyed = 0;
	std::vector<kvb_swapchain *> held;

	kvb_swapchain *
	make()
	{
		// A reference count of 1 stands for the controller's own reference, which held tracks
		// until drop releases it.
		auto *sc = new counted_swapchain();
		sc->base.reference = 1;
		sc->destroyed = &destroyed;
		// Has no captures, so it converts to the plain function pointer that destroy expects. It
		// counts first and then frees the object.
		sc->base.destroy = [](kvb_swapchain *x) {
			auto *c = reinterpret_cast<counted_swapchain *>(x);
			(*c->destroyed)++;
			delete c;
		};
		held.push_back(&sc->base);
		return &sc->base;
	}
	// The controller lets go of its own reference.
	void
	drop(kvb_swapchain *sc)
	{
		// Releasing through the held entry also sets the entry to null, so the destructor does not
		// release this reference again.
		for (kvb_swapchain *&h : held) {
			if (h == sc) {
				kvb_swapchain_reference(&h, nullptr);
			}
		}
	}
	~swapchains()
	{
		// Releases whatever each entry still holds; the entries that drop already cleared are
		// among them.
		for (kvb_swapchain *&h : held) {
			kvb_swapchain_reference(&h, nullptr);
		}
	}
};

} // namespace

int
main(int argc, char **argv)
{
	// Hands control to the shared test entry point with no extra options.
	return test_main(argc, argv, {});
}

// What each request puts in the queue: the command, its fields, and the
// requests refused before anything is queued.
TEST(ServiceWorkspaceControl, RequestsBecomeQueuedCommands)
{
	// When this returns true, the case has run in a child process with KVB_LOG set to info, and
	// this process skips the body.
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	workspace w;
	ASSERT_TRUE(w.ready);
	kvb_system_compositor *s = w.xsysc;
	kvb_compositor *a = w.a->xc();
	const kvb_pose p = pose_at(0.1f, -0.05f, 0.2f);
	// A quiet NaN, used to check that a non-finite side is not refused.
	const float nan = std::nanf("");

	struct row
	{
		const char *name;
		// Some calls return void; their lambda returns 1, so every row has an answer to compare.
		std::function<int()> call; // the call's answer as an int (true 1, false 0)
		int answer;
		int32_t type; // -1: nothing queued
		std::function<void(const service_ws_cmd &)> check;
	};
	// The rows run in order against one queue. Out-of-range slots (24 and -1), a null pose, a
	// negative frame-rate cap, a null compositor and an exit of slot 24 are refused with nothing
	// queued. Sides below the floor are raised, and NaN passes through unchanged. Commands aimed
	// at a compositor carry its pointer and its ws_serial.
	const row rows[] = {
	    {"a side of 0.01 m is raised", [&] { return comp_d3d11_service_workspace_set_window_pose(s, 0, &p, 0.01f, -1.0f); },
	     1, SERVICE_WS_CMD_POSE_FOR_SLOT,
	     [&](const service_ws_cmd &c) {
		     EXPECT_EQ(c.slot, 0);
		     // A width of 0.01 is below the floor and is stored as 0.02.
		     EXPECT_EQ(c.width, 0.02f);
		     EXPECT_EQ(c.height, 0.02f) << "a negative height too";
		     // Index 3 is the orientation's w, which pose_at sets to 1. Indices 4 and 6 are
		     // position x and z.
		     EXPECT_EQ(c.pose[3], 1.0f);
		     EXPECT_EQ(c.pose[4], 0.1f);
		     EXPECT_EQ(c.pose[6], 0.2f);
	     }},
	    {"a NaN side passes", [&] { return comp_d3d11_service_workspace_set_window_pose(s, 1, &p, nan, 0.3f); }, 1,
	     SERVICE_WS_CMD_POSE_FOR_SLOT,
	     [&](const service_ws_cmd &c) {
		     // A NaN width reaches the command unchanged, while the valid height 0.3 is kept as
		     // given.
		     EXPECT_TRUE(std::isnan(c.width));
		     EXPECT_EQ(c.height, 0.3f);
	     }},
	    {"a compositor's pose carries its serial",
	     [&] { return comp_d3d11_service_workspace_set_pose_for_compositor(s, a, &p, 0.7f, 0.394f); }, 1,
	     SERVICE_WS_CMD_POSE_FOR_COMPOSITOR,
	     [&](const service_ws_cmd &c) {
		     EXPECT_EQ(c.compositor, w.a->c());
		     // The serial is taken from the compositor record at request time and stored next to
		     // the pointer.
		     EXPECT_EQ(c.compositor_serial, w.a->c()->ws_serial);
		     EXPECT_EQ(c.width, 0.7f);
	     }},
	    {"slot 24", [&] { return comp_d3d11_service_workspace_set_window_pose(s, 24, &p, 0.5f, 0.5f); }, 0, -1, nullptr},
	    {"slot -1", [&] { return comp_d3d11_service_workspace_set_window_visibility(s, -1, true); }, 0, -1, nullptr},
	    {"no pose", [&] { return comp_d3d11_service_workspace_set_window_pose(s, 0, nullptr, 0.5f, 0.5f); }, 0, -1,
	     nullptr},
	    {"hide slot 1", [&] { return comp_d3d11_service_workspace_set_window_visibility(s, 1, false); }, 1,
	     SERVICE_WS_CMD_VISIBILITY_FOR_SLOT,
	     [&](const service_ws_cmd &c) {
		     EXPECT_EQ(c.slot, 1);
		     EXPECT_FALSE(c.flag);
	     }},
	    {"show a compositor", [&] { return comp_d3d11_service_workspace_set_visibility_for_compositor(s, a, true); }, 1,
	     SERVICE_WS_CMD_VISIBILITY_FOR_COMPOSITOR, [&](const service_ws_cmd &c) { EXPECT_TRUE(c.flag); }},
	    {"-1 Hz is refused", [&] { return comp_d3d11_service_workspace_set_client_frame_rate_cap(s, a, -1.0f); }, 0, -1,
	     nullptr},
	    {"0 Hz is queued", [&] { return comp_d3d11_service_workspace_set_client_frame_rate_cap(s, a, 0.0f); }, 1,
	     SERVICE_WS_CMD_FRAME_RATE_CAP, [&](const service_ws_cmd &c) { EXPECT_EQ(c.frame_rate_cap, 0.0f); }},
	    {"clearing the focus",
	     [&] {
		     // Returns nothing, so only the queued FOCUS command shows its effect. A slot of -1
		     // clears the focus.
		     comp_d3d11_service_workspace_set_focused_client(s, -1);
		     return 1;
	     },
	     1, SERVICE_WS_CMD_FOCUS, [&](const service_ws_cmd &c) { EXPECT_EQ(c.slot, -1); }},
	    {"exit of slot 1", [&] { return comp_d3d11_service_workspace_request_client_exit(s, 1) == 0 ? 1 : 0; }, 1,
	     SERVICE_WS_CMD_REQUEST_EXIT, [&](const service_ws_cmd &c) { EXPECT_EQ(c.slot, 1); }},
	    {"exit of slot 24", [&] { return comp_d3d11_service_workspace_request_client_exit(s, 24) == 0 ? 1 : 0; }, 0, -1,
	     nullptr},
	    {"exit of a compositor carries its serial",
	     [&] { return comp_d3d11_service_workspace_request_compositor_exit(s, a) == 0 ? 1 : 0; }, 1,
	     SERVICE_WS_CMD_REQUEST_EXIT,
	     [&](const service_ws_cmd &c) {
		     EXPECT_EQ(c.compositor, w.a->c());
		     EXPECT_EQ(c.compositor_serial, w.a->c()->ws_serial);
		     // An exit aimed at a compositor carries no slot.
		     EXPECT_EQ(c.slot, -1);
	     }},
	    {"exit of no compositor",
	     [&] { return comp_d3d11_service_workspace_request_compositor_exit(s, nullptr) == 0 ? 1 : 0; }, 0, -1, nullptr},
	    {"a mode flip", [&] { return comp_d3d11_service_workspace_request_mode_flip(s, 1) ? 1 : 0; }, 1,
	     SERVICE_WS_CMD_MODE_FLIP, [&](const service_ws_cmd &c) { EXPECT_EQ(c.target_mode, 1u); }},
	    {"an input grab",
	     [&] {
		     // Also returns void; the queued INPUT_GRAB command carries the flag.
		     comp_d3d11_service_set_input_grab(s, true);
		     return 1;
	     },
	     1, SERVICE_WS_CMD_INPUT_GRAB, [&](const service_ws_cmd &c) { EXPECT_TRUE(c.flag); }},
	    {"the depth effect on", [&] { return comp_d3d11_service_workspace_set_depth_effect(s, true) ? 1 : 0; }, 1,
	     SERVICE_WS_CMD_DEPTH_EFFECT, [&](const service_ws_cmd &c) { EXPECT_TRUE(c.flag); }},
	    {"the depth effect off", [&] { return comp_d3d11_service_workspace_set_depth_effect(s, false) ? 1 : 0; }, 1,
	     SERVICE_WS_CMD_DEPTH_EFFECT, [&](const service_ws_cmd &c) { EXPECT_FALSE(c.flag); }},
	};
	// For each row: make the call, compare its answer, then take the queue. A refused request must
	// leave it empty. An accepted one must have queued exactly one command of the expected type,
	// and its fields are then checked.
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.call(), r.answer);
		const std::vector<service_ws_cmd> q = w.queued();
		if (r.type < 0) {
			EXPECT_TRUE(q.empty());
			continue;
		}
		// Stops the case if the count is wrong, so check never reads a missing command.
		ASSERT_EQ(q.size(), 1u);
		EXPECT_EQ(q[0].type, r.type);
		r.check(q[0]);
	}

	// With the workspace off, geometry requests are refused.
	comp_d3d11_service_set_workspace_mode(s, false);
	// With the workspace off, the same pose, cap and depth requests return false, and both exits
	// return -1.
	EXPECT_FALSE(comp_d3d11_service_workspace_set_window_pose(s, 0, &p, 0.5f, 0.5f));
	EXPECT_FALSE(comp_d3d11_service_workspace_set_client_frame_rate_cap(s, a, 0.0f));
	EXPECT_EQ(comp_d3d11_service_workspace_request_client_exit(s, 0), -1);
	EXPECT_EQ(comp_d3d11_service_workspace_request_compositor_exit(s, a), -1);
	EXPECT_FALSE(comp_d3d11_service_workspace_set_depth_effect(s, true));
	// None of the refused requests queued anything.
	EXPECT_TRUE(w.queued().empty());
}

// The queries read what the render thread applied.
TEST(ServiceWorkspaceControl, QueriesReadTheAppliedState)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	workspace w;
	ASSERT_TRUE(w.ready);
	kvb_system_compositor *s = w.xsysc;
	const kvb_pose p = pose_at(0.05f, 0.02f, -0.1f);
	// Places client b, which holds slot 1, by its compositor. The focus and the hiding of slot 0
	// are queued with it, and drain applies all three in order.
	ASSERT_TRUE(comp_d3d11_service_workspace_set_pose_for_compositor(s, w.b->xc(), &p, 0.4f, 0.3f));
	comp_d3d11_service_workspace_set_focused_client(s, 1);
	ASSERT_TRUE(comp_d3d11_service_workspace_set_window_visibility(s, 0, false));
	w.drain();

	kvb_pose got = {};
	float width = 0, height = 0;
	// The slot query returns the pose and size applied by the drain: position 0.05, 0.02, -0.1 and
	// size 0.4 by 0.3.
	EXPECT_TRUE(comp_d3d11_service_workspace_get_slot_pose(s, 1, &got, &width, &height));
	EXPECT_EQ(got.position.x, 0.05f);
	EXPECT_EQ(got.position.z, -0.1f);
	EXPECT_EQ(width, 0.4f);
	EXPECT_EQ(height, 0.3f);
	got = {};
	// Asking by compositor reaches the same stored pose as asking by slot 1.
	EXPECT_TRUE(comp_d3d11_service_get_window_pose_for_compositor(s, w.b->xc(), &got, &width, &height));
	EXPECT_EQ(got.position.y, 0.02f);
	// Slot 5 holds nobody, so the query returns false.
	EXPECT_FALSE(comp_d3d11_service_workspace_get_slot_pose(s, 5, &got, &width, &height)) << "a free slot";

	EXPECT_EQ(comp_d3d11_service_workspace_find_slot(s, w.a->xc()), 0);
	EXPECT_EQ(comp_d3d11_service_workspace_find_slot(s, w.b->xc()), 1);
	// Slot 1 and client b's compositor are both reported as focused after the drain.
	EXPECT_EQ(comp_d3d11_service_workspace_get_focused_slot(s), 1);
	EXPECT_EQ(comp_d3d11_service_get_focused_compositor(s), w.b->xc());

	struct state_row
	{
		client *c;
		bool visible;
		bool focused;
	};
	// Client a was hidden and is not focused. Client b was placed, which shows it, and is focused.
	for (const state_row &r : {state_row{w.a.get(), false, false}, state_row{w.b.get(), true, true}}) {
		// Each output starts as the opposite of the expected value, so a query that writes nothing
		// fails the check.
		bool visible = !r.visible, focused = !r.focused;
		EXPECT_TRUE(comp_d3d11_service_workspace_get_client_state(s, r.c->xc(), &visible, &focused));
		EXPECT_EQ(visible, r.visible);
		EXPECT_EQ(focused, r.focused);
	}

	// Only 8 bytes, which is enough here because the query is refused before it names anything.
	char name[8];
	uint64_t pid = 0;
	bool visible = false, focused = false;
	EXPECT_FALSE(comp_d3d11_service_workspace_get_slot_info(s, 1, name, sizeof(name), &pid, &visible, &focused))
	    << "slot info is for captured windows only";
	// Slot 1 holds an application and the request returns 0. Free slot 7 returns -1.
	EXPECT_EQ(comp_d3d11_service_workspace_request_client_fullscreen(s, 1, true), 0);
	EXPECT_EQ(comp_d3d11_service_workspace_request_client_fullscreen(s, 7, true), -1) << "a free slot";
}

// Whether the compose draws a client's window: not before the controller
// places or shows it, then as the controller's last word on showing it says.
TEST(ServiceWorkspaceControl, PlacingOrShowingAWindowDrawsIt)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	// The controller's three actions on slot 1; the rows combine them in order.
	enum step_kind
	{
		PLACE,
		SHOW,
		HIDE,
	};
	struct row
	{
		const char *label;
		std::vector<step_kind> steps;
		bool drawn;
	};
	// Each row starts from a new workspace, so nothing carries over between rows. The last action
	// of placing or showing decides, except that placing does not undo an earlier hide.
	const row rows[] = {
	    {"a new window waits for its placement", {}, false},
	    {"placing shows it", {PLACE}, true},
	    {"showing without placing", {SHOW}, true},
	    {"hidden after placing", {PLACE, HIDE}, false},
	    {"placed while hidden stays hidden", {HIDE, PLACE}, false},
	    {"hidden and shown again", {PLACE, HIDE, SHOW}, true},
	};
	const kvb_pose p = pose_at(0.05f, 0.02f, 0.0f);
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Built inside the loop so each row has fresh slots; the render thread stays stopped as
		// the constructor leaves it.
		workspace w;
		ASSERT_TRUE(w.ready);
		for (step_kind k : r.steps) {
			if (k == PLACE) {
				// Places client b (slot 1) by its compositor with a 0.2 by 0.1 size.
				ASSERT_TRUE(comp_d3d11_service_workspace_set_pose_for_compositor(w.xsysc, w.b->xc(), &p, 0.2f, 0.1f));
			} else {
				// SHOW and HIDE both use the slot's visibility request and differ only in the
				// flag.
				ASSERT_TRUE(comp_d3d11_service_workspace_set_window_visibility(w.xsysc, 1, k == SHOW));
			}
			// Applied after each step, so the steps reach the slots in the row's order.
			w.drain();
		}
		// visible() is read from the multi compositor's slot, which is the state the compose uses.
		EXPECT_EQ(w.sys->multi->slots[1].visible(), r.drawn);
		EXPECT_FALSE(w.sys->multi->slots[0].visible()) << "the other window, never placed";
	}
}

// Style, chrome, cursor, overlays and reserved keys as stored for the
// compose, with the references their swapchains hold.
TEST(ServiceWorkspaceControl, StoredParametersAndTheirLimits)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	// Records the log, so the chrome registration lines can be counted.
	log_capture logs;
	workspace w;
	ASSERT_TRUE(w.ready);
	kvb_system_compositor *s = w.xsysc;
	// Declared after the workspace, so it is destroyed first and releases its remaining test
	// references while the service still exists.
	swapchains scs;

	// Style: copied and marked changed, slot range checked.
	const float style[8] = {0.01f, 0.002f, 1, 0.5f, 0.25f, 1, 0.8f, 0.03f};
	// Stored directly in the control state, with no queue or drain in between.
	EXPECT_TRUE(comp_d3d11_service_workspace_set_client_style(s, 1, style));
	EXPECT_EQ(std::memcmp(w.ctl().slots[1].style, style, sizeof(style)), 0);
	EXPECT_TRUE(w.ctl().slots[1].style_changed);
	// Slot 24 is out of range and is refused.
	EXPECT_FALSE(comp_d3d11_service_workspace_set_client_style(s, 24, style));

	// Chrome: a second registration releases the first; unknown ids change
	// nothing; a free slot is refused.
	kvb_swapchain *first = scs.make();
	kvb_swapchain *second = scs.make();
	// Slot 0, client id 1, swapchain id 5; the arguments appear in the log line.
	EXPECT_EQ(comp_d3d11_service_workspace_register_chrome_swapchain_by_slot(s, 0, 1, 5, first), 0);
	EXPECT_EQ(logs.count("workspace: chrome swapchain registered for slot 0 (client_id=1, sc_id=5)"), 1u);
	// After the test's reference goes, only the slot's reference keeps the first swapchain.
	scs.drop(first);
	EXPECT_EQ(scs.destroyed, 0) << "the slot keeps the first alive";
	EXPECT_EQ(comp_d3d11_service_workspace_register_chrome_swapchain_by_slot(s, 0, 1, 6, second), 0);
	EXPECT_EQ(scs.destroyed, 1) << "replaced: the first goes";
	// Slot 9 holds no client, so the registration returns -1 and slot 0 keeps the second
	// swapchain.
	EXPECT_EQ(comp_d3d11_service_workspace_register_chrome_swapchain_by_slot(s, 9, 1, 7, second), -1);
	// No chrome has id 99. The call still returns 0, and the checks below show slot 0 unchanged.
	EXPECT_EQ(comp_d3d11_service_workspace_unregister_chrome_swapchain(s, 99), 0);
	EXPECT_EQ(w.ctl().slots[0].chrome, second);
	EXPECT_EQ(w.ctl().slots[0].chrome_id, 6u);

	// A layout with 12 hit regions keeps 8.
	uint8_t layout[COMP_D3D11_SERVICE_CHROME_LAYOUT_SIZE] = {};
	const float width = 0.3f, fraction = 0.5f;
	const uint32_t regions = 12, on = 1;
	// Offset 28 carries the chrome width, as the check on l.width below confirms.
	std::memcpy(layout + 28, &width, 4);
	// The words set to 1 at offsets 36 and 208 are what make follow_orientation and top_anchor
	// true below.
	std::memcpy(layout + 36, &on, 4);
	// Twelve hit regions are declared at offset 44, but only 8 are kept.
	std::memcpy(layout + 44, &regions, 4);
	// 160 bytes fill eight regions of 20 bytes, offsets 48 to 207, so byte 19 of region 7 is the
	// last byte written.
	std::memset(layout + 48, 0x5A, 160);
	std::memcpy(layout + 208, &on, 4);
	// Offset 212 carries the width fraction, read back as 0.5.
	std::memcpy(layout + 212, &fraction, 4);
	EXPECT_EQ(comp_d3d11_service_workspace_set_chrome_layout(s, 0, layout), 0);
	const svc_ws_chrome_layout &l = w.ctl().slots[0].layout;
	EXPECT_TRUE(l.valid);
	EXPECT_EQ(l.hit_region_count, 8u);
	EXPECT_EQ(l.hit_regions[7][19], 0x5A);
	EXPECT_EQ(l.width, 0.3f);
	EXPECT_TRUE(l.follow_orientation);
	EXPECT_TRUE(l.top_anchor);
	EXPECT_EQ(l.width_fraction, 0.5f);
	const kvb_pose moved = pose_at(0.0f, 0.12f, 0.0f);
	// Only the pose is replaced: pose[5], position y, becomes 0.12, and the width stays 0.3.
	EXPECT_EQ(comp_d3d11_service_workspace_update_chrome_layer_pose(s, 0, &moved), 0);
	EXPECT_EQ(w.ctl().slots[0].layout.pose[5], 0.12f);
	EXPECT_EQ(w.ctl().slots[0].layout.width, 0.3f) << "only the pose changes";

	// Unregistering by id 6 clears the chrome and marks the layout invalid.
	EXPECT_EQ(comp_d3d11_service_workspace_unregister_chrome_swapchain(s, 6), 0);
	EXPECT_EQ(logs.count("workspace: chrome swapchain unregistered (slot=0, id=6)"), 1u);
	EXPECT_EQ(w.ctl().slots[0].chrome, nullptr);
	EXPECT_FALSE(w.ctl().slots[0].layout.valid);
	// The service's reference went with the unregister, so dropping the test's reference destroys
	// the second swapchain and the count reaches 2.
	scs.drop(second);
	EXPECT_EQ(scs.destroyed, 2);

	// Cursor: size 0 becomes 0.012; it holds its swapchain.
	kvb_swapchain *arrow = scs.make();
	// A size of 0 is stored as 0.012.
	EXPECT_EQ(comp_d3d11_service_workspace_set_cursor(s, arrow, 0.1f, 0.2f, 0.0f, true), KVB_SUCCESS);
	EXPECT_EQ(w.ctl().cursor.size, 0.012f);
	EXPECT_TRUE(w.ctl().cursor.visible);
	// After the drop, the cursor's reference is the only one left, so nothing is destroyed yet.
	scs.drop(arrow);
	EXPECT_EQ(scs.destroyed, 2) << "the cursor keeps its swapchain";
	// A null swapchain releases the previous one, and the count reaches 3.
	EXPECT_EQ(comp_d3d11_service_workspace_set_cursor(s, nullptr, 0, 0, 0.02f, false), KVB_SUCCESS);
	EXPECT_EQ(scs.destroyed, 3);

	// Reserved chords: 40 pairs install the first 32; count 0 restores the
	// window's own.
	uint32_t pairs[80];
	// Key 0x41 + i and modifier i % 8 for 40 pairs. Entry 31 is the last one kept: key 0x41 + 31
	// and modifier 7.
	for (uint32_t i = 0; i < 40; i++) {
		pairs[2 * i] = 0x41 + i;
		pairs[2 * i + 1] = i % 8;
	}
	EXPECT_EQ(comp_d3d11_service_workspace_set_reserved_keys(s, 40, pairs), 0);
	EXPECT_EQ(w.ctl().reserved_count, 32u);
	EXPECT_EQ(w.ctl().reserved_keys[31], 0x41u + 31);
	EXPECT_EQ(w.ctl().reserved_modifiers[31], 31u % 8);
	// A count of 0 with a null array clears the custom set.
	EXPECT_EQ(comp_d3d11_service_workspace_set_reserved_keys(s, 0, nullptr), 0);
	EXPECT_FALSE(w.ctl().reserved_custom);
	EXPECT_EQ(w.ctl().reserved_count, 0u);

	// The wake-up event: made once.
	void *event = comp_d3d11_service_workspace_get_wakeup_event(s);
	EXPECT_NE(event, nullptr);
	// A second call returns the same handle, so no second event is made.
	EXPECT_EQ(comp_d3d11_service_workspace_get_wakeup_event(s), event);

	// Cursor depth is stored only while the workspace is on.
	comp_d3d11_service_workspace_set_cursor_depth(s, 0.4f, true, 0.5f);
	EXPECT_EQ(w.ctl().cursor_depth, 0.4f);
	comp_d3d11_service_set_workspace_mode(s, false);
	// Ignored with the workspace off: depth stays 0.4.
	comp_d3d11_service_workspace_set_cursor_depth(s, 0.9f, false, 0.1f);
	EXPECT_EQ(w.ctl().cursor_depth, 0.4f);
}

TEST(ServiceWorkspaceControl, OverlayMapHoldsSixteenAndItsSwapchains)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	// Records the log, so the full-map line can be counted.
	log_capture logs;
	workspace w;
	ASSERT_TRUE(w.ready);
	kvb_system_compositor *s = w.xsysc;
	swapchains scs;
	kvb_swapchain *image = scs.make();
	// Every overlay made here shows the same swapchain, image, with a horizontal anchor of 0.5.
	auto overlay = [&](uint32_t id, bool visible, float width, float height) {
		comp_d3d11_service_overlay o = {};
		o.id = id;
		o.swapchain = image;
		o.visible = visible;
		o.width = width;
		o.height = height;
		o.anchor_x = 0.5f;
		return comp_d3d11_service_workspace_set_overlay(s, &o);
	};
	// Sixteen ids from 100 down to 85, inserted in descending order. The map's first entry is
	// still 85.
	for (uint32_t id = 100; id > 84; id--) {
		EXPECT_EQ(overlay(id, true, 0.2f, 0.1f), KVB_SUCCESS);
	}
	EXPECT_EQ(w.ctl().overlays.size(), 16u);
	EXPECT_EQ(w.ctl().overlays.begin()->first, 85u) << "ordered by id";

	struct row
	{
		const char *name;
		uint32_t id;
		bool visible;
		float width, height;
		size_t size_after;
		size_t full_lines_after;
	};
	// The rows run in order on the same map. The log count is cumulative, so the refusal of id 7
	// stays at one line after 7 is later accepted. Every call returns KVB_SUCCESS, even the
	// refused one.
	const row rows[] = {
	    {"a 17th id is refused", 7, true, 0.2f, 0.1f, 16, 1},
	    {"an existing id still updates", 90, true, 0.0f, -1.0f, 16, 1},
	    {"hiding one removes it", 91, false, 0.2f, 0.1f, 15, 1},
	    {"then a new id fits", 7, true, 0.2f, 0.1f, 16, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Success is returned whether the entry was stored, updated, removed or refused.
		EXPECT_EQ(overlay(r.id, r.visible, r.width, r.height), KVB_SUCCESS);
		EXPECT_EQ(w.ctl().overlays.size(), r.size_after);
		EXPECT_EQ(logs.count("workspace overlay map full (16); ignoring new overlay id 7"), r.full_lines_after);
	}
	// The update of id 90 with width 0 and height -1 stored 0.1 and 0.02; each value that is not
	// positive is replaced.
	EXPECT_EQ(w.ctl().overlays.at(90).width, 0.1f) << "a width that is not positive";
	EXPECT_EQ(w.ctl().overlays.at(90).height, 0.02f);

	// The controller destroys its swapchain while overlays still show it:
	// the entries keep it until they go.
	scs.drop(image);
	EXPECT_EQ(scs.destroyed, 0);
	// Default overlays are not visible, so each call removes its entry. These are the 15 ids left
	// apart from 100; 91 went in the rows above.
	for (uint32_t id : {7u, 85u, 86u, 87u, 88u, 89u, 90u, 92u, 93u, 94u, 95u, 96u, 97u, 98u, 99u}) {
		comp_d3d11_service_overlay o = {};
		o.id = id;
		EXPECT_EQ(comp_d3d11_service_workspace_set_overlay(s, &o), KVB_SUCCESS);
	}
	EXPECT_EQ(scs.destroyed, 0) << "overlay 100 still holds it";
	comp_d3d11_service_overlay last = {};
	last.id = 100;
	// Removing the last entry empties the map and destroys the swapchain.
	EXPECT_EQ(comp_d3d11_service_workspace_set_overlay(s, &last), KVB_SUCCESS);
	EXPECT_TRUE(w.ctl().overlays.empty());
	EXPECT_EQ(scs.destroyed, 1);
}

// The controller's connection ends: the workspace goes off as its own
// deactivate would do it, everything it put on screen lets go of its
// swapchains, and the requests waiting for it are answered "no dialog" and
// freed, so the table of 8 takes new requests again.
TEST(ServiceWorkspaceControl, TheControllerLeavingTakesWhatItPutUp)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	workspace w;
	ASSERT_TRUE(w.ready);
	kvb_system_compositor *s = w.xsysc;
	// Marked as requested, so the check below shows that leaving clears the request as well.
	comp_d3d11_service_set_workspace_requested(s, true);
	swapchains scs;
	kvb_swapchain *cursor = scs.make();
	kvb_swapchain *overlay = scs.make();
	kvb_swapchain *chrome = scs.make();
	ASSERT_EQ(comp_d3d11_service_workspace_set_cursor(s, cursor, 0.0f, 0.0f, 0.02f, true), KVB_SUCCESS);
	comp_d3d11_service_overlay o = {};
	o.id = 3;
	o.swapchain = overlay;
	o.visible = true;
	ASSERT_EQ(comp_d3d11_service_workspace_set_overlay(s, &o), KVB_SUCCESS);
	// Chrome goes on slot 1 with client id 1001 and swapchain id 9.
	ASSERT_EQ(comp_d3d11_service_workspace_register_chrome_swapchain_by_slot(s, 1, 1001, 9, chrome), 0);
	comp_d3d11_service_workspace_pointer_capture_set(s, true, 1);
	uint8_t request[912] = {};
	uint64_t ids[8] = {};
	// Slots alternate 0, 1, 0, ..., so each client has 4 of the 8 table entries.
	for (int i = 0; i < 8; i++) {
		ASSERT_EQ(comp_d3d11_service_workspace_post_file_picker_request(s, i % 2, request, &ids[i]), KVB_SUCCESS);
	}
	uint64_t refused = 0;
	// A ninth request finds the table full.
	ASSERT_EQ(comp_d3d11_service_workspace_post_file_picker_request(s, 0, request, &refused), KVB_ERROR_IPC_FAILURE);
	// The service's references are now the only ones, so any destroy seen later comes from the
	// service letting go.
	for (kvb_swapchain *sc : {cursor, overlay, chrome}) {
		scs.drop(sc);
	}
	ASSERT_EQ(scs.destroyed, 0) << "the service holds them while they show";

	// One call takes down the workspace, the cursor, the overlays, the chrome, the pointer capture
	// and every pending picker request.
	comp_d3d11_service_workspace_controller_departed(s);

	EXPECT_FALSE(w.sys->workspace_active);
	EXPECT_FALSE(w.ctl().workspace_requested.load());
	EXPECT_EQ(scs.destroyed, 3) << "cursor, overlay and chrome released";
	EXPECT_EQ(w.ctl().cursor.swapchain, nullptr);
	EXPECT_TRUE(w.ctl().overlays.empty());
	EXPECT_EQ(w.ctl().slots[1].chrome, nullptr);
	EXPECT_FALSE(w.ctl().pointer_capture);
	struct app_row
	{
		const char *name;
		client *app;
		size_t answers;
	};
	// Each client posted 4 requests and receives 4 completions.
	const app_row apps[] = {{"first", w.a.get(), 4}, {"second", w.b.get(), 4}};
	for (const app_row &r : apps) {
		SCOPED_TRACE(r.name);
		size_t answers = 0;
		for (const kvb_session_event &e : r.app->sink.events) {
			if (e.type == KVB_SESSION_EVENT_FILE_PICKER_COMPLETE) {
				// Each completion has result 0xFFFFFFFF and an empty path.
				EXPECT_EQ(e.file_picker.result, 0xFFFFFFFFu) << "no dialog was shown";
				EXPECT_EQ(e.file_picker.path[0], '\0');
				answers++;
			}
		}
		EXPECT_EQ(answers, r.answers);
	}
	// Every table entry is free again.
	for (const svc_ws_picker &p : w.ctl().pickers) {
		EXPECT_FALSE(p.used);
	}
	uint64_t again = 0;
	EXPECT_EQ(comp_d3d11_service_workspace_post_file_picker_request(s, 0, request, &again), KVB_SUCCESS)
	    << "the table takes requests again";
	EXPECT_EQ(logs.count_containing("workspace: the controller left"), 1u);
}

// A slot taken by a new client starts without its predecessor's chrome and
// style; input grab is ignored while the workspace is suspended.
TEST(ServiceWorkspaceControl, ASlotChangingHandsStartsAfresh)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	workspace w;
	ASSERT_TRUE(w.ready);
	kvb_system_compositor *s = w.xsysc;
	swapchains scs;
	kvb_swapchain *chrome = scs.make();
	// Slot 1's client b sets a style of all ones and registers chrome with client id 2 and
	// swapchain id 3.
	const float style[8] = {1, 1, 1, 1, 1, 1, 1, 1};
	EXPECT_TRUE(comp_d3d11_service_workspace_set_client_style(s, 1, style));
	EXPECT_EQ(comp_d3d11_service_workspace_register_chrome_swapchain_by_slot(s, 1, 2, 3, chrome), 0);
	// The test's reference goes, so only the slot holds the chrome.
	scs.drop(chrome);

	// Destroying b frees slot 1 for the next client.
	w.b.reset();
	client c(s, "third");
	// Stopped again before the new client commits, as the workspace constructor does before its
	// first commits.
	ASSERT_TRUE(w.stop_thread());
	ASSERT_EQ(c.commit(), KVB_SUCCESS);
	// The same two hand-driven rounds as in the constructor. After them the new client must hold
	// slot 1.
	for (int i = 0; i < 2; i++) {
		svc_render_lock guard(w.sys);
		multi_compositor_render(w.sys);
	}
	ASSERT_EQ(comp_d3d11_service_workspace_find_slot(s, c.xc()), 1);
	const float other[8] = {2, 2, 2, 2, 2, 2, 2, 2};
	// A style set for slot 1 now belongs to the new client.
	EXPECT_TRUE(comp_d3d11_service_workspace_set_client_style(s, 1, other));
	EXPECT_EQ(w.ctl().slots[1].chrome, nullptr) << "the old client's chrome is not the new one's";
	// The old client's chrome was released by the time the new client's style is set, and that
	// reference was the last one.
	EXPECT_EQ(scs.destroyed, 1);
	EXPECT_EQ(w.ctl().slots[1].style[0], 2.0f);

	// Marked suspended by hand for the grab check and cleared again at the end.
	w.sys->multi->suspended = true;
	comp_d3d11_service_set_input_grab(s, true);
	EXPECT_EQ(logs.count("Workspace: set_input_grab true ignored — multi-comp not active"), 1u);
	// An ignored grab logs a line and queues nothing.
	EXPECT_TRUE(w.queued().empty());
	w.sys->multi->suspended = false;
}

/*
 * Display-mode flips.
 */

namespace {

// Set as the pipeline's clock below, so time does not move while the flip rounds run.
std::atomic<int64_t> g_now{1000000000};

int64_t
fixed_now()
{
	return g_now.load();
}

// A head with a 3D mode (0), a 2D mode (1) and a second 3D mode (2).
struct three_mode_head
{
	// Its hmd points at the hmd member below, whose current_rendering_mode the flip cases read and
	// reset.
	kvb_device dev{};
	kvb_hmd_parts hmd{};
	three_mode_head()
	{
		dev.hmd = &hmd;
		dev.rendering_mode_count = 3;
		const bool is_3d[3] = {true, false, true};
		// Modes 0 and 2 have two tile columns and mode 1 has one; the hardware_display_3d flags
		// follow the same split.
		const uint32_t columns[3] = {2, 1, 2};
		for (int i = 0; i < 3; i++) {
			dev.rendering_modes[i].hardware_display_3d = is_3d[i];
			dev.rendering_modes[i].tile_columns = columns[i];
			dev.rendering_modes[i].tile_rows = 1;
		}
	}
};

struct flip_case
{
	const char *name;
	uint32_t target;
	unsigned acks;         // bit 0: the first client commits the new layout, bit 1: the second
	bool dp_accepts;
	int vendor_3d;         // the hardware state last reported: -1 none
	int drop_dp;           // the panel's display processor goes: 0 never, 1 waiting, 2 flipping
	bool toggle_back;      // the source is asked for again while waiting
	bool no_clients;       // no application holds a slot
	// Expected:
	uint32_t flipping_at;  // the round that reaches FLIPPING, 0 never
	// When a case never comes back to IDLE within 60 rounds, the loop leaves UINT32_MAX here and
	// the case fails.
	uint32_t idle_at;      // the round back in IDLE (0: at the request)
	uint32_t mode_after;
	bool hw_3d_after;
	// Counted from the scripted display processor's mode requests.
	size_t dp_requests;
	// Hardware-display-state change events sent to the broadcast sink.
	size_t display_events;
	std::vector<std::pair<uint32_t, uint32_t>> mode_events; // previous -> current
	const char *line;      // the start of a line logged on the way, or null
};

size_t
events_of(const recording_sink &sink, uint32_t type)
{
	// Counts the sink's events of one type.
	return std::count_if(sink.events.begin(), sink.events.end(),
	                     [&](const kvb_session_event &e) { return e.type == static_cast<kvb_session_event_type>(type); });
}

} // namespace

// IDLE -> WAITING_ACK -> FLIPPING -> IDLE and every way back, on the
// workspace with two applications and the scripted display processor.
TEST(ServiceWorkspaceFlip, StatesAndWaysBack)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	using pairs = std::vector<std::pair<uint32_t, uint32_t>>;
	// Walk of the first case: target mode 1 (2D), both clients acknowledge, and the hardware last
	// reported 2D. Round 1 reaches FLIPPING and round 2 IDLE, leaving mode 1 with hw_3d false and
	// one 0 -> 1 event. With only one acknowledgement, FLIPPING waits until round 30 and IDLE
	// comes at 31. A hardware report that never changes lifts the curtain at round 17, which is 16
	// rounds after FLIPPING. A rejection, a toggle back, a processor lost while waiting and an
	// empty workspace all end back in mode 0 with a 1 -> 0 event after the 0 -> 1.
	const flip_case cases[] = {
	    {"all acknowledge, the hardware confirms", 1, 3, true, 0, 0, false, false, 1, 2, 1, false, 1, 1, pairs{{0, 1}},
	     "[mode_flip] request 0 -> 1 (target_is_3d=0, origin_slot=-1) — broadcast, curtain ON"},
	    {"one never acknowledges", 1, 1, true, 0, 0, false, false, 30, 31, 1, false, 1, 1, pairs{{0, 1}},
	     "[mode_flip] WAITING_ACK timeout at 30 frames — force-flipping (curtain still masks)"},
	    {"the display processor rejects", 1, 3, false, -1, 0, false, false, 0, 1, 0, true, 1, 0, pairs{{0, 1}, {1, 0}},
	     "[mode_flip] DP rejected hardware 2D — reverting 1 -> 0 (#761)"},
	    {"toggle back to the source", 1, 0, true, -1, 0, true, false, 0, 0, 0, true, 0, 0, pairs{{0, 1}, {1, 0}},
	     "[mode_flip] toggle-back to source 0 while pending — aborting"},
	    {"the hardware is there already", 2, 3, true, 1, 0, false, false, 1, 2, 2, true, 1, 0, pairs{{0, 2}},
	     "[mode_flip] FLIPPING: DP request_display_mode(1), sync_tile_layout done"},
	    {"the hardware never confirms", 1, 3, true, 1, 0, false, false, 1, 17, 1, false, 1, 1, pairs{{0, 1}},
	     "[mode_flip] FLIPPING ceiling at 16 frames — lifting curtain unconditionally"},
	    {"the processor goes while flipping", 1, 3, true, -1, 2, false, false, 1, 2, 1, false, 1, 1, pairs{{0, 1}},
	     "[mode_flip] aborting FLIPPING — display_processor gone"},
	    {"the processor goes while waiting", 1, 0, true, -1, 1, false, false, 0, 1, 0, true, 0, 0, pairs{{0, 1}, {1, 0}},
	     "[mode_flip] aborting pending flip — teardown (active_ipc=2, dp="},
	    {"no application window", 1, 0, true, -1, 0, false, true, 0, 1, 0, true, 0, 0, pairs{{0, 1}, {1, 0}}, nullptr},
	};
	log_capture logs;
	workspace w;
	ASSERT_TRUE(w.ready);
	d3d11_service_system *sys = w.sys;
	d3d11_multi_compositor *mc = sys->multi;
	// The drop_dp cases clear this pointer and restore it, so it must be set from the start.
	ASSERT_NE(mc->panel_dp, nullptr);
	three_mode_head head;
	int devices = 0;
	// The head gives the flips their three modes and holds current_rendering_mode.
	sys->head = &head.dev;
	sys->xsysd = reinterpret_cast<kvb_system_devices *>(&devices);
	recording_sink broadcast;
	// Collects what the service sends to all sessions, where the mode and display events are
	// counted.
	sys->broadcast = &broadcast.base;
	// Until this is undone at the end, the pipeline reads fixed_now for its time.
	svc_pipeline_set_clock(fixed_now);

	for (const flip_case &c : cases) {
		SCOPED_TRACE(c.name);
		// Every case starts in mode 0 with hw_3d true. A vendor report exists only when vendor_3d
		// is 0 or 1, and 1 means 3D.
		head.hmd.current_rendering_mode = 0;
		sys->hw_3d = true;
		sys->vendor_hw_3d_valid = c.vendor_3d >= 0;
		sys->vendor_hw_3d = c.vendor_3d == 1;
		sys->last_probe_ns = g_now.load();
		// Only the last case does this, so the clients stay gone and are not committed again at
		// the end.
		if (c.no_clients) {
			w.a.reset();
			w.b.reset();
		}
		{
			// (Leaving clients may ask the panel for 2D on their way out.)
			std::lock_guard<std::mutex> g(fake_dp().lock);
			// Set under the fake's lock, which guards its script and request list.
			fake_dp().script.accepts_mode_requests = c.dp_accepts;
			fake_dp().mode_requests.clear();
		}
		broadcast.events.clear();
		logs.clear();
		// Saved, so it can be restored after a case sets it to null.
		kvb_display_processor_d3d11 *dp = mc->panel_dp;
		const svc_ws_flip &f = sys->ws_control.flip;

		{
			// Under the render lock, the request already sets WAITING_ACK and raises the curtain.
			svc_render_lock lock(sys);
			multi_compositor_request_mode_flip(sys, c.target, -1);
			EXPECT_EQ(f.state, static_cast<uint32_t>(SVC_WS_FLIP_WAITING_ACK));
			EXPECT_TRUE(f.curtain);
			if (c.toggle_back) {
				// A second request back to the source while still waiting; the expectations show
				// it ends the flip at once.
				multi_compositor_request_mode_flip(sys, 0, -1);
			}
		}
		// The clients that acknowledge commit a frame of another size.
		if (c.acks & 1) {
			EXPECT_EQ(w.a->commit(160, 240), KVB_SUCCESS);
		}
		if (c.acks & 2) {
			EXPECT_EQ(w.b->commit(160, 240), KVB_SUCCESS);
		}
		// 0 when the request alone ended the flip, as after a toggle back; otherwise UINT32_MAX
		// until a round sees IDLE.
		uint32_t flipping_at = 0, idle_at = f.state == SVC_WS_FLIP_IDLE ? 0 : UINT32_MAX;
		// At most 60 rounds, and the loop stops at the first IDLE.
		for (uint32_t round = 1; round <= 60 && f.state != SVC_WS_FLIP_IDLE; round++) {
			svc_render_lock lock(sys);
			// Relies on WAITING_ACK and FLIPPING having the values 1 and 2, matching drop_dp's
			// coding.
			if (c.drop_dp == static_cast<int>(f.state)) {
				mc->panel_dp = nullptr;
			}
			// One render round's worth of the flip's work, run here in place of the stopped
			// thread.
			multi_compositor_apply_pending_mode_flip(sys);
			if (f.state == SVC_WS_FLIP_FLIPPING && flipping_at == 0) {
				flipping_at = round;
			}
			if (f.state == SVC_WS_FLIP_IDLE) {
				idle_at = round;
			}
		}
		// Restored before the checks, so the next case starts with a processor.
		mc->panel_dp = dp;
		EXPECT_EQ(flipping_at, c.flipping_at);
		EXPECT_EQ(idle_at, c.idle_at);
		EXPECT_FALSE(f.curtain) << "the curtain is down once idle";
		EXPECT_EQ(head.hmd.current_rendering_mode, c.mode_after);
		EXPECT_EQ(sys->hw_3d, c.hw_3d_after);
		EXPECT_EQ(fake_dp_mode_request_count(), c.dp_requests);
		EXPECT_EQ(events_of(broadcast, KVB_SESSION_EVENT_HARDWARE_DISPLAY_STATE_CHANGE), c.display_events);
		pairs seen;
		for (const kvb_session_event &e : broadcast.events) {
			if (e.type == KVB_SESSION_EVENT_RENDERING_MODE_CHANGE) {
				seen.emplace_back(e.rendering_mode_change.previous_mode_index, e.rendering_mode_change.current_mode_index);
			}
		}
		EXPECT_EQ(seen, c.mode_events);
		if (c.line != nullptr) {
			EXPECT_EQ(logs.count_containing(c.line), 1u);
		}
		// Back to the first layout for the next case.
		if (!c.no_clients) {
			EXPECT_EQ(w.a->commit(), KVB_SUCCESS);
			EXPECT_EQ(w.b->commit(), KVB_SUCCESS);
		}
	}

	// A request for the mode in force changes nothing.
	logs.clear();
	{
		svc_render_lock lock(sys);
		// A request for mode 0, which is already in force, changes nothing: the state stays IDLE
		// and the no-op line is logged.
		multi_compositor_request_mode_flip(sys, 0, -1);
	}
	EXPECT_EQ(sys->ws_control.flip.state, static_cast<uint32_t>(SVC_WS_FLIP_IDLE));
	EXPECT_EQ(logs.count("[mode_flip] no-op: already at target 0 (IDLE)"), 1u);
	// The head, devices, sink and clock belonged to this case, so they are taken back out of the
	// system.
	sys->head = nullptr;
	sys->xsysd = nullptr;
	sys->broadcast = nullptr;
	svc_pipeline_set_clock(nullptr);
}

/*
 * The event stream and the file-picker broker.
 */

namespace {

struct polled
{
	// Read from offsets 0, 8 and 12 of each record.
	uint32_t kind, a, b;
	// Read from offset 16; only file-picker requests are checked on it.
	uint64_t id;
};

// One poll: each event's kind, its two first words after the time and, for
// a file-picker request, its id.
std::vector<polled>
poll(kvb_system_compositor *s, uint32_t capacity = 16)
{
	// Large enough for the most events a poll can return.
	uint8_t buf[COMP_D3D11_SERVICE_INPUT_EVENTS_MAX * COMP_D3D11_SERVICE_INPUT_EVENT_SIZE];
	// Starts at a value the call must overwrite, so n does not stay 99 unnoticed.
	uint32_t n = 99;
	EXPECT_TRUE(comp_d3d11_service_workspace_enumerate_input_events(s, capacity, &n, buf));
	std::vector<polled> out;
	// Also bounded by the buffer size, whatever n says.
	for (uint32_t i = 0; i < n && i < COMP_D3D11_SERVICE_INPUT_EVENTS_MAX; i++) {
		const uint8_t *e = buf + i * COMP_D3D11_SERVICE_INPUT_EVENT_SIZE;
		polled p = {};
		std::memcpy(&p.kind, e, 4);
		std::memcpy(&p.a, e + 8, 4);
		std::memcpy(&p.b, e + 12, 4);
		std::memcpy(&p.id, e + 16, 8);
		out.push_back(p);
	}
	return out;
}

size_t
kinds(const std::vector<polled> &events, uint32_t kind)
{
	// Counts the records of one kind.
	return std::count_if(events.begin(), events.end(), [&](const polled &p) { return p.kind == kind; });
}

} // namespace

TEST(ServiceWorkspaceEvents, WhatAPollReports)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	workspace w;
	ASSERT_TRUE(w.ready);
	kvb_system_compositor *s = w.xsysc;
	d3d11_multi_compositor *mc = w.sys->multi;
	ASSERT_NE(mc->window, nullptr);
	swapchains scs;

	comp_d3d11_service_set_workspace_mode(s, false);
	// Nothing is reported while the workspace is off.
	EXPECT_TRUE(poll(s).empty()) << "workspace off";
	comp_d3d11_service_set_workspace_mode(s, true);
	// A capacity of 0 returns nothing even though events are pending.
	EXPECT_TRUE(poll(s, 0).empty()) << "capacity 0";

	// With no focus and no new frame, the first poll tells of both windows;
	// then there is nothing new.
	comp_d3d11_service_workspace_set_focused_client(s, -1);
	w.drain();
	// Marks every frame so far as reported, so frame ticks (kind 5) stay out of the polls below.
	mc->frame_counter.store(w.sys->ws_control.frames_reported);
	const std::vector<polled> first = poll(s);
	ASSERT_EQ(first.size(), 2u);
	EXPECT_EQ(kinds(first, 12), 2u);
	// The client ids seen in these events are 1000 for slot 0 and 1001 for slot 1.
	EXPECT_EQ(first.back().a, 1001u);
	EXPECT_TRUE(poll(s).empty());

	struct step
	{
		const char *name;
		std::function<void()> act;
		std::vector<polled> expected; // kind, a, b (id unchecked unless kind 10)
	};
	const kvb_pose p = pose_at(0.1f, 0.0f, 0.0f);
	// The steps run in order, and each is followed by one poll. A pose change is reported (kind 7)
	// only for a window with chrome. A focus change (kind 6) carries the previous client id in a
	// (0 when none) and the new one in b. A modal dialog opening and closing gives kinds 8 and 9.
	const step steps[] = {
	    {"a chrome-less window moves silently",
	     [&] {
		     comp_d3d11_service_workspace_set_window_pose(s, 0, &p, 0.3f, 0.2f);
		     w.drain();
	     },
	     {}},
	    {"with chrome its move is told",
	     [&] {
		     // The chrome registration alone is followed by a kind 7 event for slot 0.
		     EXPECT_EQ(comp_d3d11_service_workspace_register_chrome_swapchain_by_slot(s, 0, 1, 1, scs.make()), 0);
	     },
	     {{7, 1000, 0, 0}}},
	    {"focus on slot 1",
	     [&] {
		     comp_d3d11_service_workspace_set_focused_client(s, 1);
		     // Focus goes from none (0) to slot 1's client id, 1001.
		     w.drain();
	     },
	     {{6, 0, 1001, 0}}},
	    {"a modal dialog opens", [&] { comp_d3d11_service_set_client_modal_state(s, 0, true); }, {{8, 1000, 0, 0}}},
	    {"and closes: focus moves to its window",
	     [&] {
		     mc->slots[0].app_hwnd = mc->hwnd; // a window of its own to focus
		     // Closing the dialog is followed by kind 9 in this poll. The focus change from 1001
		     // to 1000 comes only in the next poll.
		     comp_d3d11_service_set_client_modal_state(s, 0, false);
	     },
	     {{9, 1000, 0, 0}}},
	    {"the focus change comes next", [] {}, {{6, 1001, 1000, 0}}},
	};
	for (const step &st : steps) {
		SCOPED_TRACE(st.name);
		st.act();
		const std::vector<polled> got = poll(s);
		ASSERT_EQ(got.size(), st.expected.size());
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i].kind, st.expected[i].kind);
			EXPECT_EQ(got[i].a, st.expected[i].a);
			// b is compared only for focus events.
			if (st.expected[i].kind == 6) {
				EXPECT_EQ(got[i].b, st.expected[i].b);
			}
		}
	}
	// Cleared, so slot 0 no longer uses the workspace's own window.
	mc->slots[0].app_hwnd = nullptr;

	// 40 frames between two polls: 16 ticks, and the next poll starts from
	// the newest count.
	mc->frame_counter.fetch_add(40);
	// 40 new frames between polls give only 16 ticks, and the other 24 are not reported later.
	EXPECT_EQ(kinds(poll(s), 5), 16u);
	EXPECT_TRUE(poll(s).empty());
	mc->frame_counter.fetch_add(1);
	// One more frame gives exactly one tick.
	EXPECT_EQ(kinds(poll(s), 5), 1u);
}

TEST(ServiceWorkspaceEvents, FilePickerBroker)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	workspace w;
	ASSERT_TRUE(w.ready);
	kvb_system_compositor *s = w.xsysc;
	d3d11_multi_compositor *mc = w.sys->multi;
	// Marks the frames as reported and then polls until nothing is left, so the picker's events
	// are the only new ones.
	mc->frame_counter.store(w.sys->ws_control.frames_reported);
	while (!poll(s).empty()) {
	}
	HANDLE wake = static_cast<HANDLE>(comp_d3d11_service_workspace_get_wakeup_event(s));
	ASSERT_NE(wake, nullptr);

	// 912 bytes: a mode word at 0, a filter word at 4 and text from 16. A fetch must return the
	// same bytes.
	uint8_t request[912] = {};
	const uint32_t mode = 1, filters = 2;
	std::memcpy(request, &mode, 4);
	std::memcpy(request + 4, &filters, 4);
	std::memcpy(request + 16, "Open a scene", 12);
	// Eight requests from slot 0 get ids 1 to 8 in order.
	for (uint64_t expected = 1; expected <= 8; expected++) {
		uint64_t id = 0;
		EXPECT_EQ(comp_d3d11_service_workspace_post_file_picker_request(s, 0, request, &id), KVB_SUCCESS);
		EXPECT_EQ(id, expected) << "ids from 1";
	}
	EXPECT_EQ(WaitForSingleObject(wake, 0), WAIT_OBJECT_0) << "the controller is woken";
	uint64_t ninth = 99;
	// The ninth is refused and its id is set to 0.
	EXPECT_EQ(comp_d3d11_service_workspace_post_file_picker_request(s, 0, request, &ninth), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(ninth, 0u);
	EXPECT_EQ(logs.count("file_picker: pending table full (8 entries); rejecting request"), 1u);
	// Slot 9 holds no client, so its request is refused as well.
	EXPECT_EQ(comp_d3d11_service_workspace_post_file_picker_request(s, 9, request, &ninth), KVB_ERROR_IPC_FAILURE)
	    << "a free slot asks nothing";

	// Each pending request is announced once.
	const std::vector<polled> announced = poll(s);
	ASSERT_EQ(kinds(announced, 10), 8u);
	// The third announcement is request 3, from slot 0's client id 1000.
	EXPECT_EQ(announced[2].a, 1000u);
	EXPECT_EQ(announced[2].id, 3u);
	EXPECT_EQ(kinds(poll(s), 10), 0u);

	uint32_t found = 0, client_id = 0;
	uint8_t fetched[912];
	// Known request 3 returns found 1, its client id and the stored bytes.
	EXPECT_EQ(comp_d3d11_service_workspace_get_file_picker_request(s, 3, &found, &client_id, fetched), KVB_SUCCESS);
	EXPECT_EQ(found, 1u);
	EXPECT_EQ(client_id, 1000u);
	EXPECT_EQ(std::memcmp(fetched, request, sizeof(request)), 0);
	// An unknown id also returns KVB_SUCCESS; only found = 0 tells it apart.
	EXPECT_EQ(comp_d3d11_service_workspace_get_file_picker_request(s, 42, &found, &client_id, fetched), KVB_SUCCESS);
	EXPECT_EQ(found, 0u);

	// A full 256-byte path reaches the application as 255 bytes and a NUL,
	// once.
	uint8_t path[256];
	// 256 bytes with no terminating NUL.
	std::memset(path, 'p', sizeof(path));
	// Answers request 3 with result 7. The application's path is cut to 255 'p' bytes and a NUL.
	EXPECT_EQ(comp_d3d11_service_workspace_file_picker_result(s, 3, 7, path), KVB_SUCCESS);
	std::vector<kvb_session_event> results;
	for (const kvb_session_event &e : w.a->sink.events) {
		if (e.type == KVB_SESSION_EVENT_FILE_PICKER_COMPLETE) {
			results.push_back(e);
		}
	}
	ASSERT_EQ(results.size(), 1u);
	EXPECT_EQ(results[0].file_picker.result, 7u);
	EXPECT_EQ(results[0].file_picker.request_id, 3u);
	EXPECT_EQ(std::string(results[0].file_picker.path), std::string(255, 'p'));
	// A second answer to request 3 still returns success, but only logs the id as unknown and
	// sends nothing.
	EXPECT_EQ(comp_d3d11_service_workspace_file_picker_result(s, 3, 7, path), KVB_SUCCESS);
	EXPECT_EQ(logs.count("file_picker: result for unknown request_id=3 (already delivered or stale)"), 1u);

	// The requester leaves and another application takes its slot: the
	// answer is not the newcomer's.
	uint64_t from_b = 0;
	// Answering request 4 with result 0 and no path frees one table entry for the next post.
	EXPECT_EQ(comp_d3d11_service_workspace_file_picker_result(s, 4, 0, nullptr), KVB_SUCCESS);
	ASSERT_EQ(comp_d3d11_service_workspace_post_file_picker_request(s, 1, request, &from_b), KVB_SUCCESS);
	// Refused posts take no id, so after ids 1 to 8 this one is 9.
	EXPECT_EQ(from_b, 9u);
	// The requester, client b in slot 1, leaves; the new client takes its slot after the rounds
	// below.
	w.b.reset();
	client c(s, "third");
	ASSERT_TRUE(w.stop_thread());
	ASSERT_EQ(c.commit(), KVB_SUCCESS);
	for (int i = 0; i < 2; i++) {
		svc_render_lock guard(w.sys);
		multi_compositor_render(w.sys);
	}
	ASSERT_EQ(comp_d3d11_service_workspace_find_slot(s, c.xc()), 1);
	EXPECT_EQ(logs.count("file_picker: released request_id=9 of slot 1 (its application left)"), 1u)
	    << "the requester's requests go with it";
	// Request 9 left with its application, so its answer is logged as unknown and the newcomer
	// receives no completion.
	EXPECT_EQ(comp_d3d11_service_workspace_file_picker_result(s, 9, 1, path), KVB_SUCCESS);
	EXPECT_EQ(logs.count("file_picker: result for unknown request_id=9 (already delivered or stale)"), 1u);
	EXPECT_EQ(std::count_if(c.sink.events.begin(), c.sink.events.end(),
	                        [](const kvb_session_event &e) { return e.type == KVB_SESSION_EVENT_FILE_PICKER_COMPLETE; }),
	          0);
}

/*
 * Activation, deactivation and captured windows on the default pipeline.
 */

TEST(ServiceWorkspaceActivation, TwiceOnThePipelineAndBack)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	workspace w;
	ASSERT_TRUE(w.ready);
	kvb_system_compositor *s = w.xsysc;
	d3d11_service_system *sys = w.sys;
	// Starts with the workspace off, so ensure_workspace_window is what switches it on.
	comp_d3d11_service_set_workspace_mode(s, false);

	ASSERT_TRUE(w.a->c()->render.own_window) << "a windowless application gets a window of the service";
	// The second client weaves itself: it stays on the desktop.
	const svc_presenter was = w.b->c()->presenter;
	w.b->c()->presenter = SVC_PRESENTER_SELF;
	// Called twice. Each call minimises slot 0's window, leaves slot 1 on the desktop as a
	// present-owner and logs the policy switch, so the counts grow with the round. The activation
	// line appears only once.
	for (int round = 1; round <= 2; round++) {
		SCOPED_TRACE(round);
		EXPECT_TRUE(comp_d3d11_service_ensure_workspace_window(s));
		EXPECT_TRUE(sys->workspace_active);
		EXPECT_EQ(logs.count_containing("[pipeline] activate: minimised slot 0's window"), static_cast<size_t>(round));
		EXPECT_EQ(logs.count_containing("[pipeline] activate: minimised slot 1's window"), 0u);
		EXPECT_EQ(logs.count_containing("[pipeline] activate: slot 1 is a present-owner"), static_cast<size_t>(round));
		EXPECT_EQ(logs.count("[pipeline] workspace activated — policy switch only, nothing rebuilt"),
		          static_cast<size_t>(round));
	}
	EXPECT_EQ(logs.count("Workspace mode activated for D3D11 service system (via ensure_workspace_window)"), 1u)
	    << "switched on once";
	// The render thread is stopped again before the flip below is requested by hand.
	ASSERT_TRUE(w.stop_thread());
	w.b->c()->presenter = was;

	// A flip pending when the workspace goes is taken back.
	three_mode_head head;
	int devices = 0;
	sys->head = &head.dev;
	sys->xsysd = reinterpret_cast<kvb_system_devices *>(&devices);
	recording_sink broadcast;
	sys->broadcast = &broadcast.base;
	{
		svc_render_lock lock(sys);
		// A flip from mode 0 to mode 1 is left waiting, and the deactivation below takes it back.
		multi_compositor_request_mode_flip(sys, 1, -1);
	}
	ASSERT_EQ(sys->ws_control.flip.state, static_cast<uint32_t>(SVC_WS_FLIP_WAITING_ACK));
	comp_d3d11_service_deactivate_workspace(s);
	EXPECT_FALSE(sys->workspace_active);
	EXPECT_EQ(sys->ws_control.flip.state, static_cast<uint32_t>(SVC_WS_FLIP_IDLE));
	EXPECT_FALSE(sys->ws_control.flip.curtain);
	EXPECT_EQ(logs.count("[mode_flip] deactivate with a pending flip 0 -> 1 — reverting (#761)"), 1u)
	    << "from the source to the target it was going to";
	// Two rendering-mode events: the second goes from 1 back to 0.
	ASSERT_EQ(broadcast.events.size(), 2u);
	EXPECT_EQ(broadcast.events[1].rendering_mode_change.previous_mode_index, 1u);
	EXPECT_EQ(broadcast.events[1].rendering_mode_change.current_mode_index, 0u);
	EXPECT_EQ(head.hmd.current_rendering_mode, 0u) << "the hardware was never touched";
	// Deactivating also clears the focus.
	EXPECT_EQ(w.sys->multi->focus.focused, -1);
	sys->head = nullptr;
	sys->xsysd = nullptr;
	sys->broadcast = nullptr;
}

// Adding a captured window switches a requested workspace on, and off again
// when no capture comes of it.
TEST(ServiceWorkspaceActivation, ACaptureThatFailsLeavesTheWorkspaceOff)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	workspace w;
	ASSERT_TRUE(w.ready);
	kvb_system_compositor *s = w.xsysc;
	// Off, so adding a capture can only switch the workspace on through the request flag.
	comp_d3d11_service_set_workspace_mode(s, false);
	struct row
	{
		const char *name;
		bool requested;
		void *hwnd;
		const char *line;
	};
	// The first row is neither active nor requested, so the capture is refused at once. The second
	// is requested, so the workspace is switched on, the handle is refused as not a window, and
	// the workspace ends off again.
	const row rows[] = {
	    {"neither active nor requested", false, w.sys->multi->hwnd, "Workspace: add_capture_client — workspace mode not active"},
	    {"requested, not a window", true, reinterpret_cast<void *>(uintptr_t{0x1234}),
	     "Workspace: add_capture_client — invalid HWND=0x1234"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Cleared per row, so the activation line counts only this row's attempt.
		logs.clear();
		comp_d3d11_service_set_workspace_requested(s, r.requested);
		// Both attempts return -1 and leave no workspace active.
		EXPECT_EQ(comp_d3d11_service_add_capture_client(s, r.hwnd, nullptr), -1);
		EXPECT_FALSE(w.sys->workspace_active);
		EXPECT_EQ(logs.count_containing(r.line), 1u);
		EXPECT_EQ(logs.count("Workspace mode activated for D3D11 service system (via capture client)"),
		          r.requested ? 1u : 0u);
	}
	EXPECT_FALSE(comp_d3d11_service_remove_capture_client(s, 0)) << "slot 0 holds an application";
}

/*
 * The window-operation worker.
 */

namespace {

HWND
plain_window()
{
	// A 50x50 popup owned by the calling thread; only that thread handles its messages.
	return CreateWindowExW(0, L"STATIC", L"restore me", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr,
	                       GetModuleHandleW(nullptr), nullptr);
}

WINDOWPLACEMENT
placed_at(int x, int y, int w, int h)
{
	WINDOWPLACEMENT p = {};
	p.length = sizeof(p);
	// Restoring with SW_SHOWNOACTIVATE shows the window without activating it; rcNormalPosition is
	// where it should end up.
	p.showCmd = SW_SHOWNOACTIVATE;
	p.rcNormalPosition = {x, y, x + w, y + h};
	return p;
}

// Pumps this thread's messages until pred holds, at most timeout_ms.
template <typename F>
bool
pump_until(F pred, int timeout_ms)
{
	// GetTickCount64 counts milliseconds, so end is the deadline in those units.
	const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
	while (!pred()) {
		if (GetTickCount64() > end) {
			return false;
		}
		MSG msg;
		// The test's windows belong to this thread, so their messages are handled only while this
		// loop dispatches them.
		while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
			DispatchMessageW(&msg);
		}
		// Checks again every 5 ms until pred holds or the deadline passes.
		Sleep(5);
	}
	return true;
}

bool
window_at(HWND hwnd, int x, int y, int w, int h)
{
	RECT r = {};
	// Compares the window's screen rectangle with the given origin and size, and is false if the
	// rectangle cannot be read.
	return GetWindowRect(hwnd, &r) && r.left == x && r.top == y && r.right - r.left == w && r.bottom - r.top == h;
}

} // namespace

// 65 restores all happen (none is dropped), a window whose thread hangs
// stalls none of them, and a window restored again ends where the newest
// restore puts it.
TEST(ServiceWindowOps, EveryRestoreHappensAndAHungWindowStallsNothing)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	// Manual-reset events: one releases the hanging thread, and the other tells this thread that
	// the window exists.
	HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HWND hung = nullptr;
	std::thread hanger([&] {
		hung = plain_window();
		SetEvent(ready);
		// Waits without a message loop, so the window's thread handles none of its messages until
		// released.
		WaitForSingleObject(release, 30000); // pumps nothing meanwhile
		DestroyWindow(hung);
	});
	ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
	ASSERT_NE(hung, nullptr);

	// window_op_performed() counts the restores carried out; the checks below wait for it to grow
	// by 66.
	const uint64_t before = window_op_performed();
	const WINDOWPLACEMENT hung_place = placed_at(5, 5, 60, 60);
	// Posted first, so the hung window's restore is the oldest one in the worker's queue.
	window_op_post_restore_2d(hung, &hung_place, 0);
	std::vector<HWND> windows;
	for (int i = 0; i < 65; i++) {
		windows.push_back(plain_window());
		ASSERT_NE(windows.back(), nullptr);
		const WINDOWPLACEMENT p = placed_at(10 + i, 20, 100, 80);
		// Window i goes to x = 10 + i with a 100x80 size, and its extended style becomes
		// WS_EX_TOOLWINDOW.
		window_op_post_restore_2d(windows.back(), &p, WS_EX_TOOLWINDOW);
	}
	// 66 restores: the hung one and 65 others. All must be done within 20 seconds even though one
	// window handles no messages.
	EXPECT_TRUE(pump_until([&] { return window_op_performed() >= before + 66; }, 20000))
	    << "performed " << window_op_performed() - before << " of 66 while one window hangs";
	EXPECT_TRUE(pump_until([&] { return window_at(windows.front(), 10, 20, 100, 80); }, 5000))
	    << "the oldest restore was not dropped";
	// The last window, i = 64, ends at x = 10 + 64 = 74.
	EXPECT_TRUE(pump_until([&] { return window_at(windows.back(), 74, 20, 100, 80); }, 5000));
	EXPECT_NE(GetWindowLongPtrW(windows.back(), GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0) << "its style came back";

	// Several restores of one window: the newest decides.
	for (int x = 200; x <= 240; x += 10) {
		const WINDOWPLACEMENT p = placed_at(x, 30, 90, 70);
		window_op_post_restore_2d(windows[1], &p, 0);
	}
	EXPECT_TRUE(pump_until([&] { return window_at(windows[1], 240, 30, 90, 70); }, 5000));

	// Lets the hanging thread go, so it destroys its window before join returns.
	SetEvent(release);
	hanger.join();
	for (HWND h : windows) {
		DestroyWindow(h);
	}
	CloseHandle(release);
	CloseHandle(ready);
}

// The legacy standalone path: the workspace's window, display processor and
// render thread live only while it is active; a standalone client is
// enrolled into a slot and moves over on its next frame.
TEST(ServiceWorkspaceActivation, LegacySuspendAndResume)
{
	// The child process runs with HVN_LEGACY_STANDALONE=1, and the check below shows the system
	// read it. No workspace helper is used, so the render thread is not stopped here.
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_LEGACY_STANDALONE", "1"}})) {
		return;
	}
	log_capture logs;
	fake_dp_reset(fake_dp_script());
	kvb_system_compositor *s = nullptr;
	ASSERT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &s), KVB_SUCCESS);
	d3d11_service_system *sys = svc_system(s);
	ASSERT_TRUE(sys->legacy_standalone);
	// The factory is installed before any display processor is made, as the workspace constructor
	// does.
	sys->base.info.dp_factory_d3d11 = reinterpret_cast<kvb_dp_factory>(fake_dp_d3d11_factory);
	pipeline_set_foreground_source(no_foreground);
	{
		// Scoped, so the client is destroyed before the system.
		client app(s, "standalone");
		ASSERT_NE(app.xcn, nullptr);

		EXPECT_TRUE(comp_d3d11_service_ensure_workspace_window(s));
		d3d11_multi_compositor *mc = sys->multi;
		ASSERT_NE(mc, nullptr);
		EXPECT_TRUE(sys->workspace_active);
		EXPECT_EQ(logs.count("Workspace: window created for empty workspace (ready for Ctrl+O)"), 1u);
		EXPECT_NE(mc->running.load(), 0) << "the render thread runs";
		EXPECT_EQ(mc->slots[0].client, app.c()) << "the standalone client is enrolled";
		// The flag stays set until the client's next frame, which this case never commits.
		EXPECT_TRUE(app.c()->reverse_hot_switch_pending.load()) << "and moves over on its next frame";

		struct step
		{
			const char *label;
			bool activate;
			const char *line;
			bool suspended;
		};
		// Each step must log its line exactly once more. A second deactivation only reports that
		// the workspace is already suspended. The multi compositor record stays the same
		// throughout.
		const step steps[] = {
		    {"deactivate", false, "Workspace deactivate: beginning teardown", true},
		    {"deactivate again changes nothing", false, "Workspace deactivate: already suspended", true},
		    {"resume", true, "Workspace: resuming from suspended state", false},
		    {"deactivate after the resume", false, "Workspace deactivate: beginning teardown", true},
		};
		size_t teardowns = 0;
		for (const step &st : steps) {
			SCOPED_TRACE(st.label);
			// Both counts are taken before the step, so the checks look only at what the step
			// adds.
			const size_t before = logs.count_containing(st.line);
			const size_t requests_before = fake_dp_mode_request_count();
			if (st.activate) {
				EXPECT_TRUE(comp_d3d11_service_ensure_workspace_window(s));
			} else {
				comp_d3d11_service_deactivate_workspace(s);
			}
			EXPECT_EQ(logs.count_containing(st.line), before + 1);
			EXPECT_EQ(sys->multi, mc) << "the same record throughout";
			EXPECT_EQ(mc->suspended, st.suspended);
			EXPECT_EQ(sys->workspace_active, !st.suspended);
			if (st.suspended) {
				// While suspended, the render thread has ended and the panel's display processor
				// is gone.
				EXPECT_EQ(mc->running.load(), 0) << "the render thread ended";
				EXPECT_EQ(mc->panel_dp, nullptr) << "the display processor is gone";
				if (std::string(st.line) == "Workspace deactivate: beginning teardown") {
					bool asked_2d = false;
					std::lock_guard<std::mutex> guard(fake_dp().lock);
					for (size_t k = requests_before; k < fake_dp().mode_requests.size(); k++) {
						// A false entry in the fake's request list is a request for 2D. Only
						// requests made during this step are looked at.
						asked_2d = asked_2d || !fake_dp().mode_requests[k];
					}
					EXPECT_TRUE(asked_2d) << "the display processor was asked for 2D before it went";
				}
				EXPECT_FALSE(mc->window_shown);
			} else {
				EXPECT_NE(mc->running.load(), 0);
				EXPECT_NE(mc->panel_dp, nullptr);
				// Only one step resumes, so the line is counted once in total.
				EXPECT_EQ(logs.count("Workspace resume: display processor recreated"), 1u);
				EXPECT_TRUE(mc->window_shown);
			}
			if (std::string(st.line) == "Workspace deactivate: beginning teardown") {
				teardowns++;
			}
		}
		// Two steps tear down: the first deactivation and the one after the resume.
		EXPECT_EQ(logs.count("Workspace deactivate: beginning teardown"), teardowns);
		EXPECT_EQ(logs.count_containing("Workspace deactivate: complete"), teardowns);
	}
	kvb_syscomp_destroy(&s);
	pipeline_set_foreground_source(nullptr);
}

// The workspace window's input records come first in a poll, oldest first,
// at most the capacity asked for; the rest wait in the window's ring.
TEST(ServiceWorkspaceEvents, InputRecordsOfTheWorkspaceWindow)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	workspace w;
	ASSERT_TRUE(w.ready);
	kvb_system_compositor *s = w.xsysc;
	d3d11_multi_compositor *mc = w.sys->multi;
	ASSERT_NE(mc->hwnd, nullptr);
	// With the focus cleared and applied, the only events left to report are the new windows'
	// ones.
	comp_d3d11_service_workspace_set_focused_client(s, -1);
	w.drain();
	// Nothing else pending: the frames are counted as reported, and the
	// first poll takes the new windows' events.
	mc->frame_counter.store(w.sys->ws_control.frames_reported);
	// This poll takes the windows' events, so the next one must be empty.
	poll(s);
	ASSERT_TRUE(poll(s).empty());

	// Delivers each message to the workspace window and waits at most 2 seconds, giving up early
	// if the window hangs. A zero result means the message did not go through.
	auto send = [&](UINT msg, WPARAM wp, LPARAM lp) {
		DWORD_PTR result = 0;
		EXPECT_NE(SendMessageTimeoutW(mc->hwnd, msg, wp, lp, SMTO_ABORTIFHUNG, 2000, &result), 0) << msg;
	};
	// Ten key presses, 'A' to 'J', each with a repeat count of 1 in lParam.
	for (int i = 0; i < 10; i++) {
		send(WM_KEYDOWN, 'A' + i, 1);
	}
	struct take
	{
		const char *label;
		uint32_t capacity;
		std::vector<uint32_t> keys;
	};
	// Takes run in order on the same ring. A capacity of 3 takes the three oldest records and
	// leaves the rest, and the last take finds the ring empty.
	const take takes[] = {
	    {"capacity 3: the three oldest", 3, {'A', 'B', 'C'}},
	    {"the next three", 3, {'D', 'E', 'F'}},
	    {"the rest", 16, {'G', 'H', 'I', 'J'}},
	    {"none left", 16, {}},
	};
	for (const take &t : takes) {
		SCOPED_TRACE(t.label);
		const std::vector<polled> got = poll(s, t.capacity);
		ASSERT_EQ(got.size(), t.keys.size());
		for (size_t i = 0; i < got.size(); i++) {
			// Kind 2 is a key: the key code is in a and the pressed flag in b.
			EXPECT_EQ(got[i].kind, 2u);
			EXPECT_EQ(got[i].a, t.keys[i]);
			EXPECT_EQ(got[i].b, 1u) << "pressed";
		}
	}

	// A click, a release of a key and the wheel: each kind's own fields.
	send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 40));
	// A key release of 'Z', reported with b = 0.
	send(WM_KEYUP, 'Z', 1);
	// The wheel is the workspace's when it turns outside the forwarded
	// window's rectangle.
	comp_d3d11_window_set_input_forward(mc->window, mc->hwnd, 100, 100, 10, 10, false);
	POINT screen = {12, 14};
	// WM_MOUSEWHEEL carries screen coordinates, so the client point 12, 14 is converted first. The
	// record carries it back in client coordinates.
	ClientToScreen(mc->hwnd, &screen);
	// A delta of 240 is two notches of the standard 120, which the record reports as 2.0.
	send(WM_MOUSEWHEEL, MAKEWPARAM(0, 240), MAKELPARAM(screen.x, screen.y));
	// Forwarding is switched off again before the poll.
	comp_d3d11_window_set_input_forward(mc->window, nullptr, 0, 0, 0, 0, false);
	uint8_t buf[COMP_D3D11_SERVICE_INPUT_EVENTS_MAX * COMP_D3D11_SERVICE_INPUT_EVENT_SIZE];
	uint32_t n = 0;
	// Polled directly to read each record's fields at their offsets. The three records come in the
	// order the messages were sent.
	ASSERT_TRUE(comp_d3d11_service_workspace_enumerate_input_events(s, 16, &n, buf));
	ASSERT_EQ(n, 3u);
	// Reads an unsigned 32-bit field of the given record at a byte offset.
	auto u32 = [&](uint32_t event, size_t offset) {
		uint32_t v = 0;
		std::memcpy(&v, buf + event * COMP_D3D11_SERVICE_INPUT_EVENT_SIZE + offset, 4);
		return v;
	};
	// Reads a signed 64-bit field, which is how the mouse and wheel coordinates are stored.
	auto i64 = [&](uint32_t event, size_t offset) {
		int64_t v = 0;
		std::memcpy(&v, buf + event * COMP_D3D11_SERVICE_INPUT_EVENT_SIZE + offset, 8);
		return v;
	};
	// The mouse record is kind 0, with x at offset 24, y at 32, the button at 40 and the down flag
	// at 44.
	EXPECT_EQ(u32(0, 0), 0u) << "a mouse button";
	EXPECT_EQ(i64(0, 24), 30);
	EXPECT_EQ(i64(0, 32), 40);
	EXPECT_EQ(u32(0, 40), 1u) << "left";
	EXPECT_EQ(u32(0, 44), 1u) << "down";
	EXPECT_NE(u32(0, 4), 0u) << "the window's tick";
	EXPECT_EQ(u32(1, 0), 2u);
	EXPECT_EQ(u32(1, 8), static_cast<uint32_t>('Z'));
	EXPECT_EQ(u32(1, 12), 0u) << "released";
	// The wheel record is kind 3, with the notches as a float at offset 8 and x, y at 16 and 24.
	EXPECT_EQ(u32(2, 0), 3u) << "the wheel";
	float notches = 0.0f;
	std::memcpy(&notches, buf + 2 * COMP_D3D11_SERVICE_INPUT_EVENT_SIZE + 8, 4);
	EXPECT_FLOAT_EQ(notches, 2.0f);
	EXPECT_EQ(i64(2, 16), 12);
	EXPECT_EQ(i64(2, 24), 14);
	// Releases the button pressed above; the record it makes is never polled.
	send(WM_LBUTTONUP, 0, MAKELPARAM(30, 40));
}

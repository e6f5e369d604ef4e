// The workspace controller's commands on a server record without a system
// compositor: who may call each of them (class, the spawned controller, the
// registered controller), what activation and deactivation record, and the
// commands that answer without the compositor. A command that passes its
// checks and needs the compositor answers -1 here; one refused answers -39.
#include "ipc_server.h"
#include "ipc_server_generated.h"
#include "ipc_server_record.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace hvn_test;

namespace {

// The pid that spawned_pid reports to the server; the rows treat 0 as no spawned controller.
uint32_t g_spawned = 0;

// Installed as the server's controller-pid source, so the server reads the spawned controller's
// pid from g_spawned instead of from a launched process.
uint32_t
spawned_pid()
{
	return g_spawned;
}

// Construction sets the spawned pid and installs the source; destruction clears both, so each row
// or block that declares one starts with no spawned pid left over from an earlier one.
struct spawned_source
{
	explicit spawned_source(uint32_t pid)
	{
		g_spawned = pid;
		ipc_server_set_controller_pid_source(spawned_pid);
	}
	~spawned_source()
	{
		g_spawned = 0;
		ipc_server_set_controller_pid_source(nullptr);
	}
};

// Passed as a class to mean the caller's class is not settled: the fixture then clears
// class_settled and stores APP as the class.
constexpr int kUnsettled = -1;
// kCaller and kOther serve both as pids and as caller_fixture's registered selector; the refusal
// log lines checked in RefusalsSayWhy quote 4242 as the caller's pid.
constexpr int32_t kCaller = 4242;
constexpr int32_t kOther = 777;

using command = std::function<kvb_result(ipc_client_state *)>;

// Zero-filled buffer shared by every command that takes a raw byte payload.
const uint8_t kZeros[912] = {};

// Each command once, with harmless arguments.
const struct
{
	// The key by_name compares against the row's name.
	const char *name;
	command call;
} kCommands[] = {
    {"set_reserved_keys", [](ipc_client_state *c) { return ipc_handle_workspace_set_reserved_keys(c, kZeros); }},
    {"get_focused_client",
     [](ipc_client_state *c) {
	     uint32_t id = 99;
	     return ipc_handle_workspace_get_focused_client(c, &id);
     }},
    {"set_client_frame_rate_cap",
     [](ipc_client_state *c) { return ipc_handle_workspace_set_client_frame_rate_cap(c, 1000, 30.0f); }},
    {"pointer_capture_set", [](ipc_client_state *c) { return ipc_handle_workspace_pointer_capture_set(c, 1, 0); }},
    {"acquire_wakeup_event",
     [](ipc_client_state *c) {
	     // A one-entry handle array with capacity 1; with capacity 0 the command fails even for
	     // the registered controller.
	     HANDLE h[1] = {};
	     uint32_t n = 0;
	     return ipc_handle_workspace_acquire_wakeup_event(c, h, 1, &n);
     }},
    {"set_client_style", [](ipc_client_state *c) { return ipc_handle_workspace_set_client_style(c, 1000, kZeros); }},
    {"request_client_exit", [](ipc_client_state *c) { return ipc_handle_workspace_request_client_exit(c, 1000); }},
    {"request_client_fullscreen",
     [](ipc_client_state *c) { return ipc_handle_workspace_request_client_fullscreen(c, 1000, 1); }},
    {"get_file_picker_request",
     [](ipc_client_state *c) {
	     uint32_t found = 0, id = 0;
	     uint8_t req[912];
	     return ipc_handle_workspace_get_file_picker_request(c, 1, &found, &id, req);
     }},
    {"file_dialog_result", [](ipc_client_state *c) { return ipc_handle_workspace_file_dialog_result(c, 1, 0, kZeros); }},
    {"set_window_pose",
     [](ipc_client_state *c) {
	     // A zero pose with w = 1 is the identity orientation, so the pose argument is well-formed
	     // and only the caller checks decide the answer.
	     kvb_pose p = {};
	     p.orientation.w = 1.0f;
	     return ipc_handle_workspace_set_window_pose(c, 1000, &p, 0.5f, 0.3f);
     }},
    {"enumerate_input_events",
     [](ipc_client_state *c) {
	     // Asks for up to 16 events into ev; n and r are outputs for the handler to fill.
	     uint32_t n = 0, r = 0;
	     uint8_t ev[896];
	     return ipc_handle_workspace_enumerate_input_events(c, 16, &n, &r, ev);
     }},
    {"request_display_mode", [](ipc_client_state *c) { return ipc_handle_workspace_request_display_mode(c, 1); }},
};

// Linear search of kCommands. An unknown name fails the test through ADD_FAILURE and returns a
// command that answers KVB_SUCCESS, so the row's EXPECT also fails unless that row expected
// success.
command
by_name(const std::string &name)
{
	for (const auto &c : kCommands) {
		if (name == c.name) {
			return c.call;
		}
	}
	ADD_FAILURE() << "no command " << name;
	return [](ipc_client_state *) { return KVB_SUCCESS; };
}

// The caller in slot 0 (client id 1). registered names the controller's
// recorded connection: kCaller this one, kOther a verified controller in
// slot 1 (client id 2), 0 none.
struct caller_fixture
{
	// The server record whose slots hold the client states; ics and other point into slots 0 and 1
	// of it.
	server_record rec;
	ipc_client_state *ics = &rec.s->slots[0].ics;
	ipc_client_state *other = &rec.s->slots[1].ics;

	// cls sets the class or, as kUnsettled, leaves it unsettled. registered picks what is recorded
	// as the controller: kCaller records ics, kOther seats slot 1 and records other, and 0 records
	// nothing.
	caller_fixture(int cls, int32_t pid, uint32_t registered)
	{
		rec.seat(0, true);
		ics->client_id = 1;
		// Caller, opener and peer pid all get the same value, so no check can tell them apart.
		ics->caller_pid = ics->opener_pid = ics->peer_pid = pid;
		ics->class_settled = cls != kUnsettled;
		ics->client_class = cls != kUnsettled ? static_cast<uint32_t>(cls) : uint32_t{IPC_CLIENT_CLASS_APP};
		// Slot 1 has to be seated as a controller with client id 2 before it can be recorded.
		if (registered == static_cast<uint32_t>(kOther)) {
			seat_other();
		}
		if (registered != 0) {
			// The _locked recording function is called with client_lock held.
			os_mutex_lock(&rec.s->client_lock);
			ipc_server_record_controller_locked(rec.s, registered == static_cast<uint32_t>(kCaller) ? ics : other);
			os_mutex_unlock(&rec.s->client_lock);
		}
	}
	// A second verified controller connection in slot 1.
	void
	seat_other()
	{
		// Returns early once slot 1 holds client id 2, so a second call does not reseat or reset
		// it.
		if (other->client_id == 2) {
			return;
		}
		rec.seat(1, true);
		other->client_id = 2;
		other->caller_pid = other->opener_pid = other->peer_pid = kOther;
		other->class_settled = true;
		other->client_class = IPC_CLIENT_CLASS_CONTROLLER;
	}
	// Slots are not threads here: nothing to join.
	~caller_fixture()
	{
		// Every slot is set back to IPC_THREAD_READY, so the record's teardown finds no running
		// slot.
		for (int i = 0; i < IPC_MAX_CLIENTS; i++) {
			rec.s->slots[i].state = IPC_THREAD_READY;
		}
	}
};

} // namespace

// Command x caller class x spawned controller x registered controller.
TEST(IpcWorkspaceHandlers, CallerChecks)
{
	const int app = IPC_CLIENT_CLASS_APP;
	const int ctl = IPC_CLIENT_CLASS_CONTROLLER;
	const int owner = IPC_CLIENT_CLASS_PRESENT_OWNER;
	const auto refused = KVB_ERROR_CLIENT_CLASS_REFUSED;
	// All checks passed, then the command failed for lack of a system compositor.
	// get_focused_client needs none and answers KVB_SUCCESS.
	const auto passed = KVB_ERROR_IPC_FAILURE; // no system compositor behind the checks
	struct row
	{
		const char *command;
		int cls;
		uint32_t spawned;
		uint32_t registered;
		kvb_result expected;
	};
	// Each row holds a command, the caller's class, the spawned pid, the registered selector and
	// the expected result. For example, a controller-class caller (pid 4242) of set_reserved_keys
	// is refused when 777 was spawned and passes when 4242 was spawned or nothing was.
	const row rows[] = {
	    // The controller-class check: no spawned controller no longer lets
	    // every class through.
	    {"set_reserved_keys", app, 0, 0, refused},
	    {"set_reserved_keys", owner, 0, 0, refused},
	    {"set_reserved_keys", kUnsettled, 0, 0, refused},
	    {"set_reserved_keys", ctl, 0, 0, passed},
	    {"set_reserved_keys", ctl, kOther, 0, refused},
	    {"set_reserved_keys", ctl, kCaller, 0, passed},
	    {"get_focused_client", app, 0, 0, refused},
	    {"get_focused_client", ctl, 0, 0, KVB_SUCCESS},
	    {"set_client_frame_rate_cap", app, 0, 0, refused},
	    {"set_client_frame_rate_cap", ctl, 0, 0, passed},
	    {"pointer_capture_set", app, 0, 0, refused},
	    {"pointer_capture_set", ctl, kOther, 0, refused},
	    {"pointer_capture_set", ctl, 0, 0, passed},
	    {"acquire_wakeup_event", app, 0, 0, refused},
	    {"acquire_wakeup_event", ctl, 0, 0, passed},
	    {"set_client_style", app, 0, 0, refused},
	    {"set_client_style", ctl, 0, 0, passed},
	    // Closing, fullscreening and the file-picker requests: only the
	    // active controller.
	    {"request_client_exit", app, 0, 0, refused},
	    {"request_client_exit", ctl, 0, kOther, refused},
	    {"request_client_exit", ctl, kOther, 0, refused},
	    {"request_client_exit", ctl, 0, kCaller, passed},
	    {"request_client_fullscreen", app, 0, 0, refused},
	    {"request_client_fullscreen", ctl, 0, kOther, refused},
	    {"request_client_fullscreen", ctl, 0, kCaller, passed},
	    {"get_file_picker_request", app, 0, 0, refused},
	    {"get_file_picker_request", ctl, 0, kOther, refused},
	    {"get_file_picker_request", ctl, 0, kCaller, passed},
	    {"file_dialog_result", app, 0, 0, refused},
	    {"file_dialog_result", ctl, 0, kOther, refused},
	    {"file_dialog_result", ctl, 0, kCaller, passed},
	    {"set_window_pose", owner, 0, 0, refused},
	    {"set_window_pose", ctl, 0, kCaller, passed},
	    // Input events: the registered controller's connection only, else the
	    // class check.
	    {"enumerate_input_events", ctl, 0, kOther, refused},
	    {"enumerate_input_events", ctl, 0, kCaller, passed},
	    {"enumerate_input_events", app, 0, 0, refused},
	    {"enumerate_input_events", ctl, 0, 0, passed},
	    {"enumerate_input_events", ctl, kOther, 0, refused},
	    // The registered check: nothing registered refuses everyone.
	    {"request_display_mode", ctl, 0, 0, refused},
	    {"request_display_mode", ctl, 0, kOther, refused},
	    {"request_display_mode", ctl, 0, kCaller, passed},
	};
	for (const row &r : rows) {
		// Names the row, so a failing EXPECT shows which combination failed.
		SCOPED_TRACE(std::string(r.command) + " class " + std::to_string(r.cls) + " spawned " +
		             std::to_string(r.spawned) + " registered " + std::to_string(r.registered));
		// The source and the fixture are rebuilt for each row and torn down at the end of the
		// iteration, so no row's registration or spawned pid carries into the next.
		spawned_source source(r.spawned);
		caller_fixture f(r.cls, kCaller, r.registered);
		EXPECT_EQ(by_name(r.command)(f.ics), r.expected);
	}
}

TEST(IpcWorkspaceHandlers, RefusalsSayWhy)
{
	// One capture spans all three blocks; each count expects exactly one match, so each refusal
	// must be logged once and its text must differ from the other blocks'.
	log_capture logs;
	{
		spawned_source none(0);
		// An APP-class caller with nothing spawned: activation is refused on class, and the
		// workspace stays off.
		caller_fixture f(IPC_CLIENT_CLASS_APP, kCaller, 0);
		EXPECT_EQ(ipc_handle_workspace_activate(f.ics), KVB_ERROR_CLIENT_CLASS_REFUSED);
		EXPECT_EQ(logs.count("workspace_activate: denied — caller pid 4242 is class APP, not a verified CONTROLLER "
		                     "(#960)."),
		          1u);
		EXPECT_FALSE(f.rec.s->workspace_active);
	}
	{
		spawned_source other(kOther);
		// A controller-class caller while pid 777 is the spawned controller: refused because the
		// caller's connection is not that controller's.
		caller_fixture f(IPC_CLIENT_CLASS_CONTROLLER, kCaller, 0);
		EXPECT_EQ(ipc_handle_workspace_activate(f.ics), KVB_ERROR_CLIENT_CLASS_REFUSED);
		EXPECT_EQ(logs.count("workspace_activate: denied — client id=1 (pid 4242) is not the workspace controller's "
		                     "connection"),
		          1u);
		EXPECT_FALSE(f.rec.s->workspace_active);
	}
	{
		spawned_source none(0);
		// Nothing spawned and nothing registered: the display-mode and view-rig commands need the
		// registered controller, so a controller-class caller is still refused.
		caller_fixture f(IPC_CLIENT_CLASS_CONTROLLER, kCaller, 0);
		EXPECT_EQ(ipc_handle_workspace_request_display_mode(f.ics, 1), KVB_ERROR_CLIENT_CLASS_REFUSED);
		EXPECT_EQ(logs.count("workspace_request_display_mode: denied — client id=1 (pid 4242) is not the registered "
		                     "controller's connection"),
		          1u);
		// Zero-filled rig; the refusal comes before its contents are looked at.
		uint8_t rig[84] = {};
		EXPECT_EQ(ipc_handle_workspace_set_view_rig(f.ics, rig), KVB_ERROR_CLIENT_CLASS_REFUSED);
		EXPECT_EQ(logs.count("workspace_set_view_rig: denied — client id=1 (pid 4242) is not the registered "
		                     "controller's connection"),
		          1u);
	}
}

// Activation records the controller's connection and keeps it; another
// controller connection cannot take it over, whatever its pid; deactivation
// turns the workspace off; the state command reads it.
TEST(IpcWorkspaceHandlers, ActivationKeepsTheFirstController)
{
	log_capture logs;
	spawned_source none(0);
	caller_fixture f(IPC_CLIENT_CLASS_CONTROLLER, kCaller, 0);
	// Seeded with 9, so reading 0 shows get_state wrote the inactive state.
	uint8_t active = 9;
	EXPECT_EQ(ipc_handle_workspace_get_state(f.ics, &active), KVB_SUCCESS);
	EXPECT_EQ(active, 0);

	// With nothing spawned or registered, activation by a controller-class caller succeeds and
	// records its connection: slot 0, client id 1.
	EXPECT_EQ(ipc_handle_workspace_activate(f.ics), KVB_SUCCESS);
	EXPECT_TRUE(f.rec.s->workspace_active);
	EXPECT_EQ(f.rec.s->controller_client_id, 1u);
	EXPECT_EQ(f.rec.s->controller_slot, 0);
	EXPECT_EQ(logs.count("Workspace: activating workspace mode via IPC (controller PID 4242)"), 1u);

	// A second controller connection, even with the first one's pid, is
	// not the controller.
	f.seat_other();
	// The second connection is given the controller's pid 4242; its refusal shows the recorded
	// connection decides, not the pid.
	f.other->caller_pid = f.other->peer_pid = kCaller;
	EXPECT_EQ(ipc_handle_workspace_activate(f.other), KVB_ERROR_CLIENT_CLASS_REFUSED);
	EXPECT_EQ(f.rec.s->controller_client_id, 1u);
	EXPECT_EQ(ipc_handle_workspace_deactivate(f.other), KVB_ERROR_CLIENT_CLASS_REFUSED)
	    << "only the registered controller deactivates";

	// Reactivation by the recorded controller succeeds and logs the relaunch line instead of
	// activating again.
	EXPECT_EQ(ipc_handle_workspace_activate(f.ics), KVB_SUCCESS);
	EXPECT_EQ(logs.count("Workspace: already in workspace mode — ensuring window for relaunch"), 1u);
	EXPECT_EQ(ipc_handle_workspace_get_state(f.ics, &active), KVB_SUCCESS);
	EXPECT_EQ(active, 1);
	EXPECT_EQ(ipc_handle_workspace_deactivate(f.ics), KVB_SUCCESS);
	EXPECT_FALSE(f.rec.s->workspace_active);
	// A second deactivation also answers KVB_SUCCESS and only logs that it is ignored.
	EXPECT_EQ(ipc_handle_workspace_deactivate(f.ics), KVB_SUCCESS);
	EXPECT_EQ(logs.count("Workspace: already deactivated — ignoring"), 1u);
}

// What answers without a system compositor, and what does not.
TEST(IpcWorkspaceHandlers, WithoutTheCompositor)
{
	spawned_source none(0);
	// The caller is registered as the controller, so commands limited to the registered controller
	// get past their checks.
	caller_fixture f(IPC_CLIENT_CLASS_CONTROLLER, kCaller, kCaller);
	EXPECT_EQ(ipc_handle_workspace_set_focused_client(f.ics, 0), KVB_SUCCESS) << "clearing the focus always succeeds";
	// Focusing client 1000 needs the compositor and fails, while clearing the focus with id 0 did
	// not.
	EXPECT_EQ(ipc_handle_workspace_set_focused_client(f.ics, 1000), KVB_ERROR_IPC_FAILURE);

	// The focused client falls back to the server's active client.
	uint32_t id = 99;
	// With no active client the answer is 0, overwriting the 99 seed; once active_client_index is
	// 0, slot 0's client id 1 is returned.
	EXPECT_EQ(ipc_handle_workspace_get_focused_client(f.ics, &id), KVB_SUCCESS);
	EXPECT_EQ(id, 0u) << "no active client";
	f.rec.s->active_client_index = 0;
	EXPECT_EQ(ipc_handle_workspace_get_focused_client(f.ics, &id), KVB_SUCCESS);
	EXPECT_EQ(id, 1u);

	// Frame-rate caps: id 0 and negative rates are refused before anything.
	struct cap_row
	{
		uint32_t id;
		float hz;
	};
	// All three calls fail: the first two on their arguments (id 0, a negative rate), the third
	// for lack of a compositor. The result alone does not tell these apart.
	for (const cap_row &r : {cap_row{0, 30.0f}, cap_row{1, -1.0f}, cap_row{1, 30.0f}}) {
		EXPECT_EQ(ipc_handle_workspace_set_client_frame_rate_cap(f.ics, r.id, r.hz), KVB_ERROR_IPC_FAILURE);
	}

	// Enumerating lists the workspace sessions of applications by client id.
	f.rec.seat(1, true);
	// Client 7 is a workspace session and is listed. Client 8 lacks the session flag, client 9 is
	// DIAG class, and the caller in slot 0 is not a session.
	f.rec.s->slots[1].ics.client_id = 7;
	f.rec.s->slots[1].ics.client_description.workspace_session = 1;
	f.rec.seat(2, true);
	f.rec.s->slots[2].ics.client_id = 8; // not a workspace session
	f.rec.seat(3, true);
	f.rec.s->slots[3].ics.client_id = 9;
	f.rec.s->slots[3].ics.client_description.workspace_session = 1;
	f.rec.s->slots[3].ics.class_settled = true;
	f.rec.s->slots[3].ics.client_class = IPC_CLIENT_CLASS_DIAG; // not an application
	ipc_client_list list;
	// Filled with 0xAB first, so count 1 and ids[1] == 0 show the handler wrote the count and
	// zeroed the entries after it.
	std::memset(&list, 0xAB, sizeof(list));
	EXPECT_EQ(ipc_handle_workspace_enumerate_clients(f.ics, &list), KVB_SUCCESS);
	EXPECT_EQ(list.count, 1u);
	EXPECT_EQ(list.ids[0], 7u);
	EXPECT_EQ(list.ids[1], 0u);
}

/*
 * Client ids against the service compositor: slot ids of applications are
 * routed to the application, other slot ids are captured windows.
 */

#include "comp_d3d11_service.h"
#include "comp_d3d11_service_workspace.h"

namespace {

// Event sink callback that drops every event.
kvb_result
ignore_event(kvb_session_event_sink *, const kvb_session_event *)
{
	return KVB_SUCCESS;
}

// A real service system compositor in workspace mode, the registered controller in slot 0, and two
// application compositors in server slots 1 and 2 with client ids 10 and 11. slots[] holds each
// application's workspace slot, or -1.
struct service_with_two_apps
{
	caller_fixture f{IPC_CLIENT_CLASS_CONTROLLER, kCaller, kCaller};
	kvb_system_compositor *sysc = nullptr;
	kvb_session_event_sink sink{};
	kvb_compositor_native *apps[2] = {};
	int32_t slots[2] = {-1, -1};

	service_with_two_apps()
	{
		sink.push_event = ignore_event;
		// If creation fails, sysc stays null, the constructor stops here, and the test's ASSERT_NE
		// ends the test.
		EXPECT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &sysc), KVB_SUCCESS);
		if (sysc == nullptr) {
			return;
		}
		f.rec.s->xsysc = sysc;
		// Workspace mode is on before the applications' compositors are created, and the test
		// expects each to hold a workspace slot afterwards.
		comp_d3d11_service_set_workspace_mode(sysc, true);
		for (int i = 0; i < 2; i++) {
			kvb_session_info info = {};
			snprintf(info.application_name, sizeof(info.application_name), "app%d", i);
			EXPECT_EQ(kvb_syscomp_create_native_compositor(sysc, &info, &sink, &apps[i]), KVB_SUCCESS);
			f.rec.seat(i + 1, true);
			ipc_client_state &c = f.rec.s->slots[i + 1].ics;
			c.client_id = 10 + i;
			c.xc = apps[i] != nullptr ? &apps[i]->base : nullptr;
			c.client_description.workspace_session = 1;
			// find_slot is called only for a compositor that exists; otherwise the slot stays -1
			// and the test's ASSERT_GE stops it.
			slots[i] = c.xc != nullptr ? comp_d3d11_service_workspace_find_slot(sysc, c.xc) : -1;
		}
	}
	~service_with_two_apps()
	{
		for (int i = 0; i < 2; i++) {
			// Each server slot's xc is cleared before its compositor is destroyed, and xsysc is
			// cleared before the system compositor is destroyed, undoing the setup in reverse.
			f.rec.s->slots[i + 1].ics.xc = nullptr;
			if (apps[i] != nullptr) {
				apps[i]->base.destroy(&apps[i]->base);
			}
		}
		f.rec.s->xsysc = nullptr;
		kvb_syscomp_destroy(&sysc);
	}
};

} // namespace

TEST(IpcWorkspaceHandlers, ClientIdsReachTheirSlots)
{
	log_capture logs;
	spawned_source none(0);
	service_with_two_apps svc;
	ASSERT_NE(svc.sysc, nullptr);
	ASSERT_GE(svc.slots[0], 0) << "an application session takes a workspace slot";
	ASSERT_GE(svc.slots[1], 0);
	ipc_client_state *ctl = svc.f.ics;
	// A slot id is 1000 plus the workspace slot; for example, workspace slot 0 gives 1000, which
	// set_window_visibility resolves to client id 10.
	const uint32_t app0_slot_id = 1000 + static_cast<uint32_t>(svc.slots[0]);
	// No application holds this id here; the rows expect it to be taken as a captured window's id.
	const uint32_t free_slot_id = 1023;

	uint8_t layout[216] = {};
	struct row
	{
		const char *name;
		std::function<kvb_result()> call;
		kvb_result expected;
		const char *line;
	};
	// Each row gives a label, the call, the expected result and, when not null, a log line that
	// must appear exactly once. Client id 11 resolves like a slot id, while the unknown id 77
	// fails.
	const row rows[] = {
	    {"chrome layout by the application's slot id",
	     [&] { return ipc_handle_workspace_set_chrome_layout(ctl, app0_slot_id, layout); }, KVB_SUCCESS, nullptr},
	    {"chrome layout by its client id", [&] { return ipc_handle_workspace_set_chrome_layout(ctl, 11, layout); },
	     KVB_SUCCESS, nullptr},
	    {"chrome layout of a captured window's id",
	     [&] { return ipc_handle_workspace_set_chrome_layout(ctl, free_slot_id, layout); }, KVB_ERROR_IPC_FAILURE,
	     "Workspace: set_chrome_layout - capture clients (id=1023) not supported"},
	    {"chrome layout of an unknown client", [&] { return ipc_handle_workspace_set_chrome_layout(ctl, 77, layout); },
	     KVB_ERROR_IPC_FAILURE, "Workspace: set_chrome_layout - client 77 not found"},
	    {"removing a capture by a client id", [&] { return ipc_handle_workspace_remove_capture_client(ctl, 999); },
	     KVB_ERROR_IPC_FAILURE, "Workspace: remove_capture_client — invalid client_id 999 (not a capture client)"},
	    {"a chrome swapchain the caller does not have",
	     [&] { return ipc_handle_workspace_register_chrome_swapchain(ctl, 10, 4); }, KVB_ERROR_IPC_FAILURE,
	     "Workspace: register_chrome_swapchain - swapchain 4 not bound"},
	    {"a frame-rate cap by slot id",
	     [&] { return ipc_handle_workspace_set_client_frame_rate_cap(ctl, app0_slot_id, 30.0f); }, KVB_SUCCESS, nullptr},
	    {"a frame-rate cap of a free slot",
	     [&] { return ipc_handle_workspace_set_client_frame_rate_cap(ctl, free_slot_id, 30.0f); }, KVB_ERROR_IPC_FAILURE,
	     nullptr},
	    {"visibility by the application's slot id",
	     [&] { return ipc_handle_workspace_set_window_visibility(ctl, app0_slot_id, 0); }, KVB_SUCCESS,
	     "Workspace: set_visibility client_id=10 visible=0"},
	    {"exit of an unknown client", [&] { return ipc_handle_workspace_request_client_exit(ctl, 77); },
	     KVB_ERROR_IPC_FAILURE, nullptr},
	    {"exit by client id", [&] { return ipc_handle_workspace_request_client_exit(ctl, 10); }, KVB_SUCCESS, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// The capture is cleared before each row, so a count reflects only that row's call.
		logs.clear();
		EXPECT_EQ(r.call(), r.expected);
		if (r.line != nullptr) {
			EXPECT_EQ(logs.count(r.line), 1u);
		}
	}

	// The controller sees the applications by their slot ids.
	ipc_client_list list = {};
	// The controller sees slot ids rather than client ids: client 10 is listed as 1000 plus its
	// workspace slot.
	EXPECT_EQ(ipc_handle_workspace_enumerate_clients(ctl, &list), KVB_SUCCESS);
	ASSERT_EQ(list.count, 2u);
	EXPECT_EQ(list.ids[0], app0_slot_id);
	EXPECT_EQ(list.ids[1], 1000u + static_cast<uint32_t>(svc.slots[1]));

	kvb_pose pose = {};
	float width = 0, height = 0;
	// Pose lookup accepts client id 10 and fails for the free slot id.
	EXPECT_EQ(ipc_handle_workspace_get_window_pose(ctl, 10, &pose, &width, &height), KVB_SUCCESS);
	EXPECT_EQ(ipc_handle_workspace_get_window_pose(ctl, free_slot_id, &pose, &width, &height), KVB_ERROR_IPC_FAILURE);

	// The wake-up event is one event, handed out every time.
	HANDLE first[1] = {}, second[1] = {};
	uint32_t n = 0;
	EXPECT_EQ(ipc_handle_workspace_acquire_wakeup_event(ctl, first, 1, &n), KVB_SUCCESS);
	EXPECT_EQ(n, 1u);
	// The second call hands out the same handle as the first; the call with room for 0 handles
	// fails.
	EXPECT_EQ(ipc_handle_workspace_acquire_wakeup_event(ctl, second, 1, &n), KVB_SUCCESS);
	EXPECT_EQ(first[0], second[0]);
	EXPECT_EQ(ipc_handle_workspace_acquire_wakeup_event(ctl, second, 0, &n), KVB_ERROR_IPC_FAILURE) << "no room";
}

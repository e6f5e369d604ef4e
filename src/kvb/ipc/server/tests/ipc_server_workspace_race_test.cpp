// The workspace controller's commands that reach another client's compositor,
// against that client departing meanwhile: the service's D3D11 system
// compositor on Wine's device, a verified controller and an application
// client in a server record. A hook placed where a command has the client's
// compositor in hand lets the client depart right then; the departure must
// wait until the command is done with it, and the command must never be
// handed a compositor that is already gone.
#include "ipc_server.h"
#include "ipc_server_generated.h"
#include "ipc_server_record.h"

#include "comp_d3d11_service.h"
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_workspace.h"
#include "fake_dp_d3d11.h"
#include "kvb_compositor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

constexpr int32_t kController = 4242;
constexpr uint32_t kControllerId = 1;
constexpr uint32_t kAppId = 2;
// How long the hook gives the departing client: longer than a departure takes.
constexpr DWORD kWidenMs = 200;

const uint8_t kZeros[216] = {};

struct null_sink
{
	kvb_session_event_sink base{};
	null_sink()
	{
		base.push_event = [](kvb_session_event_sink *, const kvb_session_event *) -> kvb_result { return KVB_SUCCESS; };
	}
};

// One departure of the application client, started by the hook.
struct departure
{
	HANDLE go = CreateEventW(NULL, FALSE, FALSE, NULL);
	HANDLE gone = CreateEventW(NULL, TRUE, FALSE, NULL);
	std::atomic<kvb_compositor *> destroyed{nullptr};
	std::atomic<int> uses{0};
	std::atomic<int> uses_of_destroyed{0};
	~departure()
	{
		CloseHandle(go);
		CloseHandle(gone);
	}
};

departure *g_departure = nullptr;

// The command holds the client's compositor: the client departs now, and the
// hook waits to see whether the departure could finish under the command.
void
depart_during_use(kvb_compositor *xc)
{
	departure *d = g_departure;
	if (d == nullptr) {
		return;
	}
	d->uses++;
	if (d->destroyed.load() == xc) {
		d->uses_of_destroyed++;
		return;
	}
	SetEvent(d->go);
	if (WaitForSingleObject(d->gone, kWidenMs) == WAIT_OBJECT_0 && d->destroyed.load() == xc) {
		d->uses_of_destroyed++;
	}
}

struct counted_swapchain
{
	kvb_swapchain base{};
	counted_swapchain()
	{
		base.reference = 1;
		base.destroy = [](kvb_swapchain *) {};
	}
};

// The system compositor, the controller in slot 0 and the application client
// in slot 1.
struct race_fixture
{
	server_record rec;
	kvb_system_compositor *xsysc = nullptr;
	null_sink sink;
	counted_swapchain chrome;
	ipc_client_state *controller = &rec.s->slots[0].ics;
	ipc_client_state *app = &rec.s->slots[1].ics;

	race_fixture()
	{
		EXPECT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc), KVB_SUCCESS);
		rec.s->xsysc = xsysc;
		rec.seat(0, false);
		controller->client_id = kControllerId;
		controller->caller_pid = kController;
		controller->class_settled = true;
		controller->client_class = IPC_CLIENT_CLASS_CONTROLLER;
		controller->swapchains[0] = &chrome.base;
		rec.s->workspace_controller_pid = kController;
		rec.s->controller_slot = 0;
		rec.s->controller_client_id = kControllerId;
		rec.s->workspace_active = true;
		rec.seat(1, true);
		app->client_id = kAppId;
		app->caller_pid = 777;
		app->class_settled = true;
		app->client_class = IPC_CLIENT_CLASS_APP;
		app->client_description.workspace_session = 1;
		// Its pipe only has to be there for the client table's lookups.
		app->imc.ipc_handle = CreateEventW(NULL, FALSE, FALSE, NULL);
	}
	~race_fixture()
	{
		controller->swapchains[0] = nullptr;
		ipc_server_client_destroy_session_and_compositor(app);
		CloseHandle(app->imc.ipc_handle);
		app->imc.ipc_handle = INVALID_HANDLE_VALUE;
		rec.s->slots[0].state = IPC_THREAD_READY;
		rec.s->slots[1].state = IPC_THREAD_READY;
		rec.s->xsysc = nullptr;
		kvb_syscomp_destroy(&xsysc);
	}

	// The application creates its compositor, as its session_create does.
	bool
	connect_compositor()
	{
		kvb_session_info info = {};
		snprintf(info.application_name, sizeof(info.application_name), "%s", "departing");
		kvb_compositor_native *xcn = nullptr;
		if (kvb_syscomp_create_native_compositor(xsysc, &info, &sink.base, &xcn) != KVB_SUCCESS || xcn == nullptr) {
			return false;
		}
		os_mutex_lock(&rec.s->client_lock);
		app->xc = &xcn->base;
		os_mutex_unlock(&rec.s->client_lock);
		return true;
	}
};

using command = std::function<kvb_result(ipc_client_state *)>;

kvb_pose
identity()
{
	kvb_pose p = {};
	p.orientation.w = 1.0f;
	return p;
}

} // namespace

// Every controller command that reaches a client's compositor, with the
// client departing while the command holds it.
TEST(IpcWorkspaceRace, AClientDepartingWaitsForTheControllersCommand)
{
	const struct
	{
		const char *name;
		command call;
	} rows[] = {
	    {"set_window_pose",
	     [](ipc_client_state *c) {
		     kvb_pose p = identity();
		     return ipc_handle_workspace_set_window_pose(c, kAppId, &p, 0.5f, 0.3f);
	     }},
	    {"set_window_visibility", [](ipc_client_state *c) { return ipc_handle_workspace_set_window_visibility(c, kAppId, 1); }},
	    {"get_window_pose",
	     [](ipc_client_state *c) {
		     kvb_pose p = {};
		     float w = 0, h = 0;
		     return ipc_handle_workspace_get_window_pose(c, kAppId, &p, &w, &h);
	     }},
	    {"set_focused_client", [](ipc_client_state *c) { return ipc_handle_workspace_set_focused_client(c, kAppId); }},
	    {"set_client_style", [](ipc_client_state *c) { return ipc_handle_workspace_set_client_style(c, kAppId, kZeros); }},
	    {"request_client_exit", [](ipc_client_state *c) { return ipc_handle_workspace_request_client_exit(c, kAppId); }},
	    {"request_client_fullscreen",
	     [](ipc_client_state *c) { return ipc_handle_workspace_request_client_fullscreen(c, kAppId, 1); }},
	    {"get_client_info",
	     [](ipc_client_state *c) {
		     ipc_client_info info = {};
		     return ipc_handle_workspace_get_client_info(c, kAppId, &info);
	     }},
	    {"register_chrome_swapchain",
	     [](ipc_client_state *c) { return ipc_handle_workspace_register_chrome_swapchain(c, kAppId, 0); }},
	    {"set_chrome_layout", [](ipc_client_state *c) { return ipc_handle_workspace_set_chrome_layout(c, kAppId, kZeros); }},
	    {"update_chrome_layer_pose",
	     [](ipc_client_state *c) {
		     kvb_pose p = identity();
		     return ipc_handle_workspace_update_chrome_layer_pose(c, kAppId, &p);
	     }},
	    {"set_client_frame_rate_cap",
	     [](ipc_client_state *c) { return ipc_handle_workspace_set_client_frame_rate_cap(c, kAppId, 30.0f); }},
	};

	race_fixture f;
	ASSERT_NE(f.xsysc, nullptr);
	ipc_server_set_compositor_use_hook(depart_during_use);
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		for (int round = 0; round < 2; round++) {
			ASSERT_TRUE(f.connect_compositor());
			departure d;
			g_departure = &d;
			std::thread leaving([&] {
				WaitForSingleObject(d.go, 10000);
				kvb_compositor *xc = f.app->xc;
				ipc_server_client_destroy_session_and_compositor(f.app);
				d.destroyed = xc;
				SetEvent(d.gone);
			});
			(void)row.call(f.controller);
			const int uses = d.uses.load();
			SetEvent(d.go); // a command that never reached the compositor
			leaving.join();
			EXPECT_GE(uses, 1) << "the command did not reach the client's compositor";
			EXPECT_EQ(d.uses_of_destroyed.load(), 0) << "the client's compositor was destroyed while the command held it";
			EXPECT_EQ(f.app->xc, nullptr);

			// Once gone, no command is handed the departed compositor.
			(void)row.call(f.controller);
			EXPECT_EQ(d.uses.load(), uses);
			g_departure = nullptr;
		}
	}
	ipc_server_set_compositor_use_hook(nullptr);
}

/*
 * A workspace slot changing hands between the request's finding it and using
 * it.
 */

namespace {

struct recording_sink
{
	kvb_session_event_sink base{};
	std::vector<kvb_session_event> events;
	recording_sink()
	{
		base.push_event = [](kvb_session_event_sink *s, const kvb_session_event *e) -> kvb_result {
			reinterpret_cast<recording_sink *>(s)->events.push_back(*e);
			return KVB_SUCCESS;
		};
	}
	int
	exit_requests() const
	{
		int n = 0;
		for (const kvb_session_event &e : events) {
			n += e.type == KVB_SESSION_EVENT_EXIT_REQUEST ? 1 : 0;
		}
		return n;
	}
};

// An application's compositor with the sink that records its events.
struct app_compositor
{
	recording_sink sink;
	kvb_compositor_native *xcn = nullptr;
	app_compositor(kvb_system_compositor *xsysc, const char *name)
	{
		kvb_session_info info = {};
		snprintf(info.application_name, sizeof(info.application_name), "%s", name);
		EXPECT_EQ(kvb_syscomp_create_native_compositor(xsysc, &info, &sink.base, &xcn), KVB_SUCCESS);
	}
	kvb_compositor *xc() const { return xcn != nullptr ? &xcn->base : nullptr; }
};

HWND
no_foreground()
{
	return nullptr;
}

// The hook's part: the client departs and a newcomer takes the workspace
// slot it leaves, on another thread; the hook gives them kWidenMs and then
// notes who holds the slot as the request uses it.
struct takeover
{
	d3d11_service_system *sys = nullptr;
	HANDLE go = CreateEventW(NULL, FALSE, FALSE, NULL);
	HANDLE done = CreateEventW(NULL, TRUE, FALSE, NULL);
	std::atomic<const void *> occupant_at_use{nullptr};
	std::atomic<int> uses{0};
	~takeover()
	{
		CloseHandle(go);
		CloseHandle(done);
	}
};

takeover *g_takeover = nullptr;

void
take_slot_during_use(int32_t slot)
{
	takeover *t = g_takeover;
	if (t == nullptr) {
		return;
	}
	t->uses++;
	SetEvent(t->go);
	WaitForSingleObject(t->done, kWidenMs);
	svc_render_lock lock(t->sys);
	t->occupant_at_use = t->sys->multi != nullptr ? t->sys->multi->slots[slot].client : nullptr;
}

} // namespace

// The controller asks for an application's exit or fullscreen while the
// application leaves and another application's window takes its workspace
// slot: the request is for the application named, never for the slot's
// next occupant, and the exit, applied by the render thread later, reaches
// nobody else.
TEST(IpcWorkspaceRace, ASlotTakenOverBetweenFindingAndUseIsNotTheRequestsTarget)
{
	const struct
	{
		const char *name;
		command call;
	} rows[] = {
	    {"request_client_exit", [](ipc_client_state *c) { return ipc_handle_workspace_request_client_exit(c, kAppId); }},
	    {"request_client_fullscreen",
	     [](ipc_client_state *c) { return ipc_handle_workspace_request_client_fullscreen(c, kAppId, 1); }},
	};

	fake_dp_reset(fake_dp_script());
	pipeline_set_foreground_source(no_foreground);
	race_fixture f;
	ASSERT_NE(f.xsysc, nullptr);
	d3d11_service_system *sys = svc_system(f.xsysc);
	sys->base.info.dp_factory_d3d11 = reinterpret_cast<kvb_dp_factory>(fake_dp_d3d11_factory);
	// The application holds a workspace slot; the render thread is stopped
	// so that a queued request waits for the test's drain.
	auto leaving = std::make_unique<app_compositor>(f.xsysc, "leaving");
	ASSERT_NE(leaving->xc(), nullptr);
	capture_render_thread_request_stop(sys);
	ASSERT_TRUE(sys->multi == nullptr || sys->multi->thread_exited == nullptr ||
	            WaitForSingleObject(sys->multi->thread_exited, 5000) == WAIT_OBJECT_0);
	comp_d3d11_service_set_workspace_mode(f.xsysc, true);
	ipc_server_set_workspace_slot_use_hook(take_slot_during_use);

	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		os_mutex_lock(&f.rec.s->client_lock);
		f.app->xc = leaving->xc();
		os_mutex_unlock(&f.rec.s->client_lock);
		const int32_t slot = comp_d3d11_service_workspace_find_slot(f.xsysc, leaving->xc());
		ASSERT_GE(slot, 0) << "the application holds no workspace slot";
		const void *named = svc_compositor(leaving->xc());

		takeover t;
		t.sys = sys;
		g_takeover = &t;
		std::unique_ptr<app_compositor> newcomer;
		std::thread other([&] {
			if (WaitForSingleObject(t.go, 10000) != WAIT_OBJECT_0) {
				return;
			}
			// The client's departure destroys its compositor, which frees
			// the slot; the newcomer's window takes the first free one.
			ipc_server_client_destroy_session_and_compositor(f.app);
			leaving->xcn = nullptr;
			newcomer = std::make_unique<app_compositor>(f.xsysc, "newcomer");
			SetEvent(t.done);
		});
		(void)row.call(f.controller);
		SetEvent(t.go); // a request that never found the slot
		other.join();
		g_takeover = nullptr;
		ASSERT_EQ(t.uses.load(), 1) << "the request did not find the application's slot";
		ASSERT_NE(newcomer, nullptr);
		ASSERT_NE(newcomer->xc(), nullptr);
		ASSERT_EQ(comp_d3d11_service_workspace_find_slot(f.xsysc, newcomer->xc()), slot)
		    << "the newcomer did not take the slot the application left";
		EXPECT_EQ(t.occupant_at_use.load(), named) << "the request used a slot its application had left";

		// The render thread's next pass applies what was queued.
		{
			svc_render_lock lock(sys);
			service_ws_cmd_drain(sys);
		}
		EXPECT_EQ(newcomer->sink.exit_requests(), 0) << "the newcomer was asked to exit";

		// The newcomer is the next row's application.
		leaving = std::move(newcomer);
	}
	ipc_server_set_workspace_slot_use_hook(nullptr);
	os_mutex_lock(&f.rec.s->client_lock);
	f.app->xc = leaving->xc();
	os_mutex_unlock(&f.rec.s->client_lock);
	leaving->xcn = nullptr; // the fixture's teardown destroys it as the client's
	pipeline_set_foreground_source(nullptr);
}

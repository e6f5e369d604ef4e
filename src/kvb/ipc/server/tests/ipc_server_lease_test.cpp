// Which client is the active one while the service's D3D11 system compositor
// runs its multi-compositor pipeline: the compositor's focus decides, whether
// or not a workspace controller is connected. Two application clients in a
// server record, their compositors in the system compositor's slots; the
// render thread is stopped so that a focus request stays queued until the
// test applies it as the render thread would.
#include "ipc_server.h"
#include "ipc_server_record.h"

#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_queries.h"
#include "comp_d3d11_service_workspace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace hvn_test;

namespace {

struct null_sink
{
	kvb_session_event_sink base{};
	null_sink()
	{
		base.push_event = [](kvb_session_event_sink *, const kvb_session_event *) -> kvb_result { return KVB_SUCCESS; };
	}
};

// The system compositor on its pipeline, a controller in slot 0 (recorded as
// the workspace's controller or not) and applications in slots 1 and 2 whose
// sessions began in that order.
struct lease_fixture
{
	server_record rec;
	kvb_system_compositor *xsysc = nullptr;
	null_sink sink;
	kvb_compositor_native *apps[2] = {};
	bool ready = false;

	lease_fixture(bool workspace, bool controller_recorded)
	{
		EXPECT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc), KVB_SUCCESS);
		if (xsysc == nullptr) {
			return;
		}
		for (int i = 0; i < 2; i++) {
			kvb_session_info info = {};
			snprintf(info.application_name, sizeof(info.application_name), "app %d", i + 1);
			EXPECT_EQ(kvb_syscomp_create_native_compositor(xsysc, &info, &sink.base, &apps[i]), KVB_SUCCESS);
			if (apps[i] == nullptr) {
				return;
			}
		}
		if (!stop_render_thread()) {
			return;
		}
		if (workspace) {
			comp_d3d11_service_set_workspace_mode(xsysc, true);
		}

		ipc_server *s = rec.s;
		s->xsysc = xsysc;
		s->workspace_active = workspace;
		rec.seat(0, false);
		ipc_client_state &controller = s->slots[0].ics;
		controller.client_id = 1;
		controller.class_settled = true;
		controller.client_class = IPC_CLIENT_CLASS_CONTROLLER;
		if (controller_recorded) {
			os_mutex_lock(&s->client_lock);
			ipc_server_record_controller_locked(s, &controller);
			os_mutex_unlock(&s->client_lock);
		}
		for (int i = 1; i <= 2; i++) {
			rec.seat(i, false);
			s->slots[i].ics.client_id = (uint32_t)i + 1;
			s->slots[i].ics.class_settled = true;
			s->slots[i].ics.client_class = IPC_CLIENT_CLASS_APP;
			s->slots[i].ics.xc = &apps[i - 1]->base;
		}
		// The first application begins its session, then the second.
		ipc_server_client_mark_session_active(&s->slots[1].ics);
		ipc_server_client_mark_session_active(&s->slots[2].ics);
		ready = true;
	}
	~lease_fixture()
	{
		for (int i = 0; i < IPC_MAX_CLIENTS; i++) {
			rec.s->slots[i].ics.xc = nullptr;
			rec.s->slots[i].state = IPC_THREAD_READY;
		}
		rec.s->xsysc = nullptr;
		for (kvb_compositor_native *xcn : apps) {
			if (xcn != nullptr) {
				xcn->base.destroy(&xcn->base);
			}
		}
		kvb_syscomp_destroy(&xsysc);
	}
	lease_fixture(const lease_fixture &) = delete;
	lease_fixture &operator=(const lease_fixture &) = delete;

	bool
	stop_render_thread()
	{
		d3d11_service_system *sys = svc_system(xsysc);
		capture_render_thread_request_stop(sys);
		d3d11_multi_compositor *mc = sys->multi;
		return mc == nullptr || mc->thread_exited == nullptr ||
		       WaitForSingleObject(mc->thread_exited, 5000) == WAIT_OBJECT_0;
	}

	// The compositor's own focus call, as a controller makes it, applied as
	// the render thread applies queued commands; then one pass of the
	// service's main loop over the compositor's focus.
	void
	focus_then_pass(int32_t app)
	{
		const int32_t slot = app > 0 ? comp_d3d11_service_workspace_find_slot(xsysc, &apps[app - 1]->base) : -1;
		comp_d3d11_service_workspace_set_focused_client(xsysc, slot);
		{
			d3d11_service_system *sys = svc_system(xsysc);
			svc_render_lock guard(sys);
			service_ws_cmd_drain(sys);
		}
		ipc_server_follow_compositor_focus(rec.s);
	}
};

} // namespace

// The compositor focuses one application, then the other, then none: after
// one main-loop pass the focused one is the active client, focused, and the
// other stays visible; the order in which the sessions began plays no part.
TEST(IpcServerLease, TheMultiCompositorsFocusDecidesTheActiveClient)
{
	struct row
	{
		const char *label;
		bool workspace;
		bool controller_recorded;
	};
	const row rows[] = {
	    {"workspace on, its controller connected", true, true},
	    {"workspace on, no controller connected", true, false},
	    {"workspace off", false, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		lease_fixture f(r.workspace, r.controller_recorded);
		ASSERT_TRUE(f.ready);
		ipc_server *s = f.rec.s;
		ASSERT_TRUE(comp_d3d11_service_is_multi_pipeline(f.xsysc));
		os_mutex_lock(&s->client_lock);
		EXPECT_TRUE(ipc_server_has_workspace_lease(s));
		os_mutex_unlock(&s->client_lock);
		EXPECT_EQ(s->active_client_index, -1) << "a session that begins does not make itself active";

		struct step
		{
			int32_t focus; // application 1 or 2, 0 for none
			int32_t primary; // slot
		};
		for (const step &st : {step{1, 1}, step{2, 2}, step{0, -1}}) {
			SCOPED_TRACE("focus on application " + std::to_string(st.focus));
			f.focus_then_pass(st.focus);
			EXPECT_EQ(s->active_client_index, st.primary);
			for (int slot = 1; slot <= 2; slot++) {
				const ipc_client_state &ics = s->slots[slot].ics;
				EXPECT_EQ(ics.session_focused, slot == st.primary) << "slot " << slot;
				EXPECT_TRUE(ics.session_visible) << "slot " << slot << ": an application with a compositor";
			}
		}
	}
}

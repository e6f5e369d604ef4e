// Mode requests on the service in one process on Wine's device: the system
// compositor with the scripted display processor as its panel processor,
// clients that committed a frame, a head with a 2D mode and two 3D modes,
// the render thread stopped (transitions apply at once) unless a case
// starts it. Each case runs in a fresh process: options are read once. The
// rows of a table share one system compositor (making one costs seconds on
// Wine): each row seats clients of its own on it, with the panel state a new
// service starts from.
#include "comp_d3d11_service_slots_fixture.h"

#include "child_process.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace hvn_test;
using namespace hvn_test::slots;

namespace {

// A case seats new clients per row (the lease table has thirteen): under
// 20 s on a busy 8-core machine, several times that when it is overloaded.
// The bound is for a case that hangs, not for a slow one.
constexpr DWORD kCaseBoundMs = 240000;

// Bytes 16..271 of an event are zero.
bool
tail_is_zero(const kvb_session_event &e)
{
	const auto *b = reinterpret_cast<const uint8_t *>(&e);
	for (size_t i = 16; i < sizeof(e); i++) {
		if (b[i] != 0) {
			return false;
		}
	}
	return true;
}

} // namespace

// Who asks, in which state, and what the processor says: granted (the panel
// follows) or refused with the bytes of the "mode request denied" event sent
// to the asker alone.
TEST(ServiceModeRequests, GrantedOnlyToTheLeaseHolder)
{
	if (in_fresh_process({{"KVB_LOG", "info"}}, kCaseBoundMs)) {
		return;
	}
	struct row
	{
		const char *name;
		bool focused;
		bool workspace;
		bool bridge;
		bool device_lost;
		bool dp_accepts;
		int32_t content; // pending content mode, -1 none
		int32_t hw;      // pending hardware state, -1 none
		bool granted;
		uint32_t reason;
		bool hw_3d_after;
		uint32_t mode_after;
	};
	const row rows[] = {
	    {"focused, hardware 3D", true, false, false, false, true, -1, 1, true, 0, true, 0},
	    {"focused, content mode 2", true, false, false, false, true, 2, -1, true, 0, true, 2},
	    {"focused, content mode 0 is 2D", true, false, false, false, true, 0, -1, true, 0, false, 0},
	    {"focused, content beyond the list keeps the mode", true, false, false, false, true, 7, -1, true, 0, false, 0},
	    {"focused, content 3D but hardware 2D", true, false, false, false, true, 1, 0, true, 0, false, 1},
	    {"unfocused", false, false, false, false, true, -1, 1, false, 2, false, 0},
	    {"workspace active, even focused", true, true, false, false, true, -1, 1, false, 1, false, 0},
	    {"workspace before the bridge", true, true, true, false, true, -1, 1, false, 1, false, 0},
	    {"bridge active", true, false, true, false, true, 1, -1, false, 5, false, 0},
	    {"bridge before the lease", false, false, true, false, true, -1, 1, false, 5, false, 0},
	    {"device lost", true, false, false, true, true, -1, 1, false, 3, false, 0},
	    {"processor refuses", true, false, false, false, false, -1, 1, false, 4, false, 0},
	    {"processor refuses with a mode", true, false, false, false, false, 2, -1, false, 4, false, 0},
	};
	std::unique_ptr<service> shared;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		fake_dp_script script;
		script.accepts_mode_requests = r.dp_accepts;
		service &s = row_service(shared, 2, script);
		ASSERT_TRUE(s.ready);
		client &asker = *s.clients[0];
		client &other = *s.clients[1];
		asker.c()->focused = r.focused;
		s.sys->workspace_active = r.workspace;
		s.sys->device_lost = r.device_lost ? 1 : 0;
		asker.c()->pending_rendering_mode = r.content;
		asker.c()->pending_display_3d = r.hw;

		const bool granted = service_apply_pending_mode(s.sys, asker.c(), r.bridge, false, false);
		s.sys->device_lost = 0;
		s.sys->workspace_active = false;

		EXPECT_EQ(granted, r.granted);
		EXPECT_EQ(asker.c()->pending_rendering_mode.load(), -1) << "taken";
		EXPECT_EQ(asker.c()->pending_display_3d.load(), -1) << "taken";
		EXPECT_EQ(s.sys->hw_3d, r.hw_3d_after);
		EXPECT_EQ(s.head.hmd.current_rendering_mode, r.mode_after);
		EXPECT_TRUE(other.denials().empty()) << "only the asker hears of it";
		const std::vector<kvb_session_event> d = asker.denials();
		if (r.granted) {
			EXPECT_TRUE(d.empty());
			EXPECT_TRUE(asker.c()->mode_requested.load());
			continue;
		}
		ASSERT_EQ(d.size(), 1u);
		int32_t words[4];
		std::memcpy(words, &d[0], sizeof(words));
		EXPECT_EQ(words[0], 15);
		EXPECT_EQ(words[1], r.content);
		EXPECT_EQ(words[2], r.hw);
		EXPECT_EQ(static_cast<uint32_t>(words[3]), r.reason);
		EXPECT_TRUE(tail_is_zero(d[0]));
		// Raised once the request passed the lease, before the transition.
		EXPECT_EQ(asker.c()->mode_requested.load(), r.reason == SVC_MODE_DENIED_REFUSED);
	}
}

// Nothing pending: nothing done and nothing sent.
TEST(ServiceModeRequests, NothingPendingIsNoRequest)
{
	if (in_fresh_process({{"KVB_LOG", "info"}}, kCaseBoundMs)) {
		return;
	}
	service s(1);
	ASSERT_TRUE(s.ready);
	s.clients[0]->c()->focused = false;
	EXPECT_FALSE(service_apply_pending_mode(s.sys, s.clients[0]->c(), false, false, false));
	EXPECT_TRUE(s.clients[0]->denials().empty());
	EXPECT_EQ(fake_dp_mode_request_count(), 0u);
}

// The application's own calls: an unfocused client's 3D request is refused
// with reason 2; once focused the same call lands. While the render thread
// runs the change travels as a queued transition and lands on the drain.
TEST(ServiceModeRequests, ApplicationCallsAndTheQueue)
{
	if (in_fresh_process({{"KVB_LOG", "info"}}, kCaseBoundMs)) {
		return;
	}
	service s(1);
	ASSERT_TRUE(s.ready);
	client &a = *s.clients[0];
	a.c()->focused = false;
	EXPECT_EQ(kvb_comp_request_display_mode(a.xc(), true), KVB_SUCCESS);
	ASSERT_EQ(a.denials().size(), 1u);
	EXPECT_EQ(a.denials()[0].display_mode_denied.reason, 2u);
	EXPECT_EQ(static_cast<int32_t>(a.denials()[0].display_mode_denied.requested_mode), -1);
	EXPECT_EQ(a.denials()[0].display_mode_denied.hardware_3d_state, 1u);
	EXPECT_FALSE(s.sys->hw_3d);

	// Pretend the render thread runs: the transition is queued.
	a.c()->focused = true;
	s.mc()->running = 1;
	EXPECT_EQ(kvb_comp_request_rendering_mode(a.xc(), 2, 0, 0), KVB_SUCCESS);
	EXPECT_EQ(s.head.hmd.current_rendering_mode, 0u) << "queued, not applied yet";
	EXPECT_EQ(a.c()->requested_display_mode, -1);
	s.mc()->running = 0;
	{
		svc_render_lock guard(s.sys);
		service_ws_cmd_drain(s.sys);
	}
	EXPECT_EQ(s.head.hmd.current_rendering_mode, 2u);
	EXPECT_TRUE(s.sys->hw_3d);
	EXPECT_EQ(a.denials().size(), 1u);
}

// A present-owner's submits while the panel stays 2D: the 89th changes
// nothing, the 90th asks for the system's last 3D mode; not while the
// client asked for 2D itself or lacks the lease.
TEST(ServiceModeRequests, PresentOwnerForces3DFromThe90thSubmit)
{
	if (in_fresh_process({{"KVB_LOG", "info"}}, kCaseBoundMs)) {
		return;
	}
	struct row
	{
		const char *name;
		bool focused;
		int32_t applied_hw;
		uint32_t last_3d_mode;
		bool forced;
		uint32_t mode_after;
	};
	const row rows[] = {
	    {"focused", true, -1, 1, true, 1},
	    {"the last 3D mode is 2", true, -1, 2, true, 2},
	    {"the last 3D mode is not 3D", true, -1, 0, true, 1},
	    {"asked for 2D itself", true, 0, 1, false, 0},
	    {"asked for 3D itself", true, 1, 1, true, 1},
	    {"no lease", false, -1, 1, false, 0},
	};
	std::unique_ptr<service> shared;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		service &s = row_service(shared, 1);
		ASSERT_TRUE(s.ready);
		d3d11_service_compositor *c = s.clients[0]->c();
		c->focused = r.focused;
		c->applied_hw_request = r.applied_hw;
		s.sys->last_3d_mode = r.last_3d_mode;
		for (uint32_t i = 1; i < SVC_WEAVE_FORCE_3D_SUBMITS; i++) {
			svc_render_lock guard(s.sys);
			weave_force_3d_if_needed(s.sys, c);
		}
		EXPECT_FALSE(s.sys->hw_3d) << "89 submits change nothing";
		EXPECT_EQ(fake_dp_mode_request_count(), 0u);
		{
			svc_render_lock guard(s.sys);
			weave_force_3d_if_needed(s.sys, c);
		}
		EXPECT_EQ(s.sys->hw_3d, r.forced);
		EXPECT_EQ(s.head.hmd.current_rendering_mode, r.mode_after);
	}
}

// The failsafe when a client leaves with the panel in 3D: 2D only when no
// survivor still wants 3D.
TEST(ServiceModeRequests, FailsafeLeavesTheLensToSurvivorsThatWant3D)
{
	if (in_fresh_process({{"KVB_LOG", "info"}}, kCaseBoundMs)) {
		return;
	}
	struct row
	{
		const char *name;
		bool leaving_owner;  // the leaving client weaves through the service
		int survivors;       // clients staying (in slots)
		int32_t survivor_hw; // the survivor's last hardware request
		int32_t survivor_content;
		bool survivor_owner; // the survivor weaves through the service
		bool survivor_hidden;
		bool workspace;
		bool to_2d;
		const char *line;
	};
	const row rows[] = {
	    {"last client", false, 0, -1, -1, false, false, false, true, "requesting hardware 2D"},
	    {"last client, survivors", false, 1, -1, -1, false, false, false, false, nullptr},
	    {"present-owner, survivor without a wish", true, 1, -1, -1, false, false, false, true,
	     "requesting hardware 2D"},
	    {"present-owner, survivor wants hardware 3D", true, 1, 1, -1, false, false, false, false,
	     "still wants 3D"},
	    {"present-owner, survivor wants a 3D mode", true, 1, -1, 2, false, false, false, false, "still wants 3D"},
	    {"present-owner, survivor's 3D mode but hardware 2D", true, 1, 0, 2, false, false, false, true,
	     "requesting hardware 2D"},
	    {"present-owner, hidden survivor wants 3D", true, 1, 1, -1, false, true, false, true,
	     "requesting hardware 2D"},
	    {"present-owner, survivor is a present-owner", true, 1, -1, -1, true, false, false, false, nullptr},
	    {"workspace active", false, 0, -1, -1, false, false, true, false, nullptr},
	};
	std::unique_ptr<service> shared;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		log_capture logs;
		service &s = row_service(shared, 1 + r.survivors);
		ASSERT_TRUE(s.ready);
		s.sys->hw_3d = true;
		s.head.hmd.current_rendering_mode = 1;
		s.sys->workspace_active = r.workspace;
		d3d11_service_compositor *leaving = s.clients[0]->c();
		HWND bound = GetDesktopWindow();
		leaving->weave_hwnd = r.leaving_owner ? bound : nullptr;
		for (int i = 1; i <= r.survivors; i++) {
			d3d11_service_compositor *o = s.clients[i]->c();
			o->requested_display_mode = r.survivor_hw;
			o->requested_rendering_mode = r.survivor_content;
			o->weave_hwnd = r.survivor_owner ? bound : nullptr;
			for (d3d11_multi_client_slot &slot : s.mc()->slots) {
				if (slot.client == o) {
					slot.shown = r.survivor_hidden ? SVC_SLOT_HIDDEN : SVC_SLOT_WAITING;
				}
			}
		}
		s.clients[0]->close();
		s.sys->workspace_active = false;
		EXPECT_EQ(!s.sys->hw_3d, r.to_2d);
		EXPECT_EQ(logs.count_containing("requesting hardware 2D"), r.to_2d ? 1u : 0u);
		if (r.line != nullptr) {
			EXPECT_EQ(logs.count_containing(r.line), 1u);
		}
	}
}

TEST(ServiceModeRequests, SurvivorsCountSlotsAndWeavingClientsOnce)
{
	if (in_fresh_process({{"KVB_LOG", "info"}}, kCaseBoundMs)) {
		return;
	}
	service s(3);
	ASSERT_TRUE(s.ready);
	bool owner = true;
	EXPECT_EQ(svc_count_3d_survivors(s.sys, s.clients[0]->c(), &owner), 2u);
	EXPECT_FALSE(owner);
	s.clients[2]->c()->weave_hwnd = GetDesktopWindow();
	EXPECT_EQ(svc_count_3d_survivors(s.sys, s.clients[0]->c(), &owner), 2u) << "a slot's client is counted once";
	EXPECT_TRUE(owner);
	EXPECT_EQ(svc_count_3d_survivors(s.sys, s.clients[2]->c(), &owner), 2u);
	EXPECT_FALSE(owner);
}

// The workspace controller's 3D.
TEST(ServiceModeRequests, ForceDisplay3D)
{
	if (in_fresh_process({{"KVB_LOG", "info"}}, kCaseBoundMs)) {
		return;
	}
	{
		SCOPED_TRACE("a head with a single mode");
		service s(1, {true});
		ASSERT_TRUE(s.ready);
		EXPECT_FALSE(comp_d3d11_service_force_display_3d(s.xsysc));
	}
	struct row
	{
		const char *name;
		uint32_t table_size; // the processor's table; short: no request_display_mode
		bool accepts;
		bool hw_3d_after;
		uint32_t broadcasts;
	};
	const row rows[] = {
	    {"accepted", sizeof(kvb_display_processor_d3d11), true, true, 1},
	    {"refused: never recorded as 3D", sizeof(kvb_display_processor_d3d11), false, false, 0},
	    {"no switch: recorded", offsetof(kvb_display_processor_d3d11, request_display_mode), true, true, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		log_capture logs;
		fake_dp_script script;
		script.accepts_mode_requests = r.accepts;
		script.table_size = static_cast<uint32_t>(r.table_size);
		service s(1, {false, true}, script);
		ASSERT_TRUE(s.ready);
		recording_sink all;
		s.sys->broadcast = &all.base;
		s.head.hmd.current_rendering_mode = 1;
		EXPECT_TRUE(comp_d3d11_service_force_display_3d(s.xsysc));
		s.sys->broadcast = nullptr;
		EXPECT_EQ(s.sys->hw_3d, r.hw_3d_after);
		size_t changes = 0;
		for (const kvb_session_event &e : all.events) {
			changes += e.type == KVB_SESSION_EVENT_HARDWARE_DISPLAY_STATE_CHANGE;
		}
		EXPECT_EQ(changes, r.broadcasts);
	}
	{
		SCOPED_TRACE("device lost at mode 1");
		service s(1, {false, true});
		ASSERT_TRUE(s.ready);
		s.head.hmd.current_rendering_mode = 1;
		s.sys->device_lost = 1;
		EXPECT_FALSE(comp_d3d11_service_force_display_3d(s.xsysc));
		s.sys->device_lost = 0;
		EXPECT_FALSE(s.sys->hw_3d);
	}
}

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

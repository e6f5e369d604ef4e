// The server's rules and client threads, on a server record without a
// system (the shared memory then lists no devices).
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_pipe_pair.h"
#include "ipc_server.h"
#include "ipc_server_record.h"
#include "ipc_server_generated.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace hvn_test;

namespace {

// Tests the IPC server's admission, focus and visibility rules, its per-client threads, its
// listener and its system handlers, mostly as tables of rows run under SCOPED_TRACE. Rule tests
// seat clients straight into a server_record and call the server's functions directly. Thread,
// listener and handler tests connect real pipes, either by hand through pipe_pair or through
// admitted_client, and talk over them with the generated ipc_call_* stubs. Process-wide hooks
// (controller pid source, class verifier, integrity reader) are scripted through file-level
// globals and reset by scripted_hooks when each row or test ends, while log_capture counts what
// the server logs. kGiB is one gibibyte in bytes, used to write the memory sizes in the cap rows.
const uint64_t kGiB = 1024ull * 1024ull * 1024ull;

// Returns the steady-clock time elapsed since start, in seconds as a double. It serves the timing
// bounds and the bounded polling loops below, and steady_clock is not moved by changes to the wall
// clock.
double
seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Pairs of override and installed memory against the cap that ipc_server_client_cap returns. Read
// together, the rows expect a positive override to be used up to a bound of 32. A zero or negative
// override derives the cap from memory in GiB, rounded to the nearest whole GiB, raised to 8 at
// the low end and held to 32 at the high end. Unknown memory gives 32.
TEST(IpcServerRules, ClientCap)
{
	struct row
	{
		const char *label;
		// The override as the server would receive it. In the rows, 0 and negative values both
		// lead to the automatic cap.
		long override;
		// Installed memory in bytes, where 0 means the amount is unknown.
		uint64_t memory;
		uint32_t cap;
	};
	// Worked row: 12.6 * kGiB is about 13.53e9 bytes. That is 12.6 GiB, which rounds to 13 and
	// lies inside 8..32, so the expected cap is 13. The 12.4 GiB row rounds down to 12 instead.
	const row rows[] = {
	    {"override above the bound", 100, 16 * kGiB, 32},
	    {"override of one", 1, 16 * kGiB, 1},
	    {"12.6 GiB rounds to 13", 0, (uint64_t)(12.6 * (double)kGiB), 13},
	    {"12.4 GiB rounds to 12", 0, (uint64_t)(12.4 * (double)kGiB), 12},
	    {"4 GiB is raised to 8", 0, 4 * kGiB, 8},
	    {"64 GiB is held to 32", 0, 64 * kGiB, 32},
	    {"negative override is automatic", -5, 10 * kGiB, 10},
	    {"unknown memory", 0, 0, 32},
	};
	for (const row &r : rows) {
		// All rows share one EXPECT, so the label tells which row failed.
		SCOPED_TRACE(r.label);
		EXPECT_EQ(ipc_server_client_cap(r.override, r.memory), r.cap);
	}
}

// Checks which slot ipc_server_update_active_client picks as the active one, and the focused and
// visible flags it writes back into every seated client.
TEST(IpcServerRules, ActiveClient)
{
	// The arguments given to rec.seat for one slot: the slot index, whether its session is active,
	// and whether it is an overlay.
	struct seat_row
	{
		int slot;
		bool active;
		bool overlay;
	};
	struct row
	{
		const char *label;
		std::vector<seat_row> seats;
		// Written into active_client_index before the update. It may name a slot that holds no
		// client, as slot 3 does in the first row.
		int32_t active_before;
		// The index expected after the update, where -1 means no active client.
		int32_t active_after;
	};
	// Worked rows: in the first row slot 3 is empty, so the server picks again, and of slots 1 and
	// 5 the higher, 5, wins. In the last row slot 1 still has an active session, so it is kept
	// even though 3 is higher. An overlay in slot 6 is passed over in favour of slot 2.
	const row rows[] = {
	    {"the active client left: the highest active slot follows", {{1, true, false}, {5, true, false}}, 3, 5},
	    {"no active session anywhere", {{1, false, false}, {2, false, false}}, 1, -1},
	    {"an overlay never becomes the active client", {{2, true, false}, {6, true, true}}, 6, 2},
	    {"the active client's session ended", {{2, true, false}, {4, false, false}}, 4, 2},
	    {"none active is not replaced here", {{2, true, false}}, -1, -1},
	    {"an active client with its session stays", {{1, true, false}, {3, true, false}}, 1, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// A fresh record for each row, so seats from one row cannot carry into the next.
		server_record rec;
		for (const seat_row &seat : r.seats) {
			rec.seat(seat.slot, seat.active, seat.overlay);
		}
		rec.s->active_client_index = r.active_before;
		rec.s->last_active_client_index = -2; // force a re-derivation
		ipc_server_update_active_client(rec.s);
		EXPECT_EQ(rec.s->active_client_index, r.active_after);
		for (const seat_row &seat : r.seats) {
			const ipc_client_state &ics = rec.s->slots[seat.slot].ics;
			// A seat must be focused and visible exactly when it is an overlay or the chosen
			// active slot. Every other seat must be neither.
			const bool is_active = seat.slot == r.active_after;
			EXPECT_EQ(ics.session_focused, seat.overlay || is_active) << "slot " << seat.slot;
			EXPECT_EQ(ics.session_visible, seat.overlay || is_active) << "slot " << seat.slot;
		}
		// Slots are not threads here: nothing to join.
		for (int i = 0; i < IPC_MAX_CLIENTS; i++) {
			rec.s->slots[i].state = IPC_THREAD_READY;
		}
	}
}

namespace {

// A system compositor whose control records the last state and z-order it
// was given for each client compositor.
struct recording_system_compositor
{
	// The last values pushed for one client compositor. calls counts set_state calls only, not
	// set_z_order ones.
	struct pushed
	{
		bool visible = false;
		bool focused = false;
		// Stays 0 until set_z_order is called for this compositor.
		int64_t z = 0;
		int calls = 0;
	};
	// of() turns a pointer to base back into a pointer to the whole struct by reinterpret_cast,
	// which relies on base being the first member.
	kvb_system_compositor base{};
	// The control table the server reaches through base.xmcc. Both callbacks are capture-less
	// lambdas, so they convert to plain function pointers.
	kvb_multi_compositor_control control{};
	// Keyed by compositor pointer. operator[] creates an entry on the first callback, so count()
	// tells whether the server ever pushed anything to a compositor.
	std::map<kvb_compositor *, pushed> got;

	recording_system_compositor()
	{
		base.xmcc = &control;
		// Stores the pushed pair, counts the call and returns success so the server goes on.
		control.set_state = [](kvb_system_compositor *x, kvb_compositor *xc, bool visible, bool focused) -> kvb_result {
			pushed &p = of(x)->got[xc];
			p.visible = visible;
			p.focused = focused;
			p.calls++;
			return KVB_SUCCESS;
		};
		// Stores only z and leaves the call count alone.
		control.set_z_order = [](kvb_system_compositor *x, kvb_compositor *xc, int64_t z) -> kvb_result {
			of(x)->got[xc].z = z;
			return KVB_SUCCESS;
		};
	}
	static recording_system_compositor *
	of(kvb_system_compositor *x)
	{
		return reinterpret_cast<recording_system_compositor *>(x);
	}
};

} // namespace

// What each client's session is told: the workspace controller and the relay
// are always shown and focused; every other client is focused while it is
// the active one and shown while it has a compositor. A class counts only
// once it is verified.
TEST(IpcServerRules, StatePerClientClass)
{
	// One client class and whether its declaration counts as verified. always_focused is the
	// expected outcome, and the rows set it only for a verified controller or relay.
	struct class_row
	{
		const char *label;
		uint32_t client_class;
		// Copied into class_settled. An unsettled controller or relay is expected to be told what
		// an ordinary client is told.
		bool settled;
		bool always_focused;
	};
	const class_row classes[] = {
	    {"application", IPC_CLIENT_CLASS_APP, true, false},
	    {"controller", IPC_CLIENT_CLASS_CONTROLLER, true, true},
	    {"relay", IPC_CLIENT_CLASS_RELAY, true, true},
	    {"present owner", IPC_CLIENT_CLASS_PRESENT_OWNER, true, false},
	    {"diagnostics", IPC_CLIENT_CLASS_DIAG, true, false},
	    {"controller not yet verified", IPC_CLIENT_CLASS_CONTROLLER, false, false},
	    {"relay not yet verified", IPC_CLIENT_CLASS_RELAY, false, false},
	};
	// Which slot active_client_index names: 3 (the client under test), 5 (the application) or -1
	// (none).
	enum active_kind
	{
		THIS_CLIENT,
		ANOTHER_CLIENT,
		NO_CLIENT,
	};
	struct state_row
	{
		const char *label;
		active_kind active;
		bool has_compositor;
		// What an ordinary client is told.
		bool visible;
		bool focused;
	};
	// The state the server must report for an ordinary client. An ordinary client is visible while
	// it is active or has a compositor, and focused only while it is active.
	const state_row states[] = {
	    {"it is active, with a compositor", THIS_CLIENT, true, true, true},
	    {"it is active, no compositor yet", THIS_CLIENT, false, true, true},
	    {"another is active, with a compositor", ANOTHER_CLIENT, true, true, false},
	    {"another is active, no compositor yet", ANOTHER_CLIENT, false, false, false},
	    {"none is active, with a compositor", NO_CLIENT, true, true, false},
	    {"none is active, no compositor yet", NO_CLIENT, false, false, false},
	};
	// Every class is crossed with every state, 7 × 6 = 42 cases, each on a fresh record and a
	// fresh recorder.
	for (const class_row &c : classes) {
		for (const state_row &st : states) {
			SCOPED_TRACE(std::string(c.label) + ": " + st.label);
			server_record rec;
			// Declared after rec, so it is destroyed first. xsysc is therefore cleared at the end
			// of each case so the record is not left pointing at it.
			recording_system_compositor sysc;
			rec.s->xsysc = &sysc.base;
			// Two ints whose distinct addresses become kvb_compositor pointers. The recorder uses
			// them only as map keys.
			int compositors[2] = {};
			// The client under test in slot 3, an application in slot 5.
			rec.seat(3, true);
			// Slot 5 is a settled application with its own compositor, so ANOTHER_CLIENT names a
			// real second client.
			rec.seat(5, true);
			ipc_client_state &ics = rec.s->slots[3].ics;
			ics.client_class = c.client_class;
			ics.class_settled = c.settled;
			kvb_compositor *xc = reinterpret_cast<kvb_compositor *>(&compositors[0]);
			// With no compositor there is nothing to push to, and the recorder must then hold no
			// entry for xc.
			ics.xc = st.has_compositor ? xc : nullptr;
			rec.s->slots[5].ics.class_settled = true;
			rec.s->slots[5].ics.xc = reinterpret_cast<kvb_compositor *>(&compositors[1]);
			rec.s->active_client_index = st.active == THIS_CLIENT ? 3 : st.active == ANOTHER_CLIENT ? 5 : -1;
			// The last index is set equal to the current one here. It is set to -2 further down,
			// where a full pass over every client is wanted.
			rec.s->last_active_client_index = rec.s->active_client_index;

			bool visible = false, focused = false;
			// Asks for one client's state directly. The checks below expect the pair to be
			// returned, stored in the client and pushed to its compositor.
			ipc_server_client_get_state(&ics, &visible, &focused);
			// Worked case: an application with another client active and no compositor gets false
			// and false. A verified controller in that same state gets true and true.
			const bool want_visible = c.always_focused || st.visible;
			const bool want_focused = c.always_focused || st.focused;
			EXPECT_EQ(visible, want_visible);
			EXPECT_EQ(focused, want_focused);
			EXPECT_EQ(ics.session_visible, want_visible);
			EXPECT_EQ(ics.session_focused, want_focused);
			if (st.has_compositor) {
				ASSERT_EQ(sysc.got.count(xc), 1u) << "the compositor is told";
				EXPECT_EQ(sysc.got[xc].visible, want_visible);
				EXPECT_EQ(sysc.got[xc].focused, want_focused);
				EXPECT_EQ(sysc.got[xc].z, INT64_MIN) << "not an overlay";
			} else {
				EXPECT_EQ(sysc.got.count(xc), 0u);
			}

			// A pass over every client (the active client changing) tells
			// the same.
			sysc.got.clear();
			rec.s->last_active_client_index = -2;
			// The pass over every client must give this client the same state that the direct
			// query gave.
			ipc_server_update_active_client(rec.s);
			EXPECT_EQ(ics.session_visible, want_visible);
			EXPECT_EQ(ics.session_focused, want_focused);
			if (st.has_compositor) {
				EXPECT_EQ(sysc.got[xc].focused, want_focused);
			}

			// Clears every compositor pointer, since they point at this case's locals, and marks
			// every slot ready before the record is destroyed.
			for (int i = 0; i < IPC_MAX_CLIENTS; i++) {
				rec.s->slots[i].ics.xc = nullptr;
				rec.s->slots[i].state = IPC_THREAD_READY;
			}
			rec.s->xsysc = nullptr;
		}
	}
}

// Under the workspace lease the controller's focus decides which client is
// active, not the order in which sessions began.
TEST(IpcServerRules, WorkspaceLeaseFollowsTheControllersFocus)
{
	struct row
	{
		const char *label;
		// Copied into workspace_active before any session begins.
		bool workspace;
		bool controller_connected;
		// The slot expected to end up active.
		int32_t primary;
	};
	const row rows[] = {
	    {"the controller focuses the first application", true, true, 1},
	    {"no controller connected: the last session begun", true, false, 2},
	    {"workspace off: the last session begun", false, true, 2},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		server_record rec;
		ipc_server *s = rec.s;
		int compositors[2] = {};
		// Slot 0 is the controller: seated without an active session, with client id 1 and a
		// settled controller class.
		rec.seat(0, false);
		ipc_client_state &controller = s->slots[0].ics;
		controller.client_id = 1;
		controller.class_settled = true;
		controller.client_class = IPC_CLIENT_CLASS_CONTROLLER;
		s->workspace_active = r.workspace;
		// Recorded under client_lock, the lock this _locked function is called with.
		if (r.controller_connected) {
			os_mutex_lock(&s->client_lock);
			ipc_server_record_controller_locked(s, &controller);
			os_mutex_unlock(&s->client_lock);
		}
		// Two applications in slots 1 and 2, with ids 2 and 3 and a compositor each.
		for (int i = 1; i <= 2; i++) {
			rec.seat(i, false);
			s->slots[i].ics.client_id = (uint32_t)i + 1;
			s->slots[i].ics.xc = reinterpret_cast<kvb_compositor *>(&compositors[i - 1]);
		}
		// The first application begins its session, then the second.
		ipc_server_client_mark_session_active(&s->slots[1].ics);
		// Slot 2 begins its session last, so when the controller's focus is not followed it is the
		// one left active.
		ipc_server_client_mark_session_active(&s->slots[2].ics);
		// The controller focuses the first; the main loop passes once.
		os_mutex_lock(&s->client_lock);
		// Focus is given as slot 1's compositor pointer, and the server has to map it back to slot
		// 1.
		ipc_server_follow_focus_locked(s, s->slots[1].ics.xc);
		os_mutex_unlock(&s->client_lock);

		// The rows expect 1 only with the workspace on and a controller recorded. If either is
		// missing, the latest session begun, slot 2, stays active.
		EXPECT_EQ(s->active_client_index, r.primary);
		const int32_t other = r.primary == 1 ? 2 : 1;
		EXPECT_TRUE(s->slots[r.primary].ics.session_focused);
		EXPECT_TRUE(s->slots[r.primary].ics.session_visible);
		EXPECT_FALSE(s->slots[other].ics.session_focused);
		EXPECT_TRUE(s->slots[other].ics.session_visible) << "an application with a compositor stays visible";
		for (int i = 0; i < IPC_MAX_CLIENTS; i++) {
			s->slots[i].ics.xc = nullptr;
			s->slots[i].state = IPC_THREAD_READY;
		}
	}
}

/*
 * Admission and teardown with real pipes and threads.
 */

TEST(IpcServerThreads, AdmissionServesAndAFinishedThreadIsJoined)
{
	server_record rec;
	pipe_pair pipes;
	// Hands the server end of a fresh pipe to admission. Admission must start the slot's thread,
	// give it client id 1 and count it.
	ipc_server_handle_client_connected(rec.s, pipes.take_server());
	ASSERT_EQ(rec.s->slots[0].state, IPC_THREAD_RUNNING);
	EXPECT_EQ(rec.s->slots[0].ics.client_id, 1u);
	EXPECT_EQ(rec.s->connected_client_count, 1u);

	// The client side is built by hand: its mutex and message channel are set up before any call
	// and torn down in reverse after.
	ipc_connection conn{};
	os_mutex_init(&conn.mutex);
	ipc_message_channel_init(&conn.imc, pipes.take_client(), U_LOGGING_WARN);
	ipc_client_description d = {};
	// The client describes itself as this very process.
	d.pid = (int32_t)GetCurrentProcessId();
	// The first request on the connection. After it the slot must hold mapped shared memory that
	// carries the shared-memory version string.
	ASSERT_EQ(ipc_call_instance_describe_client(&conn, &d), KVB_SUCCESS);
	ASSERT_NE(rec.s->slots[0].ics.ism, nullptr);
	EXPECT_STREQ(rec.s->slots[0].ics.ism->version, ipc_shm_version());
	// Without a system the service's properties are empty.
	kvb_system_properties props = {};
	// A nonzero vendor_id beforehand shows that the reply overwrote the field with zero.
	props.vendor_id = 7;
	EXPECT_EQ(ipc_call_system_get_properties(&conn, &props), KVB_SUCCESS);
	EXPECT_EQ(props.vendor_id, 0u);
	// Closing the client end is what lets the server thread's wait on the pipe end.
	ipc_message_channel_close(&conn.imc);
	os_mutex_destroy(&conn.mutex);

	// The thread tears its client down and waits to be joined.
	ASSERT_EQ(WaitForSingleObject(rec.s->slots[0].done, 5000), WAIT_OBJECT_0);
	// Reaping joins the finished thread. The slot must then be READY again, the count back to zero
	// and the shared memory released.
	ipc_server_reap_client_threads(rec.s);
	EXPECT_EQ(rec.s->slots[0].state, IPC_THREAD_READY);
	EXPECT_EQ(rec.s->connected_client_count, 0u);
	EXPECT_EQ(rec.s->slots[0].ics.ism, nullptr);
}

// A connection's shared memory (some 21 MB of reserved section) is made at
// its first request: connections that are admitted and never ask, as a
// program opening and closing the pipe in a loop makes them, cost none.
TEST(IpcServerThreads, SharedMemoryIsMadeAtTheFirstRequest)
{
	server_record rec;
	// Eight clients admitted with no class argument. The first check shows that this sends no
	// request.
	std::vector<std::unique_ptr<admitted_client>> clients;
	for (int i = 0; i < 8; i++) {
		clients.push_back(std::make_unique<admitted_client>(rec.s));
	}
	// For each slot, whether any shared memory exists, either mapped or as a handle. It is read
	// under client_lock because the client threads create these fields on their first request.
	auto blocks = [&rec] {
		std::vector<bool> made;
		os_mutex_lock(&rec.s->client_lock);
		for (int i = 0; i < 8; i++) {
			made.push_back(rec.s->slots[i].ics.ism != nullptr || rec.s->slots[i].ics.ism_handle != nullptr);
		}
		os_mutex_unlock(&rec.s->client_lock);
		return made;
	};
	EXPECT_EQ(rec.s->connected_client_count, 8u);
	EXPECT_EQ(blocks(), std::vector<bool>(8, false)) << "admission made shared memory";

	// The block's handle, asked for first, maps and carries the version.
	HANDLE shm = NULL;
	// Client 2's first request asks for the shared-memory handle itself.
	ASSERT_EQ(ipc_call_instance_get_shm_fd(&clients[2]->conn, &shm, 1), KVB_SUCCESS);
	ASSERT_NE(shm, nullptr);
	// Maps a read-only view the size of ipc_shared_memory to check that the handed-out block
	// carries the version.
	auto *ism = static_cast<ipc_shared_memory *>(MapViewOfFile(shm, FILE_MAP_READ, 0, 0, sizeof(ipc_shared_memory)));
	ASSERT_NE(ism, nullptr);
	EXPECT_STREQ(ism->version, ipc_shm_version());
	// The view and the handle are released so the test holds no reference to the section.
	UnmapViewOfFile(ism);
	CloseHandle(shm);
	// A description first makes it too; the others still hold none.
	EXPECT_EQ(clients[5]->describe(0, "app"), KVB_SUCCESS);
	std::vector<bool> expected(8, false);
	expected[2] = expected[5] = true;
	// Only slots 2 and 5 may hold memory; the six silent clients still hold none.
	EXPECT_EQ(blocks(), expected);
}

TEST(IpcServerThreads, AdmissionStopsAtTheCap)
{
	server_record rec;
	// A cap of one, so the second connection must be turned away at admission.
	rec.s->max_clients = 1;
	pipe_pair first, second;
	ipc_server_handle_client_connected(rec.s, first.take_server());
	ipc_server_handle_client_connected(rec.s, second.take_server());
	EXPECT_EQ(rec.s->connected_client_count, 1u);
	// The refused client's pipe is closed.
	uint32_t word = 0;
	ipc_message_channel refused;
	ipc_message_channel_init(&refused, second.take_client(), U_LOGGING_WARN);
	// A read that fails with KVB_ERROR_IPC_FAILURE is how the server's closed end shows from the
	// client side.
	EXPECT_EQ(ipc_receive(&refused, &word, sizeof(word)), KVB_ERROR_IPC_FAILURE);
	ipc_message_channel_close(&refused);
}

// Connects that arrive together each find a waiting instance, and one pass
// of the listener admits them all.
TEST(IpcServerListener, EveryPendingConnectionIsAdmittedInOnePass)
{
	server_record rec;
	// Zero-initialised listener state that ipc_server_mainloop_init fills in.
	ipc_server_listener ml{};
	// A pipe name unique to this run, so parallel or repeated runs cannot connect to each other's
	// listener.
	const std::string name = unique_pipe_name("burst");
	ASSERT_EQ(ipc_server_mainloop_init(&ml, name.c_str()), KVB_SUCCESS);
	ipc_server_mainloop_poll(rec.s, &ml); // nobody yet
	std::vector<HANDLE> clients;
	for (int i = 0; i < 8; i++) {
		// A plain client open of the named pipe. It fails when no server instance is waiting, and
		// GetLastError is printed to tell why.
		HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
		EXPECT_NE(h, INVALID_HANDLE_VALUE) << "connect " << i << " found no waiting instance: " << GetLastError();
		if (h != INVALID_HANDLE_VALUE) {
			clients.push_back(h);
		}
	}
	// A single poll after all eight connects must admit every one of them.
	ipc_server_mainloop_poll(rec.s, &ml);
	// The count is read under client_lock because client threads may already be changing it.
	os_mutex_lock(&rec.s->client_lock);
	const uint32_t admitted = rec.s->connected_client_count;
	os_mutex_unlock(&rec.s->client_lock);
	EXPECT_EQ(admitted, 8u);
	for (HANDLE h : clients) {
		CloseHandle(h);
	}
	ipc_server_mainloop_destroy(&ml);
}

// Connections that end before their first request, whether the listener
// finds them gone or their thread does, are logged as one line per burst
// with their count, not one line each (nor an info line each at the
// service's usual info level); a connection that asks is logged as before.
TEST(IpcServerListener, ConnectionsGoneBeforeTheirFirstRequestAreLoggedPerBurst)
{
	server_record rec;
	// Logging at INFO, so any per-connection info line would be captured and would fail the counts
	// below.
	rec.s->log_level = U_LOGGING_INFO;
	ipc_server_listener ml{};
	const std::string name = unique_pipe_name("aborts");
	ASSERT_EQ(ipc_server_mainloop_init(&ml, name.c_str()), KVB_SUCCESS);
	ipc_server_mainloop_poll(rec.s, &ml);
	// Created after the first poll, so it sees only the connections this test makes.
	log_capture logs;
	auto connected = [&rec] {
		os_mutex_lock(&rec.s->client_lock);
		const uint32_t n = rec.s->connected_client_count;
		os_mutex_unlock(&rec.s->client_lock);
		return n;
	};
	// Five rounds of eight connections, 40 in all, each of which must be counted in some burst
	// line.
	const int rounds = 5;
	int opened = 0;
	for (int r = 0; r < rounds; r++) {
		// Half close before the listener looks, half after it admitted them.
		std::vector<HANDLE> round;
		for (int i = 0; i < 8; i++) {
			HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
			ASSERT_NE(h, INVALID_HANDLE_VALUE) << "round " << r << " connect " << i << ": " << GetLastError();
			round.push_back(h);
			opened++;
		}
		for (int i = 0; i < 4; i++) {
			CloseHandle(round[i]);
		}
		// The listener looks after four connections have already gone and four are still open.
		ipc_server_mainloop_poll(rec.s, &ml);
		// These four were admitted, so their client threads find the pipe closed.
		for (int i = 4; i < 8; i++) {
			CloseHandle(round[i]);
		}
		const auto start = std::chrono::steady_clock::now();
		// Waits up to 5 s, in 5 ms steps, for every client thread to finish before the next round.
		while (connected() != 0 && seconds_since(start) < 5.0) {
			Sleep(5);
		}
		ASSERT_EQ(connected(), 0u) << "round " << r;
		ipc_server_mainloop_poll(rec.s, &ml);
	}
	// The burst's line comes once it has been quiet for a while.
	const auto start = std::chrono::steady_clock::now();
	// Keeps polling the listener while it waits, as its loop would, until a burst line appears or
	// 5 s pass.
	while (logs.count_containing("client aborted before handshake") == 0 && seconds_since(start) < 5.0) {
		Sleep(20);
		ipc_server_mainloop_poll(rec.s, &ml);
	}
	int counted = 0;
	size_t burst_lines = 0;
	for (const std::string &line : logs.lines()) {
		// Each burst line carries its count after the colon and space. atoi reads the digits that
		// follow, so "...handshake: 8" adds 8 to the sum.
		const size_t at = line.find("client aborted before handshake: ");
		if (at != std::string::npos) {
			counted += std::atoi(line.c_str() + at + std::strlen("client aborted before handshake: "));
			burst_lines++;
		}
	}
	EXPECT_EQ(counted, opened) << "every connection is counted in a burst line";
	EXPECT_GE(burst_lines, 1u);
	// A slow machine may split the rounds into bursts; never a line each.
	EXPECT_LE(burst_lines, (size_t)rounds);
	// The text followed by "(" must not appear at all, so no connection gets a line of its own.
	EXPECT_EQ(logs.count_containing("client aborted before handshake ("), 0u);
	// None of these connections may log a read failure, a broken pipe or a connect line.
	EXPECT_EQ(logs.count_containing("ReadFile failed"), 0u);
	EXPECT_EQ(logs.count_containing("Broken pipe"), 0u);
	EXPECT_EQ(logs.count_containing("Client connected"), 0u);

	// A connection that does describe itself still logs "Client connected" exactly once.
	admitted_client asking(rec.s);
	EXPECT_EQ(asking.describe(0, "app"), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("Client connected"), 1u);
	ipc_server_mainloop_destroy(&ml);
}

TEST(IpcServerThreads, TeardownEndsIdleAndMidExchangeClientsWithinBounds)
{
	server_record rec;
	pipe_pair idle, busy;
	// Both clients are admitted before either sends anything.
	ipc_server_handle_client_connected(rec.s, idle.take_server());
	ipc_server_handle_client_connected(rec.s, busy.take_server());
	ASSERT_EQ(rec.s->connected_client_count, 2u);

	// The busy client stops in the middle of a handle step: its thread waits
	// on the pipe with the 10 s exchange deadline, not on the stop.
	ipc_message_channel busy_end;
	ipc_message_channel_init(&busy_end, busy.take_client(), U_LOGGING_WARN);
	// A layer-sync request that announces one handle. The ack shows the server read it and is now
	// in the handle step, whose handle never arrives.
	struct ipc_compositor_layer_sync_msg msg = {};
	msg.cmd = IPC_COMPOSITOR_LAYER_SYNC;
	msg.handle_count = 1;
	ASSERT_EQ(ipc_send(&busy_end, &msg, sizeof(msg)), KVB_SUCCESS);
	int32_t ack = -1;
	ASSERT_EQ(ipc_receive(&busy_end, &ack, sizeof(ack)), KVB_SUCCESS);

	const auto start = std::chrono::steady_clock::now();
	// Join has to end both threads: the idle one waiting for its next request and the busy one in
	// mid-exchange.
	ipc_server_join_client_threads(rec.s);
	// Under 3 s, well short of the 10 s exchange deadline, so join cannot simply be waiting the
	// deadline out.
	EXPECT_LT(seconds_since(start), 3.0);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(rec.s->slots[i].state, IPC_THREAD_READY) << "slot " << i;
	}
	EXPECT_EQ(rec.s->connected_client_count, 0u);
	// The busy client's end is closed only after the join. The server thread therefore cannot have
	// ended because the pipe broke.
	ipc_message_channel_close(&busy_end);
}

/*
 * Admission: client classes, quotas, the reserved slot and peer declarations.
 */

namespace {

// The pid the scripted controller source reports. 0 means none, as the rows use it.
uint32_t g_spawned_pid = 0;
// The fixed answer of the scripted class verifier.
bool g_verifier_answer = false;
// Counts verifier calls and is reset by each scripted_hooks.
uint32_t g_verifier_calls = 0;

// Scripted controller pid source: returns g_spawned_pid as the pid the service spawned as its
// controller.
uint32_t
scripted_spawned(void)
{
	return g_spawned_pid;
}

// Scripted image check: ignores the pid, path and class it is given and returns g_verifier_answer.
bool
scripted_verifier(int32_t pid, const char *exe, uint32_t client_class)
{
	g_verifier_calls++;
	return g_verifier_answer;
}

// The hooks scripted for one test, restored after it.
struct scripted_hooks
{
	// Sets both answers, clears the call count and installs both hooks. The integrity reader is
	// installed separately by the test that needs it.
	scripted_hooks(uint32_t spawned, bool verifier)
	{
		g_spawned_pid = spawned;
		g_verifier_answer = verifier;
		g_verifier_calls = 0;
		ipc_server_set_controller_pid_source(scripted_spawned);
		ipc_server_set_class_verifier(scripted_verifier);
	}
	// Resets all three hooks to NULL so that no later row or test inherits this one's answers.
	~scripted_hooks()
	{
		ipc_server_set_controller_pid_source(NULL);
		ipc_server_set_class_verifier(NULL);
		ipc_server_set_integrity_reader(NULL);
	}
};

// The state of the client in slot i, which the tests read while its thread runs.
const ipc_client_state *
client_in_slot(ipc_server *s, int i)
{
	return &s->slots[i].ics;
}

} // namespace

TEST(IpcServerAdmission, DeclaredClassIsVerified)
{
	// This process's pid, which every admitted_client here reports as its own.
	const uint32_t own = GetCurrentProcessId();
	struct row
	{
		const char *label;
		uint32_t declared;
		// The pid the controller source reports: own for this process, or own + 4 so that it
		// differs from this process.
		uint32_t spawned;
		bool verifier;
		uint32_t effective;
		const char *demotion; // nullptr: kept
		int window = 0;       // of this process: 0 none, 1 hidden, 2 visible
		kvb_result result = KVB_SUCCESS;
	};
	// Read together, the rows expect the following. A controller is kept if the spawned pid is
	// this process or the verifier passes. A provider host is always demoted, even when the
	// verifier says yes. A diagnostic tool needs the verifier. A present owner or relay needs a
	// visible window of its own and is otherwise refused outright. Class 9 is demoted as unknown.
	const row rows[] = {
	    {"an application", IPC_CLIENT_CLASS_APP, 0, false, IPC_CLIENT_CLASS_APP, nullptr},
	    {"the spawned controller", IPC_CLIENT_CLASS_CONTROLLER, own, false, IPC_CLIENT_CLASS_CONTROLLER, nullptr},
	    {"a registered controller binary", IPC_CLIENT_CLASS_CONTROLLER, own + 4, true, IPC_CLIENT_CLASS_CONTROLLER,
	     nullptr},
	    {"a controller nobody knows", IPC_CLIENT_CLASS_CONTROLLER, own + 4, false, IPC_CLIENT_CLASS_APP,
	     "declared CONTROLLER but not orchestrator-spawned and not a registered controller binary — demoted to APP"},
	    {"a provider host, even if the verifier said yes", IPC_CLIENT_CLASS_PROVIDER_HOST, 0, true,
	     IPC_CLIENT_CLASS_APP, "declared PROVIDER_HOST but no service-spawned provider host exists — demoted to APP"},
	    {"a diagnostic tool from the install folder", IPC_CLIENT_CLASS_DIAG, 0, true, IPC_CLIENT_CLASS_DIAG, nullptr},
	    {"a diagnostic tool from elsewhere", IPC_CLIENT_CLASS_DIAG, 0, false, IPC_CLIENT_CLASS_APP,
	     "declared DIAG but not a binary in the runtime install directory — demoted to APP"},
	    {"a present owner showing a window of its own", IPC_CLIENT_CLASS_PRESENT_OWNER, 0, false,
	     IPC_CLIENT_CLASS_PRESENT_OWNER, nullptr, 2},
	    {"a present owner without a window", IPC_CLIENT_CLASS_PRESENT_OWNER, 0, false, IPC_CLIENT_CLASS_APP, nullptr,
	     0, KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"a relay showing a window of its own", IPC_CLIENT_CLASS_RELAY, 0, false, IPC_CLIENT_CLASS_RELAY, nullptr, 2},
	    {"a relay with a hidden window only", IPC_CLIENT_CLASS_RELAY, 0, false, IPC_CLIENT_CLASS_APP, nullptr, 1,
	     KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"an unknown class", 9, 0, true, IPC_CLIENT_CLASS_APP, "declared ? but unknown class value — demoted to APP"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Declared before rec, so the hooks stay in place until the record and its client are
		// gone.
		scripted_hooks hooks(r.spawned, r.verifier);
		server_record rec;
		log_capture log;
		// A 32×32 STATIC popup owned by this process, which is also the client's process.
		// WS_VISIBLE is set only when window is 2, so window 1 exists but is hidden.
		HWND window = r.window == 0 ? NULL
		                            : CreateWindowExW(0, L"STATIC", L"own", WS_POPUP | (r.window == 2 ? WS_VISIBLE : 0),
		                                              0, 0, 32, 32, NULL, NULL, GetModuleHandleW(NULL), NULL);
		admitted_client client(rec.s);
		ASSERT_EQ(client.describe(r.declared), r.result);
		// The window only has to exist while the description is handled.
		if (window != NULL) {
			DestroyWindow(window);
		}
		const ipc_client_state *ics = client_in_slot(rec.s, 0);
		// A refused description leaves the class unsettled. Any accepted one settles it, whether
		// demoted or not.
		EXPECT_EQ(ics->class_settled, r.result == KVB_SUCCESS);
		EXPECT_EQ(ics->client_class, r.effective);
		// Exactly one demotion line for a demoted row and none otherwise. The refused present
		// owner and relay log no demotion.
		EXPECT_EQ(log.count_containing("demoted to APP"), r.demotion != nullptr ? 1u : 0u);
		if (r.demotion != nullptr) {
			EXPECT_EQ(log.count_containing(r.demotion), 1u);
		}
	}
}

TEST(IpcServerAdmission, ClassQuotaRefusesWithoutSettling)
{
	// The verifier says yes, so only the quota can stop the second relay.
	scripted_hooks hooks(0, true);
	server_record rec;
	// Room for eight, so the cap on connections plays no part.
	rec.s->max_clients = 8;
	log_capture log;
	// Relays show a window of their own.
	HWND window = CreateWindowExW(0, L"STATIC", L"relay", WS_POPUP | WS_VISIBLE, 0, 0, 32, 32, NULL, NULL,
	                              GetModuleHandleW(NULL), NULL);
	ASSERT_NE(window, (HWND)NULL);
	admitted_client silent(rec.s); // never describes itself: counts against no class
	admitted_client relay(rec.s);
	admitted_client second_relay(rec.s);
	ASSERT_EQ(rec.s->connected_client_count, 3u);

	EXPECT_EQ(relay.describe(IPC_CLIENT_CLASS_RELAY, "relay"), KVB_SUCCESS);
	// One relay is allowed. The second is refused with QUOTA_REACHED and a line naming its
	// application and the 1/1 count.
	EXPECT_EQ(second_relay.describe(IPC_CLIENT_CLASS_RELAY, "late relay"), KVB_ERROR_CLIENT_QUOTA_REACHED);
	EXPECT_EQ(log.count_containing("('late relay'): class RELAY quota 1/1 exhausted"), 1u);
	// The refusal leaves slot 2 unsettled, so it may still try another class.
	EXPECT_FALSE(client_in_slot(rec.s, 2)->class_settled);

	// The class is settled once: a second description does not move it,
	// while the description itself is taken again.
	EXPECT_EQ(relay.describe(IPC_CLIENT_CLASS_DIAG, "renamed"), KVB_SUCCESS);
	// The class stays RELAY, while the name in the description changes.
	EXPECT_EQ(client_in_slot(rec.s, 1)->client_class, (uint32_t)IPC_CLIENT_CLASS_RELAY);
	EXPECT_STREQ(client_in_slot(rec.s, 1)->client_description.application_name, "renamed");

	// The refused connection may try another class.
	EXPECT_EQ(second_relay.describe(IPC_CLIENT_CLASS_APP, "late relay"), KVB_SUCCESS);
	EXPECT_EQ(client_in_slot(rec.s, 2)->client_class, (uint32_t)IPC_CLIENT_CLASS_APP);
	DestroyWindow(window);
}

// A refused description leaves the connection to the deadline counted from
// its connect, as if it had sent none; an accepted one ends it.
TEST(IpcServerAdmission, RefusedDescriptionKeepsTheDeadline)
{
	scripted_hooks hooks(0, true);
	server_record rec;
	rec.s->max_clients = 8;
	// Relays show a window of their own; the one relay place is taken first.
	HWND window = CreateWindowExW(0, L"STATIC", L"relay", WS_POPUP | WS_VISIBLE, 0, 0, 32, 32, NULL, NULL,
	                              GetModuleHandleW(NULL), NULL);
	ASSERT_NE(window, (HWND)NULL);
	admitted_client relay(rec.s);
	admitted_client refused(rec.s);
	ASSERT_EQ(relay.describe(IPC_CLIENT_CLASS_RELAY, "relay"), KVB_SUCCESS);
	ASSERT_EQ(refused.describe(IPC_CLIENT_CLASS_RELAY, "late relay"), KVB_ERROR_CLIENT_QUOTA_REACHED);
	struct row
	{
		const char *label;
		int slot;
		bool dropped;
	};
	const row rows[] = {
	    {"a connection whose description was refused", 1, true},
	    {"a connection whose description was accepted", 0, false},
	};
	const auto start = std::chrono::steady_clock::now();
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// A refused connection is waited for up to the describe deadline plus 3 s. The accepted
		// one is only polled with a wait of 0 and must not be done.
		const DWORD wait = r.dropped ? IPC_DESCRIBE_DEADLINE_MS + 3000 : 0;
		EXPECT_EQ(WaitForSingleObject(rec.s->slots[r.slot].done, wait) == WAIT_OBJECT_0, r.dropped);
	}
	// start is taken after the refusal, so the elapsed time is at most the time since connect.
	// Worked bound: for a deadline of D ms, the elapsed seconds plus 0.5 must reach D/1000 − 1, so
	// at least D/1000 − 1.5 s.
	EXPECT_GE(seconds_since(start) + 0.5, IPC_DESCRIBE_DEADLINE_MS / 1000.0 - 1.0)
	    << "dropped long before the deadline";
	DestroyWindow(window);
}

TEST(IpcServerAdmission, LastSlotWaitsForTheSpawnedController)
{
	server_record rec;
	rec.s->max_clients = 8;
	// The spawned pid differs from this process, so none of these connections qualifies as the
	// controller.
	scripted_hooks hooks(GetCurrentProcessId() + 4, false);
	log_capture log;
	std::vector<std::unique_ptr<admitted_client>> clients;
	// Seven ordinary clients fill all but the last of the eight slots.
	for (int i = 0; i < 7; i++) {
		clients.push_back(std::make_unique<admitted_client>(rec.s));
	}
	ASSERT_EQ(rec.s->connected_client_count, 7u);
	// The eighth connection is closed by the service instead of taking the slot kept for the
	// controller, and the count stays at 7.
	admitted_client eighth(rec.s);
	EXPECT_EQ(rec.s->connected_client_count, 7u);
	EXPECT_TRUE(eighth.closed_by_service());
	EXPECT_EQ(log.count_containing(": 7/8 slots in use — last slot reserved for the workspace controller"), 1u);

	// The controller itself takes the reserved slot.
	g_spawned_pid = GetCurrentProcessId();
	admitted_client controller(rec.s);
	EXPECT_EQ(rec.s->connected_client_count, 8u);
	EXPECT_EQ(controller.describe(IPC_CLIENT_CLASS_CONTROLLER, "controller"), KVB_SUCCESS);
	// Slot 7 is the eighth and last slot.
	EXPECT_EQ(client_in_slot(rec.s, 7)->client_class, (uint32_t)IPC_CLIENT_CLASS_CONTROLLER);
}

// The workspace's controller is its connection: in --workspace mode (the
// workspace on from the start) the first controller admitted holds it, and
// the workspace goes off when that connection goes, not when another
// connection of the same process does.
TEST(IpcServerAdmission, TheControllerIsItsConnection)
{
	server_record rec;
	// This process counts as the spawned controller, so the controller's declaration is accepted.
	scripted_hooks hooks(GetCurrentProcessId(), false);
	rec.s->workspace_active = true; // --workspace
	admitted_client other(rec.s, as_app);
	ASSERT_EQ(other.described, KVB_SUCCESS);
	auto controller = std::make_unique<admitted_client>(rec.s);
	ASSERT_EQ(controller->describe(IPC_CLIENT_CLASS_CONTROLLER, "controller"), KVB_SUCCESS);
	// The application took slot 0, so the controller sits in slot 1.
	const ipc_client_state *held = client_in_slot(rec.s, 1);
	ASSERT_EQ(held->client_class, (uint32_t)IPC_CLIENT_CLASS_CONTROLLER);
	EXPECT_EQ(rec.s->controller_client_id, held->client_id);
	EXPECT_EQ(rec.s->controller_slot, 1);

	// Polls up to 250 times at 20 ms, about 5 s, and returns the condition's last value.
	auto wait_for = [&](const std::function<bool()> &done) {
		for (int i = 0; i < 250 && !done(); i++) {
			Sleep(20);
		}
		return done();
	};
	// Another connection of the controller's process leaves: nothing changes.
	other.close();
	// The count dropping to 1 shows the application's thread has finished.
	ASSERT_TRUE(wait_for([&] {
		os_mutex_lock(&rec.s->client_lock);
		const uint32_t n = rec.s->connected_client_count;
		os_mutex_unlock(&rec.s->client_lock);
		return n == 1;
	}));
	EXPECT_TRUE(rec.s->workspace_active);
	// The controller's connection leaves: the workspace goes off.
	controller.reset();
	EXPECT_TRUE(wait_for([&] {
		os_mutex_lock(&rec.s->client_lock);
		const bool off = !rec.s->workspace_active;
		os_mutex_unlock(&rec.s->client_lock);
		return off;
	}));
	// With the controller's connection gone, no controller id is recorded any more.
	EXPECT_EQ(rec.s->controller_client_id, 0u);
}

namespace {

// Integrity levels the scripted reader returns: index 0 for the opener's pid, index 1 for any
// other readable pid.
uint32_t g_levels[2] = {0, 0}; // opener, target
int32_t g_opener_pid = 0;

// Scripted integrity reader. Pid 4242 cannot be read; the opener's pid gets g_levels[0] and every
// other pid gets g_levels[1].
bool
scripted_integrity(int32_t pid, uint32_t *out_rid)
{
	if (pid == 4242) {
		return false; // a process whose token cannot be read
	}
	*out_rid = pid == g_opener_pid ? g_levels[0] : g_levels[1];
	return true;
}

} // namespace

// A process this one started, held suspended until the object goes: its
// parent is this process.
struct suspended_child
{
	PROCESS_INFORMATION pi = {};
	// Starts this test binary again with --gtest_list_tests, suspended so it never runs; only its
	// pid and parent are needed. cmd.data() is passed because CreateProcessW may write into the
	// command line. If creation fails, pi stays zeroed and pid() returns 0.
	suspended_child()
	{
		wchar_t self[MAX_PATH];
		GetModuleFileNameW(NULL, self, MAX_PATH);
		std::wstring cmd = std::wstring(L"\"") + self + L"\" --gtest_list_tests";
		STARTUPINFOW si = {};
		si.cb = sizeof(si);
		CreateProcessW(self, cmd.data(), NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &si, &pi);
	}
	// Terminates the child, waits up to 5 s and closes both handles. It does nothing if creation
	// failed.
	~suspended_child()
	{
		if (pi.hProcess != NULL) {
			TerminateProcess(pi.hProcess, 0);
			WaitForSingleObject(pi.hProcess, 5000);
			CloseHandle(pi.hProcess);
			CloseHandle(pi.hThread);
		}
	}
	int32_t pid() const { return (int32_t)pi.dwProcessId; }
};

TEST(IpcServerAdmission, PeerDeclaration)
{
	// Two integrity values for the scripted reader, with high above medium.
	const uint32_t medium = 0x2000, high = 0x3000;
	// Both are children of this process, so neither was started by the other.
	suspended_child child, sibling;
	ASSERT_NE(child.pid(), 0);
	ASSERT_NE(sibling.pid(), 0);
	const int32_t self = (int32_t)GetCurrentProcessId();
	// Stand-ins in the rows for this process and two children of it.
	const int32_t kSelf = -1, kChild = -2, kSibling = -3;
	// Turns the row markers −1, −2 and −3 into real pids. Any other value, such as 0 or 4242,
	// passes through unchanged.
	auto pid_of = [&](int64_t v) -> int64_t {
		return v == kSelf ? self : v == kChild ? child.pid() : v == kSibling ? sibling.pid() : v;
	};
	struct row
	{
		const char *label;
		int32_t opener;
		// 64-bit, matching the handler's declared-pid parameter.
		int64_t declared;
		uint32_t flags;
		bool settled;
		// Marks a handle as already duplicated to this client.
		bool duplicated;
		uint32_t opener_level, target_level;
		// Whether the scripted controller pid is the child's.
		bool spawned_is_child;
		bool accepted;
		// The tail expected after the dash in the refusal log line.
		const char *reason;
	};
	// Worked row: for "a process the opener did not start", the opener is the child and the target
	// is the sibling. The sibling's parent is this process, not the opener, so the declaration is
	// refused.
	const row rows[] = {
	    {"same process", kSelf, kSelf, 0, false, false, medium, medium, false, true, nullptr},
	    {"downward to a sandboxed child", kSelf, kChild, 0, false, false, high, medium, false, true, nullptr},
	    {"a process the opener did not start", kChild, kSibling, 0, false, false, medium, medium, false, false,
	     "the declared process was not started by the opener"},
	    {"the spawned workspace controller", kSelf, kChild, 0, false, false, medium, medium, true, false,
	     "the declared pid is the workspace controller's"},
	    {"reserved flags", kSelf, kSelf, 1, false, false, medium, medium, false, false,
	     "reserved flags are not zero"},
	    {"a second declaration", kSelf, kSelf, 0, true, false, medium, medium, false, false,
	     "this connection has already settled its peer declaration"},
	    {"after the shared memory was fetched", kSelf, kSelf, 0, false, true, medium, medium, false, false,
	     "a handle has already been duplicated to this client"},
	    {"pid 0", kSelf, 0, 0, false, false, medium, medium, false, false, "declared pid is not a process id"},
	    {"unknown opener", 0, kChild, 0, false, false, medium, medium, false, false,
	     "the opener's identity could not be derived"},
	    {"upward", kSelf, kChild, 0, false, false, medium, high, false, false,
	     "the opener may not delegate UPWARD (integrity escalation)"},
	    {"unreadable target", kSelf, 4242, 0, false, false, medium, medium, false, false,
	     "the declared target's integrity level could not be read"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		const int32_t opener = (int32_t)pid_of(r.opener);
		const int64_t declared = pid_of(r.declared);
		// The controller pid is the child's only in the row that needs it, and 0 otherwise.
		scripted_hooks hooks(r.spawned_is_child ? (uint32_t)child.pid() : 0, false);
		// Installed after the hooks, whose destructor removes it when the row ends.
		ipc_server_set_integrity_reader(scripted_integrity);
		g_opener_pid = opener;
		g_levels[0] = r.opener_level;
		g_levels[1] = r.target_level;
		server_record rec;
		// A bare client state outside the record's slots. The handler is called on it directly,
		// with the opener, peer and caller pids all set to the opener.
		ipc_client_state ics{};
		ics.server = rec.s;
		ics.client_id = 5;
		ics.opener_pid = ics.peer_pid = ics.caller_pid = opener;
		ics.peer_settled = r.settled;
		ics.handle_duplicated = r.duplicated;
		log_capture log;
		// Prefilled with 7, so the check shows that the handler wrote 0 or 1.
		uint32_t accepted = 7;
		// The call itself succeeds in every row; acceptance is reported only through accepted.
		EXPECT_EQ(ipc_handle_instance_declare_peer(&ics, declared, r.flags, 0, &accepted), KVB_SUCCESS);
		EXPECT_EQ(accepted, r.accepted ? 1u : 0u);
		if (r.accepted) {
			EXPECT_EQ(ics.peer_pid, declared);
			EXPECT_EQ(ics.caller_pid, declared);
			EXPECT_EQ(ics.imc.peer_pid, declared);
			EXPECT_TRUE(ics.peer_settled);
			// A delegation line is logged only when the declared pid differs from the opener's.
			EXPECT_EQ(log.count_containing("delegated this connection"), declared != opener ? 1u : 0u);
			// A child is held for the connection's life.
			EXPECT_EQ(ics.peer_process != NULL, declared != opener);
			// The opener's and the child's are both the client's own.
			EXPECT_TRUE(ipc_server_pid_is_callers(&ics, opener));
			EXPECT_TRUE(ipc_server_pid_is_callers(&ics, (int32_t)declared));
		} else {
			EXPECT_EQ(ics.peer_pid, opener);
			// ics{} zeroed the channel's peer pid, and a refusal must leave it at zero.
			EXPECT_EQ(ics.imc.peer_pid, 0);
			EXPECT_EQ(ics.peer_process, (HANDLE)NULL);
			EXPECT_EQ(log.count_containing(std::string("REFUSING a peer declaration of pid ") +
			                               std::to_string(declared) + " from opener pid " + std::to_string(opener) +
			                               " — " + r.reason),
			          1u);
			// Only for a real pid other than the opener's, where a refused pid must not count as
			// the caller's.
			if (declared > 0 && declared != opener) {
				EXPECT_FALSE(ipc_server_pid_is_callers(&ics, (int32_t)declared));
			}
		}
		// ics is not in any slot, so the test closes the process handle the handler opened.
		if (ics.peer_process != NULL) {
			CloseHandle(ics.peer_process);
		}
	}
}

TEST(IpcServerAdmission, ReservedCommandsCheckTheSettledClass)
{
	enum recorded
	{
		NONE,
		THIS_CONNECTION,
		ANOTHER_CONNECTION,
	};
	struct row
	{
		const char *label;
		bool settled;
		uint32_t cls;
		recorded controller_connection;
		uint32_t controller_pid;
		kvb_result controller, present_owner;
	};
	// Read together, the rows expect a controller command to pass only for a settled controller
	// whose connection is the recorded one. A matching pid on another connection is not enough. A
	// present-owner command passes only for a settled present owner.
	const row rows[] = {
	    {"an application", true, IPC_CLIENT_CLASS_APP, NONE, 0, KVB_ERROR_CLIENT_CLASS_REFUSED,
	     KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"never described", false, IPC_CLIENT_CLASS_CONTROLLER, NONE, 0, KVB_ERROR_CLIENT_CLASS_REFUSED,
	     KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"the controller", true, IPC_CLIENT_CLASS_CONTROLLER, THIS_CONNECTION, 100, KVB_SUCCESS,
	     KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"a second controller process", true, IPC_CLIENT_CLASS_CONTROLLER, ANOTHER_CONNECTION, 300,
	     KVB_ERROR_CLIENT_CLASS_REFUSED, KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"another connection with the controller's pid", true, IPC_CLIENT_CLASS_CONTROLLER, ANOTHER_CONNECTION, 100,
	     KVB_ERROR_CLIENT_CLASS_REFUSED, KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"a present owner", true, IPC_CLIENT_CLASS_PRESENT_OWNER, NONE, 0, KVB_ERROR_CLIENT_CLASS_REFUSED,
	     KVB_SUCCESS},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		server_record rec;
		rec.seat(0, false);
		rec.seat(1, false);
		ipc_client_state &ics = rec.s->slots[0].ics;
		ics.client_id = 7;
		ics.caller_pid = ics.opener_pid = ics.peer_pid = 100;
		ics.class_settled = r.settled;
		ics.client_class = r.cls;
		rec.s->slots[1].ics.client_id = 8;
		rec.s->slots[1].ics.class_settled = true;
		rec.s->slots[1].ics.client_class = IPC_CLIENT_CLASS_CONTROLLER;
		if (r.controller_connection != NONE) {
			// Records either this connection (slot 0, id 7) or the other one (slot 1, id 8) as the
			// controller.
			rec.s->controller_slot = r.controller_connection == THIS_CONNECTION ? 0 : 1;
			rec.s->controller_client_id = r.controller_connection == THIS_CONNECTION ? 7 : 8;
		}
		// The controller pid, which in the last controller row matches this connection's pid of
		// 100.
		rec.s->workspace_controller_pid = r.controller_pid;
		// Both checks are called directly, with "op" as the operation name.
		EXPECT_EQ(require_workspace_controller(&ics, "op"), r.controller);
		EXPECT_EQ(require_present_owner(&ics, "op"), r.present_owner);
		rec.s->slots[0].state = IPC_THREAD_READY;
		rec.s->slots[1].state = IPC_THREAD_READY;
	}
}

/*
 * The system handlers, asked over real pipes.
 */

TEST(IpcServerHandlers, ClientListFollowsSlotOrder)
{
	// The second client is a diagnostic tool the service verified.
	scripted_hooks hooks(0, true);
	server_record rec;
	// Three clients take slots 0, 1 and 2 with ids 1, 2 and 3.
	auto first = std::make_unique<admitted_client>(rec.s, as_app);
	admitted_client second(rec.s);
	ASSERT_EQ(second.describe(IPC_CLIENT_CLASS_DIAG, "lister"), KVB_SUCCESS);
	admitted_client third(rec.s, as_app);
	// The first client leaves; the next one takes its slot with a new id.
	first.reset();
	ASSERT_EQ(WaitForSingleObject(rec.s->slots[0].done, 5000), WAIT_OBJECT_0);
	ipc_server_reap_client_threads(rec.s);
	// Takes slot 0 but gets id 4, as ids are not reused.
	admitted_client fourth(rec.s, as_app);

	ipc_client_list list = {};
	ASSERT_EQ(ipc_call_system_get_clients(&second.conn, &list), KVB_SUCCESS);
	// Listed in slot order: slot 0 has id 4, slot 1 id 2 and slot 2 id 3. The entry after the last
	// must be 0.
	ASSERT_EQ(list.count, 3u);
	EXPECT_EQ(list.ids[0], 4u);
	EXPECT_EQ(list.ids[1], 2u);
	EXPECT_EQ(list.ids[2], 3u);
	EXPECT_EQ(list.ids[3], 0u);
}

TEST(IpcServerHandlers, ClientInfoByIdAndUnknownIds)
{
	scripted_hooks hooks(0, true);
	server_record rec;
	admitted_client client(rec.s);
	// Declared a provider host, which the service never verifies: it
	// reports both the declaration and the class it admitted, to a verified
	// diagnostic tool asking.
	ASSERT_EQ(client.describe(IPC_CLIENT_CLASS_PROVIDER_HOST, "viewer"), KVB_SUCCESS);
	admitted_client lister(rec.s);
	ASSERT_EQ(lister.describe(IPC_CLIENT_CLASS_DIAG, "lister"), KVB_SUCCESS);
	// Slot 0 is set active, so the described client reports as primary.
	rec.s->active_client_index = 0;
	struct row
	{
		const char *label;
		uint32_t id;
		kvb_result result;
		const char *log_text;
	};
	const row rows[] = {
	    {"the described client", 1, KVB_SUCCESS, nullptr},
	    {"id 0", 0, KVB_ERROR_IPC_FAILURE, "Invalid ID '0', failing operation."},
	    {"an id nobody has", 9, KVB_ERROR_IPC_FAILURE, "No client with ID '9', failing operation."},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		log_capture log;
		ipc_client_info info = {};
		// Prefilled with 77, so a success shows that the reply overwrote it.
		info.id = 77;
		ASSERT_EQ(ipc_call_system_get_client_info(&lister.conn, r.id, &info), r.result);
		if (r.log_text != nullptr) {
			EXPECT_EQ(log.count_containing(r.log_text), 1u);
			// A failed call leaves nothing further to check in that row.
			continue;
		}
		EXPECT_EQ(info.id, 1u);
		EXPECT_STREQ(info.application_name, "viewer");
		EXPECT_EQ(info.pid, (int32_t)GetCurrentProcessId());
		EXPECT_EQ(info.primary, 1);
		EXPECT_EQ(info.io_active, 1);
		EXPECT_EQ(info.declared_class, (uint32_t)IPC_CLIENT_CLASS_PROVIDER_HOST);
		// The declared class is kept alongside the class admitted, which is APP for a provider
		// host.
		EXPECT_EQ(info.verified_class, (uint32_t)IPC_CLIENT_CLASS_APP);
	}
}

// Who may list the other clients: a verified diagnostic tool or the
// controller; an application, a tool the service could not verify and a
// connection that never described itself get -39 and nothing.
TEST(IpcServerHandlers, OnlyVerifiedToolsListTheClients)
{
	struct row
	{
		const char *label;
		bool describe;
		uint32_t declared;
		bool spawned_is_self; // the service spawned this process as its controller
		bool verifier;        // the image check passes
		kvb_result result;
	};
	const row rows[] = {
	    {"never described", false, 0, false, true, KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"an application", true, IPC_CLIENT_CLASS_APP, false, true, KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"a diagnostic tool from elsewhere (demoted)", true, IPC_CLIENT_CLASS_DIAG, false, false,
	     KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"a verified diagnostic tool", true, IPC_CLIENT_CLASS_DIAG, false, true, KVB_SUCCESS},
	    {"the spawned controller", true, IPC_CLIENT_CLASS_CONTROLLER, true, false, KVB_SUCCESS},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		scripted_hooks hooks(r.spawned_is_self ? GetCurrentProcessId() : 0, r.verifier);
		server_record rec;
		// The subject is in slot 0 with id 1 and is named "app".
		admitted_client subject(rec.s, as_app);
		ASSERT_EQ(subject.described, KVB_SUCCESS);
		admitted_client asker(rec.s);
		if (r.describe) {
			ASSERT_EQ(asker.describe(r.declared, "asker"), KVB_SUCCESS);
		}
		log_capture log;
		ipc_client_list list = {};
		// Prefilled with 99, so a refusal cannot be mistaken for the true count of 2.
		list.count = 99;
		EXPECT_EQ(ipc_call_system_get_clients(&asker.conn, &list), r.result);
		ipc_client_info info = {};
		info.id = 77;
		EXPECT_EQ(ipc_call_system_get_client_info(&asker.conn, 1, &info), r.result);
		if (r.result != KVB_SUCCESS) {
			EXPECT_NE(list.count, 2u) << "no list handed out";
			EXPECT_NE(std::string(info.application_name), "app") << "no name handed out";
			// One refusal line for each of the two calls, but only when the asker described
			// itself. A connection that never described itself gets no such line.
			EXPECT_EQ(log.count_containing("neither a verified DIAG nor CONTROLLER"), r.describe ? 2u : 0u);
			continue;
		}
		EXPECT_EQ(list.count, 2u);
		EXPECT_EQ(info.id, 1u);
		EXPECT_STREQ(info.application_name, "app");
	}
}

TEST(IpcServerHandlers, ControllerCommandsAreTheControllersAlone)
{
	scripted_hooks hooks(GetCurrentProcessId(), false);
	server_record rec;
	// This process is both the spawned controller and the workspace controller's pid.
	rec.s->workspace_controller_pid = GetCurrentProcessId();
	admitted_client controller(rec.s);
	admitted_client app(rec.s);
	ASSERT_EQ(controller.describe(IPC_CLIENT_CLASS_CONTROLLER, "controller"), KVB_SUCCESS);
	ASSERT_EQ(app.describe(IPC_CLIENT_CLASS_APP, "app"), KVB_SUCCESS);
	ASSERT_EQ(client_in_slot(rec.s, 0)->client_class, (uint32_t)IPC_CLIENT_CLASS_CONTROLLER);
	// The application is in slot 1, so making it primary sets active_client_index to 1.
	const uint32_t app_id = client_in_slot(rec.s, 1)->client_id;

	enum command
	{
		SET_PRIMARY,
		SET_FOCUSED,
		TOGGLE_IO_CLIENT,
		TOGGLE_IO_DEVICE,
	};
	struct row
	{
		const char *label;
		bool as_controller;
		command cmd;
		uint32_t id; // 0: the application's id
		kvb_result result;
		int32_t active_after;
		// io_active expected afterwards for the application's client and for devices 1 and 8.
		bool app_io_after, device1_io_after, device8_io_after;
	};
	// Read together, the rows expect only the controller to change anything. Device ids are
	// checked before the caller's class, so device 8 from an application still fails with
	// IPC_FAILURE and not CLASS_REFUSED.
	const row rows[] = {
	    {"primary from the controller", true, SET_PRIMARY, 0, KVB_SUCCESS, 1, true, true, true},
	    {"focused from the controller: the same", true, SET_FOCUSED, 0, KVB_SUCCESS, 1, true, true, true},
	    {"primary from an application", false, SET_PRIMARY, 0, KVB_ERROR_CLIENT_CLASS_REFUSED, -1, true, true, true},
	    {"primary of nobody", true, SET_PRIMARY, 99, KVB_ERROR_IPC_FAILURE, -1, true, true, true},
	    {"client input off", true, TOGGLE_IO_CLIENT, 0, KVB_SUCCESS, -1, false, true, true},
	    {"client input from an application", false, TOGGLE_IO_CLIENT, 0, KVB_ERROR_CLIENT_CLASS_REFUSED, -1, true,
	     true, true},
	    {"device 1 input off", true, TOGGLE_IO_DEVICE, 1, KVB_SUCCESS, -1, true, false, true},
	    {"device 8 is beyond the switchable ones", true, TOGGLE_IO_DEVICE, 8, KVB_ERROR_IPC_FAILURE, -1, true, true,
	     true},
	    {"device 1 from an application", false, TOGGLE_IO_DEVICE, 1, KVB_ERROR_CLIENT_CLASS_REFUSED, -1, true, true,
	     true},
	    {"device 8 from an application: the id is checked first", false, TOGGLE_IO_DEVICE, 8,
	     KVB_ERROR_IPC_FAILURE, -1, true, true, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Rows share one record and two connections, so the active index and the three input flags
		// are reset before each row.
		rec.s->active_client_index = -1;
		rec.s->slots[1].ics.io_active = true;
		rec.s->idevs[1].io_active = true;
		rec.s->idevs[8].io_active = true;
		ipc_connection *caller = r.as_controller ? &controller.conn : &app.conn;
		// A row id of 0 stands for the application's own id.
		const uint32_t id = r.id != 0 ? r.id : app_id;
		kvb_result ret = KVB_SUCCESS;
		switch (r.cmd) {
		case SET_PRIMARY: ret = ipc_call_system_set_primary_client(caller, id); break;
		case SET_FOCUSED: ret = ipc_call_system_set_focused_client(caller, id); break;
		case TOGGLE_IO_CLIENT: ret = ipc_call_system_toggle_io_client(caller, id); break;
		case TOGGLE_IO_DEVICE: ret = ipc_call_system_toggle_io_device(caller, id); break;
		}
		EXPECT_EQ(ret, r.result);
		EXPECT_EQ(rec.s->active_client_index, r.active_after);
		EXPECT_EQ(rec.s->slots[1].ics.io_active, r.app_io_after);
		EXPECT_EQ(rec.s->idevs[1].io_active, r.device1_io_after);
		EXPECT_EQ(rec.s->idevs[8].io_active, r.device8_io_after);
	}
}

TEST(IpcServerHandlers, DeviceFeaturesCountOncePerClientAndEndWithIt)
{
	counting_system_devices devices; // outlives the client threads
	server_record rec;
	rec.s->xsysd = &devices.base;
	admitted_client first(rec.s, as_app);
	admitted_client second(rec.s, as_app);
	struct step
	{
		const char *label;
		admitted_client *client;
		bool begin;
		uint32_t feature;
		kvb_result devices_answer;
		kvb_result result;
		const char *log_text;
	};
	// Worked counts: feature 2 is begun by first, refused when begun again, then begun by second,
	// so inc_calls[2] is 2. Feature 0 is refused by the devices and then accepted, and both
	// attempts reach the devices, so inc_calls[0] is 2.
	const step steps[] = {
	    {"begin eye tracking", &first, true, 2, KVB_SUCCESS, KVB_SUCCESS, nullptr},
	    {"begin it again", &first, true, 2, KVB_SUCCESS, KVB_ERROR_IPC_FAILURE, "feature '2' already used!"},
	    {"another client begins it", &second, true, 2, KVB_SUCCESS, KVB_SUCCESS, nullptr},
	    {"end a feature never begun", &first, false, 1, KVB_SUCCESS, KVB_ERROR_IPC_FAILURE, "feature '1' not used!"},
	    {"an unknown feature", &first, true, 3, KVB_SUCCESS, KVB_ERROR_IPC_FAILURE,
	     "Invalid device feature type 3"},
	    {"the devices refuse", &first, true, 0, KVB_ERROR_FEATURE_NOT_SUPPORTED, KVB_ERROR_FEATURE_NOT_SUPPORTED,
	     "kvb_system_devices_feature_inc failed"},
	    {"a refused begin left no mark", &first, true, 0, KVB_SUCCESS, KVB_SUCCESS, nullptr},
	    {"end eye tracking", &first, false, 2, KVB_SUCCESS, KVB_SUCCESS, nullptr},
	    {"end it again", &first, false, 2, KVB_SUCCESS, KVB_ERROR_IPC_FAILURE, "feature '2' not used!"},
	};
	for (const step &st : steps) {
		SCOPED_TRACE(st.label);
		// What the counting devices answer to the next begin.
		devices.answer = st.devices_answer;
		log_capture log;
		kvb_result ret = st.begin ? ipc_call_system_devices_begin_feature(&st.client->conn, st.feature)
		                          : ipc_call_system_devices_end_feature(&st.client->conn, st.feature);
		EXPECT_EQ(ret, st.result);
		if (st.log_text != nullptr) {
			EXPECT_EQ(log.count_containing(st.log_text), 1u);
		}
	}
	// The refused repeat and the unknown feature 3 never reached the devices.
	EXPECT_EQ(devices.inc_calls[2], 2);
	EXPECT_EQ(devices.dec_calls[2], 1);
	EXPECT_EQ(devices.inc_calls[0], 2);

	// The second client goes without ending eye tracking: its thread ends it.
	second.close();
	ASSERT_EQ(WaitForSingleObject(rec.s->slots[1].done, 5000), WAIT_OBJECT_0);
	EXPECT_EQ(devices.dec_calls[2], 2);
	EXPECT_EQ(devices.dec_calls[0], 0);
}

TEST(IpcServerHandlers, DisplayStatusAndRoles)
{
	counting_system_devices devices;
	kvb_device head = {};
	kvb_hmd_parts hmd = {};
	// The value the head with HMD parts must report as its mode.
	hmd.current_rendering_mode = 2;
	server_record rec;
	admitted_client client(rec.s, as_app);
	struct row
	{
		const char *label;
		bool with_devices;
		bool with_head;
		bool with_hmd_parts;
		uint8_t mode_valid;
		uint32_t mode;
	};
	const row rows[] = {
	    {"no system devices", false, false, false, 0, 0},
	    {"no head", true, false, false, 0, 0},
	    {"a head without HMD parts", true, true, false, 0, 0},
	    {"a head in its third mode", true, true, true, 1, 2},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Each row adds one link of the chain from the system devices, to the head, to its HMD
		// parts.
		head.hmd = r.with_hmd_parts ? &hmd : nullptr;
		devices.base.static_roles.head = r.with_head ? &head : nullptr;
		rec.s->xsysd = r.with_devices ? &devices.base : nullptr;
		ipc_display_status status = {};
		// Prefilled with 9, so 0 in the early rows shows the field was written.
		status.mode = 9;
		ASSERT_EQ(ipc_call_system_get_display_status(&client.conn, &status), KVB_SUCCESS);
		// A mode is reported valid only when the whole chain is present.
		EXPECT_EQ(status.mode_valid, r.mode_valid);
		EXPECT_EQ(status.mode, r.mode);
		// Eyes come only from the D3D11 service compositor.
		EXPECT_EQ(status.eyes_valid, 0);
	}

	// Roles are read from the counting devices, which the checks expect to report generation 42,
	// left 3 and right −1.
	rec.s->xsysd = &devices.base;
	kvb_system_roles roles = {};
	ASSERT_EQ(ipc_call_system_devices_get_roles(&client.conn, &roles), KVB_SUCCESS);
	EXPECT_EQ(roles.generation_id, 42u);
	EXPECT_EQ(roles.left, 3);
	EXPECT_EQ(roles.right, -1);
	// Cleared so that the record is not left pointing at the devices when the test ends.
	rec.s->xsysd = nullptr;
}

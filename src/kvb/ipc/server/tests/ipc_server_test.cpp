// The server's rules and client threads, on a server record without a
// system (the shared memory then lists no devices).
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_pipe_pair.h"
#include "ipc_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace hvn_test;

namespace {

const uint64_t kGiB = 1024ull * 1024ull * 1024ull;

struct server_record
{
	ipc_server *s = static_cast<ipc_server *>(std::calloc(1, sizeof(ipc_server)));

	server_record()
	{
		os_mutex_init(&s->client_lock);
		s->stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
		s->running = true;
		s->max_clients = IPC_MAX_CLIENTS;
		s->log_level = U_LOGGING_WARN;
		s->active_client_index = -1;
		s->last_active_client_index = -1;
		for (int i = 0; i < IPC_MAX_CLIENTS; i++) {
			s->slots[i].ics.server = s;
			s->slots[i].ics.slot_index = -1;
		}
	}
	~server_record()
	{
		ipc_server_join_client_threads(s);
		CloseHandle(s->stop_event);
		os_mutex_destroy(&s->client_lock);
		std::free(s);
	}

	// A client in slot i, without a thread.
	void
	seat(int i, bool session_active, bool overlay = false)
	{
		s->slots[i].state = IPC_THREAD_RUNNING;
		s->slots[i].ics.slot_index = i;
		s->slots[i].ics.session_active = session_active;
		s->slots[i].ics.is_overlay = overlay;
	}
};

double
seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(IpcServerRules, ClientCap)
{
	struct row
	{
		const char *label;
		long override;
		uint64_t memory;
		uint32_t cap;
	};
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
		SCOPED_TRACE(r.label);
		EXPECT_EQ(ipc_server_client_cap(r.override, r.memory), r.cap);
	}
}

TEST(IpcServerRules, ActiveClient)
{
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
		int32_t active_before;
		int32_t active_after;
	};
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

/*
 * Admission and teardown with real pipes and threads.
 */

TEST(IpcServerThreads, AdmissionServesAndAFinishedThreadIsJoined)
{
	server_record rec;
	pipe_pair pipes;
	ipc_server_handle_client_connected(rec.s, pipes.take_server());
	ASSERT_EQ(rec.s->slots[0].state, IPC_THREAD_RUNNING);
	EXPECT_EQ(rec.s->slots[0].ics.client_id, 1u);
	EXPECT_EQ(rec.s->connected_client_count, 1u);
	ASSERT_NE(rec.s->slots[0].ics.ism, nullptr);
	EXPECT_STREQ(rec.s->slots[0].ics.ism->version, ipc_shm_version());

	ipc_connection conn{};
	os_mutex_init(&conn.mutex);
	ipc_message_channel_init(&conn.imc, pipes.take_client(), U_LOGGING_WARN);
	kvb_system_properties props = {};
	EXPECT_EQ(ipc_call_system_get_properties(&conn, &props), KVB_ERROR_NOT_IMPLEMENTED);
	ipc_message_channel_close(&conn.imc);
	os_mutex_destroy(&conn.mutex);

	// The thread tears its client down and waits to be joined.
	ASSERT_EQ(WaitForSingleObject(rec.s->slots[0].done, 5000), WAIT_OBJECT_0);
	ipc_server_reap_client_threads(rec.s);
	EXPECT_EQ(rec.s->slots[0].state, IPC_THREAD_READY);
	EXPECT_EQ(rec.s->connected_client_count, 0u);
	EXPECT_EQ(rec.s->slots[0].ics.ism, nullptr);
}

TEST(IpcServerThreads, AdmissionStopsAtTheCap)
{
	server_record rec;
	rec.s->max_clients = 1;
	pipe_pair first, second;
	ipc_server_handle_client_connected(rec.s, first.take_server());
	ipc_server_handle_client_connected(rec.s, second.take_server());
	EXPECT_EQ(rec.s->connected_client_count, 1u);
	// The refused client's pipe is closed.
	uint32_t word = 0;
	ipc_message_channel refused;
	ipc_message_channel_init(&refused, second.take_client(), U_LOGGING_WARN);
	EXPECT_EQ(ipc_receive(&refused, &word, sizeof(word)), KVB_ERROR_IPC_FAILURE);
	ipc_message_channel_close(&refused);
}

TEST(IpcServerThreads, TeardownEndsIdleAndMidExchangeClientsWithinBounds)
{
	server_record rec;
	pipe_pair idle, busy;
	ipc_server_handle_client_connected(rec.s, idle.take_server());
	ipc_server_handle_client_connected(rec.s, busy.take_server());
	ASSERT_EQ(rec.s->connected_client_count, 2u);

	// The busy client stops in the middle of a handle step: its thread waits
	// on the pipe with the 10 s exchange deadline, not on the stop.
	ipc_message_channel busy_end;
	ipc_message_channel_init(&busy_end, busy.take_client(), U_LOGGING_WARN);
	struct ipc_compositor_layer_sync_msg msg = {};
	msg.cmd = IPC_COMPOSITOR_LAYER_SYNC;
	msg.handle_count = 1;
	ASSERT_EQ(ipc_send(&busy_end, &msg, sizeof(msg)), KVB_SUCCESS);
	int32_t ack = -1;
	ASSERT_EQ(ipc_receive(&busy_end, &ack, sizeof(ack)), KVB_SUCCESS);

	const auto start = std::chrono::steady_clock::now();
	ipc_server_join_client_threads(rec.s);
	EXPECT_LT(seconds_since(start), 3.0);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(rec.s->slots[i].state, IPC_THREAD_READY) << "slot " << i;
	}
	EXPECT_EQ(rec.s->connected_client_count, 0u);
	ipc_message_channel_close(&busy_end);
}

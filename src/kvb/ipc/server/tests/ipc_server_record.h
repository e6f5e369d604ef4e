// Test support: a server record without a system (its clients' shared
// memory lists no devices), with real client threads, and a system-devices
// fake that counts what the handlers ask of it.
#pragma once

#include "ipc_connection.h"
#include "ipc_pipe_pair.h"
#include "ipc_server.h"

#include <cstdlib>

namespace hvn_test {

struct server_record
{
	ipc_server *s = static_cast<ipc_server *>(std::calloc(1, sizeof(ipc_server)));

	server_record()
	{
		os_mutex_init(&s->client_lock);
		s->stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
		s->running = true;
		s->max_clients = IPC_MAX_CLIENTS;
		// The record's clients all live in the test's process, standing
		// for many.
		s->max_per_process = IPC_MAX_CLIENTS;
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
	server_record(const server_record &) = delete;
	server_record &operator=(const server_record &) = delete;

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

// Asks admitted_client to describe itself as an application at once.
struct as_app_t
{
};
inline constexpr as_app_t as_app{};

// One client admitted into the record: the client end of its pipe as a
// connection, without the start-up exchange (until it describes itself the
// service answers only the start-up commands), or described as an
// application.
struct admitted_client
{
	pipe_pair pipes;
	ipc_connection conn{};

	explicit admitted_client(ipc_server *s)
	{
		ipc_server_handle_client_connected(s, pipes.take_server());
		os_mutex_init(&conn.mutex);
		ipc_message_channel_init(&conn.imc, pipes.take_client(), U_LOGGING_WARN);
	}
	admitted_client(ipc_server *s, as_app_t) : admitted_client(s) { described = describe(0, "app"); }

	// The result of the description given at construction.
	kvb_result described = KVB_ERROR_IPC_FAILURE;
	~admitted_client() { close(); }
	admitted_client(const admitted_client &) = delete;
	admitted_client &operator=(const admitted_client &) = delete;

	void
	close()
	{
		if (conn.imc.ipc_handle != INVALID_HANDLE_VALUE) {
			ipc_message_channel_close(&conn.imc);
			os_mutex_destroy(&conn.mutex);
		}
	}

	kvb_result
	describe(uint32_t client_class, const char *name = "app");

	// Whether the service closed the pipe (a refused admission).
	bool
	closed_by_service();
};

// System devices whose features are counted, with roles of its own.
struct counting_system_devices
{
	kvb_system_devices base{};
	int inc_calls[3] = {0, 0, 0};
	int dec_calls[3] = {0, 0, 0};
	kvb_result answer = KVB_SUCCESS;

	counting_system_devices();
};

} // namespace hvn_test

// A client's request loop and the service's half of the handle step.
#include "ipc_server.h"

#include "ipc_protocol_generated.h"
#include "ipc_server_generated.h"

#include "ipc_road_stats.h"
#include "os_time.h"
#include "u_logging.h"

#include <string.h>

bool
ipc_server_command_admitted(const struct ipc_client_state *ics, uint32_t id)
{
	return ics->class_settled || id == IPC_INSTANCE_GET_SHM_FD || id == IPC_INSTANCE_DESCRIBE_CLIENT ||
	       id == IPC_INSTANCE_DECLARE_PEER;
}

// How long the next read may wait: without limit once the client's
// description was accepted (or for a record that was never admitted), else
// until the description's deadline; 0 when that has passed. A refused
// description keeps the deadline: the client may describe itself again
// within it.
static uint32_t
read_wait_ms(const struct ipc_client_state *ics)
{
	if (ics->class_settled || ics->connected_ns == 0) {
		return INFINITE;
	}
	const int64_t left_ns = ics->connected_ns + (int64_t)IPC_DESCRIBE_DEADLINE_MS * 1000000 - os_monotonic_get_ns();
	return left_ns > 0 ? (uint32_t)(left_ns / 1000000) + 1 : 0;
}

// The service's time on one request other than a layer sync (which has its
// own figures): from its read to its reply written, for the road's figures
// (a call's round trip in the client less this is the pipe's).
static struct ipc_road_stats g_call_road = {"server_call", {"handling", NULL, NULL, NULL, NULL}, 0, {0}, 0};

static void
note_call(uint32_t id, int64_t read_ns)
{
	if (id == IPC_COMPOSITOR_LAYER_SYNC || id == IPC_COMPOSITOR_LAYER_SYNC_WITH_SEMAPHORE) {
		return;
	}
	const int64_t end = os_monotonic_get_ns();
	const int64_t handling = end - read_ns;
	ipc_road_stats_add(&g_call_road, &handling, end);
}

enum ipc_client_loop_end
ipc_server_client_serve(struct ipc_client_state *ics, HANDLE stop_event)
{
	// Large enough for a packed request; aligned for the records' copies.
	_Alignas(8) uint8_t request[IPC_MAX_REQUEST_SIZE];

	for (;;) {
		memset(request, 0, sizeof(request));
		size_t bytes = 0;
		const uint32_t wait_ms = read_wait_ms(ics);
		kvb_result ret = KVB_ERROR_IPC_FAILURE;
		if (wait_ms == INFINITE) {
			ret = ipc_receive_request(&ics->imc, request, sizeof(request), &bytes, stop_event);
		} else if (wait_ms > 0) {
			ret = ipc_receive_request_within(&ics->imc, request, sizeof(request), &bytes, stop_event, wait_ms);
		}
		if (ret != KVB_SUCCESS) {
			if (stop_event != NULL && WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0) {
				U_LOG_IFL_I(ics->imc.log_level, "Server stopping, disconnecting client.");
				return IPC_CLIENT_LOOP_STOPPED;
			}
			if (wait_ms != INFINITE && read_wait_ms(ics) == 0) {
				// A connection counts against the client cap from its
				// connect: one that never says who it is must not keep
				// its slot.
				U_LOG_W("[CAP] dropping client id=%u pid=%ld: no description within %u ms of its connect.",
				        ics->client_id, (long)ics->opener_pid, IPC_DESCRIBE_DEADLINE_MS);
				return IPC_CLIENT_LOOP_NO_DESCRIPTION;
			}
			if (!ics->request_seen && ics->connected_ns != 0 && ics->server != NULL) {
				// Gone before its first request: the listener names these
				// once per burst (a loop of connects and closes would
				// write a line each).
				InterlockedIncrement(&ics->server->handshake_aborts);
				return IPC_CLIENT_LOOP_READ_FAILED;
			}
			U_LOG_IFL_E(ics->imc.log_level, "ReadFile failed, disconnecting client.");
			return IPC_CLIENT_LOOP_READ_FAILED;
		}
		if (bytes < sizeof(uint32_t)) {
			U_LOG_IFL_E(ics->imc.log_level, "Not enough bytes received '%u', disconnecting client.", (unsigned)bytes);
			return IPC_CLIENT_LOOP_TOO_SHORT;
		}
		uint32_t id = 0;
		memcpy(&id, request, sizeof(id));
		const uint32_t expected = ipc_command_size(id);
		if (expected == 0) {
			U_LOG_IFL_E(ics->imc.log_level, "Invalid command '%u', disconnecting client.", id);
			return IPC_CLIENT_LOOP_UNKNOWN_COMMAND;
		}
		if (bytes != expected) {
			U_LOG_IFL_E(ics->imc.log_level, "Invalid packet received, disconnecting client.");
			return IPC_CLIENT_LOOP_WRONG_SIZE;
		}
		if (!ics->request_seen && ics->connected_ns != 0 && ics->server != NULL) {
			// Until now the connection's own lines were kept to warnings:
			// a loop of connects and closes would write some at each.
			ics->imc.log_level = ics->server->log_level;
			U_LOG_IFL_I(ics->imc.log_level, "Client connected (id=%u pid=%ld)", ics->client_id,
			            (long)ics->opener_pid);
		}
		ics->request_seen = true;
		if (ipc_server_command_admitted(ics, id)) {
			// An admitted connection's block is made at its first
			// request: connections that never ask cost no shared memory.
			if (ics->ism == NULL && ics->connected_ns != 0 && ics->server != NULL &&
			    ipc_server_client_open_shm(ics) != KVB_SUCCESS) {
				U_LOG_E("dropping client id=%u pid=%ld: its shared memory could not be made.", ics->client_id,
				        (long)ics->opener_pid);
				return IPC_CLIENT_LOOP_NO_SHARED_MEMORY;
			}
			ics->request_read_ns = os_monotonic_get_ns();
			ret = ipc_dispatch(ics, request);
			note_call(id, ics->request_read_ns);
		} else {
			// Until its class is settled a connection holds nothing: no
			// session, window or object is made for it.
			U_LOG_ONCE_IN(&ics->refusal_line, U_LOGGING_WARN,
			              "%s: refused — client id=%u pid=%ld has no settled class; until it is admitted only the "
			              "start-up commands are answered.",
			              ipc_command_name(id), ics->client_id, (long)ics->caller_pid);
			ret = ipc_refuse(ics, request, KVB_ERROR_CLIENT_CLASS_REFUSED);
		}
		if (ret != KVB_SUCCESS) {
			U_LOG_IFL_E(ics->imc.log_level, "During packet handling, disconnecting client.");
			return IPC_CLIENT_LOOP_DISPATCH_FAILED;
		}
		if (ics->section_faulted) {
			U_LOG_E("dropping client id=%u pid=%ld: a section it handed faulted while it was read.", ics->client_id,
			        (long)ics->caller_pid);
			return IPC_CLIENT_LOOP_SECTION_FAULT;
		}
	}
}

static void
close_received(HANDLE *handles, uint32_t count)
{
	for (uint32_t i = 0; i < count; i++) {
		if (handles[i] != NULL && ((uintptr_t)handles[i] & IPC_HANDLE_GLOBAL_BIT) == 0) {
			CloseHandle(handles[i]);
		}
		handles[i] = NULL;
	}
}

kvb_result
ipc_server_receive_handle_step(
    struct ipc_client_state *ics, uint32_t id, uint32_t announced, bool take, HANDLE *handles, uint32_t *out_count)
{
	*out_count = 0;
	const char *name = ipc_command_name(id);
	if (announced > IPC_MAX_HANDLES) {
		U_LOG_IFL_E(ics->imc.log_level, "%s announced %u handles, at most %u are allowed", name, announced,
		            IPC_MAX_HANDLES);
		return KVB_ERROR_IPC_FAILURE;
	}

	const int32_t ack = 0;
	kvb_result ret = ipc_send(&ics->imc, &ack, sizeof(ack));
	if (ret != KVB_SUCCESS) {
		return ret;
	}

	uint32_t step_id = 0;
	uint32_t count = 0;
	ret = ipc_receive_handles(&ics->imc, &step_id, sizeof(step_id), handles, take ? announced : 0, &count);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	if (step_id != id) {
		U_LOG_IFL_E(ics->imc.log_level, "%s: the handle message names command %u", name, step_id);
		close_received(handles, count);
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_count = count;
	return KVB_SUCCESS;
}

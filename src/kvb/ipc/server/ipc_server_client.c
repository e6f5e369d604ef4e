// A client's request loop and the service's half of the handle step.
#include "ipc_server.h"

#include "ipc_protocol_generated.h"
#include "ipc_server_generated.h"

#include "u_logging.h"

#include <string.h>

enum ipc_client_loop_end
ipc_server_client_serve(struct ipc_client_state *ics, HANDLE stop_event)
{
	const enum u_logging_level level = ics->imc.log_level;
	// Large enough for a packed request; aligned for the records' copies.
	_Alignas(8) uint8_t request[IPC_MAX_REQUEST_SIZE];

	for (;;) {
		memset(request, 0, sizeof(request));
		size_t bytes = 0;
		kvb_result ret = ipc_receive_request(&ics->imc, request, sizeof(request), &bytes, stop_event);
		if (ret != KVB_SUCCESS) {
			if (stop_event != NULL && WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0) {
				U_LOG_IFL_I(level, "Server stopping, disconnecting client.");
				return IPC_CLIENT_LOOP_STOPPED;
			}
			U_LOG_IFL_E(level, "ReadFile failed, disconnecting client.");
			return IPC_CLIENT_LOOP_READ_FAILED;
		}
		if (bytes < sizeof(uint32_t)) {
			U_LOG_IFL_E(level, "Not enough bytes received '%u', disconnecting client.", (unsigned)bytes);
			return IPC_CLIENT_LOOP_TOO_SHORT;
		}
		uint32_t id = 0;
		memcpy(&id, request, sizeof(id));
		const uint32_t expected = ipc_command_size(id);
		if (expected == 0) {
			U_LOG_IFL_E(level, "Invalid command '%u', disconnecting client.", id);
			return IPC_CLIENT_LOOP_UNKNOWN_COMMAND;
		}
		if (bytes != expected) {
			U_LOG_IFL_E(level, "Invalid packet received, disconnecting client.");
			return IPC_CLIENT_LOOP_WRONG_SIZE;
		}
		if (ipc_dispatch(ics, request) != KVB_SUCCESS) {
			U_LOG_IFL_E(level, "During packet handling, disconnecting client.");
			return IPC_CLIENT_LOOP_DISPATCH_FAILED;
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
    struct ipc_client_state *ics, uint32_t id, uint32_t announced, HANDLE *handles, uint32_t *out_count)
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
	ret = ipc_receive_handles(&ics->imc, &step_id, sizeof(step_id), handles, announced, &count);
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

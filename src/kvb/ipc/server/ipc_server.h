// The service's IPC server: the record of one connected client that the
// request loop and the command handlers share, and the request loop itself.
#pragma once

#include "ipc_message_channel.h"
#include "ipc_protocol.h"

#include "kvb_compiler.h"
#include "kvb_compositor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ipc_server;

// One connected client. The request loop owns it outside the server's
// client lock; handlers reach the rest of the service through `server`.
struct ipc_client_state
{
	struct ipc_server *server;

	// The connected pipe: requests, replies and handle transfers. Its
	// peer_pid is the declared peer once the service accepted one.
	ipc_message_channel imc;

	uint32_t client_id;
	// The server's slot of this client; -1 when the slot is free.
	int32_t slot_index;
	bool io_active;

	// The client's compositor; NULL until it creates a session.
	kvb_compositor *xc;
	bool session_active;
	bool session_visible;
	bool session_focused;
	bool is_overlay;
	uint32_t z_order;

	int32_t caller_pid;
	ipc_client_description client_description;
	uint32_t client_class;
	bool class_settled;

	// The client's shared memory block, mapped for the connection's life.
	HANDLE ism_handle;
	struct ipc_shared_memory *ism;
	// The layer slot the service last named to this client. The block is
	// client-writable, so the service keeps its own copy of what it wrote.
	uint32_t layer_slot;

	int32_t peer_pid;
	int32_t opener_pid;
	bool peer_settled;
	bool handle_duplicated;

	uint32_t swapchain_count;
	uint32_t space_count;
};

// Why a client's request loop ended.
enum ipc_client_loop_end
{
	IPC_CLIENT_LOOP_READ_FAILED,     // the pipe broke or a read failed
	IPC_CLIENT_LOOP_STOPPED,         // the server stopped
	IPC_CLIENT_LOOP_TOO_SHORT,       // fewer than 4 bytes
	IPC_CLIENT_LOOP_UNKNOWN_COMMAND, // id outside the command table
	IPC_CLIENT_LOOP_WRONG_SIZE,      // length differs from the command's size
	IPC_CLIENT_LOOP_DISPATCH_FAILED, // the reply could not be sent, or a step broke off
};

// Reads one request at a time (at most IPC_MAX_REQUEST_SIZE bytes), checks
// its length against the command table and dispatches it, until the pipe
// breaks, a request is malformed, a dispatch fails or stop_event (may be
// NULL) is signalled. Never replies to a malformed request: the caller
// closes the connection.
enum ipc_client_loop_end
ipc_server_client_serve(struct ipc_client_state *ics, HANDLE stop_event);

// The service's half of the handle step of a command that carries handles:
// refuses more than IPC_MAX_HANDLES without an answer, acknowledges, then
// reads the client's id message and its handles. A handle message that
// names another command fails (its handles are closed). On success the
// caller owns *out_count handles in handles.
kvb_result
ipc_server_receive_handle_step(
    struct ipc_client_state *ics, uint32_t id, uint32_t announced, HANDLE *handles, uint32_t *out_count);

KVB_EXTERN_C_END

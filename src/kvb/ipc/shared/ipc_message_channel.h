// One end of the service's named pipe. Every request and every reply is one
// pipe message; Windows handles travel in a message of their own as 64-bit
// values. The service is the one end that duplicates: it pushes its handles
// into the client's process and pulls the client's out of it. A client sends
// the values of its own handles, so a value it writes can only ever name an
// object of its own process, never one of the service's. The channel knows
// nothing of commands (ipc_protocol.h and the generated command table fix
// what the messages hold).
//
// Every read and write waits with a deadline: a peer that stops answering
// closes the channel after the time-out (HVN_IPC_TIMEOUT_MS, 10 s), the call
// returns KVB_ERROR_IPC_FAILURE and every later call fails at once, so a
// stalled service never hangs an application. The service's wait for a
// client's next request has no deadline (clients may idle) but ends when the
// server's stop event is signalled.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"
#include "u_logging.h"

#include <windows.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The most handle values one handle message carries. Receivers always read
// with room for this many, so a longer message than the caller wants never
// leaves a rest in the pipe.
#define IPC_MAX_HANDLES 16

// Bit 0 of a value on the wire marks a system-wide handle (a legacy shared
// DXGI handle): it travels unchanged and is never duplicated or closed; the
// receiver clears the bit before use. Real kernel handles never have it set.
#define IPC_HANDLE_GLOBAL_BIT 1u

typedef struct ipc_message_channel
{
	// The pipe; INVALID_HANDLE_VALUE once closed.
	HANDLE ipc_handle;
	// Failures are logged at ERROR level when this admits ERROR.
	enum u_logging_level log_level;
	// Server end: the process handles are duplicated into and pulled from
	// once the client declared one; 0 means the pipe's client process.
	// Client end: 0.
	int32_t peer_pid;
	// Deadline of one message's read or write; 0 takes HVN_IPC_TIMEOUT_MS.
	uint32_t timeout_ms;
} ipc_message_channel;

// A channel over an open pipe handle (opened for overlapped I/O; a handle
// without it works, but its reads and writes then wait without a deadline).
static inline void
ipc_message_channel_init(ipc_message_channel *imc, HANDLE pipe, enum u_logging_level log_level)
{
	imc->ipc_handle = pipe;
	imc->log_level = log_level;
	imc->peer_pid = 0;
	imc->timeout_ms = 0;
}

// The deadline in force: timeout_ms, else HVN_IPC_TIMEOUT_MS (default 10,000).
uint32_t
ipc_message_channel_timeout_ms(const ipc_message_channel *imc);

// Writes one message of size bytes.
kvb_result
ipc_send(ipc_message_channel *imc, const void *data, size_t size);

// Reads one message of at most size bytes. A shorter message succeeds and
// leaves the rest of out as it was; a longer one fails (its rest stays in
// the pipe and the owner closes the connection).
kvb_result
ipc_receive(ipc_message_channel *imc, void *out, size_t size);

// As ipc_receive, reporting the message's length.
kvb_result
ipc_receive_sized(ipc_message_channel *imc, void *out, size_t size, size_t *out_bytes);

// The service's wait for a client's next request: one message of at most
// size bytes, its length in *out_bytes. No deadline, but the wait ends with
// failure (and no log line) when stop_event is signalled; stop_event may be
// NULL. A message longer than size fails.
kvb_result
ipc_receive_request(ipc_message_channel *imc, void *out, size_t size, size_t *out_bytes, HANDLE stop_event);

// As ipc_receive_request, waiting at most timeout_ms; a wait that times out
// fails and closes the channel like any other timed-out read.
kvb_result
ipc_receive_request_within(
    ipc_message_channel *imc, void *out, size_t size, size_t *out_bytes, HANDLE stop_event, uint32_t timeout_ms);

// Reads the data message, then the handle message (at most IPC_MAX_HANDLES
// values; more fail the read). out_count (may be NULL) receives how many
// handles the caller now owns in handles; 0 stays NULL and values with
// IPC_HANDLE_GLOBAL_BIT pass unchanged.
// Client end: the values are the service's duplicates in this process;
// those beyond max_handles are closed.
// Server end: the values are the client's own handles; the first
// max_handles are pulled out of the client's process (the declared peer, or
// the pipe's client) into this one, the rest are left alone. A value that
// is not a handle of that process fails the read, with nothing kept.
kvb_result
ipc_receive_handles(
    ipc_message_channel *imc, void *out, size_t size, HANDLE *handles, uint32_t max_handles, uint32_t *out_count);

// Sends the data message, then one message of count 64-bit handle values.
// Server end: values with IPC_HANDLE_GLOBAL_BIT pass unchanged, the others
// are duplicated into the client's process (the caller keeps its own
// handles); when a duplication fails, the duplicates made so far are closed
// there and no handle message follows. Client end: the values of the
// caller's own handles, which must stay open until the reply has come (the
// service pulls them while it handles the request). count above
// IPC_MAX_HANDLES fails before anything is sent.
kvb_result
ipc_send_handles(ipc_message_channel *imc, const void *data, size_t size, const HANDLE *handles, uint32_t count);

// Closes the pipe; closing a closed channel does nothing.
void
ipc_message_channel_close(ipc_message_channel *imc);

// The peer process opened for handle duplication, or NULL (logged).
HANDLE
open_target_process_dup_handle(ipc_message_channel *imc);

// The system's text for a Windows error code, with its trailing line end;
// empty for an unknown code. The buffer belongs to the calling thread.
const char *
ipc_winerror(DWORD code);

KVB_EXTERN_C_END

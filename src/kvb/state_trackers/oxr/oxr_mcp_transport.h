// The agent-tool server's named-pipe transport. The pipe admits only the user
// that runs this process, refuses remote clients, and every connection's
// client process is checked for that same user before it is handed on.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <windows.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

#define MCP_PIPE_NAME_MAX 128

struct mcp_conn
{
	HANDLE pipe;
	volatile LONG closing;
};

struct mcp_listener
{
	HANDLE pipe;
	char name[MCP_PIPE_NAME_MAX];
	volatile LONG closing;
	// The pipe's security descriptor (LocalAlloc'd), kept for re-arming.
	PSECURITY_DESCRIPTOR descriptor;
};

// Opens "\\.\pipe\halvorn-mcp-<pid>"; false (logged) when it cannot.
bool
mcp_transport_listen(struct mcp_listener *l, unsigned long pid);

// Waits for the next client whose process runs as the admitted user; clients
// of another user are logged and closed. Null when the listener is closing
// or unusable.
struct mcp_conn *
mcp_transport_accept(struct mcp_listener *l);

// Marks the listener closing and cancels its pending connect.
void
mcp_transport_listener_cancel(struct mcp_listener *l);

void
mcp_transport_listener_release(struct mcp_listener *l);

// Moves exactly size bytes; false on failure, closing, or 0 bytes moved.
bool
mcp_transport_read(struct mcp_conn *c, void *data, size_t size);

bool
mcp_transport_write(struct mcp_conn *c, const void *data, size_t size);

// As mcp_transport_write, all of it within deadline_ms of start_ms (a
// GetTickCount64 value); on failure or time-out the connection is marked
// closing and its I/O cancelled.
bool
mcp_transport_write_deadline(struct mcp_conn *c, const void *data, size_t size, uint64_t start_ms, uint32_t deadline_ms);

// Marks closing and cancels the connection's I/O (any thread).
void
mcp_transport_cancel(struct mcp_conn *c);

// Cancels, disconnects, closes and frees.
void
mcp_transport_close(struct mcp_conn *c);

// The user admitted on the pipe, as a SID string; by default the user of
// this process's token. Takes effect for the next accepted client and the
// next listener. False when the text is not a SID.
bool
mcp_transport_admit_user(const char *sid_text);

// Whether the process at the other end of the connection runs as the
// admitted user now.
bool
mcp_transport_peer_admitted(struct mcp_conn *c);

// Whether the token's user is the admitted user and it is no AppContainer
// token.
bool
mcp_transport_token_admitted(HANDLE token);

KVB_EXTERN_C_END

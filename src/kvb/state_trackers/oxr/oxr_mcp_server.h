// The agent-tool server: one named pipe per process ("\\.\pipe\halvorn-mcp-<pid>"),
// JSON-RPC 2.0 with Content-Length framing, at most 8 clients and 64 tools,
// and the log ring behind its tail_log tool. Everything here may be called
// from any thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

#include "kvb_compiler.h"
#include "u_logging.h"

KVB_EXTERN_C_BEGIN

struct cJSON;

#define MCP_MAX_CLIENTS 8
#define MCP_MAX_TOOLS 64
#define MCP_MAX_BODY_BYTES 4194304u
#define MCP_APP_ID_MAX 32
#define MCP_LOG_RING_SIZE 512
#define MCP_LOG_TEXT_MAX 512
#define MCP_NOTIFY_DEADLINE_MS 250

enum mcp_tool_group
{
	MCP_GROUP_DIAGNOSTIC = 0,
	MCP_GROUP_APP = 1,
	MCP_GROUP_WORKSPACE = 2,
	MCP_GROUP_CAPTURE = 3,
};

// Runs on the calling client's thread with the call's arguments (null when
// the call had none; borrowed). Returns a JSON object the server takes over,
// or null for failure.
typedef struct cJSON *(*mcp_tool_handler_fn)(const struct cJSON *arguments, void *context);

// A tool descriptor. Owned by whoever registers it, who keeps it alive while
// it is registered.
struct mcp_tool
{
	const char *name;
	const char *description; // may be null
	const char *input_schema; // JSON text; may be null
	mcp_tool_handler_fn handler;
	void *handler_context;
	uint32_t group; // enum mcp_tool_group; other values count as diagnostic
};

// HALVORN_MCP unset: the default; set: true unless empty or starting with '0'.
bool
mcp_server_env_enabled(bool default_value);

// Opens the listener and starts the accept thread; nothing when running.
void
mcp_server_start(void);

// Closes the listener and every client, waits for the client threads; the
// tools stay registered. Nothing when not running.
void
mcp_server_stop(void);

bool
mcp_server_is_running(void);

// Appends the descriptor (drops it with a warning when 64 are registered).
void
mcp_server_register_tool(const struct mcp_tool *tool);

// Removes the first tool of that exact name.
void
mcp_server_unregister_tool(const char *name);

// Removes exactly this descriptor (a tool named like an earlier one must not
// take the earlier one with it).
void
mcp_server_unregister_descriptor(const struct mcp_tool *tool);

// 1 to 32 of a-z, 0-9 and '-' (not first); anything else is ignored.
void
mcp_server_set_app_id(const char *app_id);

// Sends {"jsonrpc":"2.0","method":<method>} to every initialised client.
void
mcp_server_notify(const char *method);

// Whether the user of the client whose request the calling thread serves is
// the user that runs this process. False on a thread that serves no client.
bool
mcp_server_caller_is_owner(void);

/*
 * The log ring behind tail_log.
 */

struct mcp_log_entry
{
	uint64_t seq;
	uint64_t ts_ns;
	uint32_t level; // 0 trace .. 4 error, 5 raw
	char text[MCP_LOG_TEXT_MAX];
};

// Formats the line and keeps it when the ring is enabled.
void
mcp_log_ring_append(uint32_t level, const char *format, ...) U_LOG_PRINTF(2, 3);

void
mcp_log_ring_append_v(uint32_t level, const char *format, va_list args);

// Copies up to max entries with seq > since, oldest first. Returns the count;
// out_cursor gets the last seq delivered (the start minus 1 when none),
// out_dropped the entries evicted before the caller read them.
uint32_t
mcp_log_ring_read(uint64_t since, struct mcp_log_entry *out, uint32_t max, uint64_t *out_cursor, uint64_t *out_dropped);

void
mcp_log_ring_set_enabled(bool enabled);

KVB_EXTERN_C_END

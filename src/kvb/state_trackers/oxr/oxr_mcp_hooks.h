// What the state tracker calls of the agent tools (oxr_mcp_tools.c,
// oxr_api_mcp_tools.c) and of the agent-tool server (oxr_mcp_server.h).
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_mcp_server.h"

KVB_EXTERN_C_BEGIN

// Registers the built-in tools and hooks; the result is informational.
bool
oxr_mcp_init(void);

// HKLM (64-bit view) Software\Halvorn\Capabilities\MCP "Enabled" is a
// REG_DWORD equal to 1.
bool
oxr_mcp_registry_enabled(void);

struct oxr_session;

// Session notifications of the agent tools.
void
oxr_mcp_snapshot_set_session(struct oxr_session *sess);

void
oxr_mcp_snapshot_clear_session(struct oxr_session *sess);

void
oxr_mcp_session_destroyed(struct oxr_session *sess);

struct kvb_layer_data;

// Records up to 8 located views for the agent tools.
void
oxr_mcp_snapshot_locate_views(struct oxr_session *sess,
                              uint32_t view_count,
                              const XrView *views,
                              int64_t display_time_ns);

// Records the views of a projection layer the compositor accepted for the
// agent tools' frame snapshot.
void
oxr_mcp_snapshot_projection(struct oxr_session *sess, const struct kvb_layer_data *data);

KVB_EXTERN_C_END

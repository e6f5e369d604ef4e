// The agent-tool server's switches. The server itself is not part of this
// build: starting it logs that and leaves it stopped.
#include "oxr_mcp_hooks.h"

#include "u_logging.h"
#include "u_switch.h"

#include <windows.h>

bool
oxr_mcp_init(void)
{
	U_LOG_D("Agent tools are not built into this runtime");
	return false;
}

bool
oxr_mcp_registry_enabled(void)
{
	HKEY key;
	if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Halvorn\\Capabilities\\MCP", 0, KEY_READ | KEY_WOW64_64KEY,
	                  &key) != ERROR_SUCCESS) {
		return false;
	}
	DWORD type = 0;
	DWORD value = 0;
	DWORD size = sizeof(value);
	LSTATUS status = RegQueryValueExA(key, "Enabled", NULL, &type, (BYTE *)&value, &size);
	RegCloseKey(key);
	return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value) && value == 1;
}

bool
mcp_server_env_enabled(bool default_value)
{
	return u_switch_get("HALVORN_MCP", U_SWITCH_OFF_IF_EMPTY_OR_0, default_value);
}

void
mcp_server_start(void)
{
	U_LOG_W("[mcp] the agent-tool server is not built into this runtime; MCP disabled");
}

void
mcp_server_stop(void)
{
	// Never started.
}

// The agent tools and the workspace hooks are not part of this build: there
// is no snapshot to record a session in and no dialog hook to install.
void
oxr_mcp_snapshot_set_session(struct oxr_session *sess)
{
	U_LOG_D("Agent tools are not built into this runtime; session %p not recorded", (void *)sess);
}

void
oxr_mcp_snapshot_clear_session(struct oxr_session *sess)
{
	(void)sess;
}

void
oxr_mcp_session_destroyed(struct oxr_session *sess)
{
	(void)sess;
}

void
oxr_workspace_modal_win32_init(struct oxr_session *sess, void *window_handle)
{
	U_LOG_W("Workspace modal-dialog hooks are not built into this runtime; window %p not hooked", window_handle);
}

void
oxr_workspace_modal_win32_fini(struct oxr_session *sess)
{
	(void)sess;
}

void
oxr_mcp_snapshot_projection(struct oxr_session *sess, const struct kvb_layer_data *data)
{
	// No agent-tool server in this build, so nobody reads a snapshot.
	(void)sess;
	(void)data;
}

void
oxr_mcp_snapshot_locate_views(struct oxr_session *sess,
                              uint32_t view_count,
                              const XrView *views,
                              int64_t display_time_ns)
{
	// No agent-tool server in this build, so nobody reads a snapshot.
	(void)sess;
	(void)views;
}

// The workspace's modal-dialog hooks are not part of this build: there is no
// dialog hook to install. (The agent tools that share this header are built:
// oxr_mcp_server.c, oxr_mcp_tools.c, oxr_api_mcp_tools.c.)
#include "oxr_mcp_hooks.h"

#include "u_logging.h"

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

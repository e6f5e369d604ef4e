// The weave commands of the service and the workspace atlas capture.
#include "ipc_server.h"
#include "ipc_server_generated.h"

#include "comp_d3d11_service.h"
#include "kvb_instance.h"
#include "u_logging.h"

#include <string.h>

kvb_result
ipc_handle_workspace_capture_frame(struct ipc_client_state *ics,
                                   const char path_prefix[256],
                                   uint32_t flags,
                                   uint8_t out_capture_result[88])
{
	memset(out_capture_result, 0, 88);
	struct ipc_server *s = ics->server;
	if (s->workspace_active && ics->client_class != IPC_CLIENT_CLASS_CONTROLLER &&
	    ics->client_class != IPC_CLIENT_CLASS_DIAG) {
		U_LOG_W("workspace_capture_frame: denied — pid %ld (class %s) may not capture the workspace atlas; only "
		        "CONTROLLER/DIAG may (#960).",
		        (long)ics->peer_pid, ipc_client_class_name(ics->client_class));
		return KVB_ERROR_CLIENT_CLASS_REFUSED;
	}
	// The field is 256 characters; the capture takes a terminated string.
	char prefix[256];
	memcpy(prefix, path_prefix, sizeof(prefix));
	prefix[sizeof(prefix) - 1] = '\0';
	U_LOG_I("Workspace: capture_frame prefix=%s flags=0x%x", prefix, flags);
	if (s->xsysc == NULL || !comp_d3d11_service_capture_frame(s->xsysc, prefix, flags, out_capture_result)) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return KVB_SUCCESS;
}

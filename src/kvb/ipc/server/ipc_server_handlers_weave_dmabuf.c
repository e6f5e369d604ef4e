// The two weave commands of desktop Linux (buffer descriptions instead of
// shared handles). No client of this platform sends them; the service answers
// with empty replies, and closes the handles a submit brought along so that
// a client sending it anyway leaks nothing in the service.
#include "ipc_server.h"
#include "ipc_server_generated.h"

#include "kvb_results.h"

#include <windows.h>

#include <string.h>

kvb_result
ipc_handle_weave_submit_dmabuf(struct ipc_client_state *ics,
                               const uint8_t submit[960],
                               const HANDLE *handles,
                               uint32_t handle_count,
                               uint8_t out_output[177],
                               HANDLE *out_handles,
                               uint32_t max_handles,
                               uint32_t *out_handle_count)
{
	(void)submit;
	(void)out_handles;
	(void)max_handles;
	for (uint32_t i = 0; i < handle_count; i++) {
		if (handles[i] != NULL && ((uintptr_t)handles[i] & IPC_HANDLE_GLOBAL_BIT) == 0) {
			CloseHandle(handles[i]);
		}
	}
	memset(out_output, 0, 177);
	*out_handle_count = 0;
	return ics->xc == NULL ? KVB_ERROR_IPC_SESSION_NOT_CREATED : KVB_ERROR_FEATURE_NOT_SUPPORTED;
}

kvb_result
ipc_handle_weave_get_output_dmabuf(struct ipc_client_state *ics,
                                   uint8_t out_output[65],
                                   HANDLE *out_handles,
                                   uint32_t max_handles,
                                   uint32_t *out_handle_count)
{
	(void)ics;
	(void)out_handles;
	(void)max_handles;
	memset(out_output, 0, 65);
	*out_handle_count = 0;
	return KVB_SUCCESS;
}

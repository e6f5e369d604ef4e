// The service calls a client compositor makes while it sets up: the
// workspace-sync and read-done fences, the transparent output and its fence. Each is one
// command; outputs are zeroed before anything is sent.
#include "ipc_client_compositor.h"
#include "ipc_client_compositor_internal.h"
#include "ipc_client_generated.h"
#include "ipc_connection.h"

#include "u_logging.h"

#include <windows.h>

#include <string.h>

// Service queries a client compositor makes while it sets up, plus the client's D3D adapter LUID.
// Each fence or output getter checks its output pointers, resets them, finds the connection behind
// xc through ipc_client_compositor_of and makes one generated call. Results are copied out only
// when that call succeeds, and failures are logged through report. A null output or an xc that is
// no IPC compositor returns KVB_ERROR_IPC_FAILURE before any call. The LUID getter reads the
// system compositor's info and makes no call at all.
static struct ipc_connection *
connection_of(kvb_compositor *xc)
{
	struct ipc_client_compositor *icc = ipc_client_compositor_of(xc);
	return icc != NULL ? icc->ipc_c : NULL;
}

// Logs only failures, naming the calling function and the IPC call; ipc_c is dereferenced, so
// callers must pass a non-null connection.
static void
report(struct ipc_connection *ipc_c, const char *fn, kvb_result ret, const char *call)
{
	if (ret != KVB_SUCCESS) {
		u_log_print_result(ipc_c->imc.log_level, __FILE__, __LINE__, fn, ret, call);
	}
}

kvb_result
comp_ipc_client_compositor_get_workspace_sync_fence(kvb_compositor *xc, bool *out_present, void **out_handle)
{
	// Checked before any output is written, so a null pointer returns at once without touching the
	// other output.
	if (out_present == NULL || out_handle == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_present = false;
	*out_handle = NULL;
	struct ipc_connection *ipc_c = connection_of(xc);
	if (ipc_c == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// The reply lands in locals, so on a failed call the caller's outputs keep the false/NULL
	// values set above.
	uint8_t available = 0;
	HANDLE handle = NULL;
	kvb_result ret = ipc_call_compositor_get_workspace_sync_fence(ipc_c, &available, &handle, 1);
	report(ipc_c, __func__, ret, "ipc_call_compositor_get_workspace_sync_fence");
	if (ret == KVB_SUCCESS) {
		*out_present = available != 0;
		*out_handle = handle;
	}
	return ret;
}

kvb_result
comp_ipc_client_compositor_get_transparent_output(kvb_compositor *xc,
                                                  bool *out_present,
                                                  uint32_t *out_width,
                                                  uint32_t *out_height,
                                                  uint64_t *out_window,
                                                  void **out_handle)
{
	// All five outputs must be usable before anything is reset or sent.
	if (out_present == NULL || out_width == NULL || out_height == NULL || out_window == NULL ||
	    out_handle == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_present = false;
	*out_width = 0;
	*out_height = 0;
	*out_window = 0;
	*out_handle = NULL;
	struct ipc_connection *ipc_c = connection_of(xc);
	if (ipc_c == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	uint8_t available = 0;
	uint32_t width = 0, height = 0;
	uint64_t window = 0;
	HANDLE handle = NULL;
	kvb_result ret =
	    ipc_call_compositor_get_transparent_output(ipc_c, &available, &width, &height, &window, &handle, 1);
	report(ipc_c, __func__, ret, "ipc_call_compositor_get_transparent_output");
	// On failure the width, height and window stay 0 and the handle NULL.
	if (ret == KVB_SUCCESS) {
		*out_present = available != 0;
		*out_width = width;
		*out_height = height;
		*out_window = window;
		*out_handle = handle;
	}
	return ret;
}

kvb_result
comp_ipc_client_compositor_get_transparent_output_fence(kvb_compositor *xc, bool *out_present, void **out_handle)
{
	if (out_present == NULL || out_handle == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_present = false;
	*out_handle = NULL;
	struct ipc_connection *ipc_c = connection_of(xc);
	if (ipc_c == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	uint8_t available = 0;
	HANDLE handle = NULL;
	kvb_result ret = ipc_call_compositor_get_transparent_output_fence(ipc_c, &available, &handle, 1);
	report(ipc_c, __func__, ret, "ipc_call_compositor_get_transparent_output_fence");
	// Same pattern as the workspace-sync fence: a failed call leaves present false and the handle
	// NULL.
	if (ret == KVB_SUCCESS) {
		*out_present = available != 0;
		*out_handle = handle;
	}
	return ret;
}

kvb_result
comp_ipc_client_compositor_get_read_done_fence(kvb_compositor *xc, bool *out_present, void **out_handle)
{
	if (out_present == NULL || out_handle == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_present = false;
	*out_handle = NULL;
	struct ipc_connection *ipc_c = connection_of(xc);
	if (ipc_c == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	uint8_t available = 0;
	HANDLE handle = NULL;
	kvb_result ret = ipc_call_compositor_get_read_done_fence(ipc_c, &available, &handle, 1);
	report(ipc_c, __func__, ret, "ipc_call_compositor_get_read_done_fence");
	// The read-done fence follows the same rule as the other fences.
	if (ret == KVB_SUCCESS) {
		*out_present = available != 0;
		*out_handle = handle;
	}
	return ret;
}

bool
comp_ipc_client_compositor_get_client_d3d_luid(kvb_compositor *xc, uint8_t out_luid[8])
{
	struct ipc_client_compositor *icc = ipc_client_compositor_of(xc);
	// Returns false with out_luid untouched when xc is no IPC compositor, out_luid is null or the
	// service marked the LUID invalid.
	if (icc == NULL || out_luid == NULL || !icc->system.info.client_d3d_device_luid_valid) {
		return false;
	}
	memcpy(out_luid, icc->system.info.client_d3d_device_luid, 8);
	return true;
}

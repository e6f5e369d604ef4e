// The command handlers of the service that are not built yet: each answers
// "not built" (KVB_ERROR_NOT_IMPLEMENTED) through u_not_built; a split
// command's first reply carries that result and no follow-up is sent (the
// visibility mask's empty mask message excepted, which its client always
// reads). Written once by ipc_generate.py --not-built; the change that builds
// a handler deletes it here.
#include "ipc_server.h"
#include "ipc_server_generated.h"

#include "u_not_built.h"

#include <string.h>

static kvb_result
split_not_built(struct ipc_client_state *ics, const char *func, uint32_t id)
{
	uint8_t reply[64];
	memset(reply, 0, sizeof(reply));
	const int32_t result = u_not_built(func);
	memcpy(reply, &result, sizeof(result));
	kvb_result ret = ipc_send(&ics->imc, reply, ipc_reply_size(id));
	if (ret == KVB_SUCCESS && id == IPC_DEVICE_GET_VISIBILITY_MASK) {
		ret = ipc_send(&ics->imc, reply, 0);
	}
	return ret;
}

kvb_result
ipc_handle_weave_bind_window(struct ipc_client_state *ics, uint64_t hwnd)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_weave_set_window_geometry(struct ipc_client_state *ics, const uint8_t window_geometry[36])
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_weave_submit(struct ipc_client_state *ics, const uint8_t submit[824], const HANDLE *handles, uint32_t handle_count, uint8_t *out_woven, uint32_t *out_output_width, uint32_t *out_output_height, uint64_t *out_fence_value, kvb_eye_positions *out_eye_positions)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_weave_get_output(struct ipc_client_state *ics, uint8_t *out_available, uint32_t *out_width, uint32_t *out_height, HANDLE *out_handles, uint32_t max_handles, uint32_t *out_handle_count)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_weave_get_fence(struct ipc_client_state *ics, uint8_t *out_available, HANDLE *out_handles, uint32_t max_handles, uint32_t *out_handle_count)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_weave_set_screen_flat_regions(struct ipc_client_state *ics, uint32_t rect_count, const uint8_t rects[128])
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_weave_snap_window_rect(struct ipc_client_state *ics, int32_t origin_x, int32_t origin_y, int32_t target_x, int32_t target_y, uint8_t *out_snapped, int32_t *out_x, int32_t *out_y)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_weave_snap_window_grid(struct ipc_client_state *ics, const uint32_t grid[6], uint32_t columns, uint32_t rows)
{
	return split_not_built(ics, __func__, IPC_WEAVE_SNAP_WINDOW_GRID);
}


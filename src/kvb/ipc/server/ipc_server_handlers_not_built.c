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
ipc_handle_workspace_activate(struct ipc_client_state *ics)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_deactivate(struct ipc_client_state *ics)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_request_display_mode(struct ipc_client_state *ics, uint32_t display_mode)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_view_rig(struct ipc_client_state *ics, const uint8_t view_rig[84])
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_get_state(struct ipc_client_state *ics, uint8_t *out_workspace_active)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_window_pose(struct ipc_client_state *ics, uint32_t client_id, const kvb_pose *pose, float width_m, float height_m)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_window_visibility(struct ipc_client_state *ics, uint32_t client_id, uint8_t visible)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_input_grab(struct ipc_client_state *ics, uint8_t enabled)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_get_window_pose(struct ipc_client_state *ics, uint32_t client_id, kvb_pose *out_pose, float *out_width_m, float *out_height_m)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_add_capture_client(struct ipc_client_state *ics, uint64_t hwnd, uint32_t *out_client_id)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_remove_capture_client(struct ipc_client_state *ics, uint32_t client_id)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_focused_client(struct ipc_client_state *ics, uint32_t client_id)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_reserved_keys(struct ipc_client_state *ics, const uint8_t reserved_keys[260])
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_get_focused_client(struct ipc_client_state *ics, uint32_t *out_client_id)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_client_frame_rate_cap(struct ipc_client_state *ics, uint32_t client_id, float max_fps)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_enumerate_input_events(struct ipc_client_state *ics, uint32_t capacity, uint32_t *out_count, uint32_t *out_reserved, uint8_t out_events[896])
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_pointer_capture_set(struct ipc_client_state *ics, uint8_t enabled, uint32_t capture_parameter)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_request_client_exit(struct ipc_client_state *ics, uint32_t client_id)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_request_client_fullscreen(struct ipc_client_state *ics, uint32_t client_id, uint8_t fullscreen)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_enumerate_clients(struct ipc_client_state *ics, ipc_client_list *out_client_list)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_get_client_info(struct ipc_client_state *ics, uint32_t client_id, ipc_client_info *out_client_info)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_register_chrome_swapchain(struct ipc_client_state *ics, uint32_t client_id, uint32_t swapchain_id)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_unregister_chrome_swapchain(struct ipc_client_state *ics, uint32_t swapchain_id)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_chrome_layout(struct ipc_client_state *ics, uint32_t client_id, const uint8_t chrome_layout[216])
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_update_chrome_layer_pose(struct ipc_client_state *ics, uint32_t client_id, const kvb_pose *pose)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_cursor(struct ipc_client_state *ics, const uint8_t cursor[20])
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_cursor_depth(struct ipc_client_state *ics, float first_value, uint32_t flag, float second_value)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_overlay(struct ipc_client_state *ics, const uint8_t overlay[40])
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_acquire_wakeup_event(struct ipc_client_state *ics, HANDLE *out_handles, uint32_t max_handles, uint32_t *out_handle_count)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_set_client_style(struct ipc_client_state *ics, uint32_t client_id, const uint8_t client_style[32])
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_get_file_picker_request(struct ipc_client_state *ics, uint64_t request_id, uint32_t *out_found, uint32_t *out_client_id, uint8_t out_file_picker_request[912])
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_workspace_file_dialog_result(struct ipc_client_state *ics, uint64_t request_id, uint32_t result_code, const uint8_t result[256])
{
	return u_not_built(__func__);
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
ipc_handle_weave_submit_dmabuf(struct ipc_client_state *ics, const uint8_t submit[960], const HANDLE *handles, uint32_t handle_count, uint8_t out_output[177], HANDLE *out_handles, uint32_t max_handles, uint32_t *out_handle_count)
{
	return u_not_built(__func__);
}

kvb_result
ipc_handle_weave_get_output_dmabuf(struct ipc_client_state *ics, uint8_t out_output[65], HANDLE *out_handles, uint32_t max_handles, uint32_t *out_handle_count)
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

kvb_result
ipc_handle_session_locate_views_rig(struct ipc_client_state *ics, const uint8_t view_rig[84], int64_t at_timestamp_ns, uint32_t view_count, kvb_space_relation *out_head_relation, kvb_fov out_fovs[8], kvb_pose out_poses[8], uint8_t out_rig_output[288])
{
	return u_not_built(__func__);
}

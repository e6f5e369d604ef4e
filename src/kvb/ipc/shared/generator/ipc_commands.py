"""The one description of the service protocol's commands. Everything that
must agree between the runtime library and the service (command ids, the
packed request and reply records, their sizes, the names, the client calls
and the service's dispatch) is generated from this list by ipc_generate.py.

Each row: C(id, name, request fields, reply fields, request size, reply size,
flags). Fields follow the command id (requests) or the result (replies) in
order and are packed without padding, except the 8-byte aligned records,
which start at the next multiple of 8 and pad their message's end to a
multiple of 8. The two sizes are the full message sizes, id or result
included; the generator fails when the fields do not add up to them.

Field types: u8, u32, i32, f32, u64, i64; the runtime model's records by
name (RECORDS); bytes<N> an opaque record of N bytes, bytes8<N> the same
8-byte aligned; char<N> a NUL-terminated text; T[n] an array.

Flags:
  handles_out=N   the reply is followed by a handle message of at most N
                  values from the service
  handles_in=F    the handle step: the request's field F announces how many
                  handles the client sends after the service's acknowledgement
  split=True      the exchange continues beyond the first reply; the client
                  gets ipc_send_<name>_locked and ipc_receive_<name>_locked
                  (split_receive=False: no receive half), the service's
                  handler sends its own replies
  never_sent=True no client of the system sends it; the service answers it
"""

# The runtime model's records that cross the pipe: size in bytes and whether
# the record is 8-byte aligned on the wire.
RECORDS = {
    "kvb_vec3": (12, False),
    "kvb_fov": (16, False),
    "kvb_pose": (28, False),
    "kvb_space_relation": (56, False),
    "kvb_eye_positions": (120, False),
    "kvb_dp_window_metrics": (80, False),
    "kvb_swapchain_create_info": (72, False),
    "kvb_system_properties": (264, False),
    "kvb_system_compositor_info": (4128, False),
    "kvb_system_roles": (56, True),
    "kvb_compositor_info": (144, True),
    "kvb_session_info": (200, True),
    "kvb_session_event": (272, True),
    "ipc_client_description": (152, False),
    "ipc_client_info": (172, False),
    "ipc_client_list": (132, False),
    "ipc_display_status": (12, False),
}


class C:
    def __init__(self, id, name, request, reply, request_size, reply_size, handles_out=0, handles_in=None,
                 split=False, split_receive=True, never_sent=False):
        self.id = id
        self.name = name
        self.request = request
        self.reply = reply
        self.request_size = request_size
        self.reply_size = reply_size
        self.handles_out = handles_out
        self.handles_in = handles_in
        self.split = split
        self.split_receive = split_receive
        self.never_sent = never_sent


COMMANDS = [
    C(1, "instance_get_shm_fd", [], [], 4, 4, handles_out=1),
    C(2, "instance_describe_client", ["ipc_client_description client_description"], [], 156, 4),
    C(3, "system_get_properties", [], ["kvb_system_properties system_properties"], 4, 268),
    C(4, "system_get_client_info", ["u32 client_id"], ["ipc_client_info client_info"], 8, 176),
    C(5, "system_get_client_window_metrics", ["u32 client_id"], ["kvb_dp_window_metrics dp_window_metrics"], 8, 84, never_sent=True),
    C(6, "system_get_clients", [], ["ipc_client_list client_list"], 4, 136),
    C(7, "system_get_display_status", [], ["ipc_display_status display_status"], 4, 16, never_sent=True),
    C(8, "system_set_primary_client", ["u32 client_id"], [], 8, 4, never_sent=True),
    C(9, "system_set_focused_client", ["u32 client_id"], [], 8, 4, never_sent=True),
    C(10, "system_toggle_io_client", ["u32 client_id"], [], 8, 4, never_sent=True),
    C(11, "system_toggle_io_device", ["u32 device_id"], [], 8, 4, never_sent=True),
    C(12, "workspace_activate", [], [], 4, 4),
    C(13, "workspace_deactivate", [], [], 4, 4),
    C(14, "workspace_request_display_mode", ["u32 display_mode"], [], 8, 4),
    C(15, "workspace_set_view_rig", ["bytes<84> view_rig"], [], 88, 4),
    C(16, "workspace_get_state", [], ["u8 workspace_active"], 4, 5),
    C(17, "workspace_set_window_pose", ["u32 client_id", "kvb_pose pose", "f32 width_m", "f32 height_m"], [], 44, 4),
    C(18, "workspace_set_window_visibility", ["u32 client_id", "u8 visible"], [], 9, 4),
    C(19, "workspace_set_input_grab", ["u8 enabled"], [], 5, 4),
    C(20, "workspace_get_window_pose", ["u32 client_id"], ["kvb_pose pose", "f32 width_m", "f32 height_m"], 8, 40),
    C(21, "workspace_add_capture_client", ["u64 hwnd"], ["u32 client_id"], 12, 8),
    C(22, "workspace_remove_capture_client", ["u32 client_id"], [], 8, 4),
    C(23, "workspace_set_focused_client", ["u32 client_id"], [], 8, 4),
    C(24, "workspace_set_reserved_keys", ["bytes<260> reserved_keys"], [], 264, 4),
    C(25, "workspace_get_focused_client", [], ["u32 client_id"], 4, 8),
    C(26, "workspace_set_client_frame_rate_cap", ["u32 client_id", "f32 max_fps"], [], 12, 4),
    C(27, "workspace_enumerate_input_events", ["u32 capacity"], ["u32 count", "u32 reserved", "bytes<896> events"], 8, 908),
    C(28, "workspace_pointer_capture_set", ["u8 enabled", "u32 capture_parameter"], [], 9, 4),
    C(29, "workspace_request_client_exit", ["u32 client_id"], [], 8, 4),
    C(30, "workspace_request_client_fullscreen", ["u32 client_id", "u8 fullscreen"], [], 9, 4),
    C(31, "workspace_enumerate_clients", [], ["ipc_client_list client_list"], 4, 136),
    C(32, "workspace_get_client_info", ["u32 client_id"], ["ipc_client_info client_info"], 8, 176),
    C(33, "workspace_capture_frame", ["char<256> path_prefix", "u32 flags"], ["bytes<88> capture_result"], 264, 92),
    C(34, "workspace_register_chrome_swapchain", ["u32 client_id", "u32 swapchain_id"], [], 12, 4),
    C(35, "workspace_unregister_chrome_swapchain", ["u32 swapchain_id"], [], 8, 4),
    C(36, "workspace_set_chrome_layout", ["u32 client_id", "bytes<216> chrome_layout"], [], 224, 4),
    C(37, "workspace_update_chrome_layer_pose", ["u32 client_id", "kvb_pose pose"], [], 36, 4),
    C(38, "workspace_set_cursor", ["bytes<20> cursor"], [], 24, 4),
    C(39, "workspace_set_cursor_depth", ["f32 first_value", "u32 flag", "f32 second_value"], [], 16, 4),
    C(40, "workspace_set_overlay", ["bytes<40> overlay"], [], 44, 4),
    C(41, "workspace_acquire_wakeup_event", [], [], 4, 4, handles_out=1),
    C(42, "workspace_set_client_style", ["u32 client_id", "bytes<32> client_style"], [], 40, 4),
    C(43, "workspace_get_file_picker_request", ["u64 request_id"], ["u32 found", "u32 client_id", "bytes<912> file_picker_request"], 12, 924),
    C(44, "workspace_file_dialog_result", ["u64 request_id", "u32 result_code", "bytes<256> result"], [], 272, 4),
    C(45, "system_devices_get_roles", [], ["kvb_system_roles system_roles"], 4, 64),
    C(46, "system_devices_begin_feature", ["u32 feature"], [], 8, 4),
    C(47, "system_devices_end_feature", ["u32 feature"], [], 8, 4),
    C(48, "system_compositor_get_info", [], ["kvb_system_compositor_info system_compositor_info"], 4, 4132),
    C(49, "session_create", ["kvb_session_info session_info", "u8 create_native_compositor"], ["u8 visible", "u8 focused"], 216, 6),
    C(50, "session_poll_events", [], ["kvb_session_event session_event"], 4, 280),
    C(51, "session_begin", [], [], 4, 4),
    C(52, "session_end", [], [], 4, 4),
    C(53, "session_destroy", [], [], 4, 4),
    C(54, "session_set_modal_state", ["u8 modal"], [], 5, 4),
    C(55, "session_request_file_picker", ["bytes<912> file_picker_request"], ["u64 request_id"], 916, 12),
    C(56, "space_create_semantic_ids", [], ["u32 root", "u32 view", "u32 local", "u32 local_floor", "u32 stage", "u32 unbounded"], 4, 28),
    C(57, "space_create_offset", ["u32 parent_space_id", "kvb_pose offset"], ["u32 space_id"], 36, 8),
    C(58, "space_create_pose", ["u32 device_id", "u32 input_name"], ["u32 space_id"], 12, 8),
    C(59, "space_locate_space", ["u32 base_space_id", "kvb_pose base_offset", "i64 at_timestamp_ns", "u32 space_id", "kvb_pose offset"], ["kvb_space_relation space_relation"], 76, 60),
    C(60, "space_locate_spaces", ["u32 base_space_id", "kvb_pose base_offset", "u32 space_count", "i64 at_timestamp_ns"], [], 48, 4, split=True),
    C(61, "space_locate_device", ["u32 base_space_id", "kvb_pose base_offset", "i64 at_timestamp_ns", "u32 device_id"], ["kvb_space_relation space_relation"], 48, 60),
    C(62, "space_destroy", ["u32 space_id"], [], 8, 4),
    C(63, "space_mark_ref_space_in_use", ["u32 reference_space_type"], [], 8, 4),
    C(64, "space_unmark_ref_space_in_use", ["u32 reference_space_type"], [], 8, 4),
    C(65, "space_recenter_local_spaces", [], [], 4, 4),
    C(66, "space_get_tracking_origin_offset", ["u32 origin_id"], ["kvb_pose offset"], 8, 32, never_sent=True),
    C(67, "space_set_tracking_origin_offset", ["u32 origin_id", "kvb_pose offset"], [], 36, 4, never_sent=True),
    C(68, "space_get_reference_space_offset", ["u32 reference_space_type"], ["kvb_pose offset"], 8, 32),
    C(69, "space_set_reference_space_offset", ["u32 reference_space_type", "kvb_pose offset"], [], 36, 4),
    C(70, "compositor_get_info", [], ["kvb_compositor_info compositor_info"], 4, 152),
    C(71, "compositor_get_window_metrics", [], ["kvb_dp_window_metrics dp_window_metrics"], 4, 84),
    C(72, "compositor_get_predicted_eye_positions", [], ["kvb_eye_positions eye_positions"], 4, 124),
    C(73, "compositor_predict_frame", [], ["i64 frame_id", "i64 wake_up_time_ns", "i64 predicted_display_time_ns", "i64 predicted_display_period_ns"], 4, 36),
    C(74, "compositor_wait_woke", ["i64 frame_id"], [], 12, 4),
    C(75, "compositor_begin_frame", ["i64 frame_id"], [], 12, 4),
    C(76, "compositor_discard_frame", ["i64 frame_id"], [], 12, 4),
    C(77, "compositor_layer_sync", ["u32 slot_id", "u64 workspace_sync_value", "u32 handle_count"], ["u32 free_slot_id"], 20, 8, handles_in="handle_count"),
    C(78, "compositor_layer_sync_with_semaphore", ["u32 slot_id", "u32 semaphore_id", "u64 semaphore_value", "u64 workspace_sync_value"], ["u32 free_slot_id"], 28, 8),
    C(79, "compositor_set_performance_level", ["u32 first", "u32 second"], [], 12, 4),
    C(80, "compositor_set_thread_hint", ["u32 first", "u32 second"], [], 12, 4),
    C(81, "compositor_get_display_refresh_rate", [], ["f32 refresh_rate_hz"], 4, 8),
    C(82, "compositor_request_display_refresh_rate", ["f32 refresh_rate_hz"], [], 8, 4),
    C(83, "compositor_set_eye_tracking_mode", ["u32 mode"], [], 8, 4),
    C(84, "compositor_request_display_mode", ["u32 display_mode"], [], 8, 4),
    C(85, "compositor_request_rendering_mode", ["u32 mode_index"], [], 8, 4),
    C(86, "compositor_get_reference_bounds_rect", ["u32 reference_space_type"], ["f32 width_m", "f32 height_m"], 8, 12),
    C(87, "swapchain_get_properties", ["kvb_swapchain_create_info swapchain_create_info"], ["u32 image_count", "u32 extra_bits"], 76, 12),
    C(88, "swapchain_create", ["kvb_swapchain_create_info swapchain_create_info"], ["u32 swapchain_id", "u32 image_count", "u64 size", "u8 use_dedicated_allocation"], 76, 21, handles_out=16),
    C(89, "compositor_create_passthrough", ["bytes<4> create_info"], [], 8, 4),
    C(90, "compositor_create_passthrough_layer", ["bytes<8> create_info"], [], 12, 4),
    C(91, "compositor_destroy_passthrough", [], [], 4, 4),
    C(92, "swapchain_import", ["kvb_swapchain_create_info swapchain_create_info", "u32[8] image_sizes", "u32 handle_count"], ["u32 swapchain_id"], 112, 8, handles_in="handle_count"),
    C(93, "swapchain_wait_image", ["u32 swapchain_id", "i64 timeout_ns", "u32 image_index"], [], 20, 4),
    C(94, "swapchain_acquire_image", ["u32 swapchain_id"], ["u32 image_index"], 8, 8),
    C(95, "swapchain_release_image", ["u32 swapchain_id", "u32 image_index"], [], 12, 4),
    C(96, "swapchain_destroy", ["u32 swapchain_id"], [], 8, 4),
    C(97, "compositor_semaphore_create", [], ["u32 semaphore_id"], 4, 8, handles_out=1),
    C(98, "compositor_get_workspace_sync_fence", [], ["u8 available"], 4, 5, handles_out=1),
    C(99, "compositor_get_read_done_fence", [], ["u8 available"], 4, 5, handles_out=1),
    C(100, "compositor_get_transparent_output", [], ["u8 available", "u32 width", "u32 height", "u64 hwnd"], 4, 21, handles_out=1),
    C(101, "compositor_get_transparent_output_fence", [], ["u8 available"], 4, 5, handles_out=1),
    C(102, "weave_bind_window", ["u64 hwnd"], [], 12, 4),
    C(103, "weave_set_window_geometry", ["bytes<36> window_geometry"], [], 40, 4),
    C(104, "weave_submit", ["bytes<824> submit", "u32 handle_count"], ["u8 woven", "u32 output_width", "u32 output_height", "u64 fence_value", "kvb_eye_positions eye_positions"], 832, 141, handles_in="handle_count"),
    C(105, "weave_get_output", [], ["u8 available", "u32 width", "u32 height"], 4, 13, handles_out=1),
    C(106, "weave_get_fence", [], ["u8 available"], 4, 5, handles_out=1),
    C(107, "weave_submit_dmabuf", ["bytes<960> submit", "u32 handle_count"], ["bytes<177> output"], 968, 181, never_sent=True, handles_out=16, handles_in="handle_count"),
    C(108, "weave_get_output_dmabuf", [], ["bytes<65> output"], 4, 69, never_sent=True, handles_out=16),
    C(109, "weave_set_screen_flat_regions", ["u32 rect_count", "bytes<128> rects"], [], 136, 4),
    C(110, "weave_snap_window_rect", ["i32 origin_x", "i32 origin_y", "i32 target_x", "i32 target_y"], ["u8 snapped", "i32 x", "i32 y"], 20, 13),
    C(111, "weave_snap_window_grid", ["u32[6] grid", "u32 columns", "u32 rows"], ["u8 sampling_failed", "u32 point_count"], 36, 9, split=True),
    C(112, "compositor_semaphore_destroy", ["u32 semaphore_id"], [], 8, 4),
    C(113, "device_update_input", ["u32 device_id"], [], 8, 4),
    C(114, "device_get_tracked_pose", ["u32 device_id", "u32 input_name", "i64 at_timestamp_ns"], ["kvb_space_relation space_relation"], 20, 60),
    C(115, "device_get_hand_tracking", ["u32 device_id", "u32 input_name", "i64 desired_timestamp_ns"], ["bytes<1620> joint_set", "i64 out_timestamp_ns"], 20, 1632),
    C(116, "device_get_view_poses", ["u32 device_id", "kvb_vec3 default_eye_relation", "i64 at_timestamp_ns", "u32 view_count"], ["kvb_space_relation head_relation", "u32 view_count"], 32, 64, split=True),
    C(117, "device_get_view_poses_2", ["u32 device_id", "kvb_vec3 default_eye_relation", "i64 at_timestamp_ns", "u32 view_count"], ["kvb_fov[8] fovs", "kvb_pose[8] poses", "kvb_space_relation head_relation"], 32, 412),
    C(118, "session_locate_views_rig", ["bytes<84> view_rig", "i64 at_timestamp_ns", "u32 view_count"], ["kvb_space_relation head_relation", "kvb_fov[8] fovs", "kvb_pose[8] poses", "bytes<288> rig_output"], 100, 700),
    C(119, "device_compute_distortion", ["u32 device_id", "u32 view", "f32 u", "f32 v"], ["f32[6] coords"], 20, 28),
    C(120, "device_begin_plane_detection_ext", ["u32 device_id", "u64 plane_detection_id"], ["u64 new_plane_detection_id"], 16, 12),
    C(121, "device_destroy_plane_detection_ext", ["u32 device_id", "u64 plane_detection_id"], [], 16, 4),
    C(122, "device_get_plane_detection_state_ext", ["u32 device_id", "u64 plane_detection_id"], ["u32 state"], 16, 8),
    C(123, "device_get_plane_detections_ext", ["u32 device_id", "u64 plane_detection_id"], ["u32 location_count", "u32 polygon_info_count", "u32 vertex_count"], 16, 16, split=True),
    C(124, "device_get_presence", ["u32 device_id"], ["u8 presence"], 8, 5),
    C(125, "device_set_output", ["u32 device_id", "u32 output_name", "bytes8<56> output_value"], [], 72, 4),
    C(126, "device_set_haptic_output", ["u32 device_id", "u32 output_name", "u32 sample_count", "f32 sample_rate", "u8 append", "bytes<3> padding"], [], 24, 4, split=True, split_receive=False),
    C(127, "device_get_output_limits", ["u32 device_id"], ["f32 output_limits"], 8, 8),
    C(128, "device_get_visibility_mask", ["u32 device_id", "u32 mask_type", "u32 view_index"], ["u32 mask_size"], 16, 8, split=True),
    C(129, "device_is_form_factor_available", ["u32 device_id", "u32 form_factor"], ["u8 available"], 12, 5),
    C(130, "device_get_face_tracking", ["u32 device_id", "u32 facial_expression_type", "i64 at_timestamp_ns"], ["bytes8<312> expression_set"], 20, 320),
    C(131, "device_get_body_skeleton", ["u32 device_id", "u32 body_tracking_type"], ["bytes<3024> skeleton"], 12, 3028),
    C(132, "device_get_body_joints", ["u32 device_id", "u32 body_tracking_type", "i64 desired_timestamp_ns"], ["bytes8<4784> joint_set"], 20, 4792),
    C(133, "device_reset_body_tracking_calibration_meta", ["u32 device_id"], [], 8, 4),
    C(134, "device_set_body_tracking_calibration_override_meta", ["u32 device_id", "f32 body_height"], [], 12, 4),
    C(135, "device_get_battery_status", ["u32 device_id"], ["u8 present", "u8 charging", "f32 charge"], 8, 10, never_sent=True),
    C(136, "device_get_brightness", ["u32 device_id"], ["f32 brightness"], 8, 8),
    C(137, "device_set_brightness", ["u32 device_id", "f32 brightness", "u8 relative"], [], 13, 4),
    C(138, "instance_declare_peer", ["i64 pid", "u32 flags", "u32 reserved"], ["u32 accepted"], 20, 8),
    C(139, "compositor_get_throttle_event", [], ["u8 available"], 4, 5, handles_out=1),
]

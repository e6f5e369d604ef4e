// The service calls of the product's extensions that the compositor
// interface does not carry: the spatial workspace of a controller, the
// file-picker bridge, the modal state of a workspace application, the weave
// service of a present owner and the eye-tracked view rig. Each function
// takes the session's IPC compositor (or the client compositor wrapping it),
// checks its arguments, sends one command on the compositor's connection and
// hands the reply back in the caller's shapes.
//
// Every function answers a kvb_result: KVB_ERROR_IPC_FAILURE (-1) for a
// missing required argument, a compositor that is not (and wraps no) IPC
// compositor, or a session without a service connection, all before anything
// is sent; otherwise the call's result. Outputs a function zeroes first stay
// zeroed when the call fails.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_display_processor.h"

KVB_EXTERN_C_BEGIN

struct u_weave_snap_grid;

// The most rectangles one weave submit carries, and the most flat regions.
#define COMP_IPC_WEAVE_MAX_RECTS 32u
#define COMP_IPC_WEAVE_MAX_FLAT_RECTS 16u
// The most screen flat regions the service keeps.
#define COMP_IPC_WEAVE_MAX_SCREEN_FLAT_RECTS 8u
// The most input events one enumeration drains.
#define COMP_IPC_WORKSPACE_MAX_INPUT_EVENTS 16u
// One input event as the caller receives it: twelve u32 words.
#define COMP_IPC_WORKSPACE_INPUT_EVENT_SIZE 48u
// One input event on the wire: fourteen u32 words.
#define COMP_IPC_WORKSPACE_WIRE_EVENT_SIZE 56u
// A point-count reply above this is not believed and not drained.
#define COMP_IPC_WEAVE_GRID_MAX_DRAIN_POINTS 1048576u

// The connection behind xc has been closed (a peer that stopped answering or
// went away); false for a live one and for anything that is no IPC
// compositor.
bool
comp_ipc_client_compositor_connection_closed(kvb_compositor *xc);

/*
 *
 * Workspace control (workspace controller).
 *
 */

kvb_result
comp_ipc_client_compositor_workspace_activate(kvb_compositor *xc);

kvb_result
comp_ipc_client_compositor_workspace_deactivate(kvb_compositor *xc);

kvb_result
comp_ipc_client_compositor_workspace_get_state(kvb_compositor *xc, bool *out_active);

kvb_result
comp_ipc_client_compositor_workspace_add_capture_client(kvb_compositor *xc, uint64_t window, uint32_t *out_client_id);

kvb_result
comp_ipc_client_compositor_workspace_remove_capture_client(kvb_compositor *xc, uint32_t client_id);

// The output receives a handle of this process that the caller owns; zeroed
// first.
kvb_result
comp_ipc_client_compositor_workspace_acquire_wakeup_event(kvb_compositor *xc, void **out_event);

// The capture record of the service, as it answers command 33 (88 bytes):
// the capture time, the atlas's and one view's size, the stages captured,
// the tile layout, the panel's size and the two eye positions.
struct comp_ipc_workspace_capture_result
{
	uint64_t timestamp_ns;
	uint32_t atlas_width;
	uint32_t atlas_height;
	uint32_t view_width;
	uint32_t view_height;
	uint32_t stage_flags;
	uint32_t tile_columns;
	uint32_t tile_rows;
	float display_width_m;
	float display_height_m;
	float left_eye[3];
	float right_eye[3];
	uint8_t reserved[20];
};

// Capture stages of the request's flags and the reply's stage flags.
#define COMP_IPC_CAPTURE_POST_COMPOSE 1u
#define COMP_IPC_CAPTURE_PROJECTION_ONLY 2u

// name: a prefix of at most 255 characters. Each output may be null.
kvb_result
comp_ipc_client_compositor_workspace_capture_frame(kvb_compositor *xc,
                                                   const char *name,
                                                   uint32_t flags,
                                                   uint64_t *out_timestamp_ns,
                                                   uint32_t *out_atlas_width,
                                                   uint32_t *out_atlas_height,
                                                   uint32_t *out_view_width,
                                                   uint32_t *out_view_height,
                                                   uint32_t *out_stage_flags,
                                                   uint32_t *out_tile_columns,
                                                   uint32_t *out_tile_rows,
                                                   float *out_display_width_m,
                                                   float *out_display_height_m,
                                                   float out_left_eye[3],
                                                   float out_right_eye[3]);

// capacity 0 or no array: only the number of clients; otherwise the first
// min(capacity, number) ids and that many as the count.
kvb_result
comp_ipc_client_compositor_workspace_enumerate_clients(kvb_compositor *xc,
                                                       uint32_t capacity,
                                                       uint32_t *out_count,
                                                       uint32_t *out_ids);

// Drains at most min(capacity, second_capacity, 16) events into out_events,
// one 48-byte record (twelve u32) every stride bytes.
kvb_result
comp_ipc_client_compositor_workspace_enumerate_input_events(kvb_compositor *xc,
                                                            uint32_t capacity,
                                                            uint32_t *out_count,
                                                            void *out_events,
                                                            uint32_t stride,
                                                            uint32_t second_capacity);

// Converts one wire event (fourteen u32) into the caller's twelve words.
void
comp_ipc_workspace_input_event_convert(const uint32_t wire[14], uint32_t out[12]);

// The name is copied (cut to capacity - 1 characters, at most 127) only with
// a buffer and a capacity; each other output is written only when given:
// the process id, the class the service admitted, focused and visible.
kvb_result
comp_ipc_client_compositor_workspace_get_client_info(kvb_compositor *xc,
                                                     uint32_t client_id,
                                                     char *out_name,
                                                     uint32_t name_capacity,
                                                     uint64_t *out_pid,
                                                     uint32_t *out_admitted_class,
                                                     bool *out_focused,
                                                     bool *out_visible);

kvb_result
comp_ipc_client_compositor_workspace_get_focused_client(kvb_compositor *xc, uint32_t *out_client_id);

kvb_result
comp_ipc_client_compositor_workspace_set_focused_client(kvb_compositor *xc, uint32_t client_id);

kvb_result
comp_ipc_client_compositor_workspace_get_window_pose(
    kvb_compositor *xc, uint32_t client_id, kvb_pose *out_pose, float *out_width_m, float *out_height_m);

kvb_result
comp_ipc_client_compositor_workspace_set_window_pose(
    kvb_compositor *xc, uint32_t client_id, const kvb_pose *pose, float width_m, float height_m);

kvb_result
comp_ipc_client_compositor_workspace_set_window_visibility(kvb_compositor *xc, uint32_t client_id, bool visible);

kvb_result
comp_ipc_client_compositor_workspace_set_input_grab(kvb_compositor *xc, bool grab);

kvb_result
comp_ipc_client_compositor_workspace_pointer_capture_set(kvb_compositor *xc, uint32_t button, bool enabled);

kvb_result
comp_ipc_client_compositor_workspace_request_client_exit(kvb_compositor *xc, uint32_t client_id);

kvb_result
comp_ipc_client_compositor_workspace_request_client_fullscreen(kvb_compositor *xc, uint32_t client_id, bool fullscreen);

kvb_result
comp_ipc_client_compositor_workspace_register_chrome_swapchain(kvb_compositor *xc,
                                                               uint32_t client_id,
                                                               uint32_t swapchain_id);

kvb_result
comp_ipc_client_compositor_workspace_unregister_chrome_swapchain(kvb_compositor *xc, uint32_t swapchain_id);

// The chrome-layout record (216 bytes) as the service reads it.
struct comp_ipc_workspace_chrome_layout
{
	kvb_pose pose;
	float width_m;
	float height_m;
	uint32_t follow_orientation;
	float depth_offset;
	uint32_t hit_region_count;
	uint32_t hit_regions[8][5];
	uint32_t top_anchor;
	float width_fraction;
};

kvb_result
comp_ipc_client_compositor_workspace_set_chrome_layout(kvb_compositor *xc,
                                                       uint32_t client_id,
                                                       const struct comp_ipc_workspace_chrome_layout *layout);

kvb_result
comp_ipc_client_compositor_workspace_update_chrome_layer_pose(kvb_compositor *xc,
                                                              uint32_t client_id,
                                                              const kvb_pose *pose);

kvb_result
comp_ipc_client_compositor_workspace_set_client_frame_rate_cap(kvb_compositor *xc, uint32_t client_id, float rate);

// style: corner radius, feather, glow RGBA, glow intensity, glow falloff.
kvb_result
comp_ipc_client_compositor_workspace_set_client_style(kvb_compositor *xc, uint32_t client_id, const float style[8]);

// The cursor record (20 bytes): a swapchain id (all ones: none), hot spot,
// size in metres, visible.
struct comp_ipc_workspace_cursor
{
	uint32_t swapchain_id;
	float hotspot_x;
	float hotspot_y;
	float size_m;
	uint32_t visible;
};

kvb_result
comp_ipc_client_compositor_workspace_set_cursor(kvb_compositor *xc, const struct comp_ipc_workspace_cursor *cursor);

kvb_result
comp_ipc_client_compositor_workspace_set_cursor_depth(kvb_compositor *xc, float depth, bool enable, float fraction);

// The overlay record (40 bytes): a swapchain id (all ones: none), anchor and
// pivot, width and height in metres, visible, side by side, overlay id.
struct comp_ipc_workspace_overlay
{
	uint32_t swapchain_id;
	float anchor_x;
	float anchor_y;
	float pivot_x;
	float pivot_y;
	float width_m;
	float height_m;
	uint32_t visible;
	uint32_t side_by_side;
	uint32_t overlay_id;
};

kvb_result
comp_ipc_client_compositor_workspace_set_overlay(kvb_compositor *xc, const struct comp_ipc_workspace_overlay *overlay);

// keys: the 260-byte record {u32 count, 32 slots of (virtual key, modifiers)}.
kvb_result
comp_ipc_client_compositor_workspace_set_reserved_keys(kvb_compositor *xc, const uint8_t keys[260]);

/*
 *
 * File pickers and the modal state.
 *
 */

// The 912-byte file-picker request record.
#define COMP_IPC_FILE_PICKER_REQUEST_SIZE 912u
// The result record of command 44.
#define COMP_IPC_FILE_PICKER_RESULT_SIZE 256u

// The service's id of the queued request; zeroed first.
kvb_result
comp_ipc_client_compositor_request_file_picker(kvb_compositor *xc,
                                               const uint8_t request[COMP_IPC_FILE_PICKER_REQUEST_SIZE],
                                               uint64_t *out_request_id);

kvb_result
comp_ipc_client_compositor_workspace_get_file_picker_request(
    kvb_compositor *xc,
    uint64_t request_id,
    bool *out_present,
    uint32_t *out_client_id,
    uint8_t out_request[COMP_IPC_FILE_PICKER_REQUEST_SIZE]);

kvb_result
comp_ipc_client_compositor_workspace_file_dialog_result(kvb_compositor *xc,
                                                        uint64_t request_id,
                                                        uint32_t status,
                                                        const uint8_t result[COMP_IPC_FILE_PICKER_RESULT_SIZE]);

kvb_result
comp_ipc_client_compositor_set_modal_state(kvb_compositor *xc, bool modal);

/*
 *
 * The weave service (present owners).
 *
 */

kvb_result
comp_ipc_client_compositor_weave_bind_window(kvb_compositor *xc, uint64_t window);

// The logical origin of a bound window's geometry.
struct comp_ipc_weave_logical_origin
{
	bool present;
	int32_t x;
	int32_t y;
	float scale;
};

kvb_result
comp_ipc_client_compositor_weave_set_window_geometry(kvb_compositor *xc,
                                                     const int32_t values[5],
                                                     const struct comp_ipc_weave_logical_origin *origin);

kvb_result
comp_ipc_client_compositor_weave_get_output(
    kvb_compositor *xc, bool *out_present, uint32_t *out_width, uint32_t *out_height, void **out_handle);

kvb_result
comp_ipc_client_compositor_weave_get_fence(kvb_compositor *xc, bool *out_present, void **out_handle);

// rects: count rectangles of four i32 (x, y, width, height).
kvb_result
comp_ipc_client_compositor_weave_set_screen_flat_regions(kvb_compositor *xc, uint32_t count, const int32_t *rects);

kvb_result
comp_ipc_client_compositor_weave_snap_window_rect(kvb_compositor *xc,
                                                  int32_t origin_x,
                                                  int32_t origin_y,
                                                  int32_t target_x,
                                                  int32_t target_y,
                                                  bool *out_snapped,
                                                  int32_t *out_x,
                                                  int32_t *out_y);

// out_points: count_x x count_y pairs of signed bytes. A reply with another
// number of points is drained and answers KVB_ERROR_IPC_VERSION_SKEW, so the
// connection stays in step.
kvb_result
comp_ipc_client_compositor_weave_snap_window_grid(kvb_compositor *xc,
                                                  const struct u_weave_snap_grid *grid,
                                                  int8_t *out_points,
                                                  bool *out_sampling_failed);

// The atlas layout of a weave submit.
struct comp_ipc_weave_layout
{
	uint32_t view_count;
	uint32_t tile_columns;
	uint32_t tile_rows;
	uint32_t view_width;
	uint32_t view_height;
};

// One frame's atlas to weave: the input texture (global: a legacy shared
// handle that passes unchanged), the element rectangle, the rectangles, an
// optional overlay texture and its rectangle count, the new-frame flag, the
// layout and the flat regions. Answers whether it was woven, the output
// size, the fence value signalled for it and the eyes it was woven for.
kvb_result
comp_ipc_client_compositor_weave_submit(kvb_compositor *xc,
                                        void *input_handle,
                                        bool input_is_global,
                                        int32_t x,
                                        int32_t y,
                                        uint32_t width,
                                        uint32_t height,
                                        uint32_t rect_count,
                                        const int32_t *rects,
                                        void *overlay_handle,
                                        bool overlay_is_global,
                                        uint32_t overlay_rect_count,
                                        const int32_t *overlay_rects,
                                        bool first,
                                        const struct comp_ipc_weave_layout *layout,
                                        uint32_t flat_rect_count,
                                        const int32_t *flat_rects,
                                        bool *out_woven,
                                        uint32_t *out_width,
                                        uint32_t *out_height,
                                        uint64_t *out_fence_value,
                                        kvb_eye_positions *out_eyes);

/*
 *
 * The view rig of a service client.
 *
 */

// The 84-byte view-rig request and the 288-byte rig output of command 118.
#define COMP_IPC_VIEW_RIG_REQUEST_SIZE 84u
#define COMP_IPC_VIEW_RIG_OUTPUT_SIZE 288u

// Eye-tracked view poses for the rig: the head relation, then view_count
// (1 to 8) FOVs and poses and the rig output. Compositor, rig and outputs
// are required.
kvb_result
comp_ipc_client_compositor_locate_views_rig(kvb_compositor *xc,
                                            const uint8_t rig[COMP_IPC_VIEW_RIG_REQUEST_SIZE],
                                            int64_t at_timestamp_ns,
                                            uint32_t view_count,
                                            kvb_space_relation *out_head_relation,
                                            kvb_fov out_fovs[8],
                                            kvb_pose out_poses[8],
                                            uint8_t out_rig_output[COMP_IPC_VIEW_RIG_OUTPUT_SIZE]);

// The same through the service's system compositor (sessions without a
// client compositor); -1 unless xsysc is the service's proxy.
kvb_result
ipc_syscomp_locate_views_rig(kvb_system_compositor *xsysc,
                             const uint8_t rig[COMP_IPC_VIEW_RIG_REQUEST_SIZE],
                             int64_t at_timestamp_ns,
                             uint32_t view_count,
                             kvb_space_relation *out_head_relation,
                             kvb_fov out_fovs[8],
                             kvb_pose out_poses[8],
                             uint8_t out_rig_output[COMP_IPC_VIEW_RIG_OUTPUT_SIZE]);

KVB_EXTERN_C_END

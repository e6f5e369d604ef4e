// The service calls of the workspace, file-picker, modal-state and weave
// extensions: argument checks, one command each on the session's
// connection, the reply in the caller's shapes.
#include "ipc_client_workspace.h"
#include "ipc_client_compositor_internal.h"
#include "ipc_client_generated.h"
#include "ipc_connection.h"

#include "u_logging.h"
#include "u_weave_snap_grid.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

// These compile-time checks pin the shared record layouts. The byte buffers below copy exactly 88,
// 216, 20 and 40 bytes out of these structs, so a layout change stops the build instead of
// silently truncating or overreading.
KVB_CHECK_SIZE(struct comp_ipc_workspace_capture_result, 88);
KVB_CHECK_SIZE(struct comp_ipc_workspace_chrome_layout, 216);
KVB_CHECK_OFFSET(struct comp_ipc_workspace_chrome_layout, hit_region_count, 44);
KVB_CHECK_OFFSET(struct comp_ipc_workspace_chrome_layout, top_anchor, 208);
KVB_CHECK_SIZE(struct comp_ipc_workspace_cursor, 20);
KVB_CHECK_SIZE(struct comp_ipc_workspace_overlay, 40);

// The weave-submit record of command 104 without its trailing handle count
// (record offsets; the message adds the 4-byte command id in front).
struct weave_submit_record
{
	// x, y, width, height and rect_count fill bytes 0 to 19, and rects start at 20. With 16 bytes
	// per rect and has_overlay checked at 532, that gives room for 32 rects.
	int32_t x;
	int32_t y;
	uint32_t width;
	uint32_t height;
	uint32_t rect_count;
	int32_t rects[COMP_IPC_WEAVE_MAX_RECTS][4];
	// Only the flag and the overlay rect count travel in the record. The overlay texture itself
	// goes as the second handle.
	uint32_t has_overlay;
	uint32_t overlay_rect_count;
	uint32_t first;
	uint32_t view_count;
	uint32_t tile_columns;
	uint32_t tile_rows;
	uint32_t view_width;
	uint32_t view_height;
	uint32_t flat_rect_count;
	// Starts at 568, after flat_rect_count at 564, and runs to the checked size of 824, which
	// leaves room for 16 flat rects of 16 bytes each.
	int32_t flat_rects[COMP_IPC_WEAVE_MAX_FLAT_RECTS][4];
};
KVB_CHECK_SIZE(struct weave_submit_record, 824);
KVB_CHECK_OFFSET(struct weave_submit_record, has_overlay, 532);
KVB_CHECK_OFFSET(struct weave_submit_record, flat_rect_count, 564);

// The window-geometry record of command 103.
struct weave_geometry_record
{
	int32_t values[5];
	// When no logical origin is given this stays 0, and origin_x, origin_y and scale stay zeroed
	// by the memset.
	uint32_t has_logical_origin;
	int32_t origin_x;
	int32_t origin_y;
	float scale;
};
KVB_CHECK_SIZE(struct weave_geometry_record, 36);

// Returns NULL for a NULL compositor or when no IPC compositor lies behind it. Every command below
// turns that into KVB_ERROR_IPC_FAILURE.
static struct ipc_connection *
connection_of(kvb_compositor *xc)
{
	struct ipc_client_compositor *icc = xc != NULL ? ipc_client_compositor_of(xc) : NULL;
	return icc != NULL ? icc->ipc_c : NULL;
}

bool
comp_ipc_client_compositor_connection_closed(kvb_compositor *xc)
{
	struct ipc_connection *ipc_c = connection_of(xc);
	// Only a known connection whose pipe handle has been invalidated counts as closed. A NULL
	// compositor reports false.
	return ipc_c != NULL && ipc_c->imc.ipc_handle == INVALID_HANDLE_VALUE;
}

// Logs a failed call at the connection's level; answers ret.
static kvb_result
report(struct ipc_connection *ipc_c, const char *fn, kvb_result ret)
{
	// Failures are logged as warnings, and ret is passed through unchanged so each command can be
	// wrapped in a single return.
	if (ret != KVB_SUCCESS) {
		U_LOG_IFL_W(ipc_c->imc.log_level, "%s: kvb_result=%d", fn, (int)ret);
	}
	return ret;
}

// Declares ipc_c in the caller's scope, so it can appear only once per function and before any use
// of ipc_c. Most callers check and clear their outputs before it, so those outputs are defined
// even when there is no connection.
#define CONNECTION_OR_FAIL(xc)                                                                                         \
	struct ipc_connection *ipc_c = connection_of(xc);                                                              \
	if (ipc_c == NULL) {                                                                                           \
		return KVB_ERROR_IPC_FAILURE;                                                                          \
	}

/*
 *
 * Workspace control.
 *
 */

kvb_result
comp_ipc_client_compositor_workspace_activate(kvb_compositor *xc)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_activate(ipc_c));
}

kvb_result
comp_ipc_client_compositor_workspace_deactivate(kvb_compositor *xc)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_deactivate(ipc_c));
}

kvb_result
comp_ipc_client_compositor_workspace_get_state(kvb_compositor *xc, bool *out_active)
{
	// A bad argument returns the same code as a missing connection, so callers cannot tell the two
	// apart.
	if (out_active == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	uint8_t active = 0;
	kvb_result ret = ipc_call_workspace_get_state(ipc_c, &active);
	*out_active = ret == KVB_SUCCESS && active != 0;
	return report(ipc_c, __func__, ret);
}

kvb_result
comp_ipc_client_compositor_workspace_add_capture_client(kvb_compositor *xc, uint64_t window, uint32_t *out_client_id)
{
	if (out_client_id == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_add_capture_client(ipc_c, window, out_client_id));
}

kvb_result
comp_ipc_client_compositor_workspace_remove_capture_client(kvb_compositor *xc, uint32_t client_id)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_remove_capture_client(ipc_c, client_id));
}

kvb_result
comp_ipc_client_compositor_workspace_acquire_wakeup_event(kvb_compositor *xc, void **out_event)
{
	if (out_event == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_event = NULL;
	CONNECTION_OR_FAIL(xc);
	HANDLE handle = NULL;
	// Asks for at most one handle. On failure, any handle that did arrive is closed here so it
	// does not leak.
	kvb_result ret = ipc_call_workspace_acquire_wakeup_event(ipc_c, &handle, 1);
	if (ret != KVB_SUCCESS) {
		if (handle != NULL) {
			CloseHandle(handle);
		}
		return report(ipc_c, __func__, ret);
	}
	*out_event = handle;
	return KVB_SUCCESS;
}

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
                                                   float out_right_eye[3])
{
	// The name must end within 256 bytes. strnlen bounds the scan, so an unterminated buffer is
	// rejected rather than read past.
	if (name == NULL || strnlen(name, 256) >= 256) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	// A fixed, zero-filled 256-byte field always goes on the wire. Copying strlen bytes leaves the
	// terminator and padding from the zero fill.
	char prefix[256] = {0};
	memcpy(prefix, name, strlen(name));
	// 88 bytes matches the capture-result size checked above. The reply is copied into the typed
	// struct via memcpy, which avoids alignment assumptions on the raw buffer.
	uint8_t raw[88] = {0};
	kvb_result ret = ipc_call_workspace_capture_frame(ipc_c, prefix, flags, raw);
	// On failure no output is touched, so callers should not read them.
	if (ret != KVB_SUCCESS) {
		return report(ipc_c, __func__, ret);
	}
	struct comp_ipc_workspace_capture_result r;
	memcpy(&r, raw, sizeof(r));
// Every output is optional, and a NULL pointer simply skips that field.
#define HAND_OUT(out, value)                                                                                           \
	if ((out) != NULL) {                                                                                           \
		*(out) = (value);                                                                                      \
	}
	HAND_OUT(out_timestamp_ns, r.timestamp_ns);
	HAND_OUT(out_atlas_width, r.atlas_width);
	HAND_OUT(out_atlas_height, r.atlas_height);
	HAND_OUT(out_view_width, r.view_width);
	HAND_OUT(out_view_height, r.view_height);
	HAND_OUT(out_stage_flags, r.stage_flags);
	HAND_OUT(out_tile_columns, r.tile_columns);
	HAND_OUT(out_tile_rows, r.tile_rows);
	HAND_OUT(out_display_width_m, r.display_width_m);
	HAND_OUT(out_display_height_m, r.display_height_m);
#undef HAND_OUT
	// Each eye position is copied as a whole array of three floats.
	if (out_left_eye != NULL) {
		memcpy(out_left_eye, r.left_eye, sizeof(r.left_eye));
	}
	if (out_right_eye != NULL) {
		memcpy(out_right_eye, r.right_eye, sizeof(r.right_eye));
	}
	return KVB_SUCCESS;
}

kvb_result
comp_ipc_client_compositor_workspace_enumerate_clients(kvb_compositor *xc,
                                                       uint32_t capacity,
                                                       uint32_t *out_count,
                                                       uint32_t *out_ids)
{
	if (out_count == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_count = 0;
	CONNECTION_OR_FAIL(xc);
	ipc_client_list list;
	memset(&list, 0, sizeof(list));
	kvb_result ret = ipc_call_workspace_enumerate_clients(ipc_c, &list);
	if (ret != KVB_SUCCESS) {
		return report(ipc_c, __func__, ret);
	}
	// The service's count is clamped to the list's capacity, so a bad count cannot read past
	// list.ids.
	uint32_t n = list.count < IPC_MAX_CLIENTS ? list.count : IPC_MAX_CLIENTS;
	// A size query: with no buffer or zero capacity, the full count is returned and nothing is
	// copied.
	if (out_ids == NULL || capacity == 0) {
		*out_count = n;
		return KVB_SUCCESS;
	}
	// Copies min(capacity, n). For example, with capacity 2 and 5 clients, two ids are copied and
	// out_count is 2, so the result does not show that there were more.
	uint32_t copied = capacity < n ? capacity : n;
	memcpy(out_ids, list.ids, copied * sizeof(uint32_t));
	*out_count = copied;
	return KVB_SUCCESS;
}

// Maps a 14-word wire event onto the caller's 12-word event. Words 0 and 1 always carry over, and
// the rest are picked per type in word 0; an unknown type leaves only those two set. For type 0,
// wire words 2–6 go to 2–6, w8 to o7, w10 to o8, w11 becomes 0 or 1 in o9, and w12 and w13 go to
// o10 and o11, while w7 and w9 are dropped.
void
comp_ipc_workspace_input_event_convert(const uint32_t w[14], uint32_t o[12])
{
	// Zeroing first means every field a type does not set reads as 0.
	memset(o, 0, 12 * sizeof(uint32_t));
	o[0] = w[0];
	o[1] = w[1];
	switch (w[0]) {
	case 0:
		memcpy(&o[2], &w[2], 5 * sizeof(uint32_t));
		o[7] = w[8];
		o[8] = w[10];
		// Normalized to exactly 0 or 1 whatever nonzero value the service sent. Type 4 below
		// copies the same word as is.
		o[9] = w[11] != 0;
		o[10] = w[12];
		o[11] = w[13];
		break;
	case 1: memcpy(&o[2], &w[2], 6 * sizeof(uint32_t)); break;
	case 2:
		o[2] = w[2];
		o[3] = w[3] != 0;
		o[4] = w[4];
		break;
	case 3:
		o[2] = w[2];
		// Type 3 keeps only every other wire word: 2, 4, 6 and 8.
		o[3] = w[4];
		o[4] = w[6];
		o[5] = w[8];
		break;
	case 4:
		memcpy(&o[2], &w[2], 5 * sizeof(uint32_t));
		o[7] = w[8];
		o[8] = w[10];
		o[9] = w[11];
		o[10] = w[12];
		break;
	case 5: memcpy(&o[2], &w[2], 8 * sizeof(uint32_t)); break;
	case 6:
		o[2] = w[2];
		o[3] = w[3];
		break;
	case 7: memcpy(&o[2], &w[2], 10 * sizeof(uint32_t)); break;
	case 8:
	case 9:
	case 12: o[2] = w[2]; break;
	// Type 10 skips o[3], which stays 0 from the memset.
	case 10:
		o[2] = w[2];
		o[4] = w[4];
		o[5] = w[5];
		break;
	case 11:
		o[2] = w[2];
		o[3] = w[3] != 0;
		break;
	default: break;
	}
}

kvb_result
comp_ipc_client_compositor_workspace_enumerate_input_events(kvb_compositor *xc,
                                                            uint32_t capacity,
                                                            uint32_t *out_count,
                                                            void *out_events,
                                                            uint32_t stride,
                                                            uint32_t second_capacity)
{
	if (out_count == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_count = 0;
	CONNECTION_OR_FAIL(xc);
	// Any missing buffer, stride or second capacity forces a request for zero events, and the call
	// then returns success with out_count 0.
	if (out_events == NULL || stride == 0 || second_capacity == 0) {
		capacity = 0;
	}
	// want is the smallest of capacity, second_capacity and the wire maximum. For example,
	// capacity 100 and second_capacity 10 ask for 10 events.
	uint32_t want = capacity;
	if (second_capacity < want) {
		want = second_capacity;
	}
	if (want > COMP_IPC_WORKSPACE_MAX_INPUT_EVENTS) {
		want = COMP_IPC_WORKSPACE_MAX_INPUT_EVENTS;
	}
	uint32_t count = 0;
	uint32_t reserved = 0;
	// The stack buffer is sized for the wire maximum, and want never exceeds that maximum.
	uint8_t wire[COMP_IPC_WORKSPACE_MAX_INPUT_EVENTS * COMP_IPC_WORKSPACE_WIRE_EVENT_SIZE];
	memset(wire, 0, sizeof(wire));
	kvb_result ret = ipc_call_workspace_enumerate_input_events(ipc_c, want, &count, &reserved, wire);
	if (ret != KVB_SUCCESS) {
		return report(ipc_c, __func__, ret);
	}
	if (want == 0) {
		return KVB_SUCCESS;
	}
	// The service's count is clamped to want, so a larger reply cannot overrun the wire buffer or
	// the caller's array.
	uint32_t n = count < want ? count : want;
	for (uint32_t i = 0; i < n; i++) {
		uint32_t words[14];
		uint32_t converted[12];
		// The first 14 words of each wire slot are read through memcpy, so the slot needs no
		// alignment.
		memcpy(words, wire + i * COMP_IPC_WORKSPACE_WIRE_EVENT_SIZE, sizeof(words));
		comp_ipc_workspace_input_event_convert(words, converted);
		// Each converted event lands at i * stride. Only its first 48 bytes are written, and the
		// rest of each caller element is left as it was.
		memcpy((uint8_t *)out_events + (size_t)i * stride, converted, sizeof(converted));
	}
	*out_count = n;
	return KVB_SUCCESS;
}

kvb_result
comp_ipc_client_compositor_workspace_get_client_info(kvb_compositor *xc,
                                                     uint32_t client_id,
                                                     char *out_name,
                                                     uint32_t name_capacity,
                                                     uint64_t *out_pid,
                                                     uint32_t *out_admitted_class,
                                                     bool *out_focused,
                                                     bool *out_visible)
{
	CONNECTION_OR_FAIL(xc);
	ipc_client_info info;
	memset(&info, 0, sizeof(info));
	kvb_result ret = ipc_call_workspace_get_client_info(ipc_c, client_id, &info);
	if (ret != KVB_SUCCESS) {
		return report(ipc_c, __func__, ret);
	}
	if (out_name != NULL && name_capacity > 0) {
		// The name is capped at both the caller's room and 127 characters, and always terminated.
		// With capacity 10 and a 20-character name, 9 characters and a NUL are written.
		size_t room = name_capacity - 1;
		if (room > 127) {
			room = 127;
		}
		// Bounded by the field size, so a name the service left unterminated is not read past.
		size_t len = strnlen(info.application_name, sizeof(info.application_name));
		if (len > room) {
			len = room;
		}
		memcpy(out_name, info.application_name, len);
		out_name[len] = '\0';
	}
	if (out_pid != NULL) {
		*out_pid = (uint64_t)(int64_t)info.pid;
	}
	if (out_admitted_class != NULL) {
		*out_admitted_class = info.verified_class;
	}
	if (out_focused != NULL) {
		*out_focused = info.focused != 0;
	}
	if (out_visible != NULL) {
		*out_visible = info.visible != 0;
	}
	return KVB_SUCCESS;
}

kvb_result
comp_ipc_client_compositor_workspace_get_focused_client(kvb_compositor *xc, uint32_t *out_client_id)
{
	if (out_client_id == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_get_focused_client(ipc_c, out_client_id));
}

kvb_result
comp_ipc_client_compositor_workspace_set_focused_client(kvb_compositor *xc, uint32_t client_id)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_set_focused_client(ipc_c, client_id));
}

kvb_result
comp_ipc_client_compositor_workspace_get_window_pose(
    kvb_compositor *xc, uint32_t client_id, kvb_pose *out_pose, float *out_width_m, float *out_height_m)
{
	// All three outputs are required, because the command writes them directly.
	if (out_pose == NULL || out_width_m == NULL || out_height_m == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__,
	              ipc_call_workspace_get_window_pose(ipc_c, client_id, out_pose, out_width_m, out_height_m));
}

kvb_result
comp_ipc_client_compositor_workspace_set_window_pose(
    kvb_compositor *xc, uint32_t client_id, const kvb_pose *pose, float width_m, float height_m)
{
	if (pose == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_set_window_pose(ipc_c, client_id, pose, width_m, height_m));
}

kvb_result
comp_ipc_client_compositor_workspace_set_window_visibility(kvb_compositor *xc, uint32_t client_id, bool visible)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_set_window_visibility(ipc_c, client_id, visible ? 1 : 0));
}

kvb_result
comp_ipc_client_compositor_workspace_set_input_grab(kvb_compositor *xc, bool grab)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_set_input_grab(ipc_c, grab ? 1 : 0));
}

kvb_result
comp_ipc_client_compositor_workspace_pointer_capture_set(kvb_compositor *xc, uint32_t button, bool enabled)
{
	CONNECTION_OR_FAIL(xc);
	// The command takes the enabled flag before the button, the reverse of this function's
	// parameters.
	return report(ipc_c, __func__, ipc_call_workspace_pointer_capture_set(ipc_c, enabled ? 1 : 0, button));
}

kvb_result
comp_ipc_client_compositor_workspace_request_client_exit(kvb_compositor *xc, uint32_t client_id)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_request_client_exit(ipc_c, client_id));
}

kvb_result
comp_ipc_client_compositor_workspace_request_client_fullscreen(kvb_compositor *xc, uint32_t client_id, bool fullscreen)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_request_client_fullscreen(ipc_c, client_id, fullscreen ? 1 : 0));
}

kvb_result
comp_ipc_client_compositor_workspace_register_chrome_swapchain(kvb_compositor *xc,
                                                               uint32_t client_id,
                                                               uint32_t swapchain_id)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_register_chrome_swapchain(ipc_c, client_id, swapchain_id));
}

kvb_result
comp_ipc_client_compositor_workspace_unregister_chrome_swapchain(kvb_compositor *xc, uint32_t swapchain_id)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_unregister_chrome_swapchain(ipc_c, swapchain_id));
}

kvb_result
comp_ipc_client_compositor_workspace_set_chrome_layout(kvb_compositor *xc,
                                                       uint32_t client_id,
                                                       const struct comp_ipc_workspace_chrome_layout *layout)
{
	if (layout == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	// Sent as the raw 216 bytes of the layout struct, whose size and field offsets are checked
	// above.
	uint8_t record[216];
	memcpy(record, layout, sizeof(record));
	return report(ipc_c, __func__, ipc_call_workspace_set_chrome_layout(ipc_c, client_id, record));
}

kvb_result
comp_ipc_client_compositor_workspace_update_chrome_layer_pose(kvb_compositor *xc,
                                                              uint32_t client_id,
                                                              const kvb_pose *pose)
{
	if (pose == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_update_chrome_layer_pose(ipc_c, client_id, pose));
}

kvb_result
comp_ipc_client_compositor_workspace_set_client_frame_rate_cap(kvb_compositor *xc, uint32_t client_id, float rate)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_set_client_frame_rate_cap(ipc_c, client_id, rate));
}

kvb_result
comp_ipc_client_compositor_workspace_set_client_style(kvb_compositor *xc, uint32_t client_id, const float style[8])
{
	if (style == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	uint8_t record[32];
	// Eight floats are sent as a 32-byte record.
	memcpy(record, style, sizeof(record));
	return report(ipc_c, __func__, ipc_call_workspace_set_client_style(ipc_c, client_id, record));
}

kvb_result
comp_ipc_client_compositor_workspace_set_cursor(kvb_compositor *xc, const struct comp_ipc_workspace_cursor *cursor)
{
	if (cursor == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	uint8_t record[20];
	memcpy(record, cursor, sizeof(record));
	return report(ipc_c, __func__, ipc_call_workspace_set_cursor(ipc_c, record));
}

kvb_result
comp_ipc_client_compositor_workspace_set_cursor_depth(kvb_compositor *xc, float depth, bool enable, float fraction)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_set_cursor_depth(ipc_c, depth, enable ? 1 : 0, fraction));
}

kvb_result
comp_ipc_client_compositor_workspace_set_overlay(kvb_compositor *xc, const struct comp_ipc_workspace_overlay *overlay)
{
	if (overlay == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	uint8_t record[40];
	memcpy(record, overlay, sizeof(record));
	return report(ipc_c, __func__, ipc_call_workspace_set_overlay(ipc_c, record));
}

kvb_result
comp_ipc_client_compositor_workspace_set_reserved_keys(kvb_compositor *xc, const uint8_t keys[260])
{
	if (keys == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_set_reserved_keys(ipc_c, keys));
}

/*
 *
 * File pickers and the modal state.
 *
 */

kvb_result
comp_ipc_client_compositor_request_file_picker(kvb_compositor *xc,
                                               const uint8_t request[COMP_IPC_FILE_PICKER_REQUEST_SIZE],
                                               uint64_t *out_request_id)
{
	if (request == NULL || out_request_id == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_request_id = 0;
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_session_request_file_picker(ipc_c, request, out_request_id));
}

kvb_result
comp_ipc_client_compositor_workspace_get_file_picker_request(
    kvb_compositor *xc,
    uint64_t request_id,
    bool *out_present,
    uint32_t *out_client_id,
    uint8_t out_request[COMP_IPC_FILE_PICKER_REQUEST_SIZE])
{
	if (out_present == NULL || out_client_id == NULL || out_request == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	uint32_t found = 0;
	kvb_result ret = ipc_call_workspace_get_file_picker_request(ipc_c, request_id, &found, out_client_id, out_request);
	*out_present = ret == KVB_SUCCESS && found != 0;
	return report(ipc_c, __func__, ret);
}

kvb_result
comp_ipc_client_compositor_workspace_file_dialog_result(kvb_compositor *xc,
                                                        uint64_t request_id,
                                                        uint32_t status,
                                                        const uint8_t result[COMP_IPC_FILE_PICKER_RESULT_SIZE])
{
	if (result == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_workspace_file_dialog_result(ipc_c, request_id, status, result));
}

kvb_result
comp_ipc_client_compositor_set_modal_state(kvb_compositor *xc, bool modal)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_session_set_modal_state(ipc_c, modal ? 1 : 0));
}

/*
 *
 * The weave service.
 *
 */

kvb_result
comp_ipc_client_compositor_weave_bind_window(kvb_compositor *xc, uint64_t window)
{
	CONNECTION_OR_FAIL(xc);
	return report(ipc_c, __func__, ipc_call_weave_bind_window(ipc_c, window));
}

kvb_result
comp_ipc_client_compositor_weave_set_window_geometry(kvb_compositor *xc,
                                                     const int32_t values[5],
                                                     const struct comp_ipc_weave_logical_origin *origin)
{
	if (values == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	struct weave_geometry_record record;
	memset(&record, 0, sizeof(record));
	memcpy(record.values, values, sizeof(record.values));
	if (origin != NULL && origin->present) {
		record.has_logical_origin = 1;
		record.origin_x = origin->x;
		record.origin_y = origin->y;
		record.scale = origin->scale;
	}
	uint8_t raw[36];
	memcpy(raw, &record, sizeof(raw));
	return report(ipc_c, __func__, ipc_call_weave_set_window_geometry(ipc_c, raw));
}

// One handle out of a command that hands over at most one; outputs zeroed
// first, the handle dropped again when the call failed.
static kvb_result
one_handle_out(struct ipc_connection *ipc_c, const char *fn, kvb_result ret, HANDLE handle, void **out_handle)
{
	if (ret != KVB_SUCCESS) {
		if (handle != NULL) {
			CloseHandle(handle);
		}
		return report(ipc_c, fn, ret);
	}
	*out_handle = handle;
	return KVB_SUCCESS;
}

kvb_result
comp_ipc_client_compositor_weave_get_output(
    kvb_compositor *xc, bool *out_present, uint32_t *out_width, uint32_t *out_height, void **out_handle)
{
	if (out_present == NULL || out_width == NULL || out_height == NULL || out_handle == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_present = false;
	*out_width = 0;
	*out_height = 0;
	*out_handle = NULL;
	CONNECTION_OR_FAIL(xc);
	uint8_t available = 0;
	uint32_t width = 0, height = 0;
	HANDLE handle = NULL;
	// Presence and size are published only after the handle step succeeds, so they never describe
	// a handle that was just closed.
	kvb_result ret = ipc_call_weave_get_output(ipc_c, &available, &width, &height, &handle, 1);
	ret = one_handle_out(ipc_c, __func__, ret, handle, out_handle);
	if (ret == KVB_SUCCESS) {
		*out_present = available != 0;
		*out_width = width;
		*out_height = height;
	}
	return ret;
}

kvb_result
comp_ipc_client_compositor_weave_get_fence(kvb_compositor *xc, bool *out_present, void **out_handle)
{
	if (out_present == NULL || out_handle == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_present = false;
	*out_handle = NULL;
	CONNECTION_OR_FAIL(xc);
	uint8_t available = 0;
	HANDLE handle = NULL;
	kvb_result ret = ipc_call_weave_get_fence(ipc_c, &available, &handle, 1);
	ret = one_handle_out(ipc_c, __func__, ret, handle, out_handle);
	if (ret == KVB_SUCCESS) {
		*out_present = available != 0;
	}
	return ret;
}

kvb_result
comp_ipc_client_compositor_weave_set_screen_flat_regions(kvb_compositor *xc, uint32_t count, const int32_t *rects)
{
	// The count is bounded before any copy into the fixed record, and rects may be NULL only when
	// count is 0.
	if (count > COMP_IPC_WEAVE_MAX_SCREEN_FLAT_RECTS || (count > 0 && rects == NULL)) {
		return KVB_ERROR_IPC_FAILURE;
	}
	CONNECTION_OR_FAIL(xc);
	// The unused tail of the record stays zero.
	uint8_t record[128] = {0};
	if (count > 0) {
		memcpy(record, rects, (size_t)count * 4 * sizeof(int32_t));
	}
	return report(ipc_c, __func__, ipc_call_weave_set_screen_flat_regions(ipc_c, count, record));
}

kvb_result
comp_ipc_client_compositor_weave_snap_window_rect(kvb_compositor *xc,
                                                  int32_t origin_x,
                                                  int32_t origin_y,
                                                  int32_t target_x,
                                                  int32_t target_y,
                                                  bool *out_snapped,
                                                  int32_t *out_x,
                                                  int32_t *out_y)
{
	if (out_snapped == NULL || out_x == NULL || out_y == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_snapped = false;
	*out_x = target_x;
	*out_y = target_y;
	CONNECTION_OR_FAIL(xc);
	uint8_t snapped = 0;
	int32_t x = target_x, y = target_y;
	kvb_result ret = ipc_call_weave_snap_window_rect(ipc_c, origin_x, origin_y, target_x, target_y, &snapped, &x, &y);
	if (ret != KVB_SUCCESS) {
		return report(ipc_c, __func__, ret);
	}
	*out_snapped = snapped != 0;
	*out_x = x;
	*out_y = y;
	return KVB_SUCCESS;
}

// Reads a point-count reply that does not match the grid and throws it away,
// so that the next command reads its own answer.
static kvb_result
drain_points(struct ipc_connection *ipc_c, uint32_t n)
{
	// Each point takes 2 bytes on the wire. A count of zero or one above the drain limit cannot be
	// drained, so the stream is left as it is and IPC_FAILURE is returned.
	if (n == 0 || n > COMP_IPC_WEAVE_GRID_MAX_DRAIN_POINTS) {
		return KVB_ERROR_IPC_FAILURE;
	}
	uint8_t *scratch = malloc((size_t)n * 2);
	if (scratch == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_result ret = ipc_receive(&ipc_c->imc, scratch, (size_t)n * 2);
	free(scratch);
	// A successful drain still reports version skew, because the points did not fit the grid and
	// out_points was never filled.
	return ret == KVB_SUCCESS ? KVB_ERROR_IPC_VERSION_SKEW : ret;
}

kvb_result
comp_ipc_client_compositor_weave_snap_window_grid(kvb_compositor *xc,
                                                  const struct u_weave_snap_grid *grid,
                                                  int8_t *out_points,
                                                  bool *out_sampling_failed)
{
	if (grid == NULL || out_points == NULL || out_sampling_failed == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_sampling_failed = false;
	CONNECTION_OR_FAIL(xc);
	// The signed grid fields travel as their 32-bit patterns.
	const uint32_t values[6] = {(uint32_t)grid->origin_x, (uint32_t)grid->origin_y, (uint32_t)grid->first_x,
	                            (uint32_t)grid->first_y,  (uint32_t)grid->step_x,   (uint32_t)grid->step_y};
	// Computed in 64 bits so that count_x * count_y cannot wrap; for example, 70000 × 70000
	// exceeds 32 bits but still compares correctly with n.
	const uint64_t want = (uint64_t)grid->count_x * grid->count_y;

	// The lock is held across the send and every receive, so no other command's reply can
	// interleave with the point stream.
	os_mutex_lock(&ipc_c->mutex);
	uint8_t sampling_failed = 0;
	uint32_t n = 0;
	kvb_result ret = ipc_send_weave_snap_window_grid_locked(ipc_c, values, grid->count_x, grid->count_y);
	if (ret == KVB_SUCCESS) {
		ret = ipc_receive_weave_snap_window_grid_locked(ipc_c, &sampling_failed, &n);
		// Even a failed reply header must be followed up when n is nonzero, because the points
		// still follow in the stream and must be read or drained.
		if (ret == KVB_SUCCESS || n != 0) {
			if ((uint64_t)n == want) {
				// For a 3 × 4 grid, want is 12 and 24 bytes are read straight into out_points. The
				// sampling flag is published only when both the header and the points succeeded.
				kvb_result got = n > 0 ? ipc_receive(&ipc_c->imc, out_points, (size_t)n * 2) : KVB_SUCCESS;
				if (got != KVB_SUCCESS) {
					ret = got;
				} else if (ret == KVB_SUCCESS) {
					*out_sampling_failed = sampling_failed != 0;
				}
			} else {
				U_LOG_IFL_E(ipc_c->imc.log_level,
				            "weave_snap_window_grid: service sent %u points for a %u-point grid", n,
				            (uint32_t)want);
				// On a mismatch, out_points is left untouched and the reply is discarded.
				ret = drain_points(ipc_c, n);
			}
		}
	}
	// There is no early return between lock and unlock, so every path releases the mutex.
	os_mutex_unlock(&ipc_c->mutex);
	return report(ipc_c, __func__, ret);
}

// The count must be within max, and a NULL array is allowed only with a count of 0.
static bool
rects_ok(uint32_t count, const int32_t *rects, uint32_t max)
{
	return count <= max && (count == 0 || rects != NULL);
}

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
                                        kvb_eye_positions *out_eyes)
{
	// All arguments are validated before any output is written. xc is checked here as well, ahead
	// of the connection lookup.
	if (xc == NULL || out_woven == NULL || out_width == NULL || out_height == NULL || out_fence_value == NULL ||
	    out_eyes == NULL || !rects_ok(rect_count, rects, COMP_IPC_WEAVE_MAX_RECTS) ||
	    !rects_ok(overlay_rect_count, overlay_rects, COMP_IPC_WEAVE_MAX_RECTS) ||
	    !rects_ok(flat_rect_count, flat_rects, COMP_IPC_WEAVE_MAX_FLAT_RECTS)) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_woven = false;
	*out_width = 0;
	*out_height = 0;
	*out_fence_value = 0;
	// Outputs are zeroed before the connection check, and on a failed call they stay zeroed.
	memset(out_eyes, 0, sizeof(*out_eyes));
	CONNECTION_OR_FAIL(xc);

	struct weave_submit_record record;
	memset(&record, 0, sizeof(record));
	record.x = x;
	record.y = y;
	record.width = width;
	record.height = height;
	record.rect_count = rect_count;
	if (rect_count > 0) {
		memcpy(record.rects, rects, (size_t)rect_count * sizeof(record.rects[0]));
	}
	record.has_overlay = overlay_handle != NULL ? 1 : 0;
	record.overlay_rect_count = overlay_rect_count;
	record.first = first ? 1 : 0;
	// With no layout, or a view_count of 0, all five layout fields stay zero in the record.
	if (layout != NULL && layout->view_count != 0) {
		record.view_count = layout->view_count;
		record.tile_columns = layout->tile_columns;
		record.tile_rows = layout->tile_rows;
		record.view_width = layout->view_width;
		record.view_height = layout->view_height;
	}
	record.flat_rect_count = flat_rect_count;
	if (flat_rect_count > 0) {
		memcpy(record.flat_rects, flat_rects, (size_t)flat_rect_count * sizeof(record.flat_rects[0]));
	}

	HANDLE handles[2];
	uint32_t handle_count = 0;
	// The input handle is always sent and always first, with the global flag folded into its
	// value. The overlay handle follows only when present, so handle_count is 1 or 2.
	handles[handle_count++] =
	    input_is_global ? (HANDLE)((uintptr_t)input_handle | IPC_HANDLE_GLOBAL_BIT) : (HANDLE)input_handle;
	if (overlay_handle != NULL) {
		handles[handle_count++] =
		    overlay_is_global ? (HANDLE)((uintptr_t)overlay_handle | IPC_HANDLE_GLOBAL_BIT) : (HANDLE)overlay_handle;
	}

	// The 824-byte buffer matches the size checked for the record.
	uint8_t raw[824];
	memcpy(raw, &record, sizeof(raw));
	uint8_t woven = 0;
	uint32_t w = 0, h = 0;
	uint64_t fence_value = 0;
	kvb_eye_positions eyes;
	memset(&eyes, 0, sizeof(eyes));
	kvb_result ret = ipc_call_weave_submit(ipc_c, raw, handles, handle_count, &woven, &w, &h, &fence_value, &eyes);
	if (ret != KVB_SUCCESS) {
		return report(ipc_c, __func__, ret);
	}
	*out_woven = woven != 0;
	*out_width = w;
	*out_height = h;
	*out_fence_value = fence_value;
	*out_eyes = eyes;
	return KVB_SUCCESS;
}

/*
 *
 * The view rig.
 *
 */

static kvb_result
locate_views_rig(struct ipc_connection *ipc_c,
                 const char *fn,
                 const uint8_t rig[COMP_IPC_VIEW_RIG_REQUEST_SIZE],
                 int64_t at_timestamp_ns,
                 uint32_t view_count,
                 kvb_space_relation *out_head_relation,
                 kvb_fov out_fovs[8],
                 kvb_pose out_poses[8],
                 uint8_t out_rig_output[COMP_IPC_VIEW_RIG_OUTPUT_SIZE])
{
	// Shared by both entry points. A NULL connection from connection_of ends here without a log,
	// since report needs a connection.
	if (ipc_c == NULL || rig == NULL || out_head_relation == NULL || out_fovs == NULL || out_poses == NULL ||
	    out_rig_output == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return report(ipc_c, fn,
	              ipc_call_session_locate_views_rig(ipc_c, rig, at_timestamp_ns, view_count, out_head_relation,
	                                                out_fovs, out_poses, out_rig_output));
}

kvb_result
comp_ipc_client_compositor_locate_views_rig(kvb_compositor *xc,
                                            const uint8_t rig[COMP_IPC_VIEW_RIG_REQUEST_SIZE],
                                            int64_t at_timestamp_ns,
                                            uint32_t view_count,
                                            kvb_space_relation *out_head_relation,
                                            kvb_fov out_fovs[8],
                                            kvb_pose out_poses[8],
                                            uint8_t out_rig_output[COMP_IPC_VIEW_RIG_OUTPUT_SIZE])
{
	return locate_views_rig(connection_of(xc), __func__, rig, at_timestamp_ns, view_count, out_head_relation,
	                        out_fovs, out_poses, out_rig_output);
}

kvb_result
ipc_syscomp_locate_views_rig(kvb_system_compositor *xsysc,
                             const uint8_t rig[COMP_IPC_VIEW_RIG_REQUEST_SIZE],
                             int64_t at_timestamp_ns,
                             uint32_t view_count,
                             kvb_space_relation *out_head_relation,
                             kvb_fov out_fovs[8],
                             kvb_pose out_poses[8],
                             uint8_t out_rig_output[COMP_IPC_VIEW_RIG_OUTPUT_SIZE])
{
	// Only service system compositors are accepted, because the cast below treats xsysc as the
	// system member embedded in an ipc_client_compositor.
	if (xsysc == NULL || !xsysc->info.is_service) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// Steps back from the embedded system member to the enclosing ipc_client_compositor by
	// subtracting its offset.
	struct ipc_client_compositor *icc =
	    (struct ipc_client_compositor *)((char *)xsysc - offsetof(struct ipc_client_compositor, system));
	return locate_views_rig(icc->ipc_c, __func__, rig, at_timestamp_ns, view_count, out_head_relation, out_fovs,
	                        out_poses, out_rig_output);
}

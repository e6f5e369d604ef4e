// Sessions and their events.
//
// Everything that happens to a session outside the application's own calls
// reaches the OpenXR layer as a kvb_session_event: producers push into a
// kvb_session_event_sink, the session queues, and the OpenXR layer drains it
// through poll_events. The event, the session information and the visibility
// mask cross the pipe, so their layouts are fixed and checked below.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_layout.h"
#include "kvb_results.h"

KVB_EXTERN_C_BEGIN

/*
 *
 * Events.
 *
 */

// First 32-bit word of every kvb_session_event. 7 and 8 are not used.
enum kvb_session_event_type
{
	KVB_SESSION_EVENT_NONE = 0, // what poll_events gives when nothing is queued
	KVB_SESSION_EVENT_STATE_CHANGE = 1,
	KVB_SESSION_EVENT_OVERLAY_CHANGE = 2,
	KVB_SESSION_EVENT_LOSS_PENDING = 3,
	KVB_SESSION_EVENT_LOST = 4,
	KVB_SESSION_EVENT_DISPLAY_REFRESH_RATE_CHANGE = 5,
	KVB_SESSION_EVENT_REFERENCE_SPACE_CHANGE = 6,
	KVB_SESSION_EVENT_VISIBILITY_MASK_CHANGE = 9,
	KVB_SESSION_EVENT_USER_PRESENCE_CHANGE = 10,
	KVB_SESSION_EVENT_EXIT_REQUEST = 11, // the compositor's own window was closed
	KVB_SESSION_EVENT_RENDERING_MODE_CHANGE = 12,
	KVB_SESSION_EVENT_HARDWARE_DISPLAY_STATE_CHANGE = 13,
	KVB_SESSION_EVENT_FILE_PICKER_COMPLETE = 14,
	KVB_SESSION_EVENT_DISPLAY_MODE_REQUEST_DENIED = 15,
};

struct kvb_session_event_state_change
{
	uint32_t type;
	bool visible;
	bool focused;
};

struct kvb_session_event_overlay
{
	uint32_t type;
	bool visible; // the main application is visible
};

struct kvb_session_event_loss_pending
{
	uint32_t type;
	int64_t loss_time_ns; // when the session will be lost
};

struct kvb_session_event_lost
{
	uint32_t type;
};

struct kvb_session_event_display_refresh_rate_change
{
	uint32_t type;
	float from_display_refresh_rate_hz;
	float to_display_refresh_rate_hz;
};

struct kvb_session_event_reference_space_change
{
	uint32_t type;
	uint32_t ref_type; // enum kvb_reference_space_type
	int64_t timestamp_ns;
	kvb_pose pose_in_previous_space; // the new space in the old one
	bool pose_valid;
};

struct kvb_session_event_visibility_mask_change
{
	uint32_t type;
	uint32_t view_index;
};

struct kvb_session_event_user_presence_change
{
	uint32_t type;
	bool is_user_present;
};

struct kvb_session_event_exit_request
{
	uint32_t type;
};

struct kvb_session_event_rendering_mode_change
{
	uint32_t type;
	uint32_t previous_mode_index;
	uint32_t current_mode_index;
};

struct kvb_session_event_hardware_display_state_change
{
	uint32_t type;
	bool hardware_display_3d; // the panel's 3D optics are on
};

struct kvb_session_event_file_picker_complete
{
	uint32_t type;
	uint32_t result;
	uint64_t request_id;
	char path[256]; // at most 255 characters and the terminator
};

struct kvb_session_event_display_mode_request_denied
{
	uint32_t type;
	uint32_t requested_mode;
	uint32_t hardware_3d_state;
	uint32_t reason;
};

// One event (272 bytes): the type, then that type's payload; every byte not
// named by the payload is zero.
typedef union kvb_session_event {
	uint32_t type; // enum kvb_session_event_type
	struct kvb_session_event_state_change state;
	struct kvb_session_event_overlay overlay;
	struct kvb_session_event_loss_pending loss_pending;
	struct kvb_session_event_lost lost;
	struct kvb_session_event_display_refresh_rate_change display;
	struct kvb_session_event_reference_space_change ref_change;
	struct kvb_session_event_visibility_mask_change mask_change;
	struct kvb_session_event_user_presence_change presence_change;
	struct kvb_session_event_exit_request exit_request;
	struct kvb_session_event_rendering_mode_change rendering_mode_change;
	struct kvb_session_event_hardware_display_state_change hardware_display_state;
	struct kvb_session_event_file_picker_complete file_picker;
	struct kvb_session_event_display_mode_request_denied display_mode_denied;
	uint64_t raw[34];
} kvb_session_event;

typedef struct kvb_session_event_sink kvb_session_event_sink;

// Where events go. Sinks are embedded in their owner; the sink pointer is the
// address of the operation slot.
struct kvb_session_event_sink
{
	// Copies the event; the caller keeps its own. Any thread.
	kvb_result (*push_event)(kvb_session_event_sink *xses, const kvb_session_event *xse);
};

static inline kvb_result
kvb_session_event_sink_push(kvb_session_event_sink *xses, const kvb_session_event *xse)
{
	return xses->push_event(xses, xse);
}

/*
 *
 * Session.
 *
 */

typedef struct kvb_session kvb_session;

// A session of the runtime model.
struct kvb_session
{
	// Takes the oldest queued event out into *out_xse, or writes an all-zero
	// event of type NONE when nothing is queued. The application's thread.
	kvb_result (*poll_events)(kvb_session *xs, kvb_session_event *out_xse);
	// Frees the session and what it owns. Called once, last.
	void (*destroy)(kvb_session *xs);
};

static inline kvb_result
kvb_session_poll_events(kvb_session *xs, kvb_session_event *out_xse)
{
	return xs->poll_events(xs, out_xse);
}

// Destroys the session the pointer holds and clears the pointer.
static inline void
kvb_session_destroy(kvb_session **xs_ptr)
{
	kvb_session *xs = *xs_ptr;
	if (xs == NULL) {
		return;
	}
	xs->destroy(xs);
	*xs_ptr = NULL;
}

// What the OpenXR layer tells the system about a new session (200 bytes,
// zeroed then filled; crosses the pipe whole). Window handles are Windows
// HANDLE/HWND values.
typedef struct kvb_session_info
{
	bool is_overlay;
	uint64_t flags;   // the overlay's create flags
	uint32_t z_order; // the overlay's placement
	void *external_window_handle;
	bool exclude_from_capture;
	bool depth_budget_enabled;
	void *readback_callback; // function of the window binding, may be null
	void *readback_userdata;
	void *shared_texture_handle;
	bool bridge;               // a headless display-info relay
	bool workspace_controller; // the spatial-workspace controller
	bool present_owner;        // the client presents its own output
	char application_name[128];
	uint8_t reserved[5];
} kvb_session_info;

/*
 *
 * Visibility masks.
 *
 */

// The values of the OpenXR visibility mask types.
enum kvb_visibility_mask_type
{
	KVB_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH = 1,
	KVB_VISIBILITY_MASK_TYPE_VISIBLE_TRIANGLE_MESH = 2,
	KVB_VISIBILITY_MASK_TYPE_LINE_LOOP = 3,
};

// One allocation of 12 + 4 x index_count + 8 x vertex_count bytes: the header,
// then the indices, then the vertices {x, y}: tangents of the view's angles
// (points on the plane at distance 1). The receiver frees it with one free().
typedef struct kvb_visibility_mask
{
	uint32_t type; // enum kvb_visibility_mask_type
	uint32_t index_count;
	uint32_t vertex_count;
} kvb_visibility_mask;

static inline uint32_t *
kvb_visibility_mask_get_indices(const kvb_visibility_mask *mask)
{
	return (uint32_t *)((uint8_t *)mask + sizeof(kvb_visibility_mask));
}

// Vertices as x, y pairs.
static inline float *
kvb_visibility_mask_get_vertices(const kvb_visibility_mask *mask)
{
	return (float *)((uint8_t *)mask + sizeof(kvb_visibility_mask) + sizeof(uint32_t) * mask->index_count);
}

static inline size_t
kvb_visibility_mask_get_size(const kvb_visibility_mask *mask)
{
	return sizeof(kvb_visibility_mask) + sizeof(uint32_t) * mask->index_count + sizeof(float) * 2 * mask->vertex_count;
}

KVB_EXTERN_C_END

KVB_CHECK_SIZE(kvb_session_event, 272);
KVB_CHECK_OFFSET(kvb_session_event, type, 0);
KVB_CHECK_OFFSET(kvb_session_event, state.visible, 4);
KVB_CHECK_OFFSET(kvb_session_event, state.focused, 5);
KVB_CHECK_OFFSET(kvb_session_event, overlay.visible, 4);
KVB_CHECK_OFFSET(kvb_session_event, loss_pending.loss_time_ns, 8);
KVB_CHECK_OFFSET(kvb_session_event, display.from_display_refresh_rate_hz, 4);
KVB_CHECK_OFFSET(kvb_session_event, display.to_display_refresh_rate_hz, 8);
KVB_CHECK_OFFSET(kvb_session_event, ref_change.ref_type, 4);
KVB_CHECK_OFFSET(kvb_session_event, ref_change.timestamp_ns, 8);
KVB_CHECK_OFFSET(kvb_session_event, ref_change.pose_in_previous_space, 16);
KVB_CHECK_OFFSET(kvb_session_event, ref_change.pose_valid, 44);
KVB_CHECK_OFFSET(kvb_session_event, mask_change.view_index, 4);
KVB_CHECK_OFFSET(kvb_session_event, presence_change.is_user_present, 4);
KVB_CHECK_OFFSET(kvb_session_event, rendering_mode_change.previous_mode_index, 4);
KVB_CHECK_OFFSET(kvb_session_event, rendering_mode_change.current_mode_index, 8);
KVB_CHECK_OFFSET(kvb_session_event, hardware_display_state.hardware_display_3d, 4);
KVB_CHECK_OFFSET(kvb_session_event, file_picker.result, 4);
KVB_CHECK_OFFSET(kvb_session_event, file_picker.request_id, 8);
KVB_CHECK_OFFSET(kvb_session_event, file_picker.path, 16);
KVB_CHECK_OFFSET(kvb_session_event, display_mode_denied.requested_mode, 4);
KVB_CHECK_OFFSET(kvb_session_event, display_mode_denied.hardware_3d_state, 8);
KVB_CHECK_OFFSET(kvb_session_event, display_mode_denied.reason, 12);

KVB_CHECK_SIZE(kvb_session_info, 200);
KVB_CHECK_OFFSET(kvb_session_info, is_overlay, 0);
KVB_CHECK_OFFSET(kvb_session_info, flags, 8);
KVB_CHECK_OFFSET(kvb_session_info, z_order, 16);
KVB_CHECK_OFFSET(kvb_session_info, external_window_handle, 24);
KVB_CHECK_OFFSET(kvb_session_info, exclude_from_capture, 32);
KVB_CHECK_OFFSET(kvb_session_info, depth_budget_enabled, 33);
KVB_CHECK_OFFSET(kvb_session_info, readback_callback, 40);
KVB_CHECK_OFFSET(kvb_session_info, readback_userdata, 48);
KVB_CHECK_OFFSET(kvb_session_info, shared_texture_handle, 56);
KVB_CHECK_OFFSET(kvb_session_info, bridge, 64);
KVB_CHECK_OFFSET(kvb_session_info, workspace_controller, 65);
KVB_CHECK_OFFSET(kvb_session_info, present_owner, 66);
KVB_CHECK_OFFSET(kvb_session_info, application_name, 67);

KVB_CHECK_SIZE(kvb_visibility_mask, 12);

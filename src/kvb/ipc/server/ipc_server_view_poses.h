// The service's view poses for its clients: built from the display
// processor's predicted eyes and the physical size of the client's window,
// so that each view looks through the screen rectangle the client is shown
// in. The view-pose handlers ask it first and fall back to the head device.
#pragma once

#include "ipc_server.h"

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Sizes of the view-rig request and of the rig output of the locate call.
#define IPC_VIEW_RIG_REQUEST_SIZE 84
#define IPC_VIEW_RIG_OUTPUT_SIZE 288

// Most views the builder computes (the fixed replies hold this many).
#define IPC_PQ_MAX_VIEWS 8

// What the builder asks of the service compositor. The service uses
// ipc_pq_service_sources; tests put a fake in its place. A null entry
// answers "none".
struct ipc_pq_sources
{
	bool (*is_d3d11_service)(kvb_system_compositor *xsysc);
	// The first two predicted eyes for the client.
	bool (*eye_pair)(kvb_system_compositor *xsysc, kvb_compositor *xc, kvb_vec3 *out_left, kvb_vec3 *out_right);
	bool (*eyes_full)(kvb_system_compositor *xsysc, kvb_compositor *xc, kvb_eye_positions *out_eyes);
	bool (*window_metrics)(kvb_system_compositor *xsysc, kvb_compositor *xc, kvb_dp_window_metrics *out);
	// Metrics computed from the client's own window.
	bool (*compute_window_metrics)(kvb_system_compositor *xsysc, kvb_compositor *xc, kvb_dp_window_metrics *out);
	// The whole panel as the window.
	bool (*display_metrics)(kvb_system_compositor *xsysc, kvb_dp_window_metrics *out);
	bool (*display_dimensions)(kvb_system_compositor *xsysc, float *out_width_m, float *out_height_m);
	// The client's window is its own 3D window: the one the service made
	// for it, not one the application brought.
	bool (*is_client_3d)(kvb_system_compositor *xsysc, kvb_compositor *xc);
	bool (*workspace_mode)(kvb_system_compositor *xsysc);
	bool (*workspace_view_rig)(kvb_system_compositor *xsysc, kvb_view_rig *out_rig);
};

extern const struct ipc_pq_sources ipc_pq_service_sources;

// Replaces the sources (null restores the service's); for tests.
void
ipc_pq_set_sources(const struct ipc_pq_sources *sources);

// True when it filled the head relation, the FOVs and the poses of
// view_count views (1 to 8). rig_request (84 bytes) and rig_output (288
// bytes) may be null. head is the device the caller named (the client's
// head device).
bool
ipc_try_get_pq_view_poses(struct ipc_client_state *ics,
                          kvb_compositor *xc,
                          kvb_device *head,
                          const kvb_vec3 *default_eye_relation,
                          int64_t at_timestamp_ns,
                          uint32_t view_count,
                          const uint8_t *rig_request,
                          uint8_t *rig_output,
                          kvb_space_relation *out_head_relation,
                          kvb_fov *out_fovs,
                          kvb_pose *out_poses);

// Completes views first_view .. view_count - 1 (never beyond view 7) from
// view 0 and the head device's display views; views the head device has no
// display view for take view 0's FOV at view 0's position.
void
ipc_fill_remaining_views(kvb_device *head, uint32_t first_view, uint32_t view_count, kvb_fov *fovs, kvb_pose *poses);

KVB_EXTERN_C_END

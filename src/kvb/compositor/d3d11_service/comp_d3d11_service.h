// The service's D3D11 multi-client compositor: what the service's IPC server
// asks of it.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_display_processor.h"
#include "kvb_system.h"

#include <stdbool.h>

KVB_EXTERN_C_BEGIN

// Creates the service's system compositor for the head device.
kvb_result
comp_d3d11_service_create_system(kvb_device *head,
                                 kvb_system_devices *xsysd,
                                 kvb_system *xsys,
                                 kvb_system_compositor **out_xsysc);

// The client compositor the workspace has focused; NULL when none (or when
// the system compositor is not the D3D11 service compositor).
kvb_compositor *
comp_d3d11_service_get_focused_compositor(kvb_system_compositor *xsysc);

void
comp_d3d11_service_set_workspace_mode(kvb_system_compositor *xsysc, bool enabled);

void
comp_d3d11_service_deactivate_workspace(kvb_system_compositor *xsysc);

// Whether the system compositor is this compositor (the service may run
// another one, such as the null compositor).
bool
comp_d3d11_service_is_d3d11_service(kvb_system_compositor *xsysc);

// The metrics of the client's window; false when there are none.
bool
comp_d3d11_service_get_window_metrics(kvb_system_compositor *xsysc,
                                      kvb_compositor *xc,
                                      kvb_dp_window_metrics *out_metrics);

// The panel's predicted eye positions, without a client.
bool
comp_d3d11_service_get_system_eye_positions(kvb_system_compositor *xsysc, kvb_eye_positions *out_eyes);

// The workspace controller's display-mode flip: queued for the render thread;
// false without a multi-compositor (the caller falls back).
bool
comp_d3d11_service_workspace_request_mode_flip(kvb_system_compositor *xsysc, uint32_t target);

// Sets the workspace's view-rig override, or clears it for a null rig.
bool
comp_d3d11_service_set_workspace_view_rig(kvb_system_compositor *xsysc, const kvb_view_rig *rig);

// The session handler's choice of how the session's frames travel (the
// transport word's choice) and the application's process, duplicated for the
// compositor, which closes it (may be null). Until it is called a session uses
// the best way the service offers.
void
comp_d3d11_service_set_session_transport(kvb_compositor *xc, uint32_t transport_kind, void *client_process);

// The per-client compositor's part of the layer-sync commands and of the
// getters of its shared objects. Each answers false (or does nothing) for a
// compositor that is not a D3D11 service compositor; the handles stay the
// compositor's (the reply duplicates them).
void
comp_d3d11_service_compositor_set_workspace_sync_value(kvb_compositor *xc, uint64_t value);

bool
comp_d3d11_service_compositor_get_workspace_sync_fence(kvb_compositor *xc, void **out_handle);

bool
comp_d3d11_service_compositor_get_read_done_fence(kvb_compositor *xc, void **out_handle);

// The frame throttle's event: signalled while the client's next commit may
// replace the picture the service holds at once, reset while that commit
// would wait for the picture's weave. The client waits on it (with the
// throttle's bound) before it commits, so no call of its waits behind that.
bool
comp_d3d11_service_compositor_get_throttle_event(kvb_compositor *xc, void **out_handle);

// The shared three-slice output of a transparent session, its size and the
// window it belongs to.
bool
comp_d3d11_service_compositor_get_transparent_output(
    kvb_compositor *xc, void **out_handle, uint32_t *out_width, uint32_t *out_height, uint64_t *out_hwnd);

bool
comp_d3d11_service_compositor_get_transparent_output_fence(kvb_compositor *xc, void **out_handle);

// The eye positions for the client (its own display processor's, else the
// panel's); false when there are none.
bool
comp_d3d11_service_get_predicted_eye_positions_full_for_client(kvb_system_compositor *xsysc,
                                                               kvb_compositor *xc,
                                                               kvb_eye_positions *out_eyes);

// Under host memory a service swapchain's kvb_swapchain_native carries, with
// image_count 1, the ring's file mapping in images[0] (size: the mapping's
// bytes) and its frame event in images[1] (size 0): the swapchain_create
// reply duplicates both into the application.
#define COMP_D3D11_SERVICE_RING_HANDLES 2

// Captures the atlas to files named from path_prefix inside the captures
// folder (flags 1: the composed workspace, 2: the active client's
// projection, which decides when both are set) and fills the 88-byte
// result; true when the PNG was written (comp_d3d11_service_atlas_capture.h).
bool
comp_d3d11_service_capture_frame(kvb_system_compositor *xsysc,
                                 const char *path_prefix,
                                 uint32_t flags,
                                 uint8_t out_result[88]);

// The same for an application's own compositor xc: only its projection
// atlas (flags must hold 2; the composed workspace is never its source).
bool
comp_d3d11_service_capture_own_frame(kvb_system_compositor *xsysc,
                                     kvb_compositor *xc,
                                     const char *path_prefix,
                                     uint32_t flags,
                                     uint8_t out_result[88]);

KVB_EXTERN_C_END

// What clients and the IPC server ask of the service about the panel, a
// client's window and the viewer's eyes, and the service's status flags.
// The window-metrics query, the eye-position query without a client and
// the full eye-position query are declared in comp_d3d11_service.h.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct d3d11_service_system;
struct d3d11_service_compositor;

// The active client: the focused one of the listed clients (null for none).
// Takes the client-list lock.
struct d3d11_service_compositor *
service_active_client(struct d3d11_service_system *sys);

// The metrics of the client's window on the desktop: the bound present-owner
// window when live, else the application's window when live, else the
// client's own output window. False (valid 0) without a window or panel size.
bool
comp_d3d11_service_compute_window_metrics(kvb_system_compositor *xsysc,
                                          kvb_compositor *xc,
                                          kvb_dp_window_metrics *out_metrics);

// The panel as the serving display processor reports it, the window equal
// to the panel, every offset and orientation word 0.
bool
comp_d3d11_service_get_display_metrics(kvb_system_compositor *xsysc, kvb_dp_window_metrics *out_metrics);

// The panel's size in metres: the display processor's answer, else the
// system's panel information.
bool
comp_d3d11_service_get_display_dimensions(kvb_system_compositor *xsysc, float *out_width_m, float *out_height_m);

// Both eyes (x, y, z) when the full query gives a valid record.
bool
comp_d3d11_service_get_predicted_eye_positions_for_client(kvb_system_compositor *xsysc,
                                                          kvb_compositor *xc,
                                                          float out_left[3],
                                                          float out_right[3]);

// Whether the client (or, for null, the active client) is shown in 3D.
bool
comp_d3d11_service_is_client_3d(kvb_system_compositor *xsysc, kvb_compositor *xc);

// The device-lost latch; false for null.
bool
comp_d3d11_service_is_device_lost(kvb_system_compositor *xsysc);

// The panel processor's health (0 ok, 1 degraded, 2 stale); 0 for null.
int32_t
comp_d3d11_service_get_dp_health(kvb_system_compositor *xsysc);

// True unless the legacy standalone path is in force; false for null.
bool
comp_d3d11_service_is_multi_pipeline(kvb_system_compositor *xsysc);

// Stores the client's process id (session creation).
void
comp_d3d11_service_compositor_set_client_pid(kvb_compositor *xc, uint32_t pid);

KVB_EXTERN_C_END

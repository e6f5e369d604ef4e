// The service's compositor as seen from the runtime library: what the OpenXR
// state tracker asks of the IPC client compositor and of the service's
// system compositor beyond the compositor interface.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"

KVB_EXTERN_C_BEGIN

struct ipc_connection;

// The service's system compositor behind the connection, with its
// information fetched. The service allocates every swapchain image: the
// instance passes no image allocator (NULL).
kvb_result
ipc_client_create_system_compositor(struct ipc_connection *ipc_c,
                                    void *image_allocator,
                                    kvb_system_compositor **out_xsysc);

// The session's native compositor in the service (creates the session there).
kvb_result
ipc_client_create_native_compositor(kvb_system_compositor *xsysc,
                                    const kvb_session_info *xsi,
                                    kvb_compositor_native **out_xcn);

// Sends the rendering-mode index to the service's compositor.
void
comp_ipc_client_compositor_request_rendering_mode(kvb_compositor *xc, uint32_t mode_index);

bool
comp_ipc_client_compositor_get_predicted_eye_positions(kvb_compositor *xc, kvb_eye_positions *out_eyes);

// The service's answer's valid flag; false without a connection.
bool
comp_ipc_client_compositor_get_window_metrics(kvb_compositor *xc, kvb_dp_window_metrics *out_metrics);

// Asks the service for a 2D/3D switch; the answer is not waited for.
void
comp_ipc_client_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

void
comp_ipc_client_compositor_set_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode);

bool
ipc_syscomp_get_predicted_eye_positions(kvb_system_compositor *xsysc, kvb_eye_positions *out_eyes);

KVB_EXTERN_C_END

// The service's D3D11 multi-client compositor: what the service's IPC server
// asks of it.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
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

KVB_EXTERN_C_END

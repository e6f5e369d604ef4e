// The service compositor's workspace calls that the session handlers make:
// which workspace slot holds a client's compositor, a client window's modal
// state, and file-picker requests queued for the workspace controller.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The workspace slot (0 to 23) that holds the compositor, -1 if none.
int32_t
comp_d3d11_service_workspace_find_slot(kvb_system_compositor *xsysc, kvb_compositor *xc);

// Records whether the slot's client window shows a modal dialog.
void
comp_d3d11_service_set_client_modal_state(kvb_system_compositor *xsysc, int32_t slot, bool modal);

// Queues a 912-byte file-picker request of the slot's client for the
// workspace controller.
kvb_result
comp_d3d11_service_workspace_post_file_picker_request(kvb_system_compositor *xsysc,
                                                      int32_t slot,
                                                      const uint8_t request[912],
                                                      uint64_t *out_request_id);

KVB_EXTERN_C_END

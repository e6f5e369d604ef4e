// What the multi-compositor's round calls of the workspace while it is
// active: the command queue, the display-mode flip and the compose of every
// visible window into the combined atlas. The flip is
// comp_d3d11_service_flip.cpp; the compose is
// comp_d3d11_service_compose.cpp.
#pragma once

#include "kvb_compiler.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct d3d11_service_system;
struct d3d11_multi_compositor;

// Runs the queued workspace commands on the render thread.
void
service_ws_cmd_drain(struct d3d11_service_system *sys);

// Starts a display-mode flip to the target rendering mode (origin slot -1:
// the workspace controller asked).
void
multi_compositor_request_mode_flip(struct d3d11_service_system *sys, uint32_t target_mode, int32_t origin_slot);

// Advances a pending display-mode flip by one round.
void
multi_compositor_apply_pending_mode_flip(struct d3d11_service_system *sys);

// Clears the combined atlas and composes every visible slot into it.
void
multi_compositor_compose(struct d3d11_service_system *sys, struct d3d11_multi_compositor *mc);

KVB_EXTERN_C_END

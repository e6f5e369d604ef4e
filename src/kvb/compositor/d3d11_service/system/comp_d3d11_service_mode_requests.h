// Who may change the panel's 2D/3D state and the head's rendering mode, and
// how a granted change travels: application requests are granted only to the
// client holding the lease (a refusal goes back to that client alone as a
// "mode request denied" event), service-driven changes always pass, and
// every granted change runs on the render thread when it runs, else at
// once. Also the 2D failsafe when a client leaves, 3D forced for a
// present-owner that weaves while the panel stays 2D, and 3D forced by the
// workspace controller.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct d3d11_service_system;
struct d3d11_service_compositor;

// Why an application's request was refused (0: granted).
enum svc_mode_denial
{
	SVC_MODE_GRANTED = 0,
	SVC_MODE_DENIED_WORKSPACE = 1, // the workspace controller owns the display mode
	SVC_MODE_DENIED_NO_LEASE = 2,  // the client does not hold the lease
	SVC_MODE_DENIED_NO_DP = 3,     // no display processor, device lost, or no head with display parts
	SVC_MODE_DENIED_REFUSED = 4,   // the mode transition was refused
	SVC_MODE_DENIED_BRIDGE = 5,    // a bridge client drives the window
};

// The first reason that applies, in the order service-driven, workspace,
// bridge, lease, then whether a display processor and a head can take it.
enum svc_mode_denial
svc_mode_request_reason(bool service_driven, bool workspace_active, bool bridge_active, bool lease_held, bool can_apply);

// Takes the client's pending requests (exchanged with -1) and applies them:
// true when granted (the transition applied or queued); a refusal pushes a
// "mode request denied" event to this client only. may_withdraw lets a 2D
// request withdraw the client's published weave wish first (the caller then
// holds the render mutex).
bool
service_apply_pending_mode(struct d3d11_service_system *sys,
                           struct d3d11_service_compositor *c,
                           bool bridge_active,
                           bool service_driven,
                           bool may_withdraw);

// Pushes the "mode request denied" event (content, hardware, reason) to the
// client's own sink and logs it.
void
push_mode_request_denied(struct d3d11_service_compositor *c, int32_t content, int32_t hw, uint32_t reason);

// On the legacy path or while the render thread is not running: the
// transition at once (its result). Otherwise queued for the render thread
// (true).
bool
service_request_mode_transition(struct d3d11_service_system *sys,
                                struct d3d11_service_compositor *c,
                                int32_t target_mode,
                                bool hardware_3d,
                                bool skip_dp,
                                const char *name);

// Whether a bridge client drives the client's window (its own service
// window, else the service's output window); only after a relay session
// was seen.
bool
service_bridge_active_for(struct d3d11_service_system *sys, struct d3d11_service_compositor *c);

// The panel back to 2D when the leaving client was the last one wanting 3D,
// given the survivors' count and whether one of them weaves through the
// service (svc_count_3d_survivors). Caller holds the render mutex.
void
service_failsafe_hardware_2d_on_teardown(struct d3d11_service_system *sys,
                                         struct d3d11_service_compositor *leaving,
                                         uint32_t survivors,
                                         bool any_owner);

// The clients that stay when leaving goes: occupied slots, then listed
// clients that weave through the service (pipeline) or own a display
// processor (legacy path). *any_present_owner (may be null) tells whether
// one of them weaves through the service.
uint32_t
svc_count_3d_survivors(struct d3d11_service_system *sys, struct d3d11_service_compositor *leaving, bool *any_present_owner);

// One submitted frame of a present-owner: from the 90th on, while the panel
// stays 2D and the client holds the lease without having asked for 2D, a 3D
// mode is requested. The caller holds the render mutex.
void
weave_force_3d_if_needed(struct d3d11_service_system *sys, struct d3d11_service_compositor *c);

// The submit from which a present-owner's frames force 3D.
#define SVC_WEAVE_FORCE_3D_SUBMITS 90u

// The workspace controller's 3D: mode 1 through the mode flip; false when
// there is no head with two modes or, at mode 1 already, no display
// processor yet (the caller retries once it is attached).
bool
comp_d3d11_service_force_display_3d(kvb_system_compositor *xsysc);

KVB_EXTERN_C_END

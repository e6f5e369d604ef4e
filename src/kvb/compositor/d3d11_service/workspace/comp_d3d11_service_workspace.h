// The service compositor's workspace calls that the IPC handlers make: which
// workspace slot holds a client's compositor, a client window's modal state,
// file-picker requests queued for the workspace controller, and the
// controller's control interface (queries, window geometry and requests
// queued for the render thread, the stored presentation parameters of the
// windows, the cursor and the overlays, and the input plumbing).
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_defines.h"

#include <stdbool.h>
#include <stddef.h>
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

/*
 * Control interface of the workspace controller. Every call takes the
 * service's system compositor first and answers false or -1 for a null
 * system or a null required pointer. "Workspace required": workspace mode on
 * and the multi-compositor made; slots are 0..23, taken unsigned.
 */

// The chrome-layout record as the controller sends it (216 bytes).
#define COMP_D3D11_SERVICE_CHROME_LAYOUT_SIZE 216
#define COMP_D3D11_SERVICE_CHROME_HIT_REGIONS 8
#define COMP_D3D11_SERVICE_OVERLAYS_MAX 16
#define COMP_D3D11_SERVICE_RESERVED_KEYS_MAX 32
// The smallest window side in metres a pose command carries.
#define COMP_D3D11_SERVICE_MIN_WINDOW_M 0.02f

// Queries (under the render lock).
bool
comp_d3d11_service_workspace_get_slot_info(kvb_system_compositor *xsysc,
                                           int32_t slot,
                                           char *name,
                                           size_t name_size,
                                           uint64_t *out_pid,
                                           bool *out_visible,
                                           bool *out_focused);

bool
comp_d3d11_service_workspace_get_slot_pose(kvb_system_compositor *xsysc,
                                           int32_t slot,
                                           kvb_pose *out_pose,
                                           float *out_width,
                                           float *out_height);

bool
comp_d3d11_service_get_window_pose_for_compositor(kvb_system_compositor *xsysc,
                                                  kvb_compositor *xc,
                                                  kvb_pose *out_pose,
                                                  float *out_width,
                                                  float *out_height);

int32_t
comp_d3d11_service_workspace_get_focused_slot(kvb_system_compositor *xsysc);

bool
comp_d3d11_service_workspace_get_client_state(kvb_system_compositor *xsysc,
                                              kvb_compositor *xc,
                                              bool *out_visible,
                                              bool *out_focused);

// Window geometry, visibility, focus and requests: queued for the render
// thread (or applied at once when the queue cannot take them).
bool
comp_d3d11_service_workspace_set_pose_for_compositor(kvb_system_compositor *xsysc,
                                                     kvb_compositor *xc,
                                                     const kvb_pose *pose,
                                                     float width,
                                                     float height);

bool
comp_d3d11_service_workspace_set_window_pose(
    kvb_system_compositor *xsysc, int32_t slot, const kvb_pose *pose, float width, float height);

bool
comp_d3d11_service_workspace_set_visibility_for_compositor(kvb_system_compositor *xsysc,
                                                           kvb_compositor *xc,
                                                           bool visible);

bool
comp_d3d11_service_workspace_set_window_visibility(kvb_system_compositor *xsysc, int32_t slot, bool visible);

bool
comp_d3d11_service_workspace_set_client_frame_rate_cap(kvb_system_compositor *xsysc, kvb_compositor *xc, float hz);

// Slot -1 clears the focus.
void
comp_d3d11_service_workspace_set_focused_client(kvb_system_compositor *xsysc, int32_t slot);

// 0, else -1.
int
comp_d3d11_service_workspace_request_client_exit(kvb_system_compositor *xsysc, int32_t slot);

// The exit request of an application's compositor (0 while it holds a
// slot, else -1): addressed to the compositor, so that a slot it leaves
// before the request is applied passes nothing to the slot's next occupant.
int
comp_d3d11_service_workspace_request_compositor_exit(kvb_system_compositor *xsysc, kvb_compositor *xc);

// 0 for an occupied slot while the workspace is on, else -1; the flag is
// not acted on.
int
comp_d3d11_service_workspace_request_client_fullscreen(kvb_system_compositor *xsysc, int32_t slot, bool fullscreen);

void
comp_d3d11_service_set_input_grab(kvb_system_compositor *xsysc, bool grab);

// The empty-workspace screen's depth effect: each eye's tile shifted apart
// and softened so that the screen floats. Workspace required; queued like
// the other requests (never dropped from a full queue).
bool
comp_d3d11_service_workspace_set_depth_effect(kvb_system_compositor *xsysc, bool on);

// Stored presentation parameters (under the render lock; the compose draws
// them).
bool
comp_d3d11_service_workspace_set_client_style(kvb_system_compositor *xsysc, int32_t slot, const float style[8]);

// 0, or -1 for a free slot. The slot holds a reference on the swapchain
// until it is replaced or unregistered.
int
comp_d3d11_service_workspace_register_chrome_swapchain_by_slot(
    kvb_system_compositor *xsysc, int32_t slot, uint32_t client_id, uint32_t swapchain_id, kvb_swapchain *xsc);

int
comp_d3d11_service_workspace_unregister_chrome_swapchain(kvb_system_compositor *xsysc, uint32_t swapchain_id);

int
comp_d3d11_service_workspace_set_chrome_layout(kvb_system_compositor *xsysc,
                                               int32_t slot,
                                               const uint8_t layout[COMP_D3D11_SERVICE_CHROME_LAYOUT_SIZE]);

int
comp_d3d11_service_workspace_update_chrome_layer_pose(kvb_system_compositor *xsysc, int32_t slot, const kvb_pose *pose);

// The cursor holds a reference on its swapchain while it is set.
kvb_result
comp_d3d11_service_workspace_set_cursor(
    kvb_system_compositor *xsysc, kvb_swapchain *xsc, float hotspot_x, float hotspot_y, float size, bool visible);

void
comp_d3d11_service_workspace_set_cursor_depth(kvb_system_compositor *xsysc, float value, bool enable, float fraction);

// One overlay of the controller: placement in fractions of a view (anchor)
// and of the overlay (pivot), size in metres on the panel.
struct comp_d3d11_service_overlay
{
	uint32_t id;
	kvb_swapchain *swapchain;
	float anchor_x, anchor_y;
	float pivot_x, pivot_y;
	float width, height;
	bool visible;
	bool side_by_side;
};

// An entry holds a reference on its swapchain while it exists.
kvb_result
comp_d3d11_service_workspace_set_overlay(kvb_system_compositor *xsysc, const struct comp_d3d11_service_overlay *overlay);

bool
comp_d3d11_service_get_workspace_view_rig(kvb_system_compositor *xsysc, kvb_view_rig *out_rig);

// Input plumbing. The reserved-keys request is the controller's record: a
// count and up to 32 {virtual key, modifier mask} pairs (count 0 restores the
// built-in chords).
int
comp_d3d11_service_workspace_set_reserved_keys(kvb_system_compositor *xsysc, uint32_t count, const uint32_t *pairs);

bool
comp_d3d11_service_workspace_pointer_capture_set(kvb_system_compositor *xsysc, bool capture, uint32_t button);

// The auto-reset wake-up event, made on first use; the same handle on every
// call, null when it could not be made.
void *
comp_d3d11_service_workspace_get_wakeup_event(kvb_system_compositor *xsysc);

/*
 * Activation and captured windows, the controller's input events and the
 * file-picker broker's controller side.
 */

// The workspace controller asked for the workspace (set before
// comp_d3d11_service_ensure_workspace_window, cleared at deactivation).
void
comp_d3d11_service_set_workspace_requested(kvb_system_compositor *xsysc, bool requested);

// Switches the workspace on (again) and brings its window up; false when
// there is no output for it.
bool
comp_d3d11_service_ensure_workspace_window(kvb_system_compositor *xsysc);

// A slot 0..23 showing another program's window (name may be null), or -1.
int32_t
comp_d3d11_service_add_capture_client(kvb_system_compositor *xsysc, void *hwnd, const char *name);

bool
comp_d3d11_service_remove_capture_client(kvb_system_compositor *xsysc, int32_t slot);

// Size of one input event handed to the controller, and how many fit in a
// reply.
#define COMP_D3D11_SERVICE_INPUT_EVENT_SIZE 56
#define COMP_D3D11_SERVICE_INPUT_EVENTS_MAX 16

// Takes at most limit (capped at 16) queued input events, oldest first.
bool
comp_d3d11_service_workspace_enumerate_input_events(kvb_system_compositor *xsysc,
                                                    uint32_t limit,
                                                    uint32_t *out_count,
                                                    uint8_t out_events[COMP_D3D11_SERVICE_INPUT_EVENTS_MAX *
                                                                       COMP_D3D11_SERVICE_INPUT_EVENT_SIZE]);

// The workspace controller went away (its connection ended): the workspace
// is deactivated as the controller's own deactivate would do it, and what
// the controller put on screen goes (its cursor, overlays and window
// chrome), as do the file-picker requests waiting for it (their
// applications get an answer saying no dialog was shown).
void
comp_d3d11_service_workspace_controller_departed(kvb_system_compositor *xsysc);

// The pending file-picker request with that id (found 0 when none).
kvb_result
comp_d3d11_service_workspace_get_file_picker_request(kvb_system_compositor *xsysc,
                                                     uint64_t request_id,
                                                     uint32_t *out_found,
                                                     uint32_t *out_client_id,
                                                     uint8_t out_request[912]);

// The controller's answer to a pending request: delivered to the requesting
// slot's session only.
kvb_result
comp_d3d11_service_workspace_file_picker_result(kvb_system_compositor *xsysc,
                                                uint64_t request_id,
                                                uint32_t result_code,
                                                const uint8_t result[256]);

KVB_EXTERN_C_END

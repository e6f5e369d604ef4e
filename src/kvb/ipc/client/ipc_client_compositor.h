// The service's compositor as seen from the runtime library: what the OpenXR
// state tracker asks of the IPC client compositor and of the service's
// system compositor beyond the compositor interface, and the service calls
// the client compositors make.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ipc_transport.h"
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
// One per connection at a time: a second gets
// KVB_ERROR_MULTI_SESSION_NOT_IMPLEMENTED and nothing is sent.
kvb_result
ipc_client_create_native_compositor(kvb_system_compositor *xsysc,
                                    const kvb_session_info *xsi,
                                    kvb_compositor_native **out_xcn);

// What the client's graphics binding can use for its frames
// (IPC_TRANSPORT_CAP_*; host memory is always added). Written into the
// shared memory when the native compositor is created, unless something
// wrote it before.
void
ipc_syscomp_set_transport_accept(kvb_system_compositor *xsysc, uint32_t caps);

// How the session's frames travel, as the service chose when the native
// compositor was created; NONE when xc is no IPC compositor (or no client
// compositor wrapping one) or nothing was chosen.
enum ipc_transport_kind
ipc_client_compositor_transport(kvb_compositor *xc);

// The service-side id of a swapchain the IPC native compositor made; 0 for
// NULL.
uint32_t
ipc_client_swapchain_get_id(kvb_swapchain *xsc);

// The wait-frame clock and sleeper; tests replace them. NULL restores the
// monotonic clock and the compositor's waitable timer.
struct ipc_frame_clock
{
	int64_t (*now_ns)(void *user);
	void (*sleep_ns)(void *user, int64_t duration_ns);
	void *user;
};

void
ipc_client_compositor_set_frame_clock(kvb_compositor_native *xcn, const struct ipc_frame_clock *clock);

// The longest a commit waits on the service's throttle event before it
// goes to the service all the same: the service's own bound on the wait
// for a weave, which it counts from when the picture was placed.
#define IPC_THROTTLE_WAIT_MS 250u

// The commit's bound on that wait (IPC_THROTTLE_WAIT_MS until set).
void
ipc_client_compositor_set_throttle_wait(kvb_compositor_native *xcn, uint32_t ms);

// How long wait_frame sleeps for a wake-up time: nothing when it lies less
// than 1 ms ahead (or behind), at most 1 s (*out_capped then set).
int64_t
ipc_wait_frame_sleep_ns(int64_t now_ns, int64_t wake_up_ns, bool *out_capped);

// The value the next layer sync carries for the workspace-sync fence; does
// nothing for a compositor that is not (or does not wrap) the IPC one.
void
comp_ipc_client_compositor_set_workspace_sync_value(kvb_compositor *xc, uint64_t value);

// The service's workspace-sync fence (command 98): outputs zeroed first;
// *out_handle belongs to the caller. -1 without a service connection.
kvb_result
comp_ipc_client_compositor_get_workspace_sync_fence(kvb_compositor *xc, bool *out_present, void **out_handle);

// The service's read-done fence (command 99): outputs zeroed first;
// *out_handle belongs to the caller. -1 without a service connection.
kvb_result
comp_ipc_client_compositor_get_read_done_fence(kvb_compositor *xc, bool *out_present, void **out_handle);

// The adapter LUID the service wants a client's Direct3D device on (from
// the system compositor's information); false when it named none.
bool
comp_ipc_client_compositor_get_client_d3d_luid(kvb_compositor *xc, uint8_t out_luid[8]);

// The service's transparent output (command 100): the shared texture, its
// size and the window it belongs to; outputs zeroed first.
kvb_result
comp_ipc_client_compositor_get_transparent_output(kvb_compositor *xc,
                                                  bool *out_present,
                                                  uint32_t *out_width,
                                                  uint32_t *out_height,
                                                  uint64_t *out_window,
                                                  void **out_handle);

// The fence of the transparent output (command 101); outputs zeroed first.
kvb_result
comp_ipc_client_compositor_get_transparent_output_fence(kvb_compositor *xc, bool *out_present, void **out_handle);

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

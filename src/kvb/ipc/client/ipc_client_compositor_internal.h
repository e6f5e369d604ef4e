// The record behind the IPC system compositor and its native compositor,
// for the proxy's own files and its tests.
#pragma once

#include "ipc_client_compositor.h"
#include "ipc_client_layers.h"

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// One per connection: the native compositor first (its address is the
// session's kvb_compositor_native), then the system compositor.
struct ipc_client_compositor
{
	kvb_compositor_native base;
	kvb_system_compositor system;
	struct ipc_connection *ipc_c;

	struct ipc_layer_writer layers;
	// Sent with every commit; set by the client compositor after it signals
	// the service's workspace-sync fence.
	uint64_t workspace_sync_value;

	bool created;
	bool visible;
	bool focused;

	// Manual-reset waitable timer for the wait-frame sleep.
	HANDLE sleeper_timer;
	// The service's frame throttle: signalled while a commit may replace
	// the picture the service holds, reset while it waits for its weave.
	// A commit waits on it (at most IPC_THROTTLE_WAIT_MS) before it takes
	// the pipe, so the client's other calls are answered meanwhile. NULL
	// when the service has none.
	HANDLE throttle_event;
	uint32_t throttle_wait_ms;
	struct ipc_frame_clock clock;
	bool sleep_cap_logged;

	// What this client's frames can travel by (IPC_TRANSPORT_CAP_*).
	uint32_t accept_caps;

	// The frames the service accepted: how many, the first and last ids.
	uint64_t road_submitted;
	int64_t road_first_id;
	int64_t road_last_id;
	// The current frame's pipe calls outside the commit, for the road's
	// breakdown of the application's frame (ns; reset at each commit).
	int64_t road_wait_ns;
	int64_t road_sleep_ns;
	int64_t road_begin_ns;
	int64_t road_swapchain_ns;
};

// The IPC compositor behind xc: xc itself, or the native compositor a client
// compositor wraps; NULL for anything else.
struct ipc_client_compositor *
ipc_client_compositor_of(kvb_compositor *xc);

KVB_EXTERN_C_END

// The slots the Vulkan, D3D12 and OpenGL client compositors pass on to the
// native compositor they wrap: session and frame calls unchanged, layers
// with each client swapchain replaced by its native swapchain and, for
// clients whose images are upside down (OpenGL), flip_y inverted on every
// layer kind but window-space.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"

#include <stdbool.h>

KVB_EXTERN_C_BEGIN

// Sits right after the client's kvb_compositor_native base.
struct comp_client_fwd
{
	kvb_compositor_native *xcn; // not owned
	// The native swapchain a client swapchain wraps.
	kvb_swapchain *(*native_of)(kvb_swapchain *xsc);
	bool invert_flip_y;
};

// The forwarding record of a client compositor laid out as above.
static inline struct comp_client_fwd *
comp_client_fwd_of(kvb_compositor *xc)
{
	return (struct comp_client_fwd *)((char *)xc + sizeof(kvb_compositor_native));
}

// Fills every forwarded slot of xc (session, frame and the eleven layer
// slots); the client sets its own swapchain, commit and destroy slots.
void
comp_client_fwd_fill(kvb_compositor *xc);

// The layer record a client passes on for a layer kind (flip_y inverted
// when asked, except for window-space layers).
kvb_layer_data
comp_client_fwd_layer_data(const struct comp_client_fwd *f, const kvb_layer_data *data, bool window_space);

struct comp_d3d_transparent_presenter;

// The service's transparent output (commands 100 and 101) as a presenter
// without a device, or NULL when the service has none (handles it sent
// then are closed). api names the client in the log line.
struct comp_d3d_transparent_presenter *
comp_client_transparent_presenter(kvb_compositor *xcn, const char *api);

KVB_EXTERN_C_END

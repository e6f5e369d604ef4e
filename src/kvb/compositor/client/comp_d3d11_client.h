// The D3D11 client compositor: a Direct3D 11 application's swapchains and
// frames on the service's compositor. It wraps the connection's IPC native
// compositor (xcn). How its images reach the service depends on the
// session's transport:
// - shared textures: the service's textures opened on the application's
//   device and handed over with their keyed mutexes, a fence signalled at
//   every frame's end;
// - host memory (the one way under Wine): the images are ordinary textures
//   of the application's device; at every release the image is copied to
//   staging and into a free slot of the swapchain's ring, which is marked
//   READY and its event signalled. The application never waits for the
//   service there.
#pragma once

#include "ipc_transport.h"
#include "kvb_compiler.h"
#include "kvb_compositor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct client_d3d11_compositor;

// The client on the application's device, for the given transport (the
// glue asks the IPC compositor which one the service chose). NULL when the
// transport needs what the device lacks, or on any failure (logged).
struct client_d3d11_compositor *
client_d3d11_compositor_create(kvb_compositor_native *xcn,
                               struct ID3D11Device *device,
                               enum ipc_transport_kind transport);

// The client's frame-end step: signal what there is to signal, then commit
// through xcn. Never lets a C++ exception out: one becomes an error result.
kvb_result
client_d3d11_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle);

// The native swapchain a D3D11 client swapchain wraps; NULL for NULL.
kvb_swapchain *
client_swapchain_get_native(kvb_swapchain *xsc);

KVB_EXTERN_C_END

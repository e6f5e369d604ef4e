// The records of the D3D11 client compositor, for its own files and tests.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "comp_client_host_ring.h"
#include "comp_client_host_ring_release.hpp"
#include "comp_d3d11_client.h"
#include "comp_d3d11_keyed_mutex.hpp"
#include "comp_d3d_transparent_presenter.h"

#include <d3d11_4.h>
#include <objbase.h>

#include <memory>
#include <vector>

struct kvb_compositor_semaphore;
struct client_d3d11_swapchain;

namespace hvn::client {

// The fence steps of the frame end, through a table so that a test can make
// them fail on a device that has no fences at all. The defaults call the
// record's fences on its fence context.
struct d3d11_sync_ops
{
	// Signal on the frame fence / the workspace-sync fence; an HRESULT.
	long (*signal_fence)(struct ::client_d3d11_compositor *c, uint64_t value);
	long (*signal_workspace)(struct ::client_d3d11_compositor *c, uint64_t value);
	void (*flush)(struct ::client_d3d11_compositor *c);
	// Waits until the frame fence reaches value, at most ms; true when it
	// did, false on the time-out. May throw.
	bool (*wait_fence)(struct ::client_d3d11_compositor *c, uint64_t value, uint32_t ms);
};

extern const d3d11_sync_ops k_d3d11_sync_ops;

// The map of a host-memory swapchain's staging texture for reading it,
// through a table so that a test can make it fail; an HRESULT. The default
// maps it for reading on the given context.
struct d3d11_read_ops
{
	long (*map)(ID3D11DeviceContext *ctx, ID3D11Texture2D *staging, uint32_t subresource,
	            D3D11_MAPPED_SUBRESOURCE *out);
};

extern const d3d11_read_ops k_d3d11_read_ops;

// A host-memory swapchain's way into its ring: the ring's producer end, the
// staging texture the images are read back through, and the read its last
// release left. A release only queues the image's copy into the staging
// texture; the map and the rows into a slot wait for the commit, so that the
// application draws on while the device works. Until then the swapchain is
// in its compositor's pending reads (comp_client_host_ring_release.hpp).
struct d3d11_host_ring
{
	comp_client_host_ring ring = {};
	ID3D11Texture2D *staging = nullptr;
	pending_read<::client_d3d11_swapchain> read;
};

} // namespace hvn::client

struct client_d3d11_swapchain
{
	kvb_swapchain base;
	ID3D11Texture2D *images[KVB_MAX_SWAPCHAIN_IMAGES];
	kvb_swapchain *xscn; // counted reference to the native swapchain
	struct client_d3d11_compositor *c;

	// Shared-texture path.
	std::unique_ptr<hvn::client::KeyedMutexCollection> keyed_mutexes;
	std::vector<void *> service_handles;

	// Host-memory path.
	hvn::client::d3d11_host_ring host;
};

struct client_d3d11_compositor
{
	kvb_compositor_native base;
	kvb_compositor_native *xcn; // not owned

	CO_MTA_USAGE_COOKIE com_guard;
	bool com_guard_held;
	enum u_logging_level log_level;
	enum ipc_transport_kind transport;

	// The application's device and immediate context as given.
	ID3D11Device *app_device_base;
	ID3D11DeviceContext *app_context_base;
	// Their newer interfaces (NULL where the device has none; required only
	// on the shared-texture path).
	ID3D11Device5 *app_device;
	ID3D11DeviceContext3 *app_context;
	ID3D11Device5 *comp_device;
	ID3D11DeviceContext4 *comp_context;
	ID3D11Device5 *fence_device;
	ID3D11DeviceContext4 *fence_context;

	struct kvb_compositor_semaphore *timeline_semaphore;
	ID3D11Fence *fence;
	HANDLE local_wait_event;
	uint64_t timeline_value;

	ID3D11Fence *workspace_sync_fence;
	uint64_t workspace_sync_value;

	// Host memory: the id of the last frame put into a ring, the swapchains
	// whose released image waits to be read into its ring (oldest release
	// first) and the staging map.
	uint64_t host_frame_id;
	hvn::client::pending_reads<client_d3d11_swapchain> pending;
	const hvn::client::d3d11_read_ops *read;

	struct comp_d3d_transparent_presenter *transparent_presenter;

	const hvn::client::d3d11_sync_ops *sync;
};

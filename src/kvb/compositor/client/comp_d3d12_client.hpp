// The D3D12 client compositor: a Direct3D 12 application's swapchains in
// service mode. On the shared-handle road its images are the service's
// textures opened as ID3D12Resource; on the host-memory road they are
// resources of the application's device, copied at release into a readback
// buffer on the application's queue and from there into the swapchain's
// ring. Every entry the C side calls catches C++ exceptions.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "comp_client_forward.h"
#include "comp_client_host_ring.h"
#include "ipc_transport.h"
#include "kvb_compositor.h"
#include "u_logging.h"

#include <d3d12.h>
#include <objbase.h>

#include <stdint.h>

struct kvb_compositor_semaphore;
struct comp_d3d_transparent_presenter;

namespace hvn::client {

// A line that is logged when what it says changes, else at most once a
// second.
struct rate_line
{
	int64_t last_ns = 0;
	int64_t last_state = INT64_MIN;
	bool allow(int64_t state, int64_t now_ns);
};

// A direct command allocator with the fence value its last list needs
// before the allocator may be reset.
struct d3d12_allocator_slot
{
	ID3D12CommandAllocator *allocator = nullptr;
	uint64_t fence_value = 0;
};

} // namespace hvn::client

// The state a swapchain's images start in, from its usage bits (first
// match: colour, depth, unordered access, copy source, copy destination,
// mutable format, input attachment; common otherwise).
extern "C" D3D12_RESOURCE_STATES
client_d3d12_initial_state(uint32_t usage_bits);

struct client_d3d12_compositor
{
	kvb_compositor_native base;
	comp_client_fwd fwd; // fwd.xcn: the wrapped compositor, not owned

	CO_MTA_USAGE_COOKIE com_guard;
	bool com_guard_held;
	enum u_logging_level log_level;
	ID3D12Device *app_device;
	ID3D12CommandQueue *app_queue;
	// Two allocators used in turn, each reset only after its fence value
	// was reached.
	hvn::client::d3d12_allocator_slot allocators[2];
	uint32_t next_allocator;
	kvb_compositor_semaphore *timeline_semaphore;
	ID3D12Fence *fence;
	HANDLE local_wait_event;
	uint64_t timeline_value;
	comp_d3d_transparent_presenter *transparent_presenter;

	enum ipc_transport_kind transport;
	uint64_t host_frame_id;
	// Swapchains destroyed while their copy may still run: what the copies
	// use (the command allocators, the fence) is then kept unless the queue
	// has since caught up.
	uint32_t leaked_copies;

	hvn::client::rate_line acquire_line;
	hvn::client::rate_line create_line;
};

struct client_d3d12_swapchain
{
	kvb_swapchain base;
	ID3D12Resource *images[KVB_MAX_SWAPCHAIN_IMAGES];
	kvb_swapchain *xscn; // counted reference to the native swapchain
	client_d3d12_compositor *c;

	// Host memory.
	comp_client_host_ring ring;
	D3D12_RESOURCE_STATES state; // the images' state between frames
	uint32_t width, height, layers, mips;
	ID3D12Resource *readback;
	D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprints[16];
	ID3D12GraphicsCommandList *list;
};

extern "C" client_d3d12_compositor *
client_d3d12_compositor_create(kvb_compositor_native *xcn, ID3D12Device *device, ID3D12CommandQueue *queue);

// The same with the transport given; tests play the service with it.
extern "C" client_d3d12_compositor *
client_d3d12_compositor_create_with_transport(kvb_compositor_native *xcn,
                                              enum ipc_transport_kind transport,
                                              ID3D12Device *device,
                                              ID3D12CommandQueue *queue);

extern "C" kvb_result
client_d3d12_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc);

extern "C" kvb_result
client_d3d12_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle);

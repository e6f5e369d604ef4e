// The D3D12 client compositor: a Direct3D 12 application's swapchains in
// service mode. On the shared-handle road its images are the service's
// textures opened as ID3D12Resource; on the host-memory road they are
// resources of the application's device: the release queues the image's copy
// into a readback buffer on the application's queue, and the commit waits
// for that copy (bounded) and reads it into the swapchain's ring before it
// calls the service. Every entry the C side calls catches C++ exceptions.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "comp_client_forward.h"
#include "comp_client_host_ring.h"
#include "comp_client_host_ring_release.hpp"
#include "ipc_transport.h"
#include "kvb_compositor.h"
#include "u_logging.h"

#include <d3d12.h>
#include <objbase.h>

#include <stdint.h>

#include <vector>

struct kvb_compositor_semaphore;
struct comp_d3d_transparent_presenter;
struct client_d3d12_swapchain;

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

// The map of a host-memory swapchain's readback buffer for reading it,
// through a table so that a test can make it fail; an HRESULT. The default
// is the buffer's own Map of subresource 0.
struct d3d12_read_ops
{
	long (*map)(ID3D12Resource *readback, const D3D12_RANGE *range, void **out);
};

extern const d3d12_read_ops k_d3d12_read_ops;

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
	// Host memory: the id of the last frame put into a ring, the swapchains
	// whose released image waits to be read into its ring (oldest release
	// first), the readback map, and every swapchain alive (a compositor that
	// goes first lets them go with their queue's work done, or leaks them).
	uint64_t host_frame_id;
	hvn::client::pending_reads<client_d3d12_swapchain> pending;
	const hvn::client::d3d12_read_ops *read;
	std::vector<client_d3d12_swapchain *> swapchains;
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
	// NULL once the compositor went first; orphan_leak then says that its
	// queue did not finish in time, so the swapchain's objects are leaked.
	client_d3d12_compositor *c;
	bool orphan_leak;

	// Host memory. The readback buffer takes one queued copy at a time:
	// copy_value is the client fence's value once the last copy queued into
	// it finished (0: none yet; UINT64_MAX: a copy that could not be
	// fenced). A new copy, a read and a destroy wait for it first (bounded).
	comp_client_host_ring ring;
	D3D12_RESOURCE_STATES state; // the images' state between frames
	uint32_t width, height, layers, mips;
	ID3D12Resource *readback;
	D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprints[16];
	ID3D12GraphicsCommandList *list;
	ID3D12CommandAllocator *copy_allocator; // the list's, reset only after copy_value
	uint64_t copy_value;
	hvn::client::pending_read<client_d3d12_swapchain> read;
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

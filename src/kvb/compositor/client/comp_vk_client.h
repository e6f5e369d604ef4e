// The Vulkan client compositor: a Vulkan application's swapchains in service
// mode. On the shared-handle road its images are the service's textures
// imported by NT handle; on the host-memory road (no GPU object crosses
// processes) they are images of the application's device, copied at release
// into the swapchain's ring (through slots imported as host memory, or a
// staging buffer and one memcpy).
#pragma once

#include "comp_client_forward.h"
#include "comp_client_host_ring.h"
#include "ipc_transport.h"
#include "kvb_compositor.h"
#include "vk_helpers.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct kvb_compositor_semaphore;
struct comp_d3d_transparent_presenter;

struct client_vk_compositor
{
	kvb_compositor_native base;
	struct comp_client_fwd fwd; // fwd.xcn: the wrapped compositor, not owned

	// The native compositor's timeline semaphore and its import.
	VkSemaphore timeline_semaphore_vk;
	struct kvb_compositor_semaphore *timeline_semaphore;

	VkSemaphore workspace_sync_semaphore; // timeline, or null
	VkSemaphore read_done_semaphore;      // timeline, or null
	int64_t last_timeout_warning_ns;
	uint64_t workspace_sync_value;

	struct vk_bundle vk;
	bool vk_ready;
	bool mutex_ready;
	struct vk_cmd_pool pool;

	bool frame_end_label;
	VkCommandBuffer frame_end_cmd;

	struct comp_d3d_transparent_presenter *transparent_presenter;

	// How the frames travel, as the service chose.
	enum ipc_transport_kind transport;
	// Host memory: the id of the last frame put into a ring; whether the
	// slots can be imported as host memory, and the alignment they need.
	uint64_t host_frame_id;
	// Swapchains whose last copy never finished: their memory, and the
	// command pool the copy was recorded from, are leaked, never freed under it.
	uint32_t leaked_copies;
	bool host_import;
	uint64_t host_import_alignment;
};

struct client_vk_swapchain
{
	kvb_swapchain base;
	VkImage images[KVB_MAX_SWAPCHAIN_IMAGES];
	kvb_swapchain *xscn; // counted reference to the native swapchain
	struct client_vk_compositor *c;
	VkDeviceMemory mems[KVB_MAX_SWAPCHAIN_IMAGES];
	VkCommandBuffer acquire[KVB_MAX_SWAPCHAIN_IMAGES];
	VkCommandBuffer release[KVB_MAX_SWAPCHAIN_IMAGES];

	// Host memory.
	struct comp_client_host_ring ring;
	VkFormat format;
	VkImageAspectFlags aspect;
	VkImageLayout optimal_layout;
	VkAccessFlags access;
	uint32_t width, height, layers;
	VkBuffer slot_buffer[IPC_RING_SLOT_COUNT]; // imported slots, or null
	VkDeviceMemory slot_memory[IPC_RING_SLOT_COUNT];
	VkBuffer staging;
	VkDeviceMemory staging_memory;
	void *staging_ptr;
	VkCommandBuffer copy_cmd;
	VkFence copy_fence;
	bool copy_pending; // a copy that timed out and may still run
};

// The application's Vulkan device and what it enabled, as the client
// compositor takes them.
struct client_vk_device_desc
{
	VkInstance instance;
	PFN_vkGetInstanceProcAddr get_instance_proc_addr;
	VkPhysicalDevice physical_device;
	VkDevice device;
	bool external_fence_fd_enabled;
	bool external_semaphore_fd_enabled;
	bool timeline_semaphore_enabled;
	bool image_format_list_enabled;
	bool debug_utils_enabled;
	bool frame_end_label; // a debug label submitted at each frame end
	uint32_t queue_family_index;
	uint32_t queue_index;
};

struct client_vk_compositor *
client_vk_compositor_create(kvb_compositor_native *xcn, const struct client_vk_device_desc *desc);

// The same with the transport given (the one above reads the service's
// choice from the connection); tests play the service with it.
struct client_vk_compositor *
client_vk_compositor_create_with_transport(kvb_compositor_native *xcn,
                                           enum ipc_transport_kind transport,
                                           const struct client_vk_device_desc *desc);

kvb_result
client_vk_swapchain_create(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc);

kvb_result
client_vk_swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index);

// direction 1 (to the application) or 2 (to the compositor); anything else
// is refused with nothing submitted.
kvb_result
submit_image_barrier(kvb_swapchain *xsc, uint32_t direction, uint32_t index);

kvb_result
client_vk_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle);

// Whether a ring slot at view + offset of size bytes can be imported as host
// memory with this alignment (a power of two dividing both the address and
// the size).
bool
client_vk_host_slot_importable(uint64_t alignment, uintptr_t view, uint64_t offset, uint64_t size);

// The memory type a ring slot is imported with: the first of allowed_bits
// that is host-visible and host-coherent; false when none is.
bool
client_vk_host_import_memory_type(const VkPhysicalDeviceMemoryProperties *props, uint32_t allowed_bits, uint32_t *out_type);

KVB_EXTERN_C_END

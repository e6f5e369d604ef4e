// The Vulkan swapchain of the compositor base: images with their memory, two
// views per array layer (one showing alpha, one forcing it to 1), a 16-entry
// FIFO that hands out images in release order, a use count per image, and
// deferred destruction: the last reference only queues the swapchain, and the
// owning compositor frees queued swapchains on its own thread.
#pragma once

#include "kvb_swapchain.h"
#include "vk_helpers.h"

KVB_EXTERN_C_BEGIN

#define COMP_SWAPCHAIN_FIFO_SIZE 16

// One per compositor.
struct comp_swapchain_shared
{
	struct os_mutex mutex; // guards the garbage array only
	struct comp_swapchain **garbage;
	uint32_t garbage_capacity;
	uint32_t garbage_count;
	struct vk_cmd_pool pool; // one-time commands of the swapchains
};

struct comp_swapchain_image
{
	VkImageView *views_alpha;    // array_size entries
	VkImageView *views_no_alpha; // array_size entries
	uint32_t view_count;
	int32_t use_count;
	struct os_cond use_cond;
	struct os_mutex use_mutex;
	bool sync_ready; // use_cond and use_mutex were initialised
};

struct comp_swapchain_fifo
{
	uint32_t indices[COMP_SWAPCHAIN_FIFO_SIZE];
	uint64_t head;
	uint64_t tail;
};

struct comp_swapchain
{
	kvb_swapchain_native base;
	struct vk_bundle *vk;                 // not owned
	struct comp_swapchain_shared *cscs;   // not owned
	struct vk_image_collection vkic;
	struct comp_swapchain_image images[KVB_MAX_SWAPCHAIN_IMAGES];
	struct comp_swapchain_fifo fifo;
	void (*real_destroy)(struct comp_swapchain *sc); // called by the garbage collector
};

static inline struct comp_swapchain *
comp_swapchain(kvb_swapchain *xsc)
{
	return (struct comp_swapchain *)xsc;
}

KVB_CHECK_OFFSET(struct comp_swapchain, base, 0);

kvb_result
comp_swapchain_create(struct vk_bundle *vk,
                      struct comp_swapchain_shared *cscs,
                      const kvb_swapchain_create_info *info,
                      const kvb_swapchain_create_properties *xsccp,
                      kvb_swapchain **out_xsc);

kvb_result
comp_swapchain_import(struct vk_bundle *vk,
                      struct comp_swapchain_shared *cscs,
                      const kvb_swapchain_create_info *info,
                      kvb_image_native *native_images,
                      uint32_t image_count,
                      kvb_swapchain **out_xsc);

// Frees the swapchain's Vulkan objects (waiting for the device to go idle).
void
comp_swapchain_teardown(struct comp_swapchain *sc);

kvb_result
comp_swapchain_shared_init(struct comp_swapchain_shared *cscs, struct vk_bundle *vk);
void
comp_swapchain_shared_destroy(struct comp_swapchain_shared *cscs, struct vk_bundle *vk);
// Frees every queued swapchain; the compositor calls it at layer_commit and
// before its own destruction.
void
comp_swapchain_shared_garbage_collect(struct comp_swapchain_shared *cscs);

// The garbage mutex and array alone, for the compositor base (the command
// pool comes with the device: comp_swapchain_shared_init).
int
comp_swapchain_shared_init_garbage(struct comp_swapchain_shared *cscs);
void
comp_swapchain_shared_fini_garbage(struct comp_swapchain_shared *cscs);

KVB_EXTERN_C_END

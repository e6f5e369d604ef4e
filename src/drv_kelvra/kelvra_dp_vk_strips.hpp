// The Vulkan display processor's framebuffers over the host's target images,
// for the alpha gate that draws over the woven image: one per target image
// (a swapchain has a few), at most 8, the oldest evicted first. They are
// dropped when the host announces recreated target images (a new generation:
// the host has let go of the old images, and every frame over them, first)
// and rebuilt larger when a bigger target needs one; an evicted or outgrown
// one is handed back to the caller, whose earlier frames may still use it. C++ only, inside the
// plug-in; every Vulkan call goes through the bundle.
#pragma once

#include "vk_helpers.h"

#include <cstdint>

struct kelvra_vk_strip_entry
{
	VkImage image = VK_NULL_HANDLE;
	VkImageView view = VK_NULL_HANDLE;
	VkFramebuffer framebuffer = VK_NULL_HANDLE;
	uint32_t width = 0, height = 0;
};

struct kelvra_vk_strip_cache
{
	static constexpr uint32_t kCapacity = 8;
	kelvra_vk_strip_entry entries[kCapacity];
	uint32_t count = 0;
	uint32_t generation = 0;
};

// The framebuffer of render_pass over target (in format) that covers at
// least w x h; VK_NULL_HANDLE when it cannot be made (logged). An entry it
// replaced (grown, or the oldest evicted) goes to *replaced, not destroyed:
// frames recorded before may still use its framebuffer, so the caller frees
// it once they are done; otherwise *replaced is empty.
VkFramebuffer
kelvra_vk_strip_get(kelvra_vk_strip_cache *cache,
                    vk_bundle *vk,
                    VkRenderPass render_pass,
                    VkFormat format,
                    VkImage target,
                    uint32_t w,
                    uint32_t h,
                    kelvra_vk_strip_entry *replaced);

// The host recreated its target images: a generation other than the stored
// one drops every entry (logged). True when it flushed.
bool
kelvra_vk_strip_notify_generation(kelvra_vk_strip_cache *cache, vk_bundle *vk, uint32_t generation);

// Destroys every entry.
void
kelvra_vk_strip_clear(kelvra_vk_strip_cache *cache, vk_bundle *vk);

// The alpha gate's framebuffer cache of the Vulkan display processor.

#include "kelvra_dp_vk_strips.hpp"

#include "u_logging.h"

#include <atomic>

namespace {

// Once per process: a content-fit zone that keeps resizing evicts often.
std::atomic<bool> g_full_logged{false};

// Destroys the framebuffer before the image view it is built on, skipping null handles. It then
// resets the entry to its defaults, so a slot that is destroyed twice or was never filled passes
// through harmlessly.
void
destroy_entry(vk_bundle *vk, kelvra_vk_strip_entry *e)
{
	if (e->framebuffer != VK_NULL_HANDLE) {
		vk->vkDestroyFramebuffer(vk->device, e->framebuffer, nullptr);
	}
	if (e->view != VK_NULL_HANDLE) {
		vk->vkDestroyImageView(vk->device, e->view, nullptr);
	}
	*e = kelvra_vk_strip_entry{};
}

// Makes a 2D colour view of the first mip level and layer of target, then a one-attachment w x h
// framebuffer for render_pass on that view. *out is written only when both calls succeed; if the
// framebuffer fails, the view is destroyed so nothing is left behind.
bool
build_entry(vk_bundle *vk,
            VkRenderPass render_pass,
            VkFormat format,
            VkImage target,
            uint32_t w,
            uint32_t h,
            kelvra_vk_strip_entry *out)
{
	VkImageViewCreateInfo view_info = {};
	view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
	view_info.image = target;
	view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
	view_info.format = format;
	view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	VkImageView view = VK_NULL_HANDLE;
	VkResult r = vk->vkCreateImageView(vk->device, &view_info, nullptr, &view);
	if (r != VK_SUCCESS) {
		U_LOG_E("Kelvra VK DP: ck strip target view failed: %d", (int)r);
		return false;
	}
	VkFramebufferCreateInfo fb_info = {};
	fb_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
	fb_info.renderPass = render_pass;
	fb_info.attachmentCount = 1;
	fb_info.pAttachments = &view;
	fb_info.width = w;
	fb_info.height = h;
	fb_info.layers = 1;
	VkFramebuffer fb = VK_NULL_HANDLE;
	r = vk->vkCreateFramebuffer(vk->device, &fb_info, nullptr, &fb);
	if (r != VK_SUCCESS) {
		U_LOG_E("Kelvra VK DP: ck strip fb create failed: %d", (int)r);
		vk->vkDestroyImageView(vk->device, view, nullptr);
		return false;
	}
	out->image = target;
	out->view = view;
	out->framebuffer = fb;
	out->width = w;
	out->height = h;
	return true;
}

} // namespace

// Looks the target up by image handle with a linear scan. An entry that already covers w x h is
// returned as is; a smaller one is rebuilt in place at the per-axis maximum. A miss appends a new
// entry, first evicting entries[0] when the cache is full. A hit never reorders entries.
VkFramebuffer
kelvra_vk_strip_get(kelvra_vk_strip_cache *cache,
                    vk_bundle *vk,
                    VkRenderPass render_pass,
                    VkFormat format,
                    VkImage target,
                    uint32_t w,
                    uint32_t h,
                    kelvra_vk_strip_entry *replaced)
{
	*replaced = kelvra_vk_strip_entry{};
	// Each image has at most one entry, because the only path that appends is the miss after this
	// loop.
	for (uint32_t i = 0; i < cache->count; i++) {
		kelvra_vk_strip_entry *e = &cache->entries[i];
		if (e->image != target) {
			continue;
		}
		if (e->width >= w && e->height >= h) {
			return e->framebuffer;
		}
		// Growing takes the larger value on each axis, so the entry never shrinks. Example: an
		// entry of 1920x540 and a request for 1280x1080 give a rebuild at 1920x1080.
		const uint32_t nw = e->width > w ? e->width : w;
		const uint32_t nh = e->height > h ? e->height : h;
		*replaced = *e;
		*e = kelvra_vk_strip_entry{};
		// The slot was reset before the rebuild, so a failure leaves it empty. The old entry is
		// already in *replaced for the caller to free.
		if (!build_entry(vk, render_pass, format, target, nw, nh, e)) {
			// The emptied slot leaves the cache.
			for (uint32_t j = i + 1; j < cache->count; j++) {
				// Shifting left keeps the remaining entries in their order, with the oldest still
				// first.
				cache->entries[j - 1] = cache->entries[j];
			}
			// After the shift the last slot is a duplicate, so it is reset and count drops by one.
			cache->entries[--cache->count] = kelvra_vk_strip_entry{};
			return VK_NULL_HANDLE;
		}
		return e->framebuffer;
	}
	// When the cache is full, entries[0] is handed to the caller rather than destroyed, and one
	// slot is freed for the append below.
	if (cache->count == kelvra_vk_strip_cache::kCapacity) {
		// exchange returns the previous value, so only the first eviction in the process logs,
		// across every cache and thread.
		if (!g_full_logged.exchange(true)) {
			U_LOG_W("Kelvra VK DP: ck strip fb cache full (%u entries) — evicting oldest (LRU). Recurs as a "
			        "content-fit zone resizes; subsequent evictions are not logged.",
			        kelvra_vk_strip_cache::kCapacity);
		}
		*replaced = cache->entries[0];
		for (uint32_t j = 1; j < cache->count; j++) {
			cache->entries[j - 1] = cache->entries[j];
		}
		cache->entries[--cache->count] = kelvra_vk_strip_entry{};
	}
	kelvra_vk_strip_entry fresh;
	// Builds into a local, so a failure appends nothing. Any entry evicted above is still returned
	// through *replaced.
	if (!build_entry(vk, render_pass, format, target, w, h, &fresh)) {
		return VK_NULL_HANDLE;
	}
	cache->entries[cache->count++] = fresh;
	return fresh.framebuffer;
}

// A generation equal to the stored one does nothing and returns false. Any other generation is
// stored and the cache is cleared; its entries are destroyed at once instead of being handed back.
// The cache starts at generation 0, so a first notification of 0 does not flush.
bool
kelvra_vk_strip_notify_generation(kelvra_vk_strip_cache *cache, vk_bundle *vk, uint32_t generation)
{
	if (generation == cache->generation) {
		return false;
	}
	cache->generation = generation;
	kelvra_vk_strip_clear(cache, vk);
	U_LOG_W("Kelvra VK DP: #602 target images recreated (gen %u) — strip fb cache flushed", generation);
	return true;
}

// Destroys entries [0, count) and sets count to 0, leaving the generation unchanged. Slots past
// count are already in their default state.
void
kelvra_vk_strip_clear(kelvra_vk_strip_cache *cache, vk_bundle *vk)
{
	for (uint32_t i = 0; i < cache->count; i++) {
		destroy_entry(vk, &cache->entries[i]);
	}
	cache->count = 0;
}

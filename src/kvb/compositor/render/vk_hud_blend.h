// An alpha-blend overlay pass: draws one source image, blended over what is
// there, into a rectangle of a framebuffer. The Vulkan native compositor
// draws window-space layers with it. Per source image it caches a view and
// its descriptor set, so steady overlays allocate nothing per frame.
//
// Cache entries live until their image is forgotten (the owner calls
// vk_hud_blend_forget_image before destroying a source image, so that a new
// image that reuses the handle gets a view of its own) or, when all 64 are
// taken, until the least recently drawn entry is reused for a new image. A
// reused entry is rewritten while no command buffer may use it: the caller
// records a frame's draws only after the commands of earlier frames that
// drew with this blend have completed.
#pragma once

#include "vk_helpers.h"

KVB_EXTERN_C_BEGIN

#define VK_HUD_BLEND_CACHE_SIZE 64

struct vk_hud_blend_cache_entry
{
	VkImage image; // the key; null for a free entry (its set is kept for reuse)
	VkImageView view;
	VkDescriptorSet set;
	uint64_t last_use; // draw clock of the last lookup
};

struct vk_hud_blend
{
	VkRenderPass render_pass;
	VkPipeline pipeline;
	VkPipelineLayout pipeline_layout;
	VkDescriptorSetLayout set_layout;
	VkDescriptorPool descriptor_pool;
	VkSampler sampler;
	VkShaderModule vert;
	VkShaderModule frag;
	struct vk_hud_blend_cache_entry cache[VK_HUD_BLEND_CACHE_SIZE];
	uint32_t cache_len; // entries that hold a descriptor set
	uint64_t use_clock;
	bool ready;
};

// Builds the pass for framebuffers of target_format. False (logged) on
// failure; what was made stays for vk_hud_blend_fini.
bool
vk_hud_blend_init(struct vk_hud_blend *blend, struct vk_bundle *vk, VkFormat target_format);

void
vk_hud_blend_fini(struct vk_hud_blend *blend, struct vk_bundle *vk);

// Records one pass on framebuffer (made with blend->render_pass; its image in
// COLOR_ATTACHMENT_OPTIMAL, the source in SHADER_READ_ONLY_OPTIMAL): the
// source, blended over the rectangle (x, y, width, height). Nothing without a
// source or with an empty rectangle.
void
vk_hud_blend_draw(struct vk_hud_blend *blend,
                  struct vk_bundle *vk,
                  VkCommandBuffer cmd,
                  VkFramebuffer framebuffer,
                  uint32_t fb_width,
                  uint32_t fb_height,
                  VkImage src_image,
                  int32_t x,
                  int32_t y,
                  uint32_t width,
                  uint32_t height);

// The descriptor set of image (made or reused on first use), or null.
VkDescriptorSet
get_or_create_image_desc(struct vk_hud_blend *blend, struct vk_bundle *vk, VkImage image);

// Drops the cache entry of image (its view is destroyed, its set kept for
// another image). Call before destroying a source image.
void
vk_hud_blend_forget_image(struct vk_hud_blend *blend, struct vk_bundle *vk, VkImage image);

KVB_EXTERN_C_END

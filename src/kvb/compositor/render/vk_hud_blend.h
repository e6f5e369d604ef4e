// An alpha-blend overlay pass: draws one source image, blended over what is
// there, into a rectangle of a framebuffer. The Vulkan native compositor
// draws window-space layers with it. Per source image it caches a view and
// its descriptor set, so steady overlays allocate nothing per frame.
//
// Cache entries live until their image is forgotten (the owner calls
// vk_hud_blend_forget_image before destroying a source image, so that a new
// image that reuses the handle gets a view of its own) or, when all 64 are
// taken, until the least recently drawn entry of an earlier frame is reused
// for a new image. A reused entry is rewritten while no command buffer may
// use it: the caller starts each frame's draws with vk_hud_blend_new_frame,
// only after the commands of earlier frames that drew with this blend have
// completed. An entry drawn in the current frame is never rewritten (its set
// is bound in the command buffer being recorded): with all 64 drawn in this
// frame, a new image is not drawn.
#pragma once

#include "vk_helpers.h"

KVB_EXTERN_C_BEGIN

#define VK_HUD_BLEND_CACHE_SIZE 64

struct vk_hud_blend_cache_entry
{
	VkImage image; // the key with format and layer; null for a free entry (its set is kept for reuse)
	VkFormat format;
	uint32_t layer;
	VkImageView view;
	VkDescriptorSet set;
	uint64_t last_use;   // draw clock of the last lookup
	uint64_t last_frame; // frame of the last lookup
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
	uint64_t frame; // counted by vk_hud_blend_new_frame
	bool ready;
};

// Builds the pass for framebuffers of target_format. False (logged) on
// failure; what was made stays for vk_hud_blend_fini.
bool
vk_hud_blend_init(struct vk_hud_blend *blend, struct vk_bundle *vk, VkFormat target_format);

void
vk_hud_blend_fini(struct vk_hud_blend *blend, struct vk_bundle *vk);

// Records one pass on framebuffer (made with blend->render_pass; its image in
// COLOR_ATTACHMENT_OPTIMAL, the source in SHADER_READ_ONLY_OPTIMAL): array
// layer src_layer of the source, viewed as src_format (its own format, or a
// format its creation allows: sampled values are taken as they are stored,
// without an sRGB decode when the UNORM twin is given), blended over the
// rectangle (x, y, width, height). Nothing without a source or with an empty
// rectangle.
void
vk_hud_blend_draw(struct vk_hud_blend *blend,
                  struct vk_bundle *vk,
                  VkCommandBuffer cmd,
                  VkFramebuffer framebuffer,
                  uint32_t fb_width,
                  uint32_t fb_height,
                  VkImage src_image,
                  VkFormat src_format,
                  uint32_t src_layer,
                  int32_t x,
                  int32_t y,
                  uint32_t width,
                  uint32_t height);

// The descriptor set of layer of image viewed as format (made or reused on
// first use), or null.
VkDescriptorSet
get_or_create_image_desc(
    struct vk_hud_blend *blend, struct vk_bundle *vk, VkImage image, VkFormat format, uint32_t layer);

// Drops the cache entries of image (their views are destroyed, their sets
// kept for other images). Call before destroying a source image.
void
vk_hud_blend_forget_image(struct vk_hud_blend *blend, struct vk_bundle *vk, VkImage image);

// Drops every cache entry (views destroyed, sets kept), e.g. when images
// may have gone without being forgotten one by one.
void
vk_hud_blend_forget_all(struct vk_hud_blend *blend, struct vk_bundle *vk);

// Starts a frame's draws (see the cache rules above).
void
vk_hud_blend_new_frame(struct vk_hud_blend *blend);

KVB_EXTERN_C_END

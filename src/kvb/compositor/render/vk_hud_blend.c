// The alpha-blend overlay pass.
#include "vk_hud_blend.h"
#include "vk_pipeline.h"

#include "hud_blend_frag_spv.h"
#include "hud_blend_vert_spv.h"

#include <string.h>

// Needs blend->vert, blend->frag, blend->pipeline_layout and blend->render_pass, so
// vk_hud_blend_init calls it last. With the factors below, a source texel of colour 1.0 and alpha
// 0.25 over a target colour of 0.4 gives 1.0 × 0.25 + 0.4 × 0.75 = 0.55.
static VkResult
create_pipeline(struct vk_hud_blend *blend, struct vk_bundle *vk)
{
	// Colour over the target by the source's alpha; the target's alpha stays.
	VkPipelineColorBlendAttachmentState attachment = {
	    .blendEnable = VK_TRUE,
	    .srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA,
	    .dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
	    .colorBlendOp = VK_BLEND_OP_ADD,
	    .srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO,
	    .dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE,
	    .alphaBlendOp = VK_BLEND_OP_ADD,
	    .colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT,
	};
	struct vk_fullscreen_pipeline_info info = {
	    .vert = blend->vert,
	    .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
	    .blend = &attachment,
	    .layout = blend->pipeline_layout,
	    .render_pass = blend->render_pass,
	};
	return vk_create_fullscreen_pipelines(vk, &info, &blend->frag, 1, &blend->pipeline);
}

bool
vk_hud_blend_init(struct vk_hud_blend *blend, struct vk_bundle *vk, VkFormat target_format)
{
	// Each failing step returns false at once and destroys nothing. The handles already made stay
	// in blend for vk_hud_blend_fini, which skips null ones, so blend has to start zeroed. ready
	// stays false, so vk_hud_blend_draw records nothing.
	VkResult ret = vk_create_shader_module(vk, hud_blend_vert_spv, sizeof(hud_blend_vert_spv), &blend->vert);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create vert shader: %d", (int)ret);
		return false;
	}
	ret = vk_create_shader_module(vk, hud_blend_frag_spv, sizeof(hud_blend_frag_spv), &blend->frag);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create frag shader: %d", (int)ret);
		return false;
	}

	ret = vk_create_clamp_sampler(vk, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0.0f, &blend->sampler);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create sampler: %d", (int)ret);
		return false;
	}

	// One combined image sampler per set, which get_or_create_image_desc writes at binding 0; the
	// pipeline layout below has no push constants.
	ret = vk_create_fragment_sampler_set_layout(vk, 1, &blend->set_layout);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create descriptor set layout: %d", (int)ret);
		return false;
	}
	ret = vk_create_fragment_pipeline_layout(vk, blend->set_layout, 0, &blend->pipeline_layout);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create pipeline layout: %d", (int)ret);
		return false;
	}
	// Room for exactly one single-descriptor set per cache slot. Sets are never freed back to this
	// pool, so take_entry allocates only while cache_len is below VK_HUD_BLEND_CACHE_SIZE and
	// reuses entries after that.
	VkDescriptorPoolSize pool_size = {
	    .type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
	    .descriptorCount = VK_HUD_BLEND_CACHE_SIZE,
	};
	VkDescriptorPoolCreateInfo pool_info = {
	    .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
	    .maxSets = VK_HUD_BLEND_CACHE_SIZE,
	    .poolSizeCount = 1,
	    .pPoolSizes = &pool_size,
	};
	ret = vk->vkCreateDescriptorPool(vk->device, &pool_info, NULL, &blend->descriptor_pool);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create descriptor pool: %d", (int)ret);
		return false;
	}

	// LOAD keeps the framebuffer's contents for the blend to go over. Both layouts are
	// COLOR_ATTACHMENT_OPTIMAL: the target must already be in that layout when a draw starts, and
	// it is left there.
	struct vk_color_pass_info pass = {
	    .format = target_format,
	    .load_op = VK_ATTACHMENT_LOAD_OP_LOAD,
	    .initial_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	    .final_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	};
	ret = vk_create_color_pass(vk, &pass, &blend->render_pass);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create render pass: %d", (int)ret);
		return false;
	}
	ret = create_pipeline(blend, vk);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create pipeline: %d", (int)ret);
		return false;
	}
	blend->ready = true;
	return true;
}

void
vk_hud_blend_fini(struct vk_hud_blend *blend, struct vk_bundle *vk)
{
	VkDevice d = vk->device;
	for (uint32_t i = 0; i < blend->cache_len; i++) {
		if (blend->cache[i].view != VK_NULL_HANDLE) {
			vk->vkDestroyImageView(d, blend->cache[i].view, NULL);
		}
	}
	// Sets go with their pool.
	if (blend->pipeline != VK_NULL_HANDLE) {
		vk->vkDestroyPipeline(d, blend->pipeline, NULL);
	}
	if (blend->render_pass != VK_NULL_HANDLE) {
		vk->vkDestroyRenderPass(d, blend->render_pass, NULL);
	}
	if (blend->pipeline_layout != VK_NULL_HANDLE) {
		vk->vkDestroyPipelineLayout(d, blend->pipeline_layout, NULL);
	}
	if (blend->descriptor_pool != VK_NULL_HANDLE) {
		vk->vkDestroyDescriptorPool(d, blend->descriptor_pool, NULL);
	}
	if (blend->set_layout != VK_NULL_HANDLE) {
		vk->vkDestroyDescriptorSetLayout(d, blend->set_layout, NULL);
	}
	if (blend->sampler != VK_NULL_HANDLE) {
		vk->vkDestroySampler(d, blend->sampler, NULL);
	}
	if (blend->vert != VK_NULL_HANDLE) {
		vk->vkDestroyShaderModule(d, blend->vert, NULL);
	}
	if (blend->frag != VK_NULL_HANDLE) {
		vk->vkDestroyShaderModule(d, blend->frag, NULL);
	}
	// Zeroing also clears cache_len, the clocks and ready, so a later init starts from an empty
	// cache and a second fini destroys nothing.
	memset(blend, 0, sizeof(*blend));
}

/*
 *
 * Descriptor cache.
 *
 */

// The entry a new image goes into: a free one with a set, else a new one,
// else the least recently drawn one of an earlier frame (its view is
// dropped); null when every entry was drawn in this frame.
static struct vk_hud_blend_cache_entry *
take_entry(struct vk_hud_blend *blend, struct vk_bundle *vk)
{
	// An entry freed by vk_hud_blend_forget_image or vk_hud_blend_forget_all still owns its set,
	// so reusing it allocates nothing.
	for (uint32_t i = 0; i < blend->cache_len; i++) {
		if (blend->cache[i].image == VK_NULL_HANDLE) {
			return &blend->cache[i];
		}
	}
	if (blend->cache_len < VK_HUD_BLEND_CACHE_SIZE) {
		struct vk_hud_blend_cache_entry *e = &blend->cache[blend->cache_len];
		memset(e, 0, sizeof(*e));
		VkDescriptorSetAllocateInfo alloc = {
		    .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
		    .descriptorPool = blend->descriptor_pool,
		    .descriptorSetCount = 1,
		    .pSetLayouts = &blend->set_layout,
		};
		// On failure cache_len is not advanced, so the same slot is tried again on the next miss.
		VkResult ret = vk->vkAllocateDescriptorSets(vk->device, &alloc, &e->set);
		if (ret != VK_SUCCESS) {
			VK_ERROR(vk, "[HUD blend] AllocateDescriptorSets failed");
			return NULL;
		}
		blend->cache_len++;
		return e;
	}
	// When this point is reached, every entry holds an image and a view. Entries stamped with the
	// current frame are skipped because their set may be bound in the command buffer being
	// recorded. Example with frame 3: entries with (last_use, last_frame) of (5, 2), (9, 3) and
	// (7, 2) select the one with last_use 5.
	struct vk_hud_blend_cache_entry *lru = NULL;
	for (uint32_t i = 0; i < blend->cache_len; i++) {
		struct vk_hud_blend_cache_entry *e = &blend->cache[i];
		if (e->last_frame != blend->frame && (lru == NULL || e->last_use < lru->last_use)) {
			lru = e;
		}
	}
	if (lru == NULL) {
		VK_ERROR(vk, "[HUD blend] image cache exhausted (max=%u)", VK_HUD_BLEND_CACHE_SIZE);
		return NULL;
	}
	VK_DEBUG(vk, "[HUD blend] image cache full (max=%u): reusing the least recently drawn entry",
	         VK_HUD_BLEND_CACHE_SIZE);
	// The set is kept; get_or_create_image_desc rewrites it together with the key fields.
	vk->vkDestroyImageView(vk->device, lru->view, NULL);
	lru->view = VK_NULL_HANDLE;
	lru->image = VK_NULL_HANDLE;
	return lru;
}

VkDescriptorSet
get_or_create_image_desc(
    struct vk_hud_blend *blend, struct vk_bundle *vk, VkImage image, VkFormat format, uint32_t layer)
{
	// The key is image, format and layer together, so one image drawn from two layers or as two
	// formats holds two entries. A hit restamps the use and the frame, which also shields the
	// entry from reuse for the rest of this frame.
	for (uint32_t i = 0; i < blend->cache_len; i++) {
		const struct vk_hud_blend_cache_entry *e = &blend->cache[i];
		if (e->image == image && e->format == format && e->layer == layer) {
			blend->cache[i].last_use = ++blend->use_clock;
			blend->cache[i].last_frame = blend->frame;
			return blend->cache[i].set;
		}
	}

	// The view is made before an entry is taken so that a failed view evicts nothing; if no entry
	// is available, the view is destroyed again.
	VkImageView view = VK_NULL_HANDLE;
	VkImageViewCreateInfo view_info = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
	    .image = image,
	    .viewType = VK_IMAGE_VIEW_TYPE_2D,
	    .format = format,
	    .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1},
	};
	if (vk->vkCreateImageView(vk->device, &view_info, NULL, &view) != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] CreateImageView failed");
		return VK_NULL_HANDLE;
	}
	struct vk_hud_blend_cache_entry *e = take_entry(blend, vk);
	if (e == NULL) {
		vk->vkDestroyImageView(vk->device, view, NULL);
		return VK_NULL_HANDLE;
	}
	VkDescriptorImageInfo image_info = {
	    .sampler = blend->sampler,
	    .imageView = view,
	    .imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
	};
	VkWriteDescriptorSet write = {
	    .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
	    .dstSet = e->set,
	    .dstBinding = 0,
	    .descriptorCount = 1,
	    .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
	    .pImageInfo = &image_info,
	};
	vk->vkUpdateDescriptorSets(vk->device, 1, &write, 0, NULL);
	e->image = image;
	e->format = format;
	e->layer = layer;
	e->view = view;
	// The pre-increment makes the first recorded use 1, above the 0 that the forget calls write.
	e->last_use = ++blend->use_clock;
	e->last_frame = blend->frame;
	return e->set;
}

void
vk_hud_blend_forget_image(struct vk_hud_blend *blend, struct vk_bundle *vk, VkImage image)
{
	// Free entries carry a null image, so without this check, forgetting null would match every
	// free entry.
	if (image == VK_NULL_HANDLE) {
		return;
	}
	// The loop runs to the end because the image may hold several entries, one per format and
	// layer.
	for (uint32_t i = 0; i < blend->cache_len; i++) {
		struct vk_hud_blend_cache_entry *e = &blend->cache[i];
		if (e->image == image) {
			vk->vkDestroyImageView(vk->device, e->view, NULL);
			e->view = VK_NULL_HANDLE;
			e->image = VK_NULL_HANDLE;
			e->last_use = 0;
		}
	}
}

void
vk_hud_blend_forget_all(struct vk_hud_blend *blend, struct vk_bundle *vk)
{
	// Sets stay allocated and cache_len is unchanged, so later misses reuse these entries through
	// the first loop of take_entry.
	for (uint32_t i = 0; i < blend->cache_len; i++) {
		struct vk_hud_blend_cache_entry *e = &blend->cache[i];
		if (e->image != VK_NULL_HANDLE) {
			vk->vkDestroyImageView(vk->device, e->view, NULL);
		}
		e->view = VK_NULL_HANDLE;
		e->image = VK_NULL_HANDLE;
		e->last_use = 0;
	}
}

void
vk_hud_blend_new_frame(struct vk_hud_blend *blend)
{
	// Entries stamped with an earlier value of frame become candidates for reuse in take_entry.
	blend->frame++;
}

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
                  uint32_t height)
{
	// These returns record no commands at all, not even an empty render pass.
	if (!blend->ready || src_image == VK_NULL_HANDLE || width == 0 || height == 0) {
		return;
	}
	// Looked up before the pass begins, so a failed lookup also records nothing.
	VkDescriptorSet set = get_or_create_image_desc(blend, vk, src_image, src_format, src_layer);
	if (set == VK_NULL_HANDLE) {
		return;
	}
	VkRenderPassBeginInfo begin = {
	    .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
	    .renderPass = blend->render_pass,
	    .framebuffer = framebuffer,
	    .renderArea = {{0, 0}, {fb_width, fb_height}},
	};
	vk->vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
	// The viewport is the unclipped rectangle, so the source keeps its scale and position when
	// part of it lies off the framebuffer; only the scissor is clipped.
	VkViewport viewport = {(float)x, (float)y, (float)width, (float)height, 0.0f, 1.0f};
	// The scissor is the rectangle clipped to the framebuffer (a scissor may
	// not start left of or above it, nor reach past the int32 range).
	int64_t sx0 = x < 0 ? 0 : x;
	int64_t sy0 = y < 0 ? 0 : y;
	// Example: x = -10, y = 20, width 100 and height 50 on a 64 × 64 framebuffer give a scissor at
	// (0, 20) of 64 × 44. int64 keeps x + width from overflowing.
	int64_t sx1 = (int64_t)x + width;
	int64_t sy1 = (int64_t)y + height;
	sx1 = sx1 > (int64_t)fb_width ? (int64_t)fb_width : sx1;
	sy1 = sy1 > (int64_t)fb_height ? (int64_t)fb_height : sy1;
	// The pass has already begun, so it is ended with nothing drawn; with LOAD, this leaves the
	// target as it was.
	if (sx1 <= sx0 || sy1 <= sy0) {
		vk->vkCmdEndRenderPass(cmd);
		return;
	}
	VkRect2D scissor = {{(int32_t)sx0, (int32_t)sy0}, {(uint32_t)(sx1 - sx0), (uint32_t)(sy1 - sy0)}};
	vk->vkCmdSetViewport(cmd, 0, 1, &viewport);
	vk->vkCmdSetScissor(cmd, 0, 1, &scissor);
	vk->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, blend->pipeline);
	vk->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, blend->pipeline_layout, 0, 1, &set, 0, NULL);
	// Three vertices and one instance; no vertex buffer is bound, so positions come from the
	// vertex shader.
	vk->vkCmdDraw(cmd, 3, 1, 0, 0);
	vk->vkCmdEndRenderPass(cmd);
}

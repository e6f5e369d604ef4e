// The alpha-blend overlay pass.
#include "vk_hud_blend.h"

#include "hud_blend_frag_spv.h"
#include "hud_blend_vert_spv.h"

#include <string.h>

static VkResult
create_module(struct vk_bundle *vk, const uint32_t *code, size_t size, VkShaderModule *out)
{
	VkShaderModuleCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
	    .codeSize = size,
	    .pCode = code,
	};
	return vk->vkCreateShaderModule(vk->device, &info, NULL, out);
}

static VkResult
create_pipeline(struct vk_hud_blend *blend, struct vk_bundle *vk)
{
	VkPipelineShaderStageCreateInfo stages[2] = {
	    {
	        .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
	        .stage = VK_SHADER_STAGE_VERTEX_BIT,
	        .module = blend->vert,
	        .pName = "main",
	    },
	    {
	        .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
	        .stage = VK_SHADER_STAGE_FRAGMENT_BIT,
	        .module = blend->frag,
	        .pName = "main",
	    },
	};
	VkPipelineVertexInputStateCreateInfo vertex_input = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
	VkPipelineInputAssemblyStateCreateInfo input_assembly = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
	    .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
	};
	VkPipelineViewportStateCreateInfo viewport = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
	    .viewportCount = 1,
	    .scissorCount = 1,
	};
	VkPipelineRasterizationStateCreateInfo raster = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
	    .polygonMode = VK_POLYGON_MODE_FILL,
	    .cullMode = VK_CULL_MODE_NONE,
	    .frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE,
	    .lineWidth = 1.0f,
	};
	VkPipelineMultisampleStateCreateInfo multisample = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
	    .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT,
	};
	VkPipelineDepthStencilStateCreateInfo depth = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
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
	VkPipelineColorBlendStateCreateInfo color_blend = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
	    .attachmentCount = 1,
	    .pAttachments = &attachment,
	};
	VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
	VkPipelineDynamicStateCreateInfo dynamic = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO,
	    .dynamicStateCount = 2,
	    .pDynamicStates = dynamic_states,
	};
	VkGraphicsPipelineCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
	    .stageCount = 2,
	    .pStages = stages,
	    .pVertexInputState = &vertex_input,
	    .pInputAssemblyState = &input_assembly,
	    .pViewportState = &viewport,
	    .pRasterizationState = &raster,
	    .pMultisampleState = &multisample,
	    .pDepthStencilState = &depth,
	    .pColorBlendState = &color_blend,
	    .pDynamicState = &dynamic,
	    .layout = blend->pipeline_layout,
	    .renderPass = blend->render_pass,
	    .subpass = 0,
	};
	return vk->vkCreateGraphicsPipelines(vk->device, VK_NULL_HANDLE, 1, &info, NULL, &blend->pipeline);
}

bool
vk_hud_blend_init(struct vk_hud_blend *blend, struct vk_bundle *vk, VkFormat target_format)
{
	VkResult ret = create_module(vk, hud_blend_vert_spv, sizeof(hud_blend_vert_spv), &blend->vert);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create vert shader: %d", (int)ret);
		return false;
	}
	ret = create_module(vk, hud_blend_frag_spv, sizeof(hud_blend_frag_spv), &blend->frag);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create frag shader: %d", (int)ret);
		return false;
	}

	VkSamplerCreateInfo sampler_info = {
	    .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
	    .magFilter = VK_FILTER_LINEAR,
	    .minFilter = VK_FILTER_LINEAR,
	    .mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST,
	    .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
	    .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
	    .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
	    .anisotropyEnable = VK_FALSE,
	    .minLod = 0.0f,
	    .maxLod = 0.0f,
	};
	ret = vk->vkCreateSampler(vk->device, &sampler_info, NULL, &blend->sampler);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create sampler: %d", (int)ret);
		return false;
	}

	VkDescriptorSetLayoutBinding binding = {
	    .binding = 0,
	    .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
	    .descriptorCount = 1,
	    .stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT,
	};
	VkDescriptorSetLayoutCreateInfo set_layout_info = {
	    .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
	    .bindingCount = 1,
	    .pBindings = &binding,
	};
	ret = vk->vkCreateDescriptorSetLayout(vk->device, &set_layout_info, NULL, &blend->set_layout);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create descriptor set layout: %d", (int)ret);
		return false;
	}
	VkPipelineLayoutCreateInfo layout_info = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
	    .setLayoutCount = 1,
	    .pSetLayouts = &blend->set_layout,
	};
	ret = vk->vkCreatePipelineLayout(vk->device, &layout_info, NULL, &blend->pipeline_layout);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[HUD blend] Failed to create pipeline layout: %d", (int)ret);
		return false;
	}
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

	VkAttachmentDescription attachment = {
	    .format = target_format,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .loadOp = VK_ATTACHMENT_LOAD_OP_LOAD,
	    .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
	    .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
	    .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
	    .initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	    .finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	};
	VkAttachmentReference color_ref = {.attachment = 0, .layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
	VkSubpassDescription subpass = {
	    .pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS,
	    .colorAttachmentCount = 1,
	    .pColorAttachments = &color_ref,
	};
	VkRenderPassCreateInfo rp_info = {
	    .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
	    .attachmentCount = 1,
	    .pAttachments = &attachment,
	    .subpassCount = 1,
	    .pSubpasses = &subpass,
	};
	ret = vk->vkCreateRenderPass(vk->device, &rp_info, NULL, &blend->render_pass);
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
	memset(blend, 0, sizeof(*blend));
}

/*
 *
 * Descriptor cache.
 *
 */

// The entry a new image goes into: a free one with a set, else a new one,
// else the least recently drawn one (its view is dropped).
static struct vk_hud_blend_cache_entry *
take_entry(struct vk_hud_blend *blend, struct vk_bundle *vk)
{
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
		VkResult ret = vk->vkAllocateDescriptorSets(vk->device, &alloc, &e->set);
		if (ret != VK_SUCCESS) {
			VK_ERROR(vk, "[HUD blend] AllocateDescriptorSets failed");
			return NULL;
		}
		blend->cache_len++;
		return e;
	}
	struct vk_hud_blend_cache_entry *lru = &blend->cache[0];
	for (uint32_t i = 1; i < blend->cache_len; i++) {
		if (blend->cache[i].last_use < lru->last_use) {
			lru = &blend->cache[i];
		}
	}
	VK_DEBUG(vk, "[HUD blend] image cache full (max=%u): reusing the least recently drawn entry",
	         VK_HUD_BLEND_CACHE_SIZE);
	vk->vkDestroyImageView(vk->device, lru->view, NULL);
	lru->view = VK_NULL_HANDLE;
	lru->image = VK_NULL_HANDLE;
	return lru;
}

VkDescriptorSet
get_or_create_image_desc(struct vk_hud_blend *blend, struct vk_bundle *vk, VkImage image)
{
	for (uint32_t i = 0; i < blend->cache_len; i++) {
		if (blend->cache[i].image == image) {
			blend->cache[i].last_use = ++blend->use_clock;
			return blend->cache[i].set;
		}
	}

	VkImageView view = VK_NULL_HANDLE;
	VkImageViewCreateInfo view_info = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
	    .image = image,
	    .viewType = VK_IMAGE_VIEW_TYPE_2D,
	    .format = VK_FORMAT_R8G8B8A8_UNORM,
	    .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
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
	e->view = view;
	e->last_use = ++blend->use_clock;
	return e->set;
}

void
vk_hud_blend_forget_image(struct vk_hud_blend *blend, struct vk_bundle *vk, VkImage image)
{
	if (image == VK_NULL_HANDLE) {
		return;
	}
	for (uint32_t i = 0; i < blend->cache_len; i++) {
		struct vk_hud_blend_cache_entry *e = &blend->cache[i];
		if (e->image == image) {
			vk->vkDestroyImageView(vk->device, e->view, NULL);
			e->view = VK_NULL_HANDLE;
			e->image = VK_NULL_HANDLE;
			e->last_use = 0;
			return;
		}
	}
}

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
                  uint32_t height)
{
	if (!blend->ready || src_image == VK_NULL_HANDLE || width == 0 || height == 0) {
		return;
	}
	VkDescriptorSet set = get_or_create_image_desc(blend, vk, src_image);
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
	VkViewport viewport = {(float)x, (float)y, (float)width, (float)height, 0.0f, 1.0f};
	// A scissor may not start left of or above the framebuffer.
	int64_t sx0 = x < 0 ? 0 : x;
	int64_t sy0 = y < 0 ? 0 : y;
	int64_t sx1 = (int64_t)x + width;
	int64_t sy1 = (int64_t)y + height;
	if (sx1 <= sx0 || sy1 <= sy0) {
		vk->vkCmdEndRenderPass(cmd);
		return;
	}
	VkRect2D scissor = {{(int32_t)sx0, (int32_t)sy0}, {(uint32_t)(sx1 - sx0), (uint32_t)(sy1 - sy0)}};
	vk->vkCmdSetViewport(cmd, 0, 1, &viewport);
	vk->vkCmdSetScissor(cmd, 0, 1, &scissor);
	vk->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, blend->pipeline);
	vk->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, blend->pipeline_layout, 0, 1, &set, 0, NULL);
	vk->vkCmdDraw(cmd, 3, 1, 0, 0);
	vk->vkCmdEndRenderPass(cmd);
}

// Full-screen passes: shader modules, one-attachment render passes,
// samplers, layouts and the pipelines of passes without vertex input.
#include "vk_pipeline.h"

#include <string.h>

// Upper bound on the fragment sampler bindings; it sizes the stack array in
// vk_create_fragment_sampler_set_layout, so larger counts are refused before anything is written.
#define VK_PIPELINE_MAX_SAMPLER_BINDINGS 8
// Upper bound on the pipelines made in one vk_create_fullscreen_pipelines call; it sizes that
// function's stage and create-info arrays on the stack.
#define VK_PIPELINE_MAX_FRAGMENT_SHADERS 16

VkResult
vk_create_shader_module(struct vk_bundle *vk, const uint32_t *code, size_t size, VkShaderModule *out)
{
	// codeSize is in bytes, not in 32-bit words, even though pCode is a uint32_t pointer. A
	// 1024-word SPIR-V blob is passed as size 4096.
	VkShaderModuleCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
	    .codeSize = size,
	    .pCode = code,
	};
	return vk->vkCreateShaderModule(vk->device, &info, NULL, out);
}

VkResult
vk_create_color_pass(struct vk_bundle *vk, const struct vk_color_pass_info *info, VkRenderPass *out)
{
	// The store op is always STORE, so what the pass draws survives it, while the caller chooses
	// the load op: CLEAR to start from a cleared colour, or LOAD to draw over old content. The
	// pass moves the image from initial_layout to final_layout itself, so the caller does not need
	// a barrier for that change.
	VkAttachmentDescription attachment = {
	    .format = info->format,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .loadOp = info->load_op,
	    .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
	    .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
	    .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
	    .initialLayout = info->initial_layout,
	    .finalLayout = info->final_layout,
	};
	// Index 0 is the single attachment above. During the subpass the image is in
	// COLOR_ATTACHMENT_OPTIMAL, between the caller's initial and final layouts. No explicit
	// subpass dependencies are given.
	VkAttachmentReference ref = {.attachment = 0, .layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
	VkSubpassDescription subpass = {
	    .pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS,
	    .colorAttachmentCount = 1,
	    .pColorAttachments = &ref,
	};
	VkRenderPassCreateInfo create = {
	    .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
	    .attachmentCount = 1,
	    .pAttachments = &attachment,
	    .subpassCount = 1,
	    .pSubpasses = &subpass,
	};
	return vk->vkCreateRenderPass(vk->device, &create, NULL, out);
}

VkResult
vk_create_clamp_sampler(struct vk_bundle *vk,
                        VkFilter filter,
                        VkSamplerMipmapMode mipmap_mode,
                        float max_lod,
                        VkSampler *out)
{
	// Magnification and minification use the same filter. max_lod caps the mip levels that can be
	// sampled, starting from minLod 0; with max_lod 2 only levels 0 to 2 are reachable.
	VkSamplerCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
	    .magFilter = filter,
	    .minFilter = filter,
	    .mipmapMode = mipmap_mode,
	    .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
	    .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
	    .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
	    .anisotropyEnable = VK_FALSE,
	    .compareEnable = VK_FALSE,
	    .minLod = 0.0f,
	    .maxLod = max_lod,
	};
	return vk->vkCreateSampler(vk->device, &info, NULL, out);
}

VkResult
vk_create_fragment_sampler_set_layout(struct vk_bundle *vk, uint32_t binding_count, VkDescriptorSetLayout *out)
{
	// This check must come before the loop, which writes binding_count entries into an array of 8.
	// A count of 0 passes and gives a layout with no bindings.
	if (binding_count > VK_PIPELINE_MAX_SAMPLER_BINDINGS) {
		return VK_ERROR_INITIALIZATION_FAILED;
	}
	VkDescriptorSetLayoutBinding bindings[VK_PIPELINE_MAX_SAMPLER_BINDINGS];
	for (uint32_t i = 0; i < binding_count; i++) {
		// Binding numbers equal their array index, so descriptor writes address the samplers as
		// bindings 0..n-1, all in the one set.
		bindings[i] = (VkDescriptorSetLayoutBinding){
		    .binding = i,
		    .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
		    .descriptorCount = 1,
		    .stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT,
		};
	}
	VkDescriptorSetLayoutCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
	    .bindingCount = binding_count,
	    .pBindings = bindings,
	};
	return vk->vkCreateDescriptorSetLayout(vk->device, &info, NULL, out);
}

VkResult
vk_create_fragment_pipeline_layout(struct vk_bundle *vk,
                                   VkDescriptorSetLayout set_layout,
                                   uint32_t push_size,
                                   VkPipelineLayout *out)
{
	// The range is always filled in but is handed over only when push_size is not 0, so a layout
	// without push constants has no range. Fragment push constants start at byte 0; a 16-byte
	// push_size covers offsets 0 to 15.
	VkPushConstantRange range = {
	    .stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT,
	    .offset = 0,
	    .size = push_size,
	};
	VkPipelineLayoutCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
	    .setLayoutCount = 1,
	    .pSetLayouts = &set_layout,
	    .pushConstantRangeCount = push_size != 0 ? 1 : 0,
	    .pPushConstantRanges = push_size != 0 ? &range : NULL,
	};
	return vk->vkCreatePipelineLayout(vk->device, &info, NULL, out);
}

VkResult
vk_create_fullscreen_pipelines(struct vk_bundle *vk,
                               const struct vk_fullscreen_pipeline_info *info,
                               const VkShaderModule *frags,
                               uint32_t frag_count,
                               VkPipeline *out)
{
	// A count of 0 or above 16 is refused. This keeps the loop within the stack arrays and means
	// out always gets at least one pipeline.
	if (frag_count == 0 || frag_count > VK_PIPELINE_MAX_FRAGMENT_SHADERS) {
		return VK_ERROR_INITIALIZATION_FAILED;
	}
	// The vertex input is empty: no bindings and no attributes. The vertex shader must make its
	// positions without any buffers.
	VkPipelineVertexInputStateCreateInfo vertex_input = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
	};
	VkPipelineInputAssemblyStateCreateInfo input_assembly = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
	    .topology = info->topology,
	};
	// The counts are 1 but no viewport or scissor is given, because both are listed as dynamic
	// below. Each command buffer must set them before it draws.
	VkPipelineViewportStateCreateInfo viewport = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
	    .viewportCount = 1,
	    .scissorCount = 1,
	};
	// Culling is off, so the winding of the triangle or strip the vertex shader makes does not
	// matter.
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
	// The passes have no depth attachment: depth testing stays off.
	VkPipelineDepthStencilStateCreateInfo depth = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO,
	};
	// One blend state, matching the single colour attachment of vk_create_color_pass; info->blend
	// must point at exactly one entry.
	VkPipelineColorBlendStateCreateInfo color_blend = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
	    .attachmentCount = 1,
	    .pAttachments = info->blend,
	};
	VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
	VkPipelineDynamicStateCreateInfo dynamic = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO,
	    .dynamicStateCount = 2,
	    .pDynamicStates = dynamic_states,
	};

	// Each pipeline needs its own pair of stages, because pStages points into this array, while
	// the fixed-function state structs are shared by every create info. All of them must stay
	// alive until the create call below.
	VkPipelineShaderStageCreateInfo stages[VK_PIPELINE_MAX_FRAGMENT_SHADERS][2];
	VkGraphicsPipelineCreateInfo infos[VK_PIPELINE_MAX_FRAGMENT_SHADERS];
	for (uint32_t i = 0; i < frag_count; i++) {
		stages[i][0] = (VkPipelineShaderStageCreateInfo){
		    .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
		    .stage = VK_SHADER_STAGE_VERTEX_BIT,
		    .module = info->vert,
		    .pName = "main",
		};
		stages[i][1] = (VkPipelineShaderStageCreateInfo){
		    .sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
		    .stage = VK_SHADER_STAGE_FRAGMENT_BIT,
		    .module = frags[i],
		    .pName = "main",
		};
		infos[i] = (VkGraphicsPipelineCreateInfo){
		    .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
		    .stageCount = 2,
		    .pStages = stages[i],
		    .pVertexInputState = &vertex_input,
		    .pInputAssemblyState = &input_assembly,
		    .pViewportState = &viewport,
		    .pRasterizationState = &raster,
		    .pMultisampleState = &multisample,
		    .pDepthStencilState = &depth,
		    .pColorBlendState = &color_blend,
		    .pDynamicState = &dynamic,
		    .layout = info->layout,
		    .renderPass = info->render_pass,
		    .subpass = 0,
		};
	}
	// All pipelines are made in one call, with no pipeline cache; out[i] matches frags[i].
	return vk->vkCreateGraphicsPipelines(vk->device, VK_NULL_HANDLE, frag_count, infos, NULL, out);
}

// Full-screen passes: the pieces every pass that draws one triangle (or strip)
// over a colour target with a sampled source needs. The vertex shader makes
// its own positions (no vertex input); viewport and scissor are dynamic.
#pragma once

#include "vk_helpers.h"

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// A shader module from SPIR-V; size in bytes.
VkResult
vk_create_shader_module(struct vk_bundle *vk, const uint32_t *code, size_t size, VkShaderModule *out);

// A render pass with one colour attachment and one subpass.
struct vk_color_pass_info
{
	VkFormat format;
	VkAttachmentLoadOp load_op;
	VkImageLayout initial_layout;
	VkImageLayout final_layout;
};

VkResult
vk_create_color_pass(struct vk_bundle *vk, const struct vk_color_pass_info *info, VkRenderPass *out);

// A clamp-to-edge sampler without anisotropy; max_lod 0 samples the first
// mip level only.
VkResult
vk_create_clamp_sampler(struct vk_bundle *vk,
                        VkFilter filter,
                        VkSamplerMipmapMode mipmap_mode,
                        float max_lod,
                        VkSampler *out);

// A set layout of binding_count combined image samplers (bindings 0..n-1),
// read by the fragment stage. At most 8.
VkResult
vk_create_fragment_sampler_set_layout(struct vk_bundle *vk, uint32_t binding_count, VkDescriptorSetLayout *out);

// A pipeline layout of one set and, when push_size is not 0, that many bytes
// of fragment-stage push constants.
VkResult
vk_create_fragment_pipeline_layout(struct vk_bundle *vk,
                                   VkDescriptorSetLayout set_layout,
                                   uint32_t push_size,
                                   VkPipelineLayout *out);

// The fixed state shared by the pipelines of one full-screen pass.
struct vk_fullscreen_pipeline_info
{
	VkShaderModule vert;
	VkPrimitiveTopology topology;
	//! Blend state of the one colour attachment.
	const VkPipelineColorBlendAttachmentState *blend;
	VkPipelineLayout layout;
	VkRenderPass render_pass;
};

// One pipeline per fragment shader, created in one call; out has frag_count
// entries.
VkResult
vk_create_fullscreen_pipelines(struct vk_bundle *vk,
                               const struct vk_fullscreen_pipeline_info *info,
                               const VkShaderModule *frags,
                               uint32_t frag_count,
                               VkPipeline *out);

KVB_EXTERN_C_END

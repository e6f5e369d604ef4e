// The Local2D composite pipelines: a 2D plane composited over the woven
// image by a mask or a rectangle, rectangles of 2D images flattened into a
// target, and single-channel mask fills (plain and feathered). Every
// operation only records into the caller's command buffer; the caller
// submits, synchronises and keeps attachments in COLOR_ATTACHMENT_OPTIMAL.
#pragma once

#include "vk_helpers.h"

KVB_EXTERN_C_BEGIN

// Descriptor sets per frame; the caller resets them once per frame.
#define VK_LOCAL2D_MAX_SETS 64
#define VK_LOCAL2D_MAX_IMAGES 66
// Rectangles one fill clears at most.
#define VK_LOCAL2D_MAX_FILL_RECTS 128
// Steps of a feathered rectangle at most.
#define VK_LOCAL2D_MAX_FEATHER_STEPS 32

// How the composite combines plane T, weave W and mask M.
enum vk_local2d_mode
{
	VK_LOCAL2D_MODE_MASK = 0,       // M·W + (1 − M)·T
	VK_LOCAL2D_MODE_ALPHA_OVER = 1, // T + (1 − T.a)·W
	VK_LOCAL2D_MODE_MASKED_OVER = 2 // T + W·M·(1 − T.a)
};

struct vk_local2d_rect
{
	int32_t x;
	int32_t y;
	uint32_t w;
	uint32_t h;
};

struct vk_local2d_fill_rect
{
	int32_t x;
	int32_t y;
	int32_t w;
	int32_t h;
};

struct vk_local2d_composite
{
	VkSampler sampler_linear;
	VkSampler sampler_nearest;
	VkShaderModule vert;
	VkShaderModule composite_frag;
	VkShaderModule flatten_frag;
	VkFormat composite_format;
	VkFormat flatten_format;
	VkFormat mask_format; // always R8_UNORM
	VkRenderPass composite_pass;
	VkRenderPass flatten_pass;
	VkRenderPass mask_pass;
	VkDescriptorSetLayout composite_set_layout;
	VkDescriptorSetLayout flatten_set_layout;
	VkPipelineLayout composite_layout;
	VkPipelineLayout flatten_layout;
	VkPipeline composite_pipeline;
	VkPipeline flatten_premul_pipeline;
	VkPipeline flatten_straight_pipeline;
	VkDescriptorPool pool;
	uint8_t initialized;
};

bool
vk_local2d_composite_init(struct vk_local2d_composite *c,
                          struct vk_bundle *vk,
                          VkFormat composite_format,
                          VkFormat flatten_format);
void
vk_local2d_composite_fini(struct vk_local2d_composite *c, struct vk_bundle *vk);
VkResult
vk_local2d_composite_reset_sets(struct vk_local2d_composite *c, struct vk_bundle *vk);

void
vk_local2d_composite_draw(struct vk_local2d_composite *c,
                          struct vk_bundle *vk,
                          VkCommandBuffer cmd,
                          VkFramebuffer framebuffer,
                          uint32_t width,
                          uint32_t height,
                          VkImageView plane_view,
                          VkImageView mask_view,
                          VkImageView weave_view,
                          uint32_t viewport_width,
                          uint32_t viewport_height,
                          int32_t canvas_x,
                          int32_t canvas_y,
                          uint32_t canvas_width,
                          uint32_t canvas_height,
                          uint32_t mode,
                          bool opaque,
                          const struct vk_local2d_rect *rects,
                          uint32_t rect_count);

void
vk_local2d_flatten_draw(struct vk_local2d_composite *c,
                        struct vk_bundle *vk,
                        VkCommandBuffer cmd,
                        VkFramebuffer framebuffer,
                        uint32_t width,
                        uint32_t height,
                        VkImageView src_view,
                        int32_t viewport_x,
                        int32_t viewport_y,
                        uint32_t viewport_width,
                        uint32_t viewport_height,
                        float src_u,
                        float src_v,
                        float src_width,
                        float src_height,
                        bool straight_alpha);

void
vk_local2d_fill_rects(struct vk_local2d_composite *c,
                      struct vk_bundle *vk,
                      VkCommandBuffer cmd,
                      VkFramebuffer mask_framebuffer,
                      uint32_t width,
                      uint32_t height,
                      float background_value,
                      const struct vk_local2d_fill_rect *rects,
                      uint32_t count,
                      float rect_value);

void
vk_local2d_fill_feathered_rects(struct vk_local2d_composite *c,
                                struct vk_bundle *vk,
                                VkCommandBuffer cmd,
                                VkFramebuffer mask_framebuffer,
                                uint32_t width,
                                uint32_t height,
                                const struct vk_local2d_fill_rect *rects,
                                const float *radii,
                                uint32_t count);

// The feather of radius r: how many steps of what width (pure; r <= 0 gives
// one step of width 0).
void
vk_local2d_feather_steps(float r, int32_t *out_steps, int32_t *out_step_width);

KVB_EXTERN_C_END

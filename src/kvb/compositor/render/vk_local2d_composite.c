// The Local2D composite pipelines.
#include "vk_local2d_composite.h"
#include "vk_pipeline.h"

#include "local2d_composite_frag_spv.h"
#include "local2d_flatten_frag_spv.h"
#include "local2d_vert_spv.h"

#include <string.h>

// Push constants of the composite (36 bytes, fragment stage).
struct composite_push
{
	// Nine 4-byte fields with no padding give the 36 bytes checked below, which is also the push
	// range of the composite pipeline layout; vk_local2d_composite_draw fills every field.
	float dst_dims[2];
	float canvas_origin[2];
	float canvas_size[2];
	uint32_t use_rect_mask;
	uint32_t alpha_over;
	uint32_t opaque_present;
};
KVB_CHECK_SIZE(struct composite_push, 36);

struct flatten_push
{
	// The u, v, width and height of the source region, in that order, from
	// vk_local2d_flatten_draw.
	float src_rect[4];
};
KVB_CHECK_SIZE(struct flatten_push, 16);

/*
 *
 * Creation.
 *
 */

static VkResult
create_pass(struct vk_bundle *vk, VkFormat format, VkAttachmentLoadOp load, VkRenderPass *out)
{
	// Every pass starts and ends in COLOR_ATTACHMENT_OPTIMAL, so its attachment must already be in
	// that layout when a pass begins; only the load op differs between the three passes.
	struct vk_color_pass_info info = {
	    .format = format,
	    .load_op = load,
	    .initial_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	    .final_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	};
	return vk_create_color_pass(vk, &info, out);
}

static VkResult
create_pipeline(struct vk_bundle *vk,
                VkShaderModule vert,
                VkShaderModule frag,
                VkPipelineLayout layout,
                VkRenderPass pass,
                const VkPipelineColorBlendAttachmentState *blend_attachment,
                VkPipeline *out)
{
	// Triangle list: each three-vertex draw is one triangle, with no vertex buffer bound.
	struct vk_fullscreen_pipeline_info info = {
	    .vert = vert,
	    .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
	    .blend = blend_attachment,
	    .layout = layout,
	    .render_pass = pass,
	};
	return vk_create_fullscreen_pipelines(vk, &info, &frag, 1, out);
}

#define ALL_CHANNELS                                                                                                   \
	(VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT)

bool
vk_local2d_composite_init(struct vk_local2d_composite *c,
                          struct vk_bundle *vk,
                          VkFormat composite_format,
                          VkFormat flatten_format)
{
	// Cleared first so that, after any failure below, the draw, fill and reset calls do nothing.
	// The handles made before a failure stay for vk_local2d_composite_fini, whose DESTROY skips
	// null ones, so c has to start zeroed.
	c->initialized = 0;
	c->composite_format = composite_format;
	c->flatten_format = flatten_format;
	// Fixed to match the R8_UNORM mask pass created below.
	c->mask_format = VK_FORMAT_R8_UNORM;

	VkResult ret = vk_create_shader_module(vk, local2d_vert_spv, sizeof(local2d_vert_spv), &c->vert);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] vert shader: %d", (int)ret);
		return false;
	}
	ret = vk_create_shader_module(vk, local2d_composite_frag_spv, sizeof(local2d_composite_frag_spv), &c->composite_frag);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] composite frag shader: %d", (int)ret);
		return false;
	}
	ret = vk_create_shader_module(vk, local2d_flatten_frag_spv, sizeof(local2d_flatten_frag_spv), &c->flatten_frag);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] flatten frag shader: %d", (int)ret);
		return false;
	}
	// Nearest sampling for the composite's three images, linear sampling for flatten. The || chain
	// stops at the first failure.
	if (vk_create_clamp_sampler(vk, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0.0f, &c->sampler_nearest) != VK_SUCCESS ||
	    vk_create_clamp_sampler(vk, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0.0f, &c->sampler_linear) != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] sampler creation failed");
		return false;
	}
	// Composite and flatten load what the target holds; the mask pass clears, taking its value
	// from the fill functions through begin_pass.
	if (create_pass(vk, composite_format, VK_ATTACHMENT_LOAD_OP_LOAD, &c->composite_pass) != VK_SUCCESS ||
	    create_pass(vk, flatten_format, VK_ATTACHMENT_LOAD_OP_LOAD, &c->flatten_pass) != VK_SUCCESS ||
	    create_pass(vk, VK_FORMAT_R8_UNORM, VK_ATTACHMENT_LOAD_OP_CLEAR, &c->mask_pass) != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] render pass creation failed");
		return false;
	}
	// Three bindings for the composite (plane, mask and weave, in the order of make_set's views)
	// and one for flatten.
	if (vk_create_fragment_sampler_set_layout(vk, 3, &c->composite_set_layout) != VK_SUCCESS ||
	    vk_create_fragment_sampler_set_layout(vk, 1, &c->flatten_set_layout) != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] descriptor set layout failed");
		return false;
	}
	if (vk_create_fragment_pipeline_layout(vk, c->composite_set_layout, sizeof(struct composite_push), &c->composite_layout) !=
	    VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] composite pipeline layout failed");
		return false;
	}
	if (vk_create_fragment_pipeline_layout(vk, c->flatten_set_layout, sizeof(struct flatten_push), &c->flatten_layout) != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] flatten pipeline layout failed");
		return false;
	}

	const VkPipelineColorBlendAttachmentState opaque = {.blendEnable = VK_FALSE, .colorWriteMask = ALL_CHANNELS};
	if (create_pipeline(vk, c->vert, c->composite_frag, c->composite_layout, c->composite_pass, &opaque,
	                    &c->composite_pipeline) != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] composite pipeline failed");
		return false;
	}
	// Premultiplied over: out = src + dst × (1 − srcA) for colour and alpha. Example: a source
	// colour of 0.5 with alpha 0.5 over a target of 0.8 gives 0.5 + 0.4 = 0.9.
	const VkPipelineColorBlendAttachmentState premul = {
	    .blendEnable = VK_TRUE,
	    .srcColorBlendFactor = VK_BLEND_FACTOR_ONE,
	    .dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
	    .colorBlendOp = VK_BLEND_OP_ADD,
	    .srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE,
	    .dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
	    .alphaBlendOp = VK_BLEND_OP_ADD,
	    .colorWriteMask = ALL_CHANNELS,
	};
	if (create_pipeline(vk, c->vert, c->flatten_frag, c->flatten_layout, c->flatten_pass, &premul,
	                    &c->flatten_premul_pipeline) != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] flatten premul pipeline failed");
		return false;
	}
	// Only the source colour factor changes, so the blend multiplies colour by alpha itself:
	// colour 1.0 with alpha 0.5 over 0.8 gives 0.5 + 0.4 = 0.9, while alpha blends as in the
	// premultiplied pipeline.
	VkPipelineColorBlendAttachmentState straight = premul;
	straight.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
	if (create_pipeline(vk, c->vert, c->flatten_frag, c->flatten_layout, c->flatten_pass, &straight,
	                    &c->flatten_straight_pipeline) != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] flatten unpremul pipeline failed");
		return false;
	}

	// Each composite draw takes one set of three descriptors, and each flatten draw takes one set
	// of one. The pool is made without a flag to free single sets, so sets come back only through
	// vk_local2d_composite_reset_sets, and the pool bounds what can be recorded between resets.
	VkDescriptorPoolSize size = {
	    .type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
	    .descriptorCount = VK_LOCAL2D_MAX_IMAGES,
	};
	VkDescriptorPoolCreateInfo pool_info = {
	    .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
	    .maxSets = VK_LOCAL2D_MAX_SETS,
	    .poolSizeCount = 1,
	    .pPoolSizes = &size,
	};
	if (vk->vkCreateDescriptorPool(vk->device, &pool_info, NULL, &c->pool) != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] descriptor pool failed");
		return false;
	}
	c->initialized = 1;
	return true;
}

void
vk_local2d_composite_fini(struct vk_local2d_composite *c, struct vk_bundle *vk)
{
	// DESTROY skips null handles, so fini also works after a partial init.
	VkDevice d = vk->device;
#define DESTROY(fn, h)                                                                                                 \
	if ((h) != VK_NULL_HANDLE) {                                                                                   \
		vk->fn(d, (h), NULL);                                                                                  \
	}
	DESTROY(vkDestroyPipeline, c->composite_pipeline);
	DESTROY(vkDestroyPipeline, c->flatten_premul_pipeline);
	DESTROY(vkDestroyPipeline, c->flatten_straight_pipeline);
	DESTROY(vkDestroyPipelineLayout, c->composite_layout);
	DESTROY(vkDestroyPipelineLayout, c->flatten_layout);
	DESTROY(vkDestroyDescriptorSetLayout, c->composite_set_layout);
	DESTROY(vkDestroyDescriptorSetLayout, c->flatten_set_layout);
	DESTROY(vkDestroyDescriptorPool, c->pool);
	DESTROY(vkDestroyRenderPass, c->composite_pass);
	DESTROY(vkDestroyRenderPass, c->flatten_pass);
	DESTROY(vkDestroyRenderPass, c->mask_pass);
	DESTROY(vkDestroySampler, c->sampler_linear);
	DESTROY(vkDestroySampler, c->sampler_nearest);
	DESTROY(vkDestroyShaderModule, c->vert);
	DESTROY(vkDestroyShaderModule, c->composite_frag);
	DESTROY(vkDestroyShaderModule, c->flatten_frag);
#undef DESTROY
	// Zeroing resets initialized too, so draws after fini record nothing and reset_sets returns
	// early.
	memset(c, 0, sizeof(*c));
}

VkResult
vk_local2d_composite_reset_sets(struct vk_local2d_composite *c, struct vk_bundle *vk)
{
	// With initialized clear, the pool may not exist, so nothing is reset.
	if (!c->initialized) {
		return VK_SUCCESS;
	}
	// Returns every set made by make_set at once; Vulkan requires that no pending command buffer
	// still uses them.
	return vk->vkResetDescriptorPool(vk->device, c->pool, 0);
}

/*
 *
 * Recording.
 *
 */

// One set from the frame's pool with its images written; null (logged) when
// the pool is exhausted.
static VkDescriptorSet
make_set(struct vk_local2d_composite *c,
         struct vk_bundle *vk,
         VkDescriptorSetLayout layout,
         VkSampler sampler,
         const VkImageView *views,
         uint32_t count)
{
	VkDescriptorSetAllocateInfo alloc = {
	    .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
	    .descriptorPool = c->pool,
	    .descriptorSetCount = 1,
	    .pSetLayouts = &layout,
	};
	VkDescriptorSet set = VK_NULL_HANDLE;
	if (vk->vkAllocateDescriptorSets(vk->device, &alloc, &set) != VK_SUCCESS) {
		VK_ERROR(vk, "[local2d] descriptor set alloc failed (pool exhausted?)");
		return VK_NULL_HANDLE;
	}
	// Sized for the three-binding composite layout, so count must be at most 3. infos lives until
	// vkUpdateDescriptorSets because each write points into it.
	VkDescriptorImageInfo infos[3];
	VkWriteDescriptorSet writes[3];
	for (uint32_t i = 0; i < count; i++) {
		// Binding i gets views[i]. Every binding uses the same sampler and expects its image in
		// SHADER_READ_ONLY_OPTIMAL when the draw runs.
		infos[i] = (VkDescriptorImageInfo){sampler, views[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
		writes[i] = (VkWriteDescriptorSet){
		    .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
		    .dstSet = set,
		    .dstBinding = i,
		    .descriptorCount = 1,
		    .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
		    .pImageInfo = &infos[i],
		};
	}
	vk->vkUpdateDescriptorSets(vk->device, count, writes, 0, NULL);
	return set;
}

static void
begin_pass(struct vk_bundle *vk,
           VkCommandBuffer cmd,
           VkRenderPass pass,
           VkFramebuffer framebuffer,
           uint32_t width,
           uint32_t height,
           const VkClearValue *clear)
{
	// Only the mask pass gets a clear value; the LOAD passes give NULL.
	VkRenderPassBeginInfo begin = {
	    .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
	    .renderPass = pass,
	    .framebuffer = framebuffer,
	    .renderArea = {{0, 0}, {width, height}},
	    .clearValueCount = clear != NULL ? 1 : 0,
	    .pClearValues = clear,
	};
	vk->vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
}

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
                          uint32_t rect_count)
{
	// Invalid inputs return before any set is taken or any command is recorded.
	if (!c->initialized || framebuffer == VK_NULL_HANDLE || plane_view == VK_NULL_HANDLE || viewport_width == 0 ||
	    viewport_height == 0) {
		return;
	}
	// A non-null list with no rects means nothing to draw; a null list means the whole viewport.
	if (rects != NULL && rect_count == 0) {
		return;
	}
	const bool has_mask = mask_view != VK_NULL_HANDLE;
	// A mask is only used together with a weave view.
	if (has_mask && weave_view == VK_NULL_HANDLE) {
		return;
	}
	// Without a mask, plane_view fills all three bindings so each holds a valid image. In that
	// case the views are {plane, plane, plane}, and the push below gets use_rect_mask 1,
	// alpha_over 0 and opaque_present 0.
	VkImageView views[3] = {plane_view, has_mask ? mask_view : plane_view, has_mask ? weave_view : plane_view};
	VkDescriptorSet set = make_set(c, vk, c->composite_set_layout, c->sampler_nearest, views, 3);
	if (set == VK_NULL_HANDLE) {
		return;
	}

	// The render area is the full width × height framebuffer, while the viewport starts at (0, 0)
	// with the viewport size.
	begin_pass(vk, cmd, c->composite_pass, framebuffer, width, height, NULL);
	VkViewport viewport = {0.0f, 0.0f, (float)viewport_width, (float)viewport_height, 0.0f, 1.0f};
	vk->vkCmdSetViewport(cmd, 0, 1, &viewport);
	vk->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c->composite_pipeline);
	vk->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c->composite_layout, 0, 1, &set, 0, NULL);
	struct composite_push push = {
	    .dst_dims = {(float)viewport_width, (float)viewport_height},
	    .canvas_origin = {(float)canvas_x, (float)canvas_y},
	    .canvas_size = {(float)canvas_width, (float)canvas_height},
	    .use_rect_mask = has_mask ? 0u : 1u,
	    .alpha_over = has_mask ? mode : 0u,
	    .opaque_present = (has_mask && opaque) ? 1u : 0u,
	};
	vk->vkCmdPushConstants(cmd, c->composite_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push), &push);
	// Each non-empty rect is used as a scissor as given, without clamping, and gets its own
	// three-vertex draw; the push constants and the set stay bound across these draws.
	if (rects != NULL) {
		for (uint32_t i = 0; i < rect_count; i++) {
			if (rects[i].w == 0 || rects[i].h == 0) {
				continue;
			}
			VkRect2D scissor = {{rects[i].x, rects[i].y}, {rects[i].w, rects[i].h}};
			vk->vkCmdSetScissor(cmd, 0, 1, &scissor);
			vk->vkCmdDraw(cmd, 3, 1, 0, 0);
		}
	} else {
		// Without rects, the scissor is the whole viewport.
		VkRect2D scissor = {{0, 0}, {viewport_width, viewport_height}};
		vk->vkCmdSetScissor(cmd, 0, 1, &scissor);
		vk->vkCmdDraw(cmd, 3, 1, 0, 0);
	}
	vk->vkCmdEndRenderPass(cmd);
}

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
                        bool straight_alpha)
{
	if (!c->initialized || framebuffer == VK_NULL_HANDLE || src_view == VK_NULL_HANDLE || viewport_width == 0 ||
	    viewport_height == 0) {
		return;
	}
	// One set per call from the shared pool, sampled linearly.
	VkDescriptorSet set = make_set(c, vk, c->flatten_set_layout, c->sampler_linear, &src_view, 1);
	if (set == VK_NULL_HANDLE) {
		return;
	}
	// The source lands in the viewport rectangle at (viewport_x, viewport_y); the scissor equals
	// that rectangle and is not clamped to the framebuffer.
	begin_pass(vk, cmd, c->flatten_pass, framebuffer, width, height, NULL);
	VkViewport viewport = {(float)viewport_x, (float)viewport_y, (float)viewport_width, (float)viewport_height,
	                       0.0f, 1.0f};
	VkRect2D scissor = {{viewport_x, viewport_y}, {viewport_width, viewport_height}};
	vk->vkCmdSetViewport(cmd, 0, 1, &viewport);
	vk->vkCmdSetScissor(cmd, 0, 1, &scissor);
	// straight_alpha chooses the pipeline whose blend multiplies colour by alpha.
	vk->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS,
	                      straight_alpha ? c->flatten_straight_pipeline : c->flatten_premul_pipeline);
	vk->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c->flatten_layout, 0, 1, &set, 0, NULL);
	struct flatten_push push = {{src_u, src_v, src_width, src_height}};
	vk->vkCmdPushConstants(cmd, c->flatten_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push), &push);
	vk->vkCmdDraw(cmd, 3, 1, 0, 0);
	vk->vkCmdEndRenderPass(cmd);
}

// The rectangle clamped to [0, width) x [0, height); false when empty.
static bool
clamp_rect(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t width, uint32_t height, VkRect2D *out)
{
	// The int64 inputs keep x + w from overflowing for 32-bit rects, and a negative width or
	// height yields an empty rect. Example: x = -5, y = 10, w = 20 and h = 100 in 64 × 64 give (0,
	// 10) of 15 × 54.
	int64_t x0 = x < 0 ? 0 : x;
	int64_t y0 = y < 0 ? 0 : y;
	int64_t x1 = x + w > (int64_t)width ? (int64_t)width : x + w;
	int64_t y1 = y + h > (int64_t)height ? (int64_t)height : y + h;
	if (x1 <= x0 || y1 <= y0) {
		return false;
	}
	*out = (VkRect2D){{(int32_t)x0, (int32_t)y0}, {(uint32_t)(x1 - x0), (uint32_t)(y1 - y0)}};
	return true;
}

static void
clear_rects(struct vk_bundle *vk, VkCommandBuffer cmd, float value, const VkClearRect *rects, uint32_t count)
{
	// Attachment 0 is the mask pass's only attachment; for its R8 format, only the red value
	// matters.
	VkClearAttachment attachment = {
	    .aspectMask = VK_IMAGE_ASPECT_COLOR_BIT,
	    .colorAttachment = 0,
	    .clearValue = {.color = {.float32 = {value, 0.0f, 0.0f, 0.0f}}},
	};
	// Must be recorded inside a render pass; both callers call it between begin_pass and
	// vkCmdEndRenderPass.
	vk->vkCmdClearAttachments(cmd, 1, &attachment, count, rects);
}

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
                      float rect_value)
{
	if (!c->initialized || mask_framebuffer == VK_NULL_HANDLE || width == 0 || height == 0) {
		return;
	}
	// The load op clears the whole mask to background_value, and the rects are then overwritten
	// with rect_value.
	VkClearValue clear = {.color = {.float32 = {background_value, 0.0f, 0.0f, 0.0f}}};
	begin_pass(vk, cmd, c->mask_pass, mask_framebuffer, width, height, &clear);
	// At most VK_LOCAL2D_MAX_FILL_RECTS clears are made, and rects past that are dropped; rects
	// clipped away entirely do not use a slot.
	VkClearRect clears[VK_LOCAL2D_MAX_FILL_RECTS];
	uint32_t n = 0;
	for (uint32_t i = 0; rects != NULL && i < count && n < VK_LOCAL2D_MAX_FILL_RECTS; i++) {
		VkRect2D r;
		if (clamp_rect(rects[i].x, rects[i].y, rects[i].w, rects[i].h, width, height, &r)) {
			clears[n++] = (VkClearRect){r, 0, 1};
		}
	}
	if (n > 0) {
		clear_rects(vk, cmd, rect_value, clears, n);
	}
	vk->vkCmdEndRenderPass(cmd);
}

void
vk_local2d_feather_steps(float r, int32_t *out_steps, int32_t *out_step_width)
{
	// The negated test also sends NaN and negative radii here: one step of width 0 means an
	// unfeathered fill.
	if (!(r > 0.0f)) {
		*out_steps = 1;
		*out_step_width = 0;
		return;
	}
	// steps is r / 2 rounded to nearest, with a step width of 2: r = 5 gives 3 steps, and r = 0.4
	// rounds to 0, which becomes 1.
	int32_t steps = (int32_t)(r * 0.5f + 0.5f);
	int32_t step_width = 2;
	if (steps < 1) {
		steps = 1;
	}
	// Past the cap, the count is fixed and the width grows instead, as r / 32 rounded: r = 200
	// gives a width of 6.
	if (steps > VK_LOCAL2D_MAX_FEATHER_STEPS) {
		steps = VK_LOCAL2D_MAX_FEATHER_STEPS;
		step_width = (int32_t)(r * 0.03125f + 0.5f);
	}
	*out_steps = steps;
	*out_step_width = step_width;
}

void
vk_local2d_fill_feathered_rects(struct vk_local2d_composite *c,
                                struct vk_bundle *vk,
                                VkCommandBuffer cmd,
                                VkFramebuffer mask_framebuffer,
                                uint32_t width,
                                uint32_t height,
                                const struct vk_local2d_fill_rect *rects,
                                const float *radii,
                                uint32_t count)
{
	if (!c->initialized || mask_framebuffer == VK_NULL_HANDLE || width == 0 || height == 0 || rects == NULL ||
	    count == 0) {
		return;
	}
	// Everything outside the rects stays 0.
	VkClearValue clear = {.color = {.float32 = {0.0f, 0.0f, 0.0f, 0.0f}}};
	begin_pass(vk, cmd, c->mask_pass, mask_framebuffer, width, height, &clear);
	for (uint32_t i = 0; i < count; i++) {
		const struct vk_local2d_fill_rect *rect = &rects[i];
		// A null radii array makes every rect unfeathered.
		const float r = radii != NULL ? radii[i] : 0.0f;
		int32_t steps = 1;
		int32_t step_width = 0;
		vk_local2d_feather_steps(r, &steps, &step_width);
		const bool feathered = step_width > 0;
		// limit keeps the innermost rect at least one pixel wide: w = 10 and h = 6 give limit 2,
		// so with a step width of 2, steps 1 and 2 both inset by 2, leaving 6 × 2.
		int32_t smaller = rect->w < rect->h ? rect->w : rect->h;
		int32_t limit = (smaller - 1) / 2;
		if (limit < 0) {
			limit = 0;
		}
		// Each step clears a smaller rect with a larger value, overwriting the earlier step.
		// Example: a 20 × 20 rect with 3 steps of width 2 gets 1/3 from inset 2, 2/3 from inset 4
		// and 1 from inset 6, while its outer 2-pixel ring keeps 0. Overlapping rects overwrite
		// each other rather than combine.
		for (int32_t s = 1; s <= steps; s++) {
			int32_t inset = 0;
			if (feathered) {
				inset = s * step_width < limit ? s * step_width : limit;
			}
			VkRect2D cr;
			if (!clamp_rect((int64_t)rect->x + inset, (int64_t)rect->y + inset, (int64_t)rect->w - 2 * inset,
			                (int64_t)rect->h - 2 * inset, width, height, &cr)) {
				continue;
			}
			VkClearRect clear_rect = {cr, 0, 1};
			clear_rects(vk, cmd, (float)s / (float)steps, &clear_rect, 1);
		}
	}
	vk->vkCmdEndRenderPass(cmd);
}

// The renderer's compose pass: every projection, quad, equirect2 and zone-3D
// layer of a frame drawn view by view into a private target whose view is
// _SRGB (so blending happens on linear values and the stored bytes stay
// encoded), then copied into the atlas. Built on first need; a failed build
// sends every later frame to the blit path.
#include "comp_vk_native_internal.h"
#include "vk_pipeline.h"

#include "comp_layer_view_camera.h"

#include <stdatomic.h>

#include "math/m_api.h"
#include "util/u_logging.h"

#include <math.h>
#include <float.h>
#include <string.h>

#include "compose_blit_vert_spv.h"
#include "compose_blit_frag_spv.h"
#include "compose_blit_array_frag_spv.h"
#include "compose_equirect2_vert_spv.h"
#include "compose_equirect2_frag_spv.h"
#include "compose_equirect2_array_frag_spv.h"

// Draws each frame's projection, quad, equirect2 and zone-3D layers into a private target at the
// atlas's size, then copies that target into the renderer's atlas. zone_draw_ensure_framebuffer
// comes first. It builds the render pass, layouts, sampler, descriptor pool and twelve pipelines
// once, makes the compose target and its framebuffer, and fails if any source image lacks a
// compose view. draw_zones_pass then records everything in one command buffer. It moves each
// source to shader-read once, issues one draw per layer per view in submission order, copies the
// target into the atlas, returns the sources to colour-attachment layout and submits.
// compose_params is the 128-byte push-constant block both shader stages read for every draw.
struct compose_params
{
	float mvp[16];
	float src_rect[4];
	float params[4];
	float color_scale[4];
	float color_bias[4];
};
_Static_assert(sizeof(struct compose_params) == 128, "ComposeParams is 128 bytes");

// Each flag makes its warning appear once per process, because atomic_exchange returns the
// previous value.
static atomic_bool g_logged_transition_budget;
static atomic_bool g_logged_draw_budget;
static atomic_bool g_logged_first_equirect;
static atomic_bool g_logged_pass_active;

// Each group holds 3 blend modes x {2D, 2D array}, so blit fills slots 0-5 and equirect2 fills
// slots 6-11.
enum
{
	GROUP_BLIT = 0,
	GROUP_EQUIRECT2 = 6,
};

// Example: group 6 (equirect2), mode 2, array gives 6 + 4 + 1 = 11, the last slot.
static uint32_t
pipeline_index(uint32_t group, uint32_t mode, bool array)
{
	return group + 2 * mode + (array ? 1 : 0);
}

/*
 *
 * Objects.
 *
 */

void
zone_draw_destroy_framebuffer(struct comp_vk_native_renderer *r)
{
	if (r->fb != VK_NULL_HANDLE) {
		r->vk->vkDestroyFramebuffer(r->vk->device, r->fb, NULL);
	}
	r->fb = VK_NULL_HANDLE;
	// Clearing fb_view makes the next framebuffer check rebuild, even for a view handle that gets
	// reused.
	r->fb_view = VK_NULL_HANDLE;
}

// Leaves compose_attempted as it is, so after this the draw objects are never built again and
// zone_draw_ensure keeps returning false.
void
zone_draw_destroy(struct comp_vk_native_renderer *r)
{
	struct vk_bundle *vk = r->vk;
	zone_draw_destroy_framebuffer(r);
	for (uint32_t i = 0; i < VKN_COMPOSE_PIPELINES; i++) {
		if (r->pipelines[i] != VK_NULL_HANDLE) {
			vk->vkDestroyPipeline(vk->device, r->pipelines[i], NULL);
		}
		r->pipelines[i] = VK_NULL_HANDLE;
	}
	if (r->descriptor_pool != VK_NULL_HANDLE) {
		vk->vkDestroyDescriptorPool(vk->device, r->descriptor_pool, NULL);
	}
	if (r->sampler != VK_NULL_HANDLE) {
		vk->vkDestroySampler(vk->device, r->sampler, NULL);
	}
	if (r->pipeline_layout != VK_NULL_HANDLE) {
		vk->vkDestroyPipelineLayout(vk->device, r->pipeline_layout, NULL);
	}
	if (r->set_layout != VK_NULL_HANDLE) {
		vk->vkDestroyDescriptorSetLayout(vk->device, r->set_layout, NULL);
	}
	if (r->rp != VK_NULL_HANDLE) {
		vk->vkDestroyRenderPass(vk->device, r->rp, NULL);
	}
	r->descriptor_pool = VK_NULL_HANDLE;
	r->sampler = VK_NULL_HANDLE;
	r->pipeline_layout = VK_NULL_HANDLE;
	r->set_layout = VK_NULL_HANDLE;
	r->rp = VK_NULL_HANDLE;
	r->compose_ready = false;
}

void
zone_compose_target_destroy(struct comp_vk_native_renderer *r)
{
	struct vk_bundle *vk = r->vk;
	// The framebuffer goes first because it refers to the compose view.
	zone_draw_destroy_framebuffer(r);
	if (r->compose.view != VK_NULL_HANDLE) {
		vk->vkDestroyImageView(vk->device, r->compose.view, NULL);
	}
	if (r->compose.image != VK_NULL_HANDLE) {
		vk->vkDestroyImage(vk->device, r->compose.image, NULL);
	}
	if (r->compose.memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, r->compose.memory, NULL);
	}
	// Zeroing the width and height makes zone_compose_target_ensure recreate the target next time.
	memset(&r->compose, 0, sizeof(r->compose));
}

// Blend of the one colour attachment for a layer's blend mode: 0 opaque,
// 1 premultiplied alpha, 2 straight alpha.
static VkPipelineColorBlendAttachmentState
blend_for_mode(uint32_t blend_mode)
{
	// Mode 0 leaves blending off, so the layer overwrites what is there. Mode 1 adds the source
	// colour as is, and mode 2 multiplies it by the source alpha first. Alpha is out = src +
	// dst*(1-src) in both modes; for example, src 0.5 over dst 1.0 gives 1.0.
	VkPipelineColorBlendAttachmentState att = {
	    .colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
	                      VK_COLOR_COMPONENT_A_BIT,
	};
	if (blend_mode == 1 || blend_mode == 2) {
		att.blendEnable = VK_TRUE;
		att.srcColorBlendFactor = blend_mode == 1 ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_SRC_ALPHA;
		att.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
		att.colorBlendOp = VK_BLEND_OP_ADD;
		att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
		att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
		att.alphaBlendOp = VK_BLEND_OP_ADD;
	}
	return att;
}

// The 2D and 2D-array pipelines of one group and blend mode (adjacent slots).
static bool
zone_create_pipelines(struct comp_vk_native_renderer *r,
                      uint32_t group,
                      VkShaderModule vert,
                      VkShaderModule frag,
                      VkShaderModule frag_array,
                      uint32_t blend_mode)
{
	// Creates both fragment variants in one call, writing the 2D pipeline to the mode's even slot
	// and the array pipeline to the slot after it.
	const VkPipelineColorBlendAttachmentState blend = blend_for_mode(blend_mode);
	const struct vk_fullscreen_pipeline_info info = {
	    .vert = vert,
	    .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
	    .blend = &blend,
	    .layout = r->pipeline_layout,
	    .render_pass = r->rp,
	};
	const VkShaderModule frags[2] = {frag, frag_array};
	VkResult ret =
	    vk_create_fullscreen_pipelines(r->vk, &info, frags, 2, &r->pipelines[pipeline_index(group, blend_mode, false)]);
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK compose: failed to create blend-mode-%d pipeline: %d", (int)blend_mode, ret);
		return false;
	}
	return true;
}

static bool
zone_draw_ensure(struct comp_vk_native_renderer *r)
{
	if (r->compose_ready) {
		return true;
	}
	if (r->compose_attempted) {
		return false;
	}
	// Set before the first step, so a failure anywhere makes the build a one-time attempt.
	r->compose_attempted = true;
	struct vk_bundle *vk = r->vk;
	VkResult ret;

	// Render pass.
	VkAttachmentDescription att = {
	    .format = comp_vk_compose_view_format(),
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
	    .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
	    .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
	    .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
	    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
	    .finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
	};
	VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
	VkSubpassDescription sub = {
	    .pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS,
	    .colorAttachmentCount = 1,
	    .pColorAttachments = &ref,
	};
	// The first dependency orders earlier sampling before this pass's attachment writes. The
	// second orders those writes before the copy reads the target.
	VkSubpassDependency deps[2] = {
	    {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
	     VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0},
	    {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	     VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, 0},
	};
	VkRenderPassCreateInfo rpi = {
	    .sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
	    .attachmentCount = 1,
	    .pAttachments = &att,
	    .subpassCount = 1,
	    .pSubpasses = &sub,
	    .dependencyCount = 2,
	    .pDependencies = deps,
	};
	ret = vk->vkCreateRenderPass(vk->device, &rpi, NULL, &r->rp);
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK zones: failed to create render pass: %d", ret);
		goto fail;
	}

	// Descriptor set layout.
	VkDescriptorSetLayoutBinding binding = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
	                                        VK_SHADER_STAGE_FRAGMENT_BIT, NULL};
	VkDescriptorSetLayoutCreateInfo sli = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, NULL, 0, 1, &binding};
	ret = vk->vkCreateDescriptorSetLayout(vk->device, &sli, NULL, &r->set_layout);
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK zones: failed to create descriptor set layout: %d", ret);
		goto fail;
	}

	// Push-constant room.
	VkPhysicalDeviceProperties props;
	vk->vkGetPhysicalDeviceProperties(vk->physical_device, &props);
	// Vulkan requires at least 128 bytes here, and compose_params is exactly 128.
	if (props.limits.maxPushConstantsSize < sizeof(struct compose_params)) {
		U_LOG_E("VK compose: device maxPushConstantsSize %u < %u required \xe2\x80\x94 draw path disabled, falling "
		        "back to blits",
		        props.limits.maxPushConstantsSize, (unsigned)sizeof(struct compose_params));
		goto fail;
	}

	// Pipeline layout.
	VkPushConstantRange range = {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
	                             sizeof(struct compose_params)};
	VkPipelineLayoutCreateInfo pli = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
	    .setLayoutCount = 1,
	    .pSetLayouts = &r->set_layout,
	    .pushConstantRangeCount = 1,
	    .pPushConstantRanges = &range,
	};
	ret = vk->vkCreatePipelineLayout(vk->device, &pli, NULL, &r->pipeline_layout);
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK zones: failed to create pipeline layout: %d", ret);
		goto fail;
	}

	// Sampler.
	ret = vk_create_clamp_sampler(vk, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0.25f, &r->sampler);
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK zones: failed to create sampler: %d", ret);
		goto fail;
	}

	// Descriptor pool.
	VkDescriptorPoolSize ps = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_ZONE_MAX_DRAWS};
	VkDescriptorPoolCreateInfo dpi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, NULL, 0, VK_ZONE_MAX_DRAWS, 1,
	                                  &ps};
	ret = vk->vkCreateDescriptorPool(vk->device, &dpi, NULL, &r->descriptor_pool);
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK zones: failed to create descriptor pool: %d", ret);
		goto fail;
	}

	// Modules.
	VkShaderModule m[6] = {VK_NULL_HANDLE};
	ret = vk_create_shader_module(vk, compose_blit_vert_spv, sizeof(compose_blit_vert_spv), &m[0]);
	if (ret == VK_SUCCESS) {
		ret = vk_create_shader_module(vk, compose_blit_frag_spv, sizeof(compose_blit_frag_spv), &m[1]);
	}
	if (ret == VK_SUCCESS) {
		ret = vk_create_shader_module(vk, compose_blit_array_frag_spv, sizeof(compose_blit_array_frag_spv), &m[2]);
	}
	if (ret == VK_SUCCESS) {
		ret = vk_create_shader_module(vk, compose_equirect2_vert_spv, sizeof(compose_equirect2_vert_spv), &m[3]);
	}
	if (ret == VK_SUCCESS) {
		ret = vk_create_shader_module(vk, compose_equirect2_frag_spv, sizeof(compose_equirect2_frag_spv), &m[4]);
	}
	if (ret == VK_SUCCESS) {
		ret = vk_create_shader_module(vk, compose_equirect2_array_frag_spv, sizeof(compose_equirect2_array_frag_spv), &m[5]);
	}
	bool ok = ret == VK_SUCCESS;
	if (!ok) {
		U_LOG_E("VK zones: failed to create shader modules: %d", ret);
	}

	// Pipelines.
	for (uint32_t mode = 0; ok && mode < 3; mode++) {
		ok = zone_create_pipelines(r, GROUP_BLIT, m[0], m[1], m[2], mode) &&
		     zone_create_pipelines(r, GROUP_EQUIRECT2, m[3], m[4], m[5], mode);
	}

	// Done.
	for (uint32_t i = 0; i < 6; i++) {
		if (m[i] != VK_NULL_HANDLE) {
			vk->vkDestroyShaderModule(vk->device, m[i], NULL);
		}
	}
	if (!ok) {
		goto fail;
	}
	r->compose_ready = true;
	U_LOG_W("VK compose: draw path ready (%d blend modes x 2D/2D_ARRAY x {blit, equirect2} = %d pipelines)", 3,
	        VKN_COMPOSE_PIPELINES);
	return true;

fail:
	zone_draw_destroy(r);
	return false;
}

static bool
zone_compose_target_ensure(struct comp_vk_native_renderer *r)
{
	// Without an atlas size there is nothing to size the target to, so the caller skips the draw
	// path.
	if (r->atlas_width == 0 || r->atlas_height == 0) {
		return false;
	}
	// Reused as long as the atlas size is unchanged. Any resize tears down the target and its
	// framebuffer.
	if (r->compose.image != VK_NULL_HANDLE && r->compose.width == r->atlas_width &&
	    r->compose.height == r->atlas_height) {
		return true;
	}
	zone_compose_target_destroy(r);
	struct vk_bundle *vk = r->vk;
	// The UNORM image is created mutable, with both formats listed, so an _SRGB view of it is
	// allowed.
	VkFormat formats[2] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB};
	VkImageFormatListCreateInfo list = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO, NULL, 2, formats};
	VkImageCreateInfo ici = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
	    .pNext = &list,
	    .flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT,
	    .imageType = VK_IMAGE_TYPE_2D,
	    .format = VK_FORMAT_B8G8R8A8_UNORM,
	    .extent = {r->atlas_width, r->atlas_height, 1},
	    .mipLevels = 1,
	    .arrayLayers = 1,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .tiling = VK_IMAGE_TILING_OPTIMAL,
	    .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
	};
	VkResult ret = vk->vkCreateImage(vk->device, &ici, NULL, &r->compose.image);
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK compose: failed to create the private compose target: %d", ret);
		zone_compose_target_destroy(r);
		return false;
	}
	VkMemoryRequirements req;
	vk->vkGetImageMemoryRequirements(vk->device, r->compose.image, &req);
	uint32_t type = 0;
	// Device-local only; the host never reads this image.
	if (!vk_get_memory_type(vk, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &type)) {
		U_LOG_E("VK compose: no device-local memory type for the compose target");
		zone_compose_target_destroy(r);
		return false;
	}
	VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, NULL, req.size, type};
	ret = vk->vkAllocateMemory(vk->device, &mai, NULL, &r->compose.memory);
	if (ret == VK_SUCCESS) {
		ret = vk->vkBindImageMemory(vk->device, r->compose.image, r->compose.memory, 0);
	}
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK compose: failed to back the compose target: %d", ret);
		zone_compose_target_destroy(r);
		return false;
	}
	VkImageViewCreateInfo vci = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
	    .image = r->compose.image,
	    .viewType = VK_IMAGE_VIEW_TYPE_2D,
	    .format = comp_vk_compose_view_format(),
	    .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
	};
	ret = vk->vkCreateImageView(vk->device, &vci, NULL, &r->compose.view);
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK compose: failed to create the compose target's _SRGB view: %d", ret);
		zone_compose_target_destroy(r);
		return false;
	}
	r->compose.width = r->atlas_width;
	r->compose.height = r->atlas_height;
	U_LOG_W("VK compose: private linear-blend target %ux%u (UNORM+MUTABLE, _SRGB view) ready", r->compose.width,
	        r->compose.height);
	return true;
}

/*
 *
 * Per-layer rules.
 *
 */

static uint32_t
layer_views(const kvb_layer_data *d, uint32_t atlas_views)
{
	// Projection, depth and zone layers draw min(their views, atlas views). Quads and equirect2
	// draw in every atlas view. The count is clamped to 1..8; for example, 0 atlas views still
	// draw 1 and 12 draw 8. Other layer types return 0 and are never drawn.
	uint32_t n;
	switch (d->type) {
	case KVB_LAYER_PROJECTION:
	case KVB_LAYER_PROJECTION_DEPTH:
	case KVB_LAYER_ZONE_3D: n = d->view_count < atlas_views ? d->view_count : atlas_views; break;
	case KVB_LAYER_QUAD:
	case KVB_LAYER_EQUIRECT2: n = atlas_views; break;
	default: return 0;
	}
	return n < 1 ? 1 : (n > 8 ? 8 : n);
}

// The swapchain and sub-image a layer shows in view k.
static bool
layer_source(const struct comp_layer *layer,
             uint32_t k,
             struct comp_vk_native_swapchain **out_sc,
             const kvb_sub_image **out_sub)
{
	// Per-view layers take the swapchain at slot k, while quad and equirect2 use slot 0 in every
	// view. Returns false for any other type or for a null swapchain.
	const kvb_layer_data *d = &layer->data;
	switch (d->type) {
	case KVB_LAYER_PROJECTION:
		*out_sc = (struct comp_vk_native_swapchain *)layer->sc_array[k];
		*out_sub = &d->proj.v[k].sub;
		break;
	case KVB_LAYER_PROJECTION_DEPTH:
		*out_sc = (struct comp_vk_native_swapchain *)layer->sc_array[k];
		*out_sub = &d->depth.v[k].sub;
		break;
	case KVB_LAYER_ZONE_3D:
		*out_sc = (struct comp_vk_native_swapchain *)layer->sc_array[k];
		*out_sub = &d->zone_3d.v[k].sub;
		break;
	case KVB_LAYER_QUAD:
		*out_sc = (struct comp_vk_native_swapchain *)layer->sc_array[0];
		*out_sub = &d->quad.sub;
		break;
	case KVB_LAYER_EQUIRECT2:
		*out_sc = (struct comp_vk_native_swapchain *)layer->sc_array[0];
		*out_sub = &d->equirect2.sub;
		break;
	default: return false;
	}
	return *out_sc != NULL;
}

struct camera
{
	kvb_pose pose;
	kvb_fov fov;
};

static void
equirect2_params(const struct camera *cam, const kvb_layer_equirect2_data *e, float out[16])
{
	// The inverse of view*model takes view space into the layer's space, and its columns c0..c3
	// are the camera's axes and position there.
	kvb_matrix_4x4 view, model, vm, c;
	kvb_vec3 one = {1.0f, 1.0f, 1.0f};
	math_mat4_view_from_pose(&cam->pose, &view);
	math_mat4_from_pose_scale(&e->pose, &one, &model);
	math_mat4_multiply(&view, &model, &vm);
	math_mat4_invert(&vm, &c);
	const float tl = tanf(cam->fov.angle_left);
	const float tr = tanf(cam->fov.angle_right);
	const float tu = tanf(cam->fov.angle_up);
	const float td = tanf(cam->fov.angle_down);
	const float *c0 = &c.v[0];
	const float *c1 = &c.v[4];
	const float *c2 = &c.v[8];
	const float *c3 = &c.v[12];
	// An infinite radius is passed as 0.
	const float radius = (isinf(e->radius) || e->radius > FLT_MAX) ? 0.0f : e->radius;
	for (int i = 0; i < 3; i++) {
		// Row 0 is the x axis scaled by the horizontal tangent span, and row 1 is the y axis
		// scaled by the vertical span, negated so it runs downward. Row 3 is the eye position. The
		// fourth components carry the radius and the three angles.
		out[0 + i] = c0[i] * (tr - tl);
		out[4 + i] = -c1[i] * (tu - td);
		// Row 0 of the view looks along its upper edge.
		out[8 + i] = c0[i] * tl + c1[i] * tu - c2[i];
		out[12 + i] = c3[i];
	}
	out[3] = radius;
	out[7] = e->central_horizontal_angle;
	out[11] = e->upper_vertical_angle;
	out[15] = e->lower_vertical_angle;
}

bool
zone_draw_ensure_framebuffer(struct comp_vk_native_renderer *r,
                             const struct comp_layer_accum *layers,
                             const struct vkn_atlas_layout *layout)
{
	// Builds in dependency order: pipelines and render pass, then the target, then the framebuffer
	// that binds them.
	if (!zone_draw_ensure(r) || !zone_compose_target_ensure(r)) {
		return false;
	}
	struct vk_bundle *vk = r->vk;
	// Rebuilt whenever the target was recreated, which the changed view handle shows.
	if (r->fb == VK_NULL_HANDLE || r->fb_view != r->compose.view) {
		zone_draw_destroy_framebuffer(r);
		VkFramebufferCreateInfo fci = {
		    .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
		    .renderPass = r->rp,
		    .attachmentCount = 1,
		    .pAttachments = &r->compose.view,
		    .width = r->compose.width,
		    .height = r->compose.height,
		    .layers = 1,
		};
		VkResult ret = vk->vkCreateFramebuffer(vk->device, &fci, NULL, &r->fb);
		if (ret != VK_SUCCESS) {
			U_LOG_E("VK compose: failed to create framebuffer: %d", ret);
			r->fb = VK_NULL_HANDLE;
			return false;
		}
		r->fb_view = r->compose.view;
	}
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		const struct comp_layer *layer = &layers->layers[i];
		const uint32_t n = layer_views(&layer->data, layout->view_count);
		for (uint32_t k = 0; k < n; k++) {
			struct comp_vk_native_swapchain *sc = NULL;
			const kvb_sub_image *sub = NULL;
			// A present source image without a compose view fails the whole check.
			if (layer_source(layer, k, &sc, &sub) && vkn_swapchain_image(sc, sub->image_index) != VK_NULL_HANDLE &&
			    vkn_swapchain_compose_view(sc, sub->image_index) == VK_NULL_HANDLE) {
				return false;
			}
		}
	}
	return true;
}

kvb_result
draw_zones_pass(struct comp_vk_native_renderer *r,
                const struct comp_layer_accum *layers,
                uint32_t target_width,
                uint32_t target_height,
                const struct vkn_atlas_layout *layout)
{
	// Relies on the render pass, framebuffer, pipelines and pool that zone_draw_ensure_framebuffer
	// built.
	struct vk_bundle *vk = r->vk;
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, NULL, r->pool,
	                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	VkResult ret = vk->vkAllocateCommandBuffers(vk->device, &cai, &cmd);
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK zones: failed to allocate command buffer: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, NULL,
	                               VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, NULL};
	vk->vkBeginCommandBuffer(cmd, &bi);

	// Descriptors of the last frame go.
	vk->vkResetDescriptorPool(vk->device, r->descriptor_pool, 0);

	// Sources to shader-read.
	VkImage transitioned[VK_ZONE_MAX_DRAWS];
	uint32_t transitioned_count = 0;
	bool any_zone = false;
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		const struct comp_layer *layer = &layers->layers[i];
		any_zone |= layer->data.type == KVB_LAYER_ZONE_3D;
		const uint32_t n = layer_views(&layer->data, layout->view_count);
		for (uint32_t k = 0; k < n; k++) {
			struct comp_vk_native_swapchain *sc = NULL;
			const kvb_sub_image *sub = NULL;
			if (!layer_source(layer, k, &sc, &sub)) {
				continue;
			}
			VkImage img = vkn_swapchain_image(sc, sub->image_index);
			if (img == VK_NULL_HANDLE) {
				continue;
			}
			bool seen = false;
			for (uint32_t t = 0; t < transitioned_count && !seen; t++) {
				seen = transitioned[t] == img;
			}
			if (seen) {
				continue;
			}
			// Images past the budget get no barrier, but the draw loop still samples them.
			if (transitioned_count == VK_ZONE_MAX_DRAWS) {
				if (!atomic_exchange(&g_logged_transition_budget, true)) {
					U_LOG_W("VK zones: image-transition budget (%d) exhausted \xe2\x80\x94 zones beyond it will "
					        "not render. Raise VK_ZONE_MAX_DRAWS alongside OXR_DISPLAY_ZONES_MAX_ZONES_3D.",
					        VK_ZONE_MAX_DRAWS);
				}
				continue;
			}
			transitioned[transitioned_count++] = img;
			vk_native_cmd_image_barrier(vk, cmd, img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
			                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
			                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
			                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
			                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
		}
	}

	// The pass.
	VkClearValue clear = {.color = {.float32 = {0.0f, 0.0f, 0.0f, (r->transparent || any_zone) ? 0.0f : 1.0f}}};
	VkRenderPassBeginInfo rbi = {
	    .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
	    .renderPass = r->rp,
	    .framebuffer = r->fb,
	    .renderArea = {{0, 0}, {r->atlas_width, r->atlas_height}},
	    .clearValueCount = 1,
	    .pClearValues = &clear,
	};
	vk->vkCmdBeginRenderPass(cmd, &rbi, VK_SUBPASS_CONTENTS_INLINE);

	// Cameras.
	const uint32_t camera_count = layout->view_count < 8 ? layout->view_count : 8;
	struct camera cameras[8];
	for (uint32_t v = 0; v < camera_count; v++) {
		struct comp_layer_view_camera cam;
		// One camera per atlas view, up to 8.
		comp_layer_view_camera_select(layers, v, NULL, 0.0f, 0.0f, &cam);
		cameras[v] = (struct camera){cam.pose, cam.fov};
	}

	// Layers in submission order, view by view.
	bool drawn[8] = {false};
	uint32_t draws = 0;
	const uint32_t cols = layout->tile_columns == 0 ? 1 : layout->tile_columns;
	const uint32_t tw = layout->view_width;
	const uint32_t th = layout->view_height;
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		const struct comp_layer *layer = &layers->layers[i];
		const kvb_layer_data *d = &layer->data;
		const uint32_t n = layer_views(d, layout->view_count);
		for (uint32_t k = 0; k < n; k++) {
			if (draws >= VK_ZONE_MAX_DRAWS) {
				if (!atomic_exchange(&g_logged_draw_budget, true)) {
					U_LOG_W("VK zones: draw budget (%d) exhausted \xe2\x80\x94 zones beyond it will not render. "
					        "Raise VK_ZONE_MAX_DRAWS alongside OXR_DISPLAY_ZONES_MAX_ZONES_3D.",
					        VK_ZONE_MAX_DRAWS);
				}
				break;
			}
			// A view beyond the available cameras uses the last camera.
			const struct camera *cam = &cameras[k < camera_count ? k : camera_count - 1];
			uint32_t mode;
			bool quad = false;
			bool equirect = false;
			switch (d->type) {
			case KVB_LAYER_QUAD:
				// Quads are skipped in views they are not shown in, or when the eye is not in
				// front of them.
				if (!comp_layer_view_visible(d, k, layout->view_count) ||
				    !comp_layer_eye_in_front(&d->quad.pose, &cam->pose.position)) {
					continue;
				}
				mode = comp_layer_blend_mode_from_flags(d->flags);
				quad = true;
				break;
			case KVB_LAYER_EQUIRECT2:
				if (!comp_layer_view_visible(d, k, layout->view_count)) {
					continue;
				}
				mode = comp_layer_blend_mode_from_flags(d->flags);
				equirect = true;
				break;
			case KVB_LAYER_ZONE_3D:
				// Zone layers always blend, as straight alpha when flagged unpremultiplied and as
				// premultiplied otherwise.
				mode = (d->flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0 ? 2 : 1;
				break;
			default: mode = drawn[k < 8 ? k : 7] ? comp_layer_blend_mode_from_flags(d->flags) : 0; break;
			}

			struct comp_vk_native_swapchain *sc = NULL;
			const kvb_sub_image *sub = NULL;
			if (!layer_source(layer, k, &sc, &sub) || vkn_swapchain_image(sc, sub->image_index) == VK_NULL_HANDLE) {
				continue;
			}
			VkImageView src_view = vkn_color_legacy() ? vkn_swapchain_compose_view(sc, sub->image_index)
			                                          : vkn_swapchain_true_view(sc, sub->image_index);
			if (src_view == VK_NULL_HANDLE || sc->info.width == 0 || sc->info.height == 0) {
				continue;
			}
			// Skipped because the zone scaling below divides by the target size.
			if (target_width == 0 || target_height == 0) {
				continue;
			}

			// Tile and viewport.
			VkRect2D tile;
			// A single-view layout or a single-view layer covers the whole grid. Otherwise view k
			// gets column k%cols and row k/cols; for example, with 2 columns of 960x1080, k=3 sits
			// at (960,1080).
			if (layout->view_count == 1 || n == 1) {
				tile = (VkRect2D){{0, 0}, {tw * cols, th * layout->tile_rows}};
			} else {
				tile = (VkRect2D){{(int32_t)(tw * (k % cols)), (int32_t)(th * (k / cols))}, {tw, th}};
			}
			VkViewport vp = {(float)tile.offset.x, (float)tile.offset.y, (float)tile.extent.width,
			                 (float)tile.extent.height, 0.0f, 1.0f};
			if (d->type == KVB_LAYER_ZONE_3D) {
				const kvb_rect *z = &d->zone_3d.zone_rect;
				// The zone rect is in target pixels and is scaled into the tile. With a 1920-wide
				// target and a 960-wide tile, zone x=400 lands at tile x + 200.
				const float sx = (float)tile.extent.width / (float)target_width;
				const float sy = (float)tile.extent.height / (float)target_height;
				vp.x = (float)tile.offset.x + (float)z->x * sx;
				vp.y = (float)tile.offset.y + (float)z->y * sy;
				vp.width = (float)z->w * sx;
				vp.height = (float)z->h * sy;
			}
			if (vp.width <= 0.0f || vp.height <= 0.0f) {
				continue;
			}
			// The scissor is the viewport clipped to both the tile and the atlas, then rounded. An
			// empty result skips the draw.
			float x0 = fmaxf(fmaxf(vp.x, (float)tile.offset.x), 0.0f);
			float y0 = fmaxf(fmaxf(vp.y, (float)tile.offset.y), 0.0f);
			float x1 = fminf(fminf(vp.x + vp.width, (float)(tile.offset.x + (int32_t)tile.extent.width)),
			                 (float)r->atlas_width);
			float y1 = fminf(fminf(vp.y + vp.height, (float)(tile.offset.y + (int32_t)tile.extent.height)),
			                 (float)r->atlas_height);
			int32_t sx0 = (int32_t)lroundf(x0);
			int32_t sy0 = (int32_t)lroundf(y0);
			int32_t sx1 = (int32_t)lroundf(x1);
			int32_t sy1 = (int32_t)lroundf(y1);
			if (sx1 <= sx0 || sy1 <= sy0) {
				continue;
			}
			VkRect2D scissor = {{sx0, sy0}, {(uint32_t)(sx1 - sx0), (uint32_t)(sy1 - sy0)}};

			VkDescriptorSet set = VK_NULL_HANDLE;
			VkDescriptorSetAllocateInfo dsa = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, NULL,
			                                   r->descriptor_pool, 1, &r->set_layout};
			// When the pool runs out, the draw is skipped and the frame carries on.
			if (vk->vkAllocateDescriptorSets(vk->device, &dsa, &set) != VK_SUCCESS) {
				continue;
			}
			VkDescriptorImageInfo ii = {r->sampler, src_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
			VkWriteDescriptorSet w = {
			    .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
			    .dstSet = set,
			    .dstBinding = 0,
			    .descriptorCount = 1,
			    .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
			    .pImageInfo = &ii,
			};
			vk->vkUpdateDescriptorSets(vk->device, 1, &w, 0, NULL);

			// params.x selects the array layer and params.y tells the shaders this is a quad.
			struct compose_params pc = {
			    .params = {(float)sub->array_index, quad ? 1.0f : 0.0f, 0.0f, 0.0f},
			};
			// The sub-image rect normalised to the swapchain size. For example, (0,0,960,1080) in
			// 1920x1080 becomes (0,0,0.5,1).
			const float sub_rect[4] = {(float)sub->rect.x / (float)sc->info.width,
			                           (float)sub->rect.y / (float)sc->info.height,
			                           (float)sub->rect.w / (float)sc->info.width,
			                           (float)sub->rect.h / (float)sc->info.height};
			comp_layer_sampling(d, sub_rect, mode == 3, pc.src_rect, pc.color_scale, pc.color_bias);
			if (quad) {
				kvb_matrix_4x4 proj, view, model, pv, mvp;
				kvb_vec3 scale = {d->quad.size.x, d->quad.size.y, 1.0f};
				// Near plane at 0.1 with Y flipped. The model matrix stretches the quad to its
				// size.
				math_mat4_projection_from_fov_flip_y(&cam->fov, 0.1f, &proj);
				math_mat4_view_from_pose(&cam->pose, &view);
				math_mat4_from_pose_scale(&d->quad.pose, &scale, &model);
				math_mat4_multiply(&proj, &view, &pv);
				math_mat4_multiply(&pv, &model, &mvp);
				memcpy(pc.mvp, mvp.v, sizeof(pc.mvp));
			} else if (equirect) {
				equirect2_params(cam, &d->equirect2, pc.mvp);
				if (!atomic_exchange(&g_logged_first_equirect, true)) {
					U_LOG_W("#1602: vk_native drew its first equirect2 layer");
				}
			}
			// Mode 3 is drawn with the blending-off pipelines, with the sampling told about it
			// above.
			const uint32_t pipe_mode = (mode == 3) ? 0 : mode;
			// A swapchain with more than one array layer needs the array-sampling fragment shader.
			const bool array = sc->info.array_size > 1;
			VkPipeline pipeline =
			    r->pipelines[pipeline_index(equirect ? GROUP_EQUIRECT2 : GROUP_BLIT, pipe_mode, array)];
			vk->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
			vk->vkCmdSetViewport(cmd, 0, 1, &vp);
			vk->vkCmdSetScissor(cmd, 0, 1, &scissor);
			vk->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r->pipeline_layout, 0, 1, &set, 0,
			                            NULL);
			vk->vkCmdPushConstants(cmd, r->pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
			                       0, sizeof(pc), &pc);
			// Six vertices make the quad's two triangles. Three make the full-viewport triangle.
			vk->vkCmdDraw(cmd, quad ? 6 : 3, 1, 0, 0);
			drawn[k < 8 ? k : 7] = true;
			draws++;
		}
	}
	vk->vkCmdEndRenderPass(cmd);

	// Into the atlas; sources back.
	vk_native_cmd_image_barrier(vk, cmd, r->atlas, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
	                            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);
	VkImageCopy copy = {
	    .srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .extent = {r->compose.width, r->compose.height, 1},
	};
	vk->vkCmdCopyImage(cmd, r->compose.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r->atlas,
	                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
	// Left in shader-read for whatever samples the atlas after this pass.
	vk_native_cmd_image_barrier(vk, cmd, r->atlas, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
	// Returning the sources to colour-attachment layout gives the next frame's barrier the layout
	// it assumes.
	for (uint32_t t = 0; t < transitioned_count; t++) {
		vk_native_cmd_image_barrier(vk, cmd, transitioned[t], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
		                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
		                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
		                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
	}
	vk->vkEndCommandBuffer(cmd);

	// Submit under the queue's lock, with the deposit's synchronisation
	// (waited for unless the weave follows on the same queue).
	ret = vkn_renderer_submit(r, cmd);
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK zones: failed to submit draw commands: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	// Logged only on the first pass that succeeds, with that frame's draw count.
	if (!atomic_exchange(&g_logged_pass_active, true)) {
		U_LOG_W("VK zones: draw-based alpha-over pass active (%u draw(s) this frame)", draws);
	}
	return KVB_SUCCESS;
}

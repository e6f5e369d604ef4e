// The Vulkan weaver of the PQ runtime stand-in (tests only). It reaches
// Vulkan through the loader's vkGetDeviceProcAddr and records, into the
// command buffer it was given, one render pass of its own (compatible with
// the caller's framebuffer: same format, load kept, colour-attachment layout
// before and after) that draws the interleave over the viewport.

#include "pq_standin_weaver_vk.h"

#include <windows.h>
#include <vulkan/vulkan.h>

#include <stdlib.h>
#include <string.h>

#include "pq_standin_weave_frag_spv.h"
#include "pq_standin_weave_vert_spv.h"

// Device-level entry points the weaver calls, each named without its "vk" prefix. The list is
// expanded twice: once by FIELD to declare a function pointer per name in the struct, and once by
// LOAD to fetch each one in create. A new call therefore needs only its name added here.
#define VK_FUNCTIONS(X)                                                                                                \
	X(CreateRenderPass)                                                                                            \
	X(DestroyRenderPass)                                                                                           \
	X(CreateDescriptorSetLayout)                                                                                   \
	X(DestroyDescriptorSetLayout)                                                                                  \
	X(CreatePipelineLayout)                                                                                        \
	X(DestroyPipelineLayout)                                                                                       \
	X(CreateShaderModule)                                                                                          \
	X(DestroyShaderModule)                                                                                         \
	X(CreateGraphicsPipelines)                                                                                     \
	X(DestroyPipeline)                                                                                             \
	X(CreateDescriptorPool)                                                                                        \
	X(DestroyDescriptorPool)                                                                                       \
	X(AllocateDescriptorSets)                                                                                      \
	X(UpdateDescriptorSets)                                                                                        \
	X(CreateSampler)                                                                                               \
	X(DestroySampler)                                                                                              \
	X(CmdBeginRenderPass)                                                                                          \
	X(CmdEndRenderPass)                                                                                            \
	X(CmdBindPipeline)                                                                                             \
	X(CmdBindDescriptorSets)                                                                                       \
	X(CmdPushConstants)                                                                                            \
	X(CmdSetViewport)                                                                                              \
	X(CmdSetScissor)                                                                                               \
	X(CmdDraw)

// The caller records the next frame while earlier ones may still run: each
// weave binds a set of its own, round a ring as long as the weaver library's
// (a set is rewritten only for the frame eight weaves later).
#define PQ_STANDIN_VK_SET_RING 8

// Three kinds of state. Objects made once in create: set_layout, layout, pool, sets and sampler. A
// render pass and pipeline that make_pipeline rebuilds whenever the format changes. Caller state
// from the setters, which weave reads. calloc leaves every handle zero (VK_NULL_HANDLE), and both
// destroy and weave rely on that.
struct pq_standin_vk_weaver
{
	// Handle given to create. It is not owned and is never destroyed here, but destroy still calls
	// through it, so it must outlive the weaver.
	VkDevice device;
// One function pointer per VK_FUNCTIONS name; for example CmdDraw becomes a field of type
// PFN_vkCmdDraw, called as w->CmdDraw(...).
#define FIELD(name) PFN_vk##name name;
	VK_FUNCTIONS(FIELD)
#undef FIELD
	VkDescriptorSetLayout set_layout;
	// One combined image sampler at binding 0 plus 32 bytes of fragment push constants, matching
	// the params array that weave pushes.
	VkPipelineLayout layout;
	VkDescriptorPool pool;
	// Allocated once from a pool that holds exactly this many sets, so no further set can be
	// allocated. They are freed only with the pool.
	VkDescriptorSet sets[PQ_STANDIN_VK_SET_RING];
	// Index of the set used by the last weave. It is advanced before use, so the first weave takes
	// sets[1] and the eighth takes sets[0].
	uint32_t slot;
	VkSampler sampler;
	VkRenderPass render_pass;
	VkPipeline pipeline;
	// The format that render_pass and pipeline were built for; it counts only while pipeline is
	// non-null.
	VkFormat format;

	// Caller's image view, not owned. It is read only when weave writes it into a descriptor set.
	VkImageView input;
	uint32_t view_width, view_height;
	// Caller's framebuffer, not owned. It must be compatible with render_pass: one colour
	// attachment of the given format, single-sampled.
	VkFramebuffer framebuffer;
	uint32_t target_width, target_height;
	VkCommandBuffer cmd;
	// Draw rectangle in target pixels. A zero width or height makes weave refuse. It also supplies
	// the size and origin pushed to the shader.
	VkRect2D viewport;
	VkRect2D scissor;
	// Once set it stays set, since nothing clears it. Until then weave uses the viewport as the
	// scissor.
	bool scissor_set;
};

// Builds a render pass and pipeline for format, reusing them when the format is unchanged.
// set_output calls it each time, so repeated calls with the same format cost nothing. Returns
// false with pipeline null, and weave then refuses until a later set_output succeeds.
static bool
make_pipeline(pq_standin_vk_weaver *w, VkFormat format)
{
	if (w->pipeline != VK_NULL_HANDLE && w->format == format) {
		return true;
	}
	// Both are cleared to null so that a failure below cannot leave a pipeline that weave would
	// use.
	if (w->pipeline != VK_NULL_HANDLE) {
		w->DestroyPipeline(w->device, w->pipeline, NULL);
		w->DestroyRenderPass(w->device, w->render_pass, NULL);
		w->pipeline = VK_NULL_HANDLE;
		w->render_pass = VK_NULL_HANDLE;
	}
	// LOAD_OP_LOAD keeps what the caller already drew, because the weave writes only inside the
	// scissor. Both layouts are colour-attachment, so the pass makes no layout transition: the
	// image must already be in that layout and is left in it.
	VkAttachmentDescription att = {
	    .format = format,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .loadOp = VK_ATTACHMENT_LOAD_OP_LOAD,
	    .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
	    .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
	    .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
	    .initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	    .finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	};
	// Attachment 0 in the same layout as initialLayout, so the subpass needs no transition either.
	VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
	VkSubpassDescription subpass = {
	    .pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS, .colorAttachmentCount = 1, .pColorAttachments = &ref};
	VkRenderPassCreateInfo rpci = {.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
	                               .attachmentCount = 1,
	                               .pAttachments = &att,
	                               .subpassCount = 1,
	                               .pSubpasses = &subpass};
	// On failure pipeline is still null, so weave refuses.
	if (w->CreateRenderPass(w->device, &rpci, NULL, &w->render_pass) != VK_SUCCESS) {
		return false;
	}
	// codeSize is sizeof the whole generated array in bytes, so that array must hold exactly the
	// SPIR-V and nothing else.
	VkShaderModuleCreateInfo vs_ci = {.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
	                                  .codeSize = sizeof(pq_standin_weave_vert_spv),
	                                  .pCode = pq_standin_weave_vert_spv};
	VkShaderModuleCreateInfo fs_ci = {.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
	                                  .codeSize = sizeof(pq_standin_weave_frag_spv),
	                                  .pCode = pq_standin_weave_frag_spv};
	VkShaderModule vs = VK_NULL_HANDLE, fs = VK_NULL_HANDLE;
	// Return values are not checked. The handles start as VK_NULL_HANDLE and are tested before the
	// pipeline is created.
	w->CreateShaderModule(w->device, &vs_ci, NULL, &vs);
	w->CreateShaderModule(w->device, &fs_ci, NULL, &fs);
	// Both stages use the entry point "main" of their module.
	VkPipelineShaderStageCreateInfo stages[2] = {
	    {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
	     .stage = VK_SHADER_STAGE_VERTEX_BIT,
	     .module = vs,
	     .pName = "main"},
	    {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
	     .stage = VK_SHADER_STAGE_FRAGMENT_BIT,
	     .module = fs,
	     .pName = "main"},
	};
	// No vertex attributes or bindings: the draw binds no buffers and only supplies three vertex
	// indices.
	VkPipelineVertexInputStateCreateInfo vi = {.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
	VkPipelineInputAssemblyStateCreateInfo ia = {.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
	                                             .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
	VkPipelineViewportStateCreateInfo vp = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, .viewportCount = 1, .scissorCount = 1};
	// With no culling, the winding of the generated triangle does not matter.
	VkPipelineRasterizationStateCreateInfo rs = {.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
	                                             .polygonMode = VK_POLYGON_MODE_FILL,
	                                             .cullMode = VK_CULL_MODE_NONE,
	                                             .lineWidth = 1.0f};
	VkPipelineMultisampleStateCreateInfo ms = {.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
	                                           .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT};
	// blendEnable is zero and all four channels are written, so woven pixels replace the target's.
	VkPipelineColorBlendAttachmentState blend = {.colorWriteMask = 0xF};
	VkPipelineColorBlendStateCreateInfo cb = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO, .attachmentCount = 1, .pAttachments = &blend};
	// Viewport and scissor are dynamic, so one pipeline serves any viewport. That is why the
	// viewport state gives counts but no pointers, and why weave sets both on every draw.
	VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
	VkPipelineDynamicStateCreateInfo ds = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, .dynamicStateCount = 2, .pDynamicStates = dyn};
	VkGraphicsPipelineCreateInfo pci = {
	    .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
	    .stageCount = 2,
	    .pStages = stages,
	    .pVertexInputState = &vi,
	    .pInputAssemblyState = &ia,
	    .pViewportState = &vp,
	    .pRasterizationState = &rs,
	    .pMultisampleState = &ms,
	    .pColorBlendState = &cb,
	    .pDynamicState = &ds,
	    .layout = w->layout,
	    .renderPass = w->render_pass,
	};
	// The pipeline is created only when both modules exist; otherwise this is treated as a
	// failure.
	VkResult r = vs != VK_NULL_HANDLE && fs != VK_NULL_HANDLE
	                 ? w->CreateGraphicsPipelines(w->device, VK_NULL_HANDLE, 1, &pci, NULL, &w->pipeline)
	                 : VK_ERROR_INITIALIZATION_FAILED;
	// A pipeline no longer needs its modules once it is created, and destroying VK_NULL_HANDLE
	// does nothing, so the failure paths are covered too.
	w->DestroyShaderModule(w->device, vs, NULL);
	w->DestroyShaderModule(w->device, fs, NULL);
	if (r != VK_SUCCESS) {
		w->pipeline = VK_NULL_HANDLE;
		return false;
	}
	// The format is recorded only on success, so the fast path at the top reuses only a complete
	// pair.
	w->format = format;
	return true;
}

// device is a VkDevice passed as void*. Device functions are resolved through vulkan-1.dll only if
// that module is already loaded in the process: GetModuleHandleW does not load it. After that the
// fixed objects are made, and any failure hands the partial weaver to destroy.
pq_standin_vk_weaver *
pq_standin_vk_weaver_create(void *device)
{
	if (device == NULL) {
		return NULL;
	}
	HMODULE loader = GetModuleHandleW(L"vulkan-1.dll");
	PFN_vkGetDeviceProcAddr gdpa =
	    loader != NULL ? (PFN_vkGetDeviceProcAddr)(void *)GetProcAddress(loader, "vkGetDeviceProcAddr") : NULL;
	if (gdpa == NULL) {
		return NULL;
	}
	pq_standin_vk_weaver *w = calloc(1, sizeof(*w));
	if (w == NULL) {
		return NULL;
	}
	w->device = (VkDevice)device;
// Each pointer is fetched from the device; a null result is not checked.
#define LOAD(name) w->name = (PFN_vk##name)gdpa(w->device, "vk" #name);
	VK_FUNCTIONS(LOAD)
#undef LOAD
	VkDescriptorSetLayoutBinding binding = {.binding = 0,
	                                        .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
	                                        .descriptorCount = 1,
	                                        .stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT};
	VkDescriptorSetLayoutCreateInfo slci = {
	    .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, .bindingCount = 1, .pBindings = &binding};
	// Fragment stage, offset 0, 32 bytes: exactly the eight int32_t values in weave's params.
	VkPushConstantRange push = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
	// Pool sized for exactly the ring: 8 sets, one combined image sampler each.
	VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, PQ_STANDIN_VK_SET_RING};
	VkDescriptorPoolCreateInfo dpci = {.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
	                                   .maxSets = PQ_STANDIN_VK_SET_RING,
	                                   .poolSizeCount = 1,
	                                   .pPoolSizes = &size};
	VkSamplerCreateInfo sci = {.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
	                           .magFilter = VK_FILTER_NEAREST,
	                           .minFilter = VK_FILTER_NEAREST,
	                           .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
	                           .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
	                           .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE};
	// Each step runs only if every earlier one succeeded, through the if blocks and the
	// short-circuit &&.
	bool ok = w->CreateDescriptorSetLayout(w->device, &slci, NULL, &w->set_layout) == VK_SUCCESS;
	if (ok) {
		VkPipelineLayoutCreateInfo plci = {.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
		                                   .setLayoutCount = 1,
		                                   .pSetLayouts = &w->set_layout,
		                                   .pushConstantRangeCount = 1,
		                                   .pPushConstantRanges = &push};
		ok = w->CreatePipelineLayout(w->device, &plci, NULL, &w->layout) == VK_SUCCESS &&
		     w->CreateDescriptorPool(w->device, &dpci, NULL, &w->pool) == VK_SUCCESS &&
		     w->CreateSampler(w->device, &sci, NULL, &w->sampler) == VK_SUCCESS;
	}
	if (ok) {
		// vkAllocateDescriptorSets takes one layout per set, so the same layout is repeated for
		// all ring entries.
		VkDescriptorSetLayout layouts[PQ_STANDIN_VK_SET_RING];
		for (uint32_t i = 0; i < PQ_STANDIN_VK_SET_RING; i++) {
			layouts[i] = w->set_layout;
		}
		VkDescriptorSetAllocateInfo ai = {.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
		                                  .descriptorPool = w->pool,
		                                  .descriptorSetCount = PQ_STANDIN_VK_SET_RING,
		                                  .pSetLayouts = layouts};
		ok = w->AllocateDescriptorSets(w->device, &ai, w->sets) == VK_SUCCESS;
	}
	// destroy can take a half-built weaver because every handle that was never made is still zero.
	if (!ok) {
		pq_standin_vk_weaver_destroy(w);
		return NULL;
	}
	return w;
}

// Destroys only what create and make_pipeline made, each guarded against a null handle; the
// caller's device, views, framebuffer and command buffer are untouched. The sets go with the pool.
void
pq_standin_vk_weaver_destroy(pq_standin_vk_weaver *w)
{
	if (w == NULL) {
		return;
	}
	if (w->pipeline != VK_NULL_HANDLE) {
		w->DestroyPipeline(w->device, w->pipeline, NULL);
	}
	if (w->render_pass != VK_NULL_HANDLE) {
		w->DestroyRenderPass(w->device, w->render_pass, NULL);
	}
	if (w->sampler != VK_NULL_HANDLE) {
		w->DestroySampler(w->device, w->sampler, NULL);
	}
	if (w->pool != VK_NULL_HANDLE) {
		w->DestroyDescriptorPool(w->device, w->pool, NULL);
	}
	if (w->layout != VK_NULL_HANDLE) {
		w->DestroyPipelineLayout(w->device, w->layout, NULL);
	}
	if (w->set_layout != VK_NULL_HANDLE) {
		w->DestroyDescriptorSetLayout(w->device, w->set_layout, NULL);
	}
	free(w);
}

// The handle arrives as a 64-bit integer and is only stored. The image must be in
// SHADER_READ_ONLY_OPTIMAL when the recorded commands run, because that is the layout written into
// the descriptor.
void
pq_standin_vk_weaver_set_input(pq_standin_vk_weaver *w, uint64_t view, uint32_t width, uint32_t height)
{
	w->input = (VkImageView)(uintptr_t)view;
	w->view_width = width;
	w->view_height = height;
}

// Stores the target and its size (the size becomes the render area), then builds or reuses the
// pipeline for format. A false result leaves pipeline null.
bool
pq_standin_vk_weaver_set_output(pq_standin_vk_weaver *w, uint64_t framebuffer, uint32_t width, uint32_t height,
                                uint32_t format)
{
	w->framebuffer = (VkFramebuffer)(uintptr_t)framebuffer;
	w->target_width = width;
	w->target_height = height;
	return make_pipeline(w, (VkFormat)format);
}

// The buffer must be recording, and outside a render pass, whenever weave is called, because weave
// begins its own pass.
void
pq_standin_vk_weaver_set_command_buffer(pq_standin_vk_weaver *w, void *command_buffer)
{
	w->cmd = (VkCommandBuffer)command_buffer;
}

// Turns edges into offset plus extent, clamping reversed or empty edges to zero. For example
// (10,20,110,70) gives offset (10,20) and extent 100x50, while (50,0,40,10) gives width 0.
static VkRect2D
rect(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
	VkRect2D r = {{left, top}, {(uint32_t)(right > left ? right - left : 0), (uint32_t)(bottom > top ? bottom - top : 0)}};
	return r;
}

void
pq_standin_vk_weaver_set_viewport(pq_standin_vk_weaver *w, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
	// A rectangle with zero width or height makes the next weave return false.
	w->viewport = rect(left, top, right, bottom);
}

void
pq_standin_vk_weaver_set_scissor(pq_standin_vk_weaver *w, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
	w->scissor = rect(left, top, right, bottom);
	w->scissor_set = true;
}

bool
pq_standin_vk_weaver_weave(pq_standin_vk_weaver *w)
{
	if (w->input == VK_NULL_HANDLE || w->framebuffer == VK_NULL_HANDLE || w->pipeline == VK_NULL_HANDLE ||
	    w->cmd == VK_NULL_HANDLE || w->viewport.extent.width == 0 || w->viewport.extent.height == 0) {
		return false;
	}
	// The slot advances first, so the set written now was last bound eight weaves ago; for example
	// slot 7 wraps to 0.
	w->slot = (w->slot + 1) % PQ_STANDIN_VK_SET_RING;
	// Written every weave: a view handle may come back for another image.
	const VkDescriptorSet set = w->sets[w->slot];
	// The layout recorded here must be the layout the input image is actually in when the commands
	// execute.
	VkDescriptorImageInfo ii = {w->sampler, w->input, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
	VkWriteDescriptorSet write = {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
	                              .dstSet = set,
	                              .dstBinding = 0,
	                              .descriptorCount = 1,
	                              .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
	                              .pImageInfo = &ii};
	// This takes effect on the host at once and is not recorded; that is why each weave needs a
	// set that no pending frame still uses.
	w->UpdateDescriptorSets(w->device, 1, &write, 0, NULL);
	// The render area is the whole target; with the load op keeping its contents, everything
	// outside the scissor stays as the caller left it.
	VkRenderPassBeginInfo begin = {.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
	                               .renderPass = w->render_pass,
	                               .framebuffer = w->framebuffer,
	                               .renderArea = {{0, 0}, {w->target_width, w->target_height}}};
	w->CmdBeginRenderPass(w->cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
	w->CmdBindPipeline(w->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, w->pipeline);
	w->CmdBindDescriptorSets(w->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, w->layout, 0, 1, &set, 0, NULL);
	// Same layout as the HLSL constants: view width and height, viewport width and height,
	// viewport origin x and y, then two zeros of padding, 32 bytes in all.
	const int32_t params[8] = {(int32_t)w->view_width,        (int32_t)w->view_height,
	                           (int32_t)w->viewport.extent.width, (int32_t)w->viewport.extent.height,
	                           w->viewport.offset.x,          w->viewport.offset.y,
	                           0,                             0};
	w->CmdPushConstants(w->cmd, w->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(params), params);
	// Maps clip space onto the viewport rectangle with depth from 0 to 1, so the generated
	// triangle covers exactly that rectangle.
	VkViewport vp = {(float)w->viewport.offset.x,
	                 (float)w->viewport.offset.y,
	                 (float)w->viewport.extent.width,
	                 (float)w->viewport.extent.height,
	                 0.0f,
	                 1.0f};
	w->CmdSetViewport(w->cmd, 0, 1, &vp);
	// Without set_scissor the draw is clipped to the viewport itself.
	const VkRect2D sc = w->scissor_set ? w->scissor : w->viewport;
	w->CmdSetScissor(w->cmd, 0, 1, &sc);
	// Three vertices and one instance with nothing bound: the single generated triangle.
	w->CmdDraw(w->cmd, 3, 1, 0, 0);
	w->CmdEndRenderPass(w->cmd);
	return true;
}

// Compose + weave time of the Vulkan native compositor per frame, against two
// baselines on the same device and queue, measured side by side in one run
// (alternating blocks, so all see the same machine load):
//
// - the copy: the atlas's content box copied into another image, submitted
//   and waited for, the bare floor on a GPU;
// - the minimal passes: what any compositor of this frame must draw, one
//   pass-through draw per composed view into its tile and one draw of the
//   output size that samples the atlas twice (the anaglyph), the floor on a
//   software rasteriser (lavapipe) where every full-screen pass costs many
//   copies.
//
// One frame: two 960 x 1080 projection views (one swapchain each) composed
// into the atlas tiles of the display's view size and woven by the simulated
// display's Vulkan processor (anaglyph) into the window's swapchain image,
// then presented. Measured: compose+weave (the renderer's draw and the weave,
// no acquire or present) and the whole frame (wait, begin, layers, commit
// with acquire, weave and present). Two variants: _SRGB swapchains (the
// compose pass decodes and re-encodes) and UNORM swapchains (the blit path).
// Every timed frame's results are checked (and that it was woven and
// presented), and after each block one frame's woven image and the minimal
// passes' output are read back and checked: the ratios are printed only when
// every check passed.
//
//   vk_native_compose_bench [frames]    (default 120; exit code 1 when a check failed)
#include "bench_report.h"
#include "vkn_test_app.h"

#include "os/os_time.h"
#include "vk_pipeline.h"

#include "minimal_pass_frag_spv.h"
#include "minimal_two_frag_spv.h"
#include "minimal_vert_spv.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bench::now_ms;

// A command buffer of the renderer's pool, recorded by `record`, submitted
// and waited for.
template <typename Fn>
bool
submit_once(comp_vk_native_compositor *c, Fn &&record)
{
	// Allocates one primary buffer from the renderer's pool, lets `record` fill it, then ends,
	// submits and blocks until the queue has run it, so a caller's timing of this helper includes
	// the wait and any result is complete on return. The buffer is freed whether or not the submit
	// succeeded, and only after the wait, so it is no longer pending when freed.
	struct vk_bundle *vk = &c->vk;
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, c->renderer->pool,
	                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	if (vk->vkAllocateCommandBuffers(vk->device, &cai, &cmd) != VK_SUCCESS) {
		return false;
	}
	VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
	                               VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
	vk->vkBeginCommandBuffer(cmd, &bi);
	record(cmd);
	// Short-circuit order: when ending the buffer fails nothing is submitted and the helper
	// reports false.
	bool ok = vk->vkEndCommandBuffer(cmd) == VK_SUCCESS && vkn_submit_and_wait(vk, cmd) == VK_SUCCESS;
	vk->vkFreeCommandBuffers(vk->device, c->renderer->pool, 1, &cmd);
	return ok;
}

// Checks the anaglyph pattern at three points of the middle row of a BGRA
// picture; "" when it holds.
std::string
check_bgra(const uint8_t *bgra, uint32_t width, uint32_t height, size_t row_pitch, const char *what)
{
	// Samples the middle row at a quarter, half and three quarters of the width; for a 1920 x 1080
	// picture that is x = 480, 960 and 1440 at y = 540. The first point that fails ends the check,
	// and its message names that pixel.
	for (uint32_t x : {width / 4, width / 2, 3 * width / 4}) {
		// Byte offset of pixel (x, height / 2): with a tight 1920-wide row (pitch 7680) and x =
		// 960 it is 7680 * 540 + 3840. Bytes are in B, G, R order, so p[2], p[1], p[0] are passed
		// as red, green, blue.
		const uint8_t *p = bgra + row_pitch * (height / 2) + (size_t)x * 4;
		if (!bench::anaglyph_pixel(p[2], p[1], p[0])) {
			char text[160];
			std::snprintf(text, sizeof(text), "%s: pixel (%u, %u) is %u,%u,%u, not the anaglyph of the views", what,
			              x, height / 2, p[2], p[1], p[0]);
			return text;
		}
	}
	return "";
}

// A host-visible buffer for read-backs.
struct host_buffer
{
	// `vk` stays null until create() is called, which tells the destructor there is nothing to
	// release.
	struct vk_bundle *vk = nullptr;
	VkBuffer buffer = VK_NULL_HANDLE;
	VkDeviceMemory memory = VK_NULL_HANDLE;

	// Makes a transfer-destination buffer and binds it, at offset 0, to memory of a host-visible
	// type chosen from the buffer's requirement bits. On failure the handles made so far stay in
	// the fields and the destructor releases them.
	bool
	create(struct vk_bundle *b, VkDeviceSize size)
	{
		vk = b;
		VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
		bci.size = size;
		bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
		if (vk->vkCreateBuffer(vk->device, &bci, nullptr, &buffer) != VK_SUCCESS) {
			return false;
		}
		VkMemoryRequirements req;
		vk->vkGetBufferMemoryRequirements(vk->device, buffer, &req);
		uint32_t type = 0;
		VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, 0};
		// The comma expression stores the found type index into the allocate info only after the
		// search succeeded and just before the allocation uses it.
		return vk_find_host_memory_type(vk, req.memoryTypeBits, &type) &&
		       (mai.memoryTypeIndex = type, vk->vkAllocateMemory(vk->device, &mai, nullptr, &memory) == VK_SUCCESS) &&
		       vk->vkBindBufferMemory(vk->device, buffer, memory, 0) == VK_SUCCESS;
	}
	// After a create() that failed part way, the buffer or memory may still be VK_NULL_HANDLE;
	// Vulkan treats destroying or freeing a null handle as a no-op.
	~host_buffer()
	{
		if (vk != nullptr) {
			vk->vkDestroyBuffer(vk->device, buffer, nullptr);
			vk->vkFreeMemory(vk->device, memory, nullptr);
		}
	}
};

// The minimal passes of one frame: two pass-through draws of the views into
// their tiles of an atlas like the compositor's, one two-sample draw of the
// output size.
struct minimal_passes
{
	// Slot layout shared by the fields: memories 0 and 1 and views 0 and 1 belong to the two
	// source images, memories 2 and views 2 to the atlas, memories 3 to the output. sets[i]
	// samples views[i]; modules 0, 1 and 2 are the vertex, pass-through and two-sample shaders.
	comp_vk_native_compositor *c = nullptr;
	struct vk_bundle *vk = nullptr;
	VkImage sources[2] = {}, atlas = VK_NULL_HANDLE, output = VK_NULL_HANDLE;
	VkDeviceMemory memories[4] = {};
	VkImageView views[3] = {}, output_view = VK_NULL_HANDLE;
	VkRenderPass atlas_pass = VK_NULL_HANDLE, output_pass = VK_NULL_HANDLE;
	VkFramebuffer atlas_fb = VK_NULL_HANDLE, output_fb = VK_NULL_HANDLE;
	VkShaderModule modules[3] = {};
	VkSampler sampler = VK_NULL_HANDLE;
	VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
	VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
	VkPipeline pass_pipeline = VK_NULL_HANDLE, two_pipeline = VK_NULL_HANDLE;
	VkDescriptorPool pool = VK_NULL_HANDLE;
	VkDescriptorSet sets[3] = {};
	uint32_t atlas_w = 0, atlas_h = 0, view_w = 0, view_h = 0, out_w = 0, out_h = 0;
	host_buffer readback;

	// Waits for the device before destroying anything so no submitted work still uses these
	// objects. Any handle may be null when create() stopped early, which the destroy calls accept.
	~minimal_passes()
	{
		if (vk == nullptr) {
			return;
		}
		vk->vkDeviceWaitIdle(vk->device);
		vk->vkDestroyPipeline(vk->device, pass_pipeline, nullptr);
		vk->vkDestroyPipeline(vk->device, two_pipeline, nullptr);
		vk->vkDestroyPipelineLayout(vk->device, pipeline_layout, nullptr);
		vk->vkDestroyDescriptorPool(vk->device, pool, nullptr);
		vk->vkDestroyDescriptorSetLayout(vk->device, set_layout, nullptr);
		vk->vkDestroySampler(vk->device, sampler, nullptr);
		for (VkShaderModule m : modules) {
			vk->vkDestroyShaderModule(vk->device, m, nullptr);
		}
		vk->vkDestroyFramebuffer(vk->device, atlas_fb, nullptr);
		vk->vkDestroyFramebuffer(vk->device, output_fb, nullptr);
		vk->vkDestroyRenderPass(vk->device, atlas_pass, nullptr);
		vk->vkDestroyRenderPass(vk->device, output_pass, nullptr);
		for (VkImageView v : views) {
			vk->vkDestroyImageView(vk->device, v, nullptr);
		}
		vk->vkDestroyImageView(vk->device, output_view, nullptr);
		for (VkImage i : {sources[0], sources[1], atlas, output}) {
			vk->vkDestroyImage(vk->device, i, nullptr);
		}
		for (VkDeviceMemory m : memories) {
			vk->vkFreeMemory(vk->device, m, nullptr);
		}
	}

	// Creates an image of one mip level and one layer with its memory in memories[slot], plus a 2D
	// colour view of that whole range.
	bool
	image(VkExtent2D extent, VkFormat format, VkImageUsageFlags usage, int slot, VkImage *out, VkImageView *view)
	{
		const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		return vk_create_image_simple(vk, extent, format, usage, &memories[slot], out) == VK_SUCCESS &&
		       vk_create_view(vk, *out, VK_IMAGE_VIEW_TYPE_2D, format, range, view) == VK_SUCCESS;
	}

	// Takes the atlas size and format from the renderer and the tile size from the compositor's
	// layout, so the baseline draws into an atlas like the one the compositor uses. The steps run
	// in dependency order: images, their clears, render passes, framebuffers, shaders and layouts,
	// pipelines, then descriptors. The first failure returns false and leaves cleanup to the
	// destructor.
	bool
	create(comp_vk_native_compositor *comp, VkFormat view_format, const float left[4], const float right[4],
	       uint32_t output_w, uint32_t output_h)
	{
		c = comp;
		vk = &c->vk;
		atlas_w = c->renderer->atlas_width;
		atlas_h = c->renderer->atlas_height;
		view_w = c->layout.view_width;
		view_h = c->layout.view_height;
		out_w = output_w;
		out_h = output_h;
		const VkImageUsageFlags sampled = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
		const VkImageUsageFlags drawn = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
		const VkFormat out_format = VK_FORMAT_B8G8R8A8_UNORM;
		// The sources match the 960 x 1080 swapchains in size and format. The output is BGRA UNORM
		// so check_bgra can read it. The read-back buffer holds a tightly packed output: 1920 x
		// 1080 x 4 = 8294400 bytes.
		if (!image({960, 1080}, view_format, sampled, 0, &sources[0], &views[0]) ||
		    !image({960, 1080}, view_format, sampled, 1, &sources[1], &views[1]) ||
		    !image({atlas_w, atlas_h}, c->renderer->format, drawn, 2, &atlas, &views[2]) ||
		    !image({out_w, out_h}, out_format, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
		           3, &output, &output_view) ||
		    !readback.create(vk, (VkDeviceSize)out_w * out_h * 4)) {
			return false;
		}
		// The view images hold the views' colours, ready to sample.
		if (!submit_once(c, [&](VkCommandBuffer cmd) {
			    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
			    for (int i = 0; i < 2; i++) {
				    // The sources are cleared once here and never written again, so every run()
				    // samples the same two colours. Their final layout, shader-read-only, is the
				    // one the descriptors at the end of create() declare.
				    vk_native_cmd_image_barrier(vk, cmd, sources[i], VK_IMAGE_LAYOUT_UNDEFINED,
				                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
				                                VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
				    VkClearColorValue value;
				    const float *rgba = i == 0 ? left : right;
				    for (int k = 0; k < 4; k++) {
					    value.float32[k] = rgba[k];
				    }
				    vk->vkCmdClearColorImage(cmd, sources[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
				    vk_native_cmd_image_barrier(vk, cmd, sources[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
				                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
				                                VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
				                                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
			    }
		    })) {
			return false;
		}
		// Both passes start from UNDEFINED and don't load, so earlier contents are discarded on
		// each run. The atlas ends in shader-read-only so the output pass can sample it. The
		// output ends in transfer-source so sample() can copy it without a barrier of its own.
		const vk_color_pass_info atlas_info = {c->renderer->format, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
		                                       VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
		const vk_color_pass_info output_info = {out_format, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
		                                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};
		if (vk_create_color_pass(vk, &atlas_info, &atlas_pass) != VK_SUCCESS ||
		    vk_create_color_pass(vk, &output_info, &output_pass) != VK_SUCCESS) {
			return false;
		}
		// The second framebuffer reuses this info with only the pass, attachment and size changed;
		// attachment count and layers stay 1.
		VkFramebufferCreateInfo fci = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
		fci.renderPass = atlas_pass;
		fci.attachmentCount = 1;
		fci.pAttachments = &views[2];
		fci.width = atlas_w;
		fci.height = atlas_h;
		fci.layers = 1;
		if (vk->vkCreateFramebuffer(vk->device, &fci, nullptr, &atlas_fb) != VK_SUCCESS) {
			return false;
		}
		fci.renderPass = output_pass;
		fci.pAttachments = &output_view;
		fci.width = out_w;
		fci.height = out_h;
		if (vk->vkCreateFramebuffer(vk->device, &fci, nullptr, &output_fb) != VK_SUCCESS) {
			return false;
		}
		// The pipeline layout has 16 bytes of push constants, which is exactly the four floats
		// run() pushes for the two-sample draw.
		if (vk_create_shader_module(vk, minimal_vert_spv, sizeof(minimal_vert_spv), &modules[0]) != VK_SUCCESS ||
		    vk_create_shader_module(vk, minimal_pass_frag_spv, sizeof(minimal_pass_frag_spv), &modules[1]) !=
		        VK_SUCCESS ||
		    vk_create_shader_module(vk, minimal_two_frag_spv, sizeof(minimal_two_frag_spv), &modules[2]) !=
		        VK_SUCCESS ||
		    vk_create_clamp_sampler(vk, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0.0f, &sampler) !=
		        VK_SUCCESS ||
		    vk_create_fragment_sampler_set_layout(vk, 1, &set_layout) != VK_SUCCESS ||
		    vk_create_fragment_pipeline_layout(vk, set_layout, 16, &pipeline_layout) != VK_SUCCESS) {
			return false;
		}
		// Zero-initialised state leaves blending off; all four channels are written.
		VkPipelineColorBlendAttachmentState blend = {};
		blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
		                       VK_COLOR_COMPONENT_A_BIT;
		// Both pipelines share the vertex module, topology and layout. pass_pipeline is built
		// against atlas_pass and two_pipeline against output_pass, so each can only be used inside
		// its own pass.
		vk_fullscreen_pipeline_info pi = {modules[0], VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, &blend, pipeline_layout,
		                                  atlas_pass};
		if (vk_create_fullscreen_pipelines(vk, &pi, &modules[1], 1, &pass_pipeline) != VK_SUCCESS) {
			return false;
		}
		pi.render_pass = output_pass;
		if (vk_create_fullscreen_pipelines(vk, &pi, &modules[2], 1, &two_pipeline) != VK_SUCCESS) {
			return false;
		}
		// Three combined image samplers for three sets, one descriptor each.
		VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3};
		VkDescriptorPoolCreateInfo dpi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 3, 1, &size};
		if (vk->vkCreateDescriptorPool(vk->device, &dpi, nullptr, &pool) != VK_SUCCESS) {
			return false;
		}
		VkDescriptorSetLayout layouts[3] = {set_layout, set_layout, set_layout};
		VkDescriptorSetAllocateInfo dai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 3, layouts};
		if (vk->vkAllocateDescriptorSets(vk->device, &dai, sets) != VK_SUCCESS) {
			return false;
		}
		// Sets 0 and 1 sample the two views and set 2 samples the atlas, all with the one linear
		// clamp sampler.
		for (int i = 0; i < 3; i++) {
			VkDescriptorImageInfo ii = {sampler, views[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
			VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
			w.dstSet = sets[i];
			w.descriptorCount = 1;
			w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
			w.pImageInfo = &ii;
			vk->vkUpdateDescriptorSets(vk->device, 1, &w, 0, nullptr);
		}
		return true;
	}

	// Only begins a render pass over the whole framebuffer; the caller binds, draws and ends it.
	void
	draw(VkCommandBuffer cmd, VkRenderPass pass, VkFramebuffer fb, uint32_t fb_w, uint32_t fb_h)
	{
		VkRenderPassBeginInfo rbi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
		rbi.renderPass = pass;
		rbi.framebuffer = fb;
		rbi.renderArea = {{0, 0}, {fb_w, fb_h}};
		vk->vkCmdBeginRenderPass(cmd, &rbi, VK_SUBPASS_CONTENTS_INLINE);
	}

	// One frame's minimal passes, submitted and waited for.
	bool
	run()
	{
		// Atlas pass: view v is drawn into the tile that starts at x = v * view_w, limited by
		// viewport and scissor. With view_w = 960, view 1 covers x 960 to 1919. Then one
		// output-sized draw reads the atlas through set 2. Each draw is three vertices with no
		// vertex buffer bound.
		return submit_once(c, [&](VkCommandBuffer cmd) {
			draw(cmd, atlas_pass, atlas_fb, atlas_w, atlas_h);
			vk->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pass_pipeline);
			for (uint32_t v = 0; v < 2; v++) {
				VkViewport vp = {(float)(v * view_w), 0.0f, (float)view_w, (float)view_h, 0.0f, 1.0f};
				VkRect2D scissor = {{(int32_t)(v * view_w), 0}, {view_w, view_h}};
				vk->vkCmdSetViewport(cmd, 0, 1, &vp);
				vk->vkCmdSetScissor(cmd, 0, 1, &scissor);
				vk->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &sets[v], 0,
				                            nullptr);
				vk->vkCmdDraw(cmd, 3, 1, 0, 0);
			}
			vk->vkCmdEndRenderPass(cmd);
			draw(cmd, output_pass, output_fb, out_w, out_h);
			vk->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, two_pipeline);
			VkViewport vp = {0.0f, 0.0f, (float)out_w, (float)out_h, 0.0f, 1.0f};
			VkRect2D scissor = {{0, 0}, {out_w, out_h}};
			vk->vkCmdSetViewport(cmd, 0, 1, &vp);
			vk->vkCmdSetScissor(cmd, 0, 1, &scissor);
			vk->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &sets[2], 0,
			                            nullptr);
			// The fraction of the atlas one tile covers, pushed for the two-sample shader. A 960 x
			// 1080 tile in a 1920 x 1080 atlas gives 0.5 and 1.0.
			const float tile[4] = {(float)view_w / atlas_w, (float)view_h / atlas_h, 0.0f, 0.0f};
			vk->vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(tile), tile);
			vk->vkCmdDraw(cmd, 3, 1, 0, 0);
			vk->vkCmdEndRenderPass(cmd);
		});
	}

	// The output of the last run, checked.
	std::string
	sample()
	{
		// Must follow at least one run(), which leaves the output in transfer-source layout. A
		// zero row length in the copy makes the buffer tightly packed, which is why the check uses
		// a pitch of out_w * 4.
		if (!submit_once(c, [&](VkCommandBuffer cmd) {
			    VkBufferImageCopy copy = {};
			    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
			    copy.imageExtent = {out_w, out_h, 1};
			    vk->vkCmdCopyImageToBuffer(cmd, output, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
			                               &copy);
		    })) {
			return "minimal passes' output: read-back failed";
		}
		void *mapped = nullptr;
		if (vk->vkMapMemory(vk->device, readback.memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
			return "minimal passes' output: map failed";
		}
		std::string wrong =
		    check_bgra(static_cast<const uint8_t *>(mapped), out_w, out_h, (size_t)out_w * 4, "minimal passes' output");
		vk->vkUnmapMemory(vk->device, readback.memory);
		return wrong;
	}
};

// The bare copy: the atlas's content box into an image of its size.
bool
copy_content(comp_vk_native_compositor *c, VkImage dst, uint32_t width, uint32_t height)
{
	// Moves the atlas from shader-read to transfer-source for the copy and back afterwards, so the
	// renderer finds it in the layout it left. The destination starts from UNDEFINED each time
	// because its old contents are never needed. Only the content box from the top-left corner is
	// copied, not the whole allocation.
	struct vk_bundle *vk = &c->vk;
	struct comp_vk_native_renderer *r = c->renderer;
	return submit_once(c, [&](VkCommandBuffer cmd) {
		vk_native_cmd_image_barrier(vk, cmd, r->atlas, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
		                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
		                            VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
		                            VK_PIPELINE_STAGE_TRANSFER_BIT);
		vk_native_cmd_image_barrier(vk, cmd, dst, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
		                            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
		                            VK_PIPELINE_STAGE_TRANSFER_BIT);
		VkImageCopy region = {};
		region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		region.extent = {width, height, 1};
		vk->vkCmdCopyImage(cmd, r->atlas, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst,
		                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
		vk_native_cmd_image_barrier(vk, cmd, r->atlas, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
		                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
		                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
		                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
	});
}

// One application frame; false when it failed or was not woven and
// presented.
bool
whole_frame(kvb_compositor *xc, kvb_swapchain *left, kvb_swapchain *right, const std::vector<vkn_test_layer> &layers)
{
	// Takes the present and weave counts before the frame. The frame passes only if it advanced
	// each by exactly one, so a frame that was dropped or not woven fails even when the call
	// itself succeeded. Without a simulated display it always fails.
	comp_vk_native_compositor *c = vkn_compositor(xc);
	const uint64_t presents = c->present_count;
	const uint32_t weaves = g_vkn_sim != nullptr ? g_vkn_sim->weaves : 0;
	vkn_test_cycle_image(left);
	vkn_test_cycle_image(right);
	return vkn_test_frame(xc, layers) == KVB_SUCCESS && c->present_count == presents + 1 && g_vkn_sim != nullptr &&
	       g_vkn_sim->weaves == weaves + 1;
}

// The woven image of one untimed frame, read back by the simulated
// display's tap.
std::string
sample_woven(kvb_compositor *xc, kvb_swapchain *left, kvb_swapchain *right, const std::vector<vkn_test_layer> &layers)
{
	comp_vk_native_compositor *c = vkn_compositor(xc);
	// The tap is on only for this one untimed frame, so timed frames never pay for the display's
	// read-back into its buffer.
	g_vkn_sim_tap = true;
	const bool ok = whole_frame(xc, left, right, layers);
	g_vkn_sim_tap = false;
	if (!ok || g_vkn_sim == nullptr || g_vkn_sim->buffer == VK_NULL_HANDLE) {
		return "the sampled frame failed";
	}
	// Waits for the device so the tap's copy into the host buffer has finished before the memory
	// is mapped and read.
	c->vk.vkDeviceWaitIdle(c->vk.device);
	void *mapped = nullptr;
	if (c->vk.vkMapMemory(c->vk.device, g_vkn_sim->memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
		return "woven output: map failed";
	}
	std::string wrong = check_bgra(static_cast<const uint8_t *>(mapped), g_vkn_sim->width, g_vkn_sim->height,
	                               (size_t)g_vkn_sim->width * 4, "woven output");
	c->vk.vkUnmapMemory(c->vk.device, g_vkn_sim->memory);
	return wrong;
}

// Runs one swapchain format end to end. The swapchains are filled with the same two colours the
// minimal passes clear their sources to, so the woven image and the baseline output must both show
// the same anaglyph that check_bgra tests.
bool
run_variant(vkn_test_app &app, kvb_compositor *xc, VkFormat format, const char *name, int frames)
{
	comp_vk_native_compositor *c = vkn_compositor(xc);
	const float left_color[4] = {0.8f, 0.3f, 0.1f, 1.0f};
	const float right_color[4] = {0.1f, 0.4f, 0.9f, 1.0f};
	kvb_swapchain *left = vkn_test_swapchain(xc, format, 960, 1080, left_color);
	kvb_swapchain *right = vkn_test_swapchain(xc, format, 960, 1080, right_color);
	if (left == nullptr || right == nullptr) {
		std::printf("%s swapchains: NO RATIO: swapchains failed\n", name);
		return false;
	}
	const std::vector<vkn_test_layer> layers = {{vkn_test_projection(2, 960, 1080), {left, right}}};
	bench::checks checks;

	// Warm-up: pipelines, compose target, first presents; the layout is
	// known afterwards.
	for (int i = 0; i < 5; i++) {
		// Warm-up frames are checked too; a failure here also withholds the figures.
		checks.frame(whole_frame(xc, left, right, layers), "a warm-up frame failed");
	}
	// The layout read after warm-up fixes the content box: 960 x 1080 views in 2 x 1 tiles give
	// 1920 x 1080, which is the region copy_content copies.
	const vkn_atlas_layout layout = c->layout;
	const uint32_t content_w = layout.view_width * layout.tile_columns;
	const uint32_t content_h = layout.view_height * layout.tile_rows;
	std::printf("%s swapchains (%s): 2 views of 960x1080 composed into %ux%u tiles (%ux%u); content box %ux%u of an "
	            "atlas allocation of %ux%u; output %ux%u; %d frames\n",
	            name, c->renderer->last_draw_composed ? "compose pass" : "blit path", layout.view_width,
	            layout.view_height, layout.tile_columns, layout.tile_rows, content_w, content_h,
	            c->renderer->atlas_width, c->renderer->atlas_height, app.width, app.height, frames);

	VkImage copy_dst = VK_NULL_HANDLE;
	VkDeviceMemory copy_memory = VK_NULL_HANDLE;
	minimal_passes minimal;
	// The copy destination uses the renderer's format, so vkCmdCopyImage copies between images of
	// one format.
	if (vk_create_image_simple(&c->vk, {content_w, content_h}, c->renderer->format, VK_IMAGE_USAGE_TRANSFER_DST_BIT,
	                           &copy_memory, &copy_dst) != VK_SUCCESS ||
	    !minimal.create(c, format, left_color, right_color, app.width, app.height)) {
		std::printf("  NO RATIO: the baselines could not be set up\n");
		return false;
	}
	// Warm-up of the baselines too: the first draws of a pipeline compile
	// its shaders on a software rasteriser.
	for (int i = 0; i < 3; i++) {
		checks.frame(copy_content(c, copy_dst, content_w, content_h), "a warm-up copy failed");
		checks.frame(minimal.run(), "a warm-up minimal pass failed");
	}

	bench::figures total;
	double draw_total = 0.0, weave_total = 0.0, acquire_total = 0.0, present_total = 0.0;
	const int block = 10;
	int done = 0;
	// Each block runs its whole frames, instrumented frames, copies and minimal runs back to back,
	// then samples both outputs untimed. Example: 25 frames make blocks of 10, 10 and 5.
	while (done < frames) {
		const int n = frames - done < block ? frames - done : block;
		double t0 = now_ms();
		for (int i = 0; i < n; i++) {
			checks.frame(whole_frame(xc, left, right, layers), "a whole frame failed or was not woven and presented");
		}
		total.whole += now_ms() - t0;

		// Where the time goes: the renderer's draw, then acquire, weave and
		// present, from the compositor's stage times.
		for (int i = 0; i < n; i++) {
			vkn_test_cycle_image(left);
			vkn_test_cycle_image(right);
			int64_t id = 0, display = 0, period = 0;
			// Drives the frame by hand instead of committing, so the renderer's draw can be timed
			// alone and the stage stamps split the rest.
			bool ok = xc->wait_frame(xc, &id, &display, &period) == KVB_SUCCESS && xc->begin_frame(xc, id) == KVB_SUCCESS;
			kvb_layer_frame_data fd = {};
			kvb_swapchain *pair[2] = {left, right};
			ok = ok && xc->layer_begin(xc, &fd) == KVB_SUCCESS &&
			     xc->layer_projection(xc, nullptr, pair, &layers[0].data) == KVB_SUCCESS;
			// The draw and weave run under the compositor mutex, as the compositor's own commit
			// path does. The present count is read inside the lock, before the draw.
			os_mutex_lock(&c->mutex);
			const uint64_t presents = c->present_count;
			const double d0 = now_ms();
			ok = ok && comp_vk_native_renderer_draw(c->renderer, &c->layers, app.width, app.height, &c->layout) ==
			               KVB_SUCCESS;
			const double d1 = now_ms();
			// Stamping COMMIT just before the weave starts the stage chain: acquire is ACQUIRED −
			// COMMIT, weave is COMPOSITE − ACQUIRED, present is PRESENT − COMPOSITE, each
			// converted from ns to ms by dividing by 1e6.
			c->stage[VKN_STAGE_COMMIT] = os_monotonic_get_ns();
			bool dropped = false;
			ok = ok && vk_dp_weave_and_present(c, false, false, c->renderer->atlas, c->renderer->atlas_view,
			                                   c->renderer->format, 0, 0, app.width, app.height,
			                                   &dropped) == KVB_SUCCESS;
			os_mutex_unlock(&c->mutex);
			// The weave leaves its present to the output side: made here,
			// outside the compositor mutex, as the thread that wove does.
			ok = ok && !dropped && vk_weave_finish(c, 2000000000ll) == KVB_SUCCESS &&
			     c->present_count == presents + 1;
			// Discarding ends the frame begun above, which was never committed through the
			// compositor.
			xc->discard_frame(xc, id);
			checks.frame(ok, "a compose+weave pass failed or dropped its frame");
			draw_total += d1 - d0;
			acquire_total += (double)(c->stage[VKN_STAGE_ACQUIRED] - c->stage[VKN_STAGE_COMMIT]) / 1e6;
			weave_total += (double)(c->stage[VKN_STAGE_COMPOSITE] - c->stage[VKN_STAGE_ACQUIRED]) / 1e6;
			present_total += (double)(c->stage[VKN_STAGE_PRESENT] - c->stage[VKN_STAGE_COMPOSITE]) / 1e6;
		}

		t0 = now_ms();
		for (int i = 0; i < n; i++) {
			checks.frame(copy_content(c, copy_dst, content_w, content_h), "a copy failed");
		}
		total.copy += now_ms() - t0;
		t0 = now_ms();
		for (int i = 0; i < n; i++) {
			checks.frame(minimal.run(), "a minimal pass failed");
		}
		total.minimal += now_ms() - t0;
		done += n;

		const std::string woven = sample_woven(xc, left, right, layers);
		checks.sample(woven.empty(), woven);
		const std::string passes = minimal.sample();
		checks.sample(passes.empty(), passes);
	}
	// Each total sums all blocks, which together hold exactly `frames` frames, so dividing by
	// `frames` gives per-frame figures. Compose+weave here is draw plus weave from the
	// instrumented frames, without acquire or present.
	const bench::figures per_frame = {total.copy / frames, total.minimal / frames, (draw_total + weave_total) / frames,
	                                  total.whole / frames};
	std::printf("  (compose+weave = draw %.3f ms + weave %.3f ms; acquire %.3f ms and present %.3f ms not in it)\n",
	            draw_total / frames, weave_total / frames, acquire_total / frames, present_total / frames);
	// run_variant returns report's verdict. The copy image is freed here, and the minimal passes
	// release their objects when `minimal` leaves scope.
	const bool ok = bench::report(per_frame, checks);
	c->vk.vkDestroyImage(c->vk.device, copy_dst, nullptr);
	c->vk.vkFreeMemory(c->vk.device, copy_memory, nullptr);
	kvb_swapchain_reference(&left, nullptr);
	kvb_swapchain_reference(&right, nullptr);
	return ok;
}

} // namespace

int
main(int argc, char **argv)
{
	// A missing, zero, negative or non-numeric argument falls back to 120, because atoi then
	// yields 0 or less.
	const int frames = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 120;
	// The window's 1920 x 1080 is the output size both variants weave to and the size the minimal
	// passes draw at.
	vkn_test_app app(1920, 1080);
	if (!app.ok()) {
		std::fprintf(stderr, "setup failed: %s\n", app.error().c_str());
		return 1;
	}
	kvb_compositor_native *xcn = nullptr;
	if (app.create_compositor(reinterpret_cast<kvb_dp_factory>(vkn_sim_factory), &xcn) != KVB_SUCCESS) {
		std::fprintf(stderr, "compositor creation failed\n");
		return 1;
	}
	kvb_compositor *xc = &xcn->base;
	bool ok = run_variant(app, xc, VK_FORMAT_B8G8R8A8_SRGB, "_SRGB", frames);
	// The UNORM variant runs even when _SRGB failed, because the call comes before `&& ok`; the
	// exit code is 1 if either failed.
	ok = run_variant(app, xc, VK_FORMAT_B8G8R8A8_UNORM, "UNORM", frames) && ok;
	xc->destroy(xc);
	return ok ? 0 : 1;
}

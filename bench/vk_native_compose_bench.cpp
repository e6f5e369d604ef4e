// Compose + weave time of the Vulkan native compositor per frame, against a
// bare GPU copy of the same atlas bytes on the same device and queue,
// measured side by side in one run and printed as a ratio.
//
// One frame of the compositor: two 960 x 1080 projection views (one swapchain
// each) composed into a 1920 x 1080 atlas and woven by the simulated
// display's Vulkan processor (anaglyph) into the window's swapchain image,
// then presented. Two variants: _SRGB swapchains (the compose pass decodes
// and re-encodes) and UNORM swapchains (the blit path). The copy: the
// 1920 x 1080 atlas image copied into another image of its size, submitted
// and waited for. The frame is also split into the renderer's draw and the
// weave with its present.
//
//   vk_native_compose_bench [frames]    (default 120)
#include "vkn_test_app.h"

#include "os/os_time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double
now_ms()
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The bare copy: atlas -> image of the same size, one submission, one wait.
double
copy_ms(comp_vk_native_compositor *c, VkImage dst, int frames)
{
	struct vk_bundle *vk = &c->vk;
	struct comp_vk_native_renderer *r = c->renderer;
	double total = 0.0;
	for (int i = 0; i < frames; i++) {
		const double t0 = now_ms();
		VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, r->pool,
		                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
		VkCommandBuffer cmd = VK_NULL_HANDLE;
		vk->vkAllocateCommandBuffers(vk->device, &cai, &cmd);
		VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
		                               VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
		vk->vkBeginCommandBuffer(cmd, &bi);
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
		region.extent = {r->atlas_width, r->atlas_height, 1};
		vk->vkCmdCopyImage(cmd, r->atlas, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst,
		                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
		vk_native_cmd_image_barrier(vk, cmd, r->atlas, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
		                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
		                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
		                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
		vk->vkEndCommandBuffer(cmd);
		vkn_submit_and_wait(vk, cmd);
		vk->vkFreeCommandBuffers(vk->device, r->pool, 1, &cmd);
		total += now_ms() - t0;
	}
	return total / frames;
}

void
run_variant(vkn_test_app &app, kvb_compositor *xc, VkFormat format, const char *name, int frames, VkImage dst)
{
	comp_vk_native_compositor *c = vkn_compositor(xc);
	const float left_color[4] = {0.8f, 0.3f, 0.1f, 1.0f};
	const float right_color[4] = {0.1f, 0.4f, 0.9f, 1.0f};
	kvb_swapchain *left = vkn_test_swapchain(xc, format, 960, 1080, left_color);
	kvb_swapchain *right = vkn_test_swapchain(xc, format, 960, 1080, right_color);
	if (left == nullptr || right == nullptr) {
		std::fprintf(stderr, "swapchains failed\n");
		return;
	}
	const std::vector<vkn_test_layer> layers = {{vkn_test_projection(2, 960, 1080), {left, right}}};

	// Warm-up: pipelines, compose target, first presents.
	for (int i = 0; i < 5; i++) {
		vkn_test_cycle_image(left);
		vkn_test_cycle_image(right);
		vkn_test_frame(xc, layers);
	}
	copy_ms(c, dst, 5);

	// Side by side: alternate blocks so both see the same machine load.
	double compose_total = 0.0;
	double copy_total = 0.0;
	const int block = 10;
	int done = 0;
	while (done < frames) {
		const int n = frames - done < block ? frames - done : block;
		const double t0 = now_ms();
		for (int i = 0; i < n; i++) {
			vkn_test_cycle_image(left);
			vkn_test_cycle_image(right);
			vkn_test_frame(xc, layers);
		}
		compose_total += now_ms() - t0;
		copy_total += copy_ms(c, dst, n) * n;
		done += n;
	}
	const double compose = compose_total / frames;
	const double copy = copy_total / frames;

	// Where the time goes: the renderer's draw, then weave and present.
	double draw_total = 0.0;
	double weave_total = 0.0;
	double acquire_total = 0.0;
	double woven_total = 0.0; // weave recorded, submitted and waited for
	double present_total = 0.0;
	const int parts = frames / 4 + 1;
	for (int i = 0; i < parts; i++) {
		vkn_test_cycle_image(left);
		vkn_test_cycle_image(right);
		int64_t id = 0, display = 0, period = 0;
		xc->wait_frame(xc, &id, &display, &period);
		xc->begin_frame(xc, id);
		kvb_layer_frame_data fd = {};
		xc->layer_begin(xc, &fd);
		kvb_swapchain *pair[2] = {left, right};
		xc->layer_projection(xc, nullptr, pair, &layers[0].data);
		os_mutex_lock(&c->mutex);
		const double t0 = now_ms();
		comp_vk_native_renderer_draw(c->renderer, &c->layers, app.width, app.height, &c->layout);
		const double t1 = now_ms();
		c->stage[VKN_STAGE_COMMIT] = os_monotonic_get_ns();
		bool dropped = false;
		vk_dp_weave_and_present(c, false, false, c->renderer->atlas, c->renderer->atlas_view, c->renderer->format, 0,
		                        0, app.width, app.height, &dropped);
		const double t2 = now_ms();
		os_mutex_unlock(&c->mutex);
		xc->discard_frame(xc, id);
		draw_total += t1 - t0;
		weave_total += t2 - t1;
		acquire_total += (double)(c->stage[VKN_STAGE_ACQUIRED] - c->stage[VKN_STAGE_COMMIT]) / 1e6;
		woven_total += (double)(c->stage[VKN_STAGE_COMPOSITE] - c->stage[VKN_STAGE_ACQUIRED]) / 1e6;
		present_total += (double)(c->stage[VKN_STAGE_PRESENT] - c->stage[VKN_STAGE_COMPOSITE]) / 1e6;
	}
	std::printf("%s swapchains (%s), atlas %ux%u, %d frames\n", name,
	            c->renderer->last_draw_composed ? "compose pass" : "blit path", c->renderer->atlas_width,
	            c->renderer->atlas_height, frames);
	std::printf("  compose+weave+present: %.3f ms/frame (draw %.3f ms, weave+present %.3f ms)\n", compose,
	            draw_total / parts, weave_total / parts);
	const double compose_weave = (draw_total + woven_total) / parts;
	std::printf("    weave+present = acquire %.3f + weave %.3f + present %.3f ms\n", acquire_total / parts,
	            woven_total / parts, present_total / parts);
	std::printf("  bare GPU copy of the atlas: %.3f ms/frame\n", copy);
	std::printf("  ratio, whole frame (with acquire and present) to copy: %.2fx\n", copy > 0.0 ? compose / copy : 0.0);
	std::printf("  ratio, compose+weave (draw + weave, no acquire or present) to copy: %.2fx\n",
	            copy > 0.0 ? compose_weave / copy : 0.0);
	kvb_swapchain_reference(&left, nullptr);
	kvb_swapchain_reference(&right, nullptr);
}

} // namespace

int
main(int argc, char **argv)
{
	const int frames = argc > 1 ? std::atoi(argv[1]) : 120;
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
	comp_vk_native_compositor *c = vkn_compositor(xc);

	// A copy target of the atlas's size.
	VkImage dst = VK_NULL_HANDLE;
	VkDeviceMemory dst_memory = VK_NULL_HANDLE;
	vk_create_image_simple(&c->vk, {c->renderer->atlas_width, c->renderer->atlas_height}, c->renderer->format,
	                       VK_IMAGE_USAGE_TRANSFER_DST_BIT, &dst_memory, &dst);

	run_variant(app, xc, VK_FORMAT_B8G8R8A8_SRGB, "_SRGB", frames, dst);
	run_variant(app, xc, VK_FORMAT_B8G8R8A8_UNORM, "UNORM", frames, dst);

	c->vk.vkDestroyImage(c->vk.device, dst, nullptr);
	c->vk.vkFreeMemory(c->vk.device, dst_memory, nullptr);
	xc->destroy(xc);
	return 0;
}

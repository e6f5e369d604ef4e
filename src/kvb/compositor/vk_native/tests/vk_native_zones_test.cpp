// The Vulkan native compositor's direct operations, zones and Local2D
// composition: the panel-metrics arithmetic, display dimensions and the
// display-mode request made before the display processor exists, the zone
// masks in their three tiers and their publication to the display processor,
// the compositor mutex around every mask change, the Local2D clip, and 2D
// content composed over the woven image (read back through the composite
// tap) on the test platform's Vulkan.
#include "vkn_test_app.h"
#include "log_capture.h"

#include <stb_image.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

/*
 *
 * A display processor with local zones, behind the real table.
 *
 */

struct zone_dp
{
	// The base record must stay the first member: every callback below turns the
	// kvb_display_processor pointer it receives back into a zone_dp with reinterpret_cast, and
	// that only reaches these fields when base sits at offset zero.
	kvb_display_processor base;
	struct vk_bundle *vk;
	VkRenderPass rp;
	bool zones;
	// The number of process_atlas calls. ComposesNothing expects exactly one per submitted frame.
	uint32_t weaves;
	// Each request_display_mode argument, in call order. The tests use its size to count how many
	// requests reached the processor, and its entries to read which mode each one asked for.
	std::vector<bool> mode_requests;
	// publishes and clears count publish_local_zone_mask and clear_local_zone_mask calls. The
	// fields after them keep the arguments of the most recent publish.
	uint32_t publishes;
	uint32_t clears;
	// The last set_background_2d arguments. A null view with zero sizes is how a frame without a
	// backdrop shows up here.
	VkImageView background;
	uint32_t background_w, background_h;
	uint32_t background_calls;
	VkImageView mask;
	uint32_t mask_w, mask_h;
	int32_t win_x, win_y;
	uint32_t win_w, win_h;
	// The sequence number passed with the last publish. Tests compare it across frames to see
	// whether the compositor moved its zone sequence.
	uint64_t generation;
};

// Points at the most recently created zone_dp, so tests can inspect the processor that the
// compositor built through zdp_factory. zdp_destroy nulls it when that instance goes.
zone_dp *g_zdp = nullptr;
// The factory reads this when it creates a processor. SetUp sets it back to true, so a test that
// turns zones off does not carry that into the next test.
bool g_zdp_zones = true;

// The weave clears the target to this colour (bytes 51, 102, 153).
const float WOVEN[4] = {0.2f, 0.4f, 0.6f, 1.0f};

// Ignores the atlas and every source and target parameter except the framebuffer and target size.
// It begins and ends the render pass with no draws, so the woven image the tests read back is the
// clear colour over the whole render area.
void
zdp_process_atlas(kvb_display_processor *base,
                  VkCommandBuffer cmd,
                  VkImage,
                  VkImageView,
                  uint32_t,
                  uint32_t,
                  uint32_t,
                  uint32_t,
                  VkFormat,
                  VkFramebuffer fb,
                  VkImage,
                  uint32_t target_width,
                  uint32_t target_height,
                  VkFormat,
                  int32_t,
                  int32_t,
                  uint32_t,
                  uint32_t)
{
	zone_dp *dp = reinterpret_cast<zone_dp *>(base);
	// Counted before any Vulkan call, so a weave is recorded even though it draws nothing.
	dp->weaves++;
	VkClearValue clear = {};
	std::memcpy(clear.color.float32, WOVEN, sizeof(WOVEN));
	VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
	begin.renderPass = dp->rp;
	begin.framebuffer = fb;
	begin.renderArea = {{0, 0}, {target_width, target_height}};
	begin.clearValueCount = 1;
	begin.pClearValues = &clear;
	dp->vk->vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
	dp->vk->vkCmdEndRenderPass(cmd);
}

VkRenderPass
zdp_get_render_pass(kvb_display_processor *base)
{
	return reinterpret_cast<zone_dp *>(base)->rp;
}

// Records every request and always reports success. The deferred-mode tests read the recorded
// order and count.
bool
zdp_request_display_mode(kvb_display_processor *base, bool enable_3d)
{
	reinterpret_cast<zone_dp *>(base)->mode_requests.push_back(enable_3d);
	return true;
}

bool
zdp_get_zone_caps(kvb_display_processor *base, kvb_dp_zone_caps *caps)
{
	zone_dp *dp = reinterpret_cast<zone_dp *>(base);
	// A caller whose caps record is smaller than the minimum size gets false, and none of the caps
	// fields are written.
	if (caps->size < KVB_DP_ZONE_CAPS_MIN_SIZE) {
		return false;
	}
	// Zone support follows the flag captured at creation. The 8 x 4 grid is reported either way.
	caps->supported = dp->zones ? 1 : 0;
	caps->grid_columns = 8;
	caps->grid_rows = 4;
	return true;
}

bool
zdp_publish(kvb_display_processor *base,
            VkImageView mask,
            uint32_t mask_w,
            uint32_t mask_h,
            int32_t x,
            int32_t y,
            uint32_t w,
            uint32_t h,
            uint64_t generation)
{
	// Stores every argument, so tests can compare the published view, its size, the window
	// rectangle and the generation with the compositor's own masks.
	zone_dp *dp = reinterpret_cast<zone_dp *>(base);
	dp->publishes++;
	dp->mask = mask;
	dp->mask_w = mask_w;
	dp->mask_h = mask_h;
	dp->win_x = x;
	dp->win_y = y;
	dp->win_w = w;
	dp->win_h = h;
	dp->generation = generation;
	return true;
}

bool
zdp_clear(kvb_display_processor *base)
{
	zone_dp *dp = reinterpret_cast<zone_dp *>(base);
	dp->clears++;
	// Nulling the mask means that, after a clear, the recorded mask matches no live view.
	dp->mask = VK_NULL_HANDLE;
	return true;
}

void
zdp_set_background_2d(kvb_display_processor *base, VkImageView view, uint32_t w, uint32_t h)
{
	// A frame without a backdrop is seen here as a null view.
	// LayersUnderTheProjectionBecomeTheBackdrop expects that together with a width of 0.
	zone_dp *dp = reinterpret_cast<zone_dp *>(base);
	dp->background = view;
	dp->background_w = w;
	dp->background_h = h;
	dp->background_calls++;
}

void
zdp_destroy(kvb_display_processor *base)
{
	zone_dp *dp = reinterpret_cast<zone_dp *>(base);
	// The render pass was created by zdp_factory on the same bundle, so it is destroyed here with
	// the processor.
	dp->vk->vkDestroyRenderPass(dp->vk->device, dp->rp, nullptr);
	// g_zdp is cleared only when it still points at this instance, so destroying an older
	// processor leaves a newer one visible.
	if (g_zdp == dp) {
		g_zdp = nullptr;
	}
	delete dp;
}

// A 1280 x 720 panel at the desktop origin, 0.5 x 0.28 m.
bool
zdp_pixel_info(kvb_display_processor *, uint32_t *w, uint32_t *h, int32_t *x, int32_t *y)
{
	*w = 1280;
	*h = 720;
	*x = 0;
	*y = 0;
	// With the 0.5 m width below, each panel pixel is 0.5 / 1280 = 0.000390625 m.
	return true;
}

bool
zdp_dimensions(kvb_display_processor *, float *w, float *h)
{
	*w = 0.5f;
	*h = 0.28f;
	// Used by get_display_dimensions and the panel metrics. The 640 x 360 test window therefore
	// measures 640 x 0.000390625 = 0.25 m across.
	return true;
}

// Builds a zone_dp, fills the callback table, makes the render pass for the compositor's format
// and publishes the instance through g_zdp. A return of 0 tells the compositor that creation
// succeeded.
int32_t
zdp_factory(struct vk_bundle *vk, VkCommandPool, void *, VkFormat format, kvb_display_processor **out)
{
	zone_dp *dp = new zone_dp();
	// struct_size is the size of the public table, not of zone_dp.
	dp->base.struct_size = sizeof(kvb_display_processor);
	dp->base.process_atlas = zdp_process_atlas;
	dp->base.get_render_pass = zdp_get_render_pass;
	dp->base.request_display_mode = zdp_request_display_mode;
	dp->base.get_zone_caps = zdp_get_zone_caps;
	dp->base.publish_local_zone_mask = zdp_publish;
	dp->base.clear_local_zone_mask = zdp_clear;
	dp->base.get_display_pixel_info = zdp_pixel_info;
	dp->base.get_display_dimensions = zdp_dimensions;
	dp->base.set_background_2d = zdp_set_background_2d;
	dp->base.destroy = zdp_destroy;
	dp->vk = vk;
	// Zone support is fixed at creation from the global flag. Changing g_zdp_zones afterwards does
	// not affect a live processor.
	dp->zones = g_zdp_zones;
	// The same pass is handed to the compositor through get_render_pass and begun in
	// zdp_process_atlas.
	dp->rp = vkn_test_present_pass(vk, format);
	g_zdp = dp;
	*out = &dp->base;
	return 0;
}

/*
 *
 * Fixture.
 *
 */

const float RED[4] = {1.0f, 0.0f, 0.0f, 1.0f};
const float GREEN[4] = {0.0f, 1.0f, 0.0f, 1.0f};

// Creates the file, or truncates it to empty. Only its existence matters: the composite tap
// watches for this file.
void
touch(const std::string &path)
{
	HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
	CloseHandle(h);
}

// A decoded PNG, four bytes per pixel in R, G, B, A order with rows tightly packed.
struct image
{
	int w = 0, h = 0;
	std::vector<uint8_t> px; // RGBA

	const uint8_t *
	at(int x, int y) const
	{
		// No bounds check. For a 640-wide image, (20, 30) is byte (30 x 640 + 20) x 4 = 76880.
		return &px[((size_t)y * w + x) * 4];
	}
};

class VkNativeZones : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		// Restored before every test, because ZoneFramesOnAProcessorWithoutZonesForce3D turns
		// zones off.
		g_zdp_zones = true;
		app = std::make_unique<vkn_test_app>();
		ASSERT_TRUE(app->ok()) << app->error();
		// Removes a trigger and a PNG left over from an earlier run. Otherwise the file-existence
		// checks could pass without this test's frame doing anything.
		DeleteFileA(tap_trigger().c_str());
		DeleteFileA(tap_png().c_str());
	}

	void
	TearDown() override
	{
		// The swapchains are released first, then the compositor is destroyed, then the app. Each
		// step runs while the thing it depends on still exists.
		for (kvb_swapchain *sc : swapchains) {
			kvb_swapchain_reference(&sc, nullptr);
		}
		swapchains.clear();
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
			xcn = nullptr;
		}
		app.reset();
		DeleteFileA(tap_trigger().c_str());
	}

	void
	make(kvb_dp_factory factory)
	{
		ASSERT_EQ(app->create_compositor(factory, &xcn), KVB_SUCCESS);
		ASSERT_NE(xcn, nullptr);
	}

	comp_vk_native_compositor *
	c()
	{
		// Gives tests the compositor's internal state (dp, mutex, zone and Local2D fields) behind
		// the public handle.
		return vkn_compositor(&xcn->base);
	}

	kvb_swapchain *
	swapchain(uint32_t w, uint32_t h, const float color[4])
	{
		// Every swapchain is recorded, so TearDown releases it even if the test stops early.
		kvb_swapchain *sc = vkn_test_swapchain(&xcn->base, VK_FORMAT_B8G8R8A8_UNORM, w, h, color);
		EXPECT_NE(sc, nullptr);
		swapchains.push_back(sc);
		return sc;
	}

	// One frame: a 2 x 1 projection of `scene`, then the given extra layers.
	kvb_result
	frame(kvb_swapchain *scene, std::vector<vkn_test_layer> extra, bool projection_first = true)
	{
		// Moves the scene to its next image before the layers are built, so each frame submits a
		// fresh image index.
		vkn_test_cycle_image(scene);
		std::vector<vkn_test_layer> layers;
		// Two 320-wide views side by side cover the 640-pixel test window, and both views sample
		// the scene swapchain.
		vkn_test_layer proj = {vkn_test_projection(2, 320, 360), {scene, scene}};
		// With projection_first false, the extra layers come before the projection. This is how
		// tests put 2D layers under the 3D content.
		if (projection_first) {
			layers.push_back(proj);
		}
		for (vkn_test_layer &l : extra) {
			layers.push_back(l);
		}
		if (!projection_first) {
			layers.push_back(proj);
		}
		return vkn_test_frame(&xcn->base, layers);
	}

	// A Local2D layer showing sc whole at the window rectangle.
	static vkn_test_layer
	local2d(kvb_swapchain *sc, kvb_rect rect)
	{
		kvb_layer_data d = {};
		d.type = KVB_LAYER_LOCAL_2D;
		// Takes a fresh image of the panel swapchain for each call, so each frame's layer refers
		// to a newly cycled image.
		d.local_2d.sub.image_index = vkn_test_cycle_image(sc);
		// The sub-image covers the whole swapchain image in pixels, and norm_rect covers it as
		// 0..1. The layer therefore shows all of sc, scaled to rect.
		d.local_2d.sub.rect = {0, 0, (int32_t)vkn_swapchain(sc)->info.width, (int32_t)vkn_swapchain(sc)->info.height};
		d.local_2d.sub.norm_rect = {0.0f, 0.0f, 1.0f, 1.0f};
		d.local_2d.rect = rect;
		return {d, {sc}};
	}

	// The mask operations, each a labelled call: the changes of *m (and,
	// with zone_frame, making it the frame's mask), the creation of *made
	// and the destroy of *gone (nulled).
	struct mask_op
	{
		const char *label;
		std::function<kvb_result()> op;
	};
	std::vector<mask_op>
	mask_ops(comp_vk_native_zone_mask **m,
	         comp_vk_native_zone_mask **made,
	         comp_vk_native_zone_mask **gone,
	         bool zone_frame)
	{
		// Static, so &r stays valid inside the returned lambdas after mask_ops returns.
		static const kvb_rect r = {0, 0, 10, 10};
		// The lambdas keep the addresses m, made and gone, and dereference them only when run.
		// Each one therefore acts on whatever mask the variable holds at that moment.
		std::vector<mask_op> ops = {
		    {"set_rects", [=, this] { return comp_vk_native_compositor_zone_mask_set_rects(xcn, *m, 1, &r); }},
		    {"set_whole_window", [=, this] { return comp_vk_native_compositor_zone_mask_set_whole_window(xcn, *m, true); }},
		    {"submit", [=, this] { return comp_vk_native_compositor_zone_mask_submit(xcn, *m); }},
		    {"acquire_render_target",
		     [=, this] {
			     VkImage i;
			     VkImageView v;
			     uint32_t w, h;
			     return comp_vk_native_compositor_zone_mask_acquire_render_target(xcn, *m, &i, &v, &w, &h);
		     }},
		};
		// Added only for callers that later call set_zone_frame(nullptr) before destroying *m, so
		// the frame never keeps a mask that has been destroyed.
		if (zone_frame) {
			ops.push_back({"set_zone_frame", [=, this] {
				               comp_vk_native_compositor_set_zone_frame(xcn, *m);
				               return KVB_SUCCESS;
			               }});
		}
		// create comes before destroy. When made and gone are the same variable, the destroy
		// removes the mask that create just made and nulls the pointer.
		ops.push_back({"create", [=, this] { return comp_vk_native_compositor_zone_mask_create(xcn, 32, 32, made); }});
		ops.push_back({"destroy", [=, this] {
			               comp_vk_native_compositor_zone_mask_destroy(xcn, *gone);
			               *gone = nullptr;
			               return KVB_SUCCESS;
		               }});
		return ops;
	}

	// A zone-3D layer of two views of sc at the window rectangle.
	static vkn_test_layer
	zone(kvb_swapchain *sc, kvb_rect rect, float feather = 0.0f)
	{
		// Starts from the two-view projection, so a zone layer samples the scene exactly as the
		// plain projection does.
		kvb_layer_data d = vkn_test_projection(2, 320, 360);
		d.type = KVB_LAYER_ZONE_3D;
		for (uint32_t k = 0; k < 2; k++) {
			// The zone layer's view records are copies of the projection's views.
			d.zone_3d.v[k] = d.proj.v[k];
		}
		d.zone_3d.zone_rect = rect;
		// A feather of 0 gives a hard edge. FeatheredZonesComposeWithTheFeatherMask uses 8 and
		// reads back the ramp.
		d.zone_3d.feather = feather;
		return {d, {sc, sc}};
	}

	static std::string
	tap_trigger()
	{
		// When the compositor composes 2D content, it removes this file and writes the tap PNGs.
		// CornerPanelKeepsTheWovenPixels and ComposesNothing check both outcomes.
		return vkn_test_temp_file("halvorn_composite_tap_trigger");
	}

	static std::string
	tap_png()
	{
		return vkn_test_temp_file("halvorn_tap_target.png");
	}

	image
	load(const std::string &path)
	{
		image img;
		int n = 0;
		// Asking for 4 channels yields RGBA whatever the file holds. n only reports the file's own
		// channel count.
		unsigned char *data = stbi_load(path.c_str(), &img.w, &img.h, &n, 4);
		if (data == nullptr) {
			ADD_FAILURE() << "PNG unreadable: " << path;
			// On failure the image stays 0 x 0, so the caller's width assertion fails instead of
			// the test reading pixels that do not exist.
			return img;
		}
		img.px.assign(data, data + (size_t)img.w * img.h * 4);
		stbi_image_free(data);
		return img;
	}

	// The bytes of an image of bpp bytes per pixel (left in `layout`).
	std::vector<uint8_t>
	read_r8(VkImage img, VkImageLayout layout, uint32_t w, uint32_t h, uint32_t bpp = 1)
	{
		struct vk_bundle *vk = &c()->vk;
		std::vector<uint8_t> out;
		VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
		bci.size = (VkDeviceSize)w * h * bpp;
		bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
		VkBuffer buffer = VK_NULL_HANDLE;
		VkDeviceMemory memory = VK_NULL_HANDLE;
		EXPECT_EQ(vk->vkCreateBuffer(vk->device, &bci, nullptr, &buffer), VK_SUCCESS);
		VkMemoryRequirements req;
		vk->vkGetBufferMemoryRequirements(vk->device, buffer, &req);
		uint32_t type = 0;
		// The memory must be host-visible so the buffer can be mapped once the copy finishes.
		EXPECT_TRUE(vk_find_host_memory_type(vk, req.memoryTypeBits, &type));
		VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, type};
		EXPECT_EQ(vk->vkAllocateMemory(vk->device, &mai, nullptr, &memory), VK_SUCCESS);
		vk->vkBindBufferMemory(vk->device, buffer, memory, 0);
		VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
		                                   c()->renderer->pool, VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
		VkCommandBuffer cmd = VK_NULL_HANDLE;
		vk->vkAllocateCommandBuffers(vk->device, &cai, &cmd);
		VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
		vk->vkBeginCommandBuffer(cmd, &bi);
		// The source covers every earlier write at every stage, so the copy sees whatever the
		// compositor last rendered into the image.
		vk_native_cmd_image_barrier(vk, cmd, img, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
		                            VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
		                            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
		VkBufferImageCopy region = {};
		// bufferRowLength and bufferImageHeight stay 0, so rows land tightly packed at w x bpp
		// bytes each.
		region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		region.imageExtent = {w, h, 1};
		vk->vkCmdCopyImageToBuffer(cmd, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
		// Puts the image back in its original layout, so the compositor's record of that layout
		// stays true after the read.
		vk_native_cmd_image_barrier(vk, cmd, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout,
		                            VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_MEMORY_READ_BIT,
		                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
		vk->vkEndCommandBuffer(cmd);
		// The test waits for the submit before mapping, so the buffer holds the finished copy.
		EXPECT_EQ(vkn_submit_and_wait(vk, cmd), VK_SUCCESS);
		vk->vkFreeCommandBuffers(vk->device, c()->renderer->pool, 1, &cmd);
		void *mapped = nullptr;
		if (vk->vkMapMemory(vk->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS) {
			const uint8_t *p = static_cast<const uint8_t *>(mapped);
			out.assign(p, p + (size_t)w * h * bpp);
			vk->vkUnmapMemory(vk->device, memory);
		}
		vk->vkDestroyBuffer(vk->device, buffer, nullptr);
		vk->vkFreeMemory(vk->device, memory, nullptr);
		return out;
	}

	std::vector<uint8_t>
	mask_render(comp_vk_native_zone_mask *m)
	{
		// Reads the mask's render image in the layout the mask records for it, one byte per texel.
		return read_r8(m->render.image, (VkImageLayout)m->layout, m->width, m->height);
	}

	std::unique_ptr<vkn_test_app> app;
	kvb_compositor_native *xcn = nullptr;
	std::vector<kvb_swapchain *> swapchains;
};

/*
 *
 * Rules without a GPU.
 *
 */

// The metrics the OpenXR layer builds its window-relative views from: sizes
// in metres scale by the panel's metres per pixel, the window centre is an
// offset from the panel centre with y up.
TEST(VkNativeDirectRules, PanelMetricsArithmetic)
{
	// The 80-byte size is checked at compile time because the record crosses into the OpenXR
	// layer.
	static_assert(sizeof(kvb_dp_window_metrics) == 80, "the metrics record crosses the OpenXR layer at 80 bytes");
	struct row
	{
		const char *label;
		uint32_t pw, ph;
		int32_t px, py;
		float wm, hm;
		uint32_t cw, ch;
		int32_t cx, cy;
		// The expected window size and centre offset in metres follow from the other fields. For
		// example, in the second row a 1920-pixel panel of 0.6 m gives 0.0003125 m per pixel. A
		// 960 x 540 window at (0, 0) is then 0.3 m wide, and its centre is 480 px left of the
		// panel centre (-0.15 m) and 270 px above it (+0.084375 m, y up).
		float win_w, win_h, off_x, off_y;
	} rows[] = {
	    {"centred half-size window", 1920, 1080, 0, 0, 0.6f, 0.3375f, 960, 540, 480, 270, 0.3f, 0.16875f, 0.0f, 0.0f},
	    {"top-left window: left of and above the centre", 1920, 1080, 0, 0, 0.6f, 0.3375f, 960, 540, 0, 0, 0.3f,
	     0.16875f, -0.15f, 0.084375f},
	    {"bottom-right window: right of and below the centre", 1920, 1080, 0, 0, 0.6f, 0.3375f, 480, 270, 1440, 810,
	     0.15f, 0.084375f, 0.225f, -0.1265625f},
	    {"panel on a second monitor: offsets from the panel's origin", 1920, 1080, 1920, 0, 0.6f, 0.3375f, 1920, 1080,
	     1920, 0, 0.6f, 0.3375f, 0.0f, 0.0f},
	    {"panel at a negative origin", 3840, 2160, -3840, -200, 0.7f, 0.39375f, 1000, 500, -3840, -200, 0.18229167f,
	     0.09114583f, -0.25885417f, 0.15130208f},
	    {"odd client width: the centre falls between pixels", 1000, 1000, 0, 0, 1.0f, 1.0f, 801, 1000, 0, 0, 0.801f,
	     1.0f, -0.0995f, 0.0f},
	};
	// In the negative-origin row, 1000 px at 0.7 / 3840 m per pixel is 0.18229167 m. The window
	// centre sits 500 px from the panel's left edge, against the panel's 1920 centre: -1420 px, or
	// -0.25885417 m. In the odd-width row, the centre at 400.5 against 500 gives -99.5 mm.
	for (const row &r : rows) {
		kvb_dp_window_metrics m;
		// Filling with 0xAB first means that any byte vkn_window_metrics_compute does not write
		// still reads 0xAB. The reserved-byte check below would then fail.
		std::memset(&m, 0xAB, sizeof(m));
		vkn_window_metrics_compute(r.pw, r.ph, r.px, r.py, r.wm, r.hm, r.cw, r.ch, r.cx, r.cy, &m);
		EXPECT_EQ(m.valid, 1) << r.label;
		EXPECT_EQ(m.display_pixel_width, r.pw) << r.label;
		EXPECT_EQ(m.display_pixel_height, r.ph) << r.label;
		EXPECT_EQ(m.display_screen_left, r.px) << r.label;
		EXPECT_EQ(m.display_screen_top, r.py) << r.label;
		EXPECT_FLOAT_EQ(m.display_width_m, r.wm) << r.label;
		EXPECT_FLOAT_EQ(m.display_height_m, r.hm) << r.label;
		EXPECT_EQ(m.window_pixel_width, r.cw) << r.label;
		EXPECT_EQ(m.window_pixel_height, r.ch) << r.label;
		EXPECT_EQ(m.window_screen_left, r.cx) << r.label;
		EXPECT_EQ(m.window_screen_top, r.cy) << r.label;
		EXPECT_NEAR(m.window_width_m, r.win_w, 1e-5) << r.label;
		EXPECT_NEAR(m.window_height_m, r.win_h, 1e-5) << r.label;
		EXPECT_NEAR(m.window_center_offset_x_m, r.off_x, 1e-5) << r.label;
		EXPECT_NEAR(m.window_center_offset_y_m, r.off_y, 1e-5) << r.label;
		const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&m);
		// Bytes 56 to 75 must come out as zero whatever the record held before.
		for (size_t i = 56; i < 76; i++) {
			EXPECT_EQ(bytes[i], 0) << r.label << ": byte " << i << " is not zero-filled";
		}
	}
}

// The clip: the parts of the region that are not untouched 3D.
TEST(VkNativeLocal2DRules, ClipRectangles)
{
	using fr = vk_local2d_fill_rect;
	using cr = vk_local2d_rect;
	// Each row gives the Local2D panels and zones over a 640 x 360 region, and the expected clip
	// state and rectangles.
	struct row
	{
		const char *label;
		std::vector<fr> l2d;
		std::vector<vkn_l2d_zone> zones;
		bool with_zones;
		bool on;
		std::vector<cr> rects;
	} rows[] = {
	    {"a corner panel without zones: its own bounds", {{0, 0, 100, 80}}, {}, false, true, {{0, 0, 100, 80}}},
	    {"two panels without zones: their union",
	     {{10, 10, 50, 50}, {300, 200, 100, 100}},
	     {},
	     false,
	     true,
	     {{10, 10, 390, 290}}},
	    {"a panel over the region's edge: cut to the region", {{600, 300, 100, 100}}, {}, false, true,
	     {{600, 300, 40, 60}}},
	    {"a panel over 80 % of the region: no clip", {{0, 0, 620, 340}}, {}, false, false, {}},
	    {"panels all outside the region: clip with nothing to draw", {{700, 0, 50, 50}}, {}, false, true, {}},
	    {"one zone: the four bands around it",
	     {},
	     {{{100, 50, 400, 250}, 0.0f}},
	     true,
	     true,
	     {{0, 0, 640, 50}, {0, 300, 640, 60}, {0, 50, 100, 250}, {500, 50, 140, 250}}},
	    {"a zone flush with the top-left: only the bands that exist",
	     {},
	     {{{0, 0, 400, 300}, 0.0f}},
	     true,
	     true,
	     {{0, 300, 640, 60}, {400, 0, 240, 300}}},
	    {"a panel over the zone: the bands and their overlap",
	     {{450, 100, 100, 50}},
	     {{{100, 50, 400, 250}, 0.0f}},
	     true,
	     true,
	     {{0, 0, 640, 50}, {0, 300, 640, 60}, {0, 50, 100, 250}, {500, 50, 140, 250}, {450, 100, 50, 50}}},
	    {"feathers 0 and 8: the larger inset rectangle is the identity area",
	     {},
	     {{{0, 0, 200, 200}, 0.0f}, {{300, 0, 340, 360}, 8.0f}},
	     true,
	     true,
	     {{0, 0, 640, 8}, {0, 352, 640, 8}, {0, 8, 308, 344}, {632, 8, 8, 344}}},
	    {"a small zone leaves bands over 80 % of the region: no clip",
	     {},
	     {{{300, 150, 40, 40}, 0.0f}},
	     true,
	     false,
	     {}},
	    {"a zone feathered away entirely: no identity area", {}, {{{0, 0, 10, 10}, 6.0f}}, true, false, {}},
	};
	for (const row &r : rows) {
		vkn_l2d_clip clip;
		vkn_local2d_clip(640, 360, r.l2d.data(), (uint32_t)r.l2d.size(), r.zones.data(), (uint32_t)r.zones.size(),
		                 r.with_zones, &clip);
		EXPECT_EQ(clip.on, r.on) << r.label;
		ASSERT_EQ(clip.count, r.rects.size()) << r.label;
		for (size_t i = 0; i < r.rects.size(); i++) {
			EXPECT_EQ(clip.rects[i].x, r.rects[i].x) << r.label << ", rect " << i;
			EXPECT_EQ(clip.rects[i].y, r.rects[i].y) << r.label << ", rect " << i;
			EXPECT_EQ(clip.rects[i].w, r.rects[i].w) << r.label << ", rect " << i;
			EXPECT_EQ(clip.rects[i].h, r.rects[i].h) << r.label << ", rect " << i;
		}
		// Whenever the clip is off, a reason string is expected to explain why.
		if (!r.on) {
			EXPECT_NE(clip.reason, nullptr) << r.label;
		}
	}
}

/*
 *
 * Direct operations.
 *
 */

TEST_F(VkNativeZones, DisplayDimensionsFallBack)
{
	// No display processor (the factory fails) and no system information.
	make(reinterpret_cast<kvb_dp_factory>(vkn_test_failing_factory));
	float w = 0.0f, h = 0.0f;
	EXPECT_FALSE(comp_vk_native_compositor_get_display_dimensions(xcn, &w, &h));
	// With no display processor and no system information, the call returns false but still writes
	// a 0.3 x 0.2 m default.
	EXPECT_FLOAT_EQ(w, 0.3f);
	EXPECT_FLOAT_EQ(h, 0.2f);

	kvb_system_compositor_info info = {};
	info.display_width_m = 0.52f;
	info.display_height_m = 0.0f;
	comp_vk_native_compositor_set_sys_info(xcn, &info);
	// A zero height in the system information is not taken as a size, so the call still returns
	// false.
	EXPECT_FALSE(comp_vk_native_compositor_get_display_dimensions(xcn, &w, &h)) << "a zero height is not a size";

	info.display_height_m = 0.29f;
	comp_vk_native_compositor_set_sys_info(xcn, &info);
	EXPECT_TRUE(comp_vk_native_compositor_get_display_dimensions(xcn, &w, &h));
	EXPECT_FLOAT_EQ(w, 0.52f);
	EXPECT_FLOAT_EQ(h, 0.29f);
	kvb_dp_window_metrics m = {};
	// System dimensions alone are not enough: panel metrics also need a display processor, and
	// valid stays 0.
	EXPECT_FALSE(comp_vk_native_compositor_get_panel_info(xcn, &m)) << "panel metrics need a display processor";
	EXPECT_EQ(m.valid, 0);
}

// A mode request while the display processor does not exist yet is taken,
// kept, and applied once the processor is created.
TEST_F(VkNativeZones, DisplayModeDeferredThenApplied)
{
	make(reinterpret_cast<kvb_dp_factory>(vkn_test_failing_factory));
	ASSERT_EQ(c()->dp, nullptr);
	// With a factory but no processor yet, the request is accepted and kept for later.
	EXPECT_TRUE(vk_dp_request_display_mode(xcn, false)) << "a factory was given: the request is ours, deferred";
	EXPECT_TRUE(vk_dp_request_display_mode(xcn, false));
	ASSERT_EQ(vk_make_dp_vk(c(), reinterpret_cast<kvb_dp_factory>(zdp_factory)), KVB_SUCCESS);
	ASSERT_NE(g_zdp, nullptr);
	// Two identical requests made before the processor existed arrive as one call once it is
	// created.
	ASSERT_EQ(g_zdp->mode_requests.size(), 1u) << "the deferred request is applied once";
	EXPECT_FALSE(g_zdp->mode_requests[0]);

	// From now on requests go straight to the processor.
	EXPECT_TRUE(vk_dp_request_display_mode(xcn, true));
	ASSERT_EQ(g_zdp->mode_requests.size(), 2u);
	EXPECT_TRUE(g_zdp->mode_requests[1]);
}

TEST_F(VkNativeZones, DisplayModeWithoutFactoryIsNotOurs)
{
	// With no factory at all, the request is refused, and the refusal is final: it is never
	// applied later.
	make(nullptr);
	EXPECT_FALSE(vk_dp_request_display_mode(xcn, true));
	ASSERT_EQ(vk_make_dp_vk(c(), reinterpret_cast<kvb_dp_factory>(zdp_factory)), KVB_SUCCESS);
	ASSERT_NE(g_zdp, nullptr);
	EXPECT_TRUE(g_zdp->mode_requests.empty()) << "a refused request is not replayed later";
}

// The test window (640 x 360 at the desktop origin) on the processor's 1280 x
// 720 panel of 0.5 x 0.28 m.
TEST_F(VkNativeZones, PanelInfoFromTheProcessorAndTheWindow)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	kvb_dp_window_metrics m = {};
	ASSERT_TRUE(comp_vk_native_compositor_get_panel_info(xcn, &m));
	EXPECT_EQ(m.valid, 1);
	EXPECT_EQ(m.display_pixel_width, 1280u);
	EXPECT_EQ(m.window_pixel_width, app->width);
	EXPECT_EQ(m.window_pixel_height, app->height);
	// 640 px x 0.000390625 m = 0.25 m, and 360 x 0.28 / 720 = 0.14 m.
	EXPECT_NEAR(m.window_width_m, 0.25f, 1e-6);
	EXPECT_NEAR(m.window_height_m, 0.14f, 1e-6);
	// The window centre (320, 180) against the panel centre (640, 360) is 320 px left (-0.125 m)
	// and 180 px above (+0.07 m).
	EXPECT_NEAR(m.window_center_offset_x_m, -0.125f, 1e-6);
	EXPECT_NEAR(m.window_center_offset_y_m, 0.07f, 1e-6);
	float w = 0.0f, h = 0.0f;
	EXPECT_TRUE(comp_vk_native_compositor_get_display_dimensions(xcn, &w, &h));
	EXPECT_FLOAT_EQ(w, 0.5f);
	// m.valid was 1 from the previous call. Expecting 0 afterwards shows that a null compositor
	// also resets the output record.
	EXPECT_FALSE(comp_vk_native_compositor_get_panel_info(nullptr, &m));
	EXPECT_EQ(m.valid, 0);
}

/*
 *
 * Zone masks.
 *
 */

TEST_F(VkNativeZones, MaskTiers)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	comp_vk_native_zone_mask *m = nullptr;
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_create(xcn, 0, 0, &m), KVB_SUCCESS);
	ASSERT_NE(m, nullptr);
	// A 0 x 0 request takes the window's client size.
	EXPECT_EQ(m->width, app->width) << "a zero size takes the window's client size";
	EXPECT_EQ(m->height, app->height);

	const kvb_rect two[2] = {{10, 20, 30, 40}, {600, 300, 100, 100}};
	struct row
	{
		const char *label;
		std::function<kvb_result()> op;
		uint8_t inside;  // at (20, 30), within the first rectangle
		uint8_t outside; // at (320, 180)
		// The second rectangle reaches to (700, 400), past the 640 x 360 mask. The corner sample
		// checks that the part inside the mask is still filled.
		uint8_t corner;  // at (639, 359), in the second rectangle cut to the mask
	} rows[] = {
	    {"a new mask is all 3D", [] { return KVB_SUCCESS; }, 255, 255, 255},
	    {"rectangles: inside 1, the rest 0",
	     [&] { return comp_vk_native_compositor_zone_mask_set_rects(xcn, m, 2, two); }, 255, 0, 255},
	    {"rect count 0 clears the whole mask to 0",
	     [&] { return comp_vk_native_compositor_zone_mask_set_rects(xcn, m, 0, nullptr); }, 0, 0, 0},
	    {"whole window inside", [&] { return comp_vk_native_compositor_zone_mask_set_whole_window(xcn, m, true); },
	     255, 255, 255},
	    {"whole window outside", [&] { return comp_vk_native_compositor_zone_mask_set_whole_window(xcn, m, false); },
	     0, 0, 0},
	};
	// Each row's fill is followed by a read-back of three sample bytes. A fill must neither submit
	// the mask nor make it the compositor's active mask.
	uint32_t generation = m->generation;
	for (const row &r : rows) {
		ASSERT_EQ(r.op(), KVB_SUCCESS) << r.label;
		std::vector<uint8_t> px = mask_render(m);
		ASSERT_EQ(px.size(), (size_t)m->width * m->height) << r.label;
		EXPECT_EQ(px[30 * m->width + 20], r.inside) << r.label;
		EXPECT_EQ(px[180 * m->width + 320], r.outside) << r.label;
		EXPECT_EQ(px[359 * m->width + 639], r.corner) << r.label;
		EXPECT_EQ(m->submitted, 0) << r.label << ": filling does not submit";
		EXPECT_EQ(c()->active_zone_mask, nullptr) << r.label;
		generation = m->generation;
	}
	// Four of the five rows fill the mask, so the generation must have advanced at least four
	// times.
	EXPECT_GE(generation, 4u) << "every fill moves the mask's generation";

	// Missing arguments.
	EXPECT_EQ(comp_vk_native_compositor_zone_mask_set_rects(xcn, m, 1, nullptr), KVB_ERROR_ALLOCATION);
	EXPECT_EQ(comp_vk_native_compositor_zone_mask_set_rects(xcn, nullptr, 0, nullptr), KVB_ERROR_ALLOCATION);
	EXPECT_EQ(comp_vk_native_compositor_zone_mask_submit(xcn, nullptr), KVB_ERROR_ALLOCATION);
	VkImage img = VK_NULL_HANDLE;
	VkImageView view = VK_NULL_HANDLE;
	uint32_t w = 0, h = 0;
	EXPECT_EQ(comp_vk_native_compositor_zone_mask_acquire_render_target(xcn, nullptr, &img, &view, &w, &h),
	          KVB_ERROR_ALLOCATION);
	// The render target that is handed out is the same image that mask_render reads, at the mask's
	// full size.
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_acquire_render_target(xcn, m, &img, &view, &w, &h), KVB_SUCCESS);
	EXPECT_EQ(img, m->render.image);
	EXPECT_EQ(w, m->width);
	EXPECT_EQ(h, m->height);
	comp_vk_native_compositor_zone_mask_destroy(xcn, m);
}

// Only a submitted mask reaches the display processor; each submit moves the
// zone sequence; destroying the published mask takes it back.
TEST_F(VkNativeZones, OnlySubmittedMasksArePublished)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	ASSERT_NE(g_zdp, nullptr);
	kvb_swapchain *scene = swapchain(320, 360, RED);
	comp_vk_native_zone_mask *m = nullptr;
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_create(xcn, 0, 0, &m), KVB_SUCCESS);
	const kvb_rect r = {0, 0, 100, 100};
	// The mask is filled but not yet submitted, so the next frame must publish nothing.
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_set_rects(xcn, m, 1, &r), KVB_SUCCESS);
	ASSERT_EQ(frame(scene, {}), KVB_SUCCESS);
	EXPECT_EQ(g_zdp->publishes, 0u) << "a filled but unsubmitted mask is not published";

	const uint64_t before = c()->zone_mask_generation;
	// Each submit moves the compositor's zone sequence by exactly one and makes this mask the
	// active one.
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_submit(xcn, m), KVB_SUCCESS);
	EXPECT_EQ(c()->zone_mask_generation, before + 1);
	EXPECT_EQ(c()->active_zone_mask, m);
	ASSERT_EQ(frame(scene, {}), KVB_SUCCESS);
	// Publication happens during the frame that follows the submit, not during the submit itself.
	ASSERT_EQ(g_zdp->publishes, 1u);
	EXPECT_EQ(g_zdp->mask, m->staged.view) << "the display processor reads the staged copy";
	EXPECT_EQ(g_zdp->mask_w, m->width);
	EXPECT_EQ(g_zdp->mask_h, m->height);
	EXPECT_EQ(g_zdp->win_w, app->width);
	EXPECT_EQ(g_zdp->win_h, app->height);
	EXPECT_EQ(g_zdp->generation, before + 1);
	std::vector<uint8_t> staged = read_r8(m->staged.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, m->width,
	                                      m->height);
	ASSERT_FALSE(staged.empty());
	// (50, 50) lies inside the submitted {0, 0, 100, 100}, and (300, 200) lies outside it.
	EXPECT_EQ(staged[50 * m->width + 50], 255) << "the submitted rectangle";
	EXPECT_EQ(staged[200 * m->width + 300], 0);

	// A second mask, filled but never submitted, changes nothing published.
	comp_vk_native_zone_mask *other = nullptr;
	// A non-zero size is kept as given instead of taking the window size.
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_create(xcn, 64, 32, &other), KVB_SUCCESS);
	EXPECT_EQ(other->width, 64u);
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_set_whole_window(xcn, other, false), KVB_SUCCESS);
	ASSERT_EQ(frame(scene, {}), KVB_SUCCESS);
	EXPECT_EQ(g_zdp->mask, m->staged.view);
	EXPECT_EQ(g_zdp->generation, before + 1);

	// Destroying the published mask clears it on the display processor.
	comp_vk_native_compositor_zone_mask_destroy(xcn, m);
	// Destroying the published mask clears it on the processor once and drops it as active. Frames
	// after that publish nothing new.
	EXPECT_EQ(g_zdp->clears, 1u);
	EXPECT_EQ(c()->active_zone_mask, nullptr);
	const uint32_t publishes = g_zdp->publishes;
	ASSERT_EQ(frame(scene, {}), KVB_SUCCESS);
	EXPECT_EQ(g_zdp->publishes, publishes);
	comp_vk_native_compositor_zone_mask_destroy(xcn, other);
}

// A display processor without local zones: a zone-3D frame switches the
// display to 3D once, and nothing is published.
TEST_F(VkNativeZones, ZoneFramesOnAProcessorWithoutZonesForce3D)
{
	g_zdp_zones = false;
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	kvb_swapchain *scene = swapchain(320, 360, RED);
	// Three frames each carrying a zone-3D layer produce a single switch to 3D, because the
	// processor reported no zone support.
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(frame(scene, {zone(scene, {100, 50, 200, 100})}), KVB_SUCCESS);
	}
	ASSERT_EQ(g_zdp->mode_requests.size(), 1u);
	EXPECT_TRUE(g_zdp->mode_requests[0]);
	EXPECT_EQ(g_zdp->publishes, 0u);
}

// Every mask change takes the compositor mutex, which the weave holds while
// it copies and publishes masks: a change made while the mutex is held waits
// for it instead of writing under the weave.
TEST_F(VkNativeZones, MaskChangesWaitForTheCompositorMutex)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	comp_vk_native_zone_mask *m = nullptr;
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_create(xcn, 0, 0, &m), KVB_SUCCESS);
	comp_vk_native_zone_mask *made = nullptr;
	for (const mask_op &rw : mask_ops(&m, &made, &made, true)) {
		// result starts as an error, so an operation that never ran cannot pass the check.
		std::atomic<bool> done{false};
		kvb_result result = KVB_ERROR_VULKAN;
		// The test holds the compositor mutex itself, standing in for the weave. An operation that
		// takes the mutex must still be blocked after the 150 ms sleep.
		os_mutex_lock(&c()->mutex);
		std::thread t([&] {
			result = rw.op();
			done = true;
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(150));
		const bool finished_under_lock = done;
		// The mutex is released only after done has been read. Joining afterwards lets the blocked
		// operation finish, and its result is checked.
		os_mutex_unlock(&c()->mutex);
		t.join();
		EXPECT_FALSE(finished_under_lock) << rw.label << " changed the mask while the weave held the mutex";
		EXPECT_EQ(result, KVB_SUCCESS) << rw.label;
	}
	// The frame mask is cleared before m is destroyed, so the frame never refers to a destroyed
	// mask.
	comp_vk_native_compositor_set_zone_frame(xcn, nullptr);
	comp_vk_native_compositor_zone_mask_destroy(xcn, m);
}

// The mask operations against a queue still busy with earlier work: each
// waits for its own commands (or, destroying, for the work that may read
// the mask) with the compositor mutex let go, so another thread takes it
// meanwhile; once the GPU gets to it the operation finishes.
TEST_F(VkNativeZones, MaskChangesWaitingOnTheGpuHoldNoOtherCall)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	comp_vk_native_zone_mask *m = nullptr;
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_create(xcn, 0, 0, &m), KVB_SUCCESS);
	comp_vk_native_zone_mask *made = nullptr;
	// The destroy is of the mask in force.
	for (const mask_op &rw : mask_ops(&m, &made, &m, false)) {
		vkn_gpu_gate gate(&c()->vk);
		ASSERT_NE(gate.sem, (VkSemaphore)VK_NULL_HANDLE);
		kvb_result result = KVB_ERROR_VULKAN;
		// Runs the operation while the GPU gate holds the queue. The returned record must show
		// that the operation waited and that the compositor mutex was free while it did.
		const vkn_gated_call call = vkn_test_call_while_gated(c(), gate, [&] { result = rw.op(); });
		EXPECT_TRUE(call.waited) << rw.label << " did not wait for the busy queue";
		EXPECT_TRUE(call.mutex_free) << rw.label << " held the compositor mutex while it waited on the GPU";
		EXPECT_EQ(result, KVB_SUCCESS) << rw.label;
	}
	EXPECT_NE(made, nullptr);
	comp_vk_native_compositor_zone_mask_destroy(xcn, made);
}

// A mask operation whose GPU work does not finish within the bound gives up
// with one line and frees nothing that work still uses (the layer reports a
// mask or command buffer freed under it); what it left behind goes with the
// compositor, and the masks work again once the GPU moves.
TEST_F(VkNativeZones, AMaskOperationTheGpuNeverReachesGivesUpAndFreesNothingUnderIt)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	comp_vk_native_zone_mask *m = nullptr;
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_create(xcn, 0, 0, &m), KVB_SUCCESS);
	// Submitting makes m the active mask, so the destroy row below takes back a published mask.
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_submit(xcn, m), KVB_SUCCESS);
	const kvb_rect r = {0, 0, 10, 10};
	comp_vk_native_zone_mask *made = nullptr;
	struct row
	{
		const char *label;
		std::function<kvb_result()> op;
		kvb_result want;
		const char *line;
	} rows[] = {
	    {"set_rects", [&] { return comp_vk_native_compositor_zone_mask_set_rects(xcn, m, 1, &r); }, KVB_ERROR_VULKAN,
	     "A zone mask's commands did not finish on the GPU"},
	    {"create", [&] { return comp_vk_native_compositor_zone_mask_create(xcn, 32, 32, &made); }, KVB_ERROR_VULKAN,
	     "A zone mask's commands did not finish on the GPU"},
	    {"destroy",
	     [&] {
		     comp_vk_native_compositor_zone_mask_destroy(xcn, m);
		     m = nullptr;
		     return KVB_SUCCESS;
	     },
	     KVB_SUCCESS, "the mask is left behind"},
	};
	for (const row &rw : rows) {
		log_capture log;
		vkn_gpu_gate gate(&c()->vk);
		// Queues work behind the gate's semaphore, so any later commands on the queue cannot
		// finish until the gate is released.
		vkn_submit_behind(&c()->vk, gate.sem);
		std::atomic<bool> done{false};
		kvb_result result = KVB_SUCCESS;
		std::thread t([&] {
			result = rw.op();
			done = true;
		});
		// Polls for up to 1000 x 10 ms = 10 s. An operation that returns within that time has
		// given up on its own instead of waiting for the GPU.
		for (int i = 0; i < 1000 && !done; i++) {
			Sleep(10);
		}
		const bool gave_up = done;
		// The gate is released only after the poll, so the GPU stays stalled for the whole
		// attempt.
		gate.release();
		t.join();
		EXPECT_TRUE(gave_up) << rw.label << " waited past its bound";
		EXPECT_EQ(result, rw.want) << rw.label;
		// Each operation must log its line exactly once.
		EXPECT_EQ(log.count_containing(rw.line), 1u) << rw.label;
	}
	// The create that gave up must leave the out pointer null.
	EXPECT_EQ(made, nullptr);
	// The GPU moved on: masks are made and changed again.
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_create(xcn, 32, 32, &made), KVB_SUCCESS);
	EXPECT_EQ(comp_vk_native_compositor_zone_mask_set_rects(xcn, made, 1, &r), KVB_SUCCESS);
	comp_vk_native_compositor_zone_mask_destroy(xcn, made);
}

// The rear depth budget: off until asked for, unrestricted on an opaque
// window, and once armed (asked for, transparent window) fed the zone-3D
// rectangles of each frame in window-normalised corners.
TEST_F(VkNativeZones, RearBudgetStateAndZoneFeed)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	comp_rear_budget_state st = {};
	EXPECT_FALSE(comp_vk_native_compositor_get_rear_budget_state(xcn, &st)) << "not asked for";
	EXPECT_FALSE(comp_vk_native_compositor_get_rear_budget_state(xcn, nullptr));

	// Arming while the window is opaque reports unrestricted-opaque, and the budget does not count
	// as armed.
	comp_vk_native_compositor_arm_rear_budget(xcn, true);
	ASSERT_TRUE(comp_vk_native_compositor_get_rear_budget_state(xcn, &st));
	EXPECT_EQ(st.state, (int32_t)U_REAR_BUDGET_UNRESTRICTED_OPAQUE) << "an opaque window is never restricted";
	EXPECT_FLOAT_EQ(st.budget, U_REAR_BUDGET_UNRESTRICTED);
	EXPECT_FALSE(comp_rear_budget_is_armed(&c()->rear_budget));

	kvb_swapchain *scene = swapchain(320, 360, RED);
	ASSERT_EQ(frame(scene, {zone(scene, {160, 90, 320, 180})}), KVB_SUCCESS);
	// An unarmed budget collects no zones from a zone-3D frame.
	EXPECT_EQ(c()->rear_budget.zone_count, 0u) << "an unarmed budget is not fed";

	// Marking the window transparent before re-arming is what actually arms the budget.
	c()->transparent = true;
	comp_vk_native_compositor_arm_rear_budget(xcn, true);
	ASSERT_TRUE(comp_rear_budget_is_armed(&c()->rear_budget));
	ASSERT_EQ(frame(scene, {zone(scene, {160, 90, 320, 180}), zone(scene, {0, 0, 64, 36})}), KVB_SUCCESS);
	ASSERT_EQ(c()->rear_budget.zone_count, 2u);
	// The zones are normalised to the window: {160, 90, 320, 180} over 640 x 360 gives x 160/640 =
	// 0.25 to 480/640 = 0.75, and y 90/360 = 0.25 to 270/360 = 0.75. {0, 0, 64, 36} gives 0.1 on
	// both axes.
	const comp_rear_budget_rectf expected[2] = {{0.25f, 0.25f, 0.75f, 0.75f}, {0.0f, 0.0f, 0.1f, 0.1f}};
	for (int i = 0; i < 2; i++) {
		EXPECT_FLOAT_EQ(c()->rear_budget.zones[i].x0, expected[i].x0) << "zone " << i;
		EXPECT_FLOAT_EQ(c()->rear_budget.zones[i].y0, expected[i].y0) << "zone " << i;
		EXPECT_FLOAT_EQ(c()->rear_budget.zones[i].x1, expected[i].x1) << "zone " << i;
		EXPECT_FLOAT_EQ(c()->rear_budget.zones[i].y1, expected[i].y1) << "zone " << i;
	}
	// The bounds are stored with have_bounds set. Their x1 is the third argument.
	comp_vk_native_compositor_set_content_bounds(xcn, 0.1f, 0.2f, 0.3f, 0.4f, 5);
	EXPECT_EQ(c()->rear_budget.have_bounds, 1);
	EXPECT_FLOAT_EQ(c()->rear_budget.bounds.x1, 0.3f);
}

// This frame's own mask (set_zone_frame) with a zone-3D layer: its render
// image is copied into its staged image and that is published; another
// source bumps the zone sequence.
TEST_F(VkNativeZones, FrameMaskOfAZoneFrameIsPublished)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	kvb_swapchain *scene = swapchain(320, 360, RED);
	comp_vk_native_zone_mask *m = nullptr;
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_create(xcn, 0, 0, &m), KVB_SUCCESS);
	const kvb_rect r = {40, 40, 80, 80};
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_set_rects(xcn, m, 1, &r), KVB_SUCCESS);
	// m is filled but neither submitted nor set as the frame mask, so the zone layer's rectangles
	// are rasterised into the compositor's own zone mask, and that is what gets published.
	ASSERT_EQ(frame(scene, {zone(scene, {100, 50, 400, 250})}), KVB_SUCCESS);
	ASSERT_EQ(g_zdp->publishes, 1u);
	EXPECT_EQ(g_zdp->mask, c()->local2d.zone_mask.view) << "without a frame mask the zones are rasterised";
	const uint64_t generation = g_zdp->generation;

	// Once m is the frame mask, a zone frame copies m's render image into its staged image and
	// publishes that instead. The change of source moves the generation.
	comp_vk_native_compositor_set_zone_frame(xcn, m);
	ASSERT_EQ(frame(scene, {zone(scene, {100, 50, 400, 250})}), KVB_SUCCESS);
	ASSERT_EQ(g_zdp->publishes, 2u);
	EXPECT_EQ(g_zdp->mask, m->staged.view);
	EXPECT_EQ(g_zdp->mask_w, m->width);
	EXPECT_GT(g_zdp->generation, generation) << "a new source bumps the zone sequence";
	std::vector<uint8_t> staged = read_r8(m->staged.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, m->width,
	                                      m->height);
	ASSERT_FALSE(staged.empty());
	// (60, 60) lies inside {40, 40, 80, 80}, and (300, 200) lies outside it.
	EXPECT_EQ(staged[60 * m->width + 60], 255) << "the frame mask's rectangle reached the staged copy";
	EXPECT_EQ(staged[200 * m->width + 300], 0);

	comp_vk_native_compositor_set_zone_frame(xcn, nullptr);
	comp_vk_native_compositor_zone_mask_destroy(xcn, m);
	// Destroying the published frame mask clears it on the processor exactly once.
	EXPECT_EQ(g_zdp->clears, 1u) << "the published mask is taken back before it goes";
}

/*
 *
 * Local2D composition, read back through the composite tap.
 *
 */

// A 2D panel in the corner: the panel shows its content, every other pixel
// keeps the woven value bit for bit, and the tap writes all three images.
TEST_F(VkNativeZones, CornerPanelKeepsTheWovenPixels)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	kvb_swapchain *scene = swapchain(320, 360, RED);
	kvb_swapchain *panel = swapchain(100, 80, GREEN);
	touch(tap_trigger());
	ASSERT_EQ(frame(scene, {local2d(panel, {0, 0, 100, 80})}), KVB_SUCCESS);
	// A frame that composes 2D content consumes the trigger file.
	EXPECT_FALSE(vkn_test_file_exists(tap_trigger())) << "the tap trigger is consumed";
	image img = load(tap_png());
	ASSERT_EQ(img.w, (int)app->width);
	ASSERT_EQ(img.h, (int)app->height);
	uint32_t woven_wrong = 0, panel_wrong = 0;
	for (int y = 0; y < img.h; y++) {
		for (int x = 0; x < img.w; x++) {
			const uint8_t *p = img.at(x, y);
			// The 100 x 80 panel at the origin must read pure green. Every other pixel must read
			// the weave's clear colour exactly.
			if (x < 100 && y < 80) {
				panel_wrong += !(p[0] == 0 && p[1] == 255 && p[2] == 0);
			} else {
				woven_wrong += !(p[0] == 51 && p[1] == 102 && p[2] == 153);
			}
		}
	}
	EXPECT_EQ(panel_wrong, 0u) << "pixels of the panel that do not show it";
	EXPECT_EQ(woven_wrong, 0u) << "pixels outside the panel that lost their woven value";
	// The tap writes two more images beside the target PNG. They are checked, then removed so
	// later runs start clean.
	for (const char *name : {"halvorn_tap_weave.png", "halvorn_tap_twod.png"}) {
		EXPECT_TRUE(vkn_test_file_exists(vkn_test_temp_file(name))) << name;
		DeleteFileA(vkn_test_temp_file(name).c_str());
	}
	DeleteFileA(tap_png().c_str());
}

// One case of ComposesNothing: the layer order, whether a corner panel is added, and whether a
// zone covers the whole window.
struct nothing_case
{
	const char *label;
	bool projection_first;
	bool panel;
	bool whole_zone;
};

class VkNativeLocal2DNothing : public VkNativeZones, public ::testing::WithParamInterface<nothing_case>
{};

// Frames whose 2D composition has nothing to do leave the woven image alone
// and the tap trigger in place.
TEST_P(VkNativeLocal2DNothing, ComposesNothing)
{
	const nothing_case &k = GetParam();
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	kvb_swapchain *scene = swapchain(320, 360, RED);
	kvb_swapchain *panel = swapchain(100, 80, GREEN);
	std::vector<vkn_test_layer> extra;
	if (k.panel) {
		extra.push_back(local2d(panel, {0, 0, 100, 80}));
	}
	if (k.whole_zone) {
		extra.push_back(zone(scene, {0, 0, (int32_t)app->width, (int32_t)app->height}));
	}
	touch(tap_trigger());
	// None of these cases should compose 2D over the weave, so the trigger must survive and no PNG
	// may appear.
	ASSERT_EQ(frame(scene, extra, k.projection_first), KVB_SUCCESS) << k.label;
	EXPECT_EQ(g_zdp->weaves, 1u) << k.label;
	EXPECT_FALSE(c()->local2d.last.composed) << k.label;
	EXPECT_TRUE(vkn_test_file_exists(tap_trigger())) << k.label << ": the tap is left for a frame with 2D content";
	EXPECT_FALSE(vkn_test_file_exists(tap_png())) << k.label;
}

// A full-window zone leaves no 2D area. A panel placed only before the projection becomes
// backdrop, not overlay.
INSTANTIATE_TEST_SUITE_P(Cases,
                         VkNativeLocal2DNothing,
                         ::testing::Values(nothing_case{"a full-window zone", true, false, true},
                                           nothing_case{"a full-window zone under a panel", true, true, true},
                                           nothing_case{"a panel before the only projection", false, true, false},
                                           nothing_case{"no 2D content at all", true, false, false}),
                         [](const ::testing::TestParamInfo<nothing_case> &info) {
	                         // The case labels contain spaces, which gtest does not accept in test
	                         // names, so cases are named by index.
	                         return std::string("case") + std::to_string(info.index);
                         });

// A zone in the middle of the window: the zone keeps the woven pixels, the
// rest of the window is 2D (here: no content, so cleared), and the zones are
// published as a mask of the region's size.
TEST_F(VkNativeZones, ZoneKeepsTheWeaveInsideAndIsPublished)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	kvb_swapchain *scene = swapchain(320, 360, RED);
	touch(tap_trigger());
	ASSERT_EQ(frame(scene, {zone(scene, {100, 50, 400, 250})}), KVB_SUCCESS);
	ASSERT_TRUE(c()->local2d.last.composed);
	image img = load(tap_png());
	ASSERT_EQ(img.w, (int)app->width);
	// (300, 175) is inside the zone, which spans x 100..500 and y 50..300, so it keeps the woven
	// colour.
	const uint8_t *in = img.at(300, 175);
	EXPECT_EQ(in[0], 51);
	EXPECT_EQ(in[1], 102);
	EXPECT_EQ(in[2], 153);
	// (20, 20) is outside the zone. With no 2D content there, the plane reads black.
	const uint8_t *out = img.at(20, 20);
	EXPECT_EQ(out[0], 0) << "outside the zone the (empty) 2D plane shows";
	EXPECT_EQ(out[1], 0);
	EXPECT_EQ(out[2], 0);
	DeleteFileA(tap_png().c_str());

	ASSERT_EQ(g_zdp->publishes, 1u);
	EXPECT_EQ(g_zdp->mask, c()->local2d.zone_mask.view);
	EXPECT_EQ(g_zdp->mask_w, app->width);
	EXPECT_EQ(g_zdp->mask_h, app->height);
	const uint64_t generation = g_zdp->generation;
	// The same zones must keep the generation. Moving them to {0, 0, 200, 100} must advance it.
	ASSERT_EQ(frame(scene, {zone(scene, {100, 50, 400, 250})}), KVB_SUCCESS);
	EXPECT_EQ(g_zdp->generation, generation) << "the same zones keep the sequence";
	ASSERT_EQ(frame(scene, {zone(scene, {0, 0, 200, 100})}), KVB_SUCCESS);
	EXPECT_GT(g_zdp->generation, generation) << "moved zones bump the sequence";
	std::vector<uint8_t> mask = read_r8(c()->local2d.zone_mask.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
	                                    app->width, app->height);
	ASSERT_FALSE(mask.empty());
	// (50, 50) is inside the moved zone, and (300, 200) is outside it.
	EXPECT_EQ(mask[50 * app->width + 50], 255);
	EXPECT_EQ(mask[200 * app->width + 300], 0);

	// A frame without zones takes the published mask back.
	ASSERT_EQ(frame(scene, {}), KVB_SUCCESS);
	EXPECT_EQ(g_zdp->clears, 1u);
}

// An application-authored mask decides per pixel without zones: where it is
// 1 the weave shows, where it is 0 the 2D plane does (no clip).
TEST_F(VkNativeZones, AuthoredMaskChoosesWeaveOrPlane)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	kvb_swapchain *scene = swapchain(320, 360, RED);
	kvb_swapchain *panel = swapchain(64, 64, GREEN);
	comp_vk_native_zone_mask *m = nullptr;
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_create(xcn, 0, 0, &m), KVB_SUCCESS);
	const kvb_rect left = {0, 0, 320, 360};
	// The mask's left half, x 0..319, is 1. It is submitted, so it decides the frame's
	// composition.
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_set_rects(xcn, m, 1, &left), KVB_SUCCESS);
	ASSERT_EQ(comp_vk_native_compositor_zone_mask_submit(xcn, m), KVB_SUCCESS);
	touch(tap_trigger());
	// The green panel covers the whole window, so wherever the mask is 0 the plane shows green.
	ASSERT_EQ(frame(scene, {local2d(panel, {0, 0, (int32_t)app->width, (int32_t)app->height})}), KVB_SUCCESS);
	image img = load(tap_png());
	ASSERT_EQ(img.w, (int)app->width);
	for (int x : {5, 160, 315}) {
		const uint8_t *p = img.at(x, 180);
		EXPECT_EQ(p[0], 51) << "x " << x << ": the mask is 1, the weave shows";
		EXPECT_EQ(p[1], 102) << "x " << x;
		EXPECT_EQ(p[2], 153) << "x " << x;
	}
	for (int x : {325, 480, 635}) {
		const uint8_t *p = img.at(x, 180);
		EXPECT_EQ(p[0], 0) << "x " << x << ": the mask is 0, the plane shows";
		EXPECT_EQ(p[1], 255) << "x " << x;
		EXPECT_EQ(p[2], 0) << "x " << x;
	}
	DeleteFileA(tap_png().c_str());
	comp_vk_native_compositor_zone_mask_destroy(xcn, m);
}

// A repaint composes again what the last full composition decided, without
// the layers (the application may be inside its next frame); with no
// composition before it there is nothing to repeat.
TEST_F(VkNativeZones, RepaintReusesTheLastComposition)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	kvb_swapchain *scene = swapchain(320, 360, RED);
	kvb_swapchain *panel = swapchain(64, 64, GREEN);
	// Takes the compositor mutex around the weave-and-present call, the way a frame holds it while
	// weaving.
	auto repaint = [&] {
		os_mutex_lock(&c()->mutex);
		bool dropped = false;
		kvb_result xret = vk_dp_weave_and_present(c(), true, false, c()->renderer->atlas, c()->renderer->atlas_view,
		                                          c()->renderer->format, 0, 0, app->width, app->height, &dropped);
		os_mutex_unlock(&c()->mutex);
		return xret;
	};
	ASSERT_EQ(frame(scene, {}), KVB_SUCCESS);
	// Claims 2D content without any earlier composition. The repaint then has nothing cached and
	// must compose nothing.
	c()->has_local_2d = true; // as if the last frame had 2D content, but nothing was composed yet
	ASSERT_EQ(repaint(), KVB_SUCCESS);
	EXPECT_FALSE(c()->local2d.last.composed) << "no composition to reuse";

	ASSERT_EQ(frame(scene, {local2d(panel, {0, 0, 64, 64})}), KVB_SUCCESS);
	ASSERT_TRUE(c()->local2d.last.composed);
	// With the layer list emptied, the repaint can only use the cached composition. It still
	// composes, over the full window width.
	c()->layers.layer_count = 0; // the application began its next frame
	ASSERT_EQ(repaint(), KVB_SUCCESS);
	EXPECT_TRUE(c()->local2d.last.composed) << "the repaint composes the cached 2D content";
	EXPECT_EQ(c()->local2d.last.region_width, app->width);
}

// 2D layers submitted before the first projection layer lie under the 3D
// content: they are flattened into a backdrop the display processor gets
// with each weave, and are not composed over the weave.
TEST_F(VkNativeZones, LayersUnderTheProjectionBecomeTheBackdrop)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	kvb_swapchain *scene = swapchain(320, 360, RED);
	kvb_swapchain *panel = swapchain(64, 64, GREEN);
	// With projection_first false, the panel comes before the projection. It goes into the
	// backdrop rather than being composed over the weave.
	ASSERT_EQ(frame(scene, {local2d(panel, {100, 50, 200, 100})}, false), KVB_SUCCESS);
	EXPECT_FALSE(c()->local2d.last.composed);
	ASSERT_NE(g_zdp->background, VK_NULL_HANDLE);
	EXPECT_EQ(g_zdp->background, c()->local2d.backdrop.view);
	EXPECT_EQ(g_zdp->background_w, app->width);
	EXPECT_EQ(g_zdp->background_h, app->height);
	// The backdrop is read back at four bytes per texel, in the byte order labelled below: blue,
	// green, red, alpha.
	std::vector<uint8_t> px = read_r8(c()->local2d.backdrop.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
	                                  app->width, app->height, 4);
	ASSERT_EQ(px.size(), (size_t)app->width * app->height * 4);
	// (200, 100) lies inside the layer rectangle, which spans x 100..300 and y 50..150. (600, 300)
	// lies outside it, where alpha is 0.
	const uint8_t *in = &px[((size_t)100 * app->width + 200) * 4];
	EXPECT_EQ(in[0], 0) << "blue";
	EXPECT_EQ(in[1], 255) << "green";
	EXPECT_EQ(in[2], 0) << "red";
	EXPECT_EQ(in[3], 255) << "alpha";
	const uint8_t *out = &px[((size_t)300 * app->width + 600) * 4];
	EXPECT_EQ(out[3], 0) << "outside the layer the backdrop is transparent";

	// A frame with no such layers passes a null backdrop with zero size.
	ASSERT_EQ(frame(scene, {}), KVB_SUCCESS);
	EXPECT_EQ(g_zdp->background, VK_NULL_HANDLE) << "a frame without such layers has no backdrop";
	EXPECT_EQ(g_zdp->background_w, 0u);
}

// Zones with feathers 0 and 8: the feathered mask is built and composed
// with; it ramps in from the feathered zone's edge.
TEST_F(VkNativeZones, FeatheredZonesComposeWithTheFeatherMask)
{
	make(reinterpret_cast<kvb_dp_factory>(zdp_factory));
	kvb_swapchain *scene = swapchain(320, 360, RED);
	ASSERT_EQ(frame(scene, {zone(scene, {0, 0, 200, 200}, 0.0f), zone(scene, {300, 0, 340, 360}, 8.0f)}),
	          KVB_SUCCESS);
	ASSERT_TRUE(c()->local2d.last.composed);
	ASSERT_NE(c()->local2d.feather_mask.view, VK_NULL_HANDLE);
	// With a feathered zone, the composition plan samples the feather mask, and the clip stays on.
	EXPECT_EQ(c()->local2d.plan.mask, c()->local2d.feather_mask.view);
	EXPECT_TRUE(c()->local2d.plan.clip.on);
	std::vector<uint8_t> m = read_r8(c()->local2d.feather_mask.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
	                                 app->width, app->height);
	ASSERT_EQ(m.size(), (size_t)app->width * app->height);
	const uint32_t row = 180 * app->width;
	const struct
	{
		uint32_t x;
		int value;
	} ramp[] = {{100, 255}, {250, 0}, {300, 0}, {302, 64}, {304, 128}, {306, 191}, {308, 255}, {470, 255}};
	for (const auto &p : ramp) {
		// A tolerance of 1 allows for rounding of the ramp values.
		EXPECT_NEAR(m[row + p.x], p.value, 1) << "x " << p.x;
	}
}

} // namespace

// The Vulkan native compositor's own overlays: window-space layers blended
// into every view tile with their disparity, and the HUD copied into the
// bottom-left corner of the presented frame. Checked by golden pixels of the
// atlas capture and of the composite tap (the presented target of a frame
// with 2D content composed over the weave).
#include "comp_vk_native_internal.h"
#include "vkn_test_app.h"

#include <stb_image.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// Opaque colours that the probes tell apart by the red and green channels alone.
const float RED[4] = {1.0f, 0.0f, 0.0f, 1.0f};
const float GREEN[4] = {0.0f, 1.0f, 0.0f, 1.0f};

/*
 *
 * Placement arithmetic.
 *
 */

TEST(VkWindowSpace, PlacementPerTile)
{
	// The first member of ws is the sub-image, left empty; it is followed by x, y, width, height
	// and disparity in view units.
	struct row
	{
		const char *label;
		kvb_layer_window_space_data ws;
		uint32_t tile, columns, rows, tile_w, tile_h;
		int32_t x, y, w, h;
	};
	// In the two-view row the left tile gets x = 0.25 * 1000 - 0.125 * 1000 = 125, and the right
	// tile 1000 + 250 + 125 = 1375. Tile 3 of a 2 x 2 grid sits at column 1, row 1, so its origin
	// is (100, 100) and x = 100 + 0 + 0.25 * 100 = 125. A disparity of 1e30 lands at -2^30 or
	// +2^30, not at an overflowed value.
	const row rows[] = {
	    {"one view: no shift", {{}, 0.25f, 0.5f, 0.5f, 0.25f, 0.2f}, 0, 1, 1, 400, 200, 100, 100, 200, 50},
	    {"two views, left tile: half the disparity left", {{}, 0.25f, 0.25f, 0.5f, 0.5f, 0.25f}, 0, 2, 1, 1000, 400,
	     125, 100, 500, 200},
	    {"two views, right tile: half the disparity right", {{}, 0.25f, 0.25f, 0.5f, 0.5f, 0.25f}, 1, 2, 1, 1000, 400,
	     1375, 100, 500, 200},
	    {"2 x 2, tile 3: bottom right, the last view gets +disparity / 2", {{}, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f}, 3, 2, 2,
	     100, 100, 125, 100, 50, 50},
	    {"a width that truncates to 0 pixels", {{}, 0.5f, 0.5f, 0.001f, 0.5f, 0.0f}, 0, 1, 1, 400, 200, 200, 100, 0,
	     100},
	    {"a NaN width is no width", {{}, 0.5f, 0.5f, NAN, 0.5f, 0.0f}, 0, 1, 1, 400, 200, 200, 100, 0, 100},
	    {"an absurd disparity is held far off the tile, not overflowed", {{}, 0.25f, 0.25f, 0.5f, 0.5f, 1e30f}, 0, 2,
	     1, 1000, 400, -1073741824, 100, 500, 200},
	    {"and to the other side", {{}, 0.25f, 0.25f, 0.5f, 0.5f, 1e30f}, 1, 2, 1, 1000, 400, 1073741824, 100, 500,
	     200},
	};
	for (const row &r : rows) {
		// Left uninitialised, so the EXPECTs below rely on every output being written.
		int32_t x, y, w, h;
		vkn_window_space_rect(&r.ws, r.tile, r.columns, r.rows, r.tile_w, r.tile_h, &x, &y, &w, &h);
		EXPECT_EQ(x, r.x) << r.label;
		EXPECT_EQ(y, r.y) << r.label;
		EXPECT_EQ(w, r.w) << r.label;
		EXPECT_EQ(h, r.h) << r.label;
	}
}

/*
 *
 * Golden pixels.
 *
 */

// A display processor that submits its own work and draws nothing: the
// window-space layers are drawn into the atlas on its path.
void
idle_process_atlas(kvb_display_processor *,
                   VkCommandBuffer,
                   VkImage,
                   VkImageView,
                   uint32_t,
                   uint32_t,
                   uint32_t,
                   uint32_t,
                   VkFormat,
                   VkFramebuffer,
                   VkImage,
                   uint32_t,
                   uint32_t,
                   VkFormat,
                   int32_t,
                   int32_t,
                   uint32_t,
                   uint32_t)
{
}

// Reports that the processor submits its own work; the atlas then gets the window-space layers on
// that path while process_atlas draws nothing.
bool
idle_self_submits(kvb_display_processor *)
{
	return true;
}

void
idle_destroy(kvb_display_processor *dp)
{
	// Frees what idle_factory allocated with new.
	delete dp;
}

// Always returns 0, the success value that the factories' callers check for. Only the struct size
// and three callbacks are set.
int32_t
idle_factory(struct vk_bundle *, VkCommandPool, void *, VkFormat, kvb_display_processor **out)
{
	kvb_display_processor *dp = new kvb_display_processor();
	dp->struct_size = sizeof(*dp);
	dp->process_atlas = idle_process_atlas;
	dp->self_submits = idle_self_submits;
	dp->destroy = idle_destroy;
	*out = dp;
	return 0;
}

// Tightly packed RGBA8 rows, as load_png fills them; at() returns the pixel's 4 bytes.
struct image
{
	int w = 0, h = 0;
	std::vector<uint8_t> px;

	const uint8_t *
	at(int x, int y) const
	{
		return &px[((size_t)y * w + x) * 4];
	}
};

bool
load_png(const std::string &path, image *out)
{
	int n = 0;
	// The trailing 4 asks stb for RGBA whatever the file's channel count n is, so at() can always
	// step by 4.
	unsigned char *data = stbi_load(path.c_str(), &out->w, &out->h, &n, 4);
	if (data == nullptr) {
		return false;
	}
	// Copies the pixels before stb's buffer is freed.
	out->px.assign(data, data + (size_t)out->w * out->h * 4);
	stbi_image_free(data);
	return true;
}

class VkOverlays : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		app = std::make_unique<vkn_test_app>();
		ASSERT_TRUE(app->ok()) << app->error();
	}

	// Drops the swapchain references before the compositor that made them is destroyed, and the
	// app last.
	void
	TearDown() override
	{
		for (kvb_swapchain *sc : swapchains) {
			kvb_swapchain_reference(&sc, nullptr);
		}
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
		}
		app.reset();
	}

	kvb_swapchain *
	swapchain(uint32_t w, uint32_t h, const float color[4])
	{
		// Needs xcn, so every test creates its compositor before calling this.
		kvb_swapchain *sc = vkn_test_swapchain(&xcn->base, VK_FORMAT_B8G8R8A8_UNORM, w, h, color);
		EXPECT_NE(sc, nullptr);
		// Recorded so TearDown releases it. Tests that must destroy a swapchain themselves create
		// it with vkn_test_swapchain instead.
		swapchains.push_back(sc);
		return sc;
	}

	comp_vk_native_compositor *
	c()
	{
		return vkn_compositor(&xcn->base);
	}


	std::unique_ptr<vkn_test_app> app;
	kvb_compositor_native *xcn = nullptr;
	std::vector<kvb_swapchain *> swapchains;
};

TEST_F(VkOverlays, WindowSpaceLayerLandsInEachTileWithItsDisparity)
{
	ASSERT_EQ(app->create_compositor(reinterpret_cast<kvb_dp_factory>(idle_factory), &xcn), KVB_SUCCESS);
	kvb_swapchain *scene = swapchain(320, 360, RED);
	kvb_swapchain *panel = swapchain(64, 64, GREEN);
	vkn_test_cycle_image(scene);
	// The panel's acquired image index is passed in the sub-image, so the layer samples the image
	// that was just filled.
	const uint32_t index = vkn_test_cycle_image(panel);
	kvb_layer_data ws = {};
	ws.type = KVB_LAYER_WINDOW_SPACE;
	ws.window_space.sub.image_index = index;
	ws.window_space.x = 0.25f;
	ws.window_space.y = 0.25f;
	ws.window_space.width = 0.5f;
	ws.window_space.height = 0.5f;
	ws.window_space.disparity = 0.1f;
	// The disparity of 0.1 view widths shifts each tile by half of it: 0.05 * 320 = 16 pixels.
	ASSERT_EQ(vkn_test_frame(&xcn->base, {{vkn_test_projection(2, 320, 360), {scene, scene}}, {ws, {panel}}}),
	          KVB_SUCCESS);
	// These fix the atlas as two 320-wide tiles, which the probe coordinates below depend on.
	ASSERT_EQ(c()->layout.view_width, 320u);
	ASSERT_EQ(c()->layout.tile_columns, 2u);

	const std::string path = vkn_test_temp_file("halvorn_vk_overlays_atlas.png");
	ASSERT_TRUE(vkn_test_capture_atlas(c(), path));
	image atlas;
	ASSERT_TRUE(load_png(path, &atlas)) << path;
	DeleteFileA(path.c_str());
	ASSERT_EQ(atlas.w, 640);
	// Left tile: 0.05 view widths left of x = 0.25, i.e. 64..224; right
	// tile: 0.05 right, i.e. 320 + 96..256.
	struct probe
	{
		const char *label;
		int x, y;
		bool green;
	};
	// The unshifted rectangle spans x 80..240 and y 90..270 in each tile. Points between the
	// shifted and unshifted edges (235, 410) tell the two apart, and anything not green must still
	// be the red scene.
	const probe probes[] = {
	    {"left tile, inside the shifted rectangle only", 70, 180, true},
	    {"left tile, right edge of the unshifted rectangle", 235, 180, false},
	    {"left tile, just left of the rectangle", 60, 180, false},
	    {"left tile, above the rectangle", 150, 80, false},
	    {"right tile, inside the unshifted rectangle only", 410, 180, false},
	    {"right tile, inside the shifted rectangle", 420, 180, true},
	    {"right tile, the shifted right edge", 570, 180, true},
	    {"right tile, below the rectangle", 500, 280, false},
	};
	for (const probe &p : probes) {
		const uint8_t *px = atlas.at(p.x, p.y);
		if (p.green) {
			EXPECT_TRUE(px[0] < 10 && px[1] > 245) << p.label << " rgb " << (int)px[0] << "," << (int)px[1];
		} else {
			EXPECT_TRUE(px[0] > 245 && px[1] < 10) << p.label << " rgb " << (int)px[0] << "," << (int)px[1];
		}
	}
}

// The blend caches a view per source image. A destroyed swapchain's images
// leave that cache, so a new swapchain whose image gets a recycled handle is
// drawn from its own image, not through a view of the old one.
TEST_F(VkOverlays, ARecycledImageHandleNeverDrawsThroughAStaleView)
{
	const float BLUE[4] = {0.0f, 0.0f, 1.0f, 1.0f};
	ASSERT_EQ(app->create_compositor(reinterpret_cast<kvb_dp_factory>(idle_factory), &xcn), KVB_SUCCESS);
	kvb_swapchain *scene = swapchain(320, 360, RED);
	kvb_layer_data ws = {};
	ws.type = KVB_LAYER_WINDOW_SPACE;
	ws.window_space.x = 0.25f;
	ws.window_space.y = 0.25f;
	ws.window_space.width = 0.5f;
	ws.window_space.height = 0.5f;
	auto frame_with = [&](kvb_swapchain *panel, uint32_t index) {
		ws.window_space.sub.image_index = index;
		vkn_test_cycle_image(scene);
		return vkn_test_frame(&xcn->base, {{vkn_test_projection(2, 320, 360), {scene, scene}}, {ws, {panel}}});
	};
	// True when a blend cache entry is keyed on this image handle.
	auto cached = [&](VkImage image) {
		for (const vk_hud_blend_cache_entry &e : c()->ws_blend.cache) {
			if (e.image == image) {
				return true;
			}
		}
		return false;
	};

	kvb_swapchain *old_panel = vkn_test_swapchain(&xcn->base, VK_FORMAT_B8G8R8A8_UNORM, 64, 64, GREEN);
	ASSERT_NE(old_panel, nullptr);
	std::vector<VkImage> old_images;
	// The handles are kept before the swapchain goes, so its images can be looked up in the cache
	// afterwards.
	for (uint32_t i = 0; i < old_panel->image_count; i++) {
		old_images.push_back(vkn_swapchain_image(vkn_swapchain(old_panel), i));
	}
	// Drawing each image once gives each of them a cache entry.
	for (uint32_t i = 0; i < old_panel->image_count; i++) {
		ASSERT_EQ(frame_with(old_panel, i), KVB_SUCCESS);
		ASSERT_TRUE(cached(old_images[i])) << "image " << i << " drawn through the cache";
	}
	kvb_swapchain_reference(&old_panel, nullptr);
	for (VkImage image : old_images) {
		EXPECT_FALSE(cached(image)) << "a destroyed image leaves the cache";
	}

	// The new swapchain's images, preferring one whose handle is recycled
	// (the usual case on lavapipe: same-size objects reuse freed memory).
	kvb_swapchain *panel = swapchain(64, 64, BLUE);
	// Stays at 0 when no handle was reused; the colour check then still runs against a fresh
	// image.
	uint32_t index = 0;
	bool recycled = false;
	for (uint32_t i = 0; i < panel->image_count && !recycled; i++) {
		for (VkImage image : old_images) {
			if (vkn_swapchain_image(vkn_swapchain(panel), i) == image) {
				index = i;
				recycled = true;
			}
		}
	}
	// Shows in the test report whether the recycled-handle case really happened on this run.
	RecordProperty("recycled_handle", recycled ? "yes" : "no");
	ASSERT_EQ(frame_with(panel, index), KVB_SUCCESS);

	const std::string path = vkn_test_temp_file("halvorn_vk_overlays_recycled.png");
	ASSERT_TRUE(vkn_test_capture_atlas(c(), path));
	image atlas;
	ASSERT_TRUE(load_png(path, &atlas)) << path;
	DeleteFileA(path.c_str());
	// 160 and 480 are the centres of the rectangle in the left and right tiles; with no disparity
	// it spans 80..240 in each.
	for (const int x : {160, 480}) {
		const uint8_t *px = atlas.at(x, 180);
		EXPECT_TRUE(px[0] < 10 && px[1] < 10 && px[2] > 245)
		    << "tile at x " << x << " shows the new image, rgb " << (int)px[0] << "," << (int)px[1] << ","
		    << (int)px[2] << (recycled ? " (recycled handle)" : "");
	}
}

// Destroying a window-space layer's swapchain waits for the frames that may
// still sample its images with the compositor mutex let go: another thread
// takes the mutex meanwhile, and the images leave the cache once the GPU is
// done with them.
TEST_F(VkOverlays, AWindowSpaceSwapchainGoesAfterTheGpuWithTheCompositorFree)
{
	ASSERT_EQ(app->create_compositor(reinterpret_cast<kvb_dp_factory>(idle_factory), &xcn), KVB_SUCCESS);
	kvb_swapchain *scene = swapchain(320, 360, RED);
	kvb_swapchain *panel = vkn_test_swapchain(&xcn->base, VK_FORMAT_B8G8R8A8_UNORM, 64, 64, GREEN);
	ASSERT_NE(panel, nullptr);
	kvb_layer_data ws = {};
	ws.type = KVB_LAYER_WINDOW_SPACE;
	ws.window_space.sub.image_index = vkn_test_cycle_image(panel);
	ws.window_space.x = 0.25f;
	ws.window_space.y = 0.25f;
	ws.window_space.width = 0.5f;
	ws.window_space.height = 0.5f;
	vkn_test_cycle_image(scene);
	ASSERT_EQ(vkn_test_frame(&xcn->base, {{vkn_test_projection(2, 320, 360), {scene, scene}}, {ws, {panel}}}),
	          KVB_SUCCESS);
	// Kept before the destroy so the cache can be checked for it afterwards.
	const VkImage image = vkn_swapchain_image(vkn_swapchain(panel), ws.window_space.sub.image_index);

	vkn_gpu_gate gate(&c()->vk);
	ASSERT_NE(gate.sem, (VkSemaphore)VK_NULL_HANDLE);
	// The swapchain reference is dropped from inside the gated call. The result reports whether
	// the destroy waited and whether the compositor mutex could be taken meanwhile, as the
	// messages below say.
	const vkn_gated_call call = vkn_test_call_while_gated(c(), gate, [&] { kvb_swapchain_reference(&panel, nullptr); });
	EXPECT_TRUE(call.waited) << "the destroy did not wait for the busy queue";
	EXPECT_TRUE(call.mutex_free) << "the destroy held the compositor mutex while it waited on the GPU";
	for (const vk_hud_blend_cache_entry &e : c()->ws_blend.cache) {
		EXPECT_NE(e.image, image) << "a destroyed image leaves the cache";
	}
	// The next frame goes out.
	vkn_test_cycle_image(scene);
	// A frame without the window-space layer, so nothing refers to the destroyed swapchain.
	EXPECT_EQ(vkn_test_frame(&xcn->base, {{vkn_test_projection(2, 320, 360), {scene, scene}}}), KVB_SUCCESS);
}

TEST_F(VkOverlays, HudIsCopiedBottomLeftOnlyWhileVisible)
{
	// The HUD belongs to a window of the compositor's own; it starts hidden.
	// The simulated display weaves the red scene red (anaglyph).
	ASSERT_EQ(app->create_compositor(reinterpret_cast<kvb_dp_factory>(vkn_sim_factory), &xcn, true), KVB_SUCCESS);
	ASSERT_NE(c()->hud, nullptr);
	ASSERT_FALSE(u_hud_is_visible());
	kvb_swapchain *scene = swapchain(320, 360, RED);
	vkn_test_cycle_image(scene);
	ASSERT_EQ(vkn_test_frame(&xcn->base, {{vkn_test_projection(2, 320, 360), {scene, scene}}}), KVB_SUCCESS);
	EXPECT_EQ(c()->hud_image, (VkImage)VK_NULL_HANDLE) << "a hidden HUD costs no GPU work";

	// Made visible for this one frame only.
	u_hud_toggle_visible();
	// An empty trigger file is created before the frame; after the frame, the tap PNG is expected
	// at the tap path.
	const std::string trigger = vkn_test_temp_file("halvorn_composite_tap_trigger");
	const std::string tap = vkn_test_temp_file("halvorn_tap_target.png");
	// Any earlier tap file is removed so the load below reads this frame's output.
	DeleteFileA(tap.c_str());
	HANDLE h = CreateFileA(trigger.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(h, INVALID_HANDLE_VALUE);
	CloseHandle(h);
	vkn_test_cycle_image(scene);
	// The tap serves frames with 2D content: a small red panel top right.
	kvb_swapchain *panel = swapchain(16, 16, RED);
	kvb_layer_data l2d = {};
	l2d.type = KVB_LAYER_LOCAL_2D;
	l2d.local_2d.sub.image_index = vkn_test_cycle_image(panel);
	l2d.local_2d.sub.norm_rect = {0.0f, 0.0f, 1.0f, 1.0f};
	l2d.local_2d.rect = {600, 0, 16, 16};
	const kvb_result xret = vkn_test_frame(
	    &xcn->base, {{vkn_test_projection(2, 320, 360), {scene, scene}}, {l2d, {panel}}});
	// Hidden again before any ASSERT can return, so the global visibility that u_hud_is_visible
	// reports is restored for later tests.
	u_hud_toggle_visible();
	ASSERT_EQ(xret, KVB_SUCCESS);
	ASSERT_NE(c()->hud_image, (VkImage)VK_NULL_HANDLE);

	image target;
	ASSERT_TRUE(load_png(tap, &target)) << tap;
	DeleteFileA(tap.c_str());
	const int hw = (int)u_hud_get_width(c()->hud);
	const int hh = (int)u_hud_get_height(c()->hud);
	const uint8_t *canvas = u_hud_get_pixels(c()->hud);
	ASSERT_GT(target.h, hh + 20);
	ASSERT_GT(target.w, hw + 20);
	// The HUD is expected 10 pixels in from the left and bottom edges of the target.
	const int left = 10;
	const int top = target.h - hh - 10;
	// Every canvas pixel of a sparse grid lands 1:1 at the corner.
	int checked = 0;
	// Steps of 13 and 17 sample a sparse grid across the whole canvas instead of every pixel.
	for (int y = 0; y < hh; y += 13) {
		for (int x = 0; x < hw; x += 17) {
			const uint8_t *want = &canvas[((size_t)y * hw + x) * 4];
			const uint8_t *got = target.at(left + x, top + y);
			// Exact RGB equality: the HUD must land unscaled and unblended.
			ASSERT_TRUE(got[0] == want[0] && got[1] == want[1] && got[2] == want[2])
			    << "canvas (" << x << "," << y << ") rgb " << (int)want[0] << "," << (int)want[1] << ","
			    << (int)want[2] << " shown as " << (int)got[0] << "," << (int)got[1] << "," << (int)got[2];
			checked++;
		}
	}
	// Makes sure the grid really covered the canvas, not just a few pixels.
	EXPECT_GT(checked, 100);
	// Outside the corner the frame is the scene.
	const int outside[][2] = {{5, target.h - 5}, {left + hw + 5, target.h - 20}, {20, top - 5}};
	for (const auto &o : outside) {
		const uint8_t *px = target.at(o[0], o[1]);
		EXPECT_TRUE(px[0] > 245 && px[1] < 10 && px[2] < 10)
		    << "(" << o[0] << "," << o[1] << ") rgb " << (int)px[0] << "," << (int)px[1] << "," << (int)px[2];
	}
}

} // namespace

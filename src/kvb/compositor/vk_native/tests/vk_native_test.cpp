// The Vulkan native compositor on the test platform's Vulkan (lavapipe under
// Wine, a plain Win32 window of the test's own as the presentation target):
// the swapchain's image states and formats, the zero-copy rule, the atlas as
// the capture reads it back (tile placement, one-view fill, layer order and
// blending, quads, the sRGB colour model), the weave through a display
// processor (a scripted one and the simulated display's), a failing factory,
// a failed weave submission, and the queue lock around every submit.
#include "vkn_test_app.h"

#include "log_capture.h"

#include <stb_image.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <type_traits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/*
 *
 * Display processors behind the real table.
 *
 */

// A scripted display processor: its weave clears the target to a colour
// through its own render pass; it can block inside the weave.
struct fake_dp
{
	kvb_display_processor base;
	struct vk_bundle *vk;
	VkRenderPass rp;
	uint32_t process_calls;
	uint32_t tile_width, tile_height, tile_columns, tile_rows;
	uint32_t encoding_calls;
	uint32_t last_encoding;
	uint32_t canvas_width, canvas_height;
	int32_t origin_x, origin_y;
	uint32_t origin_calls;
	HANDLE block; // manual-reset event the weave waits on, or null
	std::atomic<int> entered;
	VkSemaphore gate; // when set, each weave queues work of its own behind it
	bool loads;       // weaves through a pass that loads the target (see fake_paint)
	VkBuffer tap;     // loading: the woven target as the weave left it
	VkDeviceMemory tap_memory;
	uint32_t tap_width, tap_height;
	bool tap_size_changed; // a weave at another target size was not tapped
};

struct fake_config
{
	bool no_render_pass = false;
	bool null_destroy = false;
	HANDLE block = nullptr;
	bool self_submits = false; // weaves on its own submission (with no render pass)
	bool loads = false;
};

// What a loading fake paints, as a weaver does: only inside its rectangle,
// the rest of the target as it was loaded.
enum class fake_paint
{
	target_sentinel,  // the whole target magenta
	canvas,           // the canvas red
	canvas_left_half, // the left half of the canvas red, as a weaver skipping a region
};
fake_paint g_fake_paint = fake_paint::canvas;

bool g_fake_drop = false; // was_frame_dropped's answer
// When set, the next weave narrows the window to this width as the weave
// begins (after the target image was acquired at the window's old size).
uint32_t g_fake_narrow_to = 0;
HWND g_fake_window = nullptr;

fake_config g_fake_config;
fake_dp *g_fake = nullptr;
int g_fake_destroyed = 0;

void
fake_paint_loaded(fake_dp *dp,
                  VkCommandBuffer cmd,
                  VkFramebuffer fb,
                  VkImage target,
                  uint32_t target_width,
                  uint32_t target_height,
                  uint32_t canvas_width,
                  uint32_t canvas_height)
{
	VkClearAttachment paint = {VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
	VkClearRect rect = {{{0, 0}, {target_width, target_height}}, 0, 1};
	if (g_fake_paint == fake_paint::target_sentinel) {
		paint.clearValue.color = {{1.0f, 0.0f, 1.0f, 1.0f}};
	} else {
		paint.clearValue.color = {{1.0f, 0.0f, 0.0f, 1.0f}};
		rect.rect.extent = {canvas_width, canvas_height};
		if (g_fake_paint == fake_paint::canvas_left_half) {
			rect.rect.extent.width /= 2;
		}
	}
	VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
	begin.renderPass = dp->rp;
	begin.framebuffer = fb;
	begin.renderArea = {{0, 0}, {target_width, target_height}};
	dp->vk->vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
	if (rect.rect.extent.width != 0 && rect.rect.extent.height != 0) {
		dp->vk->vkCmdClearAttachments(cmd, 1, &paint, 1, &rect);
	}
	dp->vk->vkCmdEndRenderPass(cmd);
	if (dp->tap != VK_NULL_HANDLE && (dp->tap_width != target_width || dp->tap_height != target_height)) {
		dp->tap_size_changed = true;
		return;
	}
	vkn_test_tap_target(dp->vk, cmd, target, target_width, target_height, &dp->tap, &dp->tap_memory,
	                    &dp->tap_width, &dp->tap_height);
}

void
fake_process_atlas(kvb_display_processor *base,
                   VkCommandBuffer cmd,
                   VkImage,
                   VkImageView,
                   uint32_t tile_width,
                   uint32_t tile_height,
                   uint32_t tile_columns,
                   uint32_t tile_rows,
                   VkFormat,
                   VkFramebuffer fb,
                   VkImage target,
                   uint32_t target_width,
                   uint32_t target_height,
                   VkFormat,
                   int32_t,
                   int32_t,
                   uint32_t canvas_width,
                   uint32_t canvas_height)
{
	fake_dp *dp = reinterpret_cast<fake_dp *>(base);
	dp->process_calls++;
	dp->canvas_width = canvas_width;
	dp->canvas_height = canvas_height;
	dp->tile_width = tile_width;
	dp->tile_height = tile_height;
	dp->tile_columns = tile_columns;
	dp->tile_rows = tile_rows;
	dp->entered++;
	if (dp->block != nullptr) {
		WaitForSingleObject(dp->block, INFINITE);
	}
	if (dp->gate != VK_NULL_HANDLE) {
		vkn_submit_behind(dp->vk, dp->gate);
	}
	if (fb == VK_NULL_HANDLE || cmd == VK_NULL_HANDLE) {
		return;
	}
	if (dp->loads) {
		fake_paint_loaded(dp, cmd, fb, target, target_width, target_height, canvas_width, canvas_height);
		return;
	}
	VkClearValue clear = {};
	clear.color.float32[0] = 1.0f;
	clear.color.float32[3] = 1.0f;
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
fake_get_render_pass(kvb_display_processor *base)
{
	return reinterpret_cast<fake_dp *>(base)->rp;
}

void
fake_set_atlas_encoding(kvb_display_processor *base, uint32_t encoding)
{
	fake_dp *dp = reinterpret_cast<fake_dp *>(base);
	dp->encoding_calls++;
	dp->last_encoding = encoding;
}

void
fake_set_present_origin(kvb_display_processor *base, int32_t x, int32_t y)
{
	fake_dp *dp = reinterpret_cast<fake_dp *>(base);
	dp->origin_x = x;
	dp->origin_y = y;
	dp->origin_calls++;
}

bool
fake_was_frame_dropped(kvb_display_processor *)
{
	return g_fake_drop;
}

void
fake_set_target_view(kvb_display_processor *, VkImageView)
{
	if (g_fake_narrow_to != 0 && g_fake_window != nullptr) {
		RECT rc = {};
		GetClientRect(g_fake_window, &rc);
		SetWindowPos(g_fake_window, nullptr, 0, 0, (int)g_fake_narrow_to, rc.bottom - rc.top,
		             SWP_NOZORDER | SWP_NOMOVE);
		g_fake_narrow_to = 0;
	}
}

bool
fake_self_submits(kvb_display_processor *)
{
	return true;
}

void
fake_destroy(kvb_display_processor *base)
{
	fake_dp *dp = reinterpret_cast<fake_dp *>(base);
	if (dp->rp != VK_NULL_HANDLE) {
		dp->vk->vkDestroyRenderPass(dp->vk->device, dp->rp, nullptr);
	}
	if (dp->tap != VK_NULL_HANDLE) {
		dp->vk->vkDestroyBuffer(dp->vk->device, dp->tap, nullptr);
		dp->vk->vkFreeMemory(dp->vk->device, dp->tap_memory, nullptr);
	}
	if (g_fake == dp) {
		g_fake = nullptr;
	}
	g_fake_destroyed++;
	delete dp;
}

int32_t
fake_factory(struct vk_bundle *vk, VkCommandPool, void *, VkFormat format, kvb_display_processor **out)
{
	fake_dp *dp = new fake_dp();
	dp->base.struct_size = sizeof(kvb_display_processor);
	dp->base.process_atlas = fake_process_atlas;
	dp->base.destroy = g_fake_config.null_destroy ? nullptr : fake_destroy;
	dp->base.set_atlas_encoding = fake_set_atlas_encoding;
	dp->base.was_frame_dropped = fake_was_frame_dropped;
	dp->base.set_present_origin = fake_set_present_origin;
	dp->base.set_target_view = fake_set_target_view;
	dp->vk = vk;
	dp->block = g_fake_config.block;
	if (!g_fake_config.no_render_pass) {
		dp->loads = g_fake_config.loads;
		dp->rp = vkn_test_present_pass(vk, format, dp->loads);
		dp->base.get_render_pass = fake_get_render_pass;
	}
	if (g_fake_config.self_submits) {
		dp->base.self_submits = fake_self_submits;
	}
	g_fake = dp;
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
const float BLUE[4] = {0.0f, 0.0f, 1.0f, 1.0f};
const float WHITE[4] = {1.0f, 1.0f, 1.0f, 1.0f};
const float BLACK[4] = {0.0f, 0.0f, 0.0f, 1.0f};

struct rgba
{
	int r, g, b, a;
};

std::string
temp_png(const char *name)
{
	char dir[MAX_PATH];
	GetTempPathA(MAX_PATH, dir);
	return std::string(dir) + "halvorn_vk_native_" + name + "_" + std::to_string(GetCurrentProcessId()) + ".png";
}

class VkNative : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		g_fake_config = fake_config{};
		app = std::make_unique<vkn_test_app>();
		ASSERT_TRUE(app->ok()) << app->error();
	}

	void
	TearDown() override
	{
		for (kvb_swapchain *sc : swapchains) {
			kvb_swapchain_reference(&sc, nullptr);
		}
		swapchains.clear();
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
			xcn = nullptr;
		}
		app.reset();
	}

	void
	make(kvb_dp_factory factory)
	{
		ASSERT_EQ(app->create_compositor(factory, &xcn), KVB_SUCCESS);
		ASSERT_NE(xcn, nullptr);
	}

	kvb_compositor *
	xc()
	{
		return &xcn->base;
	}

	comp_vk_native_compositor *
	c()
	{
		return vkn_compositor(xc());
	}

	kvb_swapchain *
	swapchain(VkFormat format, uint32_t w, uint32_t h, const float color[4])
	{
		kvb_swapchain *sc = vkn_test_swapchain(xc(), format, w, h, color);
		EXPECT_NE(sc, nullptr);
		swapchains.push_back(sc);
		return sc;
	}

	// The atlas as the capture writes it.
	std::vector<uint8_t>
	capture(const char *name, int *out_w, int *out_h)
	{
		std::string path = temp_png(name);
		std::vector<uint8_t> px;
		if (!vkn_test_capture_atlas(c(), path)) {
			ADD_FAILURE() << "capture failed";
			return px;
		}
		int n = 0;
		unsigned char *data = stbi_load(path.c_str(), out_w, out_h, &n, 4);
		if (data == nullptr) {
			ADD_FAILURE() << "PNG unreadable: " << path;
			return px;
		}
		px.assign(data, data + (size_t)(*out_w) * (*out_h) * 4);
		stbi_image_free(data);
		DeleteFileA(path.c_str());
		return px;
	}

	static rgba
	at(const std::vector<uint8_t> &px, int w, int x, int y)
	{
		const uint8_t *p = &px[((size_t)y * w + x) * 4];
		return {p[0], p[1], p[2], p[3]};
	}

	void
	swapchain_formats_reported();

	std::unique_ptr<vkn_test_app> app;
	kvb_compositor_native *xcn = nullptr;
	std::vector<kvb_swapchain *> swapchains;
};

#define EXPECT_RGB_NEAR(px, expected, tol, label)                                                                      \
	do {                                                                                                           \
		rgba _p = (px);                                                                                        \
		rgba _e = (expected);                                                                                  \
		EXPECT_NEAR(_p.r, _e.r, tol) << label;                                                                 \
		EXPECT_NEAR(_p.g, _e.g, tol) << label;                                                                 \
		EXPECT_NEAR(_p.b, _e.b, tol) << label;                                                                 \
	} while (0)

/*
 *
 * Rules without a GPU.
 *
 */

TEST(VkNativeRules, SwapchainFormatsMapOrFallBack)
{
	struct row
	{
		int64_t in;
		VkFormat out;
	} rows[] = {
	    {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB},
	    {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM},
	    {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT},
	    {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT},
	    {VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_R8G8B8A8_UNORM},
	    {999999, VK_FORMAT_R8G8B8A8_UNORM},
	};
	for (const row &r : rows) {
		EXPECT_EQ(kvb_format_to_vk(r.in), r.out) << "format " << r.in;
	}
	EXPECT_EQ(vkn_srgb_unorm_twin(VK_FORMAT_B8G8R8A8_SRGB), VK_FORMAT_B8G8R8A8_UNORM);
	EXPECT_EQ(vkn_srgb_unorm_twin(VK_FORMAT_R8G8B8A8_UNORM), VK_FORMAT_UNDEFINED);
}

TEST(VkNativeRules, TrueFormatSwitchValues)
{
	struct row
	{
		const char *value;
		bool on;
	} rows[] = {
	    {nullptr, true}, {"", true},    {"1", true},   {"0", false},  {"false", false}, {"no", false},
	    {"N", false},    {"off", false}, {"oF", false}, {"OFF", true}, {"on", true},     {"yes", true},
	};
	for (const row &r : rows) {
		EXPECT_EQ(vkn_true_format_from_value(r.value), r.on) << "value '" << (r.value ? r.value : "(unset)") << "'";
	}
}

TEST(VkNativeRules, AcquireTimeoutValues)
{
	// The acquire never waits without a bound, whatever the variable says.
	const uint64_t fallback = (uint64_t)VKN_ACQUIRE_TIMEOUT_DEFAULT_MS * 1000000ull;
	struct row
	{
		const char *value;
		uint64_t ns;
	} rows[] = {
	    {nullptr, fallback}, {"", fallback},          {"abc", fallback},      {"0", fallback},
	    {"-5", fallback},    {"250", 250000000ull},   {"1", 1000000ull},      {"10000", 10000000000ull},
	    {"10001", fallback}, {"99999999999", fallback},
	};
	for (const row &r : rows) {
		EXPECT_EQ(vkn_acquire_timeout_from_value(r.value), r.ns) << "value '" << (r.value ? r.value : "(unset)") << "'";
	}
}

// Where repaints would submit: a runtime queue first, else the application's
// queue when the queue-lock layer serialises it and the mode allows sharing.
TEST(VkNativeRules, RepaintQueueTier)
{
	struct row
	{
		const char *mode;
		const char *repaint;
		bool runtime_queue;
		bool presents; // the runtime queue's family can present to the window
		bool layer;
		vkn_repaint_tier tier;
	} rows[] = {
	    {nullptr, nullptr, true, true, false, VKN_REPAINT_RUNTIME_QUEUE},
	    {nullptr, nullptr, false, true, true, VKN_REPAINT_APP_QUEUE},
	    {nullptr, nullptr, false, true, false, VKN_REPAINT_DISABLED},
	    {"auto", nullptr, false, true, true, VKN_REPAINT_APP_QUEUE},
	    {"off", nullptr, true, true, true, VKN_REPAINT_DISABLED},
	    {"layer", nullptr, true, true, true, VKN_REPAINT_APP_QUEUE},
	    {"layer", nullptr, true, true, false, VKN_REPAINT_DISABLED},
	    {"bare", nullptr, false, true, true, VKN_REPAINT_DISABLED},
	    {"bare", nullptr, true, true, false, VKN_REPAINT_RUNTIME_QUEUE},
	    {nullptr, "0", true, true, true, VKN_REPAINT_DISABLED},
	    {nullptr, "1", false, true, true, VKN_REPAINT_APP_QUEUE},
	    // A runtime queue that cannot present counts as none.
	    {nullptr, nullptr, true, false, true, VKN_REPAINT_APP_QUEUE},
	    {nullptr, nullptr, true, false, false, VKN_REPAINT_DISABLED},
	    {"bare", nullptr, true, false, false, VKN_REPAINT_DISABLED},
	};
	for (const row &r : rows) {
		vkn_repaint_inputs in = {r.mode, r.repaint, r.runtime_queue, r.presents, r.layer};
		EXPECT_EQ(vkn_repaint_tier_decide(&in), r.tier)
		    << "mode " << (r.mode ? r.mode : "(unset)") << ", repaint " << (r.repaint ? r.repaint : "(unset)")
		    << ", runtime queue " << r.runtime_queue << ", presents " << r.presents << ", layer " << r.layer;
	}
}

// After a self-submitting display processor's weave the drain waits for the
// queue that processor submitted on (the runtime-owned one when it has
// one), not only for the weave's; "0" widens it to the whole device.
TEST(VkNativeRules, PostWeaveDrainWaitsForTheProcessorsQueue)
{
	vk_bundle_queue app = {}, runtime = {};
	struct row
	{
		const char *value;
		vk_bundle_queue *dp_queue;
		vk_bundle_queue *drained; // null: the device
	} rows[] = {
	    {nullptr, &runtime, &runtime},
	    {"1", &runtime, &runtime},
	    {nullptr, nullptr, &app},
	    {"0", &runtime, nullptr},
	    {"0", nullptr, nullptr},
	};
	for (const row &r : rows) {
		EXPECT_EQ(vkn_postwait_drain_queue(r.value, r.dp_queue, &app), r.drained)
		    << "value " << (r.value ? r.value : "(unset)") << ", runtime queue " << (r.dp_queue != nullptr);
	}
}

// Zero-copy: the application's own atlas-shaped image stands in for the
// atlas only when it is exactly the mode's atlas, tile by tile.
TEST(VkNativeRules, ZeroCopyEligibility)
{
	kvb_hmd_parts hmd = {};
	hmd.current_rendering_mode = 0;
	kvb_device head = {};
	head.hmd = &hmd;
	head.rendering_mode_count = 1;
	kvb_rendering_mode &m = head.rendering_modes[0];
	m.view_count = 2;
	m.tile_columns = 2;
	m.tile_rows = 1;
	m.view_width_pixels = 320;
	m.view_height_pixels = 360;
	m.atlas_width_pixels = 640;
	m.atlas_height_pixels = 360;

	auto make_sc = [](VkFormat requested, VkFormat image, bool true_format, uint32_t w, uint32_t h) {
		comp_vk_native_swapchain sc = {};
		sc.requested_format = requested;
		sc.image_format = image;
		sc.true_format = true_format;
		sc.info.width = w;
		sc.info.height = h;
		sc.image_count = 3;
		return sc;
	};
	comp_vk_native_swapchain srgb_sub = make_sc(VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM, false, 640, 360);
	comp_vk_native_swapchain srgb_true = make_sc(VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB, true, 640, 360);
	comp_vk_native_swapchain unorm = make_sc(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, false, 640, 360);
	comp_vk_native_swapchain small = make_sc(VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM, false, 320, 360);
	comp_vk_native_swapchain other = srgb_sub;

	struct row
	{
		const char *label;
		comp_vk_native_swapchain *sc0;
		comp_vk_native_swapchain *sc1;
		uint32_t layer_type;
		uint32_t layers;
		uint32_t views;
		int32_t x1; // view 1's x
		uint32_t image1;
		bool split;
		bool weave; // a display processor that can weave
		bool legacy;
		bool eligible;
		const char *reason;
	} rows[] = {
	    // label, swapchains of views 0 and 1, layer type, layers, views, view 1's x, view 1's image, split,
	    // weave, legacy colour, eligible, reason
	    {"tiled sRGB atlas", &srgb_sub, &srgb_sub, KVB_LAYER_PROJECTION, 1, 2, 320, 0, false, true, false, true,
	     nullptr},
	    {"with depth", &srgb_sub, &srgb_sub, KVB_LAYER_PROJECTION_DEPTH, 1, 2, 320, 0, false, true, false, true,
	     nullptr},
	    {"true _SRGB format", &srgb_true, &srgb_true, KVB_LAYER_PROJECTION, 1, 2, 320, 0, false, true, false, false,
	     "true_srgb"},
	    {"UNORM owes the encode", &unorm, &unorm, KVB_LAYER_PROJECTION, 1, 2, 320, 0, false, true, false, false,
	     "color_needs_encode"},
	    {"UNORM under legacy colour", &unorm, &unorm, KVB_LAYER_PROJECTION, 1, 2, 320, 0, false, true, true, true,
	     nullptr},
	    {"two layers", &srgb_sub, &srgb_sub, KVB_LAYER_PROJECTION, 2, 2, 320, 0, false, true, false, false,
	     "not_one_layer"},
	    {"split", &srgb_sub, &srgb_sub, KVB_LAYER_PROJECTION, 1, 2, 320, 0, true, true, false, false,
	     "not_one_layer"},
	    {"no display processor that can weave", &srgb_sub, &srgb_sub, KVB_LAYER_PROJECTION, 1, 2, 320, 0, false,
	     false, false, false, "no_weave"},
	    {"quad", &srgb_sub, &srgb_sub, KVB_LAYER_QUAD, 1, 2, 320, 0, false, true, false, false, "not_projection"},
	    {"one view for a 2-view mode", &srgb_sub, &srgb_sub, KVB_LAYER_PROJECTION, 1, 1, 320, 0, false, true, false,
	     false, "too_few_views"},
	    {"views on two swapchains", &srgb_sub, &other, KVB_LAYER_PROJECTION, 1, 2, 320, 0, false, true, false, false,
	     "views_differ"},
	    {"views on two images", &srgb_sub, &srgb_sub, KVB_LAYER_PROJECTION, 1, 2, 320, 1, false, true, false, false,
	     "views_differ"},
	    {"view 1 not on its tile", &srgb_sub, &srgb_sub, KVB_LAYER_PROJECTION, 1, 2, 300, 0, false, true, false,
	     false, "not_tiled"},
	    {"swapchain not atlas-sized", &small, &small, KVB_LAYER_PROJECTION, 1, 2, 320, 0, false, true, false, false,
	     "size"},
	};
	for (const row &r : rows) {
		comp_layer_accum la = {};
		la.layer_count = r.layers;
		for (uint32_t l = 0; l < r.layers; l++) {
			kvb_layer_data &d = la.layers[l].data;
			d.type = r.layer_type;
			d.view_count = r.views;
			kvb_layer_projection_view_data *v = r.layer_type == KVB_LAYER_PROJECTION_DEPTH ? d.depth.v : d.proj.v;
			v[0].sub = {0, 0, {0, 0, 320, 360}, {}};
			v[1].sub = {r.image1, 0, {r.x1, 0, 320, 360}, {}};
			la.layers[l].sc_array[0] = &r.sc0->base;
			la.layers[l].sc_array[1] = &r.sc1->base;
		}
		const char *reason = nullptr;
		EXPECT_EQ(vkn_zero_copy_eligible(&la, &head, r.split, r.weave, r.legacy, &reason), r.eligible) << r.label;
		if (r.reason != nullptr) {
			EXPECT_STREQ(reason, r.reason) << r.label;
		}
	}

	// The eligible tiled atlas, tinted or upside down, is drawn instead.
	const struct
	{
		const char *label;
		bool flip;
		uint32_t flags;
	} drawn[] = {
	    {"own colour scale and bias", false, KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT},
	    {"upside down", true, 0},
	};
	for (const auto &t : drawn) {
		comp_layer_accum la = {};
		la.layer_count = 1;
		kvb_layer_data &d = la.layers[0].data;
		d.type = KVB_LAYER_PROJECTION;
		d.view_count = 2;
		d.flip_y = t.flip;
		d.flags = t.flags;
		d.proj.v[0].sub = {0, 0, {0, 0, 320, 360}, {}};
		d.proj.v[1].sub = {0, 0, {320, 0, 320, 360}, {}};
		la.layers[0].sc_array[0] = &srgb_sub.base;
		la.layers[0].sc_array[1] = &srgb_sub.base;
		const char *reason = nullptr;
		EXPECT_FALSE(vkn_zero_copy_eligible(&la, &head, false, true, false, &reason)) << t.label;
		EXPECT_STREQ(reason, "needs_draw") << t.label;
	}
}

/*
 *
 * Swapchain.
 *
 */

// Each row is a script of operations on one swapchain and what each returns.
TEST_F(VkNative, SwapchainImageStates)
{
	make(nullptr);
	enum op_kind
	{
		ACQ,
		WAIT,
		REL
	};
	struct op
	{
		op_kind kind;
		uint32_t index; // for WAIT and REL; the expected index for ACQ
		kvb_result result;
	};
	struct row
	{
		const char *label;
		bool is_static;
		std::vector<op> ops;
	} rows[] = {
	    {"round robin",
	     false,
	     {{ACQ, 0, KVB_SUCCESS}, {ACQ, 1, KVB_SUCCESS}, {ACQ, 2, KVB_SUCCESS}, {ACQ, 0, KVB_ERROR_NO_IMAGE_AVAILABLE}}},
	    {"the freed image comes back first",
	     false,
	     {{ACQ, 0, KVB_SUCCESS},
	      {ACQ, 1, KVB_SUCCESS},
	      {ACQ, 2, KVB_SUCCESS},
	      {WAIT, 1, KVB_SUCCESS},
	      {REL, 1, KVB_SUCCESS},
	      {ACQ, 1, KVB_SUCCESS}}},
	    {"release before wait fails",
	     false,
	     {{ACQ, 0, KVB_SUCCESS}, {REL, 0, KVB_ERROR_NO_IMAGE_AVAILABLE}, {WAIT, 0, KVB_SUCCESS}, {REL, 0, KVB_SUCCESS}}},
	    {"wait on a free image fails", false, {{WAIT, 0, KVB_ERROR_NO_IMAGE_AVAILABLE}}},
	    {"index beyond the count", false, {{ACQ, 0, KVB_SUCCESS}, {WAIT, 3, KVB_ERROR_NO_IMAGE_AVAILABLE}}},
	    {"static image: one acquire only",
	     true,
	     {{ACQ, 0, KVB_SUCCESS},
	      {ACQ, 0, KVB_ERROR_NO_IMAGE_AVAILABLE},
	      {WAIT, 0, KVB_SUCCESS},
	      {REL, 0, KVB_SUCCESS},
	      {ACQ, 0, KVB_SUCCESS}}},
	};
	for (const row &r : rows) {
		kvb_swapchain_create_info info = {};
		info.create = r.is_static ? KVB_SWAPCHAIN_CREATE_STATIC_IMAGE : 0;
		info.bits = KVB_SWAPCHAIN_USAGE_COLOR;
		info.format = VK_FORMAT_B8G8R8A8_UNORM;
		info.width = 64;
		info.height = 64;
		info.array_size = 1;
		info.mip_count = 1;
		kvb_swapchain *sc = nullptr;
		ASSERT_EQ(xc()->create_swapchain(xc(), &info, &sc), KVB_SUCCESS) << r.label;
		EXPECT_EQ(sc->image_count, r.is_static ? 1u : 3u) << r.label;
		for (size_t i = 0; i < r.ops.size(); i++) {
			const op &o = r.ops[i];
			uint32_t index = 99;
			kvb_result got = o.kind == ACQ    ? kvb_swapchain_acquire_image(sc, &index)
			                 : o.kind == WAIT ? kvb_swapchain_wait_image(sc, 0, o.index)
			                                  : kvb_swapchain_release_image(sc, o.index);
			EXPECT_EQ(got, o.result) << r.label << ", step " << i;
			if (o.kind == ACQ && o.result == KVB_SUCCESS) {
				EXPECT_EQ(index, o.index) << r.label << ", step " << i;
			}
		}
		kvb_swapchain_reference(&sc, nullptr);
	}
}

TEST_F(VkNative, SwapchainFormatsReported)
{
	swapchain_formats_reported();
}

// The same with HVN_VK_SWAPCHAIN_TRUE_FORMAT=0 (own process).
TEST_F(VkNative, TrueFormatOffSwapchainFormatsReported)
{
	swapchain_formats_reported();
}

void
VkNative::swapchain_formats_reported()
{
	make(nullptr);
	// HVN_VK_SWAPCHAIN_TRUE_FORMAT is unset in this process (on), or "0" in
	// the process of the TrueFormatOff case.
	const char *tf = getenv("HVN_VK_SWAPCHAIN_TRUE_FORMAT");
	const bool true_on = tf == nullptr || tf[0] != '0';
	struct row
	{
		const char *label;
		uint32_t format;
		uint32_t bits;
		VkFormat image_format;
		bool true_format;
	} rows[] = {
	    {"sRGB", VK_FORMAT_R8G8B8A8_SRGB, KVB_SWAPCHAIN_USAGE_COLOR,
	     true_on ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM, true_on},
	    // Storage use is not offered for the _SRGB format: that swapchain
	    // alone keeps the UNORM substitution.
	    {"sRGB with storage use", VK_FORMAT_R8G8B8A8_SRGB,
	     KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS, VK_FORMAT_R8G8B8A8_UNORM, false},
	    {"UNORM", VK_FORMAT_B8G8R8A8_UNORM, KVB_SWAPCHAIN_USAGE_COLOR, VK_FORMAT_B8G8R8A8_UNORM, false},
	    {"unknown value", 12345, KVB_SWAPCHAIN_USAGE_COLOR, VK_FORMAT_R8G8B8A8_UNORM, false},
	};
	for (const row &r : rows) {
		kvb_swapchain_create_info info = {};
		info.bits = r.bits;
		info.format = r.format;
		info.width = 32;
		info.height = 32;
		kvb_swapchain *sc = nullptr;
		ASSERT_EQ(xc()->create_swapchain(xc(), &info, &sc), KVB_SUCCESS) << r.label;
		comp_vk_native_swapchain *s = vkn_swapchain(sc);
		EXPECT_EQ(s->image_format, r.image_format) << r.label;
		EXPECT_EQ(s->true_format, r.true_format) << r.label;
		// The OpenXR layer reads the images right after the operation slots.
		const uint64_t *handed_out = reinterpret_cast<const uint64_t *>(reinterpret_cast<const char *>(sc) +
		                                                                sizeof(kvb_swapchain));
		for (uint32_t i = 0; i < sc->image_count; i++) {
			EXPECT_EQ(handed_out[i], (uint64_t)(uintptr_t)s->images[i].image) << r.label << ", image " << i;
		}
		kvb_swapchain_reference(&sc, nullptr);
	}
}

/*
 *
 * The atlas, as the capture reads it.
 *
 */

// Each view lands in its tile, whether it is copied (same size and format)
// or scaled and converted by a blit.
TEST_F(VkNative, TwoViewsLandInTheirTiles)
{
	make(nullptr);
	struct row
	{
		const char *label;
		VkFormat format;
		uint32_t w, h;
	} rows[] = {
	    {"same size and format", VK_FORMAT_B8G8R8A8_UNORM, 320, 360},
	    {"half size", VK_FORMAT_B8G8R8A8_UNORM, 160, 180},
	    {"other channel order", VK_FORMAT_R8G8B8A8_UNORM, 320, 360},
	};
	for (const row &r : rows) {
		kvb_swapchain *left = swapchain(r.format, r.w, r.h, RED);
		kvb_swapchain *right = swapchain(r.format, r.w, r.h, GREEN);
		vkn_test_cycle_image(left);
		vkn_test_cycle_image(right);
		ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, r.w, r.h), {left, right}}}), KVB_SUCCESS) << r.label;
		EXPECT_FALSE(c()->renderer->last_draw_composed) << r.label << ": one UNORM projection goes the blit path";
		int w = 0, h = 0;
		std::vector<uint8_t> px = capture("tiles", &w, &h);
		ASSERT_EQ(w, 640) << r.label;
		ASSERT_EQ(h, 360) << r.label;
		EXPECT_RGB_NEAR(at(px, w, 10, 10), (rgba{255, 0, 0, 255}), 1, r.label << ", left tile");
		EXPECT_RGB_NEAR(at(px, w, 318, 350), (rgba{255, 0, 0, 255}), 1, r.label << ", left tile, inner edge");
		EXPECT_RGB_NEAR(at(px, w, 322, 10), (rgba{0, 255, 0, 255}), 1, r.label << ", right tile");
		EXPECT_RGB_NEAR(at(px, w, 630, 350), (rgba{0, 255, 0, 255}), 1, r.label << ", right tile, far corner");
	}
}

TEST_F(VkNative, OneViewFillsTheUsedArea)
{
	make(nullptr);
	kvb_swapchain *mono = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 200, 100, BLUE);
	vkn_test_cycle_image(mono);
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(1, 200, 100), {mono}}}), KVB_SUCCESS);
	EXPECT_EQ(c()->layout.view_count, 1u);
	int w = 0, h = 0;
	std::vector<uint8_t> px = capture("mono", &w, &h);
	ASSERT_EQ(w, 640);
	for (int x : {2, 320, 637}) {
		EXPECT_RGB_NEAR(at(px, w, x, 180), (rgba{0, 0, 255, 255}), 1, "x " << x);
	}
}

// Layers compose in submission order; blending happens on linear values
// (the compose target's view is _SRGB) and the atlas keeps encoded bytes.
TEST_F(VkNative, LayerOrderAndBlending)
{
	make(nullptr);
	const float half_blue_premultiplied[4] = {0.0f, 0.0f, 0.5f, 0.5f};
	kvb_swapchain *red = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	kvb_swapchain *green = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, GREEN);
	kvb_swapchain *veil = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, half_blue_premultiplied);
	for (kvb_swapchain *sc : {red, green, veil}) {
		vkn_test_cycle_image(sc);
	}
	const uint32_t alpha = KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
	struct row
	{
		const char *label;
		std::vector<vkn_test_layer> layers;
		rgba expected;
	} rows[] = {
	    {"green over red", {{vkn_test_projection(2, 320, 360), {red, red}}, {vkn_test_projection(2, 320, 360), {green, green}}},
	     {0, 255, 0, 255}},
	    {"red over green", {{vkn_test_projection(2, 320, 360), {green, green}}, {vkn_test_projection(2, 320, 360), {red, red}}},
	     {255, 0, 0, 255}},
	    // Linear 0.5 red + 0.5 blue, encoded: 188.
	    {"premultiplied half blue over red",
	     {{vkn_test_projection(2, 320, 360), {red, red}}, {vkn_test_projection(2, 320, 360, alpha), {veil, veil}}},
	     {188, 0, 188, 255}},
	};
	for (const row &r : rows) {
		ASSERT_EQ(vkn_test_frame(xc(), r.layers), KVB_SUCCESS) << r.label;
		EXPECT_TRUE(c()->renderer->last_draw_composed) << r.label;
		int w = 0, h = 0;
		std::vector<uint8_t> px = capture("order", &w, &h);
		ASSERT_EQ(w, 640) << r.label;
		EXPECT_RGB_NEAR(at(px, w, 100, 100), r.expected, 2, r.label << ", left tile");
		EXPECT_RGB_NEAR(at(px, w, 500, 300), r.expected, 2, r.label << ", right tile");
	}
}

// An _SRGB source is decoded on sampling and encoded again by the compose
// target's view: its bytes reach the atlas unchanged.
TEST_F(VkNative, SrgbSourceKeepsItsBytes)
{
	make(nullptr);
	// 0.2158 linear is byte 128 encoded.
	const float mid[4] = {0.2158f, 0.2158f, 0.2158f, 1.0f};
	kvb_swapchain *srgb = swapchain(VK_FORMAT_B8G8R8A8_SRGB, 320, 360, mid);
	vkn_test_cycle_image(srgb);
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {srgb, srgb}}}), KVB_SUCCESS);
	EXPECT_TRUE(c()->renderer->last_draw_composed) << "an _SRGB source goes through the compose pass";
	int w = 0, h = 0;
	std::vector<uint8_t> px = capture("srgb", &w, &h);
	ASSERT_EQ(w, 640);
	EXPECT_RGB_NEAR(at(px, w, 160, 180), (rgba{128, 128, 128, 255}), 2, "left tile");
}

// A quad in front of the viewer lands in the middle of each tile; behind
// the viewer it is not drawn; cylinders are not drawn into the atlas.
TEST_F(VkNative, QuadPlacementAndFacing)
{
	make(nullptr);
	kvb_swapchain *bg = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, BLACK);
	kvb_swapchain *quad = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 64, 64, WHITE);
	vkn_test_cycle_image(bg);
	vkn_test_cycle_image(quad);
	auto quad_layer = [](float z, float yaw_w, float yaw_y, uint32_t visibility) {
		kvb_layer_data d = {};
		d.type = KVB_LAYER_QUAD;
		d.quad.visibility = visibility;
		d.quad.sub.rect = {0, 0, 64, 64};
		d.quad.pose.orientation.w = yaw_w;
		d.quad.pose.orientation.y = yaw_y;
		d.quad.pose.position.z = z;
		d.quad.size.x = 0.5f;
		d.quad.size.y = 0.5f;
		return d;
	};
	struct row
	{
		const char *label;
		kvb_layer_data quad;
		uint32_t type;
		bool left_white;
		bool right_white;
	} rows[] = {
	    {"facing, both eyes", quad_layer(-1.0f, 1.0f, 0.0f, KVB_LAYER_EYE_VISIBILITY_BOTH), KVB_LAYER_QUAD, true, true},
	    {"facing, left eye only", quad_layer(-1.0f, 1.0f, 0.0f, KVB_LAYER_EYE_VISIBILITY_LEFT_BIT), KVB_LAYER_QUAD,
	     true, false},
	    {"turned away", quad_layer(-1.0f, 0.0f, 1.0f, KVB_LAYER_EYE_VISIBILITY_BOTH), KVB_LAYER_QUAD, false, false},
	    {"as a cylinder", quad_layer(-1.0f, 1.0f, 0.0f, KVB_LAYER_EYE_VISIBILITY_BOTH), KVB_LAYER_CYLINDER, false,
	     false},
	};
	for (row &r : rows) {
		r.quad.type = r.type;
		ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {bg, bg}}, {r.quad, {quad}}}),
		          KVB_SUCCESS)
		    << r.label;
		int w = 0, h = 0;
		std::vector<uint8_t> px = capture("quad", &w, &h);
		ASSERT_EQ(w, 640) << r.label;
		const rgba white = {255, 255, 255, 255};
		const rgba black = {0, 0, 0, 255};
		EXPECT_RGB_NEAR(at(px, w, 160, 180), r.left_white ? white : black, 2, r.label << ", left centre");
		EXPECT_RGB_NEAR(at(px, w, 480, 180), r.right_white ? white : black, 2, r.label << ", right centre");
		// A 0.5 m quad at 1 m with a 90 degree view spans the middle quarter.
		EXPECT_RGB_NEAR(at(px, w, 20, 20), black, 2, r.label << ", left corner");
		EXPECT_RGB_NEAR(at(px, w, 160 + 60, 180), black, 2, r.label << ", left tile beyond the quad");
	}
}

// An equirect2 layer that spans the whole sphere fills the view it is
// visible to.
TEST_F(VkNative, Equirect2CoversItsView)
{
	make(nullptr);
	kvb_swapchain *bg = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, BLACK);
	kvb_swapchain *sky = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 64, 32, BLUE);
	vkn_test_cycle_image(bg);
	vkn_test_cycle_image(sky);
	kvb_layer_data d = {};
	d.type = KVB_LAYER_EQUIRECT2;
	d.equirect2.visibility = KVB_LAYER_EYE_VISIBILITY_RIGHT_BIT;
	d.equirect2.sub.rect = {0, 0, 64, 32};
	d.equirect2.pose.orientation.w = 1.0f;
	d.equirect2.radius = 0.0f; // infinite
	d.equirect2.central_horizontal_angle = 6.2831853f;
	d.equirect2.upper_vertical_angle = 1.5707963f;
	d.equirect2.lower_vertical_angle = -1.5707963f;
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {bg, bg}}, {d, {sky}}}), KVB_SUCCESS);
	EXPECT_TRUE(c()->renderer->last_draw_composed);
	int w = 0, h = 0;
	std::vector<uint8_t> px = capture("equirect", &w, &h);
	ASSERT_EQ(w, 640);
	EXPECT_RGB_NEAR(at(px, w, 160, 180), (rgba{0, 0, 0, 255}), 2, "left view: not visible to it");
	for (int x : {330, 480, 630}) {
		for (int y : {10, 180, 350}) {
			EXPECT_RGB_NEAR(at(px, w, x, y), (rgba{0, 0, 255, 255}), 2, "right view at " << x << "," << y);
		}
	}
}

// An equirect2 layer covers only its angular window, above or below the
// horizon as its angles say, also through a view whose field of view is not
// symmetric about the horizon (its top row looks along the upper edge).
TEST_F(VkNative, Equirect2CoversOnlyItsAngularWindow)
{
	const float deg = 0.01745329f;
	struct row
	{
		const char *label;
		float fov_up, fov_down;
		float upper, lower;
		std::vector<std::pair<int, bool>> rows; // tile row -> layer visible there
	} cases[] = {
	    {"upper hemisphere, symmetric view", 45 * deg, -45 * deg, 90 * deg, 0.0f, {{20, true}, {160, true}, {200, false}, {340, false}}},
	    {"lower hemisphere, symmetric view", 45 * deg, -45 * deg, 0.0f, -90 * deg, {{20, false}, {160, false}, {200, true}, {340, true}}},
	    // Top row at +10 degrees, bottom at -60: the horizon is at row
	    // 360 * tan 10 / (tan 10 + tan 60), about 33.
	    {"upper hemisphere, view mostly below the horizon", 10 * deg, -60 * deg, 90 * deg, 0.0f, {{10, true}, {60, false}, {180, false}, {340, false}}},
	};
	make(nullptr);
	kvb_swapchain *bg = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, BLACK);
	kvb_swapchain *sky = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 64, 32, BLUE);
	vkn_test_cycle_image(bg);
	vkn_test_cycle_image(sky);
	for (const row &r : cases) {
		kvb_layer_data proj = vkn_test_projection(2, 320, 360);
		for (uint32_t k = 0; k < 2; k++) {
			proj.proj.v[k].fov.angle_up = r.fov_up;
			proj.proj.v[k].fov.angle_down = r.fov_down;
		}
		kvb_layer_data d = {};
		d.type = KVB_LAYER_EQUIRECT2;
		d.equirect2.visibility = KVB_LAYER_EYE_VISIBILITY_BOTH;
		d.equirect2.sub.rect = {0, 0, 64, 32};
		d.equirect2.pose.orientation.w = 1.0f;
		d.equirect2.radius = 0.0f;
		d.equirect2.central_horizontal_angle = 6.2831853f;
		d.equirect2.upper_vertical_angle = r.upper;
		d.equirect2.lower_vertical_angle = r.lower;
		ASSERT_EQ(vkn_test_frame(xc(), {{proj, {bg, bg}}, {d, {sky}}}), KVB_SUCCESS) << r.label;
		int w = 0, h = 0;
		std::vector<uint8_t> px = capture("equirect_window", &w, &h);
		ASSERT_EQ(w, 640) << r.label;
		for (const auto &[y, visible] : r.rows) {
			for (int x : {160, 480}) {
				const rgba want = visible ? rgba{0, 0, 255, 255} : rgba{0, 0, 0, 255};
				EXPECT_RGB_NEAR(at(px, w, x, y), want, 2, r.label << " at " << x << "," << y);
			}
		}
	}
}

// A 3D zone lands in its window rectangle scaled into each view's tile; the
// rest of the atlas is cleared transparent.
TEST_F(VkNative, ZoneLandsInItsRectangle)
{
	make(nullptr);
	kvb_swapchain *zone = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, GREEN);
	vkn_test_cycle_image(zone);
	kvb_layer_data d = vkn_test_projection(2, 320, 360);
	d.type = KVB_LAYER_ZONE_3D;
	for (uint32_t k = 0; k < 2; k++) {
		d.zone_3d.v[k] = d.proj.v[k];
	}
	// The right half of a 640 x 360 window: the right half of each tile.
	d.zone_3d.zone_rect = {320, 0, 320, 360};
	ASSERT_EQ(vkn_test_frame(xc(), {{d, {zone, zone}}}), KVB_SUCCESS);
	EXPECT_TRUE(c()->renderer->last_draw_composed);
	int w = 0, h = 0;
	std::vector<uint8_t> px = capture("zone", &w, &h);
	ASSERT_EQ(w, 640);
	const rgba green = {0, 255, 0, 255};
	const rgba black = {0, 0, 0, 255};
	EXPECT_RGB_NEAR(at(px, w, 80, 180), black, 1, "left tile, outside the zone");
	EXPECT_RGB_NEAR(at(px, w, 240, 180), green, 1, "left tile, inside the zone");
	EXPECT_RGB_NEAR(at(px, w, 400, 180), black, 1, "right tile, outside the zone");
	EXPECT_RGB_NEAR(at(px, w, 560, 180), green, 1, "right tile, inside the zone");
}

/*
 *
 * Weave and present.
 *
 */

TEST_F(VkNative, DisplayProcessorWeavesEveryFrame)
{
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	ASSERT_NE(g_fake, nullptr);
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	for (int i = 0; i < 3; i++) {
		vkn_test_cycle_image(sc);
		ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	}
	EXPECT_EQ(g_fake->process_calls, 3u);
	EXPECT_EQ(c()->present_count, 3u);
	EXPECT_EQ(c()->target->presents, 3u);
	EXPECT_EQ(c()->unwoven_frames, 0u);
	EXPECT_EQ(g_fake->tile_width, 320u);
	EXPECT_EQ(g_fake->tile_height, 360u);
	EXPECT_EQ(g_fake->tile_columns, 2u);
	EXPECT_EQ(g_fake->tile_rows, 1u);
	EXPECT_EQ(g_fake->encoding_calls, 1u) << "the encoding is declared once, not every frame";
	EXPECT_EQ(g_fake->canvas_width, 640u) << "the canvas is the window's client area";
	EXPECT_EQ(g_fake->canvas_height, 360u);
	EXPECT_EQ(g_fake->origin_calls, 1u) << "the present origin is told when it changes, not every frame";
	EXPECT_EQ(g_fake->origin_x, 0);
	EXPECT_EQ(g_fake->origin_y, 0);
	EXPECT_EQ(g_fake->last_encoding, (uint32_t)KVB_DP_ATLAS_ENCODING_SRGB);
	const int destroyed = g_fake_destroyed;
	TearDown();
	EXPECT_EQ(g_fake_destroyed, destroyed + 1) << "the compositor destroys its display processor";
}

// The simulated display's processor weaves the 2 x 1 atlas into the target:
// anaglyph takes red from the left view and green and blue from the right.
TEST_F(VkNative, SimulatedDisplayWeaveReachesTheTarget)
{
	g_vkn_sim_tap = true;
	make(reinterpret_cast<kvb_dp_factory>(vkn_sim_factory));
	ASSERT_NE(g_vkn_sim, nullptr);
	kvb_swapchain *left = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, WHITE);
	kvb_swapchain *right = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, BLACK);
	vkn_test_cycle_image(left);
	vkn_test_cycle_image(right);
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {left, right}}}), KVB_SUCCESS);
	ASSERT_EQ(g_vkn_sim->weaves, 1u);
	ASSERT_NE(g_vkn_sim->buffer, VK_NULL_HANDLE);
	void *mapped = nullptr;
	ASSERT_EQ(c()->vk.vkMapMemory(c()->vk.device, g_vkn_sim->memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
	const uint8_t *bgra = static_cast<const uint8_t *>(mapped);
	const uint32_t w = g_vkn_sim->width;
	for (uint32_t x : {10u, w / 2, w - 10}) {
		const uint8_t *p = &bgra[((size_t)(g_vkn_sim->height / 2) * w + x) * 4];
		EXPECT_NEAR(p[2], 255, 2) << "red from the left view, x " << x;
		EXPECT_NEAR(p[1], 0, 2) << "green from the right view, x " << x;
		EXPECT_NEAR(p[0], 0, 2) << "blue from the right view, x " << x;
	}
	c()->vk.vkUnmapMemory(c()->vk.device, g_vkn_sim->memory);
	EXPECT_EQ(c()->present_count, 1u);
}

// A window resized between frames: the target follows at the next
// begin_frame, the display processor weaves at the new size and frames keep
// presenting.
TEST_F(VkNative, WindowResizeRecreatesTheTarget)
{
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	vkn_test_cycle_image(sc);
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	const uint32_t generation = c()->target->generation;
	SetWindowPos(app->hwnd, nullptr, 0, 0, 400, 300, SWP_NOZORDER | SWP_NOMOVE);
	MSG msg;
	while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
		DispatchMessageA(&msg);
	}
	vkn_test_cycle_image(sc);
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	EXPECT_EQ(c()->output_width, 400u);
	EXPECT_EQ(c()->output_height, 300u);
	EXPECT_EQ(c()->target->width, 400u);
	EXPECT_EQ(c()->target->height, 300u);
	EXPECT_GT(c()->target->generation, generation);
	EXPECT_EQ(c()->present_count, 2u);
	EXPECT_EQ(g_fake->process_calls, 2u);
	// The atlas never shrinks: the smaller used area is woven from an input
	// image of exactly its size.
	EXPECT_EQ(g_fake->tile_width, 200u);
	EXPECT_EQ(g_fake->tile_height, 300u);
	EXPECT_EQ(c()->renderer->atlas_width, 640u);
	EXPECT_EQ(c()->dp_input.width, 400u);
	EXPECT_EQ(c()->dp_input.height, 300u);
}

// A weaver loads the target and draws only inside the canvas: every pixel
// it leaves holds opaque black, never what the acquired image held from an
// earlier frame (a sentinel every image was painted with). Rows: a window
// narrowed as the weave begins (its target image already acquired at the
// old size), so the canvas is smaller than the target;
// a processor that skips a region of the canvas.
TEST_F(VkNative, PixelsTheWeaveLeavesAreDefined)
{
	struct row
	{
		const char *name;
		bool narrow_window;
		fake_paint paint;
	};
	const row rows[] = {
	    {"a canvas narrower than the target", true, fake_paint::canvas},
	    {"a region the processor skips", false, fake_paint::canvas_left_half},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		TearDown();
		SetUp();
		g_fake_config.loads = true;
		make(reinterpret_cast<kvb_dp_factory>(fake_factory));
		ASSERT_NE(g_fake, nullptr);
		kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
		g_fake_paint = fake_paint::target_sentinel;
		for (uint32_t i = 0; i < 2 * VKN_MAX_IMAGES; i++) {
			vkn_test_cycle_image(sc);
			ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
		}
		const uint32_t w = c()->target->width;
		const uint32_t h = c()->target->height;
		ASSERT_EQ(w, 640u);
		g_fake_paint = r.paint;
		g_fake_window = app->hwnd;
		g_fake_narrow_to = r.narrow_window ? 480 : 0;
		vkn_test_cycle_image(sc);
		ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
		g_fake_narrow_to = 0;
		ASSERT_FALSE(g_fake->tap_size_changed) << "the target kept its size through the frame";
		ASSERT_NE(g_fake->tap, VK_NULL_HANDLE);
		const uint32_t painted = r.narrow_window ? g_fake->canvas_width : g_fake->canvas_width / 2;
		if (r.narrow_window) {
			ASSERT_EQ(g_fake->canvas_width, 480u) << "the canvas is the narrowed window";
		}
		void *mapped = nullptr;
		ASSERT_EQ(c()->vk.vkMapMemory(c()->vk.device, g_fake->tap_memory, 0, VK_WHOLE_SIZE, 0, &mapped),
		          VK_SUCCESS);
		const uint8_t *bgra = static_cast<const uint8_t *>(mapped);
		auto px = [&](uint32_t x, uint32_t y) {
			const uint8_t *p = &bgra[((size_t)y * w + x) * 4];
			return rgba{p[2], p[1], p[0], p[3]};
		};
		const rgba red = px(painted / 2, h / 2);
		EXPECT_EQ(red.r, 255);
		EXPECT_EQ(red.b, 0) << "inside, what the processor drew";
		for (uint32_t x : {painted, (painted + w) / 2, w - 1}) {
			for (uint32_t y : {0u, h / 2, h - 1}) {
				const rgba p = px(x, y);
				EXPECT_EQ(p.r, 0) << "outside at " << x << "," << y << " (255 is the earlier frame's sentinel)";
				EXPECT_EQ(p.g, 0) << x << "," << y;
				EXPECT_EQ(p.b, 0) << x << "," << y;
				EXPECT_EQ(p.a, 255) << x << "," << y;
			}
		}
		c()->vk.vkUnmapMemory(c()->vk.device, g_fake->tap_memory);
	}
	g_fake_paint = fake_paint::canvas;
}

// Frames the display processor drops are cleared and shown but not counted;
// the run ends with the first frame it weaves again.
TEST_F(VkNative, DroppedFramesAreNotCounted)
{
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	const bool script[] = {false, true, true, false, true, false};
	for (bool drop : script) {
		g_fake_drop = drop;
		vkn_test_cycle_image(sc);
		EXPECT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	}
	g_fake_drop = false;
	EXPECT_EQ(c()->frames_dropped, 3u);
	EXPECT_EQ(c()->drop_runs, 2u);
	EXPECT_FALSE(c()->in_drop_run);
	EXPECT_EQ(c()->present_count, 3u) << "only woven frames count";
	EXPECT_EQ(c()->target->presents, 3u) << "dropped frames are presented uncounted";
	EXPECT_EQ(g_fake->process_calls, 6u);
}

// HVN_VK_ATLAS_ENCODING beginning with "o" (own process): the encoding
// is never declared to the display processor.
TEST_F(VkNative, EncodingSwitchOffNeverDeclares)
{
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	for (int i = 0; i < 2; i++) {
		vkn_test_cycle_image(sc);
		ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	}
	EXPECT_EQ(g_fake->process_calls, 2u);
	EXPECT_EQ(g_fake->encoding_calls, 0u);
	EXPECT_EQ(c()->atlas_encoding_declared, -1);
}

// A 32 x 32 window-pixel 2D panel over the top-left corner, whole image.
kvb_layer_data
panel_layer()
{
	kvb_layer_data l2d = {};
	l2d.type = KVB_LAYER_LOCAL_2D;
	l2d.local_2d.sub.norm_rect = {0.0f, 0.0f, 1.0f, 1.0f};
	l2d.local_2d.rect = {0, 0, 32, 32};
	return l2d;
}

// Trigger files order captures: this executable's atlas trigger writes the
// finished atlas, the composite-tap trigger the woven target of a frame with
// 2D content composed over the weave; each trigger is consumed by the frame
// that serves it.
TEST_F(VkNative, CaptureTriggersWriteTheAtlasAndTheWovenTarget)
{
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	kvb_swapchain *left = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, BLUE);
	kvb_swapchain *right = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, GREEN);
	kvb_swapchain *panel = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 32, 32, WHITE);
	kvb_layer_data l2d = panel_layer();
	const std::string atlas_trigger = vkn_test_temp_file("halvorn_atlas_trigger.comp_vk_native_test");
	const std::string atlas_png = vkn_test_temp_file("halvorn_atlas.comp_vk_native_test.png");
	const std::string tap_trigger = vkn_test_temp_file("halvorn_composite_tap_trigger");
	const std::string tap_png = vkn_test_temp_file("halvorn_tap_target.png");
	DeleteFileA(atlas_png.c_str());
	DeleteFileA(tap_png.c_str());
	for (const std::string &t : {atlas_trigger, tap_trigger}) {
		HANDLE h = CreateFileA(t.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
		ASSERT_NE(h, INVALID_HANDLE_VALUE) << t;
		CloseHandle(h);
	}
	vkn_test_cycle_image(left);
	vkn_test_cycle_image(right);
	l2d.local_2d.sub.image_index = vkn_test_cycle_image(panel);
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {left, right}}, {l2d, {panel}}}),
	          KVB_SUCCESS);
	EXPECT_FALSE(vkn_test_file_exists(atlas_trigger)) << "the atlas trigger is consumed";
	EXPECT_FALSE(vkn_test_file_exists(tap_trigger)) << "the tap trigger is consumed";

	int w = 0, h = 0, n = 0;
	unsigned char *atlas = stbi_load(atlas_png.c_str(), &w, &h, &n, 4);
	ASSERT_NE(atlas, nullptr) << atlas_png;
	EXPECT_EQ(w, 640);
	EXPECT_EQ(h, 360);
	EXPECT_NEAR(atlas[(180 * w + 100) * 4 + 2], 255, 1) << "left view blue";
	EXPECT_NEAR(atlas[(180 * w + 500) * 4 + 1], 255, 1) << "right view green";
	stbi_image_free(atlas);

	// The scripted display processor weaves by clearing the target red.
	unsigned char *woven = stbi_load(tap_png.c_str(), &w, &h, &n, 4);
	ASSERT_NE(woven, nullptr) << tap_png;
	EXPECT_EQ((uint32_t)w, c()->target->width);
	EXPECT_EQ((uint32_t)h, c()->target->height);
	EXPECT_NEAR(woven[(h / 2 * w + w / 2) * 4 + 0], 255, 1);
	EXPECT_NEAR(woven[(h / 2 * w + w / 2) * 4 + 1], 0, 1);
	EXPECT_NEAR(woven[(h / 2 * w + w / 2) * 4 + 2], 0, 1);
	stbi_image_free(woven);
	DeleteFileA(atlas_png.c_str());
	DeleteFileA(tap_png.c_str());

	// Without triggers the next frame writes nothing.
	vkn_test_cycle_image(left);
	vkn_test_cycle_image(right);
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {left, right}}}), KVB_SUCCESS);
	EXPECT_FALSE(vkn_test_file_exists(atlas_png));
	EXPECT_FALSE(vkn_test_file_exists(tap_png));
}

// Without a window of the application's the compositor makes its own (it
// starts borderless over its monitor) and presents into its client area;
// closing it ends the session through wait_frame.
TEST_F(VkNative, OwnWindowPresentsAndItsCloseEndsTheSession)
{
	ASSERT_EQ(app->create_compositor(reinterpret_cast<kvb_dp_factory>(fake_factory), &xcn, true), KVB_SUCCESS);
	ASSERT_NE(c()->own_window, nullptr);
	ASSERT_NE(c()->hwnd, nullptr);
	EXPECT_NE(c()->hwnd, (void *)app->hwnd);
	RECT rc = {};
	GetClientRect((HWND)c()->hwnd, &rc);
	EXPECT_GT(rc.right - rc.left, 0);
	EXPECT_EQ((uint32_t)(rc.right - rc.left), c()->output_width);
	EXPECT_EQ((uint32_t)(rc.bottom - rc.top), c()->output_height);
	EXPECT_EQ(c()->target->width, c()->output_width);
	EXPECT_EQ(c()->target->height, c()->output_height);
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	vkn_test_cycle_image(sc);
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	EXPECT_EQ(c()->present_count, 1u);

	PostMessageA((HWND)c()->hwnd, WM_CLOSE, 0, 0);
	kvb_result xret = KVB_SUCCESS;
	for (int i = 0; i < 200 && xret == KVB_SUCCESS; i++) {
		int64_t id = 0, display = 0, period = 0;
		xret = xc()->wait_frame(xc(), &id, &display, &period);
		if (xret == KVB_SUCCESS) {
			xc()->begin_frame(xc(), id);
			xc()->discard_frame(xc(), id);
			Sleep(10);
		}
	}
	EXPECT_EQ(xret, KVB_ERROR_COMPOSITOR_WINDOW_CLOSED);
}

struct unwoven_row
{
	const char *label;
	kvb_dp_factory factory;
	fake_config config;
};

// Without a usable display processor the compositor keeps running and
// shows the atlas unwoven.
TEST_F(VkNative, FramesFlowUnwovenWithoutAUsableDisplayProcessor)
{
	unwoven_row rows[] = {
	    {"no factory", nullptr, {}},
	    {"failing factory", reinterpret_cast<kvb_dp_factory>(vkn_test_failing_factory), {}},
	    {"neither render pass nor own submission", reinterpret_cast<kvb_dp_factory>(fake_factory), {true, false, nullptr}},
	    {"no destroy slot", reinterpret_cast<kvb_dp_factory>(fake_factory), {false, true, nullptr}},
	};
	for (const unwoven_row &r : rows) {
		g_fake_config = r.config;
		g_fake = nullptr;
		make(r.factory);
		kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, GREEN);
		for (int i = 0; i < 3; i++) {
			vkn_test_cycle_image(sc);
			EXPECT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS) << r.label;
		}
		EXPECT_EQ(c()->present_count, 3u) << r.label;
		EXPECT_EQ(c()->unwoven_frames, 3u) << r.label;
		if (g_fake != nullptr) {
			EXPECT_EQ(g_fake->process_calls, 0u) << r.label;
		}
		if (r.config.null_destroy) {
			// The compositor dropped it without calling into it: free it here.
			ASSERT_NE(g_fake, nullptr);
			EXPECT_EQ(c()->dp, nullptr);
			g_fake->vk->vkDestroyRenderPass(g_fake->vk->device, g_fake->rp, nullptr);
			delete g_fake;
			g_fake = nullptr;
		}
		TearDown();
		SetUp();
	}
}

/*
 *
 * Zero-copy frames: the application's own atlas-shaped image as the atlas.
 *
 */

// An _SRGB swapchain is eligible when it is backed by UNORM images
// (HVN_VK_SWAPCHAIN_TRUE_FORMAT=0): these cases run in a process of their
// own with that switch.
class VkNativeZeroCopy : public VkNative
{
};

// Two views tiled side by side over one 640 x 360 image: the 3D mode's atlas.
kvb_layer_data
atlas_shaped_projection(uint32_t image_index)
{
	kvb_layer_data d = vkn_test_projection(2, 320, 360);
	for (uint32_t k = 0; k < 2; k++) {
		d.proj.v[k].sub.image_index = image_index;
		d.proj.v[k].sub.rect = {(int32_t)(320 * k), 0, 320, 360};
		d.proj.v[k].sub.norm_rect = {0.5f * (float)k, 0.0f, 0.5f, 1.0f};
	}
	return d;
}

// An atlas-shaped frame passes the application's image through only when a
// display processor weaves it; shown unwoven, this frame's atlas is drawn,
// or the screen would keep showing an older one.
TEST_F(VkNativeZeroCopy, OnlyWithAProcessorThatWeaves)
{
	unwoven_row rows[] = {
	    {"no factory", nullptr, {}},
	    {"neither render pass nor own submission", reinterpret_cast<kvb_dp_factory>(fake_factory), {true, false, nullptr}},
	    {"a processor with a render pass", reinterpret_cast<kvb_dp_factory>(fake_factory), {}},
	};
	for (const unwoven_row &r : rows) {
		g_fake_config = r.config;
		make(r.factory);
		const bool weaves = r.factory != nullptr && !r.config.no_render_pass;
		kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_SRGB, 640, 360, GREEN);
		const float *colors[] = {GREEN, BLUE};
		for (const float *color : colors) {
			vkn_test_fill(c(), sc, color);
			const uint32_t index = vkn_test_cycle_image(sc);
			ASSERT_EQ(vkn_test_frame(xc(), {{atlas_shaped_projection(index), {sc, sc}}}), KVB_SUCCESS) << r.label;
			EXPECT_EQ(c()->frame_atlas.zero_copy, weaves) << r.label;
			if (!weaves) {
				EXPECT_EQ(c()->frame_atlas.image, c()->renderer->atlas) << r.label << ": the presented atlas";
			}
			int w = 0, h = 0;
			std::vector<uint8_t> px = capture("zero_copy", &w, &h);
			ASSERT_EQ(w, 640) << r.label;
			const rgba expected = color == GREEN ? rgba{0, 255, 0, 255} : rgba{0, 0, 255, 255};
			EXPECT_RGB_NEAR(at(px, w, 100, 180), expected, 2, r.label);
			EXPECT_RGB_NEAR(at(px, w, 500, 180), expected, 2, r.label);
		}
		EXPECT_EQ(c()->present_count, 2u) << r.label;
		TearDown();
		SetUp();
	}
}

// Every layout transition recorded on one image, in recording order.
struct transition
{
	VkImageLayout from, to;
	VkAccessFlags src_access;
};
PFN_vkCmdPipelineBarrier g_real_barrier = nullptr;
VkImage g_watched_image = VK_NULL_HANDLE;
std::vector<transition> g_transitions;

VKAPI_ATTR void VKAPI_CALL
recording_barrier(VkCommandBuffer cmd,
                  VkPipelineStageFlags src_stage,
                  VkPipelineStageFlags dst_stage,
                  VkDependencyFlags flags,
                  uint32_t memory_count,
                  const VkMemoryBarrier *memory,
                  uint32_t buffer_count,
                  const VkBufferMemoryBarrier *buffers,
                  uint32_t image_count,
                  const VkImageMemoryBarrier *images)
{
	for (uint32_t i = 0; i < image_count; i++) {
		if (images[i].image == g_watched_image) {
			g_transitions.push_back({images[i].oldLayout, images[i].newLayout, images[i].srcAccessMask});
		}
	}
	g_real_barrier(cmd, src_stage, dst_stage, flags, memory_count, memory, buffer_count, buffers, image_count,
	               images);
}

// The watched image's layout after its recorded transitions, each expected
// (what names the case) to start where the one before left it, the first
// where the application leaves its images: COLOR_ATTACHMENT_OPTIMAL.
VkImageLayout
watched_layout_after(const std::string &what)
{
	VkImageLayout layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
	for (size_t i = 0; i < g_transitions.size(); i++) {
		EXPECT_EQ(g_transitions[i].from, layout) << what << ", transition " << i;
		layout = g_transitions[i].to;
	}
	return layout;
}

// The application's image, passed through to the crop, the weave and the
// atlas capture, is read only after a transition that waits for its colour
// writes, each transition starts from the layout the last one left, and
// the image goes back to the application as a colour attachment.
TEST_F(VkNativeZeroCopy, TheApplicationsImageIsTransitionedAndHandedBack)
{
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_SRGB, 640, 360, GREEN);
	const std::string trigger = vkn_test_temp_file("halvorn_atlas_trigger.comp_vk_native_test");
	const std::string png = vkn_test_temp_file("halvorn_atlas.comp_vk_native_test.png");
	struct vk_bundle *vk = &c()->vk;
	g_real_barrier = vk->vkCmdPipelineBarrier;
	vk->vkCmdPipelineBarrier = recording_barrier;
	for (bool captured : {false, true}) {
		if (captured) {
			HANDLE h = CreateFileA(trigger.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
			                       nullptr);
			ASSERT_NE(h, INVALID_HANDLE_VALUE);
			CloseHandle(h);
		}
		const uint32_t index = vkn_test_cycle_image(sc);
		g_watched_image = vkn_swapchain_image(reinterpret_cast<comp_vk_native_swapchain *>(sc), index);
		g_transitions.clear();
		ASSERT_EQ(vkn_test_frame(xc(), {{atlas_shaped_projection(index), {sc, sc}}}), KVB_SUCCESS);
		ASSERT_TRUE(c()->frame_atlas.zero_copy);
		EXPECT_EQ(g_fake->process_calls, captured ? 2u : 1u);
		if (captured) {
			EXPECT_TRUE(vkn_test_file_exists(png)) << "the capture read the image";
			DeleteFileA(png.c_str());
		}
		ASSERT_FALSE(g_transitions.empty()) << "capture " << captured;
		EXPECT_NE(g_transitions[0].src_access & VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0u)
		    << "the first read waits for the application's colour writes";
		const VkImageLayout layout = watched_layout_after("capture " + std::to_string(captured));
		EXPECT_EQ(layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL) << "capture " << captured;
		if (captured) {
			EXPECT_GE(g_transitions.size(), 4u) << "the weave's pair and the capture's pair";
		}
	}
	vk->vkCmdPipelineBarrier = g_real_barrier;
}

// The weave framebuffer refused for one render pass; every blit recorded
// with its source and destination.
PFN_vkCreateFramebuffer g_real_create_framebuffer = nullptr;
PFN_vkCmdBlitImage g_real_blit = nullptr;
VkRenderPass g_refused_pass = VK_NULL_HANDLE;
std::vector<std::pair<VkImage, VkImage>> g_blits;

VKAPI_ATTR VkResult VKAPI_CALL
refusing_framebuffer(VkDevice device, const VkFramebufferCreateInfo *info, const VkAllocationCallbacks *a,
                     VkFramebuffer *out)
{
	if (info->renderPass == g_refused_pass) {
		return VK_ERROR_OUT_OF_DEVICE_MEMORY;
	}
	return g_real_create_framebuffer(device, info, a, out);
}

VKAPI_ATTR void VKAPI_CALL
recording_blit(VkCommandBuffer cmd, VkImage src, VkImageLayout src_layout, VkImage dst, VkImageLayout dst_layout,
               uint32_t count, const VkImageBlit *regions, VkFilter filter)
{
	g_blits.emplace_back(src, dst);
	g_real_blit(cmd, src, src_layout, dst, dst_layout, count, regions, filter);
}

// A zero-copy frame whose weave framebuffer cannot be made is shown
// unwoven from the application's image, which holds the frame's views: the
// renderer's atlas was not drawn for it. The image is read after its colour
// writes and handed back as a colour attachment, as after a weave.
TEST_F(VkNativeZeroCopy, AFailedFramebufferShowsTheApplicationsImageUnwoven)
{
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_SRGB, 640, 360, GREEN);
	struct vk_bundle *vk = &c()->vk;
	g_refused_pass = kvb_dp_vk_get_render_pass(c()->dp);
	ASSERT_NE(g_refused_pass, (VkRenderPass)VK_NULL_HANDLE);
	g_real_create_framebuffer = vk->vkCreateFramebuffer;
	g_real_blit = vk->vkCmdBlitImage;
	g_real_barrier = vk->vkCmdPipelineBarrier;
	vk->vkCreateFramebuffer = refusing_framebuffer;
	vk->vkCmdBlitImage = recording_blit;
	vk->vkCmdPipelineBarrier = recording_barrier;
	for (int frame = 0; frame < 2; frame++) {
		const uint32_t index = vkn_test_cycle_image(sc);
		const VkImage app_image = vkn_swapchain_image(reinterpret_cast<comp_vk_native_swapchain *>(sc), index);
		g_watched_image = app_image;
		g_transitions.clear();
		g_blits.clear();
		const uint64_t unwoven = c()->unwoven_frames;
		ASSERT_EQ(vkn_test_frame(xc(), {{atlas_shaped_projection(index), {sc, sc}}}), KVB_SUCCESS) << frame;
		ASSERT_TRUE(c()->frame_atlas.zero_copy) << frame;
		EXPECT_EQ(c()->unwoven_frames, unwoven + 1) << frame;
		const VkImage shown = c()->target->images[c()->target->current];
		bool from_app = false, from_atlas = false;
		for (const auto &b : g_blits) {
			from_app = from_app || (b.first == app_image && b.second == shown);
			from_atlas = from_atlas || (b.first == c()->renderer->atlas && b.second == shown);
		}
		EXPECT_TRUE(from_app) << "frame " << frame << ": the application's image is shown";
		EXPECT_FALSE(from_atlas) << "frame " << frame << ": the undrawn atlas is shown";
		ASSERT_FALSE(g_transitions.empty()) << frame;
		EXPECT_NE(g_transitions[0].src_access & VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0u) << frame;
		const VkImageLayout layout = watched_layout_after("frame " + std::to_string(frame));
		EXPECT_EQ(layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL) << frame;
	}
	vk->vkCreateFramebuffer = g_real_create_framebuffer;
	vk->vkCmdBlitImage = g_real_blit;
	vk->vkCmdPipelineBarrier = g_real_barrier;
}

// Command buffer allocations refused: from the start of a frame, or once
// the display processor has been entered in it.
PFN_vkAllocateCommandBuffers g_real_allocate = nullptr;
enum class refuse_allocation
{
	from_the_start,
	after_the_weave,
};
refuse_allocation g_refuse = refuse_allocation::from_the_start;
int g_entered_before = 0;

VKAPI_ATTR VkResult VKAPI_CALL
refusing_allocate(VkDevice device, const VkCommandBufferAllocateInfo *info, VkCommandBuffer *out)
{
	if (g_refuse == refuse_allocation::from_the_start ||
	    (g_fake != nullptr && g_fake->entered.load() > g_entered_before)) {
		return VK_ERROR_OUT_OF_DEVICE_MEMORY;
	}
	return g_real_allocate(device, info, out);
}

// A self-submitting processor's frame whose command buffers cannot be made
// never leaves the application's image or the target halfway: refused from
// the start, the frame fails before anything is recorded on the image; and
// once the processor has woven, nothing is left to make (the buffer that
// finishes the frame was made with the first), so the frame completes, the
// image handed back as a colour attachment. The next frame presents.
TEST_F(VkNativeZeroCopy, RefusedCommandBuffersLeaveNothingHalfway)
{
	struct row
	{
		const char *label;
		refuse_allocation refuse;
		bool completes;
		uint32_t presents; // by this frame
	} rows[] = {
	    {"refused from the start", refuse_allocation::from_the_start, false, 0},
	    {"refused after the weave", refuse_allocation::after_the_weave, true, 1},
	};
	for (const row &r : rows) {
		g_fake_config = fake_config{};
		g_fake_config.no_render_pass = true;
		g_fake_config.self_submits = true;
		make(reinterpret_cast<kvb_dp_factory>(fake_factory));
		kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_SRGB, 640, 360, GREEN);
		struct vk_bundle *vk = &c()->vk;
		g_real_allocate = vk->vkAllocateCommandBuffers;
		g_real_barrier = vk->vkCmdPipelineBarrier;
		vk->vkCmdPipelineBarrier = recording_barrier;
		const uint32_t index = vkn_test_cycle_image(sc);
		g_watched_image = vkn_swapchain_image(reinterpret_cast<comp_vk_native_swapchain *>(sc), index);
		g_transitions.clear();
		g_refuse = r.refuse;
		g_entered_before = g_fake->entered.load();
		vk->vkAllocateCommandBuffers = refusing_allocate;
		EXPECT_EQ(vkn_test_frame(xc(), {{atlas_shaped_projection(index), {sc, sc}}}) == KVB_SUCCESS, r.completes)
		    << r.label;
		vk->vkAllocateCommandBuffers = g_real_allocate;
		EXPECT_EQ(c()->present_count, r.presents) << r.label;
		const VkImageLayout layout = watched_layout_after(r.label);
		EXPECT_EQ(layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL) << r.label << ": the image is handed back";
		if (!r.completes) {
			EXPECT_TRUE(g_transitions.empty()) << r.label << ": nothing recorded on the image";
		}

		const uint32_t next = vkn_test_cycle_image(sc);
		EXPECT_EQ(vkn_test_frame(xc(), {{atlas_shaped_projection(next), {sc, sc}}}), KVB_SUCCESS) << r.label;
		EXPECT_EQ(c()->present_count, r.presents + 1) << r.label;
		vk->vkCmdPipelineBarrier = g_real_barrier;
		TearDown();
		SetUp();
	}
}

// A zero-copy frame whose weave the GPU does not finish within the bound
// (the pre-weave submission, or the processor's own weave drained after it)
// is not presented, and the application's image still goes back to the
// layout it came in, behind that work on the queue: the application's next
// use and the next weave find it as they expect (the layer reports a
// layout that differs otherwise).
TEST_F(VkNativeZeroCopy, AWeaveTheGpuDoesNotFinishStillHandsTheApplicationsImageBack)
{
	struct row
	{
		const char *label;
		bool queue_busy_before; // else the processor's own weave stays on the GPU
	} rows[] = {
	    {"the pre-weave submission", true},
	    {"the drain after the processor's weave", false},
	};
	for (const row &r : rows) {
		g_fake_config = fake_config{};
		g_fake_config.no_render_pass = true;
		g_fake_config.self_submits = true;
		make(reinterpret_cast<kvb_dp_factory>(fake_factory));
		kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_SRGB, 640, 360, GREEN);
		struct vk_bundle *vk = &c()->vk;
		g_real_barrier = vk->vkCmdPipelineBarrier;
		vk->vkCmdPipelineBarrier = recording_barrier;
		{
			vkn_gpu_gate gate(vk);
			const uint32_t index = vkn_test_cycle_image(sc);
			g_watched_image = vkn_swapchain_image(reinterpret_cast<comp_vk_native_swapchain *>(sc), index);
			g_transitions.clear();
			if (r.queue_busy_before) {
				vkn_submit_behind(vk, gate.sem);
			} else {
				g_fake->gate = gate.sem;
			}
			EXPECT_NE(vkn_test_frame(xc(), {{atlas_shaped_projection(index), {sc, sc}}}), KVB_SUCCESS) << r.label;
			g_fake->gate = VK_NULL_HANDLE;
			EXPECT_EQ(c()->present_count, 0u) << r.label;
			gate.release();
			EXPECT_FALSE(g_transitions.empty()) << r.label;
			EXPECT_EQ(watched_layout_after(r.label), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL)
			    << r.label << ": the image is handed back";
		}
		// The same image woven again.
		for (int frame = 0; frame < 3; frame++) {
			const uint32_t next = vkn_test_cycle_image(sc);
			EXPECT_EQ(vkn_test_frame(xc(), {{atlas_shaped_projection(next), {sc, sc}}}), KVB_SUCCESS) << r.label;
		}
		EXPECT_EQ(c()->present_count, 3u) << r.label;
		vk->vkCmdPipelineBarrier = g_real_barrier;
		TearDown();
		SetUp();
	}
}

/*
 *
 * Faults mended.
 *
 */

PFN_vkQueueSubmit g_real_submit = nullptr;
bool g_fail_fenced_submits = false;
uint32_t g_fenced_submits = 0;
VkFence g_weave_fence = VK_NULL_HANDLE;          // the fence of the weave's submissions
VkSemaphore g_failing_acquired = VK_NULL_HANDLE; // the target's acquire semaphore
uint32_t g_fenced_waits_for_acquired = 0;        // passed-on weave submissions that wait for it

// Fails (when asked) the weave's submissions, told apart by their fence
// (the renderer's draws carry fences of their own).
VKAPI_ATTR VkResult VKAPI_CALL
failing_submit(VkQueue queue, uint32_t count, const VkSubmitInfo *infos, VkFence fence)
{
	if (fence != VK_NULL_HANDLE && fence == g_weave_fence) {
		g_fenced_submits++;
		if (g_fail_fenced_submits) {
			return VK_ERROR_DEVICE_LOST;
		}
		for (uint32_t i = 0; i < count; i++) {
			for (uint32_t w = 0; w < infos[i].waitSemaphoreCount; w++) {
				g_fenced_waits_for_acquired += infos[i].pWaitSemaphores[w] == g_failing_acquired ? 1 : 0;
			}
		}
	}
	return g_real_submit(queue, count, infos, fence);
}

// The weave of a frame stays on the GPU (its submission queued behind a
// gate): the image it reads is not handed back to the application, however
// long its wait (a line after the wait's bound says so), until the weave
// has finished; then it is.
TEST_F(VkNative, AnImageIsNotHandedBackWhileTheWeaveReadingItIsOnTheGpu)
{
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	c()->repaint_enabled = false;
	struct vk_bundle *vk = &c()->vk;
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	const kvb_layer_data proj = vkn_test_projection(2, 320, 360);
	kvb_swapchain *const pair[2] = {sc, sc};
	log_capture logs;
	std::atomic<bool> returned{false};
	kvb_result waited = KVB_ERROR_ALLOCATION;
	uint32_t index = 0;
	{
		vkn_gpu_gate gate(vk);
		int64_t id = 0, display = 0, period = 0;
		ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
		const uint32_t held = vkn_test_cycle_image(sc);
		kvb_layer_frame_data fd = {};
		xc()->begin_frame(xc(), id);
		xc()->layer_begin(xc(), &fd);
		xc()->layer_projection(xc(), nullptr, pair, &proj);
		g_fake->gate = gate.sem;
		ASSERT_EQ(xc()->layer_commit(xc(), nullptr), KVB_SUCCESS);
		g_fake->gate = VK_NULL_HANDLE;
		ASSERT_TRUE(__atomic_load_n(&c()->deferred.pending, __ATOMIC_ACQUIRE)) << "the weave is on the GPU";

		for (uint32_t i = 0; i < VKN_MAX_IMAGES && (i == 0 || index != held); i++) {
			ASSERT_EQ(kvb_swapchain_acquire_image(sc, &index), KVB_SUCCESS);
			if (index != held) {
				ASSERT_EQ(kvb_swapchain_wait_image(sc, 0, index), KVB_SUCCESS) << "not read by the frame";
				ASSERT_EQ(kvb_swapchain_release_image(sc, index), KVB_SUCCESS);
			}
		}
		ASSERT_EQ(index, held);
		std::thread waiter([&] {
			waited = kvb_swapchain_wait_image(sc, INT64_MAX, index);
			returned = true;
		});
		Sleep(2600);
		EXPECT_FALSE(returned.load()) << "handed back while the weave reading it is on the GPU";
		EXPECT_EQ(logs.count_containing("the image stays with the compositor"), 1u) << "one line after the bound";
		gate.release();
		waiter.join();
	}
	EXPECT_TRUE(returned.load());
	EXPECT_EQ(waited, KVB_SUCCESS) << "handed back once the weave finished";
	EXPECT_EQ(kvb_swapchain_release_image(sc, index), KVB_SUCCESS);
	vkn_test_finish_frame(xc());
	EXPECT_EQ(c()->present_count, 1u);
}

// A frame whose weave submission fails is not presented as if it were
// woven: the commit says so, the failure is counted, and the next frame
// presents normally, its weave waiting for the image the failed one had
// acquired (a failed submission waited for nothing).
TEST_F(VkNative, FailedWeaveSubmissionIsNotPresented)
{
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	g_real_submit = c()->vk.vkQueueSubmit;
	c()->vk.vkQueueSubmit = failing_submit;
	g_failing_acquired = c()->target->image_available;

	vkn_test_cycle_image(sc);
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	ASSERT_EQ(c()->present_count, 1u);
	g_weave_fence = c()->app_fence;
	ASSERT_NE(g_weave_fence, (VkFence)VK_NULL_HANDLE);

	g_fail_fenced_submits = true;
	const uint32_t before = g_fenced_submits;
	vkn_test_cycle_image(sc);
	EXPECT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}),
	          KVB_ERROR_FAILED_TO_SUBMIT_VULKAN_COMMANDS);
	EXPECT_EQ(g_fenced_submits, before + 1) << "the weave was submitted (and failed)";
	EXPECT_EQ(c()->present_count, 1u) << "nothing presented for the failed frame";
	EXPECT_EQ(c()->target->presents, 1u);
	EXPECT_EQ(c()->weave_submit_failures, 1u);

	g_fail_fenced_submits = false;
	g_fenced_waits_for_acquired = 0;
	vkn_test_cycle_image(sc);
	EXPECT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	EXPECT_EQ(g_fenced_waits_for_acquired, 1u) << "the next weave waits for the image the failed one acquired";
	EXPECT_EQ(c()->present_count, 2u);
	EXPECT_EQ(c()->target->presents, 2u);
	c()->vk.vkQueueSubmit = g_real_submit;
	g_weave_fence = VK_NULL_HANDLE;
}

// What the submissions of a frame wait for.
struct submit_waits
{
	uint32_t empty_waits = 0;          // submissions that only wait for semaphores
	uint32_t waits_for_acquired = 0;   // submissions with work that wait for the acquired image
};
submit_waits g_submit_waits;
VkSemaphore g_acquired_semaphore = VK_NULL_HANDLE;

VKAPI_ATTR VkResult VKAPI_CALL
wait_noting_submit(VkQueue queue, uint32_t count, const VkSubmitInfo *infos, VkFence fence)
{
	for (uint32_t i = 0; i < count; i++) {
		if (infos[i].commandBufferCount == 0 && infos[i].waitSemaphoreCount > 0) {
			g_submit_waits.empty_waits++;
		}
		for (uint32_t w = 0; w < infos[i].waitSemaphoreCount; w++) {
			if (infos[i].commandBufferCount > 0 && infos[i].pWaitSemaphores[w] == g_acquired_semaphore) {
				g_submit_waits.waits_for_acquired++;
			}
		}
	}
	return g_real_submit(queue, count, infos, fence);
}

// The acquired image is waited for on the GPU by the weave's own submission,
// once per frame, woven or unwoven: no empty submission that the CPU then
// idles the application's queue on.
TEST_F(VkNative, TheWeaveWaitsForTheAcquiredImageOnTheGpu)
{
	struct row
	{
		const char *label;
		kvb_dp_factory factory;
	} rows[] = {
	    {"woven", reinterpret_cast<kvb_dp_factory>(fake_factory)},
	    {"unwoven", nullptr},
	};
	for (const row &r : rows) {
		make(r.factory);
		kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
		g_real_submit = c()->vk.vkQueueSubmit;
		c()->vk.vkQueueSubmit = wait_noting_submit;
		g_acquired_semaphore = c()->target->image_available;
		g_submit_waits = {};
		for (int i = 0; i < 3; i++) {
			vkn_test_cycle_image(sc);
			ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS) << r.label;
		}
		EXPECT_EQ(c()->present_count, 3u) << r.label;
		EXPECT_EQ(g_submit_waits.empty_waits, 0u) << r.label;
		EXPECT_EQ(g_submit_waits.waits_for_acquired, 3u) << r.label;
		c()->vk.vkQueueSubmit = g_real_submit;
		TearDown();
		SetUp();
	}
}

struct blocking
{
	HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	~blocking()
	{
		SetEvent(event);
		CloseHandle(event);
	}
};

double
seconds_since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Holds the compositor mutex from another thread, as a weave parked in the
// display processor does, until released or for at most 6 s.
struct parked_weave
{
	explicit parked_weave(comp_vk_native_compositor *c) : c(c)
	{
		holder = std::thread([this] {
			os_mutex_lock(&this->c->mutex);
			locked = true;
			WaitForSingleObject(release.event, 6000);
			os_mutex_unlock(&this->c->mutex);
		});
		for (int i = 0; i < 500 && !locked; i++) {
			Sleep(2);
		}
	}
	~parked_weave()
	{
		SetEvent(release.event);
		holder.join();
	}
	comp_vk_native_compositor *c;
	blocking release;
	std::atomic<bool> locked{false};
	std::thread holder;
};

// An entry point guarded against a wedged weave returns once the wedge is
// recorded, even when it was already waiting for the mutex before that.
TEST_F(VkNative, WedgeGuardsReturnWhenTheWedgeIsRecordedWhileTheyWait)
{
	make(nullptr);
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	struct row
	{
		const char *label;
		std::function<void()> call;
	} rows[] = {
	    {"system compositor information",
	     [&] {
		     kvb_system_compositor_info info = {};
		     comp_vk_native_compositor_set_sys_info(xcn, &info);
	     }},
	    {"layer commit", [&] { vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}); }},
	};
	for (const row &r : rows) {
		vkn_test_cycle_image(sc);
		parked_weave parked(c());
		ASSERT_TRUE(parked.locked.load());
		// The committing thread records the wedge a while later.
		std::thread recorder([this] {
			Sleep(200);
			c()->wedge_ticks = __atomic_load_n(&c()->weave_ticks, __ATOMIC_ACQUIRE);
			__atomic_store_n(&c()->wedged, true, __ATOMIC_RELEASE);
		});
		const auto t0 = std::chrono::steady_clock::now();
		r.call();
		const double waited = seconds_since(t0);
		recorder.join();
		EXPECT_LT(waited, 2.0) << r.label;
		EXPECT_GE(waited, 0.15) << r.label << ": it waited for the mutex until the wedge";
		SetEvent(parked.release.event);
		__atomic_store_n(&c()->wedged, false, __ATOMIC_RELEASE);
	}
}

// A swapchain destroy waiting for its compositor's mutex does not hold up
// the swapchain bookkeeping of every other compositor.
TEST_F(VkNative, SwapchainDestroyWaitsForItsCompositorOutsideTheTrackLock)
{
	make(nullptr);
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	swapchains.clear();
	std::unique_ptr<comp_vk_native_compositor> other(new comp_vk_native_compositor());
	comp_vk_native_swapchain other_sc = {};
	std::atomic<bool> destroyed{false};
	{
		parked_weave parked(c());
		ASSERT_TRUE(parked.locked.load());
		std::thread destroyer([&] {
			kvb_swapchain_reference(&sc, nullptr);
			destroyed = true;
		});
		Sleep(200);
		const auto t0 = std::chrono::steady_clock::now();
		vk_native_window_space_track(other.get(), &other_sc);
		vk_native_window_space_untrack_all(other.get());
		EXPECT_LT(seconds_since(t0), 1.0) << "tracking on another compositor waited for this one's mutex";
		EXPECT_FALSE(destroyed.load()) << "the destroy waits for the mutex";
		SetEvent(parked.release.event);
		destroyer.join();
	}
	EXPECT_TRUE(destroyed.load());
	EXPECT_EQ(other_sc.owner, nullptr);
}

pthread_mutex_t *g_queue_mutex = nullptr;
std::atomic<uint32_t> g_unlocked_calls{0};
std::atomic<uint32_t> g_queue_calls{0};
PFN_vkQueueWaitIdle g_real_wait_idle = nullptr;
PFN_vkQueuePresentKHR g_real_present = nullptr;

void
check_queue_locked()
{
	g_queue_calls++;
	if (pthread_mutex_trylock(g_queue_mutex) == 0) {
		pthread_mutex_unlock(g_queue_mutex);
		g_unlocked_calls++;
	}
}

VKAPI_ATTR VkResult VKAPI_CALL
checking_submit(VkQueue queue, uint32_t count, const VkSubmitInfo *infos, VkFence fence)
{
	check_queue_locked();
	return g_real_submit(queue, count, infos, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL
checking_wait_idle(VkQueue queue)
{
	check_queue_locked();
	return g_real_wait_idle(queue);
}

VKAPI_ATTR VkResult VKAPI_CALL
checking_present(VkQueue queue, const VkPresentInfoKHR *info)
{
	check_queue_locked();
	return g_real_present(queue, info);
}

// Every submit, idle wait and present on the application's queue holds the
// queue's lock: the renderer's blit path and compose pass, the weave, the
// acquire's wait and the capture.
TEST_F(VkNative, EveryQueueCallHoldsTheQueueLock)
{
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	struct vk_bundle *vk = &c()->vk;
	g_queue_mutex = &vk->main_queue->mutex.mutex;
	g_real_submit = vk->vkQueueSubmit;
	g_real_wait_idle = vk->vkQueueWaitIdle;
	g_real_present = vk->vkQueuePresentKHR;
	vk->vkQueueSubmit = checking_submit;
	vk->vkQueueWaitIdle = checking_wait_idle;
	vk->vkQueuePresentKHR = checking_present;

	kvb_swapchain *unorm = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	kvb_swapchain *srgb = swapchain(VK_FORMAT_B8G8R8A8_SRGB, 320, 360, GREEN);
	vkn_test_cycle_image(unorm);
	vkn_test_cycle_image(srgb);
	g_queue_calls = 0;
	g_unlocked_calls = 0;
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {unorm, unorm}}}), KVB_SUCCESS);
	EXPECT_FALSE(c()->renderer->last_draw_composed);
	ASSERT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {srgb, srgb}}}), KVB_SUCCESS);
	EXPECT_TRUE(c()->renderer->last_draw_composed);
	int w = 0, h = 0;
	capture("locks", &w, &h);
	// Two frames' draw, weave and present, and the capture's copy.
	EXPECT_GE(g_queue_calls.load(), 7u) << "the frames went through the hooked queue";
	EXPECT_EQ(g_unlocked_calls.load(), 0u) << "queue calls made without the queue's lock";
	vk->vkQueueSubmit = g_real_submit;
	vk->vkQueueWaitIdle = g_real_wait_idle;
	vk->vkQueuePresentKHR = g_real_present;
}

/*
 *
 * The application frame's GPU wait and present leave xrEndFrame.
 *
 */

std::atomic<uint32_t> g_gpu_waits{0};
PFN_vkWaitForFences g_real_wait_fences = nullptr;
PFN_vkDeviceWaitIdle g_real_device_idle = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL
counting_wait_fences(VkDevice device, uint32_t count, const VkFence *fences, VkBool32 all, uint64_t timeout)
{
	// A wait of 0 only asks whether the work is done.
	if (timeout != 0) {
		g_gpu_waits++;
	}
	return g_real_wait_fences(device, count, fences, all, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL
counting_queue_idle(VkQueue queue)
{
	g_gpu_waits++;
	return g_real_wait_idle(queue);
}

VKAPI_ATTR VkResult VKAPI_CALL
counting_device_idle(VkDevice device)
{
	g_gpu_waits++;
	return g_real_device_idle(device);
}

// layer_commit renders, weaves and submits the application's frame without
// waiting for the GPU; the frame is presented by whatever comes next on the
// compositor: the next wait_frame, or a commit that came without one (which
// presents the earlier frame before its own). Frames are never lost or
// presented twice.
TEST_F(VkNative, ApplicationFrameIsPresentedAfterItsCommitNotInsideIt)
{
	struct step_case
	{
		const char *label;
		bool wait_between; // wait_frame between the two commits
	};
	const step_case cases[] = {
	    {"the next wait_frame presents it once the GPU finished it", true},
	    {"a commit without a wait presents the frame before its own", false},
	};
	for (const step_case &tc : cases) {
		make(reinterpret_cast<kvb_dp_factory>(fake_factory));
		// No fills: one would present the pending frame on its own.
		c()->repaint_enabled = false;
		struct vk_bundle *vk = &c()->vk;
		g_real_wait_fences = vk->vkWaitForFences;
		g_real_wait_idle = vk->vkQueueWaitIdle;
		g_real_device_idle = vk->vkDeviceWaitIdle;
		kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_SRGB, 320, 360, GREEN);
		const kvb_layer_data proj = vkn_test_projection(2, 320, 360);
		kvb_swapchain *const pair[2] = {sc, sc};
		auto commit = [&] {
			vkn_test_cycle_image(sc);
			kvb_layer_frame_data fd = {};
			xc()->begin_frame(xc(), 0);
			xc()->layer_begin(xc(), &fd);
			xc()->layer_projection(xc(), nullptr, pair, &proj);
			g_gpu_waits = 0;
			vk->vkWaitForFences = counting_wait_fences;
			vk->vkQueueWaitIdle = counting_queue_idle;
			vk->vkDeviceWaitIdle = counting_device_idle;
			const kvb_result r = xc()->layer_commit(xc(), nullptr);
			vk->vkWaitForFences = g_real_wait_fences;
			vk->vkQueueWaitIdle = g_real_wait_idle;
			vk->vkDeviceWaitIdle = g_real_device_idle;
			return r;
		};
		int64_t id = 0, display = 0, period = 0;
		ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS) << tc.label;

		ASSERT_EQ(commit(), KVB_SUCCESS) << tc.label;
		EXPECT_EQ(g_gpu_waits.load(), 0u) << tc.label << ": the commit waited for the GPU";
		EXPECT_EQ(c()->present_count, 0u) << tc.label;
		EXPECT_TRUE(__atomic_load_n(&c()->deferred.pending, __ATOMIC_ACQUIRE)) << tc.label;
		// The frame calls do not wait for the GPU: the test does.
		ASSERT_TRUE(vk_weave_wait_serial(c(), c()->deferred.serial, 10000000000ll)) << tc.label;
		EXPECT_EQ(c()->present_count, 0u) << tc.label << ": finished on the GPU, not presented yet";

		if (tc.wait_between) {
			ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS) << tc.label;
			EXPECT_EQ(c()->present_count, 1u) << tc.label;
			EXPECT_FALSE(__atomic_load_n(&c()->deferred.pending, __ATOMIC_ACQUIRE)) << tc.label;
		}
		ASSERT_EQ(commit(), KVB_SUCCESS) << tc.label;
		EXPECT_EQ(c()->present_count, 1u) << tc.label << ": the first frame, once";
		ASSERT_TRUE(vk_weave_wait_serial(c(), c()->deferred.serial, 10000000000ll)) << tc.label;
		ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS) << tc.label;
		EXPECT_EQ(c()->present_count, 2u) << tc.label;
		EXPECT_FALSE(__atomic_load_n(&c()->deferred.pending, __ATOMIC_ACQUIRE)) << tc.label;
		EXPECT_EQ(c()->weave_submit_failures, 0u) << tc.label;

		for (kvb_swapchain *s : swapchains) {
			kvb_swapchain_reference(&s, nullptr);
		}
		swapchains.clear();
		xcn->base.destroy(&xcn->base);
		xcn = nullptr;
	}
}

/*
 *
 * Single weave-thread ownership (HVN_WEAVE_SINGLE_THREAD=1, own process).
 *
 */

// A weave that never returns: the first commit gives up after 2 s and marks
// the weave wedged (the weave thread holds the compositor mutex); later
// commits return at once; when the weave returns, frames flow again.
TEST_F(VkNative, SingleWeaveThreadExpiryAndWedge)
{
	blocking block;
	g_fake_config.block = block.event;
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	ASSERT_TRUE(c()->single_weave_thread);
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);

	vkn_test_cycle_image(sc);
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	const double first = seconds_since(t0);
	EXPECT_GE(first, 1.9);
	EXPECT_LT(first, 10.0);
	EXPECT_EQ(g_fake->entered.load(), 1);
	EXPECT_FALSE(vk_weave_unwedged(c())) << "the weave thread holds the mutex: wedged";

	vkn_test_cycle_image(sc);
	t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	EXPECT_LT(seconds_since(t0), 1.0) << "a wedged weave drops frames at once";
	EXPECT_EQ(g_fake->entered.load(), 1);

	// The weave returns; the thread moves on and the next frame weaves.
	g_fake->block = nullptr;
	SetEvent(block.event);
	const uint64_t ticks = c()->wedge_ticks;
	for (int i = 0; i < 500 && __atomic_load_n(&c()->weave_ticks, __ATOMIC_ACQUIRE) == ticks; i++) {
		Sleep(10);
	}
	EXPECT_TRUE(vk_weave_unwedged(c()));
	vkn_test_cycle_image(sc);
	EXPECT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	EXPECT_EQ(g_fake->entered.load(), 2);
	EXPECT_GE(c()->present_count, 2u);
}

// A weave that outlives its hand-off leaves the layer list to the
// application, which rewrites it after the expiry: the late weave composes
// no 2D content from it.
TEST_F(VkNative, SingleWeaveThreadExpiredWeaveLeavesTheLayersAlone)
{
	blocking block;
	g_fake_config.block = block.event;
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	kvb_swapchain *panel = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 32, 32, WHITE);
	kvb_layer_data l2d = panel_layer();
	auto frame = [&] {
		vkn_test_cycle_image(sc);
		l2d.local_2d.sub.image_index = vkn_test_cycle_image(panel);
		return vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}, {l2d, {panel}}});
	};
	EXPECT_EQ(frame(), KVB_SUCCESS) << "expired after 2 s";
	ASSERT_EQ(g_fake->entered.load(), 1);
	// The application carries on writing its next frame's layers while the
	// weave is still parked.
	EXPECT_EQ(frame(), KVB_SUCCESS);
	const uint64_t ticks = __atomic_load_n(&c()->weave_ticks, __ATOMIC_ACQUIRE);
	g_fake->block = nullptr;
	SetEvent(block.event);
	for (int i = 0; i < 500 && __atomic_load_n(&c()->weave_ticks, __ATOMIC_ACQUIRE) == ticks; i++) {
		Sleep(10);
	}
	ASSERT_NE(__atomic_load_n(&c()->weave_ticks, __ATOMIC_ACQUIRE), ticks) << "the weave returned";
	os_mutex_lock(&c()->mutex);
	EXPECT_FALSE(c()->local2d.last.composed) << "the late weave composed 2D content from the rewritten layers";
	EXPECT_EQ(c()->expired_layer_skips, 1u);
	os_mutex_unlock(&c()->mutex);

	// Frames that do not expire still get their 2D content.
	ASSERT_TRUE(vk_weave_unwedged(c()));
	EXPECT_EQ(frame(), KVB_SUCCESS);
	EXPECT_TRUE(c()->local2d.last.composed);
}

// Without a display processor the weave thread still presents every
// application frame, unwoven.
TEST_F(VkNative, SingleWeaveThreadWithoutAProcessorPresentsUnwoven)
{
	make(nullptr);
	ASSERT_TRUE(c()->single_weave_thread);
	ASSERT_TRUE(vk_repaint_thread_is_running(c()));
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, GREEN);
	for (int i = 0; i < 3; i++) {
		vkn_test_cycle_image(sc);
		EXPECT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	}
	EXPECT_EQ(c()->present_count, 3u);
	EXPECT_EQ(c()->unwoven_frames, 3u);
}

// Destroying a compositor whose weave is wedged returns without joining the
// weave thread and leaves the compositor allocated.
TEST_F(VkNative, SingleWeaveThreadDestroyWhileWedgedDoesNotJoin)
{
	blocking block;
	g_fake_config.block = block.event;
	make(reinterpret_cast<kvb_dp_factory>(fake_factory));
	kvb_swapchain *sc = swapchain(VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	vkn_test_cycle_image(sc);
	EXPECT_EQ(vkn_test_frame(xc(), {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	ASSERT_FALSE(vk_weave_unwedged(c()));

	comp_vk_native_compositor *leaked = c();
	// A swapchain dropped while the weave is parked leaks its images (the
	// weave may still read them): noted here, freed once the weave is back.
	using image_record = std::remove_cv_t<std::remove_reference_t<decltype(comp_vk_native_swapchain::images[0])>>;
	std::vector<image_record> kept;
	for (kvb_swapchain *s : swapchains) {
		const comp_vk_native_swapchain *native = vkn_swapchain(s);
		kept.insert(kept.end(), native->images, native->images + native->image_count);
		kvb_swapchain_reference(&s, nullptr);
	}
	swapchains.clear();
	auto t0 = std::chrono::steady_clock::now();
	xc()->destroy(xc());
	xcn = nullptr;
	EXPECT_LT(seconds_since(t0), 1.0) << "destroy did not wait for the parked weave";

	// Let the parked weave finish before the device goes away.
	const uint64_t ticks = __atomic_load_n(&leaked->weave_ticks, __ATOMIC_ACQUIRE);
	SetEvent(block.event);
	for (int i = 0; i < 500 && __atomic_load_n(&leaked->weave_ticks, __ATOMIC_ACQUIRE) == ticks; i++) {
		Sleep(10);
	}
	EXPECT_NE(__atomic_load_n(&leaked->weave_ticks, __ATOMIC_ACQUIRE), ticks);
	pthread_join(leaked->weave_thread.thread, nullptr);
	// The weave came back: the compositor is whole again, and a destroy now
	// frees everything it kept (the layer reports whatever it leaves
	// behind on the device).
	ASSERT_TRUE(vk_weave_unwedged(leaked));
	const VkDevice device = leaked->vk.device;
	const PFN_vkDestroyImageView destroy_view = leaked->vk.vkDestroyImageView;
	const PFN_vkDestroyImage destroy_image = leaked->vk.vkDestroyImage;
	const PFN_vkFreeMemory free_memory = leaked->vk.vkFreeMemory;
	leaked->base.base.destroy(&leaked->base.base);
	for (const image_record &i : kept) {
		destroy_view(device, i.true_view, nullptr);
		destroy_view(device, i.compose_view, nullptr);
		destroy_image(device, i.image, nullptr);
		free_memory(device, i.memory, nullptr);
	}
}

} // namespace

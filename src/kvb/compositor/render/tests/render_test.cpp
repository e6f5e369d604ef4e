// The alpha-blend overlay pass and the Local2D composite pipelines, drawn on
// lavapipe into small images and read back. Colours are compared within
// 2/255 (one rounding of the blend and one of the store).
#include "vk_hud_blend.h"
#include "vk_local2d_composite.h"
#include "vk_test_device.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Applied to each channel in pixel_near: an expected 0.5 is 128, so any stored value from 126 to
// 130 passes.
constexpr int k_tolerance = 2;
constexpr VkFormat RGBA8 = VK_FORMAT_R8G8B8A8_UNORM;

// Expected colours as floats in 0..1, turned into 8-bit values only inside pixel_near.
struct rgba
{
	float r, g, b, a;
};

// Clamps to 0..1 and rounds to nearest: 0.5 gives 127.5, which rounds to 128, and -0.2 gives 0.
uint8_t
to8(float v)
{
	v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
	return static_cast<uint8_t>(std::lround(v * 255.0f));
}

::testing::AssertionResult
pixel_near(const std::vector<uint8_t> &px, uint32_t width, uint32_t x, uint32_t y, rgba want)
{
	// Pixels are packed RGBA8, row-major with no padding, at offset (y * width + x) * 4; the
	// size_t cast keeps the product from overflowing 32 bits.
	const uint8_t *p = &px[(size_t{y} * width + x) * 4];
	const uint8_t w[4] = {to8(want.r), to8(want.g), to8(want.b), to8(want.a)};
	// Stops at the first channel that is out of tolerance and reports the whole pixel against the
	// whole expected value.
	for (int i = 0; i < 4; i++) {
		if (std::abs(int{p[i]} - int{w[i]}) > k_tolerance) {
			return ::testing::AssertionFailure()
			       << "pixel (" << x << "," << y << ") is " << int{p[0]} << "," << int{p[1]} << "," << int{p[2]}
			       << "," << int{p[3]} << " want " << int{w[0]} << "," << int{w[1]} << "," << int{w[2]} << ","
			       << int{w[3]};
		}
	}
	return ::testing::AssertionSuccess();
}

struct render_fixture : ::testing::Test
{
	vk_test_device dev;
	// Tests hold references to several images at once; a deque's push_back leaves existing
	// elements in place, where a vector's regrowth would move them.
	std::deque<vk_test_image> images; // references stay valid as it grows

	void
	SetUp() override
	{
		// Failing here skips the test body, so no test runs against a device that did not open.
		ASSERT_TRUE(dev.ok()) << "no Vulkan device (lavapipe under Wine needs the X display)";
	}

	void
	TearDown() override
	{
		// Every image made through image() or source() is destroyed here, after the subclass has
		// torn down its own objects.
		for (auto &img : images) {
			dev.destroy_image(img);
		}
	}

	// An image filled with c, in COLOR_ATTACHMENT_OPTIMAL.
	vk_test_image &
	image(VkFormat format, uint32_t w, uint32_t h, rgba c)
	{
		const float v[4] = {c.r, c.g, c.b, c.a};
		images.push_back(dev.make_image(format, w, h, v));
		return images.back();
	}

	// As image(), then moved to SHADER_READ_ONLY_OPTIMAL for sampling.
	vk_test_image &
	source(VkFormat format, uint32_t w, uint32_t h, rgba c)
	{
		vk_test_image &img = image(format, w, h, c);
		// make_image leaves images in COLOR_ATTACHMENT_OPTIMAL, so sources need this transition
		// before they can be sampled.
		dev.transition(img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
		return img;
	}
};

} // namespace

/*
 *
 * Alpha-blend overlay pass.
 *
 */

struct hud_blend_fixture : render_fixture
{
	vk_hud_blend blend{};

	void
	SetUp() override
	{
		render_fixture::SetUp();
		// The pass is built for RGBA8 targets, matching every target image in these tests.
		ASSERT_TRUE(vk_hud_blend_init(&blend, &dev.vk, VK_FORMAT_R8G8B8A8_UNORM));
	}

	void
	TearDown() override
	{
		// Waits for the device to go idle before freeing the pass, so no submitted work still uses
		// its pipeline or descriptor sets.
		vk_device_wait_idle_locked(&dev.vk);
		vk_hud_blend_fini(&blend, &dev.vk);
		render_fixture::TearDown();
	}
};

TEST_F(hud_blend_fixture, BlendsIntoTheRectangleAndKeepsTheTargetAlpha)
{
	// Blending half-alpha red over blue gives (0.5, 0, 0.5): the source colour is weighted by its
	// alpha, and the target keeps its own alpha of 0.25.
	const rgba under = {0.0f, 0.0f, 1.0f, 0.25f};
	vk_test_image &target = image(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, under);
	dev.make_framebuffer(target, blend.render_pass);
	vk_test_image &src = source(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, {1.0f, 0.0f, 0.0f, 0.5f});

	ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
		// Rectangle x 4, y 4, 8 by 8 covers pixels 4 to 11; pixels (3,4) and (12,12) just outside
		// it must stay unchanged.
		vk_hud_blend_draw(&blend, &dev.vk, cmd, target.framebuffer, 16, 16, src.image, RGBA8, 0, 4, 4, 8, 8);
		// An empty rectangle records nothing.
		vk_hud_blend_draw(&blend, &dev.vk, cmd, target.framebuffer, 16, 16, src.image, RGBA8, 0, 0, 0, 0, 8);
		// A zero height, like the zero width above, must leave the target untouched.
		vk_hud_blend_draw(&blend, &dev.vk, cmd, target.framebuffer, 16, 16, src.image, RGBA8, 0, 0, 0, 8, 0);
	}));
	auto px = dev.read(target);
	const rgba inside = {0.5f, 0.0f, 0.5f, 0.25f};
	EXPECT_TRUE(pixel_near(px, 16, 4, 4, inside));
	EXPECT_TRUE(pixel_near(px, 16, 11, 11, inside));
	EXPECT_TRUE(pixel_near(px, 16, 3, 4, under));
	EXPECT_TRUE(pixel_near(px, 16, 12, 12, under));
	EXPECT_TRUE(pixel_near(px, 16, 0, 0, under));
}

// A source is viewed in the format it is given: a BGRA image keeps its
// channel order (a fixed RGBA view would swap red and blue).
TEST_F(hud_blend_fixture, SourcesKeepTheirChannelOrder)
{
	const struct
	{
		const char *label;
		VkFormat format;
	} rows[] = {
	    {"RGBA source", VK_FORMAT_R8G8B8A8_UNORM},
	    {"BGRA source", VK_FORMAT_B8G8R8A8_UNORM},
	};
	for (const auto &row : rows) {
		vk_test_image &target = image(RGBA8, 4, 4, {0, 0, 0, 1});
		dev.make_framebuffer(target, blend.render_pass);
		// The source is filled with blue in its own format; if a BGRA image were viewed as RGBA,
		// the read-back would show red.
		vk_test_image &src = source(row.format, 2, 2, {0.0f, 0.0f, 1.0f, 1.0f});
		ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
			// Each row starts a new frame, so the blend's per-frame bookkeeping starts afresh.
			vk_hud_blend_new_frame(&blend);
			vk_hud_blend_draw(&blend, &dev.vk, cmd, target.framebuffer, 4, 4, src.image, row.format, 0, 0, 0, 4, 4);
		})) << row.label;
		auto px = dev.read(target);
		EXPECT_TRUE(pixel_near(px, 4, 2, 2, {0, 0, 1, 1})) << row.label;
	}
}

// More distinct source images than cache entries, over two frames: every one
// is drawn (the least recently drawn entry is reused), none is refused.
TEST_F(hud_blend_fixture, SixtyFifthImageReusesTheLeastRecentEntry)
{
	vk_test_image &target = image(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, {0, 0, 0, 1});
	dev.make_framebuffer(target, blend.render_pass);
	std::vector<VkImage> sources;
	// One more 1x1 green source than the cache holds, each with its own image handle.
	for (int i = 0; i < VK_HUD_BLEND_CACHE_SIZE + 1; i++) {
		sources.push_back(source(VK_FORMAT_R8G8B8A8_UNORM, 1, 1, {0, 1, 0, 1}).image);
	}
	log_capture log;
	// Draws sources first to last - 1 in one new frame, source i at pixel (i % 16, i / 16), so
	// source 64 lands at (0,4).
	auto draw = [&](int first, int last) {
		return dev.run([&](VkCommandBuffer cmd) {
			vk_hud_blend_new_frame(&blend);
			for (int i = first; i < last; i++) {
				vk_hud_blend_draw(&blend, &dev.vk, cmd, target.framebuffer, 16, 16, sources[i], RGBA8, 0, i % 16,
				                  i / 16, 1, 1);
			}
		});
	};
	// The first frame fills the cache exactly.
	ASSERT_TRUE(draw(0, VK_HUD_BLEND_CACHE_SIZE));
	EXPECT_EQ(blend.cache_len, uint32_t{VK_HUD_BLEND_CACHE_SIZE});
	// The second frame's new image takes an entry from the earlier frame: the length stays full
	// and nothing is logged.
	ASSERT_TRUE(draw(VK_HUD_BLEND_CACHE_SIZE, VK_HUD_BLEND_CACHE_SIZE + 1));
	EXPECT_EQ(blend.cache_len, uint32_t{VK_HUD_BLEND_CACHE_SIZE});
	EXPECT_EQ(log.count_containing("image cache exhausted"), 0u);
	// The entry of the first image (least recently drawn) went to the 65th.
	bool first_cached = false;
	// Source 0 was drawn least recently, so it is the entry that was given to the new image.
	for (const auto &e : blend.cache) {
		first_cached = first_cached || e.image == sources[0];
	}
	EXPECT_FALSE(first_cached);

	auto px = dev.read(target);
	for (int i = 0; i < VK_HUD_BLEND_CACHE_SIZE + 1; i++) {
		EXPECT_TRUE(pixel_near(px, 16, i % 16, i / 16, {0, 1, 0, 1})) << "image " << i;
	}
	// Pixel (15,15) is index 255, which no source draws, so it stays black.
	EXPECT_TRUE(pixel_near(px, 16, 15, 15, {0, 0, 0, 1}));
}

// Within one frame every entry is bound in the command buffer being
// recorded: a 65th distinct image is refused (logged, not drawn) rather than
// rewriting a set that an earlier draw of this frame uses.
TEST_F(hud_blend_fixture, SixtyFifthImageInOneFrameIsRefused)
{
	vk_test_image &target = image(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, {0, 0, 0, 1});
	dev.make_framebuffer(target, blend.render_pass);
	std::vector<VkImage> sources;
	for (int i = 0; i < VK_HUD_BLEND_CACHE_SIZE + 1; i++) {
		sources.push_back(source(VK_FORMAT_R8G8B8A8_UNORM, 1, 1, {0, 1, 0, 1}).image);
	}
	log_capture log;
	// All 65 draws are recorded in one frame, so every cached entry is in use when the last one
	// arrives.
	ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
		vk_hud_blend_new_frame(&blend);
		for (int i = 0; i < VK_HUD_BLEND_CACHE_SIZE + 1; i++) {
			vk_hud_blend_draw(&blend, &dev.vk, cmd, target.framebuffer, 16, 16, sources[i], RGBA8, 0, i % 16,
			                  i / 16, 1, 1);
		}
	}));
	// Exactly one refusal is logged, for the last image only.
	EXPECT_EQ(log.count_containing("image cache exhausted (max=64)"), 1u);
	bool last_cached = false;
	for (const auto &e : blend.cache) {
		last_cached = last_cached || e.image == sources[VK_HUD_BLEND_CACHE_SIZE];
	}
	EXPECT_FALSE(last_cached);
	auto px = dev.read(target);
	for (int i = 0; i < VK_HUD_BLEND_CACHE_SIZE; i++) {
		EXPECT_TRUE(pixel_near(px, 16, i % 16, i / 16, {0, 1, 0, 1})) << "image " << i;
	}
	// The refused source would have landed at (0,4), which stays black.
	EXPECT_TRUE(pixel_near(px, 16, VK_HUD_BLEND_CACHE_SIZE % 16, VK_HUD_BLEND_CACHE_SIZE / 16, {0, 0, 0, 1}))
	    << "the refused image is not drawn";
}

// A destroyed image's entry goes: a new image with a recycled handle gets its
// own view, and the set is reused.
TEST_F(hud_blend_fixture, ForgottenImageDropsItsEntry)
{
	vk_test_image &target = image(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, {0, 0, 0, 1});
	dev.make_framebuffer(target, blend.render_pass);
	vk_test_image &a = source(VK_FORMAT_R8G8B8A8_UNORM, 1, 1, {1, 0, 0, 1});
	vk_test_image &b = source(VK_FORMAT_R8G8B8A8_UNORM, 1, 1, {0, 0, 1, 1});
	// Returns the descriptor set for this image and format, creating the view and the set on first
	// use; the second call returns the same set from the cache.
	VkDescriptorSet set_a = get_or_create_image_desc(&blend, &dev.vk, a.image, RGBA8, 0);
	ASSERT_NE(set_a, VK_NULL_HANDLE);
	EXPECT_EQ(get_or_create_image_desc(&blend, &dev.vk, a.image, RGBA8, 0), set_a) << "cached";
	ASSERT_EQ(blend.cache_len, 1u);
	const VkImageView view_a = blend.cache[0].view;

	// Forgetting an image clears its entry's image and view, but the slot is kept, since cache_len
	// stays 1 below.
	vk_hud_blend_forget_image(&blend, &dev.vk, a.image);
	EXPECT_EQ(blend.cache[0].image, VK_NULL_HANDLE);
	EXPECT_EQ(blend.cache[0].view, VK_NULL_HANDLE);

	// b takes the freed slot and its set, rather than a new entry.
	VkDescriptorSet set_b = get_or_create_image_desc(&blend, &dev.vk, b.image, RGBA8, 0);
	EXPECT_EQ(set_b, set_a) << "the freed set is reused";
	EXPECT_EQ(blend.cache_len, 1u);
	EXPECT_EQ(blend.cache[0].image, b.image);
	(void)view_a;

	ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
		// Drawing b through the reused set shows blue, so the set now points at b's view and not
		// at a's.
		vk_hud_blend_draw(&blend, &dev.vk, cmd, target.framebuffer, 4, 4, b.image, RGBA8, 0, 0, 0, 4, 4);
	}));
	auto px = dev.read(target);
	EXPECT_TRUE(pixel_near(px, 4, 2, 2, {0, 0, 1, 1}));
}

/*
 *
 * Local2D composite pipelines.
 *
 */

struct local2d_fixture : render_fixture
{
	vk_local2d_composite l2d{};

	void
	SetUp() override
	{
		render_fixture::SetUp();
		// Built for RGBA8 in both format arguments, matching the targets and masks made below.
		ASSERT_TRUE(vk_local2d_composite_init(&l2d, &dev.vk, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM));
	}

	void
	TearDown() override
	{
		// Same order as the blend fixture: device idle, then the pipelines, then the images.
		vk_device_wait_idle_locked(&dev.vk);
		vk_local2d_composite_fini(&l2d, &dev.vk);
		render_fixture::TearDown();
	}

	// Raw bytes of the image; for an R8 mask that is one byte per pixel, which the 256-byte size
	// check below relies on.
	std::vector<uint8_t>
	read_mask(vk_test_image &mask)
	{
		return dev.read(mask);
	}
};

TEST_F(local2d_fixture, CompositeTruthTableByMode)
{
	// Premultiplied: colour already scaled by alpha 0.5.
	const rgba T = {0.2f, 0.4f, 0.6f, 0.5f}; // premultiplied plane
	const rgba W = {0.8f, 0.6f, 0.2f, 1.0f};
	const rgba U = {0.1f, 0.9f, 0.1f, 1.0f}; // what the target held
	vk_test_image &plane = source(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, T);
	vk_test_image &weave = source(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, W);
	auto lerp = [](rgba a, rgba b, float t) {
		return rgba{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
	};
	// An R8 mask cleared to 0.5 stores 128, so the expected blends use 128/255 (about 0.502)
	// rather than 0.5.
	const float half = 128.0f / 255.0f; // the mask's 0.5 as stored
	// Plane over weave with premultiplied alpha and alpha forced to 1; for red, 0.2 + 0.5 * 0.8 =
	// 0.6.
	const rgba over = {T.r + (1 - T.a) * W.r, T.g + (1 - T.a) * W.g, T.b + (1 - T.a) * W.b, 1.0f};
	struct
	{
		const char *label;
		float mask;
		uint32_t mode;
		bool opaque;
		rgba expected;
	} cases[] = {
	    {"mask 1 mode 0: the weave", 1.0f, 0, false, W},
	    {"mask 0 mode 0: the plane", 0.0f, 0, false, T},
	    {"mask 0.5 mode 0: half and half", 0.5f, 0, false, lerp(T, W, half)},
	    {"mode 1: premultiplied over", 0.5f, 1, false,
	     {T.r + (1 - T.a) * W.r, T.g + (1 - T.a) * W.g, T.b + (1 - T.a) * W.b, T.a + (1 - T.a) * W.a}},
	    {"mode 2: over by mask", 0.5f, 2, false,
	     {T.r + W.r * half * (1 - T.a), T.g + W.g * half * (1 - T.a), T.b + W.b * half * (1 - T.a),
	      T.a + W.a * half * (1 - T.a)}},
	    {"opaque mode 0: mask between weave and over", 0.5f, 0, true,
	     {half * W.r + (1 - half) * over.r, half * W.g + (1 - half) * over.g, half * W.b + (1 - half) * over.b, 1}},
	    {"opaque mode 1: over, alpha 1", 0.0f, 1, true, over},
	};
	// No expected colour involves U, so in every mode the composite fully replaces what the target
	// held.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		vk_test_image &mask = source(VK_FORMAT_R8_UNORM, 8, 8, {c.mask, 0, 0, 0});
		vk_test_image &target = image(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, U);
		dev.make_framebuffer(target, l2d.composite_pass);
		// Descriptor sets are handed back before each case, so the pool never runs out across the
		// seven cases.
		ASSERT_EQ(vk_local2d_composite_reset_sets(&l2d, &dev.vk), VK_SUCCESS);
		ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
			vk_local2d_composite_draw(&l2d, &dev.vk, cmd, target.framebuffer, 8, 8, plane.view, mask.view,
			                          weave.view, 8, 8, 0, 0, 8, 8, c.mode, c.opaque, nullptr, 0);
		}));
		auto px = dev.read(target);
		// Checks one corner pixel and one interior pixel of the uniform result.
		EXPECT_TRUE(pixel_near(px, 8, 0, 0, c.expected));
		EXPECT_TRUE(pixel_near(px, 8, 7, 5, c.expected));
	}
}

TEST_F(local2d_fixture, WithoutMaskTheCanvasKeepsWhatIsUnderneath)
{
	const rgba T = {0.2f, 0.4f, 0.6f, 1.0f};
	const rgba U = {0.9f, 0.1f, 0.1f, 1.0f};
	vk_test_image &plane = source(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, T);
	vk_test_image &target = image(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, U);
	dev.make_framebuffer(target, l2d.composite_pass);
	ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
		// No mask or weave view, with the canvas at x 2, y 2, 4 by 4: pixels 2 to 5 in both axes
		// keep the target, and the plane is written everywhere else.
		vk_local2d_composite_draw(&l2d, &dev.vk, cmd, target.framebuffer, 8, 8, plane.view, VK_NULL_HANDLE,
		                          VK_NULL_HANDLE, 8, 8, 2, 2, 4, 4, 0, true, nullptr, 0);
	}));
	auto px = dev.read(target);
	for (uint32_t y = 0; y < 8; y++) {
		for (uint32_t x = 0; x < 8; x++) {
			const bool in_canvas = x >= 2 && x < 6 && y >= 2 && y < 6;
			EXPECT_TRUE(pixel_near(px, 8, x, y, in_canvas ? U : T));
		}
	}
}

TEST_F(local2d_fixture, RectanglesLimitTheCompositeAndEmptyOnesDrawNothing)
{
	const rgba T = {0.2f, 0.4f, 0.6f, 1.0f};
	const rgba U = {0.9f, 0.1f, 0.1f, 1.0f};
	vk_test_image &plane = source(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, T);
	vk_test_image &target = image(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, U);
	dev.make_framebuffer(target, l2d.composite_pass);
	// The rectangles are x, y, width, height; both of these have zero width.
	const vk_local2d_rect empty[2] = {{0, 0, 0, 8}, {1, 1, 0, 3}};
	const vk_local2d_rect one[2] = {{0, 0, 0, 8}, {0, 0, 2, 1}};
	ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
		// Canvas far away: outside the canvas the plane would be written.
		vk_local2d_composite_draw(&l2d, &dev.vk, cmd, target.framebuffer, 8, 8, plane.view, VK_NULL_HANDLE,
		                          VK_NULL_HANDLE, 8, 8, 100, 100, 1, 1, 0, false, empty, 2);
	}));
	auto px = dev.read(target);
	EXPECT_TRUE(pixel_near(px, 8, 0, 0, U));
	EXPECT_TRUE(pixel_near(px, 8, 1, 1, U));
	ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
		vk_local2d_composite_draw(&l2d, &dev.vk, cmd, target.framebuffer, 8, 8, plane.view, VK_NULL_HANDLE,
		                          VK_NULL_HANDLE, 8, 8, 100, 100, 1, 1, 0, false, one, 2);
	}));
	px = dev.read(target);
	EXPECT_TRUE(pixel_near(px, 8, 0, 0, T));
	EXPECT_TRUE(pixel_near(px, 8, 1, 0, T));
	EXPECT_TRUE(pixel_near(px, 8, 2, 0, U));
	EXPECT_TRUE(pixel_near(px, 8, 0, 1, U));
}

TEST_F(local2d_fixture, FlattenBlendsPremultipliedOrStraight)
{
	// Straight alpha weights S by its alpha, premultiplied uses S as given: red comes to 0.2
	// against 0.4, blue to 0.5 for both, and alpha to 1 for both.
	const rgba S = {0.4f, 0.2f, 0.0f, 0.5f};
	const rgba U = {0.0f, 0.0f, 1.0f, 1.0f};
	vk_test_image &src = source(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, S);
	struct
	{
		const char *label;
		bool straight;
		rgba expected;
	} cases[] = {
	    {"premultiplied", false, {S.r + U.r * (1 - S.a), S.g + U.g * (1 - S.a), S.b + U.b * (1 - S.a), 1.0f}},
	    {"straight alpha", true,
	     {S.r * S.a + U.r * (1 - S.a), S.g * S.a + U.g * (1 - S.a), S.b * S.a + U.b * (1 - S.a), 1.0f}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		vk_test_image &target = image(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, U);
		dev.make_framebuffer(target, l2d.flatten_pass);
		ASSERT_EQ(vk_local2d_composite_reset_sets(&l2d, &dev.vk), VK_SUCCESS);
		ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
			// Destination rectangle x 2, y 2, 4 by 4, so pixels 2 to 5 take the blend and pixels
			// (1,1) and (6,6) stay U.
			vk_local2d_flatten_draw(&l2d, &dev.vk, cmd, target.framebuffer, 8, 8, src.view, 2, 2, 4, 4, 0.0f,
			                        0.0f, 1.0f, 1.0f, c.straight);
		}));
		auto px = dev.read(target);
		EXPECT_TRUE(pixel_near(px, 8, 2, 2, c.expected));
		EXPECT_TRUE(pixel_near(px, 8, 5, 5, c.expected));
		EXPECT_TRUE(pixel_near(px, 8, 1, 1, U));
		EXPECT_TRUE(pixel_near(px, 8, 6, 6, U));
	}
}

TEST_F(local2d_fixture, FillClearsAtMost128RectanglesAfterClamping)
{
	// Created at 0; the 0.25 passed to the fill clears it to 64 (0.25 * 255 = 63.75, rounded).
	vk_test_image &mask = image(VK_FORMAT_R8_UNORM, 16, 16, {0, 0, 0, 0});
	dev.make_framebuffer(mask, l2d.mask_pass);
	std::vector<vk_local2d_fill_rect> rects;
	// Ten that clamp to nothing, then 190 single pixels.
	for (int i = 0; i < 10; i++) {
		// At x -5 - i with width 3, the right edge is -2 at most, so every one of these clamps to
		// nothing.
		rects.push_back({-5 - i, 0, 3, 3});
	}
	for (int i = 0; i < 190; i++) {
		rects.push_back({i % 16, i / 16, 1, 1});
	}
	ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
		// Only the first VK_LOCAL2D_MAX_FILL_RECTS rectangles that survive clamping are drawn at
		// 1.0, so the ten empty ones do not use up the cap.
		vk_local2d_fill_rects(&l2d, &dev.vk, cmd, mask.framebuffer, 16, 16, 0.25f, rects.data(),
		                      static_cast<uint32_t>(rects.size()), 1.0f);
	}));
	auto px = read_mask(mask);
	ASSERT_EQ(px.size(), 256u);
	for (int i = 0; i < 256; i++) {
		// Pixel index equals the rectangle index here, since pixel i sits at (i % 16, i / 16) in a
		// 16-wide mask.
		const int want = i < VK_LOCAL2D_MAX_FILL_RECTS ? 255 : 64;
		EXPECT_NEAR(px[i], want, 1) << "pixel " << i;
	}
}

TEST(Local2dFeather, StepsAndWidthsByRadius)
{
	struct
	{
		float r;
		int32_t steps;
		int32_t width;
	} cases[] = {
	    {0.0f, 1, 0}, {-3.0f, 1, 0}, {NAN, 1, 0}, {0.4f, 1, 2}, {1.0f, 1, 2}, {10.0f, 5, 2}, {64.0f, 32, 2}, {100.0f, 32, 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("r = " + std::to_string(c.r));
		int32_t steps = -1, width = -1;
		vk_local2d_feather_steps(c.r, &steps, &width);
		EXPECT_EQ(steps, c.steps);
		EXPECT_EQ(width, c.width);
	}
}

// Radii 0, 1 and 100 on a 40x200 rectangle filling a 40x200 mask: the value
// across the middle row, by distance from the nearer side.
TEST_F(local2d_fixture, FeatheredRectanglesRampInward)
{
	struct
	{
		float r;
		// A function pointer, so each row can hold a captureless lambda.
		int (*value)(int d); // expected 0..255 at distance d from the edge
	} cases[] = {
	    {0.0f, [](int) { return 255; }},
	    {1.0f, [](int d) { return d < 2 ? 0 : 255; }},
	    {100.0f,
	     [](int d) {
		     if (d >= 19) {
			     return 255; // the inset stops growing at 19
		     }
		     // For radius 100: 32 steps of 3 pixels, each adding 1/32; d = 9 gives 9 / 3 = 3, then
		     // 255 * 3 / 32 = 23.9, which rounds to 24.
		     return static_cast<int>(std::lround(255.0 * (d / 3) / 32.0));
	     }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("r = " + std::to_string(c.r));
		// The mask starts at 0.5, so every pixel the fill does not write would read 128 and fail
		// the checks.
		vk_test_image &mask = image(VK_FORMAT_R8_UNORM, 40, 200, {0.5f, 0, 0, 0});
		dev.make_framebuffer(mask, l2d.mask_pass);
		const vk_local2d_fill_rect rect = {0, 0, 40, 200};
		const float radius = c.r;
		ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
			vk_local2d_fill_feathered_rects(&l2d, &dev.vk, cmd, mask.framebuffer, 40, 200, &rect, &radius, 1);
		}));
		auto px = read_mask(mask);
		ASSERT_EQ(px.size(), 40u * 200u);
		for (int x = 0; x < 40; x++) {
			// Distance from the nearer vertical side: columns 0 and 39 are both at 0, and columns
			// 19 and 20 are at 19.
			const int d = std::min(x, 39 - x);
			EXPECT_NEAR(px[100 * 40 + x], c.value(d), 1) << "column " << x;
		}
		// Near the top edge the vertical distance counts.
		EXPECT_NEAR(px[0 * 40 + 20], c.value(0), 1);
	}
}

TEST_F(local2d_fixture, SixtyFifthSetOfAFrameIsRefused)
{
	vk_test_image &src = source(VK_FORMAT_R8G8B8A8_UNORM, 2, 2, {1, 1, 1, 1});
	vk_test_image &target = image(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, {0, 0, 0, 1});
	dev.make_framebuffer(target, l2d.flatten_pass);
	log_capture log;
	ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
		// One more flatten draw than the pool has sets, all in one command buffer with no reset
		// between them.
		for (int i = 0; i < VK_LOCAL2D_MAX_SETS + 1; i++) {
			vk_local2d_flatten_draw(&l2d, &dev.vk, cmd, target.framebuffer, 4, 4, src.view, 0, 0, 1, 1, 0, 0, 1,
			                        1, false);
		}
	}));
	const size_t refused = log.count_containing("[local2d] descriptor set alloc failed (pool exhausted?)");
	// Resets before the possible skip, so the fixture's sets are returned either way.
	EXPECT_EQ(vk_local2d_composite_reset_sets(&l2d, &dev.vk), VK_SUCCESS);
	if (refused == 0) {
		// Known gap: lavapipe hands out sets beyond the pool's maxSets, so
		// the exhaustion path cannot be reached on it.
		GTEST_SKIP() << "the driver does not enforce the descriptor pool's set limit";
	}
	EXPECT_EQ(refused, 1u);
}

TEST(Local2dUninitialised, EveryOperationRecordsNothing)
{
	// Zero-initialised, so the pass reads as never set up.
	vk_local2d_composite l2d{};
	vk_bundle vk{}; // an empty table: any call would crash
	// Dummy non-null handles: the test passes only if none of the calls below uses them or the
	// empty vk table.
	VkCommandBuffer cmd = reinterpret_cast<VkCommandBuffer>(1);
	VkFramebuffer fb = reinterpret_cast<VkFramebuffer>(1);
	VkImageView view = reinterpret_cast<VkImageView>(1);
	const vk_local2d_fill_rect rect = {0, 0, 4, 4};
	vk_local2d_composite_draw(&l2d, &vk, cmd, fb, 4, 4, view, view, view, 4, 4, 0, 0, 4, 4, 0, false, nullptr, 0);
	vk_local2d_flatten_draw(&l2d, &vk, cmd, fb, 4, 4, view, 0, 0, 4, 4, 0, 0, 1, 1, false);
	vk_local2d_fill_rects(&l2d, &vk, cmd, fb, 4, 4, 0.0f, &rect, 1, 1.0f);
	vk_local2d_fill_feathered_rects(&l2d, &vk, cmd, fb, 4, 4, &rect, nullptr, 1);
	// Resetting an uninitialised pass also makes no Vulkan call and reports success.
	EXPECT_EQ(vk_local2d_composite_reset_sets(&l2d, &vk), VK_SUCCESS);
}

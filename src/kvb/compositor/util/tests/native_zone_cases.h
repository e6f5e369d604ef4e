// Cases of the zone-mask rules that every native compositor must draw the
// same way, shared by the compositors' zone tests: the authoring tiers of an
// application's mask and the feather ramp of the composite mask. Each test
// maps a case onto its own API and reads its own textures back.
#pragma once

#include "comp_native_logic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace native_zone_cases {

// One authoring of a fresh 64 x 32 mask and the byte expected at (x, y).
enum class tier
{
	none,             // as created
	whole_off,        // tier 1, 2D
	whole_on_after_off,
	rects,            // tier 2 with the case's rectangles
};

constexpr uint32_t kTierWidth = 64;
constexpr uint32_t kTierHeight = 32;

struct tier_case
{
	const char *label;
	tier kind;
	kvb_rect rects[2];
	uint32_t count;
	uint8_t (*want)(uint32_t x, uint32_t y);
};

inline const tier_case kTierCases[] = {
    {"a new mask is all 3D", tier::none, {}, 0, [](uint32_t, uint32_t) -> uint8_t { return 255; }},
    {"whole window off", tier::whole_off, {}, 0, [](uint32_t, uint32_t) -> uint8_t { return 0; }},
    {"whole window on after off", tier::whole_on_after_off, {}, 0,
     [](uint32_t, uint32_t) -> uint8_t { return 255; }},
    {"a rectangle count of 0 clears to 2D", tier::rects, {}, 0, [](uint32_t, uint32_t) -> uint8_t { return 0; }},
    {"rectangles wholly outside leave the mask 2D", tier::rects, {{64, 0, 8, 8}, {-20, -20, 10, 10}}, 2,
     [](uint32_t, uint32_t) -> uint8_t { return 0; }},
    {"rectangles, one clipped at the corner", tier::rects, {{8, 4, 8, 8}, {56, 24, 32, 32}}, 2,
     [](uint32_t x, uint32_t y) -> uint8_t {
	     const bool a = x >= 8 && x < 16 && y >= 4 && y < 12;
	     const bool b = x >= 56 && y >= 24;
	     return (a || b) ? 255 : 0;
     }},
};

// A feather width and the steps it gives.
struct feather_case
{
	float feather;
	uint32_t steps;
	uint32_t step_px;
};

inline const feather_case kFeatherCases[] = {
    {0.0f, 1, 0}, {1.0f, 1, 2}, {3.0f, 2, 2}, {70.0f, 32, 2}, {100.0f, 32, 3},
};

// The zone the feather cases ramp in, on a kFeatherCanvas square.
constexpr uint32_t kFeatherCanvas = 256;
constexpr kvb_rect kFeatherZone = {10, 10, 230, 230};

// The byte a feather mask holds dx pixels inside the zone's left or right
// edge, on its middle row.
inline int
feather_byte_at_inset(const feather_case &c, uint32_t dx)
{
	const uint32_t k = c.step_px == 0 ? c.steps : std::min(dx / c.step_px, c.steps);
	return (int)std::lround(255.0 * k / c.steps);
}

// The middle row of a feather mask of case c over kFeatherZone on a
// kFeatherCanvas square (one byte a pixel): 0 outside the zone, the ramp
// from both edges inwards.
inline void
check_feather_row(const std::vector<uint8_t> &px, const feather_case &c)
{
	const uint32_t S = kFeatherCanvas;
	const kvb_rect zone = kFeatherZone;
	ASSERT_EQ(px.size(), (size_t)S * S);
	uint32_t n = 0, step = 0;
	comp_native_feather_steps(c.feather, &n, &step);
	ASSERT_EQ(n, c.steps);
	ASSERT_EQ(step, c.step_px);
	const uint32_t y = 128;
	EXPECT_EQ(px[y * S + 9], 0) << "left of the zone";
	EXPECT_EQ(px[y * S + 240], 0) << "right of the zone";
	for (uint32_t dx = 0; dx < 110; dx++) {
		const int want = feather_byte_at_inset(c, dx);
		ASSERT_NEAR(px[y * S + zone.x + dx], want, 1) << "inset " << dx << " from the left edge";
		ASSERT_NEAR(px[y * S + zone.x + zone.w - 1 - dx], want, 1) << "inset " << dx << " from the right edge";
	}
}

// What reached the display processor last: the mask's size, its sequence
// and its bytes (one a pixel).
struct published_mask
{
	uint32_t width = 0;
	uint32_t height = 0;
	uint64_t sequence = 0;
	std::vector<uint8_t> pixels;
};

// A compositor's zone-mask API and what its test reads of it, as
// check_authoring_tiers drives them.
template <typename Mask> struct zone_api
{
	std::function<kvb_result(uint32_t w, uint32_t h, Mask **out)> create;
	std::function<kvb_result(Mask *m, bool enable_3d)> set_whole_window;
	std::function<kvb_result(Mask *m, uint32_t count, const kvb_rect *rects)> set_rects;
	// Acquires the mask's render target and reads its bytes back.
	std::function<std::vector<uint8_t>(Mask *m, uint32_t *out_w, uint32_t *out_h)> read_authored;
	std::function<kvb_result(Mask *m)> submit;
	std::function<void(Mask *m)> destroy;
	// One application frame.
	std::function<void()> frame;
	std::function<size_t()> publish_count;
	std::function<published_mask()> last_publish;
	std::function<uint64_t()> zone_sequence;
	std::function<int()> clears;
};

// Every authoring tier: what is authored reads back as the case says,
// nothing reaches the processor before submit, the submitted mask is
// published once with the bumped sequence and its bytes, and destroying it
// withdraws it.
template <typename Mask>
void
check_authoring_tiers(const zone_api<Mask> &api)
{
	auto author = [&](const tier_case &c, Mask *m) -> kvb_result {
		switch (c.kind) {
		case tier::whole_off: return api.set_whole_window(m, false);
		case tier::whole_on_after_off: api.set_whole_window(m, false); return api.set_whole_window(m, true);
		case tier::rects: return api.set_rects(m, c.count, c.count > 0 ? c.rects : nullptr);
		default: return KVB_SUCCESS;
		}
	};
	for (const tier_case &c : kTierCases) {
		SCOPED_TRACE(c.label);
		Mask *m = nullptr;
		ASSERT_EQ(api.create(kTierWidth, kTierHeight, &m), KVB_SUCCESS);
		ASSERT_NE(m, nullptr);
		ASSERT_EQ(author(c, m), KVB_SUCCESS);

		// Authored but not submitted: nothing new reaches the processor.
		const size_t before = api.publish_count();
		const uint64_t seq = api.zone_sequence();
		api.frame();
		EXPECT_EQ(api.publish_count(), before);

		uint32_t w = 0, h = 0;
		const std::vector<uint8_t> authored = api.read_authored(m, &w, &h);
		ASSERT_EQ(w, kTierWidth);
		ASSERT_EQ(h, kTierHeight);
		ASSERT_EQ(authored.size(), (size_t)w * h);
		for (uint32_t y = 0; y < h; y++) {
			for (uint32_t x = 0; x < w; x++) {
				ASSERT_EQ(authored[y * w + x], c.want(x, y)) << "authored at " << x << "," << y;
			}
		}

		ASSERT_EQ(api.submit(m), KVB_SUCCESS);
		EXPECT_GT(api.zone_sequence(), seq);
		api.frame();
		ASSERT_EQ(api.publish_count(), before + 1);
		const published_mask p = api.last_publish();
		EXPECT_EQ(p.width, kTierWidth);
		EXPECT_EQ(p.height, kTierHeight);
		EXPECT_EQ(p.sequence, api.zone_sequence());
		EXPECT_EQ(p.pixels, authored);

		// Destroying the published mask withdraws it.
		const int clears = api.clears();
		api.destroy(m);
		EXPECT_EQ(api.clears(), clears + 1);
	}
}

} // namespace native_zone_cases

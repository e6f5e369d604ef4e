// Cases of the zone-mask rules that every native compositor must draw the
// same way, shared by the compositors' zone tests: the authoring tiers of an
// application's mask and the feather ramp of the composite mask. Each test
// maps a case onto its own API and reads its own textures back.
#pragma once

#include "comp_native_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

} // namespace native_zone_cases

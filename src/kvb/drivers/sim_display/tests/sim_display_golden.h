// The golden-pixel set-up shared by the simulated display's D3D11 and Vulkan
// processor tests: an atlas of known 8 x 8 tiles, the output colours to
// expect, the probe check and the cases both processors draw alike.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace sim_golden {

using rgba8 = std::array<int, 4>;

// Tile colours: with the default pattern each view's left half is A, its
// right half B. E fills the columns a pattern marks 'E'.
extern const rgba8 A[4];
extern const rgba8 B[4];
extern const rgba8 E;

// An RGBA8 atlas of cols x rows tiles; pattern gives each texel column of a
// tile 'A', 'B' or 'E'.
std::vector<uint8_t>
atlas_pixels(uint32_t cols, uint32_t rows, const char *pattern = "AAAABBBB");

// What anaglyph and blend output give for a texel of the left and right view.
rgba8
anaglyph(const rgba8 &l, const rgba8 &r);
rgba8
average(const rgba8 &a, const rgba8 &b);

struct probe
{
	uint32_t x, y;
	rgba8 expect;
};

// Every probe of an RGBA target read back as 8-bit values (or floats on the
// same scale), within 2/255 per channel (linear filtering, UNORM rounding).
template <typename T>
void
check_pixels(const std::vector<T> &px, uint32_t tw, const std::vector<probe> &probes)
{
	for (const auto &p : probes) {
		for (int i = 0; i < 4; i++) {
			EXPECT_NEAR(px[(p.y * tw + p.x) * 4 + i], p.expect[i], 2)
			    << "pixel (" << p.x << "," << p.y << ") channel " << i;
		}
	}
}

// A few exact output pixels of one output mode for an atlas of cols x rows
// tiles drawn over a tw x th target at canvas offset canvas_x.
struct golden_case
{
	const char *label;
	uint32_t mode, cols, rows, tw, th;
	std::vector<probe> probes;
	int32_t canvas_x = 0;
	const char *pattern = "AAAABBBB";
};

// The cases every processor draws alike: anaglyph, blend, squeezed SBS, quad
// and 2D.
std::vector<golden_case>
shared_golden_cases();

} // namespace sim_golden

/*
 * Defines the golden tile colours and builds the shared test atlas, where each 8 x 8 tile k takes
 * A[k], B[k] or E per texel column as the pattern says. anaglyph and average give the colour each
 * blending mode must output, and shared_golden_cases turns these into probes for five modes.
 */
#include "sim_display_golden.h"

#include "sim_display.h"

namespace sim_golden {

const rgba8 A[4] = {{200, 40, 80, 255}, {60, 100, 180, 255}, {10, 250, 130, 255}, {90, 30, 230, 255}};
const rgba8 B[4] = {{120, 220, 20, 255}, {240, 160, 0, 255}, {170, 70, 50, 255}, {30, 190, 110, 255}};
const rgba8 E = {5, 5, 5, 255};

std::vector<uint8_t>
atlas_pixels(uint32_t cols, uint32_t rows, const char *pattern)
{
	const uint32_t w = cols * 8;
	const uint32_t h = rows * 8;
	std::vector<uint8_t> px(w * h * 4);
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++) {
			// Tiles are indexed row-major. With cols 2, texel (9, 3) lies in tile 0 * 2 + 1 = 1,
			// so k must stay below 4.
			uint32_t k = (y / 8) * cols + x / 8;
			char band = pattern[x % 8];
			const rgba8 &c = band == 'A' ? A[k] : band == 'B' ? B[k] : E;
			for (int i = 0; i < 4; i++) {
				px[(y * w + x) * 4 + i] = (uint8_t)c[i];
			}
		}
	}
	return px;
}

rgba8
anaglyph(const rgba8 &l, const rgba8 &r)
{
	return {l[0], r[1], r[2], 255};
}

rgba8
average(const rgba8 &a, const rgba8 &b)
{
	// Channels are halved with integer division; the red of A[0] and A[1] gives (200 + 60) / 2 =
	// 130.
	return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2, 255};
}

std::vector<golden_case>
shared_golden_cases()
{
	return {
	    {"anaglyph, 2x1", SIM_DISPLAY_OUTPUT_ANAGLYPH, 2, 1, 16, 8,
	     {{1, 4, anaglyph(A[0], A[1])}, {14, 4, anaglyph(B[0], B[1])}}},
	    {"blend, 2x1", SIM_DISPLAY_OUTPUT_BLEND, 2, 1, 16, 8,
	     {{1, 4, average(A[0], A[1])}, {14, 4, average(B[0], B[1])}}},
	    {"squeezed SBS, 2x1", SIM_DISPLAY_OUTPUT_SQUEEZED_SBS, 2, 1, 16, 8,
	     {{1, 4, A[0]}, {6, 4, B[0]}, {9, 4, A[1]}, {14, 4, B[1]}}},
	    {"quad, 2x2", SIM_DISPLAY_OUTPUT_QUAD, 2, 2, 16, 16,
	     {{1, 2, A[0]}, {6, 5, B[0]}, {9, 2, A[1]}, {14, 5, B[1]}, {1, 12, A[2]}, {14, 12, B[3]}}},
	    {"2D on a 2x1 atlas shows view 0", SIM_DISPLAY_OUTPUT_2D, 2, 1, 16, 8, {{1, 4, A[0]}, {14, 4, B[0]}}},
	};
}

} // namespace sim_golden

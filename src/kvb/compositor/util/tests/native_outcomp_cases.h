// Cases of the output composite that the D3D11 and D3D12 units must draw
// the same way: the colours of the 2D plane, the weave and what the target
// held, and the truth table of the pixel shader over a mask that is 3D (1)
// in the left half and 2D (0) in the right half. Each test maps the cases
// onto its own API and reads its own target back.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace native_outcomp_cases {

using rgba = std::array<int, 4>;

// Premultiplied 2D colour with half alpha, an opaque weave, a sentinel that
// the target holds before the draw.
constexpr rgba kTwod = {100, 50, 0, 128};
constexpr rgba kWeave = {50, 150, 250, 255};
constexpr rgba kSentinel = {10, 200, 30, 255};

inline rgba
mix(const rgba &a, float fa, const rgba &b, float fb)
{
	rgba r = {};
	for (int i = 0; i < 4; i++) {
		r[i] = (int)std::lround(std::min(255.0f, a[i] * fa + b[i] * fb));
	}
	return r;
}

// twod + (1 - twod.a) x weave.
inline rgba
over()
{
	return mix(kTwod, 1.0f, kWeave, 1.0f - kTwod[3] / 255.0f);
}

inline rgba
with_alpha_one(rgba c)
{
	c[3] = 255;
	return c;
}

struct truth_case
{
	const char *label;
	uint32_t mode;
	bool opaque;
	rgba left;  // mask 1
	rgba right; // mask 0
};

inline const truth_case kTruthCases[] = {
    {"mode 0 mask lerp", 0, false, kWeave, kTwod},
    {"mode 1 premultiplied over", 1, false, over(), over()},
    {"mode 2 zones", 2, false, over(), kTwod},
    {"mode 0 opaque", 0, true, with_alpha_one(kWeave), with_alpha_one(over())},
    {"mode 1 opaque", 1, true, with_alpha_one(over()), with_alpha_one(over())},
    {"mode 2 opaque", 2, true, with_alpha_one(over()), with_alpha_one(over())},
};

} // namespace native_outcomp_cases

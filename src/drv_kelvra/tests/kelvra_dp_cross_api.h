// One table of pixel cases for the four display processors (D3D11, D3D12,
// Vulkan, OpenGL): the same small atlas, target and transparency mode go
// through each processor on its own API, and every processor must show the
// same columns. Where a processor shows something else by its design, the
// case names that processor, why, and what it shows instead; every other
// processor is held to the common answer.
//
// Each processor's test runs the whole table with its own fixture (one API
// per test program, as the fixtures are).
#pragma once

#include "kelvra_bg_synthetic_source.h"
#include "kelvra_test_pixels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class kelvra_api
{
	d3d11,
	d3d12,
	vulkan,
	opengl,
};

inline const char *
kelvra_api_name(kelvra_api api)
{
	switch (api) {
	case kelvra_api::d3d11: return "D3D11";
	case kelvra_api::d3d12: return "D3D12";
	case kelvra_api::vulkan: return "Vulkan";
	case kelvra_api::opengl: return "OpenGL";
	}
	return "?";
}

// How the case asks for transparency before its one frame.
enum class kelvra_cross_mode
{
	opaque,         // never asked
	client_present, // the gate alone
	compose,        // under the synthetic desktop, then the gate
};

using kelvra_column_want = std::function<kelvra_rgba8(uint32_t x)>;

struct kelvra_cross_case
{
	const char *name;
	uint32_t view_w, view_h, views; // side by side, one row
	std::function<kelvra_rgba8(uint32_t view, uint32_t x)> paint;
	uint32_t target_w, target_h;
	kelvra_cross_mode mode;
	kelvra_column_want want; // column x of the target's middle row
	struct differs
	{
		kelvra_api api;
		const char *why;
		kelvra_column_want want;
	};
	std::vector<differs> except;

	const kelvra_column_want &
	want_on(kelvra_api api) const
	{
		for (const differs &d : except) {
			if (d.api == api) {
				return d.want;
			}
		}
		return want;
	}
};

// Colour judged, alpha left to the weaver (a woven frame's alpha is the
// weaver's own where no gate runs).
inline kelvra_rgba8
kelvra_colour_only(kelvra_rgba8 c)
{
	c[3] = -1;
	return c;
}

// Components below 0 in want are not judged.
inline bool
kelvra_matches(const kelvra_rgba8 &got, const kelvra_rgba8 &want)
{
	for (int i = 0; i < 4; i++) {
		if (want[i] >= 0 && std::abs(got[i] - want[i]) > 4) {
			return false;
		}
	}
	return true;
}

// The desktop the compose cases put under the window: the synthetic
// monitor's defaults, the window over its left (green) half.
inline kelvra_bg_synthetic_desktop
kelvra_cross_desktop()
{
	return {};
}

inline const std::vector<kelvra_cross_case> &
kelvra_cross_cases()
{
	// Left view: columns 0-3 transparent, the rest red. Right view: columns
	// 0-1 transparent, the rest blue. Woven into 8 columns of the tiles'
	// width, even target column x shows column x of the left view, odd ones
	// column x of the right view.
	static const auto two_clear = [](uint32_t v, uint32_t x) {
		if (v == 0) {
			return x < 4 ? kClear : kRed;
		}
		return x < 2 ? kClear : kBlue;
	};
	static const kelvra_rgba8 desktop = {0, 200, 0, 255};
	static const kelvra_rgba8 clear_green = {0, 255, 0, 0}; // a colour an ungated weave passes on
	// two_clear woven without a gate: transparent texels keep their black,
	// alpha is the weaver's.
	static const kelvra_column_want woven_plain = [](uint32_t x) {
		return kelvra_colour_only(x % 2 == 0 ? (x < 4 ? kBlack : kRed) : (x < 2 ? kBlack : kBlue));
	};
	static const std::vector<kelvra_cross_case> cases = {
	    {"one view of the target's size is copied 1:1", 8, 4, 1,
	     [](uint32_t, uint32_t x) { return x < 4 ? kRed : kGreen; }, 8, 4, kelvra_cross_mode::opaque,
	     [](uint32_t x) { return x < 4 ? kRed : kGreen; },
	     {}},
	    {"two views weave into alternating columns", 8, 8, 2,
	     [](uint32_t v, uint32_t) { return v == 0 ? kRed : kBlue; }, 8, 8, kelvra_cross_mode::opaque,
	     [](uint32_t x) { return kelvra_colour_only(x % 2 == 0 ? kRed : kBlue); },
	     {}},
	    {"client present: a transparent atlas is gated to transparent black", 8, 8, 2,
	     [](uint32_t, uint32_t) { return clear_green; }, 8, 8, kelvra_cross_mode::client_present,
	     [](uint32_t) { return kClear; },
	     {{kelvra_api::opengl, "its gate runs only under a ready compose; client present is logged only",
	       [](uint32_t) { return kelvra_colour_only(clear_green); }}}},
	    {"client present: transparent texels beside opaque ones, gated by texel", 8, 8, 2, two_clear, 8, 8,
	     kelvra_cross_mode::client_present,
	     [](uint32_t x) {
		     if (x < 2) {
			     return kClear; // every view transparent
		     }
		     if (x < 4 && x % 2 == 0) {
			     return kBlack; // the left view's clear texel, made opaque
		     }
		     return x % 2 == 0 ? kRed : kBlue;
	     },
	     {{kelvra_api::opengl, "its gate runs only under a ready compose; client present is logged only",
	       woven_plain}}},
	    {"compose: the synthetic desktop shows where one view is transparent", 8, 8, 2, two_clear, 8, 8,
	     kelvra_cross_mode::compose,
	     [](uint32_t x) {
		     if (x < 2) {
			     return kClear; // every view transparent: the gate clears
		     }
		     if (x < 4) {
			     return x % 2 == 0 ? desktop : kBlue; // the composed left view beside the opaque right
		     }
		     return x % 2 == 0 ? kRed : kBlue;
	     },
	     {{kelvra_api::opengl,
	       "the desktop reaches OpenGL only through WGL_NV_DX_interop2, which this platform lacks: keyed instead",
	       [](uint32_t x) {
		       if (x < 2 || (x < 4 && x % 2 == 0)) {
			       return kClear; // transparent texels keyed out
		       }
		       return x % 2 == 0 ? kRed : kBlue;
	       }}}},
	};
	return cases;
}

// Every column of the target's middle row (got(x)) against what the case
// wants of this processor.
inline void
kelvra_cross_expect_row(const kelvra_cross_case &k,
                        kelvra_api api,
                        const std::string &label,
                        const std::function<kelvra_rgba8(uint32_t x)> &got)
{
	const kelvra_column_want want_of = k.want_on(api);
	for (uint32_t x = 0; x < k.target_w; x++) {
		const kelvra_rgba8 g = got(x);
		const kelvra_rgba8 want = want_of(x);
		EXPECT_TRUE(kelvra_matches(g, want)) << label << ": column " << x << " " << str(g) << " want " << str(want);
	}
}

inline std::string
kelvra_cross_label(const kelvra_cross_case &c, kelvra_api api)
{
	std::string s = std::string(kelvra_api_name(api)) + ": " + c.name;
	for (const kelvra_cross_case::differs &d : c.except) {
		if (d.api == api) {
			s += std::string(" (this processor differs: ") + d.why + ")";
		}
	}
	return s;
}

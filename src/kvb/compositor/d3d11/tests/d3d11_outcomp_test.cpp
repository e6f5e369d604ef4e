// The D3D11 output composite on wined3d: the truth table of the pixel shader
// (mask lerp, premultiplied over, zones, opaque present, canvas rectangle),
// the UV scale of an oversized 2D plane, its argument checks and the
// grow-only scratch.
//
// Tolerance: 8-bit targets, 2/255 per channel (UNORM rounding).
#include "comp_d3d11_output_composite.h"

#include "d3d11_test_device.h"
#include "native_outcomp_cases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace d3d11_test;

namespace {

// Exercises the output composite unit through its C entry points on a live D3D11 device. Each test
// starts from the fixture: a fresh unit, an 8 x 8 RGBA target filled with the sentinel colour,
// uniform 2D and weave planes, and a mask split down the middle. Tests draw, read the target back
// and compare against the shared case tables. The scratch tests check the unit's own bookkeeping
// through the get call instead of pixels.
constexpr uint32_t W = 8;
constexpr uint32_t H = 8;

using native_outcomp_cases::kSentinel;
using native_outcomp_cases::kTruthCases;
using native_outcomp_cases::kTwod;
using native_outcomp_cases::kWeave;
using native_outcomp_cases::truth_case;

class D3D11Outcomp : public ::testing::Test
{
protected:
	// Built before SetUp runs; SetUp then asserts the device exists, so a machine without one
	// fails at setup and the test body is skipped rather than dereferencing null.
	device_pair d = make_device();
	// Created in SetUp and released in TearDown, which also expects destroy to reset this pointer
	// to null.
	comp_d3d11_outcomp *unit = nullptr;
	// Starts as the sentinel everywhere, so any pixel the composite leaves alone is recognisable
	// on readback.
	com_ref<ID3D11Texture2D> target;
	com_ref<ID3D11ShaderResourceView> twod;
	com_ref<ID3D11ShaderResourceView> weave;
	com_ref<ID3D11ShaderResourceView> mask;

	void
	SetUp() override
	{
		ASSERT_TRUE(d.device);
		ASSERT_EQ(comp_d3d11_outcomp_create(d.device.get(), d.context.get(), &unit), KVB_SUCCESS);
		target = make_texture(d.device.get(), W, H, DXGI_FORMAT_R8G8B8A8_UNORM,
		                      D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
		                      [](uint32_t, uint32_t) { return kSentinel; });
		auto t2 = make_texture(d.device.get(), W, H, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
		                       [](uint32_t, uint32_t) { return kTwod; });
		twod = make_srv(d.device.get(), t2.get());
		auto tw = make_texture(d.device.get(), W, H, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
		                       [](uint32_t, uint32_t) { return kWeave; });
		weave = make_srv(d.device.get(), tw.get());
		// 3D (1) in the left half, 2D (0) in the right half.
		auto tm = make_texture(d.device.get(), W, H, DXGI_FORMAT_R8_UNORM, D3D11_BIND_SHADER_RESOURCE,
		                       [](uint32_t x, uint32_t) { return rgba8{x < W / 2 ? 255 : 0, 0, 0, 0}; });
		mask = make_srv(d.device.get(), tm.get());
	}

	void
	TearDown() override
	{
		comp_d3d11_outcomp_destroy(&unit);
		EXPECT_EQ(unit, nullptr);
	}

	// Row-major copy of the target, so pixel (x, y) is at index y * W + x.
	std::vector<rgba8>
	pixels()
	{
		return read_back(d.device.get(), d.context.get(), target.get());
	}
};

TEST_F(D3D11Outcomp, MaskedModesFollowTheTruthTable)
{
	// The target is not reset between cases, so every case draws onto whatever the previous case
	// left.
	for (const truth_case &c : kTruthCases) {
		SCOPED_TRACE(c.label);
		ASSERT_EQ(comp_d3d11_outcomp_composite_2d_masked(unit, target.get(), twod.get(), mask.get(), weave.get(), W,
		                                                 H, 0, 0, W, H, c.mode, c.opaque),
		          KVB_SUCCESS);
		auto px = pixels();
		// Row 3: column 1 lies in the mask's 3D half (columns 0 to 3) and column W - 2 = 6 in its
		// 2D half, each away from the split between columns 3 and 4.
		EXPECT_TRUE(near_rgba(px[3 * W + 1], c.left));
		EXPECT_TRUE(near_rgba(px[3 * W + W - 2], c.right));
	}
}

TEST_F(D3D11Outcomp, WithoutAMaskTheCanvasRectangleKeepsTheTarget)
{
	// Canvas at (2, 3), 4 x 2: origin inclusive, far edges exclusive.
	ASSERT_EQ(comp_d3d11_outcomp_composite_2d_masked(unit, target.get(), twod.get(), nullptr, nullptr, W, H, 2, 3, 4,
	                                                 2, 0, true),
	          KVB_SUCCESS);
	auto px = pixels();
	for (uint32_t y = 0; y < H; y++) {
		for (uint32_t x = 0; x < W; x++) {
			// With origin (2, 3) and size 4 x 2, the exclusive edges are 2 + 4 = 6 and 3 + 2 = 5,
			// so columns 2 to 5 of rows 3 and 4 keep the sentinel while every other pixel gets the
			// 2D colour.
			const bool inside = x >= 2 && x < 6 && y >= 3 && y < 5;
			SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
			// Opaque is ignored without a mask: the 2D plane keeps its alpha.
			EXPECT_TRUE(near_rgba(px[y * W + x], inside ? kSentinel : kTwod));
		}
	}
}

TEST_F(D3D11Outcomp, AnOversizedPlaneIsSampledOnlyInItsTopLeftRegion)
{
	const rgba8 inside = {200, 0, 0, 255};
	const rgba8 outside = {0, 0, 200, 255};
	auto big = make_texture(d.device.get(), 2 * W, 2 * H, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
	                        [&](uint32_t x, uint32_t y) { return x < W && y < H ? inside : outside; });
	auto big_srv = make_srv(d.device.get(), big.get());
	// The plane is 16 x 16, but the W and H of 8 passed here mark only its top-left 8 x 8 as
	// content, so the expected sampling reaches only halfway across each axis.
	ASSERT_EQ(comp_d3d11_outcomp_composite_2d_masked(unit, target.get(), big_srv.get(), nullptr, nullptr, W, H, 0, 0,
	                                                 0, 0, 0, false),
	          KVB_SUCCESS);
	auto px = pixels();
	EXPECT_TRUE(near_rgba(px[0], inside));
	// The far corner (7, 7) is the pixel closest to the inside/outside border, so it shows the
	// outside colour if the UV scale is not applied.
	EXPECT_TRUE(near_rgba(px[W * H - 1], inside));
}

TEST_F(D3D11Outcomp, MissingArgumentsAreRefused)
{
	struct
	{
		const char *label;
		// Each flag chooses whether the matching argument is passed or replaced by null.
		bool unit, target, twod, mask, weave;
	} cases[] = {
	    {"no unit", false, true, true, false, false},
	    {"no target", true, false, true, false, false},
	    {"no 2D plane", true, true, false, false, false},
	    {"a mask without a weave", true, true, true, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Every refusal returns the same code, so only the scoped label tells which case failed.
		EXPECT_EQ(comp_d3d11_outcomp_composite_2d_masked(c.unit ? unit : nullptr, c.target ? target.get() : nullptr,
		                                                 c.twod ? twod.get() : nullptr, c.mask ? mask.get() : nullptr,
		                                                 c.weave ? weave.get() : nullptr, W, H, 0, 0, W, H, 0, false),
		          KVB_ERROR_DEVICE_CREATION_FAILED);
	}
	comp_d3d11_outcomp *none = nullptr;
	EXPECT_EQ(comp_d3d11_outcomp_create(nullptr, d.context.get(), &none), KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(none, nullptr);
	// Nothing was drawn by the refused calls.
	EXPECT_TRUE(near_rgba(pixels()[0], kSentinel));
}

TEST_F(D3D11Outcomp, TheScratchGrowsNeverShrinksAndFollowsTheFormat)
{
	struct step
	{
		const char *label;
		uint32_t w, h, format;
		uint32_t want_w, want_h, want_format;
		uint64_t want_growths;
	} steps[] = {
	    {"first request", 16, 8, DXGI_FORMAT_R8G8B8A8_UNORM, 16, 8, DXGI_FORMAT_R8G8B8A8_UNORM, 1},
	    {"smaller keeps it", 4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, 16, 8, DXGI_FORMAT_R8G8B8A8_UNORM, 1},
	    {"taller grows to the larger of each", 8, 12, DXGI_FORMAT_R8G8B8A8_UNORM, 16, 12, DXGI_FORMAT_R8G8B8A8_UNORM,
	     2},
	    {"a new format replaces it", 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM, 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM, 3},
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.label);
		// The steps share one unit and run in order, so each expectation depends on the state the
		// previous steps left.
		ASSERT_TRUE(comp_d3d11_outcomp_ensure_scratch(unit, s.w, s.h, s.format));
		uint32_t w = 0, h = 0, f = 0;
		uint64_t growths = 0;
		comp_d3d11_outcomp_get_scratch(unit, &w, &h, &f, &growths);
		EXPECT_EQ(w, s.want_w);
		EXPECT_EQ(h, s.want_h);
		EXPECT_EQ(f, s.want_format);
		EXPECT_EQ(growths, s.want_growths);
	}
}

TEST_F(D3D11Outcomp, StagingCopiesTheClampedRegionIntoTheScratch)
{
	EXPECT_EQ(comp_d3d11_outcomp_stage_source(unit, target.get(), 4, 4), nullptr) << "no scratch yet";
	ASSERT_TRUE(comp_d3d11_outcomp_ensure_scratch(unit, 4, 4, DXGI_FORMAT_R8G8B8A8_UNORM));
	EXPECT_EQ(comp_d3d11_outcomp_stage_source(unit, target.get(), 0, 4), nullptr) << "empty region";

	// A 100 x 100 request on a 4 x 4 scratch must be clamped rather than refused, and the
	// untouched target still holds the sentinel to copy.
	ID3D11ShaderResourceView *view = comp_d3d11_outcomp_stage_source(unit, target.get(), 100, 100);
	ASSERT_NE(view, nullptr);
	// Draw the staged scratch as a 2D plane and read it back: the sentinel.
	auto out = make_texture(d.device.get(), 4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET,
	                        [](uint32_t, uint32_t) { return rgba8{0, 0, 0, 0}; });
	// The staged view is drawn as a 4 x 4 plane into a separate target, so the readback shows what
	// was copied rather than the original target.
	ASSERT_EQ(comp_d3d11_outcomp_composite_2d_masked(unit, out.get(), view, nullptr, nullptr, 4, 4, 0, 0, 0, 0, 0,
	                                                 false),
	          KVB_SUCCESS);
	for (const rgba8 &p : read_back(d.device.get(), d.context.get(), out.get())) {
		EXPECT_TRUE(near_rgba(p, kSentinel));
	}
}

} // namespace

// The D3D12 output composite on vkd3d: the pixel shader's truth table shared
// with the D3D11 unit, the region a composite without a mask keeps, its
// refusals, a list that records more composites than the descriptor ring
// has sets before it runs, the grow-only scratch and its staging copy.
//
// Tolerance: 8-bit targets, 3/255 per channel (UNORM rounding).
#include "comp_d3d12_compositor_internal.h"
#include "comp_d3d12_outcomp.h"

#include "d3d12_test_device.h"
#include "log_capture.h"
#include "native_outcomp_cases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

// Swapchain creation, which lives beside the view-format helper the unit
// uses, asks its compositor for the device; this test makes no swapchain.
comp_d3d12_compositor *
comp_d3d12_compositor_from_xc(kvb_compositor *)
{
	// Always null: these tests create no swapchain, so nothing looks a compositor up through this.
	return nullptr;
}

// Likewise null; the unit gets its device directly from comp_d3d12_outcomp_create instead.
ID3D12Device *
comp_d3d12_compositor_get_device(comp_d3d12_compositor *)
{
	return nullptr;
}

// No queue.
ID3D12CommandQueue *
comp_d3d12_compositor_get_queue(comp_d3d12_compositor *)
{
	return nullptr;
}

using namespace d3d12_test;
using native_outcomp_cases::kSentinel;
using native_outcomp_cases::kTruthCases;
using native_outcomp_cases::kTwod;
using native_outcomp_cases::kWeave;
using native_outcomp_cases::truth_case;

namespace {

// Every fixture texture is 8 x 8, and W and H are also passed to each composite as the output
// size, so the output and target always match here.
constexpr uint32_t W = 8;
constexpr uint32_t H = 8;
// Sampled inputs are filled into this state and left there, because the composite receives a
// resting state only for its target; planes, weave and mask must already be readable by the pixel
// shader.
constexpr D3D12_RESOURCE_STATES kShaderRead = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;

// Each test gets a fresh device, unit and four textures; the target starts as kSentinel in COMMON,
// so any pixel a composite leaves alone reads back as the sentinel.
class D3D12Outcomp : public ::testing::Test
{
protected:
	device_set d;
	comp_d3d12_outcomp *unit = nullptr;
	com_ref<ID3D12Resource> target;
	com_ref<ID3D12Resource> twod;
	com_ref<ID3D12Resource> weave;
	com_ref<ID3D12Resource> mask;

	// A texture filled by colour(x, y), resting in state.
	template <typename F>
	com_ref<ID3D12Resource>
	texture(uint32_t w, uint32_t h, DXGI_FORMAT format, D3D12_RESOURCE_STATES state, F colour)
	{
		// A failed make_texture yields an empty reference and skips the fill, so callers must
		// check the result, as SetUp does for all four.
		com_ref<ID3D12Resource> t = make_texture(d.device.get(), w, h, format, state);
		if (t) {
			fill(d, t.get(), state, colour);
		}
		return t;
	}

	void
	SetUp() override
	{
		make_device(d);
		ASSERT_TRUE(d.device);
		ASSERT_EQ(comp_d3d12_outcomp_create(d.device.get(), &unit), KVB_SUCCESS);
		target = texture(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_STATE_COMMON,
		                 [](uint32_t, uint32_t) { return kSentinel; });
		twod = texture(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, kShaderRead, [](uint32_t, uint32_t) { return kTwod; });
		weave = texture(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, kShaderRead, [](uint32_t, uint32_t) { return kWeave; });
		// The shader reads the mask's red channel: 3D (1) in the left half,
		// 2D (0) in the right half.
		mask = texture(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, kShaderRead,
		               [](uint32_t x, uint32_t) { return rgba8{x < W / 2 ? 255 : 0, 0, 0, 0}; });
		ASSERT_TRUE(target && twod && weave && mask);
	}

	void
	TearDown() override
	{
		// Nothing recorded may still run when the unit goes.
		d.submit_and_wait();
		comp_d3d12_outcomp_destroy(&unit);
		EXPECT_EQ(unit, nullptr);
	}

	kvb_result
	composite(ID3D12Resource *into, ID3D12Resource *plane, ID3D12Resource *m, ID3D12Resource *w, int32_t x,
	          int32_t y, uint32_t rw, uint32_t rh, uint32_t mode, bool opaque)
	{
		// The target is always declared as resting in COMMON, and run_and_read reads it back from
		// COMMON, so the unit has to leave the target in the state it was handed.
		return comp_d3d12_outcomp_composite_2d_masked(unit, d.list.get(), into, D3D12_RESOURCE_STATE_COMMON, plane,
		                                              m, w, W, H, x, y, rw, rh, mode, opaque);
	}

	// Runs what was recorded, then reads the target back.
	std::vector<uint8_t>
	run_and_read(ID3D12Resource *t)
	{
		EXPECT_TRUE(d.submit_and_wait());
		// Reporting the execute resets the unit's since_execute count, as the long-list test
		// checks; it follows the submit so the count restarts only after the list has run.
		comp_d3d12_outcomp_note_execute(unit);
		return read_back(d, t, D3D12_RESOURCE_STATE_COMMON);
	}
};

TEST_F(D3D12Outcomp, MaskedModesFollowTheTruthTable)
{
	for (const truth_case &c : kTruthCases) {
		SCOPED_TRACE(c.label);
		ASSERT_EQ(composite(target.get(), twod.get(), mask.get(), weave.get(), 0, 0, W, H, c.mode, c.opaque),
		          KVB_SUCCESS);
		auto px = run_and_read(target.get());
		ASSERT_EQ(px.size(), (size_t)W * H * 4);
		// Pixel (1, 3) lies in the mask's left half (x < 4, red 255, 3D) and (6, 3) in its right
		// half (red 0, 2D), so each case checks one side of the truth table.
		EXPECT_TRUE(near_rgba(pixel(px, W, 1, 3), c.left));
		EXPECT_TRUE(near_rgba(pixel(px, W, W - 2, 3), c.right));
	}
}

TEST_F(D3D12Outcomp, WithoutAMaskTheRegionKeepsTheTarget)
{
	// Region at (2, 3), 4 x 2: origin inclusive, far edges exclusive; no
	// weave is needed.
	ASSERT_EQ(composite(target.get(), twod.get(), nullptr, nullptr, 2, 3, 4, 2, 0, true), KVB_SUCCESS);
	auto px = run_and_read(target.get());
	ASSERT_EQ(px.size(), (size_t)W * H * 4);
	for (uint32_t y = 0; y < H; y++) {
		for (uint32_t x = 0; x < W; x++) {
			// Region (2, 3, 4, 2) spans x 2..5 and y 3..4: e.g. (5, 4) is inside and keeps the
			// sentinel, while (6, 4) is outside and takes kTwod.
			const bool inside = x >= 2 && x < 6 && y >= 3 && y < 5;
			SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
			// Opaque is ignored without a mask: the 2D plane keeps its alpha.
			EXPECT_TRUE(near_rgba(pixel(px, W, x, y), inside ? kSentinel : kTwod));
		}
	}
}

TEST_F(D3D12Outcomp, AnOversizedPlaneIsSampledOnlyInItsTopLeftRegion)
{
	const rgba8 inside = {200, 0, 0, 255};
	const rgba8 outside = {0, 0, 200, 255};
	// The plane is 16 x 16 but the output is 8 x 8; only its top-left 8 x 8 holds inside, so
	// sampling the whole plane would show outside at the far corner (7, 7).
	auto big = texture(2 * W, 2 * H, DXGI_FORMAT_R8G8B8A8_UNORM, kShaderRead,
	                   [&](uint32_t x, uint32_t y) { return x < W && y < H ? inside : outside; });
	// An empty region keeps no target pixel, so the plane is drawn over the whole target.
	ASSERT_EQ(composite(target.get(), big.get(), nullptr, nullptr, 0, 0, 0, 0, 0, false), KVB_SUCCESS);
	auto px = run_and_read(target.get());
	ASSERT_EQ(px.size(), (size_t)W * H * 4);
	EXPECT_TRUE(near_rgba(pixel(px, W, 0, 0), inside));
	EXPECT_TRUE(near_rgba(pixel(px, W, W - 1, H - 1), inside));
}

TEST_F(D3D12Outcomp, RefusalsRecordNothing)
{
	// DXGI_FORMAT_B8G8R8A8_UNORM_SRGB is format 91 in the log line; the unit has no pipeline for
	// it, which gives the KVB_ERROR_D3D case.
	auto srgb = texture(W, H, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, D3D12_RESOURCE_STATE_COMMON,
	                    [](uint32_t, uint32_t) { return kSentinel; });
	// Each flag selects whether that argument is passed or nulled; a non-null into replaces the
	// fixture's target for that case.
	struct
	{
		const char *label;
		bool unit, list, target, twod, mask, weave;
		ID3D12Resource *into;
		kvb_result want;
	} cases[] = {
	    {"no unit", false, true, true, true, false, false, nullptr, KVB_ERROR_DEVICE_CREATION_FAILED},
	    {"no list", true, false, true, true, false, false, nullptr, KVB_ERROR_DEVICE_CREATION_FAILED},
	    {"no target", true, true, false, true, false, false, nullptr, KVB_ERROR_DEVICE_CREATION_FAILED},
	    {"no 2D plane", true, true, true, false, false, false, nullptr, KVB_ERROR_DEVICE_CREATION_FAILED},
	    {"a mask without a weave", true, true, true, true, true, false, nullptr, KVB_ERROR_DEVICE_CREATION_FAILED},
	    {"a target of format 91", true, true, true, true, false, false, srgb.get(), KVB_ERROR_D3D},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		log_capture logs;
		ID3D12Resource *into = c.into != nullptr ? c.into : target.get();
		EXPECT_EQ(comp_d3d12_outcomp_composite_2d_masked(c.unit ? unit : nullptr, c.list ? d.list.get() : nullptr,
		                                                 c.target ? into : nullptr, D3D12_RESOURCE_STATE_COMMON,
		                                                 c.twod ? twod.get() : nullptr, c.mask ? mask.get() : nullptr,
		                                                 c.weave ? weave.get() : nullptr, W, H, 0, 0, W, H, 0, false),
		          c.want);
		if (c.want == KVB_ERROR_D3D) {
			EXPECT_EQ(logs.count("composite_2d_masked: no PSO for weave target format 91"), 1u);
		}
	}
	// The stats are read after all six refusals: zero shows that none of them, not even the format
	// refusal that got past the null checks, claimed a descriptor set.
	comp_d3d12_outcomp_stats stats = {};
	comp_d3d12_outcomp_get_stats(unit, &stats);
	EXPECT_EQ(stats.since_execute, 0u) << "a refused call takes no descriptor set";
	comp_d3d12_outcomp *none = nullptr;
	EXPECT_EQ(comp_d3d12_outcomp_create(nullptr, &none), KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(none, nullptr);
	// Running the list executes whatever the refusals recorded; the sentinel at (0, 0) shows they
	// drew nothing.
	EXPECT_TRUE(near_rgba(pixel(run_and_read(target.get()), W, 0, 0), kSentinel)) << "nothing was drawn";
}

// Every composite of one list keeps its own descriptors until the list runs,
// however many the list holds: nine targets, nine planes of their own colour,
// one execute. A ring that came round inside the list would show a later
// plane's colour in an earlier target.
TEST_F(D3D12Outcomp, ALongListNeverOverwritesTheDescriptorsOfAnEarlierComposite)
{
	// Nine exceeds the four sets the log line says the ring starts with, so the ring must grow
	// while one list is still being recorded.
	constexpr uint32_t kComposites = 9;
	std::vector<com_ref<ID3D12Resource>> targets, planes;
	std::vector<rgba8> colours;
	for (uint32_t i = 0; i < kComposites; i++) {
		// Each index gets its own colour, e.g. i = 3 gives (70, 140, 160, 255), so a plane taken
		// from another composite shows up as a wrong colour.
		const rgba8 c = {(int)(20 * i + 10), (int)(200 - 20 * i), (int)(i % 2 == 0 ? 40 : 160), 255};
		colours.push_back(c);
		// The lambda captures c by reference, but texture uses it only inside its fill call,
		// before c goes out of scope.
		planes.push_back(texture(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, kShaderRead, [&](uint32_t, uint32_t) { return c; }));
		targets.push_back(texture(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_STATE_COMMON,
		                          [](uint32_t, uint32_t) { return kSentinel; }));
		ASSERT_TRUE(planes.back() && targets.back());
	}
	log_capture logs;
	for (uint32_t i = 0; i < kComposites; i++) {
		// A region outside the target: the plane covers every pixel.
		ASSERT_EQ(composite(targets[i].get(), planes[i].get(), nullptr, nullptr, 0, 0, 0, 0, 0, false), KVB_SUCCESS);
	}
	comp_d3d12_outcomp_stats stats = {};
	comp_d3d12_outcomp_get_stats(unit, &stats);
	EXPECT_EQ(stats.since_execute, kComposites);
	// Every recorded composite holds its own set until the execute, so the ring must have at least
	// as many sets as there are composites.
	EXPECT_GE(stats.ring_sets, kComposites);
	EXPECT_EQ(logs.count_containing("the descriptor ring grows from 4 to 8 sets"), 1u) << "logged once";

	// One submit runs all nine composites; the read-backs below only match if each composite's
	// descriptors survived until now.
	ASSERT_TRUE(d.submit_and_wait());
	comp_d3d12_outcomp_note_execute(unit);
	for (uint32_t i = 0; i < kComposites; i++) {
		SCOPED_TRACE("composite " + std::to_string(i));
		auto px = read_back(d, targets[i].get(), D3D12_RESOURCE_STATE_COMMON);
		ASSERT_EQ(px.size(), (size_t)W * H * 4);
		EXPECT_TRUE(near_rgba(pixel(px, W, W / 2, H / 2), colours[i]));
	}
	comp_d3d12_outcomp_get_stats(unit, &stats);
	EXPECT_EQ(stats.since_execute, 0u) << "the execute report starts the count again";
}

TEST_F(D3D12Outcomp, TheScratchGrowsNeverShrinksAndFollowsTheFormat)
{
	struct step
	{
		const char *label;
		uint32_t w, h, format;
		uint32_t want_w, want_h;
		// The running total of scratch textures made, so an unchanged value means the request
		// reused the existing scratch.
		uint64_t want_allocations;
	} steps[] = {
	    {"first request", 2560, 720, DXGI_FORMAT_R8G8B8A8_UNORM, 2560, 720, 1},
	    {"taller grows to the larger of each", 1920, 1080, DXGI_FORMAT_R8G8B8A8_UNORM, 2560, 1080, 2},
	    {"smaller keeps it", 64, 64, DXGI_FORMAT_R8G8B8A8_UNORM, 2560, 1080, 2},
	    {"a new format is made at the request", 64, 32, DXGI_FORMAT_B8G8R8A8_UNORM, 64, 32, 3},
	};
	// Trace: 2560 x 720 then 1920 x 1080 grows to the larger of each, 2560 x 1080, as a second
	// allocation; 64 x 64 fits; a new format allocates a third at exactly 64 x 32, dropping the
	// larger size.
	for (const step &s : steps) {
		SCOPED_TRACE(s.label);
		ASSERT_TRUE(comp_d3d12_outcomp_ensure_scratch(unit, s.w, s.h, s.format));
		comp_d3d12_outcomp_stats stats = {};
		comp_d3d12_outcomp_get_stats(unit, &stats);
		EXPECT_EQ(stats.scratch_width, s.want_w);
		EXPECT_EQ(stats.scratch_height, s.want_h);
		EXPECT_EQ(stats.scratch_allocations, s.want_allocations);
	}
	// A zero width and a null unit are both refused.
	EXPECT_FALSE(comp_d3d12_outcomp_ensure_scratch(unit, 0, 16, DXGI_FORMAT_R8G8B8A8_UNORM));
	EXPECT_FALSE(comp_d3d12_outcomp_ensure_scratch(nullptr, 16, 16, DXGI_FORMAT_R8G8B8A8_UNORM));
}

TEST_F(D3D12Outcomp, StagingCopiesOnlyTheClampedRegion)
{
	const rgba8 before = {0, 0, 255, 255};
	const rgba8 staged = {255, 0, 0, 255};
	auto background = texture(1280, 720, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_STATE_COMMON,
	                          [&](uint32_t, uint32_t) { return before; });
	auto source = texture(800, 600, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_STATE_COMMON,
	                      [&](uint32_t, uint32_t) { return staged; });
	// Before ensure_scratch there is nothing to copy into, so staging returns null.
	EXPECT_EQ(comp_d3d12_outcomp_stage_source(unit, d.list.get(), source.get(), D3D12_RESOURCE_STATE_COMMON, 1920, 1080),
	          nullptr)
	    << "no scratch yet";
	ASSERT_TRUE(comp_d3d12_outcomp_ensure_scratch(unit, 1280, 720, DXGI_FORMAT_R8G8B8A8_UNORM));
	// A zero width makes the region empty, so nothing is staged.
	EXPECT_EQ(comp_d3d12_outcomp_stage_source(unit, d.list.get(), source.get(), D3D12_RESOURCE_STATE_COMMON, 0, 1080),
	          nullptr)
	    << "empty region";
	// Staging the 1280 x 720 background first fills the whole scratch with before; the 1920 x 1080
	// region is clamped to the scratch.
	ID3D12Resource *scratch = comp_d3d12_outcomp_stage_source(unit, d.list.get(), background.get(),
	                                                          D3D12_RESOURCE_STATE_COMMON, 1920, 1080);
	ASSERT_NE(scratch, nullptr);
	// The same scratch comes back; the 800 x 600 source lands only in the top-left, so the region
	// is clamped to the source as well as to the scratch.
	ASSERT_EQ(comp_d3d12_outcomp_stage_source(unit, d.list.get(), source.get(), D3D12_RESOURCE_STATE_COMMON, 1920,
	                                          1080),
	          scratch);
	ASSERT_TRUE(d.submit_and_wait());
	// After staging, the scratch rests in PIXEL_SHADER_RESOURCE, the state it is read back from.
	auto px = read_back(d, scratch, kShaderRead);
	ASSERT_EQ(px.size(), (size_t)1280 * 720 * 4);
	struct
	{
		uint32_t x, y;
		rgba8 want;
	} probes[] = {{0, 0, staged}, {799, 599, staged}, {800, 0, before}, {0, 600, before}, {1279, 719, before}};
	for (const auto &p : probes) {
		SCOPED_TRACE("pixel " + std::to_string(p.x) + "," + std::to_string(p.y));
		EXPECT_TRUE(near_rgba(pixel(px, 1280, p.x, p.y), p.want));
	}
}

} // namespace

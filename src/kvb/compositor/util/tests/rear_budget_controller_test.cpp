// Rear-budget controller: the edge analysis on small generated previews, the
// region of interest from bounds and zones, the content mask's raster,
// clip and dilation, the controller's setters, arming, ticks through the
// state machine, the mask ratchet and the preview PNG (decoded again).

#include "comp_rear_budget.h"
#include "child_process.h"

#include "log_capture.h"

#include <stb_image.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One millisecond in the nanosecond timestamps the controller takes; the "older than a second" and
// "10 s" checks below line up with 1000 and 10000 of these.
constexpr uint64_t kMs = 1000000;
// A start time of 10 s. Each controller is created at it, and most ticks are counted from it.
constexpr uint64_t kT0 = 10000 * kMs;

// A BGRA image with a row pitch that may carry padding.
struct Image
{
	// pitch is in bytes: four per pixel plus pad bytes at the end of each row.
	uint32_t w, h, pitch;
	std::vector<uint8_t> px;
	// The whole buffer, padding included, is first filled with 0xEE, and then every pixel is
	// painted grey. The padding keeps 0xEE, so a reader that strayed into it would find a
	// grey/0xEE step to count as an edge.
	Image(uint32_t width, uint32_t height, uint8_t grey = 100, uint32_t pad = 0)
	    : w(width), h(height), pitch(width * 4 + pad), px((size_t)pitch * height, 0xEE)
	{
		for (uint32_t y = 0; y < h; y++) {
			for (uint32_t x = 0; x < w; x++) {
				set(x, y, grey, grey, grey);
			}
		}
	}
	void
	set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b)
	{
		// The size_t cast keeps y * pitch from wrapping in 32 bits. Bytes are stored B, G, R, A to
		// match the BGRA previews the controller reads.
		uint8_t *p = &px[(size_t)y * pitch + 4 * x];
		p[0] = b;
		p[1] = g;
		p[2] = r;
		p[3] = 255;
	}
	// Alternating black and white columns inside [x0, x1).
	void
	stripes(uint32_t x0, uint32_t x1)
	{
		for (uint32_t y = 0; y < h; y++) {
			for (uint32_t x = x0; x < x1; x++) {
				// Even columns are black and odd ones white, so every horizontal neighbour pair
				// inside [x0, x1) differs by the full 255.
				uint8_t v = x % 2 ? 255 : 0;
				set(x, y, v, v, v);
			}
		}
	}
	comp_rear_budget_rect
	all() const
	{
		// Regions are x0, y0, x1, y1 with exclusive ends, so this covers every pixel.
		return {0, 0, w, h};
	}
};

/*
 *
 * Edge analysis.
 *
 */

TEST(RearBudgetAnalysis, GeneratedImages)
{
	// Expected results for one analysis. The three fractions are compared with a tolerance, and
	// the last four fields are not read when want_ok is false.
	struct Case
	{
		const char *label;
		Image img;
		comp_rear_budget_rect roi;
		bool want_ok;
		float edge, column, cue;
		bool calm;
	};
	Image flat(64, 32);
	Image stripes(64, 32);
	stripes.stripes(0, 64);
	Image one_edge(64, 32);
	for (uint32_t y = 0; y < 32; y++) {
		for (uint32_t x = 10; x < 64; x++) {
			one_edge.set(x, y, 255, 255, 255);
		}
	}
	Image dot(200, 100);
	dot.set(50, 50, 255, 255, 255); // two edges in one row: x 49|50 and 50|51
	Image gentle(64, 8);
	for (uint32_t y = 0; y < 8; y++) {
		for (uint32_t x = 0; x < 64; x++) {
			uint8_t v = (uint8_t)(x * 3); // 3/255 per pixel: below 0.06
			gentle.set(x, y, v, v, v);
		}
	}
	// Grey 100 with 12 padding bytes per row: a correct reader sees a flat image.
	Image padded(64, 32, 100, 12);
	// Edge fractions count horizontal pairs. "One vertical edge" has 63 pairs per row and only the
	// 9|10 pair differs, so 1/63. The dot gives 2 edge pairs out of 199 * 100. Moving x0 to 20
	// leaves the 9|10 edge outside, so everything reads 0. A region one pixel wide has no pairs,
	// x1 = 65 runs past the 64-wide preview, and y0 == y1 has no rows: all three fail.
	const Case cases[] = {
	    {"flat", flat, flat.all(), true, 0.0f, 0.0f, 0.0f, true},
	    {"stripes", stripes, stripes.all(), true, 1.0f, 1.0f, 1.0f, false},
	    {"one vertical edge", one_edge, one_edge.all(), true, 1.0f / 63.0f, 1.0f, 1.0f, false},
	    {"one edge outside the region", one_edge, {20, 0, 64, 32}, true, 0.0f, 0.0f, 0.0f, true},
	    {"a single bright pixel", dot, dot.all(), true, 2.0f / (199.0f * 100.0f), 0.01f, 0.05f, true},
	    {"a gentle gradient", gentle, gentle.all(), true, 0.0f, 0.0f, 0.0f, true},
	    {"row padding is not read", padded, padded.all(), true, 0.0f, 0.0f, 0.0f, true},
	    {"region one pixel wide", flat, {5, 0, 6, 32}, false, 0, 0, 0, false},
	    {"region outside the preview", flat, {0, 0, 65, 32}, false, 0, 0, 0, false},
	    {"region without rows", flat, {0, 4, 64, 4}, false, 0, 0, 0, false},
	};
	for (const auto &c : cases) {
		u_rear_budget_analysis a = {};
		// With a null mask, every pair inside the region counts.
		bool ok = comp_rear_budget_analyse(c.img.px.data(), c.img.w, c.img.h, c.img.pitch, &c.roi, nullptr, &a);
		// ASSERT ends the test on a wrong result, so fields of a failed analysis are never
		// compared.
		ASSERT_EQ(ok, c.want_ok) << c.label;
		if (!ok) {
			continue;
		}
		EXPECT_NEAR(a.edge_fraction, c.edge, 1e-6) << c.label;
		EXPECT_NEAR(a.column_fraction, c.column, 1e-6) << c.label;
		EXPECT_NEAR(a.cue, c.cue, 1e-5) << c.label;
		EXPECT_EQ(a.calm != 0, c.calm) << c.label;
	}
}

TEST(RearBudgetAnalysis, MaskLimitsThePairs)
{
	// The left half stays flat grey. Only columns 32..63 alternate.
	Image img(64, 16);
	img.stripes(32, 64); // busy on the right half only
	// The mask is one byte per preview pixel (64 x 16). Bytes set to 1 mark the pixels that may be
	// measured.
	std::vector<uint8_t> left(64 * 16, 0);
	for (uint32_t y = 0; y < 16; y++) {
		for (uint32_t x = 0; x < 32; x++) {
			left[y * 64 + x] = 1;
		}
	}
	u_rear_budget_analysis a = {};
	comp_rear_budget_rect roi = img.all();
	// The pair 31|32 straddles the mask edge, so it is excluded too. That leaves no busy pair
	// inside the mask.
	ASSERT_TRUE(comp_rear_budget_analyse(img.px.data(), 64, 16, img.pitch, &roi, left.data(), &a));
	EXPECT_TRUE(a.calm) << "only pairs with both pixels inside the mask count";
	EXPECT_EQ(a.edge_fraction, 0.0f);

	// Fewer than 64 pairs under the mask: no analysis.
	std::vector<uint8_t> small(64 * 16, 0);
	for (uint32_t x = 0; x < 64; x++) {
		small[x] = 1; // one row: 63 pairs
	}
	// 63 pairs under the mask is one short of the 64 the analysis needs.
	EXPECT_FALSE(comp_rear_budget_analyse(img.px.data(), 64, 16, img.pitch, &roi, small.data(), &a));
	for (uint32_t x = 0; x < 2; x++) {
		small[64 + x] = 1; // one more pair: 64
	}
	EXPECT_TRUE(comp_rear_budget_analyse(img.px.data(), 64, 16, img.pitch, &roi, small.data(), &a));
	// Columns with 3 pairs or fewer do not count towards the column
	// fraction under a mask.
	EXPECT_NEAR(a.column_fraction, 0.0f, 1e-6) << "column 0 has 2 pairs, the busy columns one each";
	// Row 0 still spans the striped half, so edges are found there even though no column counts.
	EXPECT_GT(a.edge_fraction, 0.0f);
}


/*
 *
 * Region of interest.
 *
 */

TEST(RearBudgetRoi, FromBoundsAndZones)
{
	using R = comp_rear_budget_rectf;
	// A region-of-interest case. canvas, bounds and zones are fractions of the preview, and
	// want_source is the number derive_roi returns for the region it chose.
	struct Case
	{
		const char *label;
		uint32_t w, h;
		R canvas;
		bool have_bounds;
		R bounds;
		std::vector<R> zones;
		comp_rear_budget_rect want;
		uint32_t want_source;
		bool want_outside;
	} cases[] = {
	    {"nothing: the whole preview", 100, 50, {}, false, {}, {}, {0, 0, 100, 50}, 0, false},
	    {"bounds with the 8 px margin", 100, 50, {}, true, {0.4f, 0.4f, 0.6f, 0.6f}, {}, {32, 12, 68, 38}, 3, false},
	    {"bounds inside a zone", 100, 50, {}, true, {0.4f, 0.4f, 0.6f, 0.6f}, {{0, 0, 0.5f, 1}}, {32, 12, 50, 38},
	     4, false},
	    {"bounds across two zones", 100, 50, {}, true, {0.4f, 0.4f, 0.6f, 0.6f},
	     {{0, 0, 0.45f, 1}, {0.55f, 0, 1, 1}}, {32, 12, 68, 38}, 4, false},
	    {"bounds outside the zones", 100, 50, {}, true, {0.7f, 0.1f, 0.9f, 0.2f}, {{0, 0, 0.5f, 1}},
	     {0, 0, 50, 50}, 6, true},
	    {"zones only", 100, 50, {}, false, {}, {{0.2f, 0.2f, 0.3f, 0.3f}}, {20, 10, 30, 15}, 5, false},
	    {"canvas maps window coordinates", 100, 50, {0.5f, 0, 1, 1}, true, {0.6f, 0.2f, 0.8f, 0.4f}, {},
	     {12, 2, 68, 28}, 3, false},
	    {"edges within 1e-4 of a pixel snap", 1000, 10, {}, true, {0.7f, 0.0f, 0.8f, 1.0f}, {}, {660, 0, 840, 10}, 3,
	     false},
	    {"a zone one pixel wide: the whole preview", 100, 50, {}, true, {0.4f, 0.4f, 0.6f, 0.6f},
	     {{0.5f, 0, 0.505f, 1}}, {0, 0, 100, 50}, 0, false},
	};
	// Worked case "bounds with the 8 px margin": 0.4..0.6 of 100 x 50 is x 40..60 and y 20..30.
	// Growing by 8 gives 32..68 and 12..38. In "canvas maps window coordinates" the bounds are
	// rebased onto the canvas: (0.6 - 0.5) / 0.5 = 0.2 and (0.8 - 0.5) / 0.5 = 0.6, which is x
	// 20..60 grown to 12..68. In the 1000-wide snap case the result shows a 40 px margin on each
	// side.
	for (const auto &c : cases) {
		comp_rear_budget_roi_input in = {};
		in.width = c.w;
		in.height = c.h;
		in.canvas = c.canvas;
		in.have_bounds = c.have_bounds;
		in.bounds = c.bounds;
		// An empty vector passes a null pointer with a count of 0.
		in.zones = c.zones.empty() ? nullptr : c.zones.data();
		in.zone_count = (uint32_t)c.zones.size();
		comp_rear_budget_rect r = {};
		// outside is set when bounds exist but none of the zones hold them. The region then
		// becomes the zone, source 6.
		bool outside = false;
		EXPECT_EQ(comp_rear_budget_derive_roi(&in, &r, &outside), c.want_source) << c.label;
		EXPECT_EQ(r.x0, c.want.x0) << c.label;
		EXPECT_EQ(r.y0, c.want.y0) << c.label;
		EXPECT_EQ(r.x1, c.want.x1) << c.label;
		EXPECT_EQ(r.y1, c.want.y1) << c.label;
		EXPECT_EQ(outside, c.want_outside) << c.label;
	}
}


/*
 *
 * Content mask.
 *
 */

TEST(RearBudgetMask, RasterClipDilate)
{
	using R = comp_rear_budget_rectf;
	// A 4 x 4 grid of mask cells stretched over the preview. On 64 x 64 each cell is 16 px square.
	std::vector<uint8_t> cell(16, 0);
	cell[1 * 4 + 1] = 1; // covers 16..32 on a 64 x 64 preview
	// A mask case. want_box and want_count describe the region that was built, and want_radius is
	// the dilation reported back.
	struct Case
	{
		const char *label;
		uint32_t w, h;
		float margin;
		std::vector<R> zones;
		uint32_t want_result;
		comp_rear_budget_rect want_box;
		uint32_t want_count;
		uint32_t want_radius;
	} cases[] = {
	    {"dilated by 8 px", 64, 64, 0.0f, {}, COMP_REAR_BUDGET_MASK_USABLE, {8, 8, 40, 40}, 1024, 8},
	    {"the margin widens the dilation", 64, 64, 0.25f, {}, COMP_REAR_BUDGET_MASK_USABLE, {0, 0, 48, 48}, 48 * 48,
	     16},
	    {"clipped to a zone before and after", 64, 64, 0.0f, {{0, 0, 0.3f, 1}}, COMP_REAR_BUDGET_MASK_USABLE,
	     {8, 8, 20, 40}, 12 * 32, 8},
	    {"outside the zones", 64, 64, 0.0f, {{0, 0, 0.25f, 1}}, COMP_REAR_BUDGET_MASK_OUTSIDE_ZONES, {0, 0, 0, 0}, 0,
	     0},
	    {"too small to measure through", 8, 4, 0.0f, {}, COMP_REAR_BUDGET_MASK_TOO_SMALL, {0, 0, 8, 4}, 32, 8},
	};
	for (const auto &c : cases) {
		comp_rear_budget_mask_input in = {};
		in.width = c.w;
		in.height = c.h;
		in.mask = cell.data();
		in.mask_width = 4;
		in.mask_height = 4;
		in.margin = c.margin;
		in.zones = c.zones.empty() ? nullptr : c.zones.data();
		in.zone_count = (uint32_t)c.zones.size();
		// out is filled by build_mask in every case and released by comp_rear_budget_region_free
		// after the checks.
		comp_rear_budget_region out;
		uint32_t radius = 0;
		EXPECT_EQ(comp_rear_budget_build_mask(&in, &out, &radius), c.want_result) << c.label;
		EXPECT_EQ(out.count, c.want_count) << c.label;
		EXPECT_EQ(out.box.x0, c.want_box.x0) << c.label;
		EXPECT_EQ(out.box.y0, c.want_box.y0) << c.label;
		EXPECT_EQ(out.box.x1, c.want_box.x1) << c.label;
		EXPECT_EQ(out.box.y1, c.want_box.y1) << c.label;
		EXPECT_EQ(radius, c.want_radius) << c.label;
		comp_rear_budget_region_free(&out);
	}
}


/*
 *
 * Controller.
 *
 */

struct Controller
{
	// The controller under test. It is set up by the constructor and torn down by the destructor,
	// so each test gets a fresh one.
	comp_rear_budget rb;
	explicit Controller(uint32_t policy = U_REAR_BUDGET_POLICY_AUTO)
	{
		u_rear_budget_tuning t;
		// Tuning starts from the defaults. Only the policy differs between tests.
		u_rear_budget_tuning_defaults(&t);
		t.policy = policy;
		comp_rear_budget_init_with(&rb, "ctl", &t, kT0);
	}
	~Controller() { comp_rear_budget_fini(&rb); }
	u_rear_budget_output
	budget()
	{
		// Sentinel values that no real budget has. EXPECT_TRUE flags a read that failed.
		u_rear_budget_output o = {-1.0f, 99, -1.0f};
		EXPECT_TRUE(comp_rear_budget_get_budget(&rb, &o));
		return o;
	}
};

// The preview points into img's pixels, so img must outlive every tick that uses it. Each new
// generation number marks a new capture.
comp_rear_budget_preview
preview(const Image &img, uint32_t generation)
{
	comp_rear_budget_preview p = {};
	p.bgra = img.px.data();
	p.width = img.w;
	p.height = img.h;
	p.row_pitch = img.pitch;
	p.generation = generation;
	return p;
}

TEST(RearBudgetController, ArmingAndReading)
{
	log_capture cap;
	Controller c;
	u_rear_budget_output o = {};
	// Reading fails until a budget is requested, and it fails for a null controller.
	EXPECT_FALSE(comp_rear_budget_get_budget(&c.rb, &o)) << "not requested";
	EXPECT_FALSE(comp_rear_budget_get_budget(nullptr, &o));
	comp_rear_budget_set_requested(&c.rb, true);
	// Arming with false (an opaque session) leaves the controller unarmed, yet a budget can still
	// be read.
	comp_rear_budget_arm(&c.rb, false);
	EXPECT_FALSE(comp_rear_budget_is_armed(&c.rb));
	o = c.budget();
	EXPECT_EQ(o.budget, 1000.0f) << "an opaque session is unrestricted";
	EXPECT_EQ(o.state, (uint32_t)U_REAR_BUDGET_UNRESTRICTED_OPAQUE);

	comp_rear_budget_arm(&c.rb, true);
	EXPECT_TRUE(comp_rear_budget_is_armed(&c.rb));
	EXPECT_EQ(cap.count("REAR_BUDGET: policy ARMED (requested=1 transparent=1 open<=0.85)"), 1u);
	o = c.budget();
	EXPECT_EQ(o.budget, 0.0f) << "nothing published yet";
	EXPECT_EQ(o.state, (uint32_t)U_REAR_BUDGET_CLIPPED_NO_SOURCE);

	// Due at kT0, not at +65 ms, due again at +66 ms: the test pins the tick period between those
	// two values.
	EXPECT_TRUE(comp_rear_budget_due(&c.rb, kT0));
	EXPECT_FALSE(comp_rear_budget_due(&c.rb, kT0 + 65 * kMs));
	EXPECT_TRUE(comp_rear_budget_due(&c.rb, kT0 + 66 * kMs));

	comp_rear_budget_arm(&c.rb, false);
	EXPECT_EQ(cap.count("REAR_BUDGET: policy off (requested=1 transparent=0 open<=0.85)"), 1u);
	// After disarming, no time is due again, even 500 ms later.
	EXPECT_FALSE(comp_rear_budget_due(&c.rb, kT0 + 500 * kMs)) << "ticks stop when disarmed";
}

TEST(RearBudgetController, CalmBackgroundOpensBusyClips)
{
	log_capture cap;
	Controller c;
	comp_rear_budget_set_requested(&c.rb, true);
	comp_rear_budget_arm(&c.rb, true);
	Image calm(64, 32);
	Image busy(64, 32);
	busy.stripes(0, 64);
	uint32_t gen = 0;
	uint64_t t = kT0;
	// A calm preview every 50 ms over 800 ms: 17 ticks, each with a new generation. This is long
	// enough for the state to reach OPEN.
	for (; t <= kT0 + 800 * kMs; t += 50 * kMs) {
		auto p = preview(calm, ++gen);
		comp_rear_budget_tick(&c.rb, &p, true, true, t);
	}
	auto o = c.budget();
	EXPECT_EQ(o.state, (uint32_t)U_REAR_BUDGET_OPEN);
	EXPECT_EQ(o.budget, 1000.0f);
	// Each line is expected exactly once, so the region announcement is not repeated on every
	// tick.
	EXPECT_EQ(cap.count("REAR_BUDGET: region is now the whole preview — roi=0,0,64,32 mask=0 ratchet=0"), 1u);
	EXPECT_EQ(cap.count("REAR_BUDGET ctl: roi=0,0,64,32 mask=0 ratchet=0 (the whole preview)"), 1u);

	// Three busy ticks are enough to leave OPEN. The stripes give a cue of exactly 1.
	for (int k = 0; k < 3; k++, t += 50 * kMs) {
		auto p = preview(busy, ++gen);
		comp_rear_budget_tick(&c.rb, &p, true, true, t);
	}
	o = c.budget();
	EXPECT_EQ(o.state, (uint32_t)U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND);
	EXPECT_EQ(o.cue, 1.0f);

	// An unusable preview leaves no source.
	auto p = preview(busy, ++gen);
	p.flags = COMP_REAR_BUDGET_PREVIEW_UNUSABLE;
	comp_rear_budget_tick(&c.rb, &p, true, true, t);
	EXPECT_EQ(c.budget().state, (uint32_t)U_REAR_BUDGET_CLIPPED_NO_SOURCE);
}

// Forced policies ignore the analysis. The striped preview would clip under AUTO, yet OPEN still
// yields 1000 and CLIP yields 0, both in the FORCED state.
TEST(RearBudgetController, ForcedPolicies)
{
	Image busy(16, 8);
	busy.stripes(0, 16);
	for (uint32_t policy : {U_REAR_BUDGET_POLICY_CLIP, U_REAR_BUDGET_POLICY_OPEN}) {
		Controller c(policy);
		comp_rear_budget_set_requested(&c.rb, true);
		comp_rear_budget_arm(&c.rb, true);
		auto p = preview(busy, 1);
		comp_rear_budget_tick(&c.rb, &p, true, true, kT0);
		auto o = c.budget();
		EXPECT_EQ(o.state, (uint32_t)U_REAR_BUDGET_FORCED);
		EXPECT_EQ(o.budget, policy == U_REAR_BUDGET_POLICY_CLIP ? 0.0f : 1000.0f);
	}
}

TEST(RearBudgetController, MaskSetterRules)
{
	Controller c;
	// An 8 x 4 mask with index 5 (row 0, column 5) and index 9 (row 1, column 1) set.
	std::vector<uint8_t> m(8 * 4, 0);
	m[5] = 1;
	m[8 + 1] = 1;
	struct Step
	{
		const char *label;
		const uint8_t *bytes;
		uint32_t w, h, step;
		float margin;
		bool want_valid;
		bool want_new_generation;
		float want_margin;
	} steps[] = {
	    {"accepted", m.data(), 8, 4, 8, 0.1f, true, true, 0.1f},
	    {"same again", m.data(), 8, 4, 8, 0.1f, true, false, 0.1f},
	    {"margin clamped to 0.5", m.data(), 8, 4, 8, 0.9f, true, true, 0.5f},
	    {"negative margin is 0", m.data(), 8, 4, 8, -1.0f, true, true, 0.0f},
	    {"NaN margin is 0", m.data(), 8, 4, 8, NAN, true, false, 0.0f},
	    {"row step below width: rejected, clears", m.data(), 8, 4, 7, 0.0f, false, true, 0.0f},
	    {"rejected again: nothing to clear", m.data(), 8, 4, 7, 0.0f, false, false, 0.0f},
	    {"too wide", m.data(), 513, 1, 513, 0.0f, false, false, 0.0f},
	    {"no bytes", nullptr, 8, 4, 8, 0.0f, false, false, 0.0f},
	    {"accepted with a row step", m.data(), 4, 4, 8, 0.0f, true, true, 0.0f},
	};
	for (const auto &s : steps) {
		uint32_t gen = c.rb.mask_generation;
		comp_rear_budget_set_content_mask(&c.rb, s.bytes, s.w, s.h, s.step, s.margin, kT0);
		EXPECT_EQ(c.rb.mask_valid != 0, s.want_valid) << s.label;
		EXPECT_EQ(c.rb.mask_generation != gen, s.want_new_generation) << s.label;
		if (s.want_valid) {
			EXPECT_FLOAT_EQ(c.rb.mask_margin, s.want_margin) << s.label;
		}
	}
	std::vector<uint8_t> empty(16, 0);
	comp_rear_budget_set_content_mask(&c.rb, empty.data(), 4, 4, 4, 0.0f, kT0);
	EXPECT_FALSE(c.rb.mask_valid) << "a mask without a set byte is not valid";
}

TEST(RearBudgetController, ZoneAndBoundsSetters)
{
	Controller c;
	// The second rectangle has zero width and the third a NaN, so only the first and fourth are
	// kept.
	std::vector<comp_rear_budget_rectf> zones = {{0, 0, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 0.9f}, {0.2f, NAN, 0.4f, 0.4f},
	                                             {0.6f, 0.1f, 0.9f, 0.9f}};
	comp_rear_budget_set_zones(&c.rb, zones.data(), 4, kT0);
	EXPECT_EQ(c.rb.zone_count, 2u) << "empty and non-finite rectangles are dropped";
	uint32_t gen = c.rb.zone_generation;
	comp_rear_budget_set_zones(&c.rb, zones.data(), 4, kT0 + kMs);
	EXPECT_EQ(c.rb.zone_generation, gen) << "an unchanged list keeps its generation";
	// An unchanged list keeps its generation, but its timestamp is still refreshed.
	EXPECT_EQ(c.rb.zones_ns, kT0 + kMs);
	std::vector<comp_rear_budget_rectf> many(129, {0, 0, 1, 1});
	comp_rear_budget_set_zones(&c.rb, many.data(), 129, kT0);
	EXPECT_EQ(c.rb.zone_count, 0u) << "more than 128 is taken as none";

	// Zero-width bounds and non-finite bounds are both rejected. Only the third call stores
	// bounds.
	comp_rear_budget_set_content_bounds(&c.rb, 0.5f, 0.5f, 0.5f, 0.6f, kT0);
	EXPECT_FALSE(c.rb.have_bounds);
	comp_rear_budget_set_content_bounds(&c.rb, 0.1f, 0.2f, INFINITY, 0.6f, kT0);
	EXPECT_FALSE(c.rb.have_bounds);
	comp_rear_budget_set_content_bounds(&c.rb, 0.1f, 0.2f, 0.3f, 0.6f, kT0);
	EXPECT_TRUE(c.rb.have_bounds);
}

TEST(RearBudgetController, RegionSources)
{
	log_capture cap;
	Controller c;
	comp_rear_budget_set_requested(&c.rb, true);
	comp_rear_budget_arm(&c.rb, true);
	Image img(64, 32);
	// Stripes cover x 0..16 only. A region that avoids them reads as calm.
	img.stripes(0, 16); // busy on the far left only

	// Content bounds on the right: calm.
	comp_rear_budget_set_content_bounds(&c.rb, 0.6f, 0.2f, 0.9f, 0.8f, kT0);
	auto p = preview(img, 1);
	comp_rear_budget_tick(&c.rb, &p, true, true, kT0 + kMs);
	EXPECT_EQ(c.rb.source, (uint32_t)COMP_REAR_BUDGET_SOURCE_BOUNDS);
	EXPECT_TRUE(c.rb.analysis.calm);
	EXPECT_EQ(cap.count_containing("REAR_BUDGET: region is now the content bounds — roi="), 1u);

	// Bounds older than a second no longer count.
	p = preview(img, 2);
	// The bounds date from kT0, now 1.2 s old, so the whole preview is measured, stripes included.
	comp_rear_budget_tick(&c.rb, &p, true, true, kT0 + 1200 * kMs);
	EXPECT_EQ(c.rb.source, (uint32_t)COMP_REAR_BUDGET_SOURCE_PREVIEW);
	EXPECT_FALSE(c.rb.analysis.calm);

	// A content mask on the right: the silhouette is measured.
	std::vector<uint8_t> m(8 * 4, 0);
	// Column 5 of 8, rows 1 and 2: pixels x 40..48, y 8..24. Dilated by 8 this is x 32..56, clear
	// of the stripes.
	m[1 * 8 + 5] = 1;
	m[2 * 8 + 5] = 1;
	comp_rear_budget_set_content_mask(&c.rb, m.data(), 8, 4, 8, 0.0f, kT0 + 1300 * kMs);
	p = preview(img, 3);
	comp_rear_budget_tick(&c.rb, &p, true, true, kT0 + 1310 * kMs);
	EXPECT_EQ(c.rb.source, (uint32_t)COMP_REAR_BUDGET_SOURCE_MASK);
	EXPECT_TRUE(c.rb.analysis.calm);
	EXPECT_GT(c.rb.measured_count, 0u);
	// mask_builds counts region builds. A fresh preview with the same mask and zones must not
	// rebuild.
	EXPECT_EQ(c.rb.mask_builds, 1u);
	// The same inputs reuse the cached region.
	p = preview(img, 4);
	comp_rear_budget_tick(&c.rb, &p, true, true, kT0 + 1320 * kMs);
	EXPECT_EQ(c.rb.mask_builds, 1u);

	// A mask outside the zones falls back to the bounds (here: the zones).
	comp_rear_budget_rectf zone = {0.0f, 0.0f, 0.25f, 1.0f};
	// The zone covers x 0..16. The mask region at x 32..56 lies outside it, and the bounds are
	// stale, so the zone itself is measured.
	comp_rear_budget_set_zones(&c.rb, &zone, 1, kT0 + 1330 * kMs);
	p = preview(img, 5);
	comp_rear_budget_tick(&c.rb, &p, true, true, kT0 + 1340 * kMs);
	EXPECT_EQ(c.rb.source, (uint32_t)COMP_REAR_BUDGET_SOURCE_ZONES);
	EXPECT_EQ(cap.count("REAR_BUDGET: the content mask falls outside the 3D zones — check the app's zone→window "
	                    "rebase; falling back to the content bounds"),
	          1u);
	EXPECT_EQ(cap.count("REAR_BUDGET: measuring the content BOUNDS, not the silhouette — the chained silhouette "
	                    "survives the 3D-zone clamp as nothing"),
	          1u);
}

TEST(RearBudgetController, FrozenMaskVerdictIsReported)
{
	log_capture cap;
	Controller c;
	comp_rear_budget_set_requested(&c.rb, true);
	comp_rear_budget_arm(&c.rb, true);
	Image img(64, 32);
	std::vector<uint8_t> m(8 * 4, 0);
	m[1 * 8 + 3] = 1;
	const char *frozen = "REAR_BUDGET: no new capture (gen 1) and no new region";
	// The application republishes an unchanged mask; the capture does not move.
	for (uint64_t t = kT0; t <= kT0 + 9900 * kMs; t += 100 * kMs) {
		comp_rear_budget_set_content_mask(&c.rb, m.data(), 8, 4, 8, 0.0f, t);
		auto p = preview(img, 1);
		comp_rear_budget_tick(&c.rb, &p, true, true, t);
	}
	EXPECT_EQ(cap.count_containing(frozen), 0u);
	for (uint64_t t = kT0 + 10000 * kMs; t <= kT0 + 12000 * kMs; t += 100 * kMs) {
		comp_rear_budget_set_content_mask(&c.rb, m.data(), 8, 4, 8, 0.0f, t);
		auto p = preview(img, 1);
		comp_rear_budget_tick(&c.rb, &p, true, true, t);
	}
	// Crossing 10 s logs the frozen verdict once. The ticks up to 12 s do not repeat it.
	EXPECT_EQ(cap.count_containing(frozen), 1u);
	EXPECT_EQ(cap.count_containing("for 10 s — the verdict is frozen by construction"), 1u);
}

TEST(RearBudgetController, RatchetHoldsTheClippedSilhouette)
{
	Controller c;
	comp_rear_budget_set_requested(&c.rb, true);
	comp_rear_budget_arm(&c.rb, true);
	Image img(64, 32);
	img.stripes(0, 64); // busy everywhere: the state clips
	std::vector<uint8_t> m(8 * 4, 0);
	m[1 * 8 + 3] = 1;
	uint64_t t = kT0;
	uint32_t gen = 0;
	// Five busy ticks with the mask set, 50 ms apart, drive the state into the busy clip.
	for (int k = 0; k < 5; k++, t += 50 * kMs) {
		comp_rear_budget_set_content_mask(&c.rb, m.data(), 8, 4, 8, 0.0f, t);
		auto p = preview(img, ++gen);
		comp_rear_budget_tick(&c.rb, &p, true, true, t);
	}
	ASSERT_EQ(c.budget().state, (uint32_t)U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND);
	ASSERT_TRUE(c.rb.ratchet_held) << "entering the busy clip snapshots the mask region";

	// The silhouette moves by one cell (8 px, within the dilation radius):
	// the measured region is widened by the ratchet.
	m[1 * 8 + 3] = 0;
	m[1 * 8 + 4] = 1;
	comp_rear_budget_set_content_mask(&c.rb, m.data(), 8, 4, 8, 0.0f, t);
	auto p = preview(img, ++gen);
	comp_rear_budget_tick(&c.rb, &p, true, true, t);
	EXPECT_TRUE(c.rb.ratchet_held);
	EXPECT_EQ(c.rb.source, (uint32_t)COMP_REAR_BUDGET_SOURCE_MASK_RATCHET);
	EXPECT_TRUE(c.rb.widened);

	// Far away while the budget is 0: the ratchet is dropped.
	m[1 * 8 + 4] = 0;
	m[3 * 8 + 7] = 1;
	t += 50 * kMs;
	comp_rear_budget_set_content_mask(&c.rb, m.data(), 8, 4, 8, 0.0f, t);
	p = preview(img, ++gen);
	comp_rear_budget_tick(&c.rb, &p, true, true, t);
	EXPECT_FALSE(c.rb.ratchet_held);
	EXPECT_EQ(c.rb.source, (uint32_t)COMP_REAR_BUDGET_SOURCE_MASK);

	// Disarming drops it at the next region build.
	comp_rear_budget_arm(&c.rb, false);
	// Disarming only sets drop_ratchet. The release happens at the next region build.
	EXPECT_TRUE(c.rb.drop_ratchet);
}

TEST(RearBudgetController, PreviewPng)
{
	// The PNG is written into the directory named by this variable. The test fails if it is unset.
	const char *dir = getenv("HVN_REAR_BUDGET_TEST_DIR");
	ASSERT_NE(dir, nullptr);
	Controller c;
	comp_rear_budget_set_requested(&c.rb, true);
	comp_rear_budget_arm(&c.rb, true);
	// The two dump switches are set by hand here.
	c.rb.dump_read = 1;
	c.rb.dump = 1;
	std::string path = std::string(dir) + "/preview.png";
	// With no analysis yet, there is nothing to write.
	EXPECT_FALSE(comp_rear_budget_write_png(&c.rb, path.c_str())) << "nothing analysed yet";

	Image img(32, 16, 100);
	// Pixel (0, 0) gets distinct channels so the BGRA-to-RGBA swap can be checked.
	img.set(0, 0, 200, 10, 30);
	std::vector<uint8_t> m(4 * 2, 0);
	m[1 * 4 + 3] = 1; // bottom right cell: pixels 24..32 x 8..16, dilated by 8
	comp_rear_budget_set_content_mask(&c.rb, m.data(), 4, 2, 4, 0.0f, kT0);
	auto p = preview(img, 1);
	comp_rear_budget_tick(&c.rb, &p, true, true, kT0);
	ASSERT_EQ(c.rb.source, (uint32_t)COMP_REAR_BUDGET_SOURCE_MASK);
	ASSERT_TRUE(comp_rear_budget_write_png(&c.rb, path.c_str()));

	int w = 0, h = 0, n = 0;
	// stb_image returns RGBA because 4 channels are requested, whatever the file holds.
	unsigned char *rgba = stbi_load(path.c_str(), &w, &h, &n, 4);
	ASSERT_NE(rgba, nullptr);
	EXPECT_EQ(w, 32);
	EXPECT_EQ(h, 16);
	// Outside the mask region: the preview converted to RGBA.
	EXPECT_EQ(rgba[0], 200);
	EXPECT_EQ(rgba[1], 10);
	EXPECT_EQ(rgba[2], 30);
	EXPECT_EQ(rgba[3], 255);
	// Inside: green raised halfway to 255, red and blue halved.
	const unsigned char *in = rgba + (15 * 32 + 31) * 4;
	// Worked: pixel (31, 15) is grey 100. Red and blue are halved to 50, and green becomes 100 +
	// (255 - 100) / 2 = 177.5, truncated to 177.
	EXPECT_EQ(in[0], 50);
	EXPECT_EQ(in[1], 177);
	EXPECT_EQ(in[2], 50);
	stbi_image_free(rgba);
}

} // namespace

/*
 *
 * Switches read once per process: one run per setting (see the build file).
 *
 */

namespace {

// Gives the controller bounds and a mask at kT0, then ticks three new generations 1, 2 and 3 ms
// later. The ROI and MASK switch tests both use it.
void
tick_with_bounds_and_mask(Controller &c, log_capture &cap)
{
	comp_rear_budget_set_requested(&c.rb, true);
	comp_rear_budget_arm(&c.rb, true);
	Image img(64, 32);
	std::vector<uint8_t> m(8 * 4, 0);
	m[1 * 8 + 5] = 1;
	comp_rear_budget_set_content_bounds(&c.rb, 0.6f, 0.2f, 0.9f, 0.8f, kT0);
	comp_rear_budget_set_content_mask(&c.rb, m.data(), 8, 4, 8, 0.0f, kT0);
	for (uint32_t gen = 1; gen <= 3; gen++) {
		auto p = preview(img, gen);
		comp_rear_budget_tick(&c.rb, &p, true, true, kT0 + gen * kMs);
	}
}

} // namespace

// The region switches, read once per process.
TEST(RearBudgetSwitches, RoiOff)
{
	// The switch is read once per process, so the checks need a process started with
	// HVN_REAR_BUDGET_ROI=0. A true return ends this instance without checking.
	if (hvn_test::in_fresh_process({{"HVN_REAR_BUDGET_ROI", "0"}})) {
		return;
	}
	log_capture cap;
	Controller c;
	tick_with_bounds_and_mask(c, cap);
	// With the region switch off, neither the bounds nor the mask are used: the region spans the
	// full 64 px width.
	EXPECT_EQ(c.rb.source, (uint32_t)COMP_REAR_BUDGET_SOURCE_PREVIEW);
	EXPECT_EQ(c.rb.roi.x1, 64u);
	EXPECT_EQ(cap.count("REAR_BUDGET: HVN_REAR_BUDGET_ROI armed = 0 (content-bounds ROI off, analysing the whole "
	                    "preview)"),
	          1u);
}

TEST(RearBudgetSwitches, MaskOff)
{
	// Same process split as above, for HVN_REAR_BUDGET_MASK=0.
	if (hvn_test::in_fresh_process({{"HVN_REAR_BUDGET_MASK", "0"}})) {
		return;
	}
	log_capture cap;
	Controller c;
	tick_with_bounds_and_mask(c, cap);
	EXPECT_EQ(c.rb.source, (uint32_t)COMP_REAR_BUDGET_SOURCE_BOUNDS) << "the mask is ignored";
	// The mask is stored but never turned into a region.
	EXPECT_EQ(c.rb.mask_builds, 0u);
	EXPECT_EQ(cap.count("REAR_BUDGET: HVN_REAR_BUDGET_MASK armed = 0 (content MASK off, falling back to the content "
	                    "bounds)"),
	          1u);
}

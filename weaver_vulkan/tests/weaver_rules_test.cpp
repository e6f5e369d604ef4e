// The weaver's rules without a device: the stamp's half floats, the
// frame-rate latency estimate, the snap ranges of a moved window and the
// texts of the weaving decision and DPI contexts.
#include "weaver_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(WeaverHalf, RoundsToNearestEvenAndKeepsSpecialValues)
{
	const float inf = std::numeric_limits<float>::infinity();
	// A half keeps 10 fraction bits. So 65520, exactly halfway between 65504 and the next step,
	// rounds to even and becomes infinity; 1 + 1/2048 and 1 + 3/2048 are exact ties between
	// neighbours 1/1024 apart, rounding down to 1 and up to 1 + 2/1024.
	struct
	{
		const char *label;
		float value;
		uint16_t half;
	} cases[] = {
	    {"zero", 0.0f, 0x0000},
	    {"negative zero", -0.0f, 0x8000},
	    {"one", 1.0f, 0x3c00},
	    {"one third", 0.33333f, 0x3555},
	    {"minus two", -2.0f, 0xc000},
	    {"largest half", 65504.0f, 0x7bff},
	    {"overflow to infinity", 65520.0f, 0x7c00},
	    {"infinity", inf, 0x7c00},
	    {"negative infinity", -inf, 0xfc00},
	    {"tie rounds to even (down)", 1.0f + 1.0f / 2048.0f, 0x3c00},
	    {"tie rounds to even (up)", 1.0f + 3.0f / 2048.0f, 0x3c02},
	    {"smallest subnormal", 5.9604645e-8f, 0x0001},
	    {"half the smallest subnormal ties to zero", 2.9802322e-8f, 0x0000},
	    {"largest subnormal", 6.0975552e-5f, 0x03ff},
	    {"below every subnormal", 1.0e-9f, 0x0000},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(weaver_half_scalar(c.value), c.half) << c.label;
		// weaver_half may take the processor's conversion path, which the failure text reports;
		// for every case it must give the same bits as the scalar path.
		EXPECT_EQ(weaver_half(c.value), c.half) << c.label << " (processor conversion: "
		                                          << weaver_half_has_instruction() << ")";
	}
	const uint16_t nan = weaver_half_scalar(std::numeric_limits<float>::quiet_NaN());
	// A NaN must keep an all-ones exponent and a non-zero fraction; only those bits are checked,
	// not its sign or payload.
	EXPECT_EQ(nan & 0x7c00, 0x7c00);
	EXPECT_NE(nan & 0x03ff, 0) << "NaN became infinity";
}

// Ticks of a 1 MHz counter, so microseconds read directly.
constexpr double kFrequency = 1000000.0;

TEST(WeaverLatency, EstimatesFromTicksHeldAndCapsTheResult)
{
	// The expected values are frames_ahead times the period taken from the held ticks, plus one
	// refresh period. At 120 Hz, two frames ahead, that is 2 × 9000 + 8333 = 26333; with 400 ms
	// frames it would be 0.9 × 400000 + 16666 = 376666, which is held to 150000.
	struct
	{
		const char *label;
		int frames_seen;
		int64_t interval_us;
		uint64_t frames_ahead;
		double refresh_hz;
		uint64_t expected_us;
	} cases[] = {
	    // One tick held: no period yet, one refresh period at 60 Hz.
	    {"first frame", 1, 10000, 1, 60.0, 16666},
	    // Two ticks: one interval divided by two ticks.
	    {"second frame", 2, 10000, 1, 60.0, 5000 + 16666},
	    // Ten or more at a steady T: nine intervals over ten ticks, 0.9 T.
	    {"steady 10 ms, ten frames", 10, 10000, 1, 60.0, 9000 + 16666},
	    {"steady 10 ms, thirty frames", 30, 10000, 1, 60.0, 9000 + 16666},
	    {"two frames ahead at 120 Hz", 30, 10000, 2, 120.0, 18000 + 8333},
	    {"long frames hit the cap", 30, 400000, 1, 60.0, 150000},
	};
	for (const auto &c : cases) {
		weaver_latency_estimator e;
		e.refresh_hz = c.refresh_hz;
		uint64_t latency = 0;
		for (int i = 0; i < c.frames_seen; i++) {
			// Tick i is 1000000 + i × interval. Only the answer to the last update is checked, and
			// no more than ten ticks may stay held however many frames pass.
			latency = e.update(1000000 + i * c.interval_us, kFrequency, c.frames_ahead);
		}
		EXPECT_EQ(latency, c.expected_us) << c.label;
		EXPECT_LE(e.ticks.size(), 10u) << c.label;
	}
}

TEST(WeaverSnap, RangesFollowTheTrackingLimitsOnlyWhenTheSizeChanges)
{
	// In these cases the width reaches its minimum at 200 and the height its maximum at 1000. A
	// move keeps ±2 on both axes at any size; a resize at a limit collapses that axis to 0, and
	// one pixel short of it trims the side toward the limit to 1.
	struct
	{
		const char *label;
		bool resizes;
		int w, h;
		weaver_snap_range expected;
	} cases[] = {
	    {"a move", false, 500, 400, {-2, 2, -2, 2}},
	    {"a resize well inside the limits", true, 500, 400, {-2, 2, -2, 2}},
	    {"one pixel above the minimum width", true, 201, 400, {-2, 1, -2, 2}},
	    {"at the minimum width", true, 200, 400, {0, 0, -2, 2}},
	    {"at the maximum height", true, 500, 1000, {-2, 2, 0, 0}},
	    {"one pixel below the maximum height", true, 500, 999, {-2, 2, -1, 2}},
	};
	for (const auto &c : cases) {
		weaver_snap_range r = weaver_snap_ranges(c.resizes, c.w, c.h, 200, 150, 3000, 1000);
		EXPECT_EQ(r.x_min, c.expected.x_min) << c.label;
		EXPECT_EQ(r.x_max, c.expected.x_max) << c.label;
		EXPECT_EQ(r.y_min, c.expected.y_min) << c.label;
		EXPECT_EQ(r.y_max, c.expected.y_max) << c.label;
	}
}

TEST(WeaverTexts, DecisionAndDpiNames)
{
	// When the area does not intersect a 3D display, the text stops after the 2D clause, with no
	// occlusion clause and no full stop.
	EXPECT_EQ(weaver_decision_text(true, true, false, true),
	          "Weaving is needed: the 3d area intersects a 3d display, does not intersect a 2d display and is "
	          "not occluded.");
	EXPECT_EQ(weaver_decision_text(false, true, true, false),
	          "Weaving is not needed: the 3d area intersects a 3d display, intersects a 2d display and is "
	          "occluded.");
	EXPECT_EQ(weaver_decision_text(false, false, true, false),
	          "Weaving is not needed: the 3d area does not intersect a 3d display, intersects a 2d display");
	// Known DPI awareness values give their names; any other gives UNKNOWN followed by the number.
	EXPECT_EQ(weaver_dpi_name(-4), "PER_MONITOR_AWARE_V2");
	EXPECT_EQ(weaver_dpi_name(-5), "UNAWARE_GDISCALED");
	EXPECT_EQ(weaver_dpi_name(17), "UNKNOWN: 17");
}

} // namespace

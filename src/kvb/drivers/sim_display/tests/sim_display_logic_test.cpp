// Settings, output modes, geometry, zones, weave scope and the pass choice of
// the simulated display.

#include "sim_display.h"
#include "sim_display_dp_common.h"

#include "kvb_compositor.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using env_map = std::map<std::string, std::string>;

// Table-driven unit tests of the simulated display's pure logic: settings read through a variable
// lookup, output-mode text and the rendering-mode table, off-axis field of view and eye positions,
// fake-tracking timing, pass choice per processor family, phase-grid snapping, zone configuration
// and cell text, capability records and weave scope. Most tests walk a local array of cases under
// SCOPED_TRACE, so a failure names its row. lookup adapts an env_map to the parser's callback by
// passing the map through the void context pointer. The output-mode and weave-scope tests change
// process-wide state: the current output mode and an environment variable.
const char *
lookup(void *ctx, const char *name)
{
	// ctx must point at an env_map. A missing name yields nullptr, while a name set to an empty
	// value yields a non-null empty string, so the parser can tell unset from empty.
	auto *env = static_cast<const env_map *>(ctx);
	auto it = env->find(name);
	return it == env->end() ? nullptr : it->second.c_str();
}

// One row per environment, holding the expected value of each parsed field. pixel_h has no column
// because every row expects 1080.
struct settings_case
{
	const char *label;
	env_map env;
	uint32_t output_mode;
	// output_known is true only for recognised text; whether the variable was present at all is
	// checked separately, from the map itself.
	bool output_known;
	float width_m;
	float height_m;
	float z;
	int32_t pixel_w;
	bool pixel_w_set;
	// -1 is the default when no mode is forced.
	int32_t force_mode;
	bool fake_tracking;
	int32_t period_ms;
};

TEST(SimDisplaySettings, ParsesEveryVariable)
{
	// The first row fixes the defaults every other row repeats: anaglyph output (1) not known, a
	// 0.344 x 0.194 m panel at 0.6 m, 1920 pixels wide, no forced mode, tracking off, period 0.
	// Other rows show panel metres taken without a clamp, an unparsable float keeping its default,
	// '1' and 'yes' turning tracking on while '0' and empty leave it off, a negative period
	// becoming 0, and '010' read as decimal 10.
	const settings_case cases[] = {
	    {"nothing set: defaults", {}, 1, false, 0.344f, 0.194f, 0.6f, 1920, false, -1, false, 0},
	    {"sbs", {{"SIM_DISPLAY_OUTPUT", "sbs"}}, 0, true, 0.344f, 0.194f, 0.6f, 1920, false, -1, false, 0},
	    {"squeezed_sbs", {{"SIM_DISPLAY_OUTPUT", "squeezed_sbs"}}, 3, true, 0.344f, 0.194f, 0.6f, 1920, false, -1,
	     false, 0},
	    {"passthrough is 2D", {{"SIM_DISPLAY_OUTPUT", "passthrough"}}, 5, true, 0.344f, 0.194f, 0.6f, 1920, false,
	     -1, false, 0},
	    {"capital A is unknown", {{"SIM_DISPLAY_OUTPUT", "Anaglyph"}}, 1, false, 0.344f, 0.194f, 0.6f, 1920,
	     false, -1, false, 0},
	    {"panel metres, no clamp",
	     {{"SIM_DISPLAY_WIDTH_M", "-2.5"}, {"SIM_DISPLAY_HEIGHT_M", "0.3"}, {"SIM_DISPLAY_NOMINAL_Z_M", "1.25"}},
	     1, false, -2.5f, 0.3f, 1.25f, 1920, false, -1, false, 0},
	    {"unparsable float keeps the default", {{"SIM_DISPLAY_WIDTH_M", "wide"}}, 1, false, 0.344f, 0.194f, 0.6f,
	     1920, false, -1, false, 0},
	    {"pixel width set", {{"SIM_DISPLAY_PIXEL_W", "2560"}}, 1, false, 0.344f, 0.194f, 0.6f, 2560, true, -1,
	     false, 0},
	    {"force mode", {{"SIM_DISPLAY_FORCE_MODE", "4"}}, 1, false, 0.344f, 0.194f, 0.6f, 1920, false, 4, false,
	     0},
	    {"fake tracking 1 with a period",
	     {{"SIM_DISPLAY_FAKE_TRACKING", "1"}, {"SIM_DISPLAY_FAKE_TRACKING_PERIOD_MS", "500"}}, 1, false, 0.344f,
	     0.194f, 0.6f, 1920, false, -1, true, 500},
	    {"fake tracking 0 is off", {{"SIM_DISPLAY_FAKE_TRACKING", "0"}}, 1, false, 0.344f, 0.194f, 0.6f, 1920,
	     false, -1, false, 0},
	    {"fake tracking 'yes' is on", {{"SIM_DISPLAY_FAKE_TRACKING", "yes"}}, 1, false, 0.344f, 0.194f, 0.6f, 1920,
	     false, -1, true, 0},
	    {"fake tracking empty is off", {{"SIM_DISPLAY_FAKE_TRACKING", ""}}, 1, false, 0.344f, 0.194f, 0.6f, 1920,
	     false, -1, false, 0},
	    {"negative period becomes 0", {{"SIM_DISPLAY_FAKE_TRACKING_PERIOD_MS", "-40"}}, 1, false, 0.344f, 0.194f,
	     0.6f, 1920, false, -1, false, 0},
	    {"period is decimal", {{"SIM_DISPLAY_FAKE_TRACKING_PERIOD_MS", "010"}}, 1, false, 0.344f, 0.194f, 0.6f,
	     1920, false, -1, false, 10},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		sim_display_settings s;
		// The callback context is a non-const void pointer; lookup only reads through it.
		sim_display_settings_parse(lookup, const_cast<env_map *>(&c.env), &s);
		EXPECT_EQ(s.output_mode, c.output_mode);
		EXPECT_EQ(s.output_known, c.output_known);
		// output_set follows the variable's presence even when its text is unknown, as in the
		// "Anaglyph" row.
		EXPECT_EQ(s.output_set, c.env.count("SIM_DISPLAY_OUTPUT") == 1);
		EXPECT_FLOAT_EQ(s.width_m, c.width_m);
		EXPECT_FLOAT_EQ(s.height_m, c.height_m);
		EXPECT_FLOAT_EQ(s.nominal_z_m, c.z);
		EXPECT_EQ(s.pixel_w, c.pixel_w);
		EXPECT_EQ(s.pixel_w_set, c.pixel_w_set);
		EXPECT_EQ(s.pixel_h, 1080);
		EXPECT_EQ(s.force_mode, c.force_mode);
		EXPECT_EQ(s.fake_tracking, c.fake_tracking);
		EXPECT_EQ(s.fake_tracking_period_ms, c.period_ms);
	}
}

TEST(SimDisplayModes, OutputTextsAreExactAndCaseSensitive)
{
	// Matching is exact: wrong case, a leading space, empty text and a truncated word are refused.
	// Several spellings share a mode: squeezed and squeezed_sbs give 3, 2d and passthrough give 5,
	// interlaced and interlace give 6.
	const struct
	{
		const char *text;
		bool known;
		uint32_t mode;
	} cases[] = {
	    {"sbs", true, 0},         {"anaglyph", true, 1},     {"blend", true, 2},      {"squeezed", true, 3},
	    {"squeezed_sbs", true, 3}, {"quad", true, 4},         {"2d", true, 5},         {"passthrough", true, 5},
	    {"interlaced", true, 6},  {"interlace", true, 6},    {"Anaglyph", false, 99}, {"SBS", false, 99},
	    {"2D", false, 99},        {" sbs", false, 99},       {"", false, 99},         {"interlac", false, 99},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// Sentinel 99: the refused rows expect it unchanged, so a failed parse must not write the
		// output.
		uint32_t mode = 99;
		EXPECT_EQ(sim_display_output_mode_parse(c.text, &mode), c.known);
		EXPECT_EQ(mode, c.mode);
	}
}

TEST(SimDisplayModes, RenderingModeTableAndMappings)
{
	// Rendering modes are indexed 0 to 5 in an order of their own; the output column maps each
	// index back to its output mode. The scales are 0.5 and 1.0, exact in binary, so the plain
	// equality below holds.
	const struct
	{
		const char *name;
		uint32_t views;
		float sx, sy;
		bool hw3d;
		uint32_t cols, rows, output;
	} expect[] = {
	    {"2D", 1, 1.0f, 1.0f, false, 1, 1, 5},          {"Anaglyph", 2, 0.5f, 0.5f, true, 2, 1, 1},
	    {"Cropped SBS", 2, 0.5f, 0.5f, true, 1, 2, 0},  {"Squeezed SBS", 2, 0.5f, 1.0f, true, 2, 1, 3},
	    {"Quad", 4, 0.5f, 0.5f, true, 2, 2, 4},         {"Interlaced", 2, 0.5f, 0.5f, true, 2, 1, 6},
	};
	// expect has one row per rendering-mode index.
	for (uint32_t i = 0; i < SIM_DISPLAY_RENDERING_MODE_COUNT; i++) {
		SCOPED_TRACE(expect[i].name);
		const auto &m = sim_display_rendering_modes[i];
		EXPECT_STREQ(m.name, expect[i].name);
		EXPECT_EQ(m.view_count, expect[i].views);
		EXPECT_EQ(m.view_scale_x, expect[i].sx);
		EXPECT_EQ(m.view_scale_y, expect[i].sy);
		EXPECT_EQ(m.hardware_3d, expect[i].hw3d);
		EXPECT_EQ(m.tile_columns, expect[i].cols);
		EXPECT_EQ(m.tile_rows, expect[i].rows);
		EXPECT_EQ(sim_display_rendering_to_output_mode(i), expect[i].output);
	}
	// Output mode to index: SBS 2, anaglyph 1, blend 3 (the two-view mode its
	// pass needs), squeezed 3, quad 4, 2D 0, interlaced 5.
	const uint32_t to_index[SIM_DISPLAY_OUTPUT_MODE_COUNT] = {2, 1, 3, 3, 4, 0, 5};
	for (uint32_t mode = 0; mode < SIM_DISPLAY_OUTPUT_MODE_COUNT; mode++) {
		SCOPED_TRACE(sim_display_output_mode_name(mode));
		EXPECT_EQ(sim_display_output_to_rendering_mode(mode), to_index[mode]);
	}
	// An index past the table maps to the 2D output.
	EXPECT_EQ(sim_display_rendering_to_output_mode(6), (uint32_t)SIM_DISPLAY_OUTPUT_2D);
	// The 2D output's pass is named "Passthrough", while its rendering mode is named "2D".
	EXPECT_STREQ(sim_display_pass_name(SIM_DISPLAY_OUTPUT_2D), "Passthrough");
	EXPECT_STREQ(sim_display_output_mode_name(SIM_DISPLAY_OUTPUT_SQUEEZED_SBS), "Squeezed SBS");
}

TEST(SimDisplayGeometry, OffAxisFieldOfViewAgainstHandWorkedAngles)
{
	kvb_vec3 eyes[8];
	// Fills the eight-eye table for a nominal viewing distance of 0.6 m.
	sim_display_eye_table(0.6f, eyes);
	// Angles are in radians, with the panel centred on the origin. For the first row: left =
	// atan((-0.172 + 0.03) / 0.6) = -0.232391, right = atan((0.172 + 0.03) / 0.6) = 0.324748, up =
	// atan((0.097 - 0.1) / 0.6) = -0.005, down = atan((-0.097 - 0.1) / 0.6) = -0.317244.
	const struct
	{
		const char *label;
		float half_w;
		kvb_vec3 eye;
		float l, r, u, d;
	} cases[] = {
	    // Default panel 0.344 x 0.194 m, eye 0 at (-0.03, 0.1, 0.6).
	    {"left eye, full width", 0.172f, eyes[0], -0.232391f, 0.324748f, -0.005f, -0.317244f},
	    // SBS: half the panel width.
	    {"left eye, SBS half width", 0.086f, eyes[0], -0.093064f, 0.190977f, -0.005f, -0.317244f},
	    // Eye 3 of the quad table: (0.03, 0.16, 0.6).
	    {"upper right eye", 0.172f, eyes[3], -0.324748f, 0.232391f, -0.104617f, -0.404691f},
	    // An eye on the panel takes the nominal distance.
	    {"eye at z 0", 0.172f, kvb_vec3{-0.03f, 0.1f, 0.0f}, -0.232391f, 0.324748f, -0.005f, -0.317244f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// 0.097 m is half of the default 0.194 m panel height.
		kvb_fov f = sim_display_off_axis_fov(c.half_w, 0.097f, c.eye, 0.6f);
		EXPECT_NEAR(f.angle_left, c.l, 1e-5);
		EXPECT_NEAR(f.angle_right, c.r, 1e-5);
		EXPECT_NEAR(f.angle_up, c.u, 1e-5);
		EXPECT_NEAR(f.angle_down, c.d, 1e-5);
	}
	// Spot checks of table entries not used above: eye 2 sits at y 0.16, eye 5 is centred at x 0,
	// eye 7 is at the nominal z.
	EXPECT_FLOAT_EQ(eyes[2].y, 0.16f);
	EXPECT_FLOAT_EQ(eyes[5].x, 0.0f);
	EXPECT_FLOAT_EQ(eyes[7].z, 0.6f);
}

TEST(SimDisplayGeometry, PredictedEyePositionsFollowTheViewCount)
{
	// One view gives a single centred eye. Four views give a 2x2 grid around y 0.1, with y = 0.1 -
	// 0.032 = 0.068 and 0.1 + 0.032 = 0.132. Every other count tested (2, 3 and 0) gives the
	// stereo pair at x = ±0.03.
	const struct
	{
		uint32_t views;
		uint32_t count;
		std::vector<kvb_vec3> eyes;
	} cases[] = {
	    {1, 1, {{0.0f, 0.1f, 0.7f}}},
	    {2, 2, {{-0.03f, 0.1f, 0.7f}, {0.03f, 0.1f, 0.7f}}},
	    {3, 2, {{-0.03f, 0.1f, 0.7f}, {0.03f, 0.1f, 0.7f}}},
	    {0, 2, {{-0.03f, 0.1f, 0.7f}, {0.03f, 0.1f, 0.7f}}},
	    // Four eyes 0.064 m apart vertically.
	    {4, 4, {{-0.03f, 0.068f, 0.7f}, {0.03f, 0.068f, 0.7f}, {-0.03f, 0.132f, 0.7f}, {0.03f, 0.132f, 0.7f}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.views);
		kvb_eye_positions ep;
		// The arguments are the view count, z 0.7, the tracking flag and timestamp 1234; the flag
		// comes back as is_tracking.
		sim_display_fill_eye_positions(c.views, 0.7f, true, 1234, &ep);
		EXPECT_EQ(ep.count, c.count);
		EXPECT_EQ(ep.timestamp_ns, 1234);
		EXPECT_EQ(ep.valid, 1);
		EXPECT_EQ(ep.is_tracking, 1);
		// Only the rows' expected eyes are compared; slots beyond count are not checked.
		for (size_t i = 0; i < c.eyes.size(); i++) {
			EXPECT_FLOAT_EQ(ep.eyes[i].x, c.eyes[i].x) << i;
			EXPECT_FLOAT_EQ(ep.eyes[i].y, c.eyes[i].y) << i;
			EXPECT_FLOAT_EQ(ep.eyes[i].z, c.eyes[i].z) << i;
		}
	}
}

TEST(SimDisplayGeometry, FakeTrackingAlternatesWithThePeriod)
{
	// One millisecond in nanoseconds.
	const int64_t ms = 1000000;
	// When tracking is on with period p, the state flips every p ms counted from time 0: [0, 500)
	// is tracked, [500, 1000) is not, [1000, 1500) is tracked again. -1 ms falls in the period
	// before zero, so it is untracked. A period of 0 leaves tracking always on.
	const struct
	{
		const char *label;
		bool on;
		int32_t period;
		int64_t now_ns;
		bool tracked;
	} cases[] = {
	    {"off", false, 0, 0, false},
	    {"off with a period", false, 500, 0, false},
	    {"on, no period", true, 0, 123456789 * ms, true},
	    {"first period", true, 500, 499 * ms, true},
	    {"second period", true, 500, 500 * ms, false},
	    {"second period, end", true, 500, 999 * ms + ms / 2, false},
	    {"third period", true, 500, 1000 * ms, true},
	    {"before the zero", true, 500, -1 * ms, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(sim_display_fake_tracking_at(c.on, c.period, c.now_ns), c.tracked);
	}
}

TEST(SimDisplayState, OutputModeChangeIsLoggedOnce)
{
	log_capture logs;
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_QUAD);
	// Setting the same mode a second time logs nothing, so the message appears exactly once.
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_QUAD);
	EXPECT_EQ(sim_display_get_output_mode(), (uint32_t)SIM_DISPLAY_OUTPUT_QUAD);
	EXPECT_EQ(logs.count("Sim display mode changed: Quad"), 1u);
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);
	EXPECT_EQ(logs.count("Sim display mode changed: Anaglyph"), 1u);
}

/*
 *
 * Pass choice.
 *
 */

TEST(SimDisplayPass, ChoiceByFamilyModeTilesAndZoneMask)
{
	// The same output-mode values as in the parse test.
	const uint32_t SBS = 0, ANA = 1, BLEND = 2, SQ = 3, QUAD = 4, PASS = 5, IL = 6;
	// A single tile, or zero columns, always gives the passthrough pass. Interlaced falls back to
	// anaglyph on the D3D family but not on VK/GL. With a zone mask, SBS, squeezed and quad are
	// replaced by anaglyph, while blend and interlaced keep their own pass.
	const struct
	{
		const char *label;
		sim_dp_family family;
		uint32_t mode, cols, rows;
		bool zone;
		uint32_t pass;
		sim_dp_pass_note note;
	} cases[] = {
	    {"1x1 anaglyph draws 2D (VK)", SIM_DP_FAMILY_VK_GL, ANA, 1, 1, false, PASS, SIM_DP_PASS_AS_ASKED},
	    {"1x1 anaglyph draws 2D (D3D)", SIM_DP_FAMILY_D3D, ANA, 1, 1, false, PASS, SIM_DP_PASS_AS_ASKED},
	    {"1x1 interlaced draws 2D (VK)", SIM_DP_FAMILY_VK_GL, IL, 1, 1, false, PASS, SIM_DP_PASS_AS_ASKED},
	    {"0 tiles draws 2D", SIM_DP_FAMILY_D3D, QUAD, 0, 2, false, PASS, SIM_DP_PASS_AS_ASKED},
	    {"2x1 SBS", SIM_DP_FAMILY_D3D, SBS, 2, 1, false, SBS, SIM_DP_PASS_AS_ASKED},
	    {"2x1 blend", SIM_DP_FAMILY_VK_GL, BLEND, 2, 1, false, BLEND, SIM_DP_PASS_AS_ASKED},
	    {"interlaced on VK", SIM_DP_FAMILY_VK_GL, IL, 2, 1, false, IL, SIM_DP_PASS_AS_ASKED},
	    {"interlaced on D3D falls back", SIM_DP_FAMILY_D3D, IL, 2, 1, false, ANA, SIM_DP_PASS_INTERLACED_FALLBACK},
	    {"quad with a mask", SIM_DP_FAMILY_D3D, QUAD, 2, 2, true, ANA, SIM_DP_PASS_ZONE_SUBSTITUTE},
	    {"squeezed with a mask", SIM_DP_FAMILY_VK_GL, SQ, 2, 1, true, ANA, SIM_DP_PASS_ZONE_SUBSTITUTE},
	    {"SBS with a mask", SIM_DP_FAMILY_VK_GL, SBS, 1, 2, true, ANA, SIM_DP_PASS_ZONE_SUBSTITUTE},
	    {"blend keeps its pass with a mask", SIM_DP_FAMILY_D3D, BLEND, 2, 1, true, BLEND, SIM_DP_PASS_AS_ASKED},
	    {"interlaced keeps its pass with a mask", SIM_DP_FAMILY_VK_GL, IL, 2, 1, true, IL, SIM_DP_PASS_AS_ASKED},
	    {"2D mode on a 2x2 atlas", SIM_DP_FAMILY_D3D, PASS, 2, 2, false, PASS, SIM_DP_PASS_AS_ASKED},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Seeded with a value other than AS_ASKED, so every row proves the note is written,
		// including the rows that expect AS_ASKED.
		sim_dp_pass_note note = SIM_DP_PASS_ZONE_SUBSTITUTE;
		EXPECT_EQ(sim_dp_choose_pass(c.family, c.mode, c.cols, c.rows, c.zone, &note), c.pass);
		EXPECT_EQ(note, c.note);
	}
	// A count of 0 returns the second argument; a count of 4 gives 0.25.
	EXPECT_FLOAT_EQ(sim_dp_tile_inverse(0, 0.5f), 0.5f);
	EXPECT_FLOAT_EQ(sim_dp_tile_inverse(4, 0.5f), 0.25f);
}

TEST(SimDisplayPass, PhaseGridSnapAndInterlacePeriod)
{
	// x snaps to the nearest origin + k * period. For {10, 3, 8}: 8 - 10 = -2, which is -0.67
	// periods, rounding to -1, so the result is 7. A period of 1, 0 or a negative period leaves x
	// as it is.
	const struct
	{
		int32_t origin, period, x, out;
	} snaps[] = {
	    {100, 4, 106, 108}, // halfway rounds away from the origin
	    {100, 4, 105, 104}, {100, 4, 107, 108}, {100, 4, 100, 100}, {100, 4, 94, 92}, // -6: halfway, away
	    {100, 4, 95, 96},   {0, 1, 17, 17},     {0, 0, 17, 17},     {0, -3, -5, -5},  {10, 3, 8, 7},
	};
	for (const auto &c : snaps) {
		SCOPED_TRACE(std::to_string(c.origin) + "/" + std::to_string(c.period) + "/" + std::to_string(c.x));
		EXPECT_EQ(sim_dp_snap_to_phase_grid_x(c.origin, c.period, c.x), c.out);
	}
	// A missing, zero or negative period all parse to 1.
	EXPECT_EQ(sim_dp_interlace_period_parse(nullptr), 1);
	EXPECT_EQ(sim_dp_interlace_period_parse("0"), 1);
	EXPECT_EQ(sim_dp_interlace_period_parse("-5"), 1);
	EXPECT_EQ(sim_dp_interlace_period_parse("3"), 3);
}

/*
 *
 * Zones.
 *
 */

TEST(SimDisplayZones, ConfigurationFromTheSettings)
{
	// A grid is accepted when W*H is 1 to 256: 16x16 = 256 and 256x1 pass, while 16x17 = 272, 0x4
	// and non-numeric text are refused with a warning and fall back to 1x1. Empty grid text counts
	// as unset and raises no warning. Wish text is case-sensitive, mapping off to 0, band to 1 and
	// cell to 2.
	const struct
	{
		const char *label;
		const char *grid, *dump, *wish;
		uint32_t w, h;
		bool dump_on;
		uint32_t wish_mode;
		const char *warning; // a substring, or null for none
	} cases[] = {
	    {"nothing set", nullptr, nullptr, nullptr, 1, 1, false, 0, nullptr},
	    {"16x16 accepted", "16x16", nullptr, nullptr, 16, 16, false, 0, nullptr},
	    {"16x17 refused", "16x17", nullptr, nullptr, 1, 1, false, 0,
	     "sim_display D3D11: bad SIM_DISPLAY_ZONE_GRID '16x17' (want WxH, 1..256 cells) — using 1x1"},
	    {"256x1 accepted", "256x1", nullptr, nullptr, 256, 1, false, 0, nullptr},
	    {"0x4 refused", "0x4", nullptr, nullptr, 1, 1, false, 0, "bad SIM_DISPLAY_ZONE_GRID"},
	    {"text refused", "four", nullptr, nullptr, 1, 1, false, 0, "bad SIM_DISPLAY_ZONE_GRID"},
	    {"empty grid is unset", "", nullptr, nullptr, 1, 1, false, 0, nullptr},
	    {"dump on", nullptr, "1", nullptr, 1, 1, true, 0, nullptr},
	    {"dump 0 off", nullptr, "0", nullptr, 1, 1, false, 0, nullptr},
	    {"band", nullptr, nullptr, "band", 1, 1, false, 1, nullptr},
	    {"cell", "4x4", nullptr, "cell", 4, 4, false, 2, nullptr},
	    {"off", nullptr, nullptr, "off", 1, 1, false, 0, nullptr},
	    {"Cell refused", nullptr, nullptr, "Cell", 1, 1, false, 0,
	     "sim_display D3D11: bad SIM_DISPLAY_WISH_QUANTIZE 'Cell' (want off|band|cell) — using off"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		log_capture logs;
		sim_zone_config cfg;
		// The first argument is the processor name that appears in the warning prefix.
		sim_zone_config_parse("D3D11", c.grid, c.dump, c.wish, &cfg);
		EXPECT_EQ(cfg.grid_w, c.w);
		EXPECT_EQ(cfg.grid_h, c.h);
		EXPECT_EQ(cfg.dump, c.dump_on);
		EXPECT_EQ(cfg.wish, c.wish_mode);
		if (c.warning != nullptr) {
			EXPECT_EQ(logs.count_containing(c.warning), 1u);
		} else {
			// Rows without a warning must log no "bad" message at all.
			EXPECT_EQ(logs.count_containing("sim_display D3D11: bad"), 0u);
		}
	}
}

TEST(SimDisplayZones, CellTextFromMask)
{
	// 8 x 4 masks, one byte per pixel, pitch 10 (two bytes of row padding
	// that must never count).
	auto mask_with = [](std::vector<std::pair<int, int>> set) {
		// Padding bytes are 0xff, so a cell turning on from them would show in the text.
		std::vector<uint8_t> m(10 * 4, 0);
		for (int r = 0; r < 4; r++) {
			m[r * 10 + 8] = 0xff; // padding
			m[r * 10 + 9] = 0xff;
		}
		for (auto [x, y] : set) {
			// Marked pixels hold 1.
			m[y * 10 + x] = 1;
		}
		return m;
	};
	// The text has one character per cell, row by row from the top, and a cell is '1' when it
	// covers a marked pixel. For 2x2, pixel (4, 0) is in the top right cell, giving "0100". Band
	// mode also sets the cell below it, giving "0101". Cell mode leaves the text as off does.
	const struct
	{
		const char *label;
		std::vector<std::pair<int, int>> set;
		uint32_t gw, gh, wish;
		const char *text;
	} cases[] = {
	    {"4x1, rightmost quarter", {{7, 2}}, 4, 1, 0, "0001"},
	    {"4x1, empty mask", {}, 4, 1, 0, "0000"},
	    {"2x2, upper right", {{4, 0}}, 2, 2, 0, "0100"},
	    {"2x2 band fills the column", {{4, 0}}, 2, 2, 1, "0101"},
	    {"2x2 cell mode keeps the cells", {{4, 0}}, 2, 2, 2, "0100"},
	    {"1x1", {{0, 3}}, 1, 1, 0, "1"},
	    {"8x4, corners", {{0, 0}, {7, 3}}, 8, 4, 0, "10000000000000000000000000000001"},
	    // More cells than pixels in a row: empty cells stay 0.
	    {"16x1 over 8 columns", {{7, 0}}, 16, 1, 0, "0000000000000001"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		auto m = mask_with(c.set);
		// Aggregate order: grid_w, grid_h, dump, wish.
		sim_zone_config cfg = {c.gw, c.gh, false, c.wish};
		char text[SIM_ZONE_MAX_CELLS + 1] = "untouched";
		// Arguments: the mask, pitch 10, width 8, height 4.
		ASSERT_TRUE(sim_zone_cells_from_mask(m.data(), 10, 8, 4, &cfg, text));
		EXPECT_STREQ(text, c.text);
	}

	auto m = mask_with({});
	// Preset text that the three refused calls below must leave intact.
	char text[SIM_ZONE_MAX_CELLS + 1] = "untouched";
	sim_zone_config too_many = {16, 17, false, 0};
	// A 16x17 grid, refused here as in the configuration test.
	EXPECT_FALSE(sim_zone_cells_from_mask(m.data(), 10, 8, 4, &too_many, text));
	sim_zone_config ok = {2, 2, false, 0};
	EXPECT_FALSE(sim_zone_cells_from_mask(nullptr, 10, 8, 4, &ok, text));
	EXPECT_FALSE(sim_zone_cells_from_mask(m.data(), 10, 0, 4, &ok, text));
	EXPECT_STREQ(text, "untouched");
}

TEST(SimDisplayZones, CapabilityRecordBySize)
{
	sim_zone_config cfg = {4, 2, false, 0};
	// rec[0] gives the record size in bytes. Below 28 the call is refused and nothing is written.
	// From 28 bytes (7 words), words 1 to 6 are filled. From 52 bytes (13 words), words 7 to 12
	// are filled as well.
	const struct
	{
		uint32_t size;
		bool ok;
		bool extended;
	} cases[] = {{0, false, false}, {27, false, false}, {28, true, false}, {51, true, false}, {52, true, true},
	             {64, true, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		uint32_t rec[16];
		// 0xab in every word marks the words left untouched.
		memset(rec, 0xab, sizeof(rec));
		rec[0] = c.size;
		EXPECT_EQ(sim_zone_fill_caps(&cfg, rec), c.ok);
		if (!c.ok) {
			EXPECT_EQ(rec[1], 0xababababu);
			continue;
		}
		EXPECT_EQ(rec[0], c.size);
		EXPECT_EQ(rec[1], 1u);
		EXPECT_EQ(rec[2], 4u);
		EXPECT_EQ(rec[3], 2u);
		EXPECT_EQ(rec[4], 16384u);
		EXPECT_EQ(rec[5], 16384u);
		EXPECT_EQ(rec[6], 0u);
		if (c.extended) {
			EXPECT_EQ(rec[7], 1u);
			EXPECT_EQ(rec[8], 4u);
			for (int i = 9; i < 13; i++) {
				EXPECT_EQ(rec[i], 0u) << i;
			}
			EXPECT_EQ(rec[13], 0xababababu); // beyond the record's fields
		} else {
			EXPECT_EQ(rec[7], 0xababababu);
		}
	}
	EXPECT_FALSE(sim_zone_fill_caps(&cfg, nullptr));
}

TEST(SimDisplayZones, PublishAndClearState)
{
	log_capture logs;
	sim_zone_state st = {};
	// Clearing a state that was never published succeeds without logging.
	EXPECT_TRUE(sim_zone_state_clear(&st, "SIM ZONE CLEAR: client contribution withdrawn (last seq=%llu)"));
	EXPECT_EQ(logs.count_containing("SIM ZONE CLEAR"), 0u);

	// Publishing the same values with only a new sequence number returns false. A changed fifth
	// argument, and then a changed third argument, each publish again.
	EXPECT_TRUE(sim_zone_state_publish(&st, 64, 32, 0, 0, 640, 320, 1));
	EXPECT_FALSE(sim_zone_state_publish(&st, 64, 32, 0, 0, 640, 320, 2));
	EXPECT_TRUE(sim_zone_state_publish(&st, 64, 32, 5, 0, 640, 320, 3));
	EXPECT_TRUE(sim_zone_state_publish(&st, 64, 16, 5, 0, 640, 320, 4));
	EXPECT_TRUE(st.published);
	EXPECT_TRUE(sim_zone_state_clear(&st, "SIM ZONE CLEAR: client contribution withdrawn (last seq=%llu)"));
	// The clear message carries the sequence number of the last publish, 4.
	EXPECT_EQ(logs.count("SIM ZONE CLEAR: client contribution withdrawn (last seq=4)"), 1u);
	EXPECT_FALSE(st.published);
}

TEST(SimDisplayZones, WeaveScopeRecord)
{
	// Unset and "canvas" give 0, "region" gives 1, "scanout" gives 2. Wrong case and empty text
	// fall back to canvas with a warning.
	const struct
	{
		const char *value; // null: unset
		uint32_t scope;
		const char *name;
		bool warns;
	} cases[] = {
	    {nullptr, 0, "canvas", false}, {"canvas", 0, "canvas", false},  {"region", 1, "region", false},
	    {"scanout", 2, "scanout", false}, {"Region", 0, "canvas", true}, {"", 0, "canvas", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value ? c.value : "(unset)");
		// An empty value removes the variable, which is how the null row runs with it unset.
		_putenv_s("SIM_DISPLAY_WEAVE_SCOPE", c.value ? c.value : "");
		if (c.value != nullptr && c.value[0] == '\0') {
			// _putenv_s with an empty value removes the variable; an empty
			// text is tested through the parser itself.
			log_capture logs;
			EXPECT_EQ(sim_scanout_scope_parse(""), c.scope);
			EXPECT_EQ(logs.count("sim_display: SIM_DISPLAY_WEAVE_SCOPE='' unrecognised — using canvas"), 1u);
			continue;
		}
		log_capture logs;
		// A 40-byte record has ten words. The call writes the scope into word 1 and zeros into
		// words 2 to 7, and word 8 keeps its fill.
		uint32_t rec[10];
		memset(rec, 0xcd, sizeof(rec));
		rec[0] = 40;
		ASSERT_TRUE(sim_scanout_fill_caps("D3D11", rec));
		EXPECT_EQ(rec[0], 40u);
		EXPECT_EQ(rec[1], c.scope);
		for (int i = 2; i < 8; i++) {
			EXPECT_EQ(rec[i], 0u) << i;
		}
		EXPECT_EQ(rec[8], 0xcdcdcdcdu);
		EXPECT_EQ(logs.count(std::string("sim_display D3D11 DP: declaring weave scope '") + c.name + "'"), 1u);
		EXPECT_EQ(logs.count_containing("unrecognised — using canvas"), c.warns ? 1u : 0u);
	}
	// Removes the variable so that later code sees it unset.
	_putenv_s("SIM_DISPLAY_WEAVE_SCOPE", "");
	// A record declaring 31 bytes is refused, as is a null record.
	uint32_t small[8] = {31};
	EXPECT_FALSE(sim_scanout_fill_caps("VK", small));
	EXPECT_FALSE(sim_scanout_fill_caps("VK", nullptr));
}

} // namespace

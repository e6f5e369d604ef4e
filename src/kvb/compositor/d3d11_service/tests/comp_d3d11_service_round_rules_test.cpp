// The workspace round's device-free rules, table by table: when the
// controller is woken, the viewer kept from the eyes, the cover diagnostic of
// the split path and the geometry of a zones frame.
#include "comp_d3d11_service_round_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One millisecond in the units of the timestamps passed to svc_rule_cover_note, so rounds stamped
// (i + 1) * 10 * kMs apart show up as 10 ms gaps and burst lengths in the expectations below.
constexpr int64_t kMs = 1000000;

/*
 * Wake-ups.
 */

TEST(WakeUps, OnlyPositionAndSizeCountAsAMove)
{
	// The rows treat index 0 as turn only, 4 to 6 as position and 7 and 8 as width and height, so
	// the baseline gives every moved field a nonzero value to shift from.
	const float reported[SVC_WAKE_POSE_FLOATS] = {0, 0, 0, 1, 0.1f, 0.2f, -0.3f, 0.4f, 0.3f};
	struct Row
	{
		const char *label;
		int index;
		float delta;
		bool moved;
	};
	const Row rows[] = {
	    {"unchanged", 4, 0.0f, false},
	    {"a turn is not a move", 0, 0.5f, false},
	    {"position x within the tolerance", 4, 0.000005f, false},
	    {"position x", 4, 0.001f, true},
	    {"position y", 5, -0.001f, true},
	    {"position z", 6, 0.001f, true},
	    {"width", 7, 0.01f, true},
	    {"height", 8, -0.01f, true},
	};
	for (const Row &r : rows) {
		float now[SVC_WAKE_POSE_FLOATS];
		std::copy(reported, reported + SVC_WAKE_POSE_FLOATS, now);
		// Each row alters exactly one float of a fresh copy, so a result can only come from that
		// index; 0.000005 stays inside the tolerance while 0.001 on a position does not.
		now[r.index] += r.delta;
		EXPECT_EQ(svc_rule_slot_moved(now, reported), r.moved) << r.label;
	}
}

TEST(WakeUps, FocusMovesAndTheCursorWakeTheController)
{
	struct Row
	{
		const char *label;
		svc_wake_input in;
		bool due;
	};
	// The rows imply the field order: focus now and before, cursor now, cursor before, whether an
	// earlier cursor reading exists, then whether a window with chrome moved; the last row shows
	// the cursor compare is skipped until a previous reading exists.
	const Row rows[] = {
	    {"nothing changed", {3, 3, 10, 20, 10, 20, true, false}, false},
	    {"the focus changed", {4, 3, 10, 20, 10, 20, true, false}, true},
	    {"focus lost", {-1, 3, 10, 20, 10, 20, true, false}, true},
	    {"a window with chrome moved", {3, 3, 10, 20, 10, 20, true, true}, true},
	    {"the cursor moved", {3, 3, 11, 20, 10, 20, true, false}, true},
	    {"the cursor moved vertically", {3, 3, 10, 19, 10, 20, true, false}, true},
	    {"the first cursor reading is no move", {3, 3, 10, 20, 0, 0, false, false}, false},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(svc_rule_wake_due(&r.in), r.due) << r.label;
	}
}

/*
 * The viewer.
 */

TEST(Viewer, MidpointWhileTrackedAndDroppedAfterThirtyLostFrames)
{
	const float l[3] = {-0.03f, 0.01f, 0.6f};
	const float r[3] = {0.034f, 0.03f, 0.62f};
	svc_viewer_state s = {};
	// The viewer is the eye midpoint: (-0.03 + 0.034) / 2 = 0.002, (0.01 + 0.03) / 2 = 0.02, (0.6
	// + 0.62) / 2 = 0.61; a tracked step returns false because only a drop returns true.
	EXPECT_FALSE(svc_rule_viewer_step(&s, true, l, r));
	EXPECT_TRUE(s.tracked);
	EXPECT_NEAR(s.position[0], 0.002f, 1e-6f);
	EXPECT_FLOAT_EQ(s.position[1], 0.02f);
	EXPECT_FLOAT_EQ(s.position[2], 0.61f);

	int dropped_at = -1;
	// Forty lost frames run past the limit, so this checks the drop is reported on exactly the
	// SVC_VIEWER_LOST_LIMIT-th lost frame and never again while tracking stays lost.
	for (int i = 1; i <= 40; i++) {
		if (svc_rule_viewer_step(&s, false, l, r)) {
			EXPECT_EQ(dropped_at, -1) << "tracking is dropped once";
			dropped_at = i;
		}
	}
	EXPECT_EQ(dropped_at, SVC_VIEWER_LOST_LIMIT);
	EXPECT_FALSE(s.tracked);
	EXPECT_NEAR(s.position[0], 0.002f, 1e-6f) << "the last known viewer stays";

	// A short loss recovers without a drop and starts the count afresh.
	EXPECT_FALSE(svc_rule_viewer_step(&s, true, l, r));
	// One lost frame short of the limit must not drop, and the next tracked frame must clear
	// lost_frames so a later loss needs the full count again.
	for (int i = 0; i < SVC_VIEWER_LOST_LIMIT - 1; i++) {
		EXPECT_FALSE(svc_rule_viewer_step(&s, false, l, r));
	}
	EXPECT_FALSE(svc_rule_viewer_step(&s, true, l, r));
	EXPECT_EQ(s.lost_frames, 0);
	EXPECT_TRUE(s.tracked);
}

TEST(Viewer, NeverTrackedStaysQuiet)
{
	const float e[3] = {0, 0, 0};
	svc_viewer_state s = {};
	// Sixty lost frames with nothing ever tracked must neither report a drop nor count, so the
	// lost count only runs after a viewer was seen.
	for (int i = 0; i < 60; i++) {
		EXPECT_FALSE(svc_rule_viewer_step(&s, false, e, e));
	}
	EXPECT_EQ(s.lost_frames, 0);
}

/*
 * The cover diagnostic.
 */

TEST(Cover, ProbesComparedByLevel)
{
	const uint32_t pre[5] = {1, 2, 3, 4, 5};
	const uint32_t magenta = 0xFFFF00FFu;
	struct Row
	{
		const char *label;
		int32_t level;
		uint32_t post[5];
		svc_cover_kind kind;
	};
	// Level 1 compares each probe with its pre-weave value; level 2 checks for leftover magenta
	// instead, so unchanged values count as covered, and the test expects 0x00FF00FF to count as
	// magenta like 0xFFFF00FF.
	const Row rows[] = {
	    {"level 1, all changed", 1, {9, 9, 9, 9, 9}, SVC_COVER_FULL},
	    {"level 1, one unchanged", 1, {9, 2, 9, 9, 9}, SVC_COVER_PARTIAL},
	    {"level 1, none changed", 1, {1, 2, 3, 4, 5}, SVC_COVER_NONE},
	    {"level 2, magenta left in one corner", 2, {9, 9, 9, magenta, 9}, SVC_COVER_PARTIAL},
	    {"level 2, magenta everywhere", 2, {magenta, magenta, 0x00FF00FFu, magenta, magenta}, SVC_COVER_NONE},
	    {"level 2, equal to the pre-weave values still counts as covered", 2, {1, 2, 3, 4, 5}, SVC_COVER_FULL},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(svc_rule_cover_kind(r.level, pre, r.post), r.kind) << r.label;
	}
}

TEST(Cover, HistoryCharacters)
{
	struct Row
	{
		svc_cover_kind kind;
		bool pre, post, atlas;
		char c;
	};
	// A black post-weave frame yields 'B' when the atlas is black too and 'W' otherwise, whatever
	// the kind; without it, the pre flag gives lowercase 'o' or 'k', NONE gives 'X', and a full
	// round with only the atlas black stays '.'.
	const Row rows[] = {
	    {SVC_COVER_FULL, false, true, true, 'B'},   {SVC_COVER_FULL, false, true, false, 'W'},
	    {SVC_COVER_NONE, false, true, false, 'W'},  {SVC_COVER_NONE, false, false, false, 'X'},
	    {SVC_COVER_PARTIAL, true, false, false, 'o'}, {SVC_COVER_FULL, true, false, false, 'k'},
	    {SVC_COVER_FULL, false, false, true, '.'},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(svc_rule_cover_char(r.kind, r.pre, r.post, r.atlas), r.c)
		    << r.kind << " pre=" << r.pre << " post=" << r.post << " atlas=" << r.atlas;
	}
}

TEST(Cover, ProbePointsAndBlackPixels)
{
	uint32_t x[5], y[5];
	EXPECT_FALSE(svc_rule_cover_probe_points(7, 100, x, y)) << "narrower than 8";
	EXPECT_FALSE(svc_rule_cover_probe_points(100, 7, x, y)) << "lower than 8";
	// Corners sit 2 pixels inside each edge, so x is 2 and 1920 - 1 - 2 = 1917, y is 2 and 1080 -
	// 1 - 2 = 1077, and the fifth probe is the centre at half width and height.
	ASSERT_TRUE(svc_rule_cover_probe_points(1920, 1080, x, y));
	const uint32_t want_x[5] = {2, 1917, 2, 1917, 960};
	const uint32_t want_y[5] = {2, 2, 1077, 1077, 540};
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(x[i], want_x[i]) << i;
		EXPECT_EQ(y[i], want_y[i]) << i;
	}
	// Only the colour bytes decide black: the alpha byte is ignored, while a low byte of 1 makes
	// the pixel not black.
	EXPECT_TRUE(svc_rule_pixel_black(0xFF000000u)) << "alpha alone is black";
	EXPECT_FALSE(svc_rule_pixel_black(0x00000001u));
}

TEST(Cover, LatencyPercentiles)
{
	struct Row
	{
		const char *label;
		std::vector<uint32_t> us;
		double p50, p95;
	};
	std::vector<uint32_t> hundred;
	// Descending values make the input unsorted; the unsigned loop ends when i reaches 0 and fails
	// the i >= 1 test.
	for (uint32_t i = 100; i >= 1; i--) {
		hundred.push_back(i * 1000);
	}
	// Samples go in as microseconds and come out as milliseconds; the rows match taking sorted
	// index (n - 1) * p rounded down, so two samples give 1000 for both and a hundred give indexes
	// 49 and 94, that is 50 and 95 ms.
	const Row rows[] = {
	    {"none", {}, 0.0, 0.0},
	    {"one sample is both", {2500}, 2.5, 2.5},
	    {"two samples", {4000, 1000}, 1.0, 1.0},
	    {"one hundred, unsorted", hundred, 50.0, 95.0},
	};
	for (const Row &r : rows) {
		// A mutable copy is passed, so the const row stays as written whatever the call does to
		// its buffer.
		std::vector<uint32_t> v = r.us;
		double p50 = -1, p95 = -1;
		svc_rule_cover_percentiles(v.data(), static_cast<uint32_t>(v.size()), &p50, &p95);
		EXPECT_DOUBLE_EQ(p50, r.p50) << r.label;
		EXPECT_DOUBLE_EQ(p95, r.p95) << r.label;
	}
}

TEST(Cover, BlackBurstsStartAndEndOnceWithTheirLengthAndGap)
{
	svc_cover_state s = {};
	svc_cover_events e = {};
	// Rounds every 10 ms: '.' '.' B B B . W . (post-black rounds start bursts)
	const struct
	{
		bool post_black;
		bool atlas_black;
	} rounds[] = {{false, false}, {false, false}, {true, true}, {true, true}, {true, true},
	              {false, false}, {true, false},  {false, false}};
	std::vector<std::string> seen;
	for (int i = 0; i < 8; i++) {
		// Rounds land at 10 to 80 ms; the burst starting at round 2 (30 ms) has no earlier burst,
		// so its gap is -1, and the second one at 70 ms reports 40, measured from the previous
		// burst's start.
		svc_rule_cover_note(&s, SVC_COVER_FULL, false, rounds[i].post_black, rounds[i].atlas_black, 0, (i + 1) * 10 * kMs,
		                    &e);
		if (e.burst_started) {
			seen.push_back("start@" + std::to_string(i) + " gap=" + std::to_string(static_cast<int>(e.gap_ms)));
		}
		if (e.burst_ended) {
			seen.push_back("end@" + std::to_string(i) + " frames=" + std::to_string(e.burst_frames) +
			               " ms=" + std::to_string(static_cast<int>(e.burst_ms)));
		}
	}
	const std::vector<std::string> want = {"start@2 gap=-1", "end@5 frames=3 ms=30", "start@6 gap=40",
	                                       "end@7 frames=1 ms=10"};
	EXPECT_EQ(seen, want);
	char history[SVC_COVER_HISTORY + 1];
	svc_rule_cover_history(&s, history);
	EXPECT_STREQ(history, "..BBB.W.");
	// post_black counts rounds 2, 3, 4 and 6; in_black is 3, matching the rounds where the atlas
	// was black as well.
	EXPECT_EQ(s.post_black, 4u);
	EXPECT_EQ(s.in_black, 3u);
}

TEST(Cover, SummaryOnceASecondAndTheHistoryKeepsTheLast120)
{
	svc_cover_state s = {};
	svc_cover_events e = {};
	std::vector<uint32_t> ticks;
	for (int i = 0; i < 300; i++) {
		const char want = i % 3 == 0 ? 'X' : '.';
		// The latency argument 1500000 is in timestamp units and is stored as 1500 µs, so every
		// summary's median reads 1.5 ms.
		svc_rule_cover_note(&s, want == 'X' ? SVC_COVER_NONE : SVC_COVER_FULL, false, false, false, 1500000,
		                    (i + 1) * 10 * kMs, &e);
		if (e.summary) {
			ticks.push_back(s.ticks);
			double p50 = 0, p95 = 0;
			svc_rule_cover_percentiles(s.samples_us, s.sample_count, &p50, &p95);
			EXPECT_DOUBLE_EQ(p50, 1.5);
			svc_rule_cover_reset(&s);
			EXPECT_EQ(s.ticks, 0u);
			EXPECT_EQ(s.sample_count, 0u);
		}
	}
	// Rounds from 10 ms to 3 s: the first round stamps, summaries follow a
	// second later and a second after that.
	EXPECT_EQ(ticks, (std::vector<uint32_t>{101, 100}));
	char history[SVC_COVER_HISTORY + 1];
	svc_rule_cover_history(&s, history);
	// Only the last SVC_COVER_HISTORY rounds stay, here rounds 180 to 299, and the string ends
	// after them.
	ASSERT_EQ(std::string(history).size(), 120u);
	// The last round (299) was '.', round 180 (first kept) was 'X'.
	EXPECT_EQ(history[0], 'X');
	EXPECT_EQ(history[119], '.');
}

/*
 * Zones frame geometry.
 */

TEST(Zones, CanvasFromTheWindowElseTheUnionOfTheLayers)
{
	// Rectangles are x, y, width, height; the union is measured from the origin, so its right edge
	// is 600 + 200 = 800 and its bottom is 700 + 20 = 720.
	const svc_zone_rect rects[] = {{100, 50, 400, 300}, {600, 0, 200, 100}, {0, 700, 50, 20}};
	struct Row
	{
		const char *label;
		uint32_t ww, wh;
		uint32_t count;
		bool ok;
		uint32_t w, h;
	};
	const Row rows[] = {
	    {"the window's client size", 1280, 720, 3, true, 1280, 720},
	    {"no window: the union", 0, 0, 3, true, 800, 720},
	    {"an empty window counts as none", 1280, 0, 3, true, 800, 720},
	    {"no window and no rectangles", 0, 0, 0, false, 0, 0},
	};
	for (const Row &r : rows) {
		uint32_t w = 0, h = 0;
		EXPECT_EQ(svc_rule_zones_canvas(r.ww, r.wh, rects, r.count, &w, &h), r.ok) << r.label;
		if (r.ok) {
			EXPECT_EQ(w, r.w) << r.label;
			EXPECT_EQ(h, r.h) << r.label;
		}
	}
	// This rectangle ends at -400 on both axes, which leaves nothing right of or below the origin.
	const svc_zone_rect negative[] = {{-500, -500, 100, 100}};
	uint32_t w = 0, h = 0;
	EXPECT_FALSE(svc_rule_zones_canvas(0, 0, negative, 1, &w, &h)) << "a union left of the origin is empty";
}

TEST(Zones, TheCanvasShrinksToTheSlotNeverGrows)
{
	struct Row
	{
		const char *label;
		uint32_t sw, sh, cw, ch;
		float scale;
		uint32_t w, h;
	};
	// The scale is first set by width and then cut again if the height still overflows: 960 / 1920
	// = 0.5 leaves 1440 * 0.5 = 720 over 540, so 540 / 1440 = 0.375 and the width becomes 720;
	// 1001 * 0.5 = 500.5 rounds up to 501.
	const Row rows[] = {
	    {"fits", 1920, 1080, 1280, 720, 1.0f, 1280, 720},
	    {"twice as wide", 960, 1080, 1920, 1001, 0.5f, 960, 501},
	    {"still too tall after the width", 960, 540, 1920, 1440, 0.375f, 720, 540},
	    {"only too tall", 1920, 540, 1000, 1080, 0.5f, 500, 540},
	};
	for (const Row &r : rows) {
		const svc_zones_fit f = svc_rule_zones_fit(r.sw, r.sh, r.cw, r.ch);
		EXPECT_FLOAT_EQ(f.scale, r.scale) << r.label;
		EXPECT_EQ(f.content_w, r.w) << r.label;
		EXPECT_EQ(f.content_h, r.h) << r.label;
	}
}

TEST(Zones, TilesAndDestinations)
{
	EXPECT_EQ(svc_rule_zones_tiles(false, 2, 1), 1u) << "in 2D only tile 0";
	EXPECT_EQ(svc_rule_zones_tiles(true, 2, 1), 2u);
	// Columns times rows is capped at 8, and a zero grid still gives one tile.
	EXPECT_EQ(svc_rule_zones_tiles(true, 4, 4), 8u) << "at most 8";
	EXPECT_EQ(svc_rule_zones_tiles(true, 0, 0), 1u);

	const svc_zone_rect rect = {100, 40, 300, 200};
	struct Row
	{
		uint32_t tile, columns;
		svc_zone_dest want;
	};
	// Slots of 960 x 540, scale 0.5.
	const Row rows[] = {
	    {0, 2, {50, 20, 150, 100}},
	    {1, 2, {1010, 20, 150, 100}},
	    {2, 2, {50, 560, 150, 100}},
	    {3, 2, {1010, 560, 150, 100}},
	    {1, 0, {50, 560, 150, 100}},
	};
	for (const Row &r : rows) {
		// The rect scaled by 0.5 gives 50, 20, 150, 100; a tile in column 1 adds one slot width of
		// 960 and a tile in row 1 adds 540, and zero columns act as one, so tile 1 lands in row 1.
		const svc_zone_dest d = svc_rule_zones_dest(rect, 0.5f, r.tile, r.columns, 960, 540);
		EXPECT_FLOAT_EQ(d.x, r.want.x) << "tile " << r.tile;
		EXPECT_FLOAT_EQ(d.y, r.want.y) << "tile " << r.tile;
		EXPECT_FLOAT_EQ(d.w, r.want.w) << "tile " << r.tile;
		EXPECT_FLOAT_EQ(d.h, r.want.h) << "tile " << r.tile;
	}
	EXPECT_FLOAT_EQ(svc_rule_zones_dest({10, 10, 0, 50}, 1.0f, 0, 1, 960, 540).w, 0.0f) << "a zero-width zone stays empty";
}

} // namespace

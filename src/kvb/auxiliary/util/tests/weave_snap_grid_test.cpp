// The snap-grid sampler: how far each grid point moved, the pair for moves
// that do not fit in a byte, and a failing callback clearing the table.
#include "u_weave_snap_grid.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Moves every point by a fixed amount, except the point at `fail_at`
// (counted from 1), where it fails. Records the origin it was given.
struct scripted_snap
{
	int32_t dx = 0;
	int32_t dy = 0;
	// Calls are counted from 1 before the check, so the default `fail_at` of 0 never matches and
	// the callback never fails.
	uint32_t fail_at = 0;
	uint32_t calls = 0;
	int32_t seen_origin_x = 0;
	int32_t seen_origin_y = 0;
	std::vector<std::pair<int32_t, int32_t>> points;

	// Records the origin and the point as received, before moving it. On the failing call it
	// returns false and leaves the point unmoved.
	static bool
	snap(void *context, int32_t origin_x, int32_t origin_y, int32_t *x, int32_t *y)
	{
		auto *s = static_cast<scripted_snap *>(context);
		s->calls++;
		s->seen_origin_x = origin_x;
		s->seen_origin_y = origin_y;
		s->points.emplace_back(*x, *y);
		if (s->calls == s->fail_at) {
			return false;
		}
		*x += s->dx;
		*y += s->dy;
		return true;
	}
};

TEST(WeaveSnapGrid, MovesAreRecordedRowMajor)
{
	struct row
	{
		const char *what;
		int32_t dx, dy;
		int8_t want_dx, want_dy;
		// The moves expected for each point are stored as a pair of signed bytes. A move outside
		// -127..127 on either axis is stored as the pair (-128, -128), even when the other axis
		// fits: 128 in x gives (-128, -128).
		uint32_t want_unrepresentable_per_point;
	} rows[] = {
	    {"no move", 0, 0, 0, 0, 0},
	    {"small move", -3, 5, -3, 5, 0},
	    {"edges that fit", 127, -127, 127, -127, 0},
	    {"128 pixels in x", 128, 0, -128, -128, 1},
	    {"-128 pixels in y", 0, -128, -128, -128, 1},
	};
	// Read positionally and confirmed by the checks below: origin (100, 200), first point (10,
	// 20), steps 7 and 11, and 3 columns by 2 rows, which is 6 points.
	const u_weave_snap_grid grid = {100, 200, 10, 20, 7, 11, 3, 2};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		scripted_snap s;
		s.dx = r.dx;
		s.dy = r.dy;
		// Two bytes per point, prefilled with 99 so any entry left unwritten shows up.
		std::vector<int8_t> table(3 * 2 * 2, 99);
		// `failed` starts true so a success must actually clear it.
		bool failed = true;
		uint32_t sampled = 0, unrepresentable = 0;
		u_weave_snap_grid_sample(&grid, scripted_snap::snap, &s, table.data(), &failed, &sampled, &unrepresentable);
		EXPECT_FALSE(failed);
		EXPECT_EQ(sampled, 6u);
		// Every point moves by the same amount, so the count is either 0 or all 6.
		EXPECT_EQ(unrepresentable, 6u * r.want_unrepresentable_per_point);
		for (size_t e = 0; e < 6; e++) {
			// Entry `e` keeps its x move at byte 2e and its y move at byte 2e + 1.
			EXPECT_EQ(table[e * 2], r.want_dx) << "entry " << e;
			EXPECT_EQ(table[e * 2 + 1], r.want_dy) << "entry " << e;
		}
		// Rows are y, columns x; the origin stays where it is.
		ASSERT_EQ(s.points.size(), 6u);
		EXPECT_EQ(s.points[0], std::make_pair(10, 20));
		// The third point ends the first row: x = 10 + 2 * 7 = 24. The fourth starts the next row:
		// y = 20 + 11 = 31, with x back at 10.
		EXPECT_EQ(s.points[2], std::make_pair(24, 20));
		EXPECT_EQ(s.points[3], std::make_pair(10, 31));
		EXPECT_EQ(s.seen_origin_x, 100);
		EXPECT_EQ(s.seen_origin_y, 200);
	}
}

TEST(WeaveSnapGrid, AFailingPointClearsTheWholeTable)
{
	// A 2 x 2 grid with step 1 gives 4 points and an 8-byte table.
	const u_weave_snap_grid grid = {0, 0, 0, 0, 1, 1, 2, 2};
	scripted_snap s;
	s.dx = 4;
	s.dy = 200; // the first two points are unrepresentable before the failure
	// The sampler should stop at point 3: `sampled` counts the failing call, and the fourth point
	// is never visited.
	s.fail_at = 3;
	std::vector<int8_t> table(2 * 2 * 2, 99);
	bool failed = false;
	// `unrepresentable` starts at 77 to show the failure overwrites it with 0, dropping the two
	// counted before.
	uint32_t sampled = 0, unrepresentable = 77;
	u_weave_snap_grid_sample(&grid, scripted_snap::snap, &s, table.data(), &failed, &sampled, &unrepresentable);
	EXPECT_TRUE(failed);
	EXPECT_EQ(sampled, 3u);
	EXPECT_EQ(unrepresentable, 0u);
	EXPECT_EQ(s.calls, 3u) << "sampling went on after the failure";
	// Every byte is zeroed, including the entries already written for the first two points.
	for (size_t b = 0; b < table.size(); b++) {
		EXPECT_EQ(table[b], 0) << "byte " << b;
	}
}

TEST(WeaveSnapGrid, WithoutACallbackTheTableIsClearedAndFailed)
{
	const u_weave_snap_grid grid = {0, 0, 0, 0, 1, 1, 2, 1};
	std::vector<int8_t> table(4, 5);
	bool failed = false;
	// With no callback, nothing is sampled, and the counters may be passed as null.
	u_weave_snap_grid_sample(&grid, nullptr, nullptr, table.data(), &failed, nullptr, nullptr);
	EXPECT_TRUE(failed);
	EXPECT_EQ(table, std::vector<int8_t>(4, 0));
}

} // namespace

// The grid check both ends run: the first rule broken names the grid's fault.
TEST(WeaveSnapGrid, ValidationNamesTheFirstRuleBroken)
{
	// The range limit: kMax is 2^28 = 268435456.
	const int32_t kMax = 1 << 28;
	struct row
	{
		const char *what;
		u_weave_snap_grid grid;
		// Each row breaks at most one rule. The rules are: counts of 1..1024 on each axis, steps
		// of 1..2^28, and every coordinate within ±2^28, bounds included.
		const char *want; // null: valid
	} rows[] = {
	    {"1024 x 1024 points", {0, 0, 0, 0, 1, 1, 1024, 1024}, nullptr},
	    {"one point", {5, 5, -3, -3, 1, 1, 1, 1}, nullptr},
	    {"no columns", {0, 0, 0, 0, 1, 1, 0, 4}, "empty grid (count_x or count_y is 0)"},
	    {"no rows", {0, 0, 0, 0, 1, 1, 4, 0}, "empty grid (count_x or count_y is 0)"},
	    {"1025 x 1", {0, 0, 0, 0, 1, 1, 1025, 1}, "more points on one axis than XR_WEAVE_SNAP_GRID_MAX_AXIS_HVN"},
	    {"1 x 1025", {0, 0, 0, 0, 1, 1, 1, 1025}, "more points on one axis than XR_WEAVE_SNAP_GRID_MAX_AXIS_HVN"},
	    {"step 0", {0, 0, 0, 0, 0, 1, 2, 2}, "step out of range (must be >= 1)"},
	    {"negative step", {0, 0, 0, 0, 1, -4, 2, 2}, "step out of range (must be >= 1)"},
	    {"step above 2^28", {0, 0, 0, 0, kMax + 1, 1, 1, 1}, "step out of range (must be >= 1)"},
	    {"step of 2^28 on one point", {0, 0, 0, 0, kMax, kMax, 1, 1}, nullptr},
	    {"last point just past the range", {0, 0, kMax, 0, 1, 1, 2, 1}, "a coordinate is out of range"},
	    {"first point at the range's end", {0, 0, kMax, -kMax, 1, 1, 1, 1}, nullptr},
	    {"origin below the range", {-kMax - 1, 0, 0, 0, 1, 1, 1, 1}, "a coordinate is out of range"},
	    {"last point overflowing 32 bits", {0, 0, 0, 0, kMax, kMax, 1024, 2}, "a coordinate is out of range"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// Starts as a non-null value, so a valid grid must clear it to null.
		const char *text = "untouched";
		bool valid = u_weave_snap_grid_validate(&r.grid, &text);
		EXPECT_EQ(valid, r.want == nullptr);
		if (r.want == nullptr) {
			EXPECT_EQ(text, nullptr);
		} else {
			ASSERT_NE(text, nullptr);
			EXPECT_STREQ(text, r.want);
		}
	}
	const char *text = nullptr;
	// A null grid is rejected with its own message.
	EXPECT_FALSE(u_weave_snap_grid_validate(nullptr, &text));
	EXPECT_STREQ(text, "no grid");
}

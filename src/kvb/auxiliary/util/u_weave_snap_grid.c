// Sampling a grid of window positions through a point-snapping callback.
#include "u_weave_snap_grid.h"

#include <string.h>

// -128 is excluded because it is reserved for U_WEAVE_SNAP_UNREPRESENTABLE.
static bool
fits(int64_t d)
{
	return d >= -127 && d <= 127;
}

// The table must hold count_x × count_y × 2 bytes. The grid is expected to have passed
// u_weave_snap_grid_validate, which keeps every point inside int32 and the table size bounded.
void
u_weave_snap_grid_sample(const struct u_weave_snap_grid *grid,
                         u_weave_snap_fn callback,
                         void *context,
                         int8_t *table,
                         bool *out_failed,
                         uint32_t *out_sampled,
                         uint32_t *out_unrepresentable)
{
	// Computed in size_t so the product cannot wrap in 32 bits. The largest valid grid, 1024 ×
	// 1024, needs a 2 MiB table.
	const size_t entries = (size_t)grid->count_x * grid->count_y;
	uint32_t sampled = 0;
	uint32_t unrepresentable = 0;
	bool failed = false;

	// With no callback, the loop below never runs and sampled stays 0.
	if (callback == NULL) {
		memset(table, 0, entries * 2);
		failed = true;
	}
	for (uint32_t i = 0; !failed && i < grid->count_y; i++) {
		// The multiplication is done in 64 bits. For a validated grid the result is within ±2^28,
		// so the cast keeps it exact.
		const int32_t y = (int32_t)((int64_t)grid->first_y + (int64_t)grid->step_y * i);
		for (uint32_t j = 0; j < grid->count_x; j++) {
			const int32_t x = (int32_t)((int64_t)grid->first_x + (int64_t)grid->step_x * j);
			int32_t snapped_x = x;
			int32_t snapped_y = y;
			sampled++;
			// The callback gets the fixed origin and moves the point in place. It starts at the
			// unsnapped target.
			if (!callback(context, grid->origin_x, grid->origin_y, &snapped_x, &snapped_y)) {
				// Clears the entries already written too. The counts then report the failure
				// point: unrepresentable is reset, while sampled includes the failing point.
				memset(table, 0, entries * 2);
				unrepresentable = 0;
				failed = true;
				// Leaves the row. The outer condition then stops the remaining rows.
				break;
			}
			const int64_t dx = (int64_t)snapped_x - x;
			const int64_t dy = (int64_t)snapped_y - y;
			// Row-major pairs. With count_x = 4, the point at i = 1, j = 2 starts at byte (1 × 4 +
			// 2) × 2 = 12.
			int8_t *entry = &table[((size_t)i * grid->count_x + j) * 2];
			// A point at x = 20 snapped to 23 stores dx = 3. Snapped to 200, dx = 180 does not
			// fit, so both bytes become -128.
			if (fits(dx) && fits(dy)) {
				entry[0] = (int8_t)dx;
				entry[1] = (int8_t)dy;
			} else {
				entry[0] = U_WEAVE_SNAP_UNREPRESENTABLE;
				entry[1] = U_WEAVE_SNAP_UNREPRESENTABLE;
				unrepresentable++;
			}
		}
	}

	*out_failed = failed;
	if (out_sampled != NULL) {
		*out_sampled = sampled;
	}
	if (out_unrepresentable != NULL) {
		*out_unrepresentable = unrepresentable;
	}
}

// Symmetric bound of ±2^28 on every checked coordinate.
static bool
coordinate_in_range(int64_t v)
{
	return v >= -(int64_t)U_WEAVE_SNAP_GRID_MAX_COORD && v <= (int64_t)U_WEAVE_SNAP_GRID_MAX_COORD;
}

// Always returns false, so a failing check can return it directly.
static bool
invalid(const char **out_text, const char *text)
{
	if (out_text != NULL) {
		*out_text = text;
	}
	return false;
}

bool
u_weave_snap_grid_validate(const struct u_weave_snap_grid *grid, const char **out_text)
{
	// Cleared first so that a valid grid leaves *out_text null.
	if (out_text != NULL) {
		*out_text = NULL;
	}
	if (grid == NULL) {
		return invalid(out_text, "no grid");
	}
	if (grid->count_x == 0 || grid->count_y == 0) {
		return invalid(out_text, "empty grid (count_x or count_y is 0)");
	}
	if (grid->count_x > U_WEAVE_SNAP_GRID_MAX_AXIS || grid->count_y > U_WEAVE_SNAP_GRID_MAX_AXIS) {
		return invalid(out_text, "more points on one axis than XR_WEAVE_SNAP_GRID_MAX_AXIS_HVN");
	}
	if ((uint64_t)grid->count_x * grid->count_y > U_WEAVE_SNAP_GRID_MAX_POINTS) {
		return invalid(out_text, "more points than XR_WEAVE_SNAP_GRID_MAX_POINTS_HVN");
	}
	// Steps must be positive, so points run right and down from first_x and first_y.
	if (grid->step_x < 1 || grid->step_x > U_WEAVE_SNAP_GRID_MAX_STEP || grid->step_y < 1 ||
	    grid->step_y > U_WEAVE_SNAP_GRID_MAX_STEP) {
		return invalid(out_text, "step out of range (must be >= 1)");
	}
	// With first_x = 100, step_x = 8 and count_x = 3, last_x = 116. The range check on the ends
	// covers every point between them.
	const int64_t last_x = (int64_t)grid->first_x + (int64_t)grid->step_x * (int64_t)(grid->count_x - 1);
	const int64_t last_y = (int64_t)grid->first_y + (int64_t)grid->step_y * (int64_t)(grid->count_y - 1);
	// Checking the first and last point is enough, because positive steps make the points
	// monotonic.
	if (!coordinate_in_range(grid->origin_x) || !coordinate_in_range(grid->origin_y) ||
	    !coordinate_in_range(grid->first_x) || !coordinate_in_range(grid->first_y) || !coordinate_in_range(last_x) ||
	    !coordinate_in_range(last_y)) {
		return invalid(out_text, "a coordinate is out of range");
	}
	return true;
}

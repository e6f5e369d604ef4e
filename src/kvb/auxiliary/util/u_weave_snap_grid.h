// Sampling a grid of window positions through a point-snapping callback: how
// far each point moves, as a compact table of signed bytes.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The grid (32 bytes). The origin is where the window's origin rectangle is
// and stays fixed; the points are target positions, row-major.
struct u_weave_snap_grid
{
	int32_t origin_x;
	int32_t origin_y;
	int32_t first_x;
	int32_t first_y;
	int32_t step_x;
	int32_t step_y;
	uint32_t count_x;
	uint32_t count_y;
};

// Snaps one point in place; true when it could.
typedef bool (*u_weave_snap_fn)(void *context, int32_t origin_x, int32_t origin_y, int32_t *inout_x, int32_t *inout_y);

// The pair a point gets when its movement does not fit in a signed byte.
#define U_WEAVE_SNAP_UNREPRESENTABLE (-128)

// Walks the grid row by row. Each entry of table (count_x x count_y pairs of
// dx, dy, so count_x x count_y x 2 bytes) gets how far the callback moved the
// point, or (-128, -128) when a component lies outside -127 .. 127. A
// callback that fails (or none) clears the whole table and sets *out_failed;
// out_sampled (points visited, the failing one included) and
// out_unrepresentable may be NULL.
void
u_weave_snap_grid_sample(const struct u_weave_snap_grid *grid,
                         u_weave_snap_fn callback,
                         void *context,
                         int8_t *table,
                         bool *out_failed,
                         uint32_t *out_sampled,
                         uint32_t *out_unrepresentable);

// Bounds of a grid that may be sampled.
#define U_WEAVE_SNAP_GRID_MAX_AXIS 1024u
#define U_WEAVE_SNAP_GRID_MAX_POINTS (1024u * 1024u)
#define U_WEAVE_SNAP_GRID_MAX_STEP (1 << 28)
#define U_WEAVE_SNAP_GRID_MAX_COORD (1 << 28)

// Whether a grid may be sampled: both ends check it the same way. True when
// valid; otherwise *out_text (may be NULL) names the first rule broken. The
// last point is computed in 64 bits, so no grid overflows the check.
bool
u_weave_snap_grid_validate(const struct u_weave_snap_grid *grid, const char **out_text);

KVB_EXTERN_C_END

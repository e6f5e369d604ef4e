// Pure rules of the D3D11 compositor's repaint probes: per-cell luminance of
// a read-back frame, the dropout detector that watches it, and the pixel
// comparison of an application frame with the repaint that replays it.
// No D3D11 here: the probes read the back buffer and hand the pixels in.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The probes divide a frame into a grid of 8 x 8 cells.
#define D3D11_PROBE_GRID 8
#define D3D11_PROBE_CELLS (D3D11_PROBE_GRID * D3D11_PROBE_GRID)

// Weaves that pass before the dropout detector may report.
#define D3D11_DROPOUT_WARMUP_WEAVES 300

// Mean luminance ((R + G + B) / 3) per cell over the sampled pixels of a
// packed RGBA8 frame (every fourth row, every fourth pixel, as the repaint
// hash samples). A cell without samples gets samples[i] = 0 and value 0.
void
d3d11_probe_cell_luminance(const uint8_t *pixels,
                           uint32_t width,
                           uint32_t height,
                           double out_lum[D3D11_PROBE_CELLS],
                           uint32_t out_samples[D3D11_PROBE_CELLS]);

// The dropout detector's per-compositor state; zero it to start.
struct d3d11_dropout_state
{
	double average[D3D11_PROBE_CELLS];
	uint8_t seeded[D3D11_PROBE_CELLS];
};

// One cell that dropped in this frame.
struct d3d11_dropout_hit
{
	uint32_t cell_x;
	uint32_t cell_y;
	double average; // before this frame
	double value;
};

// Feeds one frame (weave_count counts this weave too). A cell's average
// starts at its first value and then moves as 0.95 x average + 0.05 x
// value. Once more than 300 weaves were counted, a value below half of an
// average above 8 is a dropout. Returns the dropouts of this frame (at most
// 64, in row order) written to out_hits.
uint32_t
d3d11_dropout_observe(struct d3d11_dropout_state *state,
                      const uint8_t *pixels,
                      uint32_t width,
                      uint32_t height,
                      int64_t weave_count,
                      struct d3d11_dropout_hit out_hits[D3D11_PROBE_CELLS]);

// "zoneA" for the four left columns of the grid, else "zoneB".
const char *
d3d11_dropout_zone_name(uint32_t cell_x);

// An application frame against its repaint, pixel by pixel.
struct d3d11_pair_diff
{
	double big_percent;        // of all pixels: |dR| + |dG| + |dB| above 48
	int32_t worst_cell_x;      // cell with the highest share of big differences
	int32_t worst_cell_y;
	double worst_cell_percent;
	double lum_app;            // mean (R + G + B) / 3 over the frame
	double lum_repaint;
	bool structural;           // more than 12 % of the frame differs
};

// Both frames packed RGBA8 of width x height. False for an empty frame.
bool
d3d11_compare_pair(const uint8_t *app,
                   const uint8_t *repaint,
                   uint32_t width,
                   uint32_t height,
                   struct d3d11_pair_diff *out_diff);

KVB_EXTERN_C_END

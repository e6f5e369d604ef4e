// Pure rules of the D3D11 compositor's repaint probes (see the header).
#include "comp_d3d11_probe_logic.h"

#include <string.h>

// Luminance samples every fourth row and column; compare_pair reads every pixel.
#define SAMPLE_STEP 4
// The sum of the three channel differences must exceed this value, out of a possible 765.
#define BIG_DIFFERENCE 48
#define STRUCTURAL_PERCENT 12.0

static uint32_t
cell_of(uint32_t pos, uint32_t size)
{
	// Maps a coordinate to its grid cell proportionally, widening to 64 bits before the multiply.
	// For size 1920, x 239 gives cell 0 and x 240 gives cell 1. The clamp keeps a pos of size or
	// more in the last cell.
	uint32_t c = (uint32_t)(((uint64_t)pos * D3D11_PROBE_GRID) / size);
	return c < D3D11_PROBE_GRID ? c : D3D11_PROBE_GRID - 1;
}

void
d3d11_probe_cell_luminance(const uint8_t *pixels,
                           uint32_t width,
                           uint32_t height,
                           double out_lum[D3D11_PROBE_CELLS],
                           uint32_t out_samples[D3D11_PROBE_CELLS])
{
	// Sums start at zero, so for a null or empty frame every cell ends with 0 samples and
	// luminance 0.
	double sum[D3D11_PROBE_CELLS] = {0};
	memset(out_samples, 0, sizeof(uint32_t) * D3D11_PROBE_CELLS);
	if (pixels != NULL && width != 0 && height != 0) {
		// With height 8, only rows 0 and 4 are sampled. Cells in grid rows 1-3 and 5-7 therefore
		// get no samples and luminance 0.
		for (uint32_t y = 0; y < height; y += SAMPLE_STEP) {
			const uint32_t cy = cell_of(y, height);
			// Rows are taken as tightly packed, width x 4 bytes each.
			const uint8_t *row = pixels + (size_t)y * width * 4;
			for (uint32_t x = 0; x < width; x += SAMPLE_STEP) {
				const uint8_t *p = row + (size_t)x * 4;
				const uint32_t i = cy * D3D11_PROBE_GRID + cell_of(x, width);
				sum[i] += ((double)p[0] + (double)p[1] + (double)p[2]) / 3.0;
				out_samples[i]++;
			}
		}
	}
	for (uint32_t i = 0; i < D3D11_PROBE_CELLS; i++) {
		out_lum[i] = out_samples[i] != 0 ? sum[i] / (double)out_samples[i] : 0.0;
	}
}

uint32_t
d3d11_dropout_observe(struct d3d11_dropout_state *state,
                      const uint8_t *pixels,
                      uint32_t width,
                      uint32_t height,
                      int64_t weave_count,
                      struct d3d11_dropout_hit out_hits[D3D11_PROBE_CELLS])
{
	double lum[D3D11_PROBE_CELLS];
	uint32_t samples[D3D11_PROBE_CELLS];
	d3d11_probe_cell_luminance(pixels, width, height, lum, samples);
	uint32_t hits = 0;
	for (uint32_t i = 0; i < D3D11_PROBE_CELLS; i++) {
		// A cell with no samples neither seeds nor moves its average.
		if (samples[i] == 0) {
			continue;
		}
		// The first sample only seeds the average and is never reported.
		if (!state->seeded[i]) {
			state->average[i] = lum[i];
			state->seeded[i] = 1;
			continue;
		}
		const double avg = state->average[i];
		// All comparisons are strict, so weave 301 is the first that can report. For example, with
		// an average of 100, a value of 40 is a hit because 40 < 50.
		if (weave_count > D3D11_DROPOUT_WARMUP_WEAVES && avg > 8.0 && lum[i] < avg * 0.5) {
			// Each cell adds at most one hit, so out_hits never exceeds 64 entries.
			out_hits[hits].cell_x = i % D3D11_PROBE_GRID;
			out_hits[hits].cell_y = i / D3D11_PROBE_GRID;
			out_hits[hits].average = avg;
			out_hits[hits].value = lum[i];
			hits++;
		}
		// The average also moves on hit frames, so a lasting drop pulls it down. An average of 100
		// and a value of 40 give 97, and reports stop once the average falls to twice the value or
		// less.
		state->average[i] = 0.95 * avg + 0.05 * lum[i];
	}
	return hits;
}

const char *
d3d11_dropout_zone_name(uint32_t cell_x)
{
	return cell_x < D3D11_PROBE_GRID / 2 ? "zoneA" : "zoneB";
}

static int
abs_diff(uint8_t a, uint8_t b)
{
	return a > b ? a - b : b - a;
}

bool
d3d11_compare_pair(const uint8_t *app,
                   const uint8_t *repaint,
                   uint32_t width,
                   uint32_t height,
                   struct d3d11_pair_diff *out_diff)
{
	// The output is zeroed first, so a false return leaves the worst cell at 0,0 and structural
	// false.
	memset(out_diff, 0, sizeof(*out_diff));
	if (app == NULL || repaint == NULL || width == 0 || height == 0) {
		return false;
	}
	uint64_t cell_big[D3D11_PROBE_CELLS] = {0};
	uint64_t cell_px[D3D11_PROBE_CELLS] = {0};
	uint64_t big = 0;
	double lum_a = 0.0;
	double lum_r = 0.0;
	for (uint32_t y = 0; y < height; y++) {
		const uint32_t cy = cell_of(y, height);
		for (uint32_t x = 0; x < width; x++) {
			const size_t o = ((size_t)y * width + x) * 4;
			const uint8_t *a = app + o;
			const uint8_t *r = repaint + o;
			const int d = abs_diff(a[0], r[0]) + abs_diff(a[1], r[1]) + abs_diff(a[2], r[2]);
			const uint32_t i = cy * D3D11_PROBE_GRID + cell_of(x, width);
			cell_px[i]++;
			// A pixel must differ by more than 48 in total to count; one that differs by 16 in
			// each channel is not counted.
			if (d > BIG_DIFFERENCE) {
				cell_big[i]++;
				big++;
			}
			lum_a += ((double)a[0] + (double)a[1] + (double)a[2]) / 3.0;
			lum_r += ((double)r[0] + (double)r[1] + (double)r[2]) / 3.0;
		}
	}
	const double total = (double)width * (double)height;
	out_diff->big_percent = 100.0 * (double)big / total;
	out_diff->lum_app = lum_a / total;
	out_diff->lum_repaint = lum_r / total;
	out_diff->worst_cell_x = -1;
	out_diff->worst_cell_y = -1;
	for (uint32_t i = 0; i < D3D11_PROBE_CELLS; i++) {
		if (cell_px[i] == 0) {
			continue;
		}
		const double pct = 100.0 * (double)cell_big[i] / (double)cell_px[i];
		// The first cell that has pixels is always taken, even at 0 percent. After that only a
		// strictly higher share wins, so ties keep the earlier cell in row order.
		if (out_diff->worst_cell_x < 0 || pct > out_diff->worst_cell_percent) {
			out_diff->worst_cell_percent = pct;
			out_diff->worst_cell_x = (int32_t)(i % D3D11_PROBE_GRID);
			out_diff->worst_cell_y = (int32_t)(i / D3D11_PROBE_GRID);
		}
	}
	// For 1920 x 1080, more than 248832 big pixels make the pair structural.
	out_diff->structural = out_diff->big_percent > STRUCTURAL_PERCENT;
	return true;
}

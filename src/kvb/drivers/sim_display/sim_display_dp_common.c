// Behaviour every display processor of the simulated display shares.

#include "sim_display_dp_common.h"

#include "sim_display.h"

#include "kvb_compositor.h"
#include "u_logging.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The function returns the pass index, which is the output-mode value that a processor draws.
// out_note tells the caller when a substitute was taken.
uint32_t
sim_dp_choose_pass(enum sim_dp_family family,
                   uint32_t output_mode,
                   uint32_t tile_columns,
                   uint32_t tile_rows,
                   bool zone_published,
                   enum sim_dp_pass_note *out_note)
{
	*out_note = SIM_DP_PASS_AS_ASKED;
	// The 64-bit product cannot overflow, even for two huge 32-bit counts.
	const uint64_t tiles = (uint64_t)tile_columns * tile_rows;
	const bool single = family == SIM_DP_FAMILY_D3D ? tiles <= 1 : tiles < 2;
	// An atlas of zero or one tile, or an unknown mode, always gets the passthrough pass.
	if (single || output_mode >= SIM_DISPLAY_OUTPUT_MODE_COUNT) {
		return SIM_DISPLAY_OUTPUT_2D;
	}

	uint32_t pass = output_mode;
	// For the D3D family, interlaced falls back to anaglyph and the note records this. The zone
	// check below does not undo the fallback, because anaglyph is not among the modes it replaces.
	if (family == SIM_DP_FAMILY_D3D && pass == SIM_DISPLAY_OUTPUT_INTERLACED) {
		pass = SIM_DISPLAY_OUTPUT_ANAGLYPH;
		*out_note = SIM_DP_PASS_INTERLACED_FALLBACK;
	}
	// While a zone is published, the tiled SBS, Squeezed SBS and Quad passes become anaglyph.
	// Anaglyph, Blend and Interlaced pass through unchanged.
	if (zone_published && (pass == SIM_DISPLAY_OUTPUT_SBS || pass == SIM_DISPLAY_OUTPUT_SQUEEZED_SBS ||
	                       pass == SIM_DISPLAY_OUTPUT_QUAD)) {
		pass = SIM_DISPLAY_OUTPUT_ANAGLYPH;
		*out_note = SIM_DP_PASS_ZONE_SUBSTITUTE;
	}
	return pass;
}

float
sim_dp_tile_inverse(uint32_t count, float for_zero)
{
	// A zero count returns the caller's value instead of dividing by zero. A count of 2 gives 0.5.
	return count == 0 ? for_zero : 1.0f / (float)count;
}

/*
 *
 * Zones.
 *
 */

void
sim_zone_config_parse(const char *kind, const char *grid, const char *dump, const char *wish, struct sim_zone_config *out)
{
	// The defaults come first, so a missing or rejected value leaves a 1x1 grid with dump and wish
	// off.
	out->grid_w = 1;
	out->grid_h = 1;
	out->dump = false;
	out->wish = SIM_WISH_OFF;

	if (grid != NULL && grid[0] != '\0') {
		unsigned w = 0;
		unsigned h = 0;
		// "4x2" gives n = 2, with w 4 and h 2. A bare "4" gives n = 1 and is rejected.
		int n = sscanf(grid, "%ux%u", &w, &h);
		// Each side is bounded before the product is tested, so w * h cannot overflow an unsigned.
		if (n == 2 && w >= 1 && w <= SIM_ZONE_MAX_CELLS && h >= 1 && h <= SIM_ZONE_MAX_CELLS &&
		    w * h <= SIM_ZONE_MAX_CELLS) {
			out->grid_w = w;
			out->grid_h = h;
		} else {
			U_LOG_W("sim_display %s: bad SIM_DISPLAY_ZONE_GRID '%s' (want WxH, 1..%d cells) — using 1x1",
			        kind, grid, SIM_ZONE_MAX_CELLS);
		}
	}

	out->dump = sim_display_parse_switch(dump);

	// "off" and an empty or missing value stay off without a warning. Any other unknown text warns
	// and also stays off.
	if (wish != NULL && wish[0] != '\0') {
		if (strcmp(wish, "band") == 0) {
			out->wish = SIM_WISH_BAND;
		} else if (strcmp(wish, "cell") == 0) {
			out->wish = SIM_WISH_CELL;
		} else if (strcmp(wish, "off") != 0) {
			U_LOG_W("sim_display %s: bad SIM_DISPLAY_WISH_QUANTIZE '%s' (want off|band|cell) — using off",
			        kind, wish);
		}
	}
}

void
sim_zone_config_from_env(const char *kind, struct sim_zone_config *out)
{
	sim_zone_config_parse(kind, getenv("SIM_DISPLAY_ZONE_GRID"), getenv("SIM_DISPLAY_ZONE_DUMP"),
	                      getenv("SIM_DISPLAY_WISH_QUANTIZE"), out);
}

static void
put_u32(uint8_t *record, size_t offset, uint32_t value)
{
	// memcpy stores the value in native byte order at any offset, with no alignment requirement on
	// the record.
	memcpy(record + offset, &value, sizeof(value));
}

bool
sim_zone_fill_caps(const struct sim_zone_config *cfg, void *record)
{
	if (record == NULL) {
		return false;
	}
	uint32_t size = 0;
	memcpy(&size, record, sizeof(size));
	// The record begins with its own size as a u32. The fields at offsets 4 to 27 need at least 28
	// bytes. The block at 28 to 51 is written only when size is 52 or more.
	if (size < 28) {
		return false;
	}
	uint8_t *r = (uint8_t *)record;
	put_u32(r, 4, 1);
	put_u32(r, 8, cfg->grid_w);
	put_u32(r, 12, cfg->grid_h);
	put_u32(r, 16, SIM_ZONE_MAX_MASK);
	put_u32(r, 20, SIM_ZONE_MAX_MASK);
	put_u32(r, 24, 0);
	if (size > 51) {
		put_u32(r, 28, 1);
		put_u32(r, 32, 4);
		memset(r + 36, 0, 16);
	}
	return true;
}

bool
sim_zone_cells_from_mask(const uint8_t *mask,
                         uint32_t row_pitch,
                         uint32_t width,
                         uint32_t height,
                         const struct sim_zone_config *cfg,
                         char *out_text)
{
	const uint32_t gw = cfg->grid_w;
	const uint32_t gh = cfg->grid_h;
	// A zero or oversized grid, a null mask or an empty mask fails and leaves out_text unwritten.
	if (gw == 0 || gh == 0 || (uint64_t)gw * gh > SIM_ZONE_MAX_CELLS || mask == NULL || width == 0 ||
	    height == 0) {
		return false;
	}

	char text[SIM_ZONE_MAX_CELLS + 1];
	for (uint32_t i = 0; i < gh; i++) {
		// The mask is split by integer division into bands. For example, a height of 1080 with 4
		// rows gives bands starting at 0, 270, 540 and 810. A height of 5 with 2 rows gives the
		// bands 0–2 and 2–5. When the height is smaller than the number of rows, some bands are
		// empty and show '0'.
		const uint32_t y0 = (uint32_t)((uint64_t)height * i / gh);
		const uint32_t y1 = (uint32_t)((uint64_t)height * (i + 1) / gh);
		for (uint32_t j = 0; j < gw; j++) {
			const uint32_t x0 = (uint32_t)((uint64_t)width * j / gw);
			const uint32_t x1 = (uint32_t)((uint64_t)width * (j + 1) / gw);
			bool any = false;
			// Scanning a cell stops at its first nonzero byte.
			for (uint32_t y = y0; y < y1 && !any; y++) {
				const uint8_t *row = mask + (size_t)y * row_pitch;
				for (uint32_t x = x0; x < x1; x++) {
					if (row[x] != 0) {
						any = true;
						break;
					}
				}
			}
			// The text is row-major: cell (i, j) is character i × gw + j.
			text[i * gw + j] = any ? '1' : '0';
		}
	}

	// In band mode, one marked cell marks its whole column. For example, a 2x2 grid "10" over "00"
	// becomes "1010".
	if (cfg->wish == SIM_WISH_BAND) {
		for (uint32_t j = 0; j < gw; j++) {
			bool any = false;
			for (uint32_t i = 0; i < gh; i++) {
				any = any || text[i * gw + j] == '1';
			}
			if (any) {
				for (uint32_t i = 0; i < gh; i++) {
					text[i * gw + j] = '1';
				}
			}
		}
	}
	text[gw * gh] = '\0';
	// out_text must hold gw × gh + 1 bytes, including the terminator.
	memcpy(out_text, text, gw * gh + 1);
	return true;
}

bool
sim_zone_state_publish(struct sim_zone_state *state,
                       uint32_t mask_w,
                       uint32_t mask_h,
                       int32_t x,
                       int32_t y,
                       uint32_t w,
                       uint32_t h,
                       uint64_t seq)
{
	// seq is not part of the comparison. Republishing the same rectangle with a new seq stores
	// that seq but returns false.
	const bool changed = !state->published || state->mask_w != mask_w || state->mask_h != mask_h ||
	                     state->x != x || state->y != y || state->w != w || state->h != h;
	state->published = true;
	state->mask_w = mask_w;
	state->mask_h = mask_h;
	state->x = x;
	state->y = y;
	state->w = w;
	state->h = h;
	state->seq = seq;
	return changed;
}

bool
sim_zone_state_clear(struct sim_zone_state *state, const char *clear_format)
{
	// The clear is logged only if a zone was published, with the last seq passed as an unsigned
	// long long to clear_format. The function returns true in every case.
	if (state->published) {
		U_LOG_IFL(U_LOGGING_WARN, u_log_get_global_level(), clear_format, (unsigned long long)state->seq);
	}
	state->published = false;
	return true;
}

/*
 *
 * Weave scope.
 *
 */

static const char *const scope_names[] = {"canvas", "region", "scanout"};

uint32_t
sim_scanout_scope_parse(const char *raw)
{
	if (raw == NULL || strcmp(raw, "canvas") == 0) {
		return 0;
	}
	if (strcmp(raw, "region") == 0) {
		return 1;
	}
	if (strcmp(raw, "scanout") == 0) {
		return 2;
	}
	U_LOG_W("sim_display: SIM_DISPLAY_WEAVE_SCOPE='%s' unrecognised — using canvas", raw);
	return 0;
}

bool
sim_scanout_fill_caps(const char *kind, void *record)
{
	if (record == NULL) {
		return false;
	}
	uint32_t size = 0;
	memcpy(&size, record, sizeof(size));
	// At least 32 bytes are needed: the scope goes at offset 4 and bytes 8 to 31 are zeroed.
	if (size < 32) {
		return false;
	}
	const uint32_t scope = sim_scanout_scope_parse(getenv("SIM_DISPLAY_WEAVE_SCOPE"));
	uint8_t *r = (uint8_t *)record;
	put_u32(r, 4, scope);
	memset(r + 8, 0, 24);
	// The parser returns only 0, 1 or 2, so the index always lies within scope_names.
	U_LOG_W("sim_display %s DP: declaring weave scope '%s'", kind, scope_names[scope]);
	return true;
}

/*
 *
 * Shared queries.
 *
 */

bool
sim_dp_get_predicted_eye_positions_at(float nominal_z, struct kvb_eye_positions *out)
{
	if (out == NULL) {
		return false;
	}
	// One clock read for the tracking state and the timestamp.
	const int64_t now = sim_display_now_ns();
	const struct sim_display_settings *s = sim_display_settings_get();
	// The view count, settings and panel geometry used here all come from the plug-in-wide state
	// in sim_display.c.
	sim_display_fill_eye_positions(sim_display_get_active_view_count(), nominal_z,
	                               sim_display_fake_tracking_at(s->fake_tracking, s->fake_tracking_period_ms, now),
	                               now, out);
	return true;
}

bool
sim_dp_get_display_dimensions(float *out_width_m, float *out_height_m)
{
	struct sim_display_panel panel;
	sim_display_get_panel(&panel);
	if (out_width_m != NULL) {
		*out_width_m = panel.width_m;
	}
	if (out_height_m != NULL) {
		*out_height_m = panel.height_m;
	}
	// The outputs are written even when the panel is still unset (all 0). The result is true only
	// when both sizes are positive.
	return panel.width_m > 0.0f && panel.height_m > 0.0f;
}

bool
sim_dp_get_display_pixel_info(uint32_t *out_width, uint32_t *out_height, int32_t *out_x, int32_t *out_y)
{
	struct sim_display_panel panel;
	sim_display_get_panel(&panel);
	if (out_width != NULL) {
		*out_width = panel.width_px;
	}
	if (out_height != NULL) {
		*out_height = panel.height_px;
	}
	// The display origin is always reported as (0, 0).
	if (out_x != NULL) {
		*out_x = 0;
	}
	if (out_y != NULL) {
		*out_y = 0;
	}
	return panel.width_px != 0 && panel.height_px != 0;
}

int32_t
sim_dp_snap_to_phase_grid_x(int32_t origin_x, int32_t period, int32_t x)
{
	// A period below 1 is treated as 1, so a 0 or negative value cannot cause a division by zero.
	const int64_t p = period < 1 ? 1 : period;
	const int64_t d = (int64_t)x - origin_x;
	const int64_t half = p / 2;
	int64_t k;
	// This rounds d to the nearest multiple of p, with exact halves going away from the origin on
	// both sides. The negative branch avoids C's truncation toward zero. For p = 4 and origin 0: x
	// = 2 gives 4, x = 1 gives 0, x = −2 gives −4, and x = −1 gives 0.
	if (d >= 0) {
		k = (d + half) / p;
	} else {
		k = -((half - d) / p);
	}
	return (int32_t)(origin_x + p * k);
}

int32_t
sim_dp_interlace_period_parse(const char *raw)
{
	// A missing or unparsable value gives the default period of 1, and a value of 0 or below is
	// raised to 1.
	int32_t period = sim_display_parse_num(raw, 1);
	return period < 1 ? 1 : period;
}

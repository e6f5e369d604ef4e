// What the display processors of the simulated display share: the pass
// choice per frame, tile parameters, zone configuration and cells, zone
// capabilities and state, weave scope and the phase-grid snap.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct kvb_eye_positions;

/*
 *
 * Pass choice.
 *
 */

// How a graphics API's processors differ in the pass choice.
enum sim_dp_family
{
	// Vulkan and OpenGL: 2D below 2 tiles; interlaced has its own pass.
	SIM_DP_FAMILY_VK_GL = 0,
	// D3D11 and D3D12: 2D at 1 tile or fewer; interlaced draws anaglyph.
	SIM_DP_FAMILY_D3D = 1,
};

// Why a pass was substituted, for the callers' log-once lines.
enum sim_dp_pass_note
{
	SIM_DP_PASS_AS_ASKED = 0,
	SIM_DP_PASS_INTERLACED_FALLBACK = 1, // D3D: interlaced drawn as anaglyph
	SIM_DP_PASS_ZONE_SUBSTITUTE = 2,     // a zone mask turned a rearranging mode into anaglyph
};

// The pass (an enum sim_display_output_mode value) for a frame.
uint32_t
sim_dp_choose_pass(enum sim_dp_family family,
                   uint32_t output_mode,
                   uint32_t tile_columns,
                   uint32_t tile_rows,
                   bool zone_published,
                   enum sim_dp_pass_note *out_note);

// 1/count, with the given value for a zero count.
float
sim_dp_tile_inverse(uint32_t count, float for_zero);

/*
 *
 * Zones.
 *
 */

#define SIM_ZONE_MAX_CELLS 256
#define SIM_ZONE_MAX_MASK 16384

enum sim_wish_quantize
{
	SIM_WISH_OFF = 0,
	SIM_WISH_BAND = 1,
	SIM_WISH_CELL = 2,
};

struct sim_zone_config
{
	uint32_t grid_w;
	uint32_t grid_h;
	bool dump;
	uint32_t wish; // enum sim_wish_quantize
};

// From the three setting texts (null when unset); kind names the processor
// ("VK", "D3D11", ...) in the warnings.
void
sim_zone_config_parse(const char *kind, const char *grid, const char *dump, const char *wish, struct sim_zone_config *out);

// From SIM_DISPLAY_ZONE_GRID, SIM_DISPLAY_ZONE_DUMP and SIM_DISPLAY_WISH_QUANTIZE.
void
sim_zone_config_from_env(const char *kind, struct sim_zone_config *out);

// Fills a zone-capability record (u32 size first); false for a missing record
// or one under 28 bytes.
bool
sim_zone_fill_caps(const struct sim_zone_config *cfg, void *record);

// The cell text of a mask: grid_h rows of grid_w '0'/'1', then a zero.
// out_text holds at least SIM_ZONE_MAX_CELLS + 1 characters. False (text
// untouched) for a grid outside 1..256 cells or a missing or empty mask.
bool
sim_zone_cells_from_mask(const uint8_t *mask,
                         uint32_t row_pitch,
                         uint32_t width,
                         uint32_t height,
                         const struct sim_zone_config *cfg,
                         char *out_text);

// The zone state of one processor.
struct sim_zone_state
{
	bool published;
	uint32_t mask_w;
	uint32_t mask_h;
	int32_t x;
	int32_t y;
	uint32_t w;
	uint32_t h;
	uint64_t seq;
};

// Records a publish; true when it is the first or the size or rectangle
// changed (the caller logs then).
bool
sim_zone_state_publish(struct sim_zone_state *state,
                       uint32_t mask_w,
                       uint32_t mask_h,
                       int32_t x,
                       int32_t y,
                       uint32_t w,
                       uint32_t h,
                       uint64_t seq);

// Withdraws the mask; logs clear_format (one %llu, the last sequence) at WARN
// when one was published. Always true.
bool
sim_zone_state_clear(struct sim_zone_state *state, const char *clear_format);

/*
 *
 * Weave scope.
 *
 */

// "region" 1, "scanout" 2, "canvas" or null 0; anything else warns and gives 0.
uint32_t
sim_scanout_scope_parse(const char *raw);

// Fills a weave-scope record (at least 32 bytes) from SIM_DISPLAY_WEAVE_SCOPE,
// read at every call; false for a missing or shorter record.
bool
sim_scanout_fill_caps(const char *kind, void *record);

/*
 *
 * Shared queries.
 *
 */

// From the active view count, the nominal distance and fake tracking.
bool
sim_dp_get_predicted_eye_positions_at(float nominal_z, struct kvb_eye_positions *out);

bool
sim_dp_get_display_dimensions(float *out_width_m, float *out_height_m);

bool
sim_dp_get_display_pixel_info(uint32_t *out_width, uint32_t *out_height, int32_t *out_x, int32_t *out_y);

// The snap of x to the phase grid of period (at least 1) around origin,
// halves away from the origin.
int32_t
sim_dp_snap_to_phase_grid_x(int32_t origin_x, int32_t period, int32_t x);

// The interlace period from SIM_DISPLAY_INTERLACE_PERIOD text: 1 when unset,
// unparsable, zero or negative.
int32_t
sim_dp_interlace_period_parse(const char *raw);

KVB_EXTERN_C_END

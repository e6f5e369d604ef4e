// Simulated 3D display: the plug-in-wide state (output mode, active view
// count, panel size) and the settings, modes and geometry that the head device
// and every display processor of the plug-in share.
#pragma once

#include "kvb_compiler.h"
#include "kvb_defines.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct kvb_eye_positions;

/*
 *
 * Output modes and rendering modes.
 *
 */

// What the display processors draw; the values are also the pass indices of
// the processors (pass 5 is the passthrough pass).
enum sim_display_output_mode
{
	SIM_DISPLAY_OUTPUT_SBS = 0,
	SIM_DISPLAY_OUTPUT_ANAGLYPH = 1,
	SIM_DISPLAY_OUTPUT_BLEND = 2,
	SIM_DISPLAY_OUTPUT_SQUEEZED_SBS = 3,
	SIM_DISPLAY_OUTPUT_QUAD = 4,
	SIM_DISPLAY_OUTPUT_2D = 5,
	SIM_DISPLAY_OUTPUT_INTERLACED = 6,
};
#define SIM_DISPLAY_OUTPUT_MODE_COUNT 7

// "SBS", "Anaglyph", "Blend", "Squeezed SBS", "Quad", "2D", "Interlaced";
// "?" for a value outside the enumeration.
const char *
sim_display_output_mode_name(uint32_t mode);

// The name of the pass that draws the mode: as the log name, but
// "Passthrough" for 2D.
const char *
sim_display_pass_name(uint32_t mode);

// Parses a SIM_DISPLAY_OUTPUT value (exact, case-sensitive); false for an
// unknown text, *out_mode untouched.
bool
sim_display_output_mode_parse(const char *text, uint32_t *out_mode);

// One rendering mode of the head device.
struct sim_display_rendering_mode_desc
{
	const char *name;
	uint32_t view_count;
	float view_scale_x;
	float view_scale_y;
	bool hardware_3d;
	uint32_t tile_columns;
	uint32_t tile_rows;
	uint32_t output_mode; // enum sim_display_output_mode
};

#define SIM_DISPLAY_RENDERING_MODE_COUNT 6
extern const struct sim_display_rendering_mode_desc sim_display_rendering_modes[SIM_DISPLAY_RENDERING_MODE_COUNT];

// The rendering-mode index that shows an output mode. Blend shows the
// two-view, 2 x 1 mode 3: its pass averages views 0 and 1, which the one-view
// mode 0 does not have (a 1 x 1 atlas is always drawn by the passthrough
// pass). 0 for an unknown mode.
uint32_t
sim_display_output_to_rendering_mode(uint32_t output_mode);

// The output mode of a rendering-mode index (2D for an unknown index).
uint32_t
sim_display_rendering_to_output_mode(uint32_t index);

/*
 *
 * Settings.
 *
 */

// Every SIM_DISPLAY_* value the head device reads, parsed.
struct sim_display_settings
{
	bool output_set;     // SIM_DISPLAY_OUTPUT was set
	bool output_known;   // ... and named a mode
	uint32_t output_mode; // the mode it named
	char output_text[64]; // its text (cut), for the warning

	float width_m;
	float height_m;
	float nominal_z_m;

	bool pixel_w_set;
	bool pixel_h_set;
	int32_t pixel_w;
	int32_t pixel_h;

	int32_t force_mode; // -1 not forced

	bool fake_tracking;
	int32_t fake_tracking_period_ms; // never negative
};

// Looks one variable up; null when it is not set.
typedef const char *(*sim_display_env_lookup)(void *ctx, const char *name);

// The typed readers of the plug-in (its own copies of the runtime's option
// readers): a number or float that does not parse gives the default; a switch
// is on when set, non-empty and not beginning with '0'.
int32_t
sim_display_parse_num(const char *raw, int32_t def);
float
sim_display_parse_float(const char *raw, float def);
bool
sim_display_parse_switch(const char *raw);

// Fills the settings from lookup.
void
sim_display_settings_parse(sim_display_env_lookup lookup, void *ctx, struct sim_display_settings *out);

// The settings of this process, read from the environment on first use.
const struct sim_display_settings *
sim_display_settings_get(void);

// The process environment as a lookup (getenv).
const char *
sim_display_env_getenv(void *ctx, const char *name);

/*
 *
 * Plug-in-wide state.
 *
 */

uint32_t
sim_display_get_output_mode(void);

// Exchanges the output mode; logs "Sim display mode changed: %s" when it
// changed.
void
sim_display_set_output_mode(uint32_t mode);

uint32_t
sim_display_get_active_view_count(void);

void
sim_display_set_active_view_count(uint32_t count);

// The panel as the head device recorded it (all 0 before that).
struct sim_display_panel
{
	float width_m;
	float height_m;
	uint32_t width_px;
	uint32_t height_px;
};

void
sim_display_set_panel(const struct sim_display_panel *panel);

void
sim_display_get_panel(struct sim_display_panel *out_panel);

// Monotonic nanoseconds (performance counter).
int64_t
sim_display_now_ns(void);

/*
 *
 * Geometry.
 *
 */

#define SIM_DISPLAY_EYE_HEIGHT_M 0.1f
#define SIM_DISPLAY_IPD_M 0.06f

// The eye table of the head device for nominal distance z.
void
sim_display_eye_table(float z, kvb_vec3 out_eyes[8]);

// Off-axis field of view of an eye in front of a screen of half width a and
// half height b (metres); an eye closer than 1 mm takes z_fallback as distance.
kvb_fov
sim_display_off_axis_fov(float half_w, float half_h, kvb_vec3 eye, float z_fallback);

// The predicted eye positions for an active view count (1, 2 or 4 eyes).
void
sim_display_fill_eye_positions(uint32_t active_view_count,
                               float z,
                               bool tracked,
                               int64_t now_ns,
                               struct kvb_eye_positions *out);

// Fake tracking at a time: off gives false; period 0 always true; else
// tracked while floor(ms / period) is even.
bool
sim_display_fake_tracking_at(bool on, int32_t period_ms, int64_t now_ns);

// Fake tracking now, from the settings of this process.
bool
sim_display_fake_tracking_valid(void);

KVB_EXTERN_C_END

// Simulated 3D display: plug-in-wide state, settings, modes and geometry.

#include "sim_display.h"

#include "kvb_compositor.h"
#include "u_atan_memo.h"
#include "u_logging.h"

#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#include <windows.h>

/*
 *
 * Output modes and rendering modes.
 *
 */

static const char *const output_mode_names[SIM_DISPLAY_OUTPUT_MODE_COUNT] = {
    "SBS", "Anaglyph", "Blend", "Squeezed SBS", "Quad", "2D", "Interlaced",
};

const char *
sim_display_output_mode_name(uint32_t mode)
{
	// Any value at or past the count, for example 7, gives "?" rather than reading beyond the
	// table.
	return mode < SIM_DISPLAY_OUTPUT_MODE_COUNT ? output_mode_names[mode] : "?";
}

const char *
sim_display_pass_name(uint32_t mode)
{
	return mode == SIM_DISPLAY_OUTPUT_2D ? "Passthrough" : sim_display_output_mode_name(mode);
}

// Several texts can name the same mode, such as "squeezed" and "squeezed_sbs". Matching is exact
// and case-sensitive.
static const struct
{
	const char *text;
	uint32_t mode;
} output_mode_texts[] = {
    {"sbs", SIM_DISPLAY_OUTPUT_SBS},
    {"anaglyph", SIM_DISPLAY_OUTPUT_ANAGLYPH},
    {"blend", SIM_DISPLAY_OUTPUT_BLEND},
    {"quad", SIM_DISPLAY_OUTPUT_QUAD},
    {"squeezed", SIM_DISPLAY_OUTPUT_SQUEEZED_SBS},
    {"squeezed_sbs", SIM_DISPLAY_OUTPUT_SQUEEZED_SBS},
    {"2d", SIM_DISPLAY_OUTPUT_2D},
    {"passthrough", SIM_DISPLAY_OUTPUT_2D},
    {"interlaced", SIM_DISPLAY_OUTPUT_INTERLACED},
    {"interlace", SIM_DISPLAY_OUTPUT_INTERLACED},
};

bool
sim_display_output_mode_parse(const char *text, uint32_t *out_mode)
{
	if (text == NULL) {
		return false;
	}
	for (size_t i = 0; i < KVB_ARRAY_SIZE(output_mode_texts); i++) {
		if (strcmp(text, output_mode_texts[i].text) == 0) {
			*out_mode = output_mode_texts[i].mode;
			return true;
		}
	}
	return false;
}

// The index of each entry is a rendering-mode index, and sim_display_output_to_rendering_mode
// returns these indices. Reordering the entries breaks that mapping.
const struct sim_display_rendering_mode_desc sim_display_rendering_modes[SIM_DISPLAY_RENDERING_MODE_COUNT] = {
    {"2D", 1, 1.0f, 1.0f, false, 1, 1, SIM_DISPLAY_OUTPUT_2D},
    {"Anaglyph", 2, 0.5f, 0.5f, true, 2, 1, SIM_DISPLAY_OUTPUT_ANAGLYPH},
    // One column, two rows: view 1 is the lower tile.
    {"Cropped SBS", 2, 0.5f, 0.5f, true, 1, 2, SIM_DISPLAY_OUTPUT_SBS},
    {"Squeezed SBS", 2, 0.5f, 1.0f, true, 2, 1, SIM_DISPLAY_OUTPUT_SQUEEZED_SBS},
    {"Quad", 4, 0.5f, 0.5f, true, 2, 2, SIM_DISPLAY_OUTPUT_QUAD},
    {"Interlaced", 2, 0.5f, 0.5f, true, 2, 1, SIM_DISPLAY_OUTPUT_INTERLACED},
};

// Blend averages views 0 and 1, so it needs a two-view mode: it takes the
// Squeezed SBS mode (index 3), both when the head is created and when the
// host asks for the active mode, so the two never disagree. Under the
// one-view 2D mode (index 0) the atlas would hold a single tile and blend
// would draw the 2D pass.
uint32_t
sim_display_output_to_rendering_mode(uint32_t output_mode)
{
	switch (output_mode) {
	case SIM_DISPLAY_OUTPUT_SBS: return 2;
	case SIM_DISPLAY_OUTPUT_ANAGLYPH: return 1;
	// Blend maps to index 3, but sim_display_rendering_to_output_mode(3) gives Squeezed SBS. A
	// round trip from Blend therefore does not return Blend.
	case SIM_DISPLAY_OUTPUT_BLEND: return 3;
	case SIM_DISPLAY_OUTPUT_SQUEEZED_SBS: return 3;
	case SIM_DISPLAY_OUTPUT_QUAD: return 4;
	case SIM_DISPLAY_OUTPUT_INTERLACED: return 5;
	case SIM_DISPLAY_OUTPUT_2D:
	default: return 0;
	}
}

uint32_t
sim_display_rendering_to_output_mode(uint32_t index)
{
	// An index past the table falls back to 2D instead of reading out of bounds.
	if (index >= SIM_DISPLAY_RENDERING_MODE_COUNT) {
		return SIM_DISPLAY_OUTPUT_2D;
	}
	return sim_display_rendering_modes[index].output_mode;
}

/*
 *
 * Settings.
 *
 */

int32_t
sim_display_parse_num(const char *raw, int32_t def)
{
	if (raw == NULL) {
		return def;
	}
	char *end = NULL;
	// Base 0 accepts a "0x" hexadecimal prefix and a leading 0 as octal. A leading number followed
	// by other text still counts: "12px" gives 12. Only a string with no number at all gives the
	// default.
	long parsed = strtol(raw, &end, 0);
	return end != raw ? (int32_t)parsed : def;
}

float
sim_display_parse_float(const char *raw, float def)
{
	if (raw == NULL) {
		return def;
	}
	char *end = NULL;
	float parsed = strtof(raw, &end);
	return end != raw ? parsed : def;
}

bool
sim_display_parse_switch(const char *raw)
{
	// Only the first character is looked at. "0" and "00" are off, while "no" and "false" are on.
	return raw != NULL && raw[0] != '\0' && raw[0] != '0';
}

void
sim_display_settings_parse(sim_display_env_lookup lookup, void *ctx, struct sim_display_settings *out)
{
	// Every field is zeroed first, so the flags and the text stay empty when their variables are
	// unset.
	memset(out, 0, sizeof(*out));
	out->output_mode = SIM_DISPLAY_OUTPUT_ANAGLYPH;

	const char *output = lookup(ctx, "SIM_DISPLAY_OUTPUT");
	if (output != NULL) {
		out->output_set = true;
		// snprintf cuts the text to 63 characters plus the terminator.
		snprintf(out->output_text, sizeof(out->output_text), "%s", output);
		out->output_known = sim_display_output_mode_parse(output, &out->output_mode);
		// An unknown name keeps the anaglyph default, but output_set stays true so the caller can
		// warn with output_text.
		if (!out->output_known) {
			out->output_mode = SIM_DISPLAY_OUTPUT_ANAGLYPH;
		}
	}

	out->width_m = sim_display_parse_float(lookup(ctx, "SIM_DISPLAY_WIDTH_M"), 0.344f);
	out->height_m = sim_display_parse_float(lookup(ctx, "SIM_DISPLAY_HEIGHT_M"), 0.194f);
	out->nominal_z_m = sim_display_parse_float(lookup(ctx, "SIM_DISPLAY_NOMINAL_Z_M"), 0.6f);

	const char *pw = lookup(ctx, "SIM_DISPLAY_PIXEL_W");
	const char *ph = lookup(ctx, "SIM_DISPLAY_PIXEL_H");
	// The *_set flags record only whether the variable existed. A set but unparsable value still
	// gives 1920 or 1080.
	out->pixel_w_set = pw != NULL;
	out->pixel_h_set = ph != NULL;
	out->pixel_w = sim_display_parse_num(pw, 1920);
	out->pixel_h = sim_display_parse_num(ph, 1080);

	out->force_mode = sim_display_parse_num(lookup(ctx, "SIM_DISPLAY_FORCE_MODE"), -1);

	out->fake_tracking = sim_display_parse_switch(lookup(ctx, "SIM_DISPLAY_FAKE_TRACKING"));
	const char *period = lookup(ctx, "SIM_DISPLAY_FAKE_TRACKING_PERIOD_MS");
	int32_t period_ms = 0;
	if (period != NULL) {
		char *end = NULL;
		long parsed = strtol(period, &end, 10);
		if (end != period) {
			period_ms = (int32_t)parsed;
		}
	}
	out->fake_tracking_period_ms = period_ms < 0 ? 0 : period_ms;
}

const char *
sim_display_env_getenv(void *ctx, const char *name)
{
	(void)ctx;
	return getenv(name);
}

const struct sim_display_settings *
sim_display_settings_get(void)
{
	// Read once; a duplicate first read on two threads gives the same values.
	static struct sim_display_settings settings;
	static atomic_int state; // 0 unread, 1 reading, 2 read
	int expected = 0;
	// Only the first caller moves the state from 0 to 1 and parses. Every other caller spins with
	// Sleep(0) until the state is 2, so none returns a half-filled struct.
	if (atomic_compare_exchange_strong(&state, &expected, 1)) {
		sim_display_settings_parse(sim_display_env_getenv, NULL, &settings);
		atomic_store(&state, 2);
	} else {
		while (atomic_load(&state) != 2) {
			Sleep(0);
		}
	}
	return &settings;
}

/*
 *
 * Plug-in-wide state.
 *
 */

static atomic_uint g_output_mode = SIM_DISPLAY_OUTPUT_ANAGLYPH;
// The active view count starts at 1 until a caller sets it.
static atomic_uint g_active_view_count = 1;

// Writers copy the whole panel under the exclusive lock, and readers copy it under the shared
// lock. A reader therefore never sees the width of one panel with the height of another.
static SRWLOCK g_panel_lock = SRWLOCK_INIT;
static struct sim_display_panel g_panel;

uint32_t
sim_display_get_output_mode(void)
{
	return atomic_load(&g_output_mode);
}

void
sim_display_set_output_mode(uint32_t mode)
{
	// Exchanging returns the previous value in the same step, so the log line appears only on an
	// actual change.
	uint32_t old = atomic_exchange(&g_output_mode, mode);
	if (old != mode) {
		U_LOG_W("Sim display mode changed: %s", sim_display_output_mode_name(mode));
	}
}

uint32_t
sim_display_get_active_view_count(void)
{
	return atomic_load(&g_active_view_count);
}

void
sim_display_set_active_view_count(uint32_t count)
{
	atomic_store(&g_active_view_count, count);
}

void
sim_display_set_panel(const struct sim_display_panel *panel)
{
	AcquireSRWLockExclusive(&g_panel_lock);
	g_panel = *panel;
	ReleaseSRWLockExclusive(&g_panel_lock);
}

void
sim_display_get_panel(struct sim_display_panel *out_panel)
{
	AcquireSRWLockShared(&g_panel_lock);
	*out_panel = g_panel;
	ReleaseSRWLockShared(&g_panel_lock);
}

int64_t
sim_display_now_ns(void)
{
	static LARGE_INTEGER freq;
	// The frequency is queried once and kept in a static.
	if (freq.QuadPart == 0) {
		QueryPerformanceFrequency(&freq);
	}
	LARGE_INTEGER now;
	QueryPerformanceCounter(&now);
	// Splitting the count into seconds and a remainder avoids multiplying the full count by 1e9.
	// For example, with a 10 MHz frequency and a count of 25,000,000, sec is 2 and rem is
	// 5,000,000, giving 2e9 + 5e6 × 1e9 / 1e7 = 2.5e9 ns.
	int64_t sec = now.QuadPart / freq.QuadPart;
	int64_t rem = now.QuadPart % freq.QuadPart;
	return sec * 1000000000LL + rem * 1000000000LL / freq.QuadPart;
}

/*
 *
 * Geometry.
 *
 */

void
sim_display_eye_table(float z, kvb_vec3 out_eyes[8])
{
	const float h = SIM_DISPLAY_IPD_M / 2.0f;
	const float y = SIM_DISPLAY_EYE_HEIGHT_M;
	// Entries 0 and 1 sit 0.03 m left and right at eye height. Entries 2 and 3 share those x
	// positions at a height of 0.16. Entries 4 to 7 are centred.
	out_eyes[0] = (kvb_vec3){-h, y, z};
	out_eyes[1] = (kvb_vec3){h, y, z};
	out_eyes[2] = (kvb_vec3){-h, 0.16f, z};
	out_eyes[3] = (kvb_vec3){h, 0.16f, z};
	for (int i = 4; i < 8; i++) {
		out_eyes[i] = (kvb_vec3){0.0f, y, z};
	}
}

kvb_fov
sim_display_off_axis_fov(float half_w, float half_h, kvb_vec3 eye, float z_fallback)
{
	// Without this fallback, an eye at or behind the screen plane (z at most 0.001) would divide
	// by a distance near zero or below it.
	const float ez = eye.z <= 0.001f ? z_fallback : eye.z;
	// The head's views are asked for on every view location, and move only
	// with the head: the angles come from the per-thread memo.
	const float tangents[4] = {
	    (-half_w - eye.x) / ez,
	    (half_w - eye.x) / ez,
	    (half_h - eye.y) / ez,
	    (-half_h - eye.y) / ez,
	};
	float a[4];
	u_atan4(tangents, a);
	kvb_fov fov;
	fov.angle_left = a[0];
	fov.angle_right = a[1];
	fov.angle_up = a[2];
	fov.angle_down = a[3];
	return fov;
}

void
sim_display_fill_eye_positions(uint32_t active_view_count,
                               float z,
                               bool tracked,
                               int64_t now_ns,
                               struct kvb_eye_positions *out)
{
	const float h = SIM_DISPLAY_IPD_M / 2.0f;
	const float y = SIM_DISPLAY_EYE_HEIGHT_M;
	// Zeroing clears the eye slots that the chosen count leaves unused.
	memset(out, 0, sizeof(*out));
	// A count of 1 gives one centred eye, and 4 or more gives four eyes 0.032 m below and above
	// eye height. Any other count, including 0 and 3, gives the two-eye layout.
	if (active_view_count == 1) {
		out->eyes[0] = (kvb_vec3){0.0f, y, z};
		out->count = 1;
	} else if (active_view_count < 4) {
		out->eyes[0] = (kvb_vec3){-h, y, z};
		out->eyes[1] = (kvb_vec3){h, y, z};
		out->count = 2;
	} else {
		out->eyes[0] = (kvb_vec3){-h, y - 0.032f, z};
		out->eyes[1] = (kvb_vec3){h, y - 0.032f, z};
		out->eyes[2] = (kvb_vec3){-h, y + 0.032f, z};
		out->eyes[3] = (kvb_vec3){h, y + 0.032f, z};
		out->count = 4;
	}
	out->timestamp_ns = now_ns;
	out->valid = 1;
	out->is_tracking = tracked ? 1 : 0;
}

bool
sim_display_fake_tracking_at(bool on, int32_t period_ms, int64_t now_ns)
{
	if (!on) {
		return false;
	}
	if (period_ms <= 0) {
		return true;
	}
	int64_t t_ms = now_ns / 1000000;
	int64_t phase = t_ms / period_ms;
	if (t_ms < 0 && t_ms % period_ms != 0) {
		phase -= 1; // floor for times before the counter's zero
	}
	return (phase % 2) == 0;
}

bool
sim_display_fake_tracking_valid(void)
{
	const struct sim_display_settings *s = sim_display_settings_get();
	// The clock is read separately from any caller's timestamp.
	// sim_dp_get_predicted_eye_positions_at reads it once for both instead.
	return sim_display_fake_tracking_at(s->fake_tracking, s->fake_tracking_period_ms, sim_display_now_ns());
}

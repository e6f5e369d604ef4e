// The HUD: a small diagnostic panel drawn on the CPU into an RGBA canvas
// that the native compositors blend over their output while it is shown
// (TAB through the keyboard-and-mouse devices). It shows the rendering mode,
// frame rate, sizes, eye positions, the simulated camera or display, the
// status rows of an outside bridge program and a key legend, and redraws at
// most twice a second.
//
// Threads: one HUD belongs to one compositor thread; the visibility flag is
// process-wide and may be flipped from any thread.
#pragma once

#include "kvb_compiler.h"
#include "kvb_layout.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct u_hud;

#define U_HUD_MAX_EYES 8

#define KVB_BRIDGE_HUD_MAGIC 0x48554442u
#define KVB_BRIDGE_HUD_MAX_ROWS 8
#define KVB_BRIDGE_HUD_LABEL_SIZE 16
#define KVB_BRIDGE_HUD_VALUE_SIZE 128

// The status block of an outside bridge program (1168 bytes), mapped
// read-only from the shared memory "Halvorn_BridgeHUD". Written by another
// program: nothing in it is trusted to be terminated.
struct kvb_bridge_hud_shm
{
	uint32_t magic; // KVB_BRIDGE_HUD_MAGIC
	uint32_t reserved;
	uint32_t visible;   // rows are drawn only while non-zero
	uint32_t row_count; // at most 8 are drawn
	struct
	{
		char label[KVB_BRIDGE_HUD_LABEL_SIZE];
		char value[KVB_BRIDGE_HUD_VALUE_SIZE];
	} rows[KVB_BRIDGE_HUD_MAX_ROWS];
};

// What a compositor hands to u_hud_update.
struct u_hud_data
{
	const char *title; // first line; null for none
	float fps;
	float frame_time_ms;
	bool mode_3d;
	const char *mode_name; // null shows "?"
	uint32_t render_width, render_height;
	uint32_t swapchain_width, swapchain_height;
	uint32_t window_width, window_height;
	float display_width_mm, display_height_mm;
	uint32_t eye_count; // entries of eyes_mm used, at most 8
	float eyes_mm[U_HUD_MAX_EYES][3];
	float zoom; // shown only when positive
	float position[3]; // metres
	float forward[3];
	// The simulated camera (true) or display (false) 3D mode, and its values.
	bool camera_mode;
	float ipd_factor; // IPD factor in camera mode, parallax factor in display mode
	float convergence; // diopters
	float vfov_tan;    // tangent of half the vertical field of view
	float meters_to_virtual;
	float virtual_height_m;
	float perspective;
	// Perspective correction shown in camera mode: numerator / (2 x
	// display height x vfov_tan) when both are positive, else 1.
	float perspective_numerator;
	float perspective_display_height_m;
	// The bridge status block, or null.
	const struct kvb_bridge_hud_shm *bridge;
};

// A HUD for an output window width_px wide: scale 1 up to 1920 px, else
// ceil(width / 1920); the canvas is 480 x 390 times the scale. False on any
// failure, with nothing left allocated.
bool
u_hud_create(struct u_hud **out_hud, uint32_t window_width);

// Frees the HUD and clears the pointer; null is fine.
void
u_hud_destroy(struct u_hud **hud_ptr);

// Canvas size in pixels (0 for null).
uint32_t
u_hud_get_width(const struct u_hud *hud);

uint32_t
u_hud_get_height(const struct u_hud *hud);

// The canvas: width x height RGBA pixels, rows of width x 4 bytes; null for
// null.
const uint8_t *
u_hud_get_pixels(const struct u_hud *hud);

// The process-wide visibility flag (initially off) and its toggle.
bool
u_hud_is_visible(void);

void
u_hud_toggle_visible(void);

// Redraws when at least 500 ms passed since the last redraw; true when it
// redrew.
bool
u_hud_update(struct u_hud *hud, const struct u_hud_data *data);

// Replaces the clock of u_hud_update (monotonic ns); null restores the
// system clock. Process-wide; for tests.
void
u_hud_set_clock(int64_t (*now_ns)(void));

KVB_EXTERN_C_END

KVB_CHECK_SIZE(struct kvb_bridge_hud_shm, 1168);
KVB_CHECK_OFFSET(struct kvb_bridge_hud_shm, visible, 8);
KVB_CHECK_OFFSET(struct kvb_bridge_hud_shm, row_count, 12);
KVB_CHECK_OFFSET(struct kvb_bridge_hud_shm, rows, 16);

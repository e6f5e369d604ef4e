// The workspace policy's small decisions without a device: the automatic
// display mode when the focus moves between a captured window and an
// application, where a pending window resize puts a window, and the desktop
// input built from the output window's queued messages for a captured
// window. Table tests pin every rule.
#pragma once

#include "kvb_compiler.h"

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

/*
 * Automatic display mode.
 */

struct svc_auto_mode
{
	bool flip;              // a flip is due
	uint32_t target;        // its target mode
	uint32_t last_3d_mode;  // the 3D mode to come back to (updated)
};

// The focus moved onto a captured window (entering) or off it. Entering
// remembers a current 3D mode and aims at mode 0; leaving aims at the
// remembered 3D mode. No flip without a change or without a head
// (mode_count 0).
struct svc_auto_mode
svc_rule_auto_mode(bool was_capture,
                   bool is_capture,
                   uint32_t mode_count,
                   uint32_t current_mode,
                   bool current_is_3d,
                   uint32_t last_3d_mode);

/*
 * Pending window resizes.
 */

struct svc_resize_box
{
	int32_t x, y, width, height;
};

// An application window: the slot's pixel rectangle size, centred on the
// panel (3840 x 2160 when a side is unknown; integer division).
struct svc_resize_box
svc_rule_app_window_box(uint32_t panel_w, uint32_t panel_h, uint32_t rect_w, uint32_t rect_h);

// A captured window: its workspace size in metres at dpi (96 when 0;
// 0.0254 m per inch), at least 200 x 150 pixels. x and y are 0.
struct svc_resize_box
svc_rule_capture_window_box(float width_m, float height_m, uint32_t dpi);

/*
 * Forwarded input of a captured window.
 */

// One queued message of the output window: message, key or character, key
// data, client x and y (x below 0: no position).
struct svc_queued_input
{
	uint32_t message;
	uint64_t wparam;
	uint64_t lparam;
	int32_t x;
	int32_t y;
};

struct svc_input_frame
{
	int32_t target_x, target_y;      // the target's client origin on screen
	int32_t virtual_x, virtual_y;    // the virtual screen's origin
	int32_t virtual_w, virtual_h;    // and size
};

// The desktop inputs for the queued messages, in order, at most max (one
// per event at most). Unforwarded
// messages (the wheel among them) and mouse events without a position,
// except button releases, give none. Returns the inputs built.
uint32_t
svc_rule_forward_inputs(const struct svc_queued_input *events,
                        uint32_t count,
                        const struct svc_input_frame *frame,
                        INPUT *out,
                        uint32_t max);

KVB_EXTERN_C_END

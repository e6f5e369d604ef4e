// What every native compositor does alike with the keyboard-and-mouse
// devices: the display-mode and rendering-mode keys, and the HUD's data
// (the head's name and mode, the frame rate from a running frame-time
// average, the display's size, the eyes, no more than the mode has views,
// and the devices' head pose, forward direction and view state). The
// compositor adds its own sizes (render, atlas, window) to the HUD.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "kvb_display_processor.h"
#include "kvb_system.h"
#include "util/u_hud.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The HUD's frame-time average in ms: 0.1 x the time since the last call
// plus 0.9 x the average, from the second call on (last_ns 0: the first).
// Updates *io_last_ns to now_ns.
double
comp_native_hud_frame_ms(double average_ms, int64_t *io_last_ns, int64_t now_ns);

// Fills out (zeroed first) from the head, its active mode, the average, the
// display's size in metres, the eyes (may be null) and the system devices
// (may be null).
void
comp_native_hud_fill(kvb_device *xdev,
                     const kvb_rendering_mode *mode,
                     bool mode_3d,
                     double frame_ms,
                     float display_width_m,
                     float display_height_m,
                     const kvb_eye_positions *eyes,
                     kvb_system_devices *xsysd,
                     struct u_hud_data *out);

// The keys of the keyboard-and-mouse devices among xsysd (null: none) for
// the head xdev whose active mode is mode. The display-mode key: 2D
// remembers a hardware-3D mode's index in *io_last_3d_mode_index and
// switches the head to mode 0, 3D switches back to the remembered index;
// true then, with *out_enable_3d saying which the display processor is to be
// asked for. The rendering-mode key sets the head's rendering-mode property
// (not in a legacy session).
bool
comp_native_keyboard_switches(kvb_device *xdev,
                              kvb_system_devices *xsysd,
                              const kvb_rendering_mode *mode,
                              bool legacy,
                              uint32_t *io_last_3d_mode_index,
                              bool *out_enable_3d);

KVB_EXTERN_C_END

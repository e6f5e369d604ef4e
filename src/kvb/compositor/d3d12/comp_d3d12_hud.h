// The HUD of the D3D12 compositor's self-owned window: its data from the
// session, and its image on the reroute's D3D11 fill arm, which presents the
// rerouted frames. Drawing it into the compositor's own back buffer belongs
// to the weave (comp_d3d12_compositor.cpp). Under the compositor lock.
#pragma once

#include "kvb_compiler.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct comp_d3d12_compositor;
struct u_hud_data;

// The HUD's record for a window_width x window_height output: the head and
// its mode, the frame-time average, the renderer's view size, the largest
// atlas over the head's modes, the display's size (the reroute arm's
// processor under the reroute, else the compositor's; 0 without either) and
// the eyes (may be null).
void
d3d12_hud_data(struct comp_d3d12_compositor *c,
               const kvb_eye_positions *eyes,
               uint32_t window_width,
               uint32_t window_height,
               struct u_hud_data *out);

// With a self-owned window, a HUD and the HUD shown: steps the frame-time
// average, redraws the canvas when due and returns true, *out_redrawn
// saying whether it redrew. False (nothing touched) otherwise.
bool
d3d12_hud_refresh(struct comp_d3d12_compositor *c,
                  const kvb_eye_positions *eyes,
                  uint32_t window_width,
                  uint32_t window_height,
                  bool *out_redrawn);

// Under the reroute: hands the HUD's canvas to the arm, which places it on
// the back buffer it presents (a new or redrawn canvas is uploaded, an
// unchanged one kept); a hidden HUD is withdrawn from the arm.
void
d3d12_reroute_hud(struct comp_d3d12_compositor *c,
                  const kvb_eye_positions *eyes,
                  uint32_t window_width,
                  uint32_t window_height);

KVB_EXTERN_C_END

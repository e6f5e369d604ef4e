// The D3D12 compositor's own pure rules (beside the native compositors'
// shared ones in comp_native_logic.h): which road a committed frame's output
// takes, and the bounded GPU wait's verdicts.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

enum comp_d3d12_output_road
{
	COMP_D3D12_ROAD_NONE = 0,          // nothing to present: only the frame's bookkeeping
	COMP_D3D12_ROAD_SHARED_TEXTURE,    // woven (or copied) into the application's shared texture
	COMP_D3D12_ROAD_WEAVE,             // display processor weaves into the target's back buffer
	COMP_D3D12_ROAD_FALLBACK_COPY,     // the atlas copied unwoven into the target's back buffer
};

// The road of a frame: the shared texture when the session renders into
// one; else with a target the display processor's weave when there is a
// processor and a shader-visible heap to hand it the atlas through (without
// the heap the processor would get descriptor 0), else the plain copy; with
// neither, none.
enum comp_d3d12_output_road
comp_d3d12_choose_output_road(bool shared_texture, bool has_dp, bool has_dp_heap, bool has_target);

// "none", "shared_texture", "weave", "fallback_copy".
const char *
comp_d3d12_output_road_string(enum comp_d3d12_output_road road);

/*
 * Stage A of the output-device split.
 */

// The first refusal before any adapter is looked at: the weave-on-scanout
// lever off ("killed_by_env"), no application window ("no_hwnd"), a
// shared-texture session ("shared_texture_session"), a panel without pixel
// size ("no_panel_dimensions"); NULL when none.
const char *
comp_d3d12_split_precheck(bool lever_on,
                          bool has_app_window,
                          bool shared_texture_session,
                          uint32_t panel_width,
                          uint32_t panel_height);

// Where a session goes after stage A's decision.
enum comp_d3d12_split_route
{
	COMP_D3D12_ROUTE_STOCK = 0, // everything on the application's device
	COMP_D3D12_ROUTE_OWN,       // a D3D12 device of its own on the scanout adapter
	COMP_D3D12_ROUTE_REROUTE,   // the D3D11 fill arm of the shared split
};

// The route of a decision: nothing without a grant; a cross-adapter grant
// takes the own split unless the hybrid switch is on and the app frame
// divisor is 2 or more; otherwise the own split when route_own
// (HVN_SPLIT_D3D12_ROUTE=own), else the reroute.
enum comp_d3d12_split_route
comp_d3d12_split_route_of(bool granted, bool same_adapter, bool hybrid_switch, uint32_t frame_divisor, bool route_own);

KVB_EXTERN_C_END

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

KVB_EXTERN_C_END

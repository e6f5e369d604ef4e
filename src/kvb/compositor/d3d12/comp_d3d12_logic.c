// The D3D12 compositor's own pure rules (see comp_d3d12_logic.h).
#include "comp_d3d12_logic.h"

enum comp_d3d12_output_road
comp_d3d12_choose_output_road(bool shared_texture, bool has_dp, bool has_dp_heap, bool has_target)
{
	if (shared_texture) {
		return COMP_D3D12_ROAD_SHARED_TEXTURE;
	}
	if (!has_target) {
		return COMP_D3D12_ROAD_NONE;
	}
	return has_dp && has_dp_heap ? COMP_D3D12_ROAD_WEAVE : COMP_D3D12_ROAD_FALLBACK_COPY;
}

const char *
comp_d3d12_output_road_string(enum comp_d3d12_output_road road)
{
	switch (road) {
	case COMP_D3D12_ROAD_SHARED_TEXTURE: return "shared_texture";
	case COMP_D3D12_ROAD_WEAVE: return "weave";
	case COMP_D3D12_ROAD_FALLBACK_COPY: return "fallback_copy";
	default: return "none";
	}
}

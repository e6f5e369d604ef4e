// The D3D12 compositor's own pure rules (see comp_d3d12_logic.h).
#include "comp_d3d12_logic.h"

#include <stddef.h>

enum comp_d3d12_output_road
comp_d3d12_choose_output_road(bool shared_texture, bool has_dp, bool has_dp_heap, bool has_target)
{
	// A shared-texture session takes its own road before the target is looked at, so (true, false,
	// false, false) still gives COMP_D3D12_ROAD_SHARED_TEXTURE.
	if (shared_texture) {
		return COMP_D3D12_ROAD_SHARED_TEXTURE;
	}
	if (!has_target) {
		return COMP_D3D12_ROAD_NONE;
	}
	// Both the processor and its heap are needed to weave; a processor without a heap, (false,
	// true, false, true), falls back to the plain copy.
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

const char *
comp_d3d12_split_precheck(bool lever_on,
                          bool has_app_window,
                          bool shared_texture_session,
                          uint32_t panel_width,
                          uint32_t panel_height)
{
	if (!lever_on) {
		return "killed_by_env";
	}
	if (!has_app_window) {
		return "no_hwnd";
	}
	if (shared_texture_session) {
		return "shared_texture_session";
	}
	// Either side at 0 refuses; 1920 x 0 gives "no_panel_dimensions".
	if (panel_width == 0 || panel_height == 0) {
		return "no_panel_dimensions";
	}
	return NULL;
}

enum comp_d3d12_split_route
comp_d3d12_split_route_of(bool granted, bool same_adapter, bool hybrid_switch, uint32_t frame_divisor, bool route_own)
{
	if (!granted) {
		return COMP_D3D12_ROUTE_STOCK;
	}
	// A cross-adapter grant is rerouted only with the switch on and a divisor of at least 2:
	// divisor 1 with the switch on still gives COMP_D3D12_ROUTE_OWN, while a same-adapter grant
	// always falls through to the route_own choice.
	if (!same_adapter && !(hybrid_switch && frame_divisor >= 2)) {
		return COMP_D3D12_ROUTE_OWN;
	}
	return route_own ? COMP_D3D12_ROUTE_OWN : COMP_D3D12_ROUTE_REROUTE;
}

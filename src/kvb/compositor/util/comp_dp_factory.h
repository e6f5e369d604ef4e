// The display-processor factory that serves a window's monitor, per graphics
// API.
#pragma once

#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"

KVB_EXTERN_C_BEGIN

enum comp_dp_api
{
	COMP_DP_API_VULKAN = 0,
	COMP_DP_API_D3D11 = 1,
	COMP_DP_API_D3D12 = 2,
	COMP_DP_API_OPENGL = 3,
};

// The display-processor factory of an API for a monitor; -1 for no known
// monitor selects the active plug-in's.
kvb_dp_factory
comp_dp_factory_for_window(const kvb_system_compositor_info *info, int64_t monitor_id, enum comp_dp_api api);

KVB_EXTERN_C_END

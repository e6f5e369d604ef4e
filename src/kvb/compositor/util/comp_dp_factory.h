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

// The monitor id of the claim entry whose desktop rectangle holds the point
// (x, y); -1 when no entry does (no claims, or a point off every claimed
// monitor).
int64_t
comp_dp_monitor_at(const kvb_system_compositor_info *info, int32_t x, int32_t y);

// The claimed monitor that shows a compositor's output: the one under the
// centre of its window (an HWND), or, without a window or when its rectangle
// cannot be read, the one under the panel's desktop origin. -1 when none.
int64_t
comp_dp_monitor_for_window(const kvb_system_compositor_info *info, void *hwnd, int32_t panel_x, int32_t panel_y);

KVB_EXTERN_C_END

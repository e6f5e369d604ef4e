// Direct3D adapter helpers: the DXGI adapter with a LUID or at an index, and
// the adapter that should render for the panel.
#pragma once

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "u_logging.h"

KVB_EXTERN_C_BEGIN

struct IDXGIAdapter1;

// The adapter with that LUID, or null; the caller releases it.
struct IDXGIAdapter1 *
getAdapterByLUID(LUID luid, enum u_logging_level log_level);

// The adapter at that index in high-performance order, or null; the caller
// releases it.
struct IDXGIAdapter1 *
getAdapterByIndex(uint32_t index, enum u_logging_level log_level);

struct render_adapter_choice
{
	//! Null when unresolved; the caller releases it.
	struct IDXGIAdapter1 *adapter;
	LUID luid;
	//! Static text: "only candidate", "most VRAM", "unresolved", ...
	const char *reason;
	//! HVN_D3D_FORCE_GPU chose the adapter.
	bool forced;
};

// The adapter that should render for the panel's desktop rectangle.
struct render_adapter_choice
getRenderAdapter(int32_t panel_x,
                 int32_t panel_y,
                 uint32_t panel_width,
                 uint32_t panel_height,
                 uint32_t min_feature_level,
                 enum u_logging_level log_level);

KVB_EXTERN_C_END

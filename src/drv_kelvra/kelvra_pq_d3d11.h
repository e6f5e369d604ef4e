// The D3D11 PQ weaver's source. For now it holds the two static queries of
// the legacy SDK that the readiness code uses to learn the panel's geometry;
// the weaver wrapper itself joins them here.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Physical size and nominal viewer position of the panel (metres).
struct kelvrapq_display_dimensions
{
	float width_m;
	float height_m;
	float nominal_x_m;
	float nominal_y_m;
	float nominal_z_m;
};

// The recommended view size per eye, and when asked the refresh rate (Hz)
// and panel size (pixels), through a short-lived legacy context. Declines at
// once while the maker's service has not identified the panel; otherwise
// waits at most budget_s (capped to the readiness deadline).
bool
kelvrapq_query_recommended_view_dimensions(double budget_s,
                                           uint32_t *out_view_width,
                                           uint32_t *out_view_height,
                                           float *out_refresh_hz,
                                           int32_t *out_panel_width,
                                           int32_t *out_panel_height);

// Physical size and nominal viewer position; the first success is cached for
// the process and later calls do not touch the SDK.
bool
kelvrapq_static_get_display_dimensions(struct kelvrapq_display_dimensions *out);

KVB_EXTERN_C_END

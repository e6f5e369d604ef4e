// The D3D11 display processor of the tracked display: the object every D3D11
// user of the panel weaves through. It owns one D3D11 PQ weaver (possibly
// still coming up in the background), blits a single view or a weaver that is
// not ready yet flat, wraps the weave in the transparency passes (chroma key,
// compose under the captured desktop with the alpha gate after the weave, or
// the gate alone when the host presents with alpha), and collapses published
// zone masks into one lens request. Its table is the host's
// kvb_display_processor_d3d11; kelvra_dp_factory_d3d11 (kelvra_dp.h) makes it.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The host's transparency modes of set_transparent_background: 0 composes
// under the desktop (chroma key where no capture is possible), 1 leaves the
// blending to the host, which presents with per-pixel alpha.
enum kelvra_dp_transparency_mode
{
	KELVRA_DP_TRANSPARENCY_DESKTOP = 0,
	KELVRA_DP_TRANSPARENCY_CLIENT_PRESENT = 1,
};

KVB_EXTERN_C_END

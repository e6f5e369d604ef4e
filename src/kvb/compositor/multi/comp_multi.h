// The in-process multi-client compositor: the system compositor, the
// direct-operations table of the per-session compositors it makes (what the
// OpenXR state tracker asks of them beyond the compositor interface;
// kvb_compositor_direct.h) and the 2D/3D switch of every client.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_compositor_direct.h"
#include "kvb_display_processor.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

struct u_pacing_app_factory;

// Wraps one native compositor (the null compositor) into the in-process system
// compositor that every session of the process shares. Takes ownership of both
// the native compositor and the app-pacer factory, also on failure.
kvb_result
comp_multi_create_system_compositor(kvb_compositor_native *xcn,
                                    struct u_pacing_app_factory *upaf,
                                    const kvb_system_compositor_info *xsci,
                                    bool do_warm_start,
                                    void *target_service,
                                    kvb_system_compositor **out_xsysc);

// The largest atlas width and the largest atlas height over the modes, each
// taken on its own (they may come from different modes); 0 and 0 for none.
void
comp_rendering_modes_max_atlas_size(const kvb_rendering_mode *modes,
                                    uint32_t count,
                                    uint32_t *out_width,
                                    uint32_t *out_height);

// True while at least one session that relays display information (the
// bridge) has a compositor; the output window reads it.
extern bool comp_multi_bridge_relay_active;

// What the state tracker asks of each per-session compositor. None has a
// display processor of its own, so the queries answer nothing.
extern const struct kvb_compositor_direct comp_multi_direct;

// 2D/3D switch of every client; true when any took it.
bool
multi_system_request_display_mode_any(kvb_system_compositor *xsysc, bool enable_3d);

KVB_EXTERN_C_END

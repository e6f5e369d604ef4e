// The in-process multi-client compositor: what the OpenXR state tracker asks
// of it beyond the compositor interface.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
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

// Hands a session's compositor (made by the system compositor's
// create_native_compositor) the system devices: the keyboard's display-mode
// and rendering-mode keys then reach the head device. Called right after
// creation; xsysd may be null.
void
multi_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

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

// Clears the valid flag and returns false without a display processor.
bool
multi_compositor_get_predicted_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes);

bool
multi_compositor_get_window_metrics(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

// 2D/3D switch of every client; true when any took it.
bool
multi_system_request_display_mode_any(kvb_system_compositor *xsysc, bool enable_3d);

// 2D/3D switch of one client; true when the display processor took it.
bool
comp_multi_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

void
multi_compositor_set_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode);

KVB_EXTERN_C_END

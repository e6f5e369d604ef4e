// The null compositor: the in-process system's headless native compositor.
// It draws nothing; it carries the system compositor information (view sizes,
// blend modes, the panel refresh rate, the Vulkan device identity and the
// adapter LUIDs), paces frames with a fixed-period pacer and discards the
// layers committed to it. It is only ever reached through the multi-client
// system compositor that wraps it.
#pragma once

#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"

KVB_EXTERN_C_BEGIN

// Frame interval of the pacer for a panel refresh rate in Hz: 10^9 / rate
// truncated, or 50,000,000 ns (20 Hz) for a rate of 0 or less.
uint64_t
null_compositor_frame_interval_ns(float refresh_rate_hz);

// Creates the null compositor for the head device and wraps it in the
// multi-client system compositor, which then owns it; the wrapper is the
// system compositor handed out. refresh_rate_hz comes from the display
// plug-in (60 when it gives none); the two LUIDs (0 = none) steer the choice
// of the optional Vulkan device. Returns the wrapper's creation result, or
// KVB_ERROR_VULKAN when the pacer cannot be made.
kvb_result
null_compositor_create_system_with_dims(kvb_device *xdev,
                                        float refresh_rate_hz,
                                        uint64_t scanout_adapter_luid,
                                        uint64_t render_adapter_luid,
                                        kvb_system_compositor **out_xsysc);

KVB_EXTERN_C_END

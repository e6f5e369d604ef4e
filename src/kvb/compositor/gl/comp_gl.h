// The OpenGL native compositor: creation and its direct-operations table
// (what the OpenXR state tracker asks of it beyond the compositor interface;
// kvb_compositor_direct.h).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_compositor_direct.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

// Returns 0 with the compositor written out, any other value with nothing
// created.
kvb_result
comp_gl_compositor_create(kvb_device *xdev,
                          void *window_handle,
                          void *rendering_context,
                          void *device_context,
                          kvb_dp_factory dp_factory_gl,
                          void *shared_texture_handle,
                          bool exclude_from_capture,
                          int32_t panel_origin_x,
                          int32_t panel_origin_y,
                          kvb_compositor_native **out_xcn);

// What the state tracker asks of every OpenGL native compositor.
extern const struct kvb_compositor_direct comp_gl_direct;

KVB_EXTERN_C_END

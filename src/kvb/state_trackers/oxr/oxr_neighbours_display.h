// What the display controls use of the neighbouring subsystems that are
// reached by function rather than through an interface table: the 2D/3D
// switch and the eye-tracking mode of each compositor path. The runtime
// library and the tests each link their own definitions.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"

KVB_EXTERN_C_BEGIN

/*
 *
 * 2D/3D switch; true when the display processor took the request.
 *
 */

bool
comp_d3d11_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

bool
comp_d3d12_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

bool
comp_gl_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

bool
vk_dp_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

// Every client of the in-process multi compositor; true when any took it.
bool
multi_system_request_display_mode_any(kvb_system_compositor *xsysc, bool enable_3d);

bool
comp_multi_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

// Asks the service; the answer is not waited for.
void
comp_ipc_client_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

/*
 *
 * Eye-tracking mode.
 *
 */

// The display-processor tables of the native compositors (each starts with
// its u32 size), or null when the compositor has none.
void *
comp_d3d11_compositor_get_display_processor(kvb_compositor_native *xcn);

void *
comp_d3d12_compositor_get_display_processor(kvb_compositor_native *xcn);

// The D3D11 scanout display processor of a D3D12 compositor whose output is
// split, or null.
void *
comp_d3d12_compositor_get_split_scanout_display_processor(kvb_compositor_native *xcn);

void *
comp_gl_compositor_get_display_processor(kvb_compositor_native *xcn);

void
comp_vk_native_compositor_request_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode);

void
multi_compositor_set_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode);

void
comp_ipc_client_compositor_set_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode);

KVB_EXTERN_C_END

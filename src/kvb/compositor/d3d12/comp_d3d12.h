// The D3D12 native compositor: creation and its direct-operations table
// (what the OpenXR state tracker asks of it beyond the compositor interface;
// kvb_compositor_direct.h). Its eye-tracking slot goes to
// its own display processor, or, when it has none because the output is
// split, to the split's scanout (D3D11) display processor.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_compositor_direct.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

struct ID3D12Device;
struct ID3D12CommandQueue;

// Returns 0 with the compositor written out, any other value with nothing
// created.
kvb_result
comp_d3d12_compositor_create(kvb_device *xdev,
                             void *window_handle,
                             void *shared_texture_handle,
                             struct ID3D12Device *device,
                             struct ID3D12CommandQueue *queue,
                             kvb_dp_factory dp_factory_d3d12,
                             kvb_dp_factory dp_factory_d3d11,
                             bool exclude_from_capture,
                             int32_t panel_origin_x,
                             int32_t panel_origin_y,
                             kvb_compositor_native **out_xcn);

// What the state tracker asks of every D3D12 native compositor.
extern const struct kvb_compositor_direct comp_d3d12_direct;

KVB_EXTERN_C_END

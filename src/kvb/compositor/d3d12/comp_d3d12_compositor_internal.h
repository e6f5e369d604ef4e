// What the parts of the D3D12 compositor ask of the compositor object
// without seeing its record.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"

KVB_EXTERN_C_BEGIN

struct ID3D12Device;
struct ID3D12CommandQueue;
struct comp_d3d12_compositor;

// The compositor behind its interface.
struct comp_d3d12_compositor *
comp_d3d12_compositor_from_xc(kvb_compositor *xc);

// The application's device, on which swapchains and the renderer live.
struct ID3D12Device *
comp_d3d12_compositor_get_device(struct comp_d3d12_compositor *c);

// The application's queue, on which the compositor submits; null when the
// compositor has none.
struct ID3D12CommandQueue *
comp_d3d12_compositor_get_queue(struct comp_d3d12_compositor *c);

KVB_EXTERN_C_END

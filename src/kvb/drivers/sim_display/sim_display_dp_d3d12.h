// The D3D12 display processor of the simulated display: records a draw of
// the view atlas in the current output mode into the caller's command list,
// into the render-target view the caller names. Plain passes (no wish tint,
// no sRGB encoding); interlaced draws as anaglyph; zone masks are log-only.
#pragma once

#include "kvb_compiler.h"
#include "kvb_display_processor.h"
#include "kvb_results.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D12Device;
struct ID3D12CommandQueue;
struct sim_dp_d3d12;

// Creates the processor for device with the given output mode (re-applied to
// the plug-in). -22 for a missing out or device, -7 when allocation fails,
// -23 when the root signature, a shader or a pipeline cannot be made (each
// logged at ERROR).
kvb_result
sim_display_processor_d3d12_create(uint32_t output_mode, struct ID3D12Device *device, struct sim_dp_d3d12 **out_dp);

// The plug-in's D3D12 factory: a processor in the current output mode on
// device; its table is the record's leading kvb_display_processor_d3d12.
int32_t
sim_display_dp_factory_d3d12(struct ID3D12Device *device,
                             struct ID3D12CommandQueue *queue,
                             void *hwnd,
                             kvb_display_processor_d3d12 **out_dp);

KVB_EXTERN_C_END

// The display-processor factories of the tracked-display plug-in, one per
// graphics API, as the plug-in table hands them to the host's compositors.
#pragma once

#include "kvb_compiler.h"
#include "kvb_display_processor.h"

KVB_EXTERN_C_BEGIN

int32_t
kelvra_dp_factory_vk(struct vk_bundle *vk, VkCommandPool pool, void *hwnd, VkFormat target_format,
                     kvb_display_processor **out_dp);

int32_t
kelvra_dp_factory_d3d11(struct ID3D11Device *device, struct ID3D11DeviceContext *context, void *hwnd,
                        kvb_display_processor_d3d11 **out_dp);

int32_t
kelvra_dp_factory_d3d12(struct ID3D12Device *device, struct ID3D12CommandQueue *queue, void *hwnd,
                        kvb_display_processor_d3d12 **out_dp);

int32_t
kelvra_dp_factory_gl(void *hwnd, kvb_display_processor_gl **out_dp);

// Tests only: the OpenGL processors made after this see no pixel-pack buffer
// entry points (as a driver without them), when called before the first
// OpenGL processor of the process.
void
kelvra_dp_gl_hide_pbo_for_tests(bool hide);

KVB_EXTERN_C_END

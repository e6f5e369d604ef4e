// The D3D12 PQ weaver of one display processor: created ready on the
// caller's thread, it records the weave into the host's command list, into
// the render target the host has bound, over a rectangle the caller gives.
// Through the C interface only (the legacy SDK's D3D12 weaver is not
// reached from here).
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D12Device;
struct ID3D12CommandQueue;
struct ID3D12Resource;
struct ID3D12GraphicsCommandList;
struct kelvrapq_d3d12;

// Waits at most budget_s for the runtime and the display; 0, or -22.
int32_t
kelvrapq_d3d12_create(double budget_s,
                      struct ID3D12Device *device,
                      struct ID3D12CommandQueue *queue,
                      void *hwnd,
                      uint32_t view_width,
                      uint32_t view_height,
                      struct kelvrapq_d3d12 **out);

// Destroys and clears the caller's pointer.
void
kelvrapq_d3d12_destroy(struct kelvrapq_d3d12 **w_ptr);

// The DXGI format of the render target the weave goes to.
void
kelvrapq_d3d12_set_output_format(struct kelvrapq_d3d12 *w, uint32_t dxgi_format);

// The side-by-side input; the same input twice reaches the weaver once.
void
kelvrapq_d3d12_set_input_texture(struct kelvrapq_d3d12 *w,
                                 struct ID3D12Resource *resource,
                                 uint32_t view_width,
                                 uint32_t view_height,
                                 uint32_t dxgi_format);

// Records the weave into list over (x, y, width, height) of the bound render
// target; the list keeps that viewport and scissor rectangle afterwards.
void
kelvrapq_d3d12_weave(struct kelvrapq_d3d12 *w,
                     struct ID3D12GraphicsCommandList *list,
                     int32_t x,
                     int32_t y,
                     uint32_t width,
                     uint32_t height);

void
kelvrapq_d3d12_set_async_lens(struct kelvrapq_d3d12 *w, bool async_lens);

void
kelvrapq_d3d12_set_frame_timing(struct kelvrapq_d3d12 *w, uint64_t measured_ns, uint64_t period_ns);
void
kelvrapq_d3d12_set_forward_horizon(struct kelvrapq_d3d12 *w, uint64_t horizon_ns);

KVB_EXTERN_C_END

#ifdef __cplusplus
struct kelvra_pq_arm;

// The wrapper's shared part (kelvra_pq_arm.h): its lens, panel, eye and
// backend queries; null for a null wrapper.
kelvra_pq_arm *
kelvrapq_d3d12_arm(struct kelvrapq_d3d12 *w);
#endif

// The D3D12 native compositor: creation, and what the OpenXR state tracker
// asks of it beyond the compositor interface.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

struct ID3D12Device;
struct ID3D12CommandQueue;
struct comp_rear_budget_state;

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

void
comp_d3d12_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

void
comp_d3d12_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled);

void
comp_d3d12_compositor_set_legacy_view_scale(kvb_compositor_native *xcn,
                                            bool compromise_provisioned,
                                            float scale_x,
                                            float scale_y,
                                            uint32_t view0_width,
                                            uint32_t view0_height);

// True only with positions marked valid.
bool
comp_d3d12_compositor_get_eye_positions(kvb_compositor_native *xcn,
                                        kvb_eye_positions *out_eyes,
                                        void *reserved,
                                        uint32_t reserved_size);

// Metres; 0.3 x 0.2 m when there is no display processor.
bool
comp_d3d12_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m);

bool
comp_d3d12_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

bool
comp_d3d12_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state);

void
comp_d3d12_compositor_set_zone_frame(kvb_compositor_native *xcn, void *mask);

void
comp_d3d12_compositor_set_content_bounds(
    kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);

void
comp_d3d12_compositor_set_content_mask(kvb_compositor_native *xcn,
                                       const uint8_t *cells,
                                       uint32_t width,
                                       uint32_t height,
                                       uint32_t stride,
                                       float margin,
                                       uint64_t time_ns);

bool
comp_d3d12_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);

// 2D/3D switch; true when the display processor took the request.
bool
comp_d3d12_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

// The display-processor table (starts with its u32 size), or null when the
// compositor has none.
void *
comp_d3d12_compositor_get_display_processor(kvb_compositor_native *xcn);

// The D3D11 scanout display processor of a compositor whose output is split,
// or null.
void *
comp_d3d12_compositor_get_split_scanout_display_processor(kvb_compositor_native *xcn);

KVB_EXTERN_C_END

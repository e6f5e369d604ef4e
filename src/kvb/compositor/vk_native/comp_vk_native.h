// The Vulkan native compositor: creation, and what the OpenXR state tracker
// asks of it beyond the compositor interface.
#pragma once

#include <vulkan/vulkan.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

struct comp_rear_budget_state;

// Returns 0 with the compositor written out, any other value with nothing
// created.
kvb_result
comp_vk_native_compositor_create(kvb_device *xdev,
                                 void *window_handle,
                                 bool reserved_flag,
                                 VkInstance instance,
                                 VkPhysicalDevice physical_device,
                                 VkDevice device,
                                 uint32_t queue_family_index,
                                 uint32_t queue_index,
                                 int32_t runtime_queue_family_index,
                                 int32_t runtime_queue_index,
                                 kvb_dp_factory dp_factory_vk,
                                 kvb_dp_factory dp_factory_d3d11,
                                 void *shared_texture_handle,
                                 bool exclude_from_capture,
                                 int32_t panel_origin_x,
                                 int32_t panel_origin_y,
                                 bool timeline_semaphores,
                                 bool keyed_mutex,
                                 kvb_compositor_native **out_xcn);

void
comp_vk_native_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

void
comp_vk_native_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled);

void
comp_vk_native_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info);

// True only with positions marked valid.
bool
comp_vk_native_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes);

// Metres: the display processor's, else the system information's; 0.3 x 0.2
// m and false when neither knows.
bool
comp_vk_native_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m);

bool
comp_vk_native_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

bool
comp_vk_native_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state);

// This frame's zone mask (a comp_vk_native_zone_mask, or null).
void
comp_vk_native_compositor_set_zone_frame(kvb_compositor_native *xcn, void *mask);

void
comp_vk_native_compositor_set_content_bounds(
    kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);

void
comp_vk_native_compositor_set_content_mask(kvb_compositor_native *xcn,
                                           const uint8_t *cells,
                                           uint32_t width,
                                           uint32_t height,
                                           uint32_t stride,
                                           float margin,
                                           uint64_t time_ns);

bool
comp_vk_native_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);

// 2D/3D switch through the compositor's display processor; true when it took
// the request.
bool
vk_dp_request_display_mode(kvb_compositor_native *xcn, bool enable_3d);

// Local 3D zone masks of the application (client-window pixels; 0 outside,
// 1 inside a zone). Each operation runs on the application's thread under the
// compositor mutex and waits for its own one-time submission on the
// application's queue. A zero width or height takes the window's client size.
struct comp_vk_native_zone_mask;

kvb_result
comp_vk_native_compositor_zone_mask_create(kvb_compositor_native *xcn,
                                           uint32_t width,
                                           uint32_t height,
                                           struct comp_vk_native_zone_mask **out_mask);

void
comp_vk_native_compositor_zone_mask_destroy(kvb_compositor_native *xcn, struct comp_vk_native_zone_mask *mask);

// The image the application renders its mask into (left in
// COLOR_ATTACHMENT_OPTIMAL).
kvb_result
comp_vk_native_compositor_zone_mask_acquire_render_target(kvb_compositor_native *xcn,
                                                          struct comp_vk_native_zone_mask *mask,
                                                          VkImage *out_image,
                                                          VkImageView *out_view,
                                                          uint32_t *out_width,
                                                          uint32_t *out_height);

// The whole mask outside, the rectangles (window pixels) inside; a count of 0
// leaves the whole mask outside.
kvb_result
comp_vk_native_compositor_zone_mask_set_rects(kvb_compositor_native *xcn,
                                              struct comp_vk_native_zone_mask *mask,
                                              uint32_t count,
                                              const kvb_rect *rects);

kvb_result
comp_vk_native_compositor_zone_mask_set_whole_window(kvb_compositor_native *xcn,
                                                     struct comp_vk_native_zone_mask *mask,
                                                     bool inside);

// Makes what the mask holds now the mask in force; only a submitted mask is
// ever published to the display processor.
kvb_result
comp_vk_native_compositor_zone_mask_submit(kvb_compositor_native *xcn, struct comp_vk_native_zone_mask *mask);

void
comp_vk_native_compositor_request_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode);

KVB_EXTERN_C_END

// The Vulkan native compositor: creation, its direct-operations table (what
// the OpenXR state tracker asks of it beyond the compositor interface;
// kvb_compositor_direct.h, the functions behind it in
// comp_vk_native_direct.h) and the application's zone masks.
#pragma once

#include <vulkan/vulkan.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_compositor_direct.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

// What the state tracker asks of every Vulkan native compositor.
extern const struct kvb_compositor_direct comp_vk_native_direct;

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

KVB_EXTERN_C_END

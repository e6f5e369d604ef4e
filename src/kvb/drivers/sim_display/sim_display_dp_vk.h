// The Vulkan display processor of the simulated display: records one render
// pass into the compositor's command buffer that draws the view atlas in the
// current output mode into the compositor's framebuffer. The only processor
// besides OpenGL that draws the interlaced mode, and the one with the STRICT
// PANEL report and the phase-grid snap.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stdint.h>

#include "vk_helpers.h"

KVB_EXTERN_C_BEGIN

struct kvb_eye_positions;
struct sim_dp_vk;

// Creates the processor on the host's bundle (kept, used for every Vulkan
// call) for a target of target_format. -22 for a missing out or bundle, -7
// when allocation fails, -3 when a Vulkan object cannot be made (each logged
// at ERROR).
kvb_result
sim_display_processor_create(uint32_t output_mode,
                             struct vk_bundle *vk,
                             VkFormat target_format,
                             struct sim_dp_vk **out_dp);

// Records the pass into cmd. The atlas is in shader-read-only layout; the
// framebuffer's image ends in present-source layout.
void
sim_dp_process_atlas(struct sim_dp_vk *dp,
                     VkCommandBuffer cmd,
                     VkImageView atlas_view,
                     uint32_t view_width,
                     uint32_t view_height,
                     uint32_t tile_columns,
                     uint32_t tile_rows,
                     VkFramebuffer framebuffer,
                     uint32_t target_width,
                     uint32_t target_height,
                     int32_t canvas_x,
                     int32_t canvas_y,
                     uint32_t canvas_width,
                     uint32_t canvas_height);

VkRenderPass
sim_dp_get_render_pass(struct sim_dp_vk *dp);

bool
sim_dp_get_predicted_eye_positions(struct sim_dp_vk *dp, struct kvb_eye_positions *out);

void
sim_dp_set_atlas_encoding(struct sim_dp_vk *dp, uint32_t encoding);

void
sim_dp_set_transparency_active(struct sim_dp_vk *dp, bool active);

void
sim_dp_set_background_2d(struct sim_dp_vk *dp, VkImageView texture, uint32_t width, uint32_t height);

bool
sim_dp_get_zone_caps(struct sim_dp_vk *dp, void *caps);

bool
sim_dp_publish_local_zone_mask(struct sim_dp_vk *dp,
                               VkImageView mask,
                               uint32_t mask_width,
                               uint32_t mask_height,
                               int32_t screen_x,
                               int32_t screen_y,
                               uint32_t screen_width,
                               uint32_t screen_height,
                               uint64_t sequence);

bool
sim_dp_clear_local_zone_mask(struct sim_dp_vk *dp);

// x snapped to the interlace phase grid around origin_x (origin_y is not
// used); y unchanged. False
// for missing outputs.
bool
sim_dp_snap_to_phase_grid(struct sim_dp_vk *dp,
                          int32_t origin_x,
                          int32_t origin_y,
                          int32_t x,
                          int32_t y,
                          int32_t *out_x,
                          int32_t *out_y);

void
sim_dp_destroy(struct sim_dp_vk *dp);

KVB_EXTERN_C_END

// The Vulkan native compositor's output-device split: weave, repaint and
// present move to a D3D11 device on the adapter that scans the panel out.
// Stage A decides at compositor creation whether the split applies and
// builds the scanout side; every refusal leaves the compositor on its
// single-device path with a reason code for the weave-placement line.
#pragma once

#include "comp_split_deposit.h"
#include "comp_split_rules.h"

#include <vulkan/vulkan.h>

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Stage A's input, filled by the compositor.
struct comp_vk_split_info
{
	kvb_device *xdev;               // the head; its first screen gives the panel's pixel size
	void *hwnd;                     // the window presented into (NULL: none)
	kvb_dp_factory dp_factory_d3d11; // weaves on the scanout device
	uint8_t shared_texture_session;
	uint8_t transparent;
	uint8_t timeline_semaphores;
	uint64_t render_luid;           // the application's adapter, 0 unknown
	int32_t panel_x, panel_y;       // desktop pixels
	uint32_t target_width, target_height; // the window's client size
};

struct comp_vk_split;

// KVB_SUCCESS with the split (reason NULL); KVB_ERROR_COMPOSITOR_NOT_SUPPORTED
// when the split does not apply or stage A failed (reason set, never NULL);
// KVB_ERROR_ALLOCATION when the context cannot be allocated ("stage_a_failed").
kvb_result
comp_vk_split_stage_a(const struct comp_vk_split_info *info, struct comp_vk_split **out_split, const char **out_reason);

// Stage B: wires the bridge from the deposit to the scanout device; true when
// the bridge is up. A false answer leaves the split for the compositor to
// retire.
bool
comp_vk_split_wire_bridge(struct comp_vk_split *s, const struct comp_vk_deposit_desc *deposit);

// Logs the retirement and the placement change, destroys the split and
// clears *split_ptr. code NULL: "stage_a_failed".
void
comp_vk_split_retire(struct comp_vk_split **split_ptr, const char *reason, const char *code);

// True when the split's bridge exists and has degraded (it takes no further
// frames): the compositor retires the split then.
bool
comp_vk_split_bridge_quiesced(const struct comp_vk_split *split);

// Logs the totals, releases everything, frees and clears *split_ptr. NULL or
// a cleared pointer: nothing.
void
comp_vk_split_destroy(struct comp_vk_split **split_ptr);

/*
 * Per frame. Every operation does nothing (false, 0) without a split.
 */

// A rectangle in pixels: the weave's crop (absent = zeros) and the mask
// raster's rectangles.
struct comp_vk_split_rect
{
	int32_t x, y, w, h;
};

// Application side: hands the deposit's slot (tile grid columns x rows of
// tile_width x tile_height) to the bridge.
void
comp_vk_split_submit_atlas(struct comp_vk_split *s,
                           const struct comp_vk_deposit_desc *deposit,
                           uint32_t columns,
                           uint32_t rows,
                           uint32_t tile_width,
                           uint32_t tile_height);

// Scanout side: weaves one bridged slot and presents it; true when presented.
bool
comp_vk_split_weave_and_present(struct comp_vk_split *s, bool repaint, const struct comp_vk_split_rect *crop);

// True without a split; else the scanout target's repaint admission.
bool
comp_vk_split_repaint_admit(struct comp_vk_split *s);

// Passes the compositor's wait-frame flag to the scanout target.
void
comp_vk_split_note_frame(struct comp_vk_split *s, bool value);

// True when the bridge has a current slot.
bool
comp_vk_split_bridge_has_slot(struct comp_vk_split *s);

// Makes the scanout swapchain follow the window; true when it has that size
// afterwards.
bool
comp_vk_split_resize_target(struct comp_vk_split *s, uint32_t width, uint32_t height);

// The periodic [RENDER] report (every 10 s).
void
comp_vk_split_render_diag(struct comp_vk_split *s);

/*
 * Pass-throughs to the scanout display processor: false (or nothing) when
 * the DP's table does not reach the operation.
 */

bool
comp_vk_split_dp_get_eye_positions(struct comp_vk_split *s, kvb_eye_positions *out_eyes);
bool
comp_vk_split_dp_get_display_dimensions(struct comp_vk_split *s, float *out_width_m, float *out_height_m);
bool
comp_vk_split_dp_get_display_pixels(struct comp_vk_split *s,
                                    uint32_t *out_width_px,
                                    uint32_t *out_height_px,
                                    int32_t *out_origin_x,
                                    int32_t *out_origin_y);
// On success the split remembers the mode for its weaves.
bool
comp_vk_split_dp_request_display_mode(struct comp_vk_split *s, bool enable_3d);
bool
comp_vk_split_dp_request_eye_tracking_mode(struct comp_vk_split *s, uint32_t mode);
bool
comp_vk_split_dp_get_background_preview(struct comp_vk_split *s, kvb_dp_background_preview *out_preview);

/*
 * 2D content on the scanout device (comp_split_2d.c): the bridged planes,
 * the mask raster, zone masks and the HUD image. Each degrades alone while
 * the 3D weave continues.
 */

// Format of the bridged backdrop and Local2D planes (0: B8G8R8A8_UNORM).
void
comp_vk_split_set_plane_format(struct comp_vk_split *s, uint32_t dxgi_format);

// Binds (handle and size present) or forgets the authored mask as the
// bridge's mask plane; false only when binding failed.
bool
comp_vk_split_bind_authored_mask(
    struct comp_vk_split *s, void *nt_handle, uint64_t generation, uint32_t width, uint32_t height);

// The mask plane's rectangle (0, 0, width, height) with that generation;
// cleared without a carried mask or with generation 0.
void
comp_vk_split_set_mask_plane_rect(struct comp_vk_split *s, uint64_t generation, uint32_t width, uint32_t height);

// Binds the backdrop plane, sets its rectangle and records the backdrop
// size; anything missing (or a failed bind) clears them.
void
comp_vk_split_bind_backdrop(struct comp_vk_split *s,
                            void *nt_handle,
                            uint64_t source_generation,
                            uint32_t plane_width,
                            uint32_t plane_height,
                            uint64_t rect_generation,
                            int32_t x,
                            int32_t y,
                            int32_t w,
                            int32_t h,
                            uint32_t backdrop_width,
                            uint32_t backdrop_height);

// Binds the Local2D plane and records the composite parameters of the frame;
// otherwise clears the plane's rectangle and local2d_present.
void
comp_vk_split_stage_local2d(struct comp_vk_split *s,
                            void *nt_handle,
                            uint64_t source_generation,
                            uint32_t plane_width,
                            uint32_t plane_height,
                            uint64_t rect_generation,
                            int32_t x,
                            int32_t y,
                            int32_t w,
                            int32_t h,
                            uint32_t region_width,
                            uint32_t region_height,
                            uint32_t dst_x,
                            uint32_t dst_y,
                            uint32_t dst_width,
                            uint32_t dst_height,
                            uint32_t composite_mode,
                            uint8_t opaque_present,
                            uint8_t mask_selector);

// Clears the Local2D plane's rectangle and local2d_present.
void
comp_vk_split_clear_planes(struct comp_vk_split *s);

// Resets that bridge plane's dirty rectangles.
void
comp_vk_split_forward_to_bridge(struct comp_vk_split *s, int kind);

// Rasterises a mask (kind 1 punch-out, 2 rectangles, 3 feathered rectangles)
// on the scanout device; true when a mask is in force. radii may be NULL.
bool
comp_vk_split_raster_mask(struct comp_vk_split *s,
                          uint32_t kind,
                          const struct comp_vk_split_rect *rects,
                          const float *radii,
                          uint32_t count,
                          uint32_t width,
                          uint32_t height);

// Keeps the HUD image on the scanout device: a new size always uploads the
// RGBA8 pixels, the same size only when upload is set.
void
comp_vk_split_upload_plane(struct comp_vk_split *s, const void *pixels, uint32_t width, uint32_t height, bool upload);

// Publishes the local-zone mask to the scanout DP when it supports zones.
void
comp_vk_split_publish_zone_mask(struct comp_vk_split *s, uint64_t publish_value);

// Clears a published zone mask.
void
comp_vk_split_clear_zone_mask(struct comp_vk_split *s);

// True when the scanout DP supports local zones (asked once).
bool
comp_vk_split_zone_dp_supported(struct comp_vk_split *s);

// The application adapter's LUID of a Vulkan physical device (low part in the
// low 32 bits), 0 when it is not known.
uint64_t
comp_vk_split_render_luid(VkInstance instance, PFN_vkGetInstanceProcAddr gipa, VkPhysicalDevice physical_device);

#ifdef __cplusplus
}
#endif

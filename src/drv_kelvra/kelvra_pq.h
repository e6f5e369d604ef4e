// The Vulkan PQ weaver of one display processor: it records the weave into
// a command buffer of the host's Vulkan compositor. Every weaver call goes
// through a table of weaver operations (kelvra_vk_weaver_ops): the C
// interface's Vulkan weaver, or the legacy weaver of the maker's Vulkan
// weaver library (kelvra_vk_weaver.h); the C interface falls back to the
// legacy one only when its runtime has no Vulkan weaver. Created
// synchronously, used and destroyed on the display processor's thread.
#pragma once

#include "kvb_compiler.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct vk_bundle;
struct kelvrapq;

// The rectangle of the target a weave covers.
struct kelvrapq_rect
{
	int32_t x, y;
	uint32_t width, height;
};

// The weaver on the bundle's device, physical device and main queue, with
// the host's command pool; 0, or -3 on failure.
int32_t
kelvrapq_create(double budget_s, struct vk_bundle *vk, VkCommandPool pool, void *hwnd, struct kelvrapq **out);

// Drains the calling thread's window messages, then releases the weaver.
void
kelvrapq_destroy(struct kelvrapq *w);

// Records the weave into cmd (the wrapper's own buffer when null) from the
// input view into the framebuffer (left as the weaver had it when null).
// The view size and format are kept; a size other than the last one is
// logged.
void
kelvrapq_weave(struct kelvrapq *w,
               VkCommandBuffer cmd,
               VkImageView input_view,
               VkImageView second_view,
               struct kelvrapq_rect viewport,
               uint32_t view_width,
               uint32_t view_height,
               uint32_t view_format,
               VkFramebuffer target,
               uint32_t target_width,
               uint32_t target_height,
               uint32_t target_format);

// Synchronous: 3D switches the lens on, 2D off; false without a lens.
bool
kelvrapq_request_display_mode(struct kelvrapq *w, bool mode_3d);

// 0 healthy, 1 degraded, 2 stale (the host must recreate the processor).
int32_t
kelvrapq_poll_backend_state(struct kelvrapq *w);

bool
kelvrapq_get_display_dimensions(struct kelvrapq *w, float *out_width_m, float *out_height_m);
bool
kelvrapq_get_display_pixels(struct kelvrapq *w,
                            uint32_t *out_width_px,
                            uint32_t *out_height_px,
                            int32_t *out_left,
                            int32_t *out_top);
bool
kelvrapq_get_lens_state(struct kelvrapq *w, uint8_t *out_3d, uint64_t a, uint64_t b);
bool
kelvrapq_get_predicted_eye_positions(struct kelvrapq *w, kvb_eye_positions *out);
bool
kelvrapq_get_window_metrics(struct kelvrapq *w, kvb_dp_window_metrics *out);

void
kelvrapq_set_frame_timing(struct kelvrapq *w, uint64_t measured_ns, uint64_t period_ns);
void
kelvrapq_set_forward_horizon(struct kelvrapq *w, uint64_t horizon_ns);
// After the host submitted the weave's command buffer (late latching).
void
kelvrapq_notify_weave_submitted(struct kelvrapq *w, uint64_t value);

KVB_EXTERN_C_END

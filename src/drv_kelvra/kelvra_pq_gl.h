// The OpenGL PQ weaver of one display processor: created ready on the thread
// whose OpenGL context it will draw with, it weaves into the draw
// framebuffer bound there. No latency policy and no target time: the weaver
// keeps its own default latency. Through the C interface only (the legacy
// SDK's OpenGL weaver is not reached from here).
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct kelvrapq_gl;

// Waits at most budget_s for the runtime and the display; 0, or -22.
int32_t
kelvrapq_gl_create(double budget_s, void *hwnd, uint32_t view_width, uint32_t view_height, struct kelvrapq_gl **out);

// Destroys and clears the caller's pointer; on the weaver's context.
void
kelvrapq_gl_destroy(struct kelvrapq_gl **w_ptr);

// The side-by-side input texture, handed to the weaver on every call.
void
kelvrapq_gl_set_input_texture(struct kelvrapq_gl *w,
                              uint32_t texture,
                              uint32_t view_width,
                              uint32_t view_height,
                              uint32_t format);

// Draws into the bound draw framebuffer over the current viewport.
void
kelvrapq_gl_weave(struct kelvrapq_gl *w);

bool
kelvrapq_gl_request_display_mode(struct kelvrapq_gl *w, bool mode_3d);
void
kelvrapq_gl_set_async_lens(struct kelvrapq_gl *w, bool async_lens);

// 0 healthy, 1 degraded, 2 stale (the host must recreate the processor).
int32_t
kelvrapq_gl_poll_backend_state(struct kelvrapq_gl *w);

bool
kelvrapq_gl_get_display_dimensions(struct kelvrapq_gl *w, float *out_width_m, float *out_height_m);
bool
kelvrapq_gl_get_display_pixels(struct kelvrapq_gl *w,
                               uint32_t *out_width_px,
                               uint32_t *out_height_px,
                               int32_t *out_left,
                               int32_t *out_top,
                               float *out_width_m,
                               float *out_height_m);
bool
kelvrapq_gl_get_lens_state(struct kelvrapq_gl *w, uint8_t *out_3d, uint64_t a, uint64_t b);
// Eye positions in metres.
bool
kelvrapq_gl_get_predicted_eye_positions(struct kelvrapq_gl *w, float out_left[3], float out_right[3]);
bool
kelvrapq_gl_has_lens(struct kelvrapq_gl *w);

KVB_EXTERN_C_END

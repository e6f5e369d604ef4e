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

void
kelvrapq_gl_set_async_lens(struct kelvrapq_gl *w, bool async_lens);

KVB_EXTERN_C_END

#ifdef __cplusplus
struct kelvra_pq_arm;

// The wrapper's shared part (kelvra_pq_arm.h): its lens, panel, eye and
// backend queries; null for a null wrapper.
kelvra_pq_arm *
kelvrapq_gl_arm(struct kelvrapq_gl *w);
#endif

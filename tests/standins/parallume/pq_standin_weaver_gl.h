// The OpenGL weaver of the PQ runtime stand-in (tests only): the same column
// interleave as the D3D11 one, drawn with the context current on the calling
// thread into its bound draw framebuffer.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pq_standin_gl_weaver pq_standin_gl_weaver;

// Null without a current context or when the program cannot be built.
pq_standin_gl_weaver *
pq_standin_gl_weaver_create(void);

// Needs the context the weaver was made on.
void
pq_standin_gl_weaver_destroy(pq_standin_gl_weaver *w);

// The side-by-side input texture and the size of one view.
void
pq_standin_gl_weaver_set_input(pq_standin_gl_weaver *w, uint32_t texture, uint32_t width, uint32_t height);

// Draws over the current viewport; false without an input or a viewport.
bool
pq_standin_gl_weaver_weave(pq_standin_gl_weaver *w);

#ifdef __cplusplus
}
#endif

// The D3D11 weaver of the PQ runtime stand-in (tests only): column
// interleave of a side-by-side input into the bound render target.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pq_standin_d3d11_weaver pq_standin_d3d11_weaver;

// Null when the shaders or buffers cannot be made.
pq_standin_d3d11_weaver *
pq_standin_d3d11_weaver_create(void *immediate_context, void *window);

void
pq_standin_d3d11_weaver_destroy(pq_standin_d3d11_weaver *w);

// The side-by-side input (a shader-resource view) and the size of one view.
void
pq_standin_d3d11_weaver_set_input(pq_standin_d3d11_weaver *w, void *view, uint32_t width, uint32_t height);

void
pq_standin_d3d11_weaver_set_window(pq_standin_d3d11_weaver *w, void *window);

// Draws into the caller's bound render target and viewport; false without
// an input or a viewport.
bool
pq_standin_d3d11_weaver_weave(pq_standin_d3d11_weaver *w);

#ifdef __cplusplus
}
#endif

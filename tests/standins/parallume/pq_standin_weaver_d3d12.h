// The D3D12 weaver of the PQ runtime stand-in (tests only): the same column
// interleave as the D3D11 one, recorded into the caller's command list.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pq_standin_d3d12_weaver pq_standin_d3d12_weaver;

// Null without a device or when the root signature cannot be made.
pq_standin_d3d12_weaver *
pq_standin_d3d12_weaver_create(void *device);

void
pq_standin_d3d12_weaver_destroy(pq_standin_d3d12_weaver *w);

// The side-by-side input (a resource readable by pixel shaders), the size of
// one view and its DXGI format.
void
pq_standin_d3d12_weaver_set_input(pq_standin_d3d12_weaver *w, void *resource, uint32_t width, uint32_t height,
                                  uint32_t format);

// The render-target format: the pipeline is built for it.
bool
pq_standin_d3d12_weaver_set_output_format(pq_standin_d3d12_weaver *w, uint32_t format);

void
pq_standin_d3d12_weaver_set_command_list(pq_standin_d3d12_weaver *w, void *list);

// {x, y, width, height, min depth, max depth}.
void
pq_standin_d3d12_weaver_set_viewport(pq_standin_d3d12_weaver *w, const float viewport[6]);

void
pq_standin_d3d12_weaver_set_scissor(pq_standin_d3d12_weaver *w, int32_t left, int32_t top, int32_t right,
                                    int32_t bottom);

// Records the draw into the list's bound render target; false without an
// input, a pipeline, a list or a viewport.
bool
pq_standin_d3d12_weaver_weave(pq_standin_d3d12_weaver *w);

#ifdef __cplusplus
}
#endif

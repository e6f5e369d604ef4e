// The Vulkan weaver of the PQ runtime stand-in (tests only): the same column
// interleave as the D3D11 one, recorded into the caller's command buffer on
// the caller's framebuffer.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pq_standin_vk_weaver pq_standin_vk_weaver;

// Null without a device or when its objects cannot be made.
pq_standin_vk_weaver *
pq_standin_vk_weaver_create(void *device);

void
pq_standin_vk_weaver_destroy(pq_standin_vk_weaver *w);

// The side-by-side input (an image view in shader-read-only layout) and the
// size of one view.
void
pq_standin_vk_weaver_set_input(pq_standin_vk_weaver *w, uint64_t view, uint32_t width, uint32_t height);

// The framebuffer the weave draws into (its image in colour-attachment
// layout; it stays there) and its format.
bool
pq_standin_vk_weaver_set_output(pq_standin_vk_weaver *w, uint64_t framebuffer, uint32_t width, uint32_t height,
                                uint32_t format);

void
pq_standin_vk_weaver_set_command_buffer(pq_standin_vk_weaver *w, void *command_buffer);

void
pq_standin_vk_weaver_set_viewport(pq_standin_vk_weaver *w, int32_t left, int32_t top, int32_t right, int32_t bottom);

void
pq_standin_vk_weaver_set_scissor(pq_standin_vk_weaver *w, int32_t left, int32_t top, int32_t right, int32_t bottom);

// Records the draw; false without an input, output, command buffer or
// viewport.
bool
pq_standin_vk_weaver_weave(pq_standin_vk_weaver *w);

#ifdef __cplusplus
}
#endif

// The stand-in SDK's own helper library (pq_standin_backend.dll, mingw,
// plain C names): what the Microsoft-ABI stand-in libraries
// (msvc/pq_standin_sdk.cpp) need of Windows and Direct3D/OpenGL, kept out of
// them because they are built without any C or C++ runtime: the service
// block, the window phase hook and the column-interleave weavers.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef PQ_STANDIN_BACKEND_BUILDING
#define PQ_STANDIN_BACKEND_API __declspec(dllexport)
#else
#define PQ_STANDIN_BACKEND_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct pq_standin_block;
struct pq_sdk_journal;
struct pq_standin_d3d11_weaver;
struct pq_standin_d3d12_weaver;
struct pq_standin_gl_weaver;

// A copy of the service's block; false (zeroed) while the service does not run.
PQ_STANDIN_BACKEND_API bool
pq_standin_backend_read_block(struct pq_standin_block *out);

// Keeps a window of this process on the lens phase while it is moved (a
// moved window's x goes left to the even column); unbind restores it.
PQ_STANDIN_BACKEND_API void
pq_standin_backend_bind_window(void *window);
PQ_STANDIN_BACKEND_API void
pq_standin_backend_unbind_window(void *window);

// The journal of the SDK libraries' calls and the value of a fault word a
// test set (pq_sdk_journal.h): -1 when it is not set, 0 for a bare word,
// else its number.
PQ_STANDIN_BACKEND_API struct pq_sdk_journal *
pq_standin_backend_journal(void);
PQ_STANDIN_BACKEND_API long
pq_standin_backend_fault(const char *word);

// The SDK log's journal: one line "<level>: <text>" of n characters of
// text (the tests read it back with pq_sdk_log_count).
PQ_STANDIN_BACKEND_API void
pq_standin_backend_log(const char *level, const char *text, size_t n);

// The monitor's refresh rate: the one a test set (pq_sdk_set_refresh_rate),
// else the desktop's, else 60.
PQ_STANDIN_BACKEND_API double
pq_standin_backend_refresh_rate(void *monitor);

// The primary monitor's size in pixels.
PQ_STANDIN_BACKEND_API void
pq_standin_backend_screen_size(int32_t *width, int32_t *height);

PQ_STANDIN_BACKEND_API struct pq_standin_d3d11_weaver *
pq_standin_backend_d3d11_create(void *immediate_context, void *window);
PQ_STANDIN_BACKEND_API void
pq_standin_backend_d3d11_destroy(struct pq_standin_d3d11_weaver *w);
PQ_STANDIN_BACKEND_API void
pq_standin_backend_d3d11_set_input(struct pq_standin_d3d11_weaver *w, void *view, uint32_t width, uint32_t height);
PQ_STANDIN_BACKEND_API void
pq_standin_backend_d3d11_set_window(struct pq_standin_d3d11_weaver *w, void *window);
PQ_STANDIN_BACKEND_API bool
pq_standin_backend_d3d11_weave(struct pq_standin_d3d11_weaver *w);

PQ_STANDIN_BACKEND_API struct pq_standin_d3d12_weaver *
pq_standin_backend_d3d12_create(void *device);
PQ_STANDIN_BACKEND_API void
pq_standin_backend_d3d12_destroy(struct pq_standin_d3d12_weaver *w);
PQ_STANDIN_BACKEND_API void
pq_standin_backend_d3d12_set_input(struct pq_standin_d3d12_weaver *w, void *resource, uint32_t width,
                                   uint32_t height, uint32_t format);
PQ_STANDIN_BACKEND_API bool
pq_standin_backend_d3d12_set_output_format(struct pq_standin_d3d12_weaver *w, uint32_t format);
PQ_STANDIN_BACKEND_API void
pq_standin_backend_d3d12_set_command_list(struct pq_standin_d3d12_weaver *w, void *list);
PQ_STANDIN_BACKEND_API void
pq_standin_backend_d3d12_set_viewport(struct pq_standin_d3d12_weaver *w, const float viewport[6]);
PQ_STANDIN_BACKEND_API void
pq_standin_backend_d3d12_set_scissor(struct pq_standin_d3d12_weaver *w, int32_t left, int32_t top, int32_t right,
                                     int32_t bottom);
PQ_STANDIN_BACKEND_API bool
pq_standin_backend_d3d12_weave(struct pq_standin_d3d12_weaver *w);

PQ_STANDIN_BACKEND_API struct pq_standin_gl_weaver *
pq_standin_backend_gl_create(void);
PQ_STANDIN_BACKEND_API void
pq_standin_backend_gl_destroy(struct pq_standin_gl_weaver *w);
PQ_STANDIN_BACKEND_API void
pq_standin_backend_gl_set_input(struct pq_standin_gl_weaver *w, uint32_t texture, uint32_t width, uint32_t height);
PQ_STANDIN_BACKEND_API bool
pq_standin_backend_gl_weave(struct pq_standin_gl_weaver *w);

#ifdef __cplusplus
}
#endif

// The PQ adapter module's C interface (glimvex_kelvra_pq.dll): a game host
// weaves its own D3D12 side-by-side stereo frames for the tracked panel
// through a versioned table, without linking the maker's SDK. The status
// text explains the last outcome in words; nothing is logged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ID3D12Device;
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;
struct HWND__;

#define GLIMVEX_KELVRA_PQ_API_VERSION 1u
#define GLIMVEX_KELVRA_PQ_STATUS_BYTES 512

// Returned by glimvex_kelvra_pq_get_api(1); static, never freed.
typedef struct glimvex_kelvra_pq_api
{
	uint32_t version; // 1
	uint32_t size;    // 32, the table's size in bytes
	// A weaver for the device and the game window, or NULL (see the status).
	void *(*create)(struct ID3D12Device *device, struct HWND__ *window);
	// Records a weave of input (a 2*width x height B8G8R8A8 side-by-side
	// pair) into list over a width x height viewport; 1 when recorded.
	int32_t (*weave)(void *handle, struct ID3D12GraphicsCommandList *list, struct ID3D12Resource *input,
	                 uint32_t width, uint32_t height, uint32_t dxgi_format);
	// 1 after a complete teardown, 0 when it had to stop (the instance is
	// kept; call again). NULL retires a parked instance, if any.
	int32_t (*destroy)(void *handle);
} glimvex_kelvra_pq_api;

#ifdef __cplusplus
static_assert(sizeof(glimvex_kelvra_pq_api) == 32, "the adapter table is 32 bytes");
static_assert(offsetof(glimvex_kelvra_pq_api, create) == 8, "create at 8");
static_assert(offsetof(glimvex_kelvra_pq_api, weave) == 16, "weave at 16");
static_assert(offsetof(glimvex_kelvra_pq_api, destroy) == 24, "destroy at 24");
#endif

#ifdef GLIMVEX_KELVRA_PQ_BUILDING_DLL
#define GLIMVEX_KELVRA_PQ_EXPORT __declspec(dllexport)
#else
#define GLIMVEX_KELVRA_PQ_EXPORT
#endif

// The table for version 1, NULL for any other version.
GLIMVEX_KELVRA_PQ_EXPORT const glimvex_kelvra_pq_api *
glimvex_kelvra_pq_get_api(int32_t version);

// The last outcome in words (at most 511 characters). The pointer stays
// valid for the life of the module; the text changes with the next call.
GLIMVEX_KELVRA_PQ_EXPORT const char *
glimvex_kelvra_pq_status(void);

typedef const glimvex_kelvra_pq_api *(*glimvex_kelvra_pq_get_api_fn)(int32_t version);
typedef const char *(*glimvex_kelvra_pq_status_fn)(void);

#ifdef __cplusplus
}
#endif

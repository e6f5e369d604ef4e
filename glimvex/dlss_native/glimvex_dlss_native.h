// glimvex_dlss_native: the game host's D3D12 upscaler module. It wraps NVIDIA
// Streamline, loaded at run time from an absolute directory the host names
// once the signatures of the libraries there have been checked, behind
// versioned exports. Every export returns 0 on success and 1 on failure and
// writes the reason into the caller's buffer (err, len: set to "" on entry
// when both are non-zero; on failure the reason cut to len - 1 characters).
// No exception crosses an export. One runtime per process.
//
// Order: open first; bind the device before finish-frame and before
// upgrading a swapchain; configure a viewport before evaluating frames for
// it; restore every upgraded swapchain before close.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
struct ID3D12Device;
struct IDXGISwapChain;
#else
typedef struct ID3D12Device ID3D12Device;
typedef struct IDXGISwapChain IDXGISwapChain;
#endif

#if defined(GLIMVEX_DLSS_BUILDING_DLL)
#define GLIMVEX_DLSS_API __declspec(dllexport)
#else
#define GLIMVEX_DLSS_API
#endif

// Frame record of evaluate_v1: 440 bytes, little-endian, 64-bit pointers.
typedef struct glimvex_dlss_frame_v1
{
	uint32_t size; // must be 440
	uint32_t viewport_id;
	uint32_t frame_index;
	uint32_t render_width; // input resolution, non-zero
	uint32_t render_height;
	uint32_t output_width;
	uint32_t output_height;
	uint32_t reset_history; // 0 or 1
	void *command_list;     // ID3D12GraphicsCommandList* the upscale is recorded into
	void *colour;           // ID3D12Resource*: R8G8B8A8_UNORM, render size
	void *depth;            // R32_FLOAT, render size
	void *motion_vectors;   // R32G32_FLOAT, render size
	void *output;           // R8G8B8A8_UNORM, output size, unordered access
	void *exposure;         // R32_FLOAT, 1 x 1
	uint32_t states[5];     // D3D12 resource states of the five resources above
	float view_to_clip[16];
	float clip_to_view[16];
	float clip_to_prev_clip[16];
	float prev_clip_to_clip[16];
	float camera_position[3];
	float camera_up[3];
	float camera_right[3];
	float camera_forward[3];
	float near_plane;
	float far_plane;
	float vertical_fov; // radians
	float aspect_ratio;
	float jitter_offset[2];
	float pinhole_offset[2];
	uint32_t reserved; // not read
} glimvex_dlss_frame_v1;

// Frame record of evaluate_v2: 464 bytes; a complete version-1 record plus
// the rejection mask.
typedef struct glimvex_dlss_frame_v2
{
	uint32_t size;     // must be 464
	uint32_t reserved; // not read
	glimvex_dlss_frame_v1 frame;
	void *mask;          // ID3D12Resource*: R8_UNORM at render size, non-NULL
	uint32_t mask_state; // its D3D12 resource state
	uint32_t reserved2;  // not read
} glimvex_dlss_frame_v2;

#define GLIMVEX_DLSS_FRAME_V1_SIZE 440u
#define GLIMVEX_DLSS_FRAME_V2_SIZE 464u

#ifdef __cplusplus
static_assert(sizeof(glimvex_dlss_frame_v1) == 440, "frame record v1");
static_assert(offsetof(glimvex_dlss_frame_v1, command_list) == 32, "frame record v1");
static_assert(offsetof(glimvex_dlss_frame_v1, states) == 80, "frame record v1");
static_assert(offsetof(glimvex_dlss_frame_v1, view_to_clip) == 100, "frame record v1");
static_assert(offsetof(glimvex_dlss_frame_v1, camera_position) == 356, "frame record v1");
static_assert(offsetof(glimvex_dlss_frame_v1, near_plane) == 404, "frame record v1");
static_assert(offsetof(glimvex_dlss_frame_v1, jitter_offset) == 420, "frame record v1");
static_assert(offsetof(glimvex_dlss_frame_v1, reserved) == 436, "frame record v1");
static_assert(sizeof(glimvex_dlss_frame_v2) == 464, "frame record v2");
static_assert(offsetof(glimvex_dlss_frame_v2, frame) == 8, "frame record v2");
static_assert(offsetof(glimvex_dlss_frame_v2, mask) == 448, "frame record v2");
static_assert(offsetof(glimvex_dlss_frame_v2, mask_state) == 456, "frame record v2");
#endif

// Loads Streamline from runtime_dir (absolute) after checking the signatures
// of every library there; *out_handle receives the lifecycle handle.
GLIMVEX_DLSS_API int32_t
glimvex_dlss_open_v1(const wchar_t *runtime_dir, uint64_t *out_handle, char *err, uint32_t len);

// The module keeps a reference on the device until close.
GLIMVEX_DLSS_API int32_t
glimvex_dlss_bind_device_v1(uint64_t handle, ID3D12Device *device, char *err, uint32_t len);

// mode 1 quality, 2 balanced, 3 performance, 4 anti-aliasing only; output up
// to 16384 x 16384. Gives the render size DLSS wants for that output.
GLIMVEX_DLSS_API int32_t
glimvex_dlss_configure_v1(uint64_t handle, uint32_t viewport_id, uint32_t mode, uint32_t output_width,
                          uint32_t output_height, uint32_t *out_render_width, uint32_t *out_render_height, char *err,
                          uint32_t len);

// model 0: the standard preset (K); 1: the newer preset (M).
GLIMVEX_DLSS_API int32_t
glimvex_dlss_configure_v2(uint64_t handle, uint32_t viewport_id, uint32_t mode, uint32_t model, uint32_t output_width,
                          uint32_t output_height, uint32_t *out_render_width, uint32_t *out_render_height, char *err,
                          uint32_t len);

// Records the upscale of one frame into the record's command list.
GLIMVEX_DLSS_API int32_t
glimvex_dlss_evaluate_v1(uint64_t handle, const glimvex_dlss_frame_v1 *frame, char *err, uint32_t len);

GLIMVEX_DLSS_API int32_t
glimvex_dlss_evaluate_v2(uint64_t handle, const glimvex_dlss_frame_v2 *frame, char *err, uint32_t len);

// Runs Streamline's before- and after-present hooks for a frame the host
// presents itself.
GLIMVEX_DLSS_API int32_t
glimvex_dlss_finish_frame_v1(uint64_t handle, char *err, uint32_t len);

// restore 0 swaps in Streamline's upgraded
// interface (the caller's reference to the original passes to the module);
// restore 1 gives the original back for an upgraded one.
GLIMVEX_DLSS_API int32_t
glimvex_dlss_swapchain_v1(uint64_t handle, IDXGISwapChain **swapchain, uint32_t restore, char *err, uint32_t len);

GLIMVEX_DLSS_API int32_t
glimvex_dlss_release_viewport_v1(uint64_t handle, uint32_t viewport_id, char *err, uint32_t len);

// Waits for configure and evaluate calls in flight, then shuts Streamline
// down and unloads it.
GLIMVEX_DLSS_API int32_t
glimvex_dlss_close_v1(uint64_t handle, char *err, uint32_t len);

#ifdef __cplusplus
}
#endif

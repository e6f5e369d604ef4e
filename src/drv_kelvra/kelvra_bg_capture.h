// The desktop behind a display processor's window, for transparency that
// composes under the real background.
//
// A display processor sees the background through a small source interface:
// each frame it polls for the window's rectangle on the captured monitor and
// the fence value of the newest frame, imports the source's texture into its
// own device once, and hands the host the source's small CPU preview. The
// real source captures the monitor with Windows.Graphics.Capture on a device
// of its own; it refuses at the first step the platform lacks, with its line,
// and the processor keeps its chroma key. Which source is made is decided in
// one place (kelvra_bg_source_create); tests put a synthetic source there.
//
// The decisions that need no device (delivery interval, preview size, canvas
// narrowing, clamping to the monitor) are plain functions below.
#pragma once

#include "kvb_compiler.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct ID3D11Texture2D;
struct ID3D11ShaderResourceView;
struct ID3D11Fence;
struct ID3D12Device;
struct ID3D12CommandQueue;
struct ID3D12Resource;
struct ID3D12Fence;
struct vk_bundle;
struct kelvra_bg_vk_frames;

/*
 *
 * The source interface.
 *
 */

struct kelvra_bg_source;

struct kelvra_bg_source_ops
{
	// Drains new frames; writes the window's client rectangle in monitor UV
	// and the fence value of the newest frame. True when a frame exists and
	// the window is on the captured monitor. Render thread only.
	bool (*poll)(struct kelvra_bg_source *src, float origin[2], float extent[2], uint64_t *out_fence_value);
	// Opens the captured picture on the caller's device: a texture and a
	// B8G8R8A8_UNORM shader view of one mip, both owned by the caller.
	int32_t (*import_d3d11)(struct kelvra_bg_source *src,
	                        struct ID3D11Device *device,
	                        struct ID3D11Texture2D **out_texture,
	                        struct ID3D11ShaderResourceView **out_view);
	// Opens the frame fence on the caller's device (owned by the caller). A
	// source that fills the texture on the caller's own device returns 0 with
	// no fence: there is nothing to wait for.
	int32_t (*open_fence_d3d11)(struct kelvra_bg_source *src, struct ID3D11Device *device, struct ID3D11Fence **out);
	// The small CPU copy of the window's region; false when there is none.
	bool (*get_preview)(struct kelvra_bg_source *src, kvb_dp_background_preview *out);
	// Frees the source.
	void (*destroy)(struct kelvra_bg_source *src);
	// Opens the captured picture and the frame fence on a D3D12 device: a
	// texture readable by pixel shaders (B8G8R8A8_UNORM views) and the fence,
	// both owned by the caller. A source that fills the texture itself
	// through queue leaves the fence null: there is nothing to wait for.
	// Null where the source has no D3D12 hand-over.
	int32_t (*import_d3d12)(struct kelvra_bg_source *src,
	                        struct ID3D12Device *device,
	                        struct ID3D12CommandQueue *queue,
	                        struct ID3D12Resource **out_resource,
	                        struct ID3D12Fence **out_fence);
	// Opens the captured pictures on a Vulkan device (the two pictures the
	// capture alternates, kelvra_bg_capture_vk.h). They stay the source's and
	// go with it. Null where the source has no Vulkan hand-over.
	int32_t (*import_vk)(struct kelvra_bg_source *src, struct vk_bundle *vk, struct kelvra_bg_vk_frames *out);
	// For a reader that cannot wait on the capture's fence: the fence value
	// each picture's newest copy signals (0: never written) and the value the
	// fence has reached, read without waiting. Render thread, after poll.
	bool (*frame_slots)(struct kelvra_bg_source *src, uint64_t slot_values[2], uint64_t *completed_value);
	// The LUID (high << 32 | low) of the adapter the capture's own device
	// sits on; 0 when unknown. Null where the source cannot tell.
	uint64_t (*adapter_luid)(struct kelvra_bg_source *src);
};

struct kelvra_bg_source
{
	const struct kelvra_bg_source_ops *ops;
};

static inline bool
kelvra_bg_source_poll(struct kelvra_bg_source *src, float origin[2], float extent[2], uint64_t *out_fence_value)
{
	return src->ops->poll(src, origin, extent, out_fence_value);
}

static inline int32_t
kelvra_bg_source_import_d3d11(struct kelvra_bg_source *src,
                              struct ID3D11Device *device,
                              struct ID3D11Texture2D **out_texture,
                              struct ID3D11ShaderResourceView **out_view)
{
	return src->ops->import_d3d11(src, device, out_texture, out_view);
}

static inline int32_t
kelvra_bg_source_open_fence_d3d11(struct kelvra_bg_source *src, struct ID3D11Device *device, struct ID3D11Fence **out)
{
	return src->ops->open_fence_d3d11(src, device, out);
}

// -1 (nothing opened) for a source without a D3D12 hand-over.
static inline int32_t
kelvra_bg_source_import_d3d12(struct kelvra_bg_source *src,
                              struct ID3D12Device *device,
                              struct ID3D12CommandQueue *queue,
                              struct ID3D12Resource **out_resource,
                              struct ID3D12Fence **out_fence)
{
	*out_resource = NULL;
	*out_fence = NULL;
	if (src->ops->import_d3d12 == NULL) {
		return -1;
	}
	return src->ops->import_d3d12(src, device, queue, out_resource, out_fence);
}

// -1 (nothing opened) for a source without a Vulkan hand-over.
static inline int32_t
kelvra_bg_source_import_vk(struct kelvra_bg_source *src, struct vk_bundle *vk, struct kelvra_bg_vk_frames *out)
{
	if (src->ops->import_vk == NULL) {
		return -1;
	}
	return src->ops->import_vk(src, vk, out);
}

// False (nothing written) for a source that cannot tell.
static inline bool
kelvra_bg_source_frame_slots(struct kelvra_bg_source *src, uint64_t slot_values[2], uint64_t *completed_value)
{
	return src->ops->frame_slots != NULL && src->ops->frame_slots(src, slot_values, completed_value);
}

// 0 (unknown) for a source that cannot tell.
static inline uint64_t
kelvra_bg_source_adapter_luid(struct kelvra_bg_source *src)
{
	return src->ops->adapter_luid != NULL ? src->ops->adapter_luid(src) : 0;
}

static inline bool
kelvra_bg_source_get_preview(struct kelvra_bg_source *src, kvb_dp_background_preview *out)
{
	return src != NULL && src->ops->get_preview(src, out);
}

// Destroys the source the pointer holds and clears the pointer.
static inline void
kelvra_bg_source_destroy(struct kelvra_bg_source **src_ptr)
{
	if (*src_ptr != NULL) {
		(*src_ptr)->ops->destroy(*src_ptr);
		*src_ptr = NULL;
	}
}

// Makes a source for the window on the adapter (LUID high << 32 | low, 0 for
// the default adapter). device is the display processor's own device, for a
// source that draws there. Null when none can be made (the reason is logged).
typedef struct kelvra_bg_source *(*kelvra_bg_source_factory)(void *hwnd, uint64_t adapter_luid,
                                                             struct ID3D11Device *device);

// The source a display processor gets: the screen capture, unless a test
// replaced the factory.
struct kelvra_bg_source *
kelvra_bg_source_create(void *hwnd, uint64_t adapter_luid, struct ID3D11Device *device);

// The LUID (high << 32 | low) of the adapter the D3D11 device runs on, 0 when
// it cannot be read.
uint64_t
kelvra_bg_adapter_luid_of(struct ID3D11Device *device);

// Tests only: makes every later kelvra_bg_source_create use factory (null
// restores the screen capture).
void
kelvra_bg_source_set_factory_for_tests(kelvra_bg_source_factory factory);

/*
 *
 * The screen capture.
 *
 */

// Runs the capture's set-up; null at the first step that fails, with its
// line ("kelvra_bg_capture: ... — falling back to chroma-key" and the like).
struct kelvra_bg_source *
kelvra_bg_capture_create(void *hwnd, uint64_t adapter_luid);

/*
 *
 * Decisions without a device.
 *
 */

// KELVRA_DP_CAPTURE_MIN_INTERVAL_MS: unset, empty, negative or above 1000
// gives 66; 0 or a value that does not start with a number gives 0 (no
// limit); 1 to 1000 is taken as given.
int32_t
kelvra_bg_min_interval_ms_parse(const char *value);

// The mip level a preview of a w x h region is read from: the smallest from 2
// up at which both sides shifted by it are at most 512 (at most 12).
uint32_t
kelvra_bg_preview_mip_level(uint32_t width, uint32_t height);

// Narrows a window rectangle in monitor UV to the canvas part of the target:
// origin moves by the canvas offset, extent scales by the canvas share.
// Unchanged when any of the four sizes is 0.
void
kelvra_bg_narrow_to_canvas(float origin[2],
                           float extent[2],
                           int32_t canvas_x,
                           int32_t canvas_y,
                           uint32_t canvas_width,
                           uint32_t canvas_height,
                           uint32_t target_width,
                           uint32_t target_height);

// A window rectangle clamped to the monitor, and which part of the window's
// canvas (UV) the clamped part is.
struct kelvra_bg_clamp
{
	int32_t left, top;
	int32_t width, height;
	float u0, v0, u1, v1;
	bool changed; // clamping cut something off
};

// False when less than 8 pixels are left either way (no preview then).
bool
kelvra_bg_clamp_to_monitor(int32_t win_left,
                           int32_t win_top,
                           int32_t win_width,
                           int32_t win_height,
                           uint32_t monitor_width,
                           uint32_t monitor_height,
                           struct kelvra_bg_clamp *out);

// Where the capture's fence cannot be waited on by the reader's device, the
// capture alternates two textures, each tagged with the fence value its copy
// signals (0: never written). The reader samples the newest one whose value
// the fence has reached, read without waiting: the slot (0 or 1), or -1 when
// neither copy has finished.
int32_t
kelvra_bg_newest_finished_slot(const uint64_t slot_values[2], uint64_t completed_value);

KVB_EXTERN_C_END

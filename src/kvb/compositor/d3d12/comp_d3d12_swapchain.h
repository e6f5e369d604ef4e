// Swapchain images of the D3D12 native compositor: committed textures on the
// application's own device. The images never leave the process, so acquire,
// wait and release are bookkeeping of a small per-image state; the renderer
// does the GPU hand-over (resource barriers) when it samples an image.
//
// The textures are created in the TYPELESS member of the requested format's
// family and carry the typed format the application asked for in a private
// data entry (the view-format tag), which the format helpers below read.
//
// Threads: no lock of its own; the OpenXR state tracker serialises calls on
// one swapchain, the renderer reads the images under the compositor's lock.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_swapchain.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D12Resource;
struct comp_d3d12_compositor;

// Per-image state of the acquire/wait/release cycle.
enum comp_d3d12_image_state
{
	COMP_D3D12_IMAGE_FREE = 0,
	COMP_D3D12_IMAGE_ACQUIRED = 1,
	COMP_D3D12_IMAGE_WAITED = 2,
};

// A kvb_swapchain_native whose native image handles are the resource
// pointers themselves (size 0, flags false), followed by the D3D12 state.
struct comp_d3d12_swapchain
{
	kvb_swapchain_native base;

	struct comp_d3d12_compositor *c; // owner: its device makes the images

	// The images, in the typeless member of the format's family where it has
	// one: the application draws into them, the compositor samples them.
	struct ID3D12Resource *images[KVB_MAX_SWAPCHAIN_IMAGES];
	uint32_t image_count; // 1 for a static image, else 3

	// The application's queue (null when the compositor has none) and a
	// fence on it: the destroy waits (bounded) for the work submitted before.
	struct ID3D12CommandQueue *queue;
	struct ID3D12Fence *fence;
	void *fence_event; // HANDLE

	kvb_swapchain_create_info info; // the whole creation record

	uint8_t states[KVB_MAX_SWAPCHAIN_IMAGES]; // enum comp_d3d12_image_state
	uint32_t next_index;
};

// The create_swapchain slot. KVB_SUCCESS, or KVB_ERROR_D3D when an image
// cannot be made (nothing is left behind).
kvb_result
comp_d3d12_swapchain_create(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc);

// Width and height from the creation record.
void
comp_d3d12_swapchain_get_size(kvb_swapchain *xsc, uint32_t *out_width, uint32_t *out_height);

// The image's resource; null when the index is not below the image count.
struct ID3D12Resource *
comp_d3d12_swapchain_get_image(kvb_swapchain *xsc, uint32_t index);

// The typed format an image is viewed in: its view-format tag when present
// (exactly 4 bytes, non-zero), else the format of its own description.
uint32_t
comp_d3d12_swapchain_image_format(struct ID3D12Resource *resource);

// Shader-view format in the format-honest colour mode: sRGB images keep
// their sRGB format (sampling decodes), everything else its typed view
// format. 28 for null.
uint32_t
comp_d3d12_swapchain_sample_format(struct ID3D12Resource *resource);

// Shader-view format in the legacy colour mode: the typed view format, so
// sRGB images are read as UNORM without decoding. 28 for null.
uint32_t
comp_d3d12_swapchain_view_format(struct ID3D12Resource *resource);

// True when the image format is one of the sRGB formats; false for null.
bool
comp_d3d12_swapchain_is_srgb(struct ID3D12Resource *resource);

KVB_EXTERN_C_END

// Swapchain images of the D3D11 native compositor: plain D3D11 textures on
// the compositor's own device (the application's), with the views the
// renderer and the application need. The images never leave the process
// and share the application's immediate context with the compositor, so
// acquire and release are bookkeeping; handing an image to the compositor
// flushes the immediate context. Waiting for an image holds it (bounded)
// while the compositor's output side has yet to weave a frame that reads it.
//
// Threads: no lock of its own; the OpenXR state tracker serialises the calls
// on one swapchain. The accessors are read by the compositor under its
// mutex.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_swapchain.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11Texture2D;
struct ID3D11ShaderResourceView;
struct ID3D11RenderTargetView;
struct comp_d3d11_compositor;

// A kvb_swapchain_native whose native image handles are the texture
// pointers (size 0, flags false), followed by the D3D11 state.
struct comp_d3d11_swapchain
{
	kvb_swapchain_native base;

	struct comp_d3d11_compositor *c; // owner: its device and immediate context

	// The images, in the typeless member of the format's family where it has
	// one; the application and the compositor view them in the format asked
	// for.
	struct ID3D11Texture2D *textures[KVB_MAX_SWAPCHAIN_IMAGES];
	// Plain views: the UNORM sibling for the sRGB formats, the mapped format
	// otherwise; null without the shader-resource binding or on failure.
	struct ID3D11ShaderResourceView *srvs[KVB_MAX_SWAPCHAIN_IMAGES];
	// Format-honest views in the sRGB format (sRGB colour swapchains only,
	// and not in the legacy colour mode).
	struct ID3D11ShaderResourceView *sample_srvs[KVB_MAX_SWAPCHAIN_IMAGES];
	uint32_t view_format; // the mapped DXGI format; 0 for depth-stencil swapchains
	struct ID3D11RenderTargetView *rtvs[KVB_MAX_SWAPCHAIN_IMAGES];
	uint32_t image_count; // 1 for a static image, else 3

	kvb_swapchain_create_info info; // the whole creation record

	uint32_t acquired_count;
	uint32_t next_index;
	// Per image, the handed-over application frame that reads it after its
	// commit (a zero-copy frame, woven later by the output side); 0: none.
	// Written by the commit, read by the image's wait (atomically).
	uint64_t read_seq[KVB_MAX_SWAPCHAIN_IMAGES];
};

// The create_swapchain slot: a swapchain of textures on the compositor's
// device. KVB_SUCCESS, or KVB_ERROR_D3D when a texture cannot be made
// (nothing is left behind). Missing views are logged and tolerated.
kvb_result
comp_d3d11_swapchain_create(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc);

// The handed-over frame seq reads image index after its commit: the image's
// next wait holds it until the compositor is done with that frame.
void
comp_d3d11_swapchain_note_read(kvb_swapchain *xsc, uint32_t index, uint64_t seq);

// Width and height from the creation record.
void
comp_d3d11_swapchain_get_size(kvb_swapchain *xsc, uint32_t *out_width, uint32_t *out_height);

// Array size from the creation record, 1 when it is 0.
uint32_t
comp_d3d11_swapchain_get_array_size(kvb_swapchain *xsc);

// The plain view of an image; null when the index is not below the image
// count or the view does not exist.
struct ID3D11ShaderResourceView *
comp_d3d11_swapchain_get_srv(kvb_swapchain *xsc, uint32_t index);

// The format-honest view of an image when it exists, else the plain view;
// null when the index is out of range.
struct ID3D11ShaderResourceView *
comp_d3d11_swapchain_get_sample_srv(kvb_swapchain *xsc, uint32_t index);

// True when the view format is 29, 91 or 93 (the sRGB formats).
bool
comp_d3d11_swapchain_is_srgb(kvb_swapchain *xsc);

// The texture and the render-target view of an image (null out of range or
// when the view does not exist).
struct ID3D11Texture2D *
comp_d3d11_swapchain_get_texture(kvb_swapchain *xsc, uint32_t index);

struct ID3D11RenderTargetView *
comp_d3d11_swapchain_get_rtv(kvb_swapchain *xsc, uint32_t index);

KVB_EXTERN_C_END

// Swapchain formats of the Direct3D client compositors: DXGI values to the
// Vulkan values the service's compositor speaks, and back when a client
// builds its format list from the service's.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The Vulkan format of a swapchain a Direct3D client creates; 0 when the
// DXGI format is not accepted.
uint32_t
d3d_dxgi_format_to_vk(uint32_t dxgi_format);

// The DXGI format for a Vulkan format of the service's list; 0 for none.
uint32_t
d3d_vk_format_to_dxgi(int64_t vk_format);

// Why a format of the service's list is left out.
enum d3d_format_skip
{
	D3D_FORMAT_NO_DXGI = 0,     // the Vulkan format has no DXGI equivalent
	D3D_FORMAT_NO_TYPELESS = 1, // a colour format without a distinct typeless member
};

typedef void (*d3d_format_skip_fn)(void *user, uint32_t index, int64_t vk_format, uint32_t dxgi_format,
                                   enum d3d_format_skip why);

// Converts the service's Vulkan list in order into out (room for count
// entries); returns how many were kept. skip (may be NULL) hears of each
// format left out.
uint32_t
d3d_format_list_from_vk(const int64_t *vk_formats, uint32_t count, int64_t *out_dxgi, d3d_format_skip_fn skip,
                        void *user);

KVB_EXTERN_C_END

// The TYPELESS member of a DXGI format's family, for C and C++: the format of
// the images a Direct3D swapchain hands out and of textures opened by another
// graphics API. Header only (no D3D headers needed), so the client
// compositors and the native compositors share the one table without a link
// dependency between them.
#pragma once

#include <stdint.h>

// DXGI_FORMAT values in and out; depth formats go to the typeless member of
// their storage family. Formats outside the listed families (the typeless
// members themselves included) come back unchanged.
static inline uint32_t
d3d_dxgi_typeless(uint32_t dxgi_format)
{
	switch (dxgi_format) {
	case 10: // R16G16B16A16_FLOAT
	case 11: // R16G16B16A16_UNORM
	case 13: return 9; // R16G16B16A16_SNORM
	case 20: return 19; // D32_FLOAT_S8X24_UINT
	case 24: return 23; // R10G10B10A2_UNORM
	case 28: // R8G8B8A8_UNORM
	case 29: return 27; // R8G8B8A8_UNORM_SRGB
	case 40: // D32_FLOAT
	case 41: return 39; // R32_FLOAT
	case 45: return 44; // D24_UNORM_S8_UINT
	case 55: return 53; // D16_UNORM
	case 87: // B8G8R8A8_UNORM
	case 91: return 90; // B8G8R8A8_UNORM_SRGB
	default: return dxgi_format;
	}
}

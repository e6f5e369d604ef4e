// Swapchain formats of the Direct3D client compositors (comp_d3d_formats.h).
#include "comp_d3d_formats.h"

#include "d3d_dxgi_typeless.h"

#include <stddef.h>

struct format_pair
{
	uint32_t dxgi;
	uint32_t vk;
	bool colour; // appended only when its typeless member differs
};

static const struct format_pair k_formats[] = {
    {10, 97, true},    // R16G16B16A16_FLOAT / R16G16B16A16_SFLOAT
    {11, 91, true},    // R16G16B16A16_UNORM
    {13, 92, true},    // R16G16B16A16_SNORM: accepted, never listed
    {20, 130, false},  // D32_FLOAT_S8X24_UINT / D32_SFLOAT_S8_UINT
    {28, 37, true},    // R8G8B8A8_UNORM
    {29, 43, true},    // R8G8B8A8_UNORM_SRGB / R8G8B8A8_SRGB
    {40, 126, false},  // D32_FLOAT
    {41, 100, false},  // R32_FLOAT
    {45, 129, false},  // D24_UNORM_S8_UINT
    {55, 124, false},  // D16_UNORM
    {87, 44, true},    // B8G8R8A8_UNORM
    {91, 50, true},    // B8G8R8A8_UNORM_SRGB / B8G8R8A8_SRGB
};

uint32_t
d3d_dxgi_format_to_vk(uint32_t dxgi_format)
{
	for (size_t i = 0; i < sizeof(k_formats) / sizeof(k_formats[0]); i++) {
		if (k_formats[i].dxgi == dxgi_format) {
			return k_formats[i].vk;
		}
	}
	return 0;
}

static const struct format_pair *
from_vk(int64_t vk_format)
{
	for (size_t i = 0; i < sizeof(k_formats) / sizeof(k_formats[0]); i++) {
		// The SNORM pair converts only one way: no client lists it.
		if ((int64_t)k_formats[i].vk == vk_format && k_formats[i].dxgi != 13) {
			return &k_formats[i];
		}
	}
	return NULL;
}

uint32_t
d3d_vk_format_to_dxgi(int64_t vk_format)
{
	const struct format_pair *p = from_vk(vk_format);
	return p != NULL ? p->dxgi : 0;
}

uint32_t
d3d_format_list_from_vk(const int64_t *vk_formats, uint32_t count, int64_t *out_dxgi, d3d_format_skip_fn skip,
                        void *user)
{
	uint32_t kept = 0;
	for (uint32_t i = 0; i < count; i++) {
		const struct format_pair *p = from_vk(vk_formats[i]);
		if (p == NULL) {
			if (skip != NULL) {
				skip(user, i, vk_formats[i], 0, D3D_FORMAT_NO_DXGI);
			}
			continue;
		}
		if (p->colour && d3d_dxgi_typeless(p->dxgi) == p->dxgi) {
			if (skip != NULL) {
				skip(user, i, vk_formats[i], p->dxgi, D3D_FORMAT_NO_TYPELESS);
			}
			continue;
		}
		out_dxgi[kept++] = p->dxgi;
	}
	return kept;
}

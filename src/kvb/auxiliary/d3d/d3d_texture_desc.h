// The description of a plain D3D11 2D texture, for C and C++: one mip, one
// slice, one sample, no CPU access and no flags beyond the usage and the
// binding. A caller that needs more (CPU access for a staging copy, sharing
// flags) sets those fields on the answer. Header only: the plug-ins that take
// only the small helpers use it as well.
#pragma once

#include <stdint.h>
#include <string.h>

#include <d3d11.h>

static inline D3D11_TEXTURE2D_DESC
d3d_texture2d_desc(uint32_t width, uint32_t height, DXGI_FORMAT format, D3D11_USAGE usage, UINT bind_flags)
{
	D3D11_TEXTURE2D_DESC d;
	memset(&d, 0, sizeof(d));
	d.Width = width;
	d.Height = height;
	d.MipLevels = 1;
	d.ArraySize = 1;
	d.Format = format;
	d.SampleDesc.Count = 1;
	d.Usage = usage;
	d.BindFlags = bind_flags;
	return d;
}

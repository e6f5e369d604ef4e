// The description of a flip-model swap chain, for C and C++: one sample,
// buffers for render-target output, stretched, flip-discard, no stereo. The
// caller gives the size, the format, the buffer count, the alpha mode (a
// composition chain is premultiplied, a window chain ignores alpha) and the
// flags (the frame-latency waitable object). Header only, like the texture
// description beside it.
#pragma once

#include <stdint.h>
#include <string.h>

#include <dxgi1_2.h>

static inline DXGI_SWAP_CHAIN_DESC1
d3d_swap_chain_desc1(uint32_t width,
                     uint32_t height,
                     DXGI_FORMAT format,
                     UINT buffer_count,
                     DXGI_ALPHA_MODE alpha_mode,
                     UINT flags)
{
	DXGI_SWAP_CHAIN_DESC1 d;
	memset(&d, 0, sizeof(d));
	d.Width = width;
	d.Height = height;
	d.Format = format;
	d.Stereo = FALSE;
	d.SampleDesc.Count = 1;
	d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
	d.BufferCount = buffer_count;
	d.Scaling = DXGI_SCALING_STRETCH;
	d.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
	d.AlphaMode = alpha_mode;
	d.Flags = flags;
	return d;
}

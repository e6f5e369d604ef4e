// Filling rectangles of a one-byte-per-pixel (R8) D3D11 texture with one
// value. A rectangle clear (ClearView) was seen to leave R8 targets untouched
// on wined3d; a box update of the rectangle's bytes writes the same bytes on
// every driver, needs no shader and no render state, so every R8 mask that is
// built from rectangles is filled this way.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <d3d11.h>

KVB_EXTERN_C_BEGIN

// One run of fills into one texture. Zero-initialise, set context and
// texture (borrowed), fill, then d3d_r8_fill_finish.
struct d3d_r8_fill
{
	ID3D11DeviceContext *context;
	ID3D11Resource *texture; // R8 (UNORM), subresource 0, not immutable
	uint8_t *bytes;          // scratch of the largest rectangle so far
	size_t capacity;
	bool failed; // a fill could not get its scratch: that rectangle was skipped
};

// Writes value (clamped to 0..1, rounded to the nearest of 255 steps) into
// every byte of rect. fill is a struct d3d_r8_fill; the shape is the mask
// fill callback of the compositors' mask rules. rect is inside the texture;
// an empty or negative one writes nothing.
void
d3d_r8_fill_rect(void *fill, const kvb_rect *rect, float value);

// The byte a value becomes.
uint8_t
d3d_r8_fill_byte(float value);

// Frees the scratch; the record can be used again.
void
d3d_r8_fill_finish(struct d3d_r8_fill *fill);

KVB_EXTERN_C_END

// Rectangles of an R8 texture filled with box updates.

#include "d3d_rect_fill.h"

#include "u_logging.h"

#include <cstdlib>
#include <cstring>

extern "C" uint8_t
d3d_r8_fill_byte(float value)
{
	// NaN fails both comparisons and lands on 0.
	const float v = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
	// Rounds by adding one half before the truncating cast: 0.5 gives 128.0, so 128; 0.2 gives
	// 51.5, so 51; 1.0 gives 255.5, so 255.
	return (uint8_t)(v * 255.0f + 0.5f);
}

extern "C" void
d3d_r8_fill_rect(void *fill, const kvb_rect *rect, float value)
{
	struct d3d_r8_fill *f = static_cast<struct d3d_r8_fill *>(fill);
	if (f == nullptr || rect == nullptr || f->context == nullptr || f->texture == nullptr || rect->x < 0 ||
	    rect->y < 0 || rect->w <= 0 || rect->h <= 0) {
		return;
	}
	const size_t n = (size_t)rect->w * (size_t)rect->h;
	// The scratch only grows, so a later smaller rectangle reuses it. On a failed realloc the old
	// block stays owned by the record and is freed by d3d_r8_fill_finish.
	if (f->capacity < n) {
		uint8_t *grown = static_cast<uint8_t *>(std::realloc(f->bytes, n));
		if (grown == nullptr) {
			// The error is logged only for the first failure of a run, while every failed
			// rectangle is skipped.
			if (!f->failed) {
				U_LOG_E("d3d_r8_fill_rect: no memory for a %dx%d rectangle", rect->w, rect->h);
			}
			f->failed = true;
			return;
		}
		f->bytes = grown;
		f->capacity = n;
	}
	std::memset(f->bytes, d3d_r8_fill_byte(value), n);
	// The box's right and bottom edges are exclusive, and front 0 to back 1 selects the one depth
	// slice. A 64x32 rectangle at 10,20 gives the box 10,20 to 74,52.
	const D3D11_BOX box = {(UINT)rect->x, (UINT)rect->y, 0, (UINT)(rect->x + rect->w), (UINT)(rect->y + rect->h), 1};
	// The row pitch is w because the scratch holds the rectangle's rows packed back to back. The
	// depth pitch is unused for a 2D texture.
	f->context->UpdateSubresource(f->texture, 0, &box, f->bytes, (UINT)rect->w, 0);
}

extern "C" void
d3d_r8_fill_finish(struct d3d_r8_fill *fill)
{
	if (fill == nullptr) {
		return;
	}
	std::free(fill->bytes);
	fill->bytes = nullptr;
	fill->capacity = 0;
}

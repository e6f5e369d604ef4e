// The converter sink: camera-style formats to R8G8B8 or L8.

#include "u_format.h"
#include "u_frame.h"
#include "u_logging.h"
#include "u_sink.h"

#include <stdlib.h>

// base comes first, so the kvb_frame_sink pointer handed out is cast straight back to the
// converter in converter_push_frame.
struct u_sink_converter
{
	kvb_frame_sink base;
	kvb_frame_node node;
	kvb_frame_sink *downstream;
};

static uint8_t
clamp_u8(int32_t v)
{
	return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// BT.601 limited range, integer arithmetic.
static void
yuv_to_rgb(int32_t y, int32_t u, int32_t v, uint8_t *out)
{
	// Example: Y 235 with U and V at 128 gives 65390 >> 8, which is 255, in each channel. Y 16
	// gives 128 >> 8, which is 0. clamp_u8 catches results outside 0 to 255.
	out[0] = clamp_u8((298 * y + 409 * v - 56992) >> 8);
	out[1] = clamp_u8((298 * y - 100 * u - 209 * v + 34912) >> 8);
	out[2] = clamp_u8((298 * y + 516 * u - 70688) >> 8);
}

static void
from_bayer_gr8(const kvb_frame *src, kvb_frame *dst)
{
	// Each 2 by 2 cell (G R over B G) becomes one pixel: R and B are kept as they are, and G is
	// the mean of both greens. The destination is half the source's width and height, so an odd
	// last row or column is never read.
	for (uint32_t y = 0; y < dst->height; y++) {
		const uint8_t *top = src->data + (uint64_t)(y * 2) * src->stride;
		const uint8_t *bottom = top + src->stride;
		uint8_t *out = dst->data + (uint64_t)y * dst->stride;
		for (uint32_t x = 0; x < dst->width; x++) {
			const uint8_t g0 = top[x * 2];
			const uint8_t r = top[x * 2 + 1];
			const uint8_t b = bottom[x * 2];
			const uint8_t g1 = bottom[x * 2 + 1];
			out[x * 3 + 0] = r;
			out[x * 3 + 1] = (uint8_t)(((uint32_t)g0 + (uint32_t)g1) / 2);
			out[x * 3 + 2] = b;
		}
	}
}

static void
from_yuv888(const kvb_frame *src, kvb_frame *dst)
{
	for (uint32_t y = 0; y < dst->height; y++) {
		const uint8_t *in = src->data + (uint64_t)y * src->stride;
		uint8_t *out = dst->data + (uint64_t)y * dst->stride;
		for (uint32_t x = 0; x < dst->width; x++) {
			yuv_to_rgb(in[x * 3 + 0], in[x * 3 + 1], in[x * 3 + 2], &out[x * 3]);
		}
	}
}

// Pairs of pixels share U and V. A frame of odd width ends in half a pair,
// whose second luma is not used.
static void
from_422(const kvb_frame *src, kvb_frame *dst, bool uyvy)
{
	const uint32_t y0_at = uyvy ? 1 : 0;
	const uint32_t u_at = uyvy ? 0 : 1;
	const uint32_t y1_at = uyvy ? 3 : 2;
	const uint32_t v_at = uyvy ? 2 : 3;

	for (uint32_t y = 0; y < dst->height; y++) {
		const uint8_t *in = src->data + (uint64_t)y * src->stride;
		uint8_t *out = dst->data + (uint64_t)y * dst->stride;
		for (uint32_t x = 0; x < dst->width; x += 2) {
			// Each pair of pixels takes four bytes, so pixel x reads the group starting at (x / 2)
			// * 4.
			const uint8_t *pair = &in[(x / 2) * 4];
			yuv_to_rgb(pair[y0_at], pair[u_at], pair[v_at], &out[x * 3]);
			if (x + 1 < dst->width) {
				yuv_to_rgb(pair[y1_at], pair[u_at], pair[v_at], &out[(x + 1) * 3]);
			}
		}
	}
}

static void
bc4_palette(uint8_t r0, uint8_t r1, uint8_t palette[8])
{
	// The two weights in each row sum to 65536, so each entry is a weighted mean of r0 and r1 in
	// 16-bit fixed point, rounded by adding 32768. Example: r0 200 and r1 100 give (200*56173 +
	// 100*9363 + 32768) >> 16 = 186.
	static const uint32_t sevenths[6][2] = {
	    {56173, 9363}, {46812, 18724}, {37450, 28086}, {28086, 37450}, {18724, 46812}, {9363, 56173},
	};
	static const uint32_t fifths[4][2] = {
	    {52429, 13107}, {39321, 26215}, {26215, 39321}, {13107, 52429},
	};

	palette[0] = r0;
	palette[1] = r1;
	// When r0 > r1 there are six interpolated levels. Otherwise there are four, and the last two
	// entries are fixed at 0 and 255.
	if (r0 > r1) {
		for (int i = 0; i < 6; i++) {
			palette[2 + i] = (uint8_t)((r0 * sevenths[i][0] + r1 * sevenths[i][1] + 32768) >> 16);
		}
	} else {
		for (int i = 0; i < 4; i++) {
			palette[2 + i] = (uint8_t)((r0 * fifths[i][0] + r1 * fifths[i][1] + 32768) >> 16);
		}
		palette[6] = 0;
		palette[7] = 255;
	}
}

static void
from_bc4(const kvb_frame *src, kvb_frame *dst)
{
	// Block counts round up. A width of 10 takes 3 blocks, and the texel columns past the edge are
	// skipped by the bounds check below.
	const uint32_t blocks_x = (dst->width + 3) / 4;
	const uint32_t blocks_y = (dst->height + 3) / 4;
	// Blocks are read back to back, 8 bytes each, in row-major order; the source stride is not
	// used.
	const uint8_t *block = src->data;

	for (uint32_t by = 0; by < blocks_y; by++) {
		for (uint32_t bx = 0; bx < blocks_x; bx++, block += 8) {
			uint8_t palette[8];
			bc4_palette(block[0], block[1], palette);

			// Bytes 2 to 7 hold 48 bits of 3-bit indices, with texel t at bit 3 * t, in rows of
			// four.
			uint64_t bits = 0;
			for (int i = 0; i < 6; i++) {
				bits |= (uint64_t)block[2 + i] << (8 * i);
			}

			for (uint32_t t = 0; t < 16; t++) {
				const uint32_t x = bx * 4 + (t % 4);
				const uint32_t y = by * 4 + (t / 4);
				const uint8_t value = palette[(bits >> (3 * t)) & 0x7];
				if (x < dst->width && y < dst->height) {
					dst->data[(uint64_t)y * dst->stride + x] = value;
				}
			}
		}
	}
}

static void
convert_frame_r8g8b8_or_l8(struct u_sink_converter *s, kvb_frame *xf)
{
	uint32_t format = 0;
	uint32_t width = xf->width;
	uint32_t height = xf->height;

	// Only formats that need conversion reach the allocation; R8G8B8 and L8 go downstream
	// unchanged here too.
	switch (xf->format) {
	case KVB_FORMAT_R8G8B8:
	case KVB_FORMAT_L8: kvb_sink_push_frame(s->downstream, xf); return;
	case KVB_FORMAT_BAYER_GR8:
		format = KVB_FORMAT_R8G8B8;
		// Bayer output has one pixel per 2 by 2 cell, and integer division drops an odd last row
		// or column.
		width /= 2;
		height /= 2;
		break;
	case KVB_FORMAT_YUV888:
	case KVB_FORMAT_YUYV422:
	case KVB_FORMAT_UYVY422: format = KVB_FORMAT_R8G8B8; break;
	case KVB_FORMAT_BC4: format = KVB_FORMAT_L8; break;
	default: {
		const char *name = u_format_str(xf->format);
		U_LOG_E("Cannot convert from '%s' to R8G8B8 or L8!", name != NULL ? name : "?");
		return;
	}
	}

	kvb_frame *converted = NULL;
	u_frame_allocate(format, width, height, &converted);
	if (converted == NULL) {
		U_LOG_E("Failed to create target frame!");
		return;
	}

	switch (xf->format) {
	case KVB_FORMAT_BAYER_GR8: from_bayer_gr8(xf, converted); break;
	case KVB_FORMAT_YUV888: from_yuv888(xf, converted); break;
	case KVB_FORMAT_YUYV422: from_422(xf, converted, false); break;
	case KVB_FORMAT_UYVY422: from_422(xf, converted, true); break;
	case KVB_FORMAT_BC4: from_bc4(xf, converted); break;
	default: break;
	}

	// Timing and source fields are copied so downstream sees the same timing and source as the
	// original.
	converted->layout_tag = xf->layout_tag;
	converted->timestamp = xf->timestamp;
	converted->source_timestamp = xf->source_timestamp;
	converted->source_sequence = xf->source_sequence;
	converted->source_id = xf->source_id;

	kvb_sink_push_frame(s->downstream, converted);
	// Drops this function's reference once downstream has been given the frame.
	kvb_frame_reference(&converted, NULL);
}

static void
converter_push_frame(kvb_frame_sink *xfs, kvb_frame *xf)
{
	struct u_sink_converter *s = (struct u_sink_converter *)xfs;

	switch (xf->format) {
	case KVB_FORMAT_R8G8B8X8:
	case KVB_FORMAT_R8G8B8A8:
	case KVB_FORMAT_R8G8B8:
	case KVB_FORMAT_L8: kvb_sink_push_frame(s->downstream, xf); return;
	default: convert_frame_r8g8b8_or_l8(s, xf); return;
	}
}

// The converter owns no thread or queued frame, so there is nothing to stop; its memory is freed
// in converter_destroy.
static void
converter_break_apart(kvb_frame_node *node)
{
	(void)node;
}

static void
converter_destroy(kvb_frame_node *node)
{
	// The context is given &s->node, so subtracting the node's offset recovers the converter.
	struct u_sink_converter *s =
	    (struct u_sink_converter *)((uint8_t *)node - offsetof(struct u_sink_converter, node));
	free(s);
}

void
u_sink_converter_create(kvb_frame_context *xfctx, kvb_frame_sink *downstream, kvb_frame_sink **out_xfs)
{
	struct u_sink_converter *s = (struct u_sink_converter *)calloc(1, sizeof(*s));
	// On allocation failure out_xfs is set to null and nothing is added to the context.
	if (s == NULL) {
		U_LOG_E("Failed to allocate converter sink");
		*out_xfs = NULL;
		return;
	}
	s->base.push_frame = converter_push_frame;
	s->node.break_apart = converter_break_apart;
	s->node.destroy = converter_destroy;
	s->downstream = downstream;

	// Added to the context so the context can break apart and destroy it through the node's
	// callbacks.
	kvb_frame_context_add(xfctx, &s->node);
	*out_xfs = &s->base;
}

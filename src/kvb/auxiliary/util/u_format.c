// Names and sizes of CPU frame formats.

#include "u_format.h"

#include <stddef.h>

// One row per format: a block of block_width x block_height pixels takes block_bytes bytes. Plain
// pixel formats use 1 x 1 blocks.
struct format_desc
{
	const char *name;
	uint32_t block_width;
	uint32_t block_height;
	uint32_t block_bytes; // 0: no size
};

// The rows are indexed by the format's enum value. An enum value below the highest listed one that
// has no row here gets an all-zero row: a null name and no size.
static const struct format_desc formats[] = {
    [KVB_FORMAT_R8G8B8X8] = {"KVB_FORMAT_R8G8B8X8", 1, 1, 4},
    [KVB_FORMAT_R8G8B8A8] = {"KVB_FORMAT_R8G8B8A8", 1, 1, 4},
    [KVB_FORMAT_R8G8B8] = {"KVB_FORMAT_R8G8B8", 1, 1, 3},
    [KVB_FORMAT_R8G8] = {"KVB_FORMAT_R8G8", 1, 1, 2},
    [KVB_FORMAT_R8] = {"KVB_FORMAT_R8", 1, 1, 1},
    [KVB_FORMAT_BAYER_GR8] = {"KVB_FORMAT_BAYER_GR8", 1, 1, 1},
    [KVB_FORMAT_L8] = {"KVB_FORMAT_L8", 1, 1, 1},
    [KVB_FORMAT_BITMAP_8X1] = {"KVB_FORMAT_BITMAP_8X1", 8, 1, 1},
    [KVB_FORMAT_BITMAP_8X8] = {"KVB_FORMAT_BITMAP_8X8", 8, 8, 8},
    [KVB_FORMAT_YUV888] = {"KVB_FORMAT_YUV888", 1, 1, 3},
    [KVB_FORMAT_YUYV422] = {"KVB_FORMAT_YUYV422", 2, 1, 4},
    [KVB_FORMAT_UYVY422] = {"KVB_FORMAT_UYVY422", 2, 1, 4},
    [KVB_FORMAT_MJPEG] = {"KVB_FORMAT_MJPEG", 0, 0, 0},
    [KVB_FORMAT_BC4] = {"KVB_FORMAT_BC4", 4, 4, 8},
};

#define FORMAT_COUNT (sizeof(formats) / sizeof(formats[0]))

const char *
u_format_str(uint32_t format)
{
	if (format >= FORMAT_COUNT) {
		return NULL;
	}
	return formats[format].name;
}

void
u_format_size_for_dimensions(uint32_t format, uint32_t width, uint32_t height, uint64_t *out_stride, uint64_t *out_size)
{
	*out_stride = 0;
	*out_size = 0;
	// A zero block_bytes marks a format with no size. Returning here also keeps the zero block
	// sizes of such a row out of the divisions below.
	if (format >= FORMAT_COUNT || formats[format].block_bytes == 0) {
		return;
	}
	const struct format_desc *d = &formats[format];
	// Rounds up to whole blocks. For BC4 with width 10: (10 + 3) / 4 = 3 blocks, so the stride is
	// 3 x 8 = 24 bytes. With height 6: (6 + 3) / 4 = 2 block rows, so the size is 48.
	const uint64_t blocks_x = ((uint64_t)width + d->block_width - 1) / d->block_width;
	const uint64_t blocks_y = ((uint64_t)height + d->block_height - 1) / d->block_height;
	*out_stride = blocks_x * d->block_bytes;
	*out_size = blocks_y * *out_stride;
}

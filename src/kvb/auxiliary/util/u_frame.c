// Frames with their own pixel buffer.

#include "u_frame.h"

#include "u_format.h"

#include <stdlib.h>

static void
free_frame(kvb_frame *xf)
{
	free(xf->data);
	free(xf);
}

void
u_frame_allocate(uint32_t format, uint32_t width, uint32_t height, kvb_frame **holder)
{
	kvb_frame *xf = (kvb_frame *)calloc(1, sizeof(kvb_frame));
	if (xf == NULL) {
		return;
	}

	xf->width = width;
	xf->height = height;
	xf->format = format;
	u_format_size_for_dimensions(format, width, height, &xf->stride, &xf->size);

	// A format with no size still gets a one-byte buffer, so a frame that is handed out never has
	// a null data pointer.
	xf->data = (uint8_t *)malloc(xf->size > 0 ? xf->size : 1);
	if (xf->data == NULL) {
		free(xf);
		return;
	}
	// destroy is set only after both allocations have succeeded. free_frame releases the buffer
	// and the frame together.
	xf->destroy = free_frame;

	kvb_frame_reference(holder, xf);
}

// Frames with their own pixel buffer.
#pragma once

#include "kvb_compiler.h"
#include "kvb_frame.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

// A zeroed frame of that format and size with a pixel buffer of `size` bytes
// (not cleared), pointed to by *holder through kvb_frame_reference (a frame
// held before is released). When memory is short no frame is made and
// *holder is left as it was.
void
u_frame_allocate(uint32_t format, uint32_t width, uint32_t height, kvb_frame **holder);

KVB_EXTERN_C_END

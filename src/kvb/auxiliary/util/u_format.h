// Names and sizes of CPU frame formats.
#pragma once

#include "kvb_compiler.h"
#include "kvb_frame.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The format's name ("KVB_FORMAT_R8G8B8X8" ...), or null outside the table.
const char *
u_format_str(uint32_t format);

// Row stride (ceil(width / block width) x bytes per block) and frame size
// (ceil(height / block height) x stride). Not for KVB_FORMAT_MJPEG, which has
// no size; it and unknown formats give 0 and 0.
void
u_format_size_for_dimensions(uint32_t format, uint32_t width, uint32_t height, uint64_t *out_stride, uint64_t *out_size);

KVB_EXTERN_C_END

// The CPU path of the native-image view: opens a shared D3D11 image and
// copies it into a CPU frame, for OpenGL drivers without
// GL_EXT_memory_object_win32.
#pragma once

#include "kvb_compiler.h"
#include "kvb_frame.h"
#include "kvb_swapchain.h"

#include <stdbool.h>

KVB_EXTERN_C_BEGIN

// A new R8G8B8A8 frame with the image's pixels (8-bit RGBA and BGRA formats);
// false, logged, when the image cannot be opened, copied or converted.
bool
gui_native_d3d11_read(const kvb_image_native *image, kvb_frame **out_frame);

// Releases the device that the reads share (GUI thread, at its end).
void
gui_native_d3d11_shutdown(void);

KVB_EXTERN_C_END

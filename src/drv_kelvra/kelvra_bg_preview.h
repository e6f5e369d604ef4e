// The background preview: a small CPU copy of the part of the captured
// desktop behind a window, for the host's rear depth budget. Made on the
// capture's own device from its monitor-sized texture, once per capture
// generation: the window's rectangle clamped to the monitor is copied into a
// mip chain, the mips are generated (a box filter), the level that is at most
// 512 pixels each way is copied to one of two staging textures, and the other
// staging texture, written at the previous production, is read without
// waiting for the GPU. So the published picture is one generation behind
// the newest, and a production never stalls the caller.
#pragma once

#include "kvb_compiler.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;

struct kelvra_bg_preview;

// The producer on the device and its immediate context (both referenced).
// Null when out of memory.
struct kelvra_bg_preview *
kelvra_bg_preview_create(struct ID3D11Device *device, struct ID3D11DeviceContext *context);

void
kelvra_bg_preview_destroy(struct kelvra_bg_preview **preview_ptr);

// One production for the window's client rectangle relative to the monitor
// (may reach past it) from the monitor-sized B8G8R8A8 texture, stamped with
// generation. Does nothing for a generation already produced, a region of
// less than 8 pixels either way on the monitor, or after the targets could
// not be made (the producer is then off for good, with its line).
void
kelvra_bg_preview_produce(struct kelvra_bg_preview *preview,
                          struct ID3D11Texture2D *monitor_texture,
                          int32_t left,
                          int32_t top,
                          int32_t width,
                          int32_t height,
                          uint32_t monitor_width,
                          uint32_t monitor_height,
                          uint64_t generation);

// The last published picture (BGRA8, the pointer valid until the next
// production); false when none was published or the producer failed.
bool
kelvra_bg_preview_get(struct kelvra_bg_preview *preview, kvb_dp_background_preview *out);

KVB_EXTERN_C_END

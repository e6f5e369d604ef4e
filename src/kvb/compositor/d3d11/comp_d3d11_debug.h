// The D3D11 compositor's atlas preview for the debug GUI: the composed view
// atlas read back through a staging texture and pushed as a frame into the
// sink that the debug GUI attaches to the "Stereo Preview" variable. It costs
// nothing while no sink is attached or pushing is switched off.
//
// Threads: the compositor's frame thread creates, updates and destroys it;
// the debug GUI's thread attaches the sink (under the sink's mutex) and
// edits the push flag and period (plain values).
#pragma once

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_results.h"
#include "u_sink.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;

struct comp_d3d11_debug
{
	struct ID3D11Texture2D *staging; // R8G8B8A8_UNORM, width x height, CPU read
	uint32_t width;                  // pixels; follows the atlas when it is reallocated
	uint32_t height;
	struct u_sink_debug sink;        // "Stereo Preview"
	uint8_t *buffer;                 // width x height x 4 bytes, tightly packed
	uint64_t buffer_size;
	uint64_t frame_counter;
	bool push_enabled;               // "Push frames to debug GUI", default true
	int32_t push_period;             // "Push every N frames", default 2; 0 and 1 push every frame
	struct ID3D11Device *device;     // not referenced: the compositor outlives the preview
};

// KVB_ERROR_D3D when the staging texture cannot be made, KVB_ERROR_ALLOCATION
// when the buffer cannot be; nothing is left behind on failure.
kvb_result
comp_d3d11_debug_create(struct ID3D11Device *device,
                        uint32_t width,
                        uint32_t height,
                        struct comp_d3d11_debug **out_debug);

// Registers the push flag, the period and the sink view under the root
// "D3D11 Debug Readback". Nothing for NULL.
void
comp_d3d11_debug_register_vars(struct comp_d3d11_debug *debug);

// True when the preview exists, pushing is on and a sink is attached.
bool
comp_d3d11_debug_is_active(struct comp_d3d11_debug *debug);

// Counts the frame and pushes every N-th one: the whole atlas copied into
// the staging texture (re-made at the atlas's size when the atlas was
// reallocated), packed and pushed as an R8G8B8X8 frame stamped with the
// counter. Nothing while no sink is attached.
void
comp_d3d11_debug_update_preview(struct comp_d3d11_debug *debug,
                                struct ID3D11DeviceContext *context,
                                struct ID3D11Texture2D *atlas);

// Removes the variables, frees everything and clears the holder.
void
comp_d3d11_debug_destroy(struct comp_d3d11_debug **debug_ptr);

// Copies height rows of width x 4 bytes from rows row_pitch bytes apart into
// a tightly packed buffer (one block when the pitch is already tight).
void
comp_d3d11_debug_pack_rows(uint8_t *dst, const uint8_t *src, uint32_t width, uint32_t height, uint32_t row_pitch);

KVB_EXTERN_C_END

// Captures and diagnostic probes of the D3D11 native compositor: the atlas
// capture that the capture mailbox or a trigger file orders, the woven-frame
// capture and the weave probe behind trigger files in %TEMP%, the zone blink
// probe, and the repaint hash with its dropout detector. They only read back
// what was rendered, through staging copies on the presenting thread, under
// the compositor mutex; none changes what is presented.
#pragma once

#include "comp_d3d11_probe_logic.h"

#include <stdbool.h>
#include <stdint.h>

#ifndef __cplusplus
#error "C++ only"
#endif

#include <vector>

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;
struct ID3D11ShaderResourceView;
struct comp_d3d11_compositor;

// The repaint hash's state in the compositor (HVN_WEAVE_REPAINT_HASH).
struct d3d11_probe_state
{
	int64_t weaves;
	uint64_t app_sequence;
	uint64_t reference_sequence; // 0: no reference yet
	uint64_t app_hash;
	std::vector<uint8_t> app_pixels;
	std::vector<uint8_t> repaint_pixels;
	uint32_t app_width;
	uint32_t app_height;
	struct d3d11_dropout_state dropout;
	bool last_structural;
};

extern "C" {

// Reads the top-left min(texture, limit) area of a 4-byte RGBA8 or BGRA8
// texture back through a staging copy and writes it as a 4-channel PNG.
// Alpha is made opaque unless HVN_ATLAS_CAPTURE_RAW_ALPHA is set (read once);
// BGRA rows are written as RGBA. With an output size that differs from the
// copied one, the image is resampled bilinearly to it. False when nothing
// was written (no texture, a zero limit, an unsupported format, a failed
// copy or PNG write).
bool
d3d11_capture_texture_png(struct ID3D11Device *device,
                          struct ID3D11DeviceContext *context,
                          struct ID3D11Texture2D *texture,
                          uint32_t limit_width,
                          uint32_t limit_height,
                          uint32_t output_width,
                          uint32_t output_height,
                          const char *path);

// Reads the common top-left area of texture and width x height back, keeps
// its pixels (4 bytes each, packed, width x height of them; the area not
// covered by the texture stays zero) in out_pixels when given, and returns
// the FNV-1a hash of every fourth row and pixel. 0 when nothing was read.
uint64_t
d3d11_readback_hash(struct ID3D11Device *device,
                    struct ID3D11DeviceContext *context,
                    struct ID3D11Texture2D *texture,
                    uint32_t width,
                    uint32_t height,
                    uint8_t *out_pixels);

// Serves a pending capture order of exactly this mode (0 finished atlas,
// 1 after the projection pass) from the renderer's atlas, limited to the
// atlas content size; a mailbox order is completed with the result. The
// order is cleared either way.
void
d3d11_compositor_dispatch_capture(struct comp_d3d11_compositor *c, int32_t mode);

// Zero-copy frames: serves a pending order of any mode from the
// application's image view, limited to (and resampled up to) the content
// size. Legacy sessions have no content size: the capture fails.
void
d3d11_compositor_dispatch_capture_zerocopy(struct comp_d3d11_compositor *c, struct ID3D11ShaderResourceView *view);

// The atlas layout a capture reads: the last commit's weave layout when its
// view count and view size are non-zero, else the renderer's view size and
// tile grid (1 x 1 when unset). False when the view size is 0 or there is
// no renderer. compositor is a struct comp_d3d11_compositor.
bool
d3d11_atlas_capture_get_layout(void *compositor,
                               uint32_t *out_view_width,
                               uint32_t *out_view_height,
                               uint32_t *out_tile_columns,
                               uint32_t *out_tile_rows);

// Columns x view width by rows x view height from the same sources; false
// when any factor is 0.
bool
d3d11_compositor_get_atlas_content_size(struct comp_d3d11_compositor *c, uint32_t *out_width, uint32_t *out_height);

// In a weave, before the 2D composite: the weave probe (HVN_WEAVE_PROBE).
void
d3d11_weave_probe_before_composite(struct comp_d3d11_compositor *c, bool repaint);

// In a weave, after the 2D composite: the zone blink probe (under the
// output-device split only, with the bridge slot woven), the repaint hash
// and the woven capture. bail_code is the composite's bail code (0 when it
// composited or had nothing to do).
void
d3d11_weave_probes_after_composite(
    struct comp_d3d11_compositor *c, bool repaint, bool split, int32_t slot, int32_t bail_code);

} // extern "C"

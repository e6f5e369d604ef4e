// The D3D11 display processor of the simulated display: draws the view atlas
// in the current output mode into the render target the caller has bound,
// with HLSL compiled at creation. It can tint its output with a published zone
// mask (the "wish" tint), dump the mask as grid cells and encode its output to
// sRGB for a linear atlas.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11ShaderResourceView;
#else
typedef struct ID3D11Device ID3D11Device;
typedef struct ID3D11DeviceContext ID3D11DeviceContext;
typedef struct ID3D11ShaderResourceView ID3D11ShaderResourceView;
#endif

KVB_EXTERN_C_BEGIN

struct kvb_eye_positions;
struct sim_dp_d3d11;

// Creates the processor for device with the given output mode (which it
// re-applies to the plug-in). -22 for a missing out or device, -7 when
// allocation fails, -3 when a shader, the sampler or the constant buffer
// cannot be made (each logged at ERROR, the compiler's own message first).
kvb_result
sim_display_processor_d3d11_create(uint32_t output_mode, ID3D11Device *device, struct sim_dp_d3d11 **out_dp);

// Draws the atlas (tile_columns x tile_rows views) over a target of
// target_width x target_height pixels. Never fails; without a context or
// atlas view it draws nothing.
void
sim_dp_d3d11_process_atlas(struct sim_dp_d3d11 *dp,
                           ID3D11DeviceContext *context,
                           ID3D11ShaderResourceView *atlas,
                           uint32_t view_width,
                           uint32_t view_height,
                           uint32_t tile_columns,
                           uint32_t tile_rows,
                           uint32_t format,
                           uint32_t target_width,
                           uint32_t target_height);

bool
sim_dp_d3d11_get_predicted_eye_positions(struct sim_dp_d3d11 *dp, struct kvb_eye_positions *out);

bool
sim_dp_d3d11_get_display_dimensions(struct sim_dp_d3d11 *dp, float *out_width_m, float *out_height_m);

bool
sim_dp_d3d11_get_display_pixel_info(struct sim_dp_d3d11 *dp,
                                    uint32_t *out_width,
                                    uint32_t *out_height,
                                    int32_t *out_x,
                                    int32_t *out_y);

// Always 2: either encoding.
uint32_t
sim_dp_d3d11_query_atlas_encoding(struct sim_dp_d3d11 *dp);

// 1 declares a linear atlas: the output is then encoded to sRGB.
void
sim_dp_d3d11_set_atlas_encoding(struct sim_dp_d3d11 *dp, uint32_t encoding);

bool
sim_dp_d3d11_get_zone_caps(struct sim_dp_d3d11 *dp, void *caps);

// Takes a zone mask (R8, mask_width x mask_height) for the wish tint and the
// cell dump. False without context or view or for a zero size.
bool
sim_dp_d3d11_publish_local_zone_mask(struct sim_dp_d3d11 *dp,
                                     ID3D11DeviceContext *context,
                                     ID3D11ShaderResourceView *mask,
                                     uint32_t mask_width,
                                     uint32_t mask_height,
                                     int32_t screen_x,
                                     int32_t screen_y,
                                     uint32_t screen_width,
                                     uint32_t screen_height,
                                     uint64_t sequence);

bool
sim_dp_d3d11_clear_local_zone_mask(struct sim_dp_d3d11 *dp);

// Records nothing and draws nothing; the first call with a texture logs.
void
sim_dp_d3d11_set_background_2d(struct sim_dp_d3d11 *dp, void *texture, uint32_t width, uint32_t height);

bool
sim_dp_d3d11_set_window(struct sim_dp_d3d11 *dp, void *window);

bool
sim_dp_d3d11_get_scanout_caps(struct sim_dp_d3d11 *dp, void *scope);

// The host's forward horizon for the next weave (ns from the weave to the
// vblank that shows it; 0 unknown). The simulated eyes do not move between
// weave and scanout, so nothing is predicted with it; the first non-zero
// value is logged.
void
sim_dp_d3d11_set_forward_horizon(struct sim_dp_d3d11 *dp, uint64_t horizon_ns);

void
sim_dp_d3d11_destroy(struct sim_dp_d3d11 *dp);

KVB_EXTERN_C_END

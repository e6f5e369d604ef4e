// The workspace compose's device side beyond the round's entry point
// (multi_compositor_compose, comp_d3d11_service_workspace_round.h): the
// empty-workspace screen, the icon loader it uses and the compose's draw
// call, private to the service compositor.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_shaders.h"

#include <stddef.h>
#include <stdint.h>

// One draw of the blit pipeline into the combined atlas: the constants, the
// content (and HUD) views, the blend, depth test on or off and the scissor.
// The linearise constant buffer is bound as it was written for the round.
struct svc_compose_draw
{
	const svc_blit_cb *cb = nullptr;
	ID3D11ShaderResourceView *srv = nullptr;
	ID3D11ShaderResourceView *hud = nullptr;
	svc_blend blend = SVC_BLEND_ALPHA;
	bool depth_test = false;
	svc_rect_px scissor = {};
	ID3D11PixelShader *ps = nullptr; // null: the blit pixel shader
};

// False when the constants could not be written.
bool
svc_compose_draw_one(d3d11_service_system *sys, d3d11_multi_compositor *mc, const svc_compose_draw &d);

// A view of a private copy of the swapchain's image, made on the render
// device: copied now when the image has no keyed mutex or its mutex is free
// at once (key 0), else the last copy stays in use. Null until a copy was
// made, for an index beyond the swapchain's images or when the copy
// texture cannot be made. The cache's size is that of the copy.
ID3D11ShaderResourceView *
service_snapshot_swapchain_image(d3d11_service_system *sys,
                                 kvb_swapchain *xsc,
                                 uint32_t image_index,
                                 svc_image_copy *cache);

// Draws the logo and "No windows open" into every view tile of the cleared
// combined atlas. Needs the font atlas; the logo is loaded on first use.
void
multi_compositor_draw_empty_screen(d3d11_service_system *sys, d3d11_multi_compositor *mc);

// Decodes a PNG into an immutable RGBA8 texture view; the outputs are
// cleared first; false (one line naming the image) when it cannot.
bool
d3d11_icon_load_from_memory(ID3D11Device *device,
                            const void *data,
                            size_t size,
                            const char *name,
                            ID3D11ShaderResourceView **out_view,
                            uint32_t *out_width,
                            uint32_t *out_height);

// The empty screen's logo image: the PNG bytes the service carries
// (assets/halvorn_white.png). Test hooks: replace it (null: no logo) or
// restore the built-in one; either forgets a logo loaded before.
const void *
svc_empty_screen_logo_png(size_t *out_size);

void
svc_empty_screen_set_logo_png(const void *data, size_t size);

void
svc_empty_screen_restore_logo_png(void);


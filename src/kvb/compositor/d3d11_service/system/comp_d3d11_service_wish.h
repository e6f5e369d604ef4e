// The weave wish of a client: the zone mask its display processor was
// given (which parts of the window want 3D), and its withdrawal.
#pragma once

#include "kvb_compiler.h"

#include "comp_d3d11_service_pipeline_rules.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct d3d11_service_system;
struct d3d11_service_compositor;
struct ID3D11ShaderResourceView;

// A rectangle of mask pixels, right and bottom exclusive.
struct svc_mask_rect
{
	uint32_t left, top, right, bottom;
};

// A window rectangle (x, y, width, height) clipped to the w x h window and
// mapped onto the mask: outward for a 3D rectangle (every mask pixel it
// touches), inward for a flat one (only mask pixels it covers whole). False
// when nothing is left.
bool
svc_wish_map_rect(const struct svc_rect_i *r,
                  uint32_t window_w,
                  uint32_t window_h,
                  uint32_t mask_w,
                  uint32_t mask_h,
                  bool outward,
                  struct svc_mask_rect *out);

// The processor's zone capabilities, asked once per client and kept; null
// when it has none (asked again next time). Call it outside the render
// mutex: a processor may take long to answer.
const kvb_dp_zone_caps *
svc_dp_zone_caps_cached(struct d3d11_service_compositor *c, struct kvb_display_processor_d3d11 *dp);

// Draws the client's wish mask (1 where 3D is wished, 0 elsewhere) for a
// window_w x window_h window on the device of sys's mask: the mask's size in
// *mask_w, *mask_h and its view (owned by the client), or null. The same
// rectangles again give the same view without a redraw or a new generation.
struct ID3D11ShaderResourceView *
service_update_zone_wish_mask(struct d3d11_service_system *sys,
                              struct d3d11_service_compositor *c,
                              struct kvb_display_processor_d3d11 *dp,
                              const struct svc_rect_i *rects_3d,
                              uint32_t n_3d,
                              const struct svc_rect_i *flat,
                              uint32_t n_flat,
                              uint32_t window_w,
                              uint32_t window_h,
                              uint32_t *mask_w,
                              uint32_t *mask_h);

// After every accepted weave-wish publication: on a processor whose zones
// are one 1 x 1 grid, a wish that asks for 3D while the panel stays 2D for
// SVC_WISH_WATCHDOG_SUBMITS submits is rejected, withdrawn and replaced by
// the whole-panel 3D request. Fires at most once per client.
void
service_weave_wish_watchdog(struct d3d11_service_system *sys,
                            struct d3d11_service_compositor *c,
                            struct kvb_display_processor_d3d11 *dp,
                            const struct svc_rect_i *rects_3d,
                            uint32_t n_3d,
                            const struct svc_rect_i *flat,
                            uint32_t n_flat);

#define SVC_WISH_WATCHDOG_SUBMITS 120u

// A present-owner's weave wish: the 3D rectangles of its submit against
// the frame's flat rectangles and its latched flat screen regions, drawn
// into the mask and published to dp (the caller holds the render mutex).
// Nothing while the workspace is active or without the lease; no 3D
// rectangle, or hardware 2D asked by the client, withdraws the wish. A
// refused publication falls back to the whole-panel 3D request, once.
void
service_weave_publish_wish(struct d3d11_service_system *sys,
                           struct d3d11_service_compositor *c,
                           struct kvb_display_processor_d3d11 *dp,
                           void *window,
                           const struct svc_rect_i *rects_3d,
                           uint32_t n_3d,
                           const struct svc_rect_i *flat,
                           uint32_t n_flat,
                           uint32_t window_w,
                           uint32_t window_h);

// Only while a wish is published: clears the processor's zone mask when it
// offers that, forgets the wish (published, watchdog) and logs why.
void
service_weave_wish_withdraw(struct d3d11_service_system *sys,
                            struct d3d11_service_compositor *c,
                            struct kvb_display_processor_d3d11 *dp,
                            const char *reason);

// A committed frame's zone wish: the zone-3D rectangles of a zones frame
// drawn into the mask and published to the processor that carries the
// client's wish (under the render mutex); the first frame without zones
// withdraws a published wish. A refusal falls back, once per client, to
// the whole-panel 3D request.
void
service_update_zone_wish_publish(struct d3d11_service_system *sys,
                                 struct d3d11_service_compositor *c,
                                 bool zones_frame);

KVB_EXTERN_C_END

// What swapchains and frame end use of the session lifecycle, view location,
// spaces and the native compositors. The definitions live with their owners;
// oxr_frame_deps_pending.c holds the forms used until those land.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_defines.h"
#include "oxr_frame_structs.h"
#include "oxr_logger.h"
#include "oxr_session.h"
#include "oxr_system.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;
struct oxr_space;
struct kvb_device;
struct kvb_compositor_native;

/*
 *
 * Session lifecycle.
 *
 */

// The compositor's formats for xrEnumerateSwapchainFormats (two-call idiom).
XrResult
oxr_session_enumerate_formats(struct oxr_logger *log,
                              struct oxr_session *sess,
                              uint32_t formatCapacityInput,
                              uint32_t *formatCountOutput,
                              int64_t *formats);

// The application window's metrics, at most 50 ms old.
bool
oxr_session_get_window_metrics_cached(struct oxr_session *sess, kvb_dp_window_metrics *out_metrics);

/*
 *
 * View location and spaces.
 *
 */

// Up to 8 views of the session at the display time in the compositor frame,
// without touching what xrLocateViews last recorded. Returns 0 with the
// count written, non-zero on failure.
int
oxr_session_locate_views_for_layers(struct oxr_logger *log,
                                    struct oxr_session *sess,
                                    XrTime display_time,
                                    uint32_t *out_count,
                                    kvb_layer_frame_view out_views[KVB_MAX_VIEWS]);

// Where a device is, seen from a space, at a time.
XrResult
oxr_space_locate_device(struct oxr_logger *log,
                        struct kvb_device *xdev,
                        struct oxr_space *spc,
                        XrTime time,
                        kvb_space_relation *out_relation);

// The space's offset; for a VIEW space composed onto the session's
// located-view centre.
void
oxr_space_effective_offset(struct oxr_space *spc, kvb_pose *out_pose);

// The space is a VIEW reference space.
bool
oxr_space_is_view_reference(const struct oxr_space *spc);

// The native mask object behind a local-3D-zone mask handle.
void *
oxr_local_3d_zone_mask_native(XrLocal3DZoneMaskHVN mask);

// The rectangle that the session's last xrLocateViews recorded for a zone id.
bool
oxr_session_find_located_zone(const struct oxr_session *sess, uint32_t zone_id, XrRect2Di *out_rect);

/*
 *
 * Native compositors' direct functions.
 *
 */

void
comp_d3d11_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask);
void
comp_d3d12_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask);
void
comp_vk_native_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask);
void
comp_gl_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask);

void
comp_d3d11_compositor_set_content_bounds(
    struct kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);
void
comp_vk_native_compositor_set_content_bounds(
    struct kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);
void
comp_d3d12_compositor_set_content_bounds(
    struct kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);

void
comp_d3d11_compositor_set_content_mask(struct kvb_compositor_native *xcn,
                                       const uint8_t *cells,
                                       uint32_t width,
                                       uint32_t height,
                                       uint32_t stride,
                                       float margin,
                                       uint64_t time_ns);
void
comp_vk_native_compositor_set_content_mask(struct kvb_compositor_native *xcn,
                                           const uint8_t *cells,
                                           uint32_t width,
                                           uint32_t height,
                                           uint32_t stride,
                                           float margin,
                                           uint64_t time_ns);
void
comp_d3d12_compositor_set_content_mask(struct kvb_compositor_native *xcn,
                                       const uint8_t *cells,
                                       uint32_t width,
                                       uint32_t height,
                                       uint32_t stride,
                                       float margin,
                                       uint64_t time_ns);

bool
comp_d3d11_compositor_get_view_size(struct kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);
bool
comp_d3d12_compositor_get_view_size(struct kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);
bool
comp_vk_native_compositor_get_view_size(struct kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);
bool
comp_gl_compositor_get_view_size(struct kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);

KVB_EXTERN_C_END

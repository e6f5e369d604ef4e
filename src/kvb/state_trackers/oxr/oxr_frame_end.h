// xrEndFrame's body: the frame checks, verification of every submitted
// layer, the layer records handed to the compositor, display zones, content
// hints and the per-view size tracking after commit.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "oxr_event.h"
#include "oxr_extension_structs.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_session.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;
struct oxr_space;
struct kvb_device;

// The whole of xrEndFrame after the entry point's own checks.
XrResult
oxr_session_frame_end(struct oxr_logger *log, struct oxr_session *sess, const XrFrameEndInfo *frameEndInfo);

// Frees what frame end keeps for the session (the content-mask buffers).
void
oxr_session_frame_end_fini(struct oxr_session *sess);

/*
 *
 * Layer verification.
 *
 */

XrResult
verify_projection_layer(struct oxr_logger *log,
                        struct oxr_session *sess,
                        uint32_t layer_index,
                        const XrCompositionLayerProjection *proj,
                        struct kvb_device *head);
XrResult
verify_quad_layer(struct oxr_logger *log, struct oxr_session *sess, uint32_t layer_index, const XrCompositionLayerQuad *quad);
XrResult
verify_cylinder_layer(struct oxr_logger *log,
                      struct oxr_session *sess,
                      uint32_t layer_index,
                      const XrCompositionLayerCylinderKHR *cylinder);
XrResult
verify_equirect2_layer(struct oxr_logger *log,
                       struct oxr_session *sess,
                       uint32_t layer_index,
                       const XrCompositionLayerEquirect2KHR *equirect);
XrResult
verify_window_space_layer(struct oxr_logger *log, struct oxr_session *sess, uint32_t layer_index, const void *layer);
XrResult
verify_local_2d_layer(struct oxr_logger *log, struct oxr_session *sess, uint32_t layer_index, const void *layer);

// Pose errors of layer verification: the first 20 are printed, then at most
// one per second, the next printed one carrying the count of those held back.
// Returns result.
XrResult
oxr_report_layer_error(struct oxr_logger *log, XrResult result, const char *fmt, ...) U_LOG_PRINTF(3, 4);

// The layer pose relative to the head device (the compositor frame); false
// when the head device cannot be located in the space (outside the VIEW
// space fallback).
bool
oxr_session_layer_pose_in_compositor_frame(struct oxr_logger *log,
                                           struct oxr_session *sess,
                                           struct oxr_space *spc,
                                           const XrPosef *pose,
                                           XrTime app_display_time,
                                           kvb_pose *out_pose);

// Fills one view entry of a projection or zone-3D record; false leaves the
// whole layer out.
bool
oxr_fill_projection_views(struct oxr_logger *log,
                          struct oxr_session *sess,
                          const XrCompositionLayerProjection *proj,
                          XrTime app_display_time,
                          kvb_layer_data *data,
                          struct kvb_swapchain *swapchains[KVB_MAX_VIEWS]);

// The record header every layer shares.
void
oxr_layer_data_header(kvb_layer_data *data,
                      enum kvb_layer_type type,
                      int64_t display_time_ns,
                      XrCompositionLayerFlags layer_flags,
                      bool view_space);

// A compositor result of a layer operation as the OpenXR result, setting the
// lost flag on -1.
XrResult
oxr_layer_call_result(struct oxr_logger *log, struct oxr_session *sess, kvb_result kret, const char *call);

/*
 *
 * Display zones, content hints and view sizes.
 *
 */

XrResult
verify_zones_frame(struct oxr_session *sess,
                   struct oxr_logger *log,
                   const XrFrameEndInfo *frameEndInfo,
                   bool *out_is_zones_frame,
                   void **out_wish_mask);

// Hands the wish mask of a zones frame to the session's native compositors.
void
oxr_session_set_zone_wish_mask(struct oxr_session *sess, void *mask);

// Zone-3D submission; *out_reached is set when the compositor accepted it.
XrResult
submit_zone_3d_layer(struct oxr_session *sess,
                     struct kvb_compositor *xc,
                     struct oxr_logger *log,
                     const XrCompositionLayerProjection *proj,
                     struct kvb_device *head,
                     XrTime app_display_time,
                     int64_t display_time_ns,
                     bool *out_reached);

// The feather of a zone: min(feather, half the smaller side) when above 0,
// else 0.
float
oxr_zone_feather(const XrDisplayZoneFeatherHVN *feather, const XrRect2Di *rect);

// What the content bounds hand to the compositor: x0, y0, x1, y1 in [0, 1],
// or all 0 (a clear). False for unusable bounds (which also clear).
bool
oxr_content_bounds_compute(const XrContentBoundsHVN *bounds, float out_rect[4]);

// Copies a usable mask packed into the session's next buffer. Returns the
// buffer to hand over, or null for a clear; *out_usable is false for a mask
// that cannot be used.
const uint8_t *
oxr_content_mask_pack(struct oxr_session *sess, const XrContentMaskHVN *mask, bool *out_usable, float *out_margin);

void
oxr_session_frame_end_content_bounds(struct oxr_session *sess, const XrFrameEndInfo *frameEndInfo);

void
oxr_session_frame_end_content_mask(struct oxr_session *sess, const XrFrameEndInfo *frameEndInfo);

// The per-view size from window metrics for a rendering mode.
bool
oxr_view_size_from_window_metrics(const kvb_rendering_mode *mode,
                                  const kvb_dp_window_metrics *metrics,
                                  bool legacy,
                                  uint32_t *out_width,
                                  uint32_t *out_height);

// Records a new per-view size in the system's live record; true when a
// views-changed event is due (at most one per second).
bool
oxr_system_views_change_update(struct oxr_live_views *live_views,
                               const XrViewConfigurationView *views,
                               uint32_t view_count,
                               uint32_t width,
                               uint32_t height,
                               int64_t now_ns,
                               bool live,
                               struct oxr_views_change_counters *out_stats);

// The tracking that runs after a committed frame.
void
oxr_session_track_view_size(struct oxr_logger *log, struct oxr_session *sess);

KVB_EXTERN_C_END

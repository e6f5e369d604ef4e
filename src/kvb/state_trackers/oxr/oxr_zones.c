// Display zones, content hints and the per-view size tracking of xrEndFrame.
#include "oxr_canvas.h"
#include "oxr_verify.h"
#include "oxr_comp_path.h"
#include "oxr_event.h"
#include "oxr_zone_mask.h"
#include "oxr_frame_end.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_space.h"
#include "oxr_swapchain.h"
#include "oxr_system.h"
#include "oxr_view_rig.h"

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_system.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// Reads HVN_VIEWS_CHANGE_EVENT once, defaulting to true. It only gates pushing the views-changed
// event; the change counters are updated either way.
DEBUG_GET_ONCE_BOOL_OPTION(views_change_event, "HVN_VIEWS_CHANGE_EVENT", true)

#define CONTENT_MASK_MAX_SIDE 512u

//! Zone-chained projection layers one frame may carry.
#define MAX_ZONES_PER_FRAME 32u

static bool
session_in_service_mode(const struct oxr_session *sess)
{
	// Service mode comes from the system compositor's info; a missing system compositor counts as
	// not in service mode.
	const struct kvb_system_compositor *xsysc = sess->sys->inst->xsysc;
	return xsysc != NULL && xsysc->info.is_service;
}

/*
 *
 * Zones frame.
 *
 */

XrResult
verify_zones_frame(struct oxr_session *sess,
                   struct oxr_logger *log,
                   const XrFrameEndInfo *frameEndInfo,
                   bool *out_is_zones_frame,
                   void **out_wish_mask)
{
	*out_is_zones_frame = false;
	*out_wish_mask = NULL;

	// This frame's zone ids and rects, kept to check for duplicates and to compare against located
	// zones; it holds at most MAX_ZONES_PER_FRAME entries.
	struct
	{
		uint32_t id;
		XrRect2Di rect;
	} zones[MAX_ZONES_PER_FRAME];
	uint32_t zone_count = 0;
	uint32_t projection_count = 0;
	bool have_zoneless = false;
	uint32_t first_zoneless = 0;

	// Null and non-projection layers are ignored. The index of the first projection layer without
	// a zone is kept, because only the all-or-none check below can decide whether that is an
	// error.
	for (uint32_t i = 0; i < frameEndInfo->layerCount; i++) {
		const XrCompositionLayerBaseHeader *layer = frameEndInfo->layers[i];
		if (layer == NULL || layer->type != XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
			continue;
		}
		projection_count++;
		const XrDisplayZoneHVN *zone = oxr_find_in_chain(layer->next, XR_TYPE_DISPLAY_ZONE_HVN);
		if (zone == NULL) {
			if (!have_zoneless) {
				have_zoneless = true;
				first_zoneless = i;
			}
			continue;
		}
		// Checked before the write, so a 33rd zone-chained layer fails the frame instead of
		// overflowing the table.
		if (zone_count == MAX_ZONES_PER_FRAME) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "(frameEndInfo->layers[%u]) more than %u zone-chained projection layers in this "
			                     "frame (maxZones3D)",
			                     i, MAX_ZONES_PER_FRAME);
		}
		// A zero or negative width or height fails the frame, so a zone always covers at least one
		// pixel.
		if (zone->rect.extent.width <= 0 || zone->rect.extent.height <= 0) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "(frameEndInfo->layers[%u]) zone %u rect extent {%d, %d} must be positive", i,
			                     zone->zoneId, zone->rect.extent.width, zone->rect.extent.height);
		}
		// The id check is a quadratic scan, bounded by the 32-entry table.
		for (uint32_t z = 0; z < zone_count; z++) {
			if (zones[z].id == zone->zoneId) {
				return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
				                     "(frameEndInfo->layers[%u]) duplicate zoneId %u among this frame's 3D zones", i,
				                     zone->zoneId);
			}
		}
		zones[zone_count].id = zone->zoneId;
		zones[zone_count].rect = zone->rect;
		zone_count++;
	}
	(void)projection_count;

	const XrDisplayZonesFrameEndInfoHVN *info =
	    oxr_find_in_chain(frameEndInfo->next, XR_TYPE_DISPLAY_ZONES_FRAME_END_INFO_HVN);

	// A frame with no zone-chained layers is an ordinary frame: the outputs stay false and NULL,
	// and a chained frame-end info is ignored with one warning per session.
	if (zone_count == 0) {
		if (info != NULL && !sess->frame_end.warned_zones_info_inert) {
			sess->frame_end.warned_zones_info_inert = true;
			oxr_log_warn(log, "XrDisplayZonesFrameEndInfoHVN chained on a zero-zone frame — inert (one-time warning)");
		}
		return XR_SUCCESS;
	}

	// All or none: for example, two zone-chained layers plus one plain projection layer fail the
	// frame, naming the plain layer's index.
	if (have_zoneless) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(frameEndInfo->layers[%u]) zones frame (%u zone-chained projection layers) but this "
		                     "projection layer carries no XrDisplayZoneHVN chain (all-or-none)",
		                     first_zoneless, zone_count);
	}
	// Zones need a native compositor path, an application-supplied window or service mode;
	// anything else fails validation.
	if (!oxr_comp_path_is_native(sess) && !sess->has_external_window && !session_in_service_mode(sess)) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(frameEndInfo->layers) zone-chained projection layers require a session created with a "
		                     "window binding extension");
	}

	if (info != NULL) {
		if (info->wishMask != NULL) {
			// The wish mask must be a live local-3D-zone handle whose parent is this session
			// before its native object is fetched.
			const struct oxr_handle_base *hb = (const struct oxr_handle_base *)oxr_handle_address((uint64_t)info->wishMask);
			if (!oxr_handle_is_live_value((uint64_t)info->wishMask, OXR_XR_DEBUG_L3DZONE) || hb->parent != &sess->handle) {
				return oxr_log_error(log, XR_ERROR_HANDLE_INVALID,
				                     "(frameEndInfo->next...wishMask) mask does not belong to this session");
			}
			*out_wish_mask = oxr_local_3d_zone_mask_native(info->wishMask);
		}
		// Validation only warns: each rect is compared with the one last located for its id, and a
		// zone never located is skipped. Each kind of warning appears once per session, and the
		// frame is still accepted.
		if ((info->flags & XR_DISPLAY_ZONES_VALIDATE_BIT_HVN) != 0) {
			for (uint32_t z = 0; z < zone_count; z++) {
				XrRect2Di located;
				if (!oxr_zone_table_find(&sess->views.zones, zones[z].id, &located)) {
					if (!sess->frame_end.warned_zone_never_located) {
						sess->frame_end.warned_zone_never_located = true;
						oxr_log_warn(log,
						             "Display-zones validate: zone %u submitted but never located — stale "
						             "framing (one-time warning)",
						             zones[z].id);
					}
					continue;
				}
				const XrRect2Di *s = &zones[z].rect;
				// Compares offset and extent byte for byte, so any difference in the four integers
				// counts as a mismatch.
				if (memcmp(&located, s, sizeof(located)) != 0 && !sess->frame_end.warned_zone_mismatch) {
					sess->frame_end.warned_zone_mismatch = true;
					oxr_log_warn(log,
					             "Display-zones validate: zone %u submit rect {%d,%d %dx%d} != locate rect "
					             "{%d,%d %dx%d} — one frame mis-framed (one-time warning)",
					             zones[z].id, s->offset.x, s->offset.y, s->extent.width, s->extent.height,
					             located.offset.x, located.offset.y, located.extent.width, located.extent.height);
				}
			}
		}
	}

	*out_is_zones_frame = true;
	return XR_SUCCESS;
}

void
oxr_session_set_zone_wish_mask(struct oxr_session *sess, void *mask)
{
	// The chosen wish mask, which may be NULL, goes to the compositor path with the zone frame.
	oxr_comp_path_zone_frame(sess, mask);
}

/*
 *
 * Zone-3D submission.
 *
 */

float
oxr_zone_feather(const XrDisplayZoneFeatherHVN *feather, const XrRect2Di *rect)
{
	// The negated test also turns NaN into 0, since NaN > 0 is false.
	if (feather == NULL || !(feather->feather > 0.f)) {
		return 0.f;
	}
	// Capped at half the shorter side. For example, a 100x40 rect with feather 30 has side 40 and
	// half 20, so the result is 20.
	int32_t side = rect->extent.width < rect->extent.height ? rect->extent.width : rect->extent.height;
	float half = 0.5f * (float)side;
	return feather->feather < half ? feather->feather : half;
}

XrResult
submit_zone_3d_layer(struct oxr_session *sess,
                     struct kvb_compositor *xc,
                     struct oxr_logger *log,
                     const XrCompositionLayerProjection *proj,
                     struct kvb_device *head,
                     XrTime app_display_time,
                     int64_t display_time_ns,
                     bool *out_reached)
{
	kvb_layer_data data;
	// The header marks the layer as zone-3D and records whether its space is view-referenced.
	oxr_layer_data_header(&data, KVB_LAYER_ZONE_3D, display_time_ns, proj->layerFlags,
	                      oxr_space_is_view_reference((struct oxr_space *)oxr_handle_address((uint64_t)proj->space)));
	struct kvb_swapchain *swapchains[KVB_MAX_VIEWS] = {0};
	// When the projection views cannot be filled, the layer is skipped without error and
	// out_reached is left unchanged.
	if (!oxr_fill_projection_views(log, sess, proj, app_display_time, &data, swapchains)) {
		return XR_SUCCESS;
	}

	// Verification made sure every projection layer of a zones frame has one.
	const XrDisplayZoneHVN *zone = oxr_find_in_chain(proj->next, XR_TYPE_DISPLAY_ZONE_HVN);
	// The feather is looked up on the zone structure's own chain, not the layer's.
	const XrDisplayZoneFeatherHVN *feather = oxr_find_in_chain(zone->next, XR_TYPE_DISPLAY_ZONE_FEATHER_HVN);
	data.zone_3d.zone_rect.x = zone->rect.offset.x;
	data.zone_3d.zone_rect.y = zone->rect.offset.y;
	data.zone_3d.zone_rect.w = zone->rect.extent.width;
	data.zone_3d.zone_rect.h = zone->rect.extent.height;
	data.zone_3d.zone_id = zone->zoneId;
	data.zone_3d.feather = oxr_zone_feather(feather, &zone->rect);

	// A compositor without a zone-3D entry point drops these layers and warns once per session;
	// out_reached stays as it was.
	if (xc->layer_zone_3d == NULL) {
		if (!sess->frame_end.warned_zone_3d_dropped) {
			sess->frame_end.warned_zone_3d_dropped = true;
			oxr_log_warn(log, "Zone-3D layers are not consumed by this compositor yet — dropping (one-time warning)");
		}
		return XR_SUCCESS;
	}
	kvb_result kret = kvb_comp_layer_zone_3d(xc, head, swapchains, &data);
	*out_reached = kret == KVB_SUCCESS;
	return oxr_layer_call_result(log, sess, kret, "kvb_comp_layer_zone_3d");
}

/*
 *
 * Content hints.
 *
 */

static float
clamp01(float v)
{
	return v < 0.f ? 0.f : v > 1.f ? 1.f : v;
}

bool
oxr_content_bounds_compute(const XrContentBoundsHVN *b, float out_rect[4])
{
	// All zeros is the default result; it is kept whenever the bounds are rejected or collapse.
	out_rect[0] = out_rect[1] = out_rect[2] = out_rect[3] = 0.f;
	// Non-finite values and non-positive sizes are rejected, and the function returns false.
	if (!isfinite(b->x) || !isfinite(b->y) || !isfinite(b->width) || !isfinite(b->height) || !(b->width > 0.f) ||
	    !(b->height > 0.f)) {
		return false;
	}
	float margin = b->margin;
	// Margin is forced into [0, 0.5]: non-finite or negative becomes 0, and larger values become
	// 0.5.
	if (!isfinite(margin) || margin < 0.f) {
		margin = 0.f;
	}
	if (margin > 0.5f) {
		margin = 0.5f;
	}
	// Each edge is widened by the margin and then clamped to [0, 1]. For example, x 0.1, width 0.5
	// and margin 0.2 give x0 = clamp(-0.1) = 0 and x1 = clamp(0.8) = 0.8.
	float x0 = clamp01(b->x - margin);
	float y0 = clamp01(b->y - margin);
	float x1 = clamp01(b->x + b->width + margin);
	float y1 = clamp01(b->y + b->height + margin);
	// A rect that collapses after clamping stays all zeros but still returns true. For example, x
	// 1.2 gives x0 = x1 = 1.
	if (x0 < x1 && y0 < y1) {
		out_rect[0] = x0;
		out_rect[1] = y0;
		out_rect[2] = x1;
		out_rect[3] = y1;
	}
	return true;
}

static void
send_content_bounds(struct oxr_session *sess, const float r[4], uint64_t time_ns)
{
	oxr_comp_path_content_bounds(sess, r[0], r[1], r[2], r[3], time_ns);
}

void
oxr_session_frame_end_content_bounds(struct oxr_session *sess, const XrFrameEndInfo *frameEndInfo)
{
	const XrContentBoundsHVN *b = oxr_find_in_chain(frameEndInfo->next, XR_TYPE_CONTENT_BOUNDS_HVN);
	if (b == NULL) {
		return;
	}
	uint64_t now = (uint64_t)os_monotonic_get_ns();
	float r[4];
	// Unusable bounds are still sent, as the all-zero rect, and only the first such frame of a
	// session warns.
	if (!oxr_content_bounds_compute(b, r) && !sess->frame_end.warned_bounds_unusable) {
		sess->frame_end.warned_bounds_unusable = true;
		U_LOG_W("XrContentBoundsHVN: bounds {%f, %f, %f, %f} unusable - the rear-depth analysis falls back to the "
		        "whole window (one-time warning)",
		        b->x, b->y, b->width, b->height);
	}
	send_content_bounds(sess, r, now);
}

const uint8_t *
oxr_content_mask_pack(struct oxr_session *sess, const XrContentMaskHVN *m, bool *out_usable, float *out_margin)
{
	*out_margin = 0.f;
	*out_usable = m->cells != NULL && m->width >= 1 && m->width <= CONTENT_MASK_MAX_SIDE && m->height >= 1 &&
	              m->height <= CONTENT_MASK_MAX_SIDE && m->strideBytes >= m->width;
	if (!*out_usable) {
		return NULL;
	}
	float margin = m->margin;
	*out_margin = (!isfinite(margin) || margin < 0.f) ? 0.f : margin;

	struct oxr_frame_end_state *fe = &sess->frame_end;
	// Two buffers are used in turn (0, 1, 0, ...), so the pointer returned by one call stays
	// intact through the next call and is overwritten by the one after.
	uint32_t index = fe->mask_index;
	fe->mask_index = (fe->mask_index + 1) % 2;
	size_t size = (size_t)m->width * m->height;
	// A buffer only grows. If realloc fails, the old buffer and its capacity are kept, NULL is
	// returned, and out_usable stays true.
	if (fe->mask_capacity[index] < size) {
		uint8_t *grown = realloc(fe->mask_buffers[index], size);
		if (grown == NULL) {
			return NULL;
		}
		fe->mask_buffers[index] = grown;
		fe->mask_capacity[index] = size;
	}
	uint8_t *dst = fe->mask_buffers[index];
	uint64_t content = 0;
	// Rows are copied without their stride padding, so the packed buffer's stride equals width.
	for (uint32_t row = 0; row < m->height; row++) {
		const uint8_t *src = m->cells + (size_t)row * m->strideBytes;
		uint8_t *out = dst + (size_t)row * m->width;
		for (uint32_t col = 0; col < m->width; col++) {
			out[col] = src[col];
			content += src[col] != 0;
		}
	}
	// A mask with no non-zero cell returns NULL, the same as no mask.
	return content > 0 ? dst : NULL;
}

void
oxr_session_frame_end_content_mask(struct oxr_session *sess, const XrFrameEndInfo *frameEndInfo)
{
	const XrContentMaskHVN *m = oxr_find_in_chain(frameEndInfo->next, XR_TYPE_CONTENT_MASK_HVN);
	if (m == NULL) {
		return;
	}
	uint64_t now = (uint64_t)os_monotonic_get_ns();
	bool usable = false;
	float margin = 0.f;
	const uint8_t *cells = oxr_content_mask_pack(sess, m, &usable, &margin);
	if (!usable && !sess->frame_end.warned_mask_unusable) {
		sess->frame_end.warned_mask_unusable = true;
		U_LOG_W("XrContentMaskHVN: %ux%u stride %u cells %p unusable (dims must be 1..%u and strideBytes >= width) "
		        "- the rear-depth analysis falls back to the content bounds (one-time warning)",
		        m->width, m->height, m->strideBytes, (const void *)m->cells, CONTENT_MASK_MAX_SIDE);
	}
	// Without packed cells, the size and margin sent are zeroed, so the compositor gets an empty
	// mask.
	uint32_t w = cells != NULL ? m->width : 0;
	uint32_t h = cells != NULL ? m->height : 0;
	if (cells == NULL) {
		margin = 0.f;
	}
	// Width is passed as the stride because the packed buffer has no padding.
	oxr_comp_path_content_mask(sess, cells, w, h, w, margin, now);
}

/*
 *
 * View-size tracking.
 *
 */

bool
oxr_view_size_from_window_metrics(const kvb_rendering_mode *mode,
                                  const kvb_dp_window_metrics *metrics,
                                  bool legacy,
                                  uint32_t *out_width,
                                  uint32_t *out_height)
{
	// Legacy mode or invalid or zero-sized metrics give no size, so the caller leaves its outputs
	// at zero.
	if (legacy || !metrics->valid || metrics->window_pixel_width == 0 || metrics->window_pixel_height == 0) {
		return false;
	}
	// The float product is truncated, and a product of 0 falls back to the unscaled size. For
	// example, 1920 x 0.5 gives 960, while 1920 x 0.0001 truncates to 0 and gives 1920.
	uint32_t w = (uint32_t)((float)metrics->window_pixel_width * mode->view_scale_x);
	uint32_t h = (uint32_t)((float)metrics->window_pixel_height * mode->view_scale_y);
	*out_width = w != 0 ? w : metrics->window_pixel_width;
	*out_height = h != 0 ? h : metrics->window_pixel_height;
	return true;
}

bool
oxr_system_views_change_update(struct oxr_live_views *lv,
                               const XrViewConfigurationView *views,
                               uint32_t view_count,
                               uint32_t width,
                               uint32_t height,
                               int64_t now_ns,
                               bool live,
                               struct oxr_views_change_counters *out_stats)
{
	// These inputs return before the mutex is taken, so out_stats is left untouched.
	if (!live || width == 0 || height == 0 || view_count == 0) {
		return false;
	}
	bool emit = false;
	struct oxr_views_change_record *rec = &lv->changes;
	os_mutex_lock(&lv->mutex);
	// The incoming size is first capped by view 0's maximum and then stored as the last size.
	if (width > views[0].maxImageRectWidth) {
		width = views[0].maxImageRectWidth;
	}
	if (height > views[0].maxImageRectHeight) {
		height = views[0].maxImageRectHeight;
	}
	// The first observation only records the size. Each later change counts one edge and sets each
	// view's recommended size, capped by that view's maximum, for at most OXR_MAX_VIEWS views.
	if (lv->last_width != 0 && (lv->last_width != width || lv->last_height != height)) {
		uint32_t n = view_count < OXR_MAX_VIEWS ? view_count : OXR_MAX_VIEWS;
		for (uint32_t v = 0; v < n; v++) {
			lv->views[v] = views[v];
			lv->views[v].recommendedImageRectWidth =
			    width < views[v].maxImageRectWidth ? width : views[v].maxImageRectWidth;
			lv->views[v].recommendedImageRectHeight =
			    height < views[v].maxImageRectHeight ? height : views[v].maxImageRectHeight;
		}
		rec->edges++;
		lv->valid = true;
		rec->pending = true;
	}
	lv->last_width = width;
	lv->last_height = height;
	// At most one event per second: edges arriving in between stay pending and merge. For example,
	// edges at 5.0 s, 5.2 s and 5.4 s emit at 5.0 s, then once at the first call after 6.0 s. That
	// gives edges 3, emissions 2, suppressed 1.
	if (rec->pending && now_ns - rec->last_emit_ns > 999999999LL) {
		rec->emissions++;
		rec->pending = false;
		rec->suppressed = rec->edges - rec->emissions;
		rec->last_emit_ns = now_ns;
		emit = true;
	}
	// The counters are copied while the mutex is held, so they form one consistent snapshot.
	out_stats->edges = rec->edges;
	out_stats->emitted = rec->emissions;
	out_stats->suppressed = rec->suppressed;
	out_stats->last_width = lv->last_width;
	out_stats->last_height = lv->last_height;
	os_mutex_unlock(&lv->mutex);
	return emit;
}

static bool
session_view_size(struct oxr_session *sess, uint32_t *out_w, uint32_t *out_h)
{
	uint32_t w = 0, h = 0;
	// The compositor path is asked first. The fallback applies only to non-native, non-bridge
	// service sessions and uses the head's current rendering mode and the cached window metrics.
	bool got = oxr_comp_path_view_size(sess, &w, &h);
	if (!got && !oxr_comp_path_is_native(sess) && !sess->bridge && session_in_service_mode(sess)) {
		const struct kvb_system_devices *xsysd = sess->sys->inst->xsysd;
		const struct kvb_device *head = xsysd != NULL ? xsysd->static_roles.head : NULL;
		// A missing head, a missing hmd or a current mode index outside the mode table gives no
		// size.
		if (head == NULL || head->hmd == NULL || head->hmd->current_rendering_mode >= head->rendering_mode_count) {
			return false;
		}
		kvb_dp_window_metrics metrics;
		if (!oxr_session_get_window_metrics_cached(sess, &metrics)) {
			return false;
		}
		got = oxr_view_size_from_window_metrics(&head->rendering_modes[head->hmd->current_rendering_mode],
		                                        &metrics, sess->sys->inst->xsysc->info.legacy_compromise, &w, &h);
	}
	*out_w = w;
	*out_h = h;
	return got;
}

void
oxr_session_track_view_size(struct oxr_logger *log, struct oxr_session *sess)
{
	struct oxr_instance *inst = sess->sys->inst;
	const bool zone_ext = inst->extensions.HVN_local_3d_zone;
	const bool live = inst->extensions.EXT_view_configuration_views_change && oxr_views_change_live_enabled();
	// Without the zone extension and without live views-change, or without a native compositor, no
	// size is tracked.
	if ((!zone_ext && !live) || sess->xcn == NULL) {
		return;
	}

	uint32_t w = 0, h = 0;
	if (!session_view_size(sess, &w, &h) || w == 0 || h == 0) {
		return;
	}

	struct oxr_frame_end_state *fe = &sess->frame_end;
	// The zone event is pushed only when a known earlier size differs, never for the first size
	// seen.
	if (zone_ext && fe->last_view_width != 0 && (fe->last_view_width != w || fe->last_view_height != h)) {
		oxr_event_push_XrEventDataLocal3DZoneViewSizeChanged(log, sess, w, h);
	}
	fe->last_view_width = w;
	fe->last_view_height = h;

	struct oxr_system *sys = sess->sys;
	struct oxr_views_change_counters stats;
	memset(&stats, 0, sizeof(stats));
	// The update runs even for zone-only sessions, but with live false it returns at once. The
	// event is pushed only when the update reports an emission and the debug option is on.
	if (oxr_system_views_change_update(&sys->live, sys->views,
	                                   sys->view_count, w, h, os_monotonic_get_ns(), live, &stats) &&
	    debug_get_bool_option_views_change_event()) {
		oxr_event_push_XrEventDataViewConfigurationViewsChangedEXT(log, inst, sys->systemId, sess->view_config_type,
		                                                           &stats);
	}
}

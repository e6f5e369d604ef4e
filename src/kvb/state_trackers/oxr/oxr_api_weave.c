// XR_HVN_weave: argument checks here, everything else in the service's weave
// service; the woven output's handles are handed out once per size.
#include "oxr_api_weave.h"
#include "oxr_ext_calls.h"
#include "oxr_handle.h"
#include "oxr_instance.h"
#include "oxr_logger.h"
#include "oxr_objects.h"

#include "ipc_client_workspace.h"
#include "ipc_connection.h"

#include "kvb_results.h"
#include "u_logging.h"
#include "u_weave_snap_grid.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// Opens every session entry point. It declares log and sess in the caller's scope, passes the
// session and OXR_EXTENSION_HVN_weave to oxr_ext_session_begin, and returns any error from that
// call at once. begin_ret sits in its own block so it cannot clash with a later ret.
#define BEGIN(fn)                                                                                                      \
	struct oxr_logger log;                                                                                         \
	oxr_logger_init(&log, fn);                                                                                     \
	struct oxr_session *sess = NULL;                                                                               \
	{                                                                                                              \
		XrResult begin_ret = oxr_ext_session_begin(&log, session, OXR_EXTENSION_HVN_weave, &sess);             \
		if (begin_ret != XR_SUCCESS) {                                                                         \
			return begin_ret;                                                                              \
		}                                                                                                      \
	}

// Refuses sessions that are not on the service path with XR_ERROR_FEATURE_UNSUPPORTED. It expands
// to a bare if, so it needs sess and log from BEGIN.
#define ROUTE(fn)                                                                                                      \
	if (!oxr_ext_session_on_service(sess)) {                                                                       \
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED,                                               \
		                     "%s: the weave service is only available on the out-of-process (service) path",   \
		                     fn);                                                                              \
	}

// Same test as ROUTE with a message aimed at the snap calls, which run their argument checks and
// size query before it.
#define SNAP_ROUTE(fn)                                                                                                 \
	if (!oxr_ext_session_on_service(sess)) {                                                                       \
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED,                                               \
		                     "%s: no in-process snap route for this session's compositor (the rest of the "     \
		                     "weave service is out-of-process only)",                                          \
		                     fn);                                                                              \
	}

// Stringizes the argument into the message, so CHECK_NOT_NULL(points) logs "(points == NULL)". It
// needs a local log, which xrWeaveExportIpcConnectionHVN declares itself.
#define CHECK_NOT_NULL(arg)                                                                                            \
	if ((arg) == NULL) {                                                                                           \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(" #arg " == NULL)");                          \
	}

// Dereferences the record to compare its type field, so use it only after CHECK_NOT_NULL on the
// same record.
#define CHECK_TYPE(record, want)                                                                                       \
	if ((record)->type != (want)) {                                                                                \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(" #record "->type == %u)",                    \
		                     (unsigned)(record)->type);                                                        \
	}

// A failed weave call: a closed connection marks the session lost
// (XR_ERROR_INSTANCE_LOST), any other -1 is an IPC failure of the entry
// point, every other value the entry point's own message with the result.
static XrResult
weave_failure(struct oxr_logger *log, struct oxr_session *sess, kvb_result ret, const char *fn, const char *fmt)
{
	XrResult lost;
	if (oxr_ext_connection_lost(log, sess, ret, fn, &lost)) {
		return lost;
	}
	if (ret == KVB_ERROR_IPC_FAILURE) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "%s: IPC failure", fn);
	}
	// fmt receives the result as its only argument, so each caller's message carries exactly one
	// %d; the text is cut to 255 characters.
	char text[256];
	snprintf(text, sizeof(text), fmt, (int)ret);
	return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "%s", text);
}

// Every IPC weave call in this file goes to the compositor returned here, and is reached only
// after ROUTE or SNAP_ROUTE.
static kvb_compositor *
weave_service(struct oxr_session *sess)
{
	return oxr_ext_service_compositor(sess);
}

// Binds by a raw window handle alone, without the geometry and origin structures that the 2HVN
// form accepts.
XrResult XRAPI_CALL
oxr_xrWeaveBindWindowHVN(XrSession session, void *windowHandle)
{
	static const char fn[] = "xrWeaveBindWindowHVN";
	BEGIN(fn);
	ROUTE(fn);
	// The window handle is passed as a 64-bit integer through uintptr_t.
	kvb_result ret = comp_ipc_client_compositor_weave_bind_window(weave_service(sess), (uint64_t)(uintptr_t)windowHandle);
	if (ret != KVB_SUCCESS) {
		return weave_failure(&log, sess, ret, fn, "xrWeaveBindWindowHVN: bind failed (kvb_result=%d)");
	}
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrWeaveBindWindow2HVN(XrSession session, const XrWeaveBindInfoHVN *bindInfo)
{
	static const char fn[] = "xrWeaveBindWindow2HVN";
	BEGIN(fn);
	// Null and type checks come before ROUTE, so a malformed record is reported even on an
	// in-process session.
	CHECK_NOT_NULL(bindInfo);
	CHECK_TYPE(bindInfo, XR_TYPE_WEAVE_BIND_INFO_HVN);
	ROUTE(fn);
	// The window is bound before the chained structures are examined, so any error returned by the
	// checks below comes after the bind has already taken effect.
	kvb_result ret = comp_ipc_client_compositor_weave_bind_window(weave_service(sess), bindInfo->windowHandle);
	if (ret != KVB_SUCCESS) {
		return weave_failure(&log, sess, ret, fn, "xrWeaveBindWindow2HVN: bind failed (kvb_result=%d)");
	}

	const XrWeaveWindowGeometryHVN *geometry = NULL;
	const XrWeaveWindowLogicalOriginHVN *origin = NULL;
	// Only the first structure of each type in the chain is used; repeats and unknown types are
	// skipped.
	for (const XrBaseInStructure *s = (const XrBaseInStructure *)bindInfo->next; s != NULL; s = s->next) {
		if (s->type == XR_TYPE_WEAVE_WINDOW_GEOMETRY_HVN && geometry == NULL) {
			geometry = (const XrWeaveWindowGeometryHVN *)s;
		} else if (s->type == XR_TYPE_WEAVE_WINDOW_LOGICAL_ORIGIN_HVN && origin == NULL) {
			origin = (const XrWeaveWindowLogicalOriginHVN *)s;
		}
	}
	if (origin != NULL && geometry == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: XrWeaveWindowLogicalOriginHVN requires a chained XrWeaveWindowGeometryHVN", fn);
	}
	// NaN and infinities fail isfinite. Otherwise scale must be above 0 and at most 64, so 1.5
	// passes while 0 and 65 do not.
	if (origin != NULL && !(isfinite(origin->scale) && origin->scale > 0.0f && origin->scale <= 64.0f)) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: XrWeaveWindowLogicalOriginHVN::scale (%f) must be finite and in (0, 64]", fn,
		                     (double)origin->scale);
	}
	// Without geometry, the bind alone is the result and no geometry update is sent.
	if (geometry == NULL) {
		return XR_SUCCESS;
	}
	if (geometry->clientWidth <= 0 || geometry->clientHeight <= 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: XrWeaveWindowGeometryHVN::clientSize (%dx%d) must be positive", fn,
		                     geometry->clientWidth, geometry->clientHeight);
	}
	// The five values are sent in this order: x, y, client width, client height, extra.
	const int32_t values[5] = {geometry->x, geometry->y, geometry->clientWidth, geometry->clientHeight,
	                           geometry->extra};
	// When no origin is chained, present stays false and the other fields stay zero.
	struct comp_ipc_weave_logical_origin lo = {false, 0, 0, 0.0f};
	if (origin != NULL) {
		lo.present = true;
		lo.x = origin->x;
		lo.y = origin->y;
		lo.scale = origin->scale;
	}
	ret = comp_ipc_client_compositor_weave_set_window_geometry(weave_service(sess), values, &lo);
	if (ret != KVB_SUCCESS) {
		return weave_failure(&log, sess, ret, fn, "xrWeaveBindWindow2HVN: geometry update failed (kvb_result=%d)");
	}
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrWeaveSetScreenFlatRegionsHVN(XrSession session, uint32_t rectCount, const XrRect2Di *screenRects)
{
	static const char fn[] = "xrWeaveSetScreenFlatRegionsHVN";
	BEGIN(fn);
	// A count of 0 passes with screenRects null, and the service is then called with a zero count.
	if (rectCount > XR_WEAVE_SET_MAX_SCREEN_FLAT_RECTS_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: rectCount (%u) must be 0..XR_WEAVE_SET_MAX_SCREEN_FLAT_RECTS_HVN (%u)", fn,
		                     rectCount, XR_WEAVE_SET_MAX_SCREEN_FLAT_RECTS_HVN);
	}
	if (rectCount > 0) {
		CHECK_NOT_NULL(screenRects);
	}
	ROUTE(fn);
	// Each XrRect2Di is sent as four int32 values, offset x and y followed by extent width and
	// height, which is its layout in OpenXR.
	kvb_result ret = comp_ipc_client_compositor_weave_set_screen_flat_regions(weave_service(sess), rectCount,
	                                                                         (const int32_t *)screenRects);
	if (ret != KVB_SUCCESS) {
		return weave_failure(&log, sess, ret, fn, "xrWeaveSetScreenFlatRegionsHVN: latch failed (kvb_result=%d)");
	}
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrWeaveSnapWindowRectHVN(XrSession session,
                             const XrRect2Di *originRect,
                             const XrRect2Di *targetRect,
                             XrRect2Di *snappedRect)
{
	static const char fn[] = "xrWeaveSnapWindowRectHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(originRect);
	CHECK_NOT_NULL(targetRect);
	CHECK_NOT_NULL(snappedRect);
	SNAP_ROUTE(fn);
	// x and y start at the target offset, so they still hold the target position if the service
	// leaves them untouched.
	bool snapped = false;
	int32_t x = targetRect->offset.x, y = targetRect->offset.y;
	kvb_result ret =
	    comp_ipc_client_compositor_weave_snap_window_rect(weave_service(sess), originRect->offset.x, originRect->offset.y,
	                                                      targetRect->offset.x, targetRect->offset.y, &snapped, &x, &y);
	if (ret != KVB_SUCCESS) {
		return weave_failure(&log, sess, ret, fn, "xrWeaveSnapWindowRectHVN: snap failed (kvb_result=%d)");
	}
	// The result keeps the target's extent and takes only the offset from the service. Offsets are
	// read from targetRect before this write, so snappedRect may point at targetRect.
	snappedRect->offset.x = x;
	snappedRect->offset.y = y;
	snappedRect->extent = targetRect->extent;
	return XR_SUCCESS;
}

static struct u_weave_snap_grid
grid_of(const XrWeaveSnapGridInfoHVN *info)
{
	// Positional initializer: the order here must match the member order of struct
	// u_weave_snap_grid.
	struct u_weave_snap_grid g = {info->originX, info->originY, info->firstX, info->firstY,
	                              info->stepX,   info->stepY,   info->countX, info->countY};
	return g;
}

// Fills one int8_t per grid point, countX times countY points in all.
XrResult XRAPI_CALL
oxr_xrWeaveSnapWindowGridHVN(XrSession session,
                             const XrWeaveSnapGridInfoHVN *gridInfo,
                             uint32_t pointCapacityInput,
                             uint32_t *pointCountOutput,
                             int8_t *points,
                             XrBool32 *samplingFailed)
{
	static const char fn[] = "xrWeaveSnapWindowGridHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(gridInfo);
	CHECK_TYPE(gridInfo, XR_TYPE_WEAVE_SNAP_GRID_INFO_HVN);
	CHECK_NOT_NULL(pointCountOutput);
	struct u_weave_snap_grid grid = grid_of(gridInfo);
	const char *why = NULL;
	if (!u_weave_snap_grid_validate(&grid, &why)) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(gridInfo) %s", why);
	}
	// The count is written before any capacity check. For example, countX 4 and countY 3 give 12:
	// capacity 0 ends the call here as a size query, and capacity 10 then fails with
	// XR_ERROR_SIZE_INSUFFICIENT.
	const uint32_t need = grid.count_x * grid.count_y;
	*pointCountOutput = need;
	if (pointCapacityInput == 0) {
		return XR_SUCCESS;
	}
	if (pointCapacityInput < need) {
		return oxr_log_error(&log, XR_ERROR_SIZE_INSUFFICIENT, "(pointCapacityInput == %u) need %u",
		                     pointCapacityInput, need);
	}
	// points is checked only once a fill is requested, and SNAP_ROUTE comes after the size query,
	// so in-process sessions can still learn the count.
	CHECK_NOT_NULL(points);
	SNAP_ROUTE(fn);
	bool failed = false;
	kvb_result ret = comp_ipc_client_compositor_weave_snap_window_grid(weave_service(sess), &grid, points, &failed);
	if (ret != KVB_SUCCESS) {
		return weave_failure(&log, sess, ret, fn, "xrWeaveSnapWindowGridHVN: grid snap failed (kvb_result=%d)");
	}
	// samplingFailed is optional; when it is given, it reports the service's failed flag.
	if (samplingFailed != NULL) {
		*samplingFailed = failed ? XR_TRUE : XR_FALSE;
	}
	return XR_SUCCESS;
}

/*
 *
 * Submit.
 *
 */

// What the chain of a submit carries, checked.
struct submit_chain
{
	// Each pointer is the first chained structure of its type, or null when that type is absent.
	const XrWeaveSubmitRectsHVN *rects;
	const XrWeaveSubmitOverlaysHVN *overlays;
	const XrWeaveSubmitHandlesHVN *handles;
	const XrWeaveSubmitFlatRegionsHVN *flat;
	const XrWeaveSubmitLayoutHVN *layout;
	// Set when any dmabuf or sync structure is chained; walk_submit_chain then rejects the submit.
	bool linux_only;
};

static XrResult
walk_submit_chain(struct oxr_logger *log, const XrWeaveSubmitInfoHVN *submitInfo, struct submit_chain *out)
{
	static const char fn[] = "xrWeaveSubmitHVN";
	// Zeroing makes every absent structure a null pointer and linux_only false before the walk.
	memset(out, 0, sizeof(*out));
	// The walk starts at submitInfo itself, whose own type falls to the default case, and the
	// first structure of each type wins, as in the bind chain.
	for (const XrBaseInStructure *s = (const XrBaseInStructure *)submitInfo; s != NULL; s = s->next) {
		switch ((int64_t)s->type) {
		case XR_TYPE_WEAVE_SUBMIT_RECTS_HVN:
			if (out->rects == NULL) {
				out->rects = (const XrWeaveSubmitRectsHVN *)s;
			}
			break;
		case XR_TYPE_WEAVE_SUBMIT_OVERLAYS_HVN:
			if (out->overlays == NULL) {
				out->overlays = (const XrWeaveSubmitOverlaysHVN *)s;
			}
			break;
		case XR_TYPE_WEAVE_SUBMIT_HANDLES_HVN:
			if (out->handles == NULL) {
				out->handles = (const XrWeaveSubmitHandlesHVN *)s;
			}
			break;
		case XR_TYPE_WEAVE_SUBMIT_FLAT_REGIONS_HVN:
			if (out->flat == NULL) {
				out->flat = (const XrWeaveSubmitFlatRegionsHVN *)s;
			}
			break;
		case XR_TYPE_WEAVE_SUBMIT_LAYOUT_HVN:
			if (out->layout == NULL) {
				out->layout = (const XrWeaveSubmitLayoutHVN *)s;
			}
			break;
		case XR_TYPE_WEAVE_DMABUF_DESC_HVN:
		case XR_TYPE_WEAVE_OVERLAY_DMABUF_DESC_HVN:
		case XR_TYPE_WEAVE_SUBMIT_SYNC_HVN: out->linux_only = true; break;
		default: break;
		}
	}

	if (out->rects != NULL) {
		// When chained, rects must hold at least one rect; omitting the structure is how a submit
		// sends none, since it then passes a zero count.
		if (out->rects->rectCount < 1 || out->rects->rectCount > XR_WEAVE_SUBMIT_MAX_RECTS_HVN) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "%s: XrWeaveSubmitRectsHVN::rectCount (%u) must be 1..XR_WEAVE_SUBMIT_MAX_RECTS_HVN (%u)",
			                     fn, out->rects->rectCount, XR_WEAVE_SUBMIT_MAX_RECTS_HVN);
		}
		if (out->rects->rects == NULL) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(batch->rects == NULL)");
		}
	}
	// An overlay counts only with a nonzero handle, so a chained overlay structure with handle 0
	// is neither checked nor sent; oxr_xrWeaveSubmitHVN recomputes the same test.
	const bool has_overlay = out->overlays != NULL && out->overlays->overlayHandle != 0;
	if (has_overlay) {
		if (out->overlays->rectCount > XR_WEAVE_SUBMIT_MAX_RECTS_HVN) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "%s: XrWeaveSubmitOverlaysHVN::rectCount (%u) must be 0..XR_WEAVE_SUBMIT_MAX_RECTS_HVN (%u)",
			                     fn, out->overlays->rectCount, XR_WEAVE_SUBMIT_MAX_RECTS_HVN);
		}
		if (out->overlays->rectCount > 0 && out->overlays->rects == NULL) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(ov->rects == NULL)");
		}
	}
	if (out->handles != NULL) {
		// Handle kinds 0 through 2 are accepted, and overlayKind is checked only when an overlay
		// is present.
		if (out->handles->inputKind < 0 || out->handles->inputKind > 2) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "%s: XrWeaveSubmitHandlesHVN::inputKind (%d) is not a handle kind this platform accepts",
			                     fn, out->handles->inputKind);
		}
		if (has_overlay && (out->handles->overlayKind < 0 || out->handles->overlayKind > 2)) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "%s: XrWeaveSubmitHandlesHVN::overlayKind (%d) is not a handle kind this platform accepts",
			                     fn, out->handles->overlayKind);
		}
	}
	if (out->flat != NULL) {
		if (out->flat->rectCount > XR_WEAVE_SUBMIT_MAX_FLAT_RECTS_HVN) {
			return oxr_log_error(
			    log, XR_ERROR_VALIDATION_FAILURE,
			    "%s: XrWeaveSubmitFlatRegionsHVN::rectCount (%u) must be 0..XR_WEAVE_SUBMIT_MAX_FLAT_RECTS_HVN (%u)", fn,
			    out->flat->rectCount, XR_WEAVE_SUBMIT_MAX_FLAT_RECTS_HVN);
		}
		if (out->flat->rectCount > 0 && out->flat->rects == NULL) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(flat->rects == NULL)");
		}
	}
	if (out->layout != NULL) {
		const XrWeaveSubmitLayoutHVN *l = out->layout;
		if (l->tileColumns == 0 || l->tileRows == 0) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "%s: XrWeaveSubmitLayoutHVN::tileColumns (%u) and tileRows (%u) must both be non-zero",
			                     fn, l->tileColumns, l->tileRows);
		}
		if (l->viewCount < 1 || l->viewCount > XR_WEAVE_MAX_VIEWS_HVN) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "%s: XrWeaveSubmitLayoutHVN::viewCount (%u) must be 1..%u", fn, l->viewCount,
			                     XR_WEAVE_MAX_VIEWS_HVN);
		}
		// The product is taken in 64 bits so it cannot wrap. For example, 2 columns by 3 rows need
		// viewCount 6, and 65536 by 65536 cannot wrap to 0 and match.
		if ((uint64_t)l->viewCount != (uint64_t)l->tileColumns * l->tileRows) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "%s: XrWeaveSubmitLayoutHVN::viewCount (%u) must equal tileColumns * tileRows (%u * %u)",
			                     fn, l->viewCount, l->tileColumns, l->tileRows);
		}
		if (l->viewWidth == 0 || l->viewHeight == 0) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "%s: XrWeaveSubmitLayoutHVN content view dims (%ux%u) must both be non-zero", fn,
			                     l->viewWidth, l->viewHeight);
		}
	}
	// This check runs last, so any other chain error is reported first.
	if (out->linux_only) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s: XrWeaveDmabufDescHVN / XrWeaveOverlayDmabufDescHVN / XrWeaveSubmitSyncHVN are "
		                     "desktop-Linux only (spec v10)",
		                     fn);
	}
	return XR_SUCCESS;
}

// Output structures of another platform in the output chain say "nothing".
static void
reset_linux_outputs(XrWeaveSubmitOutputHVN *output)
{
	// Only the known Linux output types are touched; descriptor -1 marks an absent file
	// descriptor, and the other fields are zeroed.
	for (XrBaseOutStructure *s = (XrBaseOutStructure *)output->next; s != NULL; s = s->next) {
		switch ((int64_t)s->type) {
		case XR_TYPE_WEAVE_OUTPUT_DMABUF_HVN: {
			XrWeaveOutputDmabufHVN *d = (XrWeaveOutputDmabufHVN *)s;
			d->descriptor = -1;
			d->stride = 0;
			d->offset = 0;
			d->format = 0;
			d->modifier = 0;
			break;
		}
		case XR_TYPE_WEAVE_OUTPUT_SYNC_FD_HVN: ((XrWeaveOutputSyncFdHVN *)s)->descriptor = -1; break;
		case XR_TYPE_WEAVE_OUTPUT_TIMELINE_HVN: {
			XrWeaveOutputTimelineHVN *t = (XrWeaveOutputTimelineHVN *)s;
			t->timeline = 0;
			t->value = 0;
			break;
		}
		default: break;
		}
	}
}

// Hands the woven texture and its fence to the caller once per output size;
// later frames at that size return 0 for both.
static XrResult
hand_over(struct oxr_logger *log, struct oxr_session *sess, bool ready, XrWeaveSubmitOutputHVN *output)
{
	static const char fn[] = "xrWeaveSubmitHVN";
	const uint32_t w = output->width, h = output->height;
	// Nothing is exported when the frame was not woven, when the size is zero, or when this size
	// is already latched; the caller has zeroed wovenTexture and fence, so they stay 0. For
	// example, once latched at 1920x1080, the next 1920x1080 frame returns here, while a resize to
	// 2560x1440 exports again.
	if (!ready || w == 0 || h == 0 ||
	    (sess->weave.latched && sess->weave.latched_width == w && sess->weave.latched_height == h)) {
		return XR_SUCCESS;
	}
	bool present = false;
	uint32_t ow = 0, oh = 0;
	void *texture = NULL;
	kvb_result ret = comp_ipc_client_compositor_weave_get_output(weave_service(sess), &present, &ow, &oh, &texture);
	if (ret != KVB_SUCCESS) {
		return weave_failure(log, sess, ret, fn, "xrWeaveSubmitHVN: weave output export failed (kvb_result=%d)");
	}
	if (present && texture != NULL) {
		output->wovenTexture = (uint64_t)(uintptr_t)texture;
	}
	void *fence = NULL;
	// present is reused for the fence query and overwritten by it.
	ret = comp_ipc_client_compositor_weave_get_fence(weave_service(sess), &present, &fence);
	if (ret != KVB_SUCCESS) {
		return weave_failure(log, sess, ret, fn, "xrWeaveSubmitHVN: weave fence export failed (kvb_result=%d)");
	}
	if (present && fence != NULL) {
		output->fence = (uint64_t)(uintptr_t)fence;
	}

	// The size latches only when both handles came through; otherwise the next frame at this size
	// tries the export again.
	if (output->wovenTexture != 0 && output->fence != 0) {
		sess->weave.latched = true;
		sess->weave.latched_width = w;
		sess->weave.latched_height = h;
		// These flags make each warning appear at most once per session: the failure warning on
		// its first occurrence, and the recovery warning once after a logged failure.
		if (sess->weave.nothing_logged && !sess->weave.recovery_logged) {
			sess->weave.recovery_logged = true;
			U_LOG_W("%s: weave handle export RECOVERED at %ux%u \xe2\x80\x94 the caller now has the woven texture%s "
			        "(#1427).",
			        fn, w, h, " + fence");
		}
	} else if (!sess->weave.nothing_logged) {
		sess->weave.nothing_logged = true;
		U_LOG_W("%s: weave handle export produced nothing at %ux%u (texture=%s, fence=%s) \xe2\x80\x94 NOT latching, "
		        "will retry every frame (#1427).",
		        fn, w, h, output->wovenTexture != 0 ? "yes" : "no", output->fence != 0 ? "yes" : "no");
	}
	return XR_SUCCESS;
}

// Validates the submit chain and hands everything to the service's weave call. It then copies back
// the size, fence value and eye positions, and finally lets hand_over export the woven texture and
// fence.
XrResult XRAPI_CALL
oxr_xrWeaveSubmitHVN(XrSession session, const XrWeaveSubmitInfoHVN *submitInfo, XrWeaveSubmitOutputHVN *output)
{
	static const char fn[] = "xrWeaveSubmitHVN";
	BEGIN(fn);
	CHECK_NOT_NULL(submitInfo);
	CHECK_TYPE(submitInfo, XR_TYPE_WEAVE_SUBMIT_INFO_HVN);
	CHECK_NOT_NULL(output);
	CHECK_TYPE(output, XR_TYPE_WEAVE_SUBMIT_OUTPUT_HVN);
	// ROUTE precedes the chain walk, so an in-process session gets XR_ERROR_FEATURE_UNSUPPORTED
	// even with a malformed chain.
	ROUTE(fn);
	struct submit_chain chain;
	XrResult xret = walk_submit_chain(&log, submitInfo, &chain);
	if (xret != XR_SUCCESS) {
		return xret;
	}

	const bool has_overlay = chain.overlays != NULL && chain.overlays->overlayHandle != 0;
	// The layout is sent only when it is chained; otherwise this zeroed struct goes unused.
	struct comp_ipc_weave_layout layout = {0, 0, 0, 0, 0};
	if (chain.layout != NULL) {
		layout.view_count = chain.layout->viewCount;
		layout.tile_columns = chain.layout->tileColumns;
		layout.tile_rows = chain.layout->tileRows;
		layout.view_width = chain.layout->viewWidth;
		layout.view_height = chain.layout->viewHeight;
	}
	bool woven = false;
	uint32_t w = 0, h = 0;
	uint64_t fence_value = 0;
	kvb_eye_positions eyes;
	memset(&eyes, 0, sizeof(eyes));
	// Flags are true only for the exact value 1, so 2 counts as false. Absent rect, overlay and
	// flat structures are sent as a zero count and a null pointer.
	kvb_result ret = comp_ipc_client_compositor_weave_submit(
	    weave_service(sess), (void *)(uintptr_t)submitInfo->inputHandle, submitInfo->inputIsDxgiShared == 1, submitInfo->x,
	    submitInfo->y, submitInfo->width, submitInfo->height, chain.rects != NULL ? chain.rects->rectCount : 0,
	    chain.rects != NULL ? (const int32_t *)chain.rects->rects : NULL,
	    has_overlay ? (void *)(uintptr_t)chain.overlays->overlayHandle : NULL,
	    has_overlay && chain.overlays->overlayIsDxgiShared == 1, has_overlay ? chain.overlays->rectCount : 0,
	    has_overlay ? (const int32_t *)chain.overlays->rects : NULL, submitInfo->newFrame == 1,
	    chain.layout != NULL ? &layout : NULL, chain.flat != NULL ? chain.flat->rectCount : 0,
	    chain.flat != NULL ? (const int32_t *)chain.flat->rects : NULL, &woven, &w, &h, &fence_value, &eyes);
	// A service without a weave engine is reported as XR_ERROR_FEATURE_UNSUPPORTED instead of
	// going through weave_failure.
	if (ret == KVB_ERROR_FEATURE_NOT_SUPPORTED) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, "%s: this runtime's service carries no weave engine",
		                     fn);
	}
	if (ret != KVB_SUCCESS) {
		return weave_failure(&log, sess, ret, fn, "xrWeaveSubmitHVN: weave failed (kvb_result=%d)");
	}

	// Outputs are written only after a successful weave, so on failure the caller's output
	// structure is left as it was.
	output->wovenTexture = 0;
	output->fence = 0;
	output->width = w;
	output->height = h;
	output->fenceValue = fence_value;
	reset_linux_outputs(output);
	// At most XR_WEAVE_MAX_VIEWS_HVN positions are copied, and the slots past count are zeroed by
	// the memset below.
	uint32_t count = eyes.count < XR_WEAVE_MAX_VIEWS_HVN ? eyes.count : XR_WEAVE_MAX_VIEWS_HVN;
	output->eyeCount = count;
	memset(output->eyePositions, 0, sizeof(output->eyePositions));
	for (uint32_t i = 0; i < count; i++) {
		output->eyePositions[i] = (XrVector3f){eyes.eyes[i].x, eyes.eyes[i].y, eyes.eyes[i].z};
	}
	output->eyesValid = eyes.valid ? XR_TRUE : XR_FALSE;
	output->eyesTracked = eyes.is_tracking ? XR_TRUE : XR_FALSE;
	// hand_over runs last because it relies on wovenTexture and fence having just been zeroed.
	return hand_over(&log, sess, woven, output);
}

XrResult XRAPI_CALL
oxr_xrWeaveExportIpcConnectionHVN(XrInstance instance, XrWeaveIpcConnectionHVN *connection)
{
	static const char fn[] = "xrWeaveExportIpcConnectionHVN";
	struct oxr_logger log;
	oxr_logger_init(&log, fn);
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_instance_verify(&log, instance, &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// This is an instance-level call, so the extension is checked on the instance instead of
	// through BEGIN.
	if (!inst->extensions.HVN_weave) {
		return oxr_log_error(&log, XR_ERROR_FUNCTION_UNSUPPORTED, "Requires XR_HVN_weave extension enabled");
	}
	CHECK_NOT_NULL(connection);
	CHECK_TYPE(connection, XR_TYPE_WEAVE_IPC_CONNECTION_HVN);
	// Outputs are reset before the path check, so every later failure leaves handle 0 and
	// descriptor -1; descriptor also stays -1 on success.
	connection->handle = 0;
	connection->descriptor = -1;
	if (inst->xsysc == NULL || !inst->xsysc->info.is_service) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED,
		                     "%s: there is no IPC connection to export on an in-process session", fn);
	}
	HANDLE handle = INVALID_HANDLE_VALUE;
	kvb_result got = ipc_client_connection_export(U_LOGGING_WARN, &handle);
	// Both INVALID_HANDLE_VALUE and NULL count as failure, since Windows functions use either
	// value to mean no handle.
	if (got != KVB_SUCCESS || handle == INVALID_HANDLE_VALUE || handle == NULL) {
		return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE,
		                     "%s: could not open a service endpoint (kvb_result=%d)", fn, (int)got);
	}
	connection->handle = (uint64_t)(uintptr_t)handle;
	return XR_SUCCESS;
}

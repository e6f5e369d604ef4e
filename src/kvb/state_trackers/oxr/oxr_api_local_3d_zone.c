// XR_HVN_local_3d_zone and XR_HVN_display_zones over the session's
// compositor path: the mask operations are slots of the path's table, so an
// entry point never asks which graphics API the session has.
#include "oxr_api_local_3d_zone.h"
#include "oxr_canvas.h"
#include "oxr_comp_path.h"
#include "oxr_handle.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_zone_mask.h"

#include "kvb_compositor_direct.h"
#include "kvb_results.h"

#include <stdlib.h>
#include <string.h>

// Every entry point that finds no zone-mask path uses this text, so the unsupported case logs one
// message whatever the operation.
static const char not_supported[] = "Local 3D zone masks are not supported for this compositor";

// Handle object behind XrLocal3DZoneMaskHVN. The handle base comes first, so the mask can be
// passed as an oxr_handle_base and cast back in mask_destroy.
struct oxr_local_3d_zone_mask
{
	struct oxr_handle_base handle;
	// The session that created the mask. Each operation looks up the compositor path again through
	// it instead of keeping the table.
	struct oxr_session *sess;
	// The sides given at creation, each at most XR_LOCAL_3D_ZONE_MAX_MASK_DIMENSION_HVN, passed to
	// the native create call.
	uint32_t width;
	uint32_t height;
	//! The native compositor's mask object; null until created.
	void *native;
};

// Returns from the enclosing function and needs a logger named log in scope, so it only works
// after SESSION_BEGIN or MASK_BEGIN.
#define CHECK_NOT_NULL(arg)                                                                                            \
	if ((arg) == NULL) {                                                                                           \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(" #arg " == NULL)");                          \
	}

// Rejects a structure whose type tag differs from the expected one and logs the tag it found; a
// zero tag on capabilities logs "(capabilities->type == 0)".
#define CHECK_TYPE(record, want)                                                                                       \
	if ((record)->type != (want)) {                                                                                \
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(" #record "->type == %u)",                    \
		                     (unsigned)(record)->type);                                                        \
	}

// Declares log and sess and returns early unless the handle in the parameter named session is
// live, so the parameter must carry that name.
#define SESSION_BEGIN(fn)                                                                                              \
	struct oxr_logger log;                                                                                         \
	oxr_logger_init(&log, fn);                                                                                     \
	struct oxr_session *sess = NULL;                                                                               \
	{                                                                                                              \
		XrResult begin_ret = oxr_session_verify_live(&log, session, &sess);                                    \
		if (begin_ret != XR_SUCCESS) {                                                                         \
			return begin_ret;                                                                              \
		}                                                                                                      \
	}

// Checks that the value in mask is a live handle with the zone-mask tag before turning it into an
// address, so zm is never derived from an unchecked value.
#define MASK_BEGIN(fn)                                                                                                 \
	struct oxr_logger log;                                                                                         \
	oxr_logger_init(&log, fn);                                                                                     \
	struct oxr_local_3d_zone_mask *zm = NULL;                                                                      \
	{                                                                                                              \
		XrResult begin_ret = oxr_handle_verify(&log, (uint64_t)mask, OXR_XR_DEBUG_L3DZONE, "mask");            \
		if (begin_ret != XR_SUCCESS) {                                                                         \
			return begin_ret;                                                                              \
		}                                                                                                      \
		zm = oxr_handle_address((uint64_t)mask);                                                               \
	}

// The table of the session's native compositor when it offers zone masks.
static const struct kvb_compositor_direct *
zone_path(const struct oxr_session *sess)
{
	// Without a session or a native compositor object there is no zone support.
	if (sess == NULL || sess->xcn == NULL) {
		return NULL;
	}
	const struct kvb_compositor_direct *path = oxr_comp_path_of(sess);
	// A non-null create slot is the sign that the path supports masks. The other slots are checked
	// one by one where they are used, since a path can offer creation without every operation.
	return path->zone_mask_create != NULL ? path : NULL;
}

// One rule for every native result.
static XrResult
native_result(struct oxr_logger *log, kvb_result ret, const char *fn)
{
	// Success passes through, not-implemented becomes FEATURE_UNSUPPORTED, and any other code
	// becomes RUNTIME_FAILURE with the number logged; a code of 5 from submit logs
	// "xrSubmitLocal3DZoneHVN failed (5)".
	if (ret == KVB_SUCCESS) {
		return XR_SUCCESS;
	}
	if (ret == KVB_ERROR_NOT_IMPLEMENTED) {
		return oxr_log_error(log, XR_ERROR_FEATURE_UNSUPPORTED,
		                     "%s: local 3D zone consumer not implemented for this compositor yet", fn);
	}
	return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "%s failed (%d)", fn, (int)ret);
}

// Destructor registered with the handle. It releases the native object only when one exists and
// the path still has a destroy slot, then frees the mask, so zm must not be used after it returns.
static XrResult
mask_destroy(struct oxr_logger *log, struct oxr_handle_base *hb)
{
	(void)log;
	struct oxr_local_3d_zone_mask *zm = (struct oxr_local_3d_zone_mask *)hb;
	const struct kvb_compositor_direct *path = zone_path(zm->sess);
	if (zm->native != NULL && path != NULL && path->zone_mask_destroy != NULL) {
		path->zone_mask_destroy(zm->sess->xcn, zm->native);
	}
	zm->native = NULL;
	free(zm);
	return XR_SUCCESS;
}

// Lets other code reach the native mask object from an application handle. A value that is not a
// live zone-mask handle yields NULL instead of an address.
void *
oxr_local_3d_zone_mask_native(XrLocal3DZoneMaskHVN mask)
{
	if (!oxr_handle_is_live_value((uint64_t)mask, OXR_XR_DEBUG_L3DZONE)) {
		return NULL;
	}
	return ((struct oxr_local_3d_zone_mask *)oxr_handle_address((uint64_t)mask))->native;
}

// Once the session and structure pass the checks this returns XR_SUCCESS. A missing feature shows
// as supported = XR_FALSE with zeroed limits, not as an error.
XrResult XRAPI_CALL
oxr_xrGetLocal3DZoneCapabilitiesHVN(XrSession session, XrLocal3DZoneCapabilitiesHVN *capabilities)
{
	SESSION_BEGIN("xrGetLocal3DZoneCapabilitiesHVN");
	CHECK_NOT_NULL(capabilities);
	CHECK_TYPE(capabilities, XR_TYPE_LOCAL_3D_ZONE_CAPABILITIES_HVN);

	const struct kvb_compositor_direct *path = zone_path(sess);
	uint32_t a = 0, b = 0;
	// The grid size comes from the native table when it has the slot. A false return resets both
	// values to zero, so a failed query reads the same as no query while supported stays true.
	if (path != NULL && path->get_zone_capabilities != NULL && !path->get_zone_capabilities(sess->xcn, &a, &b)) {
		a = 0;
		b = 0;
	}
	capabilities->supported = path != NULL ? XR_TRUE : XR_FALSE;
	capabilities->zoneGridColumns = a;
	capabilities->zoneGridRows = b;
	// The mask limits are the fixed creation limit, 16384 by 16384, when the path exists, and zero
	// otherwise.
	capabilities->maxMaskWidth = path != NULL ? XR_LOCAL_3D_ZONE_MAX_MASK_DIMENSION_HVN : 0;
	capabilities->maxMaskHeight = path != NULL ? XR_LOCAL_3D_ZONE_MAX_MASK_DIMENSION_HVN : 0;
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrCreateLocal3DZoneMaskHVN(XrSession session,
                               const XrLocal3DZoneMaskCreateInfoHVN *createInfo,
                               XrLocal3DZoneMaskHVN *mask)
{
	static const char fn[] = "xrCreateLocal3DZoneMaskHVN";
	SESSION_BEGIN(fn);
	CHECK_NOT_NULL(createInfo);
	CHECK_TYPE(createInfo, XR_TYPE_LOCAL_3D_ZONE_MASK_CREATE_INFO_HVN);
	CHECK_NOT_NULL(mask);
	// Size checks come before the support check, so an oversized request fails validation even on
	// a compositor without masks. Zero sides pass this check and reach the native create.
	if (createInfo->maskWidth > XR_LOCAL_3D_ZONE_MAX_MASK_DIMENSION_HVN ||
	    createInfo->maskHeight > XR_LOCAL_3D_ZONE_MAX_MASK_DIMENSION_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "(createInfo->maskWidth/Height == %ux%u) exceeds the max mask dimension (%u)",
		                     createInfo->maskWidth, createInfo->maskHeight, XR_LOCAL_3D_ZONE_MAX_MASK_DIMENSION_HVN);
	}
	const struct kvb_compositor_direct *path = zone_path(sess);
	if (path == NULL) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, not_supported);
	}

	struct oxr_local_3d_zone_mask *zm = NULL;
	// The handle is allocated before the native object, with the session as parent and
	// mask_destroy as destructor, so a failed native create can be undone by destroying the
	// handle.
	XrResult ret = OXR_ALLOCATE_HANDLE(&log, zm, OXR_XR_DEBUG_L3DZONE, mask_destroy, &sess->handle);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	zm->sess = sess;
	zm->width = createInfo->maskWidth;
	zm->height = createInfo->maskHeight;
	// The native create writes its object into zm->native. The application gets a handle value
	// only after this succeeds.
	kvb_result kret = path->zone_mask_create(sess->xcn, zm->width, zm->height, &zm->native);
	if (kret != KVB_SUCCESS) {
		// Cleared so that the destructor run by oxr_handle_destroy does not pass whatever the
		// failed create left in the slot to the native destroy.
		zm->native = NULL;
		oxr_handle_destroy(&log, &zm->handle);
		return native_result(&log, kret, fn);
	}
	*mask = (XrLocal3DZoneMaskHVN)(uintptr_t)oxr_handle_value(&zm->handle);
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrDestroyLocal3DZoneMaskHVN(XrLocal3DZoneMaskHVN mask)
{
	MASK_BEGIN("xrDestroyLocal3DZoneMaskHVN");
	// Runs mask_destroy through the handle system, which also releases the native object.
	return oxr_handle_destroy(&log, &zm->handle);
}

XrResult XRAPI_CALL
oxr_xrSetLocal3DZoneWholeWindowHVN(XrLocal3DZoneMaskHVN mask, XrBool32 is3D)
{
	static const char fn[] = "xrSetLocal3DZoneWholeWindowHVN";
	MASK_BEGIN(fn);
	const struct kvb_compositor_direct *path = zone_path(zm->sess);
	if (path == NULL || path->zone_mask_set_whole_window == NULL) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, not_supported);
	}
	// Only XR_TRUE counts as 3D; any other value, including a nonzero one such as 2, is passed as
	// false.
	return native_result(&log, path->zone_mask_set_whole_window(zm->sess->xcn, zm->native, is3D == XR_TRUE), fn);
}

XrResult XRAPI_CALL
oxr_xrSetLocal3DZoneFromRectsHVN(XrLocal3DZoneMaskHVN mask, uint32_t rectCount, const XrRect2Di *rects)
{
	static const char fn[] = "xrSetLocal3DZoneFromRectsHVN";
	MASK_BEGIN(fn);
	CHECK_NOT_NULL(rects);
	// rects is checked first, so a NULL array with a zero count reports the NULL pointer.
	if (rectCount == 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(rectCount == 0) must be at least one rect");
	}
	const struct kvb_compositor_direct *path = zone_path(zm->sess);
	if (path == NULL || path->zone_mask_set_rects == NULL) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, not_supported);
	}
	// The rectangles are converted into the native kvb_rect layout, offset to x and y and extent
	// to w and h. Offset {10, 20} with extent {640, 480} becomes {10, 20, 640, 480}, and the copy
	// is freed as soon as the native call returns.
	kvb_rect *copy = calloc(rectCount, sizeof(*copy));
	if (copy == NULL) {
		return oxr_log_error(&log, XR_ERROR_OUT_OF_MEMORY, "Failed to allocate rect array");
	}
	for (uint32_t i = 0; i < rectCount; i++) {
		copy[i].x = rects[i].offset.x;
		copy[i].y = rects[i].offset.y;
		copy[i].w = rects[i].extent.width;
		copy[i].h = rects[i].extent.height;
	}
	kvb_result kret = path->zone_mask_set_rects(zm->sess->xcn, zm->native, rectCount, copy);
	free(copy);
	return native_result(&log, kret, fn);
}

XrResult XRAPI_CALL
oxr_xrAcquireLocal3DZoneRenderTargetHVN(XrLocal3DZoneMaskHVN mask, XrLocal3DZoneRenderTargetBaseHeaderHVN *binding)
{
	static const char fn[] = "xrAcquireLocal3DZoneRenderTargetHVN";
	MASK_BEGIN(fn);
	CHECK_NOT_NULL(binding);
	const struct kvb_compositor_direct *path = zone_path(zm->sess);
	if (path == NULL) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, not_supported);
	}
	// A path can support masks without freeform render targets, and that case gets its own message
	// instead of the general one.
	if (path->zone_mask_acquire_render_target == NULL) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED,
		                     "Tier-3 freeform masks are not available on GL (use Tier 1/2)");
	}
	// The binding must carry the structure type named by this path's table, so the cast below
	// matches the layout the application allocated.
	if ((uint32_t)binding->type != path->zone_render_target_type) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(binding->type) expected %s",
		                     path->zone_render_target_type_name);
	}
	struct kvb_zone_render_target target;
	// Zeroed so that fields the native call leaves unset, including has_second, read as zero.
	memset(&target, 0, sizeof(target));
	kvb_result kret = path->zone_mask_acquire_render_target(zm->sess->xcn, zm->native, &target);
	if (kret != KVB_SUCCESS) {
		return native_result(&log, kret, fn);
	}
	// A second object selects the Vulkan layout, an image plus an image view. Otherwise the D3D
	// layout, shared by D3D11 and D3D12, receives the object as a texture pointer.
	if (target.has_second) {
		XrLocal3DZoneRenderTargetVulkanHVN *vk = (XrLocal3DZoneRenderTargetVulkanHVN *)binding;
		vk->image = target.object;
		vk->imageView = target.second;
		vk->width = target.width;
		vk->height = target.height;
	} else {
		XrLocal3DZoneRenderTargetD3DHVN *d3d = (XrLocal3DZoneRenderTargetD3DHVN *)binding;
		d3d->texture = (void *)(uintptr_t)target.object;
		d3d->width = target.width;
		d3d->height = target.height;
	}
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrSubmitLocal3DZoneHVN(XrLocal3DZoneMaskHVN mask)
{
	static const char fn[] = "xrSubmitLocal3DZoneHVN";
	MASK_BEGIN(fn);
	const struct kvb_compositor_direct *path = zone_path(zm->sess);
	if (path == NULL || path->zone_mask_submit == NULL) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, not_supported);
	}
	return native_result(&log, path->zone_mask_submit(zm->sess->xcn, zm->native), fn);
}

// Display zones need a native compositor, an application-owned window or the service path, and in
// each case a native compositor object on the session. Otherwise supported is false and the zone
// count is zero.
XrResult XRAPI_CALL
oxr_xrGetDisplayZoneCapabilitiesHVN(XrSession session, XrDisplayZoneCapabilitiesHVN *capabilities)
{
	SESSION_BEGIN("xrGetDisplayZoneCapabilitiesHVN");
	CHECK_NOT_NULL(capabilities);
	CHECK_TYPE(capabilities, XR_TYPE_DISPLAY_ZONE_CAPABILITIES_HVN);
	const bool native_kind = oxr_comp_path_is_native(sess);
	// The service path is recognised by the address of its table, not by a flag.
	const bool on_service = oxr_comp_path_of(sess) == &oxr_comp_path_service;
	bool supported = false;
	if (native_kind || sess->has_external_window || on_service) {
		supported = sess->xcn != NULL;
	}
	capabilities->supported = supported ? XR_TRUE : XR_FALSE;
	capabilities->maxZoneCount = supported ? XR_DISPLAY_ZONES_MAX_COUNT_HVN : 0;
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrGetDisplayZoneRecommendedViewSizeHVN(XrSession session, const XrRect2Di *zoneRect, XrExtent2Di *recommendedViewSize)
{
	SESSION_BEGIN("xrGetDisplayZoneRecommendedViewSizeHVN");
	CHECK_NOT_NULL(zoneRect);
	CHECK_NOT_NULL(recommendedViewSize);
	// Zero or negative sides fail. The recommendation is the zone's own extent whatever its
	// offset, so a zone at {100, 50} sized 800 by 600 yields 800 by 600.
	if (zoneRect->extent.width <= 0 || zoneRect->extent.height <= 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(zoneRect->extent == {%i, %i}) must be positive",
		                     zoneRect->extent.width, zoneRect->extent.height);
	}
	recommendedViewSize->width = zoneRect->extent.width;
	recommendedViewSize->height = zoneRect->extent.height;
	return XR_SUCCESS;
}

// Reports the window's pixel size as the tile size, or 0 by 0 with XR_SUCCESS when no usable
// metrics exist.
XrResult XRAPI_CALL
oxr_xrGetWorkspaceTileSizeHVN(XrSession session, XrExtent2Di *tileSize)
{
	SESSION_BEGIN("xrGetWorkspaceTileSizeHVN");
	CHECK_NOT_NULL(tileSize);
	kvb_dp_window_metrics metrics;
	// Zeroed so that metrics.valid reads false if the query leaves the structure untouched.
	memset(&metrics, 0, sizeof(metrics));
	const bool valid = oxr_session_get_window_metrics(sess, &metrics);
	// Both the call's return and the metrics' own valid flag must hold, and neither side may be
	// zero, before the size is used.
	if (valid && metrics.valid && metrics.window_pixel_width != 0 && metrics.window_pixel_height != 0) {
		tileSize->width = (int32_t)metrics.window_pixel_width;
		tileSize->height = (int32_t)metrics.window_pixel_height;
	} else {
		tileSize->width = 0;
		tileSize->height = 0;
	}
	return XR_SUCCESS;
}

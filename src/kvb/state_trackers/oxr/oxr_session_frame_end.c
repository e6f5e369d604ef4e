// xrEndFrame: checks the frame, verifies every layer before anything reaches
// the compositor, then hands the frame record, one record per layer and the
// commit to the session's compositor (or discards a frame without layers).
#include "oxr_comp_path.h"
#include "oxr_frame_end.h"
#include "oxr_mcp_hooks.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_space.h"
#include "oxr_view.h"
#include "oxr_swapchain.h"
#include "oxr_system.h"

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_system.h"
#include "m_api.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"

#include <float.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Read once from the environment, default 1; verify_projection_view_count uses it to choose how
// strictly viewCount must match: 2 or more loose, 1 exact plus a one-view allowance, any other
// value exact only.
DEBUG_GET_ONCE_NUM_OPTION(under_submit, "HVN_UNDER_SUBMIT", 1)

#define PROJ_LAYER_FMT "(frameEndInfo->layers[%u]"

/*
 *
 * Helpers.
 *
 */

static struct kvb_device *
frame_end_head(const struct oxr_session *sess)
{
	// NULL when the instance has no system devices; callers pass that NULL on.
	const struct kvb_system_devices *xsysd = sess->sys->inst->xsysd;
	return xsysd != NULL ? xsysd->static_roles.head : NULL;
}

// Every path that closes a frame, by ending or discarding it, drops the count xrWaitFrame raised,
// under the same lock the wait uses.
static void
active_wait_frames_decrement(struct oxr_session *sess)
{
	os_mutex_lock(&sess->active_wait_frames_lock);
	sess->active_wait_frames--;
	os_mutex_unlock(&sess->active_wait_frames_lock);
}

static bool
frame_end_in_service_mode(const struct oxr_session *sess)
{
	const struct kvb_system_compositor *xsysc = sess->sys->inst->xsysc;
	// True only when a system compositor exists and reports itself a service; this is one of the
	// ways a session may use window-space layers.
	return xsysc != NULL && xsysc->info.is_service;
}

static struct oxr_swapchain *
swapchain_of(XrSwapchain handle)
{
	// Callers here dereference the result only after verify_layer_swapchain accepted the handle;
	// before that it only appears in error messages.
	return (struct oxr_swapchain *)oxr_handle_address((uint64_t)handle);
}

static struct oxr_space *
space_of(XrSpace handle)
{
	// Dereferenced here only after verify_layer_space accepted the handle, or in submission after
	// the whole frame was verified.
	return (struct oxr_space *)oxr_handle_address((uint64_t)handle);
}

static kvb_pose
frame_end_pose(const XrPosef *pose)
{
	kvb_pose out;
	out.orientation.x = pose->orientation.x;
	out.orientation.y = pose->orientation.y;
	out.orientation.z = pose->orientation.z;
	out.orientation.w = pose->orientation.w;
	out.position.x = pose->position.x;
	out.position.y = pose->position.y;
	out.position.z = pose->position.z;
	return out;
}

static bool
quat_valid_loose(const XrQuaternionf *q)
{
	// Only the loose test; oxr_session_layer_pose_in_compositor_frame normalises an orientation
	// that passes this but fails the strict test.
	kvb_quat k = {q->x, q->y, q->z, q->w};
	return math_quat_is_valid_loose(&k);
}

static bool
vec3_finite(const XrVector3f *v)
{
	kvb_vec3 k = {v->x, v->y, v->z};
	return math_vec3_is_finite(&k);
}

static uint32_t
eye_visibility(XrEyeVisibility visibility)
{
	// Unknown values map to NONE, but verify_eye_visibility refuses them first for every layer
	// kind that uses this mapping.
	switch (visibility) {
	case XR_EYE_VISIBILITY_BOTH: return KVB_LAYER_EYE_VISIBILITY_BOTH;
	case XR_EYE_VISIBILITY_LEFT: return KVB_LAYER_EYE_VISIBILITY_LEFT_BIT;
	case XR_EYE_VISIBILITY_RIGHT: return KVB_LAYER_EYE_VISIBILITY_RIGHT_BIT;
	default: return KVB_LAYER_EYE_VISIBILITY_NONE;
	}
}

static void
fill_sub_image(const struct oxr_swapchain *sc, const XrSwapchainSubImage *sub, kvb_sub_image *out)
{
	// image_index is the swapchain's last released image, not anything in the sub image. The
	// normalised rectangle divides by the swapchain size: offset 480 and extent 960 in a 1920-wide
	// swapchain give x 0.25 and w 0.5.
	out->image_index = (uint32_t)sc->released.index;
	out->array_index = sub->imageArrayIndex;
	out->rect.x = sub->imageRect.offset.x;
	out->rect.y = sub->imageRect.offset.y;
	out->rect.w = sub->imageRect.extent.width;
	out->rect.h = sub->imageRect.extent.height;
	out->norm_rect.x = (float)sub->imageRect.offset.x / (float)sc->width;
	out->norm_rect.y = (float)sub->imageRect.offset.y / (float)sc->height;
	out->norm_rect.w = (float)sub->imageRect.extent.width / (float)sc->width;
	out->norm_rect.h = (float)sub->imageRect.extent.height / (float)sc->height;
}

void
oxr_layer_data_header(kvb_layer_data *data,
                      enum kvb_layer_type type,
                      int64_t display_time_ns,
                      XrCompositionLayerFlags layer_flags,
                      bool view_space)
{
	// The record is zeroed, so fields a layer kind does not set reach the compositor as zero; only
	// the low three bits of the application's flags are kept, and the view-space bit is the
	// runtime's own.
	memset(data, 0, sizeof(*data));
	data->type = type;
	data->name = KVB_INPUT_GENERIC_HEAD_POSE;
	data->timestamp = display_time_ns;
	data->flags = (uint32_t)(layer_flags & 0x7);
	if (view_space) {
		data->flags |= KVB_LAYER_COMPOSITION_VIEW_SPACE_BIT;
	}
}

XrResult
oxr_layer_call_result(struct oxr_logger *log, struct oxr_session *sess, kvb_result kret, const char *call)
{
	// Success becomes XR_SUCCESS; any other result goes through the session's compositor failure
	// handling under the call's name.
	return kret == KVB_SUCCESS ? XR_SUCCESS : oxr_session_compositor_failure(log, sess, kret, call);
}

/*
 *
 * Rate limiter of pose errors.
 *
 */

#define LAYER_ERROR_FREE_PRINTS 20
// After the first LAYER_ERROR_FREE_PRINTS messages, at most one is printed per interval of 1 s.
#define LAYER_ERROR_INTERVAL_NS 1000000000LL
#define LAYER_ERROR_TEXT_MAX 1024

// Process-wide state shared by every session: messages printed so far (capped at 20), messages
// dropped since the last print, and the time of that print.
static uint32_t g_layer_errors_printed;
static uint32_t g_layer_errors_suppressed;
static int64_t g_layer_error_last_print_ns;

XrResult
oxr_report_layer_error(struct oxr_logger *log, XrResult result, const char *fmt, ...)
{
	// Example: after 20 prints, an error 0.3 s after the last print is only counted; one 1.2 s
	// after it is printed with the dropped count, and the interval restarts from then.
	int64_t now = os_monotonic_get_ns();
	if (g_layer_errors_printed >= LAYER_ERROR_FREE_PRINTS &&
	    now - g_layer_error_last_print_ns < LAYER_ERROR_INTERVAL_NS) {
		g_layer_errors_suppressed++;
		return result;
	}

	char text[LAYER_ERROR_TEXT_MAX + 1];
	va_list args;
	va_start(args, fmt);
	// vsnprintf cuts the text at 1024 characters; a formatting error leaves it empty. The result
	// code comes back in every case, so callers can return this call directly.
	int len = vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	if (len < 0) {
		text[0] = '\0';
	}

	// The logger joins a message that starts with "(" directly to the
	// function name ("xrEndFrame(frameEndInfo->...") and puts " in " before
	// any other; the pre-formatted text keeps its opening parenthesis in the
	// format so that these lines read like every other check's.
	const bool paren = text[0] == '(';
	const char *rest = paren ? text + 1 : text;
	if (g_layer_errors_suppressed > 0) {
		if (paren) {
			oxr_log_error(log, result, "(%s (+%u identical layer-verification errors suppressed)", rest,
			              g_layer_errors_suppressed);
		} else {
			oxr_log_error(log, result, "%s (+%u identical layer-verification errors suppressed)", rest,
			              g_layer_errors_suppressed);
		}
		// The dropped count is reported once and reset, so each printed line covers only the gap
		// before it.
		g_layer_errors_suppressed = 0;
	} else if (paren) {
		oxr_log_error(log, result, "(%s", rest);
	} else {
		oxr_log_error(log, result, "%s", rest);
	}
	// Once the count reaches 20 every later message is held to the interval; the print time moves
	// on each print.
	if (g_layer_errors_printed < LAYER_ERROR_FREE_PRINTS) {
		g_layer_errors_printed++;
	}
	g_layer_error_last_print_ns = now;
	return result;
}

/*
 *
 * Verification.
 *
 */

// The image rectangle must lie inside the image: offsets and extents are
// signed, so they are summed in 64 bits and a negative extent never wraps
// into a small unsigned one.
static bool
image_rect_inside(const XrRect2Di *r, uint32_t width, uint32_t height)
{
	if (r->offset.x < 0 || r->offset.y < 0 || r->extent.width < 0 || r->extent.height < 0) {
		return false;
	}
	// Example: offset 1000 with extent 1000 in a 1920-wide image sums to 2000 and fails; offset
	// 920 with the same extent ends exactly at 1920 and passes.
	return (int64_t)r->offset.x + (int64_t)r->extent.width <= (int64_t)width &&
	       (int64_t)r->offset.y + (int64_t)r->extent.height <= (int64_t)height;
}

static XrResult
verify_image_rect(struct oxr_logger *log, uint32_t i, int view, const XrRect2Di *r, const struct oxr_swapchain *sc)
{
	if (image_rect_inside(r, sc->width, sc->height)) {
		return XR_SUCCESS;
	}
	// A negative view index means a single-image layer; a projection view passes its index so the
	// message names the view.
	if (view < 0) {
		return oxr_log_error(log, XR_ERROR_SWAPCHAIN_RECT_INVALID,
		                     PROJ_LAYER_FMT "->subImage.imageRect == {{%i, %i}, {%i, %i}}) imageRect out of image "
		                                    "bounds (%u, %u)",
		                     i, r->offset.x, r->offset.y, r->extent.width, r->extent.height, sc->width, sc->height);
	}
	return oxr_log_error(log, XR_ERROR_SWAPCHAIN_RECT_INVALID,
	                     PROJ_LAYER_FMT "->views[%i]->subImage.imageRect == {{%i, %i}, {%i, %i}}) imageRect out of "
	                                    "image bounds (%u, %u)",
	                     i, view, r->offset.x, r->offset.y, r->extent.width, r->extent.height, sc->width, sc->height);
}

// A layer may only name this session's own swapchains and spaces: a live
// handle of another session is as wrong as a stale one.
static XrResult
verify_layer_swapchain(struct oxr_logger *log,
                       const struct oxr_session *sess,
                       uint32_t i,
                       int view,
                       XrSwapchain handle,
                       struct oxr_swapchain **out_sc)
{
	struct oxr_swapchain *sc = swapchain_of(handle);
	// Liveness is tested on the handle value with the swapchain tag before the object is read;
	// only then is its session compared.
	if (!oxr_handle_is_live_value((uint64_t)handle, OXR_XR_DEBUG_SWAPCHAIN)) {
		if (view < 0) {
			return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, PROJ_LAYER_FMT "->subImage.swapchain == %p)", i,
			                     (void *)sc);
		}
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, PROJ_LAYER_FMT "->views[%i]->subImage.swapchain == %p)",
		                     i, view, (void *)sc);
	}
	if (sc->sess != sess) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     PROJ_LAYER_FMT ") swapchain %p belongs to another session", i, (void *)sc);
	}
	*out_sc = sc;
	return XR_SUCCESS;
}

static XrResult
verify_layer_space(struct oxr_logger *log, const struct oxr_session *sess, uint32_t i, XrSpace handle)
{
	// A null space gets its own message before the liveness test; a live space must also belong to
	// this session.
	if (handle == XR_NULL_HANDLE) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     PROJ_LAYER_FMT "->space == XR_NULL_HANDLE) XrSpace must not be XR_NULL_HANDLE", i);
	}
	struct oxr_space *spc = space_of(handle);
	if (!oxr_handle_is_live_value((uint64_t)handle, OXR_XR_DEBUG_SPACE)) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, PROJ_LAYER_FMT "->space == %p)", i, (void *)spc);
	}
	if (spc->sess != sess) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, PROJ_LAYER_FMT "->space == %p) belongs to another session",
		                     i, (void *)spc);
	}
	return XR_SUCCESS;
}

static XrResult
verify_eye_visibility(struct oxr_logger *log, uint32_t i, XrEyeVisibility visibility)
{
	// Only the three named values pass; any other number is refused with the layer's index.
	switch (visibility) {
	case XR_EYE_VISIBILITY_BOTH:
	case XR_EYE_VISIBILITY_LEFT:
	case XR_EYE_VISIBILITY_RIGHT: return XR_SUCCESS;
	default:
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, PROJ_LAYER_FMT "->eyeVisibility == %d) is not valid",
		                     i, (int)visibility);
	}
}

// The first three kinds carry a space and a pose and get those checked too; the kind also names
// the layer in the array-index message.
enum sub_image_kind
{
	SUB_IMAGE_QUAD,
	SUB_IMAGE_CYLINDER,
	SUB_IMAGE_EQUIRECT,
	SUB_IMAGE_WINDOW, // window space and local 2D: the (w) steps only
};

// The checks of a layer's sub image (and, for the posed kinds, its space and
// pose) in their fixed order.
static XrResult
verify_sub_image(struct oxr_logger *log,
                 const struct oxr_session *sess,
                 uint32_t i,
                 enum sub_image_kind kind,
                 XrSpace space,
                 const XrPosef *pose,
                 const XrSwapchainSubImage *sub)
{
	// Checks stop at the first failure, in this order: swapchain handle and owner, then for posed
	// kinds space, orientation, position, array index and face count, then for all kinds the
	// released image, its index and the rectangle.
	const bool posed = kind != SUB_IMAGE_WINDOW;
	struct oxr_swapchain *sc = NULL;

	if (sub->swapchain == XR_NULL_HANDLE) {
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID, PROJ_LAYER_FMT "->subImage.swapchain) swapchain is NULL!", i);
	}
	XrResult ret = verify_layer_swapchain(log, sess, i, -1, sub->swapchain, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (posed) {
		ret = verify_layer_space(log, sess, i, space);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		// Pose faults go through the rate limiter because an application can repeat them every
		// frame; other checks log each time.
		if (!quat_valid_loose(&pose->orientation)) {
			return oxr_report_layer_error(log, XR_ERROR_POSE_INVALID,
			                              PROJ_LAYER_FMT "->pose.orientation == {%f %f %f %f}) is not a valid quat", i,
			                              pose->orientation.x, pose->orientation.y, pose->orientation.z,
			                              pose->orientation.w);
		}
		if (!vec3_finite(&pose->position)) {
			return oxr_report_layer_error(log, XR_ERROR_POSE_INVALID,
			                              PROJ_LAYER_FMT "->pose.position == {%f %f %f}) is not valid", i,
			                              pose->position.x, pose->position.y, pose->position.z);
		}
		if (sub->imageArrayIndex >= sc->array_layer_count) {
			const char *what = kind == SUB_IMAGE_QUAD ? "quad" : kind == SUB_IMAGE_CYLINDER ? "cylinder" : "equirect";
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     PROJ_LAYER_FMT "->subImage.imageArrayIndex == %u) Invalid swapchain array index for "
			                                    "%s layer (%u).",
			                     i, sub->imageArrayIndex, what, sc->array_layer_count);
		}
		if (sc->face_count != 1) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     PROJ_LAYER_FMT "->subImage.swapchain) Invalid swapchain face count (expected 1, got %u)",
			                     i, sc->face_count);
		}
	}
	// The application must have released an image of this swapchain; that image, released.index,
	// is what fill_sub_image sends.
	if (!sc->released.yes) {
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID,
		                     PROJ_LAYER_FMT "->subImage.swapchain) swapchain has not been released!", i);
	}
	// An out-of-range released index is the runtime's own state rather than the application's
	// input, hence XR_ERROR_RUNTIME_FAILURE.
	if (sc->released.index < 0 || (uint32_t)sc->released.index >= sc->swapchain->image_count) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
		                     PROJ_LAYER_FMT "->subImage.swapchain) internal image index out of bounds", i);
	}
	return verify_image_rect(log, i, -1, &sub->imageRect, sc);
}

XrResult
verify_quad_layer(struct oxr_logger *log, struct oxr_session *sess, uint32_t i, const XrCompositionLayerQuad *quad)
{
	// Sub-image checks run before eye visibility, so a layer with both faults reports the
	// sub-image one.
	XrResult ret = verify_sub_image(log, sess, i, SUB_IMAGE_QUAD, quad->space, &quad->pose, &quad->subImage);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return verify_eye_visibility(log, i, quad->eyeVisibility);
}

XrResult
verify_cylinder_layer(struct oxr_logger *log,
                      struct oxr_session *sess,
                      uint32_t i,
                      const XrCompositionLayerCylinderKHR *cyl)
{
	XrResult ret = verify_sub_image(log, sess, i, SUB_IMAGE_CYLINDER, cyl->space, &cyl->pose, &cyl->subImage);
	if (ret == XR_SUCCESS) {
		ret = verify_eye_visibility(log, i, cyl->eyeVisibility);
	}
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// A radius of zero passes, and aspectRatio must be strictly positive. The central angle lies
	// in [0, 2 pi]: the float nearest 2 pi, about 6.28318548, is above 6.283185307 in double and
	// is refused.
	if (cyl->radius < 0.f) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     PROJ_LAYER_FMT "->radius == %f) radius cannot be negative", i, cyl->radius);
	}
	// Compared in double precision: the float nearest 2 pi lies above it.
	if (cyl->centralAngle < 0.f || (double)cyl->centralAngle > 2.0 * 3.141592653589793) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     PROJ_LAYER_FMT "->centralAngle == %f) centralAngle out of bounds", i, cyl->centralAngle);
	}
	if (cyl->aspectRatio <= 0.f) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     PROJ_LAYER_FMT "->aspectRatio == %f) aspectRatio out of bounds", i, cyl->aspectRatio);
	}
	return XR_SUCCESS;
}

XrResult
verify_equirect2_layer(struct oxr_logger *log,
                       struct oxr_session *sess,
                       uint32_t i,
                       const XrCompositionLayerEquirect2KHR *eq)
{
	XrResult ret = verify_sub_image(log, sess, i, SUB_IMAGE_EQUIRECT, eq->space, &eq->pose, &eq->subImage);
	if (ret == XR_SUCCESS) {
		ret = verify_eye_visibility(log, i, eq->eyeVisibility);
	}
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Only the horizontal angle is range-checked here, against negative values.
	if (eq->centralHorizontalAngle < 0.f) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     PROJ_LAYER_FMT "->centralHorizontalAngle == %f) centralHorizontalAngle out of bounds", i,
		                     eq->centralHorizontalAngle);
	}
	return XR_SUCCESS;
}

static bool
window_layer_session_ok(const struct oxr_session *sess)
{
	// Any one of the three is enough: a native compositor path, a service compositor, or a session
	// bound to an external window.
	return oxr_comp_path_is_native(sess) || frame_end_in_service_mode(sess) || sess->has_external_window;
}

XrResult
verify_window_space_layer(struct oxr_logger *log, struct oxr_session *sess, uint32_t i, const void *layer)
{
	const XrCompositionLayerWindowSpaceHVN *ws = (const XrCompositionLayerWindowSpaceHVN *)layer;
	// The session kind is checked before the sub image, so a session that may not use this layer
	// reports that first.
	if (!window_layer_session_ok(sess)) {
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID,
		                     PROJ_LAYER_FMT ") window-space layer requires a native-compositor session, an IPC "
		                                    "service session, or a window binding extension",
		                     i);
	}
	XrResult ret = verify_sub_image(log, sess, i, SUB_IMAGE_WINDOW, XR_NULL_HANDLE, NULL, &ws->subImage);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Each of the four values is checked on its own against [0, 1], bounds included.
	if (ws->x < 0.f || ws->x > 1.f || ws->y < 0.f || ws->y > 1.f || ws->width < 0.f || ws->width > 1.f ||
	    ws->height < 0.f || ws->height > 1.f) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     PROJ_LAYER_FMT ") window-space coords out of [0,1] range: x=%f y=%f w=%f h=%f", i,
		                     ws->x, ws->y, ws->width, ws->height);
	}
	return XR_SUCCESS;
}

XrResult
verify_local_2d_layer(struct oxr_logger *log, struct oxr_session *sess, uint32_t i, const void *layer)
{
	const XrCompositionLayerLocal2DHVN *l2d = (const XrCompositionLayerLocal2DHVN *)layer;
	// The extension must be enabled before the session kind is even checked.
	if (!sess->sys->inst->extensions.HVN_local_3d_zone) {
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID,
		                     PROJ_LAYER_FMT ") local-2D layer requires XR_HVN_local_3d_zone to be enabled", i);
	}
	if (!window_layer_session_ok(sess)) {
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID,
		                     PROJ_LAYER_FMT ") local-2D layer requires a session created with a window binding "
		                                    "extension",
		                     i);
	}
	XrResult ret = verify_sub_image(log, sess, i, SUB_IMAGE_WINDOW, XR_NULL_HANDLE, NULL, &l2d->subImage);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Only the extent is checked, and both sides must be above zero; the offset is not checked.
	if (l2d->rect.extent.width <= 0 || l2d->rect.extent.height <= 0) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, PROJ_LAYER_FMT "->rect.extent == {%i, %i}) must be positive",
		                     i, l2d->rect.extent.width, l2d->rect.extent.height);
	}
	return XR_SUCCESS;
}

/*
 *
 * View count.
 *
 */

static uint32_t
mode_view_count(const struct kvb_device *head, uint32_t index)
{
	// No bound here: matches_rendering_mode limits the index to 8 and the mode count,
	// head_mode_views to the mode count.
	return head->rendering_modes[index].view_count;
}

// Any of the first 8 rendering modes has this many views. Counts above the
// layer record's 8 views match nothing.
static bool
matches_rendering_mode(const struct kvb_device *head, uint32_t count)
{
	if (head == NULL || count > KVB_MAX_VIEWS) {
		return false;
	}
	// Example: modes of 2, 1 and 4 views make counts 1, 2 and 4 match and 3 fail; a ninth mode is
	// never looked at.
	uint32_t n = head->rendering_mode_count < 8 ? head->rendering_mode_count : 8;
	for (uint32_t m = 0; m < n; m++) {
		if (mode_view_count(head, m) == count) {
			return true;
		}
	}
	return false;
}

static uint32_t
head_mode_views(const struct kvb_device *head)
{
	// Two views are assumed when the head, its HMD or a valid current mode is missing.
	if (head == NULL || head->hmd == NULL) {
		return 2;
	}
	uint32_t index = head->hmd->current_rendering_mode;
	if (index >= head->rendering_mode_count) {
		return 2;
	}
	return mode_view_count(head, index);
}

static XrResult
verify_projection_view_count(struct oxr_logger *log,
                             struct oxr_session *sess,
                             uint32_t i,
                             uint32_t count,
                             const struct kvb_device *head)
{
	const XrViewConfigurationType type = sess->view_config_type;
	const bool multiview = type == XR_VIEW_CONFIGURATION_TYPE_MULTIVIEW_HVN;

	// In legacy mapping every configuration but mono accepts 1, 2 or any count a rendering mode
	// has, ahead of the per-configuration rules below.
	if (sess->sys->legacy_mapping && type != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO) {
		if (count == 1 || count == 2 || matches_rendering_mode(head, count)) {
			return XR_SUCCESS;
		}
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     PROJ_LAYER_FMT "->viewCount == %u) does not match any rendering mode "
		                                    "(HVN_VIEW_CONFIG_LEGACY=1)",
		                     i, count);
	}

	// Mono, quad and observer configurations need an exact count; stereo and multiview go on to
	// the policy below; any other configuration is a runtime failure.
	switch (type) {
	case XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO:
		if (count != 1) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     PROJ_LAYER_FMT "->viewCount == %u) must be 1 for "
			                                    "XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO",
			                     i, count);
		}
		return XR_SUCCESS;
	case XR_VIEW_CONFIGURATION_TYPE_PRIMARY_QUAD_VARJO:
		if (count != 4) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     PROJ_LAYER_FMT "->viewCount == %u) must be 4 for "
			                                    "XR_VIEW_CONFIGURATION_TYPE_PRIMARY_QUAD_VARJO",
			                     i, count);
		}
		return XR_SUCCESS;
	case XR_VIEW_CONFIGURATION_TYPE_SECONDARY_MONO_FIRST_PERSON_OBSERVER_MSFT:
		if (count != 1) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     PROJ_LAYER_FMT "->viewCount == %u) must be 1 for "
			                                    "XR_VIEW_CONFIGURATION_TYPE_SECONDARY_MONO_FIRST_PERSON_OBSERVER_MSFT",
			                     i, count);
		}
		return XR_SUCCESS;
	case XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO: break;
	default:
		if (multiview) {
			break;
		}
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "view type %d not supported", (int)type);
	}

	uint32_t R = sess->view_count;
	// R is the view count expected per frame: the session's own count, else the HMD's count for
	// multiview (0 without a head), else 2 for stereo.
	if (R == 0) {
		R = multiview ? (head != NULL && head->hmd != NULL ? (uint32_t)head->hmd->view_count : 0) : 2;
	}
	const uint32_t C = head_mode_views(head);
	const uint32_t B = sess->begun_mode_views;
	const bool D = sess->sys->inst->extensions.HVN_display_info;
	const long U = debug_get_num_option_under_submit();
	// The one-view allowance needs the display-info extension and a one-view rendering mode,
	// current now or at xrBeginFrame.
	const bool one_view_mode = D && (C == 1 || B == 1);
	const char *config_name =
	    multiview ? "XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MULTIVIEW_HVN" : "XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO";

	// Example for stereo with R 2, the extension on and a one-view mode current: count 1 passes
	// with U of 2 or more, passes with a one-time warning with U 1, and is refused with U 0. With
	// R 0, only the loose path and the one-view allowance can pass.
	if (U >= 2) {
		if (multiview) {
			if (count == 1 || count == 2 || matches_rendering_mode(head, count)) {
				return XR_SUCCESS;
			}
		} else if (count == 2 || (count == 1 && one_view_mode)) {
			return XR_SUCCESS;
		}
	} else if (U == 1) {
		if (R != 0 && count == R) {
			return XR_SUCCESS;
		}
		if (count == 1 && one_view_mode) {
			// Printed once per session through frame_end's flag; later one-view frames pass
			// silently.
			if (!sess->frame_end.warned_deprecated_submission) {
				sess->frame_end.warned_deprecated_submission = true;
				oxr_log_warn(log,
				             "DEPRECATED projection submission: this session began %s, which reports %u view(s) "
				             "per frame, but submitted a projection layer with viewCount == %u. Accepted for now "
				             "(HVN_UNDER_SUBMIT=1); this compatibility window will be removed (#1612). Fix: submit "
				             "every view xrLocateViews returned and alias the inactive ones onto a rendered "
				             "subimage (XR_HVN_display_info v21, e.g. HvnAliasInactiveViews) — chain "
				             "XrViewActivityStateHVN on XrViewState to learn how many are active.",
				             config_name, R, count);
			}
			return XR_SUCCESS;
		}
	} else if (R != 0 && count == R) {
		return XR_SUCCESS;
	}

	// The message carries the expected count R, the current mode's count C and whether the
	// extension is on, so the application can tell which rule refused it.
	return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
	                     PROJ_LAYER_FMT "->viewCount == %u) %s reports %u view(s) per frame and xrEndFrame needs all "
	                                    "of them: submit xrLocateViews' count and alias inactive views "
	                                    "(XR_HVN_display_info v21). The active rendering mode has %u view(s); this "
	                                    "instance %s XR_HVN_display_info.",
	                     i, count, config_name, R, C, D ? "enabled" : "did NOT enable");
}

XrResult
verify_projection_layer(struct oxr_logger *log,
                        struct oxr_session *sess,
                        uint32_t i,
                        const XrCompositionLayerProjection *proj,
                        struct kvb_device *head)
{
	// Space and view count are checked once per layer, then every view in full; views may name
	// different swapchains, and each is checked separately.
	XrResult ret = verify_layer_space(log, sess, i, proj->space);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = verify_projection_view_count(log, sess, i, proj->viewCount, head);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// views may be NULL only when viewCount is zero.
	if (proj->viewCount > 0 && proj->views == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, PROJ_LAYER_FMT "->views == NULL) with viewCount %u", i,
		                     proj->viewCount);
	}

	for (uint32_t v = 0; v < proj->viewCount; v++) {
		const XrCompositionLayerProjectionView *view = &proj->views[v];
		// Each element's own type must be the projection view type, since the array is read as
		// that struct.
		if (view->type != XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, PROJ_LAYER_FMT "->views[%i].type == %u)", i,
			                     (int)v, (unsigned)view->type);
		}
		const XrPosef *pose = &view->pose;
		if (!quat_valid_loose(&pose->orientation)) {
			return oxr_report_layer_error(log, XR_ERROR_POSE_INVALID,
			                              PROJ_LAYER_FMT "->views[%i]->pose.orientation == {%f %f %f %f}) is not a "
			                                             "valid quat",
			                              i, (int)v, pose->orientation.x, pose->orientation.y, pose->orientation.z,
			                              pose->orientation.w);
		}
		if (!vec3_finite(&pose->position)) {
			return oxr_report_layer_error(log, XR_ERROR_POSE_INVALID,
			                              PROJ_LAYER_FMT "->views[%i]->pose.position == {%f %f %f}) is not valid", i,
			                              (int)v, pose->position.x, pose->position.y, pose->position.z);
		}
		if (view->subImage.swapchain == XR_NULL_HANDLE) {
			return oxr_log_error(log, XR_ERROR_HANDLE_INVALID,
			                     PROJ_LAYER_FMT "->views[%i]->subImage.swapchain is XR_NULL_HANDLE", i, (int)v);
		}
		struct oxr_swapchain *sc = NULL;
		ret = verify_layer_swapchain(log, sess, i, (int)v, view->subImage.swapchain, &sc);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		if (!sc->released.yes) {
			return oxr_log_error(log, XR_ERROR_LAYER_INVALID,
			                     PROJ_LAYER_FMT "->views[%i].subImage.swapchain) swapchain has not been released", i,
			                     (int)v);
		}
		if (sc->released.index < 0 || (uint32_t)sc->released.index >= sc->swapchain->image_count) {
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
			                     PROJ_LAYER_FMT "->views[%i].subImage.swapchain) internal image index out of bounds", i,
			                     (int)v);
		}
		if (view->subImage.imageArrayIndex >= sc->array_layer_count) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     PROJ_LAYER_FMT "->views[%i]->subImage.imageArrayIndex == %u) Invalid swapchain array "
			                                    "index for projection layer (%u).",
			                     i, (int)v, view->subImage.imageArrayIndex, sc->array_layer_count);
		}
		if (sc->face_count != 1) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     PROJ_LAYER_FMT "->views[%i]->subImage.swapchain) Invalid swapchain face count "
			                                    "(expected 1, got %u)",
			                     i, (int)v, sc->face_count);
		}
		ret = verify_image_rect(log, i, (int)v, &view->subImage.imageRect, sc);
		if (ret != XR_SUCCESS) {
			return ret;
		}
	}
	return XR_SUCCESS;
}

/*
 *
 * Layer poses.
 *
 */

static bool g_warned_view_fallback;

bool
oxr_session_layer_pose_in_compositor_frame(struct oxr_logger *log,
                                           struct oxr_session *sess,
                                           struct oxr_space *spc,
                                           const XrPosef *pose,
                                           XrTime app_display_time,
                                           kvb_pose *out_pose)
{
	kvb_pose layer = frame_end_pose(pose);
	// Verification accepted a loosely valid orientation; it is normalised here before the pose is
	// used.
	if (!math_quat_is_valid(&layer.orientation)) {
		math_quat_normalize(&layer.orientation);
	}

	struct kvb_device *head = frame_end_head(sess);
	kvb_space_relation rel;
	memset(&rel, 0, sizeof(rel));
	rel.pose.orientation.w = 1.f;
	// The relation starts as an identity pose with no flags. A locate error returns false, which
	// every caller turns into XR_SUCCESS without reaching the compositor, so the layer is left out
	// rather than the frame failed.
	if (oxr_space_locate_device(log, head, spc, app_display_time, &rel) != XR_SUCCESS) {
		return false;
	}

	// Any relation flag counts as located: the located pose is inverted and applied to the layer
	// pose.
	if (rel.relation_flags != 0) {
		kvb_pose inv;
		math_pose_invert(&rel.pose, &inv);
		math_pose_transform(&inv, &layer, out_pose);
		return true;
	}
	// With nothing located only a VIEW reference space has a fallback, its effective offset
	// applied to the layer pose; any other space leaves the layer out.
	if (!oxr_space_is_view_reference(spc)) {
		return false;
	}
	// The flag is process-wide, so this warning appears once across all sessions.
	if (!g_warned_view_fallback) {
		g_warned_view_fallback = true;
		oxr_log_warn(log, "#1594: head device unlocatable in VIEW — composing VIEW-space layers head-relative (they "
		                  "will not register with projection content)");
	}
	kvb_pose offset;
	oxr_space_effective_offset(spc, &offset);
	math_pose_transform(&offset, &layer, out_pose);
	return true;
}

/*
 *
 * Submission.
 *
 */

bool
oxr_fill_projection_views(struct oxr_logger *log,
                          struct oxr_session *sess,
                          const XrCompositionLayerProjection *proj,
                          XrTime app_display_time,
                          kvb_layer_data *data,
                          struct kvb_swapchain *swapchains[KVB_MAX_VIEWS])
{
	struct oxr_space *spc = space_of(proj->space);
	// At most KVB_MAX_VIEWS views are filled, the size of the swapchains array.
	uint32_t count = proj->viewCount < KVB_MAX_VIEWS ? proj->viewCount : KVB_MAX_VIEWS;
	for (uint32_t v = 0; v < count; v++) {
		const XrCompositionLayerProjectionView *view = &proj->views[v];
		struct oxr_swapchain *sc = swapchain_of(view->subImage.swapchain);
		kvb_layer_projection_view_data *out = &data->proj.v[v];
		// One view whose pose cannot be expressed leaves the whole layer out; view_count is set
		// only when every view was filled.
		if (!oxr_session_layer_pose_in_compositor_frame(log, sess, spc, &view->pose, app_display_time, &out->pose)) {
			return false;
		}
		fill_sub_image(sc, &view->subImage, &out->sub);
		out->fov.angle_left = view->fov.angleLeft;
		out->fov.angle_right = view->fov.angleRight;
		out->fov.angle_up = view->fov.angleUp;
		out->fov.angle_down = view->fov.angleDown;
		swapchains[v] = sc->swapchain;
	}
	data->view_count = count;
	return true;
}

// How one layer fared: reached the compositor, was left out on purpose
// (pose not expressible, an optional kind the compositor lacks), or failed.
enum layer_outcome
{
	LAYER_REACHED,
	LAYER_LEFT_OUT,
	LAYER_FAILED,
};

static enum layer_outcome
outcome_of(XrResult ret, bool reached)
{
	// Reaching the compositor wins; otherwise XR_SUCCESS means the layer was left out on purpose
	// and an error means it failed.
	if (reached) {
		return LAYER_REACHED;
	}
	return ret == XR_SUCCESS ? LAYER_LEFT_OUT : LAYER_FAILED;
}

static XrResult
submit_projection_layer(struct oxr_session *sess,
                        struct kvb_compositor *xc,
                        struct oxr_logger *log,
                        const XrCompositionLayerProjection *proj,
                        struct kvb_device *head,
                        XrTime app_display_time,
                        int64_t display_time_ns,
                        bool *out_reached)
{
	kvb_layer_data data;
	// The view-space bit follows the layer's space, as for the quad, cylinder and equirect2
	// layers.
	oxr_layer_data_header(&data, KVB_LAYER_PROJECTION, display_time_ns, proj->layerFlags,
	                      oxr_space_is_view_reference(space_of(proj->space)));
	struct kvb_swapchain *swapchains[KVB_MAX_VIEWS] = {0};
	if (!oxr_fill_projection_views(log, sess, proj, app_display_time, &data, swapchains)) {
		// XR_SUCCESS without reaching: the frame-end loop counts the layer as left out.
		return XR_SUCCESS;
	}
	kvb_result kret = kvb_comp_layer_projection(xc, head, swapchains, &data);
	if (kret == KVB_SUCCESS) {
		*out_reached = true;
		// Only a layer the compositor accepted is snapshotted.
		oxr_mcp_snapshot_projection(sess, &data);
	}
	return oxr_layer_call_result(log, sess, kret, "kvb_comp_layer_projection");
}

static XrResult
submit_quad_layer(struct oxr_session *sess,
                  struct kvb_compositor *xc,
                  struct oxr_logger *log,
                  const XrCompositionLayerQuad *quad,
                  struct kvb_device *head,
                  XrTime app_display_time,
                  int64_t display_time_ns,
                  bool *out_reached)
{
	struct oxr_space *spc = space_of(quad->space);
	struct oxr_swapchain *sc = swapchain_of(quad->subImage.swapchain);
	kvb_layer_data data;
	oxr_layer_data_header(&data, KVB_LAYER_QUAD, display_time_ns, quad->layerFlags, oxr_space_is_view_reference(spc));
	// An unlocatable pose returns XR_SUCCESS without reaching, which the frame-end loop counts as
	// left out.
	if (!oxr_session_layer_pose_in_compositor_frame(log, sess, spc, &quad->pose, app_display_time, &data.quad.pose)) {
		return XR_SUCCESS;
	}
	data.quad.visibility = eye_visibility(quad->eyeVisibility);
	fill_sub_image(sc, &quad->subImage, &data.quad.sub);
	data.quad.size.x = quad->size.width;
	data.quad.size.y = quad->size.height;
	kvb_result kret = kvb_comp_layer_quad(xc, head, sc->swapchain, &data);
	*out_reached = kret == KVB_SUCCESS;
	return oxr_layer_call_result(log, sess, kret, "kvb_comp_layer_quad");
}

// Once-per-process warning flags, one per optional kind, shared by every session.
static bool g_warned_no_cylinder;
static bool g_warned_no_equirect2;

// Result of an optional layer kind: a compositor without it fails the layer,
// not the frame (warned once per process, logged every time).
static XrResult
optional_layer_result(struct oxr_logger *log,
                      struct oxr_session *sess,
                      kvb_result kret,
                      bool *warned,
                      const char *kind,
                      const char *call,
                      bool *out_reached,
                      bool *out_unsupported)
{
	// A missing kind marks the layer unsupported, which the frame-end loop counts as left out
	// although an error is logged and returned; only the warning is limited to once.
	if (kret == KVB_ERROR_NOT_IMPLEMENTED) {
		*out_unsupported = true;
		if (!*warned) {
			*warned = true;
			oxr_log_warn(log,
			             "xrEndFrame: the active compositor has no %s layer implementation — failing the layer, "
			             "not the process (#1544)",
			             kind);
		}
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to %s failed", call);
	}
	*out_reached = kret == KVB_SUCCESS;
	return oxr_layer_call_result(log, sess, kret, call);
}

static XrResult
submit_cylinder_layer(struct oxr_session *sess,
                      struct kvb_compositor *xc,
                      struct oxr_logger *log,
                      const XrCompositionLayerCylinderKHR *cyl,
                      struct kvb_device *head,
                      XrTime app_display_time,
                      int64_t display_time_ns,
                      bool *out_reached,
                      bool *out_unsupported)
{
	struct oxr_space *spc = space_of(cyl->space);
	struct oxr_swapchain *sc = swapchain_of(cyl->subImage.swapchain);
	kvb_layer_data data;
	oxr_layer_data_header(&data, KVB_LAYER_CYLINDER, display_time_ns, cyl->layerFlags, oxr_space_is_view_reference(spc));
	if (!oxr_session_layer_pose_in_compositor_frame(log, sess, spc, &cyl->pose, app_display_time,
	                                                &data.cylinder.pose)) {
		return XR_SUCCESS;
	}
	data.cylinder.visibility = eye_visibility(cyl->eyeVisibility);
	fill_sub_image(sc, &cyl->subImage, &data.cylinder.sub);
	data.cylinder.radius = cyl->radius;
	data.cylinder.central_angle = cyl->centralAngle;
	data.cylinder.aspect_ratio = cyl->aspectRatio;

	// A compositor without a cylinder function gets no call; the result is treated as
	// NOT_IMPLEMENTED.
	kvb_result kret = xc->layer_cylinder != NULL ? kvb_comp_layer_cylinder(xc, head, sc->swapchain, &data)
	                                             : KVB_ERROR_NOT_IMPLEMENTED;
	return optional_layer_result(log, sess, kret, &g_warned_no_cylinder, "cylinder", "kvb_comp_layer_cylinder",
	                             out_reached, out_unsupported);
}

static XrResult
submit_equirect2_layer(struct oxr_session *sess,
                       struct kvb_compositor *xc,
                       struct oxr_logger *log,
                       const XrCompositionLayerEquirect2KHR *eq,
                       struct kvb_device *head,
                       XrTime app_display_time,
                       int64_t display_time_ns,
                       bool *out_reached,
                       bool *out_unsupported)
{
	struct oxr_space *spc = space_of(eq->space);
	struct oxr_swapchain *sc = swapchain_of(eq->subImage.swapchain);
	kvb_layer_data data;
	oxr_layer_data_header(&data, KVB_LAYER_EQUIRECT2, display_time_ns, eq->layerFlags, oxr_space_is_view_reference(spc));
	if (!oxr_session_layer_pose_in_compositor_frame(log, sess, spc, &eq->pose, app_display_time,
	                                                &data.equirect2.pose)) {
		return XR_SUCCESS;
	}
	data.equirect2.visibility = eye_visibility(eq->eyeVisibility);
	fill_sub_image(sc, &eq->subImage, &data.equirect2.sub);
	data.equirect2.radius = eq->radius;
	data.equirect2.central_horizontal_angle = eq->centralHorizontalAngle;
	data.equirect2.upper_vertical_angle = eq->upperVerticalAngle;
	data.equirect2.lower_vertical_angle = eq->lowerVerticalAngle;

	kvb_result kret = xc->layer_equirect2 != NULL ? kvb_comp_layer_equirect2(xc, head, sc->swapchain, &data)
	                                              : KVB_ERROR_NOT_IMPLEMENTED;
	return optional_layer_result(log, sess, kret, &g_warned_no_equirect2, "equirect2", "kvb_comp_layer_equirect2",
	                             out_reached, out_unsupported);
}

static XrResult
submit_window_space_layer(struct oxr_session *sess,
                          struct kvb_compositor *xc,
                          struct oxr_logger *log,
                          const XrCompositionLayerWindowSpaceHVN *ws,
                          struct kvb_device *head,
                          int64_t display_time_ns,
                          bool *out_reached)
{
	struct oxr_swapchain *sc = swapchain_of(ws->subImage.swapchain);
	kvb_layer_data data;
	// Window-space layers have no pose to locate, so each one reaches the compositor call, and the
	// view-space bit is never set.
	oxr_layer_data_header(&data, KVB_LAYER_WINDOW_SPACE, display_time_ns, ws->layerFlags, false);
	fill_sub_image(sc, &ws->subImage, &data.window_space.sub);
	data.window_space.x = ws->x;
	data.window_space.y = ws->y;
	data.window_space.width = ws->width;
	data.window_space.height = ws->height;
	data.window_space.disparity = ws->disparity;
	kvb_result kret = kvb_comp_layer_window_space(xc, head, sc->swapchain, &data);
	*out_reached = kret == KVB_SUCCESS;
	return oxr_layer_call_result(log, sess, kret, "kvb_comp_layer_window_space");
}

static XrResult
submit_local_2d_layer(struct oxr_session *sess,
                      struct kvb_compositor *xc,
                      struct oxr_logger *log,
                      const XrCompositionLayerLocal2DHVN *l2d,
                      struct kvb_device *head,
                      int64_t display_time_ns,
                      bool *out_reached)
{
	struct oxr_swapchain *sc = swapchain_of(l2d->subImage.swapchain);
	kvb_layer_data data;
	oxr_layer_data_header(&data, KVB_LAYER_LOCAL_2D, display_time_ns, l2d->layerFlags, false);
	// The pixel rectangle is copied as given; only its extent was checked, to be positive.
	fill_sub_image(sc, &l2d->subImage, &data.local_2d.sub);
	data.local_2d.rect.x = l2d->rect.offset.x;
	data.local_2d.rect.y = l2d->rect.offset.y;
	data.local_2d.rect.w = l2d->rect.extent.width;
	data.local_2d.rect.h = l2d->rect.extent.height;
	kvb_result kret = kvb_comp_layer_local_2d(xc, head, sc->swapchain, &data);
	*out_reached = kret == KVB_SUCCESS;
	return oxr_layer_call_result(log, sess, kret, "kvb_comp_layer_local_2d");
}

/*
 *
 * xrEndFrame.
 *
 */

static XrResult
verify_layer(struct oxr_logger *log, struct oxr_session *sess, uint32_t i, const XrCompositionLayerBaseHeader *layer,
             struct kvb_device *head, bool *out_needs_head_pose)
{
	// Posed kinds (quad, cylinder, equirect2) ask for a head pose in the frame record; projection
	// and window kinds do not; cube, equirect, passthrough and unknown types are refused.
	if (layer == NULL) {
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID, "(frameEndInfo->layers[%u] == NULL) layer cannot be null", i);
	}
	switch ((int64_t)layer->type) {
	case XR_TYPE_COMPOSITION_LAYER_PROJECTION:
		return verify_projection_layer(log, sess, i, (const XrCompositionLayerProjection *)layer, head);
	case XR_TYPE_COMPOSITION_LAYER_QUAD:
		*out_needs_head_pose = true;
		return verify_quad_layer(log, sess, i, (const XrCompositionLayerQuad *)layer);
	case XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR:
		*out_needs_head_pose = true;
		return verify_cylinder_layer(log, sess, i, (const XrCompositionLayerCylinderKHR *)layer);
	case XR_TYPE_COMPOSITION_LAYER_EQUIRECT2_KHR:
		*out_needs_head_pose = true;
		return verify_equirect2_layer(log, sess, i, (const XrCompositionLayerEquirect2KHR *)layer);
	case XR_TYPE_COMPOSITION_LAYER_WINDOW_SPACE_HVN: return verify_window_space_layer(log, sess, i, layer);
	case XR_TYPE_COMPOSITION_LAYER_LOCAL_2D_HVN: return verify_local_2d_layer(log, sess, i, layer);
	case XR_TYPE_COMPOSITION_LAYER_CUBE_KHR:
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID,
		                     PROJ_LAYER_FMT "->type) layer type XrCompositionLayerCubeKHR not supported", i);
	case XR_TYPE_COMPOSITION_LAYER_EQUIRECT_KHR:
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID,
		                     PROJ_LAYER_FMT "->type) layer type XrCompositionLayerEquirectKHR not supported", i);
	case XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_FB:
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID,
		                     PROJ_LAYER_FMT "->type) layer type XrCompositionLayerPassthroughFB not supported", i);
	default:
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID, PROJ_LAYER_FMT "->type) layer type not supported (%u)", i,
		                     (unsigned)layer->type);
	}
}

static XrResult
verify_layers(struct oxr_logger *log,
              struct oxr_session *sess,
              const XrFrameEndInfo *frameEndInfo,
              struct kvb_device *head,
              bool *out_needs_head_pose)
{
	// Stops at the first refused layer; the head-pose flag is written only on success and only
	// when the caller wants it, which the headless path does not.
	if (frameEndInfo->layerCount > 0 && frameEndInfo->layers == NULL) {
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID, "(frameEndInfo->layers == NULL)");
	}
	bool needs_head_pose = false;
	for (uint32_t i = 0; i < frameEndInfo->layerCount; i++) {
		XrResult ret = verify_layer(log, sess, i, frameEndInfo->layers[i], head, &needs_head_pose);
		if (ret != XR_SUCCESS) {
			return ret;
		}
	}
	if (out_needs_head_pose != NULL) {
		*out_needs_head_pose = needs_head_pose;
	}
	return XR_SUCCESS;
}

static void
fill_frame_data(struct oxr_logger *log,
                struct oxr_session *sess,
                const XrFrameEndInfo *frameEndInfo,
                int64_t display_time_ns,
                uint32_t blend_mode,
                bool needs_head_pose,
                struct kvb_device *head,
                kvb_layer_frame_data *fd)
{
	memset(fd, 0, sizeof(*fd));
	// The frame id is the one xrBeginFrame began; head_pose_valid and views_valid stay 0 from the
	// memset unless filled below.
	fd->frame_id = sess->frames_begun;
	fd->display_time_ns = display_time_ns;
	fd->env_blend_mode = blend_mode;

	if (needs_head_pose && head != NULL) {
		kvb_space_relation rel;
		memset(&rel, 0, sizeof(rel));
		// Looked up at the compositor's display time and kept only when both orientation and
		// position are valid.
		if (kvb_device_get_tracked_pose(head, KVB_INPUT_GENERIC_HEAD_POSE, display_time_ns, &rel) == KVB_SUCCESS &&
		    (rel.relation_flags & KVB_SPACE_RELATION_ORIENTATION_VALID_BIT) != 0 &&
		    (rel.relation_flags & KVB_SPACE_RELATION_POSITION_VALID_BIT) != 0) {
			fd->head_pose = rel.pose;
			fd->head_pose_valid = 1;
		}
	}

	uint32_t count = 0;
	kvb_layer_frame_view views[KVB_MAX_VIEWS];
	memset(views, 0, sizeof(views));
	// Views are located at the application's XrTime; a count above KVB_MAX_VIEWS is cut to it, and
	// nothing is copied when the locate fails or finds no view.
	if (oxr_session_locate_views_for_layers(log, sess, frameEndInfo->displayTime, &count, views) == 0 && count > 0) {
		if (count > KVB_MAX_VIEWS) {
			count = KVB_MAX_VIEWS;
		}
		memcpy(fd->views, views, sizeof(views[0]) * count);
		fd->view_count = count;
		fd->views_valid = 1;
	}
}

static XrResult
discard_frame(struct oxr_logger *log, struct oxr_session *sess)
{
	// A layerless frame is logged every time and discarded in the compositor under the id
	// xrBeginFrame began.
	oxr_log(log, "[frame_end] layerCount==0, discarding frame %lld", (long long)sess->frames_begun);
	kvb_result kret = kvb_comp_discard_frame(sess->xc, sess->frames_begun);
	if (kret != KVB_SUCCESS) {
		// The frame stays open, so the count of active wait frames stays too.
		return oxr_layer_call_result(log, sess, kret, "kvb_comp_discard_frame");
	}
	// Only after a successful discard is the frame closed: count dropped, frames_begun -1,
	// frame_started false, so the next xrBeginFrame starts afresh.
	active_wait_frames_decrement(sess);
	sess->frames_begun = -1;
	sess->frame_started = false;
	oxr_session_first_frame_end_step(log, sess);
	return oxr_session_success_result(sess);
}

XrResult
oxr_session_frame_end(struct oxr_logger *log, struct oxr_session *sess, const XrFrameEndInfo *frameEndInfo)
{
	struct oxr_instance *inst = sess->sys->inst;

	// The frame must be open.
	if (!sess->frame_started) {
		// Set by xrBeginFrame and cleared by every successful close, so a second xrEndFrame for
		// one frame fails here.
		return oxr_log_error(log, XR_ERROR_CALL_ORDER_INVALID, "Frame not begun with xrBeginFrame");
	}

	// Display time.
	if (frameEndInfo->displayTime <= 0) {
		return oxr_log_error(log, XR_ERROR_TIME_INVALID,
		                     "(frameEndInfo->displayTime == %lli) zero or a negative value is not a valid XrTime",
		                     (long long)frameEndInfo->displayTime);
	}
	// The compositor gets monotonic nanoseconds, while the application's XrTime is kept for
	// locating spaces and views.
	const int64_t display_time_ns = time_state_ts_to_monotonic_ns(inst->timekeeping, frameEndInfo->displayTime);
	if (sess->frame_timing_spew) {
		oxr_log(log, "End frame at %8.3fms with display time %8.3fms", (double)os_monotonic_get_ns() / 1e6,
		        (double)display_time_ns / 1e6);
	}

	// Blend mode.
	uint32_t blend_mode = 0;
	switch (frameEndInfo->environmentBlendMode) {
	// Only the three core modes map; the system must then also report the given one as supported.
	case XR_ENVIRONMENT_BLEND_MODE_OPAQUE: blend_mode = KVB_BLEND_MODE_OPAQUE; break;
	case XR_ENVIRONMENT_BLEND_MODE_ADDITIVE: blend_mode = KVB_BLEND_MODE_ADDITIVE; break;
	case XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND: blend_mode = KVB_BLEND_MODE_ALPHA_BLEND; break;
	default:
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(frameEndInfo->environmentBlendMode == 0x%08x) unknown environment blend mode",
		                     (unsigned)frameEndInfo->environmentBlendMode);
	}
	struct kvb_device *head = frame_end_head(sess);
	// The modes xrEnumerateEnvironmentBlendModes reports, and only those.
	if (!oxr_system_blend_mode_supported(sess->sys, frameEndInfo->environmentBlendMode)) {
		return oxr_log_error(log, XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED,
		                     "(frameEndInfo->environmentBlendMode == %u) is not supported",
		                     (unsigned)frameEndInfo->environmentBlendMode);
	}

	// Headless: nothing is shown, but the frame is checked like any other
	// so that an application's faults show without a display too.
	struct kvb_compositor *xc = sess->xc;
	if (xc == NULL) {
		// Headless frames are verified without a head-pose flag and closed without any compositor
		// call; the blend-mode checks above still apply to them.
		oxr_log_warn(log, "[frame_end] xc is NULL, headless early-out");
		XrResult ret = verify_layers(log, sess, frameEndInfo, head, NULL);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		sess->frame_started = false;
		active_wait_frames_decrement(sess);
		oxr_session_first_frame_end_step(log, sess);
		return oxr_session_success_result(sess);
	}

	// Content hints.
	if (inst->extensions.HVN_depth_budget) {
		// These run before the layer-count check, so a frame without layers still reaches them.
		oxr_session_frame_end_content_bounds(sess, frameEndInfo);
		oxr_session_frame_end_content_mask(sess, frameEndInfo);
	}

	// No layers: discard.
	if (frameEndInfo->layerCount == 0) {
		// A frame without layers is discarded before verification, as there is nothing to verify.
		return discard_frame(log, sess);
	}

	// A frame with a layer count must carry the layers.
	if (frameEndInfo->layers == NULL) {
		return oxr_log_error(log, XR_ERROR_LAYER_INVALID, "(frameEndInfo->layers == NULL)");
	}

	// Display zones.
	bool zones_frame = false;
	if (inst->extensions.HVN_display_zones) {
		void *wish_mask = NULL;
		// The zones check decides whether projection layers of this frame go through
		// submit_zone_3d_layer; its wish mask is applied only when the session has xcn.
		XrResult ret = verify_zones_frame(sess, log, frameEndInfo, &zones_frame, &wish_mask);
		if (ret != XR_SUCCESS) {
			return ret;
		}
		if (zones_frame && sess->xcn != NULL) {
			oxr_session_set_zone_wish_mask(sess, wish_mask);
		}
	}

	// Every layer, before anything reaches the compositor.
	bool needs_head_pose = false;
	// A refused layer fails the frame before the compositor sees any of it, and the frame stays
	// open since frame_started is still true.
	XrResult vret = verify_layers(log, sess, frameEndInfo, head, &needs_head_pose);
	if (vret != XR_SUCCESS) {
		return vret;
	}

	// The first frame end of a session moves it to SYNCHRONIZED.
	oxr_session_first_frame_end_step(log, sess);

	// The frame record.
	kvb_layer_frame_data fd;
	// The first-frame step above has run by now, even if a compositor call below fails.
	fill_frame_data(log, sess, frameEndInfo, display_time_ns, blend_mode, needs_head_pose, head, &fd);

	// Open the compositor's layer list for this frame.
	XrResult ret = oxr_layer_call_result(log, sess, kvb_comp_layer_begin(xc, &fd), "kvb_comp_layer_begin");
	// If the compositor cannot open its list, the frame stays open and no layer is sent.
	if (ret != XR_SUCCESS) {
		return ret;
	}

	// One operation per layer; a failing layer is left out.
	uint32_t reached = 0;
	uint32_t failed = 0;
	// Layers go out in the application's order; each outcome is counted instead of stopping the
	// loop, so one failing layer does not keep the rest from the compositor.
	for (uint32_t i = 0; i < frameEndInfo->layerCount; i++) {
		const XrCompositionLayerBaseHeader *layer = frameEndInfo->layers[i];
		bool layer_reached = false;
		bool unsupported = false;
		XrResult lret = XR_SUCCESS;
		switch ((int64_t)layer->type) {
		case XR_TYPE_COMPOSITION_LAYER_PROJECTION:
			if (zones_frame) {
				lret = submit_zone_3d_layer(sess, xc, log, (const XrCompositionLayerProjection *)layer, head,
				                            frameEndInfo->displayTime, display_time_ns, &layer_reached);
			} else {
				lret = submit_projection_layer(sess, xc, log, (const XrCompositionLayerProjection *)layer, head,
				                               frameEndInfo->displayTime, display_time_ns, &layer_reached);
			}
			break;
		case XR_TYPE_COMPOSITION_LAYER_QUAD:
			lret = submit_quad_layer(sess, xc, log, (const XrCompositionLayerQuad *)layer, head,
			                         frameEndInfo->displayTime, display_time_ns, &layer_reached);
			break;
		case XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR:
			lret = submit_cylinder_layer(sess, xc, log, (const XrCompositionLayerCylinderKHR *)layer, head,
			                             frameEndInfo->displayTime, display_time_ns, &layer_reached, &unsupported);
			break;
		case XR_TYPE_COMPOSITION_LAYER_EQUIRECT2_KHR:
			lret = submit_equirect2_layer(sess, xc, log, (const XrCompositionLayerEquirect2KHR *)layer, head,
			                              frameEndInfo->displayTime, display_time_ns, &layer_reached, &unsupported);
			break;
		case XR_TYPE_COMPOSITION_LAYER_WINDOW_SPACE_HVN:
			lret = submit_window_space_layer(sess, xc, log, (const XrCompositionLayerWindowSpaceHVN *)layer, head,
			                                 display_time_ns, &layer_reached);
			break;
		case XR_TYPE_COMPOSITION_LAYER_LOCAL_2D_HVN:
			lret = submit_local_2d_layer(sess, xc, log, (const XrCompositionLayerLocal2DHVN *)layer, head,
			                             display_time_ns, &layer_reached);
			break;
		default: break; // refused at verification
		}

		// The frame ends at once, without a commit and with the frame still counted as open.
		if (sess->lost) {
			// The service is gone: nothing more of this frame can be shown.
			return XR_ERROR_INSTANCE_LOST;
		}
		// A kind the compositor does not offer is left out like an
		// unlocatable layer; any other failure counts against the frame.
		switch (unsupported ? LAYER_LEFT_OUT : outcome_of(lret, layer_reached)) {
		case LAYER_REACHED: reached++; break;
		case LAYER_FAILED: failed++; break;
		case LAYER_LEFT_OUT: break;
		}
	}

	// Example: three layers, one unlocatable and two refused, give reached 0 and failed 2, so
	// nothing is committed; three layers only left out give 0 and 0, and an empty frame is
	// committed.
	if (reached == 0 && failed > 0) {
		// Every layer that was meant to be shown was refused: the frame is
		// not committed and not reported as submitted.
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "No layer of this frame reached the compositor");
	}

	// Hand the frame to the compositor.
	ret = oxr_layer_call_result(log, sess, kvb_comp_layer_commit(xc, NULL), "kvb_comp_layer_commit");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The frame closes only after a successful commit: frames_begun -1, frame_started false and
	// the wait count dropped, so the next xrBeginFrame starts a fresh frame.
	oxr_session_track_view_size(log, sess);
	sess->frames_begun = -1;
	sess->frame_started = false;
	active_wait_frames_decrement(sess);

	return oxr_session_success_result(sess);
}

void
oxr_session_frame_end_fini(struct oxr_session *sess)
{
	// Both mask buffers are freed and their pointers and capacities reset, so a second call frees
	// nothing.
	for (int i = 0; i < 2; i++) {
		free(sess->frame_end.mask_buffers[i]);
		sess->frame_end.mask_buffers[i] = NULL;
		sess->frame_end.mask_capacity[i] = 0;
	}
}

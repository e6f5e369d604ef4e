// Stand-in forms of the session, view and space services that swapchains and
// frame end call (oxr_frame_deps.h), for as long as their owners' modules are
// not in this build. Each is replaced by the real one when it lands. Paths
// that cannot work without the real module fail with an error and a log
// line; none of them reports success for work it did not do.
#include "oxr_frame_deps.h"
#include "oxr_objects.h"

#include "u_debug.h"
#include "u_logging.h"

/*
 *
 * Session lifecycle.
 *
 */

XrResult
oxr_session_enumerate_formats(struct oxr_logger *log,
                              struct oxr_session *sess,
                              uint32_t formatCapacityInput,
                              uint32_t *formatCountOutput,
                              int64_t *formats)
{
	// formatCountOutput is required on every call. formats is written only when
	// formatCapacityInput is non-zero.
	if (formatCountOutput == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(formatCountOutput == NULL) cannot be null");
	}
	// A session with no compositor reports zero formats and succeeds, so a later call with any
	// capacity copies nothing.
	if (sess->xc == NULL) {
		*formatCountOutput = 0;
		return XR_SUCCESS;
	}
	const kvb_compositor_info *info = &sess->xc->info;
	uint32_t count = 0;
	// The list is capped at KVB_MAX_SWAPCHAIN_FORMATS_INFO. Compositor formats past the cap are
	// dropped rather than overflowing the stack array.
	int64_t list[KVB_MAX_SWAPCHAIN_FORMATS_INFO];
	for (uint32_t i = 0; i < info->format_count && i < KVB_MAX_SWAPCHAIN_FORMATS_INFO; i++) {
		// When the instance quirk is set, each entry equal to 130 is skipped, so the count
		// reported can be smaller than format_count.
		if (sess->sys->inst->quirks.disable_vulkan_format_depth_stencil && info->formats[i] == 130) {
			continue;
		}
		list[count++] = info->formats[i];
	}
	*formatCountOutput = count;
	// A capacity of 0 is the size query of the two-call idiom: only the count is written, and the
	// result is success even when loss is pending.
	if (formatCapacityInput == 0) {
		return XR_SUCCESS;
	}
	// For example, with 5 formats and a capacity of 3, the count of 5 is written and
	// SIZE_INSUFFICIENT is returned with formats left untouched.
	if (formatCapacityInput < count) {
		return oxr_log_error(log, XR_ERROR_SIZE_INSUFFICIENT, "formatCapacityInput");
	}
	for (uint32_t i = 0; i < count; i++) {
		formats[i] = list[i];
	}
	// Loss pending is reported only on the call that fills the array, and that array is complete.
	return sess->state == XR_SESSION_STATE_LOSS_PENDING ? XR_SESSION_LOSS_PENDING : XR_SUCCESS;
}

// Returns false and leaves out_metrics unwritten, so callers must not use it.
bool
oxr_session_get_window_metrics_cached(struct oxr_session *sess, kvb_dp_window_metrics *out_metrics)
{
	(void)sess;
	(void)out_metrics;
	U_LOG_E("Window metrics of a session are not built yet");
	return false;
}

/*
 *
 * View location and spaces.
 *
 */

int
oxr_session_locate_views_for_layers(struct oxr_logger *log,
                                    struct oxr_session *sess,
                                    XrTime display_time,
                                    uint32_t *out_count,
                                    kvb_layer_frame_view out_views[KVB_MAX_VIEWS])
{
	(void)sess;
	(void)display_time;
	(void)out_views;
	*out_count = 0;
	// out_count is set to 0 before the error, so a caller that ignores the -1 still sees no views.
	oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Locating views for layers is not built yet");
	return -1;
}

// Spaces are not built yet: no space handle can exist, so these are never
// reached through a valid layer.
XrResult
oxr_space_locate_device(struct oxr_logger *log,
                        struct kvb_device *xdev,
                        struct oxr_space *spc,
                        XrTime time,
                        kvb_space_relation *out_relation)
{
	(void)xdev;
	(void)spc;
	(void)time;
	(void)out_relation;
	// out_relation is left as the caller set it; the error result is what tells the caller not to
	// use it.
	return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Locating a device in a space is not built yet");
}

void
oxr_space_effective_offset(struct oxr_space *spc, kvb_pose *out_pose)
{
	(void)spc;
	U_LOG_E("Space offsets are not built yet");
	// Quaternion (0, 0, 0, 1) with a zero position is the identity, so a caller that carries on
	// applies no offset.
	kvb_pose identity = {{0, 0, 0, 1}, {0, 0, 0}};
	*out_pose = identity;
}

bool
oxr_space_is_view_reference(const struct oxr_space *spc)
{
	(void)spc;
	// No space counts as the VIEW reference, so callers take their non-VIEW path.
	return false;
}

void *
oxr_local_3d_zone_mask_native(XrLocal3DZoneMaskHVN mask)
{
	(void)mask;
	U_LOG_E("Local 3D zone masks are not built yet");
	// A null native mask is what reaches the set_zone_frame entries.
	return NULL;
}

bool
oxr_session_find_located_zone(const struct oxr_session *sess, uint32_t zone_id, XrRect2Di *out_rect)
{
	(void)sess;
	(void)zone_id;
	(void)out_rect;
	// No zone is ever found, and out_rect is left unwritten.
	return false;
}

/*
 *
 * Native compositors.
 *
 */

static void
native_not_built(const char *func)
{
	// One error line per call. It is named by the caller's __func__, so the log shows which API's
	// entry was reached.
	U_LOG_E("%s: the native compositor is not built yet", func);
}

void
comp_d3d11_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask)
{
	(void)xcn;
	(void)mask;
	native_not_built(__func__);
}

void
comp_d3d12_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask)
{
	(void)xcn;
	(void)mask;
	native_not_built(__func__);
}

void
comp_vk_native_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask)
{
	(void)xcn;
	(void)mask;
	native_not_built(__func__);
}

void
comp_gl_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask)
{
	(void)xcn;
	(void)mask;
	native_not_built(__func__);
}

// The macro body is the function body, so __func__ inside it is the generated function's name.
// Each expansion defines one entry with the signature declared in oxr_frame_deps.h.
#define BOUNDS_NOT_BUILT(NAME)                                                                                         \
	void NAME(struct kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns)          \
	{                                                                                                              \
		(void)xcn;                                                                                             \
		(void)x0;                                                                                              \
		(void)y0;                                                                                              \
		(void)x1;                                                                                              \
		(void)y1;                                                                                              \
		(void)time_ns;                                                                                         \
		native_not_built(__func__);                                                                            \
	}

// The three content-bounds entries, matching the header's D3D11, Vulkan and D3D12 declarations.
BOUNDS_NOT_BUILT(comp_d3d11_compositor_set_content_bounds)
BOUNDS_NOT_BUILT(comp_vk_native_compositor_set_content_bounds)
BOUNDS_NOT_BUILT(comp_d3d12_compositor_set_content_bounds)

#define MASK_NOT_BUILT(NAME)                                                                                           \
	void NAME(struct kvb_compositor_native *xcn, const uint8_t *cells, uint32_t width, uint32_t height,              \
	          uint32_t stride, float margin, uint64_t time_ns)                                                     \
	{                                                                                                              \
		(void)xcn;                                                                                             \
		(void)cells;                                                                                           \
		(void)width;                                                                                           \
		(void)height;                                                                                          \
		(void)stride;                                                                                          \
		(void)margin;                                                                                          \
		(void)time_ns;                                                                                         \
		native_not_built(__func__);                                                                            \
	}

MASK_NOT_BUILT(comp_d3d11_compositor_set_content_mask)
MASK_NOT_BUILT(comp_vk_native_compositor_set_content_mask)
MASK_NOT_BUILT(comp_d3d12_compositor_set_content_mask)

#define VIEW_SIZE_NOT_BUILT(NAME)                                                                                      \
	bool NAME(struct kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height)                         \
	{                                                                                                              \
		(void)xcn;                                                                                             \
		(void)out_width;                                                                                       \
		(void)out_height;                                                                                      \
		native_not_built(__func__);                                                                            \
		return false;                                                                                          \
	}

VIEW_SIZE_NOT_BUILT(comp_d3d11_compositor_get_view_size)
VIEW_SIZE_NOT_BUILT(comp_d3d12_compositor_get_view_size)
VIEW_SIZE_NOT_BUILT(comp_vk_native_compositor_get_view_size)
VIEW_SIZE_NOT_BUILT(comp_gl_compositor_get_view_size)

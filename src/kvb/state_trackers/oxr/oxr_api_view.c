// View entry points: argument checks, then view location, the visibility
// masks and the workspace's view rig.
#include "oxr_api_view.h"
#include "oxr_logger.h"
#include "oxr_mcp_hooks.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_system.h"
#include "oxr_verify.h"
#include "oxr_view.h"
#include "oxr_visibility_mask.h"
#include "oxr_workspace_rig.h"

#include "os_time.h"
#include "u_logging.h"

#include <stddef.h>

// Checks every argument, then locates the session's views. After that it records a snapshot of the
// written views through oxr_mcp_snapshot_locate_views, with the display time converted to
// monotonic nanoseconds.
XrResult XRAPI_CALL
oxr_xrLocateViews(XrSession session,
                  const XrViewLocateInfo *viewLocateInfo,
                  XrViewState *viewState,
                  uint32_t viewCapacityInput,
                  uint32_t *viewCountOutput,
                  XrView *views)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrLocateViews");
	U_LOG_D("[Halvorn] xrLocateViews: API ENTRY viewConfig=%d cap=%u",
	        viewLocateInfo != NULL ? (int)viewLocateInfo->viewConfigurationType : -1, viewCapacityInput);

	struct oxr_session *sess = NULL;
	XrResult ret = oxr_verify_session_and_record(&log, session, viewLocateInfo, XR_TYPE_VIEW_LOCATE_INFO,
	                                             "viewLocateInfo", &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The space handle is first turned into an address and then checked as a live space handle. A
	// null address and a handle that is stale or of another kind both give
	// XR_ERROR_HANDLE_INVALID.
	struct oxr_space *spc = (struct oxr_space *)oxr_handle_address((uint64_t)viewLocateInfo->space);
	if (spc == NULL) {
		return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(viewLocateInfo->space == NULL)");
	}
	if (!oxr_handle_is_live_value((uint64_t)viewLocateInfo->space, OXR_XR_DEBUG_SPACE)) {
		return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(viewLocateInfo->space == %p)", (void *)spc);
	}
	ret = oxr_verify_record(&log, viewState, XR_TYPE_VIEW_STATE, "viewState");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = oxr_verify_view_config_type_value(&log, sess->sys->inst, viewLocateInfo->viewConfigurationType,
	                                        "viewLocateInfo->viewConfigurationType");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// With a nonzero capacity, every slot up to the capacity must already be typed XR_TYPE_VIEW,
	// not only the slots that will be filled. With capacity 0 the call is a count query and needs
	// viewCountOutput.
	if (viewCapacityInput != 0) {
		if (views == NULL) {
			return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(views == NULL)");
		}
		for (uint32_t i = 0; i < viewCapacityInput; i++) {
			if (views[i].type != XR_TYPE_VIEW) {
				return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
				                     "(views[%u]->type == 0x%08x) expected 0x%08x", i, (unsigned)views[i].type,
				                     (unsigned)XR_TYPE_VIEW);
			}
		}
	} else if (viewCountOutput == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(viewCountOutput == NULL)");
	}
	// Zero and negative times are refused here, which also keeps them out of the monotonic
	// conversion at the end.
	if (viewLocateInfo->displayTime <= 0) {
		return oxr_log_error(&log, XR_ERROR_TIME_INVALID, "(time == %lli) is not a valid time.",
		                     (long long)viewLocateInfo->displayTime);
	}
	// The type must equal the one stored in the session, so a type the system lists but the
	// session does not hold is still unsupported here.
	if (viewLocateInfo->viewConfigurationType != sess->view_config_type) {
		return oxr_log_error(&log, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED,
		                     "(viewConfigurationType == 0x%08x) unsupported view configuration type",
		                     (unsigned)viewLocateInfo->viewConfigurationType);
	}

	// count is copied out whatever ret is, so the caller sees 0 if the locate call never set it.
	uint32_t count = 0;
	ret = oxr_session_locate_views(&log, sess, viewLocateInfo, viewState, viewCapacityInput, &count, views);
	if (viewCountOutput != NULL) {
		*viewCountOutput = count;
	}
	// Only the filled views go into the snapshot: c is the smaller of capacity and count, so
	// capacity 4 with 2 views gives 2 and capacity 1 with 2 views gives 1. The snapshot never
	// changes ret.
	if (XR_SUCCEEDED(ret) && viewCapacityInput != 0 && views != NULL) {
		uint32_t c = viewCapacityInput < count ? viewCapacityInput : count;
		oxr_mcp_snapshot_locate_views(sess, c, views,
		                              time_state_ts_to_monotonic_ns(sess->sys->inst->timekeeping,
		                                                            viewLocateInfo->displayTime));
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrGetVisibilityMaskKHR(XrSession session,
                           XrViewConfigurationType viewConfigurationType,
                           uint32_t viewIndex,
                           XrVisibilityMaskTypeKHR visibilityMaskType,
                           XrVisibilityMaskKHR *visibilityMask)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetVisibilityMaskKHR");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_instance *inst = sess->sys->inst;
	if (!inst->extensions.KHR_visibility_mask) {
		return oxr_log_error(&log, XR_ERROR_FUNCTION_UNSUPPORTED,
		                     "Requires XR_KHR_visibility_mask extension enabled");
	}
	if (visibilityMask == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(visibilityMask == NULL)");
	}
	// Both output counts are zeroed before the remaining checks, so every failure from here on
	// leaves them at 0.
	visibilityMask->vertexCountOutput = 0;
	visibilityMask->indexCountOutput = 0;

	ret = oxr_verify_view_config_type_value(&log, inst, viewConfigurationType, "viewConfigurationType");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Any configuration the system enumerates has masks, whether or not the
	// session has begun (and with which configuration).
	uint32_t config_views = 0;
	if (!oxr_system_view_config_count(sess->sys, viewConfigurationType, &config_views)) {
		return oxr_log_error(&log, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED,
		                     "(viewConfigurationType == 0x%08x) unsupported view configuration type",
		                     (unsigned)viewConfigurationType);
	}
	// A system count above OXR_MAX_VIEWS is cut to that bound, so an index at or past it is
	// refused even when the system reports more views.
	if (config_views > OXR_MAX_VIEWS) {
		config_views = OXR_MAX_VIEWS;
	}
	if (viewIndex >= config_views) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "Invalid view index %d, only %u views supported",
		                     (int)viewIndex, config_views);
	}
	// The accepted range covers the three KHR mask types, which are consecutive enum values
	// running from hidden triangle mesh to line loop.
	if (visibilityMaskType < XR_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH_KHR ||
	    visibilityMaskType > XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(visibilityMaskType == %d) is invalid",
		                     (int)visibilityMaskType);
	}
	if (visibilityMask->type != XR_TYPE_VISIBILITY_MASK_KHR) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(visibilityMask->type == %u)",
		                     (unsigned)visibilityMask->type);
	}
	// An array may be null only when its capacity is zero, which makes the call a size query.
	if (visibilityMask->vertexCapacityInput != 0 && visibilityMask->vertices == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(visibilityMask->vertices == NULL)");
	}
	if (visibilityMask->indexCapacityInput != 0 && visibilityMask->indices == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(visibilityMask->indices == NULL)");
	}
	return oxr_session_get_visibility_mask(&log, sess, visibilityMaskType, viewIndex, visibilityMask);
}

// Only a session whose workspace_active flag is set may hand over a rig; the rig itself, including
// null, is passed through unchanged.
XrResult XRAPI_CALL
oxr_xrSetWorkspaceViewRigHVN(XrSession session, const XrBaseInStructure *rig)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrSetWorkspaceViewRigHVN");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (!sess->workspace_active) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "xrSetWorkspaceViewRigHVN: caller is not the active workspace controller");
	}
	return oxr_session_set_workspace_view_rig(&log, sess, rig);
}

// Visibility masks of a session's views, cached per view in the system.
#include "oxr_visibility_mask.h"

#include "kvb_device.h"
#include "kvb_session.h"
#include "kvb_system.h"
#include "oxr_api_funcs.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_system.h"
#include "oxr_verify.h"
#include "u_visibility_mask.h"

#include <stdlib.h>
#include <string.h>

// The field of view of one view of the head's display part, or null.
static const kvb_fov *
head_view_fov(struct oxr_session *sess, uint32_t view_index)
{
	struct oxr_system *sys = sess->sys;
	if (sys->xsysd == NULL || sys->xsysd->static_roles.head == NULL) {
		return NULL;
	}
	const kvb_hmd_parts *hmd = sys->xsysd->static_roles.head->hmd;
	if (hmd == NULL || view_index >= hmd->view_count || view_index >= KVB_MAX_VIEWS) {
		return NULL;
	}
	return &hmd->distortion.fov[view_index];
}

// The mask of a view: the default mask of its field of view, or an empty one
// when the head has no such view.
static kvb_visibility_mask *
make_mask(struct oxr_session *sess, XrVisibilityMaskTypeKHR type, uint32_t view_index)
{
	kvb_visibility_mask *mask = NULL;
	const kvb_fov *fov = head_view_fov(sess, view_index);
	if (fov != NULL) {
		u_visibility_mask_get_default((uint32_t)type, fov, &mask);
	} else {
		u_visibility_mask_get_empty((uint32_t)type, &mask);
	}
	return mask;
}

XrResult
oxr_session_get_visibility_mask(struct oxr_logger *log,
                                struct oxr_session *sess,
                                XrVisibilityMaskTypeKHR visibilityMaskType,
                                uint32_t viewIndex,
                                XrVisibilityMaskKHR *visibilityMask)
{
	struct oxr_system *sys = sess->sys;
	kvb_visibility_mask **cached = &sys->visibility_mask[viewIndex];

	if (*cached != NULL && (*cached)->type != (uint32_t)visibilityMaskType) {
		free(*cached);
		*cached = NULL;
	}
	if (*cached == NULL) {
		*cached = make_mask(sess, visibilityMaskType, viewIndex);
		if (*cached == NULL) {
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "failed to allocate visibility mask");
		}
	}
	kvb_visibility_mask *mask = *cached;

	visibilityMask->vertexCountOutput = mask->vertex_count;
	visibilityMask->indexCountOutput = mask->index_count;

	if (visibilityMask->vertexCapacityInput == 0 || visibilityMask->indexCapacityInput == 0) {
		return oxr_session_success_result(sess);
	}
	if (visibilityMask->vertexCapacityInput < mask->vertex_count) {
		return oxr_log_error(log, XR_ERROR_SIZE_INSUFFICIENT, "vertexCapacityInput is %u, need %u",
		                     visibilityMask->vertexCapacityInput, mask->vertex_count);
	}
	if (visibilityMask->indexCapacityInput < mask->index_count) {
		return oxr_log_error(log, XR_ERROR_SIZE_INSUFFICIENT, "indexCapacityInput is %u, need %u",
		                     visibilityMask->indexCapacityInput, mask->index_count);
	}
	memcpy(visibilityMask->vertices, kvb_visibility_mask_get_vertices(mask),
	       sizeof(XrVector2f) * mask->vertex_count);
	memcpy(visibilityMask->indices, kvb_visibility_mask_get_indices(mask), sizeof(uint32_t) * mask->index_count);
	return oxr_session_success_result(sess);
}

void
oxr_system_free_visibility_masks(struct oxr_system *sys)
{
	for (uint32_t i = 0; i < OXR_MAX_VIEWS; i++) {
		free(sys->visibility_mask[i]);
		sys->visibility_mask[i] = NULL;
	}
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
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (sess->lost) {
		return oxr_log_error(&log, XR_ERROR_SESSION_LOST, "Session is lost");
	}
	struct oxr_instance *inst = sess->sys->inst;
	if (!inst->extensions.KHR_visibility_mask) {
		return oxr_log_error(&log, XR_ERROR_FUNCTION_UNSUPPORTED,
		                     "Requires XR_KHR_visibility_mask extension enabled");
	}
	if (visibilityMask == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(visibilityMask == NULL)");
	}
	visibilityMask->vertexCountOutput = 0;
	visibilityMask->indexCountOutput = 0;

	ret = oxr_verify_view_config_type_value(&log, inst, viewConfigurationType, "viewConfigurationType");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (viewConfigurationType != sess->view_config_type) {
		return oxr_log_error(&log, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED,
		                     "(viewConfigurationType == 0x%08x) unsupported view configuration type",
		                     (unsigned)viewConfigurationType);
	}
	// Every view of the session's configuration has a mask.
	uint32_t config_views = 0;
	oxr_system_view_config_count(sess->sys, sess->view_config_type, &config_views);
	if (config_views > OXR_MAX_VIEWS) {
		config_views = OXR_MAX_VIEWS;
	}
	if (viewIndex >= config_views) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "Invalid view index %d, only %u views supported",
		                     (int)viewIndex, config_views);
	}
	if (visibilityMaskType < XR_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH_KHR ||
	    visibilityMaskType > XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(visibilityMaskType == %d) is invalid",
		                     (int)visibilityMaskType);
	}
	if (visibilityMask->type != XR_TYPE_VISIBILITY_MASK_KHR) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(visibilityMask->type == %u)",
		                     (unsigned)visibilityMask->type);
	}
	if (visibilityMask->vertexCapacityInput != 0 && visibilityMask->vertices == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(visibilityMask->vertices == NULL)");
	}
	if (visibilityMask->indexCapacityInput != 0 && visibilityMask->indices == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(visibilityMask->indices == NULL)");
	}
	return oxr_session_get_visibility_mask(&log, sess, visibilityMaskType, viewIndex, visibilityMask);
}

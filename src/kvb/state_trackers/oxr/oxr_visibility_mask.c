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
#include "u_logging.h"
#include "u_visibility_mask.h"

#include <stdlib.h>
#include <string.h>

static kvb_device *
head_device(struct oxr_session *sess)
{
	struct oxr_system *sys = sess->sys;
	return sys->xsysd != NULL ? sys->xsysd->static_roles.head : NULL;
}

// The field of view of one view of the head's display part, or null.
static const kvb_fov *
head_view_fov(kvb_device *head, uint32_t view_index)
{
	const kvb_hmd_parts *hmd = head != NULL ? head->hmd : NULL;
	if (hmd == NULL || view_index >= hmd->view_count || view_index >= KVB_MAX_VIEWS) {
		return NULL;
	}
	return &hmd->distortion.fov[view_index];
}

// Whether a mask the device handed out can be given to the application: of
// the asked type, every index naming one of its vertices.
static bool
device_mask_usable(const kvb_visibility_mask *mask, uint32_t type)
{
	if (mask == NULL || mask->type != type) {
		return false;
	}
	const uint32_t *indices = kvb_visibility_mask_get_indices(mask);
	for (uint32_t i = 0; i < mask->index_count; i++) {
		if (indices[i] >= mask->vertex_count) {
			return false;
		}
	}
	return true;
}

// The mask of a view: an empty one when the head has no such view, else the
// head device's own (a service's head answers with the mask the service's
// device makes: the client's copy of the head carries no fields of view),
// else the default mask of the view's field of view.
static kvb_visibility_mask *
make_mask(struct oxr_session *sess, XrVisibilityMaskTypeKHR type, uint32_t view_index)
{
	kvb_visibility_mask *mask = NULL;
	kvb_device *head = head_device(sess);
	const kvb_fov *fov = head_view_fov(head, view_index);
	if (fov == NULL) {
		u_visibility_mask_get_empty((uint32_t)type, &mask);
		return mask;
	}
	if (head->get_visibility_mask != NULL &&
	    head->get_visibility_mask(head, (uint32_t)type, view_index, &mask) == KVB_SUCCESS) {
		if (device_mask_usable(mask, (uint32_t)type)) {
			return mask;
		}
		U_LOG_W("The head device's visibility mask of view %u (type %u) is not usable; using the default",
		        view_index, (uint32_t)type);
	}
	free(mask);
	mask = NULL;
	u_visibility_mask_get_default((uint32_t)type, fov, &mask);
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

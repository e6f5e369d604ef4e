// Space entry points: argument checks, then the space operations.
#include "oxr_api_space.h"
#include "oxr_verify.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_space.h"

#include "m_api.h"
#include "u_logging.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>

// Full handle check for the space. It then gives the logger the instance found through the space's
// session and system, so later errors in the call are tied to that instance.
static XrResult
verify_space(struct oxr_logger *log, XrSpace space, const char *name, struct oxr_space **out_spc)
{
	struct oxr_space *spc = (struct oxr_space *)oxr_handle_address((uint64_t)space);
	XrResult ret = oxr_handle_verify(log, (uint64_t)space, OXR_XR_DEBUG_SPACE, name);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	oxr_logger_set_instance(log, spc->sess->sys->inst);
	*out_spc = spc;
	return XR_SUCCESS;
}

// A live handle of the space kind.
static XrResult
verify_space_tag(struct oxr_logger *log, XrSpace space, const char *name, struct oxr_space **out_spc)
{
	// Lighter than verify_space: it checks only for a NULL address and a live handle of the space
	// kind, and it does not touch the logger's instance. It is used for the base space and for
	// array entries after another check has already set the instance.
	struct oxr_space *spc = (struct oxr_space *)oxr_handle_address((uint64_t)space);
	if (spc == NULL) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(%s == NULL)", name);
	}
	if (!oxr_handle_is_live_value((uint64_t)space, OXR_XR_DEBUG_SPACE)) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(%s == %p)", name, (void *)spc);
	}
	*out_spc = spc;
	return XR_SUCCESS;
}

// Used only to build error text. Values not listed, including other extension types, print as
// "UNKNOWN REFERENCE SPACE".
static const char *
reference_space_type_name(XrReferenceSpaceType type)
{
	switch (type) {
	case XR_REFERENCE_SPACE_TYPE_VIEW: return "XR_REFERENCE_SPACE_TYPE_VIEW";
	case XR_REFERENCE_SPACE_TYPE_LOCAL: return "XR_REFERENCE_SPACE_TYPE_LOCAL";
	case XR_REFERENCE_SPACE_TYPE_STAGE: return "XR_REFERENCE_SPACE_TYPE_STAGE";
	case XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT: return "XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT";
	case XR_REFERENCE_SPACE_TYPE_COMBINED_EYE_VARJO: return "XR_REFERENCE_SPACE_TYPE_COMBINED_EYE_VARJO";
	case XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT: return "XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT";
	case XR_REFERENCE_SPACE_TYPE_MAX_ENUM: return "XR_REFERENCE_SPACE_TYPE_MAX_ENUM";
	default: return "UNKNOWN REFERENCE SPACE";
	}
}

// Checks that the enum value is allowed for this instance. VIEW, LOCAL and STAGE always pass.
// UNBOUNDED_MSFT needs that extension. LOCAL_FLOOR_EXT needs its extension or an instance version
// of 1.1.0 or later. Every other value fails validation, including COMBINED_EYE_VARJO even though
// it has a name above. Whether the system supports the type is checked separately.
static XrResult
verify_reference_space_type(struct oxr_logger *log,
                            struct oxr_instance *inst,
                            const char *field,
                            XrReferenceSpaceType type)
{
	switch (type) {
	case XR_REFERENCE_SPACE_TYPE_VIEW:
	case XR_REFERENCE_SPACE_TYPE_LOCAL:
	case XR_REFERENCE_SPACE_TYPE_STAGE: return XR_SUCCESS;
	case XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT:
		if (inst->extensions.MSFT_unbounded_reference_space) {
			return XR_SUCCESS;
		}
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(%s == XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT) is only valid if "
		                     "XR_MSFT_unbounded_reference_space is enabled",
		                     field);
	case XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT:
		// For example, a 1.1 instance without XR_EXT_local_floor is accepted.
		if (inst->extensions.EXT_local_floor || inst->openxr_version >= XR_MAKE_VERSION(1, 1, 0)) {
			return XR_SUCCESS;
		}
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(%s == XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT) is only valid if "
		                     "XR_EXT_local_floor is enabled",
		                     field);
	default:
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(%s == 0x%08x) is not a valid XrReferenceSpaceType",
		                     field, (unsigned)type);
	}
}

// Second stage: the type must be in the system's reference_spaces list, searched over
// reference_space_count entries. A miss gives XR_ERROR_REFERENCE_SPACE_UNSUPPORTED, not a
// validation failure.
static XrResult
verify_reference_space_type_supported(struct oxr_logger *log,
                                      struct oxr_system *sys,
                                      const char *field,
                                      XrReferenceSpaceType type)
{
	for (uint32_t i = 0; i < sys->reference_space_count; i++) {
		if (sys->reference_spaces[i] == type) {
			return XR_SUCCESS;
		}
	}
	return oxr_log_error(log, XR_ERROR_REFERENCE_SPACE_UNSUPPORTED, "(%s == %s) is not a supported XrReferenceSpaceType",
	                     field, reference_space_type_name(type));
}

// Checks run in a fixed order: session and record type, then a unit orientation and a finite
// position, then that the type is allowed, then that the system supports it, and only then
// creation. The first failure is the one reported.
XrResult XRAPI_CALL
oxr_xrCreateReferenceSpace(XrSession session, const XrReferenceSpaceCreateInfo *createInfo, XrSpace *space)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateReferenceSpace");
	U_LOG_D("[Halvorn] xrCreateReferenceSpace: API ENTRY type=%d",
	        createInfo != NULL ? (int)createInfo->referenceSpaceType : -1);

	struct oxr_session *sess = NULL;
	XrResult ret = oxr_verify_session_and_record(&log, session, createInfo, XR_TYPE_REFERENCE_SPACE_CREATE_INFO,
	                                             "createInfo", &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (!oxr_quat_is_unit(&createInfo->poseInReferenceSpace.orientation)) {
		return oxr_log_error(&log, XR_ERROR_POSE_INVALID,
		                     "(createInfo->poseInReferenceSpace.orientation) is not a valid quat");
	}
	if (!oxr_vec3_is_finite(&createInfo->poseInReferenceSpace.position)) {
		return oxr_log_error(&log, XR_ERROR_POSE_INVALID, "(createInfo->poseInReferenceSpace.position) is not valid");
	}

	struct oxr_instance *inst = sess->sys->inst;
	ret = verify_reference_space_type(&log, inst, "createInfo->referenceSpaceType", createInfo->referenceSpaceType);
	if (ret != XR_SUCCESS) {
		U_LOG_D("[Halvorn] xrCreateReferenceSpace: INVALID type ret=%d", (int)ret);
		// When the instance has this quirk set, a validation failure on the type is returned as
		// XR_ERROR_REFERENCE_SPACE_UNSUPPORTED instead. Any other error passes through unchanged.
		if (ret == XR_ERROR_VALIDATION_FAILURE && inst->quirks.no_validation_error_in_create_ref_space) {
			return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
		}
		return ret;
	}
	ret = verify_reference_space_type_supported(&log, sess->sys, "createInfo->referenceSpaceType",
	                                            createInfo->referenceSpaceType);
	if (ret != XR_SUCCESS) {
		U_LOG_D("[Halvorn] xrCreateReferenceSpace: UNSUPPORTED type ret=%d", (int)ret);
		return ret;
	}

	struct oxr_space *spc = NULL;
	ret = oxr_space_reference_create(&log, sess, createInfo, &spc);
	if (ret != XR_SUCCESS) {
		U_LOG_D("[Halvorn] xrCreateReferenceSpace: CREATE FAILED ret=%d", (int)ret);
		return ret;
	}
	*space = oxr_space_to_openxr(spc);
	U_LOG_D("[Halvorn] xrCreateReferenceSpace: SUCCESS");
	// The success code comes from oxr_session_success_result for this session instead of a fixed
	// XR_SUCCESS. createReferenceSpace, createActionSpace and enumerateReferenceSpaces all do the
	// same.
	return oxr_session_success_result(sess);
}

// Runs the same pose checks as reference spaces, then checks the action handle. The space pointer
// is checked only after these. Creation uses the action's act_key instead of the handle.
XrResult XRAPI_CALL
oxr_xrCreateActionSpace(XrSession session, const XrActionSpaceCreateInfo *createInfo, XrSpace *space)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateActionSpace");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_verify_session_and_record(&log, session, createInfo, XR_TYPE_ACTION_SPACE_CREATE_INFO,
	                                             "createInfo", &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (!oxr_quat_is_unit(&createInfo->poseInActionSpace.orientation)) {
		return oxr_log_error(&log, XR_ERROR_POSE_INVALID,
		                     "(createInfo->poseInActionSpace.orientation) is not a valid quat");
	}
	if (!oxr_vec3_is_finite(&createInfo->poseInActionSpace.position)) {
		return oxr_log_error(&log, XR_ERROR_POSE_INVALID, "(createInfo->poseInActionSpace.position) is not valid");
	}
	// An action handle is rejected as HANDLE_INVALID in two ways, with separate messages: a NULL
	// address, or a handle that is not a live action.
	struct oxr_action *act = (struct oxr_action *)oxr_handle_address((uint64_t)createInfo->action);
	if (act == NULL) {
		return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(createInfo->action == NULL)");
	}
	if (!oxr_handle_is_live_value((uint64_t)createInfo->action, OXR_XR_DEBUG_ACTION)) {
		return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(createInfo->action == %p)", (void *)act);
	}
	if (space == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(space == NULL)");
	}

	struct oxr_space *spc = NULL;
	ret = oxr_space_action_create(&log, sess, act->act_key, createInfo, &spc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*space = oxr_space_to_openxr(spc);
	return oxr_session_success_result(sess);
}

XrResult XRAPI_CALL
oxr_xrDestroySpace(XrSpace space)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrDestroySpace");
	struct oxr_space *spc = NULL;
	XrResult ret = verify_space(&log, space, "space", &spc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_handle_destroy(&log, &spc->handle);
}

// Needs only oxr_session_verify, not a live session, and uses the two-call idiom. With 3 supported
// spaces, a capacity of 0 sets the count to 3 and returns, and a capacity of 2 fails with
// SIZE_INSUFFICIENT. A capacity of 3 or more copies 3 entries and leaves the rest of spaces
// untouched.
XrResult XRAPI_CALL
oxr_xrEnumerateReferenceSpaces(XrSession session,
                               uint32_t spaceCapacityInput,
                               uint32_t *spaceCountOutput,
                               XrReferenceSpaceType *spaces)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateReferenceSpaces");
	U_LOG_D("[Halvorn] xrEnumerateReferenceSpaces: API ENTRY cap=%u", spaceCapacityInput);
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_system *sys = sess->sys;
	if (spaceCountOutput == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "spaceCountOutput");
	}
	*spaceCountOutput = sys->reference_space_count;
	U_LOG_D("[Halvorn] xrEnumerateReferenceSpaces: count=%u", sys->reference_space_count);
	if (spaceCapacityInput == 0) {
		return oxr_session_success_result(sess);
	}
	if (spaceCapacityInput < sys->reference_space_count) {
		return oxr_log_error(&log, XR_ERROR_SIZE_INSUFFICIENT, "spaceCapacityInput");
	}
	for (uint32_t i = 0; i < sys->reference_space_count; i++) {
		spaces[i] = sys->reference_spaces[i];
	}
	return oxr_session_success_result(sess);
}

// Needs a live session and a non-NULL bounds pointer. The type then passes the same two checks as
// space creation before the bounds are requested.
XrResult XRAPI_CALL
oxr_xrGetReferenceSpaceBoundsRect(XrSession session, XrReferenceSpaceType referenceSpaceType, XrExtent2Df *bounds)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetReferenceSpaceBoundsRect");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (bounds == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(bounds == NULL)");
	}
	ret = verify_reference_space_type(&log, sess->sys->inst, "referenceSpaceType", referenceSpaceType);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = verify_reference_space_type_supported(&log, sess->sys, "referenceSpaceType", referenceSpaceType);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_space_get_reference_bounds_rect(&log, sess, referenceSpaceType, bounds);
}

// The located space gets the full check. Its own session's lost flag is then tested before the
// base space, which gets only the lighter liveness check. A time of 0 or below fails with
// XR_ERROR_TIME_INVALID.
XrResult XRAPI_CALL
oxr_xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time, XrSpaceLocation *location)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrLocateSpace");
	struct oxr_space *spc = NULL;
	XrResult ret = verify_space(&log, space, "space", &spc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (spc->sess->lost) {
		return oxr_log_error(&log, XR_ERROR_SESSION_LOST, "Session is lost");
	}
	struct oxr_space *base = NULL;
	ret = verify_space_tag(&log, baseSpace, "baseSpace", &base);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = oxr_verify_record(&log, location, XR_TYPE_SPACE_LOCATION, "location");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (time <= 0) {
		return oxr_log_error(&log, XR_ERROR_TIME_INVALID, "(time == %lli) is not a valid time.", (long long)time);
	}
	return oxr_space_locate(&log, spc, base, time, location);
}

// Shared by the core and KHR entries; api_name only changes the function name in the logger. Both
// counts must be non-zero and equal. Any XrSpaceVelocities in the output chain must match them
// too. Time must be positive, and every space handle must be live before anything is located.
static XrResult
locate_spaces_entry(const char *api_name,
                    XrSession session,
                    const XrSpacesLocateInfo *locateInfo,
                    XrSpaceLocations *spaceLocations)
{
	struct oxr_logger log;
	oxr_logger_init(&log, api_name);

	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_space *base = NULL;
	// A NULL locateInfo is turned into XR_NULL_HANDLE here, so it goes to the handle check instead
	// of being dereferenced.
	ret = verify_space(&log, locateInfo != NULL ? locateInfo->baseSpace : XR_NULL_HANDLE, "locateInfo->baseSpace",
	                   &base);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The lost state is read from the base space's session.
	if (base->sess->lost) {
		return oxr_log_error(&log, XR_ERROR_SESSION_LOST, "Session is lost");
	}
	if (locateInfo->type != XR_TYPE_SPACES_LOCATE_INFO) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(locateInfo->type == %u)",
		                     (unsigned)locateInfo->type);
	}
	ret = oxr_verify_record(&log, spaceLocations, XR_TYPE_SPACE_LOCATIONS, "spaceLocations");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (locateInfo->spaceCount == 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(locateInfo->spaceCount == 0) must be non-zero");
	}
	if (spaceLocations->locationCount == 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "(spaceLocations->locationCount == 0) must be non-zero");
	}
	// For example, spaceCount 3 with locationCount 2 fails. A zero in either count was already
	// rejected above.
	if (locateInfo->spaceCount != spaceLocations->locationCount) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "(locateInfo->spaceCount == %d) must equal (spaceLocations->locationCount == %d)",
		                     (int)locateInfo->spaceCount, (int)spaceLocations->locationCount);
	}
	if (locateInfo->time <= 0) {
		return oxr_log_error(&log, XR_ERROR_TIME_INVALID, "(time == %lli) is not a valid time.",
		                     (long long)locateInfo->time);
	}
	// Walks the output next chain. Only the first XrSpaceVelocities is compared with spaceCount,
	// and the walk stops there.
	for (const XrBaseInStructure *s = (const XrBaseInStructure *)spaceLocations->next; s != NULL; s = s->next) {
		if (s->type == XR_TYPE_SPACE_VELOCITIES) {
			const XrSpaceVelocities *v = (const XrSpaceVelocities *)s;
			if (v->velocityCount != locateInfo->spaceCount) {
				return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
				                     "(next->velocityCount == %d) must equal (locateInfo->spaceCount == %d)",
				                     (int)v->velocityCount, (int)locateInfo->spaceCount);
			}
			break;
		}
	}

	// Temporary array holding one resolved space per handle. It is freed on every path out,
	// including a bad handle part way through.
	struct oxr_space **spcs = (struct oxr_space **)calloc(locateInfo->spaceCount, sizeof(*spcs));
	if (spcs == NULL) {
		return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE, "Out of memory locating %u spaces",
		                     locateInfo->spaceCount);
	}
	for (uint32_t i = 0; i < locateInfo->spaceCount; i++) {
		// For example, a stale handle at index 2 stops the call after entries 0 and 1 were
		// resolved, and no space is located.
		ret = verify_space_tag(&log, locateInfo->spaces[i], "space", &spcs[i]);
		if (ret != XR_SUCCESS) {
			free(spcs);
			return ret;
		}
	}
	// The array is freed after oxr_spaces_locate returns, and that call's result is returned
	// unchanged.
	ret = oxr_spaces_locate(&log, spcs, locateInfo->spaceCount, base, locateInfo->time, spaceLocations);
	free(spcs);
	return ret;
}

XrResult XRAPI_CALL
oxr_xrLocateSpaces(XrSession session, const XrSpacesLocateInfo *locateInfo, XrSpaceLocations *spaceLocations)
{
	return locate_spaces_entry("xrLocateSpaces", session, locateInfo, spaceLocations);
}

// Same body as xrLocateSpaces; only the logged function name differs.
XrResult XRAPI_CALL
oxr_xrLocateSpacesKHR(XrSession session, const XrSpacesLocateInfo *locateInfo, XrSpaceLocations *spaceLocations)
{
	return locate_spaces_entry("xrLocateSpacesKHR", session, locateInfo, spaceLocations);
}

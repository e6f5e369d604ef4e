// Hand-tracking entry points: argument checks, then hand-tracker creation,
// destruction, joint location and force feedback.
#include "oxr_api_hand.h"
#include "oxr_hand_tracker.h"
#include "oxr_handle.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_system.h"
#include "oxr_verify.h"

#include <stddef.h>

// Validates the session, the create record, the enabled extension and the hand, then creates the
// tracker and returns it as an OpenXR handle.
XrResult XRAPI_CALL
oxr_xrCreateHandTrackerEXT(XrSession session, const XrHandTrackerCreateInfoEXT *createInfo, XrHandTrackerEXT *handTracker)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateHandTrackerEXT");
	struct oxr_session *sess = NULL;
	// The session and createInfo's type are checked together. The extension test needs the
	// session's instance, so it follows.
	XrResult ret = oxr_verify_session_and_record(&log, session, createInfo, XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT,
	                                             "createInfo", &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (handTracker == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(handTracker == NULL)");
	}
	struct oxr_instance *inst = sess->sys->inst;
	if (!inst->extensions.EXT_hand_tracking) {
		return oxr_log_error(&log, XR_ERROR_FUNCTION_UNSUPPORTED, "Requires XR_EXT_hand_tracking extension enabled");
	}
	// Only left and right are accepted; any other value, including out-of-range ones, fails before
	// a tracker is made.
	if (createInfo->hand != XR_HAND_LEFT_EXT && createInfo->hand != XR_HAND_RIGHT_EXT) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "Invalid hand value %d\n", (int)createInfo->hand);
	}
	// A data-source record in the next chain is examined only when its extension is enabled;
	// otherwise it is passed over rather than refused.
	if (inst->extensions.EXT_hand_tracking_data_source) {
		const XrHandTrackingDataSourceInfoEXT *data_source = (const XrHandTrackingDataSourceInfoEXT *)oxr_find_in_chain(
		    createInfo->next, XR_TYPE_HAND_TRACKING_DATA_SOURCE_INFO_EXT);
		if (data_source != NULL) {
			ret = oxr_verify_hand_tracking_data_source_info(&log, data_source);
			if (ret != XR_SUCCESS) {
				return ret;
			}
		}
	}

	struct oxr_hand_tracker *ht = NULL;
	ret = oxr_hand_tracker_create(&log, sess, createInfo, &ht);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*handTracker = oxr_hand_tracker_to_openxr(ht);
	return oxr_session_success_result(sess);
}

XrResult XRAPI_CALL
oxr_xrDestroyHandTrackerEXT(XrHandTrackerEXT handTracker)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrDestroyHandTrackerEXT");
	struct oxr_hand_tracker *ht = NULL;
	XrResult ret = oxr_hand_tracker_verify(&log, handTracker, &ht);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Destruction goes through the generic handle teardown, as for instances.
	return oxr_handle_destroy(&log, &ht->handle);
}

XrResult XRAPI_CALL
oxr_xrLocateHandJointsEXT(XrHandTrackerEXT handTracker,
                          const XrHandJointsLocateInfoEXT *locateInfo,
                          XrHandJointLocationsEXT *locations)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrLocateHandJointsEXT");
	struct oxr_hand_tracker *ht = NULL;
	XrResult ret = oxr_hand_tracker_verify(&log, handTracker, &ht);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// A lost session is reported before any argument record is checked, so a lost session with bad
	// arguments yields XR_ERROR_SESSION_LOST.
	if (ht->sess->lost) {
		return oxr_log_error(&log, XR_ERROR_SESSION_LOST, "Session is lost");
	}
	ret = oxr_verify_record(&log, locateInfo, XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT, "locateInfo");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = oxr_verify_record(&log, locations, XR_TYPE_HAND_JOINT_LOCATIONS_EXT, "locations");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (locations->jointLocations == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(locations->jointLocations == NULL)");
	}
	// A baseSpace that gives no address is refused first, then the handle must be live as a space
	// handle. Both cases return XR_ERROR_HANDLE_INVALID with different messages.
	struct oxr_space *base = (struct oxr_space *)oxr_handle_address((uint64_t)locateInfo->baseSpace);
	if (base == NULL) {
		return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(locateInfo->baseSpace == NULL)");
	}
	if (!oxr_handle_is_live_value((uint64_t)locateInfo->baseSpace, OXR_XR_DEBUG_SPACE)) {
		return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(locateInfo->baseSpace == %p)", (void *)base);
	}
	// Zero and negative times fail with XR_ERROR_TIME_INVALID.
	if (locateInfo->time <= 0) {
		return oxr_log_error(&log, XR_ERROR_TIME_INVALID, "(time == %lli) is not a valid time.",
		                     (long long)locateInfo->time);
	}
	// Only the default joint set fixes the count: then locations, and any chained velocities, must
	// hold exactly XR_HAND_JOINT_COUNT_EXT entries.
	const bool default_set = ht->hand_joint_set == XR_HAND_JOINT_SET_DEFAULT_EXT;
	if (default_set && locations->jointCount != XR_HAND_JOINT_COUNT_EXT) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "joint count must be %d, not %d\n",
		                     XR_HAND_JOINT_COUNT_EXT, (int)locations->jointCount);
	}
	const XrHandJointVelocitiesEXT *velocities =
	    (const XrHandJointVelocitiesEXT *)oxr_find_in_chain(locations->next, XR_TYPE_HAND_JOINT_VELOCITIES_EXT);
	if (velocities != NULL) {
		// A velocities record with zero joints is refused for every joint set, before the
		// default-set count rule is applied.
		if (velocities->jointCount == 0) {
			return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
			                     "XrHandJointVelocitiesEXT joint count must be >0, is %d\n",
			                     (int)velocities->jointCount);
		}
		if (default_set && velocities->jointCount != XR_HAND_JOINT_COUNT_EXT) {
			return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
			                     "XrHandJointVelocitiesEXT joint count must be %d, not %d\n",
			                     XR_HAND_JOINT_COUNT_EXT, (int)velocities->jointCount);
		}
	}
	// Asking for data-source state is refused on a tracker whose requested_sources_count is zero,
	// but only when the data-source extension is enabled.
	if (ht->sess->sys->inst->extensions.EXT_hand_tracking_data_source &&
	    oxr_find_in_chain(locations->next, XR_TYPE_HAND_TRACKING_DATA_SOURCE_STATE_EXT) != NULL &&
	    ht->requested_sources_count == 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "(hand_tracker->requested_sources_count == 0) must be non-zero");
	}
	return oxr_hand_tracker_locate(&log, ht, base, locateInfo->time, locations);
}

XrResult XRAPI_CALL
oxr_xrApplyForceFeedbackCurlPLXX(XrHandTrackerEXT handTracker, const XrForceFeedbackCurlApplyLocationsMNDX *locations)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrApplyForceFeedbackCurlPLXX");
	struct oxr_hand_tracker *ht = NULL;
	XrResult ret = oxr_hand_tracker_verify(&log, handTracker, &ht);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Only the record type is checked here; the curl values pass unchanged to
	// oxr_hand_tracker_apply_force_feedback.
	ret = oxr_verify_record(&log, locations, XR_TYPE_FORCE_FEEDBACK_CURL_APPLY_LOCATIONS_MNDX, "locations");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_hand_tracker_apply_force_feedback(&log, ht, locations);
}

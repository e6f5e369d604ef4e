// Hand trackers: creation, the sources of each hand, force feedback.
#include "oxr_hand_tracker.h"

#include "kvb_device.h"
#include "kvb_hand_tracking.h"
#include "kvb_input_names.h"
#include "kvb_system.h"
#include "oxr_api_funcs.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_space.h"
#include "oxr_system.h"
#include "oxr_verify.h"
#include "m_api.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"

#include <stdlib.h>
#include <string.h>

// Only the tracker allocation is freed. The devices its sources point at are not released here.
static XrResult
hand_tracker_destroy(struct oxr_logger *log, struct oxr_handle_base *hb)
{
	free(hb);
	return XR_SUCCESS;
}

// Linear scan of the device's inputs; a device with input_count 0 never matches.
static bool
device_has_input(const struct kvb_device *xdev, uint32_t name)
{
	for (uint64_t i = 0; i < xdev->input_count; i++) {
		if (xdev->inputs[i].name == name) {
			return true;
		}
	}
	return false;
}

// The device of a dynamic role index, or null.
static struct kvb_device *
hand_role_device(const kvb_system_devices *xsysd, int32_t index)
{
	// Role indices of -1, as pre-set in oxr_hand_tracker_update_sources, and any index past the
	// device table give null.
	if (index < 0 || index >= KVB_SYSTEM_MAX_DEVICES) {
		return NULL;
	}
	return xsysd->xdevs[index];
}

// The source is cleared first, so a device from an earlier role generation never survives a change
// to a device that does not fit.
static void
fill_source(struct oxr_hand_tracking_source *source, struct kvb_device *xdev, uint32_t input_name, const char *kind)
{
	source->xdev = NULL;
	source->input_name = 0;
	if (xdev == NULL) {
		return;
	}
	// A device present in the role but lacking hand tracking or the named input leaves the source
	// empty, with a warning.
	if (!xdev->supported.hand_tracking || !device_has_input(xdev, input_name)) {
		U_LOG_W("We got hand tracking xdev (%s) but it didn't have a hand tracking input.", kind);
		return;
	}
	source->xdev = xdev;
	source->input_name = input_name;
}

void
oxr_hand_tracker_update_sources(struct oxr_hand_tracker *ht)
{
	// Without system devices or a roles callback, the sources stay as they were.
	kvb_system_devices *xsysd = ht->sess->sys->xsysd;
	if (xsysd == NULL || xsysd->get_roles == NULL) {
		return;
	}
	kvb_system_roles roles;
	memset(&roles, 0, sizeof(roles));
	// Every role starts at -1, so a role the call leaves unfilled resolves to no device.
	roles.left = roles.right = roles.gamepad = -1;
	roles.hand_tracking.unobstructed.left = roles.hand_tracking.unobstructed.right = -1;
	roles.hand_tracking.conforming.left = roles.hand_tracking.conforming.right = -1;
	roles.rig = -1;
	if (kvb_system_devices_get_roles(xsysd, &roles) != KVB_SUCCESS) {
		return;
	}
	// An unchanged generation id means the roles have not moved. This keeps the call cheap, since
	// every locate makes it.
	if (roles.generation_id == ht->roles_generation) {
		return;
	}
	ht->roles_generation = roles.generation_id;

	bool left = ht->hand == XR_HAND_LEFT_EXT;
	// sources[0] is always the unobstructed input and sources[1] the conforming one. Creation,
	// locate and force feedback rely on these fixed slots.
	fill_source(&ht->sources[0],
	            hand_role_device(xsysd, left ? roles.hand_tracking.unobstructed.left
	                                    : roles.hand_tracking.unobstructed.right),
	            left ? KVB_INPUT_HT_UNOBSTRUCTED_LEFT : KVB_INPUT_HT_UNOBSTRUCTED_RIGHT, "unobstructed");
	fill_source(&ht->sources[1],
	            hand_role_device(xsysd, left ? roles.hand_tracking.conforming.left : roles.hand_tracking.conforming.right),
	            left ? KVB_INPUT_HT_CONFORMING_LEFT : KVB_INPUT_HT_CONFORMING_RIGHT, "conforming");
}

XrResult
oxr_hand_tracker_create(struct oxr_logger *log,
                        struct oxr_session *sess,
                        const XrHandTrackerCreateInfoEXT *createInfo,
                        struct oxr_hand_tracker **out_hand_tracker)
{
	struct oxr_instance *inst = sess->sys->inst;
	// Checked before any allocation, so an unsupported system creates no handle.
	if (!oxr_system_get_hand_tracking_support(inst)) {
		return oxr_log_error(log, XR_ERROR_FEATURE_UNSUPPORTED, "System does not support hand tracking");
	}

	struct oxr_hand_tracker *ht = NULL;
	// The tracker is a child of the session handle.
	XrResult ret = OXR_ALLOCATE_HANDLE(log, ht, OXR_XR_DEBUG_HTRACKER, hand_tracker_destroy, &sess->handle);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ht->sess = sess;
	ht->hand = createInfo->hand;
	ht->hand_joint_set = createInfo->handJointSet;
	// By default both slots are requested, unobstructed first.
	ht->requested_sources[0] = &ht->sources[0];
	ht->requested_sources[1] = &ht->sources[1];
	ht->requested_sources_count = 2;
	// The sources are filled before the data-source request is read, because that request keeps
	// only sources that have a device.
	oxr_hand_tracker_update_sources(ht);

	const XrHandTrackingDataSourceInfoEXT *data_source = NULL;
	if (inst->extensions.EXT_hand_tracking_data_source) {
		data_source = (const XrHandTrackingDataSourceInfoEXT *)oxr_find_in_chain(
		    createInfo->next, XR_TYPE_HAND_TRACKING_DATA_SOURCE_INFO_EXT);
	}
	if (data_source != NULL) {
		uint32_t count = 0;
		// Only the first two requested entries are looked at.
		uint32_t considered = data_source->requestedDataSourceCount < 2 ? data_source->requestedDataSourceCount : 2;
		for (uint32_t i = 0; i < considered; i++) {
			XrHandTrackingDataSourceEXT source = data_source->requestedDataSources[i];
			// UNOBSTRUCTED maps to sources[0] and CONTROLLER to sources[1]. A request whose slot
			// has no device is skipped.
			if (source == XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT && ht->sources[0].xdev != NULL) {
				ht->requested_sources[count++] = &ht->sources[0];
			} else if (source == XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT && ht->sources[1].xdev != NULL) {
				ht->requested_sources[count++] = &ht->sources[1];
			}
		}
		// If no requested source has a device, the new handle is destroyed and *out_hand_tracker
		// is left unwritten.
		if (count == 0) {
			oxr_handle_destroy(log, &ht->handle);
			return oxr_log_error(
			    log, XR_ERROR_FEATURE_UNSUPPORTED,
			    "None of the requested data sources are supported by the current hand-tracking device(s).");
		}
		// Largest input name first.
		if (count == 2 && ht->requested_sources[0]->input_name < ht->requested_sources[1]->input_name) {
			struct oxr_hand_tracking_source *tmp = ht->requested_sources[0];
			ht->requested_sources[0] = ht->requested_sources[1];
			ht->requested_sources[1] = tmp;
		}
		// The filtered count replaces the default of 2, so locate only asks the requested sources.
		ht->requested_sources_count = count;
	}

	*out_hand_tracker = ht;
	return XR_SUCCESS;
}

// Read from the environment once, default false. It reverses the two-source order in locate.
DEBUG_GET_ONCE_BOOL_OPTION(prioritize_conforming, "OXR_HAND_TRACKING_PRIORITIZE_CONFORMING", false)

static bool
is_conforming_input(uint32_t name)
{
	return name == KVB_INPUT_HT_CONFORMING_LEFT || name == KVB_INPUT_HT_CONFORMING_RIGHT;
}

// Only the four pose bits are mapped here; velocity bits are handled in locate.
static XrSpaceLocationFlags
joint_location_flags(uint32_t relation_flags)
{
	XrSpaceLocationFlags flags = 0;
	if (relation_flags & KVB_SPACE_RELATION_ORIENTATION_VALID_BIT) {
		flags |= XR_SPACE_LOCATION_ORIENTATION_VALID_BIT;
	}
	if (relation_flags & KVB_SPACE_RELATION_POSITION_VALID_BIT) {
		flags |= XR_SPACE_LOCATION_POSITION_VALID_BIT;
	}
	if (relation_flags & KVB_SPACE_RELATION_ORIENTATION_TRACKED_BIT) {
		flags |= XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT;
	}
	if (relation_flags & KVB_SPACE_RELATION_POSITION_TRACKED_BIT) {
		flags |= XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
	}
	return flags;
}

// Poses are left as they were; only the flags and isActive say there is nothing valid.
static void
clear_locations(XrHandJointLocationsEXT *locations,
                XrHandJointVelocitiesEXT *velocities,
                XrHandTrackingDataSourceStateEXT *data_source_state)
{
	locations->isActive = XR_FALSE;
	for (uint32_t i = 0; i < locations->jointCount; i++) {
		locations->jointLocations[i].locationFlags = 0;
	}
	if (velocities != NULL) {
		for (uint32_t i = 0; i < velocities->jointCount; i++) {
			velocities->jointVelocities[i].velocityFlags = 0;
		}
	}
	if (data_source_state != NULL) {
		data_source_state->isActive = XR_FALSE;
	}
}

XrResult
oxr_hand_tracker_locate(struct oxr_logger *log,
                        struct oxr_hand_tracker *ht,
                        struct oxr_space *baseSpc,
                        XrTime time,
                        XrHandJointLocationsEXT *locations)
{
	struct oxr_session *sess = ht->sess;
	struct oxr_instance *inst = sess->sys->inst;
	// Velocities are optional and found in the next chain.
	XrHandJointVelocitiesEXT *velocities =
	    (XrHandJointVelocitiesEXT *)oxr_find_in_chain(locations->next, XR_TYPE_HAND_JOINT_VELOCITIES_EXT);
	XrHandTrackingDataSourceStateEXT *data_source_state = NULL;
	// The data-source state is looked for only when the extension is enabled.
	if (inst->extensions.EXT_hand_tracking_data_source) {
		data_source_state = (XrHandTrackingDataSourceStateEXT *)oxr_find_in_chain(
		    locations->next, XR_TYPE_HAND_TRACKING_DATA_SOURCE_STATE_EXT);
	}

	// The device is asked at monotonic nanoseconds, not at XrTime.
	int64_t at_ns = time_state_ts_to_monotonic_ns(inst->timekeeping, time);
	// Sources are refreshed on each locate, so a role change between calls takes effect here.
	oxr_hand_tracker_update_sources(ht);

	struct oxr_hand_tracking_source *order[2] = {NULL, NULL};
	uint32_t order_count = ht->requested_sources_count < 2 ? ht->requested_sources_count : 2;
	for (uint32_t i = 0; i < order_count; i++) {
		order[i] = ht->requested_sources[i];
	}
	// With two sources and the option set, [unobstructed, conforming] becomes [conforming,
	// unobstructed].
	if (order_count > 1 && debug_get_bool_option_prioritize_conforming()) {
		struct oxr_hand_tracking_source *tmp = order[0];
		order[0] = order[1];
		order[1] = tmp;
	}

	// The first source that sees the hand; without one, the last source
	// asked, whose location failure is still reported.
	kvb_hand_joint_set value;
	memset(&value, 0, sizeof(value));
	struct oxr_hand_tracking_source *used = NULL;
	// The first source whose device reports is_active wins. For example, with an inactive
	// unobstructed source and an active conforming one, used is the conforming source. If none is
	// active, used is the last source asked and value comes from it.
	for (uint32_t i = 0; i < order_count; i++) {
		struct oxr_hand_tracking_source *source = order[i];
		if (source == NULL || source->xdev == NULL) {
			continue;
		}
		used = source;
		// value is reset per source, so no joint data from an inactive source carries into the
		// next.
		memset(&value, 0, sizeof(value));
		int64_t taken_ns = 0;
		// A device without get_hand_tracking gives NOT_IMPLEMENTED, and that fails the whole call
		// rather than moving on to the next source.
		kvb_result xret = source->xdev->get_hand_tracking != NULL
		                      ? kvb_device_get_hand_tracking(source->xdev, source->input_name, at_ns, &value,
		                                                     &taken_ns)
		                      : KVB_ERROR_NOT_IMPLEMENTED;
		// An IPC failure marks the session lost and reports the instance as lost.
		if (xret == KVB_ERROR_IPC_FAILURE) {
			sess->lost = true;
			return oxr_log_error(log, XR_ERROR_INSTANCE_LOST, "Call to kvb_device_get_hand_tracking failed");
		}
		if (xret != KVB_SUCCESS) {
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to kvb_device_get_hand_tracking failed");
		}
		if (value.is_active) {
			break;
		}
	}

	// No requested source has a device: the output is cleared and the call still succeeds.
	if (used == NULL) {
		clear_locations(locations, velocities, data_source_state);
		return oxr_session_success_result(sess);
	}

	// dataSource names the source used even when the output is cleared below; only isActive is
	// reset then.
	if (data_source_state != NULL) {
		data_source_state->dataSource = is_conforming_input(used->input_name)
		                                    ? XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT
		                                    : XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT;
	}

	kvb_space_relation device_relation;
	memset(&device_relation, 0, sizeof(device_relation));
	// Any failure to locate the device in baseSpc is returned as is, with locations left
	// unwritten.
	XrResult ret = oxr_space_locate_device(log, used->xdev, baseSpc, time, &device_relation);
	if (ret != XR_SUCCESS) {
		return ret;
	}

	kvb_relation_chain chain;
	memset(&chain, 0, sizeof(chain));
	// The hand pose is composed with the device's relation to the base space, giving the hand in
	// base space.
	chain.steps[chain.step_count++] = value.hand_pose;
	chain.steps[chain.step_count++] = device_relation;
	kvb_space_relation hand_in_base;
	math_relation_chain_resolve(&chain, &hand_in_base);

	// An unlocated device, an empty composed relation or an inactive source all clear the output
	// with a success result.
	if (device_relation.relation_flags == 0 || hand_in_base.relation_flags == 0 || !value.is_active) {
		clear_locations(locations, velocities, data_source_state);
		return oxr_session_success_result(sess);
	}

	locations->isActive = XR_TRUE;
	if (data_source_state != NULL) {
		data_source_state->isActive = XR_TRUE;
	}

	// A device hands out the joints of the default set; joints past those (or
	// past the velocities given) have nothing to report.
	for (uint32_t j = 0; j < locations->jointCount; j++) {
		XrHandJointLocationEXT *l = &locations->jointLocations[j];
		XrHandJointVelocityEXT *v =
		    velocities != NULL && j < velocities->jointCount ? &velocities->jointVelocities[j] : NULL;
		// Joints past KVB_HAND_JOINT_COUNT get zero flags, as do their velocities when given.
		if (j >= KVB_HAND_JOINT_COUNT) {
			l->locationFlags = 0;
			if (v != NULL) {
				v->velocityFlags = 0;
			}
			continue;
		}
		kvb_relation_chain joint_chain;
		memset(&joint_chain, 0, sizeof(joint_chain));
		// Each joint is composed from joint-in-hand, hand-in-device and device-in-base relations.
		joint_chain.steps[joint_chain.step_count++] = value.joints[j].relation;
		joint_chain.steps[joint_chain.step_count++] = value.hand_pose;
		joint_chain.steps[joint_chain.step_count++] = device_relation;
		kvb_space_relation r;
		math_relation_chain_resolve(&joint_chain, &r);

		// Flags come from the composed relation. The pose and radius are copied whatever the flags
		// say.
		l->locationFlags = joint_location_flags(r.relation_flags);
		l->pose.orientation.x = r.pose.orientation.x;
		l->pose.orientation.y = r.pose.orientation.y;
		l->pose.orientation.z = r.pose.orientation.z;
		l->pose.orientation.w = r.pose.orientation.w;
		l->pose.position.x = r.pose.position.x;
		l->pose.position.y = r.pose.position.y;
		l->pose.position.z = r.pose.position.z;
		l->radius = value.joints[j].radius;

		if (v != NULL) {
			// Velocity flags are set only from the two velocity-valid bits; the vectors are copied
			// either way.
			v->velocityFlags = 0;
			if (r.relation_flags & KVB_SPACE_RELATION_LINEAR_VELOCITY_VALID_BIT) {
				v->velocityFlags |= XR_SPACE_VELOCITY_LINEAR_VALID_BIT;
			}
			if (r.relation_flags & KVB_SPACE_RELATION_ANGULAR_VELOCITY_VALID_BIT) {
				v->velocityFlags |= XR_SPACE_VELOCITY_ANGULAR_VALID_BIT;
			}
			v->linearVelocity.x = r.linear_velocity.x;
			v->linearVelocity.y = r.linear_velocity.y;
			v->linearVelocity.z = r.linear_velocity.z;
			v->angularVelocity.x = r.angular_velocity.x;
			v->angularVelocity.y = r.angular_velocity.y;
			v->angularVelocity.z = r.angular_velocity.z;
		}
	}
	return oxr_session_success_result(sess);
}

XrResult
oxr_hand_tracker_apply_force_feedback(struct oxr_logger *log,
                                      struct oxr_hand_tracker *ht,
                                      const XrForceFeedbackCurlApplyLocationsMNDX *locations)
{
	kvb_output_force_feedback value;
	memset(&value, 0, sizeof(value));
	value.type = KVB_OUTPUT_VALUE_TYPE_FORCE_FEEDBACK;
	uint32_t count = locations->locationCount;
	// More locations than KVB_FORCE_FEEDBACK_MAX_LOCATIONS are cut to that many after a warning,
	// so the fixed array is never overrun.
	if (count > KVB_FORCE_FEEDBACK_MAX_LOCATIONS) {
		oxr_log_warn(log, "%u force-feedback locations given, only the first %u are sent", count,
		             (unsigned)KVB_FORCE_FEEDBACK_MAX_LOCATIONS);
		count = KVB_FORCE_FEEDBACK_MAX_LOCATIONS;
	}
	value.location_count = count;
	for (uint32_t i = 0; i < count; i++) {
		value.locations[i].location = (uint32_t)locations->locations[i].location;
		value.locations[i].value = locations->locations[i].value;
	}

	// The output name is picked by the tracker's hand, not by the source.
	uint32_t output_name = ht->hand == XR_HAND_LEFT_EXT ? KVB_OUTPUT_NAME_FORCE_FEEDBACK_LEFT
	                                                    : KVB_OUTPUT_NAME_FORCE_FEEDBACK_RIGHT;
	// The value is sent to every source with a device, requested or not. The call returns success
	// even when no source has a device.
	for (uint32_t i = 0; i < 2; i++) {
		struct kvb_device *xdev = ht->sources[i].xdev;
		if (xdev == NULL) {
			continue;
		}
		kvb_device_set_output(xdev, output_name, (const union kvb_output_value *)(const void *)&value);
	}
	return XR_SUCCESS;
}

/*
 *
 * Handle check.
 *
 */

XrResult
oxr_hand_tracker_verify(struct oxr_logger *log, XrHandTrackerEXT handTracker, struct oxr_hand_tracker **out_ht)
{
	// The address is only used after the handle check below succeeds.
	struct oxr_hand_tracker *ht = (struct oxr_hand_tracker *)oxr_handle_address((uint64_t)handTracker);
	XrResult ret = oxr_handle_verify(log, (uint64_t)handTracker, OXR_XR_DEBUG_HTRACKER, "handTracker");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Later log lines of this call are tied to the tracker's instance.
	oxr_logger_set_instance(log, ht->sess->sys->inst);
	*out_ht = ht;
	return XR_SUCCESS;
}

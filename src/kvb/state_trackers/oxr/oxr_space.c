// Reference spaces and their location through the space overseer.
#include "oxr_space.h"
#include "oxr_verify.h"
#include "oxr_conformance.h"
#include "oxr_debug_print.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_view.h"

#include "kvb_compositor.h"
#include "m_api.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

// Off unless HVN_QTRACE is set. When on, each created reference space and each located space with
// valid flags is logged as a warning with its pose.
DEBUG_GET_ONCE_BOOL_OPTION(qtrace, "HVN_QTRACE", false)

bool
oxr_qtrace_enabled(void)
{
	return debug_get_bool_option_qtrace();
}

const char *
oxr_space_type_name(const struct oxr_space *spc)
{
	// Meant for log lines: a NULL space gives "null" and an unlisted type gives "?".
	if (spc == NULL) {
		return "null";
	}
	switch (spc->space_type) {
	case OXR_SPACE_TYPE_REFERENCE_VIEW: return "VIEW";
	case OXR_SPACE_TYPE_REFERENCE_LOCAL: return "LOCAL";
	case OXR_SPACE_TYPE_REFERENCE_LOCAL_FLOOR: return "LOCAL_FLOOR";
	case OXR_SPACE_TYPE_REFERENCE_STAGE: return "STAGE";
	case OXR_SPACE_TYPE_REFERENCE_UNBOUNDED: return "UNBOUNDED";
	case OXR_SPACE_TYPE_ACTION: return "ACTION";
	case OXR_SPACE_TYPE_XDEV: return "XDEV";
	default: return "?";
	}
}

int32_t
oxr_space_type_to_reference_type(uint32_t space_type)
{
	// Types numbered at or below UNBOUNDED come back unchanged as reference indices, and anything
	// higher gives -1. oxr_space_destroy uses that -1 to skip the overseer's reference count.
	return space_type <= OXR_SPACE_TYPE_REFERENCE_UNBOUNDED ? (int32_t)space_type : -1;
}

static bool
map_reference_type(XrReferenceSpaceType type, uint32_t *out_space_type)
{
	// Only these five reference types are accepted; for any other, out_space_type is not written
	// and false is returned.
	switch (type) {
	case XR_REFERENCE_SPACE_TYPE_VIEW: *out_space_type = OXR_SPACE_TYPE_REFERENCE_VIEW; return true;
	case XR_REFERENCE_SPACE_TYPE_LOCAL: *out_space_type = OXR_SPACE_TYPE_REFERENCE_LOCAL; return true;
	case XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT: *out_space_type = OXR_SPACE_TYPE_REFERENCE_LOCAL_FLOOR; return true;
	case XR_REFERENCE_SPACE_TYPE_STAGE: *out_space_type = OXR_SPACE_TYPE_REFERENCE_STAGE; return true;
	case XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT: *out_space_type = OXR_SPACE_TYPE_REFERENCE_UNBOUNDED; return true;
	default: return false;
	}
}

static kvb_space_overseer *
session_overseer(struct oxr_session *sess)
{
	// The overseer is read from the session's system on each call and is never stored in the
	// space.
	return sess->sys->xso;
}

// Drops the action space's pose space and the eye-tracking use that came
// with it.
static void
release_action_pose_space(struct oxr_space *spc)
{
	// Only a space that took the eye-tracking feature gives it back. Clearing the flag keeps a
	// repeated release from lowering the count twice.
	if (spc->action.holds_eye_tracking) {
		kvb_system_devices_feature_dec(spc->sess->sys->xsysd, KVB_DEVICE_FEATURE_EYE_TRACKING);
		spc->action.holds_eye_tracking = false;
	}
	// Referencing NULL drops the held pose space and clears the field, so a later release finds
	// nothing to drop.
	kvb_space_reference(&spc->action.pose_space, NULL);
}

static XrResult
oxr_space_destroy(struct oxr_logger *log, struct oxr_handle_base *hb)
{
	struct oxr_space *spc = (struct oxr_space *)hb;
	// Only reference spaces were counted in the overseer at creation, so only they are uncounted
	// here, and only when an overseer exists.
	int32_t ref = oxr_space_type_to_reference_type(spc->space_type);
	if (ref >= 0 && session_overseer(spc->sess) != NULL) {
		kvb_space_overseer_ref_space_dec(session_overseer(spc->sess), (uint32_t)ref);
	}
	// Both pose-space holds are dropped whatever the space type.
	release_action_pose_space(spc);
	kvb_space_reference(&spc->xdev_pose, NULL);
	free(spc);
	return XR_SUCCESS;
}

static kvb_pose
kvb_pose_of(const XrPosef *p)
{
	// Component order carries over unchanged: quaternion x, y, z, w, then position x, y, z.
	kvb_pose out = {{p->orientation.x, p->orientation.y, p->orientation.z, p->orientation.w},
	                {p->position.x, p->position.y, p->position.z}};
	return out;
}

XrResult
oxr_space_action_create(struct oxr_logger *log,
                        struct oxr_session *sess,
                        uint32_t act_key,
                        const XrActionSpaceCreateInfo *createInfo,
                        struct oxr_space **out_space)
{
	struct oxr_subaction_paths paths;
	// The single subaction path is classified once here and kept. The action's pose space is not
	// made now but on first use, in action_space_node.
	oxr_classify_subaction_paths(log, sess->sys->inst, 1, &createInfo->subactionPath, &paths);

	struct oxr_space *spc = NULL;
	XrResult ret = OXR_ALLOCATE_HANDLE(log, spc, OXR_XR_DEBUG_SPACE, oxr_space_destroy, &sess->handle);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	spc->sess = sess;
	spc->space_type = OXR_SPACE_TYPE_ACTION;
	spc->pose = kvb_pose_of(&createInfo->poseInActionSpace);
	spc->action.act_key = act_key;
	spc->action.subaction_paths = paths;
	*out_space = spc;
	return XR_SUCCESS;
}

static bool
pose_is_valid(const XrPosef *p)
{
	const XrQuaternionf *q = &p->orientation;
	// The squared quaternion length must be within FLT_EPSILON of 1. For example, (0, 0, 0, 1)
	// gives exactly 1 and passes, while (0, 0, 0, 0.99) gives 0.9801, off by 0.0199, and is
	// rejected. NaN or infinite values fail isfinite.
	float len2 = q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w;
	return isfinite(len2) && fabsf(len2 - 1.0f) <= FLT_EPSILON && isfinite(p->position.x) &&
	       isfinite(p->position.y) && isfinite(p->position.z);
}

XrResult
oxr_space_xdev_pose_create(struct oxr_logger *log,
                           struct oxr_session *sess,
                           kvb_device *xdev,
                           uint32_t input_name,
                           const XrPosef *offset,
                           struct oxr_space **out_space)
{
	// Checked before any pose space exists, so a bad offset needs no cleanup.
	if (!pose_is_valid(offset)) {
		return oxr_log_error(log, XR_ERROR_POSE_INVALID, "(createInfo->offset)");
	}
	kvb_space_overseer *xso = session_overseer(sess);
	kvb_space *pose_space = NULL;
	// A missing overseer is treated like an unimplemented call and ends as
	// XR_ERROR_RUNTIME_FAILURE below.
	kvb_result xret = xso != NULL ? kvb_space_overseer_create_pose_space(xso, xdev, input_name, &pose_space)
	                              : KVB_ERROR_NOT_IMPLEMENTED;
	// An IPC failure marks the session lost and is reported as XR_ERROR_INSTANCE_LOST.
	if (xret == KVB_ERROR_IPC_FAILURE) {
		sess->lost = true;
		return oxr_log_error(log, XR_ERROR_INSTANCE_LOST, "Call to kvb_space_overseer_create_pose_space failed");
	}
	if (xret != KVB_SUCCESS) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to kvb_space_overseer_create_pose_space failed");
	}

	struct oxr_space *spc = NULL;
	XrResult ret = OXR_ALLOCATE_HANDLE(log, spc, OXR_XR_DEBUG_SPACE, oxr_space_destroy, &sess->handle);
	if (ret != XR_SUCCESS) {
		// The pose space made above is released when the handle cannot be allocated.
		kvb_space_reference(&pose_space, NULL);
		return ret;
	}
	spc->sess = sess;
	spc->space_type = OXR_SPACE_TYPE_XDEV;
	spc->pose = kvb_pose_of(offset);
	// The space takes its own reference before the local one is dropped, so the pose space stays
	// alive through the handoff.
	kvb_space_reference(&spc->xdev_pose, pose_space);
	kvb_space_reference(&pose_space, NULL);
	*out_space = spc;
	return XR_SUCCESS;
}

// Follows the action's binding: the pose space of the input bound now, made
// when the binding changed; none while nothing is bound.
static XrResult
action_space_node(struct oxr_space *spc, kvb_space **out_node)
{
	struct oxr_session *sess = spc->sess;
	struct oxr_action_input *input = NULL;
	// A failed lookup is passed up and leaves the recorded binding as it was.
	XrResult ret = oxr_action_get_pose_input(sess, spc->action.act_key, &spc->action.subaction_paths, &input);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// With nothing bound, the recorded device and input are cleared and out_node is left as the
	// caller set it. The space then reports success with no node.
	if (input == NULL || input->input == NULL) {
		release_action_pose_space(spc);
		spc->action.xdev = NULL;
		spc->action.input_name = 0;
		return XR_SUCCESS;
	}

	uint32_t name = input->input->name;
	// A failed creation leaves no pose space; the next locate tries again,
	// even when the binding went back to the input recorded.
	if (input->xdev != spc->action.xdev || name != spc->action.input_name || spc->action.pose_space == NULL) {
		// The pose space is rebuilt when the bound device or input name differs from the recorded
		// one, or when none exists; otherwise the existing one is reused.
		release_action_pose_space(spc);
		kvb_space_overseer *xso = session_overseer(sess);
		kvb_space *created = NULL;
		kvb_result xret = xso != NULL ? kvb_space_overseer_create_pose_space(xso, input->xdev, name, &created)
		                              : KVB_ERROR_NOT_IMPLEMENTED;
		if (xret != KVB_SUCCESS) {
			// On failure the old pose space is already released and the recorded device and input
			// keep their earlier values, so only pose_space is NULL.
			U_LOG_W("Failed to create pose space");
		} else {
			spc->action.pose_space = created;
			spc->action.xdev = input->xdev;
			spc->action.input_name = name;
			struct kvb_system_devices *xsysd = sess->sys->xsysd;
			// Binding the eyes device counts one eye-tracking use, which release_action_pose_space
			// gives back on rebind, unbind or destroy.
			if (xsysd != NULL && input->xdev == xsysd->static_roles.eyes) {
				kvb_system_devices_feature_inc(xsysd, KVB_DEVICE_FEATURE_EYE_TRACKING);
				spc->action.holds_eye_tracking = true;
			}
		}
	}
	*out_node = spc->action.pose_space;
	return XR_SUCCESS;
}

XrResult
oxr_space_reference_create(struct oxr_logger *log,
                           struct oxr_session *sess,
                           const XrReferenceSpaceCreateInfo *createInfo,
                           struct oxr_space **out_space)
{
	uint32_t space_type;
	// An unmapped type fails before any handle is allocated.
	if (!map_reference_type(createInfo->referenceSpaceType, &space_type)) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Unknown reference space type %d",
		                     (int)createInfo->referenceSpaceType);
	}

	struct oxr_space *spc = NULL;
	XrResult ret = OXR_ALLOCATE_HANDLE(log, spc, OXR_XR_DEBUG_SPACE, oxr_space_destroy, &sess->handle);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	spc->sess = sess;
	spc->space_type = space_type;
	const XrPosef *p = &createInfo->poseInReferenceSpace;
	// Unlike in oxr_space_xdev_pose_create, the pose is stored without a validity check.
	spc->pose.orientation = (kvb_quat){p->orientation.x, p->orientation.y, p->orientation.z, p->orientation.w};
	spc->pose.position = (kvb_vec3){p->position.x, p->position.y, p->position.z};

	// Counts one more space of this type in the overseer; oxr_space_destroy undoes it.
	if (session_overseer(sess) != NULL) {
		kvb_space_overseer_ref_space_inc(session_overseer(sess), space_type);
	}

	if (oxr_qtrace_enabled()) {
		U_LOG_W("[QTRACE] CREATE-REF sess=%p spc=%p type=%s pose=(%.3f,%.3f,%.3f|%.3f,%.3f,%.3f,%.3f)",
		        (void *)sess, (void *)spc, oxr_space_type_name(spc), spc->pose.position.x, spc->pose.position.y,
		        spc->pose.position.z, spc->pose.orientation.x, spc->pose.orientation.y, spc->pose.orientation.z,
		        spc->pose.orientation.w);
	}

	*out_space = spc;
	return XR_SUCCESS;
}

XrResult
oxr_space_get_node(struct oxr_logger *log, struct oxr_space *spc, kvb_space **out_node)
{
	*out_node = NULL;
	// out_node is cleared before the switch, so every failure leaves it NULL.
	kvb_space_overseer *xso = session_overseer(spc->sess);
	kvb_space *node = NULL;

	switch (spc->space_type) {
	case OXR_SPACE_TYPE_REFERENCE_VIEW: node = xso != NULL ? xso->semantic.view : NULL; break;
	case OXR_SPACE_TYPE_REFERENCE_LOCAL: node = xso != NULL ? xso->semantic.local : NULL; break;
	case OXR_SPACE_TYPE_REFERENCE_LOCAL_FLOOR: node = xso != NULL ? xso->semantic.local_floor : NULL; break;
	case OXR_SPACE_TYPE_REFERENCE_STAGE:
		if (xso != NULL) {
			// With recenter_stage set on the instance, STAGE spaces follow the local-floor space
			// instead of the overseer's stage.
			node = spc->sess->sys->inst->recenter_stage ? xso->semantic.local_floor : xso->semantic.stage;
		}
		break;
	case OXR_SPACE_TYPE_REFERENCE_UNBOUNDED: node = xso != NULL ? xso->semantic.unbounded : NULL; break;
	// Action spaces return here and skip the NULL check below, so an unbound action gives success
	// with a NULL node.
	case OXR_SPACE_TYPE_ACTION: return action_space_node(spc, out_node);
	case OXR_SPACE_TYPE_XDEV: node = spc->xdev_pose; break;
	default: break;
	}

	// Fails for a reference space whose semantic space the overseer lacks, or for an XDEV space
	// without a pose space.
	if (node == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Reference space without internal semantic space!");
	}
	*out_node = node;
	return XR_SUCCESS;
}

bool
oxr_space_is_view_reference(const struct oxr_space *spc)
{
	return spc != NULL && spc->space_type == OXR_SPACE_TYPE_REFERENCE_VIEW;
}

void
oxr_space_effective_offset(struct oxr_space *spc, kvb_pose *out_pose)
{
	// Non-view spaces use their stored offset as is. View spaces have it applied through the
	// session's current view centre, so the offset moves with that centre.
	if (spc->space_type != OXR_SPACE_TYPE_REFERENCE_VIEW) {
		*out_pose = spc->pose;
		return;
	}
	kvb_pose centre;
	oxr_session_get_view_center(spc->sess, &centre);
	math_pose_transform(&centre, &spc->pose, out_pose);
}

static int64_t
to_monotonic(struct oxr_session *sess, XrTime time)
{
	// Application XrTime is converted through the instance's timekeeping into monotonic
	// nanoseconds before any overseer call.
	return time_state_ts_to_monotonic_ns(sess->sys->inst->timekeeping, time);
}

static XrSpaceLocationFlags
location_flags(uint32_t relation_flags)
{
	// Only the four pose bits are mapped here; the velocity bits are read in write_location.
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

static XrPosef
xr_pose(const kvb_pose *p)
{
	XrPosef out = {{p->orientation.x, p->orientation.y, p->orientation.z, p->orientation.w},
	               {p->position.x, p->position.y, p->position.z}};
	return out;
}

// Writes one location (and its velocity, when given) from a relation.
static void
write_location(const kvb_space_relation *r,
               XrSpaceLocationFlags *out_flags,
               XrPosef *out_pose,
               XrSpaceVelocityFlags *out_vflags,
               XrVector3f *out_linear,
               XrVector3f *out_angular)
{
	const XrPosef identity = {{0, 0, 0, 1}, {0, 0, 0}};
	const XrVector3f zero = {0, 0, 0};
	// Zero relation flags means nothing could be located: the flags are cleared and the pose is
	// set to identity rather than left with the app's values.
	if (r->relation_flags == 0) {
		*out_flags = 0;
		*out_pose = identity;
		if (out_vflags != NULL) {
			*out_vflags = 0;
			*out_linear = zero;
			*out_angular = zero;
		}
		return;
	}
	*out_flags = location_flags(r->relation_flags);
	*out_pose = xr_pose(&r->pose);
	// The velocity outputs are reset before each valid bit is checked, so a missing bit leaves a
	// zero vector rather than earlier data.
	if (out_vflags != NULL) {
		*out_vflags = 0;
		*out_linear = zero;
		*out_angular = zero;
		if (r->relation_flags & KVB_SPACE_RELATION_LINEAR_VELOCITY_VALID_BIT) {
			*out_vflags |= XR_SPACE_VELOCITY_LINEAR_VALID_BIT;
			*out_linear = (XrVector3f){r->linear_velocity.x, r->linear_velocity.y, r->linear_velocity.z};
		}
		if (r->relation_flags & KVB_SPACE_RELATION_ANGULAR_VELOCITY_VALID_BIT) {
			*out_vflags |= XR_SPACE_VELOCITY_ANGULAR_VALID_BIT;
			*out_angular = (XrVector3f){r->angular_velocity.x, r->angular_velocity.y, r->angular_velocity.z};
		}
	}
}

XrResult
oxr_space_locate(struct oxr_logger *log,
                 struct oxr_space *spc,
                 struct oxr_space *baseSpc,
                 XrTime time,
                 XrSpaceLocation *location)
{
	XrSpaceVelocity *vel = (XrSpaceVelocity *)oxr_find_in_chain(location->next, XR_TYPE_SPACE_VELOCITY);
	XrEyeGazeSampleTimeEXT *gaze = (XrEyeGazeSampleTimeEXT *)oxr_find_in_chain(location->next,
	                                                                        XR_TYPE_EYE_GAZE_SAMPLE_TIME_EXT);
	if (gaze != NULL) {
		// The gaze sample time is always reported as 0 here.
		gaze->time = 0;
	}

	kvb_space_relation relation;
	// Zeroed so that any failure below writes an invalid location rather than uninitialised
	// values.
	memset(&relation, 0, sizeof(relation));

	kvb_space *node = NULL;
	kvb_space *base_node = NULL;
	XrResult ret = oxr_space_get_node(log, spc, &node);
	// The base space is looked up only after the located space succeeded, so ret holds the first
	// failure.
	if (ret == XR_SUCCESS) {
		ret = oxr_space_get_node(log, baseSpc, &base_node);
	}

	// An unbound action gives a NULL node with success. The overseer is then skipped and the
	// relation stays zero.
	if (ret == XR_SUCCESS && node != NULL && base_node != NULL) {
		kvb_pose offset, base_offset;
		oxr_space_effective_offset(spc, &offset);
		oxr_space_effective_offset(baseSpc, &base_offset);
		kvb_space_overseer_locate_space(session_overseer(spc->sess), base_node, &base_offset,
		                                to_monotonic(spc->sess, time), node, &offset, &relation);
	}

	// A conformance test may have put the bound pose input somewhere else.
	if (spc->space_type == OXR_SPACE_TYPE_ACTION) {
		struct oxr_action_input *input = NULL;
		// The lookup's result is ignored. When a conformance location is found, it replaces
		// whatever the overseer produced.
		oxr_action_get_pose_input(spc->sess, spc->action.act_key, &spc->action.subaction_paths, &input);
		kvb_space_relation forced;
		if (input != NULL && oxr_conformance_get_device_location(spc->sess, input->bound_path, &forced)) {
			relation = forced;
		}
	}

	// Written even when a lookup failed, so the app always gets defined flags and a defined pose.
	write_location(&relation, &location->locationFlags, &location->pose, vel != NULL ? &vel->velocityFlags : NULL,
	               vel != NULL ? &vel->linearVelocity : NULL, vel != NULL ? &vel->angularVelocity : NULL);

	if (spc->sess->sys->inst->debug_spaces) {
		struct oxr_sink_logger slog = {0};
		oxr_print_space(&slog, spc, "space");
		oxr_print_space(&slog, baseSpc, "baseSpace");
		if (relation.relation_flags == 0) {
			oxr_sink_log_append(&slog, "\n\tReturning invalid pose");
		} else {
			oxr_print_relation(&slog, &relation, "relation");
		}
		oxr_log_sink(log, &slog);
	}

	// With zero flags, ret is returned unchanged: XR_SUCCESS for an unbound action, or the lookup
	// error.
	if (relation.relation_flags == 0) {
		return ret;
	}
	if (oxr_qtrace_enabled()) {
		U_LOG_W("[QTRACE] LS spc=%s(%p) base=%s(%p) t=%lld flags=0x%x pose=(%.4f,%.4f,%.4f|%.4f,%.4f,%.4f,%.4f)",
		        oxr_space_type_name(spc), (void *)spc, oxr_space_type_name(baseSpc), (void *)baseSpc,
		        (long long)time, (unsigned)location->locationFlags, location->pose.position.x,
		        location->pose.position.y, location->pose.position.z, location->pose.orientation.x,
		        location->pose.orientation.y, location->pose.orientation.z, location->pose.orientation.w);
	}
	return oxr_session_success_result(spc->sess);
}

XrResult
oxr_spaces_locate(struct oxr_logger *log,
                  struct oxr_space **spcs,
                  uint32_t spc_count,
                  struct oxr_space *baseSpc,
                  XrTime time,
                  XrSpaceLocations *locations)
{
	// The session comes from the base space, and all spaces are located for it.
	struct oxr_session *sess = baseSpc->sess;
	XrSpaceVelocities *vels = (XrSpaceVelocities *)oxr_find_in_chain(locations->next, XR_TYPE_SPACE_VELOCITIES);

	// Three arrays parallel to spcs, one entry per space. All three are freed on the out-of-memory
	// path too.
	kvb_space **nodes = (kvb_space **)calloc(spc_count, sizeof(*nodes));
	kvb_pose *offsets = (kvb_pose *)calloc(spc_count, sizeof(*offsets));
	kvb_space_relation *relations = (kvb_space_relation *)calloc(spc_count, sizeof(*relations));
	if (nodes == NULL || offsets == NULL || relations == NULL) {
		free(nodes);
		free(offsets);
		free(relations);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Out of memory locating %u spaces", spc_count);
	}

	const bool debug = sess->sys->inst->debug_spaces;
	struct oxr_sink_logger slog = {0};
	if (debug) {
		for (uint32_t i = 0; i < spc_count; i++) {
			oxr_print_space(&slog, spcs[i], "space");
		}
		oxr_print_space(&slog, baseSpc, "baseSpace");
	}

	XrResult ret = XR_SUCCESS;
	// Stops at the first space whose node lookup fails. That space's offset is still computed, and
	// the nodes after it stay NULL.
	for (uint32_t i = 0; i < spc_count && ret == XR_SUCCESS; i++) {
		ret = oxr_space_get_node(log, spcs[i], &nodes[i]);
		oxr_space_effective_offset(spcs[i], &offsets[i]);
	}
	kvb_space *base_node = NULL;
	if (ret == XR_SUCCESS) {
		ret = oxr_space_get_node(log, baseSpc, &base_node);
	}
	if (ret == XR_SUCCESS) {
		kvb_pose base_offset;
		oxr_space_effective_offset(baseSpc, &base_offset);
		// All spaces are located in one overseer call against the same base and time. On failure
		// every relation is zeroed and the call reports XR_ERROR_RUNTIME_FAILURE.
		kvb_result xret = kvb_space_overseer_locate_spaces(session_overseer(sess), base_node, &base_offset,
		                                                   to_monotonic(sess, time), nodes, spc_count, offsets,
		                                                   relations);
		if (xret != KVB_SUCCESS) {
			U_LOG_W("Failed to locate spaces (%d)", (int)xret);
			memset(relations, 0, sizeof(*relations) * spc_count);
			ret = XR_ERROR_RUNTIME_FAILURE;
		}
	}

	// Every location is written whatever ret is, so on any failure each entry reports zero flags
	// and an identity pose.
	for (uint32_t i = 0; i < spc_count; i++) {
		XrSpaceLocationData *loc = &locations->locations[i];
		XrSpaceVelocityData *v = vels != NULL ? &vels->velocities[i] : NULL;
		write_location(&relations[i], &loc->locationFlags, &loc->pose, v != NULL ? &v->velocityFlags : NULL,
		               v != NULL ? &v->linearVelocity : NULL, v != NULL ? &v->angularVelocity : NULL);
		if (debug && relations[i].relation_flags == 0) {
			oxr_sink_log_append(&slog, "\n\tReturning invalid pose locations->locations[%d]", (int)i);
		}
		if (relations[i].relation_flags != 0 && oxr_qtrace_enabled()) {
			U_LOG_W("[QTRACE] LSS[%u/%u] spc=%s(%p) base=%s(%p) t=%lld flags=0x%llx "
			        "pose=(%.4f,%.4f,%.4f|%.4f,%.4f,%.4f,%.4f)",
			        i, spc_count, oxr_space_type_name(spcs[i]), (void *)spcs[i], oxr_space_type_name(baseSpc),
			        (void *)baseSpc, (long long)time, (unsigned long long)loc->locationFlags,
			        loc->pose.position.x, loc->pose.position.y, loc->pose.position.z, loc->pose.orientation.x,
			        loc->pose.orientation.y, loc->pose.orientation.z, loc->pose.orientation.w);
		}
	}

	if (debug) {
		oxr_log_sink(log, &slog);
	}

	free(nodes);
	free(offsets);
	free(relations);
	// The first error wins; otherwise the session decides the success code.
	return ret != XR_SUCCESS ? ret : oxr_session_success_result(sess);
}

XrResult
oxr_space_locate_device(struct oxr_logger *log,
                        kvb_device *xdev,
                        struct oxr_space *spc,
                        XrTime time,
                        kvb_space_relation *out_relation)
{
	kvb_space *node = NULL;
	XrResult ret = oxr_space_get_node(log, spc, &node);
	// A NULL node with success, as for an unbound action, returns XR_SUCCESS without writing
	// out_relation.
	if (ret != XR_SUCCESS || node == NULL) {
		return ret;
	}
	kvb_pose offset;
	oxr_space_effective_offset(spc, &offset);
	// Locates the device itself in the space, with the space's effective offset applied.
	kvb_space_overseer_locate_device(session_overseer(spc->sess), node, &offset, to_monotonic(spc->sess, time),
	                                 xdev, out_relation);
	return XR_SUCCESS;
}

XrResult
oxr_space_get_reference_bounds_rect(struct oxr_logger *log,
                                    struct oxr_session *sess,
                                    XrReferenceSpaceType referenceSpaceType,
                                    XrExtent2Df *bounds)
{
	uint32_t space_type = 0;
	map_reference_type(referenceSpaceType, &space_type);

	// Only the native compositor is asked, not a client compositor that may sit in sess->xc. A
	// compositor without the hook counts as not implemented.
	kvb_compositor *xc = sess->xcn != NULL ? &sess->xcn->base : NULL;
	kvb_result xret = KVB_ERROR_NOT_IMPLEMENTED;
	float out[2] = {0.0f, 0.0f};
	if (xc != NULL && xc->get_reference_bounds_rect != NULL) {
		xret = kvb_comp_get_reference_bounds_rect(xc, (int32_t)space_type, out);
	}
	// No hook, no support and unavailable bounds all give a zero extent and
	// XR_SPACE_BOUNDS_UNAVAILABLE, which is a success code, not an error.
	if (xret == KVB_ERROR_NOT_IMPLEMENTED || xret == KVB_SPACE_BOUNDS_UNAVAILABLE) {
		bounds->width = 0.0f;
		bounds->height = 0.0f;
		return XR_SPACE_BOUNDS_UNAVAILABLE;
	}
	// An IPC failure marks the session lost, as in pose-space creation.
	if (xret == KVB_ERROR_IPC_FAILURE) {
		sess->lost = true;
		return oxr_log_error(log, XR_ERROR_INSTANCE_LOST, "Call to oxr_space_get_reference_bounds_rect failed");
	}
	if (xret != KVB_SUCCESS) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to oxr_space_get_reference_bounds_rect failed");
	}
	// out[0] holds the width and out[1] the height.
	bounds->width = out[0];
	bounds->height = out[1];
	return oxr_session_success_result(sess);
}

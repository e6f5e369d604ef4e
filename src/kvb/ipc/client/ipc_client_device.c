// The service's devices as the runtime library sees them: each proxy reads
// its identity, inputs, outputs and binding profiles straight out of the
// shared memory and turns every device operation into a device command that
// names the device by its record's index. The shared memory is the
// service's to write, so every index and count read from it is held to its
// table before use.
#include "ipc_client_device.h"

#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_shared_memory.h"

#include "kvb_output.h"

#include "u_device.h"
#include "u_logging.h"
#include "u_var.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Upper bound on samples per haptic message; a longer buffer is cut to this many, e.g. 6000
// samples send only the first 4000, and the caller learns how many were taken through
// out_samples_consumed.
#define MAX_HAPTIC_SAMPLES_SENT 4000u
// Largest view count the split view-pose command accepts; ipc_client_hmd_get_view_poses rejects
// anything above it before touching the connection.
#define MAX_VIEW_POSES 32u
// Size of the head's blend-mode table; ipc_client_hmd_create copies at most this many modes from
// the block.
#define MAX_BLEND_MODES 3u

// One proxy per device record. Because base is the first member, a kvb_device pointer handed out
// by the create functions converts back to this struct with a plain cast.
struct ipc_client_xdev
{
	// Must stay the first member: ipc_client_xdev and ipc_client_device_id cast between this and
	// the whole struct.
	kvb_device base;
	// Connection every command of this proxy goes through; destroy does not free it, so it must
	// outlive the proxy.
	struct ipc_connection *ipc_c;
	// Index of the device's record in ism->devices, passed with every device command so the
	// service knows which device is meant.
	uint32_t device_id;
};

// Unchecked downcast, valid only for devices built by allocate_proxy; any other kvb_device would
// be misread.
static inline struct ipc_client_xdev *
ipc_client_xdev(kvb_device *xdev)
{
	return (struct ipc_client_xdev *)xdev;
}

uint32_t
ipc_client_device_id(const kvb_device *xdev)
{
	// Same cast as ipc_client_xdev, so a non-NULL argument must be a proxy from this file; NULL
	// maps to UINT32_MAX.
	return xdev != NULL ? ((const struct ipc_client_xdev *)xdev)->device_id : UINT32_MAX;
}

static void
report(struct ipc_client_xdev *icx, const char *function, kvb_result ret, const char *call)
{
	// Logs at the connection's own log level; the file and line recorded are those of this helper,
	// while function and call name the real caller and command.
	u_log_print_result(icx->ipc_c->imc.log_level, __FILE__, __LINE__, function, ret, call);
}

// Calls the command, reports a failure, and always returns its result from the enclosing function,
// so it has to be the last statement there. The command name is logged through #call.
#define CALL_REPORTED(icx, function, call, ...)                                                                       \
	do {                                                                                                           \
		kvb_result call_ret_ = call(__VA_ARGS__);                                                              \
		if (call_ret_ != KVB_SUCCESS) {                                                                        \
			report((icx), (function), call_ret_, #call);                                                   \
		}                                                                                                      \
		return call_ret_;                                                                                      \
	} while (false)

/*
 *
 * The device record.
 *
 */

// A range [first, first + count) fits a table of max entries.
static bool
range_fits(uint32_t first, uint32_t count, uint32_t max)
{
	// Written as count <= max - first rather than first + count <= max so a huge first cannot wrap
	// in uint32_t; first < max is checked first, so the subtraction cannot underflow. Example:
	// first 10, count 5, max 12 gives 5 <= 2, false. Any first passes when count is 0.
	return count == 0 || (first < max && count <= max - first);
}

bool
ipc_client_device_record_valid(const struct ipc_shared_memory *ism, uint32_t device_id, const char **out_reason)
{
	// Indexes the device table without a bound check, so callers must hold device_id below
	// IPC_SHARED_MAX_DEVICES, as allocate_proxy does.
	const struct ipc_shm_device *r = &ism->devices[device_id];
	const char *reason = NULL;
	if (!range_fits(r->first_input, r->input_count, IPC_SHARED_MAX_INPUTS)) {
		reason = "its inputs lie outside the input table";
	} else if (!range_fits(r->first_output, r->output_count, IPC_SHARED_MAX_OUTPUTS)) {
		reason = "its outputs lie outside the output table";
	} else if (!range_fits(r->first_binding_profile, r->binding_profile_count, IPC_SHARED_MAX_BINDINGS)) {
		reason = "its binding profiles lie outside the profile table";
	} else if (r->origin_index >= (int32_t)IPC_SHARED_MAX_ORIGINS) {
		reason = "its origin index lies outside the origin table";
	}
	// Profiles are walked only once their own range has passed above, so every bp read here lies
	// inside the profile table; the loop stops at the first bad profile.
	for (uint32_t p = 0; reason == NULL && p < r->binding_profile_count; p++) {
		const struct ipc_shm_binding_profile *bp = &ism->binding_profiles[r->first_binding_profile + p];
		if (!range_fits(bp->first_input_pair, bp->input_pair_count, IPC_SHARED_MAX_INPUT_PAIRS) ||
		    !range_fits(bp->first_output_pair, bp->output_pair_count, IPC_SHARED_MAX_OUTPUT_PAIRS)) {
			reason = "a binding profile's pairs lie outside their tables";
		}
	}
	// The first failing check's reason is reported, or NULL when the record fits.
	if (out_reason != NULL) {
		*out_reason = reason;
	}
	return reason == NULL;
}

// Fills the proxy from its record; false when the profiles cannot be
// allocated.
static bool
ipc_client_xdev_init(struct ipc_client_xdev *icx, struct ipc_connection *ipc_c, kvb_tracking_origin *xtrack,
                     uint32_t device_id)
{
	struct ipc_shared_memory *ism = ipc_c->ism;
	// Only reached after ipc_client_device_record_valid accepted this record, so every first index
	// and count below stays inside its table.
	const struct ipc_shm_device *r = &ism->devices[device_id];
	kvb_device *xdev = &icx->base;
	icx->ipc_c = ipc_c;
	icx->device_id = device_id;

	// The name and the two strings are copied, so later writes to the record do not change them.
	xdev->name = r->name;
	xdev->device_type = r->device_type;
	// The precision bounds the read to the field's size minus one, so an unterminated string in
	// the shared block cannot be read past its field.
	snprintf(xdev->str, sizeof(xdev->str), "%.*s", (int)sizeof(r->str) - 1, r->str);
	snprintf(xdev->serial, sizeof(xdev->serial), "%.*s", (int)sizeof(r->serial) - 1, r->serial);
	xdev->supported = r->supported;
	xdev->tracking_origin = xtrack;

	// Read and written in place: the service refreshes them on update_inputs.
	xdev->input_count = r->input_count;
	// Points straight into the shared input table rather than copying, so values the service
	// writes appear here without another copy; a device without inputs gets NULL.
	xdev->inputs = r->input_count > 0 ? &ism->inputs[r->first_input] : NULL;
	xdev->output_count = r->output_count;
	// Output entries are reused in place as kvb_output through a cast, so both types must keep the
	// same layout.
	xdev->outputs = r->output_count > 0 ? (kvb_output *)&ism->outputs[r->first_output] : NULL;

	if (r->binding_profile_count > 0) {
		// The only allocation the proxy owns; fini frees it. On failure nothing has been
		// registered yet, so the caller only frees the device.
		kvb_binding_profile *profiles = calloc(r->binding_profile_count, sizeof(*profiles));
		if (profiles == NULL) {
			return false;
		}
		for (uint32_t p = 0; p < r->binding_profile_count; p++) {
			const struct ipc_shm_binding_profile *bp = &ism->binding_profiles[r->first_binding_profile + p];
			profiles[p].name = bp->name;
			profiles[p].input_count = bp->input_pair_count;
			// Each profile's pair arrays also point into the shared pair tables, already
			// range-checked per profile by the validator.
			profiles[p].inputs = bp->input_pair_count > 0 ? &ism->input_pairs[bp->first_input_pair] : NULL;
			profiles[p].output_count = bp->output_pair_count;
			profiles[p].outputs = bp->output_pair_count > 0 ? &ism->output_pairs[bp->first_output_pair] : NULL;
		}
		xdev->binding_profiles = profiles;
		xdev->binding_profile_count = r->binding_profile_count;
	}

	// Registered under icx so destroy can remove the entry with u_var_remove_root before the
	// memory is freed.
	u_var_add_root(icx, xdev->str, true);
	u_var_add_ro_u32(icx, &icx->device_id, "device_id");
	return true;
}

static void
ipc_client_xdev_fini(struct ipc_client_xdev *icx)
{
	// Only the profile array belongs to the proxy; the counts are zeroed with it so nothing walks
	// a freed array.
	free(icx->base.binding_profiles);
	icx->base.binding_profiles = NULL;
	icx->base.binding_profile_count = 0;
	// The shared tables are not ours.
	icx->base.inputs = NULL;
	icx->base.input_count = 0;
	icx->base.outputs = NULL;
	icx->base.output_count = 0;
}

static void
ipc_client_hmd_destroy(kvb_device *xdev)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	// Order matters: the debug entry is removed while icx is still valid, then the owned array is
	// released, then the device itself.
	u_var_remove_root(icx);
	ipc_client_xdev_fini(icx);
	u_device_free(xdev);
}

/*
 *
 * Generic operations.
 *
 */

static kvb_result
ipc_client_xdev_update_inputs(kvb_device *xdev)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	// Asks the service to refresh the shared input entries this proxy's inputs point at.
	CALL_REPORTED(icx, "ipc_client_xdev_update_inputs", ipc_call_device_update_input, icx->ipc_c, icx->device_id);
}

static kvb_result
ipc_client_xdev_get_tracked_pose(kvb_device *xdev, uint32_t name, int64_t at_timestamp_ns,
                                 kvb_space_relation *out_relation)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	CALL_REPORTED(icx, "ipc_client_xdev_get_tracked_pose", ipc_call_device_get_tracked_pose, icx->ipc_c,
	              icx->device_id, name, at_timestamp_ns, out_relation);
}

static kvb_result
ipc_client_xdev_get_hand_tracking(kvb_device *xdev, uint32_t name, int64_t desired_timestamp_ns,
                                  struct kvb_hand_joint_set *out_value, int64_t *out_timestamp_ns)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	// The joint set travels as raw bytes, so its layout must match on both sides; the same holds
	// for the face, skeleton and joint calls below.
	CALL_REPORTED(icx, "ipc_client_xdev_get_hand_tracking", ipc_call_device_get_hand_tracking, icx->ipc_c,
	              icx->device_id, name, desired_timestamp_ns, (uint8_t *)out_value, out_timestamp_ns);
}

static kvb_result
ipc_client_xdev_get_face_tracking(kvb_device *xdev, uint32_t type, int64_t at_timestamp_ns,
                                  struct kvb_face_expression_set *out_value)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	CALL_REPORTED(icx, "ipc_client_xdev_get_face_tracking", ipc_call_device_get_face_tracking, icx->ipc_c,
	              icx->device_id, type, at_timestamp_ns, (uint8_t *)out_value);
}

static kvb_result
ipc_client_xdev_get_body_skeleton(kvb_device *xdev, uint32_t type, struct kvb_body_skeleton *out_value)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	CALL_REPORTED(icx, "ipc_client_xdev_get_body_skeleton", ipc_call_device_get_body_skeleton, icx->ipc_c,
	              icx->device_id, type, (uint8_t *)out_value);
}

static kvb_result
ipc_client_xdev_get_body_joints(kvb_device *xdev, uint32_t type, int64_t desired_timestamp_ns,
                                struct kvb_body_joint_set *out_value)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	CALL_REPORTED(icx, "ipc_client_xdev_get_body_joints", ipc_call_device_get_body_joints, icx->ipc_c,
	              icx->device_id, type, desired_timestamp_ns, (uint8_t *)out_value);
}

static kvb_result
ipc_client_xdev_reset_body_tracking_calibration_meta(kvb_device *xdev)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	CALL_REPORTED(icx, "ipc_client_xdev_reset_body_tracking_calibration_meta",
	              ipc_call_device_reset_body_tracking_calibration_meta, icx->ipc_c, icx->device_id);
}

static kvb_result
ipc_client_xdev_set_body_tracking_calibration_override_meta(kvb_device *xdev, float height)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	CALL_REPORTED(icx, "ipc_client_xdev_set_body_tracking_calibration_override_meta",
	              ipc_call_device_set_body_tracking_calibration_override_meta, icx->ipc_c, icx->device_id, height);
}

// A buffer of samples: at most 4,000 go, in one message after the service
// has room for them.
static kvb_result
set_haptic_output(struct ipc_client_xdev *icx, uint32_t name, const union kvb_output_value *value)
{
	struct ipc_connection *ipc_c = icx->ipc_c;
	// The count is clamped before it is sent, so header and payload always agree on the number of
	// samples.
	uint32_t count = value->pcm.num_samples;
	if (count > MAX_HAPTIC_SAMPLES_SENT) {
		count = MAX_HAPTIC_SAMPLES_SENT;
	}
	const uint8_t padding[3] = {0, 0, 0};
	const char *step = NULL;
	// The four steps form one exchange; holding the connection mutex throughout keeps another
	// command from slipping between header, answer, samples and reply.
	os_mutex_lock(&ipc_c->mutex);
	kvb_result ret = ipc_send_device_set_haptic_output_locked(ipc_c, icx->device_id, name, count,
	                                                          value->pcm.sample_rate, value->pcm.append, padding);
	if (ret != KVB_SUCCESS) {
		step = "ipc_send_device_set_haptic_output_locked";
		goto out;
	}
	int32_t answer = 0;
	ret = ipc_receive(&ipc_c->imc, &answer, sizeof(answer));
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive: Receive samples allocation result";
		goto out;
	}
	// A non-zero answer ends the exchange early with the previous success still in ret and no step
	// set, so nothing is reported and the caller sees success without out_samples_consumed being
	// written.
	if (answer != 0) {
		// The service has no room: nothing more is exchanged.
		goto out;
	}
	// Sends the first count samples as raw floats; count was already clamped.
	ret = ipc_send(&ipc_c->imc, value->pcm.samples, sizeof(float) * count);
	if (ret != KVB_SUCCESS) {
		step = "ipc_send: Send samples";
		goto out;
	}
	uint32_t consumed = 0;
	ret = ipc_receive(&ipc_c->imc, &consumed, sizeof(consumed));
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive: Receive samples consumed";
		goto out;
	}
	if (value->pcm.out_samples_consumed != NULL) {
		*value->pcm.out_samples_consumed = consumed;
	}
out:
	os_mutex_unlock(&ipc_c->mutex);
	if (step != NULL) {
		report(icx, "ipc_client_xdev_set_output", ret, step);
	}
	return ret;
}

static kvb_result
ipc_client_xdev_set_output(kvb_device *xdev, uint32_t name, const union kvb_output_value *value)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	// The type is read through the pcm member, as every output value carries it at the same place;
	// PCM buffers need the multi-step exchange, all other values fit one fixed-size message.
	if (value->pcm.type == KVB_OUTPUT_VALUE_TYPE_PCM) {
		return set_haptic_output(icx, name, value);
	}
	uint8_t wire[56];
	// Zeroed first so the bytes past the union's own size go out as zero rather than stack
	// contents.
	memset(wire, 0, sizeof(wire));
	memcpy(wire, value, sizeof(*value));
	CALL_REPORTED(icx, "ipc_client_xdev_set_output", ipc_call_device_set_output, icx->ipc_c, icx->device_id, name,
	              wire);
}

static kvb_result
ipc_client_xdev_get_output_limits(kvb_device *xdev, struct kvb_output_limits *limits)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	// Only the haptic sample rate is filled by the service; the other fields of limits are left as
	// the caller set them.
	CALL_REPORTED(icx, "ipc_client_xdev_get_output_limits", ipc_call_device_get_output_limits, icx->ipc_c,
	              icx->device_id, &limits->haptic_pcm_sample_rate);
}

static kvb_result
ipc_client_xdev_get_presence(kvb_device *xdev, bool *presence)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	uint8_t present = 0;
	kvb_result ret = ipc_call_device_get_presence(icx->ipc_c, icx->device_id, &present);
	if (ret != KVB_SUCCESS) {
		report(icx, "ipc_client_xdev_get_presence", ret, "ipc_call_device_get_presence");
	}
	*presence = present != 0;
	return ret;
}

static kvb_result
ipc_client_xdev_begin_plane_detection_ext(kvb_device *xdev, const struct kvb_plane_detector_begin_info_ext *info,
                                          uint64_t plane_detection_id, uint64_t *out_plane_detection_id)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	// The begin info travels through the shared block, not the command: it is copied there before
	// the call so the service can read it when handling the command.
	memcpy(icx->ipc_c->ism->plane_detection_begin_info, info, IPC_SHARED_PLANE_BEGIN_INFO_SIZE);
	kvb_result ret = ipc_call_device_begin_plane_detection_ext(icx->ipc_c, icx->device_id, plane_detection_id,
	                                                           out_plane_detection_id);
	if (ret != KVB_SUCCESS) {
		// Failures of the plane-detection calls go to the generic log instead of report, so they
		// ignore the connection's log level.
		U_LOG_E("Error sending hmd_begin_plane_detection_ext!");
	}
	return ret;
}

static kvb_result
ipc_client_xdev_destroy_plane_detection_ext(kvb_device *xdev, uint64_t plane_detection_id)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	kvb_result ret = ipc_call_device_destroy_plane_detection_ext(icx->ipc_c, icx->device_id, plane_detection_id);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Error sending destroy_plane_detection_ext!");
	}
	return ret;
}

static kvb_result
ipc_client_xdev_get_plane_detection_state_ext(kvb_device *xdev, uint64_t plane_detection_id, uint32_t *out_state)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	kvb_result ret =
	    ipc_call_device_get_plane_detection_state_ext(icx->ipc_c, icx->device_id, plane_detection_id, out_state);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Error sending get_plane_detection_state_ext!");
	}
	return ret;
}

// Grows *array to hold count entries of size bytes; a failed grow frees the
// old block.
static bool
grow(void **array, uint32_t count, size_t size)
{
	// The byte size is size * count in size_t. Unlike a bare realloc, a failure frees the old
	// block and leaves *array NULL, so the caller never holds a stale pointer.
	void *grown = realloc(*array, size * count);
	if (grown == NULL) {
		free(*array);
		*array = NULL;
		return false;
	}
	*array = grown;
	return true;
}

static kvb_result
ipc_client_xdev_get_plane_detections_ext(kvb_device *xdev, uint64_t plane_detection_id,
                                         struct kvb_plane_detections_ext *out)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	struct ipc_connection *ipc_c = icx->ipc_c;
	const char *step = NULL;
	// Counts of locations, polygon infos and vertices, received before any payload so the buffers
	// can be sized.
	uint32_t n = 0, p = 0, v = 0;

	os_mutex_lock(&ipc_c->mutex);
	kvb_result ret = ipc_send_device_get_plane_detections_ext_locked(ipc_c, icx->device_id, plane_detection_id);
	if (ret != KVB_SUCCESS) {
		step = "ipc_send_device_get_plane_detections_ext_locked";
		goto out;
	}
	ret = ipc_receive_device_get_plane_detections_ext_locked(ipc_c, &n, &p, &v);
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive_device_get_plane_detections_ext_locked";
		goto out;
	}
	out->location_count = n;
	// With no locations nothing more is read; polygon_info_count and vertex_count keep their
	// earlier values in this case.
	if (n == 0) {
		goto out;
	}
	bool ok = true;
	// Buffers only grow. Example: location capacity 4 and n = 6 reallocate locations and semantic
	// types to 6 entries each; with n = 3 both stay as they are. The semantic types share the
	// location capacity.
	if (out->location_capacity < n) {
		ok = grow((void **)&out->locations, n, sizeof(*out->locations)) &&
		     grow((void **)&out->semantic_types, n, sizeof(*out->semantic_types));
		out->location_capacity = n;
	}
	if (ok && out->polygon_info_capacity < p) {
		ok = grow((void **)&out->polygon_infos, p, sizeof(*out->polygon_infos));
		out->polygon_info_capacity = p;
	}
	if (ok && out->vertex_capacity < v) {
		ok = grow((void **)&out->vertices, v, sizeof(*out->vertices));
		out->vertex_capacity = v;
	}
	// After any failed grow all three capacities are zeroed so the next call grows every buffer
	// again; this path sets no step, so only the log line above reports it.
	if (!ok) {
		U_LOG_E("Error allocating memory for plane detections!");
		out->location_capacity = out->polygon_info_capacity = out->vertex_capacity = 0;
		ret = KVB_ERROR_IPC_FAILURE;
		goto out;
	}
	out->polygon_info_count = p;
	out->vertex_count = v;
	// Payloads arrive in a fixed order, locations, semantic types, polygon infos, then vertices,
	// and must be read in that order; the last two are skipped when their count is zero.
	ret = ipc_receive(&ipc_c->imc, out->locations, sizeof(*out->locations) * n);
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive(1)";
		goto out;
	}
	ret = ipc_receive(&ipc_c->imc, out->semantic_types, sizeof(*out->semantic_types) * n);
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive(2)";
		goto out;
	}
	if (p > 0) {
		ret = ipc_receive(&ipc_c->imc, out->polygon_infos, sizeof(*out->polygon_infos) * p);
		if (ret != KVB_SUCCESS) {
			step = "ipc_receive(3)";
			goto out;
		}
	}
	if (v > 0) {
		ret = ipc_receive(&ipc_c->imc, out->vertices, sizeof(*out->vertices) * v);
		if (ret != KVB_SUCCESS) {
			step = "ipc_receive(4)";
		}
	}
out:
	os_mutex_unlock(&ipc_c->mutex);
	if (step != NULL) {
		report(icx, "ipc_client_xdev_get_plane_detections_ext", ret, step);
	}
	return ret;
}

static void
set_generic_ops(kvb_device *xdev)
{
	// Operations common to every device; head-only operations get the not-implemented helpers
	// here, which ipc_client_hmd_create replaces for the head.
	xdev->update_inputs = ipc_client_xdev_update_inputs;
	xdev->get_tracked_pose = ipc_client_xdev_get_tracked_pose;
	xdev->get_hand_tracking = ipc_client_xdev_get_hand_tracking;
	xdev->get_face_tracking = ipc_client_xdev_get_face_tracking;
	xdev->get_body_skeleton = ipc_client_xdev_get_body_skeleton;
	xdev->get_body_joints = ipc_client_xdev_get_body_joints;
	xdev->reset_body_tracking_calibration_meta = ipc_client_xdev_reset_body_tracking_calibration_meta;
	xdev->set_body_tracking_calibration_override_meta = ipc_client_xdev_set_body_tracking_calibration_override_meta;
	xdev->set_output = ipc_client_xdev_set_output;
	xdev->get_output_limits = ipc_client_xdev_get_output_limits;
	xdev->get_presence = ipc_client_xdev_get_presence;
	xdev->begin_plane_detection_ext = ipc_client_xdev_begin_plane_detection_ext;
	xdev->destroy_plane_detection_ext = ipc_client_xdev_destroy_plane_detection_ext;
	xdev->get_plane_detection_state_ext = ipc_client_xdev_get_plane_detection_state_ext;
	xdev->get_plane_detections_ext = ipc_client_xdev_get_plane_detections_ext;
	xdev->get_view_poses = u_device_ni_get_view_poses;
	xdev->compute_distortion = u_device_ni_compute_distortion;
	xdev->get_visibility_mask = u_device_ni_get_visibility_mask;
	xdev->is_form_factor_available = u_device_ni_is_form_factor_available;
	xdev->get_battery_status = u_device_ni_get_battery_status;
	xdev->destroy = ipc_client_hmd_destroy;
}

static struct ipc_client_xdev *
allocate_proxy(struct ipc_connection *ipc_c, kvb_tracking_origin *xtrack, uint32_t device_id)
{
	// device_id is checked here because ipc_client_device_record_valid indexes the device table
	// without a bound.
	if (ipc_c->ism == NULL || device_id >= IPC_SHARED_MAX_DEVICES) {
		return NULL;
	}
	if (!ipc_client_device_record_valid(ipc_c->ism, device_id, NULL)) {
		return NULL;
	}
	struct ipc_client_xdev *icx =
	    (struct ipc_client_xdev *)u_device_allocate(U_DEVICE_ALLOC_HMD, sizeof(struct ipc_client_xdev), 0, 0);
	if (icx == NULL) {
		return NULL;
	}
	if (!ipc_client_xdev_init(icx, ipc_c, xtrack, device_id)) {
		u_device_free(&icx->base);
		return NULL;
	}
	// Installed only after init succeeded, so a failed proxy is freed without ever having ops.
	set_generic_ops(&icx->base);
	return icx;
}

kvb_device *
ipc_client_xdev_create(struct ipc_connection *ipc_c, kvb_tracking_origin *xtrack, uint32_t device_id)
{
	struct ipc_client_xdev *icx = allocate_proxy(ipc_c, xtrack, device_id);
	return icx != NULL ? &icx->base : NULL;
}

/*
 *
 * The head.
 *
 */

static kvb_result
ipc_client_hmd_update_inputs(kvb_device *xdev)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	// The service may switch the head's rendering mode; a value outside the local table is ignored
	// and the current mode stays. Example: with 2 modes, an active value of 5 changes nothing.
	const uint32_t active = icx->ipc_c->ism->head_active_rendering_mode;
	if (active < xdev->rendering_mode_count) {
		xdev->hmd->current_rendering_mode = active;
	}
	CALL_REPORTED(icx, "ipc_client_hmd_update_inputs", ipc_call_device_update_input, icx->ipc_c, icx->device_id);
}

// Three to 32 views: the split command, under the connection mutex.
static kvb_result
call_get_view_poses_raw(struct ipc_client_xdev *icx, const kvb_vec3 *default_eye_relation, int64_t at_timestamp_ns,
                        uint32_t view_count, kvb_space_relation *out_head_relation, kvb_fov *out_fovs,
                        kvb_pose *out_poses)
{
	struct ipc_connection *ipc_c = icx->ipc_c;
	const char *step = NULL;
	os_mutex_lock(&ipc_c->mutex);
	kvb_result ret =
	    ipc_send_device_get_view_poses_locked(ipc_c, icx->device_id, default_eye_relation, at_timestamp_ns, view_count);
	if (ret != KVB_SUCCESS) {
		step = "ipc_send_device_get_view_poses_locked";
		goto out;
	}
	kvb_space_relation head;
	uint32_t got = 0;
	ret = ipc_receive_device_get_view_poses_locked(ipc_c, &head, &got);
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive_device_get_view_poses_locked";
		goto out;
	}
	// A mismatch is only logged; the reads below still take view_count entries each.
	if (got != view_count) {
		U_LOG_E("Wrong view counts (sent: %u != got: %u)", view_count, got);
	}
	ret = ipc_receive(&ipc_c->imc, out_fovs, sizeof(*out_fovs) * view_count);
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive(1)";
		goto out;
	}
	ret = ipc_receive(&ipc_c->imc, out_poses, sizeof(*out_poses) * view_count);
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive(2)";
		goto out;
	}
	*out_head_relation = head;
out:
	os_mutex_unlock(&ipc_c->mutex);
	if (step != NULL) {
		report(icx, "call_get_view_poses_raw", ret, step);
	}
	return ret;
}

static kvb_result
ipc_client_hmd_get_view_poses(kvb_device *xdev, const kvb_vec3 *default_eye_relation, int64_t at_timestamp_ns,
                              uint32_t view_count, kvb_space_relation *out_head_relation, kvb_fov *out_fovs,
                              kvb_pose *out_poses)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	// Two views use the single-message command; its scratch arrays hold 8 entries and only the
	// first 2 are copied out. Any other count up to MAX_VIEW_POSES goes through the split command,
	// and out_fovs and out_poses must hold view_count entries.
	if (view_count == 2) {
		kvb_fov fovs[8];
		kvb_pose poses[8];
		kvb_result ret = ipc_call_device_get_view_poses_2(icx->ipc_c, icx->device_id, default_eye_relation,
		                                                  at_timestamp_ns, view_count, fovs, poses, out_head_relation);
		if (ret != KVB_SUCCESS) {
			report(icx, "ipc_client_hmd_get_view_poses", ret, "ipc_call_device_get_view_poses_2");
			return ret;
		}
		memcpy(out_fovs, fovs, sizeof(*out_fovs) * 2);
		memcpy(out_poses, poses, sizeof(*out_poses) * 2);
		return KVB_SUCCESS;
	}
	if (view_count > MAX_VIEW_POSES) {
		U_LOG_E("Cannot handle %u view_count, %u or less supported.", view_count, MAX_VIEW_POSES);
		return KVB_ERROR_IPC_FAILURE;
	}
	return call_get_view_poses_raw(icx, default_eye_relation, at_timestamp_ns, view_count, out_head_relation,
	                               out_fovs, out_poses);
}

static kvb_result
ipc_client_hmd_compute_distortion(kvb_device *xdev, uint32_t view, float u, float v, float out_result[6])
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	CALL_REPORTED(icx, "ipc_client_hmd_compute_distortion", ipc_call_device_compute_distortion, icx->ipc_c,
	              icx->device_id, view, u, v, out_result);
}

static kvb_result
ipc_client_hmd_get_visibility_mask(kvb_device *xdev, uint32_t mask_type, uint32_t view_index,
                                   struct kvb_visibility_mask **out_mask)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	struct ipc_connection *ipc_c = icx->ipc_c;
	const char *step = NULL;
	uint8_t *mask = NULL;
	*out_mask = NULL;

	os_mutex_lock(&ipc_c->mutex);
	kvb_result ret = ipc_send_device_get_visibility_mask_locked(ipc_c, icx->device_id, mask_type, view_index);
	if (ret != KVB_SUCCESS) {
		step = "ipc_send_device_get_visibility_mask_locked";
		goto out;
	}
	uint32_t size = 0;
	ret = ipc_receive_device_get_visibility_mask_locked(ipc_c, &size);
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive_device_get_visibility_mask_locked";
		goto out;
	}
	// At least one byte is allocated, so a reported size of 0 still gets a buffer and then fails
	// the header check below.
	const size_t room = size > 0 ? size : 1;
	mask = calloc(1, room);
	if (mask == NULL) {
		U_LOG_E("failed to allocate kvb_visibility_mask");
		ret = KVB_ERROR_IPC_FAILURE;
		goto out;
	}
	size_t got = 0;
	// Reads at most room bytes and reports in got how many actually came.
	ret = ipc_receive_sized(&ipc_c->imc, mask, room, &got);
	if (ret != KVB_SUCCESS) {
		step = "ipc_receive";
		goto out;
	}
	// A mask must hold its own header and agree with its counts.
	if (size < sizeof(kvb_visibility_mask) || got != size ||
	    kvb_visibility_mask_get_size((const kvb_visibility_mask *)mask) != size) {
		step = "the service's mask is malformed";
		ret = KVB_ERROR_IPC_FAILURE;
		goto out;
	}
	*out_mask = (struct kvb_visibility_mask *)mask;
	// Ownership passes to the caller through *out_mask; clearing mask makes the free below a no-op
	// on success and frees the buffer on every failure path after allocation.
	mask = NULL;
out:
	os_mutex_unlock(&ipc_c->mutex);
	free(mask);
	if (step != NULL) {
		report(icx, "ipc_client_hmd_get_visibility_mask", ret, step);
	}
	// Every failure, whatever its kind, reaches the caller as KVB_ERROR_IPC_FAILURE.
	return ret != KVB_SUCCESS ? KVB_ERROR_IPC_FAILURE : KVB_SUCCESS;
}

static bool
ipc_client_hmd_is_form_factor_available(kvb_device *xdev, uint32_t form_factor)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	uint8_t available = 0;
	kvb_result ret = ipc_call_device_is_form_factor_available(icx->ipc_c, icx->device_id, form_factor, &available);
	// A failed call counts as not available, so callers cannot tell a failure from a plain no.
	if (ret != KVB_SUCCESS) {
		report(icx, "ipc_client_hmd_is_form_factor_available", ret, "ipc_call_device_is_form_factor_available");
		return false;
	}
	return available != 0;
}

static kvb_result
ipc_client_hmd_get_brightness(kvb_device *xdev, float *out_brightness)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	CALL_REPORTED(icx, "ipc_client_hmd_get_brightness", ipc_call_device_get_brightness, icx->ipc_c, icx->device_id,
	              out_brightness);
}

static kvb_result
ipc_client_hmd_set_brightness(kvb_device *xdev, float brightness, bool relative)
{
	struct ipc_client_xdev *icx = ipc_client_xdev(xdev);
	// The flag goes over the wire as 1 or 0.
	CALL_REPORTED(icx, "ipc_client_hmd_set_brightness", ipc_call_device_set_brightness, icx->ipc_c, icx->device_id,
	              brightness, relative ? 1 : 0);
}

kvb_device *
ipc_client_hmd_create(struct ipc_connection *ipc_c, kvb_tracking_origin *xtrack, uint32_t device_id)
{
	struct ipc_client_xdev *icx = allocate_proxy(ipc_c, xtrack, device_id);
	if (icx == NULL) {
		return NULL;
	}
	kvb_device *xdev = &icx->base;
	const struct ipc_shared_memory *ism = ipc_c->ism;
	kvb_hmd_parts *hmd = xdev->hmd;

	// Whatever the block says, the tables here hold 8 views, 3 blend modes
	// and 8 rendering modes.
	const uint32_t views = ism->head_view_count < KVB_MAX_VIEWS ? ism->head_view_count : KVB_MAX_VIEWS;
	if (ism->head_view_count > KVB_MAX_VIEWS) {
		U_LOG_W("The service lists %u views for the head; %u are read", ism->head_view_count, KVB_MAX_VIEWS);
	}
	hmd->view_count = views;
	for (uint32_t v = 0; v < views; v++) {
		hmd->views[v].display.width_pixels = ism->head_view_sizes[v].width;
		hmd->views[v].display.height_pixels = ism->head_view_sizes[v].height;
	}
	const uint32_t blends =
	    ism->head_blend_mode_count < MAX_BLEND_MODES ? ism->head_blend_mode_count : MAX_BLEND_MODES;
	for (uint32_t b = 0; b < blends; b++) {
		hmd->blend_modes[b] = ism->head_blend_modes[b];
	}
	hmd->blend_mode_count = blends;
	const uint32_t modes = ism->head_rendering_mode_count < KVB_MAX_RENDERING_MODES ? ism->head_rendering_mode_count
	                                                                                 : KVB_MAX_RENDERING_MODES;
	memcpy(xdev->rendering_modes, ism->head_rendering_modes, sizeof(kvb_rendering_mode) * modes);
	xdev->rendering_mode_count = modes;
	// An active mode outside the copied range falls back to mode 0.
	hmd->current_rendering_mode = ism->head_active_rendering_mode < modes ? ism->head_active_rendering_mode : 0;

	u_distortion_set_none(xdev);

	// Replaces the generic head-only stubs with real commands; update_inputs also tracks the
	// active rendering mode, and destroy stays the shared one, so release works as for other
	// proxies.
	xdev->update_inputs = ipc_client_hmd_update_inputs;
	xdev->get_view_poses = ipc_client_hmd_get_view_poses;
	xdev->compute_distortion = ipc_client_hmd_compute_distortion;
	xdev->get_visibility_mask = ipc_client_hmd_get_visibility_mask;
	xdev->is_form_factor_available = ipc_client_hmd_is_form_factor_available;
	xdev->get_brightness = ipc_client_hmd_get_brightness;
	xdev->set_brightness = ipc_client_hmd_set_brightness;
	xdev->destroy = ipc_client_hmd_destroy;
	return xdev;
}

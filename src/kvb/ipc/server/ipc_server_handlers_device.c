// The device handlers: the service's devices as clients see them. A client
// names a device by its index in the service's device table, the index its
// shared memory's device records use. Inputs reach a client through its
// shared memory, gated by the client's and the device's io switches and the
// session's focus.
#include "ipc_server.h"
#include "ipc_server_generated.h"

#include "kvb_input_names.h"
#include "kvb_output.h"

#include "u_logging.h"
#include "u_visibility_mask.h"

#include <stdlib.h>
#include <string.h>

#define MAX_HAPTIC_SAMPLES 1048576u

kvb_result
ipc_server_validate_device_id(struct ipc_client_state *ics, uint32_t device_id, kvb_device **out_xdev)
{
	// The index comes straight from the client and is used to index idevs, so it is bounds-checked
	// before anything else reads the table.
	if (device_id >= KVB_SYSTEM_MAX_DEVICES) {
		U_LOG_E("Invalid device ID (device_id >= KVB_SYSTEM_MAX_DEVICES)!");
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_device *xdev = ics->server->idevs[device_id].xdev;
	if (xdev == NULL) {
		U_LOG_E("Invalid device ID (xdev is NULL)!");
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_xdev = xdev;
	return KVB_SUCCESS;
}

// A slot a device may leave empty answers "not implemented".
#define REQUIRE_SLOT(xdev, slot)                                                                                     \
	do {                                                                                                           \
		if ((xdev)->slot == NULL) {                                                                            \
			return KVB_ERROR_NOT_IMPLEMENTED;                                                              \
		}                                                                                                      \
	} while (false)

// Declares xdev in the caller's scope and returns the validation error from the enclosing handler.
// It must therefore be used as a statement at function scope, once per name, before xdev is read.
#define GET_DEVICE(ics, id, xdev)                                                                                    \
	kvb_device *xdev = NULL;                                                                                       \
	do {                                                                                                           \
		kvb_result validate_ret_ = ipc_server_validate_device_id((ics), (id), &xdev);                           \
		if (validate_ret_ != KVB_SUCCESS) {                                                                    \
			return validate_ret_;                                                                          \
		}                                                                                                      \
	} while (false)

// The client sees live values: its io and its session's focus.
static bool
client_gate_open(const struct ipc_client_state *ics)
{
	// Any handler that uses this gate gives a client that lacks io or focus neutral values instead
	// of the device's live ones.
	return ics->io_active && ics->session_focused;
}

// ... and for inputs and tracked poses, the device's io as well.
static bool
input_gate_open(const struct ipc_client_state *ics, uint32_t device_id)
{
	// Unlike the client gate, this also checks the device's own io switch. device_id must already
	// be validated, since idevs is indexed here without a bound check.
	return client_gate_open(ics) && ics->server->idevs[device_id].io_active;
}

// The device's inputs as the service wrote them into the client's block,
// clamped to the device's own inputs and to the table.
static void
input_range(const struct ipc_client_state *ics, uint32_t device_id, const kvb_device *xdev, uint32_t *out_first,
            uint32_t *out_count)
{
	// first and count are the offset and length of this device's slots in the client's ism->inputs
	// array.
	const struct ipc_shm_input_range *r = &ics->input_ranges[device_id];
	uint32_t count = r->count;
	// This first clamp keeps count at or below the device's input count, so xdev->inputs[i] stays
	// in bounds in the copy loops. The 64-bit cast keeps the comparison free of narrowing.
	if ((uint64_t)count > xdev->input_count) {
		count = (uint32_t)xdev->input_count;
	}
	// This second clamp keeps first + count within IPC_SHARED_MAX_INPUTS. The subtraction form
	// cannot overflow. With a limit of 256, first 250 and count 10 becomes count 6, and a first of
	// 256 or more becomes count 0.
	if (r->first >= IPC_SHARED_MAX_INPUTS) {
		count = 0;
	} else if (count > IPC_SHARED_MAX_INPUTS - r->first) {
		count = IPC_SHARED_MAX_INPUTS - r->first;
	}
	*out_first = r->first;
	*out_count = count;
}

// The device is polled even when the client has no shared block, and the call then still succeeds.
// Otherwise device input i is written to slot first + i, so inputs map to the client's range by
// position.
kvb_result
ipc_handle_device_update_input(struct ipc_client_state *ics, uint32_t device_id)
{
	GET_DEVICE(ics, device_id, xdev);
	kvb_result ret = kvb_device_update_inputs(xdev);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to update input");
		return ret;
	}
	if (ics->ism == NULL) {
		return KVB_SUCCESS;
	}
	uint32_t first = 0, count = 0;
	input_range(ics, device_id, xdev, &first, &count);
	const bool live = input_gate_open(ics, device_id);
	for (uint32_t i = 0; i < count; i++) {
		const kvb_input *src = &xdev->inputs[i];
		kvb_input out;
		// With the gate open, the client gets the whole input. With it closed, the client gets a
		// zeroed input that keeps its name, so lookups by name still find it. Only the head pose
		// keeps its active flag, which the pose query below relies on.
		if (live) {
			out = *src;
		} else {
			memset(&out, 0, sizeof(out));
			out.name = src->name;
			if (src->name == KVB_INPUT_GENERIC_HEAD_POSE) {
				out.active = src->active;
			}
		}
		ics->ism->inputs[first + i] = out;
	}
	return KVB_SUCCESS;
}

// The lookup searches the client's shared copy written by the last update_input, not the device's
// own list. A name outside the clamped range fails with IPC failure, and the active flag also
// comes from that copy.
kvb_result
ipc_handle_device_get_tracked_pose(struct ipc_client_state *ics,
                                   uint32_t device_id,
                                   uint32_t input_name,
                                   int64_t at_timestamp_ns,
                                   kvb_space_relation *out_space_relation)
{
	GET_DEVICE(ics, device_id, xdev);
	if (ics->ism == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	uint32_t first = 0, count = 0;
	input_range(ics, device_id, xdev, &first, &count);
	const kvb_input *input = NULL;
	for (uint32_t i = 0; i < count; i++) {
		if (ics->ism->inputs[first + i].name == input_name) {
			input = &ics->ism->inputs[first + i];
			break;
		}
	}
	if (input == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	const bool active = input->active;
	// When the gate is open, or for the head pose regardless of the gate, an active input gets a
	// real pose from the device at the requested time.
	if (input_gate_open(ics, device_id) || input_name == KVB_INPUT_GENERIC_HEAD_POSE) {
		if (!active) {
			return KVB_ERROR_POSE_NOT_ACTIVE;
		}
		return kvb_device_get_tracked_pose(xdev, input_name, at_timestamp_ns, out_space_relation);
	}
	// With the gate closed, other inputs normally show inactive here, because update_input zeroed
	// their copies. A copy still marked active gets an all-zero relation and success.
	if (!active) {
		return KVB_ERROR_POSE_NOT_ACTIVE;
	}
	memset(out_space_relation, 0, sizeof(*out_space_relation));
	return KVB_SUCCESS;
}

// Hand tracking is gated only by the client's io and focus, not the device's io. A missing slot is
// reported as not implemented before the gate is checked. A closed gate yields a zeroed joint set
// stamped with the requested time, and the call succeeds.
kvb_result
ipc_handle_device_get_hand_tracking(struct ipc_client_state *ics,
                                    uint32_t device_id,
                                    uint32_t input_name,
                                    int64_t desired_timestamp_ns,
                                    uint8_t out_joint_set[1620],
                                    int64_t *out_out_timestamp_ns)
{
	GET_DEVICE(ics, device_id, xdev);
	REQUIRE_SLOT(xdev, get_hand_tracking);
	if (!client_gate_open(ics)) {
		memset(out_joint_set, 0, 1620);
		*out_out_timestamp_ns = desired_timestamp_ns;
		return KVB_SUCCESS;
	}
	return xdev->get_hand_tracking(xdev, input_name, desired_timestamp_ns,
	                               (struct kvb_hand_joint_set *)out_joint_set, out_out_timestamp_ns);
}

// This is a straight pass-through. The device fills out_coords and decides the result.
kvb_result
ipc_handle_device_compute_distortion(
    struct ipc_client_state *ics, uint32_t device_id, uint32_t view, float u, float v, float out_coords[6])
{
	GET_DEVICE(ics, device_id, xdev);
	REQUIRE_SLOT(xdev, compute_distortion);
	return xdev->compute_distortion(xdev, view, u, v, out_coords);
}

// Makes room for one more tracked detection; false when it cannot grow.
static bool
plane_detections_reserve(struct ipc_client_state *ics)
{
	// Growth is exactly one entry when the array is full, so capacity equals the largest count
	// ever reached. ids and xdevs are parallel arrays that share indices.
	if (ics->plane_detections.count < ics->plane_detections.capacity) {
		return true;
	}
	const uint32_t old = ics->plane_detections.capacity;
	const uint32_t grown = ics->plane_detections.count + 1;
	uint64_t *ids = realloc(ics->plane_detections.ids, sizeof(*ids) * grown);
	if (ids == NULL) {
		return false;
	}
	// ids is stored before xdevs is reallocated, so if the second realloc fails, ids still points
	// at valid, larger memory. Capacity is left unchanged in that case, so the next call retries
	// both.
	ics->plane_detections.ids = ids;
	kvb_device **xdevs = realloc(ics->plane_detections.xdevs, sizeof(*xdevs) * grown);
	if (xdevs == NULL) {
		return false;
	}
	ics->plane_detections.xdevs = xdevs;
	ics->plane_detections.capacity = grown;
	U_LOG_T("Plane detections tracking size: %u -> %u", old, grown);
	return true;
}

kvb_result
ipc_handle_device_begin_plane_detection_ext(struct ipc_client_state *ics,
                                            uint32_t device_id,
                                            uint64_t plane_detection_id,
                                            uint64_t *out_new_plane_detection_id)
{
	GET_DEVICE(ics, device_id, xdev);
	REQUIRE_SLOT(xdev, begin_plane_detection_ext);
	if (ics->ism == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// Room is reserved before the device begins a detection, so a detection it has started can
	// always be recorded afterwards.
	if (!plane_detections_reserve(ics)) {
		U_LOG_E("Plane detections tracking: out of memory");
		return KVB_ERROR_ALLOCATION;
	}
	// The client may keep writing its block: the device gets a copy.
	uint8_t *begin_info = malloc(IPC_SHARED_PLANE_BEGIN_INFO_SIZE);
	if (begin_info == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	// A fixed IPC_SHARED_PLANE_BEGIN_INFO_SIZE bytes are copied from the block, whatever the
	// client wrote there.
	memcpy(begin_info, (const void *)ics->ism->plane_detection_begin_info, IPC_SHARED_PLANE_BEGIN_INFO_SIZE);
	uint64_t new_id = 0;
	kvb_result ret = xdev->begin_plane_detection_ext(
	    xdev, (const struct kvb_plane_detector_begin_info_ext *)begin_info, plane_detection_id, &new_id);
	// The copy lives only for the duration of the device call.
	free(begin_info);
	if (ret != KVB_SUCCESS) {
		U_LOG_T("kvb_device_begin_plane_detection_ext error: %d", ret);
		return ret;
	}
	// A zero id is passed back to the client but is not recorded for the client.
	if (new_id != 0) {
		const uint32_t n = ics->plane_detections.count++;
		ics->plane_detections.ids[n] = new_id;
		ics->plane_detections.xdevs[n] = xdev;
	}
	*out_new_plane_detection_id = new_id;
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_device_destroy_plane_detection_ext(struct ipc_client_state *ics,
                                              uint32_t device_id,
                                              uint64_t plane_detection_id)
{
	// The device is asked to destroy the detection first. The client's record of it is removed
	// whether or not the device succeeded, and the device's result decides the return value.
	GET_DEVICE(ics, device_id, xdev);
	REQUIRE_SLOT(xdev, destroy_plane_detection_ext);
	kvb_result ret = xdev->destroy_plane_detection_ext(xdev, plane_detection_id);

	bool tracked = false;
	for (uint32_t i = 0; i < ics->plane_detections.count; i++) {
		if (ics->plane_detections.ids[i] != plane_detection_id) {
			continue;
		}
		// This is the number of entries after i. For example, removing index 0 of 3 shifts 2
		// entries down, which keeps ids and xdevs aligned and in order.
		const uint32_t later = ics->plane_detections.count - i - 1;
		memmove(&ics->plane_detections.ids[i], &ics->plane_detections.ids[i + 1], sizeof(uint64_t) * later);
		memmove(&ics->plane_detections.xdevs[i], &ics->plane_detections.xdevs[i + 1], sizeof(kvb_device *) * later);
		ics->plane_detections.count--;
		tracked = true;
		break;
	}
	// An id the client never recorded is only logged. It does not change the result.
	if (!tracked) {
		U_LOG_E("Destroyed plane detection that was not tracked");
	}
	if (ret != KVB_SUCCESS) {
		U_LOG_E("kvb_device_destroy_plane_detection_ext error: %d", ret);
		return ret;
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_device_get_plane_detection_state_ext(struct ipc_client_state *ics,
                                                uint32_t device_id,
                                                uint64_t plane_detection_id,
                                                uint32_t *out_state)
{
	// This is a pass-through. The device's error is logged and returned unchanged.
	GET_DEVICE(ics, device_id, xdev);
	REQUIRE_SLOT(xdev, get_plane_detection_state_ext);
	kvb_result ret = xdev->get_plane_detection_state_ext(xdev, plane_detection_id, out_state);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("kvb_device_get_plane_detection_state_ext error: %d", ret);
	}
	return ret;
}

static void
free_detections(struct kvb_plane_detections_ext *d)
{
	// The four arrays were allocated by the device into d. Because d was zeroed first, any array
	// the device left unset is NULL, and passing it to free does nothing.
	free(d->locations);
	free(d->semantic_types);
	free(d->polygon_infos);
	free(d->vertices);
}

// The reply is four header words, then locations followed by semantic types (both location_count
// long), then polygon infos, then vertices. Each section is omitted when its count is zero, so the
// client must read according to the header counts. If the device fails, nothing is sent.
kvb_result
ipc_handle_device_get_plane_detections_ext(struct ipc_client_state *ics,
                                           uint32_t device_id,
                                           uint64_t plane_detection_id)
{
	GET_DEVICE(ics, device_id, xdev);
	REQUIRE_SLOT(xdev, get_plane_detections_ext);
	struct kvb_plane_detections_ext d;
	memset(&d, 0, sizeof(d));
	kvb_result ret = xdev->get_plane_detections_ext(xdev, plane_detection_id, &d);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("kvb_device_get_plane_detections_ext error: %d", ret);
		free_detections(&d);
		return ret;
	}

	// The first header word is 0, and the three counts follow in the same order as the sections.
	const uint32_t header[4] = {0, d.location_count, d.polygon_info_count, d.vertex_count};
	ret = ipc_send(&ics->imc, header, sizeof(header));
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to send reply!");
		goto out;
	}
	if (d.location_count > 0) {
		ret = ipc_send(&ics->imc, d.locations, sizeof(*d.locations) * d.location_count);
		if (ret == KVB_SUCCESS) {
			ret = ipc_send(&ics->imc, d.semantic_types, sizeof(*d.semantic_types) * d.location_count);
		}
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to send locations!");
			goto out;
		}
	}
	if (d.polygon_info_count > 0) {
		ret = ipc_send(&ics->imc, d.polygon_infos, sizeof(*d.polygon_infos) * d.polygon_info_count);
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to send polygon_infos!");
			goto out;
		}
	}
	if (d.vertex_count > 0) {
		ret = ipc_send(&ics->imc, d.vertices, sizeof(*d.vertices) * d.vertex_count);
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to send vertices!");
			goto out;
		}
	}
// This single exit frees the device's arrays on every path after the device call.
out:
	free_detections(&d);
	return ret;
}

kvb_result
ipc_handle_device_get_presence(struct ipc_client_state *ics, uint32_t device_id, uint8_t *out_presence)
{
	GET_DEVICE(ics, device_id, xdev);
	if (xdev->get_presence == NULL) {
		return KVB_ERROR_NOT_IMPLEMENTED;
	}
	bool presence = false;
	// presence starts false, and *out_presence is written even when the device returns an error.
	kvb_result ret = xdev->get_presence(xdev, &presence);
	*out_presence = presence;
	return ret;
}

kvb_result
ipc_handle_device_set_output(struct ipc_client_state *ics,
                             uint32_t device_id,
                             uint32_t output_name,
                             const uint8_t output_value[56])
{
	GET_DEVICE(ics, device_id, xdev);
	union kvb_output_value value;
	// The raw bytes are copied into the union and the type is read through its vibration member. A
	// PCM value is refused because the bytes could carry only a pointer.
	memcpy(&value, output_value, sizeof(value));
	// A sample buffer carries pointers into the client's process: only the
	// haptic command brings samples across.
	if (value.vibration.type == KVB_OUTPUT_VALUE_TYPE_PCM) {
		U_LOG_E("device_set_output: sample buffers go by device_set_haptic_output");
		return KVB_ERROR_IPC_FAILURE;
	}
	// The device's answer, as an in-process caller would get it.
	return kvb_device_set_output(xdev, output_name, &value);
}

// The exchange runs in this order: send an int32 allocation result, receive sample_count floats,
// call the device, then send the consumed count. An oversized request sends only the refusal and
// receives nothing.
kvb_result
ipc_handle_device_set_haptic_output(struct ipc_client_state *ics,
                                    uint32_t device_id,
                                    uint32_t output_name,
                                    uint32_t sample_count,
                                    float sample_rate,
                                    uint8_t append,
                                    const uint8_t padding[3])
{
	(void)padding;
	GET_DEVICE(ics, device_id, xdev);
	if (sample_count > MAX_HAPTIC_SAMPLES) {
		U_LOG_E("set_haptic_output: num_samples %u exceeds max %u \xe2\x80\x94 rejecting", sample_count,
		        MAX_HAPTIC_SAMPLES);
		const int32_t refused = KVB_ERROR_ALLOCATION;
		(void)ipc_send(&ics->imc, &refused, sizeof(refused));
		return KVB_ERROR_ALLOCATION;
	}

	// At least one element is allocated, so zero samples still give a non-NULL buffer, a success
	// result and a zero-length receive.
	float *samples = calloc(sample_count > 0 ? sample_count : 1, sizeof(float));
	const int32_t alloc_result = samples != NULL ? KVB_SUCCESS : KVB_ERROR_ALLOCATION;
	kvb_result ret = ipc_send(&ics->imc, &alloc_result, sizeof(alloc_result));
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to send samples allocate result");
		free(samples);
		return ret;
	}
	// By this point the client has already been told the allocation failed, so no samples follow
	// and none are read.
	if (samples == NULL) {
		U_LOG_E("Failed to allocate samples for haptic output");
		return KVB_ERROR_ALLOCATION;
	}
	ret = ipc_receive(&ics->imc, samples, sizeof(float) * sample_count);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to receive samples");
		free(samples);
		return ret;
	}

	uint32_t consumed = 0;
	union kvb_output_value value;
	memset(&value, 0, sizeof(value));
	value.pcm.type = KVB_OUTPUT_VALUE_TYPE_PCM;
	value.pcm.num_samples = sample_count;
	value.pcm.samples = samples;
	value.pcm.sample_rate = sample_rate;
	value.pcm.append = append != 0;
	// The device writes into consumed, a local variable, how many samples it took. This is the
	// only outcome the client is told.
	value.pcm.out_samples_consumed = &consumed;
	// The device call runs under the server's client_lock. Its own result is discarded, and only
	// the consumed count is reported back.
	os_mutex_lock(&ics->server->client_lock);
	(void)kvb_device_set_output(xdev, output_name, &value);
	os_mutex_unlock(&ics->server->client_lock);
	free(samples);

	ret = ipc_send(&ics->imc, &consumed, sizeof(consumed));
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to send samples consumed");
		return ret;
	}
	return KVB_SUCCESS;
}

// Only the haptic sample rate crosses to the client. limits is zeroed first, so a field the device
// leaves unset reads 0, and the value is written even on failure.
kvb_result
ipc_handle_device_get_output_limits(struct ipc_client_state *ics, uint32_t device_id, float *out_output_limits)
{
	GET_DEVICE(ics, device_id, xdev);
	if (xdev->get_output_limits == NULL) {
		return KVB_ERROR_NOT_IMPLEMENTED;
	}
	struct kvb_output_limits limits;
	memset(&limits, 0, sizeof(limits));
	kvb_result ret = xdev->get_output_limits(xdev, &limits);
	*out_output_limits = limits.haptic_pcm_sample_rate;
	return ret;
}

// The default mask of a view the device describes; none for a device without
// display parts or a view it does not have.
static kvb_visibility_mask *
default_mask(const kvb_device *xdev, uint32_t mask_type, uint32_t view_index)
{
	const kvb_hmd_parts *hmd = xdev->hmd;
	// The view must exist on the device and must also lie within the KVB_MAX_VIEWS fov array it
	// indexes.
	if (hmd == NULL || view_index >= hmd->view_count || view_index >= KVB_MAX_VIEWS) {
		return NULL;
	}
	kvb_visibility_mask *mask = NULL;
	u_visibility_mask_get_default(mask_type, &hmd->distortion.fov[view_index], &mask);
	return mask;
}

// The reply is two words {0, size}, followed by size bytes of mask. The device's slot is used if
// it has one, otherwise the default mask. A missing mask gives size 0 and a zero-length send after
// the header. A device failure sends nothing.
kvb_result
ipc_handle_device_get_visibility_mask(struct ipc_client_state *ics,
                                      uint32_t device_id,
                                      uint32_t mask_type,
                                      uint32_t view_index)
{
	GET_DEVICE(ics, device_id, xdev);
	kvb_visibility_mask *mask = NULL;
	if (xdev->get_visibility_mask != NULL) {
		kvb_result ret = xdev->get_visibility_mask(xdev, mask_type, view_index, &mask);
		if (ret != KVB_SUCCESS) {
			U_LOG_E("Failed to get visibility mask");
			free(mask);
			return ret;
		}
	} else {
		mask = default_mask(xdev, mask_type, view_index);
	}

	uint32_t size = 0;
	if (mask != NULL) {
		// The mask's size is narrowed to the 32-bit word sent in the reply.
		size = (uint32_t)kvb_visibility_mask_get_size(mask);
	} else {
		U_LOG_E("Failed to get visibility mask");
	}
	const uint32_t reply[2] = {0, size};
	kvb_result ret = ipc_send(&ics->imc, reply, sizeof(reply));
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to send reply");
		free(mask);
		return ret;
	}
	ret = ipc_send(&ics->imc, mask, size);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to send mask");
	}
	free(mask);
	return ret;
}

kvb_result
ipc_handle_device_is_form_factor_available(struct ipc_client_state *ics,
                                           uint32_t device_id,
                                           uint32_t form_factor,
                                           uint8_t *out_available)
{
	// An empty slot counts as unavailable, and the call always succeeds once the device is found.
	GET_DEVICE(ics, device_id, xdev);
	*out_available = xdev->is_form_factor_available != NULL && xdev->is_form_factor_available(xdev, form_factor);
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_device_get_face_tracking(struct ipc_client_state *ics,
                                    uint32_t device_id,
                                    uint32_t facial_expression_type,
                                    int64_t at_timestamp_ns,
                                    uint8_t out_expression_set[312])
{
	// This is a pass-through into the fixed-size buffer, cast to the device's struct. Unlike hand
	// tracking, no io or focus gate applies.
	GET_DEVICE(ics, device_id, xdev);
	REQUIRE_SLOT(xdev, get_face_tracking);
	return xdev->get_face_tracking(xdev, facial_expression_type, at_timestamp_ns,
	                               (struct kvb_face_expression_set *)out_expression_set);
}

kvb_result
ipc_handle_device_get_body_skeleton(struct ipc_client_state *ics,
                                    uint32_t device_id,
                                    uint32_t body_tracking_type,
                                    uint8_t out_skeleton[3024])
{
	// This is a pass-through into the fixed-size skeleton buffer, with no io or focus gate.
	GET_DEVICE(ics, device_id, xdev);
	REQUIRE_SLOT(xdev, get_body_skeleton);
	return xdev->get_body_skeleton(xdev, body_tracking_type, (struct kvb_body_skeleton *)out_skeleton);
}

kvb_result
ipc_handle_device_get_body_joints(struct ipc_client_state *ics,
                                  uint32_t device_id,
                                  uint32_t body_tracking_type,
                                  int64_t desired_timestamp_ns,
                                  uint8_t out_joint_set[4784])
{
	// This is a pass-through into the fixed-size joint buffer, with no io or focus gate.
	GET_DEVICE(ics, device_id, xdev);
	REQUIRE_SLOT(xdev, get_body_joints);
	return xdev->get_body_joints(xdev, body_tracking_type, desired_timestamp_ns,
	                             (struct kvb_body_joint_set *)out_joint_set);
}

kvb_result
ipc_handle_device_reset_body_tracking_calibration_meta(struct ipc_client_state *ics, uint32_t device_id)
{
	GET_DEVICE(ics, device_id, xdev);
	// An empty slot gives not implemented, and the device's result is otherwise returned as is.
	if (xdev->reset_body_tracking_calibration_meta == NULL) {
		return KVB_ERROR_NOT_IMPLEMENTED;
	}
	return xdev->reset_body_tracking_calibration_meta(xdev);
}

kvb_result
ipc_handle_device_set_body_tracking_calibration_override_meta(struct ipc_client_state *ics,
                                                              uint32_t device_id,
                                                              float body_height)
{
	GET_DEVICE(ics, device_id, xdev);
	// The body height goes to the device unchecked, and the device's result is returned.
	if (xdev->set_body_tracking_calibration_override_meta == NULL) {
		return KVB_ERROR_NOT_IMPLEMENTED;
	}
	return xdev->set_body_tracking_calibration_override_meta(xdev, body_height);
}

kvb_result
ipc_handle_device_get_battery_status(
    struct ipc_client_state *ics, uint32_t device_id, uint8_t *out_present, uint8_t *out_charging, float *out_charge)
{
	GET_DEVICE(ics, device_id, xdev);
	REQUIRE_SLOT(xdev, get_battery_status);
	struct kvb_battery_status status;
	// status is zeroed so that fields the device leaves unset reach the client as zeros. All three
	// outputs are written even when the device fails.
	memset(&status, 0, sizeof(status));
	kvb_result ret = xdev->get_battery_status(xdev, &status);
	*out_present = status.present;
	*out_charging = status.charging;
	*out_charge = status.charge;
	return ret;
}

static bool
brightness_supported(const kvb_device *xdev)
{
	// Support requires the capability bit and both slots, so get and set agree on whether
	// brightness is supported.
	return (xdev->supported.bits & KVB_DEVICE_SUPPORTED_BRIGHTNESS_CONTROL) != 0 && xdev->get_brightness != NULL &&
	       xdev->set_brightness != NULL;
}

kvb_result
ipc_handle_device_get_brightness(struct ipc_client_state *ics, uint32_t device_id, float *out_brightness)
{
	GET_DEVICE(ics, device_id, xdev);
	if (!brightness_supported(xdev)) {
		return KVB_ERROR_FEATURE_NOT_SUPPORTED;
	}
	return kvb_device_get_brightness(xdev, out_brightness);
}

kvb_result
ipc_handle_device_set_brightness(struct ipc_client_state *ics, uint32_t device_id, float brightness, uint8_t relative)
{
	GET_DEVICE(ics, device_id, xdev);
	if (!brightness_supported(xdev)) {
		return KVB_ERROR_FEATURE_NOT_SUPPORTED;
	}
	// Any nonzero relative byte becomes true.
	return kvb_device_set_brightness(xdev, brightness, relative != 0);
}

// The view-pose commands of a client's head device (116 split, 117 fixed):
// the eye-tracked builder answers first, else the head device's own
// get_view_poses.
#include "ipc_server.h"
#include "ipc_server_generated.h"
#include "ipc_server_view_poses.h"

#include "kvb_device.h"
#include "u_logging.h"

#include <string.h>

// Upper bound on views per request. It also sizes the stack arrays of fovs and poses below, so a
// client can never make this handler fill or send more than 32 entries of each.
#define IPC_VIEW_POSES_MAX 32u

// Sends its own reply as three messages in a fixed order: the reply struct, then view_count fovs,
// then view_count poses. The client must read them in that order. The return value is the first
// send failure, or KVB_SUCCESS.
kvb_result
ipc_handle_device_get_view_poses(struct ipc_client_state *ics,
                                 uint32_t device_id,
                                 const kvb_vec3 *default_eye_relation,
                                 int64_t at_timestamp_ns,
                                 uint32_t view_count)
{
	kvb_device *xdev = NULL;
	// An unknown or invalid device id returns the error directly; no reply struct is sent on this
	// path.
	kvb_result ret = ipc_server_validate_device_id(ics, device_id, &xdev);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	struct ipc_device_get_view_poses_reply reply;
	memset(&reply, 0, sizeof(reply));
	// A count of 0, or for example 33, sends only the reply struct with an error result. No fov or
	// pose messages follow, so the client has to check result before it reads the arrays.
	if (view_count == 0 || view_count > IPC_VIEW_POSES_MAX) {
		U_LOG_E("Client asked for zero or too many views! (%u)", view_count);
		reply.result = KVB_ERROR_IPC_FAILURE;
		return ipc_send(&ics->imc, &reply, sizeof(reply));
	}
	kvb_fov fovs[IPC_VIEW_POSES_MAX];
	kvb_pose poses[IPC_VIEW_POSES_MAX];
	// Zeroed so that entries a source leaves unwritten are sent as zeros rather than as stack
	// contents.
	memset(fovs, 0, sizeof(fovs));
	memset(poses, 0, sizeof(poses));
	// The eye-tracked builder gets the first chance. When it returns true it has filled the head
	// relation, fovs and poses, and the device's own get_view_poses is never called.
	if (ipc_try_get_pq_view_poses(ics, ics->xc, xdev, default_eye_relation, at_timestamp_ns, view_count, NULL, NULL,
	                              &reply.head_relation, fovs, poses)) {
		reply.result = KVB_SUCCESS;
	} else {
		// The device's result becomes reply.result. The fov and pose arrays are still sent
		// afterwards whatever that result is.
		reply.result = kvb_device_get_view_poses(xdev, default_eye_relation, at_timestamp_ns, view_count,
		                                         &reply.head_relation, fovs, poses);
	}
	// Echoed back so the client knows how many entries the next two messages carry.
	reply.view_count = view_count;
	ret = ipc_send(&ics->imc, &reply, sizeof(reply));
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to send reply!");
		return ret;
	}
	// Only the used prefix of each 32-entry array goes out. With 2 views that is two kvb_fov
	// structs here and two kvb_pose structs next.
	ret = ipc_send(&ics->imc, fovs, sizeof(kvb_fov) * view_count);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to send fovs!");
		return ret;
	}
	ret = ipc_send(&ics->imc, poses, sizeof(kvb_pose) * view_count);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to send poses!");
	}
	return ret;
}

// Unlike the split command, nothing is sent here. The outputs are 8-entry arrays filled in place,
// and the return value is the whole result, so the count is capped at 8 rather than at
// IPC_VIEW_POSES_MAX.
kvb_result
ipc_handle_device_get_view_poses_2(struct ipc_client_state *ics,
                                   uint32_t device_id,
                                   const kvb_vec3 *default_eye_relation,
                                   int64_t at_timestamp_ns,
                                   uint32_t view_count,
                                   kvb_fov out_fovs[8],
                                   kvb_pose out_poses[8],
                                   kvb_space_relation *out_head_relation)
{
	kvb_device *xdev = NULL;
	kvb_result ret = ipc_server_validate_device_id(ics, device_id, &xdev);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// The reply holds 8 views: more must not reach the device.
	if (view_count == 0 || view_count > 8) {
		U_LOG_E("Client asked for zero or too many views! (%u)", view_count);
		return KVB_ERROR_IPC_FAILURE;
	}
	// Same order as the split command: eye-tracked builder first, the device as fallback.
	if (ipc_try_get_pq_view_poses(ics, ics->xc, xdev, default_eye_relation, at_timestamp_ns, view_count, NULL, NULL,
	                              out_head_relation, out_fovs, out_poses)) {
		return KVB_SUCCESS;
	}
	return kvb_device_get_view_poses(xdev, default_eye_relation, at_timestamp_ns, view_count, out_head_relation,
	                                 out_fovs, out_poses);
}

// Device lists of XR_PLXX_xdev_space: the snapshot of the system's devices
// and the pose input a device space follows.
#include "oxr_xdev.h"
#include "oxr_objects.h"
#include "oxr_session.h"

#include "kvb_input_names.h"
#include "u_logging.h"

#include <stdlib.h>

// The inputs a device space can follow, in no particular order: the
// device's own input order decides which one is taken.
static const uint32_t k_pose_inputs[] = {
    KVB_INPUT_GENERIC_HEAD_POSE,         KVB_INPUT_GENERIC_TRACKER_POSE,
    KVB_INPUT_SIMPLE_GRIP_POSE,          KVB_INPUT_PSMV_GRIP_POSE,
    KVB_INPUT_HYDRA_GRIP_POSE,           KVB_INPUT_INDEX_GRIP_POSE,
    KVB_INPUT_VIVE_GRIP_POSE,            KVB_INPUT_WMR_GRIP_POSE,
    KVB_INPUT_GO_GRIP_POSE,              KVB_INPUT_TOUCH_GRIP_POSE,
    KVB_INPUT_G2_CONTROLLER_GRIP_POSE,   KVB_INPUT_ODYSSEY_CONTROLLER_GRIP_POSE,
    KVB_INPUT_VIVE_TRACKER_GRIP_POSE,    KVB_INPUT_OPPO_MR_GRIP_POSE,
    KVB_INPUT_PICO_NEO3_GRIP_POSE,       KVB_INPUT_PICO4_GRIP_POSE,
    KVB_INPUT_PICO_G3_GRIP_POSE,         KVB_INPUT_VIVE_COSMOS_GRIP_POSE,
    KVB_INPUT_VIVE_FOCUS3_GRIP_POSE,     KVB_INPUT_TOUCH_PRO_GRIP_POSE,
    KVB_INPUT_TOUCH_PLUS_GRIP_POSE,
};

uint32_t
oxr_xdev_pose_input_name(const kvb_device *xdev)
{
	// The device's inputs form the outer loop, so its own order decides. For example, a device
	// listing a tracker pose before a head pose yields the tracker pose.
	for (uint64_t i = 0; i < xdev->input_count; i++) {
		for (size_t k = 0; k < KVB_ARRAY_SIZE(k_pose_inputs); k++) {
			if (xdev->inputs[i].name == k_pose_inputs[k]) {
				return k_pose_inputs[k];
			}
		}
	}
	// 0 means no followable pose; oxr_xdev_list_create stores it in pose_names as is.
	return 0;
}

int32_t
oxr_xdev_list_find(const struct oxr_xdev_list *list, uint64_t id)
{
	// Linear search of the snapshot; -1 when the id is not in this list.
	for (uint32_t i = 0; i < list->device_count; i++) {
		if (list->ids[i] == id) {
			return (int32_t)i;
		}
	}
	return -1;
}

static XrResult
xdev_list_destroy(struct oxr_logger *log, struct oxr_handle_base *hb)
{
	// Only the list's own allocation is freed; the kvb_device pointers it holds belong to the
	// system devices.
	free(hb);
	return XR_SUCCESS;
}

XrResult
oxr_xdev_list_verify(struct oxr_logger *log, XrXDevListPLXX xdevList, struct oxr_xdev_list **out_list)
{
	// The address is only computed here and is used after oxr_handle_verify has accepted the
	// handle.
	struct oxr_xdev_list *list = (struct oxr_xdev_list *)oxr_handle_address((uint64_t)xdevList);
	XrResult ret = oxr_handle_verify(log, (uint64_t)xdevList, OXR_XR_DEBUG_XDEVLIST, "xdevList");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	oxr_logger_set_instance(log, list->sess->sys->inst);
	*out_list = list;
	return XR_SUCCESS;
}

XrResult
oxr_xdev_list_create(struct oxr_logger *log, struct oxr_session *sess, struct oxr_xdev_list **out_list)
{
	struct oxr_xdev_list *list = NULL;
	// The list is a child of the session handle, so destroying the session destroys it too.
	XrResult ret = OXR_ALLOCATE_HANDLE(log, list, OXR_XR_DEBUG_XDEVLIST, xdev_list_destroy, &sess->handle);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	list->sess = sess;
	// Fixed at 1: the list is never refreshed, so its generation never changes.
	list->generation_number = 1;

	struct kvb_system_devices *xsysd = sess->sys->xsysd;
	// A system without devices gives an empty list, not an error; the count is capped at the array
	// size.
	uint64_t slots = xsysd != NULL ? xsysd->xdev_count : 0;
	if (slots > KVB_SYSTEM_MAX_DEVICES) {
		slots = KVB_SYSTEM_MAX_DEVICES;
	}
	for (uint64_t slot = 0; slot < slots; slot++) {
		kvb_device *xdev = xsysd->xdevs[slot];
		// Empty slots are skipped, so the arrays stay packed while each id keeps its slot. With
		// slots 0 and 2 filled, index 0 gets base + 0 and index 1 gets base + 2.
		if (xdev == NULL) {
			continue;
		}
		uint32_t i = list->device_count++;
		list->ids[i] = slot + OXR_XDEV_ID_BASE;
		list->xdevs[i] = xdev;
		list->pose_names[i] = oxr_xdev_pose_input_name(xdev);
	}

	*out_list = list;
	return XR_SUCCESS;
}

// Device lists of XR_PLXX_xdev_space: a snapshot of the system's devices
// taken when the list is made, each with an id, and the pose input a space
// for it would follow.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "kvb_system.h"
#include "oxr_handle.h"
#include "oxr_extension_structs.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;

//! Ids are the device's slot in the system devices plus this.
#define OXR_XDEV_ID_BASE 42

struct oxr_xdev_list
{
	struct oxr_handle_base handle;
	struct oxr_session *sess;
	//! Never changes: the list is a snapshot.
	uint64_t generation_number;

	uint64_t ids[KVB_SYSTEM_MAX_DEVICES];
	kvb_device *xdevs[KVB_SYSTEM_MAX_DEVICES];
	//! The first pose input of each device a space can follow; 0 for none.
	uint32_t pose_names[KVB_SYSTEM_MAX_DEVICES];
	uint32_t device_count;
};

static inline XrXDevListPLXX
oxr_xdev_list_to_openxr(struct oxr_xdev_list *list)
{
	return (XrXDevListPLXX)oxr_handle_value(list != NULL ? &list->handle : NULL);
}

// The name of the device's first input that a device space can follow, in
// the device's input order; 0 when it has none.
uint32_t
oxr_xdev_pose_input_name(const kvb_device *xdev);

// Makes a list handle (child of the session) holding the system's devices as
// they are now.
XrResult
oxr_xdev_list_create(struct oxr_logger *log, struct oxr_session *sess, struct oxr_xdev_list **out_list);

// The common check of a device-list parameter; attaches the instance to the
// logger.
XrResult
oxr_xdev_list_verify(struct oxr_logger *log, XrXDevListPLXX xdevList, struct oxr_xdev_list **out_list);

// Index of an id in the list, or -1.
int32_t
oxr_xdev_list_find(const struct oxr_xdev_list *list, uint64_t id);

KVB_EXTERN_C_END

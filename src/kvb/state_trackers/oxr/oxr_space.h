// OpenXR spaces: reference spaces resolved to the space overseer's semantic
// spaces, their location against each other, and where the head device is
// seen from a space.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_device.h"
#include "kvb_space.h"
#include "oxr_handle.h"
#include "oxr_input.h"
#include "oxr_logger.h"
#include "oxr_verify.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;

enum oxr_space_type
{
	OXR_SPACE_TYPE_REFERENCE_VIEW = 0,
	OXR_SPACE_TYPE_REFERENCE_LOCAL = 1,
	OXR_SPACE_TYPE_REFERENCE_LOCAL_FLOOR = 2,
	OXR_SPACE_TYPE_REFERENCE_STAGE = 3,
	OXR_SPACE_TYPE_REFERENCE_UNBOUNDED = 4,
	OXR_SPACE_TYPE_ACTION = 7,
	OXR_SPACE_TYPE_XDEV = 8,
};

struct oxr_space
{
	struct oxr_handle_base handle;
	struct oxr_session *sess;
	//! The space's offset in its node.
	kvb_pose pose;
	uint32_t space_type; // enum oxr_space_type

	//! ACTION spaces: the action and the top-level paths they follow, and
	//! the pose space of the input bound when last located (made lazily).
	struct
	{
		uint32_t act_key;
		struct oxr_subaction_paths subaction_paths;
		kvb_space *pose_space;
		kvb_device *xdev;
		uint32_t input_name;
		//! The pose space follows the eye-tracking device and holds one use
		//! of the eye-tracking feature.
		bool holds_eye_tracking;
	} action;

	//! XDEV spaces: the pose space of the device's pose input.
	kvb_space *xdev_pose;
};

static inline XrSpace
oxr_space_to_openxr(struct oxr_space *spc)
{
	return (XrSpace)oxr_handle_value(spc != NULL ? &spc->handle : NULL);
}

XrResult
oxr_space_reference_create(struct oxr_logger *log,
                           struct oxr_session *sess,
                           const XrReferenceSpaceCreateInfo *createInfo,
                           struct oxr_space **out_space);

XrResult
oxr_space_action_create(struct oxr_logger *log,
                        struct oxr_session *sess,
                        uint32_t act_key,
                        const XrActionSpaceCreateInfo *createInfo,
                        struct oxr_space **out_space);

// A space that follows one pose input of a device.
XrResult
oxr_space_xdev_pose_create(struct oxr_logger *log,
                           struct oxr_session *sess,
                           kvb_device *xdev,
                           uint32_t input_name,
                           const XrPosef *offset,
                           struct oxr_space **out_space);

// The overseer node of a space, or none (*out_node null) without an error.
XrResult
oxr_space_get_node(struct oxr_logger *log, struct oxr_space *spc, kvb_space **out_node);

// The space's offset; for a VIEW space composed onto the located-view centre.
void
oxr_space_effective_offset(struct oxr_space *spc, kvb_pose *out_pose);

// The space is a VIEW reference space.
bool
oxr_space_is_view_reference(const struct oxr_space *spc);

XrResult
oxr_space_locate(struct oxr_logger *log,
                 struct oxr_space *spc,
                 struct oxr_space *baseSpc,
                 XrTime time,
                 XrSpaceLocation *location);

XrResult
oxr_spaces_locate(struct oxr_logger *log,
                  struct oxr_space **spcs,
                  uint32_t spc_count,
                  struct oxr_space *baseSpc,
                  XrTime time,
                  XrSpaceLocations *locations);

// Where the device is, seen from the space. Without a node nothing is written.
XrResult
oxr_space_locate_device(struct oxr_logger *log,
                        kvb_device *xdev,
                        struct oxr_space *spc,
                        XrTime time,
                        kvb_space_relation *out_relation);

XrResult
oxr_space_get_reference_bounds_rect(struct oxr_logger *log,
                                    struct oxr_session *sess,
                                    XrReferenceSpaceType referenceSpaceType,
                                    XrExtent2Df *bounds);

const char *
oxr_space_type_name(const struct oxr_space *spc);

// The overseer's reference type of a space type; -1 for non-reference types.
int32_t
oxr_space_type_to_reference_type(uint32_t space_type);

// HVN_QTRACE, read once per process.
bool
oxr_qtrace_enabled(void);

bool
oxr_xdev_find_input(kvb_device *xdev, uint32_t name, kvb_input **out_input);

bool
oxr_xdev_find_output(kvb_device *xdev, uint32_t name, kvb_output **out_output);

KVB_EXTERN_C_END

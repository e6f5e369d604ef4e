// Hand trackers: the hand joints of the devices in the system's
// hand-tracking roles, and the force feedback sent back to them.
#pragma once

#include <openxr/openxr.h>

#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_handle.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;
struct oxr_space;
struct kvb_device;

// Where a hand's joints may come from.
struct oxr_hand_tracking_source
{
	struct kvb_device *xdev;
	//! KVB_INPUT_HT_* of the device.
	uint32_t input_name;
};

struct oxr_hand_tracker
{
	struct oxr_handle_base handle;
	struct oxr_session *sess;

	//! 0 the unobstructed source, 1 the conforming (controller-held) one.
	struct oxr_hand_tracking_source sources[2];
	//! The sources the application asked for, in the order they are tried.
	struct oxr_hand_tracking_source *requested_sources[2];
	uint32_t requested_sources_count;

	//! Generation of the dynamic roles the sources were built from.
	uint64_t roles_generation;

	XrHandEXT hand;
	XrHandJointSetEXT hand_joint_set;
};

static inline XrHandTrackerEXT
oxr_hand_tracker_to_openxr(struct oxr_hand_tracker *ht)
{
	return (XrHandTrackerEXT)oxr_handle_value(ht != NULL ? &ht->handle : NULL);
}

XrResult
oxr_hand_tracker_create(struct oxr_logger *log,
                        struct oxr_session *sess,
                        const XrHandTrackerCreateInfoEXT *createInfo,
                        struct oxr_hand_tracker **out_hand_tracker);

// The common check of a hand-tracker parameter; attaches the instance.
XrResult
oxr_hand_tracker_verify(struct oxr_logger *log, XrHandTrackerEXT handTracker, struct oxr_hand_tracker **out_ht);

// Rebuilds the sources when the system's roles changed since the last build.
void
oxr_hand_tracker_update_sources(struct oxr_hand_tracker *ht);

// The joints of the first requested source that sees the hand, located in
// the base space at the time; everything cleared when no source sees it.
XrResult
oxr_hand_tracker_locate(struct oxr_logger *log,
                        struct oxr_hand_tracker *ht,
                        struct oxr_space *baseSpc,
                        XrTime time,
                        XrHandJointLocationsEXT *locations);

XrResult
oxr_hand_tracker_apply_force_feedback(struct oxr_logger *log,
                                      struct oxr_hand_tracker *ht,
                                      const XrForceFeedbackCurlApplyLocationsMNDX *locations);

KVB_EXTERN_C_END

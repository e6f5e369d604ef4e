// Hand-tracking records that devices hand out through get_hand_tracking, and
// the force-feedback value sent through set_output.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_layout.h"

KVB_EXTERN_C_BEGIN

// Joints of the default joint set (palm, wrist, four thumb joints, five per
// finger).
#define KVB_HAND_JOINT_COUNT 26

// One joint: its relation to the hand pose and its radius (metres).
typedef struct kvb_hand_joint_value
{
	kvb_space_relation relation;
	float radius;
} kvb_hand_joint_value;

// A hand as a device sees it at one time.
struct kvb_hand_joint_set
{
	kvb_hand_joint_value joints[KVB_HAND_JOINT_COUNT];
	//! The hand relative to the device's tracking origin.
	kvb_space_relation hand_pose;
	//! False when the device does not see the hand.
	bool is_active;
};
typedef struct kvb_hand_joint_set kvb_hand_joint_set;

// Kind 2 of the output values: curl forces per finger location.
#define KVB_OUTPUT_VALUE_TYPE_FORCE_FEEDBACK 2
#define KVB_FORCE_FEEDBACK_MAX_LOCATIONS 5

// Output names of the force-feedback outputs.
#define KVB_OUTPUT_NAME_FORCE_FEEDBACK_LEFT 0x8001
#define KVB_OUTPUT_NAME_FORCE_FEEDBACK_RIGHT 0x8101

// The force-feedback form of an output value (56 bytes, the size of every
// output value); passed to set_output in place of the value record.
typedef struct kvb_output_force_feedback
{
	uint32_t type; // KVB_OUTPUT_VALUE_TYPE_FORCE_FEEDBACK
	uint32_t location_count;
	struct
	{
		uint32_t location; // 0 thumb, 1 index, 2 middle, 3 ring, 4 little
		float value;       // 0 to 1
	} locations[KVB_FORCE_FEEDBACK_MAX_LOCATIONS];
	uint8_t reserved[8];
} kvb_output_force_feedback;

KVB_CHECK_SIZE(kvb_output_force_feedback, 56);
KVB_CHECK_OFFSET(kvb_output_force_feedback, locations, 8);

KVB_EXTERN_C_END

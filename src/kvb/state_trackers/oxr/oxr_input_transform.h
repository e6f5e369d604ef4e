// Transform chains that turn a device input's value into a value of the
// action's type, and the dpad emulation on a thumbstick or trackpad. Chains
// are built at bind time; running one allocates nothing.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "oxr_input.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_dpad_settings;

enum oxr_input_transform_type
{
	INPUT_TRANSFORM_INVALID = 0,
	INPUT_TRANSFORM_IDENTITY = 1,
	INPUT_TRANSFORM_VEC2_GET_X = 2,
	INPUT_TRANSFORM_VEC2_GET_Y = 3,
	INPUT_TRANSFORM_THRESHOLD = 4,
	INPUT_TRANSFORM_BOOL_TO_VEC1 = 5,
	INPUT_TRANSFORM_DPAD = 6,
};

// Bits of a dpad region; the centre is 0.
enum oxr_dpad_region
{
	OXR_DPAD_REGION_CENTER = 0,
	OXR_DPAD_REGION_UP = 1,
	OXR_DPAD_REGION_DOWN = 2,
	OXR_DPAD_REGION_LEFT = 4,
	OXR_DPAD_REGION_RIGHT = 8,
};

#define OXR_INPUT_TRANSFORM_MAX_STEPS 5

struct oxr_input_value_tagged
{
	uint32_t type; // enum kvb_input_type
	union oxr_input_value value;
};

struct oxr_input_transform
{
	enum oxr_input_transform_type type;
	//! kvb_input_type of the value after this step.
	uint32_t result_type;
	union
	{
		struct
		{
			float threshold;
		} threshold;
		struct
		{
			float true_value;
			float false_value;
		} bool_to_vec1;
		struct
		{
			uint32_t bound_region;
			//! Kept between syncs.
			uint32_t active_regions;
			float forceThreshold;
			float forceThresholdReleased;
			float centerRegion;
			float wedgeAngle;
			bool isSticky;
			uint32_t activation_type;
			kvb_input *activation_input;
			//! Kept between syncs.
			bool active;
		} dpad;
	} data;
};

bool
oxr_input_transform_create_chain(struct oxr_logger *log,
                                 struct oxr_sink_logger *slog,
                                 uint32_t input_type,
                                 XrActionType action_type,
                                 const char *action_name,
                                 const char *bound_path_string,
                                 struct oxr_input_transform **out_transforms,
                                 size_t *out_count);

bool
oxr_input_transform_create_chain_dpad(struct oxr_logger *log,
                                      struct oxr_sink_logger *slog,
                                      uint32_t input_type,
                                      XrActionType action_type,
                                      const char *bound_path_string,
                                      const struct oxr_dpad_settings *dpad_settings,
                                      uint32_t dpad_region,
                                      uint32_t activation_input_type,
                                      kvb_input *activation_input,
                                      struct oxr_input_transform **out_transforms,
                                      size_t *out_count);

bool
oxr_input_transform_process(struct oxr_input_transform *transforms,
                            size_t transform_count,
                            const struct oxr_input_value_tagged *input,
                            struct oxr_input_value_tagged *out);

// Frees the chain and clears the pointer.
void
oxr_input_transform_destroy(struct oxr_input_transform **transform_ptr);

KVB_EXTERN_C_END

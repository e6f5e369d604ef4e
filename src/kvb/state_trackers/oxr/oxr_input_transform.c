// Transform chains between device inputs and actions.
#include "oxr_input_transform.h"
#include "oxr_binding.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// Defaults used when no dpad settings are given. The release threshold sits below the press
// threshold so a float activation input has hysteresis. The centre region is a radius on the
// stick, and the wedge angle is in radians because it is compared with atan2f. With the default
// wedge, half_wedge is about 0.785.
#define DEFAULT_FORCE_THRESHOLD 0.5f
#define DEFAULT_FORCE_THRESHOLD_RELEASED 0.4f
#define DEFAULT_CENTER_REGION 0.5f
#define DEFAULT_WEDGE_ANGLE 1.5707964f

// Names for log lines. Any value not listed, including a vibration-capable extension type, gives
// the UNKNOWN string.
const char *
xr_action_type_to_str(XrActionType type)
{
	switch ((int64_t)type) {
	case XR_ACTION_TYPE_BOOLEAN_INPUT: return "XR_ACTION_TYPE_BOOLEAN_INPUT";
	case XR_ACTION_TYPE_FLOAT_INPUT: return "XR_ACTION_TYPE_FLOAT_INPUT";
	case XR_ACTION_TYPE_VECTOR2F_INPUT: return "XR_ACTION_TYPE_VECTOR2F_INPUT";
	case XR_ACTION_TYPE_POSE_INPUT: return "XR_ACTION_TYPE_POSE_INPUT";
	case XR_ACTION_TYPE_VIBRATION_OUTPUT: return "XR_ACTION_TYPE_VIBRATION_OUTPUT";
	case XR_ACTION_TYPE_MAX_ENUM: return "XR_ACTION_TYPE_MAX_ENUM";
	default: return "XR_ACTION_TYPE_UNKNOWN";
	}
}

const char *
kvb_input_type_to_str(uint32_t type)
{
	switch (type) {
	case KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE: return "KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE";
	case KVB_INPUT_TYPE_VEC1_MINUS_ONE_TO_ONE: return "KVB_INPUT_TYPE_VEC1_MINUS_ONE_TO_ONE";
	case KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE: return "KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE";
	case KVB_INPUT_TYPE_VEC3_MINUS_ONE_TO_ONE: return "KVB_INPUT_TYPE_VEC3_MINUS_ONE_TO_ONE";
	case KVB_INPUT_TYPE_BOOLEAN: return "KVB_INPUT_TYPE_BOOLEAN";
	case KVB_INPUT_TYPE_POSE: return "KVB_INPUT_TYPE_POSE";
	default: return "KVB_INPUT_UNKNOWN";
	}
}

// True when the device input already has the action's value type, so a single identity step is
// enough. Vibration and any unlisted action type never fit here, so chains for them must go
// through init_step.
static bool
input_type_fits_action(uint32_t input_type, XrActionType action_type)
{
	switch (action_type) {
	case XR_ACTION_TYPE_BOOLEAN_INPUT: return input_type == KVB_INPUT_TYPE_BOOLEAN;
	case XR_ACTION_TYPE_FLOAT_INPUT:
		return input_type == KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE || input_type == KVB_INPUT_TYPE_VEC1_MINUS_ONE_TO_ONE;
	case XR_ACTION_TYPE_VECTOR2F_INPUT: return input_type == KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE;
	case XR_ACTION_TYPE_POSE_INPUT: return input_type == KVB_INPUT_TYPE_POSE;
	default: return false;
	}
}

// Byte-wise suffix test. A suffix longer than the text never matches, and both strings must be
// non-NULL.
static bool
ends_with(const char *text, const char *suffix)
{
	size_t length = strlen(text);
	size_t suffix_length = strlen(suffix);
	return length >= suffix_length && memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

// One step from the current result type towards the action's type.
static bool
init_step(struct oxr_sink_logger *slog,
          struct oxr_input_transform *step,
          uint32_t current_type,
          XrActionType action_type,
          const char *bound_path_string)
{
	// Zeroing here means the union members a step does not use, and all dpad state, read as zero.
	memset(step, 0, sizeof(*step));
	// A [0, 1] float becomes true only when strictly above 0.7. For example, 0.7 gives false and
	// 0.71 gives true.
	if (current_type == KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE && action_type == XR_ACTION_TYPE_BOOLEAN_INPUT) {
		oxr_sink_log_append(slog, "\t\t\tAdding transform: threshold [0, 1] float\n");
		step->type = INPUT_TRANSFORM_THRESHOLD;
		step->result_type = KVB_INPUT_TYPE_BOOLEAN;
		step->data.threshold.threshold = 0.7f;
		return true;
	}
	// A [-1, 1] float uses a lower cut of 0.2. Negative values are always false.
	if (current_type == KVB_INPUT_TYPE_VEC1_MINUS_ONE_TO_ONE && action_type == XR_ACTION_TYPE_BOOLEAN_INPUT) {
		oxr_sink_log_append(slog, "\t\t\tAdding transform: threshold [-1, 1] float\n");
		step->type = INPUT_TRANSFORM_THRESHOLD;
		step->result_type = KVB_INPUT_TYPE_BOOLEAN;
		step->data.threshold.threshold = 0.2f;
		return true;
	}
	// A vec2 bound to a non-vec2 action is reduced to one axis, chosen by the bound path's suffix.
	// Its [-1, 1] float result may then be thresholded by the next loop pass. For example,
	// ".../thumbstick/y" on a boolean action gives GET_Y, then THRESHOLD at 0.2, for two steps.
	if (current_type == KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE && action_type != XR_ACTION_TYPE_VECTOR2F_INPUT) {
		if (ends_with(bound_path_string, "/x")) {
			oxr_sink_log_append(slog, "\t\t\tAdding transform: get x of Vec2\n");
			step->type = INPUT_TRANSFORM_VEC2_GET_X;
			step->result_type = KVB_INPUT_TYPE_VEC1_MINUS_ONE_TO_ONE;
			return true;
		}
		if (ends_with(bound_path_string, "/y")) {
			oxr_sink_log_append(slog, "\t\t\tAdding transform: get y of Vec2\n");
			step->type = INPUT_TRANSFORM_VEC2_GET_Y;
			step->result_type = KVB_INPUT_TYPE_VEC1_MINUS_ONE_TO_ONE;
			return true;
		}
		oxr_sink_log_append(slog, "\t\t\tNo rule to get float from vec2f for binding %s\n", bound_path_string);
		return false;
	}
	if (current_type == KVB_INPUT_TYPE_BOOLEAN && action_type == XR_ACTION_TYPE_FLOAT_INPUT) {
		oxr_sink_log_append(slog, "\t\t\tAdding transform: bool to float\n");
		step->type = INPUT_TRANSFORM_BOOL_TO_VEC1;
		step->result_type = KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE;
		step->data.bool_to_vec1.true_value = 1.0f;
		step->data.bool_to_vec1.false_value = 0.0f;
		return true;
	}
	// Any other pair has no rule and fails the whole chain. Examples are a pose input for a float
	// action, or a boolean for a vector action.
	oxr_sink_log_append(slog, "\t\t\tCould not transform!\n");
	return false;
}

// Builds the chain greedily, one init_step at a time, until the running type fits the action. On
// failure the outputs stay NULL and 0. On success the caller owns the heap chain and frees it with
// oxr_input_transform_destroy.
bool
oxr_input_transform_create_chain(struct oxr_logger *log,
                                 struct oxr_sink_logger *slog,
                                 uint32_t input_type,
                                 XrActionType action_type,
                                 const char *action_name,
                                 const char *bound_path_string,
                                 struct oxr_input_transform **out_transforms,
                                 size_t *out_count)
{
	*out_transforms = NULL;
	*out_count = 0;
	oxr_sink_log_append(slog, "\t\tAdding transform from '%s' to '%s'\n", xr_action_type_to_str(action_type),
	                    kvb_input_type_to_str(input_type));

	// Steps are built on the stack and copied out only on success, so a failed build has nothing
	// to free.
	struct oxr_input_transform steps[OXR_INPUT_TRANSFORM_MAX_STEPS];
	size_t count = 0;
	// A fitting input still gets one identity step, so a successful chain is never empty and
	// process never sees a NULL chain for it.
	if (input_type_fits_action(input_type, action_type)) {
		oxr_sink_log_append(slog, "\t\t\tUsing identity transform for input.\n");
		memset(&steps[0], 0, sizeof(steps[0]));
		steps[0].type = INPUT_TRANSFORM_IDENTITY;
		steps[0].result_type = input_type;
		count = 1;
	} else {
		uint32_t current = input_type;
		while (!input_type_fits_action(current, action_type)) {
			// Guard against rules that never reach the action type. The longest chain the current
			// rules build is two steps, below OXR_INPUT_TRANSFORM_MAX_STEPS.
			if (count == OXR_INPUT_TRANSFORM_MAX_STEPS) {
				oxr_sink_log_append(
				    slog,
				    "\t\t\tSeem to have gotten into a loop, trying to make a rule to transform. '%s' '%s' \n",
				    action_name, bound_path_string);
				return false;
			}
			if (!init_step(slog, &steps[count], current, action_type, bound_path_string)) {
				return false;
			}
			// Each step's result type is the input type of the next step.
			current = steps[count].result_type;
			count++;
		}
	}

	struct oxr_input_transform *chain = calloc(count, sizeof(*chain));
	if (chain == NULL) {
		oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to allocate a transform chain");
		return false;
	}
	memcpy(chain, steps, count * sizeof(*chain));
	*out_transforms = chain;
	*out_count = count;
	return true;
}

// Builds the single DPAD step used when one thumbstick or trackpad vec2 emulates a direction
// button. Only a vec2 input bound to a boolean action is accepted. A NULL dpad_settings falls back
// to the defaults above.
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
                                      size_t *out_count)
{
	*out_transforms = NULL;
	*out_count = 0;

	float force_threshold = DEFAULT_FORCE_THRESHOLD;
	float force_threshold_released = DEFAULT_FORCE_THRESHOLD_RELEASED;
	float center_region = DEFAULT_CENTER_REGION;
	float wedge_angle = DEFAULT_WEDGE_ANGLE;
	bool is_sticky = false;
	if (dpad_settings != NULL) {
		force_threshold = dpad_settings->forceThreshold;
		force_threshold_released = dpad_settings->forceThresholdReleased;
		center_region = dpad_settings->centerRegion;
		wedge_angle = dpad_settings->wedgeAngle;
		is_sticky = dpad_settings->isSticky;
	}

	oxr_sink_log_append(slog, "\t\tAdding dpad transform from '%s' to '%s'\n", xr_action_type_to_str(action_type),
	                    kvb_input_type_to_str(input_type));
	if (input_type != KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE) {
		oxr_sink_log_append(slog, "\t\t\tUnexpected input type for dpad binding %s\n", bound_path_string);
		return false;
	}
	if (action_type != XR_ACTION_TYPE_BOOLEAN_INPUT) {
		oxr_sink_log_append(slog, "\t\t\tUnexpected output type for dpad binding %s\n", bound_path_string);
		return false;
	}

	struct oxr_input_transform *chain = calloc(1, sizeof(*chain));
	if (chain == NULL) {
		oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to allocate a transform chain");
		return false;
	}
	chain->type = INPUT_TRANSFORM_DPAD;
	chain->result_type = KVB_INPUT_TYPE_BOOLEAN;
	chain->data.dpad.bound_region = dpad_region;
	chain->data.dpad.active_regions = 0;
	chain->data.dpad.forceThreshold = force_threshold;
	chain->data.dpad.forceThresholdReleased = force_threshold_released;
	chain->data.dpad.centerRegion = center_region;
	chain->data.dpad.wedgeAngle = wedge_angle;
	chain->data.dpad.isSticky = is_sticky;
	chain->data.dpad.activation_type = activation_input_type;
	chain->data.dpad.activation_input = activation_input;
	// With no activation input the dpad is always active. Otherwise it starts inactive and
	// process_dpad reads the activation input on every run.
	chain->data.dpad.active = activation_input == NULL;
	*out_transforms = chain;
	*out_count = 1;
	return true;
}

// Updates the step's stored activation and regions from one vec2 sample, then reports whether the
// bound region is held. It mutates the chain, so its state carries over from one sync to the next.
static bool
process_dpad(struct oxr_input_transform *step, float x, float y)
{
	kvb_input *activation = step->data.dpad.activation_input;
	if (activation != NULL) {
		if (step->data.dpad.activation_type == KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE) {
			float value = activation->value.vec1;
			// Float activation with hysteresis, using the default thresholds of 0.5 and 0.4. A
			// value of 0.45 keeps an active dpad active but does not activate an inactive one.
			step->data.dpad.active = value >= step->data.dpad.forceThreshold ||
			                         (step->data.dpad.active && value >= step->data.dpad.forceThresholdReleased);
		} else if (step->data.dpad.activation_type == KVB_INPUT_TYPE_BOOLEAN) {
			step->data.dpad.active = activation->value.boolean;
		} else {
			// An activation input of any other type keeps the dpad inactive.
			step->data.dpad.active = false;
		}
	}
	// Deactivating clears the regions, so sticky state does not outlive a release.
	if (!step->data.dpad.active) {
		step->data.dpad.active_regions = 0;
		return false;
	}

	static const uint32_t directions[4] = {OXR_DPAD_REGION_UP, OXR_DPAD_REGION_DOWN, OXR_DPAD_REGION_LEFT,
	                                       OXR_DPAD_REGION_RIGHT};
	// For each direction, (a, b) rotates the sample so that direction lies along +b. atan2f(a, b)
	// is then the angle away from it. For example, (0, 1) gives a=0, b=1 for UP; (1, 0) gives a=0,
	// b=1 for RIGHT.
	const float a_of[4] = {x, -x, y, -y};
	const float b_of[4] = {y, -y, -x, x};
	float center = step->data.dpad.centerRegion;
	float half_wedge = step->data.dpad.wedgeAngle / 2.0f;
	uint32_t regions = 0;
	for (int i = 0; i < 4; i++) {
		float a = a_of[i];
		float b = b_of[i];
		// Points inside the centre circle, including its edge, set no region. With the default
		// 0.5, (0.3, 0.3) has squared length 0.18, which is at most 0.25, so no bit is set.
		if (a * a + b * b <= center * center) {
			continue;
		}
		float angle = atan2f(a, b);
		// Wedges are half-open, so wedges wider than a quarter turn overlap and a diagonal can set
		// two bits. For example, (0.8, 0.6) with the default wedge sets only RIGHT: its angle is
		// about -0.64, while UP's angle is about 0.93.
		if (-half_wedge < angle && angle <= half_wedge) {
			regions |= directions[i];
		}
	}

	// A sticky dpad keeps its first regions while the stick stays outside the centre. It takes new
	// regions only after returning to zero regions.
	if (!(step->data.dpad.isSticky && step->data.dpad.active_regions != 0 && regions != 0)) {
		step->data.dpad.active_regions = regions;
	}
	uint32_t current = step->data.dpad.active_regions;
	uint32_t wanted = step->data.dpad.bound_region;
	// A CENTER binding (0) is true whenever the dpad is active and the stick sits inside the
	// centre. Other bindings are true when their bit is among the current regions.
	return current == wanted || (current & wanted) != 0;
}

// Runs the steps in order on a copy of the input. The value's type tag follows each step's
// result_type. A NULL chain or an unknown step type returns false and leaves *out untouched.
bool
oxr_input_transform_process(struct oxr_input_transform *transforms,
                            size_t transform_count,
                            const struct oxr_input_value_tagged *input,
                            struct oxr_input_value_tagged *out)
{
	if (transforms == NULL) {
		return false;
	}
	struct oxr_input_value_tagged value = *input;
	for (size_t i = 0; i < transform_count; i++) {
		struct oxr_input_transform *step = &transforms[i];
		switch (step->type) {
		case INPUT_TRANSFORM_IDENTITY: break;
		// vec1 and vec2.x share the union's first float, so GET_X leaves the bytes as they are.
		// GET_Y copies y into that slot.
		case INPUT_TRANSFORM_VEC2_GET_X: value.value.vec1 = value.value.vec2.x; break;
		case INPUT_TRANSFORM_VEC2_GET_Y: value.value.vec1 = value.value.vec2.y; break;
		case INPUT_TRANSFORM_THRESHOLD: {
			// NaN compares false, so it stays false.
			bool result = value.value.vec1 > step->data.threshold.threshold;
			value.value.boolean = result;
			break;
		}
		case INPUT_TRANSFORM_BOOL_TO_VEC1:
			value.value.vec1 = value.value.boolean ? step->data.bool_to_vec1.true_value
			                                       : step->data.bool_to_vec1.false_value;
			break;
		case INPUT_TRANSFORM_DPAD: {
			bool result = process_dpad(step, value.value.vec2.x, value.value.vec2.y);
			value.value.boolean = result;
			break;
		}
		default: return false;
		}
		value.type = step->result_type;
	}
	*out = value;
	return true;
}

// free(NULL) does nothing, and the pointer is cleared, so calling this again on the same pointer
// does nothing either.
void
oxr_input_transform_destroy(struct oxr_input_transform **transform_ptr)
{
	free(*transform_ptr);
	*transform_ptr = NULL;
}

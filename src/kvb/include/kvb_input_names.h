// Input types and input names of devices.
#pragma once

#include <stdint.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// The low byte of a kvb_input_name.
enum kvb_input_type
{
	KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE = 0x00,      // one float from 0 to 1
	KVB_INPUT_TYPE_VEC1_MINUS_ONE_TO_ONE = 0x01, // one float from -1 to 1
	KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE = 0x02, // two floats from -1 to 1
	KVB_INPUT_TYPE_VEC3_MINUS_ONE_TO_ONE = 0x03, // three floats from -1 to 1
	KVB_INPUT_TYPE_BOOLEAN = 0x04,               // on or off
	KVB_INPUT_TYPE_POSE = 0x05,                  // a pose
	KVB_INPUT_TYPE_HAND_TRACKING = 0x06,         // hand-joint data
	KVB_INPUT_TYPE_FACE_TRACKING = 0x07,         // face expression data
	KVB_INPUT_TYPE_BODY_TRACKING = 0x08,         // body-joint data
};

#define KVB_INPUT_NAME(id, type) ((uint32_t)(((uint32_t)(id) << 8) | (uint32_t)(KVB_INPUT_TYPE_##type)))

// 32 bits: an identifier shifted left by 8, or-ed with the input type. Some
// identifiers are shared by two names of different types.
enum kvb_input_name
{
#define KVB_INPUT_NAME_ENTRY(suffix, id, type, known) KVB_INPUT_##suffix = KVB_INPUT_NAME(id, type),
#include "kvb_input_name_list.h"
#undef KVB_INPUT_NAME_ENTRY
	// Keeps the enumeration 32 bits wide for values without a name.
	KVB_INPUT_NAME_MAX_ENUM_ = 0x7fffffff,
};

KVB_EXTERN_C_END

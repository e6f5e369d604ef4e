// Values that drive a device output (set_output of kvb_device).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_layout.h"

KVB_EXTERN_C_BEGIN

enum kvb_output_value_type
{
	KVB_OUTPUT_VALUE_TYPE_VIBRATION = 0,
	KVB_OUTPUT_VALUE_TYPE_PCM = 1, // a buffer of haptic samples
};

// 32 bytes; bytes the type does not use are zero. A stop is the record with
// every field zero.
union kvb_output_value
{
	struct
	{
		uint32_t type; // enum kvb_output_value_type
		float frequency; // Hz; 0 lets the device choose
		float amplitude; // 0 to 1
		uint32_t reserved;
		int64_t duration_ns; // as the application gave it (may be -1, the minimum)
	} vibration;
	struct
	{
		uint32_t type; // KVB_OUTPUT_VALUE_TYPE_PCM
		uint32_t num_samples;
		const float *samples;
		float sample_rate; // Hz
		bool append;       // after the samples still playing, else replacing them
		uint32_t *out_samples_consumed;
	} pcm;
	uint8_t bytes[32];
};

KVB_CHECK_SIZE(union kvb_output_value, 32);
KVB_CHECK_OFFSET(union kvb_output_value, vibration.duration_ns, 16);
KVB_CHECK_OFFSET(union kvb_output_value, pcm.samples, 8);
KVB_CHECK_OFFSET(union kvb_output_value, pcm.out_samples_consumed, 24);

KVB_EXTERN_C_END

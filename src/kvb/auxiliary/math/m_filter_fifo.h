// Read side of a ring of timestamped vec3 samples, as plotted by the variable
// tracking GUI. Nothing here writes one: a writer keeps both arrays and the
// newest index consistent so that age index 0 is the newest sample.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_defines.h"

KVB_EXTERN_C_BEGIN

typedef struct ff_vec3_f32
{
	uint64_t num;            // number of slots in both arrays
	uint64_t latest;         // slot of the newest sample
	kvb_vec3 *samples;       // num values
	int64_t *timestamps_ns;  // num timestamps, nanoseconds
} ff_vec3_f32;

// The number of slots.
uint64_t ff_vec3_f32_get_num(const ff_vec3_f32 *ff);

// The sample of age index i (0 newest); false, outputs untouched, when i is
// at or beyond the number of slots.
bool ff_vec3_f32_get(const ff_vec3_f32 *ff, uint64_t i, kvb_vec3 *out_value, int64_t *out_timestamp_ns);

KVB_EXTERN_C_END

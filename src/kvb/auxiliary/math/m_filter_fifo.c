// Read side of the timestamped vec3 sample ring.
#include "m_filter_fifo.h"

uint64_t
ff_vec3_f32_get_num(const ff_vec3_f32 *ff)
{
	return ff->num;
}

bool
ff_vec3_f32_get(const ff_vec3_f32 *ff, uint64_t i, kvb_vec3 *out_value, int64_t *out_timestamp_ns)
{
	if (i >= ff->num) {
		return false;
	}
	uint64_t slot = (ff->latest + i) % ff->num;
	*out_value = ff->samples[slot];
	*out_timestamp_ns = ff->timestamps_ns[slot];
	return true;
}

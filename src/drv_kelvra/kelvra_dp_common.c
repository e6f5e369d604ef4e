#include "kelvra_dp_common.h"

#include <string.h>

void
kelvra_dp_fill_eyes(const float l[3], const float r[3], uint32_t view_count, kvb_eye_positions *out)
{
	memset(out, 0, sizeof(*out));
	const float dx = l[0] - r[0], dy = l[1] - r[1], dz = l[2] - r[2];
	if (view_count == 1) {
		out->eyes[0].x = (l[0] + r[0]) * 0.5f;
		out->eyes[0].y = (l[1] + r[1]) * 0.5f;
		out->eyes[0].z = (l[2] + r[2]) * 0.5f;
		out->count = 1;
	} else {
		out->eyes[0].x = l[0];
		out->eyes[0].y = l[1];
		out->eyes[0].z = l[2];
		out->eyes[1].x = r[0];
		out->eyes[1].y = r[1];
		out->eyes[1].z = r[2];
		out->count = 2;
	}
	out->valid = 1;
	out->is_tracking = dx * dx + dy * dy + dz * dz > 1e-6f ? 1 : 0;
}

void
kelvra_dp_key_rgb(uint32_t key, float out[3])
{
	out[0] = (float)(key & 0xFF) / 255.0f;
	out[1] = (float)((key >> 8) & 0xFF) / 255.0f;
	out[2] = (float)((key >> 16) & 0xFF) / 255.0f;
}

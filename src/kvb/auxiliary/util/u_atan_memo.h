// The arc tangents of a field of view's four tangents, remembered per thread
// for the fields of view last asked. An off-axis view's field of view changes
// only when its eye or its panel moves, while view location asks for it on
// every call, and atanf costs far more than a look-up. The answers are
// atanf's own, bit for bit: a look-up must match the tangents' bits exactly
// (so -0 and +0, and each NaN, are told apart).
//
// Header-only: each file that uses it keeps its own table per thread, so no
// lock is taken and nothing needs freeing but the thread's own storage.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

// Enough for the views of one location and the display's own views with a
// few to spare; a slot is chosen by the tangents' bits.
#define U_ATAN4_MEMO_SLOTS 32

#ifdef __cplusplus
#define U_ATAN4_THREAD_LOCAL thread_local
#else
#define U_ATAN4_THREAD_LOCAL _Thread_local
#endif

struct u_atan4_memo_slot
{
	uint32_t key[4];
	float angles[4];
	uint32_t used;
};

// out_angles[i] = atanf(tangents[i]) for i in 0..3.
static inline void
u_atan4(const float tangents[4], float out_angles[4])
{
	static U_ATAN4_THREAD_LOCAL struct u_atan4_memo_slot slots[U_ATAN4_MEMO_SLOTS];
	uint32_t key[4];
	memcpy(key, tangents, sizeof(key));
	uint32_t h = key[0] * 0x9e3779b1u ^ key[1] * 0x85ebca77u ^ key[2] * 0xc2b2ae3du ^ key[3] * 0x27d4eb2fu;
	h ^= h >> 16;
	struct u_atan4_memo_slot *s = &slots[h % U_ATAN4_MEMO_SLOTS];
	if (s->used != 0 && memcmp(s->key, key, sizeof(key)) == 0) {
		memcpy(out_angles, s->angles, sizeof(s->angles));
		return;
	}
	for (int i = 0; i < 4; i++) {
		out_angles[i] = atanf(tangents[i]);
	}
	memcpy(s->key, key, sizeof(key));
	memcpy(s->angles, out_angles, sizeof(s->angles));
	s->used = 1;
}

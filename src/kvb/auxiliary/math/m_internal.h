// Helpers shared by the math sources; not part of the module's interface.
#pragma once

#include "kvb_defines.h"

// Rotation matrix of a unit quaternion, column-major (row r, column c at
// 3c + r).
static inline void
m_mat3_from_quat(const kvb_quat *q, kvb_matrix_3x3 *out)
{
	const float x = q->x, y = q->y, z = q->z, w = q->w;
	const float xx = x * x, yy = y * y, zz = z * z;
	const float xy = x * y, xz = x * z, yz = y * z;
	const float wx = w * x, wy = w * y, wz = w * z;

	// column 0
	out->v[0] = 1.0f - 2.0f * (yy + zz);
	out->v[1] = 2.0f * (xy + wz);
	out->v[2] = 2.0f * (xz - wy);
	// column 1
	out->v[3] = 2.0f * (xy - wz);
	out->v[4] = 1.0f - 2.0f * (xx + zz);
	out->v[5] = 2.0f * (yz + wx);
	// column 2
	out->v[6] = 2.0f * (xz + wy);
	out->v[7] = 2.0f * (yz - wx);
	out->v[8] = 1.0f - 2.0f * (xx + yy);
}

// Element of row r, column c of a column-major 3x3 matrix.
#define M3(m, r, c) ((m)->v[3 * (c) + (r)])

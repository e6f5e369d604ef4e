// 4x4 matrices (column-major, column vectors) and projections.
#include "m_api.h"
#include "m_internal.h"

#include <math.h>
#include <string.h>

// Computes out = a * b with both operands column-major, so the product applies b first and then a.
// The result is built in a local and copied at the end, so out may point at a or b.
void
math_mat4_multiply(const kvb_matrix_4x4 *a, const kvb_matrix_4x4 *b, kvb_matrix_4x4 *out)
{
	kvb_matrix_4x4 r;
	for (int col = 0; col < 4; col++) {
		for (int row = 0; row < 4; row++) {
			float sum = 0.0f;
			for (int k = 0; k < 4; k++) {
				// a->v[4k + row] is a at (row, k) and b->v[4col + k] is b at (k, col), so this
				// sums row of a times column of b.
				sum += a->v[4 * k + row] * b->v[4 * col + k];
			}
			r.v[4 * col + row] = sum;
		}
	}
	*out = r;
}

void
math_mat4_invert(const kvb_matrix_4x4 *mat, kvb_matrix_4x4 *out)
{
	// Adjugate over the determinant. The formula is the same for either
	// storage order, since inverting commutes with transposing.
	const float *m = mat->v;
	// Each entry is a signed 3x3 cofactor stored transposed. All reads of mat finish before out is
	// written, so out may alias mat.
	float inv[16];

	inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
	         m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
	inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
	         m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
	inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
	         m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
	inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
	          m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
	inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
	         m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
	inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
	         m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
	inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
	         m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
	inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
	          m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
	inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
	         m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
	inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
	         m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
	inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
	          m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
	inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
	          m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
	inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
	         m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
	inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
	         m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
	inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
	          m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
	inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
	          m[8] * m[1] * m[6] - m[8] * m[2] * m[5];

	// Expands over the first four stored elements, reusing the cofactors already held in inv[0],
	// inv[4], inv[8] and inv[12].
	float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
	// No test for zero: a singular matrix gives non-finite elements.
	float inv_det = 1.0f / det;
	for (int i = 0; i < 16; i++) {
		out->v[i] = inv[i] * inv_det;
	}
}

// Builds T * R * S: each rotation column is scaled by the matching scale component, the bottom row
// is (0, 0, 0, 1) and position fills the fourth column. For example, Rz90 with scale (2, 3, 4)
// gives column 0 = (0, 2, 0).
void
math_mat4_from_pose_scale(const kvb_pose *pose, const kvb_vec3 *scale, kvb_matrix_4x4 *out)
{
	kvb_matrix_3x3 r;
	m_mat3_from_quat(&pose->orientation, &r);
	const float s[3] = {scale->x, scale->y, scale->z};

	kvb_matrix_4x4 res;
	for (int col = 0; col < 3; col++) {
		for (int row = 0; row < 3; row++) {
			res.v[4 * col + row] = M3(&r, row, col) * s[col];
		}
		res.v[4 * col + 3] = 0.0f;
	}
	res.v[12] = pose->position.x;
	res.v[13] = pose->position.y;
	res.v[14] = pose->position.z;
	res.v[15] = 1.0f;
	*out = res;
}

// Builds the inverse of a rigid pose: the rotation block is R transposed and the translation is
// -(R^T p), so the pose's own position maps to the view origin.
void
math_mat4_view_from_pose(const kvb_pose *pose, kvb_matrix_4x4 *out)
{
	kvb_matrix_3x3 r;
	m_mat3_from_quat(&pose->orientation, &r);
	const float p[3] = {pose->position.x, pose->position.y, pose->position.z};

	kvb_matrix_4x4 res;
	for (int row = 0; row < 3; row++) {
		float t = 0.0f;
		for (int col = 0; col < 3; col++) {
			// (R^T) at (row, col) is R at (col, row).
			res.v[4 * col + row] = M3(&r, col, row);
			t += M3(&r, col, row) * p[col];
		}
		// t is one row of R^T p. Identity orientation at (1, 2, 3) gives a translation of (-1, -2,
		// -3).
		res.v[12 + row] = -t;
	}
	res.v[3] = 0.0f;
	res.v[7] = 0.0f;
	res.v[11] = 0.0f;
	res.v[15] = 1.0f;
	*out = res;
}

// Projection with no far plane. w becomes -z and clip z is the constant near_plane, so depth is
// near / -z: 1 at the near plane, falling toward 0 with distance. A direction with x / -z equal to
// tan(left) or tan(right) lands on -1 or +1. For tangents -0.5 and 1, v0 = 2 / 1.5 and v8 = 0.5 /
// 1.5, so the view axis lands at -1/3.
static void
m_projection_from_fov(const kvb_fov *fov, float near_plane, bool flip_y, kvb_matrix_4x4 *out)
{
	const float tl = tanf(fov->angle_left);
	const float tr = tanf(fov->angle_right);
	const float tu = tanf(fov->angle_up);
	const float td = tanf(fov->angle_down);

	kvb_matrix_4x4 res;
	// Zeroing leaves v[10] and v[15] at 0, which keeps clip z constant and makes w exactly -z.
	memset(&res, 0, sizeof(res));
	res.v[0] = 2.0f / (tr - tl);
	res.v[8] = (tr + tl) / (tr - tl);
	// flip_y swaps the roles of up and down, so the up edge maps to -1 instead of +1 and both y
	// terms change sign.
	if (flip_y) {
		res.v[5] = 2.0f / (td - tu);
		res.v[9] = (tu + td) / (td - tu);
	} else {
		res.v[5] = 2.0f / (tu - td);
		res.v[9] = (tu + td) / (tu - td);
	}
	res.v[11] = -1.0f;
	res.v[14] = near_plane;
	*out = res;
}

void
math_mat4_projection_from_fov(const kvb_fov *fov, float near_plane, kvb_matrix_4x4 *out)
{
	m_projection_from_fov(fov, near_plane, false, out);
}

void
math_mat4_projection_from_fov_flip_y(const kvb_fov *fov, float near_plane, kvb_matrix_4x4 *out)
{
	m_projection_from_fov(fov, near_plane, true, out);
}

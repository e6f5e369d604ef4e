// Vectors, quaternions, poses and space relations.
#include "m_api.h"
#include "m_internal.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

// Single-precision epsilon: the tolerance of a strictly valid orientation.
#define M_QUAT_EPSILON 1.1920929e-7f
// Tolerance for orientations that applications submit.
#define M_QUAT_LOOSE_EPSILON 0.01f

static const kvb_quat m_quat_identity = {0.0f, 0.0f, 0.0f, 1.0f};

// True when the exponent field is all ones (infinite or NaN). Works on the
// bits so that it holds whatever floating-point options the build uses.
static bool
m_float_is_non_finite(float f)
{
	uint32_t bits;
	memcpy(&bits, &f, sizeof(bits));
	return (bits & 0x7f800000u) == 0x7f800000u;
}

/*
 * Vectors.
 */

void
math_vec3_add(const kvb_vec3 *a, kvb_vec3 *inout_b)
{
	inout_b->x = a->x + inout_b->x;
	inout_b->y = a->y + inout_b->y;
	inout_b->z = a->z + inout_b->z;
}

void
math_vec3_cross(const kvb_vec3 *a, const kvb_vec3 *b, kvb_vec3 *out)
{
	kvb_vec3 r = {
	    a->y * b->z - a->z * b->y,
	    a->z * b->x - a->x * b->z,
	    a->x * b->y - a->y * b->x,
	};
	*out = r;
}

bool
math_vec3_is_finite(const kvb_vec3 *v)
{
	return !m_float_is_non_finite(v->x) && !m_float_is_non_finite(v->y) && !m_float_is_non_finite(v->z);
}

/*
 * Quaternions.
 */

static bool
m_quat_is_valid_eps(const kvb_quat *q, float epsilon)
{
	float len = sqrtf(q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w);
	// A NaN length passes both comparisons; the component check catches it.
	if (len > 1.0f + epsilon || len < 1.0f - epsilon) {
		return false;
	}
	if (m_float_is_non_finite(q->x) || m_float_is_non_finite(q->y) || m_float_is_non_finite(q->z) ||
	    m_float_is_non_finite(q->w)) {
		return false;
	}
	return true;
}

bool
math_quat_is_valid(const kvb_quat *q)
{
	return m_quat_is_valid_eps(q, M_QUAT_EPSILON);
}

bool
math_quat_is_valid_loose(const kvb_quat *q)
{
	return m_quat_is_valid_eps(q, M_QUAT_LOOSE_EPSILON);
}

bool
math_quat_ensure_normalized(kvb_quat *inout_q)
{
	if (math_quat_is_valid(inout_q)) {
		return true;
	}

	kvb_quat *q = inout_q;
	float sq = q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w;
	float len = sqrtf(sq);
	// Written so that a NaN length is refused too: a NaN orientation must not
	// come back as normalised.
	if (!(len <= 1.0000006f && len >= 0.9999994f)) {
		return false;
	}
	if (sq > 0.0f) {
		q->x /= len;
		q->y /= len;
		q->z /= len;
		q->w /= len;
	}
	return true;
}

void
math_quat_normalize(kvb_quat *inout_q)
{
	kvb_quat *q = inout_q;
	float sq = q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w;
	if (sq > 0.0f) {
		float len = sqrtf(sq);
		q->x /= len;
		q->y /= len;
		q->z /= len;
		q->w /= len;
	}
}

void
math_quat_conjugate(const kvb_quat *q, kvb_quat *out)
{
	kvb_quat r = {-q->x, -q->y, -q->z, q->w};
	*out = r;
}

void
math_quat_multiply(const kvb_quat *a, const kvb_quat *b, kvb_quat *out)
{
	kvb_quat r = {
	    a->w * b->x + a->x * b->w + a->y * b->z - a->z * b->y,
	    a->w * b->y + a->y * b->w + a->z * b->x - a->x * b->z,
	    a->w * b->z + a->z * b->w + a->x * b->y - a->y * b->x,
	    a->w * b->w - a->x * b->x - a->y * b->y - a->z * b->z,
	};
	*out = r;
}

void
math_quat_from_axis_angle(float angle, const kvb_vec3 *axis, kvb_quat *out)
{
	// The sine and cosine of a zero half angle are exactly that zero (its
	// sign kept) and one: no call for the rotations by nothing that pose
	// integrations without input ask for on every step.
	const float half = angle * 0.5f;
	const float s = half == 0.0f ? half : sinf(half);
	const float c = half == 0.0f ? 1.0f : cosf(half);
	kvb_quat r = {axis->x * s, axis->y * s, axis->z * s, c};
	*out = r;
}

void
math_quat_rotate_vec3(const kvb_quat *q, const kvb_vec3 *v, kvb_vec3 *out)
{
	const kvb_vec3 u = {q->x, q->y, q->z};
	kvb_vec3 t;
	math_vec3_cross(&u, v, &t);
	t.x *= 2.0f;
	t.y *= 2.0f;
	t.z *= 2.0f;
	kvb_vec3 ut;
	math_vec3_cross(&u, &t, &ut);
	kvb_vec3 r = {
	    v->x + q->w * t.x + ut.x,
	    v->y + q->w * t.y + ut.y,
	    v->z + q->w * t.z + ut.z,
	};
	*out = r;
}

void
math_quat_to_euler_angles(const kvb_quat *q, kvb_vec3 *out)
{
	kvb_matrix_3x3 m;
	m_mat3_from_quat(q, &m);

	const float pi = 3.14159265358979323846f;
	float a = atan2f(M3(&m, 1, 0), M3(&m, 0, 0));
	float c2 = sqrtf(M3(&m, 2, 2) * M3(&m, 2, 2) + M3(&m, 2, 1) * M3(&m, 2, 1));
	float b;
	if (a < 0.0f) {
		a += pi;
		b = atan2f(-M3(&m, 2, 0), -c2);
	} else {
		b = atan2f(-M3(&m, 2, 0), c2);
	}
	float s = sinf(a);
	float k = cosf(a);
	float c = atan2f(s * M3(&m, 0, 2) - k * M3(&m, 1, 2), k * M3(&m, 1, 1) - s * M3(&m, 0, 1));

	kvb_vec3 r = {a, b, c};
	*out = r;
}

void
math_quat_ln(const kvb_quat *q, kvb_vec3 *out)
{
	float r = sqrtf(q->x * q->x + q->y * q->y + q->z * q->z);
	float theta = atan2f(r, q->w);
	double f;
	if ((double)r < 0.0001) {
		// theta / sin(theta) by its series, exact enough near the identity.
		double t2 = (double)theta * (double)theta;
		f = 1.0 + t2 / 6.0 + 7.0 * t2 * t2 / 360.0 + 31.0 * t2 * t2 * t2 / 15120.0;
	} else {
		f = (double)theta / sin((double)theta);
	}
	kvb_vec3 res = {(float)(q->x * f), (float)(q->y * f), (float)(q->z * f)};
	*out = res;
}

/*
 * Poses.
 */

bool
math_pose_is_valid(const kvb_pose *pose)
{
	return math_vec3_is_finite(&pose->position) && math_quat_is_valid(&pose->orientation);
}

void
math_pose_transform(const kvb_pose *a, const kvb_pose *b, kvb_pose *out)
{
	kvb_pose r;
	math_quat_multiply(&a->orientation, &b->orientation, &r.orientation);
	math_quat_rotate_vec3(&a->orientation, &b->position, &r.position);
	math_vec3_add(&a->position, &r.position);
	*out = r;
}

// Quaternion of a rotation matrix by the trace method.
static void
m_quat_from_mat3_trace(const kvb_matrix_3x3 *m, kvb_quat *out)
{
	float t = M3(m, 0, 0) + M3(m, 1, 1) + M3(m, 2, 2);
	float q[4]; // x, y, z, w

	if (t > 0.0f) {
		float s = sqrtf(t + 1.0f);
		float u = 0.5f / s;
		q[3] = s * 0.5f;
		q[0] = (M3(m, 2, 1) - M3(m, 1, 2)) * u;
		q[1] = (M3(m, 0, 2) - M3(m, 2, 0)) * u;
		q[2] = (M3(m, 1, 0) - M3(m, 0, 1)) * u;
	} else {
		int i = 0;
		if (M3(m, 1, 1) > M3(m, 0, 0)) {
			i = 1;
		}
		if (M3(m, 2, 2) > M3(m, i, i)) {
			i = 2;
		}
		int j = (i + 1) % 3;
		int k = (j + 1) % 3;
		float s = sqrtf(M3(m, i, i) - M3(m, j, j) - M3(m, k, k) + 1.0f);
		float u = 0.5f / s;
		q[i] = s * 0.5f;
		q[3] = (M3(m, k, j) - M3(m, j, k)) * u;
		q[j] = (M3(m, j, i) + M3(m, i, j)) * u;
		q[k] = (M3(m, k, i) + M3(m, i, k)) * u;
	}

	kvb_quat r = {q[0], q[1], q[2], q[3]};
	*out = r;
}

void
math_pose_invert(const kvb_pose *pose, kvb_pose *out)
{
	kvb_matrix_3x3 r;
	m_mat3_from_quat(&pose->orientation, &r);

	// M = R^T
	kvb_matrix_3x3 m;
	for (int row = 0; row < 3; row++) {
		for (int col = 0; col < 3; col++) {
			M3(&m, row, col) = M3(&r, col, row);
		}
	}

	const kvb_vec3 p = pose->position;
	kvb_pose res;
	res.position.x = -(M3(&m, 0, 0) * p.x + M3(&m, 0, 1) * p.y + M3(&m, 0, 2) * p.z);
	res.position.y = -(M3(&m, 1, 0) * p.x + M3(&m, 1, 1) * p.y + M3(&m, 1, 2) * p.z);
	res.position.z = -(M3(&m, 2, 0) * p.x + M3(&m, 2, 1) * p.y + M3(&m, 2, 2) * p.z);
	m_quat_from_mat3_trace(&m, &res.orientation);
	*out = res;
}

/*
 * Space relations.
 */

void
math_space_relation_invert(const kvb_space_relation *relation, kvb_space_relation *out)
{
	kvb_space_relation r;
	r.relation_flags = relation->relation_flags;
	math_pose_invert(&relation->pose, &r.pose);
	r.linear_velocity.x = -relation->linear_velocity.x;
	r.linear_velocity.y = -relation->linear_velocity.y;
	r.linear_velocity.z = -relation->linear_velocity.z;
	r.angular_velocity.x = -relation->angular_velocity.x;
	r.angular_velocity.y = -relation->angular_velocity.y;
	r.angular_velocity.z = -relation->angular_velocity.z;
	*out = r;
}

// The pose a relation stands for: its orientation and position where their
// flags are set, identity and origin elsewhere. An orientation-only relation
// counts as having a valid position at the origin.
static void
m_relation_working(const kvb_space_relation *rel, uint32_t *out_flags, kvb_pose *out_pose)
{
	uint32_t flags = rel->relation_flags;
	out_pose->orientation = (flags & KVB_SPACE_RELATION_ORIENTATION_VALID_BIT) ? rel->pose.orientation
	                                                                           : m_quat_identity;
	if (flags & KVB_SPACE_RELATION_POSITION_VALID_BIT) {
		out_pose->position = rel->pose.position;
	} else {
		kvb_vec3 zero = {0.0f, 0.0f, 0.0f};
		out_pose->position = zero;
	}
	if ((flags & KVB_SPACE_RELATION_ORIENTATION_VALID_BIT) && !(flags & KVB_SPACE_RELATION_POSITION_VALID_BIT)) {
		flags |= KVB_SPACE_RELATION_POSITION_VALID_BIT;
	}
	*out_flags = flags;
}

// One step of a chain: a is the accumulated inner relation, b the next outer
// one. Velocities whose flag ends up clear are still written and meaningless.
static void
m_relation_compose(const kvb_space_relation *a, const kvb_space_relation *b, kvb_space_relation *out)
{
	uint32_t fa, fb;
	kvb_pose pa, pb;
	m_relation_working(a, &fa, &pa);
	m_relation_working(b, &fb, &pb);

	kvb_space_relation r;
	memset(&r, 0, sizeof(r));
	r.relation_flags = fa & fb & KVB_SPACE_RELATION_BITS_MASK;
	math_pose_transform(&pb, &pa, &r.pose);

	if (r.relation_flags & KVB_SPACE_RELATION_LINEAR_VELOCITY_VALID_BIT) {
		math_quat_rotate_vec3(&pb.orientation, &a->linear_velocity, &r.linear_velocity);
		math_vec3_add(&b->linear_velocity, &r.linear_velocity);
	}

	if (r.relation_flags & KVB_SPACE_RELATION_ANGULAR_VELOCITY_VALID_BIT) {
		// Full sandwich product q * (w, 0) * conj(q).
		kvb_quat w = {a->angular_velocity.x, a->angular_velocity.y, a->angular_velocity.z, 0.0f};
		kvb_quat conj, tmp;
		math_quat_conjugate(&pb.orientation, &conj);
		math_quat_multiply(&pb.orientation, &w, &tmp);
		math_quat_multiply(&tmp, &conj, &tmp);
		r.angular_velocity.x = tmp.x;
		r.angular_velocity.y = tmp.y;
		r.angular_velocity.z = tmp.z;
		math_vec3_add(&b->angular_velocity, &r.angular_velocity);

		// The outer space's rotation drags the inner origin along.
		kvb_vec3 rotated_pos, drag;
		math_quat_rotate_vec3(&pb.orientation, &pa.position, &rotated_pos);
		math_vec3_cross(&b->angular_velocity, &rotated_pos, &drag);
		math_vec3_add(&drag, &r.linear_velocity);
	}

	*out = r;
}

void
math_relation_chain_resolve(const kvb_relation_chain *chain, kvb_space_relation *out)
{
	kvb_space_relation r;
	memset(&r, 0, sizeof(r));
	r.pose.orientation = m_quat_identity;

	const uint32_t count = chain->step_count;
	// Counts beyond the record's capacity would read past it: treated like a
	// broken chain.
	if (count == 0 || count > KVB_RELATION_CHAIN_CAPACITY) {
		*out = r;
		return;
	}
	for (uint32_t i = 0; i < count; i++) {
		uint32_t f = chain->steps[i].relation_flags;
		if (!(f & (KVB_SPACE_RELATION_ORIENTATION_VALID_BIT | KVB_SPACE_RELATION_POSITION_VALID_BIT))) {
			*out = r;
			return;
		}
	}

	// Step 0 in its working form, so that a single orientation-only step
	// already counts as positioned at the origin.
	uint32_t flags;
	r = chain->steps[0];
	m_relation_working(&chain->steps[0], &flags, &r.pose);
	r.relation_flags = flags & KVB_SPACE_RELATION_BITS_MASK;

	for (uint32_t i = 1; i < count; i++) {
		m_relation_compose(&r, &chain->steps[i], &r);
	}

	math_quat_normalize(&r.pose.orientation);
	*out = r;
}

// Small, allocation-free vector, quaternion, pose, relation and matrix math on
// the records of kvb_defines.h. Plain functions without state: inputs by
// pointer, results through an out-pointer; every function may run on any
// thread at once. Matrices are column-major 4x4 on column vectors.
#pragma once

#include <stdbool.h>

#include "kvb_defines.h"

KVB_EXTERN_C_BEGIN

/*
 * Vectors and quaternions.
 */

// b = a + b, component-wise.
void math_vec3_add(const kvb_vec3 *a, kvb_vec3 *inout_b);

// out = a x b.
void math_vec3_cross(const kvb_vec3 *a, const kvb_vec3 *b, kvb_vec3 *out);

// True when no component is infinite or NaN.
bool math_vec3_is_finite(const kvb_vec3 *v);

// Finite and of unit length within single-precision epsilon.
bool math_quat_is_valid(const kvb_quat *q);

// As math_quat_is_valid with a tolerance of 0.01, for poses that applications
// hand in.
bool math_quat_is_valid_loose(const kvb_quat *q);

// Leaves a valid quaternion alone, rescales one that is off unit length by at
// most about six parts in ten million, and returns false (q unchanged) for
// anything further off, NaN included.
bool math_quat_ensure_normalized(kvb_quat *inout_q);

// Divides q by its length; a zero quaternion is left unchanged.
void math_quat_normalize(kvb_quat *inout_q);

// (-x, -y, -z, w): the inverse of a unit quaternion.
void math_quat_conjugate(const kvb_quat *q, kvb_quat *out);

// Hamilton product a * b: rotation b first, then a. out may alias a or b.
void math_quat_multiply(const kvb_quat *a, const kvb_quat *b, kvb_quat *out);

// Rotation of angle radians about axis; the axis is used as given (unit).
void math_quat_from_axis_angle(float angle, const kvb_vec3 *axis, kvb_quat *out);

// Rotates v by q (exact for a unit q). out may alias v.
void math_quat_rotate_vec3(const kvb_quat *q, const kvb_vec3 *v, kvb_vec3 *out);

// Decomposes q as Rz(a) * Ry(b) * Rx(c); out = (a, b, c) with a in [0, pi].
void math_quat_to_euler_angles(const kvb_quat *q, kvb_vec3 *out);

// Logarithm of a unit quaternion: rotation axis times half the angle.
void math_quat_ln(const kvb_quat *q, kvb_vec3 *out);

/*
 * Poses and relations.
 */

// Position finite and orientation valid (math_quat_is_valid).
bool math_pose_is_valid(const kvb_pose *pose);

// out = a o b: maps from b's child space through b, then through a. out may
// alias a or b.
void math_pose_transform(const kvb_pose *a, const kvb_pose *b, kvb_pose *out);

// Inverse of a rigid pose. out may alias pose.
void math_pose_invert(const kvb_pose *pose, kvb_pose *out);

// Flags unchanged, pose inverted, velocities negated. out may alias relation.
void math_space_relation_invert(const kvb_space_relation *relation, kvb_space_relation *out);

// Resolves a chain of relations (innermost first) into one relation. A chain
// without steps, with more than KVB_RELATION_CHAIN_CAPACITY steps, or with a
// step that has neither orientation nor position gives flags 0 and the
// identity pose.
void math_relation_chain_resolve(const kvb_relation_chain *chain, kvb_space_relation *out);

/*
 * 4x4 matrices and projections.
 */

// out = a * b. out may alias a or b.
void math_mat4_multiply(const kvb_matrix_4x4 *a, const kvb_matrix_4x4 *b, kvb_matrix_4x4 *out);

// General inverse; a singular matrix yields non-finite elements. out may
// alias m.
void math_mat4_invert(const kvb_matrix_4x4 *m, kvb_matrix_4x4 *out);

// Model matrix T * R * S.
void math_mat4_from_pose_scale(const kvb_pose *pose, const kvb_vec3 *scale, kvb_matrix_4x4 *out);

// View matrix: the inverse of the rigid pose.
void math_mat4_view_from_pose(const kvb_pose *pose, kvb_matrix_4x4 *out);

// Infinite-far, reversed-depth perspective: depth after the divide is
// near / -z_view (1 at the near plane, towards 0 at infinity). near in metres.
void math_mat4_projection_from_fov(const kvb_fov *fov, float near_plane, kvb_matrix_4x4 *out);

// The same with the vertical axis flipped.
void math_mat4_projection_from_fov_flip_y(const kvb_fov *fov, float near_plane, kvb_matrix_4x4 *out);

KVB_EXTERN_C_END

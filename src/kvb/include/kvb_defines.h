// Fixed-layout math records shared by every module, the pipe and shared
// memory. All values are 32-bit floats; metres, radians, metres per second and
// radians per second. Spaces are right-handed (+x right, +y up, +z toward the
// viewer) and a view looks down its -z axis.
//
// The vector, quaternion, pose, FOV and relation records travel inside the
// service's fixed-size messages: their fields are in the order given with no
// gaps, and the checks at the end of this file keep it that way. Append-only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// A 3D vector or point.
typedef struct kvb_vec3
{
	float x;
	float y;
	float z;
} kvb_vec3;

// A rotation; the scalar part is stored last. A unit quaternion is a valid
// orientation, the identity is (0, 0, 0, 1).
typedef struct kvb_quat
{
	float x;
	float y;
	float z;
	float w;
} kvb_quat;

// Maps a point from its child space into its parent space:
// p_parent = rotate(orientation, p_child) + position.
typedef struct kvb_pose
{
	kvb_quat orientation;
	kvb_vec3 position;
} kvb_pose;

// Angles of a view's frustum edges, radians. Left and down are negative for a
// view that looks between its edges.
typedef struct kvb_fov
{
	float angle_left;
	float angle_right;
	float angle_up;
	float angle_down;
} kvb_fov;

// Bits of kvb_space_relation::relation_flags. Only these six carry meaning;
// composing relations keeps no other bit.
enum kvb_space_relation_flags
{
	KVB_SPACE_RELATION_ORIENTATION_VALID_BIT = 0x1,
	KVB_SPACE_RELATION_POSITION_VALID_BIT = 0x2,
	KVB_SPACE_RELATION_LINEAR_VELOCITY_VALID_BIT = 0x4,
	KVB_SPACE_RELATION_ANGULAR_VELOCITY_VALID_BIT = 0x8,
	KVB_SPACE_RELATION_ORIENTATION_TRACKED_BIT = 0x10,
	KVB_SPACE_RELATION_POSITION_TRACKED_BIT = 0x20,
};

// All six meaningful relation bits.
#define KVB_SPACE_RELATION_BITS_MASK 0x3Fu

// Where an object is in a space, and how fast it moves there. A field whose
// flag is clear holds no meaning and must not be read.
typedef struct kvb_space_relation
{
	uint32_t relation_flags; // enum kvb_space_relation_flags
	kvb_pose pose;
	kvb_vec3 linear_velocity;  // m/s, in the parent space
	kvb_vec3 angular_velocity; // rad/s, in the parent space
} kvb_space_relation;

#define KVB_RELATION_CHAIN_CAPACITY 8

// Steps from the innermost space outward: step 0 is the located object in its
// nearest space, each further step is the previous step's space in the next
// enclosing one, the last step is the relation in the space asked for.
typedef struct kvb_relation_chain
{
	kvb_space_relation steps[KVB_RELATION_CHAIN_CAPACITY];
	uint32_t step_count; // 0 to KVB_RELATION_CHAIN_CAPACITY
} kvb_relation_chain;

// Column-major 3x3 matrix: the element of row r, column c is v[3c + r].
typedef struct kvb_matrix_3x3
{
	float v[9];
} kvb_matrix_3x3;

// Column-major 4x4 matrix on column vectors (p' = M p): the element of row r,
// column c is v[4c + r], so a translation sits in v[12], v[13], v[14].
typedef struct kvb_matrix_4x4
{
	float v[16];
} kvb_matrix_4x4;

KVB_EXTERN_C_END

#ifdef __cplusplus
#define KVB_DEFINES_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KVB_DEFINES_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

KVB_DEFINES_STATIC_ASSERT(sizeof(kvb_vec3) == 12, "kvb_vec3 is 12 bytes");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_vec3, y) == 4, "kvb_vec3.y at 4");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_vec3, z) == 8, "kvb_vec3.z at 8");

KVB_DEFINES_STATIC_ASSERT(sizeof(kvb_quat) == 16, "kvb_quat is 16 bytes");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_quat, x) == 0, "kvb_quat.x at 0");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_quat, w) == 12, "kvb_quat.w at 12");

KVB_DEFINES_STATIC_ASSERT(sizeof(kvb_pose) == 28, "kvb_pose is 28 bytes");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_pose, orientation) == 0, "kvb_pose.orientation at 0");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_pose, position) == 16, "kvb_pose.position at 16");

KVB_DEFINES_STATIC_ASSERT(sizeof(kvb_fov) == 16, "kvb_fov is 16 bytes");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_fov, angle_right) == 4, "kvb_fov.angle_right at 4");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_fov, angle_up) == 8, "kvb_fov.angle_up at 8");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_fov, angle_down) == 12, "kvb_fov.angle_down at 12");

KVB_DEFINES_STATIC_ASSERT(sizeof(kvb_space_relation) == 56, "kvb_space_relation is 56 bytes");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_space_relation, relation_flags) == 0, "relation_flags at 0");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_space_relation, pose) == 4, "pose at 4");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_space_relation, linear_velocity) == 32, "linear_velocity at 32");
KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_space_relation, angular_velocity) == 44, "angular_velocity at 44");

KVB_DEFINES_STATIC_ASSERT(offsetof(kvb_relation_chain, step_count) == 8 * 56, "step_count after 8 steps");
KVB_DEFINES_STATIC_ASSERT(sizeof(kvb_relation_chain) == 8 * 56 + 4, "kvb_relation_chain has no padding");

KVB_DEFINES_STATIC_ASSERT(sizeof(kvb_matrix_3x3) == 36, "kvb_matrix_3x3 is 9 floats");
KVB_DEFINES_STATIC_ASSERT(sizeof(kvb_matrix_4x4) == 64, "kvb_matrix_4x4 is 16 floats");

// Math library: expected values are worked out by hand (rotations of unit
// axes, products of simple matrices) rather than with the library's formulas.
#include "m_api.h"
#include "m_filter_fifo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr float kPi = 3.14159265358979323846f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kS45 = std::sqrt(0.5f); // sin 45 degrees = cos 45 degrees

kvb_vec3
V(float x, float y, float z)
{
	return kvb_vec3{x, y, z};
}

kvb_quat
Q(float x, float y, float z, float w)
{
	return kvb_quat{x, y, z, w};
}

kvb_quat
AxisAngle(float angle, kvb_vec3 axis)
{
	// Written out independently of math_quat_from_axis_angle.
	float s = std::sin(angle / 2);
	return Q(axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2));
}

const kvb_quat kIdentity = Q(0, 0, 0, 1);

// Checks each component separately, so a failure names the component and the rest are still
// checked. A tolerance of 0 demands exact equality.
void
ExpectVec3Near(kvb_vec3 got, kvb_vec3 want, float tol, const std::string &ctx)
{
	EXPECT_NEAR(got.x, want.x, tol) << ctx << " (x)";
	EXPECT_NEAR(got.y, want.y, tol) << ctx << " (y)";
	EXPECT_NEAR(got.z, want.z, tol) << ctx << " (z)";
}

void
ExpectQuatNear(kvb_quat got, kvb_quat want, float tol, const std::string &ctx)
{
	EXPECT_NEAR(got.x, want.x, tol) << ctx << " (x)";
	EXPECT_NEAR(got.y, want.y, tol) << ctx << " (y)";
	EXPECT_NEAR(got.z, want.z, tol) << ctx << " (z)";
	EXPECT_NEAR(got.w, want.w, tol) << ctx << " (w)";
}

// Same rotation: q and -q both qualify.
void
ExpectSameRotation(kvb_quat got, kvb_quat want, float tol, const std::string &ctx)
{
	// For unit quaternions the dot product is the cosine of half the angle between the two
	// rotations, so |dot| is 1 only when they are equal or opposite. The check is meaningful only
	// when both have unit length.
	float dot = got.x * want.x + got.y * want.y + got.z * want.z + got.w * want.w;
	EXPECT_NEAR(std::fabs(dot), 1.0f, tol) << ctx;
}

/*
 * Vectors.
 */

TEST(MathVec3, AddWritesIntoSecondArgument)
{
	// The sum lands in the second argument: (1 + 10, 2 - 20, 3 + 0.5).
	kvb_vec3 a = V(1, 2, 3);
	kvb_vec3 b = V(10, -20, 0.5f);
	math_vec3_add(&a, &b);
	ExpectVec3Near(b, V(11, -18, 3.5f), 0, "b = a + b");
	ExpectVec3Near(a, V(1, 2, 3), 0, "a untouched");
}

TEST(MathVec3, CrossIsRightHanded)
{
	// General case: (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3). Parallel inputs give zero,
	// and swapping x and y negates the result.
	struct Case
	{
		const char *name;
		kvb_vec3 a, b, want;
	} cases[] = {
	    {"x cross y", V(1, 0, 0), V(0, 1, 0), V(0, 0, 1)},
	    {"y cross z", V(0, 1, 0), V(0, 0, 1), V(1, 0, 0)},
	    {"z cross x", V(0, 0, 1), V(1, 0, 0), V(0, 1, 0)},
	    {"y cross x", V(0, 1, 0), V(1, 0, 0), V(0, 0, -1)},
	    {"general", V(1, 2, 3), V(4, 5, 6), V(-3, 6, -3)},
	    {"parallel", V(1, 2, 3), V(2, 4, 6), V(0, 0, 0)},
	};
	for (const auto &c : cases) {
		kvb_vec3 out;
		math_vec3_cross(&c.a, &c.b, &out);
		ExpectVec3Near(out, c.want, 1e-6f, c.name);
	}
}

TEST(MathVec3, IsFinite)
{
	// Only NaN and infinities fail; extreme magnitudes near the float limit and denormals pass.
	struct Case
	{
		const char *name;
		kvb_vec3 v;
		bool want;
	} cases[] = {
	    {"zero", V(0, 0, 0), true},
	    {"large", V(3e38f, -3e38f, 1), true},
	    {"denormal", V(1e-45f, 0, 0), true},
	    {"NaN x", V(kNaN, 0, 0), false},
	    {"inf y", V(0, kInf, 0), false},
	    {"-inf z", V(0, 0, -kInf), false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(math_vec3_is_finite(&c.v), c.want) << c.name;
	}
}

/*
 * Quaternions.
 */

TEST(MathQuat, Validity)
{
	// Strict accepts only the unit rows, refusing even w = 1.0000004. Loose accepts w from 0.995
	// to 1.001 but not 0.98 or 1.02. Both refuse zero and any NaN or infinity.
	struct Case
	{
		const char *name;
		kvb_quat q;
		bool strict, loose;
	} cases[] = {
	    {"identity", Q(0, 0, 0, 1), true, true},
	    {"negative identity", Q(0, 0, 0, -1), true, true},
	    {"unit 0.6/0.8", Q(0.6f, 0, 0, 0.8f), true, true},
	    {"w 1.001", Q(0, 0, 0, 1.001f), false, true},
	    {"w 0.995", Q(0, 0, 0, 0.995f), false, true},
	    {"w 1.0000004", Q(0, 0, 0, 1.0000004f), false, true},
	    {"w 0.98", Q(0, 0, 0, 0.98f), false, false},
	    {"w 1.02", Q(0, 0, 0, 1.02f), false, false},
	    {"zero", Q(0, 0, 0, 0), false, false},
	    {"NaN x", Q(kNaN, 0, 0, 1), false, false},
	    {"NaN w", Q(0, 0, 0, kNaN), false, false},
	    {"inf y", Q(0, kInf, 0, 1), false, false},
	    {"-inf z", Q(0, 0, -kInf, 0), false, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(math_quat_is_valid(&c.q), c.strict) << c.name << " strict";
		EXPECT_EQ(math_quat_is_valid_loose(&c.q), c.loose) << c.name << " loose";
	}
}

TEST(MathQuat, PoseValidity)
{
	// A pose needs a finite position and an orientation that passes the strict check, so w =
	// 1.001, accepted by the loose check above, fails here.
	struct Case
	{
		const char *name;
		kvb_pose pose;
		bool want;
	} cases[] = {
	    {"identity", {kIdentity, V(1, 2, 3)}, true},
	    {"NaN position", {kIdentity, V(0, kNaN, 0)}, false},
	    {"inf position", {kIdentity, V(kInf, 0, 0)}, false},
	    {"off-unit orientation", {Q(0, 0, 0, 1.001f), V(0, 0, 0)}, false},
	    {"NaN orientation", {Q(kNaN, 0, 0, 1), V(0, 0, 0)}, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(math_pose_is_valid(&c.pose), c.want) << c.name;
	}
}

TEST(MathQuat, EnsureNormalized)
{
	struct Case
	{
		const char *name;
		kvb_quat in;
		bool ret;
		bool rescaled; // else unchanged
	} cases[] = {
	    {"identity untouched", Q(0, 0, 0, 1), true, false},
	    {"w 1.0000004 rescaled", Q(0, 0, 0, 1.0000004f), true, true},
	    {"w 0.9999996 rescaled", Q(0, 0, 0, 0.9999996f), true, true},
	    {"w 1.01 refused", Q(0, 0, 0, 1.01f), false, false},
	    {"w 0.99 refused", Q(0, 0, 0, 0.99f), false, false},
	    {"zero refused", Q(0, 0, 0, 0), false, false},
	    {"inf refused", Q(0, 0, 0, kInf), false, false},
	};
	// Near-unit inputs off by about 4e-7 are rescaled. Inputs off by 1%, zero or infinite return
	// false.
	for (const auto &c : cases) {
		kvb_quat q = c.in;
		EXPECT_EQ(math_quat_ensure_normalized(&q), c.ret) << c.name;
		if (c.rescaled) {
			float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
			// The rescaled length must be within about one float epsilon of 1.
			EXPECT_NEAR(len, 1.0f, 1.2e-7f) << c.name;
			EXPECT_TRUE(math_quat_is_valid(&q)) << c.name;
		} else {
			// memcmp compares the stored bits, so any change at all, even to the sign of a zero,
			// fails.
			EXPECT_EQ(std::memcmp(&q, &c.in, sizeof(q)), 0) << c.name << ": must be left unchanged";
		}
	}
}

// A NaN quaternion is not a usable orientation: it must not come back as
// normalised.
TEST(MathQuat, EnsureNormalizedRefusesNaN)
{
	kvb_quat q = Q(kNaN, 0, 0, 1);
	EXPECT_FALSE(math_quat_ensure_normalized(&q));
	// Refusal leaves the NaN and the other components where they were.
	EXPECT_TRUE(std::isnan(q.x));
	EXPECT_EQ(q.w, 1.0f);
}

TEST(MathQuat, Normalize)
{
	// Zero length has no direction; the test demands exact zeros back, not NaN.
	kvb_quat zero = Q(0, 0, 0, 0);
	math_quat_normalize(&zero);
	ExpectQuatNear(zero, Q(0, 0, 0, 0), 0, "zero stays zero");

	// (0, 0, 3, 4) has length 5, so each component is divided by 5.
	kvb_quat q = Q(0, 0, 3, 4);
	math_quat_normalize(&q);
	ExpectQuatNear(q, Q(0, 0, 0.6f, 0.8f), 1e-7f, "3-4-5");
}

TEST(MathQuat, Conjugate)
{
	kvb_quat q = Q(1, -2, 3, 4), out;
	math_quat_conjugate(&q, &out);
	ExpectQuatNear(out, Q(-1, 2, -3, 4), 0, "conjugate");
}

TEST(MathQuat, FromAxisAngle)
{
	// Expected values are (axis * sin(angle/2), cos(angle/2)). For example, 90 degrees about z
	// gives sin 45 and cos 45, and a negative angle flips the sign of the axis part.
	struct Case
	{
		const char *name;
		float angle;
		kvb_vec3 axis;
		kvb_quat want;
	} cases[] = {
	    {"90 about z", kPi / 2, V(0, 0, 1), Q(0, 0, kS45, kS45)},
	    {"180 about x", kPi, V(1, 0, 0), Q(1, 0, 0, 0)},
	    {"0 about y", 0, V(0, 1, 0), Q(0, 0, 0, 1)},
	    {"-90 about y", -kPi / 2, V(0, 1, 0), Q(0, -kS45, 0, kS45)},
	    // The axis is not normalised.
	    {"180 about 2x", kPi, V(2, 0, 0), Q(2, 0, 0, 0)},
	};
	for (const auto &c : cases) {
		kvb_quat out;
		math_quat_from_axis_angle(c.angle, &c.axis, &out);
		ExpectQuatNear(out, c.want, 1e-6f, c.name);
	}
}

// Rotations by nothing come out exactly as sine and cosine give them, the
// zero's sign carried into the axis terms, as do angles next to zero.
TEST(MathQuat, FromAxisAngleNearZeroBitForBit)
{
	// denorm_min is the smallest positive float above zero.
	const float tiny = std::numeric_limits<float>::denorm_min();
	const struct
	{
		const char *name;
		float angle;
		kvb_vec3 axis;
	} cases[] = {
	    {"+0 about y", 0.0f, V(0, 1, 0)},
	    {"-0 about y", -0.0f, V(0, 1, 0)},
	    {"+0 about -x", 0.0f, V(-1, 0, 0)},
	    {"-0 about a slanted axis", -0.0f, V(0.3f, -0.4f, 0.5f)},
	    {"the smallest angle", tiny, V(0, 0, 1)},
	    {"twice the smallest angle", 2.0f * tiny, V(0, 0, -1)},
	    {"a small angle", 1e-6f, V(1, 1, 0)},
	    {"a right angle", kPi / 2, V(0, 0, 1)},
	};
	// Compares raw bits because EXPECT_EQ on floats treats -0 and +0 as equal, and the sign of
	// zero is part of what is checked.
	auto bits = [](float f) {
		uint32_t b;
		memcpy(&b, &f, sizeof(b));
		return b;
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		kvb_quat out;
		math_quat_from_axis_angle(c.angle, &c.axis, &out);
		// The reference uses the same float half-angle product, so a match needs the same float
		// operations, not just a close value.
		const float s = sinf(c.angle * 0.5f);
		EXPECT_EQ(bits(out.x), bits(c.axis.x * s));
		EXPECT_EQ(bits(out.y), bits(c.axis.y * s));
		EXPECT_EQ(bits(out.z), bits(c.axis.z * s));
		EXPECT_EQ(bits(out.w), bits(cosf(c.angle * 0.5f)));
	}
}

TEST(MathQuat, Multiply)
{
	// Hamilton product: ij = k but ji = -k, ii = -1, and two 90 degree turns about z make 180, (0,
	// 0, 1, 0).
	struct Case
	{
		const char *name;
		kvb_quat a, b, want;
	} cases[] = {
	    {"i j = k", Q(1, 0, 0, 0), Q(0, 1, 0, 0), Q(0, 0, 1, 0)},
	    {"j i = -k", Q(0, 1, 0, 0), Q(1, 0, 0, 0), Q(0, 0, -1, 0)},
	    {"j k = i", Q(0, 1, 0, 0), Q(0, 0, 1, 0), Q(1, 0, 0, 0)},
	    {"k i = j", Q(0, 0, 1, 0), Q(1, 0, 0, 0), Q(0, 1, 0, 0)},
	    {"i i = -1", Q(1, 0, 0, 0), Q(1, 0, 0, 0), Q(0, 0, 0, -1)},
	    {"identity left", kIdentity, Q(1, 2, 3, 4), Q(1, 2, 3, 4)},
	    {"identity right", Q(1, 2, 3, 4), kIdentity, Q(1, 2, 3, 4)},
	    // (1 + 2i)(3 + 4j) = 3 + 6i + 4j + 8k
	    {"general", Q(2, 0, 0, 1), Q(0, 4, 0, 3), Q(6, 4, 8, 3)},
	    {"90z then 90z", AxisAngle(kPi / 2, V(0, 0, 1)), AxisAngle(kPi / 2, V(0, 0, 1)), Q(0, 0, 1, 0)},
	};
	for (const auto &c : cases) {
		kvb_quat out;
		math_quat_multiply(&c.a, &c.b, &out);
		ExpectQuatNear(out, c.want, 1e-6f, c.name);
	}
}

TEST(MathQuat, MultiplyAppliesRightOperandFirst)
{
	// b: 90 degrees about z takes +x to +y; a: 90 degrees about x takes +y
	// to +z. a*b applied to +x gives +z; b*a gives +y.
	kvb_quat a = AxisAngle(kPi / 2, V(1, 0, 0));
	kvb_quat b = AxisAngle(kPi / 2, V(0, 0, 1));
	kvb_quat ab, ba;
	math_quat_multiply(&a, &b, &ab);
	math_quat_multiply(&b, &a, &ba);
	kvb_vec3 x = V(1, 0, 0), out;
	math_quat_rotate_vec3(&ab, &x, &out);
	ExpectVec3Near(out, V(0, 0, 1), 1e-6f, "a*b");
	math_quat_rotate_vec3(&ba, &x, &out);
	ExpectVec3Near(out, V(0, 1, 0), 1e-6f, "b*a");

	// The result may be written over an operand.
	kvb_quat inplace = a;
	math_quat_multiply(&inplace, &b, &inplace);
	ExpectQuatNear(inplace, ab, 0, "out aliases a");
}

TEST(MathQuat, RotateVec3)
{
	// The 120 degree turn about the unit diagonal cycles the axes, taking x to y. Negating every
	// component of q gives the same rotation.
	struct Case
	{
		const char *name;
		kvb_quat q;
		kvb_vec3 v, want;
	} cases[] = {
	    {"identity", kIdentity, V(1, 2, 3), V(1, 2, 3)},
	    {"90 about z: x to y", AxisAngle(kPi / 2, V(0, 0, 1)), V(1, 0, 0), V(0, 1, 0)},
	    {"90 about z: y to -x", AxisAngle(kPi / 2, V(0, 0, 1)), V(0, 1, 0), V(-1, 0, 0)},
	    {"90 about y: z to x", AxisAngle(kPi / 2, V(0, 1, 0)), V(0, 0, 1), V(1, 0, 0)},
	    {"90 about x: y to z", AxisAngle(kPi / 2, V(1, 0, 0)), V(0, 1, 0), V(0, 0, 1)},
	    {"180 about x: y to -y", Q(1, 0, 0, 0), V(0, 1, 0), V(0, -1, 0)},
	    {"axis unchanged", AxisAngle(1.234f, V(0, 0, 1)), V(0, 0, 5), V(0, 0, 5)},
	    {"-q same rotation", Q(0, 0, -kS45, -kS45), V(1, 0, 0), V(0, 1, 0)},
	    {"120 about (1,1,1) cycles axes", AxisAngle(2 * kPi / 3, V(1 / std::sqrt(3.0f), 1 / std::sqrt(3.0f),
	                                                               1 / std::sqrt(3.0f))),
	     V(1, 0, 0), V(0, 1, 0)},
	};
	for (const auto &c : cases) {
		kvb_vec3 out;
		math_quat_rotate_vec3(&c.q, &c.v, &out);
		ExpectVec3Near(out, c.want, 1e-6f, c.name);
		// Each case runs again with out pointing at the input vector.
		kvb_vec3 inplace = c.v;
		math_quat_rotate_vec3(&c.q, &inplace, &inplace);
		ExpectVec3Near(inplace, c.want, 1e-6f, std::string(c.name) + " in place");
	}
}

TEST(MathQuat, ToEulerAngles)
{
	kvb_quat zyx; // Rz(0.4) Ry(0.3) Rx(0.2)
	{
		kvb_quat qz = AxisAngle(0.4f, V(0, 0, 1)), qy = AxisAngle(0.3f, V(0, 1, 0)),
		         qx = AxisAngle(0.2f, V(1, 0, 0)), t;
		// Multiplying qz by qy and then by qx applies x first, so the composite is Rz Ry Rx.
		math_quat_multiply(&qz, &qy, &t);
		math_quat_multiply(&t, &qx, &zyx);
	}
	struct Case
	{
		const char *name;
		kvb_quat q;
		kvb_vec3 want;
		bool pm_pi_yz; // angles about y and x are +-pi
	} cases[] = {
	    {"identity", kIdentity, V(0, 0, 0), false},
	    {"0.5 about z", AxisAngle(0.5f, V(0, 0, 1)), V(0.5f, 0, 0), false},
	    {"0.2 about y", AxisAngle(0.2f, V(0, 1, 0)), V(0, 0.2f, 0), false},
	    {"0.3 about x", AxisAngle(0.3f, V(1, 0, 0)), V(0, 0, 0.3f), false},
	    {"z y x composite", zyx, V(0.4f, 0.3f, 0.2f), false},
	    // A negative yaw comes out moved by pi with the other two flipped.
	    {"-0.5 about z", AxisAngle(-0.5f, V(0, 0, 1)), V(kPi - 0.5f, 0, 0), true},
	};
	// Output components come in z, y, x order: the turn about z in x, about y in y, about x in z.
	for (const auto &c : cases) {
		kvb_vec3 out;
		math_quat_to_euler_angles(&c.q, &out);
		EXPECT_NEAR(out.x, c.want.x, 1e-5f) << c.name;
		if (c.pm_pi_yz) {
			EXPECT_NEAR(std::fabs(out.y), kPi, 1e-5f) << c.name;
			EXPECT_NEAR(std::fabs(out.z), kPi, 1e-5f) << c.name;
		} else {
			EXPECT_NEAR(out.y, c.want.y, 1e-5f) << c.name;
			EXPECT_NEAR(out.z, c.want.z, 1e-5f) << c.name;
		}
	}
}

TEST(MathQuat, Ln)
{
	// The log of a unit quaternion is half its rotation vector. For example, 1 rad about z gives
	// (0, 0, 0.5), and -0.3 rad about (0.6, 0.8, 0) gives -0.15 times the axis.
	struct Case
	{
		const char *name;
		kvb_quat q;
		kvb_vec3 want;
		float tol;
	} cases[] = {
	    {"identity", kIdentity, V(0, 0, 0), 0},
	    {"1 rad about z", AxisAngle(1.0f, V(0, 0, 1)), V(0, 0, 0.5f), 1e-6f},
	    {"pi about x", Q(1, 0, 0, 0), V(kPi / 2, 0, 0), 1e-6f},
	    {"2 rad about y", AxisAngle(2.0f, V(0, 1, 0)), V(0, 1.0f, 0), 1e-6f},
	    // Small enough for the series branch.
	    {"1e-4 rad about x", AxisAngle(1e-4f, V(1, 0, 0)), V(5e-5f, 0, 0), 1e-10f},
	    {"-0.3 rad about (0.6,0.8,0)", AxisAngle(-0.3f, V(0.6f, 0.8f, 0)), V(-0.09f, -0.12f, 0), 1e-6f},
	};
	for (const auto &c : cases) {
		kvb_vec3 out;
		math_quat_ln(&c.q, &out);
		ExpectVec3Near(out, c.want, c.tol, c.name);
	}
}

/*
 * Poses.
 */

TEST(MathPose, Transform)
{
	const kvb_pose a = {AxisAngle(kPi / 2, V(0, 0, 1)), V(1, 0, 0)};
	const kvb_pose b = {AxisAngle(kPi / 2, V(1, 0, 0)), V(1, 2, 3)};
	// Position: a.p + Rz90 (1, 2, 3) = (1, 0, 0) + (-2, 1, 3).
	const kvb_vec3 want_pos = V(-1, 1, 3);
	kvb_quat want_q;
	math_quat_multiply(&a.orientation, &b.orientation, &want_q);

	kvb_pose out;
	math_pose_transform(&a, &b, &out);
	ExpectVec3Near(out.position, want_pos, 1e-6f, "separate out");
	ExpectQuatNear(out.orientation, want_q, 1e-6f, "separate out");

	// A point of b's child space lands where applying b then a puts it:
	// (0, 1, 0) -> b: Rx90 -> (0, 0, 1) + (1, 2, 3) = (1, 2, 4)
	//           -> a: Rz90 -> (-2, 1, 4) + (1, 0, 0) = (-1, 1, 4).
	kvb_vec3 p = V(0, 1, 0), mapped;
	math_quat_rotate_vec3(&out.orientation, &p, &mapped);
	math_vec3_add(&out.position, &mapped);
	ExpectVec3Near(mapped, V(-1, 1, 4), 1e-6f, "point through a o b");

	// The output may alias either input, and both give the same position as separate storage.
	kvb_pose alias_a = a;
	math_pose_transform(&alias_a, &b, &alias_a);
	ExpectVec3Near(alias_a.position, want_pos, 1e-6f, "out aliases a");
	kvb_pose alias_b = b;
	math_pose_transform(&a, &alias_b, &alias_b);
	ExpectVec3Near(alias_b.position, want_pos, 1e-6f, "out aliases b");
}

TEST(MathPose, Invert)
{
	// The inverse's position is -(R^T p) and its orientation is the conjugate. exact_orientation
	// cases also fix the quaternion's sign; the rest accept either sign.
	struct Case
	{
		const char *name;
		kvb_pose pose;
		kvb_pose want; // orientation compared up to sign unless w_positive
		bool exact_orientation;
	} cases[] = {
	    {"negative identity becomes positive", {Q(0, 0, 0, -1), V(0, 0, 0)}, {Q(0, 0, 0, 1), V(0, 0, 0)}, true},
	    {"translation only", {kIdentity, V(1, 2, 3)}, {kIdentity, V(-1, -2, -3)}, true},
	    // R^T of Rz90 takes (1, 2, 3) to (2, -1, 3).
	    {"90 about z", {AxisAngle(kPi / 2, V(0, 0, 1)), V(1, 2, 3)}, {Q(0, 0, -kS45, kS45), V(-2, 1, -3)}, true},
	    // Trace -1: the largest-diagonal branch.
	    {"180 about x", {Q(1, 0, 0, 0), V(0, 1, 0)}, {Q(1, 0, 0, 0), V(0, 1, 0)}, false},
	    // R^T of Ry170 takes (1, 0, 0) to (cos 170, 0, sin 170).
	    {"170 about y",
	     {AxisAngle(170 * kPi / 180, V(0, 1, 0)), V(1, 0, 0)},
	     {AxisAngle(-170 * kPi / 180, V(0, 1, 0)), V(-std::cos(170 * kPi / 180), 0, -std::sin(170 * kPi / 180))},
	     false},
	};
	for (const auto &c : cases) {
		kvb_pose out;
		math_pose_invert(&c.pose, &out);
		ExpectVec3Near(out.position, c.want.position, 1e-6f, c.name);
		if (c.exact_orientation) {
			ExpectQuatNear(out.orientation, c.want.orientation, 1e-6f, c.name);
		} else {
			ExpectSameRotation(out.orientation, c.want.orientation, 1e-6f, c.name);
		}

		// pose o inverse is the identity.
		kvb_pose round;
		// Composing a pose with its inverse must give zero translation and the identity rotation
		// up to sign.
		math_pose_transform(&c.pose, &out, &round);
		ExpectVec3Near(round.position, V(0, 0, 0), 1e-6f, std::string(c.name) + " round trip");
		ExpectSameRotation(round.orientation, kIdentity, 1e-6f, std::string(c.name) + " round trip");

		// In place, out aliases the input and must match the separate result with zero tolerance.
		kvb_pose inplace = c.pose;
		math_pose_invert(&inplace, &inplace);
		ExpectVec3Near(inplace.position, out.position, 0, std::string(c.name) + " in place");
	}
}

TEST(MathPose, InvertWithPositiveTraceHasPositiveW)
{
	// Orientations stored with w < 0 come back with w > 0.
	kvb_quat neg = AxisAngle(0.7f, V(0, 1, 0));
	// Negating every component keeps the rotation but stores it with w < 0. The inverse must come
	// back with w > 0, as the conjugate of the positive form.
	neg = Q(-neg.x, -neg.y, -neg.z, -neg.w);
	kvb_pose pose = {neg, V(0, 0, 0)}, out;
	math_pose_invert(&pose, &out);
	EXPECT_GT(out.orientation.w, 0.0f);
	ExpectQuatNear(out.orientation, AxisAngle(-0.7f, V(0, 1, 0)), 1e-6f, "conjugate");
}

TEST(MathRelation, Invert)
{
	kvb_space_relation rel = {};
	rel.relation_flags = 0x2B; // arbitrary: copied as is
	rel.pose = {AxisAngle(kPi / 2, V(0, 0, 1)), V(1, 2, 3)};
	rel.linear_velocity = V(1, -2, 3);
	rel.angular_velocity = V(-4, 5, -6);

	kvb_space_relation out;
	// With Rz90, rotating a velocity would swap and negate its x and y, so the expected (-1, 2,
	// -3) separates plain negation from rotation.
	math_space_relation_invert(&rel, &out);
	EXPECT_EQ(out.relation_flags, 0x2Bu);
	ExpectVec3Near(out.pose.position, V(-2, 1, -3), 1e-6f, "pose inverted");
	ExpectVec3Near(out.linear_velocity, V(-1, 2, -3), 0, "linear negated, not rotated");
	ExpectVec3Near(out.angular_velocity, V(4, -5, 6), 0, "angular negated, not rotated");
}

/*
 * Relation chains.
 */

kvb_space_relation
Rel(uint32_t flags, kvb_pose pose, kvb_vec3 lin = V(0, 0, 0), kvb_vec3 ang = V(0, 0, 0))
{
	kvb_space_relation r;
	r.relation_flags = flags;
	r.pose = pose;
	r.linear_velocity = lin;
	r.angular_velocity = ang;
	return r;
}

kvb_relation_chain
Chain(std::vector<kvb_space_relation> steps)
{
	// Copies at most KVB_RELATION_CHAIN_CAPACITY steps but records the vector's size as the count.
	// Slots not given stay zero from the {} initialiser.
	kvb_relation_chain c = {};
	for (size_t i = 0; i < steps.size() && i < KVB_RELATION_CHAIN_CAPACITY; i++) {
		c.steps[i] = steps[i];
	}
	c.step_count = (uint32_t)steps.size();
	return c;
}

// kAll sets the six low flag bits. kNoVel lacks 0x4 and 0x8, which the two-step velocity test
// treats as linear and angular velocity.
constexpr uint32_t kAll = 0x3F;
constexpr uint32_t kNoVel = 0x33; // valid and tracked, no velocities

void
ExpectInvalidRelation(const kvb_space_relation &r, const std::string &ctx)
{
	// A refused chain must still write every field: flags 0, identity orientation, zero position
	// and zero velocities.
	EXPECT_EQ(r.relation_flags, 0u) << ctx;
	ExpectQuatNear(r.pose.orientation, kIdentity, 0, ctx);
	ExpectVec3Near(r.pose.position, V(0, 0, 0), 0, ctx);
	ExpectVec3Near(r.linear_velocity, V(0, 0, 0), 0, ctx);
	ExpectVec3Near(r.angular_velocity, V(0, 0, 0), 0, ctx);
}

TEST(MathRelationChain, BrokenChainsResolveToNothing)
{
	const kvb_space_relation full = Rel(kAll, {AxisAngle(0.3f, V(0, 1, 0)), V(1, 2, 3)}, V(1, 1, 1), V(2, 2, 2));
	const kvb_space_relation garbage_no_flags = Rel(0, {Q(5, 5, 5, 5), V(9, 9, 9)}, V(9, 9, 9), V(9, 9, 9));
	// Only velocity and tracked bits, but neither orientation nor position.
	const kvb_space_relation only_velocity = Rel(0x3C, {kIdentity, V(1, 0, 0)});

	struct Case
	{
		const char *name;
		kvb_relation_chain chain;
	} cases[] = {
	    {"empty", Chain({})},
	    {"second step without flags", Chain({full, garbage_no_flags, full})},
	    {"first step without flags", Chain({garbage_no_flags})},
	    {"last step without flags", Chain({full, full, full, garbage_no_flags})},
	    {"step with velocity bits only", Chain({full, only_velocity})},
	};
	for (const auto &c : cases) {
		kvb_space_relation out;
		// Filling out with 0xCD first means a field the resolver leaves unwritten cannot pass as
		// the expected zero.
		std::memset(&out, 0xCD, sizeof(out));
		math_relation_chain_resolve(&c.chain, &out);
		ExpectInvalidRelation(out, c.name);
	}

	// Steps past the count are not looked at.
	kvb_relation_chain short_chain = Chain({full, full, garbage_no_flags});
	// Only the first two steps count, so the unflagged third is ignored and the result keeps kAll.
	short_chain.step_count = 2;
	kvb_space_relation out;
	math_relation_chain_resolve(&short_chain, &out);
	EXPECT_EQ(out.relation_flags, kAll);
}

TEST(MathRelationChain, CountBeyondCapacityIsRefused)
{
	// Every slot holds a valid step, so only the count decides the outcome: one past capacity is
	// refused outright.
	kvb_relation_chain chain = {};
	for (auto &s : chain.steps) {
		s = Rel(kNoVel, {kIdentity, V(1, 0, 0)});
	}
	chain.step_count = KVB_RELATION_CHAIN_CAPACITY + 1;
	kvb_space_relation out;
	math_relation_chain_resolve(&chain, &out);
	ExpectInvalidRelation(out, "count 9");

	// At capacity all steps compose; each identity rotation with (1, 0, 0) adds one unit of x.
	chain.step_count = KVB_RELATION_CHAIN_CAPACITY;
	math_relation_chain_resolve(&chain, &out);
	EXPECT_EQ(out.relation_flags, kNoVel);
	ExpectVec3Near(out.pose.position, V(8, 0, 0), 1e-6f, "eight translations");
}

TEST(MathRelationChain, SingleStep)
{
	// A lone step already shows the flag rules. Orientation alone (0x1) gains the position bit,
	// with position forced to the origin. Position alone keeps identity orientation whatever was
	// stored. Bits above 0x3F are masked off.
	struct Case
	{
		const char *name;
		kvb_space_relation step;
		uint32_t want_flags;
		kvb_pose want_pose;
	} cases[] = {
	    {"orientation only counts as positioned at the origin",
	     Rel(0x1, {AxisAngle(0.5f, V(0, 0, 1)), V(7, 8, 9)}),
	     0x3,
	     {AxisAngle(0.5f, V(0, 0, 1)), V(0, 0, 0)}},
	    {"position only keeps identity orientation",
	     Rel(0x2, {Q(0.3f, 0.3f, 0.3f, 0.3f), V(1, 2, 3)}),
	     0x2,
	     {kIdentity, V(1, 2, 3)}},
	    {"bits above 5 dropped",
	     Rel(0xFFC3, {kIdentity, V(1, 0, 0)}),
	     0x3,
	     {kIdentity, V(1, 0, 0)}},
	    {"full relation unchanged",
	     Rel(kAll, {AxisAngle(-1.0f, V(1, 0, 0)), V(0, 0, -2)}),
	     kAll,
	     {AxisAngle(-1.0f, V(1, 0, 0)), V(0, 0, -2)}},
	};
	for (const auto &c : cases) {
		kvb_relation_chain chain = Chain({c.step});
		kvb_space_relation out;
		math_relation_chain_resolve(&chain, &out);
		EXPECT_EQ(out.relation_flags, c.want_flags) << c.name;
		ExpectQuatNear(out.pose.orientation, c.want_pose.orientation, 1e-6f, c.name);
		ExpectVec3Near(out.pose.position, c.want_pose.position, 1e-6f, c.name);
	}
}

TEST(MathRelationChain, FlagsAreAndedOverSteps)
{
	const kvb_pose p = {kIdentity, V(0, 0, 0)};
	struct Case
	{
		const char *name;
		uint32_t inner, outer, want;
	} cases[] = {
	    {"all and all", kAll, kAll, kAll},
	    {"untracked inner", 0x3, kAll, 0x3},
	    {"tracked orientation only outer", kAll, 0x13, 0x13},
	    {"no velocities inner", kNoVel, kAll, kNoVel},
	    {"linear velocity only inner", 0x37, kAll, 0x37},
	    {"orientation-only inner gains position, not tracking", 0x11, 0x33, 0x13},
	    {"orientation-only both", 0x1, 0x1, 0x3},
	    {"position-only outer", kAll, 0x2, 0x2},
	    {"high bits dropped", 0xC0 | kAll, 0xC0 | kAll, kAll},
	};
	// Result flags are the AND of each step's flags after the single-step rules. For example, 0x11
	// gains 0x2 to become 0x13, and 0x13 & 0x33 = 0x13; high bits 0xC0 vanish.
	for (const auto &c : cases) {
		kvb_relation_chain chain = Chain({Rel(c.inner, p), Rel(c.outer, p)});
		kvb_space_relation out;
		math_relation_chain_resolve(&chain, &out);
		EXPECT_EQ(out.relation_flags, c.want) << c.name;
	}
}

TEST(MathRelationChain, TwoStepsComposePosesAndVelocities)
{
	// Inner: at (1, 0, 0) in the middle space, moving +y, spinning about +x.
	// Outer: the middle space sits at (0, 0, 1), rotated 90 degrees about z,
	// moving +z at 0.5 and spinning about +z at 2 rad/s.
	const kvb_quat rz90 = AxisAngle(kPi / 2, V(0, 0, 1));
	const kvb_space_relation inner = Rel(kAll, {kIdentity, V(1, 0, 0)}, V(0, 1, 0), V(1, 0, 0));
	kvb_space_relation outer = Rel(kAll, {rz90, V(0, 0, 1)}, V(0, 0, 0.5f), V(0, 0, 2));

	// By hand: Rz90 (1, 0, 0) = (0, 1, 0), so the position is (0, 1, 1).
	// Linear: Rz90 (0, 1, 0) + (0, 0, 0.5) = (-1, 0, 0.5), plus the drag
	// (0, 0, 2) x (0, 1, 0) = (-2, 0, 0): (-3, 0, 0.5).
	// Angular: Rz90 (1, 0, 0) + (0, 0, 2) = (0, 1, 2).
	struct Case
	{
		const char *name;
		uint32_t inner_flags, outer_flags, want_flags;
		kvb_vec3 want_lin;
		bool check_ang;
		kvb_vec3 want_ang;
	} cases[] = {
	    {"both velocities", kAll, kAll, kAll, V(-3, 0, 0.5f), true, V(0, 1, 2)},
	    {"no angular on inner: no drag", 0x37, kAll, 0x37, V(-1, 0, 0.5f), false, V(0, 0, 0)},
	    {"no angular on outer: no drag", kAll, 0x37, 0x37, V(-1, 0, 0.5f), false, V(0, 0, 0)},
	};
	// Each case changes only flags. Clearing 0x8 on either step drops the cross-term (0, 0, 2) x
	// (0, 1, 0) and the result's 0x8 bit, and the angular velocity is then not checked.
	for (const auto &c : cases) {
		kvb_space_relation in = inner, out_step = outer;
		in.relation_flags = c.inner_flags;
		out_step.relation_flags = c.outer_flags;
		kvb_relation_chain chain = Chain({in, out_step});
		kvb_space_relation out;
		math_relation_chain_resolve(&chain, &out);
		EXPECT_EQ(out.relation_flags, c.want_flags) << c.name;
		// Orientation and position do not depend on the velocity flags.
		ExpectSameRotation(out.pose.orientation, rz90, 1e-6f, c.name);
		ExpectVec3Near(out.pose.position, V(0, 1, 1), 1e-6f, c.name);
		ExpectVec3Near(out.linear_velocity, c.want_lin, 1e-6f, c.name);
		if (c.check_ang) {
			ExpectVec3Near(out.angular_velocity, c.want_ang, 1e-6f, c.name);
		}
	}
}

TEST(MathRelationChain, ThreeStepsInnermostFirst)
{
	// Object at (0, 0, -1) in a space rotated 90 about y at (0, 2, 0), which
	// sits in a space translated by (10, 0, 0).
	// Ry90 (0, 0, -1) = (-1, 0, 0); + (0, 2, 0) = (-1, 2, 0); + (10, 0, 0).
	kvb_relation_chain chain = Chain({
	    Rel(kNoVel, {kIdentity, V(0, 0, -1)}),
	    Rel(kNoVel, {AxisAngle(kPi / 2, V(0, 1, 0)), V(0, 2, 0)}),
	    Rel(kNoVel, {kIdentity, V(10, 0, 0)}),
	});
	kvb_space_relation out;
	math_relation_chain_resolve(&chain, &out);
	// Steps run innermost first: the first entry is the object and the last is the outermost
	// space.
	EXPECT_EQ(out.relation_flags, kNoVel);
	ExpectVec3Near(out.pose.position, V(9, 2, 0), 1e-5f, "three steps");
	ExpectSameRotation(out.pose.orientation, AxisAngle(kPi / 2, V(0, 1, 0)), 1e-6f, "three steps");
}

TEST(MathRelationChain, ResultOrientationIsNormalised)
{
	// Neither step is unit. (0, 0, 0, 2) times (0, 0, 3, 0) is (0, 0, 6, 0), which must come back
	// scaled to (0, 0, 1, 0).
	kvb_relation_chain chain = Chain({
	    Rel(0x3, {Q(0, 0, 0, 2), V(0, 0, 0)}),
	    Rel(0x3, {Q(0, 0, 3, 0), V(0, 0, 0)}),
	});
	kvb_space_relation out;
	math_relation_chain_resolve(&chain, &out);
	ExpectQuatNear(out.pose.orientation, Q(0, 0, 1, 0), 1e-6f, "normalised");
}

/*
 * Matrices.
 */

kvb_matrix_4x4
ColumnMajor(std::initializer_list<float> rows_then_cols)
{
	// Written row by row for reading; stored column-major.
	kvb_matrix_4x4 m;
	int i = 0;
	for (float f : rows_then_cols) {
		// Value i goes to row i / 4, column i % 4. The fourth value, at row 0, column 3, lands in
		// v[12], the x translation.
		int r = i / 4, c = i % 4;
		m.v[4 * c + r] = f;
		i++;
	}
	return m;
}

void
ExpectMatNear(const kvb_matrix_4x4 &got, const kvb_matrix_4x4 &want, float tol, const std::string &ctx)
{
	for (int i = 0; i < 16; i++) {
		EXPECT_NEAR(got.v[i], want.v[i], tol) << ctx << " element " << i;
	}
}

kvb_vec3
Apply(const kvb_matrix_4x4 &m, kvb_vec3 p, float *out_w = nullptr)
{
	// Multiplies m by (x, y, z, 1) in column-major form. The w component goes to out_w so callers
	// can check it or divide by it.
	float r[4];
	for (int i = 0; i < 4; i++) {
		r[i] = m.v[i] * p.x + m.v[4 + i] * p.y + m.v[8 + i] * p.z + m.v[12 + i];
	}
	if (out_w != nullptr) {
		*out_w = r[3];
	}
	return V(r[0], r[1], r[2]);
}

TEST(MathMat4, MultiplyOrder)
{
	// t translates by (1, 2, 3) and s scales by (2, 3, 4).
	const kvb_matrix_4x4 t = ColumnMajor({1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1});
	const kvb_matrix_4x4 s = ColumnMajor({2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1});
	struct Case
	{
		const char *name;
		kvb_matrix_4x4 a, b, want;
	} cases[] = {
	    // Scale first, then translate: translation untouched.
	    {"T S", t, s, ColumnMajor({2, 0, 0, 1, 0, 3, 0, 2, 0, 0, 4, 3, 0, 0, 0, 1})},
	    // Translate first, then scale: translation scaled.
	    {"S T", s, t, ColumnMajor({2, 0, 0, 2, 0, 3, 0, 6, 0, 0, 4, 12, 0, 0, 0, 1})},
	    {"general",
	     ColumnMajor({1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}),
	     ColumnMajor({1, 0, 0, 0, 3, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}),
	     ColumnMajor({7, 2, 0, 0, 3, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})},
	};
	// In the general case, a's 2 at (0, 1) meets b's 3 at (1, 0), so (a b) at (0, 0) is 1 + 2 * 3
	// = 7.
	for (const auto &c : cases) {
		kvb_matrix_4x4 out;
		math_mat4_multiply(&c.a, &c.b, &out);
		ExpectMatNear(out, c.want, 1e-6f, c.name);
		kvb_matrix_4x4 alias = c.a;
		// Aliasing out with a must give the same product.
		math_mat4_multiply(&alias, &c.b, &alias);
		ExpectMatNear(alias, c.want, 1e-6f, std::string(c.name) + " out aliases a");
	}
}

TEST(MathMat4, Invert)
{
	const kvb_matrix_4x4 m = ColumnMajor({2, 0, 1, 3, 1, 3, 0, -1, 0, 1, 4, 2, 0, 0, 0, 1});
	kvb_matrix_4x4 inv, prod;
	math_mat4_invert(&m, &inv);
	// M times its computed inverse must give the identity within 1e-5, allowing for rounding
	// through the determinant.
	math_mat4_multiply(&m, &inv, &prod);
	ExpectMatNear(prod, ColumnMajor({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), 1e-5f, "M inv(M)");

	// Hand-inverted: a scale-translation.
	const kvb_matrix_4x4 st = ColumnMajor({2, 0, 0, 4, 0, 4, 0, -8, 0, 0, 0.5f, 1, 0, 0, 0, 1});
	// The inverse scales are 0.5, 0.25 and 2, and the translation is -(4 / 2, -8 / 4, 1 / 0.5) =
	// (-2, 2, -2).
	math_mat4_invert(&st, &inv);
	ExpectMatNear(inv, ColumnMajor({0.5f, 0, 0, -2, 0, 0.25f, 0, 2, 0, 0, 2, -2, 0, 0, 0, 1}), 1e-6f,
	              "scale-translation");

	// A projective matrix, where row 3 matters.
	const kvb_matrix_4x4 p = ColumnMajor({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -1, 1});
	math_mat4_invert(&p, &inv);
	ExpectMatNear(inv, ColumnMajor({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1}), 1e-6f, "projective");

	// Row 1 is twice row 0, so the determinant is 0 and 1 / det is infinite. The test only asks
	// that some element be non-finite.
	const kvb_matrix_4x4 singular = ColumnMajor({1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 0, 0, 0, 0, 1});
	math_mat4_invert(&singular, &inv);
	bool any_non_finite = false;
	for (float f : inv.v) {
		any_non_finite |= !std::isfinite(f);
	}
	EXPECT_TRUE(any_non_finite) << "singular matrix";
}

TEST(MathMat4, FromPoseScale)
{
	const kvb_pose pose = {AxisAngle(kPi / 2, V(0, 0, 1)), V(1, 2, 3)};
	const kvb_vec3 scale = V(2, 3, 4);
	kvb_matrix_4x4 m;
	math_mat4_from_pose_scale(&pose, &scale, &m);
	// Columns: Rz90 x * 2 = (0, 2, 0); Rz90 y * 3 = (-3, 0, 0); z * 4.
	ExpectMatNear(m, ColumnMajor({0, -3, 0, 1, 2, 0, 0, 2, 0, 0, 4, 3, 0, 0, 0, 1}), 1e-6f, "T R S");

	// A model point (1, 1, 1) -> scaled (2, 3, 4) -> rotated (-3, 2, 4) ->
	// translated (-2, 4, 7).
	float w;
	ExpectVec3Near(Apply(m, V(1, 1, 1), &w), V(-2, 4, 7), 1e-6f, "point");
	// The bottom row is (0, 0, 0, 1), so w comes out exactly 1.
	EXPECT_EQ(w, 1.0f);
}

TEST(MathMat4, ViewFromPose)
{
	struct Case
	{
		const char *name;
		kvb_pose pose;
	} cases[] = {
	    {"translation", {kIdentity, V(1, 2, 3)}},
	    {"rotation and translation", {AxisAngle(0.8f, V(0.6f, 0, 0.8f)), V(-1, 0.5f, 2)}},
	};
	for (const auto &c : cases) {
		kvb_matrix_4x4 view;
		math_mat4_view_from_pose(&c.pose, &view);
		// A view matrix for a rigid pose keeps (0, 0, 0, 1) as its last row.
		EXPECT_EQ(view.v[3], 0.0f) << c.name;
		EXPECT_EQ(view.v[7], 0.0f) << c.name;
		EXPECT_EQ(view.v[11], 0.0f) << c.name;
		EXPECT_EQ(view.v[15], 1.0f) << c.name;
		// The pose's own origin is the view origin, and a point one unit
		// along the pose's -z lies at (0, 0, -1) in view space.
		ExpectVec3Near(Apply(view, c.pose.position), V(0, 0, 0), 1e-6f, c.name);
		kvb_vec3 fwd = V(0, 0, -1), world_fwd;
		math_quat_rotate_vec3(&c.pose.orientation, &fwd, &world_fwd);
		math_vec3_add(&c.pose.position, &world_fwd);
		ExpectVec3Near(Apply(view, world_fwd), V(0, 0, -1), 1e-6f, c.name);
	}
	kvb_pose t = {kIdentity, V(1, 2, 3)};
	kvb_matrix_4x4 view;
	math_mat4_view_from_pose(&t, &view);
	// With identity orientation the view is a pure translation by -position.
	ExpectMatNear(view, ColumnMajor({1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, -3, 0, 0, 0, 1}), 0, "translation only");
}

TEST(MathProjection, Elements)
{
	// q is 45 degrees, whose tangent is 1, so the symmetric field spans tangents -1 to 1.
	const float q = kPi / 4;
	struct Case
	{
		const char *name;
		kvb_fov fov;
		bool flip;
		float e0, e5, e8, e9;
	} cases[] = {
	    {"symmetric 45", {-q, q, q, -q}, false, 1, 1, 0, 0},
	    {"symmetric 45 flipped", {-q, q, q, -q}, true, 1, -1, 0, 0},
	    // tan: left -0.5, right 1, up 0.8, down -0.4.
	    {"asymmetric", {std::atan(-0.5f), std::atan(1.0f), std::atan(0.8f), std::atan(-0.4f)}, false, 2 / 1.5f,
	     2 / 1.2f, 0.5f / 1.5f, 0.4f / 1.2f},
	    {"asymmetric flipped", {std::atan(-0.5f), std::atan(1.0f), std::atan(0.8f), std::atan(-0.4f)}, true,
	     2 / 1.5f, -2 / 1.2f, 0.5f / 1.5f, -0.4f / 1.2f},
	};
	// Asymmetric terms: e0 = 2 / (1 + 0.5), e5 = 2 / (0.8 + 0.4), e8 = (1 - 0.5) / 1.5, e9 = (0.8
	// - 0.4) / 1.2. Flipping negates only e5 and e9.
	for (const auto &c : cases) {
		kvb_matrix_4x4 m;
		if (c.flip) {
			math_mat4_projection_from_fov_flip_y(&c.fov, 0.05f, &m);
		} else {
			math_mat4_projection_from_fov(&c.fov, 0.05f, &m);
		}
		for (int i = 0; i < 16; i++) {
			// Every element not named in the switch must be zero, including v[10] and v[15].
			float want = 0;
			switch (i) {
			case 0: want = c.e0; break;
			case 5: want = c.e5; break;
			case 8: want = c.e8; break;
			case 9: want = c.e9; break;
			case 11: want = -1; break;
			case 14: want = 0.05f; break;
			default: want = 0; break;
			}
			EXPECT_NEAR(m.v[i], want, 1e-6f) << c.name << " element " << i;
		}
	}
}

TEST(MathProjection, EdgesOfTheFovMapToTheClipEdgesAndDepthIsReversed)
{
	// Tangents: left -0.5, right 1, up 0.8, down -0.4.
	const kvb_fov fov = {std::atan(-0.5f), std::atan(1.0f), std::atan(0.8f), std::atan(-0.4f)};
	const float n = 0.1f;
	kvb_matrix_4x4 m, mf;
	math_mat4_projection_from_fov(&fov, n, &m);
	math_mat4_projection_from_fov_flip_y(&fov, n, &mf);

	struct Case
	{
		const char *name;
		kvb_vec3 p; // view space
		float ndc_x, ndc_y, depth;
	} cases[] = {
	    // The view axis sits a third of the way off centre in both
	    // directions: (1 - 0.5) / 1.5 and (0.8 - 0.4) / 1.2.
	    {"right edge at 2 m", V(2.0f, 0, -2), 1, -1.0f / 3, n / 2},
	    {"left edge at 1 m", V(-0.5f, 0, -1), -1, -1.0f / 3, n / 1},
	    {"top edge at near", V(0, 0.8f * n, -n), -1.0f / 3, 1, 1},
	    {"bottom edge at 4 m", V(0, -0.4f * 4, -4), -1.0f / 3, -1, n / 4},
	};
	// Clip w is -z and depth is near / -z, so the near plane gives 1 and points at 2 m and 4 m
	// give n / 2 and n / 4.
	for (const auto &c : cases) {
		float w;
		kvb_vec3 clip = Apply(m, c.p, &w);
		EXPECT_NEAR(w, -c.p.z, 1e-6f) << c.name;
		EXPECT_NEAR(clip.x / w, c.ndc_x, 1e-5f) << c.name;
		EXPECT_NEAR(clip.y / w, c.ndc_y, 1e-5f) << c.name;
		EXPECT_NEAR(clip.z / w, c.depth, 1e-6f) << c.name;

		kvb_vec3 clip_f = Apply(mf, c.p, &w);
		EXPECT_NEAR(clip_f.x / w, c.ndc_x, 1e-5f) << c.name << " flipped";
		// The flipped matrix mirrors only y; x and depth match the unflipped one.
		EXPECT_NEAR(clip_f.y / w, -c.ndc_y, 1e-5f) << c.name << " flipped";
		EXPECT_NEAR(clip_f.z / w, c.depth, 1e-6f) << c.name << " flipped";
	}
}

/*
 * Sample ring.
 */

TEST(MathFilterFifo, AgeIndexZeroIsNewest)
{
	kvb_vec3 samples[3] = {V(0, 0, 0), V(1, 1, 1), V(2, 2, 2)};
	int64_t stamps[3] = {100, 200, 300};
	// With num 3 and latest 1, age i reads slot (1 + i) % 3, so ages 0, 1 and 2 read slots 1, 2
	// and 0, with stamps 200, 300 and 100.
	ff_vec3_f32 ff = {3, 1, samples, stamps};
	EXPECT_EQ(ff_vec3_f32_get_num(&ff), 3u);

	struct Case
	{
		uint64_t index;
		bool ok;
		float value;
		int64_t stamp;
	} cases[] = {
	    {0, true, 1, 200}, {1, true, 2, 300}, {2, true, 0, 100}, {3, false, -7, -7}, {1000, false, -7, -7},
	};
	for (const auto &c : cases) {
		// Outputs are preset to -7 so a refused read can be seen to leave them untouched.
		kvb_vec3 v = V(-7, -7, -7);
		int64_t t = -7;
		EXPECT_EQ(ff_vec3_f32_get(&ff, c.index, &v, &t), c.ok) << "index " << c.index;
		EXPECT_EQ(v.x, c.value) << "index " << c.index;
		EXPECT_EQ(t, c.stamp) << "index " << c.index;
	}

	// With num 0 the bounds check fails for every index before the modulo, so no division by zero
	// occurs.
	ff_vec3_f32 empty = {0, 0, samples, stamps};
	kvb_vec3 v;
	int64_t t;
	EXPECT_FALSE(ff_vec3_f32_get(&empty, 0, &v, &t));
}

} // namespace

// Test support of the keyboard-and-mouse devices: the three devices on a
// scripted clock.
#pragma once

#include "qwerty_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace qwerty_test {

// The scripted clock every fixture installs.
inline int64_t g_now = 1000000000;

// Tests move time only by assigning g_now, so every pose poll and input update sees exactly that
// value.
inline int64_t
scripted_now()
{
	return g_now;
}

class devices : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		// The clock is reset before the devices are created, so each run of SetUp starts at the
		// same time. This includes the reruns inside table loops.
		g_now = 1000000000;
		qwerty_set_clock(scripted_now);
		// A fatal assertion here ends SetUp, and gtest then skips the test body, so tests may
		// assume that all three devices exist.
		ASSERT_EQ(qwerty_create_devices(U_LOGGING_WARN, &hmd_dev, &left_dev, &right_dev), KVB_SUCCESS);
		ASSERT_NE(hmd_dev, nullptr);
		// The list calls below always receive the head, left, right order with a count of 3.
		list[0] = hmd_dev;
		list[1] = left_dev;
		list[2] = right_dev;
	}

	void
	TearDown() override
	{
		// The controllers are destroyed before the head. The clock and the bridge-relay flag are
		// then cleared so they do not carry into the next test or the next table case.
		kvb_device_destroy(&left_dev);
		kvb_device_destroy(&right_dev);
		kvb_device_destroy(&hmd_dev);
		qwerty_set_clock(nullptr);
		qwerty_set_bridge_relay_active(false);
	}

public:
	qwerty_device *
	hmd() const
	{
		return qwerty_device_cast(hmd_dev);
	}
	qwerty_controller *
	left() const
	{
		return qwerty_controller_cast(left_dev);
	}
	qwerty_controller *
	right() const
	{
		return qwerty_controller_cast(right_dev);
	}
	qwerty_system *
	sys() const
	{
		return hmd()->sys;
	}

	// This uses EXPECT rather than ASSERT, so a failed query still returns the zero-initialised
	// relation and the caller goes on. The time argument is 0.
	kvb_space_relation
	pose_of(kvb_device *xdev, uint32_t name = KVB_INPUT_GENERIC_HEAD_POSE) const
	{
		kvb_space_relation rel{};
		EXPECT_EQ(kvb_device_get_tracked_pose(xdev, name, 0, &rel), KVB_SUCCESS);
		return rel;
	}

	kvb_device *hmd_dev = nullptr;
	kvb_device *left_dev = nullptr;
	kvb_device *right_dev = nullptr;
	kvb_device *list[3] = {};
};

// For q = (0, sin(θ/2), 0, cos(θ/2)), atan2 gives θ/2, which is doubled to θ. Example: a quarter
// turn has y = w ≈ 0.7071, so atan2 gives π/4 and the result is π/2. The result lies in (-2π, 2π],
// so differences compare only small turns.
inline float
yaw_of(const kvb_quat &q)
{
	// Rotation about +Y of a yaw-only quaternion.
	return 2.0f * std::atan2(q.y, q.w);
}

} // namespace qwerty_test

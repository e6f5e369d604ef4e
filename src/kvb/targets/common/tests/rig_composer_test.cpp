// The rig composer through a sequence: the keyboard-and-mouse head, the
// switch to a navigation device, an invalid stretch, a recenter and the way
// back.
#include "target_rig_composer.h"

#include "input_fakes.h"
#include "log_capture.h"
#include "qwerty_device.h"
#include "target_input_arbiter.h"
#include "u_system_devices.h"

#include <gtest/gtest.h>

using namespace input_test;

namespace {

// Fake clock handed to qwerty_set_clock. It moves only when a test advances it, so head motion
// depends only on those steps.
int64_t g_now = 5000000000;

int64_t
now()
{
	return g_now;
}

// Tolerance for comparing float positions built from sums such as walked.x + 1.
constexpr float kEps = 1e-4f;

void
expect_position(const kvb_pose &p, float x, float y, float z, const char *what)
{
	SCOPED_TRACE(what);
	EXPECT_NEAR(p.position.x, x, kEps);
	EXPECT_NEAR(p.position.y, y, kEps);
	EXPECT_NEAR(p.position.z, z, kEps);
}

// SetUp registers the three keyboard-and-mouse devices and then the navigation device with the
// arbiter, installs the arbiter, and creates the composer last, so the composer sees the complete
// device list.
class rig_composer : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		// The clock is set before the devices are created.
		qwerty_set_clock(now);
		t_input_arbiter_reset();
		usysds = u_system_devices_static_allocate();
		ASSERT_EQ(qwerty_create_devices(U_LOGGING_WARN, &q_head, &q_left, &q_right), KVB_SUCCESS);
		add(q_head);
		add(q_left);
		add(q_right);
		// Added after the three qwerty devices; nav_index is the slot number that the composer's
		// role-change log line reports.
		nav = make_device("Puck", KVB_DEVICE_TYPE_NAVIGATION, 20, true);
		nav_index = add(&nav->base);
		t_input_arbiter_note_provider(&provider.iface, provider.context(), 100, nullptr, nullptr);
		kvb_device *created[] = {&nav->base};
		t_input_arbiter_note_provider_navigation(created, 1);
		t_input_arbiter_note_qwerty(q_left, q_right);
		// Presence starts at 0, so the rig begins on the keyboard-and-mouse head until
		// set_presence changes it.
		provider.presence = 0;
		t_input_arbiter_install(&usysds->base);
		composer = t_rig_composer_create(q_head, &usysds->base, nullptr);
		ASSERT_NE(composer, nullptr);
	}

	void
	TearDown() override
	{
		// Teardown runs in reverse order: the composer goes before the system devices it was
		// created on, and the arbiter and clock are reset so the next test starts fresh.
		kvb_device_destroy(&composer);
		kvb_system_devices *xsysd = &usysds->base;
		kvb_system_devices_destroy(&xsysd);
		t_input_arbiter_reset();
		qwerty_set_clock(nullptr);
	}

	int32_t
	add(kvb_device *xdev)
	{
		// Stores the device in the next free slot and returns that slot's index.
		usysds->base.xdevs[usysds->base.xdev_count] = xdev;
		return (int32_t)usysds->base.xdev_count++;
	}

	kvb_pose
	rig(int64_t at = 0)
	{
		kvb_space_relation rel{};
		// Every rig query must succeed. The pose is returned even if an expectation fails, so the
		// later checks still run and report.
		EXPECT_EQ(kvb_device_get_tracked_pose(composer, KVB_INPUT_GENERIC_HEAD_POSE, at, &rel), KVB_SUCCESS);
		EXPECT_EQ(rel.relation_flags & 0x33u, 0x33u);
		return rel.pose;
	}

	void
	set_presence(int32_t presence)
	{
		// Polling once right away makes the arbiter take the new presence before the next rig
		// query.
		provider.presence = presence;
		t_input_arbiter_poll_once();
	}

	u_system_devices_static *usysds = nullptr;
	kvb_device *q_head = nullptr, *q_left = nullptr, *q_right = nullptr;
	fake_provider provider{"navi"};
	fake_device *nav = nullptr;
	int32_t nav_index = -1;
	kvb_device *composer = nullptr;
};

TEST_F(rig_composer, Sequence)
{
	log_capture logs;
	// The head starts at the nominal viewer position.
	expect_position(rig(), 0, 1.6f, 0.6f, "keyboard-and-mouse head");
	qwerty_set_device_flag(qwerty_device_cast(q_head), QWERTY_RIGHT, true);
	// One clock step with the right key held moves the head; only the sign of x is checked.
	g_now += QWERTY_STEP_NS;
	const kvb_pose walked = rig();
	EXPECT_GT(walked.position.x, 0.0f);
	qwerty_set_device_flag(qwerty_device_cast(q_head), QWERTY_RIGHT, false);

	// The navigation device appears somewhere else: the rig keeps its pose.
	nav->pose.position = {5, 5, 5};
	// The device is at (5,5,5) when it appears, and the rig stays at the walked pose.
	set_presence(2);
	expect_position(rig(), walked.position.x, 1.6f, 0.6f, "switch without a jump");
	EXPECT_EQ(logs.count_containing("Rig composer: rig role -1 -> " + std::to_string(nav_index) + " ('Puck')"), 1u);
	// Then it follows the device's relative motion.
	nav->pose.position = {6, 5, 4};
	// The device moved from (5,5,5) to (6,5,4), a change of (+1,0,-1). Added to the rig at
	// (walked.x, 1.6, 0.6), it gives (walked.x+1, 1.6, -0.4).
	expect_position(rig(), walked.position.x + 1, 1.6f, -0.4f, "relative motion");

	// Invalid for a while: the rig holds; valid again elsewhere: no jump.
	nav->valid = false;
	nav->pose.position = {100, 100, 100};
	expect_position(rig(), walked.position.x + 1, 1.6f, -0.4f, "held while invalid");
	nav->valid = true;
	expect_position(rig(), walked.position.x + 1, 1.6f, -0.4f, "resumed without a jump");
	nav->pose.position = {100, 101, 100};
	// After resuming at (100,100,100), a y change of +1 gives 1.6 + 1 = 2.6. This shows the
	// reference was re-anchored at the resumed pose, not at the old one.
	expect_position(rig(), walked.position.x + 1, 2.6f, -0.4f, "moving again");

	// A recenter pressed at t = 2000 applies at the first request reaching it.
	kvb_input *recenter = &nav->base.inputs[1];
	// The press carries its own timestamp, so whether it applies depends on the time passed to
	// rig, not on the fake clock.
	recenter->value.boolean = true;
	recenter->timestamp = 2000;
	expect_position(rig(1000), walked.position.x + 1, 2.6f, -0.4f, "recenter not yet due");
	expect_position(rig(2000), 0, 1.6f, 0.6f, "recentered on the initial rig");
	nav->pose.position = {100, 101, 99};
	// After the recenter, z going from 100 to 99 moves the rig from 0.6 to -0.4.
	expect_position(rig(3000), 0, 1.6f, -0.4f, "following after the recenter");

	// The device goes away: the keyboard-and-mouse head continues from the
	// rig's last pose.
	set_presence(0);
	expect_position(rig(), 0, 1.6f, -0.4f, "back on the head");
	kvb_pose head{};
	kvb_device *list[] = {q_head};
	ASSERT_TRUE(qwerty_get_hmd_pose(list, 1, &head));
	expect_position(head, 0, 1.6f, -0.4f, "head moved to the rig");
}

// The composer answers only the generic head pose; any other input is rejected.
TEST_F(rig_composer, OnlyTheHeadPose)
{
	kvb_space_relation rel{};
	EXPECT_EQ(kvb_device_get_tracked_pose(composer, KVB_INPUT_GENERIC_PALM_POSE, 0, &rel),
	          KVB_ERROR_INPUT_UNSUPPORTED);
}

// A composer created without a head is still valid and reports the identity position.
TEST_F(rig_composer, WithoutAHeadTheRigStaysPut)
{
	kvb_device *lonely = t_rig_composer_create(nullptr, &usysds->base, nullptr);
	ASSERT_NE(lonely, nullptr);
	kvb_space_relation rel{};
	EXPECT_EQ(kvb_device_get_tracked_pose(lonely, KVB_INPUT_GENERIC_HEAD_POSE, 0, &rel), KVB_SUCCESS);
	expect_position(rel.pose, 0, 0, 0, "identity");
	kvb_device_destroy(&lonely);
}

} // namespace

// The in-process system, its session list and broadcast, session creation
// through the system compositor, the static system devices and probing.

#include "log_capture.h"
#include "test_system.h"
#include "u_session.h"
#include "u_system.h"
#include "u_system_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a state-change event with everything else zeroed, so that a test can push it and compare
// only the visible and focused flags on the other side.
kvb_session_event
state_event(bool visible, bool focused)
{
	// The brace-initialiser zeroes every field before the state fields are set.
	kvb_session_event xse{};
	xse.state.type = KVB_SESSION_EVENT_STATE_CHANGE;
	xse.state.visible = visible;
	xse.state.focused = focused;
	return xse;
}

/*
 * Session list and broadcast.
 */

TEST(SystemSessions, ArrayGrowsAndRemovalKeepsOrder)
{
	struct u_system *usys = u_system_init();
	ASSERT_NE(usys, nullptr);
	// A fresh system starts with room for two sessions, so the third create below has to grow the
	// array.
	EXPECT_EQ(usys->sessions.capacity, 2u);

	struct u_session *s[3];
	for (auto &us : s) {
		us = u_session_create(usys);
		ASSERT_NE(us, nullptr);
	}
	// Three adds against capacity 2 make the array grow once, to 4.
	EXPECT_EQ(usys->sessions.count, 3u);
	EXPECT_EQ(usys->sessions.capacity, 4u);

	// Removing the first session shifts the later pairs down by one rather than moving the last
	// pair into the gap, so the registration order b, c survives.
	u_session_destroy(&s[0]->base);
	ASSERT_EQ(usys->sessions.count, 2u);
	EXPECT_EQ(usys->sessions.pairs[0].xs, &s[1]->base);
	// Each list entry pairs the session with its own event sink, and broadcast delivers through
	// that sink.
	EXPECT_EQ(usys->sessions.pairs[0].xses, &s[1]->sink);
	EXPECT_EQ(usys->sessions.pairs[1].xs, &s[2]->base);
	// The slot left behind by the shift is cleared, so nothing past count still points at a
	// session.
	EXPECT_EQ(usys->sessions.pairs[2].xs, nullptr);

	// Removal works in any order; destroying the last one first and then the middle one still
	// brings count to zero.
	u_session_destroy(&s[2]->base);
	u_session_destroy(&s[1]->base);
	EXPECT_EQ(usys->sessions.count, 0u);
	u_system_fini(&usys->base);
}

TEST(SystemSessions, BroadcastReachesEverySessionOnce)
{
	struct u_system *usys = u_system_init();
	ASSERT_NE(usys, nullptr);
	struct u_session *a = u_session_create(usys);
	struct u_session *b = u_session_create(usys);

	kvb_session_event xse = state_event(true, false);
	// A push on the system's broadcast sink fans out to the sink of every registered session.
	EXPECT_EQ(kvb_session_event_sink_push(&usys->broadcast, &xse), KVB_SUCCESS);

	for (struct u_session *us : {a, b}) {
		kvb_session_event out{};
		ASSERT_EQ(kvb_session_poll_events(&us->base, &out), KVB_SUCCESS);
		EXPECT_EQ(out.type, (uint32_t)KVB_SESSION_EVENT_STATE_CHANGE);
		EXPECT_TRUE(out.state.visible);
		EXPECT_FALSE(out.state.focused);
		// The second poll reports the NONE type, which shows each session got exactly one copy and
		// its queue is now drained.
		ASSERT_EQ(kvb_session_poll_events(&us->base, &out), KVB_SUCCESS);
		EXPECT_EQ(out.type, (uint32_t)KVB_SESSION_EVENT_NONE);
	}

	// A destroyed session is off the list and no longer receives.
	u_session_destroy(&a->base);
	EXPECT_EQ(kvb_session_event_sink_push(&usys->broadcast, &xse), KVB_SUCCESS);
	// The count is 1 and not 2 because b's earlier copy was polled out above, so only the new
	// event is queued.
	EXPECT_EQ(b->events.count, 1u);

	u_session_destroy(&b->base);
	u_system_fini(&usys->base);
}

TEST(SystemSessions, DestroyingWithALiveSessionWarnsAndStillFrees)
{
	struct u_system *usys = u_system_init();
	ASSERT_NE(usys, nullptr);
	// The session is created with no system and then registered by hand, so destroying it later
	// has no system to unregister from while the system itself is finalised first.
	struct u_session *us = u_session_create(nullptr);
	u_system_add_session(usys, &us->base, &us->sink);

	log_capture capture;
	// Fini still frees the system even though a session remains; the only sign is the logged
	// warning.
	u_system_fini(&usys->base);
	EXPECT_EQ(capture.count("Number of sessions not zero, things will crash!"), 1u);

	u_session_destroy(&us->base); // not registered with a system: nothing to remove
}

TEST(SystemSessions, RemovingAnUnknownSessionIsLogged)
{
	struct u_system *usys = u_system_init();
	ASSERT_NE(usys, nullptr);
	struct u_session *us = u_session_create(nullptr);

	log_capture capture;
	// This session was never added to the system, so the list search fails and the function logs
	// the miss instead of changing the list.
	u_system_remove_session(usys, &us->base, &us->sink);
	EXPECT_EQ(capture.count("Could not find session to remove!"), 1u);

	u_session_destroy(&us->base);
	u_system_fini(&usys->base);
}

TEST(SystemProperties, NameIsPrefixedAndCut)
{
	// Each row pairs a device name with the full name the system should store after prefixing.
	struct row
	{
		std::string device_name;
		std::string expected;
	} rows[] = {
	    {"Sim 3D Display", "Halvorn: Sim 3D Display"},
	    {"", "Halvorn: "},
	    {std::string(300, 'x'), "Halvorn: " + std::string(246, 'x')},
	};
	for (const row &r : rows) {
		// The trace records the input length, which tells the three rows apart when one of them
		// fails.
		SCOPED_TRACE(r.device_name.size());
		struct u_system *usys = u_system_init();
		ASSERT_NE(usys, nullptr);
		u_system_fill_properties(usys, r.device_name.c_str());
		// Vendor id and form factor are fixed values, independent of the device name passed in.
		EXPECT_EQ(usys->base.properties.vendor_id, 42u);
		EXPECT_EQ(usys->base.properties.form_factor, 0u);
		// For the 300-character row, the 9-character prefix plus 246 x's gives 255 characters, so
		// the name is cut to fit rather than overflowing.
		EXPECT_EQ(std::string(usys->base.properties.name), r.expected);
		EXPECT_LE(strlen(usys->base.properties.name), 255u);
		u_system_fini(&usys->base);
	}
}

/*
 * Session creation.
 */

struct system_fixture : testing::Test
{
	kvb_instance *xinst = nullptr;
	kvb_system *xsys = nullptr;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	kvb_system_compositor *xsysc = nullptr;
	// Tests change config before calling make(), because the test instance reads it when it is
	// created.
	test_system::system_config config;

	// Creates the test instance, then the system together with its devices, space overseer and,
	// optionally, its system compositor. ASSERT inside a helper only returns from make(), not from
	// the test.
	void
	make(bool with_compositor = true)
	{
		ASSERT_EQ(test_system::instance_create(config, &xinst), KVB_SUCCESS);
		// Passing nullptr for the compositor slot asks for a system without a system compositor,
		// and xsysc stays null.
		ASSERT_EQ(kvb_instance_create_system(xinst, &xsys, &xsysd, &xso, with_compositor ? &xsysc : nullptr),
		          KVB_SUCCESS);
	}

	void
	TearDown() override
	{
		// Objects are destroyed in the reverse order of their creation, and the instance goes
		// last.
		kvb_syscomp_destroy(&xsysc);
		kvb_space_overseer_destroy(&xso);
		kvb_system_devices_destroy(&xsysd);
		kvb_system_destroy(&xsys);
		kvb_instance_destroy(&xinst);
	}
};

TEST_F(system_fixture, SessionWithoutCompositorOnASystemWithoutOne)
{
	make(false);
	ASSERT_EQ(xsysc, nullptr);
	kvb_session *xs = nullptr;
	kvb_session_info xsi{};
	// With a null compositor out-pointer the caller asks for no native compositor, so creation
	// succeeds even without a system compositor.
	ASSERT_EQ(kvb_system_create_session(xsys, &xsi, &xs, nullptr), KVB_SUCCESS);
	ASSERT_NE(xs, nullptr);
	EXPECT_EQ(u_system_from_base(xsys)->sessions.count, 1u);
	// No system compositor exists, so the session holds no compositor of its own either.
	EXPECT_EQ(u_session_from_base(xs)->xcn, nullptr);
	kvb_session_destroy(&xs);
	EXPECT_EQ(u_system_from_base(xsys)->sessions.count, 0u);
}

TEST_F(system_fixture, AskingForANativeCompositorWithoutASystemCompositorFails)
{
	make(false);
	log_capture capture;
	kvb_session *xs = nullptr;
	kvb_compositor_native *xcn = nullptr;
	kvb_session_info xsi{};
	// Asking for a native compositor when the system has no system compositor is refused before
	// any session is made or registered.
	EXPECT_EQ(kvb_system_create_session(xsys, &xsi, &xs, &xcn), KVB_ERROR_COMPOSITOR_NOT_SUPPORTED);
	EXPECT_EQ(xs, nullptr);
	EXPECT_EQ(u_system_from_base(xsys)->sessions.count, 0u);
	EXPECT_EQ(capture.count("No system compositor in system, can't create native compositor."), 1u);
}

TEST_F(system_fixture, CallerOwnedCompositorGetsTheSessionsEvents)
{
	make();
	kvb_session *xs = nullptr;
	kvb_compositor_native *xcn = nullptr;
	kvb_session_info xsi{};
	// A recognisable application name lets the test find it again in the bytes the system
	// compositor recorded.
	snprintf(xsi.application_name, sizeof(xsi.application_name), "app");
	ASSERT_EQ(kvb_system_create_session(xsys, &xsi, &xs, &xcn), KVB_SUCCESS);
	ASSERT_NE(xcn, nullptr);
	EXPECT_EQ(u_session_from_base(xs)->xcn, nullptr); // the caller owns it

	// The system compositor saw the session information whole.
	auto journal = test_system::system_compositor_journal(xsysc);
	ASSERT_FALSE(journal.empty());
	EXPECT_EQ(journal[0].op, "create_native_compositor");
	// The journal entry holds a byte copy of the whole session info struct the system compositor
	// received, which shows it was passed through unchanged.
	ASSERT_EQ(journal[0].bytes.size(), sizeof(kvb_session_info));
	EXPECT_STREQ(reinterpret_cast<const char *>(journal[0].bytes.data()) + 67, "app");

	// What the compositor pushes reaches the session.
	kvb_compositor *xc = &xcn->base;
	// Setting the compositor visible and focused through the system compositor must reach the
	// session's event queue as a state change.
	ASSERT_EQ(kvb_syscomp_set_state(xsysc, xc, true, true), KVB_SUCCESS);
	kvb_session_event out{};
	ASSERT_EQ(kvb_session_poll_events(xs, &out), KVB_SUCCESS);
	EXPECT_EQ(out.type, (uint32_t)KVB_SESSION_EVENT_STATE_CHANGE);
	EXPECT_TRUE(out.state.focused);

	// The caller owns the native compositor, so the test destroys it itself, before the session.
	kvb_comp_destroy(&xc);
	kvb_session_destroy(&xs);
}

TEST_F(system_fixture, SessionOwnedCompositorIsDestroyedWithTheSession)
{
	make();
	kvb_session *xs = nullptr;
	kvb_session_info xsi{};
	ASSERT_EQ(kvb_system_create_session(xsys, &xsi, &xs, nullptr), KVB_SUCCESS);
	// With no out-pointer for the compositor, the session creates and keeps its own native
	// compositor.
	ASSERT_NE(u_session_from_base(xs)->xcn, nullptr);
	test_system::state *st = test_system::instance_state(xinst);
	// The test state tracks live compositors: one exists while the session lives, and none after
	// it is destroyed.
	EXPECT_EQ(test_system::state_compositors(st).size(), 1u);

	kvb_session_destroy(&xs);
	EXPECT_TRUE(test_system::state_compositors(st).empty());
	EXPECT_EQ(u_system_from_base(xsys)->sessions.count, 0u);
}

TEST_F(system_fixture, FailedCompositorCreationLeavesNoSession)
{
	for (bool caller_owned : {true, false}) {
		SCOPED_TRACE(caller_owned ? "caller-owned compositor" : "session-owned compositor");
		// The test system compositor is set to fail creation with a Vulkan error, and that error
		// must come back unchanged from session creation.
		config.create_native_compositor_result = KVB_ERROR_VULKAN;
		make();
		kvb_session *xs = nullptr;
		kvb_compositor_native *xcn = nullptr;
		kvb_session_info xsi{};
		// The loop runs both the caller-owned path (an out-pointer) and the session-owned path
		// (nullptr); in both, the out-parameters stay null and nothing is registered.
		EXPECT_EQ(kvb_system_create_session(xsys, &xsi, &xs, caller_owned ? &xcn : nullptr), KVB_ERROR_VULKAN);
		EXPECT_EQ(xs, nullptr);
		EXPECT_EQ(xcn, nullptr);
		EXPECT_EQ(u_system_from_base(xsys)->sessions.count, 0u);
		// TearDown is called by hand so that the next make() starts from a fresh instance; the
		// framework calls TearDown once more after the test ends.
		TearDown();
	}
}

/*
 * Static system devices.
 */

struct feature_device
{
	// base must stay the first member, because the callbacks receive a kvb_device pointer and cast
	// it back to the enclosing feature_device.
	kvb_device base;
	// Every device records into the same vector, so the order of calls across devices can be
	// checked.
	std::vector<std::string> *calls;
	// The value every begin and end callback returns; a test can set it to make one device fail.
	kvb_result result;
};

// Appends "<name> begin <feature>" to the shared log and returns the device's configured result.
kvb_result
record_begin(kvb_device *xdev, uint32_t type)
{
	auto *d = reinterpret_cast<feature_device *>(xdev);
	d->calls->push_back(std::string(xdev->str) + " begin " + std::to_string(type));
	return d->result;
}

kvb_result
record_end(kvb_device *xdev, uint32_t type)
{
	auto *d = reinterpret_cast<feature_device *>(xdev);
	d->calls->push_back(std::string(xdev->str) + " end " + std::to_string(type));
	return d->result;
}

// The devices live in the fixture's array, so destroying the system devices must not free them.
void
no_destroy(kvb_device *xdev)
{}

struct devices_fixture : testing::Test
{
	std::vector<std::string> calls;
	feature_device dev[3]{};
	struct u_system_devices_static *usysds = nullptr;

	void
	SetUp() override
	{
		const char *names[3] = {"eyes", "left", "right"};
		for (int i = 0; i < 3; i++) {
			dev[i].calls = &calls;
			dev[i].result = KVB_SUCCESS;
			// Each device's string is the name that shows up in the call log.
			snprintf(dev[i].base.str, sizeof(dev[i].base.str), "%s", names[i]);
			dev[i].base.begin_feature = record_begin;
			dev[i].base.end_feature = record_end;
			dev[i].base.destroy = no_destroy;
		}
		usysds = u_system_devices_static_allocate();
		ASSERT_NE(usysds, nullptr);
		kvb_system_devices *xsysd = &usysds->base;
		for (int i = 0; i < 3; i++) {
			xsysd->xdevs[i] = &dev[i].base;
		}
		xsysd->xdev_count = 3;
		// Roles are plain pointers into dev[], and the feature calls find their devices through
		// these roles.
		xsysd->static_roles.eyes = &dev[0].base;
		// The same device in both left roles, two different right ones.
		xsysd->static_roles.hand_tracking.unobstructed.left = &dev[1].base;
		xsysd->static_roles.hand_tracking.conforming.left = &dev[1].base;
		xsysd->static_roles.hand_tracking.unobstructed.right = &dev[2].base;
		// dev[0] is the eyes device and also fills the conforming right-hand role, so the
		// right-hand feature reaches two distinct devices.
		xsysd->static_roles.hand_tracking.conforming.right = &dev[0].base;
	}

	void
	TearDown() override
	{
		kvb_system_devices *xsysd = &usysds->base;
		kvb_system_devices_destroy(&xsysd);
	}
};

TEST_F(devices_fixture, OnlyFirstAndLastUserReachTheDevices)
{
	kvb_system_devices *xsysd = &usysds->base;
	// Only the first increment calls the eyes device, and the number in the log is the feature
	// value it was passed.
	EXPECT_EQ(kvb_system_devices_feature_inc(xsysd, KVB_DEVICE_FEATURE_EYE_TRACKING), KVB_SUCCESS);
	EXPECT_EQ(kvb_system_devices_feature_inc(xsysd, KVB_DEVICE_FEATURE_EYE_TRACKING), KVB_SUCCESS);
	EXPECT_EQ(calls, std::vector<std::string>({"eyes begin 2"}));
	EXPECT_EQ(kvb_system_devices_feature_dec(xsysd, KVB_DEVICE_FEATURE_EYE_TRACKING), KVB_SUCCESS);
	EXPECT_EQ(calls.size(), 1u);
	// Only the decrement that brings the count back to zero ends the feature on the device.
	EXPECT_EQ(kvb_system_devices_feature_dec(xsysd, KVB_DEVICE_FEATURE_EYE_TRACKING), KVB_SUCCESS);
	EXPECT_EQ(calls, std::vector<std::string>({"eyes begin 2", "eyes end 2"}));
}

TEST_F(devices_fixture, HandTrackingCallsEachDistinctDeviceOnce)
{
	kvb_system_devices *xsysd = &usysds->base;
	EXPECT_EQ(kvb_system_devices_feature_inc(xsysd, KVB_DEVICE_FEATURE_HAND_TRACKING_LEFT), KVB_SUCCESS);
	EXPECT_EQ(kvb_system_devices_feature_inc(xsysd, KVB_DEVICE_FEATURE_HAND_TRACKING_RIGHT), KVB_SUCCESS);
	// For the left hand, the unobstructed and conforming roles hold the same device, so it is
	// asked once; for the right hand, unobstructed (right) is asked before conforming (eyes).
	EXPECT_EQ(calls, std::vector<std::string>({"left begin 0", "right begin 1", "eyes begin 1"}));
}

TEST_F(devices_fixture, FailuresAndUnknownFeatures)
{
	kvb_system_devices *xsysd = &usysds->base;
	// Feature values with no role mapping are rejected, and no device is called.
	EXPECT_EQ(kvb_system_devices_feature_inc(xsysd, 3), KVB_ERROR_FEATURE_NOT_SUPPORTED);
	EXPECT_EQ(kvb_system_devices_feature_dec(xsysd, 7), KVB_ERROR_FEATURE_NOT_SUPPORTED);
	EXPECT_TRUE(calls.empty());

	// The first device fails: the second is not asked, the failure returned.
	dev[2].result = KVB_ERROR_FEATURE_NOT_SUPPORTED;
	// dev[2] is asked first for the right hand; its failure stops the loop before dev[0], and that
	// error is returned.
	EXPECT_EQ(kvb_system_devices_feature_inc(xsysd, KVB_DEVICE_FEATURE_HAND_TRACKING_RIGHT),
	          KVB_ERROR_FEATURE_NOT_SUPPORTED);
	EXPECT_EQ(calls, std::vector<std::string>({"right begin 1"}));
	// The count stays raised: a second user does not retry the devices.
	EXPECT_EQ(kvb_system_devices_feature_inc(xsysd, KVB_DEVICE_FEATURE_HAND_TRACKING_RIGHT), KVB_SUCCESS);
	// The second increment only raises the count, so no new device call is made.
	EXPECT_EQ(calls.size(), 1u);

	// Without an eyes device eye tracking is not supported.
	xsysd->static_roles.eyes = nullptr;
	// A null eyes role makes eye tracking unsupported.
	EXPECT_EQ(kvb_system_devices_feature_inc(xsysd, KVB_DEVICE_FEATURE_EYE_TRACKING), KVB_ERROR_FEATURE_NOT_SUPPORTED);
}

TEST_F(devices_fixture, FinalizedRolesAreIndicesIntoTheDeviceList)
{
	feature_device outsider{};
	// dev[2] and dev[1] are given as the left and right roles, and outsider as the gamepad role;
	// outsider is not in xdevs.
	u_system_devices_static_finalize(usysds, &dev[2].base, &dev[1].base, &outsider.base);
	kvb_system_roles roles{};
	// A non-default value is written first to prove get_roles overwrites the field.
	roles.left = 99;
	ASSERT_EQ(kvb_system_devices_get_roles(&usysds->base, &roles), KVB_SUCCESS);
	EXPECT_EQ(roles.generation_id, 1u);
	// Each role becomes the index of its device in xdevs: dev[2] is at index 2, so left is 2.
	EXPECT_EQ(roles.left, 2);
	EXPECT_EQ(roles.right, 1);
	EXPECT_EQ(roles.gamepad, -1); // not among the devices
	// Hand-tracking roles are converted to indices in the same way: dev[1] gives 1, dev[2] gives
	// 2, and dev[0] gives 0.
	EXPECT_EQ(roles.hand_tracking.unobstructed.left, 1);
	EXPECT_EQ(roles.hand_tracking.conforming.left, 1);
	EXPECT_EQ(roles.hand_tracking.unobstructed.right, 2);
	EXPECT_EQ(roles.hand_tracking.conforming.right, 0);
	// A role that was never set, like one whose device is missing from the list, reads as -1.
	EXPECT_EQ(roles.rig, -1);
	EXPECT_EQ(roles.reserved[0], 0u);
}

/*
 * Probing through the instance's prober.
 */

TEST(SystemProbe, ResultsOfProbeAndCreation)
{
	struct row
	{
		const char *label;
		kvb_result probe;
		kvb_result expected;
	} rows[] = {
	    {"probe fine", KVB_SUCCESS, KVB_SUCCESS},
	    {"positive probe result is no failure", KVB_TIMEOUT, KVB_SUCCESS},
	    {"negative probe result is returned", KVB_ERROR_PROBING_FAILED, KVB_ERROR_PROBING_FAILED},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		test_system::system_config config;
		config.probe_result = r.probe;
		kvb_instance *xinst = nullptr;
		ASSERT_EQ(test_system::instance_create(config, &xinst), KVB_SUCCESS);
		struct u_system *usys = u_system_init();
		kvb_system_devices *xsysd = nullptr;
		kvb_space_overseer *xso = nullptr;
		EXPECT_EQ(u_system_devices_probe_and_create(xinst, &usys->broadcast, &xsysd, &xso), r.expected);
		// Devices exist exactly when the overall result is success; on failure xsysd stays null.
		EXPECT_EQ(xsysd != nullptr, r.expected == KVB_SUCCESS);
		if (xsysd != nullptr) {
			EXPECT_NE(xsysd->static_roles.head, nullptr);
			// The head role is the first device in the list.
			EXPECT_EQ(xsysd->xdevs[0], xsysd->static_roles.head);
			EXPECT_NE(xso, nullptr);
		}
		// These run on every row, including failed ones where xsysd and xso are still null.
		kvb_space_overseer_destroy(&xso);
		kvb_system_devices_destroy(&xsysd);
		u_system_fini(&usys->base);
		kvb_instance_destroy(&xinst);
	}
}

} // namespace

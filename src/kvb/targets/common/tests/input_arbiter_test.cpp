// The input arbiter: role resolution over provider and keyboard-and-mouse
// candidates, presence verdicts, generations and profile substitution, and
// the presence poll thread.
#include "target_input_arbiter.h"

#include "input_fakes.h"
#include "log_capture.h"
#include "qwerty_device.h"
#include "u_system_devices.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <deque>
#include <string>
#include <vector>

using namespace input_test;

namespace {

// Every test starts from a reset arbiter and a static device set holding the three
// keyboard-and-mouse devices at indices 0 (head), 1 (left) and 2 (right). That is why a fallback
// to qwerty shows up as left 1 and right 2, and why provider devices added later get index 3 and
// up.
class arbiter : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		// Resetting before allocating keeps notes from an earlier test, or from an earlier case of
		// a table test, out of this one.
		t_input_arbiter_reset();
		usysds = u_system_devices_static_allocate();
		ASSERT_NE(usysds, nullptr);
		ASSERT_EQ(qwerty_create_devices(U_LOGGING_WARN, &q_head, &q_left, &q_right), KVB_SUCCESS);
		add(q_head);
		add(q_left);
		add(q_right);
	}

	void
	TearDown() override
	{
		// Once the arbiter is installed, destroying the set goes through the arbiter's destroy
		// hook (see DestroyStopsThePollAndDestroysTheDevices), so the poll thread is stopped
		// before the reset clears the notes it reads.
		kvb_system_devices *xsysd = &usysds->base;
		kvb_system_devices_destroy(&xsysd);
		t_input_arbiter_reset();
	}

	// Returns the slot the device got, which is the number the roles report for it (the qwerty
	// head 0, left 1, right 2).
	int32_t
	add(kvb_device *xdev)
	{
		kvb_system_devices *x = &usysds->base;
		x->xdevs[x->xdev_count] = xdev;
		return (int32_t)x->xdev_count++;
	}

	// EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
	// a value.
	kvb_system_roles
	roles()
	{
		kvb_system_roles r{};
		EXPECT_EQ(kvb_system_devices_get_roles(&usysds->base, &r), KVB_SUCCESS);
		return r;
	}

	// A provider that lives until after the tear-down has stopped the
	// arbiter's poll thread, which calls it.
	fake_provider &
	make_provider(const char *id, uint32_t size = sizeof(kvb_input_plugin_iface))
	{
		// A deque keeps references to earlier elements valid when more are added, so the
		// references tests keep from earlier calls stay good. The deque is a member, so it is
		// destroyed only after TearDown has stopped the poll thread.
		return providers.emplace_back(id, size);
	}

	u_system_devices_static *usysds = nullptr;
	kvb_device *q_head = nullptr, *q_left = nullptr, *q_right = nullptr;
	std::deque<fake_provider> providers;
};

TEST_F(arbiter, RoleTable)
{
	struct
	{
		const char *label;
		bool provider_left;
		bool provider_right;
		int32_t presence;
		uint32_t table_size;
		bool expect_provider_left;
		bool expect_provider_right;
		// Every case uses 14, the fake devices' default name, so an absent provider still lends
		// its profile to the qwerty left hand.
		uint32_t left_profile; // 0: the qwerty controller's own name
	} cases[] = {
	    {"present provider owns both hands", true, true, 2, 72, true, true, 14},
	    {"absent provider: qwerty with the provider's profile", true, true, 0, 72, false, false, 14},
	    {"presence other than 2 is absent", true, true, 1, 72, false, false, 14},
	    {"only a right controller", false, true, 2, 72, false, true, 14},
	    {"a table before the presence slot is assumed present", true, true, 0, 64, true, true, 14},
	};
	// TearDown then SetUp gives each case a fresh arbiter and device set. The providers deque is
	// not cleared, so providers from earlier cases stay alive.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		TearDown();
		SetUp();
		// A 64-byte table ends before the presence slot, so the arbiter takes the provider as
		// present even with presence 0 (the last case). 72 bytes or more makes the scripted
		// presence count.
		fake_provider &provider = make_provider("touchy", c.table_size);
		provider.presence = c.presence;
		int32_t pl = -1, pr = -1;
		kvb_device *left = nullptr, *right = nullptr;
		if (c.provider_left) {
			left = &make_device("Touch Left", KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER)->base;
			pl = add(left);
		}
		if (c.provider_right) {
			right = &make_device("Touch Right", KVB_DEVICE_TYPE_RIGHT_HAND_CONTROLLER)->base;
			pr = add(right);
		}
		log_capture logs;
		// Priority 100 for the provider. Qwerty is noted separately and is the second of the two
		// candidates the install log reports.
		t_input_arbiter_note_provider(&provider.iface, provider.context(), 100, left, right);
		t_input_arbiter_note_qwerty(q_left, q_right);
		t_input_arbiter_install(&usysds->base);
		const kvb_system_roles r = roles();
		EXPECT_EQ(r.generation_id, 1u);
		EXPECT_EQ(r.left, c.expect_provider_left ? pl : 1);
		EXPECT_EQ(r.right, c.expect_provider_right ? pr : 2);
		EXPECT_EQ(r.gamepad, -1);
		EXPECT_EQ(r.rig, -1);
		// reserved[0] carries the left-hand profile. Whether the provider owns the hand or qwerty
		// stands in, it is 14 here.
		EXPECT_EQ(r.reserved[0], c.expect_provider_left ? 14u : c.left_profile);
		EXPECT_EQ(logs.count_containing("input arbiter: installed — 2 candidates"), 1u);
		// The "predates" warning appears only when the table is shorter than 72 bytes.
		EXPECT_EQ(logs.count_containing("predates the presence slot"), c.table_size < 72 ? 1u : 0u);
	}
}

// The provider's left device has name 99. When the provider is absent, qwerty takes the left hand
// but keeps the simulated-controller profile, because 99 is a profile it cannot stand in for.
TEST_F(arbiter, QwertyKeepsItsOwnProfileWhenItCannotStandIn)
{
	fake_provider &provider = make_provider("odd");
	provider.presence = 0;
	kvb_device *left = &make_device("Odd Left", KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER, 99)->base;
	add(left);
	t_input_arbiter_note_provider(&provider.iface, provider.context(), 100, left, nullptr);
	t_input_arbiter_note_qwerty(q_left, q_right);
	t_input_arbiter_install(&usysds->base);
	const kvb_system_roles r = roles();
	EXPECT_EQ(r.left, 1);
	EXPECT_EQ(r.reserved[0], (uint32_t)KVB_DEVICE_NAME_SIMULATED_CONTROLLER);
	EXPECT_EQ(r.reserved[1], (uint32_t)KVB_DEVICE_NAME_SIMULATED_CONTROLLER) << "no right hand: the left one counts";
}

// The generation changes only when a presence verdict flips: 1 at install, 2 when the provider
// goes absent, 3 when it returns. Repeated reads in between leave it unchanged. poll_once runs one
// poll on the test's thread, so no waiting is needed.
TEST_F(arbiter, PresenceFlipBumpsTheGenerationOnce)
{
	fake_provider &provider = make_provider("touchy");
	kvb_device *left = &make_device("Touch Left", KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER)->base;
	kvb_device *right = &make_device("Touch Right", KVB_DEVICE_TYPE_RIGHT_HAND_CONTROLLER)->base;
	const int32_t pl = add(left), pr = add(right);
	t_input_arbiter_note_provider(&provider.iface, provider.context(), 100, left, right);
	t_input_arbiter_note_qwerty(q_left, q_right);
	t_input_arbiter_install(&usysds->base);
	EXPECT_EQ(roles().generation_id, 1u);
	EXPECT_EQ(roles().generation_id, 1u) << "no change, no new generation";

	log_capture logs;
	provider.presence = 0;
	t_input_arbiter_poll_once();
	kvb_system_roles r = roles();
	EXPECT_EQ(r.generation_id, 2u);
	EXPECT_EQ(r.left, 1);
	EXPECT_EQ(r.right, 2);
	EXPECT_EQ(logs.count("input arbiter: 'touchy' hardware gone."), 1u);
	EXPECT_EQ(logs.count("input arbiter: hand roles -> left='Qwerty Left Controller' (qwerty) right='Qwerty Right "
	                     "Controller' (qwerty), rig -> '<runtime fly camera>', generation 2."),
	          1u);
	EXPECT_TRUE(!t_input_arbiter_any_candidate_present());
	// device_present reports the presence of the candidate that supplied the device at that index.
	// It is false for -1 and for indices that no candidate supplied.
	EXPECT_FALSE(t_input_arbiter_device_present(pl)) << "the presence of the candidate that supplied it";

	provider.presence = 2;
	t_input_arbiter_poll_once();
	r = roles();
	EXPECT_EQ(r.generation_id, 3u);
	EXPECT_EQ(r.left, pl);
	EXPECT_EQ(r.right, pr);
	EXPECT_EQ(logs.count("input arbiter: 'touchy' hardware present again."), 1u);
	EXPECT_TRUE(t_input_arbiter_any_candidate_present());
	EXPECT_TRUE(t_input_arbiter_device_present(pl));
	EXPECT_TRUE(t_input_arbiter_device_present(pr));
	EXPECT_FALSE(t_input_arbiter_device_present(-1));
	EXPECT_FALSE(t_input_arbiter_device_present(pr + 7)) << "an index no candidate supplied";
}

// Here presence is changed without calling poll_once, so only the arbiter's own poll thread can
// notice. The loop waits at most 400 × 5 ms = 2 s.
TEST_F(arbiter, ThePollThreadNoticesWithinAPoll)
{
	fake_provider &provider = make_provider("touchy");
	kvb_device *left = &make_device("Touch Left", KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER)->base;
	add(left);
	t_input_arbiter_note_provider(&provider.iface, provider.context(), 100, left, nullptr);
	t_input_arbiter_note_qwerty(q_left, q_right);
	t_input_arbiter_install(&usysds->base);
	ASSERT_EQ(roles().generation_id, 1u);
	provider.presence = 0;
	// One poll period plus generous slack for a loaded test machine.
	kvb_system_roles r{};
	for (int i = 0; i < 400; i++) {
		r = roles();
		if (r.generation_id != 1) {
			break;
		}
		Sleep(5);
	}
	EXPECT_EQ(r.generation_id, 2u);
	EXPECT_EQ(r.left, 1);
}

// A lower priority number wins. The two providers at 100 keep their noting order (early [0], twin
// [1]) ahead of late at 200 ([2]). Qwerty comes last at UINT32_MAX ([3]). When early goes absent,
// the left hand passes to twin, the next present candidate.
TEST_F(arbiter, PriorityOrderAndTies)
{
	fake_provider &late = make_provider("late"), &early = make_provider("early"), &twin = make_provider("twin");
	kvb_device *a = &make_device("Late Left", KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER)->base;
	kvb_device *b = &make_device("Early Left", KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER)->base;
	kvb_device *c = &make_device("Twin Left", KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER)->base;
	add(a);
	const int32_t ib = add(b);
	const int32_t ic = add(c);
	log_capture logs;
	t_input_arbiter_note_provider(&late.iface, late.context(), 200, a, nullptr);
	t_input_arbiter_note_provider(&early.iface, early.context(), 100, b, nullptr);
	t_input_arbiter_note_provider(&twin.iface, twin.context(), 100, c, nullptr);
	t_input_arbiter_note_qwerty(q_left, q_right);
	t_input_arbiter_install(&usysds->base);
	EXPECT_EQ(roles().left, ib);
	EXPECT_EQ(logs.count_containing("input arbiter: candidate [0] 'early' priority=100"), 1u);
	EXPECT_EQ(logs.count_containing("input arbiter: candidate [1] 'twin' priority=100"), 1u);
	EXPECT_EQ(logs.count_containing("input arbiter: candidate [3] 'qwerty' priority=4294967295"), 1u);
	early.presence = 0;
	t_input_arbiter_poll_once();
	EXPECT_EQ(roles().left, ic);
}

// Calling reset per case is enough here, because nothing gets installed. The unchanged get_roles
// pointer is the evidence that install left the set alone.
TEST_F(arbiter, NotInstalledWithoutAChoice)
{
	struct
	{
		const char *label;
		bool qwerty;
		const char *line;
	} cases[] = {
	    {"nothing noted", false, "input arbiter: not installed — no hand-role candidates at all."},
	    {"only qwerty", true, "input arbiter: not installed — single candidate owns the hand roles."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		t_input_arbiter_reset();
		log_capture logs;
		if (c.qwerty) {
			t_input_arbiter_note_qwerty(q_left, q_right);
		}
		auto *before = usysds->base.get_roles;
		t_input_arbiter_install(&usysds->base);
		EXPECT_EQ(usysds->base.get_roles, before);
		EXPECT_EQ(logs.count(c.line), 1u);
	}
}

// Neither provider supplies a hand and no qwerty is noted, so left stays -1. The navigation device
// still fills the rig role, and it does not count as a present hand candidate.
TEST_F(arbiter, ACandidateWithoutDevicesNeverOwns)
{
	fake_provider &empty = make_provider("empty");
	fake_provider &nav_provider = make_provider("nav");
	fake_device *nav = make_device("Puck", KVB_DEVICE_TYPE_NAVIGATION, 20, true);
	const int32_t in = add(&nav->base);
	t_input_arbiter_note_provider(&empty.iface, empty.context(), 1, nullptr, nullptr);
	t_input_arbiter_note_provider(&nav_provider.iface, nav_provider.context(), 50, nullptr, nullptr);
	kvb_device *created[] = {&nav->base};
	t_input_arbiter_note_provider_navigation(created, 1);
	t_input_arbiter_install(&usysds->base);
	const kvb_system_roles r = roles();
	EXPECT_EQ(r.left, -1);
	EXPECT_EQ(r.rig, in);
	EXPECT_FALSE(t_input_arbiter_any_candidate_present()) << "a navigation device is not a hand";
}

// note_hand_tracking takes unobstructed left and right, then conforming left and right. Conforming
// right is null, so it reads -1. Hand trackers do not take the controller roles.
TEST_F(arbiter, HandTrackingRoles)
{
	fake_provider &provider = make_provider("hands");
	kvb_device *ul = &make_device("Hand L", KVB_DEVICE_TYPE_HAND_TRACKER)->base;
	kvb_device *ur = &make_device("Hand R", KVB_DEVICE_TYPE_HAND_TRACKER)->base;
	const int32_t il = add(ul), ir = add(ur);
	t_input_arbiter_note_provider(&provider.iface, provider.context(), 100, nullptr, nullptr);
	t_input_arbiter_note_hand_tracking(ul, ur, ul, nullptr);
	t_input_arbiter_note_qwerty(q_left, q_right);
	t_input_arbiter_install(&usysds->base);
	kvb_system_roles r = roles();
	EXPECT_EQ(r.hand_tracking.unobstructed.left, il);
	EXPECT_EQ(r.hand_tracking.unobstructed.right, ir);
	EXPECT_EQ(r.hand_tracking.conforming.left, il);
	EXPECT_EQ(r.hand_tracking.conforming.right, -1);
	EXPECT_EQ(r.left, 1) << "hand tracking leaves the controllers to qwerty";
	EXPECT_TRUE(t_input_arbiter_any_candidate_present());
}

// The eighteenth note finds the candidate table full and is dropped with a log line. No install
// follows, so TearDown only has to reset.
TEST_F(arbiter, FullTableDropsTheRest)
{
	log_capture logs;
	for (int i = 0; i < 18; i++) {
		fake_provider &p = make_provider(i == 17 ? "eighteenth" : "p");
		t_input_arbiter_note_provider(&p.iface, p.context(), 100, nullptr, nullptr);
	}
	EXPECT_EQ(logs.count("input arbiter: candidate table full — dropping 'eighteenth'."), 1u);
}

TEST_F(arbiter, DestroyStopsThePollAndDestroysTheDevices)
{
	fake_provider &provider = make_provider("touchy");
	kvb_device *left = &make_device("Touch Left", KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER)->base;
	add(left);
	t_input_arbiter_note_provider(&provider.iface, provider.context(), 100, left, nullptr);
	t_input_arbiter_note_qwerty(q_left, q_right);
	t_input_arbiter_install(&usysds->base);
	// Install swaps the set's destroy for the arbiter's hook. Destroying the set therefore stops
	// the poll and destroys every device in the set, the qwerty ones included.
	EXPECT_EQ(usysds->base.destroy, t_input_arbiter_destroy_hook);
	kvb_system_devices *xsysd = &usysds->base;
	kvb_system_devices_destroy(&xsysd);
	usysds = u_system_devices_static_allocate();
	// Roles asked of another device set: the defaults.
	kvb_system_roles r{};
	// The roles are asked directly of a different, freshly allocated set. The arbiter answers with
	// defaults: generation 0 and left -1.
	EXPECT_EQ(t_input_arbiter_get_roles(&usysds->base, &r), KVB_SUCCESS);
	EXPECT_EQ(r.generation_id, 0u);
	EXPECT_EQ(r.left, -1);
	// Devices of the destroyed set are gone; the fixture's set is empty.
	q_head = q_left = q_right = nullptr;
}

} // namespace

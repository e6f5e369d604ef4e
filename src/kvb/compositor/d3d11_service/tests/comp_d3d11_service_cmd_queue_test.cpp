// The workspace command queue without a device: what a full queue gives up,
// which mode transitions coalesce, the order commands drain in, whom a
// command reaches at apply time, and the HVN_CMD_QUEUE switch.
#include "comp_d3d11_service_cmd_queue.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Builds a visibility-for-slot command with flag set to true. The full-queue test needs every
// filler command to carry a true flag so that the one pushed afterwards with a false flag can be
// told apart after draining.
service_ws_cmd
discrete(int32_t slot)
{
	service_ws_cmd c = {};
	c.type = SERVICE_WS_CMD_VISIBILITY_FOR_SLOT;
	c.slot = slot;
	c.flag = true;
	return c;
}

// Builds a pose-for-slot command, the only kind a full queue drops to make room. No test here
// checks the width and height.
service_ws_cmd
pose(int32_t slot)
{
	service_ws_cmd c = {};
	c.type = SERVICE_WS_CMD_POSE_FOR_SLOT;
	c.slot = slot;
	c.width = 0.3f;
	c.height = 0.2f;
	return c;
}

// Builds a mode-transition command. The coalescing test compares content_mode, hardware_3d and
// skip_dp, and every command built here has the same name.
service_ws_cmd
transition(int32_t content_mode, bool hw3d, bool skip_dp = false)
{
	service_ws_cmd c = {};
	c.type = SERVICE_WS_CMD_MODE_TRANSITION;
	c.content_mode = content_mode;
	c.hardware_3d = hw3d;
	c.skip_dp = skip_dp;
	c.name = "test";
	return c;
}

// Gives each test, or each loop case, its own initialized queue. The constructor expects init to
// return 0 and the destructor calls fini, so no case sees commands left over from another.
struct queue_fixture
{
	// Lives on the heap through unique_ptr, and the ring test reads q->head directly through it.
	std::unique_ptr<service_ws_cmd_queue> q{new service_ws_cmd_queue()};
	queue_fixture() { EXPECT_EQ(service_ws_cmd_queue_init(q.get()), 0); }
	~queue_fixture() { service_ws_cmd_queue_fini(q.get()); }

	std::vector<service_ws_cmd>
	drain()
	{
		// Sized for a whole ring because take copies out every queued command. It is then shrunk
		// to the count take returns, so an empty queue drains to an empty vector.
		std::vector<service_ws_cmd> out(SERVICE_WS_CMD_QUEUE_SIZE);
		out.resize(service_ws_cmd_queue_take(q.get(), out.data()));
		return out;
	}
};

// A full queue: where the pose command sits, or none at all.
struct full_case
{
	const char *name;
	// This is an index in push order. With -1 no value of i matches, so all
	// SERVICE_WS_CMD_QUEUE_SIZE fillers are discrete.
	int pose_at; // -1: every queued command is discrete
	// The value push must return for the extra command: true when a pose could be dropped to queue
	// it, false when the queue holds only discrete commands.
	bool accepted;
	// The log line must appear exactly once while the extra command is pushed.
	const char *logged;
};

TEST(WsCmdQueue, FullQueueDropsOnlyTheOldestPoseCommand)
{
	const full_case cases[] = {
	    {"pose oldest", 0, true, "WS cmd queue: full — dropped oldest pose command"},
	    {"pose in the middle", 100, true, "WS cmd queue: full — dropped oldest pose command"},
	    {"pose newest", 255, true, "WS cmd queue: full — dropped oldest pose command"},
	    {"no pose", -1, false, "WS cmd queue: full of discrete commands — applying inline"},
	};
	for (const full_case &c : cases) {
		SCOPED_TRACE(c.name);
		queue_fixture f;
		// Fills the ring exactly. Slots cycle with i % 24 so every entry's slot is known at check
		// time; for example i = 100 gives slot 4.
		for (int i = 0; i < SERVICE_WS_CMD_QUEUE_SIZE; i++) {
			ASSERT_TRUE(service_ws_cmd_push(f.q.get(), i == c.pose_at ? &(const service_ws_cmd &)pose(i % 24)
			                                                          : &(const service_ws_cmd &)discrete(i % 24)));
		}
		// Created after the fill, so the count only sees messages from the one extra push.
		log_capture logs;
		service_ws_cmd extra = discrete(7);
		extra.flag = false; // tells the newcomer apart
		EXPECT_EQ(service_ws_cmd_push(f.q.get(), &extra), c.accepted);
		EXPECT_EQ(logs.count(c.logged), 1u);

		const std::vector<service_ws_cmd> got = f.drain();
		// Full either way. With a pose, the drop freed one place and the newcomer took it; without
		// one, the newcomer was never queued.
		ASSERT_EQ(got.size(), size_t(SERVICE_WS_CMD_QUEUE_SIZE));
		// The others keep their order; the newcomer, when queued, is last.
		size_t k = 0;
		// Walks push order and skips the pose index while k tracks the drained position. Surviving
		// commands must come out in push order with slot i % 24 and a true flag.
		for (int i = 0; i < SERVICE_WS_CMD_QUEUE_SIZE; i++) {
			if (i == c.pose_at) {
				continue;
			}
			ASSERT_EQ(got[k].type, SERVICE_WS_CMD_VISIBILITY_FOR_SLOT) << k;
			ASSERT_EQ(got[k].slot, i % 24) << k;
			ASSERT_TRUE(got[k].flag) << k;
			k++;
		}
		// Only in accepted cases is there one element left after the walk; it is the newcomer with
		// slot 7 and a false flag.
		if (c.accepted) {
			EXPECT_EQ(got[k].slot, 7);
			EXPECT_FALSE(got[k].flag);
		}
		for (const service_ws_cmd &g : got) {
			EXPECT_NE(g.type, SERVICE_WS_CMD_POSE_FOR_SLOT);
		}
	}
}

TEST(WsCmdQueue, DrainEmptiesTheQueueAndKeepsOrderAcrossTheRingEnd)
{
	queue_fixture f;
	// A drop moves the head, so the next pushes wrap past the ring's end.
	ASSERT_TRUE(service_ws_cmd_push(f.q.get(), &(const service_ws_cmd &)pose(0)));
	for (int i = 1; i < SERVICE_WS_CMD_QUEUE_SIZE; i++) {
		ASSERT_TRUE(service_ws_cmd_push(f.q.get(), &(const service_ws_cmd &)discrete(i % 24)));
	}
	// The ring is already full, so this push succeeds only by dropping the pose at position 0.
	ASSERT_TRUE(service_ws_cmd_push(f.q.get(), &(const service_ws_cmd &)discrete(23)));
	EXPECT_NE(f.q->head, 0);

	const std::vector<service_ws_cmd> got = f.drain();
	ASSERT_EQ(got.size(), size_t(SERVICE_WS_CMD_QUEUE_SIZE));
	// The command pushed i-th comes out at i - 1 because the pose is gone; for example got[0].slot
	// is 1 and got[23].slot is 0, since 24 % 24 is 0.
	for (int i = 1; i < SERVICE_WS_CMD_QUEUE_SIZE; i++) {
		ASSERT_EQ(got[i - 1].slot, i % 24) << i;
	}
	EXPECT_EQ(got.back().slot, 23);
	// A second drain finds nothing, and after take the head is back at 0.
	EXPECT_TRUE(f.drain().empty());
	EXPECT_EQ(f.q->head, 0);
	// A drained queue takes a full ring again.
	for (int i = 0; i < SERVICE_WS_CMD_QUEUE_SIZE; i++) {
		ASSERT_TRUE(service_ws_cmd_push(f.q.get(), &(const service_ws_cmd &)discrete(1)));
	}
	// A full ring of discrete commands has no pose to drop, so the push returns false.
	EXPECT_FALSE(service_ws_cmd_push(f.q.get(), &(const service_ws_cmd &)discrete(1)));
}

// Mode transitions submitted before one drain, and what drains.
struct coalesce_case
{
	const char *name;
	std::vector<service_ws_cmd> pushed;
	// Lists which pushed commands survive, in drain order; got[i] must match pushed[drained[i]].
	std::vector<size_t> drained; // indices into pushed
};

TEST(WsCmdQueue, ModeTransitionsCoalesceOnlyWithTheNewestQueuedOne)
{
	const service_ws_cmd to3d = transition(1, true);
	const service_ws_cmd to2d = transition(0, false);
	// A transition is dropped when it equals the newest queued transition in content mode,
	// hardware 3D and skip_dp, even with other commands after that one. In "3D, 2D, 3D" the newest
	// queued transition is always the other kind, so all three stay.
	const coalesce_case cases[] = {
	    {"two identical", {to3d, to3d}, {0}},
	    {"3D, 2D, 3D ends in 3D", {to3d, to2d, to3d}, {0, 1, 2}},
	    {"differ only in skip_dp", {to3d, transition(1, true, true)}, {0, 1}},
	    {"differ only in hardware 3D", {to3d, transition(1, false)}, {0, 1}},
	    {"differ only in content mode", {to3d, transition(-1, true)}, {0, 1}},
	    {"other commands between", {to3d, pose(2), discrete(3), to3d}, {0, 1, 2}},
	    {"2D, 3D, 3D", {to2d, to3d, to3d}, {0, 1}},
	};
	for (const coalesce_case &c : cases) {
		SCOPED_TRACE(c.name);
		queue_fixture f;
		for (const service_ws_cmd &cmd : c.pushed) {
			EXPECT_TRUE(service_ws_cmd_push(f.q.get(), &cmd));
		}
		const std::vector<service_ws_cmd> got = f.drain();
		ASSERT_EQ(got.size(), c.drained.size());
		// Slot is compared as well, which pins the pose at slot 2 and the visibility command at
		// slot 3 to their positions.
		for (size_t i = 0; i < got.size(); i++) {
			const service_ws_cmd &want = c.pushed[c.drained[i]];
			EXPECT_EQ(got[i].type, want.type) << i;
			EXPECT_EQ(got[i].content_mode, want.content_mode) << i;
			EXPECT_EQ(got[i].hardware_3d, want.hardware_3d) << i;
			EXPECT_EQ(got[i].skip_dp, want.skip_dp) << i;
			EXPECT_EQ(got[i].slot, want.slot) << i;
		}
	}
}

// Whom a command reaches when it is applied.
struct target_case
{
	const char *name;
	service_ws_cmd cmd;
	int32_t slot;
};

TEST(WsCmdQueue, CommandsReachOnlyOccupiedSlotsAndTheCompositorTheyWereMadeFor)
{
	int a = 0, b = 0, gone = 0;
	// Indexed by slot number. The filled entries give the compositor address and serial that
	// compositor-addressed commands must both match.
	service_ws_slot_ref slots[SERVICE_WS_CMD_SLOTS] = {};
	slots[2] = {true, &a, 11};
	slots[5] = {true, &b, 12};
	// An occupied slot with no compositor can be reached only by commands that name the slot
	// itself.
	slots[23] = {true, nullptr, 0}; // a captured window

	auto for_compositor = [](int32_t type, void *c, uint64_t serial) {
		service_ws_cmd cmd = {};
		cmd.type = type;
		cmd.compositor = c;
		cmd.compositor_serial = serial;
		return cmd;
	};
	auto for_slot = [](int32_t type, int32_t slot) {
		service_ws_cmd cmd = {};
		cmd.type = type;
		cmd.slot = slot;
		return cmd;
	};
	// An expected slot of -1 means the command reaches no one. A slot-addressed command needs an
	// occupied slot. A compositor-addressed one needs both pointer and serial to match a slot, so
	// &b with serial 3 fails where serial 12 finds slot 5. A mode flip gives -1 even though
	// occupied slot 2 is named.
	const target_case cases[] = {
	    {"pose for a compositor", for_compositor(SERVICE_WS_CMD_POSE_FOR_COMPOSITOR, &b, 12), 5},
	    {"visibility for a compositor", for_compositor(SERVICE_WS_CMD_VISIBILITY_FOR_COMPOSITOR, &a, 11), 2},
	    {"frame-rate cap", for_compositor(SERVICE_WS_CMD_FRAME_RATE_CAP, &a, 11), 2},
	    // Freed and another made at the same address: the stale command is ignored.
	    {"stale serial", for_compositor(SERVICE_WS_CMD_POSE_FOR_COMPOSITOR, &b, 3), -1},
	    {"compositor in no slot", for_compositor(SERVICE_WS_CMD_POSE_FOR_COMPOSITOR, &gone, 0), -1},
	    {"no compositor", for_compositor(SERVICE_WS_CMD_VISIBILITY_FOR_COMPOSITOR, nullptr, 0), -1},
	    {"pose for a slot", for_slot(SERVICE_WS_CMD_POSE_FOR_SLOT, 23), 23},
	    {"focus an occupied slot", for_slot(SERVICE_WS_CMD_FOCUS, 2), 2},
	    {"focus slot 24", for_slot(SERVICE_WS_CMD_FOCUS, 24), -1},
	    {"focus slot -1", for_slot(SERVICE_WS_CMD_FOCUS, -1), -1},
	    {"exit for a free slot", for_slot(SERVICE_WS_CMD_REQUEST_EXIT, 3), -1},
	    {"exit for a captured window's slot", for_slot(SERVICE_WS_CMD_REQUEST_EXIT, 23), 23},
	    // An application's exit follows its compositor, not the slot it had.
	    {"exit for a compositor", for_compositor(SERVICE_WS_CMD_REQUEST_EXIT, &b, 12), 5},
	    {"exit for a compositor gone from its slot", for_compositor(SERVICE_WS_CMD_REQUEST_EXIT, &gone, 0), -1},
	    {"exit for a compositor's stale serial", for_compositor(SERVICE_WS_CMD_REQUEST_EXIT, &a, 4), -1},
	    {"visibility for slot 0, free", for_slot(SERVICE_WS_CMD_VISIBILITY_FOR_SLOT, 0), -1},
	    {"mode flip has no slot", for_slot(SERVICE_WS_CMD_MODE_FLIP, 2), -1},
	};
	for (const target_case &c : cases) {
		SCOPED_TRACE(c.name);
		// Needs only the command and the slot table, so these cases run without any queue.
		EXPECT_EQ(service_ws_cmd_target_slot(&c.cmd, slots), c.slot);
	}
}

TEST(WsCmdQueue, SwitchedOffOnlyByAValueBeginningWithZero)
{
	const struct
	{
		const char *value;
		bool on;
	} cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"off", true}, {"0", false}, {"00", false}, {"0x1", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
		EXPECT_EQ(service_ws_cmd_queue_enabled_for(c.value), c.on);
	}
}

} // namespace

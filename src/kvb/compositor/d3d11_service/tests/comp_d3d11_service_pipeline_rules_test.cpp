// The default present pipeline's device-free rules, table by table: focus,
// the graveyard, application-window readiness, the render thread's wait,
// the idle quiesce, the device-removed exit record and slot geometry.
#include "comp_d3d11_service_pipeline_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the pipeline's rule functions from tables, with times written in milliseconds, scaled to
// nanoseconds by kMs, and each row's label streamed into its failures. focus_fixture::frame
// mirrors one pipeline frame: the foreground is settled, matched to a slot and handed to the focus
// policy, and a changed pick is recorded. Stateful rules get a sequence of calls on one state, so
// their rows run in order. These are the graveyard, the thrash counter, an application pacer, the
// exit record and the split layout. The other rules are pure and are checked row by row.
constexpr int64_t kMs = 1000000;

void *
win(uintptr_t n)
{
	// Makes a distinct opaque handle from a small integer, so windows compare by pointer without
	// any being created.
	return reinterpret_cast<void *>(n);
}

// A slot that may own the panel, with its first frame at ms.
svc_focus_slot
app(int64_t first_ms, uintptr_t hwnd, int32_t kind = SVC_PRESENTER_APP_HWND)
{
	svc_focus_slot s = {};
	s.eligible = true;
	s.presenter = kind;
	s.first_frame_ns = first_ms * kMs;
	s.app_hwnd = win(hwnd);
	s.own_output_window = true;
	return s;
}

struct focus_fixture
{
	// Zeroed slots are ineligible, so only the slots a case fills take part, and 0x999 is passed
	// as the service window throughout.
	svc_focus_slot slots[SVC_PIPE_SLOTS] = {};
	svc_focus_state st = {};
	void *service = win(0x999);
	focus_fixture() { svc_focus_state_init(&st); }

	// One frame: the foreground root sampled, the policy run, a change
	// applied as the pipeline applies it.
	int32_t
	frame(void *foreground, int64_t now_ms, const char **reason, svc_focus_note *note, uint32_t pid = 0)
	{
		// Both the slot lookup and the policy see the settled foreground, not the sampled one.
		// Only a pick that differs from st.focused records the change time and sets focus_taken.
		void *settled = svc_rule_settled_foreground(&st, foreground);
		const int32_t fg = svc_rule_find_slot_for_window(slots, settled, pid, service);
		const int32_t pick = svc_rule_pick_focus(&st, slots, settled, fg, service, now_ms * kMs, reason, note);
		if (pick != st.focused) {
			svc_rule_focus_changed(&st, pick, now_ms * kMs);
			if (pick >= 0) {
				slots[pick].focus_taken = true;
			}
		}
		return pick;
	}
};

TEST(ServicePipelineFocus, PolicyOverFramesAndForeground)
{
	struct step
	{
		void *foreground;
		int64_t now_ms;
		int32_t slot;
		const char *reason;
		bool note;
		int32_t enable = -1; // a slot that becomes eligible before this frame
	};
	// In the flicker case, 0x10 is sampled at 310 ms, lost at 320 ms, and moves focus only at 340
	// ms, its second sample in a row. In the echo case focus changed at 10 ms, so the settled 0x10
	// is noted once at 30 ms and is held until 260 ms. With the service window in the foreground,
	// its newest client (first frame 7 ms) beats the one at 6 ms.
	struct
	{
		const char *label;
		std::vector<svc_focus_slot> slots;
		std::vector<int32_t> later; // slots eligible only from their step
		std::vector<step> steps;
	} cases[] = {
	    {"nothing eligible, no previous focus: newest gives -1", {}, {}, {{nullptr, 10, -1, "newest", false}}},
	    {"first client takes the panel, then holds it",
	     {app(5, 0x10)},
	     {},
	     {{nullptr, 10, 0, "new-app", false}, {nullptr, 20, 0, "hold", false}}},
	    {"a client whose first frame comes later takes the panel as a new app",
	     {app(5, 0x10), app(500, 0x11)},
	     {1},
	     {{nullptr, 400, 0, "new-app", false},
	      {nullptr, 600, 1, "new-app", false, 1},
	      {nullptr, 700, 1, "hold", false}}},
	    {"a foreground flicker shorter than two frames never moves focus",
	     {app(5, 0x10), app(6, 0x11)},
	     {},
	     {{nullptr, 10, 1, "new-app", false},
	      {nullptr, 300, 1, "hold", false},
	      {win(0x10), 310, 1, "hold", false},
	      {nullptr, 320, 1, "hold", false},
	      {win(0x10), 330, 1, "hold", false},
	      {win(0x10), 340, 0, "foreground", false}}},
	    {"within 250 ms of a change the foreground is an echo, noted once",
	     {app(5, 0x10), app(6, 0x11)},
	     {},
	     {{nullptr, 10, 1, "new-app", false},
	      {win(0x10), 20, 1, "hold", false},
	      {win(0x10), 30, 1, "hold", true},
	      {win(0x10), 40, 1, "hold", false},
	      {win(0x10), 260, 0, "foreground", false}}},
	    {"the service window in the foreground picks its newest hosted client",
	     {app(9, 0x10), app(7, 0x12, SVC_PRESENTER_SERVICE_WINDOW), app(6, 0x13, SVC_PRESENTER_SERVICE_WINDOW)},
	     {},
	     {{nullptr, 10, 0, "new-app", false},
	      {win(0x999), 300, 0, "hold", false},
	      {win(0x999), 310, 1, "foreground", false}}},
	};
	for (const auto &c : cases) {
		focus_fixture f;
		for (size_t i = 0; i < c.slots.size(); i++) {
			f.slots[i] = c.slots[i];
		}
		// Slots listed in later start ineligible and are switched on by a step's enable just
		// before that frame, so they arrive after another client already holds the panel.
		for (int32_t i : c.later) {
			f.slots[i].eligible = false;
		}
		for (size_t i = 0; i < c.steps.size(); i++) {
			const step &s = c.steps[i];
			if (s.enable >= 0) {
				f.slots[s.enable].eligible = true;
			}
			// Reset on each frame so that values left by the previous frame cannot satisfy this
			// step.
			const char *reason = "";
			svc_focus_note note = {};
			EXPECT_EQ(f.frame(s.foreground, s.now_ms, &reason, &note), s.slot) << c.label << " step " << i;
			EXPECT_STREQ(reason, s.reason) << c.label << " step " << i;
			EXPECT_EQ(note.print, s.note) << c.label << " step " << i;
		}
	}
}

// Slot 3's first frame at 9 ms is newer than slot 0's at 5 ms, so slot 3 takes the panel and keeps
// it until it turns ineligible.
TEST(ServicePipelineFocus, FallbackWhenTheFocusedSlotGoes)
{
	focus_fixture f;
	f.slots[0] = app(5, 0x10);
	f.slots[3] = app(9, 0x13);
	const char *reason = "";
	svc_focus_note note = {};
	EXPECT_EQ(f.frame(nullptr, 10, &reason, &note), 3);
	f.slots[3].eligible = false;
	EXPECT_EQ(f.frame(nullptr, 400, &reason, &note), 0);
	EXPECT_STREQ(reason, "fallback") << "a previous, now ineligible focus falls back to the newest";
}

TEST(ServicePipelineFocus, SlotOfAWindow)
{
	// Slots match by application window (slot 0), by a self-presenter's owner_hwnd (slot 1) or by
	// registered_hwnd (slot 2). Windowless slots match by pid instead. pid 77 has two slots and
	// matches neither, and pid 99's only slot is minimised, so only pid 88 resolves. The
	// ineligible slot 8 never matches.
	svc_focus_slot slots[SVC_PIPE_SLOTS] = {};
	slots[0] = app(1, 0x10);
	slots[1] = app(2, 0, SVC_PRESENTER_SELF);
	slots[1].owner_hwnd = win(0x21);
	slots[2] = app(3, 0, SVC_PRESENTER_APP_HWND);
	slots[2].registered_hwnd = win(0x22);
	// Two windowless clients of one process (pid 77), and one of pid 88.
	for (int i : {4, 5}) {
		slots[i] = app(4, 0, SVC_PRESENTER_SERVICE_WINDOW);
		slots[i].own_output_window = false;
		slots[i].pid = 77;
	}
	slots[6] = app(5, 0, SVC_PRESENTER_SERVICE_WINDOW);
	slots[6].own_output_window = false;
	slots[6].pid = 88;
	slots[7] = app(6, 0, SVC_PRESENTER_SERVICE_WINDOW);
	slots[7].own_output_window = false;
	slots[7].pid = 99;
	slots[7].window_minimized = true;
	slots[8] = app(7, 0x18);
	slots[8].eligible = false;

	struct
	{
		const char *label;
		uintptr_t window;
		uint32_t pid;
		int32_t slot;
	} cases[] = {
	    {"null window", 0, 0, -1},
	    {"the service window itself", 0x999, 0, -1},
	    {"an application window", 0x10, 0, 0},
	    {"a present-owner's bound window", 0x21, 0, 1},
	    {"a registered window of a client without its own", 0x22, 0, 2},
	    {"two clients of one process match neither", 0x50, 77, -1},
	    {"one client of the process matches by process", 0x51, 88, 6},
	    {"a minimised client does not match by process", 0x52, 99, -1},
	    {"an ineligible slot never matches", 0x18, 0, -1},
	    {"an unknown window of no process", 0x53, 0, -1},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(svc_rule_find_slot_for_window(slots, win(c.window), c.pid, win(0x999)), c.slot) << c.label;
	}
}

// A null grace option gives 750 ms, and a grace of 0 or a negative value applies 2D at once. Only
// a 2D wish (hw 0) is held back: pending_hw stays -1 and the deadline is 1000 + 750 = 1750 ms.
// Content and 3D wishes are pending immediately.
TEST(ServicePipelineFocus, ReArmedWishAndItsHeldBackReplay)
{
	struct
	{
		const char *label;
		int32_t content, hw;
		const char *grace;
		bool any;
		int32_t pending_content, pending_hw;
		bool deferred;
	} rearms[] = {
	    {"no wish", -1, -1, nullptr, false, -1, -1, false},
	    {"content only", 3, -1, nullptr, true, 3, -1, false},
	    {"3D at once", 1, 1, nullptr, true, 1, 1, false},
	    {"2D held back for the default 750 ms", 0, 0, nullptr, true, 0, -1, true},
	    {"a grace of 0 applies 2D at once", 0, 0, "0", true, 0, 0, false},
	    {"a negative grace behaves like 0", -1, 0, "-9", true, -1, 0, false},
	};
	for (const auto &r : rearms) {
		const int64_t grace = svc_rule_rearm_grace_ns(r.grace);
		const svc_rearm out = svc_rule_rearm(r.content, r.hw, grace, 1000 * kMs);
		EXPECT_EQ(out.any, r.any) << r.label;
		EXPECT_EQ(out.pending_content, r.pending_content) << r.label;
		EXPECT_EQ(out.pending_hw, r.pending_hw) << r.label;
		EXPECT_EQ(out.deferred, r.deferred) << r.label;
		EXPECT_EQ(out.deadline_ns, r.deferred ? 1750 * kMs : 0) << r.label;
	}

	struct
	{
		const char *label;
		bool focused;
		int64_t now_ms;
		int32_t standing;
		bool panel_3d;
		svc_replay result;
		int32_t hw;
		bool cleared;
	} replays[] = {
	    {"before the deadline", true, 1749, 0, false, SVC_REPLAY_WAIT, -1, false},
	    {"the client did not ask again: its 2D", true, 1750, 0, true, SVC_REPLAY_FIRE, 0, true},
	    {"3D asked again, the panel still 2D: re-asserted", true, 1750, 1, false, SVC_REPLAY_FIRE, 1, true},
	    {"3D asked again, the panel in 3D: nothing", true, 1750, 1, true, SVC_REPLAY_EXPIRED, -1, true},
	    {"lost the panel first: dropped", false, 1000, 0, false, SVC_REPLAY_DROPPED, -1, true},
	    {"the wish went away", true, 1750, -1, false, SVC_REPLAY_WAIT, -1, true},
	};
	// Each replay starts at the 1750 ms deadline with hw set to 7, so hw shows what the call
	// writes, which is -1 unless the replay fires. A standing 2D wish fires as 0. A 3D wish fires
	// as 1 only while the panel is 2D, and otherwise it expires. A withdrawn wish clears the
	// deadline yet still returns SVC_REPLAY_WAIT.
	for (const auto &r : replays) {
		int64_t deadline = 1750 * kMs;
		int32_t hw = 7;
		EXPECT_EQ(svc_rule_rearm_replay(&deadline, r.focused, r.now_ms * kMs, r.standing, r.panel_3d, &hw), r.result)
		    << r.label;
		EXPECT_EQ(hw, r.hw) << r.label;
		EXPECT_EQ(deadline == 0, r.cleared) << r.label;
	}
}

// The null DP is not stored, so four retirements fill the graveyard and the fifth returns the
// oldest DP, 0x100, as the one destroyed.
TEST(ServicePipelineGraveyard, RetireSweepFlush)
{
	svc_grave g[SVC_GRAVEYARD_SIZE] = {};
	void *out[SVC_GRAVEYARD_SIZE] = {};
	uint32_t n = 0;
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(svc_rule_grave_retire(g, win(0x100 + i), win(0x10 + i), nullptr, (10 + i) * kMs), nullptr);
	}
	EXPECT_EQ(svc_rule_grave_retire(g, nullptr, win(1), nullptr, 20 * kMs), nullptr) << "a null DP is ignored";
	EXPECT_EQ(svc_rule_grave_retire(g, win(0x200), win(0x20), nullptr, 30 * kMs), win(0x100))
	    << "a fifth retirement destroys the oldest";

	// Window 0x11's entry dates from 11 ms. At 100 ms it is 89 ms old and keeps the window; at 261
	// ms it is 250 ms old and its DP 0x101 is written out.
	EXPECT_FALSE(svc_rule_grave_flush_hwnd(g, win(0x11), 100 * kMs, out, &n)) << "an entry 89 ms old keeps the window";
	EXPECT_EQ(n, 0u);
	EXPECT_TRUE(svc_rule_grave_flush_hwnd(g, win(0x11), 261 * kMs, out, &n));
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(out[0], win(0x101));
	EXPECT_TRUE(svc_rule_grave_flush_hwnd(g, win(0x77), 0, out, &n)) << "a window without entries may be used";
	EXPECT_TRUE(svc_rule_grave_flush_hwnd(g, nullptr, 0, out, &n));

	struct
	{
		const char *label;
		const char *option;
		int64_t now_ms;
		uint32_t destroyed;
	} sweeps[] = {
	    {"default 2 s: nothing old enough", nullptr, 1000, 0},
	    {"0 destroys every retired DP", "0", 31, 3},
	    {"negative behaves like 0", "-5", 31, 3},
	    {"empty reads as the default", "", 2012, 1},
	    {"default 2 s: the two oldest", nullptr, 2013, 2},
	};
	// After the flush, the DPs retired at 12, 13 and 30 ms remain. Under the default 2 s a DP goes
	// once it is 2000 ms old, so only the first goes at 2012 ms and the first two go at 2013 ms. A
	// delay of 0 or below takes all three.
	for (const auto &s : sweeps) {
		svc_grave copy[SVC_GRAVEYARD_SIZE];
		// Each row sweeps its own copy, so every sweep starts from the same three entries.
		memcpy(copy, g, sizeof(copy));
		EXPECT_EQ(svc_rule_grave_sweep(copy, s.now_ms * kMs, svc_rule_graveyard_delay_ns(s.option), false, out),
		          s.destroyed)
		    << s.label;
	}
	EXPECT_EQ(svc_rule_grave_sweep(g, 0, svc_rule_graveyard_delay_ns(nullptr), true, out), 3u) << "forced sweep";
	for (const svc_grave &e : g) {
		EXPECT_EQ(e.dp, nullptr);
	}
}

// The third write in a counting window sets the note, and another note must wait 5 s after it. At
// 2700 ms, 1500 ms after the note at 1200 ms, the third write stays silent; at 6500 ms, 5300 ms
// after the note, it notes again. writes restarts with each window, at 2500 ms and 6300 ms.
TEST(ServicePipelineGraveyard, ThrashNoteOncePerFiveSeconds)
{
	svc_thrash t = {};
	struct
	{
		int64_t now_ms;
		bool note;
		uint32_t writes;
	} steps[] = {
	    {1000, false, 1}, {1100, false, 2}, {1200, true, 3}, {1300, false, 4},
	    // A new window, three writes, still within 5 s of the note.
	    {2500, false, 1}, {2600, false, 2}, {2700, false, 3},
	    // After 5 s the third write of a window notes again.
	    {6300, false, 1}, {6400, false, 2}, {6500, true, 3},
	};
	for (const auto &s : steps) {
		uint32_t writes = 0;
		EXPECT_EQ(svc_rule_thrash_note(&t, s.now_ms * kMs, &writes), s.note) << "at " << s.now_ms;
		EXPECT_EQ(writes, s.writes) << "at " << s.now_ms;
	}
}

// A frame-latency waitable and its polls.
struct fake_waitable
{
	int signals = 0;
	int polls = 0;
	static bool
	poll(void *ctx)
	{
		auto *w = static_cast<fake_waitable *>(ctx);
		w->polls++;
		if (w->signals > 0) {
			w->signals--;
			return true;
		}
		return false;
	}
};

TEST(ServicePipelineReadiness, AppWindowOverAWaitableAndAClock)
{
	struct step
	{
		const char *what;
		int64_t now_ms;
		bool paced;
		bool minimized;
		bool visible;
		bool grant;
		int signals;
		bool ready;
		bool backoff;
		bool reprime;
	};
	struct
	{
		const char *label;
		bool has_waitable;
		std::vector<step> steps;
	} cases[] = {
	    {"a stalled waitable is re-primed after 500 ms, once, unpaced",
	     true,
	     {{"signalled", 0, true, false, true, false, 1, true, false, false},
	      {"silent: stall starts", 10, true, false, true, false, 0, false, false, false},
	      {"silent 499 ms", 509, true, false, true, false, 0, false, false, false},
	      {"silent 500 ms: re-prime", 510, true, false, true, false, 0, true, false, true},
	      {"stall clock restarted", 520, true, false, true, false, 0, false, false, false}}},
	    {"a returned grant is used once without polling",
	     true,
	     {{"grant", 0, true, false, true, true, 0, true, false, false},
	      {"no grant left", 1, true, false, true, false, 0, false, false, false}}},
	    {"a minimised window is never ready; restored, it starts fresh",
	     false,
	     {{"first unpaced", 0, false, false, true, false, 0, true, false, false},
	      {"minimised", 10, false, true, true, false, 0, false, false, false},
	      {"restored: nothing presented yet", 20, false, false, true, false, 0, true, false, false}}},
	    {"unpaced chain: at most every 33 ms",
	     false,
	     {{"never presented", 0, false, false, true, false, 0, true, false, false},
	      {"32 ms", 32, false, false, true, false, 0, false, false, false},
	      {"33 ms", 33, false, false, true, false, 0, true, false, false},
	      {"paced calls do not wait", 34, true, false, true, false, 0, true, false, false}}},
	    {"hidden window", false, {{"hidden", 0, true, false, false, false, 0, false, false, false}}},
	    {"an unpaced call on a waitable chain never waits for a stall",
	     true,
	     {{"silent", 0, false, false, true, false, 0, false, false, false},
	      {"silent 600 ms", 600, false, false, true, false, 0, false, false, false}}},
	};
	// In the stall case, silence from 10 ms is not ready until 510 ms, when a re-prime is reported
	// and force_unpaced is set; by 520 ms the stall clock has restarted. Without a waitable,
	// unpaced calls are spaced 33 ms from the last present, while a paced call is ready at once. A
	// restored window is ready immediately.
	for (const auto &c : cases) {
		svc_app_pace pace = {};
		fake_waitable w;
		for (const step &s : c.steps) {
			w.signals = s.signals;
			const int polls_before = w.polls;
			svc_app_ready_in in = {};
			// The extra nanosecond keeps now_ns above zero at the 0 ms steps.
			in.now_ns = s.now_ms * kMs + 1;
			in.paced = s.paced;
			in.same_device = true;
			in.minimized = s.minimized;
			in.alive_visible = s.visible;
			in.has_waitable = c.has_waitable;
			in.grant_returned = s.grant;
			in.poll = fake_waitable::poll;
			in.poll_ctx = &w;
			const svc_app_ready_out o = svc_rule_app_hwnd_ready(&pace, &in);
			EXPECT_EQ(o.ready, s.ready) << c.label << ": " << s.what;
			EXPECT_EQ(o.backoff, s.backoff) << c.label << ": " << s.what;
			EXPECT_EQ(o.reprime_note, s.reprime) << c.label << ": " << s.what;
			// force_unpaced is expected only on the re-prime step, so the next call clears it.
			EXPECT_EQ(pace.force_unpaced, s.reprime) << c.label << ": " << s.what;
			if (s.grant) {
				EXPECT_TRUE(o.consume_grant) << c.label;
				EXPECT_EQ(w.polls, polls_before) << c.label << ": a grant must not consume a signal";
			}
			// Each ready step without a waitable is reported as an instant, successful present,
			// which is the point the 33 ms spacing counts from.
			if (o.ready && !c.has_waitable) {
				svc_rule_app_present_done(&pace, 0, in.now_ns, in.now_ns);
			}
		}
	}
}

// The occluded status, a failure, or a present that takes over 20 ms parks the presenter, while
// the still-drawing status does not. The park lasts one second from the present's end: 999 ms
// later the paced check still backs off, and at 1000 ms it is ready.
TEST(ServicePipelineReadiness, OccludedOrSlowPresentParksForOneSecond)
{
	struct
	{
		const char *label;
		int32_t hr;
		int64_t took_ms;
		bool parked;
	} cases[] = {
	    {"ok", 0, 2, false},
	    {"occluded", 0x087A0001, 1, true},
	    {"still drawing is no failure", static_cast<int32_t>(0x887A000A), 1, false},
	    {"a failure", static_cast<int32_t>(0x80004005), 1, true},
	    {"over 20 ms", 0, 21, true},
	};
	for (const auto &c : cases) {
		svc_app_pace pace = {};
		EXPECT_EQ(svc_rule_app_present_done(&pace, c.hr, 100 * kMs, (100 + c.took_ms) * kMs), c.parked) << c.label;
		svc_app_ready_in in = {};
		in.now_ns = (100 + c.took_ms + 999) * kMs;
		in.paced = true;
		in.same_device = true;
		in.alive_visible = true;
		const svc_app_ready_out o = svc_rule_app_hwnd_ready(&pace, &in);
		EXPECT_EQ(o.backoff, c.parked) << c.label << ": parked until a second has passed";
		in.now_ns = (100 + c.took_ms + 1000) * kMs;
		EXPECT_TRUE(svc_rule_app_hwnd_ready(&pace, &in).ready) << c.label << ": after the second";
	}
}

// The frames a park costs: commits that came in while the presenter was
// parked and were superseded before its next weave.
TEST(ServicePipelineReadiness, ParkCostCountsTheFramesNeverWoven)
{
	// A 30 ms present, from 100 to 130 ms, parks the presenter, and the checks from 200 ms onward
	// fall inside the park. The cost is the commits between the two weaves less the one woven, so
	// 14 - 10 - 1 = 3.
	struct
	{
		const char *label;
		bool parked;           // a slow present parked it before the checks
		int checks;            // readiness checks between the two weaves
		uint64_t woven_before; // commits seen at the previous weave
		uint64_t seen;         // commits seen at this weave
		uint64_t cost;
	} cases[] = {
	    {"not parked: a skipped frame is no park's cost", false, 3, 10, 14, 0},
	    {"parked: every superseded commit", true, 3, 10, 14, 3},
	    {"parked, one new commit: nothing lost", true, 3, 10, 11, 0},
	    {"parked, nothing new", true, 3, 10, 10, 0},
	    {"parked but never asked (focus moved): no park refused it", true, 0, 10, 14, 0},
	};
	for (const auto &c : cases) {
		svc_app_pace pace = {};
		if (c.parked) {
			svc_rule_app_present_done(&pace, 0, 100 * kMs, 130 * kMs);
		}
		svc_app_ready_in in = {};
		in.paced = false;
		in.same_device = true;
		in.alive_visible = true;
		for (int i = 0; i < c.checks; i++) {
			in.now_ns = (200 + i * 100) * kMs;
			svc_rule_app_hwnd_ready(&pace, &in);
		}
		EXPECT_EQ(svc_rule_park_cost(&pace, c.seen, c.woven_before), c.cost) << c.label;
		EXPECT_EQ(svc_rule_park_cost(&pace, c.seen + 5, c.seen), 0u) << c.label << ": told once per park";
	}
}

// presenter and service say which waitables exist, pipeline marks the default path, workspace the
// workspace, and shown the service window. The presenter is waited on for 20 ms only on the
// default path with neither the workspace nor the service window shown. Those two cases and the
// legacy path use the service waitable for 100 ms, and the default path otherwise waits 14 ms.
TEST(ServicePipelineThread, WaitChoice)
{
	struct
	{
		const char *label;
		bool presenter, service, pipeline, workspace, shown;
		svc_wait_kind kind;
		uint32_t ms;
	} cases[] = {
	    {"presenter on the default path", true, true, true, false, false, SVC_WAIT_PRESENTER, 20},
	    {"presenter while the service window shows", true, true, true, false, true, SVC_WAIT_SERVICE, 100},
	    {"service waitable on the default path", false, true, true, false, false, SVC_WAIT_SERVICE, 14},
	    {"service waitable in the workspace", true, true, true, true, false, SVC_WAIT_SERVICE, 100},
	    {"service waitable on the legacy path", false, true, false, false, false, SVC_WAIT_SERVICE, 100},
	    {"nothing to wait on", false, false, true, false, false, SVC_WAIT_TIMER, 14},
	};
	for (const auto &c : cases) {
		const svc_wait_choice w = svc_rule_render_wait(c.presenter, c.service, c.pipeline, c.workspace, c.shown);
		EXPECT_EQ(w.kind, c.kind) << c.label;
		EXPECT_EQ(w.timeout_ms, c.ms) << c.label;
	}
}

// since holds the start of the current empty stretch. With a 200 ms option, a stretch empty from 0
// ms is due at 200 ms. A client at 150 ms restarts the clock, so 399 ms is not yet due. An option
// of 0 never quiesces, a null option reads as 5000 ms, and the 1 ns offsets keep every time above
// the initial zero.
TEST(ServicePipelineRound, IdleQuiesceAndDeviceExit)
{
	struct
	{
		const char *label;
		const char *option;
		std::vector<std::pair<int64_t, bool>> occupied_at_ms;
		std::vector<bool> due;
	} cases[] = {
	    {"200 ms without clients", "200", {{0, false}, {199, false}, {200, false}}, {false, false, true}},
	    {"a client resets the clock", "200", {{0, false}, {150, true}, {200, false}, {399, false}}, {false, false, false, false}},
	    {"0 never quiesces", "0", {{0, false}, {100000, false}}, {false, false}},
	    {"default 5 s", nullptr, {{0, false}, {4999, false}, {5000, false}}, {false, false, true}},
	};
	for (const auto &c : cases) {
		int64_t since = 0;
		const int64_t ms = svc_rule_option_ms(c.option, 5000);
		for (size_t i = 0; i < c.occupied_at_ms.size(); i++) {
			const auto &[at, occupied] = c.occupied_at_ms[i];
			EXPECT_EQ(svc_rule_idle_due(&since, occupied, false, ms, 1 + at * kMs), c.due[i]) << c.label << " #" << i;
		}
	}
	int64_t since = 0;
	EXPECT_FALSE(svc_rule_idle_due(&since, false, true, 1, 1)) << "a suspended record never quiesces";

	// An exit is due once now minus the loss time reaches the option, for example 2010 - 10 = 2000
	// ms under the default. An option of 0 never exits, and neither does a loss time of 0.
	struct
	{
		const char *label;
		const char *option;
		int64_t lost_ms;
		int64_t now_ms;
		bool due;
	} exits[] = {
	    {"default 2 s, not yet", nullptr, 10, 2009, false},
	    {"default 2 s", nullptr, 10, 2010, true},
	    {"200 ms", "200", 10, 210, true},
	    {"0 never", "0", 10, 100000, false},
	    {"unknown loss time", "200", 0, 100000, false},
	};
	for (const auto &e : exits) {
		EXPECT_EQ(svc_rule_device_exit_due(svc_rule_option_ms(e.option, 2000), e.lost_ms * kMs, e.now_ms * kMs), e.due)
		    << e.label;
	}
}

// Three exits at 1000, 1010 and 1020 s are admitted. At 1030 and 1059 s all three still lie within
// the last minute, so the exit is refused; by 1061 s the first has aged out and the exit is
// admitted. Each step's record is formatted and then parsed back.
TEST(ServicePipelineRound, DeviceRemovedExitRecordStopsARelaunchLoop)
{
	int64_t times[SVC_EXIT_RECORD_MAX] = {};
	uint32_t n = 0;
	struct
	{
		int64_t now_s;
		bool admitted;
	} steps[] = {
	    {1000, true}, {1010, true}, {1020, true},
	    {1030, false}, // a fourth loss within a minute stays up
	    {1059, false},
	    {1061, true}, // the first exit left the minute
	};
	for (const auto &s : steps) {
		EXPECT_EQ(svc_rule_exit_record_admit(times, &n, s.now_s), s.admitted) << "at " << s.now_s;
		char text[256] = {};
		ASSERT_GT(svc_rule_exit_record_format(times, n, text, sizeof(text)), 0u);
		int64_t back[SVC_EXIT_RECORD_MAX] = {};
		ASSERT_EQ(svc_rule_exit_record_parse(text, back), n) << "the record reads back what was written";
		EXPECT_EQ(memcmp(back, times, n * sizeof(int64_t)), 0);
	}
	int64_t parsed[SVC_EXIT_RECORD_MAX] = {};
	// The text line, the empty line and -4 are skipped, which leaves 12 and 13.
	EXPECT_EQ(svc_rule_exit_record_parse("garbage\n12\n\n-4\n13", parsed), 2u) << "junk lines are skipped";
	EXPECT_EQ(parsed[1], 13);
	int64_t future[SVC_EXIT_RECORD_MAX] = {5000, 5001, 5002};
	uint32_t fn = 3;
	EXPECT_TRUE(svc_rule_exit_record_admit(future, &fn, 100)) << "times from the future (clock set back) are dropped";
}

// Metres map to pixels at the panel's pixels per metre, and the window is centred and then moved
// by x to the right and y upward. The unknown panel gives the same size as the 3840 x 2160, 0.7 x
// 0.394 m panel: 0.21 * 3840 / 0.7 = 1152, placed at (3840 - 1152) / 2 = 1344. Moving 0.1 m right
// adds 548.6 px, giving 1893 after rounding, and moving 0.05 m up takes 274.1 from 756, giving
// 482.
TEST(ServicePipelineGeometry, WindowRectangleAndSlots)
{
	struct
	{
		const char *label;
		float x, y, w, h;
		uint32_t pw, ph;
		float pwm, phm;
		svc_rect_i rect;
	} cases[] = {
	    {"default IPC window, unknown panel", 0, 0, 0.21f, 0.1182f, 0, 0, 0, 0, {1344, 756, 1152, 648}},
	    {"moved right and up", 0.1f, 0.05f, 0.21f, 0.1182f, 3840, 2160, 0.7f, 0.394f, {1893, 482, 1152, 648}},
	    {"a 1920 x 1080 panel", 0, 0, 0.2f, 0.1f, 1920, 1080, 0.4f, 0.2f, {480, 270, 960, 540}},
	    {"half a pixel rounds up", 0, 0, 1.0f / 2048, 1.0f / 2048, 1024, 1024, 1.0f, 1.0f, {512, 512, 1, 1}},
	};
	for (const auto &c : cases) {
		const svc_rect_i r = svc_rule_window_rect(c.x, c.y, c.w, c.h, c.pw, c.ph, c.pwm, c.phm);
		EXPECT_EQ(r.x, c.rect.x) << c.label;
		EXPECT_EQ(r.y, c.rect.y) << c.label;
		EXPECT_EQ(r.w, c.rect.w) << c.label;
		EXPECT_EQ(r.h, c.rect.h) << c.label;
	}
	// free_slot returns the lowest inactive index, and -1 once every slot is active.
	bool active[SVC_PIPE_SLOTS] = {};
	EXPECT_EQ(svc_rule_free_slot(active), 0);
	active[0] = true;
	active[2] = true;
	EXPECT_EQ(svc_rule_free_slot(active), 1);
	for (bool &a : active) {
		a = true;
	}
	EXPECT_EQ(svc_rule_free_slot(active), -1) << "a 25th registration finds no slot";
}

// The canvas scales down by the smaller of the slot-to-canvas ratios and never scales up, so 1000
// x 2160 fits in width but needs 0.5 for its height. Half pixels round up, so 1001 * 0.5 becomes
// 501, and a zero canvas gives a scale of 0 and a zero size.
TEST(ServicePipelineGeometry, ZonesCanvasScaleAndTileLayout)
{
	struct
	{
		const char *label;
		uint32_t cw, ch, sw, sh;
		float scale;
		uint32_t w, h;
	} zones[] = {
	    {"fits: no scale", 800, 600, 1920, 1080, 1.0f, 800, 600},
	    {"twice as wide as the slot: 0.5", 3840, 1000, 1920, 1080, 0.5f, 1920, 500},
	    {"too tall after the width: height decides", 1000, 2160, 1920, 1080, 0.5f, 500, 1080},
	    {"half a pixel rounds up", 4000, 1001, 2000, 1080, 0.5f, 2000, 501},
	    {"an empty canvas is refused", 0, 600, 1920, 1080, 0.0f, 0, 0},
	};
	for (const auto &z : zones) {
		uint32_t w = 0, h = 0;
		EXPECT_FLOAT_EQ(svc_rule_zones_scale(z.cw, z.ch, z.sw, z.sh, &w, &h), z.scale) << z.label;
		EXPECT_EQ(w, z.w) << z.label;
		EXPECT_EQ(h, z.h) << z.label;
	}
	// In 3D the atlas is split by the grid, 3840 / 2 by 2160 / 1, and the content is one tile. In
	// 2D a single tile covers the whole atlas, with its content limited to the display when the
	// display size is known. Without an atlas, the tile is the view size.
	struct
	{
		const char *label;
		bool hw_3d;
		uint32_t cols, rows, aw, ah, vw, vh, dw, dh, saw, sah;
		svc_tile_layout t;
	} layouts[] = {
	    {"3D, 2 x 1 on a 3840 x 2160 atlas", true, 2, 1, 3840, 2160, 960, 1080, 1920, 1080, 3840, 2160,
	     {2, 1, 1920, 2160, 1920, 2160}},
	    {"2D: one tile, limited to the display", false, 2, 1, 3840, 2160, 960, 1080, 1920, 1080, 3840, 2160,
	     {1, 1, 3840, 2160, 1920, 1080}},
	    {"no atlas: the system's view size", true, 0, 0, 0, 0, 960, 1080, 0, 0, 0, 0, {1, 1, 960, 1080, 960, 1080}},
	    {"2D with unknown limits keeps the tile", false, 2, 1, 1920, 1080, 960, 1080, 0, 0, 0, 0,
	     {1, 1, 1920, 1080, 1920, 1080}},
	};
	for (const auto &l : layouts) {
		const svc_tile_layout t =
		    svc_rule_client_tile_layout(l.hw_3d, l.cols, l.rows, l.aw, l.ah, l.vw, l.vh, l.dw, l.dh, l.saw, l.sah);
		EXPECT_EQ(t.columns, l.t.columns) << l.label;
		EXPECT_EQ(t.rows, l.t.rows) << l.label;
		EXPECT_EQ(t.tile_w, l.t.tile_w) << l.label;
		EXPECT_EQ(t.tile_h, l.t.tile_h) << l.label;
		EXPECT_EQ(t.content_w, l.t.content_w) << l.label;
		EXPECT_EQ(t.content_h, l.t.content_h) << l.label;
	}
}

// Injection is allowed only when both handles are non-null and equal.
TEST(ServicePipelineInput, InjectOnlyIntoTheForegroundTarget)
{
	EXPECT_TRUE(svc_rule_input_inject_allowed(win(0x10), win(0x10)));
	EXPECT_FALSE(svc_rule_input_inject_allowed(win(0x10), win(0x11))) << "another program has the foreground";
	EXPECT_FALSE(svc_rule_input_inject_allowed(win(0x10), nullptr));
	EXPECT_FALSE(svc_rule_input_inject_allowed(nullptr, nullptr));
}

// A glyph's cell is its width plus 1.5, truncated, with a width of 0 or below counting as 16.5: 10
// gives 11, 40.2 gives 41, and 16.5 gives 18. atlas_w sums the cells, while cell_w is the widest
// cell but at least 33, so 20-pixel cells still report 33.
TEST(ServicePipelineFont, CellsFromMeasuredWidths)
{
	struct
	{
		const char *label;
		float width;      // every glyph but the last
		float last;       // the last glyph
		uint32_t cell_w;
		uint32_t atlas_w;
		float last_advance;
	} cases[] = {
	    {"narrow glyphs keep the 33 px cell", 10.0f, 10.0f, 33, 96 * 11, 10.0f},
	    {"a wide glyph widens the cell", 10.0f, 40.2f, 41, 95 * 11 + 41, 40.2f},
	    {"a glyph without width counts 16.5", 10.0f, 0.0f, 33, 95 * 11 + 18, 16.5f},
	    {"a negative width too", 10.0f, -3.0f, 33, 95 * 11 + 18, 16.5f},
	    {"the cell truncates width + 1.5", 19.4f, 19.4f, 33, 96 * 20, 19.4f},
	};
	for (const auto &k : cases) {
		float widths[SVC_FONT_GLYPHS];
		for (float &w : widths) {
			w = k.width;
		}
		widths[SVC_FONT_GLYPHS - 1] = k.last;
		const svc_font_layout l = svc_rule_font_layout(widths);
		EXPECT_EQ(l.cell_w, k.cell_w) << k.label;
		EXPECT_EQ(l.atlas_w, k.atlas_w) << k.label;
		EXPECT_EQ(l.atlas_h, 41u) << k.label;
		EXPECT_FLOAT_EQ(l.advance[SVC_FONT_GLYPHS - 1], k.last_advance) << k.label;
		EXPECT_FLOAT_EQ(l.advance[0], k.width) << k.label;
	}
	const svc_font_layout none = svc_rule_font_layout(nullptr);
	EXPECT_EQ(none.atlas_w, 3168u) << "without DirectWrite: 96 cells of 33";
	EXPECT_EQ(none.cell_w, 33u);
	EXPECT_FLOAT_EQ(none.advance[50], 33.0f);
	const svc_font_layout bitmap = svc_rule_font_layout_bitmap();
	EXPECT_EQ(bitmap.atlas_w, 768u);
	EXPECT_EQ(bitmap.atlas_h, 16u);
	EXPECT_EQ(bitmap.cell_w, 8u);
	EXPECT_FLOAT_EQ(bitmap.advance[95], 8.0f);
}

// The grace is the option, raised to four frames at the cap rate: at 2 Hz that is 4 / 2 = 2000 ms,
// while four 60 Hz frames take 67 ms, so the 500 ms option stands. Eviction is due once the idle
// time reaches the grace. An option of 0 turns it off, and minimised, ended or never-filled slots
// stay even though their grace is still reported.
TEST(ServicePipelineEviction, IdleSlotsGoAfterTheirGrace)
{
	struct
	{
		const char *label;
		int64_t option_ms;
		float cap_hz;
		bool minimized, running, content;
		int64_t idle_ms;
		bool due;
		int64_t grace_ms;
	} cases[] = {
	    {"off", 0, 0.0f, false, true, true, 10000, false, 0},
	    {"idle for the option", 500, 0.0f, false, true, true, 500, true, 500},
	    {"not yet", 500, 0.0f, false, true, true, 499, false, 500},
	    {"a 2 Hz cap: four frames are 2 s", 500, 2.0f, false, true, true, 1500, false, 2000},
	    {"a 2 Hz cap, past 2 s", 500, 2.0f, false, true, true, 2000, true, 2000},
	    {"a 60 Hz cap keeps the option", 500, 60.0f, false, true, true, 500, true, 500},
	    {"minimised windows stay", 500, 0.0f, true, true, true, 5000, false, 500},
	    {"an ended session is the other eviction's", 500, 0.0f, false, false, true, 5000, false, 500},
	    {"never had content", 500, 0.0f, false, true, false, 5000, false, 500},
	};
	for (const auto &k : cases) {
		int64_t grace = -1;
		const int64_t now = 100000 * kMs;
		EXPECT_EQ(svc_rule_idle_evict_due(k.option_ms, k.cap_hz, k.minimized, k.running, k.content, now - k.idle_ms * kMs,
		                                  now, &grace),
		          k.due)
		    << k.label;
		EXPECT_EQ(grace, k.grace_ms) << k.label;
	}
}

} // namespace

// A rate that is not finite and positive gives 0, and so does 1e-30, whose quotient of 1e39
// exceeds the float range.
TEST(ServicePipelineTiming, DisplayPeriodInSinglePrecision)
{
	struct Case
	{
		float hz;
		uint64_t want;
	} cases[] = {
	    {60.0f, 16666667u}, // 1e9f / 60 rounds to the float 16666667
	    {120.0f, 8333333u},
	    {90.0f, 11111111u},
	    {0.0f, 0u},
	    {-60.0f, 0u},
	    {NAN, 0u},
	    {INFINITY, 0u},
	    {1e-30f, 0u},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(svc_rule_display_period_ns(c.hz), c.want) << c.hz;
	}
}

// The number in flight is counter minus completed, or none when completed is ahead, and a slice is
// free while fewer than two are in flight. The next slice is (counter + 1) mod 3, so it is 1 after
// 0, 0 after 2 or 5, and 2 after 7.
TEST(ServicePipelineTiming, TransparentOutputSlices)
{
	struct Case
	{
		uint64_t counter, completed;
		bool free;
		uint32_t slice;
	} cases[] = {
	    {0, 0, true, 1},   // nothing sent yet
	    {1, 0, true, 2},   // one in flight
	    {2, 0, false, 0},  // two in flight: the third would overwrite the one shown
	    {2, 1, true, 0},
	    {5, 5, true, 0},
	    {7, 9, true, 2},   // a fence ahead of the counter: none in flight
	};
	for (const Case &c : cases) {
		uint32_t slice = 99;
		EXPECT_EQ(svc_rule_client_slice_next(c.counter, c.completed, &slice), c.free) << c.counter << "/" << c.completed;
		if (c.free) {
			EXPECT_EQ(slice, c.slice) << c.counter;
		}
	}
}

// The split's layout key packs slot, columns and rows in 22-bit fields; a
// frame whose key differs from the stored one starts a new generation, and
// the tile size takes no part in it.
TEST(SplitLayout, KeyAndGenerations)
{
	EXPECT_EQ(svc_rule_split_layout_key(0, 2, 1), (2ull << 22) | 1ull);
	EXPECT_EQ(svc_rule_split_layout_key(3, 4, 2), (((3ull << 22) | 4ull) << 22) | 2ull);
	EXPECT_NE(svc_rule_split_layout_key(1, 1, 1), svc_rule_split_layout_key(0, 1, 1));
	EXPECT_NE(svc_rule_split_layout_key(0, 1, 2), svc_rule_split_layout_key(0, 2, 1));

	struct row
	{
		int32_t slot;
		uint32_t cols, rows;
		bool changed;
		uint64_t generation, previous;
	};
	// Every key change bumps the generation, even a change back to an earlier key, because only
	// the stored key is compared. previous is the generation before the call, whether or not the
	// key changed.
	const row rows[] = {
	    {0, 2, 1, true, 1, 0},  // the first layout
	    {0, 2, 1, false, 1, 1}, // the same
	    {0, 1, 1, true, 2, 1},  // a new grid
	    {1, 1, 1, true, 3, 2},  // another slot
	    {0, 2, 1, true, 4, 3},  // back to the first: a new generation all the same
	    {0, 2, 1, false, 4, 4},
	};
	svc_split_layout l = {};
	for (const row &r : rows) {
		uint64_t previous = 99;
		EXPECT_EQ(svc_rule_split_layout_take(&l, r.slot, r.cols, r.rows, &previous), r.changed)
		    << r.slot << " " << r.cols << "x" << r.rows;
		EXPECT_EQ(l.generation, r.generation);
		EXPECT_EQ(previous, r.previous);
		EXPECT_EQ(l.columns, r.cols);
		EXPECT_EQ(l.rows, r.rows);
	}
}

// An egress slot is cropped only when its content differs from the ring.
TEST(SplitLayout, CropOnlyForAnotherSize)
{
	// A crop is needed when either the width or the height differs from the ring's.
	struct row
	{
		uint32_t sw, sh, rw, rh;
		bool crop;
	} rows[] = {
	    {1920, 1080, 1920, 1080, false},
	    {1280, 1080, 1920, 1080, true},
	    {1920, 720, 1920, 1080, true},
	};
	for (const row &r : rows) {
		EXPECT_EQ(svc_rule_split_needs_crop(r.sw, r.sh, r.rw, r.rh), r.crop) << r.sw << "x" << r.sh;
	}
}

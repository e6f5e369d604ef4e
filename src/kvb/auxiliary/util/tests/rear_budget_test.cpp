// Rear depth budget state machine: policies, the dwell and ramps on a
// synthetic clock, the rules that clip at once, state names and the tuning
// read from options.

#include "u_rear_budget.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Drives the rear depth budget state machine through `Machine`, which initialises it at kT0 with
// default tuning and a chosen policy, then feeds inputs at millisecond offsets turned into
// nanoseconds by kMs. Calm and busy inputs differ only in the analysis calm flag and the cue. Each
// test checks the state and budget that an update returns, the transition lines caught by
// log_capture, how init repairs bad tuning, and the tuning read from an option lookup callback.
// Every `Machine` owns its own state, so timers never carry over between cases.
constexpr uint64_t kMs = 1000000;
// Every step time is kT0 plus its offset, so a step at 0 ms lands exactly on the init time.
constexpr uint64_t kT0 = 5000 * kMs;

u_rear_budget_input
calm_input(float cue = 0.1f)
{
	// Zero-initialised, so fields not set here, such as workspace, start at 0; busy_input and the
	// opaque and workspace cases each change one field on top of this.
	u_rear_budget_input in = {};
	in.transparent = 1;
	in.have_source = 1;
	in.have_analysis = 1;
	// The generation shows up as gen=1 in the transition lines that the dwell test checks.
	in.capture_generation = 1;
	// The default cue of 0.1 is below the default open_cue_max of 0.85, so a calm input can open;
	// it is logged as cue=0.10.
	in.analysis.cue = cue;
	in.analysis.calm = 1;
	return in;
}

u_rear_budget_input
busy_input()
{
	// Cue 1.0 is above 0.85 and calm is cleared, so a busy input fails both conditions for
	// opening; it is logged as cue=1.00.
	u_rear_budget_input in = calm_input(1.0f);
	in.analysis.calm = 0;
	return in;
}

struct Machine
{
	u_rear_budget rb = {};
	explicit Machine(uint32_t policy = U_REAR_BUDGET_POLICY_AUTO)
	{
		u_rear_budget_tuning t;
		u_rear_budget_tuning_defaults(&t);
		t.policy = policy;
		// Initialising at kT0 puts the machine's clock at offset 0, and it starts in
		// CLIPPED_NO_SOURCE.
		u_rear_budget_init(&rb, &t, "test", kT0);
	}
	u_rear_budget_output
	step(const u_rear_budget_input &in, uint64_t at_ms)
	{
		u_rear_budget_output out = {};
		// For example, step(in, 400) updates at kT0 + 400,000,000 ns.
		u_rear_budget_update(&rb, &in, kT0 + at_ms * kMs, &out);
		return out;
	}
};

TEST(RearBudget, StartsClippedWithoutSource)
{
	Machine m;
	EXPECT_EQ(m.rb.state, (uint32_t)U_REAR_BUDGET_CLIPPED_NO_SOURCE);
	u_rear_budget_input none = calm_input();
	none.have_source = 0;
	auto out = m.step(none, 10);
	EXPECT_EQ(out.state, (uint32_t)U_REAR_BUDGET_CLIPPED_NO_SOURCE);
	EXPECT_EQ(out.budget, 0.0f);

	// The output is pre-filled with non-zero values, so the checks prove that an update with a
	// null machine or a null input still writes budget 0 and CLIPPED_NO_SOURCE.
	u_rear_budget_output missing = {123.0f, 9, 1.0f};
	u_rear_budget_update(nullptr, &none, kT0, &missing);
	EXPECT_EQ(missing.budget, 0.0f);
	EXPECT_EQ(missing.state, (uint32_t)U_REAR_BUDGET_CLIPPED_NO_SOURCE);
	u_rear_budget_update(&m.rb, nullptr, kT0, &missing);
	EXPECT_EQ(missing.state, (uint32_t)U_REAR_BUDGET_CLIPPED_NO_SOURCE);
}

TEST(RearBudget, PoliciesAndOpaqueSessions)
{
	struct Case
	{
		const char *label;
		uint32_t policy;
		u_rear_budget_input in;
		uint32_t want_state;
		float want_budget;
	} cases[] = {
	    {"clip whatever the preview shows", U_REAR_BUDGET_POLICY_CLIP, calm_input(), U_REAR_BUDGET_FORCED, 0.0f},
	    {"open whatever the preview shows", U_REAR_BUDGET_POLICY_OPEN, busy_input(), U_REAR_BUDGET_FORCED, 1000.0f},
	    {"opaque", U_REAR_BUDGET_POLICY_AUTO, [] {
		     auto in = busy_input();
		     in.transparent = 0;
		     return in;
	     }(),
	     U_REAR_BUDGET_UNRESTRICTED_OPAQUE, 1000.0f},
	    {"workspace", U_REAR_BUDGET_POLICY_AUTO, [] {
		     auto in = busy_input();
		     in.workspace = 1;
		     return in;
	     }(),
	     U_REAR_BUDGET_UNRESTRICTED_WORKSPACE, 1000.0f},
	};
	// Each case uses a fresh machine. One step at 1 ms already gives the final state and the full
	// budget, so forced and unrestricted states skip both the dwell and the ramp.
	for (const auto &c : cases) {
		Machine m(c.policy);
		auto out = m.step(c.in, 1);
		EXPECT_EQ(out.state, c.want_state) << c.label;
		EXPECT_EQ(out.budget, c.want_budget) << c.label << ": without a ramp";
	}
}

TEST(RearBudget, DwellThenEaseOutRampOpenAndRampClose)
{
	log_capture cap;
	Machine m;
	// The rows follow the default tuning: a 400 ms dwell, a 300 ms open ramp, a 100 ms close delay
	// and a 150 ms close ramp. At 550 ms the open ramp is 150 of 300 ms in and the ease-out gives
	// 750; at 975 ms the close ramp is 75 of 150 ms in and gives 250.
	struct Step
	{
		const char *label;
		bool calm;
		uint64_t at_ms;
		uint32_t want_state;
		float want_budget;
	} steps[] = {
	    {"calm starts the dwell", true, 0, U_REAR_BUDGET_CLIPPED_NO_SOURCE, 0.0f},
	    {"still dwelling", true, 399, U_REAR_BUDGET_CLIPPED_NO_SOURCE, 0.0f},
	    {"dwell reached: ramp open starts", true, 400, U_REAR_BUDGET_OPEN, 0.0f},
	    {"half the ramp: ease-out 0.75", true, 550, U_REAR_BUDGET_OPEN, 750.0f},
	    {"ramp done", true, 700, U_REAR_BUDGET_OPEN, 1000.0f},
	    {"busy starts the close timer", false, 800, U_REAR_BUDGET_OPEN, 1000.0f},
	    {"busy 99 ms", false, 899, U_REAR_BUDGET_OPEN, 1000.0f},
	    {"busy 100 ms: ramp close starts", false, 900, U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND, 1000.0f},
	    {"half the 150 ms ramp", false, 975, U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND, 250.0f},
	    {"ramp close done", false, 1050, U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND, 0.0f},
	};
	// All rows run on one machine with times measured from init, so their order is part of the
	// test.
	for (const auto &s : steps) {
		auto out = m.step(s.calm ? calm_input() : busy_input(), s.at_ms);
		EXPECT_EQ(out.state, s.want_state) << s.label;
		// The tolerance absorbs float rounding in the ramp curves.
		EXPECT_NEAR(out.budget, s.want_budget, 0.01f) << s.label;
	}
	// Several steps stay in each state, yet each transition must be logged exactly once.
	EXPECT_EQ(cap.count("REAR_BUDGET test: state CLIPPED_NO_SOURCE -> OPEN cue=0.10 gen=1"), 1u);
	EXPECT_EQ(cap.count("REAR_BUDGET test: state OPEN -> CLIPPED_BUSY_BACKGROUND cue=1.00 gen=1"), 1u);
}

TEST(RearBudget, SingleBusySampleWhileOpenClipsAtOnce)
{
	Machine m;
	// Calm at 0 starts the dwell and 400 ms reaches it; by 1000 ms the 300 ms ramp that began at
	// 400 is done.
	m.step(calm_input(), 0);
	m.step(calm_input(), 400);
	ASSERT_EQ(m.step(calm_input(), 1000).budget, 1000.0f) << "open and fully ramped";
	// The busy sample at 1010 starts the 100 ms close timer, which has not run out yet.
	auto busy = m.step(busy_input(), 1010);
	EXPECT_EQ(busy.state, (uint32_t)U_REAR_BUDGET_OPEN) << "one busy sample does not reach the close time";
	EXPECT_EQ(busy.budget, 1000.0f);
	// The calm sample straight after the lone busy one is where the clip shows, at once and with
	// no ramp.
	auto calm = m.step(calm_input(), 1020);
	EXPECT_EQ(calm.state, (uint32_t)U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND);
	EXPECT_EQ(calm.budget, 0.0f) << "without a ramp";
	// The dwell starts again from the calm sample.
	EXPECT_EQ(m.step(calm_input(), 1419).state, (uint32_t)U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND);
	// 1020 + 400 ms dwell = 1420.
	EXPECT_EQ(m.step(calm_input(), 1420).state, (uint32_t)U_REAR_BUDGET_OPEN);
}

TEST(RearBudget, CalmButHighCueHoldsOrClips)
{
	// Calm with a cue above the maximum stops both timers.
	Machine m;
	m.step(calm_input(), 0);
	// A cue of 0.9 is above 0.85, so this calm sample still stops the dwell that started at 0.
	m.step(calm_input(0.9f), 300);
	EXPECT_EQ(m.step(calm_input(), 500).state, (uint32_t)U_REAR_BUDGET_CLIPPED_NO_SOURCE)
	    << "the dwell restarted at 500 ms";
	EXPECT_EQ(m.step(calm_input(), 899).state, (uint32_t)U_REAR_BUDGET_CLIPPED_NO_SOURCE);
	// 500 + 400 = 900.
	EXPECT_EQ(m.step(calm_input(), 900).state, (uint32_t)U_REAR_BUDGET_OPEN);
	// Open stays open on a high cue.
	m.step(calm_input(), 1300);
	auto out = m.step(calm_input(0.95f), 1310);
	EXPECT_EQ(out.state, (uint32_t)U_REAR_BUDGET_OPEN);
	EXPECT_EQ(out.budget, 1000.0f);

	// From an unrestricted state a high cue clips with the close ramp.
	Machine o;
	u_rear_budget_input opaque = calm_input();
	opaque.transparent = 0;
	// Opaque is unrestricted, with the full budget at the first step.
	ASSERT_EQ(o.step(opaque, 0).budget, 1000.0f);
	// Transparent again with a cue of 0.95, above the 0.85 maximum.
	auto clip = o.step(calm_input(0.95f), 10);
	EXPECT_EQ(clip.state, (uint32_t)U_REAR_BUDGET_CLIPPED_BUSY_BACKGROUND);
	EXPECT_EQ(clip.budget, 1000.0f) << "the ramp starts at the current budget";
	// At 85 ms the close ramp that started at 10 is 75 of 150 ms in, which gives the same 250 as
	// the midpoint in the dwell test.
	EXPECT_NEAR(o.step(calm_input(0.95f), 85).budget, 250.0f, 0.01f);
}

TEST(RearBudget, LosingTheSourceClipsAtOnce)
{
	Machine m;
	m.step(calm_input(), 0);
	m.step(calm_input(), 400);
	ASSERT_EQ(m.step(calm_input(), 800).budget, 1000.0f);
	u_rear_budget_input none = calm_input();
	// Only have_analysis is cleared and have_source stays 1, yet the state becomes
	// CLIPPED_NO_SOURCE with no ramp.
	none.have_analysis = 0;
	auto out = m.step(none, 810);
	EXPECT_EQ(out.state, (uint32_t)U_REAR_BUDGET_CLIPPED_NO_SOURCE);
	EXPECT_EQ(out.budget, 0.0f);
}

TEST(RearBudget, StateNames)
{
	const char *names[] = {"UNRESTRICTED_OPAQUE",    "UNRESTRICTED_WORKSPACE", "OPEN",
	                       "CLIPPED_BUSY_BACKGROUND", "CLIPPED_NO_SOURCE",      "FORCED"};
	// Indices 0 to 5 follow the state values in this order; 6 is past the last state and gives
	// "?".
	for (uint32_t i = 0; i < 6; i++) {
		EXPECT_STREQ(u_rear_budget_state_name(i), names[i]);
	}
	EXPECT_STREQ(u_rear_budget_state_name(6), "?");
}

TEST(RearBudget, InitRepairsTuning)
{
	u_rear_budget_tuning t;
	u_rear_budget_tuning_defaults(&t);
	t.open_dwell_ms = 0;
	t.ramp_open_ms = 0;
	t.ramp_close_ms = 0;
	t.open_cue_max = 1.5f;
	u_rear_budget rb;
	// The stored label is cut to 31 characters.
	u_rear_budget_init(&rb, &t, "a-label-that-is-much-longer-than-thirty-one", kT0);
	// A zero dwell goes back to the default 400, zero ramps are raised to 1 ms, and a cue above 1
	// goes back to 0.85.
	EXPECT_EQ(rb.tuning.open_dwell_ms, 400u);
	EXPECT_EQ(rb.tuning.ramp_open_ms, 1u);
	EXPECT_EQ(rb.tuning.ramp_close_ms, 1u);
	EXPECT_FLOAT_EQ(rb.tuning.open_cue_max, 0.85f);
	EXPECT_EQ(std::string(rb.label).size(), 31u);
}

struct Options
{
	std::map<std::string, std::string> values;
	static const char *
	lookup(void *ctx, const char *name, char *buf, size_t size)
	{
		// ctx is the Options object given as the last argument to
		// u_rear_budget_tuning_from_lookup.
		auto *o = static_cast<Options *>(ctx);
		auto it = o->values.find(name);
		if (it == o->values.end()) {
			// A null return means the option is unset: the tuning keeps its default and logs
			// nothing, as the "nothing set" case shows.
			return nullptr;
		}
		// The value is copied into the caller's buffer, and snprintf truncates it to size.
		snprintf(buf, size, "%s", it->second.c_str());
		return buf;
	}
};

TEST(RearBudget, TuningFromOptions)
{
	struct Case
	{
		const char *label;
		std::map<std::string, std::string> values;
		uint32_t dwell, close, ramp_open, ramp_close;
		float cue;
		uint32_t policy;
		const char *line;
	} cases[] = {
	    {"nothing set", {}, 400, 100, 300, 150, 0.85f, 0, nullptr},
	    {"clip", {{"HVN_REAR_BUDGET", "clip"}}, 400, 100, 300, 150, 0.85f, U_REAR_BUDGET_POLICY_CLIP,
	     "REAR_BUDGET: HVN_REAR_BUDGET armed = clip (budget pinned to 0 vH)"},
	    {"open", {{"HVN_REAR_BUDGET", "open"}}, 400, 100, 300, 150, 0.85f, U_REAR_BUDGET_POLICY_OPEN,
	     "REAR_BUDGET: HVN_REAR_BUDGET armed = open (budget pinned to unrestricted)"},
	    {"auto", {{"HVN_REAR_BUDGET", "auto"}}, 400, 100, 300, 150, 0.85f, 0,
	     "REAR_BUDGET: HVN_REAR_BUDGET armed = auto (the default policy)"},
	    {"unknown policy", {{"HVN_REAR_BUDGET", "Clip"}}, 400, 100, 300, 150, 0.85f, 0,
	     "REAR_BUDGET: HVN_REAR_BUDGET='Clip' unrecognised (clip|open|auto) — using auto"},
	    {"dwell", {{"HVN_REAR_BUDGET_OPEN_DWELL_MS", "250"}}, 250, 100, 300, 150, 0.85f, 0,
	     "REAR_BUDGET: HVN_REAR_BUDGET_OPEN_DWELL_MS armed = 250 ms"},
	    {"dwell 0 refused", {{"HVN_REAR_BUDGET_OPEN_DWELL_MS", "0"}}, 400, 100, 300, 150, 0.85f, 0,
	     "REAR_BUDGET: HVN_REAR_BUDGET_OPEN_DWELL_MS='0' out of range (1..60000 ms) — ignored, keeping 400"},
	    {"dwell 70000 refused", {{"HVN_REAR_BUDGET_OPEN_DWELL_MS", "70000"}}, 400, 100, 300, 150, 0.85f, 0,
	     "REAR_BUDGET: HVN_REAR_BUDGET_OPEN_DWELL_MS='70000' out of range (1..60000 ms) — ignored, keeping 400"},
	    {"close, ramps", {{"HVN_REAR_BUDGET_CLOSE_MS", "60000"}, {"HVN_REAR_BUDGET_RAMP_OPEN_MS", "1"},
	                      {"HVN_REAR_BUDGET_RAMP_CLOSE_MS", "20"}},
	     400, 60000, 1, 20, 0.85f, 0, "REAR_BUDGET: HVN_REAR_BUDGET_RAMP_CLOSE_MS armed = 20 ms"},
	    {"cue", {{"HVN_REAR_BUDGET_OPEN_CUE_MAX", "0.5"}}, 400, 100, 300, 150, 0.5f, 0,
	     "REAR_BUDGET: HVN_REAR_BUDGET_OPEN_CUE_MAX armed = 0.50"},
	    {"cue 0 refused", {{"HVN_REAR_BUDGET_OPEN_CUE_MAX", "0"}}, 400, 100, 300, 150, 0.85f, 0,
	     "REAR_BUDGET: HVN_REAR_BUDGET_OPEN_CUE_MAX='0' out of range (0,1] - ignored, keeping 0.85"},
	    {"cue above 1 refused", {{"HVN_REAR_BUDGET_OPEN_CUE_MAX", "1.2"}}, 400, 100, 300, 150, 0.85f, 0,
	     "REAR_BUDGET: HVN_REAR_BUDGET_OPEN_CUE_MAX='1.2' out of range (0,1] - ignored, keeping 0.85"},
	};
	for (const auto &c : cases) {
		// A fresh capture for each case, so the line checks see only that case's output.
		log_capture cap;
		Options o{c.values};
		u_rear_budget_tuning t;
		u_rear_budget_tuning_from_lookup(&t, Options::lookup, &o);
		// The "close, ramps" case accepts 60000 and 1, the two ends of the range that the dwell
		// error message names; it checks only the ramp-close line.
		EXPECT_EQ(t.open_dwell_ms, c.dwell) << c.label;
		EXPECT_EQ(t.close_ms, c.close) << c.label;
		EXPECT_EQ(t.ramp_open_ms, c.ramp_open) << c.label;
		EXPECT_EQ(t.ramp_close_ms, c.ramp_close) << c.label;
		EXPECT_FLOAT_EQ(t.open_cue_max, c.cue) << c.label;
		EXPECT_EQ(t.policy, c.policy) << c.label;
		if (c.line != nullptr) {
			// A rejected value keeps the default and logs a line naming the value it keeps.
			EXPECT_EQ(cap.count(c.line), 1u) << c.label;
		} else {
			EXPECT_TRUE(cap.lines().empty()) << c.label;
		}
	}
}

} // namespace

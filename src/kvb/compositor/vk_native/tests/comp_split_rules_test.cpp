// The output-device split's rules over tables of cases: the switches' texts,
// the decision and the precedence of its refusals, stage A's failures and
// the retirement code, what stage A's outcome logs, the layout generation
// and the weave's slot under each compositor's profile, the log limits, the
// 2D recipe check and panel clamp, the keyed-mutex skip log cadence, the
// scanout swapchain following the window, the HUD's place, the frame
// description, tile size, crop and ring size, and the report.
#include "comp_split_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns an optional C string into a comparable std::string, with "(null)" for nullptr so that a
// null reason and an empty one ("") stay distinct in the expectations.
std::string
text(const char *s)
{
	return s == nullptr ? "(null)" : s;
}

// The same text goes to all three parsers. nullptr and "" keep the defaults, with weave and
// same-adapter on and the test switch off. "0" and "00" turn both off. The "false"/"no"/"off"
// family turns only the weave off, yet "oFF" and "offline" leave it on. The test switch is on only
// for "1" and "10", not for "true" or "yes".
TEST(SplitSwitches, TextsTurnTheSwitchesOnAndOff)
{
	struct row
	{
		const char *value;
		bool weave_on_scanout, same_adapter, test_switch;
	};
	const row rows[] = {
	    {nullptr, true, true, false}, {"", true, true, false},      {"1", true, true, true},
	    {"0", false, false, false},   {"00", false, false, false},  {"false", false, true, false},
	    {"False", false, true, false}, {"no", false, true, false},  {"Nope", false, true, false},
	    {"off", false, true, false},  {"OFF", false, true, false},  {"Off", false, true, false},
	    {"oFF", true, true, false},   {"offline", true, true, false}, {"yes", true, true, false},
	    {"10", true, true, true},     {"true", true, true, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE("value " + text(r.value));
		EXPECT_EQ(comp_split_weave_on_scanout_value(r.value), r.weave_on_scanout);
		EXPECT_EQ(comp_split_same_adapter_value(r.value), r.same_adapter);
		EXPECT_EQ(comp_split_test_switch_value(r.value), r.test_switch);
	}
}

TEST(SplitDecision, RefusalsComeInTheirOrderAndSameAdapterDependsOnTheSwitch)
{
	struct row
	{
		const char *label;
		bool null_inputs;
		comp_split_inputs in;
		comp_split_env env;
		uint8_t wanted, split, same;
		const char *reason; // nullptr: split
		const char *detail; // nullptr: split
		uint32_t staged;
	};
	// The baseline that splits onto another adapter; every variant below changes one or two fields
	// of it or of same.
	const comp_split_inputs other = {1, nullptr, 1, 0x100, 0, 0x200, 0, 1, 0};
	comp_split_inputs same = other;
	same.scanout_luid_low = 0x100;
	comp_split_inputs off = other;
	off.enabled = 0;
	off.forced_reason = COMP_SPLIT_NO_HWND;
	comp_split_inputs forced = other;
	forced.forced_reason = COMP_SPLIT_NO_TIMELINE_SEMAPHORE;
	forced.scanout_resolved = 0;
	comp_split_inputs unresolved = other;
	unresolved.scanout_resolved = 0;
	comp_split_inputs same_off = same;
	same_off.allow_same_adapter = 0;
	comp_split_inputs same_soft = same;
	same_soft.scanout_software = 1;
	comp_split_inputs other_soft = other;
	other_soft.scanout_software = 1;
	comp_split_inputs high_differs = same;
	high_differs.scanout_luid_high = 1;

	// The rows fix the precedence: the switch off or no inputs first (wanted 0), then a forced
	// reason, then an unresolved scanout, then the same-adapter and software checks. Forced and
	// unresolved refusals repeat the reason as detail, while the others leave detail "". A
	// same-adapter software scanout only splits when the env's first text is "1". Staged ingress
	// needs the exact text "staged" and is reported even on a refusal.
	const row rows[] = {
	    {"no inputs", true, {}, {}, 0, 0, 0, COMP_SPLIT_KILLED_BY_ENV, "", 0},
	    {"switch off wins over a forced reason", false, off, {}, 0, 0, 0, COMP_SPLIT_KILLED_BY_ENV, "", 0},
	    {"forced reason wins over an unresolved scanout", false, forced, {}, 1, 0, 0,
	     COMP_SPLIT_NO_TIMELINE_SEMAPHORE, COMP_SPLIT_NO_TIMELINE_SEMAPHORE, 0},
	    {"scanout unresolved", false, unresolved, {}, 1, 0, 0, COMP_SPLIT_SCANOUT_UNRESOLVABLE,
	     COMP_SPLIT_SCANOUT_UNRESOLVABLE, 0},
	    {"other adapter splits", false, other, {}, 1, 1, 0, nullptr, nullptr, 0},
	    {"same adapter engages by default", false, same, {}, 1, 1, 1, nullptr, nullptr, 0},
	    {"same adapter with the switch off", false, same_off, {}, 1, 0, 1, COMP_SPLIT_SAME_ADAPTER, "", 0},
	    {"same software adapter, switch unset", false, same_soft, {}, 1, 0, 1, COMP_SPLIT_SOFTWARE_SCANOUT, "", 0},
	    {"same software adapter, switch empty", false, same_soft, {"", nullptr}, 1, 0, 1,
	     COMP_SPLIT_SOFTWARE_SCANOUT, "", 0},
	    {"same software adapter, switch set", false, same_soft, {"1", nullptr}, 1, 1, 1, nullptr, nullptr, 0},
	    {"a software adapter elsewhere still splits", false, other_soft, {}, 1, 1, 0, nullptr, nullptr, 0},
	    {"LUIDs differing in the high part", false, high_differs, {}, 1, 1, 0, nullptr, nullptr, 0},
	    {"staged ingress", false, other, {nullptr, "staged"}, 1, 1, 0, nullptr, nullptr, 1},
	    {"staged ingress is exact", false, other, {nullptr, "Staged"}, 1, 1, 0, nullptr, nullptr, 0},
	    {"staged ingress reported on a refusal", false, unresolved, {nullptr, "staged"}, 1, 0, 0,
	     COMP_SPLIT_SCANOUT_UNRESOLVABLE, COMP_SPLIT_SCANOUT_UNRESOLVABLE, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		comp_split_decision d;
		// A null inputs pointer takes the same path as the switch being off.
		comp_split_decide_env(r.null_inputs ? nullptr : &r.in, &r.env, &d);
		EXPECT_EQ(d.wanted, r.wanted);
		EXPECT_EQ(d.split, r.split);
		EXPECT_EQ(d.same_adapter, r.same);
		EXPECT_EQ(text(d.reason), text(r.reason));
		EXPECT_EQ(text(d.detail), text(r.detail));
		EXPECT_EQ(d.staged_ingress, r.staged);
		// Only a split carries the scanout adapter's LUID over from the inputs.
		if (r.split) {
			EXPECT_EQ(d.scanout_luid_low, r.in.scanout_luid_low);
			EXPECT_EQ(d.scanout_luid_high, r.in.scanout_luid_high);
		} else {
			EXPECT_EQ(d.scanout_luid_low, 0u) << "a refusal names no scanout adapter";
		}
	}
}

// Rows are ordered so that each one lacks the condition checked just before the next. Timeline
// semaphores are checked first, then the window, the shared texture, a zero panel width or height,
// and last a zero render LUID. 1 << 32 is nonzero, so a LUID with only its high part counts as
// resolved.
TEST(SplitStageA, TheFirstMissingConditionIsTheReason)
{
	struct row
	{
		const char *label;
		bool timeline, hwnd, shared;
		uint32_t w, h;
		uint64_t luid;
		const char *reason;
	};
	const row rows[] = {
	    {"everything there", true, true, false, 1920, 1080, 0x42, nullptr},
	    {"timeline semaphores before the window", false, false, true, 0, 0, 0, COMP_SPLIT_NO_TIMELINE_SEMAPHORE},
	    {"window before the shared texture", true, false, true, 0, 0, 0, COMP_SPLIT_NO_HWND},
	    {"shared texture before the panel", true, true, true, 0, 0, 0, COMP_SPLIT_SHARED_TEXTURE_SESSION},
	    {"panel width before the render adapter", true, true, false, 0, 1080, 0, COMP_SPLIT_NO_PANEL_DIMENSIONS},
	    {"panel height", true, true, false, 1920, 0, 0x42, COMP_SPLIT_NO_PANEL_DIMENSIONS},
	    {"render adapter", true, true, false, 1920, 1080, 0, COMP_SPLIT_RENDER_UNRESOLVABLE},
	    {"a LUID with only its high part", true, true, false, 1920, 1080, 1ull << 32, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		EXPECT_EQ(text(comp_vk_split_forced_reason(r.timeline, r.hwnd, r.shared, r.w, r.h, r.luid)),
		          text(r.reason));
	}

	// The D3D11 preset checks only the window and the shared texture, and a missing window wins
	// over a shared texture session.
	struct d3d11_row
	{
		bool hwnd, shared;
		const char *reason;
	};
	const d3d11_row d3d11_rows[] = {
	    {true, false, nullptr},
	    {false, true, COMP_SPLIT_NO_HWND},
	    {true, true, COMP_SPLIT_SHARED_TEXTURE_SESSION},
	};
	for (const d3d11_row &r : d3d11_rows) {
		SCOPED_TRACE(std::string("D3D11 hwnd ") + (r.hwnd ? "1" : "0") + " shared " + (r.shared ? "1" : "0"));
		EXPECT_EQ(text(comp_d3d11_split_preset_reason(r.hwnd, r.shared)), text(r.reason));
	}
}

TEST(SplitStageA, FailuresAfterTheDecisionFallBackWithTheirDetailAndCode)
{
	struct row
	{
		comp_split_stage_a_failure failure;
		const char *transport_error;
		const char *detail;
		const char *code;
	};
	// A transport failure uses the bridge's text when it is non-empty; nullptr and "" both fall
	// back to "cross-adapter heap unsupported". Only the display processor's failure maps to
	// dp_refused_scanout, and FAIL_NONE gives an empty detail and no code.
	const row rows[] = {
	    {COMP_SPLIT_FAIL_NONE, nullptr, "", nullptr},
	    {COMP_SPLIT_FAIL_DEVICE, nullptr, "D3D11CreateDevice failed", COMP_SPLIT_STAGE_A_FAILED},
	    {COMP_SPLIT_FAIL_FACTORY, nullptr, "scanout DXGI factory unavailable", COMP_SPLIT_STAGE_A_FAILED},
	    {COMP_SPLIT_FAIL_TRANSPORT, nullptr, "cross-adapter heap unsupported", COMP_SPLIT_STAGE_A_FAILED},
	    {COMP_SPLIT_FAIL_TRANSPORT, "", "cross-adapter heap unsupported", COMP_SPLIT_STAGE_A_FAILED},
	    {COMP_SPLIT_FAIL_TRANSPORT, "no fences", "no fences", COMP_SPLIT_STAGE_A_FAILED},
	    {COMP_SPLIT_FAIL_EGRESS, nullptr, "egress share failed", COMP_SPLIT_STAGE_A_FAILED},
	    {COMP_SPLIT_FAIL_DP, nullptr, "the display processor declined a weaver on the scanout adapter",
	     COMP_SPLIT_DP_REFUSED_SCANOUT},
	    {COMP_SPLIT_FAIL_TARGET, nullptr, "scanout swapchain creation failed", COMP_SPLIT_STAGE_A_FAILED},
	    {COMP_SPLIT_FAIL_TEST, nullptr, "HVN_TEST_SPLIT_FAIL_STAGEA=1 (test switch)", COMP_SPLIT_STAGE_A_FAILED},
	};
	for (const row &r : rows) {
		SCOPED_TRACE("failure " + std::to_string(r.failure) + " " + text(r.transport_error));
		EXPECT_EQ(text(comp_split_stage_a_detail(r.failure, r.transport_error)), text(r.detail));
		EXPECT_EQ(text(comp_split_stage_a_code(r.failure)), text(r.code));
	}
}

TEST(SplitRetire, AStageBFailureRetiresWithStageAFailed)
{
	// Both null and empty codes become stage_a_failed; any other text is passed through unchanged.
	EXPECT_EQ(text(comp_split_retire_code(nullptr)), COMP_SPLIT_STAGE_A_FAILED);
	EXPECT_EQ(text(comp_split_retire_code("")), COMP_SPLIT_STAGE_A_FAILED);
	EXPECT_EQ(text(comp_split_retire_code("authored_mask")), "authored_mask");
	EXPECT_EQ(std::string(COMP_SPLIT_STAGE_B_RETIRE_MESSAGE),
	          "the cross-adapter transport could not be wired to the VK-0 deposit");
}

// The two profiles disagree on the key and on empty layouts: the Vulkan
// split keys the tile grid alone, the D3D11 split keys the view count too and
// ignores a layout with nothing in it.
TEST(SplitLayout, ANewLayoutStartsOneNewGenerationUnderEachProfile)
{
	// One step of the layout sequence: the grid and view count noted, whether that started a new
	// generation, and the generation expected afterwards.
	struct step
	{
		uint32_t columns, rows, views;
		bool changed;
		uint64_t generation;
	};
	struct profile_case
	{
		const char *label;
		const comp_split_profile *profile;
		std::vector<step> steps;
	};
	const profile_case cases[] = {
	    {"vk: the tile grid",
	     &comp_split_profile_vk,
	     {{2, 1, 2, true, 1},
	      {2, 1, 2, false, 1},
	      {1, 1, 2, true, 2},
	      {1, 1, 1, false, 2}, // the view count is not part of the key
	      {1, 2, 2, true, 3},
	      {2, 1, 2, true, 4},
	      {4096, 1, 2, true, 5},
	      {1, 4096, 2, true, 6},
	      {0, 0, 0, true, 7}}}, // a zero grid keys like any other
	    {"d3d11: the tile grid and the view count",
	     &comp_split_profile_d3d11,
	     {{2, 1, 2, true, 1},
	      {2, 1, 2, false, 1},
	      {0, 1, 2, false, 1}, // empty: ignored
	      {2, 1, 0, false, 1},
	      {2, 2, 4, true, 2},  // a new grid
	      {2, 2, 3, true, 3},  // fewer views on the same grid
	      {2, 2, 3, false, 3},
	      {2, 1, 2, true, 4}}}, // back to an older grid is still a new generation
	};
	// Each profile starts from a zeroed layout, so its first note always counts as a change and
	// gives generation 1.
	for (const profile_case &c : cases) {
		comp_split_layout layout = {};
		int i = 0;
		for (const step &s : c.steps) {
			SCOPED_TRACE(std::string(c.label) + ", step " + std::to_string(i++) + ": " + std::to_string(s.columns) +
			             "x" + std::to_string(s.rows) + "x" + std::to_string(s.views));
			// Kept so that an unchanged step can be shown to leave the stored key as it was.
			const uint64_t key_before = layout.key;
			EXPECT_EQ(comp_split_layout_note(&layout, c.profile, s.columns, s.rows, s.views), s.changed);
			EXPECT_EQ(layout.generation, s.generation);
			if (s.changed) {
				EXPECT_EQ(layout.columns, s.columns);
				EXPECT_EQ(layout.rows, s.rows);
				EXPECT_EQ(layout.key, comp_split_layout_key(c.profile, s.columns, s.rows, s.views));
			} else {
				EXPECT_EQ(layout.key, key_before);
			}
		}
	}
	// Worked keys for 2x1 with 2 views: under vk, columns shifted 20 bits OR rows gives 0x200001.
	// Under d3d11, that value is shifted another 20 bits and ORed with the view count.
	EXPECT_EQ(comp_split_layout_key(&comp_split_profile_vk, 2, 1, 2), ((uint64_t)2 << 20) | 1);
	EXPECT_EQ(comp_split_layout_key(&comp_split_profile_d3d11, 2, 1, 2), ((((uint64_t)2 << 20) | 1) << 20) | 2);
	// Columns and rows sit in separate bit fields, so a 1x2 grid and a 2x1 grid never share a key.
	EXPECT_NE(comp_split_layout_key(&comp_split_profile_d3d11, 1, 2, 2),
	          comp_split_layout_key(&comp_split_profile_d3d11, 2, 1, 2));
}

// Nanoseconds in one second, the unit of the clocks passed to the log limiters.
constexpr uint64_t k_second = 1000000000ull;

// Each row of the failure table: the decision's inputs, where building the
// scanout side failed, the bridge's text, and what stage A ends with.
TEST(SplitStageA, TheOutcomeFollowsTheFailureTable)
{
	struct row
	{
		const char *label;
		bool enabled;
		const char *preset;
		bool scanout_known;
		bool same_luid;
		bool allow_same;
		bool software;
		comp_split_stage_a_failure failure;
		const char *bridge_reason;
		const char *disabled;
		const char *code;
	};
	// Preset refusals end with that text as both detail and code. The switch off, a same-adapter
	// refusal and an active split leave disabled_detail null. Only an active split also has no
	// code. A failure after the decision still ends in stage_a_failed even on the same adapter.
	const row rows[] = {
	    {"switch off", false, nullptr, true, false, true, false, COMP_SPLIT_FAIL_NONE, nullptr, nullptr,
	     "killed_by_env"},
	    {"no hwnd", true, "no_hwnd", false, false, true, false, COMP_SPLIT_FAIL_NONE, nullptr, "no_hwnd", "no_hwnd"},
	    {"shared texture", true, "shared_texture_session", false, false, true, false, COMP_SPLIT_FAIL_NONE, nullptr,
	     "shared_texture_session", "shared_texture_session"},
	    {"app adapter unreadable", true, "render_unresolvable", false, false, true, false, COMP_SPLIT_FAIL_NONE,
	     nullptr, "render_unresolvable", "render_unresolvable"},
	    {"scanout not found", true, nullptr, false, false, true, false, COMP_SPLIT_FAIL_NONE, nullptr,
	     "scanout_unresolvable", "scanout_unresolvable"},
	    {"same adapter, switch off", true, nullptr, true, true, false, false, COMP_SPLIT_FAIL_NONE, nullptr, nullptr,
	     "same_adapter"},
	    {"no scanout device", true, nullptr, true, false, true, false, COMP_SPLIT_FAIL_DEVICE, nullptr,
	     "D3D11CreateDevice failed", "stage_a_failed"},
	    {"no scanout factory", true, nullptr, true, false, true, false, COMP_SPLIT_FAIL_FACTORY, nullptr,
	     "scanout DXGI factory unavailable", "stage_a_failed"},
	    {"bridge refused with its text", true, nullptr, true, true, true, false, COMP_SPLIT_FAIL_TRANSPORT,
	     "app device lacks D3D11.4 fences", "app device lacks D3D11.4 fences", "stage_a_failed"},
	    {"bridge refused without a text", true, nullptr, true, false, true, false, COMP_SPLIT_FAIL_TRANSPORT, "",
	     "cross-adapter heap unsupported", "stage_a_failed"},
	    {"egress ring", true, nullptr, true, false, true, false, COMP_SPLIT_FAIL_EGRESS, nullptr,
	     "egress share failed", "stage_a_failed"},
	    {"display processor refused", true, nullptr, true, false, true, false, COMP_SPLIT_FAIL_DP, nullptr,
	     "the display processor declined a weaver on the scanout adapter", "dp_refused_scanout"},
	    {"active on another adapter", true, nullptr, true, false, true, false, COMP_SPLIT_FAIL_NONE, nullptr, nullptr,
	     nullptr},
	    {"active on the same adapter", true, nullptr, true, true, true, false, COMP_SPLIT_FAIL_NONE, nullptr, nullptr,
	     nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		comp_split_inputs in = {};
		in.enabled = r.enabled;
		in.forced_reason = r.preset;
		in.scanout_resolved = r.scanout_known;
		// The render LUID is fixed at 7, so same_luid picks 7 to match it or 9 to differ.
		in.render_luid_low = 7;
		in.scanout_luid_low = r.same_luid ? 7 : 9;
		in.allow_same_adapter = r.allow_same;
		in.scanout_software = r.software;
		comp_split_env env = {};
		comp_split_decision d;
		comp_split_decide_env(&in, &env, &d);
		comp_split_outcome out;
		comp_split_outcome_of(&d, r.failure, r.bridge_reason, &out);
		EXPECT_EQ(text(out.disabled_detail), text(r.disabled));
		EXPECT_EQ(text(out.code), text(r.code));
	}
}

// A software scanout on the same adapter declines with its own line, not a
// "DISABLED" one.
TEST(SplitStageA, SoftwareScanoutIsNotLoggedAsDisabled)
{
	comp_split_decision d = {};
	d.wanted = 1;
	d.same_adapter = 1;
	d.detail = "";
	d.reason = COMP_SPLIT_SOFTWARE_SCANOUT;
	comp_split_outcome out;
	comp_split_outcome_of(&d, COMP_SPLIT_FAIL_NONE, nullptr, &out);
	EXPECT_EQ(out.disabled_detail, nullptr);
	EXPECT_STREQ(out.code, "software_scanout");
}

// Both profiles take the picked slot, then the one for the frame's sequence;
// only the D3D11 profile falls back to the current slot for an application
// frame.
TEST(SplitWeaveSlot, TheWeaveTakesThePickedSlotThenTheOneForItsSequence)
{
	// A picked slot wins and makes it current. Without one, the slot found for the sequence is
	// used, made current and marked as a transition. With neither, d3d11 reuses the current slot
	// without making it current and vk gets -1. A repaint ignores both and weaves the current
	// slot.
	struct row
	{
		const char *label;
		bool repaint;
		int picked, found, current;
		int vk_slot, d3d11_slot;
		bool make_current, transition;
	};
	const row rows[] = {
	    {"app frame, picked", false, 1, 2, 0, 1, 1, true, false},
	    {"app frame, found for its sequence", false, -1, 2, 0, 2, 2, true, true},
	    {"app frame, neither", false, -1, -1, 0, -1, 0, false, false},
	    {"app frame, nothing at all", false, -1, -1, -1, -1, -1, false, false},
	    {"repaint ignores a picked slot", true, 1, 2, 0, 0, 0, false, false},
	    {"repaint without a current slot", true, 1, 2, -1, -1, -1, false, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		comp_split_slot_choice vk;
		comp_split_choose_slot(&comp_split_profile_vk, r.repaint, r.picked, r.found, r.current, &vk);
		EXPECT_EQ(vk.slot, r.vk_slot);
		EXPECT_EQ(vk.make_current, r.make_current);
		EXPECT_EQ(vk.transition_frame, r.transition);
		comp_split_slot_choice d3d11;
		comp_split_choose_slot(&comp_split_profile_d3d11, r.repaint, r.picked, r.found, r.current, &d3d11);
		EXPECT_EQ(d3d11.slot, r.d3d11_slot);
		EXPECT_EQ(d3d11.make_current, r.make_current);
		EXPECT_EQ(d3d11.transition_frame, r.transition);
	}
}

TEST(SplitWeaveSlot, ASlotOfAnotherContentSizeSetsTheViewSize)
{
	struct row
	{
		const char *label;
		uint32_t slot_w, slot_h, columns, rows, vw, vh;
		uint32_t want_w, want_h;
	};
	// The view size is the slot size over the grid: 1280/2 = 640 by 720/1 = 720. For 1001x700 on
	// 2x2 it is 500x350, since the odd width rounds down. A zero slot size or a zero column count
	// leaves the sizes alone.
	const row rows[] = {
	    {"same content", 1920, 1080, 2, 1, 960, 1080, 960, 1080},
	    {"slot size unknown", 0, 0, 2, 1, 960, 1080, 960, 1080},
	    {"smaller slot", 1280, 720, 2, 1, 960, 1080, 640, 720},
	    {"quad grid, odd width", 1001, 700, 2, 2, 960, 540, 500, 350},
	    {"empty grid keeps the sizes", 1280, 720, 0, 1, 960, 1080, 960, 1080},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		uint32_t vw = r.vw;
		uint32_t vh = r.vh;
		comp_split_fit_slot(r.slot_w, r.slot_h, r.columns, r.rows, &vw, &vh);
		EXPECT_EQ(vw, r.want_w);
		EXPECT_EQ(vh, r.want_h);
	}
}

TEST(SplitLogLimits, StaleRefusalsAreCountedEachAndLoggedOncePerGeneration)
{
	struct step
	{
		uint64_t generation;
		bool logged;
	};
	// A refusal logs when its generation differs from the last one logged; the very first logs
	// even at generation 0. Returning from 2 to 1 logs again. All 7 are counted.
	const step steps[] = {{0, true}, {0, false}, {1, true}, {1, false}, {1, false}, {2, true}, {1, true}};
	comp_split_stale stale = {};
	int i = 0;
	for (const step &s : steps) {
		SCOPED_TRACE(i++);
		EXPECT_EQ(comp_split_stale_note(&stale, s.generation), s.logged);
	}
	EXPECT_EQ(stale.refusals, 7u);
}

TEST(SplitLogLimits, SkippedPresentsAreCountedEachAndLoggedAtMostOnceASecond)
{
	struct step
	{
		uint64_t now_ns;
		bool superseded;
		bool logged;
	};
	// A skip logs when at least a second has passed since the last logged one. 6 s - 1 ns is too
	// early, 6 s exactly logs, and 9 s logs. Every skip is counted: 6 in all, 2 of them
	// superseded.
	const step steps[] = {
	    {5 * k_second, false, true},
	    {5 * k_second + 1, true, false},
	    {6 * k_second - 1, false, false},
	    {6 * k_second, true, true},
	    {6 * k_second + 10, false, false},
	    {9 * k_second, false, true},
	};
	comp_split_skips skips = {};
	int i = 0;
	for (const step &s : steps) {
		SCOPED_TRACE(i++);
		EXPECT_EQ(comp_split_skip_note(&skips, s.superseded, s.now_ns), s.logged);
	}
	EXPECT_EQ(skips.skipped, 6u);
	EXPECT_EQ(skips.superseded, 2u);

	// A clock that starts at 0 still limits the next second.
	uint64_t last = 0;
	EXPECT_TRUE(comp_split_once_per_second(&last, 0));
	EXPECT_FALSE(comp_split_once_per_second(&last, k_second / 2));
	EXPECT_TRUE(comp_split_once_per_second(&last, k_second + 1));
}

TEST(SplitComposite, ASlotComposedWithAnotherRecipeIsRefusedAndLoggedOncePerMask)
{
	struct step
	{
		const char *label;
		uint32_t slot_mode;
		bool slot_opaque;
		uint32_t mode;
		bool opaque;
		uint64_t mask;
		bool accepted;
		bool logged;
	};
	// A slot whose mode or opaque flag differs from the frame's is refused. The refusal logs only
	// when its mask differs from the last one logged, so an opaque change under mask 5 stays
	// quiet. Mask 0 always logs. Steps 2 to 6 refuse, which gives 5.
	const step steps[] = {
	    {"same recipe", 1, false, 1, false, 5, true, false},
	    {"other mode", 0, false, 1, false, 5, false, true},
	    {"same mask again", 0, false, 1, false, 5, false, false},
	    {"other opaque flag, same mask", 1, true, 1, false, 5, false, false},
	    {"a new mask", 1, true, 1, false, 6, false, true},
	    {"unknown mask always logs", 2, false, 1, false, 0, false, true},
	    {"recipe back in step", 2, true, 2, true, 6, true, false},
	};
	comp_split_recipe recipe = {};
	for (const step &s : steps) {
		SCOPED_TRACE(s.label);
		// Starts true so that a false result shows the call cleared it.
		bool log = true;
		EXPECT_EQ(comp_split_recipe_check(&recipe, s.slot_mode, s.slot_opaque, s.mode, s.opaque, s.mask, &log),
		          s.accepted);
		EXPECT_EQ(log, s.logged);
	}
	EXPECT_EQ(recipe.refusals, 5u);
}

TEST(SplitComposite, CompositeRegionsAreClampedToThePanel)
{
	struct row
	{
		const char *label;
		uint32_t w, h, pw, ph;
		bool clamped;
		uint32_t want_w, want_h;
	};
	// Each side is clamped on its own, so 1000x1440 becomes 1000x1080. A side equal to the panel's
	// is not a clamp, and a 0x0 panel means unknown and clamps nothing.
	const row rows[] = {
	    {"inside", 800, 600, 1920, 1080, false, 800, 600},
	    {"exactly the panel", 1920, 1080, 1920, 1080, false, 1920, 1080},
	    {"wider", 2560, 1080, 1920, 1080, true, 1920, 1080},
	    {"taller", 1000, 1440, 1920, 1080, true, 1000, 1080},
	    {"both", 3840, 2160, 1920, 1080, true, 1920, 1080},
	    {"panel size unknown", 3840, 2160, 0, 0, false, 3840, 2160},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		uint32_t w = r.w;
		uint32_t h = r.h;
		EXPECT_EQ(comp_split_clamp_to_panel(&w, &h, r.pw, r.ph), r.clamped);
		EXPECT_EQ(w, r.want_w);
		EXPECT_EQ(h, r.want_h);
	}
}

TEST(SplitKeyedMutex, SkipsAreLoggedOnTheFirstAndEvery300thAfter)
{
	struct row
	{
		uint64_t skip;
		bool logged;
	};
	// Logged when the count is 1 more than a multiple of 300 (1, 301, 601, 901); 0, 300 and 600
	// are not logged.
	const row rows[] = {{0, false},   {1, true},    {2, false},   {299, false}, {300, false},
	                    {301, true},  {302, false}, {600, false}, {601, true},  {901, true}};
	for (const row &r : rows) {
		SCOPED_TRACE("skip " + std::to_string(r.skip));
		EXPECT_EQ(comp_split_keyed_mutex_skip_logged(r.skip), r.logged);
	}
	int lines = 0;
	for (uint64_t k = 1; k <= 300; k++) {
		lines += comp_split_keyed_mutex_skip_logged(k) ? 1 : 0;
	}
	EXPECT_EQ(lines, 1) << "the first 300 time-outs produce one line";
}

TEST(SplitFollow, AMismatchIsReportedAfterHalfASecondThenAtMostEvery5s)
{
	// Nanoseconds per millisecond; the steps give times in ms and the clock is passed in ns.
	const uint64_t ms = 1000000ull;
	struct step
	{
		const char *label;
		uint32_t client_w, client_h;
		uint64_t now_ms;
		bool warn;
		uint64_t age_ms;
		uint64_t frames;
	};
	// The swapchain is 640x360. The mismatch starting at 1100 warns at 1600 with age 500 ms. It is
	// quiet at 6500, 4900 ms after that warning, and warns at 6600, 5000 ms after it, with age
	// 5500 from the start. The mismatch from 6800 reaches 600 ms at 7400 but stays quiet, since
	// the last warning was at 6600. Frames restart at 0 when a mismatch starts; an empty rectangle
	// or a match leaves them as they are.
	const step steps[] = {
	    {"matching", 640, 360, 1000, false, 0, 0},
	    {"mismatch starts", 800, 600, 1100, false, 0, 0},
	    {"not yet half a second", 800, 600, 1500, false, 0, 1},
	    {"half a second", 800, 600, 1600, true, 500, 2},
	    {"within 5 s of the warning", 800, 600, 6500, false, 0, 3},
	    {"5 s after the warning", 800, 600, 6600, true, 5500, 4},
	    {"empty client rectangle resets", 0, 0, 6700, false, 0, 4},
	    {"a new mismatch starts over", 800, 600, 6800, false, 0, 0},
	    {"its half second, but the last warning is recent", 800, 600, 7400, false, 0, 1},
	    {"matching resets", 640, 360, 7500, false, 0, 1},
	};
	comp_split_follow f = {};
	for (const step &s : steps) {
		SCOPED_TRACE(s.label);
		// Seeded with 99 to show the call writes 0 whenever it doesn't warn.
		uint64_t age = 99;
		EXPECT_EQ(comp_split_follow_step(&f, s.client_w, s.client_h, 640, 360, s.now_ms * ms, &age), s.warn);
		EXPECT_EQ(age, s.age_ms);
		EXPECT_EQ(f.mismatch_frames, s.frames);
	}
}

TEST(SplitHud, TheImageNeedsTenPixelsToSpareInBothDirections)
{
	struct row
	{
		uint32_t chain_w, chain_h, image_w, image_h;
		bool drawn;
		uint32_t x, y;
	};
	// The image sits 10 px from the left and 10 px above the bottom: y = 1080 - 100 - 10 = 970,
	// and on 310x110, y = 0. A chain of 305 wide or 109 high lacks the 10 px. A 0x0 image is not
	// drawn, nor is one larger than the chain.
	const row rows[] = {
	    {305, 200, 300, 100, false, 0, 0}, {310, 110, 300, 100, true, 10, 0}, {310, 109, 300, 100, false, 0, 0},
	    {1920, 1080, 300, 100, true, 10, 970}, {100, 100, 0, 0, false, 0, 0}, {5, 5, 300, 100, false, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.image_w) + "x" + std::to_string(r.image_h) + " on " +
		             std::to_string(r.chain_w) + "x" + std::to_string(r.chain_h));
		uint32_t x = 0, y = 0;
		EXPECT_EQ(comp_split_hud_origin(r.chain_w, r.chain_h, r.image_w, r.image_h, &x, &y), r.drawn);
		EXPECT_EQ(x, r.x);
		EXPECT_EQ(y, r.y);
	}
}

TEST(SplitFrameMeta, TheCallersPartCarriesTheFramesLocal2DAndBackdrop)
{
	struct row
	{
		const char *label;
		comp_split_frame_state state;
		uint32_t region_w, region_h, dst_x, dst_y, dst_w, dst_h;
	};
	// Without Local2D, the region becomes the content size (1920x1080 here) and the destination is
	// zeroed. With it, the region and destination are copied as given, even when there is no
	// backdrop.
	const row rows[] = {
	    {"Local2D present: its region and destination",
	     {1, 3, 2, 1, 800, 600, 1920, 1080, 640, 360, 10, 20, 300, 200},
	     800, 600, 10, 20, 300, 200},
	    {"no Local2D: the content size and no destination",
	     {0, 3, 2, 1, 800, 600, 1920, 1080, 640, 360, 10, 20, 300, 200},
	     1920, 1080, 0, 0, 0, 0},
	    {"no backdrop", {1, 0, 1, 0, 64, 32, 128, 64, 0, 0, 1, 2, 3, 4}, 64, 32, 1, 2, 3, 4},
	};
	// Reads a little-endian 32-bit value byte by byte, so the check doesn't depend on the host's
	// byte order.
	auto u32_at = [](const uint8_t *b, size_t at) {
		return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) |
		       ((uint32_t)b[at + 3] << 24);
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		comp_xbridge_frame_meta m;
		// Every byte starts at 0xcd, so any byte the fill leaves unwritten fails the padding and
		// bridge-part checks below.
		std::memset(&m, 0xcd, sizeof(m));
		comp_split_frame_meta_fill(&r.state, &m);
		EXPECT_EQ(m.local2d_present, r.state.local2d_present);
		EXPECT_EQ(m.composite_mode, r.state.composite_mode);
		EXPECT_EQ(m.mask_selector_plus1, r.state.mask_selector_plus1);
		EXPECT_EQ(m.opaque_present, r.state.opaque_present);
		EXPECT_EQ(m.region_width, r.region_w);
		EXPECT_EQ(m.region_height, r.region_h);
		EXPECT_EQ(m.backdrop_width, r.state.backdrop_width);
		EXPECT_EQ(m.backdrop_height, r.state.backdrop_height);
		EXPECT_EQ(m.dst_x, r.dst_x);
		EXPECT_EQ(m.dst_y, r.dst_y);
		EXPECT_EQ(m.dst_width, r.dst_w);
		EXPECT_EQ(m.dst_height, r.dst_h);

		// On the wire: little-endian at the bytes the scanout side reads, no
		// stale bytes in the padding or in the bridge's part.
		uint8_t raw[COMP_XBRIDGE_FRAME_META_SIZE];
		std::memcpy(raw, &m, sizeof(raw));
		EXPECT_EQ(raw[0], r.state.local2d_present);
		EXPECT_EQ(raw[1], 0u) << "padding is zero";
		EXPECT_EQ(raw[13], 0u) << "padding is zero";
		// Offsets 16, 36 and 44 hold the region width, dst_y and dst_height.
		EXPECT_EQ(u32_at(raw, 16), r.region_w);
		EXPECT_EQ(u32_at(raw, 36), r.dst_y);
		EXPECT_EQ(u32_at(raw, 44), r.dst_h);
		// Every byte from the caller's part to the end of the meta must be zero.
		for (size_t i = COMP_XBRIDGE_FRAME_META_CALLER_BYTES; i < sizeof(raw); i++) {
			EXPECT_EQ(raw[i], 0u) << "the bridge's byte " << i << " starts cleared";
		}
	}
}

TEST(SplitWeave, TileSizeCropAndRingFollowTheContent)
{
	struct tile_row
	{
		uint32_t content_w, content_h, columns, rows;
		bool ok;
		uint32_t tile_w, tile_h;
	};
	// The tile is the content over the grid: 1920/2 = 960, and 3840x2160 on 2x2 gives 1920x1080. A
	// 0x0 grid counts as 1x1. Width 1 over 2 columns gives a zero tile width and fails, though the
	// height is still written. Empty content fails.
	const tile_row tiles[] = {
	    {1920, 1080, 2, 1, true, 960, 1080}, {1920, 1080, 1, 1, true, 1920, 1080},
	    {1920, 1080, 0, 0, true, 1920, 1080}, {1, 1080, 2, 1, false, 0, 1080},
	    {0, 0, 1, 1, false, 0, 0},            {3840, 2160, 2, 2, true, 1920, 1080},
	};
	for (const tile_row &t : tiles) {
		SCOPED_TRACE(std::to_string(t.content_w) + "x" + std::to_string(t.content_h) + " in " +
		             std::to_string(t.columns) + "x" + std::to_string(t.rows));
		uint32_t w = 99, h = 99;
		EXPECT_EQ(comp_split_tile_size(t.content_w, t.content_h, t.columns, t.rows, &w, &h), t.ok);
		EXPECT_EQ(w, t.tile_w);
		EXPECT_EQ(h, t.tile_h);
	}

	struct crop_row
	{
		uint32_t egress_w, egress_h, content_w, content_h;
		bool crop;
	};
	// A crop is needed when the egress ring is larger than the content in either direction; a
	// smaller ring (1280x720) needs none.
	const crop_row crops[] = {
	    {3840, 2160, 1920, 1080, true}, {1920, 1080, 1920, 1080, false}, {1920, 1200, 1920, 1080, true},
	    {2000, 1080, 1920, 1080, true}, {1280, 720, 1920, 1080, false},
	};
	for (const crop_row &c : crops) {
		SCOPED_TRACE(std::to_string(c.egress_w) + "x" + std::to_string(c.egress_h) + " ring");
		EXPECT_EQ(comp_split_crop_needed(c.egress_w, c.egress_h, c.content_w, c.content_h), c.crop);
	}

	struct ring_row
	{
		uint32_t max_w, max_h, dep_w, dep_h, w, h;
	};
	// The ring takes the maximum size only when both of its sides are nonzero, and otherwise the
	// deposit's size.
	const ring_row rings[] = {
	    {3840, 2160, 1920, 1080, 3840, 2160}, {0, 0, 1920, 1080, 1920, 1080}, {3840, 0, 1920, 1080, 1920, 1080}};
	for (const ring_row &r : rings) {
		uint32_t w = 0, h = 0;
		comp_split_ring_size(r.max_w, r.max_h, r.dep_w, r.dep_h, &w, &h);
		EXPECT_EQ(w, r.w);
		EXPECT_EQ(h, r.h);
	}
}

TEST(SplitReport, LinesCarryKilobytesModeNamesAndComeEveryTenSeconds)
{
	const uint64_t s = 1000000000ull;
	struct due_row
	{
		uint64_t last, now;
		bool due;
	};
	// Due once at least 10 s have passed: 0 to 10 s is due, 5 s to 14 s is not. A now earlier than
	// last is never due.
	const due_row dues[] = {{0, 9 * s, false}, {0, 10 * s, true}, {5 * s, 14 * s, false}, {5 * s, 16 * s, true},
	                        {20 * s, 10 * s, false}};
	for (const due_row &d : dues) {
		SCOPED_TRACE(std::to_string(d.last) + " -> " + std::to_string(d.now));
		EXPECT_EQ(comp_split_report_due(d.last, d.now), d.due);
	}

	const struct
	{
		uint32_t mode;
		const char *name;
	} modes[] = {{0, "none"}, {1, "direct"}, {2, "staged"}, {3, "adaptive"}, {4, "none"}};
	for (const auto &m : modes) {
		EXPECT_STREQ(comp_split_ingress_mode_name(m.mode), m.name);
	}

	char buf[512];
	// 5*1024 + 1023 = 6143 bytes print as xb_kb=5, since the division rounds down; likewise 2048
	// prints as kb=2 and 4096 as kb=4.
	const comp_split_report r = {5 * 1024 + 1023, 1, 7, 3, 2, 0, 600, 1, 2, 0};
	comp_split_format_report(buf, sizeof(buf), &r);
	EXPECT_STREQ(buf, "[RENDER] split=1 xb_kb=5 xb_degraded=1 no_slot=7 out_crop=3 ingress=staged ing_direct=0 "
	                  "ing_staged=600 ing_rebind=1 ing_churn=2 ing_leak=0 window_s=10");
	comp_split_format_plane_report(buf, sizeof(buf), "backdrop", 2048, 12, 5, 1);
	EXPECT_STREQ(buf, "[RENDER] plane=backdrop kb=2 copies=12 skips=5 half_rate=1 window_s=10");
	comp_split_format_sideband_report(buf, sizeof(buf), 4, 9, 4096);
	EXPECT_STREQ(buf, "[RENDER] sideband copies=4 skips=9 kb=4 window_s=10");

	char small[16];
	// The return is the full length the line needs, and the 16-byte buffer holds its first 15
	// characters plus the terminator.
	const int needed = comp_split_format_sideband_report(small, sizeof(small), 4, 9, 4096);
	EXPECT_EQ(needed, (int)std::strlen("[RENDER] sideband copies=4 skips=9 kb=4 window_s=10"));
	EXPECT_EQ(std::strlen(small), sizeof(small) - 1) << "a short buffer is truncated and ended";
}

} // namespace

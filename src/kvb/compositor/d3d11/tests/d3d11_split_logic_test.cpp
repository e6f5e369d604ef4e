// The D3D11 output-device split's bookkeeping, by tables: what stage A logs
// and reports for each way it ends, layout generations, the weave's slot,
// the log limits, the recipe check, the panel clamp and the frame
// description's caller bytes.
#include "comp_d3d11_split_logic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Turns a null string into "(none)", so the table's EXPECT_EQ compares the text of an optional
// outcome field rather than the pointer, and a missing field still prints readably.
std::string
text(const char *s)
{
	return s == nullptr ? std::string("(none)") : std::string(s);
}

// Nanoseconds in one second. The skip steps sit on either side of each whole-second boundary.
constexpr uint64_t k_second = 1000000000ull;

// Each row of the failure table: the decision's inputs, where building the
// scanout side failed, the bridge's text, and what stage A ends with.
TEST(D3D11SplitLogic, StageAOutcomeFollowsTheFailureTable)
{
	// The fields from enabled to software feed comp_split_inputs, and failure and bridge_reason
	// feed the outcome call. disabled and code are the expected outcome text, where nullptr means
	// the field must come back null.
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
	// In "bridge refused with its text", a non-empty bridge_reason becomes the disabled detail
	// word for word. "bridge refused without a text" passes "" and gets the transport stage's own
	// wording instead. In the last two rows both fields stay null: the split is active.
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
		// Each row starts from zeroed inputs and an empty env, so only the row's own fields steer
		// the decision.
		comp_split_inputs in = {};
		in.enabled = r.enabled;
		in.forced_reason = r.preset;
		in.scanout_resolved = r.scanout_known;
		// The render LUID's low part is fixed at 7, and same_luid picks 7 or 9 for the scanout
		// side. That choice is the only way a row says whether the adapters match.
		in.render_luid_low = 7;
		in.scanout_luid_low = r.same_luid ? 7 : 9;
		in.allow_same_adapter = r.allow_same;
		in.scanout_software = r.software;
		comp_split_env env = {};
		comp_split_decision d;
		comp_split_decide_env(&in, &env, &d);
		comp_d3d11_split_outcome out;
		// The outcome joins the decision, the failing build step and the bridge's text.
		comp_d3d11_split_outcome_of(&d, r.failure, r.bridge_reason, &out);
		EXPECT_EQ(text(out.disabled_detail), text(r.disabled));
		EXPECT_EQ(text(out.code), text(r.code));
	}
}

// A software scanout on the same adapter declines with its own line, not a
// "DISABLED" one.
TEST(D3D11SplitLogic, SoftwareScanoutIsNotLoggedAsDisabled)
{
	// The decision is built by hand, so reason alone selects the software-scanout case. Even with
	// wanted and same_adapter set and an empty detail, disabled_detail must stay null.
	comp_split_decision d = {};
	d.wanted = 1;
	d.same_adapter = 1;
	d.detail = "";
	d.reason = COMP_SPLIT_SOFTWARE_SCANOUT;
	comp_d3d11_split_outcome out;
	comp_d3d11_split_outcome_of(&d, COMP_SPLIT_FAIL_NONE, nullptr, &out);
	EXPECT_EQ(out.disabled_detail, nullptr);
	EXPECT_STREQ(out.code, "software_scanout");
}

TEST(D3D11SplitLogic, LayoutGenerationGrowsOnlyWhenTheGridOrViewCountChanges)
{
	// Columns, rows and views are packed into 20-bit fields, with columns highest: (2,1,2) gives
	// ((2<<20|1)<<20)|2. Swapping columns and rows must change the key.
	EXPECT_EQ(comp_d3d11_split_layout_key(2, 1, 2), ((((uint64_t)2 << 20) | 1) << 20) | 2);
	EXPECT_NE(comp_d3d11_split_layout_key(1, 2, 2), comp_d3d11_split_layout_key(2, 1, 2));

	struct step
	{
		uint32_t columns, rows, views;
		bool bumped;
		uint64_t generation;
	};
	// The steps run in order against one layout, so each sees the generation left by the steps
	// before it. A zero column or view count returns false and leaves the generation alone.
	// Returning to (2,1,2) after (2,2,3) still bumps to 4, because only the last layout is
	// compared.
	const step steps[] = {
	    {2, 1, 2, true, 1},  // the first layout
	    {2, 1, 2, false, 1}, // unchanged
	    {0, 1, 2, false, 1}, // empty: ignored
	    {2, 1, 0, false, 1},
	    {2, 2, 4, true, 2},  // a new grid
	    {2, 2, 3, true, 3},  // fewer views on the same grid
	    {2, 2, 3, false, 3},
	    {2, 1, 2, true, 4},  // back to an older grid is still a new generation
	};
	// A zeroed layout is at generation 0, and the first non-empty note takes it to 1.
	comp_d3d11_split_layout layout = {};
	int i = 0;
	for (const step &s : steps) {
		SCOPED_TRACE(i++);
		EXPECT_EQ(comp_d3d11_split_layout_note(&layout, s.columns, s.rows, s.views), s.bumped);
		EXPECT_EQ(layout.generation, s.generation);
	}
}

TEST(D3D11SplitLogic, TheWeaveTakesThePickedSlotThenTheOneForItsSequenceThenTheCurrent)
{
	struct row
	{
		// picked is the slot chosen for this frame, found is the slot for its sequence, and
		// current is the slot already shown; -1 means none.
		const char *label;
		bool repaint;
		int picked, found, current;
		int slot;
		bool make_current, transition;
	};
	// An app frame with picked 1 takes slot 1 and makes it current with no transition. With only
	// found 2 it takes slot 2, makes it current and marks a transition frame. A repaint looks only
	// at current, so a current of -1 yields slot -1.
	const row rows[] = {
	    {"app frame, picked", false, 1, 2, 0, 1, true, false},
	    {"app frame, found for its sequence", false, -1, 2, 0, 2, true, true},
	    {"app frame, neither: current", false, -1, -1, 0, 0, false, false},
	    {"app frame, nothing at all", false, -1, -1, -1, -1, false, false},
	    {"repaint ignores a picked slot", true, 1, 2, 0, 0, false, false},
	    {"repaint without a current slot", true, 1, 2, -1, -1, false, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		comp_d3d11_split_slot_choice c;
		comp_d3d11_split_choose_slot(r.repaint, r.picked, r.found, r.current, &c);
		EXPECT_EQ(c.slot, r.slot);
		EXPECT_EQ(c.make_current, r.make_current);
		EXPECT_EQ(c.transition_frame, r.transition);
	}
}

TEST(D3D11SplitLogic, ASlotOfAnotherContentSizeSetsTheViewSize)
{
	struct row
	{
		const char *label;
		uint32_t slot_w, slot_h, columns, rows, vw, vh;
		uint32_t want_w, want_h;
	};
	// A 1280x720 slot on a 2x1 grid gives 640x720 per view. 1001x700 on 2x2 gives 500x350, so
	// integer division drops the odd pixel. A zero slot size or a zero column count leaves the
	// incoming view size as it was.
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
		comp_d3d11_split_fit_slot(r.slot_w, r.slot_h, r.columns, r.rows, &vw, &vh);
		EXPECT_EQ(vw, r.want_w);
		EXPECT_EQ(vh, r.want_h);
	}
}

TEST(D3D11SplitLogic, StaleRefusalsAreCountedEachAndLoggedOncePerGeneration)
{
	struct step
	{
		uint64_t generation;
		bool logged;
	};
	// A refusal logs when its generation differs from the last one logged. The sequence 0 logs, 0
	// again is quiet, 1 logs, 2 logs, and 1 logs again because only the latest generation is
	// remembered. The first step logs at generation 0, so a zeroed tracker does not count as
	// having logged generation 0.
	const step steps[] = {{0, true}, {0, false}, {1, true}, {1, false}, {1, false}, {2, true}, {1, true}};
	comp_d3d11_split_stale stale = {};
	int i = 0;
	for (const step &s : steps) {
		SCOPED_TRACE(i++);
		EXPECT_EQ(comp_d3d11_split_stale_note(&stale, s.generation), s.logged);
	}
	// Every call is counted, whether it logged or not.
	EXPECT_EQ(stale.refusals, 7u);
}

TEST(D3D11SplitLogic, SkippedPresentsAreCountedEachAndLoggedAtMostOnceASecond)
{
	struct step
	{
		uint64_t now_ns;
		bool superseded;
		bool logged;
	};
	// The 5 s step logs. 5 s+1 ns and 6 s-1 ns are inside that second and stay quiet. Exactly 6 s
	// is a full second later and logs, so the boundary is inclusive, and 9 s logs. All six steps
	// count as skipped, but superseded counts only the two flagged ones.
	const step steps[] = {
	    {5 * k_second, false, true},
	    {5 * k_second + 1, true, false},
	    {6 * k_second - 1, false, false},
	    {6 * k_second, true, true},
	    {6 * k_second + 10, false, false},
	    {9 * k_second, false, true},
	};
	comp_d3d11_split_skips skips = {};
	int i = 0;
	for (const step &s : steps) {
		SCOPED_TRACE(i++);
		EXPECT_EQ(comp_d3d11_split_skip_note(&skips, s.superseded, s.now_ns), s.logged);
	}
	EXPECT_EQ(skips.skipped, 6u);
	EXPECT_EQ(skips.superseded, 2u);

	// A clock that starts at 0 still limits the next second.
	uint64_t last = 0;
	// With last at 0 and now at 0 the call still logs. Half a second later it is refused, and 1
	// s+1 ns is allowed.
	EXPECT_TRUE(comp_d3d11_split_once_per_second(&last, 0));
	EXPECT_FALSE(comp_d3d11_split_once_per_second(&last, k_second / 2));
	EXPECT_TRUE(comp_d3d11_split_once_per_second(&last, k_second + 1));
}

TEST(D3D11SplitLogic, ASlotComposedWithAnotherRecipeIsRefusedAndLoggedOncePerMask)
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
	// A step is accepted only when both mode and opaque flag equal the slot's. Refusals log once
	// per mask: the first refusal under mask 5 logs, later ones under 5 stay quiet even when a
	// different field mismatches, mask 6 logs afresh, and mask 0 logs on every refusal.
	const step steps[] = {
	    {"same recipe", 1, false, 1, false, 5, true, false},
	    {"other mode", 0, false, 1, false, 5, false, true},
	    {"same mask again", 0, false, 1, false, 5, false, false},
	    {"other opaque flag, same mask", 1, true, 1, false, 5, false, false},
	    {"a new mask", 1, true, 1, false, 6, false, true},
	    {"unknown mask always logs", 2, false, 1, false, 0, false, true},
	    {"recipe back in step", 2, true, 2, true, 6, true, false},
	};
	comp_d3d11_split_recipe recipe = {};
	for (const step &s : steps) {
		SCOPED_TRACE(s.label);
		// log starts true, so each quiet step shows the check writes false rather than leaving the
		// flag alone.
		bool log = true;
		EXPECT_EQ(comp_d3d11_split_recipe_check(&recipe, s.slot_mode, s.slot_opaque, s.mode, s.opaque, s.mask, &log),
		          s.accepted);
		EXPECT_EQ(log, s.logged);
	}
	// Five refusals in total, since the two accepted steps are not counted.
	EXPECT_EQ(recipe.refusals, 5u);
}

TEST(D3D11SplitLogic, CompositeRegionsAreClampedToThePanel)
{
	struct row
	{
		const char *label;
		uint32_t w, h, pw, ph;
		bool clamped;
		uint32_t want_w, want_h;
	};
	// Each side is clamped on its own: 1000x1440 on a 1920x1080 panel gives 1000x1080 and reports
	// a clamp. A region exactly the panel's size is not clamped, and a 0x0 panel leaves the region
	// unchanged and returns false.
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
		EXPECT_EQ(comp_d3d11_split_clamp_to_panel(&w, &h, r.pw, r.ph), r.clamped);
		EXPECT_EQ(w, r.want_w);
		EXPECT_EQ(h, r.want_h);
	}
}

TEST(D3D11SplitLogic, FrameDescriptionBytesSitWhereTheScanoutSideReadsThem)
{
	comp_d3d11_split_meta m = {};
	m.has_2d = true;
	m.mode = 2;
	m.mask_kind = 2;
	m.opaque = true;
	m.region_width = 1920;
	m.region_height = 1080;
	m.backdrop_width = 640;
	m.backdrop_height = 480;
	m.x = -4;
	m.y = 12;
	m.width = 300;
	m.height = 200;
	uint8_t raw[COMP_D3D11_SPLIT_META_SIZE];
	// The buffer is pre-filled with non-zero bytes, so the check past the caller's fields shows
	// that pack writes zeros there rather than leaving the buffer untouched.
	memset(raw, 0xAB, sizeof(raw));
	comp_d3d11_split_meta_pack(&m, raw);

	// memcpy reads a 32-bit field at any offset without an alignment requirement, in the machine's
	// own byte order.
	auto u32_at = [&](size_t at) {
		uint32_t v;
		memcpy(&v, raw + at, 4);
		return v;
	};
	// Byte 0 holds has_2d, mode sits at 4, mask_kind at 8 and opaque at 12. Region, backdrop and
	// the x/y/width/height rect follow as 32-bit fields from 16 to 44; x is signed, so -4 is read
	// back through a cast.
	EXPECT_EQ(raw[0], 1);
	EXPECT_EQ(u32_at(4), 2u);
	EXPECT_EQ(u32_at(8), 2u);
	EXPECT_EQ(raw[12], 1);
	EXPECT_EQ(u32_at(16), 1920u);
	EXPECT_EQ(u32_at(20), 1080u);
	EXPECT_EQ(u32_at(24), 640u);
	EXPECT_EQ(u32_at(28), 480u);
	EXPECT_EQ((int32_t)u32_at(32), -4);
	EXPECT_EQ(u32_at(36), 12u);
	EXPECT_EQ(u32_at(40), 300u);
	EXPECT_EQ(u32_at(44), 200u);
	for (size_t i = 48; i < sizeof(raw); i++) {
		EXPECT_EQ(raw[i], 0) << "byte " << i << " is the bridge's and starts cleared";
	}

	// What the bridge adds: plane flags and the planes' rect generations.
	const uint32_t flags = 0x6;
	// The bridge's part is filled in by hand: flags at 48 and three 64-bit generations from 56.
	// Unpack must return these alongside the caller's fields.
	memcpy(raw + 48, &flags, 4);
	const uint64_t gens[3] = {11, 22, 33};
	memcpy(raw + 56, gens, sizeof(gens));
	comp_d3d11_split_meta back = {};
	comp_d3d11_split_meta_unpack(raw, &back);
	EXPECT_TRUE(back.has_2d);
	EXPECT_EQ(back.mode, 2u);
	EXPECT_EQ(back.mask_kind, 2u);
	EXPECT_TRUE(back.opaque);
	EXPECT_EQ(back.region_width, 1920u);
	EXPECT_EQ(back.backdrop_height, 480u);
	EXPECT_EQ(back.x, -4);
	EXPECT_EQ(back.height, 200u);
	EXPECT_EQ(back.plane_flags, flags);
	EXPECT_EQ(back.plane_generation[0], 11u);
	EXPECT_EQ(back.plane_generation[1], 22u);
	EXPECT_EQ(back.plane_generation[2], 33u);
}

} // namespace

// The per-client commit's device-free decisions, table by table.
#include "comp_d3d11_service_commit_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// One projection layer of two 960x1080 views side by side in a 1920x1080
// sRGB texture, tiled exactly like a two-view mode: zero-copy holds.
svc_zero_copy_input
zero_copy_base()
{
	// Value-initialized, so every flag not set below (UI, window-space, zones, workspace, legacy
	// UNORM, unique views, SRV failure) starts false and each row changes only what it tests.
	svc_zero_copy_input in{};
	in.projection_layers = 1;
	in.all_eligible = true;
	in.any_srgb = true;
	in.view_count = 2;
	in.mode_valid = true;
	in.mode_view_count = 2;
	in.mode_view_width = 960;
	in.mode_view_height = 1080;
	in.mode_atlas_width = 1920;
	in.mode_atlas_height = 1080;
	in.mode_tile_columns = 2;
	in.texture_width = 1920;
	in.texture_height = 1080;
	// View 1 starts at x 960, right where view 0 ends, which matches the mode's two columns of 960
	// x 1080 tiles.
	in.rects[0] = {0, 0, 960, 1080};
	in.rects[1] = {960, 0, 960, 1080};
	return in;
}

} // namespace

TEST(CommitRules, ZeroCopyReasons)
{
	struct row
	{
		const char *reason;
		std::function<void(svc_zero_copy_input &)> change;
	};
	// Several rows turn on two conditions and expect the reason that is checked first. This shows
	// the order: UI before window space, then zones, then multiple projections, then ineligible
	// views, then workspace, then colour. Unique view textures are reported before a missing mode.
	// Setting legacy_unorm turns a UNORM projection back into "ok", and a single unique view in a
	// one-view mode also stays "ok".
	const row rows[] = {
	    {"ok", [](svc_zero_copy_input &) {}},
	    {"ui_layers", [](svc_zero_copy_input &in) { in.has_ui = true; in.has_window_space = true; }},
	    {"window_space_layers", [](svc_zero_copy_input &in) { in.has_window_space = true; in.has_zones = true; }},
	    {"zones_layers", [](svc_zero_copy_input &in) { in.has_zones = true; in.projection_layers = 2; }},
	    {"multi_projection", [](svc_zero_copy_input &in) { in.projection_layers = 2; in.all_eligible = false; }},
	    {"view_ineligible", [](svc_zero_copy_input &in) { in.all_eligible = false; in.workspace_active = true; }},
	    {"workspace_mode", [](svc_zero_copy_input &in) { in.workspace_active = true; in.any_srgb = false; }},
	    {"color_needs_encode", [](svc_zero_copy_input &in) { in.any_srgb = false; }},
	    {"ok", [](svc_zero_copy_input &in) { in.any_srgb = false; in.legacy_unorm = true; }},
	    {"view_unique_textures", [](svc_zero_copy_input &in) { in.views_unique = true; in.mode_valid = false; }},
	    {"ok", [](svc_zero_copy_input &in) {
		     // One view may come from anywhere in a one-view mode.
		     in.views_unique = true;
		     in.view_count = 1;
		     in.mode_view_count = 1;
		     in.mode_view_width = 1920;
		     in.rects[0] = {0, 0, 1920, 1080};
	     }},
	    {"no_active_mode", [](svc_zero_copy_input &in) { in.mode_valid = false; }},
	    {"tiling_mismatch", [](svc_zero_copy_input &in) { in.view_count = 1; }},
	    {"tiling_mismatch", [](svc_zero_copy_input &in) { in.texture_width = 2048; }},
	    {"tiling_mismatch", [](svc_zero_copy_input &in) { in.rects[1].x = 961; }},
	    {"tiling_mismatch", [](svc_zero_copy_input &in) { in.rects[1].h = 1079; }},
	    {"srv_create_failed", [](svc_zero_copy_input &in) { in.srv_failed = true; }},
	};
	// Counts rows for the failure message, since several rows expect the same reason.
	int i = 0;
	for (const row &r : rows) {
		svc_zero_copy_input in = zero_copy_base();
		r.change(in);
		EXPECT_STREQ(svc_rule_zero_copy_reason(&in), r.reason) << "row " << i;
		i++;
	}
}

TEST(CommitRules, ZeroCopyFormats)
{
	// Each pair is an input format and the format zero-copy uses. Some map to themselves (2, 10,
	// 24, 28, 87), while others fold onto a shared one, such as 27, 28 and 29 onto 28 and 87, 90
	// and 91 onto 87.
	const uint32_t rows[][2] = {{1, 2},   {9, 10},  {19, 21}, {23, 24}, {27, 28}, {28, 28}, {29, 28},
	                            {33, 34}, {39, 41}, {44, 46}, {48, 49}, {53, 56}, {60, 61}, {87, 87},
	                            {90, 87}, {91, 87}, {92, 88}, {2, 2},   {24, 24}, {10, 10}};
	for (const auto &r : rows) {
		EXPECT_EQ(svc_rule_zero_copy_format(r[0]), r[1]) << "format " << r[0];
	}
	for (uint32_t f : {29u, 72u, 75u, 78u, 91u, 93u, 99u}) {
		EXPECT_TRUE(svc_rule_is_srgb_format(f)) << f;
	}
	for (uint32_t f : {28u, 87u, 10u, 0u}) {
		EXPECT_FALSE(svc_rule_is_srgb_format(f)) << f;
	}
}

TEST(CommitRules, EyeVisibility)
{
	struct row
	{
		const char *label;
		uint32_t visibility;
		uint32_t views;
		std::vector<uint32_t> drawn;
	};
	// By the labels, visibility 1 is left, 2 is right and 3 is both. With several views the rows
	// fit left = v < (views + 1) / 2 and right = v >= views / 2, so with 3 views the middle view
	// is drawn for both eyes. With one view the right eye draws nothing.
	const row rows[] = {
	    {"left on 4 views: the first half", 1, 4, {0, 1}},
	    {"right on 4 views: the second half", 2, 4, {2, 3}},
	    {"left on 3 views", 1, 3, {0, 1}},
	    {"right on 3 views", 2, 3, {1, 2}},
	    {"left on 2 views", 1, 2, {0}},
	    {"right on 2 views", 2, 2, {1}},
	    {"left in 2D", 1, 1, {0}},
	    {"right in 2D", 2, 1, {}},
	    {"both", 3, 4, {0, 1, 2, 3}},
	    {"none", 0, 4, {}},
	};
	for (const row &r : rows) {
		std::vector<uint32_t> drawn;
		// Collects every view index for which the rule says draw, so the whole set is compared at
		// once.
		for (uint32_t v = 0; v < r.views; v++) {
			if (svc_rule_eye_visible(r.visibility, v, r.views)) {
				drawn.push_back(v);
			}
		}
		EXPECT_EQ(drawn, r.drawn) << r.label;
	}
}

TEST(CommitRules, PresenterChoice)
{
	using P = svc_presenter;
	using L = svc_rule_legacy_output;
	struct row
	{
		const char *label;
		svc_presenter_input in;
		P presenter;
		L legacy;
		bool opaque;
	};
	// {workspace, legacy, app window, window, transparent, client presents, sharing, composition, created}
	const row rows[] = {
	    {"workspace regime, no window", {false, false, false, false, false, false, true, true, true},
	     SVC_PRESENTER_SERVICE_WINDOW, SVC_RULE_LEGACY_NONE, false},
	    {"workspace regime, hosted window", {false, false, false, true, false, false, true, true, true},
	     SVC_PRESENTER_APP_HWND, SVC_RULE_LEGACY_NONE, false},
	    {"application window", {false, false, true, true, false, false, false, false, true},
	     SVC_PRESENTER_APP_HWND, SVC_RULE_LEGACY_NONE, false},
	    {"application window, swap chain refused", {false, false, true, true, false, false, false, false, false},
	     SVC_PRESENTER_SERVICE_WINDOW, SVC_RULE_LEGACY_NONE, false},
	    {"transparent with sharing", {false, false, true, true, true, false, true, false, true},
	     SVC_PRESENTER_CLIENT_TEXTURE, SVC_RULE_LEGACY_NONE, false},
	    {"client presents with sharing", {false, false, true, true, false, true, true, false, true},
	     SVC_PRESENTER_CLIENT_TEXTURE, SVC_RULE_LEGACY_NONE, false},
	    {"transparent without sharing (Wine)", {false, false, true, true, true, false, false, false, true},
	     SVC_PRESENTER_SERVICE_WINDOW, SVC_RULE_LEGACY_NONE, true},
	    {"client texture creation failed", {false, false, true, true, false, true, true, false, false},
	     SVC_PRESENTER_SERVICE_WINDOW, SVC_RULE_LEGACY_NONE, false},
	    {"workspace active on the legacy path", {true, true, true, true, false, false, true, true, true},
	     SVC_PRESENTER_SERVICE_WINDOW, SVC_RULE_LEGACY_NONE, false},
	    {"legacy, opaque", {false, true, false, true, false, false, false, false, true},
	     SVC_PRESENTER_SERVICE_WINDOW, SVC_RULE_LEGACY_WINDOW_CHAIN, false},
	    {"legacy, transparent app window with sharing", {false, true, true, true, true, false, true, false, true},
	     SVC_PRESENTER_SERVICE_WINDOW, SVC_RULE_LEGACY_SHARED_TEXTURE, false},
	    {"legacy, transparent app window without sharing", {false, true, true, true, true, false, false, true, true},
	     SVC_PRESENTER_SERVICE_WINDOW, SVC_RULE_LEGACY_WINDOW_CHAIN, true},
	    {"legacy, transparent service window with composition", {false, true, false, true, true, false, false, true, true},
	     SVC_PRESENTER_SERVICE_WINDOW, SVC_RULE_LEGACY_COMPOSITION, false},
	    {"legacy, transparent service window without composition (Wine)",
	     {false, true, false, true, true, false, true, false, true},
	     SVC_PRESENTER_SERVICE_WINDOW, SVC_RULE_LEGACY_WINDOW_CHAIN, true},
	};
	for (const row &r : rows) {
		const svc_presenter_choice c = svc_rule_presenter(&r.in);
		EXPECT_EQ(c.presenter, r.presenter) << r.label;
		EXPECT_EQ(c.legacy, r.legacy) << r.label;
		EXPECT_EQ(c.opaque_fallback, r.opaque) << r.label;
	}
}

TEST(CommitRules, HudBox)
{
	struct row
	{
		const char *label;
		uint32_t window_h, hud_w, hud_h, bb_w, bb_h;
		svc_box box;
	};
	// The rows fit x = 10 and y = window_h - hud_h - 10, floored at 0. For example 1080 - 390 - 10
	// = 680, and 401 gives 1. Width and height are cut to the back buffer: 200 - 10 = 190. A back
	// buffer narrower than the margin, or y 1600 below a 1080 back buffer, gives an empty box.
	const row rows[] = {
	    {"bottom-left of a tall window", 1080, 300, 390, 1920, 1080, {10, 680, 300, 390}},
	    {"a window just taller than the HUD", 401, 300, 390, 1920, 1080, {10, 1, 300, 390}},
	    {"100 px window: at y 0, cut to the back buffer", 100, 300, 390, 1920, 100, {10, 0, 300, 100}},
	    {"narrow back buffer cuts the width", 1080, 300, 390, 200, 1080, {10, 680, 190, 390}},
	    {"back buffer narrower than the margin", 1080, 300, 390, 8, 1080, {10, 680, 0, 0}},
	    {"window taller than the back buffer", 2000, 300, 390, 1920, 1080, {10, 1600, 0, 0}},
	};
	for (const row &r : rows) {
		const svc_box b = svc_rule_hud_box(r.window_h, r.hud_w, r.hud_h, r.bb_w, r.bb_h);
		EXPECT_EQ(b.x, r.box.x) << r.label;
		EXPECT_EQ(b.y, r.box.y) << r.label;
		EXPECT_EQ(b.w, r.box.w) << r.label;
		EXPECT_EQ(b.h, r.box.h) << r.label;
		// The max lets an empty box placed past the back buffer pass: for y 1600 and h 0, 1600 <=
		// max(1080, 1600).
		EXPECT_LE(b.x + b.w, std::max(r.bb_w, b.x)) << r.label;
		EXPECT_LE(b.y + b.h, std::max(r.bb_h, b.y)) << r.label;
	}
}

TEST(CommitRules, BridgeHudRecord)
{
	std::vector<uint8_t> rec(SVC_BRIDGE_HUD_SIZE, 0);
	auto put = [&](size_t off, uint32_t v) { std::memcpy(&rec[off], &v, 4); };
	// The rows fit this layout: magic at 0, a word at 8 set to 1 that reads back as visible, and
	// the line count at 12. Then come 144-byte lines from offset 16, each a 16-byte key followed
	// by a 128-byte text.
	put(0, SVC_BRIDGE_HUD_MAGIC);
	put(8, 1);
	put(12, 12);
	for (uint32_t i = 0; i < 8; i++) {
		// Keys and texts that fill their fields without a terminator.
		std::memset(&rec[16 + 144 * i], 'k', 16);
		std::memset(&rec[16 + 144 * i + 16], 't', 128);
	}
	std::memcpy(&rec[16], "fps\0", 4);
	std::memcpy(&rec[32], "90.0\0", 5);

	svc_bridge_hud hud{};
	// The count of 12 is clamped to 8 lines. Each key or text is terminated inside its own field,
	// so 16 bytes of 'k' read as 15 characters.
	svc_rule_read_bridge_hud(rec.data(), rec.size(), &hud);
	EXPECT_TRUE(hud.valid);
	EXPECT_TRUE(hud.visible);
	EXPECT_EQ(hud.line_count, 8u) << "line count 12 lists 8";
	EXPECT_STREQ(hud.keys[0], "fps");
	EXPECT_STREQ(hud.texts[0], "90.0");
	EXPECT_EQ(std::strlen(hud.keys[7]), 15u) << "a full key is cut inside its field";
	EXPECT_EQ(std::strlen(hud.texts[7]), 127u);

	// The same hud is reused, so a rejected record must clear valid and line_count rather than
	// leave the earlier result.
	svc_rule_read_bridge_hud(rec.data(), SVC_BRIDGE_HUD_SIZE - 1, &hud);
	EXPECT_FALSE(hud.valid) << "a view shorter than the record is not read";
	put(0, 0x12345678);
	svc_rule_read_bridge_hud(rec.data(), rec.size(), &hud);
	EXPECT_FALSE(hud.valid) << "wrong magic";
	EXPECT_EQ(hud.line_count, 0u);
}

TEST(CommitRules, Pacing)
{
	struct mode_row
	{
		const char *value;
		svc_pace_mode mode;
	};
	// Only the first character is read: '0' gives none even in "0junk", '2' gives clock, and
	// anything else or unset gives sleep.
	const mode_row modes[] = {{nullptr, SVC_PACE_SLEEP}, {"0", SVC_PACE_NONE}, {"2", SVC_PACE_CLOCK},
	                          {"1", SVC_PACE_SLEEP}, {"x", SVC_PACE_SLEEP},   {"0junk", SVC_PACE_NONE}};
	for (const mode_row &r : modes) {
		EXPECT_EQ(svc_rule_pace_mode(r.value), r.mode) << (r.value ? r.value : "unset");
	}
	// The period is 1e9 / rate truncated, so 60 Hz gives 16666666 and 120 Hz gives 8333333. A rate
	// of 0 falls back to 60 Hz.
	EXPECT_EQ(svc_rule_pace_period_ns(60.0f), 16666666);
	EXPECT_EQ(svc_rule_pace_period_ns(0.0f), 16666666) << "60 Hz without a rate";
	EXPECT_EQ(svc_rule_pace_period_ns(120.0f), 8333333);

	// An injected clock: commits arriving every 5 ms are held to the period.
	const int64_t period = 16666666;
	struct step
	{
		const char *label;
		int64_t now;
		int64_t sleep;
		int64_t deadline_after;
	};
	// The deadline starts at 0, so the first commit only sets now + period. At 1005000000 the
	// deadline is 1016666666, and the 11666666 ns left are truncated to 11 ms, after which the
	// deadline moves on by one period. A commit two periods past its deadline restarts from now.
	const step steps[] = {
	    {"first commit sets the deadline", 1000000000, 0, 1000000000 + period},
	    {"early commit sleeps to the deadline (whole ms)", 1005000000, 11000000, 1000000000 + 2 * period},
	    {"on time", 1000000000 + 2 * period, 0, 1000000000 + 3 * period},
	    {"more than a period late restarts", 1000000000 + 5 * period, 0, 1000000000 + 6 * period},
	};
	// Carries the pace state from step to step, as a caller would between commits.
	int64_t deadline = 0;
	for (const step &s : steps) {
		EXPECT_EQ(svc_rule_pace_sleep(&deadline, s.now, period), s.sleep) << s.label;
		EXPECT_EQ(deadline, s.deadline_after) << s.label;
	}
}

TEST(CommitRules, FrameWitness)
{
	struct row
	{
		const char *value;
		uint32_t seconds;
	};
	// "1" gives 5 seconds and values 2 to 60 are taken as seconds. Empty, 0, negative, above 60
	// and trailing text all give 0.
	const row rows[] = {{nullptr, 0}, {"", 0}, {"1", 5}, {"2", 2}, {"60", 60}, {"61", 0}, {"0", 0}, {"-3", 0}, {"5s", 0}};
	for (const row &r : rows) {
		EXPECT_EQ(svc_rule_frame_witness_seconds(r.value), r.seconds) << (r.value ? r.value : "unset");
	}
}

TEST(CommitRules, BridgeModeRequest)
{
	struct row
	{
		const char *label;
		uint32_t property, count, active;
		int32_t mode;
	};
	// The rows fit mode = property - 1. Property 0, a result at or past the count, and the already
	// active mode all give -1, and so does a head with no modes.
	const row rows[] = {
	    {"3 on a head in mode 0 asks for mode 2", 3, 4, 0, 2},
	    {"none", 0, 4, 0, -1},
	    {"beyond the modes", 9, 4, 0, -1},
	    {"equal to the count", 5, 4, 0, -1},
	    {"the active mode", 1, 4, 0, -1},
	    {"a head without modes", 1, 0, 0, -1},
	};
	for (const row &r : rows) {
		EXPECT_EQ(svc_rule_requested_mode(r.property, r.count, r.active), r.mode) << r.label;
	}
}

TEST(CommitRules, VendorDrift)
{
	// A change stamp of 0 counts as no change, so (0, 5) is not recent although 5 ns is well
	// inside 2 s.
	const int64_t change = 10000000000LL;
	// Inside 2 s of a runtime change the vendor is not followed.
	EXPECT_TRUE(svc_rule_recent_change(change, change + 1999000000LL));
	EXPECT_FALSE(svc_rule_recent_change(change, change + 2000000000LL));
	EXPECT_FALSE(svc_rule_recent_change(0, 5));

	struct row
	{
		const char *label;
		std::function<void(svc_vendor_input &)> change;
		svc_vendor_action action;
	};
	const row rows[] = {
	    {"standalone, vendor dropped to 2D: back to 3D", [](svc_vendor_input &) {}, SVC_VENDOR_REASSERT_3D},
	    {"within 2 s of a change: nothing", [](svc_vendor_input &in) { in.recent = true; }, SVC_VENDOR_NOTHING},
	    {"flip in progress", [](svc_vendor_input &in) { in.flip_busy = true; }, SVC_VENDOR_NOTHING},
	    {"not owning the panel: follow", [](svc_vendor_input &in) { in.owns_panel = false; }, SVC_VENDOR_FOLLOW},
	    {"no modes to follow with", [](svc_vendor_input &in) { in.owns_panel = false; in.head_has_modes = false; },
	     SVC_VENDOR_NOTHING},
	    {"bridge follows the hardware", [](svc_vendor_input &in) { in.bridge = true; }, SVC_VENDOR_FOLLOW_BRIDGE},
	    {"vendor went 3D while the runtime is 2D", [](svc_vendor_input &in) { in.hw_3d = false; in.vendor_3d = true; },
	     SVC_VENDOR_FOLLOW},
	    {"agreeing states", [](svc_vendor_input &in) { in.vendor_3d = true; }, SVC_VENDOR_NOTHING},
	    {"workspace re-asserts the runtime", [](svc_vendor_input &in) { in.workspace_active = true; },
	     SVC_VENDOR_REASSERT_WORKSPACE},
	    {"workspace never follows", [](svc_vendor_input &in) { in.workspace_active = true; in.multi_exists = false; },
	     SVC_VENDOR_NOTHING},
	    {"workspace inside 2 s", [](svc_vendor_input &in) { in.workspace_active = true; in.recent = true; },
	     SVC_VENDOR_NOTHING},
	    {"a wish mask skips the decision", [](svc_vendor_input &in) { in.wish_mask = true; }, SVC_VENDOR_NOTHING},
	    {"no probe state", [](svc_vendor_input &in) { in.have_state = false; }, SVC_VENDOR_NOTHING},
	};
	for (const row &r : rows) {
		// Starts from a standalone runtime in 3D with the vendor reporting 2D, owning the panel,
		// with modes. Each row then changes only what it names.
		svc_vendor_input in{};
		in.have_state = true;
		in.hw_3d = true;
		in.vendor_3d = false;
		in.multi_exists = true;
		in.dp_exists = true;
		in.owns_panel = true;
		in.head_has_modes = true;
		r.change(in);
		EXPECT_EQ(svc_rule_vendor_action(&in), r.action) << r.label;
	}
}

TEST(CommitRules, Deferred3D)
{
	svc_deferred_input in{};
	in.dp_exists = true;
	in.system_devices = true;
	in.owns_panel = true;
	uint32_t counter = 0;
	bool done = false;
	// Every eligible commit counts; the first 89 force nothing and leave done false.
	for (uint32_t commit = 1; commit <= 89; commit++) {
		EXPECT_FALSE(svc_rule_deferred_3d(&in, &counter, &done)) << "commit " << commit;
		EXPECT_FALSE(done);
	}
	EXPECT_TRUE(svc_rule_deferred_3d(&in, &counter, &done)) << "the 90th commit forces 3D";
	EXPECT_TRUE(done);
	// Done is copied back by hand, as a caller would; without it the 91st commit would not be
	// stopped.
	in.done = done;
	EXPECT_FALSE(svc_rule_deferred_3d(&in, &counter, &done)) << "the 91st never again";

	// The 90th with the panel already in 3D ends the step without forcing.
	svc_deferred_input in3 = in;
	in3.done = false;
	in3.panel_3d = true;
	// Starts one short, so this call is the 90th.
	uint32_t c3 = 89;
	bool d3 = false;
	EXPECT_FALSE(svc_rule_deferred_3d(&in3, &c3, &d3));
	EXPECT_TRUE(d3);

	// Commits that are not eligible are not counted.
	svc_deferred_input zones = in;
	zones.done = false;
	zones.zone_layers = true;
	uint32_t cz = 0;
	bool dz = false;
	// Zone layers make a commit ineligible, so 100 of them leave the counter at 0.
	for (int i = 0; i < 100; i++) {
		EXPECT_FALSE(svc_rule_deferred_3d(&zones, &cz, &dz));
	}
	EXPECT_EQ(cz, 0u);
}

TEST(CommitRules, ViewPlacement)
{
	struct row
	{
		const char *label;
		uint32_t view, columns, tile_w, tile_h;
		svc_rect rect;
		uint32_t ow, oh;
		svc_view_placement want;
	};
	// The destination tile fits (view % columns * tile_w, view / columns * tile_h), so view 3 in
	// two columns lands at (480, 540). The destination size is set only when the view is wider
	// than its tile and gets scaled. A nonzero bridge size replaces the source width and height
	// but keeps x and y.
	const row rows[] = {
	    {"left view 1:1", 0, 2, 960, 1080, {0, 0, 960, 1080}, 0, 0, {{0, 0, 960, 1080}, 0, 0, 0, 0, false}},
	    {"right view of a side-by-side image", 1, 2, 960, 1080, {960, 0, 960, 1080}, 0, 0,
	     {{960, 0, 960, 1080}, 960, 0, 0, 0, false}},
	    {"smaller view keeps its size", 1, 2, 960, 1080, {0, 0, 640, 480}, 0, 0, {{0, 0, 640, 480}, 960, 0, 0, 0, false}},
	    {"wider view is scaled into the tile", 1, 2, 960, 1080, {0, 0, 1920, 1080}, 0, 0,
	     {{0, 0, 1920, 1080}, 960, 0, 960, 1080, true}},
	    {"second row of a 2 x 2 grid", 3, 2, 480, 540, {0, 0, 480, 540}, 0, 0, {{0, 0, 480, 540}, 480, 540, 0, 0, false}},
	    {"bridge size replaces the extent", 0, 2, 960, 1080, {10, 20, 1920, 1080}, 800, 600,
	     {{10, 20, 800, 600}, 0, 0, 0, 0, false}},
	};
	for (const row &r : rows) {
		const svc_view_placement p = svc_rule_view_placement(r.view, r.columns, r.tile_w, r.tile_h, r.rect, r.ow, r.oh);
		EXPECT_EQ(p.src.x, r.want.src.x) << r.label;
		EXPECT_EQ(p.src.y, r.want.src.y) << r.label;
		EXPECT_EQ(p.src.w, r.want.src.w) << r.label;
		EXPECT_EQ(p.src.h, r.want.src.h) << r.label;
		EXPECT_EQ(p.dst_x, r.want.dst_x) << r.label;
		EXPECT_EQ(p.dst_y, r.want.dst_y) << r.label;
		EXPECT_EQ(p.dst_w, r.want.dst_w) << r.label;
		EXPECT_EQ(p.dst_h, r.want.dst_h) << r.label;
		EXPECT_EQ(p.scaled, r.want.scaled) << r.label;
	}
}

TEST(CommitRules, CropCopies)
{
	// 960 x 1080 views of a 2 x 1 source atlas of 3840 x 2160.
	const svc_crop_copy left = svc_rule_crop_copy(0, 2, 1, 3840, 2160, 960, 1080);
	const svc_crop_copy right = svc_rule_crop_copy(1, 2, 1, 3840, 2160, 960, 1080);
	EXPECT_EQ(left.src_x, 0u);
	EXPECT_EQ(left.dst_x, 0u);
	EXPECT_EQ(right.src_x, 1920u) << "the second source tile starts halfway";
	EXPECT_EQ(right.src_y, 0u);
	EXPECT_EQ(right.dst_x, 960u) << "packed next to the first";
	EXPECT_EQ(right.w, 960u);
	EXPECT_EQ(right.h, 1080u);
	// A 2 x 2 grid; zero counts read as one.
	const svc_crop_copy last = svc_rule_crop_copy(3, 2, 2, 2000, 1000, 400, 300);
	EXPECT_EQ(last.src_x, 1000u);
	EXPECT_EQ(last.src_y, 500u);
	EXPECT_EQ(last.dst_x, 400u);
	EXPECT_EQ(last.dst_y, 300u);
	const svc_crop_copy single = svc_rule_crop_copy(0, 0, 0, 1920, 1080, 640, 480);
	EXPECT_EQ(single.src_x, 0u);
	EXPECT_EQ(single.w, 640u);
}

TEST(CommitRules, WindowAtlas)
{
	struct row
	{
		const char *label;
		uint32_t win_w, win_h, panel_w, panel_h, cols, rows;
		uint32_t view_w, view_h, atlas_w, atlas_h;
	};
	// The rows fit tile = panel / count, ratio = min(win_w / panel_w, win_h / panel_h, 1), view =
	// tile * ratio truncated, and atlas = view * count. In the 2 x 2 row, tiles of 960 x 540 and a
	// ratio of 1000 / 1920 give 500 x 281 and an atlas of 1000 x 562. A panel size of 0 gives all
	// zeros.
	const row rows[] = {
	    {"window as big as the panel", 3840, 2160, 3840, 2160, 2, 1, 1920, 2160, 3840, 2160},
	    {"window bigger than the panel: ratio stays 1", 5000, 3000, 3840, 2160, 2, 1, 1920, 2160, 3840, 2160},
	    {"half-size window", 1920, 1080, 3840, 2160, 2, 1, 960, 1080, 1920, 1080},
	    {"the narrower side decides", 1920, 2160, 3840, 2160, 2, 1, 960, 1080, 1920, 1080},
	    {"2x2 tiles: tile first, ratio after", 1000, 1000, 1920, 1080, 2, 2, 500, 281, 1000, 562},
	    {"odd panel width: integer tile, truncated view", 1001, 1080, 2001, 1080, 2, 1, 500, 540, 1000, 540},
	    {"zero tiles read as one", 960, 540, 1920, 1080, 0, 0, 960, 540, 960, 540},
	    {"no panel size: nothing", 960, 540, 0, 0, 2, 1, 0, 0, 0, 0},
	};
	for (const row &r : rows) {
		const svc_atlas_size a = svc_rule_window_atlas(r.win_w, r.win_h, r.panel_w, r.panel_h, r.cols, r.rows);
		EXPECT_EQ(a.view_width, r.view_w) << r.label;
		EXPECT_EQ(a.view_height, r.view_h) << r.label;
		EXPECT_EQ(a.atlas_width, r.atlas_w) << r.label;
		EXPECT_EQ(a.atlas_height, r.atlas_h) << r.label;
		EXPECT_LE(a.ratio, 1.0f) << r.label;
	}
}

// The compose target lives in the atlas's typeless family and is drawn
// through the family's _SRGB view; a family without one composes in the
// atlas.
TEST(CommitRules, ComposeTargetFormats)
{
	const struct
	{
		uint32_t atlas;
		bool made;
		uint32_t storage, rtv;
	} cases[] = {
	    {28, true, 27, 29}, {27, true, 27, 29}, {29, true, 27, 29}, {87, true, 90, 91}, {90, true, 90, 91},
	    {91, true, 90, 91}, {10, false, 0, 0},  {24, false, 0, 0},  {0, false, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.atlas);
		uint32_t storage = 0, rtv = 0;
		EXPECT_EQ(svc_rule_compose_formats(c.atlas, &storage, &rtv), c.made);
		EXPECT_EQ(storage, c.storage);
		EXPECT_EQ(rtv, c.rtv);
	}
}

// Whether the base layer is composed into the compose target: the colour
// model in force and either later layers or no sRGB view.
TEST(CommitRules, ComposeTargetUse)
{
	const struct
	{
		const char *name;
		bool window_space;
		uint32_t projections;
		bool ui, zones;
		uint32_t later;
		bool legacy_unorm, any_srgb;
		bool used;
	} cases[] = {
	    {"one sRGB projection alone", false, 1, false, false, 0, false, true, false},
	    {"one UNORM projection alone", false, 1, false, false, 0, false, false, true},
	    {"an sRGB projection under a quad", false, 1, true, false, 1, false, true, true},
	    {"three projections, a window-space layer, UI and zones", true, 3, true, true, 5, false, true, true},
	    {"a second projection layer", false, 2, false, false, 1, false, true, true},
	    {"no projection layer at all", false, 0, true, false, 1, false, true, true},
	    {"the legacy switch keeps the atlas", true, 2, true, true, 4, true, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const uint32_t later = svc_rule_later_layers(c.window_space, c.projections, c.ui, c.zones);
		EXPECT_EQ(later, c.later);
		EXPECT_EQ(svc_rule_use_compose_target(c.legacy_unorm, later, c.any_srgb), c.used);
	}
}

// The boxes a frame drew are copied back clamped to the compose target;
// empty ones are skipped; a ninth box turns the copy-back into a full copy.
TEST(CommitRules, CopyBackBoxes)
{
	using box = svc_copy_box;
	struct drawn
	{
		uint32_t x, y, w, h;
	};
	const struct
	{
		const char *name;
		std::vector<drawn> boxes;
		bool full;
		std::vector<box> copied;
	} cases[] = {
	    {"two tiles side by side", {{0, 0, 960, 1080}, {960, 0, 960, 1080}}, false,
	     {{0, 0, 960, 1080}, {960, 0, 1920, 1080}}},
	    {"a box past the target is cut", {{1800, 1000, 400, 400}}, false, {{1800, 1000, 1920, 1080}}},
	    {"a box outside the target is skipped", {{1920, 0, 10, 10}, {0, 1080, 10, 10}}, false, {}},
	    {"an empty box is skipped", {{10, 10, 0, 5}, {0, 0, 4, 4}}, false, {{0, 0, 4, 4}}},
	    {"nothing drawn, nothing copied", {}, false, {}},
	    {"eight boxes are copied one by one",
	     {{0, 0, 1, 1}, {1, 0, 1, 1}, {2, 0, 1, 1}, {3, 0, 1, 1}, {4, 0, 1, 1}, {5, 0, 1, 1}, {6, 0, 1, 1}, {7, 0, 1, 1}},
	     false,
	     {{0, 0, 1, 1}, {1, 0, 2, 1}, {2, 0, 3, 1}, {3, 0, 4, 1}, {4, 0, 5, 1}, {5, 0, 6, 1}, {6, 0, 7, 1}, {7, 0, 8, 1}}},
	    {"a ninth box copies the whole target",
	     {{0, 0, 1, 1}, {1, 0, 1, 1}, {2, 0, 1, 1}, {3, 0, 1, 1}, {4, 0, 1, 1}, {5, 0, 1, 1}, {6, 0, 1, 1}, {7, 0, 1, 1},
	      {8, 0, 1, 1}},
	     true,
	     {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Value-initialized, so it starts empty and not full, as at the start of a frame.
		svc_copy_back cb{};
		for (const drawn &d : c.boxes) {
			svc_rule_copy_back_record(&cb, d.x, d.y, d.w, d.h);
		}
		EXPECT_EQ(cb.full, c.full);
		box out[SVC_COPY_BACK_BOXES] = {};
		// Once full is set no boxes are returned, and the caller copies the whole target instead.
		const uint32_t n = svc_rule_copy_back_boxes(&cb, 1920, 1080, out);
		ASSERT_EQ(n, c.copied.size());
		for (uint32_t i = 0; i < n; i++) {
			EXPECT_EQ(out[i].left, c.copied[i].left) << i;
			EXPECT_EQ(out[i].top, c.copied[i].top) << i;
			EXPECT_EQ(out[i].right, c.copied[i].right) << i;
			EXPECT_EQ(out[i].bottom, c.copied[i].bottom) << i;
		}
	}
}

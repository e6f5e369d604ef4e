// The service compositor's device-free rules, table by table.
#include "comp_d3d11_service_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Each case derives the divisor by rounding refresh / cap to a whole number, with halves going to
// the even neighbour. For example, 60 / 45 = 1.33 gives 1, 60 / 25 = 2.4 gives 2, 2.5 gives 2 and
// 3.5 gives 4. The divisor falls to 1 when there is no cap, the cap is at or above the refresh
// rate, the budget is off, workspace mode is off, or the client has no slot.
TEST(ServiceRules, PredictFrameWithFrameRateCaps)
{
	const int64_t now = 1000000000;
	struct
	{
		const char *label;
		float refresh;
		float cap;
		bool budget;
		bool workspace;
		bool in_slot;
		uint32_t divisor;
	} cases[] = {
	    {"cap 30 at 60", 60.0f, 30.0f, true, true, true, 2},
	    {"cap 45 at 60 (1.33)", 60.0f, 45.0f, true, true, true, 1},
	    {"cap 25 at 60 (2.4)", 60.0f, 25.0f, true, true, true, 2},
	    {"cap 24 at 60 (2.5, ties to even)", 60.0f, 24.0f, true, true, true, 2},
	    {"cap 17.1428 at 60 (3.5, ties to even)", 60.0f, 60.0f / 3.5f, true, true, true, 4},
	    {"no cap", 60.0f, 0.0f, true, true, true, 1},
	    {"cap at the refresh rate", 60.0f, 60.0f, true, true, true, 1},
	    {"cap above the refresh rate", 60.0f, 90.0f, true, true, true, 1},
	    {"budget off", 60.0f, 30.0f, false, true, true, 1},
	    {"outside workspace mode", 60.0f, 30.0f, true, false, true, 1},
	    {"not in a slot", 60.0f, 30.0f, true, true, false, 1},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(svc_rule_frame_divisor(c.refresh, c.cap, c.budget, c.workspace, c.in_slot), c.divisor) << c.label;
	}

	// At 60 Hz with divisor 2, the period rounds 1e9 / 60 to 16666667 ns and the display period
	// doubles it to 33333334. The wake-up comes one period later, at now + 16666667. The display
	// time is now + 2 × 33333334 = now + 66666668. The GPU time stays one plain period.
	const svc_frame_prediction p = svc_rule_predict(now, 60.0f, 2);
	EXPECT_EQ(svc_rule_period_ns(60.0f), 16666667);
	EXPECT_EQ(p.predicted_display_period_ns, 33333334);
	EXPECT_EQ(p.wake_up_time_ns, now + 16666667);
	EXPECT_EQ(p.predicted_display_time_ns, now + 66666668);
	EXPECT_EQ(p.predicted_gpu_time_ns, 16666667);

	const svc_frame_prediction one = svc_rule_predict(now, 60.0f, 1);
	// With divisor 1 there is no extra period before waking, so the display time is two plain
	// periods ahead.
	EXPECT_EQ(one.wake_up_time_ns, now) << "no cap: wake at once";
	EXPECT_EQ(one.predicted_display_time_ns, now + 2 * 16666667);
}

// A client's frames paced to the display at the wake-up time predict_frame
// gives: one frame a period on the client's grid, a frame already late not
// made up, a frame budget's later wake-up kept, and display times two periods
// after the wake-up that always rise.
TEST(ServiceRules, PredictionPacedToTheDisplay)
{
	// The steps run in order against one deadline and one last display time, so each step depends
	// on the ones before it.
	const int64_t t0 = 1000000000;
	const int64_t period = 16666667;
	struct step
	{
		const char *label;
		int64_t now;
		uint32_t divisor;
		bool paced;
		int64_t wake;
		int64_t display;
	};
	// After pacing, the display time is always the wake-up plus two display periods. For the
	// budget step that is t0 + 21 periods + 2 × (2 × period).
	const step steps[] = {
	    {"the first frame starts at once", t0, 1, true, t0, t0 + 2 * period},
	    {"a frame asked for 5 ms later waits for its slot (whole ms)", t0 + 5000000, 1, true, t0 + 16000000,
	     t0 + 16000000 + 2 * period},
	    {"on its slot", t0 + 2 * period, 1, true, t0 + 2 * period, t0 + 4 * period},
	    {"more than a period late: at once, not made up", t0 + 5 * period, 1, true, t0 + 5 * period,
	     t0 + 7 * period},
	    {"unpaced: at once", t0 + 5 * period + 1000000, 1, false, t0 + 5 * period + 1000000,
	     t0 + 7 * period + 1000000},
	    {"unpaced at the same time: the display time still rises", t0 + 5 * period + 1000000, 1, false,
	     t0 + 5 * period + 1000000, t0 + 7 * period + 1000001},
	    {"a budget of two periods: its wake-up one period ahead wins over the slot", t0 + 20 * period, 2, true,
	     t0 + 21 * period, t0 + 21 * period + 4 * period},
	};
	// Both start at 0, which lets the first frame start at once. svc_rule_pace_prediction updates
	// them in place between steps.
	int64_t deadline = 0;
	int64_t last_display = 0;
	for (const step &s : steps) {
		// The raw prediction is made first and pacing then adjusts it. For divisor 2,
		// svc_rule_predict already sets the wake-up one period ahead, and the paced slot does not
		// pull it back.
		svc_frame_prediction p = svc_rule_predict(s.now, 60.0f, s.divisor);
		svc_rule_pace_prediction(&p, s.now, s.paced, &deadline, &last_display);
		EXPECT_EQ(p.wake_up_time_ns, s.wake) << s.label;
		EXPECT_EQ(p.predicted_display_time_ns, s.display) << s.label;
		EXPECT_EQ(last_display, s.display) << s.label;
		// Pacing moves the wake-up and display times but leaves the display period at divisor ×
		// period.
		EXPECT_EQ(p.predicted_display_period_ns, s.divisor * period) << s.label;
	}
}

// The legacy switch is true only for the listed spellings. It is false when the value is unset,
// empty, or any other value such as "2", "no" or "0".
TEST(ServiceRules, SwitchReadings)
{
	struct
	{
		const char *value;
		bool legacy;
	} legacy[] = {{nullptr, false}, {"1", true}, {"true", true}, {"Yes", true}, {"yes", true}, {"T", true},
	              {"2", false},    {"no", false}, {"0", false},   {"", false}};
	for (const auto &c : legacy) {
		EXPECT_EQ(svc_rule_legacy_standalone(c.value), c.legacy) << (c.value ? c.value : "(unset)");
	}

	struct
	{
		const char *value;
		uint32_t ms;
	} fence[] = {{nullptr, 4}, {"", 4}, {"-5", 0}, {"0", 0}, {"7", 7}, {"16", 16}, {"40", 16}, {"abc", 4}};
	for (const auto &c : fence) {
		EXPECT_EQ(svc_rule_fence_wait_ms(c.value), c.ms) << (c.value ? c.value : "(unset)");
	}

	struct
	{
		const char *value;
		bool on;
	} budget[] = {{nullptr, true}, {"off", false}, {"OFF", false}, {"oF", false}, {"Off-ish", false},
	              {"on", true},    {"0", true},    {"no", true},   {"o", true}};
	for (const auto &c : budget) {
		EXPECT_EQ(svc_rule_frame_budget_on(c.value), c.on) << (c.value ? c.value : "(unset)");
	}
}

// A commit waits only when the picture id is nonzero and not yet woven. It also needs the last
// weave to be at most the window ago, inclusive, or the window minimised. A window that has never
// woven waits only when minimised.
TEST(ServiceRules, ACommitWaitsOnlyForAPictureTheRenderThreadIsWeaving)
{
	// The window is the real throttle window constant, so the boundary cases t + w and t + w + 1
	// follow its value.
	const int64_t w = SVC_THROTTLE_WINDOW_NS;
	const int64_t t = 5000000000LL; // the last weave
	struct
	{
		const char *label;
		int64_t picture, last_woven;
		uint64_t woven;
		int64_t now;
		bool minimised;
		bool waits;
	} cases[] = {
	    {"a new picture, woven a moment ago", 7, 6, 6, t + 16000000, false, true},
	    {"a new picture, the last weave exactly the window ago", 7, 6, 6, t + w, false, true},
	    {"a new picture, no weave for longer than the window (a park)", 7, 6, 6, t + w + 1, false, false},
	    {"the picture is already woven", 7, 7, 7, t + 1000000, false, false},
	    {"no picture known (a refused id)", 0, 6, 6, t + 1000000, false, false},
	    {"never woven (unfocused, a workspace)", 3, 0, 0, t + 1000000, false, false},
	    {"minimised: a picture not woven waits, however long ago the last weave", 7, 6, 6, t + 10 * w, true, true},
	    {"minimised and never woven", 3, 0, 0, t + 1000000, true, true},
	    {"minimised, the picture already woven", 7, 7, 7, t + 10 * w, true, false},
	    {"minimised, no picture known", 0, 6, 6, t + 1000000, true, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(svc_rule_throttle_waits(c.picture, c.last_woven, c.woven, t, c.now, w, c.minimised), c.waits)
		    << c.label;
	}
}

TEST(ServiceRules, WaitImageTimeout)
{
	struct
	{
		const char *label;
		int64_t ns;
		uint32_t ms;
	} cases[] = {
	    {"2.5 s caps at 1000 ms", 2500000000ll, 1000}, {"1.5 ms", 1500000, 1},        {"0.5 ms waits nothing", 500000, 0},
	    {"999,999,999 ns", 999999999, 999},           {"exactly 1 s", 1000000000, 1000}, {"negative", -1, 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(svc_rule_wait_image_ms(c.ns), c.ms) << c.label;
	}
}

// A reported rate of 0 or 1 Hz falls back to the second argument.
TEST(ServiceRules, RefreshRateFromTheMonitor)
{
	EXPECT_EQ(svc_rule_refresh_hz(0.0f, 60.0f), 60.0f);
	EXPECT_EQ(svc_rule_refresh_hz(1.0f, 60.0f), 60.0f) << "1 Hz is the driver's 'default'";
	EXPECT_EQ(svc_rule_refresh_hz(144.0f, 60.0f), 144.0f);
	// A 0 Hz period must equal the 60 Hz one rather than dividing by zero.
	EXPECT_EQ(svc_rule_period_ns(0.0f), svc_rule_period_ns(60.0f)) << "never divide by zero";
}

// Each listed input maps to the expected output value. Inputs 28 and 87 are accepted as they
// stand. Unknown inputs give 28 and report themselves as not known.
TEST(ServiceRules, SwapchainFormatsAndSizes)
{
	struct
	{
		uint32_t in;
		uint32_t dxgi;
		bool known;
	} formats[] = {{37, 28, true}, {43, 29, true}, {44, 87, true},  {50, 91, true},  {97, 10, true},
	               {64, 24, true}, {129, 45, true}, {130, 40, true}, {28, 28, true},  {87, 87, true},
	               {12, 28, false}, {0, 28, false}};
	for (const auto &c : formats) {
		// known starts at the opposite of the expected answer, so the check proves the function
		// wrote it.
		bool known = !c.known;
		EXPECT_EQ(svc_rule_format_to_dxgi(c.in, &known), c.dxgi) << c.in;
		EXPECT_EQ(known, c.known) << c.in;
	}

	struct
	{
		const char *label;
		uint32_t w, h, array, fmt;
		uint64_t size;
	} sizes[] = {
	    {"1920x1080x2 BGRA8 rounds up to 16 MiB", 1920, 1080, 2, 87, 16777216},
	    {"exactly 1 MiB", 512, 512, 1, 28, 1048576},
	    {"one byte over rounds up", 512, 512, 1, 10, 2097152},
	    {"RGBA16F is 8 bytes a pixel", 1024, 1024, 1, 10, 8388608},
	    {"D16 is 2 bytes", 1024, 1024, 1, 55, 2097152},
	};
	// Sizes round up to a whole MiB. For example, 1920 × 1080 × 2 layers × 4 bytes = 16588800
	// rounds up to 16777216.
	for (const auto &c : sizes) {
		EXPECT_EQ(svc_rule_allocation_size(c.w, c.h, c.array, c.fmt), c.size) << c.label;
	}
}

// The title is cut at " - ". If another slot already has the same name, the lowest free " (n)"
// suffix from 2 upward is added. An empty title uses the application name, and with both empty the
// name is "App" plus the slot number.
TEST(ServiceRules, WorkspaceSlotNames)
{
	struct
	{
		const char *label;
		const char *title;
		const char *app;
		int slot;
		std::vector<const char *> others;
		const char *expected;
	} cases[] = {
	    {"title up to ' - '", "Viewer - a.glb", "app", 0, {}, "Viewer"},
	    {"second of the same title", "Viewer - b.glb", "app", 1, {"Viewer"}, "Viewer (2)"},
	    {"third", "Viewer - c.glb", "app", 2, {"Viewer", "Viewer (2)"}, "Viewer (3)"},
	    {"no window, no name", "", "", 5, {}, "App 5"},
	    {"no title: application name", "", "Blender", 3, {"Viewer"}, "Blender"},
	    {"tab becomes '-'", "A\tB", "", 0, {}, "A-B"},
	    {"non-ASCII becomes '-'", "Caf\xc3\xa9", "", 0, {}, "Caf--"},
	    {"a name with its own parenthesis", "Tool (beta)", "", 0, {"Tool"}, "Tool (beta)"},
	    {"other's suffix without a space is kept", "Tool", "", 0, {"Tool(2)"}, "Tool"},
	};
	for (const auto &c : cases) {
		// The 128-byte buffer and its size are passed in, so the function writes into it with that
		// bound.
		char out[128];
		svc_rule_slot_name(c.title, c.app, c.slot, c.others.data(), static_cast<uint32_t>(c.others.size()), out,
		                   sizeof(out));
		EXPECT_STREQ(out, c.expected) << c.label;
	}
}

// The tile count falls back to 2 × 1 when there is no device, the mode index is at or past
// rendering_mode_count, or the mode has zero rows.
TEST(ServiceRules, TilesFromTheHeadsMode)
{
	kvb_hmd_parts hmd;
	// Zeroing the structs leaves every field the test does not set at zero.
	memset(&hmd, 0, sizeof(hmd));
	kvb_device head;
	memset(&head, 0, sizeof(head));
	head.hmd = &hmd;
	head.rendering_mode_count = 2;
	head.rendering_modes[0].tile_columns = 1;
	head.rendering_modes[0].tile_rows = 1;
	head.rendering_modes[1].tile_columns = 3;
	head.rendering_modes[1].tile_rows = 0;
	struct
	{
		const char *label;
		const kvb_device *dev;
		uint32_t mode;
		uint32_t cols, rows;
	} cases[] = {
	    {"no head", nullptr, 0, 2, 1},
	    {"mode 0: 1 x 1", &head, 0, 1, 1},
	    {"mode with 0 rows keeps 2 x 1", &head, 1, 2, 1},
	    {"mode index past the list", &head, 5, 2, 1},
	};
	for (const auto &c : cases) {
		// head.hmd points at hmd, so changing the current mode here changes what svc_rule_tiles
		// reads through head.
		hmd.current_rendering_mode = c.mode;
		uint32_t cols = 0;
		uint32_t rows = 0;
		svc_rule_tiles(c.dev, &cols, &rows);
		EXPECT_EQ(cols, c.cols) << c.label;
		EXPECT_EQ(rows, c.rows) << c.label;
	}
}

// The three codes checked here count as device loss, while out-of-memory and zero do not.
TEST(ServiceRules, DeviceLossCodes)
{
	EXPECT_TRUE(svc_rule_is_device_loss(static_cast<int32_t>(0x887A0005u)));
	EXPECT_TRUE(svc_rule_is_device_loss(static_cast<int32_t>(0x887A0006u)));
	EXPECT_TRUE(svc_rule_is_device_loss(static_cast<int32_t>(0x887A0007u)));
	EXPECT_FALSE(svc_rule_is_device_loss(static_cast<int32_t>(0x8007000Eu))) << "E_OUTOFMEMORY";
	EXPECT_FALSE(svc_rule_is_device_loss(0));
}

} // namespace

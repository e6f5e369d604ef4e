// The panel in a real window against the real halvorn-cli beside it, with
// the simulated display registered as the display processor: the start-up
// queries fill the page, the self-test shows every row the tool sends, and
// "Use" forces the display processor (the banner shows, amber on screen)
// until "Reset DP override now" clears it again.
#include "dp_registration.h"
#include "panel_screen.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

using panel_test::page_lines;

// Clears the override whatever the test did, so no later test inherits it.
struct override_cleanup
{
	~override_cleanup()
	{
		HKEY key;
		if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, hvn_test::dp_registry_root, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) ==
		    ERROR_SUCCESS) {
			RegDeleteValueW(key, L"PreferredPlugin");
			RegCloseKey(key);
		}
	}
};

int
row_of(const panel_state &s, const char *id)
{
	for (int i = 0; i < s.dp.plugin_count; i++) {
		if (std::string(s.dp.plugins[i].id) == id) {
			return i;
		}
	}
	return -1;
}

TEST(PanelRealTool, SimulatedDisplay)
{
	hvn_test::dp_registration_values values;
	values.id = L"sim-display";
	values.binary = hvn_test::beside_executable(L"Halvorn-DorEvodova.dll");
	values.display_name = L"Simulated display";
	hvn_test::dp_registration registration(hvn_test::dp_registry_root, values);
	ASSERT_TRUE(registration.ok()) << registration.error();
	override_cleanup cleanup;

	static panel_app app;
	panel_app_init(&app); // the real tool sits beside this test program
	page_lines lines;
	lines.attach(&app);
	char error[512];
	panel_window *w = panel_window_open(&app, error, sizeof(error));
	ASSERT_NE(w, nullptr) << error;
	panel_test::run_frames(w, &lines, 50);
	panel_on_refresh(&app);
	panel_test::run_frames(w, &lines, 200);

	const panel_state &s = app.state;
	ASSERT_TRUE(s.info.parsed) << s.info.error;
	EXPECT_STREQ(s.info.version_tag, "v2.21.11");
	EXPECT_TRUE(s.info.plugin_present);
	EXPECT_STREQ(s.info.plugin_id, "sim-display");
	EXPECT_TRUE(s.info.display_present);
	EXPECT_GT(s.info.pixel_width, 0);
	EXPECT_EQ(s.perf.lever_count, 6);
	EXPECT_FALSE(s.dp.override_set);
	int row = row_of(s, "sim-display");
	ASSERT_GE(row, 0);
	EXPECT_NE(lines.find("Plug-in : sim-display  ("), nullptr);
	EXPECT_EQ(lines.find("[!] DP OVERRIDE ACTIVE"), nullptr);

	panel_on_selftest(&app);
	EXPECT_TRUE(s.selftest.has_result);
	EXPECT_EQ(s.selftest.row_count, 14);
	panel_test::run_frames(w, &lines, 100);
	EXPECT_NE(lines.find("  [PASS] instance"), nullptr);
	EXPECT_NE(lines.find("  [" + std::string(s.selftest.rows[13].ok ? "PASS" : "FAIL") + "] rig_role"), nullptr);

	panel_on_use_plugin(&app, row);
	EXPECT_EQ(std::string(s.status), "PreferredPlugin set to 'sim-display'.");
	EXPECT_TRUE(s.dp.override_set);
	EXPECT_STREQ(s.dp.override_id, "sim-display");
	panel_test::run_frames(w, &lines, 200);
	ASSERT_NE(lines.find("[!] DP OVERRIDE ACTIVE - 'sim-display' is forced"), nullptr);
	std::string why;
	char temp[MAX_PATH];
	GetTempPathA(sizeof(temp), temp);
	panel_test::picture pic = panel_test::capture_own_window(w, &lines, std::string(temp) + "panel_real_tool.png", &why);
	ASSERT_FALSE(pic.empty()) << why;
	const panel_test::drawn_line *banner = lines.find("[!] DP OVERRIDE ACTIVE");
	ASSERT_NE(banner, nullptr);
	EXPECT_GE(pic.count(panel_colour_amber, banner->x0, banner->y0, banner->x1, banner->y1), 20);

	panel_on_reset_dp(&app);
	EXPECT_EQ(std::string(s.status).rfind("PreferredPlugin override cleared", 0), 0u) << s.status;
	EXPECT_FALSE(s.dp.override_set);
	panel_test::run_frames(w, &lines, 100);
	EXPECT_EQ(lines.find("[!] DP OVERRIDE ACTIVE"), nullptr);
	panel_window_close(w);
}

} // namespace

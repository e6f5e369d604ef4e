// The panel in a real window under Xvfb against the fake halvorn-cli: the
// page's sections for a single-GPU machine and for a machine with two GPUs
// and a forced display processor, checked on a picture of the window taken
// from the screen; and the program itself started beside the fake, showing
// its title, running the start-up queries and closing with exit code 0.
#include "panel_fake_tool.h"
#include "panel_screen.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

using panel_test::drawn_line;
using panel_test::fake_tool;
using panel_test::page_lines;
using panel_test::picture;

const std::vector<std::string> kStartup = {"info | --json", "dp | list | --json", "displays | --json",
                                           "displays | --claims | --json"};

std::string
window_title(HWND hwnd)
{
	wchar_t title[256] = {};
	GetWindowTextW(hwnd, title, 256);
	char utf8[512] = {};
	WideCharToMultiByte(CP_UTF8, 0, title, -1, utf8, sizeof(utf8), nullptr, nullptr);
	return utf8;
}

// The line is on the page and, on the picture, drawn in its colour.
void
expect_on_screen(const page_lines &lines, const picture &pic, const std::string &prefix, const float colour[4])
{
	SCOPED_TRACE(prefix);
	const drawn_line *l = lines.find(prefix);
	ASSERT_NE(l, nullptr) << "not drawn";
	EXPECT_FLOAT_EQ(l->rgba[0], colour[0]);
	EXPECT_FLOAT_EQ(l->rgba[1], colour[1]);
	EXPECT_FLOAT_EQ(l->rgba[2], colour[2]);
	ASSERT_LT(l->y1, (float)pic.height) << "below the window's bottom edge";
	// Glyph cores carry the text colour; a handful is enough to know the
	// line is on screen in that colour and not some other.
	EXPECT_GE(pic.count(colour, l->x0, l->y0, l->x1, l->y1), 20) << "not in its colour on screen";
}

TEST(PanelWindow, SectionsOnScreen)
{
	struct row
	{
		const char *label;
		const char *info;
		const char *dp_list;
		std::vector<std::string> shown;
		std::vector<std::string> hidden;
	};
	const row rows[] = {
	    {"single GPU, no override", panel_test::kInfoSingleGpu, panel_test::kDpListNoOverride,
	     {"Runtime", "Display processor", "Physical : 0.6000 m x 0.3400 m", "Connected displays (EDID)", "Display -> DP binding (resolved)",
	      "GPU topology", "Performance", "Self-test", "Display-processor switch (PreferredPlugin override)",
	      "Single adapter - the weave never crosses GPUs.", "Mode", "Diagnostics"},
	     {"[!] DP OVERRIDE ACTIVE", "Reset DP override now", "Target GPU", "Auto (recommended)",
	      "Set Halvorn as active OpenXR runtime", "[!] Non-default performance settings"}},
	    {"two GPUs, forced display processor", panel_test::kInfoTwoGpus, panel_test::kDpListOverride,
	     {"[!] DP OVERRIDE ACTIVE - 'kelvra-pq' is forced for every app", "Reset DP override now", "Target GPU",
	      "Auto (recommended)", "Panel's display adapter", "High performance (discrete)",
	      "Power saving (integrated)", "    An environment variable is setting this and OUTRANKS the panel.",
	      "Set Halvorn as active OpenXR runtime", "[!] Non-default performance settings are in force since 2026-12-01."},
	     {"Single adapter", "Physical :", "Pixels   :"}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		fake_tool tool("panel_window");
		tool.respond("info_--json", r.info);
		tool.respond("dp_list_--json", r.dp_list);
		static panel_app app;
		panel_app_init(&app);
		tool.point(&app);
		app.tool_timeout_ms = 30000;
		page_lines lines;
		lines.attach(&app);
		char error[512];
		panel_window *w = panel_window_open(&app, error, sizeof(error));
		ASSERT_NE(w, nullptr) << error;

		// The first frame shows the loading text, then the queries run.
		panel_test::run_frames(w, &lines, 50);
		EXPECT_NE(lines.find("Loading... (querying halvorn-cli)"), nullptr);
		panel_on_refresh(&app);
		EXPECT_EQ(tool.calls(), kStartup);
		panel_test::run_frames(w, &lines, 300);

		HWND hwnd = static_cast<HWND>(panel_window_native(w));
		ASSERT_NE(hwnd, nullptr);
		EXPECT_EQ(window_title(hwnd), "Halvorn Control Panel");
		std::string why;
		picture pic = panel_test::capture_own_window(w, &lines, tool.folder() + "\\panel.png", &why);
		ASSERT_FALSE(pic.empty()) << why;
		RECT rc;
		GetClientRect(hwnd, &rc);
		EXPECT_EQ(pic.width, rc.right);
		EXPECT_EQ(pic.height, rc.bottom);

		for (const std::string &s : r.shown) {
			EXPECT_NE(lines.find(s), nullptr) << "missing: " << s;
		}
		for (const std::string &s : r.hidden) {
			EXPECT_EQ(lines.find(s), nullptr) << "shown: " << s;
		}
		if (r.dp_list == panel_test::kDpListOverride) {
			expect_on_screen(lines, pic, "[!] DP OVERRIDE ACTIVE", panel_colour_amber);
			expect_on_screen(lines, pic, "    An environment variable", panel_colour_amber);
			expect_on_screen(lines, pic, "<unset>", panel_colour_red); // no active runtime
		} else {
			expect_on_screen(lines, pic, "Single adapter - the weave never crosses GPUs.", panel_colour_green);
			expect_on_screen(lines, pic, "C:\\Program Files\\Halvorn\\Halvorn_win64.json", panel_colour_green);
			EXPECT_EQ(pic.count(panel_colour_amber), 0) << "amber without an override or a warning";
		}
		panel_window_close(w);
	}
}

// The program as shipped, beside the fake: its window and title, the four
// start-up queries, the banner of a forced display processor, and a clean
// exit when the window is closed.
TEST(PanelWindow, ProgramRunsBesideTheTool)
{
	fake_tool tool("panel_program");
	tool.copy_from_build("halvorn-control-panel.exe", "halvorn-control-panel.exe");
	tool.copy_from_build("SDL2.dll", "SDL2.dll");
	tool.respond("dp_list_--json", panel_test::kDpListOverride);

	std::wstring exe = hvn_test::widen(tool.folder() + "\\halvorn-control-panel.exe");
	std::wstring cmd = L"\"" + exe + L"\"";
	STARTUPINFOW si = {};
	si.cb = sizeof(si);
	PROCESS_INFORMATION pi = {};
	ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
	CloseHandle(pi.hThread);

	// The queries run after the first frame; wait until all four ended.
	for (int waited = 0; waited < 60000 && tool.done().size() < kStartup.size(); waited += 50) {
		ASSERT_EQ(WaitForSingleObject(pi.hProcess, 50), (DWORD)WAIT_TIMEOUT) << "the panel ended early";
	}
	EXPECT_EQ(tool.calls(), kStartup);
	Sleep(500); // a few frames with the answers

	HWND hwnd = FindWindowW(L"SDL_app", L"Halvorn Control Panel");
	EXPECT_NE(hwnd, nullptr) << "no window titled \"Halvorn Control Panel\"";
	std::string why;
	picture pic = panel_test::capture_panel(tool.folder() + "\\program.png", nullptr, &why);
	EXPECT_FALSE(pic.empty()) << why;
	if (!pic.empty()) {
		EXPECT_EQ(pic.width, 900);
		EXPECT_GT(pic.height, 0);
		EXPECT_LE(pic.height, 1000);
		EXPECT_GE(pic.count(panel_colour_amber), 100) << "no override banner";
		EXPECT_GE(pic.count(panel_colour_green), 100) << "no green status lines";
	}

	if (hwnd != nullptr) {
		PostMessageW(hwnd, WM_CLOSE, 0, 0);
	}
	DWORD wait = WaitForSingleObject(pi.hProcess, 30000);
	EXPECT_EQ(wait, (DWORD)WAIT_OBJECT_0) << "the panel did not close";
	if (wait != WAIT_OBJECT_0) {
		TerminateProcess(pi.hProcess, 1);
		WaitForSingleObject(pi.hProcess, 5000);
	}
	DWORD code = 99;
	GetExitCodeProcess(pi.hProcess, &code);
	CloseHandle(pi.hProcess);
	EXPECT_EQ(code, 0u);
}

} // namespace

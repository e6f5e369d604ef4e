// The panel's buttons against the fake halvorn-cli in a folder of its own:
// the exact argument lists each button runs, the status texts, output far
// past the buffers, and a tool that never ends.
#include "panel_app.h"
#include "panel_fake_tool.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using panel_test::fake_tool;
using strings = std::vector<std::string>;

// Each entry is one run's arguments joined by " | ", as the fake's calls() reports them, in the
// order the refresh runs them.
const strings kStartup = {"info | --json", "dp | list | --json", "displays | --json",
                          "displays | --claims | --json"};

struct panel_fixture
{
	explicit panel_fixture(const std::string &tag) : tool(tag)
	{
		// panel_app_init points tool_folder at this test program's folder (see FolderOfThePanel),
		// so point must come after it to send runs to the fake instead.
		panel_app_init(&app);
		tool.point(&app);
		// A 30 s limit keeps a slow start from being reported as a time-out.
		app.tool_timeout_ms = 30000;
	}
	fake_tool tool;
	panel_app app;
};

TEST(PanelTool, EachButtonRunsItsArguments)
{
	struct row
	{
		const char *label;
		std::function<void(panel_app *)> press;
		strings runs;
	};
	const strings info = {"info | --json"};
	const strings dp_refresh = {"dp | list | --json", "displays | --claims | --json"};
	// Concatenates two call lists, e.g. then({"dp | reset"}, dp_refresh) expects three runs.
	auto then = [](strings a, const strings &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	// Every perf change is followed by an info query, and paired settings run twice (D3D, then
	// Vulkan). The Use rows index the four plug-ins of the start-up list, and rows 2 and 3 expect
	// no run at all because those ids are refused before the tool starts.
	const row rows[] = {
	    {"Refresh", panel_on_refresh, kStartup},
	    {"Copy diagnostics", panel_on_copy_diagnostics, {"info"}},
	    {"Reset DP override now", panel_on_reset_dp, then({"dp | reset"}, dp_refresh)},
	    {"Set Halvorn as active OpenXR runtime", panel_on_activate_runtime, then({"runtime | activate"}, info)},
	    {"Target GPU: Auto", [](panel_app *a) { panel_on_target_gpu(a, 0); },
	     then(then({"perf | reset | HVN_D3D_FORCE_GPU"}, info), then({"perf | reset | HVN_VK_FORCE_GPU"}, info))},
	    {"Target GPU: panel's adapter", [](panel_app *a) { panel_on_target_gpu(a, 1); },
	     then(then({"perf | set | HVN_D3D_FORCE_GPU | scanout"}, info),
	          then({"perf | set | HVN_VK_FORCE_GPU | scanout"}, info))},
	    {"Target GPU: discrete", [](panel_app *a) { panel_on_target_gpu(a, 2); },
	     then(then({"perf | set | HVN_D3D_FORCE_GPU | dgpu"}, info), then({"perf | set | HVN_VK_FORCE_GPU | dgpu"}, info))},
	    {"Target GPU: integrated", [](panel_app *a) { panel_on_target_gpu(a, 3); },
	     then(then({"perf | set | HVN_D3D_FORCE_GPU | igpu"}, info), then({"perf | set | HVN_VK_FORCE_GPU | igpu"}, info))},
	    {"Mode: Compatibility", [](panel_app *a) { panel_on_mode(a, true); },
	     then(then({"perf | set | HVN_WEAVE_ON_SCANOUT | 0"}, info), then({"perf | set | HVN_WEAVE_REPAINT | 0"}, info))},
	    {"Mode: Balanced", [](panel_app *a) { panel_on_mode(a, false); },
	     then(then({"perf | reset | HVN_WEAVE_ON_SCANOUT"}, info), then({"perf | reset | HVN_WEAVE_REPAINT"}, info))},
	    {"Diagnostics: On", [](panel_app *a) { panel_on_diagnostics(a, true); },
	     then(then({"perf | set | HVN_FRAME_WITNESS | 5"}, info), then({"perf | set | HVN_FRAME_STAGE_TIMING | 1"}, info))},
	    {"Diagnostics: Off", [](panel_app *a) { panel_on_diagnostics(a, false); },
	     then(then({"perf | reset | HVN_FRAME_WITNESS"}, info), then({"perf | reset | HVN_FRAME_STAGE_TIMING"}, info))},
	    {"Reset all performance settings", panel_on_reset_perf, then({"perf | reset"}, info)},
	    {"Run self-test", panel_on_selftest, {"selftest | --json"}},
	    {"Use sim-display", [](panel_app *a) { panel_on_use_plugin(a, 0); },
	     then({"dp | use | sim-display"}, dp_refresh)},
	    {"Use kelvra-pq", [](panel_app *a) { panel_on_use_plugin(a, 1); }, then({"dp | use | kelvra-pq"}, dp_refresh)},
	    {"Use an id with a space", [](panel_app *a) { panel_on_use_plugin(a, 2); }, {}},
	    {"Use an id with quotes", [](panel_app *a) { panel_on_use_plugin(a, 3); }, {}},
	};
	panel_fixture f("panel_buttons");
	panel_on_refresh(&f.app);
	// The refresh has to come first so that the plug-in list holds the four rows the Use rows
	// index.
	ASSERT_EQ(f.tool.calls(), kStartup);
	ASSERT_EQ(f.app.state.dp.plugin_count, 4);
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// The app's state carries over from row to row, but the recorded calls are cleared so that
		// each press is compared on its own.
		f.tool.forget_calls();
		r.press(&f.app);
		EXPECT_EQ(f.tool.calls(), r.runs);
	}
}

TEST(PanelTool, RefusedIdsAreNamedInTheStatus)
{
	panel_fixture f("panel_refused");
	panel_on_refresh(&f.app);
	f.tool.forget_calls();
	// Row 2 of the fake's list is the id 'bad id'; the status names it and the tool is never
	// started.
	panel_on_use_plugin(&f.app, 2);
	EXPECT_STREQ(f.app.state.status, "Refused plug-in id 'bad id': an id has only letters, digits, '-', '_' and '.'.");
	EXPECT_TRUE(f.tool.calls().empty());
}

TEST(PanelTool, StatusTexts)
{
	struct row
	{
		const char *label;
		const char *output; // what "dp reset" prints; nullptr: the tool is missing
		const char *status;
	};
	// The status takes only the first line of output. Empty output gives "(done)", a missing tool
	// gives "Failed to run: ..." with the command, and multibyte text passes through unchanged.
	const row rows[] = {
	    {"first line",
	     "PreferredPlugin override cleared \xe2\x80\x94 normal ProbeOrder discovery restored.\nRestart the service\n",
	     "PreferredPlugin override cleared \xe2\x80\x94 normal ProbeOrder discovery restored."},
	    {"a refused change", "FAIL: clearing the override was denied \xe2\x80\x94 run from an elevated terminal.\n",
	     "FAIL: clearing the override was denied \xe2\x80\x94 run from an elevated terminal."},
	    {"no output", "", "(done)"},
	    {"the tool missing", nullptr, "Failed to run: halvorn-cli dp reset"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// A new fixture for each row, because remove_tool would otherwise leave every later row
		// without a tool.
		panel_fixture f("panel_status");
		if (r.output != nullptr) {
			// respond is keyed by the arguments joined with '_', e.g. "dp_reset" or "info_--json".
			f.tool.respond("dp_reset", r.output);
		} else {
			f.tool.remove_tool();
		}
		panel_on_reset_dp(&f.app);
		EXPECT_STREQ(f.app.state.status, r.status);
	}
}

// The runtime-activation button keeps the last status when the tool cannot
// start; the info query then says why the page is empty.
TEST(PanelTool, MissingTool)
{
	panel_fixture f("panel_missing");
	panel_on_refresh(&f.app);
	ASSERT_TRUE(f.app.state.info.parsed);
	ASSERT_EQ(f.app.state.dp.plugin_count, 4);
	ASSERT_EQ(f.app.state.claims.count, 1);
	f.tool.remove_tool();
	// A marker status, so the test can show that a failed start leaves the status untouched.
	snprintf(f.app.state.status, sizeof(f.app.state.status), "earlier status");

	// The activation cannot start the tool; its follow-up info query records why in info.error
	// instead.
	panel_on_activate_runtime(&f.app);
	EXPECT_STREQ(f.app.state.status, "earlier status");
	EXPECT_FALSE(f.app.state.info.parsed);
	EXPECT_STREQ(f.app.state.info.error, "Could not run halvorn-cli (not found alongside the panel?)");

	// With the tool gone, a refresh empties every list rather than keeping the earlier rows.
	panel_on_refresh(&f.app);
	EXPECT_EQ(f.app.state.dp.plugin_count, 0);
	EXPECT_EQ(f.app.state.displays.count, 0);
	EXPECT_EQ(f.app.state.claims.count, 0);
	EXPECT_EQ(f.app.state.perf.lever_count, 0);

	panel_on_copy_diagnostics(&f.app);
	EXPECT_STREQ(f.app.state.status, "Failed to run: halvorn-cli info");
}

TEST(PanelTool, UnparsableInfo)
{
	panel_fixture f("panel_unparsable");
	// This output is not JSON, so parsing fails; the second answer shows that a later good parse
	// resets the error to "".
	f.tool.respond("info_--json", "FAIL: could not create the instance\n");
	EXPECT_FALSE(panel_query_info(&f.app));
	EXPECT_FALSE(f.app.state.info.parsed);
	EXPECT_STREQ(f.app.state.info.error, "Failed to parse 'info --json' output.");
	f.tool.respond("info_--json", panel_test::kInfoSingleGpu);
	EXPECT_TRUE(panel_query_info(&f.app));
	EXPECT_STREQ(f.app.state.info.error, "");
}

TEST(PanelTool, CopyDiagnosticsPutsTheReportOnTheClipboard)
{
	panel_fixture f("panel_clipboard");
	const std::string report = " :: Halvorn runtime\n\tVersion: v2.21.11\n";
	f.tool.respond("info", report);
	std::string clipboard;
	// The clipboard receives the raw "info" output unchanged, through the hook and its user
	// pointer.
	f.app.set_clipboard = [](void *user, const char *text) { *static_cast<std::string *>(user) = text; };
	f.app.clipboard_user = &clipboard;
	panel_on_copy_diagnostics(&f.app);
	EXPECT_EQ(clipboard, report);
	EXPECT_STREQ(f.app.state.status, "Copied diagnostics to clipboard (logs: %LOCALAPPDATA%\\Halvorn).");
}

// Output far past the buffers (and past what the pipe holds) is read to its
// end: the run finishes by itself, the buffer keeps its first bytes, and the
// document, cut, does not parse.
TEST(PanelTool, OutputPastTheBufferFinishes)
{
	panel_fixture f("panel_long");
	std::string big;
	// Grows past 100 KiB, then resize cuts it to exactly 102400 bytes, mid-line.
	while (big.size() < 100 * 1024) {
		big += "line " + std::to_string(big.size()) + " of a very long answer ........................\n";
	}
	big.resize(100 * 1024);
	f.tool.respond("info_--json", big);
	f.tool.respond("dp_reset", big);

	EXPECT_FALSE(panel_query_info(&f.app));
	EXPECT_TRUE(f.app.last_run.started);
	EXPECT_FALSE(f.app.last_run.timed_out);
	// bytes_read counts everything the tool wrote, while only one byte short of the buffer size is
	// kept.
	EXPECT_EQ(f.app.last_run.bytes_read, big.size());
	EXPECT_EQ(f.app.last_run.bytes_kept, PANEL_QUERY_BUFFER_SIZE - 1);
	EXPECT_STREQ(f.app.state.info.error, "Failed to parse 'info --json' output.");

	f.tool.forget_calls();
	panel_on_reset_dp(&f.app);
	// The status is the first line of the kept bytes, even though the whole output did not fit.
	EXPECT_STREQ(f.app.state.status, "line 0 of a very long answer ........................");
	strings done = f.tool.done();
	ASSERT_FALSE(done.empty());
	// Entries in done() are "<key> <bytes written>", recorded when a fake run finishes.
	EXPECT_EQ(done[0], "dp_reset " + std::to_string(big.size())); // the fake wrote it all and ended
}

// A tool that never ends is stopped at the time-out; the page says so.
TEST(PanelTool, HangingToolIsStopped)
{
	panel_fixture f("panel_hang");
	// 2000 ms is shown as "2 s" in both messages below.
	f.app.tool_timeout_ms = 2000;
	f.tool.hang("info_--json");
	f.tool.hang("perf_reset");
	EXPECT_FALSE(panel_query_info(&f.app));
	EXPECT_TRUE(f.app.last_run.timed_out);
	EXPECT_STREQ(f.app.state.info.error, "halvorn-cli did not answer 'info --json' within 2 s and was stopped.");

	panel_on_reset_perf(&f.app);
	EXPECT_STREQ(f.app.state.status, "halvorn-cli perf reset did not finish within 2 s and was stopped.");
	// Only a run that finishes records a done() entry, so a perf_reset entry would mean the hang
	// ended by itself instead of being stopped.
	for (const std::string &d : f.tool.done()) {
		EXPECT_NE(d.rfind("perf_reset", 0), 0u) << "the hanging run ended by itself: " << d;
	}
}

TEST(PanelTool, SelftestKeepsEveryRow)
{
	panel_fixture f("panel_selftest");
	// Builds a self-test document with 14 checks, the last one failing, so the test can show the
	// row kept at the end of the list and the result code read.
	std::string doc = "{\n\t\"checks\":\t[";
	for (int i = 0; i < 14; i++) {
		doc += std::string(i > 0 ? ", " : "") + "{\"name\": \"row" + std::to_string(i) + "\", \"ok\": " +
		       (i == 13 ? "false" : "true") + ", \"detail\": \"\"}";
	}
	doc += "],\n\t\"dpi_awareness\":\t\"unaware\",\n\t\"verdict\":\t\"FAIL\",\n\t\"result_code\":\t10\n}\n";
	f.tool.respond("selftest_--json", doc);
	panel_on_selftest(&f.app);
	ASSERT_EQ(f.app.state.selftest.row_count, 14);
	EXPECT_FALSE(f.app.state.selftest.rows[13].ok);
	EXPECT_EQ(f.app.state.selftest.result_code, 10);
}

TEST(PanelTool, FolderOfThePanel)
{
	struct row
	{
		const char *path;
		const char *folder;
	};
	// The folder keeps everything up to and including the last backslash; a path without one gives
	// "", and a UNC path keeps its share.
	const row rows[] = {
	    {"C:\\Program Files\\Halvorn\\halvorn-control-panel.exe", "C:\\Program Files\\Halvorn\\"},
	    {"halvorn-control-panel.exe", ""},
	    {"", ""},
	    {"\\\\server\\share\\p.exe", "\\\\server\\share\\"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.path);
		char folder[64];
		panel_folder_of(r.path, folder, sizeof(folder));
		EXPECT_STREQ(folder, r.folder);
	}
	char tiny[8];
	// The folder does not fit in 8 bytes, so the result is empty rather than cut short.
	panel_folder_of("C:\\a\\long\\folder\\p.exe", tiny, sizeof(tiny));
	EXPECT_STREQ(tiny, "");

	panel_app app;
	panel_app_init(&app);
	// Before any query runs, init sets tool_folder to this program's folder with a trailing
	// backslash, and shows the loading text as the info error.
	EXPECT_EQ(std::string(app.tool_folder), hvn_test::exe_folder() + "\\");
	EXPECT_STREQ(app.state.info.error, "Loading... (querying halvorn-cli)");
}

} // namespace

/*
 * Builds a private folder that looks like an installed tool: a fake executable copied from the
 * test build under the tool's file name, a responses folder holding one file per argument key, and
 * the calls.log and done.log files read back afterwards. The constructor has to run first, since
 * it copies the fake and creates the responses folder that respond and hang write into; it also
 * answers the four start-up queries with the single-adapter, no-override documents. A test then
 * points the app at the folder, replaces answers or marks runs to hang before triggering them, and
 * reads calls and done afterwards. Calling forget_calls between phases empties both logs.
 */
#include "panel_fake_tool.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

namespace panel_test {

// One adapter serves both scanout and render, so the split does not apply. Every lever is null
// with source "default", and the active runtime is set to the same path that panel_runtime_is_ours
// accepts in the command test.
const char *const kInfoSingleGpu = R"J({
	"runtime":	{"description": "Halvorn Runtime (based on Pellux/KVB)", "git_tag": "v2.21.11", "plugin_abi_version": 5},
	"active_openxr_runtime":	{"set": true, "value": "C:\\Program Files\\Halvorn\\Halvorn_win64.json"},
	"plugin":	{"id": "sim-display", "display_name": "Simulated display", "vendor": "Halvorn", "version": "1.0", "abi_version": 5},
	"device":	"Simulated display head",
	"rendering_modes":	[],
	"display":	{"physical_width_m": 0.6, "physical_height_m": 0.34, "pixel_width": 1920, "pixel_height": 1080,
		"viewer_m": {"x": 0, "y": 0, "z": 0.6},
		"eye_tracking": {"supported_modes": 1, "default_mode": 0, "supported_label": "MANAGED", "default_label": "MANAGED"}},
	"dpi_awareness":	"per-monitor-aware",
	"gpu":	{"probed": true, "note": "", "verdict": "one adapter", "split_applies": false,
		"adapters": [{"index": 0, "name": "llvmpipe", "luid": "00000000:00001234", "dedicated_vram_mb": 0}],
		"scanout": {"resolved": true, "name": "llvmpipe", "luid": "00000000:00001234"},
		"render": {"resolved": true, "name": "llvmpipe", "luid": "00000000:00001234"},
		"service_ingest": {"resolved": false, "provenance": "", "line": ""},
		"split": {"weave_on_scanout_set": false, "weave_on_scanout": null, "weave_on_scanout_source": "default",
		          "ingress": "adaptive (default)", "service_split": ""}},
	"performance":	{"note": "n", "user_file": "C:\\users\\u\\settings.json", "user_written": null, "levers": [
		{"name": "HVN_D3D_FORCE_GPU", "value": null, "source": "default"},
		{"name": "HVN_VK_FORCE_GPU", "value": null, "source": "default"},
		{"name": "HVN_WEAVE_ON_SCANOUT", "value": null, "source": "default"},
		{"name": "HVN_WEAVE_REPAINT", "value": null, "source": "default"},
		{"name": "HVN_FRAME_WITNESS", "value": null, "source": "default"},
		{"name": "HVN_FRAME_STAGE_TIMING", "value": null, "source": "default"}]}
}
)J";

// The active runtime is unset and the display is null. Scanout sits on the second adapter and
// render on the first. HVN_D3D_FORCE_GPU is "dgpu" from the environment, which gives GPU choice 2.
// Both weave levers are "0" from the user file, which panel_mode_is_compatibility reads as
// compatibility.
const char *const kInfoTwoGpus = R"J({
	"runtime":	{"description": "Halvorn Runtime (based on Pellux/KVB)", "git_tag": "v2.21.11", "plugin_abi_version": 5},
	"active_openxr_runtime":	{"set": false, "value": null},
	"plugin":	{"id": "sim-display", "display_name": "Simulated display", "vendor": "Halvorn", "version": "1.0", "abi_version": 5},
	"device":	"Simulated display head",
	"display":	null,
	"gpu":	{"probed": true, "note": "", "verdict": "the weave crosses adapters", "split_applies": true,
		"adapters": [{"index": 0, "name": "Discrete", "luid": "00000000:0000a001", "dedicated_vram_mb": 8192},
		             {"index": 1, "name": "Integrated", "luid": "00000000:0000b002", "dedicated_vram_mb": 128}],
		"scanout": {"resolved": true, "name": "Integrated", "luid": "00000000:0000b002"},
		"render": {"resolved": true, "name": "Discrete", "luid": "00000000:0000a001"},
		"service_ingest": {"resolved": false, "provenance": "", "line": ""},
		"split": {"weave_on_scanout_set": false, "weave_on_scanout": null, "weave_on_scanout_source": "default",
		          "ingress": "adaptive (default)", "service_split": ""}},
	"performance":	{"note": "n", "user_file": "C:\\users\\u\\settings.json", "user_written": "2026-12-01", "levers": [
		{"name": "HVN_D3D_FORCE_GPU", "value": "dgpu", "source": "env"},
		{"name": "HVN_VK_FORCE_GPU", "value": null, "source": "default"},
		{"name": "HVN_WEAVE_ON_SCANOUT", "value": "0", "source": "user"},
		{"name": "HVN_WEAVE_REPAINT", "value": "0", "source": "user"},
		{"name": "HVN_FRAME_WITNESS", "value": null, "source": "default"},
		{"name": "HVN_FRAME_STAGE_TIMING", "value": null, "source": "default"}]}
}
)J";

// The first plug-in is active and none is preferred. The last two ids fail panel_plugin_id_valid:
// one contains a space, and the other is the quote-carrying id refused in PluginIdAlphabet. Any dp
// use command built from those two rows is therefore refused.
const char *const kDpListNoOverride = R"J({
	"preferred":	null,
	"plugins":	[{"id": "sim-display", "display_name": "Simulated display", "vendor": "Halvorn", "version": "1.0",
		"probe_order": 100, "binary_path": "C:\\h\\Halvorn-DorEvodova.dll", "active": true, "preferred": false},
		{"id": "kelvra-pq", "display_name": "Kelvra PQ", "vendor": "Kelvra", "version": "2.0", "probe_order": 10,
		"binary_path": "C:\\h\\Halvorn-KelvraPQ.dll", "active": false, "preferred": false},
		{"id": "bad id", "display_name": "spaced", "vendor": "", "version": "", "probe_order": 200,
		"binary_path": "C:\\h\\x.dll", "active": false, "preferred": false},
		{"id": "x\" --json \"y", "display_name": "quoted", "vendor": "", "version": "", "probe_order": 300,
		"binary_path": "C:\\h\\y.dll", "active": false, "preferred": false}]
}
)J";

// The override names the second plug-in, which is both active and preferred. The first plug-in is
// inactive.
const char *const kDpListOverride = R"J({
	"preferred":	"kelvra-pq",
	"plugins":	[{"id": "sim-display", "display_name": "Simulated display", "vendor": "Halvorn", "version": "1.0",
		"probe_order": 100, "binary_path": "C:\\h\\Halvorn-DorEvodova.dll", "active": false, "preferred": false},
		{"id": "kelvra-pq", "display_name": "Kelvra PQ", "vendor": "Kelvra", "version": "2.0", "probe_order": 10,
		"binary_path": "C:\\h\\Halvorn-KelvraPQ.dll", "active": true, "preferred": true}]
}
)J";

// A single primary monitor at the desktop origin, with count agreeing with the one row.
const char *const kDisplays = R"J({
	"count":	1,
	"displays":	[{"index": 0, "manufacturer": "HVN", "product": "0001", "manufacturer_id_raw": 8790,
		"product_id_raw": 1, "pixel_width": 1920, "pixel_height": 1080, "refresh_hz": 60, "screen_left": 0,
		"screen_top": 0, "primary": true}],
	"diag":	{"error": 0, "gdi_count": 1, "setupdi_count": 1, "edid_read_count": 1, "displayconfig_count": 0, "win32_error": 0}
}
)J";

// The one monitor is claimed by the plug-in that kDpListNoOverride shows as active, so with no
// override the claim is not forced.
const char *const kClaims = R"J({
	"monitor_count":	1,
	"claimed_count":	1,
	"claims":	[{"monitor_id": "0x0000000000010001", "plugin_id": "sim-display", "confidence": "EDID",
		"confidence_value": 50, "supported_apis": "vk|d3d11|d3d12|gl", "serial": "", "pixel_width": 1920,
		"pixel_height": 1080, "screen_left": 0, "screen_top": 0}]
}
)J";

// The keys are the arguments joined by '_', so "displays --claims --json" answers from
// displays_--claims_--json.out. The responses folder has to exist before respond writes into it.
fake_tool::fake_tool(const std::string &tag) : dir_(tag)
{
	copy_from_build("hvn_fake_cli.exe", "halvorn-cli.exe");
	CreateDirectoryA((folder() + "\\responses").c_str(), nullptr);
	respond("info_--json", kInfoSingleGpu);
	respond("dp_list_--json", kDpListNoOverride);
	respond("displays_--json", kDisplays);
	respond("displays_--claims_--json", kClaims);
}

void
fake_tool::point(panel_app *app) const
{
	// The trailing backslash is required because panel_command_line puts the folder directly in
	// front of the executable name, as the "D:\h\" row in the command test shows.
	std::snprintf(app->tool_folder, sizeof(app->tool_folder), "%s\\", folder().c_str());
}

void
fake_tool::respond(const std::string &key, const std::string &output) const
{
	// The answer goes to responses\<key>.out.
	hvn_test::write_file(folder() + "\\responses\\" + key + ".out", output);
}

void
fake_tool::hang(const std::string &key) const
{
	// An empty file named <key>.hang in the responses folder marks that run.
	hvn_test::write_file(folder() + "\\responses\\" + key + ".hang", "");
}

void
fake_tool::remove_tool() const
{
	// Deleting is asserted, so a test that expects a missing tool cannot quietly run the fake that
	// is still there.
	ASSERT_TRUE(DeleteFileA((folder() + "\\halvorn-cli.exe").c_str()));
}

void
fake_tool::copy_from_build(const std::string &file, const std::string &as) const
{
	std::string from = hvn_test::exe_folder() + "\\" + file;
	// FALSE for the last CopyFileA argument lets the copy overwrite a file already at the
	// destination.
	ASSERT_TRUE(CopyFileA(from.c_str(), (folder() + "\\" + as).c_str(), FALSE)) << "cannot copy " << from;
}

std::vector<std::string>
fake_tool::calls() const
{
	// Each logged run has its arguments separated by tabs. Every tab becomes " | ", for example
	// "dp\tuse\tsim-display" turns into "dp | use | sim-display". The search resumes three
	// characters past each replacement, so the inserted separator is never scanned again.
	std::vector<std::string> lines = hvn_test::split_lines(hvn_test::read_file(folder() + "\\calls.log"));
	for (std::string &l : lines) {
		for (size_t at = l.find('\t'); at != std::string::npos; at = l.find('\t', at + 3)) {
			l.replace(at, 1, " | ");
		}
	}
	return lines;
}

std::vector<std::string>
fake_tool::done() const
{
	// Each line is returned exactly as logged, one per run that ended by itself.
	return hvn_test::split_lines(hvn_test::read_file(folder() + "\\done.log"));
}

void
fake_tool::forget_calls() const
{
	// The DeleteFileA results are ignored, so calling this before any run, when neither log exists
	// yet, does no harm.
	DeleteFileA((folder() + "\\calls.log").c_str());
	DeleteFileA((folder() + "\\done.log").c_str());
}

} // namespace panel_test

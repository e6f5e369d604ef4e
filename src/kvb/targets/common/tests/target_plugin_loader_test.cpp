// The display-processor plug-in loader against fake plug-in DLLs registered
// in the test prefix's registry. Each row writes its own registry key (unique
// per process and row, removed afterwards), then runs discovery and display
// resolution in a fresh child process and checks what it printed.
#include "child_process.h"
#include "log_capture.h"
#include "target_plugin.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct registration
{
	std::string subkey;
	std::string dll; // file name beside the test, or a full path
	int probe_order; // -1: no ProbeOrder value
	std::string version = "";
};

using hvn_test::widen;

void
set_sz(HKEY key, const wchar_t *name, const std::string &value)
{
	std::wstring w = widen(value);
	RegSetValueExW(key, name, 0, REG_SZ, (const BYTE *)w.c_str(), (DWORD)((w.size() + 1) * sizeof(wchar_t)));
}

// A registry root of its own for one row, removed when the object goes.
class registry_root
{
public:
	registry_root(const std::string &tag, const std::vector<registration> &regs, const std::string &preferred)
	{
		// The path carries the process id and the row tag, so concurrent test processes and
		// different rows never share a key; process 1234 running row 3 writes under
		// DisplayProcessors_1234_r3.
		path_ = "Software\\Halvorn\\Tests\\DisplayProcessors_" + std::to_string(GetCurrentProcessId()) + "_" + tag;
		HKEY root;
		// KEY_WOW64_64KEY writes to the 64-bit registry view whatever the test binary's bitness;
		// discover_then_refresh uses the same flag when it adds its subkey.
		ok_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(path_).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
		                      nullptr, &root, nullptr) == ERROR_SUCCESS;
		// If the root can't be created, ok_ stays false and nothing is written, but the destructor
		// still deletes the path.
		if (!ok_) {
			return;
		}
		// An empty preference writes no PreferredPlugin value at all, rather than an empty one.
		if (!preferred.empty()) {
			set_sz(root, L"PreferredPlugin", preferred);
		}
		for (const registration &r : regs) {
			HKEY sub;
			// Each registration becomes its own subkey under the row's root, named by the
			// registration's subkey.
			if (RegCreateKeyExW(root, widen(r.subkey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
			                    nullptr, &sub, nullptr) != ERROR_SUCCESS) {
				// A failed subkey marks the whole root as not ok but still writes the remaining
				// registrations.
				ok_ = false;
				continue;
			}
			// A name without a backslash is resolved beside the test executable, so
			// "fake_dp_ok.dll" becomes "<exe folder>\fake_dp_ok.dll"; a full path is kept as
			// given.
			std::string binary = r.dll.find('\\') == std::string::npos ? hvn_test::exe_folder() + "\\" + r.dll : r.dll;
			// An empty dll leaves Binary absent; the "nobinary" row relies on this to get the
			// loader's missing-Binary warning.
			if (!r.dll.empty()) {
				set_sz(sub, L"Binary", binary);
			}
			if (!r.version.empty()) {
				set_sz(sub, L"Version", r.version);
			}
			// A negative probe_order omits ProbeOrder; in the first Discovery row such an entry is
			// expected to be logged with ProbeOrder=100.
			if (r.probe_order >= 0) {
				DWORD order = (DWORD)r.probe_order;
				RegSetValueExW(sub, L"ProbeOrder", 0, REG_DWORD, (const BYTE *)&order, sizeof(order));
			}
			RegCloseKey(sub);
		}
		RegCloseKey(root);
	}
	// Removes the whole tree, including any subkey a child added under it, when the row's scope
	// ends; it runs even when ok_ is false.
	~registry_root() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, widen(path_).c_str()); }

	bool ok() const { return ok_; }
	const std::string &path() const { return path_; }

private:
	std::string path_;
	bool ok_ = false;
};

// Gives the level tag printed in "LOG <level> [...]" lines, which expectations match literally; a
// level not listed prints RAW.
const char *
level_name(enum u_logging_level level)
{
	switch (level) {
	case U_LOGGING_TRACE: return "TRACE";
	case U_LOGGING_DEBUG: return "DEBUG";
	case U_LOGGING_INFO: return "INFO";
	case U_LOGGING_WARN: return "WARN";
	case U_LOGGING_ERROR: return "ERROR";
	default: return "RAW";
	}
}

// The child: discovery, then resolution of HVN_TEST_MONITORS descriptors
// (the first one primary); prints the outcome and every log line.
int
discover_and_resolve()
{
	// The capture is created before any loader call so that discovery's log lines are collected
	// and printed at the end.
	log_capture log;
	// Without HVN_TEST_DP_ROOT the loader's registry root is left as it is.
	const char *root = getenv("HVN_TEST_DP_ROOT");
	if (root != nullptr) {
		target_plugin_set_registry_root_for_tests(widen(root).c_str());
	}
	const kvb_plugin_iface *active = target_plugin_get_active();
	// Prints "none" both when nothing is active and when the active table has no id; rows match
	// this as "active=...".
	std::printf("active=%s\n", active != nullptr && active->id != nullptr ? active->id : "none");
	std::printf("context=%p\n", target_plugin_get_active_context());
	target_plugin_diagnostics diag;
	target_plugin_get_diagnostics(&diag);
	// When nothing failed, the truncation test expects lowest=4294967295 with an empty id and
	// reason.
	std::printf("declined=%u failed=%u lowest=%u id=%s reason=%s\n", diag.declined_count, diag.failed_count,
	            diag.lowest_failed_probe_order, diag.lowest_failed_id, diag.lowest_failed_reason);

	const char *monitors = getenv("HVN_TEST_MONITORS");
	// A missing or non-numeric value gives 0, which skips resolution entirely; rows use at most 3
	// monitors, within the 16 descriptors.
	uint32_t count = monitors != nullptr ? (uint32_t)atoi(monitors) : 0;
	if (count > 0) {
		kvb_plugin_display_desc descs[16] = {};
		for (uint32_t i = 0; i < count; i++) {
			descs[i].size = sizeof(descs[i]);
			// Ids come from fixed values and the monitor's left edge, the same formula monitor_hex
			// uses, so expected log lines can name monitor i.
			descs[i].monitor_id = target_plugin_monitor_id(0x10ac, 0xa0c4, (int32_t)(1920 * i), 0);
			descs[i].width_pixels = 1920;
			descs[i].height_pixels = 1080;
			// Monitors sit side by side: left edges 0, 1920 and 3840 for three monitors.
			descs[i].desktop_left = (int32_t)(1920 * i);
			// The last monitor is the primary one.
			descs[i].is_primary = i + 1 == count ? 1 : 0;
		}
		kvb_resolved_display_list list;
		target_plugin_resolve_displays(descs, count, &list);
		std::printf("entries=%u\n", list.count);
		for (uint32_t i = 0; i < list.count; i++) {
			const kvb_resolved_display &e = list.displays[i];
			uint32_t index = 0;
			// Maps each resolved entry back to its descriptor by monitor id, so lines show a
			// monitor index; an id matching no descriptor prints index == count.
			while (index < count && descs[index].monitor_id != e.monitor_id) {
				index++;
			}
			// Each factory is printed as 1 if present and 0 if null, so rows can check which
			// graphics APIs a claim served.
			std::printf("entry monitor=%u plugin=%s confidence=%u label=%s vk=%d d3d11=%d d3d12=%d gl=%d\n", index,
			            e.plugin_identifier, e.confidence, e.label, e.factory_vk != nullptr,
			            e.factory_d3d11 != nullptr, e.factory_d3d12 != nullptr, e.factory_gl != nullptr);
		}
	}
	for (const log_line &l : log.all()) {
		std::printf("LOG %s [%s] %s\n", level_name(l.level), l.func.c_str(), l.text.c_str());
	}
	// Flushes stdout so every printed line is written before returning to the harness.
	std::fflush(stdout);
	return 0;
}

// The child: discovery, then a plug-in appears (HVN_TEST_NEW_SUBKEY with
// HVN_TEST_NEW_DLL and HVN_TEST_NEW_ORDER) and the active one is refreshed.
int
discover_then_refresh()
{
	log_capture log;
	const char *root = getenv("HVN_TEST_DP_ROOT");
	// Unlike discover_and_resolve, this scenario requires the root; its parent always sets
	// HVN_TEST_DP_ROOT.
	target_plugin_set_registry_root_for_tests(widen(root).c_str());
	// Discovery runs before the new subkey exists, so "before" reflects only the row's own
	// registration.
	const kvb_plugin_iface *before = target_plugin_get_active();
	// The new subkey goes under the row's root, so registry_root's destructor in the parent
	// removes it too.
	std::string key = std::string(root) + "\\" + getenv("HVN_TEST_NEW_SUBKEY");
	HKEY sub;
	if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
	                    nullptr, &sub, nullptr) != ERROR_SUCCESS) {
		// Exit code 2 makes the parent's exit-code check fail if the key can't be created.
		return 2;
	}
	set_sz(sub, L"Binary", hvn_test::exe_folder() + "\\" + getenv("HVN_TEST_NEW_DLL"));
	DWORD order = (DWORD)atoi(getenv("HVN_TEST_NEW_ORDER"));
	RegSetValueExW(sub, L"ProbeOrder", 0, REG_DWORD, (const BYTE *)&order, sizeof(order));
	RegCloseKey(sub);
	// Refresh runs only after the new subkey is fully written and closed.
	const kvb_plugin_iface *after = target_plugin_refresh_active();
	std::printf("before=%s after=%s\n", before != nullptr ? before->id : "none", after != nullptr ? after->id : "none");
	for (const log_line &l : log.all()) {
		std::printf("LOG %s [%s] %s\n", level_name(l.level), l.func.c_str(), l.text.c_str());
	}
	std::fflush(stdout);
	return 0;
}

// Maps the scenario names passed to run_child to the child functions: "discover" runs
// discover_and_resolve, "refresh" runs discover_then_refresh.
const std::vector<hvn_test::child_scenario> kScenarios = {{"discover", discover_and_resolve},
                                                          {"refresh", discover_then_refresh}};

// One table row: the registrations, an optional preference, extra child environment and the output
// checks.
struct loader_case
{
	const char *label;
	std::vector<registration> regs;
	std::string preferred;
	// Extra variables for the child, such as HVN_PLUGIN_EXCLUSIVE or HVN_FAKE_CLAIMS_<id>.
	hvn_test::env_changes env;
	// Lines the child must print, each exactly once.
	std::vector<std::string> lines;
	// Texts no line may contain.
	std::vector<std::string> absent;
	// Texts that must appear somewhere.
	std::vector<std::string> contains = {};
};

std::string
run_case(const loader_case &c, int row)
{
	// The root lives until run_case returns, so the registry key exists for the whole child run
	// and is removed afterwards.
	registry_root root("r" + std::to_string(row), c.regs, c.preferred);
	// EXPECT rather than ASSERT, so the child still runs and its output shows what happened.
	EXPECT_TRUE(root.ok()) << c.label;
	hvn_test::env_changes env = c.env;
	// Set after copying the row's environment, so the root path and log level always take these
	// values.
	env["HVN_TEST_DP_ROOT"] = root.path();
	// Info level keeps the INFO lines that many expectations match.
	env["KVB_LOG"] = "info";
	hvn_test::child_result r = hvn_test::run_child("discover", env);
	EXPECT_EQ(r.exit_code, 0) << c.label << "\n" << r.out << r.err;
	// The fakes log through the runtime library's own copy of the logging
	// functions (their import of HalvornClient.dll), which writes to stderr.
	return r.out + "\n" + r.err;
}

void
check_case(const loader_case &c, int row)
{
	std::string out = run_case(c, row);
	// Lines are split from stdout and stderr together, since expected lines may come from either.
	std::vector<std::string> lines = hvn_test::split_lines(out);
	for (std::string &l : lines) {
		// Strips a trailing carriage return so expected text matches whether the child wrote CRLF
		// or LF endings.
		if (!l.empty() && l.back() == '\r') {
			l.pop_back();
		}
	}
	for (const std::string &want : c.lines) {
		size_t n = 0;
		for (const std::string &l : lines) {
			// Counts exact whole-line matches; 0 (missing) and 2 or more (repeated) both fail the
			// check below.
			n += l == want ? 1 : 0;
		}
		EXPECT_EQ(n, 1u) << c.label << ": missing or repeated line\n  " << want << "\nin:\n" << out;
	}
	// Both contains and absent are substring searches over the whole output, not per line.
	for (const std::string &text : c.contains) {
		EXPECT_NE(out.find(text), std::string::npos) << c.label << ": missing '" << text << "' in:\n" << out;
	}
	for (const std::string &text : c.absent) {
		EXPECT_EQ(out.find(text), std::string::npos) << c.label << ": unexpected '" << text << "' in:\n" << out;
	}
}

// Byte sequences that appear in the loader's messages, kept as escapes so comparisons are
// byte-exact.
const std::string kDash = "\xe2\x80\x94";
const std::string kArrow = "\xe2\x86\x92";

// Formats monitor i's id as the loader logs it, as 0x followed by 16 zero-padded hex digits, using
// the same formula as the child's descriptors.
std::string
monitor_hex(int index)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "0x%016llx",
	              (unsigned long long)target_plugin_monitor_id(0x10ac, 0xa0c4, 1920 * index, 0));
	return buf;
}

} // namespace

TEST(PluginLoader, Discovery)
{
	// registry_root writes absolute Binary paths, and the loader logs them, so expected lines
	// embed this folder.
	const std::string folder = hvn_test::exe_folder();
	// In the first row "a" has no ProbeOrder and "b" has 100; both end up at 100, so the
	// identifier puts "a" at [1/2], and since it loads, [2/2] must never appear.
	const loader_case cases[] = {
	    {"ProbeOrder ties go by identifier",
	     {{"b", "fake_dp_ok.dll", 100}, {"a", "fake_dp_ok.dll", -1}},
	     "",
	     {},
	     {"active=ok", "LOG INFO [discover_active_plugin] plugin loader: 2 registered plug-in(s); attempting in "
	                   "ProbeOrder ascending.",
	      "LOG INFO [discover_active_plugin] plugin loader:   [1/2] a (ProbeOrder=100, " + folder +
	          "\\fake_dp_ok.dll)",
	      "LOG WARN [try_load_one] plugin loader: active plug-in: id=ok name='Fake ok' vendor='Halvorn tests' "
	      "version='' plugin_api=5 probe_order=100 path=" +
	          folder + "\\fake_dp_ok.dll"},
	     {"[2/2]"},
	     {"fake plug-in ok probed"}},
	    {"a decline is counted apart from a failure",
	     {{"d", "fake_dp_decline.dll", 10}, {"f", "fake_dp_fail.dll", 20}, {"o", "fake_dp_ok.dll", 30}},
	     "",
	     {},
	     {"active=ok", "declined=1 failed=1 lowest=20 id=f reason=load or probe failed",
	      "LOG INFO [load_and_probe_one] plugin loader:   d: probe declined (no matching device).",
	      "LOG WARN [load_and_probe_one] plugin loader:   f: probe returned -5 " + kDash + " skipping."},
	     {}},
	    {"an exclusive identifier that matches nothing loads nothing",
	     {{"a", "fake_dp_ok.dll", 10}, {"b", "fake_dp_ok.dll", 20}},
	     "",
	     {{"HVN_PLUGIN_EXCLUSIVE", "nope"}},
	     {"active=none",
	      "LOG WARN [plugin_warn_exclusive_miss] plugin loader: HVN_PLUGIN_EXCLUSIVE='nope' matches none of the 2 "
	      "registered plug-in(s) [a, b] " +
	          kDash +
	          " NOTHING will be loaded (no fallback, by design). Check the id: it is the registry subkey name on "
	          "Windows and the manifest 'id' on POSIX.",
	      "LOG WARN [discover_active_plugin] plugin loader: no registered plug-in claimed the system " + kDash +
	          " falling back to static drivers."},
	     {"fake plug-in"}},
	    {"the exclusive identifier wins over PreferredPlugin",
	     {{"pref", "fake_dp_sim.dll", 50}, {"excl", "fake_dp_kel.dll", 100}},
	     "pref",
	     {{"HVN_PLUGIN_EXCLUSIVE", "excl"}},
	     {"active=kel", "LOG INFO [discover_active_plugin] plugin loader:   [1/2] pref skipped (HVN_PLUGIN_EXCLUSIVE)."},
	     {"PreferredPlugin override", "fake plug-in sim"}},
	    {"PreferredPlugin is tried first",
	     {{"early", "fake_dp_kel.dll", 10}, {"late", "fake_dp_sim.dll", 200}},
	     "late",
	     {},
	     {"active=sim",
	      "LOG WARN [discover_active_plugin] plugin loader: PreferredPlugin override " + kDash +
	          " attempting id='late' first."},
	     {"fake plug-in kel"}},
	    {"a failing preferred plug-in falls back to ProbeOrder",
	     {{"early", "fake_dp_kel.dll", 10}, {"late", "fake_dp_fail.dll", 200}},
	     "late",
	     {},
	     {"active=kel", "LOG WARN [discover_active_plugin] plugin loader: preferred plug-in 'late' failed " + kDash +
	                        " falling back to ProbeOrder."},
	     {}},
	    {"an older plug-in refuses version 5",
	     {{"old", "fake_dp_old.dll", 10}},
	     "",
	     {},
	     {"active=none", "LOG WARN [load_and_probe_one] plugin loader:   old: negotiate returned -17 "
	                     "(iface=0000000000000000) " +
	                         kDash + " skipping."},
	     {}},
	    {"a plug-in reporting version 4 with a table is an ABI mismatch",
	     {{"skew", "fake_dp_skew.dll", 10}},
	     "",
	     {},
	     {"active=none",
	      "declined=0 failed=1 lowest=10 id=skew reason=ABI mismatch: plug-in reports v4, runtime expects v5 "
	      "(rebuild it)",
	      "LOG ERROR [load_and_probe_one] plugin loader:   skew: ABI major mismatch " + kDash +
	          " plugin_api=4, runtime expects 5; the plug-in must be rebuilt against this runtime's headers " + kDash +
	          " skipping (ADR-020 rule 3)."},
	     {}},
	    {"a missing DLL, a missing entry point and a missing Binary are skipped",
	     {{"gone", "no_such_plugin.dll", 10}, {"noentry", "HalvornClient.dll", 20}, {"nobinary", "", 5},
	      {"o", "fake_dp_ok.dll", 30}},
	     "",
	     {},
	     {"active=ok", "declined=0 failed=2 lowest=10 id=gone reason=load or probe failed",
	      "LOG WARN [enumerate_registry] plugin loader: subkey 'nobinary' missing required 'Binary' value " + kDash +
	          " skipping.",
	      "LOG WARN [load_and_probe_one] plugin loader:   noentry: missing entry point 'kvbPluginNegotiate' " + kDash +
	          " skipping."},
	     {}},
	};
	// Rows take registry tags r0 upward, apart from the tags used by the other tests.
	int row = 0;
	for (const loader_case &c : cases) {
		check_case(c, row++);
	}
}

TEST(PluginLoader, MoreThanSixteenRegisteredAreTruncated)
{
	std::vector<registration> regs;
	// 17 declining plug-ins, one more than the 16 the loader keeps, so the counts report 16
	// declined.
	for (int i = 0; i < 17; i++) {
		char name[8];
		// "%02d" gives names p00 to p16, which fit in the 8-byte buffer.
		std::snprintf(name, sizeof(name), "p%02d", i);
		regs.push_back({name, "fake_dp_decline.dll", 100});
	}
	loader_case c = {"17 registered",
	                 regs,
	                 "",
	                 {},
	                 {"active=none", "declined=16 failed=0 lowest=4294967295 id= reason=",
	                  "LOG WARN [enumerate_registry] plugin loader: more than 16 registered plug-ins " + kDash +
	                      " truncating.",
	                  "LOG INFO [discover_active_plugin] plugin loader: 16 registered plug-in(s); attempting in "
	                  "ProbeOrder ascending."},
	                 {}};
	// Row 100 keeps this key apart from the other tests' rows.
	check_case(c, 100);
}

TEST(PluginLoader, Claims)
{
	// Each HVN_FAKE_CLAIMS_<id> gives one confidence:mask pair per monitor; these rows pair mask
	// 15 with all four factories and mask 2 with D3D11 alone, and monitor 2's 0:0 from both
	// plug-ins leaves only 2 entries.
	const loader_case cases[] = {
	    {"the active plug-in's claim wins over a more confident one",
	     {{"kel", "fake_dp_kel.dll", 10}, {"sim", "fake_dp_sim.dll", 20}},
	     "",
	     {{"HVN_TEST_MONITORS", "3"}, {"HVN_FAKE_CLAIMS_kel", "10:15,0:0,0:0"}, {"HVN_FAKE_CLAIMS_sim", "100:15,50:2,0:0"}},
	     {"active=kel", "entries=2",
	      "entry monitor=0 plugin=kel confidence=10 label=kel@0 vk=1 d3d11=1 d3d12=1 gl=1",
	      // Only the D3D11 bit of the claim is served.
	      "entry monitor=1 plugin=sim confidence=50 label=sim@1 vk=0 d3d11=1 d3d12=0 gl=0",
	      "LOG INFO [collect_display_sources_platform] plugin loader: display-claim source id=sim (ProbeOrder=20)",
	      "LOG WARN [target_plugin_resolve_displays] plugin loader: monitor " + monitor_hex(0) + " " + kArrow +
	          " ACTIVE plug-in 'kel' (confidence=10, ProbeOrder=10) forced over 'sim' (confidence=100) " + kDash +
	          " the weaving DP follows the active plug-in so registry-routed APIs (GL, service D3D11) match the "
	          "scalar-routed ones (#1521)",
	      "LOG INFO [target_plugin_resolve_displays] plugin loader: monitor " + monitor_hex(1) + " " + kArrow +
	          " plug-in 'sim' (confidence=50)"},
	     {}},
	    {"PreferredPlugin names the other",
	     {{"kel", "fake_dp_kel.dll", 10}, {"sim", "fake_dp_sim.dll", 20}},
	     "sim",
	     {{"HVN_TEST_MONITORS", "1"}, {"HVN_FAKE_CLAIMS_kel", "10:15"}, {"HVN_FAKE_CLAIMS_sim", "100:15"}},
	     {"active=sim", "entries=1", "entry monitor=0 plugin=sim confidence=100 label=sim@0 vk=1 d3d11=1 d3d12=1 gl=1",
	      "LOG WARN [target_plugin_resolve_displays] plugin loader: monitor " + monitor_hex(0) + " " + kArrow +
	          " PreferredPlugin override 'sim' (forced over EDID confidence)"},
	     {"ACTIVE plug-in"}},
	    {"equal confidence keeps the earlier source",
	     {{"ok", "fake_dp_ok.dll", 5}, {"kel", "fake_dp_kel.dll", 10}, {"sim", "fake_dp_sim.dll", 20}},
	     "",
	     {{"HVN_TEST_MONITORS", "1"}, {"HVN_FAKE_CLAIMS_ok", "0:0"}, {"HVN_FAKE_CLAIMS_kel", "60:15"},
	      {"HVN_FAKE_CLAIMS_sim", "60:15"}},
	     {"active=ok", "entries=1", "entry monitor=0 plugin=kel confidence=60 label=kel@0 vk=1 d3d11=1 d3d12=1 gl=1"},
	     {}},
	    {"a table of 104 bytes gets one implicit claim on the primary monitor",
	     {{"short", "fake_dp_short.dll", 10}},
	     "",
	     {{"HVN_TEST_MONITORS", "2"}, {"HVN_FAKE_CLAIMS_short", "100:1,100:1"}},
	     {"active=short", "entries=1", "entry monitor=1 plugin=short confidence=50 label= vk=1 d3d11=1 d3d12=1 gl=1"},
	     {"short@"}},
	    {"a vk_bundle of 2104 bytes refuses only the Vulkan factory",
	     {{"vk2104", "fake_dp_vk2104.dll", 10}},
	     "",
	     {{"HVN_TEST_MONITORS", "1"}, {"HVN_FAKE_CLAIMS_vk2104", "100:15"}},
	     {"entry monitor=0 plugin=vk2104 confidence=100 label=vk2104@0 vk=0 d3d11=1 d3d12=1 gl=1",
	      "LOG ERROR [kvb_plugin_vk_abi_compatible] plugin loader:   vk2104: vk_bundle ABI mismatch " + kDash +
	          " plug-in compiled sizeof=2104 fn_table_offset=720, runtime sizeof=2112 fn_table_offset=720 "
	          "(build-config skew: NDEBUG/os_mutex or Vulkan-header gates, #1243). Refusing the VK DP factory; the "
	          "session will run UNWOVEN. Rebuild the plug-in with the same build config (NDEBUG) and Vulkan headers "
	          "as this runtime."},
	     {}},
	    {"a plug-in without a vk_bundle size keeps its Vulkan factory, unverified",
	     {{"vk0", "fake_dp_vk0.dll", 10}},
	     "",
	     {{"HVN_TEST_MONITORS", "1"}, {"HVN_FAKE_CLAIMS_vk0", "100:15"}},
	     {"entry monitor=0 plugin=vk0 confidence=100 label=vk0@0 vk=1 d3d11=1 d3d12=1 gl=1"},
	     {"vk_bundle ABI mismatch"}},
	};
	// Rows take tags from r200 so keys differ from the Discovery rows.
	int row = 200;
	for (const loader_case &c : cases) {
		check_case(c, row++);
	}
}

TEST(PluginLoader, RefreshAdoptsOnlyAStrictlyBetterPlugin)
{
	// One refresh row: the ProbeOrder of the plug-in added mid-run, the preference, the expected
	// before/after line and whether adoption is logged.
	struct row
	{
		const char *label;
		const char *new_order;
		const char *preferred;
		const char *outcome;
		bool adopted;
	};
	// "kel" is registered at ProbeOrder 100 and "sim" is added at new_order; only 50 with no
	// preference gets adopted.
	const row rows[] = {
	    {"a lower ProbeOrder is adopted", "50", "", "before=kel after=sim", true},
	    {"an equal ProbeOrder is not", "100", "", "before=kel after=kel", false},
	    {"nothing changes while PreferredPlugin is set", "50", "kel", "before=kel after=kel", false},
	};
	int index = 300;
	for (const row &r : rows) {
		// Each row gets a fresh root holding only "kel" at ProbeOrder 100.
		registry_root root("r" + std::to_string(index++), {{"kel", "fake_dp_kel.dll", 100}}, r.preferred);
		ASSERT_TRUE(root.ok()) << r.label;
		hvn_test::child_result c = hvn_test::run_child(
		    "refresh", {{"HVN_TEST_DP_ROOT", root.path()}, {"HVN_TEST_NEW_SUBKEY", "sim"},
		                {"HVN_TEST_NEW_DLL", "fake_dp_sim.dll"}, {"HVN_TEST_NEW_ORDER", r.new_order}, {"KVB_LOG", "info"}});
		EXPECT_EQ(c.exit_code, 0) << r.label << c.out << c.err;
		EXPECT_NE(c.out.find(r.outcome), std::string::npos) << r.label << "\n" << c.out;
		std::string adopted = "LOG WARN [target_plugin_refresh_active] plugin loader: refresh adopted better plug-in "
		                      "id=sim (ProbeOrder 100 " +
		                      kArrow + " 50) " + kDash + " re-scan after mid-install (#342).";
		// The adoption message must appear exactly when adopted is true; it names 100 to 50, so
		// only the first row can contain it.
		EXPECT_EQ(c.out.find(adopted) != std::string::npos, r.adopted) << r.label << "\n" << c.out;
	}
}

int
main(int argc, char **argv)
{
	// Passes kScenarios so the names given to run_child have functions to run.
	return hvn_test::test_main(argc, argv, kScenarios);
}

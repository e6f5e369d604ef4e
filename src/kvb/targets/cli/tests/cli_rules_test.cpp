// Rules of halvorn-cli that need no system, each as a table of cases.
#include "cli.h"
#include "cli_levers.h"
#include "cli_report.h"
#include "cli_runtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// One case of the native-mode check: the reported size, whether a current mode was probed and its
// size, and the expected state and note.
struct native_case
{
	const char *label;
	uint32_t w_rep, h_rep;
	bool probed;
	uint32_t w, h;
	int state;
	const char *note;
};

TEST(CliNativeMode, ComparesTheReportedSizeWithTheCurrentMode)
{
	// The DPI cases need one ratio on both axes, as 3840/2560 and 2160/1440 are both 1.5.
	// 2560x1080 against 3840x2160 gives 1.5 and 2, and 1900x1070 against 1920x1080 scales too
	// little, so both of those are reported as plain mismatches.
	const native_case cases[] = {
	    {"same size", 1920, 1080, true, 1920, 1080, 1, "1920x1080 px == \\\\.\\DISPLAY1 current mode (1920x1080 @ 60 Hz)"},
	    {"150 % logical", 2560, 1440, true, 3840, 2160, 2,
	     "reported 2560x1440 px but \\\\.\\DISPLAY1 is 3840x2160 \xe2\x80\x94 exactly 150% scaling, i.e. LOGICAL "
	     "coordinates (process is system-aware)"},
	    {"200 % logical", 1920, 1080, true, 3840, 2160, 2,
	     "reported 1920x1080 px but \\\\.\\DISPLAY1 is 3840x2160 \xe2\x80\x94 exactly 200% scaling, i.e. LOGICAL "
	     "coordinates (process is system-aware)"},
	    {"larger than the mode", 3840, 2160, true, 1920, 1080, 2,
	     "reported 3840x2160 px but \\\\.\\DISPLAY1 is 1920x1080 @ 60 Hz"},
	    {"too little scaling to be DPI", 1900, 1070, true, 1920, 1080, 2,
	     "reported 1900x1070 px but \\\\.\\DISPLAY1 is 1920x1080 @ 60 Hz"},
	    {"different scales per axis", 2560, 1080, true, 3840, 2160, 2,
	     "reported 2560x1080 px but \\\\.\\DISPLAY1 is 3840x2160 @ 60 Hz"},
	    {"no mode", 1920, 1080, false, 0, 0, 0, "1920x1080 px (no authoritative mode to compare: monitor unresolvable)"},
	};
	for (const native_case &c : cases) {
		char note[224];
		// The refresh rate 60, the device name and the awareness text all appear verbatim in the
		// expected notes.
		int state = cli_compare_native_mode(c.w_rep, c.h_rep, c.probed, c.w, c.h, 60, "\\\\.\\DISPLAY1",
		                                    "system-aware", note, sizeof(note));
		EXPECT_EQ(state, c.state) << c.label;
		EXPECT_STREQ(note, c.note) << c.label;
	}
}

TEST(CliZoneCaps, ValidOnlyWithinTheRecordsRanges)
{
	// supported and wish_fractional take only 0 or 1, and a supported record needs nonzero columns
	// and rows. Granularity 4 passes on a 4x2 grid, while 5 fails with no grid.
	struct
	{
		const char *label;
		uint32_t supported, columns, rows, wish, granularity;
		bool valid;
	} cases[] = {
	    {"supported with a grid", 1, 4, 2, 1, 4, true},
	    {"unsupported without a grid", 0, 0, 0, 0, 0, true},
	    {"supported with zero grid width", 1, 0, 4, 0, 1, false},
	    {"supported with zero grid height", 1, 4, 0, 0, 1, false},
	    {"supported above 1", 2, 4, 4, 0, 1, false},
	    {"wish above 1", 0, 0, 0, 2, 1, false},
	    {"granularity above cell grid", 0, 0, 0, 0, 5, false},
	};
	for (const auto &c : cases) {
		kvb_dp_zone_caps caps = {};
		caps.size = sizeof(caps);
		caps.supported = c.supported;
		caps.grid_columns = c.columns;
		caps.grid_rows = c.rows;
		caps.wish_fractional = c.wish;
		caps.granularity = c.granularity;
		EXPECT_EQ(cli_zone_caps_valid(&caps), c.valid) << c.label;
	}
}

// An unreadable key passes as unset, an empty value passes, and with no install path any value
// passes unevaluated. Otherwise the value must be the install path followed by Halvorn_win64.json,
// compared without regard to case, or ok turns false.
TEST(CliActiveRuntime, ComparesWithThisInstallsManifest)
{
	struct
	{
		const char *label;
		const char *value;
		bool readable;
		const char *install;
		bool ok;
		const char *detail;
	} cases[] = {
	    {"unset", "", false, nullptr, true,
	     "ActiveRuntime is unset (OK \xe2\x80\x94 from-source or CI box; installed runtimes set it)"},
	    {"empty", "", true, "C:\\H", true, "ActiveRuntime is empty"},
	    {"no install path", "C:\\X\\x.json", true, nullptr, true,
	     "C:\\X\\x.json (not evaluated \xe2\x80\x94 no installed Halvorn to compare against)"},
	    {"this install in other case", "c:\\h\\HALVORN_WIN64.json", true, "C:\\H", true,
	     "c:\\h\\HALVORN_WIN64.json (this install)"},
	    {"another runtime", "C:\\X\\x.json", true, "C:\\H", false,
	     "HIJACKED \xe2\x80\x94 apps resolve to 'C:\\X\\x.json', not this install. Fix (elevated): halvorn-cli runtime "
	     "activate"},
	};
	for (const auto &c : cases) {
		// ok starts opposite to the expected result, so a check that never writes ok fails the
		// case.
		bool ok = !c.ok;
		char detail[512];
		cli_check_active_runtime(c.value, c.readable, c.install, &ok, detail, sizeof(detail));
		EXPECT_EQ(ok, c.ok) << c.label;
		EXPECT_STREQ(detail, c.detail) << c.label;
	}
}

// Apart from the all-pass row, each row fails its own rule and every later one, so only the
// precedence decides: DPI 7, input 5, rig 10, vendor 8, runtime 9.
TEST(CliResultCode, FirstRuleWins)
{
	struct
	{
		const char *label;
		bool dpi, input_fails, rig_fails, vendor_ok, runtime_ok;
		int32_t code;
	} cases[] = {
	    {"all pass", true, false, false, true, true, 0},
	    {"DPI before every other rule", false, true, true, false, false, 7},
	    {"input before rig", true, true, true, false, false, 5},
	    {"rig before vendor", true, false, true, false, false, 10},
	    {"vendor before runtime", true, false, false, false, false, 8},
	    {"runtime last", true, false, false, true, false, 9},
	};
	for (const auto &c : cases) {
		static cli_report r;
		// The report is zeroed for every case so no field from the previous case carries over.
		memset(&r, 0, sizeof(r));
		r.dpi_per_monitor = c.dpi;
		// Input counts as failed here by being evaluated with neither the active flag nor either
		// side's flag set. Rig likewise fails when it is evaluated with its other fields zero.
		r.input_evaluated = c.input_fails;
		r.input_active = r.input_left_ok = r.input_right_ok = false;
		r.rig_evaluated = c.rig_fails;
		r.vendor_dp_ok = c.vendor_ok;
		r.runtime_ok = c.runtime_ok;
		EXPECT_EQ(cli_final_result_code(&r), c.code) << c.label;
	}
}

// The scan takes the first occurrence of the key even inside a nested object. It reports false for
// a number, a missing colon or an empty string, and with size 4 it copies only "abc".
TEST(CliManifest, ScansTheFirstStringOfAKey)
{
	struct
	{
		const char *label;
		const char *text;
		const char *key;
		size_t size;
		bool found;
		const char *value;
	} cases[] = {
	    {"plain", R"({"runtime": {"name": "Halvorn"}})", "name", 128, true, "Halvorn"},
	    {"white space and line breaks", "{\"name\"\r\n\t :\n \"A B\"}", "name", 128, true, "A B"},
	    {"escaped quote and backslash", R"({"library_path": "a\\b\"c.dll"})", "library_path", 128, true, "a\\b\"c.dll"},
	    {"first anywhere, nested or not", R"({"x": {"name": "inner"}, "name": "outer"})", "name", 128, true, "inner"},
	    {"no colon", R"({"name" "x"})", "name", 128, false, ""},
	    {"not a string", R"({"name": 5})", "name", 128, false, ""},
	    {"missing key", R"({"other": "x"})", "name", 128, false, ""},
	    {"empty value", R"({"name": ""})", "name", 128, false, ""},
	    {"cut to the buffer", R"({"name": "abcdef"})", "name", 4, true, "abc"},
	};
	for (const auto &c : cases) {
		char buf[128];
		EXPECT_EQ(cli_json_scan_string(c.text, c.key, buf, c.size), c.found) << c.label;
		// buf is compared even when nothing is found, so the scan must leave it empty then.
		EXPECT_STREQ(buf, c.value) << c.label;
	}
}

TEST(CliManifest, ResolvesTheLibraryAgainstTheManifestFolder)
{
	struct
	{
		const char *label;
		const char *library;
		const char *resolved;
	} cases[] = {
	    {"drive path", "D:\\rt\\x.dll", "D:\\rt\\x.dll"},
	    {"UNC path", "\\\\server\\share\\x.dll", "\\\\server\\share\\x.dll"},
	    {"bare name", "x.dll", "C:\\Program Files\\R\\x.dll"},
	    {"dot-backslash", ".\\x.dll", "C:\\Program Files\\R\\x.dll"},
	    {"sub folder", "bin\\x.dll", "C:\\Program Files\\R\\bin\\x.dll"},
	};
	for (const auto &c : cases) {
		char out[1024];
		// Every case resolves against the folder "C:\Program Files\R". Drive and UNC paths come
		// back unchanged, and a leading ".\" is dropped before the join.
		cli_runtime_resolve_library("C:\\Program Files\\R\\rt.json", c.library, out, sizeof(out));
		EXPECT_STREQ(out, c.resolved) << c.label;
	}
}

TEST(CliJson, EscapesEveryByteThatWouldBreakAString)
{
	struct
	{
		const char *label;
		std::string in;
		std::string out;
	} cases[] = {
	    {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
	    {"control bytes", std::string("t\tn\n\x01\x1f", 6), "t\\u0009n\\u000a\\u0001\\u001f"},
	    {"UTF-8 kept", "\xe2\x80\x94", "\xe2\x80\x94"},
	    {"a long path keeps escaping to the end", std::string(2000, '\\'), std::string(4000, '\\')},
	};
	for (const auto &c : cases) {
		FILE *f = tmpfile();
		ASSERT_NE(f, nullptr);
		// 2000 backslashes must come out as 4000, which the escaper's byte-by-byte writing to f
		// allows without any buffer of its own.
		cli_json_write_escaped(f, c.in.c_str());
		std::string got(8192, '\0');
		rewind(f);
		got.resize(fread(&got[0], 1, got.size(), f));
		fclose(f);
		EXPECT_EQ(got, c.out) << c.label;
	}
}

TEST(CliDpList, PredictsTheLoadersChoice)
{
	kvb_plugin_record records[3] = {};
	const char *ids[3] = {"a", "b", "c"};
	// With orders 20, 10 and 10, index 1 has the lowest order and beats index 2 as the earlier
	// record. A preferred id that names a record wins over order, one that names none falls back
	// to the same choice, and no records give -1.
	const uint32_t orders[3] = {20, 10, 10};
	for (int i = 0; i < 3; i++) {
		strcpy(records[i].id, ids[i]);
		records[i].probe_order = orders[i];
	}
	struct
	{
		const char *label;
		int count;
		const char *preferred;
		int selected;
	} cases[] = {
	    {"lowest order, earliest on a tie", 3, nullptr, 1},
	    {"the override when it names a record", 3, "a", 0},
	    {"an override naming nothing", 3, "zzz", 1},
	    {"no records", 0, "a", -1},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(cli_dp_selected_index(records, c.count, c.preferred), c.selected) << c.label;
	}
}

// Only values the levers' readers take are stored: what a hostile or
// careless caller passes (NaN, a 5,000-digit number, text) is refused.
TEST(CliPerfSet, TakesOnlyEachLeversValues)
{
	// A 5,000-digit value checks that an overlong number is refused, not parsed into range.
	const std::string digits(5000, '9');
	struct
	{
		const char *name;
		std::string value;
		bool valid;
	} cases[] = {
	    {"HVN_D3D_FORCE_GPU", "dgpu", true},
	    {"HVN_D3D_FORCE_GPU", "scanout", true},
	    {"HVN_D3D_FORCE_GPU", "0", true},
	    {"HVN_VK_FORCE_GPU", "63", true},
	    {"HVN_VK_FORCE_GPU", "64", false},
	    {"HVN_VK_FORCE_GPU", "-1", false},
	    {"HVN_VK_FORCE_GPU", "01", false},
	    {"HVN_VK_FORCE_GPU", "DGPU", false},
	    {"HVN_D3D_FORCE_GPU", digits, false},
	    {"HVN_FRAME_WITNESS", "60", true},
	    {"HVN_FRAME_WITNESS", "0", true},
	    {"HVN_FRAME_WITNESS", "61", false},
	    {"HVN_FRAME_WITNESS", "NaN", false},
	    {"HVN_FRAME_WITNESS", "1e3", false},
	    {"HVN_FRAME_WITNESS", digits, false},
	    {"HVN_WEAVE_ON_SCANOUT", "off", true},
	    {"HVN_WEAVE_REPAINT", "1", true},
	    {"HVN_FRAME_STAGE_TIMING", "yes", true},
	    {"HVN_FRAME_STAGE_TIMING", "nan", false},
	    {"HVN_WEAVE_REPAINT", "", false},
	    {"HVN_WEAVE_REPAINT", "1 ", false},
	    {"KVB_LOG", "1", false},
	};
	// HVN_VK_FORCE_GPU takes 0 to 63 written without a leading zero, and HVN_FRAME_WITNESS takes 0
	// to 60 with no exponent or NaN. Padded or empty values and names outside the levers are
	// refused.
	for (const auto &c : cases) {
		const char *why = nullptr;
		EXPECT_EQ(cli_perf_value_valid(c.name, c.value.c_str(), &why), c.valid) << c.name << "=" << c.value.substr(0, 20);
		// why must be set to a non-empty reason for every case, valid or not.
		ASSERT_NE(why, nullptr);
		EXPECT_NE(std::string(why), "") << c.name;
	}
	// A null name or value is refused, and a null why pointer is accepted for these calls.
	EXPECT_FALSE(cli_perf_value_valid("HVN_WEAVE_REPAINT", nullptr, nullptr));
	EXPECT_FALSE(cli_perf_value_valid(nullptr, "1", nullptr));
}

TEST(CliDpUse, TakesOnlyIdsOfTheRegisteredForm)
{
	// 63 characters is the longest id that passes, and the 64-character one fails.
	const std::string long_id(64, 'a');
	struct
	{
		std::string id;
		bool valid;
	} cases[] = {
	    {"sim-display", true},
	    {"kelvra_pq.v2", true},
	    {std::string(63, 'a'), true},
	    {long_id, false},
	    {"", false},
	    {"..\\..\\..\\evil", false},
	    {"../evil", false},
	    {".hidden", false},
	    {"a b", false},
	    {"a\\b", false},
	    {"id\n", false},
	    {"caf\xc3\xa9", false},
	};
	// The cases show that empty ids, a leading dot, spaces, backslashes, a line break and
	// non-ASCII bytes are refused, while inner dots, hyphens and underscores pass.
	for (const auto &c : cases) {
		EXPECT_EQ(cli_dp_id_valid(c.id.c_str()), c.valid) << c.id;
	}
	EXPECT_FALSE(cli_dp_id_valid(nullptr));
}

} // namespace

// The command lines, the status rule and the choices the page reads from
// the state, without running anything.
#include "panel_command.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// What the C runtime of the started program gives back as its arguments
// (Windows' own parser of command lines).
std::vector<std::string>
parsed(const std::string &line)
{
	// UTF-8 never needs more UTF-16 units than it has bytes, so line.size() + 1 holds the text and
	// its terminator. With -1 as the length, n counts that terminator, hence the n - 1. A failed
	// conversion gives n = 0 and an empty line.
	std::wstring w(line.size() + 1, L'\0');
	int n = MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, w.data(), (int)w.size());
	w.resize(n > 0 ? n - 1 : 0);
	int argc = 0;
	// argv[0] is the program name. A null argv skips the loop, and the result is empty.
	wchar_t **argv = CommandLineToArgvW(w.c_str(), &argc);
	std::vector<std::string> out;
	for (int i = 0; argv != nullptr && i < argc; i++) {
		// Each argument is turned back into UTF-8 in a 4096-byte buffer, which is larger than any
		// line these tests parse.
		char buf[4096];
		WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, buf, sizeof(buf), nullptr, nullptr);
		out.emplace_back(buf);
	}
	// A single LocalFree releases the array and its strings, which CommandLineToArgvW returns as
	// one allocation.
	LocalFree(argv);
	return out;
}

// Each id is checked twice: by the validator itself, and by panel_args_dp_use, which may only
// build a command from an id the validator accepts. The 63/64 rows place the length limit at 63
// bytes. Spaces, quotes, &, backslash, tab, ; and bytes above 0x7F are all refused.
TEST(PanelCommand, PluginIdAlphabet)
{
	struct row
	{
		std::string id;
		bool valid;
	};
	const row rows[] = {
	    {"sim-display", true},
	    {"kelvra-pq", true},
	    {"test_display.v2", true},
	    {std::string(63, 'a'), true},
	    {std::string(64, 'a'), false},
	    {"", false},
	    {"sim display", false},
	    {"x\" --json \"y", false},
	    {"a&b", false},
	    {"a\\b", false},
	    {"a\tb", false},
	    {"\xc3\xa9t\xc3\xa9", false},
	    {"id;rm", false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.id);
		EXPECT_EQ(panel_plugin_id_valid(r.id.c_str()), r.valid);
		// The args start as one "untouched" argument. A refused id must leave them exactly as they
		// were, so count stays 1.
		panel_args args = panel_args_make("untouched", nullptr, nullptr, nullptr);
		EXPECT_EQ(panel_args_dp_use(r.id.c_str(), &args), r.valid);
		if (r.valid) {
			// An accepted id replaces the whole list with exactly dp, use and the id.
			ASSERT_EQ(args.count, 3);
			EXPECT_STREQ(args.v[0], "dp");
			EXPECT_STREQ(args.v[1], "use");
			EXPECT_EQ(std::string(args.v[2]), r.id);
		} else {
			EXPECT_EQ(args.count, 1);
		}
	}
	// A null id is refused like any other invalid one.
	EXPECT_FALSE(panel_plugin_id_valid(nullptr));
}

// Every argument comes back whole from the command line, whatever it holds.
TEST(PanelCommand, QuotedArgumentsComeBackWhole)
{
	struct row
	{
		std::string arg;
		std::string quoted;
	};
	const row rows[] = {
	    {"info", "\"info\""},
	    {"--json", "\"--json\""},
	    {"", "\"\""},
	    {"two words", "\"two words\""},
	    {"say \"hi\"", "\"say \\\"hi\\\"\""},
	    {"C:\\dir\\", "\"C:\\dir\\\\\""},
	    {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
	    {"a\\b", "\"a\\b\""},
	    {"\" --claims \"", "\"\\\" --claims \\\"\""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.arg);
		char out[256];
		ASSERT_TRUE(panel_quote_arg(r.arg.c_str(), out, sizeof(out)));
		EXPECT_EQ(std::string(out), r.quoted);
		// Getting exactly two arguments back, the program and r.arg, shows the quoted text neither
		// split nor merged with its neighbours.
		std::vector<std::string> back = parsed("prog.exe " + std::string(out));
		ASSERT_EQ(back.size(), 2u);
		EXPECT_EQ(back[1], r.arg);
	}
	// Four bytes cannot hold "info" with its two quotes and a terminator, which takes 7, so the
	// call refuses.
	char small[4];
	EXPECT_FALSE(panel_quote_arg("info", small, sizeof(small)));
}

// The folder is prefixed as given, so an empty folder leaves the bare executable name. The program
// and every argument each get quotes, and arguments are separated by single spaces.
TEST(PanelCommand, CommandLineNamesTheToolBesideThePanel)
{
	struct row
	{
		const char *label;
		const char *folder;
		panel_args args;
		std::string line;
	};
	const row rows[] = {
	    {"info", "C:\\Program Files\\Halvorn\\", panel_args_make("info", "--json", nullptr, nullptr),
	     "\"C:\\Program Files\\Halvorn\\halvorn-cli.exe\" \"info\" \"--json\""},
	    {"no folder", "", panel_args_make("dp", "reset", nullptr, nullptr), "\"halvorn-cli.exe\" \"dp\" \"reset\""},
	    {"perf set", "D:\\h\\", panel_args_make("perf", "set", "HVN_WEAVE_REPAINT", "0"),
	     "\"D:\\h\\halvorn-cli.exe\" \"perf\" \"set\" \"HVN_WEAVE_REPAINT\" \"0\""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		char out[PANEL_COMMAND_LINE_SIZE];
		ASSERT_TRUE(panel_command_line(r.folder, &r.args, out, sizeof(out)));
		EXPECT_EQ(std::string(out), r.line);
		std::vector<std::string> back = parsed(out);
		// panel_args_make counts arguments up to the first null, so the info row has 2 and the
		// line splits back into 3 parts.
		ASSERT_EQ(back.size(), (size_t)r.args.count + 1);
		EXPECT_EQ(back[0], std::string(r.folder) + "halvorn-cli.exe");
		for (int i = 0; i < r.args.count; i++) {
			EXPECT_EQ(back[i + 1], r.args.v[i]);
		}
	}
}

// A line that does not fit is refused, never cut into another command.
TEST(PanelCommand, OverlongCommandLineIsRefused)
{
	// The folder alone fills SIZE - 19 bytes. The quoted executable name and the two quoted
	// arguments push the line past the buffer.
	std::string long_folder(PANEL_COMMAND_LINE_SIZE - 20, 'f');
	long_folder += "\\";
	panel_args args = panel_args_make("dp", "reset", nullptr, nullptr);
	char out[PANEL_COMMAND_LINE_SIZE];
	EXPECT_FALSE(panel_command_line(long_folder.c_str(), &args, out, sizeof(out)));
	// The refused line leaves out empty, so a caller never sees a partial command.
	EXPECT_STREQ(out, "");
	// Here the folder is short, but a single argument as long as the whole buffer still cannot
	// fit.
	std::string long_value(PANEL_COMMAND_LINE_SIZE, 'v');
	args = panel_args_make("perf", "set", "HVN_WEAVE_REPAINT", long_value.c_str());
	EXPECT_FALSE(panel_command_line("C:\\", &args, out, sizeof(out)));
}

// The status is the first line with its \n or \r\n removed. When that line is empty, the status is
// "(done)" even if later lines hold text.
TEST(PanelCommand, StatusOfARun)
{
	struct row
	{
		const char *output;
		const char *status;
	};
	const row rows[] = {
	    {"PreferredPlugin set to 'sim-display'.\nTakes effect for processes started after this write\n",
	     "PreferredPlugin set to 'sim-display'."},
	    {"FAIL: writing the override was denied\n", "FAIL: writing the override was denied"},
	    {"one line without an end", "one line without an end"},
	    {"windows line\r\nsecond\r\n", "windows line"},
	    {"", "(done)"},
	    {"\nsecond line only\n", "(done)"},
	    {"\r\n", "(done)"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.output);
		char status[512];
		panel_status_from_output(r.output, status, sizeof(status));
		EXPECT_STREQ(status, r.status);
	}
	// An 8-byte buffer keeps 7 characters and the terminator.
	char small[8];
	panel_status_from_output("a longer first line\n", small, sizeof(small));
	EXPECT_STREQ(small, "a longe");

	// The failure text lists the arguments unquoted after the tool's name, separated by spaces.
	char status[512];
	panel_args args = panel_args_make("perf", "set", "HVN_FRAME_WITNESS", "5");
	panel_status_failed(&args, status, sizeof(status));
	EXPECT_STREQ(status, "Failed to run: halvorn-cli perf set HVN_FRAME_WITNESS 5");
}

// Builds a state that has only levers. An empty value marks a lever unset, in the same way the
// parser reads a null value as "".
panel_state
with_levers(std::vector<std::pair<const char *, const char *>> levers)
{
	panel_state s = {};
	for (auto &l : levers) {
		panel_lever &row = s.perf.levers[s.perf.lever_count++];
		snprintf(row.name, sizeof(row.name), "%s", l.first);
		snprintf(row.value, sizeof(row.value), "%s", l.second);
		row.set = row.value[0] != '\0';
	}
	return s;
}

// Compatibility needs both weave levers present, and each value only has to start with '0' ("00"
// and "0x1" both count). Diagnostics needs either frame lever set. The GPU choice comes from
// HVN_D3D_FORCE_GPU alone: unset is 0, scanout 1, dgpu 2, igpu 3, and any other value -1. The
// discrete row shows HVN_VK_FORCE_GPU is ignored.
TEST(PanelCommand, ChoicesReadFromTheLevers)
{
	struct row
	{
		const char *label;
		std::vector<std::pair<const char *, const char *>> levers;
		bool compatibility;
		bool diagnostics;
		int gpu;
	};
	const row rows[] = {
	    {"no levers", {}, false, false, 0},
	    {"all unset", {{"HVN_WEAVE_ON_SCANOUT", ""}, {"HVN_WEAVE_REPAINT", ""}, {"HVN_D3D_FORCE_GPU", ""}}, false, false,
	     0},
	    {"compatibility as written", {{"HVN_WEAVE_ON_SCANOUT", "0"}, {"HVN_WEAVE_REPAINT", "0"}}, true, false, 0},
	    {"first digit only", {{"HVN_WEAVE_ON_SCANOUT", "00"}, {"HVN_WEAVE_REPAINT", "0x1"}}, true, false, 0},
	    {"one weave lever on", {{"HVN_WEAVE_ON_SCANOUT", "0"}, {"HVN_WEAVE_REPAINT", "1"}}, false, false, 0},
	    {"one weave lever missing", {{"HVN_WEAVE_ON_SCANOUT", "0"}}, false, false, 0},
	    {"witness", {{"HVN_FRAME_WITNESS", "5"}}, false, true, 0},
	    {"stage timing alone", {{"HVN_FRAME_WITNESS", ""}, {"HVN_FRAME_STAGE_TIMING", "1"}}, false, true, 0},
	    {"scanout", {{"HVN_D3D_FORCE_GPU", "scanout"}}, false, false, 1},
	    {"discrete", {{"HVN_D3D_FORCE_GPU", "dgpu"}, {"HVN_VK_FORCE_GPU", "igpu"}}, false, false, 2},
	    {"integrated", {{"HVN_D3D_FORCE_GPU", "igpu"}}, false, false, 3},
	    {"a value no radio has", {{"HVN_D3D_FORCE_GPU", "gpu1"}}, false, false, -1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		panel_state s = with_levers(r.levers);
		EXPECT_EQ(panel_mode_is_compatibility(&s), r.compatibility);
		EXPECT_EQ(panel_diagnostics_on(&s), r.diagnostics);
		EXPECT_EQ(panel_gpu_choice_selected(&s), r.gpu);
	}
	// An unknown lever reads as "" through panel_find_lever but as null through panel_lever_row,
	// so only the row lookup tells a missing lever from an empty one.
	panel_state s = with_levers({{"HVN_WEAVE_REPAINT", "0"}});
	EXPECT_STREQ(panel_find_lever(&s, "HVN_WEAVE_REPAINT"), "0");
	EXPECT_STREQ(panel_find_lever(&s, "HVN_NOT_A_LEVER"), "");
	EXPECT_EQ(panel_lever_row(&s, "HVN_NOT_A_LEVER"), nullptr);
}

TEST(PanelCommand, ForcedClaimsAndOurRuntime)
{
	// A claim is forced only when an override is set and the claim's plug-in id equals the
	// override id. With no override, no claim is forced.
	panel_state s = {};
	s.claims.count = 2;
	snprintf(s.claims.rows[0].plugin_id, sizeof(s.claims.rows[0].plugin_id), "sim-display");
	snprintf(s.claims.rows[1].plugin_id, sizeof(s.claims.rows[1].plugin_id), "kelvra-pq");
	EXPECT_FALSE(panel_claim_forced(&s, 0));
	s.dp.override_set = true;
	snprintf(s.dp.override_id, sizeof(s.dp.override_id), "kelvra-pq");
	EXPECT_FALSE(panel_claim_forced(&s, 0));
	EXPECT_TRUE(panel_claim_forced(&s, 1));

	struct row
	{
		bool set;
		const char *value;
		bool ours;
	};
	// Only the first path counts as ours. A set value with another file name is rejected, and so
	// is an unset runtime.
	const row rows[] = {
	    {true, "C:\\Program Files\\Halvorn\\Halvorn_win64.json", true},
	    {true, "C:\\Steam\\steamxr_win64.json", false},
	    {true, "C:\\x\\halvorn_win64.json", false}, // the comparison is case-sensitive
	    {false, "", false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.value);
		s.info.active_runtime_set = r.set;
		snprintf(s.info.active_runtime_value, sizeof(s.info.active_runtime_value), "%s", r.value);
		EXPECT_EQ(panel_runtime_is_ours(&s), r.ours);
	}
}

} // namespace

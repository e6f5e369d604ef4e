// Option getters, the settings store's order (environment, settings file,
// registry, default) and the echo of KVB_PRINT_OPTIONS.

#include "u_debug.h"
#include "u_file_logging.h"
#include "u_settings.h"

#include "child_process.h"
#include "registry_values.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace hvn_test;

namespace {

// Checks the option getters by setting one environment variable per table row in this process, and
// checks what a process reads only once by running child scenarios with a chosen environment. main
// hands test_main a table from scenario names to the child functions; run_child starts one by
// name, and the parent parses or compares its stdout, stderr and log file. SettingsStore::run
// prepares a case's settings file and registry values, clears every lever from the environment,
// runs lookup_levers and turns its lines into one lever_result per name. The getter tests share
// HVN_TEST_OPTION and unset it when they end, so no row or test sees an earlier value.
const char *const test_option = "HVN_TEST_OPTION";
// The six names the settings store serves, then HVN_NOT_A_LEVER, which shows that a name outside
// those six gets nothing from the file or the registry. EveryKeyComesFromTheFile pairs the first
// six by index with the values a to f, so their order matters, and run expects one output line per
// entry.
const char *const lever_names[] = {"HVN_D3D_FORCE_GPU", "HVN_VK_FORCE_GPU",  "HVN_WEAVE_ON_SCANOUT",
                                   "HVN_WEAVE_REPAINT", "HVN_FRAME_WITNESS", "HVN_FRAME_STAGE_TIMING",
                                   "HVN_NOT_A_LEVER"};

// Sets (or, with nullopt, removes) the test option for one row.
void
set_option(const std::optional<std::string> &value)
{
	// SetEnvironmentVariableA with a null value deletes the variable, so nullopt rows test an
	// unset option, which behaves differently from the empty-string rows.
	SetEnvironmentVariableA(test_option, value.has_value() ? value->c_str() : nullptr);
}

using opt = std::optional<std::string>;

/*
 * Child scenarios.
 */

// Prints "name=<value in 64 bytes>|<value in 256 bytes>|<source>" per lever.
int
child_lookup_levers()
{
	// Each lever is read into both a 64-byte and a 256-byte buffer, so the parent sees how each
	// source cuts long values. The printed line uses "(null)" for no value and gives the sources
	// as integers, which is the format parse_levers matches.
	for (const char *name : lever_names) {
		char small[64];
		char large[256];
		enum u_option_source s1 = U_OPTION_SOURCE_NONE;
		enum u_option_source s2 = U_OPTION_SOURCE_NONE;
		const char *v1 = u_debug_option_lookup(name, small, sizeof(small), &s1);
		const char *v2 = u_debug_option_lookup(name, large, sizeof(large), &s2);
		printf("%s=%s|%s|%d|%d\n", name, v1 ? v1 : "(null)", v2 ? v2 : "(null)", (int)s1, (int)s2);
	}
	return 0;
}

// Calls every getter once on a set variable and once on HVN_T_UNSET and ignores the results,
// because only the echo is checked. The call order is the order of expected_lines and names in
// EveryGetterCallPrintsOneRawLine, so a change here must be made there too. File logging is shut
// down before the child returns, and the parent then reads that log file.
int
child_echo_getters()
{
	char buf[64];
	debug_get_bool_option("HVN_T_BOOL", false);
	debug_get_bool_option("HVN_T_UNSET", true);
	debug_get_tristate_option("HVN_T_TRI");
	debug_get_tristate_option("HVN_T_UNSET");
	debug_get_num_option("HVN_T_NUM", 3);
	debug_get_num_option("HVN_T_UNSET", -3);
	debug_get_float_option("HVN_T_FLOAT", 0.0f);
	debug_get_float_option("HVN_T_UNSET", 2.5f);
	debug_get_log_option("HVN_T_LOG", U_LOGGING_ERROR);
	// A level cast from a bare number; the echo test expects it printed as "invalid (nil)".
	debug_get_log_option("HVN_T_UNSET", (enum u_logging_level)7);
	debug_get_option(buf, sizeof(buf), "HVN_T_STR", "fallback");
	debug_get_option(buf, sizeof(buf), "HVN_T_UNSET", "fallback");
	// With no default the getter returns null, which is echoed as "(null) (nil)".
	debug_get_option(buf, sizeof(buf), "HVN_T_UNSET", nullptr);
	u_file_logging_shutdown();
	return 0;
}

// Reads the global level twice. GlobalThresholdIsReadOnce expects both numbers to be equal and
// only one KVB_LOG echo, so the second call reuses the first read.
int
child_global_level()
{
	int a = (int)u_log_get_global_level();
	int b = (int)u_log_get_global_level();
	printf("%d %d\n", a, b);
	u_file_logging_shutdown();
	return 0;
}

// Logs one warning so the parent can see the JSON switch's own echo printed as text, ahead of the
// message written as JSON.
int
child_json_switch_echo()
{
	u_log_xdev("f.c", 1, "fn", U_LOGGING_WARN, nullptr, "hi");
	u_file_logging_shutdown();
	return 0;
}

// CRLF as the C runtime's text-mode streams write line feeds.
std::string
crlf(const std::string &s)
{
	// Child output is compared byte for byte, and text-mode streams write each "\n" as "\r\n", so
	// for example "3 3\n" becomes "3 3\r\n".
	std::string out;
	for (char c : s) {
		if (c == '\n') {
			out += '\r';
		}
		out += c;
	}
	return out;
}

/*
 * Getters read in this process.
 */

TEST(Getters, Bool)
{
	struct row
	{
		opt value;
		bool _default;
		bool expected;
	};
	// An unset option gives the default. A set value reads false only when it is one of the
	// spellings added below; any other text reads true. The rows with default true show this for
	// "False", "No", a trailing space and "00", and the empty-string row with default false shows
	// it for "".
	std::vector<row> rows = {
	    {std::nullopt, false, false}, {std::nullopt, true, true}, {"", false, true},
	    {"1", false, true},           {"true", false, true},      {"yes", false, true},
	    {"False", true, true},        {"No", true, true},         {"off ", true, true},
	    {"00", true, true},
	};
	// Each false spelling runs with default true, so a false result can only come from parsing the
	// text.
	for (const char *f : {"false", "FALSE", "off", "OFF", "no", "NO", "n", "N", "f", "F", "0"}) {
		rows.push_back({f, true, false});
	}
	for (const row &r : rows) {
		set_option(r.value);
		EXPECT_EQ(debug_get_bool_option(test_option, r._default), r.expected)
		    << "'" << r.value.value_or("<unset>") << "' default " << r._default;
	}
	// Leaves the shared option unset so the next test starts clean.
	set_option(std::nullopt);
}

TEST(Getters, Tristate)
{
	struct row
	{
		opt value;
		enum u_debug_tristate_option expected;
	};
	// Unset, and the exact spellings AUTO, auto, a and A, give AUTO. Any other text is read like a
	// bool, so "Auto" and "" give ON while "no", "0" and "OFF" give OFF.
	const row rows[] = {
	    {std::nullopt, DEBUG_TRISTATE_AUTO}, {"AUTO", DEBUG_TRISTATE_AUTO}, {"auto", DEBUG_TRISTATE_AUTO},
	    {"a", DEBUG_TRISTATE_AUTO},          {"A", DEBUG_TRISTATE_AUTO},    {"Auto", DEBUG_TRISTATE_ON},
	    {"yes", DEBUG_TRISTATE_ON},          {"1", DEBUG_TRISTATE_ON},      {"", DEBUG_TRISTATE_ON},
	    {"no", DEBUG_TRISTATE_OFF},          {"0", DEBUG_TRISTATE_OFF},     {"OFF", DEBUG_TRISTATE_OFF},
	};
	for (const row &r : rows) {
		set_option(r.value);
		EXPECT_EQ(debug_get_tristate_option(test_option), r.expected) << "'" << r.value.value_or("<unset>") << "'";
	}
	set_option(std::nullopt);
}

TEST(Getters, Number)
{
	struct row
	{
		opt value;
		long expected;
	};
	// Unset, empty or non-numeric text gives the default 77. The base follows the prefix ("0x10"
	// is 16, "010" is 8), and leading blanks and a sign are accepted. Parsing stops at the first
	// bad character, so "12abc" is 12. Results clamp to the 32-bit range: "2147483648" gives
	// 2147483647 and "-99999999999" gives -2147483648.
	const row rows[] = {
	    {std::nullopt, 77},        {"0x10", 16},       {"010", 8},
	    {"abc", 77},               {"", 77},           {"42", 42},
	    {"  42", 42},              {"-7", -7},         {"+5", 5},
	    {"12abc", 12},             {"2147483647", 2147483647},
	    {"2147483648", 2147483647}, {"99999999999", 2147483647},
	    {"-2147483648", -2147483647L - 1}, {"-99999999999", -2147483647L - 1},
	};
	for (const row &r : rows) {
		set_option(r.value);
		EXPECT_EQ(debug_get_num_option(test_option, 77), r.expected) << "'" << r.value.value_or("<unset>") << "'";
	}
	set_option(std::nullopt);
}

TEST(Getters, Float)
{
	struct row
	{
		opt value;
		float expected;
	};
	// Unset, empty or non-numeric text gives the default 9.5. Leading blanks, a missing integer
	// part (".5") and exponents ("-2e3" is -2000) all parse, and trailing text is ignored, so "3x"
	// is 3.
	const row rows[] = {
	    {std::nullopt, 9.5f}, {"1.5", 1.5f}, {" 0.25", 0.25f}, {"-2e3", -2000.0f},
	    {"abc", 9.5f},        {"", 9.5f},    {"3x", 3.0f},      {".5", 0.5f},
	};
	for (const row &r : rows) {
		set_option(r.value);
		EXPECT_EQ(debug_get_float_option(test_option, 9.5f), r.expected) << "'" << r.value.value_or("<unset>") << "'";
	}
	set_option(std::nullopt);
}

TEST(Getters, LogLevel)
{
	struct row
	{
		opt value;
		enum u_logging_level expected;
	};
	// The default handed to the getter; every row expecting it is a text the getter rejects.
	const auto def = (enum u_logging_level)6;
	// A text is accepted when it is a non-empty prefix, in any case, of trace, debug, info, warn
	// or error ("t", "inf", "Warn"). A longer word ("warning", "tracer"), a leading blank, a
	// number or an unknown word falls back to the default.
	const row rows[] = {
	    {std::nullopt, def},       {"", def},
	    {"t", U_LOGGING_TRACE},    {"T", U_LOGGING_TRACE},     {"trace", U_LOGGING_TRACE},
	    {"TRACE", U_LOGGING_TRACE}, {"d", U_LOGGING_DEBUG},    {"Debug", U_LOGGING_DEBUG},
	    {"i", U_LOGGING_INFO},     {"inf", U_LOGGING_INFO},    {"w", U_LOGGING_WARN},
	    {"W", U_LOGGING_WARN},     {"warn", U_LOGGING_WARN},   {"Warn", U_LOGGING_WARN},
	    {"e", U_LOGGING_ERROR},    {"ERROR", U_LOGGING_ERROR}, {"warning", def},
	    {"tracer", def},           {"x", def},                 {"raw", def},
	    {" warn", def},            {"3", def},
	};
	for (const row &r : rows) {
		set_option(r.value);
		EXPECT_EQ(debug_get_log_option(test_option, def), r.expected) << "'" << r.value.value_or("<unset>") << "'";
	}
	set_option(std::nullopt);
}

TEST(Getters, String)
{
	struct row
	{
		opt value;
		const char *_default;
		size_t buf_size;
		const char *expected; // null: the getter returns null
	};
	// A found value, even an empty one, is copied into the buffer and wins over the default. When
	// the option is unset, the default is copied instead, cut to the buffer size minus one
	// ("fallback" in 5 bytes is "fall"). With no default either, the getter returns null.
	const row rows[] = {
	    {"value", nullptr, 64, "value"},
	    {"value", "fallback", 64, "value"},
	    {"", "fallback", 64, ""},
	    {std::nullopt, "fallback", 64, "fallback"},
	    {std::nullopt, "fallback", 5, "fall"},
	    {std::nullopt, nullptr, 64, nullptr},
	};
	for (const row &r : rows) {
		set_option(r.value);
		char buf[64];
		// Filling with 'z' means a missing terminator would show up in the compared text instead
		// of being hidden by zeros.
		memset(buf, 'z', sizeof(buf));
		const char *got = debug_get_option(buf, r.buf_size, test_option, r._default);
		if (r.expected == nullptr) {
			EXPECT_EQ(got, nullptr) << "'" << r.value.value_or("<unset>") << "'";
		} else {
			// ASSERT stops the row here, because the EXPECT_STREQ below only proves something when
			// the result is the caller's buffer.
			ASSERT_EQ(got, buf) << "'" << r.value.value_or("<unset>") << "'";
			EXPECT_STREQ(got, r.expected) << "'" << r.value.value_or("<unset>") << "'";
		}
	}
	set_option(std::nullopt);
}

TEST(Lookup, ArgumentsAndEnvironment)
{
	char buf[16];
	// The source is set to ENV before each bad-argument call, so the checks show the lookup
	// setting it to NONE rather than leaving it untouched.
	enum u_option_source source = U_OPTION_SOURCE_ENV;

	set_option("some value");
	EXPECT_EQ(u_debug_option_lookup(nullptr, buf, sizeof(buf), &source), nullptr);
	EXPECT_EQ(source, U_OPTION_SOURCE_NONE);
	source = U_OPTION_SOURCE_ENV;
	EXPECT_EQ(u_debug_option_lookup(test_option, nullptr, sizeof(buf), &source), nullptr);
	EXPECT_EQ(source, U_OPTION_SOURCE_NONE);
	source = U_OPTION_SOURCE_ENV;
	EXPECT_EQ(u_debug_option_lookup(test_option, buf, 0, &source), nullptr);
	EXPECT_EQ(source, U_OPTION_SOURCE_NONE);

	EXPECT_EQ(u_debug_option_lookup(test_option, buf, sizeof(buf), &source), buf);
	EXPECT_STREQ(buf, "some value");
	EXPECT_EQ(source, U_OPTION_SOURCE_ENV);
	// The source pointer may be null.
	EXPECT_STREQ(u_debug_option_lookup(test_option, buf, sizeof(buf), nullptr), "some value");

	// Longer than the buffer: cut to it.
	set_option(std::string(100, 'L'));
	// 100 characters read into 16 bytes come back as 15 characters plus the terminator, still from
	// the environment.
	EXPECT_STREQ(u_debug_option_lookup(test_option, buf, sizeof(buf), &source), std::string(15, 'L').c_str());
	EXPECT_EQ(source, U_OPTION_SOURCE_ENV);

	set_option("");
	// A variable set to empty is found, with source ENV, unlike an unset one, which returns null
	// with NONE.
	EXPECT_STREQ(u_debug_option_lookup(test_option, buf, sizeof(buf), &source), "");
	EXPECT_EQ(source, U_OPTION_SOURCE_ENV);

	set_option(std::nullopt);
	EXPECT_EQ(u_debug_option_lookup(test_option, buf, sizeof(buf), &source), nullptr);
	EXPECT_EQ(source, U_OPTION_SOURCE_NONE);
}

// Each macro defines an accessor that keeps its first result for the rest of the process; the test
// below calls them as debug_get_option_once_text, debug_get_num_option_once_num and
// debug_get_bool_option_once_bool. Only that test calls them, so their first read happens with its
// values set.
DEBUG_GET_ONCE_OPTION(once_text, "HVN_T_ONCE_TEXT", "fallback")
DEBUG_GET_ONCE_NUM_OPTION(once_num, "HVN_T_ONCE_NUM", 1)
DEBUG_GET_ONCE_BOOL_OPTION(once_bool, "HVN_T_ONCE_BOOL", false)

TEST(CachedAccessors, KeepTheFirstRead)
{
	SetEnvironmentVariableA("HVN_T_ONCE_TEXT", "first");
	SetEnvironmentVariableA("HVN_T_ONCE_NUM", "5");
	SetEnvironmentVariableA("HVN_T_ONCE_BOOL", "on");
	EXPECT_STREQ(debug_get_option_once_text(), "first");
	EXPECT_EQ(debug_get_num_option_once_num(), 5);
	EXPECT_TRUE(debug_get_bool_option_once_bool());

	// A fresh read would give "second", 1 and false for these new values; still getting "first", 5
	// and true proves the first read is kept.
	SetEnvironmentVariableA("HVN_T_ONCE_TEXT", "second");
	SetEnvironmentVariableA("HVN_T_ONCE_NUM", nullptr);
	SetEnvironmentVariableA("HVN_T_ONCE_BOOL", "off");
	EXPECT_STREQ(debug_get_option_once_text(), "first");
	EXPECT_EQ(debug_get_num_option_once_num(), 5);
	EXPECT_TRUE(debug_get_bool_option_once_bool());
	SetEnvironmentVariableA("HVN_T_ONCE_TEXT", nullptr);
	SetEnvironmentVariableA("HVN_T_ONCE_BOOL", nullptr);
}

/*
 * The settings store, each case in a fresh process.
 */

struct lever_result
{
	// One child line: the values read into the 64-byte and 256-byte buffers, and the two sources
	// as printed integers.
	std::string value64;
	std::string value256;
	int source64;
	int source256;
};

std::map<std::string, lever_result>
parse_levers(const std::string &out)
{
	std::map<std::string, lever_result> m;
	// Accepts an optional "\r" because the child's stdout is written in text mode; each source is
	// a single digit.
	static const std::regex line_re(R"(^([A-Z_0-9]+)=(.*)\|(.*)\|(\d)\|(\d)\r?$)");
	for (const std::string &line : split_lines(out)) {
		std::smatch mt;
		if (std::regex_match(line, mt, line_re)) {
			// Lines that don't match are skipped, so other output can't break parsing; run's size
			// check catches a missing lever line.
			m[mt[1]] = {mt[2], mt[3], std::stoi(mt[4]), std::stoi(mt[5])};
		}
	}
	return m;
}

class SettingsStore : public testing::Test
{
protected:
	// follow_ is declared before home_, so it is built first and destroyed last. home_ is the
	// folder the children get through run_child, and the parent of the settings folder.
	local_app_data_follows_env follow_;
	temp_folder home_{"lad"};

	// Runs the lookup child with the settings file (when given), the registry
	// values and the environment of one case.
	std::map<std::string, lever_result>
	run(const std::optional<std::string> &settings_json,
	    const std::vector<registry_value> &registry,
	    const env_changes &env)
	{
		// The settings file lives at <home>\Halvorn\settings.json. It is deleted first so a file
		// from an earlier case of the same test can't leak into this one, and it is written only
		// when the case gives one.
		std::string folder = home_.path() + "\\Halvorn";
		std::string file = folder + "\\settings.json";
		DeleteFileA(file.c_str());
		if (settings_json.has_value()) {
			CreateDirectoryA(folder.c_str(), nullptr);
			write_file(file, *settings_json);
		}
		// The guard keeps the case's registry values in place until run returns, which is after
		// the child has finished.
		settings_registry_guard reg(registry);
		EXPECT_TRUE(reg.ok());

		// std::map::emplace leaves existing keys alone, so the case's own values stay and every
		// other lever is removed from the child's environment. This keeps the parent's environment
		// out of the result.
		env_changes all = env;
		for (const char *name : lever_names) {
			all.emplace(name, std::nullopt);
		}
		child_result r = run_child("lookup_levers", all, home_.path());
		EXPECT_EQ(r.exit_code, 0) << r.err;
		auto levers = parse_levers(r.out);
		// Seven lines are expected, one per entry of lever_names.
		EXPECT_EQ(levers.size(), std::size(lever_names)) << r.out << r.err;
		return levers;
	}
};

TEST_F(SettingsStore, PrecedenceMatrix)
{
	enum class env_case { unset, value, empty };
	enum class file_case { absent, string, number };
	enum class reg_case { absent, value };
	const char *const key = "HVN_WEAVE_REPAINT";

	// Runs 3 × 3 × 2 = 18 children, covering every mix of environment, file and registry for one
	// key.
	for (env_case e : {env_case::unset, env_case::value, env_case::empty}) {
		for (file_case f : {file_case::absent, file_case::string, file_case::number}) {
			for (reg_case g : {reg_case::absent, reg_case::value}) {
				env_changes env;
				if (e == env_case::value) {
					env[key] = "from-env";
				} else if (e == env_case::empty) {
					env[key] = "";
				}
				std::optional<std::string> json;
				if (f == file_case::string) {
					// The extra member shows that other members don't stop the file's value from
					// being read.
					json = R"({"HVN_WEAVE_REPAINT": "from-file", "_written": "2025-01-01"})";
				} else if (f == file_case::number) {
					// A number is not a string value, so the lookup moves on to the registry, or
					// finds nothing.
					json = R"({"HVN_WEAVE_REPAINT": 0})";
				}
				std::vector<registry_value> reg;
				if (g == reg_case::value) {
					reg.push_back(registry_value::sz(L"HVN_WEAVE_REPAINT", L"from-machine"));
				}

				// Expected results follow this order: any set variable wins, even an empty one;
				// then a string in the file; then the registry. For example, env empty, file
				// string and registry value give "" from ENV, while env unset, file number and
				// registry value give "from-machine".
				std::string expected = "(null)";
				int source = U_OPTION_SOURCE_NONE;
				if (e == env_case::value) {
					expected = "from-env", source = U_OPTION_SOURCE_ENV;
				} else if (e == env_case::empty) {
					expected = "", source = U_OPTION_SOURCE_ENV;
				} else if (f == file_case::string) {
					expected = "from-file", source = U_OPTION_SOURCE_USER_FILE;
				} else if (g == reg_case::value) {
					expected = "from-machine", source = U_OPTION_SOURCE_MACHINE_REG;
				}

				auto levers = run(json, reg, env);
				const std::string label = "env " + std::to_string((int)e) + " file " +
				                          std::to_string((int)f) + " registry " + std::to_string((int)g);
				EXPECT_EQ(levers[key].value64, expected) << label;
				EXPECT_EQ(levers[key].source64, source) << label;
				// Other levers stay without a value.
				EXPECT_EQ(levers["HVN_FRAME_WITNESS"].source64, U_OPTION_SOURCE_NONE) << label;
			}
		}
	}
}

TEST_F(SettingsStore, FileAndRegistryEdgeCases)
{
	// Pads a JSON text with spaces before its closing brace to an exact byte size. small_json is
	// 27 bytes, so padding it to 65,536 adds 65,509 spaces.
	auto padded = [](const std::string &json, size_t size) {
		std::string s = json;
		s.insert(s.size() - 1, size - json.size(), ' ');
		return s;
	};
	const std::string small_json = R"({"HVN_VK_FORCE_GPU":"file"})";
	const std::string e_acute = "\xc3\xa9";
	std::string utf8_126, utf8_128;
	// é is two bytes in UTF-8, so 63 copies make 126 bytes and one more makes 128.
	for (int i = 0; i < 63; i++) {
		utf8_126 += e_acute;
	}
	utf8_128 = utf8_126 + e_acute;

	struct row
	{
		const char *label;
		std::optional<std::string> json;
		std::vector<registry_value> registry;
		const char *key;
		std::string value64;
		std::string value256;
		int source;
	};
	const registry_value machine = registry_value::sz(L"HVN_VK_FORCE_GPU", L"machine");
	// Some file cases are skipped and the registry answers instead: a file over 65,536 bytes, an
	// empty file, text that isn't JSON, or an empty string member. An array at the top level, a
	// boolean member or a name in another case gives nothing at all. A file value is cut to 127
	// characters even with a 256-byte buffer. The registry gives nothing for a DWORD, a
	// REG_EXPAND_SZ or an empty string, and takes a string only up to 127 UTF-8 bytes; 128 bytes
	// gives nothing rather than a cut value.
	const row rows[] = {
	    {"empty file", std::string(), {machine}, "HVN_VK_FORCE_GPU", "machine", "machine", 3},
	    {"file of 65,537 bytes", padded(small_json, 65537), {machine}, "HVN_VK_FORCE_GPU", "machine", "machine", 3},
	    {"file of 65,536 bytes", padded(small_json, 65536), {machine}, "HVN_VK_FORCE_GPU", "file", "file", 2},
	    {"not JSON", std::string("{\"HVN_VK_FORCE_GPU\":\"file\""), {machine}, "HVN_VK_FORCE_GPU", "machine", "machine", 3},
	    {"top level array", std::string("[{\"HVN_VK_FORCE_GPU\":\"file\"}]"), {}, "HVN_VK_FORCE_GPU", "(null)", "(null)", 0},
	    {"empty string member", std::string(R"({"HVN_VK_FORCE_GPU":""})"), {machine}, "HVN_VK_FORCE_GPU", "machine", "machine", 3},
	    {"boolean member", std::string(R"({"HVN_VK_FORCE_GPU":true})"), {}, "HVN_VK_FORCE_GPU", "(null)", "(null)", 0},
	    {"member name in other case", std::string(R"({"hvn_vk_force_gpu":"file"})"), {}, "HVN_VK_FORCE_GPU", "(null)", "(null)", 0},
	    {"long file value", "{\"HVN_VK_FORCE_GPU\":\"" + std::string(200, 'v') + "\"}", {}, "HVN_VK_FORCE_GPU",
	     std::string(63, 'v'), std::string(127, 'v'), 2},
	    {"only the six keys", std::string(R"({"HVN_NOT_A_LEVER":"file"})"),
	     {registry_value::sz(L"HVN_NOT_A_LEVER", L"machine")}, "HVN_NOT_A_LEVER", "(null)", "(null)", 0},
	    {"registry DWORD", std::nullopt, {registry_value::dword(L"HVN_VK_FORCE_GPU", 1)}, "HVN_VK_FORCE_GPU", "(null)", "(null)", 0},
	    {"registry REG_EXPAND_SZ", std::nullopt, {registry_value::sz(L"HVN_VK_FORCE_GPU", L"x", REG_EXPAND_SZ)},
	     "HVN_VK_FORCE_GPU", "(null)", "(null)", 0},
	    {"registry empty", std::nullopt, {registry_value::sz(L"HVN_VK_FORCE_GPU", L"")}, "HVN_VK_FORCE_GPU", "(null)", "(null)", 0},
	    {"registry 127 characters", std::nullopt, {registry_value::sz(L"HVN_VK_FORCE_GPU", std::wstring(127, L'r'))},
	     "HVN_VK_FORCE_GPU", std::string(63, 'r'), std::string(127, 'r'), 3},
	    {"registry 128 characters", std::nullopt, {registry_value::sz(L"HVN_VK_FORCE_GPU", std::wstring(128, L'r'))},
	     "HVN_VK_FORCE_GPU", "(null)", "(null)", 0},
	    {"registry 126 UTF-8 bytes", std::nullopt, {registry_value::sz(L"HVN_VK_FORCE_GPU", std::wstring(63, L'\u00e9'))},
	     "HVN_VK_FORCE_GPU", utf8_126.substr(0, 63), utf8_126, 3},
	    {"registry 128 UTF-8 bytes", std::nullopt, {registry_value::sz(L"HVN_VK_FORCE_GPU", std::wstring(64, L'\u00e9'))},
	     "HVN_VK_FORCE_GPU", "(null)", "(null)", 0},
	};
	// Each row runs its own child with no environment values, so only the file and the registry
	// decide, and both buffers must report the same source.
	for (const row &r : rows) {
		auto levers = run(r.json, r.registry, {});
		const lever_result &got = levers[r.key];
		EXPECT_EQ(got.value64, r.value64) << r.label;
		EXPECT_EQ(got.value256, r.value256) << r.label;
		EXPECT_EQ(got.source64, r.source) << r.label;
		EXPECT_EQ(got.source256, r.source) << r.label;
	}
}

TEST_F(SettingsStore, EveryKeyComesFromTheFile)
{
	// All six levers are set in one file, and each must come back with its letter and the file as
	// its source.
	auto levers = run(std::string(R"({"HVN_D3D_FORCE_GPU":"a","HVN_VK_FORCE_GPU":"b","HVN_WEAVE_ON_SCANOUT":"c",)"
	                              R"("HVN_WEAVE_REPAINT":"d","HVN_FRAME_WITNESS":"e","HVN_FRAME_STAGE_TIMING":"f"})"),
	                  {}, {});
	const char *expected[] = {"a", "b", "c", "d", "e", "f"};
	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(levers[lever_names[i]].value64, expected[i]) << lever_names[i];
		EXPECT_EQ(levers[lever_names[i]].source64, U_OPTION_SOURCE_USER_FILE) << lever_names[i];
	}
}

/*
 * The echo of every read, in a fresh process.
 */

class OptionEcho : public testing::Test
{
protected:
	local_app_data_follows_env follow_;
	temp_folder home_{"echo"};
};

TEST_F(OptionEcho, EveryGetterCallPrintsOneRawLine)
{
	// Each echo line is "NAME=result (raw text)", with (nil) for an unset variable. KVB_JSON_LOG
	// is removed, so its own echo reads FALSE.
	child_result r = run_child("echo_getters",
	                           {{"KVB_PRINT_OPTIONS", "1"},
	                            {"KVB_JSON_LOG", std::nullopt},
	                            {"HVN_T_BOOL", "yes"},
	                            {"HVN_T_TRI", "Auto"},
	                            {"HVN_T_NUM", "0x10"},
	                            {"HVN_T_FLOAT", "1.5"},
	                            {"HVN_T_LOG", "w"},
	                            {"HVN_T_STR", "hello"},
	                            {"HVN_T_UNSET", std::nullopt}},
	                           home_.path());
	ASSERT_EQ(r.exit_code, 0) << r.err;
	const std::string expected_lines[] = {
	    // The first echo goes through u_log, whose console printer reads the
	    // JSON switch: its echo comes first.
	    "KVB_JSON_LOG=FALSE (nil)",
	    "HVN_T_BOOL=TRUE (yes)",
	    "HVN_T_UNSET=TRUE (nil)",
	    "HVN_T_TRI=ON (Auto)",
	    "HVN_T_UNSET=AUTO (nil)",
	    "HVN_T_NUM=16 (0x10)",
	    "HVN_T_UNSET=-3 (nil)",
	    "HVN_T_FLOAT=1.500000 (1.5)",
	    "HVN_T_UNSET=2.500000 (nil)",
	    "HVN_T_LOG=warn (w)",
	    "HVN_T_UNSET=invalid (nil)",
	    "HVN_T_STR=hello (hello)",
	    "HVN_T_UNSET=fallback (nil)",
	    "HVN_T_UNSET=(null) (nil)",
	};
	std::string expected;
	for (const std::string &l : expected_lines) {
		expected += l + "\n";
	}
	// stderr must hold exactly these lines, in call order, with CRLF endings.
	EXPECT_EQ(r.err, crlf(expected));

	// The log file gets the same lines with the RAW tag and the getter's name.
	std::vector<std::string> files = home_.files("Halvorn");
	// The children run with home_ as their home, and the log is expected to be the only file under
	// its Halvorn folder.
	ASSERT_EQ(files.size(), 1u);
	std::string log = read_file(home_.path() + "\\Halvorn\\" + files[0]);
	const char *const names[] = {"debug_get_bool_option",     "debug_get_bool_option", "debug_get_bool_option",
	                             "debug_get_tristate_option", "debug_get_tristate_option",
	                             "debug_get_num_option",      "debug_get_num_option",  "debug_get_float_option",
	                             "debug_get_float_option",    "debug_get_log_option",  "debug_get_log_option",
	                             "debug_get_option",          "debug_get_option",      "debug_get_option"};
	// The sink runs before the console printer, so the file has the first
	// getter's line before the echo of the JSON switch.
	std::vector<std::string> file_lines(std::begin(expected_lines), std::end(expected_lines));
	std::swap(file_lines[0], file_lines[1]);
	std::vector<std::string> file_names(std::begin(names), std::end(names));
	std::vector<std::string> raw_lines;
	// Keeps only RAW-tagged lines and captures the function name and the text. The timestamp's
	// shape is matched but its value is not checked, and each line must end in "\r".
	static const std::regex raw_re(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[RAW  \] \[(\w+)\] (.*)\r$)");
	for (const std::string &line : split_lines(log)) {
		std::smatch m;
		if (std::regex_match(line, m, raw_re)) {
			raw_lines.push_back(std::string(m[1]) + " " + std::string(m[2]));
		}
	}
	// Exactly one RAW line per getter call, 14 in all.
	ASSERT_EQ(raw_lines.size(), std::size(expected_lines)) << log;
	for (size_t i = 0; i < raw_lines.size(); i++) {
		EXPECT_EQ(raw_lines[i], file_names[i] + " " + file_lines[i]) << "line " << i;
	}
}

TEST_F(OptionEcho, GlobalThresholdIsReadOnce)
{
	// With KVB_LOG=w, both reads print 3, and KVB_LOG is echoed only once, after the JSON switch's
	// echo.
	child_result r = run_child("global_level", {{"KVB_PRINT_OPTIONS", "1"}, {"KVB_LOG", "w"}}, home_.path());
	ASSERT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(r.out, crlf("3 3\n"));
	EXPECT_EQ(r.err, crlf("KVB_JSON_LOG=FALSE (nil)\nKVB_LOG=warn (w)\n"));

	// Unset KVB_LOG gives the same number as w, which the message names as the WARN default; TRACE
	// gives 0.
	child_result d = run_child("global_level", {{"KVB_LOG", std::nullopt}}, home_.path());
	EXPECT_EQ(d.out, crlf("3 3\n")) << "default WARN";
	child_result t = run_child("global_level", {{"KVB_LOG", "TRACE"}}, home_.path());
	EXPECT_EQ(t.out, crlf("0 0\n"));
	EXPECT_EQ(t.err, "") << "nothing echoed without KVB_PRINT_OPTIONS";
}

TEST_F(OptionEcho, JsonSwitchEchoPrintsAsText)
{
	child_result r = run_child("json_switch_echo", {{"KVB_PRINT_OPTIONS", "1"}, {"KVB_JSON_LOG", "1"}}, home_.path());
	ASSERT_EQ(r.exit_code, 0) << r.err;
	// With KVB_JSON_LOG=1, the echo of the switch is still plain text; only the warning logged
	// after it is a JSON object.
	EXPECT_EQ(r.err,
	          crlf("KVB_JSON_LOG=TRUE (1)\n{\"level\":\"warn\",\"file\":\"f.c\",\"func\":\"fn\",\"message\":\"hi\"}\n"));
}

} // namespace

int
main(int argc, char **argv)
{
	// Maps the scenario names passed to run_child to the child functions above; test_main receives
	// argc and argv together with this table.
	return test_main(argc, argv,
	                 {
	                     {"lookup_levers", child_lookup_levers},
	                     {"echo_getters", child_echo_getters},
	                     {"global_level", child_global_level},
	                     {"json_switch_echo", child_json_switch_echo},
	                 });
}

// Configuration folder, JSON getters and the runtime configuration file,
// each case in its own scratch %LOCALAPPDATA%.

#include "u_config_json.h"
#include "log_capture.h"
#include "child_process.h"
#include "u_file.h"
#include "u_file_logging.h"
#include "u_json.h"
#include "u_logging.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// The log of the running test (ConfigFolder's).
log_capture *g_log = nullptr;

// True only for an entry whose level and whole text both match; a substring does not count.
bool
logged(enum u_logging_level level, const std::string &text)
{
	for (const log_line &l : g_log->all()) {
		if (l.level == level && l.text == text) {
			return true;
		}
	}
	return false;
}

// One entry per line as "[level] text", attached to failed checks.
std::string
dump_log()
{
	std::string s;
	for (const log_line &l : g_log->all()) {
		s += "[" + std::to_string(l.level) + "] " + l.text + "\n";
	}
	return s;
}

// A fresh, empty %LOCALAPPDATA% for each test, and the log captured.
class ConfigFolder : public ::testing::Test
{
protected:
	// Scratch folder that stands in for %LOCALAPPDATA% during one test.
	std::string base;
	std::unique_ptr<log_capture> log;

	// Installs the log before anything can log, so logged() and dump_log() see every entry of the
	// test.
	void
	SetUp() override
	{
		log = std::make_unique<log_capture>();
		g_log = log.get();

		// Process ids come back in later runs: add the clock so that a folder
		// left by an earlier run is never reused.
		static int counter = 0;
		// The counter separates folders within one run, the clock separates runs that reuse a
		// process id.
		char tmp[MAX_PATH];
		GetTempPathA(MAX_PATH, tmp);
		LARGE_INTEGER now;
		QueryPerformanceCounter(&now);
		base = std::string(tmp) + "hvn-config-" + std::to_string(GetCurrentProcessId()) + "-" +
		       std::to_string(now.QuadPart) + "-" + std::to_string(counter++);
		// An ASSERT failure here only ends SetUp; the test body still runs with an unusable base.
		ASSERT_TRUE(CreateDirectoryA(base.c_str(), nullptr)) << base;
		// Set for the whole process, so every u_file and u_config_json call in the test resolves
		// paths under base.
		SetEnvironmentVariableA("LOCALAPPDATA", base.c_str());
	}

	void
	TearDown() override
	{
		// Cleared before the capture is destroyed so g_log never points at a freed object.
		g_log = nullptr;
		log.reset();
		std::error_code ec;
		// The error_code overload keeps a failed removal from throwing out of TearDown.
		std::filesystem::remove_all(base, ec);
	}

	std::string
	config_dir() const
	{
		return base + "\\pellux";
	}

	// CreateDirectoryA fails harmlessly when the folder exists; "wb" writes the bytes unchanged,
	// so an empty string makes an empty file.
	void
	write_config(const std::string &content, const char *name = "config_v0.json") const
	{
		CreateDirectoryA(config_dir().c_str(), nullptr);
		std::string path = config_dir() + "\\" + name;
		FILE *f = fopen(path.c_str(), "wb");
		ASSERT_NE(f, nullptr);
		fwrite(content.data(), 1, content.size(), f);
		fclose(f);
	}

	static bool
	folder_exists(const std::string &path)
	{
		// A missing path gives INVALID_FILE_ATTRIBUTES; a plain file has the attribute bits but no
		// directory bit.
		DWORD attr = GetFileAttributesA(path.c_str());
		return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
	}
};


/*
 *
 * u_file
 *
 */

TEST_F(ConfigFolder, PathsAreUnderLocalAppDataPellux)
{
	wchar_t wdir[MAX_PATH];
	// Returns the length of the wide path, zero on failure.
	size_t len = u_file_get_config_dir(wdir, MAX_PATH);
	EXPECT_GT(len, 0u);
	char narrow[MAX_PATH];
	// Narrowed with the ANSI code page so it compares with the std::string built from base.
	WideCharToMultiByte(CP_ACP, 0, wdir, -1, narrow, MAX_PATH, nullptr, nullptr);
	EXPECT_EQ(std::string(narrow), config_dir());

	char path[MAX_PATH];
	int ret = u_file_get_path_in_config_dir("imgui.ini", path, sizeof(path));
	std::string want = config_dir() + "\\imgui.ini";
	// The return value counts characters without the terminating zero.
	EXPECT_EQ(ret, (int)want.size());
	EXPECT_EQ(std::string(path), want);

	// snprintf semantics: cut, but the full length is returned.
	char small[8];
	EXPECT_EQ(u_file_get_path_in_config_dir("imgui.ini", small, sizeof(small)), (int)want.size());
	EXPECT_EQ(std::string(small), want.substr(0, 7));
}

TEST_F(ConfigFolder, NoLocalAppData)
{
	// A null value removes the variable rather than setting it empty.
	SetEnvironmentVariableA("LOCALAPPDATA", nullptr);
	// Prefilled so the check below proves the function clears the buffer on failure.
	wchar_t wdir[MAX_PATH] = L"x";
	EXPECT_EQ(u_file_get_config_dir(wdir, MAX_PATH), 0u);
	EXPECT_EQ(wdir[0], L'\0');
	char path[MAX_PATH];
	EXPECT_EQ(u_file_get_path_in_config_dir("a.json", path, sizeof(path)), -1);
	EXPECT_EQ(u_file_open_file_in_config_dir("a.json", "wb"), nullptr);

	u_config_json json = {};
	u_config_json_open_or_create_main_file(&json);
	EXPECT_FALSE(json.file_loaded);
	EXPECT_TRUE(logged(U_LOGGING_ERROR,
	                   "Could not load or create config file no LOCALAPPDATA env variable defined"))
	    << dump_log();
}

TEST_F(ConfigFolder, OpenCreatesMissingFoldersAndReadsBack)
{
	// Both separator kinds in one relative path; every missing folder on the way is created.
	FILE *f = u_file_open_file_in_config_dir("deep\\er/state.txt", "wb");
	ASSERT_NE(f, nullptr);
	fputs("hello", f);
	fclose(f);
	EXPECT_TRUE(folder_exists(config_dir() + "\\deep\\er"));

	f = u_file_open_file_in_config_dir("deep\\er/state.txt", "rb");
	ASSERT_NE(f, nullptr);
	// Moves the position one byte ahead; the full five bytes still come back, so
	// u_file_read_content reads from the start.
	fgetc(f); // Reading starts over from the beginning anyway.
	size_t size = 0;
	char *content = u_file_read_content(f, &size);
	fclose(f);
	ASSERT_NE(content, nullptr);
	EXPECT_EQ(size, 5u);
	EXPECT_STREQ(content, "hello");
	free(content);

	// A missing file opened for reading: the folder appears, the file does not.
	EXPECT_EQ(u_file_open_file_in_config_dir("other\\missing.json", "rb"), nullptr);
	// Opening for reading still creates the folders even though the open itself fails.
	EXPECT_TRUE(folder_exists(config_dir() + "\\other"));
}


/*
 *
 * u_json
 *
 */

TEST(Json, Getters)
{
	// "i" is an integer, used to show that u_json_get_float accepts it as well.
	cJSON *root = cJSON_Parse(R"({"n": 1.5, "s": "abc", "i": 7})");
	ASSERT_NE(root, nullptr);

	float f = -1.0f;
	EXPECT_TRUE(u_json_get_float(cJSON_GetObjectItem(root, "n"), &f));
	EXPECT_FLOAT_EQ(f, 1.5f);
	EXPECT_TRUE(u_json_get_float(cJSON_GetObjectItem(root, "i"), &f));
	EXPECT_FLOAT_EQ(f, 7.0f);
	// A string and a null item both give false.
	EXPECT_FALSE(u_json_get_float(cJSON_GetObjectItem(root, "s"), &f));
	EXPECT_FALSE(u_json_get_float(nullptr, &f));

	struct Case
	{
		const char *label;
		const char *key;
		size_t size;
		bool ok;
		const char *text;
	} cases[] = {
	    {"fits", "s", 8, true, "abc"},
	    {"exactly fits with its zero", "s", 4, true, "abc"},
	    {"needs the whole buffer: cut", "s", 3, false, "ab"},
	    {"not a string", "n", 8, false, ""},
	    {"missing", "x", 8, false, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		// Reset per row, so rows that expect "" show the getter left the buffer empty on failure.
		char buf[8] = "";
		EXPECT_EQ(u_json_get_string_into_array(cJSON_GetObjectItem(root, c.key), buf, c.size), c.ok);
		EXPECT_STREQ(buf, c.text);
	}
	cJSON_Delete(root);
}


/*
 *
 * config_v0.json: opening and the active configuration.
 *
 */

struct ActiveCase
{
	const char *label;
	const char *content; // nullptr: no file
	bool want_loaded;
	bool want_root;
	enum u_config_json_active_config want_active;
	enum u_logging_level log_level;
	const char *log_text;
};

// An empty or unparsable file still counts as loaded (want_loaded true) but leaves no root; only a
// missing file gives false.
const ActiveCase kActiveCases[] = {
    {"no file", nullptr, false, false, U_ACTIVE_CONFIG_NONE, U_LOGGING_INFO, "No config file was loaded!"},
    {"empty file", "", true, false, U_ACTIVE_CONFIG_NONE, U_LOGGING_ERROR,
     "Config file was loaded but JSON is not parsed!"},
    {"unparsable file", "{\"active\": ", true, false, U_ACTIVE_CONFIG_NONE, U_LOGGING_ERROR,
     "Config file was loaded but JSON is not parsed!"},
    {"tracking", R"({"active": "tracking"})", true, true, U_ACTIVE_CONFIG_TRACKING, U_LOGGING_ERROR, nullptr},
    {"remote", R"({"active": "remote"})", true, true, U_ACTIVE_CONFIG_REMOTE, U_LOGGING_ERROR, nullptr},
    {"none", R"({"active": "none"})", true, true, U_ACTIVE_CONFIG_NONE, U_LOGGING_ERROR, nullptr},
    {"unknown active config", R"({"active": "Tracking"})", true, true, U_ACTIVE_CONFIG_NONE, U_LOGGING_ERROR,
     "Unknown active config 'Tracking' from json."},
    {"active is not a string", R"({"active": 1})", true, true, U_ACTIVE_CONFIG_NONE, U_LOGGING_ERROR,
     "Failed to parse 'active'!"},
    {"no active key", R"({"tracking": {}})", true, true, U_ACTIVE_CONFIG_NONE, U_LOGGING_INFO,
     "JSON does not contain node 'active'!"},
};

TEST_F(ConfigFolder, ActiveConfiguration)
{
	for (const ActiveCase &c : kActiveCases) {
		SCOPED_TRACE(c.label);
		// Rebuilding the fixture gives each row a fresh folder and a fresh log inside one test.
		TearDown();
		SetUp();
		if (c.content != nullptr) {
			write_config(c.content);
		}

		u_config_json json = {};
		u_config_json_open_or_create_main_file(&json);
		EXPECT_EQ(json.file_loaded, c.want_loaded);
		EXPECT_EQ(json.root != nullptr, c.want_root);
		EXPECT_TRUE(folder_exists(config_dir()));

		// Starts at REMOTE so rows that expect NONE prove the getter wrote the value.
		enum u_config_json_active_config active = U_ACTIVE_CONFIG_REMOTE;
		u_config_json_get_active_with_override(&json, nullptr, &active);
		EXPECT_EQ(active, c.want_active);
		if (c.log_text != nullptr) {
			EXPECT_TRUE(logged(c.log_level, c.log_text)) << dump_log();
		} else {
			// Rows without log_text expect nothing logged at all; their log_level is unused.
			EXPECT_TRUE(g_log->all().empty()) << dump_log();
		}

		u_config_json_close(&json);
		// Close leaves the struct as if freshly zeroed: no root and file_loaded false.
		EXPECT_EQ(json.root, nullptr);
		EXPECT_FALSE(json.file_loaded);
	}
}

TEST_F(ConfigFolder, ParseErrorNamesFileAndContent)
{
	write_config("{oops");
	u_config_json json = {};
	u_config_json_open_or_create_main_file(&json);
	std::string path = config_dir() + "\\config_v0.json";
	// The message holds the full path, the raw content on its own line, then a line of seven '#'.
	EXPECT_TRUE(logged(U_LOGGING_ERROR, "Failed to parse JSON in '" + path + "':\n{oops\n#######")) << dump_log();
	u_config_json_close(&json);
}

TEST_F(ConfigFolder, OverrideOfTheActiveConfiguration)
{
	write_config(R"({"active": "none"})");
	u_config_json json = {};
	u_config_json_open_or_create_main_file(&json);

	enum u_config_json_active_config active = U_ACTIVE_CONFIG_NONE;
	// A valid override wins over "none" in the file.
	u_config_json_get_active_with_override(&json, "remote", &active);
	EXPECT_EQ(active, U_ACTIVE_CONFIG_REMOTE);

	// A text that names no configuration falls through to the file.
	u_config_json_close(&json);
	write_config(R"({"active": "tracking"})");
	u_config_json_open_or_create_main_file(&json);
	// Cleared so only entries from the lookup with "bogus" are matched.
	g_log->clear();
	u_config_json_get_active_with_override(&json, "bogus", &active);
	EXPECT_EQ(active, U_ACTIVE_CONFIG_TRACKING);
	EXPECT_TRUE(logged(U_LOGGING_ERROR, "Unknown active config 'bogus' from environment.")) << dump_log();
	u_config_json_close(&json);
}

// P_OVERRIDE_ACTIVE_CONFIG, read once per process.
TEST_F(ConfigFolder, OverrideFromEnvironment)
{
	// When in_fresh_process returns true this process stops here; the checks below run where
	// P_OVERRIDE_ACTIVE_CONFIG is "remote".
	if (hvn_test::in_fresh_process({{"P_OVERRIDE_ACTIVE_CONFIG", "remote"}})) {
		return;
	}
	write_config(R"({"active": "none"})");
	u_config_json json = {};
	u_config_json_open_or_create_main_file(&json);
	enum u_config_json_active_config active = U_ACTIVE_CONFIG_NONE;
	// No explicit override is passed, so the environment variable decides, over the file's "none".
	u_config_json_get_active(&json, &active);
	EXPECT_EQ(active, U_ACTIVE_CONFIG_REMOTE);
	u_config_json_close(&json);
}

// The override's case counts.
TEST_F(ConfigFolder, BadOverrideFromEnvironment)
{
	// Same pattern with "Remote", which differs from the known name only in case.
	if (hvn_test::in_fresh_process({{"P_OVERRIDE_ACTIVE_CONFIG", "Remote"}})) {
		return;
	}
	write_config(R"({"active": "tracking"})");
	u_config_json json = {};
	u_config_json_open_or_create_main_file(&json);
	enum u_config_json_active_config active = U_ACTIVE_CONFIG_NONE;
	u_config_json_get_active(&json, &active);
	// The unmatched environment text is logged and the file's "tracking" is used.
	EXPECT_EQ(active, U_ACTIVE_CONFIG_TRACKING);
	EXPECT_TRUE(logged(U_LOGGING_ERROR, "Unknown active config 'Remote' from environment.")) << dump_log();
	u_config_json_close(&json);
}


/*
 *
 * config_v0.json: tracking overrides.
 *
 */

const char *const kFullEntry = R"({
	"target_device_serial": "HEAD-1",
	"tracker_device_serial": "TRK-9",
	"type": "attached",
	"offset": {"orientation": {"x": 0, "y": 0.5, "z": 0, "w": 0.75}, "position": {"x": 1, "y": 2, "z": -3}},
	"kvb_input_name": "KVB_INPUT_GENERIC_TRACKER_POSE"
})";

// Wraps entries, already comma-separated, into a file whose active configuration is "tracking".
std::string
config_with(const std::string &entries)
{
	return R"({"active": "tracking", "tracking": {"tracking_overrides": [)" + entries + "]}}";
}

// extra is pasted before the closing brace, so it must start with a comma or be empty.
std::string
entry(const std::string &target, const std::string &tracker, const std::string &extra)
{
	return R"({"target_device_serial": ")" + target + R"(", "tracker_device_serial": ")" + tracker + "\"" +
	       extra + "}";
}

TEST_F(ConfigFolder, TrackingOverrideFields)
{
	write_config(config_with(std::string(kFullEntry) + "," +
	                         entry("A", "B", R"(, "type": "direct", "kvb_input_name": "no such input")")));
	u_config_json json = {};
	u_config_json_open_or_create_main_file(&json);

	u_config_json_tracking_override o[U_CONFIG_JSON_MAX_TRACKING_OVERRIDES] = {};
	// Any value but 2 afterwards shows the count was written.
	size_t count = 99;
	ASSERT_TRUE(u_config_json_get_tracking_overrides(&json, o, &count)) << dump_log();
	ASSERT_EQ(count, 2u);

	EXPECT_STREQ(o[0].target_device_serial, "HEAD-1");
	EXPECT_STREQ(o[0].tracker_device_serial, "TRK-9");
	EXPECT_EQ(o[0].type, U_CONFIG_JSON_TRACKING_OVERRIDE_ATTACHED);
	EXPECT_EQ(o[0].input_name, KVB_INPUT_GENERIC_TRACKER_POSE);
	EXPECT_FLOAT_EQ(o[0].offset.orientation.y, 0.5f);
	EXPECT_FLOAT_EQ(o[0].offset.orientation.w, 0.75f);
	EXPECT_FLOAT_EQ(o[0].offset.position.x, 1.0f);
	EXPECT_FLOAT_EQ(o[0].offset.position.y, 2.0f);
	EXPECT_FLOAT_EQ(o[0].offset.position.z, -3.0f);

	// Without "offset": identity orientation, zero position.
	EXPECT_EQ(o[1].type, U_CONFIG_JSON_TRACKING_OVERRIDE_DIRECT);
	// Fields after kFullEntry come from an entry without "offset", so these are defaults.
	EXPECT_FLOAT_EQ(o[1].offset.orientation.w, 1.0f);
	EXPECT_FLOAT_EQ(o[1].offset.orientation.x, 0.0f);
	EXPECT_FLOAT_EQ(o[1].offset.position.z, 0.0f);
	EXPECT_EQ(o[1].input_name, KVB_INPUT_GENERIC_TRACKER_POSE) << "unknown names give the fallback";
	u_config_json_close(&json);
}

TEST_F(ConfigFolder, TrackingOverrideInputName)
{
	// A known input name other than the fallback, to show that the name is really looked up.
	write_config(config_with(entry("A", "B", R"(, "type": "direct", "kvb_input_name": "KVB_INPUT_SIMPLE_GRIP_POSE")")));
	u_config_json json = {};
	u_config_json_open_or_create_main_file(&json);
	u_config_json_tracking_override o[U_CONFIG_JSON_MAX_TRACKING_OVERRIDES] = {};
	size_t count = 0;
	ASSERT_TRUE(u_config_json_get_tracking_overrides(&json, o, &count));
	ASSERT_EQ(count, 1u);
	EXPECT_EQ(o[0].input_name, KVB_INPUT_SIMPLE_GRIP_POSE);
	u_config_json_close(&json);
}

struct OverrideCase
{
	const char *label;
	std::string content;
	bool want_ok;
	// 77 is a sentinel: rows that expect it prove the getter leaves count untouched.
	size_t want_count; // 77: left alone
	enum u_logging_level log_level;
	const char *log_text;
};

TEST_F(ConfigFolder, TrackingOverrideTable)
{
	// Longer than the 256 characters the serial field takes, as the expected error states.
	const std::string long_serial(300, 'S');
	const OverrideCase cases[] = {
	    {"no tracking object", R"({"active": "none"})", false, 77, U_LOGGING_INFO,
	     "Config file does not contain tracking config"},
	    {"tracking is not an object", R"({"tracking": []})", false, 77, U_LOGGING_INFO,
	     "Config file does not contain tracking config"},
	    {"no overrides array", R"({"tracking": {}})", true, 0, U_LOGGING_INFO,
	     "JSON does not contain node 'tracking_overrides'!"},
	    {"second entry lacks the tracker serial",
	     config_with(entry("A", "B", R"(, "type": "direct")") +
	                 R"(, {"target_device_serial": "C", "type": "direct"})"),
	     false, 0, U_LOGGING_INFO, "JSON does not contain node 'tracker_device_serial'!"},
	    {"300-character serial", config_with(entry(long_serial, "B", R"(, "type": "direct")")), false, 0,
	     U_LOGGING_ERROR, "String size 300 is bigger than available 256"},
	    {"type missing", config_with(entry("A", "B", "")), false, 0, U_LOGGING_INFO,
	     "JSON does not contain node 'type'!"},
	    {"type not a string", config_with(entry("A", "B", R"(, "type": 1)")), false, 0, U_LOGGING_ERROR,
	     "Failed to parse 'type'!"},
	    {"offset without position",
	     config_with(entry("A", "B", R"(, "type": "direct", "offset": {"orientation": {"x":0,"y":0,"z":0,"w":1}})")),
	     false, 0, U_LOGGING_INFO, "JSON does not contain node 'position'!"},
	    {"offset number of the wrong type",
	     config_with(entry("A", "B",
	                       R"(, "type": "direct", "offset": {"orientation": {"x":0,"y":0,"z":"0","w":1}, "position": {"x":0,"y":0,"z":0}})")),
	     false, 0, U_LOGGING_ERROR, "Failed to parse 'z'!"},
	    {"unknown type text keeps the field", config_with(entry("A", "B", R"(, "type": "glued")")), true, 1,
	     U_LOGGING_INFO, "JSON does not contain node 'kvb_input_name'!"},
	};

	for (const OverrideCase &c : cases) {
		SCOPED_TRACE(c.label);
		TearDown();
		SetUp();
		write_config(c.content);
		u_config_json json = {};
		u_config_json_open_or_create_main_file(&json);

		u_config_json_tracking_override o[U_CONFIG_JSON_MAX_TRACKING_OVERRIDES] = {};
		// Seven is no type value; it survives only if the getter leaves type alone, as for
		// "glued".
		o[0].type = (enum u_config_json_tracking_override_type)7;
		// With no tracking object the count keeps 77; with one but a failing entry it becomes 0.
		size_t count = 77;
		EXPECT_EQ(u_config_json_get_tracking_overrides(&json, o, &count), c.want_ok);
		EXPECT_EQ(count, c.want_count);
		EXPECT_TRUE(logged(c.log_level, c.log_text)) << dump_log();
		// Only the "glued" row returns true with one entry.
		if (c.want_ok && c.want_count == 1) {
			EXPECT_EQ((int)o[0].type, 7);
		}
		u_config_json_close(&json);
	}
}

TEST_F(ConfigFolder, MoreOverridesThanTheArrayHolds)
{
	std::string entries;
	// Twenty entries, more than the array holds; the checks below assume it holds sixteen.
	for (int i = 0; i < 20; i++) {
		entries += (i ? "," : "") + entry("T" + std::to_string(i), "K", R"(, "type": "direct")");
	}
	write_config(config_with(entries));
	u_config_json json = {};
	u_config_json_open_or_create_main_file(&json);

	// One spare entry after the array catches a write past its end.
	u_config_json_tracking_override o[U_CONFIG_JSON_MAX_TRACKING_OVERRIDES + 1] = {};
	size_t count = 0;
	EXPECT_TRUE(u_config_json_get_tracking_overrides(&json, o, &count));
	// Extra entries are dropped and the call still succeeds.
	EXPECT_EQ(count, (size_t)U_CONFIG_JSON_MAX_TRACKING_OVERRIDES);
	EXPECT_STREQ(o[15].target_device_serial, "T15");
	// The spare element stays zeroed, so nothing was written past the array.
	EXPECT_STREQ(o[16].target_device_serial, "");
	u_config_json_close(&json);
}

TEST_F(ConfigFolder, NoConfigurationWithoutAFile)
{
	u_config_json json = {};
	u_config_json_open_or_create_main_file(&json);
	u_config_json_tracking_override o[U_CONFIG_JSON_MAX_TRACKING_OVERRIDES] = {};
	// With no file the getter fails and count keeps its value.
	size_t count = 5;
	EXPECT_FALSE(u_config_json_get_tracking_overrides(&json, o, &count));
	EXPECT_EQ(count, 5u);
	EXPECT_TRUE(logged(U_LOGGING_INFO, "No config file was loaded!"));
}

} // namespace

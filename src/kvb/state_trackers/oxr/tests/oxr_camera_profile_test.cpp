// Camera profiles: the lexical check, the parser's rules and refusals, files
// and the environment.
#include "oxr_camera_profile.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Values the parser gives for the ipd factor, convergence diopters and half-angle tangent when a
// profile names none of their keys, as the "{}" row shows.
constexpr float kDefaultIpd = 1.0f;
constexpr float kDefaultConv = 0.5f;
constexpr float kDefaultTan = 0.3249f;

// One parser row: the text, the canvas aspect handed to the parser, and either the exact refusal
// message or the profile it must produce.
struct parse_case
{
	const char *label;
	const char *text;
	float aspect;
	const char *message; // null: accepted
	oxr_camera_profile expected;
};

// Fields in the order the rows use: ipd, parallax, convergence in diopters, tangent of half the
// vertical field of view, metres-to-virtual scale.
oxr_camera_profile
profile(float ipd, float parallax, float conv, float tan_half, float m2v)
{
	return oxr_camera_profile{ipd, parallax, conv, tan_half, m2v};
}

oxr_camera_profile
defaults()
{
	// Parallax and metres-to-virtual both fall back to 1.
	return profile(kDefaultIpd, 1.0f, kDefaultConv, kDefaultTan, 1.0f);
}

TEST(CameraProfileParse, RulesAndRefusals)
{
	// Several causes share each of these four messages, so a row can check only the message text,
	// not which cause was hit.
	const char *conflict = "unknown, duplicate or conflicting camera profile key";
	const char *finite = "camera profile values must be finite numbers";
	const char *lexical = "invalid JSON number, control character or NUL escape";
	const char *not_object = "camera profile must be one JSON object";

	// The expected values trace the clamps. convergenceMeters 2 gives 1/2 = 0.5 diopters, and 0.01
	// m gives 100 diopters, cut to 20. Diopters below 0 become 0, ipdFactor is cut at 10000, and
	// parallax stops at 0. verticalFov 4 or 0 has its half-angle kept within 0.005..1.565 rad.
	// metersToVirtual at or below 0 falls back to 1 and is otherwise kept within 0.0001..100000.
	// renderedBaselineMeters 0.126 gives a scale of 2, twice a nominal 0.063 m.
	const parse_case cases[] = {
	    {"empty object", "{}", 1.0f, nullptr, defaults()},
	    {"convergence metres", "{\"convergenceMeters\": 2}", 1.0f, nullptr,
	     profile(1, 1, 0.5f, kDefaultTan, 1)},
	    {"convergence diopters above 20", "{\"convergenceDiopters\": 25}", 1.0f, nullptr,
	     profile(1, 1, 20.0f, kDefaultTan, 1)},
	    {"convergence metres tiny gives 20", "{\"convergenceMeters\": 0.01}", 1.0f, nullptr,
	     profile(1, 1, 20.0f, kDefaultTan, 1)},
	    {"convergence diopters negative", "{\"convergenceDiopters\": -1}", 1.0f, nullptr,
	     profile(1, 1, 0.0f, kDefaultTan, 1)},
	    {"ipd huge", "{\"ipdFactor\": 1e9}", 1.0f, nullptr, profile(10000, 1, kDefaultConv, kDefaultTan, 1)},
	    {"parallax negative", "{\"parallaxFactor\": -3}", 1.0f, nullptr, profile(1, 0, kDefaultConv, kDefaultTan, 1)},
	    {"vertical fov clamped high", "{\"verticalFov\": 4.0}", 1.0f, nullptr,
	     profile(1, 1, kDefaultConv, std::tan(1.565f), 1)},
	    {"vertical fov clamped low", "{\"verticalFov\": 0}", 1.0f, nullptr,
	     profile(1, 1, kDefaultConv, std::tan(0.005f), 1)},
	    {"vertical fov in range", "{\"verticalFov\": 1.0}", 1.0f, nullptr,
	     profile(1, 1, kDefaultConv, std::tan(0.5f), 1)},
	    // tan(v/2) = tan(h/2) / aspect = 1 / (16/9).
	    {"horizontal 90 on 16:9", "{\"horizontalFovDeg\": 90}", 16.0f / 9.0f, nullptr,
	     profile(1, 1, kDefaultConv, 0.5625f, 1)},
	    {"horizontal without canvas", "{\"horizontalFovDeg\": 90}", 0.0f,
	     "horizontalFovDeg needs valid canvas dimensions", {}},
	    {"horizontal with infinite aspect", "{\"horizontalFovDeg\": 90}", INFINITY,
	     "horizontalFovDeg needs valid canvas dimensions", {}},
	    {"horizontal 180", "{\"horizontalFovDeg\": 180}", 1.0f, "horizontalFovDeg must be between 0 and 180 degrees",
	     {}},
	    {"horizontal 0", "{\"horizontalFovDeg\": 0}", 1.0f, "horizontalFovDeg must be between 0 and 180 degrees", {}},
	    {"meters to virtual 0 is 1", "{\"metersToVirtual\": 0}", 1.0f, nullptr, defaults()},
	    {"meters to virtual negative is 1", "{\"metersToVirtual\": -5}", 1.0f, nullptr, defaults()},
	    {"meters to virtual huge", "{\"metersToVirtual\": 1e9}", 1.0f, nullptr,
	     profile(1, 1, kDefaultConv, kDefaultTan, 100000)},
	    {"meters to virtual tiny", "{\"metersToVirtual\": 1e-9}", 1.0f, nullptr,
	     profile(1, 1, kDefaultConv, kDefaultTan, 0.0001f)},
	    {"baseline twice the nominal ipd", "{\"renderedBaselineMeters\": 0.126}", 1.0f, nullptr,
	     profile(1, 1, kDefaultConv, kDefaultTan, 2)},
	    {"all five", "{\"ipdFactor\":0.5,\"parallaxFactor\":2,\"convergenceDiopters\":1,\"verticalFov\":1,"
	                 "\"metersToVirtual\":3}",
	     1.0f, nullptr, profile(0.5f, 2, 1, std::tan(0.5f), 3)},
	    {"both fov keys", "{\"verticalFov\": 0.6, \"horizontalFovDeg\": 90}", 1.0f, conflict, {}},
	    {"both scale keys", "{\"metersToVirtual\": 2, \"renderedBaselineMeters\": 0.1}", 1.0f, conflict, {}},
	    {"both convergence keys", "{\"convergenceMeters\": 2, \"convergenceDiopters\": 1}", 1.0f, conflict, {}},
	    {"same key twice", "{\"ipdFactor\": 1, \"ipdFactor\": 2}", 1.0f, conflict, {}},
	    {"keys are case-sensitive", "{\"IpdFactor\": 1}", 1.0f, conflict, {}},
	    {"unknown key", "{\"fov\": 1}", 1.0f, conflict, {}},
	    {"string value", "{\"ipdFactor\": \"1\"}", 1.0f, finite, {}},
	    {"null value", "{\"ipdFactor\": null}", 1.0f, finite, {}},
	    {"overflowing number", "{\"ipdFactor\": 1e999}", 1.0f, finite, {}},
	    {"convergence metres zero", "{\"convergenceMeters\": 0}", 1.0f, "convergenceMeters must be positive", {}},
	    {"baseline negative", "{\"renderedBaselineMeters\": -0.1}", 1.0f, "renderedBaselineMeters must be positive",
	     {}},
	    {"leading plus", "{\"ipdFactor\": +1}", 1.0f, lexical, {}},
	    {"NUL escape in key", "{\"ipd\\u0000Factor\": 1}", 1.0f, lexical, {}},
	    {"array", "[1]", 1.0f, not_object, {}},
	    {"two objects", "{} {}", 1.0f, not_object, {}},
	    {"empty text", "", 1.0f, not_object, {}},
	    {"unclosed object", "{\"ipdFactor\": 1", 1.0f, not_object, {}},
	};

	for (const parse_case &c : cases) {
		SCOPED_TRACE(c.label);
		// The -7 and "untouched" sentinels show whether the parser wrote its outputs: accepted
		// text must clear the message to "", and a refusal must leave the profile as it was.
		oxr_camera_profile out = profile(-7, -7, -7, -7, -7);
		char message[160] = "untouched";
		bool ok = legacy_camera_profile_parse(c.text, c.aspect, &out, message, sizeof(message));
		if (c.message == nullptr) {
			ASSERT_TRUE(ok) << message;
			EXPECT_STREQ(message, "");
			EXPECT_FLOAT_EQ(out.ipd_factor, c.expected.ipd_factor);
			EXPECT_FLOAT_EQ(out.parallax_factor, c.expected.parallax_factor);
			EXPECT_FLOAT_EQ(out.convergence_diopters, c.expected.convergence_diopters);
			// The tangent gets a relative tolerance because expected values such as tan(1.565) are
			// large and computed in float.
			EXPECT_NEAR(out.half_tan_vfov, c.expected.half_tan_vfov, 1e-5f * std::fabs(c.expected.half_tan_vfov));
			EXPECT_FLOAT_EQ(out.meters_to_virtual, c.expected.meters_to_virtual);
		} else {
			EXPECT_FALSE(ok);
			EXPECT_STREQ(message, c.message);
			EXPECT_FLOAT_EQ(out.ipd_factor, -7.0f) << "a refused profile must not be written";
		}
	}
}

// The text limit is 65536 bytes; a null text and a text one byte over share the same message.
TEST(CameraProfileParse, SizeLimit)
{
	oxr_camera_profile out{};
	char message[160];

	EXPECT_FALSE(legacy_camera_profile_parse(nullptr, 1.0f, &out, message, sizeof(message)));
	EXPECT_STREQ(message, "missing or oversized camera profile");

	std::string exact = "{\"ipdFactor\": 2}";
	// Pads with trailing spaces to exactly 65536 bytes, which still parses because white space may
	// follow the object.
	exact.append(65536 - exact.size(), ' ');
	EXPECT_TRUE(legacy_camera_profile_parse(exact.c_str(), 1.0f, &out, message, sizeof(message))) << message;
	EXPECT_FLOAT_EQ(out.ipd_factor, 2.0f);

	std::string over = exact + " ";
	EXPECT_FALSE(legacy_camera_profile_parse(over.c_str(), 1.0f, &out, message, sizeof(message)));
	EXPECT_STREQ(message, "missing or oversized camera profile");
}

// The lexical check judges tokens only, not structure: an array and a true literal pass here,
// although the parser refuses an array as not one object.
TEST(CameraProfileJson, LexicalCheck)
{
	const struct
	{
		const char *text;
		bool ok;
	} cases[] = {
	    {"{\"a\": -0.5e+3}", true},
	    {"{\"a\": 0}", true},
	    {"{\"a\": 12.25E-2}", true},
	    {"[1,2,3]", true},
	    {"{\"a\":\t1\r\n}", true},
	    {"\"\\u0041\\n\\\"\"", true},
	    {"{\"a\": true}", true},
	    {"+1", false},
	    {".5", false},
	    {"01", false},
	    {"1.", false},
	    {"1.e3", false},
	    {"1e", false},
	    {"1e+", false},
	    {"-", false},
	    {"-a", false},
	    {"1x", false},
	    {"\"\\u004\"", false},
	    {"\"\\u00G1\"", false},
	    {"\"\\u0000\"", false},
	    {"\"abc", false},
	    {"\"abc\\", false},
	    {"\"a\tb\"", false},
	    {"{\x01}", false},
	    {"{\x7f}", false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(legacy_camera_profile_json_ok(c.text), c.ok) << "text: " << c.text;
	}
}

/*
 *
 * Files and environment.
 *
 */

std::wstring
wide(const std::string &utf8)
{
	wchar_t w[MAX_PATH * 2];
	// The -1 length converts the terminator too; the buffer holds at most MAX_PATH * 2 wide
	// characters.
	MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w, MAX_PATH * 2);
	return w;
}

// Folders and files under the temporary folder, removed again at the end.
struct scratch
{
	std::vector<std::wstring> dirs;
	std::vector<std::wstring> files;

	~scratch()
	{
		// Files go first, then folders in reverse creation order, because RemoveDirectoryW removes
		// only empty folders and subfolders are created after their parents.
		for (const std::wstring &f : files) {
			DeleteFileW(f.c_str());
		}
		for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
			RemoveDirectoryW(it->c_str());
		}
	}

	std::string
	folder(const std::string &under_temp)
	{
		wchar_t base[MAX_PATH];
		// GetTempPathW ends the path with a backslash, so under_temp is appended directly.
		GetTempPathW(MAX_PATH, base);
		char utf8[MAX_PATH * 3];
		WideCharToMultiByte(CP_UTF8, 0, base, -1, utf8, sizeof(utf8), nullptr, nullptr);
		// The process id keeps folders of test processes running at the same time apart.
		std::string dir = std::string(utf8) + under_temp + std::to_string(GetCurrentProcessId());
		return subfolder(dir);
	}

	std::string
	subfolder(const std::string &dir)
	{
		CreateDirectoryW(wide(dir).c_str(), nullptr);
		// The folder is recorded for removal whether or not CreateDirectoryW created it.
		dirs.push_back(wide(dir));
		return dir;
	}

	void
	write(const std::string &path, const std::string &bytes)
	{
		// Binary mode writes NUL bytes and newlines unchanged; the path is recorded only after a
		// successful open, since ASSERT_NE returns from this function on failure.
		FILE *f = _wfopen(wide(path).c_str(), L"wb");
		ASSERT_NE(f, nullptr) << path;
		fwrite(bytes.data(), 1, bytes.size(), f);
		fclose(f);
		files.push_back(wide(path));
	}
};

// Expected return of legacy_camera_profile_read: 1 for a profile found, 0 for none, -1 for a
// refusal with a message.
struct read_case
{
	const char *label;
	const char *exe;            // null: none
	bool use_folder;            // pass the test folder
	std::string inline_or_path; // "" for none
	int expected;
	const char *message; // expected message for -1
	float ipd;           // expected ipd factor for 1
};

TEST(CameraProfileRead, SourcesAndRefusals)
{
	// A folder name outside ASCII checks the UTF-8 to UTF-16 path conversion.
	scratch tmp;
	// The literal is split so the \xB3 escape does not take the following 'f' as another hex
	// digit.
	std::string folder = tmp.folder("pr\xC3\xB3" "files");
	tmp.write(folder + "/app.exe.json", "{\"ipdFactor\": 0.25}");
	std::string exact = "{\"ipdFactor\": 3}";
	// Newline padding to exactly 65536 bytes, the largest file accepted; over.exe.json adds one
	// byte.
	exact.append(65536 - exact.size(), '\n');
	tmp.write(folder + "/exact.exe.json", exact);
	tmp.write(folder + "/over.exe.json", exact + " ");
	// The length 17 keeps the literal's terminating NUL as the file's last byte.
	tmp.write(folder + "/zero.exe.json", std::string("{\"ipdFactor\": 1}\0", 17));
	tmp.write(folder + "/bad.exe.json", "{\"ipdFactor\": +1}");

	const std::string long_path(8192, 'a');
	// The folder plus long_name is 8192 characters before the separator and suffix, so the path is
	// refused as too long even though the name is a plain basename.
	const std::string long_name(8192 - folder.size(), 'n');

	// Inline JSON after leading white space wins over the folder's app.exe.json (4, not 0.25).
	// Other text is taken as a file path. An executable name must be a basename, not "..".
	const read_case cases[] = {
	    {"file in folder", "app.exe", true, "", 1, nullptr, 0.25f},
	    {"exactly 65536 bytes", "exact.exe", true, "", 1, nullptr, 3.0f},
	    {"65537 bytes", "over.exe", true, "", -1, "camera profile file is oversized or contains invalid bytes", 0},
	    {"NUL byte", "zero.exe", true, "", -1, "camera profile file is oversized or contains invalid bytes", 0},
	    {"refused content", "bad.exe", true, "", -1, "invalid JSON number, control character or NUL escape", 0},
	    {"no file for this executable", "other.exe", true, "", 0, nullptr, 0},
	    {"no folder", "app.exe", false, "", 0, nullptr, 0},
	    {"no executable name", nullptr, true, "", 0, nullptr, 0},
	    {"name with backslash", "a\\app.exe", true, "", -1, "camera profile needs an executable basename", 0},
	    {"name with slash", "a/app.exe", true, "", -1, "camera profile needs an executable basename", 0},
	    {"name dot dot", "..", true, "", -1, "camera profile needs an executable basename", 0},
	    {"folder path too long", long_name.c_str(), true, "", -1, "camera profile path is too long", 0},
	    {"inline JSON after white space", "app.exe", true, " \t\n{\"ipdFactor\": 4}", 1, nullptr, 4.0f},
	    {"inline JSON refused", nullptr, false, "{\"ipdFactor\": \"x\"}", -1,
	     "camera profile values must be finite numbers", 0},
	    {"explicit path", nullptr, false, folder + "/app.exe.json", 1, nullptr, 0.25f},
	    {"explicit path missing", nullptr, false, folder + "/missing.json", -1, "cannot read camera profile file", 0},
	    {"explicit path too long", nullptr, false, long_path, -1, "camera profile path is too long", 0},
	};

	for (const read_case &c : cases) {
		SCOPED_TRACE(c.label);
		oxr_camera_profile out{};
		char message[160] = "";
		// An empty inline_or_path is passed as null, and so is the folder when use_folder is
		// false.
		int ret = legacy_camera_profile_read(c.exe, c.use_folder ? folder.c_str() : nullptr,
		                                     c.inline_or_path.empty() ? nullptr : c.inline_or_path.c_str(), 1.0f,
		                                     &out, message, sizeof(message));
		EXPECT_EQ(ret, c.expected);
		if (c.expected == -1) {
			EXPECT_STREQ(message, c.message);
		} else if (c.expected == 1) {
			EXPECT_FLOAT_EQ(out.ipd_factor, c.ipd);
		} else {
			EXPECT_STREQ(message, "") << "no profile is not a refusal";
		}
	}
}

// The executable of this test, as the loader names the profile after it.
constexpr const char *kExeName = "test_oxr_views.exe";

// Saves ProgramData on entry; on exit it restores ProgramData and removes HVN_LEGACY_CAMERA_RIG,
// so these load tests do not leak either variable into later tests.
struct env_guard
{
	env_guard()
	{
		GetEnvironmentVariableW(L"ProgramData", saved, MAX_PATH);
	}
	~env_guard()
	{
		SetEnvironmentVariableW(L"HVN_LEGACY_CAMERA_RIG", nullptr);
		SetEnvironmentVariableW(L"ProgramData", saved);
	}
	wchar_t saved[MAX_PATH] = {};
};

void
set_env(const wchar_t *name, const std::string &utf8)
{
	// Sets a variable from UTF-8 text through the UTF-16 API.
	SetEnvironmentVariableW(name, wide(utf8).c_str());
}

TEST(CameraProfileLoad, EnvironmentThenProgramData)
{
	env_guard guard;
	scratch tmp;
	std::string program_data = tmp.folder("pdata");
	// The profiles live in <ProgramData>/Halvorn/app-profiles; each level is registered so scratch
	// removes them innermost first.
	tmp.subfolder(program_data + "/Halvorn");
	std::string profiles = tmp.subfolder(program_data + "/Halvorn/app-profiles");
	std::string empty_data = tmp.folder("pempty");

	oxr_camera_profile out{};
	char message[160];

	// Nothing anywhere: no profile and no message.
	SetEnvironmentVariableW(L"HVN_LEGACY_CAMERA_RIG", nullptr);
	set_env(L"ProgramData", empty_data);
	message[0] = '\0';
	// 0 means no profile, and the message stays empty.
	EXPECT_EQ(legacy_camera_profile_load(1.0f, &out, message, sizeof(message)), 0);
	EXPECT_STREQ(message, "");

	// An unset and an empty ProgramData both give no profile rather than a refusal.
	SetEnvironmentVariableW(L"ProgramData", nullptr);
	EXPECT_EQ(legacy_camera_profile_load(1.0f, &out, message, sizeof(message)), 0);
	SetEnvironmentVariableW(L"ProgramData", L"");
	EXPECT_EQ(legacy_camera_profile_load(1.0f, &out, message, sizeof(message)), 0);

	// The profile named after this executable.
	tmp.write(profiles + "/" + kExeName, "{\"parallaxFactor\": 0.5}");
	// Both names exist, and the expected 0.75 shows that the file ending in .json is the one read.
	tmp.write(profiles + "/" + kExeName + ".json", "{\"parallaxFactor\": 0.75}");
	set_env(L"ProgramData", program_data);
	ASSERT_EQ(legacy_camera_profile_load(1.0f, &out, message, sizeof(message)), 1) << message;
	EXPECT_FLOAT_EQ(out.parallax_factor, 0.75f);

	// The environment wins: inline JSON, then a path.
	SetEnvironmentVariableW(L"HVN_LEGACY_CAMERA_RIG", L"  {\"convergenceMeters\": 4}");
	// convergenceMeters 4 gives 1/4 = 0.25 diopters, and parallax back at its default 1 shows the
	// ProgramData file is not merged in.
	ASSERT_EQ(legacy_camera_profile_load(1.0f, &out, message, sizeof(message)), 1) << message;
	EXPECT_FLOAT_EQ(out.convergence_diopters, 0.25f);
	EXPECT_FLOAT_EQ(out.parallax_factor, 1.0f);

	std::string path = empty_data + "/rig.json";
	tmp.write(path, "{\"ipdFactor\": 0.125}");
	// The same variable can hold a file path instead of JSON.
	set_env(L"HVN_LEGACY_CAMERA_RIG", path);
	ASSERT_EQ(legacy_camera_profile_load(1.0f, &out, message, sizeof(message)), 1) << message;
	EXPECT_FLOAT_EQ(out.ipd_factor, 0.125f);

	set_env(L"HVN_LEGACY_CAMERA_RIG", empty_data + "/none.json");
	// A missing file named by the variable is a refusal; it does not fall back to the ProgramData
	// file that still exists.
	EXPECT_EQ(legacy_camera_profile_load(1.0f, &out, message, sizeof(message)), -1);
	EXPECT_STREQ(message, "cannot read camera profile file");

	// A lone surrogate is not valid UTF-16.
	SetEnvironmentVariableW(L"HVN_LEGACY_CAMERA_RIG", L"{\xD800}");
	EXPECT_EQ(legacy_camera_profile_load(1.0f, &out, message, sizeof(message)), -1);
	EXPECT_STREQ(message, "HVN_LEGACY_CAMERA_RIG could not be read within the supported size/encoding");
}

TEST(CameraProfileLoad, GetenvLimits)
{
	env_guard guard;
	char out[64];
	// é is one UTF-16 unit but two UTF-8 bytes, so "café" needs 5 bytes plus the terminator, 6 in
	// all.
	SetEnvironmentVariableW(L"HVN_LEGACY_CAMERA_RIG", L"caf\x00E9");
	ASSERT_TRUE(legacy_camera_profile_getenv("HVN_LEGACY_CAMERA_RIG", out, sizeof(out)));
	EXPECT_STREQ(out, "caf\xC3\xA9");
	EXPECT_FALSE(legacy_camera_profile_getenv("HVN_LEGACY_CAMERA_RIG", out, 5)) << "needs 6 bytes";

	SetEnvironmentVariableW(L"HVN_LEGACY_CAMERA_RIG", nullptr);
	// An unset variable still succeeds and yields an empty string.
	ASSERT_TRUE(legacy_camera_profile_getenv("HVN_LEGACY_CAMERA_RIG", out, sizeof(out)));
	EXPECT_STREQ(out, "");
}

} // namespace

// The settings file and the tray's menu, without the service: the file in
// a folder of the test's own, the menu as the list the tray turns into a
// popup menu.
#include "service_settings.h"
#include "service_tray.h"
#include "service_test_support.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void
write_file(const std::string &path, const std::string &bytes)
{
	// Binary mode writes the bytes unchanged, so the padded cases land on disk at exactly their
	// size; trunc replaces whatever an earlier case left.
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << bytes;
}

// Returns the whole file as raw bytes, so the checks see the saved text exactly as written.
std::string
read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// A JSON object of exactly size bytes that sets the mode to "enable".
std::string
padded_enable(size_t size)
{
	// The head is 32 characters and the tail 2, so size must be at least 34; padded_enable(65536)
	// pads with 65,502 'x' characters.
	std::string head = "{\"workspace\": \"enable\", \"pad\": \"";
	std::string tail = "\"}";
	return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// One row of the load table; binary is the expected workspace_binary, or nullptr for the row that
// checks the cut to 259 characters instead.
struct load_case
{
	const char *label;
	std::string content; // no file when "<none>"
	service_workspace_mode mode;
	bool start_on_login;
	const char *binary;
};

TEST(ServiceSettingsFile, LoadTable)
{
	// Every failure (no file, empty, too large, malformed, not an object) falls back to auto,
	// start_on_login true and an empty binary, while a wrong type or unknown value costs only its
	// own key.
	const std::vector<load_case> cases = {
	    {"missing file", "<none>", SERVICE_WORKSPACE_AUTO, true, ""},
	    {"0 bytes", "", SERVICE_WORKSPACE_AUTO, true, ""},
	    {"1 byte", "{", SERVICE_WORKSPACE_AUTO, true, ""},
	    {"65,536 bytes is read", padded_enable(65536), SERVICE_WORKSPACE_ENABLE, true, ""},
	    {"65,537 bytes is ignored", padded_enable(65537), SERVICE_WORKSPACE_AUTO, true, ""},
	    {"all keys", R"({"workspace":"disable","workspace_binary":"acme","start_on_login":false})",
	     SERVICE_WORKSPACE_DISABLE, false, "acme"},
	    {"enable", R"({"workspace":"enable"})", SERVICE_WORKSPACE_ENABLE, true, ""},
	    {"capital Enable reads as auto", R"({"workspace":"Enable","start_on_login":false})", SERVICE_WORKSPACE_AUTO,
	     false, ""},
	    {"unknown mode reads as auto", R"({"workspace":"sometimes"})", SERVICE_WORKSPACE_AUTO, true, ""},
	    {"wrong types keep their defaults", R"({"workspace":1,"workspace_binary":true,"start_on_login":"no"})",
	     SERVICE_WORKSPACE_AUTO, true, ""},
	    {"one wrong type, the others taken", R"({"workspace":"disable","start_on_login":0,"workspace_binary":"x"})",
	     SERVICE_WORKSPACE_DISABLE, true, "x"},
	    {"malformed JSON keeps every default", R"({"workspace":"disable","start_on_login":false)",
	     SERVICE_WORKSPACE_AUTO, true, ""},
	    {"not an object", R"(["disable"])", SERVICE_WORKSPACE_AUTO, true, ""},
	    {"long binary is cut to 259", "{\"workspace_binary\":\"" + std::string(300, 'b') + "\"}",
	     SERVICE_WORKSPACE_AUTO, true, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		hvn_test::temp_folder dir("svcjson");
		if (c.content != "<none>") {
			write_file(dir.path() + "\\service.json", c.content);
		}
		service_settings s;
		// Filling the struct with 0x5a first makes any field the loader leaves unset show up as a
		// mismatch instead of passing by matching zero.
		std::memset(&s, 0x5a, sizeof(s));
		service_settings_load_from(dir.path().c_str(), &s);
		EXPECT_EQ(s.workspace_mode, c.mode);
		EXPECT_EQ(s.start_on_login, c.start_on_login);
		if (c.binary != nullptr) {
			EXPECT_STREQ(s.workspace_binary, c.binary);
		} else {
			// The 300 'b' characters come back as their first 259.
			EXPECT_EQ(std::string(s.workspace_binary), std::string(259, 'b'));
		}
	}
}

TEST(ServiceSettingsFile, SaveWritesAllThreeKeysInOrder)
{
	hvn_test::temp_folder dir("svcjson");
	const std::string folder = dir.path() + "\\Halvorn";
	// The folder does not exist yet and the file held one key only.
	service_settings s;
	// The first load reads from a folder that does not exist yet; then the folder is made and
	// holds a file with start_on_login only.
	service_settings_load_from(folder.c_str(), &s);
	ASSERT_TRUE(CreateDirectoryA(folder.c_str(), NULL));
	write_file(folder + "\\service.json", R"({"start_on_login":false})");
	service_settings_load_from(folder.c_str(), &s);
	ASSERT_FALSE(s.start_on_login);
	s.workspace_mode = SERVICE_WORKSPACE_DISABLE;
	// The saved file must hold all three keys, including workspace_binary, which the loaded file
	// never had.
	ASSERT_TRUE(service_settings_save_to(folder.c_str(), &s));

	const std::string text = read_file(folder + "\\service.json");
	// Comparing the keys' offsets checks their order: workspace, then workspace_binary, then
	// start_on_login.
	const size_t mode = text.find("\"workspace\":");
	const size_t binary = text.find("\"workspace_binary\":");
	const size_t login = text.find("\"start_on_login\":");
	ASSERT_NE(mode, std::string::npos) << text;
	ASSERT_NE(binary, std::string::npos) << text;
	ASSERT_NE(login, std::string::npos) << text;
	EXPECT_LT(mode, binary);
	EXPECT_LT(binary, login);
	EXPECT_NE(text.find('\n'), std::string::npos) << "formatted, one key per line: " << text;

	// The round trip keeps start_on_login false from the first file and the empty binary.
	service_settings back;
	service_settings_load_from(folder.c_str(), &back);
	EXPECT_EQ(back.workspace_mode, SERVICE_WORKSPACE_DISABLE);
	EXPECT_FALSE(back.start_on_login);
	EXPECT_STREQ(back.workspace_binary, "");
}

TEST(ServiceSettingsFile, SaveCreatesTheFolderAndRoundTrips)
{
	hvn_test::temp_folder dir("svcjson");
	const std::string folder = dir.path() + "\\Halvorn";
	// All three modes are saved into the same folder; the first save has to create it.
	const service_workspace_mode modes[] = {SERVICE_WORKSPACE_ENABLE, SERVICE_WORKSPACE_DISABLE, SERVICE_WORKSPACE_AUTO};
	for (service_workspace_mode mode : modes) {
		SCOPED_TRACE(service_workspace_mode_name(mode));
		service_settings s;
		service_settings_defaults(&s);
		s.workspace_mode = mode;
		// Backslashes and quotes in the path must be escaped in the JSON for the round trip to
		// give the same string back.
		std::snprintf(s.workspace_binary, sizeof(s.workspace_binary), "C:\\Tools\\ctl \"x\".exe");
		ASSERT_TRUE(service_settings_save_to(folder.c_str(), &s));
		service_settings back;
		service_settings_load_from(folder.c_str(), &back);
		EXPECT_EQ(back.workspace_mode, mode);
		EXPECT_STREQ(back.workspace_binary, s.workspace_binary);
	}
}

/*
 * The menu.
 */

workspace_controller_info
controller(const char *name, std::vector<std::pair<const char *, const char *>> actions)
{
	// Each record gets the same id and binary; only the display name and actions vary between
	// cases.
	workspace_controller_info c{};
	std::snprintf(c.id, sizeof(c.id), "acme");
	std::snprintf(c.binary, sizeof(c.binary), "C:\\acme\\ctl.exe");
	std::snprintf(c.display_name, sizeof(c.display_name), "%s", name);
	for (const auto &[label, type] : actions) {
		// Actions past WORKSPACE_MAX_ACTIONS are dropped here, so the builder never sees more than
		// the record holds.
		if (c.action_count == WORKSPACE_MAX_ACTIONS) {
			break;
		}
		// snprintf with 128 and 32 keeps at most 127 label and 31 type characters plus the
		// terminator.
		std::snprintf(c.actions[c.action_count].label, 128, "%s", label);
		std::snprintf(c.actions[c.action_count].type, 32, "%s", type);
		c.action_count++;
	}
	return c;
}

// The menu as one line per entry: "-" separator, "[" title / "]" submenu,
// "id text" with " *" when checked and " (radio)".
std::string
describe(const service_menu &m)
{
	std::string out;
	for (uint32_t i = 0; i < m.count; i++) {
		const service_menu_entry &e = m.entries[i];
		char text[512];
		// The entry's wide text is turned into UTF-8 so the expected strings can be written as
		// plain literals.
		WideCharToMultiByte(CP_UTF8, 0, e.text, -1, text, sizeof(text), NULL, NULL);
		switch (e.kind) {
		case SERVICE_MENU_SEPARATOR: out += "-\n"; break;
		case SERVICE_MENU_SUBMENU_BEGIN: out += std::string("[") + text + "\n"; break;
		case SERVICE_MENU_SUBMENU_END: out += "]\n"; break;
		case SERVICE_MENU_ITEM:
			// An item reads like "1012 Auto * (radio)": id, text, then the checked and radio
			// marks.
			out += std::to_string(e.id) + " " + text + (e.checked ? " *" : "") + (e.radio ? " (radio)" : "") + "\n";
			break;
		}
	}
	return out;
}

// Every menu ends with the login toggle and Exit; the toggle is checked because the table builds
// with start_on_login true.
const char *const kTail = "-\n1030 Start on Windows login *\n-\n1001 Exit Halvorn Service\n";

struct menu_case
{
	const char *label;
	bool has_controller;
	workspace_controller_info c;
	service_workspace_mode mode;
	bool panel;
	std::string expected;
};

TEST(ServiceTrayMenu, BuilderTable)
{
	// 0xff and 0xfe never occur in UTF-8, so these labels cannot be converted.
	const char *bad_utf8 = "\xff\xfe bad";
	// The radio group's ids are 1010 Enable, 1011 Disable and 1012 Auto, listed as Enable, Auto,
	// Disable. Lifecycle and controller actions take 1040 plus their index, so a skipped label
	// leaves a gap (1041 Two). A menu with no usable action falls back to the radio group, and an
	// empty or unconvertible name reads "Workspace Controller".
	const std::vector<menu_case> cases = {
	    {"no controller, no panel", false, {}, SERVICE_WORKSPACE_AUTO, false, kTail},
	    {"panel present", false, {}, SERVICE_WORKSPACE_AUTO, true,
	     std::string("1002 Halvorn Control Panel\n-\n") + kTail},
	    {"no actions: the radio group, auto checked", true, controller("Acme Desk", {}), SERVICE_WORKSPACE_AUTO, false,
	     std::string("[Acme Desk\n1010 Enable (radio)\n1012 Auto * (radio)\n1011 Disable (radio)\n]\n") + kTail},
	    {"only unconvertible labels and a separator: the radio group", true,
	     controller("Acme Desk", {{bad_utf8, "controller:a"}, {"", "separator"}, {bad_utf8, "lifecycle:enable"}}),
	     SERVICE_WORKSPACE_DISABLE, false,
	     std::string("[Acme Desk\n1010 Enable (radio)\n1012 Auto (radio)\n1011 Disable * (radio)\n]\n") + kTail},
	    {"lifecycle items checked by the mode", true,
	     controller("Acme Desk", {{"On", "lifecycle:enable"},
	                              {"Hotkey", "lifecycle:auto"},
	                              {"Off", "lifecycle:disable"},
	                              {"", "separator"},
	                              {"Recenter", "controller:recenter"}}),
	     SERVICE_WORKSPACE_ENABLE, false,
	     std::string("[Acme Desk\n1040 On *\n1041 Hotkey\n1042 Off\n-\n1044 Recenter\n]\n") + kTail},
	    {"an unconvertible label is skipped, ids keep their index", true,
	     controller("", {{bad_utf8, "controller:a"}, {"Two", "controller:b"}}), SERVICE_WORKSPACE_AUTO, false,
	     std::string("[Workspace Controller\n1041 Two\n]\n") + kTail},
	    {"unconvertible display name", true, controller(bad_utf8, {{"One", "lifecycle:auto"}}), SERVICE_WORKSPACE_AUTO,
	     false, std::string("[Workspace Controller\n1040 One *\n]\n") + kTail},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		service_menu m;
		// Without a controller, nullptr is passed and the row's record goes unused.
		service_tray_build_menu(c.has_controller ? &c.c : nullptr, c.mode, true, c.panel, &m);
		EXPECT_EQ(describe(m), c.expected);
	}
}

TEST(ServiceTrayMenu, SixteenActionsFillIds1040To1055)
{
	std::vector<std::pair<const char *, const char *>> actions;
	// The labels are static so the pointers stored in actions stay valid while the record is
	// built.
	static char labels[17][8];
	for (int i = 0; i < 17; i++) {
		std::snprintf(labels[i], sizeof(labels[i]), "A%d", i);
		actions.push_back({labels[i], "controller:x"});
	}
	// The record holds at most 16: the 17th never reaches the menu.
	workspace_controller_info c = controller("Acme", actions);
	ASSERT_EQ(c.action_count, 16u);
	service_menu m;
	// Built with start_on_login false, so 1030 appears without the " *" mark.
	service_tray_build_menu(&c, SERVICE_WORKSPACE_AUTO, false, false, &m);
	std::string d = describe(m);
	// The 16th action, index 15, takes id 1040 + 15 = 1055, and no id beyond it appears.
	EXPECT_NE(d.find("1055 A15\n"), std::string::npos) << d;
	EXPECT_EQ(d.find("1056"), std::string::npos) << d;
	EXPECT_NE(d.find("1030 Start on Windows login\n"), std::string::npos) << d;

	// The popup menu of the list has the submenu with its 16 items.
	HMENU menu = service_tray_create_menu(&m);
	ASSERT_NE(menu, nullptr);
	// With no panel entry, the controller's submenu is the popup's first item.
	HMENU sub = GetSubMenu(menu, 0);
	ASSERT_NE(sub, nullptr);
	EXPECT_EQ(GetMenuItemCount(sub), 16);
	EXPECT_EQ(GetMenuItemID(sub, 15), 1055u);
	DestroyMenu(menu);
}

TEST(ServiceTrayMenu, LifecycleActionTypes)
{
	// Only the exact lowercase "lifecycle:" forms parse; the failing rows expect the starting AUTO
	// value.
	struct
	{
		const char *type;
		bool ok;
		service_workspace_mode mode;
	} cases[] = {
	    {"lifecycle:enable", true, SERVICE_WORKSPACE_ENABLE},
	    {"lifecycle:auto", true, SERVICE_WORKSPACE_AUTO},
	    {"lifecycle:disable", true, SERVICE_WORKSPACE_DISABLE},
	    {"lifecycle:Enable", false, SERVICE_WORKSPACE_AUTO},
	    {"lifecycle:", false, SERVICE_WORKSPACE_AUTO},
	    {"controller:enable", false, SERVICE_WORKSPACE_AUTO},
	    {"", false, SERVICE_WORKSPACE_AUTO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		service_workspace_mode mode = SERVICE_WORKSPACE_AUTO;
		EXPECT_EQ(service_tray_parse_lifecycle_action(c.type, &mode), c.ok);
		EXPECT_EQ(mode, c.mode);
	}
}

TEST(ServiceTray, IconFollowsTheUserTheme)
{
	const wchar_t *key_path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
	HKEY key;
	ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key_path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL), ERROR_SUCCESS);
	DWORD old = 0;
	DWORD old_type = 0;
	DWORD old_size = sizeof(old);
	// The user's current value is saved here so it can be put back after the cases overwrite it.
	const bool had = RegQueryValueExW(key, L"SystemUsesLightTheme", NULL, &old_type, (BYTE *)&old, &old_size) ==
	                 ERROR_SUCCESS;
	const struct
	{
		const char *label;
		int value; // -1: missing, -2: a text
		int icon;
	} cases[] = {{"light", 1, 102}, {"dark", 0, 101}, {"missing", -1, 102}, {"of another type", -2, 102}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Deleting the value before each case leaves the "missing" row with no value at all.
		RegDeleteValueW(key, L"SystemUsesLightTheme");
		if (c.value >= 0) {
			DWORD v = (DWORD)c.value;
			RegSetValueExW(key, L"SystemUsesLightTheme", 0, REG_DWORD, (const BYTE *)&v, sizeof(v));
		} else if (c.value == -2) {
			// L"0" takes 4 bytes: the '0' and the terminator, 2 bytes each.
			RegSetValueExW(key, L"SystemUsesLightTheme", 0, REG_SZ, (const BYTE *)L"0", 4);
		}
		EXPECT_EQ(service_tray_theme_icon_id(), c.icon);
	}
	// The value is put back with its old type and size, or left deleted if there was none.
	RegDeleteValueW(key, L"SystemUsesLightTheme");
	if (had) {
		RegSetValueExW(key, L"SystemUsesLightTheme", 0, old_type, (const BYTE *)&old, old_size);
	}
	RegCloseKey(key);
}

/*
 * The tray's commands, on a real tray window.
 */

std::mutex g_reported_lock;
// The tray thread appends through on_settings while the test thread reads, so every access takes
// g_reported_lock.
std::vector<service_settings> g_reported;
std::atomic<int> g_exits{0};

void
on_settings(const service_settings *s)
{
	std::lock_guard<std::mutex> lock(g_reported_lock);
	g_reported.push_back(*s);
}

void
on_exit_item()
{
	g_exits++;
}

size_t
reported_count()
{
	std::lock_guard<std::mutex> lock(g_reported_lock);
	return g_reported.size();
}

TEST(ServiceTray, CommandsSaveTheSettingsThenReportThem)
{
	hvn_test::temp_folder local("traylocal");
	hvn_test::local_app_data_follows_env follows;
	// When in_fresh_process returns true, the fresh process with LOCALAPPDATA set to local has run
	// the rest of this test; this branch checks the file it left, which holds the last step's
	// values.
	if (hvn_test::in_fresh_process({{"LOCALAPPDATA", local.path()}})) {
		// What the tray in the fresh process left in its user's folder.
		service_settings s;
		service_settings_load_from((local.path() + "\\Halvorn").c_str(), &s);
		EXPECT_EQ(s.workspace_mode, SERVICE_WORKSPACE_DISABLE);
		EXPECT_FALSE(s.start_on_login);
		return;
	}
	char folder[MAX_PATH * 3];
	ASSERT_TRUE(service_settings_folder(folder, sizeof(folder)));
	service_settings start;
	service_settings_defaults(&start);
	// The tray starts from the defaults, so the first step's start_on_login is still true.
	ASSERT_TRUE(service_tray_start(on_exit_item, on_settings, &start));
	HWND tray = service_tray_get_window();
	ASSERT_NE(tray, nullptr);
	wchar_t cls[64] = {0};
	GetClassNameW(tray, cls, 64);
	EXPECT_STREQ(cls, L"HalvornServiceTray");

	const struct
	{
		WPARAM id;
		service_workspace_mode mode;
		bool login;
	} steps[] = {
	    {SERVICE_TRAY_CMD_ENABLE, SERVICE_WORKSPACE_ENABLE, true},
	    {SERVICE_TRAY_CMD_START_ON_LOGIN, SERVICE_WORKSPACE_ENABLE, false},
	    {SERVICE_TRAY_CMD_AUTO, SERVICE_WORKSPACE_AUTO, false},
	    {SERVICE_TRAY_CMD_DISABLE, SERVICE_WORKSPACE_DISABLE, false},
	};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		SCOPED_TRACE(steps[i].id);
		ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, steps[i].id, 0));
		// Step i waits for its own report, the (i+1)th, before checking it.
		ASSERT_TRUE(wait_until([&] { return reported_count() >= i + 1; }));
		std::lock_guard<std::mutex> lock(g_reported_lock);
		EXPECT_EQ(g_reported[i].workspace_mode, steps[i].mode);
		EXPECT_EQ(g_reported[i].start_on_login, steps[i].login);
		// Saved before it was reported.
		service_settings saved;
		// Reading the file after the report shows the save came before the callback.
		service_settings_load_from(folder, &saved);
		EXPECT_EQ(saved.workspace_mode, steps[i].mode);
		EXPECT_EQ(saved.start_on_login, steps[i].login);
	}
	// An action id without a controller does nothing.
	PostMessageW(tray, WM_COMMAND, SERVICE_TRAY_CMD_ACTION_FIRST, 0);

	ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, SERVICE_TRAY_CMD_EXIT, 0));
	// Exit ends the tray thread, so the window handle goes back to null and the exit callback runs
	// once.
	EXPECT_TRUE(wait_until([] { return service_tray_get_window() == nullptr; })) << "the tray thread goes on";
	EXPECT_EQ(g_exits.load(), 1);
	EXPECT_EQ(reported_count(), 4u);
	service_tray_stop();
}

} // namespace

int
main(int argc, char **argv)
{
	// No child scenarios are registered: the fresh process runs this test itself.
	return hvn_test::test_main(argc, argv, {});
}

// The orchestrator's decisions without processes: restart delays on a fake
// clock, the hotkey's decision, and which paths name the same program.
#include "service_orchestrator.h"
#include "service_orchestrator_rules.h"
#include "service_paths.h"

#include "kvb_instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct backoff_case
{
	const char *label;
	std::vector<int64_t> lives_ms;    // one controller life after another
	std::vector<int64_t> expected_ms; // the delay after each (-1: give up)
};

TEST(ServiceBackoff, DelaysAfterEachLife)
{
	// These rows show the default policy. A life of 10000 ms or more restarts at once and clears
	// the count, while 9999 ms is short. Short lives wait 1000, 2000, 4000 and 8000 ms, and the
	// fifth short life in a row returns -1.
	const std::vector<backoff_case> cases = {
	    {"a long life restarts at once", {10000, 60000, 3600000}, {0, 0, 0}},
	    {"short lives double from 1 s, the fifth gives up", {0, 100, 9999, 5000, 1}, {1000, 2000, 4000, 8000, -1}},
	    {"a long life resets the count", {500, 500, 500, 10000, 500, 500}, {1000, 2000, 4000, 0, 1000, 2000}},
	    {"just under the long-life mark is short", {9999}, {1000}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Zeroed state is a fresh count, and the same b carries the count from one call to the
		// next.
		service_backoff b{};
		for (size_t i = 0; i < c.lives_ms.size(); i++) {
			EXPECT_EQ(service_backoff_after_exit(&b, &service_backoff_default_policy, c.lives_ms[i]), c.expected_ms[i])
			    << "life " << i;
		}
	}
}

TEST(ServiceBackoff, DelayIsCappedBeforeGivingUp)
{
	// Lives of 10 ms are all short. Doubling from 1000 would reach 64000 at the seventh life,
	// which the cap holds at 60000, and the tenth short life gives up.
	const service_backoff_policy policy = {.base_ms = 1000, .max_ms = 60000, .long_life_ms = 10000, .give_up_after = 10};
	const int64_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, -1};
	service_backoff b{};
	for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); i++) {
		EXPECT_EQ(service_backoff_after_exit(&b, &policy, 10), expected[i]) << "life " << i;
	}
}

struct hotkey_case
{
	const char *label;
	service_hotkey_input in;
	service_hotkey_decision expected;
};

service_hotkey_input
ctrl_space()
{
	// in{} leaves every other key and state flag false, so the baseline is a bare Ctrl+Space key
	// down.
	service_hotkey_input in{};
	in.vk = VK_SPACE;
	in.key_down = true;
	in.ctrl = true;
	return in;
}

template <typename F>
service_hotkey_input
with(F change)
{
	// Each row changes one thing from the baseline, so a changed decision is owed to that one
	// change.
	service_hotkey_input in = ctrl_space();
	change(in);
	return in;
}

TEST(ServiceHotkey, DecisionTable)
{
	using in_t = service_hotkey_input;
	// Only the bare baseline is swallowed. Any added modifier, a key up, another key, a running
	// controller, an existing shell mutex or an active IME lets the key pass.
	const std::vector<hotkey_case> cases = {
	    {"Ctrl+Space, nothing else: swallowed and posted", ctrl_space(), SERVICE_HOTKEY_SWALLOW_AND_POST},
	    {"key up", with([](in_t &i) { i.key_down = false; }), SERVICE_HOTKEY_PASS},
	    {"another key", with([](in_t &i) { i.vk = 'A'; }), SERVICE_HOTKEY_PASS},
	    {"Space without Ctrl", with([](in_t &i) { i.ctrl = false; }), SERVICE_HOTKEY_PASS},
	    {"with Shift", with([](in_t &i) { i.shift = true; }), SERVICE_HOTKEY_PASS},
	    {"with Alt", with([](in_t &i) { i.alt = true; }), SERVICE_HOTKEY_PASS},
	    {"with left Win", with([](in_t &i) { i.lwin = true; }), SERVICE_HOTKEY_PASS},
	    {"with right Win", with([](in_t &i) { i.rwin = true; }), SERVICE_HOTKEY_PASS},
	    {"controller running", with([](in_t &i) { i.controller_running = true; }), SERVICE_HOTKEY_PASS},
	    {"shell mutex exists", with([](in_t &i) { i.shell_mutex_exists = true; }), SERVICE_HOTKEY_PASS},
	    {"IME in front", with([](in_t &i) { i.ime_active = true; }), SERVICE_HOTKEY_PASS},
	    {"IME and Shift", with([](in_t &i) { i.ime_active = i.shift = true; }), SERVICE_HOTKEY_PASS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(service_hotkey_decide(&c.in), c.expected);
	}
}

std::string
own_folder()
{
	char folder[MAX_PATH * 3];
	EXPECT_TRUE(service_path_own_folder(folder, sizeof(folder)));
	return folder;
}

struct path_case
{
	const char *label;
	std::string a;
	std::string b;
	bool same;
};

TEST(ServicePaths, SameFileTable)
{
	// Paths are the same only when they name the same absolute path once case, separators and dot
	// dot are normalized. A longer name, another folder, or a relative or empty path never
	// matches, even against an identical string.
	const std::vector<path_case> cases = {
	    {"identical", "C:\\Acme\\ctl.exe", "C:\\Acme\\ctl.exe", true},
	    {"case", "C:\\ACME\\CTL.EXE", "c:\\acme\\ctl.exe", true},
	    {"slashes", "C:/Acme/ctl.exe", "C:\\Acme\\ctl.exe", true},
	    {"dot dot resolved", "C:\\Acme\\bin\\..\\ctl.exe", "C:\\Acme\\ctl.exe", true},
	    {"dot dot elsewhere", "C:\\Acme\\..\\Other\\ctl.exe", "C:\\Acme\\ctl.exe", false},
	    {"same name, other folder", "C:\\Temp\\ctl.exe", "C:\\Acme\\ctl.exe", false},
	    {"prefix is not the same", "C:\\Acme\\ctl.exe.bak", "C:\\Acme\\ctl.exe", false},
	    {"relative", "ctl.exe", "ctl.exe", false},
	    {"empty", "", "", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(service_path_same_file(c.a.c_str(), c.b.c_str()), c.same);
	}
}

TEST(ServicePaths, InstallFolderTable)
{
	const std::string own = own_folder();
	// parent and name build a sibling folder whose name starts with this folder's name, for the
	// look-alike case.
	const std::string parent = own.substr(0, own.find_last_of('\\'));
	const std::string name = own.substr(own.find_last_of('\\') + 1);
	std::string upper = own;
	for (char &ch : upper) {
		ch = (char)toupper((unsigned char)ch);
	}
	std::string slashed = own;
	for (char &ch : slashed) {
		ch = ch == '\\' ? '/' : ch;
	}
	// Only a file directly in the service's own folder counts. A subfolder, a path leading out
	// through dot dot, the folder itself or a relative path does not.
	const std::vector<path_case> cases = {
	    {"a program beside the service", own + "\\halvorn-cli.exe", "", true},
	    {"case", upper + "\\HALVORN-CLI.EXE", "", true},
	    {"slashes", slashed + "/halvorn-cli.exe", "", true},
	    {"dot dot back in", own + "\\sub\\..\\halvorn-cli.exe", "", true},
	    {"dot dot out of it", own + "\\..\\halvorn-cli.exe", "", false},
	    {"a look-alike folder", parent + "\\" + name + "X\\halvorn-cli.exe", "", false},
	    {"a subfolder", own + "\\sub\\halvorn-cli.exe", "", false},
	    {"the folder itself with a trailing slash", own + "\\", "", false},
	    {"relative", "halvorn-cli.exe", "", false},
	    {"empty", "", "", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label + std::string(": ") + c.a);
		EXPECT_EQ(service_is_install_dir_binary(c.a.c_str()), c.same);
		// For the diag class, client verification must give the same answer as the folder test.
		EXPECT_EQ(service_verify_client_class(1234, c.a.c_str(), IPC_CLIENT_CLASS_DIAG), c.same);
	}
	// Other classes are never verified by the folder.
	EXPECT_FALSE(service_verify_client_class(1234, (own + "\\halvorn-cli.exe").c_str(), IPC_CLIENT_CLASS_APP));
	EXPECT_FALSE(service_verify_client_class(1234, (own + "\\halvorn-cli.exe").c_str(), IPC_CLIENT_CLASS_PROVIDER_HOST));
}

} // namespace

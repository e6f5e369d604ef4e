// The orchestrator in this process with the test workspace controller
// (hvn_test_workspace_controller, copied into folders of the test's own and
// registered in the test prefix's HKLM): starting, restarting, stopping,
// actions and the hotkey's messages on a real tray window.
#include "service_orchestrator.h"
#include "service_tray.h"
#include "service_test_support.h"

#include "child_process.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A copy of the test controller in a folder of its own (with a space in its
// name), with its behaviour file.
struct controller_copy
{
	// The temporary folder that holds the copy; it is removed only after the destructor's body has
	// swept the copy's processes, because members are destroyed after that body runs.
	hvn_test::temp_folder dir;
	std::string folder;
	std::string exe;

	controller_copy(const char *tag, const std::string &config) : dir(tag)
	{
		// Each copy gets its own "with space" subfolder, so every path the orchestrator builds or
		// quotes contains a space, and the behaviour file lands beside the exe.
		folder = dir.path() + "\\with space";
		CreateDirectoryA(folder.c_str(), NULL);
		exe = folder + "\\ctl.exe";
		EXPECT_TRUE(CopyFileA((test_folder() + "\\hvn_test_workspace_controller.exe").c_str(), exe.c_str(), FALSE));
		std::ofstream(folder + "\\controller.cfg") << config;
	}
	~controller_copy()
	{
		// Whatever still runs from here goes before its folder does.
		service_orchestrator_sweep_binary(exe.c_str());
	}

	// Reads controller.log again on each call, so a poll sees the lines written since the last
	// one; a log that does not exist yet gives an empty list.
	std::vector<std::string> log() const
	{
		std::vector<std::string> lines;
		std::ifstream f(folder + "\\controller.log");
		for (std::string line; std::getline(f, line);) {
			lines.push_back(line);
		}
		return lines;
	}
	std::string log_text() const
	{
		std::string text;
		for (const auto &l : log()) {
			text += l + "\n";
		}
		return text;
	}
	// Counts lines whose arguments equal args exactly, not lines that only begin with them. For
	// "[--service-managed]" (19 characters), the line "pid=5 args=[--service-managed]" has "
	// args=" at 5, and 5 + 6 + 19 = 30 is its length, so it counts; a line with anything after the
	// brackets does not.
	size_t starts_with(const std::string &args) const
	{
		size_t n = 0;
		for (const auto &l : log()) {
			n += l.find(" args=" + args) != std::string::npos && l.size() == l.find(" args=") + 6 + args.size();
		}
		return n;
	}
	// Started by the test itself, not by the service.
	HANDLE start_directly() const
	{
		STARTUPINFOA si = {sizeof(si)};
		PROCESS_INFORMATION pi = {};
		// CreateProcessA may write into the command line, so it gets the std::string's writable
		// buffer rather than a literal.
		std::string cmd = "\"" + exe + "\"";
		if (!CreateProcessA(exe.c_str(), cmd.data(), NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi)) {
			return NULL;
		}
		CloseHandle(pi.hThread);
		return pi.hProcess;
	}
};

// A wait with a zero timeout does not block: WAIT_TIMEOUT means the process handle is not
// signalled yet, so the process still runs.
bool
alive(HANDLE process)
{
	return WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

// Full image path of pid, or "" when the process cannot be opened or the query fails; len goes in
// as the buffer size and comes back as the length.
std::string
image_of(DWORD pid)
{
	HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
	if (h == NULL) {
		return "";
	}
	char path[MAX_PATH * 2];
	DWORD len = sizeof(path);
	std::string out = QueryFullProcessImageNameA(h, 0, path, &len) ? path : "";
	CloseHandle(h);
	return out;
}

// Default settings with only the mode and the binary replaced; snprintf truncates an overlong
// binary and always ends it with a terminator.
service_settings
settings(service_workspace_mode mode, const std::string &binary = "")
{
	service_settings s;
	service_settings_defaults(&s);
	s.workspace_mode = mode;
	std::snprintf(s.workspace_binary, sizeof(s.workspace_binary), "%s", binary.c_str());
	return s;
}

// Runs the orchestrator for one test and stops it at the end.
struct orchestrator_run
{
	// The destructor also clears any backoff policy a test installed, so a fast policy does not
	// carry into the next test.
	explicit orchestrator_run(const service_settings &s) { service_orchestrator_start(&s); }
	~orchestrator_run()
	{
		service_orchestrator_stop();
		service_orchestrator_set_backoff_policy(NULL);
	}
};

uint32_t
spawned()
{
	// 0 means no controller is spawned and managed right now; the tests poll this value.
	return service_orchestrator_get_spawned_controller_pid();
}

TEST(WorkspaceOrchestrator, EnableStartsTheControllerAndAKilledOneComesBack)
{
	workspace_registry reg;
	controller_copy ctl("orch", "exit=never");
	reg.add_controller("acme", ctl.exe);
	log_capture log;
	{
		orchestrator_run run(settings(SERVICE_WORKSPACE_ENABLE));
		ASSERT_TRUE(wait_until([] { return spawned() != 0; })) << "never started";
		const DWORD first = spawned();
		ASSERT_TRUE(wait_until([&] { return ctl.starts_with("[--service-managed]") == 1; }));
		EXPECT_TRUE(service_orchestrator_is_controller_binary(image_of(first).c_str())) << image_of(first);
		EXPECT_EQ(log.count_containing("Launched workspace controller (PID " + std::to_string(first) + ")"), 1u);

		// The kill goes through a handle that is waited on, so the controller has really exited
		// before the test looks for a new pid.
		HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first);
		ASSERT_NE(h, nullptr);
		TerminateProcess(h, 9);
		WaitForSingleObject(h, 5000);
		CloseHandle(h);
		ASSERT_TRUE(wait_until([&] { return spawned() != 0 && spawned() != first; })) << "not restarted";
		EXPECT_TRUE(wait_until([&] { return ctl.starts_with("[--service-managed]") == 2; }));
		EXPECT_EQ(log.count_containing("Workspace controller process exited"), 1u);
		EXPECT_EQ(log.count_containing("Restarted workspace controller (Enable mode)"), 1u);
		// The killed controller lived only briefly, so the restart waits 1000 ms instead of
		// following at once.
		EXPECT_EQ(log.count_containing("restarting in 1000 ms"), 1u) << "a short life waits first";
	}
	// Stopping the orchestrator ends the controller.
	EXPECT_EQ(spawned(), 0u);
	// After the stop, no process started from this copy is left for the sweep to find.
	EXPECT_EQ(service_orchestrator_sweep_binary(ctl.exe.c_str()), 0u);
}

// unrelated runs a file of the same name from another folder; stray runs the registered copy but
// was started by the test. Disable must end the spawned controller and the stray, and leave
// unrelated running.
TEST(WorkspaceOrchestrator, DisableEndsItsControllersAndSparesASameNamedProgram)
{
	workspace_registry reg;
	controller_copy ctl("orch", "exit=never");
	controller_copy other("orchother", "exit=never");
	reg.add_controller("acme", ctl.exe);
	HANDLE unrelated = other.start_directly();
	HANDLE stray = ctl.start_directly();
	ASSERT_NE(unrelated, nullptr);
	ASSERT_NE(stray, nullptr);
	log_capture log;
	{
		orchestrator_run run(settings(SERVICE_WORKSPACE_ENABLE));
		ASSERT_TRUE(wait_until([] { return spawned() != 0; }));
		HANDLE mine = OpenProcess(SYNCHRONIZE, FALSE, spawned());
		ASSERT_NE(mine, nullptr);

		service_settings off = settings(SERVICE_WORKSPACE_DISABLE);
		service_orchestrator_settings_changed(&off);
		EXPECT_EQ(WaitForSingleObject(mine, 10000), WAIT_OBJECT_0) << "the spawned controller still runs";
		EXPECT_EQ(WaitForSingleObject(stray, 10000), WAIT_OBJECT_0) << "the stray instance still runs";
		// The count is one because only the stray is swept; the spawned controller is ended on its
		// own path and logged as terminated.
		ASSERT_TRUE(wait_until([&] { return log.count_containing("Swept 1 stray 'ctl.exe' instance(s)") == 1; }));
		EXPECT_EQ(spawned(), 0u);
		EXPECT_TRUE(alive(unrelated)) << "a same-named program elsewhere was ended";
		EXPECT_EQ(log.count_containing("Terminated workspace controller (Disable mode)"), 1u);
		EXPECT_EQ(log.count_containing("taskkill"), 0u);
		// Disabled, it stays down.
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		EXPECT_EQ(spawned(), 0u);
		CloseHandle(mine);
	}
	// The orchestrator leaves unrelated alone, so the test ends it itself.
	TerminateProcess(unrelated, 0);
	WaitForSingleObject(unrelated, 5000);
	CloseHandle(unrelated);
	CloseHandle(stray);
}

TEST(WorkspaceOrchestrator, ActionsRunWithTheirNameAsOneArgument)
{
	workspace_registry reg;
	controller_copy ctl("orch", "exit=now");
	reg.add_controller("acme", ctl.exe);
	log_capture log;
	// In Disable mode nothing is managed; actions need only a registered controller, which
	// has_controller reports.
	orchestrator_run run(settings(SERVICE_WORKSPACE_DISABLE));
	ASSERT_TRUE(wait_until([] { return service_orchestrator_has_controller(); }));

	const struct
	{
		const char *name;
		const char *args;
	} cases[] = {
	    {"recenter", "[--workspace-action] [recenter]"},
	    {"two words", "[--workspace-action] [two words]"},
	    {"say \"hi\"\\", "[--workspace-action] [say \"hi\"\\]"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		service_orchestrator_dispatch_controller_action(c.name);
		EXPECT_TRUE(wait_until([&] { return ctl.starts_with(c.args) == 1; })) << ctl.log_text();
		EXPECT_EQ(log.count_containing(std::string("Dispatched controller action: ") + ctl.exe + " --workspace-action " +
		                               c.name),
		          1u);
	}
	// An empty name is refused and logged, and nothing is started.
	service_orchestrator_dispatch_controller_action("");
	EXPECT_EQ(log.count_containing("dispatch_controller_action: empty action name"), 1u);
	EXPECT_EQ(spawned(), 0u) << "an action is no managed controller";
}

TEST(WorkspaceOrchestrator, AControllerThatKeepsDyingIsGivenUpOnUntilEnabledAgain)
{
	workspace_registry reg;
	controller_copy ctl("orch", "exit=now");
	reg.add_controller("acme", ctl.exe);
	log_capture log;
	// With exit=now every start dies at once, so after give_up_after = 5 starts the orchestrator
	// stops trying; the 500 ms sleep below is longer than max_ms, so any further restart would be
	// seen.
	const service_backoff_policy fast = {.base_ms = 50, .max_ms = 400, .long_life_ms = 10000, .give_up_after = 5};
	service_orchestrator_set_backoff_policy(&fast);
	orchestrator_run run(settings(SERVICE_WORKSPACE_ENABLE));
	ASSERT_TRUE(wait_until([&] { return log.count_containing("not restarting until the mode is applied again") == 1; }));
	EXPECT_EQ(ctl.starts_with("[--service-managed]"), 5u);
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	EXPECT_EQ(ctl.starts_with("[--service-managed]"), 5u) << "restarted after giving up";

	// Enable chosen again re-arms it.
	service_settings on = settings(SERVICE_WORKSPACE_ENABLE);
	// Applying the Enable mode again resets the give-up state, so a sixth start follows.
	service_orchestrator_settings_changed(&on);
	EXPECT_TRUE(wait_until([&] { return ctl.starts_with("[--service-managed]") >= 6; }));
}

TEST(WorkspaceOrchestrator, AQuotedDevelopmentPathIsNeverStarted)
{
	workspace_registry reg;
	controller_copy ctl("orch", "exit=never");
	// With the development override allowed, a binary path that carries a quote and an extra
	// switch must be refused before anything is launched; an empty controller log shows the copy
	// never ran.
	reg.set_dword("", "AllowDevOverride", 1);
	log_capture log;
	orchestrator_run run(settings(SERVICE_WORKSPACE_ENABLE, ctl.exe + "\" --evil"));
	ASSERT_TRUE(wait_until([&] { return log.count_containing("dev-override path refused") == 1; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	EXPECT_EQ(spawned(), 0u);
	EXPECT_FALSE(service_orchestrator_has_controller());
	EXPECT_TRUE(ctl.log().empty());
}

TEST(WorkspaceOrchestrator, AutoModeArmsTheHotkeyWhileNoControllerRuns)
{
	workspace_registry reg;
	controller_copy ctl("orch", "exit=request");
	reg.add_controller("acme", ctl.exe);
	// The hotkey's message is posted to the tray window, so the tray must exist before the
	// orchestrator starts.
	ASSERT_TRUE(service_tray_start(NULL, NULL, NULL)) << "no tray window";
	log_capture log;
	{
		orchestrator_run run(settings(SERVICE_WORKSPACE_AUTO));
		ASSERT_TRUE(wait_until([&] { return log.count_containing("Installed Ctrl+Space keyboard hook (Auto mode)") == 1; }));
		EXPECT_EQ(spawned(), 0u);

		// What the hook posts for Ctrl+Space.
		PostMessageW(service_tray_get_window(), SERVICE_ORCH_MSG_HOTKEY, 0, 0);
		ASSERT_TRUE(wait_until([] { return spawned() != 0; }));
		EXPECT_EQ(log.count_containing("Ctrl+Space pressed"), 1u);

		// The controller ends: the hotkey is armed again, nothing restarts.
		std::ofstream(ctl.folder + "\\exit.request") << "x";
		ASSERT_TRUE(wait_until([&] { return log.count_containing("Installed Ctrl+Space keyboard hook (Auto mode)") == 2; }));
		EXPECT_EQ(spawned(), 0u);
		EXPECT_EQ(ctl.starts_with("[--service-managed]"), 1u);
	}
	service_tray_stop();
	// Once the tray is stopped, no window is left.
	EXPECT_EQ(service_tray_get_window(), nullptr);
}

} // namespace

namespace {

// Real keys through the low-level hook. Under Wine every keyboard layout
// reports itself as an IME (ImmIsIME is true for en-US), so the hook would
// pass every Ctrl+Space on: the IME question is answered by the test.
void
send_keys(std::initializer_list<std::pair<WORD, bool>> keys)
{
	// One INPUT per key event, all passed to a single SendInput call so the events go in as one
	// uninterrupted series, in the order given.
	std::vector<INPUT> in;
	for (const auto &[vk, down] : keys) {
		INPUT i = {};
		i.type = INPUT_KEYBOARD;
		i.ki.wVk = vk;
		i.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
		in.push_back(i);
	}
	SendInput((UINT)in.size(), in.data(), sizeof(INPUT));
}

// What fake_ime reports to the hook for the next keys; each row sets it before sending.
bool g_ime;

bool
fake_ime()
{
	return g_ime;
}

TEST(WorkspaceOrchestrator, CtrlSpaceThroughTheKeyboardHook)
{
	workspace_registry reg;
	controller_copy ctl("orch", "exit=request");
	reg.add_controller("acme", ctl.exe);
	ASSERT_TRUE(service_tray_start(NULL, NULL, NULL));
	// The probe replaces the system's IME check, so the test decides whether a Ctrl+Space counts
	// as meant for an IME.
	service_orchestrator_set_ime_probe(fake_ime);
	log_capture log;
	{
		orchestrator_run run(settings(SERVICE_WORKSPACE_AUTO));
		ASSERT_TRUE(wait_until([&] { return log.count_containing("Installed Ctrl+Space keyboard hook (Auto mode)") == 1; }));
		const struct
		{
			const char *label;
			bool ime;
			std::initializer_list<std::pair<WORD, bool>> keys;
		} passed[] = {
		    {"Ctrl+Shift+Space", false,
		     {{VK_CONTROL, true}, {VK_SHIFT, true}, {VK_SPACE, true}, {VK_SPACE, false}, {VK_SHIFT, false}, {VK_CONTROL, false}}},
		    {"Space alone", false, {{VK_SPACE, true}, {VK_SPACE, false}}},
		    {"Ctrl+Space with an IME", true, {{VK_CONTROL, true}, {VK_SPACE, true}, {VK_SPACE, false}, {VK_CONTROL, false}}},
		};
		for (const auto &p : passed) {
			SCOPED_TRACE(p.label);
			g_ime = p.ime;
			send_keys(p.keys);
			// No event marks that keys were ignored, so each row waits a fixed time before
			// checking that nothing started.
			std::this_thread::sleep_for(std::chrono::milliseconds(700));
			EXPECT_EQ(log.count_containing("Ctrl+Space pressed"), 0u);
			EXPECT_EQ(spawned(), 0u);
		}
		g_ime = false;
		send_keys({{VK_CONTROL, true}, {VK_SPACE, true}, {VK_SPACE, false}, {VK_CONTROL, false}});
		EXPECT_TRUE(wait_until([] { return spawned() != 0; }, std::chrono::milliseconds(5000))) << "Ctrl+Space";
		EXPECT_EQ(log.count_containing("Ctrl+Space pressed"), 1u);
		// The file makes the controller end itself before the orchestrator is stopped at the end
		// of the scope.
		std::ofstream(ctl.folder + "\\exit.request") << "x";
	}
	// Resets the probe and stops the tray so later tests use neither.
	service_orchestrator_set_ime_probe(NULL);
	service_tray_stop();
}

} // namespace

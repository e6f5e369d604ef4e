// The real service with the test workspace controller registered: the tray's
// Enable starts it, it connects (trusting the service beside the registered
// runtime) and is admitted as the CONTROLLER, and the tray's exit item ends
// the service with 0 and the controller with it.
#include "active_runtime.h"
#include "service_harness.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

// The tray window of the process pid.
HWND
tray_window_of(DWORD pid)
{
	for (HWND w = FindWindowExW(HWND_MESSAGE, NULL, L"HalvornServiceTray", NULL); w != NULL;
	     w = FindWindowExW(HWND_MESSAGE, w, L"HalvornServiceTray", NULL)) {
		DWORD owner = 0;
		GetWindowThreadProcessId(w, &owner);
		if (owner == pid) {
			return w;
		}
	}
	return NULL;
}

std::string
read_text(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The pid of the controller's line "pid=N connect=0", or 0.
DWORD
connected_pid(const std::string &log)
{
	size_t at = log.find(" connect=0");
	if (at == std::string::npos) {
		return 0;
	}
	size_t start = log.rfind("pid=", at);
	return start == std::string::npos ? 0 : (DWORD)std::stoul(log.substr(start + 4, at - start - 4));
}

TEST(ServiceWithController, TrayEnableStartsAnAdmittedControllerAndExitEndsBoth)
{
	workspace_registry reg;
	ASSERT_TRUE(reg.ok());
	temp_folder dir("svcctl");
	const std::string folder = dir.path() + "\\Acme Workspace";
	ASSERT_TRUE(CreateDirectoryA(folder.c_str(), NULL));
	const std::string exe = folder + "\\acme-controller.exe";
	ASSERT_TRUE(CopyFileA((test_folder() + "\\hvn_test_workspace_controller.exe").c_str(), exe.c_str(), FALSE));
	std::ofstream(folder + "\\controller.cfg") << "connect exit=never";
	reg.add_controller("acme", exe);
	reg.set_string("acme", "DisplayName", "Acme Workspace");
	// Installed as an installer leaves it: the runtime registered for the
	// machine beside the service. The controller, in a folder of its own,
	// trusts the service through that registration.
	active_runtime runtime(exe_folder() + "\\Halvorn_win64.json");

	service_process svc;
	std::string why;
	ASSERT_TRUE(svc.start({{"KVB_COMPOSITOR_NULL", "1"}, {"HVN_HEALTH_MS", "0"}}, 30000, &why)) << why;
	HWND tray = NULL;
	ASSERT_TRUE(wait_until([&] { return (tray = tray_window_of(svc.pid())) != NULL; }, std::chrono::seconds(10)))
	    << "no tray window\n"
	    << svc.log_tail();

	// Auto mode by default: nothing runs until Enable is chosen.
	ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, 1010, 0));
	const std::string ctl_log = folder + "\\controller.log";
	DWORD ctl_pid = 0;
	ASSERT_TRUE(wait_until([&] { return (ctl_pid = connected_pid(read_text(ctl_log))) != 0; }, std::chrono::seconds(30)))
	    << "controller log:\n"
	    << read_text(ctl_log) << "\nservice log:\n"
	    << svc.log_tail();
	EXPECT_NE(read_text(ctl_log).find("pid=" + std::to_string(ctl_pid) + " args=[--service-managed]"), std::string::npos)
	    << read_text(ctl_log);
	HANDLE ctl = OpenProcess(SYNCHRONIZE, FALSE, ctl_pid);
	ASSERT_NE(ctl, nullptr);
	ASSERT_TRUE(wait_until(
	    [&] {
		    return svc.log().find("pid=" + std::to_string(ctl_pid) + " (") != std::string::npos &&
		           svc.log().find("admitted as CONTROLLER") != std::string::npos;
	    },
	    std::chrono::seconds(10)))
	    << svc.log_tail();
	EXPECT_NE(svc.log().find("Launched workspace controller (PID " + std::to_string(ctl_pid) + ")"), std::string::npos);

	ASSERT_TRUE(PostMessageW(tray, WM_COMMAND, 1001, 0));
	bool terminated = false;
	EXPECT_EQ(svc.wait_exit(20000, &terminated), 0) << svc.log_tail();
	EXPECT_FALSE(terminated);
	EXPECT_EQ(WaitForSingleObject(ctl, 5000), WAIT_OBJECT_0) << "the controller outlived the service";
	CloseHandle(ctl);
	EXPECT_EQ(svc.log().find("[EXIT]"), std::string::npos) << svc.log_tail();
}

} // namespace

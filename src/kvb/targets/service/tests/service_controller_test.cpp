// The real service with the test workspace controller registered: the tray's
// Enable starts it, it connects (trusting the service beside the registered
// runtime) and is admitted as the CONTROLLER, and the tray's exit item ends
// the service with 0 and the controller with it. Another local program that
// names the controller's pid gets none of its rights.
#include "active_runtime.h"
#include "raw_pipe_client.h"
#include "service_harness.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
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

// The pid of the first start line "pid=N args=", or 0.
DWORD
started_pid(const std::string &log)
{
	const size_t at = log.find(" args=");
	const size_t start = at == std::string::npos ? std::string::npos : log.rfind("pid=", at);
	return start == std::string::npos ? 0 : (DWORD)std::stoul(log.substr(start + 4, at - start - 4));
}

// The client count of the service's last health record, -1 before the first.
int
last_health_count(const std::string &log)
{
	const size_t at = log.rfind("[HEALTH] clients=");
	return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 17);
}

int32_t
call_result(raw_pipe_client &c, const wire_message &m, std::vector<uint8_t> *reply = nullptr)
{
	std::vector<uint8_t> r;
	if (!c.call(m, &r)) {
		return INT32_MIN;
	}
	if (reply != nullptr) {
		*reply = r;
	}
	return raw_pipe_client::result_of(r);
}

// The controller's service with tray Enable chosen: the controller in a
// folder of its own, run with config.
struct enabled_controller
{
	workspace_registry reg;
	temp_folder dir{"svcctl"};
	std::string folder = dir.path() + "\\Acme Workspace";
	std::string exe = folder + "\\acme-controller.exe";
	std::unique_ptr<active_runtime> runtime;
	service_process svc;

	::testing::AssertionResult
	start(const std::string &config, const env_changes &env)
	{
		if (!reg.ok() || !CreateDirectoryA(folder.c_str(), NULL) ||
		    !CopyFileA((test_folder() + "\\hvn_test_workspace_controller.exe").c_str(), exe.c_str(), FALSE)) {
			return ::testing::AssertionFailure() << "no controller copy";
		}
		std::ofstream(folder + "\\controller.cfg") << config;
		reg.add_controller("acme", exe);
		reg.set_string("acme", "DisplayName", "Acme Workspace");
		runtime = std::make_unique<active_runtime>(exe_folder() + "\\Halvorn_win64.json");
		std::string why;
		if (!svc.start(env, 30000, &why)) {
			return ::testing::AssertionFailure() << why;
		}
		HWND tray = NULL;
		if (!wait_until([&] { return (tray = tray_window_of(svc.pid())) != NULL; }, std::chrono::seconds(10))) {
			return ::testing::AssertionFailure() << "no tray window\n" << svc.log_tail();
		}
		PostMessageW(tray, WM_COMMAND, 1010, 0);
		return ::testing::AssertionSuccess();
	}
	std::string log() const { return read_text(folder + "\\controller.log"); }
};

} // namespace

// Another program declares the spawned controller's pid before the
// controller connects, then tries the controller's rights and leaves.
TEST(ServiceWithController, AProgramHoldingTheControllersPidGetsNoneOfItsRights)
{
	enabled_controller ctl;
	ASSERT_TRUE(ctl.start("connect after-go activate exit=never",
	                      {{"KVB_COMPOSITOR_NULL", "1"}, {"HVN_HEALTH_MS", "200"}}));
	DWORD ctl_pid = 0;
	ASSERT_TRUE(wait_until([&] { return (ctl_pid = started_pid(ctl.log())) != 0; }, std::chrono::seconds(30)))
	    << ctl.svc.log_tail();

	// Declares the controller's pid, before the controller connects.
	raw_pipe_client impostor;
	std::vector<uint8_t> reply;
	ASSERT_EQ(call_result(impostor, declare_peer_request(ctl_pid), &reply), 0);
	ASSERT_GE(reply.size(), 8u);
	uint32_t accepted = 9;
	memcpy(&accepted, reply.data() + 4, 4);
	EXPECT_EQ(accepted, 0u) << "the declaration of the spawned controller's pid was accepted";
	ASSERT_EQ(call_result(impostor, describe_request(GetCurrentProcessId(), "impostor", 0)), 0);

	// The controller connects and turns the workspace on.
	std::ofstream(ctl.folder + "\\go") << "";
	ASSERT_TRUE(wait_until([&] { return ctl.log().find(" activate=0") != std::string::npos; },
	                       std::chrono::seconds(30)))
	    << ctl.log() << "\n"
	    << ctl.svc.log_tail();

	const int32_t refused = -39;
	struct row
	{
		const char *label;
		wire_message request;
	};
	const row rows[] = {
	    {"the workspace's input events", wire_message(27, 8).u32(4, 16)},
	    {"a display-mode change", wire_message(14, 8).u32(4, 1)},
	    {"the workspace's view rig", wire_message(15, 88)},
	    {"turning the workspace off", wire_message(13, 4)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		EXPECT_EQ(call_result(impostor, r.request), refused) << ctl.svc.log_tail();
	}

	// It leaves: the workspace stays on under its controller.
	// The health record counts the controller and the impostor, then the
	// controller alone.
	ASSERT_TRUE(wait_until([&] { return last_health_count(ctl.svc.log()) == 2; }, std::chrono::seconds(10)))
	    << ctl.svc.log_tail();
	impostor.close();
	ASSERT_TRUE(wait_until([&] { return last_health_count(ctl.svc.log()) == 1; }, std::chrono::seconds(10)))
	    << ctl.svc.log_tail();
	raw_pipe_client observer;
	std::vector<uint8_t> state;
	ASSERT_EQ(call_result(observer, describe_request(GetCurrentProcessId(), "observer", 0)), 0);
	ASSERT_EQ(call_result(observer, wire_message(16, 4), &state), 0);
	ASSERT_GE(state.size(), 5u);
	EXPECT_EQ(state[4], 1) << "the workspace went off with the impostor\n" << ctl.svc.log_tail();
	EXPECT_EQ(ctl.svc.log().find("deactivating workspace"), std::string::npos) << ctl.svc.log_tail();
}

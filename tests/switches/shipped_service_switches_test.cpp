// The service program in both flavours a build with tests makes: the tests'
// halvorn-service.exe obeys the failure-injection switches, the shipped one
// (bin/shipped) ignores them. Each runs with every switch of the list set;
// one client connects and leaves. The tests' build ends with the disconnect
// switch's code 3; the shipped one serves on, ends when idle with 0 and logs
// no switch acting.
#include "child_process.h"
#include "service_harness.h"
#include "u_test_switches.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

size_t
count_of(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
		n++;
	}
	return n;
}

} // namespace

TEST(shipped_service, OnlyTheTestBuildObeysTheSwitches)
{
	struct row
	{
		const char *exe;
		int exit_code;
		bool obeys;
	};
	const row rows[] = {
	    {"\\halvorn-service.exe", 3, true},
	    {"\\shipped\\halvorn-service.exe", 0, false},
	};
	hvn_test::env_changes env = {{"KVB_COMPOSITOR_NULL", "1"},
	                             {"HVN_HEALTH_MS", "0"},
	                             // the simulated display is registered from the build's bin folder
	                             {"HVN_ALLOW_DEV_PLUGIN_PATHS", "1"},
	                             {"IPC_EXIT_WHEN_IDLE", "1"},
	                             {"IPC_EXIT_WHEN_IDLE_DELAY_MS", "300"}};
	for (int i = 0; i < U_TEST_SWITCH_COUNT; i++) {
		env[u_test_switch_name(static_cast<enum u_test_switch>(i))] = "1";
	}
	for (const row &r : rows) {
		SCOPED_TRACE(r.exe);
		hvn_test::service_process service;
		std::string why;
		ASSERT_TRUE(service.start(env, 30000, &why, hvn_test::exe_folder() + r.exe)) << why;
		HANDLE pipe = hvn_test::connect_service_pipe(10000);
		ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
		Sleep(200); // admitted before it leaves
		CloseHandle(pipe);
		bool terminated = false;
		EXPECT_EQ(service.wait_exit(20000, &terminated), r.exit_code) << service.log_tail();
		EXPECT_FALSE(terminated);
		const std::string log = service.log();
		EXPECT_EQ(count_of(log, "HVN_TEST_EXIT_ON_DISCONNECT=1: calling exit(3)"), r.obeys ? 1u : 0u) << log;
		if (!r.obeys) {
			EXPECT_EQ(count_of(log, "(test)"), 0u) << "a switch acted in the shipped service\n" << log;
		}
	}
}

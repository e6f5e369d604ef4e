// Headless sessions of the runtime library's service client against the real
// service program with the simulated display: the library's instance, system
// and proxies as the state tracker drives them, and two client processes
// whose spaces stay apart while one of them dies.
#include "child_process.h"
#include "service_harness.h"

#include "ipc_client.h"
#include "ipc_client_device.h"
#include "kvb_input_names.h"
#include "kvb_instance.h"
#include "kvb_space.h"
#include "kvb_system.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace hvn_test;

namespace {

// Limits on waiting for the service to start, for it to exit once idle, and for the client
// processes' handshake and exit.
const DWORD kStartMs = 30000;
const DWORD kExitMs = 20000;
const DWORD kChildMs = 60000;
// The identity pose: an orientation quaternion with w last, then a zero position.
const kvb_pose kIdentity = {{0, 0, 0, 1}, {0, 0, 0}};

env_changes
service_env()
{
	// The idle-exit pair is what lets the service end without being killed, which expect_idle_exit
	// requires.
	return {{"KVB_COMPOSITOR_NULL", "1"},
	        {"HVN_HEALTH_MS", "0"},
	        {"IPC_EXIT_WHEN_IDLE", "1"},
	        {"IPC_EXIT_WHEN_IDLE_DELAY_MS", "300"}};
}

// The library's objects of one headless client, torn down in reverse.
struct headless_client
{
	kvb_instance *inst = nullptr;
	kvb_system *xsys = nullptr;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	kvb_session *xs = nullptr;

	// Each object is stored in its member as soon as it exists, so after an early failure the
	// destructor still tears down what was made.
	kvb_result
	open(const char *name)
	{
		kvb_instance_info info = {};
		std::snprintf(info.application_name, sizeof(info.application_name), "%s", name);
		kvb_result ret = ipc_client_instance_create(&info, &inst);
		if (ret != KVB_SUCCESS) {
			return ret;
		}
		ret = kvb_instance_create_system(inst, &xsys, &xsysd, &xso, nullptr);
		if (ret != KVB_SUCCESS) {
			return ret;
		}
		kvb_session_info si = {};
		std::snprintf(si.application_name, sizeof(si.application_name), "%s", name);
		return kvb_system_create_session(xsys, &si, &xs, nullptr);
	}

	// The session goes first and the instance last, the reverse of the order in which open creates
	// them.
	~headless_client()
	{
		kvb_session_destroy(&xs);
		kvb_space_overseer_destroy(&xso);
		kvb_system_destroy(&xsys);
		kvb_system_devices_destroy(&xsysd);
		kvb_instance_destroy(&inst);
	}
};

void
expect_idle_exit(service_process &service)
{
	// The service must end with code 0 within kExitMs. A set terminated flag means the wait ended
	// by killing it, which also fails the test.
	bool terminated = false;
	EXPECT_EQ(service.wait_exit(kExitMs, &terminated), 0) << service.log_tail();
	EXPECT_FALSE(terminated) << service.log_tail();
}

/*
 * The client process: an offset space of its own under LOCAL, a reference
 * space marked in use; it tells the parent it is ready, and once told to go
 * locates its space and checks the offset it gave.
 */

HANDLE
open_event(const char *variable)
{
	const char *name = std::getenv(variable);
	// Only the rights needed for SetEvent and waiting are requested. An unset variable gives NULL,
	// which space_client reports as missing.
	return name != nullptr ? OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name) : NULL;
}

int
space_client()
{
	const char *offset_text = std::getenv("HVN_E2E_OFFSET");
	HANDLE ready = open_event("HVN_E2E_READY");
	HANDLE go = open_event("HVN_E2E_GO");
	// Exit codes 10 to 14 tell the parent which stage failed; 0 means the space was found at its
	// offset.
	if (offset_text == nullptr || ready == NULL || go == NULL) {
		std::printf("FAILED: missing the scenario's variables\n");
		return 10;
	}
	const float x = std::strtof(offset_text, nullptr);
	int code = 0;
	{
		// The client lives in this block, so its teardown runs before the events are closed, and
		// also on each early return inside the block.
		headless_client c;
		kvb_result ret = c.open("space client");
		if (ret != KVB_SUCCESS || c.xso->semantic.local == nullptr) {
			std::printf("FAILED: headless client: %d\n", (int)ret);
			return 11;
		}
		kvb_space *own = nullptr;
		const kvb_pose offset = {{0, 0, 0, 1}, {x, 0, 0}};
		if (kvb_space_overseer_create_offset_space(c.xso, c.xso->semantic.local, &offset, &own) != KVB_SUCCESS ||
		    kvb_space_overseer_ref_space_inc(c.xso, KVB_SPACE_REFERENCE_TYPE_STAGE) != KVB_SUCCESS) {
			std::printf("FAILED: spaces\n");
			return 12;
		}
		// Ready is set only after both spaces exist, so the parent kills a client that already
		// holds them.
		SetEvent(ready);
		if (WaitForSingleObject(go, kChildMs) != WAIT_OBJECT_0) {
			std::printf("FAILED: never told to go\n");
			return 13;
		}
		kvb_space_relation rel = {};
		ret = kvb_space_overseer_locate_space(c.xso, c.xso->semantic.local, &kIdentity, 1, own, &kIdentity, &rel);
		// The offset space, located in LOCAL at time 1, must sit at the given x within 1e-4.
		if (ret != KVB_SUCCESS || std::fabs(rel.pose.position.x - x) > 1e-4f) {
			std::printf("FAILED: own space at x %f (%d), expected %f\n", rel.pose.position.x, (int)ret, x);
			code = 14;
		} else {
			std::printf("own space at x %f\n", rel.pose.position.x);
		}
		// Dropping the mark and the space before teardown leaves the service nothing to release
		// for this client.
		kvb_space_overseer_ref_space_dec(c.xso, KVB_SPACE_REFERENCE_TYPE_STAGE);
		kvb_space_reference(&own, nullptr);
	}
	CloseHandle(ready);
	CloseHandle(go);
	return code;
}

// One client process of this executable running the scenario, started
// without waiting for it.
struct client_process
{
	PROCESS_INFORMATION pi = {};
	HANDLE ready = NULL;
	HANDLE go = NULL;

	bool
	start(const std::string &tag, const std::string &offset)
	{
		// The names carry the tag and the parent's pid, so each client and each test run gets its
		// own events. The events are manual-reset and start unsignalled.
		const std::string ready_name = "hvn_e2e_ready_" + tag + "_" + std::to_string(GetCurrentProcessId());
		const std::string go_name = "hvn_e2e_go_" + tag + "_" + std::to_string(GetCurrentProcessId());
		ready = CreateEventA(nullptr, TRUE, FALSE, ready_name.c_str());
		go = CreateEventA(nullptr, TRUE, FALSE, go_name.c_str());
		// HVN_TEST_CHILD selects space_client from the table passed to test_main, so the child
		// runs the scenario instead of the tests.
		std::wstring env = environment_block({{"HVN_TEST_CHILD", "space_client"},
		                                      {"HVN_E2E_OFFSET", offset},
		                                      {"HVN_E2E_READY", ready_name},
		                                      {"HVN_E2E_GO", go_name}});
		wchar_t exe[MAX_PATH];
		GetModuleFileNameW(nullptr, exe, MAX_PATH);
		// The command line is the quoted program path alone. CreateProcessW gets a writable buffer
		// because it may change the string.
		std::wstring cmd = L"\"" + std::wstring(exe) + L"\"";
		STARTUPINFOW si = {};
		si.cb = sizeof(si);
		return CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
		                      nullptr, &si, &pi) != 0;
	}

	// The exit code, or -1 when it does not end in time (then terminated).
	int
	wait(DWORD timeout_ms)
	{
		// On timeout the child is killed with code 99 and given up to 5 s to end, and -1 is
		// returned.
		if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) {
			TerminateProcess(pi.hProcess, 99);
			WaitForSingleObject(pi.hProcess, 5000);
			return -1;
		}
		DWORD code = 0;
		GetExitCodeProcess(pi.hProcess, &code);
		return (int)code;
	}

	~client_process()
	{
		// A child that is still running is killed with code 98 before its handles are closed.
		if (pi.hProcess != NULL) {
			if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) {
				TerminateProcess(pi.hProcess, 98);
				WaitForSingleObject(pi.hProcess, 5000);
			}
			CloseHandle(pi.hProcess);
			CloseHandle(pi.hThread);
		}
		if (ready != NULL) {
			CloseHandle(ready);
		}
		if (go != NULL) {
			CloseHandle(go);
		}
	}
};

} // namespace

TEST(ServiceSession, AHeadlessSessionLocatesTheViewAndReadsTheHead)
{
	// HVN_IPC_HANDLE is cleared from this process's environment before the service starts and the
	// client connects.
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start(service_env(), kStartMs, &why)) << why;
	{
		headless_client c;
		ASSERT_EQ(c.open("headless e2e"), KVB_SUCCESS) << service.log_tail();
		ASSERT_NE(c.xsysd->static_roles.head, nullptr);
		kvb_device *head = c.xsysd->static_roles.head;
		EXPECT_EQ(head->name, (uint32_t)KVB_DEVICE_NAME_HEAD);
		ASSERT_NE(head->hmd, nullptr);
		EXPECT_GE(head->hmd->view_count, 1u);

		kvb_session_event event = {};
		// One event is polled once the session exists, and the call must succeed.
		ASSERT_EQ(kvb_session_poll_events(c.xs, &event), KVB_SUCCESS);

		ASSERT_NE(c.xso->semantic.view, nullptr);
		ASSERT_NE(c.xso->semantic.local, nullptr);
		// LOCAL is marked in use before the view is located in it, and it is unmarked at the end.
		ASSERT_EQ(kvb_space_overseer_ref_space_inc(c.xso, KVB_SPACE_REFERENCE_TYPE_LOCAL), KVB_SUCCESS);
		kvb_space_relation view_in_local = {};
		ASSERT_EQ(kvb_space_overseer_locate_space(c.xso, c.xso->semantic.local, &kIdentity, 1, c.xso->semantic.view,
		                                          &kIdentity, &view_in_local),
		          KVB_SUCCESS);
		EXPECT_NE(view_in_local.relation_flags & KVB_SPACE_RELATION_ORIENTATION_VALID_BIT, 0u);

		// Inputs are updated before the list is searched for the generic head pose.
		ASSERT_EQ(kvb_device_update_inputs(head), KVB_SUCCESS);
		ASSERT_GE(head->input_count, 1u);
		bool has_head_pose = false;
		for (uint64_t i = 0; i < head->input_count; i++) {
			has_head_pose = has_head_pose || head->inputs[i].name == KVB_INPUT_GENERIC_HEAD_POSE;
		}
		EXPECT_TRUE(has_head_pose);
		kvb_space_relation head_pose = {};
		EXPECT_EQ(kvb_device_get_tracked_pose(head, KVB_INPUT_GENERIC_HEAD_POSE, 1, &head_pose), KVB_SUCCESS);
		EXPECT_NE(head_pose.relation_flags, 0u);

		EXPECT_EQ(kvb_space_overseer_ref_space_dec(c.xso, KVB_SPACE_REFERENCE_TYPE_LOCAL), KVB_SUCCESS);
	}
	expect_idle_exit(service);
}

TEST(ServiceSession, TwoClientProcessesKeepTheirSpacesWhileOneDies)
{
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start(service_env(), kStartMs, &why)) << why;
	{
		// Both are destroyed in reverse order at the end of the block, and each kills its child if
		// it is still running.
		client_process doomed, survivor;
		ASSERT_TRUE(doomed.start("doomed", "1.25"));
		ASSERT_TRUE(survivor.start("survivor", "-2.5"));
		// Both clients must be ready before the kill, so doomed dies holding its offset space and
		// its STAGE mark.
		ASSERT_EQ(WaitForSingleObject(doomed.ready, kChildMs), WAIT_OBJECT_0) << service.log_tail();
		ASSERT_EQ(WaitForSingleObject(survivor.ready, kChildMs), WAIT_OBJECT_0) << service.log_tail();

		const DWORD doomed_pid = doomed.pi.dwProcessId;
		// Killing with code 77 skips the client's own teardown, and wait must see that code.
		ASSERT_TRUE(TerminateProcess(doomed.pi.hProcess, 77));
		EXPECT_EQ(doomed.wait(10000), 77);

		// The survivor still finds its own space where it put it.
		SetEvent(survivor.go);
		// Exit code 0 means the survivor found its space at -2.5 after the other client died.
		EXPECT_EQ(survivor.wait(kChildMs), 0) << service.log_tail();

		expect_idle_exit(service);
		const std::string log = service.log();
		// The log must name doomed's pid and one released reference-space mark: the STAGE mark
		// that doomed never dropped.
		EXPECT_NE(log.find("Client pid " + std::to_string(doomed_pid) + " gone: released "), std::string::npos)
		    << service.log_tail();
		EXPECT_NE(log.find("1 reference-space marks"), std::string::npos) << service.log_tail();
	}
}

int
main(int argc, char **argv)
{
	// space_client is the child scenario that client_process starts.
	return test_main(argc, argv, {{"space_client", space_client}});
}

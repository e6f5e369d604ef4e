// The real service program, started as the runtime library starts it, with
// the null compositor and the simulated display registered.
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_journal.h"
#include "pipe_squatter.h"
#include "service_harness.h"

#include <gtest/gtest.h>

#include <psapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

const DWORD kStartMs = 30000;
const DWORD kExitMs = 20000;

env_changes
service_env(env_changes extra = {})
{
	env_changes env = {{"KVB_COMPOSITOR_NULL", "1"}, {"HVN_HEALTH_MS", "0"}};
	for (const auto &[k, v] : extra) {
		env[k] = v;
	}
	return env;
}

// A connection that describes itself (as an application unless told
// otherwise): until then the service answers only the start-up commands.
struct client
{
	ipc_connection conn{};
	kvb_result described = KVB_ERROR_IPC_FAILURE;

	explicit client(DWORD timeout_ms = 10000, uint32_t client_class = IPC_CLIENT_CLASS_APP)
	{
		os_mutex_init(&conn.mutex);
		ipc_message_channel_init(&conn.imc, connect_service_pipe(timeout_ms), U_LOGGING_WARN);
		if (connected()) {
			ipc_client_description d = {};
			d.pid = (int32_t)GetCurrentProcessId();
			snprintf(d.application_name, sizeof(d.application_name), "program-test");
			d.client_class = client_class;
			described = ipc_call_instance_describe_client(&conn, &d);
		}
	}
	~client()
	{
		ipc_message_channel_close(&conn.imc);
		os_mutex_destroy(&conn.mutex);
	}
	bool connected() const { return conn.imc.ipc_handle != INVALID_HANDLE_VALUE; }
};

size_t
count_of(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
		n++;
	}
	return n;
}

// Stops the service through its exit options and checks how it ended.
void
expect_exit(service_process &service, int code)
{
	bool terminated = false;
	EXPECT_EQ(service.wait_exit(kExitMs, &terminated), code) << service.log_tail();
	EXPECT_FALSE(terminated) << "the service had to be terminated\n" << service.log_tail();
}

// Starts halvorn-service.exe as the runtime library would, with its log in
// local, and waits for it to end by itself; its exit code, or 99 with
// *ended false when it had to be terminated.
DWORD
run_another_instance(const temp_folder &local, bool *ended)
{
	std::wstring exe = widen(exe_folder() + "\\halvorn-service.exe");
	std::wstring cmd = L"\"" + exe + L"\"";
	std::wstring block = environment_block(service_env({{"LOCALAPPDATA", local.path()}}));
	STARTUPINFOW si = {};
	si.cb = sizeof(si);
	PROCESS_INFORMATION pi = {};
	*ended = false;
	if (!CreateProcessW(exe.c_str(), cmd.data(), NULL, NULL, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(), NULL,
	                    &si, &pi)) {
		return 99;
	}
	*ended = WaitForSingleObject(pi.hProcess, kExitMs) == WAIT_OBJECT_0;
	if (!*ended) {
		TerminateProcess(pi.hProcess, 99);
		WaitForSingleObject(pi.hProcess, 5000);
	}
	DWORD code = 99;
	GetExitCodeProcess(pi.hProcess, &code);
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	return code;
}

} // namespace

TEST(ServiceProgram, AnswersOverItsPipeAndEndsWhenIdle)
{
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start(service_env({{"IPC_EXIT_WHEN_IDLE", "1"}, {"IPC_EXIT_WHEN_IDLE_DELAY_MS", "300"}}),
	                          kStartMs, &why))
	    << why;
	{
		client c;
		ASSERT_TRUE(c.connected());
		// The system the service built, over the real pipe.
		kvb_system_properties props = {};
		EXPECT_EQ(ipc_call_system_get_properties(&c.conn, &props), KVB_SUCCESS);
		EXPECT_NE(std::string(props.name).find("Sim 3D Display"), std::string::npos) << props.name;
		// A session command without a session is answered as such.
		EXPECT_EQ(ipc_call_session_destroy(&c.conn), KVB_ERROR_IPC_SESSION_NOT_CREATED);
		// So is a compositor command: no compositor before a session; the
		// connection stays up.
		EXPECT_EQ(ipc_call_compositor_destroy_passthrough(&c.conn), KVB_ERROR_IPC_SESSION_NOT_CREATED);
		// The handle step across processes: the event is duplicated into the
		// service, which answers.
		HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
		uint32_t free_slot = 0;
		EXPECT_EQ(ipc_call_compositor_layer_sync(&c.conn, 0, 0, &event, 1, &free_slot),
		          KVB_ERROR_IPC_SESSION_NOT_CREATED);
		CloseHandle(event);
		// A handle from the service: the client's shared memory.
		HANDLE shm = NULL;
		EXPECT_EQ(ipc_call_instance_get_shm_fd(&c.conn, &shm, 1), KVB_SUCCESS);
		ASSERT_NE(shm, nullptr);
		CloseHandle(shm);
	}
	expect_exit(service, 0);
	const std::string log = service.log();
	EXPECT_EQ(count_of(log, "All clients disconnected for 300 milliseconds, shutting down."), 1u) << log;
	EXPECT_EQ(count_of(log, "[EXIT]"), 0u) << "an orderly stop was reported as an unexpected exit";
	// The pipe's descriptor, mandatory label included, is taken as written
	// (where the platform refuses it, the pipe falls back to the default
	// descriptor with this line).
	EXPECT_EQ(count_of(log, "ConvertStringSecurityDescriptorToSecurityDescriptor"), 0u) << log;
}

TEST(ServiceProgram, SecondInstanceLeavesTheFirstAlone)
{
	service_process first;
	std::string why;
	ASSERT_TRUE(first.start(service_env({{"IPC_EXIT_ON_DISCONNECT", "1"}}), kStartMs, &why)) << why;

	// A second instance as the runtime library would start it, with a log
	// folder of its own.
	temp_folder second_local("second");
	bool ended = false;
	EXPECT_EQ(run_another_instance(second_local, &ended), 0u);
	ASSERT_TRUE(ended);
	EXPECT_TRUE(first.running());
	const std::vector<std::string> logs = second_local.files("Halvorn");
	ASSERT_EQ(logs.size(), 1u);
	const std::string second_log = read_file(second_local.path() + "\\Halvorn\\" + logs[0]);
	EXPECT_EQ(count_of(second_log, "Another halvorn-service instance owns the singleton mutex; this instance exits "
	                               "without touching the tray or hotkey (#975)."),
	          1u)
	    << second_log;
	EXPECT_EQ(count_of(second_log, "[EXIT]"), 0u) << second_log;

	// The first one still serves.
	{
		client c;
		ASSERT_TRUE(c.connected());
		kvb_system_properties props = {};
		EXPECT_EQ(ipc_call_system_get_properties(&c.conn, &props), KVB_SUCCESS);
	}
	expect_exit(first, 0);
}

TEST(ServiceProgram, ASquattedPipeMakesItExitWithAClearLine)
{
	// Another program made the service's pipe first. A service that started
	// beside it would share the name with it and clients would land on
	// either: it must see that it does not own the pipe and exit.
	pipe_squatter squatter;
	std::string why;
	ASSERT_TRUE(squatter.start(exe_folder() + "\\hvn_pipe_squatter.exe", service_pipe_name, &why)) << why;

	temp_folder local("squatted");
	local_app_data_follows_env follows; // its log goes to local
	bool ended = false;
	const DWORD code = run_another_instance(local, &ended);
	EXPECT_TRUE(ended) << "the service kept running beside the squatter";
	EXPECT_EQ(code, (DWORD)-1);

	const std::vector<std::string> logs = local.files("Halvorn");
	ASSERT_EQ(logs.size(), 1u);
	const std::string log = read_file(local.path() + "\\Halvorn\\" + logs[0]);
	EXPECT_EQ(count_of(log, "is already served by process " + std::to_string(squatter.pid()) +
	                            " ("),
	          1u)
	    << log;
	EXPECT_EQ(count_of(log, "which is not a halvorn-service instance: this instance does not own the pipe and exits."),
	          1u)
	    << log;
	EXPECT_EQ(count_of(log, "[EXIT]"), 0u) << log;
	squatter.stop();
}

TEST(ServiceProgram, DisconnectTestSwitchExitsThreeAndTheWitnessReportsIt)
{
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start(service_env({{"HVN_TEST_EXIT_ON_DISCONNECT", "1"}}), kStartMs, &why)) << why;
	{
		client c;
		ASSERT_TRUE(c.connected());
		// Served (not just connected) before it leaves.
		kvb_system_properties props = {};
		EXPECT_EQ(ipc_call_system_get_properties(&c.conn, &props), KVB_SUCCESS);
	}
	expect_exit(service, 3);
	const std::string log = service.log();
	EXPECT_EQ(count_of(log, "HVN_TEST_EXIT_ON_DISCONNECT=1: calling exit(3) from the IPC thread (test)"), 1u) << log;
	EXPECT_EQ(count_of(log, "[EXIT] unexpected process exit()"), 1u) << log;
}

namespace {

// A process of this test program that holds four connections of the
// service (one process holds at most four), each described, until told to
// let one of them go and then all.
struct holder_process
{
	running_child child;
	HANDLE ready = NULL;
	HANDLE drop_one = NULL;
	HANDLE go = NULL;

	bool
	start(int index, bool first_as_diag)
	{
		const std::string tag = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(index);
		ready = CreateEventA(nullptr, TRUE, FALSE, ("hvn_hold_ready_" + tag).c_str());
		drop_one = CreateEventA(nullptr, TRUE, FALSE, ("hvn_hold_drop_" + tag).c_str());
		go = CreateEventA(nullptr, TRUE, FALSE, ("hvn_hold_go_" + tag).c_str());
		return child.start("hold_connections", {{"HVN_HOLD_TAG", tag}, {"HVN_HOLD_DIAG", first_as_diag ? "1" : "0"}});
	}

	// The exit code, or -1 when it does not end in time (then terminated).
	int
	finish(DWORD timeout_ms)
	{
		SetEvent(go);
		return child.finish(timeout_ms);
	}

	~holder_process()
	{
		finish(10000);
		for (HANDLE h : {ready, drop_one, go}) {
			if (h != NULL) {
				CloseHandle(h);
			}
		}
	}
};

std::string
env_text(const char *name)
{
	char buf[256] = {};
	GetEnvironmentVariableA(name, buf, sizeof(buf));
	return buf;
}

// The child of holder_process: exit 0 when all four connections were
// served.
int
hold_connections()
{
	const std::string tag = env_text("HVN_HOLD_TAG");
	HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, ("hvn_hold_ready_" + tag).c_str());
	HANDLE waits[2] = {OpenEventA(SYNCHRONIZE, FALSE, ("hvn_hold_drop_" + tag).c_str()),
	                   OpenEventA(SYNCHRONIZE, FALSE, ("hvn_hold_go_" + tag).c_str())};
	std::vector<std::unique_ptr<client>> held;
	int served = 0;
	for (int i = 0; i < 4; i++) {
		const bool diag = i == 0 && env_text("HVN_HOLD_DIAG") == "1";
		held.push_back(std::make_unique<client>(10000, diag ? IPC_CLIENT_CLASS_DIAG : IPC_CLIENT_CLASS_APP));
		kvb_system_properties props = {};
		served += held.back()->described == KVB_SUCCESS &&
		          ipc_call_system_get_properties(&held.back()->conn, &props) == KVB_SUCCESS;
	}
	SetEvent(ready);
	if (WaitForMultipleObjects(2, waits, FALSE, 120000) == WAIT_OBJECT_0) {
		held.pop_back();
		WaitForSingleObject(waits[1], 120000);
	}
	held.clear();
	printf("served %d of 4\n", served);
	return served == 4 ? 0 : 1;
}

} // namespace

TEST(ServiceProgram, ThirtyThirdConnectionFindsNoInstanceUntilOneLeaves)
{
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start(service_env({{"HVN_MAX_CLIENTS", "32"}, {"IPC_EXIT_WHEN_IDLE", "1"},
	                                       {"IPC_EXIT_WHEN_IDLE_DELAY_MS", "300"}}),
	                          kStartMs, &why))
	    << why;
	// 32 connections from 8 processes, four each; one is a diagnostics tool
	// so that the applications' quota (31) leaves everyone served.
	std::vector<std::unique_ptr<holder_process>> holders;
	for (int i = 0; i < 8; i++) {
		holders.push_back(std::make_unique<holder_process>());
		ASSERT_TRUE(holders.back()->start(i, i == 0));
		ASSERT_EQ(WaitForSingleObject(holders.back()->ready, 60000), (DWORD)WAIT_OBJECT_0) << "holder " << i;
	}

	HANDLE extra = connect_service_pipe(500);
	EXPECT_EQ(extra, INVALID_HANDLE_VALUE);
	EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);
	Sleep(300); // several polls while at capacity

	SetEvent(holders.back()->drop_one);
	// The late one connects once the service has seen the place come free:
	// with every pending connection admitted in one pass, a connection made
	// before that would take the place within the same episode.
	const char *const re_armed = "IPC: a client disconnected, listener re-armed";
	for (int waited = 0; waited < 10000 && count_of(service.log(), re_armed) < 1; waited += 20) {
		Sleep(20);
	}
	client late(5000);
	ASSERT_TRUE(late.connected());
	EXPECT_EQ(late.described, KVB_SUCCESS);
	kvb_system_properties props = {};
	EXPECT_EQ(ipc_call_system_get_properties(&late.conn, &props), KVB_SUCCESS);
	// The late one's thread serves it before the main loop goes on to
	// re-arm the listener; the holders leave only once that found the
	// service at capacity again (bounded: the count is checked below).
	const char *const at_capacity = "IPC at capacity (32 concurrent clients); deferring new listener";
	for (int waited = 0; waited < 10000 && count_of(service.log(), at_capacity) < 2; waited += 20) {
		Sleep(20);
	}

	for (size_t i = 0; i < holders.size(); i++) {
		EXPECT_EQ(holders[i]->finish(30000), 0) << "holder " << i;
	}
	holders.clear();
	ipc_message_channel_close(&late.conn.imc);
	expect_exit(service, 0);
	// Two episodes at capacity: the 32 first clients, then the late one in
	// the place of the one that left; one line each way per episode however
	// many polls each lasted.
	const std::string log = service.log();
	EXPECT_EQ(count_of(log, at_capacity), 2u) << log;
	EXPECT_EQ(count_of(log, re_armed), 2u) << log;
}

namespace {

struct process_figures
{
	DWORD handles = 0;
	SIZE_T private_bytes = 0;
};

process_figures
figures_of(HANDLE process)
{
	process_figures f;
	GetProcessHandleCount(process, &f.handles);
	PROCESS_MEMORY_COUNTERS_EX pmc = {};
	pmc.cb = sizeof(pmc);
	if (K32GetProcessMemoryInfo(process, (PROCESS_MEMORY_COUNTERS *)&pmc, sizeof(pmc))) {
		f.private_bytes = pmc.PrivateUsage;
	}
	return f;
}

// Handles and committed bytes the service may hold beyond where it started.
constexpr DWORD kHandleSlack = 16;
constexpr SIZE_T kByteSlack = 32 * 1024 * 1024;

// The service's figures once they are back within the slack over before (the
// teardown of closed connections runs on the service's own threads), read
// again for at most five seconds; the last reading when they never are.
process_figures
settled_figures(HANDLE process, const process_figures &before)
{
	const ULONGLONG deadline = GetTickCount64() + 5000;
	for (;;) {
		const process_figures f = figures_of(process);
		if ((f.handles <= before.handles + kHandleSlack && f.private_bytes <= before.private_bytes + kByteSlack) ||
		    GetTickCount64() >= deadline) {
			return f;
		}
		Sleep(50);
	}
}

} // namespace

TEST(ServiceProgram, RandomMessagesAreAnsweredOrCloseTheirConnection)
{
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start(service_env({{"IPC_EXIT_WHEN_IDLE", "1"}, {"IPC_EXIT_WHEN_IDLE_DELAY_MS", "300"},
	                                       {"IPC_LOG", "warn"}}),
	                          kStartMs, &why))
	    << why;

	// Settle the service's own allocations with one connection first. It
	// stays open for the whole run: the service leaves when idle, and on a
	// loaded machine the gap before the first random connection can be longer
	// than the idle delay.
	auto keeper = std::make_unique<client>();
	{
		kvb_system_properties props = {};
		ASSERT_EQ(ipc_call_system_get_properties(&keeper->conn, &props), KVB_SUCCESS);
	}
	Sleep(200);
	const process_figures before = figures_of(service.process());

	// 20,000 messages by default (about a minute under Wine, where one call
	// costs some milliseconds); HVN_TEST_RANDOM_MESSAGES changes the count.
	char count_text[32] = {};
	GetEnvironmentVariableA("HVN_TEST_RANDOM_MESSAGES", count_text, sizeof(count_text));
	// Three connections beside the keeper: one process holds at most four.
	const int kThreads = 3;
	const int kPerThread = (count_text[0] != '\0' ? atoi(count_text) : 20000) / kThreads;
	std::atomic<int> answered{0}, closed{0}, wrong{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			std::mt19937 rng(1234 + t);
			auto c = std::make_unique<client>();
			for (int i = 0; i < kPerThread; i++) {
				if (!c || !c->connected() || c->described != KVB_SUCCESS) {
					c.reset();
					// A connection just closed may still count for this
					// process for a moment: the service then refuses the
					// new one at once.
					for (int attempt = 0; attempt < 50 && (!c || c->described != KVB_SUCCESS); attempt++) {
						if (c) {
							Sleep(20);
						}
						c = std::make_unique<client>();
						if (!c->connected()) {
							wrong++;
							return;
						}
					}
					if (c->described != KVB_SUCCESS) {
						wrong++;
						return;
					}
				}
				std::vector<uint8_t> msg(IPC_MAX_REQUEST_SIZE + 8);
				for (uint8_t &b : msg) {
					b = (uint8_t)rng();
				}
				if (rng() % 100 == 0) {
					// Malformed: a random id and a random length.
					size_t len = rng() % msg.size();
					if (ipc_send(&c->conn.imc, msg.data(), len) != KVB_SUCCESS) {
						closed++;
						c.reset();
						continue;
					}
					uint8_t reply[IPC_MAX_REQUEST_SIZE * 8];
					size_t got = 0;
					if (ipc_receive_sized(&c->conn.imc, reply, sizeof(reply), &got) == KVB_SUCCESS) {
						answered++; // a length and id that happened to be right
					} else {
						closed++;
						c.reset();
					}
					continue;
				}
				// A well-formed request of a random command with random fields.
				uint32_t id = 0;
				do {
					id = IPC_COMMAND_FIRST + rng() % IPC_COMMAND_LAST;
				} while (ipc_command_is_split(id));
				std::memcpy(msg.data(), &id, sizeof(id));
				std::vector<uint8_t> reply(ipc_reply_size(id) + 8);
				HANDLE out[IPC_MAX_HANDLES] = {};
				kvb_result r = ipc_journal_call(&c->conn, msg.data(), reply.data(), NULL, 0, out, IPC_MAX_HANDLES);
				for (HANDLE h : out) {
					if (h != NULL) {
						CloseHandle(h);
					}
				}
				// Whatever a handler answers (its own result for random
				// fields, or "not implemented"), the connection stays up; a
				// handler that gives up closes it, and the next request
				// takes a new connection.
				if (r == KVB_ERROR_NOT_IMPLEMENTED || c->connected()) {
					answered++;
				} else {
					closed++;
					c.reset();
				}
			}
		});
	}
	for (std::thread &t : threads) {
		t.join();
	}

	EXPECT_EQ(wrong.load(), 0);
	EXPECT_EQ(answered.load() + closed.load(), kThreads * kPerThread);
	EXPECT_GT(closed.load(), 0);
	ASSERT_TRUE(service.running()) << service.log_tail();
	const process_figures after = settled_figures(service.process(), before);
	EXPECT_LE(after.handles, before.handles + kHandleSlack) << "handles grew from " << before.handles;
	EXPECT_LE(after.private_bytes, before.private_bytes + kByteSlack)
	    << "private bytes grew from " << before.private_bytes;

	keeper.reset();
	expect_exit(service, 0);
}

int
main(int argc, char **argv)
{
	return test_main(argc, argv, {{"hold_connections", hold_connections}});
}

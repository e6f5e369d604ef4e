// hvn_service_run: runs a client against the real service.
//
//   hvn_service_run [--timeout SECONDS] [--env NAME=VALUE]... -- CLIENT [ARGS...]
//
// Registers the simulated display, starts halvorn-service.exe from this
// program's folder with this environment (plus the --env values and an idle
// exit), waits for its pipe, runs CLIENT with the same environment and a
// deadline, then waits for the service to end by itself. Exits with the
// client's exit code when everything ended cleanly, else 1 after printing
// why and the tail of the service's log.
#include "ipc_message_channel.h"
#include "ipc_protocol_generated.h"
#include "service_harness.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace hvn_test;

namespace {

std::wstring
quote(const std::string &arg)
{
	return L"\"" + widen(arg) + L"\"";
}

int
fail(const std::string &why, const service_process *service)
{
	std::fprintf(stderr, "hvn_service_run: FAILED: %s\n", why.c_str());
	if (service != nullptr) {
		std::fprintf(stderr, "%s", service->log_tail().c_str());
	}
	return 1;
}

} // namespace

int
main(int argc, char **argv)
{
	DWORD timeout_s = 120;
	env_changes env = {{"IPC_EXIT_WHEN_IDLE", "1"}, {"IPC_EXIT_WHEN_IDLE_DELAY_MS", "500"}};
	int first = 1;
	for (; first < argc; first++) {
		std::string a = argv[first];
		if (a == "--") {
			first++;
			break;
		}
		if (a == "--timeout" && first + 1 < argc) {
			timeout_s = (DWORD)std::atoi(argv[++first]);
		} else if (a == "--env" && first + 1 < argc) {
			std::string kv = argv[++first];
			size_t eq = kv.find('=');
			if (eq == std::string::npos) {
				return fail("--env wants NAME=VALUE, got " + kv, nullptr);
			}
			env[kv.substr(0, eq)] = kv.substr(eq + 1);
		} else {
			return fail("unknown argument " + a, nullptr);
		}
	}
	if (first >= argc) {
		return fail("no client given after --", nullptr);
	}

	service_process service;
	std::string why;
	if (!service.start(env, 30000, &why)) {
		return fail(why, &service);
	}

	std::wstring cmd;
	for (int i = first; i < argc; i++) {
		cmd += (cmd.empty() ? L"" : L" ") + quote(argv[i]);
	}
	env_changes client_env = env;
	client_env.erase("IPC_EXIT_WHEN_IDLE");
	client_env.erase("IPC_EXIT_WHEN_IDLE_DELAY_MS");
	client_env["KVB_FORCE_MODE"] = "ipc";
	std::wstring block = environment_block(client_env);
	STARTUPINFOW si = {};
	si.cb = sizeof(si);
	PROCESS_INFORMATION pi = {};
	if (!CreateProcessW(NULL, cmd.data(), NULL, NULL, TRUE, CREATE_UNICODE_ENVIRONMENT, block.data(), NULL, &si,
	                    &pi)) {
		return fail("could not start the client: error " + std::to_string(GetLastError()), &service);
	}
	CloseHandle(pi.hThread);
	if (WaitForSingleObject(pi.hProcess, timeout_s * 1000) != WAIT_OBJECT_0) {
		TerminateProcess(pi.hProcess, 98);
		WaitForSingleObject(pi.hProcess, 5000);
		CloseHandle(pi.hProcess);
		return fail("the client did not end within " + std::to_string(timeout_s) + " s", &service);
	}
	DWORD client_code = 0;
	GetExitCodeProcess(pi.hProcess, &client_code);
	CloseHandle(pi.hProcess);

	// A client that never connected leaves no disconnect to start the idle
	// exit: one served exchange of our own starts it either way.
	{
		ipc_message_channel c;
		ipc_message_channel_init(&c, connect_service_pipe(5000), U_LOGGING_ERROR);
		const uint32_t request = IPC_SYSTEM_GET_PROPERTIES;
		uint8_t reply[IPC_MAX_REQUEST_SIZE];
		if (ipc_send(&c, &request, sizeof(request)) == KVB_SUCCESS) {
			ipc_receive(&c, reply, sizeof(reply));
		}
		ipc_message_channel_close(&c);
	}

	bool terminated = false;
	const int service_code = service.wait_exit(20000, &terminated);
	if (terminated) {
		return fail("the service did not stop by itself and was terminated", &service);
	}
	if (service_code != 0) {
		return fail("the service exited with " + std::to_string(service_code), &service);
	}
	if (client_code != 0) {
		std::fprintf(stderr, "hvn_service_run: the client exited with %lu\n%s", client_code,
		             service.log_tail().c_str());
	}
	return (int)client_code;
}

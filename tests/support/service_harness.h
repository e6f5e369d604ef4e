// Test support: the real service program under test. Registers the simulated
// display in the test prefix, starts halvorn-service.exe from the test's
// folder without arguments (as the runtime library does) with the test's
// environment, waits for its pipe with a deadline while watching the
// process, and stops it through its own exit options: a service that has to
// be terminated fails the run. The service's log is kept and its tail
// printed on failure.
#pragma once

#include "child_process.h"
#include "dp_registration.h"

#include <windows.h>

#include <memory>
#include <string>

namespace hvn_test {

// The service's pipe.
inline constexpr const char *service_pipe_name = "\\\\.\\pipe\\halvorn\\halvorn_comp_ipc";

class service_process
{
public:
	service_process();
	~service_process();
	service_process(const service_process &) = delete;
	service_process &operator=(const service_process &) = delete;

	// Starts the service (exe, or halvorn-service.exe from the test's folder
	// when empty) with env added to this process's environment and a
	// LOCALAPPDATA of its own. False
	// with the reason in *why when the pipe already exists (naming its
	// owner), the process ends before its pipe appears, or the pipe does not
	// appear within timeout_ms.
	bool start(const env_changes &env, DWORD timeout_ms, std::string *why, const std::string &exe = "");

	// Waits up to timeout_ms for the service to end by itself and returns its
	// exit code; when it does not, terminates it, sets *terminated and
	// returns -1.
	int wait_exit(DWORD timeout_ms, bool *terminated);

	bool running() const;
	DWORD pid() const { return pid_; }
	HANDLE process() const { return process_; }

	// The service's log file (found by its process id), or "".
	std::string log() const;
	// The last lines of the log, for failure messages.
	std::string log_tail(size_t lines = 40) const;

private:
	HANDLE process_ = NULL;
	DWORD pid_ = 0;
	std::unique_ptr<dp_registration> registration_;
	// The service's LOCALAPPDATA (its log goes there) and the shell folder
	// following it while the service runs.
	std::unique_ptr<temp_folder> local_;
	std::unique_ptr<local_app_data_follows_env> follows_;
};

// Connects to the service's pipe as the runtime library does (overlapped,
// message read mode), retrying while every instance is busy until
// timeout_ms; INVALID_HANDLE_VALUE on failure (GetLastError tells why).
HANDLE
connect_service_pipe(DWORD timeout_ms);

// The process id of the pipe's server, or 0 when there is no pipe.
DWORD
service_pipe_owner();

} // namespace hvn_test

/*
 * Runs the real service under test: it connects to the service's named pipe, finds which process
 * owns that pipe, and starts, watches and stops the service process. start refuses to run when any
 * process already serves the pipe. It then registers the simulated display processor and makes a
 * private LOCALAPPDATA folder, both kept in members for as long as the service_process lives. Next
 * it launches the program with the merged environment and polls until the pipe appears or the
 * process ends. log and log_tail find the log in that folder by the service's process id, so they
 * return empty text before start has made the folder.
 */
#include "service_harness.h"

#include <sstream>
#include <vector>

namespace hvn_test {


HANDLE
connect_service_pipe(DWORD timeout_ms)
{
	const ULONGLONG deadline = GetTickCount64() + timeout_ms;
	for (;;) {
		// Opened with no sharing and FILE_FLAG_OVERLAPPED; any failure, not only a busy pipe, is
		// retried every 10 ms until the deadline.
		HANDLE h = CreateFileA(service_pipe_name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
		                       FILE_FLAG_OVERLAPPED, NULL);
		if (h != INVALID_HANDLE_VALUE) {
			DWORD mode = PIPE_READMODE_MESSAGE;
			// Message read mode makes each read return one whole message. On failure the error is
			// saved and restored around CloseHandle, so the caller's GetLastError still tells why.
			if (!SetNamedPipeHandleState(h, &mode, NULL, NULL)) {
				DWORD err = GetLastError();
				CloseHandle(h);
				SetLastError(err);
				return INVALID_HANDLE_VALUE;
			}
			return h;
		}
		DWORD err = GetLastError();
		if (GetTickCount64() >= deadline) {
			SetLastError(err);
			return INVALID_HANDLE_VALUE;
		}
		Sleep(10);
	}
}

DWORD
service_pipe_owner()
{
	HANDLE h = CreateFileA(service_pipe_name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
	if (h == INVALID_HANDLE_VALUE) {
		// A busy pipe still has a server, so it counts as owned and 1 is returned because its id
		// cannot be read; any other open failure means no pipe and gives 0.
		return GetLastError() == ERROR_PIPE_BUSY ? 1 : 0;
	}
	ULONG pid = 0;
	GetNamedPipeServerProcessId(h, &pid);
	CloseHandle(h);
	// 1 is also returned when the server's id cannot be read, so an existing pipe never yields 0.
	return pid != 0 ? pid : 1;
}

service_process::service_process() = default;

service_process::~service_process()
{
	if (process_ != NULL) {
		// A service still running when the object dies is terminated with exit code 99, with a
		// wait of up to 5 s for it to end.
		if (running()) {
			TerminateProcess(process_, 99);
			WaitForSingleObject(process_, 5000);
		}
		CloseHandle(process_);
	}
}

bool
service_process::start(const env_changes &env, DWORD timeout_ms, std::string *why, const std::string &exe_path)
{
	// Starting while another server holds the pipe would connect the test to the wrong process, so
	// this is checked before anything else is done.
	const DWORD owner = service_pipe_owner();
	if (owner != 0) {
		*why = "the service pipe already exists (owner process " + std::to_string(owner) + ")";
		return false;
	}

	dp_registration_values values;
	values.id = L"sim-display";
	values.binary = beside_executable(L"Halvorn-DorEvodova.dll");
	// The registration is kept in a member so it lasts as long as this object.
	registration_ = std::make_unique<dp_registration>(dp_registry_root, values);
	if (!registration_->ok()) {
		*why = "registering the simulated display failed: " + registration_->error();
		return false;
	}

	local_ = std::make_unique<temp_folder>("service");
	follows_ = std::make_unique<local_app_data_follows_env>();
	env_changes all = env;
	// Set after copying env, so any LOCALAPPDATA the caller passes is replaced by the private
	// folder where the log is later looked for.
	all["LOCALAPPDATA"] = local_->path();
	std::wstring exe = widen(exe_path.empty() ? exe_folder() + "\\halvorn-service.exe" : exe_path);
	std::wstring cmd = L"\"" + exe + L"\"";
	std::wstring block = environment_block(all);
	STARTUPINFOW si = {};
	si.cb = sizeof(si);
	PROCESS_INFORMATION pi = {};
	if (!CreateProcessW(exe.c_str(), cmd.data(), NULL, NULL, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
	                    NULL, &si, &pi)) {
		*why = "CreateProcess(halvorn-service.exe) failed: " + std::to_string(GetLastError());
		return false;
	}
	CloseHandle(pi.hThread);
	process_ = pi.hProcess;
	pid_ = pi.dwProcessId;

	const ULONGLONG deadline = GetTickCount64() + timeout_ms;
	while (GetTickCount64() < deadline) {
		// A zero-timeout WaitNamedPipeA succeeds when an instance is free, and ERROR_SEM_TIMEOUT
		// means the pipe exists with every instance busy; both count as the pipe having appeared.
		// Any other error keeps polling, paced by the 50 ms process wait below.
		if (WaitNamedPipeA(service_pipe_name, 0) || GetLastError() == ERROR_SEM_TIMEOUT) {
			return true;
		}
		// A process that ends before its pipe appears is reported at once with its exit code and
		// the log tail, instead of waiting out the deadline.
		if (WaitForSingleObject(process_, 50) == WAIT_OBJECT_0) {
			DWORD code = 0;
			GetExitCodeProcess(process_, &code);
			*why = "the service exited with " + std::to_string((int)code) + " before its pipe appeared\n" +
			       log_tail();
			return false;
		}
	}
	*why = "the service pipe did not appear within " + std::to_string(timeout_ms) + " ms\n" + log_tail();
	return false;
}

int
service_process::wait_exit(DWORD timeout_ms, bool *terminated)
{
	*terminated = false;
	// Returns -1 only when the service had to be terminated (exit code 99); otherwise it returns
	// the service's own exit code.
	if (WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) {
		*terminated = true;
		TerminateProcess(process_, 99);
		WaitForSingleObject(process_, 5000);
		return -1;
	}
	DWORD code = 0;
	GetExitCodeProcess(process_, &code);
	return (int)code;
}

bool
service_process::running() const
{
	return process_ != NULL && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

std::string
service_process::log() const
{
	if (!local_) {
		return "";
	}
	const std::string folder = local_->path() + "\\Halvorn";
	// The log name carries the service's process id, so logs of earlier runs in the same folder
	// are not picked up; only the first match is read.
	const std::string pattern = folder + "\\Halvorn_halvorn-service.exe." + std::to_string(pid_) + "_*.log";
	WIN32_FIND_DATAA found;
	HANDLE find = FindFirstFileA(pattern.c_str(), &found);
	if (find == INVALID_HANDLE_VALUE) {
		return "";
	}
	FindClose(find);
	return read_file(folder + "\\" + found.cFileName);
}

std::string
service_process::log_tail(size_t lines) const
{
	std::vector<std::string> all = split_lines(log());
	std::ostringstream out;
	out << "--- service log (last " << lines << " lines) ---\n";
	// With 100 log lines and lines = 40 the loop starts at index 60; with fewer lines than asked
	// for it starts at 0.
	for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); i++) {
		out << all[i] << "\n";
	}
	return out.str();
}

} // namespace hvn_test

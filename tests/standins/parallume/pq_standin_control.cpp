#include "pq_standin_control.h"
#include "pq_standin_block.h"

#include <cstring>
#include <string>

namespace hvn_test {

namespace {

std::string
exe_dir()
{
	// The full path of the running program. The part after the last backslash is cut off, so the
	// folder has no trailing separator; with no backslash, find_last_of gives npos and the whole
	// path is kept.
	char path[MAX_PATH];
	DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
	std::string s(path, n);
	return s.substr(0, s.find_last_of('\\'));
}

int
run_and_wait(const std::string &command_line, DWORD timeout_ms)
{
	STARTUPINFOA si = {};
	si.cb = sizeof(si);
	PROCESS_INFORMATION pi = {};
	// CreateProcessA may write into its command-line buffer, so it gets a writable copy rather
	// than the caller's string.
	std::string cmd = command_line;
	if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
		return -1;
	}
	// The code starts at 1, so a child that had to be killed after the time-out reports failure.
	// Only a child that could not be started gives -1.
	DWORD code = 1;
	if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) {
		TerminateProcess(pi.hProcess, 1);
		// This waits up to 5 s more for the termination to take effect before the handles are
		// closed.
		WaitForSingleObject(pi.hProcess, 5000);
	} else {
		GetExitCodeProcess(pi.hProcess, &code);
	}
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	return (int)code;
}

std::string
service_exe()
{
	return pq_standin_folder() + "\\hvn_pq_standin.exe";
}

} // namespace

// Beside the test program, or beside the folder of a test program that
// lives in a folder of its own under the build's bin.
std::string
pq_standin_folder()
{
	// For a test at bin\tests\foo.exe, own is bin\tests. The helper first tries
	// bin\tests\<subdir>, then falls back to bin\<subdir> without checking that it exists.
	const std::string own = exe_dir();
	const std::string beside = own + "\\" HVN_PQ_STANDIN_SUBDIR;
	if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) {
		return beside;
	}
	return own.substr(0, own.find_last_of('\\')) + "\\" HVN_PQ_STANDIN_SUBDIR;
}

pq_standin_service::pq_standin_service(const std::vector<std::string> &args)
{
	// The handles are inheritable (bInheritHandle TRUE) so the child can receive the pipe ends
	// given in STARTUPINFO.
	SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
	HANDLE in_read = nullptr;
	HANDLE out_write = nullptr;
	// in_read/in_write_ become the child's stdin pipe, and out_read_/out_write its stdout pipe. If
	// either pipe cannot be made, ok_ stays false and stop closes whatever was opened.
	if (!CreatePipe(&in_read, &in_write_, &sa, 0) || !CreatePipe(&out_read_, &out_write, &sa, 0)) {
		return;
	}
	// The test's own ends are kept out of the child. If the child held a copy of in_write_, its
	// stdin would not reach end-of-file when stop closes the test's copy.
	SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
	SetHandleInformation(out_read_, HANDLE_FLAG_INHERIT, 0);
	// The path is quoted, but the extra arguments are appended as given, separated by single
	// spaces.
	std::string cmd = "\"" + service_exe() + "\" serve";
	for (const auto &a : args) {
		cmd += " " + a;
	}
	STARTUPINFOA si = {};
	si.cb = sizeof(si);
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = in_read;
	si.hStdOutput = out_write;
	// The child's diagnostics go straight to the test's own standard error.
	si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	const bool started =
	    CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &process_) != 0;
	// The child's ends are closed here whether or not it started, so that only the child holds
	// them.
	CloseHandle(in_read);
	CloseHandle(out_write);
	if (!started) {
		return;
	}
	// The constructor succeeds only if the line "ready" arrives within 10 s.
	ok_ = wait_line("ready", 10000);
}

pq_standin_service::~pq_standin_service()
{
	stop();
}

void
pq_standin_service::stop()
{
	if (process_.hProcess != nullptr) {
		// "quit" is sent and the write end is closed, so the child sees both the command and
		// end-of-file. After 5 s without an exit, the child is terminated.
		if (in_write_ != nullptr) {
			DWORD written = 0;
			WriteFile(in_write_, "quit\n", 5, &written, nullptr);
			CloseHandle(in_write_);
			in_write_ = nullptr;
		}
		if (WaitForSingleObject(process_.hProcess, 5000) != WAIT_OBJECT_0) {
			TerminateProcess(process_.hProcess, 1);
			WaitForSingleObject(process_.hProcess, 5000);
		}
		CloseHandle(process_.hThread);
		CloseHandle(process_.hProcess);
		// Clearing process_ makes a second stop (for example the destructor after an explicit
		// stop) skip this block.
		process_ = {};
	}
	// This covers a constructor that made the pipes but could not start the child.
	if (in_write_ != nullptr) {
		CloseHandle(in_write_);
		in_write_ = nullptr;
	}
	if (out_read_ != nullptr) {
		CloseHandle(out_read_);
		out_read_ = nullptr;
	}
	ok_ = false;
}

bool
pq_standin_service::wait_line(const std::string &want, DWORD timeout_ms)
{
	const ULONGLONG deadline = GetTickCount64() + timeout_ms;
	for (;;) {
		size_t nl;
		// Only complete lines are used. Lines other than want are dropped, a trailing "\r" is
		// removed, and a partial last line stays in buffer_ for the next call.
		while ((nl = buffer_.find('\n')) != std::string::npos) {
			std::string line = buffer_.substr(0, nl);
			buffer_.erase(0, nl + 1);
			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}
			if (line == want) {
				return true;
			}
		}
		DWORD available = 0;
		// The pipe is peeked so that ReadFile is only asked for bytes already there and never
		// blocks past the deadline. A failing peek ends the wait at once.
		if (!PeekNamedPipe(out_read_, nullptr, 0, nullptr, &available, nullptr)) {
			return false;
		}
		if (available > 0) {
			char chunk[256];
			DWORD got = 0;
			// This reads what is available, at most 256 bytes per pass, and loops back to look for
			// a line before checking the deadline again.
			if (!ReadFile(out_read_, chunk, available < sizeof(chunk) ? available : sizeof(chunk), &got, nullptr)) {
				return false;
			}
			buffer_.append(chunk, got);
			continue;
		}
		// The deadline is checked only when no data is waiting, so a child that keeps writing is
		// read to the end of what it has sent.
		if (GetTickCount64() >= deadline) {
			return false;
		}
		// Polls every 5 ms while the pipe is empty.
		Sleep(5);
	}
}

bool
pq_standin_service::command(const std::string &line)
{
	// This is the case after stop, or when the constructor could not make the pipes.
	if (in_write_ == nullptr) {
		return false;
	}
	std::string text = line + "\n";
	DWORD written = 0;
	if (!WriteFile(in_write_, text.data(), (DWORD)text.size(), &written, nullptr)) {
		return false;
	}
	// Output lines before the reply are skipped; the reply must be exactly "ok" within 5 s.
	return wait_line("ok", 5000);
}

bool
pq_standin_install()
{
	// Each run gets up to 30 s. Any exit code other than 0, including -1 for a program that could
	// not be started, counts as failure.
	return run_and_wait("\"" + service_exe() + "\" install \"" + pq_standin_folder() + "\"", 30000) == 0;
}

bool
pq_standin_remove()
{
	return run_and_wait("\"" + service_exe() + "\" remove", 30000) == 0;
}

namespace {

std::string
with_code(const char *what)
{
	// This gives, for example, "OpenSCManager (5)". It must be called right after the failing
	// call, before another call changes the last error.
	return std::string(what) + " (" + std::to_string(GetLastError()) + ")";
}

} // namespace

pq_standin_registered_service::pq_standin_registered_service()
{
	manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
	if (manager_ == nullptr) {
		error_ = with_code("OpenSCManager");
		return;
	}
	// A registration a crashed run left behind goes first.
	SC_HANDLE old = OpenServiceW(manager_, PQ_STANDIN_SERVICE_NAME, SERVICE_ALL_ACCESS);
	// stop() works on service_, so the leftover handle is placed there for the stop, then deleted,
	// closed and cleared before the new registration.
	if (old != nullptr) {
		service_ = old;
		stop();
		DeleteService(old);
		CloseServiceHandle(old);
		service_ = nullptr;
	}
	const std::string command = "\"" + service_exe() + "\" service";
	// Each byte of the narrow command is widened to one wide character.
	std::wstring wcommand(command.begin(), command.end());
	// The program is registered as its own demand-start process, named "PQ Service" both as its
	// key and as its display name.
	service_ = CreateServiceW(manager_, PQ_STANDIN_SERVICE_NAME, PQ_STANDIN_SERVICE_NAME, SERVICE_ALL_ACCESS,
	                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, wcommand.c_str(),
	                          nullptr, nullptr, nullptr, nullptr, nullptr);
	if (service_ == nullptr) {
		error_ = with_code("CreateService");
		return;
	}
	// ok_ is true only once the new service reports running; a failure leaves its reason in
	// error_.
	ok_ = start();
}

pq_standin_registered_service::~pq_standin_registered_service()
{
	// The service is stopped before it is deleted, so the registration goes away with the test.
	if (service_ != nullptr) {
		stop();
		DeleteService(service_);
		CloseServiceHandle(service_);
	}
	if (manager_ != nullptr) {
		CloseServiceHandle(manager_);
	}
}

DWORD
pq_standin_registered_service::process_id() const
{
	SERVICE_STATUS_PROCESS status = {};
	DWORD needed = 0;
	// This gives 0 when no service is registered, when the query fails, or when the state is
	// anything but running, including start and stop pending.
	if (service_ == nullptr || !QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, (BYTE *)&status,
	                                                 sizeof(status), &needed) ||
	    status.dwCurrentState != SERVICE_RUNNING) {
		return 0;
	}
	return status.dwProcessId;
}

bool
pq_standin_registered_service::wait_state(DWORD state, DWORD timeout_ms) const
{
	// The do-while loop queries at least once even with a zero time-out, then every 20 ms until
	// the state matches or the time is up.
	const ULONGLONG start = GetTickCount64();
	do {
		SERVICE_STATUS_PROCESS status = {};
		DWORD needed = 0;
		if (QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, (BYTE *)&status, sizeof(status), &needed) &&
		    status.dwCurrentState == state) {
			return true;
		}
		Sleep(20);
	} while (GetTickCount64() - start < timeout_ms);
	return false;
}

bool
pq_standin_registered_service::start()
{
	if (!StartServiceW(service_, 0, nullptr)) {
		error_ = with_code("StartService");
		return false;
	}
	if (!wait_state(SERVICE_RUNNING, 10000)) {
		error_ = "the service did not report running within 10 s";
		return false;
	}
	return true;
}

bool
pq_standin_registered_service::stop()
{
	SERVICE_STATUS status = {};
	// A service that is already stopped is not an error here; it only has to report stopped within
	// 10 s.
	if (!ControlService(service_, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
		error_ = with_code("ControlService stop");
		return false;
	}
	if (!wait_state(SERVICE_STOPPED, 10000)) {
		error_ = "the service did not report stopped within 10 s";
		return false;
	}
	return true;
}

bool
pq_standin_registered_service::restart()
{
	// start runs only if stop succeeded, and ok_ follows the result of both.
	ok_ = stop() && start();
	return ok_;
}

} // namespace hvn_test

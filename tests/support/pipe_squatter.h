// Test support: hvn_pipe_squatter (pipe_squatter_main.c) started from a given
// copy of its program, holding a pipe name until the object goes. The copy
// may carry any file name (the service's, in a folder of the test's own).
#pragma once

#include <windows.h>

#include <string>

namespace hvn_test {

class pipe_squatter
{
public:
	pipe_squatter() = default;
	~pipe_squatter() { stop(); }
	pipe_squatter(const pipe_squatter &) = delete;
	pipe_squatter &operator=(const pipe_squatter &) = delete;

	// Starts program on pipe and waits up to 10 s for its pipe; false with
	// the reason in *why.
	bool start(const std::string &program, const std::string &pipe, std::string *why)
	{
		const std::string tag = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount64());
		const std::string ready_name = "Local\\hvn_squatter_ready_" + tag;
		const std::string quit_name = "Local\\hvn_squatter_quit_" + tag;
		ready_ = CreateEventA(NULL, TRUE, FALSE, ready_name.c_str());
		quit_ = CreateEventA(NULL, TRUE, FALSE, quit_name.c_str());
		std::string cmd = "\"" + program + "\" " + pipe + " " + ready_name + " " + quit_name + " 120000";
		STARTUPINFOA si = {};
		si.cb = sizeof(si);
		PROCESS_INFORMATION pi = {};
		if (!CreateProcessA(program.c_str(), cmd.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
			*why = "CreateProcess(" + program + ") failed: " + std::to_string(GetLastError());
			return false;
		}
		CloseHandle(pi.hThread);
		process_ = pi.hProcess;
		pid_ = pi.dwProcessId;
		HANDLE both[2] = {ready_, process_};
		if (WaitForMultipleObjects(2, both, FALSE, 10000) != WAIT_OBJECT_0) {
			*why = "the squatter did not make its pipe";
			return false;
		}
		return true;
	}

	void stop()
	{
		if (process_ != NULL) {
			SetEvent(quit_);
			if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) {
				TerminateProcess(process_, 1);
			}
			CloseHandle(process_);
			process_ = NULL;
		}
		for (HANDLE *h : {&ready_, &quit_}) {
			if (*h != NULL) {
				CloseHandle(*h);
				*h = NULL;
			}
		}
	}

	DWORD pid() const { return pid_; }

private:
	HANDLE process_ = NULL;
	HANDLE ready_ = NULL;
	HANDLE quit_ = NULL;
	DWORD pid_ = 0;
};

} // namespace hvn_test

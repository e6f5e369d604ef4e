/*
 * Runs a program with standard output, and optionally standard error, sent to a fresh file. It
 * waits up to a deadline for the program to end, then reports its pid, exit code and the file's
 * contents.
 */
#include "program_run.h"

namespace hvn_test {

program_result
run_program(const std::string &exe,
            const std::string &args,
            const env_changes &env,
            const std::string &out_path,
            const std::string &cwd,
            DWORD timeout_ms,
            bool stderr_apart)
{
	program_result r;
	// The handle is made inheritable, and CreateProcessW passes TRUE for inheritance, so the child
	// can write to it as its standard handles.
	SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, TRUE};
	HANDLE out = CreateFileW(widen(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
	                         CREATE_ALWAYS, 0, NULL);
	if (out == INVALID_HANDLE_VALUE) {
		r.output = "cannot create " + out_path;
		return r;
	}
	STARTUPINFOW si = {};
	si.cb = sizeof(si);
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdOutput = out;
	si.hStdError = stderr_apart ? GetStdHandle(STD_ERROR_HANDLE) : out;
	PROCESS_INFORMATION pi = {};
	// Quoting the executable keeps a path with spaces as one argument.
	std::wstring cmd = L"\"" + widen(exe) + L"\"" + (args.empty() ? L"" : L" " + widen(args));
	std::wstring block = environment_block(env);
	std::wstring dir = widen(cwd);
	BOOL ok = CreateProcessW(widen(exe).c_str(), cmd.data(), NULL, NULL, TRUE, CREATE_UNICODE_ENVIRONMENT,
	                         block.data(), cwd.empty() ? NULL : dir.c_str(), &si, &pi);
	// The parent's copy is closed at once; the child writes through its own inherited copy, and
	// the file is read back by path after the child exits.
	CloseHandle(out);
	if (!ok) {
		r.output = "CreateProcess(" + exe + ") failed: " + std::to_string(GetLastError());
		return r;
	}
	CloseHandle(pi.hThread);
	r.pid = pi.dwProcessId;
	if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) {
		r.timed_out = true;
		// A program killed at its deadline reports exit code 99.
		TerminateProcess(pi.hProcess, 99);
		WaitForSingleObject(pi.hProcess, 5000);
	}
	DWORD code = 0;
	GetExitCodeProcess(pi.hProcess, &code);
	r.exit_code = (int)code;
	CloseHandle(pi.hProcess);
	r.output = read_file(out_path);
	return r;
}

} // namespace hvn_test

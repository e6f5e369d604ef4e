// hvn_wait_service_pipe: waits for the service's pipe, for the main job's
// service run, which starts the service itself.
//   hvn_wait_service_pipe TIMEOUT_MS
// Prints the Windows process id of the pipe's server and exits 0 once the
// pipe exists; exits 1 when it does not appear within TIMEOUT_MS.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

static const char k_pipe[] = "\\\\.\\pipe\\halvorn\\halvorn_comp_ipc";

int
main(int argc, char **argv)
{
	const DWORD timeout_ms = argc > 1 ? (DWORD)strtoul(argv[1], NULL, 10) : 30000;
	const ULONGLONG deadline = GetTickCount64() + timeout_ms;
	for (;;) {
		// Busy counts as there: the service answers one client at a time per
		// listening instance.
		if (WaitNamedPipeA(k_pipe, 0) || GetLastError() == ERROR_SEM_TIMEOUT) {
			HANDLE h = CreateFileA(k_pipe, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
			ULONG pid = 0;
			if (h != INVALID_HANDLE_VALUE) {
				GetNamedPipeServerProcessId(h, &pid);
				CloseHandle(h);
			}
			printf("%lu\n", (unsigned long)pid);
			return 0;
		}
		if (GetTickCount64() >= deadline) {
			fprintf(stderr, "hvn_wait_service_pipe: no service pipe within %lu ms\n", (unsigned long)timeout_ms);
			return 1;
		}
		Sleep(50);
	}
}

// A hostile local program for the service's trust tests: it creates a named
// pipe (the service's own name, usually) before anyone else, keeps one
// instance listening and holds it until the quit event is set or its time is
// up. Copied under the service's file name into a folder of the test's own,
// it is the impostor a client must refuse; started first, it is the squatter
// a real service must not start beside.
//
// Usage: hvn_pipe_squatter <pipe name> <ready event> <quit event> <max ms>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

int
main(int argc, char **argv)
{
	if (argc < 5) {
		fprintf(stderr, "usage: hvn_pipe_squatter <pipe> <ready event> <quit event> <max ms>\n");
		return 2;
	}
	const DWORD max_ms = (DWORD)strtoul(argv[4], NULL, 10);
	HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
	HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
	if (ready == NULL || quit == NULL) {
		fprintf(stderr, "hvn_pipe_squatter: the test's events are missing\n");
		return 2;
	}
	HANDLE pipe = CreateNamedPipeA(argv[1], PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
	                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
	                               1024, 1024, 0, NULL);
	if (pipe == INVALID_HANDLE_VALUE) {
		fprintf(stderr, "hvn_pipe_squatter: CreateNamedPipe failed: %lu\n", GetLastError());
		return 3;
	}
	OVERLAPPED ov = {0};
	ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
	ConnectNamedPipe(pipe, &ov);
	SetEvent(ready);
	WaitForSingleObject(quit, max_ms);
	CancelIo(pipe);
	CloseHandle(ov.hEvent);
	CloseHandle(pipe);
	CloseHandle(ready);
	CloseHandle(quit);
	return 0;
}

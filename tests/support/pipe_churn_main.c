// A local program that keeps the service's pipe busy: threads that open it
// and close it again at once, as fast as they can, for a given time. The
// churn tests start applications beside it.
//
// Usage: hvn_pipe_churn <pipe name> <threads> <max ms>
// Prints "opened N" (connections opened and closed) when its time is up.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#define MAX_THREADS 16

static const char *g_name;
static ULONGLONG g_deadline;
static volatile LONG g_opened;

static DWORD WINAPI
churn(void *unused)
{
	(void)unused;
	while (GetTickCount64() < g_deadline) {
		HANDLE h = CreateFileA(g_name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
		if (h != INVALID_HANDLE_VALUE) {
			CloseHandle(h);
			InterlockedIncrement(&g_opened);
		} else if (GetLastError() == ERROR_PIPE_BUSY) {
			WaitNamedPipeA(g_name, 20);
		} else {
			Sleep(5);
		}
	}
	return 0;
}

int
main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: hvn_pipe_churn <pipe> <threads> <max ms>\n");
		return 2;
	}
	g_name = argv[1];
	int threads = atoi(argv[2]);
	threads = threads < 1 ? 1 : (threads > MAX_THREADS ? MAX_THREADS : threads);
	g_deadline = GetTickCount64() + strtoul(argv[3], NULL, 10);
	HANDLE handles[MAX_THREADS];
	for (int i = 0; i < threads; i++) {
		handles[i] = CreateThread(NULL, 0, churn, NULL, 0, NULL);
		if (handles[i] == NULL) {
			fprintf(stderr, "hvn_pipe_churn: CreateThread failed: %lu\n", GetLastError());
			return 3;
		}
	}
	const DWORD max_ms = (DWORD)strtoul(argv[3], NULL, 10);
	if (WaitForMultipleObjects((DWORD)threads, handles, TRUE, max_ms + 10000) != WAIT_OBJECT_0) {
		fprintf(stderr, "hvn_pipe_churn: the threads did not end in time\n");
		return 4;
	}
	printf("opened %ld\n", (long)g_opened);
	return 0;
}

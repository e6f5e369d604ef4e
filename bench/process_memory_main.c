// Prints another process's memory figures as Windows reports them, read
// from outside it: "pagefile <bytes> private <bytes> working_set <bytes>
// handles <n>". The service memory bench reads the idle service with it.
//
// Usage: hvn_process_memory <windows pid>
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>

int
main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: hvn_process_memory <pid>\n");
		return 2;
	}
	const DWORD pid = (DWORD)strtoul(argv[1], NULL, 10);
	HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
	if (process == NULL) {
		process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
	}
	if (process == NULL) {
		fprintf(stderr, "hvn_process_memory: OpenProcess(%lu) failed: %lu\n", pid, GetLastError());
		return 3;
	}
	PROCESS_MEMORY_COUNTERS_EX pmc = {0};
	pmc.cb = sizeof(pmc);
	DWORD handles = 0;
	if (!GetProcessMemoryInfo(process, (PROCESS_MEMORY_COUNTERS *)&pmc, sizeof(pmc))) {
		fprintf(stderr, "hvn_process_memory: GetProcessMemoryInfo failed: %lu\n", GetLastError());
		CloseHandle(process);
		return 4;
	}
	GetProcessHandleCount(process, &handles);
	printf("pagefile %llu private %llu working_set %llu handles %lu\n", (unsigned long long)pmc.PagefileUsage,
	       (unsigned long long)pmc.PrivateUsage, (unsigned long long)pmc.WorkingSetSize, handles);
	CloseHandle(process);
	return 0;
}

// hvn_pq_standin.exe: stand-in of the maker's display service for tests;
// never installed. It is not the maker's program and does nothing of its
// work: it only holds the named block and mutex that the plug-in looks for,
// and writes what the stand-in runtime and SDK libraries report.
//
//   hvn_pq_standin serve [--count N] [--count-delay-ms MS] [--rect L,T,R,B]
//                        [--size-cm W,H] [--view W,H] [--viewing-mm X,Y,Z]
//                        [--lifetime-ms MS] [-- PROGRAM [ARGS...]]
//     Creates Global\sharedDeviceSerialMemory (8161 bytes) and its mutex,
//     writes count 0, then N after the delay; prints "ready" once the block
//     exists. Commands on standard input, one per line: "count N",
//     "generation" (bump, as a restarted service would), "dead", "alive",
//     "viewing-throws 0|1", "quit". Exits when its input closes, on "quit",
//     or when the lifetime (default 120 s) has passed.
//     With a program after "--": runs it (with this program's standard
//     handles) while the block exists, instead of reading commands, and
//     exits with its exit code; a program still running when the lifetime
//     has passed is ended and the exit code is 1.
//   hvn_pq_standin install <folder>
//     HKLM SOFTWARE\Trovane\Parallume, and SOFTWARE\Kelvra\KelvraPQ\1
//     RuntimePath = <folder>\KelvraPQ_runtime.dll.
//   hvn_pq_standin remove
//     Deletes both keys.
//   hvn_pq_standin service [--lifetime-ms MS]
//     Runs as the Windows service "PQ Service" (started by the service
//     manager, not by hand): reports itself running and stops when the
//     manager asks or the lifetime (default 120 s) has passed. It serves
//     nothing; it gives the plug-in a running service process to identify.

#include "pq_standin_block.h"

#include <windows.h>

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static HANDLE g_mutex;
static struct pq_standin_block *g_block;
static volatile LONG g_quit;

static void
with_block(void (*fn)(struct pq_standin_block *b, long arg), long arg)
{
	WaitForSingleObject(g_mutex, 1000);
	fn(g_block, arg);
	ReleaseMutex(g_mutex);
}

static void
set_count(struct pq_standin_block *b, long n)
{
	b->identified_panels = (uint8_t)n;
}

static void
bump_generation(struct pq_standin_block *b, long unused)
{
	b->generation++;
}

static void
set_connection(struct pq_standin_block *b, long state)
{
	b->connection_state = (int32_t)state;
}

static void
set_viewing_throws(struct pq_standin_block *b, long on)
{
	b->viewing_position_throws = (uint32_t)on;
}

static DWORD WINAPI
read_commands(void *unused)
{
	char line[256];
	while (fgets(line, sizeof(line), stdin) != NULL) {
		long value = 0;
		if (sscanf(line, "count %ld", &value) == 1) {
			with_block(set_count, value);
		} else if (strncmp(line, "generation", 10) == 0) {
			with_block(bump_generation, 0);
		} else if (strncmp(line, "dead", 4) == 0) {
			with_block(set_connection, 2);
		} else if (strncmp(line, "alive", 5) == 0) {
			with_block(set_connection, 1);
		} else if (sscanf(line, "viewing-throws %ld", &value) == 1) {
			with_block(set_viewing_throws, value);
		} else if (strncmp(line, "quit", 4) == 0) {
			break;
		} else {
			continue;
		}
		printf("ok\n");
		fflush(stdout);
	}
	InterlockedExchange(&g_quit, 1);
	return 0;
}

// Runs argv[0..argc) with this process's standard handles; its exit code,
// or 1 when it cannot start or is still running after timeout_ms.
static int
run_program(int argc, char **argv, long timeout_ms)
{
	char command[8192] = "";
	size_t used = 0;
	for (int i = 0; i < argc; i++) {
		int n = snprintf(command + used, sizeof(command) - used, "%s\"%s\"", i > 0 ? " " : "", argv[i]);
		if (n < 0 || (size_t)n >= sizeof(command) - used) {
			fprintf(stderr, "hvn_pq_standin: command line too long\n");
			return 1;
		}
		used += (size_t)n;
	}
	STARTUPINFOA si;
	memset(&si, 0, sizeof(si));
	si.cb = sizeof(si);
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
	si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	PROCESS_INFORMATION pi;
	if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
		fprintf(stderr, "hvn_pq_standin: cannot run %s (%lu)\n", argv[0], GetLastError());
		return 1;
	}
	DWORD code = 1;
	if (WaitForSingleObject(pi.hProcess, (DWORD)timeout_ms) != WAIT_OBJECT_0) {
		fprintf(stderr, "hvn_pq_standin: %s still running after %ld ms, ended\n", argv[0], timeout_ms);
		TerminateProcess(pi.hProcess, 1);
		WaitForSingleObject(pi.hProcess, 5000);
	} else {
		GetExitCodeProcess(pi.hProcess, &code);
	}
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	return (int)code;
}

static int
serve(int argc, char **argv)
{
	int program = 0; // index of the program after "--"
	long count = 1;
	long delay_ms = 0;
	long lifetime_ms = 120000;
	struct pq_standin_block init;
	memset(&init, 0, sizeof(init));
	init.generation = 1;
	init.connection_state = 1;
	init.rect[2] = 3840;
	init.rect[3] = 2160;
	init.size_cm[0] = 59.6f;
	init.size_cm[1] = 33.5f;
	init.view[0] = 1920;
	init.view[1] = 1080;
	init.viewing_mm[2] = 700.0f;
	for (int i = 2; i < argc; i += 2) {
		const char *o = argv[i];
		if (strcmp(o, "--") == 0) {
			program = i + 1;
			break;
		}
		if (i + 1 >= argc) {
			fprintf(stderr, "hvn_pq_standin: option %s without a value\n", o);
			return 2;
		}
		const char *v = argv[i + 1];
		if (strcmp(o, "--count") == 0) {
			count = atol(v);
		} else if (strcmp(o, "--count-delay-ms") == 0) {
			delay_ms = atol(v);
		} else if (strcmp(o, "--lifetime-ms") == 0) {
			lifetime_ms = atol(v);
		} else if (strcmp(o, "--rect") == 0) {
			long long l, t, r, b;
			if (sscanf(v, "%lld,%lld,%lld,%lld", &l, &t, &r, &b) == 4) {
				init.rect[0] = l;
				init.rect[1] = t;
				init.rect[2] = r;
				init.rect[3] = b;
			}
		} else if (strcmp(o, "--size-cm") == 0) {
			sscanf(v, "%f,%f", &init.size_cm[0], &init.size_cm[1]);
		} else if (strcmp(o, "--view") == 0) {
			sscanf(v, "%u,%u", &init.view[0], &init.view[1]);
		} else if (strcmp(o, "--viewing-mm") == 0) {
			sscanf(v, "%f,%f,%f", &init.viewing_mm[0], &init.viewing_mm[1], &init.viewing_mm[2]);
		} else {
			fprintf(stderr, "hvn_pq_standin: unknown option %s\n", o);
			return 2;
		}
	}
	g_mutex = CreateMutexW(NULL, FALSE, PQ_STANDIN_BLOCK_MUTEX);
	HANDLE mapping =
	    CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, PQ_STANDIN_BLOCK_SIZE, PQ_STANDIN_BLOCK_NAME);
	if (g_mutex == NULL || mapping == NULL) {
		fprintf(stderr, "hvn_pq_standin: cannot create the block (%lu)\n", GetLastError());
		return 1;
	}
	g_block = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, PQ_STANDIN_BLOCK_SIZE);
	if (g_block == NULL) {
		fprintf(stderr, "hvn_pq_standin: cannot map the block (%lu)\n", GetLastError());
		return 1;
	}
	WaitForSingleObject(g_mutex, 1000);
	*g_block = init;
	g_block->identified_panels = delay_ms > 0 ? 0 : (uint8_t)count;
	ReleaseMutex(g_mutex);
	if (program > 0 && program < argc) {
		// The count delay does not apply: the program finds the panel as given.
		with_block(set_count, count);
		const int code = run_program(argc - program, argv + program, lifetime_ms);
		UnmapViewOfFile(g_block);
		CloseHandle(mapping);
		CloseHandle(g_mutex);
		return code;
	}
	printf("ready\n");
	fflush(stdout);

	HANDLE reader = CreateThread(NULL, 0, read_commands, NULL, 0, NULL);
	const ULONGLONG start = GetTickCount64();
	bool counted = delay_ms <= 0;
	while (!g_quit && GetTickCount64() - start < (ULONGLONG)lifetime_ms) {
		if (!counted && GetTickCount64() - start >= (ULONGLONG)delay_ms) {
			with_block(set_count, count);
			counted = true;
		}
		Sleep(10);
	}
	// The reader may still block on its input; the process exit ends it.
	if (reader != NULL) {
		CloseHandle(reader);
	}
	UnmapViewOfFile(g_block);
	CloseHandle(mapping);
	CloseHandle(g_mutex);
	return 0;
}

static int
install(const char *folder)
{
	wchar_t wfolder[MAX_PATH];
	if (MultiByteToWideChar(CP_UTF8, 0, folder, -1, wfolder, MAX_PATH) == 0) {
		return 2;
	}
	wchar_t path[MAX_PATH + 32];
	_snwprintf(path, MAX_PATH + 32, L"%ls\\KelvraPQ_runtime.dll", wfolder);
	path[MAX_PATH + 31] = L'\0';
	HKEY key = NULL;
	if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, PQ_STANDIN_SDK_KEY, 0, NULL, 0, KEY_WRITE, NULL, &key, NULL) !=
	    ERROR_SUCCESS) {
		return 1;
	}
	RegCloseKey(key);
	if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, PQ_STANDIN_RUNTIME_KEY, 0, NULL, 0, KEY_WRITE, NULL, &key, NULL) !=
	    ERROR_SUCCESS) {
		return 1;
	}
	LONG r = RegSetValueExW(key, L"RuntimePath", 0, REG_SZ, (const BYTE *)path,
	                        (DWORD)((wcslen(path) + 1) * sizeof(wchar_t)));
	RegCloseKey(key);
	return r == ERROR_SUCCESS ? 0 : 1;
}

static int
remove_keys(void)
{
	RegDeleteTreeW(HKEY_LOCAL_MACHINE, PQ_STANDIN_RUNTIME_KEY);
	RegDeleteTreeW(HKEY_LOCAL_MACHINE, PQ_STANDIN_SDK_KEY);
	return 0;
}

/*
 *
 * The service mode.
 *
 */

static SERVICE_STATUS_HANDLE g_service_status;
static HANDLE g_service_stop;
static long g_service_lifetime_ms = 120000;

static void
report_service_state(DWORD state)
{
	SERVICE_STATUS status;
	memset(&status, 0, sizeof(status));
	status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
	status.dwCurrentState = state;
	status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
	status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 2000;
	SetServiceStatus(g_service_status, &status);
}

static DWORD WINAPI
service_control(DWORD control, DWORD type, void *data, void *context)
{
	(void)type;
	(void)data;
	(void)context;
	if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
		report_service_state(SERVICE_STOP_PENDING);
		SetEvent(g_service_stop);
		return NO_ERROR;
	}
	return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

static void WINAPI
service_main(DWORD argc, wchar_t **argv)
{
	(void)argc;
	(void)argv;
	g_service_status = RegisterServiceCtrlHandlerExW(PQ_STANDIN_SERVICE_NAME, service_control, NULL);
	if (g_service_status == NULL) {
		return;
	}
	g_service_stop = CreateEventW(NULL, TRUE, FALSE, NULL);
	if (g_service_stop == NULL) {
		report_service_state(SERVICE_STOPPED);
		return;
	}
	report_service_state(SERVICE_RUNNING);
	WaitForSingleObject(g_service_stop, (DWORD)g_service_lifetime_ms);
	CloseHandle(g_service_stop);
	report_service_state(SERVICE_STOPPED);
}

static int
run_service(int argc, char **argv)
{
	for (int i = 2; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--lifetime-ms") == 0) {
			g_service_lifetime_ms = atol(argv[i + 1]);
		} else {
			fprintf(stderr, "hvn_pq_standin: unknown option %s\n", argv[i]);
			return 2;
		}
	}
	static wchar_t name[] = PQ_STANDIN_SERVICE_NAME;
	const SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {NULL, NULL}};
	if (!StartServiceCtrlDispatcherW(table)) {
		fprintf(stderr, "hvn_pq_standin: not started by the service manager (%lu)\n", GetLastError());
		return 1;
	}
	return 0;
}

int
main(int argc, char **argv)
{
	if (argc >= 2 && strcmp(argv[1], "service") == 0) {
		return run_service(argc, argv);
	}
	if (argc >= 2 && strcmp(argv[1], "serve") == 0) {
		return serve(argc, argv);
	}
	if (argc == 3 && strcmp(argv[1], "install") == 0) {
		return install(argv[2]);
	}
	if (argc == 2 && strcmp(argv[1], "remove") == 0) {
		return remove_keys();
	}
	fprintf(stderr, "usage: hvn_pq_standin serve [options] | install <folder> | remove | service [--lifetime-ms MS]\n");
	return 2;
}

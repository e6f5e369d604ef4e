// A test build of the service program for the tests of how the runtime
// library starts and checks the service: it writes what it was started with
// (process id, current folder, command line, environment) to
// "probe-start.txt" beside itself, then runs the real IPC server with the
// null compositor and an idle exit of its own, since a launched service sees
// none of the test's switches, and plug-ins from the build tree. Built as halvorn-service.exe in a folder of
// its own, so that the library's check of the pipe's server accepts it.
#include "ipc_server.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static void
write_utf8(FILE *f, const char *tag, const wchar_t *text)
{
	char buf[8192];
	int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, (int)sizeof(buf), NULL, NULL);
	fprintf(f, "%s %s\n", tag, n > 0 ? buf : "?");
}

static void
record_start(void)
{
	wchar_t path[MAX_PATH + 32];
	DWORD len = GetModuleFileNameW(NULL, path, MAX_PATH);
	wchar_t *slash = len > 0 && len < MAX_PATH ? wcsrchr(path, L'\\') : NULL;
	if (slash == NULL) {
		return;
	}
	wcscpy(slash + 1, L"probe-start.txt");
	FILE *f = _wfopen(path, L"wb");
	if (f == NULL) {
		return;
	}
	fprintf(f, "PID %lu\n", GetCurrentProcessId());
	wchar_t cwd[MAX_PATH];
	if (GetCurrentDirectoryW(MAX_PATH, cwd) > 0) {
		write_utf8(f, "CWD", cwd);
	}
	write_utf8(f, "CMDLINE", GetCommandLineW());
	wchar_t *env = GetEnvironmentStringsW();
	for (const wchar_t *e = env; e != NULL && *e != L'\0'; e += wcslen(e) + 1) {
		write_utf8(f, "ENV", e);
	}
	if (env != NULL) {
		FreeEnvironmentStringsW(env);
	}
	fclose(f);
}

int
main(int argc, char **argv)
{
	record_start();
	_putenv("KVB_COMPOSITOR_NULL=1");
	// The simulated display is registered from the build's output folder,
	// not from this folder.
	_putenv("HVN_ALLOW_DEV_PLUGIN_PATHS=1");
	_putenv("HVN_HEALTH_MS=0");
	_putenv("IPC_EXIT_WHEN_IDLE=1");
	_putenv("IPC_EXIT_WHEN_IDLE_DELAY_MS=300");
	struct ipc_server_main_info info = {0};
	snprintf(info.window_title, sizeof(info.window_title), "Halvorn Service");
	return ipc_server_main(argc, argv, &info);
}

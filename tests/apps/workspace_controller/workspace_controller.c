// hvn_test_workspace_controller: a workspace controller for the service's
// tests. Every start appends one line with its process id and arguments to
// "controller.log" beside it. What it does then comes from
// "controller.cfg" beside it (the service starts it with its own arguments
// and a trimmed environment, so the test speaks to it through files):
//   exit=now       end at once (the default)
//   exit=request   end when "exit.request" appears beside it
//   exit=never     run until it is ended (at most MAX_LIFE_MS)
//   connect        connect to the service as a CONTROLLER client first and
//                  write "connect=<result>" to the log
//   after-go       connect only once "go" appears beside it (at most
//                  MAX_LIFE_MS)
//   activate       once connected, activate the workspace and write
//                  "activate=<result>" to the log
// A "--workspace-action" run only logs and ends.
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_shared_memory.h"
#include "kvb_instance.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#define MAX_LIFE_MS 120000
#define POLL_MS 50

static wchar_t g_folder[MAX_PATH];

static void
beside(const wchar_t *name, wchar_t *out)
{
	_snwprintf(out, MAX_PATH, L"%ls\\%ls", g_folder, name);
	out[MAX_PATH - 1] = L'\0';
}

static void
log_line(const char *text)
{
	wchar_t path[MAX_PATH];
	beside(L"controller.log", path);
	// Several copies may write at once: append under a named mutex.
	HANDLE m = CreateMutexW(NULL, FALSE, L"Local\\HalvornTestController.Log");
	if (m != NULL) {
		WaitForSingleObject(m, 5000);
	}
	FILE *f = _wfopen(path, L"ab");
	if (f != NULL) {
		fprintf(f, "%s\n", text);
		fclose(f);
	}
	if (m != NULL) {
		ReleaseMutex(m);
		CloseHandle(m);
	}
}

static void
read_config(char *out, size_t size)
{
	out[0] = '\0';
	wchar_t path[MAX_PATH];
	beside(L"controller.cfg", path);
	FILE *f = _wfopen(path, L"rb");
	if (f != NULL) {
		size_t n = fread(out, 1, size - 1, f);
		out[n] = '\0';
		fclose(f);
	}
}

static bool
exists(const wchar_t *name)
{
	wchar_t path[MAX_PATH];
	beside(name, path);
	return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

int
wmain(int argc, wchar_t **argv)
{
	DWORD len = GetModuleFileNameW(NULL, g_folder, MAX_PATH);
	wchar_t *slash = len > 0 && len < MAX_PATH ? wcsrchr(g_folder, L'\\') : NULL;
	if (slash == NULL) {
		return 2;
	}
	*slash = L'\0';

	char line[2048];
	int n = snprintf(line, sizeof(line), "pid=%lu args=", GetCurrentProcessId());
	bool action = false;
	for (int i = 1; i < argc && n > 0 && (size_t)n < sizeof(line); i++) {
		char arg[512];
		WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg, sizeof(arg), NULL, NULL);
		n += snprintf(line + n, sizeof(line) - (size_t)n, "%s[%s]", i > 1 ? " " : "", arg);
		action = action || wcscmp(argv[i], L"--workspace-action") == 0;
	}
	log_line(line);
	if (action) {
		return 0;
	}

	char config[512];
	read_config(config, sizeof(config));
	struct ipc_connection conn;
	bool connected = false;
	if (strstr(config, "connect") != NULL) {
		for (DWORD waited = 0; strstr(config, "after-go") != NULL && !exists(L"go") && waited < MAX_LIFE_MS;
		     waited += POLL_MS) {
			Sleep(POLL_MS);
		}
		ipc_client_description description;
		memset(&description, 0, sizeof(description));
		snprintf(description.application_name, sizeof(description.application_name), "test workspace controller");
		description.client_class = IPC_CLIENT_CLASS_CONTROLLER;
		description.extensions.ext_spatial_workspace_enabled = 1;
		kvb_result ret = ipc_client_connection_init(&conn, U_LOGGING_WARN, &description);
		snprintf(line, sizeof(line), "pid=%lu connect=%d", GetCurrentProcessId(), (int)ret);
		log_line(line);
		connected = ret == KVB_SUCCESS;
		if (connected && strstr(config, "activate") != NULL) {
			ret = ipc_call_workspace_activate(&conn);
			snprintf(line, sizeof(line), "pid=%lu activate=%d", GetCurrentProcessId(), (int)ret);
			log_line(line);
		}
	}

	if (strstr(config, "exit=request") != NULL || strstr(config, "exit=never") != NULL) {
		const bool on_request = strstr(config, "exit=request") != NULL;
		for (DWORD waited = 0; waited < MAX_LIFE_MS; waited += POLL_MS) {
			if (on_request && exists(L"exit.request")) {
				break;
			}
			Sleep(POLL_MS);
		}
	}
	if (connected) {
		UnmapViewOfFile(conn.ism);
		CloseHandle(conn.ism_handle);
		ipc_client_connection_fini(&conn);
	}
	return 0;
}

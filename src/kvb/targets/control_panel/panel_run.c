// One run of halvorn-cli: a process with its standard output on a pipe, the
// null device as input and error stream, no console window.
#include "panel_app.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Reads of the pipe take at most this much at once.
#define PANEL_READ_CHUNK 1024u
// While nothing is waiting in the pipe, the process is watched this long
// before looking again.
#define PANEL_POLL_MS 5u

static wchar_t *
widen(const char *s)
{
	int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, NULL, 0);
	if (n <= 0) {
		return NULL;
	}
	wchar_t *w = malloc((size_t)n * sizeof(wchar_t));
	if (w != NULL && MultiByteToWideChar(CP_UTF8, 0, s, -1, w, n) != n) {
		free(w);
		w = NULL;
	}
	return w;
}

// Keeps what fits of data in buffer (size - 1 bytes at most, terminated)
// and counts everything.
static void
take(struct panel_run_result *r, const char *data, size_t n, char *buffer, size_t size)
{
	size_t room = size - 1 - r->bytes_kept;
	size_t keep = n < room ? n : room;
	memcpy(buffer + r->bytes_kept, data, keep);
	r->bytes_kept += keep;
	buffer[r->bytes_kept] = '\0';
	r->bytes_read += n;
}

// Reads the pipe until every writer has closed it or the process has ended
// with nothing left in it. Reading goes on past a full buffer, dropping the
// rest: a tool blocked on a full pipe would never end. A process that outlives
// the deadline is terminated.
static void
drain(HANDLE pipe, HANDLE process, uint32_t timeout_ms, char *buffer, size_t size, struct panel_run_result *r)
{
	char chunk[PANEL_READ_CHUNK];
	ULONGLONG deadline = GetTickCount64() + timeout_ms;
	bool exited = false;
	for (;;) {
		DWORD avail = 0;
		if (!PeekNamedPipe(pipe, NULL, 0, NULL, &avail, NULL)) {
			break; // broken pipe: every writer is gone and all was read
		}
		if (avail > 0) {
			DWORD got = 0;
			if (!ReadFile(pipe, chunk, avail < sizeof(chunk) ? avail : (DWORD)sizeof(chunk), &got, NULL)) {
				break;
			}
			take(r, chunk, got, buffer, size);
			continue;
		}
		if (exited) {
			break; // ended, and everything it wrote has been read
		}
		if (GetTickCount64() >= deadline) {
			TerminateProcess(process, 1);
			WaitForSingleObject(process, 5000);
			r->timed_out = true;
			break;
		}
		exited = WaitForSingleObject(process, PANEL_POLL_MS) == WAIT_OBJECT_0;
	}
}

bool
panel_run_cli(struct panel_app *app, const struct panel_args *args, char *buffer, size_t size)
{
	struct panel_run_result *r = &app->last_run;
	memset(r, 0, sizeof(*r));
	if (size == 0) {
		return false;
	}
	buffer[0] = '\0';

	char line[PANEL_COMMAND_LINE_SIZE];
	char exe[sizeof(app->tool_folder) + 32];
	if (!panel_command_line(app->tool_folder, args, line, sizeof(line)) ||
	    snprintf(exe, sizeof(exe), "%shalvorn-cli.exe", app->tool_folder) >= (int)sizeof(exe)) {
		return false;
	}
	wchar_t *wline = widen(line);
	wchar_t *wexe = widen(exe);
	if (wline == NULL || wexe == NULL) {
		free(wline);
		free(wexe);
		return false;
	}

	SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, TRUE};
	HANDLE read_end = NULL, write_end = NULL;
	HANDLE nul = INVALID_HANDLE_VALUE;
	bool ok = CreatePipe(&read_end, &write_end, &sa, 0) != 0;
	ok = ok && SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
	if (ok) {
		nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
		                  OPEN_EXISTING, 0, NULL);
		ok = nul != INVALID_HANDLE_VALUE;
	}
	PROCESS_INFORMATION pi = {0};
	if (ok) {
		STARTUPINFOW si = {0};
		si.cb = sizeof(si);
		si.dwFlags = STARTF_USESTDHANDLES;
		si.hStdInput = nul;
		si.hStdOutput = write_end;
		si.hStdError = nul;
		// The program is named in full, so no search path picks another one.
		ok = CreateProcessW(wexe, wline, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi) != 0;
	}
	free(wline);
	free(wexe);
	if (write_end != NULL) {
		CloseHandle(write_end); // only the child writes now: its end closes the pipe
	}
	if (nul != INVALID_HANDLE_VALUE) {
		CloseHandle(nul);
	}
	if (!ok) {
		if (read_end != NULL) {
			CloseHandle(read_end);
		}
		return false;
	}
	r->started = true;
	CloseHandle(pi.hThread);
	drain(read_end, pi.hProcess, app->tool_timeout_ms, buffer, size, r);
	CloseHandle(read_end);
	CloseHandle(pi.hProcess);
	return true;
}

void
panel_app_init(struct panel_app *app)
{
	memset(app, 0, sizeof(*app));
	app->tool_timeout_ms = PANEL_TOOL_TIMEOUT_MS;
	snprintf(app->state.info.error, sizeof(app->state.info.error), "Loading... (querying halvorn-cli)");
	wchar_t path[MAX_PATH * 2];
	DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH * 2);
	char utf8[sizeof(app->tool_folder)];
	if (n == 0 || n >= MAX_PATH * 2 ||
	    WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, (int)sizeof(utf8), NULL, NULL) <= 0) {
		utf8[0] = '\0';
	}
	panel_folder_of(utf8, app->tool_folder, sizeof(app->tool_folder));
}

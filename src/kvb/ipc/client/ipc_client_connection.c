// The runtime library's connection to the service: find a connected end of
// the service pipe (a handle handed over by a broker, or the pipe opened by
// name, starting the service when it is missing), make sure the other end is
// our own service running as our user, map the shared memory, check that
// both sides are the same build and describe this client.
#include "ipc_connection.h"
#include "ipc_client_generated.h"
#include "ipc_protocol.h"
#include "ipc_shared_memory.h"

#include "os_time.h"
#include "u_debug.h"
#include "u_file.h"
#include "u_logging.h"

#include <cjson/cJSON.h>

#include <windows.h>
#include <shellapi.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

DEBUG_GET_ONCE_BOOL_OPTION(ipc_ignore_version, "IPC_IGNORE_VERSION", false)

#define IPC_SERVICE_MUTEX_NAME L"Local\\Halvorn.Service.Singleton"
#define IPC_SERVICE_EXE L"halvorn-service.exe"

// How long the pipe may stay away while a service instance is alive, and how
// long a busy pipe is waited for.
#define IPC_ABSENT_WAIT_MS 5000u
#define IPC_ABSENT_STEP_MS 250u
#define IPC_BUSY_WAIT_MS 5000u
#define IPC_BUSY_STEP_MS 500u
// A launched service that keeps running without ever creating its pipe is
// not waited for beyond this.
#define IPC_LAUNCH_WAIT_MS 20000u

// The adopted handle waiting for the next connection; only ever swapped.
static HANDLE volatile pending_adopted_handle = NULL;

HANDLE
ipc_client_duplicate_handle(HANDLE handle)
{
	HANDLE dup = NULL;
	if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &dup, 0, FALSE,
	                     DUPLICATE_SAME_ACCESS)) {
		return NULL;
	}
	return dup;
}

// Why a handle cannot serve as the client end of the service pipe, or NULL.
static const char *
adoptable_handle_problem(HANDLE handle)
{
	if (handle == NULL || handle == INVALID_HANDLE_VALUE) {
		return "null handle";
	}
	DWORD flags = 0;
	if (!GetNamedPipeInfo(handle, &flags, NULL, NULL, NULL)) {
		return "not a named-pipe handle";
	}
	if ((flags & PIPE_SERVER_END) != 0) {
		return "handle is the SERVER end of the pipe";
	}
	return NULL;
}

void
ipc_client_connection_adopt_handle(HANDLE handle)
{
	const char *problem = adoptable_handle_problem(handle);
	if (problem != NULL) {
		U_LOG_E("ipc_client_connection_adopt_handle(%p): rejected — %s (browser#103).", handle, problem);
		return;
	}
	HANDLE dup = ipc_client_duplicate_handle(handle);
	if (dup == NULL) {
		U_LOG_E("ipc_client_connection_adopt_handle(%p): DuplicateHandle failed: %lu (browser#103).", handle,
		        GetLastError());
		return;
	}
	HANDLE previous = InterlockedExchangePointer((PVOID volatile *)&pending_adopted_handle, dup);
	if (previous != NULL) {
		U_LOG_W("ipc_client_connection_adopt_handle: replacing a previously adopted handle %p (browser#103).",
		        previous);
		CloseHandle(previous);
	}
	U_LOG_W("ipc_client_connection_adopt_handle: adopted handle %p (duplicate of %p) — the pipe connect will be "
	        "skipped (browser#103).",
	        dup, handle);
}

bool
ipc_client_connection_has_adopted_handle(void)
{
	if (InterlockedCompareExchangePointer((PVOID volatile *)&pending_adopted_handle, NULL, NULL) != NULL) {
		return true;
	}
	char value[64];
	DWORD len = GetEnvironmentVariableA("HVN_IPC_HANDLE", value, sizeof(value));
	return len > 0;
}

// The handle named by HVN_IPC_HANDLE, duplicated, or NULL when the variable
// is unset or names nothing usable. The inherited handle stays open.
HANDLE
ipc_client_take_adopted_handle(void)
{
	char text[64];
	DWORD len = GetEnvironmentVariableA("HVN_IPC_HANDLE", text, sizeof(text));
	if (len == 0) {
		return NULL;
	}
	if (len >= sizeof(text)) {
		U_LOG_E("HVN_IPC_HANDLE='%s' is not a handle value — ignoring (browser#103).", "(too long)");
		return NULL;
	}
	char *end = NULL;
	errno = 0;
	unsigned long long value = strtoull(text, &end, 10);
	// strtoull alone would also take leading blanks and a plus sign; a minus
	// is kept, so that "-1" names the invalid handle value.
	bool numeric_start = (text[0] >= '0' && text[0] <= '9') || (text[0] == '-' && text[1] >= '0' && text[1] <= '9');
	if (!numeric_start || end == NULL || *end != '\0' || errno == ERANGE || value == 0) {
		U_LOG_E("HVN_IPC_HANDLE='%s' is not a handle value — ignoring (browser#103).", text);
		return NULL;
	}
	HANDLE handle = (HANDLE)(uintptr_t)value;
	const char *problem = adoptable_handle_problem(handle);
	if (problem != NULL) {
		U_LOG_E("HVN_IPC_HANDLE=%llu: rejected — %s (browser#103).", value, problem);
		return NULL;
	}
	HANDLE dup = ipc_client_duplicate_handle(handle);
	if (dup == NULL) {
		U_LOG_E("HVN_IPC_HANDLE=%llu: DuplicateHandle failed: %lu (browser#103).", value, GetLastError());
		return NULL;
	}
	U_LOG_W("HVN_IPC_HANDLE=%llu adopted as handle %p — the pipe connect will be skipped (browser#103).", value,
	        dup);
	return dup;
}

bool
ipc_client_set_pipe_message_mode(HANDLE pipe, enum u_logging_level log_level)
{
	DWORD mode = PIPE_READMODE_MESSAGE | PIPE_WAIT;
	if (!SetNamedPipeHandleState(pipe, &mode, NULL, NULL)) {
		DWORD err = GetLastError();
		U_LOG_IFL_E(log_level, "SetNamedPipeHandleState(PIPE_READMODE_MESSAGE | PIPE_WAIT) failed: %d %s", (int)err,
		            ipc_winerror(err));
		return false;
	}
	return true;
}

// Overlapped, so that the channel's reads and writes keep their deadlines.
static HANDLE
open_pipe_once(const char *name)
{
	return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
}

static bool
service_mutex_exists(void)
{
	HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, IPC_SERVICE_MUTEX_NAME);
	if (mutex == NULL) {
		return false;
	}
	CloseHandle(mutex);
	return true;
}

static BOOL
wait_named_pipe(const char *name, DWORD timeout_ms)
{
	return WaitNamedPipeA(name, timeout_ms);
}

static ipc_pipe_wait_fn g_pipe_wait = wait_named_pipe;

void
ipc_client_set_pipe_wait(ipc_pipe_wait_fn fn)
{
	g_pipe_wait = fn != NULL ? fn : wait_named_pipe;
}

HANDLE
ipc_open_pipe_busy_retry(enum u_logging_level log_level, const char *name)
{
	HANDLE pipe = open_pipe_once(name);
	if (pipe != INVALID_HANDLE_VALUE) {
		return pipe;
	}
	uint32_t absent_ms = 0;
	uint32_t busy_ms = 0;
	uint64_t busy_ns = 0;
	int attempt = 1;
	DWORD err = GetLastError();
	for (;;) {
		if (err == ERROR_FILE_NOT_FOUND) {
			if (absent_ms >= IPC_ABSENT_WAIT_MS || !service_mutex_exists()) {
				break;
			}
			if (absent_ms == 0) {
				U_LOG_IFL_I(log_level,
				            "Pipe %s not posted yet but a service instance is alive (starting or relaunching) — "
				            "waiting up to %u ms",
				            name, IPC_ABSENT_WAIT_MS);
			}
			Sleep(IPC_ABSENT_STEP_MS);
			absent_ms += IPC_ABSENT_STEP_MS;
		} else if (err == ERROR_PIPE_BUSY) {
			if (busy_ms >= IPC_BUSY_WAIT_MS) {
				U_LOG_IFL_E(log_level, "Pipe %s still busy after %u ms, giving up", name, busy_ms);
				break;
			}
			// The wait ends as soon as an instance listens, which another
			// client may take first: the time it really took counts, never
			// more than is left.
			const uint32_t left = IPC_BUSY_WAIT_MS - busy_ms;
			const uint64_t started = os_monotonic_get_ns();
			g_pipe_wait(name, left < IPC_BUSY_STEP_MS ? left : IPC_BUSY_STEP_MS);
			busy_ns += os_monotonic_get_ns() - started;
			busy_ms = busy_ns / 1000000u < IPC_BUSY_WAIT_MS ? (uint32_t)(busy_ns / 1000000u) : IPC_BUSY_WAIT_MS;
		} else {
			break;
		}
		pipe = open_pipe_once(name);
		attempt++;
		if (pipe != INVALID_HANDLE_VALUE) {
			if (absent_ms + busy_ms > 0) {
				U_LOG_IFL_I(log_level, "Pipe %s was unavailable, connected after ~%u ms (attempt %d)", name,
				            absent_ms + busy_ms, attempt);
			}
			return pipe;
		}
		err = GetLastError();
	}
	SetLastError(err);
	return INVALID_HANDLE_VALUE;
}

/*
 * Starting the service.
 *
 * The service is shared by every application of the user, so it must not
 * inherit whatever one application put into its environment: debugging and
 * test switches of ours (KVB_, HVN_, HALVORN_, IPC_, SIM_DISPLAY_) would
 * loosen its checks for all the others. It gets the system's variables only,
 * plus what Wine needs to reach its prefix and the X display (under Wine a
 * Windows child's Unix environment is built from the block it is given, so
 * without DISPLAY and the WINE variables the service could open no window
 * and would run in another prefix).
 */
static const wchar_t *const launch_env_allowed[] = {
    L"SystemRoot", L"SystemDrive", L"windir", L"PATH", L"PATHEXT", L"TEMP", L"TMP", L"LOCALAPPDATA", L"APPDATA",
    L"USERPROFILE", L"USERNAME", L"USERDOMAIN", L"COMPUTERNAME", L"HOMEDRIVE", L"HOMEPATH", L"ProgramData",
    L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432", L"CommonProgramFiles", L"ALLUSERSPROFILE", L"PUBLIC",
    L"ComSpec", L"OS", L"NUMBER_OF_PROCESSORS", L"PROCESSOR_ARCHITECTURE", L"PROCESSOR_IDENTIFIER",
    L"PROCESSOR_LEVEL", L"PROCESSOR_REVISION", L"WINDIR",
    // Wine: the X display, its authority, the prefix and the loader.
    L"DISPLAY", L"XAUTHORITY", L"XDG_RUNTIME_DIR", L"WAYLAND_DISPLAY", L"HOME", L"USER", L"LANG", L"LC_ALL",
    L"WINEPREFIX", L"WINELOADER", L"WINESERVER", L"WINEDLLPATH", L"WINEDEBUG", L"WINEDLLOVERRIDES",
    L"LD_LIBRARY_PATH"};

static bool
launch_env_admits(const wchar_t *entry)
{
	const wchar_t *eq = wcschr(entry + (entry[0] == L'=' ? 1 : 0), L'=');
	if (eq == NULL) {
		return false;
	}
	size_t len = (size_t)(eq - entry);
	for (size_t i = 0; i < sizeof(launch_env_allowed) / sizeof(launch_env_allowed[0]); i++) {
		if (wcslen(launch_env_allowed[i]) == len && _wcsnicmp(launch_env_allowed[i], entry, len) == 0) {
			return true;
		}
	}
	return false;
}

// The allow-listed copy of this process's environment (a block for
// CREATE_UNICODE_ENVIRONMENT), or NULL. Freed with free().
wchar_t *
ipc_client_launch_environment(void)
{
	wchar_t *env = GetEnvironmentStringsW();
	if (env == NULL) {
		return NULL;
	}
	size_t total = 0;
	for (const wchar_t *e = env; *e != L'\0'; e += wcslen(e) + 1) {
		total += wcslen(e) + 1;
	}
	wchar_t *block = calloc(total + 2, sizeof(wchar_t));
	if (block != NULL) {
		wchar_t *out = block;
		for (const wchar_t *e = env; *e != L'\0'; e += wcslen(e) + 1) {
			if (launch_env_admits(e)) {
				size_t n = wcslen(e) + 1;
				memcpy(out, e, n * sizeof(wchar_t));
				out += n;
			}
		}
		*out = L'\0';
		if (out == block) {
			out[1] = L'\0';
		}
	}
	FreeEnvironmentStringsW(env);
	return block;
}

// Starts exe with a quoted command line, the allow-listed environment and
// its own folder as current directory; the process handle or NULL.
static HANDLE
launch_service(const wchar_t *exe, const wchar_t *folder)
{
	wchar_t cmdline[MAX_PATH + 8];
	_snwprintf(cmdline, MAX_PATH + 8, L"\"%ls\"", exe);
	cmdline[MAX_PATH + 7] = L'\0';
	wchar_t *env = ipc_client_launch_environment();
	STARTUPINFOW si = {.cb = sizeof(si)};
	PROCESS_INFORMATION pi = {0};
	BOOL ok = CreateProcessW(exe, cmdline, NULL, NULL, FALSE, CREATE_UNICODE_ENVIRONMENT, env, folder, &si, &pi);
	DWORD err = GetLastError();
	free(env);
	if (!ok) {
		SetLastError(err);
		return NULL;
	}
	CloseHandle(pi.hThread);
	return pi.hProcess;
}

static HANDLE
shell_launch_service(const wchar_t *exe, const wchar_t *folder)
{
	SHELLEXECUTEINFOW sei = {.cbSize = sizeof(sei)};
	sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
	sei.lpFile = exe;
	sei.lpDirectory = folder;
	sei.nShow = SW_HIDE;
	if (!ShellExecuteExW(&sei)) {
		return NULL;
	}
	return sei.hProcess;
}

static bool
cut_at_last_backslash(wchar_t *path)
{
	wchar_t *slash = wcsrchr(path, L'\\');
	if (slash == NULL) {
		return false;
	}
	*slash = L'\0';
	return true;
}

// The folder of this module, false when it cannot be read.
static bool
own_module_folder(wchar_t *out, DWORD count)
{
	HMODULE self = NULL;
	if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
	                        (LPCWSTR)(void *)&own_module_folder, &self)) {
		return false;
	}
	const DWORD len = GetModuleFileNameW(self, out, count);
	return len != 0 && len < count && cut_at_last_backslash(out);
}

// Waits for the launched service's pipe while it runs (at most
// IPC_LAUNCH_WAIT_MS), and about 5 s more once it has ended.
static HANDLE
wait_for_launched_pipe(enum u_logging_level log_level, const char *name, HANDLE process)
{
	int tries = 0;
	uint32_t elapsed_ms = 0;
	ULONGLONG started = GetTickCount64();
	for (;;) {
		HANDLE pipe = open_pipe_once(name);
		if (pipe != INVALID_HANDLE_VALUE) {
			U_LOG_IFL_I(log_level, "Connected to %s after %d msec on try %d!", name, tries * 100, tries + 1);
			return pipe;
		}
		DWORD err = GetLastError();
		if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PIPE_BUSY) {
			U_LOG_IFL_E(log_level, "Connect to %s failed: %d %s", name, (int)err, ipc_winerror(err));
			return INVALID_HANDLE_VALUE;
		}
		if (WaitForSingleObject(process, 100) == WAIT_TIMEOUT) {
			if (GetTickCount64() - started >= IPC_LAUNCH_WAIT_MS) {
				U_LOG_IFL_E(log_level,
				            "The launched service has not created %s within %u ms although it still runs — giving up",
				            name, IPC_LAUNCH_WAIT_MS);
				return INVALID_HANDLE_VALUE;
			}
		} else {
			if (elapsed_ms >= 5000) {
				U_LOG_IFL_E(log_level, "Connect to %s failed: %d %s (launched service exited)", name, (int)err,
				            ipc_winerror(err));
				return INVALID_HANDLE_VALUE;
			}
			Sleep(100);
		}
		tries++;
		elapsed_ms += 100;
	}
}

HANDLE
ipc_connect_pipe(enum u_logging_level log_level, const char *name)
{
	HANDLE pipe = ipc_open_pipe_busy_retry(log_level, name);
	if (pipe != INVALID_HANDLE_VALUE) {
		return pipe;
	}
	DWORD connect_err = GetLastError();
	U_LOG_IFL_E(log_level, "Connect to %s failed: %d %s", name, (int)connect_err, ipc_winerror(connect_err));
	if (connect_err != ERROR_FILE_NOT_FOUND) {
		return INVALID_HANDLE_VALUE;
	}

	U_LOG_IFL_I(log_level, "Trying to launch halvorn-service.exe...");
	wchar_t folder[MAX_PATH];
	if (!own_module_folder(folder, MAX_PATH)) {
		DWORD err = GetLastError();
		U_LOG_IFL_E(log_level, "The runtime library's own folder cannot be read: %d %s", (int)err, ipc_winerror(err));
		return INVALID_HANDLE_VALUE;
	}
	wchar_t first[MAX_PATH + 32];
	_snwprintf(first, MAX_PATH + 32, L"%ls\\" IPC_SERVICE_EXE, folder);
	first[MAX_PATH + 31] = L'\0';

	HANDLE process = launch_service(first, folder);
	wchar_t second[MAX_PATH + 32] = L"";
	wchar_t second_folder[MAX_PATH + 16] = L"";
	const wchar_t *launched = first;
	if (process == NULL) {
		wcscpy(second_folder, folder);
		if (!cut_at_last_backslash(second_folder)) {
			DWORD err = GetLastError();
			U_LOG_IFL_I(log_level, "halvorn-service.exe not found in %ls: %d %s", folder, (int)err,
			            ipc_winerror(err));
			return INVALID_HANDLE_VALUE;
		}
		wcscat(second_folder, L"\\service");
		_snwprintf(second, MAX_PATH + 32, L"%ls\\" IPC_SERVICE_EXE, second_folder);
		second[MAX_PATH + 31] = L'\0';
		process = launch_service(second, second_folder);
		launched = second;
	}
	if (process == NULL) {
		DWORD err = GetLastError();
		U_LOG_IFL_I(log_level,
		            "CreateProcessA failed for both %ls and %ls: %d %s. Trying ShellExecuteEx fallback (for "
		            "AppContainer/sandboxed processes)...",
		            first, second, (int)err, ipc_winerror(err));
		process = shell_launch_service(first, folder);
		launched = first;
		if (process == NULL) {
			process = shell_launch_service(second, second_folder);
			launched = second;
		}
		if (process == NULL) {
			err = GetLastError();
			U_LOG_IFL_E(log_level,
			            "All service launch methods failed (CreateProcessA and ShellExecuteEx). Please start "
			            "halvorn-service.exe manually or install it as a startup task. Last error: %d %s",
			            (int)err, ipc_winerror(err));
			return INVALID_HANDLE_VALUE;
		}
	}
	U_LOG_IFL_I(log_level, "Launched %ls (pid %d)... Waiting for %s...", launched, (int)GetProcessId(process), name);
	pipe = wait_for_launched_pipe(log_level, name, process);
	CloseHandle(process);
	return pipe;
}

/*
 * Who holds the server end. A pipe of that name may be created by anyone
 * while no service runs (after a device loss the service relaunches), and
 * another user's service is no place to send our handles: the server must be
 * one of the service programs this runtime trusts, compared as full paths,
 * of our own user and session:
 * - the halvorn-service.exe this module would start itself (beside it, or in
 *   the "service" folder beside its folder);
 * - the one beside the library of the OpenXR runtime the administrator
 *   registered (HKLM ActiveRuntime), which is how a program installed in a
 *   folder of its own (a workspace controller carrying this client) reaches
 *   the installed service. The per-user value is not read: any program of
 *   the user may write it.
 * A program that merely carries the name, in any other folder, is not the
 * service.
 */

#define IPC_KHRONOS_KEY L"SOFTWARE\\Khronos\\OpenXR\\1"
// A runtime manifest is a few hundred bytes; anything far larger is not one.
#define IPC_MANIFEST_MAX_BYTES (64u * 1024u)

// The "library_path" of the manifest file at path (UTF-8), false when the
// file is not a readable runtime manifest.
static bool
manifest_library_path(const wchar_t *path, char *out, size_t size)
{
	FILE *f = _wfopen(path, L"rb");
	if (f == NULL) {
		return false;
	}
	size_t length = 0;
	char *text = NULL;
	if (fseek(f, 0, SEEK_END) == 0 && ftell(f) > 0 && ftell(f) <= (long)IPC_MANIFEST_MAX_BYTES) {
		text = u_file_read_content(f, &length);
	}
	fclose(f);
	cJSON *root = text != NULL ? cJSON_ParseWithLength(text, length) : NULL;
	free(text);
	const cJSON *library = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "runtime"),
	                                                        "library_path");
	const bool found = cJSON_IsString(library) && library->valuestring[0] != '\0' &&
	                   snprintf(out, size, "%s", library->valuestring) < (int)size;
	cJSON_Delete(root);
	return found;
}

// The folder of the library the administrator's registered runtime names
// (relative to its manifest's folder unless absolute), false when none is
// registered or it cannot be read.
static bool
registered_runtime_folder(wchar_t *out, DWORD count)
{
	wchar_t manifest[MAX_PATH];
	DWORD size = sizeof(manifest);
	if (RegGetValueW(HKEY_LOCAL_MACHINE, IPC_KHRONOS_KEY, L"ActiveRuntime", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
	                 NULL, manifest, &size) != ERROR_SUCCESS) {
		return false;
	}
	char library_utf8[MAX_PATH * 3];
	wchar_t library[MAX_PATH];
	if (!manifest_library_path(manifest, library_utf8, sizeof(library_utf8)) ||
	    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, library_utf8, -1, library, MAX_PATH) == 0) {
		return false;
	}
	const bool absolute = (library[0] != L'\0' && library[1] == L':') || wcsncmp(library, L"\\\\", 2) == 0;
	wchar_t joined[MAX_PATH * 2];
	if (absolute) {
		_snwprintf(joined, MAX_PATH * 2, L"%ls", library);
	} else {
		if (!cut_at_last_backslash(manifest)) {
			return false;
		}
		_snwprintf(joined, MAX_PATH * 2, L"%ls\\%ls", manifest, library);
	}
	joined[MAX_PATH * 2 - 1] = L'\0';
	const DWORD n = GetFullPathNameW(joined, count, out, NULL);
	return n != 0 && n < count && cut_at_last_backslash(out);
}

// Whether image is one of the service programs this runtime trusts.
static bool
is_trusted_service_image(const wchar_t *image)
{
	wchar_t image_full[MAX_PATH + 64];
	const DWORD image_len = GetFullPathNameW(image, MAX_PATH + 64, image_full, NULL);
	if (image_len == 0 || image_len >= MAX_PATH + 64) {
		return false;
	}
	wchar_t module[MAX_PATH];
	wchar_t runtime[MAX_PATH];
	const bool have_module = own_module_folder(module, MAX_PATH);
	const bool have_runtime = registered_runtime_folder(runtime, MAX_PATH);
	const struct
	{
		bool present;
		const wchar_t *folder;
		const wchar_t *format;
	} places[] = {
	    {have_module, module, L"%ls\\" IPC_SERVICE_EXE},
	    {have_module, module, L"%ls\\..\\service\\" IPC_SERVICE_EXE},
	    {have_runtime, runtime, L"%ls\\" IPC_SERVICE_EXE},
	};
	for (size_t i = 0; i < sizeof(places) / sizeof(places[0]); i++) {
		if (!places[i].present) {
			continue;
		}
		wchar_t candidate[MAX_PATH + 64];
		wchar_t full[MAX_PATH + 64];
		_snwprintf(candidate, MAX_PATH + 64, places[i].format, places[i].folder);
		candidate[MAX_PATH + 63] = L'\0';
		const DWORD n = GetFullPathNameW(candidate, MAX_PATH + 64, full, NULL);
		if (n != 0 && n < MAX_PATH + 64 && _wcsicmp(full, image_full) == 0) {
			return true;
		}
	}
	return false;
}

static bool
token_user_sid_equal(HANDLE process)
{
	HANDLE ours = NULL;
	HANDLE theirs = NULL;
	bool equal = false;
	uint8_t our_buf[256];
	uint8_t their_buf[256];
	DWORD size = 0;
	if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &ours) &&
	    OpenProcessToken(process, TOKEN_QUERY, &theirs) &&
	    GetTokenInformation(ours, TokenUser, our_buf, sizeof(our_buf), &size) &&
	    GetTokenInformation(theirs, TokenUser, their_buf, sizeof(their_buf), &size)) {
		equal = EqualSid(((TOKEN_USER *)our_buf)->User.Sid, ((TOKEN_USER *)their_buf)->User.Sid) != FALSE;
	}
	if (ours != NULL) {
		CloseHandle(ours);
	}
	if (theirs != NULL) {
		CloseHandle(theirs);
	}
	return equal;
}

kvb_result
ipc_client_check_server(HANDLE pipe, enum u_logging_level log_level)
{
	ULONG pid = 0;
	if (!GetNamedPipeServerProcessId(pipe, &pid) || pid == 0) {
		DWORD err = GetLastError();
		U_LOG_IFL_E(log_level, "Cannot tell which process serves the service pipe: %d %s", (int)err,
		            ipc_winerror(err));
		return KVB_ERROR_IPC_FAILURE;
	}
	wchar_t path[MAX_PATH] = L"?";
	const char *problem = NULL;
	HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
	if (process == NULL) {
		problem = "cannot be opened";
	} else {
		DWORD len = MAX_PATH;
		DWORD our_session = 0;
		DWORD their_session = 0;
		if (!QueryFullProcessImageNameW(process, 0, path, &len)) {
			problem = "has no readable image path";
		} else {
			if (!is_trusted_service_image(path)) {
				problem = "is not the halvorn-service.exe beside this runtime or the registered one";
			} else if (!token_user_sid_equal(process)) {
				problem = "does not run as this user";
			} else if (!ProcessIdToSessionId(GetCurrentProcessId(), &our_session) ||
			           !ProcessIdToSessionId(pid, &their_session) || our_session != their_session) {
				problem = "does not run in this session";
			}
		}
		CloseHandle(process);
	}
	if (problem != NULL) {
		U_LOG_IFL_E(log_level, "The service pipe is served by pid %lu (%ls), which %s: refusing to talk to it", pid,
		            path, problem);
		return KVB_ERROR_IPC_FAILURE;
	}
	return KVB_SUCCESS;
}

static bool
adopt_into_channel(struct ipc_connection *ipc_c, HANDLE handle)
{
	U_LOG_IFL_I(ipc_c->imc.log_level, "Adopted an already-connected service pipe (handle %p) (browser#103).", handle);
	if (!ipc_client_set_pipe_message_mode(handle, ipc_c->imc.log_level)) {
		CloseHandle(handle);
		return false;
	}
	ipc_c->imc.ipc_handle = handle;
	ipc_c->adopted = true;
	return true;
}

bool
ipc_client_socket_connect(struct ipc_connection *ipc_c)
{
	HANDLE pending = InterlockedExchangePointer((PVOID volatile *)&pending_adopted_handle, NULL);
	if (pending != NULL) {
		return adopt_into_channel(ipc_c, pending);
	}
	HANDLE inherited = ipc_client_take_adopted_handle();
	if (inherited != NULL) {
		return adopt_into_channel(ipc_c, inherited);
	}
	HANDLE pipe = ipc_connect_pipe(ipc_c->imc.log_level, IPC_PIPE_NAME);
	if (pipe == INVALID_HANDLE_VALUE) {
		return false;
	}
	if (!ipc_client_set_pipe_message_mode(pipe, ipc_c->imc.log_level)) {
		CloseHandle(pipe);
		return false;
	}
	ipc_c->imc.ipc_handle = pipe;
	return true;
}

static void
ipc_client_declare_peer(struct ipc_connection *ipc_c)
{
	int64_t pid = (int64_t)GetCurrentProcessId();
	uint32_t accepted = 0;
	kvb_result ret = ipc_call_instance_declare_peer(ipc_c, pid, 0, 0, &accepted);
	if (ret != KVB_SUCCESS) {
		U_LOG_IFL_W(ipc_c->imc.log_level,
		            "Peer declaration call failed (xret %d) — continuing with the service's own view of this "
		            "connection (browser#103).",
		            ret);
	} else if (accepted != 0) {
		U_LOG_IFL_I(ipc_c->imc.log_level, "Adopted connection declared to the service as pid %lld (browser#103).",
		            (long long)pid);
	} else {
		U_LOG_IFL_W(ipc_c->imc.log_level,
		            "The service REFUSED our peer declaration (pid %lld); handles will be duplicated to whoever "
		            "opened this connection. See the service log for the reason (browser#103).",
		            (long long)pid);
	}
}

static kvb_result
ipc_client_setup_shm(struct ipc_connection *ipc_c)
{
	HANDLE handle = NULL;
	kvb_result ret = ipc_call_instance_get_shm_fd(ipc_c, &handle, 1);
	if (ret != KVB_SUCCESS || handle == NULL) {
		U_LOG_IFL_E(ipc_c->imc.log_level, "Failed to retrieve shm fd!");
		return ret != KVB_SUCCESS ? ret : KVB_ERROR_IPC_FAILURE;
	}
	ipc_c->ism_handle = handle;
	ipc_c->ism = MapViewOfFile(handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, IPC_SHARED_MEMORY_SIZE);
	if (ipc_c->ism == NULL) {
		U_LOG_IFL_E(ipc_c->imc.log_level, "Failed to mmap shm!");
		return KVB_ERROR_IPC_FAILURE;
	}
	return KVB_SUCCESS;
}

static kvb_result
ipc_client_check_git_tag(struct ipc_connection *ipc_c)
{
	char theirs[sizeof(ipc_c->ism->version) + 1];
	memcpy(theirs, ipc_c->ism->version, sizeof(ipc_c->ism->version));
	theirs[sizeof(theirs) - 1] = '\0';
	const char *ours = ipc_shm_version();
	if (strncmp(ours, theirs, sizeof(ipc_c->ism->version)) == 0) {
		return KVB_SUCCESS;
	}
	U_LOG_IFL_E(ipc_c->imc.log_level, "Halvorn client library version %s does not match service version %s", ours,
	            theirs);
	if (debug_get_bool_option_ipc_ignore_version()) {
		return KVB_SUCCESS;
	}
	U_LOG_IFL_E(ipc_c->imc.log_level, "Set IPC_IGNORE_VERSION=1 to ignore this version conflict");
	return KVB_ERROR_IPC_VERSION_SKEW;
}

static kvb_result
ipc_client_describe_client(struct ipc_connection *ipc_c, const ipc_client_description *description)
{
	ipc_client_description desc = {0};
	if (description != NULL) {
		desc = *description;
	}
	desc.pid = (int32_t)GetCurrentProcessId();
	kvb_result ret = ipc_call_instance_describe_client(ipc_c, &desc);
	if (ret != KVB_SUCCESS) {
		U_LOG_IFL_E(ipc_c->imc.log_level, "Failed to set instance description!");
	}
	return ret;
}

static void
unwind(struct ipc_connection *ipc_c)
{
	ipc_message_channel_close(&ipc_c->imc);
	if (ipc_c->ism != NULL) {
		UnmapViewOfFile(ipc_c->ism);
		ipc_c->ism = NULL;
	}
	if (ipc_c->ism_handle != NULL) {
		CloseHandle(ipc_c->ism_handle);
		ipc_c->ism_handle = NULL;
	}
	os_mutex_destroy(&ipc_c->mutex);
}

kvb_result
ipc_client_connection_init(struct ipc_connection *ipc_c,
                           enum u_logging_level log_level,
                           const ipc_client_description *description)
{
	memset(ipc_c, 0, sizeof(*ipc_c));
	ipc_message_channel_init(&ipc_c->imc, INVALID_HANDLE_VALUE, log_level);
	if (os_mutex_init(&ipc_c->mutex) != 0) {
		U_LOG_IFL_E(log_level, "Failed to init mutex!");
		return KVB_ERROR_IPC_FAILURE;
	}
	if (!ipc_client_socket_connect(ipc_c)) {
		U_LOG_IFL_E(log_level,
		            "Failed to connect to Halvorn service process\n\n"
		            "###\n"
		            "#\n"
		            "# Please make sure that the service process is running\n"
		            "#\n"
		            "# It is called \"halvorn-service\"\n"
		            "# In build trees, it is located \"build-dir/src/kvb/targets/service/halvorn-service\"\n"
		            "#\n"
		            "###");
		os_mutex_destroy(&ipc_c->mutex);
		return KVB_ERROR_IPC_FAILURE;
	}
	// Nothing is sent, not even a handle's value, before the server end is
	// known to be ours.
	kvb_result ret = ipc_client_check_server(ipc_c->imc.ipc_handle, log_level);
	if (ret != KVB_SUCCESS) {
		unwind(ipc_c);
		return ret;
	}
	if (ipc_c->adopted) {
		ipc_client_declare_peer(ipc_c);
	}
	ret = ipc_client_setup_shm(ipc_c);
	if (ret == KVB_SUCCESS) {
		ret = ipc_client_check_git_tag(ipc_c);
	}
	if (ret == KVB_SUCCESS) {
		ret = ipc_client_describe_client(ipc_c, description);
	}
	if (ret != KVB_SUCCESS) {
		unwind(ipc_c);
		return ret;
	}
	return KVB_SUCCESS;
}

void
ipc_client_connection_fini(struct ipc_connection *ipc_c)
{
	ipc_message_channel_close(&ipc_c->imc);
	os_mutex_destroy(&ipc_c->mutex);
}

kvb_result
ipc_client_connection_export(enum u_logging_level log_level, HANDLE *out_handle)
{
	if (out_handle == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_handle = (HANDLE)(intptr_t)-1;
	HANDLE pipe = ipc_open_pipe_busy_retry(log_level, IPC_PIPE_NAME);
	if (pipe == INVALID_HANDLE_VALUE) {
		DWORD err = GetLastError();
		U_LOG_E("ipc_client_connection_export: CreateFileA(%s) failed: %lu %s (browser#103).", IPC_PIPE_NAME, err,
		        ipc_winerror(err));
		return KVB_ERROR_IPC_FAILURE;
	}
	if (!ipc_client_set_pipe_message_mode(pipe, log_level)) {
		CloseHandle(pipe);
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_handle = pipe;
	U_LOG_W("ipc_client_connection_export: exported an un-handshaken service pipe endpoint %p — the ADOPTING process "
	        "must run setup_shm / git-tag / describe_client (browser#103).",
	        pipe);
	return KVB_SUCCESS;
}

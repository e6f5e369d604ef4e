/*
 * Windows helpers for the plug-in: library loading restricted to absolute paths and System32,
 * environment and HKLM string readers that reject values that do not fit their buffers, folder
 * lookups for paths and for the plug-in's own module, file version reading, a millisecond tick,
 * and detached threads. Each thread pins the module that contains its entry point for as long as
 * it runs. Each reader clears its output first and reports failure as false rather than leaving
 * partial text.
 */
#include "kelvra_os.h"

#include "u_logging.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

bool
kelvra_path_is_absolute(const wchar_t *path)
{
	if (path == NULL || path[0] == L'\0') {
		return false;
	}
	// "\\server\share\..." or "\\?\C:\...".
	if (path[0] == L'\\' && path[1] == L'\\') {
		// Any "\\" prefix followed by at least one character counts, covering UNC and "\\?\"
		// forms.
		return path[2] != L'\0';
	}
	// "C:\..." (a drive letter without the backslash is relative to that
	// drive's current folder).
	const wchar_t c = path[0];
	const bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
	// "C:\x" and "C:/x" pass; "C:x" and "x.dll" do not.
	return letter && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

void *
kelvra_load_library_absolute(const wchar_t *path, const char *what)
{
	if (!kelvra_path_is_absolute(path)) {
		U_LOG_W("%s: refusing to load '%ls' - not an absolute path", what, path != NULL ? path : L"");
		return NULL;
	}
	// The flags restrict dependency lookup to the library's own folder and System32.
	return (void *)LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void *
kelvra_load_library_system32(const wchar_t *name)
{
	return (void *)LoadLibraryExW(name, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool
kelvra_getenv_w(const char *name, wchar_t *out, size_t out_chars)
{
	if (out_chars == 0) {
		return false;
	}
	out[0] = L'\0';
	wchar_t wname[128];
	// Names longer than 127 wide characters fail the conversion and return false.
	if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wname, 128) == 0) {
		return false;
	}
	DWORD n = GetEnvironmentVariableW(wname, out, (DWORD)out_chars);
	// The function returns 0 for an unset or empty variable, and the size needed, which is at
	// least out_chars, when the buffer is too small.
	if (n == 0 || n >= out_chars) {
		out[0] = L'\0';
		return false;
	}
	return true;
}

bool
kelvra_getenv(const char *name, char *out, size_t out_size)
{
	if (out_size == 0) {
		return false;
	}
	out[0] = '\0';
	const char *v = getenv(name);
	if (v == NULL) {
		return false;
	}
	size_t n = strlen(v);
	if (n >= out_size) {
		return false;
	}
	memcpy(out, v, n + 1);
	return true;
}

bool
kelvra_reg_read_string(const wchar_t *subkey, const wchar_t *value, wchar_t *out, size_t out_chars, size_t max_bytes)
{
	if (out_chars == 0) {
		return false;
	}
	out[0] = L'\0';
	HKEY key = NULL;
	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
		return false;
	}
	DWORD type = 0;
	DWORD bytes = 0;
	// The first query only sizes the value: it must be a string longer than its terminator, within
	// max_bytes, and leave room for the terminator written below (e.g. out_chars 260 allows at
	// most 518 bytes).
	bool ok = RegQueryValueExW(key, value, NULL, &type, NULL, &bytes) == ERROR_SUCCESS && type == REG_SZ &&
	          bytes > sizeof(wchar_t) && bytes <= max_bytes && bytes < out_chars * sizeof(wchar_t);
	if (ok) {
		ok = RegQueryValueExW(key, value, NULL, &type, (BYTE *)out, &bytes) == ERROR_SUCCESS;
		// Registry strings are not guaranteed to end in a terminator, so one is written at the
		// byte count returned.
		out[bytes / sizeof(wchar_t)] = L'\0';
		ok = ok && out[0] != L'\0';
	}
	RegCloseKey(key);
	if (!ok) {
		out[0] = L'\0';
	}
	return ok;
}

bool
kelvra_reg_key_exists(const wchar_t *subkey)
{
	HKEY key = NULL;
	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
		return false;
	}
	RegCloseKey(key);
	return true;
}

bool
kelvra_path_folder(const wchar_t *path, wchar_t *out, size_t out_chars)
{
	const wchar_t *slash = wcsrchr(path, L'\\');
	if (slash == NULL) {
		return false;
	}
	// The count includes the backslash: for "C:\a\b.dll" n is 5 and out becomes "C:\a\".
	size_t n = (size_t)(slash - path) + 1;
	if (n + 1 > out_chars) {
		return false;
	}
	memcpy(out, path, n * sizeof(wchar_t));
	out[n] = L'\0';
	return true;
}

bool
kelvra_module_folder(wchar_t *out, size_t out_chars)
{
	HMODULE self = NULL;
	// The address of this function identifies the containing module; the unchanged-refcount flag
	// means no FreeLibrary is owed.
	if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
	                        (LPCWSTR)(void *)kelvra_module_folder, &self)) {
		return false;
	}
	wchar_t path[KELVRA_PATH_MAX];
	DWORD n = GetModuleFileNameW(self, path, KELVRA_PATH_MAX);
	if (n == 0 || n >= KELVRA_PATH_MAX) {
		return false;
	}
	return kelvra_path_folder(path, out, out_chars);
}

uint64_t
kelvra_file_version(const wchar_t *path)
{
	DWORD ignored = 0;
	DWORD size = GetFileVersionInfoSizeW(path, &ignored);
	if (size == 0) {
		return 0;
	}
	void *block = malloc(size);
	if (block == NULL) {
		return 0;
	}
	uint64_t version = 0;
	VS_FIXEDFILEINFO *fixed = NULL;
	UINT len = 0;
	if (GetFileVersionInfoW(path, 0, size, block) && VerQueryValueW(block, L"\\", (void **)&fixed, &len) &&
	    fixed != NULL && len >= sizeof(*fixed)) {
		version = ((uint64_t)fixed->dwFileVersionMS << 32) | fixed->dwFileVersionLS;
	}
	free(block);
	return version;
}

struct thread_start
{
	kelvra_thread_body body;
	void *arg;
	HMODULE module;
};

static DWORD WINAPI
thread_entry(void *p)
{
	// Copied out and freed before the body runs, so the heap block never outlives the start of the
	// thread.
	struct thread_start start = *(struct thread_start *)p;
	free(p);
	start.body(start.arg);
	// Gives back the reference taken for this thread and exits without
	// returning into code that may be unmapped by then.
	FreeLibraryAndExitThread(start.module, 0);
	return 0;
}

bool
kelvra_thread_start_detached(kelvra_thread_body body, void *arg)
{
	struct thread_start *start = calloc(1, sizeof(*start));
	if (start == NULL) {
		return false;
	}
	start->body = body;
	start->arg = arg;
	// Without the unchanged-refcount flag this takes a module reference, which the thread gives
	// back when it exits or which is released below if creation fails.
	if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCWSTR)(void *)thread_entry, &start->module)) {
		free(start);
		return false;
	}
	HANDLE thread = CreateThread(NULL, 0, thread_entry, start, 0, NULL);
	if (thread == NULL) {
		FreeLibrary(start->module);
		free(start);
		return false;
	}
	// Closing the handle detaches the thread; nothing can wait on or join it.
	CloseHandle(thread);
	return true;
}

uint64_t
kelvra_tick_ms(void)
{
	return GetTickCount64();
}

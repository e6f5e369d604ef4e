// Process attach of the runtime library and the loading of the Vulkan loader
// from the library's own folder.
//
// The library binds vkGetInstanceProcAddr of vulkan-1.dll late, on first use.
// A copy of vulkan-1.dll installed beside the library must win over the
// default search. Instead of a delay-load notification hook, the library
// loads that copy explicitly (altered search path) before the first use can
// happen, at instance creation; the later load by name then binds to it.
// Without a copy beside the library nothing is loaded here and the default
// search applies on first use, as before.
#include "target_instance.h"

#include "u_logging.h"

#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#define MODULE_FOLDER_CAPACITY 260

static wchar_t module_folder[MODULE_FOLDER_CAPACITY];

void
t_module_folder_from_path(const wchar_t *path, wchar_t *out, size_t capacity)
{
	if (capacity == 0) {
		return;
	}
	out[0] = L'\0';
	if (path == NULL) {
		return;
	}
	const wchar_t *slash = wcsrchr(path, L'\\');
	if (slash == NULL) {
		return;
	}
	size_t len = (size_t)(slash - path);
	if (len >= capacity) {
		return;
	}
	wmemcpy(out, path, len);
	out[len] = L'\0';
}

const wchar_t *
t_module_folder(void)
{
	return module_folder;
}

BOOL WINAPI
DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
	if (reason != DLL_PROCESS_ATTACH) {
		return TRUE;
	}
	DisableThreadLibraryCalls(instance);
	wchar_t path[MODULE_FOLDER_CAPACITY];
	DWORD len = GetModuleFileNameW(instance, path, MODULE_FOLDER_CAPACITY);
	if (len == 0 || len >= MODULE_FOLDER_CAPACITY) {
		// The buffer stays as it is.
		return TRUE;
	}
	t_module_folder_from_path(path, module_folder, MODULE_FOLDER_CAPACITY);
	return TRUE;
}

static const char *const late_bound_dlls[] = {"vulkan-1.dll"};

static BOOL CALLBACK
preload_once(PINIT_ONCE once, PVOID param, PVOID *context)
{
	const wchar_t *folder = t_module_folder();
	if (folder[0] == L'\0') {
		return TRUE;
	}
	for (size_t i = 0; i < sizeof(late_bound_dlls) / sizeof(late_bound_dlls[0]); i++) {
		wchar_t name[MODULE_FOLDER_CAPACITY];
		if (MultiByteToWideChar(CP_ACP, 0, late_bound_dlls[i], -1, name, MODULE_FOLDER_CAPACITY) == 0) {
			continue;
		}
		wchar_t full[MODULE_FOLDER_CAPACITY];
		int n = swprintf(full, MODULE_FOLDER_CAPACITY, L"%ls\\%ls", folder, name);
		if (n < 0 || n >= MODULE_FOLDER_CAPACITY) {
			continue;
		}
		if (GetFileAttributesW(full) == INVALID_FILE_ATTRIBUTES) {
			continue;
		}
		if (LoadLibraryExW(full, NULL, LOAD_WITH_ALTERED_SEARCH_PATH) == NULL) {
			U_LOG_W("Loading %ls from the runtime's folder failed (error %lu); the default search applies",
			        full, GetLastError());
		}
	}
	return TRUE;
}

void
t_preload_late_bound_dlls(void)
{
	static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
	InitOnceExecuteOnce(&once, preload_once, NULL, NULL);
}

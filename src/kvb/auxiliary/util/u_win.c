// Process set-up on Windows: DPI awareness, the scheduling privilege and the
// priority class.
#include "u_win.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

// Passed to LookupPrivilegeValueA to get the local LUID.
#define U_WIN_PRIVILEGE "SeIncreaseBasePriorityPrivilege"


// Function types for entry points looked up at run time, so the module still loads where user32 or
// shcore lack them.
typedef DPI_AWARENESS_CONTEXT(WINAPI *get_thread_context_fn)(void);
typedef DPI_AWARENESS(WINAPI *get_awareness_fn)(DPI_AWARENESS_CONTEXT);
typedef BOOL(WINAPI *set_process_context_fn)(DPI_AWARENESS_CONTEXT);
typedef HRESULT(WINAPI *set_process_awareness_fn)(int);
typedef BOOL(WINAPI *set_process_aware_fn)(void);

// GetModuleHandleW neither loads user32 nor adds a reference. The result is null when user32 is
// not loaded or the export is missing.
static FARPROC
user32_proc(const char *name)
{
	HMODULE user32 = GetModuleHandleW(L"user32.dll");
	return user32 != NULL ? GetProcAddress(user32, name) : NULL;
}

// Reads the calling thread's awareness context, not a process-wide setting. Returns unknown when
// either lookup fails or the value is not one of the three mapped.
enum u_win_dpi_awareness
u_win_get_dpi_awareness(void)
{
	// Casting through void (*)(void) converts the FARPROC without incompatible function pointer
	// cast warnings.
	get_thread_context_fn get_context = (get_thread_context_fn)(void (*)(void))user32_proc("GetThreadDpiAwarenessContext");
	get_awareness_fn get_awareness =
	    (get_awareness_fn)(void (*)(void))user32_proc("GetAwarenessFromDpiAwarenessContext");
	if (get_context == NULL || get_awareness == NULL) {
		return U_WIN_DPI_UNKNOWN;
	}
	switch (get_awareness(get_context())) {
	case DPI_AWARENESS_UNAWARE: return U_WIN_DPI_UNAWARE;
	case DPI_AWARENESS_SYSTEM_AWARE: return U_WIN_DPI_SYSTEM_AWARE;
	case DPI_AWARENESS_PER_MONITOR_AWARE: return U_WIN_DPI_PER_MONITOR_AWARE;
	default: return U_WIN_DPI_UNKNOWN;
	}
}

// Tries three setters in turn, then re-reads the awareness, so the result reflects the actual
// state. The last fallback, SetProcessDPIAware, gives only system awareness, so that path still
// returns false.
bool
u_win_enable_per_monitor_dpi(bool *out_was_already)
{
	const bool already = u_win_get_dpi_awareness() == U_WIN_DPI_PER_MONITOR_AWARE;
	if (out_was_already != NULL) {
		*out_was_already = already;
	}
	if (already) {
		return true;
	}
	set_process_context_fn set_context =
	    (set_process_context_fn)(void (*)(void))user32_proc("SetProcessDpiAwarenessContext");
	// A missing function or a refused call both fall through to shcore's setter.
	if (set_context == NULL || !set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
		HMODULE shcore = LoadLibraryW(L"shcore.dll");
		set_process_awareness_fn set_awareness =
		    shcore != NULL ? (set_process_awareness_fn)(void (*)(void))GetProcAddress(shcore, "SetProcessDpiAwareness")
		                   : NULL;
		// 2: PROCESS_PER_MONITOR_DPI_AWARE.
		const bool set = set_awareness != NULL && SUCCEEDED(set_awareness(2));
		// Balances the LoadLibraryW above on both the success and failure paths.
		if (shcore != NULL) {
			FreeLibrary(shcore);
		}
		if (!set) {
			set_process_aware_fn set_aware = (set_process_aware_fn)(void (*)(void))user32_proc("SetProcessDPIAware");
			if (set_aware != NULL) {
				set_aware();
			}
		}
	}
	return u_win_get_dpi_awareness() == U_WIN_DPI_PER_MONITOR_AWARE;
}

const char *
u_win_dpi_awareness_name(enum u_win_dpi_awareness awareness)
{
	switch (awareness) {
	case U_WIN_DPI_UNAWARE: return "unaware";
	case U_WIN_DPI_SYSTEM_AWARE: return "system-aware";
	case U_WIN_DPI_PER_MONITOR_AWARE: return "per-monitor-aware";
	default: return "unknown";
	}
}

// The system's text for error, without the trailing line feeds, carriage
// returns and dots it ends with.
static void
error_text(DWORD error, char *out, size_t size)
{
	// FormatMessageA returns the characters written without the terminator. It returns 0 on
	// failure, which selects the numeric text.
	DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, out,
	                         (DWORD)size, NULL);
	if (n == 0) {
		snprintf(out, size, "error %lu", (unsigned long)error);
		return;
	}
	// A text ending in ".\r\n" loses all three characters, leaving the sentence without its final
	// dot.
	while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == '.')) {
		out[--n] = '\0';
	}
}

// Reads GetLastError, so it must run right after the failing call and before anything that could
// overwrite the error.
static void
log_error(const char *call)
{
	char text[256];
	error_text(GetLastError(), text, sizeof(text));
	U_LOG_E("%s: '%s'", call, text);
}

// The return value says whether the check itself could run. *out_enabled is false on every failure
// path and true only when the check ran and found the privilege enabled.
bool
check_privilege_on_process(void *process, const char *privilege_name, bool *out_enabled)
{
	*out_enabled = false;
	LUID luid;
	if (!LookupPrivilegeValueA(NULL, privilege_name, &luid)) {
		log_error("LookupPrivilegeValue");
		return false;
	}
	HANDLE token = NULL;
	if (!OpenProcessToken((HANDLE)process, TOKEN_QUERY, &token)) {
		log_error("OpenProcessToken");
		return false;
	}
	PRIVILEGE_SET set;
	memset(&set, 0, sizeof(set));
	set.PrivilegeCount = 1;
	// With a single privilege in the set, all necessary means just that one.
	set.Control = PRIVILEGE_SET_ALL_NECESSARY;
	set.Privilege[0].Luid = luid;
	set.Privilege[0].Attributes = SE_PRIVILEGE_ENABLED;
	BOOL enabled = FALSE;
	const BOOL ok = PrivilegeCheck(token, &set, &enabled);
	if (!ok) {
		log_error("PrivilegeCheck");
	}
	// Once opened, the token is closed whether the check succeeded or not.
	CloseHandle(token);
	*out_enabled = ok && enabled;
	return ok != FALSE;
}

// Only ever enables the privilege. Returns true only when the call succeeded and left
// ERROR_SUCCESS.
bool
enable_privilege_on_process(void *process, const char *privilege_name)
{
	LUID luid;
	if (!LookupPrivilegeValueA(NULL, privilege_name, &luid)) {
		log_error("LookupPrivilegeValue");
		return false;
	}
	HANDLE token = NULL;
	if (!OpenProcessToken((HANDLE)process, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
		log_error("OpenProcessToken");
		return false;
	}
	TOKEN_PRIVILEGES tp;
	memset(&tp, 0, sizeof(tp));
	tp.PrivilegeCount = 1;
	tp.Privileges[0].Luid = luid;
	tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
	const BOOL ok = AdjustTokenPrivileges(token, FALSE, &tp, sizeof(tp), NULL, NULL);
	// The call succeeds even when nothing was assigned; the last error says so.
	const DWORD error = GetLastError();
	// Closing the handle can change the last error. The captured value is restored before
	// log_error reads it.
	CloseHandle(token);
	if (!ok) {
		SetLastError(error);
		log_error("AdjustTokenPrivileges");
		return false;
	}
	// Typically ERROR_NOT_ALL_ASSIGNED, when the token does not hold the privilege at all. This is
	// logged only at debug level.
	if (error != ERROR_SUCCESS) {
		char text[256];
		error_text(error, text, sizeof(text));
		U_LOG_D("AdjustTokenPrivileges return ok but we got:\n\t'%s'", text);
		return false;
	}
	return true;
}

// The results of the enable and check calls are ignored. The answer comes from the second check
// alone, which leaves enabled false if it fails.
bool
try_to_grant_privilege(enum u_logging_level level)
{
	HANDLE self = GetCurrentProcess();
	bool enabled = false;
	check_privilege_on_process(self, U_WIN_PRIVILEGE, &enabled);
	U_LOG_IFL_D(level, "%s: %s", U_WIN_PRIVILEGE, enabled ? "true" : "false");
	if (enabled) {
		U_LOG_IFL_I(level, "Already had privilege '%s'.", U_WIN_PRIVILEGE);
		return true;
	}
	U_LOG_IFL_D(level, "Trying to grant privilege '%s'.", U_WIN_PRIVILEGE);
	enable_privilege_on_process(self, U_WIN_PRIVILEGE);
	check_privilege_on_process(self, U_WIN_PRIVILEGE, &enabled);
	U_LOG_IFL_D(level, "%s: %s", U_WIN_PRIVILEGE, enabled ? "true" : "false");
	if (enabled) {
		U_LOG_IFL_I(level, "Granted privilege '%s'.", U_WIN_PRIVILEGE);
	} else {
		U_LOG_IFL_I(level, "Failed to grant privilege '%s'.", U_WIN_PRIVILEGE);
	}
	return enabled;
}

// Returns true when the class is already realtime or changed at all.
bool
try_to_raise_priority(enum u_logging_level level, void *process)
{
	const DWORD before = GetPriorityClass((HANDLE)process);
	if (before == REALTIME_PRIORITY_CLASS) {
		U_LOG_IFL_I(level, "Already have priority 'REALTIME_PRIORITY_CLASS'.");
		return true;
	}
	U_LOG_IFL_D(level, "Trying to raise priority to 'REALTIME_PRIORITY_CLASS'.");
	if (!SetPriorityClass((HANDLE)process, REALTIME_PRIORITY_CLASS)) {
		char text[256];
		error_text(GetLastError(), text, sizeof(text));
		U_LOG_IFL_E(level, "SetPriorityClass: %s", text);
		return false;
	}
	// Without the privilege the system may grant a lower class than asked.
	const DWORD after = GetPriorityClass((HANDLE)process);
	// Any change counts. NORMAL raised to HIGH returns true even though realtime was asked for.
	if (after != before) {
		U_LOG_IFL_I(level, "Raised priority class to '%s'", u_win_priority_class_name(after));
		return true;
	}
	U_LOG_IFL_W(level, "Could not raise priority at all, is/was '%s'.", u_win_priority_class_name(after));
	return false;
}

// Only argv[1] is looked at. No argument, or any other text, tries both, with the privilege first
// so the priority request can benefit from it.
void
u_win_try_privilege_or_priority_from_args(enum u_logging_level level, int argc, char **argv)
{
	const char *first = argc > 1 && argv != NULL ? argv[1] : NULL;
	if (first != NULL && strcmp(first, "nothing") == 0) {
		U_LOG_IFL_I(level, "Not trying privileges or priority");
	} else if (first != NULL && strcmp(first, "priv") == 0) {
		U_LOG_IFL_I(level, "Setting privileges");
		try_to_grant_privilege(level);
	} else if (first != NULL && strcmp(first, "prio") == 0) {
		U_LOG_IFL_I(level, "Setting priority");
		try_to_raise_priority(level, GetCurrentProcess());
	} else {
		U_LOG_IFL_I(level, "Setting both privilege and priority");
		try_to_grant_privilege(level);
		try_to_raise_priority(level, GetCurrentProcess());
	}
}

// Matches the Windows priority class values by number, so any uint32_t is accepted and unmatched
// values give "Unknown".
const char *
u_win_priority_class_name(uint32_t priority_class)
{
	switch (priority_class) {
	case 0x20: return "NORMAL_PRIORITY_CLASS";
	case 0x40: return "IDLE_PRIORITY_CLASS";
	case 0x80: return "HIGH_PRIORITY_CLASS";
	case 0x100: return "REALTIME_PRIORITY_CLASS";
	case 0x4000: return "BELOW_NORMAL_PRIORITY_CLASS";
	case 0x8000: return "ABOVE_NORMAL_PRIORITY_CLASS";
	case 0x100000: return "PROCESS_MODE_BACKGROUND_BEGIN";
	case 0x200000: return "PROCESS_MODE_BACKGROUND_END";
	default: return "Unknown";
	}
}

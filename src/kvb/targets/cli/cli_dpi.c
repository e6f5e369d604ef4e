// DPI awareness of the tool's thread: asked for once at start-up so that the
// monitor geometry the commands read is in physical pixels; read again by the
// report, which fails a process the system keeps DPI-virtualised.
#include "cli.h"

#include <windows.h>

typedef DPI_AWARENESS_CONTEXT(WINAPI *get_thread_context_fn)(void);
typedef DPI_AWARENESS(WINAPI *get_awareness_fn)(DPI_AWARENESS_CONTEXT);
typedef BOOL(WINAPI *set_process_context_fn)(DPI_AWARENESS_CONTEXT);
typedef HRESULT(WINAPI *set_process_awareness_fn)(int);
typedef BOOL(WINAPI *set_process_aware_fn)(void);

static FARPROC
user32_proc(const char *name)
{
	// GetModuleHandleW does not load user32. It returns NULL when the module is not already in the
	// process, and then every lookup through user32_proc yields NULL.
	HMODULE user32 = GetModuleHandleW(L"user32.dll");
	return user32 != NULL ? GetProcAddress(user32, name) : NULL;
}

enum cli_dpi_awareness
cli_dpi_awareness_query(void)
{
	// Both exports are needed to read the thread's awareness. If either is missing, the query
	// reports CLI_DPI_UNKNOWN instead of guessing.
	get_thread_context_fn get_context = (get_thread_context_fn)(void (*)(void))user32_proc("GetThreadDpiAwarenessContext");
	get_awareness_fn get_awareness =
	    (get_awareness_fn)(void (*)(void))user32_proc("GetAwarenessFromDpiAwarenessContext");
	if (get_context == NULL || get_awareness == NULL) {
		return CLI_DPI_UNKNOWN;
	}
	// Any awareness value other than the three listed falls to the default and reads as unknown.
	switch (get_awareness(get_context())) {
	case DPI_AWARENESS_UNAWARE: return CLI_DPI_UNAWARE;
	case DPI_AWARENESS_SYSTEM_AWARE: return CLI_DPI_SYSTEM_AWARE;
	case DPI_AWARENESS_PER_MONITOR_AWARE: return CLI_DPI_PER_MONITOR_AWARE;
	default: return CLI_DPI_UNKNOWN;
	}
}

bool
cli_dpi_awareness_ensure_per_monitor(bool *out_already)
{
	// out_already tells the caller whether the thread was already per-monitor aware before
	// anything was set.
	bool already = cli_dpi_awareness_query() == CLI_DPI_PER_MONITOR_AWARE;
	if (out_already != NULL) {
		*out_already = already;
	}
	if (already) {
		return true;
	}
	set_process_context_fn set_context =
	    (set_process_context_fn)(void (*)(void))user32_proc("SetProcessDpiAwarenessContext");
	// The setters are tried in order: the per-monitor V2 context, then shcore's
	// SetProcessDpiAwareness, then SetProcessDPIAware. Each later step runs only when the earlier
	// one is missing or fails.
	if (set_context == NULL || !set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
		HMODULE shcore = LoadLibraryW(L"shcore.dll");
		set_process_awareness_fn set_awareness =
		    shcore != NULL ? (set_process_awareness_fn)(void (*)(void))GetProcAddress(shcore, "SetProcessDpiAwareness")
		                   : NULL;
		// 2: PROCESS_PER_MONITOR_DPI_AWARE.
		if (set_awareness == NULL || FAILED(set_awareness(2))) {
			set_process_aware_fn set_aware = (set_process_aware_fn)(void (*)(void))user32_proc("SetProcessDPIAware");
			if (set_aware != NULL) {
				set_aware();
			}
		}
	}
	// The result is read back rather than taken from the setters. SetProcessDPIAware gives only
	// system awareness, so falling through to it returns false here.
	return cli_dpi_awareness_query() == CLI_DPI_PER_MONITOR_AWARE;
}

const char *
cli_dpi_awareness_name(enum cli_dpi_awareness awareness)
{
	// Any value outside the three known ones, CLI_DPI_UNKNOWN included, maps to "unknown".
	switch (awareness) {
	case CLI_DPI_UNAWARE: return "unaware";
	case CLI_DPI_SYSTEM_AWARE: return "system-aware";
	case CLI_DPI_PER_MONITOR_AWARE: return "per-monitor-aware";
	default: return "unknown";
	}
}

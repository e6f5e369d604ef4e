// Making windows from several threads of one process: one at a time, and
// never while a thread that made windows is ending.
#include "u_win_window.h"

#include "u_logging.h"

static INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
static HANDLE g_create_mutex;
static DWORD g_wait_ms;

static BOOL CALLBACK
make_mutex(PINIT_ONCE once, PVOID param, PVOID *context)
{
	(void)once;
	(void)param;
	(void)context;
	g_create_mutex = CreateMutexW(NULL, FALSE, NULL);
	return g_create_mutex != NULL;
}

void
u_win_create_window_set_wait_ms(DWORD ms)
{
	__atomic_store_n(&g_wait_ms, ms, __ATOMIC_RELAXED);
}

static DWORD
wait_ms_now(void)
{
	const DWORD configured = __atomic_load_n(&g_wait_ms, __ATOMIC_RELAXED);
	return configured != 0 ? configured : U_WIN_CREATE_WINDOW_WAIT_MS;
}

// A mutex rather than a slim lock: one whose holder ended is handed to the
// next waiter (WAIT_ABANDONED), which is what u_win_window_thread_end needs.
static bool
acquire_bounded(DWORD wait_ms)
{
	if (!InitOnceExecuteOnce(&g_once, make_mutex, NULL, NULL)) {
		return false;
	}
	const DWORD r = WaitForSingleObject(g_create_mutex, wait_ms);
	return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

HWND
u_win_create_window(DWORD ex_style,
                    const wchar_t *class_name,
                    const wchar_t *title,
                    DWORD style,
                    int x,
                    int y,
                    int width,
                    int height,
                    HWND parent,
                    HMENU menu,
                    HINSTANCE instance,
                    void *param)
{
	const DWORD wait_ms = wait_ms_now();
	if (!acquire_bounded(wait_ms)) {
		U_LOG_E("Window creation: the one before has not finished after %lu ms; not making this window",
		        (unsigned long)wait_ms);
		SetLastError(ERROR_TIMEOUT);
		return NULL;
	}
	HWND hwnd = CreateWindowExW(ex_style, class_name, title, style, x, y, width, height, parent, menu, instance, param);
	const DWORD err = GetLastError();
	ReleaseMutex(g_create_mutex);
	SetLastError(err);
	return hwnd;
}

bool
u_win_window_thread_end(void)
{
	const DWORD wait_ms = wait_ms_now();
	if (!acquire_bounded(wait_ms)) {
		U_LOG_W("Window thread end: a creation has not finished after %lu ms; ending without waiting for it",
		        (unsigned long)wait_ms);
		return false;
	}
	// Kept, not released: the next creation gets it once this thread is gone.
	return true;
}

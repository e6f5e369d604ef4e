// Making windows from several threads of one process: one at a time, and
// never while a thread that made windows is ending.
#include "u_win_window.h"

#include "u_logging.h"
#include "u_test_switches.h"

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

// Whether this thread has called CreateWindowExW through here: only such a
// thread needs to hold the lock at its end.
static _Thread_local bool t_made_windows;

enum acquired
{
	ACQUIRED,
	TIMED_OUT,
	CANCELLED,
};

// Test seam: the lock behaves as held by a creation that never finishes, and
// a creation waits stall_ms for it, or until cancelled.
static enum acquired
stalled(HANDLE cancel, DWORD stall_ms)
{
	U_LOG_W("HVN_TEST_WINDOW_CREATE_STALL=%lu: the creation before this one never finishes (test)",
	        (unsigned long)stall_ms);
	if (cancel == NULL) {
		Sleep(stall_ms);
		return TIMED_OUT;
	}
	return WaitForSingleObject(cancel, stall_ms) == WAIT_OBJECT_0 ? CANCELLED : TIMED_OUT;
}

// A mutex rather than a slim lock: one whose holder ended is handed to the
// next waiter (WAIT_ABANDONED), which is what u_win_window_thread_end needs.
static enum acquired
acquire_bounded(HANDLE cancel, DWORD wait_ms)
{
	if (!InitOnceExecuteOnce(&g_once, make_mutex, NULL, NULL)) {
		return TIMED_OUT;
	}
	HANDLE handles[2] = {g_create_mutex, cancel};
	const DWORD r = WaitForMultipleObjects(cancel != NULL ? 2 : 1, handles, FALSE, wait_ms);
	if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) {
		return ACQUIRED;
	}
	return r == WAIT_OBJECT_0 + 1 ? CANCELLED : TIMED_OUT;
}

HWND
u_win_create_window(HANDLE cancel,
                    DWORD ex_style,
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
	DWORD wait_ms = wait_ms_now();
	const long stall_ms = u_test_switch_num(U_TEST_SWITCH_WINDOW_CREATE_STALL);
	enum acquired got;
	if (stall_ms > 0) {
		wait_ms = (DWORD)stall_ms;
		got = stalled(cancel, wait_ms);
	} else {
		got = acquire_bounded(cancel, wait_ms);
	}
	if (got == CANCELLED) {
		U_LOG_W("Window creation: given up by its creator while waiting for the one before; not making this window");
		SetLastError(ERROR_CANCELLED);
		return NULL;
	}
	if (got != ACQUIRED) {
		U_LOG_E("Window creation: the one before has not finished after %lu ms; not making this window",
		        (unsigned long)wait_ms);
		SetLastError(ERROR_TIMEOUT);
		return NULL;
	}
	t_made_windows = true;
	HWND hwnd = CreateWindowExW(ex_style, class_name, title, style, x, y, width, height, parent, menu, instance, param);
	const DWORD err = GetLastError();
	ReleaseMutex(g_create_mutex);
	SetLastError(err);
	return hwnd;
}

bool
u_win_window_thread_end(void)
{
	if (!t_made_windows) {
		return true;
	}
	const DWORD wait_ms = wait_ms_now();
	if (acquire_bounded(NULL, wait_ms) != ACQUIRED) {
		U_LOG_W("Window thread end: a creation has not finished after %lu ms; ending without waiting for it",
		        (unsigned long)wait_ms);
		return false;
	}
	// Kept, not released: the next creation gets it once this thread is gone.
	return true;
}

// Making windows from several threads of one process: one at a time.
#include "u_win_window.h"

#include "u_logging.h"

static SRWLOCK g_create_lock = SRWLOCK_INIT;
static DWORD g_wait_ms;

void
u_win_create_window_set_wait_ms(DWORD ms)
{
	__atomic_store_n(&g_wait_ms, ms, __ATOMIC_RELAXED);
}

static bool
acquire_bounded(DWORD wait_ms)
{
	const ULONGLONG deadline = GetTickCount64() + wait_ms;
	for (;;) {
		if (TryAcquireSRWLockExclusive(&g_create_lock)) {
			return true;
		}
		if (GetTickCount64() >= deadline) {
			return false;
		}
		Sleep(1);
	}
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
	const DWORD configured = __atomic_load_n(&g_wait_ms, __ATOMIC_RELAXED);
	const DWORD wait_ms = configured != 0 ? configured : U_WIN_CREATE_WINDOW_WAIT_MS;
	if (!acquire_bounded(wait_ms)) {
		U_LOG_E("Window creation: the one before has not finished after %lu ms; not making this window",
		        (unsigned long)wait_ms);
		SetLastError(ERROR_TIMEOUT);
		return NULL;
	}
	HWND hwnd = CreateWindowExW(ex_style, class_name, title, style, x, y, width, height, parent, menu, instance, param);
	const DWORD err = GetLastError();
	ReleaseSRWLockExclusive(&g_create_lock);
	SetLastError(err);
	return hwnd;
}

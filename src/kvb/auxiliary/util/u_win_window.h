// Making windows from several threads of one process.
//
// Under Wine's X11 driver a thread's first window opens the thread's X
// connection, its input method and font set; libX11 takes its quark, locale
// and extension locks in different orders on those paths, and two threads
// creating windows at the same moment can wait for each other for ever.
// Every window the runtime makes is therefore made one at a time. A thread's
// end closes that connection again, and an end at the moment another thread
// opens its own corrupts libX11's heap (the process aborts inside the X
// driver); so a thread that made windows ends with u_win_window_thread_end,
// and the next creation waits until that thread is gone.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>

#include <windows.h>

KVB_EXTERN_C_BEGIN

// How long a creation waits for the one before it, unless set otherwise.
#define U_WIN_CREATE_WINDOW_WAIT_MS 10000u

// Sets that wait; 0 goes back to U_WIN_CREATE_WINDOW_WAIT_MS.
void
u_win_create_window_set_wait_ms(DWORD ms);

// CreateWindowExW, one caller at a time in the process. When the creation
// before it has not finished within U_WIN_CREATE_WINDOW_WAIT_MS the window is
// not made: NULL, with GetLastError() == ERROR_TIMEOUT and an error line.
// The lock is held only across CreateWindowExW, whose creation messages go to
// the new window's own procedure on the calling thread.
//
// cancel (an event, or NULL) is for a window thread whose creator may stop
// waiting for it: the wait for the creation before it also ends when cancel
// is signalled, and the window is not made: NULL, with GetLastError() ==
// ERROR_CANCELLED. A creation already inside CreateWindowExW goes on.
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
                    void *param);

// The last call of a thread that made windows with u_win_create_window,
// right before it returns: takes the creation lock and keeps it, so that no
// window is made until the thread has ended (Windows hands the lock of an
// ended thread to the next creation). Waits U_WIN_CREATE_WINDOW_WAIT_MS at
// most for a creation in progress; false, with a warning, when it gave up.
// A thread none of whose creations reached CreateWindowExW has nothing of
// the window system to close: it returns true at once. Not from DllMain:
// the thread's end would wait for the loader lock with the creation lock
// held.
bool
u_win_window_thread_end(void);

KVB_EXTERN_C_END

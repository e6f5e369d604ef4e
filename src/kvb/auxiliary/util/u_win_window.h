// Making windows from several threads of one process.
//
// Under Wine's X11 driver a thread's first window opens the thread's X
// connection, its input method and font set; libX11 takes its quark, locale
// and extension locks in different orders on those paths, and two threads
// creating windows at the same moment can wait for each other for ever.
// Every window the runtime makes is therefore made one at a time.
#pragma once

#include "kvb_compiler.h"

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
                    void *param);

KVB_EXTERN_C_END

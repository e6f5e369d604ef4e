/*
 * Holds the test session's desktop for the whole run.
 *
 * Wine's desktop process (explorer.exe) is started by the session's first
 * window and quits a second after its last user. It owns the X window that
 * every process's cursor clipping maps and unmaps; if it is ended while other
 * processes still know that window (a test that timed out takes everything
 * it started with it), the next fullscreen window that hides anywhere gets an
 * X error and Xlib ends that process. Started by the harness before any test,
 * this program makes the desktop process a child of the harness, not of a
 * test, and keeps it alive until the session ends. Its one argument is a
 * file it creates once the desktop is there.
 */
#include <windows.h>

int WINAPI
WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show)
{
	(void)instance;
	(void)previous;
	(void)show;
	GetDesktopWindow();
	HWND holder = CreateWindowExW(0, L"STATIC", L"halvorn desktop holder", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
	                              NULL, NULL);
	if (holder == NULL) {
		return 1;
	}
	HANDLE ready = CreateFileA(command_line, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
	if (ready != INVALID_HANDLE_VALUE) {
		CloseHandle(ready);
	}
	MSG msg;
	while (GetMessageW(&msg, NULL, 0, 0) > 0) {
		DispatchMessageW(&msg);
	}
	return 0;
}

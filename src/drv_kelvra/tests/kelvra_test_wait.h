// Waiting in the plug-in's tests: for a condition another thread or process
// brings about, never longer than the time-out.
#pragma once

#include <windows.h>

#include <functional>

// True as soon as done() holds; false once timeout_ms have passed without.
inline bool
wait_for(const std::function<bool()> &done, DWORD timeout_ms)
{
	const ULONGLONG deadline = GetTickCount64() + timeout_ms;
	while (!done()) {
		if (GetTickCount64() >= deadline) {
			return false;
		}
		Sleep(5);
	}
	return true;
}

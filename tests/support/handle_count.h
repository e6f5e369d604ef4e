// Test support: how many handles a process holds, counted by value (the
// platform's own handle count may report none): every value below 0x4000
// that can be duplicated out of the process, which needs PROCESS_DUP_HANDLE
// on it (GetCurrentProcess() for this one).
#pragma once

#include <windows.h>

#include <cstdint>

namespace hvn_test {

inline uint32_t
process_handle_count(HANDLE process)
{
	uint32_t n = 0;
	for (uintptr_t v = 4; v < 0x4000; v += 4) {
		HANDLE dup = NULL;
		if (DuplicateHandle(process, (HANDLE)v, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
			CloseHandle(dup);
			n++;
		}
	}
	return n;
}

} // namespace hvn_test

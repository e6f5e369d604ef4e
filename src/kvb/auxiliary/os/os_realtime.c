// The system wall clock in nanoseconds since the Unix epoch.

#include "os_realtime.h"

#include <windows.h>

// 100 ns ticks from 1601-01-01 to 1970-01-01.
#define EPOCH_DIFFERENCE_TICKS 116444736000000000LL

int64_t
os_realtime_get_ns(void)
{
	FILETIME ft;
	GetSystemTimePreciseAsFileTime(&ft);
	int64_t ticks = (int64_t)(((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
	return (ticks - EPOCH_DIFFERENCE_TICKS) * 100;
}

// Precise sleeper on a waitable timer, with the system timer period raised
// to 1 ms for the length of each sleep.
#include "os_threading.h"
#include "os_time.h"

#include <windows.h>
#include <timeapi.h>

static bool
timer_usable(HANDLE timer)
{
	return timer != NULL && timer != INVALID_HANDLE_VALUE;
}

int
os_precise_sleeper_init(struct os_precise_sleeper *ops)
{
	ops->timer = CreateWaitableTimerA(NULL, TRUE, NULL);
	if (ops->timer == NULL) {
		return (int)GetLastError();
	}
	return 0;
}

void
os_precise_sleeper_nanosleep(struct os_precise_sleeper *ops, int32_t duration_ns)
{
	// A negative count would turn into a ~49-day Sleep() on the fallback
	// path; there is nothing to wait for.
	if (duration_ns <= 0) {
		return;
	}

	timeBeginPeriod(1);

	bool waited = false;
	HANDLE timer = (HANDLE)ops->timer;
	if (timer_usable(timer)) {
		// Relative due time in 100-ns units.
		LARGE_INTEGER due;
		due.QuadPart = -((LONGLONG)duration_ns / 100);
		if (SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE)) {
			WaitForSingleObject(timer, INFINITE);
			waited = true;
		}
	}

	if (!waited) {
		Sleep((DWORD)(duration_ns / 1000000));
	}

	timeEndPeriod(1);
}

void
os_precise_sleeper_deinit(struct os_precise_sleeper *ops)
{
	if (timer_usable((HANDLE)ops->timer)) {
		CloseHandle((HANDLE)ops->timer);
	}
	ops->timer = NULL;
}

bool
os_precise_sleeper_sleep_until(struct os_precise_sleeper *ops, int64_t deadline_ns)
{
	int64_t remaining = deadline_ns - os_monotonic_get_ns();
	if (remaining < U_TIME_1MS_IN_NS) {
		return false;
	}
	// One sleep covers at most INT32_MAX ns; a later deadline gets the
	// longest sleep the sleeper can do.
	if (remaining > INT32_MAX) {
		remaining = INT32_MAX;
	}
	os_precise_sleeper_nanosleep(ops, (int32_t)remaining);
	return true;
}

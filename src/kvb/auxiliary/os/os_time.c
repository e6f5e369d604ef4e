// Monotonic clock and the OpenXR time base.
#include "os_time.h"

#include <windows.h>

#include <stdatomic.h>
#include <stdlib.h>

// The performance-counter frequency in Hz, read on first use. Two threads
// racing on first use store the same value.
static _Atomic int64_t g_qpc_frequency;

static int64_t
qpc_frequency(void)
{
	int64_t freq = atomic_load_explicit(&g_qpc_frequency, memory_order_relaxed);
	if (freq != 0) {
		return freq;
	}
	LARGE_INTEGER value;
	if (!QueryPerformanceFrequency(&value) || value.QuadPart <= 0) {
		// Never fails on Windows XP and later; keep the clock defined anyway.
		value.QuadPart = U_TIME_1S_IN_NS;
	}
	freq = value.QuadPart;
	atomic_store_explicit(&g_qpc_frequency, freq, memory_order_relaxed);
	return freq;
}

int64_t
os_ticks_to_ns(int64_t ticks, int64_t frequency)
{
	// Whole seconds first, then the remainder: the remainder is below the
	// frequency, so its product with 1e9 stays in range for any counter
	// below 9 GHz and no precision is lost.
	int64_t seconds = ticks / frequency;
	int64_t rest = ticks % frequency;
	return seconds * U_TIME_1S_IN_NS + rest * U_TIME_1S_IN_NS / frequency;
}

int64_t
os_ns_to_ticks(int64_t ns, int64_t frequency)
{
	int64_t seconds = ns / U_TIME_1S_IN_NS;
	int64_t rest = ns % U_TIME_1S_IN_NS;
	return seconds * frequency + rest * frequency / U_TIME_1S_IN_NS;
}

int64_t
os_monotonic_get_ns(void)
{
	LARGE_INTEGER qpc;
	QueryPerformanceCounter(&qpc);
	return os_ticks_to_ns(qpc.QuadPart, qpc_frequency());
}

struct time_state *
time_state_create(int64_t offset_ns)
{
	struct time_state *state = calloc(1, sizeof(*state));
	if (state == NULL) {
		return NULL;
	}
	state->offset = offset_ns;
	return state;
}

void
time_state_destroy(struct time_state **state_ptr)
{
	if (state_ptr == NULL || *state_ptr == NULL) {
		return;
	}
	free(*state_ptr);
	*state_ptr = NULL;
}

int64_t
time_state_get_now(const struct time_state *state)
{
	return time_state_monotonic_to_ts_ns(state, os_monotonic_get_ns());
}

int64_t
time_state_monotonic_to_ts_ns(const struct time_state *state, int64_t monotonic_ns)
{
	return monotonic_ns - state->offset;
}

int64_t
time_state_ts_to_monotonic_ns(const struct time_state *state, int64_t timestamp)
{
	return timestamp + state->offset;
}

int64_t
time_state_from_win32_qpc(const struct time_state *state, const LARGE_INTEGER *qpc)
{
	return os_ticks_to_ns(qpc->QuadPart, qpc_frequency()) - state->offset;
}

int64_t
time_state_to_win32_qpc(const struct time_state *state, int64_t timestamp, LARGE_INTEGER *out_qpc)
{
	int64_t ticks = os_ns_to_ticks(timestamp + state->offset, qpc_frequency());
	out_qpc->QuadPart = ticks;
	return ticks;
}

// Monotonic clock and the OpenXR time base.
#include "os_time.h"

#include <windows.h>

#include <stdatomic.h>
#include <stdlib.h>

// Nanoseconds per performance-counter tick, computed on first use. Two
// threads racing on first use store the same value.
static _Atomic int64_t g_ns_per_qpc_tick;

static int64_t
ns_per_qpc_tick(void)
{
	int64_t ns = atomic_load_explicit(&g_ns_per_qpc_tick, memory_order_relaxed);
	if (ns != 0) {
		return ns;
	}

	LARGE_INTEGER freq;
	QueryPerformanceFrequency(&freq);
	// Integer arithmetic: exact for the usual 10 MHz counter (100 ns).
	ns = U_TIME_1S_IN_NS / freq.QuadPart;
	atomic_store_explicit(&g_ns_per_qpc_tick, ns, memory_order_relaxed);
	return ns;
}

int64_t
os_monotonic_get_ns(void)
{
	LARGE_INTEGER qpc;
	QueryPerformanceCounter(&qpc);
	return qpc.QuadPart * ns_per_qpc_tick();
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
	return qpc->QuadPart * ns_per_qpc_tick() - state->offset;
}

int64_t
time_state_to_win32_qpc(const struct time_state *state, int64_t timestamp, LARGE_INTEGER *out_qpc)
{
	// C division truncates toward zero.
	int64_t ticks = (timestamp + state->offset) / ns_per_qpc_tick();
	out_qpc->QuadPart = ticks;
	return ticks;
}

// The one monotonic clock of the runtime and the OpenXR time base built on
// it. Every time in the system is signed 64-bit nanoseconds of
// os_monotonic_get_ns(); its zero is the performance counter's zero, not the
// start of the process.
#pragma once

#include "kvb_compiler.h"

#include <stdint.h>

// LARGE_INTEGER, without pulling windows.h into every user of the clock.
union _LARGE_INTEGER;

KVB_EXTERN_C_BEGIN

#define U_TIME_1MS_IN_NS (1000000LL)
#define U_TIME_1S_IN_NS (1000000000LL)

// QueryPerformanceCounter converted to nanoseconds with os_ticks_to_ns (the
// frequency is read on first use). Any thread.
int64_t
os_monotonic_get_ns(void);

// Nanoseconds of `ticks` of a counter running at `frequency` Hz (above 0,
// below 9.2 GHz): ticks * 1e9 / frequency computed exactly, truncated toward
// zero. The one conversion every clock of the runtime uses.
int64_t
os_ticks_to_ns(int64_t ticks, int64_t frequency);

// The inverse: ns * frequency / 1e9, exact, truncated toward zero.
int64_t
os_ns_to_ticks(int64_t ns, int64_t frequency);


/*
 *
 * Time state: runtime timestamps (XrTime) are monotonic nanoseconds minus
 * the state's offset. The OpenXR instance makes one with its start-up time.
 *
 */

struct time_state
{
	int64_t offset;
};

// NULL when memory is exhausted.
struct time_state *
time_state_create(int64_t offset_ns);

// Frees *state_ptr if set and stores NULL; a NULL pointer is accepted.
void
time_state_destroy(struct time_state **state_ptr);

// os_monotonic_get_ns() minus the offset.
int64_t
time_state_get_now(const struct time_state *state);

// monotonic_ns minus the offset.
int64_t
time_state_monotonic_to_ts_ns(const struct time_state *state, int64_t monotonic_ns);

// timestamp plus the offset.
int64_t
time_state_ts_to_monotonic_ns(const struct time_state *state, int64_t timestamp);

// The counter value in nanoseconds (os_ticks_to_ns), minus the offset.
int64_t
time_state_from_win32_qpc(const struct time_state *state, const union _LARGE_INTEGER *qpc);

// (timestamp + offset) in counter ticks (os_ns_to_ticks), truncated toward
// zero; stored in *out_qpc and returned.
int64_t
time_state_to_win32_qpc(const struct time_state *state, int64_t timestamp, union _LARGE_INTEGER *out_qpc);

KVB_EXTERN_C_END

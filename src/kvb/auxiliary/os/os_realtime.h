// The system wall clock, for absolute deadlines of timed condition-variable
// waits only; every other time uses the monotonic clock of os_time.h.
#pragma once

#include "kvb_compiler.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Nanoseconds since 1970-01-01 (UTC), with the system time's 100 ns steps.
int64_t
os_realtime_get_ns(void);

KVB_EXTERN_C_END

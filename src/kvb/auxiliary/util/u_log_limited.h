// Rate limits for log lines that would otherwise repeat: once per object (a
// flag the object owns), once per process (a flag with static storage,
// claimed atomically), or at most once per interval with a running count of
// the lines held back in between. Times are nanoseconds that the caller
// passes in, so the limits follow whatever clock the caller runs on.
#pragma once

#include "kvb_compiler.h"
#include "u_logging.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The interval of the decision and state lines that repeat.
#define U_LOG_LIMIT_INTERVAL_NS (5LL * 1000 * 1000 * 1000)

// One interval limit, zero-initialised.
struct u_log_limit
{
	//! When the last line went out; 0 = never.
	int64_t last_ns;
	//! Occurrences in total, the ones let through included.
	uint32_t count;
	//! Occurrences held back since the last line.
	uint32_t suppressed;
};

// True the first time for *flag, which is then set. Not atomic: the owner's
// lock or thread guards the flag.
static inline bool
u_log_once_flag(uint8_t *flag)
{
	if (*flag != 0) {
		return false;
	}
	*flag = 1;
	return true;
}

// True for exactly one caller of all threads that pass the same flag.
bool
u_log_once_atomic(int32_t *flag);

// The bare interval test for owners that keep only the time of their last
// line (any unit, as long as now and interval share it): true when *last is
// 0 (never), when interval or more has passed, or when the clock went
// backwards; then *last becomes now.
bool
u_log_due(uint64_t *last, uint64_t now, uint64_t interval);

// Counts one occurrence at now_ns. True when a line may go out: the first
// time, or when interval_ns or more have passed since the last line (a clock
// that went backwards also lets one through). On true, *out_suppressed (may be
// null) receives the occurrences held back since the last line and that count
// restarts; on false the occurrence is counted as held back.
bool
u_log_limit_pass(struct u_log_limit *limit, int64_t now_ns, int64_t interval_ns, uint32_t *out_suppressed);

// Whether a warning line would be printed at the global level.
static inline bool
u_log_warn_enabled(void)
{
	return (int)u_log_get_global_level() <= (int)U_LOGGING_WARN;
}

// A warning once per object: flag_ptr points to the object's u8 flag.
#define U_LOG_FLAG_W(flag_ptr, ...)                                                                                    \
	do {                                                                                                           \
		if (u_log_warn_enabled() && u_log_once_flag(flag_ptr)) {                                               \
			U_LOG(U_LOGGING_WARN, __VA_ARGS__);                                                            \
		}                                                                                                      \
	} while (false)

// A warning at most once per interval_ns through the limit at limit_ptr.
#define U_LOG_LIMITED_W(limit_ptr, now_ns, interval_ns, ...)                                                           \
	do {                                                                                                           \
		if (u_log_limit_pass((limit_ptr), (now_ns), (interval_ns), NULL) && u_log_warn_enabled()) {            \
			U_LOG(U_LOGGING_WARN, __VA_ARGS__);                                                            \
		}                                                                                                      \
	} while (false)

KVB_EXTERN_C_END

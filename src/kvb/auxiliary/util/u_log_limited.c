// Rate limits for repeating log lines.
#include "u_log_limited.h"

#include <stdatomic.h>

bool
u_log_once_atomic(int32_t *flag)
{
	int32_t expected = 0;
	// Only the caller that finds 0 and stores 1 gets true; every later caller sees 1 and fails the
	// exchange.
	return __atomic_compare_exchange_n(flag, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool
u_log_due(uint64_t *last, uint64_t now, uint64_t interval)
{
	// A now earlier than *last fails the middle test, so a backwards clock counts as due.
	if (*last != 0 && now >= *last && now - *last < interval) {
		return false;
	}
	*last = now;
	return true;
}

bool
u_log_limit_pass(struct u_log_limit *limit, int64_t now_ns, int64_t interval_ns, uint32_t *out_suppressed)
{
	// Both counters stop at UINT32_MAX instead of wrapping to 0.
	if (limit->count < UINT32_MAX) {
		limit->count++;
	}
	uint64_t last = (uint64_t)limit->last_ns;
	if (!u_log_due(&last, (uint64_t)now_ns, (uint64_t)interval_ns)) {
		if (limit->suppressed < UINT32_MAX) {
			limit->suppressed++;
		}
		return false;
	}
	if (out_suppressed != NULL) {
		*out_suppressed = limit->suppressed;
	}
	limit->suppressed = 0;
	limit->last_ns = (int64_t)last;
	return true;
}

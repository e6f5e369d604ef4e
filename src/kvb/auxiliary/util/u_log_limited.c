// Rate limits for repeating log lines.
#include "u_log_limited.h"

#include <stdatomic.h>

bool
u_log_once_atomic(int32_t *flag)
{
	int32_t expected = 0;
	return __atomic_compare_exchange_n(flag, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool
u_log_limit_pass(struct u_log_limit *limit, int64_t now_ns, int64_t interval_ns, uint32_t *out_suppressed)
{
	if (limit->count < UINT32_MAX) {
		limit->count++;
	}
	bool first = limit->last_ns == 0 && limit->count == 1;
	bool due = first || now_ns < limit->last_ns || now_ns - limit->last_ns >= interval_ns;
	if (!due) {
		if (limit->suppressed < UINT32_MAX) {
			limit->suppressed++;
		}
		return false;
	}
	if (out_suppressed != NULL) {
		*out_suppressed = limit->suppressed;
	}
	limit->suppressed = 0;
	limit->last_ns = now_ns;
	return true;
}

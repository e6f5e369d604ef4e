// Process-wide application-partition tier flag.
#include "u_app_partition_tier.h"

#include <stdatomic.h>

static _Atomic int32_t g_app_partition_tier;

void
u_app_partition_set_tier(int32_t value)
{
	// The previous value is discarded; any thread may write, and the last write stands.
	atomic_exchange(&g_app_partition_tier, value);
}

int32_t
u_app_partition_get_tier(void)
{
	return atomic_load(&g_app_partition_tier);
}

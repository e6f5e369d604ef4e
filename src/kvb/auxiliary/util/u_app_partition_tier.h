// Process-wide state of the application frame partition, shared by the
// compositors' frame pacing (writer) and the late-weave governor (reader).
// Stored and loaded atomically; any thread.
#pragma once

#include "kvb_compiler.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

enum u_app_partition_tier_state
{
	//! Nothing decided yet.
	U_APP_PARTITION_TIER_UNDECIDED = 0,
	//! The partition throttles the application.
	U_APP_PARTITION_TIER_ACTIVE = 1,
	//! The partition was refused on this output tier.
	U_APP_PARTITION_TIER_REFUSED = 2,
};

void
u_app_partition_set_tier(int32_t value);

int32_t
u_app_partition_get_tier(void);

KVB_EXTERN_C_END

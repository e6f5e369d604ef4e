// The rear-depth budget as a compositor reports it.
#pragma once

#include <stdint.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

struct comp_rear_budget_state
{
	float budget; // metres
	int32_t state;
	uint32_t count;
};

KVB_EXTERN_C_END

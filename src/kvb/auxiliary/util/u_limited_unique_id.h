// Process-wide unique ids: 1, 2, 3, ... from an atomic counter. Any thread.
#pragma once

#include "kvb_compiler.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The next id; the first of a process is 1. Exported from HalvornClient.
U_EXPORT uint64_t
u_limited_unique_id_get(void);

KVB_EXTERN_C_END

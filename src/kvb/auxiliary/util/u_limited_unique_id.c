// Process-wide unique ids.
#include "u_limited_unique_id.h"

#include <stdatomic.h>

static _Atomic uint64_t g_unique_id_counter;

uint64_t
u_limited_unique_id_get(void)
{
	// fetch_add returns the prior value; the + 1 makes the first id 1.
	return atomic_fetch_add(&g_unique_id_counter, 1) + 1;
}

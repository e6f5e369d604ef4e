// The compositor, swapchain and semaphore handlers' own rule: the
// service-wide layer-slot counter.
#pragma once

#include "ipc_server.h"

KVB_EXTERN_C_BEGIN

// The next layer slot after current: one counter for every client, never
// looking at whether the slot is in use.
static inline uint32_t
ipc_server_next_layer_slot(uint32_t current)
{
	return (current + 1) & 0x7f;
}

KVB_EXTERN_C_END

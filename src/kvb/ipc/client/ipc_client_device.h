// The service's devices as the runtime library sees them: one proxy per
// device record of the shared memory, named by the record's index in every
// device command.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ipc_connection;

// The head's proxy (the record whose name value is 1); xtrack may be NULL.
// NULL on failure.
kvb_device *
ipc_client_hmd_create(struct ipc_connection *ipc_c, kvb_tracking_origin *xtrack, uint32_t device_id);

// Any other device's proxy. NULL on failure.
kvb_device *
ipc_client_device_create(struct ipc_connection *ipc_c, kvb_tracking_origin *xtrack, uint32_t device_id);

KVB_EXTERN_C_END

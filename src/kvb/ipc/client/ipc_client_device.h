// The service's devices as the runtime library sees them: one proxy per
// device record of the shared memory, named by the record's index in every
// device command.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ipc_connection;

// The head's proxy (the record whose name value is 1); xtrack may be NULL.
// NULL on failure.
kvb_device *
ipc_client_hmd_create(struct ipc_connection *ipc_c, kvb_tracking_origin *xtrack, uint32_t device_id);

// Any other device's proxy. NULL on failure.
kvb_device *
ipc_client_xdev_create(struct ipc_connection *ipc_c, kvb_tracking_origin *xtrack, uint32_t device_id);

// The index a proxy names its device by; UINT32_MAX for none.
uint32_t
ipc_client_device_id(const kvb_device *xdev);

struct ipc_shared_memory;

// Whether record device_id's first indices and counts fit their tables (the
// inputs, outputs, profiles, the profiles' pairs and the origin); false with
// *out_reason (may be NULL) otherwise. Proxies are built only for records
// that fit.
bool
ipc_client_device_record_valid(const struct ipc_shared_memory *ism, uint32_t device_id, const char **out_reason);

KVB_EXTERN_C_END

// The service's spaces as the runtime library sees them: a space overseer
// whose operations are space commands.
#pragma once

#include "kvb_compiler.h"
#include "kvb_space.h"

KVB_EXTERN_C_BEGIN

struct ipc_connection;

// NULL when the service's semantic spaces cannot be fetched.
kvb_space_overseer *
ipc_client_space_overseer_create(struct ipc_connection *ipc_c);

KVB_EXTERN_C_END

// The service client: the runtime instance of a process that reaches the
// runtime through the service's named pipe.
#pragma once

#include "kvb_compiler.h"
#include "kvb_instance.h"
#include "kvb_results.h"

KVB_EXTERN_C_BEGIN

// Creates the service-client instance: connects to the service (starting it
// when its pipe is missing; adopting a handle offered through
// ipc_client_connection_adopt_handle or named by HVN_IPC_HANDLE), maps the shared memory and checks its version. info may be null.
kvb_result
ipc_client_instance_create(const kvb_instance_info *info, kvb_instance **out_xinst);

KVB_EXTERN_C_END

// The service client: the runtime instance of a process that reaches the
// runtime through the service's named pipe, and the proxies it hands the
// OpenXR layer for the service's system, devices and sessions.
#pragma once

#include "kvb_compiler.h"
#include "kvb_instance.h"
#include "kvb_results.h"
#include "kvb_system.h"
#include "u_logging.h"

#include <windows.h>

KVB_EXTERN_C_BEGIN

struct ipc_connection;
struct ipc_client_description;
struct kvb_system_compositor;

// Creates the service-client instance: connects to the service (starting it
// when its pipe is missing; adopting a handle offered through
// ipc_client_connection_adopt_handle or named by HVN_IPC_HANDLE), maps the
// shared memory, checks its version, describes this client and builds a
// proxy for every device the shared memory lists. info may be null.
// -1, -40 (class quota) or -43 (version skew) from the connection.
kvb_result
ipc_client_instance_create(const kvb_instance_info *info, kvb_instance **out_xinst);

// How the instance reaches the service: ipc_client_connection_init, or in
// tests a connection to a server of the test's own.
typedef kvb_result (*ipc_client_connect_fn)(struct ipc_connection *ipc_c,
                                            enum u_logging_level log_level,
                                            const struct ipc_client_description *description);

// ipc_client_instance_create with the connect step given.
kvb_result
ipc_client_instance_create_with(const kvb_instance_info *info, ipc_client_connect_fn connect, kvb_instance **out_xinst);

// The proxies. Each holds the instance's connection, which outlives them.
kvb_system_devices *
ipc_client_system_devices_create(struct ipc_connection *ipc_c);

// Fetches the system's properties; NULL when that fails (logged).
kvb_system *
ipc_client_system_create(struct ipc_connection *ipc_c, struct kvb_system_compositor *xsysc);

kvb_session *
ipc_client_session_create(struct ipc_connection *ipc_c);

// Unmaps the view when there is one and closes the mapping; both cleared.
void
ipc_client_unmap_shm(HANDLE *handle, void **view);

KVB_EXTERN_C_END

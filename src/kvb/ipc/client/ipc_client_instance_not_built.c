// The service client is not built into this runtime yet: creating its
// instance fails at once, so a process that must use the service is refused
// instead of waiting for a connection. Deleted by the change that builds the
// service client.
#include "ipc_client.h"

#include "u_logging.h"

kvb_result
ipc_client_instance_create(const kvb_instance_info *info, kvb_instance **out_xinst)
{
	U_LOG_E("The service client is not built into this runtime: cannot connect to the Halvorn service");
	return KVB_ERROR_IPC_FAILURE;
}

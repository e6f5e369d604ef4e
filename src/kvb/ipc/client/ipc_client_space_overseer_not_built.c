// The space overseer proxy is not built yet: creating it fails, and with it
// the service client's system. Deleted by the change that builds it.
#include "ipc_client_space_overseer.h"

#include "u_not_built.h"

#include <stddef.h>

kvb_space_overseer *
ipc_client_space_overseer_create(struct ipc_connection *ipc_c)
{
	u_not_built(__func__);
	return NULL;
}

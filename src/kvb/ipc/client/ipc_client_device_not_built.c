// The device proxies are not built yet: an instance whose service lists
// devices fails at creation with this line. Deleted by the change that
// builds them.
#include "ipc_client_device.h"

#include "u_not_built.h"

#include <stddef.h>

kvb_device *
ipc_client_hmd_create(struct ipc_connection *ipc_c, kvb_tracking_origin *xtrack, uint32_t device_id)
{
	u_not_built(__func__);
	return NULL;
}

kvb_device *
ipc_client_device_create(struct ipc_connection *ipc_c, kvb_tracking_origin *xtrack, uint32_t device_id)
{
	u_not_built(__func__);
	return NULL;
}

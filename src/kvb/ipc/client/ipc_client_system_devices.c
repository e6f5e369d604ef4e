// The service's system devices as the runtime library sees them: the device
// proxies with their static roles, the dynamic roles asked of the service,
// and device features counted here so that the service hears only of the
// first user and the last.
#include "ipc_client.h"
#include "ipc_client_generated.h"
#include "ipc_connection.h"

#include "u_logging.h"

#include <windows.h>

#include <stdlib.h>

// Hand tracking left and right, eye tracking.
#define IPC_CLIENT_FEATURE_COUNT 3

struct ipc_client_system_devices
{
	kvb_system_devices base;
	struct ipc_connection *ipc_c;
	volatile LONG feature_use[IPC_CLIENT_FEATURE_COUNT];
};

static inline struct ipc_client_system_devices *
ipc_system_devices(kvb_system_devices *xsysd)
{
	return (struct ipc_client_system_devices *)xsysd;
}

static kvb_result
ipc_client_system_devices_get_roles(kvb_system_devices *xsysd, kvb_system_roles *out_roles)
{
	return ipc_call_system_devices_get_roles(ipc_system_devices(xsysd)->ipc_c, out_roles);
}

static bool
known_feature(struct ipc_client_system_devices *isd, uint32_t type)
{
	if (type < IPC_CLIENT_FEATURE_COUNT) {
		return true;
	}
	U_LOG_IFL_E(isd->ipc_c->imc.log_level, "Invalid device feature type %u", type);
	return false;
}

// A step of a feature's use count: only the step from no user to one and
// from one to none reaches the service, after the step; the counter keeps
// its step even when the command fails.
struct feature_step
{
	LONG delta;
	LONG sends_at; // the counter's value after the step that is sent
	kvb_result (*call)(struct ipc_connection *ipc_c, uint32_t feature);
	const char *function;
	const char *call_name;
};

static const struct feature_step feature_inc = {1, 1, ipc_call_system_devices_begin_feature,
                                                "ipc_client_system_devices_feature_inc",
                                                "ipc_call_system_devices_begin_feature"};
static const struct feature_step feature_dec = {-1, 0, ipc_call_system_devices_end_feature,
                                                "ipc_client_system_devices_feature_dec",
                                                "ipc_call_system_devices_end_feature"};

static kvb_result
step_feature(kvb_system_devices *xsysd, uint32_t type, const struct feature_step *step)
{
	struct ipc_client_system_devices *isd = ipc_system_devices(xsysd);
	if (!known_feature(isd, type)) {
		return KVB_ERROR_FEATURE_NOT_SUPPORTED;
	}
	if (InterlockedAdd(&isd->feature_use[type], step->delta) != step->sends_at) {
		return KVB_SUCCESS;
	}
	kvb_result ret = step->call(isd->ipc_c, type);
	if (ret != KVB_SUCCESS) {
		u_log_print_result(isd->ipc_c->imc.log_level, __FILE__, __LINE__, step->function, ret, step->call_name);
	}
	return ret;
}

static kvb_result
ipc_client_system_devices_feature_inc(kvb_system_devices *xsysd, uint32_t type)
{
	return step_feature(xsysd, type, &feature_inc);
}

static kvb_result
ipc_client_system_devices_feature_dec(kvb_system_devices *xsysd, uint32_t type)
{
	return step_feature(xsysd, type, &feature_dec);
}

static void
ipc_client_system_devices_destroy(kvb_system_devices *xsysd)
{
	// The device proxies' records come from the shared device allocator;
	// their origins belong to the instance.
	for (uint32_t i = 0; i < KVB_SYSTEM_MAX_DEVICES; i++) {
		kvb_device_destroy(&xsysd->xdevs[i]);
	}
	free(xsysd);
}

kvb_system_devices *
ipc_client_system_devices_create(struct ipc_connection *ipc_c)
{
	struct ipc_client_system_devices *isd = calloc(1, sizeof(*isd));
	if (isd == NULL) {
		return NULL;
	}
	isd->base.get_roles = ipc_client_system_devices_get_roles;
	isd->base.feature_inc = ipc_client_system_devices_feature_inc;
	isd->base.feature_dec = ipc_client_system_devices_feature_dec;
	isd->base.destroy = ipc_client_system_devices_destroy;
	isd->ipc_c = ipc_c;
	return &isd->base;
}

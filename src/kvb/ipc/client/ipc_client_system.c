// The service's system as the runtime library sees it: its properties,
// fetched once, and sessions created in the service.
#include "ipc_client.h"
#include "ipc_client_compositor.h"
#include "ipc_client_generated.h"
#include "ipc_connection.h"

#include "u_logging.h"

#include <stdlib.h>

// The base must stay the first member, because ipc_system casts a kvb_system pointer straight back
// to this record and create hands out &isys->base.
struct ipc_client_system
{
	kvb_system base;
	struct ipc_connection *ipc_c;
	// May be NULL. Headless sessions still work then, but any request for a native compositor
	// fails. The record does not own it, so destroy leaves it alone.
	kvb_system_compositor *xsysc;
};

static inline struct ipc_client_system *
ipc_system(kvb_system *xsys)
{
	return (struct ipc_client_system *)xsys;
}

// The session is created in the service first and the local proxy second. With out_xcn, the native
// compositor is built through the system compositor; without it, a headless session is created
// directly. *out_xs is written only on success.
static kvb_result
ipc_client_system_create_session(kvb_system *xsys,
                                 const kvb_session_info *xsi,
                                 kvb_session **out_xs,
                                 struct kvb_compositor_native **out_xcn)
{
	struct ipc_client_system *isys = ipc_system(xsys);
	const enum u_logging_level level = isys->ipc_c->imc.log_level;
	kvb_result ret;
	if (out_xcn != NULL) {
		if (isys->xsysc == NULL) {
			U_LOG_IFL_E(level, "No system compositor in system, can't create native compositor.");
			return KVB_ERROR_COMPOSITOR_NOT_SUPPORTED;
		}
		ret = ipc_client_create_native_compositor(isys->xsysc, xsi, out_xcn);
		if (ret != KVB_SUCCESS) {
			u_log_print_result(level, __FILE__, __LINE__, "create_with_comp", ret,
			                   "ipc_client_create_native_compositor");
			return ret;
		}
	} else {
		// Both flags are required by the headless command but are discarded here.
		uint8_t visible = 0;
		uint8_t focused = 0;
		ret = ipc_call_session_create(isys->ipc_c, xsi, 0, &visible, &focused);
		if (ret != KVB_SUCCESS) {
			u_log_print_result(level, __FILE__, __LINE__, "create_headless", ret, "ipc_call_session_create");
			return ret;
		}
	}
	kvb_session *xs = ipc_client_session_create(isys->ipc_c);
	// Only the native compositor made above is torn down, and *out_xcn is cleared so the caller
	// never holds a destroyed pointer.
	if (xs == NULL) {
		// The service's session ends with the connection.
		if (out_xcn != NULL && *out_xcn != NULL) {
			kvb_compositor *xc = &(*out_xcn)->base;
			kvb_comp_destroy(&xc);
			*out_xcn = NULL;
		}
		return KVB_ERROR_ALLOCATION;
	}
	*out_xs = xs;
	return KVB_SUCCESS;
}

static void
ipc_client_system_destroy(kvb_system *xsys)
{
	// Frees only this record. The connection and the system compositor stay with whoever passed
	// them to create.
	free(xsys);
}

kvb_system *
ipc_client_system_create(struct ipc_connection *ipc_c, kvb_system_compositor *xsysc)
{
	struct ipc_client_system *isys = calloc(1, sizeof(*isys));
	if (isys == NULL) {
		return NULL;
	}
	isys->base.create_session = ipc_client_system_create_session;
	isys->base.destroy = ipc_client_system_destroy;
	isys->ipc_c = ipc_c;
	isys->xsysc = xsysc;
	// The properties are fetched once, here. If the fetch fails the record is freed and NULL is
	// returned, so a caller never gets a system without properties.
	kvb_result ret = ipc_call_system_get_properties(ipc_c, &isys->base.properties);
	if (ret != KVB_SUCCESS) {
		u_log_print_result(ipc_c->imc.log_level, __FILE__, __LINE__, "ipc_client_system_create", ret,
		                   "ipc_call_system_get_properties");
		free(isys);
		return NULL;
	}
	return &isys->base;
}

// A session in the service as the runtime library sees it: its events are
// polled from the service, its end is the service's.
#include "ipc_client.h"
#include "ipc_client_generated.h"
#include "ipc_connection.h"

#include "u_logging.h"

#include <stdlib.h>

// Wraps a session hosted by the service. Polling forwards the call over the connection and logs a
// failed result before returning it unchanged. Destroying tells the service to end the session,
// logs a failure, and frees the wrapper whatever the service answered. The wrapper only borrows
// the connection and never closes it, so the connection must outlive every session made from it.
struct ipc_client_session
{
	kvb_session base;
	struct ipc_connection *ipc_c;
};

static kvb_result
ipc_client_session_poll_events(kvb_session *xs, kvb_session_event *out_xse)
{
	struct ipc_client_session *is = (struct ipc_client_session *)xs;
	kvb_result ret = ipc_call_session_poll_events(is->ipc_c, out_xse);
	if (ret != KVB_SUCCESS) {
		u_log_print_result(is->ipc_c->imc.log_level, __FILE__, __LINE__, "ipc_client_session_poll_events", ret,
		                   "ipc_call_session_poll_events");
	}
	return ret;
}

static void
ipc_client_session_destroy(kvb_session *xs)
{
	struct ipc_client_session *is = (struct ipc_client_session *)xs;
	kvb_result ret = ipc_call_session_destroy(is->ipc_c);
	if (ret != KVB_SUCCESS) {
		u_log_print_result(is->ipc_c->imc.log_level, __FILE__, __LINE__, "ipc_client_session_destroy", ret,
		                   "ipc_call_session_destroy");
	}
	free(is);
}

kvb_session *
ipc_client_session_create(struct ipc_connection *ipc_c)
{
	struct ipc_client_session *is = calloc(1, sizeof(*is));
	if (is == NULL) {
		return NULL;
	}
	is->base.poll_events = ipc_client_session_poll_events;
	is->base.destroy = ipc_client_session_destroy;
	is->ipc_c = ipc_c;
	return &is->base;
}

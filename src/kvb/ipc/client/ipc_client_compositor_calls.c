// The service calls of the state tracker that the compositor interface does
// not carry: eye positions, window metrics, display, rendering and
// eye-tracking modes. Each is one command through the session's IPC
// compositor (or the client compositor wrapping it).
#include "ipc_client_compositor.h"
#include "ipc_client_compositor_internal.h"
#include "ipc_client_generated.h"
#include "ipc_connection.h"

#include "u_logging.h"

#include <stddef.h>
#include <string.h>

// Resolves the compositor (or the client compositor wrapping it) to its IPC client compositor's
// connection; NULL when there is none, which turns each call below into a no-op or a false result.
static struct ipc_connection *
connection_of(kvb_compositor *xc)
{
	struct ipc_client_compositor *icc = ipc_client_compositor_of(xc);
	return icc != NULL ? icc->ipc_c : NULL;
}

// Only failures are logged, at the connection's own log level; the void callers return nothing, so
// this log is the only trace of a failed command.
static void
report(struct ipc_connection *ipc_c, const char *fn, kvb_result ret, const char *call)
{
	if (ret != KVB_SUCCESS) {
		u_log_print_result(ipc_c->imc.log_level, __FILE__, __LINE__, fn, ret, call);
	}
}

void
comp_ipc_client_compositor_request_rendering_mode(kvb_compositor *xc, uint32_t mode_index)
{
	struct ipc_connection *ipc_c = connection_of(xc);
	if (ipc_c != NULL) {
		report(ipc_c, __func__, ipc_call_compositor_request_rendering_mode(ipc_c, mode_index),
		       "ipc_call_compositor_request_rendering_mode");
	}
}

// Shared by both eye-position entry points: true only when the command succeeds and the service
// set the valid flag; with no connection nothing is sent and the caller's zeroed output stays as
// it is.
static bool
eyes_through(struct ipc_connection *ipc_c, const char *fn, kvb_eye_positions *out_eyes)
{
	if (ipc_c == NULL) {
		return false;
	}
	kvb_result ret = ipc_call_compositor_get_predicted_eye_positions(ipc_c, out_eyes);
	report(ipc_c, fn, ret, "ipc_call_compositor_get_predicted_eye_positions");
	return ret == KVB_SUCCESS && out_eyes->valid != 0;
}

bool
comp_ipc_client_compositor_get_predicted_eye_positions(kvb_compositor *xc, kvb_eye_positions *out_eyes)
{
	if (out_eyes == NULL) {
		return false;
	}
	// Zeroing before the connection is looked up means a false result never leaves stale positions
	// behind.
	memset(out_eyes, 0, sizeof(*out_eyes));
	return eyes_through(connection_of(xc), __func__, out_eyes);
}

bool
ipc_syscomp_get_predicted_eye_positions(kvb_system_compositor *xsysc, kvb_eye_positions *out_eyes)
{
	if (xsysc == NULL || out_eyes == NULL) {
		return false;
	}
	memset(out_eyes, 0, sizeof(*out_eyes));
	// Steps back from the embedded system member to the enclosing IPC client compositor by its
	// offset; this holds only when xsysc is that member of an ipc_client_compositor.
	struct ipc_client_compositor *icc =
	    (struct ipc_client_compositor *)((char *)xsysc - offsetof(struct ipc_client_compositor, system));
	return eyes_through(icc->ipc_c, __func__, out_eyes);
}

bool
comp_ipc_client_compositor_get_window_metrics(kvb_compositor *xc, kvb_dp_window_metrics *out_metrics)
{
	struct ipc_connection *ipc_c = connection_of(xc);
	// Unlike the eye positions, the metrics are not zeroed first, so on this early return the
	// caller's struct is left untouched.
	if (ipc_c == NULL || out_metrics == NULL) {
		return false;
	}
	kvb_result ret = ipc_call_compositor_get_window_metrics(ipc_c, out_metrics);
	report(ipc_c, __func__, ret, "ipc_call_compositor_get_window_metrics");
	return ret == KVB_SUCCESS && out_metrics->valid != 0;
}

void
comp_ipc_client_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	// A NULL native compositor reaches connection_of as NULL, so nothing is sent.
	struct ipc_connection *ipc_c = connection_of(xcn != NULL ? &xcn->base : NULL);
	if (ipc_c != NULL) {
		report(ipc_c, __func__, ipc_call_compositor_request_display_mode(ipc_c, enable_3d ? 1 : 0),
		       "ipc_call_compositor_request_display_mode");
	}
}

void
comp_ipc_client_compositor_set_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	struct ipc_connection *ipc_c = connection_of(xcn != NULL ? &xcn->base : NULL);
	if (ipc_c != NULL) {
		report(ipc_c, __func__, ipc_call_compositor_set_eye_tracking_mode(ipc_c, mode),
		       "ipc_call_compositor_set_eye_tracking_mode");
	}
}

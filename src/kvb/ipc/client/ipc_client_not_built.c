// Stands in for the IPC client's compositor and system-compositor proxies
// until they are built: creating them fails, every query answers nothing.
#include "ipc_client_compositor.h"

#include "u_not_built.h"

#include <stddef.h>

// Fills in for the IPC compositor and system-compositor proxies. Both creators set their out
// pointer to NULL and return whatever u_not_built reports. The eye-position queries clear the
// caller's positions, report through u_not_built and return false. The window-metrics query
// returns false without writing its output. The three void requests only report through
// u_not_built, so callers must check the false or error result rather than the outputs.
kvb_result
ipc_client_create_system_compositor(struct ipc_connection *ipc_c,
                                    void *image_allocator,
                                    kvb_system_compositor **out_xsysc)
{
	*out_xsysc = NULL;
	return u_not_built(__func__);
}

kvb_result
ipc_client_create_native_compositor(kvb_system_compositor *xsysc,
                                    const kvb_session_info *xsi,
                                    kvb_compositor_native **out_xcn)
{
	*out_xcn = NULL;
	return u_not_built(__func__);
}

void
comp_ipc_client_compositor_request_rendering_mode(kvb_compositor *xc, uint32_t mode_index)
{
	u_not_built(__func__);
}

bool
comp_ipc_client_compositor_get_predicted_eye_positions(kvb_compositor *xc, kvb_eye_positions *out_eyes)
{
	*out_eyes = (kvb_eye_positions){0};
	u_not_built(__func__);
	return false;
}

bool
comp_ipc_client_compositor_get_window_metrics(kvb_compositor *xc, kvb_dp_window_metrics *out_metrics)
{
	u_not_built(__func__);
	return false;
}

void
comp_ipc_client_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	u_not_built(__func__);
}

void
comp_ipc_client_compositor_set_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	u_not_built(__func__);
}

bool
ipc_syscomp_get_predicted_eye_positions(kvb_system_compositor *xsysc, kvb_eye_positions *out_eyes)
{
	*out_eyes = (kvb_eye_positions){0};
	u_not_built(__func__);
	return false;
}

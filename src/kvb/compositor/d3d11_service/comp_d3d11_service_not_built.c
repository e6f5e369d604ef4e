// The D3D11 service compositor is not built yet: creating it fails (the
// service then starts only with KVB_COMPOSITOR_NULL=1), and its queries
// answer nothing. Deleted by the change that builds the service compositor.
#include "comp_d3d11_service.h"

#include "u_not_built.h"

#include <stddef.h>

kvb_result
comp_d3d11_service_create_system(kvb_device *head,
                                 kvb_system_devices *xsysd,
                                 kvb_system *xsys,
                                 kvb_system_compositor **out_xsysc)
{
	*out_xsysc = NULL;
	return u_not_built(__func__);
}

kvb_compositor *
comp_d3d11_service_get_focused_compositor(kvb_system_compositor *xsysc)
{
	return NULL;
}

void
comp_d3d11_service_set_workspace_mode(kvb_system_compositor *xsysc, bool enabled)
{
	u_not_built(__func__);
}

void
comp_d3d11_service_deactivate_workspace(kvb_system_compositor *xsysc)
{
	u_not_built(__func__);
}

bool
comp_d3d11_service_is_d3d11_service(kvb_system_compositor *xsysc)
{
	return false;
}

bool
comp_d3d11_service_get_window_metrics(kvb_system_compositor *xsysc,
                                      kvb_compositor *xc,
                                      kvb_dp_window_metrics *out_metrics)
{
	return false;
}

bool
comp_d3d11_service_get_system_eye_positions(kvb_system_compositor *xsysc, kvb_eye_positions *out_eyes)
{
	return false;
}

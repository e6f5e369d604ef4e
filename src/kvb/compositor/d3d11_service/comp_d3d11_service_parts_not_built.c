// Stand-ins for the service compositor's neighbours that are not built yet:
// the workspace's public calls (comp_d3d11_service.h). Each logs and fails.
#include "comp_d3d11_service.h"

#include "u_not_built.h"

#include <stddef.h>

// The workspace's public calls (activation, focus) are not built yet either.
kvb_compositor *
comp_d3d11_service_get_focused_compositor(kvb_system_compositor *xsysc)
{
	u_not_built(__func__);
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

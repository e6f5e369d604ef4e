// The workspace calls of the service compositor not built yet: the forced
// 3D of activation and the compose. Deleted by the change that builds them.
#include "comp_d3d11_service_workspace.h"
#include "comp_d3d11_service_workspace_round.h"

#include "u_not_built.h"

// Built with the display-mode requests; this stand-in goes with them.
bool
comp_d3d11_service_force_display_3d(kvb_system_compositor *xsysc)
{
	(void)u_not_built(__func__);
	return false;
}

// The workspace's compose (comp_d3d11_service_workspace_round.h).
void
multi_compositor_compose(struct d3d11_service_system *sys, struct d3d11_multi_compositor *mc)
{
	(void)u_not_built(__func__);
}

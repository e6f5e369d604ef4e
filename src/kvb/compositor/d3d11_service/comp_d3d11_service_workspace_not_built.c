// The workspace call of the service compositor not built yet: the compose. Deleted by the change that builds it.
#include "comp_d3d11_service_workspace.h"
#include "comp_d3d11_service_workspace_round.h"

#include "u_not_built.h"

// The workspace's compose (comp_d3d11_service_workspace_round.h).
void
multi_compositor_compose(struct d3d11_service_system *sys, struct d3d11_multi_compositor *mc)
{
	(void)u_not_built(__func__);
}

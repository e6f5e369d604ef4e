// The workspace calls of the service compositor are not built yet: no
// compositor holds a workspace slot, and nothing is queued. Deleted by the
// change that builds the workspace.
#include "comp_d3d11_service_workspace.h"
#include "comp_d3d11_service_workspace_round.h"

#include "u_not_built.h"

int32_t
comp_d3d11_service_workspace_find_slot(kvb_system_compositor *xsysc, kvb_compositor *xc)
{
	(void)u_not_built(__func__);
	return -1;
}

void
comp_d3d11_service_set_client_modal_state(kvb_system_compositor *xsysc, int32_t slot, bool modal)
{
	(void)u_not_built(__func__);
}

kvb_result
comp_d3d11_service_workspace_post_file_picker_request(kvb_system_compositor *xsysc,
                                                      int32_t slot,
                                                      const uint8_t request[912],
                                                      uint64_t *out_request_id)
{
	return u_not_built(__func__);
}

// The workspace's part of the render round (comp_d3d11_service_workspace_round.h).
void
multi_compositor_request_mode_flip(struct d3d11_service_system *sys, uint32_t target_mode, int32_t origin_slot)
{
	(void)u_not_built(__func__);
}

void
multi_compositor_apply_pending_mode_flip(struct d3d11_service_system *sys)
{
	(void)u_not_built(__func__);
}

void
multi_compositor_compose(struct d3d11_service_system *sys, struct d3d11_multi_compositor *mc)
{
	(void)u_not_built(__func__);
}

// The workspace calls of the service compositor not built yet: a client
// window's modal state, the file-picker queue, the input events, activation and
// the compose. Deleted by the change that builds them.
#include "comp_d3d11_service_workspace.h"
#include "comp_d3d11_service_workspace_round.h"

#include "u_not_built.h"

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

bool
comp_d3d11_service_ensure_workspace_window(kvb_system_compositor *xsysc)
{
	(void)u_not_built(__func__);
	return false;
}

// Built with the display-mode requests; this stand-in goes with them.
bool
comp_d3d11_service_force_display_3d(kvb_system_compositor *xsysc)
{
	(void)u_not_built(__func__);
	return false;
}

bool
comp_d3d11_service_workspace_enumerate_input_events(kvb_system_compositor *xsysc,
                                                    uint32_t limit,
                                                    uint32_t *out_count,
                                                    uint8_t out_events[COMP_D3D11_SERVICE_INPUT_EVENTS_MAX *
                                                                       COMP_D3D11_SERVICE_INPUT_EVENT_SIZE])
{
	(void)u_not_built(__func__);
	return false;
}

kvb_result
comp_d3d11_service_workspace_get_file_picker_request(kvb_system_compositor *xsysc,
                                                     uint64_t request_id,
                                                     uint32_t *out_found,
                                                     uint32_t *out_client_id,
                                                     uint8_t out_request[912])
{
	return u_not_built(__func__);
}

kvb_result
comp_d3d11_service_workspace_file_picker_result(kvb_system_compositor *xsysc,
                                                uint64_t request_id,
                                                uint32_t result_code,
                                                const uint8_t result[256])
{
	return u_not_built(__func__);
}

// The workspace's compose (comp_d3d11_service_workspace_round.h).
void
multi_compositor_compose(struct d3d11_service_system *sys, struct d3d11_multi_compositor *mc)
{
	(void)u_not_built(__func__);
}

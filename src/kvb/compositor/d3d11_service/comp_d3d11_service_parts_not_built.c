// Stand-ins for the service compositor's neighbours that are not built yet
// (comp_d3d11_service_parts_not_built.h): the split's first stage, the
// workspace command queue and the pending-mode step. Each logs and fails.
#include "comp_d3d11_service_parts_not_built.h"

#include "comp_d3d11_service.h"

#include "u_not_built.h"

#include <stddef.h>

void
service_apply_pending_mode(struct d3d11_service_system *sys, struct d3d11_service_compositor *c, bool bridge_active)
{
	u_not_built(__func__);
}

void
service_split_stage_a(struct d3d11_service_system *sys)
{
	u_not_built(__func__);
}

// Window metrics and eye positions come from the client render resources and
// the multi-compositor's display processor: none yet, so the queries answer
// "none" without a line (the system handlers ask every call).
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

// Stands in for what view location, spaces and camera profiles ask of the
// neighbouring subsystems that are not part of this build yet: the native
// compositors' eye positions, display sizes, window metrics and rear-depth
// budgets, the in-process multi compositor's and the service's answers, the
// simulated head device and the agent tools. Each query logs that it is not
// built and answers "nothing known", which view location treats as no eyes,
// no window and no budget. The real subsystems replace this file.
#include "oxr_view_neighbours.h"
#include "oxr_view_rig.h"

#include "u_logging.h"

#include <string.h>

static bool
not_built(const char *what)
{
	U_LOG_E("%s is not built into this runtime", what);
	return false;
}

bool
comp_d3d11_compositor_get_eye_positions(kvb_compositor_native *xcn,
                                        kvb_eye_positions *out_eyes,
                                        void *reserved,
                                        uint32_t reserved_size)
{
	memset(out_eyes, 0, sizeof(*out_eyes));
	return not_built("comp_d3d11_compositor_get_eye_positions");
}

bool
comp_d3d12_compositor_get_eye_positions(kvb_compositor_native *xcn,
                                        kvb_eye_positions *out_eyes,
                                        void *reserved,
                                        uint32_t reserved_size)
{
	memset(out_eyes, 0, sizeof(*out_eyes));
	return not_built("comp_d3d12_compositor_get_eye_positions");
}

bool
comp_vk_native_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	memset(out_eyes, 0, sizeof(*out_eyes));
	return not_built("comp_vk_native_compositor_get_eye_positions");
}

bool
comp_gl_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	memset(out_eyes, 0, sizeof(*out_eyes));
	return not_built("comp_gl_compositor_get_eye_positions");
}

bool
multi_compositor_get_predicted_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	memset(out_eyes, 0, sizeof(*out_eyes));
	return not_built("multi_compositor_get_predicted_eye_positions");
}

bool
comp_ipc_client_compositor_get_predicted_eye_positions(kvb_compositor *xc, kvb_eye_positions *out_eyes)
{
	memset(out_eyes, 0, sizeof(*out_eyes));
	return not_built("comp_ipc_client_compositor_get_predicted_eye_positions");
}

bool
ipc_syscomp_get_predicted_eye_positions(kvb_system_compositor *xsysc, kvb_eye_positions *out_eyes)
{
	memset(out_eyes, 0, sizeof(*out_eyes));
	return not_built("ipc_syscomp_get_predicted_eye_positions");
}

bool
comp_d3d11_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m)
{
	return not_built("comp_d3d11_compositor_get_display_dimensions");
}

bool
comp_d3d12_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m)
{
	return not_built("comp_d3d12_compositor_get_display_dimensions");
}

bool
comp_vk_native_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m)
{
	return not_built("comp_vk_native_compositor_get_display_dimensions");
}

bool
comp_d3d11_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	return not_built("comp_d3d11_compositor_get_panel_info");
}

bool
comp_d3d12_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	return not_built("comp_d3d12_compositor_get_panel_info");
}

bool
comp_gl_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	return not_built("comp_gl_compositor_get_panel_info");
}

bool
comp_vk_native_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	return not_built("comp_vk_native_compositor_get_panel_info");
}

bool
multi_compositor_get_window_metrics(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	return not_built("multi_compositor_get_window_metrics");
}

bool
comp_ipc_client_compositor_get_window_metrics(kvb_compositor *xc, kvb_dp_window_metrics *out_metrics)
{
	return not_built("comp_ipc_client_compositor_get_window_metrics");
}

bool
comp_d3d11_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct oxr_rear_budget_state *out_state)
{
	return not_built("comp_d3d11_compositor_get_rear_budget_state");
}

bool
comp_d3d12_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct oxr_rear_budget_state *out_state)
{
	return not_built("comp_d3d12_compositor_get_rear_budget_state");
}

bool
comp_vk_native_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct oxr_rear_budget_state *out_state)
{
	return not_built("comp_vk_native_compositor_get_rear_budget_state");
}

bool
qwerty_get_view_state(kvb_device **xdevs, size_t xdev_count, struct qwerty_view_state *out_state)
{
	// No simulated devices exist in this build: nothing to report.
	return false;
}

bool
qwerty_seed_camera_profile(kvb_device **xdevs, size_t xdev_count, const hvn_display3d_camera_tunables *profile)
{
	return not_built("qwerty_seed_camera_profile");
}

void
oxr_mcp_snapshot_locate_views(struct oxr_session *sess,
                              uint32_t view_count,
                              const XrView *views,
                              int64_t display_time_ns)
{
	// The agent tools are not built into this runtime; nothing records views.
}

/*
 * Records the camera-related calls a view test makes, in order, in the global g_camera, and
 * answers each from values stored there beforehand. Display dimensions and view state are written
 * out only when the matching answer flag is true, seeding copies each profile it receives, and
 * every panel or window metrics query logs its label and reports false. Eye positions, rear
 * budgets and view snapshots answer false or do nothing, without recording a call.
 */
#include "oxr_camera_neighbours.h"

// One shared record for every function below; calls holds labels such as "d3d11 dims" in call
// order, so a check can see which backend was asked first.
camera_neighbours g_camera;

namespace {

bool
dims(const char *what, float *w, float *h)
{
	// Recorded before answering, so a refused query still shows up in calls.
	g_camera.calls.push_back(what);
	// With dims_answer false, *w and *h are left as the caller set them.
	if (g_camera.dims_answer) {
		*w = g_camera.dims_w;
		*h = g_camera.dims_h;
	}
	return g_camera.dims_answer;
}

bool
no_metrics(const char *what)
{
	g_camera.calls.push_back(what);
	return false;
}

} // namespace

extern "C" {

bool
qwerty_get_view_state(kvb_device **, size_t, qwerty_view_state *out)
{
	g_camera.calls.push_back("view state");
	if (g_camera.view_state_answer) {
		*out = g_camera.view_state;
	}
	return g_camera.view_state_answer;
}

bool
qwerty_seed_camera_profile(kvb_device **, size_t, const hvn_display3d_camera_tunables *profile)
{
	g_camera.calls.push_back("seed");
	// Copies the whole profile by value, so profile must be non-null; the copy outlives the
	// caller's struct.
	g_camera.seeded.push_back(*profile);
	return g_camera.seed_answer;
}

bool
comp_d3d11_compositor_get_display_dimensions(kvb_compositor_native *, float *w, float *h)
{
	return dims("d3d11 dims", w, h);
}

bool
comp_d3d12_compositor_get_display_dimensions(kvb_compositor_native *, float *w, float *h)
{
	return dims("d3d12 dims", w, h);
}

bool
comp_vk_native_compositor_get_display_dimensions(kvb_compositor_native *, float *w, float *h)
{
	return dims("vk dims", w, h);
}

bool
comp_d3d11_compositor_get_panel_info(kvb_compositor_native *, kvb_dp_window_metrics *)
{
	return no_metrics("d3d11 panel");
}

bool
comp_d3d12_compositor_get_panel_info(kvb_compositor_native *, kvb_dp_window_metrics *)
{
	return no_metrics("d3d12 panel");
}

bool
comp_gl_compositor_get_panel_info(kvb_compositor_native *, kvb_dp_window_metrics *)
{
	return no_metrics("gl panel");
}

bool
comp_vk_native_compositor_get_panel_info(kvb_compositor_native *, kvb_dp_window_metrics *)
{
	return no_metrics("vk panel");
}

bool
multi_compositor_get_window_metrics(kvb_compositor_native *, kvb_dp_window_metrics *)
{
	return no_metrics("multi window");
}

bool
comp_ipc_client_compositor_get_window_metrics(kvb_compositor *, kvb_dp_window_metrics *)
{
	return no_metrics("ipc window");
}

// No eyes, no rear-depth budget and no agent tools in these programs.
bool
comp_d3d11_compositor_get_eye_positions(kvb_compositor_native *, kvb_eye_positions *, void *, uint32_t)
{
	return false;
}
bool
comp_d3d12_compositor_get_eye_positions(kvb_compositor_native *, kvb_eye_positions *, void *, uint32_t)
{
	return false;
}
bool
comp_vk_native_compositor_get_eye_positions(kvb_compositor_native *, kvb_eye_positions *)
{
	return false;
}
bool
comp_gl_compositor_get_eye_positions(kvb_compositor_native *, kvb_eye_positions *)
{
	return false;
}
bool
multi_compositor_get_predicted_eye_positions(kvb_compositor_native *, kvb_eye_positions *out)
{
	// Only this eye query writes to its output, clearing valid so a caller reading out sees no
	// eyes even when it ignores the false result.
	out->valid = false;
	return false;
}
bool
comp_ipc_client_compositor_get_predicted_eye_positions(kvb_compositor *, kvb_eye_positions *)
{
	return false;
}
bool
ipc_syscomp_get_predicted_eye_positions(kvb_system_compositor *, kvb_eye_positions *)
{
	return false;
}
bool
comp_d3d11_compositor_get_rear_budget_state(kvb_compositor_native *, oxr_rear_budget_state *)
{
	return false;
}
bool
comp_d3d12_compositor_get_rear_budget_state(kvb_compositor_native *, oxr_rear_budget_state *)
{
	return false;
}
bool
comp_vk_native_compositor_get_rear_budget_state(kvb_compositor_native *, oxr_rear_budget_state *)
{
	return false;
}
void
oxr_mcp_snapshot_locate_views(struct oxr_session *, uint32_t, const XrView *, int64_t)
{
}

} // extern "C"

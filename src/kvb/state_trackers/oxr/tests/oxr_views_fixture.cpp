#include "oxr_views_fixture.h"

#include "os_time.h"

#include <gtest/gtest.h>

#include <cstring>

fake_neighbours g_neighbours;
test_system::system_config g_system_config;

extern "C" kvb_result
kvb_instance_create(const kvb_instance_info *ii, kvb_instance **out_xinst)
{
	return test_system::instance_create(g_system_config, out_xinst);
}

XrResult
views_fixture::create(const std::vector<const char *> &extensions, XrVersion api)
{
	g_neighbours = fake_neighbours{};
	std::vector<const char *> exts = extensions;
	exts.push_back("XR_PLX_headless");
	XrInstanceCreateInfo info = {XR_TYPE_INSTANCE_CREATE_INFO};
	strcpy(info.applicationInfo.applicationName, "views test");
	strcpy(info.applicationInfo.engineName, "none");
	info.applicationInfo.apiVersion = api;
	info.enabledExtensionCount = (uint32_t)exts.size();
	info.enabledExtensionNames = exts.data();
	XrResult ret = oxr_xrCreateInstance(&info, &instance);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	XrSystemGetInfo sgi = {XR_TYPE_SYSTEM_GET_INFO};
	sgi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
	ret = oxr_xrGetSystem(instance, &sgi, &system);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	XrSessionCreateInfo sci = {XR_TYPE_SESSION_CREATE_INFO};
	sci.systemId = system;
	ret = oxr_xrCreateSession(instance, &sci, &session);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	sess = (oxr_session *)(uintptr_t)session;
	sess->view_config_type = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
	return XR_SUCCESS;
}

views_fixture::~views_fixture()
{
	if (instance != XR_NULL_HANDLE) {
		if (sess != nullptr) {
			// A compositor a test lent the session is the test's own.
			sess->xcn = nullptr;
		}
		oxr_xrDestroyInstance(instance);
	}
}

XrSpace
views_fixture::reference_space(XrReferenceSpaceType type, XrPosef pose)
{
	XrReferenceSpaceCreateInfo ci = {XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
	ci.referenceSpaceType = type;
	ci.poseInReferenceSpace = pose;
	XrSpace space = XR_NULL_HANDLE;
	EXPECT_EQ(oxr_xrCreateReferenceSpace(session, &ci, &space), XR_SUCCESS);
	return space;
}

XrTime
views_fixture::now() const
{
	return time_state_get_now(inst()->timekeeping);
}

oxr_instance *
views_fixture::inst() const
{
	return (oxr_instance *)(uintptr_t)instance;
}

/*
 *
 * The view neighbours, answering from g_neighbours.
 *
 */

static bool
eyes(const char *name, kvb_eye_positions *out)
{
	g_neighbours.calls.push_back(name);
	*out = g_neighbours.eyes;
	return g_neighbours.eyes_answer;
}

static bool
metrics(const char *name, kvb_dp_window_metrics *out)
{
	g_neighbours.calls.push_back(name);
	if (g_neighbours.metrics_answer) {
		*out = g_neighbours.metrics;
	}
	return g_neighbours.metrics_answer;
}

static bool
dims(const char *name, float *w, float *h)
{
	g_neighbours.calls.push_back(name);
	if (g_neighbours.dims_answer) {
		*w = g_neighbours.dims_w;
		*h = g_neighbours.dims_h;
	}
	return g_neighbours.dims_answer;
}

static bool
budget(const char *name, oxr_rear_budget_state *out)
{
	g_neighbours.calls.push_back(name);
	if (g_neighbours.budget_answer) {
		*out = g_neighbours.budget;
	}
	return g_neighbours.budget_answer;
}

extern "C" {

bool
comp_d3d11_compositor_get_eye_positions(kvb_compositor_native *, kvb_eye_positions *out, void *, uint32_t)
{
	return eyes("d3d11 eyes", out);
}
bool
comp_d3d12_compositor_get_eye_positions(kvb_compositor_native *, kvb_eye_positions *out, void *, uint32_t)
{
	return eyes("d3d12 eyes", out);
}
bool
comp_vk_native_compositor_get_eye_positions(kvb_compositor_native *, kvb_eye_positions *out)
{
	return eyes("vk eyes", out);
}
bool
comp_gl_compositor_get_eye_positions(kvb_compositor_native *, kvb_eye_positions *out)
{
	return eyes("gl eyes", out);
}
bool
multi_compositor_get_predicted_eye_positions(kvb_compositor_native *, kvb_eye_positions *out)
{
	return eyes("multi eyes", out);
}
bool
comp_ipc_client_compositor_get_predicted_eye_positions(kvb_compositor *, kvb_eye_positions *out)
{
	return eyes("ipc eyes", out);
}
bool
ipc_syscomp_get_predicted_eye_positions(kvb_system_compositor *, kvb_eye_positions *out)
{
	return eyes("syscomp eyes", out);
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
comp_d3d11_compositor_get_panel_info(kvb_compositor_native *, kvb_dp_window_metrics *out)
{
	return metrics("d3d11 panel", out);
}
bool
comp_d3d12_compositor_get_panel_info(kvb_compositor_native *, kvb_dp_window_metrics *out)
{
	return metrics("d3d12 panel", out);
}
bool
comp_gl_compositor_get_panel_info(kvb_compositor_native *, kvb_dp_window_metrics *out)
{
	return metrics("gl panel", out);
}
bool
comp_vk_native_compositor_get_panel_info(kvb_compositor_native *, kvb_dp_window_metrics *out)
{
	return metrics("vk panel", out);
}
bool
multi_compositor_get_window_metrics(kvb_compositor_native *, kvb_dp_window_metrics *out)
{
	return metrics("multi window", out);
}
bool
comp_ipc_client_compositor_get_window_metrics(kvb_compositor *, kvb_dp_window_metrics *out)
{
	return metrics("ipc window", out);
}
bool
comp_d3d11_compositor_get_rear_budget_state(kvb_compositor_native *, oxr_rear_budget_state *out)
{
	return budget("d3d11 budget", out);
}
bool
comp_d3d12_compositor_get_rear_budget_state(kvb_compositor_native *, oxr_rear_budget_state *out)
{
	return budget("d3d12 budget", out);
}
bool
comp_vk_native_compositor_get_rear_budget_state(kvb_compositor_native *, oxr_rear_budget_state *out)
{
	return budget("vk budget", out);
}
bool
qwerty_get_view_state(kvb_device **, size_t, qwerty_view_state *out)
{
	g_neighbours.calls.push_back("view state");
	if (g_neighbours.view_state_answer) {
		*out = g_neighbours.view_state;
	}
	return g_neighbours.view_state_answer;
}
bool
qwerty_seed_camera_profile(kvb_device **, size_t, const hvn_display3d_camera_tunables *)
{
	g_neighbours.calls.push_back("seed");
	return false;
}
void
oxr_mcp_snapshot_locate_views(struct oxr_session *, uint32_t, const XrView *, int64_t)
{
	g_neighbours.calls.push_back("snapshot");
}

} // extern "C"

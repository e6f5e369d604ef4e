/*
 * Stands in for the native compositors, the client glue, the service client's queries, the
 * display-processor lookup, the render adapter and the simulated-device helpers. Creation calls
 * and commands are journaled with their arguments in g_calls under g_mutex. Queries log a label in
 * g_fakes.queries, mode switches log to g_fakes.path_calls, and both answer from g_fakes. Native
 * and client compositor creators build a real test compositor through
 * test_system::compositor_create, unless native_create_result scripts a failure. One template
 * yields the direct-operations table of each compositor kind and prefixes its journal names with
 * that kind.
 */
#include "fake_subsystems.h"

#include "ipc_client_compositor.h"
#include "ipc_transport_d3d11.h"
#include "kvb_compositor_direct.h"
#include "oxr_zone_mask.h"

#include <dxgi.h>

#include <mutex>

fake_subsystems g_fakes;

namespace {

std::mutex g_mutex;
const test_system::compositor_config g_default_compositor{};
std::vector<fake_call> g_calls;

void
record(const char *name, std::vector<int64_t> args, kvb_compositor *made = nullptr)
{
	// Only the journal is guarded. g_fakes itself is read and written without this lock.
	std::lock_guard<std::mutex> lock(g_mutex);
	// made holds the compositor the call produced, and stays null when creation failed or the call
	// makes none.
	g_calls.push_back({name, std::move(args), made});
}

int64_t
ptr(const void *p)
{
	return (int64_t)(uintptr_t)p;
}

const test_system::compositor_config &
compositor_config()
{
	// With no config scripted, every compositor is built from a default-constructed config.
	return g_fakes.compositor != nullptr ? *g_fakes.compositor : g_default_compositor;
}

kvb_result
make_compositor(const char *name, std::vector<int64_t> args, kvb_compositor_native **out_xcn)
{
	// A scripted failure is journaled without building anything, and *out_xcn is left untouched.
	if (g_fakes.native_create_result != KVB_SUCCESS) {
		record(name, std::move(args));
		return g_fakes.native_create_result;
	}
	kvb_result ret = test_system::compositor_create(compositor_config(), nullptr, out_xcn);
	// Journaling happens after creation so the entry can carry the new compositor's base, or null
	// when creation failed.
	record(name, std::move(args), ret == KVB_SUCCESS ? &(*out_xcn)->base : nullptr);
	return ret;
}

kvb_compositor *
make_client(const char *name, std::vector<int64_t> args)
{
	kvb_compositor_native *xcn = nullptr;
	// Client glue ignores native_create_result. Only a failed test compositor creation makes it
	// return null.
	if (test_system::compositor_create(compositor_config(), nullptr, &xcn) != KVB_SUCCESS) {
		record(name, std::move(args));
		return nullptr;
	}
	record(name, std::move(args), &xcn->base);
	return &xcn->base;
}

bool
eyes(const std::string &what, kvb_eye_positions *out)
{
	g_fakes.queries.push_back(what);
	*out = g_fakes.eyes;
	return g_fakes.eyes_answer;
}

bool
metrics(const std::string &what, kvb_dp_window_metrics *out)
{
	g_fakes.queries.push_back(what);
	if (g_fakes.metrics_answer) {
		*out = g_fakes.metrics;
	}
	return g_fakes.metrics_answer;
}

bool
dims(const std::string &what, float *w, float *h)
{
	g_fakes.queries.push_back(what);
	if (g_fakes.dims_answer) {
		*w = g_fakes.dims_w;
		*h = g_fakes.dims_h;
	}
	return g_fakes.dims_answer;
}

bool
budget(const std::string &what, comp_rear_budget_state *out)
{
	g_fakes.queries.push_back(what);
	if (g_fakes.budget_answer) {
		*out = g_fakes.budget;
	}
	return g_fakes.budget_answer;
}

bool
display_mode(const std::string &what, bool enable_3d)
{
	// Logs the caller with its mode, for example "ipc 3d" or "d3d11 2d", and answers whether
	// displays may switch.
	g_fakes.path_calls.push_back(what + (enable_3d ? " 3d" : " 2d"));
	return g_fakes.display_switches;
}

void
eye_tracking_mode(const std::string &what, uint32_t mode)
{
	// Logs entries such as "ipc eye 2".
	g_fakes.path_calls.push_back(what + " eye " + std::to_string(mode));
}

/*
 *
 * The one fake direct-operations table, made once for each kind of
 * compositor: every slot answers from g_fakes and journals under the kind.
 *
 */

enum fake_kind
{
	// The enumerators index k_kind_names, so both must keep the same order.
	FAKE_D3D11,
	FAKE_D3D12,
	FAKE_GL,
	FAKE_VK,
	FAKE_MULTI,
};

const char *const k_kind_names[] = {"d3d11", "d3d12", "gl", "vk", "multi"};

template <int K>
std::string
named(const char *what)
{
	// For example, named<FAKE_GL>("eyes") gives "gl eyes".
	return std::string(k_kind_names[K]) + " " + what;
}

template <int K>
void
d_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	record(named<K>("set_system_devices").c_str(), {ptr(xcn), ptr(xsysd)});
}

template <int K>
void
d_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	record(named<K>("arm_rear_budget").c_str(), {ptr(xcn), depth_budget_enabled});
}

template <int K>
void
d_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	// Journals only the legacy compromise and the first view's size from the info.
	record(named<K>("set_sys_info").c_str(),
	       {ptr(xcn), info->legacy_compromise, info->compromise_view0_width, info->compromise_view0_height});
}

template <int K>
bool
d_eyes(kvb_compositor_native *, kvb_eye_positions *out)
{
	return eyes(named<K>("eyes"), out);
}

template <int K>
bool
d_dims(kvb_compositor_native *, float *w, float *h)
{
	return dims(named<K>("dims"), w, h);
}

template <int K>
bool
d_panel(kvb_compositor_native *, kvb_dp_window_metrics *out)
{
	return metrics(named<K>("panel"), out);
}

template <int K>
bool
d_budget(kvb_compositor_native *, comp_rear_budget_state *out)
{
	return budget(named<K>("budget"), out);
}

template <int K>
void
d_zone_frame(kvb_compositor_native *xcn, void *mask)
{
	record(named<K>("set_zone_frame").c_str(), {ptr(xcn), ptr(mask)});
}

template <int K>
void
d_content_bounds(kvb_compositor_native *xcn, float, float, float, float, uint64_t time_ns)
{
	// The four bounds are dropped. Only the compositor and the time are journaled.
	record(named<K>("set_content_bounds").c_str(), {ptr(xcn), (int64_t)time_ns});
}

template <int K>
void
d_content_mask(
    kvb_compositor_native *xcn, const uint8_t *, uint32_t width, uint32_t height, uint32_t, float, uint64_t time_ns)
{
	record(named<K>("set_content_mask").c_str(), {ptr(xcn), width, height, (int64_t)time_ns});
}

template <int K>
bool
d_view_size(kvb_compositor_native *xcn, uint32_t *, uint32_t *)
{
	record(named<K>("get_view_size").c_str(), {ptr(xcn)});
	// Always fails, so callers never receive a view size and the outputs are not written.
	return false;
}

template <int K>
bool
d_display_mode(kvb_compositor_native *, bool enable_3d)
{
	// Mode switches use the bare kind name, such as "vk 3d", unlike the query labels.
	return display_mode(k_kind_names[K], enable_3d);
}

template <int K>
void
d_eye_tracking_mode(kvb_compositor_native *, uint32_t mode)
{
	eye_tracking_mode(k_kind_names[K], mode);
}

template <int K>
constexpr kvb_compositor_direct
fake_direct()
{
	// The multi table is the only one marked non-native. The designated initializers must follow
	// the struct's member order.
	return {
	    .name = k_kind_names[K],
	    .native = K != FAKE_MULTI,
	    .set_system_devices = d_set_system_devices<K>,
	    .arm_rear_budget = d_arm_rear_budget<K>,
	    .set_sys_info = d_set_sys_info<K>,
	    .get_eye_positions = d_eyes<K>,
	    .get_display_dimensions = d_dims<K>,
	    .get_panel_info = d_panel<K>,
	    .get_rear_budget_state = d_budget<K>,
	    .set_zone_frame = d_zone_frame<K>,
	    .set_content_bounds = d_content_bounds<K>,
	    .set_content_mask = d_content_mask<K>,
	    .get_view_size = d_view_size<K>,
	    .request_display_mode = d_display_mode<K>,
	    .request_eye_tracking_mode = d_eye_tracking_mode<K>,
	};
}

} // namespace

void
fakes_reset()
{
	// Clears both the script and the journal. The script is reset outside the journal lock.
	g_fakes = fake_subsystems{};
	fake_calls_clear();
}

std::vector<fake_call>
fake_calls()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	// Returns a copy, so callers can iterate without holding the lock while fakes keep journaling.
	return g_calls;
}

void
fake_calls_clear()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_calls.clear();
}

std::vector<fake_call>
fake_calls_named(const std::string &name)
{
	std::vector<fake_call> out;
	// Filters a snapshot taken under the lock, keeping journal order.
	for (const fake_call &c : fake_calls()) {
		if (c.name == name) {
			out.push_back(c);
		}
	}
	return out;
}

extern "C" {

/*
 *
 * The compositors' direct-operations tables.
 *
 */

const kvb_compositor_direct comp_d3d11_direct = fake_direct<FAKE_D3D11>();
// Each compositor kind gets its own table, and every table journals under its kind's name.
const kvb_compositor_direct comp_d3d12_direct = fake_direct<FAKE_D3D12>();
const kvb_compositor_direct comp_gl_direct = fake_direct<FAKE_GL>();
const kvb_compositor_direct comp_vk_native_direct = fake_direct<FAKE_VK>();
const kvb_compositor_direct comp_multi_direct = fake_direct<FAKE_MULTI>();

/*
 *
 * D3D11 native compositor.
 *
 */

kvb_result
comp_d3d11_compositor_create(kvb_device *xdev,
                             void *window_handle,
                             struct ID3D11Device *device,
                             kvb_dp_factory dp_factory_d3d11,
                             void *shared_texture_handle,
                             bool exclude_from_capture,
                             int32_t panel_origin_x,
                             int32_t panel_origin_y,
                             kvb_compositor_native **out_xcn)
{
	// The journal's argument order differs from the parameter order: the factory comes last, after
	// the panel origin. Tests index the args by this order.
	return make_compositor("comp_d3d11_compositor_create",
	                       {ptr(xdev), ptr(window_handle), ptr(device), ptr(shared_texture_handle),
	                        exclude_from_capture, panel_origin_x, panel_origin_y, ptr(dp_factory_d3d11)},
	                       out_xcn);
}

/*
 *
 * D3D12 native compositor.
 *
 */

kvb_result
comp_d3d12_compositor_create(kvb_device *xdev,
                             void *window_handle,
                             void *shared_texture_handle,
                             struct ID3D12Device *device,
                             struct ID3D12CommandQueue *queue,
                             kvb_dp_factory dp_factory_d3d12,
                             kvb_dp_factory dp_factory_d3d11,
                             bool exclude_from_capture,
                             int32_t panel_origin_x,
                             int32_t panel_origin_y,
                             kvb_compositor_native **out_xcn)
{
	// The capture flag and panel origin are not journaled for D3D12.
	return make_compositor("comp_d3d12_compositor_create",
	                       {ptr(xdev), ptr(window_handle), ptr(shared_texture_handle), ptr(device), ptr(queue),
	                        ptr(dp_factory_d3d12), ptr(dp_factory_d3d11)},
	                       out_xcn);
}

/*
 *
 * OpenGL native compositor.
 *
 */

kvb_result
comp_gl_compositor_create(kvb_device *xdev,
                          void *window_handle,
                          void *rendering_context,
                          void *device_context,
                          kvb_dp_factory dp_factory_gl,
                          void *shared_texture_handle,
                          bool exclude_from_capture,
                          int32_t panel_origin_x,
                          int32_t panel_origin_y,
                          kvb_compositor_native **out_xcn)
{
	// For GL, only the device, window, contexts and factory are journaled.
	return make_compositor("comp_gl_compositor_create",
	                       {ptr(xdev), ptr(window_handle), ptr(rendering_context), ptr(device_context),
	                        ptr(dp_factory_gl)},
	                       out_xcn);
}

/*
 *
 * Vulkan native compositor.
 *
 */

kvb_result
comp_vk_native_compositor_create(kvb_device *xdev,
                                 void *window_handle,
                                 bool reserved_flag,
                                 VkInstance instance,
                                 VkPhysicalDevice physical_device,
                                 VkDevice device,
                                 uint32_t queue_family_index,
                                 uint32_t queue_index,
                                 int32_t runtime_queue_family_index,
                                 int32_t runtime_queue_index,
                                 kvb_dp_factory dp_factory_vk,
                                 kvb_dp_factory dp_factory_d3d11,
                                 void *shared_texture_handle,
                                 bool exclude_from_capture,
                                 int32_t panel_origin_x,
                                 int32_t panel_origin_y,
                                 bool timeline_semaphores,
                                 bool keyed_mutex,
                                 kvb_compositor_native **out_xcn)
{
	// For Vulkan, the queue indices and the timeline flag are journaled. Both factories, the
	// shared texture, the capture flag, the panel origin and the keyed-mutex flag are not.
	return make_compositor("comp_vk_native_compositor_create",
	                       {ptr(xdev), ptr(window_handle), ptr(instance), ptr(physical_device), ptr(device),
	                        queue_family_index, queue_index, runtime_queue_family_index, runtime_queue_index,
	                        timeline_semaphores},
	                       out_xcn);
}

/*
 *
 * The multi compositor's switch of every client.
 *
 */

bool
multi_system_request_display_mode_any(kvb_system_compositor *, bool enable_3d)
{
	// Logs "multi_system_any" with the mode and answers from display_switches, like the direct
	// tables.
	return display_mode("multi_system_any", enable_3d);
}

/*
 *
 * Client compositors.
 *
 */

kvb_compositor *
client_gl_win32_compositor_glue_create(kvb_compositor_native *xcn, void *device_context, void *rendering_context)
{
	// __func__ names the journal entry after this glue function itself.
	return make_client(__func__, {ptr(xcn), ptr(device_context), ptr(rendering_context)});
}

kvb_compositor *
client_d3d11_compositor_glue_create(kvb_compositor_native *xcn, struct ID3D11Device *device)
{
	return make_client(__func__, {ptr(xcn), ptr(device)});
}

kvb_compositor *
client_d3d12_compositor_glue_create(kvb_compositor_native *xcn,
                                    struct ID3D12Device *device,
                                    struct ID3D12CommandQueue *queue)
{
	return make_client(__func__, {ptr(xcn), ptr(device), ptr(queue)});
}

kvb_compositor *
client_vk_compositor_glue_create(kvb_compositor_native *xcn,
                                 VkInstance instance,
                                 PFN_vkGetInstanceProcAddr get_instance_proc_addr,
                                 VkPhysicalDevice physical_device,
                                 VkDevice device,
                                 bool external_fence_fd_enabled,
                                 bool external_semaphore_fd_enabled,
                                 bool timeline_semaphore_enabled,
                                 bool image_format_list_enabled,
                                 bool debug_utils_enabled,
                                 bool renderdoc_enabled,
                                 uint32_t queue_family_index,
                                 uint32_t queue_index)
{
	// Only part of the Vulkan glue's flags are journaled. The fd and renderdoc flags are dropped.
	return make_client(__func__, {ptr(xcn), ptr(instance), ptr(physical_device), ptr(device),
	                              timeline_semaphore_enabled, image_format_list_enabled, debug_utils_enabled,
	                              queue_family_index, queue_index});
}

/*
 *
 * The service client.
 *
 */

void
comp_ipc_client_compositor_request_rendering_mode(kvb_compositor *xc, uint32_t mode_index)
{
	record(__func__, {ptr(xc), mode_index});
}

bool
comp_ipc_client_compositor_get_predicted_eye_positions(kvb_compositor *, kvb_eye_positions *out)
{
	return eyes("ipc eyes", out);
}

bool
comp_ipc_client_compositor_get_window_metrics(kvb_compositor *, kvb_dp_window_metrics *out)
{
	return metrics("ipc window", out);
}

void
comp_ipc_client_compositor_request_display_mode(kvb_compositor_native *, bool enable_3d)
{
	// The scripted answer is discarded, since this call returns nothing.
	display_mode("ipc", enable_3d);
}

void
comp_ipc_client_compositor_set_eye_tracking_mode(kvb_compositor_native *, uint32_t mode)
{
	eye_tracking_mode("ipc", mode);
}

bool
ipc_syscomp_get_predicted_eye_positions(kvb_system_compositor *, kvb_eye_positions *out)
{
	return eyes("syscomp eyes", out);
}

void
ipc_syscomp_set_transport_accept(kvb_system_compositor *xsysc, uint32_t caps)
{
	record(__func__, {ptr(xsysc), caps});
}

uint32_t
ipc_transport_probe_d3d11(struct ID3D11Device *device)
{
	record(__func__, {ptr(device)});
	// The probe answers the scripted transport capabilities whatever device it is given.
	return g_fakes.transport_caps;
}

/*
 *
 * Display-processor factories, the render adapter, the simulated devices and
 * zone masks.
 *
 */

kvb_dp_factory
comp_dp_factory_for_window(const kvb_system_compositor_info *info, int64_t monitor_id, enum comp_dp_api api)
{
	// The monitor is only journaled and has no effect on the choice. Each API takes the matching
	// factory from the info, and any other API gets the GL one.
	record(__func__, {monitor_id, api});
	switch (api) {
	case COMP_DP_API_VULKAN: return info->dp_factory_vk;
	case COMP_DP_API_D3D11: return info->dp_factory_d3d11;
	case COMP_DP_API_D3D12: return info->dp_factory_d3d12;
	default: return info->dp_factory_gl;
	}
}

// Every window and panel lies on the fake's monitor FAKE_DP_MONITOR.
int64_t
comp_dp_monitor_for_window(const kvb_system_compositor_info *info, void *hwnd, int32_t panel_x, int32_t panel_y)
{
	record(__func__, {ptr(hwnd), panel_x, panel_y});
	return FAKE_DP_MONITOR;
}

struct render_adapter_choice
getRenderAdapter(int32_t panel_x,
                 int32_t panel_y,
                 uint32_t panel_width,
                 uint32_t panel_height,
                 uint32_t min_feature_level,
                 enum u_logging_level log_level)
{
	// With the none script the choice stays unresolved with a null adapter. Otherwise adapter 0 is
	// taken, and if it is missing the choice is still unresolved.
	record(__func__, {panel_x, panel_y, panel_width, panel_height, min_feature_level});
	// The initial choice has no adapter, a zero LUID, the "unresolved" reason and its final flag
	// false.
	render_adapter_choice choice = {nullptr, {0, 0}, "unresolved", false};
	if (g_fakes.render_adapter == render_adapter_script::none) {
		return choice;
	}
	IDXGIAdapter1 *adapter = getAdapterByIndex(0, log_level);
	if (adapter == nullptr) {
		return choice;
	}
	DXGI_ADAPTER_DESC1 desc = {};
	adapter->GetDesc1(&desc);
	choice.adapter = adapter;
	choice.luid = desc.AdapterLuid;
	choice.reason = "only candidate";
	// Shifts the LUID's low part so it no longer matches adapter 0's own LUID, letting a test
	// drive a mismatch.
	if (g_fakes.render_adapter == render_adapter_script::adapter0_other_luid) {
		choice.luid.LowPart += 0x1000;
	}
	return choice;
}

bool
qwerty_get_view_state(kvb_device **, size_t, qwerty_view_state *out)
{
	g_fakes.queries.push_back("view state");
	// The view state is written only when the script answers.
	if (g_fakes.view_state_answer) {
		*out = g_fakes.view_state;
	}
	return g_fakes.view_state_answer;
}

bool
qwerty_seed_camera_profile(kvb_device **, size_t, const hvn_display3d_camera_tunables *profile)
{
	g_fakes.queries.push_back("seed");
	// Keeps a copy of every profile in call order, even when seeding is scripted to fail.
	g_fakes.seeded.push_back(*profile);
	return g_fakes.seed_answer;
}

void
qwerty_set_process_keys(kvb_device **xdevs, size_t xdev_count, bool enable)
{
	// Only the device count and the flag are journaled. The device pointers are not.
	record(__func__, {(int64_t)xdev_count, enable});
}

} // extern "C"

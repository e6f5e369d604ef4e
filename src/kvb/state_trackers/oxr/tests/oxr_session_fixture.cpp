#include "oxr_session_fixture.h"

#include "kvb_instance.h"
#include "u_file_logging.h"
#include "u_logging.h"

#include <dxgi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

session_fixture_config g_system;
render_adapter_script g_render_adapter = render_adapter_script::adapter0;
kvb_result g_native_create_result = KVB_SUCCESS;

namespace {

std::mutex g_mutex;
std::vector<neighbour_call> g_calls;
std::vector<std::string> g_log;

kvb_result (*g_original_create_system)(kvb_instance *, kvb_system **, kvb_system_devices **, kvb_space_overseer **,
                                       kvb_system_compositor **);

void
record(const char *name, std::vector<int64_t> args, kvb_compositor *made = nullptr)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_calls.push_back({name, std::move(args), made});
}

int64_t
ptr(const void *p)
{
	return (int64_t)(uintptr_t)p;
}

void
log_sink(const char *file, int line, const char *func, enum u_logging_level level, const char *format, va_list args,
         void *data)
{
	char buf[4096];
	vsnprintf(buf, sizeof(buf), format, args);
	std::lock_guard<std::mutex> lock(g_mutex);
	g_log.push_back(buf);
}

// The system as the configuration asks, with the head's view and blend-mode
// counts adjusted after it was built.
kvb_result
adjusted_create_system(kvb_instance *xinst,
                       kvb_system **out_xsys,
                       kvb_system_devices **out_xsysd,
                       kvb_space_overseer **out_xso,
                       kvb_system_compositor **out_xsysc)
{
	kvb_result ret = g_original_create_system(xinst, out_xsys, out_xsysd, out_xso, out_xsysc);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_device *head = (*out_xsysd)->static_roles.head;
	kvb_system_compositor *xsysc = out_xsysc != nullptr ? *out_xsysc : nullptr;
	if (head != nullptr && head->hmd != nullptr && g_system.head_view_count != 0) {
		head->hmd->view_count = g_system.head_view_count;
		if (xsysc != nullptr) {
			for (uint32_t i = 1; i < KVB_MAX_VIEWS; i++) {
				xsysc->info.views[i] = xsysc->info.views[0];
			}
		}
	}
	if (head != nullptr && head->hmd != nullptr && g_system.head_blend_mode_count != 0) {
		head->hmd->blend_mode_count = g_system.head_blend_mode_count;
	}
	if (xsysc != nullptr && g_system.compositor_blend_mode_count != 0) {
		xsysc->info.supported_blend_mode_count = g_system.compositor_blend_mode_count;
	}
	if (xsysc != nullptr && !g_system.compositor_blend_modes.empty()) {
		xsysc->info.supported_blend_mode_count = (uint8_t)g_system.compositor_blend_modes.size();
		for (size_t i = 0; i < g_system.compositor_blend_modes.size(); i++) {
			xsysc->info.supported_blend_modes[i] = g_system.compositor_blend_modes[i];
		}
	}
	if (head != nullptr && head->hmd != nullptr && !g_system.head_blend_modes.empty()) {
		head->hmd->blend_mode_count = g_system.head_blend_modes.size();
		for (size_t i = 0; i < g_system.head_blend_modes.size(); i++) {
			head->hmd->blend_modes[i] = g_system.head_blend_modes[i];
		}
	}
	return KVB_SUCCESS;
}

kvb_result
make_compositor(const char *name, std::vector<int64_t> args, kvb_compositor_native **out_xcn)
{
	if (g_native_create_result != KVB_SUCCESS) {
		record(name, std::move(args));
		return g_native_create_result;
	}
	kvb_result ret = test_system::compositor_create(g_system.system.compositor, nullptr, out_xcn);
	record(name, std::move(args), ret == KVB_SUCCESS ? &(*out_xcn)->base : nullptr);
	return ret;
}

kvb_compositor *
make_client(const char *name, std::vector<int64_t> args)
{
	kvb_compositor_native *xcn = nullptr;
	if (test_system::compositor_create(g_system.system.compositor, nullptr, &xcn) != KVB_SUCCESS) {
		record(name, std::move(args));
		return nullptr;
	}
	record(name, std::move(args), &xcn->base);
	return &xcn->base;
}

} // namespace

/*
 *
 * The runtime instance.
 *
 */

extern "C" kvb_result
kvb_instance_create(const kvb_instance_info *ii, kvb_instance **out_xinst)
{
	kvb_result ret = test_system::instance_create(g_system.system, out_xinst);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	g_original_create_system = (*out_xinst)->create_system;
	(*out_xinst)->create_system = adjusted_create_system;
	return KVB_SUCCESS;
}

/*
 *
 * Neighbouring subsystems.
 *
 */

extern "C" {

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
	return make_compositor("comp_d3d11_compositor_create",
	                       {ptr(xdev), ptr(window_handle), ptr(device), ptr(shared_texture_handle),
	                        exclude_from_capture, panel_origin_x, panel_origin_y},
	                       out_xcn);
}

void
comp_d3d11_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	record("comp_d3d11_compositor_set_system_devices", {ptr(xcn), ptr(xsysd)});
}

void
comp_d3d11_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	record("comp_d3d11_compositor_arm_rear_budget", {ptr(xcn), depth_budget_enabled});
}

void
comp_d3d11_compositor_set_legacy_view_scale(kvb_compositor_native *xcn,
                                            bool compromise_provisioned,
                                            float scale_x,
                                            float scale_y,
                                            uint32_t view0_width,
                                            uint32_t view0_height)
{
	record("comp_d3d11_compositor_set_legacy_view_scale",
	       {ptr(xcn), compromise_provisioned, (int64_t)(scale_x * 1000), (int64_t)(scale_y * 1000), view0_width,
	        view0_height});
}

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
	return make_compositor("comp_d3d12_compositor_create",
	                       {ptr(xdev), ptr(window_handle), ptr(shared_texture_handle), ptr(device), ptr(queue)},
	                       out_xcn);
}

void
comp_d3d12_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	record("comp_d3d12_compositor_set_system_devices", {ptr(xcn), ptr(xsysd)});
}

void
comp_d3d12_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	record("comp_d3d12_compositor_arm_rear_budget", {ptr(xcn), depth_budget_enabled});
}

void
comp_d3d12_compositor_set_legacy_view_scale(kvb_compositor_native *xcn,
                                            bool compromise_provisioned,
                                            float scale_x,
                                            float scale_y,
                                            uint32_t view0_width,
                                            uint32_t view0_height)
{
	record("comp_d3d12_compositor_set_legacy_view_scale", {ptr(xcn), compromise_provisioned});
}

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
	return make_compositor("comp_gl_compositor_create",
	                       {ptr(xdev), ptr(window_handle), ptr(rendering_context), ptr(device_context)}, out_xcn);
}

void
comp_gl_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	record("comp_gl_compositor_set_sys_info", {ptr(xcn)});
}

void
comp_gl_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	record("comp_gl_compositor_set_system_devices", {ptr(xcn), ptr(xsysd)});
}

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
	return make_compositor("comp_vk_native_compositor_create",
	                       {ptr(xdev), ptr(window_handle), ptr(instance), ptr(physical_device), ptr(device),
	                        queue_family_index, queue_index, runtime_queue_family_index, runtime_queue_index,
	                        timeline_semaphores},
	                       out_xcn);
}

void
comp_vk_native_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	record("comp_vk_native_compositor_set_system_devices", {ptr(xcn), ptr(xsysd)});
}

void
comp_vk_native_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	record("comp_vk_native_compositor_arm_rear_budget", {ptr(xcn), depth_budget_enabled});
}

void
comp_vk_native_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	record("comp_vk_native_compositor_set_sys_info", {ptr(xcn)});
}

kvb_compositor *
client_gl_win32_compositor_glue_create(kvb_compositor_native *xcn, void *device_context, void *rendering_context)
{
	return make_client("client_gl_win32_compositor_glue_create", {ptr(xcn), ptr(device_context), ptr(rendering_context)});
}

kvb_compositor *
client_d3d11_compositor_glue_create(kvb_compositor_native *xcn, struct ID3D11Device *device)
{
	return make_client("client_d3d11_compositor_glue_create", {ptr(xcn), ptr(device)});
}

kvb_compositor *
client_d3d12_compositor_glue_create(kvb_compositor_native *xcn,
                                    struct ID3D12Device *device,
                                    struct ID3D12CommandQueue *queue)
{
	return make_client("client_d3d12_compositor_glue_create", {ptr(xcn), ptr(device), ptr(queue)});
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
	return make_client("client_vk_compositor_glue_create",
	                   {ptr(xcn), ptr(instance), ptr(physical_device), ptr(device), timeline_semaphore_enabled,
	                    image_format_list_enabled, debug_utils_enabled, queue_family_index, queue_index});
}

void
client_vk_get_graphics_requirements(struct oxr_vk_requirements *out_requirements)
{
	record("client_vk_get_graphics_requirements", {});
	out_requirements->min_api_version_supported = XR_MAKE_VERSION(1, 0, 0);
	out_requirements->max_api_version_supported = XR_MAKE_VERSION(1023, 1023, 1023);
}

void
comp_ipc_client_compositor_request_rendering_mode(kvb_compositor *xc, uint32_t mode_index)
{
	record("comp_ipc_client_compositor_request_rendering_mode", {ptr(xc), mode_index});
}

kvb_dp_factory
comp_dp_factory_for_window(const kvb_system_compositor_info *info, int64_t monitor_id, enum oxr_dp_api api)
{
	record("comp_dp_factory_for_window", {monitor_id, api});
	return info->dp_factory_gl;
}

struct render_adapter_choice
getRenderAdapter(int32_t panel_x,
                 int32_t panel_y,
                 uint32_t panel_width,
                 uint32_t panel_height,
                 uint32_t min_feature_level,
                 enum u_logging_level log_level)
{
	record("getRenderAdapter", {panel_x, panel_y, panel_width, panel_height, min_feature_level});
	render_adapter_choice choice = {nullptr, {0, 0}, "unresolved", false};
	if (g_render_adapter == render_adapter_script::none) {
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
	if (g_render_adapter == render_adapter_script::adapter0_other_luid) {
		choice.luid.LowPart += 0x1000;
	}
	return choice;
}

void
qwerty_set_process_keys(kvb_device **xdevs, size_t xdev_count, bool enable)
{
	record("qwerty_set_process_keys", {(int64_t)xdev_count, enable});
}

} // extern "C"

/*
 *
 * Helpers.
 *
 */

std::vector<neighbour_call>
neighbour_calls()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_calls;
}

void
neighbour_calls_clear()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_calls.clear();
}

std::vector<neighbour_call>
neighbour_calls_named(const std::string &name)
{
	std::vector<neighbour_call> out;
	for (const neighbour_call &c : neighbour_calls()) {
		if (c.name == name) {
			out.push_back(c);
		}
	}
	return out;
}

std::vector<std::string>
log_lines()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_log;
}

void
log_lines_clear()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_log.clear();
}

size_t
log_count(const std::string &needle)
{
	size_t n = 0;
	for (const std::string &line : log_lines()) {
		if (line.find(needle) != std::string::npos) {
			n++;
		}
	}
	return n;
}

XrResult
create_instance(const std::vector<const char *> &extensions, XrInstance *out, XrVersion api)
{
	XrInstanceCreateInfo info = {XR_TYPE_INSTANCE_CREATE_INFO};
	strcpy(info.applicationInfo.applicationName, "session test");
	strcpy(info.applicationInfo.engineName, "none");
	info.applicationInfo.apiVersion = api;
	info.enabledExtensionCount = (uint32_t)extensions.size();
	info.enabledExtensionNames = extensions.data();
	*out = XR_NULL_HANDLE;
	return oxr_xrCreateInstance(&info, out);
}

std::vector<int64_t>
drain_events(XrInstance instance)
{
	std::vector<int64_t> out;
	for (int guard = 0; guard < 64; guard++) {
		XrEventDataBuffer buffer = {XR_TYPE_EVENT_DATA_BUFFER};
		XrResult ret = oxr_xrPollEvent(instance, &buffer);
		if (ret != XR_SUCCESS) {
			break;
		}
		if (buffer.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
			out.push_back(reinterpret_cast<XrEventDataSessionStateChanged *>(&buffer)->state);
		} else {
			out.push_back(-(int64_t)buffer.type);
		}
	}
	return out;
}

std::string
capture_stderr(const std::function<void()> &fn)
{
	fflush(stderr);
	testing::internal::CaptureStderr();
	fn();
	fflush(stderr);
	return testing::internal::GetCapturedStderr();
}

void
session_fixture_init()
{
	_putenv_s("KVB_LOG", "info");
	_putenv_s("OXR_NO_PRINTING_STDERR", "0");
	// The log file takes the sink slot when it opens; open it first.
	u_file_logging_init();
	u_log_set_sink(log_sink, nullptr);
}

// Stands in for the neighbouring subsystems that the OpenXR layer calls by
// function and that are not part of this build yet: the native compositors
// of D3D11, D3D12, OpenGL and Vulkan, the client compositors, the service's
// client compositor, the render-adapter choice of system assembly and its
// simulated devices. Every creator fails loudly, so a session that needs one
// of them is refused instead of running without a compositor. The real
// subsystems replace this file.
#include "oxr_neighbours.h"

#include "u_logging.h"

// Logs the named subsystem as not built and returns KVB_ERROR_NOT_IMPLEMENTED; the creators pass
// that code straight back to their caller, while the void setters discard it.
static kvb_result
not_built(const char *what)
{
	U_LOG_E("%s is not built into this runtime", what);
	return KVB_ERROR_NOT_IMPLEMENTED;
}

// Fails for every argument combination without touching *out_xcn, so whatever the caller left
// there stays; the caller must check the result before reading it.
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
	return not_built("The D3D11 native compositor");
}

// Setters like this one ignore their compositor and payload, so a null compositor reaches no
// dereference; the only effect is the log line.
void
comp_d3d11_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	not_built("comp_d3d11_compositor_set_system_devices");
}

void
comp_d3d11_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	not_built("comp_d3d11_compositor_arm_rear_budget");
}

// All five view-scale arguments are ignored; no scale or view size is recorded for later frames.
void
comp_d3d11_compositor_set_legacy_view_scale(kvb_compositor_native *xcn,
                                            bool compromise_provisioned,
                                            float scale_x,
                                            float scale_y,
                                            uint32_t view0_width,
                                            uint32_t view0_height)
{
	not_built("comp_d3d11_compositor_set_legacy_view_scale");
}

// The D3D12 creator takes both a D3D12 and a D3D11 display-processor factory, but like the others
// it reads neither and returns the not-implemented code.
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
	return not_built("The D3D12 native compositor");
}

void
comp_d3d12_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	not_built("comp_d3d12_compositor_set_system_devices");
}

// Arming the rear budget records nothing, so depth_budget_enabled has no effect on later calls.
void
comp_d3d12_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	not_built("comp_d3d12_compositor_arm_rear_budget");
}

void
comp_d3d12_compositor_set_legacy_view_scale(kvb_compositor_native *xcn,
                                            bool compromise_provisioned,
                                            float scale_x,
                                            float scale_y,
                                            uint32_t view0_width,
                                            uint32_t view0_height)
{
	not_built("comp_d3d12_compositor_set_legacy_view_scale");
}

// OpenGL creation fails the same way; the rendering and device contexts are not used.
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
	return not_built("The OpenGL native compositor");
}

// Setting system info copies nothing from info, which is never read here.
void
comp_gl_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	not_built("comp_gl_compositor_set_sys_info");
}

void
comp_gl_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	not_built("comp_gl_compositor_set_system_devices");
}

// Of the many Vulkan handles and queue indices none is checked or used; the call returns
// KVB_ERROR_NOT_IMPLEMENTED even with valid handles.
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
	return not_built("The Vulkan native compositor");
}

void
comp_vk_native_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	not_built("comp_vk_native_compositor_set_system_devices");
}

void
comp_vk_native_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	not_built("comp_vk_native_compositor_arm_rear_budget");
}

void
comp_vk_native_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	not_built("comp_vk_native_compositor_set_sys_info");
}

// Client compositor glue returns NULL after logging, discarding the result code, so callers see
// the failure only as a null pointer.
kvb_compositor *
client_gl_win32_compositor_glue_create(kvb_compositor_native *xcn, void *device_context, void *rendering_context)
{
	not_built("The OpenGL client compositor");
	return NULL;
}

kvb_compositor *
client_d3d11_compositor_glue_create(kvb_compositor_native *xcn, struct ID3D11Device *device)
{
	not_built("The D3D11 client compositor");
	return NULL;
}

kvb_compositor *
client_d3d12_compositor_glue_create(kvb_compositor_native *xcn,
                                    struct ID3D12Device *device,
                                    struct ID3D12CommandQueue *queue)
{
	not_built("The D3D12 client compositor");
	return NULL;
}

// The extension flags and queue indices are not read; the answer is NULL whatever they say.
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
	not_built("The Vulkan client compositor");
	return NULL;
}

// Writes both fields on every call and never reads the struct, so out_requirements must point at
// writable memory.
void
client_vk_get_graphics_requirements(struct oxr_vk_requirements *out_requirements)
{
	// What the Vulkan client compositor accepts: any Vulkan from 1.0.0 on.
	out_requirements->min_api_version_supported = ((uint64_t)1 << 48);
	// The shifts place major from bit 48, minor from bit 32 and patch in the low bits: 1 << 48
	// packs 1.0.0, and 1023 in all three fields packs 1023.1023.1023 as the upper limit.
	out_requirements->max_api_version_supported = ((uint64_t)1023 << 48) | ((uint64_t)1023 << 32) | 1023;
}

// The requested mode index is dropped; no rendering mode is changed.
void
comp_ipc_client_compositor_request_rendering_mode(kvb_compositor *xc, uint32_t mode_index)
{
	not_built("The service's client compositor");
}

// Picks the factory purely by API; monitor_id is never read, so two monitors with the same info
// get the same factory. For OXR_DP_API_D3D12 the result is info->dp_factory_d3d12, and any API
// outside the four cases gives NULL. info is dereferenced for every known API, so it must be
// non-null then.
kvb_dp_factory
comp_dp_factory_for_window(const kvb_system_compositor_info *info, int64_t monitor_id, enum oxr_dp_api api)
{
	// Without the plug-in records of system assembly every monitor resolves to
	// the active plug-in.
	switch (api) {
	case OXR_DP_API_VULKAN: return info->dp_factory_vk;
	case OXR_DP_API_D3D11: return info->dp_factory_d3d11;
	case OXR_DP_API_D3D12: return info->dp_factory_d3d12;
	case OXR_DP_API_OPENGL: return info->dp_factory_gl;
	default: return NULL;
	}
}

// Ignores the panel rectangle, feature level and log level, logs, and returns a fixed value.
struct render_adapter_choice
getRenderAdapter(int32_t panel_x,
                 int32_t panel_y,
                 uint32_t panel_width,
                 uint32_t panel_height,
                 uint32_t min_feature_level,
                 enum u_logging_level log_level)
{
	not_built("The render-adapter choice");
	// Positional initialiser: the first field NULL, the second an inner pair of zeros, then the
	// label "unresolved" and a false flag; reordering the struct's fields would silently reassign
	// these values.
	struct render_adapter_choice choice = {NULL, {0, 0}, "unresolved", false};
	return choice;
}

void
qwerty_set_process_keys(kvb_device **xdevs, size_t xdev_count, bool enable)
{
	// This build has no simulated keyboard-and-mouse devices.
}

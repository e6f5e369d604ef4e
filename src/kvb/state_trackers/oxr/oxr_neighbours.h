// What the OpenXR layer uses of the neighbouring subsystems that are reached
// by function rather than through an interface table: the native compositors
// of each graphics API, the client compositors that wrap a system
// compositor's native compositor, the Direct3D adapter choice, and a few
// calls of system assembly. The runtime library and the tests each link
// their own definitions.
#pragma once

#include <windows.h>
#include <vulkan/vulkan.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_system.h"
#include "u_logging.h"

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct ID3D12Device;
struct ID3D12CommandQueue;
struct IDXGIAdapter1;

enum oxr_dp_api
{
	OXR_DP_API_VULKAN = 0,
	OXR_DP_API_D3D11 = 1,
	OXR_DP_API_D3D12 = 2,
	OXR_DP_API_OPENGL = 3,
};

/*
 *
 * Native compositors. Each creator returns 0 with the compositor written
 * out, any other value with nothing created.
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
                             kvb_compositor_native **out_xcn);

void
comp_d3d11_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

void
comp_d3d11_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled);

void
comp_d3d11_compositor_set_legacy_view_scale(kvb_compositor_native *xcn,
                                            bool compromise_provisioned,
                                            float scale_x,
                                            float scale_y,
                                            uint32_t view0_width,
                                            uint32_t view0_height);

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
                             kvb_compositor_native **out_xcn);

void
comp_d3d12_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

void
comp_d3d12_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled);

void
comp_d3d12_compositor_set_legacy_view_scale(kvb_compositor_native *xcn,
                                            bool compromise_provisioned,
                                            float scale_x,
                                            float scale_y,
                                            uint32_t view0_width,
                                            uint32_t view0_height);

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
                          kvb_compositor_native **out_xcn);

void
comp_gl_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info);

void
comp_gl_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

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
                                 kvb_compositor_native **out_xcn);

void
comp_vk_native_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd);

void
comp_vk_native_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled);

void
comp_vk_native_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info);

/*
 *
 * Client compositors over a system compositor's native compositor; null on
 * failure.
 *
 */

kvb_compositor *
client_gl_win32_compositor_glue_create(kvb_compositor_native *xcn, void *device_context, void *rendering_context);

kvb_compositor *
client_d3d11_compositor_glue_create(kvb_compositor_native *xcn, struct ID3D11Device *device);

kvb_compositor *
client_d3d12_compositor_glue_create(kvb_compositor_native *xcn,
                                    struct ID3D12Device *device,
                                    struct ID3D12CommandQueue *queue);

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
                                 uint32_t queue_index);

// Minimum and maximum Vulkan versions, as OpenXR versions.
struct oxr_vk_requirements
{
	uint64_t min_api_version_supported;
	uint64_t max_api_version_supported;
};

void
client_vk_get_graphics_requirements(struct oxr_vk_requirements *out_requirements);

// Sends the rendering-mode index to the service's compositor.
void
comp_ipc_client_compositor_request_rendering_mode(kvb_compositor *xc, uint32_t mode_index);

/*
 *
 * Display-processor factories and Direct3D adapters.
 *
 */

// The display-processor factory of an API for a monitor; -1 for no known
// monitor selects the active plug-in's.
kvb_dp_factory
comp_dp_factory_for_window(const kvb_system_compositor_info *info, int64_t monitor_id, enum oxr_dp_api api);

// The adapter with that LUID, or null; the caller releases it.
struct IDXGIAdapter1 *
getAdapterByLUID(LUID luid, enum u_logging_level log_level);

// The adapter at that index in high-performance order, or null; the caller
// releases it.
struct IDXGIAdapter1 *
getAdapterByIndex(uint32_t index, enum u_logging_level log_level);

struct render_adapter_choice
{
	//! Null when unresolved; the caller releases it.
	struct IDXGIAdapter1 *adapter;
	LUID luid;
	//! Static text: "only candidate", "most VRAM", "unresolved", ...
	const char *reason;
	//! HVN_D3D_FORCE_GPU chose the adapter.
	bool forced;
};

// The adapter that should render for the panel's desktop rectangle.
struct render_adapter_choice
getRenderAdapter(int32_t panel_x,
                 int32_t panel_y,
                 uint32_t panel_width,
                 uint32_t panel_height,
                 uint32_t min_feature_level,
                 enum u_logging_level log_level);

/*
 *
 * System assembly.
 *
 */

// Switches the simulated devices' keyboard processing; no effect without one.
void
qwerty_set_process_keys(kvb_device **xdevs, size_t xdev_count, bool enable);

KVB_EXTERN_C_END

// The compositor of a session with a graphics binding: the in-process native
// compositor of the binding's API, or a client compositor over the native
// compositor that the system compositor made. Also the Vulkan versions the
// client compositor accepts.
#include "oxr_session_gfx.h"
#include "vk_loader.h"
#include "oxr_session.h"
#include "oxr_comp_path.h"
#include "oxr_instance.h"
#include "comp_client.h"
#include "comp_d3d11.h"
#include "comp_d3d12.h"
#include "comp_dp_factory.h"
#include "comp_gl.h"
#include "comp_vk_native.h"
#include "oxr_objects.h"
#include "oxr_system.h"
#include "oxr_vulkan.h"

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "u_debug.h"
#include "u_logging.h"

#include <stdlib.h>
#include <string.h>

// Each option reads the environment variable named, with the default shown: the four native
// compositors default to enabled, while the forced timeline semaphores and forced debug utils
// default to disabled. The code below calls the getter each macro generates.
DEBUG_GET_ONCE_BOOL_OPTION(gl_native, "OXR_ENABLE_GL_NATIVE_COMPOSITOR", true)
DEBUG_GET_ONCE_BOOL_OPTION(vk_native, "OXR_ENABLE_VK_NATIVE_COMPOSITOR", true)
DEBUG_GET_ONCE_BOOL_OPTION(d3d11_native, "OXR_ENABLE_D3D11_NATIVE_COMPOSITOR", true)
DEBUG_GET_ONCE_BOOL_OPTION(d3d12_native, "OXR_ENABLE_D3D12_NATIVE_COMPOSITOR", true)
DEBUG_GET_ONCE_BOOL_OPTION(force_timeline_semaphores, "OXR_DEBUG_FORCE_TIMELINE_SEMAPHORES", false)
DEBUG_GET_ONCE_BOOL_OPTION(force_vk_debug_utils, "OXR_DEBUG_FORCE_VK_DEBUG_UTILS", false)

/*
 *
 * Choice of path.
 *
 */

static bool
is_service_mode(struct oxr_system *sys)
{
	// A system without a system compositor is never in service mode; otherwise the compositor's
	// info decides. Every native-support check below returns false when this is true, before it
	// looks at its option.
	return sys->xsysc != NULL && sys->xsysc->info.is_service;
}

static const char *
option_text(bool value)
{
	// Both text helpers only shape log lines; the choice of path never depends on their output.
	return value ? "1 (enabled)" : "0 (disabled)";
}

static const char *
gfx_bool_text(bool value)
{
	return value ? "true" : "false";
}

bool
oxr_gl_native_compositor_supported(struct oxr_system *sys)
{
	// Service mode is checked first, so setting OXR_ENABLE_GL_NATIVE_COMPOSITOR to 1 still gives
	// false in service mode; outside it the option alone decides.
	bool enabled = debug_get_bool_option_gl_native();
	bool service = is_service_mode(sys);
	U_LOG_I("GL native compositor check: KVB_HAVE_GL_NATIVE_COMPOSITOR=defined, OXR_ENABLE_GL_NATIVE_COMPOSITOR=%s, "
	        "is_service_mode=%s",
	        option_text(enabled), gfx_bool_text(service));
	if (service) {
		U_LOG_I("GL native compositor DISABLED - running in service mode (IPC)");
		return false;
	}
	if (enabled) {
		U_LOG_I("GL native compositor ENABLED");
		return true;
	}
	U_LOG_I("GL native compositor DISABLED - falling back to Vulkan interop");
	return false;
}

bool
oxr_vk_native_compositor_supported(struct oxr_system *sys, void *window_handle)
{
	// The window handle only appears in the log and does not change the result, which follows the
	// same order as the GL check: service mode first, then the option.
	bool enabled = debug_get_bool_option_vk_native();
	bool service = is_service_mode(sys);
	U_LOG_I("VK native compositor check: KVB_HAVE_VK_NATIVE_COMPOSITOR=defined, OXR_ENABLE_VK_NATIVE_COMPOSITOR=%s, "
	        "window_handle=%p, is_service_mode=%s",
	        option_text(enabled), window_handle, gfx_bool_text(service));
	if (service) {
		U_LOG_I("VK native compositor DISABLED - running in service mode");
		return false;
	}
	if (enabled) {
		U_LOG_I("VK native compositor ENABLED");
		return true;
	}
	U_LOG_I("VK native compositor DISABLED - falling back to multi-compositor");
	return false;
}

// Shared check for both Direct3D versions. api is the label written into the log lines, and an
// exact match on "D3D11" also picks which service-mode message is written. As in the other checks,
// service mode wins over the option. The window handle only changes whether the log says the app
// gave a window or one will be created.
static bool
d3d_native_supported(struct oxr_system *sys, void *window_handle, const char *api, bool enabled)
{
	bool service = is_service_mode(sys);
	U_LOG_I("%s native compositor check: KVB_HAVE_%s_NATIVE_COMPOSITOR=defined, OXR_ENABLE_%s_NATIVE_COMPOSITOR=%s, "
	        "window_handle=%p, is_service_mode=%s",
	        api, api, api, option_text(enabled), window_handle, gfx_bool_text(service));
	if (service) {
		if (strcmp(api, "D3D11") == 0) {
			U_LOG_I("D3D11 native compositor DISABLED - running in service mode (IPC). Server-side compositor "
			        "handles rendering (D3D11 service or Vulkan depending on server config)");
		} else {
			U_LOG_I("D3D12 native compositor DISABLED - running in service mode (IPC)");
		}
		return false;
	}
	if (enabled) {
		U_LOG_I("%s native compositor ENABLED%s", api,
		        window_handle != NULL ? " with app-provided window" : ", will create own window");
		return true;
	}
	U_LOG_I("%s native compositor DISABLED - falling back to Vulkan compositor", api);
	return false;
}

// Each wrapper passes its own environment option, so D3D11 and D3D12 can be turned off separately.
bool
oxr_d3d11_native_compositor_supported(struct oxr_system *sys, void *window_handle)
{
	return d3d_native_supported(sys, window_handle, "D3D11", debug_get_bool_option_d3d11_native());
}

bool
oxr_d3d12_native_compositor_supported(struct oxr_system *sys, void *window_handle)
{
	return d3d_native_supported(sys, window_handle, "D3D12", debug_get_bool_option_d3d12_native());
}

/*
 *
 * Native population.
 *
 */

static kvb_device *
system_head(struct oxr_system *sys)
{
	// Reads the head role without a check, so every native populate path and mark_external_window
	// expect the system devices to have a head.
	return sys->xsysd->static_roles.head;
}

// Wires a new native compositor into the session and hands it, through its
// kind's table, the system devices, the depth-budget wish (a compositor
// without a budget has no slot for it) and the system information with the
// compromise view size.
static void
wire_native(struct oxr_system *sys,
            struct oxr_session *sess,
            kvb_compositor_native *xcn,
            const struct kvb_compositor_direct *path,
            enum oxr_swapchain_creator creator)
{
	// The native compositor serves as the session's compositor directly: xc points at its embedded
	// base. The client populate functions below later put a client compositor in xc while keeping
	// xcn.
	sess->xcn = xcn;
	sess->xc = &xcn->base;
	sess->comp_path = path;
	oxr_comp_path_system_devices(sess, sys->xsysd);
	oxr_comp_path_arm_rear_budget(sess, sys->inst->extensions.HVN_depth_budget);
	// System information is passed on only when a system compositor exists; without one, the
	// compositor path gets none.
	if (sys->xsysc != NULL) {
		oxr_comp_path_sys_info(sess, &sys->xsysc->info);
	}
	sess->swapchain_creator = creator;
	// A session with a native compositor starts out both visible and focused.
	sess->compositor_visible = true;
	sess->compositor_focused = true;
}

static void
mark_external_window(struct oxr_system *sys, struct oxr_session *sess, void *window_handle, void *shared_texture)
{
	// Either an app window or a shared texture counts as external output. The head is told through
	// its external-window property, but only when it has a set_property hook.
	if (window_handle != NULL || shared_texture != NULL) {
		sess->has_external_window = true;
		kvb_device *head = system_head(sys);
		if (head->set_property != NULL) {
			kvb_device_set_property(head, KVB_DEVICE_PROPERTY_EXTERNAL_WINDOW, 1);
		}
	} else {
		// Set to false explicitly in this branch rather than left as it was.
		sess->has_external_window = false;
	}
}

static const char *
shared_text(void *shared_texture)
{
	// Suffix appended to the "Using ... compositor" log lines; it is empty when no shared texture
	// was given.
	return shared_texture != NULL ? " \xe2\x80\x94 shared texture mode" : "";
}

// The display-processor factory of an API from the plug-in that claimed the
// monitor showing this session's output (its window, else the panel).
static kvb_dp_factory
session_dp_factory(const kvb_system_compositor_info *info, void *window_handle, enum comp_dp_api api)
{
	// Without system compositor info there is no monitor to pick, so the factory is NULL, and that
	// NULL is passed straight into compositor creation.
	if (info == NULL) {
		return NULL;
	}
	// The monitor is found first, then the factory registered for that monitor and API.
	const int64_t monitor =
	    comp_dp_monitor_for_window(info, window_handle, info->panel_desktop_x, info->panel_desktop_y);
	return comp_dp_factory_for_window(info, monitor, api);
}

XrResult
oxr_session_populate_gl_native(struct oxr_logger *log,
                               struct oxr_system *sys,
                               void *window_handle,
                               void *rendering_context,
                               void *device_context,
                               void *shared_texture_handle,
                               bool exclude_from_capture,
                               struct oxr_session *sess)
{
	// With no system compositor, info is NULL: the display-processor factory is NULL and the panel
	// origin passed below becomes 0, 0.
	kvb_system_compositor_info *info = sys->xsysc != NULL ? &sys->xsysc->info : NULL;
	kvb_compositor_native *xcn = NULL;
	kvb_result xret = comp_gl_compositor_create(system_head(sys), window_handle, rendering_context, device_context,
	                                            session_dp_factory(info, window_handle, COMP_DP_API_OPENGL), shared_texture_handle, exclude_from_capture,
	                                            info != NULL ? info->panel_desktop_x : 0,
	                                            info != NULL ? info->panel_desktop_y : 0, &xcn);
	// Both the result code and the returned pointer are checked, so a creator that reports success
	// without a compositor still fails with XR_ERROR_INITIALIZATION_FAILED.
	if (xret != KVB_SUCCESS || xcn == NULL) {
		return oxr_log_error(log, XR_ERROR_INITIALIZATION_FAILED, "Failed to create GL native compositor: %d",
		                     (int)xret);
	}
	// GL swapchains use the GL creator, the same value that the Win32 client path sets.
	wire_native(sys, sess, xcn, &comp_gl_direct, OXR_SWAPCHAIN_CREATOR_GL);
	U_LOG_W("Using GL native compositor (bypassing Vulkan)");
	return XR_SUCCESS;
}

XrResult
oxr_session_populate_vk_native(struct oxr_logger *log,
                               struct oxr_system *sys,
                               const XrGraphicsBindingVulkanKHR *next,
                               void *window_handle,
                               bool reserved_flag,
                               void *shared_texture_handle,
                               bool exclude_from_capture,
                               struct oxr_session *sess)
{
	kvb_system_compositor_info *info = sys->xsysc != NULL ? &sys->xsysc->info : NULL;
	// A negative runtime queue family means the runtime got no queue of its own. The warning is
	// written only when the instance lacks XR_KHR_vulkan_enable2, and creation goes on either way.
	if (sys->vk_runtime_queue_family < 0 && !sys->inst->extensions.KHR_vulkan_enable2) {
		U_LOG_W("#886: this Vulkan app uses XR_KHR_vulkan_enable1 \xe2\x80\x94 the app created the VkDevice, so the "
		        "runtime has no queue of its own and weave rate cannot be decoupled from render rate (#868 repaint "
		        "disabled). Port the app to XR_KHR_vulkan_enable2 (xrCreateVulkanDeviceKHR).");
	}
	// Only the system flag and the debug force decide here. Unlike the client Vulkan path, no
	// device layer is probed and service mode plays no part.
	bool timeline = sys->vk_timeline_semaphore_enabled || debug_get_bool_option_force_timeline_semaphores();
	kvb_compositor_native *xcn = NULL;
	// The app's queue and the runtime's own queue are both handed over. Two display-processor
	// factories, one for Vulkan and one for D3D11, are looked up for the same window.
	kvb_result xret = comp_vk_native_compositor_create(
	    system_head(sys), window_handle, reserved_flag, next->instance, next->physicalDevice, next->device,
	    next->queueFamilyIndex, next->queueIndex, sys->vk_runtime_queue_family, sys->vk_runtime_queue_index,
	    session_dp_factory(info, window_handle, COMP_DP_API_VULKAN),
	    session_dp_factory(info, window_handle, COMP_DP_API_D3D11), shared_texture_handle, exclude_from_capture,
	    info != NULL ? info->panel_desktop_x : 0,
	    info != NULL ? info->panel_desktop_y : 0, timeline, sys->vk_keyed_mutex_enabled, &xcn);
	if (xret != KVB_SUCCESS || xcn == NULL) {
		return oxr_log_error(log, XR_ERROR_INITIALIZATION_FAILED, "Failed to create VK native compositor: %d",
		                     (int)xret);
	}
	wire_native(sys, sess, xcn, &comp_vk_native_direct, OXR_SWAPCHAIN_CREATOR_VK);
	// Marked after wiring, so a creation failure above leaves has_external_window untouched.
	mark_external_window(sys, sess, window_handle, shared_texture_handle);
	U_LOG_I("Using VK native compositor (direct Vulkan, no multi-compositor)%s", shared_text(shared_texture_handle));
	return XR_SUCCESS;
}

XrResult
oxr_session_populate_d3d11_native(struct oxr_logger *log,
                                  struct oxr_system *sys,
                                  const XrGraphicsBindingD3D11KHR *next,
                                  void *window_handle,
                                  void *shared_texture_handle,
                                  bool exclude_from_capture,
                                  struct oxr_session *sess)
{
	kvb_system_compositor_info *info = sys->xsysc != NULL ? &sys->xsysc->info : NULL;
	kvb_compositor_native *xcn = NULL;
	// Only the app's device is taken from the D3D11 binding; the window, shared texture and
	// capture flag come from the caller.
	kvb_result xret = comp_d3d11_compositor_create(
	    system_head(sys), window_handle, next->device, session_dp_factory(info, window_handle, COMP_DP_API_D3D11),
	    shared_texture_handle, exclude_from_capture, info != NULL ? info->panel_desktop_x : 0,
	    info != NULL ? info->panel_desktop_y : 0, &xcn);
	if (xret != KVB_SUCCESS || xcn == NULL) {
		return oxr_log_error(log, XR_ERROR_INITIALIZATION_FAILED, "Failed to create D3D11 native compositor: %d",
		                     (int)xret);
	}
	// D3D11 and D3D12 native sessions share one swapchain creator value, distinct from the D3D11
	// and D3D12 client values set further down.
	wire_native(sys, sess, xcn, &comp_d3d11_direct, OXR_SWAPCHAIN_CREATOR_D3D_NATIVE);
	mark_external_window(sys, sess, window_handle, shared_texture_handle);
	U_LOG_I("Using D3D11 native compositor (bypassing Vulkan)%s", shared_text(shared_texture_handle));
	return XR_SUCCESS;
}

XrResult
oxr_session_populate_d3d12_native(struct oxr_logger *log,
                                  struct oxr_system *sys,
                                  const XrGraphicsBindingD3D12KHR *next,
                                  void *window_handle,
                                  void *shared_texture_handle,
                                  bool exclude_from_capture,
                                  struct oxr_session *sess)
{
	kvb_system_compositor_info *info = sys->xsysc != NULL ? &sys->xsysc->info : NULL;
	kvb_compositor_native *xcn = NULL;
	// The D3D12 compositor gets the app's device and queue. Like the Vulkan one, it also gets a
	// D3D11 factory next to the factory for its own API.
	kvb_result xret = comp_d3d12_compositor_create(
	    system_head(sys), window_handle, shared_texture_handle, next->device, next->queue,
	    session_dp_factory(info, window_handle, COMP_DP_API_D3D12),
	    session_dp_factory(info, window_handle, COMP_DP_API_D3D11), exclude_from_capture, info != NULL ? info->panel_desktop_x : 0, info != NULL ? info->panel_desktop_y : 0,
	    &xcn);
	if (xret != KVB_SUCCESS || xcn == NULL) {
		return oxr_log_error(log, XR_ERROR_INITIALIZATION_FAILED, "Failed to create D3D12 native compositor: %d",
		                     (int)xret);
	}
	wire_native(sys, sess, xcn, &comp_d3d12_direct, OXR_SWAPCHAIN_CREATOR_D3D_NATIVE);
	mark_external_window(sys, sess, window_handle, shared_texture_handle);
	U_LOG_I("Using D3D12 native compositor (bypassing Vulkan)%s", shared_text(shared_texture_handle));
	return XR_SUCCESS;
}

/*
 *
 * Client population.
 *
 */

XrResult
oxr_session_populate_gl_win32(struct oxr_logger *log,
                              const XrGraphicsBindingOpenGLWin32KHR *next,
                              struct oxr_session *sess)
{
	// The client compositor is built over sess->xcn, which must already hold the native
	// compositor. The result replaces sess->xc while xcn stays. On failure, xc is left as it was.
	kvb_compositor *xc = client_gl_win32_compositor_glue_create(sess->xcn, next->hDC, next->hGLRC);
	if (xc == NULL) {
		return oxr_log_error(log, XR_ERROR_INITIALIZATION_FAILED, "Failed to create a Win32 client compositor");
	}
	sess->xc = xc;
	sess->swapchain_creator = OXR_SWAPCHAIN_CREATOR_GL;
	return XR_SUCCESS;
}

XrResult
oxr_session_populate_d3d11(struct oxr_logger *log, const XrGraphicsBindingD3D11KHR *next, struct oxr_session *sess)
{
	// A NULL xcn is refused before anything is created, since the client compositor would have
	// nothing to wrap.
	if (sess->xcn == NULL) {
		U_LOG_E("oxr_session_populate_d3d11: xcn is NULL! IPC compositor not created.");
		return oxr_log_error(log, XR_ERROR_INITIALIZATION_FAILED,
		                     "IPC compositor (xcn) is NULL - session not properly initialized");
	}
	kvb_compositor *xc = client_d3d11_compositor_glue_create(sess->xcn, next->device);
	if (xc == NULL) {
		U_LOG_E("oxr_session_populate_d3d11: kvb_gfx_d3d11_provider_create returned NULL!");
		return oxr_log_error(log, XR_ERROR_INITIALIZATION_FAILED,
		                     "Failed to create D3D11 client compositor - check logs for details");
	}
	sess->xc = xc;
	sess->swapchain_creator = OXR_SWAPCHAIN_CREATOR_D3D11_CLIENT;
	return XR_SUCCESS;
}

XrResult
oxr_session_populate_d3d12(struct oxr_logger *log, const XrGraphicsBindingD3D12KHR *next, struct oxr_session *sess)
{
	// The binding's queue is passed along with its device; xc is replaced and xcn kept, as in the
	// other client paths.
	kvb_compositor *xc = client_d3d12_compositor_glue_create(sess->xcn, next->device, next->queue);
	if (xc == NULL) {
		return oxr_log_error(log, XR_ERROR_INITIALIZATION_FAILED, "Failed to create a d3d12 client compositor");
	}
	sess->xc = xc;
	sess->swapchain_creator = OXR_SWAPCHAIN_CREATOR_D3D12_CLIENT;
	return XR_SUCCESS;
}

// True only when the app's physical device reports a layer with exactly this name. Every failure
// reads as not found: no loader entry point, no enumerate function, an error result, zero layers
// or a failed allocation.
static bool
device_has_layer(struct oxr_logger *log, const XrGraphicsBindingVulkanKHR *next, const char *layer_name)
{
	PFN_vkGetInstanceProcAddr gipa = vk_loader_get_instance_proc_addr();
	if (gipa == NULL) {
		return false;
	}
	PFN_vkEnumerateDeviceLayerProperties enumerate =
	    (PFN_vkEnumerateDeviceLayerProperties)gipa(next->instance, "vkEnumerateDeviceLayerProperties");
	if (enumerate == NULL) {
		return false;
	}
	uint32_t count = 0;
	// The usual two-call Vulkan pattern: first ask for the count with no array, then fill an array
	// of that size.
	VkResult vret = enumerate(next->physicalDevice, &count, NULL);
	if (vret != VK_SUCCESS) {
		oxr_log(log, "vkEnumerateDeviceLayerProperties: %d", (int)vret);
		return false;
	}
	if (count == 0) {
		return false;
	}
	VkLayerProperties *props = (VkLayerProperties *)calloc(count, sizeof(*props));
	if (props == NULL) {
		return false;
	}
	// Any result other than VK_SUCCESS, VK_INCOMPLETE included, is logged and treated as not
	// found. props is freed on every path once allocated.
	vret = enumerate(next->physicalDevice, &count, props);
	bool found = false;
	if (vret != VK_SUCCESS) {
		oxr_log(log, "vkEnumerateDeviceLayerProperties: %d", (int)vret);
	} else {
		for (uint32_t i = 0; i < count; i++) {
			if (strcmp(props[i].layerName, layer_name) == 0) {
				found = true;
				break;
			}
		}
	}
	free(props);
	return found;
}

XrResult
oxr_session_populate_vk(struct oxr_logger *log,
                        struct oxr_system *sys,
                        const XrGraphicsBindingVulkanKHR *next,
                        struct oxr_session *sess)
{
	// Timeline semaphores come from the first source that holds: the system flag, then the named
	// layer on the device, then the debug force, then service mode. The layer probe runs only when
	// the system flag is off.
	bool timeline = sys->vk_timeline_semaphore_enabled;
	if (!timeline) {
		if (device_has_layer(log, next, "VK_LAYER_PLX_enable_timeline_semaphore")) {
			oxr_log(log, "Found VK_LAYER_PLX_enable_timeline_semaphore and enabled them!");
			timeline = true;
		} else if (debug_get_bool_option_force_timeline_semaphores()) {
			oxr_log(log, "Forcing timeline semaphores on, your app better have enabled them!");
			timeline = true;
		} else if (is_service_mode(sys)) {
			oxr_log(log, "Workspace/IPC mode: forcing timeline semaphores on (runtime-required extension).");
			timeline = true;
		}
	}
	// Image format lists are assumed under XR_KHR_vulkan_enable; otherwise the system flag
	// decides.
	bool image_format_list = sys->inst->extensions.KHR_vulkan_enable || sys->vk_image_format_list_enabled;
	// Debug utils need both XR_KHR_vulkan_enable2 and the system flag, unless the debug option
	// forces them on.
	bool debug_utils = sys->inst->extensions.KHR_vulkan_enable2 && sys->vk_debug_utils_enabled;
	if (!debug_utils && debug_get_bool_option_force_vk_debug_utils()) {
		oxr_log(log, "Forcing VK_EXT_debug_utils on, your app better have enabled them!");
		debug_utils = true;
	}

	PFN_vkGetInstanceProcAddr gipa = vk_loader_get_instance_proc_addr();
	// The queue family and index come from the app's binding, and the loader's
	// vkGetInstanceProcAddr is passed along with the app's instance.
	kvb_compositor *xc = client_vk_compositor_glue_create(
	    sess->xcn, next->instance, gipa, next->physicalDevice, next->device, sys->vk_reserved_flags[0],
	    sys->vk_reserved_flags[1], timeline, image_format_list, debug_utils, false, next->queueFamilyIndex,
	    next->queueIndex);
	if (xc == NULL) {
		return oxr_log_error(log, XR_ERROR_INITIALIZATION_FAILED, "Failed to create an vk client compositor");
	}
	sess->xc = xc;
	sess->swapchain_creator = OXR_SWAPCHAIN_CREATOR_VK;
	return XR_SUCCESS;
}

/*
 *
 * Vulkan requirements.
 *
 */

void
oxr_gfx_vk_api_versions(XrVersion *out_min, XrVersion *out_max)
{
	struct client_vk_requirements req;
	// Zeroed first, so any field the call leaves unset reads as 0.
	memset(&req, 0, sizeof(req));
	client_vk_get_graphics_requirements(&req);
	*out_min = req.min_api_version_supported;
	*out_max = req.max_api_version_supported;
}

// The OpenXR system record and its queries.
#include "oxr_system.h"
#include "oxr_api_funcs.h"
#include "oxr_extension_structs.h"
#include "oxr_instance.h"
#include "oxr_objects.h"
#include "oxr_verify.h"

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_space.h"
#include "kvb_system.h"
#include "u_debug.h"
#include "u_logging.h"

#include <stddef.h>
#include <string.h>

// Each option is read from its environment variable once, on first use, and then kept; the
// defaults are false, 100 and true.
DEBUG_GET_ONCE_BOOL_OPTION(view_config_legacy, "HVN_VIEW_CONFIG_LEGACY", false)
DEBUG_GET_ONCE_NUM_OPTION(viewport_scale_percentage, "OXR_VIEWPORT_SCALE_PERCENTAGE", 100)
DEBUG_GET_ONCE_BOOL_OPTION(views_change_live, "HVN_VIEWS_CHANGE_LIVE", true)

bool
oxr_views_change_live_enabled(void)
{
	// Gives the live-views option to oxr_system_enumerate_view_conf_views, which passes it to
	// oxr_system_get_live_views. When it is false, callers always get the views computed at
	// fill-in.
	return debug_get_bool_option_views_change_live();
}

/*
 *
 * Rendering-mode floor.
 *
 */

uint32_t
oxr_rendering_mode_current(const struct kvb_device *head)
{
	// A missing head or a head without hmd data counts as mode 0.
	if (head == NULL || head->hmd == NULL) {
		return 0;
	}
	// A current index outside the head's mode list falls back to 0. For example, current 5 with
	// rendering_mode_count 3 returns 0.
	uint32_t current = head->hmd->current_rendering_mode;
	return current < head->rendering_mode_count ? current : 0;
}

// A head without a get_property callback is never pinned. So is one whose property query fails.
// Otherwise any nonzero property value pins it.
bool
oxr_rendering_mode_is_pinned(struct kvb_device *head)
{
	if (head == NULL || head->get_property == NULL) {
		return false;
	}
	int32_t pinned = 0;
	return kvb_device_get_property(head, KVB_DEVICE_PROPERTY_PINNED_RENDERING_MODE, &pinned) == KVB_SUCCESS &&
	       pinned != 0;
}

// Picks a mode that `views` submitted views can fill. The mode count is capped at
// KVB_MAX_RENDERING_MODES. An index past that cap is returned unchanged. The current mode is kept
// when it needs no more views than are submitted, in service mode, or when the head pins its mode.
// Otherwise the search tries the first hardware 3D mode with exactly `views` views, then the first
// with fewer, and then falls back to 0. Example: modes {0: one view, 1: 3D two views, 2: 3D four
// views}, current 2, views 2 gives 1.
uint32_t
oxr_rendering_mode_floor(struct kvb_device *head, bool service_mode, uint32_t current, uint32_t views)
{
	uint32_t count = head->rendering_mode_count;
	if (count > KVB_MAX_RENDERING_MODES) {
		count = KVB_MAX_RENDERING_MODES;
	}
	if (current >= count) {
		return current;
	}
	if (head->rendering_modes[current].view_count <= views || service_mode || oxr_rendering_mode_is_pinned(head)) {
		return current;
	}
	for (uint32_t i = 0; i < count; i++) {
		const kvb_rendering_mode *mode = &head->rendering_modes[i];
		if (mode->hardware_display_3d && mode->view_count == views) {
			return i;
		}
	}
	for (uint32_t i = 0; i < count; i++) {
		const kvb_rendering_mode *mode = &head->rendering_modes[i];
		if (mode->hardware_display_3d && mode->view_count <= views) {
			return i;
		}
	}
	return 0;
}

/*
 *
 * Fill-in.
 *
 */

static void
roles_initial(kvb_system_roles *roles)
{
	// Roles start as -1, which role_device rejects, so an unfilled role counts as no device.
	memset(roles, 0, sizeof(*roles));
	roles->left = -1;
	roles->right = -1;
	roles->gamepad = -1;
}

// Any graphics enable extension or PLX_headless counts. Without one, provision_compromise treats
// the instance as a probe that cannot create a session.
static bool
has_graphics_extension(const struct oxr_instance_extensions *ext)
{
	return ext->KHR_D3D11_enable || ext->KHR_D3D12_enable || ext->KHR_opengl_enable || ext->KHR_vulkan_enable ||
	       ext->KHR_vulkan_enable2 || ext->PLX_headless;
}

// Picks the compromise mode and scale for an instance without the
// display-info extension; updates *scale_x and *scale_y.
static void
provision_compromise(struct oxr_logger *log,
                     struct oxr_instance *inst,
                     struct oxr_system *sys,
                     kvb_device *head,
                     float *scale_x,
                     float *scale_y)
{
	// The floor is asked for two views because the compromise serves instances that submit a
	// stereo pair.
	kvb_system_compositor_info *info = &sys->xsysc->info;
	uint32_t current = oxr_rendering_mode_current(head);
	uint32_t chosen = oxr_rendering_mode_floor(head, info->is_service, current, 2);
	const kvb_rendering_mode *mode = &head->rendering_modes[chosen];

	// mode_floor_applied records whether the floor moved away from the device's current mode. The
	// multiview flag stays true only when the chosen mode still has more than two views, for
	// example when service mode or a pinned mode keeps the current one.
	sys->provisioned_mode_index = chosen;
	sys->mode_floor_applied = chosen != current;
	sys->provisioned_mode_multiview = mode->view_count > 2;

	float sx = mode->view_scale_x;
	float sy = mode->view_scale_y;
	// A two-view mode whose scales are both at most 0.5 is widened to 0.5 x 1.0. fill_views then
	// gives each view half the display width and its full height. For example, 0.5x0.5 on a
	// 3840x2160 panel yields 1920x2160 per view, not 1920x1080.
	if (mode->view_count == 2 && mode->view_scale_x <= 0.5f && mode->view_scale_y <= 0.5f) {
		sx = 0.5f;
		sy = 1.0f;
	}
	*scale_x = sx;
	*scale_y = sy;
	// The compromise is written into the compositor's shared info. fill_views checks
	// legacy_compromise there to record view 0's final size.
	info->legacy_compromise = true;
	info->compromise_view_scale_x = sx;
	info->compromise_view_scale_y = sy;

	// A probe instance still gets the scale stored in the system and compositor info. Only the log
	// line differs, and it returns early so the floor message is skipped.
	if (!has_graphics_extension(&inst->extensions)) {
		U_LOG_I("Probe instance (no extensions enabled): provisional compromise view scale %.2fx%.2f computed - NOT "
		        "used for rendering, this instance cannot create a session",
		        sx, sy);
		return;
	}
	U_LOG_I("Instance without XR_HVN_display_info: compromise view scale %.2fx%.2f provisioned (3D mode '%s' is "
	        "%.2fx%.2f); a LEGACY-session WARN fires at xrCreateSession if used",
	        sx, sy, mode->mode_name, mode->view_scale_x, mode->view_scale_y);
	// This extra line is logged only when the floor replaced the device's current mode. It names
	// both the current mode and the chosen one.
	if (sys->mode_floor_applied) {
		const kvb_rendering_mode *cur = &head->rendering_modes[current];
		U_LOG_I("#1510 legacy mode floor: mode %u ('%s', %u views) cannot be filled by a 2-view legacy submission - "
		        "mode %u ('%s') provisioned instead",
		        current, cur->mode_name, cur->view_count, chosen, mode->mode_name);
	}
}

// Sizes each view in one of two ways. With both scales positive and a known panel size, the
// recommended size is panel pixels times scale, and the max is raised to at least the panel size.
// Otherwise the compositor's recommended size is used. The debug viewport scale multiplies either
// result, truncates it and clamps it to the max. Example: panel 3840x2160, scale 0.5x1.0, viewport
// 2.0 gives raw 1920x2160 and scaled 3840x4320. The height is then clamped to h_max, which is at
// least 2160.
static void
fill_views(struct oxr_logger *log, struct oxr_system *sys, float scale_x, float scale_y, double viewport_scale)
{
	kvb_system_compositor_info *info = &sys->xsysc->info;
	for (uint32_t i = 0; i < sys->view_count; i++) {
		uint32_t w_max = info->views[i].max.width_pixels;
		uint32_t h_max = info->views[i].max.height_pixels;
		double raw_w;
		double raw_h;
		// Both display dimensions must be nonzero here, or a zero panel would make a zero
		// recommended size.
		if (scale_x > 0.0f && scale_y > 0.0f && info->display_pixel_width != 0 && info->display_pixel_height != 0) {
			// The max grows to the panel size so that a scale of 1.0 is not clamped below the full
			// panel.
			if (w_max < info->display_pixel_width) {
				w_max = info->display_pixel_width;
			}
			if (h_max < info->display_pixel_height) {
				h_max = info->display_pixel_height;
			}
			raw_w = (double)info->display_pixel_width * scale_x;
			raw_h = (double)info->display_pixel_height * scale_y;
		} else {
			raw_w = info->views[i].recommended.width_pixels;
			raw_h = info->views[i].recommended.height_pixels;
		}
		// The cast truncates toward zero; for example, 1919.9 becomes 1919.
		uint32_t w = (uint32_t)(raw_w * viewport_scale);
		uint32_t h = (uint32_t)(raw_h * viewport_scale);
		if (w > w_max) {
			w = w_max;
		}
		if (h > h_max) {
			h = h_max;
		}

		XrViewConfigurationView *v = &sys->views[i];
		v->type = XR_TYPE_VIEW_CONFIGURATION_VIEW;
		v->next = NULL;
		v->recommendedImageRectWidth = w;
		v->maxImageRectWidth = w_max;
		v->recommendedImageRectHeight = h;
		v->maxImageRectHeight = h_max;
		v->recommendedSwapchainSampleCount = info->views[i].recommended.sample_count;
		v->maxSwapchainSampleCount = info->views[i].max.sample_count;

		// Only view 0's clamped size is copied into the compositor info, and only under the legacy
		// compromise.
		if (i == 0 && info->legacy_compromise) {
			U_LOG_I("Compromise view[0] (provisional): raw w=%u h=%u (disp=%ux%u scale=%.2fx%.2f dbg_scale=%.2f) "
			        "w_max=%u h_max=%u -> clamped w=%u h=%u",
			        (uint32_t)raw_w, (uint32_t)raw_h, info->display_pixel_width, info->display_pixel_height,
			        scale_x, scale_y, viewport_scale, w_max, h_max, w, h);
			info->compromise_view0_width = w;
			info->compromise_view0_height = h;
		}
	}
}

// Without a space overseer the list and its count are left as they were. Otherwise spaces go in a
// fixed order: VIEW, LOCAL, LOCAL_FLOOR, STAGE, UNBOUNDED_MSFT. Each is added only when the
// overseer has that semantic space.
static void
fill_reference_spaces(struct oxr_logger *log, struct oxr_instance *inst, struct oxr_system *sys)
{
	struct kvb_space_overseer *xso = sys->xso;
	if (xso == NULL) {
		return;
	}
	uint32_t n = 0;
	if (xso->semantic.view != NULL) {
		sys->reference_spaces[n++] = XR_REFERENCE_SPACE_TYPE_VIEW;
	}
	if (xso->semantic.local != NULL) {
		sys->reference_spaces[n++] = XR_REFERENCE_SPACE_TYPE_LOCAL;
	}
	// LOCAL_FLOOR is offered from OpenXR 1.1 on, or with XR_EXT_local_floor before that. In both
	// cases it also needs the overseer's local_floor space; when that is missing, only a warning
	// is logged.
	if (inst->openxr_version >= XR_MAKE_VERSION(1, 1, 0)) {
		if (xso->semantic.local_floor != NULL) {
			sys->reference_spaces[n++] = XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR;
		} else {
			oxr_log_warn(log, "OpenXR 1.1 used but system doesn't support local_floor, breaking spec by not "
			                  "exposing the reference space.");
		}
	} else if (inst->extensions.EXT_local_floor) {
		if (xso->semantic.local_floor != NULL) {
			sys->reference_spaces[n++] = XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR;
		} else {
			oxr_log_warn(log, "XR_EXT_local_floor enabled but system doesn't support local_floor, breaking spec "
			                  "by not exposing the reference space.");
		}
	}
	if (xso->semantic.stage != NULL) {
		sys->reference_spaces[n++] = XR_REFERENCE_SPACE_TYPE_STAGE;
	}
	// UNBOUNDED_MSFT needs both the extension and the overseer's unbounded space.
	if (inst->extensions.MSFT_unbounded_reference_space && xso->semantic.unbounded != NULL) {
		sys->reference_spaces[n++] = XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT;
	}
	sys->reference_space_count = n;
}

XrResult
oxr_system_fill_in(struct oxr_logger *log,
                   struct oxr_instance *inst,
                   XrSystemId systemId,
                   uint32_t view_count,
                   struct oxr_system *sys)
{
	// The system borrows the instance's system, devices, overseer and compositor pointers. The
	// provisioning fields are reset before provision_compromise may set them.
	sys->inst = inst;
	sys->xsys = inst->xsys;
	sys->xsysd = inst->xsysd;
	sys->xso = inst->xso;
	sys->xsysc = inst->xsysc;
	sys->systemId = systemId;
	sys->provisioned_mode_index = 0;
	sys->mode_floor_applied = false;
	sys->provisioned_mode_multiview = false;

	kvb_device *head = sys->xsysd != NULL ? sys->xsysd->static_roles.head : NULL;

	// The record holds eight views and three blend modes: a device or
	// compositor that reports more is refused rather than read past its end.
	uint64_t head_views = head != NULL && head->hmd != NULL ? head->hmd->view_count : view_count;
	// With an hmd, its own view count is checked as well as the view_count argument. For example,
	// an hmd with 4 views passes a view_count of 2 here, but an hmd with 9 views fails.
	if (head_views > OXR_MAX_VIEWS || view_count > OXR_MAX_VIEWS) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
		                     "Head device '%s' reports %llu views, at most %u are supported",
		                     head != NULL ? head->str : "<none>", (unsigned long long)head_views, OXR_MAX_VIEWS);
	}
	if (head != NULL && head->hmd != NULL && head->hmd->blend_mode_count > OXR_MAX_BLEND_MODES) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
		                     "Head device '%s' reports %llu blend modes, at most %u are supported", head->str,
		                     (unsigned long long)head->hmd->blend_mode_count, OXR_MAX_BLEND_MODES);
	}
	if (sys->xsysc != NULL && sys->xsysc->info.supported_blend_mode_count > OXR_MAX_BLEND_MODES) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
		                     "The system compositor reports %u blend modes, at most %u are supported",
		                     (unsigned)sys->xsysc->info.supported_blend_mode_count, OXR_MAX_BLEND_MODES);
	}
	// view_count is stored only after both checks pass, so fill_views never indexes past
	// OXR_MAX_VIEWS.
	sys->view_count = view_count;

	const bool display_info = inst->extensions.HVN_display_info;
	// With the legacy option, one configuration reports every view, as mono for one view and
	// stereo otherwise. Without it, stereo always reports 2 views. MULTIVIEW_HVN, reporting every
	// view, is added only for instances with XR_HVN_display_info. Example: a 4-view head with the
	// extension gives STEREO (2) and MULTIVIEW_HVN (4); without the extension it gives STEREO (2)
	// only.
	sys->legacy_mapping = debug_get_bool_option_view_config_legacy();
	if (sys->legacy_mapping) {
		sys->view_config_count = 1;
		sys->view_config_types[0] =
		    view_count == 1 ? XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO : XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
		sys->view_config_view_counts[0] = view_count;
		U_LOG_W("HVN_VIEW_CONFIG_LEGACY=1: advertising the pre-#1486 mapping - one view configuration (0x%08x) "
		        "reporting %u views. PRIMARY_MULTIVIEW_HVN is NOT advertised and PRIMARY_STEREO is non-conformant "
		        "when %u > 2.",
		        (unsigned)sys->view_config_types[0], view_count, view_count);
	} else if (view_count == 1) {
		sys->view_config_count = 1;
		sys->view_config_types[0] = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO;
		sys->view_config_view_counts[0] = 1;
	} else {
		sys->view_config_count = 1;
		sys->view_config_types[0] = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
		sys->view_config_view_counts[0] = 2;
		if (display_info) {
			sys->view_config_count = 2;
			sys->view_config_types[1] = XR_VIEW_CONFIGURATION_TYPE_MULTIVIEW_HVN;
			sys->view_config_view_counts[1] = view_count;
		}
	}
	U_LOG_D("sys->view_config_types[0] = %d (%u views), count = %u", (int)sys->view_config_types[0],
	        sys->view_config_view_counts[0], sys->view_config_count);

	// The cached dynamic roles start as no devices. The Vulkan and D3D fields start at null
	// handles, -1 queue indices and a LUID flagged invalid.
	roles_initial(&sys->dynamic_roles.cache);
	sys->vulkan_enable2_instance = VK_NULL_HANDLE;
	sys->suggested_vulkan_physical_device = VK_NULL_HANDLE;
	sys->vk_query_instance = VK_NULL_HANDLE;
	sys->vk_get_instance_proc_addr = NULL;
	sys->vk_runtime_queue_family = -1;
	sys->vk_runtime_queue_index = -1;
	memset(&sys->suggested_d3d_luid, 0, sizeof(sys->suggested_d3d_luid));
	sys->suggested_d3d_luid_valid = false;

	// mutex_ready is set only after a successful init. oxr_system_fini and
	// oxr_system_get_live_views check it before touching the mutex.
	if (os_mutex_init(&sys->live.mutex) != 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init live views mutex");
	}
	sys->live.mutex_ready = true;

	// Without a system compositor, fill-in stops here. Only opaque blending is offered, and views
	// and reference spaces are not filled.
	if (sys->xsysc == NULL) {
		sys->blend_mode_count = 1;
		sys->blend_modes[0] = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
		return XR_SUCCESS;
	}
	kvb_system_compositor_info *info = &sys->xsysc->info;

	// The percentage becomes a factor with a cap of 2.0. For example, 150 gives 1.5 and 300 gives
	// 2.0.
	double viewport_scale = (double)debug_get_num_option_viewport_scale_percentage() / 100.0;
	if (viewport_scale > 2.0) {
		viewport_scale = 2.0;
		oxr_log(log, "Clamped scale to 200%%\n");
	}

	// The compositor's recommended scale is replaced only for an instance without
	// XR_HVN_display_info. The head must also have hmd data and at least two rendering modes.
	float scale_x = info->recommended_view_scale_x;
	float scale_y = info->recommended_view_scale_y;
	if (!display_info && head != NULL && head->hmd != NULL && head->rendering_mode_count >= 2) {
		provision_compromise(log, inst, sys, head, &scale_x, &scale_y);
	}

	fill_views(log, sys, scale_x, scale_y, viewport_scale);
	// The live views start as a copy of the fill-in views, marked not valid.
	oxr_system_init_live_views(sys, sys->views, sys->view_count);

	// The count was checked against OXR_MAX_BLEND_MODES above, so this copy stays inside
	// blend_modes.
	sys->blend_mode_count = info->supported_blend_mode_count;
	for (uint32_t i = 0; i < sys->blend_mode_count; i++) {
		sys->blend_modes[i] = (XrEnvironmentBlendMode)info->supported_blend_modes[i];
	}

	// Reference spaces are filled only on this path, the one with a compositor.
	fill_reference_spaces(log, inst, sys);
	sys->supports_xdev_space = true;
	return XR_SUCCESS;
}

// Clearing the flag makes a second fini call do nothing.
void
oxr_system_fini(struct oxr_system *sys)
{
	if (sys->live.mutex_ready) {
		os_mutex_destroy(&sys->live.mutex);
		sys->live.mutex_ready = false;
	}
}

// Copies at most OXR_MAX_VIEWS entries. Clearing `valid` makes readers keep using their own views
// until the live copy is marked valid. The last width and height come from view 0, or 0 when count
// is 0.
void
oxr_system_init_live_views(struct oxr_system *sys, const XrViewConfigurationView *views, uint32_t count)
{
	if (count > OXR_MAX_VIEWS) {
		count = OXR_MAX_VIEWS;
	}
	memcpy(sys->live.views, views, sizeof(*views) * count);
	sys->live.valid = false;
	sys->live.last_width = count > 0 ? views[0].recommendedImageRectWidth : 0;
	sys->live.last_height = count > 0 ? views[0].recommendedImageRectHeight : 0;
}

// Returns the caller's views unless the option is on, the extension is enabled and the mutex
// exists. When the live copy is valid, it is copied into `scratch` under the lock, so the caller
// reads a snapshot without holding the mutex. `scratch` must hold min(count, OXR_MAX_VIEWS)
// entries.
const XrViewConfigurationView *
oxr_system_get_live_views(struct oxr_system *sys,
                          const XrViewConfigurationView *views,
                          uint32_t count,
                          bool extension_enabled,
                          bool live_option,
                          XrViewConfigurationView *scratch)
{
	if (!live_option || !extension_enabled || !sys->live.mutex_ready) {
		return views;
	}
	if (count > OXR_MAX_VIEWS) {
		count = OXR_MAX_VIEWS;
	}
	bool used = false;
	os_mutex_lock(&sys->live.mutex);
	if (sys->live.valid) {
		memcpy(scratch, sys->live.views, sizeof(*scratch) * count);
		used = true;
	}
	os_mutex_unlock(&sys->live.mutex);
	return used ? scratch : views;
}

/*
 *
 * Queries.
 *
 */

XrResult
oxr_system_verify_id(struct oxr_logger *log, XrSystemId systemId)
{
	// Only system ID 1 is valid, and oxr_system_get_by_id maps it to the one system embedded in
	// the instance.
	if (systemId != 1) {
		return oxr_log_error(log, XR_ERROR_SYSTEM_INVALID, "Invalid system %llu", (unsigned long long)systemId);
	}
	return XR_SUCCESS;
}

XrResult
oxr_system_get_by_id(struct oxr_logger *log,
                     struct oxr_instance *inst,
                     XrSystemId systemId,
                     struct oxr_system **out_sys)
{
	XrResult ret = oxr_system_verify_id(log, systemId);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*out_sys = &inst->system;
	return XR_SUCCESS;
}

// OpenXR numbering of the runtime's form factor.
static int
openxr_form_factor(uint32_t kvb_form_factor)
{
	// Handheld maps to the handheld display form factor, and every other value maps to
	// head-mounted.
	return kvb_form_factor == KVB_FORM_FACTOR_HANDHELD ? (int)XR_FORM_FACTOR_HANDHELD_DISPLAY
	                                                   : (int)XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
}

// Returns the first system whose mapped form factor matches. If that system's head checks form
// factors and reports the factor unavailable, the call fails with UNAVAILABLE and later systems
// are not tried. The final message reads systems[0], which the zero-count check above keeps in
// range.
XrResult
oxr_system_select(struct oxr_logger *log,
                  struct oxr_system **systems,
                  uint32_t system_count,
                  XrFormFactor form_factor,
                  struct oxr_system **out_selected)
{
	if (system_count == 0) {
		return oxr_log_error(log, XR_ERROR_FORM_FACTOR_UNSUPPORTED,
		                     "(getInfo->formFactor) no system available (given: %i)", (int)form_factor);
	}
	for (uint32_t i = 0; i < system_count; i++) {
		struct oxr_system *sys = systems[i];
		if (openxr_form_factor(sys->xsys->properties.form_factor) != (int)form_factor) {
			continue;
		}
		kvb_device *head = sys->xsysd != NULL ? sys->xsysd->static_roles.head : NULL;
		if (head != NULL && head->supported.form_factor_check &&
		    !kvb_device_is_form_factor_available(head, sys->xsys->properties.form_factor)) {
			return oxr_log_error(log, XR_ERROR_FORM_FACTOR_UNAVAILABLE, "request form factor %i is unavailable now",
			                     (int)form_factor);
		}
		*out_selected = sys;
		return XR_SUCCESS;
	}
	return oxr_log_error(log, XR_ERROR_FORM_FACTOR_UNSUPPORTED,
	                     "(getInfo->formFactor) no matching system (given: %i, first: %i)", (int)form_factor,
	                     openxr_form_factor(systems[0]->xsys->properties.form_factor));
}

static kvb_device *
role_device(struct oxr_system *sys, int32_t index)
{
	// Rejects -1 (no role), indices past the fixed device array, and indices past the devices
	// actually present.
	if (index < 0 || index >= KVB_SYSTEM_MAX_DEVICES || (uint64_t)index >= sys->xsysd->xdev_count) {
		return NULL;
	}
	return sys->xsysd->xdevs[index];
}

// flag_offset is an offsetof into kvb_device_supported. The byte there is read as a bool on each
// of the four hand-tracking devices that are set.
static bool
any_hand_tracker_has(struct oxr_system *sys, size_t flag_offset)
{
	kvb_device *devs[4] = {
	    sys->xsysd->static_roles.hand_tracking.unobstructed.left,
	    sys->xsysd->static_roles.hand_tracking.unobstructed.right,
	    sys->xsysd->static_roles.hand_tracking.conforming.left,
	    sys->xsysd->static_roles.hand_tracking.conforming.right,
	};
	for (size_t i = 0; i < 4; i++) {
		if (devs[i] != NULL && ((const bool *)&devs[i]->supported)[flag_offset]) {
			return true;
		}
	}
	return false;
}

// Tries the head first, then whether the compositor reports any eye-tracking mode, then the left,
// right and gamepad role devices, and last the hand trackers.
static bool
tracking_flag(struct oxr_system *sys, const kvb_system_roles *roles, size_t flag_offset)
{
	kvb_device *head = sys->xsysd->static_roles.head;
	if (head != NULL && ((const bool *)&head->supported)[flag_offset]) {
		return true;
	}
	if (sys->xsysc != NULL && sys->xsysc->info.supported_eye_tracking_modes != 0) {
		return true;
	}
	kvb_device *devs[3] = {role_device(sys, roles->left), role_device(sys, roles->right),
	                       role_device(sys, roles->gamepad)};
	for (size_t i = 0; i < 3; i++) {
		if (devs[i] != NULL && ((const bool *)&devs[i]->supported)[flag_offset]) {
			return true;
		}
	}
	return any_hand_tracker_has(sys, flag_offset);
}

bool
oxr_system_get_hand_tracking_support(struct oxr_instance *inst)
{
	// Asks only the four hand-tracking role slots of the instance's system; head and controllers
	// are not consulted.
	return any_hand_tracker_has(&inst->system, offsetof(kvb_device_supported, hand_tracking));
}

// The first structure of the given type in the chain, or null.
static void *
find_in_chain(void *next, XrStructureType type)
{
	// Walks the next chain and returns the first structure whose type matches. Later duplicates of
	// that type are left unfilled.
	for (XrBaseOutStructure *s = (XrBaseOutStructure *)next; s != NULL; s = s->next) {
		if (s->type == type) {
			return s;
		}
	}
	return NULL;
}

XrResult
oxr_system_get_properties(struct oxr_logger *log, struct oxr_system *sys, XrSystemProperties *properties)
{
	struct oxr_instance *inst = sys->inst;
	kvb_device *head = sys->xsysd->static_roles.head;
	kvb_system_compositor_info *info = sys->xsysc != NULL ? &sys->xsysc->info : NULL;

	properties->systemId = sys->systemId;
	properties->vendorId = sys->xsys->properties.vendor_id;
	// The full name buffer is copied, then its last byte is set to NUL so a name that fills it
	// still ends there.
	memcpy(properties->systemName, sys->xsys->properties.name, sizeof(properties->systemName));
	properties->systemName[sizeof(properties->systemName) - 1] = '\0';

	properties->graphicsProperties.maxSwapchainImageWidth = OXR_MAX_SWAPCHAIN_IMAGE_SIDE;
	properties->graphicsProperties.maxSwapchainImageHeight = OXR_MAX_SWAPCHAIN_IMAGE_SIDE;
	// Without a system compositor the layer limit reported is 128.
	properties->graphicsProperties.maxLayerCount = info != NULL ? info->max_layers : 128;

	kvb_system_roles roles;
	roles_initial(&roles);
	// Without a get_roles callback the roles stay at -1. Then only the head, the compositor and
	// the hand trackers can set the tracking flags.
	if (sys->xsysd->get_roles != NULL) {
		kvb_system_devices_get_roles(sys->xsysd, &roles);
	}
	properties->trackingProperties.orientationTracking =
	    tracking_flag(sys, &roles, offsetof(kvb_device_supported, orientation_tracking));
	properties->trackingProperties.positionTracking =
	    tracking_flag(sys, &roles, offsetof(kvb_device_supported, position_tracking));

	// Each chained extension structure is written only when it is present and its extension is
	// enabled. Otherwise it is left as the application passed it.
	XrSystemHandTrackingPropertiesEXT *hand =
	    find_in_chain(properties->next, XR_TYPE_SYSTEM_HAND_TRACKING_PROPERTIES_EXT);
	if (hand != NULL && inst->extensions.EXT_hand_tracking) {
		hand->supportsHandTracking = any_hand_tracker_has(sys, offsetof(kvb_device_supported, hand_tracking));
	}
	XrSystemEyeGazeInteractionPropertiesEXT *gaze =
	    find_in_chain(properties->next, XR_TYPE_SYSTEM_EYE_GAZE_INTERACTION_PROPERTIES_EXT);
	if (gaze != NULL && inst->extensions.EXT_eye_gaze_interaction) {
		kvb_device *eyes = sys->xsysd->static_roles.eyes;
		gaze->supportsEyeGazeInteraction = eyes != NULL && eyes->supported.eye_gaze;
	}
	XrSystemForceFeedbackCurlPropertiesPLXX *curl =
	    find_in_chain(properties->next, XR_TYPE_SYSTEM_FORCE_FEEDBACK_CURL_PROPERTIES_PLXX);
	if (curl != NULL && inst->extensions.PLXX_force_feedback_curl) {
		curl->supportsForceFeedbackCurl =
		    any_hand_tracker_has(sys, offsetof(kvb_device_supported, force_feedback)) ? XR_TRUE : XR_FALSE;
	}
	XrSystemXDevSpacePropertiesPLXX *xdev_space =
	    find_in_chain(properties->next, XR_TYPE_SYSTEM_XDEV_SPACE_PROPERTIES_PLXX);
	if (xdev_space != NULL && inst->extensions.PLXX_xdev_space) {
		xdev_space->supportsXDevSpace = sys->supports_xdev_space ? XR_TRUE : XR_FALSE;
	}
	XrSystemUserPresencePropertiesEXT *presence =
	    find_in_chain(properties->next, XR_TYPE_SYSTEM_USER_PRESENCE_PROPERTIES_EXT);
	if (presence != NULL && inst->extensions.EXT_user_presence) {
		presence->supportsUserPresence = head != NULL && head->supported.user_presence;
	}

	// The scale starts from the compositor's recommendation, or 1.0 without a compositor. It is
	// replaced by the current rendering mode's scale when that index is in range and both of its
	// scales are positive. Without a compositor, sizes and position are zero except the viewer's
	// z, which is 0.5.
	XrDisplayInfoHVN *display = find_in_chain(properties->next, XR_TYPE_DISPLAY_INFO_HVN);
	if (display != NULL && inst->extensions.HVN_display_info) {
		float sx = info != NULL ? info->recommended_view_scale_x : 1.0f;
		float sy = info != NULL ? info->recommended_view_scale_y : 1.0f;
		if (head != NULL && head->hmd != NULL) {
			uint32_t m = head->hmd->current_rendering_mode;
			if (m < head->rendering_mode_count && m < KVB_MAX_RENDERING_MODES &&
			    head->rendering_modes[m].view_scale_x > 0.0f && head->rendering_modes[m].view_scale_y > 0.0f) {
				sx = head->rendering_modes[m].view_scale_x;
				sy = head->rendering_modes[m].view_scale_y;
			}
		}
		display->displaySizeMeters.width = info != NULL ? info->display_width_m : 0.0f;
		display->displaySizeMeters.height = info != NULL ? info->display_height_m : 0.0f;
		display->nominalViewerPositionInDisplaySpace.x = info != NULL ? info->nominal_viewer_x_m : 0.0f;
		display->nominalViewerPositionInDisplaySpace.y = info != NULL ? info->nominal_viewer_y_m : 0.0f;
		display->nominalViewerPositionInDisplaySpace.z = info != NULL ? info->nominal_viewer_z_m : 0.5f;
		display->recommendedViewScaleX = sx;
		display->recommendedViewScaleY = sy;
		display->displayPixelWidth = info != NULL ? info->display_pixel_width : 0;
		display->displayPixelHeight = info != NULL ? info->display_pixel_height : 0;
	}
	XrDisplayOriginHVN *origin = find_in_chain(properties->next, XR_TYPE_DISPLAY_ORIGIN_HVN);
	if (origin != NULL && inst->extensions.HVN_display_info) {
		origin->originX = info != NULL ? info->panel_desktop_x : 0;
		origin->originY = info != NULL ? info->panel_desktop_y : 0;
	}
	XrDisplayDesktopRectHVN *rect = find_in_chain(properties->next, XR_TYPE_DISPLAY_DESKTOP_RECT_HVN);
	if (rect != NULL && inst->extensions.HVN_display_info) {
		// The name is zeroed first and at most sizeof - 1 bytes are copied, so it always ends in
		// NUL.
		memset(rect->monitorName, 0, sizeof(rect->monitorName));
		if (info != NULL) {
			rect->originX = info->panel_desktop_x;
			rect->originY = info->panel_desktop_y;
			rect->width = info->panel_desktop_width;
			rect->height = info->panel_desktop_height;
			memcpy(rect->monitorName, info->monitor_device_name, sizeof(rect->monitorName) - 1);
			rect->isPrimary = info->panel_is_primary ? XR_TRUE : XR_FALSE;
			rect->panelConfirmed = info->panel_confirmed ? XR_TRUE : XR_FALSE;
		} else {
			rect->originX = rect->originY = 0;
			rect->width = rect->height = 0;
			rect->isPrimary = rect->panelConfirmed = XR_FALSE;
		}
	}
	// Unlike the structures above, this one is filled whenever it is chained, with no extension
	// check.
	XrEyeTrackingModeCapabilitiesHVN *eye = find_in_chain(properties->next, XR_TYPE_EYE_TRACKING_MODE_CAPABILITIES_HVN);
	if (eye != NULL) {
		eye->supportedModes = info != NULL ? info->supported_eye_tracking_modes : 0;
		eye->defaultMode = info != NULL ? info->default_eye_tracking_mode : 0;
	}

	U_LOG_D("[Halvorn] xrGetSystemProperties: name='%s' vendorId=%u gfx.maxSwapchainW=%u gfx.maxSwapchainH=%u "
	        "gfx.maxLayers=%u tracking.orientationTracking=%d tracking.positionTracking=%d",
	        properties->systemName, properties->vendorId, properties->graphicsProperties.maxSwapchainImageWidth,
	        properties->graphicsProperties.maxSwapchainImageHeight, properties->graphicsProperties.maxLayerCount,
	        (int)properties->trackingProperties.orientationTracking,
	        (int)properties->trackingProperties.positionTracking);
	return XR_SUCCESS;
}

// Linear search over the advertised configurations. out_count may be null when only support is
// being asked.
bool
oxr_system_view_config_count(const struct oxr_system *sys, XrViewConfigurationType type, uint32_t *out_count)
{
	for (uint32_t i = 0; i < sys->view_config_count; i++) {
		if (sys->view_config_types[i] == type) {
			if (out_count != NULL) {
				*out_count = sys->view_config_view_counts[i];
			}
			return true;
		}
	}
	return false;
}

// Scans every slot up to OXR_MAX_VIEWS, not only view_count, and returns the largest max sample
// count found.
uint32_t
oxr_system_max_sample_count(const struct oxr_system *sys)
{
	uint32_t max = 0;
	for (uint32_t i = 0; i < OXR_MAX_VIEWS; i++) {
		if (sys->views[i].maxSwapchainSampleCount > max) {
			max = sys->views[i].maxSwapchainSampleCount;
		}
	}
	return max;
}

XrResult
oxr_system_get_view_conf_properties(struct oxr_logger *log,
                                    struct oxr_system *sys,
                                    XrViewConfigurationType viewConfigurationType,
                                    XrViewConfigurationProperties *configurationProperties)
{
	if (!oxr_system_view_config_count(sys, viewConfigurationType, NULL)) {
		return oxr_log_error(log, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED, "Invalid view configuration type");
	}
	configurationProperties->viewConfigurationType = viewConfigurationType;
	// fovMutable comes from the compositor and is false without one.
	configurationProperties->fovMutable =
	    sys->xsysc != NULL && sys->xsysc->info.supports_fov_mutable ? XR_TRUE : XR_FALSE;
	return XR_SUCCESS;
}

XrResult
oxr_system_enumerate_view_confs(struct oxr_logger *log,
                                struct oxr_system *sys,
                                uint32_t viewConfigurationTypeCapacityInput,
                                uint32_t *viewConfigurationTypeCountOutput,
                                XrViewConfigurationType *viewConfigurationTypes)
{
	// Reports the advertised configuration types in the order fill-in stored them.
	OXR_TWO_CALL_HELPER(log, viewConfigurationTypeCapacityInput, viewConfigurationTypeCountOutput,
	                    viewConfigurationTypes, sys->view_config_count, sys->view_config_types, XR_SUCCESS);
}

XrResult
oxr_system_enumerate_view_conf_views(struct oxr_logger *log,
                                     struct oxr_system *sys,
                                     XrViewConfigurationType viewConfigurationType,
                                     uint32_t viewCapacityInput,
                                     uint32_t *viewCountOutput,
                                     XrViewConfigurationView *views)
{
	U_LOG_D("[Halvorn] xrEnumerateViewConfigurationViews: API ENTRY viewConfig=%d cap=%u", (int)viewConfigurationType,
	        viewCapacityInput);
	// Every entry up to the caller's capacity must carry the view type. This check runs before the
	// configuration type is validated.
	for (uint32_t i = 0; i < viewCapacityInput; i++) {
		if (views[i].type != XR_TYPE_VIEW_CONFIGURATION_VIEW) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(views[%u]->type == 0x%08x) expected 0x%08x", i,
			                     (unsigned)views[i].type, (unsigned)XR_TYPE_VIEW_CONFIGURATION_VIEW);
		}
	}
	uint32_t count = 0;
	// The count depends on the configuration. STEREO gives 2 even on a 4-view system, so only the
	// first two views are copied.
	if (!oxr_system_view_config_count(sys, viewConfigurationType, &count)) {
		return oxr_log_error(log, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED, "Invalid view configuration type");
	}

	// `source` points either at the scratch snapshot of the live views or at the fill-in views.
	XrViewConfigurationView scratch[OXR_MAX_VIEWS];
	const XrViewConfigurationView *source =
	    oxr_system_get_live_views(sys, sys->views, count, sys->inst->extensions.EXT_view_configuration_views_change,
	                              oxr_views_change_live_enabled(), scratch);

	if (viewCountOutput == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "viewCountOutput");
	}
	*viewCountOutput = count;
	XrResult ret = XR_SUCCESS;
	// A zero capacity only reports the count. Otherwise only the six size fields are written,
	// leaving each entry's type and next as the caller set them.
	if (viewCapacityInput != 0) {
		if (viewCapacityInput < count) {
			return oxr_log_error(log, XR_ERROR_SIZE_INSUFFICIENT, "viewCapacityInput");
		}
		for (uint32_t i = 0; i < count; i++) {
			views[i].recommendedImageRectWidth = source[i].recommendedImageRectWidth;
			views[i].maxImageRectWidth = source[i].maxImageRectWidth;
			views[i].recommendedImageRectHeight = source[i].recommendedImageRectHeight;
			views[i].maxImageRectHeight = source[i].maxImageRectHeight;
			views[i].recommendedSwapchainSampleCount = source[i].recommendedSwapchainSampleCount;
			views[i].maxSwapchainSampleCount = source[i].maxSwapchainSampleCount;
		}
	}
	U_LOG_D("[Halvorn] xrEnumerateViewConfigurationViews: ret=%d count=%u", (int)ret, count);
	// The per-view lines are logged only when views were written.
	if (viewCapacityInput != 0) {
		for (uint32_t i = 0; i < count; i++) {
			U_LOG_D("[Halvorn]   view[%u]: recommended=%ux%u max=%ux%u samples=%u/%u", i,
			        views[i].recommendedImageRectWidth, views[i].recommendedImageRectHeight,
			        views[i].maxImageRectWidth, views[i].maxImageRectHeight,
			        views[i].recommendedSwapchainSampleCount, views[i].maxSwapchainSampleCount);
		}
	}
	return ret;
}

// Linear search over the modes copied at fill-in.
bool
oxr_system_blend_mode_supported(const struct oxr_system *sys, XrEnvironmentBlendMode mode)
{
	for (uint32_t i = 0; i < sys->blend_mode_count; i++) {
		if (sys->blend_modes[i] == mode) {
			return true;
		}
	}
	return false;
}

XrResult
oxr_system_enumerate_blend_modes(struct oxr_logger *log,
                                 struct oxr_system *sys,
                                 XrViewConfigurationType viewConfigurationType,
                                 uint32_t environmentBlendModeCapacityInput,
                                 uint32_t *environmentBlendModeCountOutput,
                                 XrEnvironmentBlendMode *environmentBlendModes)
{
	U_LOG_D("[Halvorn] xrEnumerateEnvironmentBlendModes: API ENTRY viewConfig=%d cap=%u", (int)viewConfigurationType,
	        environmentBlendModeCapacityInput);
	// The value is validated first, then whether the system offers that configuration, then the
	// two-call output. Every supported configuration reports the same blend mode list.
	XrResult ret = oxr_verify_view_config_type_value(log, sys->inst, viewConfigurationType, "viewConfigurationType");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (!oxr_system_view_config_count(sys, viewConfigurationType, NULL)) {
		U_LOG_D("[Halvorn] xrEnumerateEnvironmentBlendModes: UNSUPPORTED view config");
		return oxr_log_error(log, XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED,
		                     "(viewConfigurationType == 0x%08x) unsupported view configuration type",
		                     (unsigned)viewConfigurationType);
	}
	if (environmentBlendModeCountOutput == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "environmentBlendModeCountOutput");
	}
	*environmentBlendModeCountOutput = sys->blend_mode_count;
	if (environmentBlendModeCapacityInput != 0) {
		// A nonzero capacity smaller than the count fails with SIZE_INSUFFICIENT after the count
		// has already been written.
		if (environmentBlendModeCapacityInput < sys->blend_mode_count) {
			return oxr_log_error(log, XR_ERROR_SIZE_INSUFFICIENT, "environmentBlendModeCapacityInput");
		}
		for (uint32_t i = 0; i < sys->blend_mode_count; i++) {
			environmentBlendModes[i] = sys->blend_modes[i];
		}
	}
	U_LOG_D("[Halvorn] xrEnumerateEnvironmentBlendModes: ret=%d count=%u", (int)XR_SUCCESS, sys->blend_mode_count);
	if (environmentBlendModeCapacityInput != 0) {
		for (uint32_t i = 0; i < sys->blend_mode_count; i++) {
			U_LOG_D("[Halvorn]   blendMode[%u] = %d", i, (int)sys->blend_modes[i]);
		}
	}
	return XR_SUCCESS;
}

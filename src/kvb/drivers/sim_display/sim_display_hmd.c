// The head device of the simulated display: a fixed viewer in front of an
// ordinary monitor, six rendering modes, off-axis fields of view and, when
// asked, fake eye tracking.

#include "sim_display_hmd.h"

#include "u_device.h"
#include "u_logging.h"
#include "u_var.h"
#include "u_visibility_mask.h"

#include <math.h>
#include <stddef.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>


#include <windows.h>

// RAD_TO_DEG is used only to print the FOV in degrees.
#define RAD_TO_DEG (180.0 / 3.14159265358979323846)

// The device record comes first, so a kvb_device pointer from u_device_allocate can be cast to
// this type; the assertion below checks it.
struct sim_display_hmd
{
	kvb_device base;

	float width_m;
	float height_m;
	uint32_t pixel_w;
	uint32_t pixel_h;
	float nominal_z;
	float ipd_m;
	// scale_divisor divides the panel size and eye positions in get_view_poses. Values under 0.001
	// are treated as 1.
	float scale_divisor;
	enum u_logging_level log_level;

	// use_own_pose is set through property 2. While true, pose_source is ignored.
	bool use_own_pose;
	// pose_source is not owned and is not released by destroy.
	kvb_device *pose_source;
	kvb_pose pose; // the fixed head pose

	// mode_pinned is set by SIM_DISPLAY_FORCE_MODE. Once set, rendering-mode requests are accepted
	// but do nothing.
	bool mode_pinned;
	// eyes holds per-view eye positions in panel space, filled by sim_display_eye_table from
	// nominal_z.
	kvb_vec3 eyes[KVB_MAX_VIEWS];
};

static struct sim_display_hmd *
sim_display_hmd(kvb_device *xdev)
{
	return (struct sim_display_hmd *)xdev;
}

_Static_assert(offsetof(struct sim_display_hmd, base) == 0, "the device record comes first");

bool
sim_display_hmd_is_ours(const kvb_device *xdev)
{
	// A device counts as this one when its serial matches, whatever else it is.
	return xdev != NULL && strcmp(xdev->serial, SIM_DISPLAY_HMD_SERIAL) == 0;
}

static kvb_result
sim_display_hmd_update_inputs(kvb_device *xdev)
{
	// There are no inputs to poll. The pose is computed on request.
	return KVB_SUCCESS;
}

// Only the head pose name is accepted; any other name is logged and rejected. The borrowed
// source's pose is used only when own-pose is off, the source has a callback and the call
// succeeds. Otherwise the fixed pose is used. Both valid bits are always set.
static kvb_result
sim_display_hmd_get_tracked_pose(kvb_device *xdev, uint32_t name, int64_t at_timestamp_ns, kvb_space_relation *out)
{
	struct sim_display_hmd *h = sim_display_hmd(xdev);
	if (name != KVB_INPUT_GENERIC_HEAD_POSE) {
		U_LOG_E("Unknown input name: 0x%08x", name);
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	kvb_pose pose = h->pose;
	kvb_device *source = h->pose_source;
	if (!h->use_own_pose && source != NULL && source->get_tracked_pose != NULL) {
		kvb_space_relation rel;
		memset(&rel, 0, sizeof(rel));
		kvb_result ret = source->get_tracked_pose(source, name, at_timestamp_ns, &rel);
		if (ret == KVB_SUCCESS) {
			pose = rel.pose;
		}
	}
	memset(out, 0, sizeof(*out));
	out->pose = pose;
	out->relation_flags = KVB_SPACE_RELATION_ORIENTATION_VALID_BIT | KVB_SPACE_RELATION_POSITION_VALID_BIT;
	return KVB_SUCCESS;
}

static kvb_result
sim_display_hmd_get_view_poses(kvb_device *xdev,
                               const kvb_vec3 *default_eye_relation,
                               int64_t at_timestamp_ns,
                               uint32_t view_count,
                               kvb_space_relation *out_head_relation,
                               kvb_fov *out_fovs,
                               kvb_pose *out_poses)
{
	struct sim_display_hmd *h = sim_display_hmd(xdev);
	kvb_result ret = sim_display_hmd_get_tracked_pose(xdev, KVB_INPUT_GENERIC_HEAD_POSE, at_timestamp_ns,
	                                                  out_head_relation);
	if (ret != KVB_SUCCESS) {
		return ret;
	}

	// The divisor is replaced by 1 below 0.001, which avoids dividing by zero or near-zero.
	float s = h->scale_divisor < 0.001f ? 1.0f : h->scale_divisor;
	const bool sbs = sim_display_get_output_mode() == SIM_DISPLAY_OUTPUT_SBS;
	// a and b are half the panel width and height. In SBS each eye gets half the panel, so the
	// width is halved again. Example: a 0.6 m wide panel gives a = 0.15 in SBS and 0.3 otherwise.
	const float a = (sbs ? h->width_m / 2.0f : h->width_m) / s / 2.0f;
	const float b = h->height_m / s / 2.0f;
	const kvb_vec3 head = out_head_relation->pose.position;

	// Views beyond KVB_MAX_VIEWS are left untouched even if view_count asks for them.
	for (uint32_t i = 0; i < view_count && i < KVB_MAX_VIEWS; i++) {
		const kvb_vec3 e = h->eyes[i];
		out_poses[i].orientation = (kvb_quat){0.0f, 0.0f, 0.0f, 1.0f};
		// Eye positions are stored relative to the head's fixed spot. The creation pose sits at
		// eye height and nominal_z, so subtracting those gives head-relative offsets. Adding the
		// head position back returns panel space.
		out_poses[i].position = (kvb_vec3){e.x, e.y - SIM_DISPLAY_EYE_HEIGHT_M, e.z - h->nominal_z};

		kvb_vec3 p = {
		    (out_poses[i].position.x + head.x) / s,
		    (out_poses[i].position.y + head.y) / s,
		    (out_poses[i].position.z + head.z) / s,
		};
		out_fovs[i] = sim_display_off_axis_fov(a, b, p, h->nominal_z / s);
	}
	return KVB_SUCCESS;
}

static kvb_result
sim_display_hmd_get_visibility_mask(kvb_device *xdev,
                                    uint32_t mask_type,
                                    uint32_t view_index,
                                    struct kvb_visibility_mask **out_mask)
{
	// The FOVs computed at creation are used, not the live off-axis ones. An out-of-range view
	// index falls back to view 0.
	const kvb_fov *fov = &xdev->hmd->distortion.fov[view_index < KVB_MAX_VIEWS ? view_index : 0];
	u_visibility_mask_get_default(mask_type, fov, out_mask);
	return KVB_SUCCESS;
}

static void
apply_rendering_mode(kvb_device *xdev, uint32_t index)
{
	xdev->hmd->current_rendering_mode = index;
	// The view count is published process-wide along with the device's mode index.
	sim_display_set_active_view_count(sim_display_rendering_modes[index].view_count);
}

static kvb_result
sim_display_hmd_set_property(kvb_device *xdev, uint32_t prop, int32_t value)
{
	struct sim_display_hmd *h = sim_display_hmd(xdev);
	switch (prop) {
	case KVB_DEVICE_PROPERTY_RENDERING_MODE: {
		// While pinned, the request is reported as success, and only the first ignored request in
		// the process is logged.
		if (h->mode_pinned) {
			static atomic_bool logged;
			if (!atomic_exchange(&logged, true)) {
				U_LOG_W("sim_display: ignoring OUTPUT_MODE=%d request — SIM_DISPLAY_FORCE_MODE pins the "
				        "active mode",
				        value);
			}
			return KVB_SUCCESS;
		}
		// Out-of-range values return NOT_IMPLEMENTED and change nothing.
		if (value < 0 || (uint32_t)value >= xdev->rendering_mode_count) {
			return KVB_ERROR_NOT_IMPLEMENTED;
		}
		apply_rendering_mode(xdev, (uint32_t)value);
		// The device mode and the shared output mode are changed together, so the display
		// processors draw the new mode from their next frame.
		sim_display_set_output_mode(sim_display_rendering_to_output_mode((uint32_t)value));
		return KVB_SUCCESS;
	}
	case 2: h->use_own_pose = value != 0; return KVB_SUCCESS;
	default: return KVB_ERROR_NOT_IMPLEMENTED;
	}
}

static kvb_result
sim_display_hmd_get_property(kvb_device *xdev, uint32_t prop, int32_t *out_value)
{
	struct sim_display_hmd *h = sim_display_hmd(xdev);
	switch (prop) {
	case KVB_DEVICE_PROPERTY_RENDERING_MODE:
		*out_value = (int32_t)sim_display_output_to_rendering_mode(sim_display_get_output_mode());
		return KVB_SUCCESS;
	case 1: *out_value = sim_display_get_output_mode() == SIM_DISPLAY_OUTPUT_SBS ? 1 : 0; return KVB_SUCCESS;
	case KVB_DEVICE_PROPERTY_PINNED_RENDERING_MODE: *out_value = h->mode_pinned ? 1 : 0; return KVB_SUCCESS;
	default: return KVB_ERROR_NOT_IMPLEMENTED;
	}
}

static void
sim_display_hmd_destroy(kvb_device *xdev)
{
	u_var_remove_root(xdev);
	u_device_free(xdev);
}

void
sim_display_hmd_set_pose_source(kvb_device *xdev, kvb_device *pose_source)
{
	if (xdev != NULL) {
		sim_display_hmd(xdev)->pose_source = pose_source;
	}
}

// The output mode is applied first, because the active rendering mode and the FOV width both
// depend on it.
kvb_device *
sim_display_hmd_create_from(const struct sim_display_settings *s, uint32_t desktop_w, uint32_t desktop_h)
{
	// The output mode.
	if (s->output_set) {
		if (s->output_known) {
			sim_display_set_output_mode(s->output_mode);
		} else {
			U_LOG_W("sim_display: unknown SIM_DISPLAY_OUTPUT '%s' (want "
			        "2d|anaglyph|sbs|squeezed|quad|blend|interlaced) — keeping the anaglyph default",
			        s->output_text);
		}
	}

	// The panel; unset pixel sizes follow the desktop.
	uint32_t pixel_w = (uint32_t)s->pixel_w;
	uint32_t pixel_h = (uint32_t)s->pixel_h;
	// The desktop size is used only when both of its dimensions are known. Then each pixel size
	// not set in the settings follows the desktop.
	if (desktop_w != 0 && desktop_h != 0) {
		if (!s->pixel_w_set) {
			pixel_w = desktop_w;
		}
		if (!s->pixel_h_set) {
			pixel_h = desktop_h;
		}
	}

	// The device.
	const uint32_t flags = U_DEVICE_ALLOC_HMD | U_DEVICE_ALLOC_TRACKING_NONE;
	kvb_device *xdev = u_device_allocate(flags, sizeof(struct sim_display_hmd), 1, 0);
	if (xdev == NULL) {
		return NULL;
	}
	struct sim_display_hmd *h = sim_display_hmd(xdev);

	h->width_m = s->width_m;
	h->height_m = s->height_m;
	h->pixel_w = pixel_w;
	h->pixel_h = pixel_h;
	h->nominal_z = s->nominal_z_m;
	h->ipd_m = SIM_DISPLAY_IPD_M;
	h->scale_divisor = 1.0f;
	h->log_level = U_LOGGING_INFO;
	h->pose.orientation = (kvb_quat){0.0f, 0.0f, 0.0f, 1.0f};
	// The fixed head sits at eye height and nominal_z in front of the panel. get_view_poses
	// subtracts those same values from the eye table.
	h->pose.position = (kvb_vec3){0.0f, SIM_DISPLAY_EYE_HEIGHT_M, h->nominal_z};
	sim_display_eye_table(h->nominal_z, h->eyes);

	const struct sim_display_panel panel = {h->width_m, h->height_m, pixel_w, pixel_h};
	// The panel is published for other code, such as the STRICT PANEL report, which compares the
	// weave target against it.
	sim_display_set_panel(&panel);

	xdev->name = KVB_DEVICE_NAME_HEAD;
	xdev->device_type = KVB_DEVICE_TYPE_HMD;
	snprintf(xdev->str, sizeof(xdev->str), "%s", "Sim 3D Display");
	snprintf(xdev->serial, sizeof(xdev->serial), "%s", SIM_DISPLAY_HMD_SERIAL);
	xdev->tracking_origin->type = KVB_TRACKING_TYPE_OTHER;
	xdev->inputs[0].name = KVB_INPUT_GENERIC_HEAD_POSE;

	kvb_hmd_parts *hmd = xdev->hmd;
	hmd->screens[0].width_pixels = pixel_w;
	hmd->screens[0].height_pixels = pixel_h;
	// 16666667 ns is one frame at 60 Hz.
	hmd->screens[0].nominal_frame_interval_ns = 16666667;
	hmd->blend_modes[0] = 1;
	hmd->blend_modes[1] = 3;
	hmd->blend_mode_count = 2;

	uint32_t max_views = 0;
	xdev->rendering_mode_count = SIM_DISPLAY_RENDERING_MODE_COUNT;
	for (uint32_t i = 0; i < SIM_DISPLAY_RENDERING_MODE_COUNT; i++) {
		const struct sim_display_rendering_mode_desc *d = &sim_display_rendering_modes[i];
		kvb_rendering_mode *m = &xdev->rendering_modes[i];
		m->mode_index = i;
		snprintf(m->mode_name, sizeof(m->mode_name), "%s", d->name);
		m->view_count = d->view_count;
		m->view_scale_x = d->view_scale_x;
		m->view_scale_y = d->view_scale_y;
		m->hardware_display_3d = d->hardware_3d;
		m->tile_columns = d->tile_columns;
		m->tile_rows = d->tile_rows;
		// Fake tracking marks every mode except index 0 as tracked.
		if (s->fake_tracking && i >= 1) {
			m->flags |= KVB_RENDERING_MODE_FLAG_HAS_TRACKING;
		}
		if (d->view_count > max_views) {
			max_views = d->view_count;
		}
	}
	// The device advertises the largest view count of any mode. The active mode's count is set
	// separately by apply_rendering_mode.
	hmd->view_count = max_views;
	for (uint32_t i = 0; i < KVB_MAX_VIEWS; i++) {
		hmd->views[i].display.width_pixels = pixel_w;
		hmd->views[i].display.height_pixels = pixel_h;
		hmd->views[i].viewport.x = 0;
		hmd->views[i].viewport.width = pixel_w;
		hmd->views[i].rot.v[0] = 1.0f;
		hmd->views[i].rot.v[3] = 1.0f;
	}

	// The active rendering mode.
	uint32_t active = sim_display_output_to_rendering_mode(sim_display_get_output_mode());
	if (s->force_mode >= 0 && s->force_mode < (int32_t)SIM_DISPLAY_RENDERING_MODE_COUNT) {
		active = (uint32_t)s->force_mode;
		h->mode_pinned = true;
		sim_display_set_output_mode(sim_display_rendering_to_output_mode(active));
		U_LOG_W("sim_display: SIM_DISPLAY_FORCE_MODE=%d — pinning active mode '%s' (view_count=%u); later mode "
		        "requests are ignored",
		        s->force_mode, sim_display_rendering_modes[active].name,
		        sim_display_rendering_modes[active].view_count);
	} else if (s->force_mode != -1) {
		U_LOG_W("sim_display: SIM_DISPLAY_FORCE_MODE=%d out of range [0,%u) — ignoring, using the "
		        "SIM_DISPLAY_OUTPUT default",
		        s->force_mode, (unsigned)SIM_DISPLAY_RENDERING_MODE_COUNT);
	}
	apply_rendering_mode(xdev, active);

	// Fields of view.
	const bool sbs = sim_display_get_output_mode() == SIM_DISPLAY_OUTPUT_SBS;
	const float a = sbs ? h->width_m / 4.0f : h->width_m / 2.0f;
	const float b = h->height_m / 2.0f;
	for (uint32_t i = 0; i < hmd->view_count && i < KVB_MAX_VIEWS; i++) {
		hmd->distortion.fov[i] = sim_display_off_axis_fov(a, b, h->eyes[i], h->nominal_z);
	}
	const kvb_fov *f0 = &hmd->distortion.fov[0];
	U_LOG_W("Kooima FOV (view 0): L=%.1f R=%.1f U=%.1f D=%.1f deg", f0->angle_left * RAD_TO_DEG,
	        f0->angle_right * RAD_TO_DEG, f0->angle_up * RAD_TO_DEG, f0->angle_down * RAD_TO_DEG);

	xdev->update_inputs = sim_display_hmd_update_inputs;
	xdev->get_tracked_pose = sim_display_hmd_get_tracked_pose;
	xdev->get_view_poses = sim_display_hmd_get_view_poses;
	xdev->get_visibility_mask = sim_display_hmd_get_visibility_mask;
	xdev->set_property = sim_display_hmd_set_property;
	xdev->get_property = sim_display_hmd_get_property;
	xdev->destroy = sim_display_hmd_destroy;

	// Variables and the creation line.
	u_var_add_root(xdev, "Sim 3D Display", false);
	u_var_add_pose(xdev, &h->pose, "pose");
	u_var_add_f32(xdev, &h->width_m, "display_width_m");
	u_var_add_f32(xdev, &h->height_m, "display_height_m");
	u_var_add_f32(xdev, &h->nominal_z, "nominal_z_m");
	u_var_add_log_level(xdev, &h->log_level, "log_level");

	U_LOG_W("Created sim 3D display: screen=%dx%d %s, panel=%ux%u px, %.3fx%.3f m, eye=(0,%.2f,%.2f) IPD=%.0fmm",
	        (int)pixel_w, (int)pixel_h, "px", pixel_w, pixel_h, (double)h->width_m, (double)h->height_m,
	        (double)SIM_DISPLAY_EYE_HEIGHT_M, (double)h->nominal_z, (double)(h->ipd_m * 1000.0f));
	return xdev;
}

kvb_device *
sim_display_hmd_create(void)
{
	uint32_t desktop_w = 0;
	uint32_t desktop_h = 0;
	DEVMODEW mode;
	memset(&mode, 0, sizeof(mode));
	mode.dmSize = sizeof(mode);
	// The desktop size comes from the current settings of the default display. If the query fails,
	// both values stay 0 and the pixel sizes from the settings are used.
	if (EnumDisplaySettingsW(NULL, ENUM_CURRENT_SETTINGS, &mode)) {
		desktop_w = mode.dmPelsWidth;
		desktop_h = mode.dmPelsHeight;
	}
	return sim_display_hmd_create_from(sim_display_settings_get(), desktop_w, desktop_h);
}

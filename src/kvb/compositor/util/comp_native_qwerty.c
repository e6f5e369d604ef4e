// The keyboard-and-mouse devices' part every native compositor plays alike
// (comp_native_qwerty.h).
#include "comp_native_qwerty.h"

#include "math/m_api.h"
#include "qwerty.h"
#include "qwerty_device.h"

#include <string.h>

// Exponential moving average of the frame time: each call blends the interval since the previous
// call at weight 0.1 into the running average at weight 0.9. For example, a 16 ms average and 20
// ms since the last call give 0.1 x 20 + 0.9 x 16 = 16.4 ms.
double
comp_native_hud_frame_ms(double average_ms, int64_t *io_last_ns, int64_t now_ns)
{
	// A stored timestamp of 0 marks the first call. There is no interval to measure yet, so the
	// average passes through unchanged and only the timestamp is recorded.
	if (*io_last_ns != 0) {
		average_ms = 0.1 * (double)(now_ns - *io_last_ns) / 1e6 + 0.9 * average_ms;
	}
	*io_last_ns = now_ns;
	return average_ms;
}

void
comp_native_hud_fill(kvb_device *xdev,
                     const kvb_rendering_mode *mode,
                     bool mode_3d,
                     double frame_ms,
                     float display_width_m,
                     float display_height_m,
                     const kvb_eye_positions *eyes,
                     kvb_system_devices *xsysd,
                     struct u_hud_data *out)
{
	// Zeroing first means fields that are never reached read as zero. This covers a null xsysd and
	// a device query that finds nothing.
	memset(out, 0, sizeof(*out));
	out->title = xdev != NULL ? xdev->str : NULL;
	out->frame_time_ms = (float)frame_ms;
	// The rate comes from the averaged frame time, so 16.4 ms shows as about 61 fps. A zero or
	// negative average gives 0 instead of dividing by it.
	out->fps = frame_ms > 0.0 ? (float)(1000.0 / frame_ms) : 0.0f;
	out->mode_3d = mode_3d;
	out->mode_name = mode != NULL ? mode->mode_name : NULL;
	out->display_width_mm = display_width_m * 1000.0f;
	out->display_height_mm = display_height_m * 1000.0f;
	// The eye count is capped first by the mode's view count and then by U_HUD_MAX_EYES, so the
	// loop never writes past eyes_mm. For example, 4 tracked eyes with a 2-view mode give 2.
	uint32_t n = eyes != NULL ? eyes->count : 0;
	if (mode != NULL && n > mode->view_count) {
		n = mode->view_count;
	}
	n = n > U_HUD_MAX_EYES ? U_HUD_MAX_EYES : n;
	out->eye_count = n;
	for (uint32_t i = 0; i < n; i++) {
		out->eyes_mm[i][0] = eyes->eyes[i].x * 1000.0f;
		out->eyes_mm[i][1] = eyes->eyes[i].y * 1000.0f;
		out->eyes_mm[i][2] = eyes->eyes[i].z * 1000.0f;
	}
	if (xsysd == NULL) {
		return;
	}
	kvb_pose pose;
	// Position and forward are filled only when a keyboard-and-mouse device reports a head pose;
	// otherwise they keep the zeros from the memset.
	if (qwerty_get_hmd_pose(xsysd->xdevs, (size_t)xsysd->xdev_count, &pose)) {
		out->position[0] = pose.position.x;
		out->position[1] = pose.position.y;
		out->position[2] = pose.position.z;
		// The forward vector is the pose orientation applied to -Z, the unrotated look direction.
		const kvb_vec3 ahead = {0.0f, 0.0f, -1.0f};
		kvb_vec3 forward;
		math_quat_rotate_vec3(&pose.orientation, &ahead, &forward);
		out->forward[0] = forward.x;
		out->forward[1] = forward.y;
		out->forward[2] = forward.z;
	}
	struct qwerty_view_state vs;
	if (qwerty_get_view_state(xsysd->xdevs, (size_t)xsysd->xdev_count, &vs)) {
		out->camera_mode = vs.camera_mode != 0;
		// The one ipd_factor slot shows the IPD factor in camera mode and the parallax factor
		// otherwise.
		out->ipd_factor = vs.camera_mode != 0 ? vs.ipd_factor : vs.parallax_factor;
		out->convergence = vs.convergence;
		out->vfov_tan = vs.vfov_tan;
		out->meters_to_virtual = vs.meters_to_virtual;
		out->virtual_height_m = vs.virtual_height_m;
		out->perspective = vs.perspective;
		out->perspective_numerator = vs.nominal_viewer_z;
		out->perspective_display_height_m = vs.display_height_m;
	}
}

bool
comp_native_keyboard_switches(kvb_device *xdev,
                              kvb_system_devices *xsysd,
                              const kvb_rendering_mode *mode,
                              bool legacy,
                              uint32_t *io_last_3d_mode_index,
                              bool *out_enable_3d)
{
	// Without system devices or a head, nothing is read or written, and *out_enable_3d is left as
	// the caller set it.
	if (xsysd == NULL || xdev == NULL || xdev->hmd == NULL) {
		return false;
	}
	kvb_device **xdevs = xsysd->xdevs;
	const size_t count = (size_t)xsysd->xdev_count;
	bool force_2d = false;
	const bool toggled = qwerty_check_display_mode_toggle(xdevs, count, &force_2d);
	if (toggled) {
		if (force_2d) {
			// The index is saved only when leaving a hardware-3D mode. Pressing the 2D key while
			// already in mode 0 therefore keeps the index remembered earlier instead of
			// overwriting it with 0.
			if (mode != NULL && mode->hardware_display_3d) {
				*io_last_3d_mode_index = xdev->hmd->current_rendering_mode;
			}
			xdev->hmd->current_rendering_mode = 0;
		} else {
			// The 3D key restores whatever index the last 2D switch saved; if none was ever saved,
			// it uses the caller's initial value.
			xdev->hmd->current_rendering_mode = *io_last_3d_mode_index;
		}
		*out_enable_3d = !force_2d;
	}
	uint32_t index = 0;
	// The rendering-mode key acts only outside legacy sessions and only when the device exposes
	// set_property. The key's index is passed as the property value.
	if (!legacy && qwerty_check_rendering_mode_change(xdevs, count, &index) && xdev->set_property != NULL) {
		xdev->set_property(xdev, KVB_DEVICE_PROPERTY_RENDERING_MODE, (int32_t)index);
	}
	// The return value reports only the display-mode toggle; a rendering-mode change handled above
	// does not make it true.
	return toggled;
}

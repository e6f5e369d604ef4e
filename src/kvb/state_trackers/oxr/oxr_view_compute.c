// Eyes to off-axis views.
#include "oxr_view_compute.h"

#include "m_api.h"
#include "u_display3d.h"
#include "u_logging.h"

#include <math.h>
#include <stdatomic.h>
#include <string.h>

// Process-wide one-shot flags shared by every session. atomic_exchange returns the previous value,
// so only the first caller to set a flag logs its warning, even when views are located on several
// threads.
static atomic_bool underreport_warned;
static atomic_bool eye_count_warned;

static void
form_eye_list(const struct oxr_view_inputs *in, struct oxr_view_outputs *out)
{
	uint32_t a = in->active_count;
	// Counts as tracked only when the compositor answered and also marked its record valid.
	// Anything else falls back to nominal eyes.
	out->tracked = in->got_eyes && in->eyes.valid;

	if (out->tracked) {
		// Caps the copy at the array size, so a count above 8 from the compositor cannot write
		// past out->eyes.
		uint32_t count = in->eyes.count > OXR_VIEW_MAX_EYES ? OXR_VIEW_MAX_EYES : in->eyes.count;
		memcpy(out->eyes, in->eyes.eyes, sizeof(kvb_vec3) * count);
		// Pads a short list by repeating the last reported eye. For example, 2 eyes in a 4-view
		// mode become [e0, e1, e1, e1] with a count of 4. Nothing is padded when no eye was
		// reported or when the mode asks for more than 8 views.
		if (count > 0 && count < a && a <= OXR_VIEW_MAX_EYES) {
			for (uint32_t i = count; i < a; i++) {
				out->eyes[i] = out->eyes[count - 1];
			}
			if (!atomic_exchange(&underreport_warned, true)) {
				U_LOG_W("#615: DP under-reported %u eye(s) for a %u-view mode at a mode switch; duplicating "
				        "last eye into surplus slot(s) to hold coherence (avoids a one-frame full-disparity "
				        "snap). Logged once.",
				        count, a);
			}
			count = a;
		}
		out->eye_count = count;
		out->have_eye_list = true;
	} else {
		U_LOG_D("Kooima: nominal_y=%.3f nominal_z=%.3f", in->nominal_y, in->nominal_z);
		// Nominal eyes are formed only for a viewer in front of the screen. At z <= 0 no eye list
		// exists, and oxr_view_compute stops right after this step.
		if (in->nominal_z > 0.0f) {
			// Places the eyes symmetrically about x = 0 at the nominal distance. For example, ipd
			// 0.064 and z 0.6 give (-0.032, 0, 0.6) and (0.032, 0, 0.6). nominal_y is not applied
			// here; compute_views passes it separately.
			out->eyes[0] = (kvb_vec3){-in->ipd_m / 2.0f, 0.0f, in->nominal_z};
			out->eyes[1] = (kvb_vec3){in->ipd_m / 2.0f, 0.0f, in->nominal_z};
			out->eye_count = 2;
			out->have_eye_list = true;
			if (in->log_periodic) {
				U_LOG_I("Nominal eyes: [0]=(%.4f,%.4f,%.4f) [1]=(%.4f,%.4f,%.4f), IPD=%.1fmm", out->eyes[0].x,
				        out->eyes[0].y, out->eyes[0].z, out->eyes[1].x, out->eyes[1].y, out->eyes[1].z,
				        in->ipd_m * 1000.0f);
			}
		}
	}

	// A single-view mode moves every eye to the mean of all eyes, so the one view sits between
	// them. eye_count itself is left unchanged.
	if (out->have_eye_list && out->eye_count > 1 && a == 1) {
		kvb_vec3 mean = {0};
		for (uint32_t i = 0; i < out->eye_count; i++) {
			mean.x += out->eyes[i].x;
			mean.y += out->eyes[i].y;
			mean.z += out->eyes[i].z;
		}
		mean.x /= (float)out->eye_count;
		mean.y /= (float)out->eye_count;
		mean.z /= (float)out->eye_count;
		for (uint32_t i = 0; i < out->eye_count; i++) {
			out->eyes[i] = mean;
		}
	}
}

static void
find_screen(const struct oxr_view_inputs *in, struct oxr_view_outputs *out)
{
	// Works on a copy of the metrics, so a zone narrows only this locate's window and the inputs
	// stay untouched.
	out->window = in->metrics;
	out->window_valid = in->have_metrics && in->metrics.valid;
	kvb_dp_window_metrics *w = &out->window;

	// Narrows the window to the zone's sub-rectangle, using the panel's metres per pixel. The
	// nonzero pixel-size checks keep the divisions and the zone size meaningful.
	if (in->have_metrics && in->zone_valid && in->zone_width != 0 && in->zone_height != 0 &&
	    w->display_pixel_width != 0 && w->display_pixel_height != 0) {
		float mpp_x = w->display_width_m / (float)w->display_pixel_width;
		float mpp_y = w->display_height_m / (float)w->display_pixel_height;
		float window_x = (float)w->window_screen_left;
		float window_y = (float)w->window_screen_top;
		w->window_width_m = (float)in->zone_width * mpp_x;
		w->window_height_m = (float)in->zone_height * mpp_y;
		// Offset is (window left + zone x - display left + half zone width - half panel width) *
		// metres per pixel. For example, a 3840 px panel, window at 0, zone x 960 and width 1920
		// gives 960 + 960 - 1920 = 0, so the zone is centred.
		w->window_center_offset_x_m = (window_x + (float)in->zone_x - (float)w->display_screen_left +
		                               (float)in->zone_width / 2.0f - (float)w->display_pixel_width / 2.0f) *
		                              mpp_x;
		// Negated because screen pixel rows grow downward while y in eye space grows upward.
		w->window_center_offset_y_m = -(window_y + (float)in->zone_y - (float)w->display_screen_top +
		                                (float)in->zone_height / 2.0f - (float)w->display_pixel_height / 2.0f) *
		                              mpp_y;
		// Moves the pixel origin and size to the zone, so they agree with the metre values just
		// computed.
		w->window_screen_left += in->zone_x;
		w->window_screen_top += in->zone_y;
		w->window_pixel_width = (uint32_t)in->zone_width;
		w->window_pixel_height = (uint32_t)in->zone_height;
	}

	// A usable window supplies the screen size and the offset the eyes are shifted by. Otherwise
	// the eyes stay as they are and the panel size is used. When that size is also unknown, the
	// screen stays 0 and no views are computed.
	if (out->window_valid && w->window_width_m > 0.0f && w->window_height_m > 0.0f) {
		out->screen_width_m = w->window_width_m;
		out->screen_height_m = w->window_height_m;
		out->eye_offset = (kvb_vec3){w->window_center_offset_x_m, w->window_center_offset_y_m, w->eye_offset_z_m};
		const kvb_quat *r = &w->rotation;
		// Treats the rotation as identity unless some component differs from (0, 0, 0, 1) by more
		// than 1e-4. This skips the unrotate step for tiny noise.
		out->rotated = fabsf(r->x) > 1e-4f || fabsf(r->y) > 1e-4f || fabsf(r->z) > 1e-4f || fabsf(r->w - 1.0f) > 1e-4f;
		if (in->log_periodic) {
			U_LOG_I("Window-relative Kooima: screen=%.4fx%.4fm, eye_offset=(%.4f,%.4f,%.4f)m, rotated=%d",
			        out->screen_width_m, out->screen_height_m, out->eye_offset.x, out->eye_offset.y,
			        out->eye_offset.z, out->rotated);
		}
	} else {
		out->eye_offset = (kvb_vec3){0};
		out->rotated = false;
		if (in->display_width_m > 0.0f && in->display_height_m > 0.0f) {
			out->screen_width_m = in->display_width_m;
			out->screen_height_m = in->display_height_m;
		}
	}

	// Swaps the metre width and height when the window's pixel shape disagrees with the screen's.
	// For example, a 1080x1920 window over a 0.6x0.34 m screen gives 0.34x0.6. A square window
	// never swaps.
	if (in->have_metrics && w->window_pixel_width != 0 && w->window_pixel_height != 0) {
		bool window_portrait = w->window_pixel_width < w->window_pixel_height;
		bool window_landscape = w->window_pixel_width > w->window_pixel_height;
		bool screen_portrait = out->screen_width_m < out->screen_height_m;
		if ((window_portrait && !screen_portrait) || (window_landscape && screen_portrait)) {
			float t = out->screen_width_m;
			out->screen_width_m = out->screen_height_m;
			out->screen_height_m = t;
		}
	}
}

static void
compute_views(const struct oxr_view_inputs *in, struct oxr_view_outputs *out)
{
	uint32_t a = in->active_count;
	uint32_t count = out->eye_count;
	kvb_vec3 nominal = {0.0f, in->nominal_y, in->nominal_z};

	// Fires for nominal eyes (always 2) or an unpadded tracked list with fewer eyes than active
	// views. Only the first count views get computed fields of view.
	if (count < a && !atomic_exchange(&eye_count_warned, true)) {
		U_LOG_W("DP reported %u eye position(s) for a %u-view mode — the DP must report one eye per active "
		        "view; views beyond %u use device-default FOV",
		        count, a, count);
	}

	kvb_vec3 eyes[OXR_VIEW_MAX_EYES];
	kvb_quat unrotate;
	// Brings the eyes into the window's frame: first subtract the window's centre offset, then,
	// for a rotated window, apply the conjugate, which is the inverse of a unit rotation.
	math_quat_conjugate(&out->window.rotation, &unrotate);
	for (uint32_t i = 0; i < count; i++) {
		eyes[i] = (kvb_vec3){out->eyes[i].x - out->eye_offset.x, out->eyes[i].y - out->eye_offset.y,
		                     out->eyes[i].z - out->eye_offset.z};
		if (out->rotated) {
			math_quat_rotate_vec3(&unrotate, &eyes[i], &eyes[i]);
		}
	}

	const kvb_view_rig *rig = &in->source.rig;
	hvn_display3d_eye_view views[OXR_VIEW_MAX_EYES];
	memset(views, 0, sizeof(views));

	// A camera rig sets camera mode and makes the computed view positions overrides.
	if (in->source.kind == KVB_VIEW_RIG_CAMERA) {
		hvn_display3d_camera_tunables t = {
		    .ipd_factor = rig->ipd_factor,
		    .parallax_factor = rig->parallax_factor,
		    .convergence_diopters = rig->convergence_diopters,
		    .half_tan_vfov = rig->half_fov_tangent,
		    .meters_to_virtual = rig->meters_to_virtual,
		};
		hvn_display3d_compute_camera_views(eyes, count, &nominal, out->screen_width_m, out->screen_height_m, &t,
		                                   &in->display_pose, views);
		out->camera_mode = true;
		out->override = true;
	} else {
		// Display mode starts from the library's defaults. Only a display rig replaces the factors
		// and marks override. Without a rig, the virtual display height is the physical screen
		// height.
		hvn_display3d_display_tunables t;
		hvn_display3d_display_tunables_init(&t);
		if (in->source.kind == KVB_VIEW_RIG_DISPLAY) {
			t.ipd_factor = rig->ipd_factor;
			t.parallax_factor = rig->parallax_factor;
			t.perspective_factor = rig->perspective_factor;
			t.virtual_display_height_m = rig->virtual_display_height;
			out->override = true;
		} else {
			t.virtual_display_height_m = out->screen_height_m;
		}
		hvn_display3d_compute_display_views(eyes, count, &nominal, out->screen_width_m, out->screen_height_m, &t,
		                                    &in->display_pose, views);
	}

	out->kooima = true;
	// Consumers read fovs only up to kooima_count. Slots past it stay zeroed from the memset.
	out->kooima_count = count;
	for (uint32_t i = 0; i < count; i++) {
		out->fovs[i] = views[i].fov;
		// Positions are copied only when a rig drove the computation.
		if (out->override) {
			out->override_positions[i] = views[i].eye_world;
		}
	}

	if (in->log_periodic && count >= 2) {
		// Radians to degrees (180 / pi).
		const float deg = 57.2958f;
		U_LOG_I("FOV: Left H=%.2f° V=%.2f°, Right H=%.2f° V=%.2f°",
		        (out->fovs[0].angle_right - out->fovs[0].angle_left) * deg,
		        (out->fovs[0].angle_up - out->fovs[0].angle_down) * deg,
		        (out->fovs[1].angle_right - out->fovs[1].angle_left) * deg,
		        (out->fovs[1].angle_up - out->fovs[1].angle_down) * deg);
	}
}

void
oxr_view_compute(const struct oxr_view_inputs *in, struct oxr_view_outputs *out)
{
	// Zeroing makes every flag false and every count 0 on each early return.
	memset(out, 0, sizeof(*out));
	form_eye_list(in, out);
	if (!out->have_eye_list) {
		return;
	}

	find_screen(in, out);
	if (in->log_periodic) {
		U_LOG_I("KOOIMA GATE: have_eyes=%d screen=%.4fx%.4f have_view=%d cam=%d ext_win=%d", out->tracked,
		        out->screen_width_m, out->screen_height_m, in->source.kind != KVB_VIEW_RIG_NONE,
		        in->source.kind == KVB_VIEW_RIG_CAMERA, in->ext_win_or_bridge);
	}

	// Views need a positive screen size. If neither a window nor the panel size is known, fovs
	// stay unset and kooima stays false.
	if (out->screen_width_m > 0.0f && out->screen_height_m > 0.0f) {
		compute_views(in, out);
	}

	// For an external-window or bridge session with tracked eyes and no rig, the raw display-space
	// eyes become the positions. raw_eyes tells consumers they are not in the display pose's
	// frame.
	if (in->ext_win_or_bridge && !out->override && out->tracked) {
		out->override = true;
		out->raw_eyes = true;
		memcpy(out->override_positions, out->eyes, sizeof(out->override_positions));
	}
}
